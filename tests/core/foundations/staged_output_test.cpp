// The staging buffer in front of an output: what reaches the output, in
// which pieces, and the count of accepted bytes.
#include "core/foundations/staged_output.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvesta {
namespace {

// Both tests build the stage with this fault maker, yet no expected message carries its prefix:
// the one failure checked is the output's own.
CorvestaError widget_fault(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("widget: {}", text));
}

TEST(StagedOutput, ForwardsWholeBuffersAndLargeRunsInOrder) {
    struct Case {
        std::string_view name;
        std::vector<std::size_t> writes;
        std::vector<std::size_t> forwarded;  // sizes the output saw, flush included
    };
    // With a buffer of 4, writes of 3 and 2 cannot share it (5 bytes), so the 3 staged bytes go
    // out first and the 2 wait for the flush. A run of 9 exceeds the buffer: the byte already
    // staged goes first to keep the order, then all 9 in one piece. Empty writes cause no call of
    // the output, not even at the flush.
    const Case cases[] = {
        {"fits", {1, 2, 1}, {4}},
        {"spills", {3, 2}, {3, 2}},
        {"large run after staged bytes", {1, 9, 2}, {1, 9, 2}},
        {"empty writes", {0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, 4> buffer{};
        StagedOutput staged(buffer, widget_fault);
        std::vector<std::uint8_t> sent, out;
        std::vector<std::size_t> pieces;
        const auto forward = [&](std::span<const std::uint8_t> b) -> Status {
            pieces.push_back(b.size());
            out.insert(out.end(), b.begin(), b.end());
            return {};
        };
        // Counts on across the writes of a row, so a lost, repeated or swapped byte shows when out
        // is compared with sent.
        std::uint8_t next = 0;
        for (const std::size_t n : c.writes) {
            std::vector<std::uint8_t> bytes(n);
            for (auto& b : bytes) b = next++;
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            ASSERT_TRUE(staged.write(bytes, forward));
        }
        ASSERT_TRUE(staged.flush(forward));
        EXPECT_EQ(out, sent);
        EXPECT_EQ(pieces, c.forwarded);
        EXPECT_EQ(staged.count(), sent.size());
    }
}

TEST(StagedOutput, OutputFailureStopsTheWrite) {
    // Three bytes exceed the buffer of 2, so the write itself has to call the output and must hand
    // back its error unchanged.
    std::array<std::uint8_t, 2> buffer{};
    StagedOutput staged(buffer, widget_fault);
    const auto refuse = [](std::span<const std::uint8_t>) -> Status { return fail_serialization("disk full"); };
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    const Status s = staged.write(bytes, refuse);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "disk full");
}

}  // namespace
}  // namespace corvesta
