// Current-component liveness of the compiled Direct-Arena: lifetimes from the
// stage programs' reads and writes, the packing into physical planes (the
// smallest free plane first, never a plane read at the position that
// produces the new value), and the refusals of broken programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/evaluation/compiled_current_liveness.hpp"

namespace corvesta::evaluation {
namespace {

CompiledLeafAccess leaf(std::vector<std::uint64_t> reads, std::vector<std::uint64_t> writes) {
    return {std::move(reads), std::move(writes), {}};
}

TEST(CompiledCurrentLiveness, PacksLifetimesIntoTheSmallestFreePlanes) {
    struct Case {
        std::string label;
        std::vector<std::vector<CompiledLeafAccess>> stages;
        std::vector<CompiledLeafAccess> amplitude;
        std::vector<std::uint64_t> sources;
        std::uint64_t count;
        std::vector<std::uint32_t> planes;
        std::uint32_t plane_count;
    };
    const std::uint32_t none = kNoPhysicalPlane;
    const std::vector<Case> cases = {
        // 0:[0,1], 1:[0,1], 2:[0,2], 3:[1,2]: 3 starts where 0 and 1 are still read.
        {"three sources, one stage", {{leaf({0, 1}, {3})}}, {leaf({2, 3}, {})}, {0, 1, 2}, 4, {0, 1, 2, 3}, 4},
        // 0:[0,1] frees its plane before 2 is produced at 2; 1 is read at 2.
        {"a freed plane is reused", {{leaf({0}, {1})}, {leaf({1}, {2})}}, {leaf({2}, {})}, {0}, 3, {0, 1, 0}, 2},
        // Component 3 is never produced: a zero component without a plane.
        // Source 2 is never read: it lives at position 0 alone, and 1,
        // produced at 1, takes its plane.
        {"a zero component", {{leaf({0}, {1})}}, {leaf({1}, {})}, {0, 2}, 4, {0, 1, 1, none}, 2},
        // A value nobody reads lives at its producer's position only.
        {"an unread output", {{leaf({0}, {1, 2})}}, {leaf({1}, {})}, {0}, 3, {0, 1, 2}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto liveness = assign_compiled_current_liveness(c.stages, c.amplitude, c.sources, c.count);
        ASSERT_TRUE(liveness) << liveness.error().message;
        EXPECT_EQ(liveness->physical_plane, c.planes);
        EXPECT_EQ(liveness->physical_plane_count, c.plane_count);
    }
}

TEST(CompiledCurrentLiveness, Refusals) {
    struct Case {
        std::string label;
        std::vector<std::vector<CompiledLeafAccess>> stages;
        std::vector<CompiledLeafAccess> amplitude;
        std::vector<std::uint64_t> sources;
        std::uint64_t count;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a stage reads what only it writes",
         {{leaf({0, 1}, {1})}},
         {},
         {0},
         2,
         "compiled Direct-Arena current stage input component 1 is absent or used before its producer"},
        {"two producers",
         {{leaf({0}, {1})}, {leaf({0}, {1})}},
         {},
         {0},
         2,
         "compiled Direct-Arena current stage output component 1 has multiple producers"},
        {"a source written by a stage",
         {{leaf({}, {0})}},
         {},
         {0},
         1,
         "compiled Direct-Arena current stage output component 0 has multiple producers"},
        {"a component beyond the storage",
         {{leaf({0}, {5})}},
         {},
         {0},
         2,
         "compiled Direct-Arena current stage output component 5 is out of bounds"},
        {"an amplitude read of nothing",
         {},
         {leaf({1}, {})},
         {0},
         2,
         "compiled Direct-Arena amplitude stage input component 1 is absent or used before its producer"},
        {"nothing live", {}, {}, {}, 3, "compiled Direct-Arena stage liveness has no live current components"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto liveness = assign_compiled_current_liveness(c.stages, c.amplitude, c.sources, c.count);
        ASSERT_FALSE(liveness);
        EXPECT_EQ(liveness.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(liveness.error().message, c.message);
    }
}

// The verification on its own catches assignments the scan never makes.
TEST(CompiledCurrentLiveness, VerificationRefusesAliasedPlanes) {
    const std::vector<std::vector<CompiledLeafAccess>> stages = {{leaf({0, 1}, {2})}};
    const std::vector<CompiledLeafAccess> amplitude = {leaf({2}, {})};
    const std::vector<CompiledCurrentLifetime> lifetimes = {{0, 0, 1}, {1, 0, 1}, {2, 1, 2}};
    struct Case {
        std::string label;
        CompiledCurrentLiveness liveness;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"two live sources on one plane",
         {{0, 0, 1}, 2},
         "compiled Direct-Arena live current components 0 and 1 alias physical plane"},
        {"a plane beyond the count",
         {{0, 1, 2}, 2},
         "compiled Direct-Arena liveness assignment exceeds physical storage"},
        {"an unassigned component",
         {{0, 1, kNoPhysicalPlane}, 3},
         "compiled Direct-Arena canonical current component 2 has no physical liveness assignment"},
        {"no planes", {{}, 0}, "compiled Direct-Arena current-liveness accounting is inconsistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Status s = verify_compiled_current_liveness(c.liveness, lifetimes, stages, amplitude);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.message);
    }
    const Status aliased = check_compiled_stage_aliasing("stage", {0, 1, 0}, {leaf({0}, {2})});
    ASSERT_FALSE(aliased);
    EXPECT_EQ(aliased.error().message, "stage aliases an input and output current component");
}

}  // namespace
}  // namespace corvesta::evaluation
