// Reading a whole file into memory as an error value.
//
// A standard stream opened on a directory opens fine and then throws (or
// reads as empty) on its first read, so whole-file reads of artifact and
// user paths go through this reader instead: every failure, the open's or
// any read's, comes back as the system's error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta {

// The file's bytes, or a failure whose message is the system's error text
// alone ("Is a directory", "No such file or directory" ...); the caller
// frames it in its own message.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

}  // namespace corvesta
