// The records of the on-the-fly cache body, and their compact encoding.
//
// What `Runtime.save` writes is the on-the-fly lane's retained state: its
// selection, coupling policy, projections and query family, copied out into
// the plain records below; `Runtime.load_cache` reads them back and hands
// them to the lane, which checks them against what it has loaded before it
// installs anything. The records carry values only (no pointers, no
// handles), so a file written by one runtime can be read by another runtime
// of the same process output.
//
// Every record is described once (cache_records.cpp, in the scheme of
// core/foundations/compact_record.hpp), and its encoder and decoder both walk
// that description, in the compact encoding the recurrence bootstrap image
// uses as well (compact_encoding.hpp): small integers in one byte, wider ones behind a
// marker, signed values zig-zag mapped, sequences and texts behind a count,
// optional values behind a presence byte. The decoder refuses what the
// encoder would never write: a marker wider than its field, a presence byte
// or variant index out of range, an all-zero semantic digest, an exact
// rational outside its domain, a momentum form out of canonical order. A
// sequence count is bounded by the bytes left divided by the smallest
// encoding of one element before anything is reserved for it, so a crafted
// count cannot make the reader allocate more than the file could describe.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/foundations/compact_encoding.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/construct/momentum_terms.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"
#include "core/recurrence/on_the_fly/resolved_coupling_policy.hpp"

namespace corvesta::on_the_fly_cache {

// The count of the census record; the lane's census record declares its
// counts in the same order, and the restore step names them by position.
inline constexpr std::size_t kQueryFamilyCensusCountCount = 30;

// The identity of the one selection the lane retains: the selected helicity
// ordinals and colour selectors, each absent when the caller gave no list.
struct OnTheFlySelectionIdentityV1 {
    std::optional<std::vector<std::uint64_t>> helicities;
    std::optional<std::vector<std::uint64_t>> color_flows;
    friend bool operator==(const OnTheFlySelectionIdentityV1&, const OnTheFlySelectionIdentityV1&) = default;
};

// The process-wide coupling policy resolved from the seed, as the lane
// holds it.
using OnTheFlyResolvedCouplingPolicyV1 = on_the_fly::OnTheFlyResolvedCouplingPolicyV1;

// The thirty counters of a query family's census, in the lane's order.
struct OnTheFlyQueryFamilyCensusV1 {
    std::array<std::uint32_t, kQueryFamilyCensusCountCount> counts{};
    friend bool operator==(const OnTheFlyQueryFamilyCensusV1&, const OnTheFlyQueryFamilyCensusV1&) = default;
};

// The leading-colour projection of the retained LC entry: per query slot the
// family destination (absent for a structurally zero query).
struct LcProjectionV1 {
    std::vector<std::optional<std::uint64_t>> query_entries;
    std::optional<OnTheFlyQueryFamilyCensusV1> census;
    // The points the family was prepared for; more points prepare it again.
    std::uint32_t point_capacity = 0;
    friend bool operator==(const LcProjectionV1&, const LcProjectionV1&) = default;
};

struct ContractedProjectionV1 {
    std::vector<std::uint64_t> helicity_ordinals;
    std::uint64_t structural_color_count = 0;
    LcProjectionV1 lc;
    friend bool operator==(const ContractedProjectionV1&, const ContractedProjectionV1&) = default;
};

// The evaluator contract kind of a prepared executor, in the catalogue's
// numbering.
enum class OnTheFlyOperationKindV1 : std::uint8_t {
    Source = 0,
    Vertex = 1,
    Propagator = 2,
    Closure = 3,
    ModelParameter = 4
};
inline constexpr std::uint32_t kOperationKindCount = 5;

// The contract a row group's executor was bound under.
struct OnTheFlyOperationKeyV1 {
    Sha256Digest template_catalog_digest{};
    DirectExecutorRole role = DirectExecutorRole::Source;
    OnTheFlyOperationKindV1 operation_kind = OnTheFlyOperationKindV1::Source;
    std::uint32_t executor_template_id = 0;
    Sha256Digest template_semantic_digest{};
    std::uint32_t evaluator_binding_id = 0;
    Sha256Digest binding_semantic_digest{};
    friend bool operator==(const OnTheFlyOperationKeyV1&, const OnTheFlyOperationKeyV1&) = default;
};
// Variant 0 a full operation key; variant 1 the identity finalizer, which
// has no template and is named by its catalogue digest alone.
using OnTheFlyExecutorKeyV1 = std::variant<OnTheFlyOperationKeyV1, Sha256Digest>;

struct OnTheFlyBoundExecutorV1 {
    OnTheFlyExecutorKeyV1 key;
    std::array<std::uint8_t, 2> parent_order{};
    friend bool operator==(const OnTheFlyBoundExecutorV1&, const OnTheFlyBoundExecutorV1&) = default;
};

// The family's rows, one struct per role, fields in their stored order.
struct OnTheFlySourceRowV1 {
    std::uint32_t source_slot = 0;
    std::uint32_t destination = 0;
    std::uint32_t momentum_form = 0;
    std::uint32_t source_template_id = 0;
    std::int32_t helicity = 0;
    std::uint32_t exact_factor = 0;
    std::uint32_t reserved = 0;
    friend bool operator==(const OnTheFlySourceRowV1&, const OnTheFlySourceRowV1&) = default;
};
struct OnTheFlyContributionRowV1 {
    std::uint32_t first_parent = 0;
    std::uint32_t second_parent = 0;
    std::uint32_t first_parent_momentum_form = 0;
    std::uint32_t second_parent_momentum_form = 0;
    std::uint32_t destination = 0;
    std::uint32_t exact_factor = 0;
    std::uint32_t reserved = 0;
    std::uint32_t first_contribution = 0;
    friend bool operator==(const OnTheFlyContributionRowV1&, const OnTheFlyContributionRowV1&) = default;
};
struct OnTheFlyFinalizationRowV1 {
    std::uint32_t destination = 0;
    std::uint16_t component_count = 0;
    std::uint32_t momentum_form = 0;
    std::uint32_t exact_factor = 0;
    std::uint32_t word_low = 0;
    std::uint32_t word_high = 0;
    friend bool operator==(const OnTheFlyFinalizationRowV1&, const OnTheFlyFinalizationRowV1&) = default;
};
struct OnTheFlyClosureRowV1 {
    std::uint32_t left_parent = 0;
    std::uint32_t right_parent = 0;
    std::uint32_t left_parent_momentum_form = 0;
    std::uint32_t right_parent_momentum_form = 0;
    std::uint32_t reserved = 0;
    std::uint32_t exact_factor = 0;
    std::uint32_t closure_factor_start = 0;
    std::uint16_t component_count = 0;
    std::uint32_t word_low = 0;
    std::uint32_t word_high = 0;
    friend bool operator==(const OnTheFlyClosureRowV1&, const OnTheFlyClosureRowV1&) = default;
};

// The rows of one group; the variant index is the rows' role.
using OnTheFlyFamilyRowsV1 = std::variant<std::vector<OnTheFlySourceRowV1>, std::vector<OnTheFlyContributionRowV1>,
                                          std::vector<OnTheFlyFinalizationRowV1>, std::vector<OnTheFlyClosureRowV1>>;

struct OnTheFlyRowGroupV1 {
    Sha256Digest semantic_digest{};
    std::uint32_t group_word_1 = 0;
    DirectExecutorRole role = DirectExecutorRole::Source;
    std::uint32_t group_word_2 = 0;
    OnTheFlyExecutorKeyV1 executor;
    std::vector<OnTheFlyBoundExecutorV1> bound_executors;
    OnTheFlyFamilyRowsV1 rows;
    friend bool operator==(const OnTheFlyRowGroupV1&, const OnTheFlyRowGroupV1&) = default;
};

// How the retained family was built: in one batch from traced queries, or
// committed chunk by chunk.  The code is kept as read; the restore refuses
// one that names neither.
enum class OnTheFlyFamilyStrategyV1 : std::uint32_t { OneShot = 0, Streamed = 2 };

// The retained query family.
struct OnTheFlyFamilySnapshotV1 {
    OnTheFlyFamilyStrategyV1 strategy = OnTheFlyFamilyStrategyV1::OneShot;
    OnTheFlyQueryFamilyCensusV1 census;
    std::uint32_t shape_word_1 = 0;
    std::uint16_t shape_half_word = 0;
    std::uint32_t parameter_count = 0;
    std::uint32_t shape_word_2 = 0;
    std::uint32_t shape_word_3 = 0;
    std::vector<recurrence::MomentumTerms> momentum_forms;
    std::vector<ExactComplexRational> exact_factors;
    std::vector<OnTheFlyRowGroupV1> row_groups;
    friend bool operator==(const OnTheFlyFamilySnapshotV1&, const OnTheFlyFamilySnapshotV1&) = default;
};

// ---------------------------------------------------------------------------
// Encoding. The writer appends the shortest form of every value; what it
// writes is exactly what the matching decoder reads back.

class CacheRecordWriter {
public:
    explicit CacheRecordWriter(std::vector<std::uint8_t>& output) noexcept : output_(output), w_(output) {}

    void u64(std::uint64_t value) { w_.varint(value); }
    void i32(std::int32_t value) { w_.signed_varint(value); }
    // Zig-zag over the full 128 bits; values beyond u64 take marker 254.
    void i128(Int128 value);
    void raw(std::span<const std::uint8_t> bytes) { output_.insert(output_.end(), bytes.begin(), bytes.end()); }
    void text(std::string_view value) { w_.string(value); }
    void presence(bool present) { w_.option_tag(present); }

private:
    std::vector<std::uint8_t>& output_;
    CompactRecordWriter w_;
};

// The records that the described encoding writes and reads (the exact
// rational, a field of several of them, is read on its own by the tests of
// its domain).
template <class T>
concept CacheRecord =
    std::same_as<T, OnTheFlySelectionIdentityV1> || std::same_as<T, OnTheFlyResolvedCouplingPolicyV1> ||
    std::same_as<T, OnTheFlyQueryFamilyCensusV1> || std::same_as<T, LcProjectionV1> ||
    std::same_as<T, ContractedProjectionV1> || std::same_as<T, OnTheFlyExecutorKeyV1> ||
    std::same_as<T, OnTheFlyFamilyRowsV1> || std::same_as<T, OnTheFlyRowGroupV1> ||
    std::same_as<T, OnTheFlyFamilySnapshotV1> || std::same_as<T, ExactRational>;

// One encoder for every record, walking its description (cache_records.cpp).
template <CacheRecord T>
void encode(CacheRecordWriter& w, const T& record);

// ---------------------------------------------------------------------------
// Decoding. A fault is a description ("truncated input: 3 more bytes
// needed", "semantic digest must not be all zero", ...) that the file reader
// places after "OTF cache decoding failed: ".

using CacheDecodeFault = std::string;
template <class T>
using CacheDecodeResult = std::expected<T, CacheDecodeFault>;

class CacheRecordReader {
public:
    explicit CacheRecordReader(std::span<const std::uint8_t> input) noexcept : r_(input) {}

    [[nodiscard]] std::size_t position() const noexcept { return r_.position(); }
    [[nodiscard]] std::size_t remaining() const noexcept { return r_.remaining(); }
    // A varint of at most `width_bits` taken inline, or false with nothing taken.
    [[nodiscard]] bool inline_varint(unsigned width_bits, std::uint64_t& out) noexcept {
        return r_.take_varint(width_bits, out);
    }

    [[nodiscard]] CacheDecodeResult<std::uint16_t> u16() { return r_.u16(); }
    [[nodiscard]] CacheDecodeResult<std::uint32_t> u32() { return r_.u32(); }
    [[nodiscard]] CacheDecodeResult<std::uint64_t> u64() { return r_.u64(); }
    [[nodiscard]] CacheDecodeResult<std::int32_t> i32() { return r_.i32(); }
    [[nodiscard]] CacheDecodeResult<Int128> i128();
    [[nodiscard]] CacheDecodeResult<std::string> text() { return r_.string(); }
    [[nodiscard]] CacheDecodeResult<std::span<const std::uint8_t>> raw(std::size_t n) { return r_.take(n); }
    // A presence byte; `type_name` names the optional value in the fault.
    [[nodiscard]] CacheDecodeResult<bool> presence(std::string_view type_name) { return r_.option_tag(type_name); }
    [[nodiscard]] CacheDecodeResult<std::uint32_t> variant(std::string_view type_name, std::uint32_t count) {
        return r_.variant(type_name, count);
    }
    // A sequence count that the bytes left can hold when every element takes
    // at least `min_element_size` bytes.
    [[nodiscard]] CacheDecodeResult<std::size_t> count(std::size_t min_element_size, std::string_view what);

private:
    CompactRecordReader r_;
};

// The smallest encodings of the sequence elements, which bound their counts.
inline constexpr std::size_t kMinOptionalU32Size = 1;
inline constexpr std::size_t kMinU64Size = 1;
inline constexpr std::size_t kMinMomentumTermSize = 2;          // slot, coefficient
inline constexpr std::size_t kMinExactComplexRationalSize = 4;  // four integers
inline constexpr std::size_t kMinBoundExecutorSize = 1 + 32 + 2;  // variant, digest, parent order
inline constexpr std::size_t kMinSourceRowSize = 7;
inline constexpr std::size_t kMinContributionRowSize = 8;
inline constexpr std::size_t kMinFinalizationRowSize = 6;
inline constexpr std::size_t kMinClosureRowSize = 10;
// digest, two words, role, key (variant + digest), two counts, rows variant
inline constexpr std::size_t kMinRowGroupSize = 32 + 1 + 1 + 1 + 33 + 1 + 1 + 1;

// One decoder for every record, walking the same description; the names
// below are its instances.
template <CacheRecord T>
[[nodiscard]] CacheDecodeResult<T> decode_record(CacheRecordReader& r);
inline constexpr auto& decode_selection_identity = decode_record<OnTheFlySelectionIdentityV1>;
inline constexpr auto& decode_coupling_policy = decode_record<OnTheFlyResolvedCouplingPolicyV1>;
inline constexpr auto& decode_census = decode_record<OnTheFlyQueryFamilyCensusV1>;
inline constexpr auto& decode_lc_projection = decode_record<LcProjectionV1>;
inline constexpr auto& decode_contracted_projection = decode_record<ContractedProjectionV1>;
inline constexpr auto& decode_executor_key = decode_record<OnTheFlyExecutorKeyV1>;
inline constexpr auto& decode_family_rows = decode_record<OnTheFlyFamilyRowsV1>;
inline constexpr auto& decode_row_group = decode_record<OnTheFlyRowGroupV1>;
inline constexpr auto& decode_family_snapshot = decode_record<OnTheFlyFamilySnapshotV1>;
inline constexpr auto& decode_exact_rational = decode_record<ExactRational>;
[[nodiscard]] CacheDecodeResult<recurrence::MomentumTerms> decode_momentum_form(CacheRecordReader& r);

}  // namespace corvesta::on_the_fly_cache
