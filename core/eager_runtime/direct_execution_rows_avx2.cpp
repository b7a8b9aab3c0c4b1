// The eager run's point loops four points per register. The build compiles
// this file with -mavx2 and without -mfma, so no fused instruction can be
// emitted; elsewhere it yields no table.
#if defined(__AVX2__)
#include "core/eager_runtime/direct_execution_rows_impl.hpp"
#else
#include "core/eager_runtime/direct_execution_rows.hpp"
#endif

namespace corvesta::eager_runtime {

const EagerRowKernels* avx2_eager_row_kernels() noexcept {
#if defined(__AVX2__)
    static constexpr EagerRowKernels table = make_eager_row_kernels<4>("avx2");
    return &table;
#else
    return nullptr;
#endif
}

}  // namespace corvesta::eager_runtime
