// pyvorantel._corvesta: the module definition and its one execution step.
//
// Initialisation is multi-phase: PyInit__corvesta only hands the definition
// to the interpreter, and `corvesta_module_exec` fills the module object the
// interpreter made from it. The module has no per-module state; the classes
// it adds are process-wide, so every import in a process exposes the same
// class objects.
//
// Public names are added in a fixed order (exception classes, classes,
// functions), each one also appended to `__all__`, so `__all__` lists them in
// that order.
#include "python/py_ref.hpp"

#include "python/eager_lowering.hpp"
#include "python/tarnex_bridges.hpp"
#include "python/recurrence_lowering.hpp"
#include "python/errors.hpp"
#include "python/kernel_bridges.hpp"
#include "python/on_the_fly_seeds.hpp"
#include "python/recurrence_bootstrap.hpp"
#include "python/module_info.hpp"
#include "python/recurrence_template.hpp"
#include "python/runtime_class.hpp"
#include "python/section_loaders.hpp"
#include "python/value_classes.hpp"

#include <span>

namespace corvesta::python {
namespace {

// Appends `name` to the module's `__all__` (created on the first addition)
// and sets the attribute. Returns -1 with an exception set on failure.
int add_public_name(PyObject* module, PyObject* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    if (PyList_Append(all.get(), name) < 0) return -1;
    return PyObject_SetAttr(module, name, value);
}

int add_public_name(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return -1;  // the object's creation failed; its error is set
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text) return -1;
    return add_public_name(module, text.get(), value);
}

struct ExceptionEntry {
    const char* name;
    PyObject* (*type)();
};

// Bases before subclasses; the accessors create a class's bases first anyway.
constexpr ExceptionEntry kExceptions[] = {
    {"CorvestaError", corvesta_error_type},           {"ArtifactError", artifact_error_type},
    {"CompatibilityError", compatibility_error_type}, {"EvaluationError", evaluation_error_type},
    {"SelectorError", selector_error_type},           {"ModelParameterError", model_parameter_error_type},
};

struct ClassEntry {
    const char* name;
    PyTypeObject* (*type)();
};

constexpr ClassEntry kClasses[] = {
    {"Runtime", runtime_type},
    {"ProcessPhysics", process_physics_type},
    {"ExternalParticle", external_particle_type},
    {"HelicityConfiguration", helicity_configuration_type},
    {"ColorFlow", color_flow_type},
    {"ContractedColorComponent", contracted_color_component_type},
    {"ReductionGroup", reduction_group_type},
    {"PhysicsReduction", physics_reduction_type},
    {"ModelParameter", model_parameter_type},
    {"ResolvedEvaluation", resolved_evaluation_type},
    {"TargetInfo", target_info_type},
};

// The function tables, in the order their functions are added. A function
// joins at its own place when the subsystem behind it is built; none is
// registered ahead of it.
std::span<PyMethodDef> (*const kFunctionTables[])() noexcept = {
    module_info_functions,  // abi_version, package_version, native_build_inputs_sha256, target_info
    kernel_bridge_functions,  // _preflight_eager_kernel_pack
    tarnex_compile_functions,  // _compile_tarnex_plane_application_v2
    recurrence_bootstrap_functions,  // _build_recurrence_bootstrap_v1
    eager_descriptor_functions,  // _eager_direct_descriptor_v1
    section_loader_functions,  // _load_eager_reduction_groups_v1, _load_eager_exact_sections_v1,
                               // _load_recurrence_exact_sections_v1
    eager_lowering_functions,  // _lower_eager_runtime_v1
    recurrence_lowering_functions,  // _lower_recurrence_direct_v2
    recurrence_template_functions,  // _validate_recurrence_template_input_v1
    on_the_fly_seed_functions,  // _build_on_the_fly_process_seeds_v1, _build_on_the_fly_process_seed_v1,
                                // _inspect_on_the_fly_process_seed_v1
};

// Makes the function bound to the module (`__self__` the module,
// `__module__` its current `__name__`) and adds it under its own `__name__`.
int add_function(PyObject* module, PyObject* module_name, PyMethodDef& record) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(&record, module, module_name));
    if (!function) return -1;
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
        return -1;
    }
    return add_public_name(module, name.get(), function.get());
}

int corvesta_module_exec(PyObject* module) {
    const bool filled = guarded_step([&] {
        for (const ExceptionEntry& entry : kExceptions)
            if (add_public_name(module, entry.name, entry.type()) < 0) return false;
        for (const ClassEntry& entry : kClasses)
            if (add_public_name(module, entry.name, reinterpret_cast<PyObject*>(entry.type())) < 0) return false;
        PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
        if (!module_name) return false;
        for (auto table : kFunctionTables)
            for (PyMethodDef& record : table())
                if (add_function(module, module_name.get(), record) < 0) return false;
        return true;
    });
    return filled ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, slot_function(&corvesta_module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The classes are process-wide objects of the main interpreter; sharing
    // them with a subinterpreter is unsafe, so importing there is refused.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef kModuleDefinition = {
    PyModuleDef_HEAD_INIT,
    "_corvesta",
    "",       // documentation: present and empty
    0,        // no per-module state
    nullptr,  // functions are added by the execution step, in their order
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace corvesta::python

PyMODINIT_FUNC PyInit__corvesta() {
    return corvesta::python::guarded([] { return PyModuleDef_Init(&corvesta::python::kModuleDefinition); });
}
