#include "core/engine/eager_plan/source_inputs.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "core/engine/vocabulary/source_rows.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_plan {
namespace {

// The slot of a leg no group (or slot) reads yet.
constexpr std::uint64_t kUnreadLeg = kU64Max;

using generic_plan::GenericSourceRecordManifest;

// The fields two sources must share to compute the same wave function; the
// phase is compared by its bits, so 0.0 and -0.0 differ.
using SourceKey = std::tuple<std::string, std::uint64_t, std::uint8_t, std::uint64_t, std::int32_t, std::int32_t,
                             std::uint8_t, std::uint8_t, std::uint64_t, std::uint64_t, std::int32_t, std::int32_t>;

SourceKey key_of(const GenericSourceRecordManifest& s) {
    const auto& ir = s.source_ir;
    return {s.source_kind,
            s.leg_label,
            static_cast<std::uint8_t>(ir.wavefunction_family),
            ir.component_dimension,
            ir.identity.pdg_label,
            ir.identity.anti_pdg_label,
            static_cast<std::uint8_t>(ir.identity.orientation),
            static_cast<std::uint8_t>(s.applied_crossing.momentum_transform ==
                                      generic_plan::GenericMomentumTransform::NegateFourMomentum),
            std::bit_cast<std::uint64_t>(s.applied_crossing.phase[0]),
            std::bit_cast<std::uint64_t>(s.applied_crossing.phase[1]),
            s.source_helicity,
            s.chirality};
}

}  // namespace

Result<EagerSourceSchedule> build_eager_source_schedule(std::span<const GenericSourceRecordManifest> sources,
                                                        std::uint64_t value_components) {
    EagerSourceSchedule schedule;
    std::map<SourceKey, std::size_t> groups;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& s = sources[i];
        const std::uint64_t start = s.value_slot.component_start, stop = s.value_slot.component_stop;
        if (stop > value_components || start > stop || stop - start != s.dimension)
            return fail_artifact(fmt::format("eager source {} has an invalid value-slot range", s.source_id));
        const std::uint64_t width = stop - start;
        const auto [it, inserted] = groups.try_emplace(key_of(s), schedule.groups.size());
        if (inserted) {
            schedule.groups.push_back({{start}, i, width});
        } else {
            auto& group = schedule.groups[it->second];
            if (group.width != width) return fail_internal("equivalent eager sources have inconsistent dimensions");
            group.member_starts.push_back(start);
        }
        schedule.max_width = std::max(schedule.max_width, width);
    }
    return schedule;
}

engine::GenericSourceDescriptor eager_source_descriptor(const helicity_lane::ResolvedExternalSource& resolved) {
    return engine::generic_source_descriptor(resolved);
}

namespace {

using Clock = std::chrono::steady_clock;
struct FillMarks {
    Clock::time_point before_sources, after_sources, before_momenta, after_momenta;
};

// Points are filled a block at a time, every group (or slot) over the whole
// block before the next: the block's momenta stay in the first-level cache
// while each wave function is evaluated for all of its points, and the
// checks that do not depend on the point are made once per batch.
constexpr std::uint64_t kFillBlockPoints = 256;

// Leg `leg` of point p of a flat batch without an input crossing: the data
// are four binary64 per leg, point-major, and the batch's shape was checked
// when it was made, so every leg below the leg count is present.
struct FlatLegs {
    const double* values = nullptr;
    std::uint64_t legs = 0;
    bool read(std::uint64_t p, std::uint64_t leg, engine::FourMomentum& out) const {
        const double* q = values + (p * legs + leg) * 4;
        out = {q[0], q[1], q[2], q[3]};
        return true;
    }
    // Leg `leg` of points [first, first + n) as four rows `stride` apart:
    // the points are read in pairs and transposed two components at a time.
    void read_rows(std::uint64_t leg, std::uint64_t first, std::uint64_t n, std::uint64_t stride, double* to) const {
        using Pair = double __attribute__((vector_size(16)));
        using Index = long long __attribute__((vector_size(16)));
        const std::uint64_t step = legs * 4;
        const double* q = values + (first * legs + leg) * 4;
        std::uint64_t p = 0;
        for (; p + 2 <= n; p += 2, q += 2 * step) {
            for (std::size_t c = 0; c < 4; c += 2) {
                Pair a, b;
                std::memcpy(&a, q + c, sizeof a);
                std::memcpy(&b, q + step + c, sizeof b);
                const Pair low = __builtin_shuffle(a, b, Index{0, 2});
                const Pair high = __builtin_shuffle(a, b, Index{1, 3});
                std::memcpy(to + c * stride + p, &low, sizeof low);
                std::memcpy(to + (c + 1) * stride + p, &high, sizeof high);
            }
        }
        for (; p < n; ++p, q += step)
            for (std::size_t c = 0; c < 4; ++c) to[c * stride + p] = q[c];
    }
};

// Any other form, through the point's view.
template <class PointView>
struct ViewLegs {
    PointView point;
    bool read(std::uint64_t p, std::uint64_t leg, engine::FourMomentum& out) const {
        const auto m = point(p).leg(leg);
        if (!m) return false;
        out = *m;
        return true;
    }
};

// The fills point by point, in the order that fixes which failure a batch
// reports: a block fill that meets any failure is redone this way, so that
// the error and the values written before it are those of a point-ordered
// fill.
template <class PointView>
Status fill_sources_by_point(std::uint64_t points, PointView point, EagerInputBuffers& buffers,
                             std::span<const engine::GenericSourceDescriptor> descriptors) {
    const EagerSourceSchedule& schedule = *buffers.schedule;
    for (std::uint64_t p = 0; p < points; ++p) {
        const engine::MomentumPointView view = point(p);
        for (std::size_t g = 0; g < schedule.groups.size(); ++g) {
            const EagerSourceGroup& group = schedule.groups[g];
            const std::span<std::complex<double>> scratch(buffers.scratch.data(), group.width);
            CORVESTA_TRY(engine::evaluate_generic_source_wavefunction(descriptors[g], view, scratch));
            for (const std::uint64_t start : group.member_starts)
                for (std::uint64_t r = 0; r < group.width; ++r) buffers.values[(start + r) * points + p] = scratch[r];
        }
    }
    return {};
}

template <class PointView>
Status fill_momenta_by_point(const EagerInputLayout& layout, std::uint64_t points, PointView point,
                             EagerInputBuffers& buffers) {
    for (std::uint64_t p = 0; p < points; ++p) {
        const engine::MomentumPointView view = point(p);
        for (const auto& slot : layout.momentum_slots) {
            if (slot.component_stop > layout.momentum_components || slot.component_start > slot.component_stop ||
                slot.component_stop - slot.component_start != 4)
                return fail_invalid_argument(
                    fmt::format("generic momentum slot {} has an invalid component range", slot.momentum_slot_id));
            engine::FourMomentum sum{0.0, 0.0, 0.0, 0.0};
            for (const std::uint64_t label : slot.external_labels) {
                if (label == 0) return fail_invalid_argument("generic momentum labels are one-based");
                const std::uint64_t leg = label - 1;
                if (leg >= layout.leg_count || leg >= layout.incoming.size())
                    return fail_invalid_argument(fmt::format(
                        "generic momentum slot {} refers to unknown external label {}", slot.momentum_slot_id, label));
                const auto momentum = view.leg(leg);
                if (!momentum) return fail_integrity("validated eager momentum view is missing an external leg");
                for (int c = 0; c < 4; ++c) {
                    if (layout.incoming[leg] != 0) sum[c] -= (*momentum)[c];
                    else sum[c] += (*momentum)[c];
                }
            }
            for (std::uint64_t c = 0; c < 4; ++c) buffers.momenta[(slot.component_start + c) * points + p] = sum[c];
        }
    }
    return {};
}

// Legs `used` of points [first, first + n) into rows: component c of leg
// used[l] at point first + p is rows[(4 l + c) × stride + p]. False when
// some leg cannot be read.
template <class Legs>
bool read_leg_rows(const Legs& legs, std::span<const std::uint64_t> used, std::uint64_t first, std::uint64_t n,
                   std::uint64_t stride, double* rows) {
    if constexpr (requires { legs.read_rows(0, 0, 0, 0, rows); }) {
        // A flat batch holds every leg of every point: nothing to refuse.
        for (std::size_t l = 0; l < used.size(); ++l) legs.read_rows(used[l], first, n, stride, rows + l * 4 * stride);
        return true;
    }
    for (std::size_t l = 0; l < used.size(); ++l) {
        double* to = rows + l * 4 * stride;
        for (std::uint64_t p = 0; p < n; ++p) {
            engine::FourMomentum m;
            if (!legs.read(first + p, used[l], m)) return false;
            for (std::size_t c = 0; c < 4; ++c) to[c * stride + p] = m[c];
        }
    }
    return true;
}

// The block fill of the sources; false when some point fails (the caller
// then redoes the fill point by point for its error). Each block's legs are
// first laid out one row per component, then every group's wave function is
// computed over the whole block by the host's row fill and copied to the
// group's members.
template <class Legs>
bool fill_sources_by_block(const EagerInputLayout& layout, std::uint64_t points, const Legs& legs,
                           EagerInputBuffers& buffers, std::span<const engine::GenericSourceDescriptor> descriptors) {
    if (points == 0) return true;  // nothing is evaluated, so nothing can fail
    const EagerSourceSchedule& schedule = *buffers.schedule;
    // The value rows of the groups' members, flattened: component r of
    // member m of group g is the row rows[offsets[g] + m * width + r].
    std::vector<std::complex<double>*> rows;
    std::vector<std::size_t> offsets;
    offsets.reserve(schedule.groups.size() + 1);
    // The legs some group reads, each with its place among the leg rows.
    std::vector<std::uint64_t>& leg_slot = buffers.leg_slots;
    std::vector<std::uint64_t>& used_legs = buffers.used_legs;
    leg_slot.assign(layout.leg_count, kUnreadLeg);
    used_legs.clear();
    for (std::size_t g = 0; g < schedule.groups.size(); ++g) {
        const EagerSourceGroup& group = schedule.groups[g];
        const engine::GenericSourceDescriptor& d = descriptors[g];
        // What the wave-function evaluation would refuse at every point.
        if (d.leg_index >= layout.leg_count || engine::generic_source_component_count(d.kind) != group.width)
            return false;
        if (leg_slot[d.leg_index] == kUnreadLeg) {
            leg_slot[d.leg_index] = used_legs.size();
            used_legs.push_back(d.leg_index);
        }
        offsets.push_back(rows.size());
        for (const std::uint64_t start : group.member_starts)
            for (std::uint64_t r = 0; r < group.width; ++r)
                rows.push_back(buffers.values.data() + (start + r) * points);
    }
    offsets.push_back(rows.size());
    const std::uint64_t block = std::min(points, kFillBlockPoints);
    std::vector<double>& leg_rows = buffers.leg_rows;
    if (leg_rows.size() < used_legs.size() * 4 * block) leg_rows.resize(used_legs.size() * 4 * block);
    // One block of the wave function, then copied to every member (members
    // may share rows; the later one is written last, as point by point).
    std::vector<std::complex<double>>& block_values = buffers.block_values;
    if (block_values.size() < schedule.max_width * block) block_values.resize(schedule.max_width * block);
    std::vector<std::complex<double>*>& out = buffers.block_rows;
    out.resize(schedule.max_width);
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = block_values.data() + r * block;
    std::vector<std::complex<double>*> direct(schedule.max_width);
    const engine::SourceRowKernels& kernels = engine::active_source_row_kernels();
    for (std::uint64_t first = 0; first < points; first += kFillBlockPoints) {
        const std::uint64_t last = std::min(points, first + kFillBlockPoints), n = last - first;
        if (!read_leg_rows(legs, used_legs, first, n, block, leg_rows.data())) return false;
        for (std::size_t g = 0; g < schedule.groups.size(); ++g) {
            const EagerSourceGroup& group = schedule.groups[g];
            const engine::GenericSourceDescriptor& d = descriptors[g];
            const double* leg = leg_rows.data() + leg_slot[d.leg_index] * 4 * block;
            const engine::SourceLegRows leg_view{{leg, leg + block, leg + 2 * block, leg + 3 * block}};
            std::complex<double>* const* const member_rows = rows.data() + offsets[g];
            const std::size_t members = group.member_starts.size(), width = group.width;
            if (members == 1) {
                // A group of one source is computed straight into its rows.
                for (std::size_t r = 0; r < width; ++r) direct[r] = member_rows[r] + first;
                if (!kernels.fill(d, leg_view, n, direct.data())) return false;
                continue;
            }
            if (!kernels.fill(d, leg_view, n, out.data())) return false;
            for (std::size_t k = 0; k < members; ++k)
                for (std::size_t r = 0; r < width; ++r)
                    std::memcpy(member_rows[k * width + r] + first, out[r], n * sizeof(std::complex<double>));
        }
    }
    return true;
}

template <class Legs>
bool fill_momenta_by_block(const EagerInputLayout& layout, std::uint64_t points, const Legs& legs,
                           EagerInputBuffers& buffers) {
    if (points == 0) return true;  // no slot is looked at without a point
    // Every slot's range and labels are checked before any point is read.
    for (const auto& slot : layout.momentum_slots) {
        if (slot.component_stop > layout.momentum_components || slot.component_start > slot.component_stop ||
            slot.component_stop - slot.component_start != 4)
            return false;
        for (const std::uint64_t label : slot.external_labels)
            if (label == 0 || label - 1 >= layout.leg_count || label - 1 >= layout.incoming.size()) return false;
    }
    // Each slot's legs with their signs, read once per batch, and the legs
    // any slot reads, each with its place among the leg rows.
    struct Term {
        std::uint64_t row = 0;
        bool incoming = false;
    };
    std::vector<std::uint64_t>& leg_slot = buffers.leg_slots;
    std::vector<std::uint64_t>& used_legs = buffers.used_legs;
    leg_slot.assign(layout.leg_count, kUnreadLeg);
    used_legs.clear();
    std::vector<Term> terms;
    std::vector<std::size_t> term_offsets{0};
    for (const auto& slot : layout.momentum_slots) {
        for (const std::uint64_t label : slot.external_labels) {
            const std::uint64_t leg = label - 1;
            if (leg_slot[leg] == kUnreadLeg) {
                leg_slot[leg] = used_legs.size();
                used_legs.push_back(leg);
            }
            terms.push_back({leg_slot[leg], layout.incoming[leg] != 0});
        }
        term_offsets.push_back(terms.size());
    }
    const std::uint64_t block = std::min(points, kFillBlockPoints);
    std::vector<double>& leg_rows = buffers.leg_rows;
    if (leg_rows.size() < used_legs.size() * 4 * block) leg_rows.resize(used_legs.size() * 4 * block);
    for (std::uint64_t first = 0; first < points; first += kFillBlockPoints) {
        const std::uint64_t last = std::min(points, first + kFillBlockPoints), n = last - first;
        if (!read_leg_rows(legs, used_legs, first, n, block, leg_rows.data())) return false;
        for (std::size_t j = 0; j < layout.momentum_slots.size(); ++j) {
            double* rows = buffers.momenta.data() + layout.momentum_slots[j].component_start * points + first;
            const std::span<const Term> slot_terms(terms.data() + term_offsets[j],
                                                   term_offsets[j + 1] - term_offsets[j]);
            // Each component's sum starts at +0 and takes the legs in the
            // slot's order, as the point-by-point sum does.
            for (std::uint64_t c = 0; c < 4; ++c) {
                double* to = rows + c * points;
                const auto row = [&](const Term& t) { return leg_rows.data() + (4 * t.row + c) * block; };
                // One leg or two, the common slots, in one pass each.
                if (slot_terms.size() == 1) {
                    const double* a = row(slot_terms[0]);
                    if (slot_terms[0].incoming)
                        for (std::uint64_t p = 0; p < n; ++p) to[p] = 0.0 - a[p];
                    else
                        for (std::uint64_t p = 0; p < n; ++p) to[p] = 0.0 + a[p];
                    continue;
                }
                if (slot_terms.size() == 2 && slot_terms[0].incoming == slot_terms[1].incoming) {
                    const double* a = row(slot_terms[0]);
                    const double* b = row(slot_terms[1]);
                    if (slot_terms[0].incoming)
                        for (std::uint64_t p = 0; p < n; ++p) to[p] = (0.0 - a[p]) - b[p];
                    else
                        for (std::uint64_t p = 0; p < n; ++p) to[p] = (0.0 + a[p]) + b[p];
                    continue;
                }
                std::fill_n(to, n, 0.0);
                for (const Term& t : slot_terms) {
                    const double* from = row(t);
                    if (t.incoming)
                        for (std::uint64_t p = 0; p < n; ++p) to[p] -= from[p];
                    else
                        for (std::uint64_t p = 0; p < n; ++p) to[p] += from[p];
                }
            }
        }
    }
    return true;
}

// What every fill of a batch does before it reads a point: the sizes
// checked (and the batch buffers sized, for the batch-wide fill), the
// source schedule built once, each group's descriptor resolved.
Status prepare_source_groups(const EagerInputLayout& layout, std::uint64_t points, EagerInputBuffers& buffers,
                             std::vector<engine::GenericSourceDescriptor>& descriptors, bool size_buffers) {
    const auto value_size = checked_mul(points, layout.value_components);
    if (!value_size) return fail_invalid_argument("eager value input overflows");
    const auto momentum_size = checked_mul(points, layout.momentum_components);
    if (!momentum_size) return fail_invalid_argument("eager momentum input overflows");
    if (size_buffers) {
        buffers.values.resize(*value_size);
        buffers.momenta.resize(*momentum_size);
    }
    if (!buffers.schedule)
        buffers.schedule = CORVESTA_TRY(build_eager_source_schedule(layout.sources, layout.value_components));
    const EagerSourceSchedule& schedule = *buffers.schedule;
    buffers.scratch.resize(schedule.max_width);

    // Each group's descriptor is resolved once per batch; the resolution
    // depends on the record, the legs and the masses, not on the point.
    static const physics::SourceMassTable kNoMasses;
    const physics::SourceMassTable& masses = layout.masses != nullptr ? *layout.masses : kNoMasses;
    std::vector<physics::GenericSourceState> states(schedule.groups.size());
    descriptors.clear();
    descriptors.reserve(schedule.groups.size());
    for (std::size_t g = 0; g < schedule.groups.size(); ++g) {
        const EagerSourceGroup& group = schedule.groups[g];
        if (group.source_index >= layout.sources.size())
            return fail_internal("eager source schedule names an absent representative source");
        if (group.width > buffers.scratch.size())
            return fail_internal("eager source group is wider than the source scratch row");
        // The value rows are written at these starts: a schedule kept from a
        // wider layout would write past the value buffer.
        for (const std::uint64_t start : group.member_starts)
            if (start > layout.value_components || group.width > layout.value_components - start)
                return fail_internal("eager source schedule names a value range beyond the layout");
        const GenericSourceRecordManifest& source = layout.sources[group.source_index];
        states[g] = {source.source_helicity, source.chirality, std::int32_t{0}};
        const auto resolved = CORVESTA_TRY(
            helicity_lane::resolve_generic_external_source(source, states[g], layout.leg_count, masses, group.width));
        descriptors.push_back(eager_source_descriptor(resolved));
    }
    return {};
}

// Both fills: `point(p)` is the momentum view of point p, `legs` reads leg
// k of point p (the same values).
template <class PointView, class Legs>
Status fill_inputs(const EagerInputLayout& layout, std::uint64_t points, PointView point, const Legs& legs,
                   EagerInputBuffers& buffers, FillMarks& marks) {
    std::vector<engine::GenericSourceDescriptor> descriptors;
    CORVESTA_TRY(prepare_source_groups(layout, points, buffers, descriptors, true));
    marks.before_sources = Clock::now();
    if (!fill_sources_by_block(layout, points, legs, buffers, descriptors))
        CORVESTA_TRY(fill_sources_by_point(points, point, buffers, descriptors));
    marks.after_sources = Clock::now();
    marks.before_momenta = Clock::now();
    if (!fill_momenta_by_block(layout, points, legs, buffers))
        CORVESTA_TRY(fill_momenta_by_point(layout, points, point, buffers));
    marks.after_momenta = Clock::now();
    return {};
}

}  // namespace

Status fill_eager_inputs(const EagerInputLayout& layout, const engine::MomentumBatch& batch,
                         EagerInputBuffers& buffers) {
    if (batch.leg_count() != layout.leg_count)
        return fail_invalid_argument(
            fmt::format("eager momentum input has {} external legs, expected {}", batch.leg_count(), layout.leg_count));
    FillMarks marks;
    const auto point = [&](std::uint64_t p) { return batch.point(p); };
    if (batch.is_flat() && !batch.crossing())
        return fill_inputs(layout, batch.point_count(), point, FlatLegs{batch.values().data(), batch.leg_count()},
                           buffers, marks);
    return fill_inputs(layout, batch.point_count(), point, ViewLegs<decltype(point)>{point}, buffers, marks);
}

namespace {

// What both forms of batch share: the checks, groups, passes and slot terms
// of the tile fill, the momenta read from `momenta` (flat) or `point_legs`.
Result<bool> prepare_tile_fill(const EagerInputLayout& layout, std::uint64_t points, const double* momenta,
                               std::span<const std::vector<engine::FourMomentum>> point_legs,
                               EagerInputBuffers& buffers, EagerTileFill& fill) {
    fill.schedule = nullptr;
    CORVESTA_TRY(prepare_source_groups(layout, points, buffers, fill.descriptors, false));
    const EagerSourceSchedule& schedule = *buffers.schedule;
    fill.layout = &layout;
    fill.momenta = momenta;
    fill.point_legs = point_legs;
    fill.points = points;
    fill.group_leg_rows.clear();
    fill.used_legs.clear();
    fill.terms.clear();
    fill.term_offsets.assign(1, 0);
    std::vector<std::uint64_t> leg_slot(layout.leg_count, kUnreadLeg);
    const auto leg_row = [&](std::uint64_t leg) {
        if (leg_slot[leg] == kUnreadLeg) {
            leg_slot[leg] = fill.used_legs.size();
            fill.used_legs.push_back(leg);
        }
        return leg_slot[leg];
    };
    fill.value_covered.assign(layout.value_components, 0);
    for (std::size_t g = 0; g < schedule.groups.size(); ++g) {
        const EagerSourceGroup& group = schedule.groups[g];
        const engine::GenericSourceDescriptor& d = fill.descriptors[g];
        // What the wave-function evaluation would refuse at every point.
        if (d.leg_index >= layout.leg_count || engine::generic_source_component_count(d.kind) != group.width)
            return false;
        fill.group_leg_rows.push_back(leg_row(d.leg_index));
        // The schedule's ranges were checked against the layout above; a
        // component two members write is left to the batch-wide fill,
        // whose order says which one it keeps.
        for (const std::uint64_t start : group.member_starts)
            for (std::uint64_t r = 0; r < group.width; ++r) {
                if (fill.value_covered[start + r] != 0) return false;
                fill.value_covered[start + r] = 1;
            }
    }
    // Two helicities of one leg that the row fill can take in one pass are
    // filled together (their rows are disjoint, so the order of the groups
    // does not matter).
    fill.passes.clear();
    std::vector<std::uint8_t> paired(schedule.groups.size(), 0);
    for (std::size_t g = 0; g < schedule.groups.size(); ++g) {
        if (paired[g] != 0) continue;
        EagerTileFill::Pass pass{g, SIZE_MAX};
        for (std::size_t h = g + 1; h < schedule.groups.size() && pass.second == SIZE_MAX; ++h)
            if (paired[h] == 0 && fill.descriptors[h].leg_index == fill.descriptors[g].leg_index &&
                fill.group_leg_rows[h] == fill.group_leg_rows[g] &&
                engine::source_rows_share_pass(fill.descriptors[g], fill.descriptors[h])) {
                pass.second = h;
                paired[h] = 1;
            }
        fill.passes.push_back(pass);
    }
    fill.term_subtract.clear();
    fill.momentum_covered.assign(layout.momentum_components, 0);
    for (const auto& slot : layout.momentum_slots) {
        if (slot.component_stop > layout.momentum_components || slot.component_start > slot.component_stop ||
            slot.component_stop - slot.component_start != 4)
            return false;
        for (const std::uint64_t label : slot.external_labels) {
            if (label == 0 || label - 1 >= layout.leg_count || label - 1 >= layout.incoming.size()) return false;
            fill.terms.push_back({leg_row(label - 1), layout.incoming[label - 1] != 0});
            fill.term_subtract.push_back(layout.incoming[label - 1] != 0 ? 1 : 0);
        }
        fill.term_offsets.push_back(fill.terms.size());
        for (std::uint64_t c = slot.component_start; c < slot.component_stop; ++c) {
            if (fill.momentum_covered[c] != 0) return false;
            fill.momentum_covered[c] = 1;
        }
    }
    fill.schedule = &schedule;
    return true;
}

}  // namespace

Result<bool> prepare_eager_tile_fill(const EagerInputLayout& layout, const engine::MomentumBatch& batch,
                                     EagerInputBuffers& buffers, EagerTileFill& fill) {
    fill.schedule = nullptr;
    // The batch-wide fill refuses a leg count that differs before anything
    // else, and reads any other form of batch through its point views.
    if (batch.leg_count() != layout.leg_count || !batch.is_flat() || batch.crossing() || batch.point_count() == 0)
        return false;
    return prepare_tile_fill(layout, batch.point_count(), batch.values().data(), {}, buffers, fill);
}

Result<bool> prepare_eager_tile_fill_points(const EagerInputLayout& layout,
                                            std::span<const std::vector<engine::FourMomentum>> points,
                                            std::uint64_t point_count, EagerInputBuffers& buffers,
                                            EagerTileFill& fill) {
    fill.schedule = nullptr;
    if (point_count == 0 || point_count > points.size()) return false;
    // A point short of a leg is left to the batch-wide fill, which names
    // the source or slot that misses it.
    for (std::uint64_t p = 0; p < point_count; ++p)
        if (points[p].size() < layout.leg_count) return false;
    return prepare_tile_fill(layout, point_count, nullptr, points, buffers, fill);
}

bool eager_tile_targets_covered(const EagerTileFill& fill, const EagerTileTargets& targets) {
    if (fill.layout == nullptr || fill.schedule == nullptr) return false;
    const std::uint64_t values = fill.layout->value_components, momenta = fill.layout->momentum_components;
    if (targets.value_real.size() != values || targets.value_imaginary.size() != values ||
        targets.momentum_real.size() != momenta || targets.momentum_imaginary.size() != momenta)
        return false;
    for (std::uint64_t v = 0; v < values; ++v)
        if ((targets.value_real[v] != nullptr || targets.value_imaginary[v] != nullptr) &&
            (fill.value_covered[v] == 0 || targets.value_real[v] == nullptr || targets.value_imaginary[v] == nullptr))
            return false;
    for (std::uint64_t c = 0; c < momenta; ++c)
        if (targets.momentum_imaginary[c] != nullptr && targets.momentum_real[c] == nullptr) return false;
    for (std::uint64_t c = 0; c < momenta; ++c)
        if (targets.momentum_real[c] != nullptr && fill.momentum_covered[c] == 0) return false;
    return true;
}

namespace {

// Points first + t (or indices[t]) for t below count into the tile's leg
// rows, one row of `count` points per component.
void load_tile_legs(EagerTileFill& fill, std::uint64_t first, std::uint64_t count, const std::uint64_t* indices) {
    const std::uint64_t stride = count, legs = fill.layout->leg_count;
    if (fill.leg_rows.size() < fill.used_legs.size() * 4 * stride)
        fill.leg_rows.resize(fill.used_legs.size() * 4 * stride);
    for (std::size_t l = 0; l < fill.used_legs.size(); ++l) {
        const std::uint64_t leg = fill.used_legs[l];
        double* to = fill.leg_rows.data() + l * 4 * stride;
        if (fill.momenta != nullptr && indices == nullptr) {
            engine::active_source_row_kernels().leg_rows(fill.momenta, legs, leg, first, count, stride, to);
            continue;
        }
        for (std::uint64_t t = 0; t < count; ++t) {
            const std::uint64_t p = indices != nullptr ? indices[t] : first + t;
            const double* q =
                fill.momenta != nullptr ? fill.momenta + (p * legs + leg) * 4 : fill.point_legs[p][leg].data();
            for (std::size_t c = 0; c < 4; ++c) to[c * stride + t] = q[c];
        }
    }
}

bool fill_tile_sources(EagerTileFill& fill, std::uint64_t count, const EagerTileTargets& targets) {
    const EagerSourceSchedule& schedule = *fill.schedule;
    const engine::SourceRowKernels& kernels = engine::active_source_row_kernels();
    const std::uint64_t stride = count;
    // Each pass's wave functions straight into the rows of each group's
    // first loaded member (a spare row where that member is not loaded),
    // then copied to the group's other loaded members.
    const std::uint64_t width_limit = schedule.max_width;
    if (fill.spare.size() < 4 * width_limit * stride) fill.spare.resize(4 * width_limit * stride);
    fill.spare_rows.resize(4 * width_limit);
    const auto lead_rows = [&](std::size_t g, std::size_t slot) {
        const EagerSourceGroup& group = schedule.groups[g];
        double** re = fill.spare_rows.data() + 2 * slot * width_limit;
        double** im = re + width_limit;
        const std::uint64_t lead = group.member_starts.front();
        for (std::uint64_t r = 0; r < group.width; ++r) {
            re[r] = targets.value_real[lead + r];
            im[r] = targets.value_imaginary[lead + r];
            if (re[r] == nullptr) {
                re[r] = fill.spare.data() + (2 * slot * width_limit + 2 * r) * stride;
                im[r] = re[r] + stride;
            }
        }
        return re;
    };
    const auto copy_members = [&](std::size_t g, double* const* re) {
        const EagerSourceGroup& group = schedule.groups[g];
        const double* const* im = re + width_limit;
        for (std::size_t k = 1; k < group.member_starts.size(); ++k)
            for (std::uint64_t r = 0; r < group.width; ++r) {
                const std::uint64_t v = group.member_starts[k] + r;
                if (targets.value_real[v] == nullptr || targets.value_real[v] == re[r]) continue;
                std::memcpy(targets.value_real[v], re[r], count * sizeof(double));
                std::memcpy(targets.value_imaginary[v], im[r], count * sizeof(double));
            }
    };
    for (const EagerTileFill::Pass& pass : fill.passes) {
        const double* leg = fill.leg_rows.data() + fill.group_leg_rows[pass.first] * 4 * stride;
        const engine::SourceLegRows leg_view{{leg, leg + stride, leg + 2 * stride, leg + 3 * stride}};
        double** a = lead_rows(pass.first, 0);
        if (pass.second == SIZE_MAX) {
            if (!kernels.fill_split(fill.descriptors[pass.first], leg_view, count, a, a + width_limit)) return false;
            copy_members(pass.first, a);
            continue;
        }
        double** b = lead_rows(pass.second, 1);
        if (!kernels.fill_split_pair(fill.descriptors[pass.first], fill.descriptors[pass.second], leg_view, count, a,
                                     a + width_limit, b, b + width_limit))
            return false;
        copy_members(pass.first, a);
        copy_members(pass.second, b);
    }

    return true;
}

void fill_tile_momenta(EagerTileFill& fill, std::uint64_t count, const EagerTileTargets& targets) {
    const EagerInputLayout& layout = *fill.layout;
    const engine::SourceRowKernels& kernels = engine::active_source_row_kernels();
    const std::uint64_t stride = count;
    // Each slot's sums, as fill_momenta_by_block takes them: a slot of one
    // or two legs whose four components are all loaded in one pass, any
    // other component by component.
    for (std::size_t j = 0; j < layout.momentum_slots.size(); ++j) {
        const std::uint64_t start = layout.momentum_slots[j].component_start;
        const std::size_t begin = fill.term_offsets[j], terms = fill.term_offsets[j + 1] - begin;
        double* const* slot_rows = targets.momentum_real.data() + start;
        if (terms >= 1 && terms <= 2 &&
            std::none_of(slot_rows, slot_rows + 4, [](const double* r) { return r == nullptr; })) {
            const double* legs[2] = {};
            for (std::size_t k = 0; k < terms; ++k)
                legs[k] = fill.leg_rows.data() + 4 * fill.terms[begin + k].row * stride;
            for (std::uint64_t c = 0; c < 4; ++c)
                if (double* zero = targets.momentum_imaginary[start + c]; zero != nullptr)
                    std::fill_n(zero, count, 0.0);
            if (kernels.slot_sum(legs, stride, fill.term_subtract.data() + begin, terms, slot_rows, count)) continue;
        }
        fill.term_rows.resize(std::max(fill.term_rows.size(), terms));
        for (std::uint64_t c = 0; c < 4; ++c) {
            double* to = targets.momentum_real[start + c];
            if (to == nullptr) continue;
            if (double* zero = targets.momentum_imaginary[start + c]; zero != nullptr) std::fill_n(zero, count, 0.0);
            for (std::size_t k = 0; k < terms; ++k)
                fill.term_rows[k] = fill.leg_rows.data() + (4 * fill.terms[begin + k].row + c) * stride;
            kernels.momentum_sum(fill.term_rows.data(), fill.term_subtract.data() + begin, terms, to, count);
        }
    }
}

// The tile's points: [first, first + count) or the `count` listed.
bool tile_points_valid(const EagerTileFill& fill, std::uint64_t first, std::uint64_t count,
                       const std::uint64_t* indices) {
    if (fill.schedule == nullptr || count == 0) return false;
    if (indices == nullptr) return first <= fill.points && count <= fill.points - first;
    for (std::uint64_t t = 0; t < count; ++t)
        if (indices[t] >= fill.points) return false;
    return true;
}

}  // namespace

bool fill_eager_tile(EagerTileFill& fill, std::uint64_t first, std::uint64_t count, const EagerTileTargets& targets) {
    return fill_eager_tile_sources(fill, first, count, targets) && fill_eager_tile_momenta(fill, count, targets);
}

bool fill_eager_tile_sources(EagerTileFill& fill, std::uint64_t first, std::uint64_t count,
                             const EagerTileTargets& targets) {
    fill.legs_loaded = 0;
    if (!tile_points_valid(fill, first, count, nullptr)) return false;
    load_tile_legs(fill, first, count, nullptr);
    fill.legs_loaded = count;
    return fill_tile_sources(fill, count, targets);
}

bool fill_eager_tile_momenta(EagerTileFill& fill, std::uint64_t count, const EagerTileTargets& targets) {
    // The legs of the tile's sources must be those of this tile.
    if (fill.schedule == nullptr || count == 0 || fill.legs_loaded != count) return false;
    fill_tile_momenta(fill, count, targets);
    return true;
}

bool fill_eager_tile_indexed(EagerTileFill& fill, std::span<const std::uint64_t> points,
                             const EagerTileTargets& targets) {
    fill.legs_loaded = 0;
    if (!tile_points_valid(fill, 0, points.size(), points.data())) return false;
    load_tile_legs(fill, 0, points.size(), points.data());
    fill.legs_loaded = points.size();
    if (!fill_tile_sources(fill, points.size(), targets)) return false;
    fill_tile_momenta(fill, points.size(), targets);
    return true;
}

Result<EagerInputFillTimes> fill_eager_inputs_profiled(const EagerInputLayout& layout,
                                                       std::span<const std::vector<engine::FourMomentum>> points,
                                                       std::uint64_t point_count, EagerInputBuffers& buffers) {
    if (point_count > points.size())
        return fail_internal("eager profiled input holds fewer points than its point count");
    FillMarks marks;
    const auto point = [&](std::uint64_t p) { return engine::MomentumPointView::owned(points[p]); };
    CORVESTA_TRY(fill_inputs(layout, point_count, point, ViewLegs<decltype(point)>{point}, buffers, marks));
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return b > a ? std::chrono::duration<double>(b - a).count() : 0.0;
    };
    return EagerInputFillTimes{seconds(marks.before_sources, marks.after_sources),
                               seconds(marks.before_momenta, marks.after_momenta)};
}

}  // namespace corvesta::eager_plan
