// A command-line front end of the executable eager plan for the Python
// interpreter test (tests/python/test_eager_executable_plan.py).
//
//   eager_plan_probe executable ARTIFACT PACK   open the artifact, decode its eager plan with the
//                                               kernel pack PACK, prepare its model parameters,
//                                               lay the plan out and print the executable plan
//                                               and the plan identity the interpreter needs
//
// Prints {"ok": true, "plan": ..., "identity": ...} or {"ok": false, "kind": ..., "message": ...}.
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/eager_runtime/plan/executable_plan.hpp"
#include "core/eager_runtime/plan/normalization_ir.hpp"
#include "core/eager_runtime/plan/parameters.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/engine/runtime_load/runtime_manifest.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::eager_plan;
using test_probe::read_file;
// Lets main end with return report(error): the value that the shared reporter returns becomes the
// exit status of the probe.
constexpr auto& report = test_probe::report_error;

// Prints a start and a width, not a start and an end. A slot that starts at component 8 and is 4
// wide prints as [8, 4], not [8, 12].
std::string range(const SlotRange& r) { return fmt::format("[{}, {}]", r.start, r.width); }
// JSON has no complex type, so a value goes out as a pair, real part first: 0.5 - 2i prints as
// [0.5, -2].
std::string complex(Complex z) { return fmt::format("[{}, {}]", z.real(), z.imag()); }
// An absent selector prints as null, which keeps it distinct from selector 0.
std::string selector(const std::optional<std::uint32_t>& s) { return s ? fmt::format("{}", *s) : "null"; }

// Joins what the callback renders for each item. The callback must return finished JSON text as a
// std::string, since nothing is quoted or escaped here. Two items give "[a, b]" and an empty
// vector gives "[]", so nested lists need no special case.
template <class T, class F>
std::string list(const std::vector<T>& items, F each) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + each(items[i]);
    return out + "]";
}

// The object is built as text, piece by piece. Each append before the last ends with a comma and a
// space, and the last one closes the brace, so a new field belongs before the final append. In the
// format strings a doubled brace stands for one literal brace.
std::string plan_json(const EagerExecutablePlan& p) {
    std::string out = "{";
    out += fmt::format("\"value_slots\": {}, \"value_component_count\": {}, ", list(p.value_slots, range),
                       p.value_component_count);
    out += fmt::format("\"momentum_slots\": {}, \"momentum_component_count\": {}, ", list(p.momentum_slots, range),
                       p.momentum_component_count);
    out += fmt::format("\"current_slots\": {}, \"current_component_count\": {}, ", list(p.current_slots, range),
                       p.current_component_count);
    out += fmt::format("\"couplings\": {}, ", list(p.couplings, [](const ExecutableCoupling& c) {
        return fmt::format("{{\"constant\": {}, \"real_parameter\": {}, \"imaginary_parameter\": {}}}",
                           complex(c.constant), c.real_parameter_id, c.imaginary_parameter_id);
    }));
    // A stage is rendered from the inside out: its child lists become strings first and are then
    // placed whole into the stage object.
    out += fmt::format("\"stages\": {}, ", list(p.stages, [](const ExecutableStage& s) {
        // The attachment bounds go out as the plan holds them. They are not resolved into the
        // attachments they refer to, so the reader has to do that itself.
        const auto invocations = list(s.invocations, [](const ExecutableInvocation& i) {
            return fmt::format(
                "{{\"kernel_id\": {}, \"left_value\": {}, \"right_value\": {}, \"left_momentum\": {}, "
                "\"right_momentum\": {}, \"coupling_id\": {}, \"output_factor_source\": {}, \"attachment_start\": {}, "
                "\"attachment_end\": {}, \"selector\": {}}}",
                i.kernel_id, range(i.left_value), range(i.right_value), range(i.left_momentum),
                range(i.right_momentum), i.coupling_id, i.output_factor_source, i.attachment_start, i.attachment_end,
                selector(i.selector));
        });
        const auto attachments = list(s.attachments, [](const ExecutableAttachment& a) {
            return fmt::format("{{\"factor\": {}, \"result_current_id\": {}, \"workspace\": {}, \"first_write\": {}, "
                               "\"selector\": {}}}",
                               complex(a.factor), a.result_current_id, range(a.workspace), a.first_write,
                               selector(a.selector));
        });
        const auto unpropagated = list(s.unpropagated_finalizations, [](const UnpropagatedFinalization& f) {
            return fmt::format("{{\"workspace\": {}, \"value\": {}, \"selector\": {}}}", range(f.workspace),
                               range(f.value), selector(f.selector));
        });
        // Unlike the unpropagated form, this one names a kernel and a momentum. Its value slot is
        // reached through a dereference with no test before it, so a propagated finalization must
        // hold a value by the time it is printed.
        const auto propagated = list(s.propagated_finalizations, [](const PropagatedFinalization& f) {
            return fmt::format("{{\"kernel_id\": {}, \"workspace\": {}, \"value\": {}, \"momentum\": {}, \"selector\": {}}}",
                               f.kernel_id, range(f.workspace), range(*f.value), range(f.momentum),
                               selector(f.selector));
        });
        return fmt::format(
            "{{\"stage_index\": {}, \"workspace_width\": {}, \"invocations\": {}, \"attachments\": {}, "
            "\"unpropagated_finalizations\": {}, \"propagated_finalizations\": {}, \"unattached_outputs\": {}}}",
            s.stage_index, s.workspace_width, invocations, attachments, unpropagated, propagated,
            list(s.unattached_outputs, range));
    }));
    out += fmt::format("\"kernel_closures\": {}, ", list(p.kernel_closures, [](const KernelClosure& c) {
        return fmt::format(
            "{{\"kernel_id\": {}, \"factor\": {}, \"left_value\": {}, \"right_value\": {}, \"amplitude_index\": {}, "
            "\"coupling_id\": {}, \"output_factor_source\": {}, \"first_write\": {}, \"selector\": {}}}",
            c.kernel_id, complex(c.factor), range(c.left_value), range(c.right_value), c.amplitude_index,
            c.coupling_id, c.output_factor_source, c.first_write, selector(c.selector));
    }));
    // A direct closure carries its own coefficient list where a kernel closure names a kernel, a
    // coupling and an output factor source. The two kinds stay under separate keys, so the reader
    // need not tell them apart by their fields.
    out += fmt::format("\"direct_closures\": {}, ", list(p.direct_closures, [](const DirectClosure& c) {
        return fmt::format(
            "{{\"coefficients\": {}, \"factor\": {}, \"left_value\": {}, \"right_value\": {}, \"amplitude_index\": {}, "
            "\"first_write\": {}, \"selector\": {}}}",
            list(c.coefficients, complex), complex(c.factor), range(c.left_value), range(c.right_value),
            c.amplitude_index, c.first_write, selector(c.selector));
    }));
    out += fmt::format("\"reduction_groups\": {}, ", list(p.reduction_groups, [](const ExecutableReductionGroup& g) {
        return fmt::format("{{\"amplitudes\": [{}], \"coherent_group_id\": {}}}", fmt::join(g.amplitudes, ", "),
                           g.coherent_group_id);
    }));
    out += fmt::format("\"color_contraction_terms\": {}, ", list(p.color_contraction_terms, [](const ColorContractionTerm& t) {
        return fmt::format("{{\"coefficient\": {}, \"left_group\": {}, \"right_group\": {}}}", complex(t.coefficient),
                           t.left_group, t.right_group);
    }));
    // The domains form a nested object. Members is a list of lists, and a domain without members
    // prints as [] and keeps its position.
    out += fmt::format("\"selector_domains\": {{\"members\": {}, \"coherent_group_ids\": [{}]}}, ",
                       list(p.selector_domains.members,
                            [](const std::vector<std::uint32_t>& m) { return fmt::format("[{}]", fmt::join(m, ", ")); }),
                       fmt::join(p.selector_domains.coherent_group_ids, ", "));
    // The last append: the doubled brace after amplitude_count closes the object opened at the
    // top, and no comma follows it.
    out += fmt::format("\"initial_value_slots\": {}, \"unwritten_amplitudes\": [{}], \"parameter_count\": {}, "
                       "\"amplitude_count\": {}}}",
                       list(p.initial_value_slots, range), fmt::join(p.unwritten_amplitudes, ", "), p.parameter_count,
                       p.amplitude_count);
    return out;
}

// The legs (zero-based) of every momentum slot, from its bitset's words.
Result<std::string> momentum_legs_json(const EagerPlanV3& plan) {
    std::string out = "[";
    for (std::size_t m = 0; m < plan.momenta.size(); ++m) {
        // The momentum reaches its words in two steps: its bitset id picks a range, and the range
        // gives the first word and the number of words. An id past the end of the ranges fails the
        // whole conversion rather than skipping the entry, because the reader matches entries to
        // momenta by position.
        const std::uint32_t id = plan.momenta[m].bitset_id;
        if (id >= plan.bitset_ranges.size()) return fail(CorvestaError::integrity("momentum bitset is absent"));
        const auto& r = plan.bitset_ranges[id];
        // Bit b of word w stands for leg 64 * w + b. A first word of 0b1010 gives legs 1 and 3,
        // and the lowest bit of a second word gives leg 64. Words and bits are walked upwards, so
        // the legs come out in ascending order.
        std::vector<std::uint64_t> legs;
        for (std::uint64_t w = 0; w < r.count; ++w)
            for (std::uint64_t b = 0; b < 64; ++b)
                if ((plan.bitset_words[r.start + w] >> b) & 1u) legs.push_back(64 * w + b);
        // A momentum with no bits set still adds an empty list, so entry m goes on describing
        // momentum m.
        out += fmt::format("{}[{}]", m ? ", " : "", fmt::join(legs, ", "));
    }
    return out + "]";
}

// Runs the steps from the artifact to the printed plan in order, each using results of those
// before it. CORVESTA_TRY returns the first error to main, so no partial plan is printed.
Result<std::string> executable(const std::string& artifact_root, const std::string& pack_path) {
    auto opened = CORVESTA_TRY(artifact::open_process_artifact(artifact_root, std::nullopt));
    auto execution = CORVESTA_TRY(runtime_load::load_runtime_evaluator_manifest(opened.artifact, opened.selection));
    // The manifest is a variant, and get_if gives null when it holds another kind of execution.
    // Otherwise the result points to a unique_ptr, which is why the manifest itself is written
    // **eager below.
    const auto* eager = std::get_if<std::unique_ptr<eager_v3::EagerV3ExecutionManifest>>(&execution.manifest);
    if (eager == nullptr) return fail(CorvestaError::invalid_argument("not an eager artifact"));
    const auto container =
        CORVESTA_TRY(eager_v3::resolve_eager_runtime_container_path(opened.artifact, execution.evaluator_directory, **eager));
    // The span passed to the parser only views these bytes, so they are kept in a named local that
    // lives to the end of the function.
    const auto bytes = read_file(pack_path);
    auto pack = kernel_pack::parse_prepared_kernel_pack(std::span<const std::uint8_t>(bytes));
    if (!pack) return fail(CorvestaError::serialization(pack.error().to_string()));
    // The pack is validated before the decoder uses it to read the container.
    CORVESTA_TRY(eager_v3::validate_prepared_kernel_pack(*pack));
    const auto decoded = CORVESTA_TRY(eager_v3::decode_eager_plan_v3_container(container, **eager, *pack));
    const EagerPlanV3& plan = decoded.plan;

    const auto* parameters = CORVESTA_TRY(eager_v3::find_retained_table(decoded.retained_tables, "model_parameters"));
    const auto pdg = CORVESTA_TRY(eager_v3::retained_i32_column(*parameters, "pdg"));
    // The PDG column is stored apart from the parameter rows and joined to them by index. Equal
    // lengths make pdg[i] valid for each row in the loop below.
    if (pdg.size() != plan.parameters.size())
        return fail(CorvestaError::integrity("eager model-parameter PDG column does not cover the parameters"));
    std::vector<GenericRuntimeModelParameterManifest> records;
    for (std::size_t i = 0; i < plan.parameters.size(); ++i)
        records.push_back(CORVESTA_TRY(runtime_model_parameter_from_row(plan.parameters[i], pdg[i], plan)));
    std::vector<std::uint32_t> active;
    // The pack is handed over whole, together with the ids of the kernels that the decoded plan
    // has specifications for.
    for (const auto& spec : decoded.kernel_specs) active.push_back(spec.kernel_id);
    const auto prepared = CORVESTA_TRY(load_eager_model_parameters(pack->kernels, active, plan, records));
    // The limit is tested before the layout receives the count. A count of 4294967295 still
    // passes, one more is refused.
    if (prepared.prepared_parameter_count > UINT32_MAX)
        return fail(CorvestaError::artifact("prepared parameter count exceeds u32"));
    // The layout works from the projected couplings and the prepared parameter count, so the
    // parameters have to be loaded first.
    const auto executable = CORVESTA_TRY(lay_out_eager_plan_v3(
        plan, {decoded.kernel_specs, prepared.projected_couplings, prepared.prepared_parameter_count}));

    const auto* metadata = CORVESTA_TRY(eager_v3::find_retained_table(decoded.retained_tables, "metadata"));
    // The metadata table holds only an index into the canonical IR catalog. It is checked against
    // the catalog size before use, then the text is parsed, validated and evaluated in that order.
    const std::uint32_t ir_id = CORVESTA_TRY(eager_v3::retained_u32_scalar(*metadata, "normalization_ir_id"));
    if (ir_id >= plan.canonical_ir_catalog.size())
        return fail(CorvestaError::integrity(fmt::format("runtime normalization references absent canonical IR {}", ir_id)));
    const auto ir = CORVESTA_TRY(parse_eager_normalization_ir(plan.canonical_ir_catalog[ir_id], ir_id));
    CORVESTA_TRY(validate_eager_normalization_ir(ir));
    // The flag is true only for the exact text "lc"; any other accuracy takes the other branch.
    const double normalization = CORVESTA_TRY(eager_runtime_normalization(ir, (*eager)->color_accuracy == "lc"));

    // The sources as the interpreter fills them: value slot, zero-based leg,
    // particle and helicity of the source current.
    const auto* currents = CORVESTA_TRY(eager_v3::find_retained_table(decoded.retained_tables, "currents"));
    const auto particle = CORVESTA_TRY(eager_v3::retained_i32_column(*currents, "particle_id"));
    const auto helicity = CORVESTA_TRY(eager_v3::retained_i32_column(*currents, "source_helicity"));
    std::string sources = "[";
    for (std::size_t s = 0; s < plan.sources.size(); ++s) {
        const auto& row = plan.sources[s];
        // Both columns are indexed by the source's current id and may differ in length, so each is
        // tested. The value slot is tested against the laid-out plan, which supplies the range
        // printed below.
        if (row.current_id >= particle.size() || row.current_id >= helicity.size() ||
            row.value_slot >= executable.value_slots.size())
            return fail(CorvestaError::integrity("eager source current is absent"));
        // The slot number is replaced by its component range: a source in value slot 2 prints [8,
        // 4] if that slot starts at 8 and is 4 wide.
        sources += fmt::format("{}{{\"value\": {}, \"external_label\": {}, \"particle_id\": {}, \"source_helicity\": {}}}",
                               s ? ", " : "", range(executable.value_slots[row.value_slot]), row.external_label,
                               particle[row.current_id], helicity[row.current_id]);
    }
    sources += "]";
    const std::string legs = CORVESTA_TRY(momentum_legs_json(plan));
    // The plan, the sources and the legs are already JSON text and are inserted unquoted. This is
    // the success form only; failures are printed by the reporter in main.
    return fmt::format(
        "{{\"ok\": true, \"plan\": {}, \"identity\": {{\"normalization\": {}, \"average_factor\": {}, "
        "\"prepared_parameter_count\": {}, \"sources\": {}, \"momentum_legs\": {}}}}}",
        plan_json(executable), normalization, ir.average_factor, prepared.prepared_parameter_count, sources, legs);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The count is tested before args[0] is read, so a call without arguments goes to the usage
    // message.
    if (args.size() == 3 && args[0] == "executable") {
        const auto out = executable(args[1], args[2]);
        if (!out) return report(out.error());
        std::cout << *out << "\n";
        return 0;
    }
    return test_probe::usage("eager_plan_probe executable ARTIFACT PACK");
}
