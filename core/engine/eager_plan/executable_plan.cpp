/*
 * Turns the flat row tables of an eager plan into an executable plan with resolved component
 * ranges, combined factors and kernel-sorted work lists, and rejects a plan whose tables
 * contradict each other. lay_out_eager_plan_v3 drives the passes, which share one Context: a pass
 * reads what earlier ones left there, so their order is fixed. Layouts, factors and kernels come
 * first, then the selector domains and slot tables, couplings, reduction groups, the selector
 * proof, the stages and last the closures. The first failed check ends the build with its error
 * and no partial plan is returned. Two text helpers for messages and a per-block summation stand
 * apart from this path.
 */
#include "core/engine/eager_plan/executable_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::eager_plan {
namespace {

using std::uint32_t;
using std::uint64_t;

// Products of factors are tested with this again after the multiplication, because two finite
// factors can still overflow to infinity.
[[nodiscard]] bool finite(Complex z) noexcept { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// A required reference into a table of `count` rows.
[[nodiscard]] Status check_reference(std::string_view name, uint64_t id, uint64_t count) {
    // The reserved ID is tested before the range, so an absent reference is reported as missing
    // rather than as out of range. Callers for which a reference is optional compare it with
    // kMissingId before they come here.
    if (id == kMissingId) return fail_artifact(fmt::format("{} uses the reserved missing ID", name));
    if (id >= count) return fail_artifact(fmt::format("{} index {} is outside 0..{}", name, id, count));
    return {};
}

// Looks the ID up directly as an index, which works because check_layouts has proved the IDs of
// currents, values and momenta dense. The range is returned by value, so the records built from it
// hold their own copy.
[[nodiscard]] Result<SlotRange> slot(std::string_view name, uint64_t id, std::span<const SlotRange> slots) {
    if (id >= slots.size()) return fail_artifact(fmt::format("{} references unknown slot {}", name, id));
    return slots[id];
}

// [start, start + count) of a table of `size` rows.
[[nodiscard]] Status check_slice(std::string_view name, uint64_t start, uint64_t count, uint64_t size) {
    // The sum is checked before the comparison, since a wrapped end would look small and pass.
    // With size 10, start 8 and count 2 end at 10 and are accepted, while start 9 and count 2 end
    // at 11 and fail. An empty slice may start at the table's end.
    const auto end = checked_add(start, count);
    if (!end) return fail_artifact(fmt::format("{} range overflows usize", name));
    if (*end > size) return fail_artifact(fmt::format("{} range exceeds its table", name));
    return {};
}

[[nodiscard]] Result<OutputFactorSource> decode_output_factor_source(std::string_view name, uint32_t source) {
    // Raw numbers that match no enumerator fail here, so the records built later carry a decoded
    // enum value instead of an unchecked integer.
    const std::optional<OutputFactorSource> decoded = output_factor_source_from(source);
    if (!decoded) return fail_artifact(fmt::format("{} has an invalid output-factor source", name));
    return *decoded;
}

// The per-row layout checks shared by currents, values and momenta: dense
// ids, nonzero counts laid out contiguously from component 0.
struct LayoutWalk {
    // Used for the wording of errors and nothing else.
    std::string_view kind;
    // Sum of the counts accepted so far, which is also the start the next row must have.
    uint64_t running = 0;
    // Component counts in row order. The caller takes them over to rebuild the slot ranges with
    // build_slot_layout, which needs the counts alone because the starts follow from them.
    std::vector<uint64_t> counts;

    Status row(uint64_t position, uint64_t id, uint64_t start, uint64_t count) {
        if (id != position) return fail_artifact(fmt::format("eager {} IDs are not dense", kind));
        // Rows with counts 4, 1 and 4 must start at 0, 4 and 5. A gap, an overlap or a zero count
        // fails, so the component ranges of a table tile it exactly and no two rows share a
        // component.
        if (count == 0 || start != running)
            return fail_artifact(
                fmt::format("eager {} {} has a noncontiguous or empty component range", kind, position));
        const auto next = checked_add(running, count);
        if (!next) return fail_artifact(fmt::format("eager {} component range overflows", kind));
        running = *next;
        counts.push_back(count);
        return {};
    }
};

// State handed from pass to pass while one plan is laid out. The plan and the inputs are held by
// reference and must outlive it; the result grows in `out` and is moved away at the end.
struct Context {
    const EagerPlanV3& plan;
    const EagerPlanLayoutInputs& inputs;
    // Values of the exact factor table indexed by factor ID, filled by check_layouts. Until then
    // it is empty and factor() rejects any ID, so that pass has to run first.
    std::vector<Complex> factors;
    EagerExecutablePlan out;
    // Per amplitude: owned flag and owning coherent group (reduction build).
    std::vector<std::uint8_t> amplitude_owned;
    // An owner entry means something only where amplitude_owned is set: zero is also the initial
    // value and may be a real group ID.
    std::vector<uint32_t> amplitude_owner;
    // Plan-wide stage-build flags.
    std::vector<std::uint8_t> current_finalized;
    // Set when a finalization stores into the value slot. build_stages fills it and build_closures
    // reads it to find the slots that no stage produces.
    std::vector<std::uint8_t> value_stored;

    // Resolves a required factor ID to its value. The range check comes first because the vector
    // access itself is unchecked.
    Result<Complex> factor(std::string_view name, uint64_t id) const {
        CORVESTA_TRY(check_reference(name, id, factors.size()));
        return factors[id];
    }

    // Finds a kernel and insists on the role the calling site needs, so a closure kernel cannot
    // end up in a vertex invocation. The pointer refers into `out.kernels`, to which nothing is
    // added after check_kernels, so it can be held across the checks that follow.
    Result<const PreparedKernelSpec*> kernel(std::string_view site, uint32_t id, PreparedKernelRole role) const {
        const auto it = out.kernels.find(id);
        if (it == out.kernels.end())
            return fail_artifact(fmt::format("eager {} references unknown kernel {}", site, id));
        if (it->second.role != role)
            return fail_artifact(fmt::format("eager {} kernel {} has role {}, expected {}", site, id,
                                             prepared_kernel_role_name(it->second.role),
                                             prepared_kernel_role_name(role)));
        return &it->second;
    }
};

// What one call site can offer a kernel: the component widths of its two currents and two momenta,
// the number of model parameters and whether a coupling exists. A width of zero makes every input
// of that kind unusable, since no component index is below zero.
struct SiteWidths {
    uint64_t first = 0, second = 0, first_momentum = 0, second_momentum = 0;
    uint64_t parameters = 0;
    bool coupling = false;
};

// Checks that each input the kernel declares can be served by the site. For example, with a left
// current of width 4 a LeftCurrent input with value 3 passes and one with value 4 fails. The role
// tests in the switch repeat, for the kernel's own role, what the callers already express with
// zero widths.
[[nodiscard]] Status check_kernel_inputs(const PreparedKernelSpec& kernel, const SiteWidths& w) {
    for (const auto& input : kernel.inputs) {
        bool usable = false;
        using enum PreparedKernelInputRole;
        // There is no default branch: a role outside the enumerators leaves `usable` false and is
        // rejected below.
        switch (input_role(input)) {
            case LeftCurrent: usable = input.value < w.first; break;
            case RightCurrent:
                usable = kernel.role != PreparedKernelRole::Finalization && input.value < w.second;
                break;
            case LeftMomentum:
                usable = kernel.role != PreparedKernelRole::Closure && input.value < w.first_momentum;
                break;
            case RightMomentum:
                usable = kernel.role == PreparedKernelRole::Vertex && input.value < w.second_momentum;
                break;
            case CouplingReal:
            case CouplingImaginary: usable = w.coupling; break;
            case ModelParameter: usable = input.value < w.parameters; break;
        }
        if (!usable)
            return fail_artifact(fmt::format("eager {} kernel {} cannot use input descriptor {}",
                                             prepared_kernel_role_name(kernel.role), kernel.kernel_id,
                                             show_input_descriptor(input)));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Layout checks (currents, values, momenta, parameters, factors, kernels,
// closure amplitudes).

Status check_kernels(Context& c) {
    // Validates the kernel specifications and copies them into the result, keyed by kernel ID.
    // Inputs are checked here as far as the specification alone allows; whether a component index
    // fits depends on the site and is left to check_kernel_inputs.
    const uint64_t parameter_count = c.inputs.parameter_count;
    for (std::size_t k = 0; k < c.inputs.kernels.size(); ++k) {
        const PreparedKernelSpec& spec = c.inputs.kernels[k];
        // The list position is reported rather than the kernel ID, because the ID may itself be
        // the invalid part.
        if (spec.kernel_id == kMissingId || spec.inputs.empty() || spec.output_arity == 0)
            return fail_artifact(fmt::format("invalid eager kernel spec {}", k));
        const bool current_only =
            std::all_of(spec.inputs.begin(), spec.inputs.end(), [](const PreparedKernelInputBinding& i) {
                return input_role(i) == PreparedKernelInputRole::LeftCurrent ||
                       input_role(i) == PreparedKernelInputRole::RightCurrent;
            });
        // Block size 1 is open to all roles. Block size 4 is accepted only for a vertex kernel
        // that reads nothing but current components, so a single momentum, coupling or parameter
        // input forces the block size back to 1.
        if (!(spec.block_size == 1 ||
              (spec.block_size == 4 && spec.role == PreparedKernelRole::Vertex && current_only)))
            return fail_artifact(
                fmt::format("eager kernel {} has an invalid independent block contract", spec.kernel_id));
        // Two inputs are the same if role and value agree. The value is ignored for coupling
        // roles, since a site has one coupling: CouplingReal with value 0 and CouplingReal with
        // value 5 count as a repeat, while CouplingReal next to CouplingImaginary does not.
        std::set<std::pair<uint32_t, uint32_t>> seen;
        for (const auto& input : spec.inputs) {
            const bool coupling = is_coupling_input(input_role(input));
            if (!seen.insert({input.role, coupling ? 0u : input.value}).second)
                return fail_artifact(fmt::format("eager kernel {} repeats an input descriptor", spec.kernel_id));
            if (input_role(input) == PreparedKernelInputRole::ModelParameter)
                CORVESTA_TRY(check_reference(fmt::format("eager kernel {} model parameter", spec.kernel_id),
                                             input.value, parameter_count));
        }
        if (!c.out.kernels.emplace(spec.kernel_id, spec).second)
            return fail_artifact(fmt::format("duplicate eager kernel ID {}", spec.kernel_id));
    }
    return {};
}

// Checks the tables that the later passes index directly, and loads factors, kernels and the
// amplitude count into the context. The current counts are the return value, while the value and
// momentum counts go to the two output arguments, which are written only when all checks have
// passed.
Result<std::vector<uint64_t>> check_layouts(Context& c, std::vector<uint64_t>& value_counts,
                                            std::vector<uint64_t>& momentum_counts) {
    const EagerPlanV3& p = c.plan;
    LayoutWalk currents{"current", 0, {}};
    for (std::size_t i = 0; i < p.currents.size(); ++i) {
        const auto& row = p.currents[i];
        // The flag is stored as a number, and values other than 0 and 1 are refused rather than
        // read as true.
        if (row.is_source > 1) return fail_artifact(fmt::format("eager current {} has unsupported flags", i));
        CORVESTA_TRY(currents.row(i, row.id, row.component_start, row.component_count));
    }
    LayoutWalk values{"value", 0, {}};
    for (std::size_t i = 0; i < p.values.size(); ++i)
        CORVESTA_TRY(values.row(i, p.values[i].slot, p.values[i].component_start, p.values[i].component_count));
    // A second loop, so that the layout of the whole value table is settled before any row is
    // compared with its current. A value slot holds one full copy of its current's components,
    // hence the equal widths.
    for (std::size_t i = 0; i < p.values.size(); ++i) {
        const auto& row = p.values[i];
        CORVESTA_TRY(check_reference("eager value current", row.current_id, p.currents.size()));
        if (row.component_count != p.currents[row.current_id].component_count)
            return fail_artifact(fmt::format("eager value {} width does not match current {}", i, row.current_id));
    }
    LayoutWalk momenta{"momentum", 0, {}};
    for (std::size_t i = 0; i < p.momenta.size(); ++i)
        CORVESTA_TRY(momenta.row(i, p.momenta[i].slot_id, p.momenta[i].component_start, p.momenta[i].component_count));
    for (std::size_t i = 0; i < p.parameters.size(); ++i)
        if (p.parameters[i].id != i) return fail_artifact("eager plan-v3 parameter IDs are not dense");
    for (std::size_t i = 0; i < p.exact_factors.size(); ++i)
        if (p.exact_factors[i].id != i) return fail_artifact("eager plan-v3 exact factor IDs are not dense");
    // From here on a factor ID is an index into c.factors. The density check just above makes
    // position and ID the same thing, and the finite check spares later users of a single factor
    // from testing it again.
    c.factors.reserve(p.exact_factors.size());
    for (std::size_t i = 0; i < p.exact_factors.size(); ++i) {
        const auto& row = p.exact_factors[i];
        if (row.exact_source >= 2)
            return fail_artifact(fmt::format("eager exact factor {} has an unsupported source", i));
        const Complex value(row.real, row.imaginary);
        if (!finite(value)) return fail_artifact(fmt::format("eager exact factor {} is not finite", i));
        c.factors.push_back(value);
    }
    CORVESTA_TRY(check_kernels(c));
    for (std::size_t i = 0; i < p.closures.size(); ++i)
        if (p.closures[i].root_id != i) return fail_artifact("eager plan-v3 closure root IDs are not dense");
    if (p.closures.empty()) return fail_artifact("eager execution plan has no amplitude outputs");
    // Several closures may contribute to the same amplitude, so the number of amplitudes is the
    // number of distinct indices and not the number of closures.
    std::vector<uint32_t> amplitudes;
    amplitudes.reserve(p.closures.size());
    for (const auto& closure : p.closures) amplitudes.push_back(closure.amplitude_root_id);
    std::sort(amplitudes.begin(), amplitudes.end());
    amplitudes.erase(std::unique(amplitudes.begin(), amplitudes.end()), amplitudes.end());
    // Distinct u32 values are at most 2^32 in number; only the full set of
    // every u32 reaches that.
    if (!fits_u32(amplitudes.size())) return fail_artifact("eager amplitude count exceeds u32");
    // After sorting and removing repeats, dense indices equal their positions. Closures with
    // indices 2, 0, 1, 1 reduce to 0, 1, 2 and give three amplitudes; 0, 2 fails at position 1.
    // Later passes size their per-amplitude vectors from this count.
    for (std::size_t i = 0; i < amplitudes.size(); ++i)
        if (amplitudes[i] != i) return fail_artifact("eager closure amplitude indices are not dense");
    c.out.amplitude_count = amplitudes.size();
    value_counts = std::move(values.counts);
    momentum_counts = std::move(momenta.counts);
    return std::move(currents.counts);
}

// ---------------------------------------------------------------------------
// Couplings

Status build_couplings(Context& c) {
    // Resolves the coupling rows to a constant plus up to two parameter indices. It needs
    // c.factors, so it runs after check_layouts, and it must run before the stages and closures,
    // which check their coupling IDs against the size of the list built here.
    const auto couplings = c.inputs.couplings;
    for (std::size_t k = 0; k < couplings.size(); ++k)
        if (couplings[k].id != k) return fail_artifact("eager plan-v3 coupling IDs are not dense");
    c.out.couplings.reserve(couplings.size());
    for (std::size_t k = 0; k < couplings.size(); ++k) {
        const auto& row = couplings[k];
        // Either parameter may be absent, so kMissingId is accepted here and passed on unchanged.
        // Whoever uses the built coupling has to test for it before indexing the parameters.
        if (row.real_parameter_id != kMissingId && row.real_parameter_id >= c.inputs.parameter_count)
            return fail_artifact(fmt::format("eager coupling {} real parameter index {} is outside 0..{}", k,
                                             row.real_parameter_id, c.inputs.parameter_count));
        if (row.imaginary_parameter_id != kMissingId && row.imaginary_parameter_id >= c.inputs.parameter_count)
            return fail_artifact(fmt::format("eager coupling {} imaginary parameter index {} is outside 0..{}", k,
                                             row.imaginary_parameter_id, c.inputs.parameter_count));
        // The constant, unlike the parameters, is required: a missing ID fails in factor().
        const Complex constant = CORVESTA_TRY(c.factor("eager coupling constant", row.constant_factor_id));
        c.out.couplings.push_back({constant, row.real_parameter_id, row.imaginary_parameter_id});
    }
    return {};
}

// ---------------------------------------------------------------------------
// Reduction groups and colour contraction

Status build_reductions(Context& c, std::unordered_map<uint32_t, uint32_t>& group_positions) {
    // Splits the reduction entry table among its users. Every entry must belong to exactly one
    // range: the amplitude list or the selector list of one group, or the color contraction.
    // group_positions is filled on the way and maps a group ID to its position in the group table.
    const EagerPlanV3& p = c.plan;
    const auto& entries = p.reduction_entries;
    std::vector<std::uint8_t> owned(entries.size(), 0);
    const auto claim = [&](std::string_view name, uint64_t start, uint64_t count, EagerReductionEntryKind kind,
                           uint32_t owner) -> Status {
        // The slice check has to come first, as it also guarantees that start + count in the loop
        // below cannot wrap.
        CORVESTA_TRY(check_slice(name, start, count, entries.size()));
        for (uint64_t e = start; e < start + count; ++e) {
            if (entries[e].kind != kind || entries[e].group_id != owner)
                return fail_artifact(fmt::format("{} have inconsistent tags/owners", name));
            // Tags alone do not exclude a second claim, because the same range could be claimed
            // twice under the same kind and owner. The flag catches that overlap.
            if (owned[e] != 0) return fail_artifact("eager reduction entry belongs to multiple ranges");
            owned[e] = 1;
        }
        return {};
    };
    if (p.reduction_groups.empty()) return fail_artifact("eager reduction requires nonempty groups");
    // Marks the amplitudes already taken by a group, so that none is counted in two coherent sums.
    std::vector<std::uint8_t> claimed(c.out.amplitude_count, 0);
    uint64_t listed = 0;
    c.out.reduction_groups.reserve(p.reduction_groups.size());
    for (std::size_t g = 0; g < p.reduction_groups.size(); ++g) {
        const auto& group = p.reduction_groups[g];
        if (!group_positions.emplace(group.group_id, static_cast<uint32_t>(g)).second)
            return fail_artifact(fmt::format("duplicate eager coherent group {}", group.group_id));
        CORVESTA_TRY(
            check_reference("eager reduction helicity weight", group.helicity_weight_factor_id, c.factors.size()));
        CORVESTA_TRY(
            check_reference("eager reduction all-sector weight", group.all_sector_weight_factor_id, c.factors.size()));
        CORVESTA_TRY(claim("eager amplitude reduction entries", group.root_entry_start, group.root_entry_count,
                           EagerReductionEntryKind::Root, group.group_id));
        if (group.root_entry_count == 0)
            return fail_artifact(fmt::format("eager reduction group {} has no amplitudes", g));
        ExecutableReductionGroup built;
        built.coherent_group_id = group.group_id;
        // These entries have passed claim(), so they lie inside the table and carry the Root kind.
        // Their first operand is the amplitude index, and the order of the entries becomes the
        // order of the amplitudes in the group.
        for (uint64_t e = group.root_entry_start; e < group.root_entry_start + group.root_entry_count; ++e) {
            const uint32_t amplitude = entries[e].operand_0;
            CORVESTA_TRY(check_reference("eager reduction amplitude", amplitude, c.out.amplitude_count));
            if (claimed[amplitude] != 0)
                return fail_artifact(fmt::format("eager amplitude {} belongs to multiple groups", amplitude));
            claimed[amplitude] = 1;
            built.amplitudes.push_back(amplitude);
            ++listed;
        }
        // The selector entries are claimed for their tags and ownership alone. Nothing is copied
        // from them, and an empty range is allowed here, in contrast to the amplitude range.
        CORVESTA_TRY(claim("eager selector reduction entries", group.member_entry_start, group.member_entry_count,
                           EagerReductionEntryKind::SelectorMember, group.group_id));
        c.out.reduction_groups.push_back(std::move(built));
    }
    // No amplitude can be listed twice and none is out of range, so an equal count means that the
    // groups cover each amplitude exactly once.
    if (listed != c.out.amplitude_count)
        return fail_artifact(
            fmt::format("eager reduction groups cover {} of {} amplitudes", listed, c.out.amplitude_count));

    const uint64_t start = p.color_contraction_entry_start, count = p.color_contraction_entry_count;
    CORVESTA_TRY(check_slice("eager color contraction entries", start, count, entries.size()));
    if (count == 0) return fail_artifact("eager reduction requires contraction entries");
    // The contraction range has no single owner, so it is not passed to claim(): its first two
    // operands name a left and a right group instead. It starts after all groups are registered,
    // because a term may refer to any of them.
    for (uint64_t e = start; e < start + count; ++e) {
        const auto& entry = entries[e];
        if (entry.kind != EagerReductionEntryKind::ColorContraction)
            return fail_artifact("eager color contraction range contains another entry kind");
        if (owned[e] != 0) return fail_artifact("eager reduction entry belongs to multiple ranges");
        owned[e] = 1;
        const auto left = group_positions.find(entry.operand_0);
        if (left == group_positions.end())
            return fail_artifact(fmt::format("eager contraction references unknown left group {}", entry.operand_0));
        const auto right = group_positions.find(entry.operand_1);
        if (right == group_positions.end())
            return fail_artifact(fmt::format("eager contraction references unknown right group {}", entry.operand_1));
        // The third operand is the required factor and the fourth an optional symmetry factor.
        // Factors 3 and 2 give the coefficient 6, and without the fourth operand it stays 3. The
        // product is tested again because it can overflow although both parts are finite.
        Complex coefficient = CORVESTA_TRY(c.factor("eager color contraction factor", entry.operand_2));
        if (entry.operand_3 != kMissingId)
            coefficient *= CORVESTA_TRY(c.factor("eager color contraction symmetry factor", entry.operand_3));
        if (!finite(coefficient)) return fail_artifact("eager color contraction coefficient is not finite");
        // Positions come from a table indexed by u32 entries' owners; the
        // group table itself may be longer than u32 can count.
        c.out.color_contraction_terms.push_back({coefficient, left->second, right->second});
    }
    // Together with the checks for double ownership this makes the ranges a partition of the
    // table: a row that nobody refers to is an error, not padding.
    if (std::find(owned.begin(), owned.end(), std::uint8_t{0}) != owned.end())
        return fail_artifact("eager reduction entry catalog contains unowned rows");
    // Inverse of the group lists, from amplitude to owning group ID. prove_selectors uses it to
    // compare each closure's group with the reduction table, which is why the reductions are built
    // before the proof.
    c.amplitude_owned.assign(c.out.amplitude_count, 0);
    c.amplitude_owner.assign(c.out.amplitude_count, 0);
    for (const auto& group : c.out.reduction_groups)
        for (const uint32_t a : group.amplitudes) {
            c.amplitude_owned[a] = 1;
            c.amplitude_owner[a] = group.coherent_group_id;
        }
    return {};
}

// ---------------------------------------------------------------------------
// Selector proofs

class SelectorProver {
public:
    // Decides whether a target domain equals the union of some source domains. It keeps a
    // reference to the table, which must outlive it and must not change in size after init(). One
    // prover serves many proofs, because the stamps save clearing a mark vector for each of them.
    SelectorProver(const EagerSelectorDomainTable& table) : table_(table) {}

    Status init() {
        // Must run before prove(), which indexes the stamps sized here. When the group IDs are
        // just 0, 1, 2 and so on, the ID is its own index and the hash map stays empty.
        const auto& ids = table_.coherent_group_ids;
        identity_ = true;
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i] != i) identity_ = false;
        if (!identity_)
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (!index_.emplace(ids[i], static_cast<uint32_t>(i)).second)
                    return fail_artifact("eager selector proof repeats coherent group IDs");
        stamps_.assign(ids.size(), 0);
        return {};
    }

    // `site` is shown first in the failure.
    Status prove(uint32_t target, std::span<const uint32_t> sources, const std::string& site) {
        // Stamps the target's members with e, then turns a stamp to e + 1 when a source first
        // covers it. Target {2, 5, 7} with sources {2, 5} and {5, 7}: the first source covers two
        // members, the second finds 5 already covered and adds 7, so three of three match. A
        // source member outside the target, or an uncovered target member, is a mismatch. Without
        // sources, only an empty target passes.
        const uint64_t domain_count = table_.members.size();
        CORVESTA_TRY(check_reference("eager selector proof target domain", target, domain_count));
        for (const uint32_t s : sources)
            CORVESTA_TRY(check_reference("eager selector proof source domain", s, domain_count));
        // Each proof uses up two stamp values, e and e + 1. The stamps are cleared before the
        // counter could pass the u32 limit, since after a wrap an old stamp could be taken for a
        // mark of the current proof.
        if (epoch_ >= kU32Max - 2) {
            std::fill(stamps_.begin(), stamps_.end(), 0u);
            epoch_ = 0;
        }
        // The step of two keeps all stamps of earlier proofs below e, so they read as "not in the
        // target" without being cleared.
        epoch_ += 2;
        const uint32_t e = epoch_;
        const auto& target_members = table_.members[target];
        for (const uint32_t m : target_members) stamps_[CORVESTA_TRY(group_index(m))] = e;
        uint64_t covered = 0;
        for (const uint32_t s : sources)
            for (const uint32_t m : table_.members[s]) {
                uint32_t& stamp = stamps_[CORVESTA_TRY(group_index(m))];
                if (stamp == e) {
                    stamp = e + 1;
                    ++covered;
                } else if (stamp != e + 1) {
                    // A member already at e + 1 was covered by an earlier source and is ignored,
                    // as sources may overlap. Any other stamp is left from an earlier proof or is
                    // zero, so the member is not in the target.
                    return mismatch(site);
                }
            }
        // Members are unique within a domain and each is counted once, so an equal count means
        // that the whole target is covered.
        if (covered != target_members.size()) return mismatch(site);
        return {};
    }

private:
    // Maps a group ID to its stamp index, through the shortcut or through the map. Both ways end
    // in the same error for an ID that is not in the table.
    Result<uint32_t> group_index(uint32_t id) const {
        if (identity_) {
            if (id < stamps_.size()) return id;
        } else if (const auto it = index_.find(id); it != index_.end()) {
            return it->second;
        }
        return fail_artifact("eager selector proof references an unknown group");
    }
    static std::unexpected<CorvestaError> mismatch(const std::string& site) {
        return fail_artifact(fmt::format("{} selector domain does not match its dependency closure", site));
    }

    const EagerSelectorDomainTable& table_;
    // True when ID and position agree for all groups; group_index() then needs no lookup.
    bool identity_ = true;
    std::unordered_map<uint32_t, uint32_t> index_;
    // One mark per coherent group, meaningful only in comparison with the current epoch.
    std::vector<uint32_t> stamps_;
    uint32_t epoch_ = 0;
};

std::string stage_site(uint32_t stage_index, std::string_view word, uint64_t position) {
    return fmt::format("eager stage {} {} {}", stage_index, word, position);
}

// Proves that each selector domain is exactly the set of coherent groups that depend on the item
// carrying it. The walk goes from the outputs back: closures name the domains that read a value, a
// finalization must match the readers of its values, an attachment its finalized current, and an
// invocation its attachments. The invocation then counts as a reader of its own inputs. This needs
// the domain table and the amplitude owners from build_reductions.
Status prove_selectors(Context& c) {
    const EagerPlanV3& p = c.plan;
    SelectorProver prover(c.out.selector_domains);
    CORVESTA_TRY(prover.init());
    const uint64_t domain_count = c.out.selector_domains.members.size();
    const uint64_t value_count = p.values.size();
    // For each value slot, the domains of the closures and invocations found so far that read it.
    // The size is fixed here, so pointers to the inner lists stay valid during the walk.
    std::vector<std::vector<uint32_t>> consumers(value_count);
    const auto add_consumer = [&](std::string_view name, uint32_t value, uint32_t domain) -> Status {
        CORVESTA_TRY(check_reference(name, value, value_count));
        auto& list = consumers[value];
        // Dropping a repeat of the last domain keeps the lists short where many readers in a row
        // share a domain. Repeats further apart remain and do no harm, because a proof ignores a
        // member that is already covered.
        if (list.empty() || list.back() != domain) list.push_back(domain);
        return {};
    };
    for (std::size_t i = 0; i < p.closures.size(); ++i) {
        const auto& closure = p.closures[i];
        CORVESTA_TRY(check_reference("eager closure amplitude", closure.amplitude_root_id, c.out.amplitude_count));
        if (c.amplitude_owned[closure.amplitude_root_id] == 0)
            return fail_artifact("eager closure amplitude has no coherent group");
        if (c.amplitude_owner[closure.amplitude_root_id] != closure.coherent_group_id)
            return fail_artifact(fmt::format("eager closure {} coherent group disagrees with reduction ownership", i));
        CORVESTA_TRY(check_reference("eager selector proof domain", closure.selector_domain_id, domain_count));
        const auto& members = c.out.selector_domains.members[closure.selector_domain_id];
        // A closure feeds one amplitude of one group, so its domain must hold that group and
        // nothing else. This is the base on which the backward walk rests.
        if (members.size() != 1 || members[0] != closure.coherent_group_id)
            return fail_artifact(
                fmt::format("eager closure {} selector domain does not match its dependency closure", i));
        CORVESTA_TRY(add_consumer("eager closure left value", closure.first_value_slot, closure.selector_domain_id));
        CORVESTA_TRY(add_consumer("eager closure right value", closure.second_value_slot, closure.selector_domain_id));
    }
    // The two domains of a current finalized in the stage being examined. `present` is needed
    // because domain 0 is a valid ID and cannot stand for "none".
    struct FinalizedDomains {
        bool present = false;
        uint32_t unpropagated = 0, propagated = 0;
    };
    std::vector<FinalizedDomains> finalized(p.currents.size());
    // Shared empty source list for outputs that are not stored. It is static because sources_of
    // returns its address.
    static const std::vector<uint32_t> kNone;
    // Stages are visited from last to first, so that the readers in later stages are already
    // recorded when the stage that stores a value is proved. A forward walk would compare its
    // domains with incomplete lists.
    for (std::size_t k = p.stages.size(); k-- > 0;) {
        const auto& stage = p.stages[k];
        const uint32_t s = stage.stage_index;
        // This pass runs before build_stages checks that the stage ranges are contiguous, so it
        // has to bound the three slices itself before indexing with them.
        CORVESTA_TRY(check_slice("eager selector stage invocations", stage.invocation_start, stage.invocation_count,
                                 p.invocations.size()));
        CORVESTA_TRY(check_slice("eager selector stage attachments", stage.attachment_start, stage.attachment_count,
                                 p.attachments.size()));
        CORVESTA_TRY(check_slice("eager selector stage finalizations", stage.finalization_start,
                                 stage.finalization_count, p.finalizations.size()));
        // Cleared for each stage, so an attachment cannot match a current that was finalized in
        // some other stage.
        std::fill(finalized.begin(), finalized.end(), FinalizedDomains{});
        for (uint64_t j = 0; j < stage.finalization_count; ++j) {
            const auto& fin = p.finalizations[stage.finalization_start + j];
            // A missing value yields no sources, and the proof then demands an empty target
            // domain. A slot that is stored but has no recorded reader is treated the same way.
            const auto sources_of = [&](std::string_view name, uint32_t value) -> Result<const std::vector<uint32_t>*> {
                if (value == kMissingId) return &kNone;
                if (value >= value_count)
                    return fail_artifact(fmt::format("{} index {} is outside 0..{}", name, value, value_count));
                return &consumers[value];
            };
            const auto* unprop =
                CORVESTA_TRY(sources_of("eager unpropagated finalization value", fin.current_value_slot));
            CORVESTA_TRY(prover.prove(fin.current_domain_id, *unprop, stage_site(s, "unpropagated finalization", j)));
            const auto* prop =
                CORVESTA_TRY(sources_of("eager propagated finalization value", fin.propagated_value_slot));
            CORVESTA_TRY(prover.prove(fin.propagated_domain_id, *prop, stage_site(s, "propagated finalization", j)));
            CORVESTA_TRY(check_reference("eager selector finalization current", fin.current_id, p.currents.size()));
            finalized[fin.current_id] = {true, fin.current_domain_id, fin.propagated_domain_id};
        }
        for (uint64_t a = 0; a < stage.attachment_count; ++a) {
            const auto& att = p.attachments[stage.attachment_start + a];
            CORVESTA_TRY(
                check_reference("eager selector attachment current", att.result_current_id, p.currents.size()));
            const auto& record = finalized[att.result_current_id];
            if (!record.present)
                return fail_artifact(fmt::format("eager stage {} attachment {} has no finalized current", s, a));
            const uint32_t sources[] = {record.unpropagated, record.propagated};
            // The current is needed wherever its unpropagated or its propagated form is read, so
            // the attachment's domain is the union of both. With {1} and {1, 3} it must be {1, 3}.
            CORVESTA_TRY(prover.prove(att.selector_domain_id, sources, stage_site(s, "attachment", a)));
        }
        std::vector<uint32_t> attachment_domains;
        for (uint64_t i = 0; i < stage.invocation_count; ++i) {
            const auto& inv = p.invocations[stage.invocation_start + i];
            // The IDs are unsigned, so without this test the subtraction below would wrap to a
            // huge offset.
            if (inv.attachment_start < stage.attachment_start)
                return fail_artifact("eager invocation attachment precedes its stage");
            const uint64_t relative = inv.attachment_start - stage.attachment_start;
            const auto relative_end = checked_add(relative, inv.attachment_count);
            if (!relative_end) return fail_artifact("eager invocation attachment range overflows");
            const uint64_t end = *relative_end;
            if (end > stage.attachment_count)
                return fail_artifact("eager invocation attachment range exceeds its stage");
            attachment_domains.clear();
            for (uint64_t a = relative; a < end; ++a)
                attachment_domains.push_back(p.attachments[stage.attachment_start + a].selector_domain_id);
            // An invocation must be active for exactly those groups that need at least one of its
            // results, which is the union over its attachments.
            CORVESTA_TRY(prover.prove(inv.selector_domain_id, attachment_domains, stage_site(s, "invocation", i)));
            // The inputs inherit the domain that has just been proved, so the stages visited next
            // can be checked against it.
            CORVESTA_TRY(add_consumer("eager invocation left value", inv.first_input_slot, inv.selector_domain_id));
            CORVESTA_TRY(add_consumer("eager invocation right value", inv.second_input_slot, inv.selector_domain_id));
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Stages

Status check_stage_ranges(const EagerPlanV3& p) {
    // The stages must split the invocation, attachment and finalization tables into consecutive
    // pieces. Each running sum is the start required of the next stage: if the first stage has 3
    // invocations, the second must start at invocation 3.
    uint64_t invocations = 0, attachments = 0, finalizations = 0;
    for (std::size_t k = 0; k < p.stages.size(); ++k) {
        const auto& stage = p.stages[k];
        if (stage.invocation_start != invocations || stage.attachment_start != attachments ||
            stage.finalization_start != finalizations)
            return fail_artifact(fmt::format("eager stage {} ranges are not contiguous", k));
        const auto next_invocations = checked_add(invocations, stage.invocation_count);
        if (!next_invocations) return fail_artifact("eager invocations range overflows u64");
        invocations = *next_invocations;
        const auto next_attachments = checked_add(attachments, stage.attachment_count);
        if (!next_attachments) return fail_artifact("eager attachments range overflows u64");
        attachments = *next_attachments;
        const auto next_finalizations = checked_add(finalizations, stage.finalization_count);
        if (!next_finalizations) return fail_artifact("eager finalizations range overflows u64");
        finalizations = *next_finalizations;
    }
    // Contiguity alone would allow rows after the last stage. Comparing the sums with the table
    // sizes excludes rows that no stage executes.
    if (invocations != p.invocations.size() || attachments != p.attachments.size() ||
        finalizations != p.finalizations.size())
        return fail_artifact("eager stage ranges do not cover execution tables");
    return {};
}

// Resolves one of the two optional outputs of a finalization. A missing ID gives an empty optional
// and no error, so the caller has to decide whether the absence is allowed.
Result<std::optional<SlotRange>> optional_finalization_value_slot(const Context& c, std::string_view name,
                                                                  uint32_t value, EagerValueSlotKind kind) {
    if (value == kMissingId) return std::optional<SlotRange>{};
    if (value >= c.plan.values.size())
        return fail_artifact(fmt::format("{} index {} is outside 0..{}", name, value, c.plan.values.size()));
    // The kind keeps the two outputs apart: a slot meant for a propagated value cannot take an
    // unpropagated one, even when the widths agree.
    if (c.plan.values[value].kind != kind) return fail_artifact(fmt::format("{} has the wrong value-slot kind", name));
    return std::optional<SlotRange>(CORVESTA_TRY(slot(name, value, c.out.value_slots)));
}

// An output that is not stored must still name a valid domain, and that domain has to be empty. A
// nonempty one would select groups for a value that does not exist.
Status check_missing_output_domain(const Context& c, std::string_view name, uint32_t domain) {
    CORVESTA_TRY(check_reference(name, domain, c.out.selector_domains.members.size()));
    if (!c.out.selector_domains.members[domain].empty())
        return fail_artifact(fmt::format("{} has a nonempty selector domain", name));
    return {};
}

// Builds the executable form of each stage: invocations with their attachments, then
// finalizations, then the links between them. It needs the slot tables, couplings and kernels in
// c.out, and leaves value_stored filled for build_closures.
Status build_stages(Context& c) {
    const EagerPlanV3& p = c.plan;
    CORVESTA_TRY(check_stage_ranges(p));
    const uint64_t current_count = p.currents.size();
    const uint64_t domain_count = c.out.selector_domains.members.size();
    // These two vectors span the whole plan, while the ones declared below them are reset for each
    // stage.
    c.current_finalized.assign(current_count, 0);
    c.value_stored.assign(p.values.size(), 0);
    std::vector<std::uint8_t> attached(current_count, 0), stage_finalized(current_count, 0);
    // Place of a finalized current in the stage's workspace. `present` marks the currents that
    // this stage finalizes, since offset 0 is a real position.
    struct Workspace {
        bool present = false;
        SlotRange range;
    };
    std::vector<Workspace> workspace(current_count);
    std::vector<std::uint8_t> seen(current_count, 0);
    c.out.stages.reserve(p.stages.size());
    for (std::size_t k = 0; k < p.stages.size(); ++k) {
        const auto& stage = p.stages[k];
        // Gaps between indices are allowed: 1, 2, 5 is accepted, while 1, 1 and 2, 1 fail.
        if (k > 0 && stage.stage_index <= p.stages[k - 1].stage_index)
            return fail_artifact("eager stage indices must be strictly increasing");
        CORVESTA_TRY(check_slice("eager stage invocations", stage.invocation_start, stage.invocation_count,
                                 p.invocations.size()));
        CORVESTA_TRY(check_slice("eager stage attachments", stage.attachment_start, stage.attachment_count,
                                 p.attachments.size()));
        CORVESTA_TRY(check_slice("eager stage finalizations", stage.finalization_start, stage.finalization_count,
                                 p.finalizations.size()));
        std::fill(attached.begin(), attached.end(), 0);
        std::fill(stage_finalized.begin(), stage_finalized.end(), 0);
        std::fill(workspace.begin(), workspace.end(), Workspace{});
        ExecutableStage out;
        out.stage_index = stage.stage_index;
        // Next attachment that an invocation must start with. It runs over plan-wide positions,
        // whereas the stored ranges are relative to the stage.
        uint64_t position = stage.attachment_start;
        const auto attachment_end = checked_add(stage.attachment_start, stage.attachment_count);
        if (!attachment_end) return fail_artifact("eager stage attachment range overflows usize");
        const uint64_t stage_attachment_end = *attachment_end;
        for (uint64_t i = 0; i < stage.invocation_count; ++i) {
            const auto& inv = p.invocations[stage.invocation_start + i];
            const PreparedKernelSpec* kernel =
                CORVESTA_TRY(c.kernel("invocation", inv.kernel_id, PreparedKernelRole::Vertex));
            const SlotRange left =
                CORVESTA_TRY(slot("eager invocation left value", inv.first_input_slot, c.out.value_slots));
            const SlotRange right =
                CORVESTA_TRY(slot("eager invocation right value", inv.second_input_slot, c.out.value_slots));
            const SlotRange left_p =
                CORVESTA_TRY(slot("eager invocation left momentum", inv.first_momentum_slot, c.out.momentum_slots));
            const SlotRange right_p =
                CORVESTA_TRY(slot("eager invocation right momentum", inv.second_momentum_slot, c.out.momentum_slots));
            CORVESTA_TRY(check_reference("eager invocation coupling", inv.coupling_id, c.out.couplings.size()));
            const OutputFactorSource output_factor_source =
                CORVESTA_TRY(decode_output_factor_source("eager invocation", inv.output_factor_source));
            // A vertex site offers both currents, both momenta, the parameters and a coupling, so
            // the widths resolved above decide which component indices are valid.
            CORVESTA_TRY(check_kernel_inputs(
                *kernel, {left.width, right.width, left_p.width, right_p.width, c.inputs.parameter_count, true}));
            // Each invocation must begin where the previous one ended and must have at least one
            // attachment, since its result would otherwise go nowhere.
            if (inv.attachment_start != position || inv.attachment_count == 0)
                return fail_artifact(
                    fmt::format("eager invocation {} has an empty or noncontiguous attachment range", i));
            const auto invocation_end = checked_add(inv.attachment_start, inv.attachment_count);
            if (!invocation_end) return fail_artifact("eager invocation attachment range overflows usize");
            const uint64_t end = *invocation_end;
            if (end > stage_attachment_end)
                return fail_artifact(fmt::format("eager invocation {} attachment range exceeds its stage", i));
            CORVESTA_TRY(check_reference("eager invocation selector", inv.selector_domain_id, domain_count));
            for (uint64_t a = inv.attachment_start; a < end; ++a) {
                const auto& att = p.attachments[a];
                const SlotRange current =
                    CORVESTA_TRY(slot("eager attachment result current", att.result_current_id, c.out.current_slots));
                // The kernel's output is shared by all attachments of the invocation, so each
                // attached current must have exactly that width.
                if (kernel->output_arity != current.width)
                    return fail_artifact(
                        fmt::format("eager invocation kernel {} output width does not match current {}", inv.kernel_id,
                                    att.result_current_id));
                const Complex color = CORVESTA_TRY(c.factor("eager attachment color factor", att.color_factor_id));
                const Complex evaluation =
                    CORVESTA_TRY(c.factor("eager attachment evaluation factor", att.evaluation_factor_id));
                const Complex normalization =
                    CORVESTA_TRY(c.factor("eager attachment normalization factor", att.kernel_normalization_factor_id));
                const Complex representative = CORVESTA_TRY(
                    c.factor("eager attachment representative factor", att.representative_evaluation_factor_id));
                if (representative.real() == 0.0 && representative.imag() == 0.0)
                    return fail_artifact("eager attachment representative evaluation factor is zero");
                // n / r as n * conj(r) / |r|^2, written out so that no library
                // scaling changes the rounding.
                const double norm =
                    representative.real() * representative.real() + representative.imag() * representative.imag();
                const Complex conj_r(representative.real(), -representative.imag());
                const Complex quotient = normalization * conj_r / norm;
                // Example: color 2, evaluation 0.5, normalization 3 and representative 2i. The
                // norm is 4, the quotient 3 * (-2i) / 4 = -1.5i, and the combined factor 1 * -1.5i
                // = -1.5i. The grouping of the products is part of the result, because another
                // order may round differently.
                const Complex combined = (color * evaluation) * quotient;
                // Catches overflow of the products as well as a representative near 1e-200: that
                // is not zero and passes the test above, but its squared norm underflows to zero
                // and the division yields no finite value.
                if (!finite(combined)) return fail_artifact("eager attachment combined factor is not finite");
                CORVESTA_TRY(check_reference("eager attachment selector", att.selector_domain_id, domain_count));
                attached[att.result_current_id] = 1;
                // The workspace range is not known yet and first_write is a placeholder. Both are
                // filled once the finalizations have been walked and the invocations sorted.
                out.attachments.push_back({att.selector_domain_id, combined, att.result_current_id, current, false});
            }
            position = end;
            // Rebased to the stage, because out.attachments holds this stage's rows only. With a
            // stage starting at attachment 12, an invocation at 15 with two attachments gets the
            // range 3 to 5.
            const uint64_t attachment_start = inv.attachment_start - stage.attachment_start;
            out.invocations.push_back({.selector = inv.selector_domain_id,
                                       .attachment_start = attachment_start,
                                       .attachment_count = inv.attachment_count,
                                       .kernel_id = inv.kernel_id,
                                       .left_value_slot = inv.first_input_slot,
                                       .right_value_slot = inv.second_input_slot,
                                       .left_momentum_slot = inv.first_momentum_slot,
                                       .right_momentum_slot = inv.second_momentum_slot,
                                       .coupling_id = inv.coupling_id,
                                       .output_factor_source = output_factor_source,
                                       .left_value = left,
                                       .right_value = right,
                                       .left_momentum = left_p,
                                       .right_momentum = right_p,
                                       .attachment_end = attachment_start + inv.attachment_count});
        }
        // The invocations are contiguous from the start of the stage, so a smaller count means
        // that attachments are left over at its end.
        if (out.attachments.size() != stage.attachment_count)
            return fail_artifact("eager invocation ranges do not cover the stage attachment table");

        // Running end of the workspace. Finalized currents are packed in the order of the
        // finalizations: widths 4, 4 and 1 get offsets 0, 4 and 8, and the workspace is 9
        // components wide.
        uint64_t offset = 0;
        for (uint64_t j = 0; j < stage.finalization_count; ++j) {
            const auto& fin = p.finalizations[stage.finalization_start + j];
            CORVESTA_TRY(check_reference("eager finalization current", fin.current_id, current_count));
            // current_finalized remembers all earlier stages, so a current can be finalized once
            // in the whole plan and not merely once per stage.
            if (stage_finalized[fin.current_id] != 0 || c.current_finalized[fin.current_id] != 0)
                return fail_artifact(fmt::format("eager current {} is finalized more than once", fin.current_id));
            stage_finalized[fin.current_id] = 1;
            c.current_finalized[fin.current_id] = 1;
            // Claims a value slot for writing. A slot may have one writer in the whole plan,
            // because a second store would replace a value that other rows refer to by the same
            // slot.
            const auto store = [&](uint32_t value) -> Status {
                CORVESTA_TRY(check_reference("eager finalization value", value, p.values.size()));
                if (c.value_stored[value] != 0)
                    return fail_artifact(fmt::format("eager value slot {} is stored more than once", value));
                c.value_stored[value] = 1;
                return {};
            };
            if (fin.current_value_slot != kMissingId) {
                // Compared before the slots are claimed, so the same slot given for both outputs
                // is reported as aliasing and not as a double store.
                if (fin.current_value_slot == fin.propagated_value_slot)
                    return fail_artifact(fmt::format("eager finalization {} aliases its outputs", j));
                CORVESTA_TRY(store(fin.current_value_slot));
            }
            if (fin.propagated_value_slot != kMissingId) CORVESTA_TRY(store(fin.propagated_value_slot));
            const SlotRange current =
                CORVESTA_TRY(slot("eager finalization current", fin.current_id, c.out.current_slots));
            const uint64_t w = current.width;
            const SlotRange ws{offset, w};
            const auto next_offset = checked_add(offset, w);
            if (!next_offset) return fail_artifact("eager stage current workspace overflows usize");
            offset = *next_offset;
            workspace[fin.current_id] = {true, ws};
            const auto unprop = CORVESTA_TRY(optional_finalization_value_slot(
                c, "eager unpropagated finalization value", fin.current_value_slot, EagerValueSlotKind::Current));
            const auto prop = CORVESTA_TRY(optional_finalization_value_slot(
                c, "eager propagated finalization value", fin.propagated_value_slot, EagerValueSlotKind::Propagated));
            // One stored output is enough, but a finalization without any would leave its current
            // unreachable for the later work.
            if (!unprop && !prop) return fail_artifact(fmt::format("eager finalization {} stores no current value", j));
            if ((unprop && unprop->width != w) || (prop && prop->width != w))
                return fail_artifact(fmt::format("eager finalization {} output width does not match current width", j));
            const SlotRange momentum =
                CORVESTA_TRY(slot("eager finalization momentum", fin.momentum_slot, c.out.momentum_slots));
            CORVESTA_TRY(
                check_reference("eager unpropagated finalization selector", fin.current_domain_id, domain_count));
            CORVESTA_TRY(
                check_reference("eager propagated finalization selector", fin.propagated_domain_id, domain_count));
            // The unpropagated output needs no kernel: its record names just the selector, the
            // workspace range to read and the value range to fill.
            if (unprop) out.unpropagated_finalizations.push_back({fin.current_domain_id, ws, *unprop});
            else
                CORVESTA_TRY(
                    check_missing_output_domain(c, "missing eager unpropagated output", fin.current_domain_id));
            // Kernel and propagated slot must be both present or both absent. One without the
            // other is rejected in the respective branch.
            if (fin.propagator_kernel_id == kMissingId) {
                if (prop)
                    return fail_artifact(fmt::format("eager finalization {} has a propagated output but no kernel", j));
                CORVESTA_TRY(
                    check_missing_output_domain(c, "missing eager propagated output", fin.propagated_domain_id));
            } else {
                const PreparedKernelSpec* kernel =
                    CORVESTA_TRY(c.kernel("finalization", fin.propagator_kernel_id, PreparedKernelRole::Finalization));
                if (!prop)
                    return fail_artifact(fmt::format("eager finalization {} applies a kernel without an output", j));
                // The current being finalized takes the place of the left current and its momentum
                // that of the left momentum. There is no second operand and no coupling, hence the
                // zeros and the false.
                CORVESTA_TRY(check_kernel_inputs(*kernel, {w, 0, momentum.width, 0, c.inputs.parameter_count, false}));
                if (kernel->output_arity != w)
                    return fail_artifact(
                        fmt::format("eager finalization kernel {} output width does not match current width",
                                    fin.propagator_kernel_id));
                out.propagated_finalizations.push_back({.value = *prop,
                                                        .selector = fin.propagated_domain_id,
                                                        .workspace = ws,
                                                        .momentum = momentum,
                                                        .kernel_id = fin.propagator_kernel_id,
                                                        .current_id = fin.current_id,
                                                        .unpropagated_value_slot = fin.current_value_slot,
                                                        .propagated_value_slot = fin.propagated_value_slot,
                                                        .momentum_slot = fin.momentum_slot});
            }
        }
        // Each current that receives a contribution in the stage must be finalized in it, and the
        // reverse. An attached but unfinalized current would have no workspace; a finalized but
        // unattached one would be read without having been written.
        if (attached != stage_finalized)
            return fail_artifact(
                fmt::format("eager stage {} attached and finalized current sets differ", stage.stage_index));
        // Workspace offsets follow the order of the finalizations, which are read after the
        // attachments, so the ranges can be filled in only at this point.
        for (auto& att : out.attachments) {
            if (!workspace[att.result_current_id].present)
                return fail_artifact("eager attachment has no stage-local current");
            att.workspace = workspace[att.result_current_id].range;
        }
        const auto by_kernel = [](const auto& a, const auto& b) { return a.kernel_id < b.kernel_id; };
        // Groups equal kernels into runs; the stable sort keeps the plan's order within a run, so
        // the outcome is deterministic. Attachments are not moved, and the ranges stored in the
        // invocations therefore remain valid.
        std::stable_sort(out.invocations.begin(), out.invocations.end(), by_kernel);
        std::stable_sort(out.propagated_finalizations.begin(), out.propagated_finalizations.end(), by_kernel);
        std::fill(seen.begin(), seen.end(), 0);
        // first_write must follow the sorted order and so cannot be set earlier. If the plan lists
        // kernel 7 and then kernel 2, both attached to current 3, kernel 2 now comes first and its
        // attachment gets the flag, while the one of kernel 7 does not.
        for (const auto& inv : out.invocations)
            for (uint64_t a = inv.attachment_start; a < inv.attachment_end; ++a) {
                auto& att = out.attachments[a];
                att.first_write = seen[att.result_current_id] == 0;
                seen[att.result_current_id] = 1;
            }
        for (const auto& fin : out.propagated_finalizations)
            if (seen[fin.current_id] == 0) out.unattached_outputs.push_back(fin.workspace);
        out.workspace_width = offset;
        c.out.stages.push_back(std::move(out));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Closures and initial values

Status build_closures(Context& c) {
    // Resolves the closures into two lists, those evaluated by a kernel and those given by
    // explicit coefficients, and then finds the value slots that no stage fills. It must follow
    // build_stages, because it reads value_stored.
    const EagerPlanV3& p = c.plan;
    const uint64_t domain_count = c.out.selector_domains.members.size();
    for (std::size_t i = 0; i < p.closures.size(); ++i) {
        const auto& closure = p.closures[i];
        const SlotRange left =
            CORVESTA_TRY(slot("eager closure left value", closure.first_value_slot, c.out.value_slots));
        const SlotRange right =
            CORVESTA_TRY(slot("eager closure right value", closure.second_value_slot, c.out.value_slots));
        CORVESTA_TRY(check_reference("eager closure amplitude", closure.amplitude_root_id, c.out.amplitude_count));
        CORVESTA_TRY(check_reference("eager closure selector", closure.selector_domain_id, domain_count));
        const Complex color = CORVESTA_TRY(c.factor("eager closure color factor", closure.color_factor_id));
        // The value is dropped on purpose: the call checks the reference for both kinds of
        // closure. The coupling itself reaches a kernel closure through its coupling ID and not
        // through the factor.
        CORVESTA_TRY(c.factor("eager closure coupling factor", closure.coupling_factor_id));
        const Complex normalization =
            CORVESTA_TRY(c.factor("eager closure normalization factor", closure.kernel_normalization_factor_id));
        CORVESTA_TRY(check_slice("eager direct closure coefficients", closure.coefficient_start,
                                 closure.coefficient_count, p.direct_coefficients.size()));
        if (closure.kernel_id != kMissingId) {
            if (closure.coefficient_count != 0)
                return fail_artifact(fmt::format("eager kernel closure {} also has direct coefficients", i));
            const PreparedKernelSpec* kernel =
                CORVESTA_TRY(c.kernel("closure", closure.kernel_id, PreparedKernelRole::Closure));
            CORVESTA_TRY(check_reference("eager closure coupling", closure.coupling_id, c.out.couplings.size()));
            // The closure row repeats the constant factor of its coupling. The IDs are compared,
            // not the values, so two factor rows with equal numbers still count as a disagreement.
            if (c.inputs.couplings[closure.coupling_id].constant_factor_id != closure.coupling_factor_id)
                return fail_artifact("eager closure coupling factor disagrees with its coupling row");
            const OutputFactorSource output_factor_source =
                CORVESTA_TRY(decode_output_factor_source("eager closure", closure.output_factor_source));
            CORVESTA_TRY(check_kernel_inputs(*kernel, {left.width, right.width, 0, 0, c.inputs.parameter_count, true}));
            // An amplitude is a single complex number, so a closure kernel may have one output
            // component and no more.
            if (kernel->output_arity != 1)
                return fail_artifact(
                    fmt::format("eager closure kernel {} must produce one component", closure.kernel_id));
            const Complex factor = color * normalization;
            if (!finite(factor)) return fail_artifact("eager closure combined factor is not finite");
            c.out.kernel_closures.push_back({.selector = closure.selector_domain_id,
                                             .factor = factor,
                                             .kernel_id = closure.kernel_id,
                                             .left_value_slot = closure.first_value_slot,
                                             .right_value_slot = closure.second_value_slot,
                                             .amplitude_index = closure.amplitude_root_id,
                                             .coupling_id = closure.coupling_id,
                                             .output_factor_source = output_factor_source,
                                             .left_value = left,
                                             .right_value = right});
        } else {
            // A direct closure has no kernel, so a coupling or an output factor would have nothing
            // to act on. An undecodable source fails as well, since an empty optional differs from
            // None.
            if (closure.coupling_id != kMissingId || closure.coefficient_count == 0 ||
                output_factor_source_from(closure.output_factor_source) != OutputFactorSource::None)
                return fail_artifact(fmt::format("eager direct closure {} has inconsistent kernel metadata", i));
            // There is one coefficient per component, so both values must have as many components
            // as there are coefficients.
            if (left.width != closure.coefficient_count || right.width != closure.coefficient_count)
                return fail_artifact(fmt::format("eager direct closure {} component widths do not match", i));
            std::vector<Complex> coefficients;
            for (uint64_t k = 0; k < closure.coefficient_count; ++k) {
                const auto& row = p.direct_coefficients[closure.coefficient_start + k];
                // The coefficient's place in the vector stands for its component from here on, so
                // the rows must come as 0, 1, 2 and so on without gaps.
                if (row.component_index != k)
                    return fail_artifact(
                        fmt::format("eager direct closure {} coefficients are not component ordered", i));
                coefficients.push_back(CORVESTA_TRY(c.factor("eager direct closure coefficient", row.factor_id)));
            }
            // The factor is the color factor alone; the coefficients are carried separately and
            // are not multiplied into it.
            c.out.direct_closures.push_back({.coefficients = std::move(coefficients),
                                             .selector = closure.selector_domain_id,
                                             .factor = color,
                                             .left_value_slot = closure.first_value_slot,
                                             .right_value_slot = closure.second_value_slot,
                                             .amplitude_index = closure.amplitude_root_id,
                                             .left_value = left,
                                             .right_value = right});
        }
    }
    // Sorted before the first-write flags are set, for the same reason as in the stages: the flags
    // describe the final order.
    std::stable_sort(c.out.kernel_closures.begin(), c.out.kernel_closures.end(),
                     [](const KernelClosure& a, const KernelClosure& b) { return a.kernel_id < b.kernel_id; });
    std::vector<std::uint8_t> written(c.out.amplitude_count, 0);
    // Kernel closures are marked before direct ones, so if both kinds feed an amplitude, the flag
    // goes to the first kernel closure. The lists therefore have to be processed in this order for
    // the flags to hold.
    const auto mark = [&](auto& closure) {
        closure.first_write = written[closure.amplitude_index] == 0;
        written[closure.amplitude_index] = 1;
    };
    for (auto& closure : c.out.kernel_closures) mark(closure);
    for (auto& closure : c.out.direct_closures) mark(closure);
    for (uint64_t a = 0; a < c.out.amplitude_count; ++a)
        if (written[a] == 0) c.out.unwritten_amplitudes.push_back(a);
    // Slots without a storing finalization must get their content from elsewhere before a reader
    // uses them. They are listed in ascending slot order, because v counts upward.
    for (uint64_t v = 0; v < c.value_stored.size(); ++v) {
        if (c.value_stored[v] != 0) continue;
        if (!fits_u32(v)) return fail_artifact("eager value slot exceeds u32");
        c.out.initial_value_slots.push_back(CORVESTA_TRY(slot("eager initial value", v, c.out.value_slots)));
    }
    return {};
}

}  // namespace

std::string_view prepared_kernel_role_name(PreparedKernelRole role) noexcept {
    switch (role) {
        case PreparedKernelRole::Vertex: return "Vertex";
        case PreparedKernelRole::Finalization: return "Finalization";
        case PreparedKernelRole::Closure: return "Closure";
    }
    // Reached for a number that was cast to the enum without matching an enumerator, so an error
    // message can still be built for it.
    return "Unknown";
}

// Text of an input for error messages, indexed by the raw role number; the order of the names must
// therefore stay in step with the role values. Coupling roles are shown without a value because
// theirs carries no meaning.
std::string show_input_descriptor(const PreparedKernelInputBinding& input) {
    static constexpr std::string_view kNames[] = {
        "FirstCurrentComponent", "SecondCurrentComponent", "FirstMomentumComponent", "SecondMomentumComponent",
        "CouplingReal",          "CouplingImag",           "ModelParameter"};
    if (is_coupling_input(input_role(input))) return std::string(kNames[input.role]);
    // Role 6 with value 12 is shown as ModelParameter(12). A role beyond the table, such as 9 with
    // value 3, becomes Unknown9(3) instead of reading past the array.
    if (input.role < std::size(kNames)) return fmt::format("{}({})", kNames[input.role], input.value);
    return fmt::format("Unknown{}({})", input.role, input.value);
}

// Turns component counts into ranges by a running sum. The counts 4, 1, 4 give the offsets 0, 4, 5
// and the total 9; an empty list gives no slots and the total 0.
Result<SlotLayout> build_slot_layout(std::string_view kind, std::span<const std::uint64_t> counts) {
    SlotLayout layout;
    try {
        layout.slots.reserve(counts.size());
    } catch (const std::bad_alloc& e) {
        // The count comes from the plan's tables, so failing to reserve that much memory is
        // reported as an artifact error and does not leave the function as an exception.
        return fail_artifact(fmt::format("could not reserve eager {} slot layout: {}", kind, e.what()));
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) return fail_artifact(fmt::format("eager {} slot {} has zero components", kind, i));
        // The slot is stored before the sum is advanced, as the total so far is the offset of this
        // slot.
        layout.slots.push_back({layout.total, counts[i]});
        const auto total = checked_add(layout.total, counts[i]);
        if (!total) return fail_artifact(fmt::format("eager {} component layout overflows usize", kind));
        layout.total = *total;
    }
    return layout;
}

// Expands the flat membership list into one sorted member list per domain and checks it against
// the reduction groups. It enforces the properties SelectorProver counts on: unique members, known
// groups and distinct group IDs.
Result<EagerSelectorDomainTable> build_selector_domain_table(std::span<const EagerPlanSelectorDomainRow> domains,
                                                             std::span<const std::uint32_t> memberships,
                                                             std::span<const EagerPlanReductionGroupRow> groups) {
    if (domains.empty()) return fail_artifact("eager selector-domain table is empty");
    EagerSelectorDomainTable table;
    table.coherent_group_ids.reserve(groups.size());
    for (const auto& g : groups) table.coherent_group_ids.push_back(g.group_id);
    // Sorting serves the duplicate check and the binary searches below. It also means that a
    // position in this list need not be the group's position in the reduction table.
    std::sort(table.coherent_group_ids.begin(), table.coherent_group_ids.end());
    if (std::adjacent_find(table.coherent_group_ids.begin(), table.coherent_group_ids.end()) !=
        table.coherent_group_ids.end())
        return fail_artifact("eager reduction groups repeat coherent group IDs");
    std::set<std::vector<uint32_t>> earlier;
    bool has_empty = false;
    uint64_t m = 0;
    for (std::size_t d = 0; d < domains.size(); ++d) {
        const auto& row = domains[d];
        // Domains must follow one another in the membership list: if domain 0 has 2 members,
        // domain 1 must start at 2. An empty domain starts where the next one starts too.
        if (row.member_start != m) return fail_artifact(fmt::format("eager selector domain {} is not contiguous", d));
        const auto members_end = checked_add(row.member_start, row.member_count);
        if (!members_end) return fail_artifact("eager selector membership range overflows");
        const uint64_t end = *members_end;
        if (end > memberships.size()) return fail_artifact("eager selector domain exceeds its membership table");
        std::vector<uint32_t> members(memberships.begin() + static_cast<std::ptrdiff_t>(row.member_start),
                                      memberships.begin() + static_cast<std::ptrdiff_t>(end));
        // Strictly ascending order excludes repeats and gives a set a single spelling, so that
        // equal domains can be recognized by comparing vectors.
        for (std::size_t k = 1; k < members.size(); ++k)
            if (members[k] <= members[k - 1])
                return fail_artifact(fmt::format("eager selector domain {} is not sorted and unique", d));
        for (const uint32_t member : members)
            if (!std::binary_search(table.coherent_group_ids.begin(), table.coherent_group_ids.end(), member))
                return fail_artifact(fmt::format("eager selector domain references unknown coherent group {}", member));
        // A copy goes into the set before the vector is moved into the table. Since a domain may
        // appear once, its ID identifies the set of groups.
        if (!earlier.insert(members).second)
            return fail_artifact(fmt::format("eager selector domain {} duplicates an earlier domain", d));
        // An empty domain is required because an output that is not stored must still name a
        // domain, and check_missing_output_domain accepts only an empty one.
        has_empty = has_empty || members.empty();
        table.members.push_back(std::move(members));
        m = end;
    }
    if (m != memberships.size() || !has_empty)
        return fail_artifact("eager selector domains do not exactly cover memberships and an empty domain");
    return table;
}

// Entry point of the layout. The passes below depend on each other, so a new step has to go after
// those that fill what it reads. The plan and the inputs are only read.
Result<EagerExecutablePlan> lay_out_eager_plan_v3(const EagerPlanV3& plan, const EagerPlanLayoutInputs& inputs) {
    // Aggregate initialization in member order: the six empty braces stand for the vectors and the
    // result, and must be kept in step with the fields of Context.
    Context c{plan, inputs, {}, {}, {}, {}, {}, {}};
    std::vector<std::uint64_t> value_counts, momentum_counts;
    const std::vector<std::uint64_t> current_counts = CORVESTA_TRY(check_layouts(c, value_counts, momentum_counts));
    // An internal error rather than an artifact error: the couplings in the inputs come from the
    // caller, so a different count does not show that the plan is bad.
    if (inputs.couplings.size() != plan.couplings.size())
        return fail_internal("projected eager couplings do not match the plan's coupling table");
    // Needed by the selector proof, the stages and the closures, which take the number of domains
    // from it.
    c.out.selector_domains = CORVESTA_TRY(
        build_selector_domain_table(plan.selector_domains, plan.selector_memberships, plan.reduction_groups));
    // The slot tables must exist before build_stages and build_closures, which copy ranges out of
    // them into their records.
    SlotLayout values = CORVESTA_TRY(build_slot_layout("value", value_counts));
    SlotLayout momenta = CORVESTA_TRY(build_slot_layout("momentum", momentum_counts));
    SlotLayout currents = CORVESTA_TRY(build_slot_layout("current", current_counts));
    c.out.value_slots = std::move(values.slots);
    c.out.value_component_count = values.total;
    c.out.momentum_slots = std::move(momenta.slots);
    c.out.momentum_component_count = momenta.total;
    c.out.current_slots = std::move(currents.slots);
    c.out.current_component_count = currents.total;
    c.out.parameter_count = inputs.parameter_count;
    std::unordered_map<std::uint32_t, std::uint32_t> group_positions;
    CORVESTA_TRY(build_couplings(c));
    // Gives prove_selectors the owner of each amplitude.
    CORVESTA_TRY(build_reductions(c, group_positions));
    CORVESTA_TRY(prove_selectors(c));
    // Fills value_stored, without which build_closures would not list any initial value slots.
    CORVESTA_TRY(build_stages(c));
    CORVESTA_TRY(build_closures(c));
    return std::move(c.out);
}

// Adds up consecutive blocks of block_size values and returns one total per block. With a nonzero
// block size the number of totals follows from the values and point_count is not consulted: values
// 1, 2, 3, 4 and block size 2 give 3 and 7.
std::vector<double> sum_resolved_point_totals(std::span<const double> values, std::uint64_t block_size,
                                              std::uint64_t point_count) {
    // Without values per point there is nothing to divide the list by, so point_count decides the
    // length and each total is zero.
    if (block_size == 0) return std::vector<double>(point_count, 0.0);
    std::vector<double> totals;
    totals.reserve(values.size() / block_size);
    for (std::size_t b = 0; b + block_size <= values.size(); b += block_size) {
        // Negative zero is the neutral element of IEEE addition: a block holding just -0.0 keeps
        // its sign, whereas starting from +0.0 would turn it into +0.0. Other sums are unaffected.
        double sum = -0.0;
        for (std::size_t k = 0; k < block_size; ++k) sum += values[b + k];
        totals.push_back(sum);
    }
    return totals;
}

}  // namespace corvesta::eager_plan
