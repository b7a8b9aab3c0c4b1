/*
 * Exposes a native evaluation runtime to Python as the class `Runtime`, from loading an artifact
 * to evaluating, profiling, saving and describing it. An instance method binds its arguments, if
 * it takes any, to borrowed slots, then takes a shared or exclusive borrow of the boxed runtime;
 * inside the borrow it converts the slots, calls the core and turns the result or error into a
 * Python object or exception. The evaluation, profile and benchmark methods share one argument
 * struct and check the precision before they read the momenta. Warnings queued by the core go to
 * Python only after the result has been built. Saving, cache loading and the warm-up release the
 * interpreter lock, so they finish their Python conversions first.
 */
#include "python/runtime_class.hpp"

#include "core/foundations/checked.hpp"
#include "python/errors.hpp"
#include "python/fixed_key_dict.hpp"
#include "python/profile_dict.hpp"
#include "python/py_class.hpp"
#include "python/py_convert.hpp"
#include "python/runtime_arguments.hpp"
#include "python/value_classes.hpp"

#include "core/engine/model_parameter_update.hpp"
#include "core/engine/on_the_fly_cache/cache_state.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_descriptions.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_warm_up.hpp"
#include "core/engine/runtime_description.hpp"
#include "core/engine/runtime_load/process_load.hpp"
#include "core/foundations/vector_state.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <mutex>
#include <span>

namespace corvesta::python {
namespace {

using engine::NativeRuntime;
using RuntimeBox = std::unique_ptr<NativeRuntime>;

// A named array rather than a literal at each use, because the name is also a template argument of
// the deallocator in kRuntimeSlots, and a string literal cannot be one. The borrow in with_runtime
// must name the same box as the deallocator does.
constexpr char kRuntimeName[] = "_corvesta::Runtime";
// Both the default of an absent `precision` and the one value the evaluation bodies let through to
// the core.
constexpr std::uint32_t kSupportedPrecision = 16;

// Runs `body(runtime)` on the owner thread under a borrow of `kind`; the
// body returns a new reference or null with an exception set. The caller's
// Python code may have left the vector unit in a state that slows the
// engine's fused operations tenfold (see settle_vector_state).
template <class Body>
PyObject* with_runtime(PyObject* self, BorrowKind kind, Body&& body) {
    // The borrow lives until this function returns, so it covers the argument conversions in the
    // body, the core call and the building of the result. A refused borrow returns before the body
    // has run.
    InstanceBorrow<RuntimeBox> borrow(self, kRuntimeName, kind);
    if (!borrow.ok()) return nullptr;
    settle_vector_state();
    // release() passes the one owned reference on to the interpreter; an empty PyRef becomes the
    // null that tells Python an exception is set.
    return guarded([&]() -> PyObject* { return body(*borrow.value()).release(); });
}

// Py_None is not a fresh reference here, so it is taken with borrow and not with steal; stealing
// it would drop a reference that nobody had added.
PyRef none() { return PyRef::borrow(Py_None); }

// Ends the methods that return JSON text: a core error becomes the Python exception, a value its
// Python form.
template <class T>
PyRef text_result(const Result<T>& result) {
    if (!result) return raise_corvesta_error(result.error());
    return to_python(*result);
}

// Ends the methods that have nothing to return: success is None, a core error the exception.
PyRef status_result(const Status& status) {
    if (!status) return raise_corvesta_error(status.error());
    return none();
}

// ---------------------------------------------------------------------------
// Construction

constexpr Parameter kLoadParameters[] = {
    {"artifact", true, false},
    {"process", false, true},
    {"model_parameters", false, true},
    {"mute_warnings", false, true},
};

// The ordinary road: the process artifact loaded through its runtime
// evaluator manifest. (A recurrence bootstrap image, when the artifact holds
// one for the process, is a second road that joins here with the recurrence
// bootstrap.)
RuntimeBox load_artifact(PyObject* artifact, const std::optional<std::string>& process, PyObject* model_parameters,
                         bool mute) {
    // The path is converted in the discovery mode for NUL bytes, whereas save and load_cache ask
    // for Refused; the two modes are not interchangeable.
    const auto path = extract_artifact_path(artifact, "artifact", NulByte::ForArtifactDiscovery);
    if (!path) return nullptr;
    // An empty `process` means the caller named none, and the choice is left to the loader.
    auto loaded = runtime_load::load_process_artifact_runtime(*path, process);
    if (!loaded) {
        (void)raise_corvesta_error(loaded.error());
        return nullptr;
    }
    // The runtime stays in this local box until all steps have succeeded. A refused mapping or a
    // failed update returns null, the box destroys the runtime, and Python never gets one with
    // half of its settings.
    auto runtime = std::make_unique<NativeRuntime>(std::move(*loaded));
    // Absent and None mean the same here: no update is made and the loaded parameter values stay.
    if (model_parameters != nullptr && model_parameters != Py_None) {
        const auto update = extract_model_parameter_mapping(model_parameters);
        if (!update) return nullptr;
        if (auto applied = engine::set_model_parameters(*runtime, *update); !applied) {
            (void)raise_corvesta_error(applied.error());
            return nullptr;
        }
    }
    // Comes after the load and the parameter update. False makes no call at all, so the runtime
    // keeps the setting it was loaded with.
    if (mute) runtime->mute_warnings(true);
    return runtime;
}

// Converts the parsed construction arguments and loads.
PyObject* construct(PyObject* const* bound) {
    // The slots follow kLoadParameters: 0 artifact, 1 process, 2 model_parameters, 3
    // mute_warnings. Reordering that table means changing these indices too.
    return guarded([&]() -> PyObject* {
        std::optional<std::string> process;
        if (bound[1] != nullptr && bound[1] != Py_None) {
            process = convert_text(bound[1], "process");
            if (!process) return nullptr;
        }
        bool mute = false;
        // Only an absent argument takes the default; unlike `process`, an explicit None goes on to
        // convert_bool.
        if (bound[3] != nullptr) {
            const auto flag = convert_bool(bound[3], "mute_warnings");
            if (!flag) return nullptr;
            mute = *flag;
        }
        // The two plain conversions come before this call, so a wrong type for `process` or
        // `mute_warnings` is reported without reading the artifact. The mapping is converted
        // inside, after the load.
        RuntimeBox runtime = load_artifact(bound[0], process, bound[2], mute);
        if (!runtime) return nullptr;
        return wrap_runtime(std::move(runtime)).release();
    });
}

// The type argument can be ignored because the class lacks Py_TPFLAGS_BASETYPE: Python cannot
// subclass it, so the instance is of the one type that wrap_runtime uses. All construction happens
// here; the class defines no init slot.
PyObject* runtime_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject* bound[std::size(kLoadParameters)];
    if (!parse_tuple_arguments("Runtime", kLoadParameters, args, kwargs, bound)) return nullptr;
    return construct(bound);
}

// The static method `load`. It shares the parameter table and construct() with the class call, so
// both accept the same arguments and give the same instance; only the function name in a TypeError
// differs. The first argument carries no instance, as METH_STATIC has none.
PyObject* runtime_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[std::size(kLoadParameters)];
    if (!parse_arguments("load", kLoadParameters, args, nargs, kwnames, bound)) return nullptr;
    return construct(bound);
}

// ---------------------------------------------------------------------------
// Shared steps of the evaluation bodies

PyRef refuse_precision(std::uint32_t precision) {
    // The evaluation bodies return this before they convert the momenta, so a call with
    // precision=32 fails with this message even when its momenta are malformed too.
    return raise_corvesta_error(CorvestaError::compatibility(
        fmt::format("raw pyvorantel._corvesta supports only precision=16 for Symbolica-free direct TarnEx evaluation; "
                    "precision={} must be routed through the public Python Symbolica executor",
                    precision)));
}

// Hands the queued warning texts to `warnings.warn`, one call each. The
// queue is emptied first, so texts after a failing call are dropped rather
// than queued again.
bool deliver_runtime_warnings(NativeRuntime& runtime) {
    std::vector<std::string> texts = runtime.take_warnings();
    // With nothing queued, the usual path ends here without importing a module or running Python
    // code.
    if (texts.empty()) return true;
    PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
    if (!warnings) return false;
    for (const std::string& text : texts) {
        // Looked up again for each text, so a `warn` that was replaced while the previous warning
        // was handled is the one called next.
        PyRef warn = PyRef::steal(PyObject_GetAttrString(warnings.get(), "warn"));
        if (!warn) return false;
        PyRef message = new_text(text);
        if (!message) return false;
        PyRef result = PyRef::steal(PyObject_CallOneArg(warn.get(), message.get()));
        // `warn` raises when a filter turns warnings into errors. The false travels up and fails
        // the whole method, so a result that was already computed is dropped in favour of the
        // exception. The handlers run while the caller's exclusive borrow of the runtime is still
        // held.
        if (!result) return false;
    }
    return true;
}

// Keeps an absent list apart from an empty one: absent gives no view, an empty list a view of
// length 0. The view points into the vector, so the vector must outlive it and must not change its
// size.
std::optional<std::span<const std::uint32_t>> index_view(const OptionalIndices& indices) {
    if (!indices) return std::nullopt;
    return std::span<const std::uint32_t>(*indices);
}

// The converted arguments of one evaluation front: the request the core
// reads, the storage its views point into (the per-point lists and the
// momenta) and the front's own options. Neither copied nor moved, so the
// request's views stay on the storage beside it.
struct EvaluationArguments {
    // Its momenta and per-point views are filled in only after the members below hold the data;
    // the helicity and color-flow ids are stored in the request itself.
    engine::EvaluationRequest request;
    OptionalIndices helicity_by_point;
    OptionalIndices color_flow_by_point;
    // Empty until read_momenta. When the input is read in place, this member keeps the caller's
    // array referenced for as long as the request points into it.
    std::optional<MomentumInput> momenta;
    // Fronts without a `repetitions` parameter leave this at 1.
    std::uint64_t repetitions = 1;
    std::uint32_t precision = kSupportedPrecision;
    bool include_values = false;

    // Has to be spelled out, because declaring the deleted copy constructor suppresses the
    // implicit default one. The deleted copies also keep the compiler from generating moves.
    EvaluationArguments() = default;
    EvaluationArguments(const EvaluationArguments&) = delete;
    EvaluationArguments& operator=(const EvaluationArguments&) = delete;
};

// Converts the momenta into the request; every front does it after its
// precision check.
bool read_momenta(NativeRuntime& runtime, PyObject* momenta, EvaluationArguments& a) {
    // Stored in the struct first, and only then are the views taken from it. A view into a local
    // result would dangle as soon as this function returned.
    a.momenta = extract_momenta(momenta, runtime.external_leg_count());
    if (!a.momenta) return false;
    a.request.momenta = a.momenta->values();
    a.request.point_count = a.momenta->point_count();
    return true;
}

// The body behind `evaluate` and `evaluate_with_prec`. The precision is checked first, since
// converting the momenta may copy the whole batch; then the core fills one double per point, and
// those become the returned list.
PyRef evaluate_points(NativeRuntime& runtime, PyObject* momenta, EvaluationArguments& a) {
    if (a.precision != kSupportedPrecision) return refuse_precision(a.precision);
    if (!read_momenta(runtime, momenta, a)) return {};
    // Sized from the converted batch: three points give three zeros for the core to overwrite. An
    // empty batch gives an empty vector and still reaches the core.
    std::vector<double> output(a.request.point_count, 0.0);
    const Status status = runtime.evaluate(a.request, output);
    if (!status) return raise_corvesta_error(status.error());
    PyRef values = to_python(output);
    // The list is built before the warnings go out, so a failed conversion leaves them queued for
    // a later call.
    if (!values || !deliver_runtime_warnings(runtime)) return {};
    return values;
}

// A list of the floats of values[0 .. count), read where they lie.
PyRef float_list(const double* values, std::uint64_t count) {
    // The new list starts with null slots. Returning early from the loop is fine, because a list
    // can be freed with slots still unset, but it must not reach Python code before the loop has
    // filled it.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return {};
    for (std::uint64_t i = 0; i < count; ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) return {};
        // Takes over the reference to `item` and does not release an old entry, which suits a
        // fresh list whose slots are null.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Turns the core's flat buffer into nested lists indexed by point, helicity and color, and packs
// them with ids, totals and shape into one record. The order matters towards the end: totals are
// computed from the resolved result before its id vectors are moved out.
PyRef evaluate_resolved_points(NativeRuntime& runtime, PyObject* momenta, EvaluationArguments& a) {
    if (a.precision != kSupportedPrecision) return refuse_precision(a.precision);
    const std::uint32_t precision = a.precision;
    // An own copy of the text, taken before the evaluation and moved into the record at the end.
    std::string color_accuracy = engine::runtime_metadata(runtime).color_accuracy;
    if (!read_momenta(runtime, momenta, a)) return {};
    auto resolved = runtime.evaluate_resolved(a.request);
    if (!resolved) return raise_corvesta_error(resolved.error());
    const std::uint64_t h = resolved->helicity_ids.size();
    const std::uint64_t c = resolved->color_ids.size();
    // The product is the number of values per point. It is checked because a wrapped product could
    // pass the divisibility test below and give a wrong layout.
    const auto shape = checked_mul(h, c);
    if (!shape) return raise_corvesta_error(CorvestaError::evaluation("resolved shape overflow"));
    const std::uint64_t block = *shape;
    // The zero test must come first, since it protects the remainder here and the division below.
    // With 2 helicities and 3 colors a block is 6: 12 values make two points, 13 are refused.
    if (block == 0 || resolved->values.size() % block != 0)
        return raise_corvesta_error(CorvestaError::evaluation("resolved value buffer does not match its shape"));

    const std::size_t chunks = resolved->values.size() / block;
    PyRef values = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(chunks)));
    if (!values) return {};
    // One pointer walks the whole buffer and moves on by `c` after each row. With h = 2 and c = 3,
    // point 0 reads from offsets 0 and 3 and point 1 from 6 and 9, so the buffer must be ordered
    // by point, then helicity, then color.
    const double* next = resolved->values.data();
    for (std::size_t p = 0; p < chunks; ++p) {
        PyRef rows = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(h)));
        if (!rows) return {};
        for (std::uint64_t row = 0; row < h; ++row, next += c) {
            PyRef list = float_list(next, c);
            if (!list) return {};
            // The outer list takes over the row's reference; release() keeps the PyRef from
            // dropping it a second time.
            PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(row), list.release());
        }
        PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(p), rows.release());
    }
    // Needs the resolved result whole, so it stays above the moves that empty its id vectors.
    PyRef totals = to_python(engine::resolved_point_totals(*resolved));
    if (!totals) return {};

    ResolvedEvaluationRecord record;
    record.shape[0] = resolved->point_count;
    record.shape[1] = h;
    record.shape[2] = c;
    // The id vectors are given away here, which is why their sizes were saved in `h` and `c`
    // beforehand.
    record.helicity_ids = std::move(resolved->helicity_ids);
    record.color_ids = std::move(resolved->color_ids);
    record.color_accuracy = std::move(color_accuracy);
    record.values = std::move(values);
    record.totals = std::move(totals);
    record.precision = precision;
    // Last chance to fail before the record object is made: a warning raised as an error drops the
    // values and totals.
    if (!deliver_runtime_warnings(runtime)) return {};
    return make_resolved_evaluation(std::move(record));
}

// ---------------------------------------------------------------------------
// The keyword signatures of the evaluation, profile and benchmark fronts

// The slots a front takes besides `momenta`, helicities, color_flows and
// precision; they sit in signature order: momenta, [repetitions],
// helicities, color_flows, [helicity_by_point, color_flow_by_point],
// precision, [include_values].
enum EvaluationSlots : unsigned { kRepetitionsSlot = 1, kPerPointSlots = 2, kIncludeValuesSlot = 4 };

// Four parameters are common to all fronts: momenta, helicities, color_flows and precision.
// `profile` has the per-point and include_values bits, so 4 + 2 + 1 = 7; `profile_repeated` adds
// repetitions and has 8.
template <unsigned Slots>
constexpr std::size_t kEvaluationParameterCount =
    4 + ((Slots & kRepetitionsSlot) ? 1 : 0) + ((Slots & kPerPointSlots) ? 2 : 0) +
    ((Slots & kIncludeValuesSlot) ? 1 : 0);

// Builds the table at compile time. The number of entries written must equal
// kEvaluationParameterCount for the same bits: one too many would index past the array and fail to
// compile, one too few would leave an entry with a null name. convert_evaluation_arguments reads
// the slots in this same order.
template <unsigned Slots>
constexpr std::array<Parameter, kEvaluationParameterCount<Slots>> evaluation_parameters() {
    std::array<Parameter, kEvaluationParameterCount<Slots>> p{};
    std::size_t i = 0;
    p[i++] = {"momenta", true, false};
    // The one optional slot that is required and may be positional; it directly follows the
    // momenta, so `profile_repeated(p, 100)` works. The remaining parameters are keyword-only.
    if (Slots & kRepetitionsSlot) p[i++] = {"repetitions", true, false};
    p[i++] = {"helicities", false, true};
    p[i++] = {"color_flows", false, true};
    if (Slots & kPerPointSlots) {
        p[i++] = {"helicity_by_point", false, true};
        p[i++] = {"color_flow_by_point", false, true};
    }
    p[i++] = {"precision", false, true};
    if (Slots & kIncludeValuesSlot) p[i++] = {"include_values", false, true};
    return p;
}

// Each set has to agree with the signature text of its method in kRuntimeMethods, which is what
// Python shows in help(); nothing checks the two against each other.
constexpr unsigned kEvaluateSlots = kPerPointSlots;
// No extra slots: the resolved fronts take no per-point lists, and the request's per-point views
// stay absent.
constexpr unsigned kEvaluateResolvedSlots = 0;
constexpr unsigned kProfileSlots = kPerPointSlots | kIncludeValuesSlot;
constexpr unsigned kProfileRepeatedSlots = kRepetitionsSlot | kPerPointSlots | kIncludeValuesSlot;
constexpr unsigned kBenchmarkSlots = kRepetitionsSlot | kPerPointSlots;
// Has no per-point slots, unlike the other repeated fronts.
constexpr unsigned kArenaSlots = kRepetitionsSlot | kIncludeValuesSlot;

// Null stands for an argument that was not given. An explicit None is not a default and goes to
// convert_u32.
std::optional<std::uint32_t> precision_or_default(PyObject* object) {
    if (object == nullptr) return kSupportedPrecision;
    return convert_u32(object, "precision");
}

// Follows the same rule as the precision: only an absent argument gives the default, false.
std::optional<bool> include_values_or_default(PyObject* object) {
    if (object == nullptr) return false;
    return convert_bool(object, "include_values");
}

// The outer optional says whether the conversion worked, the inner one whether a list was given.
// An absent argument therefore returns true and stores an absent list, while a failure leaves
// `out` as it was.
bool convert_ids_into(PyObject* object, const char* name, OptionalIds& out) {
    auto ids = convert_id_list(object, name);
    if (!ids) return false;
    out = std::move(*ids);
    return true;
}

// The list is moved into the caller's storage before the view is made. A view of the local
// `indices` would point into an object that ends with this function.
bool convert_indices_into(PyObject* object, const char* name, OptionalIndices& storage,
                          std::optional<std::span<const std::uint32_t>>& view) {
    auto indices = convert_index_list(object, name);
    if (!indices) return false;
    storage = std::move(*indices);
    view = index_view(storage);
    return true;
}

// Converts bound[1..] of a front with these slots, in signature order; the
// momenta (bound[0]) wait for the front's precision check.
template <unsigned Slots>
bool convert_evaluation_arguments(PyObject* const* bound, EvaluationArguments& out) {
    // Steps through the slots in the order evaluation_parameters laid them out. For
    // `profile_repeated` that is repetitions 1, helicities 2, color_flows 3, helicity_by_point 4,
    // color_flow_by_point 5, precision 6, include_values 7. A new slot must go in at the same
    // place in both functions.
    std::size_t next = 1;
    if constexpr ((Slots & kRepetitionsSlot) != 0) {
        // The parameter is required, so parsing has already refused a call without it and the slot
        // is not null here.
        const auto repetitions = convert_u64(bound[next++], "repetitions");
        if (!repetitions) return false;
        out.repetitions = *repetitions;
    }
    if (!convert_ids_into(bound[next++], "helicities", out.request.helicities)) return false;
    if (!convert_ids_into(bound[next++], "color_flows", out.request.color_flows)) return false;
    if constexpr ((Slots & kPerPointSlots) != 0) {
        if (!convert_indices_into(bound[next++], "helicity_by_point", out.helicity_by_point,
                                  out.request.helicity_by_point))
            return false;
        if (!convert_indices_into(bound[next++], "color_flow_by_point", out.color_flow_by_point,
                                  out.request.color_flow_by_point))
            return false;
    }
    const auto precision = precision_or_default(bound[next++]);
    if (!precision) return false;
    out.precision = *precision;
    if constexpr ((Slots & kIncludeValuesSlot) != 0) {
        // The last slot of the signature, hence no further step of `next`; a parameter added after
        // it needs the increment.
        const auto include = include_values_or_default(bound[next]);
        if (!include) return false;
        out.include_values = *include;
    }
    return true;
}

// Parses and converts a front's arguments, then runs `body(runtime,
// arguments)` under an exclusive borrow.
template <unsigned Slots, class Body>
PyObject* evaluation_front(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Body&& body) {
    // One table per set of slots, with static storage, so that its size can serve as the array
    // bound below.
    static constexpr auto kParameters = evaluation_parameters<Slots>();
    PyObject* bound[kParameters.size()];
    if (!parse_arguments(function, kParameters, args, nargs, kwnames, bound)) return nullptr;
    // Parsing comes before the borrow, so a call with an unknown keyword fails without touching
    // the runtime. The conversions run inside it because the momenta need the runtime's leg count.
    return with_runtime(self, BorrowKind::Exclusive, [&](NativeRuntime& runtime) -> PyRef {
        // Lives on the stack of the body, so the request's views and the reference to the momenta
        // array end when the body returns, before the borrow does.
        EvaluationArguments arguments;
        if (!convert_evaluation_arguments<Slots>(bound, arguments)) return {};
        return body(runtime, bound[0], arguments);
    });
}

// ---------------------------------------------------------------------------
// Evaluation fronts

PyObject* runtime_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return evaluation_front<kEvaluateSlots>("evaluate", self, args, nargs, kwnames, evaluate_points);
}

// Both parameters are required and may be positional; there is no default precision here.
constexpr Parameter kEvaluateWithPrecParameters[] = {
    {"momenta", true, false},
    {"decimal_digit_precision", true, false},
};

// The same body as `evaluate`, without selectors. The digits are an ordinary precision to that
// body: 16 is evaluated, and another number gets the compatibility error of refuse_precision.
PyObject* runtime_evaluate_with_prec(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[std::size(kEvaluateWithPrecParameters)];
    if (!parse_arguments("evaluate_with_prec", kEvaluateWithPrecParameters, args, nargs, kwnames, bound))
        return nullptr;
    return with_runtime(self, BorrowKind::Exclusive, [&](NativeRuntime& runtime) -> PyRef {
        const auto precision = convert_u32(bound[1], "decimal_digit_precision");
        if (!precision) return {};
        EvaluationArguments arguments;
        arguments.precision = *precision;
        return evaluate_points(runtime, bound[0], arguments);
    });
}

PyObject* runtime_evaluate_resolved(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return evaluation_front<kEvaluateResolvedSlots>("evaluate_resolved", self, args, nargs, kwnames,
                                                    evaluate_resolved_points);
}

// The selectors may be positional here, while `evaluate_resolved` takes them by keyword only. This
// table is therefore written by hand and not made by evaluation_parameters.
constexpr Parameter kEvaluateResolvedWithPrecParameters[] = {
    {"momenta", true, false},
    {"decimal_digit_precision", true, false},
    {"helicities", false, false},
    {"color_flows", false, false},
};

PyObject* runtime_evaluate_resolved_with_prec(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    PyObject* bound[std::size(kEvaluateResolvedWithPrecParameters)];
    if (!parse_arguments("evaluate_resolved_with_prec", kEvaluateResolvedWithPrecParameters, args, nargs, kwnames,
                         bound))
        return nullptr;
    return with_runtime(self, BorrowKind::Exclusive, [&](NativeRuntime& runtime) -> PyRef {
        const auto precision = convert_u32(bound[1], "decimal_digit_precision");
        if (!precision) return {};
        EvaluationArguments arguments;
        arguments.precision = *precision;
        // An omitted selector has a null slot, which converts to an absent list and counts as
        // success.
        if (!convert_ids_into(bound[2], "helicities", arguments.request.helicities)) return {};
        if (!convert_ids_into(bound[3], "color_flows", arguments.request.color_flows)) return {};
        return evaluate_resolved_points(runtime, bound[0], arguments);
    });
}

// ---------------------------------------------------------------------------
// Profiles and the benchmark

// The caller's keys after the report's: the execution mode, then on request
// the values.
bool finish_profile_dict(NativeRuntime& runtime, PyObject* dict, const std::vector<double>& values,
                         bool include_values) {
    // The values are converted only on request, so a large batch costs no list of floats by
    // default.
    if (!set_item(dict, "execution_mode", to_python(engine::runtime_metadata(runtime).execution_mode))) return false;
    return !include_values || set_item(dict, "values", to_python(values));
}

// Shared by the single and the repeated profile. `measure` runs the core and returns its outcome;
// `repeated` decides only how the points are counted in the report.
template <class Measure>
PyRef profile_body(NativeRuntime& runtime, PyObject* momenta, EvaluationArguments& arguments, bool repeated,
                   Measure&& measure) {
    if (arguments.precision != kSupportedPrecision) return refuse_precision(arguments.precision);
    if (!read_momenta(runtime, momenta, arguments)) return {};
    Result<engine::ProfileOutcome> outcome = measure(arguments.request);
    if (!outcome) return raise_corvesta_error(outcome.error());
    std::uint64_t points = arguments.request.point_count;
    if (repeated) {
        // The report covers all runs together: 10 points repeated 5 times count as 50. The product
        // is checked after the measurement, and an overflow becomes a ValueError without a
        // dictionary.
        const auto repeated_points = checked_mul(points, arguments.repetitions);
        if (!repeated_points) {
            PyErr_SetString(PyExc_ValueError, "profile point count overflowed");
            return {};
        }
        points = *repeated_points;
    }
    PyRef dict = build_profile_dict(outcome->report, points);
    if (!dict || !finish_profile_dict(runtime, dict.get(), outcome->values, arguments.include_values)) return {};
    // The dictionary is complete by now; a warning raised as an error still discards it.
    if (!deliver_runtime_warnings(runtime)) return {};
    return dict;
}

// A named function rather than a lambda, because `profile` and `evaluate_profile` both pass it on.
PyRef profile_points(NativeRuntime& runtime, PyObject* momenta, EvaluationArguments& a) {
    return profile_body(runtime, momenta, a, false,
                        [&](const engine::EvaluationRequest& request) { return runtime.profile(request); });
}

PyObject* runtime_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return evaluation_front<kProfileSlots>("profile", self, args, nargs, kwnames, profile_points);
}

// Another name for `profile`: the same parameters, body and result.
PyObject* runtime_evaluate_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return evaluation_front<kProfileSlots>("evaluate_profile", self, args, nargs, kwnames, profile_points);
}

// Passes `repeated` as true, so the point count in the report is multiplied by the same
// repetitions that the core was asked to run.
PyObject* runtime_profile_repeated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return evaluation_front<kProfileRepeatedSlots>(
        "profile_repeated", self, args, nargs, kwnames,
        [](NativeRuntime& runtime, PyObject* momenta, EvaluationArguments& a) {
            return profile_body(runtime, momenta, a, true, [&](const engine::EvaluationRequest& request) {
                return runtime.profile_repeated(request, a.repetitions);
            });
        });
}

// Returns the core's seconds as they come, with no dictionary and no values; the signature
// therefore has no include_values.
PyObject* runtime_benchmark(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return evaluation_front<kBenchmarkSlots>(
        "_benchmark_f64_wall_time", self, args, nargs, kwnames,
        [](NativeRuntime& runtime, PyObject* momenta, EvaluationArguments& a) -> PyRef {
            if (a.precision != kSupportedPrecision) return refuse_precision(a.precision);
            if (!read_momenta(runtime, momenta, a)) return {};
            // No warnings are delivered: the queue keeps what the runs queued.
            const auto seconds = runtime.benchmark_f64_wall_time(a.request, a.repetitions);
            if (!seconds) return raise_corvesta_error(seconds.error());
            return to_python(*seconds);
        });
}

// Does not go through profile_body: it calls another core entry and adds keys that describe the
// arena boundary. A change to the shared steps, such as the precision check or the warnings, has
// to be made here as well.
PyObject* runtime_profile_arena(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return evaluation_front<kArenaSlots>(
        "_profile_arena_repeated", self, args, nargs, kwnames,
        [](NativeRuntime& runtime, PyObject* momenta, EvaluationArguments& a) -> PyRef {
            if (a.precision != kSupportedPrecision) return refuse_precision(a.precision);
            if (!read_momenta(runtime, momenta, a)) return {};
            auto outcome = runtime.profile_arena_repeated(a.request, a.repetitions);
            if (!outcome) return raise_corvesta_error(outcome.error());
            // The core has refused a point count that overflows with the repetitions.
            PyRef dict = build_profile_dict(outcome->report, a.repetitions * a.request.point_count);
            if (!dict) return {};
            PyObject* d = dict.get();
            // The chain stops at the first key that cannot be stored, and the partly filled
            // dictionary is released on return. `execution_mode` comes first, as in the other
            // profiles.
            if (!set_item(d, "execution_mode", to_python(engine::runtime_metadata(runtime).execution_mode)) ||
                !set_item(d, "profile_boundary",
                          new_text("warmed-direct-arena-borrowed-input-preallocated-output-v1")) ||
                !set_item(d, "borrowed_flat_input", to_python(true)) ||
                !set_item(d, "preallocated_output", to_python(true)) ||
                !set_item(d, "phase_timing_scope", new_text("coarse-arena-boundary-only-v1")) ||
                !set_item(d, "evaluator_timing_available", to_python(false)))
                return {};
            if (a.include_values && !set_item(d, "values", to_python(outcome->values))) return {};
            if (!deliver_runtime_warnings(runtime)) return {};
            return dict;
        });
}

// ---------------------------------------------------------------------------
// Persistence

constexpr Parameter kPathParameters[] = {{"path", true, false}};

// Runs `operation` with the interpreter lock released, on the calling
// thread; the lock is taken back on every way out before any Python object
// is touched.
template <class Operation>
Status detached(Operation&& operation) {
    // Read while the lock is still held, to be compared once it has been released.
    const std::uint64_t owner = current_thread_identity();
    // From here to the return no Python object may be touched. The destructor takes the lock back
    // after the operation's Status has been made, so that Status must be plain C++ data.
    ReleasedInterpreterLock released;
    if (current_thread_identity() != owner)
        return fail_internal("detached NativeRuntime operation moved away from its owning thread");
    return operation();
}

// Common part of save and load_cache. The path is converted while the interpreter lock is held;
// the lane check and the file work then run without it. The exclusive borrow lasts through the
// whole operation, including the time in which other Python threads can run.
template <class Operation>
PyObject* persistence_method(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, std::string_view lane_message, Operation&& operation) {
    PyObject* bound[1];
    if (!parse_arguments(function, kPathParameters, args, nargs, kwnames, bound)) return nullptr;
    return with_runtime(self, BorrowKind::Exclusive, [&](NativeRuntime& runtime) -> PyRef {
        const auto path = extract_artifact_path(bound[0], "path", NulByte::Refused);
        if (!path) return {};
        // status_result runs after detached has returned and the lock is held again, as it must be
        // for raising the exception or returning None.
        return status_result(detached([&]() -> Status {
            // Tested ahead of the operation, so a runtime of another lane gets the method's own
            // message and the path is not used.
            if (runtime.lane() != engine::ExecutionLane::OnTheFly) return fail_compatibility(lane_message);
            return operation(runtime, *path);
        }));
    });
}

PyObject* runtime_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return persistence_method("save", self, args, nargs, kwnames, "save() requires an on-the-fly runtime",
                              [](NativeRuntime& runtime, const std::filesystem::path& path) -> Status {
                                  return on_the_fly_cache::save_on_the_fly_runtime_cache(runtime, path);
                              });
}

PyObject* runtime_load_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return persistence_method("load_cache", self, args, nargs, kwnames, "load_cache() requires an on-the-fly runtime",
                              [](NativeRuntime& runtime, const std::filesystem::path& path) -> Status {
                                  return on_the_fly_cache::load_on_the_fly_runtime_cache(runtime, path);
                              });
}

// Runs with the interpreter lock held and, unlike save and load_cache, checks no lane itself; a
// refusal can only come from the core's status.
PyObject* runtime_clear(PyObject* self, PyObject*) {
    return with_runtime(self, BorrowKind::Exclusive,
                        [](NativeRuntime& runtime) { return status_result(runtime.clear()); });
}

// ---------------------------------------------------------------------------
// Descriptions, model parameters, warnings

PyObject* runtime_metadata_json(PyObject* self, PyObject*) {
    // A shared borrow is enough for the descriptions, as they are read-only. Methods that evaluate
    // or change the runtime take the exclusive one.
    return with_runtime(self, BorrowKind::Shared,
                        [](NativeRuntime& runtime) { return text_result(engine::metadata_json(runtime)); });
}

PyObject* runtime_physics_json(PyObject* self, PyObject*) {
    return with_runtime(self, BorrowKind::Shared,
                        [](NativeRuntime& runtime) { return text_result(engine::physics_json(runtime)); });
}

PyObject* runtime_exact_state_json(PyObject* self, PyObject*) {
    return with_runtime(self, BorrowKind::Shared,
                        [](NativeRuntime& runtime) { return text_result(engine::exact_runtime_state_json(runtime)); });
}

// The on-the-fly lane's read-only descriptions: None for any other lane.
constexpr Parameter kBenchmarkContextParameters[] = {{"color_flow_ids", false, false}};
constexpr Parameter kSelectorOrdinalsParameters[] = {{"helicity_ids", false, false}, {"color_flow_ids", false, false}};

PyObject* runtime_on_the_fly_benchmark_context_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
    PyObject* bound[1];
    if (!parse_arguments("_on_the_fly_benchmark_context_json", kBenchmarkContextParameters, args, nargs, kwnames,
                         bound))
        return nullptr;
    return with_runtime(self, BorrowKind::Shared, [&](NativeRuntime& runtime) -> PyRef {
        // The omitted argument and None both arrive as an absent list, which is passed on as such
        // and not as an empty selection.
        const auto colors = convert_id_list(bound[0], "color_flow_ids");
        if (!colors) return {};
        return text_result(on_the_fly_load::on_the_fly_benchmark_context_json(runtime, *colors));
    });
}

PyObject* runtime_on_the_fly_selector_ordinals_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
    PyObject* bound[2];
    if (!parse_arguments("_on_the_fly_selector_ordinals_json", kSelectorOrdinalsParameters, args, nargs, kwnames,
                         bound))
        return nullptr;
    return with_runtime(self, BorrowKind::Shared, [&](NativeRuntime& runtime) -> PyRef {
        // Converted in signature order, so when both lists are malformed the error names
        // helicity_ids.
        const auto helicities = convert_id_list(bound[0], "helicity_ids");
        if (!helicities) return {};
        const auto colors = convert_id_list(bound[1], "color_flow_ids");
        if (!colors) return {};
        return text_result(on_the_fly_load::on_the_fly_selector_ordinals_json(runtime, *helicities, *colors));
    });
}

PyObject* runtime_on_the_fly_runtime_state_census_json(PyObject* self, PyObject*) {
    return with_runtime(self, BorrowKind::Shared, [](NativeRuntime& runtime) {
        return text_result(on_the_fly_load::on_the_fly_runtime_state_census_json(runtime));
    });
}

// ---------------------------------------------------------------------------
// The on-the-fly warm-up

constexpr Parameter kWarmUpParameters[] = {
    {"momenta", true, false},         {"helicity_ids", false, false},
    {"color_flow_ids", false, false}, {"progress_callback", false, false},
    {"n_cores", false, true},
};

// The one callback failure of a warm-up call that Python will see: put in
// by the bridge (with the interpreter lock held), taken out by the method
// after the warm-up returned.
struct WarmUpCallbackSlot {
    // The callback fills the slot on the warm-up's reporting thread and the method empties it on
    // its own. Both take the interpreter lock first and this one second; the opposite order in one
    // place could deadlock them.
    std::mutex lock;
    // Also the mark of a filled slot: the method tests only this member. Assigning to the three
    // references can release earlier ones, so it needs the interpreter lock.
    PyRef type;
    PyRef value;
    PyRef traceback;
};

// Nothing for None; the budget, or null with TypeError / ValueError set.
std::optional<std::optional<std::uint64_t>> convert_n_cores(PyObject* object) {
    // The outer optional is success, the inner one the budget: None gives a present outer value
    // holding nothing.
    if (object == nullptr || object == Py_None) return std::optional<std::uint64_t>();
    // bool is a subclass of int in Python, so it is excluded by name; otherwise True would pass as
    // one core.
    if (PyBool_Check(object) || !PyLong_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "n_cores must be a positive integer or None");
        return std::nullopt;
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(object);
    // The largest 64-bit value equals the error mark, so the pending exception decides between
    // them. 2^64 - 1 passes this test, while -1 and 2^64 raise OverflowError and are reported as
    // ValueError below.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "n_cores must be a positive integer fitting the platform's usize");
        return std::nullopt;
    }
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "n_cores must be a positive integer fitting the platform's usize");
        return std::nullopt;
    }
    return std::optional<std::uint64_t>(n);
}

// One event to the Python callback: called on the warm-up's reporting thread
// without the interpreter lock, takes it for the call. A failure at the last
// event only reaches the unraisable hook; any other is kept in the slot and
// answered with an error, so that a cancellable event stops the warm-up.
Result<on_the_fly::WarmUpAnswer> invoke_warm_up_progress_callback(PyObject* callback, WarmUpCallbackSlot& slot,
                                                                  const on_the_fly::WarmUpProgressEvent& event) {
    // Made before the interpreter lock is taken, since it is plain C++ work. A failure here
    // returns an error without filling the slot, so the method reports the warm-up's own result.
    std::string text;
    try {
        text = on_the_fly_load::warm_up_progress_event_json(event);
    } catch (const std::exception& e) {
        return fail_serialization(fmt::format("could not serialize on-the-fly warm-up progress event: {}", e.what()));
    }
    // True for one event only, the end of the first-evaluation stage. Both parts matter: the start
    // of that stage and the ends of others do not count as last.
    const bool last =
        event.kind == on_the_fly::WarmUpEventKind::End && event.stage == on_the_fly::WarmUpStage::FirstEvaluation;
    // Waits until the lock is free. The warm-up method must therefore have released it, or this
    // thread and the one waiting for the warm-up would block each other.
    const PyGILState_STATE gil = PyGILState_Ensure();
    Result<on_the_fly::WarmUpAnswer> answer = on_the_fly::WarmUpAnswer::Continue;
    bool wrong_type = false;
    bool failed = false;
    {
        // The enclosing braces end both references while the interpreter lock is still held; at
        // function scope they would be released after PyGILState_Release.
        PyRef argument = new_text(text);
        PyRef returned = argument ? PyRef::steal(PyObject_CallOneArg(callback, argument.get())) : PyRef();
        // Null covers both a text object that could not be made and a callback that raised. Either
        // way an exception is pending.
        if (!returned) {
            failed = true;
        } else if (returned.get() == Py_None) {
            answer = on_the_fly::WarmUpAnswer::Continue;
        } else if (Py_IS_TYPE(returned.get(), &PyBool_Type)) {
            // False asks the warm-up to stop, True and None let it go on. The type test is exact,
            // so 0 and 1 are refused like other foreign types.
            answer = returned.get() == Py_True ? on_the_fly::WarmUpAnswer::Continue : on_the_fly::WarmUpAnswer::Stop;
        } else {
            // Sets a real exception, so the failure handling below finds one pending for a wrong
            // return type as well as for a raised error.
            PyErr_SetString(PyExc_TypeError, "on-the-fly warm-up progress callback must return bool or None");
            failed = wrong_type = true;
        }
    }
    if (failed) {
        if (last) {
            // Reports and clears the pending exception. The slot stays empty and the answer is
            // Continue, so the method still returns its result.
            PyErr_WriteUnraisable(callback);
            answer = on_the_fly::WarmUpAnswer::Continue;
        } else {
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            // Moves the pending exception into the three pointers, which this code now owns, and
            // clears the indicator. The slot takes them over below.
            PyErr_Fetch(&type, &value, &traceback);
            // Makes `value` an instance of the exception type, so that str() below gives the
            // message: ValueError("bad grid") is described as "bad grid".
            PyErr_NormalizeException(&type, &value, &traceback);
            std::string described = "unknown error";
            if (value != nullptr) {
                if (PyRef str = PyRef::steal(PyObject_Str(value)); str) {
                    if (std::optional<std::string> utf8 = utf8_of(str.get())) described = std::move(*utf8);
                }
                // str() on a user's exception can itself raise. That second error is dropped here,
                // the text stays "unknown error", and the first exception is still kept for the
                // slot.
                PyErr_Clear();
            }
            {
                const std::lock_guard<std::mutex> guard(slot.lock);
                // Each reference changes hands without a new count. A later failure of the same
                // warm-up replaces an earlier one.
                slot.type = PyRef::steal(type);
                slot.value = PyRef::steal(value);
                slot.traceback = PyRef::steal(traceback);
            }
            // This answer tells the warm-up to stop and why; what Python raises in the end is the
            // exception in the slot.
            if (wrong_type)
                answer = fail_invalid_argument("on-the-fly warm-up progress callback must return bool or None");
            else answer = fail_evaluation(fmt::format("on-the-fly warm-up progress callback failed: {}", described));
        }
    }
    // From here on only C++ data is left: the answer and the strings.
    PyGILState_Release(gil);
    return answer;
}

PyObject* runtime_on_the_fly_warm_up(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[std::size(kWarmUpParameters)];
    if (!parse_arguments("_on_the_fly_warm_up_f64_json", kWarmUpParameters, args, nargs, kwnames, bound))
        return nullptr;
    // The exclusive borrow is held for the whole warm-up, even while the interpreter lock is
    // released and the callback runs.
    return with_runtime(self, BorrowKind::Exclusive, [&](NativeRuntime& runtime) -> PyRef {
        const auto helicities = convert_id_list(bound[1], "helicity_ids");
        if (!helicities) return {};
        const auto colors = convert_id_list(bound[2], "color_flow_ids");
        if (!colors) return {};
        PyRef callback;
        // An own reference, because the observer keeps only a bare pointer and the callback must
        // stay alive while other Python code can run.
        if (bound[3] != nullptr && bound[3] != Py_None) callback = PyRef::borrow(bound[3]);
        const auto n_cores = convert_n_cores(bound[4]);
        if (!n_cores) return {};
        const auto input = extract_momenta(bound[0], runtime.external_leg_count());
        if (!input) return {};
        if (input->point_count() != 1) {
            PyErr_Format(PyExc_ValueError, "on-the-fly warm_up requires exactly one phase-space point, received %llu",
                         static_cast<unsigned long long>(input->point_count()));
            return {};
        }
        // A copy, unlike in the evaluation fronts. Reading an array in place relies on the
        // interpreter lock being held, and the warm-up releases it, so another thread could write
        // to the array meanwhile.
        const std::vector<double> point(input->values().begin(), input->values().end());
        // Tested after the momenta, so a wrong point count is reported before a callback that
        // cannot be called.
        if (callback && PyCallable_Check(callback.get()) == 0) {
            PyErr_SetString(PyExc_TypeError, "on-the-fly warm_up progress_callback must be callable or None");
            return {};
        }
        // The observer refers to this local, so no event may be delivered after warm_up_on_the_fly
        // has returned.
        WarmUpCallbackSlot slot;
        on_the_fly_load::WarmUpCallback observer;
        if (callback)
            observer = [target = callback.get(), &slot](const on_the_fly::WarmUpProgressEvent& event) {
                // The observer captures a bare pointer and not a PyRef, since copying or
                // destroying a counted reference without the interpreter lock would corrupt the
                // count. `callback` above owns the object.
                return invoke_warm_up_progress_callback(target, slot, event);
            };
        // Needs some value before the run. This error remains only if detached refuses to start
        // the operation, and then the error in `ran` is raised first.
        Result<on_the_fly_load::OnTheFlyWarmUpResult> result = fail_internal("on-the-fly warm-up did not run");
        // detached can return nothing but a Status, so the warm-up's result comes out through the
        // captured variable and the lambda itself reports success.
        const Status ran = detached([&]() -> Status {
            result = on_the_fly_load::warm_up_on_the_fly(runtime, point, *helicities, *colors, *n_cores,
                                                         std::move(observer));
            return {};
        });
        {
            const std::lock_guard<std::mutex> guard(slot.lock);
            // Looked at before the core's result, so that the caller gets the callback's own
            // exception: a KeyError raised there arrives as that KeyError with its traceback, not
            // as the core's description of it.
            if (slot.type) {
                // PyErr_Restore takes ownership of all three references, hence release(); the slot
                // is empty afterwards.
                PyErr_Restore(slot.type.release(), slot.value.release(), slot.traceback.release());
                return {};
            }
        }
        if (!ran) return raise_corvesta_error(ran.error());
        if (!result) return raise_corvesta_error(result.error());
        return new_text(on_the_fly_load::warm_up_result_json(*result));
    });
}

constexpr Parameter kSetModelParameterParameters[] = {{"name", true, false}, {"value", true, false}};

PyObject* runtime_set_model_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[2];
    if (!parse_arguments("set_model_parameter", kSetModelParameterParameters, args, nargs, kwnames, bound))
        return nullptr;
    return with_runtime(self, BorrowKind::Exclusive, [&](NativeRuntime& runtime) -> PyRef {
        // The name comes first because the conversion of the value takes it as an argument.
        const auto name = convert_text(bound[0], "name");
        if (!name) return {};
        const auto value = extract_model_parameter_value(bound[1], *name);
        if (!value) return {};
        // The pair holds the real part first and the imaginary part second; a plain number such as
        // 1.5 arrives as 1.5 and 0.
        return status_result(engine::set_model_parameter(runtime, *name, value->first, value->second));
    });
}

constexpr Parameter kSetModelParametersParameters[] = {{"mapping", true, false}};

// Uses the same conversion and core call as the `model_parameters` argument of the constructor,
// except that None is not skipped here and goes to the conversion. The mapping is read completely
// before the runtime is touched, so a malformed entry changes nothing.
PyObject* runtime_set_model_parameters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1];
    if (!parse_arguments("set_model_parameters", kSetModelParametersParameters, args, nargs, kwnames, bound))
        return nullptr;
    return with_runtime(self, BorrowKind::Exclusive, [&](NativeRuntime& runtime) -> PyRef {
        const auto update = extract_model_parameter_mapping(bound[0]);
        if (!update) return {};
        return status_result(engine::set_model_parameters(runtime, *update));
    });
}

// Takes the exclusive borrow, because it changes the runtime even though it returns only None.
PyObject* runtime_mute_warnings(PyObject* self, PyObject*) {
    return with_runtime(self, BorrowKind::Exclusive, [](NativeRuntime& runtime) {
        runtime.mute_warnings(true);
        return none();
    });
}

PyObject* runtime_unmute_warnings(PyObject* self, PyObject*) {
    return with_runtime(self, BorrowKind::Exclusive, [](NativeRuntime& runtime) {
        runtime.mute_warnings(false);
        return none();
    });
}

// Hands the queued texts to the caller as a list without calling `warnings.warn`. This is also the
// way to fetch what `_benchmark_f64_wall_time` left in the queue.
PyObject* runtime_take_warnings(PyObject* self, PyObject*) {
    return with_runtime(self, BorrowKind::Exclusive, [](NativeRuntime& runtime) {
        // Emptied before any object is made, so a failure below loses the
        // texts instead of handing them out twice.
        const std::vector<std::string> texts = runtime.take_warnings();
        return to_python(texts);
    });
}

// ---------------------------------------------------------------------------
// Getters

PyObject* runtime_process(PyObject* self, void*) {
    return with_runtime(self, BorrowKind::Shared,
                        [](NativeRuntime& runtime) { return to_python(engine::runtime_metadata(runtime).process); });
}

PyObject* runtime_artifact_id(PyObject* self, void*) {
    return with_runtime(self, BorrowKind::Shared,
                        [](NativeRuntime& runtime) { return to_python(runtime.identity().artifact_id); });
}

// The Python attribute `process_id` is the metadata's `process_key`; `process` is a separate
// field.
PyObject* runtime_process_id(PyObject* self, void*) {
    return with_runtime(self, BorrowKind::Shared, [](NativeRuntime& runtime) {
        return to_python(engine::runtime_metadata(runtime).process_key);
    });
}

PyObject* runtime_color_accuracy(PyObject* self, void*) {
    return with_runtime(self, BorrowKind::Shared, [](NativeRuntime& runtime) {
        return to_python(engine::runtime_metadata(runtime).color_accuracy);
    });
}

PyObject* runtime_physics(PyObject* self, void*) {
    return with_runtime(self, BorrowKind::Shared, [](NativeRuntime& runtime) -> PyRef {
        // The result wraps a handle to the physics, hence the two dereferences below: the first
        // opens the result, which must have been tested, the second follows the handle.
        auto physics = runtime.process_physics();
        if (!physics) return raise_corvesta_error(physics.error());
        return make_process_physics(**physics);
    });
}

// The null setters make all five attributes read-only, so assigning to one raises AttributeError.
// The null entry ends the table.
PyGetSetDef kRuntimeGetters[] = {
    {"process", runtime_process, nullptr, nullptr, nullptr},
    {"artifact_id", runtime_artifact_id, nullptr, nullptr, nullptr},
    {"process_id", runtime_process_id, nullptr, nullptr, nullptr},
    {"color_accuracy", runtime_color_accuracy, nullptr, nullptr, nullptr},
    {"physics", runtime_physics, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The method table has one function type, but fast-call functions take more arguments. The step
// through `void (*)()` avoids the compiler's warning about mismatched function types; the
// interpreter picks the real signature from the flags, so an entry made with as_method needs
// kFastKeywords.
template <class F>
PyCFunction as_method(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Selects the signature (self, args, nargs, kwnames), where the keyword values follow the
// positional ones in `args` and `kwnames` holds their names or is null.
constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// In the order of the class's method table; the on-the-fly lane's methods
// join at their places with that lane.
PyMethodDef kRuntimeMethods[] = {
    {"load", as_method(runtime_load), kFastKeywords | METH_STATIC,
     "load(artifact, *, process=None, model_parameters=None, mute_warnings=False)\n--\n\n"},
    {"metadata_json", runtime_metadata_json, METH_NOARGS, "metadata_json($self)\n--\n\n"},
    {"save", as_method(runtime_save), kFastKeywords, "save($self, path)\n--\n\n"},
    {"load_cache", as_method(runtime_load_cache), kFastKeywords, "load_cache($self, path)\n--\n\n"},
    {"_on_the_fly_benchmark_context_json", as_method(runtime_on_the_fly_benchmark_context_json), kFastKeywords,
     "_on_the_fly_benchmark_context_json($self, color_flow_ids=None)\n--\n\n"},
    {"_on_the_fly_selector_ordinals_json", as_method(runtime_on_the_fly_selector_ordinals_json), kFastKeywords,
     "_on_the_fly_selector_ordinals_json($self, helicity_ids=None, color_flow_ids=None)\n--\n\n"},
    {"_on_the_fly_runtime_state_census_json", runtime_on_the_fly_runtime_state_census_json, METH_NOARGS,
     "_on_the_fly_runtime_state_census_json($self)\n--\n\n"
     "Private read-only production introspection of retained compact OTF state."},
    {"_on_the_fly_warm_up_f64_json", as_method(runtime_on_the_fly_warm_up), kFastKeywords,
     "_on_the_fly_warm_up_f64_json($self, momenta, helicity_ids=None, color_flow_ids=None, progress_callback=None, *, "
     "n_cores=None)\n--\n\n"},
    {"physics_json", runtime_physics_json, METH_NOARGS, "physics_json($self)\n--\n\n"},
    {"_exact_runtime_state_json", runtime_exact_state_json, METH_NOARGS, "_exact_runtime_state_json($self)\n--\n\n"},
    {"evaluate", as_method(runtime_evaluate), kFastKeywords,
     "evaluate($self, momenta, *, helicities=None, color_flows=None, helicity_by_point=None, "
     "color_flow_by_point=None, precision=16)\n--\n\n"},
    {"_benchmark_f64_wall_time", as_method(runtime_benchmark), kFastKeywords,
     "_benchmark_f64_wall_time($self, momenta, repetitions, *, helicities=None, color_flows=None, "
     "helicity_by_point=None, color_flow_by_point=None, precision=16)\n--\n\n"},
    {"_profile_arena_repeated", as_method(runtime_profile_arena), kFastKeywords,
     "_profile_arena_repeated($self, momenta, repetitions, *, helicities=None, color_flows=None, precision=16, "
     "include_values=False)\n--\n\n"},
    {"profile", as_method(runtime_profile), kFastKeywords,
     "profile($self, momenta, *, helicities=None, color_flows=None, helicity_by_point=None, "
     "color_flow_by_point=None, precision=16, include_values=False)\n--\n\n"},
    {"profile_repeated", as_method(runtime_profile_repeated), kFastKeywords,
     "profile_repeated($self, momenta, repetitions, *, helicities=None, color_flows=None, helicity_by_point=None, "
     "color_flow_by_point=None, precision=16, include_values=False)\n--\n\n"},
    {"evaluate_profile", as_method(runtime_evaluate_profile), kFastKeywords,
     "evaluate_profile($self, momenta, *, helicities=None, color_flows=None, helicity_by_point=None, "
     "color_flow_by_point=None, precision=16, include_values=False)\n--\n\n"},
    {"evaluate_resolved", as_method(runtime_evaluate_resolved), kFastKeywords,
     "evaluate_resolved($self, momenta, *, helicities=None, color_flows=None, precision=16)\n--\n\n"},
    {"evaluate_with_prec", as_method(runtime_evaluate_with_prec), kFastKeywords,
     "evaluate_with_prec($self, momenta, decimal_digit_precision)\n--\n\n"},
    {"evaluate_resolved_with_prec", as_method(runtime_evaluate_resolved_with_prec), kFastKeywords,
     "evaluate_resolved_with_prec($self, momenta, decimal_digit_precision, helicities=None, "
     "color_flows=None)\n--\n\n"},
    {"set_model_parameters", as_method(runtime_set_model_parameters), kFastKeywords,
     "set_model_parameters($self, mapping)\n--\n\n"},
    {"clear", runtime_clear, METH_NOARGS, "clear($self)\n--\n\n"},
    {"set_model_parameter", as_method(runtime_set_model_parameter), kFastKeywords,
     "set_model_parameter($self, name, value)\n--\n\n"},
    {"mute_warnings", runtime_mute_warnings, METH_NOARGS, "mute_warnings($self)\n--\n\n"},
    {"unmute_warnings", runtime_unmute_warnings, METH_NOARGS, "unmute_warnings($self)\n--\n\n"},
    {"take_warnings", runtime_take_warnings, METH_NOARGS, "take_warnings($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The deallocator is instantiated for the same box type and name that with_runtime borrows with;
// the three places must change together. The zero entry ends the list.
PyType_Slot kRuntimeSlots[] = {
    {Py_tp_new, slot_function(&runtime_new)},
    {Py_tp_dealloc, slot_function(&dealloc_thread_bound_instance<RuntimeBox, kRuntimeName>)},
    {Py_tp_getset, kRuntimeGetters},
    {Py_tp_methods, kRuntimeMethods},
    {Py_tp_doc,
     const_cast<char*>("Runtime(artifact, *, process=None, model_parameters=None, mute_warnings=False)\n--\n\n")},
    {0, nullptr},
};

// The instance size is that of the thread-bound wrapper around a RuntimeBox.
// Py_TPFLAGS_IMMUTABLETYPE stops Python code from setting attributes on the class, and leaving out
// Py_TPFLAGS_BASETYPE bars subclasses, on which runtime_new relies.
PyType_Spec kRuntimeSpec = {
    "pyvorantel._corvesta.Runtime",
    kThreadBoundInstanceSize<RuntimeBox>,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kRuntimeSlots,
};

// constinit guarantees initialization at compile time, so the object is ready however early
// runtime_type is called.
constinit ProcessWideObject runtime_class;

}  // namespace

PyTypeObject* runtime_type() { return create_value_class(runtime_class, kRuntimeSpec); }

// Takes ownership of the runtime. If the class cannot be created, the unique_ptr destroys the
// runtime on return and the caller gets an empty reference.
PyRef wrap_runtime(std::unique_ptr<engine::NativeRuntime> runtime) {
    PyTypeObject* type = runtime_type();
    if (type == nullptr) return {};
    return PyRef::steal(new_thread_bound_instance(type, std::move(runtime)));
}

}  // namespace corvesta::python
