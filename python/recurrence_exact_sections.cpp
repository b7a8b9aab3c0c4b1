/*
 * Turns the exact sections of a recurrence plan into one Python dict: the identifying texts and
 * counts first, then one list per table, with most rows as tuples. The sections come in by value
 * and are used up on the way, so a big table and its Python form overlap only while that table is
 * converted. A scan of the largest tables first sizes a pool of int objects, which the row
 * converters then draw on. One success flag runs through all the steps, and the first failure
 * leaves its Python exception pending and drops the partial dict. The flattening of the source
 * dispatch variants can also be called on its own and does the range checks that the conversion
 * needs.
 */
#include "python/recurrence_exact_sections.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "python/fixed_key_dict.hpp"
#include "python/py_convert.hpp"

namespace corvesta::python {
namespace {

using recurrence::DirectTemplateExecutor;

// The table goes as soon as its list is made: the sections own their rows,
// and at g g -> 6 g the contribution rows alone are half a gigabyte beside
// the objects made from them.
template <class Row, class Convert>
bool set_rows(PyObject* dict, const char* key, std::vector<Row>& rows, Convert&& convert) {
    const bool ok = set_item(dict, key, list_from(rows, convert));
    // Swapping with an empty temporary gives the memory back, where `clear()` would keep the
    // capacity. It happens after a failed conversion too, so no later step may read `rows`.
    std::vector<Row>().swap(rows);
    return ok;
}

// One int object per value below a bound, made on first use and shared by
// every row that holds the value. The row tables repeat a few hundred
// thousand arena offsets, currents and selector domains over millions of
// rows, and CPython shares only the ints up to 256: an object of its own per
// field was as large as the row's tuple.
class SharedInts {
public:
    // Values up to `largest` (at most kDenseLimit) are shared.
    explicit SharedInts(std::uint64_t largest)
        : objects_(static_cast<std::size_t>(std::min<std::uint64_t>(largest, kDenseLimit - 1) + 1)) {}

    // Returns a reference of the caller's own, while the pool keeps another. If making the int
    // fails, the result is null and the slot stays empty.
    [[nodiscard]] PyRef operator()(std::uint32_t value) {
        // Tested before the table lookup because the scan that sizes the table leaves this marker
        // out.
        if (value == kDirectAbsent) {  // the absent second parent of most rows
            if (!absent_) absent_ = to_python(value);
            return PyRef::borrow(absent_.get());
        }
        // Reached by values past the cap and by fields the sizing scan does not look at, such as
        // momenta, factors and flags. They get an int of their own, so a short table costs memory
        // but never changes a result.
        if (value >= objects_.size()) return to_python(value);
        PyRef& shared = objects_[value];
        if (!shared) shared = to_python(value);
        return PyRef::borrow(shared.get());
    }

private:
    // Bounds the table at 16777216 slots of one pointer each, for the values 0 to 16777215. A
    // largest value of 300 gives 301 slots; one of 20000000 gives the full 16777216, and higher
    // values go unshared.
    static constexpr std::uint64_t kDenseLimit = std::uint64_t{1} << 24;
    // Indexed by the value itself; a slot is null until its value is first asked for.
    std::vector<PyRef> objects_;
    PyRef absent_;
};

// The largest value of the fields that `SharedInts` serves in the big tables.
std::uint64_t largest_shared_value(const DirectRecurrencePlanParts& t) {
    std::uint32_t largest = 0;
    const auto take = [&](std::uint32_t v) {
        // The absent marker has its own object in the pool, so counting it here could only
        // lengthen the table for nothing.
        if (v != kDirectAbsent) largest = std::max(largest, v);
    };
    for (const DirectContributionRow& r : t.contributions) {
        take(r.parent0);
        take(r.parent1);
        take(r.destination);
        take(r.selector_domain);
    }
    for (const DirectCurrent& r : t.currents) {
        take(r.component_base);
        take(r.selector_domain);
    }
    for (const DirectClosureRow& r : t.closures) {
        take(r.parent0);
        take(r.parent1);
        take(r.destination);
        take(r.selector_domain);
    }
    // With no rows, or only absent ids, this is 0 and the pool still has one slot.
    return largest;
}

PyRef executor_row(const DirectTemplateExecutor& e) {
    PyRef counts = to_python(e.parent_component_counts);
    if (!counts) return {};
    PyRef fields[] = {to_python(e.direct_executor_id),          to_python(e.role),
                      to_python(e.destination_operation),       std::move(counts),
                      to_python(e.destination_component_count), to_python(e.momentum_operand_count),
                      to_python(e.prepared_kernel_id),          to_python(e.runtime_template)};
    PyRef tuple = PyRef::steal(PyTuple_New(8));
    if (!tuple) return {};
    for (Py_ssize_t i = 0; i < 8; ++i) {
        // Each field is checked before its reference moves into the tuple, which takes it over
        // without counting. On an early return the tuple releases the fields already moved and
        // `fields` releases the rest.
        if (!fields[i]) return {};
        PyTuple_SET_ITEM(tuple.get(), i, fields[i].release());
    }
    return tuple;
}

}  // namespace

// Replaces the contents of `rows` with one flat row per variant, in order. On false a ValueError
// is set and `rows` holds just the variants before the refused one.
bool source_dispatch_variant_rows(const std::vector<SourceDispatchVariant>& variants,
                                  std::vector<std::array<std::int64_t, 14>>& rows) {
    constexpr std::uint64_t kI64Max = 0x7FFFFFFFFFFFFFFFull;
    rows.clear();
    rows.reserve(variants.size());
    for (const SourceDispatchVariant& v : variants) {
        // Checked before the cast to a signed value: 9223372036854775807 still passes, and one
        // more would turn negative.
        if (v.embedding_start > kI64Max) {
            PyErr_SetString(PyExc_ValueError, "recurrence source embedding offset exceeds i64");
            return false;
        }
        if (v.projection_start > kI64Max) {
            PyErr_SetString(PyExc_ValueError, "recurrence source projection offset exceeds i64");
            return false;
        }
        // The brace list allows no narrowing, so the fields without a cast are known at compile
        // time to fit. One widened to 64 unsigned bits would stop the build here until it gets a
        // range check and a cast like the two offsets.
        rows.push_back({static_cast<std::int64_t>(v.embedding_start), static_cast<std::int64_t>(v.projection_start),
                        v.source_row, v.domain, v.runtime_variant, v.source_state_index, v.source_template,
                        v.source_state, v.crossed_state, v.crossed_spin_state, v.direct_executor, v.crossing_factor,
                        v.embedding_count, v.projection_count});
    }
    return true;
}

PyRef build_recurrence_exact_sections_dict(recurrence::RecurrenceExactSections s) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return {};
    PyObject* d = dict.get();
    DirectRecurrencePlanParts& t = s.tables;
    // The `&&` chain stops at the first failure, so no later conversion runs with an exception
    // pending. Each section added below must keep the `ok &&` guard.
    bool ok =
        set_item(d, "abi", to_python(std::string_view("pyvorantel-recurrence-exact-sections-v1"))) &&
        set_item(d, "runtime_layout_abi", to_python(std::string_view("pyvorantel-recurrence-runtime-layout-v2"))) &&
        set_item(d, "process_id", to_python(s.process_id)) && set_item(d, "strategy", to_python(s.strategy)) &&
        set_item(d, "semantic_digest", to_python(s.semantic_digest)) &&
        set_item(d, "runtime_layout_digest", to_python(s.runtime_layout_digest)) &&
        set_item(d, "counts",
                 tuple_of(t.current_arena_components, t.amplitude_destination_count, t.parameter_values,
                          t.external_sources));
    // Must come before the first `set_rows`, which empties the tables scanned here. The rows hold
    // references of their own, so the ints they use outlive the pool.
    SharedInts ints(largest_shared_value(t));
    // A current's arena base and selector domain repeat over many currents,
    // and most currents have no source row (the absent id).
    ok = ok && set_rows(d, "currents", t.currents, [&](const DirectCurrent& r) {
             // The enum is cast because `to_python` takes integers but not enum types; the roles
             // and operations of the row groups need the same.
             return tuple_of(r.semantic_id, static_cast<std::uint16_t>(r.node_kind), r.stage, r.state_template,
                             ints(r.component_base), r.component_count, r.momentum_form, ints(r.selector_domain),
                             r.first_use, r.last_use, ints(r.source_row), r.finalization_row);
         });
    ok = ok && set_rows(d, "sources", t.sources, [](const DirectSourceRow& r) {
             return tuple_of(r.slot, r.destination, r.momentum_form, r.template_id, r.spin_state, r.exact_factor,
                             r.selector_domain);
         });
    ok = ok && set_rows(d, "contributions", t.contributions, [&](const DirectContributionRow& r) {
             return tuple_of(ints(r.parent0), ints(r.parent1), ints(r.momentum0), ints(r.momentum1),
                             ints(r.destination), ints(r.exact_factor), ints(r.selector_domain), ints(r.flags));
         });
    ok = ok && set_rows(d, "finalizations", t.finalizations, [](const DirectFinalizationRow& r) {
             return tuple_of(r.component_base, r.component_count, r.momentum_form, r.exact_factor, r.selector_domain,
                             r.flags);
         });
    ok = ok && set_rows(d, "closures", t.closures, [&](const DirectClosureRow& r) {
             return tuple_of(ints(r.parent0), ints(r.parent1), ints(r.momentum0), ints(r.momentum1),
                             ints(r.destination), ints(r.exact_factor), ints(r.component_factor_start),
                             ints(r.component_count), ints(r.selector_domain), ints(r.flags));
         });
    ok = ok && set_rows(d, "row_groups", t.row_groups, [](const DirectRowGroup& r) {
             return tuple_of(r.stage, static_cast<std::uint16_t>(r.role), static_cast<std::uint16_t>(r.operation),
                             r.executor, r.row_start, r.row_count);
         });
    ok = ok && set_rows(d, "momentum_forms", t.momentum_forms,
                        [](const MomentumForm& r) { return tuple_of(r.term_start, r.term_count); });
    ok = ok && set_rows(d, "momentum_terms", t.momentum_terms,
                        [](const MomentumTerm& r) { return tuple_of(r.source, r.coefficient); });
    ok = ok && set_rows(d, "replay_targets", t.replay_targets, [](const ReplayTarget& r) {
             return tuple_of(r.public_flow, r.representative, r.permutation_start, r.permutation_count,
                             r.helicity_map_start, r.helicity_map_count, r.phase_factor, r.multiplicity,
                             r.selector_domain);
         });
    // These go in through `set_item`, so unlike the row tables their vectors stay allocated until
    // `s` goes.
    ok = ok && set_item(d, "source_permutations", to_python(t.source_permutations)) &&
         set_item(d, "replay_momentum_signs", to_python(t.replay_momentum_signs)) &&
         set_item(d, "replay_helicity_map", to_python(t.replay_helicity_map));
    ok = ok && set_rows(d, "source_state_assignments", t.source_state_assignments,
                        [](const SourceStateAssignment& r) { return tuple_of(r.source_slot, r.index); });
    // The block frees the intermediate rows before the next table is converted. Each variant
    // becomes a list of 14 ints, not a tuple as in the other tables.
    if (ok) {
        std::vector<std::array<std::int64_t, 14>> rows;
        ok = source_dispatch_variant_rows(t.source_dispatch_variants, rows) &&
             set_item(d, "source_dispatch_variants", list_from(rows, [](const std::array<std::int64_t, 14>& row) {
                          return list_from(row, [](std::int64_t v) { return to_python(v); });
                      }));
    }
    ok = ok && set_rows(d, "source_embeddings", t.source_embeddings, [](const SourceEmbedding& r) {
             return tuple_of(r.full_component, r.source_component, r.factor);
         });
    ok = ok && set_rows(d, "source_projections", t.source_projections,
                        [](const SourceProjection& r) { return tuple_of(r.source_component, r.full_component); });
    ok = ok && set_rows(d, "resolved_source_selections", t.resolved_source_selections,
                        [](const ResolvedSourceSelection& r) { return tuple_of(r.slot, r.variant); });
    ok = ok && set_rows(d, "amplitude_destinations", t.amplitude_destinations, [&](const AmplitudeDestination& r) {
             return tuple_of(r.closure_start, r.closure_count, r.id, r.sector, ints(r.helicity),
                             ints(r.selector_domain));
         });
    ok = ok && set_rows(d, "resolved_helicities", t.resolved_helicities, [](const ResolvedHelicity& r) {
             return tuple_of(r.source_state_start, r.source_selection_start, r.public_value_start, r.id,
                             r.source_state_count, r.source_selection_count, r.public_value_count, r.selector_domain);
         });
    ok = ok && set_item(d, "public_helicities", to_python(t.public_helicities));
    ok = ok && set_rows(d, "exact_factors", s.exact_factors,
                        [](const std::array<std::string, 4>& f) { return tuple_of(f[0], f[1], f[2], f[3]); });
    ok = ok && set_item(d, "public_flow_ids", to_python(s.public_flow_ids));
    ok = ok && set_rows(d, "executors", s.executors, executor_row);
    if (!ok) return {};
    return dict;
}

}  // namespace corvesta::python
