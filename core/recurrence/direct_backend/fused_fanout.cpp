/*
 * Evaluates contribution rows that share their inputs once per run, scales the result, multiplies
 * it by each bundle's factor and stores or adds it at every row's destination. A run is a stretch
 * of rows with equal inputs, and a bundle is a stretch inside it with one factor. Three roads use
 * this grouping: a checked scalar loop over a program's own rows, a one-point loop taken from a
 * kernel table, and a tile loop over a plan made beforehand. The tile road needs plan_fanout_tile
 * first, with the pitch of the later view, and it declines with false where its conditions are not
 * met.
 */
#include "core/recurrence/direct_backend/fused_fanout.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/integer_limits.hpp"

namespace corvesta::recurrence::direct_backend {
namespace intr = direct_arena::intrinsics;
namespace {

// Indexed by the numeric value of FusedVertex; the columns are the component widths of the left
// parent, the right parent and the destination. The destination column peaks at 6, which is why
// the local value buffers hold six entries. A new kind needs a row here and wider limits wherever
// `kind` is compared with 5.
constexpr std::uint32_t kWidths[5][3] = {{2, 4, 2}, {2, 4, 2}, {6, 4, 4}, {4, 4, 6}, {4, 4, 4}};

// Component `first` .. first + n − 1 at point 0 lie inside the current planes.
bool at_point_zero(std::uint32_t first, std::uint32_t n, const intr::DirectArenaView& v) noexcept {
    // Component c at point 0 sits at c · pitch, so testing the last component covers the lower
    // ones. With first 6, n 4 and pitch 8 the last component is 9 and index 72 must lie below
    // current_len. The sum is made in 64 bits so that a large `first` cannot wrap; n must be at
    // least 1.
    const std::uint64_t last = static_cast<std::uint64_t>(first) + n - 1;
    const auto at = checked_mul(last, static_cast<std::uint64_t>(v.pitch));
    return at && *at < v.current_len;
}

// A momentum form m owns plane rows 4m to 4m + 3, so its last component decides. Form 2 at pitch 8
// needs index 11 · 8 = 88 inside the plane. The count is tested as well as the length, because a
// plane may be longer than its declared forms.
bool momentum_at_point_zero(std::uint32_t m, const intr::DirectArenaView& v) noexcept {
    if (m >= v.momentum_count) return false;
    const auto at = checked_mul<std::uint64_t>(4ull * m + 3, v.pitch);
    return at && *at < v.momentum_len;
}

// Scalar road for point 0 alone. Each run is checked, evaluated and written before the next one is
// looked at, so a later run sees the earlier runs' writes, and an error leaves the writes made
// before it in place. The order of the tests decides which error a bad program reports.
Status run_fanout(intr::FusedVertex vertex, const intr::IntrinsicScale& scale, const intr::DirectArenaView& view,
                  const FusedFanoutProgram& program) {
    const auto kind = static_cast<std::uint32_t>(vertex);
    const bool with_momenta = vertex == intr::FusedVertex::ThreeVector;
    // The index tests below take four components per form and use the arena pitch for momenta too,
    // so any other layout would make them check the wrong elements.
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
    // No range test on `kind` is needed here: the callers are the three wrappers at the end, and
    // each passes a fixed enumerator.
    const auto& w = kWidths[kind];
    for (const FusedFanoutRun& run : program.runs) {
        const auto rows_end = checked_add(run.first_row, static_cast<std::uint64_t>(run.row_count));
        if (!rows_end) return fail_integrity("fused fanout row range overflows usize");
        if (*rows_end > rows) return fail_integrity("fused fanout row range is out of bounds");
        // The representative is the run's first row, so an empty run has none to read. The range
        // test alone would let first_row equal to the row count through when row_count is 0.
        if (run.row_count == 0) return fail_integrity("fused fanout run has no representative row");
        const auto bundles_end = checked_add(run.first_bundle, static_cast<std::uint64_t>(run.bundle_count));
        if (!bundles_end) return fail_integrity("fused fanout bundle range overflows usize");
        if (*bundles_end > bundles) return fail_integrity("fused fanout bundle range is out of bounds");
        // A run without bundles writes nothing, so it is skipped before its parents are checked or
        // its vertex evaluated.
        if (run.bundle_count == 0) continue;
        const intr::ContributionRow& rep = program.rows[run.first_row];
        // Only the first row's parents are checked, since only they are read; the other rows of
        // the run supply just a destination and a flag.
        if (!at_point_zero(rep.left, w[0], view) || !at_point_zero(rep.right, w[1], view) ||
            (with_momenta &&
             (!momentum_at_point_zero(rep.left_momentum, view) || !momentum_at_point_zero(rep.right_momentum, view))))
            return fail_integrity("fused fanout representative row is outside the arena");
        // The vertex values go to locals before any destination is touched. A row of this run that
        // writes onto its own parents therefore cannot change the values its sibling rows receive.
        double vr[6], vi[6];
        intr::contribution_vertex(kind, view, rep, 0, vr, vi);
        double wr[6], wi[6];
        // Complex product of the contribution scale and the vertex value, done once per run. A
        // scale of (0, 1) and a value of (2, 3) give (0 · 2 − 1 · 3, 3 · 0 + 2 · 1) = (−3, 2).
        for (std::uint32_t k = 0; k < w[2]; ++k) {
            wr[k] = s1r * vr[k] - s1i * vi[k];
            wi[k] = vi[k] * s1r + vr[k] * s1i;
        }
        for (std::uint64_t b = run.first_bundle; b < run.first_bundle + run.bundle_count; ++b) {
            const FusedFanoutBundle& bundle = program.bundles[b];
            // Tested before the range so that a row without a factor gets its own message; the
            // absent index is not read as a factor of one on this road.
            if (bundle.factor_index == intr::kNoRowIndex)
                return fail_integrity("fused contribution fanout requires an explicit destination factor");
            if (bundle.factor_index >= view.factor_count || view.factor_real == nullptr || view.factor_imag == nullptr)
                return fail_integrity("fused contribution fanout factor is out of bounds");
            const double fr = view.factor_real[bundle.factor_index];
            const double fi = view.factor_imag[bundle.factor_index];
            double dr[6], di[6];
            // The factor is applied once per bundle, not once per row. A run of four rows in two
            // bundles costs one vertex evaluation, two factor products and four destination
            // writes.
            for (std::uint32_t k = 0; k < w[2]; ++k) apply_direct_factor(wr[k], wi[k], fr, fi, dr[k], di[k]);
            const auto bundle_end = checked_add(bundle.first_row, static_cast<std::uint64_t>(bundle.row_count));
            if (!bundle_end) return fail_integrity("fused fanout bundle row range overflows usize");
            const std::uint64_t end = *bundle_end;
            if (end > rows) return fail_integrity("fused fanout bundle row range is out of bounds");
            for (std::uint64_t r = bundle.first_row; r < end; ++r) {
                const intr::ContributionRow& row = program.rows[r];
                // The whole destination width is checked before the first component is written, so
                // a row is written in full or not at all.
                if (!at_point_zero(row.destination, w[2], view))
                    return fail_integrity("fused fanout destination is outside the arena");
                // Flag bit 0 makes the row store, which starts the destination; otherwise it adds
                // to what is there. Rows must keep their order for this: a storing row moved
                // behind an adding one would wipe out the earlier sum.
                const bool overwrite = (row.flags & 1u) != 0;
                for (std::uint32_t k = 0; k < w[2]; ++k) {
                    // Widened before the addition and the product, so the index cannot wrap in 32
                    // bits; the test above has shown it to be inside the plane.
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

// Destination, factor and flags are left out on purpose, because they may differ inside a run.
// Momentum forms count only for the three-vector vertex; for the other kinds, rows that differ in
// momenta alone still share a run.
bool same_inputs(const intr::ContributionRow& a, const intr::ContributionRow& b, intr::FusedVertex vertex) noexcept {
    return a.left == b.left && a.right == b.right &&
           (vertex != intr::FusedVertex::ThreeVector ||
            (a.left_momentum == b.left_momentum && a.right_momentum == b.right_momentum));
}

}  // namespace

// A kind beyond the width table gives three zeros instead of an error, so a caller can recognise
// it by a zero width.
std::array<std::uint32_t, 3> fused_fanout_widths(intr::FusedVertex vertex) noexcept {
    const auto kind = static_cast<std::uint32_t>(vertex);
    if (kind >= 5) return {0, 0, 0};
    return {kWidths[kind][0], kWidths[kind][1], kWidths[kind][2]};
}

// Groups greedily in one pass and keeps the rows in their given order. Only neighbours are joined:
// rows with equal inputs but a different row between them form two runs, which keeps the order of
// stores and adds.
FusedFanoutProgram build_fused_fanout_program(std::span<const intr::ContributionRow> rows, intr::FusedVertex vertex) {
    FusedFanoutProgram p;
    p.rows.assign(rows.begin(), rows.end());
    for (std::uint64_t r = 0; r < rows.size();) {
        // The bundle list's present size is where this run's bundles will begin; both counts are
        // filled in as the run is scanned.
        FusedFanoutRun run{r, p.bundles.size(), 0, 0};
        std::uint64_t e = r;
        while (e < rows.size() && same_inputs(rows[r], rows[e], vertex)) ++e;
        // Splits the run wherever the factor index changes. Factors 3, 3, 5, 3 in rows 0 to 3 give
        // three bundles, (0, 2 rows, 3), (2, 1 row, 5) and (3, 1 row, 3); the second stretch of 3
        // is not merged with the first.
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

Status run_fused_fanout_kernel(intr::FusedVertex vertex, const intr::IntrinsicScale& scale,
                               const intr::DirectArenaView& view, const FanoutBatch& batch) {
    return run_fused_fanout_kernel_with(intr::active_row_kernels(), vertex, scale, view, batch);
}

namespace {

// The batch's loop arguments on `view` for its first `points` points, or
// the Evaluation error of a view the loops cannot run on.
Result<intr::FusedFanoutArgs> fanout_args(intr::FusedVertex vertex, const intr::IntrinsicScale& scale,
                                          const intr::DirectArenaView& view, const FanoutBatch& batch,
                                          std::uint32_t points) {
    // The same demands on the view as in run_fanout, with the same messages, so both roads report
    // an unusable view alike.
    const bool with_momenta = vertex == intr::FusedVertex::ThreeVector;
    if (with_momenta &&
        (view.momentum == nullptr || view.momentum_components != 4 || view.momentum_pitch != view.pitch)) {
        return fail_evaluation("color-ordered fused fanout requires four-component momenta at the arena point stride");
    }
    // Missing rows are acceptable only with a count of zero. The planned tile road relies on this,
    // as it passes an empty batch and uses just the fields taken from the view.
    if (view.current_real == nullptr || view.current_imag == nullptr || view.pitch == 0 ||
        (batch.rows == nullptr && batch.row_count != 0)) {
        return fail_evaluation("fused contribution fanout current arena is unavailable");
    }
    intr::FusedFanoutArgs a;
    if (!intr::resolve_contribution_scale(scale, view, a.scale_real, a.scale_imag))
        return fail_evaluation("fused contribution fanout scale is unavailable");
    a.current_real = view.current_real;
    a.current_imag = view.current_imag;
    a.momentum = view.momentum;
    a.pitch = view.pitch;
    a.rows = batch.rows;
    a.row_count = batch.row_count;
    a.runs = batch.runs.data();
    a.run_count = batch.runs.size();
    a.bundles = batch.bundles.data();
    a.bundle_count = batch.bundles.size();
    // No table, no factor: a bundle's factor test fails before any read.
    const bool factors = view.factor_real != nullptr && view.factor_imag != nullptr;
    a.factor_real = view.factor_real;
    a.factor_imag = view.factor_imag;
    // The count becomes 0 unless both factor planes exist, so an index test against it also covers
    // the missing table.
    a.factor_count = factors ? view.factor_count : 0;
    a.momentum_count = view.momentum == nullptr ? 0 : view.momentum_count;
    // The plane rows that hold the points: row c does where c · pitch +
    // points ≤ length.
    const auto fit = [&](std::uint64_t length) -> std::uint64_t {
        // Length 100, points 4 and pitch 16 give 96 / 16 + 1 = 7 rows, and row 6 ends at 6 · 16 +
        // 4 = 100. The first test keeps the unsigned subtraction from wrapping when not even row 0
        // fits.
        return length < points ? 0 : (length - points) / view.pitch + 1;
    };
    a.current_fit = fit(view.current_len);
    a.momentum_fit = fit(view.momentum_len);
    return a;
}

// Turns the loop's fault code into the message run_fanout gives for the same condition, so callers
// see one set of errors whichever road ran. Change the texts in both places together.
Status fanout_status(intr::FanoutFault fault) {
    switch (fault) {
        case intr::FanoutFault::Done: return {};
        case intr::FanoutFault::RowRangeOverflow: return fail_integrity("fused fanout row range overflows usize");
        case intr::FanoutFault::RowRangeOutOfBounds: return fail_integrity("fused fanout row range is out of bounds");
        case intr::FanoutFault::EmptyRun: return fail_integrity("fused fanout run has no representative row");
        case intr::FanoutFault::RepresentativeOutside:
            return fail_integrity("fused fanout representative row is outside the arena");
        case intr::FanoutFault::BundleRangeOverflow: return fail_integrity("fused fanout bundle range overflows usize");
        case intr::FanoutFault::BundleRangeOutOfBounds:
            return fail_integrity("fused fanout bundle range is out of bounds");
        case intr::FanoutFault::NoFactor:
            return fail_integrity("fused contribution fanout requires an explicit destination factor");
        case intr::FanoutFault::FactorOutOfBounds:
            return fail_integrity("fused contribution fanout factor is out of bounds");
        case intr::FanoutFault::BundleRowRangeOverflow:
            return fail_integrity("fused fanout bundle row range overflows usize");
        case intr::FanoutFault::BundleRowRangeOutOfBounds:
            return fail_integrity("fused fanout bundle row range is out of bounds");
        // Leaves the switch for the shared return below, which also catches a value that matches
        // none of the cases.
        case intr::FanoutFault::DestinationOutside: break;
    }
    return fail_integrity("fused fanout destination is outside the arena");
}

}  // namespace

Status run_fused_fanout_kernel_with(const intr::RowKernelTable& table, intr::FusedVertex vertex,
                                    const intr::IntrinsicScale& scale, const intr::DirectArenaView& view,
                                    const FanoutBatch& batch) {
    // One point is asked for, so the fits count the plane rows that hold at least point 0, the
    // same rule as at_point_zero.
    const intr::FusedFanoutArgs a = CORVESTA_TRY(fanout_args(vertex, scale, view, batch, 1));
    const auto kind = static_cast<std::uint32_t>(vertex);
    // The range test comes first because `kind` indexes the table; a kind outside it and an empty
    // table slot end in the same error.
    const intr::FusedFanoutLoop loop = kind < 5 ? table.fused_fanout[kind] : nullptr;
    if (loop == nullptr) return fail_evaluation("fused contribution fanout current arena is unavailable");
    return fanout_status(loop(a));
}

// Walks the batch once without a view. It proves the run, bundle and row ranges and records how
// many components, momentum forms and factors the batch needs, so a later run can compare these
// few numbers with its planes instead of testing every row again.
Result<FanoutTileExtent> fanout_tile_extent(intr::FusedVertex vertex, const FanoutBatch& batch) {
    const auto kind = static_cast<std::uint32_t>(vertex);
    if (kind >= 5) return fail_evaluation("fused contribution fanout current arena is unavailable");
    if (batch.rows == nullptr && batch.row_count != 0)
        return fail_evaluation("fused contribution fanout current arena is unavailable");
    const auto& w = kWidths[kind];
    const bool with_momenta = vertex == intr::FusedVertex::ThreeVector;
    const auto row_at = [&](std::uint64_t r) {
        intr::ContributionRow row;
        // The rows arrive as plain bytes, so each is copied into a local; the pointer then needs
        // no particular alignment.
        std::memcpy(&row, static_cast<const unsigned char*>(batch.rows) + r * sizeof row, sizeof row);
        return row;
    };
    // [a, a + an) and [b, b + bn) share no component.
    const auto apart = [](std::uint64_t a, std::uint64_t an, std::uint64_t b, std::uint64_t bn) {
        // Half-open ranges: destination 8 of width 4 is apart from a parent at 12 but not from one
        // at 11. Both sides are 64-bit, so the sums cannot wrap for 32-bit components.
        return a + an <= b || b + bn <= a;
    };
    FanoutTileExtent e;
    e.fusable = true;
    const auto reach = [&](std::uint32_t first, std::uint32_t n) {
        // Keeps one past the highest component met, so the result can be compared directly with a
        // number of plane rows.
        e.current_components = std::max(e.current_components, std::uint64_t{first} + n);
    };
    for (const FusedFanoutRun& run : batch.runs) {
        const auto rows_end = checked_add(run.first_row, std::uint64_t{run.row_count});
        if (!rows_end) return fail_integrity("fused fanout row range overflows usize");
        if (*rows_end > batch.row_count) return fail_integrity("fused fanout row range is out of bounds");
        if (run.row_count == 0) return fail_integrity("fused fanout run has no representative row");
        const intr::ContributionRow rep = row_at(run.first_row);
        // Parents are counted even for a run without bundles, which run_fanout would skip before
        // checking them.
        reach(rep.left, w[0]);
        reach(rep.right, w[1]);
        if (with_momenta) {
            // One past the larger form index: forms 2 and 5 give 6.
            const std::uint64_t forms = std::uint64_t{std::max(rep.left_momentum, rep.right_momentum)} + 1;
            e.momentum_forms = std::max(e.momentum_forms, forms);
        }
        const auto bundles_end = checked_add(run.first_bundle, std::uint64_t{run.bundle_count});
        if (!bundles_end) return fail_integrity("fused fanout bundle range overflows usize");
        if (*bundles_end > batch.bundles.size()) return fail_integrity("fused fanout bundle range is out of bounds");
        for (std::uint64_t b = run.first_bundle; b < *bundles_end; ++b) {
            const FusedFanoutBundle& bundle = batch.bundles[b];
            if (bundle.factor_index == intr::kNoRowIndex)
                return fail_integrity("fused contribution fanout requires an explicit destination factor");
            e.factors = std::max(e.factors, std::uint64_t{bundle.factor_index} + 1);
            const auto bundle_end = checked_add(bundle.first_row, std::uint64_t{bundle.row_count});
            if (!bundle_end) return fail_integrity("fused fanout bundle row range overflows usize");
            if (*bundle_end > batch.row_count) return fail_integrity("fused fanout bundle row range is out of bounds");
            for (std::uint64_t r = bundle.first_row; r < *bundle_end; ++r) {
                const std::uint32_t d = row_at(r).destination;
                // Fusability can only be lost, and one overlapping row clears it for the whole
                // batch. That is not an error: the extent is still returned, and the planned run
                // later answers false.
                reach(d, w[2]);
                // A row writing what its run reads changes the later rows'
                // parents: only the row kernel keeps that order.
                e.fusable = e.fusable && apart(d, w[2], rep.left, w[0]) && apart(d, w[2], rep.right, w[1]);
            }
        }
    }
    return e;
}

namespace {

// Whether a batch of `extent` may run in its tile form on the planes of
// `b`: its components, momenta and factors inside them, the planes apart
// from each other.
bool tile_form_fits(intr::FusedVertex vertex, const intr::FusedFanoutArgs& b, const FanoutTileExtent& extent) {
    // Each extent is one past its highest index, so being equal to the available count still fits.
    // A false here sends the caller to another road and is no error.
    if (extent.current_components > b.current_fit || extent.factors > b.factor_count) return false;
    const bool with_momenta = vertex == intr::FusedVertex::ThreeVector;
    // Forms are compared with the declared count and, four plane rows each, with the rows that
    // hold the points: 3 forms need a momentum_fit of at least 12.
    if (with_momenta && (extent.momentum_forms > b.momentum_count || 4 * extent.momentum_forms > b.momentum_fit))
        return false;
    // Counts the last row at full pitch, so the span may pass the real plane length. In the
    // example of 7 rows at pitch 16 it is 112 for a length of 100, which makes the overlap test
    // stricter, not looser.
    const std::uint64_t span = b.current_fit * b.pitch;
    if (!planes_apart(b.current_real, span, b.current_imag, span)) return false;
    if (with_momenta) {
        const std::uint64_t momenta = b.momentum_fit * b.pitch;
        if (!planes_apart(b.momentum, momenta, b.current_real, span) ||
            !planes_apart(b.momentum, momenta, b.current_imag, span))
            return false;
    }
    return true;
}

}  // namespace

// Turns a batch into flat runs and targets whose offsets are already multiplied by the pitch, so
// the tile loop need not decode rows or bundles. The plan holds for this pitch only. An overlap
// with the parents does not stop planning; it stays recorded in the extent.
Result<PlannedFanoutBatch> plan_fanout_tile(intr::FusedVertex vertex, const FanoutBatch& batch, std::uint32_t pitch) {
    const auto kind = static_cast<std::uint32_t>(vertex);
    if (kind >= 5 || pitch == 0 || (batch.rows == nullptr && batch.row_count != 0))
        return fail_evaluation("fused contribution fanout current arena is unavailable");
    const bool with_momenta = vertex == intr::FusedVertex::ThreeVector;
    const auto row_at = [&](std::uint64_t r) {
        intr::ContributionRow row;
        std::memcpy(&row, static_cast<const unsigned char*>(batch.rows) + r * sizeof row, sizeof row);
        return row;
    };
    PlannedFanoutBatch plan;
    plan.pitch = pitch;
    // What the run checks against the planes: the offsets below stay inside
    // a view this extent fits, and none of them wraps there.
    plan.extent = CORVESTA_TRY(fanout_tile_extent(vertex, batch));
    // A 64-bit pitch makes the products below 64-bit as well, although the row fields are
    // narrower.
    const std::uint64_t p = pitch;
    try {
        plan.runs.reserve(batch.runs.size());
        for (const FusedFanoutRun& run : batch.runs) {
            // The extent proved every run, bundle and row range.
            if (plan.targets.size() > kU32Max) return fail_integrity("fused fanout row range is out of bounds");
            const intr::ContributionRow rep = row_at(run.first_row);
            intr::PlannedFanoutRun planned;
            // Offsets are element positions of point 0: component 6 at pitch 16 becomes 96.
            planned.left = rep.left * p;
            planned.right = rep.right * p;
            if (with_momenta) {
                // Form m begins at plane row 4m, so form 2 at pitch 16 becomes 4 · (2 · 16) = 128.
                planned.left_momentum = 4 * (rep.left_momentum * p);
                planned.right_momentum = 4 * (rep.right_momentum * p);
            }
            // The cast keeps its value because the size was tested against kU32Max at the top of
            // this turn of the loop.
            planned.first_target = static_cast<std::uint32_t>(plan.targets.size());
            for (std::uint64_t b = run.first_bundle; b < run.first_bundle + run.bundle_count; ++b) {
                const FusedFanoutBundle& bundle = batch.bundles[b];
                for (std::uint64_t r = bundle.first_row; r < bundle.first_row + bundle.row_count; ++r) {
                    const intr::ContributionRow row = row_at(r);
                    intr::PlannedFanoutTarget target;
                    target.destination = row.destination * p;
                    target.factor_index = bundle.factor_index;
                    // Bit 0 of the row becomes the store flag. The same-bundle flag is set on
                    // every row but the bundle's first, so for rows 4, 5 and 6 it is set on 5 and
                    // 6. It replaces the bundle boundaries, which the flat target list no longer
                    // holds.
                    target.flags = ((row.flags & 1u) != 0 ? intr::kPlannedStore : 0) |
                                   (r != bundle.first_row ? intr::kPlannedSameBundle : 0);
                    plan.targets.push_back(target);
                }
            }
            // Counted after the run's bundles are flattened, since the total over several bundles
            // may pass 32 bits even when each bundle's own count fits.
            const std::uint64_t targets = plan.targets.size() - planned.first_target;
            if (targets > kU32Max) return fail_integrity("fused fanout row range is out of bounds");
            planned.target_count = static_cast<std::uint32_t>(targets);
            plan.runs.push_back(planned);
        }
    } catch (const std::exception& e) {
        return fail_evaluation(fmt::format("fused fanout plan allocation failed: {}", e.what()));
    }
    return plan;
}

Result<bool> run_planned_fanout_tile_kernel(intr::FusedVertex vertex, const intr::IntrinsicScale& scale,
                                            const intr::DirectArenaView& view, const PlannedFanoutBatch& plan,
                                            std::uint32_t points) {
    return run_planned_fanout_tile_kernel_with(intr::active_row_kernels(), vertex, scale, view, plan, points);
}

// True means the tile was computed, false that nothing was written and the caller must take
// another road, and an error that the view itself cannot be used. All tests come before the loop,
// so a refusal leaves no partly written tile.
Result<bool> run_planned_fanout_tile_kernel_with(const intr::RowKernelTable& table, intr::FusedVertex vertex,
                                                 const intr::IntrinsicScale& scale, const intr::DirectArenaView& view,
                                                 const PlannedFanoutBatch& plan, std::uint32_t points) {
    // More points than the pitch would run into the next component's elements, and offsets made
    // for another pitch would address the wrong components.
    if (!plan.extent.fusable || points == 0 || points > view.pitch || plan.pitch != view.pitch) return false;
    const intr::FusedFanoutArgs b = CORVESTA_TRY(fanout_args(vertex, scale, view, FanoutBatch{}, points));
    // Must come before the loop: the plan's offsets were never compared with this view's planes,
    // and this is where they are shown to fit.
    if (!tile_form_fits(vertex, b, plan.extent)) return false;
    const auto kind = static_cast<std::uint32_t>(vertex);
    const intr::PlannedFanoutTileLoop loop = kind < 5 ? table.planned_fanout_tile[kind] : nullptr;
    if (loop == nullptr) return false;
    intr::PlannedFanoutTileArgs a;
    a.current_real = b.current_real;
    a.current_imag = b.current_imag;
    a.momentum = b.momentum;
    a.pitch = b.pitch;
    a.points = points;
    a.runs = plan.runs.data();
    a.run_count = plan.runs.size();
    a.targets = plan.targets.data();
    a.factor_real = b.factor_real;
    a.factor_imag = b.factor_imag;
    a.scale_real = b.scale_real;
    a.scale_imag = b.scale_imag;
    // The distance is worked out from the length of the current plane on each call, so it is not
    // stored in the plan.
    a.prefetch_runs = intr::prefetch_distance(view.current_len, intr::kPrefetchFusedRuns);
    loop(a);
    return true;
}

// This wrapper and the two below fix the vertex kind for the scalar road. The program should be
// built for the same kind, because build_fused_fanout_program joins rows with different momenta
// for kinds other than this one.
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
