#include "core/foundations/dense_code.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvesta {
namespace {

enum class Small : std::uint8_t { A = 0, B = 1, C = 2 };
enum class Wide : std::uint16_t { A = 0, B = 1, C = 2, D = 3 };

std::string shown(const Result<Small>& r) {
    return r ? std::to_string(static_cast<int>(*r)) : std::string(kind_name(r.error().kind)) + ": " + r.error().message;
}

// A code names an enumerator only up to the last one, whatever its width: a
// wide code whose low byte is in range (257, 65538) must not wrap into it.
TEST(DenseCode, BoundsTheCodeByTheLastEnumerator) {
    const struct {
        const char* label;
        std::uint64_t code;
        int expected;  // the enumerator's code, -1 for none
    } cases[] = {
        {"first", 0, 0},
        {"last", 2, 2},
        {"one past the last", 3, -1},
        {"low byte in range", 257, -1},
        {"low word in range", 65538, -1},
        {"largest", UINT64_MAX, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = dense_code<Small::C>(c.code);
        EXPECT_EQ(got ? static_cast<int>(*got) : -1, c.expected);
    }
    EXPECT_EQ(dense_code<Wide::D>(std::uint16_t{3}), Wide::D);
    EXPECT_EQ(dense_code<Wide::D>(std::uint16_t{4}), std::nullopt);
    static_assert(dense_code<Small::C>(std::uint8_t{1}) == Small::B);
}

TEST(DenseCode, RefusesWithTheCallersName) {
    EXPECT_EQ(shown(require_dense_code<Small::C>(std::uint8_t{2}, "small kind")), "2");
    EXPECT_EQ(shown(require_dense_code<Small::C>(std::uint8_t{255}, "small kind")),
              "InvalidArgument: unsupported small kind 255");
    EXPECT_EQ(shown(require_dense_code<Small::C>(std::uint64_t{4294967296}, "small kind")),
              "InvalidArgument: unsupported small kind 4294967296");
}

}  // namespace
}  // namespace corvesta
