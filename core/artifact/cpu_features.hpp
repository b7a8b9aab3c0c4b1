// Processor features of the host, as artifacts name them.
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
    "adx", "aes", "avx", "avx2", "avx512bf16", "avx512bitalg", "avx512bw", "avx512cd",
    "avx512dq", "avx512f", "avx512ifma", "avx512vbmi", "avx512vbmi2", "avx512vl",
    "avx512vnni", "avx512vpopcntdq", "bmi1", "bmi2", "cmpxchg16b", "f16c", "fma",
    "fxsr", "gfni", "lzcnt", "movbe", "pclmulqdq", "popcnt", "rdrand", "rdseed", "rtm",
    "sha", "sse", "sse2", "sse3", "sse4.1", "sse4.2", "ssse3", "vaes", "vpclmulqdq",
    "xsave", "xsavec", "xsaveopt", "xsaves",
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
