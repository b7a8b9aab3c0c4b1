// The load-time proof check of a compiled plan's helicity recurrence. The
// artifact states which currents and amplitude roots replay one
// representative up to a complex factor, how the source currents map onto
// the helicity states of the legs, which complete selector domains vanish by
// structure and, optionally, how the helicity sum is materialised on the
// final plan; none of it is trusted. The check crosses every source's
// declared states first, then checks the manifest against itself and against
// the final plan (or, with a materialisation, against the plan through the
// proof-to-materialised map and the routes). The materialised selector
// schedules are checked afterwards, against the stage evaluators, when the
// compiled runtime is built (core/engine/evaluation).
#pragma once

#include <complex>
#include <string_view>

#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::runtime_load {

// Success for a plan without a helicity recurrence once every source's
// declared states cross; otherwise the first failing check (Artifact, the two
// contract versions Compatibility).
[[nodiscard]] Status cross_helicity_recurrence_sources(const manifest_records::ExecutionManifest& manifest);

// The shared small checks, each Artifact with the caller's label in its text.
[[nodiscard]] Status check_lowercase_sha256_digest(std::string_view text, std::string_view label);
[[nodiscard]] Status check_recurrence_factor(std::complex<double> factor, std::string_view label);
// p × e close to `expected` part by part, within max(|part|, 1) × 2^-46.
[[nodiscard]] bool factor_close(std::complex<double> a, std::complex<double> b, std::complex<double> expected);

}  // namespace corvesta::runtime_load
