// Conversion of the Python arguments of `Runtime` that the call wrappers
// cannot convert by type alone: artifact and cache paths, momenta batches,
// model-parameter values and mappings, and the parameter parsing that every
// method with parameters shares.
//
// Every conversion returns nothing with the Python exception set when it
// refuses; a failed conversion leaves nothing behind.
#pragma once

#include "python/path_argument.hpp"
#include "python/py_ref.hpp"

#include "core/engine/model_parameter_update.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvesta::python {

// ---------------------------------------------------------------------------
// Parameter parsing.

struct Parameter {
    const char* name;
    bool required = false;
    bool keyword_only = false;
};

// Binds the arguments of a fast call with keywords to `parameters`: `out`
// gets one borrowed object per parameter, null when absent. A missing
// required argument, a surplus positional argument, an unknown keyword or a
// parameter given twice is a TypeError naming `function`.
[[nodiscard]] bool parse_arguments(const char* function, std::span<const Parameter> parameters, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for a call given as a tuple and a dictionary (a class call).
[[nodiscard]] bool parse_tuple_arguments(const char* function, std::span<const Parameter> parameters, PyObject* args,
                                         PyObject* kwargs, PyObject** out);

// Plain parameter conversions; `name` names the parameter in the TypeError.
[[nodiscard]] std::optional<std::string> convert_text(PyObject* object, const char* name);
[[nodiscard]] std::optional<bool> convert_bool(PyObject* object, const char* name);
[[nodiscard]] std::optional<std::uint32_t> convert_u32(PyObject* object, const char* name);
[[nodiscard]] std::optional<std::uint64_t> convert_u64(PyObject* object, const char* name);

// `None` or absent (null) gives an absent list; otherwise a sequence that is
// not a `str`, of `str` items (ids) or of integers in 0 .. 2^32 - 1 (point
// indices). The outer optional is the conversion's success.
using OptionalIds = std::optional<std::vector<std::string>>;
using OptionalIndices = std::optional<std::vector<std::uint32_t>>;
[[nodiscard]] std::optional<OptionalIds> convert_id_list(PyObject* object, const char* name);
[[nodiscard]] std::optional<OptionalIndices> convert_index_list(PyObject* object, const char* name);

// ---------------------------------------------------------------------------
// Arguments of the runtime.

// A `str` or a path-like object whose path is a `str`, as the bytes of the
// file-system encoding; TypeError "artifact must be a string or path-like
// object: {}" otherwise, and ValueError "{name} contains a NUL byte" for a
// path holding a NUL.
[[nodiscard]] std::optional<std::filesystem::path> extract_artifact_path(PyObject* object, const char* name,
                                                                         NulByte nul);

// A batch of points of `leg_count` legs, four binary64 components each,
// point-major. A C-contiguous, aligned float64 array of shape (P, legs, 4)
// is read in place (the batch keeps the array referenced until it goes, and
// nothing in the module writes to an array it reads); anything else is
// copied component by component through Python iteration. Reading in place
// is sound because the evaluation bodies hold the interpreter lock from the
// conversion to the end of the core call: no Python code, on this thread or
// another, can resize or write the array meanwhile.
class MomentumInput {
public:
    [[nodiscard]] std::span<const double> values() const noexcept { return values_; }
    [[nodiscard]] std::uint64_t point_count() const noexcept { return point_count_; }
    [[nodiscard]] bool in_place() const noexcept { return static_cast<bool>(array_); }

private:
    friend std::optional<MomentumInput> extract_momenta(PyObject* object, std::uint64_t leg_count);
    PyRef array_;
    std::vector<double> owned_;
    std::span<const double> values_;
    std::uint64_t point_count_ = 0;
};
[[nodiscard]] std::optional<MomentumInput> extract_momenta(PyObject* object, std::uint64_t leg_count);

// A number (real part, imaginary 0), a [real, imaginary] list or tuple, or
// an object with `real` and `imag`; `bool` is refused everywhere.
[[nodiscard]] std::optional<std::pair<double, double>> extract_model_parameter_value(PyObject* object,
                                                                                     const std::string& name);
// An object with `items()` yielding (name, value) pairs; names non-empty and
// unique, ordered by their bytes.
[[nodiscard]] std::optional<engine::ModelParameterUpdate> extract_model_parameter_mapping(PyObject* object);

}  // namespace corvesta::python
