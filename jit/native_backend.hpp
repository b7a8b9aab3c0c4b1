// What each back end gives the kernel builders: the code of one kernel in
// a form and entry (`*_kernel_code`, defined in the back end's folder:
// jit/amd for x86-64, jit/arm for aarch64, jit/riscv64 for riscv64), and on
// x86-64, where the forms a processor runs vary, the gate of the host's
// features. The builders (native_kernel.cpp) and the dispatch to the
// processor the engine is built for (native_host.cpp) see the back ends
// only through this header, so no code outside a back end's folder reads
// its generator, and a back end never reads another's.
#pragma once

#include <cstdint>
#include <vector>

#include "jit/native_kernel.hpp"

namespace corvesta::jit {

// The code of one kernel and its lane count.
struct KernelCode {
    std::vector<std::uint8_t> code;
    unsigned lanes = 1;
};

// x86-64: every form, every entry; no check that this processor runs the
// form (the host gate below says that).
[[nodiscard]] Result<KernelCode> x86_kernel_code(const Mir& mir, NativeForm form, const NativeLayout& layout,
                                                 EntryMode mode);
// The x86-64 forms `config` gets on this processor, and whether it runs
// `form`: the features the host reports.
[[nodiscard]] FormChoice x86_host_forms(const Config& config) noexcept;
[[nodiscard]] bool x86_host_runs(NativeForm form) noexcept;

// aarch64: the scalar form, the two-lane NEON form in the SIMD role (rows
// and points), the complex form (columns), and the scalar fast function.
[[nodiscard]] Result<KernelCode> a64_kernel_code(const Mir& mir, NativeForm form, const NativeLayout& layout,
                                                 EntryMode mode);
// riscv64: the scalar form (rows) and the scalar fast function.
[[nodiscard]] Result<KernelCode> rv64_kernel_code(const Mir& mir, NativeForm form, const NativeLayout& layout,
                                                  EntryMode mode);

}  // namespace corvesta::jit
