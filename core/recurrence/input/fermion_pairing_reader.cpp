/*
 * Validates the columnar fermion-pairing tables of one recurrence process and reduces them to a
 * small catalog of digests and counts. The entry point at the end runs the checks in a fixed
 * order: ABI and header, strings, table lengths and ranges, then endpoints, classes, exact
 * integers and rules, and last the agreement with the process's digests, external legs and LC
 * sectors. The order matters because later passes index tables with IDs and ranges that earlier
 * passes have proved in bounds. Nothing is repaired: the first mismatch returns an error and no
 * catalog.
 */
#include "core/recurrence/input/detail/fermion_pairing_reader.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "core/foundations/checked.hpp"
#include "core/foundations/color_orientation.hpp"
#include "core/foundations/particle_orientation.hpp"
#include "core/foundations/utf8.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/input/row_labels.hpp"

namespace corvesta::recurrence::detail {
namespace {

// A lineage entry holds either this sentinel or an index into its rule's endpoint pairs. The
// header carries the value too, so tables written with another sentinel are rejected.
constexpr std::uint32_t kNoFermionLine = kAbsentU32;

// One value column: the count its header declares and the length it has. Both are held as u64, so
// the comparison loses no bits.
struct Family {
    std::string_view label;
    std::uint64_t declared;
    std::uint64_t length;
};

// Copies one range field out of the rows, in row order. The order has to be kept because the
// packing check expects each range to begin where the previous row's range ended.
template <class Row>
std::vector<TableRange> ranges_of(const std::vector<Row>& rows, TableRange Row::* field) {
    std::vector<TableRange> out;
    out.reserve(rows.size());
    for (const Row& r : rows) out.push_back(r.*field);
    return out;
}

// Works in three stages: row counts against the header, value counts against the header, then the
// packing of the ranges that rows hold into the value columns. The string ranges are absent from
// the last stage because read_fermion_pairing_strings has already checked them.
Status read_fermion_pairing_tables(const FermionPairingColumnarInput& t, const FermionPairingHeaderRow& h) {
    const struct {
        std::string_view label;
        std::uint32_t declared;
        std::size_t rows;
    } row_tables[] = {{"endpoints", h.endpoint_count, t.endpoints.size()},
                      {"pairing classes", h.pairing_class_count, t.pairing_classes.size()},
                      {"rules", h.rule_count, t.rules.size()},
                      {"exact integers", h.exact_integer_count, t.exact_integers.size()},
                      {"strings", h.string_count, t.string_ranges.size()}};
    for (const auto& r : row_tables) {
        // The length is narrowed with a check before it is compared. A plain cast would let 2^32 +
        // 3 rows match a declared count of 3.
        const std::uint32_t n = CORVESTA_TRY(checked_u32_length(r.rows, r.label));
        if (n != r.declared)
            return fail_invalid_argument(
                fmt::format("fermion-pairing header {} count does not match its table", r.label));
    }
    const Family values[] = {
        {"endpoint state IDs", h.endpoint_state_template_count, t.endpoint_state_template_ids.size()},
        {"endpoint anti-state IDs", h.endpoint_anti_state_template_count, t.endpoint_anti_state_template_ids.size()},
        {"endpoint basis IDs", h.endpoint_basis_count, t.endpoint_basis_ids.size()},
        {"endpoint color representations", h.endpoint_color_representation_count,
         t.endpoint_color_representations.size()},
        {"class fundamental slots", h.class_fundamental_slot_count, t.class_fundamental_slots.size()},
        {"class antifundamental slots", h.class_antifundamental_slot_count, t.class_antifundamental_slots.size()},
        {"class reference pairings", h.class_reference_pairing_count, t.class_reference_pairings.size()},
        {"rule class indices", h.rule_class_pairing_index_count, t.rule_class_pairing_indices.size()},
        {"rule endpoint pairings", h.rule_endpoint_pairing_count, t.rule_endpoint_pairings.size()},
        {"rule source permutations", h.rule_source_permutation_count, t.rule_source_slot_permutations.size()},
        {"rule lineages", h.rule_lineage_count, t.rule_lineages.size()},
        {"exact-integer limbs", h.exact_integer_limb_count, t.exact_integer_limbs.size()},
        {"string bytes", h.string_byte_count, t.string_bytes.size()},
    };
    for (const Family& f : values)
        if (f.declared != f.length)
            return fail_invalid_argument(
                fmt::format("fermion-pairing header {} count does not match its table", f.label));
    // The rules pass compares lineage entries with the local constant, not with the header's
    // field, so the two must agree before any lineage is read.
    if (h.no_fermion_line != kNoFermionLine) return fail_invalid_argument("fermion-pairing lineage sentinel is stale");
    // Each value column is divided among the rows by one range field. Packed ranges start at 0,
    // follow each other without gaps and end at the column's end: counts 2, 0, 3 must start at 0,
    // 2, 2 over five values. So no value belongs to two rows and none is left without a row.
    const struct {
        std::string_view label;
        std::vector<TableRange> ranges;
        std::size_t length;
    } families[] = {
        {"endpoint state IDs", ranges_of(t.endpoints, &FermionEndpointRow::state_template),
         t.endpoint_state_template_ids.size()},
        {"endpoint anti-state IDs", ranges_of(t.endpoints, &FermionEndpointRow::anti_state_template),
         t.endpoint_anti_state_template_ids.size()},
        {"endpoint basis IDs", ranges_of(t.endpoints, &FermionEndpointRow::basis), t.endpoint_basis_ids.size()},
        {"endpoint color representations", ranges_of(t.endpoints, &FermionEndpointRow::color_representation),
         t.endpoint_color_representations.size()},
        {"class fundamental slots", ranges_of(t.pairing_classes, &FermionPairingClassRow::fundamental_slot),
         t.class_fundamental_slots.size()},
        {"class antifundamental slots", ranges_of(t.pairing_classes, &FermionPairingClassRow::antifundamental_slot),
         t.class_antifundamental_slots.size()},
        {"class reference pairings", ranges_of(t.pairing_classes, &FermionPairingClassRow::reference_pairing),
         t.class_reference_pairings.size()},
        {"rule class indices", ranges_of(t.rules, &FermionRuleRow::class_pairing_index),
         t.rule_class_pairing_indices.size()},
        {"rule endpoint pairings", ranges_of(t.rules, &FermionRuleRow::endpoint_pairing),
         t.rule_endpoint_pairings.size()},
        {"rule source permutations", ranges_of(t.rules, &FermionRuleRow::source_permutation),
         t.rule_source_slot_permutations.size()},
        {"rule lineages", ranges_of(t.rules, &FermionRuleRow::lineage), t.rule_lineages.size()},
        {"exact-integer limbs", ranges_of(t.exact_integers, &FermionExactIntegerRow::limb),
         t.exact_integer_limbs.size()},
    };
    for (const auto& f : families) CORVESTA_TRY(validate_packed_ranges(f.label, f.ranges, f.length));
    return {};
}

// Returns a view into the table, not a copy, so the table must outlive it. The bounds check has to
// come before subspan, which is undefined for a range outside the vector. A zero count gives an
// empty span, and callers that need entries must reject it themselves.
template <class T>
Result<std::span<const T>> slice(const std::vector<T>& values, TableRange range, std::string_view label) {
    const CheckedRange r = CORVESTA_TRY(check_table_range(range.start, range.count, values.size(), label));
    return std::span<const T>(values).subspan(r.start, r.end - r.start);
}

// Checks each endpoint row by itself, apart from its order relative to the row before. It must run
// before the class pass, which uses the species class ID as an index and the color orientation as
// a two-way choice without checking either again.
Status read_fermion_pairing_endpoints(const FermionPairingColumnarInput& t, std::span<const std::string_view> strings,
                                      std::uint32_t source_count) {
    CORVESTA_TRY(
        check_dense_row_ids(std::span(t.endpoints), &FermionEndpointRow::endpoint_id, "fermion-pairing endpoint IDs"));
    for (std::size_t d = 0; d < t.endpoints.size(); ++d) {
        const auto& e = t.endpoints[d];
        CORVESTA_TRY(check_reference_id(e.source_slot, source_count, "fermion endpoint source"));
        // The comparison is strict, so it rejects a repeated source as well as wrong order: slots
        // 1, 4, 4 fail at row 2. A source therefore has at most one endpoint.
        if (d >= 1 && !(t.endpoints[d - 1].source_slot < e.source_slot))
            return fail_invalid_argument(fmt::format("fermion endpoints are not in source-slot order at row {}", d));
        CORVESTA_TRY(
            check_reference_id(e.species_class_id, t.pairing_classes.size(), "fermion endpoint species class"));
        CORVESTA_TRY(check_reference_id(e.species_string_id, strings.size(), "fermion endpoint species"));
        // A fermion endpoint is a particle or an antiparticle, never self-conjugate.
        const auto particle = particle_orientation(e.particle_orientation);
        // The color orientation must be a known code at this point, because the class pass treats
        // whatever is not Fundamental as antifundamental.
        if (!particle || *particle == ParticleOrientation::SelfConjugate || !color_orientation(e.color_orientation))
            return fail_invalid_argument(fmt::format("fermion endpoint {} has an invalid orientation", d));
        if (is_all_zero(e.contract_digest))
            return fail_invalid_argument(
                fmt::format("fermion endpoint {} digest is invalid: semantic digest must not be all zero", d));
        // These three lists hold string row IDs, which is why they are bounded by the number of
        // strings. Each must have at least one entry and rise strictly, so an ID cannot appear
        // twice in one list.
        const struct {
            std::string_view label;
            TableRange range;
            const std::vector<std::uint32_t>* values;
        } lists[] = {{"endpoint state IDs", e.state_template, &t.endpoint_state_template_ids},
                     {"endpoint anti-state IDs", e.anti_state_template, &t.endpoint_anti_state_template_ids},
                     {"endpoint basis IDs", e.basis, &t.endpoint_basis_ids}};
        for (const auto& list : lists) {
            const auto ids = CORVESTA_TRY(slice(*list.values, list.range, list.label));
            if (ids.empty())
                return fail_invalid_argument(fmt::format("fermion endpoint {} has empty {}", d, list.label));
            CORVESTA_TRY(check_strict_canonical_rows(ids, strings.size(), list.label));
        }
        const auto colors = CORVESTA_TRY(
            slice(t.endpoint_color_representations, e.color_representation, "endpoint color representations"));
        if (colors.empty())
            return fail_invalid_argument(fmt::format("fermion endpoint {} has no color representation", d));
        // Color representations are plain values rather than IDs, so only their order is checked
        // and there is no upper bound. The loop starts at 1, which lets a single entry pass.
        for (std::size_t k = 1; k < colors.size(); ++k)
            if (!(colors[k - 1] < colors[k]))
                return fail_invalid_argument("endpoint color representations are not in strict canonical order");
    }
    return {};
}

// Runs in two loops. The first checks each class alone: sorted fundamental and antifundamental
// slots of equal, nonzero number, a reference pairing that joins them position by position, and
// the number of possible pairings. The second ties every endpoint back to its class, and needs the
// ranges and slot order that the first has established.
Status read_fermion_pairing_classes(const FermionPairingColumnarInput& t, std::span<const std::string_view> strings,
                                    std::uint32_t source_count) {
    CORVESTA_TRY(check_dense_row_ids(std::span(t.pairing_classes), &FermionPairingClassRow::class_id,
                                     "fermion-pairing class IDs"));
    std::set<std::string_view> species;
    for (std::size_t n = 0; n < t.pairing_classes.size(); ++n) {
        const auto& c = t.pairing_classes[n];
        // Class IDs were just required to be dense, so this makes the species-class ID equal to
        // the row index as well. Endpoints rely on that when they use it to index the class table.
        if (c.species_class_id != c.class_id)
            return fail_invalid_argument(fmt::format("fermion class {} species-class ID is not aligned", n));
        CORVESTA_TRY(check_reference_id(c.species_string_id, strings.size(), "fermion class species"));
        const std::string_view text = strings[c.species_string_id];
        // The string table holds no text twice, so a repeated text here means that two classes
        // name the same string row. One species must have exactly one class.
        if (!species.insert(text).second)
            return fail_invalid_argument(fmt::format("fermion class {} repeats species {}", n, text));
        const auto fundamental =
            CORVESTA_TRY(slice(t.class_fundamental_slots, c.fundamental_slot, "class fundamental slots"));
        const auto antifundamental =
            CORVESTA_TRY(slice(t.class_antifundamental_slots, c.antifundamental_slot, "class antifundamental slots"));
        const auto reference =
            CORVESTA_TRY(slice(t.class_reference_pairings, c.reference_pairing, "class reference pairings"));
        // Besides the bounds, this fixes the ascending order that the binary search in the second
        // loop depends on.
        CORVESTA_TRY(check_strict_canonical_rows(fundamental, source_count, "class fundamental slots"));
        CORVESTA_TRY(check_strict_canonical_rows(antifundamental, source_count, "class antifundamental slots"));
        // All three lengths are compared before the next loop, which reads the slot lists with an
        // index bounded only by the reference list.
        if (fundamental.empty() || fundamental.size() != antifundamental.size() ||
            fundamental.size() != reference.size())
            return fail_invalid_argument(fmt::format("fermion class {} has unbalanced endpoint ranges", n));
        // The reference pairing is the k-th smallest fundamental slot with the k-th smallest
        // antifundamental slot. Slots {0, 3} and {1, 2} must give (0, 1) and (3, 2).
        for (std::size_t k = 0; k < reference.size(); ++k)
            if (reference[k].fundamental_source_slot != fundamental[k] ||
                reference[k].antifundamental_source_slot != antifundamental[k])
                return fail_invalid_argument(fmt::format("fermion class {} reference pairings are stale", n));
        // The count is the factorial of the number of pairs, since each ordering of the
        // antifundamental slots is one pairing. Before step m the variable holds (m-1)!: three
        // pairs give 1, 2, 6. One pair skips the loop and leaves 1. As 20! fits in u64 and 21!
        // does not, a class with 21 or more pairs is rejected.
        std::uint64_t count = 1;
        for (std::uint64_t m = 2; m <= fundamental.size(); ++m) {
            const auto next = checked_mul(count, m);
            if (!next)
                return fail_invalid_argument(
                    fmt::format("{} exceeds u64", fmt::format("fermion class {} pairing count", n)));
            count = *next;
        }
        if (c.pairing_count != count)
            return fail_invalid_argument(
                fmt::format("fermion class {} declares {} pairings, expected {}", n, c.pairing_count, count));
        if (is_all_zero(c.proof_digest))
            return fail_invalid_argument(
                fmt::format("fermion class {} proof digest is invalid: semantic digest must not be all zero", n));
    }
    // This has to wait until all classes are checked, since an endpoint may refer to any row of
    // the class table.
    for (const auto& e : t.endpoints) {
        const auto& c = t.pairing_classes[e.species_class_id];
        if (e.species_string_id != c.species_string_id)
            return fail_invalid_argument("fermion endpoint species disagrees with its pairing class");
        // The subspans are taken without a check because the first loop has already passed the
        // same two ranges through slice.
        const auto slots = color_orientation(e.color_orientation) == ColorOrientation::Fundamental
                               ? std::span<const std::uint32_t>(t.class_fundamental_slots)
                                     .subspan(c.fundamental_slot.start, c.fundamental_slot.count)
                               : std::span<const std::uint32_t>(t.class_antifundamental_slots)
                                     .subspan(c.antifundamental_slot.start, c.antifundamental_slot.count);
        if (!std::binary_search(slots.begin(), slots.end(), e.source_slot))
            return fail_invalid_argument("fermion endpoint is absent from its pairing class orientation");
    }
    return {};
}

// Integers are stored as a sign and a list of limbs. Each value is allowed a single encoding, so
// the factor check below can compare limbs directly instead of doing arithmetic.
Status read_fermion_pairing_exact_integers(const FermionPairingColumnarInput& t) {
    CORVESTA_TRY(check_dense_row_ids(std::span(t.exact_integers), &FermionExactIntegerRow::integer_id,
                                     "fermion exact-integer IDs"));
    for (std::size_t n = 0; n < t.exact_integers.size(); ++n) {
        const auto& x = t.exact_integers[n];
        if (x.sign < -1 || x.sign > 1)
            return fail_invalid_argument(fmt::format("exact integer {} has an invalid sign", n));
        const auto limbs = CORVESTA_TRY(slice(t.exact_integer_limbs, x.limb, "exact-integer limbs"));
        // Zero has sign 0 and no limbs; any other value has limbs and a nonzero last one. With
        // sign 1, {5} is accepted while {5, 0} and an empty list are not.
        const bool canonical = x.sign == 0 ? limbs.empty() : (!limbs.empty() && limbs.back() != 0);
        if (!canonical) return fail_invalid_argument(fmt::format("exact integer {} has a noncanonical magnitude", n));
    }
    return {};
}

// Compares the rule's factor, a complex number with rational parts, with its parity. For parity -1
// the four components must be -1, 1, 0 and 1, that is -1/1 + (0/1)i. The caller must have limited
// the parity to 1 or -1 first, because it serves here as the required sign.
Status read_fermion_pairing_exact_factor(const FermionPairingColumnarInput& t, const FermionRuleRow& rule,
                                         std::size_t r) {
    const struct {
        std::string_view component;
        std::uint32_t id;
        std::int32_t sign;  // the required value: sign with magnitude 1, or 0
    } parts[] = {{"real numerator", rule.real_numerator_integer_id, rule.fermion_parity},
                 {"real denominator", rule.real_denominator_integer_id, 1},
                 {"imaginary numerator", rule.imag_numerator_integer_id, 0},
                 {"imaginary denominator", rule.imag_denominator_integer_id, 1}};
    for (const auto& part : parts) {
        CORVESTA_TRY(check_reference_id(part.id, t.exact_integers.size(), "fermion-pairing exact integer"));
        const auto& x = t.exact_integers[part.id];
        const auto limbs =
            CORVESTA_TRY(slice(t.exact_integer_limbs, x.limb, "fermion-pairing exact-integer magnitude"));
        // The value one is exactly one limb equal to 1, and zero is sign 0 without limbs. The sign
        // is compared separately, so -1 has the same limb as 1.
        const bool ok = part.sign == 0 ? (x.sign == 0 && limbs.empty())
                                       : (x.sign == part.sign && limbs.size() == 1 && limbs[0] == 1);
        if (!ok)
            return fail_invalid_argument(
                fmt::format("fermion rule {} {} does not match its exact parity factor", r, part.component));
    }
    return {};
}

// The catalog must have as many rules as there are ways to choose one pairing from each class.
// Each rule is then checked for its class indices, endpoint pairs, source permutation, lineage,
// parity and proof fields.
Status read_fermion_pairing_rules(const FermionPairingColumnarInput& t, std::span<const std::string_view> strings,
                                  std::uint32_t source_count) {
    // Classes with 2 and 3 pairs have 2 and 6 pairings, so 12 rules are expected. The product
    // starts at 1, so a catalog without classes must hold exactly one rule. The multiplication is
    // checked because a wrapped product could match a wrong rule count.
    std::uint64_t product = 1;
    for (std::size_t n = 0; n < t.pairing_classes.size(); ++n) {
        const auto next = checked_mul(product, t.pairing_classes[n].pairing_count);
        if (!next)
            return fail_invalid_argument(
                fmt::format("combined fermion-pairing rule count overflows u64 at class {}", n));
        product = *next;
    }
    if (t.rules.size() != product)
        return fail_invalid_argument(
            fmt::format("fermion-pairing catalog contains {} rules, expected {}", t.rules.size(), product));
    CORVESTA_TRY(check_dense_row_ids(std::span(t.rules), &FermionRuleRow::rule_id, "fermion-pairing rule IDs"));
    for (std::size_t r = 0; r < t.rules.size(); ++r) {
        const auto& rule = t.rules[r];
        const auto indices =
            CORVESTA_TRY(slice(t.rule_class_pairing_indices, rule.class_pairing_index, "rule class indices"));
        // The equal length is needed before the loop below, which uses the position in this list
        // as an index into the class table.
        if (indices.size() != t.pairing_classes.size())
            return fail_invalid_argument(fmt::format("fermion rule {} does not reference every class", r));
        // Entry j must name class j, so position and class ID are interchangeable. The pairing
        // index is local to its class: with a pairing count of 6 it runs from 0 to 5.
        for (std::size_t j = 0; j < indices.size(); ++j)
            if (indices[j].class_id != j || indices[j].pairing_index >= t.pairing_classes[j].pairing_count)
                return fail_invalid_argument(
                    fmt::format("fermion rule {} has an invalid class-local pairing index", r));
        const auto pairs =
            CORVESTA_TRY(slice(t.rule_endpoint_pairings, rule.endpoint_pairing, "rule endpoint pairings"));
        // Pairs are ordered by fundamental slot, then by antifundamental slot, without repeats:
        // (0, 3), (2, 1) passes, while the reverse order or the same pair twice fails.
        for (std::size_t k = 1; k < pairs.size(); ++k)
            if (!(std::pair(pairs[k - 1].fundamental_source_slot, pairs[k - 1].antifundamental_source_slot) <
                  std::pair(pairs[k].fundamental_source_slot, pairs[k].antifundamental_source_slot)))
                return fail_invalid_argument(fmt::format("fermion rule {} endpoint pairs are not canonical", r));
        for (const auto& pair : pairs) {
            CORVESTA_TRY(check_reference_id(pair.fundamental_source_slot, source_count, "rule endpoint source"));
            CORVESTA_TRY(check_reference_id(pair.antifundamental_source_slot, source_count, "rule endpoint source"));
        }
        const auto permutation =
            CORVESTA_TRY(slice(t.rule_source_slot_permutations, rule.source_permutation, "rule source permutation"));
        // With the length fixed to the source count, slots in range and no repeats, the list holds
        // every source slot once.
        CORVESTA_TRY(
            check_source_slot_list(permutation, source_count, fmt::format("fermion rule {} source permutation", r)));
        const auto lineage = CORVESTA_TRY(slice(t.rule_lineages, rule.lineage, "rule lineage"));
        // Lineage has one entry per source. With two endpoint pairs, the valid entries are 0, 1
        // and the sentinel. The result is gathered in a flag so that a wrong length and a bad
        // entry give the same error.
        bool lineage_ok = lineage.size() == source_count;
        for (std::uint32_t line : lineage) lineage_ok = lineage_ok && (line == kNoFermionLine || line < pairs.size());
        if (!lineage_ok) return fail_invalid_argument(fmt::format("fermion rule {} lineage is invalid", r));
        // This must stay ahead of the exact factor check, which takes the parity as the expected
        // sign. A parity of 0 would there ask for a zero numerator.
        if ((rule.fermion_parity != 1 && rule.fermion_parity != -1) || rule.multiplicity != 1)
            return fail_invalid_argument(fmt::format("fermion rule {} parity or multiplicity is invalid", r));
        CORVESTA_TRY(require_referenced_string(strings, rule.proof_algorithm_string_id, kFermionPairingProofAlgorithm,
                                               "fermion rule proof algorithm"));
        if (is_all_zero(rule.proof_digest))
            return fail_invalid_argument(
                fmt::format("fermion rule {} proof digest is invalid: semantic digest must not be all zero", r));
        CORVESTA_TRY(read_fermion_pairing_exact_factor(t, rule, r));
    }
    return {};
}

// The columnar ABI and the single header row, before any table is read.
Status check_fermion_pairing_layout(const FermionPairingColumnarInput& t) {
    // An unknown ABI is reported as Compatibility rather than as an invalid argument, so callers
    // can tell an unsupported format from inconsistent tables.
    if (t.abi != kFermionPairingAbi)
        return fail(CorvestaError(
            CorvestaErrorKind::Compatibility,
            fmt::format("unsupported fermion-pairing columnar ABI {}; expected {}", t.abi, kFermionPairingAbi)));
    // The catalog reader takes the front of the header column without a test of its own and relies
    // on this check.
    if (t.header.size() != 1)
        return fail_invalid_argument(
            fmt::format("fermion-pairing header must contain one row, found {}", t.header.size()));
    if (t.rules.empty()) return fail_invalid_argument("fermion-pairing catalog has no rules");
    return {};
}

// The string rows are non-empty, strictly ascending (so an ID names one
// text) and UTF-8; the views point into the table's bytes.
Result<std::vector<std::string_view>> read_fermion_pairing_strings(const FermionPairingColumnarInput& t) {
    // Packing means that every byte of the string table belongs to exactly one string row, with
    // nothing left over at the end.
    CORVESTA_TRY(validate_packed_ranges("fermion-pairing strings", t.string_ranges, t.string_bytes.size()));
    const std::string_view bytes = as_text(t.string_bytes);
    std::vector<std::string_view> strings;
    for (std::size_t s = 0; s < t.string_ranges.size(); ++s) {
        const CheckedRange r =
            CORVESTA_TRY(check_table_range(t.string_ranges[s].start, t.string_ranges[s].count, bytes.size(),
                                           [&] { return fmt::format("fermion-pairing string {}", s); }));
        const std::string_view text = bytes.substr(r.start, r.end - r.start);
        // From the second row on, strings.back() is the previous row, because a row either gets
        // appended or ends the function. Text is compared by bytes, so "Z" sorts before "a", and
        // equal neighbors fail.
        if (text.empty() || (s >= 1 && !(strings.back() < text)))
            return fail_invalid_argument(fmt::format("fermion-pairing string row {} is empty or not canonical", s));
        if (!is_valid_utf8(text))
            return fail_invalid_argument(
                fmt::format("fermion-pairing string row {} is not UTF-8: {}", s, utf8_error_description(text)));
        strings.push_back(text);
    }
    return strings;
}

// The header names its ABI, proof algorithm and process by string ID, so the strings must have
// been read first. Matching the process key rejects tables that were built for another process.
Status check_fermion_pairing_header(const FermionPairingHeaderRow& h, std::span<const std::string_view> strings,
                                    std::string_view process_id) {
    if (h.schema_version != 1)
        return fail(
            CorvestaError(CorvestaErrorKind::Compatibility,
                          fmt::format("unsupported fermion-pairing schema {}; expected {}", h.schema_version, 1)));
    CORVESTA_TRY(require_referenced_string(strings, h.abi_string_id, kFermionPairingAbi, "fermion-pairing ABI"));
    CORVESTA_TRY(require_referenced_string(strings, h.proof_algorithm_string_id, kFermionPairingProofAlgorithm,
                                           "fermion-pairing proof algorithm"));
    // The lookup yields a pointer to the string row. It is dereferenced only after a bad ID has
    // returned as an error.
    const std::string_view key =
        *CORVESTA_TRY(lookup_referenced_row(strings, h.process_key_string_id, "fermion-pairing process key"));
    if (key != process_id)
        return fail_invalid_argument(fmt::format("fermion-pairing process key {} does not match {}", key, process_id));
    return {};
}

// The header's digests must be set and equal to the ones the process's
// semantic identity names for them.
Status check_fermion_pairing_digests(const FermionPairingHeaderRow& h, const Sha256Digest& topology_role,
                                     const Sha256Digest& semantic_role) {
    // Both digests are tested for zero before they are compared, so an unset digest cannot pass by
    // matching another unset one.
    if (is_all_zero(h.topology_digest))
        return fail_invalid_argument(
            "fermion-pairing topology digest is invalid: semantic digest must not be all zero");
    if (is_all_zero(h.semantic_digest))
        return fail_invalid_argument(
            "fermion-pairing semantic digest is invalid: semantic digest must not be all zero");
    if (h.topology_digest != topology_role)
        return fail_invalid_argument("fermion-pairing topology digest disagrees with the process semantic identity");
    if (h.semantic_digest != semantic_role)
        return fail_invalid_argument("fermion-pairing semantic digest disagrees with the process semantic identity");
    return {};
}

// The endpoints are exactly the LC sectors' open-line ends, each a
// fermionic source with its public label and the orientation the sectors
// give it.
Status check_fermion_pairing_endpoint_sources(const RecurrenceBuilderTables& in, const FermionPairingColumnarInput& t,
                                              const FermionPairingHeaderRow& h) {
    // Maps each open-line end to its orientation, 0 for fundamental and 1 for antifundamental. The
    // codes are compared directly with the endpoint's color orientation column below, so they have
    // to follow that column's encoding.
    std::map<std::uint32_t, std::uint8_t> orientation;
    for (const auto& open : in.lc_open_strings) {
        for (const auto& [slot, o] : {std::pair<std::uint32_t, std::uint8_t>(open.fundamental_source_slot, 0),
                                      std::pair<std::uint32_t, std::uint8_t>(open.antifundamental_source_slot, 1)}) {
            // emplace keeps the first orientation seen for a slot. A slot may recur across open
            // strings, but always on the same side: after a string with ends 0 and 3, another that
            // uses 3 as its fundamental end is rejected.
            const auto [it, inserted] = orientation.emplace(slot, o);
            if (!inserted && it->second != o)
                return fail_invalid_argument("LC sectors assign inconsistent orientations to one fermion endpoint");
        }
    }
    // Comparing whole sets catches both directions: an endpoint that no open line ends on, and an
    // open-line end that has no endpoint row.
    std::set<std::uint32_t> endpoint_slots, open_slots;
    for (const auto& e : t.endpoints) endpoint_slots.insert(e.source_slot);
    for (const auto& [slot, o] : orientation) open_slots.insert(slot);
    if (endpoint_slots != open_slots)
        return fail_invalid_argument("fermion-pairing endpoints do not cover the LC open-line endpoints");
    for (const auto& e : t.endpoints) {
        // The bound is the header's source count, which also covers the index into the external
        // legs because the caller has already required the two numbers to be equal.
        CORVESTA_TRY(check_reference_id(e.source_slot, h.source_count, "fermion-pairing endpoint source"));
        const auto& leg = in.external_legs[e.source_slot];
        const bool fermionic = CORVESTA_TRY(check_zero_or_one_column(leg.is_fermionic));
        if (!fermionic) return fail_invalid_argument("fermion-pairing endpoint references a non-fermionic source");
        if (e.public_label != leg.public_label)
            return fail_invalid_argument("fermion-pairing endpoint public label disagrees with its source");
        const auto it = orientation.find(e.source_slot);
        if (it == orientation.end() || it->second != e.color_orientation)
            return fail_invalid_argument("fermion-pairing endpoint orientation disagrees with LC sectors");
    }
    return {};
}

}  // namespace

// Pairing tables and their two digest roles must come together. With neither, the result is a
// success holding an empty optional, meaning that the process has no fermion pairing. Tables
// without both roles, or a role without tables, are errors.
Result<std::optional<FermionPairingCatalog>> read_fermion_pairing_catalog(
    const RecurrenceBuilderTables& in, std::string_view process_id, const std::map<std::string, Sha256Digest>& roles) {
    const auto topology_role = roles.find("fermion-pairing-topology");
    const auto semantic_role = roles.find("fermion-pairing-semantic");
    const bool has_topology = topology_role != roles.end();
    const bool has_semantic = semantic_role != roles.end();
    if (!in.fermion_pairing) {
        if (!has_topology && !has_semantic) return std::optional<FermionPairingCatalog>{};
        return fail_invalid_argument("recurrence process claims fermion-pairing digests without pairing tables");
    }
    if (!has_topology)
        return fail_invalid_argument("recurrence fermion-pairing tables lack their topology digest role");
    if (!has_semantic)
        return fail_invalid_argument("recurrence fermion-pairing tables lack their semantic digest role");
    const FermionPairingColumnarInput& t = *in.fermion_pairing;
    CORVESTA_TRY(check_fermion_pairing_layout(t));
    // The strings are views into the bytes of the input tables, which outlive this call, so they
    // can be handed to each pass without copying.
    const std::vector<std::string_view> strings = CORVESTA_TRY(read_fermion_pairing_strings(t));
    const FermionPairingHeaderRow& h = t.header.front();
    CORVESTA_TRY(check_fermion_pairing_header(h, strings, process_id));

    // Ranges come first because the other passes slice with them. Endpoints precede classes, which
    // index by the endpoints' class IDs, and classes precede rules, whose expected number is the
    // product of the pairing counts verified there.
    CORVESTA_TRY(read_fermion_pairing_tables(t, h));
    CORVESTA_TRY(read_fermion_pairing_endpoints(t, strings, h.source_count));
    CORVESTA_TRY(read_fermion_pairing_classes(t, strings, h.source_count));
    CORVESTA_TRY(read_fermion_pairing_exact_integers(t));
    CORVESTA_TRY(read_fermion_pairing_rules(t, strings, h.source_count));

    CORVESTA_TRY(check_fermion_pairing_digests(h, topology_role->second, semantic_role->second));
    // Up to here slots were checked only against the header's own source count. This ties that
    // count to the real legs, and must come before the next check, which indexes the legs by slot.
    if (h.source_count != in.external_legs.size())
        return fail_invalid_argument("fermion-pairing source count does not match recurrence external legs");
    CORVESTA_TRY(check_fermion_pairing_endpoint_sources(in, t, h));
    // The counts can be taken from the header because they have been matched with the table
    // lengths and the external legs above.
    return std::optional<FermionPairingCatalog>(
        FermionPairingCatalog{t.declared_digest, h.topology_digest, h.semantic_digest, h.source_count, h.endpoint_count,
                              h.pairing_class_count, h.rule_count});
}

}  // namespace corvesta::recurrence::detail
