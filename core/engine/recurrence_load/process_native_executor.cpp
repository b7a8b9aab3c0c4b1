#include "core/engine/recurrence_load/process_native_executor.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"
#include "core/foundations/predicates.hpp"

namespace corvesta {
Status check_native_direct_arena_symbol(std::string_view name, DirectExecutorRole role, std::uint32_t kernel_id,
                                        const std::optional<std::array<std::uint64_t, 2>>& coupling) {
    if (name.empty()) return fail_invalid_argument("native Direct-Arena exported symbol must not be empty");
    if (!is_portable_c_identifier(name))
        return fail_invalid_argument(
            fmt::format("native Direct-Arena exported symbol {} is not a portable C identifier", quoted_text(name)));
    if (kernel_id == kDirectAbsent)
        return fail_invalid_argument("native Direct-Arena prepared-kernel ID must not be the missing-ID sentinel");
    if (role == DirectExecutorRole::Source)
        return fail_invalid_argument(
            "native Direct-Arena symbol names are not defined for Corvesta-owned source executors");
    const std::string expected = native_direct_arena_symbol_name(role, kernel_id);
    if (name != expected)
        return fail_integrity(fmt::format(
            "native Direct-Arena symbol {} does not authenticate role {} and prepared kernel {}; expected {}",
            quoted_text(name), direct_executor_role_name(role), kernel_id, quoted_text(expected)));
    if (coupling && (!std::isfinite(std::bit_cast<double>((*coupling)[0])) ||
                     !std::isfinite(std::bit_cast<double>((*coupling)[1]))))
        return fail_integrity("native Direct-Arena binding coupling must be finite");
    return {};
}

Result<BoundNativeExecutor> bind_process_native_executor(const artifact::LoadedArtifact& artifact,
                                                         const RecurrenceProcessExecutor& executor,
                                                         LoadedNativeLibraries* loaded) {
    const auto* native = std::get_if<RecurrenceNativeBinding>(&executor.binding);
    if (native == nullptr) return fail_internal("process executor has no native binding");
    CORVESTA_TRY(
        check_native_direct_arena_symbol(native->entry_point, executor.role, native->kernel_id, native->coupling));
    std::shared_ptr<evaluator::NativeEvaluatorLibrary> library;
    if (loaded != nullptr)
        if (const auto found = loaded->find(native->library_path); found != loaded->end()) library = found->second;
    if (!library) {
        // The record carries no library digest: the inventory's declaration
        // is the only authentication, so the path must be declared as
        // evaluator state and the bytes compared with its digest as they are
        // read.
        const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, native->library_path));
        if (entry->role != artifact::PayloadRole::EvaluatorState)
            return fail_security(fmt::format("recurrence native library {} is not a declared evaluator-state payload",
                                             quoted_text(native->library_path)));
        const auto bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, native->library_path));
        library = CORVESTA_TRY(evaluator::load_native_library_snapshot(bytes, native->library_path));
        if (loaded != nullptr) loaded->emplace(native->library_path, library);
    }
    void* symbol = CORVESTA_TRY(evaluator::resolve_native_direct_arena_symbol(*library, native->entry_point));
    BoundNativeExecutor bound{std::move(library), symbol, std::nullopt};
    if (native->coupling)
        bound.coupling = std::array<double, 2>{std::bit_cast<double>((*native->coupling)[0]),
                                               std::bit_cast<double>((*native->coupling)[1])};
    return bound;
}

}  // namespace corvesta
