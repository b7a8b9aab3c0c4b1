/*
 * Runs the built-in kernels over split real and imaginary planes in which component c of point q
 * sits at c·pitch + q. A kernel checks the view's planes first. Closure and finalization rows are
 * then bounds-checked one at a time here and go to a loop table as plain offsets, while
 * contribution rows go to the table undecoded, together with the limits. The table is the widest
 * one the host runs, chosen once per process, or the caller's own in the `_with` forms. A call
 * that fails at some row leaves the work of earlier rows in place. The store helpers write
 * separate destination planes and use no table.
 */
#include "core/direct_arena/intrinsics.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/foundations/checked.hpp"
#include "core/foundations/cpu_features.hpp"

// Instantiates the loop header once more under the namespace `reference`, which supplies both the
// one-point table used as fallback and the vertex formulas that compute_vertex evaluates for a
// single point.
#define CORVESTA_ROW_VARIANT reference
#include "core/direct_arena/intrinsic_rows.hpp"
#undef CORVESTA_ROW_VARIANT

namespace corvesta::direct_arena::intrinsics {
namespace {

template <class Row>
Row read_row(const void* rows, std::uint32_t index) noexcept {
    // Copying the bytes puts no alignment demand on `rows`; casting to a Row pointer and reading
    // through it would.
    Row row;
    std::memcpy(&row, static_cast<const std::uint8_t*>(rows) + static_cast<std::size_t>(index) * sizeof(Row),
                sizeof(Row));
    return row;
}

// Base index of component `component` when its first `points` values lie
// inside a plane of `length` values; false on overflow or overrun.
bool component_base(std::uint64_t component, std::uint32_t pitch, std::uint32_t points, std::uint64_t length,
                    std::uint64_t& base) noexcept {
    // With component 3, pitch 8 and 5 points, start is 24 and end is 29, so a plane of 29 values
    // passes and one of 28 fails. The last component needs room for its points only, not for a
    // whole pitch. `base` is left untouched on failure.
    const auto start = checked_mul(component, static_cast<std::uint64_t>(pitch));
    if (!start) return false;
    const auto end = checked_add(*start, static_cast<std::uint64_t>(points));
    if (!end) return false;
    if (*end > length) return false;
    base = *start;
    return true;
}

// How many leading components of a plane of `length` values hold `points`
// points each at `pitch` apart: component c does when c·pitch + points <=
// length. Needs 0 < points <= pitch.
std::uint64_t fitting_components(std::uint64_t length, std::uint32_t pitch, std::uint32_t points) noexcept {
    // For length 29, pitch 8 and 5 points this gives (29 - 5) / 8 + 1 = 4, so components 0 to 3
    // fit, in agreement with component_base. The test for a short plane comes first because the
    // unsigned subtraction would wrap.
    return length < points ? 0 : (length - points) / pitch + 1;
}

// A momentum takes four consecutive components, 4·momentum to 4·momentum + 3. Testing the last is
// enough, as the others start lower in the same plane.
bool momentum_fits(std::uint32_t momentum, const DirectArenaView& view, std::uint32_t points) noexcept {
    if (momentum >= view.momentum_count) return false;
    std::uint64_t base = 0;
    return component_base(4ull * momentum + 3, view.pitch, points, view.momentum_len, base);
}

// ---- finalizations --------------------------------------------------------

bool propagator_arguments_valid(const void* rows, std::uint32_t row_count, std::uint32_t point_count,
                                const DirectArenaView& view) noexcept {
    // An empty row list is an error here, while closure_reduce accepts one. Keeping point_count
    // within the pitch stops the points of one component from running into the next. The two
    // pitches must agree because the row arguments carry a single pitch for both the current and
    // the momentum.
    return row_count != 0 && rows != nullptr && point_count != 0 && point_count <= view.pitch &&
           view.current_real != nullptr && view.current_imag != nullptr && view.momentum != nullptr &&
           view.momentum_components == 4 && view.momentum_pitch == view.pitch && view.factor_real != nullptr &&
           view.factor_imag != nullptr;
}

// The propagator row tests; on success the bases of the current's first
// component and of the momentum's E row.
bool propagator_row_valid(const FinalizationRow& row, std::uint32_t components, const DirectArenaView& view,
                          std::uint32_t points, std::uint64_t& current_base, std::uint64_t& momentum_base) noexcept {
    if (row.component_count != components) return false;
    if (row.factor_index >= view.factor_count) return false;
    // The index of the row's last component must itself stay within 32 bits: a start may be at
    // most kU32Max - 1 for two components and kU32Max - 3 for four.
    if (components == 2) {
        if (row.component == kU32Max) return false;
    } else if (row.component >= kU32Max - 2) {
        return false;
    }
    // Only the last component is tested, since the earlier ones end sooner. The base returned in
    // `last` is not used.
    std::uint64_t last = 0;
    if (!component_base(static_cast<std::uint64_t>(row.component) + components - 1, view.pitch, points,
                        view.current_len, last))
        return false;
    if (!momentum_fits(row.momentum_index, view, points)) return false;
    // Neither product can wrap: the checks above have already formed a product at least as large,
    // with overflow detection.
    current_base = static_cast<std::uint64_t>(row.component) * view.pitch;
    momentum_base = 4ull * row.momentum_index * view.pitch;
    return true;
}

// The one-point loops of every kernel: the reference the variants match,
// and the loops for plane layouts the blocked loops do not cover.
constexpr RowKernelTable kOnePointLoops = reference::make_row_kernel_table<1>("one-point");

// [a, a + an) and [b, b + bn) share no double; false when an end wraps.
bool extents_disjoint(const double* a, std::uint64_t an, const double* b, std::uint64_t bn) noexcept {
    // The comparison is done on integer addresses because C++ gives no dependable order to
    // pointers into different arrays. Extents that only touch count as disjoint: four doubles at
    // address 1000 end at 1032, so a plane starting at 1032 is apart.
    const auto a0 = reinterpret_cast<std::uintptr_t>(a);
    const auto b0 = reinterpret_cast<std::uintptr_t>(b);
    const auto a1 = checked_mul_add<std::uintptr_t>(an, sizeof(double), a0);
    if (!a1) return false;
    const auto b1 = checked_mul_add<std::uintptr_t>(bn, sizeof(double), b0);
    if (!b1) return false;
    return *a1 <= b0 || *b1 <= a0;
}

// Every row of one plane is a row of the other or shares nothing with the
// other's rows: the planes are disjoint or start a multiple of the pitch
// apart. Then a point is only ever reached at its own index, and a blocked
// loop that keeps one point's order of loads and stores gives its values.
bool rows_coincide_or_apart(const double* a, std::uint64_t an, const double* b, std::uint64_t bn,
                            std::uint64_t pitch) noexcept {
    if (extents_disjoint(a, an, b, bn)) return true;
    const auto a0 = reinterpret_cast<std::uintptr_t>(a);
    const auto b0 = reinterpret_cast<std::uintptr_t>(b);
    // The larger address is the minuend so that the unsigned difference cannot wrap. With pitch 8
    // a row spans 64 bytes: a gap of 0 or 128 passes, whereas a gap of 8 would make point q of one
    // plane the point q + 1 of the other. The pitch must be nonzero when the extents meet, because
    // the remainder divides by it.
    const std::uintptr_t gap = a0 > b0 ? a0 - b0 : b0 - a0;
    return gap % (pitch * sizeof(double)) == 0;
}

// The table whose loops a finalization call runs: `table`, or the one-point
// loops when the current planes (and the momentum plane a propagator reads)
// overlap out of step.
const RowKernelTable& finalization_table(const RowKernelTable& table, const DirectArenaView& view,
                                         bool reads_momentum) noexcept {
    const std::uint64_t pitch = view.pitch;
    // The two current planes are compared with each other in either case, since a finalization
    // works on both. The factor planes take no part: a finalization copies its factor into the row
    // arguments before the loop starts.
    bool blocked =
        rows_coincide_or_apart(view.current_real, view.current_len, view.current_imag, view.current_len, pitch);
    if (reads_momentum) {
        // A momentum plane that shares storage with the currents out of step could have later
        // points changed before they are read, so a block of points would see other values than
        // the one-point loop does.
        blocked =
            blocked &&
            rows_coincide_or_apart(view.current_real, view.current_len, view.momentum, view.momentum_len, pitch) &&
            rows_coincide_or_apart(view.current_imag, view.current_len, view.momentum, view.momentum_len, pitch);
    }
    return blocked ? table : kOnePointLoops;
}

// Shared driver of the three propagators. `Kind` fixes at compile time both the number of
// components a row must have and the entry of the table that is called.
template <std::uint32_t Kind>
std::uint32_t propagator(const RowKernelTable& loops, const void* rows, std::uint32_t row_count,
                         std::uint32_t point_count, const DirectArenaView& view) noexcept {
    if (!propagator_arguments_valid(rows, row_count, point_count, view)) return kStatusInvalidArguments;
    constexpr std::uint32_t components = Kind == kFinalizationVectorFeynman ? 4 : 2;
    // The overlap test depends on the planes alone, not on the rows, so one choice of table holds
    // for the whole call.
    const RowKernelTable& table = finalization_table(loops, view, true);
    FinalizationRowArgs args;
    args.current_real = view.current_real;
    args.current_imag = view.current_imag;
    args.momentum = view.momentum;
    args.pitch = view.pitch;
    args.points = point_count;
    args.components = components;
    for (std::uint32_t r = 0; r < row_count; ++r) {
        // Rows are tested as they are reached, not in a pass beforehand, so a bad row returns
        // after the rows before it have been finalized. The row test writes the two plane offsets
        // straight into `args`.
        const auto row = read_row<FinalizationRow>(rows, r);
        if (!propagator_row_valid(row, components, view, point_count, args.current, args.momentum_row))
            return kStatusOutOfBounds;
        args.fr = view.factor_real[row.factor_index];
        args.fi = view.factor_imag[row.factor_index];
        table.finalization[Kind](args);
    }
    return kStatusSuccess;
}

std::uint32_t identity_finalize(const RowKernelTable& loops, const void* rows, std::uint32_t row_count,
                                std::uint32_t point_count, const DirectArenaView& view) noexcept {
    // No momentum plane is asked for, since this finalization scales by the row's factor alone.
    // The pitch test also guarantees a nonzero pitch for the overlap check that follows.
    if (rows == nullptr || row_count == 0 || point_count == 0 || point_count > view.pitch ||
        view.current_real == nullptr || view.current_imag == nullptr || view.factor_real == nullptr ||
        view.factor_imag == nullptr)
        return kStatusInvalidArguments;
    const RowKernelTable& table = finalization_table(loops, view, false);
    FinalizationRowArgs args;
    args.current_real = view.current_real;
    args.current_imag = view.current_imag;
    args.pitch = view.pitch;
    args.points = point_count;
    for (std::uint32_t r = 0; r < row_count; ++r) {
        const auto row = read_row<FinalizationRow>(rows, r);
        if (row.component_count == 0 || row.factor_index >= view.factor_count) return kStatusOutOfBounds;
        // The components that fit, up to the first that does not: those are
        // scaled (as they would be one by one) before the row fails.
        std::uint32_t fitting = 0;
        std::uint64_t base = 0;
        // With length 29, pitch 8 and 5 points, a row of four components starting at 2 gets
        // fitting = 2: components 2 and 3 are scaled and the row then fails. Widening the
        // component to 64 bits before adding keeps a start near the 32-bit limit from wrapping
        // back to a low index that would seem to fit.
        while (fitting < row.component_count && component_base(static_cast<std::uint64_t>(row.component) + fitting,
                                                               view.pitch, point_count, view.current_len, base))
            ++fitting;
        if (fitting > 0) {
            args.current = static_cast<std::uint64_t>(row.component) * view.pitch;
            args.components = fitting;
            args.fr = view.factor_real[row.factor_index];
            args.fi = view.factor_imag[row.factor_index];
            table.finalization[kFinalizationIdentity](args);
        }
        if (fitting < row.component_count) return kStatusOutOfBounds;
    }
    return kStatusSuccess;
}

std::uint32_t closure_reduce(const RowKernelTable& loops, const void* rows, std::uint32_t row_count,
                             std::uint32_t point_count, const DirectArenaView& view) noexcept {
    // `rows` may be null only when there are no rows; that call succeeds without doing anything,
    // but only after the planes have passed these checks.
    if (point_count == 0 || point_count > view.pitch || (row_count > 0 && rows == nullptr) ||
        view.current_real == nullptr || view.current_imag == nullptr || view.amplitude_real == nullptr ||
        view.amplitude_imag == nullptr || view.factor_real == nullptr || view.factor_imag == nullptr)
        return kStatusInvalidArguments;
    if (row_count == 0) return kStatusSuccess;
    // The point loops sum a row's terms in registers: the amplitude planes
    // must overlap neither each other nor what the terms read, else the
    // terms are added one by one.
    const bool apart =
        extents_disjoint(view.amplitude_real, view.amplitude_len, view.amplitude_imag, view.amplitude_len) &&
        extents_disjoint(view.amplitude_real, view.amplitude_len, view.current_real, view.current_len) &&
        extents_disjoint(view.amplitude_real, view.amplitude_len, view.current_imag, view.current_len) &&
        extents_disjoint(view.amplitude_imag, view.amplitude_len, view.current_real, view.current_len) &&
        extents_disjoint(view.amplitude_imag, view.amplitude_len, view.current_imag, view.current_len);
    // Computed once for the call, so that each row's pairs are limited by two subtractions instead
    // of an overflow-checked test per term.
    const std::uint64_t current_fit = fitting_components(view.current_len, view.pitch, point_count);
    ClosureRowArgs args;
    args.current_real = view.current_real;
    args.current_imag = view.current_imag;
    args.amplitude_real = view.amplitude_real;
    args.amplitude_imag = view.amplitude_imag;
    args.pitch = view.pitch;
    args.points = point_count;
    // Consecutive four-term rows of one row factor and one run of term
    // factors wait here, tested, and go to the batch loop together (one
    // call and one forming of the coefficients, not one a row); any other
    // row, a change of factors and every return run them first, so the
    // amplitudes take every row's sums in row order.
    constexpr std::uint32_t kBatchRows = 64;
    // The batch refers to this local array, so waiting rows have to be run before the function
    // returns. Entries from batch.row_count on hold no valid offsets.
    std::array<ClosureRowOffsets, kBatchRows> offsets;
    ClosureBatchArgs batch;
    batch.current_real = view.current_real;
    batch.current_imag = view.current_imag;
    batch.amplitude_real = view.amplitude_real;
    batch.amplitude_imag = view.amplitude_imag;
    batch.pitch = view.pitch;
    batch.points = point_count;
    batch.rows = offsets.data();
    batch.prefetch_rows = prefetch_distance(view.amplitude_len, kPrefetchClosureRows);
    // These two indices describe the waiting rows and mean something only while the batch is not
    // empty.
    std::uint32_t batch_factor = 0;
    std::uint32_t batch_terms = 0;
    const auto flush = [&] {
        // An empty batch makes this a no-op, so callers need not test first. It runs `loops` and
        // never the one-point table, because a row waits here only when the planes are apart.
        if (batch.row_count == 0) return;
        loops.closure_batch(batch);
        batch.row_count = 0;
    };
    for (std::uint32_t r = 0; r < row_count; ++r) {
        const auto row = read_row<ClosureReduceRow>(rows, r);
        // A row factor out of range reports invalid arguments, while a run of term factors or an
        // amplitude that does not fit reports out of bounds. Both exits flush first, so that rows
        // already accepted still reach the amplitudes.
        if (row.right_component == kU32Max || row.term_count == 0 || row.row_factor >= view.factor_count) {
            flush();
            return kStatusInvalidArguments;
        }
        // The end is added with an overflow check: a start near the 32-bit limit could otherwise
        // wrap to a small end and pass. It lies one past the last factor, so a start of 6 with 4
        // terms is accepted with 10 factors and refused with 9.
        const auto term_end = checked_add(row.term_factor, static_cast<std::uint32_t>(row.term_count));
        if (!term_end || *term_end > view.factor_count ||
            !component_base(row.amplitude_component, view.pitch, point_count, view.amplitude_len, args.amplitude)) {
            flush();
            return kStatusOutOfBounds;
        }
        // The terms whose pairs fit, up to the first that does not: those are
        // added (as they would be one by one) before the row fails. Term j
        // reads components left + j and right + j, which fit while below
        // current_fit.
        const std::uint64_t left_room = current_fit > row.left_component ? current_fit - row.left_component : 0;
        const std::uint64_t right_room = current_fit > row.right_component ? current_fit - row.right_component : 0;
        const auto fitting =
            static_cast<std::uint32_t>(std::min<std::uint64_t>({row.term_count, left_room, right_room}));
        if (apart && fitting == 4 && row.term_count == 4) {
            // Batched rows all have four terms, so an equal first index means the same run of term
            // factors. A 65th row with unchanged factors runs the 64 waiting rows and starts a new
            // batch.
            if (batch.row_count == kBatchRows ||
                (batch.row_count > 0 && (row.row_factor != batch_factor || row.term_factor != batch_terms)))
                flush();
            // The first row of a batch fixes the factor and the term pointers for the whole batch;
            // later rows join only when their indices match.
            if (batch.row_count == 0) {
                batch_factor = row.row_factor;
                batch_terms = row.term_factor;
                batch.fr = view.factor_real[row.row_factor];
                batch.fi = view.factor_imag[row.row_factor];
                batch.term_real = view.factor_real + row.term_factor;
                batch.term_imag = view.factor_imag + row.term_factor;
            }
            // The offsets count doubles, not bytes. The amplitude offset was left in `args` by
            // component_base above, even though this row does not use the rest of `args`.
            offsets[batch.row_count++] = {static_cast<std::uint64_t>(row.left_component) * view.pitch,
                                          static_cast<std::uint64_t>(row.right_component) * view.pitch, args.amplitude};
            continue;
        }
        // Rows waiting in the batch come earlier in the list and may add to the same amplitude.
        // Floating-point sums depend on order, so they have to run before this row does.
        flush();
        if (fitting > 0) {
            args.left = static_cast<std::uint64_t>(row.left_component) * view.pitch;
            args.right = static_cast<std::uint64_t>(row.right_component) * view.pitch;
            args.fr = view.factor_real[row.row_factor];
            args.fi = view.factor_imag[row.row_factor];
            args.term_real = view.factor_real + row.term_factor;
            args.term_imag = view.factor_imag + row.term_factor;
            if (apart) {
                args.terms = fitting;
                loops.closure(args);
            } else {
                // Term by term over the points, one point at a time.
                for (std::uint32_t j = 0; j < fitting; ++j) {
                    // Each term works on its own copy of the arguments, so the shifts do not pile
                    // up. With pitch 8, term 2 moves both operand offsets by 16 values and both
                    // factor pointers by 2. As each call stores its result, a later term sees what
                    // an earlier one changed in an overlapping plane.
                    ClosureRowArgs term = args;
                    term.left += j * args.pitch;
                    term.right += j * args.pitch;
                    term.term_real += j;
                    term.term_imag += j;
                    term.terms = 1;
                    kOnePointLoops.closure(term);
                }
            }
        }
        if (fitting < row.term_count) return kStatusOutOfBounds;
    }
    // Runs the last, usually partly filled, batch; without it those rows would never reach the
    // amplitudes.
    flush();
    return kStatusSuccess;
}

// ---- contributions --------------------------------------------------------

// The parents of one row at point q, the vertex of `Kind` from them.
template <std::uint32_t Kind>
void compute_vertex(const DirectArenaView& view, const ContributionRow& row, std::uint32_t q,
                    reference::Cx<double>* out) noexcept {
    // Nothing is bounds-checked here: the row's components, its momenta where they are read, and
    // the point must lie inside the view's planes.
    const std::uint64_t pitch = view.pitch;
    auto load = [&](std::uint32_t first, std::uint32_t n, reference::Cx<double>* dst) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t at = (static_cast<std::uint64_t>(first) + i) * pitch + q;
            dst[i] = {view.current_real[at], view.current_imag[at]};
        }
    };
    constexpr reference::VertexShape shape = reference::shape_of(Kind);
    // The buffers bound what a vertex shape may ask for: at most six components on the left and
    // four on the right.
    reference::Cx<double> l[6];
    reference::Cx<double> r[4];
    // The momenta stay zero for the other kinds, since vertex_values takes them whatever the kind.
    double pa[4] = {};
    double pb[4] = {};
    load(row.left, shape.left, l);
    load(row.right, shape.right, r);
    if constexpr (Kind == kVertexThreeVector) {
        // Momentum 2 with pitch 8 and point 3 starts at 4·2·8 + 3 = 67, and its four components
        // are read at 67, 75, 83 and 91.
        const std::uint64_t ma = 4ull * row.left_momentum * pitch + q;
        const std::uint64_t mb = 4ull * row.right_momentum * pitch + q;
        for (int c = 0; c < 4; ++c) {
            pa[c] = view.momentum[ma + c * pitch];
            pb[c] = view.momentum[mb + c * pitch];
        }
    }
    reference::vertex_values<Kind, double>(l, r, pa, pb, out);
}

template <std::uint32_t Kind>
std::uint32_t contribution(const RowKernelTable& table, const void* context, const void* rows, std::uint32_t row_count,
                           std::uint32_t point_count, const DirectArenaView& view) noexcept {
    // Tested before anything else, so a missing context has its own status even when other
    // arguments are bad too.
    if (context == nullptr) return kStatusMissingContext;
    if (row_count == 0 || rows == nullptr || point_count == 0 || point_count > view.pitch ||
        view.current_real == nullptr || view.current_imag == nullptr || view.factor_real == nullptr ||
        view.factor_imag == nullptr)
        return kStatusInvalidArguments;
    if constexpr (Kind == kVertexThreeVector) {
        if (view.momentum == nullptr || view.momentum_components != 4 || view.momentum_pitch != view.pitch)
            return kStatusInvalidArguments;
    }
    // The context must point to at least one IntrinsicScale; copying its bytes leaves its
    // alignment free.
    IntrinsicScale scale_record;
    std::memcpy(&scale_record, context, sizeof scale_record);
    double s1r = 0.0;
    double s1i = 0.0;
    // The scale is the same for all rows of the group, so it is resolved once, and a parameter
    // that cannot be read fails the call before any row is touched.
    if (!resolve_contribution_scale(scale_record, view, s1r, s1i)) return kStatusOutOfBounds;
    ContributionGroupArgs g;
    g.current_real = view.current_real;
    g.current_imag = view.current_imag;
    g.momentum = view.momentum;
    g.pitch = view.pitch;
    g.points = point_count;
    // No row is decoded in this function. The loop receives the raw rows with the factor count and
    // the number of components that fit, and its status is returned unchanged.
    g.rows = rows;
    g.row_count = row_count;
    g.factor_count = view.factor_count;
    g.factor_real = view.factor_real;
    g.factor_imag = view.factor_imag;
    g.scale_real = s1r;
    g.scale_imag = s1i;
    g.current_fit = fitting_components(view.current_len, view.pitch, point_count);
    if constexpr (Kind == kVertexThreeVector) {
        g.momentum_fit = fitting_components(view.momentum_len, view.pitch, point_count);
        g.momentum_count = view.momentum_count;
    }
    return table.contribution[Kind](g);
}

// ---- store helpers ----------------------------------------------------------

bool destination_index(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t m, std::uint32_t b,
                       std::uint64_t& d) noexcept {
    // The index is (a + m)·pitch + b: a = 2, m = 1, pitch 8 and b = 5 give 29, which needs a plane
    // of at least 30 values. The sum a + m is formed in 64 bits and cannot wrap.
    const auto index = checked_mul_add(static_cast<std::uint64_t>(a) + m, static_cast<std::uint64_t>(view.pitch),
                                       static_cast<std::uint64_t>(b));
    if (!index) return false;
    d = *index;
    return d < view.length;
}

std::uint32_t store_scaled(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b, const double* values,
                           std::uint32_t n, double cr, double ci) noexcept {
    // `values` holds n interleaved real and imaginary pairs, each multiplied by cr + i·ci: 3 + 4i
    // times 2 + 1i is stored as 2 + 11i. A component that does not fit ends the loop with the
    // earlier ones already stored.
    for (std::uint32_t m = 0; m < n; ++m) {
        std::uint64_t d = 0;
        if (!destination_index(view, a, m, b, d)) return kStatusOutOfBounds;
        const double x = values[2 * m];
        const double y = values[2 * m + 1];
        view.real[d] = cr * x - ci * y;
        view.imag[d] = x * ci + y * cr;
    }
    return kStatusSuccess;
}

// factors == nullptr: the scalar store (implicit factor 1 + 0i, index 0).
std::uint32_t store_projected(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b, const double* factors,
                              std::uint32_t factor_count, const ProjectionEntry* entries, std::uint32_t entry_count,
                              double cr, double ci, const SourcePlanes& source) noexcept {
    // An empty list succeeds before any index is examined, so even a destination out of range is
    // not reported.
    if (entry_count == 0) return kStatusSuccess;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        ProjectionEntry e;
        std::memcpy(&e, entries + i, sizeof e);
        // Entry i must carry ordinal i and is stored in component a + i, so a list that is
        // reordered or has a gap is refused at the first mismatch.
        if (e.ordinal != i) return kStatusOutOfBounds;
        if (e.source_index >= source.length) return kStatusOutOfBounds;
        std::uint64_t d = 0;
        if (!destination_index(view, a, i, b, d)) return kStatusOutOfBounds;
        if (e.factor_index != kNoFactor) {
            // Without a factor array the one implicit factor has index 0, so another index is
            // refused just as one past the end of a real array would be.
            if (factors == nullptr ? e.factor_index != 0 : e.factor_index >= factor_count) return kStatusOutOfBounds;
        }
        // An entry without a factor stores an exact zero and does not read its source value,
        // though its source index still had to pass the range test above.
        if (e.factor_index == kNoFactor) {
            view.real[d] = 0.0;
            view.imag[d] = 0.0;
            continue;
        }
        const double x = source.real[e.source_index];
        const double y = source.imag[e.source_index];
        const double tr = cr * x - ci * y;
        const double ti = x * ci + y * cr;
        if (factors == nullptr) {
            // This is the product with 1 + 0i written out in full. The zero terms are not idle: an
            // infinite ti makes the real part NaN, and tr = -0.0 with ti = -1 gives +0.0. Dropping
            // them would change such results.
            view.real[d] = tr - ti * 0.0;
            view.imag[d] = tr * 0.0 + ti;
        } else {
            const double fr = factors[2 * e.factor_index];
            const double fi = factors[2 * e.factor_index + 1];
            view.real[d] = fr * tr - ti * fi;
            view.imag[d] = tr * fi + fr * ti;
        }
    }
    return kStatusSuccess;
}

}  // namespace

bool resolve_contribution_scale(const IntrinsicScale& scale, const DirectArenaView& view, double& real,
                                double& imag) noexcept {
    double sr = scale.real;
    double si = scale.imag;
    // Other kinds use the stored scale as it is, and the parameter planes and index are then not
    // examined, so they may be null.
    if (scale.kind == kScaleTimesParameter) {
        if (view.parameter_real == nullptr || view.parameter_imag == nullptr ||
            scale.parameter_index >= view.parameter_count)
            return false;
        const double pr = view.parameter_real[scale.parameter_index];
        const double pi = view.parameter_imag[scale.parameter_index];
        // Both parts are formed from the old sr and si before either is replaced; assigning sr
        // directly would spoil the imaginary part.
        const double nr = sr * pr - si * pi;
        const double ni = si * pr + sr * pi;
        sr = nr;
        si = ni;
    }
    // A multiplication by 1 + 0i, kept for its effect on signed zeros and non-finite values, as in
    // the scalar projected store. On failure the outputs are not written.
    real = sr - si * 0.0;
    imag = sr * 0.0 + si;
    return true;
}

// The context parameter is unnamed and ignored, so null is accepted here, unlike in the
// contribution kernels. The same holds for the finalization kernels below.
std::uint32_t closure_reduce_kernel(const void*, const void* rows, std::uint32_t row_count, std::uint32_t point_count,
                                    DirectArenaView view) {
    return closure_reduce(active_row_kernels(), rows, row_count, point_count, view);
}

std::uint32_t identity_finalize_kernel(const void*, const void* rows, std::uint32_t row_count,
                                       std::uint32_t point_count, DirectArenaView view) {
    return identity_finalize(active_row_kernels(), rows, row_count, point_count, view);
}

std::uint32_t weyl_propagator_a_kernel(const void*, const void* rows, std::uint32_t row_count,
                                       std::uint32_t point_count, DirectArenaView view) {
    return propagator<kFinalizationWeylA>(active_row_kernels(), rows, row_count, point_count, view);
}

std::uint32_t weyl_propagator_b_kernel(const void*, const void* rows, std::uint32_t row_count,
                                       std::uint32_t point_count, DirectArenaView view) {
    return propagator<kFinalizationWeylB>(active_row_kernels(), rows, row_count, point_count, view);
}

std::uint32_t vector_propagator_feynman_kernel(const void*, const void* rows, std::uint32_t row_count,
                                               std::uint32_t point_count, DirectArenaView view) {
    return propagator<kFinalizationVectorFeynman>(active_row_kernels(), rows, row_count, point_count, view);
}

// The context must hold an IntrinsicScale, which contribution reads once per call; this applies to
// the four kernels after it as well.
std::uint32_t weyl_vector_to_weyl_a_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                           std::uint32_t point_count, DirectArenaView view) {
    return contribution<kVertexWeylA>(active_row_kernels(), context, rows, row_count, point_count, view);
}
std::uint32_t weyl_vector_to_weyl_b_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                           std::uint32_t point_count, DirectArenaView view) {
    return contribution<kVertexWeylB>(active_row_kernels(), context, rows, row_count, point_count, view);
}
std::uint32_t antisymmetric_tensor_vector_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                                 std::uint32_t point_count, DirectArenaView view) {
    return contribution<kVertexTensorVector>(active_row_kernels(), context, rows, row_count, point_count, view);
}
std::uint32_t vector_wedge_vector_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                         std::uint32_t point_count, DirectArenaView view) {
    return contribution<kVertexWedge>(active_row_kernels(), context, rows, row_count, point_count, view);
}
// The one contribution kernel here that also needs a momentum plane, with four components and the
// same pitch as the currents.
std::uint32_t color_ordered_three_vector_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                                std::uint32_t point_count, DirectArenaView view) {
    return contribution<kVertexThreeVector>(active_row_kernels(), context, rows, row_count, point_count, view);
}

// Evaluates a single point with the reference formulas, applying neither scale nor factor. It has
// no status to return, so the caller must pass a row and a point that lie inside the planes.
void contribution_vertex(std::uint32_t kind, const DirectArenaView& view, const ContributionRow& row,
                         std::uint32_t point, double (&re)[6], double (&im)[6]) noexcept {
    // Zeroed first because all six entries are copied out below, including those a smaller vertex
    // does not fill.
    reference::Cx<double> v[6] = {};
    switch (kind) {
        case kVertexWeylA: compute_vertex<kVertexWeylA>(view, row, point, v); break;
        case kVertexWeylB: compute_vertex<kVertexWeylB>(view, row, point, v); break;
        case kVertexTensorVector: compute_vertex<kVertexTensorVector>(view, row, point, v); break;
        case kVertexWedge: compute_vertex<kVertexWedge>(view, row, point, v); break;
        // A kind not named above is evaluated as the three-vector vertex, which reads the momentum
        // plane, so `kind` has to be valid on entry.
        default: compute_vertex<kVertexThreeVector>(view, row, point, v); break;
    }
    for (int k = 0; k < 6; ++k) {
        re[k] = v[k].re;
        im[k] = v[k].im;
    }
}

// Four doubles are two interleaved complex components; the wrappers for 4 and 16 components follow
// the same two-to-one relation.
std::uint32_t store_scaled_components2(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                       const double (&values)[4], double cr, double ci) {
    return store_scaled(view, a, b, values, 2, cr, ci);
}
std::uint32_t store_scaled_components4(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                       const double (&values)[8], double cr, double ci) {
    return store_scaled(view, a, b, values, 4, cr, ci);
}
std::uint32_t store_scaled_components16(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                        std::array<double, 32> values, double cr, double ci) {
    return store_scaled(view, a, b, values.data(), 16, cr, ci);
}

// The null factor array selects the implicit factor 1 + 0i, so an entry may name only factor 0 or
// kNoFactor.
std::uint32_t store_projected_scalar_components(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                                const ProjectionEntry* entries, std::uint32_t entry_count,
                                                const SourcePlanes& source, double cr, double ci) {
    return store_projected(view, a, b, nullptr, 1, entries, entry_count, cr, ci, source);
}
// `factors` holds two interleaved complex numbers, so a factor index must be below 2. The wider
// forms allow indices below 4 and 16.
std::uint32_t store_projected_components2(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                          const double (&factors)[4], const ProjectionEntry* entries,
                                          std::uint32_t entry_count, double cr, double ci, const SourcePlanes& source) {
    return store_projected(view, a, b, factors, 2, entries, entry_count, cr, ci, source);
}
std::uint32_t store_projected_components4(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                          const double (&factors)[8], const ProjectionEntry* entries,
                                          std::uint32_t entry_count, double cr, double ci, const SourcePlanes& source) {
    return store_projected(view, a, b, factors, 4, entries, entry_count, cr, ci, source);
}
std::uint32_t store_projected_components16(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                           const double (&factors)[32], const ProjectionEntry* entries,
                                           std::uint32_t entry_count, double cr, double ci,
                                           const SourcePlanes& source) {
    return store_projected(view, a, b, factors, 16, entries, entry_count, cr, ci, source);
}

const RowKernelTable* row_kernel_table(BuiltinKernelIsa variant) noexcept {
    // Stays null for a value outside the enumeration; a variant the build left out gives null as
    // well, and both end in the same null return.
    const RowKernelTable* table = nullptr;
    switch (variant) {
        case BuiltinKernelIsa::Baseline: table = baseline_row_kernels(); break;
        case BuiltinKernelIsa::Avx2Fma: table = avx2_fma_row_kernels(); break;
        case BuiltinKernelIsa::Avx512: table = avx512_row_kernels(); break;
    }
    // A variant above what the host runs is never handed out: its first
    // instruction would fault.
    if (table == nullptr || variant > builtin_kernel_isa(host_cpu_feature_mask())) return nullptr;
    return table;
}

const RowKernelTable& scatter_loops(const RowKernelTable& table, const DirectArenaView& view) noexcept {
    return finalization_table(table, view, false);
}

// Stricter than the test in scatter_loops: the planes must be one and the same or share nothing.
// Overlapping planes that start a whole number of rows apart pass there and are refused here.
bool scatter_step_planes_fit(const DirectArenaView& view) noexcept {
    return view.current_real == view.current_imag ||
           extents_disjoint(view.current_real, view.current_len, view.current_imag, view.current_len);
}

const RowKernelTable& active_row_kernels() noexcept {
    // Chosen once per process; the widest compiled variant the host runs.
    static const RowKernelTable* const active = [] {
        for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx512, BuiltinKernelIsa::Avx2Fma})
            if (const RowKernelTable* t = row_kernel_table(v)) return t;
        return baseline_row_kernels();
    }();
    return *active;
}

// Turns the run-time kind into the matching template instance. An unknown kind returns
// kStatusUnsupported before any other argument is looked at. The table is used as given, so the
// caller must pass one the host can run, such as a non-null result of row_kernel_table.
std::uint32_t contribution_kernel_with(const RowKernelTable& table, std::uint32_t kind, const void* context,
                                       const void* rows, std::uint32_t row_count, std::uint32_t point_count,
                                       DirectArenaView view) {
    switch (kind) {
        case kVertexWeylA: return contribution<kVertexWeylA>(table, context, rows, row_count, point_count, view);
        case kVertexWeylB: return contribution<kVertexWeylB>(table, context, rows, row_count, point_count, view);
        case kVertexTensorVector:
            return contribution<kVertexTensorVector>(table, context, rows, row_count, point_count, view);
        case kVertexWedge: return contribution<kVertexWedge>(table, context, rows, row_count, point_count, view);
        case kVertexThreeVector:
            return contribution<kVertexThreeVector>(table, context, rows, row_count, point_count, view);
        default: return kStatusUnsupported;
    }
}

// `table` is a preference: when the planes overlap out of step, the finalization still switches to
// the one-point loops.
std::uint32_t finalization_kernel_with(const RowKernelTable& table, std::uint32_t kind, const void*, const void* rows,
                                       std::uint32_t row_count, std::uint32_t point_count, DirectArenaView view) {
    switch (kind) {
        case kFinalizationWeylA: return propagator<kFinalizationWeylA>(table, rows, row_count, point_count, view);
        case kFinalizationWeylB: return propagator<kFinalizationWeylB>(table, rows, row_count, point_count, view);
        case kFinalizationVectorFeynman:
            return propagator<kFinalizationVectorFeynman>(table, rows, row_count, point_count, view);
        case kFinalizationIdentity: return identity_finalize(table, rows, row_count, point_count, view);
        default: return kStatusUnsupported;
    }
}

// The given table serves rows whose planes are apart; otherwise the terms go through the one-point
// loops whatever table is passed.
std::uint32_t closure_reduce_kernel_with(const RowKernelTable& table, const void*, const void* rows,
                                         std::uint32_t row_count, std::uint32_t point_count, DirectArenaView view) {
    return closure_reduce(table, rows, row_count, point_count, view);
}

// Each component is 2·(U·B - W·C) + (p - k)·A, with complex numbers as interleaved pairs and p and
// k real. With U = 1 + 2i, B = 3, W = C = 1, p - k = 2 and A = 1 + 1i, the products are 3 + 6i and
// 1, the doubled difference is 4 + 12i, and the result is 6 + 14i. `result` must not share storage
// with the operands, since A, B and C are read again after the first component has been written.
void vector_vertex_current(double (&result)[8], const VertexOperands& o) {
    for (int mu = 0; mu < 4; ++mu) {
        const double ur = o.U[2 * mu], ui = o.U[2 * mu + 1];
        const double wr = o.W[2 * mu], wi = o.W[2 * mu + 1];
        const double xr = ur * o.B[0] - ui * o.B[1];
        const double xi = ur * o.B[1] + ui * o.B[0];
        const double yr = wr * o.C[0] - wi * o.C[1];
        const double yi = wr * o.C[1] + wi * o.C[0];
        const double dr = xr - yr;
        const double di = xi - yi;
        const double diff = o.p[mu] - o.k[mu];
        result[2 * mu] = (dr + dr) + diff * o.A[0];
        result[2 * mu + 1] = (di + di) + diff * o.A[1];
    }
}

}  // namespace corvesta::direct_arena::intrinsics
