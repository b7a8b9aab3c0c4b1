// A command-line front end of the executable eager plan for the Python
// interpreter test (tests/python/test_eager_executable_plan.py).
//
//   eager_plan_probe executable ARTIFACT PACK PHYSICS
//       open the artifact, decode its eager plan with the kernel pack PACK, check the plan
//       identity against its manifest and the physics record PHYSICS, prepare its model
//       parameters, lay the plan out and print the executable plan and the identity
//
// Prints {"ok": true, "plan": ..., "identity": ...} or {"ok": false, "kind": ..., "message": ...}.
#include <iostream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/engine/eager_plan/executable_plan.hpp"
#include "core/engine/eager_plan/normalization_ir.hpp"
#include "core/engine/eager_plan/parameters.hpp"
#include "core/engine/eager_plan/plan_identity.hpp"
#include "core/engine/eager_plan/reduction_loading.hpp"
#include "core/physics/physics_json.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/engine/runtime_load/runtime_manifest.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::eager_plan;
using test_probe::read_file;
// A reference to the shared function, not a copy of it. main returns its result as the exit code.
constexpr auto& report = test_probe::report_error;

// The second number is a width, not an end: start 8 with width 4 prints as [8, 4] and covers slots
// 8 to 11.
std::string range(const SlotRange& r) { return fmt::format("[{}, {}]", r.start, r.width); }
// Real part first. The default fmt format writes the shortest decimal that reads back as the same
// number, so the reader can compare finite values exactly.
std::string complex(Complex z) { return fmt::format("[{}, {}]", z.real(), z.imag()); }
// An absent selector prints as null, which keeps it distinct from selector 0.
std::string selector(const std::optional<std::uint32_t>& s) { return s ? fmt::format("{}", *s) : "null"; }

// Joins items that are already JSON text and adds no quoting or escaping of its own. The callback
// must return std::string, since the separator is a plain C string and is joined to it with +. Two
// ranges give "[[0, 4], [4, 4]]", and an empty vector gives "[]".
template <class T, class F>
std::string list(const std::vector<T>& items, F each) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + each(items[i]);
    return out + "]";
}

// Builds the JSON object by hand, section by section. Each section but the last ends with a comma
// and a space, and the last one writes the closing brace, so a new section has to go before it. In
// the format strings a doubled brace is a literal brace and "{}" is a placeholder.
std::string plan_json(const EagerExecutablePlan& p) {
    std::string out = "{";
    out += fmt::format("\"value_slots\": {}, \"value_component_count\": {}, ", list(p.value_slots, range),
                       p.value_component_count);
    out += fmt::format("\"momentum_slots\": {}, \"momentum_component_count\": {}, ", list(p.momentum_slots, range),
                       p.momentum_component_count);
    out += fmt::format("\"current_slots\": {}, \"current_component_count\": {}, ", list(p.current_slots, range),
                       p.current_component_count);
    out +=
        fmt::format("\"couplings\": {}, ", list(p.couplings, [](const ExecutableCoupling& c) {
                        return fmt::format("{{\"constant\": {}, \"real_parameter\": {}, \"imaginary_parameter\": {}}}",
                                           complex(c.constant), c.real_parameter_id, c.imaginary_parameter_id);
                    }));
    // The inner lists are rendered to strings first and then inserted as arguments. fmt does not
    // scan arguments for placeholders, so the braces inside them need no doubling.
    out += fmt::format(
        "\"stages\": {}, ", list(p.stages, [](const ExecutableStage& s) {
            // output_factor_source goes out as the integer behind the enumerator, so renumbering
            // that enum changes the output even if the plan is the same. The attachment start and
            // end are printed as separate plain numbers, not as a start and width pair.
            const auto invocations = list(s.invocations, [](const ExecutableInvocation& i) {
                return fmt::format(
                    "{{\"kernel_id\": {}, \"left_value\": {}, \"right_value\": {}, \"left_momentum\": {}, "
                    "\"right_momentum\": {}, \"coupling_id\": {}, \"output_factor_source\": {}, \"attachment_start\": {}, "
                    "\"attachment_end\": {}, \"selector\": {}}}",
                    i.kernel_id, range(i.left_value), range(i.right_value), range(i.left_momentum),
                    range(i.right_momentum), i.coupling_id, std::to_underlying(i.output_factor_source),
                    i.attachment_start, i.attachment_end, selector(i.selector));
            });
            const auto attachments = list(s.attachments, [](const ExecutableAttachment& a) {
                return fmt::format(
                    "{{\"factor\": {}, \"result_current_id\": {}, \"workspace\": {}, \"first_write\": {}, "
                    "\"selector\": {}}}",
                    complex(a.factor), a.result_current_id, range(a.workspace), a.first_write, selector(a.selector));
            });
            const auto unpropagated = list(s.unpropagated_finalizations, [](const UnpropagatedFinalization& f) {
                return fmt::format("{{\"workspace\": {}, \"value\": {}, \"selector\": {}}}", range(f.workspace),
                                   range(f.value), selector(f.selector));
            });
            // Here value is dereferenced, unlike in the unpropagated entries above, so each
            // propagated finalization in the plan must carry one.
            const auto propagated = list(s.propagated_finalizations, [](const PropagatedFinalization& f) {
                return fmt::format(
                    "{{\"kernel_id\": {}, \"workspace\": {}, \"value\": {}, \"momentum\": {}, \"selector\": {}}}",
                    f.kernel_id, range(f.workspace), range(*f.value), range(f.momentum), selector(f.selector));
            });
            return fmt::format(
                "{{\"stage_index\": {}, \"workspace_width\": {}, \"invocations\": {}, \"attachments\": {}, "
                "\"unpropagated_finalizations\": {}, \"propagated_finalizations\": {}, \"unattached_outputs\": {}}}",
                s.stage_index, s.workspace_width, invocations, attachments, unpropagated, propagated,
                list(s.unattached_outputs, range));
        }));
    out += fmt::format(
        "\"kernel_closures\": {}, ", list(p.kernel_closures, [](const KernelClosure& c) {
            return fmt::format(
                "{{\"kernel_id\": {}, \"factor\": {}, \"left_value\": {}, \"right_value\": {}, \"amplitude_index\": {}, "
                "\"coupling_id\": {}, \"output_factor_source\": {}, \"first_write\": {}, \"selector\": {}}}",
                c.kernel_id, complex(c.factor), range(c.left_value), range(c.right_value), c.amplitude_index,
                c.coupling_id, std::to_underlying(c.output_factor_source), c.first_write, selector(c.selector));
        }));
    // These closures carry a list of complex coefficients in place of the kernel id, coupling id
    // and factor source of the kernel closures.
    out += fmt::format(
        "\"direct_closures\": {}, ", list(p.direct_closures, [](const DirectClosure& c) {
            return fmt::format(
                "{{\"coefficients\": {}, \"factor\": {}, \"left_value\": {}, \"right_value\": {}, \"amplitude_index\": {}, "
                "\"first_write\": {}, \"selector\": {}}}",
                list(c.coefficients, complex), complex(c.factor), range(c.left_value), range(c.right_value),
                c.amplitude_index, c.first_write, selector(c.selector));
        }));
    // Plain integers are joined directly, with the brackets written in the format string, so a
    // group without amplitudes prints as [].
    out += fmt::format("\"reduction_groups\": {}, ", list(p.reduction_groups, [](const ExecutableReductionGroup& g) {
                           return fmt::format("{{\"amplitudes\": [{}], \"coherent_group_id\": {}}}",
                                              fmt::join(g.amplitudes, ", "), g.coherent_group_id);
                       }));
    out += fmt::format("\"color_contraction_terms\": {}, ",
                       list(p.color_contraction_terms, [](const ColorContractionTerm& t) {
                           return fmt::format("{{\"coefficient\": {}, \"left_group\": {}, \"right_group\": {}}}",
                                              complex(t.coefficient), t.left_group, t.right_group);
                       }));
    // members is a list of id lists, so it nests one level deeper than coherent_group_ids, which
    // is flat.
    out +=
        fmt::format("\"selector_domains\": {{\"members\": {}, \"coherent_group_ids\": [{}]}}, ",
                    list(p.selector_domains.members,
                         [](const std::vector<std::uint32_t>& m) { return fmt::format("[{}]", fmt::join(m, ", ")); }),
                    fmt::join(p.selector_domains.coherent_group_ids, ", "));
    // The final section: its last doubled brace closes the object opened at the top.
    out += fmt::format(
        "\"initial_value_slots\": {}, \"unwritten_amplitudes\": [{}], \"parameter_count\": {}, "
        "\"amplitude_count\": {}}}",
        list(p.initial_value_slots, range), fmt::join(p.unwritten_amplitudes, ", "), p.parameter_count,
        p.amplitude_count);
    return out;
}

// Runs the whole chain from artifact to text. CORVESTA_TRY hands a failure straight back to the
// caller, and the text is built only after the last step has succeeded, so main prints either a
// complete result or an error, never part of a plan.
Result<std::string> executable(const std::string& artifact_root, const std::string& pack_path,
                               const std::string& physics_path) {
    auto opened = CORVESTA_TRY(artifact::open_process_artifact(artifact_root, std::nullopt));
    auto execution = CORVESTA_TRY(runtime_load::load_runtime_evaluator_manifest(opened.artifact, opened.selection));
    // get_if gives null when the manifest is of another kind. Otherwise it points at the
    // unique_ptr inside execution, hence the double dereference below, and execution has to
    // outlive every use of it.
    const auto* eager = std::get_if<std::unique_ptr<eager_v3::EagerV3ExecutionManifest>>(&execution.manifest);
    if (eager == nullptr) return fail_invalid_argument("not an eager artifact");
    // The container path is worked out from the artifact and its manifest. Only the pack and the
    // physics record are given on the command line.
    const auto container = CORVESTA_TRY(
        eager_v3::resolve_eager_runtime_container_path(opened.artifact, execution.evaluator_directory, **eager));
    // Kept in a named local because the parser gets only a span over these bytes.
    const auto bytes = read_file(pack_path);
    auto pack = kernel_pack::parse_prepared_kernel_pack(std::span<const std::uint8_t>(bytes));
    // The parser's own error is turned into a serialization failure that keeps its text. The
    // physics record below is handled the same way.
    if (!pack) return fail_serialization(pack.error().to_string());
    // The pack is checked before the decoder uses it to read the plan.
    CORVESTA_TRY(eager_v3::validate_prepared_kernel_pack(*pack));
    const auto decoded = CORVESTA_TRY(eager_v3::decode_eager_plan_v3_container(container, **eager, *pack));
    // A reference into decoded, which therefore has to stay alive as long as plan is used.
    const EagerPlanV3& plan = decoded.plan;

    const auto physics_text = read_file(physics_path);
    // The file is read as bytes and viewed as characters without a copy, so physics_text must last
    // through the call.
    auto physics = physics::read_process_physics_json(
        std::string_view(reinterpret_cast<const char*>(physics_text.data()), physics_text.size()));
    if (!physics) return fail_serialization(physics.error().to_string());
    // Has to run before the identity check, which takes the physics record by move.
    const auto color_ids = CORVESTA_TRY(resolve_eager_color_selectors(
        plan.color_selectors, plan.u32_sequence_ranges, plan.u32_sequence_values, physics->color_components));
    const auto coherent =
        CORVESTA_TRY(build_eager_coherent_groups(plan, decoded.retained_tables, (*eager)->color_accuracy));
    // Zero is printed when there is no partition, so the output does not tell a missing partition
    // from an empty one.
    const std::size_t components = coherent.partition ? coherent.partition->size() : 0;
    // physics is moved from here, so nothing below may read it. The identity supplies the model
    // parameters for the next step and most of the values printed at the end.
    const auto identity =
        CORVESTA_TRY(check_eager_plan_identity(plan, decoded.retained_tables, **eager, std::move(*physics)));
    // Ids are taken in the order of the decoded kernel specs, with any repeats kept. They tell the
    // parameter loader which of the pack's kernels this plan uses.
    std::vector<std::uint32_t> active;
    for (const auto& spec : decoded.kernel_specs) active.push_back(spec.kernel_id);
    const auto prepared =
        CORVESTA_TRY(load_eager_model_parameters(pack->kernels, active, plan, identity.model_parameters));
    // 4294967295 is the largest count that goes on to the layout; one more is reported as an
    // artifact error.
    if (prepared.prepared_parameter_count > UINT32_MAX) return fail_artifact("prepared parameter count exceeds u32");
    // The layout uses the couplings as projected by the parameter loader, together with its
    // parameter count, so it can only come after that step.
    const auto executable = CORVESTA_TRY(lay_out_eager_plan_v3(
        plan, {decoded.kernel_specs, prepared.projected_couplings, prepared.prepared_parameter_count}));
    // Source records go through the JSON library instead of a hand-written format, so their keys
    // come from its conversion.
    const std::string sources = list(identity.sources, [](const generic_plan::GenericSourceRecordManifest& s) {
        return json::to_json(json::to_value(s));
    });
    const std::string momentum_slots = list(identity.momentum_slots, [](const engine::GenericMomentumSlot& m) {
        return fmt::format(
            "{{\"external_labels\": [{}], \"momentum_slot_id\": {}, \"component_start\": {}, "
            "\"component_stop\": {}}}",
            fmt::join(m.external_labels, ", "), m.momentum_slot_id, m.component_start, m.component_stop);
    });
    // Everything except the color ids is inserted as numbers or finished JSON. The ids are raw
    // text and need json_string for quoting. For the coherent groups only the counts are printed,
    // not their contents. The four closing braces at the end become two, one for coherent_groups
    // and one for the whole object.
    return fmt::format(
        "{{\"ok\": true, \"plan\": {}, \"identity\": {{\"normalization\": {}, \"average_factor\": {}, "
        "\"electroweak_coupling_power\": {}, \"prepared_parameter_count\": {}, \"model_parameter_values\": [{}], "
        "\"external_is_initial\": [{}], \"sources\": {}, \"momentum_slots\": {}}}, \"color_ids\": {}, "
        "\"coherent_groups\": {{\"groups\": {}, \"terms\": {}, \"components\": {}}}}}",
        plan_json(executable), identity.normalization, identity.average_factor, identity.electroweak_coupling_power,
        prepared.prepared_parameter_count, fmt::join(identity.model_parameter_values, ", "),
        fmt::join(identity.external_is_initial, ", "), sources, momentum_slots,
        list(color_ids, [](const std::string& id) { return test_probe::json_string(id); }), coherent.groups.size(),
        coherent.terms.size(), components);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Four arguments are the command word and its three paths. Any other count or command falls
    // through to the usage message.
    if (args.size() == 4 && args[0] == "executable") {
        const auto out = executable(args[1], args[2], args[3]);
        // The error is printed by the shared reporter, and its return value becomes the exit code.
        if (!out) return report(out.error());
        std::cout << *out << "\n";
        return 0;
    }
    return test_probe::usage("eager_plan_probe executable ARTIFACT PACK PHYSICS");
}
