#include "jit/arm/a64_codegen.hpp"

#include "jit/complex_lowering.hpp"
#include "jit/native_frame.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <variant>

#include <fmt/format.h>

namespace corvesta::jit::arm {

namespace {

// Scratch registers of the generator (never a program's).
constexpr std::uint8_t kS0 = 29, kS1 = 30, kS2 = 31;

// Floating-point data processing, Rd, Rn, Rm.
constexpr std::uint32_t op3(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
    return base | (m << 16) | (n << 5) | d;
}
constexpr std::uint32_t op2(std::uint32_t base, std::uint32_t d, std::uint32_t n) { return base | (n << 5) | d; }

constexpr std::uint32_t kFmov = 0x1E604000u, kFneg = 0x1E614000u, kFabs = 0x1E60C000u, kFsqrt = 0x1E61C000u;
constexpr std::uint32_t kFrinta = 0x1E664000u, kFrintm = 0x1E654000u, kFrintp = 0x1E64C000u, kFrintz = 0x1E65C000u;
constexpr std::uint32_t kFadd = 0x1E602800u, kFsub = 0x1E603800u, kFmul = 0x1E600800u, kFdiv = 0x1E601800u;
constexpr std::uint32_t kFcmeq = 0x5E60E400u, kFcmge = 0x7E60E400u, kFcmgt = 0x7EE0E400u;
constexpr std::uint32_t kFcmeqZero = 0x5EE0D800u, kFcmltZero = 0x5EE0E800u;
constexpr std::uint32_t kAnd = 0x0E201C00u, kBic = 0x0E601C00u, kOrr = 0x0EA01C00u, kEor = 0x2E201C00u;
constexpr std::uint32_t kNot = 0x2E205800u;       // mvn v.8b
constexpr std::uint32_t kMoviZero = 0x2F00E400u;  // movi d, #0
constexpr std::uint32_t kShl63 = 0x5F7F5400u;     // shl d, d, #63
constexpr std::uint32_t kFmovOne = 0x1E6E1000u, kFmovHalf = 0x1E6C1000u;
constexpr std::uint32_t kFcmpZero = 0x1E602008u, kFcmp = 0x1E602000u;
constexpr std::uint32_t kBlrX9 = 0xD63F0120u;
constexpr std::uint32_t kTstX21 = 0xEA1502BFu;
constexpr std::uint32_t kCondNe = 1;

// Two-lane (.2d / .16b) encodings.
constexpr std::uint32_t kVFadd = 0x4E60D400u, kVFsub = 0x4EE0D400u, kVFmul = 0x6E60DC00u, kVFdiv = 0x6E60FC00u;
constexpr std::uint32_t kVFneg = 0x6EE0F800u, kVFabs = 0x4EE0F800u, kVFsqrt = 0x6EE1F800u;
constexpr std::uint32_t kVFrinta = 0x6E618800u, kVFrintm = 0x4E619800u, kVFrintp = 0x4EE18800u, kVFrintz = 0x4EE19800u;
constexpr std::uint32_t kVFcmeq = 0x4E60E400u, kVFcmge = 0x6E60E400u, kVFcmgt = 0x6EE0E400u;
constexpr std::uint32_t kVFcmeqZero = 0x4EE0D800u, kVFcmltZero = 0x4EE0E800u;
constexpr std::uint32_t kVAnd = 0x4E201C00u, kVBic = 0x4E601C00u, kVOrr = 0x4EA01C00u, kVEor = 0x6E201C00u;
constexpr std::uint32_t kVNot = 0x6E205800u, kVMoviZero = 0x6F00E400u, kVShl63 = 0x4F7F5400u;
constexpr std::uint32_t kVFmovOne = 0x6F03F600u, kVFmovHalf = 0x6F03F400u;
constexpr std::uint32_t kBsl = 0x2E601C00u, kVBsl = 0x6E601C00u;  // d = (d & n) | (~d & m)
constexpr std::uint32_t kFmla = 0x4E60CC00u, kFmls = 0x4EE0CC00u;
constexpr std::uint32_t kCmpX0X1 = 0xEB01001Fu;

constexpr std::uint32_t fcsel(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t cond) {
    return 0x1E600C00u | (m << 16) | (cond << 12) | (n << 5) | d;
}
constexpr std::uint32_t fused(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m,
                              std::uint32_t a) {
    return base | (m << 16) | (a << 10) | (n << 5) | d;
}

std::uint32_t page_base(const Assembler& a) { return static_cast<std::uint32_t>(a.size()) & ~0xfffu; }

}  // namespace

std::uint8_t arm_gen_register(std::uint32_t n) noexcept {
    if (n <= 5) return static_cast<std::uint8_t>(n + 2);
    if (n <= 18) return static_cast<std::uint8_t>(n + 10);
    if (n <= 26) return static_cast<std::uint8_t>(n - 11);
    if (n <= 29) return static_cast<std::uint8_t>(n + 2);
    return static_cast<std::uint8_t>(n - 30);
}

ArmGenerator::ArmGenerator(ArmForm form, const Mir& mir, const NativeLayout& layout)
    : form_(form), lanes_(form == ArmForm::Neon ? 2 : 1), mir_(mir), layout_(layout) {
    saves_ = layout.stack_words;
    private_ = saves_ + 8;
    frame_slots_ = private_ + 9;  // eight scratch units and the return word
    if (form == ArmForm::Complex) {
        save_area_ = (frame_slots_ + 1) & ~1u;
        frame_slots_ = save_area_ + 64;
        complex_ = true;
    }
}

std::uint8_t ArmGenerator::r(Reg reg) {
    switch (reg.kind) {
        case RegKind::Ret:
        case RegKind::Left: return 0;
        case RegKind::Temp:
        case RegKind::Right: return 1;
        case RegKind::Gen:
            if (reg.index >= kArmGenRegisters) {
                asm_.refuse("register " + to_text(reg) + " is beyond the aarch64 register pool");
                return 0;
            }
            return arm_gen_register(reg.index);
        case RegKind::Static: break;
    }
    asm_.refuse("passing static registers to codegen");
    return 0;
}

std::uint8_t ArmGenerator::base(LocKind kind) const {
    switch (kind) {
        case LocKind::Stack: return xr::x24;
        case LocKind::Mem: return xr::x19;
        case LocKind::Param: return xr::x20;
    }
    return xr::x24;
}

void ArmGenerator::op(std::uint32_t scalar, std::uint32_t vector, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
    asm_.append_u32(op3(neon() ? vector : scalar, d, n, m));
}

void ArmGenerator::unit_load(std::uint8_t d, std::uint8_t b, std::uint32_t index) {
    if (neon()) arm_emit_ldr_q(asm_, d, b, index);
    else arm_emit_ldr_d(asm_, d, b, index);
}

void ArmGenerator::unit_store(std::uint8_t s, std::uint8_t b, std::uint32_t index) {
    if (neon()) arm_emit_str_q(asm_, s, b, index);
    else arm_emit_str_d(asm_, s, b, index);
}

void ArmGenerator::copy(std::uint8_t d, std::uint8_t s) {
    if (d == s) return;
    if (neon()) asm_.append_u32(op3(kVOrr, d, s, s));
    else asm_.append_u32(op2(kFmov, d, s));
}

// d := mask ? when_true : when_false, bit by bit; the mask register is
// overwritten (it is scratch).
void ArmGenerator::select(std::uint8_t d, std::uint8_t when_true, std::uint8_t when_false, std::uint8_t mask) {
    op(kBsl, kVBsl, mask, when_true, when_false);
    copy(d, mask);
}

void ArmGenerator::load(std::uint8_t d, Loc l) {
    if (neon() && l.kind == LocKind::Param && !points_) return broadcast_param(d, l.index);
    unit_load(d, base(l.kind), l.index);
}

void ArmGenerator::store(std::uint8_t s, Loc l) {
    if (l.kind == LocKind::Param) return asm_.refuse("parameters are read only");
    unit_store(s, base(l.kind), l.index);
}

void ArmGenerator::load_const(std::uint8_t d, std::uint32_t idx) {
    if (snippet_constants_ != nullptr) {  // the snippet's index into the code's table
        if (idx >= snippet_constants_->size())
            return asm_.refuse("constant " + std::to_string(idx) + " is not in the table");
        const double value = (*snippet_constants_)[idx];
        const auto bits = std::bit_cast<std::uint64_t>(value);
        const auto same = [&](double c) { return std::bit_cast<std::uint64_t>(c) == bits; };
        const auto& own = mir_.constants();
        if (idx < own.size() && same(own[idx])) {
        } else if (const auto it = std::ranges::find_if(extra_constants_, same); it != extra_constants_.end()) {
            idx = static_cast<std::uint32_t>(own.size() + (it - extra_constants_.begin()));
        } else {
            idx = static_cast<std::uint32_t>(own.size() + extra_constants_.size());
            extra_constants_.push_back(value);
        }
    }
    if (idx >= mir_.constants().size() + extra_constants_.size())
        return asm_.refuse("constant " + std::to_string(idx) + " is not in the table");
    const std::string label = "_const_" + std::to_string(idx) + "_";
    asm_.emit_absolute_label_ref(label, page_base(asm_), arm_fixup_adrp_x0);
    if (!neon()) return asm_.emit_absolute_label_ref(label, d, arm_fixup_ldr_d_x0);
    asm_.emit_absolute_label_ref(label, 0, arm_fixup_add_x0);
    asm_.append_u32(a64::ld1r_2d(d, xr::x0));
}

void ArmGenerator::main_prologue() {
    const std::uint32_t gathered = layout_.inputs + layout_.outputs;
    arm_emit_save_frame(asm_);
    if (points_) return points_prologue();
    asm_.append_u32(kTstX21);
    asm_.emit_relative_label_ref("@main", 0, arm_fixup_b_eq);
    // The gather area (x19); arm_emit_sub_sp ends with mov x24, sp, which
    // the frame block below sets again.
    arm_emit_sub_sp(asm_, ((gathered + 1) & ~1u) * 8 * lanes_ + 16);
    asm_.append_u32(a64::add_imm(xr::x19, xr::sp, 0));
    for (std::uint32_t i = 0; i < gathered; ++i) {
        arm_emit_ldr_x10(asm_, 2 * i);
        if (neon()) {  // rows row and row + 1: lanes 0 and 1 of word i
            asm_.append_u32(0x8B000000u | (xr::x22 << 16) | (3u << 10) | (xr::x10 << 5) | xr::x10);
            asm_.append_u32(0x3DC00000u | (xr::x10 << 5) | 0);  // ldr q0, [x10]
        } else {
            asm_.append_u32(0xFC607800u | (xr::x22 << 16) | (xr::x10 << 5) | 0);  // ldr d0, [x10, x22, lsl #3]
        }
        unit_store(0, xr::x19, i);
    }
    asm_.set_label("@main");
    arm_emit_sub_sp(asm_, ((frame_slots_ + 1) & ~1u) * 8 * lanes_ + 16);
    if (subroutines_) frame_word(true, 31, return_word());  // str xzr
}

void ArmGenerator::save_static_registers(std::span<const std::uint8_t> registers) {
    for (std::uint8_t k : registers) arm_emit_str_d(asm_, 8 + k, xr::x24, save_index(k));
}

void ArmGenerator::success_epilogue(std::span<const std::uint8_t> registers) {
    asm_.set_label("@success");
    asm_.append_u32(a64::eor_x0);
    if (neon()) {  // the divergence exit: status 1, nothing written back
        asm_.emit_relative_label_ref("@epilogue", 0, arm_fixup_b);
        asm_.set_label("@bail");
        asm_.append_u32(a64::movz(0, 1));
    }
    if (fault_used_) {
        asm_.emit_relative_label_ref("@epilogue", 0, arm_fixup_b);
        asm_.set_label("@fault");
        asm_.append_u32(a64::movz(0, 0x8000, 3));  // the fault status, 1 << 63
    }
    asm_.set_label("@epilogue");
    for (std::uint8_t k : registers) arm_emit_ldr_d(asm_, 8 + k, xr::x24, save_index(k));
}

void ArmGenerator::teardown() {
    if (points_) return points_teardown();
    asm_.append_u32(kTstX21);
    asm_.emit_relative_label_ref("@done", 0, arm_fixup_b_eq);
    if (neon() || fault_used_) {
        asm_.append_u32(a64::cmp_zero(xr::x0));
        asm_.emit_relative_label_ref("@done", 0, arm_fixup_b_ne);
    }
    for (std::uint32_t j = 0; j < layout_.outputs; ++j) {
        const std::uint32_t s = layout_.inputs + j;
        arm_emit_ldr_x10(asm_, 2 * s);
        unit_load(0, xr::x19, s);
        if (neon()) {
            asm_.append_u32(0x8B000000u | (xr::x22 << 16) | (3u << 10) | (xr::x10 << 5) | xr::x10);
            asm_.append_u32(0x3D800000u | (xr::x10 << 5) | 0);  // str q0, [x10]
        } else {
            asm_.append_u32(0xFC207800u | (xr::x22 << 16) | (xr::x10 << 5) | 0);  // str d0, [x10, x22, lsl #3]
        }
    }
    asm_.set_label("@done");
    arm_emit_restore_frame(asm_);
    if (!neon() && !fault_used_) asm_.append_u32(a64::eor_x0);
    asm_.append_u32(a64::ret);
}

Status ArmGenerator::finish() {
    arm_pad_code_to_8_bytes(asm_);
    std::vector<std::uint64_t> constants;
    constants.reserve(mir_.constants().size());
    for (double c : mir_.constants()) constants.push_back(std::bit_cast<std::uint64_t>(c));
    for (double c : extra_constants_) constants.push_back(std::bit_cast<std::uint64_t>(c));
    arm_emit_constant_table(asm_, constants);
    for (const auto& [name, f] : functions_) {
        TableFunction t;
        t.kind = static_cast<std::uint8_t>(f.kind);
        t.function = f.entry;
        t.simd = f.word2;
        t.environment = f.word3;
        arm_emit_function_table(asm_, name, t);
    }
    return asm_.apply_fixups();
}

void ArmGenerator::unary(UnaryOp o, std::uint8_t d, std::uint8_t s) {
    auto& a = asm_;
    const bool v = neon();
    switch (o) {
        case UnaryOp::Neg: return op(kFneg, kVFneg, d, s);
        case UnaryOp::Not: return op(kNot, kVNot, d, s);
        case UnaryOp::Abs: return op(kFabs, kVFabs, d, s);
        case UnaryOp::Root:
        case UnaryOp::RealRoot: return op(kFsqrt, kVFsqrt, d, s);
        case UnaryOp::Recip:  // the constant goes to scratch, so s may be d
            a.append_u32((v ? kVFmovOne : kFmovOne) | kS2);
            return op(kFdiv, kVFdiv, d, kS2, s);
        case UnaryOp::Round: return op(kFrinta, kVFrinta, d, s);  // halves away from zero
        case UnaryOp::Floor: return op(kFrintm, kVFrintm, d, s);
        case UnaryOp::Ceiling: return op(kFrintp, kVFrintp, d, s);
        case UnaryOp::Trunc: return op(kFrintz, kVFrintz, d, s);
        case UnaryOp::Real:
        case UnaryOp::Conjugate: return copy(d, s);
        case UnaryOp::Imaginary:
        case UnaryOp::TimesI:
        case UnaryOp::TimesNegI: return a.append_u32((v ? kVMoviZero : kMoviZero) | d);
        case UnaryOp::Half:
            a.append_u32((v ? kVFmovHalf : kFmovHalf) | kS2);
            return op(kFmul, kVFmul, d, s, kS2);
        case UnaryOp::IsZero: return op(kFcmeqZero, kVFcmeqZero, d, s);
        case UnaryOp::IsNotZero:
            op(kFcmeqZero, kVFcmeqZero, d, s);
            return op(kNot, kVNot, d, d);
        case UnaryOp::Sign:  // -0.0 below zero, else +0.0: the mask of x < 0 shifted to the sign bit
            op(kFcmltZero, kVFcmltZero, d, s);
            return op(kShl63, kVShl63, d, d);
        case UnaryOp::Abs2: return op(kFmul, kVFmul, d, s, s);
    }
}

void ArmGenerator::arith(ArithOp o, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
    static constexpr std::uint32_t kScalar[] = {kFadd, kFsub, kFmul, kFdiv};
    static constexpr std::uint32_t kVector[] = {kVFadd, kVFsub, kVFmul, kVFdiv};
    op(kScalar[static_cast<int>(o)], kVector[static_cast<int>(o)], d, a, b);
}

void ArmGenerator::binary(BinaryOp o, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
    switch (o) {
        case BinaryOp::Plus: return arith(ArithOp::Plus, d, a, b);
        case BinaryOp::Minus: return arith(ArithOp::Minus, d, a, b);
        case BinaryOp::Times: return arith(ArithOp::Times, d, a, b);
        case BinaryOp::Divide: return arith(ArithOp::Divide, d, a, b);
        case BinaryOp::GreaterThan: return op(kFcmgt, kVFcmgt, d, a, b);
        case BinaryOp::GreaterThanEqual: return op(kFcmge, kVFcmge, d, a, b);
        case BinaryOp::LittleThan: return op(kFcmgt, kVFcmgt, d, b, a);
        case BinaryOp::LittleThanEqual: return op(kFcmge, kVFcmge, d, b, a);
        case BinaryOp::Equal: return op(kFcmeq, kVFcmeq, d, a, b);
        case BinaryOp::NotEqual:  // unordered compares unequal
            op(kFcmeq, kVFcmeq, d, a, b);
            return op(kNot, kVNot, d, d);
        case BinaryOp::And: return op(kAnd, kVAnd, d, a, b);
        case BinaryOp::AndNot: return op(kBic, kVBic, d, b, a);  // (not a) and b
        case BinaryOp::Or: return op(kOrr, kVOrr, d, a, b);
        case BinaryOp::Xor: return op(kEor, kVEor, d, a, b);
        case BinaryOp::Complex: return copy(d, a);
    }
}

// One rounding of the whole expression. The two-lane form accumulates into
// scratch (fmla/fmls add to their destination), starting from c or -c, so
// a b - c is fma(a, b, -c) exactly, signed zeros included.
void ArmGenerator::ternary(const mir::Ternary& t) {
    const std::uint8_t d = r(t.dst), a = r(t.s1), b = r(t.s2), c = r(t.s3);
    if (!neon()) {
        static constexpr std::uint32_t kOps[] = {0x1F400000u, 0x1F608000u, 0x1F408000u, 0x1F600000u};
        return asm_.append_u32(fused(kOps[static_cast<int>(t.op)], d, a, b, c));
    }
    const bool negate_c = t.op == TernaryOp::MulSub || t.op == TernaryOp::NegMulSub;
    const bool subtract = t.op == TernaryOp::NegMulAdd || t.op == TernaryOp::NegMulSub;
    if (negate_c) asm_.append_u32(op2(kVFneg, kS2, c));
    else asm_.append_u32(op3(kVOrr, kS2, c, c));
    asm_.append_u32(op3(subtract ? kFmls : kFmla, kS2, a, b));
    copy(d, kS2);
}

// Sums, differences and products compute both parts into scratch before
// either destination is written, so destinations may alias any operand.
// The quotient is Smith's, step for step as the interpreter computes it,
// its branch chosen per lane by a mask (|d| <= |c|, false when unordered):
// the operands go to private slots first.
void ArmGenerator::complex_binary(const mir::ComplexBinary& c) {
    const std::uint8_t dr = r(c.dst_re), di = r(c.dst_im), a = r(c.a_re), b = r(c.a_im), cr = r(c.b_re),
                       d = r(c.b_im);
    switch (c.op) {
        case ArithOp::Plus:
        case ArithOp::Minus:
            arith(c.op, kS1, a, cr);
            arith(c.op, kS2, b, d);
            break;
        case ArithOp::Times:
            arith(ArithOp::Times, kS1, a, cr);
            arith(ArithOp::Times, kS2, b, d);
            arith(ArithOp::Minus, kS1, kS1, kS2);  // a c - b d
            arith(ArithOp::Times, kS2, a, d);
            arith(ArithOp::Times, kS0, b, cr);
            arith(ArithOp::Plus, kS2, kS2, kS0);  // a d + b c
            break;
        case ArithOp::Divide: {
            const auto st = [&](std::uint8_t reg, std::uint32_t k) { unit_store(reg, xr::x24, private_slot(k)); };
            const auto ld = [&](std::uint8_t reg, std::uint32_t k) { unit_load(reg, xr::x24, private_slot(k)); };
            enum : std::uint32_t { A, B, C, D, P, Q, X, Y };
            enum : std::uint32_t { M = 0 };  // the mask replaces A once P..Y are chosen
            st(a, A), st(b, B), st(cr, C), st(d, D);
            const auto choose = [&](std::uint32_t into, std::uint32_t if_m, std::uint32_t otherwise, std::uint32_t mask) {
                ld(kS0, if_m), ld(kS1, otherwise), ld(kS2, mask);
                select(kS2, kS0, kS1, kS2);
                st(kS2, into);
            };
            op(kFabs, kVFabs, kS0, d);
            op(kFabs, kVFabs, kS1, cr);
            op(kFcmge, kVFcmge, kS2, kS1, kS0);  // |c| >= |d|
            st(kS2, P);                          // the mask, until P is chosen
            choose(Q, D, C, P);
            choose(X, A, B, P);
            choose(Y, B, A, P);
            ld(kS2, P), st(kS2, M);  // A is free now
            choose(P, C, D, M);
            ld(kS0, Q), ld(kS1, P);
            arith(ArithOp::Divide, kS2, kS0, kS1);  // ratio = q / p
            arith(ArithOp::Times, kS0, kS0, kS2);
            arith(ArithOp::Plus, kS0, kS0, kS1);  // denom = q ratio + p
            st(kS0, P);
            st(kS2, C);                                     // ratio
            ld(kS1, Y), arith(ArithOp::Times, kS1, kS1, kS2);
            ld(kS0, X), arith(ArithOp::Plus, kS1, kS1, kS0);  // y ratio + x
            ld(kS0, P), arith(ArithOp::Divide, kS1, kS1, kS0);
            st(kS1, Q);                                     // re
            ld(kS0, X), ld(kS2, C), arith(ArithOp::Times, kS0, kS0, kS2);  // u = x ratio
            ld(kS1, Y);
            arith(ArithOp::Minus, kS2, kS1, kS0);  // y - u
            arith(ArithOp::Minus, kS0, kS0, kS1);  // u - y
            st(kS0, D);
            ld(kS0, M), ld(kS1, D);
            select(kS2, kS2, kS1, kS0);
            ld(kS0, P), arith(ArithOp::Divide, kS2, kS2, kS0);  // im
            ld(kS1, Q);
            break;
        }
    }
    copy(dr, kS1);
    copy(di, kS2);
}

// Jumps when the condition is non-zero (is_else, NaN included) or zero;
// a conditional branch over an unconditional one keeps the 26-bit reach.
// In the two-lane form lanes that disagree leave through "@bail".
void ArmGenerator::branch_if(const mir::BranchIf& b) {
    const std::string skip = ".L" + std::to_string(local_labels_++);
    if (!neon()) {
        asm_.append_u32(op2(kFcmpZero, 0, r(b.cond)));
        asm_.emit_relative_label_ref(skip, 0, b.is_else ? arm_fixup_b_eq : arm_fixup_b_ne);
    } else {
        asm_.append_u32(op2(kVFcmeqZero, kS2, r(b.cond)));
        asm_.append_u32(0x4E083C00u | (kS2 << 5) | 0);  // umov x0, v31.d[0]
        asm_.append_u32(0x4E183C00u | (kS2 << 5) | 1);  // umov x1, v31.d[1]
        asm_.append_u32(kCmpX0X1);
        const std::string agree = ".L" + std::to_string(local_labels_++);
        asm_.emit_relative_label_ref(agree, 0, arm_fixup_b_eq);
        // Where the front end wrote the branches to be run through (both
        // sides computed, joined by a select: `simd_branch` with
        // `symbolica`, decided from the configuration alone) lanes that
        // disagree go on past the branch; otherwise they leave for a scalar
        // redo.
        asm_.emit_relative_label_ref(goto_falls_through(mir_.config()) ? skip : "@bail", 0, arm_fixup_b);
        asm_.set_label(agree);
        asm_.append_u32(a64::cmp_zero(xr::x0));  // x0: all ones where the condition is zero
        asm_.emit_relative_label_ref(skip, 0, b.is_else ? arm_fixup_b_ne : arm_fixup_b_eq);
    }
    asm_.emit_relative_label_ref("L:" + b.label, 0, arm_fixup_b);
    asm_.set_label(skip);
}

void ArmGenerator::frame_word(bool store, std::uint8_t t, std::uint32_t index) {
    if (index < 4096) {
        asm_.append_u32((store ? 0xF9000000u : 0xF9400000u) | (index << 10) | (xr::x24 << 5) | t);  // [x24, #8 index]
        return;
    }
    asm_.append_u32(a64::movz(xr::x9, index & 0xffff));
    if (index > 0xffff) asm_.append_u32(a64::movk(xr::x9, index >> 16, 1));
    asm_.append_u32((store ? 0xF8207800u : 0xF8607800u) | (xr::x9 << 16) | (xr::x24 << 5) | t);  // [x24, x9, lsl #3]
}

// b.<skip_condition> over a branch to "@fault".
void ArmGenerator::jump_fault_unless(std::uint32_t skip_condition) {
    fault_used_ = true;
    asm_.append_u32(0x54000040u | skip_condition);  // b.cond .+8
    asm_.emit_relative_label_ref("@fault", 0, arm_fixup_b);
}

void ArmGenerator::call_label(const std::string& label) {
    constexpr std::uint32_t kEq = 0;
    frame_word(false, xr::x10, return_word());
    asm_.append_u32(0xF100001Fu | (xr::x10 << 5));  // cmp x10, #0
    jump_fault_unless(kEq);
    // adr x10 to the word past the store of the return word (one word, or
    // the index built in x9 first) and the b below.
    const std::uint32_t index = return_word();
    const std::uint32_t store_words = index < 4096 ? 1 : index > 0xffff ? 3 : 2;
    const std::uint32_t after = 4 * (store_words + 2);
    asm_.append_u32(0x10000000u | ((after & 3) << 29) | ((after >> 2) << 5) | xr::x10);
    frame_word(true, xr::x10, index);
    asm_.emit_relative_label_ref(label, 0, arm_fixup_b);
}

void ArmGenerator::return_from_subroutine() {
    constexpr std::uint32_t kNe = 1;
    frame_word(false, xr::x10, return_word());
    asm_.append_u32(0xF100001Fu | (xr::x10 << 5));  // cmp x10, #0
    jump_fault_unless(kNe);
    frame_word(true, 31, return_word());  // str xzr: back at the main body's level
    asm_.append_u32(0xD61F0000u | (xr::x10 << 5));  // br x10
}

std::uint8_t ArmGenerator::argument_register(std::uint32_t j) {
    if (j == 0) return r(Reg::Ret);
    if (j == 1) return r(Reg::Temp);
    return r(Reg::Gen(static_cast<std::uint8_t>(j - 2)));
}

void ArmGenerator::load_args(const mir::LoadArgs& args) {
    const std::uint32_t c = args.is_complex ? 1 : 0;
    const std::size_t in_registers = 16u >> c;
    for (std::size_t i = in_registers; i < args.locs.size(); ++i)
        for (std::uint32_t part = 0; part <= c; ++part) {
            load(kS2, Loc{args.locs[i].kind, args.locs[i].index + part});
            unit_store(kS2, xr::x24, 16 + static_cast<std::uint32_t>(i << c) + part);
        }
    const std::size_t n = std::min(args.locs.size(), in_registers);
    if (!args.indirect) {
        for (std::size_t j = 0; j < n; ++j)
            for (std::uint32_t part = 0; part <= c; ++part)
                load(argument_register(static_cast<std::uint32_t>(j << c) + part),
                     Loc{args.locs[j].kind, args.locs[j].index + part});
        return;
    }
    std::uint64_t packed[4] = {};
    if (!packed_stack_indices(std::span(args.locs).first(n), packed))
        return asm_.refuse("assertion failed: idx < 65536");
    for (std::size_t k = 0; n > 0 && k <= (n - 1) / 4; ++k) {
        const auto x = static_cast<std::uint32_t>(11 + k);
        asm_.append_u32(a64::movz(x, static_cast<std::uint32_t>(packed[k] & 0xffff)));
        for (std::uint32_t h = 1; h < 4; ++h)
            if (const auto piece = static_cast<std::uint32_t>((packed[k] >> (16 * h)) & 0xffff); piece != 0)
                asm_.append_u32(a64::movk(x, piece, h));
    }
}

void ArmGenerator::save_args(const mir::SaveArgs& args) {
    const std::uint32_t c = args.is_complex ? 1 : 0;
    const std::size_t n = std::min<std::size_t>(args.n, 16u >> c);
    if (!args.indirect) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t part = 0; part <= c; ++part)
                unit_store(argument_register(static_cast<std::uint32_t>(i << c) + part), xr::x24,
                           16 + static_cast<std::uint32_t>(i << c) + part);
        return;
    }
    // The slot indices come from the caller's registers: one outside the
    // frame (a subroutine entered without its argument list) stops.
    constexpr std::uint32_t kLs = 9;
    const std::uint32_t last = layout_.stack_words > c ? layout_.stack_words - 1 - c : 0;
    for (std::size_t j = 0; j < n; ++j) {
        const auto x = static_cast<std::uint32_t>(11 + j / 4), lsb = static_cast<std::uint32_t>(16 * (j % 4));
        asm_.append_u32(0xD3400000u | (lsb << 16) | ((lsb + 15) << 10) | (x << 5) | xr::x10);  // ubfx x10, x, #lsb, #16
        asm_.append_u32(a64::movz(xr::x9, last & 0xffff));
        if (last > 0xffff) asm_.append_u32(a64::movk(xr::x9, last >> 16, 1));
        asm_.append_u32(0xEB00001Fu | (xr::x9 << 16) | (xr::x10 << 5));  // cmp x10, x9
        if (layout_.stack_words <= c) {
            fault_used_ = true;
            asm_.emit_relative_label_ref("@fault", 0, arm_fixup_b);  // no slot can be right
        } else {
            jump_fault_unless(kLs);
        }
        for (std::uint32_t part = 0; part <= c; ++part) {
            const std::uint8_t d = argument_register(static_cast<std::uint32_t>(j << c) + part);
            if (neon()) asm_.append_u32(0x3CE07800u | (xr::x10 << 16) | (xr::x24 << 5) | d);  // ldr q, [x24, x10, lsl #4]
            else asm_.append_u32(0xFC607800u | (xr::x10 << 16) | (xr::x24 << 5) | d);         // ldr d, [x24, x10, lsl #3]
            if (part == 0 && c != 0) asm_.append_u32(a64::add_imm(xr::x10, xr::x10, 1));
        }
    }
}

void ArmGenerator::table_address(std::uint8_t x, const std::string& label) {
    asm_.emit_absolute_label_ref(label, page_base(asm_) | x, arm_fixup_adrp);
    asm_.emit_absolute_label_ref(label, x, arm_fixup_ldr_x);
}

void ArmGenerator::frame_address(std::uint8_t x, std::uint32_t byte_offset) {
    if (byte_offset < 4096) return asm_.append_u32(a64::add_imm(x, xr::x24, byte_offset));
    asm_.append_u32(a64::movz(xr::x9, byte_offset & 0xffff));
    if (byte_offset > 0xffff) asm_.append_u32(a64::movk(xr::x9, byte_offset >> 16, 1));
    asm_.append_u32(0x8B000000u | (xr::x9 << 16) | (xr::x24 << 5) | x);  // add x, x24, x9
}

Status ArmGenerator::call_environment(const std::string& name, const Func& f, std::uint32_t num_args) {
    if (neon()) return fail_internal("calls of " + name + " are not compiled to aarch64 vector code");
    if (std::uint64_t{16} + num_args > layout_.stack_words)
        return fail_internal("the frame does not hold the arguments of " + name);
    if (num_args >= 65536) return fail_internal("assertion failed: x < 65536");
    bool known = false;
    for (const auto& entry : functions_) known = known || entry.first == name;
    if (!known) functions_.emplace_back(name, f);
    table_address(xr::x0, "_env_" + name + "_");
    asm_.append_u32(a64::add_imm(1, xr::x24, 8 * 16));
    asm_.append_u32(a64::movz(2, num_args));
    frame_address(3, 8 * private_slot(0));
    table_address(xr::x9, "_func_" + name + "_");
    asm_.append_u32(kBlrX9);
    arm_emit_ldr_d(asm_, 0, xr::x24, private_slot(0));
    arm_emit_ldr_d(asm_, 1, xr::x24, private_slot(0) + 1);
    return {};
}

Status ArmGenerator::call_compiled(const std::string& name, const Func* inner, std::uint32_t num_args) {
    // A fast function's "@self" is its own register-argument entry, and its
    // frame holds no row or column registers to take the depth from.
    if (fast_) return fail_internal("calls of " + name + " are not compiled into a fast function");
    if (neon()) return fail_internal("calls of " + name + " are not compiled to aarch64 vector code");
    if (std::uint64_t{16} + num_args > layout_.stack_words)
        return fail_internal("the frame does not hold the arguments of " + name);
    const std::uint64_t gathered = layout_.inputs + layout_.outputs;
    const std::uint64_t frame_bytes = 64 + ((gathered + 1) & ~1ull) * 8 + 16 + ((frame_slots_ + 1ull) & ~1ull) * 8 + 16;
    const auto depth =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(mir_.config().stack_limit / frame_bytes, 1, INT32_MAX));
    constexpr std::uint32_t kEq = 0, kLs = 9;
    asm_.append_u32(a64::add_imm(2, xr::x22, 1));
    asm_.append_u32(kTstX21);
    asm_.append_u32(0x54000040u | kEq);  // b.eq .+8: no columns, the depth goes on
    asm_.append_u32(a64::movz(2, 1));
    asm_.append_u32(a64::movz(xr::x9, depth & 0xffff));
    if (depth > 0xffff) asm_.append_u32(a64::movk(xr::x9, depth >> 16, 1));
    asm_.append_u32(0xEB00001Fu | (xr::x9 << 16) | (2u << 5));  // cmp x2, x9
    jump_fault_unless(kLs);
    asm_.append_u32(a64::add_imm(0, xr::x24, 8 * 4));
    asm_.append_u32(a64::movz(1, 0));
    asm_.append_u32(a64::add_imm(3, xr::x24, 8 * 16));
    if (inner == nullptr) {
        asm_.emit_relative_label_ref("@self", 0, arm_fixup_bl);
    } else {
        bool known = false;
        for (const auto& entry : functions_) known = known || entry.first == name;
        if (!known) functions_.emplace_back(name, *inner);
        table_address(xr::x9, "_func_" + name + "_");
        asm_.append_u32(kBlrX9);
    }
    asm_.append_u32(a64::cmp_zero(xr::x0));
    jump_fault_unless(kEq);
    arm_emit_ldr_d(asm_, 0, xr::x24, 4);
    if (mir_.is_complex()) arm_emit_ldr_d(asm_, 1, xr::x24, 5);
    return {};
}

Status ArmGenerator::call(const mir::Call& c) {
    if (c.name == "@self") return call_compiled(c.name, nullptr, c.num_args);
    const Func f = CORVESTA_TRY(mir_.find_function(c.name));
    switch (f.kind) {
        case FuncKind::SelfEntry: return call_compiled("@self", nullptr, c.num_args);
        case FuncKind::InnerApp: return call_compiled(c.name, &f, c.num_args);
        case FuncKind::Environment: return call_environment(c.name, f, c.num_args);
        case FuncKind::Real1:
        case FuncKind::Real2:
        case FuncKind::RealPair:  // the pair comes back in d0 and d1
        case FuncKind::Complex1:
        case FuncKind::Complex2: break;
        default:
            return fail_internal("the aarch64 back end does not call " + c.name +
                                 ": only plain functions, functions with a context and compiled ones");
    }
    if (!argument_count_fits(f.kind, c.num_args)) return fail_internal("invalid number of arguments");
    bool known = false;
    for (const auto& entry : functions_) known = known || entry.first == c.name;
    if (!known) functions_.emplace_back(c.name, f);
    const std::string label = "_func_" + c.name + "_";
    const auto call_once = [&] {
        asm_.emit_absolute_label_ref(label, page_base(asm_) | xr::x9, arm_fixup_adrp);
        asm_.emit_absolute_label_ref(label, xr::x9, arm_fixup_ldr_x);
        asm_.append_u32(kBlrX9);
    };
    if (f.kind == FuncKind::Complex1 || f.kind == FuncKind::Complex2) return call_complex(f, call_once);
    if (!neon()) {
        call_once();
        return {};
    }
    if (f.kind == FuncKind::RealPair) {  // per lane: both results gathered in slots 2 and 3
        unit_store(0, xr::x24, private_slot(0));
        for (std::uint32_t lane = 0; lane < 2; ++lane) {
            arm_emit_ldr_d(asm_, 0, xr::x24, 2 * private_slot(0) + lane);
            call_once();
            arm_emit_str_d(asm_, 0, xr::x24, 2 * private_slot(2) + lane);
            arm_emit_str_d(asm_, 1, xr::x24, 2 * private_slot(3) + lane);
        }
        unit_load(0, xr::x24, private_slot(2));
        unit_load(1, xr::x24, private_slot(3));
        return {};
    }
    // Once per lane: the arguments' lanes from private slots 0 and 1, the
    // results gathered in slot 2 (8-byte indexes 2k + lane).
    unit_store(0, xr::x24, private_slot(0));
    unit_store(1, xr::x24, private_slot(1));
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
        arm_emit_ldr_d(asm_, 0, xr::x24, 2 * private_slot(0) + lane);
        arm_emit_ldr_d(asm_, 1, xr::x24, 2 * private_slot(1) + lane);
        call_once();
        arm_emit_str_d(asm_, 0, xr::x24, 2 * private_slot(2) + lane);
    }
    unit_load(0, xr::x24, private_slot(2));
    return {};
}

// f(cell, re, im) of the platform convention: the argument's parts in d0
// and d1, a second argument (Gen(0), Gen(1), where the lowering puts it)
// in the cell, the result written to the cell and returned in d0 and d1.
// The two-lane form calls it once per lane through private slots 0 to 3.
Status ArmGenerator::call_complex(const Func& f, const std::function<void()>& call_once) {
    const bool two = f.kind == FuncKind::Complex2;
    const std::uint8_t second_re = arm_gen_register(0), second_im = arm_gen_register(1);
    if (!neon()) {
        const std::uint32_t cell = private_slot(0);
        if (two) {
            arm_emit_str_d(asm_, second_re, xr::x24, cell);
            arm_emit_str_d(asm_, second_im, xr::x24, cell + 1);
        }
        frame_address(0, 8 * cell);
        call_once();
        arm_emit_ldr_d(asm_, 0, xr::x24, cell);
        arm_emit_ldr_d(asm_, 1, xr::x24, cell + 1);
        return {};
    }
    const std::uint32_t cell = 2 * private_slot(4);  // two 8-byte words
    unit_store(0, xr::x24, private_slot(0));
    unit_store(1, xr::x24, private_slot(1));
    if (two) {
        unit_store(second_re, xr::x24, private_slot(2));
        unit_store(second_im, xr::x24, private_slot(3));
    }
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
        if (two) {
            arm_emit_ldr_d(asm_, 0, xr::x24, 2 * private_slot(2) + lane);
            arm_emit_ldr_d(asm_, 1, xr::x24, 2 * private_slot(3) + lane);
            arm_emit_stp_d(asm_, 0, 1, xr::x24, cell);
        }
        arm_emit_ldr_d(asm_, 0, xr::x24, 2 * private_slot(0) + lane);
        arm_emit_ldr_d(asm_, 1, xr::x24, 2 * private_slot(1) + lane);
        frame_address(0, 8 * cell);
        call_once();
        arm_emit_ldp_d(asm_, 0, 1, xr::x24, cell);
        arm_emit_str_d(asm_, 0, xr::x24, 2 * private_slot(0) + lane);
        arm_emit_str_d(asm_, 1, xr::x24, 2 * private_slot(1) + lane);
    }
    unit_load(0, xr::x24, private_slot(0));
    unit_load(1, xr::x24, private_slot(1));
    return {};
}

Status ArmGenerator::instruction(const mir::Instruction& ins) {
    using namespace mir;
    return std::visit(
        [&](const auto& i) -> Status {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, Nop>) {
            } else if constexpr (std::is_same_v<T, End>) {
                asm_.emit_relative_label_ref("@success", 0, arm_fixup_b);
            } else if constexpr (std::is_same_v<T, Unary>) {
                unary(i.op, r(i.dst), r(i.s1));
            } else if constexpr (std::is_same_v<T, Binary>) {
                binary(i.op, r(i.dst), r(i.s1), r(i.s2));
            } else if constexpr (std::is_same_v<T, Mov>) {
                copy(r(i.dst), r(i.src));
            } else if constexpr (std::is_same_v<T, Load>) {
                load(r(i.dst), i.loc);
            } else if constexpr (std::is_same_v<T, Save>) {
                store(r(i.src), i.loc);
            } else if constexpr (std::is_same_v<T, LoadComplex>) {
                load(r(i.re), i.loc);
                load(r(i.im), Loc{i.loc.kind, i.loc.index + 1});
            } else if constexpr (std::is_same_v<T, SaveComplex>) {
                store(r(i.re), i.loc);
                store(r(i.im), Loc{i.loc.kind, i.loc.index + 1});
            } else if constexpr (std::is_same_v<T, LoadConst>) {
                load_const(r(i.dst), i.idx);
            } else if constexpr (std::is_same_v<T, Call>) {
                // A call without arguments is a subroutine of the program.
                if (i.num_args == 0) call_label("L:" + i.name);
                else return call(i);
            } else if constexpr (std::is_same_v<T, Ternary>) {
                ternary(i);
            } else if constexpr (std::is_same_v<T, IfElse>) {
                // the mask of a zero condition picks s2, any other (NaN included) s1
                const std::uint8_t d = r(i.dst), s1 = r(i.s1), s2 = r(i.s2);
                load(kS2, i.cond);
                op(kFcmeqZero, kVFcmeqZero, kS2, kS2);
                select(d, s2, s1, kS2);
            } else if constexpr (std::is_same_v<T, Label>) {
                asm_.set_label("L:" + i.name);
            } else if constexpr (std::is_same_v<T, Goto>) {
                // ".ret" returns from a subroutine; "@success" is where the
                // main body jumps over the subroutines' bodies.
                if (i.label == ".ret") return_from_subroutine();
                else if (i.label == "@success") asm_.emit_relative_label_ref("@success", 0, arm_fixup_b);
                else asm_.emit_relative_label_ref("L:" + i.label, 0, arm_fixup_b);
            } else if constexpr (std::is_same_v<T, LoadArgs>) {
                load_args(i);
            } else if constexpr (std::is_same_v<T, SaveArgs>) {
                save_args(i);
            } else if constexpr (std::is_same_v<T, BranchIf>) {
                branch_if(i);
            } else if constexpr (std::is_same_v<T, LoadMath>) {
                const std::uint8_t d = r(i.dst), s = r(i.s1);
                load(kS2, i.loc);
                arith(i.op, d, s, kS2);
            } else if constexpr (std::is_same_v<T, LoadConstMath>) {
                const std::uint8_t d = r(i.dst), s = r(i.s1);
                load_const(kS2, i.idx);
                arith(i.op, d, s, kS2);
            } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                complex_binary(i);
            } else {
                return fail_internal("not implemented");
            }
            return asm_.status();
        },
        ins);
}

Status ArmGenerator::emit_body(std::span<const mir::Instruction> program) {
    if (complex_) return emit_complex_body(program);
    for (const auto& ins : program) CORVESTA_TRY(instruction(ins));
    return asm_.status();
}

}  // namespace corvesta::jit::arm
