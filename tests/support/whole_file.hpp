// A whole file's bytes for the tests, read a block at a time: through
// std::istreambuf_iterator the tests (compiled at -Og) took some 40 ns a
// byte, most of a test that reads back three 16 MB containers and a
// noticeable part of those that read the generator's kept texts (up to
// 8 MB).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace corvesta::test_support {

// None when the file cannot be opened.
template <class Container>
inline std::optional<Container> read_whole_file_as(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    Container out;
    std::error_code unknown;
    if (const std::uintmax_t size = std::filesystem::file_size(path, unknown); !unknown) out.reserve(size);
    char block[1 << 16];
    for (;;) {
        const std::streamsize got = in.rdbuf()->sgetn(block, sizeof block);
        if (got <= 0) break;
        out.insert(out.end(), block, block + got);
    }
    return out;
}

// Empty when the file cannot be opened.
inline std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
    return read_whole_file_as<std::vector<std::uint8_t>>(path).value_or(std::vector<std::uint8_t>());
}

inline std::string read_whole_text(const std::filesystem::path& path) {
    return read_whole_file_as<std::string>(path).value_or(std::string());
}

}  // namespace corvesta::test_support
