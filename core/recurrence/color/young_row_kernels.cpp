// The butterfly row operations and stages for the x86-64 baseline, one
// value at a time, and the choice of the variant.
#include "core/recurrence/color/young_row_kernels.hpp"

#include "core/recurrence/color/young_row_kernel_body.hpp"

namespace corvesta {
namespace {

// A one-lane V for the shared body: with lanes = 1 the block loop already covers all n values, so
// the tail loops find nothing left. It offers no fused or complex operations, which is why the
// dense block below is built on OneLane instead.
struct Scalar {
    using reg = double;
    static constexpr std::size_t lanes = 1;
    [[gnu::always_inline]] static reg load(const double* p) { return *p; }
    [[gnu::always_inline]] static void store(double* p, reg v) { *p = v; }
    [[gnu::always_inline]] static reg set1(double x) { return x; }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return x + y; }
    [[gnu::always_inline]] static reg sub(reg x, reg y) { return x - y; }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return x * y; }
    [[gnu::always_inline]] static reg negate(reg x) { return -x; }
};

}  // namespace

const YoungRowKernels* baseline_young_row_kernels() noexcept {
    // The initialisers are positional and must follow the field order of YoungRowKernels; mix,
    // negate and add keep N = 0 and so read n at run time.
    static constexpr YoungRowKernels table{"baseline",
                                           young_row_body::mix<Scalar>,
                                           young_row_body::negate<Scalar>,
                                           young_row_body::add<Scalar>,
                                           young_row_body::stage<Scalar>,
                                           young_row_body::dense_block<young_row_body::OneLane>};
    return &table;
}

const YoungRowKernels* young_row_kernels(BuiltinKernelIsa variant) noexcept {
    // Null stands for a variant that is not compiled in. The host test below compares enumerators,
    // so it relies on BuiltinKernelIsa being declared from narrowest to widest.
    const YoungRowKernels* table = nullptr;
    switch (variant) {
        case BuiltinKernelIsa::Baseline: table = baseline_young_row_kernels(); break;
        case BuiltinKernelIsa::Avx2Fma: table = avx2_young_row_kernels(); break;
        case BuiltinKernelIsa::Avx512: table = avx512_young_row_kernels(); break;
    }
    // A variant above what the host runs is never handed out: its first
    // instruction would fault.
    if (table == nullptr || variant > builtin_kernel_isa(host_cpu_feature_mask())) return nullptr;
    return table;
}

const YoungRowKernels& active_young_row_kernels() noexcept {
    // The static's initialiser runs once, even with concurrent first callers, and later calls
    // reuse the pointer.
    static const YoungRowKernels* const active = [] {
        // Widest first: a host with AVX2 and FMA but no AVX-512 gets null for the first and takes
        // the second. The baseline table is never null, so the dereference below holds.
        for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx512, BuiltinKernelIsa::Avx2Fma})
            if (const YoungRowKernels* t = young_row_kernels(v)) return t;
        return baseline_young_row_kernels();
    }();
    return *active;
}

}  // namespace corvesta
