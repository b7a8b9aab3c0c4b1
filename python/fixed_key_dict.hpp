// Result dictionaries with fixed keys. Every member of the family sets one
// fixed key of a given dict to the Python form of a core value (integers as
// int, texts as str, absent values as None, sequences as lists, rows as
// tuples of their fields in order, see py_convert.hpp), replacing any value
// the key had. On failure the key is left as it was and the interpreter's
// exception is set. The members of the section loaders and the recurrence
// bridges join this family with those functions.
#pragma once

#include "python/py_convert.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/engine/eager_lane/eager_exact_sections.hpp"

namespace corvesta::python {

// Sets `key` to `value`; false when `value` is null (its creation failed)
// or the dict refuses the entry.
[[nodiscard]] inline bool set_item(PyObject* dict, const char* key, PyRef value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// "schema_version": the int 1.
[[nodiscard]] inline bool set_schema_version_one_item(PyObject* dict) {
    return set_item(dict, "schema_version", to_python(std::uint64_t{1}));
}

// "prepared_kernel_inventory_count": an int, or None when absent.
[[nodiscard]] inline bool set_prepared_kernel_inventory_count_item(PyObject* dict,
                                                                   const std::optional<std::uint64_t>& count) {
    return set_item(dict, "prepared_kernel_inventory_count", to_python(count));
}

// ---------------------------------------------------------------------------
// The eager exact sections. Factors are (real text, imaginary text) tuples;
// absent ids are the u32 sentinel, as in the plan.

[[nodiscard]] inline PyRef exact_pair_tuple(const eager_lane::EagerExactPair& pair) {
    return tuple_of(pair[0], pair[1]);
}

// "selector_domains": per domain, the list of its coherent group ids.
[[nodiscard]] inline bool set_selector_domains_item(PyObject* dict,
                                                    const std::vector<std::vector<std::uint32_t>>& domains) {
    return set_item(dict, "selector_domains", to_python(domains));
}

// "couplings": (real parameter id, imaginary parameter id, real, imaginary).
[[nodiscard]] inline bool set_couplings_item(PyObject* dict, const std::vector<eager_lane::EagerExactCoupling>& rows) {
    return set_item(dict, "couplings", list_from(rows, [](const eager_lane::EagerExactCoupling& c) {
                        return tuple_of(c.real_parameter_id, c.imaginary_parameter_id, c.factor[0], c.factor[1]);
                    }));
}

// "stages": (subset size, invocation start, count, attachment start, count,
// finalization start, count); a stage's index is its position plus one.
[[nodiscard]] inline bool set_stages_item(PyObject* dict, const std::vector<EagerPlanStageRow>& rows) {
    return set_item(dict, "stages", list_from(rows, [](const EagerPlanStageRow& s) {
                        return tuple_of(s.stage_subset_size, s.invocation_start, s.invocation_count, s.attachment_start,
                                        s.attachment_count, s.finalization_start, s.finalization_count);
                    }));
}

// "invocations": (kernel id, left value slot, right value slot, left
// momentum slot, right momentum slot, coupling id, output factor source,
// attachment start, attachment count, selector domain). The evaluation
// group only orders the run and is left out.
[[nodiscard]] inline bool set_invocations_item(PyObject* dict, const std::vector<EagerPlanInvocationRow>& rows) {
    return set_item(dict, "invocations", list_from(rows, [](const EagerPlanInvocationRow& i) {
                        return tuple_of(i.kernel_id, i.first_input_slot, i.second_input_slot, i.first_momentum_slot,
                                        i.second_momentum_slot, i.coupling_id, i.output_factor_source,
                                        i.attachment_start, i.attachment_count, i.selector_domain_id);
                    }));
}

// "attachments": (result current, [colour, evaluation, normalization],
// representative, selector domain).
[[nodiscard]] inline bool set_attachments_item(PyObject* dict,
                                               const std::vector<eager_lane::EagerExactAttachment>& rows) {
    return set_item(dict, "attachments", list_from(rows, [](const eager_lane::EagerExactAttachment& a) {
                        return tuple_of(a.result_current_id, list_from(a.factors, exact_pair_tuple),
                                        exact_pair_tuple(a.representative), a.selector_domain_id);
                    }));
}

// "finalizations": the seven fields of the plan row in order (propagator
// kernel, current, current value slot, propagated value slot, momentum slot,
// current domain, propagated domain).
[[nodiscard]] inline bool set_eager_finalizations_item(PyObject* dict,
                                                       const std::vector<EagerPlanFinalizationRow>& rows) {
    return set_item(dict, "finalizations", list_from(rows, [](const EagerPlanFinalizationRow& f) {
                        return tuple_of(f.propagator_kernel_id, f.current_id, f.current_value_slot,
                                        f.propagated_value_slot, f.momentum_slot, f.current_domain_id,
                                        f.propagated_domain_id);
                    }));
}

// "closures": (kernel id, left value slot, right value slot, amplitude
// index, coupling id, coherent group, [colour], kernel normalization or
// None, direct coefficients or None, selector domain, output factor source).
[[nodiscard]] inline bool set_eager_closures_item(PyObject* dict,
                                                  const std::vector<eager_lane::EagerExactClosure>& rows) {
    return set_item(
        dict, "closures", list_from(rows, [](const eager_lane::EagerExactClosure& c) {
            const auto* coefficients = std::get_if<std::vector<eager_lane::EagerExactPair>>(&c.body);
            const auto* normalization = std::get_if<eager_lane::EagerExactPair>(&c.body);
            PyRef colors = list_from(std::vector<eager_lane::EagerExactPair>{c.color}, exact_pair_tuple);
            PyRef kernel = normalization ? exact_pair_tuple(*normalization) : PyRef::borrow(Py_None);
            PyRef direct = coefficients ? list_from(*coefficients, exact_pair_tuple) : PyRef::borrow(Py_None);
            const EagerPlanClosureRow& r = c.row;
            return tuple_of(r.kernel_id, r.first_value_slot, r.second_value_slot, r.amplitude_root_id, r.coupling_id,
                            r.coherent_group_id, colors, kernel, direct, r.selector_domain_id, r.output_factor_source);
        }));
}

}  // namespace corvesta::python
