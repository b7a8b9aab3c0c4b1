/*
 * Defines the read-only Python classes that expose a process's physics record and a resolved
 * evaluation. make_process_physics copies the record into a ProcessPhysicsValue held by a new
 * instance; getters later convert single members, or wrap nested records in instances of their own
 * classes, at each read. Resolved evaluations take a stricter path: their instances are
 * thread-bound and each attribute read first takes a shared borrow. Class objects are reached
 * through the type accessors near the end, which hand one cell and one spec per class to
 * create_value_class; a null from them means failure and has to be checked before an instance is
 * made.
 */
#include "python/value_classes.hpp"

#include "python/py_class.hpp"
#include "python/py_convert.hpp"

#include <string_view>
#include <variant>

namespace corvesta::python {
namespace {

// What a ProcessPhysics instance keeps: the exposed fields of the record,
// with the colour components split by kind (the record's schema version,
// kind, extensions and momentum components are not exposed).
struct ProcessPhysicsValue {
    std::string process_id;
    std::string process;
    // Kept as the spelled text and not as the enumeration, so the generic string conversion can
    // serve it.
    std::string color_accuracy;
    std::string helicity_coverage;
    std::string color_coverage;
    std::string color_kind;
    std::uint64_t structural_zero_helicity_count = 0;
    std::vector<physics::ExternalParticle> external_particles;
    std::vector<physics::Helicity> helicities;
    // This and the contracted list are filled from the same variant sequence; a kind that does not
    // occur leaves its list empty.
    std::vector<physics::LcColorFlow> color_flows;
    std::vector<physics::ContractedColor> contracted_color_components;
    physics::Reduction reduction;
    std::vector<physics::ModelParameter> model_parameters;
    std::vector<std::string> selector_capabilities;
};

// A getter reading one member of the instance's value with the plain
// conversion of py_convert.hpp.
template <class Value, auto Member>
PyObject* member_getter(PyObject* self, void*) {
    // The member pointer is a template argument, so each attribute gets a function of its own with
    // the plain getter signature and needs no closure. Python's getset descriptor has already
    // checked the type of self, which the cast in native_value relies on. release() passes the new
    // reference to the interpreter.
    return guarded([&] { return to_python(native_value<Value>(self).*Member).release(); });
}

// Takes the value by copy and moves it into the instance, so the instance owns its data. If the
// class object is unavailable the value is simply destroyed and null is returned.
template <class Value>
PyObject* new_value_instance(PyTypeObject* (*type)(), Value value) {
    PyTypeObject* cls = type();
    if (cls == nullptr) return nullptr;
    return new_native_instance(cls, std::move(value));
}

// The explicit copy gives the new instance a record of its own, so it stays valid after the parent
// it was read from is gone.
template <class Value>
PyRef make_value(PyTypeObject* (*type)(), const Value& value) {
    return PyRef::steal(new_value_instance(type, Value(value)));
}

// Converts a vector of records to a list with one new instance per element, in the vector's order.
// Changes a caller makes to the list do not reach the stored vector.
template <class Value>
PyRef list_of_values(PyTypeObject* (*type)(), const std::vector<Value>& values) {
    return list_from(values, [&](const Value& value) { return make_value(type, value); });
}

template <class Value, auto Member, PyTypeObject* (*Type)()>
PyObject* value_list_getter(PyObject* self, void*) {
    // Nothing is cached: reading the attribute twice gives distinct element objects with the same
    // content. Code that needs object identity, or loops over the attribute often, should keep the
    // first result.
    return guarded([&] { return list_of_values(Type, native_value<Value>(self).*Member).release(); });
}

// The null setter makes assignment raise AttributeError. Template getters must be wrapped in
// parentheses at the use, or the preprocessor would split the macro arguments at the comma between
// the template arguments.
#define CORVESTA_GETTER(name, function) {name, function, nullptr, nullptr, nullptr}
// Python walks a getter table until it meets an entry with a null name, so each table must end
// with this one.
#define CORVESTA_GETTERS_END {nullptr, nullptr, nullptr, nullptr, nullptr}

// ---------------------------------------------------------------------------
// ExternalParticle

PyObject* particle_state(PyObject* self, void*) {
    return guarded([&] {
        const auto& particle = native_value<physics::ExternalParticle>(self);
        // Final maps to "outgoing" and every other role to "incoming", so a role added to the
        // enumeration would silently read as incoming.
        return new_text(particle.role == physics::ParticleRole::Final ? "outgoing" : "incoming").release();
    });
}

using Particle = physics::ExternalParticle;
// Some Python names differ from the members behind them: "name" reads particle and "pdg_id" reads
// pdg. The Python names are what callers depend on.
PyGetSetDef kExternalParticleGetters[] = {
    CORVESTA_GETTER("index", (member_getter<Particle, &Particle::index>)),
    CORVESTA_GETTER("label", (member_getter<Particle, &Particle::label>)),
    CORVESTA_GETTER("name", (member_getter<Particle, &Particle::particle>)),
    CORVESTA_GETTER("pdg_id", (member_getter<Particle, &Particle::pdg>)),
    CORVESTA_GETTER("state", particle_state),
    CORVESTA_GETTER("momentum_slot", (member_getter<Particle, &Particle::momentum_slot>)),
    CORVESTA_GETTERS_END,
};

using Helicity = physics::Helicity;
PyGetSetDef kHelicityGetters[] = {
    CORVESTA_GETTER("id", (member_getter<Helicity, &Helicity::id>)),
    CORVESTA_GETTER("index", (member_getter<Helicity, &Helicity::index>)),
    CORVESTA_GETTER("values", (member_getter<Helicity, &Helicity::values>)),
    CORVESTA_GETTER("computed", (member_getter<Helicity, &Helicity::computed>)),
    CORVESTA_GETTER("structural_zero", (member_getter<Helicity, &Helicity::structural_zero>)),
    CORVESTA_GETTER("representative_id", (member_getter<Helicity, &Helicity::representative_id>)),
    CORVESTA_GETTER("coefficient", (member_getter<Helicity, &Helicity::coefficient>)),
    CORVESTA_GETTERS_END,
};

using Flow = physics::LcColorFlow;
PyGetSetDef kColorFlowGetters[] = {
    CORVESTA_GETTER("id", (member_getter<Flow, &Flow::id>)),
    CORVESTA_GETTER("index", (member_getter<Flow, &Flow::index>)),
    CORVESTA_GETTER("word", (member_getter<Flow, &Flow::word>)),
    CORVESTA_GETTER("computed", (member_getter<Flow, &Flow::computed>)),
    CORVESTA_GETTER("representative_id", (member_getter<Flow, &Flow::representative_id>)),
    CORVESTA_GETTER("coefficient", (member_getter<Flow, &Flow::coefficient>)),
    CORVESTA_GETTERS_END,
};

using Contracted = physics::ContractedColor;
PyGetSetDef kContractedColorGetters[] = {
    CORVESTA_GETTER("id", (member_getter<Contracted, &Contracted::id>)),
    CORVESTA_GETTER("index", (member_getter<Contracted, &Contracted::index>)),
    CORVESTA_GETTER("description", (member_getter<Contracted, &Contracted::description>)),
    CORVESTA_GETTERS_END,
};

using Group = physics::ReductionGroup;
PyGetSetDef kReductionGroupGetters[] = {
    CORVESTA_GETTER("id", (member_getter<Group, &Group::id>)),
    CORVESTA_GETTER("representative_helicity_id", (member_getter<Group, &Group::representative_helicity_id>)),
    CORVESTA_GETTER("representative_color_id", (member_getter<Group, &Group::representative_color_id>)),
    CORVESTA_GETTER("physical_helicity_ids", (member_getter<Group, &Group::physical_helicity_ids>)),
    CORVESTA_GETTER("physical_color_ids", (member_getter<Group, &Group::physical_color_ids>)),
    CORVESTA_GETTERS_END,
};

PyObject* reduction_kind(PyObject* self, void*) {
    // The enumeration goes out as its text from physics::spelling, so this attribute has its own
    // function instead of member_getter.
    return guarded([&] { return new_text(physics::spelling(native_value<physics::Reduction>(self).kind)).release(); });
}

using Reduction = physics::Reduction;
// The groups entry names reduction_group_type before its definition in this file; the header's
// declaration makes that possible.
PyGetSetDef kPhysicsReductionGetters[] = {
    CORVESTA_GETTER("kind", reduction_kind),
    CORVESTA_GETTER("groups", (value_list_getter<Reduction, &Reduction::groups, reduction_group_type>)),
    CORVESTA_GETTERS_END,
};

PyObject* parameter_kind(PyObject* self, void*) {
    return guarded(
        [&] { return new_text(physics::spelling(native_value<physics::ModelParameter>(self).kind)).release(); });
}

using Parameter = physics::ModelParameter;
// "mutable" is a C++ keyword, so the member carries a trailing underscore that the Python name
// drops.
PyGetSetDef kModelParameterGetters[] = {
    CORVESTA_GETTER("name", (member_getter<Parameter, &Parameter::name>)),
    CORVESTA_GETTER("kind", parameter_kind),
    CORVESTA_GETTER("default_real", (member_getter<Parameter, &Parameter::default_real>)),
    CORVESTA_GETTER("default_imaginary", (member_getter<Parameter, &Parameter::default_imaginary>)),
    CORVESTA_GETTER("mutable", (member_getter<Parameter, &Parameter::mutable_>)),
    CORVESTA_GETTERS_END,
};

PyObject* physics_reduction(PyObject* self, void*) {
    return guarded([&] {
        // Copies the whole reduction, groups included, on each read; the result does not depend on
        // the life of the physics instance.
        return make_value(physics_reduction_type, native_value<ProcessPhysicsValue>(self).reduction).release();
    });
}

using Physics = ProcessPhysicsValue;
// color_flows and contracted_color_components are both present whatever the colour treatment, so a
// caller tests for an empty list and not for a missing attribute.
PyGetSetDef kProcessPhysicsGetters[] = {
    CORVESTA_GETTER("process_id", (member_getter<Physics, &Physics::process_id>)),
    CORVESTA_GETTER("process", (member_getter<Physics, &Physics::process>)),
    CORVESTA_GETTER("color_accuracy", (member_getter<Physics, &Physics::color_accuracy>)),
    CORVESTA_GETTER("helicity_coverage", (member_getter<Physics, &Physics::helicity_coverage>)),
    CORVESTA_GETTER("color_coverage", (member_getter<Physics, &Physics::color_coverage>)),
    CORVESTA_GETTER("color_kind", (member_getter<Physics, &Physics::color_kind>)),
    CORVESTA_GETTER("structural_zero_helicity_count",
                    (member_getter<Physics, &Physics::structural_zero_helicity_count>)),
    CORVESTA_GETTER("external_particles",
                    (value_list_getter<Physics, &Physics::external_particles, external_particle_type>)),
    CORVESTA_GETTER("helicities", (value_list_getter<Physics, &Physics::helicities, helicity_configuration_type>)),
    CORVESTA_GETTER("color_flows", (value_list_getter<Physics, &Physics::color_flows, color_flow_type>)),
    CORVESTA_GETTER(
        "contracted_color_components",
        (value_list_getter<Physics, &Physics::contracted_color_components, contracted_color_component_type>)),
    CORVESTA_GETTER("reduction", physics_reduction),
    CORVESTA_GETTER("model_parameters", (value_list_getter<Physics, &Physics::model_parameters, model_parameter_type>)),
    CORVESTA_GETTER("selector_capabilities", (member_getter<Physics, &Physics::selector_capabilities>)),
    CORVESTA_GETTERS_END,
};

// ---------------------------------------------------------------------------
// ResolvedEvaluation

constexpr char kResolvedEvaluationName[] = "_corvesta::ResolvedEvaluation";

using Resolved = ResolvedEvaluationRecord;

// Runs `read` on the value after the thread check and a shared borrow.
template <class Read>
PyObject* read_resolved(PyObject* self, Read&& read) {
    // The borrow is declared outside the guarded call, so it is held until the conversion has
    // finished and ends on every return path. A refused borrow returns null before the record is
    // touched.
    InstanceBorrow<Resolved> borrow(self, kResolvedEvaluationName, BorrowKind::Shared);
    if (!borrow.ok()) return nullptr;
    return guarded([&] { return read(borrow.value()).release(); });
}

PyObject* resolved_values(PyObject* self, void*) {
    // Returns a new reference to the stored list itself, not a copy: a change made by one caller
    // is seen by later reads.
    return read_resolved(self, [](const Resolved& r) { return PyRef::borrow(r.values.get()); });
}
PyObject* resolved_shape(PyObject* self, void*) {
    return read_resolved(self, [](const Resolved& r) {
        // "K" reads an unsigned long long from the variable arguments, where no conversion to the
        // format's type takes place, hence the explicit casts. A shape of 2, 3 and 4 becomes the
        // tuple (2, 3, 4).
        return PyRef::steal(Py_BuildValue("(KKK)", static_cast<unsigned long long>(r.shape[0]),
                                          static_cast<unsigned long long>(r.shape[1]),
                                          static_cast<unsigned long long>(r.shape[2])));
    });
}
PyObject* resolved_helicity_ids(PyObject* self, void*) {
    return read_resolved(self, [](const Resolved& r) { return to_python(r.helicity_ids); });
}
PyObject* resolved_color_ids(PyObject* self, void*) {
    return read_resolved(self, [](const Resolved& r) { return to_python(r.color_ids); });
}
PyObject* resolved_color_flow_ids(PyObject* self, void*) {
    // Colour flows exist only at leading colour; the other accuracies'
    // colour axis is contracted.
    return read_resolved(self, [](const Resolved& r) {
        // For "lc" the result has the same content as color_ids; for any other accuracy it is a
        // new empty list, never None.
        return r.color_accuracy == "lc" ? to_python(r.color_ids) : PyRef::steal(PyList_New(0));
    });
}
PyObject* resolved_color_accuracy(PyObject* self, void*) {
    return read_resolved(self, [](const Resolved& r) { return to_python(r.color_accuracy); });
}
PyObject* resolved_precision(PyObject* self, void*) {
    return read_resolved(self, [](const Resolved& r) { return to_python(r.precision); });
}
// A method on the Python side, so callers write total(). The second parameter is there only
// because METH_NOARGS functions take two. Like values, it hands out the stored list without
// copying.
PyObject* resolved_total(PyObject* self, PyObject*) {
    return read_resolved(self, [](const Resolved& r) { return PyRef::borrow(r.totals.get()); });
}

PyGetSetDef kResolvedEvaluationGetters[] = {
    CORVESTA_GETTER("values", resolved_values),
    CORVESTA_GETTER("shape", resolved_shape),
    CORVESTA_GETTER("helicity_ids", resolved_helicity_ids),
    CORVESTA_GETTER("color_ids", resolved_color_ids),
    CORVESTA_GETTER("color_flow_ids", resolved_color_flow_ids),
    CORVESTA_GETTER("color_accuracy", resolved_color_accuracy),
    CORVESTA_GETTER("precision", resolved_precision),
    CORVESTA_GETTERS_END,
};

// "$self" in the docstring marks the bound argument, which Python leaves out of the signature it
// shows. The null entry ends the table.
PyMethodDef kResolvedEvaluationMethods[] = {
    {"total", resolved_total, METH_NOARGS, "total($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Class objects

template <class Value>
struct ValueClass {
    // spec keeps a pointer into this array, so a ValueClass must stay where it was constructed: a
    // copy's spec would still point at the slots of the original.
    PyType_Slot slots[3];
    PyType_Spec spec;
    ProcessWideObject cell;

    // The instance size and the deallocator are both taken from Value, which keeps the allocated
    // layout and the destructor that runs on it in step. The getter table is kept by pointer and
    // has to outlive the class.
    ValueClass(const char* name, PyGetSetDef* getters)
        : slots{{Py_tp_dealloc, slot_function(&dealloc_native_instance<Value>)}, {Py_tp_getset, getters}, {0, nullptr}},
          spec{name, kNativeInstanceSize<Value>, 0, kValueClassFlags, slots} {}

    PyTypeObject* get() { return create_value_class(cell, spec); }
};

// In each dotted name the part before the last dot becomes __module__ and the rest __name__. These
// objects have a constructor that is not constexpr, so the accessors must not be called from
// another source file's static initialisers, which might run first.
ValueClass<ProcessPhysicsValue> process_physics_class("pyvorantel._corvesta.ProcessPhysics", kProcessPhysicsGetters);
ValueClass<Particle> external_particle_class("pyvorantel._corvesta.ExternalParticle", kExternalParticleGetters);
ValueClass<Helicity> helicity_class("pyvorantel._corvesta.HelicityConfiguration", kHelicityGetters);
ValueClass<Flow> color_flow_class("pyvorantel._corvesta.ColorFlow", kColorFlowGetters);
ValueClass<Contracted> contracted_class("pyvorantel._corvesta.ContractedColorComponent", kContractedColorGetters);
ValueClass<Group> reduction_group_class("pyvorantel._corvesta.ReductionGroup", kReductionGroupGetters);
ValueClass<Reduction> physics_reduction_class("pyvorantel._corvesta.PhysicsReduction", kPhysicsReductionGetters);
ValueClass<Parameter> model_parameter_class("pyvorantel._corvesta.ModelParameter", kModelParameterGetters);

// The value and total lists are handed out as they are, so a caller can put
// the instance into one of them; the collector must see the two references
// to find such a cycle. Visiting them only reads, from whatever thread
// collects; the lists themselves break the cycle when cleared.
int traverse_resolved(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type, and the collector has to be told
    // of it like any other. Py_VISIT returns from the function at once if the visitor gives a
    // nonzero result.
    Py_VISIT(Py_TYPE(self));
    // Goes straight to the record without the borrow that read_resolved takes: a traverse function
    // has no way to report a refused borrow, and may not raise.
    const Resolved& record = thread_bound_value<Resolved>(self);
    // Py_VISIT skips null pointers, so a record lacking a list is handled here. An owned Python
    // reference added to the record later needs its own visit.
    Py_VISIT(record.values.get());
    Py_VISIT(record.totals.get());
    return 0;
}

// Written out by hand because ValueClass has room for a deallocator and getters only, while this
// class also needs a traverse function and a method table.
PyType_Slot kResolvedEvaluationSlots[] = {
    {Py_tp_dealloc, slot_function(&dealloc_thread_bound_instance<Resolved, kResolvedEvaluationName>)},
    {Py_tp_traverse, slot_function(&traverse_resolved)},
    {Py_tp_getset, kResolvedEvaluationGetters},
    {Py_tp_methods, kResolvedEvaluationMethods},
    {0, nullptr},
};
// The collector flag and the traverse slot belong together: Python refuses to create a type that
// has the flag but no traverse function.
PyType_Spec kResolvedEvaluationSpec = {
    "pyvorantel._corvesta.ResolvedEvaluation", kThreadBoundInstanceSize<Resolved>, 0,
    kValueClassFlags | Py_TPFLAGS_HAVE_GC,     kResolvedEvaluationSlots,
};
// constinit makes the compiler reject any run-time initialisation, so the cell is ready before
// static constructors run.
constinit ProcessWideObject resolved_evaluation_class;

}  // namespace

// Plain functions over the file-local class objects: their addresses serve as the type arguments
// of make_value and value_list_getter. Repeated calls pass the same cell.
PyTypeObject* process_physics_type() { return process_physics_class.get(); }
PyTypeObject* external_particle_type() { return external_particle_class.get(); }
PyTypeObject* helicity_configuration_type() { return helicity_class.get(); }
PyTypeObject* color_flow_type() { return color_flow_class.get(); }
PyTypeObject* contracted_color_component_type() { return contracted_class.get(); }
PyTypeObject* reduction_group_type() { return reduction_group_class.get(); }
PyTypeObject* physics_reduction_type() { return physics_reduction_class.get(); }
PyTypeObject* model_parameter_type() { return model_parameter_class.get(); }
PyTypeObject* resolved_evaluation_type() {
    return create_value_class(resolved_evaluation_class, kResolvedEvaluationSpec);
}

// Copies every exposed field, so the source record may change or be destroyed afterwards without
// affecting the Python object.
PyRef make_process_physics(const physics::ProcessPhysics& physics) {
    ProcessPhysicsValue value;
    value.process_id = physics.process_id;
    value.process = physics.process;
    value.color_accuracy = std::string(physics::spelling(physics.color_accuracy));
    value.helicity_coverage = physics.coverage.helicities;
    value.color_coverage = physics.coverage.color;
    value.color_kind = physics.coverage.color_kind;
    value.structural_zero_helicity_count = physics.coverage.structural_zero_helicity_count;
    value.external_particles = physics.external_particles;
    value.helicities = physics.helicities;
    // Each pass picks out one alternative of the variant and keeps the relative order. The
    // components flow A, contracted X, flow B give color_flows [A, B] and
    // contracted_color_components [X].
    for (const auto& component : physics.color_components)
        if (const auto* flow = std::get_if<physics::LcColorFlow>(&component)) value.color_flows.push_back(*flow);
    for (const auto& component : physics.color_components)
        if (const auto* contracted = std::get_if<physics::ContractedColor>(&component))
            value.contracted_color_components.push_back(*contracted);
    value.reduction = physics.reduction;
    value.model_parameters = physics.model_parameters;
    // The order of the names is fixed by these three tests. With helicity and contracted_color set
    // but not color_flow, the list is ["helicity", "contracted_color"]; with none set it is empty.
    if (physics.selectors.helicity) value.selector_capabilities.emplace_back("helicity");
    if (physics.selectors.color_flow) value.selector_capabilities.emplace_back("color_flow");
    if (physics.selectors.contracted_color) value.selector_capabilities.emplace_back("contracted_color");
    return PyRef::steal(new_value_instance(process_physics_type, std::move(value)));
}

// Takes the record by value and moves it into the instance, so the two lists are shared with
// whoever else holds them and not duplicated. If the class cannot be obtained, the result is an
// empty PyRef and the record is destroyed on return.
PyRef make_resolved_evaluation(ResolvedEvaluationRecord record) {
    PyTypeObject* type = resolved_evaluation_type();
    if (type == nullptr) return {};
    return PyRef::steal(new_thread_bound_instance(type, std::move(record)));
}

}  // namespace corvesta::python
