// The source row fills four points per register. The build compiles this
// file with -mavx2 and without -mfma, so no fused instruction can be
// emitted; elsewhere it yields no table.
#if defined(__AVX2__)
#include "core/engine/vocabulary/source_rows_impl.hpp"
#else
#include "core/engine/vocabulary/source_rows.hpp"
#endif

namespace corvesta::engine {

const SourceRowKernels* avx2_source_row_kernels() noexcept {
#if defined(__AVX2__)
    static constexpr SourceRowKernels table = make_source_row_kernels<4>("avx2");
    return &table;
#else
    return nullptr;
#endif
}

}  // namespace corvesta::engine
