// The aarch64 complex form: a complex program (every register and location
// a complex binary64 value) with one value per q register, real part in
// lane 0, imaginary part in lane 1; a location is two consecutive words.
//
// What the form computes is what the complex lowering's real-pair program
// computes, bit for bit, so that its kernels and the lowered ones (the
// two-lane form, the fast function, the interpreter) agree: the operations
// that are the same arithmetic part by part act on whole q registers; the
// product is the lowering's (ar br - ai bi, ar bi + ai br), each product
// rounded; everything else (the scaled quotient, reciprocal, modulus and
// square root, comparisons, calls, fused and masked operations) and any
// instruction with an operand the lowering holds as real is lowered on its
// own and emitted on the scalar form's register map, its registers staged
// through a save area of the frame. The square root, long when lowered, is
// emitted once as the subroutine "@complex_root" and called.

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "jit/arm/a64_codegen.hpp"
#include "jit/complex_lowering.hpp"
#include "jit/native_frame.hpp"

namespace corvesta::jit::arm {

// The scalar form's encodings, the save area of the staged operations and
// the walk of whole complex values.
const ArmGenerator::FormEncoding ArmGenerator::kComplexEncoding = {
    .unit_words = 1,
    .column = &FpOpInfo::scalar,
    .lanes_may_disagree = false,
    .calls_whole = true,
    .fast_entry = true,
    .points_entry = false,
    .save_area = true,
    .unit_load = &ArmGenerator::scalar_unit_load,
    .unit_store = &ArmGenerator::scalar_unit_store,
    .unit_load_indexed = &ArmGenerator::scalar_unit_load_indexed,
    .copy = &ArmGenerator::scalar_copy,
    .constant = &ArmGenerator::scalar_constant,
    .shared_param = nullptr,
    .column_gather = &ArmGenerator::scalar_column_gather,
    .column_scatter = &ArmGenerator::scalar_column_scatter,
    .points_prologue = nullptr,
    .points_teardown = nullptr,
    .ternary = &ArmGenerator::scalar_ternary,
    .branch = &ArmGenerator::scalar_branch,
    .call_real = &ArmGenerator::scalar_call_real,
    .call_complex = &ArmGenerator::scalar_call_complex,
    .walk = &ArmGenerator::emit_complex_body,
};

namespace {

// v0 .. v28: the registers a program's values live in.
constexpr std::uint8_t kProgramRegisters = 29;

// An instruction of the mnemonic table on whole q registers (both parts),
// and one on the real parts alone (d registers).
constexpr std::uint32_t v3(FpOp op, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
    return fp_word(fp_info(op).vector, d, n, m);
}
constexpr std::uint32_t d3(FpOp op, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
    return fp_word(fp_info(op).scalar, d, n, m);
}
constexpr std::uint32_t dup_lane(std::uint32_t d, std::uint32_t n, std::uint32_t lane) {  // dup vd.2d, vn.d[lane]
    return 0x4E080400u | (lane << 20) | (n << 5) | d;
}
constexpr std::uint32_t ext8(std::uint32_t d, std::uint32_t n, std::uint32_t m) {  // ext vd.16b, vn, vm, #8
    return 0x6E000000u | (m << 16) | (8u << 11) | (n << 5) | d;
}
constexpr std::uint32_t ins_lane0(std::uint32_t d, std::uint32_t n) {
    return 0x6E080400u | (n << 5) | d;
}  // ins vd.d[0], vn.d[0]
constexpr std::uint32_t ins_zero_lane1(std::uint32_t d) { return 0x4E181C00u | (31u << 5) | d; }  // ins vd.d[1], xzr

// The register class of the lowering's realness flags.
std::uint32_t realness_class(Reg reg) noexcept {
    switch (reg.kind) {
        case RegKind::Ret:
        case RegKind::Left: return 0;
        case RegKind::Temp:
        case RegKind::Right: return 1;
        case RegKind::Gen: return reg.index < 30 ? reg.index + 2u : 31u;
        case RegKind::Static: break;
    }
    return 31;
}

// `ins` with its general registers renumbered Gen(0), Gen(1), ... in
// order of appearance (the same register, the same number).
mir::Instruction renumbered(mir::Instruction ins) {
    std::vector<std::uint32_t> seen;
    const auto map = [&](Reg& reg) {
        if (reg.kind != RegKind::Gen) return;
        auto it = std::ranges::find(seen, reg.index);
        if (it == seen.end()) it = seen.insert(seen.end(), reg.index);
        reg = Reg::Gen(static_cast<std::uint8_t>(it - seen.begin()));
    };
    std::visit(
        [&](auto& i) {
            if constexpr (requires { i.dst; }) map(i.dst);
            if constexpr (requires { i.src; }) map(i.src);
            if constexpr (requires { i.s1; }) map(i.s1);
            if constexpr (requires { i.s2; }) map(i.s2);
            if constexpr (requires { i.s3; }) map(i.s3);
            if constexpr (requires { i.cond; }) {
                if constexpr (std::is_same_v<std::decay_t<decltype(i.cond)>, Reg>) map(i.cond);
            }
        },
        ins);
    return ins;
}

}  // namespace

void ArmGenerator::q_access(bool store, std::uint8_t t, std::uint8_t b, std::uint32_t word) {
    if (word % 2 == 0) return store ? arm_emit_str_q(asm_, t, b, word / 2) : arm_emit_ldr_q(asm_, t, b, word / 2);
    if (8ull * word < 4096) {
        asm_.append_u32(a64::add_imm(xr::x9, b, 8 * word));
    } else {
        asm_.append_u32(a64::movz(xr::x9, word & 0xffff));
        if (word > 0xffff) asm_.append_u32(a64::movk(xr::x9, word >> 16, 1));
        asm_.append_u32(0x8B000000u | (xr::x9 << 16) | (3u << 10) | (b << 5) | xr::x9);  // add x9, b, x9, lsl #3
    }
    asm_.append_u32((store ? 0x3D800000u : 0x3DC00000u) | (xr::x9 << 5) | t);  // str / ldr q, [x9]
}

void ArmGenerator::materialise_real(std::uint32_t real) {
    for (std::uint32_t c = 0; c < 29; ++c) {
        if (((real >> c) & 1u) == 0) continue;
        const std::uint8_t m = c < 2 ? static_cast<std::uint8_t>(c) : arm_gen_register(c - 2);
        asm_.append_u32(ins_zero_lane1(m));
    }
}

Status ArmGenerator::emit_complex_body(std::span<const mir::Instruction> program) {
    const std::vector<std::uint32_t> realness = CORVESTA_TRY(complex_realness(mir_, {}));
    if (realness.size() != program.size())
        return fail_internal("the complex program changed while its realness was traced");
    for (std::size_t k = 0; k < program.size(); ++k) {
        CORVESTA_TRY(emit_complex(program[k], realness[k]));
        CORVESTA_TRY(asm_.status());
    }
    return asm_.status();
}

Status ArmGenerator::emit_complex(const mir::Instruction& ins, std::uint32_t real) {
    using namespace mir;
    const auto is_real = [&](Reg reg) { return ((real >> realness_class(reg)) & 1u) != 0; };
    const auto qcopy = [&](std::uint8_t d, std::uint8_t s) {
        if (d != s) asm_.append_u32(v3(FpOp::Orr, d, s, s));
    };
    // Control flow, as in the scalar form; paths meet at labels with whole
    // pairs, as in the lowering.
    if (std::holds_alternative<Nop>(ins) || std::holds_alternative<End>(ins)) return instruction(ins);
    if (std::holds_alternative<Label>(ins) || std::holds_alternative<Goto>(ins) ||
        std::holds_alternative<BranchIf>(ins)) {
        materialise_real(real);
        return instruction(ins);  // a branch tests lane 0, the real part
    }
    if (const auto* i = std::get_if<Load>(&ins)) {
        q_access(false, r(i->dst), base(i->loc.kind), i->loc.index);
        return {};
    }
    if (const auto* i = std::get_if<Save>(&ins)) {
        if (i->loc.kind == LocKind::Param) return fail_internal("internal error: entered unreachable code");
        if (is_real(i->src)) materialise_real(1u << realness_class(i->src));
        q_access(true, r(i->src), base(i->loc.kind), i->loc.index);
        return {};
    }
    if (const auto* i = std::get_if<Mov>(&ins)) {  // a real value moves with its flag
        qcopy(r(i->dst), r(i->src));
        return {};
    }
    if (const auto* i = std::get_if<Call>(&ins)) {
        // The lowering gives the registers a call passes their zero
        // imaginary parts: Ret always, Temp as the second argument of a
        // complex function.
        std::uint32_t args = real & 1u;
        if (i->num_args == 2)
            if (const auto f = mir_.find_function(i->name);
                f && (f->kind == FuncKind::Complex1 || f->kind == FuncKind::Complex2))
                args |= real & 2u;
        if (args != 0) materialise_real(args);
        if (i->num_args != 0) return complex_by_lowering(ins, 0);
        return instruction(ins);  // a subroutine of the program
    }
    if (std::holds_alternative<LoadArgs>(ins) || std::holds_alternative<SaveArgs>(ins))
        return fail_internal("argument lists are not compiled in the aarch64 complex form");
    if (std::holds_alternative<LoadComplex>(ins) || std::holds_alternative<SaveComplex>(ins) ||
        std::holds_alternative<ComplexBinary>(ins))
        return fail_internal("register-pair instructions are not part of a complex program");
    if (std::ranges::any_of(registers(ins), is_real)) return complex_by_lowering(ins, real);
    if (const auto* i = std::get_if<LoadConst>(&ins)) {
        load_const(r(i->dst), i->idx);  // ldr d clears lane 1: (value, +0.0)
        return {};
    }
    if (const auto* i = std::get_if<Unary>(&ins)) {
        const std::uint8_t d = r(i->dst), a = r(i->s1);
        switch (i->op) {
            case UnaryOp::Neg: asm_.append_u32(v3(FpOp::Fneg, d, a, 0)); return {};
            case UnaryOp::Not: asm_.append_u32(v3(FpOp::Not, d, a, 0)); return {};
            case UnaryOp::Floor: asm_.append_u32(v3(FpOp::Frintm, d, a, 0)); return {};
            case UnaryOp::Ceiling: asm_.append_u32(v3(FpOp::Frintp, d, a, 0)); return {};
            case UnaryOp::Trunc: asm_.append_u32(v3(FpOp::Frintz, d, a, 0)); return {};
            case UnaryOp::Half:
                asm_.append_u32(v3(FpOp::FmovHalf, kS2, 0, 0));
                asm_.append_u32(v3(FpOp::Fmul, d, a, kS2));
                return {};
            case UnaryOp::Root: complex_root(d, a); return asm_.status();
            default: return complex_by_lowering(ins, 0);
        }
    }
    if (const auto* i = std::get_if<Binary>(&ins)) {
        const std::uint8_t d = r(i->dst), a = r(i->s1), b = r(i->s2);
        switch (i->op) {
            case BinaryOp::Plus: asm_.append_u32(v3(FpOp::Fadd, d, a, b)); return {};
            case BinaryOp::Minus: asm_.append_u32(v3(FpOp::Fsub, d, a, b)); return {};
            case BinaryOp::And: asm_.append_u32(v3(FpOp::And, d, a, b)); return {};
            case BinaryOp::AndNot: asm_.append_u32(v3(FpOp::Bic, d, b, a)); return {};  // (not a) and b
            case BinaryOp::Or: asm_.append_u32(v3(FpOp::Orr, d, a, b)); return {};
            case BinaryOp::Xor: asm_.append_u32(v3(FpOp::Eor, d, a, b)); return {};
            case BinaryOp::Times:
                // Both parts in scratch before the destination is written,
                // so it may be an operand.
                asm_.append_u32(dup_lane(kS0, a, 0));
                asm_.append_u32(v3(FpOp::Fmul, kS0, kS0, b));  // (ar br, ar bi)
                asm_.append_u32(dup_lane(kS1, a, 1));
                asm_.append_u32(v3(FpOp::Fmul, kS1, kS1, b));  // (ai br, ai bi)
                asm_.append_u32(ext8(kS1, kS1, kS1));      // (ai bi, ai br)
                asm_.append_u32(v3(FpOp::Fadd, kS2, kS0, kS1));  // lane 1: ar bi + ai br
                asm_.append_u32(d3(FpOp::Fsub, kS0, kS0, kS1));   // ar br - ai bi
                asm_.append_u32(ins_lane0(kS2, kS0));
                qcopy(d, kS2);
                return {};
            default: return complex_by_lowering(ins, 0);
        }
    }
    return complex_by_lowering(ins, 0);
}

// v31 := sqrt(v31) by the subroutine; the destination written last.
void ArmGenerator::complex_root(std::uint8_t d, std::uint8_t a) {
    if (a != kS2) asm_.append_u32(v3(FpOp::Orr, kS2, a, a));
    arm_emit_call_label(asm_, "@complex_root");
    if (!asm_.has_label("@complex_root")) {
        asm_.emit_relative_label_ref("@jump_over_complex_root", 0, arm_fixup_b);
        asm_.set_label("@complex_root");
        const Status body = complex_by_lowering(mir::Unary{UnaryOp::Root, Reg::Gen(0), Reg::Gen(0)}, 0, kS2);
        if (!body) return asm_.refuse(body.error().message);
        asm_.append_u32(a64::ret);
        asm_.set_label("@jump_over_complex_root");
    }
    if (d != kS2) asm_.append_u32(v3(FpOp::Orr, d, kS2, kS2));
}

Status ArmGenerator::complex_by_lowering(const mir::Instruction& ins, std::uint32_t real,
                                         std::optional<std::uint8_t> scratch) {
    using namespace mir;
    const auto machine = [&](Reg reg) { return scratch ? *scratch : r(reg); };
    const auto stack_of = [&](Reg reg) { return Loc::Stack(save_slot(machine(reg))); };
    const Instruction renamed = renumbered(ins);
    std::vector<Reg> named = registers(ins), staged_named = registers(renamed);
    std::optional<Reg> dst, staged_dst;
    const auto destination = [](const Instruction& i) {
        std::optional<Reg> d;
        std::visit(
            [&](const auto& x) {
                if constexpr (requires { x.dst; }) d = x.dst;
            },
            i);
        return d;
    };
    dst = destination(ins);
    staged_dst = destination(renamed);
    if (std::holds_alternative<Call>(ins)) {
        for (Reg reg : {Reg::Left, Reg::Right}) {
            named.push_back(reg);
            staged_named.push_back(reg);
        }
        dst = staged_dst = Reg::Ret;
    }
    CORVESTA_TRY(asm_.status());
    // The staged instruction: its registers from their save slots, the
    // instruction, its result back to its slot.
    Mir staged(mir_.config());
    staged.constants() = mir_.constants();
    std::vector<Reg> loaded;
    for (std::size_t k = 0; k < named.size(); ++k) {
        if (std::ranges::find(loaded, staged_named[k]) != loaded.end()) continue;
        loaded.push_back(staged_named[k]);
        CORVESTA_TRY(staged.encode_instruction(Load{staged_named[k], stack_of(named[k])}));
    }
    CORVESTA_TRY(staged.encode_instruction(renamed));
    if (dst) CORVESTA_TRY(staged.encode_instruction(Save{*staged_dst, stack_of(*dst)}));
    CORVESTA_TRY(staged.encode_instruction(End{}));
    CORVESTA_TRY(asm_.status());
    // Real operands are staged as one real word, as the lowering holds them.
    std::unordered_set<Loc, LocHash> real_slots;
    for (const Reg& reg : named)
        if (((real >> realness_class(reg)) & 1u) != 0) real_slots.insert(stack_of(reg));
    const Mir lowered = CORVESTA_TRY(lower_complex(staged, real_slots));
    auto program = CORVESTA_TRY(decode_program(lowered.bytecode()));
    if (!program.empty() && std::holds_alternative<End>(program.back())) program.pop_back();
    // The machine registers the lowered code writes on the scalar map (a
    // call: all of them) and the staged ones go to the save area before it
    // and come back after it, the destination with its result.
    std::uint32_t touched = 0;
    for (const Instruction& i : program) {
        if (std::holds_alternative<Call>(i)) touched = (1u << kProgramRegisters) - 1;
        for (const Reg& reg : registers(i))
            if (const std::uint8_t m = r(reg); m < kProgramRegisters) touched |= 1u << m;
    }
    std::uint32_t staged_regs = 0;
    for (const Reg& reg : named)
        if (const std::uint8_t m = machine(reg); m < kProgramRegisters) staged_regs |= 1u << m;
    const std::uint32_t result = dst && machine(*dst) < kProgramRegisters ? 1u << machine(*dst) : 0u;
    for (std::uint8_t k = 0; k < kProgramRegisters; ++k)
        if (((touched | staged_regs) >> k) & 1u) q_access(true, k, xr::x24, save_slot(k));
    if (scratch) q_access(true, *scratch, xr::x24, save_slot(*scratch));
    snippet_constants_ = &lowered.constants();
    const Status body = walk_general(program);  // on the scalar form's map, not the complex dispatch
    snippet_constants_ = nullptr;
    CORVESTA_TRY(body);
    for (std::uint8_t k = 0; k < kProgramRegisters; ++k)
        if (((touched | result) >> k) & 1u) q_access(false, k, xr::x24, save_slot(k));
    if (scratch) q_access(false, *scratch, xr::x24, save_slot(*scratch));
    return asm_.status();
}

Result<std::vector<std::uint8_t>> generate_arm_complex_form(const Mir& mir, const NativeLayout& layout) {
    if (!mir.is_complex()) return fail_invalid_argument("the complex form compiles complex programs");
    const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
    const std::vector<mir::Instruction>& program = *decoded;
    // Every location is two words: the frame check sees each as a pair.
    std::vector<mir::Instruction> pairs;
    for (const mir::Instruction& ins : program) {
        if (std::holds_alternative<mir::LoadArgs>(ins) || std::holds_alternative<mir::SaveArgs>(ins))
            return generate_arm_complex(mir, {}, layout, ArmForm::Scalar);
        for (const Loc& l : touched_locations(ins)) pairs.emplace_back(mir::LoadComplex{Reg::Ret, Reg::Ret, l});
        pairs.push_back(ins);
    }
    NativeLayout frame = CORVESTA_TRY(checked_native_frame(pairs, layout));
    // The staged operations use frame words 0 to 5 as the lowering does.
    frame.stack_words = std::max<std::uint32_t>(frame.stack_words, 6);
    frame = CORVESTA_TRY(widened_for_self_calls(mir, program, frame));
    CORVESTA_TRY(check_stack_limit(frame, 8, false, mir.config().stack_limit));
    // The staged operations reach registers the program does not name: all
    // of d8-d15 are kept for the caller.
    const std::vector<std::uint8_t> saved = {0, 1, 2, 3, 4, 5, 6, 7};
    ArmGenerator g(ArmForm::Complex, mir, frame);
    g.set_subroutines(uses_subroutines(program));
    g.main_prologue();
    g.save_static_registers(saved);
    CORVESTA_TRY(g.emit_body(program));
    g.success_epilogue(saved);
    g.teardown();
    CORVESTA_TRY(g.finish());
    return g.assembler().code();
}

}  // namespace corvesta::jit::arm
