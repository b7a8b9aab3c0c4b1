// The compiled-plane-arena-v1 contract over the refusal table of the
// test-side generator (tests/support/compiled_manifest.py): each single
// change to the plane-arena form of e+ e- → μ+ μ- is refused by the
// contract with exactly the kind and text of the first check it breaks,
// and the validation before it agrees on whether the rest of the manifest
// still holds. Rows the validation refuses reach the contract on their own:
// huge indices and ranges at the end of u64 must be refused without any
// out-of-bounds access (this test runs under the sanitizers).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/evaluation/plane_arena_contract.hpp"
#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/json/json.hpp"
#include "tests/support/compiled_generator.hpp"

namespace corvesta::evaluation {
namespace {

struct Row {
    std::string id;
    std::string kind;
    std::string message;
    bool validates = true;
    std::string manifest;
};

std::vector<Row> rows() {
    const std::string text = test_support::generator("plane_arena_refusals");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<Row> out;
    for (std::size_t k = 0; k + 1 < lines.size(); k += 2) {
        auto head = json::parse_value(lines[k]);
        if (!head || head->as_object() == nullptr) {
            ADD_FAILURE() << "unreadable refusal header: " << lines[k].substr(0, 200);
            return {};
        }
        const auto text_of = [&](std::string_view key) {
            const json::Value* v = head->as_object()->find(key);
            return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
        };
        const json::Value* validates = head->as_object()->find("validates");
        out.push_back({text_of("id"), text_of("kind"), text_of("message"),
                       validates != nullptr && validates->as_bool() != nullptr && *validates->as_bool(),
                       std::move(lines[k + 1])});
    }
    return out;
}

TEST(PlaneArenaContract, EveryRefusalGivesTheKindAndTextOfItsFirstBrokenCheck) {
    const std::vector<Row> table = rows();
    if (table.empty()) GTEST_SKIP() << "the generator did not run";
    for (const Row& row : table) {
        SCOPED_TRACE(row.id);
        auto manifest = manifest_records::read_execution_manifest_document(std::string_view(row.manifest));
        ASSERT_TRUE(manifest) << manifest.error().to_string();
        const Status valid = validation::validate_generic_dag_execution(*manifest);
        EXPECT_EQ(valid.has_value(), row.validates) << (valid ? std::string() : valid.error().message);
        auto arena = load_compiled_plane_arena(*manifest);
        ASSERT_FALSE(arena);
        EXPECT_EQ(kind_name(arena.error().kind), row.kind);
        EXPECT_EQ(arena.error().message, row.message);
    }
}

}  // namespace
}  // namespace corvesta::evaluation
