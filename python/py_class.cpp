#include "python/py_class.hpp"

#include <atomic>

namespace corvesta::python {
namespace {

std::atomic<std::uint64_t> next_thread_identity{1};
constinit ProcessWideObject panic_exception_class;

}  // namespace

std::uint64_t current_thread_identity() noexcept {
    thread_local const std::uint64_t identity = next_thread_identity.fetch_add(1, std::memory_order_relaxed);
    return identity;
}

PyObject* panic_exception_type() {
    // A BaseException: a fault of the binding contract is not an error that
    // ordinary `except Exception` handlers should take for their own.
    return panic_exception_class.get(
        [] { return PyErr_NewException("_corvesta.PanicException", PyExc_BaseException, nullptr); });
}

// The texts are formatted by the interpreter (no C++ allocation), so a
// refusal can neither throw out of the noexcept borrow check nor out of a
// deallocator.
void raise_unsendable(const char* class_name) noexcept {
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;
    PyErr_Format(type, "%s is unsendable, but sent to another thread", class_name);
}

void report_unsendable_drop(const char* class_name) noexcept {
    // A deallocator may run while an exception is pending; keep it.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", class_name);
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

}  // namespace corvesta::python
