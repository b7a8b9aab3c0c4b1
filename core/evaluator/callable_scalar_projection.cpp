/*
 * Turns each alternative of the manifest's projection variant into one fixed-size record, filling
 * the fields its kind uses and leaving the others zero, or into an error where a prepared callable
 * cannot hold it. The list form runs the single conversion on each element, so both give the same
 * records and the same errors.
 */
#include "core/evaluator/callable_scalar_projection.hpp"

#include <cmath>
#include <type_traits>

namespace corvesta::evaluator {

Result<CallableScalarProjection> convert_callable_scalar_projection(
    const RecurrenceDirectScalarProjectionManifest& projection) {
    // The manifest type derives from std::variant, so the visit is handed its variant base
    // explicitly.
    return std::visit(
        [](const auto& p) -> Result<CallableScalarProjection> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, DirectExactFactorProjection>) {
                return CallableScalarProjection{CallableScalarKind::ExactFactor,
                                                p.imaginary ? std::uint8_t{1} : std::uint8_t{0}, 0, 0.0};
            } else if constexpr (std::is_same_v<T, DirectParameterProjection>) {
                // Index 7 with the imaginary flag set becomes {Parameter, 1, 7, 0.0}.
                return CallableScalarProjection{CallableScalarKind::Parameter,
                                                p.imaginary ? std::uint8_t{1} : std::uint8_t{0}, p.index, 0.0};
            } else if constexpr (std::is_same_v<T, DirectLiteralProjection>) {
                // NaN and both infinities stop here.
                if (!std::isfinite(p.value))
                    return fail_artifact("Direct-Arena literal scalar projection is not finite");
                return CallableScalarProjection{CallableScalarKind::Literal, 0, 0, p.value};
            } else {
                // An alternative added to the variant later fails to compile here instead of
                // silently taking the error below.
                static_assert(std::is_same_v<T, DirectIntrinsicScaleProjection>);
                return fail_integrity("intrinsic scale cannot be used by a prepared TarnEx callable");
            }
        },
        static_cast<const RecurrenceDirectScalarProjectionManifest::variant&>(projection));
}

Result<std::vector<CallableScalarProjection>> convert_callable_scalar_projections(
    std::span<const RecurrenceDirectScalarProjectionManifest> projections) {
    std::vector<CallableScalarProjection> out;
    // The list is already in memory (the manifest holds it), so its size
    // bounds nothing new.
    out.reserve(projections.size());
    for (const auto& p : projections) out.push_back(CORVESTA_TRY(convert_callable_scalar_projection(p)));
    return out;
}

}  // namespace corvesta::evaluator
