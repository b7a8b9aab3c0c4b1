/*
 * Reads a canonical JSON catalog of direct-call templates, checks it against the digests the
 * caller expects, and builds the table that maps evaluator bindings to executors.
 * read_direct_template_catalog checks the document and its backend policy, then runs read_template
 * on each entry, which appends an executor and returns a mapping.
 * PreparedDirectTemplateCatalog::build takes those mappings and enforces unique keys, one role per
 * executor and dense executor IDs. The lookup methods then answer from that table alone, without
 * the JSON. A failed check abandons the whole read, so no partly filled catalog is returned.
 */
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/json_fields.hpp"

namespace corvesta::recurrence {
namespace {

using Role = corvesta::DirectExecutorRole;

// Adds the prefix shared by errors from building and querying the prepared table; the JSON readers
// report their errors without it.
CorvestaError lowering(std::string_view message) {
    return CorvestaError::invalid_argument(fmt::format("recurrence direct lowering: {}", message));
}

constexpr std::string_view kCatalogLabel = "direct-template catalog";

constexpr std::string_view kCatalogFields[] = {"abi",
                                               "backend",
                                               "backend_abi",
                                               "canonicalization_abi",
                                               "catalog_digest",
                                               "compiled_model_digest",
                                               "optimization_level",
                                               "optimization_settings_digest",
                                               "portable",
                                               "prepared_kernel_contract_digest",
                                               "prepared_kernel_pack_digest",
                                               "prepared_kernel_payload_digest",
                                               "recurrence_template_catalog_digest",
                                               "target_triple",
                                               "templates"};

constexpr std::string_view kTemplateFields[] = {"abi",
                                                "alignment_bytes",
                                                "backend",
                                                "coupling_slot_count",
                                                "destination_aliasing",
                                                "destination_component_count",
                                                "destination_operation",
                                                "direct_executor_id",
                                                "evaluator_binding_id",
                                                "evaluator_resolver_key",
                                                "exact_expression_digest",
                                                "momentum_operand_count",
                                                "optimization_level",
                                                "parameter_slot_count",
                                                "parent_arity",
                                                "parent_component_counts",
                                                "payload_binding",
                                                "portable",
                                                "role",
                                                "semantic_digest",
                                                "semantic_template_ids",
                                                "simd_axis",
                                                "target_triple",
                                                "template_id"};

constexpr std::string_view kPayloadFields[] = {"abi",
                                               "contribution_parent_permutation",
                                               "destination_operation",
                                               "direct_application_abi",
                                               "exact_factor_scalar_slots",
                                               "input_plane_count",
                                               "input_plane_projections",
                                               "intrinsic_contract_digest",
                                               "kind",
                                               "output_alias_inputs",
                                               "parameter_bindings",
                                               "payload_digest",
                                               "payload_paths",
                                               "prepared_kernel_id",
                                               "prepared_template_semantic_digest",
                                               "role",
                                               "runtime_template",
                                               "scalar_input_count",
                                               "scalar_projections",
                                               "source_application_abi",
                                               "source_application_path",
                                               "source_application_sha256",
                                               "state_plane_indices"};
// Listed apart from kPayloadFields because the entry may be missing; read_payload_binding treats a
// missing value and an explicit null alike.
constexpr std::string_view kPayloadOptionalFields[] = {"native_entry_point"};

// Names the one destination operation each role may declare. read_template compares the JSON with
// it, so changing a string here changes which catalogs are accepted.
std::string_view role_operation(Role role) noexcept {
    switch (role) {
        case Role::Source: return "initialize";
        case Role::Contribution: return "add";
        case Role::Finalization: return "finalize-in-place";
        case Role::Closure: return "closure-add";
    }
    // Reached only if the enum holds a value outside the four cases.
    return "initialize";
}

Result<Sha256Digest> digest_member(const json::Object& object, std::string_view name, std::string_view label) {
    return json_digest_field(object, name, label);
}

// A template's reading, kept until the mapping is formed.
struct TemplatePayload {
    // Positions of the two parents; {0, 1} keeps their order and {1, 0} swaps them.
    ParentPermutation permutation{0, 1};
    // Owned, because it ends up in an executor that outlives the parsed JSON.
    std::optional<std::string> runtime_template;
    std::optional<std::uint32_t> prepared_kernel_id;
    bool intrinsic = false;
};

// Checks a template's payload object and extracts what the mapping needs. The role and backend
// come from the caller because they decide which permutation, entry point and contract digest are
// permitted.
Result<TemplatePayload> read_payload_binding(const json::Object& template_object, const std::string& t, Role role,
                                             std::string_view backend) {
    const json::Value* value = CORVESTA_TRY(json_field(template_object, "payload_binding", t));
    const std::string label = fmt::format("{} payload binding", t);
    const json::Object* payload = CORVESTA_TRY(expect_json_object(*value, label));
    CORVESTA_TRY(check_json_object_fields(*payload, kPayloadFields, kPayloadOptionalFields, label));
    CORVESTA_TRY(expect_json_string_constant(*payload, "abi", kPlaneBindingAbi, label));
    (void)CORVESTA_TRY(digest_member(*payload, "payload_digest", fmt::format("{} payload digest", t)));

    const std::string_view kind = CORVESTA_TRY(json_string_field(*payload, "kind", fmt::format("{} payload kind", t)));
    TemplatePayload out;
    // Three kinds are recognised but only two are accepted: a pending call gets a compatibility
    // error that asks for a rebuild, while an unknown kind is an invalid argument.
    if (kind == "corvesta-intrinsic") {
        out.intrinsic = true;
    } else if (kind == "pending-direct-call-abi") {
        return fail_compatibility(
            fmt::format("{} has no executable Direct-Arena payload; rebuild the prepared model", t));
    } else if (kind != "prepared-direct-call") {
        return fail_invalid_argument(fmt::format("{} has unsupported payload kind {}", t, quoted_text(kind)));
    }

    const std::string permutation_label = fmt::format("{} parent permutation", t);
    const auto entries = CORVESTA_TRY(json_array_field(*payload, "contribution_parent_permutation", permutation_label));
    if (entries.size() != 2)
        return fail_invalid_argument(fmt::format("{} parent permutation must contain two entries", t));
    for (std::size_t k = 0; k < 2; ++k) {
        const std::uint32_t entry =
            CORVESTA_TRY(json_u32_value(entries[k], fmt::format("{} parent permutation entry {}", t, k)));
        // The range check has to precede the narrowing cast: 256 would otherwise become 0, and
        // {256, 1} would pass as the identity.
        if (entry > 255) return fail_invalid_argument(fmt::format("{} parent permutation exceeds u8", t));
        out.permutation[k] = static_cast<std::uint8_t>(entry);
    }
    const bool identity = out.permutation == ParentPermutation{0, 1};
    const bool swapped = out.permutation == ParentPermutation{1, 0};
    // Only an intrinsic contribution may swap its parents. Pairs such as {0, 0} match neither form
    // and are refused for every role.
    if (!identity && !(swapped && out.intrinsic && role == Role::Contribution))
        return fail_invalid_argument(fmt::format("{} has an invalid parent permutation", t));

    const auto runtime = CORVESTA_TRY(
        json_optional_nonempty_string_field(*payload, "runtime_template", fmt::format("{} runtime template", t)));
    if (runtime) out.runtime_template = std::string(*runtime);
    out.prepared_kernel_id =
        CORVESTA_TRY(json_prepared_kernel_id_field(*payload, fmt::format("{} prepared-kernel ID", t)));

    // The view points into the JSON, which is enough because it is only compared below.
    std::optional<std::string_view> entry_point;
    if (const json::Value* e = payload->find("native_entry_point"); e != nullptr && !e->is_null()) {
        const std::string* s = e->as_string();
        if (s == nullptr || s->empty())
            return fail_invalid_argument(fmt::format("{} native entry point must be a nonempty string or null", t));
        entry_point = *s;
    }
    // An intrinsic never counts as native, even under cpp or asm, so it falls into the branch that
    // forbids an entry point, as does each jit payload.
    const bool native = !out.intrinsic && (backend == "cpp" || backend == "asm");
    if (native) {
        // The kernel ID must be known to be present before it is dereferenced to form the expected
        // symbol name.
        if (!out.prepared_kernel_id)
            return fail_invalid_argument(fmt::format("{} native prepared call has no prepared-kernel ID", t));
        // The declared name must equal the one derived from role and kernel ID; a missing name
        // fails the same way.
        if (!entry_point || *entry_point != native_direct_arena_symbol_name(role, *out.prepared_kernel_id))
            return fail_invalid_argument(fmt::format("{} native prepared call has a noncanonical entry point", t));
    } else if (entry_point) {
        return fail_invalid_argument(fmt::format("{} non-native payload carries a native entry point", t));
    }

    const std::string contract_label = fmt::format("{} intrinsic contract digest", t);
    const auto contract =
        CORVESTA_TRY(json_optional_nonempty_string_field(*payload, "intrinsic_contract_digest", contract_label));
    // A contract digest belongs to intrinsics alone. Contribution intrinsics must carry one;
    // intrinsics of other roles may leave it out, and one that is given must still parse.
    if (contract) {
        (void)CORVESTA_TRY(parse_semantic_digest_hex(*contract, contract_label));
        if (!out.intrinsic)
            return fail_invalid_argument(
                fmt::format("{} non-intrinsic payload carries an intrinsic contract digest", t));
    } else if (out.intrinsic && role == Role::Contribution) {
        return fail_invalid_argument(fmt::format("{} contribution intrinsic has no certified contract digest", t));
    }

    const std::string paths_label = fmt::format("{} payload paths", t);
    CORVESTA_TRY(expect_nonempty_json_strings(CORVESTA_TRY(json_array_field(*payload, "payload_paths", paths_label)),
                                              paths_label));
    return out;
}

// Backend settings read once from the catalog and then required of each template. The string views
// point into the parsed JSON, so a policy must not outlive it.
struct CatalogPolicy {
    std::string_view backend;
    std::string_view target_triple;
    bool portable = false;
    std::uint32_t optimization_level = 0;
};

// Validates one entry of the templates array, appends its executor to out and returns the mapping
// that leads to it. kernel_ids and identity_seen carry state from one entry to the next, so the
// caller must pass the same objects for the whole array.
Result<DirectTemplateMapping> read_template(const json::Value& value, std::size_t position, const CatalogPolicy& policy,
                                            DirectTemplateCatalog& out, std::set<std::uint32_t>& kernel_ids,
                                            bool& identity_seen) {
    const std::string t = fmt::format("direct template {}", position);
    const json::Object* object = CORVESTA_TRY(expect_json_object(value, t));
    CORVESTA_TRY(check_json_object_fields(*object, kTemplateFields, {}, t));
    CORVESTA_TRY(expect_json_string_constant(*object, "abi", kDirectTemplateAbi, t));
    // The digest is taken over the object without its own digest field, since a digest cannot
    // cover itself. A mismatch is reported as an integrity error, apart from malformed input.
    const Sha256Digest computed = CORVESTA_TRY(json_object_digest_without_field(value, "semantic_digest", t));
    const Sha256Digest declared = CORVESTA_TRY(digest_member(*object, "semantic_digest", t + " semantic digest"));
    if (computed != declared)
        return fail_integrity(fmt::format("{} semantic digest does not match its canonical payload", t));

    const std::uint32_t executor_id = CORVESTA_TRY(json_u32_field(*object, "direct_executor_id", t + " executor ID"));
    if (!fits_u32(position)) return fail(direct_template_executor_count_error());
    // IDs follow array order: the entry at position 2 must declare 2. This is what lets an
    // executor ID also serve as an index into out.executors.
    if (executor_id != position)
        return fail_invalid_argument(
            fmt::format("{} has executor ID {}, expected dense ID {}", t, executor_id, position));
    const std::uint32_t binding =
        CORVESTA_TRY(json_u32_field(*object, "evaluator_binding_id", t + " evaluator-binding ID"));
    const std::string_view role_name = CORVESTA_TRY(json_string_field(*object, "role", t + " role"));
    // The role is settled early because the operation, the aliasing flag and the payload rules
    // below depend on it.
    const Role role = CORVESTA_TRY(parse_direct_executor_role(role_name, t));

    CORVESTA_TRY(expect_json_string_constant(*object, "destination_operation", role_operation(role), t));
    CORVESTA_TRY(expect_json_string_constant(*object, "backend", policy.backend, t));
    CORVESTA_TRY(expect_json_string_constant(*object, "target_triple", policy.target_triple, t));
    const bool portable = CORVESTA_TRY(json_bool_field(*object, "portable", t + " portable flag"));
    const std::uint32_t level = CORVESTA_TRY(json_u32_field(*object, "optimization_level", t + " optimization level"));
    // A template repeats the catalog's policy and may not deviate from it, so one catalog never
    // mixes portability or optimization levels.
    if (portable != policy.portable || level != policy.optimization_level)
        return fail_invalid_argument(fmt::format("{} backend policy does not match its catalog", t));
    CORVESTA_TRY(expect_json_string_constant(*object, "simd_axis", "points-contiguous", t));
    const bool aliasing = CORVESTA_TRY(json_bool_field(*object, "destination_aliasing", t + " destination aliasing"));
    // Aliasing must be true for finalization, whose operation works in place, and false for the
    // other three roles.
    if (aliasing != (role == Role::Finalization))
        return fail_invalid_argument(fmt::format("{} has an invalid destination-aliasing contract", t));
    (void)CORVESTA_TRY(json_nonempty_string_field(*object, "template_id", t + " template ID"));
    (void)CORVESTA_TRY(json_nonempty_string_field(*object, "evaluator_resolver_key", t + " evaluator resolver key"));
    (void)CORVESTA_TRY(digest_member(*object, "exact_expression_digest", t + " exact-expression digest"));

    // Checks the numeric fields without returning them. It has to run before the reads below,
    // which take the counts as already matching the arity and being nonzero.
    CORVESTA_TRY(read_direct_template_executor(*object, t));

    DirectTemplateExecutor executor;
    executor.role = std::string(role_name);
    executor.destination_operation = std::string(role_operation(role));
    const auto counts =
        CORVESTA_TRY(json_array_field(*object, "parent_component_counts", t + " parent component counts"));
    executor.parent_component_counts.reserve(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k)
        executor.parent_component_counts.push_back(CORVESTA_TRY(read_parent_component_count(counts[k], t, k)));
    executor.destination_component_count =
        CORVESTA_TRY(json_u32_field(*object, "destination_component_count", t + " destination component count"));
    executor.momentum_operand_count =
        CORVESTA_TRY(json_u32_field(*object, "momentum_operand_count", t + " momentum operand count"));
    executor.direct_executor_id = executor_id;

    TemplatePayload payload = CORVESTA_TRY(read_payload_binding(*object, t, role, policy.backend));
    executor.runtime_template = payload.runtime_template;
    executor.prepared_kernel_id = payload.prepared_kernel_id;
    // Appended before the identity test so that the identity finalizer has an entry too and
    // positions stay equal to executor IDs.
    out.executors.push_back(std::move(executor));

    // A payload without a runtime template compares unequal here, so it goes on to the ordinary
    // evaluator mapping.
    if (payload.runtime_template == kIdentityFinalizerTemplate) {
        if (identity_seen)
            return fail_invalid_argument("direct-template catalog contains more than one generic identity finalizer");
        identity_seen = true;
        // The generic finalizer must be an intrinsic with the finalization role and no prepared
        // kernel; its evaluator binding is read above but plays no part in the key.
        if (role != Role::Finalization || !payload.intrinsic || payload.prepared_kernel_id)
            return fail_invalid_argument(fmt::format("{} has an invalid identity-finalizer contract", t));
        return DirectTemplateMapping{DirectTemplateMappingKey::identity(), executor_id, {0, 1}};
    }
    // A set, so templates that share a kernel contribute it once to the final count.
    if (payload.prepared_kernel_id) kernel_ids.insert(*payload.prepared_kernel_id);
    return DirectTemplateMapping{DirectTemplateMappingKey::evaluator(role, binding), executor_id, payload.permutation};
}

}  // namespace

std::string_view direct_executor_role_display(Role role) noexcept {
    switch (role) {
        case Role::Source: return "Source";
        case Role::Contribution: return "Contribution";
        case Role::Finalization: return "Finalization";
        case Role::Closure: return "Closure";
    }
    return "Source";
}

std::string DirectTemplateMappingKey::display() const {
    if (identity_finalizer) return "IdentityFinalizer";
    return fmt::format("Evaluator {{ role: {}, evaluator_binding_id: {} }}", direct_executor_role_display(role),
                       evaluator_binding_id);
}

// Orders evaluator keys by role value, then by binding, and puts the identity key after all of
// them. For example, a lower role with binding 9 precedes a higher role with binding 1.
bool operator<(const DirectTemplateMappingKey& a, const DirectTemplateMappingKey& b) noexcept {
    if (a.identity_finalizer != b.identity_finalizer) return !a.identity_finalizer;
    // Neither of two identity keys precedes the other, whatever role and binding they hold.
    if (a.identity_finalizer) return false;
    if (a.role != b.role) return static_cast<std::uint16_t>(a.role) < static_cast<std::uint16_t>(b.role);
    return a.evaluator_binding_id < b.evaluator_binding_id;
}

// Builds the lookup table from mappings in any order. Several keys may share one executor provided
// their roles agree, so executor count and mapping count can differ.
Result<PreparedDirectTemplateCatalog> PreparedDirectTemplateCatalog::build(
    const Sha256Digest& catalog_digest, std::span<const DirectTemplateMapping> mappings) {
    if (mappings.empty()) return fail(lowering("prepared direct-template executor catalog must not be empty"));
    PreparedDirectTemplateCatalog out;
    out.catalog_digest_ = catalog_digest;
    // Collects the role of each executor ID; the map's ascending order is what the density check
    // after the loop relies on.
    std::map<std::uint32_t, Role> roles;
    for (const DirectTemplateMapping& m : mappings) {
        // The sentinel marks a missing binding, so a key using it could answer a lookup for an
        // evaluator that does not exist. The identity key is exempt, as it is not found by
        // binding.
        if (!m.key.identity_finalizer && m.key.evaluator_binding_id == kMissingEvaluatorBinding)
            return fail(lowering("prepared direct-template mapping uses the missing evaluator-binding sentinel"));
        const bool identity = m.parent_permutation == ParentPermutation{0, 1};
        const bool swapped = m.parent_permutation == ParentPermutation{1, 0};
        // Repeats the payload reader's swap rule, except that a mapping does not say whether its
        // executor is an intrinsic.
        if (!identity && !(swapped && !m.key.identity_finalizer && m.key.role == Role::Contribution))
            return fail(lowering("prepared direct-template mapping has an invalid parent permutation"));
        // Tested before the insert so that a repeated key is reported rather than silently keeping
        // the first executor.
        if (out.mappings_.contains(m.key))
            return fail(lowering(fmt::format("prepared direct-template mapping repeats key {}", m.key.display())));
        out.mappings_.emplace(m.key, ResolvedDirectExecutor{m.direct_executor_id, m.parent_permutation});
        // The role stored in an identity key is not consulted; the identity finalizer counts as a
        // finalization executor.
        const Role role = m.key.identity_finalizer ? Role::Finalization : m.key.role;
        // emplace leaves an existing entry alone, so it->second is the earlier role: executor 3
        // mapped first as Source and then as Closure fails here.
        const auto [it, fresh] = roles.emplace(m.direct_executor_id, role);
        if (!fresh && it->second != role)
            return fail(lowering(fmt::format("prepared direct executor {} is assigned both {} and {} roles",
                                             m.direct_executor_id, direct_executor_role_display(it->second),
                                             direct_executor_role_display(role))));
    }
    std::uint64_t expected = 0;
    for (const auto& [id, role] : roles) {
        // IDs 0, 1 and 3 fail at 3, where 2 was expected. Repeated IDs were already merged by the
        // map.
        if (id != expected)
            return fail(lowering(fmt::format("prepared direct executor IDs are not dense zero-based at {}", id)));
        if (!fits_u32(expected)) return fail(lowering("prepared direct executor count exceeds u32"));
        // Density makes the position in roles_ equal to the executor ID.
        out.roles_.push_back(role);
        ++expected;
    }
    return out;
}

// Finds the executor for an exact role and binding. On a miss it looks further only to choose the
// more useful of two errors.
Result<ResolvedDirectExecutor> PreparedDirectTemplateCatalog::executor_for_binding(Role role,
                                                                                   std::uint32_t binding) const {
    if (auto it = mappings_.find(DirectTemplateMappingKey::evaluator(role, binding)); it != mappings_.end())
        return it->second;
    // The exact key is known to be missing, so an evaluator key with this binding must have
    // another role. The scan is linear but runs only on the failure path.
    for (const auto& [key, executor] : mappings_) {
        if (!key.identity_finalizer && key.evaluator_binding_id == binding)
            return fail(lowering(fmt::format(
                "prepared direct-template mapping for evaluator binding {} has a role mismatch; expected {}", binding,
                direct_executor_role_display(role))));
    }
    return fail(lowering(fmt::format("prepared direct-template catalog has no {} mapping for evaluator binding {}",
                                     direct_executor_role_display(role), binding)));
}

// Same lookup with the role fixed to Contribution. A binding that exists under another role gets
// the plain no-mapping error here, without the mismatch message.
Result<ResolvedDirectExecutor> PreparedDirectTemplateCatalog::contribution_executor(std::uint32_t binding) const {
    if (auto it = mappings_.find(DirectTemplateMappingKey::evaluator(Role::Contribution, binding));
        it != mappings_.end())
        return it->second;
    return fail(lowering(
        fmt::format("prepared direct-template catalog has no Contribution mapping for evaluator binding {}", binding)));
}

// Returns only the ID, since build accepts no permutation but {0, 1} for the identity key.
Result<std::uint32_t> PreparedDirectTemplateCatalog::identity_finalizer_executor() const {
    if (auto it = mappings_.find(DirectTemplateMappingKey::identity()); it != mappings_.end())
        return it->second.direct_executor_id;
    return fail(lowering("prepared direct-template catalog has no generic identity-finalizer binding"));
}

Result<std::uint32_t> read_parent_component_count(const json::Value& entry, std::string_view label, std::size_t index) {
    return json_u32_value(entry, fmt::format("{} parent component {}", label, index));
}

// Verifies the shape fields of a template and returns nothing but success or the first error;
// read_template reads the values it keeps again afterwards.
Status read_direct_template_executor(const json::Object& object, std::string_view t) {
    const std::uint32_t arity = CORVESTA_TRY(json_u32_field(object, "parent_arity", fmt::format("{} parent arity", t)));
    const auto counts =
        CORVESTA_TRY(json_array_field(object, "parent_component_counts", fmt::format("{} parent component counts", t)));
    // An arity of 2 needs exactly two counts; an arity of 0 goes with an empty array.
    if (counts.size() != arity)
        return fail_invalid_argument(fmt::format("{} parent component counts do not match parent arity", t));
    for (std::size_t k = 0; k < counts.size(); ++k) {
        if (CORVESTA_TRY(read_parent_component_count(counts[k], t, k)) == 0)
            return fail_invalid_argument(fmt::format("{} parent component {} is empty", t, k));
    }
    // These may be zero; they only have to be present as u32 values.
    for (std::string_view name : {"coupling_slot_count", "momentum_operand_count", "parameter_slot_count"})
        (void)CORVESTA_TRY(json_u32_field(object, name, fmt::format("{} {}", t, name)));
    if (CORVESTA_TRY(json_u32_field(object, "destination_component_count",
                                    fmt::format("{} destination component count", t))) == 0)
        return fail_invalid_argument(fmt::format("{} destination component count must be positive", t));
    const std::uint32_t alignment =
        CORVESTA_TRY(json_u32_field(object, "alignment_bytes", fmt::format("{} alignment", t)));
    // A power of two shares no bits with its predecessor: 64 & 63 is 0, but 48 & 47 is 32. Zero
    // would slip through the mask, hence the separate test.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        return fail_invalid_argument(fmt::format("{} alignment must be a positive power of two", t));
    const std::string ids_label = fmt::format("{} semantic template IDs", t);
    const auto ids = CORVESTA_TRY(json_array_field(object, "semantic_template_ids", ids_label));
    CORVESTA_TRY(expect_nonempty_json_strings(ids, ids_label));
    // Each executor serves at least one semantic template, each named once and
    // in byte order, so two catalogues naming the same set digest alike.
    if (ids.empty()) return fail_invalid_argument(fmt::format("{} must not be empty", ids_label));
    for (std::size_t k = 1; k < ids.size(); ++k) {
        // Strict comparison rejects equal neighbours as well as descending ones. Dereferencing
        // as_string relies on the string check made above.
        if (!(*ids[k - 1].as_string() < *ids[k].as_string()))
            return fail_invalid_argument(fmt::format("{} must be sorted and unique", ids_label));
    }
    return {};
}

// Reads the catalog text and ties it to the three digests the caller supplies: the kernel pack,
// the recurrence template catalog and the compiled model.
Result<DirectTemplateCatalog> read_direct_template_catalog(std::string_view text,
                                                           const Sha256Digest& requested_pack_digest,
                                                           const Sha256Digest& template_catalog_digest,
                                                           const Sha256Digest& compiled_model_digest) {
    if (text.empty()) return fail_invalid_argument("direct-template catalog JSON must not be empty");
    auto parsed = json::parse_value(text);
    if (!parsed)
        return fail_invalid_argument(
            fmt::format("direct-template catalog is not valid JSON: {}", parsed.error().message));
    // The object pointers and string views taken below refer into this value, so the parse result
    // has to live until the function returns.
    const json::Value& value = *parsed;
    // The value is written out again and compared byte for byte, so a document with the same
    // content in another spelling or layout is refused.
    const std::string canonical = CORVESTA_TRY(canonical_json_bytes(value, kCatalogLabel));
    if (canonical != text) return fail_invalid_argument("direct-template catalog JSON is not canonical ASCII JSON");

    const json::Object* object = CORVESTA_TRY(expect_json_object(value, kCatalogLabel));
    CORVESTA_TRY(check_json_object_fields(*object, kCatalogFields, {}, kCatalogLabel));
    CORVESTA_TRY(expect_json_string_constant(*object, "abi", kDirectTemplateAbi, kCatalogLabel));
    CORVESTA_TRY(expect_json_string_constant(*object, "backend_abi", kDirectBackendAbi, kCatalogLabel));
    CORVESTA_TRY(expect_json_string_constant(*object, "canonicalization_abi", kCanonicalJsonAbi, kCatalogLabel));

    DirectTemplateCatalog out;
    out.catalog_digest = CORVESTA_TRY(digest_member(*object, "catalog_digest", "direct-template catalog digest"));
    // First the catalog must agree with its own digest; only then are the digests it declares
    // compared with the caller's.
    const Sha256Digest computed = CORVESTA_TRY(
        json_object_digest_without_field(value, "catalog_digest", "direct-template catalog semantic payload"));
    if (computed != out.catalog_digest)
        return fail_integrity("direct-template catalog digest does not match its canonical payload");
    out.prepared_kernel_pack_digest = CORVESTA_TRY(
        digest_member(*object, "prepared_kernel_pack_digest", "direct-template prepared-kernel pack digest"));
    if (out.prepared_kernel_pack_digest != requested_pack_digest)
        return fail_integrity("direct-template catalog prepared-kernel pack digest does not match the requested pack");
    if (CORVESTA_TRY(digest_member(*object, "recurrence_template_catalog_digest",
                                   "direct-template semantic catalog digest")) != template_catalog_digest)
        return fail_integrity("direct-template catalog does not match the authenticated recurrence template");
    if (CORVESTA_TRY(digest_member(*object, "compiled_model_digest", "direct-template compiled-model digest")) !=
        compiled_model_digest)
        return fail_integrity("direct-template catalog does not match the authenticated compiled model");
    (void)CORVESTA_TRY(
        digest_member(*object, "prepared_kernel_contract_digest", "direct-template prepared-kernel contract digest"));
    (void)CORVESTA_TRY(
        digest_member(*object, "prepared_kernel_payload_digest", "direct-template prepared-kernel payload digest"));
    (void)CORVESTA_TRY(
        digest_member(*object, "optimization_settings_digest", "direct-template optimization-settings digest"));

    CatalogPolicy policy;
    policy.backend = CORVESTA_TRY(json_string_field(*object, "backend", "direct-template backend"));
    if (policy.backend != "jit" && policy.backend != "cpp" && policy.backend != "asm")
        return fail_invalid_argument(
            fmt::format("direct-template catalog has unsupported backend {}", quoted_text(policy.backend)));
    policy.target_triple =
        CORVESTA_TRY(json_nonempty_string_field(*object, "target_triple", "direct-template target triple"));
    policy.portable = CORVESTA_TRY(json_bool_field(*object, "portable", "direct-template portable flag"));
    policy.optimization_level =
        CORVESTA_TRY(json_u32_field(*object, "optimization_level", "direct-template optimization level"));
    // jit requires the portable flag and level 2. cpp and asm require the flag to be off, while
    // their level is free and only has to match in the templates.
    if (policy.backend == "jit") {
        if (!policy.portable || policy.optimization_level != 2)
            return fail_invalid_argument("prepared direct JIT catalogs must use portable TarnEx O2");
    } else if (policy.portable) {
        return fail_invalid_argument("prepared direct C++/ASM catalogs must be target-native");
    }

    const auto templates = CORVESTA_TRY(json_array_field(*object, "templates", "direct-template templates"));
    if (templates.empty()) return fail_invalid_argument("direct-template executor catalog must not be empty");
    out.executors.reserve(templates.size());
    std::vector<DirectTemplateMapping> mappings;
    mappings.reserve(templates.size());
    std::set<std::uint32_t> kernel_ids;
    bool identity_seen = false;
    // The index doubles as the expected executor ID, so entries must be read in array order.
    for (std::size_t i = 0; i < templates.size(); ++i)
        mappings.push_back(CORVESTA_TRY(read_template(templates[i], i, policy, out, kernel_ids, identity_seen)));
    // Runs after the loop because repeated keys and role conflicts can only be judged across all
    // the mappings together.
    out.prepared = CORVESTA_TRY(PreparedDirectTemplateCatalog::build(out.catalog_digest, mappings));
    // Counts distinct kernels: templates using kernels 4, 4 and 9 give 2.
    out.prepared_kernel_count = kernel_ids.size();
    return out;
}

}  // namespace corvesta::recurrence
