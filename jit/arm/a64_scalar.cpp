// What the scalar form of the aarch64 generator has beyond the shared
// operations: the fast-function entry and exit, with the inputs in the
// floating-point argument registers and the first output returned in d0.
#include "jit/arm/a64_codegen.hpp"

namespace corvesta::jit::arm {

void ArmGenerator::fast_prologue() {
    const std::uint32_t words = layout_.inputs + layout_.outputs;
    fast_ = true;
    if (neon() || layout_.inputs > 8) return asm_.refuse("a fast function takes at most 8 arguments, scalar form");
    asm_.append_u32(0xD10003FFu | (32u << 10));                                        // sub sp, sp, #32
    asm_.append_u32(0xA9000000u | (xr::x29 << 10) | (xr::sp << 5) | xr::x30);          // stp x30, x29, [sp]
    asm_.append_u32(0xA9000000u | (2u << 15) | (xr::x24 << 10) | (xr::sp << 5) | xr::x19);  // stp x19, x24, [sp, #16]
    asm_.append_u32(a64::add_imm(xr::x29, xr::sp, 0));
    arm_emit_sub_sp(asm_, (words & ~1u) * 8 + 16);
    asm_.append_u32(a64::add_imm(xr::x19, xr::sp, 0));
    arm_emit_sub_sp(asm_, ((frame_slots_ + 1) & ~1u) * 8 + 16);
    for (std::uint32_t i = 0; i < layout_.inputs; ++i) arm_emit_str_d(asm_, i, xr::x19, i);
    for (std::uint32_t i = layout_.inputs; i < words; ++i) {
        if (i >= 4096) return asm_.refuse("a fast function has at most 4096 memory words");
        asm_.append_u32(0xF9000000u | (i << 10) | (xr::x19 << 5) | 31);  // str xzr, [x19, #8 i]
    }
    if (subroutines_) frame_word(true, 31, return_word());
}

void ArmGenerator::fast_epilogue(std::uint32_t result) {
    if (8ull * result >= 32768) return asm_.refuse("assertion failed: (x & 7 == 0) && (x < 32768)");
    arm_emit_ldr_d(asm_, 0, xr::x19, result);
    if (fault_used_) {  // a fault returns NaN
        asm_.append_u32(a64::cmp_zero(xr::x0));
        asm_.append_u32(0x54000060u);  // b.eq .+12
        asm_.append_u32(a64::movz(xr::x9, 0x7ff8, 3));
        asm_.append_u32(0x9E670000u | (xr::x9 << 5) | 0);  // fmov d0, x9
    }
    asm_.append_u32(a64::add_imm(xr::sp, xr::x29, 0));
    asm_.append_u32(0xA9400000u | (xr::x29 << 10) | (xr::sp << 5) | xr::x30);          // ldp x30, x29, [sp]
    asm_.append_u32(0xA9400000u | (2u << 15) | (xr::x24 << 10) | (xr::sp << 5) | xr::x19);  // ldp x19, x24, [sp, #16]
    asm_.append_u32(a64::add_imm(xr::sp, xr::sp, 32));
    asm_.append_u32(a64::eor_x0);
    asm_.append_u32(a64::ret);
}

}  // namespace corvesta::jit::arm
