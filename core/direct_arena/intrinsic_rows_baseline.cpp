// The point loops of the built-in kernels for the x86-64 baseline (two-lane
// SSE2 blocks), or the build's own baseline on another processor.
#define CORVESTA_ROW_VARIANT baseline
#include "core/direct_arena/intrinsic_rows.hpp"

namespace corvesta::direct_arena::intrinsics {

const RowKernelTable* baseline_row_kernels() noexcept {
    static constexpr RowKernelTable table = baseline::make_row_kernel_table<2>("baseline");
    return &table;
}

}  // namespace corvesta::direct_arena::intrinsics
