#include "python/recurrence_bootstrap.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/recurrence_bootstrap/image_builder.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace corvesta::python {
namespace {

// The bytes of a `bytes` argument (a subclass is accepted), borrowed; any
// other object is a TypeError naming the parameter.
std::optional<std::span<const std::uint8_t>> bytes_argument(PyObject* value, const char* name) {
    if (!PyBytes_Check(value)) {
        PyErr_Format(PyExc_TypeError, "_build_recurrence_bootstrap_v1() argument '%s' must be bytes, not %.200s", name,
                     Py_TYPE(value)->tp_name);
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
}

PyObject* build_recurrence_bootstrap_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"context_json", "execution_json", "physics_json", nullptr};
        PyObject* objects[3] = {nullptr, nullptr, nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_build_recurrence_bootstrap_v1",
                                         const_cast<char**>(keywords), &objects[0], &objects[1], &objects[2]))
            return nullptr;
        std::span<const std::uint8_t> inputs[3];
        for (int i = 0; i < 3; ++i) {
            const auto b = bytes_argument(objects[i], keywords[i]);
            if (!b) return nullptr;
            inputs[i] = *b;
        }
        // The argument objects stay referenced by the call's tuple and dict,
        // and bytes are immutable, so the borrowed spans stay valid while the
        // lock is released for the file work.
        std::optional<Result<std::vector<std::uint8_t>>> image;
        {
            ReleasedInterpreterLock unlocked;
            image = recurrence_bootstrap::build_recurrence_bootstrap_image(inputs[0], inputs[1], inputs[2]);
        }
        if (!*image) return raise_corvesta_error(image->error());
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>((*image)->data()),
                                         static_cast<Py_ssize_t>((*image)->size()));
    });
}

PyMethodDef kRecurrenceBootstrapFunctions[] = {
    {"_build_recurrence_bootstrap_v1",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_recurrence_bootstrap_v1)),
     METH_VARARGS | METH_KEYWORDS,
     "_build_recurrence_bootstrap_v1(context_json, execution_json, physics_json)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> recurrence_bootstrap_functions() noexcept { return kRecurrenceBootstrapFunctions; }

}  // namespace corvesta::python
