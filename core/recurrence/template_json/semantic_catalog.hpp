// The semantic recurrence-template catalogue as a JSON value: its
// authentication (shape, record kinds, identity order, row and catalogue
// digests over the canonical form) and its reading into the typed
// SemanticCatalogJson with the header and cross-field checks that the
// record readers cannot express.
//
// Both roads authenticate first: the on-the-fly load hands the parsed
// catalogue to authenticate_semantic_catalog_json and then, consumed, to the
// reader; the seed builder borrows its value and reads a copy.
//
// Example:
//     auto doc = json::parse_value(text);                     // Result<Value>
//     CORVESTA_TRY(authenticate_semantic_catalog_json(*doc));
//     SemanticCatalogJson cat = CORVESTA_TRY(read_semantic_catalog_json(std::move(*doc)));
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/template_json/semantic_records.hpp"

namespace corvesta::recurrence {

inline constexpr std::string_view kSemanticTemplateAbi = "pyvorantel-recurrence-template-v1";
inline constexpr std::string_view kCanonicalJsonAbi = "pyvorantel-canonical-json-v1";
inline constexpr std::string_view kExactScalarAbi = "pyvorantel-exact-complex-rational-v1";

// One table of the catalogue: its member name, the record kind every row
// carries and the member whose text orders the rows.
struct SemanticCatalogTable {
    std::string_view member;
    std::string_view record_kind;
    std::string_view identity_key;
};

// The thirteen tables in the order of the catalogue's members after "header",
// the order in which authentication visits them.
inline constexpr std::array<SemanticCatalogTable, 13> kSemanticCatalogTables{{
    {"parameters", "parameter", "template_id"},
    {"current_states", "current-state", "template_id"},
    {"sources", "source", "template_id"},
    {"quantum_flows", "quantum-flow", "template_id"},
    {"contact_orbit_certificates", "contact-orbit-certificate", "template_id"},
    {"contact_orbit_steps", "contact-orbit-step", "template_id"},
    {"transitions", "transition", "template_id"},
    {"propagators", "propagator", "template_id"},
    {"closures", "closure", "template_id"},
    {"color_contractions", "color-contraction", "template_id"},
    {"symmetry_proofs", "symmetry-proof", "template_id"},
    {"runtime_helicity_contracts", "runtime-helicity-contract", "template_id"},
    {"evaluator_bindings", "evaluator-binding", "resolver_key"},
}};

// 64 lowercase hexadecimal characters, not all zero; InvalidArgument "{role}
// must be a lowercase SHA-256 digest" or "{role} must not be all zero".
[[nodiscard]] Result<Sha256Digest> parse_semantic_digest_text(std::string_view text, std::string_view role);

// InvalidArgument "recurrence-template {table} row {row} lacks string {member}".
[[nodiscard]] CorvestaError missing_template_string_member_error(std::string_view table, std::uint64_t row,
                                                                 std::string_view member);

// The row digest: the canonical SHA-256 of the row without "semantic_digest".
[[nodiscard]] std::string semantic_row_digest(const json::Object& row);
// The catalogue digest: the canonical SHA-256 of the whole catalogue without
// the header's "catalog_digest".
[[nodiscard]] std::string semantic_catalog_digest(const json::Object& catalog);

// Checks the parsed catalogue without changing it; stops at the first
// failure (InvalidArgument).
[[nodiscard]] Status authenticate_semantic_catalog_json(const json::Value& value);

// The port fields of an LC colour witness: both absent (two empty lists), or
// both present with at least one non-empty.
struct LCWitnessPorts {
    std::span<const PortPairingJson> input_port_pairings;
    std::span<const PortJson> result_port_bindings;
};
[[nodiscard]] Result<LCWitnessPorts> check_lc_witness_port_fields(const LCColorTransitionWitnessJson& witness);

// Reads an authenticated catalogue into its records and checks
// the header's ABIs and digests, the port fields of every LC witness and the
// order and shape of every runtime-helicity variant. A reader's failure is
// InvalidArgument "invalid recurrence-template semantic JSON shape: {}".
// The value is only read: a caller that holds it borrowed need not copy it.
[[nodiscard]] Result<SemanticCatalogJson> read_semantic_catalog_json(const json::Value& value);

}  // namespace corvesta::recurrence
