#include "core/engine/recurrence_backend/color_contraction_tiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/engine/recurrence_backend/color_entry_kernels.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/vector_state.hpp"

namespace corvesta {
namespace {

CorvestaError output_outside_error() {
    return CorvestaError::integrity("contracted color output position is outside its values");
}

// The sinks behind one interface: where member helicity m's value of tile
// point 0 lies and how far apart the points are, after checking that all
// of the tile's `points` values lie inside the output (none: nothing is
// written).
struct ResolvedTarget {
    ResolvedColorSink* sink;
    Result<ColorMemberRun> run(std::uint64_t m, std::uint64_t points, double w) const {
        if (m >= sink->positions.size() || !sink->positions[m])
            return fail_integrity("selected contracted helicity has a result position");
        const std::uint64_t position = *sink->positions[m];
        const std::uint64_t stride = sink->row_stride;
        const auto first = checked_mul_add(sink->point_base, stride, position);
        const auto last_point = first ? checked_add(sink->point_base, points - 1) : std::nullopt;
        const auto last = last_point ? checked_mul_add(*last_point, stride, position) : std::nullopt;
        if (!last || *last >= sink->values.size()) return fail(output_outside_error());
        return ColorMemberRun{sink->values.data() + *first, stride, w};
    }
};

struct TotalTarget {
    std::span<double> values;
    std::uint64_t point_base;
    Result<ColorMemberRun> run(std::uint64_t, std::uint64_t points, double w) const {
        const auto last = checked_add(point_base, points - 1);
        if (!last || *last >= values.size()) return fail(output_outside_error());
        return ColorMemberRun{values.data() + point_base, 1, w};
    }
};

// The members one entry loop serves at a time; a helicity with more runs
// its entries once per batch (the additions into one output keep their
// order: batches of an entry follow each other before the next entry).
inline constexpr std::size_t kMemberBatch = 16;

// ---- The values of one entry or term ----------------------------------------
//
// The point loop (color_entry_kernels.hpp) runs in the widest variant the
// host offers; every variant rounds as the portable loop does. The
// portable loop's std::fma is a libm call on an x86-64 build without FMA
// code generation. libm's fused path is VEX-encoded while this library's
// code is legacy SSE, and while another library's AVX code (an OpenBLAS
// matrix product, say) has left the upper vector halves dirty, every switch
// between the two encodings stalls the core: `settle_vector_state` clears
// them before a tile's colour work.

const std::vector<std::uint64_t>& members_of(const physics::ResolvedPhysics& physics, std::uint64_t h) {
    static const std::vector<std::uint64_t> none;
    return h < physics.helicity_classes.size() ? physics.helicity_classes[h] : none;
}

bool is_active(const physics::Helicity& h) { return h.computed && !h.structural_zero && h.coefficient != 0.0; }

// The tile's shared state: helicity tests and distribution of values.
template <class Target>
struct Distributor {
    const ColorWorkTileInputs& in;
    const Target& target;
    const HelicitySelection* selection;

    [[nodiscard]] std::size_t helicity_count() const { return in.physics->physics.helicities.size(); }
    [[nodiscard]] bool active(std::uint64_t h) const { return is_active(in.physics->physics.helicities[h]); }
    [[nodiscard]] bool weight_is_zero(std::uint64_t h) const {
        return sum_selected_physical_coefficients(members_of(*in.physics, h), in.physics->physics, selection) == 0.0;
    }
    // The output runs of the selected members of h from its `from`-th
    // member on, at most kMemberBatch of them, each with its weight
    // coefficient(m) * scale; returns the member index to continue from
    // (the member count when done). Nothing is prepared for a tile of no
    // points.
    [[nodiscard]] Result<std::size_t> prepare(std::uint64_t h, std::uint64_t points, std::size_t from,
                                              ColorMemberRun* runs, std::size_t& count) const {
        const auto& helicities = in.physics->physics.helicities;
        const std::vector<std::uint64_t>& members = members_of(*in.physics, h);
        count = 0;
        if (points == 0) return members.size();
        std::size_t k = from;
        for (; k < members.size() && count < kMemberBatch; ++k) {
            const std::uint64_t m = members[k];
            if (m >= helicities.size()) return fail_integrity("contracted color member helicity is absent");
            if (selection && selection->find(helicities[m].id) == selection->end()) continue;
            runs[count++] = CORVESTA_TRY(target.run(m, points, helicities[m].coefficient * in.scale));
        }
        return k;
    }
};

// The member runs of one helicity, prepared at its first entry that runs
// and kept for the entries after it.
struct MemberRuns {
    std::optional<std::uint64_t> helicity;
    ColorMemberRun runs[kMemberBatch];
    std::size_t count = 0;
    std::size_t next = 0;  // the member to continue from when a batch did not hold them all
    std::size_t total = 0;
};

// Runs `loop(runs, count)` over every batch of h's selected members.
template <class Target, class Loop>
Status for_member_batches(const Distributor<Target>& out, std::uint64_t h, std::uint64_t points, MemberRuns& cache,
                          Loop&& loop) {
    if (cache.helicity != h) {
        cache.helicity.reset();
        cache.next = CORVESTA_TRY(out.prepare(h, points, 0, cache.runs, cache.count));
        cache.total = members_of(*out.in.physics, h).size();
        cache.helicity = h;
    }
    if (cache.count != 0) loop(cache.runs, cache.count);
    for (std::size_t from = cache.next; from < cache.total;) {
        ColorMemberRun runs[kMemberBatch];
        std::size_t count = 0;
        from = CORVESTA_TRY(out.prepare(h, points, from, runs, count));
        if (count != 0) loop(runs, count);
    }
    return {};
}

// Adds (coefficient(m) * scale) * values[p] for every selected member m of h.
template <class Target>
Status distribute_values(const Distributor<Target>& out, std::uint64_t h, std::span<const double> values) {
    MemberRuns cache;
    return for_member_batches(out, h, values.size(), cache, [&](const ColorMemberRun* runs, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            const ColorMemberRun& m = runs[k];
            for (std::size_t p = 0; p < values.size(); ++p) {
                double* o = m.out + p * m.stride;
                *o = *o + m.weight * values[p];
            }
        }
    });
}

// Rows of one destination, checked once per tile: the rows of the last
// destinations looked up, in a small table by destination (a component's
// entries pair a few dozen destinations again and again).
struct DestinationRows {
    const double* re = nullptr;
    const double* im = nullptr;
    bool available = false;
};

template <class View>
struct DestinationTable {
    static constexpr std::size_t kSlots = 64;  // the top six bits of the hash
    struct Slot {
        std::uint64_t destination = ~std::uint64_t{0};  // none yet (no destination id is the largest u64)
        DestinationRows rows;
    };
    const View& view;
    Slot slots[kSlots] = {};

    explicit DestinationTable(const View& v) : view(v) {}

    DestinationRows rows(std::uint64_t d) {
        // A component's destinations are often a fixed stride apart (flow x
        // helicity slots): a multiplicative hash spreads them over the slots.
        Slot& slot = slots[(d * 0x9e3779b97f4a7c15ull) >> 58];
        if (slot.destination == d && d != ~std::uint64_t{0}) return slot.rows;
        const bool available = amplitude_row_available(view, d, AmplitudePlane::Real) &&
                               amplitude_row_available(view, d, AmplitudePlane::Imaginary);
        slot.destination = d;
        slot.rows = available ? DestinationRows{amplitude_row(view, d, AmplitudePlane::Real),
                                                amplitude_row(view, d, AmplitudePlane::Imaginary), true}
                              : DestinationRows{};
        return slot.rows;
    }
};

// The replay planes hold row d of both planes at d * pitch, and a row is
// available exactly when it lies below the row count and its last point
// inside the plane: availability falls with d, so the first unavailable row,
// found once per tile, answers for every destination without a lookup.
template <>
struct DestinationTable<ContractedReplayPlanes> {
    const ContractedReplayPlanes& view;
    std::uint64_t end = 0;  // the first destination whose rows are unavailable

    explicit DestinationTable(const ContractedReplayPlanes& v) : view(v) {
        const auto available = [&](std::uint64_t d) {
            return amplitude_row_available(v, d, AmplitudePlane::Real) &&
                   amplitude_row_available(v, d, AmplitudePlane::Imaginary);
        };
        std::uint64_t lo = 0;
        std::uint64_t hi = v.row_count;  // rows from row_count on are never available
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (available(mid)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        end = lo;
    }

    DestinationRows rows(std::uint64_t d) const {
        if (d >= end) return {};
        return {view.real.data() + d * view.pitch, view.imaginary.data() + d * view.pitch, true};
    }
};

// Consecutive entries of one helicity whose members all add into one output
// row, held back and run together: each point then keeps its running sum in
// a register across the entries, adding in exactly the order the entries
// would one by one.
struct EntryBatch {
    static constexpr std::size_t kEntries = 32;
    ColorEntry entries[kEntries];
    std::size_t count = 0;
    double* out = nullptr;
    double weights[kMemberBatch];
    std::size_t weight_count = 0;

    void flush(const ColorEntryKernels& kernels, std::size_t points) {
        if (count != 0) kernels.accumulate_entries(entries, count, points, out, weights, weight_count);
        count = 0;
    }
};

// Whether the members' runs all add into one output row of consecutive
// points (every member of a point-total sink).
bool one_output_row(const MemberRuns& m) {
    if (m.count == 0 || m.next < m.total) return false;
    for (std::size_t k = 0; k < m.count; ++k)
        if (m.runs[k].stride != 1 || m.runs[k].out != m.runs[0].out) return false;
    return true;
}

template <class View, class Target>
Status direct_entries(const View& view, const Distributor<Target>& out, ColorContractionEntryIter& iter,
                      EntryBatch& batch) {
    const std::span<const std::uint64_t> map = out.in.destination_helicities;
    const std::uint64_t points = active_points_of(view);
    const ColorEntryKernels& kernels = active_color_entry_kernels();
    MemberRuns members;
    DestinationTable<View> destinations(view);
    // Whether a helicity's entries run depends on the helicity alone, and
    // the entries of one helicity come together (component by component):
    // decided once per run of entries of the same helicity.
    std::optional<std::uint64_t> decided;
    bool runs = false;
    bool batched = false;
    while (const auto entry = iter.next()) {
        const std::uint64_t l = entry->left_destination_id;
        const std::uint64_t r = entry->right_destination_id;
        if (l >= map.size()) return fail_integrity("contracted left destination has no public helicity mapping");
        if (r >= map.size()) return fail_integrity("contracted right destination has no public helicity mapping");
        if (map[l] != map[r]) return fail_integrity("contracted color entry mixes public helicities");
        const std::uint64_t h = map[l];
        if (h >= out.helicity_count())
            return fail_integrity("contracted color entry references an absent public helicity");
        if (decided != h) {
            decided = h;
            runs = out.active(h) && !out.weight_is_zero(h);
        }
        if (!runs) continue;
        const double a = entry->weight.re * entry->symmetry_factor;
        const double b = entry->weight.im * (-entry->symmetry_factor);
        const DestinationRows left = destinations.rows(l);
        if (!left.available) return fail_integrity("contracted left amplitude destination is absent");
        const DestinationRows right = destinations.rows(r);
        if (!right.available) return fail_integrity("contracted right amplitude destination is absent");
        const ColorEntryRows rows{left.re, left.im, right.re, right.im};
        if (members.helicity != h) {
            batch.flush(kernels, static_cast<std::size_t>(points));
            CORVESTA_TRY(for_member_batches(out, h, points, members, [](const ColorMemberRun*, std::size_t) {}));
            batched = one_output_row(members);
            if (batched) {
                batch.out = members.runs[0].out;
                batch.weight_count = members.count;
                for (std::size_t k = 0; k < members.count; ++k) batch.weights[k] = members.runs[k].weight;
            }
        }
        if (batched) {
            batch.entries[batch.count++] = ColorEntry{a, b, rows};
            if (batch.count == EntryBatch::kEntries) batch.flush(kernels, static_cast<std::size_t>(points));
            continue;
        }
        CORVESTA_TRY(for_member_batches(out, h, points, members, [&](const ColorMemberRun* group, std::size_t count) {
            kernels.accumulate(a, b, rows, static_cast<std::size_t>(points), group, count);
        }));
    }
    return {};
}

// Whether every row a block of the program names is available.
template <class View>
bool block_rows_available(DestinationTable<View>& destinations, const ColorEntryProgram& program,
                          const ColorEntryProgramBlock& block) {
    if constexpr (std::is_same_v<View, ContractedReplayPlanes>) {
        return block.max_destination < destinations.end;
    } else {
        for (std::uint64_t i = block.first_destination; i < block.end_destination; ++i)
            if (!destinations.rows(program.destinations[i]).available) return false;
        return true;
    }
}

// The run over a copy of the block's rows side by side in the scratch planes
// (row i of the block's destination list at i * points), where the program
// has the positions and the scratch holds the rows; else `run` itself. The
// rows must be available.
inline constexpr std::uint64_t kGatherEntriesPerRow = 8;

template <class View>
ColorProgramRun gather_block_rows(const View& view, const ColorEntryProgram& program,
                                  const ColorEntryProgramBlock& block, const ColorProgramRun& run,
                                  const ColorWorkTileInputs& in, std::size_t points) {
    const std::uint64_t rows = block.end_destination - block.first_destination;
    // The copy costs about what one entry per row costs: it pays where the
    // entries read each row many times.
    if (program.gathered_tables.size() != program.tables.size() || points == 0 ||
        block.end_entry - block.first_entry < kGatherEntriesPerRow * rows || rows > in.real_scratch.size() / points ||
        rows > in.imaginary_scratch.size() / points)
        return run;
    double* re = in.real_scratch.data();
    double* im = in.imaginary_scratch.data();
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::uint64_t d = program.destinations[block.first_destination + i];
        std::memcpy(re + i * points, amplitude_row(view, d, AmplitudePlane::Real), points * sizeof(double));
        std::memcpy(im + i * points, amplitude_row(view, d, AmplitudePlane::Imaginary), points * sizeof(double));
    }
    ColorProgramRun gathered = run;
    gathered.table = program.gathered_tables.data() + block.table;
    if (!program.gathered_entries.empty() && block.end_entry <= program.gathered_entries.size())
        gathered.entries = program.gathered_entries.data() + block.first_entry;
    gathered.real = re;
    gathered.imaginary = im;
    gathered.pitch = points;
    return gathered;
}

// Whether no value is -0.
bool no_negative_zero(const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] == 0.0 && std::signbit(x[i])) return false;
    return true;
}

// The block's rows gathered in point blocks into the scratch planes (row i
// of the block's destination list at i * kColorBlockPoints of every point
// block, the last block's missing points zero), where the program has the
// blocked records, the entries read each row often enough to pay for the
// copy and the scratch holds every block; else none. The rows must be
// available.
template <class View>
std::optional<ColorBlockedRun> gather_blocked_rows(const ColorEntryKernels& kernels, const View& view,
                                                   const ColorEntryProgram& program,
                                                   const ColorEntryProgramBlock& block, const ColorWorkTileInputs& in,
                                                   std::size_t points) {
    constexpr std::size_t P = kColorBlockPoints;
    const std::uint64_t rows = block.end_destination - block.first_destination;
    const std::size_t blocks = (points + P - 1) / P;
    const std::size_t padded = blocks * P;
    // The left runs cover the blocked entries as a whole, as every block of
    // repeated storage does.
    if (points == 0 || block.first_entry != 0 || block.end_entry != program.blocked_entries.size() ||
        program.blocked_lefts.empty() || program.gathered_tables.size() != program.tables.size() ||
        block.end_entry - block.first_entry < kGatherEntriesPerRow * rows || rows > in.real_scratch.size() / padded ||
        rows > in.imaginary_scratch.size() / padded)
        return std::nullopt;
    double* re = in.real_scratch.data();
    double* im = in.imaginary_scratch.data();
    const std::size_t stride = static_cast<std::size_t>(rows) * P;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::uint64_t d = program.destinations[block.first_destination + i];
        const double* from_re = amplitude_row(view, d, AmplitudePlane::Real);
        const double* from_im = amplitude_row(view, d, AmplitudePlane::Imaginary);
        // Whole blocks as fixed-size copies, then the last block's points and zeros.
        const std::size_t whole = points / P;
        for (std::size_t k = 0; k < whole; ++k) {
            std::memcpy(re + k * stride + i * P, from_re + k * P, P * sizeof(double));
            std::memcpy(im + k * stride + i * P, from_im + k * P, P * sizeof(double));
        }
        if (whole < blocks) {
            double* to_re = re + whole * stride + i * P;
            double* to_im = im + whole * stride + i * P;
            const std::size_t count = points - whole * P;
            for (std::size_t j = 0; j < P; ++j) {
                to_re[j] = j < count ? from_re[whole * P + j] : 0.0;
                to_im[j] = j < count ? from_im[whole * P + j] : 0.0;
            }
        }
    }
    // The entries' real form where their rows allow it (the outputs are
    // checked where they are known, in run_blocked).
    const bool real =
        program.blocked_real_weights && kernels.bounded(re, blocks * stride) && kernels.bounded(im, blocks * stride);
    return ColorBlockedRun{program.blocked_entries.data(),
                           program.blocked_entries.size(),
                           program.blocked_lefts.data(),
                           program.blocked_lefts.size(),
                           re,
                           im,
                           stride,
                           real};
}

// A run into one member's values a stride apart (a resolved sink's row of
// one helicity), a few points at a time: the points' values are copied out,
// run as one output row (each point's sum in a register across the run) and
// copied back. Each value receives the same additions in the same order as
// entry by entry, since no two points share a value.
void run_program_strided(const ColorEntryKernels& kernels, const ColorProgramRun& run, std::size_t points,
                         const ColorMemberRun& member) {
    constexpr std::size_t kPoints = 16;
    double values[kPoints];
    const double weight = member.weight;
    for (std::size_t first = 0; first < points; first += kPoints) {
        const std::size_t count = std::min(kPoints, points - first);
        for (std::size_t i = 0; i < count; ++i) values[i] = member.out[(first + i) * member.stride];
        ColorProgramRun part = run;
        part.real += first;
        part.imaginary += first;
        kernels.accumulate_program(part, count, values, &weight, 1);
        for (std::size_t i = 0; i < count; ++i) member.out[(first + i) * member.stride] = values[i];
    }
}

// Tiles of at most this many points have their next block's rows asked
// for ahead (see prefetch_block_rows); longer rows are a run of cache lines
// the hardware's own prefetch follows.
inline constexpr std::size_t kPrefetchedRowPoints = 16;

// Asks for the rows of `block` to be brought into the second-level cache,
// while the block before it runs its entries. A component's rows lie a
// whole helicity stride apart in the planes (several kilobytes, a new page
// for every row), so no hardware prefetch finds them, and the tile's
// amplitudes, written long before by the recursion, have left the caches
// close to the core: without the request the copy of every row into the
// scratch waits on memory. Unavailable rows are not asked for (the block
// then runs entry by entry and fails at its first such row). Prefetches
// compute nothing: every value stays. Inlined by force: GCC counts a
// prefetch as free of side effects, and would drop a call of a function
// that does nothing else.
template <class View>
[[gnu::always_inline]] inline void prefetch_block_rows(DestinationTable<View>& destinations,
                                                       const ColorEntryProgram& program,
                                                       const ColorEntryProgramBlock& block, std::size_t points) {
    constexpr std::size_t kLinePoints = 64 / sizeof(double);
    if (points == 0 || points > kPrefetchedRowPoints) return;
    for (std::uint64_t i = block.first_destination; i < block.end_destination; ++i) {
        const DestinationRows rows = destinations.rows(program.destinations[i]);
        if (!rows.available) return;
        for (std::size_t p = 0; p < points; p += kLinePoints) {
            __builtin_prefetch(rows.re + p, 0, 2);
            __builtin_prefetch(rows.im + p, 0, 2);
        }
    }
}

// A block's entries over its rows gathered in point blocks, where the
// prepared members take them as one output row or as one member a stride
// apart (that one a few points at a time through a copy, as
// run_program_strided); false when the block takes the other roads. The
// rows must be available. `next`, when given, is the block after this one,
// whose rows are asked for once this block's rows are gathered.
template <class View>
bool run_blocked(const ColorEntryKernels& kernels, const View& view, const ColorEntryProgram& program,
                 const ColorEntryProgramBlock& block, const ColorWorkTileInputs& in, std::size_t points,
                 const MemberRuns& members, DestinationTable<View>& destinations, const ColorEntryProgramBlock* next) {
    const bool one_row = one_output_row(members);
    if (!one_row && !(members.next >= members.total && members.count == 1 && members.runs[0].stride > 1)) return false;
    std::optional<ColorBlockedRun> run = gather_blocked_rows(kernels, view, program, block, in, points);
    if (!run) return false;
    if (next != nullptr) prefetch_block_rows(destinations, program, *next, points);
    const bool real = run->real_weights;
    if (one_row) {
        double weights[kMemberBatch];
        for (std::size_t k = 0; k < members.count; ++k) weights[k] = members.runs[k].weight;
        run->real_weights = real && no_negative_zero(members.runs[0].out, points);
        kernels.accumulate_blocked(*run, 0, points, members.runs[0].out, weights, members.count);
        return true;
    }
    constexpr std::size_t kPoints = 2 * kColorBlockPoints;
    const ColorMemberRun& member = members.runs[0];
    double values[kPoints];
    for (std::size_t first = 0; first < points; first += kPoints) {
        const std::size_t count = std::min(kPoints, points - first);
        for (std::size_t i = 0; i < count; ++i) values[i] = member.out[(first + i) * member.stride];
        run->real_weights = real && no_negative_zero(values, count);
        kernels.accumulate_blocked(*run, first / kColorBlockPoints, count, values, &member.weight, 1);
        for (std::size_t i = 0; i < count; ++i) member.out[(first + i) * member.stride] = values[i];
    }
    return true;
}

// A run of a block's entries to the prepared members of its helicity, as the
// walk adds them: into one output row with each point's sum kept across the
// run, to one batch of members entry by entry, or batch by batch per entry.
template <class Target>
Status run_program_entries(const ColorEntryKernels& kernels, const ColorProgramRun& run, const Distributor<Target>& out,
                           std::uint64_t h, std::size_t points, MemberRuns& members) {
    if (one_output_row(members)) {
        double weights[kMemberBatch];
        for (std::size_t k = 0; k < members.count; ++k) weights[k] = members.runs[k].weight;
        kernels.accumulate_program(run, points, members.runs[0].out, weights, members.count);
        return {};
    }
    if (members.next >= members.total) {
        if (members.count == 1 && members.runs[0].stride > 1) {
            run_program_strided(kernels, run, points, members.runs[0]);
        } else if (members.count != 0) {
            kernels.accumulate_program_members(run, points, members.runs, members.count);
        }
        return {};
    }
    for (std::size_t e = 0; e < run.count; ++e) {
        const ColorEntryRows rows = color_program_entry_rows(run, e);
        CORVESTA_TRY(for_member_batches(out, h, points, members, [&](const ColorMemberRun* group, std::size_t count) {
            kernels.accumulate(run.a[e], run.b[e], rows, points, group, count);
        }));
    }
    return {};
}

// The direct road through the lane's entry program: the walk's checks that
// depend on the tile (the helicity's presence and weight, the rows'
// availability, the members' outputs) once per block, then the block's
// entries in one call. A block naming an unavailable row runs entry by
// entry, so the first such entry fails after the entries before it have run,
// as in the walk.
template <class View, class Target>
Status program_road(const View& view, const Distributor<Target>& out, const ColorEntryProgram& program) {
    const std::size_t points = static_cast<std::size_t>(active_points_of(view));
    const ColorEntryKernels& kernels = active_color_entry_kernels();
    MemberRuns members;
    DestinationTable<View> destinations(view);
    std::optional<std::uint64_t> decided;
    bool runs = false;
    for (std::size_t b = 0; b < program.blocks.size(); ++b) {
        const ColorEntryProgramBlock& block = program.blocks[b];
        const ColorEntryProgramBlock* next = b + 1 < program.blocks.size() ? &program.blocks[b + 1] : nullptr;
        const std::uint64_t h = block.helicity;
        if (h >= out.helicity_count())
            return fail_integrity("contracted color entry references an absent public helicity");
        if (decided != h) {
            decided = h;
            runs = out.active(h) && !out.weight_is_zero(h);
        }
        if (!runs) continue;
        const ColorProgramRun run{program.a.data() + block.first_entry,
                                  program.b.data() + block.first_entry,
                                  program.left.data() + block.first_entry,
                                  program.right.data() + block.first_entry,
                                  static_cast<std::size_t>(block.end_entry - block.first_entry),
                                  program.tables.data() + block.table,
                                  view.real.data(),
                                  view.imaginary.data(),
                                  static_cast<std::size_t>(view.pitch)};
        if (block_rows_available(destinations, program, block)) {
            if (members.helicity != h)
                CORVESTA_TRY(for_member_batches(out, h, points, members, [](const ColorMemberRun*, std::size_t) {}));
            if (run_blocked(kernels, view, program, block, out.in, points, members, destinations, next)) continue;
            const ColorProgramRun gathered = gather_block_rows(view, program, block, run, out.in, points);
            CORVESTA_TRY(run_program_entries(kernels, gathered, out, h, points, members));
            continue;
        }
        for (std::size_t e = 0; e < run.count; ++e) {
            if (!destinations.rows(run.table[run.left[e]]).available)
                return fail_integrity("contracted left amplitude destination is absent");
            if (!destinations.rows(run.table[run.right[e]]).available)
                return fail_integrity("contracted right amplitude destination is absent");
            if (members.helicity != h)
                CORVESTA_TRY(for_member_batches(out, h, points, members, [](const ColorMemberRun*, std::size_t) {}));
            ColorProgramRun one = run;
            one.a += e;
            one.b += e;
            one.left += e;
            one.right += e;
            one.count = 1;
            CORVESTA_TRY(run_program_entries(kernels, one, out, h, points, members));
        }
    }
    return {};
}

template <class View, class Target>
Status direct_road(const View& view, const Distributor<Target>& out) {
    const RuntimeColorContraction& c = *out.in.contraction;
    if (const ColorEntryProgram* program = out.in.entry_program;
        program != nullptr && program->usable && program->logical_entry_count == c.logical_entry_count &&
        program->helicity_map_size == out.in.destination_helicities.size())
        return program_road(view, out, *program);
    auto iter = ColorContractionEntryIter::create(c);
    if (!iter) return fail_integrity(iter.error().message);
    EntryBatch batch;
    const Status status = direct_entries(view, out, *iter, batch);
    // Entries checked before a failure have run, as they would one by one.
    batch.flush(active_color_entry_kernels(), static_cast<std::size_t>(active_points_of(view)));
    return status;
}

// The component's public helicity, or none when the component is skipped.
struct ComponentTexts {
    const char* no_destination;
    const char* no_mapping;
    const char* absent_helicity;
};

template <class Target>
Result<std::optional<std::uint64_t>> component_helicity(const Distributor<Target>& out, std::uint64_t j,
                                                        const ComponentTexts& texts) {
    const RuntimeColorContraction& c = *out.in.contraction;
    if (j >= c.ordered_destination_ids.size()) return fail_integrity(texts.no_destination);
    const std::uint64_t d = c.ordered_destination_ids[j];
    if (d >= out.in.destination_helicities.size()) return fail_integrity(texts.no_mapping);
    const std::uint64_t h = out.in.destination_helicities[d];
    if (h >= out.helicity_count()) return fail_integrity(texts.absent_helicity);
    if (!out.active(h) || out.weight_is_zero(h)) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(h);
}

template <class View>
Status reduce_component(const SymmetricGroupColorKernels& plan, SymmetricGroupColorWorkspace& workspace,
                        std::uint64_t lanes, const SymmetricGroupColorContext<View>& context) {
    if constexpr (std::is_same_v<View, ContractedReplayPlanes>)
        return reduce_symmetric_group_color(plan, workspace, lanes, context);
    else return reduce_symmetric_group_color_alt(plan, workspace, lanes, context);
}

template <class View, class Target>
Status symmetric_group_road(const View& view, const SymmetricGroupColorKernels& plan, const Distributor<Target>& out) {
    const RuntimeColorContraction& c = *out.in.contraction;
    if (out.in.workspace == nullptr) return fail_integrity("symmetric-group recurrence color workspace is absent");
    if (plan.local_group_count != c.local_group_count)
        return fail_integrity("symmetric-group recurrence reducer has the wrong local-group domain");
    const std::uint64_t u = c.component_count;
    const std::uint64_t g_count = c.local_group_count;
    const std::uint64_t points = active_points_of(view);
    static constexpr ComponentTexts kTexts{"symmetric-group recurrence component has no amplitude destination",
                                           "symmetric-group recurrence destination has no public helicity mapping",
                                           "symmetric-group recurrence component references an absent helicity"};
    for (std::uint64_t j = 0; j < u; ++j) {
        const std::optional<std::uint64_t> h = CORVESTA_TRY(component_helicity(out, j, kTexts));
        if (!h) continue;
        for (std::uint64_t k = 0; k < g_count; ++k) {
            const auto slot = checked_mul_add(k, u, j);
            if (!slot || *slot >= c.ordered_destination_ids.size())
                return fail_integrity("symmetric-group recurrence local group has no amplitude destination");
            const std::uint64_t d = c.ordered_destination_ids[*slot];
            if (d >= out.in.destination_helicities.size() || out.in.destination_helicities[d] != *h ||
                !amplitude_row_available(view, d, AmplitudePlane::Real) ||
                !amplitude_row_available(view, d, AmplitudePlane::Imaginary))
                return fail_integrity("symmetric-group recurrence local groups mix helicities or lack amplitudes");
        }
        CORVESTA_TRY(reduce_component(plan, *out.in.workspace, points,
                                      SymmetricGroupColorContext<View>{&c, static_cast<std::uint32_t>(j), &view}));
        const std::span<const double> reduced =
            CORVESTA_TRY(out.in.workspace->reduced_lane_view(static_cast<std::size_t>(points)));
        CORVESTA_TRY(distribute_values(out, *h, reduced.first(static_cast<std::size_t>(points))));
    }
    return {};
}

template <class View, class Target>
Status walsh_road(const View& view, const WalshColorKernels& walsh, const Distributor<Target>& out) {
    const RuntimeColorContraction& c = *out.in.contraction;
    const std::uint64_t g_count = c.local_group_count;
    const std::uint64_t points = active_points_of(view);
    std::uint64_t s = 0;
    if constexpr (std::is_same_v<View, ContractedReplayPlanes>) {
        const auto length = checked_mul(g_count, points);
        if (!length) return fail_integrity("factorized recurrence color scratch length overflows");
        s = *length;
    } else {
        s = g_count * points;  // u32 by u32
    }
    if (out.in.real_scratch.size() < s || out.in.imaginary_scratch.size() < s)
        return fail_integrity("factorized recurrence color workspace is smaller than the point tile");
    const std::uint64_t u = c.component_count;
    static constexpr ComponentTexts kTexts{"factorized recurrence component has no amplitude destination",
                                           "factorized recurrence destination has no public helicity mapping",
                                           "factorized recurrence color component references an absent helicity"};
    double* re = out.in.real_scratch.data();
    double* im = out.in.imaginary_scratch.data();
    const std::size_t n = static_cast<std::size_t>(points);
    const ColorEntryKernels& kernels = active_color_entry_kernels();
    for (std::uint64_t j = 0; j < u; ++j) {
        const std::optional<std::uint64_t> h = CORVESTA_TRY(component_helicity(out, j, kTexts));
        if (!h) continue;
        for (std::uint64_t k = 0; k < g_count; ++k) {
            const std::uint64_t slot = j + k * u;  // below G * U, which the table size bounds
            if (slot >= c.ordered_destination_ids.size())
                return fail_integrity("factorized recurrence local group has no amplitude destination");
            const std::uint64_t d = c.ordered_destination_ids[slot];
            if (d >= out.in.destination_helicities.size() || out.in.destination_helicities[d] != *h)
                return fail_integrity("factorized recurrence local groups mix public helicities");
            if (!amplitude_row_available(view, d, AmplitudePlane::Real))
                return fail_integrity("factorized recurrence real amplitude destination is absent");
            if (!amplitude_row_available(view, d, AmplitudePlane::Imaginary))
                return fail_integrity("factorized recurrence imaginary amplitude destination is absent");
            if (n == 0) continue;
            std::memcpy(re + k * n, amplitude_row(view, d, AmplitudePlane::Real), n * sizeof(double));
            std::memcpy(im + k * n, amplitude_row(view, d, AmplitudePlane::Imaginary), n * sizeof(double));
        }
        if (walsh.order == 4) {
            for (const std::vector<std::uint32_t>& coset : walsh.cosets) {
                if (coset.size() != 4)
                    return fail_integrity("rank-two recurrence color factorization has a malformed coset");
                rank_two_transform(coset, walsh.amplitude_scale, re, n);
                rank_two_transform(coset, walsh.amplitude_scale, im, n);
            }
        } else if (walsh.order >= 2) {
            for (const std::vector<std::uint32_t>& coset : walsh.cosets)
                walsh_butterflies(coset, walsh.order, re, im, n);
        }
        if (walsh.coefficients.empty() || n == 0) continue;
        MemberRuns members;
        for (const WalshColorCoefficient& term : walsh.coefficients) {
            const ColorEntryRows rows{re + term.left_local_group * n, im + term.left_local_group * n,
                                      re + term.right_local_group * n, im + term.right_local_group * n};
            // (-im) * t2, the same product as t2 * (-im).
            CORVESTA_TRY(for_member_batches(out, *h, n, members, [&](const ColorMemberRun* batch, std::size_t count) {
                kernels.accumulate(term.value.re, -term.value.im, rows, n, batch, count);
            }));
        }
    }
    return {};
}

template <class View, class Target>
Status color_work(const View& view, const ColorWorkTileInputs& in, const Target& target,
                  const HelicitySelection* selection) {
    if (in.contraction == nullptr || in.physics == nullptr)
        return fail_internal("contracted color tile is missing its contraction or physics");
    const Distributor<Target> out{in, target, selection};
    settle_vector_state();
    if (const SymmetricGroupColorKernels* plan = in.contraction->symmetric_group_kernels())
        return symmetric_group_road(view, *plan, out);
    if (const WalshColorKernels* walsh = in.contraction->walsh_kernels()) return walsh_road(view, *walsh, out);
    return direct_road(view, out);
}

}  // namespace

void walsh_butterflies(const std::vector<std::uint32_t>& coset, std::size_t order, double* re, double* im,
                       std::size_t points) {
    for (std::size_t half = 1; half < order; half *= 2)
        for (std::size_t s = 0; s < order; s += 2 * half)
            for (std::size_t i = 0; i < half; ++i) {
                double* xr = re + coset[s + i] * points;
                double* yr = re + coset[s + i + half] * points;
                double* xi = im + coset[s + i] * points;
                double* yi = im + coset[s + i + half] * points;
                for (std::size_t p = 0; p < points; ++p) {
                    const double ar = xr[p], br = yr[p], ai = xi[p], bi = yi[p];
                    xr[p] = ar + br;
                    yr[p] = ar - br;
                    xi[p] = ai + bi;
                    yi[p] = ai - bi;
                }
            }
}

void rank_two_transform(const std::vector<std::uint32_t>& coset, double f, double* plane, std::size_t points) {
    double* a = plane + coset[0] * points;
    double* b = plane + coset[1] * points;
    double* c = plane + coset[2] * points;
    double* e = plane + coset[3] * points;
    for (std::size_t p = 0; p < points; ++p) {
        const double va = a[p], vb = b[p], vc = c[p], ve = e[p];
        a[p] = ((va + vb) + (vc + ve)) * f;
        b[p] = ((va - vb) + (vc - ve)) * f;
        c[p] = ((va + vb) - (vc + ve)) * f;
        e[p] = ((va - vb) - (vc - ve)) * f;
    }
}

Status color_work_tile_for_resolved(const ContractedReplayPlanes& view, const ColorWorkTileInputs& inputs,
                                    ResolvedColorSink& sink) {
    return color_work(view, inputs, ResolvedTarget{&sink}, inputs.selection);
}
Status color_work_tile_for_resolved_alt(const DirectTileAmplitudeView& view, const ColorWorkTileInputs& inputs,
                                        ResolvedColorSink& sink) {
    return color_work(view, inputs, ResolvedTarget{&sink}, inputs.selection);
}
Status color_work_tile_for_points(const ContractedReplayPlanes& view, const ColorWorkTileInputs& inputs,
                                  PointTotalColorSink& sink) {
    return color_work(view, inputs, TotalTarget{sink.values, sink.point_base}, inputs.selection);
}
Status color_work_tile_for_points_alt(const DirectTileAmplitudeView& view, const ColorWorkTileInputs& inputs,
                                      PointTotalColorSink& sink) {
    return color_work(view, inputs, TotalTarget{sink.values, sink.point_base}, inputs.selection);
}
Status color_work_tile_for_profile_alt(const DirectTileAmplitudeView& view, const ColorWorkTileInputs& inputs,
                                       std::span<double> values, std::uint64_t point_base) {
    return color_work(view, inputs, TotalTarget{values, point_base}, nullptr);
}

}  // namespace corvesta
