// Payload bindings of direct templates: intrinsics and prepared native and
// JIT calls, each refusal in the order the check makes them.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/recurrence/direct_backend/plane_binding.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/native_executors.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence::direct_backend {
namespace {

using Members = std::map<std::string, std::string>;  // member → JSON text; "" drops it

// The quotes belong to the value because members hold JSON text. Sixty-four letters a form a
// well-formed lowercase SHA-256 digest, so this constant fills the digest members of both
// fixtures.
const std::string kDigest = "\"" + std::string(64, 'a') + "\"";

// Baseline that passes the check for a contribution template; a refusal case edits a few members
// of it. The parent permutation [1,0] is allowed here, while the same value on a prepared call is
// refused. The imaginary constant travels as the integer bit pattern of the double 0.5, which is
// 4602678819172646912.
Members intrinsic_contribution() {
    return {
        {"abi", "\"pyvorantel-recurrence-plane-binding-v2\""},
        {"kind", "\"corvesta-intrinsic\""},
        {"payload_digest", kDigest},
        {"contribution_parent_permutation", "[1,0]"},
        {"runtime_template", "\"corvesta.recurrence-intrinsic.color-ordered-three-vector.v1\""},
        {"role", "\"contribution\""},
        {"destination_operation", "\"add\""},
        {"scalar_input_count", "1"},
        {"scalar_projections",
         "[{\"kind\":\"intrinsic-scale-v1\",\"parameter_index\":0,\"constant_real_bits\":0,\"constant_imag_bits\":" +
             std::to_string(std::bit_cast<std::uint64_t>(0.5)) + "}]"},
        {"intrinsic_contract_digest", kDigest},
        {"payload_paths", "[]"},
        {"input_plane_count", "0"},
        {"prepared_template_semantic_digest", "null"}};
}

// Baseline for a prepared call, whose members must agree with one another. Kernel 26 is 1a in
// hexadecimal, hence k0000001a in the entry point. The source path is the one entry of
// payload_paths, scalar slots 0 and 1 project the real and imaginary factor, state plane 0 lies
// within the one input plane, and parameter scalar 1 lies within the two scalars. Changing one of
// these alone leads to a refusal below.
Members native_call() {
    return {{"abi", "\"pyvorantel-recurrence-plane-binding-v2\""},
            {"kind", "\"prepared-direct-call\""},
            {"payload_digest", kDigest},
            {"contribution_parent_permutation", "[0,1]"},
            {"role", "\"contribution\""},
            {"destination_operation", "\"add\""},
            {"exact_factor_scalar_slots", "[0,1]"},
            {"input_plane_count", "1"},
            {"input_plane_projections", "[{\"kind\":\"parent-current\",\"parent\":1,\"component\":3}]"},
            {"scalar_input_count", "2"},
            {"scalar_projections",
             "[{\"kind\":\"exact-factor\",\"imaginary\":false},{\"kind\":\"exact-factor\",\"imaginary\":true}]"},
            {"prepared_kernel_id", "26"},
            {"source_application_path", "\"lib/k.so\""},
            {"payload_paths", "[\"lib/k.so\"]"},
            {"source_application_sha256", kDigest},
            {"prepared_template_semantic_digest", kDigest},
            {"direct_application_abi", "\"pyvorantel-recurrence-native-direct-library-v1\""},
            {"source_application_abi", "\"symbolica.compiled-cpp.complex-f64.v1\""},
            {"native_entry_point", "\"pyvorantel_recurrence_direct_contribution_k0000001a_v1\""},
            {"state_plane_indices", "[0]"},
            {"output_alias_inputs", "[]"},
            {"parameter_bindings", "[{\"kind\":\"scalar\",\"index\":1}]"}};
}

// Joins the members into one JSON object, so a map of a to 1, b to empty and c to 2 gives
// {"a":1,"c":2}. The parse result is dereferenced unchecked, so the member texts must form valid
// JSON.
json::Value render(const Members& m) {
    std::string text = "{";
    for (const auto& [k, v] : m) {
        // An empty text leaves the member out, which differs from the text null: that one stays in
        // the object as a JSON null.
        if (v.empty()) continue;
        // The text starts as a lone brace, so a length above one means a member has already been
        // written and needs a comma after it.
        if (text.size() > 1) text += ",";
        text += "\"" + k + "\":" + v;
    }
    return *json::parse_value(text + "}");
}

// The shape that the projections of a binding are held against: two parents of four components and
// two momentum operands. Component 3 of parent 1 fits it, while Lorentz component 4 in the
// projection-shape case does not. Doubled braces are fmt's escape for literal ones.
json::Value template_of(std::string_view role, std::string_view backend = "cpp") {
    return *json::parse_value(fmt::format(
        "{{\"role\":\"{}\",\"destination_operation\":\"add\",\"backend\":\"{}\",\"parent_component_counts\":[4,4],"
        "\"destination_component_count\":4,\"momentum_operand_count\":2}}",
        role, backend));
}

// The library path must equal the source_application_path of native_call. The object has static
// storage because kKernels hands out its address.
const json::Value kManifest =
    *json::parse_value("{\"kind\":\"compiled-complex-evaluator\",\"library_path\":\"lib/k.so\"}");
// Knows kernel 26 alone and answers null for other ids, which the check reports as an absent
// prepared kernel.
const PreparedKernelManifestLookup kKernels = [](std::uint32_t id) { return id == 26 ? &kManifest : nullptr; };

// Both JSON values are named locals because the check receives a pointer and a reference into
// them, so they have to live until it returns.
Status check(const Members& m, std::string_view role = "contribution", std::string_view backend = "cpp") {
    const json::Value binding = render(m);
    const json::Value t = template_of(role, backend);
    return bind_recurrence_plane_binding_v2(&binding, *t.as_object(), kKernels);
}

// The base is a function pointer, so a case starts from a freshly built fixture and cannot inherit
// the edits of another. The role goes to the template, not to the binding's own role member.
struct Case {
    const char* name;
    Members (*base)();
    Members edits;
    std::string role;
    CorvestaErrorKind kind;
    std::string message;
};

TEST(PlaneBinding, AcceptsWellFormedIntrinsicsAndNativeCalls) {
    EXPECT_TRUE(check(intrinsic_contribution()));
    EXPECT_TRUE(check(native_call()));
    // Turns the contribution fixture into a closure by dropping the members that a
    // non-contribution intrinsic may not carry; leaving destination_operation in place is refused
    // in the closure-operation case.
    Members closure = intrinsic_contribution();
    for (const char* m : {"role", "destination_operation", "scalar_projections", "intrinsic_contract_digest"})
        closure[m] = "";
    // The projections were dropped above, so the count has to fall to zero with them.
    closure["scalar_input_count"] = "0";
    closure["contribution_parent_permutation"] = "[0,1]";
    // The id is accepted with nothing after its colon. The refusal table uses the same prefix with
    // an x behind it.
    closure["runtime_template"] = "\"corvesta.closure-reduce.v1:\"";
    EXPECT_TRUE(check(closure, "closure"));
    // Reads the scale back out of the fixture's projection, which shows that the integer bits are
    // turned into the double 0.5 again and not converted by value.
    const auto scale = binding_intrinsic_scale(*render(intrinsic_contribution()).as_object());
    ASSERT_TRUE(scale);
    EXPECT_EQ(scale->kind, 1u);
    EXPECT_EQ(scale->imag, 0.5);
}

// A case alters its baseline just enough for the wanted refusal to be the first one met, so error
// kind and message together show which check stopped the binding. Moving a check in the binder can
// change which message a case receives.
TEST(PlaneBinding, RefusalsInOrder) {
    using K = CorvestaErrorKind;
    // Some edits clear the way to a later check. The finalization-id case drops
    // destination_operation as well, since closure-operation shows that keeping it ends in the
    // metadata refusal. The one-scalar case empties parameter_bindings because their scalar index
    // 1 no longer exists with a single slot. In plane-bounds and parameter-bounds, index 1 is the
    // first value outside the single input plane.
    const std::vector<Case> cases = {
        {"abi",
         intrinsic_contribution,
         {{"abi", "\"v1\""}},
         "contribution",
         K::Compatibility,
         "Direct-Arena payload binding ABI \"v1\" is unsupported; regenerate the prepared model with this pyVoranTel version"},
        {"payload-digest",
         intrinsic_contribution,
         {{"payload_digest", "\"AB\""}},
         "contribution",
         K::Artifact,
         "Direct-Arena payload digest must be a lowercase SHA-256 digest"},
        {"permutation-prepared",
         native_call,
         {{"contribution_parent_permutation", "[1,0]"}},
         "contribution",
         K::Integrity,
         "Direct-Arena payload binding has an invalid parent permutation"},
        {"permutation-three",
         intrinsic_contribution,
         {{"contribution_parent_permutation", "[0,1,0]"}},
         "contribution",
         K::Integrity,
         "Direct-Arena payload binding has an invalid parent permutation"},
        {"pending",
         native_call,
         {{"kind", "\"pending-direct-call-abi\""}},
         "contribution",
         K::Compatibility,
         "prepared Direct-Arena callable is not executable; recompile with a supported backend"},
        {"kind",
         native_call,
         {{"kind", "\"jit-call\""}},
         "contribution",
         K::Compatibility,
         "unsupported Direct-Arena payload binding kind \"jit-call\""},
        {"no-runtime-template",
         intrinsic_contribution,
         {{"runtime_template", ""}},
         "contribution",
         K::Artifact,
         "Direct-Arena intrinsic has no runtime template"},
        {"prepared-metadata",
         intrinsic_contribution,
         {{"prepared_kernel_id", "3"}},
         "contribution",
         K::Integrity,
         "Corvesta Direct-Arena intrinsics carry prepared-call metadata"},
        {"two-scales",
         intrinsic_contribution,
         {{"scalar_input_count", "2"}},
         "contribution",
         K::Integrity,
         "Direct-Arena contribution intrinsic metadata is inconsistent"},
        {"contract",
         intrinsic_contribution,
         {{"intrinsic_contract_digest", ""}},
         "contribution",
         K::Artifact,
         "Direct-Arena intrinsic contract digest must be a lowercase SHA-256 digest"},
        {"contribution-id",
         intrinsic_contribution,
         {{"runtime_template", "\"corvesta.vertex.v1\""}},
         "contribution",
         K::Compatibility,
         "unsupported Direct-Arena recurrence contribution intrinsic \"corvesta.vertex.v1\""},
        // A closure intrinsic that states a destination operation carries contribution metadata.
        {"closure-operation",
         intrinsic_contribution,
         {{"role", ""},
          {"scalar_projections", ""},
          {"scalar_input_count", "0"},
          {"intrinsic_contract_digest", ""},
          {"contribution_parent_permutation", "[0,1]"},
          {"runtime_template", "\"corvesta.closure-reduce.v1:x\""}},
         "closure",
         K::Integrity,
         "non-contribution Direct-Arena intrinsic carries contribution metadata"},
        {"finalization-id",
         intrinsic_contribution,
         {{"role", ""},
          {"destination_operation", ""},
          {"scalar_projections", ""},
          {"scalar_input_count", "0"},
          {"intrinsic_contract_digest", ""},
          {"contribution_parent_permutation", "[0,1]"},
          {"runtime_template", "\"corvesta.closure-reduce.v1:x\""}},
         "finalization",
         K::Compatibility,
         "unsupported Direct-Arena intrinsic \"corvesta.closure-reduce.v1:x\" for role \"finalization\""},
        {"inconsistent",
         native_call,
         {{"exact_factor_scalar_slots", "[1,0]"}},
         "contribution",
         K::Integrity,
         "prepared Direct-Arena callable metadata is inconsistent"},
        {"no-kernel-id",
         native_call,
         {{"prepared_kernel_id", ""}},
         "contribution",
         K::Artifact,
         "prepared Direct-Arena callable has no kernel ID"},
        {"absent-kernel",
         native_call,
         {{"prepared_kernel_id", "27"}},
         "contribution",
         K::Integrity,
         "Direct-Arena callable references absent prepared kernel 27"},
        {"no-source",
         native_call,
         {{"source_application_path", ""}},
         "contribution",
         K::Artifact,
         "Direct-Arena callable has no source application"},
        {"paths",
         native_call,
         {{"payload_paths", "[\"lib/k.so\",\"x\"]"}},
         "contribution",
         K::Integrity,
         "Direct-Arena callable must reference exactly its source application"},
        {"template-digest",
         native_call,
         {{"prepared_template_semantic_digest", "null"}},
         "contribution",
         K::Artifact,
         "Direct-Arena prepared-template digest must be a lowercase SHA-256 digest"},
        // The entry point spells the kernel id in eight lower-case hexadecimal digits.
        {"entry-upper",
         native_call,
         {{"native_entry_point", "\"pyvorantel_recurrence_direct_contribution_k0000001A_v1\""}},
         "contribution",
         K::Integrity,
         "Direct-Arena callable source does not match its target-native prepared kernel"},
        {"entry-short",
         native_call,
         {{"native_entry_point", "\"pyvorantel_recurrence_direct_contribution_k1a_v1\""}},
         "contribution",
         K::Integrity,
         "Direct-Arena callable source does not match its target-native prepared kernel"},
        {"plane-bounds",
         native_call,
         {{"state_plane_indices", "[1]"}},
         "contribution",
         K::Integrity,
         "Direct-Arena callable plane metadata is out of bounds"},
        {"parameter-bounds",
         native_call,
         {{"parameter_bindings", "[{\"kind\":\"plane\",\"index\":1}]"}},
         "contribution",
         K::Integrity,
         "Direct-Arena parameter binding is out of bounds"},
        {"projection-shape",
         native_call,
         {{"input_plane_projections", "[{\"kind\":\"momentum\",\"operand\":0,\"lorentz_component\":4}]"}},
         "contribution",
         K::Integrity,
         "Direct-Arena input-plane projection is outside its template shape"},
        // One scalar slot fails the exact-factor rule even when all else holds.
        {"one-scalar",
         native_call,
         {{"scalar_input_count", "1"},
          {"scalar_projections", "[{\"kind\":\"exact-factor\",\"imaginary\":false}]"},
          {"parameter_bindings", "[]"}},
         "contribution",
         K::Integrity,
         "Direct-Arena scalar slots 0 and 1 must project the exact complex factor"},
        {"malformed",
         native_call,
         {{"input_plane_count", "\"1\""}},
         "contribution",
         K::Artifact,
         "Direct-Arena payload binding member input_plane_count is malformed"},
    };
    test_support::expect_refusals(cases, [](const auto& c) {
        Members m = c.base();
        // Assignment by key replaces a member or adds one the base lacks, as prepared_kernel_id
        // does for the intrinsic. An edit to an empty text keeps the key, and render then drops
        // it.
        for (const auto& [k, v] : c.edits) m[k] = v;
        return check(m, c.role);
    });
}

// Derives a JIT call from the native fixture and varies nothing but the optimization level of the
// kernel's manifest: level 2 is accepted and level 3 refused.
TEST(PlaneBinding, JitCallsMustBePortableO2PlaneKernels) {
    Members jit = native_call();
    // The direct and source application ABIs are the same string for a plane application, whereas
    // the native fixture has two different ones.
    jit["direct_application_abi"] = jit["source_application_abi"] = "\"pyvorantel-tarnex-plane-application-v2\"";
    jit["native_entry_point"] = "";
    // The native fixture's plane and parameter bindings are emptied along with its entry point;
    // the JIT call passes without them.
    jit["state_plane_indices"] = "[]";
    jit["parameter_bindings"] = "[]";
    // The JIT description sits inside a plane_application object, unlike the native manifest with
    // its top-level library_path. The application path still has to name the binding's source,
    // lib/k.so.
    const auto manifest = [](int level) {
        return *json::parse_value(
            fmt::format("{{\"plane_application\":{{\"application_path\":\"lib/k.so\",\"application_abi\":"
                        "\"pyvorantel-tarnex-plane-application-v2\",\"storage_abi\":\"tarnex-application-storage-v3\","
                        "\"optimization_level\":{}}}}}",
                        level));
    };
    for (int level : {2, 3}) {
        SCOPED_TRACE(level);
        // Must outlive the bind call below, because the lookup returns its address for kernel 26.
        const json::Value m = manifest(level);
        const json::Value binding = render(jit);
        const json::Value t = template_of("contribution", "jit");
        const auto got = bind_recurrence_plane_binding_v2(&binding, *t.as_object(),
                                                          [&](std::uint32_t id) { return id == 26 ? &m : nullptr; });
        if (level == 2) {
            EXPECT_TRUE(got) << got.error().message;
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message,
                      "Direct-Arena callable source does not match its portable O2 TarnEx plane kernel");
        }
    }
    // A well-formed call whose binding JSON was absent from the catalogue.
    const json::Value t = template_of("contribution");
    // A null binding pointer is refused by the ABI check, with an empty ABI text in the message.
    EXPECT_EQ(
        bind_recurrence_plane_binding_v2(nullptr, *t.as_object(), kKernels).error().message,
        "Direct-Arena payload binding ABI \"\" is unsupported; regenerate the prepared model with this pyVoranTel "
        "version");
}

// A template object around a binding.
json::Value with_binding(const Members& m, std::string_view role, std::string_view extra = "") {
    // Holds the members without surrounding braces, which the format string below supplies. As
    // long as it is empty the next member opens with a bare quote, afterwards with a comma and a
    // quote.
    std::string members;
    for (const auto& [k, v] : m)
        if (!v.empty()) members += (members.empty() ? "\"" : ",\"") + k + "\":" + v;
    // The extra text is inserted directly after the momentum count, so it has to begin with its
    // own comma, as in ,"destination_component_count":4. The innermost placeholder receives the
    // joined members and becomes the payload_binding object.
    return *json::parse_value(
        fmt::format("{{\"template_id\":\"direct:t\",\"role\":\"{}\",\"destination_operation\":\"add\","
                    "\"backend\":\"cpp\",\"parent_component_counts\":[4,4],\"momentum_operand_count\":2{}"
                    ",\"payload_binding\":{{{}}}}}",
                    role, extra, members));
}

TEST(PlaneBinding, IntrinsicTemplatesBecomeExecutorSpecs) {
    // No extra text is passed, so this template states no destination component count; an
    // intrinsic spec is made without one.
    const auto spec =
        direct_runtime::intrinsic_executor_spec(*with_binding(intrinsic_contribution(), "contribution").as_object());
    ASSERT_TRUE(spec) << spec.error().message;
    EXPECT_EQ(spec->role, DirectExecutorRole::Contribution);
    EXPECT_EQ(spec->intrinsic_id, "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1");
    EXPECT_EQ(spec->scale.kind, 1u);
    EXPECT_EQ(spec->scale.imag, 0.5);
    Members prepared = native_call();
    // The count, the projections and the state plane indices change together: with no input plane,
    // the fixture's state plane index 0 would be out of bounds.
    prepared["input_plane_count"] = "0";
    prepared["input_plane_projections"] = "[]";
    prepared["state_plane_indices"] = "[]";
    const json::Value t = with_binding(prepared, "contribution");
    // This function takes no kernel lookup, which is why kernel 26 counts as absent here although
    // kKernels knows it.
    const auto refused = direct_runtime::intrinsic_executor_spec(*t.as_object());
    ASSERT_FALSE(refused);
    // Without the pack's kernels the prepared call cannot even be proved.
    EXPECT_EQ(refused.error().message, "Direct-Arena callable references absent prepared kernel 26");
}

TEST(NativeExecutors, ProvedNativeCallsNameTheirLibraryAndEntry) {
    // The extra member supplies the destination width that a native spec needs; the last refusal
    // below sets it to zero.
    const json::Value t = with_binding(native_call(), "contribution", ",\"destination_component_count\":4");
    const auto spec = direct_runtime::native_executor_spec(*t.as_object(), kKernels);
    ASSERT_TRUE(spec) << spec.error().message;
    EXPECT_EQ(spec->role, DirectExecutorRole::Contribution);
    EXPECT_EQ(spec->prepared_kernel_id, 26u);
    EXPECT_EQ(spec->library_path, "lib/k.so");
    EXPECT_EQ(spec->entry_point, "pyvorantel_recurrence_direct_contribution_k0000001a_v1");
    // The same 64 letters as kDigest, parsed here without the JSON quotes.
    EXPECT_EQ(spec->library_digest, *parse_lower_hex_sha256(std::string(64, 'a')));
    EXPECT_EQ(spec->destination_component_count, 4u);

    struct Refusal {
        const char* name;
        json::Value object;
        CorvestaErrorKind kind;
        std::string message;
    };
    Members absent = native_call();
    absent["prepared_kernel_id"] = "27";
    // The first entry is a well-formed intrinsic, refused for its kind of payload and not for a
    // defect. The second has a valid width, so the missing kernel alone stops it. The third shows
    // that a width of zero counts as no width.
    const std::vector<Refusal> refusals = {
        {"intrinsic", with_binding(intrinsic_contribution(), "contribution", ",\"destination_component_count\":4"),
         CorvestaErrorKind::Compatibility, "Direct-Arena template \"direct:t\" is not a native prepared call"},
        {"proof first", with_binding(absent, "contribution", ",\"destination_component_count\":4"),
         CorvestaErrorKind::Integrity, "Direct-Arena callable references absent prepared kernel 27"},
        {"no width", with_binding(native_call(), "contribution", ",\"destination_component_count\":0"),
         CorvestaErrorKind::Artifact, "Direct-Arena template \"direct:t\" has no destination component count"},
    };
    test_support::expect_refusals(
        refusals, [&](const auto& r) { return direct_runtime::native_executor_spec(*r.object.as_object(), kKernels); });
}

TEST(NativeExecutors, LibraryBytesAreComparedWithTheirDigestBeforeLoading) {
    direct_runtime::NativeExecutorSpec spec;
    spec.library_path = "lib/k.so";
    spec.entry_point = "pyvorantel_recurrence_direct_contribution_k0000001a_v1";
    // Digest of a text that the reader below does not return, so the comparison has to fail.
    spec.library_digest = sha256(std::string_view("the declared library"));
    spec.destination_component_count = 4;
    // An empty slot and two specs for the same library, to show that gaps are passed over and how
    // often the file is read.
    const std::vector<std::optional<direct_runtime::NativeExecutorSpec>> specs = {std::nullopt, spec, spec};
    int reads = 0;
    // Bytes that are not the declared ones never reach the loader (they are
    // not a shared object, so loading them would fail differently).
    const auto other = direct_runtime::NativeExecutorSet::bind(specs, [&](std::string_view path) {
        ++reads;
        EXPECT_EQ(path, "lib/k.so");
        return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'n', 'o', 't'});
    });
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(other.error().message, "native Direct-Arena library \"lib/k.so\" does not match its declared SHA-256");
    // Two specs name the library, yet the reader ran once before the mismatch ended the bind.
    EXPECT_EQ(reads, 1);
    const auto unreadable = direct_runtime::NativeExecutorSet::bind(specs, [](std::string_view) {
        return Result<std::vector<std::uint8_t>>(fail_artifact("payload is not declared"));
    });
    ASSERT_FALSE(unreadable);
    // The reader's own error comes through unchanged, without a message of the binder's in its
    // place.
    EXPECT_EQ(unreadable.error().message, "payload is not declared");
    // No spec, nothing read or loaded.
    const std::vector<std::optional<direct_runtime::NativeExecutorSpec>> none(3);
    const auto empty = direct_runtime::NativeExecutorSet::bind(none, [&](std::string_view) {
        ++reads;
        return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
    });
    ASSERT_TRUE(empty);
    // Still the one read from the first bind, since this reader shares the counter.
    EXPECT_EQ(reads, 1);
    // Empty specs keep their slots, so a handle's position goes on matching the position of its
    // spec.
    EXPECT_EQ(empty.value()->handles().size(), 3u);
    EXPECT_FALSE(empty.value()->handles()[1].loaded());
}

TEST(NativeExecutors, OverlayFillsOnlyExecutorsLeftNotLoaded) {
    using direct_runtime::ContributionMetadata;
    using direct_runtime::DirectExecutorBinding;
    using direct_runtime::DirectExecutorHandle;
    // The unary plus turns a lambda without captures into a plain function pointer. The two
    // functions return different values and are told apart below by address.
    const auto kernel = +[](const void*, const void*, std::uint32_t, std::uint32_t,
                            direct_arena::intrinsics::DirectArenaView) -> std::uint32_t { return 0; };
    const auto other = +[](const void*, const void*, std::uint32_t, std::uint32_t,
                           direct_arena::intrinsics::DirectArenaView) -> std::uint32_t { return 1; };
    DirectExecutorBinding into;
    // Slot 0 is already filled and slot 1 is default-built, meaning not loaded. Handles, metadata
    // and capabilities are parallel lists indexed by executor, so they are all given two entries.
    into.handles = {DirectExecutorHandle{DirectExecutorRole::Closure, nullptr, kernel}, DirectExecutorHandle{}};
    into.metadata.resize(2);
    into.capabilities.resize(2);
    DirectExecutorBinding from;
    // Offers an entry for both slots, so slot 0 tests that a loaded handle survives and slot 1
    // that a gap is filled.
    from.handles = {
        DirectExecutorHandle{DirectExecutorRole::Closure, nullptr, other},
        direct_runtime::native_executor_handle(DirectExecutorRole::Contribution, reinterpret_cast<void*>(other))};
    from.metadata = {std::nullopt, ContributionMetadata{4, 0}};
    from.capabilities.resize(2);
    ASSERT_TRUE(direct_runtime::overlay_executor_binding(into, std::move(from)));
    EXPECT_EQ(into.handles[0].entry, kernel);
    EXPECT_EQ(into.handles[1].entry, other);
    EXPECT_EQ(into.handles[1].role, DirectExecutorRole::Contribution);
    // Metadata arrives together with the handle; before the overlay this slot had none.
    ASSERT_TRUE(into.metadata[1]);
    EXPECT_EQ(into.metadata[1]->destination_component_count, 4u);
    // One handle against two: the sizes must agree, and the message names the receiving binding's
    // count first.
    DirectExecutorBinding short_one;
    short_one.handles.resize(1);
    const auto refused = direct_runtime::overlay_executor_binding(into, std::move(short_one));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "direct executor bindings cover 2 and 1 executors");
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
