/*
 * Turns Python arguments into C++ buffers, runs the seed core on them, and turns the outcome back
 * into bytes or str. Both build functions fill a SeedArguments and share build_released; one takes
 * a single projection and returns one bytes object, the other takes an iterable and returns a
 * list. The inspect function follows the same steps with one payload and returns text. Copying has
 * to come first, because the core runs without the interpreter lock, when Python objects must not
 * be touched.
 */
#include "python/on_the_fly_seeds.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "core/recurrence/on_the_fly/seed_builder/seed_builder.hpp"
#include "core/recurrence/on_the_fly/seed_identity.hpp"
#include "python/errors.hpp"

namespace corvesta::python {
namespace {

using SeedPayloads = std::vector<std::vector<std::uint8_t>>;

// A bytes object (or a subclass) copied; bytearray and memoryview refused.
bool copy_bytes(PyObject* object, const char* name, std::vector<std::uint8_t>& out) {
    if (!PyBytes_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be bytes, not %.200s", name, Py_TYPE(object)->tp_name);
        note_parameter(name);
        return false;
    }
    // The length comes from the object and not from a terminator, so zero bytes inside the data
    // are kept, and an empty bytes object gives an empty vector.
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    out.assign(data, data + PyBytes_GET_SIZE(object));
    return true;
}

// Copies the UTF-8 form of a str into out, or returns false with a TypeError set and out
// unchanged. The size counts bytes, not characters: a str holding one é gives 2.
bool copy_text(PyObject* object, const char* name, std::string& out) {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %.200s", name, Py_TYPE(object)->tp_name);
        note_parameter(name);
        return false;
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object and lives only as long as it does, so the text is
    // copied below.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        // A str that has no UTF-8 form (a lone surrogate) is a conversion
        // failure like a wrong type, not an encoding error of ours.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a str encodable as UTF-8", name);
        note_parameter(name);
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

// Views the bytes without copying or checking their encoding. The vector must outlive the view and
// must not be resized while it is in use.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Owns everything a build reads and holds no Python reference, which is what lets build_released
// use it without the lock.
struct SeedArguments {
    SeedPayloads projections;
    std::vector<std::uint8_t> template_catalog;
    std::vector<std::uint8_t> direct_catalog;
    std::string pack_digest;
};

// The seed core call, with the interpreter lock released around it.
Result<SeedPayloads> build_released(const SeedArguments& a) {
    // Declared outside the block so that it outlives the lock release. It starts as an error, so a
    // result that was never assigned could not pass for a successful build.
    Result<SeedPayloads> out = fail_internal("on-the-fly process-seed build did not run");
    {
        // The end of this block takes the lock back, also when an exception unwinds through it, so
        // callers can create Python objects or set errors straight after the return.
        ReleasedInterpreterLock released;
        out = on_the_fly::check_prepared_kernel_pack_digest(a.projections, as_text(a.template_catalog),
                                                            as_text(a.direct_catalog), a.pack_digest);
    }
    return out;
}

// Returns a new reference to a bytes object holding its own copy of the payload, or null with an
// exception set. An empty payload gives empty bytes.
PyObject* to_bytes(const std::vector<std::uint8_t>& payload) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload.data()),
                                     static_cast<Py_ssize_t>(payload.size()));
}

// Builds one seed as a batch of one, through the same core call as the list form.
PyObject* build_on_the_fly_process_seed_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"source_projection_json", "recurrence_template_catalog_json",
                                         "direct_template_catalog_json", "prepared_kernel_pack_digest", nullptr};
        PyObject *projection = nullptr, *catalog = nullptr, *direct = nullptr, *digest = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:_build_on_the_fly_process_seed_v1",
                                         const_cast<char**>(keywords), &projection, &catalog, &direct, &digest))
            return nullptr;
        SeedArguments a;
        a.projections.resize(1);
        // The chain stops at the first argument that fails, in signature order, so only one
        // exception is set and the later arguments are not looked at.
        if (!copy_bytes(projection, keywords[0], a.projections[0]) ||
            !copy_bytes(catalog, keywords[1], a.template_catalog) ||
            !copy_bytes(direct, keywords[2], a.direct_catalog) || !copy_text(digest, keywords[3], a.pack_digest))
            return nullptr;
        Result<SeedPayloads> seeds = build_released(a);
        if (!seeds) return raise_corvesta_error(seeds.error());
        // Calling back() on an empty vector is undefined, so a successful but empty result becomes
        // a ValueError first.
        if (seeds->empty()) {
            PyErr_SetString(PyExc_ValueError, "singleton on-the-fly process-seed batch returned no payload");
            return nullptr;
        }
        return to_bytes(seeds->back());
    });
}

PyObject* build_on_the_fly_process_seeds_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"ordered_source_projection_jsons", "recurrence_template_catalog_json",
                                         "direct_template_catalog_json", "prepared_kernel_pack_digest", nullptr};
        PyObject *projections = nullptr, *catalog = nullptr, *direct = nullptr, *digest = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:_build_on_the_fly_process_seeds_v1",
                                         const_cast<char**>(keywords), &projections, &catalog, &direct, &digest))
            return nullptr;
        SeedArguments a;
        // These three are converted before the iterable is touched, so a bad catalog or digest
        // leaves a caller's generator unconsumed.
        if (!copy_bytes(catalog, keywords[1], a.template_catalog) ||
            !copy_bytes(direct, keywords[2], a.direct_catalog) || !copy_text(digest, keywords[3], a.pack_digest))
            return nullptr;
        // Only an object with no iteration protocol gets our message; an
        // exception raised by its __iter__ is the caller's and passes through.
        if (Py_TYPE(projections)->tp_iter == nullptr && !PySequence_Check(projections)) {
            PyErr_SetString(PyExc_TypeError, "ordered on-the-fly source projections must be iterable");
            return nullptr;
        }
        // An object with only __getitem__ passes the check above as a sequence, and
        // PyObject_GetIter wraps it in an iterator that counts up from index 0.
        PyRef iterator = PyRef::steal(PyObject_GetIter(projections));
        if (!iterator) return nullptr;
        for (std::size_t index = 0;; ++index) {
            PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
            if (!item) {
                // PyIter_Next returns null both at the end and on failure; only a pending
                // exception tells them apart. An iterable that ends at once is not refused here,
                // and the core is then called with no projections.
                if (PyErr_Occurred()) return nullptr;
                break;
            }
            // A lone bytes object passed instead of a list is iterable too, but yields ints:
            // b"abc" gives 97 first and is refused at index 0.
            if (!PyBytes_Check(item.get())) {
                PyErr_Format(PyExc_TypeError, "on-the-fly source projection at index %zu must be bytes", index);
                return nullptr;
            }
            const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item.get()));
            // The copy is needed because item drops its reference at the end of this pass, and a
            // generator may hold no other.
            a.projections.emplace_back(data, data + PyBytes_GET_SIZE(item.get()));
        }
        Result<SeedPayloads> seeds = build_released(a);
        if (!seeds) return raise_corvesta_error(seeds.error());
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(seeds->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < seeds->size(); ++i) {
            PyObject* payload = to_bytes((*seeds)[i]);
            if (payload == nullptr) return nullptr;
            // The list takes over the payload reference. If a later payload fails, dropping the
            // list also frees those already stored.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), payload);
        }
        return list.release();
    });
}

PyObject* inspect_on_the_fly_process_seed_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"payload", nullptr};
        PyObject* payload = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_inspect_on_the_fly_process_seed_v1",
                                         const_cast<char**>(keywords), &payload))
            return nullptr;
        std::vector<std::uint8_t> bytes;
        if (!copy_bytes(payload, keywords[0], bytes)) return nullptr;
        // As in build_released, the result starts as an error and is replaced while the lock is
        // released; bytes is a private copy, so the core can read it then.
        Result<std::string> identity = fail_internal("on-the-fly process-seed inspection did not run");
        {
            ReleasedInterpreterLock released;
            identity = on_the_fly::inspect_on_the_fly_process_seed(bytes);
        }
        if (!identity) return raise_corvesta_error(identity.error());
        // The text is decoded as UTF-8 with an explicit length; invalid UTF-8 makes this return
        // null with a UnicodeDecodeError set.
        return PyUnicode_FromStringAndSize(identity->data(), static_cast<Py_ssize_t>(identity->size()));
    });
}

PyMethodDef kOnTheFlySeedFunctions[] = {
    {"_build_on_the_fly_process_seeds_v1",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_on_the_fly_process_seeds_v1)),
     METH_VARARGS | METH_KEYWORDS,
     "_build_on_the_fly_process_seeds_v1(ordered_source_projection_jsons, recurrence_template_catalog_json, "
     "direct_template_catalog_json, prepared_kernel_pack_digest)\n--\n\n"
     "Private ordered cold-path bridge used by the on-the-fly artifact writer.\n\n"
     "The four byte/string inputs are the complete boundary: in particular this\n"
     "function accepts no recurrence builder input, physical color plan, DAG, or\n"
     "direct-plan payload."},
    {"_build_on_the_fly_process_seed_v1",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_on_the_fly_process_seed_v1)),
     METH_VARARGS | METH_KEYWORDS,
     "_build_on_the_fly_process_seed_v1(source_projection_json, recurrence_template_catalog_json, "
     "direct_template_catalog_json, prepared_kernel_pack_digest)\n--\n\n"
     "Private singleton wrapper retained for callers of the original bridge."},
    {"_inspect_on_the_fly_process_seed_v1",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inspect_on_the_fly_process_seed_v1)),
     METH_VARARGS | METH_KEYWORDS,
     "_inspect_on_the_fly_process_seed_v1(payload)\n--\n\n"
     "Private authoritative decoder used to bind a compact seed to the JSON\n"
     "execution manifest and publication audit."},
};

}  // namespace

std::span<PyMethodDef> on_the_fly_seed_functions() noexcept { return kOnTheFlySeedFunctions; }

}  // namespace corvesta::python
