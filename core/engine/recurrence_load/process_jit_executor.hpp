// Binding a process-executor record of a JIT plane application: the image
// is read only as a payload the artifact's inventory declares as evaluator
// state (its bytes checked against the inventory's digest as they are read)
// and must also have the SHA-256 the record names; the record's tables are
// converted into the executor's row handles and scalar sources, and the
// image is loaded and proven against them before an executor exists.
#pragma once

#include <memory>
#include <optional>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_load/process_binding.hpp"
#include "core/evaluator/tarnex_plane_loaders.hpp"
#include "core/recurrence/direct_backend/tarnex_executors.hpp"

namespace corvesta {

// The loader's tables of a JIT record, converted field by field.
[[nodiscard]] evaluator::RecurrencePlaneTables recurrence_jit_plane_tables(const RecurrenceJitBinding& binding);

// `executor` must carry a JIT binding.  Failures of the executor's calls go
// to the recurrence runtime's per-thread error slot.  `forms` overrides the
// host's SIMD forms (tests run every width the host has).
[[nodiscard]] Result<std::unique_ptr<recurrence::direct_backend::RecurrenceJitExecutor>> bind_process_jit_executor(
    const artifact::LoadedArtifact& artifact, const RecurrenceProcessExecutor& executor,
    std::optional<jit::FormChoice> forms = std::nullopt);

}  // namespace corvesta
