/*
 * Guards the loading of a colour-contraction payload: the process physics is tested first, and the
 * bytes are read and decoded once it passes. The first failing step returns its error, so a caller
 * gets either a null pointer, a decoded contraction or one error.
 */
#include "core/engine/runtime_load/fft_diagnostic_payload.hpp"

#include <algorithm>

namespace corvesta::runtime_load {

Result<std::shared_ptr<const RuntimeColorContraction>> check_fft_diagnostic_payload(
    std::optional<std::string_view> payload_path, const evaluator::EvaluatorPayloadContext& payload_root,
    const physics::ProcessPhysics& p) {
    if (!payload_path) return std::shared_ptr<const RuntimeColorContraction>();
    // The size test comes first so that element 0 exists when it is inspected.
    if (p.color_components.size() != 1 || !physics::is_contracted(p.color_components[0]))
        return fail_compatibility("compiled symmetric-group FFT diagnostic requires one contracted FullColour axis");
    if (p.coverage.helicities != "selected")
        return fail_compatibility(
            "compiled symmetric-group FFT diagnostic requires generation-time selected helicity coverage");
    // A NaN coefficient is not 0.0 and counts.
    const auto live = std::count_if(p.helicities.begin(), p.helicities.end(), [](const physics::Helicity& h) {
        return h.computed && !h.structural_zero && !(h.coefficient == 0.0);
    });
    // Zero live helicities fail just as two do.
    if (live != 1)
        return fail_compatibility(
            "compiled symmetric-group FFT diagnostic requires exactly one generation-time selected helicity");
    const std::vector<std::uint8_t> bytes =
        CORVESTA_TRY(evaluator::read_typed_evaluator_payload(payload_root, *payload_path));
    RuntimeColorContraction decoded = CORVESTA_TRY(decode_color_contraction_payload(bytes));
    // The decoded value is moved into shared ownership and handed out as const.
    return std::shared_ptr<const RuntimeColorContraction>(
        std::make_shared<RuntimeColorContraction>(std::move(decoded)));
}

}  // namespace corvesta::runtime_load
