// The JIT application file: a compiled application stored without machine
// code (packed configuration, the program's counts, constants and function
// names, the finished IR and the real-valued locations), rebuilt on the host
// that reads it.
//
// Images come from artifacts and from files anyone may have written, so the
// reader trusts none of it: every count is bounded by the bytes that remain
// before anything is allocated, byte code that does not decode is refused
// (not cut short), and every Stack, Mem and Param index, constant index,
// register and jump target of the IR is checked against the frame, the row,
// the parameter buffer, the constant table and the labels before the
// application is assembled or any code is built. A compiler type whose code
// generator this processor lacks (arm, riscv) and an image asking for huge
// pages on a host that has none are refused too.
//
// `save_application` publishes atomically: the image is written to a fresh
// temporary file beside the destination, given mode 0644, synced and renamed
// over it, so a failed save leaves the old file (or none), never a partial
// image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jit/compiler/program.hpp"

namespace corvesta::jit {

inline constexpr std::uint64_t kApplicationMagic = 0x40568795410d08e9ULL;
inline constexpr std::uint64_t kApplicationVersion = 3;
inline constexpr std::uint64_t kCompiledProgramMagic = 0xc2b244aefb8e4d5dULL;
inline constexpr std::uint64_t kConfigMagic = 0x802c3c77c7422e70ULL;
inline constexpr std::uint64_t kProgramMagic = 0x12f21e25abe627bcULL;
inline constexpr std::uint64_t kMirMagic = 0x876a9b6323b00c9eULL;

// Code-flag bits of the image.
inline constexpr std::uint64_t kImageScalarCode = 0x1;
inline constexpr std::uint64_t kImageFastCode = 0x2;
inline constexpr std::uint64_t kImageSimdCode = 0x4;

// The image of an application. Refuses a used function name of 256 bytes
// or more, which the one-byte length cannot hold.
[[nodiscard]] Result<std::vector<std::uint8_t>> write_application_image(const Application& app);

// Rebuilds an application from an image; `defuns` (may be null) becomes the
// configuration's user-function set, shared. The words its counts size (the
// memory row, the parameter buffer and the frame together) may exceed the
// image's length in bytes by at most 2^20; the IR is checked against them.
[[nodiscard]] Result<Application> read_application_image(std::span<const std::uint8_t> bytes,
                                                         std::shared_ptr<const Defuns> defuns);
// The same, for an image that may be followed by other bytes: `consumed`
// receives the image's length (set only on success).
[[nodiscard]] Result<Application> read_application_image(std::span<const std::uint8_t> bytes,
                                                         std::shared_ptr<const Defuns> defuns, std::size_t& consumed);

// Writes the image to `path` atomically with mode 0644.
[[nodiscard]] Status save_application(const Application& app, const std::string& path);

// Reads an image file (opened read-only, closed on every path).
[[nodiscard]] Result<Application> load_application(const std::string& path, std::shared_ptr<const Defuns> defuns);

// The checks an image's IR passes before anything is built from it: the
// byte code decodes whole; every location lies inside its area (the frame of
// `stack_words`, the memory row, the parameter buffer); every constant index
// is in the IR's table; every general register is one the code generators
// have; every jump and branch names a label of the program. Jumps back are
// allowed: "Sum" and "Product" loops and a model's own labels close with
// them, and their turns depend on the values run, so a loaded program may
// run as long as the program it was saved from.
[[nodiscard]] Status check_stored_ir(const Mir& mir, const ProgramCounts& counts, std::uint64_t stack_words);

}  // namespace corvesta::jit
