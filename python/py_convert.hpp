// Conversions of core values to new Python objects, shared by the value
// classes, the result dictionaries and the Runtime methods:
//
//     integer of any width  -> int        text      -> str
//     binary64              -> float      bool      -> bool
//     optional              -> value or None
//     sequence              -> list, one element per entry, in order
//
// Each returns a new reference, or null with the interpreter's exception set.
#pragma once

#include "python/py_ref.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvesta::python {

[[nodiscard]] inline PyRef to_python(std::string_view text) noexcept { return new_text(text); }
[[nodiscard]] inline PyRef to_python(const std::string& text) noexcept { return new_text(text); }
[[nodiscard]] inline PyRef to_python(bool value) noexcept { return PyRef::steal(PyBool_FromLong(value ? 1 : 0)); }
[[nodiscard]] inline PyRef to_python(double value) noexcept { return PyRef::steal(PyFloat_FromDouble(value)); }

template <std::integral T>
    requires(!std::same_as<T, bool>)
[[nodiscard]] PyRef to_python(T value) noexcept {
    if constexpr (std::is_signed_v<T>) return PyRef::steal(PyLong_FromLongLong(static_cast<long long>(value)));
    else return PyRef::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

template <class T>
[[nodiscard]] PyRef to_python(const std::optional<T>& value) noexcept {
    if (!value) return PyRef::borrow(Py_None);
    return to_python(*value);
}

// A new list of `convert(entry)` for each entry of `sequence`, in order.
template <class Sequence, class Convert>
[[nodiscard]] PyRef list_from(const Sequence& sequence, Convert&& convert) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(sequence))));
    if (!list) return {};
    Py_ssize_t i = 0;
    for (const auto& entry : sequence) {
        PyRef item = convert(entry);
        if (!item) return {};
        PyList_SET_ITEM(list.get(), i++, item.release());
    }
    return list;
}

template <class T>
[[nodiscard]] PyRef to_python(const std::vector<T>& values) {
    return list_from(values, [](const T& value) { return to_python(value); });
}

// An object already made: a new reference to it (null stays null).
[[nodiscard]] inline PyRef to_python(const PyRef& object) noexcept { return PyRef::borrow(object.get()); }

// A new tuple of the Python forms of the values, in order.
template <class... T>
[[nodiscard]] PyRef tuple_of(const T&... values) {
    PyRef items[] = {to_python(values)...};
    for (const PyRef& item : items)
        if (!item) return {};
    PyRef tuple = PyRef::steal(PyTuple_New(sizeof...(T)));
    if (!tuple) return {};
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof...(T)); ++i)
        PyTuple_SET_ITEM(tuple.get(), i, items[i].release());
    return tuple;
}

}  // namespace corvesta::python
