#include "core/foundations/vector_state.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvesta {
namespace {

#if defined(__x86_64__)
__attribute__((target("avx"))) void clear_upper_vector_halves() { _mm256_zeroupper(); }
#endif

}  // namespace

const HostVectorFeatures& host_vector_features() {
    static const HostVectorFeatures features = [] {
        HostVectorFeatures f;
#if defined(__x86_64__)
        __builtin_cpu_init();
        f.avx = __builtin_cpu_supports("avx");
        f.avx2_fma = f.avx && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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
