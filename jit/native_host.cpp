/*
 * Picks the kernel forms that aarch64 and riscv64 get for a configuration and routes a program to
 * the back end that emits its code. fixed_width_forms says which scalar and SIMD forms to ask for;
 * fixed_width_kernel_code takes one form with a layout and an entry mode, refuses combinations
 * that have no generator, checks the stack limit and only then generates. An error from any of
 * these steps ends the call, so a returned kernel has passed the stack check.
 */
#include "jit/native_host.hpp"

#include <fmt/format.h>

#include "jit/arm/a64_codegen.hpp"
#include "jit/native_frame.hpp"
#include "jit/riscv64/rv64_codegen.hpp"

namespace corvesta::jit {

std::string_view arch_name(NativeArch arch) noexcept {
    switch (arch) {
        case NativeArch::X86_64: return "x86-64";
        case NativeArch::Aarch64: return "aarch64";
        case NativeArch::Riscv64: return "riscv64";
        case NativeArch::Other: break;
    }
    return "this processor";
}

// Debug marks a processor without a back end here, which gets an empty choice. So does a
// configuration that names a compiler type other than Native or the processor's own: Riscv on
// aarch64 yields neither form.
amd::FormChoice fixed_width_forms(NativeArch arch, const Config& config) noexcept {
    amd::FormChoice c;
    const CompilerType own = arch == NativeArch::Aarch64   ? CompilerType::Arm
                             : arch == NativeArch::Riscv64 ? CompilerType::Riscv
                                                           : CompilerType::Debug;
    if (own == CompilerType::Debug || (config.ty != CompilerType::Native && config.ty != own)) return c;
    c.scalar = amd::X86Form::Scalar;
    // As on x86-64: a complex program with `fast_complex` runs its scalar
    // rows in the complex form where the processor has one.
    if (arch == NativeArch::Aarch64 && config.is_complex() && (config.options & kOptFastComplex) != 0)
        c.scalar = amd::X86Form::Complex;
    if (arch == NativeArch::Aarch64 && (config.options & kOptUseSimd) != 0) c.simd = amd::X86Form::Avx4;
    return c;
}

namespace {

CorvestaError no_form(NativeArch arch, std::string_view what) {
    return CorvestaError::compatibility(fmt::format("the {} back end has no {}", arch_name(arch), what));
}

// As in the x86-64 kernels, the frame must fit the configured stack limit.
Status check_stack(const Mir& mir, const amd::NativeLayout& layout, unsigned lanes, bool points = false) {
    const auto program = CORVESTA_TRY(decode_program(mir.bytecode()));
    const amd::NativeLayout frame =
        CORVESTA_TRY(widened_for_self_calls(mir, program, CORVESTA_TRY(checked_native_frame(program, layout))));
    // A frame word holds one binary64 per lane, so two lanes cost 16 bytes a word.
    return check_stack_limit(frame, 8 * lanes, points, mir.config().stack_limit);
}

}  // namespace

Result<KernelCode> fixed_width_kernel_code(NativeArch arch, const Mir& mir, amd::X86Form form,
                                           const amd::NativeLayout& layout, amd::EntryMode mode) {
    // lane_count answers 4 for Avx4; here it only tells vector forms from scalar ones, and the
    // kernel reports 2 lanes.
    const bool simd = amd::lane_count(form) > 1;
    if (arch != NativeArch::Aarch64 && arch != NativeArch::Riscv64)
        return fail(CorvestaError::compatibility("this processor has no code generator"));
    if (form == amd::X86Form::Complex && arch != NativeArch::Aarch64)
        return fail(no_form(arch, "complex form for unlowered programs"));
    if (form == amd::X86Form::Complex && mode != amd::EntryMode::Columns)
        return fail(no_form(arch, "complex form for this entry"));
    if (simd && arch != NativeArch::Aarch64) return fail(no_form(arch, "SIMD form"));
    if (simd && mode == amd::EntryMode::Fast) return fail(no_form(arch, "SIMD fast function"));
    KernelCode k;
    k.lanes = simd ? 2 : 1;
    if (mode == amd::EntryMode::Fast) {
        // The fast generators take just the input and output counts, so the check runs on a layout
        // without stack words or parameters, in one lane.
        CORVESTA_TRY(check_stack(mir, {layout.inputs, layout.outputs, 0, 0}, 1));
        k.code = arch == NativeArch::Aarch64 ? CORVESTA_TRY(arm::generate_arm_fast(mir, layout.inputs, layout.outputs))
                                             : CORVESTA_TRY(riscv64::generate_riscv_fast(mir, layout.inputs, layout.outputs));
        return k;
    }
    // The flag is set for vector forms alone; a scalar kernel asked for points gets the same code
    // as for columns.
    const bool points = simd && mode == amd::EntryMode::Points;
    CORVESTA_TRY(check_stack(mir, layout, k.lanes, points));
    if (form == amd::X86Form::Complex)
        k.code = CORVESTA_TRY(arm::generate_arm_complex_form(mir, layout));
    else if (arch == NativeArch::Aarch64)
        k.code = CORVESTA_TRY(arm::generate_arm(mir, layout, simd ? arm::ArmForm::Neon : arm::ArmForm::Scalar, points));
    else
        k.code = CORVESTA_TRY(riscv64::generate_riscv(mir, layout));
    return k;
}

}  // namespace corvesta::jit
