// What a decoder makes of every cut and every one-byte change of a valid
// payload, written as text and compared with a file kept in the source tree.
//
// A decoder's faults are part of its contract: which check fires first, and
// in which words, when a payload is cut short or one byte is wrong.  This
// walks a payload through every prefix and, at every offset, three byte
// values (0x00, 0xFF and the byte with its low bit flipped), and writes one
// line per run of neighbouring offsets with the same outcome:
//
//     cut 0-343 Compatibility: unsupported recurrence process-binding payload
//     xor01 88-119 Integrity: recurrence process-executor identities ...
//     ff 344 ok 4 executors
//
// (`ok`, followed by whatever summary of the decoded value the caller
// gives).  The file is written from the decoder as it stands
// when CORVESTA_WRITE_GOLDEN is set, and compared otherwise, so a rewrite of
// a decoder that moves one check or changes one word fails with the line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/error.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::test_golden {

// "ok ..." or "{kind}: {message}" for one decoding.
using Outcome = std::function<std::string(std::span<const std::uint8_t>)>;

template <class T>
std::string describe(const Result<T>& r, const std::function<std::string(const T&)>& ok) {
    if (r) return "ok " + ok(*r);
    return fmt::format("{}: {}", kind_name(r.error().kind), r.error().message);
}

// `cuts`: false where another test already predicts every cut's message.
inline std::string outcome_table(std::span<const std::uint8_t> valid, const Outcome& outcome, bool cuts = true) {
    std::ostringstream out;
    const auto runs = [&](std::string_view name, std::size_t n, const auto& at) {
        std::size_t start = 0;
        std::string current;
        for (std::size_t i = 0; i <= n; ++i) {
            std::string o = i < n ? at(i) : std::string();
            if (i > 0 && (i == n || o != current)) {
                out << name << ' ' << start;
                if (i - 1 != start) out << '-' << (i - 1);
                out << ' ' << current << '\n';
                start = i;
            }
            current = std::move(o);
        }
    };
    if (cuts) runs("cut", valid.size(), [&](std::size_t n) { return outcome(valid.first(n)); });
    std::vector<std::uint8_t> bytes(valid.begin(), valid.end());
    const auto changed = [&](std::size_t i, std::uint8_t v) {
        const std::uint8_t old = bytes[i];
        bytes[i] = v;
        std::string o = v == old ? std::string("unchanged") : outcome(bytes);
        bytes[i] = old;
        return o;
    };
    runs("00", bytes.size(), [&](std::size_t i) { return changed(i, 0x00); });
    runs("ff", bytes.size(), [&](std::size_t i) { return changed(i, 0xFF); });
    runs("xor01", bytes.size(), [&](std::size_t i) { return changed(i, bytes[i] ^ 0x01); });
    return out.str();
}

// Compares `table` with the file at `relative` (from the source tree), or
// writes it there when CORVESTA_WRITE_GOLDEN is set.
inline void expect_matches_golden(const std::string& table, const std::string& relative) {
    const char* root = std::getenv("CORVESTA_SOURCE_DIR");
    if (root == nullptr) GTEST_SKIP() << "CORVESTA_SOURCE_DIR is not set";
    const std::string path = std::string(root) + "/" + relative;
    if (std::getenv("CORVESTA_WRITE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << table;
        return;
    }
    const std::optional<std::string> read = corvesta::test_support::read_whole_file_as<std::string>(path);
    ASSERT_TRUE(read) << "no golden file " << path;
    const std::string& golden = *read;
    if (golden == table) return;
    // The first line that differs says which cut or change moved.
    std::istringstream want(golden), got(table);
    std::string w, g;
    for (int line = 1;; ++line) {
        const bool more_w = static_cast<bool>(std::getline(want, w));
        const bool more_g = static_cast<bool>(std::getline(got, g));
        if (!more_w && !more_g) break;
        if (w != g || more_w != more_g) {
            ADD_FAILURE() << relative << " line " << line << "\n  golden: " << (more_w ? w : "<end>")
                          << "\n  now:    " << (more_g ? g : "<end>");
            return;
        }
    }
}

// Compares `bytes` with the lowercase hex (64 characters a line) in the
// file at `relative`, or writes it there when CORVESTA_WRITE_GOLDEN is set;
// a difference names the first byte that moved.
inline void expect_bytes_match_golden(std::span<const std::uint8_t> bytes, const std::string& relative) {
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        hex += fmt::format("{:02x}", bytes[i]);
        if (i % 32 == 31 || i + 1 == bytes.size()) hex += '\n';
    }
    const char* root = std::getenv("CORVESTA_SOURCE_DIR");
    if (root == nullptr) GTEST_SKIP() << "CORVESTA_SOURCE_DIR is not set";
    const std::string path = std::string(root) + "/" + relative;
    if (std::getenv("CORVESTA_WRITE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << hex;
        return;
    }
    const std::optional<std::string> read = corvesta::test_support::read_whole_file_as<std::string>(path);
    ASSERT_TRUE(read) << "no golden file " << path;
    const std::string& golden = *read;
    if (golden == hex) return;
    const auto digits = [](std::string_view text) {
        std::string out;
        for (const char c : text)
            if (c != '\n') out += c;
        return out;
    };
    const std::string want = digits(golden), got = digits(hex);
    std::size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    ADD_FAILURE() << fmt::format("{} differs at byte {} ({} bytes, golden {})", relative, at / 2, got.size() / 2,
                                 want.size() / 2);
}

}  // namespace corvesta::test_golden
