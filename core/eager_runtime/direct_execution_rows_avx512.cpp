// The eager run's point loops eight points per register. The build compiles
// this file with -mavx512f -mavx512dq -mavx512vl; with the auto-vectorizer
// and contraction off, each vector operation is the element-wise one the
// code spells, so nothing is fused. Elsewhere it yields no table.
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#include "core/eager_runtime/direct_execution_rows_impl.hpp"
#else
#include "core/eager_runtime/direct_execution_rows.hpp"
#endif

namespace corvesta::eager_runtime {

const EagerRowKernels* avx512_eager_row_kernels() noexcept {
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
    static constexpr EagerRowKernels table = make_eager_row_kernels<8>("avx512");
    return &table;
#else
    return nullptr;
#endif
}

}  // namespace corvesta::eager_runtime
