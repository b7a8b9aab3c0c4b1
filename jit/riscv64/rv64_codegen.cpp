/*
 * Turns one program into RV64 machine words and the data they refer to. main_prologue sets up the
 * base registers and the frame, emit_body walks the instructions through the form's table,
 * success_epilogue makes the status and restores the f registers, teardown writes the outputs back
 * and returns, and finish appends constants and function entries and resolves labels. The order
 * matters: the body decides whether a fault exit is needed and which functions the table holds,
 * and the later steps read both. Refusals are recorded in the assembler and surface as a Status.
 */
#include "jit/riscv64/rv64_codegen.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <bit>
#include <variant>

#include "jit/complex_lowering.hpp"
#include "jit/native_frame.hpp"

namespace corvesta::jit::riscv64 {

namespace {

// The callee-saved fs(k) as an f register number.
constexpr std::uint8_t fs(std::uint32_t k) { return static_cast<std::uint8_t>(k < 2 ? 8 + k : 16 + k); }

using rv::alu;
using rv::branch_fields;

}  // namespace

// Caller-saved registers come first, so a program with few values needs no saves; numbers from 18
// up are callee-saved and must be in the list given to save_static_registers. Number 26 is fs8
// (f24), the last one r() hands out: 27 to 29 would be the generator's scratch, and 30 and 31
// would collide with Ret and Temp.
std::uint8_t riscv_gen_register(std::uint32_t n) noexcept {
    if (n <= 5) return static_cast<std::uint8_t>(12 + n);         // fa2..fa7
    if (n <= 13) return static_cast<std::uint8_t>(n - 6);         // ft0..ft7
    if (n <= 17) return static_cast<std::uint8_t>(28 + n - 14);   // ft8..ft11
    if (n <= 29) return fs(n - 18);                               // fs0..fs11
    return static_cast<std::uint8_t>(10 + n - 30);                // fa0, fa1
}

// The frame holds the program's stack words, then twelve save slots for fs0 to fs11, then the
// private words. With 20 stack words the saves start at slot 20, the scratch words at 32, the
// return word is slot 40, and the frame has 41 slots.
RiscvGenerator::RiscvGenerator(const Mir& mir, const NativeLayout& layout) : mir_(mir), layout_(layout) {
    saves_ = layout.stack_words;
    private_ = saves_ + 12;
    frame_slots_ = private_ + 9;  // eight scratch words and the return word
}

// A refused register still yields a valid number, so emission can go on until the caller looks at
// the assembler's status. Ret and Left share f10, Temp and Right share f11, so writing one of a
// pair overwrites the other.
std::uint8_t RiscvGenerator::r(Reg reg) {
    switch (reg.kind) {
        case RegKind::Ret:
        case RegKind::Left: return 10;
        case RegKind::Temp:
        case RegKind::Right: return 11;
        case RegKind::Gen:
            if (reg.index >= kRiscvGenRegisters) {
                asm_.refuse("register " + to_text(reg) + " is beyond the riscv64 register pool");
                return 10;
            }
            return riscv_gen_register(reg.index);
        case RegKind::Static: break;
    }
    asm_.refuse("passing static registers to codegen");
    return 10;
}

std::uint8_t RiscvGenerator::base(LocKind kind) const {
    switch (kind) {
        case LocKind::Stack: return xr::s5;
        case LocKind::Mem: return xr::s1;
        case LocKind::Param: return xr::s4;
    }
    return xr::s5;
}

void RiscvGenerator::load(std::uint8_t d, Loc l) { unit_load(d, base(l.kind), fe_.unit_bytes * l.index); }

void RiscvGenerator::store(std::uint8_t s, Loc l) {
    if (l.kind == LocKind::Param) return asm_.refuse("parameters are read only");
    unit_store(s, base(l.kind), fe_.unit_bytes * l.index);
}

// The index is checked before the label is made, because finish() emits constants only for the
// entries of this table.
void RiscvGenerator::load_const(std::uint8_t d, std::uint32_t idx) {
    if (idx >= mir_.constants().size()) return asm_.refuse("constant " + std::to_string(idx) + " is not in the table");
    const std::string label = "_const_" + std::to_string(idx) + "_";
    (this->*fe_.constant)(d, label);
}

// Two words, and t0 is overwritten. fault_unless and call_label count on exactly this length in
// their displacements, so it can't change without them. The zero link register makes it a plain
// jump.
void RiscvGenerator::jump(const std::string& label) {
    asm_.emit_relative_label_ref(label, xr::t0, riscv_fixup_auipc);
    asm_.emit_relative_label_ref(label, xr::zero, riscv_fixup_jalr);
}

// `count` words between the rows the column table t3 points at (row s3)
// and the memory block at t1: into the block (gather) or out of it; a loop
// on t2 past 16 words, unrolled below.
void RiscvGenerator::copy_columns(std::uint32_t count, const char* loop, bool gather) {
    // s3 must already be the row times 8. Each step loads a column's address, adds that offset and
    // moves one value through fa0, so fa0 must hold nothing live. Table entries are 16 bytes apart
    // and block words 8. A count of 0 emits nothing, and the loop, which tests at its end, is used
    // only for counts above 16. The label must be unique in the kernel, hence one name per call.
    auto& a = asm_;
    const std::uint8_t from = gather ? xr::t0 : xr::t1, to = gather ? xr::t1 : xr::t0;
    const auto step = [&] {
        a.append_u32(rv::ld(xr::t0, xr::t3, 0));
        a.append_u32(rv::add(xr::t0, xr::t0, xr::s3));
        a.append_u32(rv::fld(10, from, 0));
        a.append_u32(rv::fsd(10, to, 0));
        a.append_u32(rv::addi(xr::t3, xr::t3, 16));
        a.append_u32(rv::addi(xr::t1, xr::t1, 8));
    };
    if (count > 16) {
        riscv_emit_li(a, xr::t2, static_cast<std::int32_t>(count));
        a.set_label(loop);
        step();
        a.append_u32(rv::addi(xr::t2, xr::t2, -1));
        a.emit_relative_label_ref(loop, 0, riscv_fixup_bnez_t2);
    } else {
        for (std::uint32_t i = 0; i < count; ++i) step();
    }
}

// Seven registers take 56 bytes; 64 keeps sp a multiple of 16, as the calling convention wants. s0
// keeps the sp of this save area, which lets teardown drop everything below it without knowing
// which path ran.
void RiscvGenerator::main_prologue() {
    auto& a = asm_;
    const std::uint32_t gathered = layout_.inputs + layout_.outputs;
    a.set_label("@self");
    a.append_u32(rv::addi(xr::sp, xr::sp, -64));
    const std::uint8_t saved[] = {xr::ra, xr::s0, xr::s1, xr::s2, xr::s3, xr::s4, xr::s5};
    for (int i = 0; i < 7; ++i) a.append_u32(rv::sd(saved[i], xr::sp, 8 * i));
    a.append_u32(rv::add(xr::s0, xr::sp, xr::zero));
    a.append_u32(rv::add(xr::s1, xr::a0, xr::zero));
    a.append_u32(rv::add(xr::s2, xr::a1, xr::zero));
    a.append_u32(rv::add(xr::s3, xr::a2, xr::zero));
    a.append_u32(rv::add(xr::s4, xr::a3, xr::zero));
    // Without columns the caller's block is used in place: s1 stays as passed, and no private
    // block is made or filled.
    a.emit_relative_label_ref("@main", 0, riscv_fixup_beqz_s2);
    // Rounding down to even and adding 16 always covers the words and keeps sp aligned: 5 words
    // need 40 bytes and get 48, 4 need 32 and also get 48.
    riscv_emit_sub_sp(a, (gathered & ~1u) * 8 + 16);
    a.append_u32(rv::add(xr::s1, xr::sp, xr::zero));
    // A row index becomes a byte offset, row 5 giving 40. Only the path with columns does this; on
    // the other s3 keeps the raw third argument, which call_compiled uses as the recursion depth.
    a.append_u32(rv::i_type(0x13, 1, xr::s3, xr::s3, 3));  // slli s3, s3, 3
    // t3 walks the column table, t1 the memory block.
    a.append_u32(rv::add(xr::t3, xr::s2, xr::zero));
    a.append_u32(rv::add(xr::t1, xr::s1, xr::zero));
    copy_columns(gathered, "@pro", true);
    a.set_label("@main");
    riscv_emit_sub_sp(a, (frame_slots_ & ~1u) * 8 + 16);
    a.append_u32(rv::add(xr::s5, xr::sp, xr::zero));
    // Zero means the main body's level. The word lies in fresh stack memory, so without this the
    // first subroutine call could find a stale value and fault.
    if (subroutines_) return_word(true, xr::zero);
}

void RiscvGenerator::save_static_registers(std::span<const std::uint8_t> registers) {
    for (std::uint8_t k : registers) riscv_emit_fsd(asm_, fs(k), xr::s5, save_offset(k));
}

// Must follow the body, since fault_used_ is final only then. Both exits meet at "@epilogue", so a
// faulting kernel restores the callee-saved registers too. The restores address the frame through
// s5 and therefore come before teardown reloads it.
void RiscvGenerator::success_epilogue(std::span<const std::uint8_t> registers) {
    asm_.set_label("@success");
    asm_.append_u32(rv::addi(xr::a0, xr::zero, 0));
    if (fault_used_) {
        jump("@epilogue");
        asm_.set_label("@fault");
        asm_.append_u32(rv::addi(xr::a0, xr::zero, 1));
        asm_.append_u32(rv::i_type(0x13, 1, xr::a0, xr::a0, 63));  // slli a0, a0, 63: the fault status
    }
    asm_.set_label("@epilogue");
    for (std::uint8_t k : registers) riscv_emit_fld(asm_, fs(k), xr::s5, save_offset(k));
}

// Outputs are copied back only when there are columns and the status is zero; an in-place run
// already has them in the caller's block.
void RiscvGenerator::teardown() {
    auto& a = asm_;
    const std::uint32_t first = layout_.inputs, count = layout_.outputs;
    a.emit_relative_label_ref("@done", 0, riscv_fixup_beqz_s2);
    if (fault_used_) a.emit_relative_label_ref("@done", branch_fields(1, xr::a0, xr::zero), riscv_fixup_branch);
    if (count > 0) {
        // The cursors skip the inputs: with 3 of them the column table starts 48 bytes in and the
        // memory block 24 bytes in.
        riscv_emit_li(a, xr::t0, static_cast<std::int32_t>(16 * first));
        a.append_u32(rv::add(xr::t3, xr::s2, xr::t0));
        riscv_emit_li(a, xr::t0, static_cast<std::int32_t>(8 * first));
        a.append_u32(rv::add(xr::t1, xr::s1, xr::t0));
    }
    copy_columns(count, "@epi", false);
    a.set_label("@done");
    // Releases the frame and, if there was one, the private block in one step.
    a.append_u32(rv::add(xr::sp, xr::s0, xr::zero));
    const std::uint8_t saved[] = {xr::ra, xr::s0, xr::s1, xr::s2, xr::s3, xr::s4, xr::s5};
    for (int i = 6; i >= 0; --i) a.append_u32(rv::ld(saved[i], xr::sp, 8 * i));
    a.append_u32(rv::addi(xr::sp, xr::sp, 64));
    if (!fault_used_) a.append_u32(alu(4, xr::a0, xr::a0, xr::a0));  // xor a0, a0, a0
    a.append_u32(rv::ret);
}

// Called last: calls in the body fill functions_, and fixups can be applied only once the tables
// have defined their labels. Constants go out as bit patterns, so the sign of -0.0 and NaN
// payloads survive.
Status RiscvGenerator::finish() {
    std::vector<std::uint64_t> constants;
    constants.reserve(mir_.constants().size());
    for (double c : mir_.constants()) constants.push_back(std::bit_cast<std::uint64_t>(c));
    riscv_emit_constant_table(asm_, constants);
    for (const auto& [name, f] : functions_) {
        TableFunction t;
        t.kind = static_cast<std::uint8_t>(f.kind);
        t.function = f.entry;
        t.environment = f.word3;
        riscv_emit_function_entry(asm_, name, t);
    }
    return asm_.apply_fixups();
}

// Calls reach an entry through labels built from its name, so one entry serves every call of that
// name; the first one noted is kept.
void RiscvGenerator::note_function(const std::string& name, const Func& f) {
    bool known = false;
    for (const auto& entry : functions_) known = known || entry.first == name;
    if (!known) functions_.emplace_back(name, f);
}

// The target's address is loaded from the table rather than encoded in the call, so it may lie
// anywhere in the address space. t0 and ra are overwritten.
void RiscvGenerator::table_call(const std::string& label) {
    asm_.emit_relative_label_ref(label, xr::t0, riscv_fixup_auipc);
    asm_.emit_relative_label_ref(label, xr::t0, riscv_fixup_ld);
    asm_.append_u32(rv::i_type(0x67, 0, xr::ra, xr::t0, 0));  // jalr ra, 0(t0)
}

// The arguments must already be in Stack(16) onwards: 4 arguments need at least 20 stack words.
// The callee gets their address, their count and a pointer to private words 0 and 1, from which
// the results are then loaded into fa0 and fa1.
Status RiscvGenerator::call_environment(const std::string& name, const Func& f, std::uint32_t num_args) {
    if (std::uint64_t{16} + num_args > layout_.stack_words)
        return fail_internal("the frame does not hold the arguments of " + name);
    note_function(name, f);
    const std::string env = "_env_" + name + "_";
    asm_.emit_relative_label_ref(env, xr::t0, riscv_fixup_auipc);
    asm_.emit_relative_label_ref(env, xr::a0, riscv_fixup_ld);
    asm_.append_u32(rv::addi(xr::a1, xr::s5, 8 * 16));
    riscv_emit_li(asm_, xr::a2, static_cast<std::int32_t>(num_args));
    // The private words lie past the stack words, so their offset may exceed a 12-bit immediate;
    // it is built in a register, while the fixed 128 above fits an addi.
    riscv_emit_li(asm_, xr::a3, static_cast<std::int32_t>(private_offset(0)));
    asm_.append_u32(rv::add(xr::a3, xr::a3, xr::s5));
    table_call("_func_" + name + "_");
    riscv_emit_fld(asm_, 10, xr::s5, private_offset(0));
    riscv_emit_fld(asm_, 11, xr::s5, private_offset(1));
    return {};
}

// The callee runs without columns on a block inside this frame: its memory starts at Stack(4),
// where the result is read back, and its parameters are Stack(16) onwards. The row argument is
// free in such a call and carries the recursion depth.
Status RiscvGenerator::call_compiled(const std::string& name, const Func* inner, std::uint32_t num_args) {
    // A fast function's "@self" is its own register-argument entry, and its
    // frame holds no row or column registers to take the depth from.
    if (fast_) return fail_internal("calls of " + name + " are not compiled into a fast function");
    if (std::uint64_t{16} + num_args > layout_.stack_words)
        return fail_internal("the frame does not hold the arguments of " + name);
    const std::uint64_t gathered = layout_.inputs + layout_.outputs;
    const std::uint64_t frame_bytes = 64 + (gathered & ~1ull) * 8 + 16 + (frame_slots_ & ~1ull) * 8 + 16;
    // With 2 inputs, 1 output and 20 stack words a frame is 64 + 32 + 336 = 432 bytes, so a limit
    // of 65536 allows a depth of 151. The clamp keeps at least one call and a value that fits the
    // load below.
    const auto depth =
        static_cast<std::int32_t>(std::clamp<std::uint64_t>(mir_.config().stack_limit / frame_bytes, 1, INT32_MAX));
    // The depth: one below a call with columns (s3 is then the row times
    // 8), the caller's own plus one otherwise.
    asm_.append_u32(rv::addi(xr::a2, xr::s3, 1));
    // The displacement skips exactly one word, so nothing may be put between this branch and the
    // addi it passes over.
    asm_.append_u32(rv::b_type(0, xr::s2, xr::zero, 8));  // beq s2, zero, .+8
    asm_.append_u32(rv::addi(xr::a2, xr::zero, 1));
    riscv_emit_li(asm_, xr::t2, depth);
    fault_unless(rv::b_type(7, xr::t2, xr::a2, 0));  // bgeu t2, a2: within the depth
    asm_.append_u32(rv::addi(xr::a0, xr::s5, 8 * 4));
    asm_.append_u32(rv::addi(xr::a1, xr::zero, 0));
    asm_.append_u32(rv::addi(xr::a3, xr::s5, 8 * 16));
    if (inner == nullptr) {
        asm_.emit_relative_label_ref("@self", xr::t0, riscv_fixup_auipc);
        asm_.emit_relative_label_ref("@self", xr::ra, riscv_fixup_jalr);
    } else {
        note_function(name, *inner);
        table_call("_func_" + name + "_");
    }
    // A failed callee makes this kernel fault as well, so the failure climbs through every level
    // of the recursion and no outputs are written back.
    fault_unless(rv::b_type(0, xr::a0, xr::zero, 0));  // beq a0, zero: the callee succeeded
    asm_.append_u32(rv::fld(10, xr::s5, 8 * 4));
    if (mir_.is_complex()) asm_.append_u32(rv::fld(11, xr::s5, 8 * 5));
    return {};
}

// "@self" is dealt with before the lookup, so it needs no function entry. Complex kinds check
// their argument count in the switch because they leave it early; real kinds share the check after
// it.
Status RiscvGenerator::call(const mir::Call& c) {
    if (c.name == "@self") return call_compiled(c.name, nullptr, c.num_args);
    const Func f = CORVESTA_TRY(mir_.find_function(c.name));
    switch (f.kind) {
        case FuncKind::SelfEntry: return call_compiled("@self", nullptr, c.num_args);
        case FuncKind::InnerApp: return call_compiled(c.name, &f, c.num_args);
        case FuncKind::Environment: return call_environment(c.name, f, c.num_args);
        case FuncKind::Real1:
        case FuncKind::Real2:
        case FuncKind::RealPair: break;  // the pair comes back in fa0 and fa1
        case FuncKind::Complex1:
        case FuncKind::Complex2:
            if (!argument_count_fits(f.kind, c.num_args)) return fail_internal("invalid number of arguments");
            return (this->*fe_.call_complex)(c.name, f);
        default:
            return fail_internal("the riscv64 form does not call " + c.name +
                                 ": only plain functions, functions with a context and compiled ones");
    }
    if (!argument_count_fits(f.kind, c.num_args)) return fail_internal("invalid number of arguments");
    return (this->*fe_.call_real)(c.name, f);
}

// Helpers such as r(), load() and store() return no error, so the status read at the end of the
// visit is what stops the walk after a refusal.
Status RiscvGenerator::instruction(const mir::Instruction& ins) {
    using namespace mir;
    return std::visit(
        [&](const auto& i) -> Status {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, Nop>) {
            } else if constexpr (std::is_same_v<T, End>) {
                jump("@success");
            } else if constexpr (std::is_same_v<T, Unary>) {
                (this->*fe_.unary)(i.op, r(i.dst), r(i.s1));
            } else if constexpr (std::is_same_v<T, Binary>) {
                (this->*fe_.binary)(i.op, r(i.dst), r(i.s1), r(i.s2));
            } else if constexpr (std::is_same_v<T, Mov>) {
                const std::uint8_t d = r(i.dst), s = r(i.src);
                copy(d, s);
            } else if constexpr (std::is_same_v<T, Load>) {
                load(r(i.dst), i.loc);
            } else if constexpr (std::is_same_v<T, Save>) {
                store(r(i.src), i.loc);
            } else if constexpr (std::is_same_v<T, LoadComplex>) {
                riscv_emit_fld_pair(asm_, r(i.re), r(i.im), base(i.loc.kind), 8 * i.loc.index);
            } else if constexpr (std::is_same_v<T, SaveComplex>) {
                // This path bypasses store() and so repeats its check on parameters.
                if (i.loc.kind == LocKind::Param) return fail_internal("parameters are read only");
                riscv_emit_fsd_pair(asm_, r(i.re), r(i.im), base(i.loc.kind), 8 * i.loc.index);
            } else if constexpr (std::is_same_v<T, LoadConst>) {
                load_const(r(i.dst), i.idx);
            } else if constexpr (std::is_same_v<T, Call>) {
                // A call without arguments is a subroutine of the program.
                if (i.num_args == 0) call_label("L:" + i.name);
                else return call(i);
            } else if constexpr (std::is_same_v<T, Ternary>) {
                (this->*fe_.ternary)(i.op, r(i.dst), r(i.s1), r(i.s2), r(i.s3));
            } else if constexpr (std::is_same_v<T, IfElse>) {
                const std::uint8_t d = r(i.dst), s1 = r(i.s1), s2 = r(i.s2);
                (this->*fe_.select)(d, s1, s2, i.cond);
            } else if constexpr (std::is_same_v<T, Label>) {
                // The prefix keeps program labels apart from the generator's own, such as "@main"
                // or "@done".
                asm_.set_label("L:" + i.name);
            } else if constexpr (std::is_same_v<T, Goto>) {
                // ".ret" returns from a subroutine; "@success" is where the
                // main body jumps over the subroutines' bodies.
                if (i.label == ".ret") return_from_subroutine();
                else if (i.label == "@success") jump("@success");
                else jump("L:" + i.label);
            } else if constexpr (std::is_same_v<T, LoadArgs>) {
                load_args(i);
            } else if constexpr (std::is_same_v<T, SaveArgs>) {
                save_args(i);
            } else if constexpr (std::is_same_v<T, BranchIf>) {
                (this->*fe_.branch)(r(i.cond), "L:" + i.label, i.is_else);
            } else if constexpr (std::is_same_v<T, LoadMath>) {
                const std::uint8_t d = r(i.dst), s = r(i.s1);
                // kS2 is outside the program's pool, so loading the operand can't destroy s, even
                // when d and s are the same register.
                load(kS2, i.loc);
                arith(i.op, d, s, kS2);
            } else if constexpr (std::is_same_v<T, LoadConstMath>) {
                const std::uint8_t d = r(i.dst), s = r(i.s1);
                load_const(kS2, i.idx);
                arith(i.op, d, s, kS2);
            } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                (this->*fe_.complex_binary)(i);
            } else {
                return fail_internal("not implemented");
            }
            return asm_.status();
        },
        ins);
}

// A load or store immediate reaches 2047. The return word is slot stack_words + 20, so 235 stack
// words give offset 2040 and the short form, 236 give 2048 and the address in t2. t must therefore
// not be t2 when storing.
void RiscvGenerator::return_word(bool store, std::uint8_t t) {
    const std::uint32_t off = private_offset(8);
    std::uint8_t b = xr::s5;
    std::int32_t imm = static_cast<std::int32_t>(off);
    if (off > 2047) {
        riscv_emit_li(asm_, xr::t2, static_cast<std::int32_t>(off));
        asm_.append_u32(rv::add(xr::t2, xr::t2, xr::s5));
        b = xr::t2, imm = 0;
    }
    asm_.append_u32(store ? rv::sd(t, b, imm) : rv::ld(t, b, imm));
}

void RiscvGenerator::fault_unless(std::uint32_t skip) {
    fault_used_ = true;
    // Skipping 12 bytes passes this branch and the two-word jump. The second operand adds only
    // displacement bits, since its other fields are zero or the same opcode.
    asm_.append_u32(skip | rv::b_type(0, 0, 0, 12));  // over the two words of the jump
    jump("@fault");
}

// There is one return word, not a stack of them, so a nested call would lose the outer return
// address; it faults instead.
void RiscvGenerator::call_label(const std::string& label) {
    return_word(false, xr::t1);
    fault_unless(rv::b_type(0, xr::t1, xr::zero, 0));  // beq t1, zero: at the main body's level
    // The return address: past the jump below (auipc, addi, sd, auipc, jalr).
    const std::uint32_t off = private_offset(8);
    // The address is made before the auipc because its length varies, and the 20 added to the
    // return address covers exactly five words from the auipc on.
    if (off > 2047) {
        riscv_emit_li(asm_, xr::t2, static_cast<std::int32_t>(off));
        asm_.append_u32(rv::add(xr::t2, xr::t2, xr::s5));
    }
    asm_.append_u32((0u << 12) | (xr::t1 << 7) | 0x17);  // auipc t1, 0
    asm_.append_u32(rv::addi(xr::t1, xr::t1, 20));
    asm_.append_u32(off > 2047 ? rv::sd(xr::t1, xr::t2, 0) : rv::sd(xr::t1, xr::s5, static_cast<std::int32_t>(off)));
    jump(label);
}

// The word is cleared before the jump back; otherwise the next call_label would see a subroutine
// still active and fault.
void RiscvGenerator::return_from_subroutine() {
    return_word(false, xr::t1);
    fault_unless(rv::b_type(1, xr::t1, xr::zero, 0));  // bne t1, zero: inside a subroutine
    return_word(true, xr::zero);
    asm_.append_u32(rv::i_type(0x67, 0, xr::zero, xr::t1, 0));  // jalr zero, 0(t1)
}

std::uint8_t RiscvGenerator::argument_register(std::uint32_t j) {
    if (j == 0) return r(Reg::Ret);
    if (j == 1) return r(Reg::Temp);
    return r(Reg::Gen(static_cast<std::uint8_t>(j - 2)));
}

// Sixteen words fit in registers, so 16 real or 8 complex arguments. Later ones go to their fixed
// place: real argument 16 to Stack(32), complex argument 8 to Stack(32) and Stack(33). The slots
// from 16 to 31 are left for save_args.
void RiscvGenerator::load_args(const mir::LoadArgs& args) {
    const std::uint32_t c = args.is_complex ? 1 : 0;
    const std::size_t in_registers = 16u >> c;
    for (std::size_t i = in_registers; i < args.locs.size(); ++i)
        for (std::uint32_t part = 0; part <= c; ++part) {
            load(kS2, Loc{args.locs[i].kind, args.locs[i].index + part});
            unit_store(kS2, xr::s5, fe_.unit_bytes * (16 + static_cast<std::uint32_t>(i << c) + part));
        }
    const std::size_t n = std::min(args.locs.size(), in_registers);
    if (!args.indirect) {
        // A complex argument takes two neighbouring registers: argument 1 goes to numbers 2 and 3,
        // Gen(0) and Gen(1).
        for (std::size_t j = 0; j < n; ++j)
            for (std::uint32_t part = 0; part <= c; ++part)
                load(argument_register(static_cast<std::uint32_t>(j << c) + part),
                     Loc{args.locs[j].kind, args.locs[j].index + part});
        return;
    }
    std::uint64_t packed[4] = {};
    if (!packed_stack_indices(std::span(args.locs).first(n), packed))
        return asm_.refuse("assertion failed: idx < 65536");
    // The test on n keeps n - 1 from wrapping for an empty list. Each register is built from its
    // highest index down: for 7 and 9 it loads 9, shifts by 16 and ors in 7, giving 0x90007. Six
    // indices fill a4 and the low half of a5.
    for (std::size_t k = 0; n > 0 && k <= (n - 1) / 4; ++k) {
        const auto x = static_cast<std::uint8_t>(14 + k);  // a4 .. a7
        const std::size_t top = std::min<std::size_t>(n - 4 * k, 4) - 1;
        riscv_emit_li(asm_, x, static_cast<std::int32_t>((packed[k] >> (16 * top)) & 0xffff));
        for (std::size_t h = top; h-- > 0;) {
            asm_.append_u32(rv::i_type(0x13, 1, x, x, 16));  // slli x, x, 16
            riscv_emit_li(asm_, xr::t0, static_cast<std::int32_t>((packed[k] >> (16 * h)) & 0xffff));
            asm_.append_u32(alu(6, x, x, xr::t0));  // or
        }
    }
}

// Direct lists spill the argument registers to the frame; indirect ones do the reverse and load
// those registers from the slots named in a4 to a7. Arguments beyond the register count are left
// out, as load_args has already stored them.
void RiscvGenerator::save_args(const mir::SaveArgs& args) {
    const std::uint32_t c = args.is_complex ? 1 : 0;
    const std::size_t n = std::min<std::size_t>(args.n, 16u >> c);
    if (!args.indirect) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t part = 0; part <= c; ++part)
                unit_store(argument_register(static_cast<std::uint32_t>(i << c) + part), xr::s5,
                           fe_.unit_bytes * (16 + static_cast<std::uint32_t>(i << c) + part));
        return;
    }
    // The slot indices come from the caller's registers: one outside the
    // frame (a subroutine entered without its argument list) stops.
    for (std::size_t j = 0; j < n; ++j) {
        const auto x = static_cast<std::uint8_t>(14 + j / 4);
        // The three shifts isolate one 16-bit index: for j = 5 it is bits 16 to 31 of a5.
        asm_.append_u32(rv::i_type(0x13, 5, xr::t1, x, static_cast<std::int32_t>(16 * (j % 4))));  // srli
        asm_.append_u32(rv::i_type(0x13, 1, xr::t1, xr::t1, 48));                                   // slli
        asm_.append_u32(rv::i_type(0x13, 5, xr::t1, xr::t1, 48));                                   // srli
        // With this few stack words no index is valid, and the bound below would wrap. Otherwise
        // the highest index leaves room for both parts: 40 words allow 38 for a complex value.
        if (layout_.stack_words <= c) {
            fault_used_ = true;
            jump("@fault");
        } else {
            riscv_emit_li(asm_, xr::t2, static_cast<std::int32_t>(layout_.stack_words - 1 - c));
            fault_unless(rv::b_type(7, xr::t2, xr::t1, 0));  // bgeu t2, t1: the index is in the frame
        }
        asm_.append_u32(rv::i_type(0x13, 1, xr::t1, xr::t1, 3));
        asm_.append_u32(rv::add(xr::t1, xr::t1, xr::s5));
        for (std::uint32_t part = 0; part <= c; ++part)
            asm_.append_u32(rv::fld(argument_register(static_cast<std::uint32_t>(j << c) + part), xr::t1,
                                    static_cast<std::int32_t>(8 * part)));
    }
}

Status RiscvGenerator::emit_body(std::span<const mir::Instruction> program) { return (this->*fe_.walk)(program); }

// Stops at the first instruction that fails; the final status also covers an empty program.
Status RiscvGenerator::walk_general(std::span<const mir::Instruction> program) {
    for (const auto& ins : program) CORVESTA_TRY(instruction(ins));
    return asm_.status();
}

}  // namespace corvesta::jit::riscv64
