/*
 * Prepares the source side of an on-the-fly process: mass-parameter slots and the table of source
 * states used for dispatch. The two mass functions convert the artifact's parameter projection and
 * pass it to the derivation or the check in the recurrence code. The domain builder first ties the
 * seed to the templates by digest, then files each anchor state under its source template and
 * flattens the result. The last function decides, from the executor roles, whether such a table
 * may and must be built into dispatch domains.
 */
#include "core/engine/on_the_fly_load/on_the_fly_sources.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/engine/recurrence_backend/catalog_binding.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/source_masses.hpp"

namespace corvesta::on_the_fly_load {
namespace {

// The artifact's parameter projection in the form the mass derivation
// reads: bounded by the records already held.
Result<std::vector<on_the_fly::ParameterProjection>> mass_projection(
    std::span<const RecurrenceParameterProjection> projection) {
    std::vector<on_the_fly::ParameterProjection> out;
    // Reserving through the fallible helper turns a failed allocation into a returned error. The
    // loop then adds exactly the reserved number of records, so it does not allocate for the
    // vector again.
    CORVESTA_TRY(on_the_fly::reserve_fallibly(out, projection.size(), [](std::string_view e) {
        return on_the_fly::on_the_fly_recurrence_argument_error(fmt::format("source-state allocation failed: {}", e));
    }));
    for (const RecurrenceParameterProjection& p : projection)
        out.push_back({p.parameter_template_id, p.prepared_parameter_id, p.component});
    return out;
}

// The switch has no default, so a compiler that checks enum switches can point out a family added
// later without a case here.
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
    // If the projection cannot be converted, the error returns from inside the argument and the
    // derivation does not run.
    return on_the_fly::derive_source_mass_slot(templates, source_id, current_id,
                                               CORVESTA_TRY(mass_projection(projection)));
}

Status resolve_source_mass_parameters(std::span<const on_the_fly::SourceAnchor> anchors,
                                      const recurrence::RecurrenceTemplateCatalog& templates,
                                      std::span<const RecurrenceParameterProjection> projection) {
    // Unlike the function above, which derives the slot of a single source and current, this one
    // checks the anchors' slots together and yields only a status.
    return on_the_fly::check_source_mass_slots(anchors, templates, CORVESTA_TRY(mass_projection(projection)));
}

Result<SourceDomainTable> build_on_the_fly_source_domains(const on_the_fly::CompactProcessSeed& seed,
                                                          const recurrence::RecurrenceTemplateCatalog& templates) {
    const recurrence::TemplateInputSummary& summary = templates.summary;
    // All three digests must agree, because the ids and slots in the seed are plain indices that
    // have meaning only against the catalogue they were made for.
    if (seed.template_catalog_digest != summary.catalog_digest || seed.model_digest != summary.compiled_model_digest ||
        seed.prepared_pack_digest != summary.prepared_kernel_pack_digest)
        return fail_integrity("on-the-fly source seed does not belong to the authenticated recurrence templates");
    // One domain per source template: the count is a table's row count, so
    // the maps are bounded by what the catalogue holds.
    SourceDomainMaps domains(summary.source_count);
    for (const on_the_fly::SourceAnchor& anchor : seed.source_anchors)
        for (const on_the_fly::SourceState& state : anchor.states) {
            // Both limits are exclusive: with 3 sources, ids 0 to 2 pass and 3 fails. The test
            // precedes the insertion, which uses the id to pick a domain. A state without a mass
            // slot is accepted, and its mass_slot stays empty.
            if (state.source_template_id >= summary.source_count ||
                (state.prepared_mass_parameter_slot && *state.prepared_mass_parameter_slot >= summary.parameter_count))
                return fail_integrity(
                    "on-the-fly source or mass-parameter slot is outside its authenticated template domain");
            SourceSemantics semantics;
            semantics.mass_slot = state.prepared_mass_parameter_slot;
            semantics.spin_state = state.spin_state;
            semantics.helicity = state.source_helicity;
            semantics.chirality = state.chirality;
            semantics.identity = orientation_code(state.orientation);
            semantics.spin_class = spin_class(state.wavefunction_family);
            // The spin state is both the key within the template's domain and part of the stored
            // record. A refused insertion ends the build, so no partial table is returned.
            CORVESTA_TRY(insert_source_dispatch_key(domains, state.source_template_id,
                                                    RecurrenceReadySourceKeyV1{state.spin_state}, semantics));
        }
    return flatten_source_domains(domains);
}

Result<std::optional<SourceDomainTable>> prepare_source_dispatch_domains(std::span<const std::uint16_t> executor_roles,
                                                                         SourceDomainTable domains) {
    constexpr auto source = static_cast<std::uint16_t>(DirectExecutorRole::Source);
    // A single source executor is enough to require dispatch domains, and the supplied table is
    // consumed in building them.
    if (std::ranges::find(executor_roles, source) != executor_roles.end())
        return std::optional<SourceDomainTable>(
            CORVESTA_TRY(recurrence_lane::build_source_dispatch_domains(std::move(domains))));
    // Without source executors nothing could use the domains, so a table that is not empty means
    // the inputs disagree and is refused rather than dropped.
    if (!domains.empty())
        return fail_integrity("source domains were supplied to a prepared catalog without source executors");
    // The empty optional is a success: it tells the caller that the catalogue has no source
    // dispatch, as distinct from a table that was built.
    return std::optional<SourceDomainTable>();
}

}  // namespace corvesta::on_the_fly_load
