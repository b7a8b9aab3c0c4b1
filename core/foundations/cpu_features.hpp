// Processor features of the host, as artifacts name them, and what the
// engine, the JIT and the built-in kernels each ask of them.
//
// Artifacts declare the x86-64 features their native code needs by name
// ("avx2", "fma", ...); the runtime compares those names with what this
// machine offers and reports the same names through `target_info`. The host
// report only ever contains names from `kHostCpuFeatureNames`, in its order.
//
// Detection reads CPUID once per process (the first call, from any thread)
// and caches the result. A feature whose instructions use extended register
// state (AVX, AVX-512, the XSAVE family) is reported only when the operating
// system has enabled that state, as XGETBV reports it: a processor flag alone
// does not make the instructions usable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvesta {

// Every feature name the host report can contain, in byte order. The position
// of a name is its bit in a `CpuFeatureMask`.
inline constexpr std::array<std::string_view, 43> kHostCpuFeatureNames = {
    "adx",      "aes",       "avx",        "avx2",       "avx512bf16",  "avx512bitalg", "avx512bw",   "avx512cd",
    "avx512dq", "avx512f",   "avx512ifma", "avx512vbmi", "avx512vbmi2", "avx512vl",     "avx512vnni", "avx512vpopcntdq",
    "bmi1",     "bmi2",      "cmpxchg16b", "f16c",       "fma",         "fxsr",         "gfni",       "lzcnt",
    "movbe",    "pclmulqdq", "popcnt",     "rdrand",     "rdseed",      "rtm",          "sha",        "sse",
    "sse2",     "sse3",      "sse4.1",     "sse4.2",     "ssse3",       "vaes",         "vpclmulqdq", "xsave",
    "xsavec",   "xsaveopt",  "xsaves",
};

// Bit i set: the feature kHostCpuFeatureNames[i] is present.
using CpuFeatureMask = std::uint64_t;

// The names of the features present on the host, in the order of
// kHostCpuFeatureNames, each once. A new list on every call; the detection
// behind it runs once per process.
[[nodiscard]] std::vector<std::string> host_cpu_features();

// The host's features as a mask (cached detection).
[[nodiscard]] CpuFeatureMask host_cpu_feature_mask() noexcept;

// Position of `name` in kHostCpuFeatureNames, or kHostCpuFeatureNames.size()
// for a name the host report never contains.
[[nodiscard]] constexpr std::size_t host_cpu_feature_index(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kHostCpuFeatureNames.size(); ++i)
        if (kHostCpuFeatureNames[i] == name) return i;
    return kHostCpuFeatureNames.size();
}

// True when `name` is a feature set in `mask`.
[[nodiscard]] constexpr bool cpu_feature_present(CpuFeatureMask mask, std::string_view name) noexcept {
    const std::size_t bit = host_cpu_feature_index(name);
    return bit < kHostCpuFeatureNames.size() && ((mask >> bit) & 1u) != 0;
}

// ---- what each consumer asks of the processor ---------------------------
// The engine, the JIT and the built-in kernels read the same detection but
// ask different things of it, on purpose; the rules stand side by side here
// so that a change to one is made knowing the others.

// The engine's doubles per SIMD register: 8 with AVX-512F, 4 with AVX2, else 2.
[[nodiscard]] constexpr std::uint64_t engine_simd_f64_lanes(bool avx512f, bool avx2) noexcept {
    return avx512f ? 8 : avx2 ? 4 : 2;
}
[[nodiscard]] constexpr std::uint64_t engine_simd_f64_lanes(CpuFeatureMask mask) noexcept {
    return engine_simd_f64_lanes(cpu_feature_present(mask, "avx512f"), cpu_feature_present(mask, "avx2"));
}

// The JIT's x86-64 forms: the VEX forms (scalar, complex, four lanes) need
// AVX and FMA; the eight-lane form also AVX-512F and AVX-512DQ (its packed
// logic and mask-vector moves are DQ); the SSE form SSE4.1.
[[nodiscard]] constexpr bool jit_vex_forms_run(bool avx, bool fma) noexcept { return avx && fma; }
[[nodiscard]] constexpr bool jit_eight_lane_form_runs(bool avx, bool fma, bool avx512f, bool avx512dq) noexcept {
    return jit_vex_forms_run(avx, fma) && avx512f && avx512dq;
}

// The JIT configuration's view of the host: AVX alone (SSE or VEX code),
// FMA with AVX, and the eight-lane option, which also asks F16C.
struct JitHostGates {
    bool avx = false;
    bool fma = false;
    bool avx512 = false;
};
[[nodiscard]] constexpr JitHostGates jit_host_gates(CpuFeatureMask mask) noexcept {
    const bool avx = cpu_feature_present(mask, "avx");
    const bool fma = cpu_feature_present(mask, "fma");
    return {avx, jit_vex_forms_run(avx, fma),
            jit_eight_lane_form_runs(avx, fma, cpu_feature_present(mask, "avx512f"),
                                     cpu_feature_present(mask, "avx512dq")) &&
                cpu_feature_present(mask, "f16c")};
}

// The built-in recurrence kernels' point loops, in increasing width: each
// variant's file is compiled with exactly these target flags. The SHA-256
// lanes (sha256_lanes.hpp) are built and chosen by the same rule.
enum class BuiltinKernelIsa : std::uint8_t {
    Baseline,  // x86-64 baseline (SSE2)
    Avx2Fma,   // AVX2 and FMA
    Avx512,    // AVX-512F, DQ and VL (with AVX2 and FMA)
};
[[nodiscard]] constexpr BuiltinKernelIsa builtin_kernel_isa(CpuFeatureMask mask) noexcept {
    const bool avx2_fma = cpu_feature_present(mask, "avx2") && cpu_feature_present(mask, "fma");
    if (avx2_fma && cpu_feature_present(mask, "avx512f") && cpu_feature_present(mask, "avx512dq") &&
        cpu_feature_present(mask, "avx512vl"))
        return BuiltinKernelIsa::Avx512;
    return avx2_fma ? BuiltinKernelIsa::Avx2Fma : BuiltinKernelIsa::Baseline;
}

namespace detail {

// The CPUID words that feature detection reads, zero where the processor does
// not implement the leaf. `xcr0` is what XGETBV(0) returned, and is ignored
// unless leaf 1 reports both XSAVE and OSXSAVE (XGETBV faults otherwise).
struct CpuidWords {
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;       // leaf 7, sub-leaf 0
    std::uint32_t leaf7_ecx = 0;       // leaf 7, sub-leaf 0
    std::uint32_t leaf7_sub1_eax = 0;  // leaf 7, sub-leaf 1
    std::uint32_t leafd_sub1_eax = 0;  // leaf 0xD, sub-leaf 1
    std::uint32_t ext1_ecx = 0;        // leaf 0x80000001
    std::uint64_t xcr0 = 0;
};

// Pure decoding of the words above; the host detection is this applied to the
// words read from the running processor.
[[nodiscard]] CpuFeatureMask decode_cpu_features(const CpuidWords& words) noexcept;

// The names of the features set in `mask`, in table order.
[[nodiscard]] std::vector<std::string> cpu_feature_names(CpuFeatureMask mask);

}  // namespace detail
}  // namespace corvesta
