#include "core/engine/recurrence_backend/color_contraction_tiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/foundations/checked.hpp"
#include "core/foundations/vector_state.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvesta {
namespace {

CorvestaError output_outside_error() { return CorvestaError::integrity("contracted color output position is outside its values"); }

// The sinks behind one interface: add w * values[i] for member helicity m
// at tile points first + i.  The whole run's range is checked before it
// writes; per output value the additions keep the order of the entries,
// components and members that produce them.
struct ResolvedTarget {
    ResolvedColorSink* sink;
    Status add_run(std::uint64_t m, std::uint64_t first, std::span<const double> values, double w) const {
        if (values.empty()) return {};
        if (m >= sink->positions.size() || !sink->positions[m])
            return fail(CorvestaError::integrity("selected contracted helicity has a result position"));
        const std::uint64_t position = *sink->positions[m];
        const std::uint64_t stride = sink->row_stride;
        std::uint64_t point = 0;
        std::uint64_t last = 0;
        if (__builtin_add_overflow(sink->point_base, first, &point) ||
            __builtin_add_overflow(point, values.size() - 1, &last) || __builtin_mul_overflow(last, stride, &last) ||
            __builtin_add_overflow(last, position, &last) || last >= sink->values.size())
            return fail(output_outside_error());
        double* out = sink->values.data();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint64_t index = (point + i) * stride + position;
            out[index] = out[index] + w * values[i];
        }
        return {};
    }
};

struct TotalTarget {
    std::span<double> values;
    std::uint64_t point_base;
    Status add_run(std::uint64_t, std::uint64_t first, std::span<const double> run, double w) const {
        if (run.empty()) return {};
        std::uint64_t start = 0;
        std::uint64_t last = 0;
        if (__builtin_add_overflow(point_base, first, &start) || __builtin_add_overflow(start, run.size() - 1, &last) ||
            last >= values.size())
            return fail(output_outside_error());
        double* out = values.data() + start;
        for (std::size_t i = 0; i < run.size(); ++i) out[i] = out[i] + w * run[i];
        return {};
    }
};

// Values of one entry or term are formed this many points at a time on the
// stack, then distributed.
inline constexpr std::size_t kDistributionChunk = 64;

// ---- The values of one entry or term ----------------------------------------
//
// v[i] = fma(a, t1, t2 * b) with t1 = fma(lr, rr, li * ri) and
// t2 = fma(li, rr, (-lr) * ri): Re and Im of conj(A_l) A_r, weighted.  The
// portable loop's std::fma is a libm call on an x86-64 build without FMA
// code generation.  libm's fused path is VEX-encoded while this library's
// code is legacy SSE, and while another library's AVX code (an OpenBLAS
// matrix product, say) has left the upper vector halves dirty, every switch
// between the two encodings stalls the core: three calls per point and
// entry made the full-colour reduction some 30x slower than its arithmetic.
// Where the processor has AVX2 and FMA the loop runs as VEX code with the
// fused operations inline, four points at a time; the operations per point
// and their rounding are those of the portable loop.

struct EntryRows {
    const double* lr;
    const double* li;
    const double* rr;
    const double* ri;
};

void entry_values_portable(double a, double b, const EntryRows& rows, std::size_t first, std::size_t n, double* v) {
    const double* lr = rows.lr + first;
    const double* li = rows.li + first;
    const double* rr = rows.rr + first;
    const double* ri = rows.ri + first;
    for (std::size_t i = 0; i < n; ++i) {
        const double t1 = std::fma(lr[i], rr[i], li[i] * ri[i]);
        const double t2 = std::fma(li[i], rr[i], (-lr[i]) * ri[i]);
        v[i] = std::fma(a, t1, t2 * b);
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void entry_values_fused(double a, double b, const EntryRows& rows, std::size_t first,
                                                           std::size_t n, double* v) {
    const double* lr = rows.lr + first;
    const double* li = rows.li + first;
    const double* rr = rows.rr + first;
    const double* ri = rows.ri + first;
    const __m256d va = _mm256_set1_pd(a);
    const __m256d vb = _mm256_set1_pd(b);
    const __m256d sign = _mm256_set1_pd(-0.0);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d xr = _mm256_loadu_pd(lr + i);
        const __m256d xi = _mm256_loadu_pd(li + i);
        const __m256d yr = _mm256_loadu_pd(rr + i);
        const __m256d yi = _mm256_loadu_pd(ri + i);
        const __m256d t1 = _mm256_fmadd_pd(xr, yr, _mm256_mul_pd(xi, yi));
        const __m256d t2 = _mm256_fmadd_pd(xi, yr, _mm256_mul_pd(_mm256_xor_pd(xr, sign), yi));
        _mm256_storeu_pd(v + i, _mm256_fmadd_pd(va, t1, _mm256_mul_pd(t2, vb)));
    }
    for (; i < n; ++i) {
        const double t1 = std::fma(lr[i], rr[i], li[i] * ri[i]);
        const double t2 = std::fma(li[i], rr[i], (-lr[i]) * ri[i]);
        v[i] = std::fma(a, t1, t2 * b);
    }
}

#endif

using EntryValuesKernel = void (*)(double, double, const EntryRows&, std::size_t, std::size_t, double*);

EntryValuesKernel entry_values_kernel() {
#if defined(__x86_64__)
    if (host_vector_features().avx2_fma) return entry_values_fused;
#endif
    return entry_values_portable;
}

const std::vector<std::uint64_t>& members_of(const physics::ResolvedPhysics& physics, std::uint64_t h) {
    static const std::vector<std::uint64_t> none;
    return h < physics.helicity_classes.size() ? physics.helicity_classes[h] : none;
}

bool is_active(const physics::Helicity& h) { return h.computed && !h.structural_zero && h.coefficient != 0.0; }

// The tile's shared state: helicity tests and distribution of a value.
template <class Target>
struct Distributor {
    const ColorWorkTileInputs& in;
    const Target& target;
    const HelicitySelection* selection;

    [[nodiscard]] std::size_t helicity_count() const { return in.physics->physics.helicities.size(); }
    [[nodiscard]] bool active(std::uint64_t h) const { return is_active(in.physics->physics.helicities[h]); }
    [[nodiscard]] bool weight_is_zero(std::uint64_t h) const {
        return sum_selected_physical_coefficients(members_of(*in.physics, h), in.physics->physics, selection) == 0.0;
    }
    // Adds (coefficient(m) * scale) * values[i] at point first + i for
    // every selected member m of h.
    [[nodiscard]] Status distribute(std::uint64_t h, std::uint64_t first, std::span<const double> values) const {
        const auto& helicities = in.physics->physics.helicities;
        for (const std::uint64_t m : members_of(*in.physics, h)) {
            if (m >= helicities.size()) return fail(CorvestaError::integrity("contracted color member helicity is absent"));
            if (selection && selection->find(helicities[m].id) == selection->end()) continue;
            CORVESTA_TRY(target.add_run(m, first, values, helicities[m].coefficient * in.scale));
        }
        return {};
    }
};

// Rows of one destination, checked once: a left destination repeats over
// consecutive entries (a row of the matrix), so its rows are looked up once
// per run of entries.
struct DestinationRows {
    std::uint64_t destination = 0;
    const double* re = nullptr;
    const double* im = nullptr;
    bool available = false;
};

template <class View>
void look_up_rows(const View& view, std::uint64_t d, DestinationRows& rows) {
    rows.destination = d;
    rows.available = amplitude_row_available(view, d, AmplitudePlane::Real) && amplitude_row_available(view, d, AmplitudePlane::Imaginary);
    rows.re = rows.available ? amplitude_row(view, d, AmplitudePlane::Real) : nullptr;
    rows.im = rows.available ? amplitude_row(view, d, AmplitudePlane::Imaginary) : nullptr;
}

template <class View, class Target>
Status direct_road(const View& view, const Distributor<Target>& out) {
    const RuntimeColorContraction& c = *out.in.contraction;
    auto iter = ColorContractionEntryIter::create(c);
    if (!iter) return fail(CorvestaError::integrity(iter.error().message));
    const std::span<const std::uint64_t> map = out.in.destination_helicities;
    const std::uint64_t points = active_points_of(view);
    const EntryValuesKernel kernel = entry_values_kernel();
    // Whether a helicity's entries run depends on the helicity alone, and
    // the entries of one helicity come together (component by component):
    // decided once per run of entries of the same helicity.
    std::optional<std::uint64_t> decided;
    bool runs = false;
    DestinationRows left;
    bool left_known = false;
    while (const auto entry = iter->next()) {
        const std::uint64_t l = entry->left_destination_id;
        const std::uint64_t r = entry->right_destination_id;
        if (l >= map.size()) return fail(CorvestaError::integrity("contracted left destination has no public helicity mapping"));
        if (r >= map.size()) return fail(CorvestaError::integrity("contracted right destination has no public helicity mapping"));
        if (map[l] != map[r]) return fail(CorvestaError::integrity("contracted color entry mixes public helicities"));
        const std::uint64_t h = map[l];
        if (h >= out.helicity_count())
            return fail(CorvestaError::integrity("contracted color entry references an absent public helicity"));
        if (decided != h) {
            decided = h;
            runs = out.active(h) && !out.weight_is_zero(h);
        }
        if (!runs) continue;
        const double a = entry->weight.re * entry->symmetry_factor;
        const double b = entry->weight.im * (-entry->symmetry_factor);
        if (!left_known || left.destination != l) {
            look_up_rows(view, l, left);
            left_known = true;
        }
        if (!left.available) return fail(CorvestaError::integrity("contracted left amplitude destination is absent"));
        DestinationRows right;
        look_up_rows(view, r, right);
        if (!right.available) return fail(CorvestaError::integrity("contracted right amplitude destination is absent"));
        const EntryRows rows{left.re, left.im, right.re, right.im};
        double v[kDistributionChunk];
        for (std::uint64_t first = 0; first < points; first += kDistributionChunk) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kDistributionChunk, points - first));
            kernel(a, b, rows, static_cast<std::size_t>(first), n, v);
            CORVESTA_TRY(out.distribute(h, first, std::span<const double>(v, n)));
        }
    }
    return {};
}

// The component's public helicity, or none when the component is skipped.
struct ComponentTexts {
    const char* no_destination;
    const char* no_mapping;
    const char* absent_helicity;
};

template <class Target>
Result<std::optional<std::uint64_t>> component_helicity(const Distributor<Target>& out, std::uint64_t j, const ComponentTexts& texts) {
    const RuntimeColorContraction& c = *out.in.contraction;
    if (j >= c.ordered_destination_ids.size()) return fail(CorvestaError::integrity(texts.no_destination));
    const std::uint64_t d = c.ordered_destination_ids[j];
    if (d >= out.in.destination_helicities.size()) return fail(CorvestaError::integrity(texts.no_mapping));
    const std::uint64_t h = out.in.destination_helicities[d];
    if (h >= out.helicity_count()) return fail(CorvestaError::integrity(texts.absent_helicity));
    if (!out.active(h) || out.weight_is_zero(h)) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(h);
}

template <class View>
Status reduce_component(const SymmetricGroupColorKernels& plan, SymmetricGroupColorWorkspace& workspace, std::uint64_t lanes,
                        const SymmetricGroupColorContext<View>& context) {
    if constexpr (std::is_same_v<View, ContractedReplayPlanes>)
        return reduce_symmetric_group_color(plan, workspace, lanes, context);
    else
        return reduce_symmetric_group_color_alt(plan, workspace, lanes, context);
}

template <class View, class Target>
Status symmetric_group_road(const View& view, const SymmetricGroupColorKernels& plan, const Distributor<Target>& out) {
    const RuntimeColorContraction& c = *out.in.contraction;
    if (out.in.workspace == nullptr) return fail(CorvestaError::integrity("symmetric-group recurrence color workspace is absent"));
    if (plan.local_group_count != c.local_group_count)
        return fail(CorvestaError::integrity("symmetric-group recurrence reducer has the wrong local-group domain"));
    const std::uint64_t u = c.component_count;
    const std::uint64_t g_count = c.local_group_count;
    const std::uint64_t points = active_points_of(view);
    static constexpr ComponentTexts kTexts{"symmetric-group recurrence component has no amplitude destination",
                                           "symmetric-group recurrence destination has no public helicity mapping",
                                           "symmetric-group recurrence component references an absent helicity"};
    for (std::uint64_t j = 0; j < u; ++j) {
        const std::optional<std::uint64_t> h = CORVESTA_TRY(component_helicity(out, j, kTexts));
        if (!h) continue;
        for (std::uint64_t k = 0; k < g_count; ++k) {
            std::uint64_t slot = 0;
            if (__builtin_mul_overflow(k, u, &slot) || __builtin_add_overflow(slot, j, &slot) || slot >= c.ordered_destination_ids.size())
                return fail(CorvestaError::integrity("symmetric-group recurrence local group has no amplitude destination"));
            const std::uint64_t d = c.ordered_destination_ids[slot];
            if (d >= out.in.destination_helicities.size() || out.in.destination_helicities[d] != *h ||
                !amplitude_row_available(view, d, AmplitudePlane::Real) || !amplitude_row_available(view, d, AmplitudePlane::Imaginary))
                return fail(CorvestaError::integrity("symmetric-group recurrence local groups mix helicities or lack amplitudes"));
        }
        CORVESTA_TRY(reduce_component(plan, *out.in.workspace, points, SymmetricGroupColorContext<View>{&c, static_cast<std::uint32_t>(j), &view}));
        const std::span<const double> reduced = CORVESTA_TRY(out.in.workspace->reduced_lane_view(static_cast<std::size_t>(points)));
        CORVESTA_TRY(out.distribute(*h, 0, reduced.first(static_cast<std::size_t>(points))));
    }
    return {};
}

template <class View, class Target>
Status walsh_road(const View& view, const WalshColorKernels& walsh, const Distributor<Target>& out) {
    const RuntimeColorContraction& c = *out.in.contraction;
    const std::uint64_t g_count = c.local_group_count;
    const std::uint64_t points = active_points_of(view);
    std::uint64_t s = 0;
    if constexpr (std::is_same_v<View, ContractedReplayPlanes>) {
        if (__builtin_mul_overflow(g_count, points, &s)) return fail(CorvestaError::integrity("factorized recurrence color scratch length overflows"));
    } else {
        s = g_count * points;  // u32 by u32
    }
    if (out.in.real_scratch.size() < s || out.in.imaginary_scratch.size() < s)
        return fail(CorvestaError::integrity("factorized recurrence color workspace is smaller than the point tile"));
    const std::uint64_t u = c.component_count;
    static constexpr ComponentTexts kTexts{"factorized recurrence component has no amplitude destination",
                                           "factorized recurrence destination has no public helicity mapping",
                                           "factorized recurrence color component references an absent helicity"};
    double* re = out.in.real_scratch.data();
    double* im = out.in.imaginary_scratch.data();
    const std::size_t n = static_cast<std::size_t>(points);
    const EntryValuesKernel kernel = entry_values_kernel();
    for (std::uint64_t j = 0; j < u; ++j) {
        const std::optional<std::uint64_t> h = CORVESTA_TRY(component_helicity(out, j, kTexts));
        if (!h) continue;
        for (std::uint64_t k = 0; k < g_count; ++k) {
            const std::uint64_t slot = j + k * u;  // below G * U, which the table size bounds
            if (slot >= c.ordered_destination_ids.size())
                return fail(CorvestaError::integrity("factorized recurrence local group has no amplitude destination"));
            const std::uint64_t d = c.ordered_destination_ids[slot];
            if (d >= out.in.destination_helicities.size() || out.in.destination_helicities[d] != *h)
                return fail(CorvestaError::integrity("factorized recurrence local groups mix public helicities"));
            if (!amplitude_row_available(view, d, AmplitudePlane::Real))
                return fail(CorvestaError::integrity("factorized recurrence real amplitude destination is absent"));
            if (!amplitude_row_available(view, d, AmplitudePlane::Imaginary))
                return fail(CorvestaError::integrity("factorized recurrence imaginary amplitude destination is absent"));
            if (n == 0) continue;
            std::memcpy(re + k * n, amplitude_row(view, d, AmplitudePlane::Real), n * sizeof(double));
            std::memcpy(im + k * n, amplitude_row(view, d, AmplitudePlane::Imaginary), n * sizeof(double));
        }
        if (walsh.order == 4) {
            for (const std::vector<std::uint32_t>& coset : walsh.cosets) {
                if (coset.size() != 4) return fail(CorvestaError::integrity("rank-two recurrence color factorization has a malformed coset"));
                rank_two_transform(coset, walsh.amplitude_scale, re, n);
                rank_two_transform(coset, walsh.amplitude_scale, im, n);
            }
        } else if (walsh.order >= 2) {
            for (const std::vector<std::uint32_t>& coset : walsh.cosets) walsh_butterflies(coset, walsh.order, re, im, n);
        }
        if (walsh.coefficients.empty() || n == 0) continue;
        for (const WalshColorCoefficient& term : walsh.coefficients) {
            const EntryRows rows{re + term.left_local_group * n, im + term.left_local_group * n, re + term.right_local_group * n,
                                 im + term.right_local_group * n};
            double v[kDistributionChunk];
            for (std::size_t first = 0; first < n; first += kDistributionChunk) {
                const std::size_t count = std::min(kDistributionChunk, n - first);
                // (-im) * t2, the same product as t2 * (-im).
                kernel(term.value.re, -term.value.im, rows, first, count, v);
                CORVESTA_TRY(out.distribute(*h, first, std::span<const double>(v, count)));
            }
        }
    }
    return {};
}

template <class View, class Target>
Status color_work(const View& view, const ColorWorkTileInputs& in, const Target& target, const HelicitySelection* selection) {
    if (in.contraction == nullptr || in.physics == nullptr)
        return fail(CorvestaError::internal("contracted color tile is missing its contraction or physics"));
    const Distributor<Target> out{in, target, selection};
    settle_vector_state();
    if (const SymmetricGroupColorKernels* plan = in.contraction->symmetric_group_kernels()) return symmetric_group_road(view, *plan, out);
    if (const WalshColorKernels* walsh = in.contraction->walsh_kernels()) return walsh_road(view, *walsh, out);
    return direct_road(view, out);
}

}  // namespace

void walsh_butterflies(const std::vector<std::uint32_t>& coset, std::size_t order, double* re, double* im, std::size_t points) {
    for (std::size_t half = 1; half < order; half *= 2)
        for (std::size_t s = 0; s < order; s += 2 * half)
            for (std::size_t i = 0; i < half; ++i) {
                double* xr = re + coset[s + i] * points;
                double* yr = re + coset[s + i + half] * points;
                double* xi = im + coset[s + i] * points;
                double* yi = im + coset[s + i + half] * points;
                for (std::size_t p = 0; p < points; ++p) {
                    const double ar = xr[p], br = yr[p], ai = xi[p], bi = yi[p];
                    xr[p] = ar + br;
                    yr[p] = ar - br;
                    xi[p] = ai + bi;
                    yi[p] = ai - bi;
                }
            }
}

void rank_two_transform(const std::vector<std::uint32_t>& coset, double f, double* plane, std::size_t points) {
    double* a = plane + coset[0] * points;
    double* b = plane + coset[1] * points;
    double* c = plane + coset[2] * points;
    double* e = plane + coset[3] * points;
    for (std::size_t p = 0; p < points; ++p) {
        const double va = a[p], vb = b[p], vc = c[p], ve = e[p];
        a[p] = ((va + vb) + (vc + ve)) * f;
        b[p] = ((va - vb) + (vc - ve)) * f;
        c[p] = ((va + vb) - (vc + ve)) * f;
        e[p] = ((va - vb) - (vc - ve)) * f;
    }
}

Status color_work_tile_for_resolved(const ContractedReplayPlanes& view, const ColorWorkTileInputs& inputs, ResolvedColorSink& sink) {
    return color_work(view, inputs, ResolvedTarget{&sink}, inputs.selection);
}
Status color_work_tile_for_resolved_alt(const DirectTileAmplitudeView& view, const ColorWorkTileInputs& inputs, ResolvedColorSink& sink) {
    return color_work(view, inputs, ResolvedTarget{&sink}, inputs.selection);
}
Status color_work_tile_for_points(const ContractedReplayPlanes& view, const ColorWorkTileInputs& inputs, PointTotalColorSink& sink) {
    return color_work(view, inputs, TotalTarget{sink.values, sink.point_base}, inputs.selection);
}
Status color_work_tile_for_points_alt(const DirectTileAmplitudeView& view, const ColorWorkTileInputs& inputs, PointTotalColorSink& sink) {
    return color_work(view, inputs, TotalTarget{sink.values, sink.point_base}, inputs.selection);
}
Status color_work_tile_for_profile(const ContractedReplayPlanes& view, const ColorWorkTileInputs& inputs, std::span<double> values,
                                   std::uint64_t point_base) {
    return color_work(view, inputs, TotalTarget{values, point_base}, nullptr);
}
Status color_work_tile_for_profile_alt(const DirectTileAmplitudeView& view, const ColorWorkTileInputs& inputs,
                                       std::span<double> values, std::uint64_t point_base) {
    return color_work(view, inputs, TotalTarget{values, point_base}, nullptr);
}

}  // namespace corvesta
