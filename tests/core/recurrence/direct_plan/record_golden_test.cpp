// Stored bytes and digests of the binary records, held against golden files
// under tests/fixtures/records/.  A stored plan or dispatch outlives the
// release that wrote it, so its bytes, its runtime-layout digest and its
// closure-proof digests are formats: any change of field order, width or
// padding shows here as a named byte offset, not as a silently different
// file.  Each golden file is lowercase hex, wrapped at 64 characters.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/digest.hpp"
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "tests/core/recurrence/direct_helicity_dispatch/helicity_dispatch_fixture.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/support/outcome_golden.hpp"

namespace corvesta {
namespace {

std::filesystem::path golden_dir() {
    const char* root = std::getenv("CORVESTA_SOURCE_DIR");
    return std::filesystem::path(root != nullptr ? root : ".") / "tests" / "fixtures" / "records";
}

// The file's hex with line breaks removed; empty when it cannot be read.
std::string read_golden(const std::string& name) {
    std::ifstream in(golden_dir() / name);
    std::string hex, line;
    while (std::getline(in, line)) hex += line;
    return hex;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Names the first differing byte, so a moved field reads as an offset.
void expect_golden(const std::string& name, std::span<const std::uint8_t> bytes) {
    SCOPED_TRACE(name);
    const std::string expected = read_golden(name);
    ASSERT_FALSE(expected.empty()) << "golden file " << (golden_dir() / name) << " is missing";
    const std::string actual = hex_of(bytes);
    if (actual == expected) return;
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    ADD_FAILURE() << fmt::format("{} differs from its golden file at byte {} ({} bytes, golden {})", name, at / 2,
                                 actual.size() / 2, expected.size() / 2);
}

struct PlanCase {
    std::string_view name;
    DirectRecurrencePlanParts (*parts)();
};

constexpr PlanCase kPlans[] = {
    {"topology_replay", test::topology_replay_parts},
    {"all_flow_union", test::all_flow_union_parts},
};

TEST(RecordGolden, DirectPlanBytesAndDigests) {
    for (const PlanCase& c : kPlans) {
        SCOPED_TRACE(c.name);
        auto plan = DirectRecurrencePlan::from_parts(c.parts());
        ASSERT_TRUE(plan) << plan.error().message;
        const auto bytes = encode_direct_plan_bytes(*plan);
        ASSERT_TRUE(bytes) << bytes.error().message;
        expect_golden(fmt::format("direct_plan_{}.hex", c.name), *bytes);

        const DirectRecurrencePlanParts& p = plan->parts();
        expect_golden(fmt::format("direct_plan_{}.runtime_layout.hex", c.name), plan->runtime_layout_digest());
        expect_golden(fmt::format("direct_plan_{}.closure_proof.hex", c.name),
                      p.closure_proof_semantic_completeness_digest);
        expect_golden(fmt::format("direct_plan_{}.candidate_domain.hex", c.name), p.closure_candidate_domain_digest);
        for (const auto& t : p.three_line_certificates) {
            const auto digest = three_line_traversal_digest(t.fields);
            ASSERT_TRUE(digest) << digest.error().message;
            expect_golden(fmt::format("direct_plan_{}.three_line.hex", c.name), *digest);
        }
        // The decoded plan is the same plan: its bytes are the golden ones too.
        const auto decoded = decode_direct_plan(*bytes);
        ASSERT_TRUE(decoded) << decoded.error().message;
        expect_golden(fmt::format("direct_plan_{}.hex", c.name), *encode_direct_plan_bytes(*decoded));
    }
}

TEST(RecordGolden, HelicityDispatchBytes) {
    auto plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    ASSERT_TRUE(plan) << plan.error().message;
    const auto dispatch = test::all_flow_union_dispatch(*plan);
    const auto bytes = encode_helicity_dispatch_bytes(dispatch);
    expect_golden("helicity_dispatch_all_flow_union.hex", bytes);
    const auto decoded = decode_helicity_dispatch(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    expect_golden("helicity_dispatch_all_flow_union.hex", encode_helicity_dispatch_bytes(*decoded));
}

// What the decoder makes of every cut and every one-byte change of the
// dispatch: which check fires first, and in which words.
TEST(RecordGolden, HelicityDispatchEveryCutAndByteChange) {
    auto plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    ASSERT_TRUE(plan) << plan.error().message;
    const auto bytes = encode_helicity_dispatch_bytes(test::all_flow_union_dispatch(*plan));
    const std::string table = test_golden::outcome_table(bytes, [](std::span<const std::uint8_t> b) {
        return test_golden::describe<DirectHelicityDispatch>(decode_helicity_dispatch(b), [](const auto& d) {
            return std::to_string(d.parts().dispatches.size()) + " dispatches";
        });
    });
    test_golden::expect_matches_golden(table,
                                       "tests/core/recurrence/direct_plan/golden/helicity_dispatch_outcomes.txt");
}

}  // namespace
}  // namespace corvesta
