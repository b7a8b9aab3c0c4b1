/*
 * Reads a recurrence template input object from Python into C++ tables, validates it and reports
 * the outcome as a dictionary. Two readers share one envelope step for the ABI, the digests and
 * the table list: one hands each table to the common table reader, the other walks the columns
 * itself and takes each column's kind from its array. The validation entry point first converts
 * all Python data with the interpreter lock held, then authenticates and checks plain C++ values
 * with the lock released, and builds the dictionary once the lock is back. Readers return nothing
 * exactly when they have left a Python exception set, so callers just pass the failure on.
 */
#include "python/recurrence_template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template/template_catalog.hpp"
#include "python/errors.hpp"
#include "python/fixed_key_dict.hpp"
#include "python/recurrence_tables.hpp"

namespace corvesta::python {
namespace {

using recurrence::RecurrenceTemplateInput;
using recurrence::TemplateInputSummary;

// The ID that marks a binding without a kernel. It is left out of the referenced kernels, and an
// inventory that lists it is refused.
constexpr std::uint32_t kMissingKernel = kAbsentU32;

// None, or a sequence (not a text) of integers in the u32 range.
bool convert_inventory(PyObject* value, std::optional<std::vector<std::uint32_t>>& out) {
    // `out` stays empty here, which later means that no inventory was given. An empty list is
    // different: it yields a present but empty inventory, against which any referenced kernel
    // counts as absent.
    if (value == nullptr || value == Py_None) return true;
    if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "authenticated_prepared_kernel_ids must be a sequence of integers or None");
        return false;
    }
    // The new list owns its items, so the borrowed pointers taken in the loop stay valid even if
    // the caller's sequence makes its items on demand.
    PyRef items = PyRef::steal(PySequence_List(value));
    if (!items) return false;
    std::vector<std::uint32_t> ids;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // Only `int` and its subclasses pass, so `True` is read as 1, while a NumPy integer or a
        // float is refused even when its value would fit.
        if (!PyLong_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "authenticated_prepared_kernel_ids items must be integers");
            return false;
        }
        const unsigned long long v = PyLong_AsUnsignedLongLong(item);
        // The all-ones value doubles as the error return, so only a pending exception tells a
        // failure apart. A negative item fails inside the conversion and 4294967296 fails the u32
        // test; both end in the same OverflowError, which is why the pending error is cleared
        // first.
        if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || !fits_u32(v)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "authenticated_prepared_kernel_ids items must lie in the u32 range");
            return false;
        }
        ids.push_back(static_cast<std::uint32_t>(v));
    }
    // Assigned only after the last item has passed, so a failed conversion leaves the caller's
    // optional as it was.
    out = std::move(ids);
    return true;
}

// Reads one digest attribute into its binary form. Text that is not lowercase hexadecimal of the
// right length raises ValueError, while an all-zero digest goes through the library's own
// invalid-argument error.
std::optional<Sha256Digest> read_semantic_digest_attr(PyObject* object, const char* attribute) {
    auto text = read_template_text_attribute(object, attribute);
    if (!text) return std::nullopt;
    const auto digest = parse_lower_hex_sha256(*text);
    if (!digest) {
        raise_python_error(PyExc_ValueError, fmt::format("{} must be a lowercase SHA-256 digest", attribute));
        return std::nullopt;
    }
    // Sixty-four zeros are well-formed digest text and get through the parser, so this value needs
    // a test of its own.
    if (is_all_zero(*digest)) {
        (void)raise_corvesta_error(CorvestaError::invalid_argument("semantic digest must not be all zero"));
        return std::nullopt;
    }
    return digest;
}

// The texts naming the two declared digests in their format errors.
struct DeclaredDigestLabels {
    // Views without ownership: both callers pass string literals, which outlive the call.
    std::string_view digest;
    std::string_view canonical_digest;
};

// What both readings of a template input object share, in their order: the
// ABI, the declared digest texts (required to agree when asked), the three
// envelope digests and the list of exactly as many tables as the inventory
// names. Returns the list, or nothing with an exception set.
PyRef read_template_envelope(PyObject* object, RecurrenceTemplateInput& input, const DeclaredDigestLabels& labels,
                             bool declared_digests_must_agree) {
    auto abi = read_template_text_attribute(object, "abi");
    if (!abi) return {};
    // The ABI is settled before any other attribute is read, so an object of another ABI is
    // refused for that reason and not for a digest or table that differs.
    if (*abi != recurrence::kTemplateInputAbi) {
        raise_python_error(PyExc_ValueError,
                           fmt::format("unsupported recurrence template input ABI {}", quoted_text(*abi)));
        return {};
    }
    input.abi = std::move(*abi);
    // Each row pairs a Python attribute with the wording for its error and the field it fills.
    // These two digests are kept as text, unlike the three envelope digests below, which are
    // parsed to bytes.
    const struct {
        const char* attribute;
        std::string_view label;
        std::string* target;
    } declared[] = {{"digest", labels.digest, &input.digest},
                    {"canonical_digest", labels.canonical_digest, &input.canonical_digest}};
    for (const auto& d : declared) {
        auto text = read_template_text_attribute(object, d.attribute);
        if (!text) return {};
        // Only the form is judged here. Whether the content really has the declared digest is a
        // matter for the later authentication.
        if (!is_lower_hex_sha256(*text)) {
            raise_python_error(PyExc_ValueError, fmt::format("{} must be a lowercase SHA-256 digest", d.label));
            return {};
        }
        *d.target = std::move(*text);
    }
    // Comparing the texts is enough, because the lowercase rule above leaves one spelling for each
    // digest. The inventory reader passes false and so accepts two well-formed digests that
    // differ.
    if (declared_digests_must_agree && input.digest != input.canonical_digest) {
        raise_python_error(PyExc_ValueError, "recurrence template input digest and canonical_digest disagree");
        return {};
    }
    const struct {
        const char* attribute;
        Sha256Digest* target;
    } envelope[] = {{"catalog_digest", &input.catalog_digest},
                    {"compiled_model_digest", &input.compiled_model_digest},
                    {"prepared_kernel_pack_digest", &input.prepared_kernel_pack_digest}};
    for (const auto& e : envelope) {
        auto digest = read_semantic_digest_attr(object, e.attribute);
        if (!digest) return {};
        *e.target = *digest;
    }
    PyRef tables_object = PyRef::steal(PyObject_GetAttrString(object, "tables"));
    if (!tables_object) return {};
    // Any iterable is accepted, a generator included. Only a TypeError is reworded; another
    // exception raised while iterating reaches the caller unchanged.
    PyRef tables = PyRef::steal(PySequence_List(tables_object.get()));
    if (!tables) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_python_error(PyExc_TypeError, "recurrence template tables must be iterable");
        }
        return {};
    }
    const std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(tables.get()));
    const std::size_t expected = recurrence::template_table_inventory().size();
    // Both readers index the returned list by inventory position with an unchecked macro, so the
    // sizes must be equal before the list leaves this function. With 33 tables in the inventory, a
    // list of 32 or 34 stops here.
    if (count != expected) {
        raise_python_error(
            PyExc_ValueError,
            fmt::format("recurrence template table inventory has {} tables, expected {}", count, expected));
        return {};
    }
    return tables;
}

}  // namespace

// Pairs the tables with the inventory by position and stops at the first one that fails; the
// partly filled `input` is then dropped.
std::optional<RecurrenceTemplateInput> read_template_input_object(PyObject* object) {
    RecurrenceTemplateInput input;
    // The labels show up in the format errors, as in "template input digest must be a lowercase
    // SHA-256 digest". The final `true` also requires the two declared digests to be equal.
    PyRef tables =
        read_template_envelope(object, input, {"template input digest", "template input canonical digest"}, true);
    if (!tables) return std::nullopt;
    const auto& inventory = recurrence::template_table_inventory();
    for (std::size_t i = 0; i < inventory.size(); ++i) {
        // The list item is a borrowed reference, kept alive by `tables` until the loop is done.
        auto table = read_recurrence_table(PyList_GET_ITEM(tables.get(), static_cast<Py_ssize_t>(i)), inventory[i],
                                           RecurrenceTableContext::Template);
        if (!table) return std::nullopt;
        input.add_table(std::move(*table));
    }
    return input;
}

// Checks each table in a fixed order: name, row count, column list, then column by column the
// name, dtype, ownership, values and first dimension. That order decides which error a caller sees
// when several things are wrong.
std::optional<RecurrenceTemplateInput> read_template_input_inventory(PyObject* object) {
    RecurrenceTemplateInput input;
    PyRef tables = read_template_envelope(
        object, input, {"recurrence template input digest", "recurrence template canonical digest"}, false);
    if (!tables) return std::nullopt;
    const auto& inventory = recurrence::template_table_inventory();
    const std::size_t count = inventory.size();
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* table = PyList_GET_ITEM(tables.get(), static_cast<Py_ssize_t>(i));
        auto name = read_table_name(table, "table name", RecurrenceTableContext::Template);
        if (!name) return std::nullopt;
        // Names are matched by position, not looked up. If the first two tables are swapped, the
        // first already fails, although both names are in the inventory.
        if (*name != inventory[i].name) {
            raise_python_error(PyExc_ValueError,
                               fmt::format("recurrence template table inventory mismatch: found {}, expected {}",
                                           quoted_text(*name), quoted_text(inventory[i].name)));
            return std::nullopt;
        }
        const auto row_count = read_table_row_count(table, RecurrenceTableContext::Template, *name);
        if (!row_count) return std::nullopt;
        const std::uint64_t rows = *row_count;
        // The expected column count goes in here because the column loop runs to that same count
        // and reads the list without a bounds check.
        PyRef columns = read_table_columns(table, RecurrenceTableContext::Template, *name, inventory[i].columns.size());
        if (!columns) return std::nullopt;
        const std::size_t column_count = inventory[i].columns.size();
        recurrence::RecurrenceTable out(*name, rows, {});
        // The loop compares column names with each other, not with the names in the inventory, so
        // this set is what catches a repeated column within a table.
        std::set<std::string> seen;
        for (std::size_t j = 0; j < column_count; ++j) {
            PyObject* column = PyList_GET_ITEM(columns.get(), static_cast<Py_ssize_t>(j));
            auto column_name = read_table_name(column, "column name", RecurrenceTableContext::Template);
            if (!column_name) return std::nullopt;
            if (!seen.insert(*column_name).second) {
                raise_python_error(PyExc_ValueError, fmt::format("recurrence template table {} repeats column {}",
                                                                 quoted_text(*name), quoted_text(*column_name)));
                return std::nullopt;
            }
            const std::string label = fmt::format("{}.{}", *name, *column_name);
            PyRef values = PyRef::steal(PyObject_GetAttrString(column, "values"));
            if (!values) return std::nullopt;
            const auto text = read_array_dtype_text(values.get());
            if (!text) return std::nullopt;
            std::optional<recurrence::RecurrenceColumnKind> kind;
            // The array's dtype text is compared with the text of each kind. `kind` stays empty
            // when none matches, and that is the unsupported case refused below.
            for (auto k : {recurrence::RecurrenceColumnKind::U8, recurrence::RecurrenceColumnKind::U32,
                           recurrence::RecurrenceColumnKind::U64, recurrence::RecurrenceColumnKind::I32})
                if (recurrence::recurrence_column_dtype(k) == *text) kind = k;
            if (!kind) {
                raise_python_error(PyExc_ValueError, fmt::format("{} has unsupported recurrence-template dtype {}",
                                                                 label, quoted_text(*text)));
                return std::nullopt;
            }
            if (!check_owned_read_only(values.get(), label)) return std::nullopt;
            auto extracted = extract_recurrence_numpy_column(values.get(), *kind, label);
            if (!extracted) return std::nullopt;
            // A zero-dimensional array has an empty shape, so the emptiness test must come before
            // `front()`. With a row count of 5, shape (5, 4) passes and (4, 5) is refused; further
            // dimensions are not judged here.
            if (extracted->shape.empty() || extracted->shape.front() != rows) {
                raise_python_error(PyExc_ValueError,
                                   fmt::format("{} first dimension does not match row_count {}", label, rows));
                return std::nullopt;
            }
            recurrence::RecurrenceColumn result;
            result.name = *column_name;
            result.kind = *kind;
            result.dtype = std::string(recurrence::recurrence_column_dtype(*kind));
            result.values = std::move(extracted->values);
            result.shape = std::move(extracted->shape);
            out.add_column(std::move(result));
        }
        input.add_table(std::move(out));
    }
    return input;
}

namespace {

// What validation hands over to the result builder. It holds C++ values and no Python objects, so
// it can be filled while the interpreter lock is released.
struct ValidationOutcome {
    // Number of IDs in the given inventory, whether referenced or not; set together with
    // `verified` and empty when no inventory was given.
    std::optional<std::uint32_t> inventory_count;
    std::uint32_t referenced_prepared_kernels = 0;
    bool verified = false;
    std::string digest;
    TemplateInputSummary summary;
};

// Runs with the interpreter lock released, so it must not touch Python: every failure goes back as
// a `Result` for the caller to raise. It takes `input` by value because the catalogue check at the
// end consumes it.
Result<ValidationOutcome> read_template_input_for_validation(
    RecurrenceTemplateInput input, const std::optional<std::vector<std::uint32_t>>& inventory) {
    ValidationOutcome out;
    // Authentication comes before anything is derived from the tables, and the digest it returns
    // is the one reported as `template_input_sha256`.
    out.digest = CORVESTA_TRY(recurrence::authenticate_template_input(input));
    // Several bindings may name the same kernel, so IDs are gathered in a set. Bindings with
    // kernels 7, 9, 7 and the missing ID give a count of 2.
    std::set<std::uint32_t> referenced;
    {
        const auto bindings =
            CORVESTA_TRY(recurrence::read_template_table_if_any<recurrence::EvaluatorBindingsTable>(input));
        for (std::uint32_t k : bindings.prepared_kernel_id)
            if (k != kMissingKernel) referenced.insert(k);
    }
    // The cast cannot lose anything: without the missing ID there are at most 2^32 - 1 distinct
    // u32 values.
    out.referenced_prepared_kernels = static_cast<std::uint32_t>(referenced.size());
    if (inventory) {
        const std::set<std::uint32_t> authenticated(inventory->begin(), inventory->end());
        // A repeated ID makes the set smaller than the list: 3, 5, 5 gives two entries against
        // three.
        if (authenticated.size() != inventory->size())
            return fail_invalid_argument("authenticated prepared-kernel ID inventory contains duplicates");
        if (authenticated.contains(kMissingKernel))
            return fail_invalid_argument("authenticated prepared-kernel ID inventory contains the missing-ID sentinel");
        // Collects all absent IDs before failing, in ascending order because the set is sorted.
        // Referenced IDs 2, 7 and 9 against an inventory of 2 and 4 report "[7, 9]"; the unused 4
        // is no error.
        std::string absent;
        for (std::uint32_t k : referenced)
            if (!authenticated.contains(k)) absent += (absent.empty() ? "" : ", ") + std::to_string(k);
        if (!absent.empty())
            return fail_invalid_argument(fmt::format(
                "recurrence template references prepared-kernel IDs absent from the authenticated pack inventory: [{}]",
                absent));
        out.verified = true;
        out.inventory_count = static_cast<std::uint32_t>(authenticated.size());
    }
    // `input` is moved away here, so every read of it has to happen above this line.
    recurrence::RecurrenceTemplateCatalog catalog =
        CORVESTA_TRY(recurrence::check_recurrence_template_input(std::move(input)));
    out.summary = catalog.summary;
    // The catalogue's own kernel count must equal the one gathered from the bindings. This holds
    // with or without an inventory.
    if (out.summary.prepared_kernel_count != out.referenced_prepared_kernels)
        return fail_invalid_argument(
            fmt::format("core prepared-kernel count {} disagrees with decoded inventory count {}",
                        out.summary.prepared_kernel_count, out.referenced_prepared_kernels));
    return out;
}

// Builds the result from the checked summary, not from the Python object. The chain stops at the
// first item that fails, and `result` then releases the half-built dictionary.
PyObject* build_result(const ValidationOutcome& o) {
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    PyObject* d = result.get();
    if (!set_item(d, "kind", new_text("pyvorantel-recurrence-template-validation-result")) ||
        !set_item(d, "schema_version", PyRef::steal(PyLong_FromLong(1))) ||
        !set_item(d, "validation_status", new_text("validated")) ||
        !set_item(d, "template_input_abi", new_text(recurrence::kTemplateInputAbi)) ||
        !set_item(d, "template_input_schema_version", PyRef::steal(PyLong_FromLong(2))) ||
        !set_item(d, "template_input_sha256", new_text(o.digest)) ||
        !set_item(d, "catalog_digest", new_text(to_hex(o.summary.catalog_digest))) ||
        !set_item(d, "compiled_model_digest", new_text(to_hex(o.summary.compiled_model_digest))) ||
        !set_item(d, "prepared_kernel_pack_digest", new_text(to_hex(o.summary.prepared_kernel_pack_digest))) ||
        !set_item(d, "prepared_kernel_inventory_verified", PyRef::borrow(o.verified ? Py_True : Py_False)) ||
        !set_prepared_kernel_inventory_count_item(
            d, o.inventory_count ? std::optional<std::uint64_t>(*o.inventory_count) : std::nullopt))
        return nullptr;
    // This key exists only when no inventory was given, and tells the caller which comparison is
    // still to be made.
    if (!o.verified &&
        !set_item(d, "prepared_kernel_inventory_requirement",
                  new_text("central registration must compare referenced IDs with the authenticated prepared pack")))
        return nullptr;
    PyRef counts = PyRef::steal(PyDict_New());
    if (!counts) return nullptr;
    const TemplateInputSummary& s = o.summary;
    // The last two entries are equal in every result, because validation refuses a template for
    // which they differ.
    const std::pair<const char*, std::uint32_t> entries[] = {
        {"parameters", s.parameter_count},
        {"current_states", s.current_state_count},
        {"sources", s.source_count},
        {"quantum_flows", s.quantum_flow_count},
        {"contact_orbit_certificates", s.contact_orbit_certificate_count},
        {"contact_orbit_steps", s.contact_orbit_step_count},
        {"transitions", s.transition_count},
        {"propagators", s.propagator_count},
        {"closures", s.closure_count},
        {"color_contractions", s.color_contraction_count},
        {"lc_color_transition_witnesses", s.lc_color_transition_witness_count},
        {"symmetry_proofs", s.symmetry_proof_count},
        {"runtime_helicity_contracts", s.runtime_helicity_contract_count},
        {"evaluator_bindings", s.evaluator_binding_count},
        {"prepared_kernels", s.prepared_kernel_count},
        {"referenced_prepared_kernels", o.referenced_prepared_kernels},
    };
    for (const auto& [key, value] : entries)
        if (!set_item(counts.get(), key, PyRef::steal(PyLong_FromUnsignedLong(value)))) return nullptr;
    if (!set_item(d, "counts", std::move(counts))) return nullptr;
    return result.release();
}

// Entry point called from Python. The order is convert, validate, build, and only the middle step
// runs without the interpreter lock.
PyObject* validate_recurrence_template_input_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"template_input", "authenticated_prepared_kernel_ids", nullptr};
        PyObject* template_input = nullptr;
        // Starting from None makes an omitted argument behave the same as an explicit None.
        PyObject* ids = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:_validate_recurrence_template_input_v1",
                                         const_cast<char**>(keywords), &template_input, &ids))
            return nullptr;
        std::optional<std::vector<std::uint32_t>> inventory;
        if (!convert_inventory(ids, inventory)) return nullptr;
        auto input = read_template_input_object(template_input);
        if (!input) return nullptr;
        // The outcome has to outlive the block that releases the lock, so it needs a first value;
        // the assignment in the block replaces it.
        Result<ValidationOutcome> outcome = fail_internal("template validation did not run");
        {
            // No Python call may be made while this object lives. The block ends before the error
            // or the result is built, since both need the lock again.
            ReleasedInterpreterLock released;
            outcome = read_template_input_for_validation(std::move(*input), inventory);
        }
        if (!outcome) return raise_corvesta_error(outcome.error());
        return build_result(*outcome);
    });
}

// There is no null entry at the end, because the table is handed out as a span that carries its
// length. It cannot go directly to an API that searches for an end entry. The inner cast bridges
// the three-argument signature that METH_KEYWORDS calls for, and the "--" line in the text lets
// Python derive the signature.
PyMethodDef kRecurrenceTemplateFunctions[] = {
    {"_validate_recurrence_template_input_v1",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(validate_recurrence_template_input_v1)),
     METH_VARARGS | METH_KEYWORDS,
     "_validate_recurrence_template_input_v1(template_input, authenticated_prepared_kernel_ids=None)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> recurrence_template_functions() noexcept { return kRecurrenceTemplateFunctions; }

}  // namespace corvesta::python
