/*
 * Turns a MIR program into aarch64 machine code, appended word by word to asm_, while the form's
 * encoding table (scalar, Neon or complex) supplies the steps in which the forms differ. The
 * pieces are emitted in the order they run: main_prologue opens the frame at x24,
 * save_static_registers fills its save slots, emit_body translates the instructions, then
 * success_epilogue and teardown end the function. Those last two read fault_used_, which the body
 * may set, so they cannot come before it. Constants and called functions are collected along the
 * way, and finish lays out their tables before it resolves the label references. Operands that
 * cannot be encoded are recorded with asm_.refuse, and the error surfaces through asm_.status().
 */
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

constexpr std::uint32_t kBlrX9 = 0xD63F0120u;
// tst x21, x21: the Z flag is set when x21 is zero, which means there are no columns to gather or
// scatter.
constexpr std::uint32_t kTstX21 = 0xEA1502BFu;

// adrp counts in 4096-byte pages, so a reference starts from the page of the code offset. The low
// 12 bits are zero, which leaves room for callers to OR in a register number.
std::uint32_t page_base(const Assembler& a) { return static_cast<std::uint32_t>(a.size()) & ~0xfffu; }

}  // namespace

// Hands out v2 to v7 first, then v16 to v28, then v8 to v15, whose low halves a callee must
// preserve under the platform's calling convention, and last v29 to v31. From 30 on the result
// wraps to v0 and v1, which r() gives to Ret and Temp, so r() checks the index before it asks.
std::uint8_t arm_gen_register(std::uint32_t n) noexcept {
    if (n <= 5) return static_cast<std::uint8_t>(n + 2);
    if (n <= 18) return static_cast<std::uint8_t>(n + 10);
    if (n <= 26) return static_cast<std::uint8_t>(n - 11);
    if (n <= 29) return static_cast<std::uint8_t>(n + 2);
    return static_cast<std::uint8_t>(n - 30);
}

const ArmGenerator::FormEncoding& ArmGenerator::form_encoding(ArmForm form) noexcept {
    switch (form) {
        case ArmForm::Neon: return kNeonEncoding;
        case ArmForm::Complex: return kComplexEncoding;
        case ArmForm::Scalar: break;
    }
    return kScalarEncoding;
}

ArmGenerator::ArmGenerator(ArmForm form, const Mir& mir, const NativeLayout& layout)
    : fe_(form_encoding(form)), mir_(mir), layout_(layout) {
    // Slots are counted in units from x24: stack words, eight register saves, eight private units,
    // the return word. With 20 stack words the saves start at 20, the private units at 28, and the
    // frame has 37 slots; a form with a save area rounds that up to 38 and ends at 102.
    saves_ = layout.stack_words;
    private_ = saves_ + 8;
    frame_slots_ = private_ + 9;  // eight scratch units and the return word
    if (fe_.save_area) {
        save_area_ = (frame_slots_ + 1) & ~1u;
        frame_slots_ = save_area_ + 64;
    }
}

// Ret and Left share v0, Temp and Right share v1. A refused register still yields 0 so that
// emission can go on; the error stays in asm_ until the status is read.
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

// fe_.column is a pointer to member that picks the form's instruction word from the operation's
// table row, so the same call emits scalar or vector code.
void ArmGenerator::op(FpOp o, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
    asm_.append_u32(fp_word(fp_info(o).*fe_.column, d, n, m));
}

// d := mask ? when_true : when_false, bit by bit; the mask register is
// overwritten (it is scratch).
void ArmGenerator::select(std::uint8_t d, std::uint8_t when_true, std::uint8_t when_false, std::uint8_t mask) {
    // bsl takes its mask from the destination register and leaves the result there. Writing d
    // afterwards lets d be the same register as either input.
    op(FpOp::Bsl, mask, when_true, when_false);
    copy(d, mask);
}

// A form whose lanes share one parameter value reads it through its own hook. With points_ set the
// parameters are stored as whole units, and they load like stack or memory slots.
void ArmGenerator::load(std::uint8_t d, Loc l) {
    if (fe_.shared_param != nullptr && l.kind == LocKind::Param && !points_)
        return (this->*fe_.shared_param)(d, l.index);
    unit_load(d, base(l.kind), l.index);
}

void ArmGenerator::store(std::uint8_t s, Loc l) {
    if (l.kind == LocKind::Param) return asm_.refuse("parameters are read only");
    unit_store(s, base(l.kind), l.index);
}

void ArmGenerator::load_const(std::uint8_t d, std::uint32_t idx) {
    // Snippets number constants by their own table, so the index is translated to this function's
    // numbering: the program's constants first, then the extras. With 3 own constants and 1 extra,
    // a value not seen before gets index 4.
    if (snippet_constants_ != nullptr) {  // the snippet's index into the code's table
        if (idx >= snippet_constants_->size())
            return asm_.refuse("constant " + std::to_string(idx) + " is not in the table");
        const double value = (*snippet_constants_)[idx];
        const auto bits = std::bit_cast<std::uint64_t>(value);
        // Comparing bits rather than values keeps 0.0 and -0.0 apart and lets a NaN match itself,
        // so it is not added again on each use.
        const auto same = [&](double c) { return std::bit_cast<std::uint64_t>(c) == bits; };
        const auto& own = mir_.constants();
        // The same index already holds the same bits in the program's own table, so it needs no
        // translation.
        if (idx < own.size() && same(own[idx])) {
        } else if (const auto it = std::ranges::find_if(extra_constants_, same); it != extra_constants_.end()) {
            idx = static_cast<std::uint32_t>(own.size() + (it - extra_constants_.begin()));
        } else {
            idx = static_cast<std::uint32_t>(own.size() + extra_constants_.size());
            extra_constants_.push_back(value);
        }
    }
    // Without a snippet table this is the bounds check on the program's own index; an index past
    // the end would name a label that finish never emits.
    if (idx >= mir_.constants().size() + extra_constants_.size())
        return asm_.refuse("constant " + std::to_string(idx) + " is not in the table");
    const std::string label = "_const_" + std::to_string(idx) + "_";
    asm_.emit_absolute_label_ref(label, page_base(asm_), arm_fixup_adrp_x0);
    (this->*fe_.constant)(d, label);
}

// With x21 zero the code jumps straight to "@main" and x19 stays as the caller's block; otherwise
// the columns are gathered into a stack area and x19 is pointed at it. Either way the body
// addresses memory through x19.
void ArmGenerator::main_prologue() {
    // Outputs are gathered along with the inputs: teardown writes back all of them, so an output
    // the body does not touch gets its old value again.
    const std::uint32_t gathered = layout_.inputs + layout_.outputs;
    arm_emit_save_frame(asm_);
    if (points_) return (this->*fe_.points_prologue)();
    asm_.append_u32(kTstX21);
    asm_.emit_relative_label_ref("@main", 0, arm_fixup_b_eq);
    // The gather area (x19); arm_emit_sub_sp ends with mov x24, sp, which
    // the frame block below sets again.
    arm_emit_sub_sp(asm_, ((gathered + 1) & ~1u) * 8 * fe_.unit_words + 16);
    // The count is rounded up to even so that sp stays 16-byte aligned, as the hardware requires.
    // Five words with one-word units take 6 * 8 + 16 = 64 bytes. x19 must be taken from sp here,
    // before the frame below moves sp again.
    asm_.append_u32(a64::add_imm(xr::x19, xr::sp, 0));
    for (std::uint32_t i = 0; i < gathered; ++i) {
        arm_emit_ldr_x10(asm_, 2 * i);
        (this->*fe_.column_gather)();
        unit_store(0, xr::x19, i);
    }
    asm_.set_label("@main");
    arm_emit_sub_sp(asm_, ((frame_slots_ + 1) & ~1u) * 8 * fe_.unit_words + 16);
    // A zero return word marks the main body's level, which call_label checks before it enters a
    // subroutine.
    if (subroutines_) frame_word(true, 31, return_word());  // str xzr
}

// Storing the d registers is enough, because the calling convention preserves just the low 64 bits
// of v8 to v15. It needs x24, so it comes after main_prologue, and success_epilogue must be given
// the same list.
void ArmGenerator::save_static_registers(std::span<const std::uint8_t> registers) {
    for (std::uint8_t k : registers) arm_emit_str_d(asm_, 8 + k, xr::x24, save_index(k));
}

// Every exit meets at "@epilogue" with its status in x0, so the saved registers are restored on
// failure too. A normal end falls in at "@success" with x0 = 0 and, where other exits exist,
// branches over their code.
void ArmGenerator::success_epilogue(std::span<const std::uint8_t> registers) {
    asm_.set_label("@success");
    asm_.append_u32(a64::eor_x0);
    if (fe_.lanes_may_disagree) {  // the divergence exit: status 1, nothing written back
        asm_.emit_relative_label_ref("@epilogue", 0, arm_fixup_b);
        asm_.set_label("@bail");
        asm_.append_u32(a64::movz(0, 1));
    }
    // Decided at emission time: without a jump to "@fault" in the body the exit is left out, so
    // fault checks have to be emitted before this point.
    if (fault_used_) {
        asm_.emit_relative_label_ref("@epilogue", 0, arm_fixup_b);
        asm_.set_label("@fault");
        asm_.append_u32(a64::movz(0, 0x8000, 3));  // the fault status, 1 << 63
    }
    asm_.set_label("@epilogue");
    for (std::uint8_t k : registers) arm_emit_ldr_d(asm_, 8 + k, xr::x24, save_index(k));
}

// Copies the outputs from the gather area back to their columns. With x21 zero there is no gather
// area, and the results already lie in the caller's block.
void ArmGenerator::teardown() {
    if (points_) return (this->*fe_.points_teardown)();
    asm_.append_u32(kTstX21);
    asm_.emit_relative_label_ref("@done", 0, arm_fixup_b_eq);
    // A non-zero status skips the copy, so the caller's columns keep their values after a
    // divergence or a fault.
    if (fe_.lanes_may_disagree || fault_used_) {
        asm_.append_u32(a64::cmp_zero(xr::x0));
        asm_.emit_relative_label_ref("@done", 0, arm_fixup_b_ne);
    }
    for (std::uint32_t j = 0; j < layout_.outputs; ++j) {
        // The units follow the gathering order, inputs first: with 3 inputs, output 0 is unit 3.
        const std::uint32_t s = layout_.inputs + j;
        arm_emit_ldr_x10(asm_, 2 * s);
        unit_load(0, xr::x19, s);
        (this->*fe_.column_scatter)();
    }
    asm_.set_label("@done");
    arm_emit_restore_frame(asm_);
    // Where another status is possible, x0 already carries it from the epilogue and must not be
    // cleared here.
    if (!fe_.lanes_may_disagree && !fault_used_) asm_.append_u32(a64::eor_x0);
    asm_.append_u32(a64::ret);
}

Status ArmGenerator::finish() {
    // The tables hold 8-byte words, and a scaled load can reach them only at multiples of 8.
    arm_pad_code_to_8_bytes(asm_);
    std::vector<std::uint64_t> constants;
    constants.reserve(mir_.constants().size());
    for (double c : mir_.constants()) constants.push_back(std::bit_cast<std::uint64_t>(c));
    // The extras follow the program's own constants, the order load_const numbered them by;
    // changing it would make labels name the wrong values.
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
    // Last, because references to the tables resolve only once their labels have been placed.
    return asm_.apply_fixups();
}

// Conditions are lane masks of all ones or all zeros, not 1.0 and 0.0, so Not is a plain bitwise
// complement. Operations meant for complex values give the real part of their result here.
void ArmGenerator::unary(UnaryOp o, std::uint8_t d, std::uint8_t s) {
    switch (o) {
        case UnaryOp::Neg: return op(FpOp::Fneg, d, s);
        case UnaryOp::Not: return op(FpOp::Not, d, s);
        case UnaryOp::Abs: return op(FpOp::Fabs, d, s);
        case UnaryOp::Root:
        case UnaryOp::RealRoot: return op(FpOp::Fsqrt, d, s);
        case UnaryOp::Recip:  // the constant goes to scratch, so s may be d
            op(FpOp::FmovOne, kS2, 0);
            return op(FpOp::Fdiv, d, kS2, s);
        case UnaryOp::Round: return op(FpOp::Frinta, d, s);  // halves away from zero
        case UnaryOp::Floor: return op(FpOp::Frintm, d, s);
        case UnaryOp::Ceiling: return op(FpOp::Frintp, d, s);
        case UnaryOp::Trunc: return op(FpOp::Frintz, d, s);
        case UnaryOp::Real:
        case UnaryOp::Conjugate: return copy(d, s);
        // A real x has imaginary part zero, and i x and -i x have real part zero, so the operand
        // is not read.
        case UnaryOp::Imaginary:
        case UnaryOp::TimesI:
        case UnaryOp::TimesNegI: return op(FpOp::MoviZero, d, 0);
        case UnaryOp::Half: op(FpOp::FmovHalf, kS2, 0); return op(FpOp::Fmul, d, s, kS2);
        case UnaryOp::IsZero: return op(FpOp::FcmeqZero, d, s);
        // NaN compares unequal to zero and therefore counts as non-zero, while -0.0 counts as
        // zero.
        case UnaryOp::IsNotZero: op(FpOp::FcmeqZero, d, s); return op(FpOp::Not, d, d);
        case UnaryOp::Sign:  // -0.0 below zero, else +0.0: the mask of x < 0 shifted to the sign bit
            // For x = -3 the mask is all ones, and shifting left by 63 leaves just the sign bit,
            // -0.0. For -0.0 and NaN the comparison is false and the result is +0.0.
            op(FpOp::FcmltZero, d, s);
            return op(FpOp::Shl63, d, d);
        case UnaryOp::Abs2: return op(FpOp::Fmul, d, s, s);
    }
}

void ArmGenerator::arith(ArithOp o, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
    // Indexed by the enumerator's value, so the order must stay Plus, Minus, Times, Divide as in
    // ArithOp.
    static constexpr FpOp kOps[] = {FpOp::Fadd, FpOp::Fsub, FpOp::Fmul, FpOp::Fdiv};
    op(kOps[static_cast<int>(o)], d, a, b);
}

void ArmGenerator::binary(BinaryOp o, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
    switch (o) {
        case BinaryOp::Plus: return arith(ArithOp::Plus, d, a, b);
        case BinaryOp::Minus: return arith(ArithOp::Minus, d, a, b);
        case BinaryOp::Times: return arith(ArithOp::Times, d, a, b);
        case BinaryOp::Divide: return arith(ArithOp::Divide, d, a, b);
        case BinaryOp::GreaterThan: return op(FpOp::Fcmgt, d, a, b);
        case BinaryOp::GreaterThanEqual: return op(FpOp::Fcmge, d, a, b);
        // a < b is emitted as b > a with the operands exchanged. This keeps NaN false, which
        // negating a >= b would not.
        case BinaryOp::LittleThan: return op(FpOp::Fcmgt, d, b, a);
        case BinaryOp::LittleThanEqual: return op(FpOp::Fcmge, d, b, a);
        case BinaryOp::Equal: return op(FpOp::Fcmeq, d, a, b);
        case BinaryOp::NotEqual:  // unordered compares unequal
            op(FpOp::Fcmeq, d, a, b);
            return op(FpOp::Not, d, d);
        case BinaryOp::And: return op(FpOp::And, d, a, b);
        case BinaryOp::AndNot: return op(FpOp::Bic, d, b, a);  // (not a) and b
        case BinaryOp::Or: return op(FpOp::Orr, d, a, b);
        case BinaryOp::Xor: return op(FpOp::Eor, d, a, b);
        // The real part of a + i b is a; b is dropped.
        case BinaryOp::Complex: return copy(d, a);
    }
}

// One rounding of the whole expression, by the form's fused instructions.
void ArmGenerator::ternary(const mir::Ternary& t) { (this->*fe_.ternary)(t.op, r(t.dst), r(t.s1), r(t.s2), r(t.s3)); }

// Sums, differences and products compute both parts into scratch before
// either destination is written, so destinations may alias any operand.
// The quotient is Smith's, step for step as the interpreter computes it,
// its branch chosen per lane by a mask (|d| <= |c|, false when unordered):
// the operands go to private slots first.
void ArmGenerator::complex_binary(const mir::ComplexBinary& c) {
    // The operands are a + i b and cr + i d. The results wait in kS1 for the real part and kS2 for
    // the imaginary part until the two copies at the end.
    const std::uint8_t dr = r(c.dst_re), di = r(c.dst_im), a = r(c.a_re), b = r(c.a_im), cr = r(c.b_re), d = r(c.b_im);
    switch (c.op) {
        case ArithOp::Plus:
        case ArithOp::Minus:
            arith(c.op, kS1, a, cr);
            arith(c.op, kS2, b, d);
            break;
        case ArithOp::Times:
            // For (1 + 2i)(3 + 4i): 3 - 8 = -5 and 4 + 6 = 10. Each product is rounded on its own,
            // not fused with the sum.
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
            // Eight private units, one per name. Several are used again once their first value is
            // no longer needed, so the order of the stores below matters.
            enum : std::uint32_t { A, B, C, D, P, Q, X, Y };
            enum : std::uint32_t { M = 0 };  // the mask replaces A once P..Y are chosen
            st(a, A), st(b, B), st(cr, C), st(d, D);
            const auto choose = [&](std::uint32_t into, std::uint32_t if_m, std::uint32_t otherwise,
                                    std::uint32_t mask) {
                // The mask is loaded anew on each call, because select overwrites the register
                // that holds it.
                ld(kS0, if_m), ld(kS1, otherwise), ld(kS2, mask);
                select(kS2, kS0, kS1, kS2);
                st(kS2, into);
            };
            op(FpOp::Fabs, kS0, d);
            op(FpOp::Fabs, kS1, cr);
            op(FpOp::Fcmge, kS2, kS1, kS0);  // |c| >= |d|
            st(kS2, P);                          // the mask, until P is chosen
            // Where |c| >= |d|, p = c, q = d, x = a, y = b; elsewhere the two of each pair trade
            // places. For (1 + 2i) / (3 + 4i) that gives p = 4, q = 3, x = 2, y = 1.
            choose(Q, D, C, P);
            choose(X, A, B, P);
            choose(Y, B, A, P);
            // The mask has to leave P before P is chosen, and A can take it only after X and Y
            // have been read from A and B.
            ld(kS2, P), st(kS2, M);  // A is free now
            choose(P, C, D, M);
            ld(kS0, Q), ld(kS1, P);
            // In the example the ratio is 3 / 4 = 0.75 and the denominator 3 * 0.75 + 4 = 6.25, so
            // the real part is (1 * 0.75 + 2) / 6.25 = 0.44.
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
            // Both differences are computed instead of negating one: when y equals u each gives
            // +0.0, where a negation would give -0.0. In the example u = 1.5, and the lane takes
            // (1.5 - 1) / 6.25 = 0.08.
            arith(ArithOp::Minus, kS0, kS0, kS1);  // u - y
            st(kS0, D);
            ld(kS0, M), ld(kS1, D);
            select(kS2, kS2, kS1, kS0);
            ld(kS0, P), arith(ArithOp::Divide, kS2, kS2, kS0);  // im
            ld(kS1, Q);
            break;
        }
    }
    // The operand registers are read before this point, so writing the real part first cannot
    // spoil the imaginary one.
    copy(dr, kS1);
    copy(di, kS2);
}

// Jumps when the condition is non-zero (is_else, NaN included) or zero;
// a conditional branch over an unconditional one keeps the 26-bit reach.
void ArmGenerator::branch_if(const mir::BranchIf& b) {
    // The counter keeps each skip label unique. The form's branch goes to it when the jump is not
    // taken, and otherwise falls into the long branch.
    const std::string skip = ".L" + std::to_string(local_labels_++);
    (this->*fe_.branch)(r(b.cond), skip, b.is_else);
    asm_.emit_relative_label_ref("L:" + b.label, 0, arm_fixup_b);
    asm_.set_label(skip);
}

// Loads or stores one 64-bit word at index from x24. The scaled offset has 12 bits, so from index
// 4096 on the index is built in x9, which is then overwritten; t must not be x9 for a store. t =
// 31 stores zero.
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
    // Tells success_epilogue to emit the "@fault" exit and teardown to test the status.
    fault_used_ = true;
    asm_.append_u32(0x54000040u | skip_condition);  // b.cond .+8
    asm_.emit_relative_label_ref("@fault", 0, arm_fixup_b);
}

// Subroutines do not nest: one return word serves the whole frame, so a call made while it is
// non-zero goes to the fault exit instead of overwriting it.
void ArmGenerator::call_label(const std::string& label) {
    constexpr std::uint32_t kEq = 0;
    frame_word(false, xr::x10, return_word());
    asm_.append_u32(0xF100001Fu | (xr::x10 << 5));  // cmp x10, #0
    jump_fault_unless(kEq);
    // adr x10 to the word past the store of the return word (one word, or
    // the index built in x9 first) and the b below.
    const std::uint32_t index = return_word();
    // Must match the number of instructions frame_word emits for this index. At index 100 the
    // address is 4 * 3 = 12 bytes past the adr: the adr itself, one store and the branch. At index
    // 5000 the store takes two words and the distance is 16.
    const std::uint32_t store_words = index < 4096 ? 1 : index > 0xffff ? 3 : 2;
    const std::uint32_t after = 4 * (store_words + 2);
    asm_.append_u32(0x10000000u | ((after & 3) << 29) | ((after >> 2) << 5) | xr::x10);
    frame_word(true, xr::x10, index);
    asm_.emit_relative_label_ref(label, 0, arm_fixup_b);
}

// A zero return word means the return was reached without a call, and it faults rather than
// branching to address zero. The word is cleared before the jump so that the next call_label finds
// the main level again.
void ArmGenerator::return_from_subroutine() {
    constexpr std::uint32_t kNe = 1;
    frame_word(false, xr::x10, return_word());
    asm_.append_u32(0xF100001Fu | (xr::x10 << 5));  // cmp x10, #0
    jump_fault_unless(kNe);
    frame_word(true, 31, return_word());  // str xzr: back at the main body's level
    asm_.append_u32(0xD61F0000u | (xr::x10 << 5));  // br x10
}

// Arguments go to v0, v1 and then Gen(0) onwards, so the first eight land in v0 to v7, where the
// platform's calling convention expects them.
std::uint8_t ArmGenerator::argument_register(std::uint32_t j) {
    if (j == 0) return r(Reg::Ret);
    if (j == 1) return r(Reg::Temp);
    return r(Reg::Gen(static_cast<std::uint8_t>(j - 2)));
}

void ArmGenerator::load_args(const mir::LoadArgs& args) {
    const std::uint32_t c = args.is_complex ? 1 : 0;
    // Sixteen registers hold 16 real arguments or 8 complex ones, a complex value taking two in a
    // row. Arguments beyond that go to the frame at slot 16 plus their register-style position:
    // real argument 16 goes to slot 32, complex argument 8 to slots 32 and 33.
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
    // Indirect calls pass slot numbers instead of values, four 16-bit fields to a register from
    // x11 up. Six arguments fill x11 and the low half of x12.
    std::uint64_t packed[4] = {};
    if (!packed_stack_indices(std::span(args.locs).first(n), packed))
        return asm_.refuse("assertion failed: idx < 65536");
    for (std::size_t k = 0; n > 0 && k <= (n - 1) / 4; ++k) {
        const auto x = static_cast<std::uint32_t>(11 + k);
        // movz clears the rest of the register, so fields that are zero need no movk.
        asm_.append_u32(a64::movz(x, static_cast<std::uint32_t>(packed[k] & 0xffff)));
        for (std::uint32_t h = 1; h < 4; ++h)
            if (const auto piece = static_cast<std::uint32_t>((packed[k] >> (16 * h)) & 0xffff); piece != 0)
                asm_.append_u32(a64::movk(x, piece, h));
    }
}

// The receiving side of load_args, which must agree with it on registers and packing. Direct
// arguments are stored from slot 16 on; indirect ones are fetched from the slots named in x11 and
// up into the argument registers.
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
    // The highest index whose value still lies wholly in the frame: with 40 stack words 39 for a
    // real argument and 38 for a complex one, which also reads the next slot.
    const std::uint32_t last = layout_.stack_words > c ? layout_.stack_words - 1 - c : 0;
    for (std::size_t j = 0; j < n; ++j) {
        // Argument 5 is the second field of the second register: x12, bits 16 to 31.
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
            (this->*fe_.unit_load_indexed)(d, xr::x24, xr::x10);
            if (part == 0 && c != 0) asm_.append_u32(a64::add_imm(xr::x10, xr::x10, 1));
        }
    }
}

// Leaves in x the 64-bit word stored at the label, not the label's address: adrp forms the page in
// x, and the load then goes through the same register.
void ArmGenerator::table_address(std::uint8_t x, const std::string& label) {
    asm_.emit_absolute_label_ref(label, page_base(asm_) | x, arm_fixup_adrp);
    asm_.emit_absolute_label_ref(label, x, arm_fixup_ldr_x);
}

// x := x24 + byte_offset. Offsets of 4096 and more are built in x9, so a value the caller needs in
// x9 must be loaded after this.
void ArmGenerator::frame_address(std::uint8_t x, std::uint32_t byte_offset) {
    if (byte_offset < 4096) return asm_.append_u32(a64::add_imm(x, xr::x24, byte_offset));
    asm_.append_u32(a64::movz(xr::x9, byte_offset & 0xffff));
    if (byte_offset > 0xffff) asm_.append_u32(a64::movk(xr::x9, byte_offset >> 16, 1));
    asm_.append_u32(0x8B000000u | (xr::x9 << 16) | (xr::x24 << 5) | x);  // add x, x24, x9
}

Status ArmGenerator::call_environment(const std::string& name, const Func& f, std::uint32_t num_args) {
    if (!fe_.calls_whole) return fail_internal("calls of " + name + " are not compiled to aarch64 vector code");
    // Widened to 64 bits so that a large num_args cannot wrap around and pass the check. The
    // arguments lie from slot 16 on.
    if (std::uint64_t{16} + num_args > layout_.stack_words)
        return fail_internal("the frame does not hold the arguments of " + name);
    if (num_args >= 65536) return fail_internal("assertion failed: x < 65536");
    bool known = false;
    // One table entry per name, because the labels are built from the name and a second entry
    // would define them twice.
    for (const auto& entry : functions_) known = known || entry.first == name;
    if (!known) functions_.emplace_back(name, f);
    // The callee gets the environment in x0, the arguments' address in x1, their count in x2 and
    // the address for its results in x3. The function goes into x9 last, since frame_address may
    // use x9.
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
    if (!fe_.calls_whole) return fail_internal("calls of " + name + " are not compiled to aarch64 vector code");
    if (std::uint64_t{16} + num_args > layout_.stack_words)
        return fail_internal("the frame does not hold the arguments of " + name);
    const std::uint64_t gathered = layout_.inputs + layout_.outputs;
    // Estimates the stack one level takes, to turn the configured limit into a call depth. With 3
    // gathered words and 37 frame slots it is 64 + 48 + 320 = 432 bytes, so a limit of 1048576
    // allows 2427 levels. The clamp keeps the depth at 1 or more even for a tiny limit.
    const std::uint64_t frame_bytes = 64 + ((gathered + 1) & ~1ull) * 8 + 16 + ((frame_slots_ + 1ull) & ~1ull) * 8 + 16;
    const auto depth =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(mir_.config().stack_limit / frame_bytes, 1, INT32_MAX));
    constexpr std::uint32_t kEq = 0, kLs = 9;
    // x2 carries the depth to the callee: x22 + 1 when x21 is zero, and 1 when this level was
    // entered with columns, where x22 is not a depth.
    asm_.append_u32(a64::add_imm(2, xr::x22, 1));
    asm_.append_u32(kTstX21);
    asm_.append_u32(0x54000040u | kEq);  // b.eq .+8: no columns, the depth goes on
    asm_.append_u32(a64::movz(2, 1));
    asm_.append_u32(a64::movz(xr::x9, depth & 0xffff));
    if (depth > 0xffff) asm_.append_u32(a64::movk(xr::x9, depth >> 16, 1));
    asm_.append_u32(0xEB00001Fu | (xr::x9 << 16) | (2u << 5));  // cmp x2, x9
    jump_fault_unless(kLs);
    // The result block is at slot 4 and the parameters start at slot 16. The zero in x1 tells the
    // callee that it gets no columns.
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
    // Any failure inside the callee becomes a fault here too, so a fault deep in a recursion ends
    // every level above it.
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
    // The form decides how often to emit this, for instance once per lane. The page is computed at
    // each emission, because a later copy may lie on another page.
    const auto call_once = [&] {
        asm_.emit_absolute_label_ref(label, page_base(asm_) | xr::x9, arm_fixup_adrp);
        asm_.emit_absolute_label_ref(label, xr::x9, arm_fixup_ldr_x);
        asm_.append_u32(kBlrX9);
    };
    if (f.kind == FuncKind::Complex1 || f.kind == FuncKind::Complex2) return (this->*fe_.call_complex)(f, call_once);
    return (this->*fe_.call_real)(f, call_once);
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
                // A complex value takes two consecutive slots, the real part first.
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
                // A true mask is all ones, which reads as a NaN; comparing equal to zero is false
                // for it, so masks and ordinary non-zero numbers both choose s1.
                op(FpOp::FcmeqZero, kS2, kS2);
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
                // The second operand goes to scratch, so d may be the same register as s and s is
                // otherwise left unchanged.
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
            // Picks up what refuse() recorded while this instruction was emitted, so the walk
            // stops at the first operand that cannot be encoded.
            return asm_.status();
        },
        ins);
}

Status ArmGenerator::emit_body(std::span<const mir::Instruction> program) { return (this->*fe_.walk)(program); }

Status ArmGenerator::walk_general(std::span<const mir::Instruction> program) {
    for (const auto& ins : program) CORVESTA_TRY(instruction(ins));
    return asm_.status();
}

}  // namespace corvesta::jit::arm
