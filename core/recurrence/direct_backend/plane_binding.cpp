/*
 * Proves a template's payload binding against the template and its prepared kernel, and reads the
 * scale out of a contribution intrinsic's binding. Control enters at
 * bind_recurrence_plane_binding_v2, which settles the ABI, the payload digest and the parent
 * permutation, then hands over to check_intrinsic or check_prepared by the binding's kind. Both
 * read members through small typed readers that treat absent and null alike and refuse a wrong
 * JSON type as malformed. The texts and lists they return are borrowed from the JSON objects,
 * which must outlive them. binding_intrinsic_scale is meant for a contribution intrinsic binding
 * that has passed this proof, and repeats only the tests it needs to read the scale.
 */
#include "core/recurrence/direct_backend/plane_binding.hpp"

#include <bit>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"

#include "core/foundations/digest_checks.hpp"
#include "core/recurrence/direct_backend/intrinsic_selection.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"

namespace corvesta::recurrence::direct_backend {
namespace {

// The one binding ABI accepted here; it is compared whole, so a text that differs only in its
// version suffix is refused.
constexpr std::string_view kAbi = "pyvorantel-recurrence-plane-binding-v2";
// A JIT callable must name this ABI three times: as its direct ABI, as its source ABI, and in its
// kernel's plane application.
constexpr std::string_view kTarnexAbi = "pyvorantel-tarnex-plane-application-v2";
// The direct ABI shared by the cpp and asm backends, which are told apart by their source ABI.
constexpr std::string_view kNativeAbi = "pyvorantel-recurrence-native-direct-library-v1";

// Builds the message only; callers wrap it in an Artifact error, so a wrong JSON type reads the
// same whichever reader finds it.
std::string malformed(std::string_view member) {
    return fmt::format("Direct-Arena payload binding member {} is malformed", member);
}

// An optional text: absent or null is none.
Result<std::optional<std::string_view>> text(const json::Object& o, std::string_view name) {
    const json::Value* v = o.find(name);
    if (v == nullptr || v->is_null()) return std::optional<std::string_view>{};
    const std::string* s = v->as_string();
    if (s == nullptr) return fail_artifact(malformed(name));
    return std::optional<std::string_view>{*s};
}

// Keeps absent apart from zero, which matters for ids: kernel 0 is a present id. Callers for whom
// absent means zero use count instead.
Result<std::optional<std::uint64_t>> integer(const json::Object& o, std::string_view name) {
    const json::Value* v = o.find(name);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
    const std::uint64_t* u = v->as_u64();
    if (u == nullptr) return fail_artifact(malformed(name));
    return std::optional<std::uint64_t>{*u};
}

// A list member: absent or null is empty.
Result<const json::Array*> list(const json::Object& o, std::string_view name) {
    // Shared by all calls, so that a caller always gets a non-null array and can ask its size or
    // loop over it without a test for absence.
    static const json::Array empty;
    const json::Value* v = o.find(name);
    if (v == nullptr || v->is_null()) return &empty;
    const json::Array* a = v->as_array();
    if (a == nullptr) return fail_artifact(malformed(name));
    return a;
}

// Copies the values out, and one element that is not an unsigned integer refuses the whole list.
// An absent list gives an empty vector, which equals no required pattern such as {0, 1}.
Result<std::vector<std::uint64_t>> integers(const json::Object& o, std::string_view name) {
    const json::Array* a = CORVESTA_TRY(list(o, name));
    std::vector<std::uint64_t> out;
    for (const auto& v : *a) {
        const std::uint64_t* u = v.as_u64();
        if (u == nullptr) return fail_artifact(malformed(name));
        out.push_back(*u);
    }
    return out;
}

// For sizes and component numbers: absent, null and 0 all read as 0, so a limit that is absent
// from the template admits no index at all.
Result<std::uint64_t> count(const json::Object& o, std::string_view name) {
    return CORVESTA_TRY(integer(o, name)).value_or(0);
}

// Null stands both for an index past the end and for an element that is not an object; the
// predicates below take null as "no match", so their callers need no size test before them.
const json::Object* object_at(const json::Array& a, std::size_t i) { return i < a.size() ? a[i].as_object() : nullptr; }

bool is_intrinsic_scale(const json::Object* p) {
    if (p == nullptr) return false;
    const json::Value* k = p->find("kind");
    return k != nullptr && k->as_string() != nullptr && *k->as_string() == "intrinsic-scale-v1";
}

// The `imaginary` member must be present as a boolean: a real part that leaves it out does not
// pass as false.
bool is_exact_factor_part(const json::Object* p, bool imaginary) {
    if (p == nullptr) return false;
    const json::Value* k = p->find("kind");
    const json::Value* i = p->find("imaginary");
    return k != nullptr && k->as_string() != nullptr && *k->as_string() == "exact-factor" && i != nullptr &&
           i->as_bool() != nullptr && *i->as_bool() == imaginary;
}

// Proves that an intrinsic binding carries nothing of a prepared call, then that its members suit
// the template's role. Only a contribution carries a role, an operation, a scale and a contract
// digest; the other roles are settled by the runtime template id alone.
Status check_intrinsic(const json::Object& b, std::string_view role) {
    const auto runtime = CORVESTA_TRY(text(b, "runtime_template"));
    if (!runtime) return fail_artifact("Direct-Arena intrinsic has no runtime template");
    // A kernel id counts by its presence, even when it is 0, whereas an input_plane_count of 0 is
    // the same as none.
    bool prepared =
        CORVESTA_TRY(integer(b, "prepared_kernel_id")).has_value() || CORVESTA_TRY(count(b, "input_plane_count")) != 0;
    // Once `prepared` is true the || no longer evaluates its right side, so the remaining members
    // are not read, and a malformed one among them is not reported in place of the integrity
    // refusal.
    for (std::string_view m : {"source_application_path", "source_application_sha256", "source_application_abi",
                               "direct_application_abi", "native_entry_point", "prepared_template_semantic_digest"})
        prepared = prepared || CORVESTA_TRY(text(b, m)).has_value();
    for (std::string_view m : {"payload_paths", "exact_factor_scalar_slots", "state_plane_indices",
                               "parameter_bindings", "output_alias_inputs", "input_plane_projections"})
        prepared = prepared || !CORVESTA_TRY(list(b, m))->empty();
    if (prepared) return fail_integrity("Corvesta Direct-Arena intrinsics carry prepared-call metadata");
    const auto brole = CORVESTA_TRY(text(b, "role"));
    const auto operation = CORVESTA_TRY(text(b, "destination_operation"));
    const auto scalars = CORVESTA_TRY(integer(b, "scalar_input_count"));
    const json::Array* projections = CORVESTA_TRY(list(b, "scalar_projections"));
    const auto contract = CORVESTA_TRY(text(b, "intrinsic_contract_digest"));
    if (role == "contribution") {
        // An optional compared with a value is unequal when empty, so an absent role, operation or
        // scalar count fails here as a wrong one does.
        if (brole != "contribution" || operation != "add" || scalars != 1 || projections->size() != 1 ||
            !is_intrinsic_scale(object_at(*projections, 0)))
            return fail_integrity("Direct-Arena contribution intrinsic metadata is inconsistent");
        CORVESTA_TRY(check_lower_hex_sha256(contract.value_or(""), "Direct-Arena intrinsic contract digest"));
        // Called only for its refusal of an unknown id; the kind it returns is not used here.
        CORVESTA_TRY(contribution_intrinsic_kind(*runtime));
        return {};
    }
    // The scalar count may be absent or 0, but the role, operation and digest must be absent
    // altogether, even where their text would agree with the template.
    if (brole || operation || scalars.value_or(0) != 0 || !projections->empty() || contract)
        return fail_integrity("non-contribution Direct-Arena intrinsic carries contribution metadata");
    // Closure and source ids are matched by prefix and may go on with a text of their own; a
    // finalization id must equal one of the four built-in ids.
    const bool fits =
        (role == "closure" && runtime->starts_with(kClosureReducePrefix)) ||
        (role == "source" && runtime->starts_with("corvesta.source-fill.")) ||
        (role == "finalization" && (*runtime == kIdentityFinalizeId || *runtime == kWeylPropagatorAId ||
                                    *runtime == kWeylPropagatorBId || *runtime == kVectorPropagatorFeynmanId));
    if (!fits) {
        return fail_compatibility(
            fmt::format("unsupported Direct-Arena intrinsic {} for role {}", quoted_text(*runtime), quoted_text(role)));
    }
    return {};
}

// A plane projection inside the template's shape.
Result<bool> projection_fits(const json::Object* p, const json::Object& t) {
    // An element that is not an object is an error, while a well-formed projection that lies
    // outside the shape, or has an unknown kind, gives false and becomes the caller's integrity
    // refusal.
    if (p == nullptr) return fail_artifact(malformed("input_plane_projections"));
    const auto kind = CORVESTA_TRY(text(*p, "kind")).value_or("");
    const auto destination = CORVESTA_TRY(count(t, "destination_component_count"));
    const auto momenta = CORVESTA_TRY(count(t, "momentum_operand_count"));
    const auto parents = CORVESTA_TRY(integers(t, "parent_component_counts"));
    if (kind == "destination-current" || kind == "destination-amplitude")
        return CORVESTA_TRY(count(*p, "component")) < destination;
    if (kind == "momentum")
        return CORVESTA_TRY(count(*p, "operand")) < momenta && CORVESTA_TRY(count(*p, "lorentz_component")) <= 3;
    if (kind == "parent-current") {
        const auto parent = CORVESTA_TRY(count(*p, "parent"));
        // The parent is tested first because it indexes the list. With parent_component_counts {4,
        // 2}, parent 1 admits components 0 and 1; component 2 is outside, and parent 2 stops
        // before the lookup.
        return parent < parents.size() && CORVESTA_TRY(count(*p, "component")) < parents[parent];
    }
    return false;
}

Status check_prepared(const json::Object& b, const json::Object& t, std::string_view role, bool present,
                      const std::optional<CorvestaError>& jit_refusal, const PreparedKernelManifestLookup& kernels) {
    const auto brole = CORVESTA_TRY(text(b, "role"));
    const auto operation = CORVESTA_TRY(text(b, "destination_operation"));
    const auto t_operation = CORVESTA_TRY(text(t, "destination_operation"));
    const json::Array* planes = CORVESTA_TRY(list(b, "input_plane_projections"));
    const json::Array* scalars = CORVESTA_TRY(list(b, "scalar_projections"));
    const auto plane_count = CORVESTA_TRY(count(b, "input_plane_count"));
    const auto scalar_count = CORVESTA_TRY(count(b, "scalar_input_count"));
    // `!operation` is needed because two absent operations would compare equal. The two size
    // comparisons let the bounds tests further down use plane_count and scalar_count as the true
    // lengths of the projection lists.
    if (CORVESTA_TRY(text(b, "runtime_template")) || CORVESTA_TRY(text(b, "intrinsic_contract_digest")) ||
        brole != role || !operation || operation != t_operation ||
        CORVESTA_TRY(integers(b, "exact_factor_scalar_slots")) != std::vector<std::uint64_t>{0, 1} ||
        plane_count != planes->size() || scalar_count != scalars->size())
        return fail_integrity("prepared Direct-Arena callable metadata is inconsistent");
    const auto kernel_id = CORVESTA_TRY(integer(b, "prepared_kernel_id"));
    if (!kernel_id) return fail_artifact("prepared Direct-Arena callable has no kernel ID");
    // Narrowed before the lookup, so that an id above the 32-bit range is refused instead of
    // wrapping round to another kernel's id; the cast in the native branch relies on this too.
    const std::uint32_t kernel = CORVESTA_TRY(
        narrow_u32_or(*kernel_id, [] { return CorvestaError::artifact(malformed("prepared_kernel_id")); }));
    // Calling an empty std::function would throw, so a missing lookup is treated as a pack that
    // holds no kernels.
    const json::Value* manifest = kernels ? kernels(kernel) : nullptr;
    if (manifest == nullptr) {
        return fail_integrity(fmt::format("Direct-Arena callable references absent prepared kernel {}", *kernel_id));
    }
    const auto source = CORVESTA_TRY(text(b, "source_application_path"));
    if (!source) return fail_artifact("Direct-Arena callable has no source application");
    const json::Array* paths = CORVESTA_TRY(list(b, "payload_paths"));
    // The size is tested first, so that element 0 exists when it is read.
    if (paths->size() != 1 || (*paths)[0].as_string() == nullptr || *(*paths)[0].as_string() != *source)
        return fail_integrity("Direct-Arena callable must reference exactly its source application");
    CORVESTA_TRY(check_lower_hex_sha256(CORVESTA_TRY(text(b, "source_application_sha256")).value_or(""),
                                        "Direct-Arena source application digest"));
    CORVESTA_TRY(check_lower_hex_sha256(CORVESTA_TRY(text(b, "prepared_template_semantic_digest")).value_or(""),
                                        "Direct-Arena prepared-template digest"));
    const json::Object* evaluator = manifest->as_object();
    if (evaluator == nullptr) return fail_artifact("prepared kernel evaluator metadata is not an object");
    const auto backend = CORVESTA_TRY(text(t, "backend")).value_or("");
    const auto direct_abi = CORVESTA_TRY(text(b, "direct_application_abi"));
    const auto source_abi = CORVESTA_TRY(text(b, "source_application_abi"));
    const auto entry = CORVESTA_TRY(text(b, "native_entry_point"));
    const auto state = CORVESTA_TRY(integers(b, "state_plane_indices"));
    const auto aliases = CORVESTA_TRY(integers(b, "output_alias_inputs"));
    const json::Array* parameters = CORVESTA_TRY(list(b, "parameter_bindings"));
    if (backend == "jit") {
        const json::Value* plane = evaluator->find("plane_application");
        const json::Object* app = plane != nullptr ? plane->as_object() : nullptr;
        // Comes before the runtime's own refusal, so a kernel without a plane application is
        // reported as a faulty artifact even by a runtime that runs no JIT calls.
        if (app == nullptr) return fail_artifact("prepared JIT kernel has no TarnEx plane application");
        if (jit_refusal) return fail(*jit_refusal);
        const auto level = CORVESTA_TRY(integer(*app, "optimization_level"));
        // A JIT callable is named by its application path, so a native entry point is refused, as
        // are state planes. Parameter bindings and output aliases must each come in even numbers:
        // 4 bindings pass, 3 do not.
        if (direct_abi != kTarnexAbi || source_abi != kTarnexAbi || entry ||
            CORVESTA_TRY(text(*app, "application_path")) != source ||
            CORVESTA_TRY(text(*app, "application_abi")) != kTarnexAbi ||
            CORVESTA_TRY(text(*app, "storage_abi")) !=
                std::optional<std::string_view>{"tarnex-application-storage-v3"} ||
            level != 2 || !state.empty() || parameters->size() % 2 != 0 || aliases.size() % 2 != 0)
            return fail_integrity("Direct-Arena callable source does not match its portable O2 TarnEx plane kernel");
    } else if (backend == "cpp" || backend == "asm") {
        const std::string_view want_source =
            backend == "cpp" ? "symbolica.compiled-cpp.complex-f64.v1" : "symbolica.compiled-asm.complex-f64.v1";
        const auto parsed_role = CORVESTA_TRY(parse_direct_arena_executor_role(role));
        // The symbol is derived again from the template's role and the kernel id, so a binding
        // cannot name the entry point of another role or kernel, even within the right library.
        const std::string symbol = native_direct_arena_symbol_name(parsed_role, static_cast<std::uint32_t>(*kernel_id));
        if (direct_abi != kNativeAbi || source_abi != want_source || entry != std::optional<std::string_view>{symbol} ||
            CORVESTA_TRY(text(*evaluator, "kind")) != std::optional<std::string_view>{"compiled-complex-evaluator"} ||
            CORVESTA_TRY(text(*evaluator, "library_path")) != source)
            return fail_integrity("Direct-Arena callable source does not match its target-native prepared kernel");
    } else {
        return fail_compatibility(
            fmt::format("unsupported Direct-Arena prepared-call backend {}", quoted_text(backend)));
    }
    // Tested for both backends, though a JIT callable has no state planes left by now. With
    // plane_count 3, index 2 passes and 3 is refused; with no planes, any entry is refused.
    for (const auto i : state)
        if (i >= plane_count) return fail_integrity("Direct-Arena callable plane metadata is out of bounds");
    for (const auto i : aliases)
        if (i >= plane_count) return fail_integrity("Direct-Arena callable plane metadata is out of bounds");
    // Each binding is tagged "plane" (an input plane) or "scalar" (a scalar slot).
    for (const auto& pb : *parameters) {
        const json::Object* o = pb.as_object();
        if (o == nullptr) return fail_artifact(malformed("parameter_bindings"));
        const auto kind = CORVESTA_TRY(text(*o, "kind"));
        const auto index = CORVESTA_TRY(integer(*o, "index"));
        if ((kind != "plane" && kind != "scalar") || !index) return fail_artifact(malformed("parameter_bindings"));
        // The tag chooses the limit: with 3 planes and 2 scalars, plane 2 is in range but scalar 2
        // is not.
        if (*index >= (kind == "plane" ? plane_count : scalar_count))
            return fail_integrity("Direct-Arena parameter binding is out of bounds");
    }
    if (plane_count > 0) {
        for (std::size_t i = 0; i < planes->size(); ++i)
            if (!CORVESTA_TRY(projection_fits(object_at(*planes, i), t)))
                return fail_integrity("Direct-Arena input-plane projection is outside its template shape");
    }
    // Matches the {0, 1} demanded of exact_factor_scalar_slots above: slot 0 is the real part and
    // slot 1 the imaginary part, in that order. Scalars after these two are not examined here.
    if (scalar_count < 2 || !is_exact_factor_part(object_at(*scalars, 0), false) ||
        !is_exact_factor_part(object_at(*scalars, 1), true))
        return fail_integrity("Direct-Arena scalar slots 0 and 1 must project the exact complex factor");
    if (!present) return fail_artifact("Direct-Arena payload binding is absent");
    return {};
}

}  // namespace

Status bind_recurrence_plane_binding_v2(const json::Value* binding, const json::Object& template_object,
                                        const PreparedKernelManifestLookup& prepared_kernels,
                                        const std::optional<CorvestaError>& jit_refusal) {
    static const json::Object empty;
    const bool present = binding != nullptr && !binding->is_null();
    // An absent or null binding is read as an object without members, so that the readers below
    // need no null case; it is then refused at the ABI test. A binding of another JSON type is
    // malformed.
    const json::Object* bp = present ? binding->as_object() : &empty;
    if (bp == nullptr) return fail_artifact(malformed("payload_binding"));
    const json::Object& b = *bp;
    const auto abi = CORVESTA_TRY(text(b, "abi")).value_or("");
    // Tested before any other member is read, so a binding of another ABI gets the advice to
    // regenerate and not a complaint about a member whose form may differ.
    if (abi != kAbi) {
        return fail_compatibility(fmt::format(
            "Direct-Arena payload binding ABI {} is unsupported; regenerate the prepared model with this pyVoranTel version",
            quoted_text(abi)));
    }
    CORVESTA_TRY(
        check_lower_hex_sha256(CORVESTA_TRY(text(b, "payload_digest")).value_or(""), "Direct-Arena payload digest"));
    const auto role = CORVESTA_TRY(text(template_object, "role")).value_or("");
    const auto kind = CORVESTA_TRY(text(b, "kind")).value_or("");
    const auto permutation = CORVESTA_TRY(integers(b, "contribution_parent_permutation"));
    const bool identity = permutation == std::vector<std::uint64_t>{0, 1};
    const bool swapped = permutation == std::vector<std::uint64_t>{1, 0};
    // The parents stay in order for every kind; only a contribution intrinsic may swap them. The
    // member is required, since an absent list is empty and equals neither permutation.
    if (!identity && !(swapped && kind == "corvesta-intrinsic" && role == "contribution"))
        return fail_integrity("Direct-Arena payload binding has an invalid parent permutation");
    if (kind == "corvesta-intrinsic") return check_intrinsic(b, role);
    if (kind == "prepared-direct-call")
        return check_prepared(b, template_object, role, present, jit_refusal, prepared_kernels);
    if (kind == "pending-direct-call-abi") {
        return fail_compatibility(
            "prepared Direct-Arena callable is not executable; recompile with a supported backend");
    }
    return fail_compatibility(fmt::format("unsupported Direct-Arena payload binding kind {}", quoted_text(kind)));
}

Result<direct_arena::intrinsics::IntrinsicScale> binding_intrinsic_scale(const json::Object& binding) {
    const json::Array* projections = CORVESTA_TRY(list(binding, "scalar_projections"));
    const json::Object* scale = object_at(*projections, 0);
    if (projections->size() != 1 || !is_intrinsic_scale(scale))
        return fail_integrity("contribution intrinsic must carry exactly one intrinsic scale");
    const auto parameter = CORVESTA_TRY(integer(*scale, "parameter_index"));
    // Refused here because the cast below would otherwise drop the high bits and select another
    // parameter.
    if (parameter && !fits_u32(*parameter)) return fail_artifact(malformed("parameter_index"));
    const auto re = CORVESTA_TRY(integer(*scale, "constant_real_bits"));
    const auto im = CORVESTA_TRY(integer(*scale, "constant_imag_bits"));
    // Both halves of the constant are required, even a zero one, whereas the parameter is
    // optional: without it the index is passed as 0 with has_parameter false.
    if (!re || !im) return fail_artifact(malformed("scalar_projections"));
    return make_intrinsic_scale(parameter.has_value(), static_cast<std::uint32_t>(parameter.value_or(0)), *re, *im);
}

}  // namespace corvesta::recurrence::direct_backend
