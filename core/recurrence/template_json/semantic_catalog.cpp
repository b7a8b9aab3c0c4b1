#include "core/recurrence/template_json/semantic_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/foundations/diagnostics.hpp"
#include "core/foundations/sha256_lanes.hpp"
#include "core/json/canonical_without.hpp"
#include "core/json/json.hpp"

namespace corvesta::recurrence {
namespace {

// Byte order of identities: unsigned bytes, a proper prefix first (what
// std::string_view's comparison does, char_traits<char> comparing as
// unsigned char).
bool identity_less(std::string_view a, std::string_view b) noexcept { return a.compare(b) < 0; }

// The canonical form of `object` without its member `omitted` (every
// occurrence), written in place rather than over a copy. When `nested`
// names a member whose value is an object, that object is written without
// its "catalog_digest" in turn (the catalogue digest's header).
void write_canonical_without(const json::Object& object, std::string_view omitted, const char* nested,
                             std::string& out) {
    json::write_canonical_json_without(object, omitted, out, nested != nullptr ? nested : "", "catalog_digest");
}

// Whether the canonical form of `object` without `omitted` (and `nested`'s
// digest, see write_canonical_without) hashes to `expected`. The text is
// written into `canonical`, which the caller keeps for every record it
// checks, and compared as digest bytes: authentication hashes every row of
// the catalogue, and a fresh text and hexadecimal string a row were most
// of its allocations (costly under the sanitizers' allocator).
bool digest_matches(const json::Object& object, std::string_view omitted, const char* nested,
                    const Sha256Digest& expected, std::string& canonical) {
    canonical.clear();
    write_canonical_without(object, omitted, nested, canonical);
    return sha256(std::string_view(canonical)) == expected;
}

// The catalogue's canonical text (its header without "catalog_digest"),
// written once, and where each row lies in it: a row's own canonical form
// without "semantic_digest" is its bytes there with that member cut out, so
// the rows are hashed from this text instead of being written a second time.
struct CatalogText {
    std::string text;
    json::CanonicalRowSpans spans;
    // The digest of each entry of spans.rows, taken at once (digest_rows);
    // empty when the rows are hashed one at a time as they are checked.
    std::vector<Sha256Digest> row_digests;
    std::string scratch;  // a row written on its own (see row_digest_matches)
    // One state for every row (finish() readies it for the next): a state
    // of its own was three allocations and releases a row, some 6% of
    // those of a catalogue's whole read and conversion.
    Sha256 row_hash;
};

// The 256-bit lanes, named: the schedule would take the 512-bit ones where
// the host has them, by step costs measured over long messages alone.
// Between a catalogue's bursts of rows the core reads and converts it, and
// the lower clock that 512-bit work leaves behind slows that work by more
// than the wider lanes save: over a QCD catalogue's mutants they were
// slower than the rows one at a time, and these some 12% faster.
constexpr std::string_view kRowLaneVariant = "avx2-x8";
// The lanes' scratch: a 4 KiB piece and the padding room for each of the
// eight lanes, which holds a row of the generator's catalogues whole.
constexpr std::size_t kRowLaneScratch = 8 * (4096 + 128);

// The rows' digests, side by side in the vector lanes: the rows are
// independent messages (their bytes in the catalogue's text with the
// digest member cut out), a thousand bytes each in the generator's
// catalogues, and one at a time they were half of authentication's
// hashing. The digests are those of the one-at-a-time road, so which road
// a row takes changes nothing but the time. Only where the host runs the
// lanes and the rows hold at least as many bytes as the scratch: a small
// catalogue gains little, and its allocations stay bounded by its own
// size. Any failure of the lanes leaves `row_digests` empty, and the rows
// are hashed one at a time, as they are where the host's SHA extensions
// make the library digest the faster road.
void digest_rows(CatalogText& catalog) {
    if (!sha256_lanes_pay_off() || !sha256_lane_variant_runs(kRowLaneVariant)) return;
    const std::vector<json::CanonicalRowSpans::Row>& rows = catalog.spans.rows;
    std::vector<std::uint64_t> lengths;
    lengths.reserve(rows.size());
    std::uint64_t total = 0;
    for (const json::CanonicalRowSpans::Row& row : rows) {
        lengths.push_back((row.cut_begin - row.begin) + (row.end - row.cut_end));
        total += lengths.back();
    }
    if (total < kRowLaneScratch) return;
    const std::string_view text(catalog.text);
    // A row's message is its bytes before the cut, then those after it.
    const Sha256MessageReader read = [&](std::size_t message, std::uint64_t offset,
                                         std::span<std::uint8_t> into) -> Status {
        const json::CanonicalRowSpans::Row& row = rows[message];
        const std::size_t head = row.cut_begin - row.begin;
        auto at = static_cast<std::size_t>(offset);
        std::size_t filled = 0;
        if (at < head) {
            filled = std::min(into.size(), head - at);
            std::memcpy(into.data(), text.data() + row.begin + at, filled);
            at = head;
        }
        std::memcpy(into.data() + filled, text.data() + row.cut_end + (at - head), into.size() - filled);
        return {};
    };
    std::vector<std::uint8_t> scratch(kRowLaneScratch);
    Result<std::vector<Sha256Digest>> digests = sha256_messages(lengths, read, scratch, kRowLaneVariant);
    if (digests) catalog.row_digests = std::move(*digests);
}

// Whether row `i` of `rows` without "semantic_digest" hashes to `expected`.
bool row_digest_matches(const json::Array& rows, std::size_t i, const Sha256Digest& expected, CatalogText& catalog) {
    const json::CanonicalRowSpans& spans = catalog.spans;
    for (const json::CanonicalRowSpans::Rows& written : spans.arrays) {
        if (written.array != &rows) continue;
        if (i >= rows.size() || written.first + i >= spans.rows.size()) break;
        if (!catalog.row_digests.empty()) return catalog.row_digests[written.first + i] == expected;
        const json::CanonicalRowSpans::Row& row = spans.rows[written.first + i];
        const std::string_view text(catalog.text);
        Sha256& hash = catalog.row_hash;
        hash.update(text.substr(row.begin, row.cut_begin - row.begin));
        hash.update(text.substr(row.cut_end, row.end - row.cut_end));
        return hash.finish() == expected;
    }
    // A table the catalogue's text does not hold as written (a repeated
    // member the text leaves out): the row on its own.
    return digest_matches(*rows[i].as_object(), "semantic_digest", nullptr, expected, catalog.scratch);
}

Status authenticate_table(const json::Object& catalog, const SemanticCatalogTable& table, CatalogText& canonical) {
    const json::Value* member = catalog.find(table.member);
    const json::Array* rows = member != nullptr ? member->as_array() : nullptr;
    if (rows == nullptr)
        return fail_invalid_argument(fmt::format("recurrence-template {} must be an array", table.member));
    std::string_view previous;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const json::Object* row = (*rows)[i].as_object();
        if (row == nullptr)
            return fail_invalid_argument(
                fmt::format("recurrence-template {} row {} must be an object", table.member, i));
        const json::Value* kind_value = row->find("record_kind");
        const std::string* kind = kind_value != nullptr ? kind_value->as_string() : nullptr;
        if (kind == nullptr)
            return fail_invalid_argument(
                fmt::format("recurrence-template {} row {} lacks record_kind", table.member, i));
        if (*kind != table.record_kind)
            return fail_invalid_argument(fmt::format("recurrence-template {} row {} has record kind {}, expected {}",
                                                     table.member, i, quoted_text(*kind),
                                                     quoted_text(table.record_kind)));
        const json::Value* identity_value = row->find(table.identity_key);
        const std::string* identity = identity_value != nullptr ? identity_value->as_string() : nullptr;
        if (identity == nullptr) return fail(missing_template_string_member_error(table.member, i, table.identity_key));
        if (identity->empty() || (i > 0 && !identity_less(previous, *identity)))
            return fail_invalid_argument(fmt::format(
                "recurrence-template {} identities are not in strict canonical order at row {}", table.member, i));
        previous = *identity;
        const json::Value* digest_value = row->find("semantic_digest");
        const std::string* digest = digest_value != nullptr ? digest_value->as_string() : nullptr;
        if (digest == nullptr)
            return fail_invalid_argument(
                fmt::format("recurrence-template {} row {} lacks semantic_digest", table.member, i));
        const Sha256Digest expected = CORVESTA_TRY(parse_semantic_digest_text(*digest, "record semantic digest"));
        if (!row_digest_matches(*rows, i, expected, canonical))
            return fail_invalid_argument(
                fmt::format("stale recurrence-template semantic digest in {} row {}", table.member, i));
    }
    return {};
}

Status check_header(const CatalogHeaderJson& h) {
    if (h.abi != kSemanticTemplateAbi)
        return fail_invalid_argument(fmt::format("unsupported recurrence-template ABI {}", quoted_text(h.abi)));
    if (h.canonicalization_abi != kCanonicalJsonAbi)
        return fail_invalid_argument(fmt::format("unsupported recurrence-template canonicalization ABI {}",
                                                 quoted_text(h.canonicalization_abi)));
    if (h.exact_scalar_abi != kExactScalarAbi)
        return fail_invalid_argument(
            fmt::format("unsupported recurrence-template exact-scalar ABI {}", quoted_text(h.exact_scalar_abi)));
    CORVESTA_TRY(parse_semantic_digest_text(h.compiled_model_digest, "compiled-model digest"));
    CORVESTA_TRY(parse_semantic_digest_text(h.prepared_kernel_pack_digest, "prepared-kernel-pack digest"));
    CORVESTA_TRY(parse_semantic_digest_text(h.catalog_digest, "catalog digest"));
    return {};
}

Status check_runtime_helicity_variants(const RuntimeHelicityContractJson& contract) {
    for (std::size_t v = 0; v < contract.variants.size(); ++v) {
        const RuntimeHelicityVariantJson& variant = contract.variants[v];
        if (v > 0 && !identity_less(contract.variants[v - 1].source_template_id, variant.source_template_id))
            return fail_invalid_argument("runtime-helicity variants must be in strict source-template order");
        if (variant.embedding_source_components.size() != variant.embedding_factors.size())
            return fail_invalid_argument("runtime-helicity embedding components and factors must have equal length");
    }
    return {};
}

}  // namespace

Result<Sha256Digest> parse_semantic_digest_text(std::string_view text, std::string_view role) {
    const std::optional<Sha256Digest> digest = parse_lower_hex_sha256(text);
    if (!digest) return fail_invalid_argument(fmt::format("{} must be a lowercase SHA-256 digest", role));
    if (is_all_zero(*digest)) return fail_invalid_argument(fmt::format("{} must not be all zero", role));
    return *digest;
}

CorvestaError missing_template_string_member_error(std::string_view table, std::uint64_t row, std::string_view member) {
    return CorvestaError::invalid_argument(
        fmt::format("recurrence-template {} row {} lacks string {}", table, row, member));
}

std::string semantic_row_digest(const json::Object& row) {
    std::string canonical;
    write_canonical_without(row, "semantic_digest", nullptr, canonical);
    return sha256_hex(std::string_view(canonical));
}

std::string semantic_catalog_digest(const json::Object& catalog) {
    std::string canonical;
    write_canonical_without(catalog, {}, "header", canonical);
    return sha256_hex(std::string_view(canonical));
}

Status authenticate_semantic_catalog_json(const json::Value& value) {
    const json::Object* catalog = value.as_object();
    if (catalog == nullptr) return fail_invalid_argument("recurrence-template catalog must be a JSON object");
    const json::Value* header_value = catalog->find("header");
    const json::Object* header = header_value != nullptr ? header_value->as_object() : nullptr;
    if (header == nullptr) return fail_invalid_argument("recurrence-template catalog header must be an object");
    const json::Value* digest_value = header->find("catalog_digest");
    const std::string* digest = digest_value != nullptr ? digest_value->as_string() : nullptr;
    if (digest == nullptr) return fail_invalid_argument("recurrence-template catalog digest must be a string");
    const Sha256Digest expected = CORVESTA_TRY(parse_semantic_digest_text(*digest, "catalog digest"));
    CatalogText canonical;
    json::write_canonical_json_without(*catalog, {}, canonical.text, "header", "catalog_digest", "semantic_digest",
                                       canonical.spans);
    digest_rows(canonical);
    for (const SemanticCatalogTable& table : kSemanticCatalogTables)
        CORVESTA_TRY(authenticate_table(*catalog, table, canonical));
    if (sha256(std::string_view(canonical.text)) != expected)
        return fail_invalid_argument("stale recurrence-template catalog digest");
    return {};
}

Result<LCWitnessPorts> check_lc_witness_port_fields(const LCColorTransitionWitnessJson& witness) {
    const auto& pairings = witness.input_port_pairings;
    const auto& bindings = witness.result_port_bindings;
    if (!pairings && !bindings) return LCWitnessPorts{};
    if (!pairings || !bindings)
        return fail_invalid_argument("LC color witness port-pairing and result-binding fields must be paired");
    if (pairings->empty() && bindings->empty())
        return fail_invalid_argument("LC color witness must omit empty canonical port fields");
    return LCWitnessPorts{*pairings, *bindings};
}

Result<SemanticCatalogJson> read_semantic_catalog_json(const json::Value& value) {
    // The catalogue's refusals write a found binary64 value in the canonical
    // number layout, exponent sign always written ("1e+16", "1e-7").
    json::ReadResult<SemanticCatalogJson> read =
        json::read_value_as<SemanticCatalogJson>(value, json::Road::Parsed, json::FloatStyle::SignedExponent);
    if (!read)
        return fail_invalid_argument(
            fmt::format("invalid recurrence-template semantic JSON shape: {}", read.error().to_string()));
    SemanticCatalogJson catalog = std::move(*read);
    CORVESTA_TRY(check_header(catalog.header));
    for (const ColorContractionJson& contraction : catalog.color_contractions)
        for (const LCColorTransitionWitnessJson& witness : contraction.transition_witnesses)
            CORVESTA_TRY(check_lc_witness_port_fields(witness));
    for (const RuntimeHelicityContractJson& contract : catalog.runtime_helicity_contracts)
        CORVESTA_TRY(check_runtime_helicity_variants(contract));
    return catalog;
}

}  // namespace corvesta::recurrence
