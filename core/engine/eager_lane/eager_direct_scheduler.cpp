/*
 * Turns an eager plan into tables of kernel calls over one shared arena of planes, then evaluates
 * batches of points through those tables a tile at a time. Preparation numbers the plan's values,
 * walks the plan for their lifetimes, packs them into arena components, then builds and binds the
 * default schedule; a chosen set of coherent groups gets a schedule of its own over the same
 * layout. A run loads the couplings, then per tile clears amplitude rows, loads inputs and
 * factors, runs the stages, and reduces or copies out the amplitudes. Runs write to the
 * scheduler's planes, scratch and caches, so two runs must not overlap on one scheduler. The
 * filled variants write inputs straight into the planes and answer false or nullopt where the
 * batch variants return an error.
 */
#include "core/engine/eager_lane/eager_direct_scheduler.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/eager_runtime/direct_copy_elision.hpp"
#include "core/evaluator/eager_direct_binding.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/little_endian.hpp"
#include "core/foundations/shared_errors.hpp"

namespace corvesta::eager_lane {

namespace {

using eager_plan::EagerExecutablePlan;
using eager_plan::PreparedKernelInputRole;
using eager_v3::PreparedKernelRole;
using eager_v3::PreparedKernelSpec;
using eager_plan::SlotRange;
using eager_runtime::EagerDirectCallable;
using eager_runtime::EagerDirectFactor;

// The semantic id of member `index` of the family [lower, upper).
Result<std::uint32_t> family_id(std::uint32_t lower, std::uint32_t upper, std::uint64_t index, std::string_view name) {
    // The sum is taken in 64 bits so that lower + index cannot wrap at 32, and the u32 test on
    // index catches values so large that even the 64-bit sum would wrap back into range. With
    // lower 10 and upper 14, index 3 gives id 13, while index 4 gives 14 and is refused, since
    // upper belongs to the next family.
    const std::uint64_t id = std::uint64_t{lower} + index;
    if (!fits_u32(index) || id >= upper) return fail(eager_direct_id_out_of_bounds_error(name, index));
    return static_cast<std::uint32_t>(id);
}

// Null stands for a kernel id the plan does not hold. The pointer refers to the entry inside the
// plan's own map, so it is good only while the plan stays alive and unchanged.
const PreparedKernelSpec* find_kernel(const EagerExecutablePlan& plan, std::uint32_t id) {
    const auto found = plan.kernels.find(id);
    return found == plan.kernels.end() ? nullptr : &found->second;
}

// A missing kernel counts as reading nothing, so the lifetime walk passes over it without a
// complaint; the schedule build looks the same id up again and reports the loss there.
bool kernel_reads(const PreparedKernelSpec* kernel, PreparedKernelInputRole role) {
    return kernel != nullptr &&
           std::ranges::any_of(kernel->inputs, [&](const auto& in) { return input_role(in) == role; });
}

// The value slot whose range equals `range`.
Result<std::uint32_t> value_slot_by_range(const EagerExecutablePlan& plan, const SlotRange& range,
                                          std::string_view name) {
    // Finalizations name their target by component range rather than by slot number, hence the
    // linear search. When two slots have equal ranges the lower number wins, and every caller gets
    // that same slot, which keeps the lifetime walk and the copy table in agreement. The bound on
    // v keeps the cast to 32 bits exact.
    for (std::size_t v = 0; v < plan.value_slots.size() && v <= kU32Max; ++v)
        if (plan.value_slots[v] == range) return static_cast<std::uint32_t>(v);
    return fail_internal(fmt::format("{} has no matching semantic component range", name));
}

// The current a stage produces in the compact range `workspace`.
Result<std::uint32_t> stage_current(const eager_plan::ExecutableStage& stage, const SlotRange& workspace,
                                    std::string_view message) {
    // An unpropagated finalization carries just a workspace range, so its current is found through
    // a neighbour in the same stage that names both range and current. Propagated finalizations
    // are searched first, then attachments, and the first equal range decides. A range that
    // neither list knows is an internal error with the caller's wording.
    for (const auto& f : stage.propagated_finalizations)
        if (f.workspace == workspace) return f.current_id;
    for (const auto& a : stage.attachments)
        if (a.workspace == workspace) return a.result_current_id;
    return fail_internal(std::string(message));
}

}  // namespace

// ---------------------------------------------------------------------------
// Liveness bookkeeping

Status note_eager_value_use(EagerLivenessTables& tables, std::uint32_t id, std::uint64_t position) {
    // The tables are indexed without a bounds test, so id must come from family_id or a loop over
    // the known ranges. The position overwrites the earlier one instead of being compared with it,
    // so calls have to arrive in execution order; a late call with a smaller position would
    // shorten the lifetime.
    if (!tables.definitions[id])
        return fail_integrity(fmt::format("eager direct semantic value {} is used before definition", id));
    tables.last_uses[id] = position;
    return {};
}

// A definition also counts as the first use, so a value that is stored and not read afterwards
// still has a lifetime of one event. A second definition is an error, though the new position is
// already in the table by then; the tables are not meant to be used after a failure.
Status note_eager_value_definition(EagerLivenessTables& tables, std::uint32_t id, std::uint64_t position) {
    const bool repeated = tables.definitions[id].has_value();
    tables.definitions[id] = position;
    if (repeated) return fail_integrity(fmt::format("eager direct semantic value {} is defined more than once", id));
    tables.last_uses[id] = position;
    return {};
}

// For a ModelParameter input, input.value is the number of the parameter itself, whereas for
// currents and momenta it is a component of the operand. That is why it goes through family_id
// here against the parameter range. A null kernel contributes no uses.
Status note_eager_parameter_uses(const PreparedKernelSpec* kernel, std::uint32_t lower, std::uint32_t upper,
                                 EagerLivenessTables& tables, std::uint64_t position) {
    if (kernel == nullptr) return {};
    for (const auto& input : kernel->inputs) {
        if (input_role(input) != PreparedKernelInputRole::ModelParameter) continue;
        const std::uint32_t id = CORVESTA_TRY(family_id(lower, upper, input.value, "parameter"));
        CORVESTA_TRY(note_eager_value_use(tables, id, position));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Group selection

Status check_eager_active_groups(const EagerExecutablePlan& plan, const std::vector<std::uint32_t>* active) {
    // A null pointer means that no selection is made and every group runs, while an empty list is
    // a real selection of nothing and still needs selector domains in the plan. Strictly rising
    // ids are required because membership is tested by binary search from here on, both in this
    // list and in the plan's known ids.
    if (active == nullptr) return {};
    for (std::size_t i = 1; i < active->size(); ++i)
        if ((*active)[i - 1] >= (*active)[i])
            return fail_invalid_argument("eager direct active groups must be sorted and unique");
    if (plan.selector_domains.members.empty())
        return fail_compatibility("eager direct selector specialization requires selector domains");
    const auto& known = plan.selector_domains.coherent_group_ids;
    for (const std::uint32_t id : *active)
        if (!std::ranges::binary_search(known, id))
            return fail_invalid_argument(fmt::format("eager direct selector references unknown group {}", id));
    return {};
}

// Decides whether a plan row belongs in a schedule. Without a selection each row runs, and its
// selector is not even validated; with an empty selection no row runs, not even one without a
// selector. Otherwise a row without a selector runs, and one with a selector runs when its domain
// shares a group with the selection: a domain {4, 7} is active for {5, 7} through 7, and inactive
// for {5}.
Result<bool> eager_selector_ref_active(const EagerExecutablePlan& plan, std::optional<std::uint32_t> selector,
                                       const std::vector<std::uint32_t>* active) {
    if (active == nullptr) return true;
    if (active->empty()) return false;
    if (!selector) return true;
    if (plan.selector_domains.members.empty())
        return fail_integrity("eager direct selector row has no selector-domain plan");
    if (*selector >= plan.selector_domains.members.size())
        return fail_integrity("eager direct row references an unknown selector domain");
    for (const std::uint32_t group : plan.selector_domains.members[*selector])
        if (std::ranges::binary_search(*active, group)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Schedule construction

namespace {

// Working state of one schedule build. The inputs are held by reference and must outlive the
// builder; `active` is null for the full schedule. Factors from all stages and closures go into
// the one list in `out`, so the index written into a row is valid for the whole schedule and not
// per stage.
struct ScheduleBuilder {
    const EagerScheduleInputs& in;
    const std::vector<std::uint32_t>* active;
    EagerInvocationSchedule out;

    // Translates a semantic id and a component within that value to a component of the arena. The
    // limit of 2^31 is there because callers double the result to get plane numbers: the largest
    // accepted value, 2147483647, gives planes 4294967294 and 4294967295, which just fit 32 bits.
    [[nodiscard]] Result<std::uint32_t> component(std::uint32_t semantic, std::uint32_t c) const {
        const std::uint32_t p = CORVESTA_TRY(eager_runtime::eager_direct_component(in.layout.intervals, semantic, c));
        if (p >= (1u << 31)) return fail_invalid_argument("eager direct current plane id overflows");
        return p;
    }

    // Rows are byte tables of little-endian 32-bit words, so their content does not depend on the
    // byte order of the host. The words have no tags; meaning comes from position alone, so the
    // order of the put calls below is the row format.
    static void put(std::vector<std::uint8_t>& table, std::uint32_t v) {
        const auto bytes = le_bytes(v);
        table.insert(table.end(), bytes.begin(), bytes.end());
    }

    // Each complex component takes two neighbouring planes, the even one real and the odd one
    // imaginary: arena component 5 becomes planes 10 and 11. One call therefore adds two words to
    // the row.
    Status put_planes(std::vector<std::uint8_t>& table, std::uint32_t semantic, std::uint32_t c) const {
        const std::uint32_t p = CORVESTA_TRY(component(semantic, c));
        put(table, 2 * p);
        put(table, 2 * p + 1);
        return {};
    }

    // Appends without looking for an equal factor, so each attachment row owns one entry and the
    // factor count equals the number of attachment rows built. The size is tested before the push
    // so that the returned index fits 32 bits.
    Result<std::uint32_t> add_factor(EagerDirectFactor f) {
        if (!fits_u32_id(out.factors.size())) return fail(eager_direct_count_exceeds_u32_error("eager direct factors"));
        out.factors.push_back(f);
        return static_cast<std::uint32_t>(out.factors.size() - 1);
    }

    // The semantic ids lie in consecutive families: values, currents, momenta, real couplings,
    // imaginary couplings, parameters. Each of these helpers uses the start of the next family as
    // its upper limit, so an index that is too large is refused instead of silently naming a
    // member of the next family.
    Result<std::uint32_t> value_id(std::uint64_t slot) const {
        return family_id(in.ranges.values(), in.ranges.currents(), slot, "value");
    }
    Result<std::uint32_t> current_id(std::uint64_t id) const {
        return family_id(in.ranges.currents(), in.ranges.momenta(), id, "current");
    }
    Result<std::uint32_t> momentum_id(std::uint64_t id) const {
        return family_id(in.ranges.momenta(), in.ranges.coupling_real(), id, "momentum");
    }
    // A coupling has two semantic ids, one in the real family and one in the imaginary family,
    // with the same index in both. Any role other than CouplingReal is taken as the imaginary
    // part, so callers must have narrowed the role to those two first, as the switch cases do.
    Result<std::uint32_t> coupling_part(PreparedKernelInputRole role, std::uint64_t id) const {
        return role == PreparedKernelInputRole::CouplingReal
                   ? family_id(in.ranges.coupling_real(), in.ranges.coupling_imaginary(), id, "coupling-real")
                   : family_id(in.ranges.coupling_imaginary(), in.ranges.parameters(), id, "coupling-imag");
    }
    Result<std::uint32_t> parameter_id(std::uint64_t id) const {
        return family_id(in.ranges.parameters(), in.ranges.end(), id, "parameter");
    }

    // Takes both tables over by move, so a caller must be done appending, and must have tested
    // rows.empty(), before the call.
    Result<EagerDirectCallable> make_callable(std::uint32_t kernel, std::vector<std::uint8_t> invocations,
                                              std::vector<std::uint8_t> attachments) const {
        return eager_runtime::bind_eager_direct_callable(in.callables, kernel, std::move(invocations),
                                                         std::move(attachments));
    }

    // The row planes of a vertex or finalization kernel that are imaginary
    // momentum planes: each input takes two planes (real, then imaginary).
    static std::vector<std::uint8_t> zero_input_planes(const PreparedKernelSpec& kernel) {
        // The flag index is the plane's position in the row, which works because each accepted
        // input appends exactly one pair of planes. For the inputs LeftCurrent, LeftMomentum,
        // CouplingReal the vector has six flags and only flag 3 is set. The two words that follow
        // the inputs in a row have no flag.
        std::vector<std::uint8_t> zeros(2 * kernel.inputs.size(), 0);
        for (std::size_t i = 0; i < kernel.inputs.size(); ++i) {
            const PreparedKernelInputRole role = input_role(kernel.inputs[i]);
            if (role == PreparedKernelInputRole::LeftMomentum || role == PreparedKernelInputRole::RightMomentum)
                zeros[2 * i + 1] = 1;
        }
        return zeros;
    }

    // Batches neighbouring invocations of the same kernel into one callable. An invocation row
    // holds two planes per input, then the index of its first attachment and the attachment count;
    // an attachment row holds two planes per output component, a factor index and a repeat flag.
    // With two inputs and an output arity of 4 that makes 6 and 10 words. Only neighbours are
    // merged, so the plan's order is kept, which the repeat flags depend on.
    Status vertex_runs(const eager_plan::ExecutableStage& stage, std::set<std::uint32_t>& written,
                       std::vector<EagerDirectCallable>& callables) {
        const auto& invocations = stage.invocations;
        for (std::size_t begin = 0; begin < invocations.size();) {
            std::size_t end = begin;
            while (end < invocations.size() && invocations[end].kernel_id == invocations[begin].kernel_id) ++end;
            const std::uint32_t kernel_id = invocations[begin].kernel_id;
            const PreparedKernelSpec* kernel = find_kernel(in.plan, kernel_id);
            if (kernel == nullptr) return fail_internal(fmt::format("eager direct schedule lost kernel {}", kernel_id));
            std::vector<std::uint8_t> rows, attachments;
            // Counts attachments within the current callable, so the offsets in its rows start
            // again at 0 whenever a new kernel run begins, in step with the fresh `attachments`
            // table.
            std::uint64_t counter = 0;
            for (std::size_t i = begin; i < end; ++i) {
                const auto& inv = invocations[i];
                if (!CORVESTA_TRY(eager_selector_ref_active(in.plan, inv.selector, active))) continue;
                // The active attachments are collected before anything is written, because the row
                // states their number and because an invocation left with none must leave no row
                // at all. An invocation can be active itself while the selection switches off all
                // of its attachments.
                std::vector<std::size_t> live;
                for (std::uint64_t a = inv.attachment_start; a < inv.attachment_start + inv.attachment_count; ++a) {
                    if (a >= stage.attachments.size())
                        return fail_internal("eager direct stage lost a compact current range");
                    if (CORVESTA_TRY(eager_selector_ref_active(in.plan, stage.attachments[a].selector, active)))
                        live.push_back(a);
                }
                if (live.empty()) continue;
                for (const auto& input : kernel->inputs) {
                    using enum PreparedKernelInputRole;
                    // For currents and momenta, input.value picks the component of the operand
                    // named by the invocation. Couplings and parameters are single components,
                    // hence the fixed 0; a coupling is named by the invocation, while a parameter
                    // is named by the kernel's own input.
                    switch (input_role(input)) {
                        case LeftCurrent:
                            CORVESTA_TRY(put_planes(rows, CORVESTA_TRY(value_id(inv.left_value_slot)), input.value));
                            break;
                        case RightCurrent:
                            CORVESTA_TRY(put_planes(rows, CORVESTA_TRY(value_id(inv.right_value_slot)), input.value));
                            break;
                        case LeftMomentum:
                            CORVESTA_TRY(
                                put_planes(rows, CORVESTA_TRY(momentum_id(inv.left_momentum_slot)), input.value));
                            break;
                        case RightMomentum:
                            CORVESTA_TRY(
                                put_planes(rows, CORVESTA_TRY(momentum_id(inv.right_momentum_slot)), input.value));
                            break;
                        case CouplingReal:
                        case CouplingImaginary:
                            CORVESTA_TRY(
                                put_planes(rows, CORVESTA_TRY(coupling_part(input_role(input), inv.coupling_id)), 0));
                            break;
                        case ModelParameter:
                            CORVESTA_TRY(put_planes(rows, CORVESTA_TRY(parameter_id(input.value)), 0));
                            break;
                        default: return fail_integrity("eager direct vertex has an invalid semantic input");
                    }
                }
                // These two words tie the row to its slice of the attachment table. If the first
                // invocation has two live attachments and the second has three, their rows end in
                // (0, 2) and (2, 3). The offset has to be written before the loop below advances
                // the counter.
                put(rows, static_cast<std::uint32_t>(counter));
                put(rows,
                    CORVESTA_TRY(eager_runtime::eager_direct_count_u32(live.size(), "active invocation attachments")));
                for (const std::size_t a : live) {
                    const auto& attachment = stage.attachments[a];
                    const std::uint32_t current = CORVESTA_TRY(current_id(attachment.result_current_id));
                    for (std::uint32_t c = 0; c < kernel->output_arity; ++c)
                        CORVESTA_TRY(put_planes(attachments, current, c));
                    // The factor joins the attachment's own complex number with the invocation's
                    // coupling and output factor source. The same coupling may thus appear in many
                    // factors, each with its own multiplier.
                    put(attachments, CORVESTA_TRY(add_factor({eager_runtime::EagerDirectFactorKind::CouplingScaled,
                                                              inv.coupling_id, attachment.factor.real(),
                                                              attachment.factor.imag(), inv.output_factor_source})));
                    // The flag is 0 for the first active attachment that reaches a current in this
                    // stage and 1 for those after it. The tile clears touch amplitude rows and not
                    // current rows, so this flag is what sets the first contribution apart from
                    // the ones to add. As inactive attachments were dropped earlier, a reduced
                    // schedule marks its own first writer, which may differ from that of the full
                    // schedule.
                    put(attachments, written.insert(attachment.result_current_id).second ? 0u : 1u);
                    if (!fits_u32(++counter)) return fail_invalid_argument("eager direct attachment count overflows");
                }
            }
            // A kernel run in which the selection left nothing yields no callable. The zero flags
            // are attached after binding, as they describe the kernel's inputs and hold for each
            // row of the callable.
            if (!rows.empty()) {
                callables.push_back(CORVESTA_TRY(make_callable(kernel_id, std::move(rows), std::move(attachments))));
                callables.back().zero_input_planes = zero_input_planes(*kernel);
            }
            begin = end;
        }
        return {};
    }

    // An unpropagated finalization applies no kernel: it moves the finished current into a value
    // slot as one block. Source and destination are given by the arena component of their
    // component 0 plus a width, so both must lie in consecutive arena components.
    Status copies(const eager_plan::ExecutableStage& stage,
                  std::vector<eager_runtime::EagerComponentCopy>& out_copies) {
        for (const auto& f : stage.unpropagated_finalizations) {
            if (!CORVESTA_TRY(eager_selector_ref_active(in.plan, f.selector, active))) continue;
            const std::uint32_t current =
                CORVESTA_TRY(stage_current(stage, f.workspace, "eager direct stage lost a compact current range"));
            const std::uint32_t source = CORVESTA_TRY(component(CORVESTA_TRY(current_id(current)), 0));
            const std::uint32_t slot =
                CORVESTA_TRY(value_slot_by_range(in.plan, f.value, "eager direct finalization value"));
            const std::uint32_t destination = CORVESTA_TRY(component(CORVESTA_TRY(value_id(slot)), 0));
            const std::uint32_t width =
                CORVESTA_TRY(eager_runtime::eager_direct_count_u32(f.workspace.width, "finalization copy width"));
            // The copy stays inside both values: a wider range would write
            // the components of other values, or past the arena.
            if (width != 0) {
                CORVESTA_TRY(component(CORVESTA_TRY(current_id(current)), width - 1));
                CORVESTA_TRY(component(CORVESTA_TRY(value_id(slot)), width - 1));
            }
            out_copies.push_back({source, destination, width});
        }
        return {};
    }

    // Builds the callables that apply a finalization kernel to a finished current. The row format
    // is that of the vertex rows, with exactly one attachment per row. The kernel's role is
    // verified, since the plan refers to kernels by bare id and another kind of kernel would be
    // fed the wrong operands.
    Status finalization_runs(const eager_plan::ExecutableStage& stage, std::vector<EagerDirectCallable>& callables) {
        const auto& finals = stage.propagated_finalizations;
        for (std::size_t begin = 0; begin < finals.size();) {
            std::size_t end = begin;
            while (end < finals.size() && finals[end].kernel_id == finals[begin].kernel_id) ++end;
            const std::uint32_t kernel_id = finals[begin].kernel_id;
            const PreparedKernelSpec* kernel = find_kernel(in.plan, kernel_id);
            if (kernel == nullptr)
                return fail_internal(fmt::format("eager direct finalization lost kernel {}", kernel_id));
            if (kernel->role != PreparedKernelRole::Finalization)
                return fail_integrity(fmt::format("eager direct finalization kernel {} has role {}", kernel_id,
                                                  eager_plan::prepared_kernel_role_name(kernel->role)));
            std::vector<std::uint8_t> rows, attachments;
            std::uint64_t counter = 0;
            for (std::size_t i = begin; i < end; ++i) {
                const auto& f = finals[i];
                if (!CORVESTA_TRY(eager_selector_ref_active(in.plan, f.selector, active))) continue;
                for (const auto& input : kernel->inputs) {
                    using enum PreparedKernelInputRole;
                    switch (input_role(input)) {
                        case LeftCurrent:
                            // The operand is the current itself and not a value slot: within a
                            // stage the currents are complete once the vertex callables have run,
                            // and the propagated result goes to the value slot written further
                            // down.
                            CORVESTA_TRY(put_planes(rows, CORVESTA_TRY(current_id(f.current_id)), input.value));
                            break;
                        case LeftMomentum:
                            CORVESTA_TRY(put_planes(rows, CORVESTA_TRY(momentum_id(f.momentum_slot)), input.value));
                            break;
                        case ModelParameter:
                            CORVESTA_TRY(put_planes(rows, CORVESTA_TRY(parameter_id(input.value)), 0));
                            break;
                        default: return fail_integrity("eager direct finalization has an invalid semantic input");
                    }
                }
                put(rows, static_cast<std::uint32_t>(counter));
                put(rows, 1);
                if (!f.value) return fail_internal("eager direct finalization lost propagated output");
                // The output goes to the propagated slot, whose semantic id is looked up in the
                // value family; this is the value that later stages and the closures read.
                const std::uint32_t value = CORVESTA_TRY(value_id(f.propagated_value_slot));
                for (std::uint32_t c = 0; c < kernel->output_arity; ++c)
                    CORVESTA_TRY(put_planes(attachments, value, c));
                // The kernel's result is stored unscaled, so the factor is the constant 1 with no
                // coupling and no output factor source. It still takes an entry in the factor
                // list, because an attachment row has to name one.
                put(attachments, CORVESTA_TRY(add_factor({eager_runtime::EagerDirectFactorKind::Constant, 0, 1.0, 0.0,
                                                          OutputFactorSource::None})));
                // The repeat flag can stay 0 because a value slot has one definition: the lifetime
                // walk refuses a plan that defines it twice, so no earlier contribution is waiting
                // in these planes.
                put(attachments, 0);
                if (!fits_u32(++counter)) return fail_invalid_argument("eager direct finalization count overflows");
            }
            if (!rows.empty()) {
                callables.push_back(CORVESTA_TRY(make_callable(kernel_id, std::move(rows), std::move(attachments))));
                callables.back().zero_input_planes = zero_input_planes(*kernel);
            }
            begin = end;
        }
        return {};
    }

    // Builds the two kinds of closure that write amplitudes: those computed by a kernel, then the
    // direct ones, which combine two values with listed coefficients. Both share `written`, and
    // the kernel closures are entered first, so the first-write marks are right only if a tile
    // runs the closure callables before the direct closures.
    Status closures(std::set<std::uint32_t>& written) {
        const auto& list = in.plan.kernel_closures;
        const std::uint64_t physical = in.layout.physical_component_count;
        for (std::size_t begin = 0; begin < list.size();) {
            std::size_t end = begin;
            while (end < list.size() && list[end].kernel_id == list[begin].kernel_id) ++end;
            const std::uint32_t kernel_id = list[begin].kernel_id;
            const PreparedKernelSpec* kernel = find_kernel(in.plan, kernel_id);
            if (kernel == nullptr) return fail_internal(fmt::format("eager direct closure lost kernel {}", kernel_id));
            if (kernel->role != PreparedKernelRole::Closure)
                return fail_integrity(fmt::format("eager direct closure kernel {} has role {}", kernel_id,
                                                  eager_plan::prepared_kernel_role_name(kernel->role)));
            // An amplitude is a single complex number, and the attachment row below has room for
            // one pair of planes, so a wider kernel cannot be represented.
            if (kernel->output_arity != 1) return fail_integrity("eager direct closure output width must be one");
            std::vector<std::uint8_t> rows, attachments;
            std::uint64_t counter = 0;
            for (std::size_t i = begin; i < end; ++i) {
                const auto& c = list[i];
                if (!CORVESTA_TRY(eager_selector_ref_active(in.plan, c.selector, active))) continue;
                for (const auto& input : kernel->inputs) {
                    using enum PreparedKernelInputRole;
                    switch (input_role(input)) {
                        case LeftCurrent:
                            CORVESTA_TRY(put_planes(rows, CORVESTA_TRY(value_id(c.left_value_slot)), input.value));
                            break;
                        case RightCurrent:
                            CORVESTA_TRY(put_planes(rows, CORVESTA_TRY(value_id(c.right_value_slot)), input.value));
                            break;
                        case CouplingReal:
                        case CouplingImaginary:
                            CORVESTA_TRY(
                                put_planes(rows, CORVESTA_TRY(coupling_part(input_role(input), c.coupling_id)), 0));
                            break;
                        case ModelParameter:
                            CORVESTA_TRY(put_planes(rows, CORVESTA_TRY(parameter_id(input.value)), 0));
                            break;
                        default: return fail_integrity("eager direct closure has an invalid semantic input");
                    }
                }
                put(rows, static_cast<std::uint32_t>(counter));
                put(rows, 1);
                // Amplitude planes are numbered directly after those of the arena components. With
                // 100 physical components, amplitude 3 is plane pair 103 and is written as 206 and
                // 207. The limit of 2^31 keeps the doubled number within 32 bits.
                const std::uint64_t plane = physical + c.amplitude_index;
                if (plane >= (1u << 31)) return fail_invalid_argument("eager direct amplitude plane id overflows");
                put(attachments, static_cast<std::uint32_t>(2 * plane));
                put(attachments, static_cast<std::uint32_t>(2 * plane + 1));
                // A closure without coupling has a constant factor.
                const bool constant =
                    c.coupling_id == eager_plan::kMissingId && c.output_factor_source == OutputFactorSource::None;
                put(attachments,
                    CORVESTA_TRY(add_factor({constant ? eager_runtime::EagerDirectFactorKind::Constant
                                                      : eager_runtime::EagerDirectFactorKind::CouplingScaled,
                                             constant ? 0u : c.coupling_id, c.factor.real(), c.factor.imag(),
                                             c.output_factor_source})));
                // The set spans all closure kernels of the schedule and not just this callable, so
                // an amplitude fed by two different kernels has flag 0 in the first and 1 in the
                // second.
                put(attachments, written.insert(c.amplitude_index).second ? 0u : 1u);
                if (!fits_u32(++counter)) return fail_invalid_argument("eager direct closure count overflows");
            }
            if (!rows.empty())
                out.closure_callables.push_back(
                    CORVESTA_TRY(make_callable(kernel_id, std::move(rows), std::move(attachments))));
            begin = end;
        }
        for (const auto& d : in.plan.direct_closures) {
            if (!CORVESTA_TRY(eager_selector_ref_active(in.plan, d.selector, active))) continue;
            // The classification returns a closure object whose factor part is already filled in.
            // The lines below complete that same object, so replacing it later would lose the
            // factor.
            eager_runtime::EagerDirectClosure closure =
                eager_runtime::classify_eager_closure_factor(d.factor.real(), d.factor.imag());
            closure.left_component = CORVESTA_TRY(component(CORVESTA_TRY(value_id(d.left_value_slot)), 0));
            closure.right_component = CORVESTA_TRY(component(CORVESTA_TRY(value_id(d.right_value_slot)), 0));
            closure.width =
                CORVESTA_TRY(eager_runtime::eager_direct_count_u32(d.coefficients.size(), "direct closure width"));
            // Every term must lie inside both values.
            CORVESTA_TRY(
                component(CORVESTA_TRY(value_id(d.left_value_slot)), closure.width == 0 ? 0 : closure.width - 1));
            CORVESTA_TRY(
                component(CORVESTA_TRY(value_id(d.right_value_slot)), closure.width == 0 ? 0 : closure.width - 1));
            if (d.amplitude_index >= in.plan.amplitude_count)
                return fail(eager_direct_id_out_of_bounds_error("amplitude", d.amplitude_index));
            for (const Complex& c : d.coefficients) closure.coefficients.push_back({c.real(), c.imag()});
            closure.coefficient_count = d.coefficients.size();
            closure.amplitude_id = d.amplitude_index;
            // The polarity is the reverse of the kernel rows: here 1 means that this closure is
            // the first writer, whereas there 0 does. An amplitude already reached by a kernel
            // closure is in the set and gets 0 here. cleared_amplitude_runs relies on this flag to
            // leave rows unclear.
            closure.first_write = written.insert(d.amplitude_index).second ? 1 : 0;
            out.direct_closures.push_back(std::move(closure));
        }
        return {};
    }

    // Lists what a run needs after the stages: the chosen groups, the distinct amplitudes they
    // sum, and the contraction terms to apply. For group ids {3, 5, 8} and a selection {3, 8} the
    // group indices are 0 and 2; of the terms (0,0), (0,1), (2,2), the entries kept are 0 and 2,
    // since a term needs both of its groups. Loop order makes the index list sorted, which the
    // binary searches require.
    void selection() {
        const auto& groups = in.plan.reduction_groups;
        std::set<std::uint64_t> amplitudes;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (active != nullptr && !std::ranges::binary_search(*active, groups[g].coherent_group_id)) continue;
            out.selected_group_indices.push_back(g);
            out.selected_group_ids.push_back(groups[g].coherent_group_id);
            amplitudes.insert(groups[g].amplitudes.begin(), groups[g].amplitudes.end());
        }
        out.selected_amplitudes.assign(amplitudes.begin(), amplitudes.end());
        const auto selected = [&](std::uint64_t g) {
            return std::ranges::binary_search(out.selected_group_indices, g);
        };
        const auto& terms = in.plan.color_contraction_terms;
        if (terms.empty()) {
            // A plan without contraction terms gets one diagonal entry per group when the
            // scheduler is prepared, at the same index as the group, so group indices can serve as
            // entry indices here.
            for (const std::uint64_t g : out.selected_group_indices) out.selected_reduction_entries.push_back(g);
        } else {
            for (std::size_t e = 0; e < terms.size(); ++e)
                if (selected(terms[e].left_group) && selected(terms[e].right_group))
                    out.selected_reduction_entries.push_back(e);
        }
    }
};

}  // namespace

// Builds the full schedule for a null `active`, or that of a group set. Within a stage the vertex
// callables come first, then the copies, then the finalization kernels, since the last two read
// currents that the first produce. The inputs are read and not changed, so many schedules can be
// built over one layout.
Result<EagerInvocationSchedule> build_eager_invocation_schedule(const EagerScheduleInputs& inputs,
                                                                const std::vector<std::uint32_t>* active) {
    CORVESTA_TRY(check_eager_active_groups(inputs.plan, active));
    ScheduleBuilder b{inputs, active, {}};
    for (const auto& stage : inputs.plan.stages) {
        eager_runtime::EagerScheduleStage entry;
        // Started afresh for each stage: a current's first write is judged within its stage.
        // Amplitudes are the opposite, with one set for the whole plan.
        std::set<std::uint32_t> written;
        CORVESTA_TRY(b.vertex_runs(stage, written, entry.invocation_callables));
        CORVESTA_TRY(b.copies(stage, entry.copies));
        CORVESTA_TRY(b.finalization_runs(stage, entry.finalization_callables));
        entry.stage_id = stage.stage_index;
        b.out.stages.push_back(std::move(entry));
    }
    std::set<std::uint32_t> written_amplitudes;
    CORVESTA_TRY(b.closures(written_amplitudes));
    b.selection();
    return std::move(b.out);
}

// ---------------------------------------------------------------------------
// Preparation

namespace {

// Running state of the lifetime walk. Event 0 is reserved for everything loaded before the first
// stage, so the first invocation happens at event 1; each operation of the plan then gets a number
// of its own.
struct Liveness {
    EagerLivenessTables tables;
    std::vector<std::uint32_t> widths;
    std::uint64_t event = 1;

    Status next_event() {
        if (event == kU64Max) return fail_invalid_argument("eager direct event index overflows");
        ++event;
        return {};
    }
};

// Lays the families end to end and returns the seven borders, refusing any sum beyond 32 bits.
// With 3 values, 2 currents, 4 momenta, 1 coupling and 2 parameters the borders are 0, 3, 5, 9,
// 10, 11, 13: the coupling's real part is id 9, its imaginary part id 10, and the parameters are
// 11 and 12. Couplings count twice because the parts are separate values.
Result<EagerSemanticIdRanges> semantic_ranges(const EagerExecutablePlan& plan) {
    const std::uint32_t v = CORVESTA_TRY(eager_runtime::eager_direct_count_u32(plan.value_slots.size(), "value slots"));
    const std::uint32_t c = CORVESTA_TRY(eager_runtime::eager_direct_count_u32(plan.current_slots.size(), "currents"));
    const std::uint32_t m =
        CORVESTA_TRY(eager_runtime::eager_direct_count_u32(plan.momentum_slots.size(), "momentum slots"));
    const std::uint32_t k = CORVESTA_TRY(eager_runtime::eager_direct_count_u32(plan.couplings.size(), "couplings"));
    const std::uint32_t p = CORVESTA_TRY(eager_runtime::eager_direct_count_u32(plan.parameter_count, "parameters"));
    const auto b2 = checked_add<std::uint32_t>(v, c);
    if (!b2) return fail_invalid_argument("eager direct semantic current range overflows");
    const auto b3 = checked_add<std::uint32_t>(*b2, m);
    if (!b3) return fail_invalid_argument("eager direct semantic momentum range overflows");
    const auto b4 = checked_add<std::uint32_t>(*b3, k);
    const auto b5 = b4 ? checked_add<std::uint32_t>(*b4, k) : std::nullopt;
    if (!b5) return fail_invalid_argument("eager direct semantic coupling range overflows");
    const auto b6 = checked_add<std::uint32_t>(*b5, p);
    if (!b6) return fail_invalid_argument("eager direct semantic parameter range overflows");
    return EagerSemanticIdRanges{{0, v, *b2, *b3, *b4, *b5, *b6}};
}

// Value slots a finalization stores: they are defined there, not at load.
Result<std::vector<bool>> stored_value_slots(const EagerExecutablePlan& plan) {
    std::vector<bool> stored(plan.value_slots.size(), false);
    for (const auto& stage : plan.stages) {
        for (const auto& f : stage.unpropagated_finalizations)
            stored[CORVESTA_TRY(value_slot_by_range(plan, f.value, "eager direct finalization copy"))] = true;
        for (const auto& f : stage.propagated_finalizations) {
            // Both slots of a propagated finalization are kept off the list of loaded inputs. The
            // lifetime walk defines the propagated one at this finalization; an unpropagated slot
            // needs an unpropagated finalization to define it, or else a later read of it is
            // refused as a use before definition.
            for (const std::uint32_t slot : {f.unpropagated_value_slot, f.propagated_value_slot})
                if (slot != eager_plan::kMissingId) {
                    if (slot >= stored.size()) return fail(eager_direct_id_out_of_bounds_error("value", slot));
                    stored[slot] = true;
                }
        }
    }
    return stored;
}

// Lifetimes of every semantic value, by walking the plan in execution order.
Result<std::vector<direct_arena::DirectArenaValueLifetime>> eager_value_lifetimes(const EagerExecutablePlan& plan,
                                                                                  const EagerSemanticIdRanges& r) {
    // Numbers the operations in the order in which the schedule will run them and records for each
    // semantic id its first and last event. The layout is computed from these intervals, so an
    // operation executed in another order, or an operand read without being noted here, could meet
    // a component that already holds something else.
    Liveness l;
    const std::uint32_t n = r.end();
    l.tables.definitions.assign(n, std::nullopt);
    l.tables.last_uses.assign(n, std::nullopt);
    // One component is the right width for couplings and parameters; the loops below replace it
    // for values, currents and momenta.
    l.widths.assign(n, 1);
    // A width beyond 32 bits becomes 0 and is then caught by the final loop, which refuses any
    // value without components. Both cases thus end in the same error.
    const auto width_of = [](std::uint64_t w) { return narrow_u32(w).value_or(0u); };
    const std::vector<bool> stored = CORVESTA_TRY(stored_value_slots(plan));
    for (std::uint32_t v = 0; v < plan.value_slots.size(); ++v) {
        l.widths[v] = width_of(plan.value_slots[v].width);
        // A slot that no finalization stores is an input, present from event 0. The others have no
        // definition until the walk reaches their finalization, so a stage that reads one too
        // early is refused.
        if (!stored[v]) CORVESTA_TRY(note_eager_value_definition(l.tables, v, 0));
    }
    for (std::uint32_t c = 0; c < plan.current_slots.size(); ++c)
        l.widths[r.currents() + c] = width_of(plan.current_slots[c].width);
    for (std::uint32_t m = 0; m < plan.momentum_slots.size(); ++m) {
        l.widths[r.momenta() + m] = width_of(plan.momentum_slots[m].width);
        CORVESTA_TRY(note_eager_value_definition(l.tables, r.momenta() + m, 0));
    }
    // Covers real couplings, imaginary couplings and parameters in one loop, because those
    // families are neighbours at the end of the id space.
    for (std::uint32_t id = r.coupling_real(); id < r.end(); ++id)
        CORVESTA_TRY(note_eager_value_definition(l.tables, id, 0));

    const auto use = [&](std::uint32_t lower, std::uint32_t upper, std::uint64_t index,
                         std::string_view name) -> Status {
        const std::uint32_t id = CORVESTA_TRY(family_id(lower, upper, index, name));
        return note_eager_value_use(l.tables, id, l.event);
    };
    for (const auto& stage : plan.stages) {
        for (const auto& inv : stage.invocations) {
            const PreparedKernelSpec* kernel = find_kernel(plan, inv.kernel_id);
            // Only the operands the kernel reads are live at the call.
            using enum PreparedKernelInputRole;
            if (kernel_reads(kernel, LeftCurrent))
                CORVESTA_TRY(use(r.values(), r.currents(), inv.left_value_slot, "value"));
            if (kernel_reads(kernel, RightCurrent))
                CORVESTA_TRY(use(r.values(), r.currents(), inv.right_value_slot, "value"));
            if (kernel_reads(kernel, LeftMomentum))
                CORVESTA_TRY(use(r.momenta(), r.coupling_real(), inv.left_momentum_slot, "momentum"));
            if (kernel_reads(kernel, RightMomentum))
                CORVESTA_TRY(use(r.momenta(), r.coupling_real(), inv.right_momentum_slot, "momentum"));
            if (kernel_reads(kernel, CouplingReal))
                CORVESTA_TRY(use(r.coupling_real(), r.coupling_imaginary(), inv.coupling_id, "coupling-real"));
            if (kernel_reads(kernel, CouplingImaginary))
                CORVESTA_TRY(use(r.coupling_imaginary(), r.parameters(), inv.coupling_id, "coupling-imag"));
            CORVESTA_TRY(note_eager_parameter_uses(kernel, r.parameters(), r.end(), l.tables, l.event));
            for (std::uint64_t a = inv.attachment_start; a < inv.attachment_start + inv.attachment_count; ++a) {
                if (a >= stage.attachments.size()) return fail_internal("eager direct liveness lost a stage current");
                const std::uint32_t s = CORVESTA_TRY(
                    family_id(r.currents(), r.momenta(), stage.attachments[a].result_current_id, "current"));
                // Several attachments may add to one current, so the first sets the definition and
                // the later ones just extend the use. note_eager_value_definition would not do
                // here, as it treats a second definition as an error.
                if (!l.tables.definitions[s]) l.tables.definitions[s] = l.event;
                l.tables.last_uses[s] = l.event;
            }
            CORVESTA_TRY(l.next_event());
        }
        for (const auto& f : stage.unpropagated_finalizations) {
            const std::uint32_t current =
                CORVESTA_TRY(stage_current(stage, f.workspace, "eager direct liveness lost a stage current"));
            const std::uint32_t slot =
                CORVESTA_TRY(value_slot_by_range(plan, f.value, "eager direct finalization copy"));
            // The read of the current and the definition of the value have the same event number,
            // so the two lifetimes meet at the copy. The event advances only after both are noted.
            CORVESTA_TRY(use(r.currents(), r.momenta(), current, "current"));
            CORVESTA_TRY(note_eager_value_definition(
                l.tables, CORVESTA_TRY(family_id(r.values(), r.currents(), slot, "value")), l.event));
            CORVESTA_TRY(l.next_event());
        }
        for (const auto& f : stage.propagated_finalizations) {
            CORVESTA_TRY(use(r.currents(), r.momenta(), f.current_id, "current"));
            // The momentum is noted whether or not the kernel reads it. That can lengthen no
            // lifetime, as momenta stay live to the end anyway, but it does mean that the slot
            // number must be valid for each propagated finalization.
            CORVESTA_TRY(use(r.momenta(), r.coupling_real(), f.momentum_slot, "momentum"));
            if (!f.value) return fail_internal("eager direct finalization lost propagated output");
            const std::uint32_t slot =
                CORVESTA_TRY(family_id(r.values(), r.currents(), f.propagated_value_slot, "value"));
            CORVESTA_TRY(note_eager_value_definition(l.tables, slot, l.event));
            CORVESTA_TRY(
                note_eager_parameter_uses(find_kernel(plan, f.kernel_id), r.parameters(), r.end(), l.tables, l.event));
            CORVESTA_TRY(l.next_event());
        }
    }
    for (const auto& c : plan.kernel_closures) {
        CORVESTA_TRY(use(r.values(), r.currents(), c.left_value_slot, "value"));
        CORVESTA_TRY(use(r.values(), r.currents(), c.right_value_slot, "value"));
        // A closure without a coupling has the missing id, which lies outside the coupling
        // families and would be refused by the lookup, so it is left out. With a coupling, both
        // parts are noted regardless of which of them the kernel reads.
        if (c.coupling_id != eager_plan::kMissingId) {
            CORVESTA_TRY(use(r.coupling_real(), r.coupling_imaginary(), c.coupling_id, "coupling-real"));
            CORVESTA_TRY(use(r.coupling_imaginary(), r.parameters(), c.coupling_id, "coupling-imag"));
        }
        CORVESTA_TRY(
            note_eager_parameter_uses(find_kernel(plan, c.kernel_id), r.parameters(), r.end(), l.tables, l.event));
        CORVESTA_TRY(l.next_event());
    }
    for (const auto& d : plan.direct_closures) {
        CORVESTA_TRY(use(r.values(), r.currents(), d.left_value_slot, "value"));
        CORVESTA_TRY(use(r.values(), r.currents(), d.right_value_slot, "value"));
        CORVESTA_TRY(l.next_event());
    }
    // The event counter was advanced after the last operation, so the last real event is one less.
    // A plan without operations gives 0, the load event itself.
    const std::uint64_t final_event = l.event - 1;
    // Inputs are written once per batch or tile and stay live to the end.
    for (std::uint32_t s = r.momenta(); s < n; ++s)
        if (l.tables.definitions[s]) l.tables.last_uses[s] = final_event;
    std::vector<direct_arena::DirectArenaValueLifetime> lifetimes;
    lifetimes.reserve(n);
    for (std::uint32_t s = 0; s < n; ++s) {
        // A value that was never defined, such as a current without attachments, is given the
        // whole run from 0 to the final event, so its components are reserved throughout. For the
        // rest, max keeps the end from falling before the start, as when all is defined and used
        // at one event.
        const std::uint64_t start = l.tables.definitions[s].value_or(0);
        const std::uint64_t end = std::max(start, l.tables.last_uses[s].value_or(final_event));
        if (l.widths[s] == 0) return fail_invalid_argument(fmt::format("direct-arena value {} has no components", s));
        lifetimes.push_back({start, end, s, l.widths[s]});
    }
    return lifetimes;
}

// The current components every tile's fill loads before the stages run:
// those of the initial values (a component the layout cannot place is left
// out, which only keeps the copies that read it).
std::vector<std::uint8_t> tile_filled_components(const EagerDirectArenaScheduler& s) {
    // Answers with one byte per arena component, 1 for those the initial values occupy. Copy
    // elision needs this because such a component is written again at the start of each tile,
    // outside the schedule's own rows, and would otherwise look untouched.
    std::vector<std::uint8_t> filled(s.value_layout.physical_component_count, 0);
    for (const std::uint32_t k : s.initial_values) {
        if (k >= s.value_slot_rows.size() || std::uint64_t{s.ranges.values()} + k >= s.ranges.currents()) continue;
        const auto rows = s.value_slot_rows[k];
        for (std::uint64_t j = 0; j < rows.count && j <= kU32Max; ++j) {
            const auto c = eager_runtime::eager_direct_component(s.value_layout.intervals, s.ranges.values() + k,
                                                                 static_cast<std::uint32_t>(j));
            if (c && *c < filled.size()) filled[*c] = 1;
        }
    }
    return filled;
}

// The stage copies of a schedule renamed away where that keeps every value
// (see direct_copy_elision.hpp): the rows then read each copied value where
// its source left it. After the copy checks, which see the copies as built.
void elide_schedule_copies(const EagerDirectArenaScheduler& s, EagerInvocationSchedule& schedule) {
    (void)eager_runtime::elide_eager_stage_copies(schedule, s.value_layout.physical_component_count,
                                                  tile_filled_components(s));
}

// Every callable of the schedule checked against the arena binding for
// `points` points (prepare_eager_pkernel_descriptors: each row's planes
// within the catalogue, no write to the shared-zero plane, known factors, no
// input overlapping a destination) and the binding's descriptors and scratch
// grown for its plane applications.
Status bind_schedule_callables(const EagerInvocationSchedule& schedule, eager_runtime::EagerDirectArenaBinding& binding,
                               std::uint32_t points) {
    // The direct closures are absent here because they are not callables: their component ranges
    // and amplitude numbers were tested while the schedule was built.
    for (const auto& stage : schedule.stages) {
        for (const auto& c : stage.invocation_callables)
            CORVESTA_TRY(evaluator::prepare_eager_pkernel_descriptors(c, binding, points));
        for (const auto& c : stage.finalization_callables)
            CORVESTA_TRY(evaluator::prepare_eager_pkernel_descriptors(c, binding, points));
    }
    for (const auto& c : schedule.closure_callables)
        CORVESTA_TRY(evaluator::prepare_eager_pkernel_descriptors(c, binding, points));
    return {};
}

}  // namespace

// Builds a scheduler that is ready to run. The steps depend on one another: ids, then lifetimes,
// then the arena layout, then the schedule, whose factor count enters the memory budget from which
// the tile width follows, then the binding at that width. The result stores the address of `plan`,
// so the caller must keep the plan alive and in place for as long as the scheduler is used.
Result<EagerDirectArenaScheduler> prepare_eager_direct_arena(const EagerExecutablePlan& plan,
                                                             eager_runtime::EagerPreparedCallables callables,
                                                             std::uint64_t point_tile_size,
                                                             std::uint64_t workspace_bytes,
                                                             std::uint64_t value_components_per_point,
                                                             std::uint64_t momentum_components_per_point) {
    if (point_tile_size == 0) return fail_invalid_argument("eager direct whole-plan point tile size must be positive");
    EagerDirectArenaScheduler s;
    s.plan = &plan;
    s.callables = std::move(callables);
    s.ranges = CORVESTA_TRY(semantic_ranges(plan));
    const auto lifetimes = CORVESTA_TRY(eager_value_lifetimes(plan, s.ranges));
    s.value_layout = CORVESTA_TRY(direct_arena::assign_direct_arena_intervals(lifetimes));
    const std::uint32_t tile_size = CORVESTA_TRY(narrow_u32_or(
        point_tile_size, [] { return CorvestaError::invalid_argument("eager direct point tile size exceeds u32"); }));
    // The caller's tile size is an upper wish. It is cut to the fixed limit here, and the memory
    // budget below can reduce it further.
    const std::uint32_t requested = std::min<std::uint32_t>(tile_size, kEagerRequestedTileLimit);

    const EagerScheduleInputs inputs{plan, s.ranges, s.value_layout, s.callables};
    // The local pointer stays writable so that copy elision can edit the schedule in place further
    // down; the scheduler's default_schedule refers to the same object and sees the edit.
    const auto schedule =
        std::make_shared<EagerInvocationSchedule>(CORVESTA_TRY(build_eager_invocation_schedule(inputs, nullptr)));
    s.default_schedule = schedule;
    // At least one factor is counted even for a schedule without rows, which keeps the factor
    // planes from being empty.
    const std::uint64_t factors = std::max<std::uint64_t>(s.default_schedule->factors.size(), 1);
    // Memory that does not grow with the tile width: one complex number of 16 bytes per parameter
    // and per factor. Ten parameters and forty factors take 160 + 640 = 800 bytes. If the budget
    // is smaller than this, the remainder is 0 and not a wrapped-around huge number.
    const std::uint64_t fixed = 16 * plan.parameter_count + 16 * factors;
    const std::uint64_t remaining = workspace_bytes > fixed ? workspace_bytes - fixed : 0;
    const std::uint32_t amplitudes =
        CORVESTA_TRY(eager_runtime::eager_direct_count_u32(plan.amplitude_count, "amplitude planes"));
    const std::uint32_t groups =
        CORVESTA_TRY(eager_runtime::eager_direct_count_u32(plan.reduction_groups.size(), "reduction groups"));
    const std::uint32_t physical = s.value_layout.physical_component_count;
    const std::uint32_t tile = CORVESTA_TRY(
        eager_runtime::fit_eager_direct_tile_points(requested, remaining, physical, amplitudes, groups, 0));

    // The same rule as in the lifetime walk splits the slots, and it has to be: a slot loaded per
    // tile must have been given a lifetime that begins at event 0.
    const std::vector<bool> stored = CORVESTA_TRY(stored_value_slots(plan));
    for (std::uint32_t v = 0; v < plan.value_slots.size(); ++v) {
        s.value_slot_rows.push_back({plan.value_slots[v].start, plan.value_slots[v].width});
        if (!stored[v]) s.initial_values.push_back(v);
    }
    for (const auto& m : plan.momentum_slots) s.momentum_slot_rows.push_back({m.start, m.width});
    for (const auto& c : plan.couplings)
        s.couplings.push_back({c.constant.real(), c.constant.imag(), c.real_parameter_id, c.imaginary_parameter_id});
    for (const auto& g : plan.reduction_groups) {
        // Members are verified once here, so the reduction loops can index the amplitude rows
        // without testing. An empty group is refused as malformed rather than treated as a sum of
        // zero.
        if (g.amplitudes.empty()) return fail_integrity("eager reduction group has no amplitudes");
        for (const std::uint32_t a : g.amplitudes)
            if (a >= plan.amplitude_count) return fail(eager_direct_id_out_of_bounds_error("amplitude", a));
        s.reduction_groups.push_back({g.amplitudes, g.coherent_group_id});
    }
    // Without colour contraction every coherent group is squared by itself.
    if (plan.color_contraction_terms.empty()) {
        // Diagonal entries of weight 1, stored at the index of their group.
        // ScheduleBuilder::selection uses group indices as entry indices on the strength of this
        // order.
        for (std::uint32_t g = 0; g < plan.reduction_groups.size(); ++g)
            s.reduction_entries.push_back({{1.0, 0.0}, g, g});
    } else {
        for (const auto& t : plan.color_contraction_terms) {
            if (t.left_group >= groups || t.right_group >= groups)
                return fail_integrity("eager color contraction term references an unknown group");
            s.reduction_entries.push_back({t.coefficient, t.left_group, t.right_group});
        }
    }
    s.value_components_per_point = value_components_per_point;
    s.momentum_components_per_point = momentum_components_per_point;

    const auto catalog = CORVESTA_TRY(eager_runtime::build_eager_direct_plane_catalog(physical, amplitudes));
    // The factor planes start as zeros and have only their size fixed here; a run writes the
    // actual factors before it starts the stages of a tile.
    s.binding = CORVESTA_TRY(eager_runtime::build_eager_direct_table_catalogs(
        physical, amplitudes, tile, catalog, false, 0, {}, std::vector<double>(factors, 0.0),
        std::vector<double>(factors, 0.0)));
    CORVESTA_TRY(eager_runtime::check_eager_schedule_copies(*s.default_schedule, false, 0));
    elide_schedule_copies(s, *schedule);
    // Binding must follow the elision, because elision changes which planes the rows read and it
    // is those final rows that have to be tested against the arena. It is done for the full tile
    // width, so shorter tiles are covered as well.
    CORVESTA_TRY(bind_schedule_callables(*s.default_schedule, s.binding, tile));
    const std::size_t pitch = s.binding.workspace.pitch();
    // One row per group, each a whole pitch wide, with at least one row even without groups. Group
    // g at tile position l is element g * pitch + l, a rule the per-point reduction uses too.
    s.reduction_accumulator.assign(std::max<std::size_t>(groups, 1) * pitch, Complex{});
    s.point_scratch.assign(pitch, 0.0);
    s.parameter_cache.assign(plan.parameter_count, Complex{});
    const std::uint64_t arena_bytes = CORVESTA_TRY(eager_runtime::count_eager_direct_workspace_bytes(
        s.binding, s.reduction_accumulator.size(), s.point_scratch.size(), factors));
    // The arena count does not include the parameter cache, so its 16 bytes per parameter are
    // added before the total is reported.
    const auto with_parameters = checked_add<std::uint64_t>(arena_bytes, 16 * plan.parameter_count);
    if (!with_parameters) return fail_invalid_argument("eager direct workspace byte accounting overflows");
    s.workspace_bytes = *with_parameters;
    return s;
}

namespace {

// The schedule of the coherent groups `ids` only, checked and bound to the
// scheduler's workspace at its full tile width.
Result<std::shared_ptr<EagerInvocationSchedule>> bound_group_schedule(EagerDirectArenaScheduler& s,
                                                                      const std::vector<std::uint32_t>& ids) {
    // The layout was computed for the full plan, and it serves a subset unchanged: dropping rows
    // removes uses but moves no value and lengthens no lifetime.
    const EagerScheduleInputs inputs{*s.plan, s.ranges, s.value_layout, s.callables};
    auto schedule =
        std::make_shared<EagerInvocationSchedule>(CORVESTA_TRY(build_eager_invocation_schedule(inputs, &ids)));
    const std::uint32_t capacity = s.binding.workspace.tile_capacity();
    // An earlier run may have ended on a short tile and left the workspace at that width. Binding
    // for the full capacity needs the full width first.
    CORVESTA_TRY(s.binding.workspace.set_active_points(capacity));
    CORVESTA_TRY(eager_runtime::check_eager_schedule_copies(*schedule, false, 0));
    elide_schedule_copies(s, *schedule);
    CORVESTA_TRY(bind_schedule_callables(*schedule, s.binding, capacity));
    return schedule;
}

}  // namespace

// Swaps the default schedule for one that skips groups known to be zero. `zero` must be sorted, as
// it is searched by bisection. False means that the schedule was left alone, either because there
// was nothing to do or because a selection could not stand in for the full run; an error can come
// only from building the new schedule.
Result<bool> exclude_eager_structural_zero_groups(EagerDirectArenaScheduler& s, std::span<const std::uint32_t> zero) {
    if (zero.empty() || s.plan == nullptr || !s.default_schedule) return false;
    const EagerExecutablePlan& plan = *s.plan;
    const auto& domains = plan.selector_domains;
    if (domains.members.empty()) return false;
    // A row whose domain names no group runs only in the full schedule.
    const auto groupless = [&](const std::optional<std::uint32_t>& selector) {
        // With no selection such a row runs, but with any explicit group list it does not, since
        // its domain shares no group with the list. Excluding groups would then also drop this
        // row, so one of these anywhere in the plan stops the exclusion.
        return selector && (*selector >= domains.members.size() || domains.members[*selector].empty());
    };
    for (const auto& stage : plan.stages) {
        if (std::ranges::any_of(stage.invocations, groupless, &eager_plan::ExecutableInvocation::selector) ||
            std::ranges::any_of(stage.attachments, groupless, &eager_plan::ExecutableAttachment::selector) ||
            std::ranges::any_of(stage.unpropagated_finalizations, groupless,
                                &eager_plan::UnpropagatedFinalization::selector) ||
            std::ranges::any_of(stage.propagated_finalizations, groupless,
                                &eager_plan::PropagatedFinalization::selector))
            return false;
    }
    if (std::ranges::any_of(plan.kernel_closures, groupless, &eager_plan::KernelClosure::selector) ||
        std::ranges::any_of(plan.direct_closures, groupless, &eager_plan::DirectClosure::selector))
        return false;
    std::vector<std::uint32_t> computed;
    for (const auto& g : plan.reduction_groups) {
        if (std::ranges::binary_search(zero, g.coherent_group_id)) continue;
        // A group that the selector domains do not know cannot be named in a selection, so it
        // could be neither kept nor tested; the full schedule stays in place.
        if (!std::ranges::binary_search(domains.coherent_group_ids, g.coherent_group_id)) return false;
        computed.push_back(g.coherent_group_id);
    }
    // The schedule build demands strictly rising ids, while the plan's groups may come in any
    // order and share a coherent id. For groups 3, 1, 2, 3 and a zero list {2}, the selection
    // becomes {1, 3}.
    std::ranges::sort(computed);
    computed.erase(std::unique(computed.begin(), computed.end()), computed.end());
    // The new schedule keeps a subset of the rows, and each row owns one factor, so it fits the
    // factor planes sized for the full one. Amplitudes of the excluded groups that nothing else
    // writes keep the zeros from the clear.
    s.default_schedule = CORVESTA_TRY(bound_group_schedule(s, computed));
    return true;
}

// ---------------------------------------------------------------------------
// Runs

namespace {

// Compares representations and not values: 0.0 and -0.0 count as different, and a NaN equals
// another with the same bits. A parameter that stays NaN is therefore not reloaded on every call,
// and a change of sign on zero is not missed.
bool same_bits(Complex a, Complex b) {
    return std::bit_cast<std::uint64_t>(a.real()) == std::bit_cast<std::uint64_t>(b.real()) &&
           std::bit_cast<std::uint64_t>(a.imag()) == std::bit_cast<std::uint64_t>(b.imag());
}

Status check_batch(const EagerDirectArenaScheduler& s, const EagerBatchView& batch, std::uint64_t output_length) {
    CORVESTA_TRY(eager_runtime::check_eager_batch_inputs({s.value_components_per_point, s.momentum_components_per_point,
                                                          s.plan->parameter_count, s.plan->amplitude_count},
                                                         batch.points, batch.initial_values.size(),
                                                         batch.momenta.size(), batch.parameters, std::nullopt,
                                                         output_length));
    return {};
}

// The tile's active width set and its amplitude rows cleared.
Status clear_tile_amplitudes(EagerDirectArenaScheduler& s, std::uint32_t count) {
    auto& w = s.binding.workspace;
    // The active width is set before the clear, and the clear covers just `count` points of each
    // row. What lies beyond in the pitch is left over from wider tiles and must not be read.
    CORVESTA_TRY(w.set_active_points(count));
    const std::uint32_t amplitudes =
        CORVESTA_TRY(eager_runtime::eager_direct_count_u32(s.plan->amplitude_count, "amplitudes"));
    if (amplitudes != 0)
        CORVESTA_TRY(direct_arena::clear_split_plane_range(w.amplitude_real().as_mut_slice(),
                                                           w.amplitude_imaginary().as_mut_slice(), amplitudes,
                                                           w.pitch(), count, 0, amplitudes, "amplitude arena"));
    return {};
}

// Amplitudes cleared, inputs and factors loaded, stages run for the tile
// [first, first + count) of the batch (contiguous points).
Status run_tile(EagerDirectArenaScheduler& s, const EagerInvocationSchedule& schedule, const EagerBatchView& batch,
                std::span<const Complex> initial, std::span<const double> momenta, std::uint64_t batch_points,
                std::uint64_t first, std::uint32_t count) {
    // `batch` supplies only the parameters here. The inputs come from `initial` and `momenta`, and
    // batch_points is the stride of those two arrays, which need not be the size of the batch: the
    // per-point road passes a small gathered copy with a stride equal to the tile.
    auto& w = s.binding.workspace;
    CORVESTA_TRY(clear_tile_amplitudes(s, count));
    CORVESTA_TRY(eager_runtime::fill_eager_tile_inputs(s.ranges, s.value_layout.intervals, w, s.initial_values,
                                                       s.value_slot_rows, s.momentum_slot_rows, false, batch_points,
                                                       first, count, initial, momenta));
    CORVESTA_TRY(eager_runtime::write_eager_factor_planes(s.couplings, schedule.factors, s.binding, batch.parameters));
    return eager_runtime::run_eager_direct_stages(schedule, s.binding, s.reduction_accumulator, count);
}

}  // namespace

// Writes the couplings and parameters into their arena rows, which stay valid from tile to tile
// and run to run because their lifetimes reach the end of the plan. If all parameters have the
// bits of the last load, nothing is written; if the count matches but some differ, the change list
// is handed on; without a valid cache there is no list to hand on.
Status load_eager_direct_couplings(EagerDirectArenaScheduler& s, std::span<const Complex> parameters) {
    const bool comparable = s.parameter_cache_valid && parameters.size() == s.parameter_cache.size();
    std::vector<bool> changed;
    if (comparable) {
        changed.resize(parameters.size());
        for (std::size_t i = 0; i < parameters.size(); ++i)
            changed[i] = !same_bits(parameters[i], s.parameter_cache[i]);
        if (std::ranges::none_of(changed, std::identity{})) return {};
    }
    const std::uint64_t rows = CORVESTA_TRY(
        eager_runtime::write_eager_coupling_rows(s.ranges, s.value_layout.intervals, s.binding.workspace, s.couplings,
                                                 parameters, false, comparable ? &changed : nullptr));
    // The cache takes the new parameters after the write has succeeded, so it describes a
    // completed load.
    s.parameter_cache.assign(parameters.begin(), parameters.end());
    s.parameter_cache_valid = true;
    // Counts the written bytes as rows × pitch × 8, one double per point position. Six rows at a
    // pitch of 256 add 12288. An overflow of the product or of the sum sets the counter to its
    // maximum instead of failing a run over bookkeeping.
    const auto bytes = checked_mul<std::uint64_t>(rows, std::uint64_t{s.binding.workspace.pitch()} * 8);
    const auto total = bytes ? checked_add<std::uint64_t>(s.input_traffic_bytes, *bytes) : std::nullopt;
    s.input_traffic_bytes = total.value_or(kU64Max);
    return {};
}

namespace {

Status run_totals(EagerDirectArenaScheduler& s, const EagerBatchView& batch, std::span<double> outputs,
                  std::span<Complex> amplitudes, bool keep_amplitudes);

}  // namespace

Status run_eager_direct_totals(EagerDirectArenaScheduler& s, const EagerBatchView& batch, std::span<double> outputs) {
    CORVESTA_TRY(check_batch(s, batch, outputs.size()));
    return run_totals(s, batch, outputs, {}, false);
}

// The checks are those of the totals run plus the length of the amplitude buffer, which must be
// right beforehand because the copy out of the planes goes straight into it.
Status run_eager_direct_amplitudes(EagerDirectArenaScheduler& s, const EagerBatchView& batch, std::span<double> outputs,
                                   std::span<Complex> amplitudes) {
    CORVESTA_TRY(eager_runtime::check_eager_batch_inputs({s.value_components_per_point, s.momentum_components_per_point,
                                                          s.plan->parameter_count, s.plan->amplitude_count},
                                                         batch.points, batch.initial_values.size(),
                                                         batch.momenta.size(), batch.parameters, amplitudes.size(),
                                                         outputs.size()));
    return run_totals(s, batch, outputs, amplitudes, true);
}

namespace {

// Shared loop of the totals and amplitude runs. The couplings are loaded once, ahead of the tiles.
// With 1000 points and a capacity of 256 the tiles hold 256, 256, 256 and 232 points. On an error
// the totals of finished tiles have already been written.
Status run_totals(EagerDirectArenaScheduler& s, const EagerBatchView& batch, std::span<double> outputs,
                  std::span<Complex> amplitudes, bool keep_amplitudes) {
    CORVESTA_TRY(load_eager_direct_couplings(s, batch.parameters));
    const std::uint32_t capacity = s.binding.workspace.tile_capacity();
    const EagerInvocationSchedule& schedule = *s.default_schedule;
    std::vector<eager_runtime::EagerReductionEntry> entries;
    // The default schedule may have been narrowed by the exclusion of zero groups, so the entries
    // come from its own selection and not from the scheduler's whole list.
    for (const std::uint64_t e : schedule.selected_reduction_entries) entries.push_back(s.reduction_entries[e]);
    for (std::uint64_t start = 0; start < batch.points;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch.points - start, capacity));
        CORVESTA_TRY(run_tile(s, schedule, batch, batch.initial_values, batch.momenta, batch.points, start, n));
        eager_runtime::reduce_eager_amplitudes(s.reduction_groups, entries, s.binding.workspace,
                                               s.reduction_accumulator, s.point_scratch, n);
        std::copy_n(s.point_scratch.begin(), n, outputs.begin() + static_cast<std::ptrdiff_t>(start));
        if (keep_amplitudes)
            eager_runtime::copy_eager_amplitudes_out(s.binding.workspace, s.plan->amplitude_count, batch.points, start,
                                                     n, amplitudes);
        start += n;
    }
    return {};
}

}  // namespace

namespace {

// Each loaded component's arena component, as fill_eager_tile_inputs looks
// it up; false where that lookup would fail or where two components would
// land on one arena component (the batch-wide fill then fixes which wins).
bool resolve_tile_components(EagerDirectArenaScheduler& s) {
    // SIZE_MAX marks an input component that no slot loads. It also serves as the test for
    // duplicates, since a second slot that covers the same component finds the mark gone.
    s.tile_value_components.assign(s.value_components_per_point, SIZE_MAX);
    s.tile_momentum_components.assign(s.momentum_components_per_point, SIZE_MAX);
    std::vector<std::uint8_t> taken(s.value_layout.physical_component_count, 0);
    const auto take = [&](std::uint64_t id, eager_runtime::EagerSlotRows rows, std::vector<std::size_t>& to) {
        // Written as a subtraction after the first comparison, so a range with a huge count cannot
        // wrap past the end of the list.
        if (rows.first > to.size() || rows.count > to.size() - rows.first) return false;
        for (std::uint64_t j = 0; j < rows.count; ++j) {
            if (!fits_u32(j) || to[rows.first + j] != SIZE_MAX) return false;
            const auto c = eager_runtime::eager_direct_component(
                s.value_layout.intervals, static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(j));
            // `taken` is shared by values and momenta, so a clash between the two kinds is found
            // as well. With a clash, the result would depend on which input is written last, and
            // only the batch-wide fill has a fixed order for that.
            if (!c || *c >= taken.size() || taken[*c] != 0) return false;
            taken[*c] = 1;
            to[rows.first + j] = *c;
        }
        return true;
    };
    for (const std::uint32_t k : s.initial_values) {
        const std::uint64_t id = std::uint64_t{s.ranges.values()} + k;
        if (id >= s.ranges.currents() || k >= s.value_slot_rows.size()) return false;
        if (!take(id, s.value_slot_rows[k], s.tile_value_components)) return false;
    }
    for (std::uint64_t slot = 0; slot < s.momentum_slot_rows.size(); ++slot) {
        const std::uint64_t id = std::uint64_t{s.ranges.momenta()} + slot;
        if (id >= s.ranges.coupling_real()) return false;
        if (!take(id, s.momentum_slot_rows[slot], s.tile_momentum_components)) return false;
    }
    return true;
}

}  // namespace

namespace {

// The runs of amplitude rows a filled run must clear. Nothing but the
// closures writes an amplitude row (stage kernels write currents; closure
// kernels write only their own attachments' rows, which are never first
// written by a direct closure). Per tile: every row but those whose first
// writer is a direct closure that stores rather than adds (a storing
// closure writes every point of the tile, so the rows it stores hold the
// values a clear would have led to). Once per run, over the whole tile
// width: the rows that no closure of a schedule without closure kernels
// writes (those of groups it leaves out), which then keep their zeros from
// tile to tile. With closure kernels, whose rows are not listed here, every
// row not stored is cleared per tile.
void cleared_amplitude_runs(const EagerInvocationSchedule& schedule, std::uint32_t amplitudes,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>>& tile_runs,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>>& run_runs) {
    // The three states of an amplitude row. Closure kernels set the starting state to kAdded,
    // because their rows are not examined here and might be added to.
    enum : std::uint8_t { kUnwritten, kAdded, kStored };
    const bool kernels = !schedule.closure_callables.empty();
    std::vector<std::uint8_t> state(amplitudes, kernels ? kAdded : kUnwritten);
    // The last direct closure listed for an amplitude decides its state. Take five amplitudes, no
    // closure kernels and closures on 0 (first), 1 (first), 1 (again) and 3 (first): the states
    // are stored, added, unwritten, stored, unwritten. Row 1 is then cleared per tile, and rows 2
    // and 4 once per run.
    for (const auto& c : schedule.direct_closures)
        if (c.amplitude_id < amplitudes) state[c.amplitude_id] = c.first_write != 0 ? kStored : kAdded;
    tile_runs.clear();
    run_runs.clear();
    // Neighbouring rows of equal state are joined into one (first, count) pair, so that a long
    // stretch is cleared by a single call. Stored stretches are passed over and put in neither
    // list.
    for (std::uint32_t a = 0; a < amplitudes;) {
        std::uint32_t end = a + 1;
        while (end < amplitudes && state[end] == state[a]) ++end;
        if (state[a] == kAdded) tile_runs.emplace_back(a, end - a);
        if (state[a] == kUnwritten) run_runs.emplace_back(a, end - a);
        a = end;
    }
}

// What a filled run keeps of each tile: the per-point totals, all
// amplitudes, or the amplitudes of one group set's schedule.
struct FilledRun {
    // `reduce` and `keep_amplitudes` decide which buffers matter. A buffer whose flag is off may
    // be an empty span, as its length is then neither checked nor used.
    std::span<double> outputs;                          // totals, when `reduce`
    std::span<Complex> amplitudes;                      // batch amplitudes, when `keep_amplitudes`
    const std::vector<std::uint32_t>* active = nullptr;  // the group set, for the selected run
    bool reduce = true;
    bool keep_amplitudes = false;
};

// The targets of every tile of a filled run: each loaded component's row
// of the current planes. False where the plan's slots or the fill do not
// fit this road (nothing is reported).
bool filled_tile_targets(EagerDirectArenaScheduler& s, const eager_plan::EagerTileFill& fill,
                         eager_plan::EagerTileTargets& targets) {
    // Tests whether the inputs can be written straight into the planes and, if so, prepares the
    // row pointers. All the tests come before the first write to a plane, so an early false leaves
    // the arena as it was and the caller can still take the batch road.
    if (s.plan == nullptr || !s.default_schedule || fill.layout == nullptr) return false;
    // The lookup is done once per scheduler, as the layout does not change after preparation. A
    // failed lookup is remembered too, so an unsuitable plan is not searched again on each run.
    if (!s.tile_components_ready) s.tile_components_ready = resolve_tile_components(s);
    if (!*s.tile_components_ready) return false;
    const std::uint64_t values = s.value_components_per_point, momenta = s.momentum_components_per_point;
    if (fill.layout->value_components != values || fill.layout->momentum_components != momenta) return false;
    auto& w = s.binding.workspace;
    const std::size_t pitch = w.pitch();
    double* re = w.current_real().as_mut_ptr();
    double* im = w.current_imaginary().as_mut_ptr();
    // The pointer table has four blocks: real values, imaginary values, real momenta, imaginary
    // momenta. With 3 value and 2 momentum components these are entries 0-2, 3-5, 6-7 and 8-9.
    // Entries start as null, and stay so for components that no slot loads.
    s.tile_rows.assign(2 * (values + momenta), nullptr);
    const std::span<double*> rows(s.tile_rows);
    const auto place = [&](std::span<const std::size_t> components, std::span<double*> real,
                           std::span<double*> imaginary) {
        for (std::size_t i = 0; i < components.size(); ++i)
            if (components[i] != SIZE_MAX) {
                real[i] = re + components[i] * pitch;
                imaginary[i] = im + components[i] * pitch;
            }
    };
    place(s.tile_value_components, rows.subspan(0, values), rows.subspan(values, values));
    place(s.tile_momentum_components, rows.subspan(2 * values, momenta), rows.subspan(2 * values + momenta, momenta));
    // The targets are views into s.tile_rows, which the next call refills, so they serve one run
    // and must not be kept. For the same reason a change to the table below is seen through them.
    targets = {rows.subspan(0, values), rows.subspan(values, values), rows.subspan(2 * values, momenta),
               rows.subspan(2 * values + momenta, momenta)};
    // The coverage test has to see the imaginary momentum rows still in place; after the loop
    // below they are gone from the table.
    if (!eager_plan::eager_tile_targets_covered(fill, targets)) return false;
    // The imaginary momentum rows are zeroed once over the whole pitch
    // rather than by every tile: only the fill writes them (a momentum's
    // components are its own for the whole run, and no kernel writes an
    // input), so they stay zero from tile to tile.
    for (double*& row : rows.subspan(2 * values + momenta, momenta))
        if (row != nullptr) {
            std::fill_n(row, pitch, 0.0);
            // Taking the pointer out of the table removes the row from the targets as well, so a
            // tile fill is not given it as a destination any more.
            row = nullptr;
        }
    return true;
}

// The batch checks of the filled runs, on the shapes the batch-wide road
// would check (no buffer is held: the lengths are the products).
bool filled_batch_fits(const EagerDirectArenaScheduler& s, std::span<const Complex> parameters, std::uint64_t points,
                       std::optional<std::uint64_t> amplitude_length, std::optional<std::uint64_t> output_length) {
    // The input lengths are computed as points × components, as if the buffers existed, and passed
    // to the same check as a real batch. A product that overflows 64 bits is declined, since no
    // such buffer could exist.
    const std::uint64_t values = s.value_components_per_point, momenta = s.momentum_components_per_point;
    const auto value_length = checked_mul<std::uint64_t>(points, values);
    const auto momentum_length = checked_mul<std::uint64_t>(points, momenta);
    if (!value_length || !momentum_length) return false;
    return static_cast<bool>(eager_runtime::check_eager_batch_inputs(
        {values, momenta, s.plan->parameter_count, s.plan->amplitude_count}, points, *value_length, *momentum_length,
        parameters, amplitude_length, output_length));
}

// The runs of run_totals and run_eager_direct_selected_amplitudes with
// every tile's inputs filled straight into its planes; false at the first
// check or step that fails (see run_eager_direct_totals_filled).
bool run_filled(EagerDirectArenaScheduler& s, eager_plan::EagerTileFill& fill, std::span<const Complex> parameters,
                std::uint64_t points, const FilledRun& run) {
    // Behaves like the batch runs except for how inputs arrive and how failure is told. A false
    // may come after several tiles, when the output buffers already hold part of the results, so
    // on false the caller has to discard them and compute the whole batch by another road.
    eager_plan::EagerTileTargets targets;
    if (!filled_tile_targets(s, fill, targets)) return false;
    // A length is handed over only for a buffer that this run will write; nullopt leaves out the
    // check for the other one.
    const auto amplitude_length =
        run.keep_amplitudes ? std::optional<std::uint64_t>(run.amplitudes.size()) : std::nullopt;
    const auto output_length = run.reduce ? std::optional<std::uint64_t>(run.outputs.size()) : std::nullopt;
    if (!filled_batch_fits(s, parameters, points, amplitude_length, output_length)) return false;
    auto& w = s.binding.workspace;
    const std::size_t pitch = w.pitch();

    const EagerInvocationSchedule* schedule = s.default_schedule.get();
    // The group set is selected before the couplings are loaded, and the schedule pointer is taken
    // last, from the cache entry that the selection has just set. The plain pointer is enough
    // because nothing in the tile loop replaces that entry.
    if (run.active != nullptr) {
        if (!select_eager_active_groups(s, *run.active)) return false;
        if (!load_eager_direct_couplings(s, parameters)) return false;
        if (!s.active_group_cache) return false;
        schedule = s.active_group_cache->schedule.get();
    } else if (!load_eager_direct_couplings(s, parameters)) {
        return false;
    }
    const std::uint32_t capacity = w.tile_capacity();
    std::vector<eager_runtime::EagerReductionEntry> entries;
    if (run.reduce)
        for (const std::uint64_t e : schedule->selected_reduction_entries) entries.push_back(s.reduction_entries[e]);
    const auto amplitudes = eager_runtime::eager_direct_count_u32(s.plan->amplitude_count, "amplitudes");
    if (!amplitudes) return false;
    // Computed from the schedule of this run, since another schedule may store or skip other
    // amplitudes. The zeros written once per run are therefore good only within it, and the next
    // run writes them again.
    cleared_amplitude_runs(*schedule, *amplitudes, s.tile_clears, s.run_clears);
    // These rows are cleared over the full capacity, ahead of the first tile, because no later
    // tile of the run clears them. The per-tile list inside the loop covers just the n points in
    // use.
    for (const auto& [first, count] : s.run_clears)
        if (!direct_arena::clear_split_plane_range(w.amplitude_real().as_mut_slice(),
                                                   w.amplitude_imaginary().as_mut_slice(), *amplitudes, pitch, capacity,
                                                   first, count, "amplitude arena"))
            return false;
    for (std::uint64_t start = 0; start < points;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(points - start, capacity));
        // run_tile, with the tile's inputs filled rather than copied.
        if (!w.set_active_points(n)) return false;
        for (const auto& [first, count] : s.tile_clears)
            if (!direct_arena::clear_split_plane_range(w.amplitude_real().as_mut_slice(),
                                                       w.amplitude_imaginary().as_mut_slice(), *amplitudes, pitch, n,
                                                       first, count, "amplitude arena"))
                return false;
        if (!eager_plan::fill_eager_tile(fill, start, n, targets)) return false;
        // The factors are written inside the loop, after the tile's width has been set, as in
        // run_tile.
        if (!eager_runtime::write_eager_factor_planes(s.couplings, schedule->factors, s.binding, parameters))
            return false;
        if (!eager_runtime::run_eager_direct_stages(*schedule, s.binding, s.reduction_accumulator, n)) return false;
        if (run.reduce) {
            eager_runtime::reduce_eager_amplitudes(s.reduction_groups, entries, w, s.reduction_accumulator,
                                                   s.point_scratch, n);
            // The scratch row holds the tile's totals at positions 0 to n - 1; the copy puts them
            // at the tile's place in the batch.
            std::copy_n(s.point_scratch.begin(), n, run.outputs.begin() + static_cast<std::ptrdiff_t>(start));
        }
        if (run.keep_amplitudes && run.active != nullptr)
            eager_runtime::copy_selected_eager_amplitudes_out(w, schedule->selected_amplitudes, points, start, n,
                                                              run.amplitudes);
        else if (run.keep_amplitudes)
            eager_runtime::copy_eager_amplitudes_out(w, s.plan->amplitude_count, points, start, n, run.amplitudes);
        start += n;
    }
    return true;
}

}  // namespace

bool run_eager_direct_totals_filled(EagerDirectArenaScheduler& s, eager_plan::EagerTileFill& fill,
                                    std::span<const Complex> parameters, std::uint64_t points,
                                    std::span<double> outputs) {
    return run_filled(s, fill, parameters, points, {outputs, {}, nullptr, true, false});
}

bool run_eager_direct_amplitudes_filled(EagerDirectArenaScheduler& s, eager_plan::EagerTileFill& fill,
                                        std::span<const Complex> parameters, std::uint64_t points,
                                        std::span<double> outputs, std::span<Complex> amplitudes) {
    return run_filled(s, fill, parameters, points, {outputs, amplitudes, nullptr, true, true});
}

bool run_eager_direct_selected_amplitudes_filled(EagerDirectArenaScheduler& s, eager_plan::EagerTileFill& fill,
                                                 std::span<const Complex> parameters, std::uint64_t points,
                                                 const std::vector<std::uint32_t>& active,
                                                 std::span<Complex> amplitudes) {
    // No totals are wanted, so the reduction is left out and the output span is empty; the group
    // set makes the run copy only the amplitudes that the set's groups sum.
    return run_filled(s, fill, parameters, points, {{}, amplitudes, &active, false, true});
}

// Remembers one group set, so repeated runs on the same set do not rebuild and rebind its
// schedule. A different set replaces the entry and drops its schedule, so a pointer or reference
// to the earlier one must not be used past this call.
Status select_eager_active_groups(EagerDirectArenaScheduler& s, const std::vector<std::uint32_t>& ids) {
    CORVESTA_TRY(check_eager_active_groups(*s.plan, &ids));
    if (s.active_group_cache && s.active_group_cache->group_ids == ids) return {};
    s.active_group_cache = EagerScheduleCacheEntry{ids, CORVESTA_TRY(bound_group_schedule(s, ids))};
    return {};
}

namespace {

// The schedule of one group set: from the cache (which it then heads), or
// built, bound and inserted, the least recently used entry evicted beyond
// the capacity.  Work groups hold their schedules by reference, so an
// eviction never invalidates a run in progress.
Result<std::shared_ptr<const EagerInvocationSchedule>> cached_schedule(EagerDirectArenaScheduler& s,
                                                                       std::span<const std::uint32_t> ids) {
    // The list is kept with the most recently used entry first. splice moves the found node to the
    // front without copying its schedule, and the entry to evict is then at the back. Returning a
    // shared pointer keeps a schedule alive for the work groups that hold it, whatever happens to
    // the list.
    auto& cache = s.schedule_cache;
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (std::ranges::equal(it->group_ids, ids)) {
            cache.splice(cache.begin(), cache, it);
            return cache.front().schedule;
        }
    const std::vector<std::uint32_t> active(ids.begin(), ids.end());
    auto schedule = CORVESTA_TRY(bound_group_schedule(s, active));
    // Factor indices start at 0 in each schedule, so all schedules use the leading part of the
    // same two arrays. The arrays are enlarged when a schedule needs more and are not shrunk for
    // one that needs less.
    if (schedule->factors.size() > s.binding.factor_real.size()) {
        s.binding.factor_real.resize(schedule->factors.size(), 0.0);
        s.binding.factor_imaginary.resize(schedule->factors.size(), 0.0);
    }
    cache.push_front({active, schedule});
    while (cache.size() > kEagerScheduleCacheCapacity) cache.pop_back();
    return std::shared_ptr<const EagerInvocationSchedule>(schedule);
}

Status check_selector_rows(const EagerDirectArenaScheduler& s, std::uint64_t points,
                           std::span<const std::uint64_t> offsets, std::span<const std::uint32_t> ids,
                           std::span<const double> weights) {
    // The rows are stored compressed: offsets[p] to offsets[p + 1] is the part of ids and weights
    // that belongs to point p. For three points, offsets {0, 2, 2, 3} and ids {4, 7, 5} mean {4,
    // 7}, nothing, and {5}. The length test comes first, so that the && chain does not read
    // offsets[0] or offsets[points] of a list that is too short.
    bool shape = offsets.size() == points + 1 && offsets[0] == 0 && weights.size() == ids.size() &&
                 offsets[points] == ids.size();
    for (std::size_t i = 1; shape && i < offsets.size(); ++i) shape = offsets[i - 1] <= offsets[i];
    if (!shape) return fail_invalid_argument("eager direct per-point selector shape is invalid");
    if (s.plan->selector_domains.members.empty())
        return fail_compatibility("eager direct per-point selectors require selector-domain metadata");
    const auto& known = s.plan->selector_domains.coherent_group_ids;
    // Each row later serves as the group list of a schedule and is searched by bisection for
    // weights, and both need strictly rising ids. An empty row is allowed and stands for a point
    // without groups.
    for (std::uint64_t p = 0; p < points; ++p) {
        const auto row = ids.subspan(offsets[p], offsets[p + 1] - offsets[p]);
        for (std::size_t i = 1; i < row.size(); ++i)
            if (row[i - 1] >= row[i])
                return fail_invalid_argument(
                    fmt::format("eager direct selector groups for point {} are not sorted and unique", p));
        for (const std::uint32_t id : row)
            if (!std::ranges::binary_search(known, id))
                return fail_invalid_argument(fmt::format("eager direct point {} references unknown group {}", p, id));
    }
    // One infinite or NaN weight would spread into the point's total with no sign of where it came
    // from, so it is refused before any work is done.
    for (const double w : weights)
        if (!std::isfinite(w)) return fail_invalid_argument("eager direct selector weights must be finite");
    return {};
}

Status group_points(EagerDirectArenaScheduler& s, std::uint64_t points, std::span<const std::uint64_t> offsets,
                    std::span<const std::uint32_t> ids) {
    // Repeating the last selection reuses the grouping as it stands. The weights are not part of
    // the key, because they are applied per point in the reduction and have no influence on which
    // schedule a point needs.
    if (std::ranges::equal(offsets, s.selection_key_offsets) && std::ranges::equal(ids, s.selection_key_ids)) return {};
    // The key is emptied along with the groups, so an error on the way leaves no key that would
    // match half-built groups: a valid offset list has at least one element and cannot equal an
    // empty one. The key is stored again as the last step.
    s.point_work_groups.clear();
    s.grouped_points.clear();
    s.selection_key_offsets.clear();
    s.selection_key_ids.clear();
    std::vector<std::uint64_t> group_of(points);
    for (std::uint64_t p = 0; p < points; ++p) {
        const auto row = ids.subspan(offsets[p], offsets[p + 1] - offsets[p]);
        std::shared_ptr<const EagerInvocationSchedule> schedule;
        // A point without groups keeps a null schedule. All such points fall into one work group,
        // which the run passes over.
        if (!row.empty()) schedule = CORVESTA_TRY(cached_schedule(s, row));
        // Points are grouped by the identity of their schedule. Equal rows get the same pointer
        // from the cache; if an entry was evicted in between and built anew, the points merely
        // form a second work group, which costs another tile but gives the same totals.
        auto found = std::ranges::find_if(s.point_work_groups, [&](const auto& g) { return g.schedule == schedule; });
        if (found == s.point_work_groups.end()) {
            s.point_work_groups.push_back({schedule, 0, 0});
            found = std::prev(s.point_work_groups.end());
        }
        ++found->count;
        group_of[p] = static_cast<std::uint64_t>(found - s.point_work_groups.begin());
    }
    // A counting sort that keeps the points of a group in batch order. If the points belong to
    // groups 0, 1, 0, 1, 1, the counts are 2 and 3, the groups start at 0 and 2, and
    // grouped_points becomes {0, 2, 1, 3, 4}.
    std::vector<std::uint64_t> cursors;
    std::uint64_t running = 0;
    for (auto& g : s.point_work_groups) {
        g.start = running;
        cursors.push_back(running);
        running += g.count;
    }
    s.grouped_points.resize(running);
    for (std::uint64_t p = 0; p < points; ++p) s.grouped_points[cursors[group_of[p]]++] = p;
    s.selection_key_offsets.assign(offsets.begin(), offsets.end());
    s.selection_key_ids.assign(ids.begin(), ids.end());
    return {};
}

// The point's selector weight of group `id`, if the row holds it.
std::optional<double> row_weight(std::span<const std::uint32_t> row, std::span<const double> weights,
                                 std::uint32_t id) {
    // lower_bound needs the row in rising order, which check_selector_rows has established. It
    // stops at the first id not below the one sought, so equality still has to be tested.
    const auto found = std::ranges::lower_bound(row, id);
    if (found == row.end() || *found != id) return std::nullopt;
    return weights[static_cast<std::size_t>(found - row.begin())];
}

}  // namespace

namespace {

// The per-point road's tiles: each work group's points a tile at a time,
// loaded by `load_tile(schedule, points)` (the tile's points in the batch,
// its inputs into the planes and its stages run), then each point's total
// from its own selector weights.
template <class LoadTile>
Status run_point_groups(EagerDirectArenaScheduler& s, std::span<const std::uint64_t> offsets,
                        std::span<const std::uint32_t> ids, std::span<const double> weights, std::span<double> outputs,
                        LoadTile&& load_tile) {
    // Points without any group are not visited by the loops below, so this fill is what gives them
    // a total of 0.0.
    std::ranges::fill(outputs, 0.0);
    const std::uint32_t capacity = s.binding.workspace.tile_capacity();
    const std::size_t pitch = s.binding.workspace.pitch();
    for (const auto& group : s.point_work_groups) {
        if (!group.schedule) continue;
        const EagerInvocationSchedule& schedule = *group.schedule;
        for (std::uint64_t done = 0; done < group.count;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(group.count - done, capacity));
            // A tile is a slice of the grouped points, whose numbers may be scattered over the
            // batch. From here on, l is the position in the tile and tile_points[l] the position
            // in the batch.
            const auto tile_points = std::span(s.grouped_points).subspan(group.start + done, n);
            CORVESTA_TRY(load_tile(schedule, tile_points));
            const double* are = s.binding.workspace.amplitude_real().as_ptr();
            const double* aim = s.binding.workspace.amplitude_imaginary().as_ptr();
            std::fill_n(s.point_scratch.begin(), n, 0.0);
            // First half of the reduction: the amplitudes of each chosen group are added
            // coherently, point by point, and the sum is put in the group's row of the
            // accumulator. This must be finished for all groups before the entries are applied, as
            // an entry may pair any two of them.
            for (const std::uint64_t g : schedule.selected_group_indices) {
                const auto& members = s.reduction_groups[g].amplitudes;
                for (std::uint32_t l = 0; l < n; ++l) {
                    double re = 0.0, im = 0.0;
                    for (const std::uint32_t a : members) {
                        re += are[a * pitch + l];
                        im += aim[a * pitch + l];
                    }
                    s.reduction_accumulator[g * pitch + l] = Complex(re, im);
                }
            }
            for (const std::uint64_t e : schedule.selected_reduction_entries) {
                const auto& entry = s.reduction_entries[e];
                // The accumulator rows of groups outside this schedule hold whatever an earlier
                // run left there, so an entry that refers to one must stop the run rather than add
                // stale numbers.
                if (!std::ranges::binary_search(schedule.selected_group_indices, std::uint64_t{entry.left}))
                    return fail_internal("eager direct reduction lost left group");
                if (!std::ranges::binary_search(schedule.selected_group_indices, std::uint64_t{entry.right}))
                    return fail_internal("eager direct reduction lost right group");
                const std::uint32_t left_id = s.reduction_groups[entry.left].group_id;
                const std::uint32_t right_id = s.reduction_groups[entry.right].group_id;
                for (std::uint32_t l = 0; l < n; ++l) {
                    const std::uint64_t p = tile_points[l];
                    const auto row = ids.subspan(offsets[p], offsets[p + 1] - offsets[p]);
                    const auto row_weights = weights.subspan(offsets[p], offsets[p + 1] - offsets[p]);
                    // Weights differ from point to point even when the schedule is shared, so they
                    // are looked up in the point's own row by group id.
                    const auto wl = row_weight(row, row_weights, left_id);
                    if (!wl) return fail_integrity("eager direct left weight is absent");
                    const auto wr = row_weight(row, row_weights, right_id);
                    if (!wr) return fail_integrity("eager direct right weight is absent");
                    // A contraction between two groups is scaled by a single weight, which is well
                    // defined only if both sides have the same one. The comparison is on bits, so
                    // 0.0 against -0.0 is refused too. For a diagonal entry both lookups give the
                    // same element.
                    if (std::bit_cast<std::uint64_t>(*wl) != std::bit_cast<std::uint64_t>(*wr))
                        return fail_integrity("eager direct selected contraction weights disagree");
                    const Complex A = s.reduction_accumulator[entry.left * pitch + l];
                    const Complex B = s.reduction_accumulator[entry.right * pitch + l];
                    const Complex w = entry.weight;
                    // Adds weight × Re(w · A · conj(B)), written out in real arithmetic. For A = 1
                    // + 2i, B = 3 + 4i and w = 2, z is 2 + 4i and the sum is 4·4 + 2·3 = 22, which
                    // is then multiplied by the point's weight. The order of the operations fixes
                    // the rounding, so rearranging them can change the last bits.
                    const double z_re = A.real() * w.real() - A.imag() * w.imag();
                    const double z_im = A.imag() * w.real() + A.real() * w.imag();
                    s.point_scratch[l] = s.point_scratch[l] + *wl * ((z_im * B.imag()) + (z_re * B.real()));
                }
            }
            // Scatters the totals back to where the points stand in the batch, undoing the
            // grouping.
            for (std::uint32_t l = 0; l < n; ++l) outputs[tile_points[l]] = s.point_scratch[l];
            done += n;
        }
    }
    return {};
}

}  // namespace

// Evaluates a batch in which each point has its own groups and weights. The selector rows are
// verified before group_points, which slices ids by the offsets without testing them. The grouping
// may build and bind new schedules; the couplings are loaded after that, once for all work groups.
Status run_eager_direct_arena(EagerDirectArenaScheduler& s, const EagerBatchView& batch,
                              std::span<const std::uint64_t> offsets, std::span<const std::uint32_t> ids,
                              std::span<const double> weights, std::span<double> outputs) {
    CORVESTA_TRY(check_batch(s, batch, outputs.size()));
    CORVESTA_TRY(check_selector_rows(s, batch.points, offsets, ids, weights));
    CORVESTA_TRY(group_points(s, batch.points, offsets, ids));
    CORVESTA_TRY(load_eager_direct_couplings(s, batch.parameters));
    const std::uint32_t capacity = s.binding.workspace.tile_capacity();
    const std::uint64_t values_per_point = s.value_components_per_point;
    const std::uint64_t momenta_per_point = s.momentum_components_per_point;
    // Allocated once at full capacity and reused for every tile. A shorter tile packs its data at
    // the front with a stride of n, so the leading part is always a complete small batch.
    std::vector<Complex> tile_values(values_per_point * capacity);
    std::vector<double> tile_momenta(momenta_per_point * capacity);
    return run_point_groups(
        s, offsets, ids, weights, outputs,
        [&](const EagerInvocationSchedule& schedule, std::span<const std::uint64_t> tile_points) -> Status {
            // The arrays are stored component by component, so a point's data is gathered with one
            // read per component. For component 1, a batch of 10 points and tile points {2, 5, 9},
            // elements 12, 15 and 19 go to 3, 4 and 5.
            const auto n = static_cast<std::uint32_t>(tile_points.size());
            // Gather the tile's points into a contiguous tile-local batch.
            for (std::uint64_t c = 0; c < values_per_point; ++c)
                for (std::uint32_t l = 0; l < n; ++l)
                    tile_values[c * n + l] = batch.initial_values[c * batch.points + tile_points[l]];
            for (std::uint64_t c = 0; c < momenta_per_point; ++c)
                for (std::uint32_t l = 0; l < n; ++l)
                    tile_momenta[c * n + l] = batch.momenta[c * batch.points + tile_points[l]];
            // The gathered copy is handed over as a batch of n points that starts at 0, while the
            // real batch still supplies the parameters.
            return run_tile(s, schedule, batch, std::span(tile_values).first(values_per_point * n),
                            std::span(tile_momenta).first(momenta_per_point * n), n, 0, n);
        });
}

bool run_eager_direct_arena_filled(EagerDirectArenaScheduler& s, eager_plan::EagerTileFill& fill,
                                   std::span<const Complex> parameters, std::uint64_t points,
                                   std::span<const std::uint64_t> offsets, std::span<const std::uint32_t> ids,
                                   std::span<const double> weights, std::span<double> outputs) {
    // The same steps as run_eager_direct_arena with inputs written into the planes by the fill.
    // Each failure, including a bad selector, is reported as a plain false without its message;
    // the output may be partly written by then.
    eager_plan::EagerTileTargets targets;
    if (!filled_tile_targets(s, fill, targets)) return false;
    if (!filled_batch_fits(s, parameters, points, std::nullopt, outputs.size())) return false;
    if (!check_selector_rows(s, points, offsets, ids, weights) || !group_points(s, points, offsets, ids) ||
        !load_eager_direct_couplings(s, parameters))
        return false;
    const Status done = run_point_groups(
        s, offsets, ids, weights, outputs,
        [&](const EagerInvocationSchedule& schedule, std::span<const std::uint64_t> tile_points) -> Status {
            // run_tile, with the tile's points gathered by the fill.
            const auto n = static_cast<std::uint32_t>(tile_points.size());
            // All amplitude rows are cleared for each tile. The shorter clear lists of run_filled
            // rest on one schedule for the whole run, and here the schedule changes from one work
            // group to the next.
            CORVESTA_TRY(clear_tile_amplitudes(s, n));
            if (!eager_plan::fill_eager_tile_indexed(fill, tile_points, targets))
                return fail_internal("eager tile fill declined a tile");
            CORVESTA_TRY(
                eager_runtime::write_eager_factor_planes(s.couplings, schedule.factors, s.binding, parameters));
            return eager_runtime::run_eager_direct_stages(schedule, s.binding, s.reduction_accumulator, n);
        });
    return static_cast<bool>(done);
}

}  // namespace corvesta::eager_lane

namespace corvesta::eager_lane {

namespace {

// The stages of one tile with each phase charged to its field.
Status run_stages_timed(EagerDirectArenaScheduler& s, const EagerInvocationSchedule& schedule, std::uint32_t count,
                        engine::PhaseClock& clock, EagerArenaPhaseRecord& record) {
    // Runs a stage in the order in which it was built: vertex callables, copies, finalization
    // callables. Each part is followed by a lap that charges it to its own field, and the clock is
    // skipped at the start of a stage, so the counting at the end of the loop is charged to no
    // phase.
    for (const eager_runtime::EagerScheduleStage& stage : schedule.stages) {
        clock.skip();
        CORVESTA_TRY(eager_runtime::call_eager_direct_callable(stage.invocation_callables, s.binding, count));
        CORVESTA_TRY(clock.lap(record.kernel_call));
        eager_runtime::copy_eager_current_components(stage.copies, s.binding.workspace, count);
        CORVESTA_TRY(clock.lap(record.invocation_scatter));
        CORVESTA_TRY(eager_runtime::call_eager_direct_callable(stage.finalization_callables, s.binding, count));
        CORVESTA_TRY(clock.lap(record.finalization));
        // Counts callables and not rows: a callable with a hundred invocations adds 1. The
        // addition saturates, so a very long run cannot wrap the counter to a small number.
        record.callable_calls = saturating_add<std::uint64_t>(
            record.callable_calls, stage.invocation_callables.size() + stage.finalization_callables.size());
    }
    clock.skip();
    // Closure kernels go before the direct closures, because the first-write marks were given out
    // in that order; swapped, a direct closure marked as a later writer would run before the
    // kernel it is meant to follow.
    CORVESTA_TRY(eager_runtime::call_eager_direct_callable(schedule.closure_callables, s.binding, count));
    eager_runtime::run_eager_direct_closures(schedule.direct_closures, s.binding.workspace, s.reduction_accumulator,
                                             count);
    CORVESTA_TRY(clock.lap(record.closure));
    record.callable_calls = saturating_add<std::uint64_t>(record.callable_calls, schedule.closure_callables.size());
    return {};
}

Status load_tile(EagerDirectArenaScheduler& s, const EagerInvocationSchedule& schedule, const EagerBatchView& batch,
                 std::uint64_t first, std::uint32_t count) {
    // The input part of run_tile on its own. The clear and the stages are left to the caller, so
    // that a profiled run can charge them to other phases.
    CORVESTA_TRY(eager_runtime::fill_eager_tile_inputs(
        s.ranges, s.value_layout.intervals, s.binding.workspace, s.initial_values, s.value_slot_rows,
        s.momentum_slot_rows, false, batch.points, first, count, batch.initial_values, batch.momenta));
    return eager_runtime::write_eager_factor_planes(s.couplings, schedule.factors, s.binding, batch.parameters);
}

Status check_amplitude_batch(const EagerDirectArenaScheduler& s, const EagerBatchView& batch,
                             std::uint64_t amplitude_length, std::optional<std::uint64_t> output_length) {
    return eager_runtime::check_eager_batch_inputs({s.value_components_per_point, s.momentum_components_per_point,
                                                    s.plan->parameter_count, s.plan->amplitude_count},
                                                   batch.points, batch.initial_values.size(), batch.momenta.size(),
                                                   batch.parameters, amplitude_length, output_length);
}

// Rendered like the standard library's duration debug text: the largest
// unit that keeps an integer part (s, ms, µs, ns), trailing zeros dropped.
std::string duration_debug_text(engine::ProfileDuration d) {
    // Picks the unit and splits the time into an integer part and a remainder, with divisor as the
    // remainder's full scale. 1500000 ns gives 1 and 500000 out of 1000000, printed as 1.5ms.
    // Values under a microsecond have no remainder and are printed as bare nanoseconds.
    const std::uint64_t seconds = d.nanoseconds / 1'000'000'000;
    const std::uint64_t nanos = d.nanoseconds % 1'000'000'000;
    std::uint64_t integer = 0;
    std::uint64_t fraction = 0;
    std::uint64_t divisor = 1;
    const char* unit = "ns";
    if (seconds > 0) {
        integer = seconds, fraction = nanos, divisor = 1'000'000'000, unit = "s";
    } else if (nanos >= 1'000'000) {
        integer = nanos / 1'000'000, fraction = nanos % 1'000'000, divisor = 1'000'000, unit = "ms";
    } else if (nanos >= 1'000) {
        integer = nanos / 1'000, fraction = nanos % 1'000, divisor = 1'000, unit = "µs";
    } else {
        integer = nanos;
    }
    std::string out = fmt::format("{}", integer);
    if (fraction != 0) {
        out.push_back('.');
        // Prints one decimal digit per round, starting at a tenth of the divisor, and stops once
        // nothing is left, so no trailing zeros appear. Zeros in the middle are kept: 1002000000
        // ns leaves 2000000 of 1000000000, whose digits come out as 0, 0, 2, giving 1.002s.
        for (std::uint64_t step = divisor / 10; fraction != 0 && step != 0; step /= 10) {
            out.push_back(static_cast<char>('0' + fraction / step));
            fraction %= step;
        }
    }
    return out + unit;
}

}  // namespace

namespace {

// Where a profiled run's tiles take their inputs from: the filled batch
// buffers, or the tile fill with its two halves timed apart.
struct ProfiledInputs {
    // Either `batch` is set, or `fill` together with `targets`; run_profiled tests `fill` to tell
    // the two apart. The two durations are results, filled in along the way for the caller to read
    // after the run.
    const EagerBatchView* batch = nullptr;
    eager_plan::EagerTileFill* fill = nullptr;
    const eager_plan::EagerTileTargets* targets = nullptr;
    engine::ProfileDuration source_fill, momentum_fill;
};

// run_eager_direct_arena_profiled on either form of input; nullopt when the
// tile fill declines a tile.
Result<std::optional<EagerArenaPhaseRecord>> run_profiled(EagerDirectArenaScheduler& s, ProfiledInputs& in,
                                                          std::span<const Complex> parameters, std::uint64_t points,
                                                          const std::vector<std::uint32_t>* active,
                                                          std::span<double> outputs, std::span<Complex> amplitudes) {
    // One timed loop for both forms of input and for both kinds of result. Without a group set it
    // reduces to totals and copies all amplitudes; with one it copies the selected amplitudes and
    // does not touch `outputs`. A declined tile gives nullopt and is not an error, so callers must
    // test the result on two levels.
    engine::PhaseClock clock;
    // The traffic counter belongs to the scheduler and runs on over its whole life, so this run's
    // share is the difference from the value at its start.
    const std::uint64_t input_before = s.input_traffic_bytes;
    EagerArenaPhaseRecord record;
    const EagerInvocationSchedule* schedule = s.default_schedule.get();
    if (active) {
        CORVESTA_TRY(select_eager_active_groups(s, *active));
        CORVESTA_TRY(load_eager_direct_couplings(s, parameters));
        // With a group set, the possible build of its schedule and the coupling load are charged
        // together to initialize. Without one there is only the coupling load, and it counts as
        // gather.
        CORVESTA_TRY(clock.lap(record.initialize));
        if (!s.active_group_cache) return fail_internal("eager direct selected schedule is absent");
        schedule = s.active_group_cache->schedule.get();
    } else {
        CORVESTA_TRY(load_eager_direct_couplings(s, parameters));
        CORVESTA_TRY(clock.lap(record.gather));
    }
    std::vector<eager_runtime::EagerReductionEntry> entries;
    if (!active)
        for (const std::uint64_t e : schedule->selected_reduction_entries) entries.push_back(s.reduction_entries[e]);
    const std::uint32_t capacity = s.binding.workspace.tile_capacity();
    for (std::uint64_t start = 0; start < points;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(points - start, capacity));
        clock.skip();
        CORVESTA_TRY(clear_tile_amplitudes(s, n));
        CORVESTA_TRY(clock.lap(record.initialize));
        if (in.fill != nullptr) {
            // The sources and momenta of the tile are the fill's phases; the
            // factor planes stay the gather.
            if (!eager_plan::fill_eager_tile_sources(*in.fill, start, n, *in.targets)) return std::nullopt;
            CORVESTA_TRY(clock.lap(in.source_fill));
            if (!eager_plan::fill_eager_tile_momenta(*in.fill, n, *in.targets)) return std::nullopt;
            CORVESTA_TRY(clock.lap(in.momentum_fill));
            CORVESTA_TRY(
                eager_runtime::write_eager_factor_planes(s.couplings, schedule->factors, s.binding, parameters));
        } else {
            CORVESTA_TRY(load_tile(s, *schedule, *in.batch, start, n));
        }
        CORVESTA_TRY(clock.lap(record.gather));
        CORVESTA_TRY(run_stages_timed(s, *schedule, n, clock, record));
        clock.skip();
        if (active) {
            eager_runtime::copy_selected_eager_amplitudes_out(s.binding.workspace, schedule->selected_amplitudes,
                                                              points, start, n, amplitudes);
            CORVESTA_TRY(clock.lap(record.copy_out));
        } else {
            eager_runtime::reduce_eager_amplitudes(s.reduction_groups, entries, s.binding.workspace,
                                                   s.reduction_accumulator, s.point_scratch, n);
            CORVESTA_TRY(clock.lap(record.reduction));
            eager_runtime::copy_eager_amplitudes_out(s.binding.workspace, s.plan->amplitude_count, points, start, n,
                                                     amplitudes);
            std::copy_n(s.point_scratch.begin(), n, outputs.begin() + static_cast<std::ptrdiff_t>(start));
            CORVESTA_TRY(clock.lap(record.copy_out));
        }
        start += n;
    }
    // The run's total leaves out the input fill, which the caller reports
    // as the source and momentum fill, as it does for the batch-wide fill.
    record.total = clock.wall();
    const std::uint64_t filled = in.source_fill.nanoseconds + in.momentum_fill.nanoseconds;
    // The caller adds the fill times separately, so they are taken out of the total here to avoid
    // counting them twice: a wall time of 900 ns with 200 ns of sources and 100 ns of momenta
    // leaves 600. The result stops at 0 rather than wrapping.
    record.total.nanoseconds = record.total.nanoseconds > filled ? record.total.nanoseconds - filled : 0;
    record.input_traffic = s.input_traffic_bytes >= input_before ? s.input_traffic_bytes - input_before : 0;
    return record;
}

}  // namespace

Result<EagerArenaPhaseRecord> run_eager_direct_arena_profiled(EagerDirectArenaScheduler& s, const EagerBatchView& batch,
                                                              const std::vector<std::uint32_t>* active,
                                                              std::span<double> outputs,
                                                              std::span<Complex> amplitudes) {
    if (s.plan == nullptr || !s.default_schedule)
        return fail_internal("production eager runtime has no Direct-Arena scheduler");
    // The length of `outputs` is checked only without a group set, since a selected run writes no
    // totals. The amplitude buffer is used in both cases and is checked in both.
    CORVESTA_TRY(check_amplitude_batch(s, batch, amplitudes.size(),
                                       active ? std::nullopt : std::optional<std::uint64_t>(outputs.size())));
    ProfiledInputs in;
    in.batch = &batch;
    const auto record = CORVESTA_TRY(run_profiled(s, in, batch.parameters, batch.points, active, outputs, amplitudes));
    // With a batch as input no fill can decline, so an empty record here would mean that the
    // inputs were set up wrongly.
    if (!record) return fail_internal("eager profiled run lost its batch inputs");
    return *record;
}

std::optional<EagerFilledProfile> run_eager_direct_arena_profiled_filled(
    EagerDirectArenaScheduler& s, eager_plan::EagerTileFill& fill, std::span<const Complex> parameters,
    std::uint64_t points, const std::vector<std::uint32_t>* active, std::span<double> outputs,
    std::span<Complex> amplitudes) {
    eager_plan::EagerTileTargets targets;
    if (!filled_tile_targets(s, fill, targets)) return std::nullopt;
    if (!filled_batch_fits(s, parameters, points, amplitudes.size(),
                           active ? std::nullopt : std::optional<std::uint64_t>(outputs.size())))
        return std::nullopt;
    ProfiledInputs in;
    in.fill = &fill;
    in.targets = &targets;
    const auto record = run_profiled(s, in, parameters, points, active, outputs, amplitudes);
    // Two different outcomes are folded into nullopt: the run failed, or the fill declined a tile.
    // The error text is dropped, and the buffers may hold the results of earlier tiles.
    if (!record || !*record) return std::nullopt;
    return EagerFilledProfile{**record, in.source_fill, in.momentum_fill};
}

Status run_eager_direct_selected_amplitudes(EagerDirectArenaScheduler& s, const EagerBatchView& batch,
                                            const std::vector<std::uint32_t>& active, std::span<Complex> amplitudes) {
    if (s.plan == nullptr || !s.default_schedule)
        return fail_internal("production eager runtime has no Direct-Arena scheduler");
    // The tests run before the selection, so a batch of the wrong shape does not replace the
    // cached schedule of another group set.
    CORVESTA_TRY(check_amplitude_batch(s, batch, amplitudes.size(), std::nullopt));
    CORVESTA_TRY(select_eager_active_groups(s, active));
    CORVESTA_TRY(load_eager_direct_couplings(s, batch.parameters));
    if (!s.active_group_cache) return fail_internal("eager direct selected schedule is absent");
    const EagerInvocationSchedule& schedule = *s.active_group_cache->schedule;
    const std::uint32_t capacity = s.binding.workspace.tile_capacity();
    for (std::uint64_t start = 0; start < batch.points;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch.points - start, capacity));
        // The whole amplitude range is cleared per tile, as the selected schedule writes only some
        // of the rows and the others would still hold values from a run with other groups.
        CORVESTA_TRY(clear_tile_amplitudes(s, n));
        CORVESTA_TRY(load_tile(s, schedule, batch, start, n));
        CORVESTA_TRY(eager_runtime::run_eager_direct_stages(schedule, s.binding, s.reduction_accumulator, n));
        eager_runtime::copy_selected_eager_amplitudes_out(s.binding.workspace, schedule.selected_amplitudes,
                                                          batch.points, start, n, amplitudes);
        start += n;
    }
    return {};
}

// Confirms that the phases do not claim more time than the run took. One nanosecond of slack is
// given: with a total of 1000 a sum of 1001 passes and 1002 fails. The source and momentum fill
// times are not among the eight phases, which fits a total they have been taken out of.
Status check_eager_profile_phases(const EagerArenaPhaseRecord& r) {
    // Each phase is at most the total, so eight of them cannot wrap 128 bits.
    unsigned __int128 sum = 0;
    for (const engine::ProfileDuration d : {r.initialize, r.gather, r.kernel_call, r.invocation_scatter, r.finalization,
                                            r.closure, r.reduction, r.copy_out})
        sum += d.nanoseconds;
    const unsigned __int128 limit = static_cast<unsigned __int128>(r.total.nanoseconds) + 1;
    if (sum <= limit) return {};
    // Whole seconds and the remainder are converted separately and then added, so both parts are
    // exact integers in a double before the division by 1e9, even when the 128-bit sum is large.
    const auto seconds = [](unsigned __int128 ns) {
        return static_cast<double>(static_cast<std::uint64_t>(ns / 1'000'000'000)) +
               static_cast<double>(static_cast<std::uint64_t>(ns % 1'000'000'000)) / 1e9;
    };
    // The record is printed under the field labels of the message and not under its own names:
    // callable_calls appears as backend_call_count, and input_traffic as internal_broadcast_bytes.
    // Anyone searching from the text back to the code needs that mapping.
    const std::string debug = fmt::format(
        "EagerExecutionProfile {{ initialize: {}, gather: {}, kernel_call: {}, invocation_scatter: {}, finalization: "
        "{}, closure: {}, reduction: {}, copy_out: {}, total: {}, backend_call_count: {}, internal_scratch_bytes: {}, "
        "internal_broadcast_bytes: {} }}",
        duration_debug_text(r.initialize), duration_debug_text(r.gather), duration_debug_text(r.kernel_call),
        duration_debug_text(r.invocation_scatter), duration_debug_text(r.finalization), duration_debug_text(r.closure),
        duration_debug_text(r.reduction), duration_debug_text(r.copy_out), duration_debug_text(r.total),
        r.callable_calls, r.callable_traffic, r.input_traffic);
    return fail_internal(
        fmt::format("eager runtime profile phases account for {:.9f}s, exceeding the "
                    "aggregate {:.9f}s: {}",
                    seconds(sum), seconds(r.total.nanoseconds), debug));
}

}  // namespace corvesta::eager_lane
