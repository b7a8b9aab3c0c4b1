/*
 * Converts Python path arguments to std::filesystem::path. path_argument gets the object's str or
 * bytes form and applies the caller's rule on bytes; path_from_fspath then encodes a str with the
 * filesystem encoding and builds the path. Both return nullopt with an exception set on failure.
 */
#include "python/path_argument.hpp"

#include <cstring>
#include <string>

namespace corvesta::python {

std::optional<std::filesystem::path> path_from_fspath(PyObject* fspath, const char* name, NulByte nul) {
    PyRef bytes = PyBytes_Check(fspath) ? PyRef::borrow(fspath) : PyRef::steal(PyUnicode_EncodeFSDefault(fspath));
    if (!bytes) return std::nullopt;
    const char* data = PyBytes_AS_STRING(bytes.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()));
    // The search spans the full size; C file calls would cut "a\0b" to "a".
    if (nul == NulByte::Refused && std::memchr(data, '\0', size) != nullptr) {
        PyErr_Format(PyExc_ValueError, "%s contains a NUL byte", name);
        return std::nullopt;
    }
    return std::filesystem::path(std::string(data, size));
}

std::optional<std::filesystem::path> path_argument(PyObject* value, const char* name, BytesPath bytes, NulByte nul) {
    PyRef path = PyRef::steal(PyOS_FSPath(value));
    if (!path) return std::nullopt;
    // PyOS_FSPath returns only str or bytes, so not str means bytes here.
    if (!PyUnicode_Check(path.get()) && bytes == BytesPath::Refused) {
        PyErr_Format(PyExc_TypeError, "%s must be a str path", name);
        return std::nullopt;
    }
    return path_from_fspath(path.get(), name, nul);
}

}  // namespace corvesta::python
