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
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/source_state.hpp"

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

// A source of the final plan as the proofs compare with it.
struct HelicityRuntimeSource {
    std::vector<physics::CrossedSourceState> declared_states;  // crossed, in SourceIR order
    physics::GenericSourceSpinState spin_state;
    std::uint64_t leg_label = 0;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
};

// The final plan as the proofs compare with it.
struct HelicityRuntimeSchema {
    const std::vector<generic_plan::GenericCurrentSlotManifest>* currents = nullptr;
    const std::vector<generic_plan::GenericAmplitudeRootManifest>* roots = nullptr;
    std::uint64_t legs = 0;
    std::map<std::uint64_t, HelicityRuntimeSource> sources;  // by current id
};

// A proof current's place in its recurrence class.
struct HelicityClassMember {
    std::complex<double> factor;
    std::uint64_t class_index = 0;
    std::uint64_t domain = 0;
};
// Keyed by proof current: the count is the document's.
using HelicityCurrentClassTable = std::map<std::uint64_t, HelicityClassMember>;

// What the materialisation checks read of the proofs checked before them.
struct HelicityProofContext {
    const helicity_lane::HelicityRecurrenceManifest& manifest;
    const HelicityRuntimeSchema& runtime;
    const HelicityCurrentClassTable& current_class;
    const std::set<std::uint64_t>& complete;          // complete selector domains
    const std::set<std::uint64_t>& structural_zeros;  // structural-zero selector domains
};

// The materialisation checks, run in this order by the load once the
// materialisation's header, counts and map bounds are checked (their
// indexing relies on that: every map entry below the final current count,
// the class and residual ids below the proof current count, the final root
// count equal to the plan's). The current-map checks return the final
// currents the residual proof currents become.
[[nodiscard]] Result<std::set<std::uint64_t>> check_helicity_proof_current_map(
    const HelicityProofContext& context,
    const helicity_lane::HelicityRecurrenceMaterializationManifest& materialization);
[[nodiscard]] Result<std::set<std::uint64_t>> check_retained_helicity_currents(
    const HelicityProofContext& context,
    const helicity_lane::HelicityRecurrenceMaterializationManifest& materialization);
[[nodiscard]] Status check_materialized_source_routes(
    const HelicityProofContext& context,
    const helicity_lane::HelicityRecurrenceMaterializationManifest& materialization);
[[nodiscard]] Status check_materialized_amplitude_routes(
    const HelicityProofContext& context,
    const helicity_lane::HelicityRecurrenceMaterializationManifest& materialization,
    const std::set<std::uint64_t>& residual_currents);

}  // namespace corvesta::runtime_load
