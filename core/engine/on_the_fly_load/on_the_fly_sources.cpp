#include "core/engine/on_the_fly_load/on_the_fly_sources.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/engine/recurrence_backend/catalog_binding.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly_lane {
namespace {

using recurrence::kMissingCatalogId;

// The catalogue columns a mass slot is derived from, read once per load.
struct MassColumns {
    std::vector<std::string_view> strings;
    recurrence::SourcesTable sources;
    recurrence::CurrentStatesTable currents;
    recurrence::ParametersTable parameters;
};

Result<MassColumns> mass_columns(const recurrence::RecurrenceTemplateInput& in) {
    MassColumns m;
    m.strings = CORVESTA_TRY(recurrence::read_template_catalogs(in)).strings;
    m.sources = CORVESTA_TRY(recurrence::read_template_table<recurrence::SourcesTable>(in));
    m.currents = CORVESTA_TRY(recurrence::read_template_table<recurrence::CurrentStatesTable>(in));
    m.parameters = CORVESTA_TRY(recurrence::read_template_table<recurrence::ParametersTable>(in));
    // The column spans are at least as long as their tables; the dense ids
    // below are bounded by the shortest column of each table.
    return m;
}

Status check_source_template(const MassColumns& m, std::uint32_t id) {
    if (id >= m.sources.id.size() || id >= m.sources.state_template_id.size() ||
        id >= m.sources.mass_parameter_id.size())
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error("source template is absent"));
    if (m.sources.id[id] != id)
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error("source-template catalog is not canonical"));
    return {};
}

Status check_current_template(const MassColumns& m, std::uint32_t id) {
    const std::size_t rows =
        std::min({m.currents.id.size(), m.currents.mass_parameter_id.size(), m.currents.particle_id.size(),
                  m.currents.anti_particle_id.size(), m.currents.orientation.size()});
    if (id >= rows) return fail(on_the_fly::on_the_fly_recurrence_integrity_error("current-state template is absent"));
    if (m.currents.id[id] != id)
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error("current-state catalog is not canonical"));
    return {};
}

// The source template, its own current-state template and the state's one.
Status check_state_templates(const MassColumns& m, std::uint32_t source_id, std::uint32_t current_id) {
    CORVESTA_TRY(check_source_template(m, source_id));
    CORVESTA_TRY(check_current_template(m, current_id));
    return check_current_template(m, m.sources.state_template_id[source_id]);
}

Result<std::optional<std::uint32_t>> mass_slot(const MassColumns& m, std::uint32_t t, std::uint32_t c,
                                               std::span<const RecurrenceParameterProjection> projection) {
    const std::size_t parameters =
        std::min({m.parameters.id.size(), m.parameters.name_string_id.size(), m.parameters.prepared_parameter_id.size(),
                  m.parameters.value_type.size()});
    if (m.sources.mass_parameter_id[t] != m.currents.mass_parameter_id[c])
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error(
            "source and current state disagree on their mass parameter"));
    std::uint32_t p = m.sources.mass_parameter_id[t];
    if (p != kMissingCatalogId) {
        if (p >= parameters)
            return fail(on_the_fly::on_the_fly_recurrence_integrity_error("source mass parameter is absent"));
    } else {
        // Without a declared parameter the mass is found by the canonical
        // name of the particle the state carries.
        const std::uint8_t orientation = m.currents.orientation[c];
        if (orientation > 2)
            return fail_invalid_argument(fmt::format("unsupported current orientation {}", orientation));
        std::int32_t label = orientation == 1 ? m.currents.anti_particle_id[c] : m.currents.particle_id[c];
        if (orientation == 2 && m.currents.particle_id[c] != m.currents.anti_particle_id[c])
            return fail(on_the_fly::on_the_fly_recurrence_integrity_error(
                "self-conjugate source mass orientation has distinct particle labels"));
        const std::string name = fmt::format("particle.{}.mass", label);
        std::optional<std::uint32_t> found;
        for (std::uint32_t i = 0; i < parameters; ++i) {
            if (m.parameters.id[i] != i)
                return fail(
                    on_the_fly::on_the_fly_recurrence_integrity_error("mass parameter catalog is not canonical"));
            const std::uint32_t s = m.parameters.name_string_id[i];
            if (s >= m.strings.size())
                return fail_invalid_argument(fmt::format("mass parameter name string {} is absent", s));
            if (m.strings[s] != name) continue;
            if (found)
                return fail(on_the_fly::on_the_fly_recurrence_integrity_error(
                    fmt::format("canonical source mass parameter {} is ambiguous", name)));
            found = i;
        }
        if (!found) return std::optional<std::uint32_t>();
        p = *found;
    }
    if (m.parameters.id[p] != p)
        return fail(
            on_the_fly::on_the_fly_recurrence_integrity_error("source mass parameter catalog is not canonical"));
    if (m.parameters.value_type[p] == 1)
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error("source mass parameter is not real"));
    if (m.parameters.value_type[p] > 1)
        return fail_invalid_argument(fmt::format("unsupported parameter value type {}", m.parameters.value_type[p]));
    const std::uint32_t slot = m.parameters.prepared_parameter_id[p];
    if (slot == kMissingCatalogId)
        return fail(
            on_the_fly::on_the_fly_recurrence_argument_error("source mass parameter has no prepared execution slot"));
    if (slot >= parameters)
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error(
            "source mass prepared slot is outside the dense parameter arena"));
    if (std::count(m.parameters.prepared_parameter_id.begin(),
                   m.parameters.prepared_parameter_id.begin() + static_cast<std::ptrdiff_t>(parameters), slot) != 1)
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error(
            "source mass prepared slot has conflicting catalog owners"));
    const RecurrenceParameterProjection* real = nullptr;
    std::size_t reals = 0;
    for (const RecurrenceParameterProjection& entry : projection)
        if (entry.parameter_template_id == p && entry.component == 0) {
            real = &entry;
            ++reals;
        }
    if (reals != 1)
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error(
            fmt::format("source mass parameter has {} component-0 projections, expected one", reals)));
    if (!real->prepared_parameter_id)
        return fail(
            on_the_fly::on_the_fly_recurrence_argument_error("source mass parameter has no prepared real projection"));
    if (*real->prepared_parameter_id != slot)
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error(
            "source mass projection disagrees with the prepared template catalog"));
    return std::optional<std::uint32_t>(slot);
}

SourceSpinClass spin_class(on_the_fly::SourceWavefunctionFamily family) {
    using F = on_the_fly::SourceWavefunctionFamily;
    switch (family) {
        case F::Scalar: return SourceSpinClass::Scalar;
        case F::WeylFermion: return SourceSpinClass::TwoComponentFermion;
        case F::DiracFermion: return SourceSpinClass::FourComponentFermion;
        case F::Vector: return SourceSpinClass::Vector;
        case F::Spin2: return SourceSpinClass::Spin2;
    }
    return SourceSpinClass::Scalar;  // the decoder admits no other family
}

}  // namespace

Result<std::optional<std::uint32_t>> resolve_source_mass_slot(
    const recurrence::RecurrenceTemplateCatalog& templates, std::uint32_t source_id, std::uint32_t current_id,
    std::span<const RecurrenceParameterProjection> projection) {
    const MassColumns m = CORVESTA_TRY(mass_columns(templates.input));
    CORVESTA_TRY(check_state_templates(m, source_id, current_id));
    return mass_slot(m, source_id, current_id, projection);
}

Status resolve_source_mass_parameters(std::span<const on_the_fly::SourceAnchor> anchors,
                                      const recurrence::RecurrenceTemplateCatalog& templates,
                                      std::span<const RecurrenceParameterProjection> projection) {
    const MassColumns m = CORVESTA_TRY(mass_columns(templates.input));
    for (const on_the_fly::SourceAnchor& anchor : anchors)
        for (const on_the_fly::SourceState& state : anchor.states) {
            CORVESTA_TRY(check_state_templates(m, state.source_template_id, state.current_state_template_id));
            const std::optional<std::uint32_t> slot =
                CORVESTA_TRY(mass_slot(m, state.source_template_id, state.current_state_template_id, projection));
            if (slot != state.prepared_mass_parameter_slot)
                return fail(on_the_fly::on_the_fly_recurrence_integrity_error(
                    "on-the-fly source prepared mass slot disagrees with the authenticated recurrence template"));
        }
    return {};
}

Result<SourceDomainTable> build_on_the_fly_source_domains(const on_the_fly::CompactProcessSeed& seed,
                                                          const recurrence::RecurrenceTemplateCatalog& templates) {
    const recurrence::TemplateInputSummary& summary = templates.summary;
    if (seed.template_catalog_digest != summary.catalog_digest || seed.model_digest != summary.compiled_model_digest ||
        seed.prepared_pack_digest != summary.prepared_kernel_pack_digest)
        return fail_integrity("on-the-fly source seed does not belong to the authenticated recurrence templates");
    // One domain per source template: the count is a table's row count, so
    // the maps are bounded by what the catalogue holds.
    SourceDomainMaps domains(summary.source_count);
    for (const on_the_fly::SourceAnchor& anchor : seed.source_anchors)
        for (const on_the_fly::SourceState& state : anchor.states) {
            if (state.source_template_id >= summary.source_count ||
                (state.prepared_mass_parameter_slot && *state.prepared_mass_parameter_slot >= summary.parameter_count))
                return fail_integrity(
                    "on-the-fly source or mass-parameter slot is outside its authenticated template domain");
            SourceSemantics semantics;
            semantics.mass_slot = state.prepared_mass_parameter_slot;
            semantics.spin_state = state.spin_state;
            semantics.helicity = state.source_helicity;
            semantics.chirality = state.chirality;
            semantics.identity = static_cast<std::uint8_t>(state.orientation);
            semantics.spin_class = spin_class(state.wavefunction_family);
            CORVESTA_TRY(insert_source_dispatch_key(domains, state.source_template_id,
                                                    RecurrenceReadySourceKeyV1{state.spin_state}, semantics));
        }
    return flatten_source_domains(domains);
}

Result<std::optional<SourceDomainTable>> prepare_source_dispatch_domains(std::span<const std::uint16_t> executor_roles,
                                                                         SourceDomainTable domains) {
    constexpr auto source = static_cast<std::uint16_t>(DirectExecutorRole::Source);
    if (std::ranges::find(executor_roles, source) != executor_roles.end())
        return std::optional<SourceDomainTable>(
            CORVESTA_TRY(recurrence_lane::build_source_dispatch_domains(std::move(domains))));
    if (!domains.empty())
        return fail_integrity("source domains were supplied to a prepared catalog without source executors");
    return std::optional<SourceDomainTable>();
}

}  // namespace corvesta::on_the_fly_lane
