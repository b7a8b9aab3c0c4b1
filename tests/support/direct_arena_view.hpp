// A Direct-Arena view over planes a test owns, for the kernels' own tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"

namespace corvesta::test_support {

// Currents, four-momenta (four components of `pitch` points each), model
// parameters and factors; every count follows the size of its planes. The
// amplitudes are left to the caller.
inline direct_arena::intrinsics::DirectArenaView arena_view(
    std::uint32_t pitch, std::vector<double>& current_real, std::vector<double>& current_imag,
    std::vector<double>& momentum, std::vector<double>& parameter_real, std::vector<double>& parameter_imag,
    std::vector<double>& factor_real, std::vector<double>& factor_imag) {
    direct_arena::intrinsics::DirectArenaView v;
    v.current_real = current_real.data();
    v.current_imag = current_imag.data();
    v.current_len = current_real.size();
    v.pitch = pitch;
    v.momentum = momentum.data();
    v.momentum_len = momentum.size();
    v.momentum_count = static_cast<std::uint32_t>(momentum.size() / (4 * static_cast<std::size_t>(pitch)));
    v.momentum_components = 4;
    v.momentum_pitch = pitch;
    v.parameter_real = parameter_real.data();
    v.parameter_imag = parameter_imag.data();
    v.parameter_count = static_cast<std::uint32_t>(parameter_real.size());
    v.factor_real = factor_real.data();
    v.factor_imag = factor_imag.data();
    v.factor_count = static_cast<std::uint32_t>(factor_real.size());
    return v;
}

}  // namespace corvesta::test_support
