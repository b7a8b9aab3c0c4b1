/*
 * Checks the reduction data of an eager plan against the public physics and turns it into forms
 * that later steps can use. Small readers at the top fetch exact factors and number sequences by
 * index, with bounds checks, and the rest builds on them. Colour and helicity selectors are
 * matched to the physics' own records, and the compact group rows are then expanded into physics
 * reduction groups that name those records by id. Separately, the same rows become coherent groups
 * with weights and amplitude members, joined outside leading colour by contraction terms. Most
 * failures are returned as errors that name the offending item.
 */
#include "core/engine/eager_plan/reduction_loading.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <numeric>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/engine/eager_v3_manifest/eager_v3_retained_views.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/physics/resolved_physics.hpp"

namespace corvesta::eager_plan {
namespace {

// Neither component has all exponent bits set.
[[nodiscard]] bool finite_bits(double v) noexcept {
    // The mask clears the sign bit and the limit is the bit pattern of the largest finite double.
    // Infinity is 0x7FF0000000000000 and every NaN lies above that, so both compare greater and
    // fail.
    return (std::bit_cast<std::uint64_t>(v) & 0x7FFFFFFFFFFFFFFFull) <= 0x7FEFFFFFFFFFFFFFull;
}

// The returned pointer refers into the caller's factor table and is valid only as long as that
// table is. The name is used for error messages only.
Result<const EagerPlanExactFactorRow*> finite_factor(std::span<const EagerPlanExactFactorRow> factors,
                                                     std::uint32_t index, std::string_view name) {
    if (index >= factors.size()) return fail_integrity(fmt::format("eager {} factor is absent", name));
    const auto& row = factors[index];
    if (!finite_bits(row.real) || !finite_bits(row.imaginary))
        return fail_integrity(fmt::format("eager {} factor is not finite", name));
    return &row;
}

// Renders a word for error messages, for example [1, 2, 3].
template <class T>
std::string word_text(std::span<const T> word) {
    return fmt::format("[{}]", fmt::join(word, ", "));
}

}  // namespace

// A factor with a non-zero imaginary part is refused rather than truncated to its real part. An
// imaginary part of negative zero compares equal to zero and passes.
Result<double> eager_real_factor(std::span<const EagerPlanExactFactorRow> factors, std::uint32_t index,
                                 std::string_view name) {
    const auto* row = CORVESTA_TRY(finite_factor(factors, index, name));
    if (row->imaginary != 0.0) return fail_integrity(fmt::format("eager {} factor is not real", name));
    return row->real;
}

// Writes the exact bits as 16 hex digits, so 1.0 becomes binary64:3ff0000000000000. No decimal
// rounding is involved, and 0.0 and -0.0 give different texts.
std::string binary64_text(double value) { return fmt::format("binary64:{:016x}", std::bit_cast<std::uint64_t>(value)); }

// Accepts complex factors, unlike eager_real_factor_text; the real part comes first in the pair.
Result<std::array<std::string, 2>> eager_factor_binary64_texts(std::span<const EagerPlanExactFactorRow> factors,
                                                               std::uint32_t index, std::string_view name) {
    const auto* row = CORVESTA_TRY(finite_factor(factors, index, name));
    return std::array<std::string, 2>{binary64_text(row->real), binary64_text(row->imaginary)};
}

// Goes through eager_real_factor, so an absent, non-finite or complex factor fails before any text
// is made.
Result<std::string> eager_real_factor_text(std::span<const EagerPlanExactFactorRow> factors, std::uint32_t index,
                                           std::string_view name) {
    return binary64_text(CORVESTA_TRY(eager_real_factor(factors, index, name)));
}

// Takes the value directly instead of through a factor table. The size check has to come first,
// because the two reads after it are unchecked.
Result<std::array<std::string, 2>> eager_exact_complex_factor_texts(std::span<const double> value,
                                                                    std::string_view name) {
    if (value.size() != 2) return fail_integrity(fmt::format("eager exact {} factor is not complex data", name));
    if (!finite_bits(value[0]) || !finite_bits(value[1]))
        return fail_integrity(fmt::format("eager exact {} factor is not finite", name));
    return std::array<std::string, 2>{binary64_text(value[0]), binary64_text(value[1])};
}

// Resolves a sequence id to a view of the shared value array: a range with start 4 and count 3
// yields elements 4, 5 and 6. Nothing is copied, so the view must not outlive the values. An empty
// range is valid, even one that starts exactly at the end.
template <class T>
Result<std::span<const T>> compact_native_sequence(std::span<const EagerSequenceRange> ranges,
                                                   std::span<const T> values, std::uint32_t index,
                                                   std::string_view name) {
    if (index >= ranges.size())
        return fail_integrity(fmt::format("compact native {} references unknown sequence {}", name, index));
    const auto& r = ranges[index];
    // The end is computed with overflow detection, since a wrapped sum could look like a small,
    // valid end and pass the bounds test.
    const auto end = checked_add(r.start, r.count);
    if (!end) return fail_artifact(fmt::format("compact native {} range overflows", name));
    if (*end > values.size()) return fail_integrity(fmt::format("compact native {} range is out of bounds", name));
    return values.subspan(r.start, r.count);
}
// The template body lives in this source file, so other translation units can link only to the
// element types instantiated here. A further type needs its own line.
template Result<std::span<const std::uint32_t>> compact_native_sequence(std::span<const EagerSequenceRange>,
                                                                        std::span<const std::uint32_t>, std::uint32_t,
                                                                        std::string_view);
template Result<std::span<const std::int32_t>> compact_native_sequence(std::span<const EagerSequenceRange>,
                                                                       std::span<const std::int32_t>, std::uint32_t,
                                                                       std::string_view);

// ---------------------------------------------------------------------------
// Colour selectors

Result<std::vector<std::uint32_t>> public_color_labels_to_u32(std::span<const std::uint64_t> labels,
                                                              std::string_view component_id) {
    // Labels keep their order. The first one above 4294967295 ends the conversion with an error
    // naming the component.
    std::vector<std::uint32_t> out;
    out.reserve(labels.size());
    for (const std::uint64_t label : labels)
        out.push_back(CORVESTA_TRY(narrow_u32_or(label, [&] {
            return CorvestaError::artifact(
                fmt::format("public color component {} contains a label exceeding u32", quoted_text(component_id)));
        })));
    return out;
}

// Builds the lookup from a colour word to its public id, the word of its representative and its
// computed flag. It makes two passes, because a flow may name a representative that comes later in
// the list.
Result<CompactNativeColorSelectors> build_compact_native_color_selectors(
    std::span<const physics::ColorComponent> components) {
    std::map<std::string, const physics::ColorComponent*> index;
    // The map holds pointers into the components span, which stays alive for the whole call.
    for (const auto& c : components) index[physics::color_component_id(c)] = &c;
    CompactNativeColorSelectors out;
    for (const auto& c : components) {
        std::vector<std::uint32_t> key;
        CompactNativeColorSelector value;
        // Only an LC flow carries a word. Its representative must exist and must itself be an LC
        // flow, since the representative's word is stored below.
        if (const auto* flow = std::get_if<physics::LcColorFlow>(&c)) {
            const auto it = index.find(flow->representative_id);
            if (it == index.end())
                return fail_integrity(
                    fmt::format("compact native color selector {} has no representative", quoted_text(flow->id)));
            const auto* representative = std::get_if<physics::LcColorFlow>(it->second);
            if (representative == nullptr)
                return fail_integrity(fmt::format("compact native LC color selector {} has a contracted representative",
                                                  quoted_text(flow->id)));
            key = CORVESTA_TRY(public_color_labels_to_u32(flow->word, flow->id));
            value = {flow->id, CORVESTA_TRY(public_color_labels_to_u32(representative->word, representative->id)),
                     flow->computed};
        } else {
            // A component that is not an LC flow has no word and is stored under the empty key. At
            // most one entry can have that key, so a second such component is reported as a
            // duplicate word.
            value = {physics::color_component_id(c), {}, true};
        }
        // The text is made before the insertion because the key is moved into the map there and
        // could no longer be printed afterwards.
        const std::string text = word_text(std::span<const std::uint32_t>(key));
        if (!out.emplace(std::move(key), std::move(value)).second)
            return fail_integrity(fmt::format("public physics contains duplicate color word {}", text));
    }
    return out;
}

// Finding the word is not enough: the representative word and the computed flag must also agree
// with the public entry. That way a plan row cannot take the id of a flow it describes
// differently.
Result<std::string> resolve_compact_native_color_selector(const CompactNativeColorSelectors& selectors,
                                                          std::span<const std::uint32_t> word,
                                                          std::span<const std::uint32_t> representative,
                                                          bool computed) {
    const auto it = selectors.find(std::vector<std::uint32_t>(word.begin(), word.end()));
    if (it == selectors.end())
        return fail_integrity(
            fmt::format("compact native color selector word {} is absent from public physics", word_text(word)));
    const auto& entry = it->second;
    if (entry.computed != computed || !std::equal(entry.representative_word.begin(), entry.representative_word.end(),
                                                  representative.begin(), representative.end()))
        return fail_integrity(
            fmt::format("compact native color selector {} is inconsistent with public physics", quoted_text(entry.id)));
    return entry.id;
}

Result<std::vector<std::string>> resolve_eager_color_selectors(std::span<const EagerPlanColorSelectorRow> rows,
                                                               std::span<const EagerSequenceRange> ranges,
                                                               std::span<const std::uint32_t> values,
                                                               std::span<const physics::ColorComponent> components) {
    // The lookup is built once and serves all rows.
    const auto selectors = CORVESTA_TRY(build_compact_native_color_selectors(components));
    // Ids are appended in row order, so a selector's row index also finds its id in the result.
    // Repeated rows give repeated ids.
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        const auto word =
            CORVESTA_TRY(compact_native_sequence(ranges, values, row.word_sequence_id, "color selector word"));
        const auto representative = CORVESTA_TRY(compact_native_sequence(
            ranges, values, row.representative_word_sequence_id, "color selector representative word"));
        // The row stores the flag as a number; any non-zero value counts as computed.
        ids.push_back(
            CORVESTA_TRY(resolve_compact_native_color_selector(selectors, word, representative, row.computed != 0)));
    }
    return ids;
}

// ---------------------------------------------------------------------------
// Helicity selectors

Status check_compact_native_helicity_selectors(std::span<const EagerPlanHelicitySelectorRow> rows,
                                               std::span<const EagerSequenceRange> ranges,
                                               std::span<const std::int32_t> values,
                                               std::span<const physics::Helicity> helicities) {
    // Rows and helicities are paired by position, so equal counts are required before the loop
    // uses one index for both lists.
    if (rows.size() != helicities.size())
        return fail_integrity(
            fmt::format("compact native plan contains {} helicity selectors, public physics contains {}", rows.size(),
                        helicities.size()));
    // The keys are views of the ids inside helicities, so no strings are copied. If an id repeats,
    // emplace keeps the first one.
    std::map<std::string_view, const physics::Helicity*> by_id;
    for (const auto& h : helicities) by_id.emplace(h.id, &h);
    // Folds an unknown id, an overflowing range and an out-of-bounds range into one error. An id
    // past the ranges gives an empty optional without touching the array.
    const auto sequence = [&](std::uint32_t id, std::string_view name) -> Result<std::span<const std::int32_t>> {
        const auto end = id < ranges.size() ? checked_add(ranges[id].start, ranges[id].count) : std::nullopt;
        if (!end || *end > values.size())
            return fail_integrity(fmt::format("compact native {} references unknown projected sequence {}", name, id));
        return values.subspan(ranges[id].start, ranges[id].count);
    };
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (!fits_u32(k)) return fail_artifact("compact native helicity selector count exceeds u32");
        const auto& row = rows[k];
        const auto& helicity = helicities[k];
        // With dense ids, a selector number is the same as its position. Reduction entries rely on
        // this when their first operand indexes physics.helicities directly.
        if (row.id != k) return fail_integrity("compact native helicity selector IDs are not dense");
        const auto own = CORVESTA_TRY(sequence(row.values_sequence_id, "helicity selector values"));
        if (!std::equal(own.begin(), own.end(), helicity.values.begin(), helicity.values.end()))
            return fail_integrity(
                fmt::format("compact native helicity selector {} values disagree with public helicity {}", row.id,
                            quoted_text(helicity.id)));
        // The representative is found by id and may stand anywhere in the list. The row's second
        // sequence must then spell out that helicity's values, not those of the row's own
        // helicity.
        const auto rep = by_id.find(helicity.representative_id);
        if (rep == by_id.end())
            return fail_integrity(fmt::format("public helicity {} references unknown representative {}",
                                              quoted_text(helicity.id), quoted_text(helicity.representative_id)));
        const auto representative =
            CORVESTA_TRY(sequence(row.representative_sequence_id, "helicity selector representative"));
        if (!std::equal(representative.begin(), representative.end(), rep->second->values.begin(),
                        rep->second->values.end()))
            return fail_integrity(fmt::format(
                "compact native helicity selector {} representative disagrees with public representative {}", row.id,
                quoted_text(rep->second->id)));
        // The row flags are turned into booleans before the comparison, so a stored 2 matches true
        // just as 1 does.
        if ((row.computed != 0) != helicity.computed || (row.structural_zero != 0) != helicity.structural_zero)
            return fail_integrity(
                fmt::format("compact native helicity selector {} flags disagree with public helicity {}", row.id,
                            quoted_text(helicity.id)));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Compact reduction groups

const json::Record<NativeReductionGroupsDescriptor>& json_record(json::Tag<NativeReductionGroupsDescriptor>) {
    using D = NativeReductionGroupsDescriptor;
    // A function-local static is built on the first call and lives until the program ends, so
    // returning a reference to it is valid.
    static const json::Record<D> r("NativeReductionGroupsDescriptor",
                                   {
                                       json::required("kind", &D::kind),
                                       json::required("schema_version", &D::schema_version),
                                       json::required("storage_abi", &D::storage_abi),
                                       json::required("runtime_layout_abi", &D::runtime_layout_abi),
                                       json::required("container_path", &D::container_path),
                                       json::required("group_member", &D::group_member),
                                       json::required("entry_member", &D::entry_member),
                                       json::required("group_count", &D::group_count),
                                   });
    return r;
}

namespace {
// Key of the physics extension that announces compact groups. Both loaders below test it, so the
// helicity check and the expansion apply to the same inputs.
constexpr std::string_view kNativeReductionGroups = "native_reduction_groups";
}

// Expands compact group rows into named physics groups. They are collected in a local list and
// stored only after all rows have passed, so a bad row leaves the physics unchanged.
Status load_native_reduction_groups(physics::ProcessPhysics& physics,
                                    std::span<const EagerPlanReductionGroupRow> groups,
                                    std::span<const EagerPlanReductionEntryRow> entries,
                                    std::span<const std::string> color_ids) {
    const auto ext = physics.extensions.find(std::string(kNativeReductionGroups));
    // Without the extension there is nothing to expand, and the call succeeds without a change.
    if (ext == physics.extensions.end()) return {};
    // The physics may carry groups in expanded or in compact form, but not both, because the
    // expansion below replaces the whole list.
    if (!physics.reduction.groups.empty())
        return fail_integrity("compact native reduction metadata may not duplicate expanded reduction groups");
    auto descriptor = json::read_value_as<NativeReductionGroupsDescriptor>(ext->second);
    if (!descriptor)
        return fail_serialization(
            fmt::format("could not parse compact native reduction descriptor: {}", descriptor.error().to_string()));
    const auto& d = *descriptor;
    // Every layout field must match exactly. A mismatch is reported as a compatibility error,
    // which sets an artifact of another format apart from a damaged one.
    if (d.kind != "pyvorantel-eager-plan-v3-reduction-groups" || d.schema_version != 1 ||
        d.storage_abi != "qelbin-v1" || d.runtime_layout_abi != "pyvorantel-eager-runtime-layout-v1" ||
        d.container_path != "eager-runtime.qelbin" || d.group_member != "reductions/groups.bin" ||
        d.entry_member != "reductions/entries.bin")
        return fail_compatibility("unsupported compact native reduction descriptor; regenerate the eager artifact");
    if (d.group_count != groups.size())
        return fail_integrity(fmt::format("compact native reduction descriptor declares {} groups, QELBIN contains {}",
                                          d.group_count, groups.size()));
    std::set<std::uint32_t> seen;
    std::vector<physics::ReductionGroup> expanded;
    for (const auto& g : groups) {
        const std::uint32_t id = g.group_id;
        // The id becomes part of the public group name, so a repeat would yield two groups with
        // the same name.
        if (!seen.insert(id).second)
            return fail_integrity(
                fmt::format("compact native reduction metadata contains duplicate coherent group {}", id));
        // A start of 10 and a count of 4 cover entries 10 to 13. The checked end is reused as the
        // loop limit, so the entry reads need no further test.
        const auto members_end = checked_add(g.member_entry_start, g.member_entry_count);
        if (!members_end) return fail_artifact("eager selector members range overflows");
        const std::uint64_t end = *members_end;
        if (end > entries.size()) return fail_integrity("eager selector members range is out of bounds");
        // The representative ids are taken from the first member, so a group without members could
        // not supply them.
        if (g.member_entry_count == 0)
            return fail_integrity(fmt::format("compact native reduction group {} has no selector members", id));
        physics::ReductionGroup group;
        group.id = fmt::format("reduction:{}", id);
        std::set<std::uint32_t> helicities_taken, colors_taken;
        for (std::uint64_t e = g.member_entry_start; e < end; ++e) {
            const auto& entry = entries[e];
            // The entry must also name this group, which catches a range that runs into the
            // members of another one.
            if (entry.kind != EagerReductionEntryKind::SelectorMember || entry.group_id != id)
                return fail_integrity(
                    fmt::format("compact native reduction group {} contains an invalid selector member", id));
            // For a selector member, operand 0 is the helicity index and operand 1 the colour
            // index. Both are checked before they are used to look up ids.
            const std::uint32_t h = entry.operand_0, c = entry.operand_1;
            if (h >= physics.helicities.size())
                return fail_integrity(
                    fmt::format("compact native reduction group {} references unknown helicity selector {}", id, h));
            if (c >= color_ids.size())
                return fail_integrity(
                    fmt::format("compact native reduction group {} references unknown color selector {}", id, c));
            // The sets remove repeats while the lists keep the order of first appearance. Members
            // (0,1), (0,2) and (3,1) give helicities 0 and 3 and colours 1 and 2.
            if (helicities_taken.insert(h).second) group.physical_helicity_ids.push_back(physics.helicities[h].id);
            if (colors_taken.insert(c).second) group.physical_color_ids.push_back(color_ids[c]);
            if (e == g.member_entry_start) {
                group.representative_helicity_id = physics.helicities[h].id;
                group.representative_color_id = color_ids[c];
            }
        }
        expanded.push_back(std::move(group));
    }
    // The physics is validated again because its group list has just changed. If this validation
    // fails, the new groups are already in place.
    physics.reduction.groups = std::move(expanded);
    return physics.validate();
}

// The helicity selectors are proven to match physics.helicities position by position first,
// because the expansion indexes that list with the plan's selector numbers.
Status load_eager_native_reduction_groups(physics::ProcessPhysics& physics, const EagerPlanV3& plan,
                                          std::span<const std::string> color_ids) {
    if (physics.extensions.contains(std::string(kNativeReductionGroups)))
        CORVESTA_TRY(check_compact_native_helicity_selectors(plan.helicity_selectors, plan.i32_sequence_ranges,
                                                             plan.i32_sequence_values, physics.helicities));
    return load_native_reduction_groups(physics, plan.reduction_groups, plan.reduction_entries, color_ids);
}

// Maps each group id to the colour sector stored for it in a retained table. The table and the
// column are found by name, so their order does not matter.
Result<std::map<std::uint32_t, std::uint32_t>> coherent_group_color_sectors(
    std::span<const eager_v3::RetainedEagerTable> retained, std::span<const EagerPlanReductionGroupRow> groups) {
    using View = eager_v3::RetainedCoherentGroupsTable;
    const auto table = std::ranges::find(retained, View::name, &eager_v3::RetainedEagerTable::name);
    if (table == retained.end()) return fail_integrity("eager coherent-group table is absent");
    // A default instance, needed only to look up the name of the column that the member stands
    // for.
    View shape;
    const auto column = std::ranges::find(table->columns, table_column_name(shape, shape.value).name,
                                          &eager_v3::RetainedEagerColumn::name);
    if (column == table->columns.end()) return fail_integrity("eager coherent-group color-sector column is absent");
    if (column->width != 1) return fail_integrity("eager coherent-group color-sector column is not scalar");
    const auto* values = std::get_if<std::vector<std::uint32_t>>(&column->values);
    if (values == nullptr)
        return fail_integrity("eager coherent-group color-sector column has the wrong primitive type");
    // The column is matched to the groups by row position, so its length, the table's row count
    // and the number of groups must all agree.
    if (values->size() != groups.size() || values->size() != table->row_count)
        return fail_integrity("eager coherent-group color-sector coverage is inconsistent");
    std::map<std::uint32_t, std::uint32_t> out;
    // If a group id repeats, emplace keeps the sector of its first row.
    for (std::size_t k = 0; k < groups.size(); ++k) out.emplace(groups[k].group_id, (*values)[k]);
    return out;
}

// ---------------------------------------------------------------------------
// Coherent groups

std::vector<ColorContractionComponent> partition_connected_components(
    std::uint64_t group_count, std::span<const EagerColorContractionTerm> terms) {
    std::vector<std::uint64_t> parent(group_count), size(group_count, 1);
    // Each group starts as its own root.
    std::iota(parent.begin(), parent.end(), 0);
    const auto find = [&](std::uint64_t x) {
        // The first loop walks up to the root. The second walks the same path again and points
        // each node straight at the root, with std::exchange handing back the old parent as the
        // next step. Later lookups are then shorter.
        std::uint64_t root = x;
        while (parent[root] != root) root = parent[root];
        while (parent[x] != root) x = std::exchange(parent[x], root);
        return root;
    };
    for (const auto& t : terms) {
        std::uint64_t a = find(t.left), b = find(t.right);
        if (a == b) continue;
        // The smaller tree is hung under the larger one to keep paths short. Sizes are kept up to
        // date for roots only.
        if (size[a] < size[b]) std::swap(a, b);
        parent[b] = a;
        size[a] += size[b];
    }
    std::vector<ColorContractionComponent> components;
    std::map<std::uint64_t, std::size_t> of_root;
    // Visiting groups in ascending order numbers the components by their smallest group and leaves
    // their member lists sorted. A group that no term mentions gets a component of its own.
    for (std::uint64_t g = 0; g < group_count; ++g) {
        const auto [it, inserted] = of_root.try_emplace(find(g), components.size());
        if (inserted) components.emplace_back();
        components[it->second].groups.push_back(g);
    }
    // Looking up the left end is enough, since the unions above gave both ends the same root.
    // Components store term indices, in term order.
    for (std::size_t k = 0; k < terms.size(); ++k) components[of_root.at(find(terms[k].left))].terms.push_back(k);
    return components;
}

// Builds the coherent groups in row order. At leading colour each group gets a sector identity and
// the work ends there; otherwise the contraction terms and their partition are added.
Result<EagerCoherentGroups> build_eager_coherent_groups(const EagerPlanV3& plan,
                                                        std::span<const eager_v3::RetainedEagerTable> retained,
                                                        std::string_view color_accuracy) {
    const bool lc = color_accuracy == "lc";
    std::map<std::uint32_t, std::uint32_t> sectors;
    if (lc) sectors = CORVESTA_TRY(coherent_group_color_sectors(retained, plan.reduction_groups));
    const auto& entries = plan.reduction_entries;
    // Once this has passed, the plain start + count sums in the loops below can neither wrap nor
    // pass the end of the entries.
    const auto check_range = [&](std::string_view name, std::uint64_t start, std::uint64_t count) -> Status {
        const auto end = checked_add(start, count);
        if (!end) return fail_artifact(fmt::format("eager {} range overflows", name));
        if (*end > entries.size()) return fail_integrity(fmt::format("eager {} range is out of bounds", name));
        return {};
    };
    EagerCoherentGroups out;
    out.groups.reserve(plan.reduction_groups.size());
    for (const auto& g : plan.reduction_groups) {
        CORVESTA_TRY(check_range("amplitude members", g.root_entry_start, g.root_entry_count));
        CORVESTA_TRY(check_range("selector members", g.member_entry_start, g.member_entry_count));
        for (std::uint64_t e = g.root_entry_start; e < g.root_entry_start + g.root_entry_count; ++e)
            if (entries[e].kind != EagerReductionEntryKind::Root)
                return fail_integrity("eager reduction group range has inconsistent entry kinds");
        for (std::uint64_t e = g.member_entry_start; e < g.member_entry_start + g.member_entry_count; ++e)
            if (entries[e].kind != EagerReductionEntryKind::SelectorMember)
                return fail_integrity("eager reduction group range has inconsistent entry kinds");
        EagerCoherentGroup group;
        // Both group weights must be real; a complex factor is refused here, while a contraction
        // weight may be complex.
        group.helicity_weight =
            CORVESTA_TRY(eager_real_factor(plan.exact_factors, g.helicity_weight_factor_id, "helicity weight"));
        group.all_sector_weight =
            CORVESTA_TRY(eager_real_factor(plan.exact_factors, g.all_sector_weight_factor_id, "all-sector weight"));
        if (lc) {
            const auto it = sectors.find(g.group_id);
            if (it == sectors.end())
                return fail_integrity(
                    fmt::format("eager LC coherent group {} has no color-sector identity", g.group_id));
            group.color_sector_identity = {it->second};
        }
        group.id = g.group_id;
        // Operand 0 of a root entry is an amplitude index. The indices are kept in entry order,
        // repeats included.
        for (std::uint64_t e = g.root_entry_start; e < g.root_entry_start + g.root_entry_count; ++e)
            group.amplitude_members.push_back(entries[e].operand_0);
        out.groups.push_back(std::move(group));
    }
    if (lc) return out;
    // Entries name groups by id, but terms store positions in out.groups. With ids 7 and 9 at
    // positions 0 and 1, an entry for (9, 7) becomes left 1 and right 0. A duplicate id would make
    // this ambiguous and is refused.
    std::map<std::uint32_t, std::uint64_t> position;
    for (std::size_t k = 0; k < plan.reduction_groups.size(); ++k)
        if (!position.emplace(plan.reduction_groups[k].group_id, k).second)
            return fail_integrity(fmt::format("duplicate eager coherent group {}", plan.reduction_groups[k].group_id));
    CORVESTA_TRY(
        check_range("color contraction", plan.color_contraction_entry_start, plan.color_contraction_entry_count));
    for (std::uint64_t e = plan.color_contraction_entry_start;
         e < plan.color_contraction_entry_start + plan.color_contraction_entry_count; ++e) {
        const auto& entry = entries[e];
        if (entry.kind != EagerReductionEntryKind::ColorContraction)
            return fail_integrity("eager color-contraction range contains another entry kind");
        const auto* weight =
            CORVESTA_TRY(finite_factor(plan.exact_factors, entry.operand_2, "color-contraction weight"));
        // An absent symmetry factor means 1.0; a factor that is given must exist, be finite and be
        // real.
        const double symmetry =
            entry.operand_3 == kEagerAbsentId
                ? 1.0
                : CORVESTA_TRY(eager_real_factor(plan.exact_factors, entry.operand_3, "color symmetry factor"));
        const auto left = position.find(entry.operand_0);
        if (left == position.end()) return fail_integrity("color contraction references an unknown left group");
        const auto right = position.find(entry.operand_1);
        if (right == position.end()) return fail_integrity("color contraction references an unknown right group");
        out.terms.push_back({left->second, right->second, {weight->real, weight->imaginary}, symmetry});
    }
    // Runs last because it needs the final number of groups and the full list of terms, whose
    // positions were resolved above.
    out.partition = partition_connected_components(out.groups.size(), out.terms);
    return out;
}

// Finds the plan groups whose members all have a helicity that both the plan and the physics mark
// as structurally zero. There is no error path: data that does not check out just keeps a group
// from counting as zero.
std::vector<std::uint32_t> eager_structural_zero_groups(const EagerPlanV3& plan,
                                                        const physics::ProcessPhysics& physics) {
    // Groups the physics already lists are never reported as zero. Names that give no evaluator id
    // are skipped.
    std::set<std::int64_t> named;
    for (const auto& group : physics.reduction.groups)
        if (const auto id = physics::evaluator_group_id(group.id)) named.insert(*id);
    const auto& entries = plan.reduction_entries;
    const auto zero_helicity = [&](std::uint32_t h) {
        if (h >= plan.helicity_selectors.size() || h >= physics.helicities.size()) return false;
        const auto& row = plan.helicity_selectors[h];
        const auto& helicity = physics.helicities[h];
        // One flag is not enough: the plan row and the physics must both call the helicity zero,
        // and their values must match as well.
        if (row.structural_zero == 0 || !helicity.structural_zero) return false;
        const auto values = compact_native_sequence<std::int32_t>(plan.i32_sequence_ranges, plan.i32_sequence_values,
                                                                  row.values_sequence_id, "helicity selector values");
        // A sequence that cannot be resolved gives false here, so its error is dropped and the
        // group counts as computed.
        return values && std::ranges::equal(*values, helicity.values);
    };
    // A group id that several rows share is zero only when all of them are.
    std::set<std::uint32_t> zero, computed;
    for (const auto& g : plan.reduction_groups) {
        const auto end = checked_add(g.member_entry_start, g.member_entry_count);
        // An empty member range does not count as zero. When the end overflowed, is_zero is false,
        // and the loop condition tests it before reading *end.
        bool is_zero = g.member_entry_count != 0 && !named.contains(g.group_id) && end && *end <= entries.size();
        for (std::uint64_t e = g.member_entry_start; is_zero && e < *end; ++e)
            is_zero = entries[e].kind == EagerReductionEntryKind::SelectorMember && entries[e].group_id == g.group_id &&
                      zero_helicity(entries[e].operand_0);
        (is_zero ? zero : computed).insert(g.group_id);
    }
    std::vector<std::uint32_t> out;
    // set_difference needs sorted input, which std::set provides, and the result is ascending too.
    // With zero {4, 6} and computed {1, 4}, only 6 is returned.
    std::ranges::set_difference(zero, computed, std::back_inserter(out));
    return out;
}

}  // namespace corvesta::eager_plan
