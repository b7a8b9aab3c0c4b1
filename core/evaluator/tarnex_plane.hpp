// The one configuration of a JIT plane application that the runtime runs:
// the descriptor (TarnexPlaneApplicationManifest) must announce exactly it,
// with the caller's complex counts and optimisation level, or the artifact
// is refused with one message that names no rule.
#pragma once

#include <cstdint>

#include "core/evaluator/descriptors.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

inline constexpr std::string_view kTarnexPlaneApplicationAbi = "pyvorantel-tarnex-plane-application-v2";
inline constexpr std::string_view kTarnexApplicationStorageAbi = "tarnex-application-storage-v3";

// Keys only "triple", "word_bits", "endianness", "cpu_features"; "word_bits"
// the integer 64 and "endianness" "little" (both required); "triple" a
// nonempty text without NUL; "cpu_features" nonempty texts without NUL,
// strictly ascending.
[[nodiscard]] bool check_plane_application_target(const json::Value& target) noexcept;

// Integrity for counts of 2^63 or more; otherwise nothing, or Compatibility
// "TarnEx plane application metadata is incompatible; regenerate the
// artifact".
[[nodiscard]] Status validate_tarnex_plane_application_metadata(const TarnexPlaneApplicationManifest& app,
                                                                std::uint64_t input_complex_count,
                                                                std::uint64_t output_complex_count,
                                                                std::uint8_t optimization_level);

}  // namespace corvesta::evaluator
