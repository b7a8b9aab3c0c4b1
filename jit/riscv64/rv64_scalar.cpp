// The scalar form of the riscv64 generator (one binary64 value per f
// register, riscv64's one form): its table, its encodings of the shared
// primitives, the operations with the instructions it chooses for them
// (sign injection, comparisons into t0 turned into masks, bit operations
// through the integer registers, rounding through a 64-bit integer, the
// fused instructions, Smith's quotient by a branch), the branch and the
// calls, and what it has beyond the shared operations: the fast-function
// entry and exit, with the inputs in the floating-point argument registers
// and the first output returned in fa0.
#include <variant>

#include "jit/riscv64/rv64_codegen.hpp"

namespace corvesta::jit::riscv64 {

const RiscvGenerator::FormEncoding RiscvGenerator::kScalarEncoding = {
    .unit_bytes = 8,
    .unit_load = &RiscvGenerator::scalar_unit_load,
    .unit_store = &RiscvGenerator::scalar_unit_store,
    .copy = &RiscvGenerator::scalar_copy,
    .constant = &RiscvGenerator::scalar_constant,
    .arith = &RiscvGenerator::scalar_arith,
    .unary = &RiscvGenerator::scalar_unary,
    .binary = &RiscvGenerator::scalar_binary,
    .ternary = &RiscvGenerator::scalar_ternary,
    .select = &RiscvGenerator::scalar_select,
    .complex_binary = &RiscvGenerator::scalar_complex_binary,
    .branch = &RiscvGenerator::scalar_branch,
    .call_real = &RiscvGenerator::scalar_call_real,
    .call_complex = &RiscvGenerator::scalar_call_complex,
    .walk = &RiscvGenerator::walk_general,
};

namespace {

using rv::alu;
using rv::branch_fields;
using rv::fmv_d_x;
using rv::fmv_x_d;
using rv::fp;
using rv::fsgnj;
using rv::jal_zero;
using rv::not_;
using rv::sub;
// The OP-FP funct7 of fadd.d, fsub.d, fmul.d and fdiv.d.
constexpr std::uint32_t kFadd = 0x01, kFsub = 0x05, kFmul = 0x09, kFdiv = 0x0D;

}  // namespace

void RiscvGenerator::scalar_unit_load(std::uint8_t d, std::uint8_t b, std::uint32_t offset) {
    riscv_emit_fld(asm_, d, b, offset);
}

void RiscvGenerator::scalar_unit_store(std::uint8_t s, std::uint8_t b, std::uint32_t offset) {
    riscv_emit_fsd(asm_, s, b, offset);
}

void RiscvGenerator::scalar_copy(std::uint8_t d, std::uint8_t s) { asm_.append_u32(fsgnj(d, s, s)); }

void RiscvGenerator::scalar_constant(std::uint8_t d, const std::string& label) {
    asm_.emit_relative_label_ref(label, xr::t0, riscv_fixup_auipc);
    asm_.emit_relative_label_ref(label, d, riscv_fixup_fld);
}

void RiscvGenerator::mask_from_t0(std::uint8_t d) {  // t0 in {0, 1} -> all ones or +0.0
    asm_.append_u32(sub(xr::t0, xr::zero, xr::t0));
    asm_.append_u32(fmv_d_x(d, xr::t0));
}

void RiscvGenerator::bits(std::uint32_t f3, std::uint32_t f7, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
    asm_.append_u32(fmv_x_d(xr::t0, a));
    if (f7 != 0) asm_.append_u32(not_(xr::t0, xr::t0));
    asm_.append_u32(fmv_x_d(xr::t1, b));
    asm_.append_u32(alu(f3, xr::t0, xr::t0, xr::t1));
    asm_.append_u32(fmv_d_x(d, xr::t0));
}

// Through a 64-bit integer only where that is exact: a biased exponent of
// 1075 (2^52) or more, infinities and NaN are integral already (or NaN) and
// come back as they are. The result takes the argument's sign, so results
// of zero keep it (floor(-0.0), round(-0.4), ceil(-0.5) are -0.0).
void RiscvGenerator::round_to_integer(Rounding mode, std::uint8_t d, std::uint8_t s) {
    auto& a = asm_;
    a.append_u32(fmv_x_d(xr::t1, s));
    a.append_u32(rv::i_type(0x13, 5, xr::t1, xr::t1, 52));  // srli t1, t1, 52
    a.append_u32(rv::i_type(0x13, 7, xr::t1, xr::t1, 0x7ff));
    a.append_u32(rv::addi(xr::t2, xr::zero, 1075));
    a.append_u32(rv::b_type(7, xr::t1, xr::t2, 20));  // bgeu t1, t2: already integral
    a.append_u32(fp(0x61, static_cast<std::uint32_t>(mode), xr::t0, s, 2));  // fcvt.l.d t0, s
    a.append_u32(fp(0x69, 7, kS2, xr::t0, 2));                                // fcvt.d.l fs11, t0
    a.append_u32(fsgnj(d, kS2, s));
    a.append_u32(jal_zero(8));
    a.append_u32(fsgnj(d, s, s));
}

void RiscvGenerator::scalar_unary(UnaryOp op, std::uint8_t d, std::uint8_t s) {
    auto& a = asm_;
    switch (op) {
        case UnaryOp::Neg: return a.append_u32(fp(0x11, 1, d, s, s));
        case UnaryOp::Not:
            a.append_u32(fmv_x_d(xr::t0, s));
            a.append_u32(not_(xr::t0, xr::t0));
            return a.append_u32(fmv_d_x(d, xr::t0));
        case UnaryOp::Abs: return a.append_u32(fp(0x11, 2, d, s, s));
        case UnaryOp::Root:
        case UnaryOp::RealRoot: return a.append_u32(fp(0x2D, 7, d, s, 0));
        case UnaryOp::Recip:  // 1.0 in scratch, so s may be d
            a.append_u32(rv::addi(xr::t0, xr::zero, 1));
            a.append_u32(fp(0x69, 7, kS2, xr::t0, 0));
            return a.append_u32(fp(kFdiv, 7, d, kS2, s));
        case UnaryOp::Round: return round_to_integer(Rounding::Rmm, d, s);  // halves away from zero
        case UnaryOp::Floor: return round_to_integer(Rounding::Rdn, d, s);
        case UnaryOp::Ceiling: return round_to_integer(Rounding::Rup, d, s);
        case UnaryOp::Trunc: return round_to_integer(Rounding::Rtz, d, s);
        case UnaryOp::Real:
        case UnaryOp::Conjugate:
            if (d != s) a.append_u32(fsgnj(d, s, s));
            return;
        case UnaryOp::Imaginary:
        case UnaryOp::TimesI:
        case UnaryOp::TimesNegI: return a.append_u32(fmv_d_x(d, xr::zero));
        case UnaryOp::Half:
            a.append_u32(rv::addi(xr::t0, xr::zero, 2));
            a.append_u32(fp(0x69, 7, kS2, xr::t0, 0));
            return a.append_u32(fp(kFdiv, 7, d, s, kS2));
        case UnaryOp::IsZero:
        case UnaryOp::IsNotZero:
            a.append_u32(fmv_d_x(kS2, xr::zero));
            a.append_u32(fp(0x51, 2, xr::t0, s, kS2));  // feq.d t0, s, 0
            if (op == UnaryOp::IsNotZero) {
                a.append_u32(rv::addi(xr::t0, xr::t0, -1));
                return a.append_u32(fmv_d_x(d, xr::t0));
            }
            return mask_from_t0(d);
        case UnaryOp::Sign:  // -0.0 below zero, else +0.0 (NaN and -0.0 included)
            a.append_u32(fmv_d_x(kS2, xr::zero));
            a.append_u32(fp(0x51, 1, xr::t0, s, kS2));  // flt.d t0, s, 0
            a.append_u32(rv::i_type(0x13, 1, xr::t0, xr::t0, 63));
            return a.append_u32(fmv_d_x(d, xr::t0));
        case UnaryOp::Abs2: return a.append_u32(fp(kFmul, 7, d, s, s));
    }
}

void RiscvGenerator::scalar_arith(ArithOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
    static constexpr std::uint32_t kOps[] = {kFadd, kFsub, kFmul, kFdiv};
    asm_.append_u32(fp(kOps[static_cast<int>(op)], 7, d, a, b));
}

void RiscvGenerator::scalar_binary(BinaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
    auto& as = asm_;
    switch (op) {
        case BinaryOp::Plus: return arith(ArithOp::Plus, d, a, b);
        case BinaryOp::Minus: return arith(ArithOp::Minus, d, a, b);
        case BinaryOp::Times: return arith(ArithOp::Times, d, a, b);
        case BinaryOp::Divide: return arith(ArithOp::Divide, d, a, b);
        case BinaryOp::GreaterThan: as.append_u32(fp(0x51, 1, xr::t0, b, a)); return mask_from_t0(d);
        case BinaryOp::GreaterThanEqual: as.append_u32(fp(0x51, 0, xr::t0, b, a)); return mask_from_t0(d);
        case BinaryOp::LittleThan: as.append_u32(fp(0x51, 1, xr::t0, a, b)); return mask_from_t0(d);
        case BinaryOp::LittleThanEqual: as.append_u32(fp(0x51, 0, xr::t0, a, b)); return mask_from_t0(d);
        case BinaryOp::Equal: as.append_u32(fp(0x51, 2, xr::t0, a, b)); return mask_from_t0(d);
        case BinaryOp::NotEqual:
            as.append_u32(fp(0x51, 2, xr::t0, a, b));
            as.append_u32(rv::addi(xr::t0, xr::t0, -1));
            return as.append_u32(fmv_d_x(d, xr::t0));
        case BinaryOp::And: return bits(7, 0, d, a, b);
        case BinaryOp::AndNot: return bits(7, 1, d, a, b);
        case BinaryOp::Or: return bits(6, 0, d, a, b);
        case BinaryOp::Xor: return bits(4, 0, d, a, b);
        case BinaryOp::Complex:
            if (d != a) as.append_u32(fsgnj(d, a, a));
            return;
    }
}

// One branch of Smith's quotient over the operands in the private slots
// A, B, C, D: m when |d| <= |c|. Leaves the real part in fs10, the
// imaginary part in fs11.
void RiscvGenerator::smith_half(bool m) {
    auto& as = asm_;
    enum : std::uint32_t { A, B, C, D, RE, DEN };
    const std::uint32_t P = m ? C : D, Q = m ? D : C, X = m ? A : B, Y = m ? B : A;
    const auto ld = [&](std::uint8_t f, std::uint32_t k) { riscv_emit_fld(as, f, xr::s5, private_offset(k)); };
    const auto st = [&](std::uint8_t f, std::uint32_t k) { riscv_emit_fsd(as, f, xr::s5, private_offset(k)); };
    ld(kS0, P), ld(kS1, Q);
    as.append_u32(fp(kFdiv, 7, kS2, kS1, kS0));  // ratio = q / p
    as.append_u32(fp(kFmul, 7, kS1, kS1, kS2));
    as.append_u32(fp(kFadd, 7, kS1, kS1, kS0));  // denom = q ratio + p
    st(kS1, DEN);
    ld(kS0, Y), as.append_u32(fp(kFmul, 7, kS0, kS0, kS2));
    ld(kS1, X), as.append_u32(fp(kFadd, 7, kS0, kS0, kS1));  // y ratio + x
    ld(kS1, DEN), as.append_u32(fp(kFdiv, 7, kS0, kS0, kS1));
    st(kS0, RE);
    ld(kS0, X), as.append_u32(fp(kFmul, 7, kS0, kS0, kS2));  // u = x ratio
    ld(kS1, Y);
    if (m) as.append_u32(fp(kFsub, 7, kS2, kS1, kS0));  // y - u
    else as.append_u32(fp(kFsub, 7, kS2, kS0, kS1));    // u - y
    ld(kS1, DEN), as.append_u32(fp(kFdiv, 7, kS2, kS2, kS1));
    ld(kS1, RE);
}

// Both parts are computed in scratch before either destination is written,
// so destinations may alias any operand; the quotient is Smith's, as the
// interpreter computes it (no overflow for parts up to the largest finite).
void RiscvGenerator::scalar_complex_binary(const mir::ComplexBinary& c) {
    const std::uint8_t dr = r(c.dst_re), di = r(c.dst_im), a = r(c.a_re), b = r(c.a_im), cr = r(c.b_re), d = r(c.b_im);
    auto& as = asm_;
    switch (c.op) {
        case ArithOp::Plus:
        case ArithOp::Minus:
            arith(c.op, kS1, a, cr);
            arith(c.op, kS2, b, d);
            break;
        case ArithOp::Times:
            as.append_u32(fp(kFmul, 7, kS1, a, cr));
            as.append_u32(fp(kFmul, 7, kS2, b, d));
            as.append_u32(fp(kFsub, 7, kS1, kS1, kS2));
            as.append_u32(fp(kFmul, 7, kS2, a, d));
            as.append_u32(fp(kFmul, 7, kS0, b, cr));
            as.append_u32(fp(kFadd, 7, kS2, kS2, kS0));
            break;
        case ArithOp::Divide: {
            const std::uint8_t parts[] = {a, b, cr, d};
            for (std::uint32_t k = 0; k < 4; ++k) riscv_emit_fsd(as, parts[k], xr::s5, private_offset(k));
            as.append_u32(fp(0x11, 2, kS0, d, d));     // |d|
            as.append_u32(fp(0x11, 2, kS1, cr, cr));   // |c|
            as.append_u32(fp(0x51, 0, xr::t1, kS0, kS1));  // fle.d: false when unordered
            const std::string other = local_label(), join = local_label();
            as.emit_relative_label_ref(other, branch_fields(0, xr::t1, xr::zero), riscv_fixup_branch);
            smith_half(true);
            jump(join);
            as.set_label(other);
            smith_half(false);
            as.set_label(join);
            break;
        }
    }
    as.append_u32(fsgnj(dr, kS1, kS1));
    as.append_u32(fsgnj(di, kS2, kS2));
}

// a b + c, a b - c, -(a b) + c, -(a b) - c
void RiscvGenerator::scalar_ternary(TernaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    static constexpr std::uint32_t kOps[] = {0x43, 0x47, 0x4B, 0x4F};
    asm_.append_u32(rv::fused(kOps[static_cast<int>(op)], d, a, b, c));
}

// The mask: all ones when the condition is non-zero (NaN included).
void RiscvGenerator::scalar_select(std::uint8_t d, std::uint8_t x, std::uint8_t y, Loc cond) {
    load(kS2, cond);
    asm_.append_u32(fmv_d_x(kS1, xr::zero));
    asm_.append_u32(fp(0x51, 2, xr::t0, kS2, kS1));
    asm_.append_u32(rv::addi(xr::t0, xr::t0, -1));
    asm_.append_u32(fmv_x_d(xr::t1, x));
    asm_.append_u32(fmv_x_d(xr::t2, y));
    asm_.append_u32(alu(7, xr::t1, xr::t1, xr::t0));
    asm_.append_u32(not_(xr::t0, xr::t0));
    asm_.append_u32(alu(7, xr::t2, xr::t2, xr::t0));
    asm_.append_u32(alu(6, xr::t0, xr::t1, xr::t2));
    asm_.append_u32(fmv_d_x(d, xr::t0));
}

// t0 = (cond == 0); the jump skipped unless it is wanted.
void RiscvGenerator::scalar_branch(std::uint8_t c, const std::string& label, bool is_else) {
    asm_.append_u32(fmv_d_x(kS2, xr::zero));
    asm_.append_u32(fp(0x51, 2, xr::t0, c, kS2));
    asm_.append_u32(rv::b_type(is_else ? 1 : 0, xr::t0, xr::zero, 12));
    jump(label);
}

Status RiscvGenerator::scalar_call_real(const std::string& name, const Func& f) {
    note_function(name, f);
    table_call("_func_" + name + "_");
    return {};
}

Status RiscvGenerator::scalar_call_complex(const std::string& name, const Func& f) {
    const std::uint32_t cell = private_offset(0);
    if (f.kind == FuncKind::Complex2) {
        riscv_emit_fsd(asm_, riscv_gen_register(0), xr::s5, cell);
        riscv_emit_fsd(asm_, riscv_gen_register(1), xr::s5, cell + 8);
    }
    riscv_emit_li(asm_, xr::a0, static_cast<std::int32_t>(cell));
    asm_.append_u32(rv::add(xr::a0, xr::a0, xr::s5));
    note_function(name, f);
    table_call("_func_" + name + "_");
    riscv_emit_fld(asm_, 10, xr::s5, cell);
    riscv_emit_fld(asm_, 11, xr::s5, cell + 8);
    return {};
}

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
