// The point loops of the built-in kernels in four-lane AVX2 blocks. The
// build compiles this file with -mavx2 -mfma (FMA is the gate's, for peers
// compiled alongside); contraction stays off, so no fused instruction is
// emitted.
#if defined(__AVX2__) && defined(__FMA__)
#define CORVESTA_ROW_VARIANT avx2_fma
#include "core/direct_arena/intrinsic_rows.hpp"
#else
#include "core/direct_arena/intrinsics.hpp"
#endif

namespace corvesta::direct_arena::intrinsics {

const RowKernelTable* avx2_fma_row_kernels() noexcept {
#if defined(__AVX2__) && defined(__FMA__)
    static constexpr RowKernelTable table = avx2_fma::make_row_kernel_table<4>("avx2-fma");
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta::direct_arena::intrinsics
