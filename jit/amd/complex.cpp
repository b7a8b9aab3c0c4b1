// The complex form of the x86-64 generator: a complex program's values
// kept whole in one xmm register each (real part in lane 0), its complex
// functions called through a two-word cell, and the operations it runs as
// the complex lowering writes them so that its bits agree with the lowered
// program's SIMD lanes.
#include "jit/amd/codegen.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "jit/complex_lowering.hpp"

namespace corvesta::jit::amd {

// The general registers follow the fixed ones and the two registers of a
// staged operation's operands: 12 of them from register 4. Four slots past
// the private eight are the save area of the staged operations (16
// registers of 16 bytes).
const X86Generator::RegisterMap X86Generator::kComplexMap = {
    .first = 4,
    .count = 12,
    .name = "complex",
    .private_slots = 12,
    .walk = &X86Generator::walk_complex,
    .load_args = &X86Generator::complex_load_args,
    .save_args = &X86Generator::complex_save_args,
};

Status X86Generator::walk_complex(std::span<const mir::Instruction> program, const Labels& labels) {
    labels_ = &labels;  // the subroutine calls of staged operations reach these
    // The lowering's realness flags (the staged snippets it emits on the
    // general map have none).
    const std::vector<std::uint32_t> realness = CORVESTA_TRY(complex_realness(mir_, {}));
    if (realness.size() != program.size())
        return fail_internal("the complex program changed while its realness was traced");
    for (std::size_t k = 0; k < program.size(); ++k) {
        const mir::Instruction& ins = program[k];
        const std::uint32_t real = realness[k];
        if (k + 1 < program.size() && paired_load_times(ins, program[k + 1], real, realness[k + 1])) {
            ++k;
            if (asm_.error()) return fail_internal(*asm_.error());
            continue;
        }
        const bool control = std::holds_alternative<mir::Label>(ins) || std::holds_alternative<mir::Goto>(ins) ||
                             std::holds_alternative<mir::BranchIf>(ins);
        if (control) {
            // Paths meet at labels with whole pairs, as in the lowering.
            if (real != 0) materialise_real(real);
            CORVESTA_TRY(emit_instruction(ins, labels));
        } else if (!std::holds_alternative<mir::Nop>(ins) && !std::holds_alternative<mir::End>(ins)) {
            CORVESTA_TRY(emit_complex(ins, real));
        }
        if (asm_.error()) return fail_internal(*asm_.error());
    }
    return {};
}

// A complex function: its operand in registers 0 and 1 (re, im), the result
// written through rdi into a two-word cell (slot 4), which for two operands
// first holds the second one (registers 2 and 3); the result comes back in
// registers 0 and 1. Vector forms call once per lane from slots 0 to 3.
Status X86Generator::call_complex(const std::string& cell, bool two) {
    const auto cell_at = static_cast<std::int32_t>(private_ + 256);
    const MemOperand re_cell = MemOperand::at(gp::rbx, cell_at), im_cell = MemOperand::at(gp::rbx, cell_at + 8);
    if (lanes_ == 1) {
        if (two) {
            v_lane_store(re_cell, 2);
            v_lane_store(im_cell, 3);
        }
        enc_.gp(X86Op::LeaR64, gp::rdi, MemOperand::at(gp::rbx, cell_at));
        clear_upper_state();
        enc_.gp(X86Op::CallRm, MemOperand::rip(cell));
        v_lane_load(0, re_cell);
        v_lane_load(1, im_cell);
        return {};
    }
    v_store(slot(2), 0);
    v_store(slot(3), 1);
    if (two) {
        v_store(slot(0), 2);
        v_store(slot(1), 3);
    }
    enc_.vzeroupper();
    for (unsigned l = 0; l < lanes_; ++l) {
        auto lane = [&](int k) {
            return MemOperand::at(gp::rbx, static_cast<std::int32_t>(private_ + 64 * k + 8 * l));
        };
        if (two) {
            v_lane_load(0, lane(0));
            v_lane_store(re_cell, 0);
            v_lane_load(0, lane(1));
            v_lane_store(im_cell, 0);
        }
        v_lane_load(0, lane(2));
        v_lane_load(1, lane(3));
        enc_.gp(X86Op::LeaR64, gp::rdi, MemOperand::at(gp::rbx, cell_at));
        enc_.gp(X86Op::CallRm, MemOperand::rip(cell));
        v_lane_load(0, re_cell);
        v_lane_store(lane(2), 0);
        v_lane_load(0, im_cell);
        v_lane_store(lane(3), 0);
    }
    v_load(0, slot(2));
    v_load(1, slot(3));
    return {};
}

// --- complex form ----------------------------------------------------------------

std::uint32_t X86Generator::realness_class(Reg reg) noexcept {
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

void X86Generator::materialise_real(std::uint32_t real) {
    // As `real` does it: xmm2 (the form's scratch) zeroed, then
    // vunpcklpd m, m, xmm2 gives (re, +0.0).
    bool zeroed = false;
    for (std::uint32_t c = 0; c < 14; ++c) {
        if (((real >> c) & 1u) == 0) continue;
        if (!zeroed) c_packed(X86Op::Xor, 2, 2, std::uint8_t{2});
        zeroed = true;
        const auto m = static_cast<std::uint8_t>(c < 2 ? c : c + 2);
        c_packed(X86Op::UnpackLow, m, m, std::uint8_t{2});
    }
}

bool X86Generator::paired_load_times(const mir::Instruction& first, const mir::Instruction& second,
                                     std::uint32_t first_real, std::uint32_t second_real) {
    using namespace mir;
    if ((mir_.config().options & kOptParallelMul) == 0) return false;
    const auto* m1 = std::get_if<LoadMath>(&first);
    const auto* m2 = std::get_if<LoadMath>(&second);
    if (m1 == nullptr || m2 == nullptr || m1->op != ArithOp::Times || m2->op != ArithOp::Times) return false;
    // A real factor scales part by part (the lowering's way), which the
    // paired product does not.
    if (((first_real >> realness_class(m1->s1)) & 1u) != 0 || ((second_real >> realness_class(m2->s1)) & 1u) != 0)
        return false;
    const std::uint8_t d1 = r(m1->dst), a1 = r(m1->s1), d2 = r(m2->dst), a2 = r(m2->s1);
    // The first product's destination would be written before the second
    // factor is read, or a factor in Temp before the operands are loaded
    // there: the two products then run one after the other.
    if (d1 == a2 || a1 == 1 || a2 == 1) return false;
    c_load(1, loc_mem(m1->loc));                                     // ymm1 = M1 | M2
    enc_.vex(true, Pp::P66, X86Op::Insert128, 1, 1, loc_mem(m2->loc), 1);    // vinsertf128 ymm1, ymm1, M2, 1
    enc_.vex(true, Pp::P66, X86Op::Insert128, a1, a1, std::uint8_t{a2}, 1);  // ymm(a1) = a1 | a2
    enc_.vex(true, Pp::P66, X86Op::UnpackLow, 2, a1, std::uint8_t{a1});      // (ar, ar | a2r, a2r)
    enc_.vex(true, Pp::P66, X86Op::UnpackHigh, 3, a1, std::uint8_t{a1});      // (ai, ai | a2i, a2i)
    enc_.vex(true, Pp::P66, X86Op::Mul, 2, 2, std::uint8_t{1});
    enc_.vex(true, Pp::P66, X86Op::Mul, 3, 3, std::uint8_t{1});
    enc_.vex(true, Pp::P66, X86Op::Shuffle, 3, 3, std::uint8_t{3}, 5);     // swap within each half
    enc_.vex(true, Pp::P66, X86Op::AddSub, d1, 2, std::uint8_t{3});       // vaddsubpd ymm(d1)
    enc_.vex(true, Pp::P66, X86Op::Extract128, d1, 0, std::uint8_t{d2}, 1);   // vextractf128 d2, ymm(d1), 1
    return true;
}

Status X86Generator::emit_complex(const mir::Instruction& ins, std::uint32_t real) {
    using namespace mir;
    const auto is_real = [&](Reg reg) { return ((real >> realness_class(reg)) & 1u) != 0; };
    if (const auto* i = std::get_if<Load>(&ins)) {
        c_load(r(i->dst), loc_mem(i->loc));
        return {};
    }
    if (const auto* i = std::get_if<Save>(&ins)) {
        if (i->loc.kind == LocKind::Param) return fail_internal("internal error: entered unreachable code");
        if (is_real(i->src)) materialise_real(1u << realness_class(i->src));
        c_store(loc_mem(i->loc), r(i->src));
        return {};
    }
    if (const auto* i = std::get_if<Mov>(&ins)) {  // a real value moves with its flag
        v_mov(r(i->dst), r(i->src));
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
        if (i->num_args != 0) return complex_by_lowering(ins);
    }
    if (std::ranges::any_of(registers(ins), is_real)) return complex_by_lowering(ins, real);
    if (const auto* i = std::get_if<LoadConst>(&ins)) {
        const std::string label = const_label(i->idx);
        v_lane_load(r(i->dst), MemOperand::rip(label));  // (value, +0.0)
        return {};
    }
    if (const auto* i = std::get_if<Unary>(&ins)) {
        const std::uint8_t d = r(i->dst), a = r(i->s1);
        switch (i->op) {
            case UnaryOp::Neg: c_packed(X86Op::Xor, d, a, pool("_minus_zero_")); return {};
            case UnaryOp::Not: c_packed(X86Op::Xor, d, a, pool("_all_ones_")); return {};
            case UnaryOp::Half: c_packed(X86Op::Mul, d, a, pool("_half_")); return {};
            case UnaryOp::Floor: enc_.vex(false, Pp::P66, X86Op::RoundPacked, d, 0, a, 1); return {};
            case UnaryOp::Ceiling: enc_.vex(false, Pp::P66, X86Op::RoundPacked, d, 0, a, 2); return {};
            case UnaryOp::Trunc: enc_.vex(false, Pp::P66, X86Op::RoundPacked, d, 0, a, 3); return {};
            default: return complex_by_lowering(ins);
        }
    }
    if (const auto* i = std::get_if<Binary>(&ins)) {
        const std::uint8_t d = r(i->dst), a = r(i->s1), b = r(i->s2);
        switch (i->op) {
            case BinaryOp::Plus: c_packed(X86Op::Add, d, a, b); return {};
            case BinaryOp::Minus: c_packed(X86Op::Sub, d, a, b); return {};
            case BinaryOp::And: c_packed(X86Op::And, d, a, b); return {};
            case BinaryOp::AndNot: c_packed(X86Op::AndNot, d, a, b); return {};
            case BinaryOp::Or: c_packed(X86Op::Or, d, a, b); return {};
            case BinaryOp::Xor: c_packed(X86Op::Xor, d, a, b); return {};
            case BinaryOp::Times:
                // (ar br - ai bi, ar bi + ai br), each product rounded; the
                // destination is written last, so it may be a source.
                c_packed(X86Op::UnpackLow, 2, a, a);                   // vunpcklpd: (ar, ar)
                c_packed(X86Op::UnpackHigh, 3, a, a);                   // vunpckhpd: (ai, ai)
                c_packed(X86Op::Mul, 2, 2, b);                   // (ar br, ar bi)
                c_packed(X86Op::Mul, 3, 3, b);                   // (ai br, ai bi)
                enc_.vex(false, Pp::P66, X86Op::Shuffle, 3, 3, std::uint8_t{3}, 1);  // vshufpd: (ai bi, ai br)
                enc_.vex(false, Pp::P66, X86Op::AddSub, d, 2, std::uint8_t{3});     // vaddsubpd
                return {};
            default: return complex_by_lowering(ins);
        }
    }
    if (const auto* i = std::get_if<LoadMath>(&ins); i != nullptr && i->op != ArithOp::Divide) {
        const std::uint8_t d = r(i->dst), a = r(i->s1);
        const MemOperand b = loc_mem(i->loc);
        if (i->op == ArithOp::Times) {  // as Times, the operand read from memory
            c_packed(X86Op::UnpackLow, 2, a, a);
            c_packed(X86Op::UnpackHigh, 3, a, a);
            c_packed(X86Op::Mul, 2, 2, b);
            c_packed(X86Op::Mul, 3, 3, b);
            enc_.vex(false, Pp::P66, X86Op::Shuffle, 3, 3, std::uint8_t{3}, 1);
            enc_.vex(false, Pp::P66, X86Op::AddSub, d, 2, std::uint8_t{3});
            return {};
        }
        c_packed(i->op == ArithOp::Plus ? X86Op::Add : X86Op::Sub, d, a, b);
        return {};
    }
    if (const auto* i = std::get_if<LoadConstMath>(&ins)) {
        // A real constant k: the imaginary part is left as it is by a sum or
        // difference, and scaled by a product or quotient, as the lowering
        // treats a real operand.
        const std::string label = const_label(i->idx);
        const std::uint8_t d = r(i->dst), a = r(i->s1);
        switch (i->op) {
            case ArithOp::Plus:  // a - (-k, +0): the imaginary part keeps its sign, -0.0 included
                v_lane_load(2, MemOperand::rip(label));
                v_lane_load(3, pool("_minus_zero_"));
                c_packed(X86Op::Xor, 2, 2, std::uint8_t{3});
                c_packed(X86Op::Sub, d, a, std::uint8_t{2});
                return {};
            case ArithOp::Minus:
                v_lane_load(2, MemOperand::rip(label));
                c_packed(X86Op::Sub, d, a, std::uint8_t{2});
                return {};
            case ArithOp::Times:
            case ArithOp::Divide:
                enc_.vex(false, Pp::F2, X86Op::DuplicateLow, 2, 0, MemOperand::rip(label));  // vmovddup: (k, k)
                c_packed(i->op == ArithOp::Times ? X86Op::Mul : X86Op::Div, d, a, std::uint8_t{2});
                return {};
        }
    }
    if (const auto* i = std::get_if<Call>(&ins); i != nullptr && i->num_args == 0) {
        if (!labels_->contains(i->name)) return fail_internal(fmt::format("label {} not found", i->name));
        call_label(program_label(i->name));
        return {};
    }
    if (const auto* i = std::get_if<LoadArgs>(&ins)) {
        load_args(*i);
        return {};
    }
    if (const auto* i = std::get_if<SaveArgs>(&ins)) {
        save_args(*i);
        return {};
    }
    if (std::holds_alternative<LoadComplex>(ins) || std::holds_alternative<SaveComplex>(ins) ||
        std::holds_alternative<ComplexBinary>(ins))
        return fail_internal("register-pair instructions are not part of a complex program");
    return complex_by_lowering(ins);
}

Status X86Generator::complex_by_lowering(const mir::Instruction& ins, std::uint32_t real) {
    using namespace mir;
    constexpr std::uint8_t kLive[] = {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto slot_of = [&](std::uint8_t machine) {
        return MemOperand::at(gp::rbx, static_cast<std::int32_t>(save_area() + 16 * machine));
    };
    auto stack_of = [&](std::uint8_t machine) {
        return Loc::Stack(static_cast<std::uint32_t>((save_area() + 16 * machine) / 8));
    };
    std::vector<Reg> named = registers(ins);
    std::optional<Reg> dst;
    std::visit(
        [&](const auto& i) {
            if constexpr (requires { i.dst; }) dst = i.dst;
        },
        ins);
    if (std::holds_alternative<Call>(ins)) {
        named.insert(named.end(), {Reg::Left, Reg::Right});
        dst = Reg::Ret;
    }
    if (asm_.error()) return fail_internal(*asm_.error());
    // The staged instruction: its registers from their save slots, the
    // instruction, its result back to its slot.
    Mir staged(mir_.config());
    staged.constants() = mir_.constants();
    for (const Reg& reg : named) CORVESTA_TRY(staged.encode_instruction(Load{reg, stack_of(r(reg))}));
    CORVESTA_TRY(staged.encode_instruction(ins));
    if (dst) CORVESTA_TRY(staged.encode_instruction(Save{*dst, stack_of(r(*dst))}));
    CORVESTA_TRY(staged.encode_instruction(End{}));
    if (asm_.error()) return fail_internal(*asm_.error());
    // Real operands are staged as one real word, as the lowering holds them.
    std::unordered_set<Loc, LocHash> real_slots;
    for (const Reg& reg : named)
        if (((real >> realness_class(reg)) & 1u) != 0) real_slots.insert(stack_of(r(reg)));
    const Mir lowered = CORVESTA_TRY(lower_complex(staged, real_slots));
    const DecodedProgram decoded = CORVESTA_TRY(lowered.decoded());
    const std::vector<mir::Instruction>& program = *decoded;
    // The machine registers the lowered code writes, on the scalar form's
    // map (a call: all of them): those of the complex registers are kept in
    // the save area across it, besides the operands staged there.
    std::uint32_t clobbered = 0;
    for (const mir::Instruction& i : program) {
        if (std::holds_alternative<Call>(i)) clobbered = 0xFFFF;
        for (const Reg& reg : registers(i)) {
            if (reg.kind == RegKind::Ret || reg.kind == RegKind::Left) clobbered |= 1u;
            else if (reg.kind == RegKind::Temp || reg.kind == RegKind::Right) clobbered |= 2u;
            else if (reg.kind == RegKind::Gen && reg.index < 14) clobbered |= 1u << (reg.index + 2);
        }
    }
    std::uint32_t staged_regs = 0;
    for (const Reg& reg : named) staged_regs |= 1u << r(reg);
    for (std::uint8_t k : kLive)
        if (((clobbered | staged_regs) >> k) & 1u) c_store(slot_of(k), k);
    map_ = &kGeneralMap;
    label_prefix_ = fmt::format("S{}:", snippets_++);
    snippet_constants_ = lowered.constants();
    const Status body = emit_body(program);
    map_ = &kComplexMap;
    label_prefix_ = "L:";
    CORVESTA_TRY(body);
    const std::uint32_t result = dst ? 1u << r(*dst) : 0u;
    for (std::uint8_t k : kLive)
        if (((clobbered | result) >> k) & 1u) c_load(k, slot_of(k));
    return {};
}

bool X86Generator::complex_load_args(const mir::LoadArgs& args) {
    // A complex value per argument, whole in its register: 16 of them in
    // xmm0 to xmm15, the rest through the area (two words each).
    if (args.is_complex) return true;  // the register-pair list: nothing here
    for (std::size_t i = 16; i < args.locs.size(); ++i) {
        c_load(0, loc_mem(args.locs[i]));
        c_store(loc_mem(Loc::Stack(static_cast<std::uint32_t>(16 + 2 * i))), 0);
    }
    if (args.indirect) return false;  // the packed indices: the shared code writes them
    for (std::size_t j = 0; j < std::min<std::size_t>(args.locs.size(), 16); ++j)
        c_load(static_cast<std::uint8_t>(j), loc_mem(args.locs[j]));
    return true;
}

bool X86Generator::complex_save_args(const mir::SaveArgs& args) {
    if (args.is_complex) return true;  // the register-pair form: nothing here
    const std::size_t n = std::min<std::size_t>(args.n, 16);
    if (!args.indirect) {
        for (std::size_t i = 0; i < n; ++i)
            c_store(loc_mem(Loc::Stack(static_cast<std::uint32_t>(16 + 2 * i))), static_cast<std::uint8_t>(i));
        return true;
    }
    constexpr std::uint8_t kPacked[] = {gp::rcx, gp::rdx, gp::r8, gp::r9};
    for (std::size_t j = 0; j < n; ++j) {
        enc_.gp(X86Op::MovR64, gp::rax, kPacked[j / 4]);
        if (j % 4 != 0) enc_.gp_imm(X86Op::ShrImm8, gp::rax, static_cast<std::uint8_t>(16 * (j % 4)));
        enc_.gp(X86Op::MovzxR64W, gp::rax, gp::rax);
        enc_.gp_imm(X86Op::CmpImm32, gp::rax, static_cast<std::uint32_t>(layout_.stack_words - 1));
        jump_fault(X86Op::Jae);
        c_load(static_cast<std::uint8_t>(j), MemOperand::indexed(gp::rbx, gp::rax));
    }
    return true;
}

}  // namespace corvesta::jit::amd
