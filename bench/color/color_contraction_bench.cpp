// Throughput of the colour contraction per phase-space point.
//
// For n = 4 ... 8 fundamental colour lines, the colour matrix
// M(sigma, tau) = 3^cycles(sigma^-1 tau) over the n! colour orderings is
// written as a symmetric-group convolution payload, decoded, and contracted
// tile by tile over split real/imaginary amplitude planes (Fourier transform
// of S_n and Young-block contraction).  For n <= 6 the same matrix in
// expanded storage (every entry of the upper triangle) is timed beside it.
//
//   color_contraction_bench [max_degree]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/recurrence/color/color_contraction.hpp"

namespace {

using corvesta::ColorAmplitudePlanes;
using corvesta::ColorContractionTileWorkspace;
using corvesta::RuntimeColorContraction;

// Builds colour-matrix payloads as bytes in memory, has the library decode them and times tile
// contractions on the result. Both payload builders append in one order: header, entry records,
// 128-bit integer rows, index maps and, for the convolution form, a closing index list. The header
// states the body size in advance, so a change to what follows it must be mirrored there.
// Orderings are numbered by lexicographic rank, which ties the kernel computed in main to the rows
// and columns of the expanded matrix.
struct Writer {
    std::vector<std::uint8_t> bytes;
    // Copies the object's bytes as they lie in memory, so values go out in host byte order with no
    // padding between them.
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void u64(std::uint64_t v) { raw(&v, 8); }
    void f64(double v) { raw(&v, 8); }
    void i128(__int128 v) { raw(&v, 16); }
};

// Reads the rank as factorial-base digits, each picking from the values still unused, so rank 0 is
// the identity. For n = 3 and rank 3, f starts at 2: digit 1 takes 1 from {0, 1, 2}, then digit 1
// takes 2 from {0, 2}, giving {1, 2, 0}. The rank must be below n!, or a digit indexes past the
// pool.
std::vector<int> one_line(std::size_t n, std::size_t rank) {
    std::vector<int> pool(n), out;
    for (std::size_t i = 0; i < n; ++i) pool[i] = static_cast<int>(i);
    std::size_t f = 1;
    for (std::size_t i = 2; i < n; ++i) f *= i;
    for (std::size_t i = n; i-- > 0;) {
        const std::size_t digit = rank / f;
        rank %= f;
        out.push_back(pool[digit]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(digit));
        if (i > 0) f /= i;
    }
    return out;
}

// Fixed points count as cycles: the identity on 4 lines gives 4, {1, 2, 0} gives 1.
int cycles(const std::vector<int>& g) {
    std::vector<bool> seen(g.size());
    int c = 0;
    for (std::size_t x = 0; x < g.size(); ++x) {
        if (seen[x]) continue;
        ++c;
        for (std::size_t y = x; !seen[y]; y = static_cast<std::size_t>(g[y])) seen[y] = true;
    }
    return c;
}

// Sections shared by both storages: one group, sector and destination per ordering.
void write_maps(Writer& w, std::uint32_t groups) {
    for (std::uint32_t g = 0; g < groups; ++g) w.u32(g);  // ordered groups
    for (std::uint32_t g = 0; g < groups; ++g) w.u32(g);  // destinations
    for (std::uint32_t g = 0; g < groups; ++g) w.u32(g);  // sectors
    for (std::uint32_t g = 0; g < groups; ++g) w.u32(0);  // components
    for (std::uint32_t g = 0; g < groups; ++g) w.u32(g);  // sector owners
}

void write_header(Writer& w, std::uint32_t storage, std::uint32_t groups, std::uint32_t locals, std::uint32_t kind,
                  std::uint32_t rank, std::uint64_t entries, std::uint64_t cosets, std::uint64_t coset_indices) {
    w.raw("QELRCLR3", 8);
    for (std::uint32_t v : {3u, 120u, storage, 2u, 1u, groups, groups, 1u, locals, groups, kind, rank, 36u, 64u})
        w.u32(v);
    // Must equal what the callers append after the header: a 36-byte record and four 16-byte
    // integers per entry, five u32 maps (16 + 4 bytes per group) and the index list. The n = 4
    // convolution has 24 entries: 864 + 1536 + 384 + 96 + 96 = 2976.
    const std::uint64_t body =
        36 * entries + 64 * entries + 16 * std::uint64_t{groups} + 4 * std::uint64_t{groups} + 4 * coset_indices;
    for (const std::uint64_t v : {entries, entries, cosets, coset_indices, entries, std::uint64_t{groups}, body})
        w.u64(v);
}

// Written field by field to come to exactly 4 + 4 + 8 + 8 + 8 + 4 = 36 bytes; a struct copied
// whole could carry padding.
void write_entry(Writer& w, std::uint32_t left, std::uint32_t right, double element, double symmetry,
                 std::uint32_t id) {
    w.u32(left);
    w.u32(right);
    w.f64(element);
    w.f64(0.0);
    w.f64(symmetry);
    w.u32(id);
}

std::vector<std::uint8_t> convolution_payload(std::size_t n, std::size_t order,
                                              const std::vector<std::int64_t>& kernel) {
    Writer w;
    const auto groups = static_cast<std::uint32_t>(order);
    write_header(w, 3, groups, groups, 3, static_cast<std::uint32_t>(n), order, 1, order);
    // These are the identity's row of the matrix: with sigma at rank 0, sigma^-1 tau is tau
    // itself, so n! values suffice.
    for (std::uint32_t p = 0; p < groups; ++p)
        write_entry(w, 0, p, static_cast<double>(kernel[p]), 1.0, p);  // one channel: symmetry 1
    for (std::uint32_t p = 0; p < groups; ++p) {
        w.i128(kernel[p]);
        w.i128(1);
        w.i128(0);
        w.i128(1);
    }
    write_maps(w, groups);
    for (std::uint32_t p = 0; p < groups; ++p) w.u32(p);
    // A plain return would copy this member of a local; the move hands over its buffer.
    return std::move(w.bytes);
}

std::vector<std::uint8_t> expanded_payload(std::size_t n, std::size_t order) {
    Writer w;
    const auto groups = static_cast<std::uint32_t>(order);
    const std::uint64_t entries = order * (order + 1) / 2;
    write_header(w, 1, groups, 0, 0, 0, entries, 0, 0);
    std::vector<std::vector<int>> perms(order);
    for (std::size_t r = 0; r < order; ++r) perms[r] = one_line(n, r);
    std::vector<std::int64_t> folded;
    std::uint32_t id = 0;
    for (std::uint32_t i = 0; i < groups; ++i)
        for (std::uint32_t j = i; j < groups; ++j) {
            // sigma^-1 tau
            std::vector<int> inverse(n), product(n);
            for (std::size_t x = 0; x < n; ++x) inverse[static_cast<std::size_t>(perms[i][x])] = static_cast<int>(x);
            for (std::size_t x = 0; x < n; ++x) product[x] = inverse[static_cast<std::size_t>(perms[j][x])];
            std::int64_t element = 1;
            for (int c = cycles(product); c > 0; --c) element *= 3;
            // An off-diagonal pair is stored once with symmetry 2, and its integer row holds the
            // product: element 9 gives 9.0 and 2.0 here, 18 below.
            write_entry(w, i, j, static_cast<double>(element), i == j ? 1.0 : 2.0, id++);
            folded.push_back(i == j ? element : 2 * element);
        }
    for (const std::int64_t f : folded) {
        w.i128(f);
        w.i128(1);
        w.i128(0);
        w.i128(1);
    }
    write_maps(w, groups);
    return std::move(w.bytes);
}

double time_per_point(const RuntimeColorContraction& contraction, std::size_t lanes, std::size_t order) {
    auto workspace = ColorContractionTileWorkspace::create(contraction, lanes);
    if (!workspace) {
        std::fprintf(stderr, "workspace: %s\n", workspace.error().message.c_str());
        std::exit(1);
    }
    // The fixed seed gives both storages the same amplitudes at equal order and lane count.
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> re(order * lanes), im(order * lanes), values(lanes);
    for (double& v : re) v = u(rng);
    for (double& v : im) v = u(rng);
    const ColorAmplitudePlanes planes{re, im, lanes};
    double sink = 0;
    std::size_t tiles = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    // Runs for at least 0.4 s and three tiles, so a slow contraction is still averaged over
    // several calls.
    while (elapsed < 0.4 || tiles < 3) {
        if (!corvesta::contract_color_tile(contraction, planes, lanes, *workspace, values)) std::exit(1);
        sink += values[0];
        ++tiles;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Reading the sum here keeps the contraction results in use, so the compiler has no ground to
    // drop them.
    if (sink == 0.123456789) std::puts("");
    return elapsed / static_cast<double>(tiles * lanes);
}

RuntimeColorContraction decode(const std::vector<std::uint8_t>& bytes) {
    auto decoded = corvesta::decode_color_contraction_payload(bytes);
    if (!decoded) {
        std::fprintf(stderr, "decode: %s\n", decoded.error().message.c_str());
        std::exit(1);
    }
    return std::move(*decoded);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t max_degree = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
    std::printf("%-8s %-10s %-16s %6s %14s %14s\n", "lines", "orderings", "storage", "lanes", "us/point", "points/s");
    for (std::size_t n = 4; n <= max_degree; ++n) {
        std::size_t order = 1;
        for (std::size_t k = 2; k <= n; ++k) order *= k;
        std::vector<std::int64_t> kernel(order);
        for (std::size_t p = 0; p < order; ++p) {
            kernel[p] = 1;
            for (int c = cycles(one_line(n, p)); c > 0; --c) kernel[p] *= 3;
        }
        // The interval covers writing the payload as well as decoding it; the kernel is computed
        // beforehand.
        const auto t0 = std::chrono::steady_clock::now();
        const RuntimeColorContraction fourier = decode(convolution_payload(n, order, kernel));
        const double decode_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        for (const std::size_t lanes : {1u, 16u}) {
            const double t = time_per_point(fourier, lanes, order);
            std::printf("%-8zu %-10zu %-16s %6zu %14.3f %14.0f\n", n, order, "symmetric-group", lanes, t * 1e6,
                        1.0 / t);
        }
        std::printf("%-8zu %-10zu %-16s %6s %14s (decode %.1f ms)\n", n, order, "", "", "", decode_ms);
        // Expanded storage grows as (n!)^2: n = 6 has 259,560 entries, n = 7 would have
        // 12,703,320, or about 1.27 GB at 100 bytes each.
        if (n <= 6) {
            const RuntimeColorContraction dense = decode(expanded_payload(n, order));
            for (const std::size_t lanes : {1u, 16u}) {
                const double t = time_per_point(dense, lanes, order);
                std::printf("%-8zu %-10zu %-16s %6zu %14.3f %14.0f\n", n, order, "expanded", lanes, t * 1e6, 1.0 / t);
            }
        }
    }
    return 0;
}
