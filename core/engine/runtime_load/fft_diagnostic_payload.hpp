// The colour-contraction payload of a compiled artifact that carries the
// symmetric-group FFT diagnostic: the full colour sum of exactly one
// generation-time selected helicity on one contracted full-colour axis.
// The preconditions are checked against the resolved physics before a byte
// of the payload is read; the payload is then read as a typed member of the
// verified evaluators.qelbin (never a loose file) and decoded by the one
// colour-contraction reader.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/evaluator/evaluator_payloads.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"
#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta::runtime_load {

// Null without a payload path (no physics check then). Compatibility
// "compiled symmetric-group FFT diagnostic requires one contracted
// FullColour axis", "... requires generation-time selected helicity
// coverage", "... requires exactly one generation-time selected helicity"
// (computed, not a structural zero, coefficient other than 0.0); the
// reading and decoding errors unchanged.
[[nodiscard]] Result<std::shared_ptr<const RuntimeColorContraction>> check_fft_diagnostic_payload(
    std::optional<std::string_view> payload_path, const evaluator::EvaluatorPayloadContext& payload_root,
    const physics::ProcessPhysics& physics);

}  // namespace corvesta::runtime_load
