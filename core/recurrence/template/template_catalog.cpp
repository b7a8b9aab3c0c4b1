/*
 * Validates a recurrence template input and reduces it to a summary of digests and counts, or to
 * the first refusal met. Shared catalogues are decoded first, because later tables refer to their
 * rows by id and the order and uniqueness proved there give those ids meaning. The header is then
 * held against the envelope and the real row counts, and after that the template tables are read
 * with one working state, so that string ownership and digest use are tracked across tables.
 * Decoded catalogues hold views into the input, which therefore has to outlive them. The digest
 * byte count must be checked before the digest catalogue is read.
 */
#include "core/recurrence/template/template_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/foundations/checked.hpp"
#include "core/foundations/color_representation.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/utf8.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template/detail/template_tables.hpp"
#include "core/recurrence/input/row_labels.hpp"

namespace corvesta::recurrence {

// Supplies the owner's name for the refusal in register_template_string_owner. The switch has no
// default label, so a compiler that warns about unhandled enumerators can point out a new owner
// without a name; a value outside the enumerators gives an empty text.
std::string_view template_string_owner_name(TemplateStringOwner owner) noexcept {
    switch (owner) {
        case TemplateStringOwner::Parameter: return "Parameter";
        case TemplateStringOwner::CurrentState: return "CurrentState";
        case TemplateStringOwner::Source: return "Source";
        case TemplateStringOwner::RuntimeHelicity: return "RuntimeHelicity";
        case TemplateStringOwner::QuantumFlow: return "QuantumFlow";
        case TemplateStringOwner::ContactOrbitCertificate: return "ContactOrbitCertificate";
        case TemplateStringOwner::ContactOrbitStep: return "ContactOrbitStep";
        case TemplateStringOwner::Transition: return "Transition";
        case TemplateStringOwner::Propagator: return "Propagator";
        case TemplateStringOwner::Closure: return "Closure";
        case TemplateStringOwner::ColorContraction: return "ColorContraction";
        case TemplateStringOwner::SymmetryProof: return "SymmetryProof";
    }
    return "";
}

// Turns an id into a checked row index: with a target length of 3 the ids 0, 1 and 2 pass, and
// with length 0 every id is refused. The cast does not test the width itself; in this file the ids
// come from u32 columns, so it loses nothing.
Result<std::uint32_t> check_template_id(std::uint64_t id, std::uint64_t target_length, std::string_view label) {
    if (id >= target_length)
        return fail_invalid_argument(fmt::format("{} id {} exceeds target length {}", label, id, target_length));
    return static_cast<std::uint32_t>(id);
}

// An id that equals its row number lets other tables use it directly as an index. The span is
// indexed without a bounds test, so it must hold at least `rows` entries; zero rows pass.
Status check_template_row_ids(std::span<const std::uint32_t> ids, std::uint64_t rows, std::string_view label) {
    for (std::size_t i = 0; i < rows; ++i)
        if (ids[i] != i)
            return fail_invalid_argument(fmt::format("{} row {} has noncanonical id {}", label, i, ids[i]));
    return {};
}

// A string id can be registered once per read, whatever the owner: a second registration is
// refused even when it comes from the same kind of template.
Status register_template_string_owner(TemplateReadState& state, std::uint32_t id, TemplateStringOwner owner,
                                      std::string_view label) {
    // emplace leaves an existing entry untouched, so on a clash `it` still points at the first
    // owner and the message can name it.
    const auto [it, inserted] = state.string_owners.emplace(id, owner);
    if (!inserted)
        return fail_invalid_argument(fmt::format("{} reuses global template string id {} already owned by {}", label,
                                                 id, template_string_owner_name(it->second)));
    return {};
}

// Refuses the second use of a digest id within one read, across all tables that share this state.
// Comparing ids is enough, because read_digest_catalog admits no digest twice and so two ids
// cannot stand for equal digests.
Status check_template_digest_reuse(TemplateReadState& state, std::uint32_t id, std::string_view label) {
    if (!state.used_semantic_digests.insert(id).second)
        return fail_invalid_argument(fmt::format("{} reuses semantic digest id {}", label, id));
    return {};
}

// Parses by hand to tell three failures apart: text that is no number or does not fit, a number
// spelled in a noncanonical way, and a value the rational domain excludes. The denominator's sign
// is judged last, so a malformed denominator is reported as malformed and not as nonpositive.
Result<Int128> read_template_exact_decimal(std::string_view text, bool denominator, std::string_view label) {
    const auto outside = [&] {
        return fail_invalid_argument(fmt::format("{} {} is outside the i128 domain", label, quoted_text(text)));
    };
    std::size_t i = 0;
    bool negative = false;
    // A leading plus is let through here and left to the canonical comparison below. The sign is
    // consumed before the emptiness test, so an empty text and a lone sign are refused alike.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return outside();
    Int128 value = 0;
    for (std::size_t k = i; k < text.size(); ++k) {
        const char c = text[k];
        if (c < '0' || c > '9') return outside();
        const int digit = c - '0';
        const auto scaled = checked_mul(value, Int128{10});
        if (!scaled) return outside();
        // Negative numbers are built downwards, so "-12" runs 0, -1, -12. The most negative value
        // has no positive counterpart in Int128; collecting digits upwards and negating at the end
        // would overflow before reaching it.
        const auto next = negative ? checked_sub(*scaled, Int128{digit}) : checked_add(*scaled, Int128{digit});
        if (!next) return outside();
        value = *next;
    }
    const bool is_min = value == std::numeric_limits<Int128>::min();
    // Rendering the value back settles the spelling: "7", "07" and "+7" all parse to 7, and at
    // most one of them can equal the rendered text.
    if (!is_min && exact_decimal_text(value) != text)
        return fail_invalid_argument(fmt::format("{} {} is not a canonical decimal integer", label, quoted_text(text)));
    // The minimum is refused on both paths below, and only the message differs. It is excluded
    // because its negation does not fit in Int128.
    if (is_min) {
        // The minimum ends in 8 and the value one above it in 7, with the same number of digits,
        // so the neighbour's length shows whether the text carries extra leading zeros without
        // rendering the minimum itself.
        if (exact_decimal_text(value + 1).size() != text.size() || text[0] != '-' ||
            (text.size() > 1 && text[1] == '0'))
            return fail_invalid_argument(
                fmt::format("{} {} is not a canonical decimal integer", label, quoted_text(text)));
        return fail_invalid_argument(
            fmt::format("{} cannot use i128::MIN in the symmetric exact-rational domain", label));
    }
    if (denominator && value <= 0) return fail_invalid_argument(fmt::format("{} must be positive", label));
    return value;
}

// Checks the word twice: it must be one of the known shapes, and it must be the shape that belongs
// to the representation. An unknown word is therefore reported before an unsupported
// representation.
Status check_lc_representation_kind(std::string_view word, std::int32_t representation, std::string_view label) {
    static constexpr std::string_view kShapes[] = {"singlet-forest", "fundamental-open-string",
                                                   "antifundamental-open-string", "adjoint-segment"};
    if (std::find(std::begin(kShapes), std::end(kShapes), word) == std::end(kShapes))
        return fail_invalid_argument(fmt::format("{} has unsupported LC color shape {}", label, quoted_text(word)));
    std::string_view required;
    // The cases pick from kShapes by position, so reordering that array would silently change
    // which word each representation demands.
    switch (representation) {
        case kColorSinglet: required = kShapes[0]; break;
        case kColorFundamental: required = kShapes[1]; break;
        case kColorAntifundamental: required = kShapes[2]; break;
        case kColorAdjoint: required = kShapes[3]; break;
        default:
            return fail_invalid_argument(
                fmt::format("{} uses unsupported LC representation {}", label, representation));
    }
    if (word != required)
        return fail_invalid_argument(fmt::format("{} maps LC representation {} to {}, expected {}", label,
                                                 representation, quoted_text(word), quoted_text(required)));
    return {};
}

namespace {

// Ids are checked before ranges, so a table with both faults reports the id. The range check is
// made against the length of the value table that the ranges cut up.
Status validate_canonical_row_ids(std::string_view label, std::span<const std::uint32_t> ids,
                                  std::span<const TableRange> ranges, std::uint64_t value_length) {
    CORVESTA_TRY(check_template_row_ids(ids, ids.size(), label));
    return validate_packed_ranges(label, ranges, value_length);
}

// `ids` is a view of the table's column and owns nothing, while `ranges` is an owned copy that
// pairs each start with its count.
struct IdRanges {
    std::span<const std::uint32_t> ids;
    std::vector<TableRange> ranges;
};

// One view type serves every range table that has an id column; the table name selects which one
// is read. The string catalogue goes through its own view instead.
Result<IdRanges> id_ranges(const RecurrenceTemplateInput& in, std::string_view table) {
    const auto t = CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, table)).view<TemplateIdRangeTable>());
    IdRanges out;
    out.ids = t.id;
    for (std::size_t i = 0; i < t.rows; ++i) out.ranges.push_back({t.start[i], t.count[i]});
    return out;
}

// Requires each list to be strictly greater than the one before it, so equal lists are refused and
// a given list has a single id. The lists {}, {1}, {1,2}, {2} pass in that order; a second {1}
// after the first does not. Strict order also means that an empty list, where permitted, can stand
// only in row 0.
template <class T, class Less>
Status check_canonical_lists(std::string_view label, const IdRanges& r, std::span<const T> values, bool nonempty,
                             Less less) {
    CORVESTA_TRY(validate_canonical_row_ids(label, r.ids, r.ranges, values.size()));
    std::span<const T> previous;
    for (std::size_t i = 0; i < r.ranges.size(); ++i) {
        // The checked start and end are what make the subspan below valid, since subspan itself
        // does not test its bounds.
        const CheckedRange range =
            CORVESTA_TRY(check_table_range(r.ranges[i].start, r.ranges[i].count, values.size(), label));
        const auto list = values.subspan(range.start, range.end - range.start);
        if (nonempty && list.empty()) return fail_invalid_argument(fmt::format("{} row {} is empty", label, i));
        if (i >= 1 && !std::lexicographical_compare(previous.begin(), previous.end(), list.begin(), list.end(), less))
            return fail_invalid_argument(fmt::format("{} is not in strict canonical order at row {}", label, i));
        // Only the view is carried over, not the values, so comparing neighbours needs no copy.
        previous = list;
    }
    return {};
}

// Terms: the coupling-order terms (owner set_id, second power) or the
// quantum-number-flow terms (owner flow_id, second expression_string_id).
template <class Terms, class Columns>
Status read_pair_catalog(const RecurrenceTemplateInput& in, std::string_view range_table,
                         std::span<const std::uint32_t> Columns::* owner_column,
                         std::span<const std::uint32_t> Columns::* second_column, std::size_t string_count,
                         bool quantum) {
    // The two catalogues differ in their texts and in the meaning of the second column; `quantum`
    // selects both. The member pointers passed in say which columns act as owner and second value.
    const std::string_view label = quantum ? "quantum-number-flow catalog" : "coupling-order catalog";
    const IdRanges r = CORVESTA_TRY(id_ranges(in, range_table));
    const Terms terms = CORVESTA_TRY(read_template_table<Terms>(in));
    const auto owner = terms.*owner_column;
    const auto name = terms.name_string_id;
    const auto second = terms.*second_column;
    CORVESTA_TRY(validate_canonical_row_ids(label, r.ids, r.ranges, terms.rows));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> previous, current;
    for (std::size_t s = 0; s < r.ranges.size(); ++s) {
        const CheckedRange range = CORVESTA_TRY(check_table_range(
            r.ranges[s].start, r.ranges[s].count, terms.rows, quantum ? "quantum-number flow" : "coupling-order set"));
        current.clear();
        for (std::uint64_t k = range.start; k < range.end; ++k) {
            // Each term repeats the number of the set that holds it. The range already implies
            // that number, and this test makes the two agree.
            if (owner[k] != s)
                return fail_invalid_argument(
                    quantum ? fmt::format("quantum-number-flow term names flow {}, expected {}", owner[k], s)
                            : fmt::format("coupling-order term names set {}, expected {}", owner[k], s));
            CORVESTA_TRY(
                check_template_id(name[k], string_count, quantum ? "quantum-number name" : "coupling-order name"));
            // The second column is a string id only for quantum-number flows. For coupling orders
            // it is a power, a plain number, so checking it against the string count would refuse
            // valid rows.
            if (quantum) CORVESTA_TRY(check_template_id(second[k], string_count, "quantum-number expression"));
            // Names are compared by id, which amounts to comparing their texts because the string
            // catalogue is strictly ascending. The strict test also refuses a name that occurs
            // twice in one set.
            if (k > range.start && !(name[k - 1] < name[k]))
                return fail_invalid_argument(
                    quantum ? fmt::format("quantum-number flow {} is not strictly name ordered", s)
                            : fmt::format("coupling-order set {} is not strictly name ordered", s));
            current.emplace_back(name[k], second[k]);
        }
        // Sets are compared as lists of pairs, name first and second value next: {(3,1)}, {(3,2)},
        // {(3,2),(5,1)} is ascending. Two identical sets are refused, so a set has one id.
        if (s >= 1 && !(previous < current))
            return fail_invalid_argument(
                quantum ? fmt::format("quantum-number-flow catalog is not in strict canonical order at flow {}", s)
                        : fmt::format("coupling-order catalog is not in strict canonical order at set {}", s));
        // Swapping keeps both buffers in use from set to set; the old contents now in `current`
        // are cleared at the top of the next pass.
        previous.swap(current);
    }
    return {};
}

// The string catalogue: packed UTF-8 texts, nonempty, strictly ascending.
Status read_string_catalog(const RecurrenceTemplateInput& in, std::vector<std::string_view>& strings) {
    // This table has no id column to check: a string's id is simply its position, and the order
    // test below fixes that position.
    TableColumns ranges_table = CORVESTA_TRY(TableColumns::of(in, StringRangesTable::name));
    TableColumns bytes_table = CORVESTA_TRY(TableColumns::of(in, StringBytesTable::name));
    const auto ranges = CORVESTA_TRY(ranges_table.view<StringRangesTable>());
    const auto bytes = as_text(CORVESTA_TRY(bytes_table.view<StringBytesTable>()).value);
    std::vector<TableRange> rs;
    for (std::size_t i = 0; i < ranges.rows; ++i) rs.push_back({ranges.start[i], ranges.count[i]});
    CORVESTA_TRY(validate_packed_ranges("string catalog", rs, bytes.size()));
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const CheckedRange r = CORVESTA_TRY(
            check_table_range(rs[i].start, rs[i].count, bytes.size(), [&] { return fmt::format("string {}", i); }));
        const std::string_view text = bytes.substr(r.start, r.end - r.start);
        if (!is_valid_utf8(text))
            return fail_invalid_argument(fmt::format("string {} is not UTF-8: {}", i, utf8_error_description(text)));
        // An empty text is valid UTF-8 and passes the test above, so it needs a refusal of its
        // own.
        if (text.empty()) return fail_invalid_argument(fmt::format("string catalog row {} is empty", i));
        // Each accepted row adds exactly one entry, so back() is the previous row. The comparison
        // goes by bytes, as in "a", "ab", "b", and refuses duplicates; string ids can then stand
        // in for texts in equality and order tests.
        if (i >= 1 && !(strings.back() < text))
            return fail_invalid_argument(fmt::format("string catalog is not in strict canonical order at row {}", i));
        // What is stored is a view, not a copy, so it stays usable only while the input's byte
        // column is alive.
        strings.push_back(text);
    }
    return {};
}

// The digest catalogue: nonzero digests, strictly ascending.
Status read_digest_catalog(const RecurrenceTemplateInput& in, std::vector<Sha256Digest>& digests) {
    const auto t = CORVESTA_TRY(read_template_table<DigestCatalogTable>(in));
    CORVESTA_TRY(check_template_row_ids(t.id, t.rows, "digest catalog"));
    for (std::size_t i = 0; i < t.rows; ++i) {
        Sha256Digest d;
        // Row i occupies bytes 32*i to 32*i+31. The copy has no bounds test and relies on the
        // column holding exactly 32 bytes per row, which check_digest_catalog_bytes must have
        // established beforehand.
        std::memcpy(d.data(), t.value.data() + 32 * i, 32);
        if (is_all_zero(d))
            return fail_invalid_argument(
                fmt::format("digest catalog row {} is invalid: semantic digest must not be all zero", i));
        // Strict order rules out duplicates, so equal digests share one id. The digest reuse check
        // depends on this.
        if (i >= 1 && !(digests.back() < d))
            return fail_invalid_argument(fmt::format("digest catalog is not in strict canonical order at row {}", i));
        digests.push_back(d);
    }
    return {};
}

// The u32, i32 and flavour-flow sequence catalogues: canonical lists.
Status check_sequence_catalogs(const RecurrenceTemplateInput& in) {
    {
        // The unsigned catalogue may contain an empty sequence, hence the false passed below.
        const IdRanges r = CORVESTA_TRY(id_ranges(in, U32SequenceRangesTable::name));
        const auto v = CORVESTA_TRY(read_template_table<U32SequenceValuesTable>(in));
        CORVESTA_TRY(check_canonical_lists<std::uint32_t>("u32 sequence catalog", r, v.value, false, std::less<>{}));
    }
    // Both signed catalogues use the same value layout and differ in one rule: a flavour flow must
    // hold at least one value, while an i32 sequence may be empty.
    for (const auto& [range_table, value_table, label, nonempty] :
         {std::tuple<std::string_view, std::string_view, std::string_view, bool>{
              I32SequenceRangesTable::name, I32SequenceValuesTable::name, "i32 sequence catalog", false},
          {FlavourFlowRangesTable::name, FlavourFlowValuesTable::name, "flavour-flow catalog", true}}) {
        const IdRanges r = CORVESTA_TRY(id_ranges(in, range_table));
        const auto v = CORVESTA_TRY(CORVESTA_TRY(TableColumns::of(in, value_table)).view<TemplateI32ValueTable>());
        CORVESTA_TRY(check_canonical_lists<std::int32_t>(label, r, v.value, nonempty, std::less<>{}));
    }
    return {};
}

// The exact-factor catalogue: four decimal texts of the string catalogue a
// row, reduced canonically, strictly ascending.
Status read_exact_factor_catalog(const RecurrenceTemplateInput& in, std::span<const std::string_view> strings,
                                 std::vector<ExactComplexRational>& exact_factors) {
    const auto t = CORVESTA_TRY(read_template_table<ExactFactorsTable>(in));
    // The order numerator, denominator, numerator, denominator is shared with kLabels and with the
    // `k % 2 == 1` test below, which marks positions 1 and 3 as denominators. Changing one means
    // changing all three.
    const std::span<const std::uint32_t> parts[4] = {t.real_numerator_string_id, t.real_denominator_string_id,
                                                     t.imag_numerator_string_id, t.imag_denominator_string_id};
    static constexpr std::string_view kLabels[4] = {"exact real numerator", "exact real denominator",
                                                    "exact imaginary numerator", "exact imaginary denominator"};
    CORVESTA_TRY(check_template_row_ids(t.id, t.rows, "exact-factor catalog"));
    std::array<Int128, 4> previous{};
    for (std::size_t i = 0; i < t.rows; ++i) {
        std::string_view texts[4];
        for (int k = 0; k < 4; ++k) {
            CORVESTA_TRY(check_template_id(parts[k][i], strings.size(), kLabels[k]));
            texts[k] = strings[parts[k][i]];
        }
        // The texts are parsed here for their exact spelling and again by from_decimal_parts
        // below. Having both results allows the comparison of the numbers as written with the
        // numbers as normalised.
        std::array<Int128, 4> values{};
        for (int k = 0; k < 4; ++k)
            values[k] = CORVESTA_TRY(read_template_exact_decimal(texts[k], k % 2 == 1, kLabels[k]));
        auto real = ExactRational::from_decimal_parts(texts[0], texts[1]);
        if (!real) return fail_invalid_argument(fmt::format("exact factor {} is invalid: {}", i, real.error().message));
        auto imag = ExactRational::from_decimal_parts(texts[2], texts[3]);
        if (!imag) return fail_invalid_argument(fmt::format("exact factor {} is invalid: {}", i, imag.error().message));
        const std::array<Int128, 4> normalised = {real->numerator, real->denominator, imag->numerator,
                                                  imag->denominator};
        // A fraction written as 2 over 4 gives the values {2, 4}; if normalising yields {1, 2},
        // the arrays differ and the row is refused. Equal factors written differently thus cannot
        // take two ids.
        if (normalised != values)
            return fail_invalid_argument(fmt::format("exact factor {} is not reduced canonically", i));
        // Rows are ordered by their four integers in sequence, not by the size of the number: with
        // equal imaginary parts, 1/2 comes before 1/3, because the numerators tie and 2 is less
        // than 3.
        if (i >= 1 && !(previous < values))
            return fail_invalid_argument(
                fmt::format("exact-factor catalog is not in strict canonical order at row {}", i));
        previous = values;
        exact_factors.push_back({*real, *imag});
    }
    return {};
}

}  // namespace

// Strings come first because the pair and exact-factor readers check their ids against the string
// count and lean on the string order. The result borrows from `in`, so the input must neither be
// destroyed nor changed while the catalogues are in use. The caller must have run
// check_digest_catalog_bytes already.
Result<TemplateCatalogues> read_template_catalogs(const RecurrenceTemplateInput& in) {
    TemplateCatalogues out;
    CORVESTA_TRY(read_string_catalog(in, out.strings));
    CORVESTA_TRY(read_digest_catalog(in, out.digests));
    CORVESTA_TRY(check_sequence_catalogs(in));
    CORVESTA_TRY(
        read_pair_catalog<CouplingOrderTermsTable>(in, CouplingOrderRangesTable::name, &CouplingOrderTermsTable::set_id,
                                                   &CouplingOrderTermsTable::power, out.strings.size(), false));
    CORVESTA_TRY(read_pair_catalog<QuantumNumberFlowTermsTable>(
        in, QuantumNumberFlowRangesTable::name, &QuantumNumberFlowTermsTable::flow_id,
        &QuantumNumberFlowTermsTable::expression_string_id, out.strings.size(), true));
    CORVESTA_TRY(read_exact_factor_catalog(in, out.strings, out.exact_factors));
    // Set up after check_sequence_catalogs has accepted the sequence tables, so lookups through it
    // work on ranges already found to be valid.
    out.u32_sequences = TemplateU32Sequences(in);
    return out;
}

// The digest catalogue is the one table with more than one value per row:
// its bytes must be exactly 32 per row. The direct lowering's inventory fixes
// only the first dimension of each column, so this is checked before any
// catalogue is read.
Status check_digest_catalog_bytes(const RecurrenceTemplateInput& in) {
    const RecurrenceTable* t = CORVESTA_TRY(in.table(DigestCatalogTable::name));
    DigestCatalogTable view;
    // The id column is fetched only for the checks made on the way; its values are tested later,
    // in read_digest_catalog.
    CORVESTA_TRY(template_u32_column(*t, table_column_name(view, view.id).name));
    const auto bytes = CORVESTA_TRY(template_u8_column(*t, table_column_name(view, view.value).name));
    // Keeps the product below within 64 bits: the largest permitted count times 32 is 2^64 - 32.
    // One row more would wrap to 0, and an empty byte column would then seem to match.
    if (t->row_count > (std::uint64_t{1} << 59) - 1)
        return fail_invalid_argument("digest catalog byte count exceeds usize");
    if (bytes.size() != t->row_count * 32)
        return fail_invalid_argument(
            fmt::format("digest_catalog.value has {} bytes, expected {}", bytes.size(), t->row_count * 32));
    return {};
}

namespace {

// The catalogue header's one row: its schema, the three ABIs it names and
// the envelope digests it repeats.
Result<CatalogHeaderTable> read_catalog_header(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat) {
    TableColumns header_table = CORVESTA_TRY(TableColumns::of(in, CatalogHeaderTable::name));
    // Exactly one row is what makes the `[0]` in the accessor below valid, and the same holds for
    // the caller that receives this header.
    if (header_table.rows() != 1)
        return fail_invalid_argument(fmt::format("catalog_header must contain one row, found {}", header_table.rows()));
    using H = CatalogHeaderTable;
    const H header = CORVESTA_TRY(header_table.view<H>());
    const auto h = [&](std::span<const std::uint32_t> H::* column) { return (header.*column)[0]; };
    const std::uint32_t schema = h(&H::schema_version);
    // The schema is tested before any other field is interpreted. A different schema is a
    // compatibility error, whereas a malformed id further down is an invalid argument.
    if (schema != 2)
        return fail(
            CorvestaError(CorvestaErrorKind::Compatibility,
                          fmt::format("unsupported recurrence template input schema {}; expected {}", schema, 2)));
    const struct {
        std::span<const std::uint32_t> H::* column;
        std::string_view label, expected;
    } abis[] = {
        {&H::abi_string_id, "recurrence template ABI", "pyvorantel-recurrence-template-v1"},
        {&H::canonicalization_abi_string_id, "recurrence canonicalization ABI", "pyvorantel-canonical-json-v1"},
        {&H::exact_scalar_abi_string_id, "recurrence exact-scalar ABI", "pyvorantel-exact-complex-rational-v1"}};
    // The header names its ABIs by string id, so each id is bounds-checked before the text is
    // fetched and compared.
    for (const auto& abi : abis) {
        const std::uint32_t id = CORVESTA_TRY(check_template_id(h(abi.column), cat.strings.size(), abi.label));
        if (cat.strings[id] != abi.expected)
            return fail(CorvestaError(CorvestaErrorKind::Compatibility,
                                      fmt::format("unsupported {} {}; expected {}", abi.label,
                                                  quoted_text(cat.strings[id]), quoted_text(abi.expected))));
    }
    const struct {
        std::span<const std::uint32_t> H::* column;
        std::string_view label;
        const Sha256Digest* declared;
    } envelope[] = {
        {&H::compiled_model_digest_id, "compiled-model digest", &in.compiled_model_digest},
        {&H::prepared_kernel_pack_digest_id, "prepared-kernel-pack digest", &in.prepared_kernel_pack_digest},
        {&H::catalog_digest_id, "catalog digest", &in.catalog_digest}};
    // The header refers to its digests by catalogue id while the envelope carries them as values.
    // Both must agree, which later lets the summary copy the envelope's values.
    for (const auto& e : envelope) {
        const std::uint32_t id = CORVESTA_TRY(check_template_id(h(e.column), cat.digests.size(), e.label));
        if (cat.digests[id] != *e.declared)
            return fail_invalid_argument(fmt::format("{} does not match the input envelope", e.label));
    }
    return header;
}

}  // namespace

// Runs the whole validation and stops at the first refusal, so the order of the steps decides
// which fault is reported when an input has several.
Result<TemplateInputSummary> read_recurrence_template_input_v1(const RecurrenceTemplateInput& in) {
    // Has to precede read_template_catalogs, whose digest copy trusts the byte count. It also
    // precedes the ABI test, so an input that fails both reports the digest table.
    CORVESTA_TRY(check_digest_catalog_bytes(in));
    if (in.abi != kTemplateInputAbi)
        return fail(CorvestaError(CorvestaErrorKind::Compatibility,
                                  fmt::format("unsupported recurrence template input ABI {}; expected {}",
                                              quoted_text(in.abi), quoted_text(kTemplateInputAbi))));
    const TemplateCatalogues cat = CORVESTA_TRY(read_template_catalogs(in));
    using H = CatalogHeaderTable;
    const H header = CORVESTA_TRY(read_catalog_header(in, cat));
    const auto h = [&](std::span<const std::uint32_t> H::* column) { return (header.*column)[0]; };
    // The tables the header counts (the LC witnesses it does not) and the
    // summary's count of each.
    TemplateInputSummary s;
    // One list drives both the comparison with the header and the filling of the summary, so a new
    // table needs a single entry. The `field` pointers point into the local `s`, which must stay
    // in place until the last loop is done.
    const struct {
        std::span<const std::uint32_t> H::* column;
        std::uint32_t* field;
        std::string_view table, label;
    } counted[] = {
        {&H::parameter_count, &s.parameter_count, ParametersTable::name, "parameters"},
        {&H::current_state_count, &s.current_state_count, CurrentStatesTable::name, "current states"},
        {&H::source_count, &s.source_count, SourcesTable::name, "sources"},
        {&H::quantum_flow_count, &s.quantum_flow_count, QuantumFlowsTable::name, "quantum flows"},
        {&H::contact_orbit_certificate_count, &s.contact_orbit_certificate_count, ContactOrbitCertificatesTable::name,
         "contact-orbit certificates"},
        {&H::contact_orbit_step_count, &s.contact_orbit_step_count, ContactOrbitStepsTable::name,
         "contact-orbit steps"},
        {&H::transition_count, &s.transition_count, TransitionsTable::name, "transitions"},
        {&H::propagator_count, &s.propagator_count, PropagatorsTable::name, "propagators"},
        {&H::closure_count, &s.closure_count, ClosuresTable::name, "closures"},
        {&H::color_contraction_count, &s.color_contraction_count, ColorContractionsTable::name, "color contractions"},
        {nullptr, &s.lc_color_transition_witness_count, LcColorTransitionWitnessesTable::name,
         "LC color transition witnesses"},
        {&H::symmetry_proof_count, &s.symmetry_proof_count, SymmetryProofsTable::name, "symmetry proofs"},
        {&H::runtime_helicity_contract_count, &s.runtime_helicity_contract_count, RuntimeHelicityContractsTable::name,
         "runtime-helicity contracts"},
        {&H::evaluator_binding_count, &s.evaluator_binding_count, EvaluatorBindingsTable::name, "evaluator bindings"},
    };
    for (const auto& c : counted) {
        // A null column marks a table whose count the header does not declare; there is nothing to
        // compare, but the final loop still records its size.
        if (c.column == nullptr) continue;
        const std::uint32_t declared = h(c.column);
        const RecurrenceTable* t = CORVESTA_TRY(in.table(c.table));
        // The declared counts are settled before any template table is read, so a missing or
        // surplus row is reported as a count mismatch and not as some later fault.
        if (declared != t->row_count)
            return fail_invalid_argument(
                fmt::format("catalog header declares {} {}, found {}", declared, c.label, t->row_count));
    }

    // One state passes through all three readers. A fresh one for each would let two tables claim
    // the same string or digest id unnoticed.
    TemplateReadState state;
    CORVESTA_TRY(detail::read_parameter_templates(in, cat, state));
    CORVESTA_TRY(detail::read_current_state_templates(in, cat, state));
    CORVESTA_TRY(detail::read_later_template_tables(in, cat, state));

    s.catalog_digest = in.catalog_digest;
    s.compiled_model_digest = in.compiled_model_digest;
    s.prepared_kernel_pack_digest = in.prepared_kernel_pack_digest;
    // Counts are taken from the tables themselves, since the header has none for the LC witnesses.
    // For the other tables, equality with a u32 header field has already bounded the count, so the
    // narrowing can fail only for the witnesses.
    for (const auto& n : counted) {
        const RecurrenceTable* t = CORVESTA_TRY(in.table(n.table));
        *n.field = CORVESTA_TRY(narrow_u32_or(t->row_count, [&] {
            return CorvestaError::invalid_argument(fmt::format("{} count {} exceeds u32", n.label, t->row_count));
        }));
    }
    // The readers gather this number in the shared state, so it is final only after they have run.
    s.prepared_kernel_count = state.prepared_kernel_count;
    return s;
}

// Validation finishes before the input is moved. That order matters because the decoded catalogues
// view the input's storage; they are gone once the reader returns, and the summary holds digests
// and counts by value, so the move leaves no view behind.
Result<RecurrenceTemplateCatalog> check_recurrence_template_input(RecurrenceTemplateInput input) {
    TemplateInputSummary summary = CORVESTA_TRY(read_recurrence_template_input_v1(input));
    return RecurrenceTemplateCatalog{std::move(input), summary};
}

// The mapping itself belongs to particle_orientation; this function turns its empty result into a
// refusal that names the code.
Result<ParticleOrientation> current_state_orientation(std::uint8_t code) {
    const std::optional<ParticleOrientation> orientation = particle_orientation(code);
    if (!orientation) return fail_invalid_argument(fmt::format("unsupported current orientation {}", code));
    return *orientation;
}

}  // namespace corvesta::recurrence
