// What the two-lane NEON form of the aarch64 generator has beyond the
// shared operations: a parameter word shared by the lanes, replicated into
// both, and the entry for points laid out as rows, which transposes the two
// points into lane-major blocks and copies the memory words back when the
// lanes agreed.
#include "jit/arm/a64_codegen.hpp"

namespace corvesta::jit::arm {

void ArmGenerator::broadcast_param(std::uint8_t d, std::uint32_t index) {
    // One word shared by the lanes: an 8-byte load replicated.
    if (8ull * index < 4096) {
        asm_.append_u32(a64::add_imm(xr::x9, xr::x20, 8 * index));
    } else {
        asm_.append_u32(a64::movz(xr::x9, index & 0xffff));
        if (index > 0xffff) asm_.append_u32(a64::movk(xr::x9, index >> 16, 1));
        asm_.append_u32(0x8B000000u | (xr::x9 << 16) | (3u << 10) | (xr::x20 << 5) | xr::x9);
    }
    asm_.append_u32(a64::ld1r_2d(d, xr::x9));
}

void ArmGenerator::points_prologue() {
    const std::uint32_t gathered = layout_.inputs + layout_.outputs;
    // x23: the rows to copy the memory words back to (0: none).
    asm_.append_u32(a64::movz(xr::x23, 0));
    asm_.append_u32(a64::cmp_zero(xr::x22));
    asm_.emit_relative_label_ref("@main", 0, arm_fixup_b_eq);
    asm_.append_u32(a64::mov_x(xr::x23, xr::x19));
    // Word w of point l to lane l of unit w, for the memory words and
    // the parameters; arm_emit_sub_sp leaves the block in x24.
    const auto transpose = [&](std::uint8_t from, std::uint32_t words) {
        arm_emit_sub_sp(asm_, ((words + 1) & ~1u) * 16 + 16);
        for (std::uint32_t w = 0; w < words; ++w) {
            arm_emit_ldr_d(asm_, 0, from, w);
            arm_emit_ldr_d(asm_, 1, from, words + w);
            arm_emit_stp_d(asm_, 0, 1, xr::x24, 2 * w);
        }
    };
    transpose(xr::x19, gathered);
    asm_.append_u32(a64::add_imm(xr::x19, xr::x24, 0));
    transpose(xr::x20, layout_.params);
    asm_.append_u32(a64::add_imm(xr::x20, xr::x24, 0));
    asm_.set_label("@main");
    arm_emit_sub_sp(asm_, ((frame_slots_ + 1) & ~1u) * 8 * lanes_ + 16);
    if (subroutines_) frame_word(true, 31, return_word());
}

void ArmGenerator::points_teardown() {
    const std::uint32_t words = layout_.inputs + layout_.outputs;
    asm_.append_u32(a64::cmp_zero(xr::x23));
    asm_.emit_relative_label_ref("@done", 0, arm_fixup_b_eq);
    asm_.append_u32(a64::cmp_zero(xr::x0));
    asm_.emit_relative_label_ref("@done", 0, arm_fixup_b_ne);
    for (std::uint32_t w = 0; w < words; ++w) {
        arm_emit_ldp_d(asm_, 0, 1, xr::x19, 2 * w);
        arm_emit_str_d(asm_, 0, xr::x23, w);
        arm_emit_str_d(asm_, 1, xr::x23, words + w);
    }
    asm_.set_label("@done");
    arm_emit_restore_frame(asm_);
    asm_.append_u32(a64::ret);
}

}  // namespace corvesta::jit::arm
