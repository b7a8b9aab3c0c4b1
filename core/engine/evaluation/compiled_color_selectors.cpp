/*
 * Works out, for each colour sector named by the evaluators' output slots, which evaluator chunks
 * must run, as one list per stage and one for the amplitude. The stage and amplitude artifacts are
 * first tied to the plan: every chunk gets the currents it reads and the currents or roots it
 * writes, with value components traced to their currents through a table of disjoint ranges.
 * Chunks are then assigned to sectors by the slots they overlap. Each sector's lists are replayed
 * in stage order to show that every input is produced earlier, and the first failed check ends the
 * load with an error.
 */
#include "core/engine/evaluation/compiled_color_selectors.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/evaluator/loaded_evaluator.hpp"
#include "core/evaluator/serialized_tree.hpp"

namespace corvesta::evaluation {

namespace {

using evaluator::GenericSerializedStageEvaluatorManifest;

// "[1, 2, 3]", ascending.
std::string id_list(const IdSet64& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// Half-open: start belongs to the range, stop does not, so neighbouring ranges share a boundary
// number without sharing an output.
struct OutputRange {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
};

// The chunks' output ranges in leaf order, consistent when they tile
// 0 .. output_length (the last range may be empty).
Result<std::vector<OutputRange>> chunk_output_ranges(const GenericSerializedStageEvaluatorManifest& stage) {
    // The leaf order of this layout is the chunk numbering used everywhere below. The input
    // binding builds its sets from the same layout, so index k means the same chunk for inputs and
    // outputs.
    const auto layout = CORVESTA_TRY(evaluator::build_evaluator_leaf_layout(stage.evaluator));
    std::vector<OutputRange> ranges;
    for (const auto& leaf : layout) ranges.push_back({leaf.output_start, leaf.output_end});
    // An evaluator without leaves is refused too, even when it declares no outputs. With
    // output_length 8, the ranges 0..3 and 3..8 pass, while 0..3 and 4..8 fail because output 3
    // would belong to no chunk.
    bool consistent = !ranges.empty() && ranges.front().start == 0 && ranges.back().stop == stage.output_length;
    for (std::size_t k = 0; consistent && k + 1 < ranges.size(); ++k)
        consistent = ranges[k].stop == ranges[k + 1].start && ranges[k].start < ranges[k].stop;
    if (!consistent)
        return fail_artifact(fmt::format("helicity recurrence evaluator {} has inconsistent chunk output ranges",
                                         stage.evaluator_label));
    return ranges;
}

bool overlaps(const OutputRange& r, std::uint64_t start, std::uint64_t stop) {
    return r.start < stop && start < r.stop;
}

// "{label} contain stale, duplicate, or unordered ids" unless the list is
// strictly ascending below `count`.
Status check_ascending(const std::vector<std::uint64_t>& list, std::uint64_t count, const std::string& label) {
    // Comparing neighbours is enough to find duplicates anywhere in the list: 0, 2, 2 fails at the
    // third entry. An empty list passes, so a schedule may leave out all chunks of a stage.
    for (std::size_t k = 0; k < list.size(); ++k)
        if (list[k] >= count || (k > 0 && list[k - 1] >= list[k]))
            return fail_artifact(fmt::format("{} contain stale, duplicate, or unordered ids", label));
    return {};
}

// The ids of a that b lacks. Both sets are walked in their sorted order, which std::set_difference
// requires; an empty result means that a is contained in b.
IdSet64 difference(const IdSet64& a, const IdSet64& b) {
    IdSet64 out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

}  // namespace

// Claims start..stop for a current, or returns false and leaves the table unchanged when the range
// meets one already owned. The owned ranges are disjoint, so only the two neighbours need a look.
// The range must not be empty, which the caller checks first. With 0..4 and 8..12 owned, 4..8 is
// accepted, but 3..5 is refused because the range before it stops at 4.
bool ValueSlotTable::own(std::uint64_t start, std::uint64_t stop, std::uint64_t current) {
    const auto next = ranges.lower_bound(start);
    if (next != ranges.end() && next->first < stop) return false;
    if (next != ranges.begin() && std::prev(next)->second.stop > start) return false;
    ranges.emplace(start, OwnedRange{stop, current});
    return true;
}

// Finds the last range that starts at or before the component, then tests its stop. With 0..4 and
// 8..12 owned, component 9 falls in the second range, while 5 steps back to 0..4, lies beyond its
// stop and has no owner. This relies on own() keeping the ranges disjoint.
std::optional<std::uint64_t> ValueSlotTable::owner(std::uint64_t component) const {
    auto at = ranges.upper_bound(component);
    if (at == ranges.begin()) return std::nullopt;
    --at;
    if (component >= at->second.stop) return std::nullopt;
    return at->second.current;
}

// Gives, for each chunk in leaf order, the set of currents whose values it reads. A chunk's input
// map names parameters of the stage, each parameter has one component record, and a value record
// leads to its current through the table.
Result<std::vector<IdSet64>> bind_stage_local_selector_inputs(const GenericSerializedStageEvaluatorManifest& stage,
                                                              const ValueSlotTable& table,
                                                              std::uint64_t current_count) {
    const std::string& label = stage.evaluator_label;
    if (stage.parameter_layout != "stage-local-value-momentum")
        return fail_artifact(fmt::format("compiled selector stage {} requires stage-local input metadata", label));
    const evaluator::EvaluatorShape shape = CORVESTA_TRY(evaluator::serialized_evaluator_shape(stage.evaluator));
    // The component records below are checked against this length, so it must first agree with the
    // count that the stage declares.
    if (shape.input_len != stage.parameter_count)
        return fail_artifact(fmt::format(
            "compiled selector stage {}: evaluator input count does not match its parameter layout", label));
    // Keyed by parameter index: no table is sized by the declared length.
    std::map<std::uint64_t, const generic_plan::GenericStageInputComponentManifest*> parameters;
    // The records may come in any order. The map keeps pointers into the stage's own list, which
    // must stay unchanged while the map is in use.
    for (const auto& c : stage.input_components) {
        if (c.parameter_index >= shape.input_len || !parameters.emplace(c.parameter_index, &c).second)
            return fail_artifact(
                fmt::format("compiled selector stage {} has duplicate or stale input-component metadata", label));
    }
    // The keys are distinct and all below input_len, so an equal count proves that every parameter
    // from 0 to input_len - 1 is described. With input_len 3, the indexes 0 and 2 alone pass the
    // loop and fail here.
    if (parameters.size() != shape.input_len)
        return fail_artifact(fmt::format("compiled selector stage {} has incomplete input-component metadata", label));
    const auto layout = CORVESTA_TRY(evaluator::build_evaluator_leaf_layout(stage.evaluator));
    std::vector<IdSet64> chunks;
    for (const auto& leaf : layout) {
        IdSet64 reads;
        for (std::uint64_t p : leaf.input_map) {
            const auto found = parameters.find(p);
            if (found == parameters.end())
                return fail_artifact(
                    fmt::format("compiled selector stage {} chunk references an absent input component", label));
            const auto& c = *found->second;
            // Momenta and model parameters are not computed by an earlier stage, so they add no
            // dependency on a current.
            if (c.kind == "momentum" || c.kind == "model_parameter") continue;
            if (c.kind != "value")
                return fail_artifact(
                    fmt::format("compiled selector stage {} has unsupported input kind {}", label, c.kind));
            // The current is found in two independent ways, by value slot and by global component,
            // and both must agree. If slot 7 belongs to current 3 but the component lies in a
            // range owned by current 4, the stage is refused, since either answer alone could give
            // a wrong dependency.
            const auto slot = table.current_of_slot.find(c.source_id);
            if (slot == table.current_of_slot.end())
                return fail_artifact(
                    fmt::format("compiled selector stage {} references absent value slot {}", label, c.source_id));
            const std::uint64_t s = slot->second;
            const std::optional<std::uint64_t> owner = table.owner(c.global_component);
            if (!owner)
                return fail_artifact(
                    fmt::format("compiled selector stage {} references unowned global value component {}", label,
                                c.global_component));
            if (*owner != s)
                return fail_artifact(fmt::format(
                    "compiled selector stage {} value-slot and global-component dependencies disagree", label));
            // A table built by load_runtime_schema_slots cannot fail this, as it refuses such
            // slots on entry; the check serves tables filled in another way.
            if (s >= current_count)
                return fail_artifact(fmt::format("compiled selector stage {} references stale current {}", label, s));
            reads.insert(s);
        }
        // Added even when the chunk reads no current, so that the position in the result remains
        // the chunk number.
        chunks.push_back(std::move(reads));
    }
    return chunks;
}

// Builds the chunk tables that all sectors share. The value table must be complete before any
// stage is bound, because a chunk's inputs are resolved through it.
Result<RuntimeSchemaSlots> load_runtime_schema_slots(const evaluator::GenericStageEvaluatorArtifactsManifest& artifacts,
                                                     const manifest_records::ExecutionPlan& plan) {
    const std::uint64_t n_currents = plan.current_storage.current_slots.size();
    const std::uint64_t components = plan.value_storage.component_count;
    ValueSlotTable table;
    for (const auto& v : plan.value_storage.value_slots) {
        // Refusing an empty range here meets the precondition of own(), and the bound on the stop
        // keeps every owned component inside the value storage.
        if (v.current_id >= n_currents || v.component_stop <= v.component_start || v.component_stop > components)
            return fail_artifact(
                fmt::format("value slot {} has stale current {} or component coverage", v.value_slot_id, v.current_id));
        if (!table.current_of_slot.emplace(v.value_slot_id, v.current_id).second)
            return fail_artifact(fmt::format("runtime schema repeats value slot {}", v.value_slot_id));
        if (!table.own(v.component_start, v.component_stop, v.current_id))
            return fail_artifact(
                fmt::format("value slot {} overlaps another global value component range", v.value_slot_id));
    }
    RuntimeSchemaSlots slots;
    for (const auto& stage : artifacts.stages) {
        const std::vector<OutputRange> ranges = CORVESTA_TRY(chunk_output_ranges(stage));
        std::vector<IdSet64> inputs = CORVESTA_TRY(bind_stage_local_selector_inputs(stage, table, n_currents));
        if (inputs.size() != ranges.size())
            return fail_artifact(fmt::format("compiled selector stage {} input and output chunk counts disagree",
                                             stage.evaluator_label));
        // A chunk may write several currents and a current may be spread over several chunks, so
        // each slot is compared with every range. With chunks 0..4 and 4..8, a slot 2..6 for
        // current 5 puts 5 into both sets.
        std::vector<IdSet64> currents(ranges.size());
        for (const auto& slot : stage.output_slots) {
            // The sign of current_id tells the two kinds of slot apart: stage slots need a
            // current, while amplitude slots below must have a negative id. The test comes before
            // the cast, which would turn a negative id into a huge unsigned one.
            if (slot.current_id < 0)
                return fail_artifact(
                    fmt::format("helicity recurrence stage {} has a non-current output slot", stage.stage_index));
            const auto current = static_cast<std::uint64_t>(slot.current_id);
            if (current >= n_currents || slot.output_start >= slot.output_stop ||
                slot.output_stop > stage.output_length)
                return fail_artifact(
                    fmt::format("helicity recurrence stage {} has a stale current or output range", stage.stage_index));
            bool covered = false;
            for (std::size_t k = 0; k < ranges.size(); ++k)
                if (overlaps(ranges[k], slot.output_start, slot.output_stop)) {
                    currents[k].insert(current);
                    covered = true;
                }
            if (!covered)
                return fail_artifact(fmt::format(
                    "helicity recurrence stage {} output for current {} is not covered by an evaluator chunk",
                    stage.stage_index, current));
        }
        slots.stages.push_back({std::move(currents), std::move(inputs)});
    }
    // The amplitude evaluator goes through the same range and input checks as a stage, but its
    // outputs are matched to the plan's roots instead of to currents.
    const auto& amplitude = artifacts.amplitude_stage;
    const std::vector<OutputRange> ranges = CORVESTA_TRY(chunk_output_ranges(amplitude));
    slots.amplitude_chunk_inputs = CORVESTA_TRY(bind_stage_local_selector_inputs(amplitude, table, n_currents));
    if (slots.amplitude_chunk_inputs.size() != ranges.size())
        return fail_artifact("compiled selector amplitude input and output chunk counts disagree");
    slots.amplitude_chunk_roots.assign(ranges.size(), {});
    const std::uint64_t length = amplitude.output_length;
    // Keyed, not sized by the declared length.
    std::set<std::uint64_t> covered;
    std::map<std::uint64_t, std::uint64_t> output_of_component;
    for (const auto& slot : amplitude.output_slots) {
        if (slot.current_id >= 0 || slot.output_start >= slot.output_stop || slot.output_stop > length)
            return fail_artifact("helicity recurrence amplitude evaluator has an invalid output slot");
        // The order of the two tests matters: the subtraction is unsigned and would wrap if
        // component_stop were below component_start.
        if (slot.component_stop < slot.component_start ||
            slot.component_stop - slot.component_start != slot.output_stop - slot.output_start)
            return fail_artifact("helicity recurrence amplitude evaluator has inconsistent output mapping");
        // Pairs the slot's outputs with its components one by one: outputs 2..4 with components
        // 0..2 give component 0 to output 2 and component 1 to output 3. The set refuses an output
        // used twice and the map a component used twice, so the pairing is one to one.
        for (std::uint64_t j = slot.output_start, k = slot.component_start; j < slot.output_stop; ++j, ++k) {
            if (k >= length || !covered.insert(j).second || !output_of_component.emplace(k, j).second)
                return fail_artifact("helicity recurrence amplitude evaluator has overlapping output slots");
        }
    }
    const auto& roots = plan.amplitude_stage.roots;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        // A root's output_index is a component number, not a position in the evaluator's output,
        // so it must pass through the map. In the pairing 0 to 2 and 1 to 3, a root with
        // output_index 1 is found at output 3.
        const auto mapped = output_of_component.find(roots[i].output_index);
        if (roots[i].output_index >= length || mapped == output_of_component.end() || !covered.contains(mapped->second))
            return fail_artifact(
                fmt::format("helicity recurrence amplitude root {} is not covered by an evaluator output slot", i));
        const std::uint64_t output = mapped->second;
        // The chunk ranges tile the outputs, so at most one contains this output; an empty last
        // range contains none and is passed over.
        const auto chunk = std::find_if(ranges.begin(), ranges.end(), [output](const OutputRange& r) {
            return r.start <= output && output < r.stop;
        });
        if (chunk == ranges.end())
            return fail_artifact(
                fmt::format("helicity recurrence amplitude root {} is not covered by an evaluator chunk", i));
        // Roots are recorded by their position in the plan's root list, so a caller's domain_roots
        // must use the same numbering.
        slots.amplitude_chunk_roots[static_cast<std::size_t>(chunk - ranges.begin())].insert(i);
    }
    return slots;
}

// Replays a schedule without evaluating anything, keeping the set of currents available so far. A
// chunk passes only if all currents it reads are in that set. The two optional domains also
// confine what the chosen chunks may write; without a value, that test is skipped.
Status validate_selector_schedule(const std::string& subject, const std::vector<bool>& source_flags,
                                  const RuntimeSchemaSlots& slots,
                                  const std::vector<std::vector<std::uint64_t>>& stage_lists,
                                  const std::vector<std::uint64_t>& amplitude_list,
                                  const std::optional<IdSet64>& domain_currents,
                                  const std::optional<IdSet64>& domain_roots) {
    // The loop below indexes both by the same k, so a stage with nothing to run still needs its
    // own empty list.
    if (stage_lists.size() != slots.stages.size())
        return fail_artifact(
            fmt::format("{} has {} stage schedules, expected {}", subject, stage_lists.size(), slots.stages.size()));
    // Only source currents are available before the first stage. Under a domain, a source outside
    // it is left out, so a chunk that reads it is reported as missing an ancestor.
    IdSet64 active;
    for (std::uint64_t c = 0; c < source_flags.size(); ++c)
        if (source_flags[c] && (!domain_currents || domain_currents->contains(c))) active.insert(c);
    for (std::size_t k = 0; k < slots.stages.size(); ++k) {
        const StageChunkBinding& stage = slots.stages[k];
        CORVESTA_TRY(check_ascending(stage_lists[k], stage.chunk_currents.size(),
                                     fmt::format("{} stage {} active chunks", subject, k)));
        IdSet64 written;
        for (std::uint64_t c : stage_lists[k]) {
            // The ascending check bounded the ids by the output side only; this bounds them by the
            // input side before chunk_inputs is indexed.
            if (c >= stage.chunk_inputs.size())
                return fail_artifact(
                    fmt::format("{} stage {} active chunks contain stale, duplicate, or unordered ids", subject, k));
            if (domain_currents) {
                const IdSet64 outside = difference(stage.chunk_currents[c], *domain_currents);
                if (!outside.empty())
                    return fail_artifact(
                        fmt::format("{} stage {} evaluator chunk {} crosses selector domains through currents {}",
                                    subject, k, c, id_list(outside)));
            }
            // If current 2 is written by stage 0 and read by a chunk of stage 1, leaving the
            // writing chunk out of the stage 0 list makes this set {2} and fails the schedule.
            const IdSet64 missing = difference(stage.chunk_inputs[c], active);
            if (!missing.empty())
                return fail_artifact(fmt::format("{} stage {} evaluator chunk {} is missing compiled ancestors {}",
                                                 subject, k, c, id_list(missing)));
            written.insert(stage.chunk_currents[c].begin(), stage.chunk_currents[c].end());
        }
        // Merged only after the whole stage, so a chunk cannot count on a current written by
        // another chunk of the same stage, whatever their order.
        active.insert(written.begin(), written.end());
    }
    const std::uint64_t m = slots.amplitude_chunk_roots.size();
    CORVESTA_TRY(check_ascending(amplitude_list, m, fmt::format("{} active amplitude chunks", subject)));
    for (std::uint64_t c : amplitude_list) {
        if (c >= slots.amplitude_chunk_inputs.size())
            return fail_artifact(
                fmt::format("{} active amplitude chunks contain stale, duplicate, or unordered ids", subject));
        if (domain_roots) {
            const IdSet64 outside = difference(slots.amplitude_chunk_roots[c], *domain_roots);
            if (!outside.empty())
                return fail_artifact(
                    fmt::format("{} amplitude evaluator chunk {} crosses selector domains through roots {}", subject, c,
                                id_list(outside)));
        }
        // By now the active set holds the sources and everything the chosen chunks of all stages
        // write, which is all that an amplitude chunk may read.
        const IdSet64 missing = difference(slots.amplitude_chunk_inputs[c], active);
        if (!missing.empty())
            return fail_artifact(fmt::format("{} amplitude evaluator chunk {} is missing compiled ancestors {}",
                                             subject, c, id_list(missing)));
    }
    return {};
}

// Returns one set of sectors per chunk of this single stage, in leaf order. A chunk runs as a
// whole, so all slots that overlap it must name the same sectors.
Result<std::vector<std::set<std::int64_t>>> load_compiled_color_selector_stages(
    const GenericSerializedStageEvaluatorManifest& stage, const std::set<std::int64_t>& compiled_sectors) {
    const std::string& label = stage.evaluator_label;
    const std::vector<OutputRange> ranges = CORVESTA_TRY(chunk_output_ranges(stage));
    std::vector<std::optional<std::set<std::int64_t>>> owners(ranges.size());
    for (const auto& slot : stage.output_slots) {
        if (!(slot.output_start < slot.output_stop && slot.output_stop <= stage.output_length))
            return fail_artifact(fmt::format("compiled color selector stage {} has an invalid output slot", label));
        const std::set<std::int64_t> sectors(slot.color_selector_domain_ids.begin(),
                                             slot.color_selector_domain_ids.end());
        // The set drops repeated ids, so a smaller size reveals a duplicate in the slot's list. An
        // empty list is accepted and gives a chunk that no sector selects.
        if (sectors.size() != slot.color_selector_domain_ids.size() ||
            !std::includes(compiled_sectors.begin(), compiled_sectors.end(), sectors.begin(), sectors.end()))
            return fail_artifact(
                fmt::format("compiled color selector stage {} has invalid materialized-sector coverage", label));
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (!overlaps(ranges[i], slot.output_start, slot.output_stop)) continue;
            // The first overlapping slot sets the chunk's sectors and later ones must match
            // exactly. For chunk 0..4, slots 0..2 and 2..4 may both name {1, 2}, but {1} beside
            // {2} is refused. The optional keeps "no slot seen yet" apart from an empty set.
            if (!owners[i]) owners[i] = sectors;
            else if (*owners[i] != sectors)
                return fail_artifact(fmt::format(
                    "compiled color selector stage {} evaluator chunk {} crosses selector domains", label, i));
        }
    }
    std::vector<std::set<std::int64_t>> out;
    for (std::size_t i = 0; i < owners.size(); ++i) {
        // A chunk that no slot overlaps is an error, and so is an empty last chunk, which cannot
        // overlap any slot.
        if (!owners[i])
            return fail_artifact(
                fmt::format("compiled color selector stage {} evaluator chunk {} has no output ownership", label, i));
        out.push_back(std::move(*owners[i]));
    }
    return out;
}

// Returns no value when no output slot names a sector; otherwise one checked schedule per sector.
// The sectors are the union of the ids over all slots, so a sector named in a single stage still
// has to pass every check.
Result<std::optional<CompiledColorSelectors>> load_compiled_color_selectors(
    const evaluator::GenericStageEvaluatorArtifactsManifest& artifacts, const manifest_records::ExecutionPlan& plan,
    const std::set<std::int64_t>& lc_replay_sectors) {
    std::set<std::int64_t> compiled;
    const auto collect = [&compiled](const GenericSerializedStageEvaluatorManifest& stage) {
        for (const auto& slot : stage.output_slots)
            compiled.insert(slot.color_selector_domain_ids.begin(), slot.color_selector_domain_ids.end());
    };
    collect(artifacts.amplitude_stage);
    for (const auto& stage : artifacts.stages) collect(stage);
    // Leaves before the slot tables are built, so artifacts without sector ids are not put through
    // the checks below.
    if (compiled.empty()) return std::optional<CompiledColorSelectors>();
    // An empty replay set means there is nothing to compare with; a nonempty one must equal the
    // compiled set exactly, not just contain it.
    if (!lc_replay_sectors.empty() && lc_replay_sectors != compiled)
        return fail_artifact("compiled color-selector metadata does not match LC topology-replay sectors");
    // The tables do not depend on the sector, so they are built once and used to validate every
    // schedule.
    const RuntimeSchemaSlots slots = CORVESTA_TRY(load_runtime_schema_slots(artifacts, plan));
    std::vector<bool> sources;
    // Flags are stored by position, which the validation takes as the current's id.
    for (const auto& current : plan.current_storage.current_slots) sources.push_back(current.is_source);
    std::map<std::int64_t, std::vector<std::vector<std::uint64_t>>> stage_lists;
    // Indexing the map creates an empty entry, so each sector is present before the stages are
    // added.
    for (std::int64_t s : compiled) stage_lists[s];
    for (const auto& stage : artifacts.stages) {
        const auto owners = CORVESTA_TRY(load_compiled_color_selector_stages(stage, compiled));
        // Every sector receives a list for every stage, even an empty one, which keeps the list
        // position equal to the stage position. Chunks are visited in rising order, so the lists
        // are ascending as the validation demands.
        for (auto& [s, lists] : stage_lists) {
            std::vector<std::uint64_t> chunks;
            for (std::size_t i = 0; i < owners.size(); ++i)
                if (owners[i].contains(s)) chunks.push_back(i);
            lists.push_back(std::move(chunks));
        }
    }
    const auto owners = CORVESTA_TRY(load_compiled_color_selector_stages(artifacts.amplitude_stage, compiled));
    CompiledColorSelectors selectors;
    for (auto& [s, lists] : stage_lists) {
        std::vector<std::uint64_t> amplitude;
        for (std::size_t i = 0; i < owners.size(); ++i)
            if (owners[i].contains(s)) amplitude.push_back(i);
        // A sector may skip whole stages, but without an amplitude chunk its schedule would
        // produce no amplitude output, so it is refused.
        if (amplitude.empty())
            return fail_artifact(fmt::format("compiled color selector sector {} has no amplitude chunk coverage", s));
        CORVESTA_TRY(validate_selector_schedule(fmt::format("compiled color selector sector {}", s), sources, slots,
                                                lists, amplitude, std::nullopt, std::nullopt));
        // A run indexes the schedule by the plan's stage positions.
        if (lists.size() != plan.stages.size())
            return fail_integrity(fmt::format("compiled color selector sector {} has inconsistent stage coverage", s));
        // The lists are moved out only after validation and the size check have read them. The
        // schedule is held as a shared pointer to const, so holders can share it without copying
        // and cannot change it through that pointer.
        selectors.emplace(s, std::make_shared<const MaterializedColorSchedule>(
                                 MaterializedColorSchedule{std::move(lists), std::move(amplitude)}));
    }
    return std::optional(std::move(selectors));
}

}  // namespace corvesta::evaluation
