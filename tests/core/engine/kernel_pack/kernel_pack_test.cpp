// The prepared kernel pack's records read from their JSON text, the reading
// of a kernel's f64 evaluator and direct table, and the eager inspection and
// executor-role checks.
#include <gtest/gtest.h>

#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "tests/core/engine/generic_plan/plan_test_support.hpp"
#include "tests/support/outcome_text.hpp"

namespace kernel_pack_test {
namespace {

namespace json = corvesta::json;
namespace kp = corvesta::kernel_pack;
namespace em = corvesta::eager_manifest;
using plan_test::positional;
using plan_test::run_cases;
using plan_test::unpositioned;
using plan_test::with_member;
using plan_test::without;
using corvesta::test_support::outcome;

// The strings below are built from one another while the program starts. Within one source file
// that happens in order of definition, so each part must stay above the text that embeds it: this
// one before the kernel, the target and the kernel before the pack.
const std::string kInput =
    R"({"role": "left-current", "component": 0, "symbol": "a", "model_parameter_name": null, "model_parameter_index": null})";
// The twelve members stand in the record's declared order. The positional() cases turn them into
// an array, where place alone decides which field a value fills, so reordering them here would
// break those cases. The id 3 and the arities of 1 also appear in the expected messages further
// down.
const std::string kKernel =
    R"({"kernel_id": 3, "contract_kind": "vertex", "canonical_signature": "s", "input_arity": 1, "output_arity": 1,)"
    R"( "input_layout": ["a"], "input_contracts": [)" +
    kInput +
    R"(], "output_layout": ["r"], "exact_expressions": ["a"], "proof_classes": [],)"
    R"( "exact_evaluator_state_path": "exact/k3", "f64_evaluator_manifest": {}})";
const std::string kTarget =
    R"({"portable": true, "word_bits": 64, "endianness": "little", "target_triple": "tarnex-storage-v3-portable", "cpu_features": []})";
// The last three members are the ones a pack may leave out; the first nine are required. That
// split is what the cases with arrays of eight and nine elements rely on.
const std::string kPack =
    R"({"eager_kernel_abi": "pyvorantel-eager-kernel-v1", "backend": "jit", "optimization_settings": {"jit_optimization_level": 2},)"
    R"( "producer": {"name": "p"}, "dependency_abis": {"tarnex_application": "tarnex-application-storage-v3"},)"
    R"( "provenance": {"model": "sm"}, "target": )" +
    kTarget + R"(, "resolver_manifest": {"abi": "pyvorantel-prepared-kernel-catalog-v1"}, "kernels": [)" + kKernel +
    R"(], "kernel_variants": [], "recurrence_template": null, "recurrence_direct_template": null})";
// Parentheses matter: with braces this would be a two-character string instead of 64 letters, the
// length of a SHA-256 digest in hex.
const std::string kDigest(64, 'a');
// Describes four lanes of the kernel above: its arity of 1 times a block size of 4 gives arities
// of 4, and the layouts name lanes 0 to 3. The nineteen members are in declared order for the
// positional() cases.
const std::string kVariant =
    R"({"variant_id": "independent-block-4", "variant_abi": "pyvorantel-prepared-kernel-variant-v2", "kind": "independent-block",)"
    R"( "block_size": 4, "lane_layout": "lane-major", "base_kernel_id": 3, "base_canonical_signature": "s",)"
    R"( "base_expression_digest": ")" +
    kDigest + R"(", "base_input_contract_digest": ")" + kDigest + R"(", "base_output_contract_digest": ")" + kDigest +
    R"(", "backend": "jit", "optimization_settings_digest": ")" + kDigest +
    R"(", "input_arity": 4, "output_arity": 4, "input_lane_stride": 1, "output_lane_stride": 1,)"
    R"( "input_layout": ["lane:0:a", "lane:1:a", "lane:2:a", "lane:3:a"], "output_layout": ["lane:0:r", "lane:1:r", "lane:2:r", "lane:3:r"],)"
    R"( "f64_evaluator_manifest": null})";

// Reads a whole pack and shows one member ("ok <compact JSON>") or the error.
template <class M>
std::function<std::string(std::string_view)> pack_member(M kp::PreparedKernelPackManifest::* m) {
    // The member pointer is captured by value, so the returned function can outlive this call. The
    // whole document is parsed before one member is shown, so an error in any other member is
    // still what the case sees.
    return [m](std::string_view doc) -> std::string {
        auto r = kp::parse_prepared_kernel_pack(doc);
        if (!r) return r.error().to_string();
        return "ok " + json::to_json(json::to_value((*r).*m));
    };
}

// Renders the complete record, which lets a case compare two spellings of it, such as object and
// array, by comparing their output. Unlike pack_member it goes through the generic JSON reader and
// not the pack's own parse function.
template <class T>
std::string read(std::string_view doc) {
    auto r = json::read_json<T>(doc);
    if (!r) return r.error().to_string();
    return "ok " + json::to_json(json::to_value(*r));
}

// Shows a single field of a record read on its own. It suits cases that change one value and would
// otherwise have to spell out the whole record in the expected text.
template <class T, class M>
std::function<std::string(std::string_view)> member(M T::* m) {
    return [m](std::string_view doc) -> std::string {
        auto r = json::read_json<T>(doc);
        if (!r) return r.error().to_string();
        return "ok " + json::to_json(json::to_value((*r).*m));
    };
}

// The reader lists field names in declared order, so a field added to the pack record must be
// added here at the same place.
const std::string kPackFields =
    "one of `eager_kernel_abi`, `backend`, `optimization_settings`, `producer`, `dependency_abis`, `provenance`, "
    "`target`, `resolver_manifest`, `kernels`, `kernel_variants`, `recurrence_template`, `recurrence_direct_template`";

TEST(PreparedKernelPack, PackRecord) {
    using P = kp::PreparedKernelPackManifest;
    // Proves that the unedited pack reads. Each row below changes this text, and if the base were
    // broken the rows would fail for reasons unrelated to their edits.
    const std::string kernels = pack_member(&P::kernels)(kPack);
    ASSERT_TRUE(kernels.starts_with("ok ")) << kernels;
    // The uneven spaces, 1.50 and 1e2 would all change if the template were parsed and printed
    // again, so the row passes only when the source text itself is kept.
    const std::string template_text = R"({"z": [2,  1.50],  "a": {"y": 1e2, "b": null}})";
    // The offsets 23 and 30 are the lengths of the quoted key, colon and space, so replace()
    // starts at the four letters of null. The direct template loses its two leading spaces but
    // keeps the inner one. Word bits of 256 is one above the largest u8. With both target and
    // kernels gone, target is reported because it is declared first. The trailing value begins
    // after one space, hence column size + 2. Rows wrapped in unpositioned() expect the message
    // without its line and column.
    run_cases({
        {"settings null reads", pack_member(&P::optimization_settings),
         with_member(kPack, "optimization_settings", "null"), "ok null"},
        {"defaults of the last three", pack_member(&P::kernel_variants),
         without(kPack, {"kernel_variants", "recurrence_template", "recurrence_direct_template"}), "ok []"},
        {"templates absent", pack_member(&P::recurrence_template),
         without(kPack, {"kernel_variants", "recurrence_template", "recurrence_direct_template"}), "ok null"},
        {"template null", pack_member(&P::recurrence_template), kPack, "ok null"},
        {"template kept as written", pack_member(&P::recurrence_template),
         std::string(kPack).replace(kPack.find("\"recurrence_template\": null") + 23, 4, template_text),
         "ok " + json::to_json(json::Value(template_text))},
        {"direct template text kept", pack_member(&P::recurrence_direct_template),
         std::string(kPack).replace(kPack.find("\"recurrence_direct_template\": null") + 30, 4, "  [1 ,2]"),
         R"(ok "[1 ,2]")"},
        {"unknown top-level key", unpositioned(pack_member(&P::kernels)), with_member(kPack, "comment", R"("x")"),
         "unknown field `comment`, expected " + kPackFields},
        {"unknown target key", unpositioned(pack_member(&P::kernels)),
         with_member(kPack, "target", with_member(kTarget, "comment", "1")),
         "unknown field `comment`, expected one of `portable`, `word_bits`, `endianness`, `target_triple`, `cpu_features`"},
        {"word bits 256", unpositioned(pack_member(&P::kernels)),
         with_member(kPack, "target", with_member(kTarget, "word_bits", "256")),
         "invalid value: integer `256`, expected u8"},
        {"word bits 64.0", unpositioned(pack_member(&P::kernels)),
         with_member(kPack, "target", with_member(kTarget, "word_bits", "64.0")),
         "invalid type: floating point `64.0`, expected u8"},
        {"portable as 1", unpositioned(pack_member(&P::kernels)),
         with_member(kPack, "target", with_member(kTarget, "portable", "1")),
         "invalid type: integer `1`, expected a boolean"},
        {"target without features", pack_member(&P::target),
         with_member(kPack, "target", without(kTarget, {"cpu_features"})),
         R"(ok {"portable":true,"word_bits":64,"endianness":"little","target_triple":"tarnex-storage-v3-portable","cpu_features":[]})"},
        {"trailing value", pack_member(&P::kernels), kPack + " {}",
         "trailing characters at line 1 column " + std::to_string(kPack.size() + 2)},
        {"array of nine", pack_member(&P::kernel_variants), positional(kPack, 9), "ok []"},
        {"array of eight", unpositioned(pack_member(&P::kernels)), positional(kPack, 8),
         "invalid length 8, expected struct PreparedKernelPackManifest with 12 elements"},
        {"array of thirteen", unpositioned(pack_member(&P::kernels)),
         positional(kPack).insert(positional(kPack).size() - 1, ", null"), "trailing characters"},
        {"missing kernels", unpositioned(pack_member(&P::kernels)), without(kPack, {"kernels", "target"}),
         "missing field `target`"},
        {"a text", pack_member(&P::kernels), R"("pack")",
         "invalid type: string \"pack\", expected struct PreparedKernelPackManifest at line 1 column 6"},
    });
}

TEST(PreparedKernelPack, KernelRecord) {
    using K = kp::PreparedKernelManifest;
    // Serves as the expected text for the rows that spell the same kernel differently: without its
    // empty proof classes, or as an array of twelve.
    const std::string whole = read<K>(kKernel);
    ASSERT_TRUE(whole.starts_with("ok ")) << whole;
    const std::string kernel_fields =
        "one of `kernel_id`, `contract_kind`, `canonical_signature`, `input_arity`, `output_arity`, `input_layout`, "
        "`input_contracts`, `output_layout`, `exact_expressions`, `proof_classes`, `exact_evaluator_state_path`, "
        "`f64_evaluator_manifest`";
    // Absent and null parameter members must give the same record, so two rows share this text.
    const std::string no_parameter =
        R"(ok {"role":"momentum","component":0,"symbol":"p","model_parameter_name":null,"model_parameter_index":null})";
    // 4294967296 is 2^32, one above the largest u32: output_arity refuses it while the wider
    // input_arity takes it. Leaving out proof_classes is allowed but null is not. The evaluator
    // manifest is the reverse, since null reads and an array lacking it is refused. An array of
    // nine reports length 10 because the tenth field, proof_classes, has a default and is passed
    // over; the reader stops at the eleventh, which is required. An input object may omit its last
    // two members, but an input array must hold all five.
    run_cases({
        {"without proof classes", read<K>, without(kKernel, {"proof_classes"}), whole},
        {"proof classes null", unpositioned(read<K>), with_member(kKernel, "proof_classes", "null"),
         "invalid type: null, expected a sequence"},
        {"output arity beyond u32", unpositioned(read<K>), with_member(kKernel, "output_arity", "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {"input arity beyond u32 reads", member<K>(&K::input_arity), with_member(kKernel, "input_arity", "4294967296"),
         "ok 4294967296"},
        {"negative id", unpositioned(read<K>), with_member(kKernel, "kernel_id", "-1"),
         "invalid value: integer `-1`, expected u32"},
        {"fractional id", unpositioned(read<K>), with_member(kKernel, "kernel_id", "7.0"),
         "invalid type: floating point `7.0`, expected u32"},
        {"evaluator null reads", member<K>(&K::f64_evaluator_manifest),
         with_member(kKernel, "f64_evaluator_manifest", "null"), "ok null"},
        {"unknown kernel key", unpositioned(read<K>), with_member(kKernel, "note", "1"),
         "unknown field `note`, expected " + kernel_fields},
        {"unknown input key", unpositioned(read<K>),
         with_member(kKernel, "input_contracts", "[" + with_member(kInput, "note", "1") + "]"),
         "unknown field `note`, expected one of `role`, `component`, `symbol`, `model_parameter_name`, `model_parameter_index`"},
        {"array of twelve", read<K>, positional(kKernel), whole},
        {"array of eleven", unpositioned(read<K>), positional(kKernel, 11),
         "invalid length 11, expected struct PreparedKernelManifest with 12 elements"},
        {"array of nine", unpositioned(read<K>), positional(kKernel, 9),
         "invalid length 10, expected struct PreparedKernelManifest with 12 elements"},
        {"input with three members", read<kp::PreparedKernelInputManifest>,
         R"({"role": "momentum", "component": 0, "symbol": "p"})", no_parameter},
        {"input with a null name", read<kp::PreparedKernelInputManifest>,
         R"({"role": "momentum", "component": 0, "symbol": "p", "model_parameter_name": null})", no_parameter},
        {"model-parameter input array", read<kp::PreparedKernelInputManifest>,
         R"(["model-parameter", 0, "g", "gs", 3])",
         R"(ok {"role":"model-parameter","component":0,"symbol":"g","model_parameter_name":"gs","model_parameter_index":3})"},
        {"input array of three", read<kp::PreparedKernelInputManifest>, R"(["current", 1, "j"])",
         "invalid length 3, expected struct PreparedKernelInputManifest with 5 elements at line 1 column 19"},
        {"input contracts as a map", unpositioned(read<K>), with_member(kKernel, "input_contracts", "{}"),
         "invalid type: map, expected a sequence"},
        {"empty symbol and unknown kind read", member<K>(&K::contract_kind),
         with_member(with_member(kKernel, "contract_kind", R"("source")"), "input_contracts",
                     R"([{"role": "spin", "component": 0, "symbol": ""}])"),
         R"(ok "source")"},
    });
}

// Covers reading alone. Block size 8 is accepted although the layouts still name four lanes, so
// agreement between the fields is not something the reader ensures; code that uses a variant must
// run check_prepared_kernel_variants for that.
TEST(PreparedKernelPack, VariantRecord) {
    using V = kp::PreparedKernelVariantManifest;
    const std::string whole = read<V>(kVariant);
    ASSERT_TRUE(whole.starts_with("ok ")) << whole;
    run_cases({
        {"without its settings digest", unpositioned(read<V>), without(kVariant, {"optimization_settings_digest"}),
         "missing field `optimization_settings_digest`"},
        {"block size beyond u32", unpositioned(read<V>), with_member(kVariant, "block_size", "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {"input arity beyond u32 reads", member<V>(&V::input_arity), with_member(kVariant, "input_arity", "4294967296"),
         "ok 4294967296"},
        {"block size 8 reads", member<V>(&V::block_size), with_member(kVariant, "block_size", "8"), "ok 8"},
        {"array of nineteen", read<V>, positional(kVariant), whole},
        {"array of eighteen", unpositioned(read<V>), positional(kVariant, 18),
         "invalid length 18, expected struct PreparedKernelVariantManifest with 19 elements"},
        {"unknown key", unpositioned(read<V>), with_member(kVariant, "note", "1"),
         "unknown field `note`, expected one of `variant_id`, `variant_abi`, `kind`, `block_size`, `lane_layout`, "
         "`base_kernel_id`, `base_canonical_signature`, `base_expression_digest`, `base_input_contract_digest`, "
         "`base_output_contract_digest`, `backend`, `optimization_settings_digest`, `input_arity`, `output_arity`, "
         "`input_lane_stride`, `output_lane_stride`, `input_layout`, `output_layout`, `f64_evaluator_manifest`"},
    });
    // The class may stand anywhere in the list, here second, but must match as a whole: one
    // trailing space is enough to make the next check false. An empty list has neither property.
    EXPECT_TRUE(kp::prepared_kernel_kind_current_block(
        std::vector<std::string>{"a", std::string(kp::kIndependentCurrentBlockProofClass)}));
    EXPECT_FALSE(kp::prepared_kernel_kind_current_block(
        std::vector<std::string>{std::string(kp::kIndependentCurrentBlockProofClass) + " "}));
    EXPECT_TRUE(
        kp::prepared_kernel_kind_linear_current(std::vector<std::string>{std::string(kp::kLinearCurrentProofClass)}));
    EXPECT_FALSE(kp::prepared_kernel_kind_linear_current(std::vector<std::string>{}));
}

// Takes JSON text for the evaluator manifest, so a string value must bring its own quotes. EXPECT
// is used because ASSERT can only appear in functions returning void; if the read fails, the
// failure is recorded and the caller goes on with a default kernel.
kp::PreparedKernelManifest kernel_with(std::string_view f64) {
    auto k = json::read_json<kp::PreparedKernelManifest>(with_member(kKernel, "f64_evaluator_manifest", f64));
    EXPECT_TRUE(k.has_value());
    return k ? *k : kp::PreparedKernelManifest{};
}

TEST(PreparedKernelEvaluator, F64EvaluatorReading) {
    // The rows follow the order of the checks: the manifest must be an object, then its kind must
    // be a string, then the kind must be supported. An empty string passes the second step and is
    // refused at the third, so it gets the Compatibility message and not the one about a nonempty
    // string.
    const struct {
        const char* label;
        std::string f64;
        std::string expected;
    } rows[] = {
        {"array", "[1]", "Artifact: prepared kernel 3 f64 evaluator manifest must be an object"},
        {"text", R"("x")", "Artifact: prepared kernel 3 f64 evaluator manifest must be an object"},
        {"kind as a number", R"({"kind": 1})",
         "Artifact: prepared kernel 3 f64 evaluator kind must be a nonempty string"},
        {"empty kind", R"({"kind": ""})", R"(Compatibility: prepared kernel 3 has unsupported f64 evaluator kind "")"},
        {"legacy kind", R"({"kind": "jit-symbolica-evaluator"})",
         R"(Compatibility: prepared kernel 3 has unsupported f64 evaluator kind "jit-symbolica-evaluator")"},
        {"JIT kind without plane application", R"({"kind": "tarnex-application-evaluator"})",
         "Compatibility: prepared JIT kernel 3 predates the TarnEx plane-application ABI; regenerate the prepared model"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(outcome(em::parse_prepared_kernel_f64_evaluator(kernel_with(row.f64))), row.expected);
    }
}

// With no key given, returns a table that the parser accepts for the kernel with one input and one
// output. Otherwise one member is replaced by the given JSON text, so each row has exactly one
// thing wrong and its error can be tied to that edit.
std::string native_table(std::string_view edits_key = "", std::string_view edits_value = "") {
    std::string t =
        R"({"capability": "eager-direct-arena-v1", "source_application_abi": "pyvorantel-eager-native-direct-table-v1",)"
        R"( "descriptor_abi": "pyvorantel-eager-plane-table-descriptor-v1", "binding_abi": "pyvorantel-eager-plane-table-binding-v2",)"
        R"( "library_path": "lib/k3.so", "function_name": "k3", "evaluator_state_sha256": ")" +
        std::string(64, 'b') +
        R"(", "invocation_stride": 4, "attachment_stride": 2, "simd_lane_width": 4, "input_complex_count": 1, "output_complex_count": 1})";
    return edits_key.empty() ? t : with_member(t, edits_key, edits_value);
}

TEST(PreparedKernelEvaluator, DirectTable) {
    // This table names a descriptor path where the native one names a library and function, and
    // the path is empty, which is what the row expects to be reported.
    const std::string jit_table =
        R"({"capability": "eager-direct-arena-v1", "source_application_abi": "pyvorantel-tarnex-plane-application-v2",)"
        R"( "descriptor_abi": "pyvorantel-eager-plane-table-descriptor-v1", "binding_abi": "pyvorantel-eager-plane-table-binding-v2",)"
        R"( "descriptor_path": "", "input_complex_count": 1, "output_complex_count": 1})";
    // The strides and lane width share one message, so the rows for width 8 and stride 0 expect
    // the same text. The digest must be in lowercase: 64 times B is valid hex and still refused.
    // In the count row, (1, 2) is the table's input and output and (1, 1) the kernel's arities. An
    // array is read element by element, so the number in the first place fails as a wrong type
    // before the length of two is considered.
    const struct {
        const char* label;
        std::string table;
        std::string expected;
    } rows[] = {
        {"native table without counts of its own", native_table(), "ok"},
        {"lane width 8", native_table("simd_lane_width", "8"),
         "Artifact: prepared eager kernel 3 native DirectTable metadata is incomplete"},
        {"stride 0", native_table("invocation_stride", "0"),
         "Artifact: prepared eager kernel 3 native DirectTable metadata is incomplete"},
        {"upper-case state digest", native_table("evaluator_state_sha256", "\"" + std::string(64, 'B') + "\""),
         "Artifact: eager native DirectTable evaluator-state digest must be a lowercase SHA-256 digest"},
        {"JIT table reports the empty path first", jit_table,
         "Artifact: prepared eager kernel 3 DirectTable descriptor path is empty"},
        {"other binding ABI", native_table("binding_abi", R"("v1")"),
         "Compatibility: prepared eager kernel 3 has an unsupported DirectTable ABI contract; regenerate the artifact "
         "with the current `pyvorantel generate`"},
        {"output count", native_table("output_complex_count", "2"),
         "Integrity: prepared eager kernel 3 DirectTable I/O (1, 2) does not match (1, 1)"},
        {"array of another length", "[1, 2]",
         "Serialization: prepared eager kernel 3 has invalid DirectTable metadata: invalid type: integer `1`, expected a string"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(outcome(em::parse_eager_direct_table_manifest(kernel_with(R"({"direct_table": )" + row.table + "}"))),
                  row.expected);
    }
    // A manifest that is an object but has no direct table is treated as an older artifact and
    // asks for regeneration. One that is not an object gets the same message as the evaluator
    // reader gives.
    EXPECT_EQ(outcome(em::parse_eager_direct_table_manifest(kernel_with("{}"))),
              "Compatibility: prepared eager kernel 3 predates \"eager-direct-arena-v1\"; regenerate the artifact with "
              "the current `pyvorantel generate`");
    EXPECT_EQ(outcome(em::parse_eager_direct_table_manifest(kernel_with("[]"))),
              "Artifact: prepared kernel 3 f64 evaluator manifest must be an object");
}

// The pack's payload root is made relative to the artifact root by whole
// components, whatever separators either path is written with. The kernel's
// exact state is declared under "model/eager-kernels": a correct relative
// root resolves it and goes on to the (unreadable) f64 manifest.
TEST(PreparedKernelPack, PayloadRootSeparators) {
    kp::PreparedKernelPackManifest pack;
    // The null manifest is deliberate: it makes the read stop with a known error just after the
    // exact state has been resolved, so no evaluator files are needed on disk.
    pack.kernels.push_back(kernel_with("null"));
    corvesta::artifact::PayloadMap inventory;
    corvesta::artifact::Payload state;
    // This is the relative payload root, model/eager-kernels, joined to the kernel's own path
    // exact/k3. Both parts must match for the lookup to succeed.
    state.path = "model/eager-kernels/exact/k3";
    state.role = corvesta::artifact::PayloadRole::EvaluatorState;
    inventory.emplace(state.path, state);
    // Seeing this error counts as success for the path handling, because it can be reached only
    // after the state was found in the inventory.
    const std::string resolved = "Artifact: prepared kernel 3 f64 evaluator manifest must be an object";
    const std::string escapes = "Security: prepared kernel payload root escapes the verified artifact";
    // With the payload root equal to the artifact root, the relative part is empty and the lookup
    // is for plain exact/k3, which is not declared. A payload root of / lies above the artifact.
    // In the last row /a/art is a prefix of /a/artifact as text but not as a path component, so a
    // plain string comparison would wrongly let it through.
    const struct {
        const char* root;
        const char* payload_root;
        std::string expected;
    } rows[] = {
        {"/art", "/art/model/eager-kernels", resolved},
        {"/art/", "/art/model/eager-kernels", resolved},
        {"/art//", "/art/model/eager-kernels", resolved},
        {"/art", "/art/model/eager-kernels/", resolved},
        {"/art", "/art//model/eager-kernels", resolved},
        {"/art/", "/art",
         "Security: evaluator reference \"exact/k3\" is not a declared loose or packed evaluator payload"},
        {"/art/", "/", escapes},
        {"/a/art/", "/a/artifact/model/eager-kernels", escapes},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.root) + " " + row.payload_root);
        EXPECT_EQ(
            outcome(em::read_prepared_f64_evaluator_manifest(row.root, inventory, nullptr, row.payload_root, pack)),
            row.expected);
    }
}

TEST(EagerInspection, SummaryChecks) {
    // A summary that passes all the checks. Each row edits its own copy, so the counts 10, 20 and
    // 30 set here are the plan's limits that the selector work is measured against.
    em::EagerV3InspectionSummary base;
    base.execution_mode = "eager";
    base.eager_plan_abi = "pyvorantel-eager-plan-v3";
    base.runtime_layout_abi = "pyvorantel-eager-runtime-layout-v1";
    base.process_id = "gg_ttx";
    base.model_name = "sm";
    base.current_count = 10;
    base.invocation_count = 20;
    base.attachment_count = 30;
    em::EagerV3SelectorWork work;
    work.abi = "pyvorantel-eager-selector-work-v1";
    work.selected_flow_current_count = work.all_flow_current_count = work.contracted_current_count = 10;
    work.selected_flow_evaluation_count = work.all_flow_evaluation_count = work.contracted_evaluation_count = 20;
    work.selected_flow_attachment_count = work.all_flow_attachment_count = work.contracted_attachment_count = 30;
    // The largest 64-bit value is accepted in the second row, which shows that the selector
    // counts, unlike the current, evaluation and attachment counts, are not bounded by the plan.
    work.selected_flow_selector_count = work.all_flow_selector_count = ~std::uint64_t{0};
    const std::string abi = "Compatibility: eager inspection summary ABI does not match plan-v3";
    const std::string counts = "Integrity: eager selector-work counts exceed or disagree with the persisted plan";
    // Three rules for the counts show in the last rows. A contracted count must equal the plan's,
    // so 29 against 30 attachments fails. A selected-flow count may not exceed it, so 21 against
    // 20 evaluations fails. An all-flow count may be lower, even 0 against 10 currents.
    const struct {
        const char* label;
        std::function<void(em::EagerV3InspectionSummary&)> edit;
        std::string expected;
    } rows[] = {
        {"no selector work", [](auto&) {}, "ok"},
        {"selector work at the plan's counts", [&](auto& s) { s.selector_work = work; }, "ok"},
        {"other mode", [](auto& s) { s.execution_mode = "compiled"; }, abi},
        {"other layout", [](auto& s) { s.runtime_layout_abi = "pyvorantel-eager-runtime-layout-v2"; }, abi},
        {"process id in capitals", [](auto& s) { s.process_id = "GG_TTX"; },
         "Integrity: eager inspection process id does not match its execution manifest"},
        {"empty model, reported after the ABI and id", [](auto& s) { s.model_name.clear(); },
         "Artifact: eager inspection model name must not be empty"},
        {"ABI before an empty model",
         [](auto& s) {
             // Two faults at once: the ABI message must win, which fixes the order of the checks.
             s.model_name.clear();
             s.eager_plan_abi = "v2";
         },
         abi},
        {"selector-work ABI",
         [&](auto& s) {
             // The base has no selector work, so it must be assigned before its members can be
             // reached through the arrow. The edit then changes the summary's copy and leaves the
             // shared work as it was for the next row.
             s.selector_work = work;
             s.selector_work->abi = "v0";
         },
         "Compatibility: eager selector-work summary ABI is unsupported"},
        {"contracted count below the plan's",
         [&](auto& s) {
             s.selector_work = work;
             s.selector_work->contracted_attachment_count = 29;
         },
         counts},
        {"selected flow above the plan's",
         [&](auto& s) {
             s.selector_work = work;
             s.selector_work->selected_flow_evaluation_count = 21;
         },
         counts},
        {"all flow below passes",
         [&](auto& s) {
             s.selector_work = work;
             s.selector_work->all_flow_current_count = 0;
         },
         "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh copy for each row keeps one edit from leaking into the next.
        em::EagerV3InspectionSummary s = base;
        row.edit(s);
        EXPECT_EQ(outcome(em::check_eager_inspection_summary(s, "gg_ttx")), row.expected);
    }
}

TEST(EagerInspection, ExecutorRoles) {
    // Roles are matched exactly, without folding case or trimming, so "Source" and "source " are
    // refused. The message ends with the role as given, which for an empty role leaves only the
    // trailing space.
    const struct {
        std::string role;
        std::string expected;
    } rows[] = {
        {"source", "initialize"},
        {"contribution", "add"},
        {"finalization", "finalize-in-place"},
        {"closure", "closure-add"},
        {"", "Compatibility: unsupported Direct-Arena executor role "},
        {"Source", "Compatibility: unsupported Direct-Arena executor role Source"},
        {"source ", "Compatibility: unsupported Direct-Arena executor role source "},
    };
    for (const auto& row : rows) {
        auto r = em::read_direct_arena_executor_role(row.role);
        // Success shows the bare action name and failure the kind and message, so one expected
        // column serves both.
        EXPECT_EQ(r ? *r : outcome(r), row.expected) << row.role;
    }
}

// Every truncation and a few byte substitutions of a valid pack: each read
// ends in a record or an error, and the checks run on whatever reads.
TEST(PreparedKernelPack, MutatedDocuments) {
    // The null template is replaced by an object so that the cuts and substitutions also fall
    // inside a template's text.
    std::string pack =
        std::string(kPack).replace(kPack.find("\"recurrence_template\": null") + 23, 4, R"({"a": [1, 2]})");
    std::vector<std::string> variants;
    // Starts from the empty document and stops one byte short of the full pack, so each of these
    // texts is cut off.
    for (std::size_t n = 0; n < pack.size(); ++n) variants.push_back(pack.substr(0, n));
    // Visits every second byte and tries six characters that matter to JSON: a digit, a quote,
    // brackets, the start of true and a minus sign. The length stays the same, so a changed quote
    // or bracket shifts the meaning of what follows without moving it.
    for (std::size_t i = 0; i < pack.size(); i += 2)
        for (char c : {'0', '"', '{', ']', 't', '-'}) variants.push_back(std::string(pack).replace(i, 1, 1, c));
    std::size_t read_count = 0;
    for (const std::string& v : variants) {
        auto r = kp::parse_prepared_kernel_pack(v);
        if (!r) continue;
        ++read_count;
        // The results are dropped because either outcome is acceptable for a damaged pack. What is
        // tested is that the calls return at all, even when ids, arities or ABI names have been
        // altered.
        for (const auto& kernel : r->kernels) {
            (void)em::check_prepared_pack_backends(kernel, *r);
            (void)em::parse_eager_direct_table_manifest(kernel);
            (void)em::prepared_scalar_contract_digests(kernel, *r);
        }
        for (const auto& variant : r->kernel_variants)
            for (const auto& kernel : r->kernels) (void)em::check_prepared_kernel_variants(variant, *r, kernel);
        // The payload root lies under the artifact root, so the call gets past the root check and
        // on to the kernels, whose state paths cannot be found in an empty inventory.
        corvesta::artifact::PayloadMap inventory;
        (void)em::read_prepared_f64_evaluator_manifest("/art", inventory, nullptr, "/art/model", *r);
    }
    // Guards against a hollow pass: if nearly no variant were readable, the loop would skip the
    // checks above and still end without a failure.
    EXPECT_GT(read_count, 10u);
}

}  // namespace
}  // namespace kernel_pack_test
