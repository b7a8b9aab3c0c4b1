// The eight-lane AVX-512 form of the x86-64 generator: its encodings of the
// shared primitives (EVEX.512 W1), and what it has beyond them: its
// comparisons produce a mask register (k1), which it turns into lanes of
// all ones or zeros, blends by, or reads as one bit per lane for a branch.
#include "jit/amd/codegen.hpp"

namespace corvesta::jit::amd {

const X86Generator::FormEncoding X86Generator::kF64x8Encoding = {
    .unit = 64,
    .vex = true,
    .passes_args = true,
    .spare_scratch = 16,  // zmm16 and up hold no IR register
    .pool_bytes = 64,
    .word_operands = false,
    .word_major_frame = false,
    .mov = &X86Generator::f64x8_mov,
    .load = &X86Generator::f64x8_load,
    .store = &X86Generator::f64x8_store,
    .broadcast = &X86Generator::f64x8_broadcast,
    .lane_load = &X86Generator::scalar_load,  // one lane is one scalar word
    .lane_store = &X86Generator::scalar_store,
    .arith = &X86Generator::f64x8_arith,
    .logic = &X86Generator::f64x8_logic,
    .cmp = &X86Generator::f64x8_cmp,
    .round = &X86Generator::f64x8_round,
    .ternary = &X86Generator::fused_ternary,
    .fused = &X86Generator::f64x8_fused,
    .select = &X86Generator::f64x8_select,
    .compare_flags = &X86Generator::scalar_compare_flags,
    .lane_bits = &X86Generator::f64x8_lane_bits,
    .branch = &X86Generator::vector_branch,
    .call_real = &X86Generator::call_per_lane,
};

void X86Generator::f64x8_mov(std::uint8_t d, std::uint8_t s) { enc_.evex({.reg = d}, X86Op::Move, s, 64); }

void X86Generator::f64x8_load(std::uint8_t d, const MemOperand& m) { enc_.evex({.reg = d}, X86Op::Load, m, 64); }

void X86Generator::f64x8_store(const MemOperand& m, std::uint8_t s) { enc_.evex({.reg = s}, X86Op::Store, m, 64); }

void X86Generator::f64x8_broadcast(std::uint8_t d, const MemOperand& m) {
    enc_.evex({.reg = d}, X86Op::Broadcast, m, 8);
}

void X86Generator::f64x8_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    enc_.evex({.reg = d, .vreg = a}, op, b, 64);
}

void X86Generator::f64x8_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    enc_.evex({.reg = d, .vreg = a}, op, b, 64);
}

void X86Generator::f64x8_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    f64x8_compare_into_k1(a, b, static_cast<std::uint8_t>(c));
    f64x8_k1_to_lanes(d);
}

void X86Generator::f64x8_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm) {
    enc_.evex({.reg = d}, X86Op::RoundPacked, s, 64, imm);  // vrndscalepd
}

void X86Generator::f64x8_fused(TernaryOp op, FusedOrder order, std::uint8_t d, std::uint8_t v, std::uint8_t rm) {
    enc_.evex({.reg = d, .vreg = v}, fused_op(static_cast<unsigned>(op), order, false), rm, 64);
}

void X86Generator::f64x8_select(std::uint8_t d, std::uint8_t x, std::uint8_t y, const MemOperand& c, bool broadcast) {
    load_condition(16, c, broadcast);
    f64x8_compare_into_k1(16, pool("_zero_"), static_cast<std::uint8_t>(Cmp::Neq));
    f64x8_blend_by_k1(d, x, y);
}

void X86Generator::f64x8_lane_bits(std::uint8_t c) {
    f64x8_compare_into_k1(c, pool("_zero_"), static_cast<std::uint8_t>(Cmp::Neq));
    f64x8_k1_to_eax();
}

void X86Generator::f64x8_compare_into_k1(std::uint8_t a, const RmOperand& b, std::uint8_t imm) {
    enc_.evex({.reg = 1, .vreg = a}, X86Op::Compare, b, 64, imm);  // vcmppd k1, a, b, imm
}

void X86Generator::f64x8_k1_to_lanes(std::uint8_t d) {
    enc_.evex({.reg = d, .pp = Pp::F3}, X86Op::MaskToVector, std::uint8_t{1}, 0);  // vpmovm2q d, k1
}

void X86Generator::f64x8_blend_by_k1(std::uint8_t d, std::uint8_t x, std::uint8_t y) {
    // vblendmpd d {k1}, y, x: x where the condition holds.
    enc_.evex({.mask = Masking::Merge, .mask_reg = 1, .reg = d, .vreg = y}, X86Op::BlendMasked, x, 64);
}

void X86Generator::f64x8_k1_to_eax() { enc_.kmovw_to_gp(gp::rax, 1); }

}  // namespace corvesta::jit::amd
