// Reads the hand-built direct programs of tests/support/recurrence/direct_tiles.py
// into a runtime program bound to the built-in kernels (shared by the tile
// probe, the runtime tests and the bench).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "core/recurrence/direct_backend/intrinsic_selection.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/tile_runtime.hpp"

namespace corvesta::recurrence::direct_runtime::testing {

// Contexts the program's groups point at; must outlive the runtime.
struct ProgramContexts {
    // A deque keeps its elements in place as it grows, and each contribution group stores the
    // address of the scale just pushed here. In a vector, the push for a later group could move
    // the scales and leave the earlier groups' contexts dangling.
    std::deque<direct_arena::intrinsics::IntrinsicScale> scales;
    std::vector<direct_backend::SourceBindingEntry> bindings;
    // Points at the storage of `bindings`, while `tables` points at this member and source groups
    // point at `tables`. The struct therefore refers to itself: once a program is read, copying or
    // moving it, or resizing `bindings`, leaves the program with addresses of the old place.
    direct_backend::SourceBindingTable table;
    direct_backend::SourceBindingTables tables;
};

// A forward cursor over borrowed bytes. A read that does not fit returns false and moves nothing,
// so `at_` never passes the end and the subtraction `size() - at_` cannot wrap.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    template <class T>
    bool get(T& v) {
        if (bytes_.size() - at_ < sizeof v) return false;
        // Copied bytewise because the format packs 4-byte and 8-byte fields without padding, so a
        // double may start at an unaligned offset. Values are taken in the host's byte order.
        std::memcpy(&v, bytes_.data() + at_, sizeof v);
        at_ += sizeof v;
        return true;
    }
    // The rows are copied out, so a group owns its bytes and the input buffer may go away after
    // the read. Taking zero bytes succeeds and leaves `out` empty.
    bool take(std::size_t n, std::vector<std::uint8_t>& out) {
        if (bytes_.size() - at_ < n) return false;
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return true;
    }
    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - at_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The interaction stages of a contracted-colour program over its groups:
// the rows in the plan's layout, and the capabilities and metadata the
// executor catalogue gives the built-in kernels.
inline Result<direct_backend::DirectInteractionStages> build_tile_interactions(
    const DirectTileProgram& p, std::span<const DirectCurrent> currents) {
    namespace intr = direct_arena::intrinsics;
    namespace db = direct_backend;
    // One slot per group, at the group's own index. A group of another layout keeps its slot
    // empty, yet still gets a descriptor with its role, stage and entry, so descriptor g stays
    // group g.
    std::vector<std::vector<DirectContributionRow>> contributions(p.groups.size());
    std::vector<std::vector<DirectClosureRow>> closures(p.groups.size());
    std::vector<db::RowGroupDescriptor> descriptors(p.groups.size());
    std::uint64_t total = 0;
    for (std::size_t g = 0; g < p.groups.size(); ++g) {
        const DirectTileRowGroup& group = p.groups[g];
        db::RowGroupDescriptor& d = descriptors[g];
        d.role = group.role;
        d.stage = group.stage;
        d.executor = group.executor_id;
        d.handle_role = group.role;
        d.function = group.entry;
        if (group.layout == DirectRowLayout::Contribution) {
            for (std::uint32_t r = 0; r < group.row_count; ++r) {
                intr::ContributionRow row;
                // The reader cut these bytes by the kernel's row stride, while this loop steps by
                // the struct's size, so the two must be equal or every row after the first is
                // misread.
                std::memcpy(&row, group.rows.data() + r * sizeof row, sizeof row);
                contributions[g].push_back({row.left, row.right, row.left_momentum, row.right_momentum, row.destination,
                                            row.factor_index, row.unread, row.flags});
            }
            // Only contribution rows enter the total; closure rows are passed on without being
            // counted.
            total += group.row_count;
            d.kind = db::kDescriptorContribution;
            d.rows = contributions[g];
            d.metadata = db::ContributionMetadata{group.destination_width, 0};
            // Only a group with a fused vertex kind gets a capability; its context is then cast to
            // a scale, which holds because the reader binds one to every contribution group.
            if (group.fused_kind) {
                db::ContributionIntrinsicCapability cap;
                cap.context = static_cast<const intr::IntrinsicScale*>(group.context);
                cap.parent_component_counts[0] = group.left_width;
                cap.parent_component_counts[1] = group.right_width;
                cap.vertex_kind = static_cast<std::uint32_t>(*group.fused_kind);
                cap.destination_component_count = group.destination_width;
                // A scale of kind 1 reads one parameter by index, so the count has to reach past
                // it: index 3 requires 4 parameters. Other kinds require none here.
                cap.required_parameter_count = cap.context->kind == 1 ? cap.context->parameter_index + 1 : 0;
                cap.interaction_part = group.fused_kind == direct_runtime::FusedVertex::ThreeVector ? 0
                                       : group.fused_kind == direct_runtime::FusedVertex::Wedge     ? 1
                                                                                                    : 2;
                cap.kind = group.uses_momenta ? 1 : 0;
                d.capability = cap;
            }
        } else if (group.layout == DirectRowLayout::Closure) {
            for (std::uint32_t r = 0; r < group.row_count; ++r) {
                intr::ClosureReduceRow row;
                std::memcpy(&row, group.rows.data() + r * sizeof row, sizeof row);
                DirectClosureRow c;
                c.parent0 = row.left_component;
                c.parent1 = row.right_component;
                c.destination = row.amplitude_component;
                c.exact_factor = row.row_factor;
                c.component_factor_start = row.term_factor;
                c.component_count = static_cast<std::uint16_t>(row.term_count);
                closures[g].push_back(c);
            }
            d.kind = db::kDescriptorClosure;
            d.closure_rows = closures[g];
        }
    }
    return db::build_direct_interaction_stages(descriptors, currents, total, RecurrenceStrategy::ContractedColorUnion);
}

// After ten header words come momentum terms, momentum forms, parameters, factors, source
// bindings, amplitude clears and row groups, then the optional interaction section. The header
// counts are not in that order: forms are counted in h[1] and terms in h[2], but terms are stored
// first. Use a fresh context for each program, since a second read replaces the bindings and table
// that an earlier program's source groups still reach.
inline Result<DirectTileProgram> read_tile_program(std::span<const std::uint8_t> bytes, ProgramContexts& ctx) {
    namespace intr = direct_arena::intrinsics;
    namespace db = direct_backend;
    const auto bad = [] { return fail_artifact("truncated direct tile program"); };
    ByteReader r(bytes);
    std::uint32_t h[10];
    for (auto& v : h)
        if (!r.get(v)) return bad();
    DirectTileProgram p;
    p.external_source_count = h[0];
    p.current_components = h[3];
    p.amplitude_components = h[4];
    // Every count is bounded by the bytes left before anything is sized by it.
    const auto fits = [&](std::uint64_t count, std::uint64_t each) { return count <= r.remaining() / each; };
    // Dividing the bytes left avoids overflow in count times size: with 100 bytes left, at most
    // two 36-byte bindings pass. Each count is tested alone against the same remainder, so their
    // sum may still be too large; the later reads catch that.
    if (!fits(h[1], 8) || !fits(h[2], 8) || !fits(h[5], 16) || !fits(h[6], 16) || !fits(h[9], 36)) return bad();
    p.momentum_terms.resize(h[2]);
    p.momentum_forms.resize(h[1]);
    for (auto& t : p.momentum_terms)
        if (!r.get(t.source_slot) || !r.get(t.coefficient)) return bad();
    for (auto& f : p.momentum_forms)
        if (!r.get(f.term_start) || !r.get(f.term_count)) return bad();
    for (std::uint32_t i = 0; i < h[5]; ++i) {
        double re, im;
        if (!r.get(re) || !r.get(im)) return bad();
        p.parameter_real.push_back(re);
        p.parameter_imag.push_back(im);
    }
    for (std::uint32_t i = 0; i < h[6]; ++i) {
        double re, im;
        if (!r.get(re) || !r.get(im)) return bad();
        p.factor_real.push_back(re);
        p.factor_imag.push_back(im);
    }
    ctx.bindings.resize(h[9]);
    for (auto& b : ctx.bindings)
        if (!r.get(b)) return bad();
    // Taken only after the resize above, which may reallocate the bindings.
    ctx.table = {ctx.bindings.data(), static_cast<std::uint32_t>(ctx.bindings.size())};
    ctx.tables = {&ctx.table, 1};
    if (!fits(h[8], 8)) return bad();
    for (std::uint32_t i = 0; i < h[8]; ++i) {
        std::uint32_t a, b;
        if (!r.get(a) || !r.get(b)) return bad();
        p.amplitude_clear.emplace_back(a, b);
    }
    // The group count h[7] has no check of its own: groups are appended one by one, and each needs
    // a 40-byte header, so a huge count stops at the first failed read.
    for (std::uint32_t g = 0; g < h[7]; ++g) {
        std::uint32_t role, id, code, skind, sparam, rows;
        double sre, sim;
        if (!r.get(role) || !r.get(id) || !r.get(code) || !r.get(skind) || !r.get(sparam) || !r.get(sre) ||
            !r.get(sim) || !r.get(rows) || role > 3)
            return bad();
        DirectTileRowGroup group;
        group.role = static_cast<DirectExecutorRole>(role);
        group.executor_id = id;
        group.row_count = rows;
        // Zero stands for the finalization row size, which codes 1 to 4 share; the other codes set
        // their own stride.
        std::size_t stride = 0;
        switch (code) {
            case 0:
                group.entry = &db::source_wavefunction_kernel;
                group.context = &ctx.tables;
                group.layout = DirectRowLayout::Source;
                stride = db::kSourceRowBytes;
                break;
            case 1:
                group.entry = &intr::identity_finalize_kernel;
                group.layout = DirectRowLayout::Finalization;
                break;
            case 2:
                group.entry = &intr::weyl_propagator_a_kernel;
                group.layout = DirectRowLayout::WeylPropagator;
                break;
            case 3:
                group.entry = &intr::weyl_propagator_b_kernel;
                group.layout = DirectRowLayout::WeylPropagator;
                break;
            case 4:
                group.entry = &intr::vector_propagator_feynman_kernel;
                group.layout = DirectRowLayout::VectorPropagator;
                break;
            case 10:
                group.entry = &intr::closure_reduce_kernel;
                group.layout = DirectRowLayout::Closure;
                stride = intr::kClosureReduceRowBytes;
                break;
            default: {
                // Codes 5 to 9 become kinds 0 to 4, the only rows of the width table. Code 7 is
                // kind 2, with left width 6, right width 4 and destination width 4; code 11 is
                // refused.
                if (code < 5 || code > 9) return bad();
                const std::uint32_t kind = code - 5;
                constexpr std::uint32_t widths[5][3] = {{2, 4, 2}, {2, 4, 2}, {6, 4, 4}, {4, 4, 6}, {4, 4, 4}};
                group.entry = db::contribution_kernel(kind);
                group.layout = DirectRowLayout::Contribution;
                group.left_width = widths[kind][0];
                group.right_width = widths[kind][1];
                group.destination_width = widths[kind][2];
                group.uses_momenta = kind == 4;
                group.fused_kind = direct_runtime::fused_vertex_of(kind);
                ctx.scales.push_back({skind, sparam, sre, sim});
                group.context = &ctx.scales.back();
                stride = intr::kContributionRowBytes;
            }
        }
        if (stride == 0) stride = intr::kFinalizationRowBytes;
        // The row count is widened before the multiplication, and a group with zero rows is
        // accepted.
        if (!fits(rows, stride) || !r.take(static_cast<std::size_t>(rows) * stride, group.rows)) return bad();
        p.groups.push_back(std::move(group));
    }
    // Ending exactly here is valid and gives a program without interaction stages.
    if (r.remaining() == 0) return p;
    // The optional interaction section: every group's stage and the
    // currents, from which the interaction stages are built.
    std::uint32_t count = 0;
    // The count repeats the number of groups, since the stages follow one per group in group
    // order.
    if (!r.get(count) || count != p.groups.size() || !fits(count, 4)) return bad();
    for (auto& group : p.groups) {
        std::uint32_t stage = 0;
        // The stage is stored in 16 bits; without the check 65536 would turn into stage 0.
        if (!r.get(stage) || stage > 0xFFFFu) return bad();
        group.stage = static_cast<std::uint16_t>(stage);
    }
    if (!r.get(count) || !fits(count, 20)) return bad();
    std::vector<DirectCurrent> currents(count);
    for (auto& c : currents) {
        std::uint32_t base, components, stage, last_use, finalized;
        if (!r.get(base) || !r.get(components) || !r.get(stage) || !r.get(last_use) || !r.get(finalized) ||
            components > 0xFFFFu || stage > 0xFFFFu)
            return bad();
        c.node_kind = stage == 0 ? DirectNodeKind::Source : DirectNodeKind::Propagated;
        c.component_base = base;
        c.component_count = static_cast<std::uint16_t>(components);
        c.stage = static_cast<std::uint16_t>(stage);
        c.last_use = last_use;
        // The file only tells whether a finalization exists: any nonzero flag becomes row 0, so
        // the value marks presence and does not locate a row.
        c.finalization_row = finalized != 0 ? 0 : kDirectAbsent;
    }
    if (r.remaining() != 0) return bad();
    // Built last, because it reads the stages just assigned to the groups as well as the currents.
    p.interactions = CORVESTA_TRY(build_tile_interactions(p, currents));
    return p;
}

}  // namespace corvesta::recurrence::direct_runtime::testing
