// The JIT plane-application branch of the eager kernel call: the arena
// drives the application invocation by invocation over one table of plane
// descriptors (inputs, then outputs).  A row with one plain attachment
// (overwrite, factor exactly 1 + 0i) gets the arena planes themselves as
// outputs; any other row computes into scratch planes and scatters them
// through its attachments with their factors.
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "core/eager_runtime/direct_execution_arena.hpp"

namespace corvesta::eager_runtime {

namespace {

CorvestaError invalid(std::string message) { return CorvestaError::invalid_argument(std::move(message)); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

Result<EagerPlaneDescriptor> arena_plane(const EagerDirectArenaBinding& binding, std::uint32_t plane_id) {
    if (plane_id >= binding.plane_addresses.size())
        return fail(CorvestaError::integrity(fmt::format("eager plane id {} is outside the plane catalog of {}", plane_id,
                                                         binding.plane_addresses.size())));
    const EagerDirectPlaneAddress& a = binding.plane_addresses[plane_id];
    if (a.len != 0 && a.base == nullptr) return fail(invalid("a non-empty TarnEx plane has a null data pointer"));
    if (reinterpret_cast<std::uintptr_t>(a.base) % alignof(double) != 0)
        return fail(invalid("a TarnEx plane data pointer is not aligned for f64"));
    return EagerPlaneDescriptor{a.base, a.len};
}

bool is_plain_factor(double re, double im) {
    return std::bit_cast<std::uint64_t>(re) == std::bit_cast<std::uint64_t>(1.0) && std::bit_cast<std::uint64_t>(im) == 0;
}

}  // namespace

Status call_eager_tarnex_callable(const EagerDirectCallable& callable, EagerDirectArenaBinding& binding,
                                  std::uint32_t points) {
    const EagerPreparedTableCallable& prepared = *callable.prepared;
    const EagerPlaneKernel& kernel = *prepared.plane_kernel;
    const std::uint64_t inputs = callable.input_planes, outputs = callable.output_planes;
    if (inputs > std::numeric_limits<std::uint64_t>::max() - outputs)
        return fail(invalid("TarnEx plane count overflows usize"));
    const std::uint64_t declared = kernel.plane_count();
    const std::uint64_t pitch = binding.workspace.tile_capacity();
    if (outputs != 0 && pitch > std::numeric_limits<std::uint64_t>::max() / outputs)
        return fail(CorvestaError::internal("eager scratch size overflows"));
    // Grown only, +0.0 in new elements; a later call with fewer planes keeps it.
    if (binding.scratch_storage.size() < outputs * pitch) binding.scratch_storage.resize(outputs * pitch, 0.0);
    if (binding.descriptor_storage.capacity() < inputs + outputs) binding.descriptor_storage.reserve(inputs + outputs);
    if (reinterpret_cast<std::uintptr_t>(binding.scratch_storage.data()) % alignof(double) != 0)
        return fail(invalid("a TarnEx plane data pointer is not aligned for f64"));

    for (const EagerDirectCallableRow& row : callable.invocation_rows) {
        auto& table = binding.descriptor_storage;
        table.clear();
        if (row.plane_id_offset + inputs > callable.invocation_plane_ids.size() ||
            std::uint64_t{row.first} + row.second > callable.attachment_rows.size())
            return fail(CorvestaError::integrity("eager invocation row lies outside its callable's tables"));
        for (std::uint64_t b = 0; b < inputs; ++b)
            table.push_back(CORVESTA_TRY(arena_plane(binding, callable.invocation_plane_ids[row.plane_id_offset + b])));
        const auto attachment_planes = [&](const EagerDirectCallableRow& a) -> Result<std::span<const std::uint32_t>> {
            if (a.plane_id_offset + outputs > callable.attachment_plane_ids.size())
                return fail(CorvestaError::integrity("eager attachment row lies outside its callable's tables"));
            if (a.first >= binding.factor_real.size() || a.first >= binding.factor_imaginary.size())
                return fail(CorvestaError::integrity(
                    fmt::format("eager attachment factor {} exceeds {}", a.first, binding.factor_real.size())));
            return std::span(callable.attachment_plane_ids).subspan(a.plane_id_offset, outputs);
        };
        bool direct = false;
        if (row.second == 1) {
            const EagerDirectCallableRow& a = callable.attachment_rows[row.first];
            const auto planes = CORVESTA_TRY(attachment_planes(a));
            direct = a.second == 0 && is_plain_factor(binding.factor_real[a.first], binding.factor_imaginary[a.first]);
            if (direct)
                for (std::uint32_t id : planes) table.push_back(CORVESTA_TRY(arena_plane(binding, id)));
        }
        if (!direct)
            for (std::uint64_t k = 0; k < outputs; ++k)
                table.push_back({binding.scratch_storage.data() + k * pitch, pitch});
        if (table.size() != declared) return fail(invalid("TarnEx raw descriptor shape changed after cold validation"));
        for (const EagerPlaneDescriptor& d : table)
            if (d.len < points) return fail(invalid("TarnEx raw descriptor range exceeds its validated plane capacity"));
        CORVESTA_TRY(kernel.run_planes(table.data(), points));
        table.clear();
        if (direct) continue;

        const std::uint64_t bytes = saturating_mul(saturating_mul(outputs, points), 8);
        const std::uint64_t traffic = saturating_mul(bytes, std::uint64_t{row.second} + 1);
        binding.traffic_counter = traffic > std::numeric_limits<std::uint64_t>::max() - binding.traffic_counter
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : binding.traffic_counter + traffic;
        for (std::uint32_t i = row.first; i < row.first + row.second; ++i) {
            const EagerDirectCallableRow& a = callable.attachment_rows[i];
            const auto planes = CORVESTA_TRY(attachment_planes(a));
            const double fr = binding.factor_real[a.first], fi = binding.factor_imaginary[a.first];
            for (std::uint64_t k = 0; 2 * k + 1 < outputs; ++k) {
                const EagerPlaneDescriptor re = CORVESTA_TRY(arena_plane(binding, planes[2 * k]));
                const EagerPlaneDescriptor im = CORVESTA_TRY(arena_plane(binding, planes[2 * k + 1]));
                if (re.len < points || im.len < points)
                    return fail(invalid("TarnEx raw descriptor range exceeds its validated plane capacity"));
                const double* sr = binding.scratch_storage.data() + 2 * k * pitch;
                const double* si = sr + pitch;
                for (std::uint32_t p = 0; p < points; ++p) {
                    const double tr = fr * sr[p] - fi * si[p];
                    const double ti = fr * si[p] + fi * sr[p];
                    if (a.second == 1) {
                        re.base[p] += tr;
                        im.base[p] += ti;
                    } else {
                        re.base[p] = tr;
                        im.base[p] = ti;
                    }
                }
            }
        }
    }
    return {};
}

}  // namespace corvesta::eager_runtime
