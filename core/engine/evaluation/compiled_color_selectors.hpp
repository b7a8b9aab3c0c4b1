// Compiled colour selectors: the stage evaluators of a compiled runtime tag
// the output slots they fill with the materialized colour sectors those
// outputs serve. From the tags each sector gets a schedule (per stage the
// evaluator chunks to run, then the amplitude chunks), proven closed before
// it is kept: every chunk it runs reads only source currents and currents
// that chunks of earlier stages of the same schedule wrote.
//
// The proof works on the runtime schema slots: per chunk of every stage the
// currents it writes and reads, per amplitude chunk the roots it writes and
// the currents it reads, bound against the plan's value slots.
//
//     auto slots = load_runtime_schema_slots(artifacts, plan);
//     auto selectors = load_compiled_color_selectors(artifacts, plan, lc_sectors);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/evaluation/compiled_runtime.hpp"
#include "core/engine/manifest_records/execution_plan.hpp"
#include "core/evaluator/descriptors.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluation {

using IdSet64 = std::set<std::uint64_t>;

struct StageChunkBinding {
    std::vector<IdSet64> chunk_currents;  // per chunk: the currents it writes
    std::vector<IdSet64> chunk_inputs;    // per chunk: the currents it reads
};

struct RuntimeSchemaSlots {
    std::vector<StageChunkBinding> stages;
    std::vector<IdSet64> amplitude_chunk_roots;   // root positions in the amplitude stage's roots
    std::vector<IdSet64> amplitude_chunk_inputs;
};

// What the stage-local binding of selector inputs reads of the plan: the
// current of each value slot, and the owner of each global value component
// (kept as the slots' disjoint ranges, so that no table is sized by a count
// read from the document).
struct ValueSlotTable {
    struct OwnedRange {
        std::uint64_t stop = 0;
        std::uint64_t current = 0;
    };
    std::map<std::uint64_t, std::uint64_t> current_of_slot;
    std::map<std::uint64_t, OwnedRange> ranges;  // by start

    // Adds [start, stop) owned by `current`; false when it overlaps a range.
    [[nodiscard]] bool own(std::uint64_t start, std::uint64_t stop, std::uint64_t current);
    [[nodiscard]] std::optional<std::uint64_t> owner(std::uint64_t component) const;
};

// Per chunk of the stage, in leaf order, the currents it reads through its
// "value" inputs. Artifact errors.
[[nodiscard]] Result<std::vector<IdSet64>> bind_stage_local_selector_inputs(
    const evaluator::GenericSerializedStageEvaluatorManifest& stage, const ValueSlotTable& table,
    std::uint64_t current_count);

[[nodiscard]] Result<RuntimeSchemaSlots> load_runtime_schema_slots(
    const evaluator::GenericStageEvaluatorArtifactsManifest& artifacts, const manifest_records::ExecutionPlan& plan);

// One schedule checked closed against the slots, optionally confined to a
// selection's currents and roots. `subject` names it in messages.
[[nodiscard]] Status validate_selector_schedule(const std::string& subject, const std::vector<bool>& source_flags,
                                                const RuntimeSchemaSlots& slots,
                                                const std::vector<std::vector<std::uint64_t>>& stage_lists,
                                                const std::vector<std::uint64_t>& amplitude_list,
                                                const std::optional<IdSet64>& domain_currents,
                                                const std::optional<IdSet64>& domain_roots);

// One sector's schedule is the dense road's record (stage chunks ascending
// per stage, amplitude chunks ascending and never empty).
using CompiledColorSelectors = std::map<std::int64_t, std::shared_ptr<const MaterializedColorSchedule>>;

// Per chunk of the stage, the sectors its output slots name (one set per
// chunk; a chunk overlapped by slots of different sets is refused).
[[nodiscard]] Result<std::vector<std::set<std::int64_t>>> load_compiled_color_selector_stages(
    const evaluator::GenericSerializedStageEvaluatorManifest& stage, const std::set<std::int64_t>& compiled_sectors);

// None when no output slot names a sector; otherwise one closed schedule per
// sector. A non-empty LC topology-replay sector set must equal the tagged
// sectors. Artifact errors.
[[nodiscard]] Result<std::optional<CompiledColorSelectors>> load_compiled_color_selectors(
    const evaluator::GenericStageEvaluatorArtifactsManifest& artifacts, const manifest_records::ExecutionPlan& plan,
    const std::set<std::int64_t>& lc_replay_sectors);

}  // namespace corvesta::evaluation
