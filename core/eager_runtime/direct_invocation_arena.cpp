/*
 * Builds and checks the data an eager run works from, before any point is evaluated. One group of
 * functions lists real and imaginary planes in a fixed order, allocates the workspace and resolves
 * the listed planes to addresses in it. Another derives row sizes from a kernel's widths and
 * unpacks the byte tables of invocations and attachments into typed rows. The rest size a tile to
 * a memory budget, add up the bytes held, classify closure factors and guard the shared zero
 * against copies. Failures come back as a Status or Result, and counts are widened or checked
 * before they are narrowed to u32.
 */
#include "core/eager_runtime/direct_invocation_arena.hpp"

#include <array>
#include <atomic>
#include <new>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/shared_errors.hpp"

namespace corvesta::eager_runtime {

// The status word is unsigned but printed as signed, so a kernel that returns -1 is reported as -1
// and not as 18446744073709551615.
Status EagerPlaneKernel::plane_point_failure(std::uint64_t point, std::uint64_t status) const {
    return fail_evaluation(fmt::format("eager plane kernel returned status {} at point index {}",
                                       static_cast<std::int64_t>(status), point));
}

namespace {

// An empty table passes and yields 0 rows; a caller that needs at least one row has to test for
// that itself.
Result<std::uint32_t> whole_rows(std::span<const std::uint8_t> table, std::uint32_t stride, std::string_view name) {
    // The zero test comes first because the remainder by a zero stride would be undefined.
    if (stride == 0 || table.size() % stride != 0)
        return fail_integrity(
            fmt::format("eager Direct-Arena {} table has {} bytes, not a whole number of {}-byte rows", name,
                        table.size(), stride));
    const std::uint64_t rows = table.size() / stride;
    return narrow_u32_or(rows, [&] {
        return CorvestaError::integrity(fmt::format("eager Direct-Arena {} row count exceeds u32", name));
    });
}

// Row r of a table whose rows hold `planes` plane ids and then two u32
// words (an invocation's attachment start and count, an attachment's factor
// and flag): the ids are appended to `plane_ids`, the two words returned.
Result<std::array<std::uint32_t, 2>> read_plane_row(std::span<const std::uint8_t> table, std::uint32_t r,
                                                    std::uint64_t stride, std::uint64_t planes,
                                                    std::vector<std::uint32_t>& plane_ids) {
    // Ids are appended as they are read, so a failed read leaves the earlier ids of the row in
    // `plane_ids`. The vector only stays in step with the row number if the caller gives up on the
    // first error, as bind_eager_direct_callable does.
    for (std::uint64_t i = 0; i < planes; ++i)
        plane_ids.push_back(CORVESTA_TRY(direct_arena::read_eager_row_field(table, r, stride, 4 * i)));
    // With 8 planes the ids fill bytes 0 to 31 of the row and the two closing words start at bytes
    // 32 and 36.
    const std::uint64_t tail = 4 * planes;
    const std::uint32_t first = CORVESTA_TRY(direct_arena::read_eager_row_field(table, r, stride, tail));
    const std::uint32_t second = CORVESTA_TRY(direct_arena::read_eager_row_field(table, r, stride, tail + 4));
    return std::array{first, second};
}

}  // namespace

// Widths count complex components, so a width of w takes 2w planes. A row is 2w ids plus two words
// of 4 bytes: width 4 gives 8 planes and a 40-byte row.
Result<EagerDirectRowLayout> EagerDirectRowLayout::create(std::uint32_t input_width, std::uint32_t output_width) {
    if (input_width == 0 || output_width == 0)
        return fail_invalid_argument("eager direct-table input and output widths must be positive");
    // Up to this limit twice the width still fits u32. The row size in bytes is the tighter bound:
    // 8 × (w + 1) passes u32 from w = 2^29 - 1 on, which the narrowing below reports.
    constexpr std::uint32_t kWidthLimit = (std::uint32_t{1} << 31) - 1;
    if (input_width > kWidthLimit) return fail_invalid_argument("eager direct-table input width overflows");
    if (output_width > kWidthLimit) return fail_invalid_argument("eager direct-table output width overflows");
    // Widened before multiplying, since the product in u32 could wrap and pass the narrowing as a
    // small row.
    const std::uint64_t invocation = (2 * std::uint64_t{input_width} + 2) * 4;
    const std::uint64_t attachment = (2 * std::uint64_t{output_width} + 2) * 4;
    const std::uint32_t invocation_row = CORVESTA_TRY(narrow_u32_or(
        invocation, [] { return CorvestaError::invalid_argument("eager direct-table invocation row overflows"); }));
    const std::uint32_t attachment_row = CORVESTA_TRY(narrow_u32_or(
        attachment, [] { return CorvestaError::invalid_argument("eager direct-table attachment row overflows"); }));
    return EagerDirectRowLayout{2 * std::uint64_t{input_width},
                                2 * std::uint64_t{output_width},
                                input_width,
                                output_width,
                                invocation_row,
                                attachment_row};
}

// Component c of the currents gets plane ids 2c (real) and 2c + 1 (imaginary); amplitudes follow
// after the last current. With 3 current components, amplitude 1 has its real plane at 2 × (3 + 1)
// = 8 and its imaginary plane at 9. check_eager_schedule_copies halves a plane id to get its
// component back, so this order must not change on its own.
Result<std::vector<EagerDirectPlaneRef>> build_eager_direct_plane_catalog(std::uint32_t current_components,
                                                                          std::uint64_t amplitude_components) {
    // Tested before the sum, so that the 64-bit addition cannot wrap and the u32 loop counter
    // below can reach the count.
    if (!fits_u32(amplitude_components)) return fail(eager_direct_count_exceeds_u32_error("amplitude planes"));
    const std::uint64_t sum = std::uint64_t{current_components} + amplitude_components;
    // Two planes per component: the bound keeps 2 × sum, and with it the largest plane id, within
    // u32.
    if (sum > (std::uint64_t{1} << 31) - 1) return fail_invalid_argument("eager direct plane catalog overflows");
    std::vector<EagerDirectPlaneRef> catalog;
    try {
        // The size comes from the caller and may be too large to allocate; the exception is turned
        // into an error result here.
        catalog.reserve(static_cast<std::size_t>(2 * sum));
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("could not reserve eager direct planes: {}", e.what()));
    }
    using direct_arena::plane_selector_code;
    for (std::uint32_t c = 0; c < current_components; ++c) {
        catalog.push_back({plane_selector_code(EagerDirectPlaneKind::CurrentReal), c});
        catalog.push_back({plane_selector_code(EagerDirectPlaneKind::CurrentImaginary), c});
    }
    for (std::uint32_t a = 0; a < amplitude_components; ++a) {
        catalog.push_back({plane_selector_code(EagerDirectPlaneKind::AmplitudeReal), a});
        catalog.push_back({plane_selector_code(EagerDirectPlaneKind::AmplitudeImaginary), a});
    }
    return catalog;
}

Result<EagerDirectArenaBinding> build_eager_direct_table_catalogs(
    std::uint32_t current_components, std::uint32_t amplitude_components, std::uint32_t tile_points,
    std::span<const EagerDirectPlaneRef> plane_catalog, bool shared_zero_enabled, std::uint32_t shared_zero_plane,
    std::vector<std::uint64_t> scalar_catalog, std::vector<double> factor_real, std::vector<double> factor_imaginary) {
    if (plane_catalog.empty()) return fail_invalid_argument("eager direct-table plane catalog must not be empty");
    // The two vectors are one list of complex factors, paired by index, hence the equal lengths.
    if (factor_real.empty() || factor_real.size() != factor_imaginary.size())
        return fail_invalid_argument("eager direct-table factors must be nonempty split-complex pairs");
    if (!fits_u32(plane_catalog.size())) return fail_invalid_argument("eager direct-table plane catalog exceeds u32");
    if (shared_zero_enabled) {
        if (shared_zero_plane >= plane_catalog.size())
            return fail_invalid_argument(fmt::format("eager direct-table shared-zero plane {} exceeds catalog size {}",
                                                     shared_zero_plane, plane_catalog.size()));
        // The index was checked just above; this read depends on that order.
        const EagerDirectPlaneRef zero = plane_catalog[shared_zero_plane];
        if (zero.kind != direct_arena::plane_selector_code(EagerDirectPlaneKind::CurrentImaginary))
            return fail_invalid_argument(fmt::format(
                "eager direct-table shared-zero plane {} is not an imaginary current plane", shared_zero_plane));
        // An equal entry elsewhere would give the zero plane a second id, which a comparison with
        // `shared_zero_plane` would not recognise.
        for (std::size_t i = 0; i < plane_catalog.size(); ++i)
            if (i != shared_zero_plane && plane_catalog[i] == zero)
                return fail_invalid_argument(fmt::format(
                    "eager direct-table shared-zero plane {} has an aliased catalog binding", shared_zero_plane));
    }
    if (!fits_u32(scalar_catalog.size())) return fail_invalid_argument("eager direct-table scalar catalog exceeds u32");
    if (!fits_u32(factor_real.size())) return fail_invalid_argument("eager direct-table factor catalog exceeds u32");

    EagerDirectArenaBinding binding{
        CORVESTA_TRY(DirectArenaWorkspace::create(current_components, amplitude_components, tile_points)),
        {},
        {},
        shared_zero_enabled,
        shared_zero_plane,
        {},
        std::move(scalar_catalog),
        {},
        std::move(factor_real),
        std::move(factor_imaginary),
        0};
    // The view taken next covers the active tile, so the point count has to be set first; the
    // addresses are resolved for the full tile.
    CORVESTA_TRY(binding.workspace.set_active_points(tile_points));
    const direct_arena::DirectArenaAbiPlanes view = CORVESTA_TRY(direct_arena::active_tile_view(binding.workspace));
    try {
        binding.plane_addresses.reserve(plane_catalog.size());
    } catch (const std::exception& e) {
        return fail_internal(fmt::format("could not reserve eager direct-table plane catalog: {}", e.what()));
    }
    // Entry i of the addresses belongs to entry i of the catalog, so a plane id indexes both.
    for (const EagerDirectPlaneRef& plane : plane_catalog) {
        const auto bound = CORVESTA_TRY(direct_arena::direct_arena_component_plane(view, plane.kind, plane.component));
        binding.plane_addresses.push_back({bound.base, bound.len});
    }
    binding.scalar_addresses.reserve(binding.scalar_catalog.size());
    // These pointers aim into the binding's own catalog and not at the argument, which was moved
    // from. Moving the binding keeps them good, because a moved vector keeps its buffer; growing
    // or replacing `scalar_catalog` afterwards would leave them dangling.
    for (const std::uint64_t& scalar : binding.scalar_catalog) binding.scalar_addresses.push_back(&scalar);
    static std::atomic<std::uint64_t> next_identity{1};
    // Drawn after the last step that can return an error, so a failed build uses up no number.
    // Relaxed order is enough: the numbers must differ between threads but publish no other data.
    binding.identity = next_identity.fetch_add(1, std::memory_order_relaxed);
    return binding;
}

// Decodes both tables into rows and flat id lists, and keeps the raw bytes beside them. Row r's
// ids start at r × planes in the flat list, so invocation 2 of a kernel with 8 input planes starts
// at 16.
Result<EagerDirectCallable> bind_eager_direct_callable(const EagerPreparedCallables& callables, std::uint32_t kernel_id,
                                                       std::vector<std::uint8_t> invocation_table,
                                                       std::vector<std::uint8_t> attachment_table) {
    const auto found = callables.find(kernel_id);
    if (found == callables.end())
        return fail_compatibility(
            fmt::format("eager direct execution has no prepared table callable for kernel {}", kernel_id));
    EagerDirectCallable callable;
    callable.prepared = found->second;
    callable.kernel_id = kernel_id;
    // The strides come from the prepared kernel, not from the caller, so the tables must have been
    // packed for exactly its widths.
    const EagerDirectRowLayout& layout = callable.prepared->layout;
    callable.input_planes = layout.input_planes;
    callable.output_planes = layout.output_planes;
    const std::uint32_t invocation_rows =
        CORVESTA_TRY(whole_rows(invocation_table, layout.invocation_stride, "invocation"));
    if (invocation_rows == 0) return fail_integrity("eager Direct-Arena invocation table must not be empty");
    // No attachment rows at all is accepted here; the range check below then lets through only
    // invocations with start 0 and count 0.
    const std::uint32_t attachment_rows =
        CORVESTA_TRY(whole_rows(attachment_table, layout.attachment_stride, "attachment"));
    callable.invocation_rows.reserve(invocation_rows);
    callable.invocation_plane_ids.reserve(std::size_t{invocation_rows} * layout.input_planes);
    for (std::uint32_t r = 0; r < invocation_rows; ++r) {
        const auto [start, count] = CORVESTA_TRY(read_plane_row(invocation_table, r, layout.invocation_stride,
                                                                layout.input_planes, callable.invocation_plane_ids));
        // The end is exclusive. With 8 attachment rows, start 6 and count 2 end at 8 and pass,
        // while count 3 is refused. The checked sum stops a start near the u32 limit from wrapping
        // to a small end.
        const auto end = checked_add<std::uint32_t>(start, count);
        if (!end) return fail_integrity("eager invocation attachment range overflows");
        if (*end > attachment_rows)
            return fail_integrity(
                fmt::format("eager invocation {} attachment range {}..{} exceeds {}", r, start, *end, attachment_rows));
        callable.invocation_rows.push_back({std::uint64_t{r} * layout.input_planes, start, count});
    }
    callable.attachment_rows.reserve(attachment_rows);
    callable.attachment_plane_ids.reserve(std::size_t{attachment_rows} * layout.output_planes);
    for (std::uint32_t r = 0; r < attachment_rows; ++r) {
        const auto [factor, flag] = CORVESTA_TRY(read_plane_row(attachment_table, r, layout.attachment_stride,
                                                                layout.output_planes, callable.attachment_plane_ids));
        callable.attachment_rows.push_back({std::uint64_t{r} * layout.output_planes, factor, flag});
    }
    // Moved only now, because the loops above still read the tables through spans.
    callable.invocation_table = std::move(invocation_table);
    callable.attachment_table = std::move(attachment_table);
    return callable;
}

// Maps a component of a semantic value to its arena component: base 12 and width 4 put component 3
// at 15, and component 4 is refused.
Result<std::uint32_t> eager_direct_component(std::span<const DirectArenaInterval> intervals, std::uint32_t semantic_id,
                                             std::uint32_t component) {
    // The intervals are indexed by id directly, which holds only while entry i describes value i;
    // a reordered or thinned list is caught here instead of yielding another value's base.
    if (semantic_id >= intervals.size() || intervals[semantic_id].value_id != semantic_id)
        return fail_integrity(fmt::format("eager direct layout lost semantic value {}", semantic_id));
    const DirectArenaInterval& interval = intervals[semantic_id];
    if (component >= interval.width)
        return fail_integrity(
            fmt::format("eager direct semantic value {} component {} is out of bounds", semantic_id, component));
    const auto arena = checked_add<std::uint32_t>(interval.base, component);
    if (!arena) return fail_invalid_argument("eager direct component assignment overflows");
    return *arena;
}

Result<std::uint32_t> eager_direct_count_u32(std::uint64_t count, std::string_view name) {
    return narrow_u32_or(count, [name] { return eager_direct_count_exceeds_u32_error(name); });
}

// Walks down from the requested point count to the first that fits the budget. A pitch of s takes
// 8s bytes for each plane, 16s for each reduction group and 8s for one further row. With 10
// components, 8 scratch planes and 2 groups that is 8s × (28 + 4 + 1) = 264s bytes.
Result<std::uint32_t> fit_eager_direct_tile_points(std::uint32_t requested_points, std::uint64_t budget,
                                                   std::uint32_t current_components, std::uint32_t amplitude_components,
                                                   std::uint32_t reduction_groups, std::uint64_t scratch_planes) {
    // Kept only to choose the message: when the requested stride overflows too, that error is
    // reported ahead of the plane count errors. If the plane counts are fine, the first pass of
    // the loop reports it.
    const bool request_stride_overflows = !direct_arena::aligned_direct_arena_pitch(requested_points).has_value();
    const std::uint64_t components = std::uint64_t{current_components} + amplitude_components;
    if (components >= (std::uint64_t{1} << 31))
        return fail_invalid_argument(request_stride_overflows ? "aligned Direct-Arena point stride exceeds u32"
                                                              : "eager direct workspace planes overflow");
    const auto planes = checked_add<std::uint64_t>(scratch_planes, 2 * components);
    if (!planes)
        return fail_invalid_argument(request_stride_overflows ? "aligned Direct-Arena point stride exceeds u32"
                                                              : "eager direct scratch plane count overflows");
    for (std::uint32_t n = requested_points;; --n) {
        // The pitch, not n, sets the cost, so neighbouring point counts that share a pitch cost
        // the same.
        const std::uint32_t s = CORVESTA_TRY(direct_arena::aligned_direct_arena_pitch(n));
        const auto plane_bytes = checked_mul<std::uint64_t>(std::uint64_t{8} * s, *planes);
        const auto group_bytes = checked_mul<std::uint64_t>(std::uint64_t{16} * s, reduction_groups);
        const auto sum =
            plane_bytes && group_bytes ? checked_add<std::uint64_t>(*plane_bytes, *group_bytes) : std::nullopt;
        const auto bytes = sum ? checked_add<std::uint64_t>(*sum, std::uint64_t{8} * s) : std::nullopt;
        // An overflow ends the search at once, even if a smaller tile could still be counted.
        if (!bytes) return fail_invalid_argument("eager direct workspace size overflows");
        // At 8 points or fewer the count is returned whatever the budget, so the result can exceed
        // it. This also ends the loop before n could wrap below 0.
        if (n < 9 || *bytes <= budget) return n;
    }
}

Result<std::uint64_t> count_eager_direct_workspace_bytes(const EagerDirectArenaBinding& binding,
                                                         std::uint64_t accumulator_entries, std::uint64_t point_entries,
                                                         std::uint64_t factor_entries) {
    // Capacity rather than size, since the total is of memory held and not of elements in use. The
    // two bounds are where 16 × descriptors and 8 × scratch would reach 2^64.
    const std::uint64_t descriptors = binding.descriptor_storage.capacity();
    if (descriptors >= (std::uint64_t{1} << 60)) return fail_internal("eager descriptor storage size overflows");
    const std::uint64_t scratch = binding.scratch_storage.capacity();
    if (scratch >= (std::uint64_t{1} << 61)) return fail_internal("eager scratch storage size overflows");
    const auto kernel_bytes = checked_add<std::uint64_t>(16 * descriptors, 8 * scratch);
    if (!kernel_bytes) return fail_internal("eager TarnEx workspace size overflows");
    std::optional<std::uint64_t> total = binding.workspace.allocated_bytes();
    // An overflow empties `total`, and it stays empty through the remaining terms, so one test at
    // the end covers them. For 10 accumulators, 64 points and 3 factors the loop adds 160 + 512 +
    // 48 = 720 bytes.
    for (const auto& [count, width] :
         {std::pair{accumulator_entries, 16u}, std::pair{point_entries, 8u}, std::pair{factor_entries, 16u}}) {
        const auto bytes = checked_mul<std::uint64_t>(count, width);
        total = total && bytes ? checked_add<std::uint64_t>(*total, *bytes) : std::nullopt;
    }
    total = total ? checked_add<std::uint64_t>(*total, *kernel_bytes) : std::nullopt;
    if (!total) return fail_invalid_argument("eager direct workspace byte accounting overflows");
    return *total;
}

// Fills in only the factor fields; the caller sets the rest of the closure. The unit cases are
// tested first, as RealScale or ImaginaryScale would otherwise take them. Comparison ignores the
// sign of zero, so 1 - 0i counts as One.
EagerDirectClosure classify_eager_closure_factor(double real, double imaginary) {
    EagerDirectClosure c;
    // The four unit kinds leave `factor_a` and `factor_b` alone, as scale_as does not read them
    // for these kinds.
    if (real == 1.0 && imaginary == 0.0) c.factor_kind = EagerClosureFactorKind::One;
    else if (real == -1.0 && imaginary == 0.0) c.factor_kind = EagerClosureFactorKind::MinusOne;
    else if (real == 0.0 && imaginary == 1.0) c.factor_kind = EagerClosureFactorKind::I;
    else if (real == 0.0 && imaginary == -1.0) c.factor_kind = EagerClosureFactorKind::MinusI;
    else if (imaginary == 0.0) {
        // A factor of 0 + 0i also ends here, with scale 0.
        c.factor_kind = EagerClosureFactorKind::RealScale;
        c.factor_a = real;
    } else if (real == 0.0) {
        c.factor_kind = EagerClosureFactorKind::ImaginaryScale;
        // `factor_a` holds the imaginary part for this kind: 0 - 2i stores -2, and scale_as turns
        // (x, y) into (2y, -2x).
        c.factor_a = imaginary;
    } else {
        c.factor_kind = EagerClosureFactorKind::Complex;
        c.factor_a = real;
        c.factor_b = imaginary;
    }
    return c;
}

Status check_eager_schedule_copies(const EagerInvocationSchedule& schedule, bool shared_zero_enabled,
                                   std::uint32_t shared_zero_plane) {
    if (!shared_zero_enabled) return {};
    // Halving relies on the order of build_eager_direct_plane_catalog: plane 7 is the imaginary
    // plane of current component 3.
    const std::uint32_t zero = shared_zero_plane / 2;
    for (const EagerScheduleStage& stage : schedule.stages)
        for (const EagerComponentCopy& copy : stage.copies) {
            const auto end = checked_add<std::uint32_t>(copy.destination, copy.width);
            if (!end) return fail_invalid_argument("eager direct copy destination range overflows");
            // The range is half open. With the zero at component 3, a copy of width 2 to component
            // 2 covers 2 and 3 and is refused, one to component 4 passes, and a copy of width 0
            // never overlaps.
            if (copy.destination <= zero && zero < *end)
                return fail_integrity(fmt::format(
                    "eager direct copy destination range {}..{} overlaps read-only shared-zero component {}",
                    copy.destination, *end, zero));
        }
    return {};
}

}  // namespace corvesta::eager_runtime
