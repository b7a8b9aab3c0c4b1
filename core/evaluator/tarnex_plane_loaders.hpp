// The two ways a stored JIT plane application is bound besides the eager
// lane: as a leaf of a compiled Direct-Arena stage, with the tables that say
// where each of its input planes comes from and where each output plane
// goes, and as a recurrence executor (contribution, finalization or
// closure) with its parameter bindings, plane projections, scalar
// projections and output aliases.  Both prove their tables against each
// other and against the image before the image is loaded or kept: a table
// that names a plane it does not have, or writes a plane it reads, is
// refused, so nothing downstream follows an unchecked index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/evaluator/callable_scalar_projection.hpp"
#include "core/evaluator/tarnex_plane_application.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"

namespace corvesta::evaluator {

// ---------------------------------------------------------------------------
// Compiled Direct-Arena leaves

// Where one input plane's values come from: source 0 the plane inputs,
// any other source the scalar inputs; `index` into that list.
struct CompiledPlaneInputBinding {
    std::uint8_t source = 0;
    std::uint32_t index = 0;
};

// A value plane of the arena: kind 0 current, 1 amplitude; part 0 real,
// 1 imaginary.  Also the form of an output binding and of a scalar input
// (kind 0 a model parameter, `index` the parameter).
struct CompiledValuePlane {
    std::uint8_t kind = 0;
    std::uint8_t part = 0;
    std::uint32_t index = 0;
    friend bool operator==(const CompiledValuePlane&, const CompiledValuePlane&) = default;
};

// A value plane (`value`) or a momentum plane (`component` 0..3 of momentum
// slot `slot`); other tags name other plane sources of the program (the
// zero plane) and are not compared here.
inline constexpr std::uint16_t kCompiledPlaneValue = 0;
inline constexpr std::uint16_t kCompiledPlaneMomentum = 1;
inline constexpr std::uint16_t kCompiledPlaneZero = 2;
struct CompiledPlaneInput {
    std::uint16_t tag = kCompiledPlaneValue;
    CompiledValuePlane value;
    std::uint16_t component = 0;
    std::uint32_t slot = 0;
};

struct CompiledPlaneApplication {
    std::shared_ptr<const TarnexPlaneApplication> application;
    std::string name;
    std::vector<CompiledPlaneInputBinding> input_bindings;  // two per complex input, real first
    std::vector<CompiledPlaneInput> plane_inputs;
    std::vector<CompiledValuePlane> scalar_inputs;
    std::vector<CompiledValuePlane> output_bindings;  // two per complex output, real first
};

struct CompiledPlaneApplicationTables {
    std::vector<CompiledPlaneInputBinding> input_bindings;
    std::vector<CompiledPlaneInput> plane_inputs;
    std::vector<CompiledValuePlane> scalar_inputs;
    std::vector<CompiledValuePlane> output_bindings;
};

// The ABI, the binding counts and indices, output aliasing, then the image
// and its stored level and compression against the declared ones.
[[nodiscard]] Result<CompiledPlaneApplication> load_compiled_plane_application(
    std::span<const std::uint8_t> image, std::string_view name, std::string_view declared_abi,
    std::uint8_t declared_optimization_level, bool declared_compression, CompiledPlaneApplicationTables tables,
    std::optional<jit::FormChoice> forms = std::nullopt);

// ---------------------------------------------------------------------------
// Recurrence executors

// Per physical input plane: a broadcast binding indexes the scalar
// projections, any other the input plane projections.
struct RecurrenceParameterBinding {
    bool broadcast = false;
    std::uint32_t index = 0;
};

// One plane row named relative to a plan row: a component of parent
// `operand` (0 first, 1 second), Lorentz component `component` of momentum
// operand `operand`, a component of the destination current or of the
// destination amplitude; `imaginary` picks the imaginary plane (ignored for
// momenta, which are real). The values are the tags a JIT binding record
// stores; its reader refuses any other.
enum class RecurrenceRowHandle : std::uint8_t {
    Parent = 0,
    Momentum = 1,
    CurrentDestination = 2,
    AmplitudeDestination = 3,
};

struct RecurrencePlaneProjection {
    RecurrenceRowHandle tag = RecurrenceRowHandle::Parent;
    std::uint8_t operand = 0;
    std::uint16_t component = 0;
    bool imaginary = false;
    friend bool operator==(const RecurrencePlaneProjection&, const RecurrencePlaneProjection&) = default;
};

struct RecurrencePlaneTables {
    std::vector<RecurrenceParameterBinding> parameter_bindings;
    std::vector<RecurrencePlaneProjection> input_plane_projections;
    std::vector<CallableScalarProjection> scalar_projections;
    std::vector<std::uint32_t> output_alias_inputs;  // per physical output plane, into the plane projections
};

struct RecurrenceTarnexExecutor {
    std::shared_ptr<const TarnexPlaneApplication> application;
    DirectExecutorRole role = DirectExecutorRole::Contribution;
    RecurrencePlaneTables tables;
    // Per parameter binding: its persistent broadcast slot (none for a
    // plane binding).  Bindings of one scalar projection share a slot.
    std::vector<std::optional<std::uint32_t>> broadcast_slots;
    // Per slot, in order of first use: the scalar projection it holds.
    std::vector<std::uint32_t> broadcast_scalars;
    // The slots (ascending) that hold an exact factor: refreshed per row.
    std::vector<std::uint64_t> exact_factor_slots;
};

// The bindings of a loaded application: as many parameter bindings and
// output aliases as it has planes; scalar projections 0 and 1 the exact
// factor's real and imaginary parts; every broadcast binding below the
// scalar projections, every plane binding and output alias below the plane
// projections; outputs in real/imaginary pairs of one component of the
// role's destination (an amplitude for closures, a current otherwise).
// Every failure is Integrity.
[[nodiscard]] Status check_recurrence_pkernel_binding(const TarnexPlaneApplication& app, DirectExecutorRole role,
                                                      const RecurrencePlaneTables& tables);

// Role, ABI, parity of the binding counts, the image, its stored level and
// compression against the declared ones, the bindings, then the broadcast
// slots.
[[nodiscard]] Result<std::unique_ptr<RecurrenceTarnexExecutor>> load_recurrence_plane_application(
    std::span<const std::uint8_t> image, std::string_view name, std::string_view declared_abi,
    std::uint32_t declared_optimization_level, bool declared_compression, std::uint16_t role,
    RecurrencePlaneTables tables, std::optional<jit::FormChoice> forms = std::nullopt);

}  // namespace corvesta::evaluator
