// The source row fills two points per register, for every x86-64 host (and
// any other target, where the vectors are the compiler's).
#include "core/engine/vocabulary/source_rows_impl.hpp"

namespace corvesta::engine {

const SourceRowKernels* baseline_source_row_kernels() noexcept {
    static constexpr SourceRowKernels table = make_source_row_kernels<2>("baseline");
    return &table;
}

bool source_rows_share_pass(const GenericSourceDescriptor& a, const GenericSourceDescriptor& b) noexcept {
    return share_pass(a, b);
}

const SourceRowKernels* source_row_kernels(BuiltinKernelIsa variant) noexcept {
    const SourceRowKernels* table = nullptr;
    switch (variant) {
        case BuiltinKernelIsa::Baseline: table = baseline_source_row_kernels(); break;
        case BuiltinKernelIsa::Avx2Fma: table = avx2_source_row_kernels(); break;
        case BuiltinKernelIsa::Avx512: table = avx512_source_row_kernels(); break;
    }
    // A variant above what the host runs is never handed out: its first
    // instruction would fault.
    if (table == nullptr || variant > builtin_kernel_isa(host_cpu_feature_mask())) return nullptr;
    return table;
}

const SourceRowKernels& active_source_row_kernels() noexcept {
    static const SourceRowKernels* const active = [] {
        for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx512, BuiltinKernelIsa::Avx2Fma})
            if (const SourceRowKernels* t = source_row_kernels(v)) return t;
        return baseline_source_row_kernels();
    }();
    return *active;
}

}  // namespace corvesta::engine
