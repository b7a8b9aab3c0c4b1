#include "core/recurrence/direct_backend/fused_fanout.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence::direct_backend {
namespace intr = direct_arena::intrinsics;
namespace {

constexpr std::uint32_t kWidths[5][3] = {{2, 4, 2}, {2, 4, 2}, {6, 4, 4}, {4, 4, 6}, {4, 4, 4}};

// Component `first` .. first + n − 1 at point 0 lie inside the current planes.
bool at_point_zero(std::uint32_t first, std::uint32_t n, const intr::DirectArenaView& v) noexcept {
    const std::uint64_t last = static_cast<std::uint64_t>(first) + n - 1;
    const auto at = checked_mul(last, static_cast<std::uint64_t>(v.pitch));
    return at && *at < v.current_len;
}

bool momentum_at_point_zero(std::uint32_t m, const intr::DirectArenaView& v) noexcept {
    if (m >= v.momentum_count) return false;
    const auto at = checked_mul<std::uint64_t>(4ull * m + 3, v.pitch);
    return at && *at < v.momentum_len;
}

Status run_fanout(intr::FusedVertex vertex, const intr::IntrinsicScale& scale, const intr::DirectArenaView& view,
                  const FusedFanoutProgram& program) {
    const auto kind = static_cast<std::uint32_t>(vertex);
    const bool with_momenta = vertex == intr::FusedVertex::ThreeVector;
    if (with_momenta &&
        (view.momentum == nullptr || view.momentum_components != 4 || view.momentum_pitch != view.pitch)) {
        return fail_evaluation("color-ordered fused fanout requires four-component momenta at the arena point stride");
    }
    if (view.current_real == nullptr || view.current_imag == nullptr || view.pitch == 0) {
        return fail_evaluation("fused contribution fanout current arena is unavailable");
    }
    double s1r = 0.0;
    double s1i = 0.0;
    if (!intr::resolve_contribution_scale(scale, view, s1r, s1i))
        return fail_evaluation("fused contribution fanout scale is unavailable");
    const std::uint64_t rows = program.rows.size();
    const std::uint64_t bundles = program.bundles.size();
    const auto& w = kWidths[kind];
    for (const FusedFanoutRun& run : program.runs) {
        const auto rows_end = checked_add(run.first_row, static_cast<std::uint64_t>(run.row_count));
        if (!rows_end) return fail_integrity("fused fanout row range overflows usize");
        if (*rows_end > rows) return fail_integrity("fused fanout row range is out of bounds");
        if (run.row_count == 0) return fail_integrity("fused fanout run has no representative row");
        const auto bundles_end = checked_add(run.first_bundle, static_cast<std::uint64_t>(run.bundle_count));
        if (!bundles_end) return fail_integrity("fused fanout bundle range overflows usize");
        if (*bundles_end > bundles) return fail_integrity("fused fanout bundle range is out of bounds");
        if (run.bundle_count == 0) continue;
        const intr::ContributionRow& rep = program.rows[run.first_row];
        if (!at_point_zero(rep.left, w[0], view) || !at_point_zero(rep.right, w[1], view) ||
            (with_momenta &&
             (!momentum_at_point_zero(rep.left_momentum, view) || !momentum_at_point_zero(rep.right_momentum, view))))
            return fail_integrity("fused fanout representative row is outside the arena");
        double vr[6], vi[6];
        intr::contribution_vertex(kind, view, rep, 0, vr, vi);
        double wr[6], wi[6];
        for (std::uint32_t k = 0; k < w[2]; ++k) {
            wr[k] = s1r * vr[k] - s1i * vi[k];
            wi[k] = vi[k] * s1r + vr[k] * s1i;
        }
        for (std::uint64_t b = run.first_bundle; b < run.first_bundle + run.bundle_count; ++b) {
            const FusedFanoutBundle& bundle = program.bundles[b];
            if (bundle.factor_index == intr::kNoRowIndex)
                return fail_integrity("fused contribution fanout requires an explicit destination factor");
            if (bundle.factor_index >= view.factor_count || view.factor_real == nullptr || view.factor_imag == nullptr)
                return fail_integrity("fused contribution fanout factor is out of bounds");
            const double fr = view.factor_real[bundle.factor_index];
            const double fi = view.factor_imag[bundle.factor_index];
            double dr[6], di[6];
            for (std::uint32_t k = 0; k < w[2]; ++k) apply_direct_factor(wr[k], wi[k], fr, fi, dr[k], di[k]);
            const auto bundle_end = checked_add(bundle.first_row, static_cast<std::uint64_t>(bundle.row_count));
            if (!bundle_end) return fail_integrity("fused fanout bundle row range overflows usize");
            const std::uint64_t end = *bundle_end;
            if (end > rows) return fail_integrity("fused fanout bundle row range is out of bounds");
            for (std::uint64_t r = bundle.first_row; r < end; ++r) {
                const intr::ContributionRow& row = program.rows[r];
                if (!at_point_zero(row.destination, w[2], view))
                    return fail_integrity("fused fanout destination is outside the arena");
                const bool overwrite = (row.flags & 1u) != 0;
                for (std::uint32_t k = 0; k < w[2]; ++k) {
                    const std::uint64_t at = (static_cast<std::uint64_t>(row.destination) + k) * view.pitch;
                    if (overwrite) {
                        view.current_real[at] = dr[k];
                        view.current_imag[at] = di[k];
                    } else {
                        view.current_real[at] += dr[k];
                        view.current_imag[at] += di[k];
                    }
                }
            }
        }
    }
    return {};
}

intr::ContributionRow batch_row(const FanoutBatch& batch, std::uint64_t r) noexcept {
    intr::ContributionRow row;
    std::memcpy(&row, static_cast<const std::uint8_t*>(batch.rows) + r * sizeof row, sizeof row);
    return row;
}

bool same_inputs(const intr::ContributionRow& a, const intr::ContributionRow& b, intr::FusedVertex vertex) noexcept {
    return a.left == b.left && a.right == b.right &&
           (vertex != intr::FusedVertex::ThreeVector ||
            (a.left_momentum == b.left_momentum && a.right_momentum == b.right_momentum));
}

}  // namespace

FusedFanoutProgram build_fused_fanout_program(std::span<const intr::ContributionRow> rows, intr::FusedVertex vertex) {
    FusedFanoutProgram p;
    p.rows.assign(rows.begin(), rows.end());
    for (std::uint64_t r = 0; r < rows.size();) {
        FusedFanoutRun run{r, p.bundles.size(), 0, 0};
        std::uint64_t e = r;
        while (e < rows.size() && same_inputs(rows[r], rows[e], vertex)) ++e;
        for (std::uint64_t b = r; b < e;) {
            std::uint64_t be = b;
            while (be < e && rows[be].factor_index == rows[b].factor_index) ++be;
            p.bundles.push_back({b, static_cast<std::uint32_t>(be - b), rows[b].factor_index});
            ++run.bundle_count;
            b = be;
        }
        run.row_count = static_cast<std::uint32_t>(e - r);
        p.runs.push_back(run);
        r = e;
    }
    return p;
}

namespace {

// The batch walk of one vertex kind: widths known at compile time, and one
// bound per call (the components lane 0 of the view holds) in place of a
// product per index.
template <std::uint32_t Kind>
Status fused_batch(const intr::DirectArenaView& view, const FanoutBatch& batch, double sr, double si) {
    constexpr std::uint32_t left = kWidths[Kind][0], right = kWidths[Kind][1], width = kWidths[Kind][2];
    constexpr bool with_momenta = Kind == intr::kVertexThreeVector;
    const std::uint64_t components = view.current_len == 0 ? 0 : (view.current_len - 1) / view.pitch + 1;
    const auto fits = [components](std::uint32_t first, std::uint32_t n) {
        return std::uint64_t{first} + n <= components;
    };
    for (const FusedFanoutRun& run : batch.runs) {
        const auto rows_end = checked_add(run.first_row, static_cast<std::uint64_t>(run.row_count));
        if (!rows_end) return fail_integrity("fused fanout row range overflows usize");
        if (*rows_end > batch.row_count) return fail_integrity("fused fanout row range is out of bounds");
        if (run.row_count == 0) return fail_integrity("fused fanout run has no representative row");
        const intr::ContributionRow rep = batch_row(batch, run.first_row);
        if (!fits(rep.left, left) || !fits(rep.right, right) ||
            (with_momenta &&
             (!momentum_at_point_zero(rep.left_momentum, view) || !momentum_at_point_zero(rep.right_momentum, view))))
            return fail_integrity("fused fanout representative row is outside the arena");
        double vr[6], vi[6];
        intr::contribution_vertex(Kind, view, rep, 0, vr, vi);
        const auto bundles_end = checked_add(run.first_bundle, static_cast<std::uint64_t>(run.bundle_count));
        if (!bundles_end) return fail_integrity("fused fanout bundle range overflows usize");
        if (*bundles_end > batch.bundles.size()) return fail_integrity("fused fanout bundle range is out of bounds");
        for (std::uint64_t b = run.first_bundle; b < *bundles_end; ++b) {
            const FusedFanoutBundle& bundle = batch.bundles[b];
            if (bundle.factor_index == intr::kNoRowIndex)
                return fail_integrity("fused contribution fanout requires an explicit destination factor");
            if (bundle.factor_index >= view.factor_count || view.factor_real == nullptr || view.factor_imag == nullptr)
                return fail_integrity("fused contribution fanout factor is out of bounds");
            const double fr = view.factor_real[bundle.factor_index];
            const double fi = view.factor_imag[bundle.factor_index];
            // The row kernel's scale of a row with this factor, and its product.
            const double cr = sr * fr - si * fi;
            const double ci = fr * si + fi * sr;
            double dr[width], di[width];
            for (std::uint32_t k = 0; k < width; ++k) {
                dr[k] = cr * vr[k] - ci * vi[k];
                di[k] = vi[k] * cr + vr[k] * ci;
            }
            const auto bundle_end = checked_add(bundle.first_row, static_cast<std::uint64_t>(bundle.row_count));
            if (!bundle_end) return fail_integrity("fused fanout bundle row range overflows usize");
            if (*bundle_end > batch.row_count) return fail_integrity("fused fanout bundle row range is out of bounds");
            for (std::uint64_t r = bundle.first_row; r < *bundle_end; ++r) {
                const intr::ContributionRow row = batch_row(batch, r);
                if (!fits(row.destination, width))
                    return fail_integrity("fused fanout destination is outside the arena");
                double* re = view.current_real + std::uint64_t{row.destination} * view.pitch;
                double* im = view.current_imag + std::uint64_t{row.destination} * view.pitch;
                if ((row.flags & 1u) != 0) {
                    for (std::uint32_t k = 0; k < width; ++k) {
                        re[k * view.pitch] = dr[k];
                        im[k * view.pitch] = di[k];
                    }
                } else {
                    for (std::uint32_t k = 0; k < width; ++k) {
                        re[k * view.pitch] += dr[k];
                        im[k * view.pitch] += di[k];
                    }
                }
            }
        }
    }
    return {};
}

}  // namespace

Status run_fused_fanout_kernel(intr::FusedVertex vertex, const intr::IntrinsicScale& scale,
                               const intr::DirectArenaView& view, const FanoutBatch& batch) {
    const bool with_momenta = vertex == intr::FusedVertex::ThreeVector;
    if (with_momenta &&
        (view.momentum == nullptr || view.momentum_components != 4 || view.momentum_pitch != view.pitch)) {
        return fail_evaluation("color-ordered fused fanout requires four-component momenta at the arena point stride");
    }
    if (view.current_real == nullptr || view.current_imag == nullptr || view.pitch == 0 ||
        (batch.rows == nullptr && batch.row_count != 0)) {
        return fail_evaluation("fused contribution fanout current arena is unavailable");
    }
    double sr = 0.0;
    double si = 0.0;
    if (!intr::resolve_contribution_scale(scale, view, sr, si))
        return fail_evaluation("fused contribution fanout scale is unavailable");
    switch (vertex) {
        case intr::FusedVertex::TensorVector: return fused_batch<intr::kVertexTensorVector>(view, batch, sr, si);
        case intr::FusedVertex::Wedge: return fused_batch<intr::kVertexWedge>(view, batch, sr, si);
        case intr::FusedVertex::ThreeVector: return fused_batch<intr::kVertexThreeVector>(view, batch, sr, si);
    }
    return fail_evaluation("fused contribution fanout current arena is unavailable");
}

Status fused_three_vector_fanout(const intr::IntrinsicScale& scale, const intr::DirectArenaView& view,
                                 const FusedFanoutProgram& program) {
    return run_fanout(intr::FusedVertex::ThreeVector, scale, view, program);
}
Status fused_tensor_vector_fanout(const intr::IntrinsicScale& scale, const intr::DirectArenaView& view,
                                  const FusedFanoutProgram& program) {
    return run_fanout(intr::FusedVertex::TensorVector, scale, view, program);
}
Status fused_vector_wedge_fanout(const intr::IntrinsicScale& scale, const intr::DirectArenaView& view,
                                 const FusedFanoutProgram& program) {
    return run_fanout(intr::FusedVertex::Wedge, scale, view, program);
}

}  // namespace corvesta::recurrence::direct_backend
