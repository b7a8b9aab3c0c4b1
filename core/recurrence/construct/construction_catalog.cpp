#include "core/recurrence/construct/construction_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/foundations/lc_color_operation.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence::construct_detail {
namespace {

// The entries of one packed pool row, range-checked.
template <class T>
Result<std::span<const T>> pooled(const RecurrenceTemplateInput& in, std::string_view ranges, std::string_view values,
                                  std::uint32_t id, std::string_view label) {
    TableColumns r = CORVESTA_TRY(TableColumns::of(in, ranges));
    TableColumns v = CORVESTA_TRY(TableColumns::of(in, values));
    if (id >= r.rows()) return fail_invalid_argument(fmt::format("{} sequence {} is absent", label, id));
    const auto start = CORVESTA_TRY(r.u64("start"));
    const auto count = CORVESTA_TRY(r.u64("count"));
    std::span<const T> pool;
    if constexpr (std::is_same_v<T, std::int32_t>) pool = CORVESTA_TRY(v.i32("value"));
    else pool = CORVESTA_TRY(v.u32("value"));
    const CheckedRange range = CORVESTA_TRY(check_table_range(start[id], count[id], pool.size(), label));
    return pool.subspan(range.start, range.end - range.start);
}

Result<std::span<const std::uint32_t>> sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                std::string_view label) {
    return pooled<std::uint32_t>(in, "u32_sequence_ranges", "u32_sequence_values", id, label);
}

Result<std::vector<std::uint32_t>> flavour_flow(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                std::string_view label) {
    const auto values = CORVESTA_TRY(pooled<std::int32_t>(in, "flavour_flow_ranges", "flavour_flow_values", id, label));
    std::vector<std::uint32_t> out;
    out.reserve(values.size());
    // Flavour ids are signed on the wire; keys and digests order their bits as u32.
    for (std::int32_t v : values) out.push_back(static_cast<std::uint32_t>(v));
    return out;
}

template <class T>
Result<const T*> at(const std::vector<T>& pool, std::uint32_t id, std::string_view what, std::string_view label) {
    if (id >= pool.size()) return fail_invalid_argument(fmt::format("{} {} {} is absent", label, what, id));
    return &pool[id];
}

}  // namespace

Result<Sha256Digest> transition_reflection_proof_digest(const ExactComplexRational& phase,
                                                        std::span<const Sha256Digest> semantic,
                                                        std::span<const Sha256Digest> witness) {
    if (semantic.empty() || witness.empty())
        return fail_invalid_argument("transition reflection proof requires semantic and witness digests");
    SemanticDigestWriter sha("pyvorantel-recurrence-transition-reflection-proof-v1");
    sha.factor(phase);
    sha.digest_list(semantic);
    sha.digest_list(witness);
    return sha.finish();
}

Result<Sha256Digest> current_reflection_proof_digest(const ExactComplexRational& phase,
                                                     std::span<const Sha256Digest> lineage, const Sha256Digest& subject) {
    SemanticDigestWriter sha("pyvorantel-recurrence-current-reflection-proof-v1");
    sha.factor(phase);
    sha.digest_list(lineage);
    sha.digest(subject);
    return sha.finish();
}

bool source_templates_share_semantics(const SourceRecord& a, const SourceRecord& b) {
    return a.semantics == b.semantics;
}

Status resolve_source_current_state_templates(bool is_initial, std::uint32_t source_template_id,
                                              std::int32_t state_chirality, std::uint32_t effective_state_id,
                                              std::uint32_t canonical_state_id,
                                              std::span<const CurrentStateRecord> states) {
    if (canonical_state_id >= states.size()) return fail_invalid_argument("source canonical current-state template is absent");
    if (effective_state_id >= states.size()) return fail_invalid_argument("source effective current-state template is absent");
    const CurrentStateRecord& canonical = states[canonical_state_id];
    const CurrentStateRecord& effective = states[effective_state_id];
    if (effective.chirality != state_chirality)
        return fail_invalid_argument(fmt::format("process source chirality {} does not match effective current-state chirality {}",
                                                 state_chirality, effective.chirality));
    // Chirality is what crossing may change; everything else names the particle.
    const bool compatible =
        canonical.particle == effective.particle && canonical.anti_particle == effective.anti_particle &&
        canonical.species == effective.species && canonical.color_representation == effective.color_representation &&
        canonical.basis == effective.basis && canonical.tensor_ordering == effective.tensor_ordering &&
        canonical.dimension == effective.dimension && canonical.shape == effective.shape &&
        canonical.auxiliary == effective.auxiliary && canonical.mass == effective.mass &&
        canonical.width == effective.width && canonical.orientation == effective.orientation &&
        canonical.statistics == effective.statistics && (is_initial || canonical_state_id == effective_state_id);
    if (!compatible)
        return fail_invalid_argument(fmt::format("source template {} and effective current-state template {} are not crossing-compatible",
                                                 source_template_id, effective_state_id));
    return {};
}

Result<ConstructionCatalog> read_construction_catalog(const RecurrenceTemplateCatalog& catalog) {
    const RecurrenceTemplateInput& in = catalog.input;
    const TemplateCatalogues cat = CORVESTA_TRY(read_template_catalogs(in));
    ConstructionCatalog out;
    out.block = in.catalog_digest;

    {  // current states
        TableColumns t = CORVESTA_TRY(TableColumns::of(in, "current_states"));
        if (t.rows() > 0) {
            const auto particle = CORVESTA_TRY(t.i32("particle_id"));
            const auto anti = CORVESTA_TRY(t.i32("anti_particle_id"));
            const auto rep = CORVESTA_TRY(t.i32("color_representation"));
            const auto chirality = CORVESTA_TRY(t.i32("chirality"));
            const auto shape = CORVESTA_TRY(t.u32("lc_color_shape_string_id"));
            const auto aux = CORVESTA_TRY(t.u32("auxiliary_kind_string_id"));
            const auto orientation = CORVESTA_TRY(t.u8("orientation"));
            const auto statistics = CORVESTA_TRY(t.u8("statistics"));
            const auto species = CORVESTA_TRY(t.u32("species_string_id"));
            const auto mass = CORVESTA_TRY(t.u32("mass_parameter_id"));
            const auto width = CORVESTA_TRY(t.u32("width_parameter_id"));
            const auto basis = CORVESTA_TRY(t.u32("basis_string_id"));
            const auto tensor = CORVESTA_TRY(t.u32("tensor_ordering_sequence_id"));
            const auto dimension = CORVESTA_TRY(t.u32("dimension"));
            for (std::size_t i = 0; i < t.rows(); ++i)
                out.states.push_back({particle[i], anti[i], rep[i], chirality[i], shape[i], aux[i], orientation[i],
                                      statistics[i], species[i], mass[i], width[i], basis[i], tensor[i], dimension[i]});
        }
    }
    const auto state_ok = [&](std::uint32_t id, std::string_view label) -> Status {
        if (id >= out.states.size()) return fail_invalid_argument(fmt::format("{} current state {} is absent", label, id));
        return {};
    };
    {  // sources
        TableColumns t = CORVESTA_TRY(TableColumns::of(in, "sources"));
        if (t.rows() > 0) {
            const auto state = CORVESTA_TRY(t.u32("state_template_id"));
            const auto flavour = CORVESTA_TRY(t.u32("flavour_flow_id"));
            const auto qn = CORVESTA_TRY(t.u32("quantum_number_flow_id"));
            const auto op = CORVESTA_TRY(t.u8("lc_color_seed_operation"));
            const auto shape = CORVESTA_TRY(t.u32("lc_color_seed_shape_string_id"));
            const auto kind = CORVESTA_TRY(t.u8("lc_color_seed_component_kind"));
            const auto role = CORVESTA_TRY(t.u8("lc_color_seed_component_role"));
            const auto proof = CORVESTA_TRY(t.u32("lc_color_seed_proof_digest_id"));
            const auto crossing = CORVESTA_TRY(t.u32("crossing_string_id"));
            const auto family = CORVESTA_TRY(t.u32("wavefunction_family_string_id"));
            const auto mass = CORVESTA_TRY(t.u32("mass_parameter_id"));
            const auto width = CORVESTA_TRY(t.u32("width_parameter_id"));
            const auto provenance = CORVESTA_TRY(t.u32("lc_color_seed_provenance_sequence_id"));
            for (std::size_t i = 0; i < t.rows(); ++i) {
                SourceRecord s;
                s.semantics = {crossing[i], family[i], flavour[i], qn[i], mass[i], width[i], op[i], kind[i], role[i],
                               shape[i], provenance[i]};
                s.state = state[i];
                CORVESTA_TRY(state_ok(s.state, "source"));
                s.flavour_flow = CORVESTA_TRY(flavour_flow(in, flavour[i], "source flavour flow"));
                s.quantum_flow = qn[i];
                if (op[i] > 1) return fail_invalid_argument(fmt::format("unsupported LC source seed operation {}", op[i]));
                s.seed.operation = op[i] == 0 ? LcSourceSeedOperation::Empty : LcSourceSeedOperation::Singleton;
                s.seed.output_shape_kind = shape[i];
                if (kind[i] != 255) {
                    if (kind[i] > 2) return fail_invalid_argument(fmt::format("unsupported LC color component kind {}", kind[i]));
                    s.seed.component_kind = static_cast<LcComponentKind>(kind[i]);
                }
                if (role[i] > 2) return fail_invalid_argument(fmt::format("unsupported LC color component role {}", role[i]));
                s.seed.component_role = role[i] == 1 ? LcComponentRole::Passive : LcComponentRole::Active;
                s.seed_proof = *CORVESTA_TRY(at(cat.digests, proof[i], "digest", "source color proof"));
                if (op[i] == 1 && (kind[i] == 255 || role[i] == 2))
                    return fail_invalid_argument("a singleton LC source seed requires component kind and role");
                if (op[i] == 0 && (kind[i] != 255 || role[i] != 2))
                    return fail_invalid_argument("an empty LC source seed cannot declare a component");
                out.sources.push_back(std::move(s));
            }
        }
    }
    {  // runtime-helicity contracts and variants
        TableColumns c = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_contracts"));
        if (c.rows() > 0) {
            const auto id = CORVESTA_TRY(c.u32("id"));
            const auto full = CORVESTA_TRY(c.u32("full_state_template_id"));
            const auto offset = CORVESTA_TRY(c.u32("variant_offset"));
            const auto count = CORVESTA_TRY(c.u32("variant_count"));
            for (std::size_t i = 0; i < c.rows(); ++i)
                out.runtime_helicity_contracts.push_back({id[i], full[i], offset[i], count[i]});
        }
        TableColumns v = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_variants"));
        if (v.rows() > 0) {
            const auto id = CORVESTA_TRY(v.u32("id"));
            const auto contract = CORVESTA_TRY(v.u32("contract_id"));
            const auto source = CORVESTA_TRY(v.u32("source_template_id"));
            const auto state = CORVESTA_TRY(v.u32("source_state_template_id"));
            for (std::size_t i = 0; i < v.rows(); ++i)
                out.runtime_helicity_variants.push_back({id[i], contract[i], source[i], state[i]});
        }
    }
    {  // coupling orders: the names of every coupling-order term, bytewise ascending
        TableColumns terms = CORVESTA_TRY(TableColumns::of(in, "coupling_order_terms"));
        std::set<std::string_view> names;
        if (terms.rows() > 0) {
            const auto name = CORVESTA_TRY(terms.u32("name_string_id"));
            for (std::size_t i = 0; i < terms.rows(); ++i)
                names.insert(*CORVESTA_TRY(at(cat.strings, name[i], "string", "coupling-order name")));
        }
        out.coupling_order_names.assign(names.begin(), names.end());
    }
    const auto coupling_vector = [&](std::uint32_t set_id) -> Result<std::vector<std::uint32_t>> {
        TableColumns ranges = CORVESTA_TRY(TableColumns::of(in, "coupling_order_ranges"));
        TableColumns terms = CORVESTA_TRY(TableColumns::of(in, "coupling_order_terms"));
        if (set_id >= ranges.rows()) return fail_invalid_argument(fmt::format("coupling-order set {} is absent", set_id));
        const auto start = CORVESTA_TRY(ranges.u64("start"));
        const auto count = CORVESTA_TRY(ranges.u64("count"));
        const CheckedRange r = CORVESTA_TRY(check_table_range(start[set_id], count[set_id], terms.rows(), "coupling-order set"));
        std::vector<std::uint32_t> v(out.coupling_order_names.size(), 0);
        if (r.end > r.start) {
            const auto name = CORVESTA_TRY(terms.u32("name_string_id"));
            const auto power = CORVESTA_TRY(terms.u32("power"));
            for (std::uint64_t i = r.start; i < r.end; ++i) {
                const std::string_view n = cat.strings[name[i]];
                const auto pos = std::lower_bound(out.coupling_order_names.begin(), out.coupling_order_names.end(), n);
                if (pos == out.coupling_order_names.end() || *pos != n) return fail_invalid_argument("coupling-order name disappeared");
                v[static_cast<std::size_t>(pos - out.coupling_order_names.begin())] = power[i];
            }
        }
        return v;
    };
    // Colour contractions: their coefficient and prepared witnesses.
    struct Contraction {
        ExactComplexRational coefficient;
        std::vector<PreparedWitness> witnesses;
        std::vector<Sha256Digest> proofs;
        std::vector<std::uint8_t> permutations;
        std::uint64_t witness_start = 0;
    };
    std::vector<Contraction> contractions;
    {
        TableColumns t = CORVESTA_TRY(TableColumns::of(in, "color_contractions"));
        TableColumns w = CORVESTA_TRY(TableColumns::of(in, "lc_color_transition_witnesses"));
        if (t.rows() > 0) {
            const auto coefficient = CORVESTA_TRY(t.u32("exact_coefficient_factor_id"));
            const auto start = CORVESTA_TRY(t.u64("witness_start"));
            const auto count = CORVESTA_TRY(t.u64("witness_count"));
            for (std::size_t c = 0; c < t.rows(); ++c) {
                Contraction contraction;
                contraction.coefficient = *CORVESTA_TRY(at(cat.exact_factors, coefficient[c], "factor", "color contraction"));
                contraction.witness_start = start[c];
                const CheckedRange r = CORVESTA_TRY(check_table_range(start[c], count[c], w.rows(), "LC witnesses"));
                if (r.end > r.start) {
                    const auto ordinal = CORVESTA_TRY(w.u32("ordinal"));
                    const auto left = CORVESTA_TRY(w.u32("left_shape_string_id"));
                    const auto right = CORVESTA_TRY(w.u32("right_shape_string_id"));
                    const auto permutation = CORVESTA_TRY(w.u8("input_permutation"));
                    const auto reverse = CORVESTA_TRY(w.u8("reverse_parent_mask"));
                    const auto operation = CORVESTA_TRY(w.u8("component_operation"));
                    const auto kind = CORVESTA_TRY(w.u8("result_component_kind"));
                    const auto role = CORVESTA_TRY(w.u8("result_component_role"));
                    const auto result_shape = CORVESTA_TRY(w.u32("result_shape_string_id"));
                    const auto factor = CORVESTA_TRY(w.u32("exact_factor_id"));
                    const auto proof = CORVESTA_TRY(w.u32("proof_digest_id"));
                    const auto pairings = CORVESTA_TRY(w.u32("input_port_pairing_sequence_id"));
                    const auto bindings = CORVESTA_TRY(w.u32("result_port_binding_sequence_id"));
                    for (std::uint64_t i = r.start; i < r.end; ++i) {
                        if (permutation[i] > 1)
                            return fail_invalid_argument(fmt::format("invalid LC witness permutation {}", permutation[i]));
                        if (kind[i] != 255 && kind[i] > 2)
                            return fail_invalid_argument(fmt::format("unsupported LC color component kind {}", kind[i]));
                        const auto pair_values = CORVESTA_TRY(sequence(in, pairings[i], "LC witness input-port pairings"));
                        if (pair_values.size() % 4 != 0)
                            return fail_invalid_argument("LC witness input-port pairing sequence is not divisible by four");
                        // One (parent, local port) reference of a pairing or a binding.
                        const auto port = [](std::uint32_t parent, std::uint32_t local) -> Status {
                            if (parent > 255) return fail_invalid_argument("LC witness parent index exceeds u8");
                            if (local > 255) return fail_invalid_argument("LC witness local port index exceeds u8");
                            if (parent > 1) return fail_invalid_argument("LC color parent-port parent index must be zero or one");
                            return {};
                        };
                        std::vector<LcColorPortPairing> port_pairings;
                        for (std::size_t k = 0; k < pair_values.size(); k += 4) {
                            CORVESTA_TRY(port(pair_values[k], pair_values[k + 1]));
                            CORVESTA_TRY(port(pair_values[k + 2], pair_values[k + 3]));
                            port_pairings.push_back({static_cast<std::uint8_t>(pair_values[k]), static_cast<std::uint8_t>(pair_values[k + 1]),
                                                     static_cast<std::uint8_t>(pair_values[k + 2]), static_cast<std::uint8_t>(pair_values[k + 3])});
                        }
                        const auto bind_values = CORVESTA_TRY(sequence(in, bindings[i], "LC witness result-port bindings"));
                        if (bind_values.size() % 2 != 0)
                            return fail_invalid_argument("LC witness result-port binding sequence is not divisible by two");
                        std::vector<LcColorPortBinding> port_bindings;
                        for (std::size_t k = 0; k < bind_values.size(); k += 2) {
                            CORVESTA_TRY(port(bind_values[k], bind_values[k + 1]));
                            port_bindings.push_back({static_cast<std::uint8_t>(bind_values[k]), static_cast<std::uint8_t>(bind_values[k + 1])});
                        }
                        const std::array<std::uint8_t, 2> order =
                            permutation[i] == 0 ? std::array<std::uint8_t, 2>{0, 1} : std::array<std::uint8_t, 2>{1, 0};
                        LcColorParentPorts ports =
                            CORVESTA_TRY(LcColorParentPorts::create(order, std::move(port_pairings), std::move(port_bindings)));
                        const LcColorComponentOperation op = CORVESTA_TRY(decode_lc_color_component_operation(operation[i]));
                        if (role[i] > 2) return fail_invalid_argument(fmt::format("unsupported LC color component role {}", role[i]));
                        std::optional<LcComponentKind> result_kind;
                        if (kind[i] != 255) result_kind = static_cast<LcComponentKind>(kind[i]);
                        std::optional<LcComponentRole> result_role;
                        if (role[i] < 2) result_role = static_cast<LcComponentRole>(role[i]);
                        std::optional<std::uint32_t> shape;
                        if (result_shape[i] != kNone) shape = result_shape[i];
                        const ExactComplexRational f = *CORVESTA_TRY(at(cat.exact_factors, factor[i], "factor", "LC witness"));
                        const Sha256Digest p = *CORVESTA_TRY(at(cat.digests, proof[i], "digest", "LC witness proof"));
                        LcColorWitness witness = CORVESTA_TRY(LcColorWitness::check_contract(
                            order, reverse[i], op, result_kind, result_role, shape, std::move(ports), f, p));
                        contraction.witnesses.push_back({ordinal[i], left[i], right[i], std::move(witness)});
                        contraction.proofs.push_back(p);
                        contraction.permutations.push_back(permutation[i]);
                    }
                }
                contractions.push_back(std::move(contraction));
            }
        }
    }
    // Quantum flows: the result flavour flow and quantum-number flow of a
    // transition, its coupling witness and its flavour operation.
    struct Flow {
        std::vector<std::uint32_t> flavour;
        std::uint32_t quantum_number = 0;
        ExactComplexRational coupling;
        QuantumFlowFlavourOperation operation = QuantumFlowFlavourOperation::ConstantResult;
        std::vector<std::uint32_t> input_states;
        std::vector<std::int32_t> input_spins;
        std::int32_t result_spin = 0;
        Sha256Digest semantic_digest{};
    };
    std::vector<Flow> flows;
    {
        TableColumns t = CORVESTA_TRY(TableColumns::of(in, "quantum_flows"));
        if (t.rows() > 0) {
            const auto flavour = CORVESTA_TRY(t.u32("result_flavour_flow_id"));
            const auto qn = CORVESTA_TRY(t.u32("result_quantum_number_flow_id"));
            const auto coupling = CORVESTA_TRY(t.u32("exact_coupling_factor_id"));
            const auto operation = CORVESTA_TRY(t.u32("flavour_flow_operation_string_id"));
            const auto in_states = CORVESTA_TRY(t.u32("input_state_sequence_id"));
            const auto in_spins = CORVESTA_TRY(t.u32("input_spin_sequence_id"));
            const auto result_spin = CORVESTA_TRY(t.i32("result_spin_state"));
            const auto flow_digest = CORVESTA_TRY(t.u32("semantic_digest_id"));
            for (std::size_t i = 0; i < t.rows(); ++i) {
                Flow f;
                f.semantic_digest = *CORVESTA_TRY(at(cat.digests, flow_digest[i], "digest", "quantum-flow semantic"));
                const auto states = CORVESTA_TRY(sequence(in, in_states[i], "quantum-flow input states"));
                const auto spins = CORVESTA_TRY(pooled<std::int32_t>(in, "i32_sequence_ranges", "i32_sequence_values",
                                                                     in_spins[i], "quantum-flow input spins"));
                f.input_states.assign(states.begin(), states.end());
                f.input_spins.assign(spins.begin(), spins.end());
                f.result_spin = result_spin[i];
                out.quantum_flow_inputs.push_back({f.input_states, f.input_spins});
                f.flavour = CORVESTA_TRY(flavour_flow(in, flavour[i], "quantum-flow result flavour"));
                if (f.flavour.empty()) return fail_invalid_argument("quantum-flow result flavour ancestry is empty");
                f.quantum_number = qn[i];
                f.coupling = *CORVESTA_TRY(at(cat.exact_factors, coupling[i], "factor", "transition quantum-flow coupling"));
                f.operation = CORVESTA_TRY(decode_quantum_flow_flavour_operation(
                    *CORVESTA_TRY(at(cat.strings, operation[i], "string", "quantum-flow flavour operation"))));
                flows.push_back(std::move(f));
            }
        }
    }
    // Contact-orbit steps, each seen with its certificate.
    std::vector<ResolvedContactOrbitStep> contact_steps;
    {
        TableColumns c = CORVESTA_TRY(TableColumns::of(in, "contact_orbit_certificates"));
        TableColumns t = CORVESTA_TRY(TableColumns::of(in, "contact_orbit_steps"));
        if (t.rows() > 0) {
            const auto cert_id = CORVESTA_TRY(c.u32("id"));
            const auto classes = CORVESTA_TRY(c.u32("physical_leg_equivalence_sequence_id"));
            const auto evaluator = CORVESTA_TRY(c.u32("evaluator_class_string_id"));
            const auto cert_factor = CORVESTA_TRY(c.u32("reconstruction_factor_id"));
            const auto cert_digest = CORVESTA_TRY(c.u32("semantic_digest_id"));
            const auto id = CORVESTA_TRY(t.u32("id"));
            const auto certificate = CORVESTA_TRY(t.u32("certificate_id"));
            const auto stage = CORVESTA_TRY(t.u8("stage"));
            const auto result_leg = CORVESTA_TRY(t.u8("result_leg"));
            const auto left = CORVESTA_TRY(t.u32("left_covered_leg_sequence_id"));
            const auto right = CORVESTA_TRY(t.u32("right_covered_leg_sequence_id"));
            const auto source_legs = CORVESTA_TRY(t.u32("source_particle_leg_sequence_id"));
            const auto factor = CORVESTA_TRY(t.u32("reconstruction_factor_id"));
            const auto digest = CORVESTA_TRY(t.u32("semantic_digest_id"));
            for (std::size_t i = 0; i < t.rows(); ++i) {
                if (id[i] != i) return fail_integrity("transition contact-orbit step is absent");
                const std::uint32_t k = certificate[i];
                if (k >= c.rows() || cert_id[k] != k) return fail_integrity("contact-orbit certificate is absent");
                ResolvedContactOrbitStep s;
                s.certificate = k;
                const auto leg_classes = CORVESTA_TRY(sequence(in, classes[k], "contact-orbit physical-leg equivalence classes"));
                s.leg_classes.assign(leg_classes.begin(), leg_classes.end());
                if (s.leg_classes.size() != 4 && s.leg_classes.size() != 5)
                    return fail_integrity("contact-orbit certificate does not describe four or five legs");
                const auto legs = CORVESTA_TRY(pooled<std::int32_t>(in, "i32_sequence_ranges", "i32_sequence_values",
                                                                    source_legs[i], "contact-orbit source-particle legs"));
                if (legs.size() != 3)
                    return fail_integrity("contact-orbit step does not describe three source legs");
                // -1 on the wire is the none sentinel, 0xFFFFFFFF as u32.
                s.left_source_leg = static_cast<std::uint32_t>(legs[0]);
                s.right_source_leg = static_cast<std::uint32_t>(legs[1]);
                s.output_source_leg = static_cast<std::uint32_t>(legs[2]);
                s.certificate_digest = *CORVESTA_TRY(at(cat.digests, cert_digest[k], "digest", "contact-orbit certificate semantic"));
                s.step_digest = *CORVESTA_TRY(at(cat.digests, digest[i], "digest", "contact-orbit step semantic"));
                s.stage = CORVESTA_TRY(decode_contact_orbit_stage(stage[i]));
                s.result_leg = result_leg[i];
                s.left_covered = CORVESTA_TRY(parse_contact_orbit_covered_legs(
                    CORVESTA_TRY(sequence(in, left[i], "contact-orbit left covered legs"))));
                s.right_covered = CORVESTA_TRY(parse_contact_orbit_covered_legs(
                    CORVESTA_TRY(sequence(in, right[i], "contact-orbit right covered legs"))));
                s.certificate_reconstruction =
                    *CORVESTA_TRY(at(cat.exact_factors, cert_factor[k], "factor", "contact-orbit certificate reconstruction"));
                s.step_reconstruction = *CORVESTA_TRY(at(cat.exact_factors, factor[i], "factor", "contact-orbit step reconstruction"));
                s.evaluator_class = std::string(*CORVESTA_TRY(at(cat.strings, evaluator[k], "string", "contact-orbit evaluator class")));
                CORVESTA_TRY(check_contact_orbit_lineage(s));
                contact_steps.push_back(std::move(s));
            }
        }
    }
    {  // transitions
        TableColumns t = CORVESTA_TRY(TableColumns::of(in, "transitions"));
        if (t.rows() > 0) {
            const auto id = CORVESTA_TRY(t.u32("id"));
            const auto inputs = CORVESTA_TRY(t.u32("input_state_sequence_id"));
            const auto result = CORVESTA_TRY(t.u32("result_state_template_id"));
            const auto flow = CORVESTA_TRY(t.u32("quantum_flow_template_id"));
            const auto coupling = CORVESTA_TRY(t.u32("coupling_order_set_id"));
            const auto contraction = CORVESTA_TRY(t.u32("color_contraction_template_id"));
            const auto factor = CORVESTA_TRY(t.u32("exact_factor_id"));
            const auto steps = CORVESTA_TRY(t.u32("contact_orbit_step_sequence_id"));
            const auto step_digests = CORVESTA_TRY(t.u32("contact_orbit_step_semantic_digest_sequence_id"));
            const auto binding_coupling = CORVESTA_TRY(t.u32("binding_coupling_factor_id"));
            const auto exchange = CORVESTA_TRY(t.u32("input_exchange_factor_id"));
            const auto parameters = CORVESTA_TRY(t.u32("coupling_parameter_sequence_id"));
            const auto semantic = CORVESTA_TRY(t.u32("semantic_digest_id"));
            const auto order = CORVESTA_TRY(t.u32("canonical_input_order_sequence_id"));
            const auto output_source = CORVESTA_TRY(t.u8("output_factor_source"));
            const auto output_projection = CORVESTA_TRY(t.u32("output_projection_string_id"));
            for (std::size_t i = 0; i < t.rows(); ++i) {
                PreparedTransition p;
                p.id = id[i];
                const auto in_states = CORVESTA_TRY(sequence(in, inputs[i], "transition input states"));
                if (in_states.size() != 2)
                    return fail_invalid_argument(fmt::format("recurrence transition {} is not binary", p.id));
                p.left_state = in_states[0];
                p.right_state = in_states[1];
                p.result_state = result[i];
                CORVESTA_TRY(state_ok(p.left_state, "transition input"));
                CORVESTA_TRY(state_ok(p.right_state, "transition input"));
                CORVESTA_TRY(state_ok(p.result_state, "transition result"));
                p.coupling_orders = CORVESTA_TRY(coupling_vector(coupling[i]));
                const Contraction* c = CORVESTA_TRY(at(contractions, contraction[i], "template", "transition color contraction"));
                const ExactComplexRational f = *CORVESTA_TRY(at(cat.exact_factors, factor[i], "factor", "transition"));
                p.factor = CORVESTA_TRY(ExactComplexRational::checked_mul(f, c->coefficient));
                p.witnesses = c->witnesses;
                const auto* q = CORVESTA_TRY(at(flows, flow[i], "template", "transition quantum flow"));
                p.result_flavour_flow = q->flavour;
                p.result_quantum_flow = q->quantum_number;
                p.quantum_flow_template = flow[i];
                p.quantum_flow_digest = q->semantic_digest;
                p.output_projection = output_projection[i];
                p.color_contraction = contraction[i];
                if (q->input_spins.size() == 2) {
                    p.left_spin = q->input_spins[0];
                    p.right_spin = q->input_spins[1];
                }
                p.result_spin = q->result_spin;
                TransitionBinding& b = p.binding;
                b.binding_coupling =
                    *CORVESTA_TRY(at(cat.exact_factors, binding_coupling[i], "factor", "transition binding coupling"));
                b.binding_matches_quantum_flow_coupling = b.binding_coupling == q->coupling;
                b.output_factor_source = output_source[i];
                const auto canonical = CORVESTA_TRY(sequence(in, order[i], "transition canonical input order"));
                if (canonical.size() != 2 || canonical[0] > 1 || canonical[1] != 1 - canonical[0])
                    return fail_invalid_argument("transition canonical input order is not a binary permutation");
                b.canonical_input_order = {canonical[0], canonical[1]};
                if (exchange[i] != kNone)
                    b.input_exchange_factor =
                        *CORVESTA_TRY(at(cat.exact_factors, exchange[i], "factor", "transition input-exchange"));
                b.flavour_operation = q->operation;
                b.result_flavour = q->flavour.back();
                if (q->operation == QuantumFlowFlavourOperation::ConstantResult) b.constant_ancestry = q->flavour;
                const auto bound = CORVESTA_TRY(sequence(in, steps[i], "transition contact-orbit steps"));
                const auto bound_digests =
                    CORVESTA_TRY(sequence(in, step_digests[i], "transition contact-orbit step digests"));
                if (bound.size() != bound_digests.size())
                    return fail_integrity("transition contact-orbit step bindings are incomplete");
                if (bound.size() > 1)
                    return fail_integrity("certified transition must bind exactly one contact-orbit step");
                if (bound.size() == 1) {
                    if (bound[0] >= contact_steps.size())
                        return fail_integrity("transition contact-orbit step is absent");
                    if (*CORVESTA_TRY(at(cat.digests, bound_digests[0], "digest", "contact-orbit step semantic")) !=
                        contact_steps[bound[0]].step_digest)
                        return fail_integrity("transition contact-orbit step digest binding is stale");
                    TransitionContactOrbit orbit;
                    orbit.step = contact_steps[bound[0]];
                    orbit.binding_coupling = b.binding_coupling;
                    orbit.exchange_factor = b.input_exchange_factor;
                    const auto params = CORVESTA_TRY(sequence(in, parameters[i], "contact-orbit coupling parameters"));
                    orbit.coupling_parameters.assign(params.begin(), params.end());
                    orbit.transition_digest =
                        *CORVESTA_TRY(at(cat.digests, semantic[i], "digest", "contact-orbit transition semantic"));
                    p.contact_orbit = std::move(orbit);
                }
                out.transition_index[{std::min(p.left_state, p.right_state), std::max(p.left_state, p.right_state)}]
                    .push_back(out.transitions.size());
                out.transitions.push_back(std::move(p));
            }
        }
    }
    {  // propagators
        TableColumns t = CORVESTA_TRY(TableColumns::of(in, "propagators"));
        if (t.rows() > 0) {
            const auto id = CORVESTA_TRY(t.u32("id"));
            const auto state = CORVESTA_TRY(t.u32("state_template_id"));
            const auto applies = CORVESTA_TRY(t.u8("applies_propagator"));
            for (std::size_t i = 0; i < t.rows(); ++i)
                if (!out.propagators.try_emplace(state[i], id[i], applies[i]).second)
                    return fail_invalid_argument(fmt::format("current-state template {} has multiple propagators", state[i]));
        }
    }
    {  // closures: which states a closure takes, and each closure prepared for the search
        TableColumns t = CORVESTA_TRY(TableColumns::of(in, "closures"));
        out.closure_input_states.assign(out.states.size(), false);
        out.has_closures = t.rows() > 0;
        if (t.rows() > 0xFFFFFFFFull) return fail_invalid_argument("closure template count exceeds u32");
        out.closure_template_count = static_cast<std::uint32_t>(t.rows());
        if (t.rows() > 0) {
            const auto id = CORVESTA_TRY(t.u32("id"));
            const auto inputs = CORVESTA_TRY(t.u32("input_state_sequence_id"));
            const auto order = CORVESTA_TRY(t.u32("canonical_input_order_sequence_id"));
            const auto eligible = CORVESTA_TRY(t.u32("eligible_quantum_flow_sequence_id"));
            const auto contraction = CORVESTA_TRY(t.u32("color_contraction_template_id"));
            const auto binding_coupling = CORVESTA_TRY(t.u32("binding_coupling_factor_id"));
            const auto factor = CORVESTA_TRY(t.u32("exact_factor_id"));
            const auto output_source = CORVESTA_TRY(t.u8("output_factor_source"));
            const auto exchange = CORVESTA_TRY(t.u32("input_exchange_factor_id"));
            const auto semantic = CORVESTA_TRY(t.u32("semantic_digest_id"));
            for (std::size_t i = 0; i < t.rows(); ++i) {
                const auto states = CORVESTA_TRY(sequence(in, inputs[i], "closure input states"));
                for (std::uint32_t s : states) CORVESTA_TRY(state_ok(s, "closure input"));
                for (std::uint32_t s : states) out.closure_input_states[s] = true;
                const auto flows_of = CORVESTA_TRY(sequence(in, eligible[i], "closure eligible quantum flows"));
                out.closure_grammar.emplace_back(std::vector<std::uint32_t>(states.begin(), states.end()),
                                                 std::vector<std::uint32_t>(flows_of.begin(), flows_of.end()));
                if (states.size() != 2) return fail_invalid_argument("direct recurrence requires binary prepared closures");
                PreparedClosure c;
                c.template_id = id[i];
                c.input_states = {states[0], states[1]};
                const auto canonical = CORVESTA_TRY(sequence(in, order[i], "closure canonical input order"));
                if (canonical.size() != 2 || canonical[0] > 1 || canonical[1] != 1 - canonical[0])
                    return fail_invalid_argument("closure canonical input order is not a binary permutation");
                c.canonical_input_order = {canonical[0], canonical[1]};
                if (exchange[i] != kNone)
                    c.input_exchange_factor = *CORVESTA_TRY(at(cat.exact_factors, exchange[i], "factor", "closure input-exchange"));
                c.exact_factor = *CORVESTA_TRY(at(cat.exact_factors, factor[i], "factor", "closure"));
                c.semantic_digest = *CORVESTA_TRY(at(cat.digests, semantic[i], "digest", "closure semantic"));
                const Contraction* cc = CORVESTA_TRY(at(contractions, contraction[i], "template", "closure color contraction"));
                c.color_factor = cc->coefficient;
                c.witness_term_base = cc->witness_start;
                for (std::size_t w = 0; w < cc->witnesses.size(); ++w)
                    c.witnesses.push_back({cc->witnesses[w].ordinal, cc->witnesses[w].left_shape, cc->witnesses[w].right_shape,
                                           cc->permutations[w], cc->witnesses[w].witness, cc->proofs[w]});
                const ExactComplexRational coupling =
                    *CORVESTA_TRY(at(cat.exact_factors, binding_coupling[i], "factor", "closure binding coupling"));
                ClosureBinding base;
                base.coupling_real = ExactComplexRational{coupling.real, ExactRational::zero()};
                base.coupling_imag = ExactComplexRational{coupling.imag, ExactRational::zero()};
                base.output_factor_source = output_source[i];
                if (flows_of.empty()) c.bindings.push_back(base);
                for (std::uint32_t f : flows_of) {
                    const Flow* q = CORVESTA_TRY(at(flows, f, "template", "closure quantum flow"));
                    ClosureBinding b = base;
                    b.quantum_flow = f;
                    if (q->input_states.size() == 2) b.input_states = std::pair(q->input_states[0], q->input_states[1]);
                    if (q->input_spins.size() == 2) b.input_helicities = std::pair(q->input_spins[0], q->input_spins[1]);
                    b.coupling_match = coupling == q->coupling;
                    c.bindings.push_back(b);
                }
                out.closures[{std::min(states[0], states[1]), std::max(states[0], states[1])}].push_back(std::move(c));
            }
        }
    }
    {  // word-reversal proofs of binary transitions
        TableColumns t = CORVESTA_TRY(TableColumns::of(in, "symmetry_proofs"));
        if (t.rows() > 0) {
            const auto algorithm = CORVESTA_TRY(t.u32("proof_algorithm_string_id"));
            const auto subjects = CORVESTA_TRY(t.u32("subject_template_sequence_id"));
            const auto permutation = CORVESTA_TRY(t.u32("input_permutation_sequence_id"));
            const auto phase_id = CORVESTA_TRY(t.u32("exact_phase_factor_id"));
            const auto witness = CORVESTA_TRY(t.u32("witness_digest_id"));
            const auto semantic = CORVESTA_TRY(t.u32("semantic_digest_id"));
            // Proofs name their subject by its template (string) id.
            TableColumns transitions = CORVESTA_TRY(TableColumns::of(in, "transitions"));
            std::map<std::uint32_t, std::uint32_t> by_id;
            if (transitions.rows() > 0) {
                const auto names = CORVESTA_TRY(transitions.u32("template_string_id"));
                for (std::size_t i = 0; i < out.transitions.size(); ++i) by_id.emplace(names[i], out.transitions[i].id);
            }
            for (std::size_t i = 0; i < t.rows(); ++i) {
                const std::string_view text =
                    *CORVESTA_TRY(at(cat.strings, algorithm[i], "string", "symmetry proof algorithm"));
                if (text != "canonical-current-word-reversal-v1") continue;
                const auto subject = CORVESTA_TRY(sequence(in, subjects[i], "current-word reversal proof subjects"));
                if (subject.size() != 1) return fail_invalid_argument("current-word reversal proof must reference one transition");
                if (!by_id.contains(subject[0])) return fail_invalid_argument("current-word reversal proof subject is not a transition");
                const auto perm = CORVESTA_TRY(sequence(in, permutation[i], "current-word reversal proof permutation"));
                if (perm.size() != 2 || perm[0] != 1 || perm[1] != 0)
                    return fail_invalid_argument("current-word reversal proof must exchange two transition inputs");
                const ExactComplexRational phase =
                    *CORVESTA_TRY(at(cat.exact_factors, phase_id[i], "factor", "current-word reversal proof"));
                const Sha256Digest sem = *CORVESTA_TRY(at(cat.digests, semantic[i], "digest", "current-word reversal semantic proof"));
                const Sha256Digest wit = *CORVESTA_TRY(at(cat.digests, witness[i], "digest", "current-word reversal witness proof"));
                if (phase.is_zero()) return fail_invalid_argument("transition reflection proof has zero phase");
                auto [it, fresh] = out.reversal_proofs.try_emplace(by_id.at(subject[0]));
                TransitionReflectionProof& proof = it->second;
                if (!fresh && !(proof.phase == phase))
                    return fail_invalid_argument("transition has conflicting current-word reversal phases");
                proof.phase = phase;
                const auto unite = [](std::vector<Sha256Digest>& list, const Sha256Digest& d) {
                    list.push_back(d);
                    std::sort(list.begin(), list.end());
                    list.erase(std::unique(list.begin(), list.end()), list.end());
                };
                unite(proof.semantic_digests, sem);
                unite(proof.witness_digests, wit);
                proof.digest = CORVESTA_TRY(
                    transition_reflection_proof_digest(proof.phase, proof.semantic_digests, proof.witness_digests));
            }
        }
    }
    return out;
}

Result<ProcessCatalogs> resolve_process_catalogs(const RecurrenceBuilderTables& process) {
    ProcessCatalogs out;
    const auto& bytes = process.string_bytes;
    for (std::size_t i = 0; i < process.string_ranges.size(); ++i) {
        const TableRange& r = process.string_ranges[i];
        const CheckedRange range = CORVESTA_TRY(
            check_table_range(r.start, r.count, bytes.size(), fmt::format("recurrence process string {}", i)));
        out.strings.emplace_back(reinterpret_cast<const char*>(bytes.data()) + range.start, range.end - range.start);
    }
    const auto text = [&](std::uint32_t id, std::string_view label) -> Result<std::string_view> {
        if (id >= out.strings.size()) return fail_invalid_argument(fmt::format("{} string {} is absent", label, id));
        return out.strings[id];
    };
    for (const BuilderExactFactorRow& row : process.exact_factors) {
        const auto rn = CORVESTA_TRY(text(row.real_numerator_string_id, "factor numerator"));
        const auto rd = CORVESTA_TRY(text(row.real_denominator_string_id, "factor denominator"));
        const auto in = CORVESTA_TRY(text(row.imag_numerator_string_id, "factor numerator"));
        const auto id = CORVESTA_TRY(text(row.imag_denominator_string_id, "factor denominator"));
        out.factors.push_back(CORVESTA_TRY(ExactComplexRational::from_decimal_parts(rn, rd, in, id)));
    }
    return out;
}

Result<std::span<const std::uint32_t>> process_sequence(const RecurrenceBuilderTables& process, std::uint32_t id,
                                                       std::string_view label) {
    // The builder's own lookup names an absent sequence as the template
    // catalogue's does; the range check is the shared one.
    if (id >= process.u32_sequence_ranges.size()) return fail_invalid_argument(fmt::format("{} sequence {} is absent", label, id));
    return lookup_process_u32_sequence(process, id, label);
}

Result<std::span<const std::uint32_t>> template_u32_sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                           std::string_view label) {
    return sequence(in, id, label);
}

Result<std::span<const std::int32_t>> template_i32_sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                          std::string_view label) {
    return pooled<std::int32_t>(in, "i32_sequence_ranges", "i32_sequence_values", id, label);
}

}  // namespace corvesta::recurrence::construct_detail
