/*
 * Reads the execution manifest of an eager process from JSON and checks it as far as that is
 * possible without opening another file. The record tables in the first part map JSON keys to
 * struct fields, and the parser at the end relies on them for the whole nested document. After
 * reading, the parser compares identity, capabilities, ABIs, paths, options and the plan summary,
 * then cross-checks the counts, stopping at the first failure. The digest parser and the container
 * record check are also used when the container file itself is verified.
 */
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/artifact/process_identity.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::eager_manifest {

using json::optional;
using json::required;

// Each key is required, so a selector work object that lacks one count is a read error and is not
// filled with zero. The three groups of counts stand for selected flows, all flows and contracted
// work.
const json::Record<EagerV3SelectorWork>& json_record(json::Tag<EagerV3SelectorWork>) {
    using M = EagerV3SelectorWork;
    // A function-local static is built once, on first use, and initialized thread-safely by the
    // language. The returned reference stays valid for the rest of the run.
    static const json::Record<M> r(
        "EagerV3SelectorWork",
        {required("abi", &M::abi), required("selected_flow_selector_count", &M::selected_flow_selector_count),
         required("selected_flow_current_count", &M::selected_flow_current_count),
         required("selected_flow_evaluation_count", &M::selected_flow_evaluation_count),
         required("selected_flow_attachment_count", &M::selected_flow_attachment_count),
         required("all_flow_selector_count", &M::all_flow_selector_count),
         required("all_flow_current_count", &M::all_flow_current_count),
         required("all_flow_evaluation_count", &M::all_flow_evaluation_count),
         required("all_flow_attachment_count", &M::all_flow_attachment_count),
         required("contracted_current_count", &M::contracted_current_count),
         required("contracted_evaluation_count", &M::contracted_evaluation_count),
         required("contracted_attachment_count", &M::contracted_attachment_count)});
    return r;
}

// The selector work is the only entry with a default, and it stands last so that a shorter array
// form can end before it. A new required entry placed after it would break that form.
const json::Record<EagerV3InspectionSummary>& json_record(json::Tag<EagerV3InspectionSummary>) {
    using M = EagerV3InspectionSummary;
    // A missing key, null, or an array form that ends after the component
    // counts all leave the selector work absent.
    static const json::Record<M> r("EagerV3InspectionSummary",
                                   {required("execution_mode", &M::execution_mode),
                                    required("eager_plan_abi", &M::eager_plan_abi),
                                    required("runtime_layout_abi", &M::runtime_layout_abi),
                                    required("process_id", &M::process_id),
                                    required("model_name", &M::model_name),
                                    required("current_count", &M::current_count),
                                    required("value_count", &M::value_count),
                                    required("momentum_count", &M::momentum_count),
                                    required("source_count", &M::source_count),
                                    required("parameter_count", &M::parameter_count),
                                    required("stage_count", &M::stage_count),
                                    required("coupling_count", &M::coupling_count),
                                    required("invocation_count", &M::invocation_count),
                                    required("attachment_count", &M::attachment_count),
                                    required("finalization_count", &M::finalization_count),
                                    required("closure_count", &M::closure_count),
                                    required("selector_domain_count", &M::selector_domain_count),
                                    required("reduction_group_count", &M::reduction_group_count),
                                    required("reduction_entry_count", &M::reduction_entry_count),
                                    required("retained_table_count", &M::retained_table_count),
                                    required("current_component_count", &M::current_component_count),
                                    required("value_component_count", &M::value_component_count),
                                    required("momentum_component_count", &M::momentum_component_count),
                                    json::defaulted("selector_work", &M::selector_work)});
    return r;
}

}  // namespace corvesta::eager_manifest

namespace corvesta::runtime_load {

// Gives the DAG's own counts, three of which the parser compares with the inspection summary. The
// interaction count and the interaction evaluation count are separate keys; only the latter takes
// part in that comparison.
const json::Record<EagerV3DagSummary>& json_record(json::Tag<EagerV3DagSummary>) {
    using M = EagerV3DagSummary;
    static const json::Record<M> r(
        "EagerV3DagSummary",
        {json::required("current_count", &M::current_count), json::required("source_count", &M::source_count),
         json::required("interaction_count", &M::interaction_count),
         json::required("interaction_evaluation_count", &M::interaction_evaluation_count),
         json::required("amplitude_root_count", &M::amplitude_root_count), json::required("truncated", &M::truncated)});
    return r;
}

// final_equals_peak is read as stated in the document, next to the two values it speaks about.
// Reading does not derive it; the census is judged later, together with the inspection and DAG
// summaries.
const json::Record<EagerV3MaterializationCensus>& json_record(json::Tag<EagerV3MaterializationCensus>) {
    using M = EagerV3MaterializationCensus;
    static const json::Record<M> r(
        "EagerV3MaterializationCensus",
        {json::required("abi", &M::abi), json::required("basis", &M::basis), json::required("final", &M::final),
         json::required("peak", &M::peak), json::required("final_equals_peak", &M::final_equals_peak)});
    return r;
}

}  // namespace corvesta::runtime_load

namespace corvesta::eager_v3 {

using json::required;

// Both paths are read as free text here and held to two fixed constants in the parser, so the
// manifest cannot choose where the kernel pack lies.
const json::Record<EagerV3KernelPackReference>& json_record(json::Tag<EagerV3KernelPackReference>) {
    using M = EagerV3KernelPackReference;
    static const json::Record<M> r("EagerV3KernelPackReference", {required("manifest_path", &M::manifest_path),
                                                                  required("payload_root", &M::payload_root)});
    return r;
}

// No default exists for either option, so a manifest must state both. Their values are checked
// after reading, in the parser.
const json::Record<EagerV3RuntimeOptions>& json_record(json::Tag<EagerV3RuntimeOptions>) {
    using M = EagerV3RuntimeOptions;
    static const json::Record<M> r("EagerV3RuntimeOptions", {required("point_tile_size", &M::point_tile_size),
                                                             required("workspace_mib", &M::workspace_mib)});
    return r;
}

// The digests stay as hexadecimal text in this record. They turn into bytes only through
// parse_eager_sha256_hex, so a malformed one passes the read and fails in the record check.
const json::Record<EagerV3RuntimeContainer>& json_record(json::Tag<EagerV3RuntimeContainer>) {
    using M = EagerV3RuntimeContainer;
    static const json::Record<M> r(
        "EagerV3RuntimeContainer",
        {required("kind", &M::kind), required("schema_version", &M::schema_version),
         required("storage_abi", &M::storage_abi), required("path", &M::path), required("size_bytes", &M::size_bytes),
         required("sha256", &M::sha256), required("member_count", &M::member_count),
         required("unpacked_size_bytes", &M::unpacked_size_bytes), required("index_sha256", &M::index_sha256)});
    return r;
}

// Three of the entries are records of their own, so one read descends into the container record,
// the inspection summary and the census. A fault in a nested record thus fails the whole manifest.
const json::Record<EagerV3PlanSummary>& json_record(json::Tag<EagerV3PlanSummary>) {
    using M = EagerV3PlanSummary;
    static const json::Record<M> r(
        "EagerV3PlanSummary",
        {required("kind", &M::kind), required("eager_plan_abi", &M::eager_plan_abi),
         required("lowering_input_abi", &M::lowering_input_abi),
         required("lowering_input_sha256", &M::lowering_input_sha256),
         required("runtime_layout_abi", &M::runtime_layout_abi),
         required("required_runtime_capabilities", &M::required_runtime_capabilities),
         required("runtime_container", &M::runtime_container), required("inspection_summary", &M::inspection_summary),
         required("materialization_census", &M::materialization_census)});
    return r;
}

// Only the eager fields are listed. The head shared by execution manifests is put around them by
// the helper, which is why schema, kind and capabilities are missing from the list though the
// parser uses them.
const json::Record<EagerV3ExecutionManifest>& json_record(json::Tag<EagerV3ExecutionManifest>) {
    using M = EagerV3ExecutionManifest;
    static const json::Record<M> r(
        "EagerV3ExecutionManifest",
        artifact::with_execution_manifest_head<M>(
            {required("eager_plan_abi", &M::eager_plan_abi), required("kernel_pack", &M::kernel_pack),
             required("runtime_options", &M::runtime_options), required("plan", &M::plan),
             required("dag_summary", &M::dag_summary)}));
    return r;
}

namespace {

// Returns 0 to 15, or -1 for any other character. 'c' gives 2 + 10 = 12, while 'C' gives -1, so
// uppercase digests are refused and a digest has a single spelling.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// An exact comparison: there is no ordering of versions, so a newer ABI is refused just like an
// older one.
Status check_abi(std::string_view found, std::string_view wanted, std::string_view label) {
    if (found == wanted) return {};
    return fail(unsupported_eager_abi_error(label, found));
}

// Both texts are scanned for as plain bytes anywhere in the document, so a
// legacy artifact is named as such even when it would not parse.
bool mentions_legacy_plan(std::string_view text) noexcept {
    // Finding either text is enough. This is a plain search, so a current manifest must not carry
    // one of these identifiers even in a descriptive string.
    return text.find("pyvorantel-eager-plan-v2") != std::string_view::npos ||
           text.find("corvesta.eager-dag.complex-f64.v1") != std::string_view::npos;
}

// Accepts the two capabilities in either order. The size test comes first so that both indices
// exist, and a list naming one capability twice matches neither order and fails.
bool outer_lists_eager_capabilities(std::span<const std::string> capabilities) {
    return capabilities.size() == 2 && ((capabilities[0] == runtime_load::kEagerDirectArenaCapability &&
                                         capabilities[1] == runtime_load::kEagerRuntimeLayoutCapability) ||
                                        (capabilities[0] == runtime_load::kEagerRuntimeLayoutCapability &&
                                         capabilities[1] == runtime_load::kEagerDirectArenaCapability));
}

}  // namespace

// Turns 64 hexadecimal characters into 32 bytes, first character pair to first byte. The label
// only names the digest in the message.
Result<std::array<std::uint8_t, 32>> parse_eager_sha256_hex(std::string_view text, std::string_view label) {
    std::array<std::uint8_t, 32> out{};
    // One message covers a wrong length and a wrong character, so both exits below report the same
    // rule.
    const auto refuse = [&] {
        return fail_artifact(fmt::format("{} SHA-256 must be 64 lowercase hexadecimal characters", label));
    };
    // With the length fixed at 64, the largest index used below, 2 * 31 + 1 = 63, stays inside the
    // text.
    if (text.size() != 64) return refuse();
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        // The sign test has to come before the halves are combined, or a -1 would be shifted into
        // a byte that looks valid.
        if (high < 0 || low < 0) return refuse();
        // The first character is the upper half: "a3" gives 10 * 16 + 3 = 163.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

// Returns the bare error rather than a failed status, so that a caller can wrap it in whichever
// result type it returns. The offending value is quoted in the text.
CorvestaError unsupported_eager_abi_error(std::string_view label, std::string_view value) {
    return CorvestaError::compatibility(fmt::format("unsupported {} ABI {}", label, quoted_text(value)));
}

// Passes the list to the check shared with nested plans, so the rule for a capability list is kept
// in one place.
Status check_eager_capability_list(std::span<const std::string> capabilities, std::string_view label) {
    return runtime_load::check_nested_eager_plan_capabilities(capabilities, label);
}

// Judges the record by its own values and opens no file. It runs when the manifest is parsed and
// again before the container is opened, so a record handed over by another route is checked as
// well.
Status check_eager_runtime_container_record(const EagerV3RuntimeContainer& c) {
    if (c.kind != kContainerKind)
        return fail_compatibility(fmt::format("unsupported eager runtime container kind {}", quoted_text(c.kind)));
    if (c.schema_version != kContainerSchema)
        return fail_compatibility(fmt::format("unsupported eager runtime container schema {}", c.schema_version));
    CORVESTA_TRY(check_abi(c.storage_abi, kContainerStorageAbi, "eager runtime storage"));
    // Only one file name is accepted, which leaves no room for a directory part or "..".
    if (c.path != kContainerPath)
        return fail_security("eager runtime container path must be exactly eager-runtime.qelbin");
    // The count is fixed by the format, so a record that declares 44 or 46 members fails before
    // its file is looked at.
    if (c.member_count != kContainerMemberCount)
        return fail_integrity(
            fmt::format("eager runtime container must declare exactly {} members", kContainerMemberCount));
    if (c.size_bytes == 0) return fail_artifact("eager runtime container must not be empty");
    // The payloads lie inside the file, so their sum cannot exceed its size. With a size of 4096,
    // an unpacked size of 4096 passes while 0 and 4097 fail.
    if (c.unpacked_size_bytes == 0 || c.unpacked_size_bytes > c.size_bytes)
        return fail_artifact("eager runtime unpacked size must be nonzero and not exceed the container size");
    // The parsed bytes are dropped: these two calls test only the spelling. Whether the digests
    // fit the file is decided when the container is opened.
    CORVESTA_TRY(parse_eager_sha256_hex(c.sha256, "eager runtime container"));
    CORVESTA_TRY(parse_eager_sha256_hex(c.index_sha256, "eager runtime index"));
    return {};
}

// Expects the process entry of the artifact manifest as the outer record and returns a manifest
// only after all checks have passed. A caller never sees a partly checked one.
Result<EagerV3ExecutionManifest> parse_eager_v3_execution_manifest(std::span<const std::uint8_t> bytes,
                                                                   const artifact::ArtifactProcess& outer) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Must come before the JSON read. An older document would otherwise stop at a missing key, and
    // the user would get a parse error instead of the advice to regenerate.
    if (mentions_legacy_plan(text))
        return fail_compatibility(
            "legacy eager plan-v2 artifacts are unsupported by the compact eager runtime; regenerate the artifact "
            "with `pyvorantel generate`");
    json::ReadResult<EagerV3ExecutionManifest> read = json::read_json<EagerV3ExecutionManifest>(text);
    if (!read)
        return fail_serialization(
            fmt::format("could not parse eager plan-v3 execution manifest: {}", read.error().to_string()));
    EagerV3ExecutionManifest m = std::move(*read);

    // Kind and schema are settled first among the checks on the parsed value, since the later ones
    // assume this manifest form.
    if (!m.is(kExecutionSchema, kExecutionKind))
        return fail_compatibility(fmt::format("unsupported eager execution kind {} schema {}; regenerate the artifact",
                                              quoted_text(m.kind), m.schema_version));
    // The manifest must name the process that the artifact lists it under; otherwise a valid
    // manifest of one process could stand in for another.
    if (!artifact::declares_process(outer, m))
        return fail_integrity(
            fmt::format("eager plan-v3 execution manifest does not match outer process {}", quoted_text(outer.id)));
    // The manifest's own list goes straight to the shared check. The tolerance for either order
    // applies only to the outer list below.
    CORVESTA_TRY(check_eager_capability_list(m.required_runtime_capabilities, "eager execution manifest"));
    // The artifact manifest keeps a process's capabilities in byte order,
    // which puts the layout capability first: the outer list is held to the
    // two identifiers as a set, or no artifact could pass both rules.
    if (!outer_lists_eager_capabilities(outer.required_runtime_capabilities))
        CORVESTA_TRY(check_eager_capability_list(outer.required_runtime_capabilities, "outer eager process"));
    // This is the manifest's top-level ABI text. The plan summary has a field of the same name,
    // which is checked with the plan's kinds further down.
    CORVESTA_TRY(check_abi(m.eager_plan_abi, runtime_load::kEagerPlanAbi, "eager plan"));
    // Both paths must equal the constants exactly, so an equivalent spelling such as one with "./"
    // in front is refused too.
    if (m.kernel_pack.manifest_path != kKernelPackManifestPath || m.kernel_pack.payload_root != kKernelPayloadRoot)
        return fail_security("eager plan-v3 kernel-pack paths are not canonical");
    CORVESTA_TRY(
        runtime_load::check_eager_runtime_options(m.runtime_options.point_tile_size, m.runtime_options.workspace_mib));

    // The plan summary's kinds and ABIs, then its container record, then the
    // inspection summary.
    const EagerV3PlanSummary& plan = m.plan;
    CORVESTA_TRY(runtime_load::check_eager_plan_kinds(plan));
    CORVESTA_TRY(check_eager_runtime_container_record(plan.runtime_container));
    CORVESTA_TRY(eager_manifest::check_eager_inspection_summary(plan.inspection_summary, m.key));

    // The DAG summary is checked before it is used as an input to the census check and to the
    // count comparison below.
    CORVESTA_TRY(runtime_load::check_eager_dag_summary(m.dag_summary));
    CORVESTA_TRY(runtime_load::read_eager_materialization_census(plan.materialization_census, plan.inspection_summary,
                                                                 m.dag_summary));
    const EagerV3InspectionSummary& inspection = plan.inspection_summary;
    // Both summaries describe the same plan, so the shared counts must be equal. The third pair
    // goes by different names: an invocation count of 12 needs an interaction evaluation count of
    // 12, whatever the interaction count is.
    if (inspection.current_count != m.dag_summary.current_count ||
        inspection.source_count != m.dag_summary.source_count ||
        inspection.invocation_count != m.dag_summary.interaction_evaluation_count)
        return fail_integrity("eager plan-v3 inspection counts disagree with the DAG summary");
    return m;
}

}  // namespace corvesta::eager_v3
