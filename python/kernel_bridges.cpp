/*
 * Offers the kernel-pack preflight to Python and hands its one method record to the module. The
 * two arguments become filesystem paths, the core checks the pack they name, and the count it
 * returns becomes a Python int. A bad argument stops the call before the core runs, and a core
 * error is raised through raise_corvesta_error.
 */
#include "python/kernel_bridges.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/engine/eager_v3_manifest/eager_v3_preflight.hpp"
#include "python/errors.hpp"
#include "python/path_argument.hpp"

namespace corvesta::python {
namespace {

PyObject* preflight_eager_kernel_pack(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"manifest_path", "payload_root", nullptr};
        PyObject* manifest_object = nullptr;
        PyObject* root_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_preflight_eager_kernel_pack", const_cast<char**>(keywords),
                                         &manifest_object, &root_object))
            return nullptr;
        // The paths convert one after the other, so when both are bad the error raised is the
        // manifest's.
        const auto manifest = path_argument(manifest_object, "manifest_path", BytesPath::Refused);
        if (!manifest) return nullptr;
        const auto root = path_argument(root_object, "payload_root", BytesPath::Refused);
        if (!root) return nullptr;
        const Result<std::uint64_t> count = eager_v3::preflight_prepared_kernel_pack(*manifest, *root);
        if (!count) return raise_corvesta_error(count.error());
        // The unsigned conversion keeps the whole 64-bit range; a signed one would turn counts
        // from 2^63 up negative.
        return PyLong_FromUnsignedLongLong(*count);
    });
}

PyMethodDef kKernelBridgeFunctions[] = {
    {"_preflight_eager_kernel_pack",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(preflight_eager_kernel_pack)),
     METH_VARARGS | METH_KEYWORDS, "_preflight_eager_kernel_pack(manifest_path, payload_root)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> kernel_bridge_functions() noexcept { return kKernelBridgeFunctions; }

}  // namespace corvesta::python
