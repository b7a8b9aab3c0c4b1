// The special functions behind the JIT's mathematical built-ins, implemented
// after the Cephes algorithms with Cephes' published coefficient tables
// (jit/detail/cephes_tables.hpp). `find_math_builtin` (defuns.hpp) gives
// their entries by name; they are exposed here for their tests.
#pragma once

namespace corvesta::jit {

struct SiCi {
    double si;
    double ci;
};
struct ShiChi {
    double shi;
    double chi;
};

[[nodiscard]] double special_erf(double x) noexcept;
[[nodiscard]] double special_erfc(double x) noexcept;
[[nodiscard]] SiCi special_sici(double x) noexcept;
[[nodiscard]] ShiChi special_shichi(double x) noexcept;
[[nodiscard]] double special_gamma(double x) noexcept;
// log |Gamma(x)|; the sign of Gamma is dropped.
[[nodiscard]] double special_lgam(double x) noexcept;

}  // namespace corvesta::jit
