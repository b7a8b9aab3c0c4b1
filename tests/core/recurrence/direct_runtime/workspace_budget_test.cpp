#include "core/recurrence/direct_runtime/workspace_budget.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvesta::recurrence::direct_runtime {
namespace {

TEST(DirectWorkspaceBudgetTest, RefusesWorkspacesAboveTheLimit) {
    EXPECT_EQ(direct_workspace_budget_bytes(1).value(), 1048576u);
    EXPECT_EQ(direct_workspace_budget_bytes(16384).value(), 16ull << 30);
    for (std::uint32_t mib : {16385u, 1u << 30, std::numeric_limits<std::uint32_t>::max()}) {
        SCOPED_TRACE(mib);
        const auto r = direct_workspace_budget_bytes(mib);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(r.error().message,
                  "direct recurrence workspace of " + std::to_string(mib) + " MiB exceeds the limit of 16384 MiB");
    }
    EXPECT_EQ(direct_workspace_budget_bytes(0).error(),
              CorvestaError::invalid_argument("workspace MiB must be positive"));
    // The tile derivation refuses before any allocation is sized from it.
    EXPECT_EQ(direct_runtime_tile_points(64, 4u << 20, 10, 4, 10).error().kind, CorvestaErrorKind::Artifact);
}

TEST(DirectWorkspaceBudgetTest, RefusesADerivedWorkspaceAboveTheLimit) {
    // Every tile holds at least 8 points whatever the budget, so a plan with
    // enough scalars per point derives a workspace past the limit from a
    // budget of 1 MiB.  2^28 scalars per point: 8 points take 16 GiB exactly.
    constexpr std::uint64_t kAtLimit = (1ull << 28) - 4;
    EXPECT_EQ(direct_runtime_tile_points(64, 1, kAtLimit, 4, 64).value(), 8u);
    struct Case {
        std::uint32_t requested, mib;
        std::uint64_t planes, momenta;
        std::uint64_t expected_mib;
    };
    // 8 × (2^28 + 1) × 8 bytes is 16 GiB and 64 bytes: rounded up to 16385 MiB.
    for (const Case& c :
         {Case{64, 1, kAtLimit, 5, 16385}, Case{1, 1, 1ull << 32, 0, 262144}, Case{64, 16384, 1ull << 29, 0, 32768}}) {
        SCOPED_TRACE(c.planes);
        const auto r = direct_runtime_tile_points(c.requested, c.mib, c.planes, c.momenta, 64);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  CorvestaError::artifact("direct recurrence workspace of " + std::to_string(c.expected_mib) +
                                          " MiB exceeds the limit of 16384 MiB"));
    }
}

TEST(DirectWorkspaceBudgetTest, TellsAnOversizedWorkspaceWhole) {
    // A workspace of up to 2^32 points of 2^64 − 1 scalars each: its MiB,
    // rounded up, pass 2^64 from 131080 points on and are told in full
    // (the figures from Python's integers).
    struct Case {
        std::uint32_t points;
        const char* mib;
    };
    for (const Case& c :
         {Case{8, "1125899906842624"}, Case{131072, "18446744073709551615"}, Case{131080, "18447869973616394239"},
          Case{std::numeric_limits<std::uint32_t>::max(), "604462909807314587320320"}}) {
        SCOPED_TRACE(c.points);
        EXPECT_EQ(check_direct_workspace_scalars(c.points, std::numeric_limits<std::uint64_t>::max()).error(),
                  CorvestaError::artifact(std::string("direct recurrence workspace of ") + c.mib +
                                          " MiB exceeds the limit of 16384 MiB"));
    }
}

TEST(DirectWorkspaceBudgetTest, CacheFittedTile) {
    struct Case {
        std::uint32_t requested, mib;
        std::uint64_t planes, momenta, resident;
        std::uint32_t expected;
    };
    // 4 MiB / (8 R): 40 → 32, 12 → 8, R past 4 MiB → 8; a budget tile of 16 caps 32.
    for (const Case& c : {Case{1000, 64, 100, 8, 4194304 / 8 / 40, 32}, Case{1000, 64, 100, 8, 4194304 / 8 / 12, 8},
                          Case{1000, 64, 100, 8, 1u << 20, 8}, Case{16, 64, 100, 8, 4194304 / 8 / 40, 16}}) {
        SCOPED_TRACE(c.resident);
        EXPECT_EQ(direct_runtime_tile_points(c.requested, c.mib, c.planes, c.momenta, c.resident).value(), c.expected);
    }
    EXPECT_EQ(direct_runtime_tile_points(8, 1, 10, 4, 0).error(),
              CorvestaError::invalid_argument("split-complex per-point bytes overflow usize"));
}

}  // namespace
}  // namespace corvesta::recurrence::direct_runtime
