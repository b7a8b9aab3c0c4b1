// The back end of the processor the engine is built for. The engine's
// kernel builders (jit/native_kernel: the scalar, SIMD and fast kernels the
// applets, row runners and the C interface hold) take their code and their
// forms from here: the x86-64 back end on an x86-64 build, the aarch64 or
// riscv64 one on those hosts, so an application compiles to native code on
// every processor with a back end rather than being refused.
//
// The forms of an aarch64 or riscv64 build keep the x86-64 names as roles:
// Scalar is the host's scalar form, a vector form (Avx4) its SIMD form (the
// aarch64 NEON form, two lanes: riscv64 has none). The entry conventions
// are the same ((mem, columns, row, params) -> status; the fast function's
// inputs in the floating-point argument registers; the SIMD entry for
// points laid out as rows), so the builders and runners need not know which
// back end made the code.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "jit/native_backend.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

enum class NativeArch : std::uint8_t { X86_64, Aarch64, Riscv64, Other };

[[nodiscard]] constexpr NativeArch build_arch() noexcept {
#if defined(__x86_64__)
    return NativeArch::X86_64;
#elif defined(__aarch64__)
    return NativeArch::Aarch64;
#elif defined(__riscv) && __riscv_xlen == 64
    return NativeArch::Riscv64;
#else
    return NativeArch::Other;
#endif
}

// The forms a configuration gets on a processor of `arch` (not x86-64): a
// scalar form for the compiler types "native" and the processor's own type
// ("arm" on aarch64, "riscv" on riscv64), none for the others (on aarch64 a
// complex program with `fast_complex` gets the complex form as its scalar
// form, as on x86-64); a SIMD form where the processor has one and the
// configuration asks for SIMD.
[[nodiscard]] FormChoice fixed_width_forms(NativeArch arch, const Config& config) noexcept;

// The code of `mir` for a processor of `arch` (not x86-64) in the role
// `form` with the entry `mode` (the complex form takes the complex program
// before lowering). Refused: a form or entry the processor's back end
// lacks, and a frame beyond the configured stack limit (with the text the
// x86-64 builder uses).
[[nodiscard]] Result<KernelCode> fixed_width_kernel_code(NativeArch arch, const Mir& mir, NativeForm form,
                                                         const NativeLayout& layout, EntryMode mode);

// The forms `config` gets on this processor: on x86-64 what its features
// allow, elsewhere fixed_width_forms.
[[nodiscard]] FormChoice host_forms(const Config& config) noexcept;
// Whether this processor runs code of `form` (on aarch64 and riscv64 the
// back end refuses the forms it lacks when it is asked for their code).
[[nodiscard]] bool host_runs(NativeForm form) noexcept;
// The code of one kernel from this processor's back end.
[[nodiscard]] Result<KernelCode> host_kernel_code(const Mir& mir, NativeForm form, const NativeLayout& layout,
                                                  EntryMode mode);

}  // namespace corvesta::jit
