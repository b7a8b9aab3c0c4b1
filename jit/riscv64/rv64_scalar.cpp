// What the scalar form of the riscv64 generator has beyond the shared
// operations: the fast-function entry and exit, with the inputs in the
// floating-point argument registers and the first output returned in fa0.
#include "jit/riscv64/rv64_codegen.hpp"

namespace corvesta::jit::riscv64 {

void RiscvGenerator::fast_prologue() {
    auto& a = asm_;
    const std::uint32_t words = layout_.inputs + layout_.outputs;
    fast_ = true;
    if (layout_.inputs > 8) return a.refuse("a fast function takes at most 8 arguments");
    a.append_u32(rv::addi(xr::sp, xr::sp, -32));
    const std::uint8_t saved[] = {xr::ra, xr::s0, xr::s1, xr::s5};
    for (int i = 0; i < 4; ++i) a.append_u32(rv::sd(saved[i], xr::sp, 8 * i));
    a.append_u32(rv::add(xr::s0, xr::sp, xr::zero));
    riscv_emit_sub_sp(a, (words & ~1u) * 8 + 16);
    a.append_u32(rv::add(xr::s1, xr::sp, xr::zero));
    riscv_emit_sub_sp(a, (frame_slots_ & ~1u) * 8 + 16);
    a.append_u32(rv::add(xr::s5, xr::sp, xr::zero));
    for (std::uint32_t i = 0; i < layout_.inputs; ++i) riscv_emit_fsd(a, 10 + i, xr::s1, 8 * i);
    for (std::uint32_t i = layout_.inputs; i < words; ++i) {
        if (8 * i <= 2047) {
            a.append_u32(rv::sd(xr::zero, xr::s1, static_cast<std::int32_t>(8 * i)));
        } else {
            riscv_emit_li(a, xr::t0, static_cast<std::int32_t>(8 * i));
            a.append_u32(rv::add(xr::t0, xr::t0, xr::s1));
            a.append_u32(rv::sd(xr::zero, xr::t0, 0));
        }
    }
    if (subroutines_) return_word(true, xr::zero);
}

void RiscvGenerator::fast_epilogue(std::uint32_t result) {
    auto& a = asm_;
    riscv_emit_fld(a, 10, xr::s1, 8 * result);
    if (fault_used_) {  // a fault returns NaN
        a.append_u32(rv::b_type(0, xr::a0, xr::zero, 16));
        a.append_u32(rv::addi(xr::t0, xr::zero, -1));
        a.append_u32(rv::i_type(0x13, 5, xr::t0, xr::t0, 1));  // srli t0, t0, 1: 0x7fff...f
        a.append_u32(rv::fmv_d_x(10, xr::t0));
    }
    a.append_u32(rv::add(xr::sp, xr::s0, xr::zero));
    const std::uint8_t saved[] = {xr::ra, xr::s0, xr::s1, xr::s5};
    for (int i = 3; i >= 0; --i) a.append_u32(rv::ld(saved[i], xr::sp, 8 * i));
    a.append_u32(rv::addi(xr::sp, xr::sp, 32));
    a.append_u32(rv::xor_(xr::a0, xr::a0, xr::a0));
    a.append_u32(rv::ret);
}

}  // namespace corvesta::jit::riscv64
