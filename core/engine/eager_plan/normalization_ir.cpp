/*
 * Turns the normalization text stored with a plan into one real factor. The retained metadata
 * gives an id, the id picks a text in the plan's canonical IR catalogue, and the JSON record
 * decodes it into four factors and two coupling powers, which are validated before they are
 * returned. eager_runtime_normalization is a separate last step on the validated record; it
 * combines the factors and leaves the powers unused.
 */
#include "core/engine/eager_plan/normalization_ir.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/engine/eager_v3_manifest/eager_v3_retained_views.hpp"

namespace corvesta::eager_plan {

const json::Record<EagerNormalizationIr>& json_record(json::Tag<EagerNormalizationIr>) {
    using N = EagerNormalizationIr;
    // A factor the text leaves out reads as 1.0, so it has no effect on the product or the
    // quotient.
    static const json::Record<N> r("EagerNormalizationIr",
                                   {
                                       json::defaulted("color_factor", &N::color_factor, 1.0),
                                       json::defaulted("global_coupling_factor", &N::global_coupling_factor, 1.0),
                                       json::defaulted("average_factor", &N::average_factor, 1.0),
                                       json::defaulted("identical_factor", &N::identical_factor, 1.0),
                                       json::defaulted("qcd_coupling_power", &N::qcd_coupling_power),
                                       json::defaulted("electroweak_coupling_power", &N::electroweak_coupling_power),
                                   });
    return r;
}

Result<EagerNormalizationIr> parse_eager_normalization_ir(std::string_view text, std::uint64_t ir_id) {
    auto read = json::read_json<EagerNormalizationIr>(text);
    if (!read)
        return fail_serialization(fmt::format("could not parse eager runtime normalization canonical IR {}: {}", ir_id,
                                              read.error().to_string()));
    return *read;
}

Status validate_eager_normalization_ir(const EagerNormalizationIr& ir) {
    // The two divisors must be above zero; the colour and global coupling factors may be zero or
    // negative.
    const bool valid = std::isfinite(ir.color_factor) && std::isfinite(ir.global_coupling_factor) &&
                       std::isfinite(ir.average_factor) && std::isfinite(ir.identical_factor) &&
                       ir.identical_factor > 0.0 && ir.average_factor > 0.0;
    if (!valid) return fail_integrity("invalid eager runtime normalization IR");
    return {};
}

Result<EagerNormalizationIr> read_eager_normalization_ir(const EagerPlanV3& plan,
                                                         std::span<const eager_v3::RetainedEagerTable> retained) {
    const auto metadata = CORVESTA_TRY(eager_v3::read_retained_view<eager_v3::RetainedMetadata>(retained));
    const std::uint32_t ir_id = metadata.value;
    if (ir_id >= plan.canonical_ir_catalog.size())
        return fail_integrity(fmt::format("runtime normalization references absent canonical IR {}", ir_id));
    EagerNormalizationIr ir = CORVESTA_TRY(parse_eager_normalization_ir(plan.canonical_ir_catalog[ir_id], ir_id));
    CORVESTA_TRY(validate_eager_normalization_ir(ir));
    return ir;
}

Result<double> eager_runtime_normalization(const EagerNormalizationIr& ir, bool leading_color) {
    const double c = leading_color ? ir.color_factor : 1.0;
    // With global 2, colour 3, identical 2 and average 4 this gives 6 / 8 = 0.75 at leading colour
    // and 2 / 8 = 0.25 otherwise.
    const double normalization = (ir.global_coupling_factor * c) / (ir.identical_factor * ir.average_factor);
    // Finite factors do not ensure a finite result: the numerator can overflow, and two tiny
    // divisors can multiply to zero.
    if (!std::isfinite(normalization)) return fail_integrity("eager runtime normalization is not finite");
    return normalization;
}

}  // namespace corvesta::eager_plan
