/*
 * Validates the metadata of a prepared kernel pack: its scalar kernels, their four-lane block
 * variants, and the payload paths they name. The raw JSON object of an evaluator is held to an
 * exact set of members, stripped of those that only the pack uses, and then read into a runtime
 * descriptor, from which capabilities, input and output lengths and payload paths are taken. The
 * pack-only members are checked on the raw object instead. No state is kept between calls, and
 * each check stops at its first failure. Smaller checks for the eager inspection summary and the
 * executor roles stand at the end.
 */
#include "core/engine/kernel_pack/eager_manifest.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/artifact/text_forms.hpp"
#include "core/evaluator/payload_paths.hpp"
#include "core/foundations/digest_checks.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/evaluator/tarnex_plane.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::eager_manifest {

namespace {

using evaluator::CapabilitySet;
using evaluator::EvaluatorShape;

constexpr std::string_view kJitSettingsBackend = "jit";
constexpr std::string_view kCompiledSettingsBackend = "compiled-complex";
// The plane-application check and the raw optimization_level members are both held to this one
// value, so the two cannot drift apart.
constexpr std::uint64_t kPortableOptimizationLevel = 2;
constexpr std::string_view kEagerDirectArenaCapability = "eager-direct-arena-v1";
// As the source ABI of a direct table, this text selects the native branch, with a library and
// strides; the TarnEx plane ABI selects the branch with a descriptor file.
constexpr std::string_view kNativeDirectTableAbi = "pyvorantel-eager-native-direct-table-v1";

// The member sets of an f64 evaluator manifest by kind, in byte order;
// "direct_table" is the one optional member.
constexpr std::string_view kCompiledMembers[] = {
    "backend",      "build_timing", "direct_table", "evaluator_state_path", "function_name", "input_len",   "kind",
    "library_path", "number_type",  "output_len",   "runtime_capability",   "settings",      "source_path",
};
// These names are compared as a set, so a member added to or dropped from the JIT manifest must be
// changed here too, or every such kernel is refused.
constexpr std::string_view kJitMembers[] = {
    "application_abi",
    "application_path",
    "backend",
    "batch_layout",
    "build_timing",
    "compiler_type",
    "direct_table",
    "element_layout",
    "endianness",
    "evaluator_state_path",
    "evaluator_state_runtime_capability",
    "input_len",
    "kind",
    "label",
    "optimization_level",
    "output_len",
    "plane_application",
    "required_defuns",
    "runtime_capability",
    "settings",
    "translation_mode",
    "word_bits",
};

// The pack members that are not part of the runtime descriptor.
constexpr std::string_view kJitPackMembers[] = {"backend", "label", "settings", "build_timing", "direct_table"};
// Because source_path is removed here, the descriptor no longer carries it, and
// read_prepared_f64_evaluator_manifest has to resolve that path from the raw object.
constexpr std::string_view kCompiledPackMembers[] = {"backend", "settings", "source_path", "build_timing",
                                                     "direct_table"};
// This list does not name direct_table, so a variant that carries one hands it on to the
// descriptor reader.
constexpr std::string_view kVariantPackMembers[] = {"backend", "label", "settings", "build_timing"};

// What a pack backend demands of each of its kernels. The cpp and asm rows share kind and
// evaluator backend, so only the capability tells a kernel of one from a kernel of the other.
struct BackendRow {
    std::string_view backend;
    std::string_view kind;
    std::string_view evaluator_backend;
    std::string_view capability;
};
// The jit row must stay first: check_prepared_kernel_variants takes its capability by index 0.
constexpr BackendRow kBackendTable[] = {
    {"jit", kJitEvaluatorKind, kJitSettingsBackend, "tarnex.application.complex-f64.v1"},
    {"cpp", kCompiledEvaluatorKind, kCompiledSettingsBackend, "symbolica.compiled-cpp.complex-f64.v1"},
    {"asm", kCompiledEvaluatorKind, kCompiledSettingsBackend, "symbolica.compiled-asm.complex-f64.v1"},
};

using artifact::text_forms::quoted_list;

// Takes the result of a find call directly: a missing member and a value that is not an unsigned
// integer both count as not portable.
bool is_portable_level(const json::Value* v) noexcept {
    const std::uint64_t* u = v != nullptr ? v->as_u64() : nullptr;
    return u != nullptr && *u == kPortableOptimizationLevel;
}

// Every member a number whose binary64 value is finite and not negative
// (negative zero passes).
bool build_timings_are_sound(const json::Object& timing) noexcept {
    // An empty timing object passes, since there is no member to refuse. Text, a negative number
    // or a value that overflows to infinity makes the whole object fail.
    for (const json::Member& m : timing.members()) {
        double d = 0.0;
        if (!m.value.is_number() || !m.value.to_f64(d) || !std::isfinite(d) || d < 0.0) return false;
    }
    return true;
}

// Null stands both for a missing member and for one of another type, so the callers' messages have
// to fit either case. The pointer refers into the given object and must not outlive it.
const json::Object* object_member(const json::Object& o, std::string_view key) noexcept {
    const json::Value* v = o.find(key);
    return v != nullptr ? v->as_object() : nullptr;
}

// As with object_member, null covers absence and a wrong type alike. Empty text is returned as
// found; require_string_field is the one that refuses it.
const std::string* string_member(const json::Object& o, std::string_view key) noexcept {
    const json::Value* v = o.find(key);
    return v != nullptr ? v->as_string() : nullptr;
}

// Whether the pack's dependency ABIs declare `abi` as its TarnEx application ABI.
bool pack_declares_tarnex_abi(const PreparedKernelPackManifest& pack, std::string_view abi) noexcept {
    // Dependency ABIs that are not an object count as declaring nothing, which the callers report
    // as an ABI mismatch.
    const json::Object* dependencies = pack.dependency_abis.as_object();
    if (dependencies == nullptr) return false;
    const std::string* declared = string_member(*dependencies, "tarnex_application");
    return declared != nullptr && *declared == abi;
}

// Works on a copy because the raw manifest is still needed whole: settings, timings and the direct
// table are read from it by other checks.
json::Value without_members(const json::Object& object, std::span<const std::string_view> removed) {
    json::Object copy = object;
    for (std::string_view key : removed) copy.erase(key);
    return json::Value(std::move(copy));
}

// The pointer borrows from the kernel's manifest, so the kernel must outlive each use of it.
Result<const json::Object*> f64_evaluator_object(const PreparedKernelManifest& kernel) {
    const json::Object* object = kernel.f64_evaluator_manifest.as_object();
    if (object == nullptr)
        return fail_artifact(
            fmt::format("prepared kernel {} f64 evaluator manifest must be an object", kernel.kernel_id));
    return object;
}

// Shared by the member check and the plane reader, so that a pack without the plane application
// gets the same advice whichever of them meets it first.
CorvestaError predates_plane_application(std::uint32_t kernel_id) {
    return CorvestaError::compatibility(fmt::format(
        "prepared JIT kernel {} predates the TarnEx plane-application ABI; regenerate the prepared model", kernel_id));
}

}  // namespace

// The optional members are those that depend on the source ABI. Reading the record accepts their
// absence, and parse_eager_direct_table_manifest then decides which of them must be there.
const json::Record<EagerDirectTableManifest>& json_record(json::Tag<EagerDirectTableManifest>) {
    using M = EagerDirectTableManifest;
    using json::optional;
    using json::required;
    // A local static is built once, on the first call, and the returned reference stays valid for
    // the rest of the program.
    static const json::Record<M> r("EagerDirectTableManifest",
                                   {
                                       required("capability", &M::capability),
                                       required("source_application_abi", &M::source_application_abi),
                                       required("descriptor_abi", &M::descriptor_abi),
                                       required("binding_abi", &M::binding_abi),
                                       optional("descriptor_path", &M::descriptor_path),
                                       optional("descriptor_size_bytes", &M::descriptor_size_bytes),
                                       optional("descriptor_sha256", &M::descriptor_sha256),
                                       optional("library_path", &M::library_path),
                                       optional("function_name", &M::function_name),
                                       optional("evaluator_state_sha256", &M::evaluator_state_sha256),
                                       optional("invocation_stride", &M::invocation_stride),
                                       optional("attachment_stride", &M::attachment_stride),
                                       optional("simd_lane_width", &M::simd_lane_width),
                                       optional("instruction_count", &M::instruction_count),
                                       optional("temporary_count", &M::temporary_count),
                                       required("input_complex_count", &M::input_complex_count),
                                       required("output_complex_count", &M::output_complex_count),
                                   });
    return r;
}

// A missing member, a value that is not text and an empty text all give the same error. The text
// is returned as a copy, so it does not depend on the object's lifetime.
Result<std::string> require_string_field(const json::Object& object, std::string_view key, std::uint32_t kernel_id) {
    const std::string* s = string_member(object, key);
    if (s == nullptr || s->empty())
        return fail_artifact(
            fmt::format("prepared kernel {} evaluator field {} must be a nonempty string", kernel_id, key));
    return *s;
}

// Serves both evaluator kinds, not the JIT one alone. It compares member names only, never their
// values: a JIT object passes with all 22 names or with the 21 left without direct_table, and one
// unknown or missing name refuses it.
Status read_prepared_jit_kernel(std::uint32_t kernel_id, std::string_view kind, const json::Object& object) {
    std::span<const std::string_view> expected;
    if (kind == kJitEvaluatorKind) {
        // Tested before the sets are compared, so that a pack without this member is told to
        // regenerate instead of getting a list of mismatched fields.
        if (!object.contains("plane_application")) return fail(predates_plane_application(kernel_id));
        expected = kJitMembers;
    } else if (kind == kCompiledEvaluatorKind) {
        expected = kCompiledMembers;
    } else {
        return fail_compatibility(fmt::format("prepared kernel {} has unsupported evaluator kind {}", kernel_id, kind));
    }
    // The sets hold views of the object's keys and of the constant tables, so nothing is copied
    // and they must not outlive the object. Being ordered, they also give the error text a stable
    // order.
    std::set<std::string_view> present;
    for (const json::Member& m : object.members()) present.insert(m.key);
    std::set<std::string_view> full(expected.begin(), expected.end());
    std::set<std::string_view> without_direct_table = full;
    without_direct_table.erase("direct_table");
    if (present != full && present != without_direct_table)
        return fail_artifact(fmt::format("prepared kernel {} evaluator fields {} do not match {}", kernel_id,
                                         quoted_list(present, '{', '}'), quoted_list(full, '{', '}')));
    return {};
}

// Reads the plane application and then holds its metadata to the given counts and the portable
// level. A read failure is reworded as a Compatibility error with advice to regenerate, while an
// error of the second step is passed on unchanged.
Status read_prepared_plane_application(std::uint32_t kernel_id, const json::Object& object, std::uint64_t input_count,
                                       std::uint64_t output_count) {
    // The absence has to be handled here as well, because both callers run this before the member
    // set of the object is compared.
    const json::Value* member = object.find("plane_application");
    if (member == nullptr) return fail(predates_plane_application(kernel_id));
    auto app = evaluator::read_tarnex_plane_application_value(*member);
    if (!app)
        return fail_compatibility(fmt::format(
            "prepared JIT kernel {} has invalid TarnEx plane-application metadata; regenerate the prepared model: {}",
            kernel_id, app.error().to_string()));
    return evaluator::validate_tarnex_plane_application_metadata(*app, input_count, output_count,
                                                                 kPortableOptimizationLevel);
}

// Produces the runtime descriptor of a scalar kernel from its raw object. The exact member set is
// proved before anything is stripped, so an unknown member is reported with the full list and
// never reaches the descriptor reader.
Result<EvaluatorManifest> parse_prepared_kernel_f64_evaluator(const PreparedKernelManifest& kernel) {
    const std::uint32_t id = kernel.kernel_id;
    const json::Object* object = CORVESTA_TRY(f64_evaluator_object(kernel));
    const std::string* kind = string_member(*object, "kind");
    if (kind == nullptr)
        return fail_artifact(fmt::format("prepared kernel {} f64 evaluator kind must be a nonempty string", id));
    // Choosing the removal list also settles the kind: beyond this point it is one of the two
    // known ones, which read_prepared_f64_evaluator_manifest relies on when it dereferences the
    // kind without a test.
    std::span<const std::string_view> removed;
    if (*kind == kJitEvaluatorKind) removed = kJitPackMembers;
    else if (*kind == kCompiledEvaluatorKind) removed = kCompiledPackMembers;
    else
        return fail_compatibility(
            fmt::format("prepared kernel {} has unsupported f64 evaluator kind {}", id, quoted_text(*kind)));
    CORVESTA_TRY(read_prepared_jit_kernel(id, *kind, *object));
    // Whatever kind of error the reader gives, it is reported as a Serialization error that names
    // the kernel and keeps the reader's text.
    auto descriptor = evaluator::read_evaluator_manifest_content(without_members(*object, removed));
    if (!descriptor)
        return fail_serialization(fmt::format("prepared kernel {} has invalid runtime evaluator metadata: {}", id,
                                              descriptor.error().to_string()));
    return std::move(*descriptor);
}

// The counterpart of parse_prepared_kernel_f64_evaluator for block variants. Only the JIT kind is
// accepted, so a compiled evaluator is refused before its members are looked at, and every message
// names the variant beside its base kernel.
Result<EvaluatorManifest> read_prepared_kernel_kind(const PreparedKernelVariantManifest& variant) {
    const std::uint32_t id = variant.base_kernel_id;
    const std::string& vid = variant.variant_id;
    const json::Object* object = variant.f64_evaluator_manifest.as_object();
    if (object == nullptr)
        return fail_artifact(
            fmt::format("prepared kernel {} variant {} evaluator manifest must be an object", id, vid));
    const std::string* kind = string_member(*object, "kind");
    if (kind == nullptr)
        return fail_artifact(
            fmt::format("prepared kernel {} variant {} evaluator kind must be a nonempty string", id, vid));
    if (*kind != kJitEvaluatorKind)
        return fail_compatibility(
            fmt::format("prepared kernel {} variant {} has unsupported evaluator kind {}", id, vid, *kind));
    CORVESTA_TRY(read_prepared_jit_kernel(id, *kind, *object));
    auto descriptor = evaluator::read_evaluator_manifest_content(without_members(*object, kVariantPackMembers));
    if (!descriptor)
        return fail_serialization(
            fmt::format("prepared kernel {} variant {} has invalid runtime evaluator metadata: {}", id, vid,
                        descriptor.error().to_string()));
    return std::move(*descriptor);
}

// Reads the direct table of a kernel in stages: presence, record form, ABI names, the members its
// source ABI requires, and last the input and output counts. Absence is an error here, so a caller
// for whom the table is optional must test for it first.
Result<EagerDirectTableManifest> parse_eager_direct_table_manifest(const PreparedKernelManifest& kernel) {
    const std::uint32_t id = kernel.kernel_id;
    const json::Object* object = CORVESTA_TRY(f64_evaluator_object(kernel));
    const json::Value* member = object->find("direct_table");
    if (member == nullptr)
        return fail_compatibility(fmt::format(
            "prepared eager kernel {} predates {}; regenerate the artifact with the current `pyvorantel generate`", id,
            quoted_text(kEagerDirectArenaCapability)));
    auto table = json::read_value_as<EagerDirectTableManifest>(*member);
    if (!table)
        return fail_serialization(fmt::format("prepared eager kernel {} has invalid DirectTable metadata: {}", id,
                                              table.error().to_string()));
    const EagerDirectTableManifest& t = *table;
    const bool jit_source = t.source_application_abi == evaluator::kTarnexPlaneApplicationAbi;
    const bool native_source = t.source_application_abi == kNativeDirectTableAbi;
    // Beyond this test a table that is not a JIT source is a native one, so the plain else below
    // is enough.
    if (t.capability != kEagerDirectArenaCapability || !(jit_source || native_source) ||
        t.descriptor_abi != "pyvorantel-eager-plane-table-descriptor-v1" ||
        t.binding_abi != "pyvorantel-eager-plane-table-binding-v2")
        return fail_compatibility(fmt::format(
            "prepared eager kernel {} has an unsupported DirectTable ABI contract; regenerate the artifact with the "
            "current `pyvorantel generate`",
            id));
    if (jit_source) {
        if (!t.descriptor_path || t.descriptor_path->empty())
            return fail_artifact(fmt::format("prepared eager kernel {} DirectTable descriptor path is empty", id));
        if (!t.descriptor_size_bytes || *t.descriptor_size_bytes == 0)
            return fail_artifact(fmt::format("prepared eager kernel {} DirectTable descriptor must not be empty", id));
        // Only the form of the digest text is checked; no descriptor bytes are read here to
        // compare with it.
        CORVESTA_TRY(check_lower_hex_sha256(t.descriptor_sha256.value_or(""), "eager DirectTable descriptor digest"));
    } else {
        // Each optional is tested before it is dereferenced, so the order within the chain
        // matters. Both strides must be nonzero and the lane width exactly 2 or 4; a width of 1 or
        // 8 is reported as incomplete, just like an absent one.
        const bool complete = t.library_path && !t.library_path->empty() && t.function_name &&
                              !t.function_name->empty() && t.invocation_stride && *t.invocation_stride != 0 &&
                              t.attachment_stride && *t.attachment_stride != 0 && t.simd_lane_width &&
                              (*t.simd_lane_width == 2 || *t.simd_lane_width == 4);
        if (!complete)
            return fail_artifact(fmt::format("prepared eager kernel {} native DirectTable metadata is incomplete", id));
        CORVESTA_TRY(check_lower_hex_sha256(t.evaluator_state_sha256.value_or(""),
                                            "eager native DirectTable evaluator-state digest"));
    }
    // Both source kinds come through here. The counts are compared one to one with the arities: a
    // kernel of input arity 12 needs an input_complex_count of 12, not 24 for real and imaginary
    // parts.
    if (t.input_complex_count != kernel.input_arity || t.output_complex_count != kernel.output_arity)
        return fail_integrity(fmt::format("prepared eager kernel {} DirectTable I/O ({}, {}) does not match ({}, {})",
                                          id, t.input_complex_count, t.output_complex_count, kernel.input_arity,
                                          kernel.output_arity));
    return std::move(*table);
}

// Holds one scalar kernel to its pack. The raw members come first, then the descriptor read from
// them, then the rules of the kind, and last the link to the exact evaluator state. A failure in a
// helper returns at once with the helper's own error.
Status check_prepared_pack_backends(const PreparedKernelManifest& kernel, const PreparedKernelPackManifest& pack) {
    const std::uint32_t id = kernel.kernel_id;
    const json::Object* object = CORVESTA_TRY(f64_evaluator_object(kernel));
    const std::string kind = CORVESTA_TRY(require_string_field(*object, "kind", id));
    const std::string backend = CORVESTA_TRY(require_string_field(*object, "backend", id));

    // The row is chosen by the pack, not by the kernel, so a kernel of another backend shows up as
    // a mismatch against the row and not as a different valid choice.
    const BackendRow* row = nullptr;
    for (const BackendRow& r : kBackendTable)
        if (r.backend == pack.backend) row = &r;
    if (row == nullptr) return fail_artifact(fmt::format("unsupported prepared backend {}", pack.backend));
    if (kind != row->kind || backend != row->evaluator_backend)
        return fail_integrity(
            fmt::format("prepared kernel {} evaluator ({}, {}) does not match pack backend {}, expected ({}, {})", id,
                        kind, backend, pack.backend, row->kind, row->evaluator_backend));

    const json::Value* settings = object->find("settings");
    if (settings == nullptr)
        return fail_artifact(fmt::format("prepared kernel {} evaluator lacks settings metadata", id));
    // Settings are compared as whole JSON values, so a difference in any nested member refuses the
    // kernel.
    if (!(*settings == pack.optimization_settings))
        return fail_integrity(fmt::format("prepared kernel {} evaluator settings do not match its pack", id));

    const json::Object* timing = object_member(*object, "build_timing");
    if (timing == nullptr)
        return fail_artifact(fmt::format("prepared kernel {} evaluator build_timing must be an object", id));
    if (!build_timings_are_sound(*timing))
        return fail_artifact(
            fmt::format("prepared kernel {} evaluator build timings must be finite nonnegative numbers", id));

    const bool jit = kind == kJitEvaluatorKind;
    // Runs before the descriptor is parsed, so a missing or unreadable plane application is
    // reported with the advice to regenerate and not as a mismatch of members.
    if (jit) CORVESTA_TRY(read_prepared_plane_application(id, *object, kernel.input_arity, kernel.output_arity));

    const EvaluatorManifest descriptor = CORVESTA_TRY(parse_prepared_kernel_f64_evaluator(kernel));
    const CapabilitySet capabilities = CORVESTA_TRY(evaluator::evaluator_runtime_capabilities(descriptor));
    // The size is tested first because an empty set has no first element to read. A second
    // capability is refused even if the expected one is present.
    if (capabilities.size() != 1 || *capabilities.begin() != row->capability)
        return fail_integrity(
            fmt::format("prepared kernel {} pack backend {} declares evaluator capabilities {}, expected {}", id,
                        pack.backend, quoted_list(capabilities, '{', '}'), row->capability));
    // These lengths come from the descriptor, so this catches an evaluator whose own input and
    // output disagree with the kernel record, even when the plane application agreed with it.
    const EvaluatorShape shape = CORVESTA_TRY(evaluator::serialized_evaluator_shape(descriptor));
    if (shape.input_len != kernel.input_arity || shape.output_len != kernel.output_arity)
        return fail_integrity(fmt::format("prepared kernel {} evaluator I/O ({}, {}) does not match ({}, {})", id,
                                          shape.input_len, shape.output_len, kernel.input_arity, kernel.output_arity));

    if (jit) {
        CORVESTA_TRY(require_string_field(*object, "label", id));
        const std::string abi = CORVESTA_TRY(require_string_field(*object, "application_abi", id));
        // The ABI must agree with the pack's own dependency record, so a JIT kernel cannot be
        // paired with a pack that declares a different TarnEx application ABI.
        if (!pack_declares_tarnex_abi(pack, abi))
            return fail_compatibility(
                fmt::format("prepared kernel {} TarnEx application ABI does not match its pack", id));
        if (!is_portable_level(object->find("optimization_level")))
            return fail_compatibility(fmt::format("prepared kernel {} must use portable TarnEx optimization level {}",
                                                  id, kPortableOptimizationLevel));
        // For a JIT kernel the table is optional, but once present it must agree with the plane
        // application as well, since both describe the same evaluator.
        if (object->contains("direct_table")) {
            const EagerDirectTableManifest table = CORVESTA_TRY(parse_eager_direct_table_manifest(kernel));
            const json::Object* plane = object_member(*object, "plane_application");
            if (plane == nullptr)
                return fail_compatibility(fmt::format(
                    "prepared eager JIT kernel {} predates the TarnEx plane-application ABI; regenerate the prepared model",
                    id));
            // This lambda and the next treat a missing member and one of another type as a plain
            // false, so each such defect ends in the single incompatibility error below.
            const auto text_is = [&](std::string_view key, std::string_view wanted) {
                const std::string* s = string_member(*plane, key);
                return s != nullptr && *s == wanted;
            };
            const auto count_is = [&](std::string_view key, std::uint64_t wanted) {
                const json::Value* v = plane->find(key);
                const std::uint64_t* u = v != nullptr ? v->as_u64() : nullptr;
                return u != nullptr && *u == wanted;
            };
            const std::string* path_text = string_member(*plane, "application_path");
            // The source ABI test refuses a JIT kernel that carries a native table, which the
            // table parser alone accepts. The path is tested for null before it is read, so that
            // order must stay.
            const bool compatible = table.source_application_abi == evaluator::kTarnexPlaneApplicationAbi &&
                                    text_is("application_abi", evaluator::kTarnexPlaneApplicationAbi) &&
                                    text_is("storage_abi", evaluator::kTarnexApplicationStorageAbi) &&
                                    path_text != nullptr && !path_text->empty() &&
                                    count_is("input_complex_count", shape.input_len) &&
                                    count_is("output_complex_count", shape.output_len) &&
                                    is_portable_level(plane->find("optimization_level"));
            if (!compatible)
                return fail_compatibility(
                    fmt::format("prepared eager JIT kernel {} has an incompatible TarnEx plane application", id));
        }
    } else {
        CORVESTA_TRY(require_string_field(*object, "source_path", id));
        // A native kernel must have a table: the parser refuses its absence, and the test that
        // follows refuses a table whose source is a TarnEx plane application.
        const EagerDirectTableManifest table = CORVESTA_TRY(parse_eager_direct_table_manifest(kernel));
        if (table.source_application_abi != kNativeDirectTableAbi)
            return fail_compatibility(
                fmt::format("prepared native kernel {} does not provide a native eager DirectTable", id));
    }

    const std::string* state_text = string_member(*object, "evaluator_state_path");
    // The two paths are compared as text, without normalising them, so two spellings of one
    // location count as different.
    if (state_text == nullptr || *state_text != kernel.exact_evaluator_state_path)
        return fail_integrity(
            fmt::format("prepared kernel {} exact evaluator state does not match its f64 evaluator fallback", id));
    return {};
}

// Absent optional members are written as null, so every input has the same five members. The
// result feeds the input contract digest, so a renamed member, or one left out instead of null,
// changes digests that variants already store.
json::Value prepared_kernel_inputs_to_json(std::span<const kernel_pack::PreparedKernelInputManifest> inputs) {
    json::Array out;
    out.reserve(inputs.size());
    for (const auto& input : inputs) {
        json::Object o;
        o.insert_or_assign("role", json::Value(input.role));
        o.insert_or_assign("component", json::Value(std::uint64_t{input.component}));
        o.insert_or_assign("symbol", json::Value(input.symbol));
        o.insert_or_assign("model_parameter_name",
                           input.model_parameter_name ? json::Value(*input.model_parameter_name) : json::Value());
        o.insert_or_assign("model_parameter_index", input.model_parameter_index
                                                        ? json::Value(std::uint64_t{*input.model_parameter_index})
                                                        : json::Value());
        out.push_back(json::Value(std::move(o)));
    }
    return json::Value(std::move(out));
}

namespace {

json::Value string_array(std::span<const std::string> texts) {
    json::Array a;
    a.reserve(texts.size());
    for (const std::string& t : texts) a.push_back(json::Value(t));
    return json::Value(std::move(a));
}

}  // namespace

// Computes the four digests that tie a block variant to its scalar kernel. A variant stores them
// as they were when it was made, so a change to the member names or to the grouping here makes
// existing variants fail their check.
PreparedScalarContractDigests prepared_scalar_contract_digests(const PreparedKernelManifest& kernel,
                                                               const PreparedKernelPackManifest& pack) {
    json::Object expression;
    expression.insert_or_assign("exact_expressions", string_array(kernel.exact_expressions));
    json::Object input;
    input.insert_or_assign("input_arity", json::Value(kernel.input_arity));
    input.insert_or_assign("input_layout", string_array(kernel.input_layout));
    input.insert_or_assign("input_contracts", prepared_kernel_inputs_to_json(kernel.input_contracts));
    json::Object output;
    output.insert_or_assign("output_arity", json::Value(std::uint64_t{kernel.output_arity}));
    output.insert_or_assign("output_layout", string_array(kernel.output_layout));
    // The braces fill the result by position, in the order expression, input contract, output
    // contract, optimization settings. The settings are digested as they stand, without a wrapping
    // object.
    return {
        json::canonical_manifest_line_sha256(json::Value(std::move(expression))),
        json::canonical_manifest_line_sha256(json::Value(std::move(input))),
        json::canonical_manifest_line_sha256(json::Value(std::move(output))),
        json::canonical_manifest_line_sha256(pack.optimization_settings),
    };
}

std::vector<std::string> prepared_lane_layout(std::span<const std::string> scalar_layout) {
    std::vector<std::string> out;
    out.reserve(scalar_layout.size() * 4);
    // The lane is the outer loop, which gives the lane-major order that variants must declare. A
    // layout of x and y becomes lane:0:x, lane:0:y, lane:1:x and so on up to lane:3:y, eight names
    // in all.
    for (int lane = 0; lane < 4; ++lane)
        for (const std::string& name : scalar_layout) out.push_back(fmt::format("lane:{}:{}", lane, name));
    return out;
}

// Proves that a block variant is four independent lanes of its base kernel. The first half
// compares the records: ABI, backend, proof, arities, layouts and digests. The second half puts
// the variant's own evaluator object through much the same checks as a scalar JIT kernel.
Status check_prepared_kernel_variants(const PreparedKernelVariantManifest& variant,
                                      const PreparedKernelPackManifest& pack,
                                      const PreparedKernelManifest& base_kernel) {
    const std::uint32_t id = variant.base_kernel_id;
    const auto integrity = [id](std::string_view ending) {
        return fail_integrity(fmt::format("prepared kernel {} {}", id, ending));
    };
    // Only this one form of block is supported. The factor of four is also written into
    // prepared_lane_layout and the arity test below, so another block size would need changes in
    // all three places.
    if (variant.variant_abi != "pyvorantel-prepared-kernel-variant-v2" || variant.variant_id != "independent-block-4" ||
        variant.kind != "independent-block" || variant.block_size != 4 || variant.lane_layout != "lane-major")
        return fail_compatibility(fmt::format(
            "prepared kernel {} has unsupported block variant metadata; regenerate the artifact with the current "
            "`pyvorantel generate`",
            id));
    if (pack.backend != "jit" || variant.backend != pack.backend)
        return integrity("block variant backend does not match its JIT pack");
    // One input of any other role is enough to refuse the variant. The test is true for an empty
    // contract list, so it says nothing about how many currents there are.
    const bool current_only =
        std::all_of(base_kernel.input_contracts.begin(), base_kernel.input_contracts.end(),
                    [](const auto& input) { return input.role == "left-current" || input.role == "right-current"; });
    if (base_kernel.contract_kind != "vertex" ||
        !kernel_pack::prepared_kernel_kind_current_block(base_kernel.proof_classes) || !current_only)
        return integrity("block variant lacks its current-only vertex proof");
    // A lane stride equal to the arity and four lanes of it; the product is
    // compared by division so that a huge stride cannot wrap.
    const auto four_lanes = [](std::uint64_t arity, std::uint64_t stride) {
        // Base arity 12 asks for a variant arity of 48: the remainder is 0 and 48 / 4 is 12. The
        // remainder test is needed because integer division alone would also accept 50, as 50 / 4
        // is 12 too.
        return arity % 4 == 0 && arity / 4 == stride;
    };
    if (variant.base_canonical_signature != base_kernel.canonical_signature ||
        variant.input_lane_stride != base_kernel.input_arity ||
        variant.output_lane_stride != base_kernel.output_arity ||
        !four_lanes(variant.input_arity, variant.input_lane_stride) ||
        !four_lanes(variant.output_arity, variant.output_lane_stride))
        return integrity("block variant does not match its scalar arities");
    // Whole lists are compared, so the names and their order both count, not just the length that
    // the arities already fix.
    if (variant.input_layout != prepared_lane_layout(base_kernel.input_layout) ||
        variant.output_layout != prepared_lane_layout(base_kernel.output_layout))
        return integrity("block variant has an incompatible lane layout");
    // Recomputed from the base kernel and the pack as they are now, so a scalar kernel whose
    // expressions or contracts changed without its variant is noticed.
    const PreparedScalarContractDigests digests = prepared_scalar_contract_digests(base_kernel, pack);
    if (digests.expression != variant.base_expression_digest ||
        digests.input_contract != variant.base_input_contract_digest ||
        digests.output_contract != variant.base_output_contract_digest ||
        digests.optimization_settings != variant.optimization_settings_digest)
        return integrity("block variant digest does not match its scalar contract");

    const json::Object* object = variant.f64_evaluator_manifest.as_object();
    if (object == nullptr) return fail_artifact("prepared block evaluator manifest must be an object");
    const std::string kind = CORVESTA_TRY(require_string_field(*object, "kind", id));
    // Tested before read_prepared_kernel_kind, which also demands this kind, so a wrong one is
    // reported here as an Integrity error and not as a Compatibility one.
    if (kind != kJitEvaluatorKind) return integrity("block evaluator does not match its JIT pack");
    const std::string backend = CORVESTA_TRY(require_string_field(*object, "backend", id));
    const json::Value* settings = object->find("settings");
    if (backend != kJitSettingsBackend || settings == nullptr || !(*settings == pack.optimization_settings))
        return integrity("block evaluator does not match its JIT pack");
    if (!is_portable_level(object->find("optimization_level")))
        return fail_compatibility(
            fmt::format("prepared kernel {} block evaluator must use portable TarnEx optimization level {}", id,
                        kPortableOptimizationLevel));
    const json::Object* timing = object_member(*object, "build_timing");
    if (timing == nullptr) return fail_artifact("prepared block build_timing must be an object");
    if (!build_timings_are_sound(*timing))
        return fail_artifact("prepared block build timings must be finite nonnegative numbers");
    CORVESTA_TRY(require_string_field(*object, "label", id));
    // The path has to be present and nonempty but is not compared with the base kernel's exact
    // state path, as it is for scalar kernels.
    CORVESTA_TRY(require_string_field(*object, "evaluator_state_path", id));
    // The counts passed are the variant's, four times those of the base kernel: a base with 12
    // inputs needs a plane application with 48.
    CORVESTA_TRY(read_prepared_plane_application(id, *object, variant.input_arity, variant.output_arity));
    const std::string abi = CORVESTA_TRY(require_string_field(*object, "application_abi", id));
    if (!pack_declares_tarnex_abi(pack, abi))
        return fail_compatibility(
            fmt::format("prepared kernel {} block evaluator TarnEx ABI does not match its pack", id));
    const EvaluatorManifest descriptor = CORVESTA_TRY(read_prepared_kernel_kind(variant));
    const CapabilitySet capabilities = CORVESTA_TRY(evaluator::evaluator_runtime_capabilities(descriptor));
    // Index 0 is the jit row of the table. As for scalar kernels, the size is tested first so that
    // the first element exists when it is read.
    if (capabilities.size() != 1 || *capabilities.begin() != kBackendTable[0].capability)
        return integrity("block evaluator has incompatible capabilities");
    const EvaluatorShape shape = CORVESTA_TRY(evaluator::serialized_evaluator_shape(descriptor));
    if (shape.input_len != variant.input_arity || shape.output_len != variant.output_arity)
        return fail_integrity(fmt::format("prepared kernel {} block evaluator I/O ({}, {}) does not match ({}, {})", id,
                                          shape.input_len, shape.output_len, variant.input_arity,
                                          variant.output_arity));
    return {};
}

Status read_prepared_f64_evaluator_manifest(const artifact::LoadedArtifact& artifact,
                                            const std::filesystem::path& payload_root,
                                            const PreparedKernelPackManifest& pack) {
    // A named local, because the map is passed on by reference and must live until the other
    // overload returns. An artifact without a payload map is read as one with no entries.
    const artifact::PayloadMap empty;
    return read_prepared_f64_evaluator_manifest(artifact.root, artifact.payloads ? *artifact.payloads : empty,
                                                artifact.evaluator_payload_container.get(), payload_root, pack);
}

// Resolves every payload path that the pack's kernels and variants name, against the inventory and
// the container. Paths are taken relative to the payload root, which must lie inside the artifact
// root. The first path that does not resolve ends the walk.
Status read_prepared_f64_evaluator_manifest(const std::filesystem::path& artifact_root,
                                            const artifact::PayloadMap& inventory, const QelbinContainer* container,
                                            const std::filesystem::path& payload_root,
                                            const PreparedKernelPackManifest& pack) {
    // The relative payload root: the payload root with the artifact root
    // removed from its front, whole components compared (the artifact
    // model's one rule for that, whatever separators either path carries).
    auto relative = artifact::resolve_evaluator_payload_path(artifact_root, payload_root);
    if (!relative) {
        // The cause is recognised by its exact text, so rewording that message in the resolver
        // would make an escaping root be reported as a UTF-8 problem.
        if (relative.error().message == "evaluator payload path escapes the artifact root")
            return fail_security("prepared kernel payload root escapes the verified artifact");
        // A relative root that is not UTF-8 makes every joined path so.
        return fail_security("evaluator-state path is not valid UTF-8");
    }
    const std::string base = std::move(*relative);

    const auto resolve = [&](std::string_view path) {
        return evaluator::resolve_evaluator_state_path(inventory, container, base, path);
    };
    for (const PreparedKernelManifest& kernel : pack.kernels) {
        const std::uint32_t id = kernel.kernel_id;
        // The resolved path is dropped; only whether it resolves matters here.
        CORVESTA_TRY(resolve(kernel.exact_evaluator_state_path));
        const EvaluatorManifest descriptor = CORVESTA_TRY(parse_prepared_kernel_f64_evaluator(kernel));
        CORVESTA_TRY(evaluator::check_evaluator_payload_paths(inventory, container, base, descriptor));
        // parse_prepared_kernel_f64_evaluator proved an object with a known kind.
        const json::Object& object = *kernel.f64_evaluator_manifest.as_object();
        const std::string& kind = *object.find("kind")->as_string();
        // Collects the paths that were stripped before the descriptor was read. The check above
        // cannot see them, so without this list a missing source or table file would go unnoticed.
        std::vector<std::string> direct;
        if (kind == kCompiledEvaluatorKind) {
            direct.push_back(CORVESTA_TRY(require_string_field(object, "source_path", id)));
            // A compiled kernel whose direct table is absent or not an object adds no library path
            // here; check_prepared_pack_backends is the function that demands the table.
            if (const json::Object* table = object_member(object, "direct_table"))
                direct.push_back(CORVESTA_TRY(require_string_field(*table, "library_path", id)));
        } else if (const json::Value* table_value = object.find("direct_table")) {
            const json::Object* table = table_value->as_object();
            if (table == nullptr)
                return fail_artifact(fmt::format("prepared kernel {} DirectTable metadata must be an object", id));
            // A descriptor path takes precedence: when both members exist, the library path is not
            // looked at. A member of the wrong type is an error and does not fall through to the
            // next choice.
            if (const json::Value* descriptor_path = table->find("descriptor_path")) {
                const std::string* s = descriptor_path->as_string();
                if (s == nullptr)
                    return fail_artifact(
                        fmt::format("prepared kernel {} DirectTable descriptor path must be text", id));
                direct.push_back(*s);
            } else if (const json::Value* library_path = table->find("library_path")) {
                const std::string* s = library_path->as_string();
                if (s == nullptr)
                    return fail_artifact(fmt::format("prepared kernel {} DirectTable library path must be text", id));
                direct.push_back(*s);
            } else {
                return fail_artifact(fmt::format("prepared kernel {} DirectTable has no payload path", id));
            }
        }
        // Resolving waits until all the raw members of this kernel are read, so a malformed table
        // is reported before a path that does not resolve.
        for (const std::string& path : direct) CORVESTA_TRY(resolve(path));
    }
    for (const PreparedKernelVariantManifest& variant : pack.kernel_variants) {
        // Variants contribute only the paths held in their descriptor. Their lane layout and
        // digests are not examined here, as that is the work of check_prepared_kernel_variants.
        const EvaluatorManifest descriptor = CORVESTA_TRY(read_prepared_kernel_kind(variant));
        CORVESTA_TRY(evaluator::check_evaluator_payload_paths(inventory, container, base, descriptor));
    }
    return {};
}

// The ABI names are tested before the contents, so a summary of another version is reported as
// incompatible and not as one with a wrong process or model.
Status check_eager_inspection_summary(const EagerV3InspectionSummary& summary, std::string_view process_id) {
    if (summary.execution_mode != "eager" || summary.eager_plan_abi != "pyvorantel-eager-plan-v3" ||
        summary.runtime_layout_abi != "pyvorantel-eager-runtime-layout-v1")
        return fail_compatibility("eager inspection summary ABI does not match plan-v3");
    if (summary.process_id != process_id)
        return fail_integrity("eager inspection process id does not match its execution manifest");
    if (summary.model_name.empty()) return fail_artifact("eager inspection model name must not be empty");
    // Selector work is optional, and a summary without it passes. When present, it is judged
    // against the counts of this same summary.
    if (summary.selector_work) return check_eager_selector_work(*summary.selector_work, summary);
    return {};
}

Status check_eager_selector_work(const EagerV3SelectorWork& w, const EagerV3InspectionSummary& summary) {
    if (w.abi != "pyvorantel-eager-selector-work-v1")
        return fail_compatibility("eager selector-work summary ABI is unsupported");
    // The contracted count must equal the plan's, while the selected-flow and all-flow counts may
    // be smaller. With a plan count of 10, the counts 10, 4 and 10 pass, but 9, 4 and 9 fail on
    // the first and 10, 11 and 10 on the second.
    const auto family = [](std::uint64_t contracted, std::uint64_t selected, std::uint64_t all, std::uint64_t plan) {
        return contracted == plan && selected <= plan && all <= plan;
    };
    if (!family(w.contracted_current_count, w.selected_flow_current_count, w.all_flow_current_count,
                summary.current_count) ||
        !family(w.contracted_evaluation_count, w.selected_flow_evaluation_count, w.all_flow_evaluation_count,
                summary.invocation_count) ||
        !family(w.contracted_attachment_count, w.selected_flow_attachment_count, w.all_flow_attachment_count,
                summary.attachment_count))
        return fail_integrity("eager selector-work counts exceed or disagree with the persisted plan");
    return {};
}

// Maps an executor role to the name of the operation it performs: contribution gives add, and
// closure gives closure-add. The match is exact, so different case or extra spaces are refused as
// unsupported.
Result<std::string> read_direct_arena_executor_role(std::string_view role) {
    constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
        {"source", "initialize"},
        {"contribution", "add"},
        {"finalization", "finalize-in-place"},
        {"closure", "closure-add"},
    };
    for (const auto& [name, operation] : kRoles)
        if (name == role) return std::string(operation);
    return fail_compatibility(fmt::format("unsupported Direct-Arena executor role {}", role));
}

}  // namespace corvesta::eager_manifest
