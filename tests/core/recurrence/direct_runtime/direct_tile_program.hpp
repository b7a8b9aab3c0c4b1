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
    std::deque<direct_arena::intrinsics::IntrinsicScale> scales;
    std::vector<direct_backend::SourceBindingEntry> bindings;
    direct_backend::SourceBindingTable table;
    direct_backend::SourceBindingTables tables;
};

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    template <class T>
    bool get(T& v) {
        if (bytes_.size() - at_ < sizeof v) return false;
        std::memcpy(&v, bytes_.data() + at_, sizeof v);
        at_ += sizeof v;
        return true;
    }
    bool take(std::size_t n, std::vector<std::uint8_t>& out) {
        if (bytes_.size() - at_ < n) return false;
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return true;
    }
    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - at_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

inline Result<DirectTileProgram> read_tile_program(std::span<const std::uint8_t> bytes, ProgramContexts& ctx) {
    namespace intr = direct_arena::intrinsics;
    namespace db = direct_backend;
    const auto bad = [] { return fail(CorvestaError::artifact("truncated direct tile program")); };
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
    ctx.table = {ctx.bindings.data(), static_cast<std::uint32_t>(ctx.bindings.size())};
    ctx.tables = {&ctx.table, 1};
    if (!fits(h[8], 8)) return bad();
    for (std::uint32_t i = 0; i < h[8]; ++i) {
        std::uint32_t a, b;
        if (!r.get(a) || !r.get(b)) return bad();
        p.amplitude_clear.emplace_back(a, b);
    }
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
        std::size_t stride = 0;
        switch (code) {
            case 0:
                group.entry = &db::source_wavefunction_kernel;
                group.context = &ctx.tables;
                group.layout = DirectRowLayout::Source;
                stride = db::kSourceRowBytes;
                break;
            case 1: group.entry = &intr::identity_finalize_kernel; group.layout = DirectRowLayout::Finalization; break;
            case 2: group.entry = &intr::weyl_propagator_a_kernel; group.layout = DirectRowLayout::WeylPropagator; break;
            case 3: group.entry = &intr::weyl_propagator_b_kernel; group.layout = DirectRowLayout::WeylPropagator; break;
            case 4: group.entry = &intr::vector_propagator_feynman_kernel; group.layout = DirectRowLayout::VectorPropagator; break;
            case 10: group.entry = &intr::closure_reduce_kernel; group.layout = DirectRowLayout::Closure; stride = intr::kClosureReduceRowBytes; break;
            default: {
                if (code < 5 || code > 9) return bad();
                const std::uint32_t kind = code - 5;
                constexpr std::uint32_t widths[5][3] = {{2, 4, 2}, {2, 4, 2}, {6, 4, 4}, {4, 4, 6}, {4, 4, 4}};
                group.entry = db::contribution_kernel(kind);
                group.layout = DirectRowLayout::Contribution;
                group.left_width = widths[kind][0];
                group.right_width = widths[kind][1];
                group.destination_width = widths[kind][2];
                group.uses_momenta = kind == 4;
                if (kind >= 2) group.fused_kind = kind;
                ctx.scales.push_back({skind, sparam, sre, sim});
                group.context = &ctx.scales.back();
                stride = intr::kContributionRowBytes;
            }
        }
        if (stride == 0) stride = intr::kFinalizationRowBytes;
        if (!fits(rows, stride) || !r.take(static_cast<std::size_t>(rows) * stride, group.rows)) return bad();
        p.groups.push_back(std::move(group));
    }
    return p;
}

}  // namespace corvesta::recurrence::direct_runtime::testing
