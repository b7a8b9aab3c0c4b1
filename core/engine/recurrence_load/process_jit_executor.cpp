#include "core/engine/recurrence_load/process_jit_executor.hpp"

#include <bit>

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"

namespace corvesta {

evaluator::RecurrencePlaneTables recurrence_jit_plane_tables(const RecurrenceJitBinding& b) {
    evaluator::RecurrencePlaneTables t;
    for (const JitParameterBinding& p : b.parameter_bindings)
        t.parameter_bindings.push_back({p.kind == JitParameterKind::Scalar, p.index});
    for (const JitPlaneProjection& p : b.plane_projections)
        t.input_plane_projections.push_back({p.tag, p.operand, p.component, p.imaginary});
    for (const JitScalarProjection& s : b.scalar_projections) {
        const std::uint8_t imaginary = s.imaginary ? 1 : 0;
        switch (s.tag) {
            case JitScalarProjectionTag::ExactFactor:
                t.scalar_projections.push_back({evaluator::CallableScalarKind::ExactFactor, imaginary, 0, 0.0});
                break;
            case JitScalarProjectionTag::Parameter:
                t.scalar_projections.push_back({evaluator::CallableScalarKind::Parameter, imaginary, s.index, 0.0});
                break;
            case JitScalarProjectionTag::Literal:
                t.scalar_projections.push_back(
                    {evaluator::CallableScalarKind::Literal, 0, 0, std::bit_cast<double>(s.bits)});
                break;
        }
    }
    t.output_alias_inputs = b.output_aliases;
    return t;
}

Result<std::unique_ptr<recurrence::direct_backend::RecurrenceJitExecutor>> bind_process_jit_executor(
    const artifact::LoadedArtifact& artifact, const RecurrenceProcessExecutor& executor,
    std::optional<jit::FormChoice> forms) {
    const auto* jit = std::get_if<RecurrenceJitBinding>(&executor.binding);
    if (jit == nullptr) return fail_internal("process executor has no JIT binding");
    const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, jit->source_path));
    if (entry->role != artifact::PayloadRole::EvaluatorState)
        return fail_security(
            fmt::format("recurrence TarnEx plane application {} is not a declared evaluator-state payload",
                        quoted_text(jit->source_path)));
    const std::vector<std::uint8_t> image = CORVESTA_TRY(artifact::read_declared_payload(artifact, jit->source_path));
    if (sha256(image) != jit->source_digest)
        return fail_integrity(fmt::format("process Direct-Arena source application {} has the wrong digest",
                                          quoted_text(jit->source_path)));
    auto loaded = CORVESTA_TRY(evaluator::load_recurrence_plane_application(
        image, jit->source_path, jit->source_abi, jit->optimization_level, jit->compressed,
        static_cast<std::uint16_t>(executor.role), recurrence_jit_plane_tables(*jit), forms));
    return std::make_unique<recurrence::direct_backend::RecurrenceJitExecutor>(
        std::move(loaded), &recurrence::direct_runtime::record_direct_executor_error);
}

}  // namespace corvesta
