// The point loops of the built-in kernels in eight-lane AVX-512 blocks,
// compiled with -mavx512f -mavx512dq -mavx512vl (and AVX2, FMA);
// contraction stays off.
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#define CORVESTA_ROW_VARIANT avx512
#include "core/direct_arena/intrinsic_rows.hpp"
#else
#include "core/direct_arena/intrinsics.hpp"
#endif

namespace corvesta::direct_arena::intrinsics {

const RowKernelTable* avx512_row_kernels() noexcept {
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
    static constexpr RowKernelTable table = avx512::make_row_kernel_table<8>("avx512");
    return &table;
#else
    return nullptr;  // not an x86-64 build
#endif
}

}  // namespace corvesta::direct_arena::intrinsics
