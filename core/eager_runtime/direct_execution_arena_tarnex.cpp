// The JIT plane-application branch of the eager kernel call: the arena
// drives the application invocation by invocation over one table of plane
// descriptors (inputs, then outputs).  A row with one plain attachment
// (overwrite, factor exactly 1 + 0i) gets the arena planes themselves as
// outputs; any other row computes into scratch planes and scatters them
// through its attachments with their factors.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/eager_runtime/direct_execution_arena.hpp"
#include "core/eager_runtime/direct_execution_rows.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::eager_runtime {

namespace {

// What the lookup of an arena plane found: its descriptor, or the check it
// fails, which `plane_error` words. Split so that the lookup, made for every
// plane of every invocation, stays a few compares.
enum class PlaneLookup : std::uint8_t { Found, OutsideCatalog, NullData, Misaligned };

inline PlaneLookup arena_plane(const EagerDirectArenaBinding& binding, std::uint32_t plane_id,
                               EagerPlaneDescriptor& out) noexcept {
    if (plane_id >= binding.plane_addresses.size()) return PlaneLookup::OutsideCatalog;
    const EagerDirectPlaneAddress& a = binding.plane_addresses[plane_id];
    if (a.len != 0 && a.base == nullptr) return PlaneLookup::NullData;
    if (reinterpret_cast<std::uintptr_t>(a.base) % alignof(double) != 0) return PlaneLookup::Misaligned;
    out = EagerPlaneDescriptor{a.base, a.len};
    return PlaneLookup::Found;
}

[[gnu::noinline]] CorvestaError plane_error(PlaneLookup found, const EagerDirectArenaBinding& binding,
                                            std::uint32_t plane_id) {
    if (found == PlaneLookup::OutsideCatalog)
        return CorvestaError::integrity(fmt::format("eager plane id {} is outside the plane catalog of {}", plane_id,
                                                    binding.plane_addresses.size()));
    if (found == PlaneLookup::NullData)
        return CorvestaError::invalid_argument("a non-empty TarnEx plane has a null data pointer");
    return CorvestaError::invalid_argument("a TarnEx plane data pointer is not aligned for f64");
}

// Whether planes `first` .. `first + count` of `d` overlap none of its
// `total` planes but themselves (empty planes overlap nothing).
bool outputs_apart(const EagerPlaneDescriptor* d, std::uint64_t total, std::uint64_t first, std::uint64_t count) {
    const auto overlap = [](const EagerPlaneDescriptor& a, const EagerPlaneDescriptor& b) {
        if (a.len == 0 || b.len == 0) return false;
        const auto a0 = reinterpret_cast<std::uintptr_t>(a.base), b0 = reinterpret_cast<std::uintptr_t>(b.base);
        return a0 < b0 + b.len * sizeof(double) && b0 < a0 + a.len * sizeof(double);
    };
    for (std::uint64_t k = first; k < first + count; ++k)
        for (std::uint64_t j = 0; j < total; ++j)
            if (j != k && overlap(d[k], d[j])) return false;
    return true;
}

// The zeros of the imaginary momentum planes (EagerDirectCallable::
// zero_input_planes) for a pitch up to its length; read-only, so that a
// kernel that wrote its inputs would fault rather than change every row.
inline constexpr std::uint64_t kZeroPlaneValues = 64;
alignas(64) constexpr double kZeroPlane[kZeroPlaneValues] = {};

bool is_plain_factor(double re, double im) {
    return std::bit_cast<std::uint64_t>(re) == std::bit_cast<std::uint64_t>(1.0) &&
           std::bit_cast<std::uint64_t>(im) == 0;
}

}  // namespace

namespace {

// Row r's descriptors read and checked against the binding, for every row
// at once; false (and the rows left unprepared) when any row meets a check
// the row-by-row call would fail, which then reports it in its own order.
bool prepare_tarnex_rows(const EagerDirectCallable& callable, const EagerDirectArenaBinding& binding,
                         const double* scratch, std::uint64_t pitch, std::uint64_t count) {
    auto& t = callable.tarnex_rows;
    t = {};
    const std::uint64_t inputs = callable.input_planes, outputs = callable.output_planes;
    const std::size_t rows = callable.invocation_rows.size();
    const auto descriptor_count = checked_mul<std::uint64_t>(rows, count).and_then(narrow_size);
    if (!descriptor_count || !checked_mul<std::size_t>(*descriptor_count, sizeof(EagerPlaneDescriptor))) return false;
    std::vector<EagerPlaneDescriptor> descriptors(*descriptor_count);
    std::vector<std::uint32_t> direct_factor(rows, kAbsentU32);
    std::vector<std::uint32_t> add_factor(rows, kAbsentU32);
    std::vector<std::uint8_t> tile_tables(rows, 0);
    std::vector<EagerPlaneDescriptor> scratch_table(count);
    std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
    const bool zeros = callable.zero_input_planes.size() == inputs && pitch <= kZeroPlaneValues;
    const auto arena = [&](std::uint32_t id, EagerPlaneDescriptor& out) {
        if (arena_plane(binding, id, out) != PlaneLookup::Found) return false;
        shortest = std::min(shortest, out.len);
        return true;
    };
    for (std::size_t r = 0; r < rows; ++r) {
        const EagerDirectCallableRow& row = callable.invocation_rows[r];
        if (row.plane_id_offset + inputs > callable.invocation_plane_ids.size() ||
            std::uint64_t{row.first} + row.second > callable.attachment_rows.size())
            return false;
        EagerPlaneDescriptor* d = descriptors.data() + r * count;
        for (std::uint64_t b = 0; b < inputs; ++b) {
            if (!arena(callable.invocation_plane_ids[row.plane_id_offset + b], d[b])) return false;
            if (zeros && callable.zero_input_planes[b] != 0) {
                d[b] = {const_cast<double*>(kZeroPlane), pitch};
                shortest = std::min(shortest, pitch);
            }
        }
        for (std::uint32_t i = row.first; i < row.first + row.second; ++i) {
            const EagerDirectCallableRow& a = callable.attachment_rows[i];
            if (a.plane_id_offset + outputs > callable.attachment_plane_ids.size() ||
                a.first >= binding.factor_real.size() || a.first >= binding.factor_imaginary.size())
                return false;
        }
        const bool plain = row.second == 1 && callable.attachment_rows[row.first].second == 0;
        const bool adds = row.second == 1 && callable.attachment_rows[row.first].second == 1;
        // The table the row gets when it runs into scratch.
        std::copy_n(d, inputs, scratch_table.data());
        for (std::uint64_t k = 0; k < outputs; ++k)
            scratch_table[inputs + k] = {const_cast<double*>(scratch) + k * pitch, pitch};
        if (plain) {
            const EagerDirectCallableRow& a = callable.attachment_rows[row.first];
            for (std::uint64_t k = 0; k < outputs; ++k)
                if (!arena(callable.attachment_plane_ids[a.plane_id_offset + k], d[inputs + k])) return false;
            direct_factor[r] = a.first;
            if (outputs_apart(d, count, inputs, outputs)) tile_tables[r] |= 1;
        } else if (adds) {
            const EagerDirectCallableRow& a = callable.attachment_rows[row.first];
            for (std::uint64_t k = 0; k < outputs; ++k)
                if (!arena(callable.attachment_plane_ids[a.plane_id_offset + k], d[inputs + k])) return false;
            add_factor[r] = a.first;
        } else {
            std::copy_n(scratch_table.data() + inputs, outputs, d + inputs);
        }
        if (outputs_apart(scratch_table.data(), count, inputs, outputs)) tile_tables[r] |= 2;
    }
    // Every attachment's destinations, the plain rows' too: a plain row
    // whose factor is no longer 1 scatters through its attachment.
    std::vector<double*> scatter_planes(callable.attachment_rows.size() * outputs);
    for (std::size_t i = 0; i < callable.attachment_rows.size(); ++i) {
        const EagerDirectCallableRow& a = callable.attachment_rows[i];
        if (a.plane_id_offset + outputs > callable.attachment_plane_ids.size()) return false;
        for (std::uint64_t k = 0; k < outputs; ++k) {
            EagerPlaneDescriptor plane;
            if (!arena(callable.attachment_plane_ids[a.plane_id_offset + k], plane)) return false;
            scatter_planes[i * outputs + k] = plane.base;
        }
    }
    t.descriptors = std::move(descriptors);
    t.direct_factor = std::move(direct_factor);
    t.add_factor = std::move(add_factor);
    t.tile_tables = std::move(tile_tables);
    t.scatter_planes = std::move(scatter_planes);
    t.planes = binding.plane_addresses.data();
    t.plane_count = binding.plane_addresses.size();
    t.scratch = scratch;
    t.pitch = pitch;
    t.factor_count = std::min(binding.factor_real.size(), binding.factor_imaginary.size());
    t.shortest = shortest;
    t.binding = binding.identity;
    return true;
}

bool tarnex_rows_current(const EagerDirectCallable::TarnexRows& t, const EagerDirectArenaBinding& binding,
                         const double* scratch, std::uint64_t pitch) {
    return t.binding != 0 && t.binding == binding.identity && t.planes == binding.plane_addresses.data() &&
           t.plane_count == binding.plane_addresses.size() && t.scratch == scratch && t.pitch == pitch &&
           t.factor_count == std::min(binding.factor_real.size(), binding.factor_imaginary.size());
}

// Points 0 .. points of one table through the kernel's entries, as
// run_planes goes: groups of Step points through the vector entry while a
// whole group remains (one whose status is non-zero redone point by point),
// the scalar entry for the rest; with Step 1 the scalar entry alone. With
// `tile` (the table's outputs overlap none of its planes) the whole groups
// of the wide entry first, then the groups and the rest, go through the
// tile entries where the kernel has them, in one call each; the same
// kernels' arithmetic on the same points. A tile call that reports a status
// (none does: only straight programs have tile entries) leaves its points
// to the entries after it.
template <std::uint64_t Step>
inline Status run_table_points(const EagerPlaneEntries& entries, const EagerPlaneKernel& kernel,
                               const EagerPlaneDescriptor* table, std::uint32_t points, bool tile) {
    static constexpr double kNoParameters[1] = {0.0};
    std::uint64_t p = 0;
    if constexpr (Step > 1) {
        const std::uint64_t end = points - points % Step;
        if (tile && entries.tile_wide != nullptr && points >= entries.wide_lanes) {
            const std::uint64_t wide = points - points % entries.wide_lanes;
            if (entries.tile_wide(nullptr, table, 0, kNoParameters, wide / entries.wide_lanes) == 0) p = wide;
        }
        if (tile && entries.tile_simd != nullptr && end != p &&
            entries.tile_simd(nullptr, table, p, kNoParameters, (end - p) / Step) == 0)
            p = end;
        for (; p < end; p += Step)
            if (entries.simd(nullptr, table, p, kNoParameters) != 0)
                for (std::uint64_t q = p; q < p + Step; ++q)
                    if (const std::uint64_t status = entries.scalar(nullptr, table, q, kNoParameters); status != 0)
                        return kernel.plane_point_failure(q, status);
    }
    if (tile && entries.tile_scalar != nullptr && p < points &&
        entries.tile_scalar(nullptr, table, p, kNoParameters, points - p) == 0)
        p = points;
    for (; p < points; ++p)
        if (const std::uint64_t status = entries.scalar(nullptr, table, p, kNoParameters); status != 0)
            return kernel.plane_point_failure(p, status);
    return {};
}

// Points 0 .. points of one table through the kernel's accumulating
// entries, as run_table_points goes through the plain ones: the whole
// groups of the wide entry, then groups of Step points, then the rest one
// by one. The caller has checked that the entries it needs are there; they
// return 0 (straight programs only), any other status is a fault of the
// kernel, reported rather than taken for a point's status: part of the
// points would already hold their sums.
template <std::uint64_t Step>
inline Status add_table_points(const EagerPlaneEntries& entries, const EagerPlaneDescriptor* table,
                               std::uint32_t points) {
    static constexpr double kNoParameters[1] = {0.0};
    std::uint64_t p = 0;
    bool ok = true;
    if constexpr (Step > 1) {
        if (entries.add_tile_wide != nullptr && points >= entries.wide_lanes) {
            const std::uint64_t wide = points - points % entries.wide_lanes;
            ok = entries.add_tile_wide(nullptr, table, 0, kNoParameters, wide / entries.wide_lanes) == 0;
            p = wide;
        }
        const std::uint64_t end = points - points % Step;
        if (ok && end != p) {
            ok = entries.add_tile_simd(nullptr, table, p, kNoParameters, (end - p) / Step) == 0;
            p = end;
        }
    }
    if (ok && p < points) ok = entries.add_tile_scalar(nullptr, table, p, kNoParameters, points - p) == 0;
    if (!ok) return fail_internal("an accumulating TarnEx tile entry returned a status");
    return {};
}

// What the rows of one call share, read once for all of them.
struct PreparedCall {
    const EagerDirectCallable& callable;
    const EagerPlaneKernel& kernel;
    const EagerPlaneEntries& entries;
    const EagerRowKernels& rows;
    EagerDirectArenaBinding& binding;
    double* scratch;
    std::uint64_t pitch;
    std::uint32_t points;
};

// Every row of a call whose rows were prepared for the binding (their
// planes, attachments and factors checked, their planes long enough):
// each row's table of arena or scratch planes straight to the kernel's
// entries, a row run into scratch then scattered through its attachments
// with their factors. Step is the vector entry's width (1 without one);
// Step 0 calls run_planes instead.
template <std::uint64_t Step>
Status run_prepared_rows(const PreparedCall& c) {
    const EagerDirectCallable& callable = c.callable;
    const EagerDirectCallable::TarnexRows& prepared = callable.tarnex_rows;
    const std::uint64_t inputs = callable.input_planes, outputs = callable.output_planes;
    const std::uint64_t count = inputs + outputs;
    const double* const factor_real = c.binding.factor_real.data();
    const double* const factor_imaginary = c.binding.factor_imaginary.data();
    double* const* const scatter_planes = prepared.scatter_planes.data();
    const EagerDirectCallableRow* const attachments = callable.attachment_rows.data();
    const auto scatter_attachment = c.rows.scatter_attachment;
    // The scratch outputs of a row read once and written once per attachment.
    const std::uint64_t row_bytes = saturating_mul<std::uint64_t>(saturating_mul<std::uint64_t>(outputs, c.points), 8);
    auto& table = c.binding.descriptor_storage;
    const auto run = [&](const EagerPlaneDescriptor* d, bool tile) -> Status {
        if constexpr (Step == 0) return c.kernel.run_planes(d, c.points);
        else return run_table_points<Step>(c.entries, c.kernel, d, c.points, tile);
    };
    // The accumulating entries, where the kernel has every one this width
    // calls; a row with one accumulating attachment otherwise runs into
    // scratch and scatters.
    [[maybe_unused]] bool adds = false;
    if constexpr (Step >= 1)
        adds = c.entries.add_tile_scalar != nullptr && (Step == 1 || c.entries.add_tile_simd != nullptr);
    const auto count_traffic = [&](const EagerDirectCallableRow& row) {
        const std::uint64_t traffic = saturating_mul<std::uint64_t>(row_bytes, std::uint64_t{row.second} + 1);
        c.binding.traffic_counter = saturating_add<std::uint64_t>(c.binding.traffic_counter, traffic);
    };
    for (std::size_t r = 0; r < callable.invocation_rows.size(); ++r) {
        const EagerDirectCallableRow& row = callable.invocation_rows[r];
        const EagerPlaneDescriptor* d = prepared.descriptors.data() + r * count;
        const std::uint32_t f = prepared.direct_factor[r];
        const bool direct = f != kAbsentU32 && is_plain_factor(factor_real[f], factor_imaginary[f]);
        const bool tile = (prepared.tile_tables[r] & (direct ? 1 : 2)) != 0;
        if (const std::uint32_t g = prepared.add_factor[r]; g != kAbsentU32) {
            if constexpr (Step >= 1) {
                if (adds && is_plain_factor(factor_real[g], factor_imaginary[g])) {
                    if (auto ran = add_table_points<Step>(c.entries, d, c.points); !ran) {
                        table.clear();
                        return fail(std::move(ran.error()));
                    }
                    // The bytes of the scatter it stands for.
                    count_traffic(row);
                    continue;
                }
            }
        }
        if ((f != kAbsentU32 && !direct) || prepared.add_factor[r] != kAbsentU32) {
            // A factor other than exactly 1 now, or an accumulating row
            // without the entries that add: computed into scratch.
            table.resize(count);
            std::copy_n(d, inputs, table.data());
            for (std::uint64_t k = 0; k < outputs; ++k) table[inputs + k] = {c.scratch + k * c.pitch, c.pitch};
            d = table.data();
        }
        if (auto ran = run(d, tile); !ran) {
            table.clear();
            return fail(std::move(ran.error()));
        }
        if (direct) continue;
        count_traffic(row);
        for (std::uint32_t i = row.first, end = row.first + row.second; i < end; ++i) {
            const EagerDirectCallableRow& a = attachments[i];
            scatter_attachment(factor_real[a.first], factor_imaginary[a.first], c.scratch, c.pitch,
                               scatter_planes + std::size_t{i} * outputs, outputs / 2, c.points, a.second == 1);
        }
    }
    table.clear();
    return {};
}

}  // namespace

Status call_eager_tarnex_callable(const EagerDirectCallable& callable, EagerDirectArenaBinding& binding,
                                  std::uint32_t points) {
    const EagerPreparedTableCallable& prepared = *callable.prepared;
    const EagerPlaneKernel& kernel = *prepared.plane_kernel;
    const std::uint64_t inputs = callable.input_planes, outputs = callable.output_planes;
    const auto plane_count = checked_add(inputs, outputs);
    if (!plane_count) return fail_invalid_argument("TarnEx plane count overflows usize");
    const std::uint64_t declared = kernel.plane_count();
    const std::uint64_t pitch = binding.workspace.tile_capacity();
    const auto scratch_size = checked_mul(outputs, pitch);
    if (!scratch_size) return fail_internal("eager scratch size overflows");
    // Grown only, +0.0 in new elements; a later call with fewer planes keeps it.
    if (binding.scratch_storage.size() < *scratch_size) binding.scratch_storage.resize(*scratch_size, 0.0);
    if (binding.descriptor_storage.capacity() < *plane_count) binding.descriptor_storage.reserve(*plane_count);
    if (reinterpret_cast<std::uintptr_t>(binding.scratch_storage.data()) % alignof(double) != 0)
        return fail_invalid_argument("a TarnEx plane data pointer is not aligned for f64");

    // The descriptor table, inputs first, then outputs, is sized for the
    // callable only where a row is built in it (every row of the
    // row-by-row call; a prepared row only when it goes to scratch), and
    // left empty after the call.
    auto& table = binding.descriptor_storage;
    const std::uint64_t count = *plane_count;
    const std::uint32_t* const invocation_ids = callable.invocation_plane_ids.data();
    double* const scratch = binding.scratch_storage.data();
    const EagerRowKernels& rows = active_eager_row_kernels();
    // What does not change from row to row is decided once: the table's
    // shape against the kernel's, and whether the scratch planes hold the
    // points. A row still reports its own failures in the order of its
    // checks: catalogue and address faults of its planes, its shape, then a
    // plane shorter than the points.
    const bool shape_ok = count == declared;
    const bool scratch_short = pitch < points;

    const auto attachment_planes = [&](const EagerDirectCallableRow& a) -> Result<std::span<const std::uint32_t>> {
        if (a.plane_id_offset + outputs > callable.attachment_plane_ids.size())
            return fail_integrity("eager attachment row lies outside its callable's tables");
        if (a.first >= binding.factor_real.size() || a.first >= binding.factor_imaginary.size())
            return fail_integrity(
                fmt::format("eager attachment factor {} exceeds {}", a.first, binding.factor_real.size()));
        return std::span(callable.attachment_plane_ids).subspan(a.plane_id_offset, outputs);
    };
    const auto fail_plane = [&](PlaneLookup found, std::uint32_t id) {
        table.clear();
        return fail(plane_error(found, binding, id));
    };
    // The scratch outputs of a row that ran into them, through its
    // attachments with their factors.
    const auto count_traffic = [&](const EagerDirectCallableRow& row) {
        const std::uint64_t bytes = saturating_mul<std::uint64_t>(saturating_mul<std::uint64_t>(outputs, points), 8);
        const std::uint64_t traffic = saturating_mul<std::uint64_t>(bytes, std::uint64_t{row.second} + 1);
        binding.traffic_counter = saturating_add<std::uint64_t>(binding.traffic_counter, traffic);
    };
    const auto scatter = [&](const EagerDirectCallableRow& row) -> Status {
        count_traffic(row);
        for (std::uint32_t i = row.first; i < row.first + row.second; ++i) {
            const EagerDirectCallableRow& a = callable.attachment_rows[i];
            const auto planes = attachment_planes(a);
            if (!planes) {
                table.clear();
                return fail(planes.error());
            }
            const double fr = binding.factor_real[a.first], fi = binding.factor_imaginary[a.first];
            for (std::uint64_t k = 0; 2 * k + 1 < outputs; ++k) {
                EagerPlaneDescriptor re, im;
                if (const PlaneLookup found = arena_plane(binding, (*planes)[2 * k], re); found != PlaneLookup::Found)
                    return fail_plane(found, (*planes)[2 * k]);
                if (const PlaneLookup found = arena_plane(binding, (*planes)[2 * k + 1], im);
                    found != PlaneLookup::Found)
                    return fail_plane(found, (*planes)[2 * k + 1]);
                if (re.len < points || im.len < points) {
                    table.clear();
                    return fail_invalid_argument("TarnEx raw descriptor range exceeds its validated plane capacity");
                }
                const double* sr = scratch + 2 * k * pitch;
                const double* si = sr + pitch;
                rows.scatter(fr, fi, sr, si, re.base, im.base, points, a.second == 1);
            }
        }
        return {};
    };

    // The rows' descriptors are read and checked once for the binding and
    // reused by every later call (every tile) while its planes, scratch and
    // factor table stay those they were read from; a call they do not fit
    // goes row by row below. The kernel's entries are called directly where
    // it has them, at a width fixed for the whole call.
    if (!tarnex_rows_current(callable.tarnex_rows, binding, scratch, pitch))
        prepare_tarnex_rows(callable, binding, scratch, pitch, count);
    const EagerDirectCallable::TarnexRows& prepared_rows = callable.tarnex_rows;
    if (shape_ok && !scratch_short && tarnex_rows_current(prepared_rows, binding, scratch, pitch) &&
        points <= prepared_rows.shortest) {
        const EagerPlaneEntries entries = kernel.plane_entries();
        const PreparedCall call{callable, kernel, entries, rows, binding, scratch, pitch, points};
        if (entries.scalar == nullptr) return run_prepared_rows<0>(call);
        if (entries.simd == nullptr || points < entries.lanes) return run_prepared_rows<1>(call);
        if (entries.lanes == 4) return run_prepared_rows<4>(call);
        if (entries.lanes == 2) return run_prepared_rows<2>(call);
        return run_prepared_rows<0>(call);
    }

    table.resize(count);
    for (const EagerDirectCallableRow& row : callable.invocation_rows) {
        if (row.plane_id_offset + inputs > callable.invocation_plane_ids.size() ||
            std::uint64_t{row.first} + row.second > callable.attachment_rows.size()) {
            table.clear();
            return fail_integrity("eager invocation row lies outside its callable's tables");
        }
        bool short_plane = false;
        for (std::uint64_t b = 0; b < inputs; ++b) {
            const std::uint32_t id = invocation_ids[row.plane_id_offset + b];
            if (const PlaneLookup found = arena_plane(binding, id, table[b]); found != PlaneLookup::Found)
                return fail_plane(found, id);
            short_plane |= table[b].len < points;
        }
        bool direct = false;
        if (row.second == 1) {
            const EagerDirectCallableRow& a = callable.attachment_rows[row.first];
            const auto planes = attachment_planes(a);
            if (!planes) {
                table.clear();
                return fail(planes.error());
            }
            direct = a.second == 0 && is_plain_factor(binding.factor_real[a.first], binding.factor_imaginary[a.first]);
            if (direct)
                for (std::uint64_t k = 0; k < outputs; ++k) {
                    if (const PlaneLookup found = arena_plane(binding, (*planes)[k], table[inputs + k]);
                        found != PlaneLookup::Found)
                        return fail_plane(found, (*planes)[k]);
                    short_plane |= table[inputs + k].len < points;
                }
        }
        if (!direct) {
            for (std::uint64_t k = 0; k < outputs; ++k) table[inputs + k] = {scratch + k * pitch, pitch};
            short_plane |= outputs != 0 && scratch_short;
        }
        if (!shape_ok) {
            table.clear();
            return fail_invalid_argument("TarnEx raw descriptor shape changed after cold validation");
        }
        if (short_plane) {
            table.clear();
            return fail_invalid_argument("TarnEx raw descriptor range exceeds its validated plane capacity");
        }
        if (auto ran = kernel.run_planes(table.data(), points); !ran) {
            table.clear();
            return fail(std::move(ran.error()));
        }
        if (direct) continue;
        CORVESTA_TRY(scatter(row));
    }
    table.clear();
    return {};
}

}  // namespace corvesta::eager_runtime
