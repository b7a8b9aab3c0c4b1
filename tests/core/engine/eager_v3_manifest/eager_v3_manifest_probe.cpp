// A command-line front end of the eager execution-manifest reader for the
// Python tables (tests/python/test_eager_execution_manifest.py).
//
//   eager_v3_manifest_probe parse MANIFEST OUTER   parse MANIFEST for the outer
//                                                  process described by the JSON file OUTER
//   eager_v3_manifest_probe container ARTIFACT     open the artifact, read its eager execution
//                                                  manifest, find and verify its container and
//                                                  cross-check the container's counts
//   eager_v3_manifest_probe plan ARTIFACT PACK     as "container", then decode the whole plan
//                                                  with the kernel pack PACK and print it
//   eager_v3_manifest_probe pack PACK [TRIPLE]     read and validate a prepared kernel pack
//                                                  (then the portable rule for an artifact
//                                                  target TRIPLE) and print its kernel specs
//                                                  and the Direct-Arena kernel table
//   eager_v3_manifest_probe batch CASES            those runs, one a line of CASES
//                                                  (tests/support/probe_batch.hpp)
//
// Prints {"ok": true, ...} or {"ok": false, "kind": ..., "message": ...}.
#include <bit>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_replay.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_retained_metadata.hpp"
#include "core/engine/runtime_load/runtime_manifest.hpp"
#include "core/foundations/diagnostics.hpp"
#include "tests/core/engine/eager_v3_manifest/eager_table_fields.hpp"
#include "tests/core/engine/outer_process_file.hpp"
#include "tests/support/probe_batch.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
using test_probe::json_string;
using test_probe::read_file;
// A reference to the function, not a copy of it, so run can write "return report(error)": the
// value that comes back is used as the exit code.
constexpr auto& report = test_probe::report_error;

// Kept values as JSON numbers (f64 as the hexadecimal text of its bits, so
// that the comparison is exact), a count-only column as {"count": n}.
std::string retained_json(const std::vector<eager_v3::RetainedEagerTable>& tables) {
    // The opening bracket is already in the string, so a size above 1 means that an entry has been
    // written and the next one needs a comma. The same test serves records_json and
    // kernel_specs_json.
    std::string out = "[";
    for (const auto& t : tables) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("{{\"name\": {}, \"rows\": {}, \"columns\": [", json_string(t.name), t.row_count);
        // The size test cannot work for columns, because the text of the table is already in the
        // string by now; the flag restarts for each table.
        bool first = true;
        for (const auto& c : t.columns) {
            if (!first) out += ", ";
            first = false;
            // The column's values are a variant. The lambda names std::string as its return type
            // because std::visit needs one common type from both branches, and the text is built
            // first so that the column object below is formatted in one go.
            const std::string values = std::visit(
                [](const auto& v) -> std::string {
                    using V = std::remove_cvref_t<decltype(v)>;
                    // A column of this type kept the number of its values but not the values, so
                    // it prints as an object, where a kept column prints as an array.
                    if constexpr (std::is_same_v<V, eager_v3::RetainedValueCount>) {
                        return fmt::format("{{\"count\": {}}}", v.count);
                    } else {
                        std::string list = "[";
                        // A double prints as 16 hexadecimal digits in quotes, so 1.0 gives
                        // "3ff0000000000000", and 0.0 and -0.0 stay different, which a decimal
                        // form could blur. Other element types go through a signed 64-bit cast to
                        // come out as plain numbers: a 32-bit unsigned 4294967295 keeps its value
                        // and a -1 stays -1.
                        for (std::size_t i = 0; i < v.size(); ++i) {
                            if (i != 0) list += ", ";
                            if constexpr (std::is_same_v<V, std::vector<double>>)
                                list += fmt::format("\"{:016x}\"", std::bit_cast<std::uint64_t>(v[i]));
                            else list += fmt::format("{}", static_cast<std::int64_t>(v[i]));
                        }
                        return list + "]";
                    }
                },
                c.values);
            out += fmt::format("{{\"name\": {}, \"width\": {}, \"values\": {}}}", json_string(c.name), c.width, values);
        }
        out += "]}";
    }
    return out + "]";
}

}  // namespace

// The record tables of a plan as {member path: [[field, ...], ...]}, fields
// in record order, an i32 by its two's complement and a binary64 by its bits.
std::string records_json(const EagerPlanV3& p) {
    // The unqualified names used from here on, outside the unnamed namespace, still resolve
    // because the using lines written inside it are visible in the rest of the file.
    std::string out = "{";
    // The path goes in without escaping, so it must stay a plain literal like those below. Rows
    // may be of any type that eager_test::fields accepts; two rows of two fields give [[a, b], [c,
    // d]], and an empty table still prints its key, with [].
    const auto add = [&](std::string_view path, const auto& rows) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("\"{}\": [", path);
        for (std::size_t i = 0; i < rows.size(); ++i)
            out += fmt::format("{}[{}]", i == 0 ? "" : ", ", fmt::join(eager_test::fields(rows[i]), ", "));
        out += "]";
    };
    // Both the "container" and the "plan" command print their records through this list, so the
    // two outputs have the same keys in the same order. A table added here must also be read in
    // tables_json, or "container" would print it as empty.
    add("tables/attachments.bin", p.attachments);
    add("tables/closures.bin", p.closures);
    add("tables/couplings.bin", p.couplings);
    add("tables/currents.bin", p.currents);
    add("tables/direct-coefficients.bin", p.direct_coefficients);
    add("tables/finalizations.bin", p.finalizations);
    add("tables/invocations.bin", p.invocations);
    add("tables/momenta.bin", p.momenta);
    add("tables/parameters.bin", p.parameters);
    add("tables/sources.bin", p.sources);
    add("tables/stages.bin", p.stages);
    add("tables/values.bin", p.values);
    add("catalogs/exact-factors.bin", p.exact_factors);
    add("reductions/entries.bin", p.reduction_entries);
    add("reductions/groups.bin", p.reduction_groups);
    add("selectors/colors.bin", p.color_selectors);
    add("selectors/domains.bin", p.selector_domains);
    add("selectors/helicities.bin", p.helicity_selectors);
    add("selectors/memberships.bin", p.selector_memberships);
    add("catalogs/bitsets/ranges.bin", p.bitset_ranges);
    add("catalogs/u32-sequences/ranges.bin", p.u32_sequence_ranges);
    add("catalogs/i32-sequences/ranges.bin", p.i32_sequence_ranges);
    // The rows of the last four members are single integers, not structs, yet they pass through
    // the same field lister and so print as one-element lists: words 3 and 1 give [[3], [1]].
    add("catalogs/bitsets/words.bin", p.bitset_words);
    add("catalogs/bitsets/populations.bin", p.bitset_populations);
    add("catalogs/u32-sequences/values.bin", p.u32_sequence_values);
    add("catalogs/i32-sequences/values.bin", p.i32_sequence_values);
    return out + "}";
}

// Each record member read on its own by its reader; the first failing
// reader's error otherwise.
Result<std::string> tables_json(const QelbinContainer& c) {
    // The plan is only a holder for the record tables. Its texts, totals and identity keep their
    // defaults, which does no harm because records_json does not read them.
    EagerPlanV3 p;
    // CORVESTA_TRY leaves the function with the error, so the order of these lines decides which
    // failure is reported when several members are bad. The member named in the template argument
    // and the one assigned to must be the same; where two tables share a row type, a mix-up would
    // still compile.
    p.attachments = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::attachments>(c));
    p.closures = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::closures>(c));
    p.couplings = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::couplings>(c));
    p.currents = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::currents>(c));
    p.direct_coefficients = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::direct_coefficients>(c));
    p.finalizations = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::finalizations>(c));
    p.invocations = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::invocations>(c));
    p.momenta = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::momenta>(c));
    p.parameters = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::parameters>(c));
    p.sources = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::sources>(c));
    p.stages = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::stages>(c));
    p.values = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::values>(c));
    p.exact_factors = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::exact_factors>(c));
    p.reduction_entries = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::reduction_entries>(c));
    p.reduction_groups = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::reduction_groups>(c));
    p.color_selectors = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::color_selectors>(c));
    p.selector_domains = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::selector_domains>(c));
    p.helicity_selectors = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::helicity_selectors>(c));
    p.selector_memberships = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::selector_memberships>(c));
    // From here the member path is passed as text, because several catalogues share one reader.
    // The three range tables differ in nothing but this string, so a swapped path would compile
    // and read the wrong catalogue.
    p.bitset_ranges = CORVESTA_TRY(eager_v3::decode_eager_range_records(c, "catalogs/bitsets/ranges.bin"));
    p.u32_sequence_ranges = CORVESTA_TRY(eager_v3::decode_eager_range_records(c, "catalogs/u32-sequences/ranges.bin"));
    p.i32_sequence_ranges = CORVESTA_TRY(eager_v3::decode_eager_range_records(c, "catalogs/i32-sequences/ranges.bin"));
    // Words and populations have the same reader and the same element type too, so here as well
    // the path alone tells them apart.
    p.bitset_words = CORVESTA_TRY(eager_v3::decode_eager_u64_records(c, "catalogs/bitsets/words.bin"));
    p.bitset_populations = CORVESTA_TRY(eager_v3::decode_eager_u64_records(c, "catalogs/bitsets/populations.bin"));
    p.u32_sequence_values = CORVESTA_TRY(eager_v3::decode_eager_u32_records(c, "catalogs/u32-sequences/values.bin"));
    p.i32_sequence_values = CORVESTA_TRY(eager_v3::decode_eager_i32_records(c, "catalogs/i32-sequences/values.bin"));
    return records_json(p);
}

// Prints the specs in the order given, without sorting, so the order the pack reader or decoder
// chose is part of what gets compared. The role appears as the number of its enum value, and each
// input as a [role, value] pair.
std::string kernel_specs_json(const std::vector<eager_v3::PreparedKernelSpec>& list) {
    std::string out = "[";
    for (const eager_v3::PreparedKernelSpec& spec : list) {
        if (out.size() > 1) out += ", ";
        // Declared inside the loop so that it starts empty for each spec; its emptiness is what
        // decides on the comma between inputs. A spec without inputs gives [].
        std::string inputs;
        for (const auto& in : spec.inputs)
            inputs += fmt::format("{}[{}, {}]", inputs.empty() ? "" : ", ", in.role, in.value);
        // Doubled braces are fmt's way to write a literal brace. The arguments are matched by
        // position, so two neighbouring integers given in the wrong order would still compile.
        out += fmt::format(
            "{{\"kernel_id\": {}, \"role\": {}, \"output_arity\": {}, \"block_size\": {}, "
            "\"homogeneous_linear\": {}, \"inputs\": [{}]}}",
            spec.kernel_id, static_cast<int>(spec.role), spec.output_arity, spec.block_size,
            spec.homogeneous_linear ? "true" : "false", inputs);
    }
    return out + "]";
}

// Joins the texts into a JSON array, escaped by json_string, which also supplies the quotes. An
// empty text therefore still adds two characters, and the empty-list test for the comma stays
// right after it.
std::string texts_json(const std::vector<std::string>& texts) {
    std::string list;
    for (const std::string& t : texts) list += (list.empty() ? "" : ", ") + json_string(t);
    return "[" + list + "]";
}

// What a replay reader made of the retained tables: "none", "record", or
// the failure's message.
template <class T>
std::string replay_outcome(const Result<std::optional<T>>& r) {
    // A failed replay becomes part of the output instead of ending the run: the plan still prints
    // with "ok": true, and the message stands where "none" or "record" would.
    if (!r) return json_string(r.error().message);
    return r->has_value() ? "\"record\"" : "\"none\"";
}

// The momentum slots the plan's momenta project onto `external_count` legs,
// and every bitset's decimal text.
Result<std::string> slots_json(const EagerPlanV3& p, std::uint64_t external_count) {
    // The result is a fragment, two keys with their arrays and no braces around them. plan_json
    // places it last inside its own object, so this function must not add braces or a trailing
    // comma.
    std::string slots;
    // One slot prints as [slot id, mask, [labels], component start, component stop]. If the slots
    // cannot be collected, the error goes up through plan_json and the whole run fails, unlike the
    // replays, whose errors are printed as values.
    for (const auto& s : CORVESTA_TRY(eager_v3::collect_eager_momentum_records(p, external_count)))
        slots += fmt::format("{}[{}, {}, [{}], {}, {}]", slots.empty() ? "" : ", ", s.momentum_slot_id, s.momentum_mask,
                             fmt::join(s.external_labels, ", "), s.component_start, s.component_stop);
    std::string texts;
    // A bitset's id is its index in the range table, hence the loop over positions and the cast to
    // the 32-bit id the reader takes. The text is a decimal number, so plain quotes do without
    // json_string.
    for (std::size_t id = 0; id < p.bitset_ranges.size(); ++id)
        texts += fmt::format("{}\"{}\"", texts.empty() ? "" : ", ",
                             CORVESTA_TRY(eager_v3::eager_bitset_decimal_text(p, static_cast<std::uint32_t>(id))));
    return fmt::format("\"momentum_slots\": [{}], \"bitset_decimal\": [{}]", slots, texts);
}

// The whole decoded plan: its records, texts, identity, totals, retained
// tables, kept kernel specs and derived values, the replays its retained
// tables hold and its momentum slots.
Result<std::string> plan_json(const eager_v3::DecodedEagerPlanV3& d, std::uint64_t external_count) {
    const EagerPlanV3& p = d.plan;
    // Done before any formatting because it is the one step here that can fail; an error leaves at
    // once.
    const std::string slots = CORVESTA_TRY(slots_json(p, external_count));
    // The replay readers need both halves: the plan for the catalogues and the retained tables,
    // which the decoder hands back beside the plan, not inside it.
    const std::string replays =
        fmt::format("{{\"lc\": {}, \"contracted_color\": {}, \"color\": {}}}",
                    replay_outcome(eager_v3::read_retained_lc_topology_replay(p, d.retained_tables,
                                                                              eager_v3::TopologyReplayKind::Lc)),
                    replay_outcome(eager_v3::read_retained_color_topology_replay(p, d.retained_tables, "full")),
                    replay_outcome(eager_v3::read_retained_color_replay_metadata(p, d.retained_tables, false)));
    // The arguments follow the placeholders by position, and the two groups of component figures
    // differ in order: the totals run current, value, momentum, the count lists value, momentum,
    // current. "retained" prints the tables held beside the plan, while "lowered_retained_tables"
    // is the number of those inside it. A swap of two integers would go unnoticed by the compiler.
    return fmt::format(
        "{{\"records\": {}, \"strings\": {}, \"exact_ir\": {}, \"semantic_limitations\": {}, "
        "\"process_key\": {}, \"model_name\": {}, \"component_totals\": [{}, {}, {}], "
        "\"color_contraction_entries\": [{}, {}], \"retained\": {}, \"kernel_specs\": {}, "
        "\"value_component_counts\": [{}], \"momentum_component_counts\": [{}], \"current_component_counts\": [{}], "
        "\"parameter_count\": {}, \"amplitude_count\": {}, \"point_tile_size\": {}, \"workspace_bytes\": {}, "
        "\"lowered_retained_tables\": {}, \"replays\": {}, {}}}",
        records_json(p), texts_json(p.string_catalog), texts_json(p.canonical_ir_catalog),
        texts_json(p.semantic_limitations), json_string(p.process_key), json_string(p.model_name),
        p.current_component_count, p.value_component_count, p.momentum_component_count, p.color_contraction_entry_start,
        p.color_contraction_entry_count, retained_json(d.retained_tables), kernel_specs_json(d.kernel_specs),
        fmt::join(d.value_component_counts, ", "), fmt::join(d.momentum_component_counts, ", "),
        fmt::join(d.current_component_counts, ", "), d.parameter_count, d.amplitude_count, d.point_tile_size,
        d.workspace_bytes, p.retained_tables.size(), replays, slots);
}

// The five text catalogues as {prefix: [text, ...]}, then the metadata words
// and the summary fields.
Result<std::string> catalogs_json(const QelbinContainer& c) {
    // Two objects are opened here, the outer one and "texts"; both are closed in the return
    // statement.
    std::string out = "{\"texts\": {";
    bool first = true;
    for (const char* prefix : {"metadata/identity", "catalogs/strings", "catalogs/exact-ir",
                               "catalogs/semantic-limitations", "retained/name"}) {
        // The first catalogue that cannot be read ends the function, so the order of the prefixes
        // decides which error shows when several are bad.
        const std::vector<std::string> texts = CORVESTA_TRY(eager_v3::read_eager_text_catalog(c, prefix));
        std::string list;
        for (const std::string& t : texts) list += (list.empty() ? "" : ", ") + json_string(t);
        out += fmt::format("{}\"{}\": [{}]", first ? "" : ", ", prefix, list);
        first = false;
    }
    // Metadata words and summary fields print as bare arrays, where a value's position is its only
    // name. Inserting a field in either reader moves the positions of those behind it.
    const auto metadata = CORVESTA_TRY(eager_v3::read_eager_metadata(c));
    const auto summary = CORVESTA_TRY(eager_v3::read_eager_inspection_summary(c));
    // The doubled brace at the start prints as one and closes "texts"; the pair at the end of the
    // format string closes the outer object.
    return out + fmt::format("}}, \"metadata\": [{}], \"summary\": [{}]}}", fmt::join(metadata, ", "),
                             fmt::join(summary, ", "));
}

namespace {

// Runs one command and returns its exit code. main calls it directly or passes it to run_batch, so
// it must return on failure and not end the process, and it keeps no state from one call to the
// next. Output is written only after the last step that can fail, so a failing command does not
// leave half a success record before its error.
int run(int argc, char** argv) {
    // Skips the program name, so args[0] is the command. This relies on argc being at least 1.
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The size is tested before args[0] is touched, here and in the later branches, so a call
    // without arguments falls through to the usage text.
    if (args.size() == 3 && args[0] == "parse") {
        // The outer process comes first because the manifest is parsed against it; if both files
        // are bad, the error of OUTER is the one shown.
        const auto process = test_probe::read_outer_process(args[2]);
        if (!process) return report(process.error());
        const auto text = read_file(args[1]);
        const auto m = eager_v3::parse_eager_v3_execution_manifest(text, *process);
        if (!m) return report(m.error());
        const auto& s = m->plan.inspection_summary;
        std::cout << fmt::format(
            "{{\"ok\": true, \"key\": {}, \"invocation_count\": {}, \"selector_work\": {}, \"container_size\": {}}}\n",
            json_string(m->key), s.invocation_count, s.selector_work ? "true" : "false",
            m->plan.runtime_container.size_bytes);
        return 0;
    }
    // Both commands share the steps up to the resolved container, and each step needs the one
    // before: the artifact gives the selection, the selection the execution manifest, and that the
    // container.
    if ((args.size() == 2 && args[0] == "container") || (args.size() == 3 && args[0] == "plan")) {
        auto opened = artifact::open_process_artifact(args[1], std::nullopt);
        if (!opened) return report(opened.error());
        auto execution = runtime_load::load_runtime_evaluator_manifest(opened->artifact, opened->selection);
        if (!execution) return report(execution.error());
        // The loaded manifest is a variant, and a null pointer here means that the artifact holds
        // another kind of execution. On success this points at the unique_ptr inside execution,
        // hence the double dereference below, and execution must stay alive as long as it is used.
        const auto* eager = std::get_if<std::unique_ptr<eager_v3::EagerV3ExecutionManifest>>(&execution->manifest);
        if (eager == nullptr) return report(CorvestaError::invalid_argument("not an eager artifact"));
        auto container =
            eager_v3::resolve_eager_runtime_container_path(opened->artifact, execution->evaluator_directory, **eager);
        if (!container) return report(container.error());
        if (args[0] == "plan") {
            // The pack is not read until the container has been resolved, so an artifact error
            // hides a pack error.
            const auto bytes = read_file(args[2]);
            auto pack = kernel_pack::parse_prepared_kernel_pack(std::span<const std::uint8_t>(bytes));
            // The pack parser has its own error type. It is turned into text and wrapped, because
            // the other errors reported here are CorvestaError values.
            if (!pack) return report(CorvestaError::serialization(pack.error().to_string()));
            if (Status s = eager_v3::validate_prepared_kernel_pack(*pack); !s) return report(s.error());
            auto decoded = eager_v3::decode_eager_plan_v3_container(*container, **eager, *pack);
            if (!decoded) return report(decoded.error());
            // The number of external legs is the length of the manifest's PDG list: four entries,
            // as for two particles going to two, make the momentum slots project onto four legs.
            auto text = plan_json(*decoded, (*eager)->external_pdg_order.size());
            if (!text) return report(text.error());
            std::cout << "{\"ok\": true, \"plan\": " << *text << "}\n";
            return 0;
        }
        // From here on it is the "container" command, which needs no kernel pack. It calls the
        // checks and readers one by one, so the first failure in this order is the one reported:
        // counts, sequence catalogues, retained tables, records, then texts and metadata.
        if (Status s = eager_v3::check_eager_container_counts(*container, **eager); !s) return report(s.error());
        if (Status s = eager_v3::check_eager_sequence_catalogs(*container); !s) return report(s.error());
        auto retained = eager_v3::decode_retained_tables(*container);
        if (!retained) return report(retained.error());
        auto tables = tables_json(*container);
        if (!tables) return report(tables.error());
        auto catalogs = catalogs_json(*container);
        if (!catalogs) return report(catalogs.error());
        // Members and size come from the container itself, the other parts from the readers above,
        // and all of them have succeeded by now.
        std::cout << fmt::format(
            "{{\"ok\": true, \"members\": {}, \"size\": {}, \"retained\": {}, \"records\": {}, \"catalogs\": {}}}\n",
            container->member_count(), container->file_size(), retained_json(*retained), *tables, *catalogs);
        return 0;
    }
    // This command opens no artifact; a target, if wanted, is given by its triple alone.
    if ((args.size() == 2 || args.size() == 3) && args[0] == "pack") {
        const auto bytes = read_file(args[1]);
        auto pack = kernel_pack::parse_prepared_kernel_pack(std::span<const std::uint8_t>(bytes));
        if (!pack) return report(CorvestaError::serialization(pack.error().to_string()));
        if (Status s = eager_v3::validate_prepared_kernel_pack(*pack); !s) return report(s.error());
        // Without a triple the portable rule is not run at all, so a pack that passes the short
        // form can still be refused when a triple is given.
        if (args.size() == 3) {
            artifact::Target target{args[2], {}};
            if (Status s = eager_v3::require_portable_tarnex_kernel_pack(*pack, target, "eager"); !s)
                return report(s.error());
        }
        // Both lists are derived from the same pack and have the same element type, so one printer
        // serves them and they can be compared entry by entry.
        auto specs = eager_v3::collect_prepared_kernel_specs(*pack);
        if (!specs) return report(specs.error());
        auto table = eager_v3::build_eager_plan_kernel_table(*pack);
        if (!table) return report(table.error());
        std::cout << "{\"ok\": true, \"specs\": " << kernel_specs_json(*specs)
                  << ", \"table\": " << kernel_specs_json(*table) << "}\n";
        return 0;
    }
    // Reached for an unknown command and also for a known one with the wrong number of arguments.
    return test_probe::usage(
        "eager_v3_manifest_probe parse MANIFEST OUTER | container ARTIFACT | plan ARTIFACT PACK | pack PACK [TRIPLE]");
}

}  // namespace

int main(int argc, char** argv) {
    // The batch test must come first: argv[2] is read only once is_batch has accepted the
    // arguments.
    if (corvesta::test_probe::is_batch(argc, argv))
        return corvesta::test_probe::run_batch("eager_v3_manifest_probe", argv[2], run);
    return run(argc, argv);
}
