// What a described record stores (or its digest absorbs) through the
// little-endian writer, for the tests of the record kinds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/foundations/fixed_record.hpp"

namespace corvesta::testing {

template <class R>
std::vector<std::uint8_t> stored_bytes(const R& r, CursorFault fault, bool digest = false) {
    std::vector<std::uint8_t> out;
    auto w = append_writer(out, fault);
    const Status s = digest ? absorb_record(w, r) : write_record(w, r);
    EXPECT_TRUE(s);
    return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace corvesta::testing
