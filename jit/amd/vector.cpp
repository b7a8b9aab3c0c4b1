// What the vector forms of the x86-64 generator (four-lane AVX and
// eight-lane AVX-512) have beyond the shared operations: one word broadcast
// into every lane, and the entry for points laid out as rows, which
// transposes them into lane vectors.
#include "jit/amd/codegen.hpp"

namespace corvesta::jit::amd {

void X86Generator::v_broadcast(std::uint8_t d, const MemOperand& m) {
    load_mark_ = asm_.size();
    switch (form_) {
        case NativeForm::Avx4: return enc_.vex(true, 1, X86Op::Broadcast, d, 0, m);
        case NativeForm::Avx512: return enc_.evex({.reg = d}, X86Op::Broadcast, m, 8);
        default: return v_load(d, m);
    }
}

void X86Generator::points_prologue(const NativeLayout& layout) {
    layout_ = layout;
    points_ = true;
    const std::int64_t p = layout.params, m = std::int64_t{layout.inputs} + layout.outputs;
    private_ = (std::int64_t{layout.stack_words} * unit_ + 63) / 64 * 64;
    const std::int64_t frame = private_ + private_bytes();
    if (!fits_i32(frame + 64) || !fits_i32(p * unit_ + 16) || !fits_i32(m * unit_ + 16) ||
        !fits_i32(8 * p * lanes_) || !fits_i32(8 * m * lanes_))
        return asm_.refuse("frame out of reach");
    enter_frame();
    // A zero third argument: the blocks are lane-major already.
    enc_.rex_w_reg_reg(GpOp::Or, gp::r12, gp::r12);
    enc_.jump(Jump::Equal, "@main");
    // The parameters of the lanes' points (row l: p words) into one vector
    // per parameter.
    reserve_stack(((p * unit_) & ~std::int64_t{15}) + 16);
    enc_.rex_w_reg_reg(GpOp::Mov, gp::rax, gp::r15);
    enc_.rex_w_reg_reg(GpOp::Mov, gp::r15, gp::rsp);
    for (std::int64_t j = 0; j < p; ++j)
        for (unsigned l = 0; l < lanes_; ++l) {
            v_lane_load(0, MemOperand::at(gp::rax, static_cast<std::int32_t>(8 * (p * l + j))));
            v_lane_store(MemOperand::at(gp::r15, static_cast<std::int32_t>(unit_ * j + 8 * l)), 0);
        }
    // The memory words likewise, from and (at the end) back to the rows of
    // the caller's memory block.
    reserve_stack(((m * unit_) & ~std::int64_t{15}) + 16);
    enc_.rex_w_reg_reg(GpOp::Mov, gp::r14, gp::r13);
    enc_.rex_w_reg_reg(GpOp::Mov, gp::r13, gp::rsp);
    for (std::int64_t j = 0; j < m; ++j)
        for (unsigned l = 0; l < lanes_; ++l) {
            v_lane_load(0, MemOperand::at(gp::r14, static_cast<std::int32_t>(8 * (m * l + j))));
            v_lane_store(MemOperand::at(gp::r13, static_cast<std::int32_t>(unit_ * j + 8 * l)), 0);
        }
    asm_.set_label("@main");
    reserve_stack(frame + 16);
    enc_.alu_imm32(4, gp::rsp, 0xFFFFFFC0u);
    enc_.rex_w_reg_reg(GpOp::Mov, gp::rbx, gp::rsp);
}

}  // namespace corvesta::jit::amd
