/*
 * Tests the table of CPU feature names, the detection on the running host, the decoding of CPUID
 * words and the rules that pick code paths from the result. A feature set travels as a mask in
 * which bit i stands for the i-th name of the table, and cpu_feature_names turns it back into
 * names in table order. The detection tests depend on the machine they run on; the decoding and
 * rule tests use made-up input and give the same result anywhere. A new name in the table also
 * needs a row in kCpuinfoFlags and a new expected count.
 */
#include "core/foundations/cpu_features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvesta {
namespace {

using Names = std::vector<std::string>;

// Copies the table into strings so that it can be compared directly with the lists that detection
// and decoding return.
Names all_names() { return {kHostCpuFeatureNames.begin(), kHostCpuFeatureNames.end()}; }

// Accepts "sse4.1" but not "SSE2" or ".1". The empty check must come first, since both id[0] and
// begin() + 1 need at least one character.
bool is_canonical_feature_id(std::string_view id) {
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (id.empty() || !lower_or_digit(id[0])) return false;
    return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lower_or_digit(c) || c == '.' || c == '-'; });
}

TEST(HostCpuFeatureTable, FortyThreeCanonicalNamesInByteOrder) {
    ASSERT_EQ(kHostCpuFeatureNames.size(), 43u);
    EXPECT_EQ(kHostCpuFeatureNames.front(), "adx");
    EXPECT_EQ(kHostCpuFeatureNames.back(), "xsaves");
    for (std::size_t i = 0; i < kHostCpuFeatureNames.size(); ++i) {
        SCOPED_TRACE(std::string(kHostCpuFeatureNames[i]));
        EXPECT_TRUE(is_canonical_feature_id(kHostCpuFeatureNames[i]));
        // Looking a name up must give back its own position, because that index is also its bit in
        // the mask.
        EXPECT_EQ(host_cpu_feature_index(kHostCpuFeatureNames[i]), i);
        // std::string compares bytes as unsigned char, like the artifact's feature lists.
        if (i > 0) {
            // Strictly less, so a duplicate name fails as well as a misplaced one.
            EXPECT_LT(std::string(kHostCpuFeatureNames[i - 1]), std::string(kHostCpuFeatureNames[i]));
        }
    }
    // A name that is not in the table yields the table's size, one past the last index. The lookup
    // is case-sensitive, so "SSE2" is unknown too.
    EXPECT_EQ(host_cpu_feature_index("neon"), kHostCpuFeatureNames.size());
    EXPECT_EQ(host_cpu_feature_index("SSE2"), kHostCpuFeatureNames.size());
}

TEST(HostCpuFeatures, SubsetOfTableInTableOrder) {
    const Names features = host_cpu_features();
    const Names table = all_names();
    // A subsequence of the table: in its order and without repetition.
    auto it = table.begin();
    for (const std::string& f : features) {
        SCOPED_TRACE(f);
        // The search resumes where the last match ended. A repeated or misordered name is
        // therefore not found: after "avx2", a later "avx" runs to the end of the table.
        it = std::find(it, table.end(), f);
        // Must be a fatal check, because advancing past end() on the next line would be undefined.
        ASSERT_NE(it, table.end());
        ++it;
    }
    EXPECT_EQ(host_cpu_features(), features);  // cached detection, fresh list
    EXPECT_EQ(detail::cpu_feature_names(host_cpu_feature_mask()), features);
#if defined(__x86_64__)
    // These three belong to every x86-64 processor, so a host list without them means the
    // detection is broken.
    for (const char* baseline : {"fxsr", "sse", "sse2"}) {
        SCOPED_TRACE(baseline);
        EXPECT_NE(std::find(features.begin(), features.end(), baseline), features.end());
    }
#endif
}

// Linux's /proc/cpuinfo flag for each name, where the kernel derives it from
// the same CPUID bit. The kernel also hides AVX and AVX-512 flags when it has
// not enabled their register state, as our detection does.
struct CpuinfoFlag {
    const char* feature;
    const char* flag;
    bool kernel_may_hide;  // the kernel can clear it although CPUID sets it
};
// Rows are matched by name, not by position. Several names differ from the kernel's: lzcnt is
// "abm", sse3 is "pni" and cmpxchg16b is "cx16".
constexpr CpuinfoFlag kCpuinfoFlags[] = {
    {"adx", "adx", false},
    {"aes", "aes", false},
    {"avx", "avx", false},
    {"avx2", "avx2", false},
    {"avx512bf16", "avx512_bf16", false},
    {"avx512bitalg", "avx512_bitalg", false},
    {"avx512bw", "avx512bw", false},
    {"avx512cd", "avx512cd", false},
    {"avx512dq", "avx512dq", false},
    {"avx512f", "avx512f", false},
    {"avx512ifma", "avx512ifma", false},
    {"avx512vbmi", "avx512vbmi", false},
    {"avx512vbmi2", "avx512_vbmi2", false},
    {"avx512vl", "avx512vl", false},
    {"avx512vnni", "avx512_vnni", false},
    {"avx512vpopcntdq", "avx512_vpopcntdq", false},
    {"bmi1", "bmi1", false},
    {"bmi2", "bmi2", false},
    {"cmpxchg16b", "cx16", false},
    {"f16c", "f16c", false},
    {"fma", "fma", false},
    {"fxsr", "fxsr", false},
    {"gfni", "gfni", false},
    {"lzcnt", "abm", false},
    {"movbe", "movbe", false},
    {"pclmulqdq", "pclmulqdq", false},
    {"popcnt", "popcnt", false},
    {"rdrand", "rdrand", true},  // disabled on processors with a broken RDRAND
    {"rdseed", "rdseed", true},  // cleared by the kernel on processors with a faulty RDSEED
    {"rtm", "rtm", true},        // TSX can be switched off by the kernel
    {"sha", "sha_ni", false},
    {"sse", "sse", false},
    {"sse2", "sse2", false},
    {"sse3", "pni", false},
    {"sse4.1", "sse4_1", false},
    {"sse4.2", "sse4_2", false},
    {"ssse3", "ssse3", false},
    {"vaes", "vaes", false},
    {"vpclmulqdq", "vpclmulqdq", false},
    {"xsave", "xsave", false},
    {"xsavec", "xsavec", false},
    {"xsaveopt", "xsaveopt", false},
    {"xsaves", "xsaves", true},  // the kernel may decline supervisor state
};

// Takes the words after the colon of the first line that begins with "flags", so only the first
// processor listed is read. The set is empty if the file cannot be opened or has no such line.
std::set<std::string> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 1));
        return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
    return {};
}

TEST(HostCpuFeatures, AgreeWithLinuxCpuinfo) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "x86-64 only";
#endif
    const std::set<std::string> flags = cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags on this system";
    const Names detected = host_cpu_features();
    // Catches a feature added to the table without a row here, which the loop below would
    // otherwise never compare.
    ASSERT_EQ(std::size(kCpuinfoFlags), kHostCpuFeatureNames.size());
    for (const CpuinfoFlag& row : kCpuinfoFlags) {
        SCOPED_TRACE(row.feature);
        const bool ours = std::find(detected.begin(), detected.end(), row.feature) != detected.end();
        const bool kernel = flags.count(row.flag) != 0;
        if (row.kernel_may_hide) {
            // Only one direction can be checked: a flag shown by the kernel must be detected, but
            // a missing one may just have been hidden.
            if (kernel) {
                EXPECT_TRUE(ours);
            }
        } else {
            EXPECT_EQ(ours, kernel) << "cpuinfo flag " << row.flag;
        }
    }
}

// Decoding of synthetic CPUID words: the usability gates on OS-enabled state.
constexpr std::uint32_t kXsave = 1u << 26;
constexpr std::uint32_t kOsxsave = 1u << 27;

// Describes a processor that has every feature, so that only xcr0 and the OSXSAVE bit decide what
// the decoder may report.
detail::CpuidWords every_flag_set(std::uint64_t xcr0, bool osxsave) {
    detail::CpuidWords w;
    w.leaf1_ecx = osxsave ? ~0u : ~kOsxsave;
    w.leaf7_ebx = w.leaf7_ecx = w.leaf7_sub1_eax = w.leafd_sub1_eax = w.ext1_ecx = ~0u;
    w.xcr0 = xcr0;
    return w;
}

// Keeps the order of names, so the result can be compared directly with a list in table order.
Names without(const Names& names, const std::set<std::string>& removed) {
    Names out;
    for (const auto& n : names)
        if (!removed.count(n)) out.push_back(n);
    return out;
}

TEST(DecodeCpuFeatures, ExtendedStateGates) {
    const std::set<std::string> xsave_family = {"xsave", "xsavec", "xsaveopt", "xsaves"};
    const std::set<std::string> avx_based = {"avx", "avx2", "f16c", "fma", "vaes", "vpclmulqdq"};
    std::set<std::string> avx512;
    for (auto n : kHostCpuFeatureNames)
        if (n.starts_with("avx512")) avx512.emplace(n);
    // Pins the number of names the prefix picks up, so that a change to the AVX-512 part of the
    // table is noticed here.
    ASSERT_EQ(avx512.size(), 12u);
    // The union of the three groups holds 4 + 6 + 12 = 22 names, which leaves 21 of the 43 that
    // need no extended state.
    std::set<std::string> all_state = xsave_family;
    all_state.insert(avx_based.begin(), avx_based.end());
    all_state.insert(avx512.begin(), avx512.end());
    std::set<std::string> avx_and_512 = avx_based;
    avx_and_512.insert(avx512.begin(), avx512.end());

    struct Case {
        const char* label;
        detail::CpuidWords words;
        Names expected;
    };
    const Names all = all_names();
    // In XCR0, bit 1 is XMM state, bit 2 YMM, and bits 5 to 7 the AVX-512 state. 0xe7 sets all of
    // these; 0x03 lacks bit 2 and 0x05 bit 1, so both lose AVX and AVX-512. 0x67 lacks bit 7 and
    // 0xc7 bit 5, so they lose AVX-512 alone. The XSAVE family depends only on OSXSAVE and stays
    // in all of those rows.
    const Case cases[] = {
        {"everything enabled", every_flag_set(0xe7, true), all},
        {"OSXSAVE clear: XCR0 ignored", every_flag_set(0xe7, false), without(all, all_state)},
        {"XCR0 without YMM", every_flag_set(0x03, true), without(all, avx_and_512)},
        {"XCR0 without XMM", every_flag_set(0x05, true), without(all, avx_and_512)},
        {"XCR0 SSE and AVX only", every_flag_set(0x07, true), without(all, avx512)},
        {"XCR0 without Hi16_ZMM", every_flag_set(0x67, true), without(all, avx512)},
        {"XCR0 without opmask", every_flag_set(0xc7, true), without(all, avx512)},
        {"no CPUID flags: x86-64 baseline only", detail::CpuidWords{}, {"fxsr", "sse", "sse2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(detail::cpu_feature_names(detail::decode_cpu_features(c.words)), c.expected);
    }
}

TEST(DecodeCpuFeatures, XsaveWithoutOsSupportIsNotReported) {
    // The processor has XSAVE but the OS never set CR4.OSXSAVE.
    detail::CpuidWords w;
    w.leaf1_ecx = kXsave | (1u << 28);  // XSAVE, AVX
    w.leafd_sub1_eax = 0xf;
    w.xcr0 = 0xe7;
    EXPECT_EQ(detail::cpu_feature_names(detail::decode_cpu_features(w)), (Names{"fxsr", "sse", "sse2"}));
    // The same words with this one bit added now report AVX and the XSAVE family. AVX2 stays
    // absent because its leaf 7 word is still zero.
    w.leaf1_ecx |= kOsxsave;
    EXPECT_EQ(detail::cpu_feature_names(detail::decode_cpu_features(w)),
              (Names{"avx", "fxsr", "sse", "sse2", "xsave", "xsavec", "xsaveopt", "xsaves"}));
}

// Builds a mask from names. They must be in the table, because an unknown one gives index 43, past
// the last name, without any error.
CpuFeatureMask mask_of(std::initializer_list<std::string_view> names) {
    CpuFeatureMask mask = 0;
    // The 1 has the mask's own type because indices go up to 42, which is too far to shift a
    // 32-bit int.
    for (const std::string_view n : names) mask |= CpuFeatureMask{1} << host_cpu_feature_index(n);
    return mask;
}

// The consumers' rules side by side: the engine's lanes follow AVX-512F and
// AVX2 alone, the JIT's eight-lane option also wants FMA, DQ and F16C, and
// the kernel variants want FMA with AVX2 and VL with AVX-512.
TEST(CpuFeatureRules, EachConsumerReadsTheFeaturesItsCodeUses) {
    struct Case {
        const char* name;
        CpuFeatureMask mask;
        std::uint64_t lanes;
        bool jit_fma;
        bool jit_avx512;
        BuiltinKernelIsa kernels;
    };
    const CpuFeatureMask avx2_fma = mask_of({"avx", "avx2", "fma", "f16c"});
    // F16C comes in through avx2_fma, so this mask meets the conditions of all three consumers at
    // once.
    const CpuFeatureMask avx512 = avx2_fma | mask_of({"avx512f", "avx512dq", "avx512vl"});
    // Neighbouring rows differ in few features to show which rule reads which. Without VL the JIT
    // keeps its AVX-512 option while the kernels fall back to Avx2Fma; without F16C it is the
    // other way round. The engine uses eight lanes in both cases.
    for (const Case& c : {
             Case{"baseline", mask_of({"sse", "sse2"}), 2, false, false, BuiltinKernelIsa::Baseline},
             Case{"avx2 without fma", mask_of({"avx", "avx2"}), 4, false, false, BuiltinKernelIsa::Baseline},
             Case{"avx2 and fma", avx2_fma, 4, true, false, BuiltinKernelIsa::Avx2Fma},
             Case{"avx512f alone", avx2_fma | mask_of({"avx512f"}), 8, true, false, BuiltinKernelIsa::Avx2Fma},
             Case{"avx512 without vl", avx512 & ~mask_of({"avx512vl"}), 8, true, true, BuiltinKernelIsa::Avx2Fma},
             Case{"avx512 without f16c", avx512 & ~mask_of({"f16c"}), 8, true, false, BuiltinKernelIsa::Avx512},
             Case{"avx512", avx512, 8, true, true, BuiltinKernelIsa::Avx512},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine_simd_f64_lanes(c.mask), c.lanes);
        EXPECT_EQ(jit_host_gates(c.mask).fma, c.jit_fma);
        EXPECT_EQ(jit_host_gates(c.mask).avx512, c.jit_avx512);
        EXPECT_EQ(builtin_kernel_isa(c.mask), c.kernels);
    }
}

}  // namespace
}  // namespace corvesta
