/*
 * Validates the description of a numerical relation evidence source and derives from it which
 * helicity, replay target or fixed schedule applies at a probe point.
 * check_numerical_source_semantics ties the JSON document to the digests and process its caller
 * supplies, then produces a typed NumericalSourceSemantics. derive_selector_context takes that
 * result, hashes seed, probe domain and point index into one number, and uses the strategy to
 * decide how the selector schedule is read. The schedule travels as raw JSON between the two, so
 * its shape is checked only during derivation. Nothing is cached: equal inputs give equal
 * contexts.
 */
#include "core/recurrence/relation/evidence_source_semantics.hpp"

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"
#include "core/recurrence/input/json_fields.hpp"

namespace corvesta::recurrence {
namespace {

constexpr std::string_view kSemanticsLabel = "recurrence numerical source semantics";
constexpr std::string_view kSemanticsFields[] = {"abi",
                                                 "process_id",
                                                 "strategy",
                                                 "schedule_semantic_digest",
                                                 "baseline_runtime_layout_digest",
                                                 "selector_schedule",
                                                 "currents"};
constexpr std::string_view kCurrentFields[] = {"current_id", "is_source", "contract"};

// These names must stay in step with the branches of derive_selector_context. A name added only
// here would be accepted when the source is read and then fail when the first context is derived.
bool known_strategy(std::string_view s) {
    return s == "all-flow-union" || s == "contracted-color-union" || s == "topology-replay";
}

}  // namespace

// Checks run from the whole document inwards: fields and ABI, digest, the bindings to schedule,
// layout and process, then each current in turn. The first failure returns an error, so a caller
// never receives partly filled semantics.
Result<NumericalSourceSemantics> check_numerical_source_semantics(const json::Value& value,
                                                                  std::string_view declared_sha256,
                                                                  std::string_view schedule_digest,
                                                                  std::string_view baseline_layout_digest,
                                                                  const AuthenticatedEvidenceProcess& process) {
    const json::Object* o = CORVESTA_TRY(expect_json_object(value, kSemanticsLabel));
    CORVESTA_TRY(check_json_object_fields(*o, kSemanticsFields, {}, kSemanticsLabel));
    CORVESTA_TRY(
        expect_json_string_constant(*o, "abi", "pyvorantel-recurrence-numerical-current-source-v3", kSemanticsLabel));
    // The digest covers the canonical serialisation of the parsed value, not the bytes as they
    // arrived. A change to the canonical form would therefore change the digest of every document.
    const std::string canonical = CORVESTA_TRY(canonical_json_bytes(value, kSemanticsLabel));
    if (sha256_hex(canonical) != declared_sha256)
        return fail_integrity("recurrence numerical source-semantics digest does not match its raw payload");
    // A matching digest only shows that the payload agrees with its declared hash. These three
    // comparisons tie it to the caller's schedule, runtime layout and process, so a
    // self-consistent document from another process is still refused.
    CORVESTA_TRY(expect_json_string_constant(*o, "schedule_semantic_digest", schedule_digest, kSemanticsLabel));
    CORVESTA_TRY(
        expect_json_string_constant(*o, "baseline_runtime_layout_digest", baseline_layout_digest, kSemanticsLabel));
    CORVESTA_TRY(expect_json_string_constant(*o, "process_id", process.process_id, kSemanticsLabel));
    if (process.external_pdg_codes.empty())
        return fail_invalid_argument("authenticated recurrence process has no physical external particles");
    const std::string_view strategy = CORVESTA_TRY(json_nonempty_string_field(*o, "strategy", kSemanticsLabel));
    if (!known_strategy(strategy)) return fail_invalid_argument("raw recurrence source has an unsupported strategy");
    const auto currents = CORVESTA_TRY(json_array_field(*o, "currents", "recurrence numerical source currents"));
    NumericalSourceSemantics out;
    out.currents.reserve(currents.size());
    for (std::size_t i = 0; i < currents.size(); ++i) {
        // The position goes into the label so that every error raised for this entry, including
        // those from the JSON helpers, says which current failed.
        const std::string label = fmt::format("recurrence numerical source current {}", i);
        const json::Object* c = CORVESTA_TRY(expect_json_object(currents[i], label));
        CORVESTA_TRY(check_json_object_fields(*c, kCurrentFields, {}, label));
        const std::uint32_t id = CORVESTA_TRY(json_u32_field(*c, "current_id", label));
        // IDs must equal their array positions: 0, 1, 2 and so on. This rules out gaps, duplicates
        // and reordering, and means out.currents can be indexed directly by current ID.
        if (id != i) return fail_invalid_argument(fmt::format("{} has non-canonical current ID {}", label, id));
        // The result of find is dereferenced without a null test, here and for the contract below,
        // so the field check above has to come first.
        const bool* is_source = c->find("is_source")->as_bool();
        if (is_source == nullptr) return fail_invalid_argument(fmt::format("{} source flag is not boolean", label));
        const json::Array* contract = c->find("contract")->as_array();
        if (contract == nullptr) return fail_invalid_argument(fmt::format("{} contract is not an array", label));
        // The width test must precede the fixed subscripts 3 and 5 used below. The other seven
        // slots are not interpreted here; they survive only in the serialised contract.
        if (contract->size() != 9) return fail_invalid_argument(fmt::format("{} contract width is not nine", label));
        const std::uint64_t* dimension = (*contract)[3].as_u64();
        if (dimension == nullptr) return fail_invalid_argument(fmt::format("{} dimension is not unsigned", label));
        // Together with the zero test this limits the dimension to 1 through 65535, which makes
        // the later narrowing to 16 bits lossless. For example, 65536 would otherwise become 0.
        if (*dimension > 0xFFFF) return fail_invalid_argument(fmt::format("{} dimension exceeds u16", label));
        if (*dimension == 0) return fail_invalid_argument(fmt::format("{} dimension is zero", label));
        const std::uint64_t* domain = (*contract)[5].as_u64();
        if (domain == nullptr || !fits_u32(*domain))
            return fail_invalid_argument(fmt::format("{} selector domain is not u32", label));
        NumericalSourceCurrent entry;
        // find returns a pointer, so the subscript 0 dereferences it and yields the whole contract
        // array, not its first element.
        entry.contract_json = CORVESTA_TRY(canonical_json_bytes(c->find("contract")[0], label));
        entry.current_id = id;
        entry.is_source = *is_source;
        entry.dimension = static_cast<std::uint16_t>(*dimension);
        entry.selector_domain = static_cast<std::uint32_t>(*domain);
        out.currents.push_back(std::move(entry));
    }
    out.selector_schedule = *CORVESTA_TRY(json_field(*o, "selector_schedule", kSemanticsLabel));
    // The process ID was already compared with the document's. The external particle data below
    // has no counterpart among the accepted fields, so it comes solely from the process argument.
    out.process_id = process.process_id;
    out.external_pdg_codes = process.external_pdg_codes;
    out.external_is_initial = process.external_is_initial;
    out.external_mass_squared = process.external_mass_squared;
    out.strategy = std::string(strategy);
    out.raw = value;
    return out;
}

// Regroups the flat helicity list by selector domain, keeping each entry's original index beside
// its helicity ID. Entries with (domain, helicity) of (0, 4), (2, 5), (0, 7) give domain 0 the
// pairs (0, 4), (2, 7) and domain 2 the pair (1, 5).
Result<UnionSelectorSchedule> check_selector_schedules(const json::Value& schedule) {
    constexpr std::string_view kLabel = "recurrence union selector schedule";
    constexpr std::string_view kEntry = "recurrence resolved helicity";
    constexpr std::string_view kFields[] = {"policy", "resolved_helicities"};
    constexpr std::string_view kEntryFields[] = {"helicity_index", "helicity_id", "selector_domain_id"};
    const json::Object* o = CORVESTA_TRY(expect_json_object(schedule, "recurrence numerical selector schedule"));
    CORVESTA_TRY(check_json_object_fields(*o, kFields, {}, kLabel));
    CORVESTA_TRY(
        expect_json_string_constant(*o, "policy", "seeded-helicity-per-selector-domain-and-physical-point-v1", kLabel));
    const auto entries = CORVESTA_TRY(json_array_field(*o, "resolved_helicities", kLabel));
    UnionSelectorSchedule out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const json::Object* e = CORVESTA_TRY(expect_json_object(entries[i], kEntry));
        CORVESTA_TRY(check_json_object_fields(*e, kEntryFields, {}, kEntry));
        if (CORVESTA_TRY(json_u32_field(*e, "helicity_index", kEntry)) != i)
            return fail_invalid_argument("recurrence resolved-helicity index is not canonical");
        const std::uint32_t domain = CORVESTA_TRY(json_u32_field(*e, "selector_domain_id", kEntry));
        const std::uint32_t helicity = CORVESTA_TRY(json_u32_field(*e, "helicity_id", kEntry));
        // A domain comes into being only when its first helicity is appended, so no domain has an
        // empty list. derive_selector_context relies on this when it takes a remainder by the list
        // size.
        out[domain].emplace_back(i, helicity);
    }
    if (out.empty()) return fail_invalid_argument("recurrence union selector schedule is empty");
    return out;
}

// Hashes the decimal text "seed:domain:index" and keeps the first eight digest bytes. The
// separators, the number format and the byte order are all part of the result: altering any of
// them changes the selections derived for existing evidence.
std::uint64_t numerical_point_seed(std::uint64_t seed, std::string_view probe_domain, std::uint64_t point_index) {
    const Sha256Digest d = sha256(fmt::format("{}:{}:{}", seed, probe_domain, point_index));
    std::uint64_t s = 0;
    // Reads the bytes most significant first, independent of the host's byte order. Leading bytes
    // 00 00 00 00 00 00 01 02 give 258.
    for (int i = 0; i < 8; ++i) s = (s << 8) | d[static_cast<std::size_t>(i)];
    return s;
}

// Returns the selector context as JSON whose fields depend on the strategy. The seed value drives
// the first two strategies; the contracted one gives the same context at every point.
Result<json::Value> derive_selector_context(const NumericalSourceSemantics& semantics, std::uint64_t seed,
                                            std::string_view probe_domain, std::uint64_t point_index) {
    const std::uint64_t s = numerical_point_seed(seed, probe_domain, point_index);
    const json::Value& schedule = semantics.selector_schedule;
    if (semantics.strategy == "all-flow-union") {
        const UnionSelectorSchedule domains = CORVESTA_TRY(check_selector_schedules(schedule));
        json::Array chosen;
        for (const auto& [domain, helicities] : domains) {
            // One seed value serves every domain, reduced by that domain's own list size. With s =
            // 7, a domain of three helicities takes position 1 and one of four takes position 3.
            // The emitted helicity_index is the position in the full schedule, not in this list.
            const auto& [index, id] = helicities[s % helicities.size()];
            chosen.push_back(json::object_of({{"selector_domain_id", json::Value(std::uint64_t{domain})},
                                              {"helicity_index", json::Value(index)},
                                              {"helicity_id", json::Value(std::uint64_t{id})}}));
        }
        return json::object_of({{"strategy", json::Value("all-flow-union")},
                                {"selector_domain_helicities", json::Value(std::move(chosen))}});
    }
    if (semantics.strategy == "topology-replay") {
        constexpr std::string_view kLabel = "recurrence topology selector schedule";
        constexpr std::string_view kTarget = "recurrence replay target";
        constexpr std::string_view kFields[] = {"policy", "replay_targets"};
        constexpr std::string_view kTargetFields[] = {"target_index", "public_flow_id", "representative_id",
                                                      "selector_domain_id"};
        const json::Object* o = CORVESTA_TRY(expect_json_object(schedule, "recurrence numerical selector schedule"));
        CORVESTA_TRY(check_json_object_fields(*o, kFields, {}, kLabel));
        CORVESTA_TRY(expect_json_string_constant(*o, "policy", "seeded-replay-target-per-physical-point-v1", kLabel));
        const auto targets = CORVESTA_TRY(json_array_field(*o, "replay_targets", kLabel));
        // An empty list has to be refused before the remainder below, which would otherwise divide
        // by zero.
        if (targets.empty()) return fail_invalid_argument("recurrence topology selector schedule is empty");
        // With s = 10 and four targets, t is 2, and the entry at position 2 must itself declare
        // target_index 2. Only the drawn entry is decoded on this call.
        const std::uint64_t t = s % targets.size();
        const json::Object* target = CORVESTA_TRY(expect_json_object(targets[t], kTarget));
        CORVESTA_TRY(check_json_object_fields(*target, kTargetFields, {}, kTarget));
        if (CORVESTA_TRY(json_u32_field(*target, "target_index", kTarget)) != t)
            return fail_invalid_argument("recurrence replay target index is not canonical");
        const std::uint32_t flow = CORVESTA_TRY(json_u32_field(*target, "public_flow_id", kTarget));
        const std::uint32_t representative = CORVESTA_TRY(json_u32_field(*target, "representative_id", kTarget));
        const std::uint32_t domain = CORVESTA_TRY(json_u32_field(*target, "selector_domain_id", kTarget));
        return json::object_of({{"strategy", json::Value("topology-replay")},
                                {"target_index", json::Value(t)},
                                {"public_flow_id", json::Value(std::uint64_t{flow})},
                                {"representative_id", json::Value(std::uint64_t{representative})},
                                {"selector_domain_id", json::Value(std::uint64_t{domain})}});
    }
    if (semantics.strategy == "contracted-color-union") {
        constexpr std::string_view kLabel = "recurrence contracted selector schedule";
        constexpr std::string_view kFields[] = {"policy", "fixed_source_schedule"};
        const json::Object* o = CORVESTA_TRY(expect_json_object(schedule, "recurrence numerical selector schedule"));
        CORVESTA_TRY(check_json_object_fields(*o, kFields, {}, kLabel));
        CORVESTA_TRY(expect_json_string_constant(*o, "policy", "fixed-contracted-source-schedule-v1", kLabel));
        // A false flag is an error, not an alternative mode, which is why the context below can
        // state true as a literal.
        if (!CORVESTA_TRY(json_bool_field(*o, "fixed_source_schedule", kLabel)))
            return fail_invalid_argument("recurrence contracted source schedule is not fixed");
        return json::object_of(
            {{"strategy", json::Value("contracted-color-union")}, {"fixed_source_schedule", json::Value(true)}});
    }
    // Reached only when the strategy matches none of the three branches, which
    // check_numerical_source_semantics already excludes for the semantics it returns.
    return fail_invalid_argument("recurrence selector strategy is unsupported");
}

}  // namespace corvesta::recurrence
