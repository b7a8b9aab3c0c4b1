// The state of a loaded on-the-fly lane. At load the lane's catalogues
// (template tables, prepared direct-template catalogue, executor pool) are
// tied to the compact process seed they were built for, the caller's
// parameter values are projected onto the prepared parameters and loaded
// into the lane parameter state, and every query cache starts empty: nothing
// of the process is built before the first query asks for it.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <vector>

#include "core/engine/on_the_fly_contracted_color/contracted_color.hpp"
#include "core/engine/recurrence_lane/recurrence_lane.hpp"
#include "core/engine/vocabulary/recurrence_profile.hpp"
#include "core/engine/recurrence_load/executor_pool.hpp"
#include "core/engine/recurrence_load/source_domains.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"
#include "core/recurrence/on_the_fly/family/query_family_census.hpp"
#include "core/recurrence/on_the_fly/family/query_family_interning.hpp"
#include "core/recurrence/on_the_fly/family/query_family_workspace.hpp"
#include "core/recurrence/on_the_fly/public_query.hpp"
#include "core/recurrence/on_the_fly/resolved_coupling_policy.hpp"
#include "core/recurrence/on_the_fly/templates.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"

namespace corvesta::on_the_fly_lane {

// Integrity "on-the-fly selector census disagrees with the authenticated compact seed".
[[nodiscard]] CorvestaError selector_census_mismatch_error();

// The CPUs in the process's affinity mask; the machine's thread count when
// the mask cannot be read, and 1 when neither is known.
[[nodiscard]] std::uint32_t available_parallelism();

// The worker budget of query construction: the smaller of the available
// parallelism and the requested count.
[[nodiscard]] std::uint32_t on_the_fly_worker_budget(std::uint32_t requested_threads);

// What the lane keeps of the validated template catalogue: the envelope
// digests it was authenticated under and its prepared parameter count.
struct OnTheFlyLaneCatalogs {
    Sha256Digest template_catalog_digest{};
    Sha256Digest compiled_model_digest{};
    Sha256Digest prepared_kernel_pack_digest{};
    std::uint32_t prepared_parameter_count = 0;
};

// A leading-colour family as the lane keeps it between requests: the
// request's queries with their weights, the destination of each query in the
// family's amplitudes (none for a structurally zero query), and where its
// workspace lives.
struct LcFamilyRecord {
    // (generation, retained workspace index) of a retained family with work.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> arena_handle;
    std::vector<on_the_fly::LcQueryWithTargets> queries;
    std::vector<std::optional<std::uint64_t>> projection;  // one per query
    bool has_executable_family = false;
    // The union census kept with a family that has work; none for an
    // all-zero family.
    std::optional<on_the_fly::QueryFamilyCensus> census;
    std::optional<Sha256Digest> census_digest;
    std::uint32_t point_capacity = 0;
};

// The leading-colour families and the per-request scratch.  At most one
// family is pending (prepared, not yet executed successfully); after a
// success exactly one is retained and selected.  The scratch only grows.
struct OnTheFlyLcState {
    std::optional<LcFamilyRecord> pending;
    std::vector<LcFamilyRecord> retained;
    std::optional<std::size_t> selected;
    std::vector<double> momentum_workspace;
    std::vector<double> point_major_momenta;  // the request's momenta, point-major
    std::vector<std::complex<double>> amplitude_workspace;  // destination-major, d × points + j
};

// What the runtime-state census reports of the LC families.
struct OnTheFlyFamilyCounts {
    std::uint64_t pending_families = 0;
    std::uint64_t retained_families = 0;
    std::uint64_t retained_executor_handles = 0;
    std::uint64_t retained_requests = 0;
    std::uint64_t retained_amplitude_destinations = 0;
    // The active family's (the pending one, else the selected retained one).
    std::optional<on_the_fly::QueryFamilyCensus> active_census;
};
[[nodiscard]] OnTheFlyFamilyCounts count_on_the_fly_families(const OnTheFlyLcState& lc);

// What an operation key of a trace was authenticated to run on: the
// prepared executor the direct-template catalogue and the loaded pool agree
// on, with the parent order it takes its parents in.
struct SemanticBinding {
    std::uint32_t executor = 0;
    recurrence::ParentPermutation parent_order{0, 1};
    DirectExecutorRole role = DirectExecutorRole::Source;
    friend bool operator==(const SemanticBinding&, const SemanticBinding&) = default;
};
using SemanticBindings = std::map<on_the_fly::QueryFamilyExecutorKey, SemanticBinding>;

// The loaded kernel of every prepared executor ID (absent where the pool
// loads none), and what the kernels' contexts point into.
struct OnTheFlyExecutorTable {
    std::vector<on_the_fly::QueryFamilyExecutorHandle> handles;
    std::shared_ptr<const void> owner;
};

// A public selection as the lane prepared it: the result's axes with their
// ordinals and labels, and the request's own ordinal lists (its key).
struct OnTheFlyPreparedSelection {
    std::vector<std::uint64_t> helicity_ordinals;
    std::vector<std::uint64_t> color_ordinals;
    std::vector<std::string> helicity_labels;
    std::vector<std::string> color_labels;
    std::optional<std::vector<std::uint64_t>> requested_helicity_ordinals;
    std::optional<std::vector<std::uint64_t>> requested_color_ordinals;
    std::uint64_t query_count = 0;
};

// At most one selection retained after a success; a new one stays pending
// until its evaluation succeeded.
struct OnTheFlySelectionCache {
    std::vector<OnTheFlyPreparedSelection> retained;
    std::optional<std::size_t> last;
    std::optional<OnTheFlyPreparedSelection> pending;
};

struct OnTheFlyLaneState {
    // Executors and source-domain binding.
    std::shared_ptr<const PreparedExecutorPool> executors;
    // The seed's source states by source template, present when the
    // prepared catalogue has source executors.
    std::optional<SourceDomainTable> source_dispatch_domains;
    // The query-family workspaces and the prepared parameter values they
    // read, with the version and generation that tell a workspace when to
    // reload and a handle when it is stale.
    on_the_fly::QueryFamilyArena families;
    OnTheFlyLcState lc;
    OnTheFlyLaneCatalogs catalogs;
    on_the_fly::CompactProcessSeed seed;
    recurrence::PreparedDirectTemplateCatalog direct_templates;
    // Shared read-only: the values are the cache later parameter updates are
    // compared with.
    std::shared_ptr<const std::vector<std::array<double, 2>>> prepared_parameter_defaults;
    std::shared_ptr<const std::vector<recurrence_lane::PreparedParameterProjection>> runtime_parameter_projection;
    std::shared_ptr<const std::vector<double>> runtime_parameter_values;
    std::uint32_t requested_construction_threads = 0;
    std::uint32_t effective_construction_threads = 0;
    // The artifact's point tile: the most points one chunk of a request
    // asks for (0: the chunk budget alone decides).
    std::uint32_t point_tile_size = 0;
    std::uint64_t process_preparation_count = 0;
    engine::RecurrenceDuration process_preparation_duration;
    // The products of the one process preparation: both absent before it,
    // both present after it.
    std::optional<on_the_fly::OnTheFlyGrammar> grammar;
    std::optional<on_the_fly::OnTheFlyResolvedCouplingPolicyV1> coupling_policy;
    // The bindings of the family being prepared, and of the retained one.
    std::optional<SemanticBindings> pending_bindings;
    SemanticBindings current_bindings;
    // Built on first use from the executor pool and the source domains.
    std::shared_ptr<const OnTheFlyExecutorTable> executor_table;
    OnTheFlySelectionCache selections;
    // The amplitude tiles and reduction planes of contracted colour.
    on_the_fly_contracted_color::ContractedColorBuffers contracted_buffers;
    // The scratch of the symmetric-group colour reduction: installed once at
    // load for a contraction with a symmetric-group Fourier plan, replaced
    // only by a larger one when a tile needs more lanes.
    std::optional<SymmetricGroupColorWorkspace> symmetric_group_workspace;
};

// Stores the workspace in the lane; a lane that holds one already keeps it
// (Internal "on-the-fly symmetric-group color workspace was installed twice").
[[nodiscard]] Status install_symmetric_group_workspace(OnTheFlyLaneState& lane, SymmetricGroupColorWorkspace workspace);

struct LaneCatalogBinding {
    OnTheFlyLaneCatalogs catalogs;
    recurrence::PreparedDirectTemplateCatalog direct_templates;
    on_the_fly::CompactProcessSeed seed;
    std::shared_ptr<const PreparedExecutorPool> executors;
    std::optional<SourceDomainTable> source_dispatch_domains;
    std::uint32_t requested_threads = 0;
    std::uint32_t effective_threads = 0;
    std::vector<std::array<double, 2>> prepared_defaults;
    std::vector<recurrence_lane::PreparedParameterProjection> projection;
    std::vector<double> runtime_values;
};

[[nodiscard]] Result<OnTheFlyLaneState> bind_lane_catalogs_to_seed(LaneCatalogBinding binding);

}  // namespace corvesta::on_the_fly_lane
