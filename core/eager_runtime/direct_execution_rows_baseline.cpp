// The eager run's point loops two points per register, for every x86-64
// host (and any other target, where the vectors are the compiler's).
#include "core/eager_runtime/direct_execution_rows_impl.hpp"

namespace corvesta::eager_runtime {

const EagerRowKernels* baseline_eager_row_kernels() noexcept {
    static constexpr EagerRowKernels table = make_eager_row_kernels<2>("baseline");
    return &table;
}

const EagerRowKernels* eager_row_kernels(BuiltinKernelIsa variant) noexcept {
    const EagerRowKernels* table = nullptr;
    switch (variant) {
        case BuiltinKernelIsa::Baseline: table = baseline_eager_row_kernels(); break;
        case BuiltinKernelIsa::Avx2Fma: table = avx2_eager_row_kernels(); break;
        case BuiltinKernelIsa::Avx512: table = avx512_eager_row_kernels(); break;
    }
    // A variant above what the host runs is never handed out: its first
    // instruction would fault.
    if (table == nullptr || variant > builtin_kernel_isa(host_cpu_feature_mask())) return nullptr;
    return table;
}

const EagerRowKernels& active_eager_row_kernels() noexcept {
    static const EagerRowKernels* const active = [] {
        for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx512, BuiltinKernelIsa::Avx2Fma})
            if (const EagerRowKernels* t = eager_row_kernels(v)) return t;
        return baseline_eager_row_kernels();
    }();
    return *active;
}

}  // namespace corvesta::eager_runtime
