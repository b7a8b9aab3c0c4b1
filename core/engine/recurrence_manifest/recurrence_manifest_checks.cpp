/*
 * Holds the rules a recurrence execution manifest has to meet, from single digests up to whole
 * plans and their runtime metadata. The larger checks are built from the smaller ones: the plan
 * check covers the container, process binding, inspection summary and helicity dispatch, and the
 * companion check runs the plan check again on the companion's own plan. Apart from message text
 * they hold no state and change no record; they return a status or a derived value, and
 * CORVESTA_TRY passes the first error up. Order matters in places, because a later step indexes,
 * subtracts or divides by what an earlier one has bounded.
 */
#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/decimal_digits.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/exact/exact_rational.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta {

namespace {

// fmt::format_string checks the text against the arguments at compile time, so the format has to
// be a constant. Text read from a manifest must be passed as an argument, never as the format.
template <class... Args>
std::unexpected<CorvestaError> fail_kind(CorvestaErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
    return fail(kind, fmt::format(format, std::forward<Args>(args)...));
}

// Tests for the two accuracies that use a contracted-color payload. The comparison is exact, and
// "lc" is handled separately by the callers.
bool is_contracted_accuracy(std::string_view accuracy) { return accuracy == "nlc" || accuracy == "full"; }

// Negative zero passes, since it is not less than zero. NaN and both infinities are stopped by
// isfinite.
bool finite_nonnegative(double v) { return std::isfinite(v) && !(v < 0.0); }

constexpr std::string_view kPlanKind = "pyvorantel-runtime-recurrence-execution";
// The container record and the inspection's member record both have to name this path, so changing
// it affects two checks.
constexpr std::string_view kPlanMemberPath = "schedule/recurrence-direct-schedule-v2.bin";
constexpr std::string_view kProjectionPath = "proof/recurrence-color-projection-v1.bin";
constexpr std::string_view kDispatchAbi = "pyvorantel-recurrence-helicity-dispatch-v1";
constexpr std::string_view kColorContractionAbi = "pyvorantel-recurrence-color-contraction-v3";
constexpr std::string_view kFftCapability = "corvesta.color-contraction.symmetric-group-fft.v1";

}  // namespace

// ---------------------------------------------------------------------------
// Digest and identifier checks

Status check_u32_identifier_count(std::string_view label, std::uint64_t count) {
    // Items are numbered by u32 identifiers, so a list longer than that type can count is refused
    // before its indices are narrowed.
    if (!fits_u32(count))
        return fail_kind(CorvestaErrorKind::Artifact, "{} count exceeds the u32 identifier domain", label);
    return {};
}

// Accepts only the lowercase form, so digests can afterwards be compared as plain strings: two
// spellings of one digest cannot both get through. Many callers ignore the decoded value and use
// the call just for this check.
Result<Sha256Digest> decode_validated_sha256_hex(std::string_view text, std::string_view label) {
    const auto digest = parse_lower_hex_sha256(text);
    if (!digest)
        return fail_kind(CorvestaErrorKind::Artifact, "{} SHA-256 must be 64 lowercase hexadecimal characters", label);
    return *digest;
}

Status require_nonempty(bool nonempty, std::string_view label) {
    if (!nonempty) return fail_kind(CorvestaErrorKind::Artifact, "{} is empty", label);
    return {};
}

// With n values, all below n and none repeated, every index from 0 to n-1 must occur, so no
// separate pass for gaps is needed. {2, 0, 1} passes, {0, 2} fails because 2 is not below the
// size, and an empty list passes.
Status check_dense_zero_based_permutation(std::span<const std::uint32_t> values, std::string_view label) {
    CORVESTA_TRY(check_u32_identifier_count(label, values.size()));
    std::vector<bool> seen(values.size(), false);
    for (const std::uint32_t v : values) {
        // The range test has to stand first, because seen[v] would read past the vector for a
        // value that is too large.
        if (v >= values.size() || seen[v])
            return fail_kind(CorvestaErrorKind::Integrity, "{} is not a dense zero-based permutation", label);
        seen[v] = true;
    }
    return {};
}

Result<Sha256Digest> require_nonzero_labelled_digest(const Sha256Digest& digest, std::string_view label) {
    if (!recurrence::require_nonzero_semantic_digest(digest))
        return fail_kind(CorvestaErrorKind::Artifact, "{} digest must not be all zero", label);
    return digest;
}

// Differs from decode_validated_sha256_hex in its error kind, Integrity instead of Artifact, and
// in reporting a wrong length apart from wrong characters. The length is therefore tested before
// parsing.
Result<Sha256Digest> parse_recurrence_sha256_hex(std::string_view text) {
    if (text.size() != kSha256HexLength) return fail_integrity("recurrence SHA-256 has an invalid encoded length");
    const auto digest = parse_lower_hex_sha256(text);
    if (!digest) return fail_integrity("recurrence SHA-256 is not lowercase hexadecimal");
    return *digest;
}

// ---------------------------------------------------------------------------
// Capabilities, ABIs, schedule identity

Status check_recurrence_runtime_capabilities(std::span<const std::string> capabilities, std::string_view color_accuracy,
                                             bool symmetric_group_fft, bool has_companion, std::string_view label) {
    // Builds the exact list the manifest has to declare from its accuracy and two flags. An extra,
    // missing or repeated capability fails, so a runtime feature cannot be requested without the
    // data that calls for it, nor used without being declared.
    std::vector<std::string> required;
    if (color_accuracy == "lc") required.emplace_back("corvesta.recurrence-color.lc.v1");
    else if (is_contracted_accuracy(color_accuracy)) required.emplace_back("corvesta.recurrence-color.contracted.v1");
    else
        return fail_kind(CorvestaErrorKind::Compatibility, "{} has unsupported recurrence color accuracy {}", label,
                         quoted_text(color_accuracy));
    required.emplace_back("corvesta.recurrence-direct-arena.complex-f64.v1");
    if (symmetric_group_fft) required.emplace_back(kFftCapability);
    if (has_companion) required.emplace_back("corvesta.recurrence-helicity-selector-companion.v2");
    // The declared list is compared element by element and must itself be in sorted order. Sorting
    // matters here because the FFT capability is appended late yet sorts first:
    // "corvesta.color-contraction" comes before "corvesta.recurrence-color".
    std::sort(required.begin(), required.end());
    if (!std::equal(capabilities.begin(), capabilities.end(), required.begin(), required.end())) {
        std::string list = "[";
        for (std::size_t i = 0; i < required.size(); ++i) list += (i ? ", " : "") + quoted_text(required[i]);
        list += "]";
        return fail_kind(CorvestaErrorKind::Compatibility, "{} must require exactly {}", label, list);
    }
    return {};
}

// Each ABI has a single accepted value and there is no range of versions. The label tells the
// manifest's own set from the nested plan's, since both go through this function.
Status check_recurrence_direct_arena_abis(std::string_view builder_input, std::string_view plan,
                                          std::string_view runtime_layout, std::string_view direct_template,
                                          std::string_view direct_backend, std::string_view label) {
    const std::tuple<std::string_view, std::string_view, std::string_view> table[] = {
        {builder_input, "builder input", "pyvorantel-recurrence-builder-input-v2"},
        {plan, "plan", "pyvorantel-recurrence-plan-v2"},
        {runtime_layout, "runtime layout", "pyvorantel-recurrence-runtime-layout-v2"},
        {direct_template, "direct template", "pyvorantel-recurrence-direct-template-v1"},
        {direct_backend, "direct backend", "corvesta.recurrence-direct-backend.v1"},
    };
    for (const auto& [value, name, required] : table)
        if (value != required)
            return fail_kind(CorvestaErrorKind::Compatibility,
                             "{} has unsupported Direct-Arena v2 {} ABI {}; regenerate the recurrence artifact", label,
                             name, quoted_text(value));
    return {};
}

Result<std::string> helicity_selector_schedule_identity(std::string_view base_schedule_digest,
                                                        std::string_view dispatch_digest) {
    // Both digests enter the hashed document as text, so they are held to the lowercase form
    // first; a different spelling of the same digest would give a different identity.
    CORVESTA_TRY(decode_validated_sha256_hex(base_schedule_digest, "recurrence helicity-selector base schedule"));
    CORVESTA_TRY(decode_validated_sha256_hex(dispatch_digest, "recurrence helicity-selector dispatch"));
    json::Object dispatch;
    dispatch.push_back("abi", json::Value(kDispatchAbi));
    dispatch.push_back("sha256", json::Value(dispatch_digest));
    json::Object identity;
    // The keys, the contract name and the canonical style are all part of the hashed bytes.
    // Changing one of them changes the identity, and companions that store the earlier value would
    // then fail in read_helicity_dispatch_reference.
    identity.push_back("base_schedule_digest", json::Value(base_schedule_digest));
    identity.push_back("contract", json::Value("pyvorantel-recurrence-helicity-selector-schedule-v1"));
    identity.push_back("helicity_dispatch", json::Value(std::move(dispatch)));
    return sha256_hex(json::canonical_json(json::Value(std::move(identity)), json::CanonicalStyle::Utf8));
}

// ---------------------------------------------------------------------------
// Runtime container and process binding records

Status check_recurrence_runtime_container_record(const RecurrenceRuntimeContainer& c) {
    // The kind, schema and storage ABI are settled before the paths and sizes, so an unsupported
    // container is reported as a compatibility problem and not as a damaged one.
    if (c.kind != "pyvorantel-recurrence-runtime-container")
        return fail_kind(CorvestaErrorKind::Compatibility, "unsupported recurrence runtime container kind {}",
                         quoted_text(c.kind));
    if (c.schema_version != 1)
        return fail_kind(CorvestaErrorKind::Compatibility, "unsupported recurrence runtime container schema {}",
                         c.schema_version);
    if (c.storage_abi != "qelbin-v1")
        return fail_kind(CorvestaErrorKind::Compatibility, "unsupported {} ABI {}", "recurrence runtime storage",
                         quoted_text(c.storage_abi));
    constexpr std::string_view prefix = "recurrence/schedules/";
    constexpr std::string_view suffix = "/recurrence-runtime.qelbin";
    const std::string_view path = c.path;
    // The prefix has 21 characters and the suffix 26, so a length of 111 leaves exactly 64 between
    // them, the length of a hexadecimal digest. Which digest stands there is not tested here;
    // check_recurrence_execution_kinds compares the whole path with the binding.
    if (path.size() != 111 || !path.starts_with(prefix) || !path.ends_with(suffix) ||
        path.find("..") != std::string_view::npos)
        return fail_security("recurrence root schedule path is not canonical");
    if (c.plan_member_path != kPlanMemberPath)
        return fail_kind(CorvestaErrorKind::Security, "Direct-Arena v2 schedule member path must be exactly {}",
                         quoted_text(kPlanMemberPath));
    // The second member is the color-projection certificate. Whether it belongs there is decided
    // later, when the count is compared with the inspection summary.
    if (c.member_count != 1 && c.member_count != 2)
        return fail_integrity("Direct-Arena v2 recurrence runtime container must declare one or two members");
    if (c.size_bytes == 0) return fail_artifact("recurrence runtime container size must be positive");
    // The members together may not claim more bytes than the container that holds them; equality
    // is allowed.
    if (c.unpacked_size_bytes == 0 || c.unpacked_size_bytes > c.size_bytes)
        return fail_artifact("recurrence runtime unpacked size is outside canonical bounds");
    CORVESTA_TRY(decode_validated_sha256_hex(c.sha256, "recurrence runtime container"));
    CORVESTA_TRY(decode_validated_sha256_hex(c.index_sha256, "recurrence runtime index"));
    return {};
}

// Checks a permutation of count entries that is stored only as its differences from the identity.
// With count 5, the changes 1 to 3 and 3 to 1 are accepted. The change 1 to 3 alone is refused,
// because the unlisted entry 3 also maps to 3 and nothing maps to 1.
Status check_sparse_bijection_record(const RecurrenceSparseBijection& b, std::string_view label) {
    // Bounded by the changes actually present: a change names its entries,
    // and a map longer than its changes is the identity elsewhere.
    std::set<std::uint32_t> targets;
    std::optional<std::uint32_t> previous;
    for (const auto& [from, to] : b.changes) {
        // Requiring strictly rising sources gives each permutation a single written form and rules
        // out repeated sources. An entry mapped to itself is refused for the same reason: leaving
        // it out already means that.
        if (from >= b.count || to >= b.count || from == to || (previous && from <= *previous))
            return fail_kind(CorvestaErrorKind::Integrity, "{} contains a noncanonical change", label);
        previous = from;
    }
    // The completed map is a permutation exactly when the set of changed
    // positions equals the set of their targets and no target repeats.
    std::set<std::uint32_t> sources;
    for (const auto& [from, to] : b.changes) {
        sources.insert(from);
        if (!targets.insert(to).second)
            return fail_kind(CorvestaErrorKind::Integrity, "{} is not a dense zero-based permutation", label);
    }
    if (sources != targets)
        return fail_kind(CorvestaErrorKind::Integrity, "{} is not a dense zero-based permutation", label);
    return {};
}

// Checks the tables that translate a process's own numbering to the shared schedule's. Short
// domains are stored as full permutations, while templates, executors and parameter slots are
// stored as sparse changes.
Status check_process_remap_record(const RecurrenceProcessRemap& r) {
    CORVESTA_TRY(decode_validated_sha256_hex(r.bijection_digest, "recurrence process bijection"));
    CORVESTA_TRY(check_dense_zero_based_permutation(r.source_slots, "recurrence source-slot remap"));
    const std::size_t slots = r.source_slots.size();
    const auto sign_ok = [](std::int32_t s) { return s == 1 || s == -1; };
    // The sizes are compared with the number of source slots so that one slot index reaches into
    // the signs as well as the remap. A sign is exactly 1 or -1; zero would erase a momentum or
    // helicity.
    if (r.source_momentum_signs.size() != slots || r.source_helicity_signs.size() != slots ||
        !std::all_of(r.source_momentum_signs.begin(), r.source_momentum_signs.end(), sign_ok) ||
        !std::all_of(r.source_helicity_signs.begin(), r.source_helicity_signs.end(), sign_ok))
        return fail_integrity("recurrence process binding has invalid source signs");
    const auto& offsets = r.source_state_offsets;
    // The size comparison stands first because front and back need a nonempty vector, which slots
    // + 1 guarantees. Starting at 0, ending at the index count and never falling, the offsets keep
    // the subspans below inside the array.
    if (offsets.size() != slots + 1 || offsets.front() != 0 || offsets.back() != r.source_state_indices.size() ||
        !std::is_sorted(offsets.begin(), offsets.end()))
        return fail_kind(CorvestaErrorKind::Integrity, "{} offsets are invalid", "recurrence source-state remap");
    // Each slot's states are numbered from zero on their own. Offsets {0, 2, 5} give slot 0 the
    // indices at 0 and 1 and slot 1 those at 2 to 4, so {1, 0, 2, 0, 1} is valid although values
    // repeat across slots.
    for (std::size_t s = 0; s < slots; ++s)
        CORVESTA_TRY(check_dense_zero_based_permutation(
            std::span(r.source_state_indices).subspan(offsets[s], offsets[s + 1] - offsets[s]),
            "recurrence source-state remap"));
    CORVESTA_TRY(check_dense_zero_based_permutation(r.public_flow_ids, "recurrence public-flow remap"));
    CORVESTA_TRY(check_dense_zero_based_permutation(r.physical_sector_ids, "recurrence physical-sector remap"));
    CORVESTA_TRY(check_sparse_bijection_record(r.state_templates, "recurrence state-template remap"));
    CORVESTA_TRY(check_sparse_bijection_record(r.source_templates, "recurrence source-template remap"));
    CORVESTA_TRY(check_sparse_bijection_record(r.direct_executors, "recurrence direct-executor remap"));
    CORVESTA_TRY(check_sparse_bijection_record(r.parameter_slots, "recurrence parameter-slot remap"));
    return {};
}

// Checks a binding by itself. Whether its schedule and semantic digests match the plan is left to
// check_recurrence_execution_kinds, and the expected file name is passed in because primary and
// companion bindings are stored under different names.
Status check_recurrence_process_binding_record(const RecurrenceProcessBinding& b, std::string_view expected_process_id,
                                               std::string_view expected_binding_file) {
    if (b.abi != "pyvorantel-recurrence-process-binding-v4" || b.path != expected_binding_file)
        return fail_compatibility("unsupported recurrence process-binding contract");
    if (b.process_id != expected_process_id)
        return fail_integrity("recurrence process binding has the wrong process ID");
    CORVESTA_TRY(decode_validated_sha256_hex(b.schedule_digest, "recurrence root schedule"));
    CORVESTA_TRY(
        decode_validated_sha256_hex(b.native_schedule_semantic_digest, "recurrence native schedule semantic digest"));
    CORVESTA_TRY(decode_validated_sha256_hex(b.process_digest, "recurrence process"));
    CORVESTA_TRY(decode_validated_sha256_hex(b.process_semantic_digest, "recurrence process semantic binding"));
    CORVESTA_TRY(decode_validated_sha256_hex(b.sha256, "recurrence process-binding payload"));
    CORVESTA_TRY(check_process_remap_record(b.remap));
    // Exactly one bit may be set across the words, and the last word must not be zero. Together
    // these put the bit in the last word and forbid trailing padding: {0, 4} is accepted, while
    // {4, 0} and {1, 1} are not.
    std::uint64_t bits = 0;
    for (const std::uint64_t word : b.process_support_words) bits += static_cast<std::uint64_t>(std::popcount(word));
    if (b.process_support_words.empty() || b.process_support_words.back() == 0 || bits != 1 || b.size_bytes == 0)
        return fail_integrity("recurrence process binding has invalid support words or size metadata");
    return {};
}

// ---------------------------------------------------------------------------
// Plan summaries

Status check_recurrence_runtime_options(std::uint32_t point_tile_size, std::uint32_t workspace_mib) {
    if (point_tile_size == 0) return fail_artifact("recurrence point_tile_size must be positive");
    if (workspace_mib == 0) return fail_artifact("recurrence workspace_mib must be positive");
    return {};
}

// Checks a primary or a companion plan against what the enclosing manifest expects. Individual
// records are validated first, and the comparisons between them follow, so those can rely on
// well-formed digests and paths. The expectation's helicity_selector_plan flag chooses between the
// two sets of rules.
Status check_recurrence_execution_kinds(const RecurrencePlanSummary& plan, const RecurrencePlanExpectation& e) {
    if (plan.kind != kPlanKind)
        return fail_kind(CorvestaErrorKind::Compatibility, "unsupported recurrence plan kind {}",
                         quoted_text(plan.kind));
    CORVESTA_TRY(check_recurrence_direct_arena_abis(plan.builder_input_abi, plan.recurrence_plan_abi,
                                                    plan.runtime_layout_abi, plan.direct_template_abi,
                                                    plan.direct_backend_abi, "nested recurrence plan"));
    CORVESTA_TRY(decode_validated_sha256_hex(plan.builder_input_sha256, "recurrence builder input"));
    CORVESTA_TRY(
        decode_validated_sha256_hex(plan.prepared_kernel_pack_digest, "nested recurrence prepared-kernel pack"));
    CORVESTA_TRY(
        decode_validated_sha256_hex(plan.direct_template_catalog_digest, "nested recurrence direct-template catalog"));
    // The execution manifest and the plan each carry these digests. Both copies have to name the
    // same kernel pack and template catalog, or the plan could be run with kernels it was not
    // lowered for.
    if (plan.prepared_kernel_pack_digest != e.prepared_kernel_pack_digest)
        return fail_integrity("recurrence prepared-kernel pack digest differs between execution and plan metadata");
    if (plan.direct_template_catalog_digest != e.direct_template_catalog_digest)
        return fail_integrity("recurrence direct-template catalog digest differs between execution and plan metadata");
    CORVESTA_TRY(check_recurrence_runtime_capabilities(plan.required_runtime_capabilities, e.color_accuracy,
                                                       e.symmetric_group_fft, e.has_companion,
                                                       "nested recurrence plan"));
    // A selector plan must have a dispatch, a union primary may have one, and another primary must
    // not. The two tests here and below settle all three cases before the dispatch is read.
    if (e.helicity_selector_plan && !plan.helicity_dispatch)
        return fail_integrity("recurrence helicity-selector plan requires a helicity dispatch");
    // A primary all-flow-union plan may carry the dispatch that evaluates it
    // one resolved helicity at a time.
    const bool union_primary =
        !e.helicity_selector_plan && plan.inspection_summary.lc_flow_layout == RecurrenceLcFlowLayout::AllFlowUnion;
    if (!e.helicity_selector_plan && !union_primary && plan.helicity_dispatch)
        return fail_integrity("primary recurrence plan must not carry a helicity dispatch");
    CORVESTA_TRY(check_recurrence_runtime_container_record(plan.runtime_schedule));
    CORVESTA_TRY(check_recurrence_process_binding_record(
        plan.process_binding, e.process_id,
        e.helicity_selector_plan ? "helicity-selector-binding.bin" : "recurrence-binding.bin"));
    CORVESTA_TRY(check_recurrence_inspection_summary(plan.inspection_summary, e.process_id, e.color_accuracy));
    const RecurrenceProcessBinding& binding = plan.process_binding;
    const RecurrenceInspectionSummary& inspection = plan.inspection_summary;
    // For a primary, the inspected schedule is the root schedule itself. A companion's root digest
    // also covers its dispatch, so the inspected schedule is found under the native schedule
    // digest instead. Comparing a companion with schedule_digest would refuse valid plans.
    const std::string& bound_schedule =
        e.helicity_selector_plan ? binding.native_schedule_semantic_digest : binding.schedule_digest;
    // The binding's semantic digest, the inspection's and the builder input's have to be one
    // value, which ties the process binding, the summary and the input they came from together.
    if (inspection.schedule_digest != bound_schedule || binding.process_semantic_digest != inspection.semantic_digest ||
        binding.process_semantic_digest != plan.builder_input_sha256)
        return fail_integrity("recurrence schedule/process binding disagrees with inspection metadata");
    // The directory is the binding's schedule digest for both kinds of plan, even for a companion,
    // where that digest differs from the inspected schedule's.
    if (plan.runtime_schedule.path !=
        fmt::format("recurrence/schedules/{}/recurrence-runtime.qelbin", binding.schedule_digest))
        return fail_integrity("recurrence root schedule path disagrees with its binding digest");
    // union_primary tells the reader whether to skip the root-digest test. Another primary with a
    // dispatch was refused above, so false here means a companion.
    if (plan.helicity_dispatch)
        CORVESTA_TRY(read_helicity_dispatch_reference(*plan.helicity_dispatch, binding, inspection, union_primary));
    // Adds up the sizes the inspection gives for the members and compares the sum with the
    // container's own figure. A plan of 5000 bytes with a certificate of 300 needs an unpacked
    // size of 5300 and a member count of 2; without a certificate it needs 5000 and 1.
    std::uint64_t unpacked = inspection.runtime_container_member.size_bytes;
    if (inspection.color_projection_certificate) {
        const auto sum = checked_add<std::uint64_t>(unpacked, inspection.color_projection_certificate->size_bytes);
        if (!sum) return fail_artifact("recurrence runtime member sizes overflow u64");
        unpacked = *sum;
    }
    const RecurrenceRuntimeContainer& container = plan.runtime_schedule;
    const std::uint64_t members = inspection.color_projection_certificate ? 2 : 1;
    if (container.plan_member_path != inspection.runtime_container_member.path ||
        container.size_bytes != inspection.runtime_container_member.container_size_bytes ||
        container.member_count != members || container.unpacked_size_bytes != unpacked)
        return fail_integrity("Direct-Arena v2 plan member metadata disagrees with its recurrence runtime container");
    return {};
}

// Ties a dispatch payload to the plan it selects helicities for, through the runtime layout and
// the helicity counts. The payload's contents are not read here, only its reference.
Status read_helicity_dispatch_reference(const RecurrenceHelicityDispatchReference& d,
                                        const RecurrenceProcessBinding& binding,
                                        const RecurrenceInspectionSummary& inspection, bool primary) {
    if (d.abi != kDispatchAbi)
        return fail_kind(CorvestaErrorKind::Compatibility, "unsupported {} ABI {}", "recurrence helicity-dispatch",
                         quoted_text(d.abi));
    CORVESTA_TRY(decode_validated_sha256_hex(d.sha256, "recurrence helicity-dispatch payload"));
    CORVESTA_TRY(
        decode_validated_sha256_hex(d.base_runtime_layout_digest, "recurrence helicity-dispatch base runtime layout"));
    if (!fits_u32(d.resolved_helicity_count))
        return fail_artifact("recurrence helicity-dispatch size or resolved-helicity count is outside its wire domain");
    // The dispatch count has to equal both the retained and the resolved count, so a schedule that
    // carries a dispatch must have the two equal. Elsewhere the inspection only asks that resolved
    // not exceed retained.
    if (d.base_runtime_layout_digest != inspection.runtime_layout_digest ||
        d.resolved_helicity_count != inspection.schedule.retained_helicity_count ||
        d.resolved_helicity_count != inspection.schedule.resolved_helicity_count)
        return fail_integrity("recurrence helicity dispatch disagrees with its base runtime layout or helicity domain");
    // A companion's root digest binds its plan and dispatch; a primary's
    // dispatch is bound by its payload digest and base layout alone.
    if (!primary) {
        // The identity is recomputed from the two digests instead of being taken from the binding.
        // Exchanging either the plan or the dispatch therefore changes the result and no longer
        // matches the root digest.
        const std::string identity =
            CORVESTA_TRY(helicity_selector_schedule_identity(inspection.schedule_digest, d.sha256));
        if (identity != binding.schedule_digest)
            return fail_integrity(
                "recurrence helicity-selector root digest does not bind its Direct plan and dispatch");
    }
    // The dispatch has to lie in the same directory as the runtime container, since both paths are
    // built from the binding's schedule digest. A full comparison leaves no room for other path
    // forms.
    if (d.path !=
        fmt::format("recurrence/schedules/{}/{}", binding.schedule_digest, "recurrence-helicity-dispatch-v1.bin"))
        return fail_security("recurrence helicity-dispatch path is not canonical");
    return {};
}

// Decides whether the companion can reuse the primary's color reducer. The reference describes
// groups for all helicity components together, while the companion needs the groups of one
// component to match its own sectors.
Status read_helicity_selector_color_view(const RecurrenceHelicitySelectorColorView& view,
                                         const RecurrenceColorContractionReference& r, std::string_view color_accuracy,
                                         std::uint64_t physical_sector_count) {
    if (view.source != "primary" || view.view != "primary-local-color-view-v1")
        return fail_compatibility("unsupported recurrence helicity-selector color view");
    if (r.color_accuracy != color_accuracy || !is_contracted_accuracy(r.color_accuracy) ||
        r.abi != kColorContractionAbi)
        return fail_integrity("recurrence helicity-selector primary color view has the wrong owner");
    // The view points into the reference's string, so r has to outlive it, which it does for the
    // length of this call.
    const std::optional<std::string_view> kind =
        r.factorization ? std::optional<std::string_view>(r.factorization->kind) : std::nullopt;
    bool accepted = false;
    // Expanded storage is taken only without factorization and with a single component. Repeated
    // storage may be plain or use one of the two Walsh kinds, and convolution kernels must be
    // Fourier. Unknown storage leaves accepted false.
    if (r.storage == "expanded") accepted = !kind && r.component_count == 1;
    else if (r.storage == "repeated")
        accepted = !kind || *kind == "elementary-abelian-walsh" || *kind == "klein-four-walsh";
    else if (r.storage == "convolution-kernels") accepted = kind && *kind == "symmetric-group-fourier";
    // The test for zero components comes before the remainder and the division. With 24 groups and
    // 4 components there are 6 groups per component, which fits a companion of 6 physical sectors;
    // 25 groups would not divide evenly and are refused.
    accepted = accepted && r.component_count != 0 && r.group_count % r.component_count == 0 &&
               r.group_count / r.component_count == physical_sector_count;
    if (!accepted)
        return fail_integrity(
            "recurrence helicity-selector primary local-color group shape or reducer mode is incompatible");
    return {};
}

// Holds the companion to the primary in three respects: the same process, the same model and
// kernels, and a color reducer it can share. Its plan goes through the same checks as the primary
// plan, so only what is particular to a companion is tested here.
Status read_helicity_selector_companion(const RecurrenceHelicitySelectorCompanionManifest& c,
                                        const RecurrenceExecutionManifest& primary, bool symmetric_group_fft) {
    if (c.schema_version != 2 || c.kind != "pyvorantel-recurrence-helicity-selector-companion-v2")
        return fail_compatibility(
            "unsupported persisted recurrence helicity-selector companion; regenerate the artifact");
    if (!is_contracted_accuracy(primary.color_accuracy))
        return fail_integrity("only contracted recurrence may carry a persisted helicity-selector companion");
    CORVESTA_TRY(decode_validated_sha256_hex(c.process_digest, "recurrence helicity-selector process"));
    // Four copies of the process digest have to agree: the companion's own, the primary manifest's
    // and the ones in the two process bindings. Because one was format-checked above, agreement
    // covers the others too.
    if (!primary.process_digest || *primary.process_digest != c.process_digest ||
        primary.plan.process_binding.process_digest != c.process_digest ||
        c.plan.process_binding.process_digest != c.process_digest)
        return fail_integrity("recurrence helicity-selector companion disagrees with the primary process digest");
    CORVESTA_TRY(decode_validated_sha256_hex(primary.compiled_model_digest, "primary recurrence compiled model"));
    CORVESTA_TRY(
        decode_validated_sha256_hex(primary.recurrence_template_catalog_digest, "primary recurrence template catalog"));
    // The companion is measured against the primary's key, accuracy and digests, not against
    // fields of its own. The two final flags say that a companion exists and that this plan is the
    // companion.
    CORVESTA_TRY(check_recurrence_execution_kinds(
        c.plan, RecurrencePlanExpectation{primary.key, primary.prepared_kernel_pack_digest,
                                          primary.direct_template_catalog_digest, primary.color_accuracy,
                                          symmetric_group_fft, true, true}));
    const RecurrenceInspectionSummary& inspection = c.plan.inspection_summary;
    // The companion uses the all-flow-union layout although its accuracy is contracted. That
    // pairing would fail check_color_layout, but that check sees only the primary's metadata. One
    // amplitude destination per physical sector and no replay targets mean that a sector number
    // can address its destination directly.
    const std::uint64_t sectors = inspection.schedule.amplitude_destination_count;
    if (inspection.lc_flow_layout != RecurrenceLcFlowLayout::AllFlowUnion || sectors == 0 ||
        sectors != inspection.sector_count || sectors != c.plan.process_binding.remap.physical_sector_ids.size() ||
        inspection.schedule.replay_target_count != 0)
        return fail_integrity("recurrence helicity-selector plan is not a dense physical all-flow union");
    const RecurrenceScheduleSummary& schedule = inspection.schedule;
    // Helicities are picked at run time, so the companion may not drop any: resolved and retained
    // counts must be equal, and equal to the primary's retained count. If the primary retains 16,
    // the companion has to resolve all 16.
    if (schedule.resolved_helicity_count == 0 || schedule.resolved_helicity_count != schedule.retained_helicity_count ||
        schedule.retained_helicity_count != primary.plan.inspection_summary.schedule.retained_helicity_count)
        return fail_integrity("recurrence helicity-selector plan does not retain its full resolved-helicity domain");
    // Only counts and support words are compared here. The kernel pack and template catalog
    // digests have already been matched with the primary's by the plan check.
    if (inspection.prepared_kernel_count != primary.plan.inspection_summary.prepared_kernel_count ||
        inspection.direct_executor_count != primary.plan.inspection_summary.direct_executor_count ||
        c.plan.process_binding.process_support_words != primary.plan.process_binding.process_support_words)
        return fail_integrity(
            "recurrence helicity-selector model identities disagree with the primary recurrence plan");
    // The companion has no reducer payload of its own, only a view of the primary's, so it cannot
    // work when the primary has none. The test also has to precede the dereference below.
    if (!primary.runtime_metadata.color_contraction)
        return fail_integrity("persisted recurrence helicity selection requires a primary color reducer");
    return read_helicity_selector_color_view(c.color_contraction, *primary.runtime_metadata.color_contraction,
                                             primary.color_accuracy, sectors);
}

// ---------------------------------------------------------------------------
// Inspection summary

namespace {

// The peaks during construction cannot be lower than what remained at the end. The ratios are held
// only to their range, not recomputed from the counts, and the lower bound of 1 is dropped when
// the final count is zero, where a ratio has no meaning.
Status check_construction_summary(const RecurrenceConstructionSummary& c, std::uint64_t currents,
                                  std::uint64_t contributions) {
    const bool ok = c.peak_current_count >= currents && c.peak_contribution_count >= contributions &&
                    finite_nonnegative(c.peak_to_final_current_ratio) &&
                    finite_nonnegative(c.peak_to_final_contribution_ratio) &&
                    (currents == 0 || c.peak_to_final_current_ratio >= 1.0) &&
                    (contributions == 0 || c.peak_to_final_contribution_ratio >= 1.0);
    if (!ok) return fail_integrity("recurrence construction summary is inconsistent with the final schedule");
    return {};
}

// Arena components plus reused ones must make up the semantic total: 800 stored and 200 reused
// need a total of 1000. The byte counts for packing and scattering have to be zero, as this layout
// works on the arena directly.
Status check_direct_arena_summary(const RecurrenceDirectArenaSummary& a, RecurrenceLcFlowLayout layout) {
    const auto components = checked_add<std::uint64_t>(a.current_arena_components, a.arena_component_reuse_count);
    if (!components) return fail_artifact("recurrence Direct-Arena component count overflows u64");
    if (*components != a.semantic_component_count)
        return fail_integrity("recurrence Direct-Arena component reuse count is inconsistent");
    if (a.packed_input_bytes != 0 || a.packed_output_bytes != 0 || a.scatter_bytes != 0)
        return fail_compatibility("Direct-Arena v2 must not declare packed input, packed output, or scatter bytes");
    if (a.cache_footprint_policy) {
        // Topology replay pairs with the selector's active maximum, and the other two layouts with
        // the persisted arena. An absent policy passes here, but the inspection check then
        // requires the selector-work certificate to be absent as well.
        const auto expected = layout == RecurrenceLcFlowLayout::TopologyReplay
                                  ? RecurrenceCacheFootprintPolicy::SelectorActiveMax
                                  : RecurrenceCacheFootprintPolicy::PersistedArena;
        if (*a.cache_footprint_policy != expected)
            return fail_integrity("recurrence Direct-Arena cache-footprint policy disagrees with its flow layout");
    }
    return {};
}

// Adds the four row kinds, sources, contributions, finalizations and closures, for example 3 + 10
// + 4 + 2 = 19. After an overflow s stays empty and the remaining additions are skipped, so a
// wrapped partial sum is never returned.
Result<std::uint64_t> row_sum(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    auto s = checked_add<std::uint64_t>(a, b);
    if (s) s = checked_add<std::uint64_t>(*s, c);
    if (s) s = checked_add<std::uint64_t>(*s, d);
    if (!s) return fail_artifact("recurrence selector row count overflows u64");
    return *s;
}

// Checks the work figures for the whole schedule, then those of the representatives that stand for
// groups of replayed flows. The first set has to equal the schedule exactly; a representative only
// has to stay within it.
Status check_selector_work_certificate(const RecurrenceSelectorWorkCertificate& w, RecurrenceLcFlowLayout layout,
                                       const RecurrenceScheduleSummary& schedule, std::uint64_t arena_components,
                                       std::uint64_t sector_count) {
    if (w.schema_version != 1 || w.binding != "runtime_layout_digest")
        return fail_compatibility("recurrence selector-work certificate identity is unsupported");
    const RecurrenceSelectorPersistedUnion& u = w.persisted_union;
    const std::uint64_t rows =
        CORVESTA_TRY(row_sum(u.source_row_count, u.contribution_count, u.finalization_count, u.closure_count));
    if (u.current_count != schedule.current_count || u.source_row_count != schedule.source_row_count ||
        u.contribution_count != schedule.contribution_count || u.finalization_count != schedule.finalization_count ||
        u.closure_count != schedule.closure_term_count || u.semantic_component_count != arena_components ||
        u.row_count != rows)
        return fail_integrity("recurrence persisted selector-work summary disagrees with the inspection schedule");
    CORVESTA_TRY(check_u32_identifier_count("recurrence selector-work representatives", w.representatives.size()));
    const bool some = !w.representatives.empty();
    // Topology replay needs representatives and an all-flow union must have none. A contracted
    // union may go either way, but can have them only if the schedule has replay targets.
    const bool fits = layout == RecurrenceLcFlowLayout::TopologyReplay ? some
                      : layout == RecurrenceLcFlowLayout::AllFlowUnion ? !some
                                                                       : (!some || schedule.replay_target_count > 0);
    if (!fits) return fail_integrity("recurrence selector-work representatives disagree with the flow layout");
    // With no representatives there is nothing to add up, so the comparison of flows with replay
    // targets at the end is skipped as well.
    if (!some) return {};
    std::set<std::uint64_t> sectors;
    std::uint64_t flows = 0;
    for (const RecurrenceSelectorRepresentative& r : w.representatives) {
        const std::uint64_t sum =
            CORVESTA_TRY(row_sum(r.source_row_count, r.contribution_count, r.finalization_count, r.closure_count));
        // A representative is one part of the persisted union, so none of its counts may exceed
        // the union's. Its own row count must still be the exact sum of its four parts, and it has
        // to stand for at least one public flow.
        if (r.representative_sector_id >= sector_count || r.public_flow_count == 0 ||
            r.current_count > u.current_count || r.source_row_count > u.source_row_count ||
            r.contribution_count > u.contribution_count || r.finalization_count > u.finalization_count ||
            r.closure_count > u.closure_count || r.semantic_component_count > arena_components ||
            r.amplitude_destination_count > schedule.amplitude_destination_count || r.row_count != sum)
            return fail_integrity("recurrence selector-work representative is inconsistent");
        if (!sectors.insert(r.representative_sector_id).second)
            return fail_integrity("recurrence selector-work representative sector is duplicated");
        const auto total = checked_add<std::uint64_t>(flows, r.public_flow_count);
        if (!total) return fail_artifact("recurrence selector-work public-flow count overflows u64");
        flows = *total;
    }
    // The representatives together have to account for each replay target once. Two of them with 4
    // and 2 public flows need a schedule with 6 replay targets.
    if (flows != schedule.replay_target_count)
        return fail_integrity("recurrence selector-work public-flow count disagrees with replay targets");
    return {};
}

// Checks the plan member as the inspection describes it. The container size given here is later
// compared with the container record's own size, so both descriptions have to agree.
Status check_plan_member_record(const RecurrenceRuntimeContainerMember& m) {
    if (m.path != kPlanMemberPath)
        return fail_kind(CorvestaErrorKind::Security, "Direct-Arena v2 inspection member path must be exactly {}",
                         quoted_text(kPlanMemberPath));
    if (m.size_bytes == 0) return fail_artifact("Direct-Arena v2 plan member size is outside canonical bounds");
    if (m.container_size_bytes < m.size_bytes)
        return fail_artifact("Direct-Arena v2 plan member/container sizes are inconsistent");
    CORVESTA_TRY(decode_validated_sha256_hex(m.sha256, "recurrence Direct-Arena plan member"));
    return {};
}

// This certificate belongs to topology replay alone, so its presence under another layout is
// refused as an unsupported contract. When it is present, the container must declare two members.
Status check_color_projection_certificate_record(const RecurrenceColorProjectionCertificate& c,
                                                 RecurrenceLcFlowLayout layout) {
    if (layout != RecurrenceLcFlowLayout::TopologyReplay || c.path != kProjectionPath || c.schema_version != 1 ||
        c.proof_kind != "exact-rectangular-sum-projection")
        return fail_compatibility("unsupported recurrence color-projection certificate contract");
    if (!c.publishable || c.size_bytes == 0)
        return fail_integrity("recurrence color-projection certificate metadata is not publishable");
    CORVESTA_TRY(decode_validated_sha256_hex(c.sha256, "recurrence color-projection certificate"));
    return {};
}

// The proof must have been made for this inspection's sectors and resolved helicities. The number
// of zero sectors may equal the sector count, so a plan whose sectors all vanish is still
// accepted.
Status check_structural_zero_certificate(const RecurrenceStructuralZeroPhysicalSectorCertificate& c,
                                         std::uint64_t sectors, std::uint64_t resolved) {
    if (c.proof_kind != "complete-recurrence-closure-target-domain-v1")
        return fail_compatibility("unsupported recurrence structural-zero physical-sector proof");
    CORVESTA_TRY(decode_validated_sha256_hex(c.semantic_digest, "recurrence structural-zero physical-sector proof"));
    if (c.sector_count != sectors || c.resolved_helicity_count != resolved ||
        c.certified_structural_zero_sector_count > c.sector_count)
        return fail_integrity("recurrence structural-zero physical-sector proof disagrees with its inspection domain");
    return {};
}

// Timings are only reported, yet NaN, infinity or a negative duration is still refused. The total
// is not compared with the sum of the parts.
Status check_generation_timings(const RecurrenceGenerationTimings& t) {
    for (const double v : {t.python_extraction, t.catalog_authentication, t.semantic_construction, t.direct_lowering,
                           t.serialization, t.native_total})
        if (!finite_nonnegative(v))
            return fail_artifact("recurrence Direct-Arena generation timings must be finite and nonnegative");
    return {};
}

}  // namespace

// Validates what the lowering step reported about a plan. Parts are checked on their own first and
// then against the flow layout, which decides which certificates have to be present and which are
// forbidden.
Status check_recurrence_inspection_summary(const RecurrenceInspectionSummary& s, std::string_view process_id,
                                           std::string_view color_accuracy) {
    if (s.execution_mode != "recurrence" || s.recurrence_plan_abi != "pyvorantel-recurrence-plan-v2" ||
        s.runtime_layout_abi != "pyvorantel-recurrence-runtime-layout-v2" ||
        s.direct_template_abi != "pyvorantel-recurrence-direct-template-v1")
        return fail_compatibility("recurrence inspection summary does not match Direct-Arena v2");
    if (s.process_id != process_id)
        return fail_integrity("recurrence inspection process id does not match its execution manifest");
    CORVESTA_TRY(decode_validated_sha256_hex(s.semantic_digest, "recurrence semantic plan"));
    CORVESTA_TRY(decode_validated_sha256_hex(s.schedule_digest, "recurrence root schedule"));
    CORVESTA_TRY(decode_validated_sha256_hex(s.runtime_layout_digest, "recurrence Direct-Arena runtime layout"));
    // The counts may differ here. Where a dispatch or a companion needs them equal, its own check
    // asks for that.
    if (s.schedule.resolved_helicity_count > s.schedule.retained_helicity_count)
        return fail_integrity("recurrence resolved helicities exceed retained helicities");
    CORVESTA_TRY(check_construction_summary(s.construction, s.schedule.current_count, s.schedule.contribution_count));
    CORVESTA_TRY(check_direct_arena_summary(s.direct_arena, s.lc_flow_layout));
    // The two optional fields describe one feature. Requiring both or neither means that code
    // which finds the policy can rely on the certificate being there, and the other way round.
    if (s.selector_work_certificate.has_value() != s.direct_arena.cache_footprint_policy.has_value())
        return fail_integrity(
            "recurrence selector-work certificate and cache-footprint policy must be declared together");
    if (s.selector_work_certificate)
        CORVESTA_TRY(check_selector_work_certificate(*s.selector_work_certificate, s.lc_flow_layout, s.schedule,
                                                     s.direct_arena.semantic_component_count, s.sector_count));
    CORVESTA_TRY(check_plan_member_record(s.runtime_container_member));
    if (s.color_projection_certificate)
        CORVESTA_TRY(check_color_projection_certificate_record(*s.color_projection_certificate, s.lc_flow_layout));
    if (s.relation_discovery)
        CORVESTA_TRY(check_relation_discovery_summary(*s.relation_discovery, color_accuracy, s.lc_flow_layout,
                                                      s.schedule.current_count, s.schedule.contribution_count));
    // A contracted union has to prove which physical sectors vanish, while the other two layouts
    // must not carry such a proof. Both halves are tested, so the certificate's presence follows
    // from the layout alone.
    if (s.lc_flow_layout == RecurrenceLcFlowLayout::ContractedColorUnion) {
        if (!s.structural_zero_physical_sector_certificate)
            return fail_integrity(
                "contracted recurrence inspection omitted its structural-zero physical-sector certificate");
        CORVESTA_TRY(check_structural_zero_certificate(*s.structural_zero_physical_sector_certificate, s.sector_count,
                                                       s.schedule.resolved_helicity_count));
    } else if (s.structural_zero_physical_sector_certificate) {
        return fail_integrity("structural-zero physical-sector certificate is restricted to contracted recurrence");
    }
    CORVESTA_TRY(check_generation_timings(s.generation_timings_seconds));
    // Source rows and finalizations are each bounded by the number of currents. The two are not
    // added together, so with 10 currents, 6 source rows and 7 finalizations still pass.
    if (s.schedule.source_row_count > s.schedule.current_count ||
        s.schedule.finalization_count > s.schedule.current_count)
        return fail_integrity("recurrence inspection schedule disagrees with its top-level counts");
    return {};
}

// ---------------------------------------------------------------------------
// Relation discovery

namespace {

constexpr std::string_view kReplayAlgorithm = "recurrence-exact-rational-row-vector-replay-v1";

// A decimal integer with an optional sign inside the signed 128-bit range.
std::optional<Int128> bounded_integer(std::string_view text) {
    // A sign on its own is refused because no digit follows it, and so is empty text. Leading
    // zeros are accepted.
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // The value is collected as an unsigned magnitude because the smallest Int128 has no positive
    // counterpart. The limit is therefore one higher for negative numbers: 2^127 is accepted after
    // a minus sign and refused without one.
    UInt128 magnitude = 0;
    const UInt128 limit = negative ? static_cast<UInt128>(kInt128Max) + 1 : static_cast<UInt128>(kInt128Max);
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // The limit is applied digit by digit, so a long digit string stops as soon as it leaves
        // the range and cannot wrap.
        const auto next = append_decimal_digit<UInt128>(magnitude, static_cast<unsigned>(text[i] - '0'), limit);
        if (!next) return std::nullopt;
        magnitude = *next;
    }
    // Negating before the cast stays in unsigned arithmetic, where a magnitude of 2^127 maps to
    // itself and then converts to the smallest Int128. Casting first and negating afterwards would
    // overflow.
    return negative ? static_cast<Int128>(-magnitude) : static_cast<Int128>(magnitude);
}

// An absent text becomes a default json::Value instead of being left out, so the census below has
// the same keys whichever digests are present.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

// Checks a sample relation between two different currents of the schedule. The factor and the
// digests are only checked for form: this function does not replay the proof, so passing it does
// not establish the relation.
Status check_relation_certificate_sample(const RecurrenceRelationCertificateSample& s, std::uint64_t currents) {
    if (s.algorithm != kReplayAlgorithm || s.current_id >= currents || s.representative_id >= currents ||
        s.current_id == s.representative_id)
        return fail_integrity("recurrence relation-certificate sample is inconsistent");
    const std::pair<std::string_view, std::string_view> parts[] = {
        {s.factor_exact_rational.real_numerator, "recurrence relation real numerator"},
        {s.factor_exact_rational.real_denominator, "recurrence relation real denominator"},
        {s.factor_exact_rational.imag_numerator, "recurrence relation imaginary numerator"},
        {s.factor_exact_rational.imag_denominator, "recurrence relation imaginary denominator"},
    };
    // The order is real numerator, real denominator, imaginary numerator, imaginary denominator,
    // so indices 1 and 3 are the denominators tested below. A numerator may be zero, as for a
    // purely real factor written 1/1 and 0/1.
    Int128 values[4] = {};
    for (std::size_t k = 0; k < 4; ++k) {
        CORVESTA_TRY(require_nonempty(!parts[k].first.empty(), parts[k].second));
        const auto value = bounded_integer(parts[k].first);
        if (!value) return fail_kind(CorvestaErrorKind::Artifact, "{} is not a bounded integer", parts[k].second);
        values[k] = *value;
    }
    if (values[1] == 0 || values[3] == 0) return fail_artifact("recurrence relation factor denominator is zero");
    CORVESTA_TRY(decode_validated_sha256_hex(s.current_term_vector_sha256, "recurrence current term vector"));
    CORVESTA_TRY(
        decode_validated_sha256_hex(s.representative_term_vector_sha256, "recurrence representative term vector"));
    CORVESTA_TRY(decode_validated_sha256_hex(s.proof_sha256, "recurrence relation proof"));
    return {};
}

namespace {

// The summary's scope and its numerical probe: the probe's contract and
// digests, and for a full probe the census of the raw candidates.
Status check_relation_discovery_probe(const RecurrenceRelationDiscoverySummary& s, std::string_view color_accuracy,
                                      RecurrenceLcFlowLayout layout) {
    if (s.schema_version != 1) return fail_compatibility("unsupported recurrence relation-discovery summary schema");
    // The scope has to name the layout and accuracy of the plan under inspection, so that a
    // discovery summary made for another configuration cannot be attached to it.
    if (s.scope.execution_mode != "recurrence" || s.scope.representation != "recurrence-direct-plan-v2" ||
        s.scope.lc_flow_layout != lc_flow_layout_name(layout) || s.scope.color_accuracy != color_accuracy)
        return fail_compatibility("unsupported recurrence relation-discovery scope");
    CORVESTA_TRY(require_nonempty(!s.state.empty(), "recurrence relation-discovery state"));
    CORVESTA_TRY(require_nonempty(!color_accuracy.empty(), "recurrence relation-discovery color accuracy"));
    CORVESTA_TRY(require_nonempty(!s.follow_up_boundary.empty(), "recurrence relation-discovery follow-up boundary"));
    const RecurrenceRelationDiscoveryProbe& p = s.probe;
    // At least 80 digits, two probes and two verification probes are required, and the effective
    // projections may not be fewer than the probes. Determinism is demanded as well.
    if (p.status != "completed" || p.precision_digits < 80 || p.probe_count < 2 || p.verification_probe_count < 2 ||
        p.effective_projection_count < p.probe_count || !p.deterministic)
        return fail_integrity("recurrence relation-discovery probe contract is invalid");
    CORVESTA_TRY(decode_validated_sha256_hex(p.rejection_decision_sha256, "recurrence rejected-hypothesis decisions"));
    // These four digests are optional for a candidate-only probe but are format-checked wherever
    // they appear. A full probe must have all of them, which is tested further down.
    const std::pair<const std::optional<std::string>*, std::string_view> optional_digests[] = {
        {&p.runtime_parameter_schema_sha256, "recurrence runtime-parameter schema"},
        {&p.candidate_observation_batch_sha256, "recurrence candidate observation batch"},
        {&p.verification_observation_batch_sha256, "recurrence verification observation batch"},
        {&p.decision_sha256, "recurrence full hypothesis decisions"},
    };
    for (const auto& [digest, label] : optional_digests)
        if (*digest) CORVESTA_TRY(decode_validated_sha256_hex(**digest, label));
    const std::uint64_t E = s.exact_certified_relation_count;
    // The counts of a full probe must add up. With 2 certified relations, 3 candidates rejected on
    // verification and 10 hypotheses tested, there must be 5 numerical candidates, 3 uncertified
    // ones and 8 rejected hypotheses.
    if (!p.candidate_only) {
        const bool all_digests = std::all_of(std::begin(optional_digests), std::end(optional_digests),
                                             [](const auto& entry) { return entry.first->has_value(); });
        const auto raw = checked_add<std::uint64_t>(p.verification_rejected_count, E);
        if (!raw) return fail_integrity("recurrence raw candidate count overflows");
        // Tested hypotheses must not be fewer than certified ones, or the subtraction below would
        // wrap. The other subtraction is reached only once the candidate count equals rejected
        // plus certified, so it cannot wrap either.
        if (p.tested_hypothesis_count < E) return fail_integrity("recurrence raw rejection count underflows");
        if (!all_digests || s.numerical_candidate_count != *raw ||
            s.uncertified_candidate_count != p.verification_rejected_count ||
            s.uncertified_candidate_count != s.numerical_candidate_count - E ||
            s.rejected_hypothesis_count != p.tested_hypothesis_count - E)
            return fail_integrity("recurrence authenticated raw rejection census is inconsistent");
    }
    return {};
}

// The counts agree with the schedule and the requested mode, and the
// bounded samples with the counts.
Status check_relation_discovery_counts(const RecurrenceRelationDiscoverySummary& s, std::uint64_t schedule_currents,
                                       std::uint64_t schedule_contributions) {
    // E is the number of exactly certified relations. The counts below are tied to it, and the
    // requested mode decides whether those relations were applied to the schedule or merely
    // reported.
    const std::uint64_t E = s.exact_certified_relation_count;
    const bool certified = s.requested_mode == RecurrenceRelationDiscoveryRequestedMode::CertifiedReuse;
    std::string_view expected_state = "diagnostic-only";
    // Certified reuse has to apply every certified relation, with one scale-copy row for each.
    // When it finds none, the state stays diagnostic-only, just as in diagnostic mode.
    if (certified) {
        if (s.applied_relation_count != E || s.scale_copy_row_count != E)
            return fail_integrity("certified recurrence relation-discovery counts disagree");
        if (E > 0) expected_state = "exact-certified-applied";
    } else if (s.applied_relation_count != 0 || s.scale_copy_row_count != 0) {
        return fail_integrity("diagnostic recurrence relation discovery altered the schedule");
    }
    // Contributions afterwards are the remaining evaluations plus one row per relation. With 100
    // evaluations before, 70 after and 20 relations, the savings are 30 and the contributions
    // afterwards 90.
    const auto after = checked_add<std::uint64_t>(s.interaction_evaluation_count_after, E);
    bool agrees = s.state == expected_state &&
                  s.interaction_evaluation_count_before >= s.interaction_evaluation_count_after &&
                  s.current_count_before == schedule_currents && s.current_count_after == schedule_currents &&
                  s.contribution_count_before == s.interaction_evaluation_count_before &&
                  s.interaction_evaluation_savings ==
                      s.interaction_evaluation_count_before - s.interaction_evaluation_count_after;
    // The overflow is reported only if the figures agree so far. A summary that already disagrees
    // falls through to the integrity error, and the short circuit on the next line keeps the empty
    // value from being read.
    if (agrees && !after) return fail_artifact("recurrence relation-discovery contribution count overflows");
    // The schedule's contribution count has to match the mode: the reduced figure, 90 in the
    // example above, when relations were applied, and the original 100 when they were only
    // diagnosed.
    agrees = agrees && s.contribution_count_after == *after &&
             schedule_contributions == (certified ? s.contribution_count_after : s.interaction_evaluation_count_before);
    if (!agrees) return fail_integrity("recurrence relation-discovery summary disagrees with the schedule");
    // Samples are capped at 16. For 20 relations there must be exactly 16 samples and the
    // truncated flag; for 16 relations there are also 16 samples, but without the flag.
    if (s.certificate_count != E || s.certificates.size() != std::min<std::uint64_t>(E, 16) ||
        s.certificates_truncated != (E > 16) || s.rejected_candidates.size() > 16)
        return fail_integrity("recurrence relation-discovery bounded samples are inconsistent");
    // The replay status has to follow from the relation count, so a summary with relations cannot
    // claim that there were none to verify. The certificate set's digest is required in both
    // cases.
    if (s.certificate_replay.algorithm != kReplayAlgorithm ||
        s.certificate_replay.status != (E > 0 ? "verified" : "no-certified-relations"))
        return fail_compatibility("unsupported recurrence relation-certificate replay contract");
    CORVESTA_TRY(decode_validated_sha256_hex(s.certificate_replay.certificate_set_sha256,
                                             "recurrence relation certificate set"));
    for (const auto& sample : s.certificates)
        CORVESTA_TRY(check_relation_certificate_sample(sample, schedule_currents));
    for (const auto& rejected : s.rejected_candidates)
        CORVESTA_TRY(require_nonempty(!rejected.reason.empty(), "recurrence relation-discovery rejection reason"));
    return {};
}

// The retained rejected candidates, as many as the truncation policy keeps,
// hash to the diagnostics' commitment.
Status check_retained_rejections(const RecurrenceRelationDiscoverySummary& s,
                                 const RecurrenceRelationRejectedDiagnostics& d) {
    // An unknown truncation policy leaves this empty, and the test below then refuses the
    // diagnostics before the value is read.
    std::optional<std::uint64_t> retained;
    if (d.truncation_policy == "first-16-in-canonical-discovery-order-v1")
        retained = std::min<std::uint64_t>(d.total_rejected_hypothesis_count, 16);
    else if (d.truncation_policy == "none-authenticated-full-rejection-digest-v1") retained = 0;
    // With 20 rejected hypotheses the first policy keeps 16 and the second none, and truncated
    // must be set in both cases. With none rejected, either policy keeps 0 and the flag must be
    // clear.
    if (!retained || d.total_rejected_hypothesis_count != s.rejected_hypothesis_count ||
        d.retained_count != s.rejected_candidates.size() || d.retained_count != *retained ||
        d.truncated != (s.rejected_hypothesis_count > s.rejected_candidates.size()))
        return fail_integrity("recurrence relation-discovery rejection diagnostics are inconsistent");
    // Only the reasons are hashed, in the order the samples are stored. Reordering them, or adding
    // a field to the rows, changes the digest and breaks the match with the stored commitment.
    json::Array rows;
    for (const auto& rejected : s.rejected_candidates) {
        json::Object row;
        row.push_back("reason", json::Value(rejected.reason));
        rows.push_back(json::Value(std::move(row)));
    }
    json::Object retained_document;
    retained_document.push_back("abi", json::Value("pyvorantel-rejected-relation-diagnostics-v1"));
    retained_document.push_back("rows", json::Value(std::move(rows)));
    if (sha256_hex(json::canonical_json(json::Value(std::move(retained_document)), json::CanonicalStyle::Utf8)) !=
        d.retained_sha256)
        return fail_integrity("recurrence retained rejection diagnostics commitment is inconsistent");
    return {};
}

// The full rejection census, rebuilt from the summary, hashes to the
// diagnostics' commitment, and the decisions to the probe's.
Status check_full_rejection_census(const RecurrenceRelationDiscoverySummary& s,
                                   const RecurrenceRelationRejectedDiagnostics& d) {
    const RecurrenceRelationDiscoveryProbe& p = s.probe;
    const std::uint64_t E = s.exact_certified_relation_count;
    // The document is rebuilt from the summary's own fields, so editing a count without
    // recomputing the digest is noticed. Its keys and their names are part of the hashed form and
    // have to stay as the producer writes them.
    json::Object census;
    census.push_back("abi", json::Value("pyvorantel-relation-discovery-full-census-v1"));
    census.push_back("applied_relation_count", json::Value(s.applied_relation_count));
    census.push_back("candidate_observation_batch_sha256", optional_text(p.candidate_observation_batch_sha256));
    census.push_back("certified_relation_count", json::Value(E));
    census.push_back("decision_sha256", optional_text(p.decision_sha256));
    census.push_back("numerical_candidate_count", json::Value(s.numerical_candidate_count));
    census.push_back("rejected_hypothesis_count", json::Value(s.rejected_hypothesis_count));
    census.push_back("rejection_decision_sha256", json::Value(p.rejection_decision_sha256));
    census.push_back("runtime_parameter_schema_sha256", optional_text(p.runtime_parameter_schema_sha256));
    census.push_back("tested_hypothesis_count", json::Value(p.tested_hypothesis_count));
    census.push_back("uncertified_candidate_count", json::Value(s.uncertified_candidate_count));
    census.push_back("verification_observation_batch_sha256", optional_text(p.verification_observation_batch_sha256));
    census.push_back("verification_rejected_count", json::Value(p.verification_rejected_count));
    if (sha256_hex(json::canonical_json(json::Value(std::move(census)), json::CanonicalStyle::Utf8)) !=
            d.full_census_sha256 ||
        d.full_rejection_sha256 != p.rejection_decision_sha256)
        return fail_integrity("recurrence full rejection census or decision commitment is inconsistent");
    CORVESTA_TRY(decode_validated_sha256_hex(d.retained_sha256, "recurrence retained rejection diagnostics"));
    CORVESTA_TRY(decode_validated_sha256_hex(d.full_census_sha256, "recurrence rejection full census"));
    CORVESTA_TRY(decode_validated_sha256_hex(d.full_rejection_sha256, "recurrence full rejection decisions"));
    return {};
}

}  // namespace

// Runs the probe check before the counts, and both before the rejection diagnostics. The
// diagnostics step relies on this order, since it compares its totals with counts that have been
// settled by then.
Status check_relation_discovery_summary(const RecurrenceRelationDiscoverySummary& s, std::string_view color_accuracy,
                                        RecurrenceLcFlowLayout layout, std::uint64_t schedule_currents,
                                        std::uint64_t schedule_contributions) {
    CORVESTA_TRY(check_relation_discovery_probe(s, color_accuracy, layout));
    CORVESTA_TRY(check_relation_discovery_counts(s, schedule_currents, schedule_contributions));
    const bool full_probe = !s.probe.candidate_only;
    // A candidate-only probe may leave the diagnostics out, but a full one may not. When they are
    // present they are checked for both kinds of probe.
    if (!s.rejected_candidate_diagnostics) {
        if (full_probe)
            return fail_integrity("full recurrence numerical probes require rejected-candidate diagnostics");
        return {};
    }
    const RecurrenceRelationRejectedDiagnostics& d = *s.rejected_candidate_diagnostics;
    CORVESTA_TRY(check_retained_rejections(s, d));
    return check_full_rejection_census(s, d);
}

// ---------------------------------------------------------------------------
// Runtime metadata

Status check_recurrence_normalization(const RecurrenceNormalization& n, std::string_view color_accuracy) {
    // The accuracy is repeated in the normalization and has to match the process, since the color
    // factor depends on it.
    if (n.color_accuracy != color_accuracy)
        return fail_integrity("recurrence normalization color accuracy disagrees with the process");
    // Only finiteness is asked of the color and coupling factors, so zero and negative values
    // pass. The averaging and identical-particle factors must also be positive, as tested next.
    for (const double f : {n.color_factor, n.average_factor, n.identical_factor, n.global_coupling_factor})
        if (!std::isfinite(f)) return fail_artifact("recurrence normalization factors must be finite");
    if (!(n.average_factor > 0.0) || !(n.identical_factor > 0.0))
        return fail_artifact("recurrence averaging and identical-particle factors must be positive");
    if (n.qcd_coupling_power.has_value() != n.electroweak_coupling_power.has_value())
        return fail_artifact("recurrence normalization coupling powers must be both present or both absent");
    CORVESTA_TRY(require_nonempty(!n.coupling_policy.empty(), "recurrence normalization coupling policy"));
    return {};
}

// Checks three tables that describe the same parameters: prepared defaults as complex pairs,
// projection rows that map runtime slots to them, and the runtime parameters themselves. The
// projection is settled first because the later loop uses its rows to judge each runtime parameter
// at the same index.
Status check_recurrence_runtime_parameters(std::span<const RecurrenceRuntimeParameter> parameters,
                                           std::span<const std::array<double, 2>> defaults,
                                           std::span<const RecurrenceParameterProjection> projection,
                                           std::uint64_t plan_parameter_count) {
    if (defaults.size() != plan_parameter_count)
        return fail_integrity("recurrence prepared-parameter defaults do not match the plan parameter count");
    for (const auto& d : defaults)
        if (!std::isfinite(d[0]) || !std::isfinite(d[1]))
            return fail_artifact("recurrence prepared-parameter defaults must be finite complex-f64 values");
    // Without projection rows there must be no runtime parameters either. Prepared defaults may
    // still exist; they then have no runtime name.
    if (projection.empty()) {
        if (!parameters.empty())
            return fail_integrity("recurrence runtime parameters do not cover the parameter projection");
        return {};
    }
    std::size_t name_start = 0;
    for (std::size_t k = 0; k < projection.size(); ++k) {
        const RecurrenceParameterProjection& row = projection[k];
        // A row's slot must equal its position, so a slot can index the projection directly.
        if (row.runtime_slot != k)
            return fail_artifact("recurrence runtime parameter slots must be dense and ordered from zero");
        CORVESTA_TRY(require_nonempty(!row.runtime_name.empty(), "recurrence runtime parameter name"));
        if (row.component > 1) return fail_artifact("recurrence runtime parameter component must be zero or one");
        // A row may lack a prepared ID, but one that is given has to lie inside the defaults. The
        // last loop indexes the defaults with it and does no bounds test of its own.
        if (row.parameter_template_id >= defaults.size() ||
            (row.prepared_parameter_id && *row.prepared_parameter_id >= defaults.size()))
            return fail_integrity("recurrence parameter projection references an absent parameter");
        const bool same_name = k > 0 && row.runtime_name == projection[k - 1].runtime_name;
        if (k > 0) {
            // Names must rise in byte order, and the components of one name must rise as well. The
            // rows (a, 0), (g, 0), (g, 1) pass, while (g, 1) before (g, 0) fails, and so does a
            // repeated row. Rows of one name are therefore adjacent, which the grouping below
            // relies on.
            const auto& prev = projection[k - 1];
            const auto order = row.runtime_name.compare(prev.runtime_name);
            if (order < 0 || (order == 0 && row.component <= prev.component))
                return fail_artifact("recurrence parameter projection is not in strict name/component order");
        }
        if (!same_name) {
            if (row.component != 0)
                return fail_artifact("recurrence parameter projection must begin each parameter at component zero");
            name_start = k;
        } else {
            // The imaginary row has to point at the same template and the same prepared parameter
            // as the real one, because both are halves of a single complex value.
            const auto& first = projection[name_start];
            if (row.component != 1 || row.parameter_template_id != first.parameter_template_id ||
                row.prepared_parameter_id != first.prepared_parameter_id)
                return fail_integrity("recurrence complex parameter projection rows are inconsistent");
        }
    }
    // After this test one index is valid for both parameters and projection in the loop below.
    if (parameters.size() != projection.size())
        return fail_integrity("recurrence runtime parameters do not cover the parameter projection");
    // This is computed ahead of the loop because a real parameter may come before the complex one
    // that shares its prepared value.
    const std::vector<bool> named_by_complex =
        prepared_parameters_named_by_complex(parameters, projection, defaults.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const RecurrenceRuntimeParameter& p = parameters[i];
        const RecurrenceParameterProjection& row = projection[i];
        if (p.parameter_index != i || p.parameter_index != row.runtime_slot)
            return fail_artifact("recurrence runtime parameter indices must be dense and match projection slots");
        CORVESTA_TRY(require_nonempty(!p.name.empty(), "recurrence runtime parameter name"));
        CORVESTA_TRY(require_nonempty(!p.kind.empty(), "recurrence runtime parameter kind"));
        if (!std::isfinite(p.default_value))
            return fail_artifact("recurrence runtime parameter defaults must be finite");
        if (p.runtime_name.has_value() != p.complex_component.has_value())
            return fail_artifact("recurrence runtime_name and complex_component must be both present or both absent");
        // A parameter without a runtime name is real and uses its plain name. A complex part is
        // named after its public name and component: for "g" the rows 0 and 1 must be "g.real" and
        // "g.imag".
        if (!p.runtime_name) {
            if (row.component != 0 || row.runtime_name != p.name)
                return fail_integrity("recurrence real runtime parameter disagrees with its projection");
        } else {
            CORVESTA_TRY(require_nonempty(!p.runtime_name->empty(), "recurrence runtime parameter public name"));
            const std::string_view expected_component = row.component == 0 ? "real" : "imag";
            if (*p.complex_component != expected_component || *p.runtime_name != row.runtime_name ||
                p.name != *p.runtime_name + "." + *p.complex_component)
                return fail_integrity("recurrence complex runtime parameter disagrees with its projection");
            // Only the previous entry has to be looked at, since the projection order puts the two
            // parts of a complex parameter next to each other.
            if (i > 0 && parameters[i - 1].runtime_name && *parameters[i - 1].runtime_name == *p.runtime_name &&
                parameters[i - 1].kind != p.kind)
                return fail_integrity("recurrence complex runtime parameter components have different kinds");
        }
        if (row.prepared_parameter_id) {
            // A prepared parameter that only real parameters name must have a
            // zero imaginary part: none of them could report or clear it.
            // -0.0 counts as zero.
            const std::array<double, 2>& prepared = defaults[*row.prepared_parameter_id];
            // The runtime default must equal the matching half of the prepared pair exactly,
            // without a tolerance. For a prepared value of (1.5, 0.25), the real part must be 1.5
            // and the imaginary part 0.25.
            if (!(p.default_value == prepared[row.component]) ||
                (!p.runtime_name && !named_by_complex[*row.prepared_parameter_id] && prepared[1] != 0.0))
                return fail_integrity("recurrence runtime parameter default disagrees with its prepared default");
        }
    }
    return {};
}

// Marks the prepared parameters that at least one complex part refers to. The result has one flag
// per prepared default and is indexed by prepared ID, not by runtime slot.
std::vector<bool> prepared_parameters_named_by_complex(std::span<const RecurrenceRuntimeParameter> parameters,
                                                       std::span<const RecurrenceParameterProjection> projection,
                                                       std::size_t prepared_count) {
    std::vector<bool> named(prepared_count, false);
    // Stopping at the shorter of the two lists lets this be called on tables whose sizes have not
    // been compared yet.
    for (std::size_t i = 0; i < parameters.size() && i < projection.size(); ++i) {
        // Only a part its own checks will accept counts, so that a malformed
        // later part cannot mask an earlier real parameter's refusal.
        const RecurrenceRuntimeParameter& p = parameters[i];
        const std::optional<std::uint32_t>& id = projection[i].prepared_parameter_id;
        if (p.runtime_name && p.complex_component && *p.runtime_name == projection[i].runtime_name && id &&
            *id < prepared_count)
            named[*id] = true;
    }
    return named;
}

namespace {

// The three factors are signs, so applying one twice restores the original value. The phase is a
// complex pair and only has to be finite and not zero; its magnitude is not required to be 1.
bool valid_crossing(const RecurrenceGenericCrossingIr& c) {
    const auto unit = [](std::int32_t f) { return f == 1 || f == -1; };
    return unit(c.helicity_factor) && unit(c.chirality_factor) && unit(c.spin_state_factor) &&
           std::isfinite(c.phase[0]) && std::isfinite(c.phase[1]) && !(c.phase[0] == 0.0 && c.phase[1] == 0.0);
}

// A source particle's names, and its antiparticle relation agreeing with
// its orientation.
Status check_source_identity(const RecurrenceGenericParticleIdentityIr& id, std::uint64_t p) {
    const std::pair<const std::string*, std::string_view> texts[] = {{&id.canonical_id, "canonical id"},
                                                                     {&id.species_id, "species id"},
                                                                     {&id.anti_canonical_id, "anti-canonical id"},
                                                                     {&id.display_name, "display name"},
                                                                     {&id.anti_display_name, "anti-display name"}};
    for (const auto& [text, member] : texts)
        CORVESTA_TRY(require_nonempty(!text->empty(), fmt::format("recurrence source {} {}", p, member)));
    if (id.anti_pdg_label == 0)
        return fail_kind(CorvestaErrorKind::Artifact, "recurrence source {} has an invalid antiparticle relation", p);
    // Self-conjugacy is expressed four ways: the flag, equal canonical IDs, equal PDG labels and
    // the orientation. All have to agree, so a particle with label 21 and antiparticle label 21
    // must carry the flag, and one with 11 and -11 must not.
    const bool sc = id.self_conjugate;
    if ((id.canonical_id == id.anti_canonical_id) != sc || (id.pdg_label == id.anti_pdg_label) != sc ||
        (id.orientation == GenericParticleOrientation::SelfConjugate) != sc)
        return fail_kind(CorvestaErrorKind::Artifact,
                         "recurrence source {} orientation is inconsistent with its antiparticle relation", p);
    return {};
}

// The SourceIR's basis, parameters, component dimension, states and
// crossing declared.
Status check_source_ir_fields(const RecurrenceGenericSourceIr& ir, std::uint64_t p) {
    CORVESTA_TRY(require_nonempty(!ir.basis.empty(), fmt::format("recurrence source {} {}", p, "basis")));
    // Mass and width parameters may be missing, but an empty name is refused, because code such as
    // source_mass_slot treats presence alone as meaning that there is a parameter to look up.
    if (ir.mass_parameter)
        CORVESTA_TRY(
            require_nonempty(!ir.mass_parameter->empty(), fmt::format("recurrence source {} {}", p, "mass parameter")));
    if (ir.width_parameter)
        CORVESTA_TRY(require_nonempty(!ir.width_parameter->empty(),
                                      fmt::format("recurrence source {} {}", p, "width parameter")));
    // The dimension is held as a wider number, so zero and values beyond u32 are refused before
    // the family check compares it with the few sizes it supports.
    if (ir.component_dimension == 0 || !fits_u32(ir.component_dimension))
        return fail_kind(CorvestaErrorKind::Artifact, "recurrence source {} has an unsupported component dimension", p);
    CORVESTA_TRY(check_u32_identifier_count("recurrence SourceIR states", ir.states.size()));
    if (ir.states.empty())
        return fail_kind(CorvestaErrorKind::Artifact, "recurrence source {} has no declared SourceIR states", p);
    // The word "declared" marks the crossing inside the SourceIR. The template carries a second
    // copy, reported as "source-template" when that one is invalid.
    if (!valid_crossing(ir.crossing))
        return fail_kind(CorvestaErrorKind::Artifact, "recurrence source {} has invalid {} CrossingIR metadata", p,
                         "declared");
    return {};
}

// The statistics and component dimension the wavefunction family allows;
// returns the largest helicity its states may carry.
Result<std::int32_t> check_source_family(const RecurrenceGenericSourceIr& ir, std::uint64_t p) {
    const RecurrenceGenericParticleIdentityIr& id = ir.identity;
    using F = GenericWavefunctionFamily;
    using St = GenericSourceStatistics;
    // Scalar, vector and spin-2 sources keep the Boson default; the three cases in the switch are
    // the exceptions.
    St required_statistics = St::Boson;
    switch (ir.wavefunction_family) {
        case F::Fermion: required_statistics = St::Fermion; break;
        case F::Ghost: required_statistics = St::Ghost; break;
        case F::Auxiliary: required_statistics = St::Auxiliary; break;
        default: break;
    }
    if (ir.statistics != required_statistics)
        return fail_kind(CorvestaErrorKind::Artifact,
                         "recurrence source {} statistics disagree with its wavefunction family", p);
    const std::uint64_t dim = ir.component_dimension;
    // Accepted sizes are 1 for a scalar, 2 or 4 for a fermion, 4 for a vector and 16 for spin-2.
    // Ghost and auxiliary sources may pass the statistics test above but have no accepted size, so
    // they are refused here.
    bool dimension_ok = false;
    // The bound is 1 except for spin-2, where it is 2. It is not narrowed for scalars, so this
    // limit alone does not force their helicity to zero.
    std::int32_t helicity_bound = 1;
    switch (ir.wavefunction_family) {
        case F::Scalar: dimension_ok = dim == 1; break;
        case F::Fermion: dimension_ok = dim == 2 || dim == 4; break;
        case F::Vector: dimension_ok = dim == 4; break;
        case F::Spin2:
            dimension_ok = dim == 16;
            helicity_bound = 2;
            break;
        default: dimension_ok = false; break;
    }
    if (!dimension_ok)
        return fail_kind(CorvestaErrorKind::Artifact,
                         "recurrence source {} has an unsupported wavefunction family/dimension pair", p);
    if (ir.wavefunction_family == F::Fermion && id.self_conjugate)
        return fail_kind(CorvestaErrorKind::Artifact,
                         "recurrence source {} is an unsupported self-conjugate fermion source", p);
    return helicity_bound;
}

// Each SourceIR state in the family's helicity and chirality range, with
// its spin metadata, declared once.
Status check_source_states(const RecurrenceGenericSourceIr& ir, std::int32_t helicity_bound, std::uint64_t p) {
    const std::uint64_t dim = ir.component_dimension;
    // A set, not a pairwise scan: the state list is as long as the text allows.
    std::set<std::tuple<std::int32_t, std::int32_t, RecurrenceSourceSpinState>> seen_states;
    for (std::size_t s = 0; s < ir.states.size(); ++s) {
        const RecurrenceGenericSourceStateIr& state = ir.states[s];
        // Chirality is limited to -1, 0 and 1 for every family, while the helicity range comes
        // from check_source_family. A helicity of 2 is therefore accepted for spin-2 and refused
        // for a vector.
        if (state.chirality < -1 || state.chirality > 1 || state.helicity < -helicity_bound ||
            state.helicity > helicity_bound)
            return fail_kind(CorvestaErrorKind::Artifact,
                             "recurrence source {} SourceIR state {} is outside the supported helicity/chirality range",
                             p, s);
        // A spin state is either an index or a list of entries. A list must have at least one
        // entry and no more than there are components, so a two-component fermion can have one or
        // two.
        if (!state.spin_state.is_index()) {
            const auto& entries = state.spin_state.structured();
            CORVESTA_TRY(check_u32_identifier_count("structured source spin state", entries.size()));
            if (entries.empty() || entries.size() > dim)
                return fail_kind(CorvestaErrorKind::Artifact,
                                 "recurrence source {} SourceIR state {} has invalid structured spin metadata", p, s);
        }
        // All three values form the key, so states that share a helicity and chirality are fine as
        // long as their spin states differ.
        if (!seen_states.insert({state.helicity, state.chirality, state.spin_state}).second)
            return fail_kind(CorvestaErrorKind::Artifact, "recurrence source {} contains duplicate SourceIR states", p);
    }
    return {};
}

// The template's own crossing and state as its typed SourceIR declares them.
Status check_template_against_source_ir(const RecurrenceSourceTemplate& t, std::uint64_t p) {
    const RecurrenceGenericSourceIr& ir = t.source_ir;
    if (!valid_crossing(t.crossing))
        return fail_kind(CorvestaErrorKind::Artifact, "recurrence source {} has invalid {} CrossingIR metadata", p,
                         "source-template");
    const auto& a = t.crossing;
    const auto& b = ir.crossing;
    // The template repeats the SourceIR's dimension and crossing, and the copies must be
    // identical. Phases are compared as numbers, so 0.0 matches -0.0; both were found finite
    // before, so NaN plays no part here.
    if (t.dimension != ir.component_dimension || a.helicity_factor != b.helicity_factor ||
        a.chirality_factor != b.chirality_factor || a.spin_state_factor != b.spin_state_factor ||
        a.momentum_transform != b.momentum_transform || !(a.phase[0] == b.phase[0]) || !(a.phase[1] == b.phase[1]))
        return fail_kind(CorvestaErrorKind::Integrity,
                         "recurrence source template {} disagrees with its typed SourceIR", p);
    // The template stands for one state, which has to be among those declared with the same spin
    // index, helicity and chirality. A structured spin state cannot match, since the template
    // holds a plain integer; asking is_index first also keeps index_value from being called on a
    // list.
    const bool declared = std::any_of(ir.states.begin(), ir.states.end(), [&](const RecurrenceGenericSourceStateIr& s) {
        return s.spin_state.is_index() && s.spin_state.index_value() == t.spin_state && s.helicity == t.helicity &&
               s.chirality == t.chirality;
    });
    if (!declared)
        return fail_kind(CorvestaErrorKind::Artifact,
                         "recurrence source template {} state is not declared by its typed SourceIR", p);
    return {};
}

}  // namespace

// Goes from the SourceIR's names to its fields, family and states before comparing the template
// with it. The order carries information: the family check supplies the helicity bound for the
// states, and the comparison relies on the SourceIR having been found valid.
Status check_recurrence_source_template(const RecurrenceSourceTemplate& t, std::uint64_t p) {
    if (t.dimension == 0 || !fits_u32(t.dimension))
        return fail_kind(CorvestaErrorKind::Artifact, "recurrence source template {} has an unsupported dimension", p);
    const RecurrenceGenericSourceIr& ir = t.source_ir;
    CORVESTA_TRY(check_source_identity(ir.identity, p));
    CORVESTA_TRY(check_source_ir_fields(ir, p));
    const std::int32_t helicity_bound = CORVESTA_TRY(check_source_family(ir, p));
    CORVESTA_TRY(check_source_states(ir, helicity_bound, p));
    return check_template_against_source_ir(t, p);
}

// Recomputes the FFT bookkeeping from k channels of the symmetric group of degree n and compares
// it with the stored figures. For k = 2 and n = 3 the group order is 6 and 12 local groups are
// covered. With 56 groups in 4 components there are 14 local groups, leaving 2 residual ones.
Status check_symmetric_group_fft_provenance(const RecurrenceColorContractionReference& r, std::uint64_t k,
                                            std::uint32_t n, const RecurrenceColorFftProvenance& f) {
    // The product for the factorial is checked at every step, because 21! no longer fits u64. The
    // reference check limits the rank to 10, but this function does not depend on that.
    std::uint64_t g = 1;
    for (std::uint64_t i = 2; i <= n; ++i) {
        const auto next = checked_mul<std::uint64_t>(g, i);
        if (!next) return fail_artifact("recurrence symmetric-group order overflows u64");
        g = *next;
    }
    const auto covered = checked_mul<std::uint64_t>(k, g);
    if (!covered) return fail_artifact("recurrence FFT-covered local group count overflows u64");
    const std::uint64_t C = *covered;
    // The component count is tested for zero before it is used as a divisor, and an even division
    // is required so that each component has the same number of local groups.
    if (r.component_count == 0 || r.group_count % r.component_count != 0)
        return fail_integrity("recurrence symmetric-group component map is not rectangular");
    const std::uint64_t L = r.group_count / r.component_count;
    // This test comes before the subtraction, which would wrap if more groups were covered than
    // exist.
    if (C > L) return fail_integrity("recurrence FFT-covered groups exceed the local color domain");
    const std::uint64_t R = L - C;
    // L * (L + 1) / 2 counts unordered pairs including a group with itself. For the largest u64, L
    // + 1 wraps to 0 and the product looks harmless, so that value is refused by name on the next
    // line.
    const auto local_pairs = checked_mul<std::uint64_t>(L, L + 1);
    if (L == ~std::uint64_t{0} || !local_pairs) return fail_artifact("recurrence local color pair count overflows u64");
    const auto covered_pairs = checked_mul<std::uint64_t>(C, C + 1);
    if (!covered_pairs) return fail_artifact("recurrence FFT-covered color pair count overflows u64");
    // The largest k gets the same special case, for the same wrap in k + 1. In the example k = 2
    // gives 2 * 3 / 2 = 3 channel pairs, and 3 * 6 = 18 kernel entries.
    const auto channel_pairs = k == ~std::uint64_t{0} ? std::nullopt : checked_mul<std::uint64_t>(k, k + 1);
    if (!channel_pairs) return fail_artifact("recurrence FFT channel-pair count overflows u64");
    const auto kernel_entries = checked_mul<std::uint64_t>(*channel_pairs / 2, g);
    if (!kernel_entries) return fail_artifact("recurrence FFT kernel entry count overflows u64");
    const std::uint64_t K = *kernel_entries;
    // The raw kernel size is 16 * K, which passes the u64 range once K reaches 2^60. The bound
    // keeps the multiplication in the comparison below from wrapping.
    if (K >= (std::uint64_t{1} << 60)) return fail_artifact("recurrence FFT kernel storage exceeds u64");
    // These are the local pairs that are not covered by the transform. For 14 local and 12 covered
    // groups that is 105 - 78 = 27. Since C is at most L, the difference cannot be negative.
    const std::uint64_t residual_entries = *local_pairs / 2 - *covered_pairs / 2;
    const auto entries = checked_add<std::uint64_t>(residual_entries, K);
    if (!entries) return fail_artifact("recurrence FFT entry count overflows u64");
    const auto logical = checked_mul<std::uint64_t>(*entries, r.component_count);
    if (!logical) return fail_artifact("recurrence FFT logical entry count overflows u64");
    // Continuing the example, 27 residual and 18 kernel entries give 45 entries, and 4 components
    // give 180 logical ones. The kernels take 16 * 18 = 288 raw bytes and 8 * 18 = 144 transformed
    // ones.
    if (f.method != "symmetric-group-fourier" || f.degree != n || f.channel_count != k ||
        f.covered_local_group_count != C || f.residual_group_count != R || f.residual_entry_count != residual_entries ||
        f.raw_kernel_bytes != 16 * K || f.transformed_kernel_bytes != 8 * K || f.capability != kFftCapability ||
        r.entry_count != *entries || r.logical_entry_count != *logical)
        return fail_integrity("recurrence symmetric-group FFT provenance is inconsistent");
    return {};
}

// Checks the reference to the color payload, not the payload's contents. The storage form,
// factorization and FFT provenance have to belong together, and the counts have to fit the
// schedule in the inspection summary.
Status check_recurrence_color_contraction_reference(const RecurrenceColorContractionReference& r,
                                                    std::string_view color_accuracy,
                                                    const RecurrenceInspectionSummary& inspection) {
    if (r.abi != kColorContractionAbi || r.path != "recurrence-color.bin")
        return fail_compatibility("unsupported recurrence color-contraction payload contract");
    if (r.color_accuracy != color_accuracy || !is_contracted_accuracy(r.color_accuracy) ||
        (r.storage != "expanded" && r.storage != "repeated" && r.storage != "convolution-kernels"))
        return fail_integrity("recurrence color-contraction summary has incompatible accuracy or storage");
    if (!r.includes_color_factor)
        return fail_integrity("NLC/full recurrence color contraction must include the color factor");
    const bool fourier = r.factorization && r.factorization->kind == "symmetric-group-fourier";
    if (r.factorization) {
        const auto& f = *r.factorization;
        bool row = false;
        // Each kind has its own rank range and storage: rank 2 for Klein four, 3 to 31 for
        // elementary abelian, both with repeated storage, and 2 to 10 for Fourier with convolution
        // kernels. An unknown kind leaves row false.
        if (f.kind == "klein-four-walsh") row = f.rank == 2 && r.storage == "repeated";
        else if (f.kind == "elementary-abelian-walsh") row = f.rank >= 3 && f.rank <= 31 && r.storage == "repeated";
        else if (f.kind == "symmetric-group-fourier")
            row = f.rank >= 2 && f.rank <= 10 && r.storage == "convolution-kernels";
        if (!row || f.coset_count == 0) return fail_integrity("recurrence color factorization summary is inconsistent");
    }
    // The pairing has to hold in both directions. The test above covers Fourier without kernels;
    // this one also catches kernel storage that comes without a factorization.
    if ((r.storage == "convolution-kernels") != fourier)
        return fail_integrity("recurrence convolution-kernel storage requires symmetric-group Fourier factorization");
    // For the Fourier kind, coset_count is passed as the number of channels and rank as the degree
    // of the group. Provenance on another kind is refused, so its presence always means FFT
    // storage.
    if (fourier) {
        if (!r.fft_provenance)
            return fail_integrity("recurrence symmetric-group Fourier summary is missing FFT provenance");
        CORVESTA_TRY(check_symmetric_group_fft_provenance(r, r.factorization->coset_count, r.factorization->rank,
                                                          *r.fft_provenance));
    } else if (r.fft_provenance) {
        return fail_integrity("recurrence non-FFT color summary carries FFT provenance");
    }
    CORVESTA_TRY(decode_validated_sha256_hex(r.sha256, "recurrence color-contraction payload"));
    CORVESTA_TRY(decode_validated_sha256_hex(r.semantic_digest, "recurrence color-contraction semantic payload"));
    const RecurrenceScheduleSummary& schedule = inspection.schedule;
    // Without replay, the destinations are the ones the schedule writes. With replay, a smaller
    // set is reused, so the full domain is sectors times resolved helicities: 6 sectors and 4
    // helicities give 24 destinations.
    std::uint64_t D = schedule.amplitude_destination_count;
    if (schedule.replay_target_count != 0) {
        const auto product = checked_mul<std::uint64_t>(inspection.sector_count, schedule.resolved_helicity_count);
        if (!product) return fail_artifact("recurrence replay color-contraction destination count overflows");
        D = *product;
    }
    const auto inconsistent = [] {
        return fail_integrity("recurrence color-contraction summary is inconsistent with the Direct-Arena schedule");
    };
    // D is the full domain, while a materialized count, if given, has to equal what the schedule
    // really writes and may not exceed D. An active sector needs at least one group, hence the
    // lower bound on the group count.
    if (r.sha256 != r.semantic_digest || r.size_bytes == 0 || r.sector_count != inspection.sector_count ||
        r.component_count != schedule.resolved_helicity_count || r.destination_count != D ||
        (r.materialized_destination_count &&
         (*r.materialized_destination_count > D ||
          *r.materialized_destination_count != schedule.amplitude_destination_count)) ||
        r.active_sector_count == 0 || r.active_sector_count > r.sector_count || r.group_count < r.active_sector_count)
        return inconsistent();
    // An active sector can have at most one group per component: 5 active sectors and 4 components
    // allow 20 groups. A component count of zero makes the bound 0 and is refused here, since the
    // group count is at least 1 by now.
    const auto bound = checked_mul<std::uint64_t>(r.active_sector_count, r.component_count);
    if (!bound) return fail_artifact("recurrence color-contraction active group bound overflows");
    if (r.group_count > *bound || r.entry_count == 0 || r.entry_count > r.logical_entry_count) return inconsistent();
    return {};
}

namespace {

// The public colour flows: unique IDs, dense target sectors, construction
// sectors in range, as many as the layout replays; returns the
// construction sectors they reach.
Result<std::set<std::uint32_t>> check_public_color_flows(const RecurrenceRuntimeMetadata& m,
                                                         const RecurrenceInspectionSummary& inspection) {
    // Topology replay needs exactly one public flow per replay target and a contracted union none.
    // For an all-flow union no count is compared here; check_color_layout tests its coverage of
    // the sectors instead.
    const auto layout = inspection.lc_flow_layout;
    const std::uint64_t flows = m.public_color_flows.size();
    if ((layout == RecurrenceLcFlowLayout::TopologyReplay && flows != inspection.schedule.replay_target_count) ||
        (layout == RecurrenceLcFlowLayout::ContractedColorUnion && flows != 0))
        return fail_integrity("recurrence public color-flow count does not match the Direct-Arena replay count");
    // The set holds views of the strings in m, so it must not outlive the metadata. It stays
    // local, and only the sector numbers are returned.
    std::set<std::string_view> ids;
    std::set<std::uint32_t> construction_sectors;
    for (std::size_t i = 0; i < m.public_color_flows.size(); ++i) {
        const RecurrencePublicColorFlow& f = m.public_color_flows[i];
        CORVESTA_TRY(require_nonempty(!f.public_id.empty(), "recurrence public color-flow ID"));
        if (!ids.insert(f.public_id).second) return fail_artifact("recurrence public color-flow IDs are not unique");
        if (f.construction_sector_id >= inspection.sector_count)
            return fail_integrity("recurrence public color flow references an absent construction sector");
        // Target sectors are numbered by position, so flow 3 must target sector 3. Construction
        // sectors may repeat, because several public flows can be built from one.
        if (f.target_sector_id != i)
            return fail_integrity("recurrence public color-flow target sectors are not dense or in range");
        construction_sectors.insert(f.construction_sector_id);
    }
    return construction_sectors;
}

// The colour treatment the layout asks for: public flows covering every
// construction sector (all-flow union) or none with a contracted-colour
// payload (contracted colour).
Status check_color_layout(const RecurrenceRuntimeMetadata& m, std::string_view color_accuracy,
                          const RecurrenceInspectionSummary& inspection,
                          const std::set<std::uint32_t>& construction_sectors) {
    const auto layout = inspection.lc_flow_layout;
    // The rule shared by the two leading-color layouts: accuracy "lc", at least one public flow
    // and no contracted payload. An all-flow union applies it only after its coverage test, so a
    // gap in the sectors is reported first.
    const auto lc_rule = [&]() -> Status {
        if (color_accuracy != "lc" || m.public_color_flows.empty())
            return fail_artifact("LC recurrence runtime metadata requires public physical color flows");
        if (m.color_contraction) return fail_artifact("LC recurrence must not carry a contracted-color payload");
        return {};
    };
    switch (layout) {
        case RecurrenceLcFlowLayout::ContractedColorUnion:
            if (!is_contracted_accuracy(color_accuracy) || !m.public_color_flows.empty())
                return fail_artifact(
                    "contracted recurrence metadata requires NLC/full color and no public color-flow axis");
            // The reference is required before it is dereferenced. From here on, accepted
            // contracted metadata always has a color payload.
            if (!m.color_contraction)
                return fail_artifact("NLC/full recurrence has no contracted-color payload reference");
            CORVESTA_TRY(
                check_recurrence_color_contraction_reference(*m.color_contraction, color_accuracy, inspection));
            break;
        case RecurrenceLcFlowLayout::AllFlowUnion: {
            const auto uncovered = [] {
                return fail_integrity(
                    "recurrence public color flows do not cover every Direct-Arena construction sector");
            };
            // The set iterates in rising order, so comparing it with a counter finds a gap: {0, 1,
            // 2} covers 3 sectors. The size is compared first, and the u32 test keeps the counter
            // within its type.
            if (construction_sectors.size() != inspection.sector_count) return uncovered();
            if (!fits_u32(inspection.sector_count))
                return fail_artifact("recurrence Direct-Arena sector count exceeds u32");
            std::uint32_t expected = 0;
            for (const std::uint32_t sector : construction_sectors)
                if (sector != expected++) return uncovered();
            CORVESTA_TRY(lc_rule());
            break;
        }
        // Topology replay does not need full coverage here, since its flows may be replayed from
        // only some of the construction sectors.
        case RecurrenceLcFlowLayout::TopologyReplay: CORVESTA_TRY(lc_rule()); break;
    }
    return {};
}

// Source templates in strict ID order, each checked; returns the particles
// they are for.
Result<std::set<std::int32_t>> check_source_templates(const RecurrenceRuntimeMetadata& m) {
    if (m.source_templates.empty()) return fail_artifact("recurrence runtime metadata has no source templates");
    std::set<std::int32_t> template_pdgs;
    for (std::size_t p = 0; p < m.source_templates.size(); ++p) {
        // Strictly rising IDs rule out duplicates, which lookups by ID such as the one in
        // check_recurrence_source_ir depend on. Gaps are allowed: 0, 3, 7 is valid.
        if (p > 0 && m.source_templates[p].source_template_id <= m.source_templates[p - 1].source_template_id)
            return fail_artifact("recurrence source templates are not in strict source-template ID order");
        // The number given in error messages is the template's position in the list, not its ID,
        // and the two may differ.
        CORVESTA_TRY(check_recurrence_source_template(m.source_templates[p], p));
        template_pdgs.insert(m.source_templates[p].source_ir.identity.pdg_label);
    }
    return template_pdgs;
}

// The external legs in the execution's PDG order, canonical slots and
// labels, initial before final, each outgoing particle with a source
// template.
Status check_external_legs(const RecurrenceRuntimeMetadata& m, std::span<const std::int32_t> pdg_order,
                           const std::set<std::int32_t>& template_pdgs) {
    if (m.external_legs.size() != pdg_order.size())
        return fail_integrity("recurrence runtime external legs do not match the execution PDG order");
    std::set<std::uint32_t> labels;
    bool final_seen = false;
    for (std::size_t i = 0; i < m.external_legs.size(); ++i) {
        const RecurrenceExternalLeg& leg = m.external_legs[i];
        // The slot equals the position, so a slot number can index the legs. Public labels only
        // have to be unique and nonzero; they need not be in order.
        if (leg.source_slot != i || leg.public_label == 0 || !labels.insert(leg.public_label).second)
            return fail_artifact("recurrence external source slots or public labels are not canonical");
        if (leg.physical_pdg != pdg_order[i])
            return fail_integrity("recurrence external physical PDGs disagree with the execution manifest");
        // Once a final leg has been seen, another initial one is refused. This keeps the two
        // groups contiguous, so initial, initial, final passes and initial, final, initial does
        // not.
        if (leg.is_initial && final_seen)
            return fail_artifact("recurrence initial-state legs must precede final-state legs");
        final_seen = final_seen || !leg.is_initial;
        // A leg has two PDG numbers. The physical one is compared with the manifest's order above;
        // the outgoing one is what source templates are filed under, so that is the one looked up
        // here.
        if (!template_pdgs.contains(leg.outgoing_pdg))
            return fail_kind(CorvestaErrorKind::Integrity, "recurrence external outgoing PDG {} has no source template",
                             leg.outgoing_pdg);
    }
    return {};
}

// One finite nonnegative mass a source-template particle, in PDG order.
Status check_particle_masses(const RecurrenceRuntimeMetadata& m, const std::set<std::int32_t>& template_pdgs) {
    std::set<std::int32_t> mass_pdgs;
    for (std::size_t i = 0; i < m.particle_masses.size(); ++i) {
        const RecurrenceParticleMass& mass = m.particle_masses[i];
        // Strict order makes each particle appear at most once, so a search by PDG can stop at the
        // first hit.
        if (i > 0 && mass.outgoing_pdg <= m.particle_masses[i - 1].outgoing_pdg)
            return fail_artifact("recurrence particle masses are not in strict outgoing-PDG order");
        if (!finite_nonnegative(mass.mass))
            return fail_artifact("recurrence particle masses must be finite and nonnegative");
        mass_pdgs.insert(mass.outgoing_pdg);
    }
    // Comparing the sets catches a missing mass as well as one for a particle without a template.
    // source_mass_slot needs this, because it treats a particle without a mass row as massless.
    if (mass_pdgs != template_pdgs)
        return fail_integrity("recurrence particle masses do not cover exactly the source-template particles");
    return {};
}

}  // namespace

// Runs the checks of the runtime metadata in the order their results are needed: the flows yield
// the construction sectors for the color layout, and the templates yield the particles that legs
// and masses are compared with.
Status check_recurrence_runtime_metadata(const RecurrenceRuntimeMetadata& m, std::span<const std::int32_t> pdg_order,
                                         std::string_view color_accuracy,
                                         const RecurrenceInspectionSummary& inspection) {
    const std::pair<std::string_view, std::size_t> counts[] = {
        {"public color flows", m.public_color_flows.size()},
        {"runtime parameters", m.runtime_parameters.size()},
        {"prepared parameter defaults", m.prepared_parameter_defaults.size()},
        {"parameter projection", m.parameter_projection.size()},
        {"source templates", m.source_templates.size()},
        {"external legs", m.external_legs.size()},
        {"particle masses", m.particle_masses.size()}};
    // The list sizes are bounded first, since the checks below compare positions in these lists
    // with stored identifiers.
    for (const auto& [label, count] : counts) CORVESTA_TRY(check_u32_identifier_count(label, count));
    const std::set<std::uint32_t> construction_sectors = CORVESTA_TRY(check_public_color_flows(m, inspection));
    CORVESTA_TRY(check_color_layout(m, color_accuracy, inspection, construction_sectors));
    // The inspection's parameter count is the plan's own figure, so the prepared defaults are
    // measured against the plan and not merely against the other metadata tables.
    CORVESTA_TRY(check_recurrence_runtime_parameters(m.runtime_parameters, m.prepared_parameter_defaults,
                                                     m.parameter_projection, inspection.parameter_count));
    const std::set<std::int32_t> template_pdgs = CORVESTA_TRY(check_source_templates(m));
    CORVESTA_TRY(check_external_legs(m, pdg_order, template_pdgs));
    CORVESTA_TRY(check_particle_masses(m, template_pdgs));
    return check_recurrence_normalization(m.normalization, color_accuracy);
}

}  // namespace corvesta
