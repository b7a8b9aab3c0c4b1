/*
 * Turns the decoded executor records of a process pack into parallel arrays indexed by direct
 * executor id. Plan size, executor domain and catalogue digest are checked before an array is
 * sized; then each record's binding variant picks an intrinsic, JIT or native route. Contribution,
 * JIT and native entries hold raw pointers into heap objects the pool owns, so they are valid only
 * as long as the pool. A failure returns early and drops the partly filled pool.
 */
#include "core/engine/recurrence_load/executor_pool.hpp"

#include <fmt/format.h>

#include "core/recurrence/direct_backend/intrinsic_selection.hpp"

namespace corvesta {

namespace {

namespace backend = recurrence::direct_backend;
namespace intr = direct_arena::intrinsics;

}  // namespace

// The fused form of a contribution kind: kinds 2 to 4 have one.
FusedCallDescriptor contribution_fused_form(std::uint32_t kind, const IntrinsicParameterRecord& record) {
    FusedCallDescriptor d;
    // The context is the address of the record's scale, so the record must keep its address for as
    // long as the descriptor is used.
    const auto with = [&](std::uint32_t first, std::uint32_t second, std::uint32_t destination, std::uint8_t variant,
                          std::uint8_t kind_class) {
        // The parameter slot is stored plus one: index 0 becomes 1 and index 3 becomes 4, which
        // leaves 0 free for a scale without a parameter.
        d = {&record.scale,
             first,
             second,
             destination,
             record.scale.kind == intr::kScaleTimesParameter ? record.scale.parameter_index + 1 : 0u,
             variant,
             kind_class};
    };
    const auto fused = intr::fused_vertex_of(kind);
    if (!fused) return d;
    switch (*fused) {
        case intr::FusedVertex::TensorVector: with(6, 4, 4, 2, 0); break;
        case intr::FusedVertex::Wedge: with(4, 4, 6, 1, 0); break;
        case intr::FusedVertex::ThreeVector: with(4, 4, 4, 0, 1); break;
    }
    return d;
}

Result<PreparedExecutorPool> bind_process_direct_arena_packs(const RecurrenceProcessExecutorPack& pack,
                                                             const artifact::LoadedArtifact& artifact,
                                                             const DirectRecurrencePlan& plan) {
    const std::uint32_t count = plan.parts().direct_executors;
    // Tested before the arrays are sized; a count of exactly 1 << 20 (1048576) still passes.
    if (count > kMaxDirectExecutors)
        return fail_integrity(
            fmt::format("recurrence plan declares {} direct executors, more than the {} a runtime binds", count,
                        kMaxDirectExecutors));
    if (pack.executor_domain != count ||
        pack.direct_template_catalog_digest != plan.parts().direct_template_catalog_digest)
        return fail_integrity("process Direct-Arena pack does not belong to the recurrence plan");
    PreparedExecutorPool pool;
    // Ids without a record keep these defaults: empty entry and shape, unprovided role, class 2
    // fused form, unbound.
    pool.entries.resize(count);
    pool.roles.assign(count, kUnprovidedExecutorRole);
    pool.shapes.resize(count);
    pool.fused.resize(count);
    pool.bound.assign(count, false);
    LoadedNativeLibraries libraries;

    for (const RecurrenceProcessExecutor& record : pack.executors) {
        if (record.id >= count) return fail_integrity("process Direct-Arena executor is outside the complete catalog");
        // The role slot doubles as the mark for an id already seen, so it is written before the
        // binding is resolved.
        if (pool.roles[record.id] != kUnprovidedExecutorRole)
            return fail_integrity("process Direct-Arena pack repeats an executor");
        pool.roles[record.id] = static_cast<std::uint16_t>(record.role);

        // Stays empty for a record without a binding; its role is still recorded, but `bound` is
        // false.
        std::optional<PoolExecutorEntry> entry;
        FusedCallDescriptor fused;
        if (const auto* intrinsic = std::get_if<RecurrenceIntrinsicBinding>(&record.binding)) {
            if (record.role == DirectExecutorRole::Contribution) {
                if (!intrinsic->scale) return fail_integrity("process contribution intrinsic has no certified scale");
                const RecurrenceIntrinsicScale& s = *intrinsic->scale;
                // Held on the heap because both the entry and the fused descriptor point at its
                // scale; moving the owning pointer into the pool leaves that address unchanged.
                auto parameters = std::make_unique<IntrinsicParameterRecord>();
                parameters->scale = CORVESTA_TRY(backend::make_intrinsic_scale(
                    s.parameter.has_value(), s.parameter.value_or(0), s.real_bits, s.imaginary_bits));
                parameters->kind = CORVESTA_TRY(backend::contribution_intrinsic_kind(intrinsic->runtime_template));
                entry = PoolExecutorEntry{DirectExecutorRole::Contribution, &parameters->scale,
                                          backend::contribution_kernel(parameters->kind), nullptr};
                fused = contribution_fused_form(parameters->kind, *parameters);
                pool.intrinsic_parameters.push_back(std::move(parameters));
            } else {
                const backend::SelectedIntrinsicKernel selected = CORVESTA_TRY(
                    backend::select_direct_arena_intrinsic_kernel(record.role, intrinsic->runtime_template));
                entry = PoolExecutorEntry{selected.role, selected.context, selected.entry, nullptr};
            }
        } else if (std::holds_alternative<RecurrenceJitBinding>(record.binding)) {
            auto jit = CORVESTA_TRY(bind_process_jit_executor(artifact, record));
            entry = PoolExecutorEntry{record.role, jit.get(), jit->entry(), nullptr};
            pool.jit_executors.push_back(std::move(jit));
        } else if (std::holds_alternative<RecurrenceNativeBinding>(record.binding)) {
            auto native = std::make_unique<BoundNativeExecutor>(
                CORVESTA_TRY(bind_process_native_executor(artifact, record, &libraries)));
            // Here the function pointer stays null and the same object serves as context and as
            // `native`.
            entry = PoolExecutorEntry{record.role, native.get(), nullptr, native.get()};
            pool.native_executors.push_back(std::move(native));
        }
        // Only a kernel selected by role and template can differ here; the other routes give the
        // entry the record's own role.
        if (entry && entry->role != record.role)
            return fail_integrity(
                fmt::format("process Direct-Arena executor {} resolved with the wrong role", record.id));
        if (record.role == DirectExecutorRole::Contribution) {
            // The record decoder already refuses zero; this keeps the rule for a pack built
            // without it.
            if (record.destination_components == 0)
                return fail_integrity("direct contribution executor has zero destination components");
            pool.shapes[record.id] = ContributionShape{record.destination_components, record.flag};
        }
        pool.bound[record.id] = entry.has_value();
        pool.entries[record.id] = entry;
        pool.fused[record.id] = fused;
    }

    pool.catalog_digest = to_hex(pack.direct_template_catalog_digest);
    pool.backend = recurrence_executor_backend_name(pack.target.backend);
    pool.catalog = pack.direct_template_catalog_digest;
    pool.recurrence_template_catalog = pack.recurrence_template_catalog_digest;
    pool.compiled_model = pack.compiled_model_digest;
    pool.prepared_kernel_pack = pack.prepared_kernel_pack_digest;
    return pool;
}

}  // namespace corvesta
