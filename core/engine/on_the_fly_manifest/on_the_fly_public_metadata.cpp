/*
 * Parses the public metadata document and accepts it only if it describes the same process as two
 * independent sources, the artifact's representative process and the identity taken from the
 * execution manifest. Checks go from the document's version to its process identity, then to its
 * external particles and finally its model parameters. Particle coverage must be established
 * before the particles are examined, because the three lists are walked with one index.
 */
#include "core/engine/on_the_fly_manifest/on_the_fly_public_metadata.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/physics/physics_json.hpp"

namespace corvesta::on_the_fly_manifest {

using json::required;

const json::Record<OnTheFlyPublicMetadataV1>& json_record(json::Tag<OnTheFlyPublicMetadataV1>) {
    using M = OnTheFlyPublicMetadataV1;
    // Every member is required, so an absent one is a parse error and not a default that later
    // checks would have to recognise.
    static const json::Record<M> r(
        "OnTheFlyPublicMetadataV1",
        {required("schema_version", &M::schema_version), required("kind", &M::kind),
         required("process_id", &M::process_id), required("process", &M::process),
         required("color_accuracy", &M::color_accuracy), required("external_particles", &M::external_particles),
         required("model_parameters", &M::model_parameters)});
    return r;
}

namespace {

bool particle_is_valid(const physics::ExternalParticle& p, std::size_t i, std::int32_t representative_pdg,
                       const RecurrenceExternalLeg& leg) {
    static constexpr std::array<std::string_view, 4> kComponents = {"E", "px", "py", "pz"};
    const physics::ParticleRole expected_role =
        leg.is_initial ? physics::ParticleRole::Initial : physics::ParticleRole::Final;
    // Index and momentum slot count from zero but the label from one: the particle at position 2
    // must have index 2, label 3 and momentum slot 2.
    if (p.index != i || p.label != i + 1 || p.momentum_slot != i || p.particle.empty()) return false;
    // The PDG code has to match both the representative process and the manifest's leg, so a
    // disagreement between those two also fails here.
    if (p.pdg != representative_pdg || p.pdg != leg.physical_pdg || p.role != expected_role) return false;
    // The component names must appear in exactly this order, energy first; the same four names in
    // another order are refused.
    for (std::size_t c = 0; c < kComponents.size(); ++c)
        if (p.momentum_components[c] != kComponents[c]) return false;
    return true;
}

}  // namespace

Result<OnTheFlyPublicMetadataV1> parse_on_the_fly_public_metadata(std::span<const std::uint8_t> bytes,
                                                                  std::string_view path,
                                                                  const artifact::ArtifactProcess& representative,
                                                                  const OnTheFlyManifestIdentity& manifest) {
    json::ReadResult<OnTheFlyPublicMetadataV1> read = json::read_json<OnTheFlyPublicMetadataV1>(bytes);
    if (!read)
        return fail_serialization(
            fmt::format("could not parse on-the-fly public metadata {}: {}", path, read.error().to_string()));
    OnTheFlyPublicMetadataV1 m = std::move(*read);
    if (m.schema_version != kOnTheFlyPublicMetadataSchema || m.kind != kOnTheFlyPublicMetadataKind)
        return fail_compatibility(
            fmt::format("unsupported on-the-fly public metadata kind {} schema {} at {}; regenerate the artifact",
                        m.kind, m.schema_version, path));
    // The parsed accuracy is turned back into its text form, because both sources it is compared
    // with hold text.
    const std::string_view accuracy = physics::spelling(m.color_accuracy);
    if (m.process_id != representative.id || m.process_id != manifest.key || m.process != representative.expression ||
        m.process != manifest.process || accuracy != representative.color_accuracy ||
        accuracy != manifest.color_accuracy)
        return fail_integrity(fmt::format("on-the-fly public metadata {} does not match representative process {}",
                                          path, representative.id));
    const std::size_t n = m.external_particles.size();
    // At least three external particles are needed. The equal sizes also make the indexing of
    // external_pdgs and external_legs in the loop below valid.
    if (n != representative.external_pdgs.size() || n < 3 || n != manifest.external_legs.size())
        return fail_integrity(
            fmt::format("on-the-fly public metadata {} has inconsistent external-particle coverage", path));
    for (std::size_t i = 0; i < n; ++i)
        if (!particle_is_valid(m.external_particles[i], i, representative.external_pdgs[i], manifest.external_legs[i]))
            return fail_integrity(
                fmt::format("on-the-fly public metadata {} has invalid external particle {}", path, i));
    // The set holds views into the names stored in m, so m must not be changed or moved while the
    // set is in use; the loop ends before m is returned.
    std::set<std::string_view> names;
    for (const physics::ModelParameter& p : m.model_parameters) {
        // The name is inserted as part of the test, so its second occurrence fails. Both parts of
        // the default must be finite, and a derived parameter must not be marked mutable.
        const bool valid = !p.name.empty() && names.insert(p.name).second && std::isfinite(p.default_real) &&
                           std::isfinite(p.default_imaginary) &&
                           !(p.kind == physics::ParameterKind::Derived && p.mutable_);
        if (!valid)
            return fail_artifact(
                fmt::format("on-the-fly public metadata {} has invalid model parameter {}", path, p.name));
    }
    return m;
}

}  // namespace corvesta::on_the_fly_manifest
