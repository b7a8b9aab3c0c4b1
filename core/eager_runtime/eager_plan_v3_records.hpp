// The stored form of the eager plan's rows, each described once.
//
// Every fixed-width record of the eager runtime container is a
// `FixedRecord<Row>` (core/foundations/fixed_record.hpp): its fields in
// stored order, little-endian, with the reserved bytes where the layout puts
// them.  The container writer stores rows through `encode_eager_row` and the
// container decoder reads them back through `read_eager_row`, so what one
// writes the other reads; a field moved here moves in both.
//
// A description whose reader must report a non-zero reserved byte before any
// field's own fault says `reserved_first`: its reserved fields are checked in
// a first pass over the record, its other fields read in a second.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"

namespace corvesta {

// N reserved bytes, zero when written; a non-zero byte is "{label} must be
// zero" (Integrity).
inline CorvestaError eager_padding_refusal(std::string_view label, std::uint64_t) {
    // The number that comes with the label is ignored, so the message names the reserved field but
    // gives neither the position nor the value of the byte that was not zero.
    return CorvestaError::integrity(fmt::format("{} must be zero", label));
}
// N is the stored width, chosen by each layout to fill up to the next boundary: a one-byte kind at
// byte 20 followed by `eager_padding<3>` ends at byte 24. The same label serves both text slots of
// the `ZeroFill`.
template <std::size_t N>
constexpr ZeroFill<N> eager_padding(std::string_view label) {
    // The refusal is held as a function pointer, which keeps the field a constant that can sit in
    // a constexpr `fields` tuple.
    return {label, label, &eager_padding_refusal};
}

// A byte that is 0 or 1; any other value is "{label} must be encoded as zero
// or one" (Integrity). Stored as `Le` stores it; only the reading checks more.
template <auto Member>
    requires std::same_as<typename fixed_record_detail::MemberTraits<Member>::Value, std::uint8_t>
struct EagerFlag : Le<Member> {
    // Hides the `read` of `Le` while its `write` stays in use. A row whose flag is 2 is therefore
    // encoded without complaint and refused only when it is read back.
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        const std::uint8_t v = CORVESTA_TRY(c.read<std::uint8_t>(this->label));
        // The check comes before the assignment, so a refused byte never reaches the row.
        if (v > 1) return fail_integrity(fmt::format("{} must be encoded as zero or one", this->label));
        r.*Member = v;
        return {};
    }
};

// An integer member whose stored value `Check` accepts or refuses.
template <auto Member, auto Check>
using EagerChecked = Checked<Member, Check>;

// Words the format fixes (a schema number, a fixed mapping): `Words` (one
// integer or a std::array of them) written as they stand; on reading, the
// first stored word that differs is refused with `Fault()`.
template <auto Words, auto Fault>
struct EagerFixed {
    // Turns both spellings of `Words` into an array so that `width`, `write` and `read` need one
    // form only: `std::uint16_t{1}` becomes a one-element array, and an array is taken as it is.
    static constexpr auto words = [] {
        if constexpr (std::integral<decltype(Words)>) return std::array{Words};
        else return Words;
    }();
    using Word = typename decltype(words)::value_type;
    // The stored width follows the type of the constant: `std::uint32_t{1}` takes 4 bytes,
    // `std::uint16_t{1}` takes 2 and eight u32 words take 32. Changing the literal's type
    // therefore moves every field behind it.
    static constexpr std::size_t width = sizeof(Word) * words.size();
    std::string_view label;

    // The row is unnamed because the words come from the template argument alone; no row can
    // change what is written.
    template <class W, class R>
    Status write(W& w, const R&) const {
        // The writer's status is passed on because `W` may be any writer, including one whose
        // `put` can fail, unlike `RecordBytes`.
        for (const Word v : words) CORVESTA_TRY(w.put(v));
        return {};
    }
    template <class R>
    Status read(ByteCursor& c, R&) const {
        // The words are compared and then dropped, so nothing is stored in the row. `Fault` is
        // called only on a mismatch, and reading stops there with the later words unread.
        for (const Word v : words)
            if (CORVESTA_TRY(c.read<Word>(label)) != v) return fail(Fault());
        return {};
    }
};

// A std::array member of integers, each at its own width.
template <auto Member>
using EagerWords = LeWords<Member>;

namespace eager_records_detail {

// Serves both the schema and the revision field of the metadata record, so the message does not
// tell which of the two differed. It is a compatibility error, while a broken identity mapping is
// an integrity error.
inline CorvestaError unsupported_serialization_schema() {
    return CorvestaError::compatibility("unsupported eager plan-v3 serialization schema");
}
// Raised when any of the eight mapping words differs from its fixed value, the closing entry count
// included.
inline CorvestaError noncanonical_identity_mapping() {
    return CorvestaError::integrity("eager metadata identity catalog mapping is not canonical");
}

// Decodes for a `Coded` field. The range test has to precede the cast, since casting 0 or 4 would
// give an enum value with no enumerator. The bounds are plain numbers, so a new
// `EagerValueSlotKind` needs them changed here as well.
inline Result<EagerValueSlotKind> value_slot_kind(std::uint8_t v) {
    if (v < 1 || v > 3) return fail_compatibility(fmt::format("unknown eager value-slot kind {}", v));
    return static_cast<EagerValueSlotKind>(v);
}
// Follows `value_slot_kind`: codes 1 to 3 are accepted, and 0 is refused, so a record left all
// zero does not pass as a root entry. The bounds must follow `EagerReductionEntryKind`.
inline Result<EagerReductionEntryKind> reduction_entry_kind(std::uint8_t v) {
    if (v < 1 || v > 3) return fail_compatibility(fmt::format("unknown eager reduction entry kind {}", v));
    return static_cast<EagerReductionEntryKind>(v);
}
// Returns a bare status because the row keeps this field as the byte itself; there is no enum to
// convert to, unlike the two kind decoders above.
inline Status exact_factor_source(std::uint8_t v) {
    if (v > 1) return fail_compatibility(fmt::format("unknown exact-factor source {}", v));
    return {};
}

}  // namespace eager_records_detail

// Stored width 24 bytes: 4 + 8 + 4 + 4 + 4. The u64 start sits at byte 4, where a C++ struct would
// normally insert alignment bytes, so the row cannot be copied as a block and has to go field by
// field.
template <>
struct FixedRecord<EagerPlanCurrentRow> {
    using R = EagerPlanCurrentRow;
    // The order of this tuple is the stored layout. `is_source` is stored as a whole u32, and the
    // description puts no limit on its other bits.
    static constexpr std::tuple fields{Le<&R::id>{"current id"}, Le<&R::component_start>{"current component start"},
                                       Le<&R::component_count>{"current component count"},
                                       Le<&R::momentum_slot>{"current momentum slot"},
                                       Le<&R::is_source>{"current is source"}};
};

// Stored width 24 bytes, with the kind at byte 20 and the padding at bytes 21 to 23.
template <>
struct FixedRecord<EagerPlanValueRow> {
    using R = EagerPlanValueRow;
    // The padding lies behind the kind, so a single pass would report the kind first. With kind 9
    // and a non-zero byte 22, the reader must answer "value row padding must be zero", not
    // "unknown eager value-slot kind 9".
    static constexpr bool reserved_first = true;
    static constexpr std::tuple fields{Le<&R::slot>{"value slot"},
                                       Le<&R::current_id>{"value current id"},
                                       Le<&R::component_start>{"value component start"},
                                       Le<&R::component_count>{"value component count"},
                                       Coded<&R::kind, eager_records_detail::value_slot_kind>{"value kind"},
                                       eager_padding<3>("value row padding")};
};

// Stored width 24 bytes. The padding is last and there is no `reserved_first`, so it is checked
// only after the fields before it have been read.
template <>
struct FixedRecord<EagerPlanMomentumRow> {
    using R = EagerPlanMomentumRow;
    static constexpr std::tuple fields{Le<&R::slot_id>{"momentum slot id"}, Le<&R::bitset_id>{"momentum bitset id"},
                                       Le<&R::component_start>{"momentum component start"},
                                       Le<&R::component_count>{"momentum component count"},
                                       eager_padding<4>("momentum row padding")};
};

// Nine u32 fields take 36 bytes, and the padding rounds the record up to 40.
template <>
struct FixedRecord<EagerPlanSourceRow> {
    using R = EagerPlanSourceRow;
    static constexpr std::tuple fields{Le<&R::source_id>{"source source id"},
                                       Le<&R::current_id>{"source current id"},
                                       Le<&R::value_slot>{"source value slot"},
                                       Le<&R::external_label>{"source external label"},
                                       Le<&R::input_momentum_slot>{"source input momentum slot"},
                                       Le<&R::source_ir_id>{"source source ir id"},
                                       Le<&R::crossing_ir_id>{"source crossing ir id"},
                                       Le<&R::crossing_factor_id>{"source crossing factor id"},
                                       Le<&R::declared_state_index>{"source declared state index"},
                                       eager_padding<4>("source row padding")};
};

// Seven four-byte fields and the padding make 32 bytes. `complex_component` is kept as its raw
// signed code; `parameter_complex_component` turns it into a component and yields nothing for a
// code such as 2.
template <>
struct FixedRecord<EagerPlanParameterRow> {
    using R = EagerPlanParameterRow;
    static constexpr std::tuple fields{Le<&R::id>{"parameter id"},
                                       Le<&R::name_string_id>{"parameter name string id"},
                                       Le<&R::kind_string_id>{"parameter kind string id"},
                                       Le<&R::default_factor_id>{"parameter default factor id"},
                                       Le<&R::runtime_name_string_id>{"parameter runtime name string id"},
                                       Le<&R::complex_component>{"parameter complex component"},
                                       Le<&R::derived>{"parameter derived"},
                                       eager_padding<4>("parameter row padding")};
};

// Two u32 fields and six u64 fields fill 56 bytes with no padding. The ranges are read as plain
// numbers; whether they fit the invocation, attachment and finalization tables is not tested at
// this level.
template <>
struct FixedRecord<EagerPlanStageRow> {
    using R = EagerPlanStageRow;
    static constexpr std::tuple fields{Le<&R::stage_index>{"stage stage index"},
                                       Le<&R::stage_subset_size>{"stage stage subset size"},
                                       Le<&R::invocation_start>{"stage invocation start"},
                                       Le<&R::invocation_count>{"stage invocation count"},
                                       Le<&R::attachment_start>{"stage attachment start"},
                                       Le<&R::attachment_count>{"stage attachment count"},
                                       Le<&R::finalization_start>{"stage finalization start"},
                                       Le<&R::finalization_count>{"stage finalization count"}};
};

// Four u32 fields, 16 bytes. An absent parameter id is stored as the sentinel itself, four 0xFF
// bytes, and comes back as `kEagerAbsentId` without special handling.
template <>
struct FixedRecord<EagerPlanCouplingRow> {
    using R = EagerPlanCouplingRow;
    static constexpr std::tuple fields{Le<&R::id>{"coupling id"},
                                       Le<&R::real_parameter_id>{"coupling real parameter id"},
                                       Le<&R::imaginary_parameter_id>{"coupling imaginary parameter id"},
                                       Le<&R::constant_factor_id>{"coupling constant factor id"}};
};

// Stored width 56 bytes. The factor source at byte 28 is padded to byte 32, where the u64
// attachment range starts; the domain id at byte 48 is padded to the end.
template <>
struct FixedRecord<EagerPlanInvocationRow> {
    using R = EagerPlanInvocationRow;
    // `output_factor_source` is a plain byte here, so the 0 to 2 range given in the row type is
    // not enforced by this description. Both reserved fields share one label, and a refusal does
    // not tell them apart.
    static constexpr std::tuple fields{Le<&R::group_id>{"invocation group id"},
                                       Le<&R::kernel_id>{"invocation kernel id"},
                                       Le<&R::first_input_slot>{"invocation first input slot"},
                                       Le<&R::second_input_slot>{"invocation second input slot"},
                                       Le<&R::first_momentum_slot>{"invocation first momentum slot"},
                                       Le<&R::second_momentum_slot>{"invocation second momentum slot"},
                                       Le<&R::coupling_id>{"invocation coupling id"},
                                       Le<&R::output_factor_source>{"invocation output factor source"},
                                       eager_padding<3>("invocation row padding"),
                                       Le<&R::attachment_start>{"invocation attachment start"},
                                       Le<&R::attachment_count>{"invocation attachment count"},
                                       Le<&R::selector_domain_id>{"invocation selector domain id"},
                                       eager_padding<4>("invocation row padding")};
};

// Seven u32 fields, 28 bytes without padding, so consecutive records start at multiples of 28 and
// not of 8.
template <>
struct FixedRecord<EagerPlanAttachmentRow> {
    using R = EagerPlanAttachmentRow;
    static constexpr std::tuple fields{
        Le<&R::interaction_id>{"attachment interaction id"},
        Le<&R::result_current_id>{"attachment result current id"},
        Le<&R::color_factor_id>{"attachment color factor id"},
        Le<&R::evaluation_factor_id>{"attachment evaluation factor id"},
        Le<&R::kernel_normalization_factor_id>{"attachment kernel normalization factor id"},
        Le<&R::representative_evaluation_factor_id>{"attachment representative evaluation factor id"},
        Le<&R::selector_domain_id>{"attachment selector domain id"}};
};

// Also 28 bytes without padding. The three fields that default to `kEagerAbsentId` are stored like
// any other id, so code that uses the row has to test for the sentinel before indexing with them.
template <>
struct FixedRecord<EagerPlanFinalizationRow> {
    using R = EagerPlanFinalizationRow;
    static constexpr std::tuple fields{Le<&R::propagator_kernel_id>{"finalization propagator kernel id"},
                                       Le<&R::current_id>{"finalization current id"},
                                       Le<&R::current_value_slot>{"finalization current value slot"},
                                       Le<&R::propagated_value_slot>{"finalization propagated value slot"},
                                       Le<&R::momentum_slot>{"finalization momentum slot"},
                                       Le<&R::current_domain_id>{"finalization current domain id"},
                                       Le<&R::propagated_domain_id>{"finalization propagated domain id"}};
};

// Stored width 64 bytes. After the padded factor source the two factor ids end at byte 44, so the
// u64 coefficient range starts off an eight-byte boundary, and the domain id fills bytes 60 to 63.
template <>
struct FixedRecord<EagerPlanClosureRow> {
    using R = EagerPlanClosureRow;
    static constexpr std::tuple fields{Le<&R::root_id>{"closure root id"},
                                       Le<&R::kernel_id>{"closure kernel id"},
                                       Le<&R::first_value_slot>{"closure first value slot"},
                                       Le<&R::second_value_slot>{"closure second value slot"},
                                       Le<&R::amplitude_root_id>{"closure amplitude root id"},
                                       Le<&R::coherent_group_id>{"closure coherent group id"},
                                       Le<&R::coupling_id>{"closure coupling id"},
                                       Le<&R::coupling_factor_id>{"closure coupling factor id"},
                                       Le<&R::output_factor_source>{"closure output factor source"},
                                       eager_padding<3>("closure row padding"),
                                       Le<&R::color_factor_id>{"closure color factor id"},
                                       Le<&R::kernel_normalization_factor_id>{"closure kernel normalization factor id"},
                                       Le<&R::coefficient_start>{"closure coefficient start"},
                                       Le<&R::coefficient_count>{"closure coefficient count"},
                                       Le<&R::selector_domain_id>{"closure selector domain id"}};
};

// Three u32 fields take 12 bytes, and the padding rounds the record up to 16.
template <>
struct FixedRecord<EagerPlanDirectCoefficientRow> {
    using R = EagerPlanDirectCoefficientRow;
    static constexpr std::tuple fields{Le<&R::contraction_ir_id>{"direct coefficient contraction ir id"},
                                       Le<&R::component_index>{"direct coefficient component index"},
                                       Le<&R::factor_id>{"direct coefficient factor id"},
                                       eager_padding<4>("direct coefficient row padding")};
};

// Has the same 16 bytes as an `EagerSequenceRange` record, but a row type of its own, so a read
// error names the selector domain.
template <>
struct FixedRecord<EagerPlanSelectorDomainRow> {
    using R = EagerPlanSelectorDomainRow;
    static constexpr std::tuple fields{Le<&R::member_start>{"selector domain member start"},
                                       Le<&R::member_count>{"selector domain member count"}};
};

// Stored width 24 bytes: four ids, the flags at bytes 16 and 17, then six reserved bytes.
template <>
struct FixedRecord<EagerPlanHelicitySelectorRow> {
    using R = EagerPlanHelicitySelectorRow;
    // Makes a non-zero reserved byte win over a bad flag, although the flags are stored in front
    // of the padding.
    static constexpr bool reserved_first = true;
    static constexpr std::tuple fields{
        Le<&R::id>{"helicity selector id"},
        Le<&R::values_sequence_id>{"helicity selector values sequence id"},
        Le<&R::representative_sequence_id>{"helicity selector representative sequence id"},
        Le<&R::coefficient_factor_id>{"helicity selector coefficient factor id"},
        EagerFlag<&R::computed>{"helicity computed flag"},
        EagerFlag<&R::structural_zero>{"helicity structural-zero flag"},
        eager_padding<6>("helicity selector padding")};
};

// Stored width 24 bytes like the helicity selector, but with one flag, so seven bytes are reserved
// instead of six.
template <>
struct FixedRecord<EagerPlanColorSelectorRow> {
    using R = EagerPlanColorSelectorRow;
    static constexpr bool reserved_first = true;
    static constexpr std::tuple fields{
        Le<&R::id>{"color selector id"},
        Le<&R::word_sequence_id>{"color selector word sequence id"},
        Le<&R::representative_word_sequence_id>{"color selector representative word sequence id"},
        Le<&R::coefficient_factor_id>{"color selector coefficient factor id"},
        EagerFlag<&R::computed>{"color computed flag"},
        eager_padding<7>("color selector padding")};
};

// Stored width 48 bytes. The padding comes second, so that the four u64 range fields begin at byte
// 8; the two weight ids then fill bytes 40 to 47.
template <>
struct FixedRecord<EagerPlanReductionGroupRow> {
    using R = EagerPlanReductionGroupRow;
    static constexpr std::tuple fields{
        Le<&R::group_id>{"reduction group id"},
        eager_padding<4>("reduction group padding"),
        Le<&R::root_entry_start>{"reduction group root entry start"},
        Le<&R::root_entry_count>{"reduction group root entry count"},
        Le<&R::member_entry_start>{"reduction group member entry start"},
        Le<&R::member_entry_count>{"reduction group member entry count"},
        Le<&R::helicity_weight_factor_id>{"reduction group helicity weight factor id"},
        Le<&R::all_sector_weight_factor_id>{"reduction group all-sector weight factor id"}};
};

// Stored width 24 bytes, with the kind at byte 0 and the padding at bytes 1 to 3. The operands are
// read alike for each kind; nothing here ties their meaning to the kind.
template <>
struct FixedRecord<EagerPlanReductionEntryRow> {
    using R = EagerPlanReductionEntryRow;
    // Needed because the kind precedes the padding: a record with kind 7 and a non-zero byte 2 is
    // reported for its padding.
    static constexpr bool reserved_first = true;
    static constexpr std::tuple fields{
        Coded<&R::kind, eager_records_detail::reduction_entry_kind>{"reduction entry kind"},
        eager_padding<3>("reduction entry padding"),
        Le<&R::group_id>{"reduction entry group id"},
        Le<&R::operand_0>{"reduction entry operand 0"},
        Le<&R::operand_1>{"reduction entry operand 1"},
        Le<&R::operand_2>{"reduction entry operand 2"},
        Le<&R::operand_3>{"reduction entry operand 3"}};
};

// Stored width 40 bytes. Padding at bytes 4 to 7 puts the two doubles at bytes 8 and 16, and
// padding at bytes 29 to 31 follows the one-byte source.
template <>
struct FixedRecord<EagerPlanExactFactorRow> {
    using R = EagerPlanExactFactorRow;
    // Both reserved fields are checked in the first pass, so even the later one, behind the source
    // byte, is reported ahead of an unknown source.
    static constexpr bool reserved_first = true;
    static constexpr std::tuple fields{
        Le<&R::id>{"exact factor id"},
        eager_padding<4>("exact factor padding"),
        F64Bits<&R::real>{"exact factor real part"},
        F64Bits<&R::imaginary>{"exact factor imaginary part"},
        Le<&R::canonical_string_id>{"exact factor canonical string id"},
        EagerChecked<&R::exact_source, eager_records_detail::exact_factor_source>{"exact factor source"},
        eager_padding<3>("exact factor padding"),
        Le<&R::exact_ir_id>{"exact factor exact ir id"},
        Le<&R::source_ir_id>{"exact factor source ir id"}};
};

// One description serves the bitset, u32 and i32 range tables, which is why its labels name no
// particular catalogue.
template <>
struct FixedRecord<EagerSequenceRange> {
    using R = EagerSequenceRange;
    static constexpr std::tuple fields{Le<&R::start>{"range start"}, Le<&R::count>{"range count"}};
};

// ---------------------------------------------------------------------------
// The container's own records

// 40-byte "retained/tables.bin" record.
struct EagerRetainedTableRecord {
    std::uint32_t table_id = 0;
    std::uint32_t name_id = 0;
    std::uint64_t row_count = 0;
    // `first_column` and `column_count` are read as they stand; their fit with the column records
    // has to be checked by whoever holds both tables.
    std::uint64_t first_column = 0;
    std::uint64_t column_count = 0;
};

// The stored primitive kind of a retained column's values. The record keeps
// the byte as read so its bytes round-trip; readers decode it once with
// retained_value_kind and refuse a byte outside the list.
enum class RetainedValueKind : std::uint8_t { U8 = 1, U32 = 2, U64 = 3, I32 = 4, F64Bits = 5 };

// Must equal both the number of enumerators above and the number of alternatives in
// `RetainedColumnValues`.
inline constexpr std::size_t kRetainedValueKindCount = 5;

// Gives false for 0 and for 6 upwards, and then leaves `out` as it was, so the caller must test
// the result before using it.
[[nodiscard]] constexpr bool retained_value_kind(std::uint8_t code, RetainedValueKind& out) noexcept {
    // The range test covers all kinds only while the codes run without gaps from `U8` to
    // `F64Bits`. A kind added behind `F64Bits` has to become the new upper bound.
    if (code < static_cast<std::uint8_t>(RetainedValueKind::U8) ||
        code > static_cast<std::uint8_t>(RetainedValueKind::F64Bits))
        return false;
    out = static_cast<RetainedValueKind>(code);
    return true;
}

// Index of the value member that holds a kind's values (kinds are dense from 1).
constexpr std::size_t retained_value_member(RetainedValueKind kind) noexcept {
    return static_cast<std::size_t>(kind) - 1;
}

// 40-byte "retained/columns.bin" record.
struct EagerRetainedColumnRecord {
    std::uint32_t table_id = 0;
    std::uint32_t column_index = 0;
    std::uint32_t name_id = 0;
    // Kept as a raw byte, so reading the record accepts any value; the refusal is left to callers
    // of `retained_value_kind`.
    std::uint8_t value_kind = 0;  // 1 u8, 2 u32, 3 u64, 4 i32, 5 f64 bits
    std::uint32_t values_per_row = 0;
    std::uint64_t first_value = 0;
    // Stored on its own and not derived: reading the record does not compare it with the table's
    // row count times `values_per_row`.
    std::uint64_t value_count = 0;
};

// The fields take 32 bytes, and eight reserved bytes bring the record to 40.
template <>
struct FixedRecord<EagerRetainedTableRecord> {
    using R = EagerRetainedTableRecord;
    static constexpr std::tuple fields{Le<&R::table_id>{"retained table id"},
                                       Le<&R::name_id>{"retained table name id"},
                                       Le<&R::row_count>{"retained table row count"},
                                       Le<&R::first_column>{"retained table first column"},
                                       Le<&R::column_count>{"retained table column count"},
                                       eager_padding<8>("retained table padding")};
};

// The kind at byte 12 is padded to byte 16, and `values_per_row` to byte 24, where the two u64
// fields start; they end at byte 40.
template <>
struct FixedRecord<EagerRetainedColumnRecord> {
    using R = EagerRetainedColumnRecord;
    static constexpr std::tuple fields{
        Le<&R::table_id>{"retained column table id"},      Le<&R::column_index>{"retained column index"},
        Le<&R::name_id>{"retained column name id"},        Le<&R::value_kind>{"retained column value kind"},
        eager_padding<3>("retained column padding"),       Le<&R::values_per_row>{"retained column values per row"},
        eager_padding<4>("retained column padding"),       Le<&R::first_value>{"retained column first value"},
        Le<&R::value_count>{"retained column value count"}};
};

// "metadata/core.bin", one record: the serialization schema (u32 1) and
// revision (u16 1), two reserved bytes, the identity catalogue's mapping
// (item k is entry k for k < 7, then the entry count 7, each u32), the
// words below (u64 each) and sixteen reserved bytes.
struct EagerMetadataRecord {
    // Indexes `words`, so the enumerator order is the stored order. The words start at byte 40,
    // which puts `kRetainedTableCount`, index 9, at byte 112. Inserting an enumerator shifts all
    // later words and changes the record's width.
    enum Word : std::size_t {
        kRetainedColumnCount,
        kCurrentComponentCount,
        kValueComponentCount,
        kMomentumComponentCount,
        kColorContractionEntryStart,
        kColorContractionEntryCount,
        kStringCount,
        kExactIrCount,
        kSemanticLimitationCount,
        kRetainedTableCount,
        kCurrentCount,
        kValueCount,
        kMomentumCount,
        kSourceCount,
        kStageCount,
        kInvocationCount,
        kClosureCount,
        kDirectCoefficientCount,
        kHelicitySelectorCount,
        kColorSelectorCount,
        kExactFactorCount,
        // Must stay last: its value, 21, sizes the array and is not itself a stored word.
        kWordCount
    };
    std::array<std::uint64_t, kWordCount> words{};
};

// Stored width 224 bytes: 8 for schema, revision and reserved bytes, 32 for the mapping, 168 for
// the 21 words and 16 at the end. Without `reserved_first`, a wrong schema is reported before a
// non-zero reserved byte.
template <>
struct FixedRecord<EagerMetadataRecord> {
    using R = EagerMetadataRecord;
    static constexpr std::tuple fields{
        EagerFixed<std::uint32_t{1}, eager_records_detail::unsupported_serialization_schema>{"metadata schema"},
        EagerFixed<std::uint16_t{1}, eager_records_detail::unsupported_serialization_schema>{"metadata revision"},
        eager_padding<2>("metadata reserved bytes"),
        EagerFixed<std::array<std::uint32_t, 8>{0, 1, 2, 3, 4, 5, 6, 7},
                   eager_records_detail::noncanonical_identity_mapping>{"metadata identity mapping"},
        EagerWords<&R::words>{"metadata words"},
        eager_padding<16>("metadata trailing reserved bytes")};
};

// "inspection/summary.bin", one record: the record counts of currents,
// values, momenta, sources, parameters, stages, couplings, invocations,
// attachments, finalizations, closures, direct coefficients, selector
// domains, selector memberships, helicity selectors, colour selectors,
// reduction groups, reduction entries, exact factors and retained tables,
// in this order (u64 each).
struct EagerInspectionSummaryRecord {
    // Filled by position and without an enum to index it, so the order in the comment above is the
    // only guide: currents are item 0, parameters item 4 and retained tables item 19. Stored width
    // is 160 bytes.
    std::array<std::uint64_t, 20> counts{};
};

template <>
struct FixedRecord<EagerInspectionSummaryRecord> {
    using R = EagerInspectionSummaryRecord;
    static constexpr std::tuple fields{EagerWords<&R::counts>{"inspection summary counts"}};
};

// ---------------------------------------------------------------------------
// The two operations

namespace eager_records_detail {

// Stores fields into a record's bytes, which the caller sized to the
// record's width; nothing it is given can fail.
class RecordBytes {
public:
    explicit RecordBytes(std::span<std::uint8_t> out) noexcept : out_(out) {}

    // Takes integers only, so a double has to arrive as its bit pattern. `T` fixes the stored
    // width, which means that a value promoted to `int` on the way would take four bytes and shift
    // the rest of the record.
    template <std::integral T>
    Status put(T value) {
        assert(used_ + sizeof(T) <= out_.size());
        // `memcpy` is used because a field may land on an address not aligned for its type, such
        // as the u64 at byte 4 of a current record.
        std::memcpy(out_.data() + used_, &value, sizeof(T));  // little-endian host
        used_ += sizeof(T);
        // The empty status is there so that field kinds can wrap each `put` in `CORVESTA_TRY`, as
        // `EagerFixed::write` does, whichever writer they are given.
        return {};
    }
    Status put_bytes(std::span<const std::uint8_t> bytes) {
        assert(used_ + bytes.size() <= out_.size());
        std::memcpy(out_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }
    // Lets `encode_eager_row` compare the bytes written with the width the description promises.
    [[nodiscard]] std::size_t used() const noexcept { return used_; }

private:
    // Borrowed from the caller; the bytes must stay valid while the writer is in use.
    std::span<std::uint8_t> out_;
    std::size_t used_ = 0;
};

// Looks only at whether the field kind has a member called `reserved`, not at its value.
template <class F>
concept ReservedKind = requires { F::reserved; };

}  // namespace eager_records_detail

// Writes `row` into `out`, exactly `record_width<Row>()` bytes.
template <class Row>
void encode_eager_row(const Row& row, std::span<std::uint8_t> out) {
    static_assert(record_width<Row>() > 0, "an eager row is fixed-width");
    // The caller must slice the buffer to one record. This and the bounds tests in `RecordBytes`
    // are asserts, so with `NDEBUG` defined the size is purely the caller's duty.
    assert(out.size() == record_width<Row>());
    eager_records_detail::RecordBytes w(out);
    // The stores cannot fail, so no field's status is kept: the per-record
    // cost stays that of the stores themselves.
    std::apply([&](const auto&... field) { ((void)field.write(w, row), ...); }, FixedRecord<Row>::fields);
    // Catches a field kind whose declared width differs from what its `write` stores.
    assert(w.used() == out.size());
}

// Reads one row from the cursor, which holds exactly its record.
template <class Row>
Status read_eager_row(ByteCursor& c, Row& row) {
    using D = FixedRecord<Row>;
    // Tests that the name exists, not that it is true: a description with `reserved_first = false`
    // would still take the two-pass route. To get the single pass, leave the member out.
    if constexpr (requires { D::reserved_first; }) {
        // Remembered because the cursor need not stand at zero; the second pass has to return to
        // this record's first byte.
        const std::size_t start = c.position();
        // Walks the whole record once, reading the fields of the wanted sort and stepping over the
        // others. For a value row, the reserved pass skips 21 bytes and reads the last 3; the
        // other pass reads 21 and skips 3.
        const auto pass = [&](bool reserved) {
            return for_each_field<D>([&](const auto& field) -> Status {
                using F = std::remove_cvref_t<decltype(field)>;
                if (eager_records_detail::ReservedKind<F> == reserved) return field.read(c, row);
                // Skipping by `width` keeps later fields at their stored offsets, so each field
                // kind's `width` must match what its `read` consumes.
                return c.skip(F::width);
            });
        };
        // Returns on a non-zero reserved byte before any ordinary field is read.
        CORVESTA_TRY(pass(true));
        CORVESTA_TRY(c.seek(start));
        // Fields are stored in the row as they are read. If the helicity `structural_zero` flag is
        // refused, the ids and `computed` are already set, so a caller must not use the row after
        // a failure.
        return pass(false);
    } else {
        return read_record(c, row);
    }
}

}  // namespace corvesta
