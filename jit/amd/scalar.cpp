// The scalar VEX form of the x86-64 generator (the complex form's register
// encodings too): its encodings of the shared primitives, VEX scalar-double
// (pp F2, L0) for arithmetic and VEX.256 packed for moves and logic between
// registers, and what the scalar forms (scalar VEX and SSE) have beyond the
// shared operations: the fast-function entry and exit, with the inputs in
// the floating-point argument registers and the first output returned in
// register 0.
#include "jit/amd/codegen.hpp"

namespace corvesta::jit::amd {

const X86Generator::FormEncoding X86Generator::kScalarEncoding = {
    .unit = 8,
    .vex = true,
    .passes_args = true,
    .spare_scratch = 0,
    .pool_bytes = 16,
    .word_operands = true,
    .word_major_frame = true,
    .mov = &X86Generator::scalar_mov,
    .load = &X86Generator::scalar_load,
    .store = &X86Generator::scalar_store,
    .broadcast = &X86Generator::scalar_load,  // one lane is the whole value
    .lane_load = &X86Generator::scalar_load,
    .lane_store = &X86Generator::scalar_store,
    .arith = &X86Generator::scalar_arith,
    .logic = &X86Generator::scalar_logic,
    .cmp = &X86Generator::scalar_cmp,
    .round = &X86Generator::scalar_round,
    .ternary = &X86Generator::fused_ternary,
    .fused = &X86Generator::scalar_fused,
    .select = &X86Generator::vex_select,
    .compare_flags = &X86Generator::scalar_compare_flags,
    .lane_bits = nullptr,
    .branch = &X86Generator::scalar_branch,
    .call_real = &X86Generator::scalar_call_real,
};

void X86Generator::scalar_mov(std::uint8_t d, std::uint8_t s) { enc_.vex(true, Pp::P66, X86Op::Move, d, 0, s); }

void X86Generator::scalar_load(std::uint8_t d, const MemOperand& m) { enc_.vex(false, Pp::F2, X86Op::Load, d, 0, m); }

void X86Generator::scalar_store(const MemOperand& m, std::uint8_t s) { enc_.vex(false, Pp::F2, X86Op::Store, s, 0, m); }

void X86Generator::scalar_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    enc_.vex(false, Pp::F2, op, d, a, b);
}

void X86Generator::scalar_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    // Register forms on 256 bits; memory forms on 128, so that a pool
    // entry of two words is read whole and nothing past it.
    enc_.vex(b.is_reg, Pp::P66, op, d, a, b);
}

void X86Generator::scalar_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    enc_.vex(false, Pp::F2, X86Op::Compare, d, a, b, static_cast<std::uint8_t>(c));
}

void X86Generator::scalar_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm) {
    enc_.vex(false, Pp::P66, X86Op::RoundScalar, d, d, s, imm);
}

void X86Generator::scalar_fused(TernaryOp op, FusedOrder order, std::uint8_t d, std::uint8_t v, std::uint8_t rm) {
    enc_.vex(false, Pp::P66, fused_op(static_cast<unsigned>(op), order, true), d, v, rm);
}

void X86Generator::scalar_compare_flags(std::uint8_t c, const MemOperand& m) {
    enc_.vex(false, Pp::P66, X86Op::CompareFlags, c, 0, m);
}

void X86Generator::scalar_branch(std::uint8_t c, const std::string& label, bool is_else) {
    // Compared with zero: ZF for equal or unordered, PF for unordered.
    (this->*fe_.compare_flags)(c, pool("_zero_"));
    if (is_else) {  // jump when non-zero or NaN
        enc_.gp_rel32(X86Op::Jp, label);
        return enc_.gp_rel32(X86Op::Jne, label);
    }
    const std::string skip = local_label();
    enc_.gp_rel32(X86Op::Jp, skip);
    enc_.gp_rel32(X86Op::Je, label);
    return asm_.set_label(skip);
}

Status X86Generator::scalar_call_real(const std::string& cell, std::uint32_t, bool) {
    clear_upper_state();
    enc_.gp(X86Op::CallRm, MemOperand::rip(cell));
    return {};
}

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
    // Three pushes after the return address: rsp 16-byte aligned again.
    enc_.gp(X86Op::Push, gp::rbp);
    enc_.gp(X86Op::Push, gp::rbx);
    enc_.gp(X86Op::Push, gp::r13);
    enc_.gp(X86Op::MovR64, gp::rbp, gp::rsp);
    reserve_stack(((words * 8) & ~std::int64_t{15}) + 16);
    enc_.gp(X86Op::MovR64, gp::r13, gp::rsp);
    reserve_stack((frame & ~std::int64_t{15}) + 16);
    enc_.gp(X86Op::MovR64, gp::rbx, gp::rsp);
    for (std::uint32_t i = 0; i < layout.inputs; ++i)
        v_lane_store(MemOperand::at(gp::r13, static_cast<std::int32_t>(8 * i)), static_cast<std::uint8_t>(i));
    if (layout.outputs > 0) v_zero(0);
    for (std::int64_t i = layout.inputs; i < words; ++i)
        v_lane_store(MemOperand::at(gp::r13, static_cast<std::int32_t>(8 * i)), 0);
}

void X86Generator::fast_epilogue(std::uint32_t result) {
    fast_result_ = result;
    v_lane_load(0, MemOperand::at(gp::r13, static_cast<std::int32_t>(8 * result)));
    clear_upper_state();
    enc_.gp(X86Op::MovR64, gp::rsp, gp::rbp);
    enc_.gp(X86Op::Pop, gp::r13);
    enc_.gp(X86Op::Pop, gp::rbx);
    enc_.gp(X86Op::Pop, gp::rbp);
    enc_.gp(X86Op::Ret);
}

}  // namespace corvesta::jit::amd
