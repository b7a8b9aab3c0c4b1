// Compact process seeds assembled by hand for the codec and selector tests:
// one anchor per external leg, described by a role letter, and everything
// else filled in deterministically from the leg's position.
//
//   'S' colourless scalar      'L' colourless lepton (Dirac fermion)
//   'F' fundamental quark      'A' antifundamental quark
//   'G' adjoint gluon
//
// Quark endpoints are paired by species: every fundamental leg opens a line
// of the species named for it in `species` (default "u"), matched in order
// with the antifundamental legs of the same species.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/recurrence/on_the_fly/seed_codec.hpp"

namespace corvesta::on_the_fly::test_fixture {

inline Sha256Digest digest_of(std::uint32_t a, std::uint32_t b) {
    Sha256Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(a * 31 + b * 7 + i * 13 + 1);
    return d;
}

struct SeedSpec {
    std::string roles;                         // one letter per leg
    std::vector<std::string> species;          // per leg (only read for F/A), default "u"
    std::vector<std::uint32_t> gather;         // public slot per source slot; identity when empty
    std::vector<std::vector<std::int32_t>> helicities;  // per leg; by role when empty
    std::vector<std::uint32_t> labels;         // per leg; 1, 2, ... when empty
};

inline std::vector<std::int32_t> default_helicities(char role) {
    switch (role) {
        case 'S': return {0};
        case 'G': return {-1, 1};
        default: return {1, -1};
    }
}

// The seed parts; validate with validate_on_the_fly_process_seed.
inline CompactProcessSeedParts seed_parts(const SeedSpec& spec) {
    CompactProcessSeedParts p;
    p.process_digest = digest_of(1, 0);
    p.model_digest = digest_of(2, 0);
    p.template_catalog_digest = digest_of(3, 0);
    p.prepared_pack_digest = digest_of(4, 0);
    p.direct_catalog_digest = digest_of(5, 0);
    p.normalization_semantic_digest = digest_of(6, 0);
    p.normalization_convention = "raw-amplitude";
    const auto n = static_cast<std::uint32_t>(spec.roles.size());
    struct Line {
        std::vector<PairingEndpoint> fundamental, antifundamental;
    };
    std::vector<std::pair<std::string, Line>> lines;
    const auto line_of = [&](const std::string& s) -> Line& {
        for (auto& [name, line] : lines)
            if (name == s) return line;
        lines.push_back({s, {}});
        return lines.back().second;
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        const char role = spec.roles[i];
        SourceAnchor a;
        a.source_slot = i;
        a.public_label = spec.labels.empty() ? i + 1 : spec.labels[i];
        a.is_initial = i < 2;
        a.color_role = role == 'F'   ? SourceColorRole::Fundamental
                       : role == 'A' ? SourceColorRole::Antifundamental
                       : role == 'G' ? SourceColorRole::Adjoint
                                     : SourceColorRole::Colorless;
        a.is_fermion = role == 'F' || role == 'A' || role == 'L';
        if (role == 'F' || role == 'A') a.pairing_contract_digest = digest_of(20, i);
        const std::vector<std::int32_t> helicities =
            spec.helicities.empty() ? default_helicities(role) : spec.helicities[i];
        for (std::uint32_t k = 0; k < helicities.size(); ++k) {
            SourceState s;
            s.state_index = 3 * k + 1;  // sparse indexes: only strict order is required
            s.public_helicity = helicities[k];
            s.source_helicity = a.is_initial ? -helicities[k] : helicities[k];
            s.source_template_id = 10 * i + k;
            s.current_state_template_id = 100 + 10 * i + k;
            s.source_semantic_digest = digest_of(7, 10 * i + k);
            s.current_semantic_digest = digest_of(8, 10 * i + k);
            s.momentum_sign = a.is_initial ? -1 : 1;
            // i for incoming fermions, -1/3 + 2/5 i otherwise: canonical fractions of both signs.
            s.crossing_phase = a.is_initial && a.is_fermion
                                   ? ExactComplexRational{ExactRational::zero(), ExactRational::one()}
                                   : ExactComplexRational{ExactRational{-1, 3}, ExactRational{2, 5}};
            s.spin_state = helicities[k] * 2;
            s.chirality = a.is_fermion ? (k == 0 ? -1 : 1) : 0;
            // A negative flavour code: flows are signed.
            s.flavour_flow = {static_cast<std::int32_t>(i) - 3, -2147483647 - 1 + static_cast<std::int32_t>(k)};
            s.quantum_number_flow_id = 1000 + i;
            s.color_seed_proof_digest = digest_of(9, 10 * i + k);
            s.wavefunction_family = role == 'G'   ? SourceWavefunctionFamily::Vector
                                    : role == 'S' ? SourceWavefunctionFamily::Scalar
                                                  : SourceWavefunctionFamily::DiracFermion;
            s.orientation = role == 'G' || role == 'S' ? SourceOrientation::SelfConjugate
                            : role == 'A'              ? SourceOrientation::Antiparticle
                                                       : SourceOrientation::Particle;
            if (a.is_fermion && k == 0) s.prepared_mass_parameter_slot = 4 + i;
            a.states.push_back(*SourceState::create(s));
        }
        if (role == 'F' || role == 'A') {
            const std::string species = spec.species.empty() ? "u" : spec.species[i];
            Line& line = line_of(species);
            (role == 'F' ? line.fundamental : line.antifundamental).push_back({i, *a.pairing_contract_digest});
        }
        p.source_anchors.push_back(std::move(a));
    }
    if (spec.gather.empty())
        for (std::uint32_t i = 0; i < n; ++i) p.external_gather_permutation.push_back(i);
    else p.external_gather_permutation = spec.gather;
    p.explicit_policy = true;
    p.coupling_hierarchies = {2, 1};
    p.coupling_limits = {std::nullopt, 4};
    for (auto& [name, line] : lines) {
        const Sha256Digest species_digest = digest_of(30, static_cast<std::uint32_t>(name.size()));
        p.pairing_classes.push_back(
            *validate_pairing_classes(name, species_digest, line.fundamental, line.antifundamental));
    }
    return p;
}

inline CompactProcessSeed make_seed(const SeedSpec& spec) {
    return *validate_on_the_fly_process_seed(seed_parts(spec));
}

}  // namespace corvesta::on_the_fly::test_fixture
