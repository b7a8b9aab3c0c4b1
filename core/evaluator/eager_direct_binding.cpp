/*
 * Checks run before a kernel is handed raw plane addresses, and the decoding of packed bindings
 * into such addresses. Preparing a callable walks its invocation rows, then each row's
 * attachments, and proves that plane ids, factors and byte ranges are usable for the requested
 * point count before any storage is grown. The metadata check compares a library's exported record
 * with the counts of the binding, and the resolvers turn one 64-bit binding into one component
 * address. Failures come back as error results, so a caller must not run the kernel unless the
 * status is success.
 */
#include "core/evaluator/eager_direct_binding.hpp"

#include <algorithm>
#include <bit>
#include <tuple>
#include <cstring>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta::evaluator {

namespace {

// A half-open range of addresses: `end` is one past the last byte, so planes laid end to end do
// not count as overlapping.
struct ByteRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// The scalars a kernel touches for `points` points: an entry's length runs
// to the end of its whole plane, so comparing whole lengths would make every
// two components of one plane overlap.
Result<ByteRange> plane_range(const eager_runtime::EagerDirectPlaneAddress& plane, std::uint32_t points) {
    // Clamping to `points` gives the bytes really touched. With 4 points, a base of 0x1000 and a
    // `len` of 100, the range is 0x1000 to 0x1020, since each scalar takes 8 bytes.
    const std::uint64_t len = std::min<std::uint64_t>(plane.len, points);
    if (len > (std::uint64_t{1} << 61) - 1) return fail_integrity("eager plane byte range overflows");
    const auto start = reinterpret_cast<std::uintptr_t>(plane.base);
    const auto end = checked_add<std::uintptr_t>(start, len * 8);
    if (!end) return fail_integrity("eager plane address range overflows");
    return ByteRange{start, *end};
}

// With half-open ends, 0..32 and 32..64 do not intersect, while 0..32 and 24..56 do.
bool intersects(ByteRange a, ByteRange b) { return a.start < b.end && b.start < a.end; }

}  // namespace

// `text` must be NUL-terminated, because its length comes from `strlen`. The null test has to come
// before that call. The result is an owned copy, so it does not depend on the library's memory
// staying mapped.
Result<std::string> read_native_direct_table_text(const char* text, std::string_view table, std::string_view field) {
    if (text == nullptr) return fail_integrity(fmt::format("native eager DirectTable {} has a null {}", table, field));
    const std::string_view bytes(text, std::strlen(text));
    if (!is_valid_utf8(bytes))
        return fail_integrity(fmt::format("native eager DirectTable {} has non-UTF-8 {}: {}", table, field,
                                          utf8_error_description(bytes)));
    return std::string(bytes);
}

// Cheap checks of the whole binding come first, then the per-row checks, then the storage. A
// failure in any check leaves the binding unchanged, since only the last two steps write to it.
Status prepare_eager_pkernel_descriptors(const eager_runtime::EagerDirectCallable& callable,
                                         eager_runtime::EagerDirectArenaBinding& binding, std::uint32_t points) {
    const auto& layout = callable.prepared->layout;
    if (layout.input_planes != callable.input_planes || layout.output_planes != callable.output_planes)
        return fail_integrity("eager rows were loaded for a different P-kernel shape");
    if (points == 0) return fail_invalid_argument("eager direct-table point count must be positive");
    // The upper limit is the workspace's current active tile, not its capacity. A range equal to
    // the active count is accepted.
    const std::uint32_t active = binding.workspace.active_points();
    if (points > active)
        return fail_invalid_argument(
            fmt::format("eager direct-table point range {}..{} exceeds active tile {}", 0, points, active));
    if (!binding.scalar_addresses.empty())
        return fail_integrity("eager P-kernel plane tables do not accept scalar descriptors");
    // The two factor lists are held to the same length here, which lets the attachment check below
    // test an index against the real list alone.
    if (binding.factor_real.empty() || binding.factor_real.size() != binding.factor_imaginary.size())
        return fail_integrity("eager factor catalog is not a nonempty split-complex pair");
    // Every plane of the catalog is checked, even one that no row names. After this each `len` is
    // at least `points`, so `plane_range` yields exactly `points` scalars and never a shorter or
    // empty range.
    const auto& planes = binding.plane_addresses;
    for (std::size_t i = 0; i < planes.size(); ++i)
        if (planes[i].base == nullptr || planes[i].len < points)
            return fail_integrity(fmt::format("eager plane {} does not cover the validated point range", i));
    const std::size_t catalog = planes.size();
    for (std::size_t r = 0; r < callable.invocation_rows.size(); ++r) {
        const auto& row = callable.invocation_rows[r];
        const auto inputs =
            std::span(callable.invocation_plane_ids).subspan(row.plane_id_offset, callable.input_planes);
        // Input ids are bounded here because the overlap test further down indexes `planes` with
        // them directly.
        for (std::size_t b = 0; b < inputs.size(); ++b)
            if (inputs[b] >= catalog)
                return fail_integrity(
                    fmt::format("eager invocation {} input binding {} references plane {}, catalog has {}", r, b,
                                inputs[b], catalog));
        // These two lists grow in step: entry `d` of the first names the attachment and component
        // for messages, and entry `d` of the second holds the plane id. Both start empty for each
        // invocation, so different invocations may write the same plane.
        std::vector<std::pair<std::size_t, std::size_t>> destinations;  // (attachment, component) → plane
        std::vector<std::uint32_t> destination_planes;
        // `row.first` is the first attachment and `row.second` the number of them: a row of (5, 2)
        // covers attachments 5 and 6.
        for (std::uint32_t a = row.first; a < row.first + row.second; ++a) {
            const auto& attachment = callable.attachment_rows[a];
            const auto outputs =
                std::span(callable.attachment_plane_ids).subspan(attachment.plane_id_offset, callable.output_planes);
            for (std::size_t k = 0; k < outputs.size(); ++k) {
                if (outputs[k] >= catalog)
                    return fail_integrity(
                        fmt::format("eager attachment {} destination component {} references plane {}, catalog has {}",
                                    a, k, outputs[k], catalog));
                // The shared-zero id only has a meaning when the feature is enabled, hence the
                // flag is tested before the ids are compared.
                if (binding.shared_zero_enabled && outputs[k] == binding.shared_zero_plane)
                    return fail_integrity(fmt::format(
                        "eager attachment {} destination component {} references read-only shared-zero plane {}", a, k,
                        outputs[k]));
                destinations.emplace_back(a, k);
                destination_planes.push_back(outputs[k]);
            }
            // `attachment.first` indexes the factor catalog and `attachment.second` selects the
            // operation.
            if (attachment.first >= binding.factor_real.size())
                return fail_integrity(fmt::format("eager attachment {} factor {} exceeds {}", a, attachment.first,
                                                  binding.factor_real.size()));
            if (attachment.second > 1)
                return fail_integrity(fmt::format(
                    "eager attachment {} operation {} is not overwrite(0) or accumulate(1)", a, attachment.second));
        }
        // Overlap is judged by address and not by plane id, as two different ids can describe
        // overlapping memory. Inputs are compared with destinations only, so several inputs may
        // read the same plane.
        for (std::size_t b = 0; b < inputs.size(); ++b) {
            const ByteRange input = CORVESTA_TRY(plane_range(planes[inputs[b]], points));
            for (std::size_t d = 0; d < destination_planes.size(); ++d)
                if (intersects(input, CORVESTA_TRY(plane_range(planes[destination_planes[d]], points))))
                    return fail_integrity(
                        fmt::format("eager invocation {} input binding {} overlaps attachment {} "
                                    "destination component {}",
                                    r, b, destinations[d].first, destinations[d].second));
        }
        // Each unordered pair of destinations is tested once: three destinations give (0,1), (0,2)
        // and (1,2). Two attachments of one invocation therefore cannot share a destination plane,
        // even when both accumulate.
        for (std::size_t d = 0; d < destination_planes.size(); ++d) {
            const ByteRange earlier = CORVESTA_TRY(plane_range(planes[destination_planes[d]], points));
            for (std::size_t e = d + 1; e < destination_planes.size(); ++e)
                if (intersects(earlier, CORVESTA_TRY(plane_range(planes[destination_planes[e]], points))))
                    return fail_integrity(
                        fmt::format("eager invocation {} attachment {} destination component {} "
                                    "overlaps attachment {} destination component {}",
                                    r, destinations[d].first, destinations[d].second, destinations[e].first,
                                    destinations[e].second));
        }
    }
    if (!callable.prepared->plane_kernel) return {};
    // Sizes are computed in 64 bits with checked arithmetic and held against `max_size`, so that
    // an impossible size becomes an error status before a container is asked for it.
    const auto descriptors = checked_add<std::uint64_t>(callable.output_planes, callable.input_planes);
    if (!descriptors || *descriptors > binding.descriptor_storage.max_size())
        return fail_internal("eager descriptor count overflows");
    // Sized by tile capacity rather than `points`, so the scratch does not depend on how many
    // points this call validated. Two outputs and a capacity of 128 need 256 elements.
    const auto scratch = checked_mul<std::uint64_t>(callable.output_planes, binding.workspace.tile_capacity());
    if (!scratch || *scratch > binding.scratch_storage.max_size()) return fail_internal("eager scratch size overflows");
    try {
        // Only capacity is reserved, and the list's size stays as it was. An allocation exception
        // is turned into a status here.
        if (binding.descriptor_storage.capacity() < *descriptors) binding.descriptor_storage.reserve(*descriptors);
    } catch (const std::exception& e) {
        return fail_internal(fmt::format("could not reserve eager P-kernel descriptors: {}", e.what()));
    }
    try {
        // Unlike the descriptors, the scratch is resized, so its elements exist and can be
        // indexed. It never shrinks, and only newly added elements are set to zero.
        if (binding.scratch_storage.size() < *scratch) binding.scratch_storage.resize(*scratch, 0.0);
    } catch (const std::exception& e) {
        return fail_internal(fmt::format("could not reserve eager P-kernel scratch: {}", e.what()));
    }
    return {};
}

Status check_native_compiled_direct_application_metadata(const NativeCompiledDirectApplicationMetadata& record,
                                                         std::uint32_t input_planes, std::uint32_t scalar_inputs,
                                                         std::uint32_t output_planes, std::string_view name) {
    // Version, record size and the reserved word are tested first, because the other fields can
    // only be read with confidence once the layout is known to match.
    if (record.abi_version != 1 || record.record_size != sizeof(NativeCompiledDirectApplicationMetadata) ||
        record.reserved != 0)
        return fail_compatibility(
            fmt::format("native compiled DirectApplication {} has incompatible v1 metadata", name));
    // The word must be equal, not merely contain the bits: 0x1F lacks one and 0x7F has an extra
    // one, and both are refused.
    if (record.semantics_flags != kNativeDirectApplicationCertifiedSemantics)
        return fail_compatibility(fmt::format(
            "native compiled DirectApplication {} does not certify split-plane, point-contiguous, factor-free overwrite, "
            "no-alias and noexcept semantics",
            name));
    const std::tuple<std::string_view, std::uint32_t, std::uint32_t> counts[] = {
        {"input plane", record.input_plane_count, input_planes},
        {"scalar input", record.scalar_input_count, scalar_inputs},
        {"output plane", record.output_plane_count, output_planes}};
    for (const auto& [label, found, expected] : counts)
        if (found != expected)
            return fail_integrity(
                fmt::format("native compiled DirectApplication {} {} count {} does not match binding count {}", name,
                            label, found, expected));
    // Accepts powers of two, including 1. Zero and values such as 6 are refused.
    if (!std::has_single_bit(record.simd_lane_width))
        return fail_compatibility(fmt::format("native compiled DirectApplication {} has invalid declared lane width {}",
                                              name, record.simd_lane_width));
    return {};
}

namespace {

// Decodes the binding, maps the index to a component where needed, and looks that component up in
// the arena. For example, 0x0000000300000100 is index 3 of the current arena, imaginary part; if
// `mapping[3]` is 7, component 7 is used. `prefix` only affects the error text.
Result<double*> resolve_current_binding(CompiledCurrentBinding binding, const direct_arena::DirectArenaAbiPlanes& view,
                                        std::span<const std::int32_t> mapping, std::string_view prefix) {
    const bool amplitude = (binding & 1) != 0;
    const bool imaginary = ((binding >> 8) & 1) != 0;
    const auto index = static_cast<std::uint32_t>(binding >> 32);
    std::uint32_t component = index;
    // The mapping applies to currents only; an amplitude index is already the component. The size
    // is tested before the entry is read, and the sign before the cast, since -1 would otherwise
    // become a huge unsigned component.
    if (!amplitude && !mapping.empty()) {
        if (index >= mapping.size() || mapping[index] < 0)
            return fail_integrity(fmt::format("{} {} has no physical mapping", prefix, index));
        component = static_cast<std::uint32_t>(mapping[index]);
    }
    const std::uint32_t selector =
        direct_arena::plane_selector_code(direct_arena::arena_plane_selector(amplitude, imaginary));
    const auto plane = CORVESTA_TRY(direct_arena::direct_arena_component_plane(view, selector, component));
    // Only the base address is returned and the plane's length is dropped, so a caller has to
    // bound its point count by other means.
    return plane.base;
}

}  // namespace

Result<double*> resolve_compiled_current_binding(CompiledCurrentBinding binding,
                                                 const direct_arena::DirectArenaAbiPlanes& view,
                                                 std::span<const std::int32_t> mapping) {
    return resolve_current_binding(binding, view, mapping, "compiled current binding");
}

// Resolves exactly as the variant above does; the two differ only in the wording of the
// missing-mapping error.
Result<double*> resolve_native_compiled_current_binding(CompiledCurrentBinding binding,
                                                        const direct_arena::DirectArenaAbiPlanes& view,
                                                        std::span<const std::int32_t> mapping) {
    return resolve_current_binding(binding, view, mapping, "native compiled current binding");
}

}  // namespace corvesta::evaluator
