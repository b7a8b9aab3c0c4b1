// Binding the lane catalogues to the seed: the digests that tie them, the
// caller's values and thread budget, and the lane parameter state that the
// binding loads.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sched.h>

#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"

namespace corvesta::on_the_fly_lane {
namespace {

// Fills the whole digest with one byte, so equal arguments give equal digests and different
// arguments differ in each byte. A test can then break a tie between two catalogues by changing
// one small number.
Sha256Digest digest(std::uint8_t byte) {
    Sha256Digest d{};
    d.fill(byte);
    return d;
}

// Builds a binding that is accepted as it stands, so a test that alters one field knows what
// caused the refusal. The digests 1, 2 and 3 appear both in the catalogs and in the seed, and the
// trailing 2 is the prepared parameter count, which the size of prepared_defaults has to match.
LaneCatalogBinding sound_binding() {
    LaneCatalogBinding b;
    b.catalogs = {digest(1), digest(2), digest(3), 2};
    b.seed.template_catalog_digest = digest(1);
    b.seed.model_digest = digest(2);
    b.seed.prepared_pack_digest = digest(3);
    b.seed.direct_catalog_digest = digest(4);
    const std::vector<recurrence::DirectTemplateMapping> mappings = {
        {recurrence::DirectTemplateMappingKey::evaluator(DirectExecutorRole::Source, 0), 0, {0, 1}},
        {recurrence::DirectTemplateMappingKey::identity(), 1, {0, 1}},
    };
    // The direct catalogue is built under digest 4, the value the seed holds in
    // direct_catalog_digest; the two must stay equal or the binding is refused.
    auto catalog = recurrence::PreparedDirectTemplateCatalog::build(digest(4), mappings);
    EXPECT_TRUE(catalog.has_value());
    // A failed EXPECT_TRUE does not leave the helper, so the result is tested again before it is
    // dereferenced.
    if (catalog) b.direct_templates = std::move(*catalog);
    // The two counts differ so that a mix-up between them would show. The effective count has to
    // lie in 1..requested: with 4 requested, 0 and 5 are both refused.
    b.requested_threads = 4;
    b.effective_threads = 2;
    b.prepared_defaults = {{1.0, 0.0}, {0.5, -0.25}};
    // Runtime slot 0 writes the imaginary part of prepared parameter 0.
    b.projection = {{0, 0, 1}};
    b.runtime_values = {7.0};
    return b;
}

TEST(OnTheFlyLaneTest, BindingRefusesWithItsKindAndText) {
    // Each row edits one field of a sound binding and names the error kind and the full text it
    // must produce.
    struct Case {
        const char* name;
        std::function<void(LaneCatalogBinding&)> change;
        CorvestaErrorKind kind;
        std::string message;
    };
    using K = CorvestaErrorKind;
    // Three rows share this text, because a digest mismatch is reported the same way whichever
    // catalogue differs.
    const std::string catalogs = "on-the-fly native lane catalogs do not match its compact process seed";
    // Disagreement between the catalogues, the seed and the defaults is an Integrity error, while
    // a bad runtime value or thread count is the caller's InvalidArgument. The digest rows change
    // the seed's side twice and the catalogs' side once.
    const std::vector<Case> cases = {
        {"another prepared pack", [](auto& b) { b.seed.prepared_pack_digest = digest(9); }, K::Integrity, catalogs},
        {"another direct catalogue", [](auto& b) { b.seed.direct_catalog_digest = digest(9); }, K::Integrity, catalogs},
        {"another model", [](auto& b) { b.catalogs.compiled_model_digest = digest(9); }, K::Integrity, catalogs},
        {"defaults of the wrong size", [](auto& b) { b.prepared_defaults.pop_back(); }, K::Integrity,
         "on-the-fly prepared parameter defaults have the wrong size"},
        {"infinite value", [](auto& b) { b.runtime_values[0] = INFINITY; }, K::InvalidArgument,
         "on-the-fly runtime parameter value is not finite"},
        {"no effective thread", [](auto& b) { b.effective_threads = 0; }, K::InvalidArgument,
         "on-the-fly effective query construction threads must be in the positive requested domain"},
        {"more effective than requested", [](auto& b) { b.effective_threads = 5; }, K::InvalidArgument,
         "on-the-fly effective query construction threads must be in the positive requested domain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh binding for each row: the call consumes it by move, and an edit must not carry
        // over into the next row.
        LaneCatalogBinding b = sound_binding();
        c.change(b);
        const Result<OnTheFlyLaneState> lane = bind_lane_catalogs_to_seed(std::move(b));
        ASSERT_FALSE(lane.has_value());
        EXPECT_EQ(lane.error().kind, c.kind);
        EXPECT_EQ(lane.error().message, c.message);
    }
}

TEST(OnTheFlyLaneTest, BindingLoadsTheProjectedValuesAndKeepsBothThreadCounts) {
    // Runtime slot 0 holds 7.0 and is projected onto the imaginary part of parameter 0, so the
    // default {1.0, 0.0} loads as {1.0, 7.0}. Parameter 1 has no projection entry and keeps {0.5,
    // -0.25}.
    const Result<OnTheFlyLaneState> lane = bind_lane_catalogs_to_seed(sound_binding());
    ASSERT_TRUE(lane.has_value()) << lane.error().message;
    const std::vector<std::complex<double>> loaded(lane->families.parameter_state().begin(),
                                                   lane->families.parameter_state().end());
    EXPECT_EQ(loaded, (std::vector<std::complex<double>>{{1.0, 7.0}, {0.5, -0.25}}));
    // The load done by the binding is the first change of the parameter state, hence version 1;
    // the generation does not move with it.
    EXPECT_EQ(lane->families.parameter_version(), 1u);
    EXPECT_EQ(lane->families.generation(), 0u);
    EXPECT_EQ(lane->requested_construction_threads, 4u);
    EXPECT_EQ(lane->effective_construction_threads, 2u);
    EXPECT_EQ(*lane->runtime_parameter_values, std::vector<double>{7.0});

    // A lane without parameters is valid. The count and the defaults have to go to zero together,
    // since a size that differs from the count is refused, and the projection goes too because its
    // entry points at parameter 0.
    LaneCatalogBinding empty = sound_binding();
    empty.catalogs.prepared_parameter_count = 0;
    empty.prepared_defaults.clear();
    empty.projection.clear();
    empty.runtime_values.clear();
    const Result<OnTheFlyLaneState> bare = bind_lane_catalogs_to_seed(std::move(empty));
    ASSERT_TRUE(bare.has_value()) << bare.error().message;
    EXPECT_TRUE(bare->families.parameter_state().empty());
}

TEST(OnTheFlyLaneTest, ParameterStateMovesItsVersionOnlyOnChange) {
    on_the_fly::QueryFamilyArena state;
    // Copies the state anew at each call, so the checks after a refused load see what the arena
    // holds at that moment.
    const auto values_of = [&] {
        return std::vector<std::complex<double>>(state.parameter_state().begin(), state.parameter_state().end());
    };
    const std::vector<std::complex<double>> values = {{1.0, 0.0}};
    ASSERT_TRUE(state.load_query_family_parameters(values).has_value());
    // Loading the same values again succeeds but is no change, so the version stays at 1.
    ASSERT_TRUE(state.load_query_family_parameters(values).has_value());
    EXPECT_EQ(state.parameter_version(), 1u);
    // 0.0 and -0.0 compare equal although their bits differ; a bitwise comparison would move the
    // version to 2 here.
    const std::vector<std::complex<double>> signed_zero = {{1.0, -0.0}};
    ASSERT_TRUE(state.load_query_family_parameters(signed_zero).has_value());
    EXPECT_EQ(state.parameter_version(), 1u);
    const std::vector<std::complex<double>> nan = {{NAN, 0.0}};
    const Status refused = state.load_query_family_parameters(nan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "on-the-fly recurrence: query-family parameter value is not finite");
    // A refused load leaves the earlier values in place.
    EXPECT_EQ(values_of(), values);
    // Puts the counter at the largest u64, where one more step would wrap to 0 and could repeat an
    // old version. The next changing load must fail instead and keep the old values.
    state.set_parameter_version_for_testing(std::numeric_limits<std::uint64_t>::max());
    const std::vector<std::complex<double>> other = {{2.0, 0.0}};
    const Status exhausted = state.load_query_family_parameters(other);
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error().message, "on-the-fly recurrence: query-family parameter version exceeds u64");
    EXPECT_EQ(values_of(), values);
}

TEST(OnTheFlyLaneTest, FamilyCountsFollowThePendingAndRetainedFamilies) {
    OnTheFlyLcState lc;
    OnTheFlyFamilyCounts none = count_on_the_fly_families(lc);
    EXPECT_EQ(none.pending_families + none.retained_families + none.retained_requests, 0u);
    EXPECT_FALSE(none.active_census);

    LcFamilyRecord retained;
    retained.arena_handle = std::pair<std::uint64_t, std::uint64_t>{3, 0};
    retained.queries.resize(3);
    // Two of the three entries name a destination and one is empty, so the record counts as three
    // requests but only two amplitude destinations.
    retained.projection = {0, std::nullopt, 1};
    retained.census = on_the_fly::QueryFamilyCensus{};
    retained.census->query_count = 2;
    lc.retained.push_back(retained);
    // Selecting index 0 of the retained list makes that family the active one, and its census is
    // the one reported.
    lc.selected = 0;
    OnTheFlyFamilyCounts one = count_on_the_fly_families(lc);
    EXPECT_EQ(one.retained_families, 1u);
    EXPECT_EQ(one.retained_executor_handles, 1u);
    EXPECT_EQ(one.retained_requests, 3u);
    EXPECT_EQ(one.retained_amplitude_destinations, 2u);
    ASSERT_TRUE(one.active_census);
    EXPECT_EQ(one.active_census->query_count, 2u);

    // A pending all-zero family is the active one and keeps no census.
    LcFamilyRecord zero;
    zero.queries.resize(1);
    zero.projection = {std::nullopt};
    // The retained family is still there and still selected. The pending one takes over as active,
    // yet its single query is not added to the retained requests, which stay at 3.
    lc.pending = zero;
    OnTheFlyFamilyCounts pending = count_on_the_fly_families(lc);
    EXPECT_EQ(pending.pending_families, 1u);
    EXPECT_EQ(pending.retained_requests, 3u);
    EXPECT_FALSE(pending.active_census);
}

TEST(OnTheFlyLaneTest, WorkerBudgetIsAtLeastOneAndAtMostRequested) {
    for (const std::uint32_t requested : {1u, 2u, 4u, 1024u}) {
        const std::uint32_t budget = on_the_fly_worker_budget(requested);
        EXPECT_GE(budget, 1u);
        EXPECT_LE(budget, requested);
    }
    // The lower bound of one holds for a positive request only: a request of 0 gives 0.
    EXPECT_EQ(on_the_fly_worker_budget(1), 1u);
    EXPECT_EQ(on_the_fly_worker_budget(0), 0u);
}

// Under taskset the budget follows the affinity mask, not the machine's CPU
// count: pin this thread to one CPU of its mask and ask for many workers.
TEST(OnTheFlyLaneTest, WorkerBudgetFollowsTheAffinityMask) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // A cpu_set_t has CPU_SETSIZE bits, 1024 with glibc, so a request of 4096 exceeds any count it
    // can hold and the mask alone decides the budget.
    const int usable = CPU_COUNT(&saved);
    EXPECT_EQ(available_parallelism(), static_cast<std::uint32_t>(usable));
    EXPECT_EQ(on_the_fly_worker_budget(4096), static_cast<std::uint32_t>(usable));
    // CPU 0 may lie outside the mask, as under a taskset of CPUs 4 and 5, where this search gives
    // 4. Pinning to a CPU the thread may not use would fail.
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
        if (CPU_ISSET(cpu, &saved)) first = cpu;
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // The budget is only stored here and is checked after the saved mask is back, so the pin
    // covers nothing but this one call.
    const std::uint32_t pinned = on_the_fly_worker_budget(4096);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace corvesta::on_the_fly_lane
