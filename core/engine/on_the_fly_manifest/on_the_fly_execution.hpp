// The lane's execution setup at load: the execution state built from the
// manifest (runtime parameters, their projection onto the prepared
// parameters, normalization, masses, process identity) and the settings the
// public LC colour axis is bound to the seed with.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/on_the_fly_manifest/on_the_fly_metadata.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_execution_manifest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"

namespace corvesta::on_the_fly_manifest {

struct OnTheFlyPreparedParameterBinding {
    std::uint32_t runtime_slot = 0;
    std::uint32_t prepared_parameter_id = 0;
    std::uint8_t component = 0;  // 0 real part, 1 imaginary part
    friend bool operator==(const OnTheFlyPreparedParameterBinding&, const OnTheFlyPreparedParameterBinding&) = default;
};

struct OnTheFlyExecutionState {
    std::vector<RecurrenceRuntimeParameter> runtime_parameters;
    std::map<std::string, std::uint32_t> parameter_index_by_name;
    std::vector<std::array<double, 2>> prepared_parameter_defaults;
    std::vector<OnTheFlyPreparedParameterBinding> prepared_parameter_bindings;
    double normalization_factor = 0.0;
    double applied_color_factor = 0.0;
    double average_factor = 0.0;
    double identical_factor = 0.0;
    std::optional<std::uint64_t> qcd_coupling_power;
    std::optional<std::uint64_t> electroweak_coupling_power;
    std::map<std::int32_t, double> particle_mass_by_pdg;
    std::string process;
    std::string key;
    std::string color_accuracy;
    std::vector<std::int32_t> external_pdg_order;
    std::vector<bool> leg_is_initial;
};

[[nodiscard]] Result<OnTheFlyExecutionState> prepare_on_the_fly_execution(const OnTheFlyExecutionManifest& manifest,
                                                                          const OnTheFlyRuntimeMetadata& metadata);

struct LcColorBindingSettings {
    std::optional<std::vector<std::uint32_t>> reference_color_word;
    bool contracted_coverage = false;  // never set here; the binding refuses it
    bool adjoint_basis = false;        // the policy's colour basis is "adjoint"
    bool trace_reflections_folded = false;
    friend bool operator==(const LcColorBindingSettings&, const LcColorBindingSettings&) = default;
};

[[nodiscard]] LcColorBindingSettings copy_lc_color_binding_settings(const OnTheFlySelectorPolicy& policy);

// The seed's public LC colour axis under those settings: InvalidArgument
// "on-the-fly LC requires complete public color coverage" for contracted
// coverage, then the binding's own refusals.
[[nodiscard]] Result<on_the_fly::LcSelectorDomain> bind_lc_public_color_with(const on_the_fly::CompactProcessSeed& seed,
                                                                             const LcColorBindingSettings& settings);

}  // namespace corvesta::on_the_fly_manifest
