/*
 * Builds the runtime form of an amplitude stage and reduces its amplitudes to one real number per
 * point. The build step reads weights, coherent groups, the colour contraction, the input gather
 * and the output mapping into an AmplitudeEvaluator. The dense and selected evaluations then fill
 * amplitude_outputs, by way of raw_outputs when a mapping exists, and reduce_generic_amplitudes
 * reads that buffer, so it has to follow an evaluation with the same point count. The
 * symmetric-group reduction reads amplitude planes instead and needs its workspace prepared
 * beforehand. Evaluations overwrite buffers inside the evaluator, so concurrent calls cannot share
 * one.
 */
#include "core/evaluator/amplitude/amplitude_evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/decimal_digits.hpp"

namespace corvesta::amplitude {

namespace {

using evaluator::buffer_index_error;
using evaluator::resize_buffer;

// The reason a coherent group id's text is not a signed 64-bit integer.
std::string_view group_id_fault(SignedDecimalFault fault) noexcept {
    switch (fault) {
        case SignedDecimalFault::Empty: return "cannot parse integer from empty string";
        case SignedDecimalFault::InvalidDigit: return "invalid digit found in string";
        case SignedDecimalFault::BelowRange: return "number too small to fit in target type";
        case SignedDecimalFault::AboveRange: return "number too large to fit in target type";
    }
    // Reached only for a value outside the enumerators; it keeps the function from ending without
    // a return.
    return "invalid digit found in string";
}

// An index past the end yields zero and clears ok instead of returning an error, so inner loops
// can go on without a branch on a Result. The caller has to test ok after the loop; ok is never
// set back to true here.
Complex amplitude_at(std::span<const Complex> a, std::uint64_t index, bool& ok) {
    if (index >= a.size()) {
        ok = false;
        return {};
    }
    return a[index];
}

double squared(Complex z) { return z.real() * z.real() + z.imag() * z.imag(); }

CorvestaError lost_reducer() {
    return CorvestaError::integrity("compiled symmetric-group FFT payload lost its runtime reducer");
}

}  // namespace

Result<std::optional<std::int64_t>> coherent_group_id(const generic_plan::GenericAmplitudeRootManifest& root) {
    // An explicit JSON null means the same as a missing field: the root names no group.
    if (!root.coherent_group_id || root.coherent_group_id->is_null()) return std::optional<std::int64_t>();
    const json::Value& v = *root.coherent_group_id;
    // The unsigned reading is tried first so that a number above the signed range gets its own
    // message; 9223372036854775807 passes and 9223372036854775808 is refused. Negative numbers are
    // left to the signed reading below.
    if (const std::uint64_t* u = v.as_u64()) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail_invalid_argument("generic coherent group id exceeds i64");
        return std::optional<std::int64_t>(static_cast<std::int64_t>(*u));
    }
    if (const std::int64_t* i = v.as_i64()) return std::optional<std::int64_t>(*i);
    if (const std::string* s = v.as_string()) {
        // An id written as text ends up as the same integer key, so "7" and 7 name one group.
        const auto id = parse_signed_decimal<std::int64_t>(*s);
        if (!id)
            return fail_invalid_argument(
                fmt::format("could not parse generic coherent group id {}: {}", *s, group_id_fault(id.error())));
        return std::optional<std::int64_t>(*id);
    }
    return fail_invalid_argument(
        fmt::format("generic coherent group id for root {} must be an integer or string", root.root_id));
}

namespace {

// Each root's weights and colour sector; returns each root's coherent
// group id, where it names one.
Result<std::vector<std::optional<std::int64_t>>> read_root_weights(
    AmplitudeEvaluator& e, std::span<const generic_plan::GenericAmplitudeRootManifest> roots) {
    std::vector<std::optional<std::int64_t>> ids;
    for (const auto& root : roots) {
        // The three vectors and ids grow in step, so index r means the same root in all of them.
        // The values are appended, which relies on the evaluator being freshly made.
        e.helicity_weights.push_back(root.helicity_weight);
        // A root without its own all-sector weight uses the helicity weight, so both vectors have
        // an entry for every root.
        e.all_sector_weights.push_back(root.all_sector_weight.value_or(root.helicity_weight));
        e.root_color_sectors.push_back(root.color_sector_id);
        ids.push_back(CORVESTA_TRY(coherent_group_id(root)));
    }
    return ids;
}

// The coherent groups of the roots: a root without a group id is a group of
// its own; the roots of one id share their weights.
Status group_coherent_roots(AmplitudeEvaluator& e, const generic_plan::GenericAmplitudeStageManifest& stage,
                            std::span<const std::optional<std::int64_t>> ids) {
    const auto& roots = stage.roots;
    // One root with an id is enough to switch the whole stage to groups; with none,
    // coherent_groups stays empty and the reduction can square single components.
    e.coherent = std::any_of(ids.begin(), ids.end(), [](const auto& id) { return id.has_value(); });
    if (e.coherent) {
        if (ids.size() != stage.output_count || roots.size() != stage.output_count)
            return fail_invalid_argument("raw-sum group metadata length does not match amplitude outputs");
        std::map<std::int64_t, std::vector<std::uint64_t>> by_id;
        // Groups without an id are appended during this pass in root order, the others afterwards
        // in ascending id order. Ids {none, 7, none, 3, 7} give the member lists {0}, {2}, {3},
        // {1, 4}. Contraction terms refer to groups by position, so this order must not change.
        for (std::uint64_t r = 0; r < roots.size(); ++r) {
            if (ids[r]) {
                by_id[*ids[r]].push_back(r);
                continue;
            }
            CoherentAmplitudeGroup g{
                {r}, {}, static_cast<std::int64_t>(r), e.helicity_weights[r], e.all_sector_weights[r]};
            if (e.root_color_sectors[r]) g.sectors.push_back(*e.root_color_sectors[r]);
            e.coherent_groups.push_back(std::move(g));
        }
        for (auto& [id, members] : by_id) {
            // The first member's weights stand for the group; the loop below verifies that the
            // others agree.
            CoherentAmplitudeGroup g{members, {}, id, e.helicity_weights[members[0]], e.all_sector_weights[members[0]]};
            for (std::uint64_t r : members) {
                // The negated equality also refuses NaN: the first member is compared with itself,
                // so even a group of one fails on a NaN weight.
                if (!(e.helicity_weights[r] == g.helicity_weight))
                    return fail_invalid_argument(
                        fmt::format("coherent amplitude group {} has inconsistent raw-sum weights", id));
                if (!(e.all_sector_weights[r] == g.all_sector_weight))
                    return fail_invalid_argument(
                        fmt::format("coherent amplitude group {} has inconsistent all-sector raw-sum weights", id));
                if (e.root_color_sectors[r]) g.sectors.push_back(*e.root_color_sectors[r]);
            }
            // unique removes only neighbouring duplicates, hence the sort before it. Members in
            // sectors {2, 1, 2} leave {1, 2}.
            std::sort(g.sectors.begin(), g.sectors.end());
            g.sectors.erase(std::unique(g.sectors.begin(), g.sectors.end()), g.sectors.end());
            e.coherent_groups.push_back(std::move(g));
        }
    }
    return {};
}

// The colour-topology replay's amplitude routes, or the colour contraction
// (the symmetric-group FFT diagnostic's where a payload is given).
Status compile_stage_contraction(AmplitudeEvaluator& e, const generic_plan::GenericAmplitudeStageManifest& stage,
                                 std::shared_ptr<const RuntimeColorContraction> fft_payload) {
    // The coherent groups are an input to the route validation and to both contraction compilers,
    // so they must be complete by now.
    e.amplitude_gather = CORVESTA_TRY(validate_color_topology_replay_amplitude_routes(
        stage.color_topology_replay, stage.color_contraction, e.coherent_groups));
    if (e.amplitude_gather && fft_payload)
        return fail_compatibility("compiled symmetric-group FFT diagnostic does not support colour-topology replay");
    if (fft_payload) {
        e.contraction = CORVESTA_TRY(
            compile_fft_diagnostic_contraction(stage.color_contraction, e.coherent_groups, std::move(fft_payload)));
    } else if (!e.amplitude_gather) {
        // Compiled only when there is no replay gather. A gather and a contraction are therefore
        // never both set on the evaluator.
        e.contraction = CORVESTA_TRY(compile_color_contraction(stage.color_contraction, e.coherent_groups));
    }
    return {};
}

// The gather of a stage-local parameter layout's inputs.
Status bind_stage_local_inputs(AmplitudeEvaluator& e, const evaluator::GenericSerializedStageEvaluatorManifest& se) {
    // The plane arena's input bindings are the descriptions its leaves
    // are bound by; without an arena the stage's own input components.
    auto gather_of = [&se](const auto& descriptions) -> Result<std::vector<std::uint64_t>> {
        // A dense map has one input description per parameter: its size
        // is bounded by the descriptions read from the document.
        if (se.parameter_count != descriptions.size())
            return fail_invalid_argument("amplitude evaluator local parameter map is not dense");
        // The count equals the number of descriptions, and the loop refuses indices that are out
        // of range or repeated, so every parameter is filled exactly once. Descriptions (1 -> 7)
        // and (0 -> 3) give the gather {3, 7}: parameter k reads global component gather[k].
        std::vector<std::uint64_t> gather(se.parameter_count, 0);
        std::vector<bool> seen(se.parameter_count, false);
        for (const auto& c : descriptions) {
            if (c.parameter_index >= se.parameter_count || seen[c.parameter_index])
                return fail_invalid_argument(
                    fmt::format("amplitude evaluator local parameter index {} is outside or repeats its parameter map",
                                c.parameter_index));
            seen[c.parameter_index] = true;
            gather[c.parameter_index] = c.global_component;
        }
        return gather;
    };
    std::vector<std::uint64_t> gather = CORVESTA_TRY(
        se.compiled_plane_arena ? gather_of(se.compiled_plane_arena->input_bindings) : gather_of(se.input_components));
    // The runs and the width are taken before the vector is moved into the evaluator; after the
    // move its contents can no longer be relied on.
    e.input_runs = evaluator::coalesce_index_runs(gather);
    e.input_width = gather.size();
    e.input_gather = std::move(gather);
    return {};
}

// The stage's outputs onto the amplitude components, kept only where it is
// not the identity.
Status read_output_mapping(AmplitudeEvaluator& e, const generic_plan::GenericAmplitudeStageManifest& stage,
                           const evaluator::GenericSerializedStageEvaluatorManifest& se) {
    const auto& roots = stage.roots;
    // The mapping is a permutation of the stage's outputs, one per root.
    const std::uint64_t m = se.output_length;
    // The length is compared with the stage before the vectors below are sized by it.
    if (m != stage.output_count || m != roots.size())
        return fail_artifact("amplitude evaluator output mapping is incomplete");
    std::vector<std::uint64_t> mapping(m, 0);
    std::vector<bool> assigned(m, false), claimed(m, false);
    // Records that raw output `raw` lands on `component`. Range and reuse are checked on both
    // sides, so two outputs cannot share a component and no output can be sent to two places.
    auto claim = [&](std::uint64_t raw, std::uint64_t component) -> Status {
        if (raw >= m || component >= m || assigned[raw] || claimed[component])
            return fail_artifact("amplitude evaluator output mapping is not a permutation");
        assigned[raw] = claimed[component] = true;
        mapping[raw] = component;
        return {};
    };
    if (se.compiled_plane_arena) {
        // Each output binding of the arena maps one raw output to one
        // amplitude component.
        for (const auto& binding : se.compiled_plane_arena->output_bindings) {
            if (binding.arena != "amplitude")
                return fail_integrity("compiled plane-arena amplitude binding names the wrong arena");
            CORVESTA_TRY(claim(binding.output_index, binding.component));
        }
    } else {
        for (const auto& slot : se.output_slots) {
            // Both ranges are tested for order before their lengths are subtracted, since a
            // reversed unsigned range would wrap to a huge length.
            if (slot.output_stop < slot.output_start)
                return fail_artifact("amplitude evaluator has an invalid output range");
            if (slot.component_stop < slot.component_start)
                return fail_artifact("amplitude evaluator has an invalid component range");
            if (slot.output_stop - slot.output_start != slot.component_stop - slot.component_start)
                return fail_artifact("amplitude evaluator output and component ranges disagree");
            // Ranges are matched element by element: outputs [0, 2) with components [3, 5) claim 0
            // -> 3 and 1 -> 4.
            for (std::uint64_t i = 0; i < slot.output_stop - slot.output_start; ++i)
                CORVESTA_TRY(claim(slot.output_start + i, slot.component_start + i));
        }
    }
    // claim refuses duplicates but does not notice outputs that no binding or slot names; this
    // search finds those gaps.
    if (std::find(assigned.begin(), assigned.end(), false) != assigned.end() ||
        std::find(claimed.begin(), claimed.end(), false) != claimed.end()) {
        return fail_artifact("amplitude evaluator output mapping is incomplete");
    }
    // Leaving an identity mapping unset lets the evaluation write amplitude_outputs directly and
    // saves a copy. {1, 0} is kept, {0, 1} is dropped.
    bool identity = true;
    for (std::uint64_t k = 0; identity && k < m; ++k) identity = mapping[k] == k;
    if (!identity) e.output_mapping = std::move(mapping);
    return {};
}

}  // namespace

Result<AmplitudeEvaluator> build_amplitude_evaluator(const generic_plan::GenericAmplitudeStageManifest& stage,
                                                     const evaluator::GenericSerializedStageEvaluatorManifest& se,
                                                     std::shared_ptr<const RuntimeColorContraction> fft_payload) {
    if (se.stage_kind != "amplitude-roots")
        return fail_invalid_argument("generic amplitude runtime expected an amplitude-roots stage");
    AmplitudeEvaluator e;
    // The steps depend on each other: grouping reads the weights and sectors stored here, and the
    // contraction reads the groups.
    const std::vector<std::optional<std::int64_t>> ids = CORVESTA_TRY(read_root_weights(e, stage.roots));
    CORVESTA_TRY(group_coherent_roots(e, stage, ids));
    CORVESTA_TRY(compile_stage_contraction(e, stage, std::move(fft_payload)));
    // For other layouts input_gather stays unset, and the dense evaluation passes its input rows
    // on unchanged.
    if (se.parameter_layout == "stage-local-value-momentum") CORVESTA_TRY(bind_stage_local_inputs(e, se));
    CORVESTA_TRY(read_output_mapping(e, stage, se));
    e.component_count = stage.output_count;
    return e;
}

Result<AmplitudeEvaluator> build_dense_amplitude_evaluator(const generic_plan::GenericAmplitudeStageManifest& stage,
                                                           const evaluator::GenericSerializedStageEvaluatorManifest& se,
                                                           const evaluator::NativeLibraryLoader& libraries,
                                                           const evaluator::ApplicationPayloadLoader& applications) {
    // The metadata is validated before the serialized evaluator is loaded, so a malformed stage
    // fails without loading it. Only evaluators built here get a dense_evaluator in this code; the
    // dense and selected evaluations refuse to run without one.
    AmplitudeEvaluator e = CORVESTA_TRY(build_amplitude_evaluator(stage, se));
    e.dense_evaluator = CORVESTA_TRY(evaluator::load_serialized_evaluator(se.evaluator, libraries, applications));
    return e;
}

// Adds up scalar counts for the reduction variant the evaluator will use, each step checked for
// overflow. The result is the larger of the total reduction and, if any routed counts are given,
// the routed one; the two are not added together.
Result<std::uint64_t> amplitude_reduction_footprint(const AmplitudeEvaluator& e, std::uint64_t resolved_extra,
                                                    std::uint64_t routed_sources, std::uint64_t routed_targets) {
    auto overflow = [](std::string_view what) {
        return fail_integrity(fmt::format("compiled Direct-Arena {} footprint overflows", what));
    };
    constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Starting at 1 gives a stage without groups room for one amplitude, that is two scalars.
    std::uint64_t largest_group = 1;
    for (const auto& g : e.coherent_groups) largest_group = std::max<std::uint64_t>(largest_group, g.members.size());
    // A member list is held in memory, so twice its length fits 64 bits.
    std::uint64_t sums = 2 * largest_group;
    std::uint64_t base = 0;
    // Decides whether resolved_extra is counted; bare components and the symmetric-group transform
    // turn it off.
    bool resolved = true;
    if (e.amplitude_gather) {
        const auto planes = checked_mul<std::uint64_t>(2, e.amplitude_gather->physical_group_count);
        if (!planes) return overflow("total-reduction");
        base = *planes;
    } else if (!e.contraction) {
        if (e.coherent) {
            // With a largest group of three members sums is 6, so the total below is 2 + 6 + 1 = 9
            // before resolved_extra.
            base = 2;
        } else {
            // Bare components: one pair for the amplitude being squared.
            sums = 2;
            resolved = false;
        }
    } else if (e.contraction->fft_diagnostic) {
        const SymmetricGroupColorKernels* reducer = e.contraction->fft_diagnostic->reducer();
        if (reducer == nullptr) return fail(lost_reducer());
        // W = β × γ + α + 2β: the transformed values, the gathered slots and
        // the transform's own workspace.
        const std::uint64_t alpha = reducer->local_group_count, beta = reducer->order, gamma = reducer->channel_count;
        // Testing beta against the signed limit first also keeps 2 * beta, two lines on, from
        // wrapping. With beta 6, gamma 3 and alpha 4 the workspace is 18 + 4 + 12 = 34.
        auto workspace = beta > kSignedMax ? std::nullopt : checked_mul<std::uint64_t>(beta, gamma);
        if (workspace) workspace = checked_add<std::uint64_t>(*workspace, alpha);
        if (workspace) workspace = checked_add<std::uint64_t>(*workspace, 2 * beta);
        if (!workspace) return fail_integrity("compiled symmetric-group workspace overflows");
        if (*workspace > kSignedMax) return fail_integrity("compiled symmetric-group scalar footprint overflows");
        // Cannot wrap: at the signed limit, 2 · (2^63 - 1) + 1 is exactly the largest 64-bit
        // value. A workspace of 34 gives 69.
        base = 2 * *workspace + 1;
        resolved = false;
    } else {
        // The limit makes the unchecked doubling below fit into 64 bits.
        if (e.contraction->group_count > kSignedMax) return overflow("contracted reduction");
        base = 2 * e.contraction->group_count;
    }
    auto total = checked_add<std::uint64_t>(base, sums);
    if (total) total = checked_add<std::uint64_t>(*total, 1);
    if (!total) return overflow("total-reduction");
    if (resolved) {
        total = checked_add<std::uint64_t>(*total, resolved_extra);
        if (!total) return overflow("resolved-reduction");
    }
    // The routed path has its own fixed share of three scalars on top of the sums. With sums 6,
    // two sources and four targets it needs 6 + 3 + 2 + 4 = 15.
    if (routed_sources != 0 || routed_targets != 0) {
        auto routed = checked_add<std::uint64_t>(sums, 3);
        if (routed) routed = checked_add<std::uint64_t>(*routed, routed_sources);
        if (routed) routed = checked_add<std::uint64_t>(*routed, routed_targets);
        if (!routed) return overflow("routed-reduction");
        // The maximum is taken because one reservation of this size covers either path.
        total = std::max(*total, *routed);
    }
    return *total;
}

namespace {

// raw_outputs permuted into amplitude_outputs, timed into `profile`.
Status map_amplitude_outputs(AmplitudeEvaluator& e, std::uint64_t n, PhaseClock* clock,
                             DenseAmplitudeProfile* profile) {
    // Called without a profile too, in which case clock is null; phase_end is reached only with a
    // profile.
    phase_start(clock);
    const std::uint64_t m = e.output_mapping->size();
    const auto total = checked_mul<std::uint64_t>(n, m);
    if (!total) return fail_invalid_argument("amplitude output length overflows");
    // raw_outputs must hold exactly n rows of m values, which makes every index in the copy below
    // valid; the mapping itself was proved a permutation when it was built.
    if (e.raw_outputs.size() != *total)
        return std::unexpected(
            CorvestaError::integrity("amplitude evaluator output mapping has an inconsistent buffer length"));
    CORVESTA_TRY(resize_buffer(e.amplitude_outputs, *total, "amplitude outputs"));
    // Rows are points and only the column changes. With mapping {1, 0}, point 1 moves its raw
    // values at 2 and 3 to positions 3 and 2.
    for (std::uint64_t p = 0; p < n; ++p)
        for (std::uint64_t k = 0; k < m; ++k)
            e.amplitude_outputs[p * m + (*e.output_mapping)[k]] = e.raw_outputs[p * m + k];
    if (profile != nullptr) {
        CORVESTA_TRY(phase_end(clock, profile->mapping));
        profile->mapped_values = *total;
    }
    return {};
}

// Gathers the parameters if a gather exists, runs the evaluator, and permutes its outputs if a
// mapping exists. clock and profile are either both null or both set, so the plain and the
// profiled call follow the same steps.
Status dense_amplitudes(AmplitudeEvaluator& e, std::uint64_t n, std::span<const Complex> input, PhaseClock* clock,
                        DenseAmplitudeProfile* profile) {
    if (!e.dense_evaluator)
        return fail_integrity(profile != nullptr
                                  ? "compiled plane-arena reducer cannot profile a dense amplitude evaluator"
                                  : "compiled plane-arena reducer cannot execute a dense amplitude evaluator");
    std::span<const Complex> rows = input;
    if (e.input_gather) {
        // Zero is refused before it is used as a divisor in the two lines that follow.
        if (n == 0) return fail_invalid_argument("generic amplitude batch size is zero");
        // A length that is not a whole number of rows would shift every row
        // after the first: refused rather than read with a truncated stride.
        if (input.size() % n != 0)
            return fail_invalid_argument("amplitude evaluator parameter buffer has an inconsistent batch size");
        const std::uint64_t stride = input.size() / n;
        const auto& gather = *e.input_gather;
        // The map was built without knowing the row width, so each entry is compared with the
        // actual stride. Twelve values for three points give a stride of 4, and an entry of 4
        // would already read from the next point's row.
        if (!std::all_of(gather.begin(), gather.end(), [stride](std::uint64_t g) { return g < stride; }))
            return fail_invalid_argument("amplitude input-component map is inconsistent with runtime state");
        const auto total = checked_mul<std::uint64_t>(n, e.input_width);
        if (!total) return fail_invalid_argument("amplitude output length overflows");
        phase_start(clock);
        // Noted before the resize so that the profile can tell whether this call made the buffer
        // grow.
        const std::size_t capacity = e.gathered_inputs.capacity();
        CORVESTA_TRY(resize_buffer(e.gathered_inputs, *total, "gathered amplitude inputs"));
        for (std::uint64_t p = 0; p < n; ++p) {
            // A run copies `length` neighbouring values at once, from outer_start in the input row
            // to inner_start in the gathered row. Without runs the gather is followed one value at
            // a time.
            if (!e.input_runs.empty()) {
                for (const auto& r : e.input_runs) {
                    // Each start is tested before it is subtracted, so neither difference can wrap
                    // and start + length is never formed.
                    if (r.outer_start > stride || r.length > stride - r.outer_start || r.inner_start > e.input_width ||
                        r.length > e.input_width - r.inner_start) {
                        return std::unexpected(buffer_index_error("amplitude input run"));
                    }
                    std::copy_n(
                        input.begin() + static_cast<std::ptrdiff_t>(p * stride + r.outer_start), r.length,
                        e.gathered_inputs.begin() + static_cast<std::ptrdiff_t>(p * e.input_width + r.inner_start));
                }
            } else {
                for (std::uint64_t k = 0; k < e.input_width; ++k)
                    e.gathered_inputs[p * e.input_width + k] = input[p * stride + gather[k]];
            }
        }
        if (profile != nullptr) {
            CORVESTA_TRY(phase_end(clock, profile->gather));
            profile->gathered_values = *total;
            profile->gather_buffer_grew = e.gathered_inputs.capacity() != capacity;
        }
        // From here on the evaluator sees compact rows of input_width values instead of the
        // caller's rows.
        rows = e.gathered_inputs;
    }
    // With a mapping the evaluator writes raw_outputs, because the permutation cannot be done in
    // place by the copy loop; without one it writes the final buffer directly.
    std::vector<Complex>& target = e.output_mapping ? e.raw_outputs : e.amplitude_outputs;
    if (profile != nullptr) {
        profile->stage_timing =
            CORVESTA_TRY(evaluator::evaluate_compiled_evaluator_batch_timed(*e.dense_evaluator, n, rows, target));
    } else {
        CORVESTA_TRY(evaluator::evaluate_compiled_evaluator_batch(*e.dense_evaluator, n, rows, target));
    }
    if (!e.output_mapping) return {};
    return map_amplitude_outputs(e, n, clock, profile);
}

// Evaluates the amplitude chunks listed in `active`. The gather and its runs are passed down
// instead of being applied here, so gathered_inputs is not touched by this path.
Status selected_amplitudes(AmplitudeEvaluator& e, std::uint64_t n, std::span<const Complex> input,
                           std::span<const std::uint64_t> active, PhaseClock* clock, DenseAmplitudeProfile* profile) {
    if (!e.dense_evaluator)
        return fail_integrity(profile != nullptr
                                  ? "compiled plane-arena reducer cannot profile selected dense amplitude chunks"
                                  : "compiled plane-arena reducer cannot execute selected dense amplitude chunks");
    std::vector<Complex>& target = e.output_mapping ? e.raw_outputs : e.amplitude_outputs;
    if (profile != nullptr) {
        profile->stage_timing = CORVESTA_TRY(evaluator::evaluate_amplitude_evaluator_chunks_timed(
            *e.dense_evaluator, n, input, e.input_gather, e.input_runs, target, active));
        // The chunks pack their own inputs from the rows: that is the gather.
        profile->gather = profile->stage_timing.leaf_input_pack;
    } else {
        CORVESTA_TRY(evaluator::evaluate_amplitude_evaluator_chunks(*e.dense_evaluator, n, input, e.input_gather,
                                                                    e.input_runs, target, active));
    }
    // The permutation covers all outputs of each point, not just those of the active chunks, so
    // raw_outputs must still have its full length.
    if (!e.output_mapping) return {};
    return map_amplitude_outputs(e, n, clock, profile);
}

}  // namespace

Status prepare_symmetric_group_workspace(AmplitudeEvaluator& e, std::uint64_t lane_capacity) {
    // An evaluator without the FFT diagnostic needs no workspace, which makes the call harmless
    // for every kind of contraction.
    if (!e.contraction || !e.contraction->fft_diagnostic) return {};
    SymmetricGroupFftDiagnostic& fft = *e.contraction->fft_diagnostic;
    const SymmetricGroupColorKernels* reducer = fft.reducer();
    if (reducer == nullptr || !reducer->plan) return fail(lost_reducer());
    // The capacity is cast to size_t below; on a platform with a narrower size_t the cast would
    // drop high bits.
    if (lane_capacity > std::numeric_limits<std::size_t>::max())
        return fail_invalid_argument("symmetric-group color workspace lane capacity overflows usize");
    // Replaces the workspace whatever its size, so views into the previous one must not be kept
    // across this call.
    fft.workspace =
        CORVESTA_TRY(SymmetricGroupColorWorkspace::create(*reducer, static_cast<std::size_t>(lane_capacity)));
    return {};
}

Status reduce_symmetric_group_fft_tile(AmplitudeEvaluator& e, const direct_arena::DirectAmplitudePlanes& planes,
                                       std::span<double> output) {
    if (!e.contraction || !e.contraction->fft_diagnostic)
        return fail_integrity("compiled symmetric-group FFT reduction has no FFT diagnostic");
    // The binding used below refers to coherent groups by position, so their number has to be the
    // one the contraction was compiled for.
    if (e.coherent_groups.size() != e.contraction->group_count)
        return fail_invalid_argument("colour contraction group count does not match coherent groups");
    const std::uint64_t n = planes.active_points;
    if (output.size() != n)
        return fail_invalid_argument(
            fmt::format("symmetric-group tile output has length {}, expected {}", output.size(), n));
    SymmetricGroupFftDiagnostic& fft = *e.contraction->fft_diagnostic;
    const SymmetricGroupColorKernels* reducer = fft.reducer();
    if (reducer == nullptr || !reducer->plan) return fail(lost_reducer());
    if (!fft.workspace) return fail_integrity("compiled symmetric-group FFT workspace was not cold-prepared");
    // A tile wider than the prepared capacity gets a new workspace here, at the cost of allocating
    // during the reduction. Preparing for the widest tile avoids that.
    if (fft.workspace->lane_capacity() < n)
        fft.workspace = CORVESTA_TRY(SymmetricGroupColorWorkspace::create(*reducer, n));
    SymmetricGroupColorWorkspace& w = *fft.workspace;
    // An empty tile passes the capacity test above and is refused here.
    if (n == 0 || n > w.lane_capacity())
        return fail_invalid_argument("symmetric-group color reduction exceeds its positive lane capacity");
    // The workspace was made in an earlier call, so it is compared with the current reducer before
    // its buffers are filled.
    if (!w.matches(*reducer)) return fail(symmetric_group_workspace_mismatch_error());
    // Local slot k of lane p at k × n + p: the summed amplitude of its
    // coherent group, read from the planes' active points.
    const std::uint64_t pitch = planes.pitch;
    std::span<ComplexF64> gathered = w.gathered();
    for (std::uint64_t k = 0; k < reducer->local_group_count; ++k) {
        if (k >= fft.local_group_binding.size())
            return fail_integrity("compiled symmetric-group FFT local group binding is incomplete");
        const std::uint64_t g = fft.local_group_binding[k];
        if (g >= e.coherent_groups.size())
            return fail_integrity("compiled symmetric-group FFT coherent group binding is out of bounds");
        const auto& members = e.coherent_groups[g].members;
        // All members are checked before the lane loop, which then reads the planes without a test
        // per point.
        for (std::uint64_t m : members)
            if (m >= planes.component_count)
                return fail(evaluator::buffer_index_error("symmetric-group member component"));
        for (std::uint64_t p = 0; p < n; ++p) {
            double re = 0.0, im = 0.0;
            for (std::uint64_t m : members) {
                // Component m starts at m × pitch in both planes, and pitch may exceed the active
                // point count. With pitch 8, component 2 of lane 3 is at 19.
                re += planes.real[m * pitch + p];
                im += planes.imaginary[m * pitch + p];
            }
            // The gathered rows are packed by n, not by the lane capacity, and the reduction below
            // is given the same n. With n = 5, slot 2 of lane 3 is at 13.
            gathered[k * n + p] = ComplexF64{re, im};
        }
    }
    CORVESTA_TRY(reduce_symmetric_group_tile(*reducer, w, n));
    // The view holds one reduced value per lane; it is copied out because the workspace is reused
    // by the next tile.
    const std::span<const double> reduced = CORVESTA_TRY(w.reduced_lane_view(n));
    std::copy(reduced.begin(), reduced.end(), output.begin());
    return {};
}

// Null clock and profile select the untimed evaluator call and skip the bookkeeping.
Status evaluate_dense_amplitudes(AmplitudeEvaluator& e, std::uint64_t n, std::span<const Complex> input) {
    return dense_amplitudes(e, n, input, nullptr, nullptr);
}

Result<DenseAmplitudeProfile> profile_dense_amplitudes(AmplitudeEvaluator& e, std::uint64_t n,
                                                       std::span<const Complex> input) {
    PhaseClock clock;
    DenseAmplitudeProfile profile;
    // The result stays in amplitude_outputs as with the plain call; only the timings and counts
    // are returned.
    CORVESTA_TRY(dense_amplitudes(e, n, input, &clock, &profile));
    return profile;
}

Status evaluate_selected_amplitudes(AmplitudeEvaluator& e, std::uint64_t n, std::span<const Complex> input,
                                    std::span<const std::uint64_t> active) {
    return selected_amplitudes(e, n, input, active, nullptr, nullptr);
}

Result<DenseAmplitudeProfile> profile_selected_amplitudes(AmplitudeEvaluator& e, std::uint64_t n,
                                                          std::span<const Complex> input,
                                                          std::span<const std::uint64_t> active) {
    PhaseClock clock;
    DenseAmplitudeProfile profile;
    CORVESTA_TRY(selected_amplitudes(e, n, input, active, &clock, &profile));
    return profile;
}

Status reduce_generic_amplitudes(AmplitudeEvaluator& e, std::uint64_t n, std::span<double> output,
                                 const std::optional<std::set<std::int64_t>>& selection) {
    // Amplitudes behind a replay gather have no contraction compiled here, so the ordinary
    // reduction would leave the gather out.
    if (e.amplitude_gather) return fail_integrity(kReplayedGroupsOnly);
    const std::uint64_t k = e.component_count;
    const auto total = checked_mul<std::uint64_t>(n, k);
    if (!total) return fail_invalid_argument("generic amplitude output dimensions overflow");
    // Catches a reduction with a different point count than the last evaluation, or one before any
    // evaluation.
    if (e.amplitude_outputs.size() != *total)
        return fail_invalid_argument(fmt::format("generic amplitude output buffer has length {}, expected {}",
                                                 e.amplitude_outputs.size(), *total));
    // k is passed both as the row stride and as the component count: amplitude_outputs holds rows
    // without padding.
    const AmplitudeReductionInputs in{
        e.amplitude_outputs, k,         k, e.helicity_weights, e.all_sector_weights, e.root_color_sectors,
        e.coherent_groups,   e.coherent};
    return reduce_generic_amplitude_groups(in, n, output, selection, e.contraction ? &*e.contraction : nullptr);
}

// Chooses between three reductions: weighted squares without a contraction, a list of terms over
// group sums, and rows of lanes. All of them add into `out`, one value per point.
Status reduce_generic_amplitude_groups(const AmplitudeReductionInputs& in, std::uint64_t n, std::span<double> out,
                                       const std::optional<std::set<std::int64_t>>& selection,
                                       CompiledColorContraction* contraction) {
    if (out.size() != n)
        return fail_invalid_argument(fmt::format("generic reduction output has length {}, expected {}", out.size(), n));
    // Every path below accumulates with +=, so the output has to start at zero.
    std::fill(out.begin(), out.end(), 0.0);
    const auto a = in.amplitudes;
    const std::uint64_t stride = in.stride;
    // Shared by all amplitude reads below. Each path tests it once before it returns success, so
    // after such an error `out` may already hold partial sums.
    bool ok = true;
    auto amp = [&](std::uint64_t p, std::uint64_t component) { return amplitude_at(a, p * stride + component, ok); };
    // Members are added as complex numbers before squaring, which keeps their interference:
    // amplitudes 1 and -1 give 0, where separate squares would give 2.
    auto group_sum = [&](std::uint64_t p, const CoherentAmplitudeGroup& g) {
        Complex s{};
        for (std::uint64_t mbr : g.members) s += amp(p, mbr);
        return s;
    };
    // One matching sector is enough, and the whole group then counts, not just the members in that
    // sector. It dereferences the selection, so it may be called only when one is given.
    auto selected = [&](const CoherentAmplitudeGroup& g) {
        return std::any_of(g.sectors.begin(), g.sectors.end(), [&](std::int64_t s) { return selection->contains(s); });
    };
    if (contraction == nullptr) {
        for (std::uint64_t p = 0; p < n; ++p) {
            if (in.coherent) {
                for (const auto& g : in.groups) {
                    if (selection && !selected(g)) continue;
                    // A selection switches the weight as well: helicity_weight for chosen groups,
                    // all_sector_weight when everything is summed. For a sum of 3 + 4i and weight
                    // 0.5 the group adds 12.5.
                    out[p] += squared(group_sum(p, g)) * (selection ? g.helicity_weight : g.all_sector_weight);
                }
            } else {
                for (std::uint64_t c = 0; c < in.components; ++c) {
                    if (selection) {
                        // A component without a sector never matches a selection and is skipped
                        // without an error.
                        if (c >= in.component_sectors.size() || !in.component_sectors[c] ||
                            !selection->contains(*in.component_sectors[c]))
                            continue;
                        if (c >= in.helicity_weights.size())
                            return std::unexpected(buffer_index_error("amplitude weight"));
                        out[p] += squared(amp(p, c)) * in.helicity_weights[c];
                    } else {
                        if (c >= in.all_sector_weights.size())
                            return std::unexpected(buffer_index_error("amplitude weight"));
                        out[p] += squared(amp(p, c)) * in.all_sector_weights[c];
                    }
                }
            }
        }
        if (!ok) return std::unexpected(buffer_index_error("amplitude"));
        return {};
    }
    // The paths below combine groups through the contraction and never look at sectors, so a
    // selection could not be honoured there.
    if (selection)
        return fail_invalid_argument(
            "LC color-sector runtime selection is only supported for leading-colour diagonal artifacts");
    const std::uint64_t g_count = in.groups.size();
    // Terms and lane table entries are positions in the group list, so the sizes have to agree
    // before either is used.
    if (g_count != contraction->group_count)
        return fail_invalid_argument("colour contraction group count does not match coherent groups");
    auto& ws = contraction->workspace;
    if (!contraction->lane_table) {
        const auto size = checked_mul<std::uint64_t>(n, g_count);
        if (!size) return fail_invalid_argument("generic amplitude output dimensions overflow");
        // This path gives each point its own row of group sums, whereas the lane path below reuses
        // one row for all points.
        CORVESTA_TRY(resize_buffer(ws, *size, "colour contraction workspace"));
        for (std::uint64_t p = 0; p < n; ++p) {
            for (std::uint64_t g = 0; g < g_count; ++g) ws[p * g_count + g] = group_sum(p, in.groups[g]);
            for (const auto& t : contraction->terms) {
                if (t.left >= g_count || t.right >= g_count)
                    return std::unexpected(buffer_index_error("colour contraction term"));
                // conj(left) × right is the interference of two groups. For left = 1 and right =
                // 2i it is 2i.
                const Complex pl = std::conj(ws[p * g_count + t.left]) * ws[p * g_count + t.right];
                // This is the real part of conj(weight) × product. With the product 2i, weight 0.5
                // + 0.25i and factor 2 the term adds 2 · (0.5 · 0 + 0.25 · 2) = 1.
                out[p] += t.factor * (t.weight.real() * pl.real() + t.weight.imag() * pl.imag());
            }
        }
        if (!ok) return std::unexpected(buffer_index_error("amplitude"));
        return {};
    }
    const auto& table = *contraction->lane_table;
    const std::uint64_t lanes = contraction->lanes;
    // One point's worth of slots, overwritten for every p. A row is a block of `lanes`
    // neighbouring entries, so with 4 lanes row 2 covers 8..11.
    CORVESTA_TRY(resize_buffer(ws, g_count, "colour contraction workspace"));
    // Sums the real part of conj(x) × y over the lanes of two rows. The imaginary part is not
    // formed because the factorized entries have a single weight and need only this value.
    auto row_dot = [&](std::uint64_t l, std::uint64_t r) -> Result<double> {
        if ((l + 1) * lanes > ws.size() || (r + 1) * lanes > ws.size())
            return std::unexpected(buffer_index_error("colour contraction row"));
        double sum = 0.0;
        for (std::uint64_t ell = 0; ell < lanes; ++ell) {
            const Complex x = ws[l * lanes + ell], y = ws[r * lanes + ell];
            sum += x.real() * y.real() + x.imag() * y.imag();
        }
        return sum;
    };
    // The factorized form needs the direct amplitude gather; without it the pointer is null and
    // the plain lane path runs. If both transforms are present, the Klein four one is used.
    const FactorizedContraction* factorized =
        contraction->amplitude_gather
            ? (contraction->klein_four ? &*contraction->klein_four
                                       : (contraction->walsh ? &*contraction->walsh : nullptr))
            : nullptr;
    for (std::uint64_t p = 0; p < n; ++p) {
        if (factorized != nullptr) {
            const auto& gather = *contraction->amplitude_gather;
            const std::uint64_t blocks = factorized->blocks.size();
            const std::uint64_t order = factorized->order;
            // The planes must fill the workspace exactly: 2 blocks of order 4 with 3 lanes need 24
            // slots. This equality keeps plane() in range.
            if (blocks * order * lanes != ws.size())
                return std::unexpected(buffer_index_error("colour contraction plane"));
            for (std::uint64_t b = 0; b < blocks; ++b) {
                const auto& q = factorized->blocks[b];
                for (std::uint64_t ell = 0; ell < lanes; ++ell) {
                    // Fetches input i of the block: q[i] names a row of the gather and ell the
                    // lane in it. A slot past the gather clears ok, as an amplitude out of range
                    // does.
                    auto x = [&](std::uint64_t i) -> Complex {
                        const std::uint64_t slot = ell + lanes * q[i];
                        if (slot >= gather.size()) {
                            ok = false;
                            return {};
                        }
                        return amp(p, gather[slot]);
                    };
                    // Block b of plane j is row j × blocks + b in the numbering row_dot uses. With
                    // 2 blocks and 3 lanes, plane 1, block 0, lane 2 is slot 8, in row 2.
                    auto plane = [&](std::uint64_t j) -> Complex& { return ws[j * blocks * lanes + b * lanes + ell]; };
                    if (contraction->klein_four) {
                        const Complex x0 = x(0), x1 = x(1), x2 = x(2), x3 = x(3);
                        // The factor 0.5 keeps the norm unchanged. Inputs 1, 2, 3, 4 become 5, -1,
                        // -2, 0, and the squares add up to 30 before and after.
                        plane(0) = ((x0 + x1) + (x2 + x3)) * 0.5;
                        plane(1) = ((x0 - x1) + (x2 - x3)) * 0.5;
                        plane(2) = ((x0 + x1) - (x2 + x3)) * 0.5;
                        plane(3) = ((x0 - x1) - (x2 - x3)) * 0.5;
                    } else {
                        // The inputs are copied into the planes first, since the butterflies below
                        // work in place.
                        for (std::uint64_t k = 0; k < order; ++k) plane(k) = x(k);
                        // Each pass combines entries h apart, with h = 1, 2, 4 and so on, so order
                        // has to be a power of two for k + h to stay inside the planes. Inputs 1,
                        // 2, 3, 4 become 3, -1, 7, -1 and then 10, -2, -4, 0. No factor is applied
                        // here, unlike in the Klein four branch.
                        for (std::uint64_t h = 1; h < order; h *= 2)
                            for (std::uint64_t k = 0; k < order; ++k)
                                if (k % (2 * h) < h) {
                                    // Both values are copied before the first write, because
                                    // plane() returns references into the same workspace.
                                    const Complex u = plane(k), v = plane(k + h);
                                    plane(k) = u + v;
                                    plane(k + h) = u - v;
                                }
                    }
                }
            }
            for (const auto& t : factorized->entries) {
                // The entries pair rows of the transformed planes, so this must come after all
                // blocks and lanes have been written.
                const double d = CORVESTA_TRY(row_dot(t.left, t.right));
                out[p] += t.factor * t.weight * d;
            }
            continue;
        }
        // The smaller count keeps both ws[s] and table[s] in range.
        const std::uint64_t slots = std::min<std::uint64_t>(g_count, table.size());
        for (std::uint64_t s = 0; s < slots; ++s) {
            // With a direct gather a slot is one amplitude read and no group is summed. A slot
            // beyond the gather is set to zero without an error, unlike in the factorized path.
            if (contraction->amplitude_gather) {
                ws[s] =
                    s < contraction->amplitude_gather->size() ? amp(p, (*contraction->amplitude_gather)[s]) : Complex{};
            } else {
                // The table entry is checked before it is used, since in.groups is indexed
                // directly.
                if (table[s] >= g_count) return std::unexpected(buffer_index_error("colour contraction lane table"));
                ws[s] = group_sum(p, in.groups[table[s]]);
            }
        }
        for (const auto& t : contraction->repeated_entries) {
            if ((t.left + 1) * lanes > ws.size() || (t.right + 1) * lanes > ws.size())
                return std::unexpected(buffer_index_error("colour contraction row"));
            // The products are summed over the lanes before the weight is applied, so one entry
            // covers as many group pairs as there are lanes.
            Complex d{};
            for (std::uint64_t ell = 0; ell < lanes; ++ell)
                d += std::conj(ws[t.left * lanes + ell]) * ws[t.right * lanes + ell];
            // With real weights the imaginary part of the sum cannot contribute and is left out.
            // The factors are also multiplied in a different order, so the two forms may differ in
            // the last digit.
            if (contraction->real_weights) out[p] += d.real() * t.weight.real() * t.factor;
            else out[p] += t.factor * (t.weight.real() * d.real() + t.weight.imag() * d.imag());
        }
    }
    // The slot and amplitude reads above only record a bad index, and this is where it becomes an
    // error for the lane paths.
    if (!ok) return std::unexpected(buffer_index_error("amplitude"));
    return {};
}

}  // namespace corvesta::amplitude
