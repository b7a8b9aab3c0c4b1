/*
 * Builds the tables that translate a particle identity between its JSON form and the struct, and
 * runs the shared JSON engine over them. An orientation text is looked up in the name table while
 * the member table is being read, and both reading entry points end in that same member table. The
 * tables are built on first use and are constant afterwards, so there is no call order to keep.
 */
#include "core/engine/generic_plan/particle_identity_ir.hpp"

namespace corvesta {

// Stands in the outer namespace because argument-dependent lookup follows the enum itself, and the
// alias in generic_plan adds no namespace to search.
const json::EnumNames<ParticleOrientation>& json_enum(json::Tag<ParticleOrientation>) {
    using O = ParticleOrientation;
    // A function-local static is initialised once, even with concurrent first calls, so the
    // returned reference stays usable by the readers.
    static const json::EnumNames<O> e("GenericParticleOrientation", {
                                                                        {"particle", O::Particle},
                                                                        {"antiparticle", O::Antiparticle},
                                                                        {"self-conjugate", O::SelfConjugate},
                                                                    });
    return e;
}

}  // namespace corvesta

namespace corvesta::generic_plan {

using Identity = GenericParticleIdentityIrManifest;

std::string_view json_name(GenericParticleOrientation orientation) noexcept {
    return json_enum(json::Tag<GenericParticleOrientation>{}).name_of(orientation);
}

// The order of the entries is the order of the array form, so moving one changes which plans can
// be read. With nothing defaulted, all nine values must be present.
const json::Record<Identity>& json_record(json::Tag<Identity>) {
    static const json::Record<Identity> r("GenericParticleIdentityIrManifest",
                                          {
                                              json::required("canonical_id", &Identity::canonical_id),
                                              json::required("species_id", &Identity::species_id),
                                              json::required("anti_canonical_id", &Identity::anti_canonical_id),
                                              json::required("display_name", &Identity::display_name),
                                              json::required("anti_display_name", &Identity::anti_display_name),
                                              json::required("pdg_label", &Identity::pdg_label),
                                              json::required("anti_pdg_label", &Identity::anti_pdg_label),
                                              json::required("orientation", &Identity::orientation),
                                              json::required("self_conjugate", &Identity::self_conjugate),
                                          });
    return r;
}

ReadResult<Identity> Identity::deserialize(json::Deserializer& d) { return json::read<Identity>(d); }
// Unlike deserialize, which takes one value and leaves the reader behind it, this refuses text
// after the record.
ReadResult<Identity> Identity::deserialize_canonical_ir(std::string_view text) {
    return read_plan_document<Identity>(text);
}

}  // namespace corvesta::generic_plan
