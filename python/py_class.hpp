// Python classes whose instances carry one C++ value.
//
// A value class is a heap type made once per process from a `PyType_Spec`
// (see `create_value_class`); an instance is the object header followed by
// the C++ value, built by `new_native_instance` and destroyed by the type's
// deallocator `dealloc_native_instance<T>`. Instances hold only owned C++
// data, no Python references, so the types need no garbage-collector support.
#pragma once

#include "python/py_ref.hpp"

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace corvesta::python {

template <class T>
struct NativeInstance {
    PyObject_HEAD alignas(T) unsigned char storage[sizeof(T)];
};

template <class T>
inline constexpr int kNativeInstanceSize = static_cast<int>(sizeof(NativeInstance<T>));

template <class T>
[[nodiscard]] T& native_value(PyObject* self) noexcept {
    return *std::launder(reinterpret_cast<T*>(reinterpret_cast<NativeInstance<T>*>(self)->storage));
}

// A new instance of `type` holding `value`; null with MemoryError set when
// the interpreter cannot allocate it.
template <class T>
[[nodiscard]] PyObject* new_native_instance(PyTypeObject* type, T value) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    static_assert(alignof(T) <= 16, "the object allocator aligns to 16 bytes");
    PyObject* self = type->tp_alloc(type, 0);  // takes a reference to a heap type
    if (self == nullptr) return nullptr;
    ::new (static_cast<void*>(reinterpret_cast<NativeInstance<T>*>(self)->storage)) T(std::move(value));
    return self;
}

template <class T>
void dealloc_native_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    native_value<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

// Flags of a value class that only the module instantiates: immutable, not
// subclassable, and calling the class from Python raises TypeError.
inline constexpr unsigned long kValueClassFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The process-wide class object of `spec`, made on the first call.
[[nodiscard]] inline PyTypeObject* create_value_class(ProcessWideObject& cell, PyType_Spec& spec) {
    return reinterpret_cast<PyTypeObject*>(cell.get([&] { return PyType_FromSpec(&spec); }));
}

}  // namespace corvesta::python

namespace corvesta::python {

// ---------------------------------------------------------------------------
// Thread-bound instances (`Runtime`, `ResolvedEvaluation`).
//
// Such an instance belongs to the thread that made it: the C++ value behind
// it is not made for use from several threads, and a released interpreter
// lock (around `save` and `load_cache`) must not let another thread in. Every
// getter and method therefore first compares the calling thread with the
// owner and then borrows the instance, shared or exclusive, through a
// counter: 0 free, -1 exclusively borrowed, n > 0 shared n times. The
// counter refuses re-entry on the owner thread (a warnings filter or a
// progress callback that calls back into the same runtime) instead of
// letting two calls work on one value.
//
// The texts are fixed once here:
//   another thread       PanicException "<class> is unsendable, but sent to another thread"
//   shared during excl.  RuntimeError "Already mutably borrowed"
//   excl. during any     RuntimeError "Already borrowed"
//   dropped elsewhere    unraisable RuntimeError "<class> is unsendable, but is being
//                        dropped on another thread"; the value is leaked, since
//                        running its destructor there is what the binding forbids.
// PanicException derives from BaseException, so an `except Exception` in
// user code does not swallow a thread violation.

// The identity of the calling thread: unique for the life of the process and
// never reused (a thread identifier of the system may be reused once its
// thread ended; this counter is not).
[[nodiscard]] std::uint64_t current_thread_identity() noexcept;

template <class T>
struct ThreadBoundInstance {
    PyObject_HEAD std::uint64_t owner_thread;
    std::intptr_t borrow_state;
    alignas(T) unsigned char storage[sizeof(T)];
};

template <class T>
inline constexpr int kThreadBoundInstanceSize = static_cast<int>(sizeof(ThreadBoundInstance<T>));

template <class T>
[[nodiscard]] ThreadBoundInstance<T>* thread_bound(PyObject* self) noexcept {
    return reinterpret_cast<ThreadBoundInstance<T>*>(self);
}

template <class T>
[[nodiscard]] T& thread_bound_value(PyObject* self) noexcept {
    return *std::launder(reinterpret_cast<T*>(thread_bound<T>(self)->storage));
}

// A new thread-bound instance owned by the calling thread, holding `value`.
template <class T>
[[nodiscard]] PyObject* new_thread_bound_instance(PyTypeObject* type, T value) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    static_assert(alignof(T) <= 16, "the object allocator aligns to 16 bytes");
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* instance = thread_bound<T>(self);
    instance->owner_thread = current_thread_identity();
    instance->borrow_state = 0;
    ::new (static_cast<void*>(instance->storage)) T(std::move(value));
    return self;
}

// Raises the panic exception for a call from a thread other than the owner.
void raise_unsendable(const char* class_name) noexcept;
// Reports (unraisably) a thread-bound instance dropped on a foreign thread.
void report_unsendable_drop(const char* class_name) noexcept;

enum class BorrowKind : std::uint8_t { Shared, Exclusive };

// The thread check and the borrow of one call; the borrow is given back when
// the guard goes. `ok()` is false with the exception set when refused.
template <class T>
class InstanceBorrow {
public:
    InstanceBorrow(PyObject* self, const char* class_name, BorrowKind kind) noexcept
        : instance_(thread_bound<T>(self)), kind_(kind) {
        if (instance_->owner_thread != current_thread_identity()) {
            raise_unsendable(class_name);
            instance_ = nullptr;
            return;
        }
        std::intptr_t& state = instance_->borrow_state;
        if (kind == BorrowKind::Shared) {
            if (state < 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                instance_ = nullptr;
                return;
            }
            ++state;
        } else {
            if (state != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                instance_ = nullptr;
                return;
            }
            state = -1;
        }
    }
    ~InstanceBorrow() {
        if (instance_ == nullptr) return;
        if (kind_ == BorrowKind::Shared) --instance_->borrow_state;
        else instance_->borrow_state = 0;
    }
    InstanceBorrow(const InstanceBorrow&) = delete;
    InstanceBorrow& operator=(const InstanceBorrow&) = delete;

    [[nodiscard]] bool ok() const noexcept { return instance_ != nullptr; }
    [[nodiscard]] T& value() const noexcept { return *std::launder(reinterpret_cast<T*>(instance_->storage)); }

private:
    ThreadBoundInstance<T>* instance_;
    BorrowKind kind_;
};

// The deallocator of a thread-bound class: on the owner thread the value is
// destroyed; elsewhere it is leaked and the drop reported.
template <class T, const char* ClassName>
void dealloc_thread_bound_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    if (thread_bound<T>(self)->owner_thread == current_thread_identity()) thread_bound_value<T>(self).~T();
    else report_unsendable_drop(ClassName);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace corvesta::python
