/*
 * Turns the sources of a recurrence plan into a table of crossed source semantics, one list per
 * dispatch domain. check_recurrence_source_ir indexes the manifest's templates and external legs
 * by ID, then walks either the union variants or the plain source rows, depending on the plan's
 * strategy. For each one it derives helicity, chirality, spin state, spin class and mass slot,
 * compares the spin state with what the plan recorded, and files the result in an ordered map. The
 * maps become the table only after the walk has succeeded, so a failure yields an error and no
 * partial table.
 */
#include "core/engine/recurrence_load/source_domains.hpp"

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta {

namespace {

using Statistics = GenericSourceStatistics;
using Family = GenericWavefunctionFamily;

bool ghost_or_auxiliary(Family f) { return f == Family::Ghost || f == Family::Auxiliary; }

// The ghost and auxiliary test comes first so that such a source is reported as unsupported
// (Compatibility) rather than as malformed (Integrity). After it, only exact triples are accepted:
// Boson, Vector, 4 gives Vector, while Boson, Vector, 2 falls through to the integrity error at
// the end.
Result<SourceSpinClass> source_spin_class(Statistics statistics, Family family, std::uint64_t dimension) {
    const bool physical = statistics == Statistics::Boson || statistics == Statistics::Fermion;
    if (ghost_or_auxiliary(family) &&
        (physical || statistics == Statistics::Ghost || statistics == Statistics::Auxiliary))
        return fail_compatibility("Direct-Arena recurrence does not yet support ghost or auxiliary external sources");
    if (statistics == Statistics::Boson) {
        if (family == Family::Scalar && dimension == 1) return SourceSpinClass::Scalar;
        if (family == Family::Vector && dimension == 4) return SourceSpinClass::Vector;
        if (family == Family::Spin2 && dimension == 16) return SourceSpinClass::Spin2;
    }
    if (statistics == Statistics::Fermion && family == Family::Fermion) {
        if (dimension == 2) return SourceSpinClass::TwoComponentFermion;
        if (dimension == 4) return SourceSpinClass::FourComponentFermion;
    }
    return fail_integrity("recurrence SourceIR statistics, family, and component dimension are incompatible");
}

// With the factors of 1 or -1 that the manifest checks admit, a helicity of -1 and a factor of -1
// give 1. The one product that then overflows is the smallest int32 times -1, and it is refused
// instead of wrapped.
Result<std::int32_t> crossed(std::int32_t value, std::int32_t factor, std::string_view what) {
    const auto product = checked_mul(value, factor);
    if (!product) return fail_integrity(fmt::format("recurrence source {} overflows", what));
    return *product;
}

// Returns an empty slot for a massless source, or the prepared-parameter ID that holds its real
// mass. A named mass parameter goes through two steps: the parameter map gives the runtime slot of
// its real part, and the projection row of that slot gives the prepared ID.
Result<std::optional<std::uint32_t>> source_mass_slot(const RecurrenceSourceTemplate& t, std::int32_t leg_pdg,
                                                      const RecurrenceExecutionManifest& manifest,
                                                      const RuntimeParameterMap& parameters,
                                                      std::uint32_t parameter_value_count) {
    const RecurrenceRuntimeMetadata& metadata = manifest.runtime_metadata;
    const std::optional<std::string>& name = t.source_ir.mass_parameter;
    if (!name) {
        // Without a mass parameter the kernel would have nowhere to read a mass from, so the
        // particle must have mass zero. check_particle_masses admits one row per outgoing PDG,
        // which is why the search can stop at the first match.
        for (const RecurrenceParticleMass& m : metadata.particle_masses) {
            if (m.outgoing_pdg != leg_pdg) continue;
            // -0.0 is massless too; NaN is not.
            if (!(m.mass == 0.0))
                return fail_compatibility("massive recurrence SourceIR has no prepared mass-parameter slot");
            break;
        }
        return std::optional<std::uint32_t>();
    }
    const auto slots = parameters.find(*name);
    if (slots == parameters.end())
        return fail_integrity(fmt::format("recurrence source mass parameter {} has no runtime projection", *name));
    const RecurrenceParameterProjection* real = nullptr;
    // Requiring component 0 keeps an imaginary row from being taken for the mass, should the map's
    // slot point at one.
    for (const RecurrenceParameterProjection& p : metadata.parameter_projection)
        if (p.runtime_slot == slots->second.real && p.component == 0) {
            real = &p;
            break;
        }
    if (real == nullptr) return fail_integrity("recurrence source mass parameter has no real prepared projection");
    // The map and the projection are separate tables, so the name is compared again. A slot that
    // belongs to another parameter would otherwise bind this source to the wrong mass without an
    // error.
    if (real->runtime_name != *name)
        return fail_integrity("recurrence source mass projection is not its real component");
    if (!real->prepared_parameter_id)
        return fail_compatibility(
            fmt::format("recurrence source mass parameter {} has no prepared parameter slot", *name));
    // Prepared IDs index the plan's parameter values: with 8 values, 0 to 7 are accepted and 8 is
    // refused.
    if (*real->prepared_parameter_id >= parameter_value_count)
        return fail_integrity("recurrence source mass prepared slot exceeds the direct plan");
    return std::optional<std::uint32_t>(*real->prepared_parameter_id);
}

}  // namespace

// Applies the template's crossing factors when the leg is initial and leaves its quantum numbers
// alone when it is final. A template helicity of 1 with a helicity factor of -1 becomes -1 on an
// initial leg and stays 1 on a final one. The crossing's phase and momentum transform have no
// field in SourceSemantics, so a caller that needs them must read the template.
Result<SourceSemantics> derive_crossed_source_semantics(const RecurrenceSourceTemplate& t, std::int32_t leg_pdg,
                                                        bool leg_is_initial,
                                                        const RecurrenceExecutionManifest& manifest,
                                                        const RuntimeParameterMap& parameters,
                                                        std::uint32_t parameter_value_count) {
    // leg_pdg is the leg's outgoing PDG, the same label by which check_external_legs looks for a
    // template, not its physical PDG.
    if (t.source_ir.identity.pdg_label != leg_pdg)
        return fail_integrity("recurrence SourceIR particle disagrees with its external leg");
    std::int32_t helicity_factor = 1, chirality_factor = 1, spin_state_factor = 1;
    if (leg_is_initial) {
        helicity_factor = t.crossing.helicity_factor;
        chirality_factor = t.crossing.chirality_factor;
        spin_state_factor = t.crossing.spin_state_factor;
    }
    SourceSemantics s;
    s.helicity = CORVESTA_TRY(crossed(t.helicity, helicity_factor, "helicity"));
    s.chirality = CORVESTA_TRY(crossed(t.chirality, chirality_factor, "chirality"));
    s.spin_state = CORVESTA_TRY(crossed(t.spin_state, spin_state_factor, "spin state"));
    s.spin_class = CORVESTA_TRY(
        source_spin_class(t.source_ir.statistics, t.source_ir.wavefunction_family, t.source_ir.component_dimension));
    s.mass_slot = CORVESTA_TRY(source_mass_slot(t, leg_pdg, manifest, parameters, parameter_value_count));
    s.identity = static_cast<std::uint8_t>(t.source_ir.identity.orientation);
    return s;
}

Status insert_source_dispatch_key(SourceDomainMaps& domains, std::uint32_t domain,
                                  const RecurrenceReadySourceKeyV1& key, const SourceSemantics& semantics) {
    if (domain >= domains.size()) return fail_integrity("recurrence direct source-domain ID is out of bounds");
    // emplace leaves an existing entry untouched, so the comparison below sees the semantics
    // stored first. Repeating a key with equal semantics is harmless; with different semantics the
    // key could no longer select one source state, so the plan is refused.
    const auto [it, inserted] = domains[domain].emplace(key, semantics);
    if (!inserted && it->second != semantics)
        return fail_integrity("recurrence source domain maps one dispatch key to different SourceIR semantics");
    return {};
}

Result<SourceDomainTable> flatten_source_domains(const SourceDomainMaps& domains) {
    bool any = false;
    // Single domains may be empty and keep their place in the table, because a domain's ID is its
    // index. Domains holding 0, 2 and 1 keys pass and give three lists; only a plan with no key at
    // all is refused.
    for (const auto& d : domains) any = any || !d.empty();
    if (!any) return fail_integrity("recurrence direct plan has no source rows");
    SourceDomainTable table;
    table.reserve(domains.size());
    for (const auto& d : domains) {
        auto& out = table.emplace_back();
        out.reserve(d.size());
        // The map iterates in key order without repeats, which gives the table its ordering
        // without a separate sort.
        for (const auto& [key, semantics] : d) out.push_back({key, semantics});
    }
    return table;
}

Result<SourceDomainTable> check_recurrence_source_ir(const DirectRecurrencePlan& plan,
                                                     const RecurrenceExecutionManifest& manifest,
                                                     const RuntimeParameterMap& parameters) {
    const DirectRecurrencePlanParts& p = plan.parts();
    const RecurrenceRuntimeMetadata& metadata = manifest.runtime_metadata;
    // Both maps hold pointers into the manifest and are used only during this call; the resulting
    // semantics are values. Assigning by ID would let a later duplicate win, but the manifest
    // checks already demand strictly rising template IDs and leg slots equal to their position.
    std::map<std::uint32_t, const RecurrenceSourceTemplate*> templates;
    for (const auto& t : metadata.source_templates) templates[t.source_template_id] = &t;
    std::map<std::uint32_t, const RecurrenceExternalLeg*> legs;
    for (const auto& l : metadata.external_legs) legs[l.source_slot] = &l;
    if (p.source_templates_or_dispatch_domains > kMaxSourceDispatchDomains)
        return fail_integrity(
            fmt::format("recurrence plan declares {} source dispatch domains, more than the {} a runtime holds",
                        p.source_templates_or_dispatch_domains, kMaxSourceDispatchDomains));
    // The count has to be bounded before this line, since it allocates one map per declared
    // domain, whether or not a source uses it.
    SourceDomainMaps domains(p.source_templates_or_dispatch_domains);

    // In a union plan the variant names the template while the row's template_id serves as the
    // dispatch domain, so one row can be served by several templates. In the other branch
    // template_id is both the template and the domain.
    if (p.strategy == RecurrenceStrategy::AllFlowUnion) {
        for (const SourceDispatchVariant& v : p.source_dispatch_variants) {
            if (v.source_row >= p.sources.size())
                return fail_integrity("recurrence source variant references an absent source row");
            const auto t = templates.find(v.source_template);
            if (t == templates.end())
                return fail_integrity("recurrence source variant references an absent SourceIR template");
            const DirectSourceRow& row = p.sources[v.source_row];
            const auto leg = legs.find(row.slot);
            if (leg == legs.end()) return fail_integrity("recurrence source variant references an absent external leg");
            const SourceSemantics s = CORVESTA_TRY(
                derive_crossed_source_semantics(*t->second, leg->second->outgoing_pdg, leg->second->is_initial,
                                                manifest, parameters, p.parameter_values));
            // The plan stores the spin state after crossing. Comparing it with the freshly derived
            // value catches a plan built with other crossing factors than the manifest declares.
            if (row.template_id != v.domain || s.spin_state != v.crossed_spin_state)
                return fail_integrity(
                    "recurrence union source variant disagrees with its dispatch domain or crossed SourceIR state");
            CORVESTA_TRY(insert_source_dispatch_key(
                domains, row.template_id,
                RecurrenceReadySourceKeyV1{RecurrenceReadySourceKeyV1::Union{v.source_row, v.runtime_variant}}, s));
        }
    } else {
        for (const DirectSourceRow& row : p.sources) {
            const auto t = templates.find(row.template_id);
            if (t == templates.end())
                return fail_integrity("recurrence direct plan references an absent SourceIR template");
            const auto leg = legs.find(row.slot);
            if (leg == legs.end()) return fail_integrity("recurrence direct source references an absent external leg");
            const SourceSemantics s = CORVESTA_TRY(
                derive_crossed_source_semantics(*t->second, leg->second->outgoing_pdg, leg->second->is_initial,
                                                manifest, parameters, p.parameter_values));
            if (row.spin_state != s.spin_state)
                return fail_integrity("recurrence direct source spin class disagrees with crossed SourceIR metadata");
            // Several rows may share a template and a spin state, and they collapse into one
            // entry. That works only while their other semantics agree: an initial and a final leg
            // with the same spin state but opposite helicity would be refused as a conflict.
            CORVESTA_TRY(
                insert_source_dispatch_key(domains, row.template_id, RecurrenceReadySourceKeyV1{row.spin_state}, s));
        }
    }
    return flatten_source_domains(domains);
}

}  // namespace corvesta
