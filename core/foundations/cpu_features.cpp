#include "core/foundations/cpu_features.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace corvesta {
namespace {

// Which CPUID word carries a feature's flag.
enum class CpuidWord : std::uint8_t {
    None,  // reported unconditionally
    Leaf1Ecx,
    Leaf7Ebx,
    Leaf7Ecx,
    Leaf7Sub1Eax,
    LeafDSub1Eax,
    Ext1Ecx,
};

// What beyond its own flag a feature needs before it is usable.
enum class Requires : std::uint8_t {
    Nothing,
    Xsave,   // CPUID.1:ECX.XSAVE and .OSXSAVE (the OS manages XSAVE state)
    Avx,     // Xsave, and XCR0 enables the SSE and AVX states (bits 1, 2)
    Avx512,  // Avx, and XCR0 enables opmask, ZMM_Hi256 and Hi16_ZMM (bits 5-7)
};

struct FeatureFlag {
    std::string_view name;
    CpuidWord word;
    std::uint8_t bit;
    Requires requires_state;
};

// One row per name, in the order of kHostCpuFeatureNames. Bit positions are
// those of the Intel SDM and AMD APM CPUID tables. fxsr, sse and sse2 are part
// of the x86-64 baseline and are reported on every host.
constexpr FeatureFlag kFeatureFlags[] = {
    {"adx", CpuidWord::Leaf7Ebx, 19, Requires::Nothing},
    {"aes", CpuidWord::Leaf1Ecx, 25, Requires::Nothing},
    {"avx", CpuidWord::Leaf1Ecx, 28, Requires::Avx},
    {"avx2", CpuidWord::Leaf7Ebx, 5, Requires::Avx},
    {"avx512bf16", CpuidWord::Leaf7Sub1Eax, 5, Requires::Avx512},
    {"avx512bitalg", CpuidWord::Leaf7Ecx, 12, Requires::Avx512},
    {"avx512bw", CpuidWord::Leaf7Ebx, 30, Requires::Avx512},
    {"avx512cd", CpuidWord::Leaf7Ebx, 28, Requires::Avx512},
    {"avx512dq", CpuidWord::Leaf7Ebx, 17, Requires::Avx512},
    {"avx512f", CpuidWord::Leaf7Ebx, 16, Requires::Avx512},
    {"avx512ifma", CpuidWord::Leaf7Ebx, 21, Requires::Avx512},
    {"avx512vbmi", CpuidWord::Leaf7Ecx, 1, Requires::Avx512},
    {"avx512vbmi2", CpuidWord::Leaf7Ecx, 6, Requires::Avx512},
    {"avx512vl", CpuidWord::Leaf7Ebx, 31, Requires::Avx512},
    {"avx512vnni", CpuidWord::Leaf7Ecx, 11, Requires::Avx512},
    {"avx512vpopcntdq", CpuidWord::Leaf7Ecx, 14, Requires::Avx512},
    {"bmi1", CpuidWord::Leaf7Ebx, 3, Requires::Nothing},
    {"bmi2", CpuidWord::Leaf7Ebx, 8, Requires::Nothing},
    {"cmpxchg16b", CpuidWord::Leaf1Ecx, 13, Requires::Nothing},
    {"f16c", CpuidWord::Leaf1Ecx, 29, Requires::Avx},  // VEX-encoded only
    {"fma", CpuidWord::Leaf1Ecx, 12, Requires::Avx},
    {"fxsr", CpuidWord::None, 0, Requires::Nothing},
    {"gfni", CpuidWord::Leaf7Ecx, 8, Requires::Nothing},  // has legacy SSE forms
    {"lzcnt", CpuidWord::Ext1Ecx, 5, Requires::Nothing},  // ABM / LZCNT
    {"movbe", CpuidWord::Leaf1Ecx, 22, Requires::Nothing},
    {"pclmulqdq", CpuidWord::Leaf1Ecx, 1, Requires::Nothing},
    {"popcnt", CpuidWord::Leaf1Ecx, 23, Requires::Nothing},
    {"rdrand", CpuidWord::Leaf1Ecx, 30, Requires::Nothing},
    {"rdseed", CpuidWord::Leaf7Ebx, 18, Requires::Nothing},
    {"rtm", CpuidWord::Leaf7Ebx, 11, Requires::Nothing},
    {"sha", CpuidWord::Leaf7Ebx, 29, Requires::Nothing},
    {"sse", CpuidWord::None, 0, Requires::Nothing},
    {"sse2", CpuidWord::None, 0, Requires::Nothing},
    {"sse3", CpuidWord::Leaf1Ecx, 0, Requires::Nothing},
    {"sse4.1", CpuidWord::Leaf1Ecx, 19, Requires::Nothing},
    {"sse4.2", CpuidWord::Leaf1Ecx, 20, Requires::Nothing},
    {"ssse3", CpuidWord::Leaf1Ecx, 9, Requires::Nothing},
    {"vaes", CpuidWord::Leaf7Ecx, 9, Requires::Avx},         // VEX/EVEX only
    {"vpclmulqdq", CpuidWord::Leaf7Ecx, 10, Requires::Avx},  // VEX/EVEX only
    {"xsave", CpuidWord::Leaf1Ecx, 26, Requires::Xsave},
    {"xsavec", CpuidWord::LeafDSub1Eax, 1, Requires::Xsave},
    {"xsaveopt", CpuidWord::LeafDSub1Eax, 0, Requires::Xsave},
    {"xsaves", CpuidWord::LeafDSub1Eax, 3, Requires::Xsave},
};

static_assert(std::size(kFeatureFlags) == kHostCpuFeatureNames.size());
static_assert(kHostCpuFeatureNames.size() <= 64, "the feature mask is one 64-bit word");

constexpr bool flags_follow_name_table() {
    for (std::size_t i = 0; i < kHostCpuFeatureNames.size(); ++i)
        if (kFeatureFlags[i].name != kHostCpuFeatureNames[i]) return false;
    return true;
}
static_assert(flags_follow_name_table());

constexpr bool names_strictly_increasing() {
    for (std::size_t i = 1; i < kHostCpuFeatureNames.size(); ++i)
        if (!(kHostCpuFeatureNames[i - 1] < kHostCpuFeatureNames[i])) return false;
    return true;
}
static_assert(names_strictly_increasing());

constexpr std::uint32_t kLeaf1EcxXsave = 1u << 26;
constexpr std::uint32_t kLeaf1EcxOsxsave = 1u << 27;
constexpr std::uint64_t kXcr0SseAvx = 0x6;   // XMM (bit 1), YMM (bit 2)
constexpr std::uint64_t kXcr0Avx512 = 0xe0;  // opmask (5), ZMM_Hi256 (6), Hi16_ZMM (7)

std::uint32_t word_value(const detail::CpuidWords& w, CpuidWord word) noexcept {
    switch (word) {
        case CpuidWord::None: return 0;
        case CpuidWord::Leaf1Ecx: return w.leaf1_ecx;
        case CpuidWord::Leaf7Ebx: return w.leaf7_ebx;
        case CpuidWord::Leaf7Ecx: return w.leaf7_ecx;
        case CpuidWord::Leaf7Sub1Eax: return w.leaf7_sub1_eax;
        case CpuidWord::LeafDSub1Eax: return w.leafd_sub1_eax;
        case CpuidWord::Ext1Ecx: return w.ext1_ecx;
    }
    return 0;
}

#if defined(__x86_64__)

std::uint64_t read_xcr0() noexcept {
    std::uint32_t eax = 0;
    std::uint32_t edx = 0;
    // XGETBV with ECX = 0, spelled as bytes so no -mxsave is needed.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
    return (std::uint64_t{edx} << 32) | eax;
}

detail::CpuidWords read_host_cpuid() noexcept {
    detail::CpuidWords w;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        w.leaf1_ecx = ecx;
    }
    if (max_leaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        const unsigned max_sub_leaf = eax;
        w.leaf7_ebx = ebx;
        w.leaf7_ecx = ecx;
        if (max_sub_leaf >= 1 && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx)) w.leaf7_sub1_eax = eax;
    }
    if (max_leaf >= 0xd && __get_cpuid_count(0xd, 1, &eax, &ebx, &ecx, &edx)) w.leafd_sub1_eax = eax;
    if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000001u && __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx))
        w.ext1_ecx = ecx;
    // XGETBV is an invalid instruction unless the OS has set CR4.OSXSAVE.
    if ((w.leaf1_ecx & kLeaf1EcxXsave) && (w.leaf1_ecx & kLeaf1EcxOsxsave)) w.xcr0 = read_xcr0();
    return w;
}

CpuFeatureMask detect_host_features() noexcept { return detail::decode_cpu_features(read_host_cpuid()); }

#else

// Not an x86-64 processor: none of the names applies.
CpuFeatureMask detect_host_features() noexcept { return 0; }

#endif

}  // namespace

namespace detail {

CpuFeatureMask decode_cpu_features(const CpuidWords& words) noexcept {
    const bool os_xsave = (words.leaf1_ecx & kLeaf1EcxXsave) && (words.leaf1_ecx & kLeaf1EcxOsxsave);
    const std::uint64_t xcr0 = os_xsave ? words.xcr0 : 0;
    const bool os_avx = os_xsave && (xcr0 & kXcr0SseAvx) == kXcr0SseAvx;
    const bool os_avx512 = os_avx && (xcr0 & kXcr0Avx512) == kXcr0Avx512;

    CpuFeatureMask mask = 0;
    for (std::size_t i = 0; i < std::size(kFeatureFlags); ++i) {
        const FeatureFlag& f = kFeatureFlags[i];
        bool present = f.word == CpuidWord::None || ((word_value(words, f.word) >> f.bit) & 1u) != 0;
        switch (f.requires_state) {
            case Requires::Nothing: break;
            case Requires::Xsave: present = present && os_xsave; break;
            case Requires::Avx: present = present && os_avx; break;
            case Requires::Avx512: present = present && os_avx512; break;
        }
        if (present) mask |= CpuFeatureMask{1} << i;
    }
    return mask;
}

std::vector<std::string> cpu_feature_names(CpuFeatureMask mask) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kHostCpuFeatureNames.size(); ++i)
        if ((mask >> i) & 1u) names.emplace_back(kHostCpuFeatureNames[i]);
    return names;
}

}  // namespace detail

CpuFeatureMask host_cpu_feature_mask() noexcept {
    // A function-local static is initialised exactly once, even when several
    // threads make the first call together.
    static const CpuFeatureMask detected = detect_host_features();
    return detected;
}

std::vector<std::string> host_cpu_features() { return detail::cpu_feature_names(host_cpu_feature_mask()); }

}  // namespace corvesta
