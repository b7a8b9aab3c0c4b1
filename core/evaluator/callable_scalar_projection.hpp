// The scalar projections of a direct executor's manifest (what each
// broadcast input of its kernel holds: the row's exact factor, a model
// parameter, a literal, or a contribution intrinsic's scale) and the
// 16-byte form a prepared JIT callable keeps of them.  The manifest forms
// live here, beside the callable form, so that the evaluator's loaders and
// the recurrence catalogue readers share one definition.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta {

// "exact-factor"
struct DirectExactFactorProjection {
    bool imaginary = false;
    friend bool operator==(const DirectExactFactorProjection&, const DirectExactFactorProjection&) = default;
};
// "parameter"
struct DirectParameterProjection {
    std::uint32_t index = 0;
    bool imaginary = false;
    friend bool operator==(const DirectParameterProjection&, const DirectParameterProjection&) = default;
};
// "literal"
struct DirectLiteralProjection {
    double value = 0.0;
    friend bool operator==(const DirectLiteralProjection&, const DirectLiteralProjection&) = default;
};
// "intrinsic-scale-v1"
struct DirectIntrinsicScaleProjection {
    std::uint64_t constant_real_bits = 0;
    std::uint64_t constant_imag_bits = 0;
    std::optional<std::uint32_t> parameter_index;
    friend bool operator==(const DirectIntrinsicScaleProjection&, const DirectIntrinsicScaleProjection&) = default;
};
struct RecurrenceDirectScalarProjectionManifest
    : std::variant<DirectExactFactorProjection, DirectParameterProjection, DirectLiteralProjection,
                   DirectIntrinsicScaleProjection> {
    using variant::variant;
};

}  // namespace corvesta

namespace corvesta::evaluator {

// Where a callable's scalar comes from: a model parameter
// (`parameter_index`), the row's exact factor, or a literal (`value`).
enum class CallableScalarKind : std::uint8_t {
    Parameter = 0,
    ExactFactor = 1,
    Literal = 2,
};

// `imaginary` takes the imaginary part of a parameter or exact factor.
struct CallableScalarProjection {
    CallableScalarKind kind = CallableScalarKind::Parameter;
    std::uint8_t imaginary = 0;
    std::uint32_t parameter_index = 0;
    double value = 0.0;
    friend bool operator==(const CallableScalarProjection&, const CallableScalarProjection&) = default;
};
static_assert(sizeof(CallableScalarProjection) == 16);

// A parameter keeps its index and imaginary flag, an exact factor its
// imaginary flag, a literal its value, which must be finite (Artifact
// "Direct-Arena literal scalar projection is not finite"; -0.0 is kept as
// it is).  An intrinsic scale belongs to built-in contribution kernels only
// (Integrity "intrinsic scale cannot be used by a prepared TarnEx callable").
[[nodiscard]] Result<CallableScalarProjection> convert_callable_scalar_projection(
    const RecurrenceDirectScalarProjectionManifest& projection);

// A callable's whole list, in order; the first projection that fails ends
// the conversion with its error.
[[nodiscard]] Result<std::vector<CallableScalarProjection>> convert_callable_scalar_projections(
    std::span<const RecurrenceDirectScalarProjectionManifest> projections);

}  // namespace corvesta::evaluator
