/*
 * Gives Python three functions that read sections of a process artifact into new dicts without
 * building a `Runtime`. Each parses its arguments under the interpreter lock, then releases it
 * while the artifact is opened, its process selected, its lane checked and the section read by a
 * core loader. The lock is held again before any error is raised or any Python object is made.
 * Failures travel as a `Result` up to that point, and from there on as a null return with the
 * exception set.
 */
#include "python/section_loaders.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/eager_lane/eager_exact_sections.hpp"
#include "core/engine/recurrence_load/recurrence_exact_sections.hpp"
#include "core/engine/runtime_load/process_load.hpp"
#include "core/engine/runtime_load/runtime_manifest.hpp"
#include "core/evaluator/runtime_capabilities.hpp"
#include "python/errors.hpp"
#include "python/fixed_key_dict.hpp"
#include "python/path_argument.hpp"
#include "python/recurrence_exact_sections.hpp"

namespace corvesta::python {

// Recurses through arrays and objects, so one failing leaf empties every level above it. An empty
// result means an exception is set; a JSON null is not empty but a reference to `None`.
PyRef json_value_to_python(const json::Value& value) {
    switch (value.kind()) {
        case json::ValueKind::Null: return PyRef::borrow(Py_None);
        case json::ValueKind::Bool: return to_python(*value.as_bool());
        case json::ValueKind::U64: return to_python(*value.as_u64());
        case json::ValueKind::I64: return to_python(*value.as_i64());
        case json::ValueKind::F64: return to_python(*value.as_f64());
        case json::ValueKind::String: return to_python(*value.as_string());
        case json::ValueKind::Array: return list_from(*value.as_array(), json_value_to_python);
        case json::ValueKind::Object: {
            PyRef dict = PyRef::steal(PyDict_New());
            if (!dict) return {};
            // The core keeps object members sorted by key; a value built out
            // of order is sorted here all the same.
            std::vector<const json::Member*> members;
            // Only pointers are collected and sorted, so the const value keeps its own order and
            // no member is copied.
            for (const json::Member& m : value.as_object()->members()) members.push_back(&m);
            // Stability matters for repeated keys: they stay in their original order and the later
            // one overwrites the earlier in the dict. Members b=1, a=2, a=3 sort to a=2, a=3, b=1
            // and give {a: 3, b: 1}.
            if (!value.as_object()->is_sorted())
                std::ranges::stable_sort(members,
                                         [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
            for (const json::Member* m : members) {
                PyRef item = json_value_to_python(m->value);
                if (!item) return {};
                PyRef key = to_python(m->key);
                // PyDict_SetItem takes its own references to key and value, so both `PyRef`s still
                // drop theirs at the end of each pass.
                if (!key || PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) return {};
            }
            return dict;
        }
    }
    // Reached only by a kind outside the enumerators, since every case above returns.
    PyErr_SetString(PyExc_SystemError, "unknown JSON value kind");
    return {};
}

namespace {

// Picks the lane a loader serves and the wording of its refusals. The two eager loaders share one
// lane and differ only in their messages and in what they read.
enum class SectionLoader { EagerExactSections, EagerReductionGroups, RecurrenceExactSections };

constexpr std::string_view kEagerRuntimeLayoutAbi = "pyvorantel-eager-runtime-layout-v1";

// The error for a selection that `is_plain_selection` turns down: an invalid argument, because
// another process ID in the same artifact may serve, whereas `wrong_lane` reports a compatibility
// error.
CorvestaError not_representative(SectionLoader loader) {
    if (loader == SectionLoader::RecurrenceExactSections)
        return CorvestaError::invalid_argument(
            "compact recurrence exact sections must be requested by representative process ID");
    return CorvestaError::invalid_argument(
        loader == SectionLoader::EagerExactSections
            ? "compact eager exact sections must be requested by representative process ID"
            : "compact eager reduction groups must be requested by representative process ID");
}

// Expects a kind other than the loader's own lane; `open_artifact_for_sections` compares the two
// before calling.
CorvestaError wrong_lane(SectionLoader loader, runtime_load::RuntimeManifestKind kind) {
    using K = runtime_load::RuntimeManifestKind;
    // Three kinds can arrive here: on-the-fly has its own message, while eager and generic-DAG
    // share the second.
    if (loader == SectionLoader::RecurrenceExactSections)
        return CorvestaError::compatibility(
            kind == K::OnTheFly ? "compact recurrence exact-section loading is unavailable for on-the-fly artifacts"
                                : "compact recurrence exact-section loading requires a recurrence artifact");
    const bool exact = loader == SectionLoader::EagerExactSections;
    switch (kind) {
        case K::GenericDag:
            return CorvestaError::compatibility(
                exact ? "compact exact-section loading requires an eager plan-v3 artifact"
                      : "compact reduction-group loading requires an eager plan-v3 artifact");
        case K::Recurrence:
            return CorvestaError::compatibility(
                exact ? "recurrence exact-section loading is not available in the initial f64 runtime slice"
                      : "recurrence reduction-group loading is unavailable through the eager bridge");
        case K::OnTheFly:
        // An eager manifest is the served lane of both loaders that get this far, so in practice
        // only on-the-fly falls through to the message below.
        case K::Eager: break;
    }
    return CorvestaError::compatibility(
        exact ? "on-the-fly exact-section loading is unavailable through the eager bridge"
              : "on-the-fly reduction-group loading is unavailable through the eager bridge");
}

// True when the process was named without an alias and its external permutation is the identity.
// {0, 1, 2} passes, {1, 0, 2} fails at index 0, and an empty permutation passes.
bool is_plain_selection(const artifact::ProcessSelection& selection) {
    if (selection.alias) return false;
    for (std::size_t i = 0; i < selection.external_permutation.size(); ++i)
        if (selection.external_permutation[i] != i) return false;
    return true;
}

runtime_load::RuntimeManifestKind served_lane(SectionLoader loader) {
    return loader == SectionLoader::RecurrenceExactSections ? runtime_load::RuntimeManifestKind::Recurrence
                                                            : runtime_load::RuntimeManifestKind::Eager;
}

// The lane's inputs of one section loader, from the shared opening
// road: the artifact opened and checked as for a runtime load, the plain
// selection of the process, its execution manifest and its physics.
struct OpenedSections {
    artifact::LoadedArtifact artifact;
    runtime_load::RuntimeExecutionManifest execution;
    physics::ProcessPhysics physics;
};

// The order of checks decides which error a caller sees: opening and capabilities, then the
// selection, the manifest, the physics and last the lane. An aliased process in an artifact of the
// wrong lane is therefore reported as not representative.
Result<OpenedSections> open_artifact_for_sections(const std::filesystem::path& path, const std::string& process_id,
                                                  SectionLoader loader) {
    const artifact::ProcessCapabilityCheck capabilities = [](const artifact::ArtifactProcess& process) {
        return evaluator::check_required_runtime_capabilities(process.required_runtime_capabilities);
    };
    artifact::OpenedProcessArtifact opened =
        CORVESTA_TRY(artifact::open_process_artifact(path, process_id, capabilities));
    if (!is_plain_selection(opened.selection)) return fail(not_representative(loader));
    // A direct generic-DAG manifest is the compiled lane's, which the
    // runtime manifest reader does not read; its physics is still checked
    // before the lane is refused.
    const bool compiled = CORVESTA_TRY(runtime_load::names_compiled_manifest(opened.artifact));
    // Stays empty for a compiled manifest, so it may be dereferenced only where `compiled` is
    // known to be false.
    std::optional<runtime_load::RuntimeExecutionManifest> execution;
    if (!compiled)
        execution = CORVESTA_TRY(runtime_load::load_runtime_evaluator_manifest(opened.artifact, opened.selection));
    physics::ProcessPhysics physics =
        CORVESTA_TRY(runtime_load::read_process_physics(opened.artifact, opened.selection.process));
    const auto kind = compiled ? runtime_load::RuntimeManifestKind::GenericDag : execution->kind();
    // Also guards the dereference below: `served_lane` never yields `GenericDag`, so a compiled
    // artifact always returns here and `execution` holds a value afterwards.
    if (kind != served_lane(loader)) return fail(wrong_lane(loader, kind));
    // The artifact is moved out last, after the manifest and physics readers have used it.
    return OpenedSections{std::move(opened.artifact), std::move(*execution), std::move(physics)};
}

// `Manifest` must be the type held for the lane that `loader` serves, or the `std::get` below
// throws. `load` receives the artifact, the evaluator directory, the manifest and the physics.
template <class Section, class Manifest, class Load>
Result<Section> load_section(const std::filesystem::path& path, const std::string& process_id, SectionLoader loader,
                             Load&& load) {
    OpenedSections opened = CORVESTA_TRY(open_artifact_for_sections(path, process_id, loader));
    // The manifest and the physics are released with the call.
    auto manifest = std::move(std::get<std::unique_ptr<Manifest>>(opened.execution.manifest));
    // Taking the manifest pointer leaves `evaluator_directory` in place. The artifact and manifest
    // are lent only until `load` returns, so a `Section` must not point into them.
    return load(opened.artifact, opened.execution.evaluator_directory, *manifest, std::move(opened.physics));
}

// Holds C++ copies and no Python objects, which lets it be read while the interpreter lock is
// released.
struct SectionArguments {
    std::filesystem::path artifact_root;
    std::string process_id;
};

// `format` must take one object and one str, in the order of the keywords; the text after its
// colon is the function name Python puts in argument errors. An empty result means an exception is
// set.
std::optional<SectionArguments> parse_section_arguments(PyObject* args, PyObject* kwargs, const char* format) {
    static const char* keywords[] = {"artifact_root", "process_id", nullptr};
    // Both pointers are borrowed from the call's arguments and must not be released here.
    PyObject* root = nullptr;
    PyObject* process = nullptr;
    // The cast only fits the C signature, and the parser does not write to the keyword names. "O"
    // admits any object, so the root's type is left to `path_argument`, while "U" already rejects
    // a non-str process ID.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &root, &process))
        return std::nullopt;
    auto path = path_argument(root, "artifact_root", BytesPath::Admitted, NulByte::ForArtifactDiscovery);
    if (!path) return std::nullopt;
    auto id = utf8_of(process);
    if (!id) return std::nullopt;
    return SectionArguments{std::move(*path), std::move(*id)};
}

// One section loader's road from Python: its arguments parsed, the section
// loaded with the interpreter lock released, a fault raised as its
// exception (nothing then, with the exception set).
template <class Section, class Manifest, class Load>
std::optional<Section> load_section_for_python(PyObject* args, PyObject* kwargs, const char* format,
                                               SectionLoader loader, Load&& load) {
    const auto arguments = parse_section_arguments(args, kwargs, format);
    if (!arguments) return std::nullopt;
    // Declared outside the block so that the outcome survives it; the outer optional is empty only
    // until the load assigns it.
    std::optional<Result<Section>> loaded;
    {
        // Nothing in this block may touch a Python object. The lock is taken back at the closing
        // brace, also when the load throws, so that the code after it can use the interpreter.
        ReleasedInterpreterLock unlocked;
        loaded = load_section<Section, Manifest>(arguments->artifact_root, arguments->process_id, loader,
                                                 std::forward<Load>(load));
    }
    // The first dereference opens the optional, the second tests the `Result`. Raising needs the
    // lock, hence its place after the block.
    if (!*loaded) {
        (void)raise_corvesta_error(loaded->error());
        return std::nullopt;
    }
    return std::move(**loaded);
}

bool set_text_item(PyObject* dict, const char* key, std::string_view text) {
    return set_item(dict, key, to_python(text));
}

PyObject* load_eager_exact_sections_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto loaded = load_section_for_python<eager_lane::EagerExactSections, eager_v3::EagerV3ExecutionManifest>(
            args, kwargs, "OU:_load_eager_exact_sections_v1", SectionLoader::EagerExactSections,
            eager_lane::load_eager_exact_sections);
        if (!loaded) return nullptr;
        const eager_lane::EagerExactSections& s = *loaded;
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        PyObject* d = dict.get();
        // The chain stops at the first failed item, so no further Python call runs with an
        // exception pending, and the `PyRef` drops the half-filled dict. Keys appear in the order
        // written here. `process_id` comes from the loaded section, not from the caller's
        // argument.
        if (!set_text_item(d, "abi", "pyvorantel-eager-exact-sections-v1") ||
            !set_text_item(d, "runtime_layout_abi", kEagerRuntimeLayoutAbi) || !set_text_item(d, "process_id", s.key) ||
            !set_item(d, "exact_schema", json_value_to_python(s.exact_schema)) ||
            !set_item(d, "reduction_groups", json_value_to_python(s.reduction_groups)) ||
            !set_item(d, "selector_group_ids", to_python(s.selector_group_ids)) ||
            !set_selector_domains_item(d, s.selector_domains) || !set_couplings_item(d, s.couplings) ||
            !set_stages_item(d, s.stages) || !set_invocations_item(d, s.invocations) ||
            !set_attachments_item(d, s.attachments) || !set_eager_finalizations_item(d, s.finalizations) ||
            !set_eager_closures_item(d, s.closures))
            return nullptr;
        // Gives the dict's reference to the interpreter, which owns the return value.
        return dict.release();
    });
}

PyObject* load_eager_reduction_groups_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto loaded =
            load_section_for_python<eager_lane::EagerReductionGroupsSection, eager_v3::EagerV3ExecutionManifest>(
                args, kwargs, "OU:_load_eager_reduction_groups_v1", SectionLoader::EagerReductionGroups,
                eager_lane::load_eager_reduction_groups);
        if (!loaded) return nullptr;
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        PyObject* d = dict.get();
        // Uses the same layout tag as the exact-sections dict but its own `abi` string, so the two
        // results can be told apart.
        if (!set_text_item(d, "abi", "pyvorantel-eager-reduction-groups-v1") ||
            !set_text_item(d, "runtime_layout_abi", kEagerRuntimeLayoutAbi) ||
            !set_text_item(d, "process_id", loaded->key) ||
            !set_item(d, "reduction_groups", json_value_to_python(loaded->reduction_groups)))
            return nullptr;
        return dict.release();
    });
}

PyObject* load_recurrence_exact_sections_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Not const, unlike in the eager loaders, because the section is moved into the dict
        // builder below.
        auto loaded = load_section_for_python<recurrence::RecurrenceExactSections, RecurrenceExecutionManifest>(
            args, kwargs, "OU:_load_recurrence_exact_sections_v1", SectionLoader::RecurrenceExactSections,
            [](const artifact::LoadedArtifact& artifact, const std::filesystem::path& root,
               const RecurrenceExecutionManifest& manifest, physics::ProcessPhysics physics) {
                // The lambda owns the physics by value and passes it on as an lvalue, so it lives
                // until the core loader returns.
                return load_recurrence_exact_sections(artifact, root, manifest, physics);
            });
        if (!loaded) return nullptr;
        return build_recurrence_exact_sections_dict(std::move(*loaded)).release();
    });
}

// The double cast goes through a plain function pointer because keyword functions take three
// arguments and `PyCFunction` two; METH_KEYWORDS makes Python call them with three. The "--" line
// in each docstring lets Python show the signature. Python keeps pointers to these entries, so
// they need static storage.
PyMethodDef kSectionLoaderFunctions[] = {
    {"_load_eager_reduction_groups_v1",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_eager_reduction_groups_v1)),
     METH_VARARGS | METH_KEYWORDS, "_load_eager_reduction_groups_v1(artifact_root, process_id)\n--\n\n"},
    {"_load_eager_exact_sections_v1",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_eager_exact_sections_v1)),
     METH_VARARGS | METH_KEYWORDS, "_load_eager_exact_sections_v1(artifact_root, process_id)\n--\n\n"},
    {"_load_recurrence_exact_sections_v1",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_recurrence_exact_sections_v1)),
     METH_VARARGS | METH_KEYWORDS, "_load_recurrence_exact_sections_v1(artifact_root, process_id)\n--\n\n"},
};

}  // namespace

// The table has no null entry at its end; its length of three travels in the span, and a caller
// must use that length instead of looking for a terminator.
std::span<PyMethodDef> section_loader_functions() noexcept { return kSectionLoaderFunctions; }

}  // namespace corvesta::python
