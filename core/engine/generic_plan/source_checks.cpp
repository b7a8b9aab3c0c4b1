/*
 * Checks slot references and source records of a plan against the storage and typed data they
 * repeat, and collects the source descriptions into maps. The tests run from a record's own
 * consistency to its agreement with others, and the first failure is returned as the status, so
 * their order decides which message appears. Validating a source and entering it in the maps are
 * separate calls, and neither makes the other. The maps belong to the caller and are the only
 * state carried from one source to the next.
 */
#include "core/engine/generic_plan/source_checks.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/physics/source_state.hpp"

namespace corvesta::generic_plan {
namespace {

// Works on the characters without converting them, so a number of any length cannot overflow.
// "007" is accepted, "000" and the empty text are not, and "1a" passes only as hexadecimal.
[[nodiscard]] bool nonzero_digits(std::string_view digits, bool hexadecimal) {
    if (digits.empty()) return false;
    bool nonzero = false;
    for (const char c : digits) {
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = decimal || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!(hexadecimal ? hex : decimal)) return false;
        // The scan goes on after the first non-zero digit, so that "12x" is still refused at its
        // last character.
        nonzero = nonzero || c != '0';
    }
    return nonzero;
}

// Gives the orientation the antiparticle must have. A self-conjugate particle is its own partner
// and keeps its value.
GenericParticleOrientation mirror(GenericParticleOrientation o) {
    switch (o) {
        case GenericParticleOrientation::Particle: return GenericParticleOrientation::Antiparticle;
        case GenericParticleOrientation::Antiparticle: return GenericParticleOrientation::Particle;
        case GenericParticleOrientation::SelfConjugate: break;
    }
    return o;
}

// Compares as plain variants: the alternatives must match before the values do, so the single
// number 1 differs from a list holding just 1.
bool spin_states_equal(const GenericSourceSpinStateManifest& a, const GenericSourceSpinStateManifest& b) {
    return static_cast<const std::variant<std::int32_t, std::vector<std::int32_t>>&>(a) ==
           static_cast<const std::variant<std::int32_t, std::vector<std::int32_t>>&>(b);
}

}  // namespace

// Checks that a reference names current c and repeats the extent stored for it.
Status check_slot_reference(const GenericSlotRefManifest& r, std::uint64_t c,
                            std::span<const GenericCurrentSlotManifest> slots) {
    // The stop is exclusive: start 8 with dimension 4 must give stop 12. An empty extent is
    // refused.
    if (r.current_id != c || r.dimension == 0 || r.component_stop != r.component_start + r.dimension)
        return fail_artifact(fmt::format("generic slot reference for current {} is inconsistent", c));
    // Must precede the indexing below. Slots are found by position, so the slot at position c must
    // also carry the id c.
    if (c >= slots.size())
        return fail_artifact(fmt::format("generic slot reference for current {} points outside current storage", c));
    const auto& s = slots[c];
    if (s.current_id != r.current_id || s.component_start != r.component_start ||
        s.component_stop != r.component_stop || s.dimension != r.dimension)
        return fail_artifact(fmt::format("generic slot reference for current {} does not match current storage", c));
    return {};
}

// Here c is the expected current, not the position: a current may have several value slots, and
// value_slot_id selects the one to compare.
Status check_value_slot_reference(const GenericValueSlotRefManifest& r, std::uint64_t c,
                                  std::optional<std::string_view> variant,
                                  std::span<const GenericValueSlotManifest> slots) {
    if (r.current_id != c || r.dimension == 0 || r.component_stop != r.component_start + r.dimension)
        return fail_artifact(fmt::format("generic value slot reference for current {} is inconsistent", c));
    // Without an expected variant this test is skipped, but the variant must still equal the
    // stored one below.
    if (variant && r.variant != *variant)
        return fail_artifact(fmt::format("generic value slot reference for current {} uses variant {}, expected {}", c,
                                         r.variant, *variant));
    if (r.value_slot_id >= slots.size())
        return fail_artifact(
            fmt::format("generic value slot reference for current {} points outside value storage", c));
    const auto& s = slots[r.value_slot_id];
    if (s.current_id != c || s.variant != r.variant || s.component_start != r.component_start ||
        s.component_stop != r.component_stop || s.dimension != r.dimension)
        return fail_artifact(
            fmt::format("generic value slot reference for current {} does not match value storage", c));
    return {};
}

bool is_positive_json_integer(const json::Value& value) {
    if (const auto* u = value.as_u64()) return *u > 0;
    if (const auto* i = value.as_i64()) return *i > 0;
    if (const auto* d = value.as_f64()) return std::isfinite(*d) && *d > 0.0;
    const std::string* string = value.as_string();
    if (string == nullptr) return false;
    const std::string_view text = *string;
    // The length test guards the two index reads. A bare "0x" leaves no digits and is refused, and
    // "1f" without the prefix is read as decimal and refused too.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return nonzero_digits(text.substr(2), true);
    return nonzero_digits(text, false);
}

// The phase is compared exactly, without a tolerance, so a value merely close to (1, 0) does not
// count as the identity.
bool is_identity_crossing(const GenericCrossingIrManifest& c) noexcept {
    return c.momentum_transform == GenericMomentumTransform::Identity && c.helicity_factor == 1 &&
           c.chirality_factor == 1 && c.spin_state_factor == 1 && c.phase[0] == 1.0 && c.phase[1] == 0.0;
}

// Hands the crossing to the physics code and returns either the crossed state or the text of the
// reason it failed. Callers must test which alternative they hold.
std::variant<CrossedSourceState, std::string_view> cross_source_state(const GenericSourceStateIrManifest& s,
                                                                      const GenericCrossingIrManifest& c) {
    const physics::GenericSourceState state{
        s.helicity, s.chirality,
        physics::GenericSourceSpinState(static_cast<const physics::GenericSourceSpinState&>(s.spin_state))};
    physics::CrossedSourceState crossed;
    // The crossed state is read only after this test, since a reason means there is no result to
    // use.
    if (const auto reason =
            physics::cross_source_state(state, c.helicity_factor, c.chirality_factor, c.spin_state_factor, crossed))
        return *reason;
    CrossedSourceState out;
    out.helicity = crossed.helicity;
    out.chirality = crossed.chirality;
    // Keeps the form of the spin state, single number or list, because the later comparison tells
    // them apart. The list can be moved since the crossed state is local.
    if (const auto* single = std::get_if<std::int32_t>(&crossed.spin_state)) out.spin_state = *single;
    else out.spin_state = std::move(std::get<std::vector<std::int32_t>>(crossed.spin_state));
    return out;
}

// Factors must be 1 or -1, and the phase finite and not zero; its modulus is not restricted, so
// (0, 2) passes. The name only tells in the message which of a source's crossings failed.
Status check_crossing_ir(std::uint64_t i, std::string_view name, const GenericCrossingIrManifest& c) {
    const auto unit = [](std::int32_t f) { return f == 1 || f == -1; };
    const bool phase_ok =
        std::isfinite(c.phase[0]) && std::isfinite(c.phase[1]) && !(c.phase[0] == 0.0 && c.phase[1] == 0.0);
    if (!unit(c.helicity_factor) || !unit(c.chirality_factor) || !unit(c.spin_state_factor) || !phase_ok)
        return fail_artifact(fmt::format("generic source {} has invalid {} CrossingIR metadata", i, name));
    return {};
}

// Validates one source in stages: the typed identity, the typed description, the flattened copies
// of both, the crossing for its side, and finally that its current state is among the declared
// ones. Later stages rely on the earlier ones, so the order matters. The index i serves the
// messages only.
Status read_generic_source_kind(std::uint64_t i, const GenericSourceRecordManifest& s) {
    const auto& ir = s.source_ir;
    const auto& id = ir.identity;
    if (id.canonical_id.empty() || id.species_id.empty() || id.anti_canonical_id.empty() || id.display_name.empty() ||
        id.anti_display_name.empty())
        return fail_artifact(fmt::format("generic source {} has incomplete typed particle identity", i));
    if (id.anti_pdg_label == 0)
        return fail_artifact(fmt::format("generic source {} has an invalid antiparticle relation", i));
    const bool sc = id.self_conjugate;
    // The flag must agree with three separate facts. Labels 11 and -11 need a false flag,
    // different canonical ids and a directed orientation; equal labels need a true flag, equal ids
    // and SelfConjugate.
    if (sc != (id.pdg_label == id.anti_pdg_label) || sc != (id.canonical_id == id.anti_canonical_id) ||
        sc != (id.orientation == GenericParticleOrientation::SelfConjugate))
        return fail_artifact(
            fmt::format("generic source {} orientation is inconsistent with its antiparticle relation", i));
    // An absent parameter is accepted, but one that is present must have a name.
    const auto named = [](const std::optional<std::string>& p) { return !p || !p->empty(); };
    if (ir.component_dimension == 0 || ir.states.empty() || ir.basis.empty() || !named(ir.mass_parameter) ||
        !named(ir.width_parameter))
        return fail_artifact(fmt::format("generic source {} has invalid typed SourceIR metadata", i));
    // Both crossings are checked before the state loop applies the factors of the second one.
    CORVESTA_TRY(check_crossing_ir(i, "declared", ir.crossing));
    CORVESTA_TRY(check_crossing_ir(i, "applied", s.applied_crossing));
    using F = GenericWavefunctionFamily;
    using St = GenericSourceStatistics;
    const F family = ir.wavefunction_family;
    // Families not named here, such as Scalar, Vector and Spin2, must declare boson statistics.
    const St expected = family == F::Fermion     ? St::Fermion
                        : family == F::Ghost     ? St::Ghost
                        : family == F::Auxiliary ? St::Auxiliary
                                                 : St::Boson;
    if (ir.statistics != expected)
        return fail_artifact(fmt::format("generic source {} statistics disagree with its wavefunction family", i));
    const std::uint64_t d = ir.component_dimension;
    // Ghost and auxiliary sources can pass the statistics test but match no pair here, so they are
    // refused with their family and dimension.
    const bool supported = (family == F::Scalar && d == 1) || (family == F::Fermion && (d == 2 || d == 4)) ||
                           (family == F::Vector && d == 4) || (family == F::Spin2 && d == 16);
    if (!supported)
        return fail_artifact(fmt::format("generic source {} has unsupported wavefunction kind {} with dimension {}", i,
                                         json_name(family), d));
    if (family == F::Fermion && sc)
        return fail_artifact(fmt::format("generic source {} is an unsupported self-conjugate fermion source", i));
    // The record repeats typed fields in flat form. The first copy that differs is named in the
    // error.
    const auto flattened = [&](std::string_view member) {
        return fail_artifact(
            fmt::format("generic source {} flattened field {} disagrees with typed metadata", i, member));
    };
    if (s.particle_id != id.pdg_label) return flattened("particle_id");
    if (s.anti_particle_id != id.anti_pdg_label) return flattened("anti_particle_id");
    if (s.source_orientation != id.orientation) return flattened("source_orientation");
    if (s.wavefunction_kind != json_name(family)) return flattened("wavefunction_kind");
    if (s.dimension != d) return flattened("dimension");
    if (s.source_basis != ir.basis) return flattened("source_basis");
    // The flat text is derived from the applied crossing, not the declared one, which may differ
    // for a final-state source.
    const bool negates = s.applied_crossing.momentum_transform == GenericMomentumTransform::NegateFourMomentum;
    if (s.crossing != (negates ? "negate-incoming-momentum" : "identity")) return flattened("crossing");
    if (s.side == "final") {
        // A final-state source is used as declared, so its applied crossing must change nothing,
        // whatever crossing the source description declares.
        if (!is_identity_crossing(s.applied_crossing))
            return fail_artifact(fmt::format("generic source {} final-state applied crossing is not identity", i));
    } else if (s.side == "initial") {
        // An initial-state source must apply exactly the declared crossing, phase included.
        if (!(s.applied_crossing == ir.crossing))
            return fail_artifact(
                fmt::format("generic source {} applied crossing does not match its declared SourceIR crossing", i));
    } else {
        return fail_artifact(fmt::format("generic source {} has invalid side {}", i, s.side));
    }
    const auto spin = GenericSourceSpinStateManifest::from_content(s.spin_state);
    if (!spin) return fail_artifact(fmt::format("generic source {} has an invalid flattened spin state", i));
    // Helicity 2 is therefore in range for a Spin2 source and out of range for a Vector one.
    const std::int32_t helicity_bound = family == F::Spin2 ? 2 : 1;
    bool declared = false;
    // The loop does not stop at a match, so an invalid state after the matching one still rejects
    // the source.
    for (std::size_t k = 0; k < ir.states.size(); ++k) {
        const auto& state = ir.states[k];
        if (state.chirality < -1 || state.chirality > 1 || state.helicity < -helicity_bound ||
            state.helicity > helicity_bound)
            return fail_artifact(fmt::format(
                "generic source {} SourceIR state {} is outside the supported helicity/chirality range", i, k));
        // The record's flat state is the one after crossing, so the declared state must be crossed
        // before the two are compared.
        const auto crossed = cross_source_state(state, s.applied_crossing);
        if (const auto* reason = std::get_if<std::string_view>(&crossed))
            return fail_artifact(fmt::format("generic source {} SourceIR state {} is invalid: {}", i, k, *reason));
        const auto& c = std::get<CrossedSourceState>(crossed);
        // Helicity, chirality and spin state must all match within one declared state; matches
        // spread over several do not count.
        declared = declared || (c.helicity == s.source_helicity && c.chirality == s.chirality &&
                                spin_states_equal(c.spin_state, *spin));
    }
    if (!declared)
        return fail_artifact(fmt::format("generic source {} current state is not declared by its typed SourceIR", i));
    return {};
}

// Enters a source under its momentum slot and its canonical id. The first source for a key sets
// the description, and later ones must equal it in full.
Status build_generic_source_records(GenericCanonicalSourceIrs& canonical, std::uint64_t i,
                                    const GenericSourceRecordManifest& source) {
    const auto& ir = source.source_ir;
    const auto& id = ir.identity;
    if (const auto it = canonical.by_momentum_slot.find(source.input_momentum_slot);
        it != canonical.by_momentum_slot.end()) {
        if (!(it->second == ir))
            return fail_artifact(
                fmt::format("generic source {} disagrees with canonical SourceIR metadata for momentum slot {}", i,
                            source.input_momentum_slot));
    } else {
        // The slot entry is made before the particle checks, so a failure further down leaves it
        // in the map.
        canonical.by_momentum_slot.emplace(source.input_momentum_slot, ir);
    }
    // The iterator is used again at the end; nothing is inserted into by_particle in between.
    const auto own = canonical.by_particle.find(id.canonical_id);
    if (own != canonical.by_particle.end() && !(own->second == ir))
        return fail_artifact(
            fmt::format("generic source {} disagrees with canonical SourceIR metadata for oriented particle {}", i,
                        id.canonical_id));
    // If the antiparticle has not been entered yet there is nothing to compare, and the test takes
    // place when the second of the pair arrives.
    if (const auto anti = canonical.by_particle.find(id.anti_canonical_id); anti != canonical.by_particle.end()) {
        const auto& m = anti->second.identity;
        // Each side must describe the other with the roles swapped: for a Particle labelled 11
        // with partner -11, the stored entry must be an Antiparticle labelled -11 with partner 11,
        // of the same species.
        const bool involutive = m.canonical_id == id.anti_canonical_id && m.anti_canonical_id == id.canonical_id &&
                                m.species_id == id.species_id && m.pdg_label == id.anti_pdg_label &&
                                m.anti_pdg_label == id.pdg_label && m.display_name == id.anti_display_name &&
                                m.anti_display_name == id.display_name && m.orientation == mirror(id.orientation) &&
                                m.self_conjugate == id.self_conjugate;
        if (!involutive)
            return fail_artifact(
                fmt::format("generic source {} has a non-involutive particle/antiparticle identity relation for {}", i,
                            id.canonical_id));
    }
    // Entered last, so a source that failed the relation test never becomes the reference for its
    // particle.
    if (own == canonical.by_particle.end()) canonical.by_particle.emplace(id.canonical_id, ir);
    return {};
}

}  // namespace corvesta::generic_plan
