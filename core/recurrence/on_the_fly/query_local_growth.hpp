// The fallible growth of query-local lists (declared in query_local.hpp).
#pragma once

#include <algorithm>
#include <exception>
#include <vector>

namespace corvesta::on_the_fly {

template <class T>
Status reserve_one_more(std::vector<T>& list, std::string_view what) {
    if (list.size() < list.capacity()) return {};
    try {
        if (list.size() >= list.max_size()) throw std::length_error("capacity overflow");
        // Halving max_size for the comparison keeps the doubling from overflowing. A full list of
        // 4 asks for max(8, 5, 4) = 8, and an empty one gets the floor of 4.
        const std::size_t doubled = list.size() > list.max_size() / 2 ? list.max_size() : list.size() * 2;
        list.reserve(std::max<std::size_t>({doubled, list.size() + 1, 4}));
    } catch (const std::exception& e) {
        return fail(query_local_allocation_error(what, e.what()));
    }
    return {};
}

}  // namespace corvesta::on_the_fly
