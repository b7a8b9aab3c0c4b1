// What the scalar forms of the x86-64 generator (scalar VEX and SSE) have
// beyond the shared operations: the fast-function entry and exit, with the
// inputs in the floating-point argument registers and the first output
// returned in register 0.
#include "jit/amd/codegen.hpp"

namespace corvesta::jit::amd {

void X86Generator::fast_prologue(const NativeLayout& layout) {
    layout_ = layout;
    const std::int64_t words = std::int64_t{layout.inputs} + layout.outputs;
    private_ = (std::int64_t{layout.stack_words} * unit_ + 63) / 64 * 64;
    const std::int64_t frame = private_ + private_bytes();
    fast_ = true;
    if (lanes_ != 1) return asm_.refuse("a fast function has a scalar form only");
    if (layout.inputs > 8) return asm_.refuse("a fast function takes at most 8 arguments");
    if (!fits_i32(frame + 64) || !fits_i32(words * unit_ + 16)) return asm_.refuse("frame out of reach");
    asm_.set_label("@self");
    asm_.bytes({0x55, 0x53, 0x41, 0x55});  // push rbp, rbx, r13: rsp 16-byte aligned again
    enc_.rex_w_reg_reg(GpOp::Mov, gp::rbp, gp::rsp);
    reserve_stack(((words * 8) & ~std::int64_t{15}) + 16);
    enc_.rex_w_reg_reg(GpOp::Mov, gp::r13, gp::rsp);
    reserve_stack((frame & ~std::int64_t{15}) + 16);
    enc_.rex_w_reg_reg(GpOp::Mov, gp::rbx, gp::rsp);
    for (std::uint32_t i = 0; i < layout.inputs; ++i)
        v_lane_store(MemOperand::at(gp::r13, static_cast<std::int32_t>(8 * i)), static_cast<std::uint8_t>(i));
    if (layout.outputs > 0) v_zero(0);
    for (std::int64_t i = layout.inputs; i < words; ++i)
        v_lane_store(MemOperand::at(gp::r13, static_cast<std::int32_t>(8 * i)), 0);
}

void X86Generator::fast_epilogue(std::uint32_t result) {
    fast_result_ = result;
    v_lane_load(0, MemOperand::at(gp::r13, static_cast<std::int32_t>(8 * result)));
    if (form_ != NativeForm::Sse) enc_.vzeroupper();
    enc_.rex_w_reg_reg(GpOp::Mov, gp::rsp, gp::rbp);
    asm_.bytes({0x41, 0x5D, 0x5B, 0x5D, 0xC3});  // pop r13, rbx, rbp; ret
}

}  // namespace corvesta::jit::amd
