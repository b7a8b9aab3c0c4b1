/*
 * Validates raw plane addresses, lengths and pitches, and builds the views that carry them. Each
 * group of planes is checked on its own first; bind_direct_arena_view then compares groups,
 * requiring equal pitches and keeping writable ranges clear of read-only ones. Views made from a
 * workspace or a stored arena pass through the same checks before they are returned, whereas
 * plane_slices hands out pointers unchecked. Separate readers cut one component's row out of a
 * plane and one u32 field out of a packed table. Views hold plain pointers, so the planes must
 * outlive them.
 */
#include "core/direct_arena/abi.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::direct_arena {

namespace {

// Component c starts c × pitch doubles after the base. With pitch 16, component 3 starts 384 bytes
// in, a multiple of 64, so an aligned base gives aligned rows. Pitch 1 is accepted too, although
// its components lie only 8 bytes apart.
bool stride_keeps_alignment(std::uint32_t pitch) { return pitch == 1 || pitch % kPitchMultiple == 0; }

Status check_whole_components(std::string_view name, std::uint64_t length, std::uint32_t pitch) {
    // Must come before the modulo below, which would divide by zero.
    if (pitch == 0) return fail_invalid_argument(fmt::format("direct {} point stride must be positive", name));
    if (length % pitch != 0) return fail(partial_component_length_error(name, length, pitch));
    // Called only for its limit on the component count, which has to fit u32; the count itself is
    // dropped.
    CORVESTA_TRY(direct_plane_component_count(length, pitch));
    return {};
}

Status require_nonempty_split_view(const void* real, const void* imaginary, std::uint64_t length,
                                   std::string_view name) {
    // An empty view may carry null bases, but a nonempty one needs both halves.
    if (length != 0 && (real == nullptr || imaginary == nullptr))
        return fail_invalid_argument(fmt::format("nonempty direct {} view has a null split base", name));
    return {};
}

Status require_direct_plane_alignment(const void* base, std::uint64_t length, std::string_view name) {
    if (length != 0 && reinterpret_cast<std::uintptr_t>(base) % kPlaneAlignmentBytes != 0)
        return fail_invalid_argument(fmt::format("direct {} base is not {}-byte aligned", name, kPlaneAlignmentBytes));
    return {};
}

// The ranges are half-open: [0, 64) and [64, 128) touch without overlapping, because 64 < 64 is
// false. Planes laid end to end therefore pass.
bool overlap(const DirectByteRange& a, const DirectByteRange& b) { return a.start < b.end && b.start < a.end; }

Status check_split_scalars(const DirectSplitScalars& planes, std::string_view name, std::string_view real_name,
                           std::string_view imaginary_name) {
    // Tested before the ranges are built, so a null half is reported under the group's name
    // instead of the single plane's. These scalars need only the alignment of a double, not that
    // of a plane base.
    CORVESTA_TRY(require_nonempty_split_view(planes.real, planes.imaginary, planes.count, name));
    const auto real = CORVESTA_TRY(make_direct_byte_range(planes.real, planes.count, real_name));
    const auto imaginary = CORVESTA_TRY(make_direct_byte_range(planes.imaginary, planes.count, imaginary_name));
    // A count of 0 leaves both ranges empty, and there is nothing to compare.
    if (real && imaginary && overlap(*real, *imaginary))
        return fail_invalid_argument(fmt::format("direct {} and {} ranges overlap", real_name, imaginary_name));
    return {};
}

}  // namespace

// Turns a base and a scalar count into the half-open byte interval used for the overlap tests. The
// name is kept as a view, so its text must outlive the range.
Result<std::optional<DirectByteRange>> make_direct_byte_range(const double* base, std::uint64_t length,
                                                              std::string_view name) {
    if (length == 0) return std::optional<DirectByteRange>{};
    if (base == nullptr) return fail_invalid_argument(fmt::format("nonempty direct {} range has a null base", name));
    // The largest length let through, 2^61 - 1 scalars, is 2^64 - 8 bytes, so multiplying by 8
    // cannot wrap. This has to precede the bit test below: 2^61 has bit 60 clear and would slip
    // past it, and its byte length would wrap to 0.
    if (length > (std::uint64_t{1} << 61) - 1)
        return fail_invalid_argument(fmt::format("direct {} byte length overflows usize", name));
    // Below 2^61, bit 60 is set exactly when the length is at least 2^60 scalars, which is 2^63
    // bytes or more and one past the signed 64-bit maximum at the least.
    if ((length & (std::uint64_t{1} << 60)) != 0)
        return fail_invalid_argument(fmt::format("direct {} byte length exceeds isize::MAX", name));
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    if (start % alignof(double) != 0)
        return fail_invalid_argument(fmt::format("direct {} base is not binary64 aligned", name));
    // The product is already bounded, so only adding it to the start address can overflow.
    const auto end = checked_add<std::uintptr_t>(start, length * 8);
    if (!end) return fail_invalid_argument(fmt::format("direct {} address range overflows usize", name));
    return std::optional<DirectByteRange>{DirectByteRange{name, start, *end}};
}

// Accepts an arena with one or both groups empty, but the pitch must be positive even then.
Status bind_direct_arena_abi_planes(const DirectArenaAbiPlanes& p) {
    CORVESTA_TRY(check_whole_components("current arena", p.current_len, p.pitch));
    CORVESTA_TRY(check_whole_components("amplitude arena", p.amplitude_len, p.pitch));
    // The stride matters only once some plane holds data; two empty arenas pass with a pitch such
    // as 3.
    if ((p.current_len != 0 || p.amplitude_len != 0) && !stride_keeps_alignment(p.pitch))
        return fail_invalid_argument(fmt::format("direct {} point stride does not preserve {}-byte plane alignment",
                                                 "arena", kPlaneAlignmentBytes));
    CORVESTA_TRY(require_nonempty_split_view(p.current_real, p.current_imaginary, p.current_len, "current"));
    CORVESTA_TRY(require_nonempty_split_view(p.amplitude_real, p.amplitude_imaginary, p.amplitude_len, "amplitude"));
    CORVESTA_TRY(require_direct_plane_alignment(p.current_real, p.current_len, "current real"));
    CORVESTA_TRY(require_direct_plane_alignment(p.current_imaginary, p.current_len, "current imaginary"));
    CORVESTA_TRY(require_direct_plane_alignment(p.amplitude_real, p.amplitude_len, "amplitude real"));
    CORVESTA_TRY(require_direct_plane_alignment(p.amplitude_imaginary, p.amplitude_len, "amplitude imaginary"));
    const std::array ranges{
        CORVESTA_TRY(make_direct_byte_range(p.current_real, p.current_len, "current real")),
        CORVESTA_TRY(make_direct_byte_range(p.current_imaginary, p.current_len, "current imaginary")),
        CORVESTA_TRY(make_direct_byte_range(p.amplitude_real, p.amplitude_len, "amplitude real")),
        CORVESTA_TRY(make_direct_byte_range(p.amplitude_imaginary, p.amplitude_len, "amplitude imaginary")),
    };
    // Compares each of the six pairs once. Empty planes have no range and are skipped. Current
    // planes are tested against amplitude planes as well, because all four are writable.
    for (std::size_t i = 0; i < ranges.size(); ++i)
        for (std::size_t j = i + 1; j < ranges.size(); ++j)
            if (ranges[i] && ranges[j] && overlap(*ranges[i], *ranges[j]))
                return fail_invalid_argument(
                    fmt::format("direct {} and {} ranges overlap", ranges[i]->name, ranges[j]->name));
    return {};
}

Status bind_direct_momentum_view(const DirectMomentumView& v) {
    if (v.momentum_form_count == 0 || v.lorentz_component_count == 0)
        return fail_invalid_argument("direct momentum view has an empty dimension");
    // The exact length is forms × components × pitch: 3 forms of 4 components at pitch 8 need 96
    // scalars. A u32 times a u16 always fits 64 bits, so only the multiplication by the pitch can
    // overflow.
    const auto forms = checked_mul<std::uint64_t>(v.momentum_form_count, v.lorentz_component_count);
    const auto expected = forms ? checked_mul<std::uint64_t>(*forms, v.pitch) : std::nullopt;
    if (!expected) return fail_invalid_argument("direct momentum view dimensions overflow u64");
    // A zero pitch makes the product 0 without overflowing, so it gets this far and must be
    // stopped before the modulo.
    if (v.pitch == 0) return fail_invalid_argument(fmt::format("direct {} point stride must be positive", "momentum"));
    if (v.len % v.pitch != 0) return fail(partial_component_length_error("momentum", v.len, v.pitch));
    if (!stride_keeps_alignment(v.pitch))
        return fail_invalid_argument(fmt::format("direct {} point stride does not preserve {}-byte plane alignment",
                                                 "momentum", kPlaneAlignmentBytes));
    // All three factors are positive here, so an empty momentum view fails this test; unlike the
    // arena planes, momentum is never optional.
    if (v.len != *expected)
        return fail_invalid_argument(
            fmt::format("direct momentum view requires exactly {} scalars but exposes {}", *expected, v.len));
    if (v.base == nullptr) return fail_invalid_argument("direct momentum view has a null base");
    CORVESTA_TRY(require_direct_plane_alignment(v.base, v.len, "momentum"));
    // This call and the next are made for their limits alone: a component count within u32 and an
    // address range that does not overflow.
    CORVESTA_TRY(direct_plane_component_count(v.len, v.pitch));
    CORVESTA_TRY(make_direct_byte_range(v.base, v.len, "momentum"));
    return {};
}

Status bind_direct_parameter_planes(const DirectParameterPlanes& planes) {
    return check_split_scalars(planes, "parameter", "parameter real", "parameter imaginary");
}

Status bind_direct_factor_planes(const DirectFactorPlanes& planes) {
    return check_split_scalars(planes, "factor", "factor real", "factor imaginary");
}

Status bind_direct_arena_view(const DirectArenaAbiPlanes& abi, const DirectMomentumView& momentum,
                              const DirectParameterPlanes& parameters, const DirectFactorPlanes& factors) {
    CORVESTA_TRY(bind_direct_arena_abi_planes(abi));
    CORVESTA_TRY(bind_direct_momentum_view(momentum));
    CORVESTA_TRY(bind_direct_parameter_planes(parameters));
    CORVESTA_TRY(bind_direct_factor_planes(factors));
    // Each group has so far been checked only against its own pitch. An arena at pitch 8 and
    // momentum at pitch 16 can both pass alone and are refused here.
    if (abi.pitch != momentum.pitch)
        return fail_invalid_argument(
            fmt::format("direct arena pitch {} does not match momentum pitch {}", abi.pitch, momentum.pitch));
    // The binders return only a status, so the ranges are built again for the comparison between
    // groups.
    const std::array writable{
        CORVESTA_TRY(make_direct_byte_range(abi.current_real, abi.current_len, "current real")),
        CORVESTA_TRY(make_direct_byte_range(abi.current_imaginary, abi.current_len, "current imaginary")),
        CORVESTA_TRY(make_direct_byte_range(abi.amplitude_real, abi.amplitude_len, "amplitude real")),
        CORVESTA_TRY(make_direct_byte_range(abi.amplitude_imaginary, abi.amplitude_len, "amplitude imaginary")),
    };
    const std::array read_only{
        CORVESTA_TRY(make_direct_byte_range(momentum.base, momentum.len, "momentum")),
        CORVESTA_TRY(make_direct_byte_range(parameters.real, parameters.count, "parameter real")),
        CORVESTA_TRY(make_direct_byte_range(parameters.imaginary, parameters.count, "parameter imaginary")),
        CORVESTA_TRY(make_direct_byte_range(factors.real, factors.count, "factor real")),
        CORVESTA_TRY(make_direct_byte_range(factors.imaginary, factors.count, "factor imaginary")),
    };
    // Only writable against read-only is tested here. Read-only ranges of different groups are not
    // compared with each other, so parameters and factors may share memory.
    for (const auto& w : writable)
        for (const auto& r : read_only)
            if (w && r && overlap(*w, *r))
                return fail_invalid_argument(
                    fmt::format("mutable direct {} range overlaps read-only direct {} range", w->name, r->name));
    return {};
}

Result<DirectArenaAbiPlanes> active_tile_view(DirectArenaWorkspace& workspace) {
    if (workspace.active_points() == 0)
        return fail_invalid_argument("Direct-Arena workspace view requires an active tile");
    // The length of the real plane stands for both halves, so the imaginary plane must be at least
    // as long.
    DirectArenaAbiPlanes view{
        workspace.current_real().as_mut_ptr(),
        workspace.current_imaginary().as_mut_ptr(),
        workspace.current_real().len(),
        workspace.amplitude_real().as_mut_ptr(),
        workspace.amplitude_imaginary().as_mut_ptr(),
        workspace.amplitude_real().len(),
        workspace.pitch(),
    };
    CORVESTA_TRY(bind_direct_arena_abi_planes(view));
    return view;
}

namespace {

// Works for both arena types because their plane and pitch members have the same names; the
// momentum shape is passed in, since only one of them stores it.
template <class Arena>
Result<DirectArenaView> view_of(Arena& a, std::uint32_t forms, std::uint16_t lorentz) {
    // With a pitch of 1 each scalar is its own component, so this is the plane length checked to
    // fit the u32 count of the view.
    const std::uint32_t parameters = CORVESTA_TRY(direct_plane_component_count(a.parameter_real.len(), 1));
    const std::uint32_t factors = CORVESTA_TRY(direct_plane_component_count(a.factor_real.len(), 1));
    // The initialisers are positional and follow the field order of DirectArenaView, momentum
    // before abi, while bind_direct_arena_view takes abi first.
    DirectArenaView view{
        {a.momentum.as_ptr(), a.momentum.len(), forms, lorentz, a.pitch},
        {a.current_real.as_mut_ptr(), a.current_imaginary.as_mut_ptr(), a.current_real.len(),
         a.amplitude_real.as_mut_ptr(), a.amplitude_imaginary.as_mut_ptr(), a.amplitude_real.len(), a.pitch},
        {a.parameter_real.as_ptr(), a.parameter_imaginary.as_ptr(), parameters},
        {a.factor_real.as_ptr(), a.factor_imaginary.as_ptr(), factors},
    };
    CORVESTA_TRY(bind_direct_arena_view(view.abi, view.momentum, view.parameters, view.factors));
    return view;
}

}  // namespace

Result<DirectArenaView> workspace_view(DirectArenaStorage& storage) {
    return view_of(storage, storage.momentum_form_count, storage.lorentz_component_count);
}

Result<DirectArenaView> workspace_view(PersistedDirectArena& arena, std::uint64_t momentum_form_count,
                                       std::uint16_t lorentz_component_count) {
    // The view holds a u32 count. A plain cast would turn 2^32 into 0, so an oversized count is
    // refused instead.
    const std::uint32_t forms = CORVESTA_TRY(narrow_u32_or(momentum_form_count, [] {
        return CorvestaError::integrity("on-the-fly recurrence: persisted momentum-form count exceeds u32");
    }));
    return view_of(arena, forms, lorentz_component_count);
}

PersistedDirectArenaSlices plane_slices(PersistedDirectArena& a, std::uint64_t momentum_form_count,
                                        std::uint16_t lorentz_component_count) {
    PersistedDirectArenaSlices out;
    // The position in this list is the index in the result, so momentum is slice 4. Reordering it
    // would silently change which plane an index means.
    DirectArenaPlane* planes[] = {&a.current_real,        &a.current_imaginary, &a.amplitude_real,
                                  &a.amplitude_imaginary, &a.momentum,          &a.parameter_real,
                                  &a.parameter_imaginary, &a.factor_real,       &a.factor_imaginary};
    for (std::size_t i = 0; i < 9; ++i) out.planes[i] = {planes[i]->as_mut_ptr(), planes[i]->len()};
    // Copied at full 64-bit width; the u32 limit of workspace_view is not applied here.
    out.momentum_form_count = momentum_form_count;
    out.pitch = a.pitch;
    out.lorentz_component_count = lorentz_component_count;
    return out;
}

Result<DirectComponentPlane> direct_arena_component_plane(const DirectArenaAbiPlanes& view, std::uint32_t selector,
                                                          std::uint32_t component) {
    double* base = nullptr;
    std::uint64_t length = 0;
    // Two names for the error messages: the arena for a bad length or pitch, the plane for a
    // component out of range.
    std::string_view arena;
    std::string_view plane;
    // The enum has a fixed u32 underlying type, so casting an unknown code is well defined and it
    // reaches the default case.
    switch (static_cast<ArenaPlaneSelector>(selector)) {
        case ArenaPlaneSelector::CurrentReal:
            base = view.current_real;
            length = view.current_len;
            arena = "current arena";
            plane = "current real";
            break;
        case ArenaPlaneSelector::CurrentImaginary:
            base = view.current_imaginary;
            length = view.current_len;
            arena = "current arena";
            plane = "current imaginary";
            break;
        case ArenaPlaneSelector::AmplitudeReal:
            base = view.amplitude_real;
            length = view.amplitude_len;
            arena = "amplitude arena";
            plane = "amplitude real";
            break;
        case ArenaPlaneSelector::AmplitudeImaginary:
            base = view.amplitude_imaginary;
            length = view.amplitude_len;
            arena = "amplitude arena";
            plane = "amplitude imaginary";
            break;
        default: return fail_invalid_argument(fmt::format("direct arena plane selector {} is unknown", selector));
    }
    // The view may come straight from a caller, so the pitch is proved positive and the length
    // whole before a component is located.
    CORVESTA_TRY(check_whole_components(arena, length, view.pitch));
    const DirectPlaneValueRange range =
        CORVESTA_TRY(direct_plane_component_range(length, view.pitch, component, 1, plane));
    // Exactly the component's row: a kernel handed it may touch nothing of
    // the neighbouring components.
    return DirectComponentPlane{base + range.first, range.end - range.first};
}

Result<std::uint32_t> read_eager_row_field(std::span<const std::uint8_t> table, std::uint64_t row, std::uint64_t stride,
                                           std::uint64_t offset) {
    // For row 3, stride 12 and offset 4 the field starts at byte 40 and ends at 44, so a table of
    // 44 bytes is just long enough. The steps are checked one by one, since a wrapped sum could
    // land back inside the table.
    const auto scaled = checked_mul<std::uint64_t>(row, stride);
    const auto position = scaled ? checked_add<std::uint64_t>(*scaled, offset) : std::nullopt;
    if (!position) return fail_integrity("eager row field offset overflows");
    const auto field_end = checked_add<std::uint64_t>(*position, 4);
    if (!field_end || *field_end > table.size()) return fail_integrity("eager row field is truncated");
    std::uint32_t value = 0;
    // Copying bytes lets a field start at any position, even one not aligned for a u32.
    std::memcpy(&value, table.data() + *position, sizeof value);  // little-endian host
    return value;
}

}  // namespace corvesta::direct_arena
