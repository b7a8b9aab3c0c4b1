// Binding a process-executor record of a native evaluator library to its
// exported function.  Nothing is loaded before the record has proven which
// function it means (name, role, kernel id, coupling) and the library bytes
// have been read through the payload inventory and compared with the
// declared SHA-256; the loader then sees only a private snapshot of those
// bytes, never the artifact's file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_load/process_binding.hpp"
#include "core/evaluator/native_library.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"

namespace corvesta {

// The checks made before any library is touched: a portable C identifier, no
// missing-kernel sentinel, no source role, the name the role and kernel id
// authenticate, a finite coupling.
[[nodiscard]] Status check_native_direct_arena_symbol(std::string_view name, DirectExecutorRole role,
                                                      std::uint32_t kernel_id,
                                                      const std::optional<std::array<std::uint64_t, 2>>& coupling);

struct BoundNativeExecutor {
    std::shared_ptr<evaluator::NativeEvaluatorLibrary> library;  // pinned while the entry is used
    void* entry = nullptr;
    std::optional<std::array<double, 2>> coupling;
};

// The libraries one binding pass has loaded, by artifact path: several
// records naming one library share one snapshot (its bytes read and checked
// once), and every record's own checks still run first.
using LoadedNativeLibraries = std::map<std::string, std::shared_ptr<evaluator::NativeEvaluatorLibrary>, std::less<>>;

// `executor` must carry a native binding.
[[nodiscard]] Result<BoundNativeExecutor> bind_process_native_executor(const artifact::LoadedArtifact& artifact,
                                                                       const RecurrenceProcessExecutor& executor,
                                                                       LoadedNativeLibraries* loaded = nullptr);

}  // namespace corvesta
