/*
 * Checks the selector schedules of a manifest against its runtime schema, turns them into lists of
 * evaluator chunks and compiles those into arena schedules held by a helicity lane.
 * load_helicity_lane drives the work: load_helicity_schedule_chunks collects the schema and calls
 * load_materialized_selector_schedules, and the resulting chunks feed rebuild_helicity_schedules.
 * The rebuild reads the lane's recurrence, chunks and sources, so these must be set first; it can
 * run again on a loaded lane with an alias permutation. A manifest without a materialization gives
 * no lane instead of an error.
 */
#include "core/engine/evaluation/materialized_selector_schedules.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/foundations/selector_lookups.hpp"

namespace corvesta::evaluation {
namespace {

// Rules out stale ids, duplicates and disorder in one pass: below 5, {1, 3, 4} passes, while {1,
// 3, 3} and {1, 5} fail. An empty list passes, which structural-zero schedules rely on.
bool strictly_ascending_below(const std::vector<std::uint64_t>& ids, std::uint64_t bound) {
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (ids[k] >= bound || (k > 0 && ids[k] <= ids[k - 1])) return false;
    return true;
}

bool intersects(const IdSet64& a, const IdSet64& b) {
    for (std::uint64_t x : a)
        if (b.contains(x)) return true;
    return false;
}

}  // namespace

Result<std::vector<helicity_lane::SelectorScheduleChunks>> load_materialized_selector_schedules(
    std::span<const helicity_lane::HelicitySelectorDomainManifest> domains,
    const helicity_lane::HelicityRecurrenceMaterializationManifest& m, const HelicityScheduleSchema& schema,
    const std::set<std::uint64_t>& complete, const std::set<std::uint64_t>& structural_zero) {
    const auto& schedules = m.selector_schedules;
    // The sizes are compared first, so the iterator cannot run past the end of the set. For
    // complete domains {0, 2, 5} the schedules must come as 0, 2, 5; the order 0, 5, 2 stops at
    // the second one.
    bool in_order = schedules.size() == complete.size();
    auto next = complete.begin();
    for (std::size_t k = 0; in_order && k < schedules.size(); ++k, ++next)
        in_order = schedules[k].selector_domain_id == *next;
    if (!in_order)
        return fail_artifact("helicity materialized selector schedules must cover complete domains in order");
    if (!schema.schema_slots)
        return fail_artifact("helicity materialized selector schedules require serialized stage evaluators");
    const RuntimeSchemaSlots& slots = *schema.schema_slots;
    const std::uint64_t nc = schema.is_source.size(), nr = schema.roots.size();
    std::vector<helicity_lane::SelectorScheduleChunks> out;
    for (const auto& s : schedules) {
        const std::uint64_t d = s.selector_domain_id;
        if (!strictly_ascending_below(s.active_current_ids, nc))
            return fail_artifact(fmt::format(
                "helicity selector schedule {} active current ids contain stale, duplicate, or unordered ids", d));
        if (!strictly_ascending_below(s.active_root_ids, nr))
            return fail_artifact(fmt::format(
                "helicity selector schedule {} active root ids contain stale, duplicate, or unordered ids", d));
        const bool zero = structural_zero.contains(d);
        // The check works both ways: a proven zero domain must carry the flag and have both lists
        // empty, and any other domain must not carry the flag.
        if (zero ? !(s.structural_zero && s.active_current_ids.empty() && s.active_root_ids.empty())
                 : s.structural_zero)
            return fail_artifact(
                fmt::format("helicity selector schedule {} disagrees with structural-zero proof coverage", d));
        // Collected as a set because several routes may name the same root for this domain.
        std::set<std::uint64_t> routed;
        for (const auto& route : m.amplitude_routes)
            if (std::find(route.selector_domain_ids.begin(), route.selector_domain_ids.end(), d) !=
                route.selector_domain_ids.end())
                routed.insert(route.materialized_root_id);
        const IdSet64 currents(s.active_current_ids.begin(), s.active_current_ids.end());
        const IdSet64 roots(s.active_root_ids.begin(), s.active_root_ids.end());
        if (routed != roots)
            return fail_artifact(
                fmt::format("helicity selector schedule {} active roots disagree with amplitude routes", d));
        if (!s.structural_zero && roots.empty())
            return fail_artifact(fmt::format("helicity selector schedule {} has no active amplitude roots", d));
        // Indexing schema.roots is in range because the ids were checked against the root count
        // above. Both parents must be active, or the root would combine a current that this
        // schedule does not list.
        for (std::uint64_t r : s.active_root_ids)
            if (!currents.contains(schema.roots[r].first) || !currents.contains(schema.roots[r].second))
                return fail_artifact(
                    fmt::format("helicity selector schedule {} omits a parent of active root {}", d, r));
        // A structural-zero schedule has no active currents, so it would yield no labels to
        // compare with the source states of its domain.
        if (!s.structural_zero) {
            std::set<std::uint64_t> labels, expected;
            for (std::uint64_t c : s.active_current_ids) {
                // Labels form a set, so two active source currents on the same leg count once;
                // what matters is that the legs covered are exactly those of the domain.
                if (!schema.is_source[c]) continue;
                labels.insert(CORVESTA_TRY(schedule_source_metadata(schema.source_leg_labels, d, c,
                                                                    [](std::uint64_t label) { return label; })));
            }
            // `d` names a complete domain (the coverage step), so it lies in the list.
            for (const auto& state : domains[d].source_states) expected.insert(state.external_label);
            if (labels != expected)
                return fail_artifact(fmt::format(
                    "helicity selector schedule {} source-label coverage disagrees with its complete domain", d));
        }
        helicity_lane::SelectorScheduleChunks chunks{d, s.active_current_ids, s.active_root_ids, s.structural_zero, {},
                                                     {}};
        IdSet64 covered;
        // One list is stored per stage, even an empty one, so that a position in stage_chunks
        // remains the stage number.
        for (const StageChunkBinding& stage : slots.stages) {
            std::vector<std::uint64_t> list;
            for (std::uint64_t k = 0; k < stage.chunk_currents.size(); ++k) {
                // A chunk is taken whole as soon as it holds one active current. If it holds {4,
                // 5} and only 5 is active, the chunk is listed but only 5 counts as covered.
                if (!intersects(stage.chunk_currents[k], currents)) continue;
                list.push_back(k);
                // The test against nc has to come before is_source[c], which it keeps in range.
                for (std::uint64_t c : stage.chunk_currents[k])
                    if (currents.contains(c) && c < nc && !schema.is_source[c]) covered.insert(c);
            }
            chunks.stage_chunks.push_back(std::move(list));
        }
        // All gaps are gathered before failing, so the message can list every uncovered current.
        // Sources are exempt, as they are not expected from a stage.
        std::vector<std::uint64_t> uncovered;
        for (std::uint64_t c : s.active_current_ids)
            if (!schema.is_source[c] && !covered.contains(c)) uncovered.push_back(c);
        if (!uncovered.empty())
            return fail_artifact(fmt::format(
                "helicity selector schedule {} has active non-source currents without compiled stage output coverage: [{}]",
                d, fmt::join(uncovered, ", ")));
        // Selected chunks add all their roots, including inactive ones; that is harmless to the
        // test below, which asks only whether each active root is among them.
        IdSet64 written;
        for (std::uint64_t k = 0; k < slots.amplitude_chunk_roots.size(); ++k) {
            if (!intersects(slots.amplitude_chunk_roots[k], roots)) continue;
            chunks.amplitude_chunks.push_back(k);
            written.insert(slots.amplitude_chunk_roots[k].begin(), slots.amplitude_chunk_roots[k].end());
        }
        for (std::uint64_t r : s.active_root_ids)
            if (!written.contains(r))
                return fail_artifact(fmt::format(
                    "helicity selector schedule {} has active roots without compiled amplitude output coverage", d));
        CORVESTA_TRY(validate_selector_schedule(fmt::format("helicity selector schedule {}", d), schema.is_source,
                                                slots, chunks.stage_chunks, chunks.amplitude_chunks, currents, roots));
        out.push_back(std::move(chunks));
    }
    return out;
}

// Derives the schedules for the given helicities and compiles arena schedules only for domains the
// lane does not have yet. Domains compiled by an earlier call are kept, so repeated calls extend
// the map while lane.schedules is replaced as a whole.
Status rebuild_helicity_schedules(HelicityLane& lane, CompiledDirectArena& arena,
                                  std::span<const physics::Helicity> helicities,
                                  std::optional<std::span<const std::uint64_t>> alias_permutation) {
    if (!lane.recurrence) return fail_internal("helicity lane lost its recurrence");
    helicity_lane::HelicityMaterializationInputs inputs;
    inputs.recurrence = lane.recurrence.get();
    inputs.schedules = lane.chunks;
    inputs.sources = lane.sources;
    inputs.root_count = arena.amplitude_components;
    inputs.helicities = helicities;
    if (alias_permutation) inputs.alias_permutation.emplace(alias_permutation->begin(), alias_permutation->end());
    auto schedules = CORVESTA_TRY(helicity_lane::build_materialized_helicity_schedules(inputs));
    // Built aside: the lane changes only once every new domain is proven.
    std::map<std::uint64_t, CompiledDirectArenaSchedule> added;
    for (const auto& schedule : schedules) {
        const std::uint64_t d = schedule->selector_domain_id;
        // Compiled schedules are keyed by domain, so one per domain is enough: for domains 3, 3, 7
        // with 7 already in the lane, only the first 3 is compiled. Structural-zero domains get no
        // entry.
        if (schedule->structural_zero || lane.arena_schedules.contains(d) || added.contains(d)) continue;
        added.emplace(d, CORVESTA_TRY(build_compiled_amplitude_schedule(arena, schedule->stage_chunks,
                                                                        schedule->amplitude_chunks)));
    }
    // Keys already in the lane were skipped above, so merge takes over every new entry and leaves
    // none behind.
    lane.arena_schedules.merge(added);
    lane.schedules = std::move(schedules);
    return {};
}

Result<std::optional<std::vector<helicity_lane::SelectorScheduleChunks>>> load_helicity_schedule_chunks(
    const manifest_records::ExecutionManifest& manifest) {
    using Chunks = std::optional<std::vector<helicity_lane::SelectorScheduleChunks>>;
    const auto& plan = manifest.runtime_schema;
    // An absent recurrence or materialization is a normal case and returns an empty optional; from
    // here on, anything inconsistent is an error.
    if (!plan.helicity_recurrence || !plan.helicity_recurrence->materialization) return Chunks();
    const helicity_lane::HelicityRecurrenceManifest& recurrence = *plan.helicity_recurrence;
    if (!manifest.compiled.stage_evaluators)
        return fail_artifact("helicity materialized selector schedules require serialized stage evaluators");
    HelicityScheduleSchema schema;
    // Flags are appended in slot order, and the checks later index them by current id.
    for (const auto& current : plan.current_storage.current_slots) schema.is_source.push_back(current.is_source);
    for (const auto& root : plan.amplitude_stage.roots)
        schema.roots.emplace_back(root.left_current_id, root.right_current_id);
    for (const auto& root : schema.roots)
        if (root.first >= schema.is_source.size() || root.second >= schema.is_source.size())
            return fail_artifact("helicity materialized amplitude root is inconsistent with the final runtime schema");
    for (const auto& source : plan.source_fill.sources)
        schema.source_leg_labels.emplace(source.current_id, source.leg_label);
    schema.schema_slots = CORVESTA_TRY(load_runtime_schema_slots(*manifest.compiled.stage_evaluators, plan));
    std::set<std::uint64_t> complete;
    // A domain's id is its position in selector_domains. This is what lets the schedule checks
    // index the domain list directly with an id from the complete set.
    for (std::uint64_t d = 0; d < recurrence.selector_domains.size(); ++d)
        if (recurrence.selector_domains[d].complete) complete.insert(d);
    std::set<std::uint64_t> structural_zero;
    // Only complete domains can be declared zero; a repeated id collapses in the set.
    for (std::uint64_t d : recurrence.structural_zero_selector_domain_ids) {
        if (!complete.contains(d))
            return fail_artifact(
                "structural-zero helicity domains must be complete and disjoint from amplitude coverage");
        structural_zero.insert(d);
    }
    return Chunks(CORVESTA_TRY(load_materialized_selector_schedules(
        recurrence.selector_domains, *recurrence.materialization, schema, complete, structural_zero)));
}

Result<std::optional<HelicityLane>> load_helicity_lane(const manifest_records::ExecutionManifest& manifest,
                                                       CompiledDirectArena& arena,
                                                       std::span<const physics::Helicity> helicities) {
    std::optional<std::vector<helicity_lane::SelectorScheduleChunks>> chunks =
        CORVESTA_TRY(load_helicity_schedule_chunks(manifest));
    if (!chunks) return std::optional<HelicityLane>();
    const auto& plan = manifest.runtime_schema;
    const helicity_lane::HelicityRecurrenceManifest& recurrence = *plan.helicity_recurrence;
    HelicityLane lane;
    lane.sources = helicity_lane::materialization_sources(plan.source_fill.sources);
    if (lane.sources.size() != arena.inputs.sources.size())
        return fail_internal("compiled Direct-Arena sources are not the plan's sources");
    // The lane gets its own copy of the recurrence, so it does not depend on the manifest staying
    // alive.
    lane.recurrence = std::make_shared<const helicity_lane::HelicityRecurrenceManifest>(recurrence);
    lane.chunks = std::move(*chunks);
    // The lane has no compiled domains at this point, so every domain that is not structurally
    // zero and occurs in the schedules is compiled here, without any aliasing.
    CORVESTA_TRY(rebuild_helicity_schedules(lane, arena, helicities, std::nullopt));
    for (const auto& [sector, schedule] : arena.cold_bound_schedules)
        if (sector >= 0) lane.sector_schedules.emplace(static_cast<std::uint64_t>(sector), schedule);
    return std::optional(std::move(lane));
}

}  // namespace corvesta::evaluation
