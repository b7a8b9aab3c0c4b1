// Model parameters of an eager plan: the runtime parameter records read from
// the plan's parameter rows, their logical bindings and particle masses, the
// agreement with the resolved physics, the prepared parameter slots the
// kernels read (with the couplings' parameter references projected onto
// those slots) and the per-evaluation fill of the prepared parameter vector
// from the runtime's parameter values.
//
// The prepared slots are the one index space of an evaluation's parameter
// vector: kernel model-parameter inputs carry them, and so do the projected
// couplings the executable plan is laid out from. A coupling that read a
// runtime parameter index instead would read whatever prepared parameter
// happens to sit at that position.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/generic_plan/plan_particles.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::eager_plan {

using generic_plan::GenericRuntimeModelParameterManifest;

// i32::MIN in the retained "pdg" column means the parameter has no particle.
inline constexpr std::int32_t kNoParameterPdg = INT32_MIN;

// The record of one parameter row; `pdg` is the retained column's value.
[[nodiscard]] Result<GenericRuntimeModelParameterManifest> runtime_model_parameter_from_row(
    const EagerPlanParameterRow& row, std::int32_t pdg, const EagerPlanV3& plan);

struct EagerRuntimeParameterBinding {
    std::uint64_t real = 0;
    std::optional<std::uint64_t> imaginary;
    friend bool operator==(const EagerRuntimeParameterBinding&, const EagerRuntimeParameterBinding&) = default;
};
using EagerParameterBindings = std::map<std::string, EagerRuntimeParameterBinding, std::less<>>;

// Logical name -> runtime parameter indices (scalar records, and the "real"
// and "imag" records sharing a runtime name). Integrity errors.
[[nodiscard]] Result<EagerParameterBindings> build_eager_parameter_bindings(
    std::span<const GenericRuntimeModelParameterManifest> records);
// The same map under the name the plan identity uses for it (the parameter
// components the source records resolve their mass parameters through).
[[nodiscard]] Result<EagerParameterBindings> build_eager_parameter_components(
    std::span<const GenericRuntimeModelParameterManifest> records);

// The runtime parameter map of the prepared-parameter load: the same map,
// with refusals naming the offending parameter. Integrity "eager runtime
// parameter {} is duplicated", "... has invalid component {}", "... repeats
// a complex component", "eager complex runtime parameter {} lacks a real
// component", "eager runtime parameter {} has conflicting scalar and complex
// records".
[[nodiscard]] Result<EagerParameterBindings> bind_eager_runtime_parameters(
    std::span<const GenericRuntimeModelParameterManifest> records);

struct ParticleMassMaps {
    std::map<std::int32_t, double> masses;
    std::map<std::int32_t, std::string> parameter_names;
};

// From the "particle_mass" records. Integrity errors.
[[nodiscard]] Result<ParticleMassMaps> collect_particle_masses(
    std::span<const GenericRuntimeModelParameterManifest> records);

struct SourceMassFacts {
    std::optional<std::string> mass_parameter;
    std::int32_t particle = 0;
    std::int32_t antiparticle = 0;
};

// A massive source's mass parameter must be bound to a real, finite,
// non-negative value on which every source and particle-mass parameter of
// the same particle agrees; the maps keep what it adds. Integrity errors.
[[nodiscard]] Status check_eager_source_mass_binding(const SourceMassFacts& source,
                                                     const EagerParameterBindings& bindings,
                                                     std::span<const double> values, ParticleMassMaps& maps);

// The plan's logical parameters against the physics' records: same names,
// kinds and bit-identical defaults.
[[nodiscard]] Status check_eager_model_parameters(std::span<const GenericRuntimeModelParameterManifest> records,
                                                  std::span<const physics::ModelParameter> physics);

struct PreparedParameterBinding {
    std::uint64_t slot = 0;
    std::uint64_t real = 0;
    std::optional<std::uint64_t> imaginary;
    friend bool operator==(const PreparedParameterBinding&, const PreparedParameterBinding&) = default;
};

// The model-parameter derivation kernel of a pack bound to the runtime
// schema: each of its inputs reads one scalar runtime parameter, and each
// derived runtime parameter is read from one position of its output.
struct PreparedDerivationInput {
    std::uint64_t input = 0;          // position in the kernel's input contracts
    std::uint64_t runtime_index = 0;  // runtime parameter index
    friend bool operator==(const PreparedDerivationInput&, const PreparedDerivationInput&) = default;
};
struct PreparedDerivationOutput {
    std::uint64_t output = 0;         // position in the kernel's output layout
    std::uint64_t runtime_index = 0;  // runtime parameter index of the derived record
    friend bool operator==(const PreparedDerivationOutput&, const PreparedDerivationOutput&) = default;
};
struct PreparedDerivationBinding {
    std::uint32_t kernel_id = 0;
    std::vector<PreparedDerivationInput> inputs;
    std::vector<PreparedDerivationOutput> outputs;  // in runtime record order
    friend bool operator==(const PreparedDerivationBinding&, const PreparedDerivationBinding&) = default;
};

// None when the schema derives nothing (a derivation kernel of the pack then
// stays inactive). Integrity errors: more than one model-parameter kernel; derived
// records without a kernel; an input without a name, absent from `runtime`
// or complex; a derived record without logical slots or not produced by the
// kernel's output layout (read through derivation_output_parameter).
[[nodiscard]] Result<std::optional<PreparedDerivationBinding>> select_prepared_derivation_kernel(
    std::span<const kernel_pack::PreparedKernelManifest> pack_kernels,
    std::span<const GenericRuntimeModelParameterManifest> records, const EagerParameterBindings& runtime);

struct PreparedModelParameters {
    std::vector<PreparedParameterBinding> bindings;  // by slot
    std::uint64_t prepared_parameter_count = 0;
    // One per plan coupling row, in row order; parameter references are
    // prepared slots (u32::MAX none).
    std::vector<EagerPlanCouplingRow> projected_couplings;
    std::optional<PreparedDerivationBinding> derivation;
};

// `active_kernel_ids` are the kernel ids of the plan's prepared kernel specs;
// `records` the runtime parameter records in parameter order.
[[nodiscard]] Result<PreparedModelParameters> load_eager_model_parameters(
    std::span<const kernel_pack::PreparedKernelManifest> pack_kernels, std::span<const std::uint32_t> active_kernel_ids,
    const EagerPlanV3& plan, std::span<const GenericRuntimeModelParameterManifest> records);

// One entry of the derivation kernel's output layout: "model-parameter:"
// and the parameter's name, at its position in the layout. Integrity
// "prepared derivation output layout {} is invalid" otherwise.
struct DerivationOutput {
    std::string parameter;
    std::uint64_t position = 0;
    friend bool operator==(const DerivationOutput&, const DerivationOutput&) = default;
};
[[nodiscard]] Result<DerivationOutput> derivation_output_parameter(std::string_view entry, std::uint64_t position);

struct EagerParameterProjection {
    std::uint64_t real_slot = 0;                  // runtime parameter index
    std::optional<std::uint64_t> imaginary_slot;  // runtime parameter index
    std::uint64_t parameter_index = 0;            // prepared slot
};

struct EagerParameterProjectionTable {
    std::vector<EagerParameterProjection> projections;
    std::uint64_t parameter_count = 0;
};

[[nodiscard]] EagerParameterProjectionTable eager_parameter_projections(const PreparedModelParameters& prepared);

// output := parameter_count zeros, then (values[real], values[imaginary] or
// 0) at each projection's parameter index. Every index is checked before it
// is used (Integrity); entries written before a failure remain.
[[nodiscard]] Status fill_eager_parameter_values(const EagerParameterProjectionTable& table,
                                                 std::span<const double> values,
                                                 std::vector<std::complex<double>>& output);

}  // namespace corvesta::eager_plan
