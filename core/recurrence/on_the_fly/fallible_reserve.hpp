// Growth sized by an input is reserved fallibly: running out of memory is an
// ordinary "{what} allocation failed: {}" error of the caller's choosing,
// never an exception across the module boundary.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly {

// Reserves room for `n` elements; on refusal returns make_error(the
// allocator's message).
template <class T, class MakeError>
[[nodiscard]] Status reserve_fallibly(std::vector<T>& rows, std::size_t n, MakeError&& make_error) {
    try {
        rows.reserve(n);
    } catch (const std::bad_alloc& e) {
        return fail(make_error(std::string_view(e.what())));
    } catch (const std::length_error& e) {
        return fail(make_error(std::string_view(e.what())));
    }
    return {};
}

// Runs `body` (returning a Result); the containers it grows by what the
// input holds (maps, copies, parsed records) report running out of memory
// as make_error(the allocator's message) instead of unwinding.
template <class Body, class MakeError>
[[nodiscard]] auto guard_allocation(Body&& body, MakeError&& make_error) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc& e) {
        return fail(make_error(std::string_view(e.what())));
    } catch (const std::length_error& e) {
        return fail(make_error(std::string_view(e.what())));
    }
}

}  // namespace corvesta::on_the_fly
