#include "jit/arm/a64_codegen.hpp"

#include "jit/native_frame.hpp"

#include <bit>
#include <variant>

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
constexpr std::uint32_t kCondEq = 0, kCondNe = 1, kCondLs = 9;

constexpr std::uint32_t fcsel(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t cond) {
    return 0x1E600C00u | (m << 16) | (cond << 12) | (n << 5) | d;
}
constexpr std::uint32_t fused(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t m,
                              std::uint32_t a) {
    return base | (m << 16) | (a << 10) | (n << 5) | d;
}

std::uint32_t page_base(const Assembler& a) { return static_cast<std::uint32_t>(a.size()) & ~0xfffu; }

// Whether Gen(n) lands in a callee-saved register (d8-d15).
bool callee_saved(std::uint32_t n) { return n >= 19 && n <= 26; }

}  // namespace

std::uint8_t arm_gen_register(std::uint32_t n) noexcept {
    if (n <= 5) return static_cast<std::uint8_t>(n + 2);
    if (n <= 18) return static_cast<std::uint8_t>(n + 10);
    if (n <= 26) return static_cast<std::uint8_t>(n - 11);
    if (n <= 29) return static_cast<std::uint8_t>(n + 2);
    return static_cast<std::uint8_t>(n - 30);
}

ArmGenerator::ArmGenerator(const Mir& mir, const amd::NativeLayout& layout) : mir_(mir), layout_(layout) {
    saves_ = layout.stack_words;
    private_ = saves_ + 8;
    frame_slots_ = private_ + 8;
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

void ArmGenerator::load(std::uint8_t d, Loc l) { arm_emit_ldr_d(asm_, d, base(l.kind), l.index); }

void ArmGenerator::store(std::uint8_t s, Loc l) {
    if (l.kind == LocKind::Param) return asm_.refuse("parameters are read only");
    arm_emit_str_d(asm_, s, base(l.kind), l.index);
}

void ArmGenerator::load_const(std::uint8_t d, std::uint32_t idx) {
    if (idx >= mir_.constants().size()) return asm_.refuse("constant " + std::to_string(idx) + " is not in the table");
    const std::string label = "_const_" + std::to_string(idx) + "_";
    asm_.emit_absolute_label_ref(label, page_base(asm_), arm_fixup_adrp_x0);
    asm_.emit_absolute_label_ref(label, d, arm_fixup_ldr_d_x0);
}

void ArmGenerator::main_prologue() {
    const std::uint32_t gathered = layout_.inputs + layout_.outputs;
    arm_emit_save_frame(asm_);
    asm_.append_u32(kTstX21);
    asm_.emit_relative_label_ref("@main", 0, arm_fixup_b_eq);
    // The gather area (x19); arm_emit_sub_sp ends with mov x24, sp, which
    // the frame block below sets again.
    arm_emit_sub_sp(asm_, ((gathered + 1) & ~1u) * 8 + 16);
    asm_.append_u32(a64::add_imm(xr::x19, xr::sp, 0));
    for (std::uint32_t i = 0; i < gathered; ++i) {
        arm_emit_ldr_x10(asm_, 2 * i);
        asm_.append_u32(0xFC607800u | (xr::x22 << 16) | (xr::x10 << 5) | 0);  // ldr d0, [x10, x22, lsl #3]
        arm_emit_str_d(asm_, 0, xr::x19, i);
    }
    asm_.set_label("@main");
    arm_emit_sub_sp(asm_, ((frame_slots_ + 1) & ~1u) * 8 + 16);
}

void ArmGenerator::save_static_registers(std::span<const std::uint8_t> registers) {
    for (std::uint8_t k : registers) arm_emit_str_d(asm_, 8 + k, xr::x24, save_slot(k));
}

void ArmGenerator::success_epilogue(std::span<const std::uint8_t> registers) {
    asm_.set_label("@success");
    asm_.append_u32(a64::eor_x0);
    asm_.set_label("@epilogue");
    for (std::uint8_t k : registers) arm_emit_ldr_d(asm_, 8 + k, xr::x24, save_slot(k));
}

void ArmGenerator::teardown() {
    asm_.append_u32(kTstX21);
    asm_.emit_relative_label_ref("@done", 0, arm_fixup_b_eq);
    for (std::uint32_t j = 0; j < layout_.outputs; ++j) {
        const std::uint32_t s = layout_.inputs + j;
        arm_emit_ldr_x10(asm_, 2 * s);
        arm_emit_ldr_d(asm_, 0, xr::x19, s);
        asm_.append_u32(0xFC207800u | (xr::x22 << 16) | (xr::x10 << 5) | 0);  // str d0, [x10, x22, lsl #3]
    }
    asm_.set_label("@done");
    arm_emit_restore_frame(asm_);
    asm_.append_u32(a64::eor_x0);
    asm_.append_u32(a64::ret);
}

Status ArmGenerator::finish() {
    arm_pad_code_to_8_bytes(asm_);
    std::vector<std::uint64_t> constants;
    constants.reserve(mir_.constants().size());
    for (double c : mir_.constants()) constants.push_back(std::bit_cast<std::uint64_t>(c));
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

void ArmGenerator::unary(UnaryOp op, std::uint8_t d, std::uint8_t s) {
    auto& a = asm_;
    switch (op) {
        case UnaryOp::Neg: return a.append_u32(op2(kFneg, d, s));
        case UnaryOp::Not: return a.append_u32(op2(kNot, d, s));
        case UnaryOp::Abs: return a.append_u32(op2(kFabs, d, s));
        case UnaryOp::Root:
        case UnaryOp::RealRoot: return a.append_u32(op2(kFsqrt, d, s));
        case UnaryOp::Recip:  // the constant goes to scratch, so s may be d
            a.append_u32(kFmovOne | kS2);
            return a.append_u32(op3(kFdiv, d, kS2, s));
        case UnaryOp::Round: return a.append_u32(op2(kFrinta, d, s));  // halves away from zero
        case UnaryOp::Floor: return a.append_u32(op2(kFrintm, d, s));
        case UnaryOp::Ceiling: return a.append_u32(op2(kFrintp, d, s));
        case UnaryOp::Trunc: return a.append_u32(op2(kFrintz, d, s));
        case UnaryOp::Real:
        case UnaryOp::Conjugate:
            if (d != s) a.append_u32(op2(kFmov, d, s));
            return;
        case UnaryOp::Imaginary:
        case UnaryOp::TimesI:
        case UnaryOp::TimesNegI: return a.append_u32(kMoviZero | d);
        case UnaryOp::Half:
            a.append_u32(kFmovHalf | kS2);
            return a.append_u32(op3(kFmul, d, s, kS2));
        case UnaryOp::IsZero: return a.append_u32(op2(kFcmeqZero, d, s));
        case UnaryOp::IsNotZero:
            a.append_u32(op2(kFcmeqZero, d, s));
            return a.append_u32(op2(kNot, d, d));
        case UnaryOp::Sign:  // -0.0 below zero, else +0.0: the mask of x < 0 shifted to the sign bit
            a.append_u32(op2(kFcmltZero, d, s));
            return a.append_u32(op2(kShl63, d, d));
        case UnaryOp::Abs2: return a.append_u32(op3(kFmul, d, s, s));
    }
}

void ArmGenerator::arith(ArithOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
    static constexpr std::uint32_t kOps[] = {kFadd, kFsub, kFmul, kFdiv};
    asm_.append_u32(op3(kOps[static_cast<int>(op)], d, a, b));
}

void ArmGenerator::binary(BinaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
    auto& as = asm_;
    switch (op) {
        case BinaryOp::Plus: return arith(ArithOp::Plus, d, a, b);
        case BinaryOp::Minus: return arith(ArithOp::Minus, d, a, b);
        case BinaryOp::Times: return arith(ArithOp::Times, d, a, b);
        case BinaryOp::Divide: return arith(ArithOp::Divide, d, a, b);
        case BinaryOp::GreaterThan: return as.append_u32(op3(kFcmgt, d, a, b));
        case BinaryOp::GreaterThanEqual: return as.append_u32(op3(kFcmge, d, a, b));
        case BinaryOp::LittleThan: return as.append_u32(op3(kFcmgt, d, b, a));
        case BinaryOp::LittleThanEqual: return as.append_u32(op3(kFcmge, d, b, a));
        case BinaryOp::Equal: return as.append_u32(op3(kFcmeq, d, a, b));
        case BinaryOp::NotEqual:  // unordered compares unequal
            as.append_u32(op3(kFcmeq, d, a, b));
            return as.append_u32(op2(kNot, d, d));
        case BinaryOp::And: return as.append_u32(op3(kAnd, d, a, b));
        case BinaryOp::AndNot: return as.append_u32(op3(kBic, d, b, a));  // (not a) and b
        case BinaryOp::Or: return as.append_u32(op3(kOrr, d, a, b));
        case BinaryOp::Xor: return as.append_u32(op3(kEor, d, a, b));
        case BinaryOp::Complex:
            if (d != a) as.append_u32(op2(kFmov, d, a));
            return;
    }
}

// Sums, differences and products compute both parts into scratch before
// either destination is written, so destinations may alias any operand.
// The quotient is Smith's, step for step as the interpreter computes it:
// the operands go to private slots first and the comparison's flags choose
// the branch (no floating-point arithmetic changes them).
void ArmGenerator::complex_binary(const mir::ComplexBinary& c) {
    const std::uint8_t dr = r(c.dst_re), di = r(c.dst_im), a = r(c.a_re), b = r(c.a_im), cr = r(c.b_re),
                       d = r(c.b_im);
    auto& as = asm_;
    switch (c.op) {
        case ArithOp::Plus:
        case ArithOp::Minus:
            arith(c.op, kS1, a, cr);
            arith(c.op, kS2, b, d);
            break;
        case ArithOp::Times:
            as.append_u32(op3(kFmul, kS1, a, cr));
            as.append_u32(op3(kFmul, kS2, b, d));
            as.append_u32(op3(kFsub, kS1, kS1, kS2));  // a c - b d
            as.append_u32(op3(kFmul, kS2, a, d));
            as.append_u32(op3(kFmul, kS0, b, cr));
            as.append_u32(op3(kFadd, kS2, kS2, kS0));  // a d + b c
            break;
        case ArithOp::Divide: {
            const auto st = [&](std::uint8_t reg, std::uint32_t k) { arm_emit_str_d(as, reg, xr::x24, private_slot(k)); };
            const auto ld = [&](std::uint8_t reg, std::uint32_t k) { arm_emit_ldr_d(as, reg, xr::x24, private_slot(k)); };
            enum : std::uint32_t { A, B, C, D, P, Q, X, Y };
            st(a, A), st(b, B), st(cr, C), st(d, D);
            ld(kS0, D), as.append_u32(op2(kFabs, kS0, kS0));
            ld(kS1, C), as.append_u32(op2(kFabs, kS1, kS1));
            as.append_u32(op3(kFcmp, 0, kS0, kS1));  // m: |d| <= |c| (LS; false when unordered)
            ld(kS0, C), ld(kS1, D);
            as.append_u32(fcsel(kS2, kS0, kS1, kCondLs)), st(kS2, P);
            as.append_u32(fcsel(kS2, kS1, kS0, kCondLs)), st(kS2, Q);
            ld(kS0, A), ld(kS1, B);
            as.append_u32(fcsel(kS2, kS0, kS1, kCondLs)), st(kS2, X);
            as.append_u32(fcsel(kS2, kS1, kS0, kCondLs)), st(kS2, Y);
            ld(kS0, Q), ld(kS1, P);
            as.append_u32(op3(kFdiv, kS2, kS0, kS1));  // ratio = q / p
            as.append_u32(op3(kFmul, kS0, kS0, kS2));
            as.append_u32(op3(kFadd, kS0, kS0, kS1));  // denom = q ratio + p
            st(kS0, P);
            ld(kS1, Y), as.append_u32(op3(kFmul, kS1, kS1, kS2));
            ld(kS0, X), as.append_u32(op3(kFadd, kS1, kS1, kS0));  // y ratio + x
            ld(kS0, P), as.append_u32(op3(kFdiv, kS1, kS1, kS0));
            st(kS1, Q);                                 // re
            ld(kS0, X), as.append_u32(op3(kFmul, kS0, kS0, kS2));  // u = x ratio
            ld(kS1, Y);
            as.append_u32(op3(kFsub, kS2, kS1, kS0));  // y - u
            as.append_u32(op3(kFsub, kS0, kS0, kS1));  // u - y
            as.append_u32(fcsel(kS2, kS2, kS0, kCondLs));
            ld(kS0, P), as.append_u32(op3(kFdiv, kS2, kS2, kS0));  // im
            ld(kS1, Q);
            break;
        }
    }
    as.append_u32(op2(kFmov, dr, kS1));
    as.append_u32(op2(kFmov, di, kS2));
}

// Jumps when the condition is non-zero (is_else, NaN included) or zero;
// a conditional branch over an unconditional one keeps the 26-bit reach.
void ArmGenerator::branch_if(const mir::BranchIf& b) {
    asm_.append_u32(op2(kFcmpZero, 0, r(b.cond)));
    const std::string skip = ".L" + std::to_string(local_labels_++);
    asm_.emit_relative_label_ref(skip, 0, b.is_else ? arm_fixup_b_eq : arm_fixup_b_ne);
    asm_.emit_relative_label_ref("L:" + b.label, 0, arm_fixup_b);
    asm_.set_label(skip);
}

Status ArmGenerator::call(const mir::Call& c) {
    const Func f = CORVESTA_TRY(mir_.find_function(c.name));
    if (f.kind != FuncKind::Real1 && f.kind != FuncKind::Real2)
        return fail(CorvestaError::internal("the aarch64 scalar form does not call " + c.name +
                                            ": only real functions of one or two arguments"));
    bool known = false;
    for (const auto& entry : functions_) known = known || entry.first == c.name;
    if (!known) functions_.emplace_back(c.name, f);
    const std::string label = "_func_" + c.name + "_";
    asm_.emit_absolute_label_ref(label, page_base(asm_) | xr::x9, arm_fixup_adrp);
    asm_.emit_absolute_label_ref(label, xr::x9, arm_fixup_ldr_x);
    asm_.append_u32(kBlrX9);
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
                const std::uint8_t d = r(i.dst), s = r(i.src);
                if (d != s) asm_.append_u32(op2(kFmov, d, s));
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
                return call(i);
            } else if constexpr (std::is_same_v<T, Ternary>) {
                static constexpr std::uint32_t kOps[] = {0x1F400000u, 0x1F608000u, 0x1F408000u, 0x1F600000u};
                asm_.append_u32(fused(kOps[static_cast<int>(i.op)], r(i.dst), r(i.s1), r(i.s2), r(i.s3)));
            } else if constexpr (std::is_same_v<T, IfElse>) {
                load(kS2, i.cond);
                asm_.append_u32(op2(kFcmpZero, 0, kS2));
                asm_.append_u32(fcsel(r(i.dst), r(i.s1), r(i.s2), kCondNe));
            } else if constexpr (std::is_same_v<T, Label>) {
                asm_.set_label("L:" + i.name);
            } else if constexpr (std::is_same_v<T, Goto>) {
                asm_.emit_relative_label_ref("L:" + i.label, 0, arm_fixup_b);
            } else if constexpr (std::is_same_v<T, BranchIf>) {
                branch_if(i);
            } else if constexpr (std::is_same_v<T, LoadMath>) {
                load(kS2, i.loc);
                arith(i.op, r(i.dst), r(i.s1), kS2);
            } else if constexpr (std::is_same_v<T, LoadConstMath>) {
                load_const(kS2, i.idx);
                arith(i.op, r(i.dst), r(i.s1), kS2);
            } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                complex_binary(i);
            } else {
                return fail(CorvestaError::internal("the aarch64 scalar form does not pass argument lists yet"));
            }
            return asm_.status();
        },
        ins);
}

Status ArmGenerator::emit_body(std::span<const mir::Instruction> program) {
    for (const auto& ins : program) CORVESTA_TRY(instruction(ins));
    return asm_.status();
}

Result<std::vector<std::uint8_t>> generate_arm(const Mir& mir, const amd::NativeLayout& layout) {
    const auto program = CORVESTA_TRY(decode_program(mir.bytecode()));
    const amd::NativeLayout frame = CORVESTA_TRY(checked_native_frame(program, layout));
    std::vector<std::uint8_t> saved;  // k for callee-saved d(8 + k), in first-use order
    std::uint32_t seen = 0;
    for (const auto& ins : program) {
        for (const Reg& reg : mir::registers(ins))
            if (reg.is_gen() && callee_saved(reg.index) && (seen & (1u << (reg.index - 19))) == 0) {
                seen |= 1u << (reg.index - 19);
                saved.push_back(static_cast<std::uint8_t>(reg.index - 19));
            }
    }
    ArmGenerator g(mir, frame);
    g.main_prologue();
    g.save_static_registers(saved);
    CORVESTA_TRY(g.emit_body(program));
    g.success_epilogue(saved);
    g.teardown();
    CORVESTA_TRY(g.finish());
    return g.assembler().code();
}

}  // namespace corvesta::jit::arm
