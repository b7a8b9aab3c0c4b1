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
        EXPECT_EQ(r.error().message, "direct recurrence workspace of " + std::to_string(mib) +
                                         " MiB exceeds the limit of 16384 MiB");
    }
    EXPECT_EQ(direct_workspace_budget_bytes(0).error(), CorvestaError::invalid_argument("workspace MiB must be positive"));
    // The tile derivation refuses before any allocation is sized from it.
    EXPECT_EQ(direct_runtime_tile_points(64, 4u << 20, 10, 4, 10).error().kind, CorvestaErrorKind::Artifact);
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
