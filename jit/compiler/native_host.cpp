/*
 * Picks the code generator for a processor and decides which kernel forms a configuration gets
 * there. The host_ functions branch on build_arch() at build time, going to the x86-64 back end or
 * to the fixed_width_ functions, which take the architecture as an argument.
 */
#include "jit/compiler/native_host.hpp"

namespace corvesta::jit {

FormChoice fixed_width_forms(NativeArch arch, const Config& config) noexcept {
    FormChoice c;
    const CompilerType own = arch == NativeArch::Aarch64   ? CompilerType::Arm
                             : arch == NativeArch::Riscv64 ? CompilerType::Riscv
                                                           : CompilerType::Debug;
    // Debug doubles as the mark for an architecture without a back end here, so such a processor
    // gets no form even when the configuration itself asks for Debug.
    if (own == CompilerType::Debug || (config.ty != CompilerType::Native && config.ty != own)) return c;
    c.scalar = NativeForm::Scalar;
    // As on x86-64: a complex program with `fast_complex` runs its scalar
    // rows in the complex form where the processor has one.
    if (arch == NativeArch::Aarch64 && config.is_complex() && (config.options & kOptFastComplex) != 0)
        c.scalar = NativeForm::Complex;
    if (arch == NativeArch::Aarch64 && (config.options & kOptUseSimd) != 0) c.simd = NativeForm::Avx4;
    return c;
}

Result<KernelCode> fixed_width_kernel_code(NativeArch arch, const Mir& mir, NativeForm form, const NativeLayout& layout,
                                           EntryMode mode) {
    switch (arch) {
        case NativeArch::Aarch64: return a64_kernel_code(mir, form, layout, mode);
        case NativeArch::Riscv64: return rv64_kernel_code(mir, form, layout, mode);
        // Also reached for X86_64, which has its own builder.
        default: return fail_compatibility("this processor has no code generator");
    }
}

FormChoice host_forms(const Config& config) noexcept {
    // This is no template, so both branches must compile on every host and the x86 functions must
    // stay declared there.
    if constexpr (build_arch() == NativeArch::X86_64) return x86_host_forms(config);
    else return fixed_width_forms(build_arch(), config);
}

bool host_runs(NativeForm form) noexcept {
    if constexpr (build_arch() == NativeArch::X86_64) return x86_host_runs(form);
    else return true;
}

Result<KernelCode> host_kernel_code(const Mir& mir, NativeForm form, const NativeLayout& layout, EntryMode mode) {
    if constexpr (build_arch() == NativeArch::X86_64) return x86_kernel_code(mir, form, layout, mode);
    else return fixed_width_kernel_code(build_arch(), mir, form, layout, mode);
}

}  // namespace corvesta::jit
