/*
 * Compares declared capability lists with an expected set or with each other, and prints both
 * sides when they differ. A list is turned into a set that also reveals repeats, and the set is
 * then compared with the expected one, so the order of a declared list does not matter. The
 * pairwise check tries a cheap in-order comparison before it builds sets, and ends in the same
 * list-against-set check that single lists use.
 */
#include "core/engine/vocabulary/capability_lists.hpp"

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"

namespace corvesta::runtime_load {

namespace {

template <class Range>
std::string quoted_join(const Range& items, char open, char close) {
    std::string out(1, open);
    bool first = true;
    for (const std::string& item : items) {
        if (!first) out += ", ";
        first = false;
        append_quoted_text(out, item);
    }
    out += close;
    return out;
}

bool strictly_increasing(std::span<const std::string> list) {
    for (std::size_t i = 1; i < list.size(); ++i)
        if (!(list[i - 1] < list[i])) return false;
    return true;
}

}  // namespace

std::string format_capability_list(std::span<const std::string> list) { return quoted_join(list, '[', ']'); }
std::string format_capability_set(const CapabilitySet& set) { return quoted_join(set, '{', '}'); }

// Overwrites `out` even when the result is false: ["a", "b", "a"] leaves {"a", "b"} there, and 2
// against 3 elements reports the repeat.
bool as_duplicate_free_set(std::span<const std::string> list, CapabilitySet& out) {
    out = CapabilitySet(list.begin(), list.end());
    return out.size() == list.size();
}

Status check_runtime_capability_list(std::span<const std::string> declared, const CapabilitySet& expected,
                                     std::string_view label) {
    CapabilitySet set;
    // The call must stay left of the comparison, because it fills `set`.
    if (as_duplicate_free_set(declared, set) && set == expected) return {};
    return fail_integrity(fmt::format("{} runtime capabilities {} do not match {}", label,
                                      format_capability_list(declared), format_capability_set(expected)));
}

Status check_evaluator_capability_list(std::span<const std::string> declared, const CapabilitySet& derived,
                                       std::string_view label) {
    CapabilitySet set;
    if (as_duplicate_free_set(declared, set) && set == derived) return {};
    return fail_integrity(fmt::format("{} capabilities {} do not match evaluator capabilities {}", label,
                                      format_capability_list(declared), format_capability_set(derived)));
}

Status check_exact_capability_set(std::span<const std::string> first, std::span<const std::string> second,
                                  std::string_view label) {
    // Identical lists in strictly rising order cannot hold a repeat, so they pass without building
    // a set. Equal lists in another order, such as ["b", "a"] twice, take the slower path and
    // still pass.
    if (first.size() == second.size() && std::equal(first.begin(), first.end(), second.begin()) &&
        strictly_increasing(first))
        return {};
    CapabilitySet second_set;
    if (!as_duplicate_free_set(second, second_set))
        return fail_integrity(fmt::format("{} contains duplicate runtime capabilities", label));
    return check_runtime_capability_list(first, second_set, label);
}

}  // namespace corvesta::runtime_load
