// The read-only value classes that describe a loaded process to Python, and
// `ResolvedEvaluation`, the result of a resolved evaluation:
//
//     ProcessPhysics            ExternalParticle    HelicityConfiguration
//     ColorFlow                 ContractedColorComponent
//     PhysicsReduction          ReductionGroup      ModelParameter
//
// Instances of these eight are immutable snapshots: built once from owned
// copies of the core records, never referring back to a runtime, readable
// from any thread; every getter builds a new object. `ResolvedEvaluation`
// holds its value and total lists as Python lists handed out as they are, so
// it is bound to its creating thread like `Runtime` (py_class.hpp). None of
// the classes can be instantiated from Python.
#pragma once

#include "python/py_ref.hpp"

#include "core/physics/records.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvesta::python {

// The class objects (borrowed), each made on first need; null with an
// exception set if the interpreter cannot.
[[nodiscard]] PyTypeObject* process_physics_type();
[[nodiscard]] PyTypeObject* external_particle_type();
[[nodiscard]] PyTypeObject* helicity_configuration_type();
[[nodiscard]] PyTypeObject* color_flow_type();
[[nodiscard]] PyTypeObject* contracted_color_component_type();
[[nodiscard]] PyTypeObject* reduction_group_type();
[[nodiscard]] PyTypeObject* physics_reduction_type();
[[nodiscard]] PyTypeObject* model_parameter_type();
[[nodiscard]] PyTypeObject* resolved_evaluation_type();

// A new ProcessPhysics tree snapshot of `physics`.
[[nodiscard]] PyRef make_process_physics(const physics::ProcessPhysics& physics);

// The fields of one ResolvedEvaluation; `values` and `totals` are the
// Python lists the instance hands out.
struct ResolvedEvaluationRecord {
    std::vector<std::string> helicity_ids;
    std::vector<std::string> color_ids;
    std::string color_accuracy;
    PyRef values;
    PyRef totals;
    std::uint64_t shape[3] = {0, 0, 0};
    std::uint32_t precision = 16;
};

// A new ResolvedEvaluation bound to the calling thread.
[[nodiscard]] PyRef make_resolved_evaluation(ResolvedEvaluationRecord record);

}  // namespace corvesta::python
