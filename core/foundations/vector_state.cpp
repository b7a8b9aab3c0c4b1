/*
 * Detects the host's AVX support once and, where it is present, clears the upper vector halves on
 * request; the cached answer guards the one AVX instruction used here.
 */
#include "core/foundations/vector_state.hpp"

#include "core/foundations/cpu_features.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvesta {
namespace {

#if defined(__x86_64__)
// The attribute admits AVX code in this function alone, so a caller must have checked `avx` first.
__attribute__((target("avx"))) void clear_upper_vector_halves() { _mm256_zeroupper(); }
#endif

}  // namespace

const HostVectorFeatures& host_vector_features() {
    static const HostVectorFeatures features = [] {
        HostVectorFeatures f;
#if defined(__x86_64__)
        // The one processor-feature gate decides, as for every other variant.
        const CpuFeatureMask mask = host_cpu_feature_mask();
        f.avx = cpu_feature_present(mask, "avx");
        f.avx2_fma = f.avx && cpu_feature_present(mask, "avx2") && cpu_feature_present(mask, "fma");
#endif
        return f;
    }();
    return features;
}

void settle_vector_state() {
#if defined(__x86_64__)
    if (host_vector_features().avx) clear_upper_vector_halves();
#endif
}

}  // namespace corvesta
