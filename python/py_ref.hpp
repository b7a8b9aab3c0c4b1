// A thin owning layer over the CPython C API, shared by every binding of the
// extension module.
//
//   PyRef                owns one strong reference (move-only); `release()`
//                        hands it back to the interpreter as a call result.
//   ProcessWideObject    a Python object made on first need and kept for the
//                        life of the process (exception classes, types).
//   guarded(body)        runs a call body so that no C++ exception unwinds
//                        into the interpreter (guarded_step: the same for a
//                        step that returns success as a bool).
//   new_text(view)       a new `str` from UTF-8 text.
//   utf8_of(str)         the UTF-8 text of a `str`.
//   slot_function(f)     a function as a type or module slot entry.
//   ReleasedInterpreterLock  releases the lock for its scope and takes it
//                        back on every way out, an exception included.
//
// Everything here is used with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvesta::python {

class PyRef {
public:
    PyRef() noexcept = default;
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    // Takes over a new reference, as returned by most API calls (null allowed:
    // the call failed and its exception is pending).
    [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    // Adds a reference of its own to a borrowed object.
    [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives up ownership; the caller now holds the reference.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A process-wide object, created by the first caller of `get` and never
// released. Creation runs with the interpreter lock held; should it let
// another thread in (a garbage collection can run arbitrary finalizers), both
// threads may build a candidate, the first to publish wins and the other
// candidate is dropped. Every caller therefore sees the same object and no
// caller ever waits while holding the lock.
class ProcessWideObject {
public:
    constexpr ProcessWideObject() noexcept = default;
    ProcessWideObject(const ProcessWideObject&) = delete;
    ProcessWideObject& operator=(const ProcessWideObject&) = delete;

    // `make` returns a new reference, or null with an exception set. Returns
    // the object borrowed from the cell, or null with the exception of `make`.
    template <class Make>
    [[nodiscard]] PyObject* get(Make&& make) {
        if (PyObject* existing = object_.load(std::memory_order_acquire)) return existing;
        PyObject* candidate = std::forward<Make>(make)();
        if (candidate == nullptr) return nullptr;
        PyObject* expected = nullptr;
        if (!object_.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            Py_DECREF(candidate);
            return expected;
        }
        return candidate;
    }

private:
    std::atomic<PyObject*> object_{nullptr};
};

// The process-wide PanicException class (borrowed, made on first need; null
// with an exception set if the interpreter cannot): a BaseException for
// faults of the binding itself, which ordinary `except Exception` handlers
// must not take for errors of their own (py_class.cpp).
[[nodiscard]] PyObject* panic_exception_type();

// Runs `body` (returning a new reference or null with an exception set) and
// turns a C++ exception escaping it into a Python exception: running out of
// memory becomes MemoryError, any other fault the PanicException naming it.
template <class Body>
[[nodiscard]] PyObject* guarded(Body&& body) noexcept {
    const auto panic = [](const char* what) -> PyObject* {
        if (PyObject* type = panic_exception_type()) PyErr_Format(type, "unexpected native exception: %s", what);
        return nullptr;
    };
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return panic(e.what());
    } catch (...) {
        return panic("unknown");
    }
}

// The same for a step that reports success as a bool (false with an
// exception set), such as argument parsing before a body runs.
template <class Body>
[[nodiscard]] bool guarded_step(Body&& body) noexcept {
    return guarded([&]() -> PyObject* { return std::forward<Body>(body)() ? Py_None : nullptr; }) != nullptr;
}

// Type and module slot entries take functions as untyped pointers.
template <class F>
[[nodiscard]] void* slot_function(F* function) noexcept {
    return reinterpret_cast<void*>(function);
}

// A new `str` holding the UTF-8 text `text` (embedded NULs kept). Bytes that
// are not UTF-8 come out as backslash escapes, so an odd byte in a message
// never replaces the message by a decoding error.
[[nodiscard]] inline PyRef new_text(std::string_view text) noexcept {
    return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

// The UTF-8 text of the `str` `text` (embedded NULs kept); nullopt with the
// interpreter's exception set when it has none (not a `str`, lone surrogates).
[[nodiscard]] inline std::optional<std::string> utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

// Releases the interpreter lock for its lifetime; the destructor takes it
// back on every way out of the scope, an exception included (the bare
// allow-threads macros would let an exception reach `guarded` without it).
class ReleasedInterpreterLock {
public:
    ReleasedInterpreterLock() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedInterpreterLock() { PyEval_RestoreThread(state_); }
    ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
    ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace corvesta::python
