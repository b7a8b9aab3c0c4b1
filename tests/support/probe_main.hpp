// What the command-line probes behind the Python tests share: the JSON string
// form of their output, the failure object, reading an input file whole and
// the usage line.
//
// A probe prints one JSON object a run; a failure of the code under test is
// {"ok": false, "kind": ..., "message": ...} with exit status 0, so that the
// Python side reads it as a result; a malformed command line exits with 2.
#pragma once

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/error.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::test_probe {

// A JSON string literal of `text`: quote and backslash escaped, every byte
// below 0x20 or above 0x7e as \u00XX (so the output stays ASCII).
inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Prints the failure object of `error`; the probe's exit status.
inline int report_error(const CorvestaError& error) {
    std::cout << fmt::format("{{\"ok\": false, \"kind\": \"{}\", \"message\": {}}}\n", kind_name(error.kind),
                             json_string(error.message));
    return 0;
}

// The bytes of the file at `path` (none when it cannot be opened).
inline std::vector<std::uint8_t> read_file(const std::string& path) {
    return corvesta::test_support::read_whole_file(path);
}

// Prints "usage: {line}" to standard error; the exit status of a malformed
// command line.
inline int usage(std::string_view line) {
    std::cerr << "usage: " << line << "\n";
    return 2;
}

}  // namespace corvesta::test_probe
