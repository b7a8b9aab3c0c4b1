// Fallible growth of the colour module's tables.
//
// Tables sized from payload headers or plan degrees are reserved through
// these helpers so that running out of memory becomes an ordinary error value
// naming the buffer instead of an exception escaping a module boundary (or an
// abort).  They return the allocator's own description on failure and leave
// the vector empty.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvesta::color_detail {

using AllocationStatus = std::expected<void, std::string>;

// Reserves room for `count` elements; the vector's size is unchanged.
template <class T>
[[nodiscard]] AllocationStatus try_reserve(std::vector<T>& values, std::size_t count) noexcept {
    try {
        if (count > values.max_size()) {
            values = std::vector<T>();
            return std::unexpected(std::string("capacity exceeds the allocator maximum"));
        }
        values.reserve(count);
        return {};
    } catch (const std::exception& e) {
        values = std::vector<T>();
        return std::unexpected(std::string(e.what()));
    }
}

// Replaces the contents by `count` value-initialised (zero) elements.
template <class T>
[[nodiscard]] AllocationStatus try_assign_zeroed(std::vector<T>& values, std::size_t count) noexcept {
    try {
        if (count > values.max_size()) {
            values = std::vector<T>();
            return std::unexpected(std::string("capacity exceeds the allocator maximum"));
        }
        std::vector<T> fresh(count);
        values.swap(fresh);
        return {};
    } catch (const std::exception& e) {
        values = std::vector<T>();
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace corvesta::color_detail
