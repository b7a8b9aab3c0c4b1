// Native evaluator libraries carried in artifacts, turned into loaded
// libraries without ever opening the artifact's file in place.
//
// `load_native_library_snapshot` receives bytes that the caller has already
// authenticated against their declared digest.  It writes them to a fresh
// private directory (mode 0700, file created exclusively with mode 0600 and
// then made 0500), opens that copy with the dynamic loader and removes the
// copy again at once, so nothing is left on disk after a successful load and
// no other process can swap the file between the check and the load.  Roots
// are PYVORANTEL_NATIVE_SNAPSHOT_ROOT (when set and not empty) and then the
// temporary directory, for hosts whose temporary directory is mounted
// noexec.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::evaluator {

inline constexpr std::string_view kNativeSnapshotRootVariable = "PYVORANTEL_NATIVE_SNAPSHOT_ROOT";
inline constexpr int kNativeSnapshotNameAttempts = 128;

// A loaded library; closing the handle is the last act of its last holder.
class NativeEvaluatorLibrary {
public:
    NativeEvaluatorLibrary(void* handle, std::string description) noexcept
        : handle_(handle), description_(std::move(description)) {}
    ~NativeEvaluatorLibrary();
    NativeEvaluatorLibrary(const NativeEvaluatorLibrary&) = delete;
    NativeEvaluatorLibrary& operator=(const NativeEvaluatorLibrary&) = delete;

    [[nodiscard]] void* handle() const noexcept { return handle_; }
    [[nodiscard]] const std::string& description() const noexcept { return description_; }

private:
    void* handle_ = nullptr;
    std::string description_;
};

// The snapshot's file name extension taken from the display name.
[[nodiscard]] std::string native_snapshot_extension(std::string_view display_name);

// The candidate roots in order (the environment variable, then TMPDIR or
// "/tmp" unless equal to one already listed).
[[nodiscard]] std::vector<std::filesystem::path> native_snapshot_roots();

[[nodiscard]] Result<std::shared_ptr<NativeEvaluatorLibrary>> load_native_library_snapshot(
    std::span<const std::uint8_t> verified_bytes, std::string display_name);

// A symbol of a loaded library: the address (null when the loader found the
// symbol with a null value), or the failure text ("interior zero element in
// parameter", "dlsym failed").
struct NativeSymbolLookup {
    void* address = nullptr;
    std::string failure;  // empty on success
};
[[nodiscard]] NativeSymbolLookup lookup_native_symbol(void* handle, std::string_view name);

// Evaluation "could not load native Direct-Arena symbol \"{}\" from {}: {}".
[[nodiscard]] Result<void*> resolve_native_direct_arena_symbol(const NativeEvaluatorLibrary& library,
                                                               std::string_view name);

// Evaluation "could not load native compiled DirectApplication symbol \"{}\" from {}: {}".
[[nodiscard]] Result<void*> resolve_native_compiled_direct_symbol(const NativeEvaluatorLibrary& library,
                                                                  std::string_view name);

struct NativeCompiledDirectCounts {
    std::uint32_t input_planes = 0;
    std::uint32_t scalar_inputs = 0;
    std::uint32_t output_planes = 0;
    friend bool operator==(const NativeCompiledDirectCounts&, const NativeCompiledDirectCounts&) = default;
};
// Integrity "native compiled DirectApplication {label} count {} exceeds u32"
// for the first count of 2^32 or more (input-plane, scalar-input, output-plane).
[[nodiscard]] Result<NativeCompiledDirectCounts> check_native_compiled_direct_counts(std::uint64_t input_planes,
                                                                                     std::uint64_t scalar_inputs,
                                                                                     std::uint64_t output_planes);

}  // namespace corvesta::evaluator
