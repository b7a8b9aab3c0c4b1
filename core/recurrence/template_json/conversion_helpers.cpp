/*
 * Turns the texts, digests, factors and words of a semantic catalogue into the u32 ids and u8
 * codes that template tables store. The collect functions gather distinct digests and exact
 * factors into ordered sets, while the index builder maps each record's identity text to its row
 * position. The lookup and resolve functions then read such maps without adding to them, so a map
 * has to be complete before conversion starts. Failures travel back as error results through
 * CORVESTA_TRY, and the first one met ends the call.
 */
#include "core/recurrence/template_json/conversion_helpers.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/template_json/semantic_catalog.hpp"

namespace corvesta::recurrence {
namespace {

// Maps each record's identity text to its position in `records`. The `identity` callable picks the
// text, so one loop serves record types with different key members. On an error the index keeps
// the entries added so far, so a caller should discard it.
template <class Record, class Identity>
Status index_identities(IdentityIndex& index, const std::vector<Record>& records, Identity identity,
                        std::string_view kind) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::uint32_t position = CORVESTA_TRY(checked_u32_index(i, kind));
        const std::string& text = identity(records[i]);
        // emplace leaves an existing entry untouched and reports false, which is how a repeated
        // identity is caught instead of silently taking over the earlier row's position.
        if (!index.emplace(text, position).second)
            return fail_invalid_argument(fmt::format("duplicate {} identity {}", kind, quoted_text(text)));
    }
    return {};
}

// The spelled-out reference return type matters: with a deduced type the lambda would return a
// copy of the string for each record.
constexpr auto by_template_id = [](const auto& r) -> const std::string& { return r.template_id; };

}  // namespace

Result<std::uint32_t> checked_u32_index(std::uint64_t value, std::string_view label) {
    return narrow_u32_or(value,
                         [label] { return CorvestaError::invalid_argument(fmt::format("{} exceeds u32", label)); });
}

Result<Int128> parse_exact_i128_decimal(std::string_view text, std::string_view label) {
    return parse_exact_i128_component(text, label);
}

bool ExactFactorOrder::operator()(const CanonicalExactFactor& a, const CanonicalExactFactor& b) const noexcept {
    // The integers decide first; for 1/2 and 1/3 with zero imaginary parts the numerators tie and
    // 2 < 3 puts 1/2 first. The texts below are reached only when all components agree, and they
    // compare as strings, not numbers. Two factors therefore count as one key only if components
    // and texts all match, and sets and maps sharing this order agree on that.
    if (a.components != b.components) return a.components < b.components;
    if (a.real_numerator != b.real_numerator) return a.real_numerator < b.real_numerator;
    if (a.real_denominator != b.real_denominator) return a.real_denominator < b.real_denominator;
    if (a.imag_numerator != b.imag_numerator) return a.imag_numerator < b.imag_numerator;
    return a.imag_denominator < b.imag_denominator;
}

Status collect_catalog_digest(DigestSet& set, std::string_view text, std::string_view label) {
    // Parsing comes before the insert, so a malformed or all-zero digest leaves the set as it was.
    set.insert(CORVESTA_TRY(parse_semantic_digest_text(text, label)));
    return {};
}

Status collect_optional_catalog_digest(DigestSet& set, const std::optional<std::string>& text, std::string_view label) {
    // An absent digest is a success that adds nothing; a present but empty text still goes to the
    // parser and is refused there.
    if (!text) return {};
    return collect_catalog_digest(set, *text, label);
}

Status collect_exact_factor(ExactFactorSet& set, const ExactFactorJson& factor) {
    set.insert(CORVESTA_TRY(ExactComplexRational::parse_canonical(factor)));
    return {};
}

// Walks the record lists and their nested factor lists into one set, so equal canonical factors
// are merged. A new factor member in a record type needs a visit here too: if the id catalogue is
// built from this set, read_json_exact_factor would otherwise refuse that factor as absent.
Result<ExactFactorSet> collect_catalog_exact_factors(const SemanticCatalogJson& c) {
    ExactFactorSet set;
    auto add = [&set](const ExactFactorJson& f) { return collect_exact_factor(set, f); };
    // The return type has to be written out, since `return {}` gives the compiler nothing to
    // deduce it from.
    auto add_optional = [&set](const std::optional<ExactFactorJson>& f) -> Status {
        if (!f) return {};
        return collect_exact_factor(set, *f);
    };
    for (const ParameterJson& p : c.parameters) CORVESTA_TRY(add_optional(p.default_value));
    for (const TransitionJson& t : c.transitions) {
        CORVESTA_TRY(add(t.binding_coupling));
        CORVESTA_TRY(add(t.exact_factor));
        CORVESTA_TRY(add_optional(t.input_exchange_factor));
    }
    for (const ContactOrbitCertificateJson& r : c.contact_orbit_certificates)
        CORVESTA_TRY(add(r.reconstruction_factor));
    for (const ContactOrbitStepJson& r : c.contact_orbit_steps) CORVESTA_TRY(add(r.reconstruction_factor));
    for (const QuantumFlowJson& q : c.quantum_flows) CORVESTA_TRY(add(q.exact_coupling));
    for (const ClosureJson& k : c.closures) {
        CORVESTA_TRY(add(k.binding_coupling));
        CORVESTA_TRY(add(k.exact_factor));
        CORVESTA_TRY(add_optional(k.input_exchange_factor));
        for (const ExactFactorJson& f : k.component_coefficients) CORVESTA_TRY(add(f));
    }
    for (const ColorContractionJson& cc : c.color_contractions) {
        CORVESTA_TRY(add(cc.exact_coefficient));
        for (const NcTermJson& term : cc.nc_polynomial) CORVESTA_TRY(add(term.coefficient));
        for (const LCColorTransitionWitnessJson& w : cc.transition_witnesses) CORVESTA_TRY(add(w.exact_factor));
    }
    for (const SymmetryProofJson& s : c.symmetry_proofs) CORVESTA_TRY(add(s.exact_phase));
    for (const RuntimeHelicityContractJson& h : c.runtime_helicity_contracts)
        for (const RuntimeHelicityVariantJson& v : h.variants)
            for (const ExactFactorJson& f : v.embedding_factors) CORVESTA_TRY(add(f));
    return set;
}

// The stored positions refer to the vectors of `c` as they stand now; reordering or removing
// records afterwards makes the indexes wrong.
Result<TemplateIdentityIndexes> build_template_identity_indexes(const SemanticCatalogJson& c) {
    TemplateIdentityIndexes x;
    CORVESTA_TRY(index_identities(x.parameters, c.parameters, by_template_id, "parameter"));
    CORVESTA_TRY(index_identities(x.current_states, c.current_states, by_template_id, "current-state"));
    CORVESTA_TRY(index_identities(x.sources, c.sources, by_template_id, "source"));
    CORVESTA_TRY(index_identities(x.quantum_flows, c.quantum_flows, by_template_id, "quantum-flow"));
    CORVESTA_TRY(index_identities(x.contact_orbit_certificates, c.contact_orbit_certificates, by_template_id,
                                  "contact-orbit certificate"));
    CORVESTA_TRY(index_identities(x.contact_orbit_steps, c.contact_orbit_steps, by_template_id, "contact-orbit step"));
    CORVESTA_TRY(index_identities(x.color_contractions, c.color_contractions, by_template_id, "color contraction"));
    CORVESTA_TRY(index_identities(x.symmetry_proofs, c.symmetry_proofs, by_template_id, "symmetry proof"));
    // Evaluator bindings are keyed by their resolver key rather than a template id, hence the
    // separate lambda.
    CORVESTA_TRY(index_identities(
        x.evaluator_bindings, c.evaluator_bindings,
        [](const EvaluatorBindingJson& b) -> const std::string& { return b.resolver_key; }, "evaluator binding"));
    return x;
}

Result<std::uint32_t> lookup_template_identity(const IdentityIndex& index, std::string_view text,
                                               std::string_view label) {
    // IdentityIndex uses the transparent std::less<>, so the string_view is searched directly
    // without building a std::string.
    const auto it = index.find(text);
    if (it == index.end()) return fail_invalid_argument(fmt::format("unknown {} {}", label, quoted_text(text)));
    return it->second;
}

// Keeps the order and repeats of the input: with a at 0 and b at 1, the list b, a, b becomes 1, 0,
// 1. An empty list gives an empty result, and one unknown text fails the whole list.
Result<std::vector<std::uint32_t>> resolve_template_id_list(std::span<const std::string> texts,
                                                            const IdentityIndex& index, std::string_view label) {
    std::vector<std::uint32_t> ids;
    ids.reserve(texts.size());
    for (const std::string& t : texts) ids.push_back(CORVESTA_TRY(lookup_template_identity(index, t, label)));
    return ids;
}

Result<std::uint32_t> lookup_canonical_string_id(const NameCatalog& strings, std::string_view text) {
    const auto it = strings.find(text);
    if (it == strings.end())
        return fail_invalid_argument(fmt::format("string {} is absent from the canonical catalog", quoted_text(text)));
    return it->second;
}

Result<std::uint32_t> lookup_optional_string_id(const NameCatalog& strings, const std::optional<std::string>& text) {
    // Only an absent text maps to the missing id; an empty string that is present is looked up
    // like any other.
    if (!text) return kMissingCatalogId;
    return lookup_canonical_string_id(strings, *text);
}

Result<std::vector<std::uint32_t>> resolve_string_id_list(std::span<const std::string> texts,
                                                          const NameCatalog& strings) {
    std::vector<std::uint32_t> ids;
    ids.reserve(texts.size());
    for (const std::string& t : texts) ids.push_back(CORVESTA_TRY(lookup_canonical_string_id(strings, t)));
    return ids;
}

Result<std::vector<std::uint32_t>> resolve_flavour_flow_id_list(std::span<const std::vector<std::int32_t>> flows,
                                                                const I32SequenceCatalog& catalog) {
    std::vector<std::uint32_t> ids;
    ids.reserve(flows.size());
    for (const std::vector<std::int32_t>& f : flows) {
        const auto it = catalog.find(f);
        if (it == catalog.end())
            return fail_invalid_argument("input flavour flow is absent from its canonical catalog");
        ids.push_back(it->second);
    }
    return ids;
}

Result<std::uint8_t> lookup_named_word(std::string_view word, NamedWords table, std::string_view role) {
    // A linear scan with exact, case-sensitive comparison; if a table repeated a word, its first
    // code would win.
    for (const auto& [name, code] : table)
        if (name == word) return code;
    return fail_invalid_argument(fmt::format("unsupported {} {}", role, quoted_text(word)));
}

Result<std::uint8_t> parse_lc_shape_kind(const std::optional<std::string>& word, std::string_view label) {
    // Absence is the only way to get the none code: kLcComponentKinds has no "none" entry, so that
    // word is refused here, although kLcComponentRoles accepts it.
    if (!word) return kLcComponentKindNone;
    return lookup_named_word(*word, kLcComponentKinds, label);
}

Result<std::uint32_t> lookup_digest_catalog_id(const DigestCatalog& digests, std::string_view text) {
    // Parsing first keeps two failures apart: a malformed digest is reported as such, a
    // well-formed one without an entry as absent.
    const Sha256Digest d = CORVESTA_TRY(parse_semantic_digest_text(text, "digest catalog lookup"));
    const auto it = digests.find(d);
    if (it == digests.end()) return fail_invalid_argument("digest is absent from its canonical catalog");
    return it->second;
}

Result<std::uint32_t> read_json_exact_factor(const ExactFactorCatalog& factors, const ExactFactorJson& factor) {
    // Uses the same canonical parse as collect_exact_factor. The map's order also compares the
    // texts, so a raw, unparsed factor could miss its own entry.
    const CanonicalExactFactor entry = CORVESTA_TRY(ExactComplexRational::parse_canonical(factor));
    const auto it = factors.find(entry);
    if (it == factors.end()) return fail_invalid_argument("exact factor is absent from its canonical catalog");
    return it->second;
}

Result<std::vector<ExactFactorRow>> convert_exact_factor_rows(std::span<const CanonicalExactFactor> entries,
                                                              const NameCatalog& strings) {
    std::vector<ExactFactorRow> rows;
    rows.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CanonicalExactFactor& e = entries[i];
        ExactFactorRow row;
        // The id is the position in `entries`, so the span must follow the numbering used by the
        // ExactFactorCatalog that other records look their factors up in.
        row.id = CORVESTA_TRY(checked_u32_index(i, "exact-factor row"));
        // The four texts must already be in the string catalogue. Equal texts share an id: for the
        // texts 1, 2, 0, 1 the real numerator and the imaginary denominator get the same one.
        row.real_numerator_string_id = CORVESTA_TRY(lookup_canonical_string_id(strings, e.real_numerator));
        row.real_denominator_string_id = CORVESTA_TRY(lookup_canonical_string_id(strings, e.real_denominator));
        row.imag_numerator_string_id = CORVESTA_TRY(lookup_canonical_string_id(strings, e.imag_numerator));
        row.imag_denominator_string_id = CORVESTA_TRY(lookup_canonical_string_id(strings, e.imag_denominator));
        rows.push_back(row);
    }
    return rows;
}

}  // namespace corvesta::recurrence
