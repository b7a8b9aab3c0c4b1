/*
 * Answers questions about the built module from compile-time constants, and about the host through
 * a TargetInfo object. target_info() obtains the class, then moves a fresh TargetInfoValue into a
 * new instance; the getters later read that stored value and never query the host again. The class
 * object is shared across the process through target_info_class.
 */
#include "python/module_info.hpp"

#include "python/py_class.hpp"

#include "core/foundations/cpu_features.hpp"
#include "corvesta_build_inputs.hpp"

#include <string>
#include <vector>

namespace corvesta::python {
namespace {

constexpr long kAbiVersion = 1;
constexpr std::string_view kPackageVersion = "1.0.0";
// The module is built for this target only; artifacts with native code must
// name it.
constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

// This checks the length alone, at compile time, so a missing or shortened digest stops the build
// instead of reaching Python.
static_assert(std::string_view(CORVESTA_NATIVE_BUILD_INPUTS_SHA256).size() == 64,
              "the build-inputs digest is 64 hexadecimal characters");

struct TargetInfoValue {
    std::string triple;
    std::vector<std::string> cpu_features;
};

PyObject* get_triple(PyObject* self, void*) {
    return guarded([&] { return new_text(native_value<TargetInfoValue>(self).triple).release(); });
}

PyObject* get_cpu_features(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& features = native_value<TargetInfoValue>(self).cpu_features;
        // The new list starts with null slots. Returning early is still sound, because list
        // deallocation accepts slots that were not filled.
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(features.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < features.size(); ++i) {
            PyRef name = new_text(features[i]);
            if (!name) return nullptr;
            // PyList_SET_ITEM takes over the reference, hence release(); keeping it in name as
            // well would drop it twice.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
        }
        return list.release();
    });
}

PyGetSetDef kTargetInfoGetters[] = {
    {"triple", get_triple, nullptr, nullptr, nullptr},
    {"cpu_features", get_cpu_features, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kTargetInfoSlots[] = {
    {Py_tp_dealloc, slot_function(&dealloc_native_instance<TargetInfoValue>)},
    {Py_tp_getset, kTargetInfoGetters},
    {0, nullptr},
};

PyType_Spec kTargetInfoSpec = {
    "pyvorantel._corvesta.TargetInfo", kNativeInstanceSize<TargetInfoValue>, 0, kValueClassFlags, kTargetInfoSlots,
};

constinit ProcessWideObject target_info_class;

PyObject* abi_version(PyObject*, PyObject*) {
    return guarded([] { return PyLong_FromLong(kAbiVersion); });
}

PyObject* package_version(PyObject*, PyObject*) {
    return guarded([] { return new_text(kPackageVersion).release(); });
}

PyObject* native_build_inputs_sha256(PyObject*, PyObject*) {
    return guarded([] { return new_text(CORVESTA_NATIVE_BUILD_INPUTS_SHA256).release(); });
}

PyObject* target_info(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        // The class must exist before an instance can be made, and a null here already carries the
        // exception.
        PyTypeObject* type = target_info_type();
        if (type == nullptr) return nullptr;
        return new_native_instance(type, TargetInfoValue{std::string(kTargetTriple), host_cpu_features()});
    });
}

// The text before "--" is each function's signature (`__text_signature__`);
// nothing follows it, so the functions carry no further documentation.
PyMethodDef kModuleInfoFunctions[] = {
    {"abi_version", abi_version, METH_NOARGS, "abi_version()\n--\n\n"},
    {"package_version", package_version, METH_NOARGS, "package_version()\n--\n\n"},
    {"native_build_inputs_sha256", native_build_inputs_sha256, METH_NOARGS, "native_build_inputs_sha256()\n--\n\n"},
    {"target_info", target_info, METH_NOARGS, "target_info()\n--\n\n"},
};

}  // namespace

PyTypeObject* target_info_type() { return create_value_class(target_info_class, kTargetInfoSpec); }

// The span carries the table's length, so the records need no null terminator, unlike the getter
// and slot arrays above.
std::span<PyMethodDef> module_info_functions() noexcept { return kModuleInfoFunctions; }

}  // namespace corvesta::python
