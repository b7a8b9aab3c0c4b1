// The four-lane AVX form of the x86-64 generator: its encodings of the
// shared primitives (VEX.256 packed), the select both VEX forms share, and
// what the vector forms (four-lane AVX and eight-lane AVX-512) have beyond
// the shared operations: the entry for points laid out as rows, which
// transposes them into lane vectors, its copy back, and calls of scalar
// functions once per lane.
#include "jit/amd/codegen.hpp"

namespace corvesta::jit::amd {

const X86Generator::FormEncoding X86Generator::kAvx4Encoding = {
    .unit = 32,
    .vex = true,
    .passes_args = true,
    .spare_scratch = 0,
    .pool_bytes = 32,
    .word_operands = false,
    .word_major_frame = false,
    .mov = &X86Generator::avx4_mov,
    .load = &X86Generator::avx4_load,
    .store = &X86Generator::avx4_store,
    .broadcast = &X86Generator::avx4_broadcast,
    .lane_load = &X86Generator::scalar_load,  // one lane is one scalar word
    .lane_store = &X86Generator::scalar_store,
    .arith = &X86Generator::avx4_arith,
    .logic = &X86Generator::avx4_logic,
    .cmp = &X86Generator::avx4_cmp,
    .round = &X86Generator::avx4_round,
    .ternary = &X86Generator::fused_ternary,
    .fused = &X86Generator::avx4_fused,
    .select = &X86Generator::vex_select,
    .compare_flags = &X86Generator::scalar_compare_flags,
    .lane_bits = &X86Generator::avx4_lane_bits,
    .branch = &X86Generator::vector_branch,
    .call_real = &X86Generator::call_per_lane,
};

void X86Generator::avx4_mov(std::uint8_t d, std::uint8_t s) { enc_.vex(true, Pp::P66, X86Op::Move, d, 0, s); }

void X86Generator::avx4_load(std::uint8_t d, const MemOperand& m) { enc_.vex(true, Pp::P66, X86Op::Load, d, 0, m); }

void X86Generator::avx4_store(const MemOperand& m, std::uint8_t s) { enc_.vex(true, Pp::P66, X86Op::Store, s, 0, m); }

void X86Generator::avx4_broadcast(std::uint8_t d, const MemOperand& m) {
    enc_.vex(true, Pp::P66, X86Op::Broadcast, d, 0, m);
}

void X86Generator::avx4_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    enc_.vex(true, Pp::P66, op, d, a, b);
}

void X86Generator::avx4_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    enc_.vex(true, Pp::P66, op, d, a, b);
}

void X86Generator::avx4_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    enc_.vex(true, Pp::P66, X86Op::Compare, d, a, b, static_cast<std::uint8_t>(c));
}

void X86Generator::avx4_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm) {
    enc_.vex(true, Pp::P66, X86Op::RoundPacked, d, 0, s, imm);
}

void X86Generator::avx4_fused(TernaryOp op, FusedOrder order, std::uint8_t d, std::uint8_t v, std::uint8_t rm) {
    enc_.vex(true, Pp::P66, fused_op(static_cast<unsigned>(op), order, false), d, v, rm);
}

void X86Generator::avx4_lane_bits(std::uint8_t c) {
    with_scratch({c}, [&](std::uint8_t s) {
        v_cmp(Cmp::Neq, s, c, pool("_zero_"));
        enc_.vex(true, Pp::P66, X86Op::MoveMask, gp::rax, 0, s);  // vmovmskpd eax, s
    });
}

void X86Generator::vector_branch(std::uint8_t c, const std::string& label, bool is_else) {
    // eax := one bit per lane whose condition is non-zero.
    (this->*fe_.lane_bits)(c);
    const std::uint32_t all = (1u << lanes_) - 1;
    auto cmp_all = [&] { enc_.gp_imm(X86Op::CmpEaxImm32, gp::rax, all); };
    auto test = [&] { enc_.gp(X86Op::TestR32, gp::rax, gp::rax); };
    // Lanes that disagree end the call with their mask in rax; the runner
    // redoes the chunk with the scalar kernel. Where the front end wrote the
    // branches to be run through (both sides computed, joined by select),
    // they continue past the branch instead.
    const bool continues = goto_falls_through(mir_.config());
    if (is_else) {
        cmp_all();
        enc_.gp_rel32(X86Op::Je, label);
        if (continues) return;
        test();
    } else {
        test();
        enc_.gp_rel32(X86Op::Je, label);
        if (continues) return;
        cmp_all();
    }
    enc_.gp_rel32(X86Op::Jne, "@epilogue");
}

void X86Generator::vex_select(std::uint8_t d, std::uint8_t x, std::uint8_t y, const MemOperand& c, bool broadcast) {
    auto blend = [&](std::uint8_t s) {
        load_condition(s, c, broadcast);
        v_cmp(Cmp::Neq, s, s, pool("_zero_"));  // the mask's sign bits pick x
        enc_.vex(lanes_ > 1, Pp::P66, X86Op::BlendVariable, d, y, x, static_cast<std::uint8_t>(s << 4));
    };
    if (d != x && d != y) return blend(d);
    with_scratch({d, x, y}, blend);
}

void X86Generator::points_prologue(const NativeLayout& layout) {
    layout_ = layout;
    points_ = true;
    const std::int64_t p = layout.params, m = std::int64_t{layout.inputs} + layout.outputs;
    private_ = (std::int64_t{layout.stack_words} * unit_ + 63) / 64 * 64;
    const std::int64_t frame = private_ + private_bytes();
    if (!fits_i32(frame + 64) || !fits_i32(p * unit_ + 16) || !fits_i32(m * unit_ + 16) || !fits_i32(8 * p * lanes_) ||
        !fits_i32(8 * m * lanes_))
        return asm_.refuse("frame out of reach");
    enter_frame();
    // A zero third argument: the blocks are lane-major already.
    enc_.gp(X86Op::OrR64, gp::r12, gp::r12);
    enc_.gp_rel32(X86Op::Je, "@main");
    // The parameters of the lanes' points (row l: p words) into one vector
    // per parameter.
    reserve_stack(((p * unit_) & ~std::int64_t{15}) + 16);
    enc_.gp(X86Op::MovR64, gp::rax, gp::r15);
    enc_.gp(X86Op::MovR64, gp::r15, gp::rsp);
    for (std::int64_t j = 0; j < p; ++j)
        for (unsigned l = 0; l < lanes_; ++l) {
            v_lane_load(0, MemOperand::at(gp::rax, static_cast<std::int32_t>(8 * (p * l + j))));
            v_lane_store(MemOperand::at(gp::r15, static_cast<std::int32_t>(unit_ * j + 8 * l)), 0);
        }
    // The memory words likewise, from and (at the end) back to the rows of
    // the caller's memory block.
    reserve_stack(((m * unit_) & ~std::int64_t{15}) + 16);
    enc_.gp(X86Op::MovR64, gp::r14, gp::r13);
    enc_.gp(X86Op::MovR64, gp::r13, gp::rsp);
    for (std::int64_t j = 0; j < m; ++j)
        for (unsigned l = 0; l < lanes_; ++l) {
            v_lane_load(0, MemOperand::at(gp::r14, static_cast<std::int32_t>(8 * (m * l + j))));
            v_lane_store(MemOperand::at(gp::r13, static_cast<std::int32_t>(unit_ * j + 8 * l)), 0);
        }
    asm_.set_label("@main");
    reserve_stack(frame + 16);
    enc_.gp_imm(X86Op::AndImm32, gp::rsp, static_cast<std::uint32_t>(-64));  // and rsp, -64: a 64-byte boundary
    enc_.gp(X86Op::MovR64, gp::rbx, gp::rsp);
}

void X86Generator::points_copy_back() {
    const std::int64_t m = std::int64_t{layout_.inputs} + layout_.outputs;
    for (std::int64_t j = 0; j < m; ++j)
        for (unsigned l = 0; l < lanes_; ++l) {
            v_lane_load(0, MemOperand::at(gp::r13, static_cast<std::int32_t>(unit_ * j + 8 * l)));
            v_lane_store(MemOperand::at(gp::r14, static_cast<std::int32_t>(8 * (m * l + j))), 0);
        }
}

// Once per lane, through the private slots 2 (first operand, result) and 3
// (second operand, second result).
Status X86Generator::call_per_lane(const std::string& cell, std::uint32_t args, bool pair) {
    v_store(slot(2), 0);
    if (args == 2) v_store(slot(3), 1);
    enc_.vzeroupper();
    for (unsigned l = 0; l < lanes_; ++l) {
        const auto lane = static_cast<std::int32_t>(8 * l);
        const MemOperand first = MemOperand::at(gp::rbx, static_cast<std::int32_t>(private_ + 128) + lane);
        const MemOperand second = MemOperand::at(gp::rbx, static_cast<std::int32_t>(private_ + 192) + lane);
        v_lane_load(0, first);
        if (args == 2) v_lane_load(1, second);
        enc_.gp(X86Op::CallRm, MemOperand::rip(cell));
        v_lane_store(first, 0);
        if (pair) v_lane_store(second, 1);
    }
    v_load(0, slot(2));
    if (pair) v_load(1, slot(3));
    return {};
}

}  // namespace corvesta::jit::amd
