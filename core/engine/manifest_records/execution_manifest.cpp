/*
 * Describes, as one table per record, how the runtime execution manifest is read from JSON and
 * written back, and turns a failed read into the error the user sees. A document read walks the
 * ExecutionManifest table, which reaches the smaller records through their own tables. Where a
 * member is itself a manifest, Codec<NestedExecution> starts the same table again, so reading and
 * writing both recurse to the depth of the nesting. The order of entries in a table counts as well
 * as the keys, since the array form and the written value follow it.
 */
#include "core/engine/manifest_records/execution_manifest.hpp"

#include <fmt/format.h>

#include "core/physics/physics_json.hpp"

namespace corvesta::manifest_records {

using Summary = ExecutionSummary;
using Census = ExecutionMaterializationCensus;
using Payload = CompiledColorContractionPayloadManifest;
using HelicitySelector = HelicitySelectorExecutionManifest;
using ColorSelector = ColorSelectorExecutionManifest;
using Manifest = ExecutionManifest;

namespace {

// One reader for the five counts of the summary, so that they accept the same integers.
auto count_member() { return json::usize_reader(); }

// `helicity_sum_execution`: null is none, anything else a whole manifest.
json::ReadResult<NestedExecution> read_optional_nested_execution(json::Deserializer& d) {
    // The result has two layers: a failed read on the outside, and inside it whether the next
    // value is null. Both must be looked at, in this order, before the codec runs, because the
    // codec has no null case of its own.
    auto null = d.null_next();
    if (!null) return json::read_fail(std::move(null).error());
    if (*null) return NestedExecution();
    NestedExecution nested;
    json::ReadStatus st = json::Codec<NestedExecution>::read(d, nested);
    if (!st) return json::read_fail(std::move(st).error());
    return nested;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid; the same holds for each table below. None of the six members has a default, so a summary
// without `truncated` is a read error and not a false.
const json::Record<Summary>& json_record(json::Tag<Summary>) {
    static const json::Record<Summary> r(
        "ExecutionSummary",
        {
            json::required("current_count", &Summary::current_count, count_member()),
            json::required("source_count", &Summary::source_count, count_member()),
            json::required("interaction_count", &Summary::interaction_count, count_member()),
            json::required("interaction_evaluation_count", &Summary::interaction_evaluation_count, count_member()),
            json::required("amplitude_root_count", &Summary::amplitude_root_count, count_member()),
            json::required("truncated", &Summary::truncated),
        });
    return r;
}

// `final_equals_peak` is stored as the text gives it; nothing here compares it with the two maps.
const json::Record<Census>& json_record(json::Tag<Census>) {
    static const json::Record<Census> r("ExecutionMaterializationCensus",
                                        {
                                            json::required("abi", &Census::abi),
                                            json::required("basis", &Census::basis),
                                            json::required("final", &Census::final_counts),
                                            json::required("peak", &Census::peak),
                                            json::required("final_equals_peak", &Census::final_equals_peak),
                                        });
    return r;
}

// Holds the path as text only; reading the manifest does not open the payload it names.
const json::Record<Payload>& json_record(json::Tag<Payload>) {
    static const json::Record<Payload> r("CompiledColorContractionPayloadManifest",
                                         {
                                             json::required("path", &Payload::path),
                                         });
    return r;
}

// `execution` uses the plain required entry, not the null-accepting reader of
// `helicity_sum_execution`. The codec either fails or stores an allocated manifest, which is why a
// selector that was read has a non-null `execution`.
const json::Record<HelicitySelector>& json_record(json::Tag<HelicitySelector>) {
    static const json::Record<HelicitySelector> r(
        "HelicitySelectorExecutionManifest",
        {
            json::required("selector_domain_ids", &HelicitySelector::selector_domain_ids,
                           json::list_reader(json::usize_reader())),
            json::defaulted_with("schedule_mode", &HelicitySelector::schedule_mode,
                                 generic_plan::read_helicity_selector_schedule_mode),
            json::required("execution", &HelicitySelector::execution),
        });
    return r;
}

// The sector id is signed, unlike the domain ids of the helicity selector, so its range is not
// settled by the type.
const json::Record<ColorSelector>& json_record(json::Tag<ColorSelector>) {
    static const json::Record<ColorSelector> r(
        "ColorSelectorExecutionManifest",
        {
            json::required("materialized_sector_id", &ColorSelector::materialized_sector_id),
            json::required("execution", &ColorSelector::execution),
        });
    return r;
}

// The entries of the base struct ExecutionManifestHead are joined to the ones listed here, so a
// key of the head is added there and not in this list. The first four members must be present; the
// last five may be left out, which gives no payload, no reduction, no helicity sum and empty
// selector lists.
const json::Record<Manifest>& json_record(json::Tag<Manifest>) {
    static const json::Record<Manifest> r(
        "ExecutionManifest",
        artifact::with_execution_manifest_head<Manifest>(
            {
                json::required("compiled", &Manifest::compiled),
                json::required("dag_summary", &Manifest::dag_summary),
                json::required("materialization_census", &Manifest::materialization_census),
                json::required("runtime_schema", &Manifest::runtime_schema),
                json::defaulted("color_contraction_payload", &Manifest::color_contraction_payload),
                json::defaulted("physics_reduction", &Manifest::physics_reduction),
                json::defaulted_with("helicity_sum_execution", &Manifest::helicity_sum_execution,
                                     read_optional_nested_execution),
                json::defaulted("helicity_selector_executions", &Manifest::helicity_selector_executions),
                json::defaulted("color_selector_executions", &Manifest::color_selector_executions),
            },
            artifact::HeadCapabilities::Defaulted));
    return r;
}

json::ReadResult<ExecutionManifest> read_execution_manifest_document(std::string_view text) {
    return json::read_json<ExecutionManifest>(text);
}

json::ReadResult<ExecutionManifest> read_execution_manifest_document(std::span<const std::uint8_t> bytes) {
    return json::read_json<ExecutionManifest>(bytes);
}

json::Value execution_manifest_value(const ExecutionManifest& manifest) { return json::to_value(manifest); }

// Works on the wording of the reader's message, so the quoted "missing field" texts must stay
// equal to what the JSON reader writes; if they drift, old manifests fall through to the general
// parse error. For example, a message containing "missing field `source_basis`" becomes a
// Compatibility error, while "missing field `kind`" becomes Serialization with the reader's text
// appended. The search covers the whole message, so a field missing in a nested manifest matches
// too.
CorvestaError generic_dag_read_error(std::string_view manifest_path, std::string_view reader_message) {
    const auto mentions = [&](std::string_view text) { return reader_message.find(text) != std::string_view::npos; };
    if (mentions("missing field `source_ir`") || mentions("missing field `applied_crossing`") ||
        mentions("missing field `source_basis`"))
        return CorvestaError::compatibility(
            fmt::format("schema-v3 evaluator manifest {} predates typed source metadata; regenerate the artifact with "
                        "`pyvorantel generate`",
                        manifest_path));
    if (mentions("missing field `contraction_ir`"))
        return CorvestaError::compatibility(fmt::format(
            "schema-v3 evaluator manifest {} predates typed amplitude-contraction metadata; regenerate the artifact "
            "with `pyvorantel generate`",
            manifest_path));
    return CorvestaError::serialization(
        fmt::format("could not parse schema-v3 evaluator manifest {}: {}", manifest_path, reader_message));
}

}  // namespace corvesta::manifest_records

namespace corvesta::json {

// Fills a fresh manifest and hands it over only after success: on failure `out` keeps what it had
// and the half-read manifest is freed on return.
ReadStatus Codec<manifest_records::NestedExecution>::read(Deserializer& d, manifest_records::NestedExecution& out) {
    auto nested = std::make_unique<manifest_records::ExecutionManifest>();
    ReadStatus st = Codec<manifest_records::ExecutionManifest>::read(d, *nested);
    if (!st) return st;
    out = std::move(nested);
    return {};
}

// Writes the nested manifest through the table again, down to the innermost one; an empty pointer
// ends the recursion as null.
Value Codec<manifest_records::NestedExecution>::to_value(const manifest_records::NestedExecution& v) {
    return v ? json::to_value(*v) : Value();
}

}  // namespace corvesta::json
