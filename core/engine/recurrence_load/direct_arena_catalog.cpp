/*
 * Reads the catalog of direct templates stored as JSON in a prepared kernel pack, proves it
 * against the pack and the expected digests, and binds its templates into a pool of executors. The
 * JSON tables come first and define which members must be present; parsing then checks identity,
 * policy, the canonical digest and each template in turn. Binding walks the proven templates in id
 * order and sends each to an intrinsic kernel, a JIT application or a function of a native
 * library. The pool's per-template lists grow together, so a template's position is its executor
 * id throughout. A failure at any step returns an error and no pool.
 */
#include "core/engine/recurrence_load/direct_arena_catalog.hpp"

#include <bit>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/evaluator/tarnex_plane.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/digest_checks.hpp"
#include "core/recurrence/direct_backend/intrinsic_selection.hpp"
#include "core/recurrence/direct_backend/plane_binding.hpp"

namespace corvesta {

// ---------------------------------------------------------------------------
// Records

namespace {

using json::defaulted;
using json::required;

// A variant read as a struct behind its tag, its members' table named
// "Enum::Variant". The table is made on the first call and lives as long as
// the process, as the variant's reading steps need; each pair of types is
// declared once, in its enumeration's table below.
template <class T, class V>
json::TaggedVariant<T> members_variant(std::string_view tag, std::string_view name,
                                       std::initializer_list<json::Field<V>> fields) {
    static const json::Record<V> members(name, fields, {.struct_variant = true});
    return json::struct_variant<T, V>(tag, members);
}

}  // namespace

const json::TaggedEnum<RecurrenceDirectParameterBindingManifest>& json_tagged_enum(
    json::Tag<RecurrenceDirectParameterBindingManifest>) {
    using T = RecurrenceDirectParameterBindingManifest;
    using Plane = DirectPlaneParameterBinding;
    using Scalar = DirectScalarParameterBinding;
    // Both variants carry just an index, so the "kind" tag alone decides what it counts into:
    // input planes for "plane", scalar projections for "scalar". read_native_exact_scalar and
    // jit_plane_tables depend on that distinction.
    static const json::TaggedEnum<T> e(
        "RecurrenceDirectParameterBindingManifest", "kind",
        {members_variant<T, Plane>("plane", "RecurrenceDirectParameterBindingManifest::Plane",
                                   {required("index", &Plane::index)}),
         members_variant<T, Scalar>("scalar", "RecurrenceDirectParameterBindingManifest::Scalar",
                                    {required("index", &Scalar::index)})});
    return e;
}

const json::TaggedEnum<RecurrenceDirectPlaneProjectionManifest>& json_tagged_enum(
    json::Tag<RecurrenceDirectPlaneProjectionManifest>) {
    using T = RecurrenceDirectPlaneProjectionManifest;
    using Parent = DirectParentCurrentProjection;
    using Momentum = DirectMomentumProjection;
    using Current = DirectDestinationCurrentProjection;
    using Amplitude = DirectDestinationAmplitudeProjection;
    // These four kinds are the ones jit_plane_tables converts into row handles. A new kind needs a
    // branch there as well, because its final branch takes whatever remains to be a destination
    // amplitude.
    static const json::TaggedEnum<T> e(
        "RecurrenceDirectPlaneProjectionManifest", "kind",
        {members_variant<T, Parent>("parent-current", "RecurrenceDirectPlaneProjectionManifest::ParentCurrent",
                                    {required("parent", &Parent::parent), required("component", &Parent::component),
                                     required("imaginary", &Parent::imaginary)}),
         members_variant<T, Momentum>(
             "momentum", "RecurrenceDirectPlaneProjectionManifest::Momentum",
             {required("operand", &Momentum::operand), required("lorentz_component", &Momentum::lorentz_component)}),
         members_variant<T, Current>(
             "destination-current", "RecurrenceDirectPlaneProjectionManifest::DestinationCurrent",
             {required("component", &Current::component), required("imaginary", &Current::imaginary)}),
         members_variant<T, Amplitude>(
             "destination-amplitude", "RecurrenceDirectPlaneProjectionManifest::DestinationAmplitude",
             {required("component", &Amplitude::component), required("imaginary", &Amplitude::imaginary)})});
    return e;
}

const json::TaggedEnum<RecurrenceDirectScalarProjectionManifest>& json_tagged_enum(
    json::Tag<RecurrenceDirectScalarProjectionManifest>) {
    using T = RecurrenceDirectScalarProjectionManifest;
    using ExactFactor = DirectExactFactorProjection;
    using Parameter = DirectParameterProjection;
    using Literal = DirectLiteralProjection;
    using Scale = DirectIntrinsicScaleProjection;
    // A literal carries its value as a number, whereas an intrinsic scale carries its constants as
    // bit fields and may leave out the parameter index. An absent index is passed on by
    // bind_intrinsic_template as the flag false with index 0, so it stays distinct from a real
    // index 0.
    static const json::TaggedEnum<T> e(
        "RecurrenceDirectScalarProjectionManifest", "kind",
        {members_variant<T, ExactFactor>("exact-factor", "RecurrenceDirectScalarProjectionManifest::ExactFactor",
                                         {required("imaginary", &ExactFactor::imaginary)}),
         members_variant<T, Parameter>(
             "parameter", "RecurrenceDirectScalarProjectionManifest::Parameter",
             {required("index", &Parameter::index), required("imaginary", &Parameter::imaginary)}),
         members_variant<T, Literal>("literal", "RecurrenceDirectScalarProjectionManifest::Literal",
                                     {required("value", &Literal::value)}),
         members_variant<T, Scale>("intrinsic-scale-v1", "RecurrenceDirectScalarProjectionManifest::IntrinsicScale",
                                   {required("constant_real_bits", &Scale::constant_real_bits),
                                    required("constant_imag_bits", &Scale::constant_imag_bits),
                                    defaulted("parameter_index", &Scale::parameter_index)})});
    return e;
}

const json::Record<RecurrenceDirectPayloadBindingManifest>& json_record(
    json::Tag<RecurrenceDirectPayloadBindingManifest>) {
    using B = RecurrenceDirectPayloadBindingManifest;
    // The defaulted members depend on the kind of binding: an intrinsic names a runtime template,
    // while a prepared call names a kernel, a source application and, for a native library, an
    // entry point. Reading therefore accepts their absence, and the binding functions below test
    // for the ones they need.
    static const json::Record<B> r(
        "RecurrenceDirectPayloadBindingManifest",
        {required("abi", &B::abi),
         required("kind", &B::kind),
         required("payload_digest", &B::payload_digest),
         defaulted("prepared_kernel_id", &B::prepared_kernel_id),
         defaulted("runtime_template", &B::runtime_template),
         required("payload_paths", &B::payload_paths),
         defaulted("source_application_path", &B::source_application_path),
         defaulted("source_application_sha256", &B::source_application_sha256),
         defaulted("source_application_abi", &B::source_application_abi),
         defaulted("direct_application_abi", &B::direct_application_abi),
         defaulted("native_entry_point", &B::native_entry_point),
         defaulted("role", &B::role),
         defaulted("destination_operation", &B::destination_operation),
         required("exact_factor_scalar_slots", &B::exact_factor_scalar_slots),
         required("state_plane_indices", &B::state_plane_indices),
         required("parameter_bindings", &B::parameter_bindings),
         required("input_plane_count", &B::input_plane_count),
         required("scalar_input_count", &B::scalar_input_count),
         required("output_alias_inputs", &B::output_alias_inputs),
         required("contribution_parent_permutation", &B::contribution_parent_permutation),
         required("input_plane_projections", &B::input_plane_projections),
         required("scalar_projections", &B::scalar_projections),
         defaulted("intrinsic_contract_digest", &B::intrinsic_contract_digest),
         defaulted("prepared_template_semantic_digest", &B::prepared_template_semantic_digest)});
    return r;
}

const json::Record<RecurrenceDirectTemplateManifest>& json_record(json::Tag<RecurrenceDirectTemplateManifest>) {
    using T = RecurrenceDirectTemplateManifest;
    // Nothing here is defaulted, so a template that lacks a member fails while the catalog is
    // read, before the validation below sees it.
    static const json::Record<T> r("RecurrenceDirectTemplateManifest",
                                   {required("abi", &T::abi),
                                    required("template_id", &T::template_id),
                                    required("direct_executor_id", &T::direct_executor_id),
                                    required("evaluator_binding_id", &T::evaluator_binding_id),
                                    required("evaluator_resolver_key", &T::evaluator_resolver_key),
                                    required("role", &T::role),
                                    required("parent_arity", &T::parent_arity),
                                    required("parent_component_counts", &T::parent_component_counts),
                                    required("destination_component_count", &T::destination_component_count),
                                    required("momentum_operand_count", &T::momentum_operand_count),
                                    required("destination_operation", &T::destination_operation),
                                    required("coupling_slot_count", &T::coupling_slot_count),
                                    required("parameter_slot_count", &T::parameter_slot_count),
                                    required("semantic_template_ids", &T::semantic_template_ids),
                                    required("exact_expression_digest", &T::exact_expression_digest),
                                    required("payload_binding", &T::payload_binding),
                                    required("backend", &T::backend),
                                    required("target_triple", &T::target_triple),
                                    required("portable", &T::portable),
                                    required("optimization_level", &T::optimization_level),
                                    required("alignment_bytes", &T::alignment_bytes),
                                    required("simd_axis", &T::simd_axis),
                                    required("destination_aliasing", &T::destination_aliasing),
                                    required("semantic_digest", &T::semantic_digest)});
    return r;
}

const json::Record<RecurrenceDirectTemplateCatalogManifest>& json_record(
    json::Tag<RecurrenceDirectTemplateCatalogManifest>) {
    using C = RecurrenceDirectTemplateCatalogManifest;
    // The catalog_digest member is computed over the other members of this object, so it has to be
    // taken out before the digest is recomputed. Adding a member changes what the digest covers.
    static const json::Record<C> r(
        "RecurrenceDirectTemplateCatalogManifest",
        {required("abi", &C::abi), required("backend_abi", &C::backend_abi),
         required("canonicalization_abi", &C::canonicalization_abi), required("backend", &C::backend),
         required("target_triple", &C::target_triple), required("portable", &C::portable),
         required("optimization_level", &C::optimization_level),
         required("compiled_model_digest", &C::compiled_model_digest),
         required("recurrence_template_catalog_digest", &C::recurrence_template_catalog_digest),
         required("prepared_kernel_pack_digest", &C::prepared_kernel_pack_digest),
         required("prepared_kernel_contract_digest", &C::prepared_kernel_contract_digest),
         required("prepared_kernel_payload_digest", &C::prepared_kernel_payload_digest),
         required("optimization_settings_digest", &C::optimization_settings_digest),
         required("templates", &C::templates), required("catalog_digest", &C::catalog_digest)});
    return r;
}

// ---------------------------------------------------------------------------
// Validation

namespace {

namespace backend = recurrence::direct_backend;
using Kernels = std::map<std::uint32_t, const kernel_pack::PreparedKernelManifest*>;

// These strings are compared for exact equality, so a catalog written under another version string
// is refused rather than read approximately.
constexpr std::string_view kTemplateAbi = "pyvorantel-recurrence-direct-template-v1";
constexpr std::string_view kBackendAbi = "corvesta.recurrence-direct-backend.v1";
constexpr std::string_view kCanonicalAbi = "pyvorantel-canonical-json-v1";
constexpr std::string_view kPortableTarget = "tarnex-storage-v3-portable";
constexpr std::string_view kIdentityFinalizer = "corvesta.identity-finalize-in-place.v1";

// "jit" is deliberately absent: its templates take a separate binding path.
bool native_backend(std::string_view b) { return b == "cpp" || b == "asm"; }

// The load-time proof of a template's payload binding, the one every reader
// of direct templates runs. (The template's backend equals the catalogue's:
// the policy check ran.)
Status check_payload_binding(const json::Value& element, const Kernels& kernels) {
    // Stands in for an element that is not an object, so that the binding check always gets an
    // object to refer to. Being static, it outlives the reference passed on.
    static const json::Object empty;
    const json::Object* object = element.as_object();
    // Runs on the raw JSON element rather than the typed template. The callback lets the check
    // look up a kernel's evaluator manifest by id and answers null for an id the pack does not
    // have.
    return backend::bind_recurrence_plane_binding_v2(
        object != nullptr ? object->find("payload_binding") : nullptr, object != nullptr ? *object : empty,
        [&](std::uint32_t id) -> const json::Value* {
            const auto kernel = kernels.find(id);
            return kernel == kernels.end() ? nullptr : &kernel->second->f64_evaluator_manifest;
        });
}

// Goes from cheap comparisons to the payload-binding proof, so that proof runs on a template whose
// policy, shape, digests and role have already been accepted. `element` must be the raw JSON of
// the same template as `t`; the caller pairs them by position.
Status validate_direct_arena_template(const RecurrenceDirectTemplateManifest& t, const json::Value& element,
                                      const RecurrenceDirectTemplateCatalogManifest& catalog, const Kernels& kernels) {
    if (t.abi != kTemplateAbi || t.backend != catalog.backend || t.target_triple != catalog.target_triple ||
        t.portable != catalog.portable || t.optimization_level != catalog.optimization_level)
        return fail_integrity("Direct-Arena template policy does not match its catalog");
    // One component count is needed for each parent: arity 2 with counts {4, 4} passes, arity 2
    // with {4} does not. The single-bit test accepts powers of two and also refuses 0, so an
    // alignment of 64 passes and 48 fails.
    bool shape = !t.template_id.empty() && !t.evaluator_resolver_key.empty() && !t.semantic_template_ids.empty() &&
                 t.parent_arity == t.parent_component_counts.size() && t.destination_component_count != 0 &&
                 std::has_single_bit(t.alignment_bytes) && t.simd_axis == "points-contiguous";
    // Folded into the same flag, so a parent with zero components gets the same error as the other
    // shape faults.
    for (const std::uint32_t c : t.parent_component_counts) shape = shape && c != 0;
    if (!shape) return fail_artifact("Direct-Arena template has an invalid shape or SIMD contract");
    // A strict comparison of neighbours proves order and uniqueness in one pass: {"a", "b"}
    // passes, while {"b", "a"} and {"a", "a"} fail. A list of one id needs no comparison, and an
    // empty list was refused above.
    for (std::size_t i = 1; i < t.semantic_template_ids.size(); ++i)
        if (!(t.semantic_template_ids[i - 1] < t.semantic_template_ids[i]))
            return fail_integrity("Direct-Arena semantic template IDs must be sorted and unique");
    CORVESTA_TRY(check_lower_hex_sha256(t.exact_expression_digest, "Direct-Arena exact-expression digest"));
    CORVESTA_TRY(check_lower_hex_sha256(t.semantic_digest, "Direct-Arena template digest"));
    // The role's one destination operation, from the role table the
    // executors are bound by; an unknown role has none.
    const auto role = backend::parse_direct_arena_executor_role(t.role);
    // Aliasing is tied to the role in both directions: a finalization template must declare it,
    // and a template of another role must not.
    if (!role || !backend::check_direct_arena_destination_operation(*role, t.destination_operation) ||
        t.destination_aliasing != (t.role == "finalization"))
        return fail_integrity("Direct-Arena destination operation or aliasing does not match its role");
    return check_payload_binding(element, kernels);
}

// A provenance that is not an object, a missing key and a value that is not a string all count as
// unequal, so absent provenance cannot pass for a match.
bool provenance_text_equals(const json::Value& provenance, std::string_view key, std::string_view expected) {
    const json::Object* o = provenance.as_object();
    const json::Value* v = o != nullptr ? o->find(key) : nullptr;
    return v != nullptr && v->is_string() && *v->as_string() == expected;
}

}  // namespace

// Checks in widening steps: the ABI strings, the form of the digests, the identity against the
// caller's expectations and the pack, the target policy, the digest over the content, and last the
// templates one by one. Later steps build on earlier ones, for instance the per-template policy
// check compares with catalog values already matched to the pack. The kernel pack is read and not
// changed.
Result<RecurrenceDirectTemplateCatalogManifest> parse_prepared_direct_arena_template_catalog(
    const kernel_pack::PreparedKernelPackManifest& pack, std::string_view text, std::string_view expected_pack,
    std::string_view expected_catalog) {
    const auto parse_error = [](const json::JsonReadError& e) {
        return CorvestaError::serialization(
            fmt::format("could not parse prepared Direct-Arena recurrence template catalog: {}", e.to_string()));
    };
    // The parsed value is kept beside the typed catalog, because both the canonical digest and the
    // payload-binding check work on the JSON itself.
    auto value = json::parse_value_detailed(text);
    if (!value) return fail(parse_error(value.error()));
    auto read = json::read_value_as<RecurrenceDirectTemplateCatalogManifest>(*value);
    if (!read) return fail(parse_error(read.error()));
    RecurrenceDirectTemplateCatalogManifest catalog = std::move(*read);

    if (catalog.abi != kTemplateAbi || catalog.backend_abi != kBackendAbi ||
        catalog.canonicalization_abi != kCanonicalAbi)
        return fail_compatibility("prepared Direct-Arena recurrence catalog has an unsupported ABI");
    CORVESTA_TRY(check_lower_hex_sha256(catalog.catalog_digest, "Direct-Arena catalog digest"));
    CORVESTA_TRY(check_lower_hex_sha256(catalog.prepared_kernel_pack_digest, "Direct-Arena prepared-pack digest"));
    CORVESTA_TRY(check_lower_hex_sha256(catalog.compiled_model_digest, "Direct-Arena compiled-model digest"));
    CORVESTA_TRY(check_lower_hex_sha256(catalog.recurrence_template_catalog_digest,
                                        "Direct-Arena recurrence-template catalog digest"));
    CORVESTA_TRY(check_lower_hex_sha256(catalog.prepared_kernel_contract_digest,
                                        "Direct-Arena prepared-kernel contract digest"));
    CORVESTA_TRY(
        check_lower_hex_sha256(catalog.prepared_kernel_payload_digest, "Direct-Arena prepared-kernel payload digest"));
    CORVESTA_TRY(
        check_lower_hex_sha256(catalog.optimization_settings_digest, "Direct-Arena optimization-settings digest"));
    // Ties the text to the artifact that asked for it: a well-formed catalog belonging to a
    // different pack is refused here, even though its own digest would agree with its content.
    if (catalog.catalog_digest != expected_catalog || catalog.prepared_kernel_pack_digest != expected_pack)
        return fail_integrity("prepared Direct-Arena catalog identity does not match the recurrence artifact");
    // The pack has to name both digests as well, so the artifact, the pack and the catalog must
    // agree pairwise.
    if (!provenance_text_equals(pack.provenance, "prepared_kernel_pack_digest", expected_pack) ||
        !provenance_text_equals(pack.provenance, "direct_template_catalog_digest", expected_catalog))
        return fail_integrity("prepared kernel-pack provenance does not authenticate the Direct-Arena catalog");
    if (catalog.backend != pack.backend || catalog.target_triple != pack.target.target_triple ||
        catalog.portable != pack.target.portable)
        return fail_integrity("Direct-Arena catalog backend or target does not match its prepared kernel pack");
    // A JIT catalog is tied to one portable target and level 2, whereas any other backend must not
    // be portable. The backend name itself is judged later, by bind_prepared_call_template, and
    // just for templates that are prepared calls.
    if (catalog.backend == "jit") {
        if (catalog.target_triple != kPortableTarget || !catalog.portable || catalog.optimization_level != 2)
            return fail_compatibility("Direct-Arena JIT templates require portable TarnEx O2 applications");
    } else if (catalog.portable) {
        return fail_compatibility("Direct-Arena C++/ASM templates must be target-native");
    }
    if (!value->is_object()) return fail_artifact("Direct-Arena catalog must be an object");
    // The digest cannot cover itself, so it is erased from a copy. The original value stays whole,
    // since the template elements are taken from it further down.
    json::Value stripped = *value;
    stripped.as_object()->erase("catalog_digest");
    if (json::canonical_json_sha256_hex(stripped) != catalog.catalog_digest)
        return fail_integrity("Direct-Arena catalog digest does not match its canonical metadata");
    // An empty list is refused here, so a pool bound from an accepted catalog has at least one
    // template.
    if (catalog.templates.empty()) return fail_artifact("Direct-Arena template catalog is empty");
    const json::Value* templates = value->as_object()->find("templates");
    const json::Array* elements = templates != nullptr ? templates->as_array() : nullptr;
    if (elements == nullptr) return fail_artifact("Direct-Arena templates must be an array");
    // The loop below pairs typed template i with raw element i. Equal sizes make that indexing
    // valid.
    if (elements->size() != catalog.templates.size())
        return fail_integrity("Direct-Arena template count changed while parsing");
    // Holds pointers into pack.kernels, so the pack must stay in place while the map is used. If a
    // kernel id were repeated, emplace would keep the first.
    Kernels kernels;
    for (const auto& k : pack.kernels) kernels.emplace(k.kernel_id, &k);
    std::set<std::string> template_ids;
    std::set<std::pair<std::string, std::uint32_t>> keys;
    for (std::size_t i = 0; i < catalog.templates.size(); ++i) {
        const RecurrenceDirectTemplateManifest& t = catalog.templates[i];
        // The id has to equal the position: ids 0, 1, 2 pass, while 0, 2 fail at position 1.
        // Binding relies on this, since it uses the position as the executor id.
        if (t.direct_executor_id != i) return fail_integrity("Direct-Arena executor IDs must be dense and zero-based");
        // Two separate rules share this error. The template id is unique by itself, while a
        // binding id may recur under a different role, because the second key is the pair of role
        // and binding id.
        if (!template_ids.insert(t.template_id).second || !keys.emplace(t.role, t.evaluator_binding_id).second)
            return fail_integrity("Direct-Arena template IDs and semantic binding keys must be unique");
        CORVESTA_TRY(validate_direct_arena_template(t, (*elements)[i], catalog, kernels));
    }
    return catalog;
}

// Leaves the catalog text in the pack, so it can be called repeatedly.
// bind_prepared_direct_arena_catalog, in contrast, takes the text out.
Result<RecurrenceDirectTemplateCatalogManifest> load_prepared_direct_arena_template_catalog(
    const kernel_pack::PreparedKernelPackManifest& pack, std::string_view expected_pack,
    std::string_view expected_catalog) {
    if (!pack.recurrence_direct_template)
        return fail_compatibility(
            "prepared model has no Direct-Arena recurrence template catalog; recompile the model");
    return parse_prepared_direct_arena_template_catalog(pack, *pack.recurrence_direct_template, expected_pack,
                                                        expected_catalog);
}

// ---------------------------------------------------------------------------
// Binding

namespace {

// The length is tested first so that a digest cut short is reported as such and not as bad
// hexadecimal. An all-zero digest is refused too, so a field that was never filled in does not
// become an identity in the pool.
Result<Sha256Digest> decode_direct_arena_sha256_hex(std::string_view text, std::string_view label) {
    if (text.size() != 64) return fail_artifact(fmt::format("{} is not a SHA-256 digest", label));
    const auto digest = parse_lower_hex_sha256(text);
    if (!digest) return fail_artifact(fmt::format("{} is not lowercase hexadecimal", label));
    if (is_all_zero(*digest)) return fail_artifact(fmt::format("{} must not be all zero", label));
    return *digest;
}

// The finite literal a native kernel's coupling input is bound to.
Result<double> read_native_exact_scalar(const RecurrenceDirectPayloadBindingManifest& b, std::size_t binding,
                                        const std::string& label) {
    // Follows two links: the parameter binding at `binding` must be a scalar, and its index must
    // lead to a literal projection. If binding 6 is scalar 2, the value is that of scalar
    // projection 2. An index past the end of either list becomes a null pointer and so an error,
    // not an out-of-range read.
    const auto* scalar = binding < b.parameter_bindings.size()
                             ? std::get_if<DirectScalarParameterBinding>(&b.parameter_bindings[binding])
                             : nullptr;
    if (scalar == nullptr) return fail_integrity(fmt::format("native Direct-Arena {} is not bound to a scalar", label));
    const auto* literal = scalar->index < b.scalar_projections.size()
                              ? std::get_if<DirectLiteralProjection>(&b.scalar_projections[scalar->index])
                              : nullptr;
    if (literal == nullptr)
        return fail_integrity(fmt::format("native Direct-Arena {} is not an immutable literal", label));
    // The value becomes part of the coupling that the exported symbol is checked against, so
    // infinities and NaN are stopped here.
    if (!std::isfinite(literal->value))
        return fail_integrity(fmt::format("native Direct-Arena {} is non-finite", label));
    return literal->value;
}

// The prepared call's coupling constant, from its "coupling-real" and
// "coupling-imag" inputs.
Result<std::optional<std::array<std::uint64_t, 2>>> native_coupling(const RecurrenceDirectPayloadBindingManifest& b,
                                                                    const kernel_pack::PreparedKernelManifest& kernel) {
    // Two optionals rather than two zeros, so that a missing input differs from one whose value is
    // 0, and a second occurrence of a role can be noticed.
    std::optional<double> real, imag;
    for (std::size_t i = 0; i < kernel.input_contracts.size(); ++i) {
        const std::string& role = kernel.input_contracts[i].role;
        if (role != "coupling-real" && role != "coupling-imag") continue;
        // Each kernel input takes two consecutive bindings, real lane first: input 3 reads
        // bindings 6 and 7. The loop index must therefore be the position in the full contract
        // list, which is why other roles are skipped rather than filtered out beforehand.
        const double value =
            CORVESTA_TRY(read_native_exact_scalar(b, 2 * i, fmt::format("kernel {} {} input", kernel.kernel_id, role)));
        const double lane = CORVESTA_TRY(read_native_exact_scalar(
            b, 2 * i + 1, fmt::format("kernel {} {} imaginary input", kernel.kernel_id, role)));
        // Each coupling input is itself one real number, holding either the real or the imaginary
        // part, so its own imaginary lane has to be zero. Dropping a nonzero lane silently would
        // change the coupling.
        if (lane != 0.0)
            return fail_integrity(fmt::format(
                "native Direct-Arena kernel {} coupling input has a nonzero imaginary scalar lane", kernel.kernel_id));
        std::optional<double>& slot = role == "coupling-real" ? real : imag;
        if (slot)
            return fail_integrity(fmt::format("native Direct-Arena kernel {} repeats {}", kernel.kernel_id, role));
        slot = value;
    }
    // No coupling input at all gives an empty result, which is different from a coupling of zero:
    // the symbol check sees the difference, and the bound executor is left without a coupling.
    if (!real && !imag) return std::optional<std::array<std::uint64_t, 2>>();
    // A part that has no input counts as 0.0. A kernel with just "coupling-real" bound to 1.0
    // gives the words 0x3FF0000000000000 and 0. Bit patterns keep the exact value, which a decimal
    // text might round.
    return std::optional<std::array<std::uint64_t, 2>>(std::array<std::uint64_t, 2>{
        std::bit_cast<std::uint64_t>(real.value_or(0.0)), std::bit_cast<std::uint64_t>(imag.value_or(0.0))});
}

// A library loaded by this binding pass and the digest of the bytes it was
// loaded from, so that templates sharing a library share its snapshot and
// each one's declared digest is still compared.
struct LoadedCatalogLibrary {
    // Null while the bytes are being checked, and set before the record enters the map, so an
    // entry found there has a loaded library.
    std::shared_ptr<evaluator::NativeEvaluatorLibrary> library;
    std::string sha256;
    std::string location;
};
using CatalogLibraries = std::map<std::string, LoadedCatalogLibrary, std::less<>>;

// The library bytes are compared with the template's declared digest as
// they are read, and the exported name proven, before anything is loaded.
Result<std::unique_ptr<BoundNativeExecutor>> bind_native_prepared_call(
    const RecurrenceDirectTemplateManifest& t, DirectExecutorRole role, const Kernels& kernels,
    const evaluator::EvaluatorPayloadContext& context, CatalogLibraries& libraries) {
    const RecurrenceDirectPayloadBindingManifest& b = t.payload_binding;
    // A payload binding leaves these members optional because intrinsics have no use for them, so
    // each one is tested here and gets its own message.
    if (!b.source_application_path) return fail_artifact("native Direct-Arena prepared call has no library payload");
    if (!b.native_entry_point) return fail_artifact("native Direct-Arena prepared call has no exported symbol");
    if (!b.prepared_kernel_id) return fail_artifact("native Direct-Arena prepared call has no kernel ID");
    const auto found = kernels.find(*b.prepared_kernel_id);
    if (found == kernels.end())
        return fail_integrity(fmt::format("native Direct-Arena prepared kernel {} is absent", *b.prepared_kernel_id));
    const kernel_pack::PreparedKernelManifest& kernel = *found->second;
    // Two bindings per kernel input, one for each lane: 6 inputs need 12 bindings. native_coupling
    // indexes by this layout, so the count is settled before it runs.
    const std::uint64_t expected_bindings = 2 * static_cast<std::uint64_t>(kernel.input_contracts.size());
    if (b.parameter_bindings.size() != expected_bindings)
        return fail_integrity(fmt::format("native Direct-Arena kernel {} has {} parameter bindings, expected {}",
                                          kernel.kernel_id, b.parameter_bindings.size(), expected_bindings));
    const auto coupling = CORVESTA_TRY(native_coupling(b, kernel));
    // The name is checked against role, kernel id and coupling together, so an entry point made
    // for a different coupling is refused while it is still only a string.
    CORVESTA_TRY(check_native_direct_arena_symbol(*b.native_entry_point, role, *b.prepared_kernel_id, coupling));

    // Keyed by the payload path, so the first template naming a library reads and loads it, and
    // later ones reuse the loaded copy.
    auto known = libraries.find(*b.source_application_path);
    if (known == libraries.end()) {
        const evaluator::EvaluatorPayloadLocation location =
            CORVESTA_TRY(evaluator::resolve_evaluator_payload_location(context, *b.source_application_path));
        // A path can resolve to other kinds of location, but a library is accepted only from the
        // payloads that are declared.
        if (!std::holds_alternative<evaluator::DeclaredPayloadLocation>(location))
            return fail_security(fmt::format("native Direct-Arena library {} is not a declared payload",
                                             quoted_text(*b.source_application_path)));
        const std::vector<std::uint8_t> bytes =
            CORVESTA_TRY(evaluator::read_evaluator_payload_bytes(context, location));
        LoadedCatalogLibrary read{nullptr, sha256_hex(bytes), evaluator::describe_evaluator_payload_location(location)};
        // Compares the digest of the very bytes that are loaded next. Reading the file again for
        // the load would open a gap in which its content could differ from what was checked.
        if (read.sha256 != *b.source_application_sha256)
            return fail_integrity(fmt::format("Direct-Arena source application {} has digest {}, expected {}",
                                              read.location, read.sha256, *b.source_application_sha256));
        read.library = CORVESTA_TRY(evaluator::load_native_library_snapshot(bytes, *b.source_application_path));
        // The record is added after the load has succeeded, so a failed load leaves no entry
        // behind.
        known = libraries.emplace(*b.source_application_path, std::move(read)).first;
    } else if (known->second.sha256 != *b.source_application_sha256) {
        return fail_integrity(fmt::format("Direct-Arena source application {} has digest {}, expected {}",
                                          known->second.location, known->second.sha256, *b.source_application_sha256));
    }
    void* symbol =
        CORVESTA_TRY(evaluator::resolve_native_direct_arena_symbol(*known->second.library, *b.native_entry_point));
    // The executor takes its own share of the library, because the map of libraries ends with the
    // binding pass while the symbol still points into the loaded code.
    auto bound =
        std::make_unique<BoundNativeExecutor>(BoundNativeExecutor{known->second.library, symbol, std::nullopt});
    // Turns the two words back into the doubles they came from, with no rounding on the way. An
    // executor without coupling inputs keeps the empty value set above.
    if (coupling)
        bound->coupling =
            std::array<double, 2>{std::bit_cast<double>((*coupling)[0]), std::bit_cast<double>((*coupling)[1])};
    return bound;
}

// The loader's tables of a proven prepared call: its projections as row
// handles and scalar sources.
Result<evaluator::RecurrencePlaneTables> jit_plane_tables(const RecurrenceDirectPayloadBindingManifest& b) {
    // Both lists are converted entry by entry in their stored order, because parameter bindings
    // refer to projections by position. Sorting or skipping an entry would make those indices
    // point to the wrong row.
    evaluator::RecurrencePlaneTables t;
    for (const auto& pb : b.parameter_bindings) {
        // The leading flag is true for a scalar and false for a plane, as both kinds reduce to a
        // bare index. {plane 0, plane 1, scalar 0} becomes {false, 0}, {false, 1}, {true, 0}.
        if (const auto* plane = std::get_if<DirectPlaneParameterBinding>(&pb))
            t.parameter_bindings.push_back({false, plane->index});
        else t.parameter_bindings.push_back({true, std::get<DirectScalarParameterBinding>(pb).index});
    }
    // The four kinds share one row shape, so members a kind lacks get a fixed filler: a momentum
    // row has no imaginary half and says false, and a destination row has no parent and says 0.
    // The handle kind tells the reader which members count.
    for (const auto& p : b.input_plane_projections) {
        if (const auto* parent = std::get_if<DirectParentCurrentProjection>(&p))
            t.input_plane_projections.push_back(
                {evaluator::RecurrenceRowHandle::Parent, parent->parent, parent->component, parent->imaginary});
        else if (const auto* m = std::get_if<DirectMomentumProjection>(&p))
            t.input_plane_projections.push_back(
                {evaluator::RecurrenceRowHandle::Momentum, m->operand, m->lorentz_component, false});
        else if (const auto* d = std::get_if<DirectDestinationCurrentProjection>(&p))
            t.input_plane_projections.push_back(
                {evaluator::RecurrenceRowHandle::CurrentDestination, 0, d->component, d->imaginary});
        else {
            const auto& a = std::get<DirectDestinationAmplitudeProjection>(p);
            t.input_plane_projections.push_back(
                {evaluator::RecurrenceRowHandle::AmplitudeDestination, 0, a.component, a.imaginary});
        }
    }
    // Scalar projections may be of kinds that the callable form does not take, so their conversion
    // can fail, and that failure is passed on.
    t.scalar_projections = CORVESTA_TRY(evaluator::convert_callable_scalar_projections(b.scalar_projections));
    t.output_alias_inputs = b.output_alias_inputs;
    return t;
}

// The image, read through the payload road with the digest the template
// declares and named by its plane-application metadata, loaded against the
// binding's tables.
Result<std::unique_ptr<recurrence::direct_backend::RecurrenceJitExecutor>> bind_jit_prepared_call(
    const RecurrenceDirectTemplateManifest& t, DirectExecutorRole role, const Kernels& kernels,
    const evaluator::EvaluatorPayloadContext& context) {
    const RecurrenceDirectPayloadBindingManifest& b = t.payload_binding;
    // All four members are tested at once, so the dereferences further down need no checks of
    // their own.
    if (!b.source_application_path || !b.source_application_sha256 || !b.source_application_abi ||
        !b.prepared_kernel_id)
        return fail_artifact("JIT Direct-Arena prepared call has no source application");
    const auto found = kernels.find(*b.prepared_kernel_id);
    if (found == kernels.end())
        return fail_integrity(fmt::format("JIT Direct-Arena prepared kernel {} is absent", *b.prepared_kernel_id));
    // A manifest that is not an object and one without the member both end as a null `member`, and
    // so in the same error.
    const json::Object* metadata = found->second->f64_evaluator_manifest.as_object();
    const json::Value* member = metadata != nullptr ? metadata->find("plane_application") : nullptr;
    if (member == nullptr) return fail_artifact("prepared JIT kernel has no TarnEx plane application");
    // The image's stored compression is compared with this flag, so it must
    // be stated, as a boolean, before anything else of the metadata is read.
    const json::Object* plane_object = member->as_object();
    const json::Value* compression = plane_object != nullptr ? plane_object->find("compression") : nullptr;
    // Absence and a wrong type are treated alike. Taking a default here would hide a pack prepared
    // without the setting, so the message asks for the model to be prepared again.
    if (compression == nullptr || !compression->is_bool())
        return fail_compatibility(fmt::format(
            "Direct-Arena prepared JIT kernel {} has no authenticated TarnEx compression setting; regenerate the prepared "
            "model",
            *b.prepared_kernel_id));
    auto plane = evaluator::read_tarnex_plane_application_value(*member);
    if (!plane)
        return fail_compatibility(fmt::format(
            "prepared JIT kernel {} has invalid TarnEx plane-application metadata; regenerate the prepared model: {}",
            *b.prepared_kernel_id, plane.error().to_string()));
    // Binding lists hold two entries for each value the application sees, so they are halved
    // before the comparison: 12 parameter bindings stand for 6 inputs.
    CORVESTA_TRY(evaluator::validate_tarnex_plane_application_metadata(*plane, b.parameter_bindings.size() / 2,
                                                                       b.output_alias_inputs.size() / 2, 2));
    // The path is stated twice, in the kernel's metadata and in the template's binding. They must
    // agree, because the compression flag comes from the first while the image and its digest come
    // from the second.
    if (plane->application_path != *b.source_application_path)
        return fail_integrity("Direct-Arena callable must reference exactly its source application");
    const evaluator::EvaluatorPayloadLocation location =
        CORVESTA_TRY(evaluator::resolve_evaluator_payload_location(context, *b.source_application_path));
    // Same rule as for native libraries: the image must come from a declared payload.
    if (!std::holds_alternative<evaluator::DeclaredPayloadLocation>(location))
        return fail_security(fmt::format("JIT Direct-Arena application {} is not a declared payload",
                                         quoted_text(*b.source_application_path)));
    const std::vector<std::uint8_t> image = CORVESTA_TRY(evaluator::read_evaluator_payload_bytes(context, location));
    const std::string display = evaluator::describe_evaluator_payload_location(location);
    // Checked before the loader sees the image, so bytes that do not match the declared digest are
    // never interpreted as an application.
    if (const std::string digest = sha256_hex(image); digest != *b.source_application_sha256)
        return fail_integrity(fmt::format("Direct-Arena source application {} has digest {}, expected {}", display,
                                          digest, *b.source_application_sha256));
    // Passes on what the template and the metadata state about the image, its ABI, optimization
    // level, compression and role, along with the tables. A failure in building the tables returns
    // before the load begins.
    auto loaded = CORVESTA_TRY(evaluator::load_recurrence_plane_application(
        image, display, *b.source_application_abi, t.optimization_level, plane->compression,
        static_cast<std::uint16_t>(role), CORVESTA_TRY(jit_plane_tables(b))));
    return std::make_unique<recurrence::direct_backend::RecurrenceJitExecutor>(
        std::move(loaded), &recurrence::direct_runtime::record_direct_executor_error);
}

// The pool entry of a built-in intrinsic (none for a source), its fused form
// for a contribution; the identity finalizer is noted.
Result<std::optional<PoolExecutorEntry>> bind_intrinsic_template(PreparedExecutorPool& pool, std::size_t id,
                                                                 DirectExecutorRole role,
                                                                 const RecurrenceDirectPayloadBindingManifest& b,
                                                                 FusedCallDescriptor& fused) {
    // Stays empty for a source intrinsic, which is a valid outcome here and not an error. The
    // caller records such a template as unbound.
    std::optional<PoolExecutorEntry> entry;
    // An absent runtime template compares unequal to the name, so no separate test is needed. The
    // id is only noted at this point; the template goes on to get its ordinary pool entry below.
    if (b.runtime_template == kIdentityFinalizer) {
        if (pool.identity_finalizer)
            return fail_integrity("prepared Direct-Arena catalog repeats the identity finalizer");
        pool.identity_finalizer = static_cast<std::uint32_t>(id);
    }
    if (role == DirectExecutorRole::Contribution) {
        if (!b.runtime_template) return fail_artifact("contribution intrinsic has no template");
        // The size test comes first, so element 0 is read only when it exists. No projection, two
        // projections, or one of another kind all end in the same error.
        const auto* scale = b.scalar_projections.size() == 1
                                ? std::get_if<DirectIntrinsicScaleProjection>(&b.scalar_projections[0])
                                : nullptr;
        if (scale == nullptr) return fail_integrity("contribution intrinsic must carry exactly one intrinsic scale");
        // Allocated on the heap because the pool entry keeps the address of the scale inside. The
        // record stays at that address when the pool's vector grows or the pool is moved.
        auto parameters = std::make_unique<IntrinsicParameterRecord>();
        parameters->scale = CORVESTA_TRY(
            backend::make_intrinsic_scale(scale->parameter_index.has_value(), scale->parameter_index.value_or(0),
                                          scale->constant_real_bits, scale->constant_imag_bits));
        // The kind found from the template name selects both the kernel and the fused form, so the
        // two cannot drift apart.
        parameters->kind = CORVESTA_TRY(backend::contribution_intrinsic_kind(*b.runtime_template));
        entry = PoolExecutorEntry{role, &parameters->scale, backend::contribution_kernel(parameters->kind), nullptr};
        // Must run before the record is handed to the pool on the next step, as the local pointer
        // is null after that move.
        fused = contribution_fused_form(parameters->kind, *parameters);
        pool.intrinsic_parameters.push_back(std::move(parameters));
    } else if (role != DirectExecutorRole::Source) {
        if (!b.runtime_template) return fail_artifact("Direct-Arena intrinsic has no runtime template");
        // The selection returns a role of its own, which is stored in the entry;
        // add_catalog_template compares it with the template's role afterwards.
        const backend::SelectedIntrinsicKernel selected =
            CORVESTA_TRY(backend::select_direct_arena_intrinsic_kernel(role, *b.runtime_template));
        entry = PoolExecutorEntry{selected.role, selected.context, selected.entry, nullptr};
    }
    return entry;
}

// The pool entry of a prepared call: a JIT application or a native library's
// function, which the pool keeps.
Result<PoolExecutorEntry> bind_prepared_call_template(PreparedExecutorPool& pool,
                                                      const RecurrenceDirectTemplateManifest& t,
                                                      DirectExecutorRole role, const Kernels& kernels,
                                                      const evaluator::EvaluatorPayloadContext& context,
                                                      CatalogLibraries& libraries) {
    if (t.backend == "jit") {
        auto jit = CORVESTA_TRY(bind_jit_prepared_call(t, role, kernels, context));
        // The entry holds plain pointers taken before ownership passes to the pool. Moving the
        // unique pointer does not move the executor, so they stay valid as long as the pool keeps
        // it.
        const PoolExecutorEntry entry{role, jit.get(), jit->entry(), nullptr};
        pool.jit_executors.push_back(std::move(jit));
        return entry;
    }
    // The last gate on the backend name: anything other than "jit", "cpp" or "asm" is refused
    // here.
    if (!native_backend(t.backend))
        return fail_compatibility(fmt::format("unsupported Direct-Arena prepared-call backend {}", t.backend));
    auto native = CORVESTA_TRY(bind_native_prepared_call(t, role, kernels, context, libraries));
    // Unlike a JIT entry, this one has no function pointer in the third place. The bound native
    // executor in the last place carries the symbol and the coupling instead.
    const PoolExecutorEntry entry{role, native.get(), nullptr, native.get()};
    pool.native_executors.push_back(std::move(native));
    return entry;
}

// Template `id` of the catalogue into the pool: its semantic binding, its
// entry and fused form, its role and contribution shape.
Status add_catalog_template(PreparedExecutorPool& pool, std::size_t id, const RecurrenceDirectTemplateManifest& t,
                            const Kernels& kernels, const evaluator::EvaluatorPayloadContext& context,
                            CatalogLibraries& libraries) {
    const RecurrenceDirectPayloadBindingManifest& b = t.payload_binding;
    const DirectExecutorRole role = CORVESTA_TRY(backend::parse_direct_arena_executor_role(t.role));
    // Has to come before the two elements are read below. It applies to each role, since the
    // permutation is stored with the semantic binding whatever the role is.
    if (b.contribution_parent_permutation.size() != 2)
        return fail_integrity("prepared Direct-Arena executor has an invalid parent permutation");
    const std::array<std::uint8_t, 2> permutation{b.contribution_parent_permutation[0],
                                                  b.contribution_parent_permutation[1]};
    const auto key = std::make_pair(static_cast<std::uint16_t>(role), t.evaluator_binding_id);
    // Maps role and binding id to the parent permutation and the executor id. With template 5 and
    // permutation {1, 0}, the stored value is {{1, 0}, 5}. A repeated key is an error, because
    // emplace would otherwise quietly keep the earlier executor.
    if (!pool.semantic_bindings.emplace(key, std::make_pair(permutation, static_cast<std::uint32_t>(id))).second)
        return fail_integrity("prepared Direct-Arena catalog repeats a semantic executor binding");

    std::optional<PoolExecutorEntry> entry;
    // Stays at its default unless an intrinsic contribution fills it, and the default is stored
    // all the same to keep the lists aligned.
    FusedCallDescriptor fused;
    if (b.kind == "corvesta-intrinsic") entry = CORVESTA_TRY(bind_intrinsic_template(pool, id, role, b, fused));
    else if (b.kind == "prepared-direct-call")
        entry = CORVESTA_TRY(bind_prepared_call_template(pool, t, role, kernels, context, libraries));
    else return fail_compatibility(fmt::format("unsupported Direct-Arena executor binding {}", b.kind));
    // An empty entry has no role to compare and passes; that is the case of a source intrinsic.
    if (entry && entry->role != role)
        return fail_integrity(fmt::format("Direct-Arena executor {} resolved with the wrong role", id));
    // These lists are indexed by executor id, so each template must add exactly one element to
    // each of them, even when there is nothing to bind. `bound` tells an empty entry from a usable
    // one.
    pool.entries.push_back(entry);
    pool.fused.push_back(fused);
    pool.bound.push_back(entry.has_value());
    pool.roles.push_back(static_cast<std::uint16_t>(role));
    if (role == DirectExecutorRole::Contribution) {
        if (t.destination_component_count == 0)
            return fail_integrity("direct contribution executor has zero destination components");
        // The flag records whether the template has exact-factor slots. A template with 4
        // destination components and one slot gives {4, true}; without slots it gives {4, false}.
        pool.shapes.push_back(ContributionShape{t.destination_component_count, !b.exact_factor_scalar_slots.empty()});
    } else {
        // A default shape holds the place of a template that is not a contribution. Without it,
        // the shapes of later contributions would sit under the wrong id.
        pool.shapes.emplace_back();
    }
    return {};
}

}  // namespace

// Takes the pack as mutable because it removes the catalog text. The pool is filled locally and
// returned complete, so when a template fails to bind the caller gets the error, and executors
// bound so far are released with the local pool.
Result<PreparedExecutorPool> bind_prepared_direct_arena_catalog(kernel_pack::PreparedKernelPackManifest& pack,
                                                                const evaluator::EvaluatorPayloadContext& context,
                                                                std::string_view expected_pack,
                                                                std::string_view expected_catalog) {
    // Moves the text out before anything is checked, so the pack no longer carries it even when
    // binding fails. A second call with the same pack ends in the error below.
    std::optional<std::string> text = std::exchange(pack.recurrence_direct_template, std::nullopt);
    if (!text)
        return fail_compatibility(
            "prepared model has no Direct-Arena recurrence template catalog; recompile the model");
    const RecurrenceDirectTemplateCatalogManifest catalog =
        CORVESTA_TRY(parse_prepared_direct_arena_template_catalog(pack, *text, expected_pack, expected_catalog));
    PreparedExecutorPool pool;
    // The digest is kept in two forms, as bytes here and as text further down, both from the same
    // checked catalog.
    pool.catalog = CORVESTA_TRY(decode_direct_arena_sha256_hex(catalog.catalog_digest, "Direct-Arena catalog"));
    // Built anew, since the map used during parsing was local to that function. It points into the
    // pack's kernels, so they must not be changed until the loop below is done.
    Kernels kernels;
    for (const auto& k : pack.kernels) kernels.emplace(k.kernel_id, &k);
    // Shared by all templates of this pass and dropped at its end; libraries in use live on
    // through the executors that hold them.
    CatalogLibraries libraries;
    // The order matters: parsing proved that template `id` declares that same executor id, and the
    // pool's lists are filled by appending.
    for (std::size_t id = 0; id < catalog.templates.size(); ++id)
        CORVESTA_TRY(add_catalog_template(pool, id, catalog.templates[id], kernels, context, libraries));
    // These identities are copied into the pool so that it can be matched with other artifacts
    // after the catalog itself, a local of this function, is gone.
    pool.recurrence_template_catalog = CORVESTA_TRY(
        decode_direct_arena_sha256_hex(catalog.recurrence_template_catalog_digest, "recurrence template catalog"));
    pool.compiled_model = CORVESTA_TRY(decode_direct_arena_sha256_hex(catalog.compiled_model_digest, "compiled model"));
    pool.prepared_kernel_pack =
        CORVESTA_TRY(decode_direct_arena_sha256_hex(catalog.prepared_kernel_pack_digest, "prepared kernel pack"));
    pool.catalog_digest = catalog.catalog_digest;
    pool.backend = catalog.backend;
    return pool;
}

}  // namespace corvesta
