// pyvorantel._corvesta: module initialisation.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "corvesta_build_inputs.hpp"

namespace {

PyObject* abi_version(PyObject*, PyObject*) { return PyLong_FromLong(1); }
PyObject* package_version(PyObject*, PyObject*) { return PyUnicode_FromString("1.0.0"); }
PyObject* native_build_inputs_sha256(PyObject*, PyObject*) {
    return PyUnicode_FromString(CORVESTA_NATIVE_BUILD_INPUTS_SHA256);
}

PyMethodDef kMethods[] = {
    {"abi_version", abi_version, METH_NOARGS, nullptr},
    {"package_version", package_version, METH_NOARGS, nullptr},
    {"native_build_inputs_sha256", native_build_inputs_sha256, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {{0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_corvesta", nullptr, 0, kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__corvesta() { return PyModuleDef_Init(&kModule); }
