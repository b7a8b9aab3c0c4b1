// The x86-64 code generator of the expression JIT: one generator in five
// forms (scalar VEX, SSE, four-lane AVX, eight-lane AVX-512, and the complex
// form that keeps a complex value in one xmm register), the walk that
// drives it over a program's IR, and the processor gate that picks the
// forms a host can run. The kernels built from its code (jit/native_kernel)
// are the same on every processor.
//
// Besides the main entry: the points entry (rows of parameters and memory
// words, transposed into lane vectors), the fast-function entry (inputs in
// the floating-point argument registers, the first output returned),
// subroutines of the program with their argument lists, and calls of
// compiled main functions (the program itself, inner applications).
//
// The body computes, bit for bit, what the byte-code interpreter computes:
// ordered comparisons are false on NaN and not-equal true; Round rounds
// halves away from zero; a branch or select condition is true when it is
// non-zero (a NaN mask included). No sequence other than a call writes a
// machine register besides its destination: where one needs room it spills
// to private frame slots above the program's stack words. Calls leave only
// their results (no register value lives across a call in the IR).
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jit/amd/asm.hpp"
#include "jit/mir.hpp"
#include "jit/native_kernel.hpp"

namespace corvesta::jit::amd {

// The processor features generated code can use.
struct X86Features {
    bool sse41 = false;
    bool avx = false;
    bool fma = false;
    bool avx512f = false;
    bool avx512dq = false;
};
[[nodiscard]] const X86Features& host_x86_features() noexcept;

// Whether every instruction a form emits runs on a processor with `f`:
// SSE SSE4.1 (roundsd); scalar and four-lane AVX and FMA3; eight-lane
// AVX-512F and AVX-512DQ (the packed logic and the mask-vector moves).
[[nodiscard]] bool form_runs_on(NativeForm form, const X86Features& f) noexcept;

// The forms a configuration gets on a processor: a scalar form (or none:
// the interpreter runs) and a SIMD form (or none). A form the processor
// cannot run is downgraded (eight lanes to four, scalar VEX to SSE), never
// chosen. A complex program with `fast_complex` gets the complex form as
// its scalar form where the scalar VEX form would run.
[[nodiscard]] FormChoice choose_x86_forms(const Config& config, const X86Features& f) noexcept;

// One code generator. The operations append machine code for IR registers
// (after allocation) and locations; the first refused operation is kept as
// the generator's error and ends the build.
class X86Generator {
public:
    X86Generator(NativeForm form, const Mir& mir);

    [[nodiscard]] NativeForm form() const noexcept { return form_; }
    [[nodiscard]] Assembler& assembler() noexcept { return asm_; }
    [[nodiscard]] const std::vector<std::uint8_t>& code() const noexcept { return asm_.code(); }

    // The column entry. An output word that `program` writes before it
    // reads it, on its way from the entry to its first label, jump or call,
    // is not copied in: the body gives it its value before anything reads
    // it, and a call that stops earlier writes nothing back.
    //
    // Where the program calls nothing and passes no argument lists, the
    // general registers the calls would use hold the addresses of input
    // words it reads and never writes (`input_pointers`): in the column
    // entry the word's column with the row in r12 as its index, so that
    // the word is read in place and not copied in; in the memory-block
    // entry the word in the block, with r12 cleared.
    //
    // Of the other input words it reads and never writes, those `body`
    // (the program as emitted; `program` where empty) reads at most twice
    // are read through their column's address at each read, loaded into
    // rax, and not copied in either; in the memory-block entry r14 then
    // holds a table of the block's own word addresses.
    void main_prologue(const NativeLayout& layout, std::span<const mir::Instruction> program = {},
                       std::span<const mir::Instruction> body = {});
    // The tile entry (the real forms, straight programs only): the frame,
    // the memory block and the input columns' addresses set up once, then
    // `groups` (r8) chunks of the form's lanes from row rdx on, each
    // copying in what the column entry copies in, running the body and
    // writing back; an output word the body writes and never reads is
    // stored straight into its column (no copy in, no write back). Ends in
    // tile_teardown. With `accumulate` (EntryMode::TileAccumulate) every
    // output stays in the memory block and the teardown adds the output
    // pairs into their columns; refused for an odd output count or an
    // output the program may read before writing it.
    void tile_prologue(const NativeLayout& layout, std::span<const mir::Instruction> program,
                       std::span<const mir::Instruction> body, bool accumulate = false);
    void tile_teardown(bool accumulate = false);
    // The entry of the vector forms for points laid out as rows: rdi the
    // memory words of the lanes' points (row l: inputs + outputs words),
    // rcx their parameters (row l: params words), rdx non-zero; with rdx 0
    // both blocks are taken as lane-major already.
    void points_prologue(const NativeLayout& layout);
    // The entry of a fast function (scalar forms): its inputs arrive as
    // binary64 arguments in vector registers 0 .. inputs (at most 8) and
    // become memory words 0 .. inputs of a block on its own stack, the
    // further words zeroed; no parameters, no columns.
    void fast_prologue(const NativeLayout& layout);
    void success_epilogue();
    void main_teardown();
    // The end of a fast function: memory word `result` returned in vector
    // register 0 (a kernel fault returns NaN).
    void fast_epilogue(std::uint32_t result);
    // Pads, appends the constant table, function cells and mask pool, and
    // resolves the labels.
    [[nodiscard]] Status finish();

    // Operations (machine registers as the frame maps IR registers).
    void mov(Reg d, Reg s);
    void xchg(Reg a, Reg b);
    void load(Reg d, Loc l);
    void save(Reg s, Loc l);
    void load_const(Reg d, std::uint32_t idx);
    void unary(UnaryOp op, Reg d, Reg s);
    void frac(Reg d, Reg s);
    void binary(BinaryOp op, Reg d, Reg a, Reg b);
    void arith_mem(ArithOp op, Reg d, Reg a, Loc l);
    void arith_const(ArithOp op, Reg d, Reg a, std::uint32_t idx);
    // A fused load-and-compute of the walk: `load` into Ret, the operation
    // with Ret as its second source, then the fold. The folded instruction
    // writes d alone, as the IR means; the pair left unfolded would also
    // leave the word in register 0, which may hold a live value (Ret, Left,
    // or a itself), so where the fold does not take the pair is cut back and
    // `direct` emits the operation on its memory operand.
    template <class Load, class Direct>
    void fused_load(ArithOp op, Reg d, Reg a, Load load, Direct direct);
    void ternary(TernaryOp op, Reg d, Reg x, Reg y, Reg z);
    void select(Reg d, Reg x, Reg y, Loc cond);
    // A complex sum, difference, product or quotient on register pairs.
    void complex_binary(ArithOp op, Reg dst_re, Reg dst_im, Reg a_re, Reg a_im, Reg b_re, Reg b_im);
    // Folds the most recent load into register 0 into the instruction just
    // emitted after it, when the load is a two-byte VEX vmovsd or vmovupd
    // (an rbx-based or RIP-relative operand) and that instruction a
    // four-byte VEX arithmetic or logic operation of the same length and
    // prefix reading register 0 as its last source: the instruction takes
    // the load's memory operand and the load goes. True when it folded;
    // anything else (legacy SSE encodings, EVEX, r13 or r15 bases,
    // broadcasts, moves) is left as it is.
    bool fold_load();
    void set_label(const std::string& name) { asm_.set_label(name); }
    void jump(const std::string& label) { enc_.gp_rel32(X86Op::Jmp, label); }
    void branch_if(Reg cond, const std::string& label, bool is_else);
    [[nodiscard]] Status call(const std::string& name, std::uint32_t num_args);
    // A subroutine of the same program: called from the main body only, the
    // stack kept 16-byte aligned for the calls the subroutine makes.
    void call_label(const std::string& label);
    // The return of a subroutine; outside one it ends the call with
    // kKernelFault instead.
    void ret();
    // Argument passing to and into subroutines: arguments j below 16 (8
    // complex) in vector registers j (2j, 2j + 1), the others through the
    // argument area at Stack(16 + (i << c)); indirect lists pass the Stack
    // indices packed four to a register in rcx, rdx, r8 and r9.
    void load_args(const mir::LoadArgs& args);
    void save_args(const mir::SaveArgs& args);

    // Walks a whole program body.
    [[nodiscard]] Status emit_body(std::span<const mir::Instruction> program);

private:
    enum class Cmp : std::uint8_t { Eq = 0, Lt = 1, Le = 2, Neq = 4 };

    std::uint8_t r(Reg reg);
    MemOperand loc_mem(Loc l);
    MemOperand slot(int k) const { return MemOperand::at(gp::rbx, static_cast<std::int32_t>(private_ + 64 * k)); }
    static MemOperand pool(const char* name) { return MemOperand::rip(name); }
    std::string local_label();
    // The "@self" entry both prologues open with.
    void enter_frame();
    // The input words the column and tile entries read in place (see
    // main_prologue): `input_pointers_` and `column_inputs_`.
    void choose_in_place_inputs(const NativeLayout& layout, std::span<const mir::Instruction> program,
                                std::span<const mir::Instruction> body);
    // Copies memory word i of the row's columns into the memory block.
    void copy_in_word(std::int64_t i);
    // sub rsp, bytes, a page at a time with each page touched when it is
    // more than one page.
    void reserve_stack(std::int64_t bytes);
    std::string program_label(const std::string& name) const { return label_prefix_ + name; }
    std::string const_label(std::uint32_t idx);
    // The complex form: one instruction of a complex program, given the
    // registers the lowering holds as real before it (bit c for register
    // class c, as `complex_realness` numbers them).  Where a real operand
    // changes what the lowering computes (a real factor scales both parts,
    // no 0 × inf term; a real sum leaves the other imaginary part, -0.0
    // included) the instruction runs as the lowering writes it, so that the
    // scalar tail of a complex program agrees bit for bit with SIMD lanes
    // built from the lowered program.
    [[nodiscard]] Status emit_complex(const mir::Instruction& ins, std::uint32_t real);
    // An operation the complex form runs as the complex lowering writes
    // it: the registers it names are staged to the save area (those in
    // `real` as one real word), the instruction is lowered to real register
    // pairs and emitted on the scalar form's register map, and the
    // registers are reloaded.
    [[nodiscard]] Status complex_by_lowering(const mir::Instruction& ins, std::uint32_t real = 0);
    // Two consecutive products by memory operands of complex factors, with
    // `parallel_mul`, as one 256-bit sequence (each half the arithmetic of
    // a product): true when it emitted them.
    [[nodiscard]] bool paired_load_times(const mir::Instruction& first, const mir::Instruction& second,
                                         std::uint32_t first_real, std::uint32_t second_real);
    // Gives the registers of the classes in `real` their +0.0 imaginary
    // part, where the lowering writes the zero of a real value.
    void materialise_real(std::uint32_t real);
    [[nodiscard]] static std::uint32_t realness_class(Reg reg) noexcept;
    void c_load(std::uint8_t d, const MemOperand& m) { enc_.vex(false, Pp::P66, X86Op::Load, d, 0, m); }
    void c_store(const MemOperand& m, std::uint8_t s) { enc_.vex(false, Pp::P66, X86Op::Store, s, 0, m); }
    // A packed instruction on 128 bits (the complex form's two parts).
    void c_packed(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
        enc_.vex(false, Pp::P66, op, d, a, b);
    }
    [[nodiscard]] std::int64_t save_area() const noexcept { return private_ + 8 * 64; }
    // The frame bytes above the program's stack words that every entry
    // reserves: the eight private slots and, in the complex form, the save
    // area of its staged operations (16 registers of 16 bytes).
    [[nodiscard]] std::int64_t private_bytes() const noexcept { return map_->private_slots * 64; }
    [[nodiscard]] Status call_complex(const std::string& cell, bool two);
    // A Param shared by the lanes (broadcast), rather than one vector per
    // parameter (the points entry).
    [[nodiscard]] bool shared_param(Loc l) const noexcept {
        return l.kind == LocKind::Param && !fe_.word_operands && !points_;
    }
    [[nodiscard]] Status call_environment(const std::string& name, const Func& f, std::uint32_t num_args);
    // A compiled main function of this convention: the program itself
    // ("@self") or an inner application's entry.
    [[nodiscard]] Status call_compiled(const std::string& name, std::optional<Func> inner, std::uint32_t num_args);

    // Machine-register primitives: the same for every form, each reaching
    // its form's encodings through the form's table.
    void v_mov(std::uint8_t d, std::uint8_t s);
    void v_load(std::uint8_t d, const MemOperand& m);       // a whole unit
    void v_store(const MemOperand& m, std::uint8_t s);
    void v_broadcast(std::uint8_t d, const MemOperand& m);  // one word into every lane
    void v_lane_load(std::uint8_t d, const MemOperand& m);  // vmovsd / movsd
    void v_lane_store(const MemOperand& m, std::uint8_t s);
    void v_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);  // the arithmetic class
    void v_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);  // the logic class
    void v_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void v_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm);
    void v_zero(std::uint8_t d) { v_logic(X86Op::Xor, d, d, d); }
    // vzeroupper where the form writes VEX or EVEX code, before a call of
    // code compiled elsewhere and on the way out.
    void clear_upper_state();
    // Register s := the condition word at c (broadcast when shared).
    void load_condition(std::uint8_t s, const MemOperand& c, bool broadcast);
    // Register d from a location (a whole unit; shared Params broadcast).
    void v_load_loc(std::uint8_t d, Loc l);
    void jump_fault(X86Op cc);
    // d := x * y + z (and the other ternary operations) with one rounding:
    // the register order picks the fused instruction's operand order.
    void fused_ternary(TernaryOp op, std::uint8_t d, std::uint8_t x, std::uint8_t y, std::uint8_t z);

    // How one form encodes the primitives and the operations whose
    // instructions differ by form. Each form's file holds its table and
    // the functions it names; a null entry is an operation the form never
    // emits.
    struct FormEncoding {
        std::int32_t unit;  // bytes of one register's value in a frame word
        bool vex;           // VEX or EVEX code: the upper state is cleared before calls and at exit
        bool passes_args;   // subroutine argument lists are compiled
        std::uint8_t spare_scratch;  // a register no IR register lives in (0: none, saved and restored)
        // Bytes of one mask-pool entry, which is also the alignment of the
        // tables behind the code: what a whole-register load of it reads.
        std::uint32_t pool_bytes;
        // An operation may take a broadcast word as its memory operand as
        // it is (one lane: the word is the whole value).
        bool word_operands;
        // The frame holds the argument words one after another, as a
        // callee reads its parameters (the vector frames hold them
        // lane-major, which no callee reads).
        bool word_major_frame;
        void (X86Generator::*mov)(std::uint8_t d, std::uint8_t s);
        void (X86Generator::*load)(std::uint8_t d, const MemOperand& m);
        void (X86Generator::*store)(const MemOperand& m, std::uint8_t s);
        void (X86Generator::*broadcast)(std::uint8_t d, const MemOperand& m);
        void (X86Generator::*lane_load)(std::uint8_t d, const MemOperand& m);
        void (X86Generator::*lane_store)(const MemOperand& m, std::uint8_t s);
        void (X86Generator::*arith)(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
        void (X86Generator::*logic)(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
        void (X86Generator::*cmp)(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b);
        void (X86Generator::*round)(std::uint8_t d, const RmOperand& s, std::uint8_t imm);
        // The whole ternary operation, and the one fused instruction of it.
        void (X86Generator::*ternary)(TernaryOp op, std::uint8_t d, std::uint8_t x, std::uint8_t y, std::uint8_t z);
        void (X86Generator::*fused)(TernaryOp op, FusedOrder order, std::uint8_t d, std::uint8_t v, std::uint8_t rm);
        // d := x where the condition word at c is non-zero, else y.
        void (X86Generator::*select)(std::uint8_t d, std::uint8_t x, std::uint8_t y, const MemOperand& c,
                                     bool broadcast);
        // The flags of a scalar compared with the word at m (one lane).
        void (X86Generator::*compare_flags)(std::uint8_t c, const MemOperand& m);
        // eax := one bit per lane of c that is non-zero (the vector forms).
        void (X86Generator::*lane_bits)(std::uint8_t c);
        // The jump to `label` on the condition register c (is_else: when
        // it is non-zero), by the flags of one lane or the lanes' bits.
        void (X86Generator::*branch)(std::uint8_t c, const std::string& label, bool is_else);
        // A call of a real function of one or two arguments (pair: two
        // results) through its cell.
        Status (X86Generator::*call_real)(const std::string& cell, std::uint32_t args, bool pair);
    };
    [[nodiscard]] static const FormEncoding& form_encoding(NativeForm form) noexcept;
    static const FormEncoding kScalarEncoding;  // scalar.cpp (the complex form's too)
    static const FormEncoding kSseEncoding;     // sse.cpp
    static const FormEncoding kAvx4Encoding;    // vector.cpp
    static const FormEncoding kF64x8Encoding;   // vector_f64x8.cpp

    // The scalar VEX form (scalar.cpp): scalar-double arithmetic (pp F2,
    // L0), moves and logic between registers on 256 bits.
    void scalar_mov(std::uint8_t d, std::uint8_t s);
    void scalar_load(std::uint8_t d, const MemOperand& m);
    void scalar_store(const MemOperand& m, std::uint8_t s);
    void scalar_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void scalar_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void scalar_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void scalar_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm);
    void scalar_fused(TernaryOp op, FusedOrder order, std::uint8_t d, std::uint8_t v, std::uint8_t rm);
    void scalar_compare_flags(std::uint8_t c, const MemOperand& m);
    // The branch and real call of the scalar forms (scalar VEX and SSE).
    void scalar_branch(std::uint8_t c, const std::string& label, bool is_else);
    [[nodiscard]] Status scalar_call_real(const std::string& cell, std::uint32_t args, bool pair);
    // The SSE form (sse.cpp): legacy encodings with REX.W.
    void sse_mov(std::uint8_t d, std::uint8_t s);
    void sse_load(std::uint8_t d, const MemOperand& m);
    void sse_store(const MemOperand& m, std::uint8_t s);
    void sse_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void sse_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void sse_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void sse_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm);
    void sse_ternary(TernaryOp op, std::uint8_t d, std::uint8_t x, std::uint8_t y, std::uint8_t z);
    void sse_select(std::uint8_t d, std::uint8_t x, std::uint8_t y, const MemOperand& c, bool broadcast);
    void sse_compare_flags(std::uint8_t c, const MemOperand& m);
    // SSE two-operand rule: d := a op b without touching a or b.
    void sse_op(Pp prefix, X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b, bool commutative,
                std::optional<std::uint8_t> imm = std::nullopt);
    // The four-lane AVX form (vector.cpp): VEX.256 packed.
    void avx4_mov(std::uint8_t d, std::uint8_t s);
    void avx4_load(std::uint8_t d, const MemOperand& m);
    void avx4_store(const MemOperand& m, std::uint8_t s);
    void avx4_broadcast(std::uint8_t d, const MemOperand& m);
    void avx4_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void avx4_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void avx4_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void avx4_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm);
    void avx4_fused(TernaryOp op, FusedOrder order, std::uint8_t d, std::uint8_t v, std::uint8_t rm);
    void avx4_lane_bits(std::uint8_t c);
    // The branch of the vector forms (vector.cpp): on the lanes' bits.
    void vector_branch(std::uint8_t c, const std::string& label, bool is_else);
    // The select of both VEX forms (vector.cpp): vblendvpd by the sign of
    // the condition's mask, on the form's length.
    void vex_select(std::uint8_t d, std::uint8_t x, std::uint8_t y, const MemOperand& c, bool broadcast);
    // The points entry's end (vector.cpp): the lane vectors back into the
    // rows of the caller's memory block.
    void points_copy_back();
    // A real function of one or two arguments called once per lane
    // (vector.cpp).
    [[nodiscard]] Status call_per_lane(const std::string& cell, std::uint32_t args, bool pair);
    // The eight-lane AVX-512 form (vector_f64x8.cpp): EVEX.512 W1. Its
    // comparisons go through mask register k1: the comparison a op b (the
    // predicate in imm) into k1; k1 as all-ones or zero lanes into d;
    // d := x where k1 is set, else y; k1's bits in eax.
    void f64x8_mov(std::uint8_t d, std::uint8_t s);
    void f64x8_load(std::uint8_t d, const MemOperand& m);
    void f64x8_store(const MemOperand& m, std::uint8_t s);
    void f64x8_broadcast(std::uint8_t d, const MemOperand& m);
    void f64x8_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void f64x8_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void f64x8_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b);
    void f64x8_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm);
    void f64x8_fused(TernaryOp op, FusedOrder order, std::uint8_t d, std::uint8_t v, std::uint8_t rm);
    void f64x8_select(std::uint8_t d, std::uint8_t x, std::uint8_t y, const MemOperand& c, bool broadcast);
    void f64x8_lane_bits(std::uint8_t c);
    void f64x8_compare_into_k1(std::uint8_t a, const RmOperand& b, std::uint8_t imm);
    void f64x8_k1_to_lanes(std::uint8_t d);
    void f64x8_blend_by_k1(std::uint8_t d, std::uint8_t x, std::uint8_t y);
    void f64x8_k1_to_eax();
    // The complex form's part of the argument lists (complex.cpp): true
    // when it passed them whole.
    bool complex_load_args(const mir::LoadArgs& args);
    bool complex_save_args(const mir::SaveArgs& args);

    using Labels = std::unordered_set<std::string>;
    // How IR registers sit in machine registers, and the walk of a body on
    // that map: the general map of every form, and the complex form's map
    // of whole complex values (complex.cpp), which a staged operation of
    // the complex form leaves for the general one while it runs.
    struct RegisterMap {
        std::uint8_t first;       // the machine register of the general register 0
        std::uint32_t count;      // general registers
        const char* name;         // their name in the refusal of one past them
        std::int64_t private_slots;  // 64-byte frame slots above the stack words
        Status (X86Generator::*walk)(std::span<const mir::Instruction> program, const Labels& labels);
        // The map's own part of the argument lists (null: the shared code's).
        bool (X86Generator::*load_args)(const mir::LoadArgs& args);
        bool (X86Generator::*save_args)(const mir::SaveArgs& args);
    };
    static const RegisterMap kGeneralMap;
    static const RegisterMap kComplexMap;  // complex.cpp
    // One instruction on the general map; jumps reach only `labels`.
    [[nodiscard]] Status emit_instruction(const mir::Instruction& ins, const Labels& labels);
    [[nodiscard]] Result<std::string> jump_target(const Labels& labels, const std::string& name) const;
    [[nodiscard]] Status walk_general(std::span<const mir::Instruction> program, const Labels& labels);
    // The complex form's walk (complex.cpp): the lowering's realness flags
    // followed, whole complex operations, labels joined with whole pairs.
    [[nodiscard]] Status walk_complex(std::span<const mir::Instruction> program, const Labels& labels);
    // A register outside `avoid` for the length of `body`: a free one (see
    // `free_`) where there is one, else one saved in slot 7 (slot 6 belongs
    // to the SSE two-operand rule, 0-5 to the sequences).
    template <class F>
    void with_scratch(std::initializer_list<std::uint8_t> avoid, F body);
    // Takes the lowest free register outside `taken` and adds it there.
    [[nodiscard]] std::optional<std::uint8_t> take_free(std::uint32_t& taken) const noexcept;
    // A complex sum, difference or product computed in registers, with free
    // registers for the parts a result would overwrite before they are read
    // (the same operations in the same order as through the slots): false,
    // with nothing emitted, where there are not enough of them.
    // A LoadComplex and the complex sum, difference or product right after
    // it whose second operand is the pair just loaded, as one sequence that
    // reads that operand's words from memory: where the loaded registers are
    // results or nothing reads them afterwards (`live`, the registers read
    // after the second instruction; `free`, its free registers), the loads
    // go. False, with nothing emitted, where the pair does not fit.
    [[nodiscard]] bool complex_binary_by_memory(const mir::Instruction& first, const mir::Instruction& second,
                                                std::uint32_t live, std::uint32_t free);
    [[nodiscard]] bool complex_binary_in_registers(ArithOp op, std::uint8_t re, std::uint8_t im, std::uint8_t a,
                                                   std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Smith's quotient in five free registers (false, nothing emitted,
    // without them), for results apart from the operands.
    [[nodiscard]] bool complex_quotient_in_registers(std::uint8_t re, std::uint8_t im, std::uint8_t a, std::uint8_t b,
                                                     std::uint8_t c, std::uint8_t d);
    // The broadcast operand of a Param or constant in the vector forms.
    template <class F>
    void with_operand(std::uint8_t d, std::uint8_t a, const MemOperand& m, bool broadcast, F body);

    NativeForm form_;
    const FormEncoding& fe_;
    const Mir& mir_;
    Assembler asm_;
    Encoder enc_{asm_};
    unsigned lanes_;
    std::int32_t unit_;
    std::int64_t private_ = 0;
    NativeLayout layout_;
    std::unordered_map<std::string, std::uintptr_t> functions_;
    std::vector<std::string> function_order_;
    int local_labels_ = 0;
    bool points_ = false;
    bool fast_ = false;  // the fast-function entry: no row, columns or depth in r12 and r14
    bool fault_used_ = false;
    std::optional<std::size_t> load_mark_;
    const RegisterMap* map_;  // the register map in force
    const std::unordered_set<std::string>* labels_ = nullptr;  // the program's labels
    std::string label_prefix_ = "L:";
    int snippets_ = 0;
    std::vector<double> snippet_constants_;
    std::unordered_map<std::uint64_t, std::string> extra_constants_;
    std::optional<std::uint32_t> fast_result_;
    // Input words read through a general register (see `main_prologue`).
    std::vector<std::pair<std::uint32_t, std::uint8_t>> input_pointers_;  // (word, register)
    // Input words read through their column's address (see `main_prologue`).
    std::vector<bool> column_inputs_;
    [[nodiscard]] bool column_input(Loc l) const {
        return l.kind == LocKind::Mem && l.index < column_inputs_.size() && column_inputs_[l.index];
    }
    // What the eight-lane tile entries keep in the registers no IR register
    // uses (zmm17 on; zmm16 is the sequences' scratch): memory words every
    // chunk reads or the accumulating entry adds (loaded at the chunk's
    // start, or set where the body saves them, never in the memory block),
    // and the constant cells and pool masks the body reads (loaded once,
    // before the first chunk). A read of one is a read of its register, a
    // save into a held word a move into it: the same values, one load or
    // store fewer each.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> held_words_;
    std::vector<std::pair<std::string, std::uint8_t>> held_constants_;  // broadcast cells
    std::vector<std::pair<std::string, std::uint8_t>> held_masks_;      // whole-vector pool entries
    [[nodiscard]] std::optional<std::uint8_t> held_word(Loc l) const noexcept {
        if (l.kind != LocKind::Mem) return std::nullopt;
        for (const auto& [word, reg] : held_words_)
            if (word == l.index) return reg;
        return std::nullopt;
    }
    // The register holding the label a RIP-relative operand names, from
    // `held` (the cells read by broadcast, or the pool's whole vectors).
    [[nodiscard]] static std::optional<std::uint8_t> held_label(
        const std::vector<std::pair<std::string, std::uint8_t>>& held, const RmOperand& m) noexcept {
        if (m.is_reg || m.mem.kind != MemOperand::Kind::Rip) return std::nullopt;
        for (const auto& [label, reg] : held)
            if (label == m.mem.label) return reg;
        return std::nullopt;
    }
    // Chooses and loads what the eight-lane tile entry holds (see
    // `held_words_`), before the chunk loop; `accumulate` as tile_prologue.
    void hold_tile_values(const NativeLayout& layout, std::span<const mir::Instruction> program,
                          std::span<const mir::Instruction> body, bool accumulate);
    // Output words the tile entry stores straight into their columns
    // (output j at j), each through rax at each store.
    std::vector<bool> direct_outputs_;
    [[nodiscard]] bool direct_output(Loc l) const {
        return l.kind == LocKind::Mem && l.index >= layout_.inputs &&
               l.index - layout_.inputs < direct_outputs_.size() && direct_outputs_[l.index - layout_.inputs];
    }
    // The machine registers (bit k: register k) that the instruction being
    // emitted neither reads nor writes and whose values nothing after it
    // reads, so that its sequence may use them without saving them. Only
    // the general walk of a real form sets it, from the straight runs
    // between labels, jumps and calls (every register is taken as read at
    // those); anywhere else it is empty.
    std::uint32_t free_ = 0;
};

// The forms' files use it too.
template <class F>
void X86Generator::with_scratch(std::initializer_list<std::uint8_t> avoid, F body) {
    if (fe_.spare_scratch != 0) return body(fe_.spare_scratch);
    std::uint32_t avoided = 0;
    for (std::uint8_t a : avoid) avoided |= 1u << a;
    if (const std::uint32_t unused = free_ & ~avoided; unused != 0)
        return body(static_cast<std::uint8_t>(std::countr_zero(unused)));
    std::uint8_t s = 15;
    auto taken = [&](std::uint8_t x) { return ((avoided >> x) & 1u) != 0; };
    while (taken(s)) --s;
    v_store(slot(7), s);
    body(s);
    v_load(s, slot(7));
}

// The finished code of one program in one form.
[[nodiscard]] Result<std::vector<std::uint8_t>> generate_x86(const Mir& mir, NativeForm form,
                                                             const NativeLayout& layout,
                                                             EntryMode mode = EntryMode::Columns);

}  // namespace corvesta::jit::amd
