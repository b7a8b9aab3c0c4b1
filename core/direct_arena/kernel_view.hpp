// The built-in kernels' view of a bound direct arena: the same planes, with
// the field names the kernels' argument blocks use.
#pragma once

#include "core/direct_arena/abi.hpp"
#include "core/direct_arena/intrinsics.hpp"

namespace corvesta::direct_arena {

[[nodiscard]] inline intrinsics::DirectArenaView kernel_view(const DirectArenaView& v) {
    intrinsics::DirectArenaView k;
    k.current_real = v.abi.current_real;
    k.current_imag = v.abi.current_imaginary;
    k.current_len = v.abi.current_len;
    k.amplitude_real = v.abi.amplitude_real;
    k.amplitude_imag = v.abi.amplitude_imaginary;
    k.amplitude_len = v.abi.amplitude_len;
    k.pitch = v.abi.pitch;
    k.momentum = v.momentum.base;
    k.momentum_len = v.momentum.len;
    k.momentum_count = v.momentum.momentum_form_count;
    k.momentum_components = v.momentum.lorentz_component_count;
    k.momentum_pitch = v.momentum.pitch;
    k.parameter_real = v.parameters.real;
    k.parameter_imag = v.parameters.imaginary;
    k.parameter_count = v.parameters.count;
    k.factor_real = v.factors.real;
    k.factor_imag = v.factors.imaginary;
    k.factor_count = v.factors.count;
    return k;
}

}  // namespace corvesta::direct_arena
