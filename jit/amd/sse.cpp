// The SSE form of the x86-64 generator: its encodings of the shared
// primitives (legacy with REX.W), and what its two-operand encodings need
// beyond them: the destination rule, the product and sum in two roundings
// where no fused instruction exists, and a select of and, andnot and or.
#include "jit/amd/codegen.hpp"

namespace corvesta::jit::amd {

const X86Generator::FormEncoding X86Generator::kSseEncoding = {
    .unit = 8,
    .vex = false,
    .passes_args = false,
    .spare_scratch = 0,
    .pool_bytes = 16,
    .word_operands = true,
    .word_major_frame = true,
    .mov = &X86Generator::sse_mov,
    .load = &X86Generator::sse_load,
    .store = &X86Generator::sse_store,
    .broadcast = &X86Generator::sse_load,  // one lane is the whole value
    .lane_load = &X86Generator::sse_load,
    .lane_store = &X86Generator::sse_store,
    .arith = &X86Generator::sse_arith,
    .logic = &X86Generator::sse_logic,
    .cmp = &X86Generator::sse_cmp,
    .round = &X86Generator::sse_round,
    .ternary = &X86Generator::sse_ternary,
    .fused = nullptr,
    .select = &X86Generator::sse_select,
    .compare_flags = &X86Generator::sse_compare_flags,
    .lane_bits = nullptr,
    .branch = &X86Generator::scalar_branch,
    .call_real = &X86Generator::scalar_call_real,
};

void X86Generator::sse_mov(std::uint8_t d, std::uint8_t s) { enc_.legacy(Pp::P66, X86Op::Move, d, s); }

void X86Generator::sse_load(std::uint8_t d, const MemOperand& m) { enc_.legacy(Pp::F2, X86Op::Load, d, m); }

void X86Generator::sse_store(const MemOperand& m, std::uint8_t s) { enc_.legacy(Pp::F2, X86Op::Store, s, m); }

void X86Generator::sse_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    const X86OpInfo& i = op_info(op);
    if (i.unary) return enc_.legacy(Pp::F2, op, d, b);
    sse_op(Pp::F2, op, d, a, b, i.commutative);
}

void X86Generator::sse_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    sse_op(Pp::P66, op, d, a, b, op_info(op).commutative);
}

void X86Generator::sse_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    sse_op(Pp::F2, X86Op::Compare, d, a, b, c == Cmp::Eq || c == Cmp::Neq, static_cast<std::uint8_t>(c));
}

void X86Generator::sse_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm) {
    enc_.legacy(Pp::P66, X86Op::RoundScalar, d, s, imm);
}

void X86Generator::sse_compare_flags(std::uint8_t c, const MemOperand& m) {
    enc_.legacy(Pp::P66, X86Op::CompareFlags, c, m);
}

void X86Generator::sse_ternary(TernaryOp op, std::uint8_t d, std::uint8_t x, std::uint8_t y, std::uint8_t z) {
    // No fused instruction: the product rounded, then the sum. z is kept
    // in the private slot so that no source register changes.
    v_store(slot(0), z);
    v_arith(X86Op::Mul, d, x, y);
    if (op == TernaryOp::NegMulAdd || op == TernaryOp::NegMulSub) v_logic(X86Op::Xor, d, d, pool("_minus_zero_"));
    const bool add = op == TernaryOp::MulAdd || op == TernaryOp::NegMulAdd;
    v_arith(add ? X86Op::Add : X86Op::Sub, d, d, slot(0));
}

void X86Generator::sse_select(std::uint8_t d, std::uint8_t x, std::uint8_t y, const MemOperand& c, bool broadcast) {
    auto truth = [&](std::uint8_t s) {  // s := (cond != 0) as a lane mask
        load_condition(s, c, broadcast);
        v_cmp(Cmp::Neq, s, s, pool("_zero_"));
    };
    with_scratch({d, x, y}, [&](std::uint8_t s) {
        truth(s);
        if (d == y) {
            enc_.legacy(Pp::P66, X86Op::AndNot, s, d);  // s = ~m & y
            truth(d);
            enc_.legacy(Pp::P66, X86Op::And, d, x);  // d = m & x
        } else {
            v_mov(d, x);
            enc_.legacy(Pp::P66, X86Op::And, d, s);     // d = x & m
            enc_.legacy(Pp::P66, X86Op::AndNot, s, y);  // s = ~m & y
        }
        enc_.legacy(Pp::P66, X86Op::Or, d, s);
    });
}

void X86Generator::sse_op(Pp prefix, X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b, bool commutative,
                          std::optional<std::uint8_t> imm) {
    if (d == a) return enc_.legacy(prefix, op, d, b, imm);
    if (b.is_reg && b.reg == d) {
        if (commutative) return enc_.legacy(prefix, op, d, a, imm);
        // d is the right operand: keep it in the private slot rather than
        // exchanging, which would leave a's register holding the old d.
        enc_.legacy(Pp::P66, X86Op::StoreAligned, d, slot(6));  // movapd [slot], d
        v_mov(d, a);
        return enc_.legacy(prefix, op, d, slot(6), imm);
    }
    v_mov(d, a);
    enc_.legacy(prefix, op, d, b, imm);
}

}  // namespace corvesta::jit::amd
