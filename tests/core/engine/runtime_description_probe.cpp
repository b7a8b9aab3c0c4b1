// Prints the JSON descriptions of fixed runtimes, one per line as
// "<runtime> <metadata|physics|exact> <text>", for
// tests/python/test_runtime_description.py to read with Python's json.
#include <cmath>
#include <iostream>
#include <limits>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/runtime_description.hpp"
#include "tests/core/engine/stand_in_lane.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::engine;

// A lane that has nothing to offer but its stored metadata. Both evaluation calls return an
// internal error, so a description that tried to evaluate would get an error and no made-up
// numbers.
class DescribedLane final : public LaneEntryPoints {
public:
    explicit DescribedLane(LaneMetadata m) : m_(std::move(m)) {}
    Status evaluate(NativeRuntime&, const MomentumBatch&, const LaneSelection&, std::span<double>) override {
        return std::unexpected(CorvestaError::internal("description fixture does not evaluate"));
    }
    Result<ResolvedLaneValues> evaluate_resolved(NativeRuntime&, const MomentumBatch&, const LaneSelection&) override {
        return std::unexpected(CorvestaError::internal("description fixture does not evaluate"));
    }
    LaneMetadata metadata() const override { return m_; }

private:
    LaneMetadata m_;
};

// All four runtimes start from these same values, so differences between their printed
// descriptions come from the lane and its entry points.
NativeRuntime base_runtime(ExecutionLane lane) {
    NativeRuntime rt;
    // The named writer and the temporary ones below all write into the same rt, so the two
    // spellings can be mixed.
    NativeRuntimeWriter writer(rt);
    NativeRuntimeWriter(rt).lane() = lane;
    NativeRuntimeWriter(rt).external_leg_count() = 2;
    NativeRuntimeWriter(rt).external_pdgs() = {-11, 11};
    writer.identity().process = "e- e+ > mu+ mu-";
    writer.identity().process_key = "ee_mumu_alias";
    writer.identity().representative_process = "e+ e- > mu+ mu-";
    writer.identity().representative_process_key = "ee_mumu";
    writer.identity().representative_process_id = "p0";
    // The alias lists the two incoming legs in the opposite order to its representative, hence the
    // swap {1, 0}.
    writer.identity().external_permutation = {1, 0};
    writer.identity().permutation_alias_of = "ee_mumu";
    writer.counts().current_count = 16;
    writer.counts().source_count = 8;
    writer.counts().interaction_count = 2;
    writer.counts().stage_count = 1;
    writer.counts().amplitude_output_count = 16;
    // JSON has no literal for NaN, so the middle value shows how a description puts a number that
    // is not finite into text.
    NativeRuntimeWriter(rt).model().values = {0.5, std::numeric_limits<double>::quiet_NaN(), -1.25};
    NativeRuntimeWriter(rt).normalization().factor = 0.25;
    auto physics = engine::testing::stand_in_physics(2, 1);
    physics::ExternalParticle in{0, 1, "e+", -11, physics::ParticleRole::Initial, 0, {"E", "px", "py", "pz"}};
    physics::ExternalParticle out{1, 2, "mu-", 13, physics::ParticleRole::Final, 1, {"E", "px", "py", "pz"}};
    physics->physics.schema_version = 3;
    physics->physics.kind = "pyvorantel-process-physics";
    physics->physics.process_id = "p0";
    physics->physics.process = "e+ e- > mu+ mu-";
    physics->physics.external_particles = {in, out};
    NativeRuntimeWriter(rt).resolved_physics() = physics;
    return rt;
}

// An error message is printed where the JSON would stand, so a failed description still yields its
// line, and the other lines keep their places.
void print(const char* name, NativeRuntime& rt) {
    const auto m = metadata_json(rt);
    const auto p = physics_json(rt);
    const auto e = exact_runtime_state_json(rt);
    std::cout << name << " metadata " << (m ? *m : m.error().message) << "\n";
    std::cout << name << " physics " << (p ? *p : p.error().message) << "\n";
    std::cout << name << " exact " << (e ? *e : e.error().message) << "\n";
}

}  // namespace

int main() {
    NativeRuntime compiled = base_runtime(ExecutionLane::Compiled);
    print("compiled", compiled);

    NativeRuntime eager = base_runtime(ExecutionLane::Eager);
    LaneMetadata em;
    // The quotation marks inside the name have to be escaped in the JSON text.
    em.prepared_backend = "native \"cpp\"";
    em.effective_point_tile_size = 64;
    em.workspace_bytes = 4096;
    em.compiled_direct_capacities = LaneMetadata::DirectArenaCapacities{8, 1, 2, 3, 4};
    // The lane takes its own copy of the metadata, so em can be reused for the recurrence runtime,
    // and the runtime then owns the lane. The compiled runtime above is printed without one being
    // set here.
    NativeRuntimeWriter(eager).dispatch().entry_points = std::make_unique<DescribedLane>(em);
    print("eager", eager);

    NativeRuntime recurrence = base_runtime(ExecutionLane::Recurrence);
    LaneMetadata rm = em;
    // With the rest copied from the eager metadata, the missing direct capacities are the one
    // difference between the two lanes' metadata.
    rm.compiled_direct_capacities.reset();
    NativeRuntimeWriter(recurrence).dispatch().entry_points = std::make_unique<DescribedLane>(rm);
    print("recurrence", recurrence);

    NativeRuntime otf = base_runtime(ExecutionLane::OnTheFly);
    LaneMetadata om;
    om.prepared_backend = "ignored";
    // The requested and effective counts differ, so a description that mixed them up would show
    // it.
    om.requested_query_construction_threads = 0;
    om.effective_query_construction_threads = 4;
    NativeRuntimeWriter(otf).dispatch().entry_points = std::make_unique<DescribedLane>(om);
    print("on-the-fly", otf);
    return 0;
}
