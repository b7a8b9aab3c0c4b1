// Python classes whose instances carry one C++ value.
//
// A value class is a heap type made once per process from a `PyType_Spec`
// (see `create_value_class`); an instance is the object header followed by
// the C++ value, built by `new_native_instance` and destroyed by the type's
// deallocator `dealloc_native_instance<T>`. Instances hold only owned C++
// data, no Python references, so the types need no garbage-collector support.
#pragma once

#include "python/py_ref.hpp"

#include <new>
#include <type_traits>
#include <utility>

namespace corvesta::python {

template <class T>
struct NativeInstance {
    PyObject_HEAD
    alignas(T) unsigned char storage[sizeof(T)];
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
