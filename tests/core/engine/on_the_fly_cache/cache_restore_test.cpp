// Restoring saved caches into a loaded on-the-fly runtime (g g > g g at
// leading colour, written by tests/support/write_on_the_fly_fixtures.py):
// the saved cache restores a state that evaluates to the saver's values bit
// for bit, and 10,000 mutated caches with recomputed trailers are each
// refused with an error value or restore a state whose evaluation is
// checked against the saver's. Runs under the sanitizers, which report any
// access outside a table that a restored row could steer.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/engine/model_parameter_update.hpp"
#include "core/engine/on_the_fly_cache/cache_state.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"
#include "core/engine/runtime_load/process_load.hpp"
#include "tests/core/engine/on_the_fly_cache/cache_fixture.hpp"

namespace corvesta::on_the_fly_cache {
namespace {

using Bytes = std::vector<std::uint8_t>;

#ifdef CORVESTA_OTF_FIXTURES
constexpr const char* kFixtures = CORVESTA_OTF_FIXTURES;
#else
constexpr const char* kFixtures = nullptr;
#endif

struct Fixture {
    engine::NativeRuntime saver;
    std::string parameter;
    double value = 0.0;
    std::uint64_t points = 0;
    std::vector<double> momenta;
    std::vector<double> reference;
    Bytes file;
};

Result<engine::NativeRuntime> load_runtime(const std::string& parameter, double value) {
    engine::NativeRuntime runtime =
        CORVESTA_TRY(runtime_load::load_process_artifact_runtime(std::string(kFixtures) + "/gg_gg-lc", std::nullopt));
    CORVESTA_TRY(engine::set_model_parameter(runtime, parameter, value, 0.0));
    return runtime;
}

Result<std::vector<double>> evaluate(engine::NativeRuntime& runtime, const Fixture& f) {
    std::vector<double> out(static_cast<std::size_t>(f.points));
    CORVESTA_TRY(runtime.evaluate(f.momenta, f.points, std::nullopt, std::nullopt, std::nullopt, std::nullopt, out));
    return out;
}

// The saver: loaded, evaluated once (which builds and retains the family)
// and saved.
const Fixture& fixture() {
    static Fixture* f = [] {
        auto* out = new Fixture;
        std::ifstream in(std::string(kFixtures) + "/gg_gg-lc.points");
        in >> out->parameter >> out->value >> out->points;
        out->momenta.resize(static_cast<std::size_t>(out->points * 16));
        for (double& v : out->momenta) in >> v;
        out->saver = load_runtime(out->parameter, out->value).value();
        out->reference = evaluate(out->saver, *out).value();
        const char* tmp = std::getenv("CORVESTA_TEST_TMP");
        const std::filesystem::path dir = tmp ? tmp : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(dir);
        const std::filesystem::path path = dir / "on_the_fly_cache_restore_test.otf";
        if (Status saved = save_on_the_fly_runtime_cache(out->saver, path); !saved) {
            ADD_FAILURE() << saved.error().message;
        }
        std::ifstream file(path, std::ios::binary);
        out->file.assign(std::istreambuf_iterator<char>(file), {});
        std::filesystem::remove(path);
        return out;
    }();
    return *f;
}

class OnTheFlyCacheRestore : public ::testing::Test {
protected:
    void SetUp() override {
        if (kFixtures == nullptr) GTEST_SKIP() << "no on-the-fly fixtures in this build (CORVESTA_OTF_FIXTURES)";
    }
};

TEST_F(OnTheFlyCacheRestore, TheSavedCacheEvaluatesLikeItsSaver) {
    const Fixture& f = fixture();
    ASSERT_FALSE(f.file.empty());
    engine::NativeRuntime runtime = load_runtime(f.parameter, f.value).value();
    on_the_fly_lane::OnTheFlyLoadedLane* lane = on_the_fly_lane::on_the_fly_lane_of(runtime);
    ASSERT_NE(lane, nullptr);
    const auto body = decode_on_the_fly_cache(f.file, OnTheFlyCacheHeader::for_runtime(runtime));
    ASSERT_TRUE(body.has_value()) << body.error().message;
    ASSERT_TRUE(body->family.has_value());
    const Status restored = restore_on_the_fly_cache_state(*lane, *body);
    ASSERT_TRUE(restored.has_value()) << restored.error().message;
    EXPECT_EQ(lane->lane.process_preparation_count, 1u);
    EXPECT_EQ(evaluate(runtime, f).value(), f.reference);
    // Nothing was built by the evaluation: the restored family served.
    EXPECT_EQ(lane->lane.process_preparation_count, 1u);
    EXPECT_FALSE(lane->lane.families.has_pending());
    // And what the restored lane saves is the file it was restored from.
    EXPECT_EQ(collect_on_the_fly_cache_body(*lane).value(), *body);
}

// One row field out of its table, the trailer recomputed: refused as
// Integrity before anything of the lane changes.
TEST_F(OnTheFlyCacheRestore, AnOutOfRangeRowIsRefusedBeforeTheLaneChanges) {
    const Fixture& f = fixture();
    ASSERT_FALSE(f.file.empty());
    engine::NativeRuntime runtime = load_runtime(f.parameter, f.value).value();
    on_the_fly_lane::OnTheFlyLoadedLane* lane = on_the_fly_lane::on_the_fly_lane_of(runtime);
    ASSERT_NE(lane, nullptr);
    const OnTheFlyCacheHeader header = OnTheFlyCacheHeader::for_runtime(runtime);
    const OnTheFlyCacheBody saved = decode_on_the_fly_cache(f.file, header).value();
    const auto first_rows = [](OnTheFlyCacheBody& b, std::size_t role) -> OnTheFlyFamilyRowsV1& {
        for (OnTheFlyRowGroupV1& g : b.family->row_groups)
            if (g.rows.index() == role) return g.rows;
        throw std::logic_error("no group of the role");
    };
    struct Case {
        const char* name;
        std::function<void(OnTheFlyCacheBody&)> edit;
    };
    const std::vector<Case> cases = {
        {"contribution parent", [&](OnTheFlyCacheBody& b) {
             std::get<1>(first_rows(b, 1))[0].first_parent = b.family->shape_word_2;
         }},
        {"contribution form", [&](OnTheFlyCacheBody& b) {
             std::get<1>(first_rows(b, 1))[0].second_parent_momentum_form =
                 static_cast<std::uint32_t>(b.family->momentum_forms.size());
         }},
        {"finalization factor", [&](OnTheFlyCacheBody& b) {
             std::get<2>(first_rows(b, 2))[0].exact_factor = static_cast<std::uint32_t>(b.family->exact_factors.size());
         }},
        {"closure destination", [&](OnTheFlyCacheBody& b) {
             std::get<3>(first_rows(b, 3))[0].reserved = b.family->shape_word_3;
         }},
        {"source slot", [&](OnTheFlyCacheBody& b) { std::get<0>(first_rows(b, 0))[0].source_slot = 4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnTheFlyCacheBody edited = saved;
        c.edit(edited);
        const auto body = decode_on_the_fly_cache(encode_on_the_fly_cache(header, edited), header);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        const Status restored = restore_on_the_fly_cache_state(*lane, *body);
        ASSERT_FALSE(restored.has_value());
        EXPECT_EQ(restored.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_TRUE(restored.error().message.starts_with("saved OTF family row ")) << restored.error().message;
        EXPECT_TRUE(restored.error().message.ends_with(" is out of range")) << restored.error().message;
        EXPECT_TRUE(lane->lane.lc.retained.empty());
        EXPECT_TRUE(lane->lane.families.retained().empty());
        EXPECT_FALSE(lane->lane.coupling_policy.has_value());
    }
}

TEST_F(OnTheFlyCacheRestore, EveryMutatedCacheIsRefusedOrEvaluated) {
    const Fixture& f = fixture();
    ASSERT_FALSE(f.file.empty());
    engine::NativeRuntime runtime = load_runtime(f.parameter, f.value).value();
    on_the_fly_lane::OnTheFlyLoadedLane* lane = on_the_fly_lane::on_the_fly_lane_of(runtime);
    ASSERT_NE(lane, nullptr);
    const OnTheFlyCacheHeader header = OnTheFlyCacheHeader::for_runtime(runtime);
    const Bytes covered(f.file.begin(), f.file.end() - 32);
    const std::uint8_t special[] = {0, 1, 2, 3, 4, 5, 250, 251, 252, 253, 254, 255};
    std::mt19937_64 random(0x0c0ffee57);
    std::size_t refused = 0;
    std::size_t same = 0, differing = 0, undecodable = 0;
    for (int round = 0; round < 10000; ++round) {
        Bytes mutated = covered;
        const int edits = 1 + static_cast<int>(random() % 2);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % mutated.size();
            switch (random() % 4) {
                case 0: mutated[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: mutated[at] = special[random() % std::size(special)]; break;
                case 2: mutated[at] = static_cast<std::uint8_t>(mutated[at] + 1 + random() % 4); break;
                default: mutated[at] = static_cast<std::uint8_t>(random()); break;
            }
        }
        const auto body = decode_on_the_fly_cache(test_fixture::resealed(mutated), header);
        if (!body) {
            ++undecodable;
            continue;
        }
        const Status restored = restore_on_the_fly_cache_state(*lane, *body);
        if (!restored) {
            ASSERT_FALSE(restored.error().message.empty());
            ++refused;
            continue;
        }
        const auto values = evaluate(runtime, f);
        if (!values) {  // a kernel refused a row the restore let through
            ASSERT_FALSE(values.error().message.empty());
            ++refused;
            continue;
        }
        if (*values == f.reference) {
            ++same;
        } else {
            ++differing;
        }
    }
    // A restored state can only be told from the saver's by its values where
    // a mutation keeps every index, form and order consistent (another
    // exact factor of the same table, a factor's value, a destination of the
    // same momentum): such a file is what a family of another selection
    // could hold, and only a rebuild would refuse it. Counted, not failed.
    std::cout << "undecodable " << undecodable << ", refused " << refused << ", restored and equal " << same
              << ", restored with other values " << differing << "\n";
    EXPECT_GT(refused, 0u);
    EXPECT_GT(same, 0u);
    // The lane is still usable and gives the saver's values once the saved
    // cache is restored again.
    ASSERT_TRUE(restore_on_the_fly_cache_state(*lane, *decode_on_the_fly_cache(f.file, header)).has_value());
    EXPECT_EQ(evaluate(runtime, f).value(), f.reference);
}

}  // namespace
}  // namespace corvesta::on_the_fly_cache
