#pragma once

namespace corvesta {

// What the host's vector unit offers the few hand-written kernels that pick
// a wider form at run time (detected once).
struct HostVectorFeatures {
    bool avx = false;
    bool avx2_fma = false;
};
[[nodiscard]] const HostVectorFeatures& host_vector_features();

// Clears the upper halves of the vector registers where the host has AVX.
// Code built for the x86-64 baseline (legacy SSE encoding) stalls on every
// switch to and from VEX code — libm's fused multiply-add among them — while
// the upper halves are dirty, and a caller's earlier AVX code (a BLAS call
// made by NumPy, say) may leave them so: ~70 ns per fused operation. Called
// where work enters the engine from outside; no value changes.
void settle_vector_state();

}  // namespace corvesta
