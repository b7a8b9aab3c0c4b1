/*
 * Reads the runtime metadata of a manifest into a typed record and proves that its tables agree
 * with each other, with the external PDG order and with the colour accuracy. Loading is a read
 * followed by validation, and validation runs its checks in a fixed order because later ones index
 * tables by positions and ids that earlier ones have bounded. External legs are settled before the
 * seed identity is compared with them. The checks share no state beyond the record passed in, and
 * the first failure is returned.
 */
#include "core/engine/on_the_fly_manifest/on_the_fly_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"
#include "core/evaluator/payload_paths.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::on_the_fly_manifest {

using json::defaulted;
using json::required;

const json::Record<OnTheFlyRuntimeMetadata>& json_record(json::Tag<OnTheFlyRuntimeMetadata>) {
    using M = OnTheFlyRuntimeMetadata;
    // The table is a function-local static, built on the first call and shared by later ones. Only
    // color_contraction may be absent from the JSON; whether it has to be there depends on the
    // colour accuracy and is decided during validation.
    static const json::Record<M> r(
        "OnTheFlyRuntimeMetadata",
        {required("runtime_parameters", &M::runtime_parameters),
         required("prepared_parameter_defaults", &M::prepared_parameter_defaults),
         required("parameter_projection", &M::parameter_projection), required("external_legs", &M::external_legs),
         required("particle_masses", &M::particle_masses), required("normalization", &M::normalization),
         required("process_seed_identity", &M::process_seed_identity),
         defaulted("color_contraction", &M::color_contraction)});
    return r;
}

Result<OnTheFlyRuntimeMetadata> read_on_the_fly_runtime_metadata(const json::Value& metadata) {
    json::ReadResult<OnTheFlyRuntimeMetadata> read = json::read_value_as<OnTheFlyRuntimeMetadata>(metadata);
    if (!read)
        return fail_serialization(
            fmt::format("could not parse on-the-fly execution manifest: {}", read.error().to_string()));
    return std::move(*read);
}

namespace {

CorvestaError projection_outside_domain() {
    return CorvestaError::integrity("on-the-fly parameter projection is outside its prepared-parameter domain");
}
CorvestaError projection_first_component() {
    return CorvestaError::artifact("on-the-fly parameter projection must begin at component zero");
}

// Names compare bytewise (a proper prefix sorts first), then components.
bool strictly_after(const RecurrenceParameterProjection& row, const RecurrenceParameterProjection& previous) {
    const int order = std::string_view(row.runtime_name).compare(previous.runtime_name);
    // Two rows with the same name and component give false, so the strict order also rules out
    // duplicates.
    if (order != 0) return order > 0;
    return row.component > previous.component;
}

// Rows describe real slots: a real parameter takes one row and a complex one takes two
// neighbouring rows, components 0 and 1. A real "g" followed by a complex "m" gives g/0, m/0, m/1
// in slots 0, 1, 2. An empty projection passes.
Status check_projection(std::span<const RecurrenceParameterProjection> rows, std::uint64_t prepared_count) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RecurrenceParameterProjection& row = rows[i];
        // Slots must be dense and in row order, and both ids must lie below prepared_count, which
        // lets check_runtime_parameters use the prepared id as an index without testing it again.
        // With no prepared parameters, every row fails here.
        if (row.runtime_slot != i || row.runtime_name.empty() || row.component > 1 ||
            row.parameter_template_id >= prepared_count ||
            (row.prepared_parameter_id && *row.prepared_parameter_id >= prepared_count))
            return fail(projection_outside_domain());
        // The first row has no predecessor to compare with, so its rule of starting at component 0
        // is tested separately.
        if (i == 0) {
            if (row.component != 0) return fail(projection_first_component());
            continue;
        }
        const RecurrenceParameterProjection& previous = rows[i - 1];
        if (!strictly_after(row, previous))
            return fail_artifact("on-the-fly parameter projection is not in strict name/component order");
        // A new name must open with component 0. For a repeated name, the strict order and the
        // component limit leave only 1 after 0, so no name can have a third row. The two halves
        // must share the template id and the prepared id, including the case where both lack the
        // latter.
        if (row.runtime_name != previous.runtime_name) {
            if (row.component != 0) return fail(projection_first_component());
        } else if (row.component != 1 || row.parameter_template_id != previous.parameter_template_id ||
                   row.prepared_parameter_id != previous.prepared_parameter_id) {
            return fail_integrity("on-the-fly complex parameter projection rows are inconsistent");
        }
    }
    return {};
}

// Relies on check_projection having passed and on both tables having equal length: rows are taken
// by the parameter's index and prepared defaults by the row's id, without bounds tests.
Status check_runtime_parameters(const OnTheFlyRuntimeMetadata& m) {
    // Computed over all parameters before the loop, because a real parameter may name a prepared
    // entry that a complex parameter names only further down.
    const std::vector<bool> named_by_complex = prepared_parameters_named_by_complex(
        m.runtime_parameters, m.parameter_projection, m.prepared_parameter_defaults.size());
    const RecurrenceRuntimeParameter* previous = nullptr;
    for (std::size_t i = 0; i < m.runtime_parameters.size(); ++i) {
        const RecurrenceRuntimeParameter& p = m.runtime_parameters[i];
        const RecurrenceParameterProjection& row = m.parameter_projection[i];
        if (p.parameter_index != i || p.parameter_index != row.runtime_slot || p.name.empty() || p.kind.empty() ||
            !std::isfinite(p.default_value))
            return fail_integrity("on-the-fly runtime parameter identity/default is invalid");
        // Either both fields are present, marking one half of a complex parameter, or neither is,
        // marking a real one. The branches below depend on this when they dereference
        // complex_component after testing runtime_name alone.
        if (p.runtime_name.has_value() != p.complex_component.has_value())
            return fail_artifact("on-the-fly runtime_name and complex_component must appear together");
        if (!p.runtime_name) {
            if (row.component != 0 || row.runtime_name != p.name)
                return fail_integrity("on-the-fly real runtime parameter disagrees with its projection");
        } else {
            // The component number fixes both the tag and the full name: runtime_name "m" with
            // component 1 must carry complex_component "imag" and the name "m.imag".
            const std::string_view expected = row.component == 0 ? "real" : "imag";
            // Projection order puts the two halves of a complex parameter next to each other, so
            // looking one parameter back is enough to catch halves of different kinds.
            const bool same_complex_as_previous = previous != nullptr && previous->runtime_name &&
                                                  previous->complex_component &&
                                                  *previous->runtime_name == *p.runtime_name;
            if (p.runtime_name->empty() || *p.runtime_name != row.runtime_name || *p.complex_component != expected ||
                p.name != *p.runtime_name + "." + *p.complex_component ||
                (same_complex_as_previous && previous->kind != p.kind))
                return fail_integrity("on-the-fly complex runtime parameter disagrees with its projection");
        }
        if (row.prepared_parameter_id) {
            // Exact binary64 equality: -0.0 matches 0.0, NaN matches nothing.
            // A prepared parameter that only real parameters name must have a
            // zero imaginary part: none of them could report or clear it.
            const std::array<double, 2>& prepared = m.prepared_parameter_defaults[*row.prepared_parameter_id];
            // With a prepared value of {2.0, 0.5}, the component 0 parameter must default to 2.0
            // and the component 1 parameter to 0.5. If only real parameters named that entry, the
            // 0.5 would be refused. A row without a prepared id skips this comparison.
            if (p.default_value != prepared[row.component] ||
                (!p.runtime_name && !named_by_complex[*row.prepared_parameter_id] && prepared[1] != 0.0))
                return fail_integrity("on-the-fly runtime parameter default disagrees with its prepared default");
        }
        // The pointer refers to an element of the record's own vector, which is const here, so it
        // stays valid for the next round.
        previous = &p;
    }
    return {};
}

Status check_external_legs(std::span<const RecurrenceExternalLeg> legs, std::span<const std::int32_t> pdg_order) {
    // Equal lengths come first, since the loop indexes pdg_order with the leg's position.
    if (legs.size() != pdg_order.size())
        return fail_integrity("on-the-fly external legs do not match the execution PDG order");
    std::set<std::uint32_t> labels;
    bool final_seen = false;
    for (std::size_t i = 0; i < legs.size(); ++i) {
        const RecurrenceExternalLeg& leg = legs[i];
        // Initial legs must all precede final ones: initial, initial, final passes, while initial,
        // final, initial fails at the third leg. Labels have to be nonzero and unique, but need
        // not be ordered or dense. The label is inserted as part of the test, which is harmless
        // because a failed test returns at once.
        const bool canonical = leg.source_slot == i && leg.public_label != 0 &&
                               labels.insert(leg.public_label).second && leg.physical_pdg == pdg_order[i] &&
                               !(final_seen && leg.is_initial);
        if (!canonical) return fail_integrity("on-the-fly external-leg order or identity is not canonical");
        final_seen = final_seen || !leg.is_initial;
    }
    return {};
}

Status check_particle_masses(std::span<const RecurrenceParticleMass> masses) {
    for (std::size_t i = 0; i < masses.size(); ++i) {
        const RecurrenceParticleMass& entry = masses[i];
        // `mass < 0.0` is false for -0.0, which is accepted.
        if (!std::isfinite(entry.mass) || entry.mass < 0.0 ||
            (i > 0 && entry.outgoing_pdg <= masses[i - 1].outgoing_pdg))
            return fail_artifact("on-the-fly particle masses are not strictly ordered finite nonnegative values");
    }
    return {};
}

Status check_normalization(const RecurrenceNormalization& n, std::string_view color_accuracy) {
    // The averaging and identical-particle factors must be positive, whereas the colour and global
    // coupling factors need only be finite, so zero or a negative value passes for them. The two
    // coupling powers come as a pair or not at all.
    const bool valid = n.color_accuracy == color_accuracy && std::isfinite(n.color_factor) &&
                       std::isfinite(n.average_factor) && std::isfinite(n.identical_factor) &&
                       std::isfinite(n.global_coupling_factor) && n.average_factor > 0.0 && n.identical_factor > 0.0 &&
                       n.qcd_coupling_power.has_value() == n.electroweak_coupling_power.has_value() &&
                       !n.coupling_policy.empty();
    if (!valid) return fail_integrity("on-the-fly normalization metadata is invalid");
    return {};
}

}  // namespace

Status validate_on_the_fly_runtime_metadata(const OnTheFlyRuntimeMetadata& m,
                                            std::span<const std::int32_t> external_pdg_order,
                                            std::string_view color_accuracy) {
    // These counts are held to the u32 range before any table is walked, and the label names the
    // offending table in the error.
    const std::pair<std::string_view, std::size_t> counts[] = {
        {"runtime parameters", m.runtime_parameters.size()},
        {"prepared parameter defaults", m.prepared_parameter_defaults.size()},
        {"parameter projection", m.parameter_projection.size()},
        {"external legs", m.external_legs.size()},
        {"particle masses", m.particle_masses.size()},
    };
    for (const auto& [label, count] : counts)
        if (!fits_u32(count))
            return fail_artifact(fmt::format("on-the-fly {} count exceeds the u32 identifier domain", label));
    // Every prepared entry is tested, including those that no projection row names and that the
    // later comparison of defaults would therefore not look at.
    for (const std::array<double, 2>& value : m.prepared_parameter_defaults)
        if (!std::isfinite(value[0]) || !std::isfinite(value[1]))
            return fail_artifact("on-the-fly prepared-parameter defaults must be finite complex-f64 values");
    // check_runtime_parameters reads both tables with one index, so a shorter projection would be
    // read past its end without this test.
    if (m.runtime_parameters.size() != m.parameter_projection.size())
        return fail_integrity("on-the-fly runtime parameters do not cover the parameter projection");
    // The projection goes before the parameters because it bounds the ids they use.
    CORVESTA_TRY(check_projection(m.parameter_projection, m.prepared_parameter_defaults.size()));
    CORVESTA_TRY(check_runtime_parameters(m));
    CORVESTA_TRY(check_external_legs(m.external_legs, external_pdg_order));
    CORVESTA_TRY(check_particle_masses(m.particle_masses));
    CORVESTA_TRY(check_normalization(m.normalization, color_accuracy));
    // An "lc" record must have no colour companion and an "nlc" or "full" record must have one.
    // The final branch matters to callers that come here directly, without the manifest parser's
    // own test of the accuracy.
    if (color_accuracy == "lc") {
        if (m.color_contraction)
            return fail_integrity("LC on-the-fly execution must not carry a color-contraction companion");
    } else if (color_accuracy == "nlc" || color_accuracy == "full") {
        if (!m.color_contraction)
            return fail_integrity("NLC/full on-the-fly execution requires a color-contraction companion");
        CORVESTA_TRY(check_on_the_fly_color_contraction_payload(*m.color_contraction, color_accuracy));
    } else {
        return fail_compatibility("unsupported on-the-fly color accuracy");
    }
    // Runs last because the seed identity is compared leg by leg with external legs that have
    // already been found canonical.
    return validate_process_seed_identity(m.process_seed_identity, m.external_legs);
}

Status validate_process_seed_identity(const on_the_fly::OnTheFlyProcessSeedIdentityV1& identity,
                                      std::span<const RecurrenceExternalLeg> legs) {
    if (identity.abi != on_the_fly::kProcessSeedIdentityAbi)
        return fail_compatibility("unsupported on-the-fly process-seed identity ABI; regenerate the artifact");
    // Only the form of the digests is tested, each as lowercase hexadecimal SHA-256; none is
    // compared here with the content it stands for.
    for (const std::string* digest :
         {&identity.process_digest, &identity.compiled_model_digest, &identity.recurrence_template_catalog_digest,
          &identity.prepared_kernel_pack_digest, &identity.recurrence_direct_template_catalog_digest,
          &identity.semantic_digest})
        if (!is_lower_hex_sha256(*digest))
            return fail_integrity("on-the-fly process-seed identity contains an invalid SHA-256");
    // Both lists need one entry per leg before the loops below can index them by leg position.
    if (identity.external_permutation.size() != legs.size() || identity.external_sources.size() != legs.size())
        return fail_integrity("on-the-fly process-seed identity has the wrong external domain");
    // A copy is sorted so that the identity keeps its own order. {2, 0, 1} becomes {0, 1, 2} and
    // passes; {0, 0, 2} fails at position 1 and {1, 2, 3} at position 0.
    std::vector<std::uint32_t> sorted = identity.external_permutation;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i] != i) return fail_integrity("on-the-fly process-seed identity permutation is not dense");
    for (std::size_t i = 0; i < legs.size(); ++i) {
        const on_the_fly::OnTheFlyProcessSeedSourceIdentityV1& source = identity.external_sources[i];
        // Each source must have at least one state, and its state indices must rise strictly,
        // though gaps are allowed: 0, 2, 5 passes and 0, 2, 2 does not. The inner loop stops as
        // soon as agreement is lost.
        bool agrees = source.source_slot == i && source.public_label == legs[i].public_label &&
                      source.is_initial == legs[i].is_initial && !source.states.empty();
        for (std::size_t s = 1; agrees && s < source.states.size(); ++s)
            agrees = source.states[s].state_index > source.states[s - 1].state_index;
        if (!agrees) return fail_integrity("on-the-fly process-seed source identity disagrees with external legs");
    }
    return {};
}

Status check_on_the_fly_color_contraction_payload(const RecurrenceColorContractionReference& r,
                                                  std::string_view color_accuracy) {
    if (r.abi != "pyvorantel-recurrence-color-contraction-v3" || r.path != "on-the-fly-color.bin")
        return fail_compatibility("unsupported on-the-fly color-contraction payload contract");
    const std::uint64_t g = r.group_count;
    // One group count ties the summary together: active sectors and destinations must equal it, as
    // must materialized destinations when given, while sector_count may be larger. With g = 6, a
    // sector_count of 24 passes and 5 fails. The payload and semantic digests must be the same
    // string.
    const bool consistent =
        r.color_accuracy == color_accuracy && (color_accuracy == "nlc" || color_accuracy == "full") &&
        (r.storage == "convolution-kernels" || r.storage == "expanded") && r.includes_color_factor &&
        r.component_count == 1 && g != 0 && g == r.active_sector_count && g == r.destination_count &&
        r.sector_count >= g && (!r.materialized_destination_count || *r.materialized_destination_count == g) &&
        r.entry_count != 0 && r.entry_count == r.logical_entry_count && r.size_bytes != 0 &&
        r.sha256 == r.semantic_digest && is_lower_hex_sha256(r.sha256) && fits_u32(g) && fits_u32(r.sector_count);
    if (!consistent) return fail_integrity("on-the-fly color-contraction summary is inconsistent");
    // Built ahead of the branches because two of them return this same error.
    const CorvestaError needs_fourier = CorvestaError::integrity(
        "on-the-fly convolution-kernel storage requires symmetric-group Fourier factorization");
    // A missing factorization gives false here without being dereferenced. Ranks 2 to 10 are
    // accepted, and the coset count must be nonzero.
    const bool symmetric_group_fourier = r.factorization && r.factorization->kind == "symmetric-group-fourier" &&
                                         r.factorization->rank >= 2 && r.factorization->rank <= 10 &&
                                         r.factorization->coset_count != 0;
    // Two combinations can pass: "expanded" storage with neither factorization nor FFT provenance,
    // and "convolution-kernels" with a valid symmetric-group factorization and provenance.
    // Everything else is refused, including "expanded" storage that carries a factorization.
    if (!r.factorization) {
        if (r.storage == "convolution-kernels") return fail(needs_fourier);
        if (r.fft_provenance) return fail_integrity("on-the-fly non-FFT color summary carries FFT provenance");
    } else if (r.storage == "convolution-kernels" && symmetric_group_fourier) {
        if (!r.fft_provenance)
            return fail_integrity("on-the-fly symmetric-group Fourier summary is missing FFT provenance");
        // The provenance is checked against a coset count and rank that have already been bounded
        // above.
        CORVESTA_TRY(check_symmetric_group_fft_provenance(r, r.factorization->coset_count, r.factorization->rank,
                                                          *r.fft_provenance));
    } else {
        return fail(needs_fourier);
    }
    CORVESTA_TRY(evaluator::check_declared_relative_path(r.path, "on-the-fly color-contraction payload"));
    return {};
}

Result<OnTheFlyRuntimeMetadata> load_on_the_fly_runtime_metadata(const json::Value& metadata,
                                                                 std::span<const std::int32_t> external_pdg_order,
                                                                 std::string_view color_accuracy) {
    // The record is returned only after validation, so a caller does not receive one that was
    // merely parsed.
    OnTheFlyRuntimeMetadata read = CORVESTA_TRY(read_on_the_fly_runtime_metadata(metadata));
    CORVESTA_TRY(validate_on_the_fly_runtime_metadata(read, external_pdg_order, color_accuracy));
    return read;
}

}  // namespace corvesta::on_the_fly_manifest
