// The colour entry loop for the x86-64 baseline, one point at a time (the
// fused steps are the library's fma), and the choice of the variant.
#include "core/engine/recurrence_backend/color_entry_kernels_internal.hpp"

#include "core/engine/recurrence_backend/color_entry_kernel_body.hpp"

namespace corvesta {
namespace {

// One point per lane: the blocked run's point loop in scalar steps, its
// fused steps the library's fma (xi * yr - xr * yi as fma(xi, yr, -(xr *
// yi)), the negation exact).
struct Scalar {
    using reg = double;
    static constexpr std::size_t lanes = 1;
    static constexpr std::size_t blocked_pass = 1;
    [[gnu::always_inline]] static reg load(const double* p) { return *p; }
    [[gnu::always_inline]] static void store(double* p, reg v) { *p = v; }
    [[gnu::always_inline]] static reg set1(double x) { return x; }
    [[gnu::always_inline]] static reg add(reg x, reg y) { return x + y; }
    [[gnu::always_inline]] static reg mul(reg x, reg y) { return x * y; }
    [[gnu::always_inline]] static reg fmadd(reg x, reg y, reg z) { return std::fma(x, y, z); }
    [[gnu::always_inline]] static reg fmsub(reg x, reg y, reg z) { return std::fma(x, y, -z); }
    using mask = bool;
    [[gnu::always_inline]] static mask all_set() { return true; }
    [[gnu::always_inline]] static mask and_within(mask m, reg x) { return m & (std::fabs(x) <= kColorRowBound); }
    [[gnu::always_inline]] static bool all(mask m) { return m; }
};

void accumulate_baseline(double a, double b, const ColorEntryRows& rows, std::size_t n, const ColorMemberRun* members,
                         std::size_t count) {
    for (std::size_t p = 0; p < n; ++p) color_entry_point(a, b, rows, p, members, count);
}

void accumulate_entries_baseline(const ColorEntry* entries, std::size_t count, std::size_t n, double* out,
                                 const double* weights, std::size_t weight_count) {
    for (std::size_t p = 0; p < n; ++p) color_entries_point(entries, count, p, out, weights, weight_count);
}

void values_baseline(double a, double b, const ColorEntryRows& rows, std::size_t first, std::size_t n, double* v) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = first + i;
        v[i] = color_entry_value(a, b, rows.lr[p], rows.li[p], rows.rr[p], rows.ri[p]);
    }
}

// Four points per pass over the entries: the running sums stay in registers.
void accumulate_program_baseline(const ColorProgramRun& run, std::size_t n, double* out, const double* weights,
                                 std::size_t weight_count) {
    constexpr std::size_t kPoints = 4;
    for (std::size_t p = 0; p < n; p += kPoints)
        color_program_points<kPoints>(run, p, n - p < kPoints ? n - p : kPoints, out, weights, weight_count);
}

void accumulate_program_members_baseline(const ColorProgramRun& run, std::size_t n, const ColorMemberRun* members,
                                         std::size_t count) {
    for (std::size_t e = 0; e < run.count; ++e)
        accumulate_baseline(run.a[e], run.b[e], color_program_entry_rows(run, e), n, members, count);
}

}  // namespace

const ColorEntryKernels* baseline_color_entry_kernels() noexcept {
    static constexpr ColorEntryKernels table{"baseline",
                                             accumulate_baseline,
                                             accumulate_entries_baseline,
                                             values_baseline,
                                             accumulate_program_baseline,
                                             accumulate_program_members_baseline,
                                             color_entry_body::accumulate_blocked<Scalar>,
                                             color_entry_body::bounded<Scalar>};
    return &table;
}

const ColorEntryKernels* color_entry_kernels(BuiltinKernelIsa variant) noexcept {
    const ColorEntryKernels* table = nullptr;
    switch (variant) {
        case BuiltinKernelIsa::Baseline: table = baseline_color_entry_kernels(); break;
        case BuiltinKernelIsa::Avx2Fma: table = avx2_fma_color_entry_kernels(); break;
        case BuiltinKernelIsa::Avx512: table = avx512_color_entry_kernels(); break;
    }
    // A variant above what the host runs is never handed out: its first
    // instruction would fault.
    if (table == nullptr || variant > builtin_kernel_isa(host_cpu_feature_mask())) return nullptr;
    return table;
}

const ColorEntryKernels& active_color_entry_kernels() noexcept {
    static const ColorEntryKernels* const active = [] {
        for (const BuiltinKernelIsa v : {BuiltinKernelIsa::Avx512, BuiltinKernelIsa::Avx2Fma})
            if (const ColorEntryKernels* t = color_entry_kernels(v)) return t;
        return baseline_color_entry_kernels();
    }();
    return *active;
}

}  // namespace corvesta
