// Fixture access shared by the physics tests: the "physics.json" documents
// under tests/fixtures/physics, read as text and as validated records.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/physics/physics_json.hpp"
#include "core/physics/validation.hpp"

namespace corvesta::physics::testing {

inline std::string fixture_text(const std::string& name) {
    const char* root = std::getenv("CORVESTA_SOURCE_DIR");
    const std::string path = std::string(root ? root : ".") + "/tests/fixtures/physics/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();  // files end with a line feed
    return text;
}

inline ProcessPhysics fixture_physics(const std::string& name) {
    auto physics = parse_runtime_physics(fixture_text(name), "processes/" + name);
    EXPECT_TRUE(physics.has_value()) << (physics ? "" : physics.error().message);
    return physics ? *physics : ProcessPhysics{};
}

// Replaces the first occurrence of `from` (which must occur) by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "missing " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace corvesta::physics::testing
