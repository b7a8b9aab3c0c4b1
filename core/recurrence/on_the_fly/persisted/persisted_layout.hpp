// The layout gate of the persisted helicity route.
//
// The persisted route evaluates one resolved helicity of an all-flow-union
// plan at a time on state it keeps between calls: a layout (what every
// helicity of the plan needs, copied once and keyed by the plan's layout
// digest and its helicity dispatch) and at most one active family (the row
// groups, source selections, live currents and workspace of the helicity
// evaluated last).  `validate_persisted_helicity_layout` runs before every
// execution: it re-establishes the layout when the plan or the dispatch
// changed, reuses the active family when it belongs to the requested
// helicity (growing its workspace for a larger tile), and otherwise builds
// the family anew, refusing any disagreement between the plan, the dispatch
// and the family's tables.  A family that fails to build leaves the previous
// one in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/construct/momentum_terms.hpp"
#include "core/recurrence/direct_backend/interaction_stages.hpp"
#include "core/recurrence/direct_backend/tarnex_executors.hpp"
#include "core/recurrence/direct_runtime/singleton_fanout.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/on_the_fly/persisted/persisted_executor_binding.hpp"
#include "core/recurrence/on_the_fly/persisted/persisted_workspace.hpp"

namespace corvesta::on_the_fly {

// The layout form this build writes; a layout of another form is rebuilt.
inline constexpr std::uint32_t kPersistedLayoutForm = 4;

struct PersistedHelicityLayout {
    std::vector<recurrence::MomentumTerms> momentum_forms;  // one per plan momentum form
    DirectRecurrencePlan plan;                              // the tables the family build reads
    Sha256Digest runtime_layout_digest{};
    const DirectHelicityDispatch* dispatch = nullptr;  // identity only, never read through
    std::uint32_t resolved_helicity_count = 0;
    std::uint32_t form = kPersistedLayoutForm;
};

enum class PersistedRowStorage : std::uint8_t { Contribution = 0, Finalization = 1, Closure = 2 };

// One executor call's rows: consecutive dispatch groups of one stage, role
// and executor, their plan rows in dispatch order.
struct PersistedFamilyGroup {
    std::uint16_t stage = 0;
    DirectExecutorRole role = DirectExecutorRole::Contribution;
    std::uint32_t executor = kSplitGroupNoExecutor;
    PersistedRowStorage storage = PersistedRowStorage::Contribution;
    std::vector<std::uint64_t> rows;  // indexes into the plan table of the storage
    std::vector<std::uint8_t> encoded_rows;  // the same rows as the kernels read them
};

struct PersistedActiveFamily {
    std::uint32_t resolved_helicity = 0;
    PersistedHelicityWorkspace workspace;
    std::vector<PersistedFamilyGroup> groups;
    std::vector<std::optional<ResolvedDirectExecutor>> executors;  // per group; none: certified reuse
    std::uint64_t source_selection_start = 0;
    std::uint32_t source_selection_count = 0;
    std::vector<std::uint32_t> active_currents;  // ascending semantic IDs
    std::uint32_t active_component_count = 0;
    // (component base, count) of the active propagated currents: the family
    // runs only some of the rows that add into them, so they are cleared
    // before every tile instead of being initialised by a row.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cleared_currents;
    bool invalidate_row_tables = false;  // the JIT row tables must be rebuilt before the next use
    // The one-point road: per group its interaction entry (run a stage in
    // its place, or skip it as covered) and the fused fanouts.
    recurrence::direct_backend::DirectInteractionStages interaction;
    recurrence::direct_runtime::SingletonFanoutProgram fanouts;
};

// The interaction stages and the one-point fanout program of a family's
// groups (with their resolved executors, none for certified reuse) over
// the plan's tables and the workspace `shape`.  Integrity "on-the-fly
// recurrence: persisted family resolved group count is inconsistent",
// "... persisted family contribution count exceeds usize", "... persisted
// closure group has no resolved executor", "... persisted momentum-form
// count exceeds u32", "... persisted exact-factor count exceeds u32"; the
// builders' errors unchanged.
struct PersistedFamilyStages {
    recurrence::direct_backend::DirectInteractionStages interaction;
    recurrence::direct_runtime::SingletonFanoutProgram fanouts;
};
[[nodiscard]] Result<PersistedFamilyStages> build_persisted_family_stages(
    const DirectRecurrencePlanParts& plan, std::span<const PersistedFamilyGroup> groups,
    std::span<const std::optional<ResolvedDirectExecutor>> executors, const PersistedFamilyShape& shape);

// What the gate needs of the runtime besides the plan: the authenticated
// executors and the JIT executors whose cached row tables a new workspace
// invalidates.
struct PersistedRuntimeExecutors {
    const DirectExecutorContext* context = nullptr;
    std::span<recurrence::direct_backend::RecurrenceJitExecutor* const> jit_executors;
};

// The amplitudes of the active family's last execution.
struct PersistedExecutionView {
    std::span<const double> amplitude_real;
    std::span<const double> amplitude_imaginary;
    std::uint32_t pitch = 0;
    std::uint32_t points = 0;
    std::uint32_t amplitude_count = 0;
    std::uint32_t active_current_count = 0;
};

class PersistedHelicityState {
public:
    [[nodiscard]] const std::optional<PersistedHelicityLayout>& layout() const noexcept { return layout_; }
    [[nodiscard]] const std::optional<PersistedActiveFamily>& family() const noexcept { return family_; }
    [[nodiscard]] std::optional<PersistedActiveFamily>& family() noexcept { return family_; }

    // The view of the last successful execution of `points` points.
    // Integrity "on-the-fly recurrence: persisted helicity layout
    // disappeared", "... active family is absent", "... tile is not the last
    // successful execution".
    [[nodiscard]] Result<PersistedExecutionView> check_last_execution(std::uint32_t points) const;

    // When the active family's flag is set, invalidates the JIT row tables
    // and clears the flag (it stays set when the invalidation fails).
    [[nodiscard]] Status invalidate_flagged_row_tables(
        std::span<recurrence::direct_backend::RecurrenceJitExecutor* const> jit_executors);

private:
    friend Result<bool> validate_persisted_helicity_layout(PersistedHelicityState&, const DirectRecurrencePlan&,
                                                           const DirectHelicityDispatch&, std::uint32_t, std::uint32_t,
                                                           const PersistedRuntimeExecutors&);
    std::optional<PersistedHelicityLayout> layout_;
    std::optional<PersistedActiveFamily> family_;
};

// True when the active family already belonged to `resolved_helicity`.
// Errors are Integrity behind "on-the-fly recurrence: " except InvalidArgument
// "... persisted resolved helicity is outside the auxiliary plan"; the
// dispatch check's, the workspace's, the executors' and the invalidation's
// errors pass unchanged.
[[nodiscard]] Result<bool> validate_persisted_helicity_layout(PersistedHelicityState& state,
                                                              const DirectRecurrencePlan& plan,
                                                              const DirectHelicityDispatch& dispatch,
                                                              std::uint32_t resolved_helicity, std::uint32_t points,
                                                              const PersistedRuntimeExecutors& executors);

// The live current of `component_base` at `stage`: the last one of that
// base defined at or before `stage` whose liveness reaches it.
struct PersistedCurrentRecord {
    std::uint32_t index = 0;
    std::uint16_t definition_stage = 0;
    std::uint32_t last_live_stage = 0;
};
using PersistedCurrentsByBase = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;  // sorted by base

[[nodiscard]] Result<std::uint32_t> resolve_live_persisted_current(const PersistedCurrentsByBase& by_base,
                                                                   std::span<const PersistedCurrentRecord> currents,
                                                                   std::uint32_t stage, std::uint32_t component_base,
                                                                   std::string_view role);

// (a, b) -> value, sorted by a then b.
using PersistedRowCurrentMap = std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>>;
[[nodiscard]] Result<std::uint32_t> lookup_persisted_row_current(const PersistedRowCurrentMap& map,
                                                                 std::pair<std::uint32_t, std::uint32_t> key,
                                                                 std::string_view role);

}  // namespace corvesta::on_the_fly
