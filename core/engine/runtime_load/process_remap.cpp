/*
 * Turns an optional list of selected ids into a set and refuses an empty list and a list with
 * repeated ids.
 */
#include "core/engine/runtime_load/process_remap.hpp"

#include <fmt/format.h>

namespace corvesta::runtime_load {

Result<std::optional<std::set<std::string>>> collect_distinct_selection_ids(
    const std::optional<std::vector<std::string>>& ids, std::string_view kind) {
    // No list means no restriction was given, which is kept apart from an empty list.
    if (!ids) return std::optional<std::set<std::string>>();
    if (ids->empty())
        return fail(CorvestaError::selector(fmt::format("resolved {} selection must not be empty", kind)));
    std::set<std::string> set(ids->begin(), ids->end());
    // A set drops repeats: a, b, a gives two ids out of three.
    if (set.size() != ids->size())
        return fail(CorvestaError::selector(fmt::format("resolved {} selection contains duplicate ids", kind)));
    return std::optional<std::set<std::string>>(std::move(set));
}


}  // namespace corvesta::runtime_load
