// Test-side writer of colour-contraction payloads ("QELRCLR3", codec v3),
// written from the format description alone: it shares no code with the
// decoder.  `ColorPayload` holds every header field and section; the counts
// that the header derives from the sections can be overridden to corrupt a
// payload.  The builders turn exact colour matrices into payloads of every
// storage and factorisation, together with the dense matrix over groups
// that the payload stands for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/core/recurrence/color/young_reference.hpp"

namespace corvesta::test {

using i128 = __int128;

inline i128 gcd128(i128 a, i128 b) {
    if (a < 0) a = -a;
    if (b < 0) b = -b;
    while (b != 0) {
        const i128 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// A small exact rational (test values stay far from overflow).
struct Fraction {
    i128 num = 0;
    i128 den = 1;

    static Fraction of(i128 n, i128 d = 1) {
        if (d < 0) n = -n, d = -d;
        const i128 g = gcd128(n, d);
        return g == 0 ? Fraction{0, 1} : Fraction{n / g, d / g};
    }
    Fraction operator+(const Fraction& o) const { return of(num * o.den + o.num * den, den * o.den); }
    Fraction operator*(const Fraction& o) const { return of(num * o.num, den * o.den); }
    bool is_zero() const { return num == 0; }
    double to_double() const { return static_cast<double>(num) / static_cast<double>(den); }
};

struct PayloadEntry {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    double real_weight = 0;
    double imag_weight = 0;
    double symmetry = 1;
    std::uint32_t exact_factor_id = 0;
};

struct PayloadExactFactor {
    i128 real_num = 0, real_den = 1, imag_num = 0, imag_den = 1;
};

struct ColorPayload {
    std::string magic = "QELRCLR3";
    std::uint32_t version = 3;
    std::uint32_t header_size = 120;
    std::uint32_t storage = 1;  // 1 expanded, 2 repeated, 3 convolution kernels
    std::uint32_t color_accuracy = 2;
    std::uint32_t flags = 1;
    std::uint32_t group_count = 0;
    std::uint32_t sector_count = 0;
    std::uint32_t component_count = 1;
    std::uint32_t local_group_count = 0;
    std::uint32_t destination_count = 0;
    std::uint32_t factorization_kind = 0;  // 0 none, 1 Klein-four, 2 elementary-Abelian, 3 S_n
    std::uint32_t factorization_rank = 0;
    std::uint32_t entry_stride = 36;
    std::uint32_t exact_factor_stride = 64;
    std::uint64_t coset_count = 0;
    // Derived from the sections unless overridden.
    std::optional<std::uint64_t> entry_count, exact_factor_count, coset_index_count, logical_entry_count, owner_map_count,
        payload_byte_count;

    std::vector<PayloadEntry> entries;
    std::vector<PayloadExactFactor> exact_factors;
    std::vector<std::uint32_t> ordered_groups, destinations, group_sectors, group_components, sector_owners, coset_indices;
    std::vector<std::uint8_t> trailing;  // bytes appended after the body

    std::vector<std::uint8_t> encode() const {
        std::vector<std::uint8_t> out;
        const auto put = [&](const void* p, std::size_t n) {
            const auto* b = static_cast<const std::uint8_t*>(p);
            out.insert(out.end(), b, b + n);
        };
        const auto u32 = [&](std::uint32_t v) { put(&v, 4); };
        const auto u64 = [&](std::uint64_t v) { put(&v, 8); };
        const auto f64 = [&](double v) { put(&v, 8); };
        const auto s128 = [&](i128 v) { put(&v, 16); };
        const std::uint64_t e = entries.size(), x = exact_factors.size(), g = ordered_groups.size(), s = sector_owners.size(),
                            i = coset_indices.size();
        const std::uint64_t logical = storage == 1 ? e : e * component_count;
        const std::uint64_t body = 36 * e + 64 * x + 16 * g + 4 * s + 4 * i;
        out.insert(out.end(), magic.begin(), magic.end());
        u32(version);
        u32(header_size);
        u32(storage);
        u32(color_accuracy);
        u32(flags);
        u32(group_count);
        u32(sector_count);
        u32(component_count);
        u32(local_group_count);
        u32(destination_count);
        u32(factorization_kind);
        u32(factorization_rank);
        u32(entry_stride);
        u32(exact_factor_stride);
        u64(entry_count.value_or(e));
        u64(exact_factor_count.value_or(x));
        u64(coset_count);
        u64(coset_index_count.value_or(i));
        u64(logical_entry_count.value_or(logical));
        u64(owner_map_count.value_or(s));
        u64(payload_byte_count.value_or(body));
        for (const PayloadEntry& entry : entries) {
            u32(entry.left);
            u32(entry.right);
            f64(entry.real_weight);
            f64(entry.imag_weight);
            f64(entry.symmetry);
            u32(entry.exact_factor_id);
        }
        for (const PayloadExactFactor& f : exact_factors) {
            s128(f.real_num);
            s128(f.real_den);
            s128(f.imag_num);
            s128(f.imag_den);
        }
        for (const auto* list : {&ordered_groups, &destinations, &group_sectors, &group_components, &sector_owners, &coset_indices})
            for (const std::uint32_t v : *list) u32(v);
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }

    // Appends an entry whose matrix element is `element` (folded weight
    // `element` on the diagonal, twice it off the diagonal), with a new exact
    // factor equal to the folded weight.
    void add_entry(std::uint32_t left, std::uint32_t right, const Fraction& element, double symmetry) {
        const Fraction folded = left == right ? element : element * Fraction::of(2);
        const double weight = folded.to_double() / symmetry;
        entries.push_back({left, right, weight, 0.0, symmetry, static_cast<std::uint32_t>(exact_factors.size())});
        exact_factors.push_back({folded.num, folded.den, 0, 1});
    }
};

// A dense real symmetric matrix (row-major) and its exact entries.
struct ExactMatrix {
    std::size_t size = 0;
    std::vector<Fraction> values;
    explicit ExactMatrix(std::size_t n = 0) : size(n), values(n * n) {}
    Fraction& at(std::size_t i, std::size_t j) { return values[i * size + j]; }
    const Fraction& at(std::size_t i, std::size_t j) const { return values[i * size + j]; }
    void set_symmetric(std::size_t i, std::size_t j, const Fraction& v) { at(i, j) = v, at(j, i) = v; }
};

// A payload and the dense matrix over Direct-Arena destinations that it
// represents: sum_ij conj(A_i) M_ij A_j over destination amplitudes.
struct ColorPayloadCase {
    ColorPayload payload;
    std::size_t destination_count = 0;
    std::vector<double> destination_matrix;  // destination_count^2, row-major
};

// Places groups: each local group its own physical sector (plus one sector
// without owner), `components` groups per local group, random group IDs and
// random injective Direct-Arena destinations.
struct GroupLayout {
    std::vector<std::uint32_t> group_of;  // [local * components + component] -> group
    std::vector<std::uint32_t> destination_of_group;
};

inline GroupLayout lay_out_groups(ColorPayload& p, std::size_t locals, std::size_t components, std::mt19937_64& rng) {
    const std::size_t groups = locals * components;
    GroupLayout layout;
    layout.group_of.resize(groups);
    std::iota(layout.group_of.begin(), layout.group_of.end(), 0u);
    std::shuffle(layout.group_of.begin(), layout.group_of.end(), rng);
    p.group_count = static_cast<std::uint32_t>(groups);
    p.component_count = static_cast<std::uint32_t>(components);
    p.sector_count = static_cast<std::uint32_t>(locals + 1);
    p.destination_count = static_cast<std::uint32_t>(groups + 3);
    std::vector<std::uint32_t> destinations(p.destination_count);
    std::iota(destinations.begin(), destinations.end(), 0u);
    std::shuffle(destinations.begin(), destinations.end(), rng);
    layout.destination_of_group.assign(destinations.begin(), destinations.begin() + static_cast<std::ptrdiff_t>(groups));
    p.ordered_groups = layout.group_of;
    p.destinations = layout.destination_of_group;
    p.group_sectors.assign(groups, 0);
    p.group_components.assign(groups, 0);
    for (std::size_t i = 0; i < locals; ++i)
        for (std::size_t c = 0; c < components; ++c) {
            p.group_sectors[layout.group_of[i * components + c]] = static_cast<std::uint32_t>(i);
            p.group_components[layout.group_of[i * components + c]] = static_cast<std::uint32_t>(c);
        }
    p.sector_owners.resize(locals + 1);
    std::iota(p.sector_owners.begin(), p.sector_owners.end(), 0u);
    p.sector_owners[locals] = 0xFFFFFFFFu;
    return layout;
}

inline void add_local_entries(ColorPayload& p, const ExactMatrix& m, bool keep_zeros) {
    for (std::size_t i = 0; i < m.size; ++i)
        for (std::size_t j = i; j < m.size; ++j)
            if (keep_zeros || !m.at(i, j).is_zero())
                p.add_entry(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), m.at(i, j), i == j ? 1.0 : 2.0);
}

// The local matrix applied to every component, over destinations.
inline std::vector<double> destination_matrix(const ExactMatrix& local, const GroupLayout& layout, std::size_t components,
                                              std::size_t destination_count) {
    std::vector<double> out(destination_count * destination_count, 0.0);
    for (std::size_t c = 0; c < components; ++c)
        for (std::size_t i = 0; i < local.size; ++i)
            for (std::size_t j = 0; j < local.size; ++j) {
                const std::size_t di = layout.destination_of_group[layout.group_of[i * components + c]];
                const std::size_t dj = layout.destination_of_group[layout.group_of[j * components + c]];
                out[di * destination_count + dj] = local.at(i, j).to_double();
            }
    return out;
}

// Expanded storage: one component, entries address groups directly.
inline ColorPayloadCase expanded_case(const ExactMatrix& m, std::mt19937_64& rng) {
    ColorPayloadCase out;
    ColorPayload& p = out.payload;
    p.storage = 1;
    const GroupLayout layout = lay_out_groups(p, m.size, 1, rng);
    // Entries address groups: group layout.group_of[i] carries local row i.
    for (std::size_t i = 0; i < m.size; ++i)
        for (std::size_t j = 0; j < m.size; ++j) {
            const std::uint32_t gi = layout.group_of[i], gj = layout.group_of[j];
            if (gi > gj || m.at(i, j).is_zero()) continue;
            p.add_entry(gi, gj, m.at(i, j), gi == gj ? 1.0 : 2.0);
        }
    out.destination_count = p.destination_count;
    out.destination_matrix = destination_matrix(m, layout, 1, out.destination_count);
    return out;
}

// Repeated storage over `components` components (at least two).
inline ColorPayloadCase repeated_case(const ExactMatrix& m, std::size_t components, std::mt19937_64& rng) {
    ColorPayloadCase out;
    ColorPayload& p = out.payload;
    p.storage = 2;
    p.local_group_count = static_cast<std::uint32_t>(m.size);
    const GroupLayout layout = lay_out_groups(p, m.size, components, rng);
    add_local_entries(p, m, true);
    out.destination_count = p.destination_count;
    out.destination_matrix = destination_matrix(m, layout, components, out.destination_count);
    return out;
}

// A Walsh-factorisable matrix over K cosets of order 2^rank: the block of
// cosets (a, b) is v_ab[k XOR l]; the cosets are a random permutation of the
// local groups.  `values(a, b, m)` gives v_ab[m].
template <class Values>
inline ColorPayloadCase walsh_case(std::uint32_t rank, std::size_t cosets, std::size_t components, Values values, std::mt19937_64& rng) {
    const std::size_t order = std::size_t{1} << rank;
    const std::size_t locals = order * cosets;
    std::vector<std::uint32_t> coset_indices(locals);
    std::iota(coset_indices.begin(), coset_indices.end(), 0u);
    std::shuffle(coset_indices.begin(), coset_indices.end(), rng);
    ExactMatrix m(locals);
    for (std::size_t a = 0; a < cosets; ++a)
        for (std::size_t b = a; b < cosets; ++b)
            for (std::size_t k = 0; k < order; ++k)
                for (std::size_t l = 0; l < order; ++l)
                    m.set_symmetric(coset_indices[a * order + k], coset_indices[b * order + l], values(a, b, k ^ l));
    ColorPayloadCase out = repeated_case(m, components, rng);
    out.payload.factorization_kind = rank == 2 ? 1 : 2;
    out.payload.factorization_rank = rank;
    out.payload.coset_count = cosets;
    out.payload.coset_indices = coset_indices;
    return out;
}

// Convolution kernels over K channels of S_n plus `residual` suffix groups:
// M(aN + rank(g), bN + rank(h)) = kernel(a, b, rank(g^-1 h)) for a <= b, and
// residual(i, j) for pairs touching the suffix.
template <class Kernel, class Residual>
inline ColorPayloadCase convolution_case(std::size_t degree, std::size_t channels, std::size_t residual, std::size_t components,
                                         Kernel kernel, Residual residual_value, std::mt19937_64& rng) {
    const auto group = all_permutations_lex(degree);
    const std::size_t order = group.size();
    const std::size_t channel_groups = channels * order;
    const std::size_t locals = channel_groups + residual;
    ColorPayloadCase out;
    ColorPayload& p = out.payload;
    p.storage = 3;
    p.factorization_kind = 3;
    p.factorization_rank = static_cast<std::uint32_t>(degree);
    p.coset_count = channels;
    p.local_group_count = static_cast<std::uint32_t>(locals);
    const GroupLayout layout = lay_out_groups(p, locals, components, rng);
    ExactMatrix m(locals);
    for (std::size_t a = 0; a < channels; ++a)
        for (std::size_t b = a; b < channels; ++b) {
            for (std::size_t q = 0; q < order; ++q) {
                const Fraction f = kernel(a, b, q);
                p.entries.push_back({static_cast<std::uint32_t>(a * order), static_cast<std::uint32_t>(b * order + q),
                                     f.to_double(), 0.0, a == b ? 1.0 : 2.0, static_cast<std::uint32_t>(p.exact_factors.size())});
                const Fraction folded = a == b ? f : f * Fraction::of(2);
                p.exact_factors.push_back({folded.num, folded.den, 0, 1});
            }
            for (std::size_t g = 0; g < order; ++g)
                for (std::size_t h = 0; h < order; ++h)
                    m.set_symmetric(a * order + g, b * order + h, kernel(a, b, lex_rank(compose(inverse(group[g]), group[h]))));
        }
    for (std::size_t i = 0; i < locals; ++i)
        for (std::size_t j = std::max(i, channel_groups); j < locals; ++j) {
            const Fraction r = residual_value(i, j);
            p.add_entry(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), r, i == j ? 1.0 : 2.0);
            m.set_symmetric(i, j, r);
        }
    p.coset_indices.resize(channel_groups);
    std::iota(p.coset_indices.begin(), p.coset_indices.end(), 0u);
    out.destination_count = p.destination_count;
    out.destination_matrix = destination_matrix(m, layout, components, out.destination_count);
    return out;
}

// Textbook colour matrices.
inline ExactMatrix qqbar_gg_matrix() {  // colour-ordered q qbar g g in SU(3)
    ExactMatrix m(2);
    m.at(0, 0) = m.at(1, 1) = Fraction::of(16, 3);
    m.set_symmetric(0, 1, Fraction::of(-2, 3));
    return m;
}

// n fundamental lines: M(sigma, tau) = N^cycles(sigma^-1 tau), by lex rank.
inline ExactMatrix fundamental_lines_matrix(std::size_t n, int colors) {
    const auto group = all_permutations_lex(n);
    ExactMatrix m(group.size());
    for (std::size_t s = 0; s < group.size(); ++s)
        for (std::size_t t = 0; t < group.size(); ++t) {
            i128 power = 1;
            for (int c = cycle_count(compose(inverse(group[s]), group[t])); c > 0; --c) power *= colors;
            m.at(s, t) = Fraction::of(power);
        }
    return m;
}

// N^cycles(g) for every g of S_degree, by lex rank.
inline std::vector<Fraction> cycle_powers(std::size_t degree, int colors) {
    std::vector<Fraction> out;
    for (const Permutation& g : all_permutations_lex(degree)) {
        i128 power = 1;
        for (int c = cycle_count(g); c > 0; --c) power *= colors;
        out.push_back(Fraction::of(power));
    }
    return out;
}

}  // namespace corvesta::test
