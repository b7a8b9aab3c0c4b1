/*
 * Derives the parameter slot that holds the mass of a source state, and compares stored slots with
 * freshly derived ones. Both entry points read the catalogue columns first, then bound the source
 * and current-state template ids, and only then run the derivation, which indexes the columns by
 * those ids directly. The derivation settles on one parameter, declared or found by name, and then
 * requires the parameter table and the projection to agree on its slot. An empty slot is a valid
 * result; disagreements and malformed tables come back as errors.
 */
#include "core/recurrence/on_the_fly/source_masses.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

using recurrence::kMissingCatalogId;

// The catalogue columns a mass slot is derived from, read once per call.
struct MassColumns {
    // These are views, so the text they refer to must outlive this struct.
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

// Ids are dense: row i must carry id i, which is what lets an id serve as a row index. The bounds
// come first because the comparison reads the row.
Status check_source_template(const MassColumns& m, std::uint32_t id) {
    if (id >= m.sources.id.size() || id >= m.sources.state_template_id.size() ||
        id >= m.sources.mass_parameter_id.size())
        return fail(on_the_fly_recurrence_integrity_error("source template is absent"));
    if (m.sources.id[id] != id)
        return fail(on_the_fly_recurrence_integrity_error("source-template catalog is not canonical"));
    return {};
}

Status check_current_template(const MassColumns& m, std::uint32_t id) {
    // The shortest of the columns read later sets the row count, so one bound covers them all.
    // With lengths 5, 5, 4, 5 and 5, id 4 is refused.
    const std::size_t rows =
        std::min({m.currents.id.size(), m.currents.mass_parameter_id.size(), m.currents.particle_id.size(),
                  m.currents.anti_particle_id.size(), m.currents.orientation.size()});
    if (id >= rows) return fail(on_the_fly_recurrence_integrity_error("current-state template is absent"));
    if (m.currents.id[id] != id)
        return fail(on_the_fly_recurrence_integrity_error("current-state catalog is not canonical"));
    return {};
}

// The source template, its own current-state template and the state's one.
Status check_state_templates(const MassColumns& m, std::uint32_t source_id, std::uint32_t current_id) {
    CORVESTA_TRY(check_source_template(m, source_id));
    CORVESTA_TRY(check_current_template(m, current_id));
    // The source row was bounded by the first check, so its own state id can be read here.
    return check_current_template(m, m.sources.state_template_id[source_id]);
}

// Expects `t` and `c` to have passed check_state_templates, since both index the columns here
// without a bound check.
Result<std::optional<std::uint32_t>> mass_slot(const MassColumns& m, std::uint32_t t, std::uint32_t c,
                                               std::span<const ParameterProjection> projection) {
    const std::size_t parameters =
        std::min({m.parameters.id.size(), m.parameters.name_string_id.size(), m.parameters.prepared_parameter_id.size(),
                  m.parameters.value_type.size()});
    // Two missing ids also compare equal; that case goes on to the lookup by name.
    if (m.sources.mass_parameter_id[t] != m.currents.mass_parameter_id[c])
        return fail(on_the_fly_recurrence_integrity_error("source and current state disagree on their mass parameter"));
    std::uint32_t p = m.sources.mass_parameter_id[t];
    if (p != kMissingCatalogId) {
        if (p >= parameters) return fail(on_the_fly_recurrence_integrity_error("source mass parameter is absent"));
    } else {
        // Without a declared parameter the mass is found by the canonical
        // name of the particle the state carries.
        const ParticleOrientation orientation =
            CORVESTA_TRY(recurrence::current_state_orientation(m.currents.orientation[c]));
        // A self-conjugate state takes the particle label here, and the check that follows ensures
        // the two labels coincide. An antiparticle state with labels 11 and -11 searches for
        // "particle.-11.mass".
        std::int32_t label = orientation == ParticleOrientation::Antiparticle ? m.currents.anti_particle_id[c]
                                                                              : m.currents.particle_id[c];
        if (orientation == ParticleOrientation::SelfConjugate &&
            m.currents.particle_id[c] != m.currents.anti_particle_id[c])
            return fail(on_the_fly_recurrence_integrity_error(
                "self-conjugate source mass orientation has distinct particle labels"));
        const std::string name = fmt::format("particle.{}.mass", label);
        std::optional<std::uint32_t> found;
        // The scan does not stop at the first match, so a second parameter of the same name is
        // refused instead of the lower id silently winning.
        for (std::uint32_t i = 0; i < parameters; ++i) {
            if (m.parameters.id[i] != i)
                return fail(on_the_fly_recurrence_integrity_error("mass parameter catalog is not canonical"));
            const std::uint32_t s = m.parameters.name_string_id[i];
            if (s >= m.strings.size())
                return fail_invalid_argument(fmt::format("mass parameter name string {} is absent", s));
            if (m.strings[s] != name) continue;
            if (found)
                return fail(on_the_fly_recurrence_integrity_error(
                    fmt::format("canonical source mass parameter {} is ambiguous", name)));
            found = i;
        }
        // Finding no parameter of that name succeeds with an empty slot, whereas a parameter that
        // exists but has no prepared slot fails below.
        if (!found) return std::optional<std::uint32_t>();
        p = *found;
    }
    // A declared id arrives here without the row check that the name scan makes, so the check is
    // needed for that path.
    if (m.parameters.id[p] != p)
        return fail(on_the_fly_recurrence_integrity_error("source mass parameter catalog is not canonical"));
    if (CORVESTA_TRY(recurrence::decode_template_parameter_value_type(m.parameters.value_type[p])) ==
        recurrence::TemplateParameterValueType::Complex)
        return fail(on_the_fly_recurrence_integrity_error("source mass parameter is not real"));
    const std::uint32_t slot = m.parameters.prepared_parameter_id[p];
    if (slot == kMissingCatalogId)
        return fail(on_the_fly_recurrence_argument_error("source mass parameter has no prepared execution slot"));
    if (slot >= parameters)
        return fail(
            on_the_fly_recurrence_integrity_error("source mass prepared slot is outside the dense parameter arena"));
    // The slot must belong to one parameter: with prepared ids 0, 2 and 2, slot 2 is counted twice
    // and refused. The count ends at the common row number, leaving out any longer tail of this
    // column.
    if (std::count(m.parameters.prepared_parameter_id.begin(),
                   m.parameters.prepared_parameter_id.begin() + static_cast<std::ptrdiff_t>(parameters), slot) != 1)
        return fail(on_the_fly_recurrence_integrity_error("source mass prepared slot has conflicting catalog owners"));
    const ParameterProjection* real = nullptr;
    std::size_t reals = 0;
    // Other components and other parameters are ignored. Counting the matches lets both none and
    // several be refused, and `real` is dereferenced only once the count is known to be one.
    for (const ParameterProjection& entry : projection)
        if (entry.parameter_template_id == p && entry.component == 0) {
            real = &entry;
            ++reals;
        }
    if (reals != 1)
        return fail(on_the_fly_recurrence_integrity_error(
            fmt::format("source mass parameter has {} component-0 projections, expected one", reals)));
    if (!real->prepared_parameter_id)
        return fail(on_the_fly_recurrence_argument_error("source mass parameter has no prepared real projection"));
    if (*real->prepared_parameter_id != slot)
        return fail(on_the_fly_recurrence_integrity_error(
            "source mass projection disagrees with the prepared template catalog"));
    return std::optional<std::uint32_t>(slot);
}

}  // namespace

// Reads the columns anew on each call, while check_source_mass_slots shares one read among all its
// states.
Result<std::optional<std::uint32_t>> derive_source_mass_slot(const recurrence::RecurrenceTemplateCatalog& templates,
                                                             std::uint32_t source_id, std::uint32_t current_id,
                                                             std::span<const ParameterProjection> projection) {
    const MassColumns m = CORVESTA_TRY(mass_columns(templates.input));
    CORVESTA_TRY(check_state_templates(m, source_id, current_id));
    return mass_slot(m, source_id, current_id, projection);
}

Status check_source_mass_slots(std::span<const SourceAnchor> anchors,
                               const recurrence::RecurrenceTemplateCatalog& templates,
                               std::span<const ParameterProjection> projection) {
    const MassColumns m = CORVESTA_TRY(mass_columns(templates.input));
    for (const SourceAnchor& anchor : anchors)
        for (const SourceState& state : anchor.states) {
            // The ids come from the anchors, so they are bounded for each state before mass_slot
            // indexes with them.
            CORVESTA_TRY(check_state_templates(m, state.source_template_id, state.current_state_template_id));
            const std::optional<std::uint32_t> slot =
                CORVESTA_TRY(mass_slot(m, state.source_template_id, state.current_state_template_id, projection));
            // The optionals are compared whole: an empty stored slot matches only an empty derived
            // one, so a slot present on just one side is a mismatch too.
            if (slot != state.prepared_mass_parameter_slot)
                return fail(on_the_fly_recurrence_integrity_error(
                    "on-the-fly source prepared mass slot disagrees with the authenticated recurrence template"));
        }
    return {};
}

}  // namespace corvesta::on_the_fly
