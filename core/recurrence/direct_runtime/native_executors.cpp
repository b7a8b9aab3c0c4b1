/*
 * Binds executors whose kernels are entry points of compiled libraries, and merges such a binding
 * with another one. A template's JSON is proved and reduced to a spec holding the library path,
 * digest and entry point. Binding then reads, hashes and loads each distinct library once and
 * resolves a symbol per executor, with the set keeping the libraries. The overlay fills the gaps
 * of one binding from a second and joins their owners, so that built-in and native executors can
 * share one ID space.
 */
#include "core/recurrence/direct_runtime/native_executors.hpp"

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/direct_backend/intrinsic_selection.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace db = direct_backend;
namespace intr = direct_arena::intrinsics;

namespace {

// Members the proof has already typed: only their presence is in question.
const std::string& text_member(const json::Object& object, std::string_view name) {
    return *object.find(name)->as_string();
}

}  // namespace

Result<NativeExecutorSpec> native_executor_spec(const json::Object& template_object,
                                                const db::PreparedKernelManifestLookup& prepared_kernels) {
    const json::Value* binding = template_object.find("payload_binding");
    // The proof has to succeed before anything else is read, since most members below are
    // dereferenced without a test.
    CORVESTA_TRY(db::bind_recurrence_plane_binding_v2(binding, template_object, prepared_kernels));
    const json::Object& b = *binding->as_object();
    const json::Value* id = template_object.find("template_id");
    const std::string name = id != nullptr && id->as_string() != nullptr ? *id->as_string() : std::string("?");
    const json::Value* backend = template_object.find("backend");
    // A proved prepared call of a native backend names its entry point; a
    // JIT plane kernel does not.
    const json::Value* entry = b.find("native_entry_point");
    if (text_member(b, "kind") != "prepared-direct-call" || backend == nullptr || backend->as_string() == nullptr ||
        *backend->as_string() == "jit" || entry == nullptr || entry->as_string() == nullptr) {
        return fail_compatibility(
            fmt::format("Direct-Arena template {} is not a native prepared call", quoted_text(name)));
    }
    NativeExecutorSpec spec;
    spec.role = CORVESTA_TRY(db::parse_direct_arena_executor_role(text_member(template_object, "role")));
    spec.prepared_kernel_id = static_cast<std::uint32_t>(*b.find("prepared_kernel_id")->as_u64());
    spec.library_path = text_member(b, "source_application_path");
    spec.entry_point = *entry->as_string();
    spec.library_digest = *parse_lower_hex_sha256(text_member(b, "source_application_sha256"));
    const json::Value* width = template_object.find("destination_component_count");
    // Checked here for any role, although bind uses the width for contributions alone. Zero and
    // values above 32 bits are refused: 4294967296 would otherwise be cut to 0 by the cast below.
    if (width == nullptr || width->as_u64() == nullptr || *width->as_u64() == 0 || !fits_u32(*width->as_u64())) {
        return fail_artifact(
            fmt::format("Direct-Arena template {} has no destination component count", quoted_text(name)));
    }
    spec.destination_component_count = static_cast<std::uint32_t>(*width->as_u64());
    return spec;
}

// The final true marks the entry as coming from a native library, a flag lookup_executor passes on
// to its caller.
DirectExecutorHandle native_executor_handle(DirectExecutorRole role, void* symbol, const void* context) noexcept {
    // The symbol is the kernel's entry: the library exports it with the
    // executor calling convention its name promises.
    return {role, context, reinterpret_cast<intr::DirectExecutorEntry>(symbol), true};
}

Result<std::shared_ptr<NativeExecutorSet>> NativeExecutorSet::bind(
    std::span<const std::optional<NativeExecutorSpec>> specs, const NativeLibraryReader& read) {
    auto set = std::make_shared<NativeExecutorSet>();
    set->handles_.resize(specs.size());
    set->metadata_.resize(specs.size());
    for (std::size_t id = 0; id < specs.size(); ++id) {
        // An ID without a spec keeps its default handle, which is not loaded and can be filled by
        // overlay_executor_binding.
        if (!specs[id]) continue;
        const NativeExecutorSpec& spec = *specs[id];
        // Libraries are keyed by path as written. A second executor with the same path and digest
        // skips the reading and loading and goes straight to its symbol.
        auto found = set->libraries_.find(spec.library_path);
        // Two bindings naming one library path must vouch for the same bytes.
        if (found != set->libraries_.end() && found->second.digest != spec.library_digest) {
            return fail_integrity(fmt::format("native Direct-Arena library {} does not match its declared SHA-256",
                                              quoted_text(spec.library_path)));
        }
        if (found == set->libraries_.end()) {
            // The buffer that is hashed is the same one handed to the loader, so the digest
            // vouches for the bytes loaded even if the file changes meanwhile.
            const std::vector<std::uint8_t> bytes = CORVESTA_TRY(read(spec.library_path));
            if (sha256(bytes) != spec.library_digest) {
                return fail_integrity(fmt::format("native Direct-Arena library {} does not match its declared SHA-256",
                                                  quoted_text(spec.library_path)));
            }
            auto library = CORVESTA_TRY(evaluator::load_native_library_snapshot(bytes, spec.library_path));
            // The set takes the library over before any symbol is resolved from it, so the handles
            // depend on the set staying alive.
            found = set->libraries_.emplace(spec.library_path, Loaded{std::move(library), spec.library_digest}).first;
        }
        void* symbol =
            CORVESTA_TRY(evaluator::resolve_native_direct_arena_symbol(*found->second.library, spec.entry_point));
        set->handles_[id] = native_executor_handle(spec.role, symbol);
        // Metadata exists for contributions only, with no flags set. The catalogue builder refuses
        // a row group whose contribution executor lacks it.
        if (spec.role == DirectExecutorRole::Contribution)
            set->metadata_[id] = ContributionMetadata{spec.destination_component_count, 0};
    }
    return set;
}

// Merges by executor ID, with the first binding taking precedence. All six lists must have one
// length, and this is tested before anything changes, so a refused call leaves the first binding
// as it was.
Status overlay_executor_binding(DirectExecutorBinding& into, DirectExecutorBinding from) {
    const std::size_t n = into.handles.size();
    if (from.handles.size() != n || into.metadata.size() != n || into.capabilities.size() != n ||
        from.metadata.size() != n || from.capabilities.size() != n) {
        return fail_invalid_argument(
            fmt::format("direct executor bindings cover {} and {} executors", n, from.handles.size()));
    }
    for (std::size_t id = 0; id < n; ++id) {
        // If the first binding has ID 0 loaded and the second has 0 and 1, ID 0 stays and ID 1 is
        // taken over. An ID loaded in neither stays not loaded.
        if (into.handles[id].loaded() || !from.handles[id].loaded()) continue;
        // The three entries move together, because metadata and capability describe this
        // particular kernel.
        into.handles[id] = from.handles[id];
        into.metadata[id] = from.metadata[id];
        into.capabilities[id] = from.capabilities[id];
    }
    struct Owners {
        std::shared_ptr<const void> first, second;
    };
    // Merged handles may point into contexts of either binding, so the new owner holds both. Both
    // pointers are moved out before the assignment replaces the old owner, and repeated overlays
    // simply nest.
    into.owner = std::make_shared<const Owners>(Owners{std::move(into.owner), std::move(from.owner)});
    return {};
}

}  // namespace corvesta::recurrence::direct_runtime
