// Direct executors whose kernels are prepared calls into native evaluator
// libraries: the entry point "pyvorantel_recurrence_direct_{role}_k{id}_v1"
// of a library the generator compiled, called with the same arguments as a
// built-in kernel (context, rows in the plan's layout, row count, point
// count, the arena view by value).
//
// Nothing is loaded before the template's payload binding has been proved
// (bind_recurrence_plane_binding_v2) and the library's bytes, read through
// the caller's authenticated road, have been compared with the SHA-256 the
// binding declares; the dynamic loader then sees only a private snapshot of
// those bytes.  A set loads each library path once and keeps every library
// it loaded for its own life, so it must outlive the catalogue built from it
// (the direct plan runtime keeps its binding's owner).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/evaluator/native_library.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/direct_backend/plane_binding.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"

namespace corvesta::recurrence::direct_runtime {

// What a proved prepared native call names.
struct NativeExecutorSpec {
    DirectExecutorRole role = DirectExecutorRole::Contribution;
    std::uint32_t prepared_kernel_id = 0;
    std::string library_path;  // the payload path of the binding's source application
    std::string entry_point;
    Sha256Digest library_digest{};
    std::uint32_t destination_component_count = 0;  // the template's
};

// Proves the template's payload binding against the prepared kernels and
// reads the native call it names.  Compatibility "Direct-Arena template {}
// is not a native prepared call" for an intrinsic or a JIT plane kernel.
[[nodiscard]] Result<NativeExecutorSpec> native_executor_spec(
    const json::Object& template_object, const direct_backend::PreparedKernelManifestLookup& prepared_kernels);

// The bytes of a payload path, read where the caller vouches for the path
// (the artifact's payload inventory, a test folder).
using NativeLibraryReader = std::function<Result<std::vector<std::uint8_t>>(std::string_view path)>;

// A handle calling `symbol`, a resolved native Direct-Arena entry, with
// `context` handed back on every call (null when the kernel needs none).
[[nodiscard]] DirectExecutorHandle native_executor_handle(DirectExecutorRole role, void* symbol,
                                                          const void* context = nullptr) noexcept;

class NativeExecutorSet {
public:
    // One executor per entry (none: not loaded).  Integrity "native
    // Direct-Arena library {} does not match its declared SHA-256" before the
    // bytes reach the loader; the reader's, loader's and symbol errors are
    // returned unchanged.
    [[nodiscard]] static Result<std::shared_ptr<NativeExecutorSet>> bind(
        std::span<const std::optional<NativeExecutorSpec>> specs, const NativeLibraryReader& read);

    [[nodiscard]] std::vector<DirectExecutorHandle> handles() const { return handles_; }
    [[nodiscard]] std::vector<std::optional<ContributionMetadata>> metadata() const { return metadata_; }

private:
    std::vector<DirectExecutorHandle> handles_;
    std::vector<std::optional<ContributionMetadata>> metadata_;
    struct Loaded {
        std::shared_ptr<evaluator::NativeEvaluatorLibrary> library;
        Sha256Digest digest{};
    };
    std::map<std::string, Loaded, std::less<>> libraries_;
};

// Fills every executor `into` leaves not loaded with the loaded executor of
// `from` at the same ID (its metadata and capability with it); both owners
// are kept.  InvalidArgument "direct executor bindings cover {} and {}
// executors" when the lists differ in length.
[[nodiscard]] Status overlay_executor_binding(DirectExecutorBinding& into, DirectExecutorBinding from);

}  // namespace corvesta::recurrence::direct_runtime
