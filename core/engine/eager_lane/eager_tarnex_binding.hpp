// Binding the prepared kernels of a "jit" kernel pack: every kernel is a JIT
// plane application stored in the artifact, accepted only through its
// plane-table descriptor.
//
// Before anything of a kernel is built: the pack's kernel manifest must
// carry the descriptor's path, size (64) and digest and the application's
// path; both payloads are read verified against the artifact's inventory;
// the descriptor's bytes must match the manifest's digest, its widths the
// plan's kernel and its strides the canonical row layout, and its SHA-256 of
// the image must equal the image read.  Then the image is read by the JIT's
// checking reader (every count, index and label of the stored program
// bounded), checked against the canonical plane configuration and the
// kernel's widths, and only then are native kernels built.  The declared
// optimisation level and compression must equal the stored ones.
#pragma once

#include <optional>
#include <span>

#include "core/eager_runtime/direct_invocation_arena.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/foundations/error.hpp"
#include "jit/compiler/native_host.hpp"

namespace corvesta::eager_lane {

// One callable per plan kernel, in plan order.  `forms` chooses the x86-64
// forms the kernels are built in (the host's choice when absent).
[[nodiscard]] Result<eager_runtime::EagerPreparedCallables> bind_eager_tarnex_kernels(
    const eager_v3::PreparedKernelPackManifest& pack, const evaluator::EvaluatorPayloadContext& context,
    std::span<const eager_v3::PreparedKernelSpec> plan_kernels, std::optional<jit::FormChoice> forms = std::nullopt);

}  // namespace corvesta::eager_lane
