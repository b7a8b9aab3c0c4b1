/*
 * Maps a resolved helicity to its slice of the one group-ID table that the dispatches share, and
 * builds the prefixed error that the reader and the checks return; the span points into the
 * dispatch object and must not outlive it.
 */
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"

#include <fmt/format.h>

namespace corvesta {

CorvestaError helicity_dispatch_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("recurrence helicity dispatch: {}", text));
}

Result<std::span<const std::uint32_t>> DirectHelicityDispatch::group_ids_for_helicity(std::uint32_t helicity) const {
    if (helicity >= parts_.dispatches.size() || parts_.dispatches[helicity].helicity != helicity)
        return fail(helicity_dispatch_error(fmt::format("resolved helicity {} has no dispatch", helicity)));
    const ResolvedHelicityDispatch& d = parts_.dispatches[helicity];
    const std::uint64_t total = parts_.dispatch_group_ids.size();
    // The start is checked first, so the subtraction cannot wrap as `start + count` could.
    if (d.group_id_start > total || d.group_id_count > total - d.group_id_start)
        return fail(helicity_dispatch_error(
            fmt::format("resolved helicity {} dispatch group-ID range is out of bounds", helicity)));
    return std::span<const std::uint32_t>(parts_.dispatch_group_ids)
        .subspan(static_cast<std::size_t>(d.group_id_start), d.group_id_count);
}

}  // namespace corvesta
