// The source row fills eight points per register. The build compiles this
// file with -mavx512f -mavx512dq -mavx512vl; with the auto-vectorizer and
// contraction off, each vector operation is the element-wise one the code
// spells, so nothing is fused. Elsewhere it yields no table.
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
// GCC 12 takes a vector filled lane by lane (F64Lanes::all) as
// maybe-uninitialized once inlined at this width; every lane is written
// before it is read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "core/engine/vocabulary/source_rows_impl.hpp"
#else
#include "core/engine/vocabulary/source_rows.hpp"
#endif

namespace corvesta::engine {

const SourceRowKernels* avx512_source_row_kernels() noexcept {
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
    static constexpr SourceRowKernels table = make_source_row_kernels<8>("avx512");
    return &table;
#else
    return nullptr;
#endif
}

}  // namespace corvesta::engine
