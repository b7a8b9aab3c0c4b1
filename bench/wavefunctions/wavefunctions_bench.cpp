// Nanoseconds per wave function for every kernel, over a fixed set of random
// on-shell momenta (both energy signs), written into a reused buffer the way
// the source fills of the lanes call them.
//
//   wavefunctions_bench [calls per kernel, default 2000000]
#include "core/wavefunctions/wavefunctions.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace corvesta::wavefunctions;

constexpr std::size_t kMomentumCount = 1024;  // fits in L1 with the output

// The generator is reseeded on each call, so the massive and the massless set share the same
// three-momenta and differ only in the energy, which follows from the mass as sqrt(p^2 + m^2).
std::vector<FourMomentum> momenta(double mass) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> component(-100.0, 100.0);
    std::vector<FourMomentum> out;
    out.reserve(kMomentumCount);
    for (std::size_t i = 0; i < kMomentumCount; ++i) {
        const double px = component(rng), py = component(rng), pz = component(rng);
        const double e = std::sqrt(px * px + py * py + pz * pz + mass * mass);
        // Entries 3, 7, 11 and so on are negated in all four components, not in the energy alone;
        // E^2 - p^2 = m^2 holds for them as for the others.
        const double sign = i % 4 == 3 ? -1.0 : 1.0;
        out.push_back({sign * e, sign * px, sign * py, sign * pz});
    }
    return out;
}

// N is the number of components the kernel writes. The kernel is a template parameter rather than
// a std::function, so the timed loop carries no type-erased call.
template <std::size_t N, class Kernel>
void run(const char* name, const std::vector<FourMomentum>& ps, std::size_t calls, Kernel kernel) {
    std::array<Component, N> out{};
    double sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls; ++i) {
        // The parity of i gives the helicity: even calls pass -1, odd calls +1. As the set has an
        // even size, a given momentum meets the same sign on every pass.
        kernel(ps[i % ps.size()], static_cast<std::int32_t>(i & 1) * 2 - 1, out);
        // Summing one output component and printing the sum keeps the kernel's work observable, so
        // the optimizer cannot drop the calls. The addition and the index arithmetic are part of
        // the measured time.
        sink += out[N - 1].real();
    }
    const auto stop = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(calls);
    std::printf("%-32s %8.2f ns per wave function (checksum %.6g)\n", name, ns, sink);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    // The massive kernels must be given the mass their momenta were built with, or the inputs
    // would be off shell.
    const double mass = 4.7;
    const auto massive = momenta(mass);
    const auto massless = momenta(0.0);

    run<4>("massive_vector_polarization", massive, calls,
           [&](const FourMomentum& p, std::int32_t h, std::span<Component, 4> o) {
               massive_vector_polarization(p, h, mass, o);
           });
    run<4>("massless_vector_polarization", massless, calls,
           [](const FourMomentum& p, std::int32_t h, std::span<Component, 4> o) {
               massless_vector_polarization(p, h, o);
           });
    run<2>("weyl_particle_spinor", massless, calls,
           [](const FourMomentum& p, std::int32_t h, std::span<Component, 2> o) { weyl_particle_spinor(p, h, h, o); });
    run<2>("weyl_antiparticle_spinor", massless, calls,
           [](const FourMomentum& p, std::int32_t h, std::span<Component, 2> o) {
               weyl_antiparticle_spinor(p, h, -h, o);
           });
    run<4>("dirac_particle_spinor (massive)", massive, calls,
           [&](const FourMomentum& p, std::int32_t h, std::span<Component, 4> o) {
               dirac_particle_spinor(p, h, mass, o);
           });
    run<4>(
        "dirac_particle_spinor (massless)", massless, calls,
        [](const FourMomentum& p, std::int32_t h, std::span<Component, 4> o) { dirac_particle_spinor(p, h, 0.0, o); });
    run<4>("dirac_antiparticle_spinor", massive, calls,
           [&](const FourMomentum& p, std::int32_t h, std::span<Component, 4> o) {
               dirac_antiparticle_spinor(p, h, mass, o);
           });
    // The tensor runs make a quarter of the calls, 500000 by default. run divides by the count it
    // is given, so the figure is still per wave function. Doubling h passes +2 and -2 only.
    run<16>("spin2_polarization_tensor (m>0)", massive, calls / 4,
            [&](const FourMomentum& p, std::int32_t h, std::span<Component, 16> o) {
                (void)spin2_polarization_tensor(p, h * 2, mass, o);
            });
    run<16>("spin2_polarization_tensor (m=0)", massless, calls / 4,
            [](const FourMomentum& p, std::int32_t h, std::span<Component, 16> o) {
                (void)spin2_polarization_tensor(p, h * 2, 0.0, o);
            });
    return 0;
}
