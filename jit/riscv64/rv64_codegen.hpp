// The riscv64 code generator of the expression JIT (RV64G, one binary64
// value per f register), mirroring the aarch64 and x86-64 generators: the
// same entry convention (mem, columns, row, params) -> 0, the same layout of
// memory block, frame and parameters, and results equal, bit for bit, to
// the byte-code interpreter's, the roundings included (the conversions
// through a 64-bit integer are only taken where they are exact: below 2^52
// in magnitude, and the sign of the argument is kept, so -0.0 stays -0.0).
//
// Registers: Ret/Left fa0, Temp/Right fa1, Gen(n) by the index map below
// (fs0-fs8 are numbers 18-26 and are saved in the frame when used). fs9,
// fs10 and fs11 are the generator's own scratch (always saved and restored)
// and never handed to a program, so no sequence writes a program register
// other than its destination, and each reads its sources first.
//
// Integer registers: s1 memory block, s4 parameters, s5 frame block, s2 the
// column table (or 0), s3 the row times 8, s0 the frame pointer; t0-t3
// scratch.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "jit/native_kernel.hpp"
#include "jit/assembler.hpp"
#include "jit/mir.hpp"
#include "jit/riscv64/rv64_encoder.hpp"

namespace corvesta::jit::riscv64 {

inline constexpr std::uint32_t kRiscvGenRegisters = 27;
[[nodiscard]] std::uint8_t riscv_gen_register(std::uint32_t n) noexcept;

class RiscvGenerator {
public:
    RiscvGenerator(const Mir& mir, const NativeLayout& layout);

    [[nodiscard]] Assembler& assembler() noexcept { return asm_; }

    void main_prologue();
    // Stores fs(k) for every k listed (the scratch fs9-fs11 always).
    void save_static_registers(std::span<const std::uint8_t> registers);
    void success_epilogue(std::span<const std::uint8_t> registers);
    void teardown();
    // The entry of a fast function: inputs 0 .. inputs (at most 8) in
    // fa0 .. fa7 become memory words of a block on its own stack, the output
    // words are zeroed; no parameters, no columns.
    void fast_prologue();
    // Memory word `result` returned in fa0, a0 = 0.
    void fast_epilogue(std::uint32_t result);
    [[nodiscard]] Status finish();
    [[nodiscard]] Status emit_body(std::span<const mir::Instruction> program);
    // The program has subroutines: the prologues clear the return word.
    void set_subroutines(bool on) noexcept { subroutines_ = on; }

private:
    // Subroutines and argument lists as in the aarch64 generator: the
    // return address in a private frame word (zero at the main body's
    // level), arguments 0 .. 16 in the argument registers (j: the register
    // of Ret, Temp, Gen(j - 2)), the rest through the argument area at
    // Stack(16 + (i << c)), indirect lists as Stack indices packed four to a
    // register in a4 .. a7; a call from inside a subroutine, a return
    // outside one or an index outside the frame ends with the fault status.
    void call_label(const std::string& label);
    void return_from_subroutine();
    void load_args(const mir::LoadArgs& args);
    void save_args(const mir::SaveArgs& args);
    [[nodiscard]] std::uint8_t argument_register(std::uint32_t j);
    // Functions with a context and compiled main functions, as in the
    // aarch64 generator (jit/arm/a64_codegen.hpp).
    [[nodiscard]] Status call_environment(const std::string& name, const Func& f, std::uint32_t num_args);
    [[nodiscard]] Status call_compiled(const std::string& name, const Func* inner, std::uint32_t num_args);
    void note_function(const std::string& name, const Func& f);
    void table_call(const std::string& label);
    // ld/sd of integer register t and the return word.
    void return_word(bool store, std::uint8_t t);
    // Jumps to "@fault" unless the branch `skip` (a b-type word with its
    // displacement left zero) is taken.
    void fault_unless(std::uint32_t skip);
    void copy_columns(std::uint32_t count, const char* loop, bool gather);
    [[nodiscard]] std::uint8_t r(Reg reg);
    [[nodiscard]] std::uint8_t base(LocKind kind) const;
    void load(std::uint8_t d, Loc l);
    void store(std::uint8_t s, Loc l);
    void load_const(std::uint8_t d, std::uint32_t idx);
    void jump(const std::string& label);
    [[nodiscard]] Status call(const mir::Call& c);
    [[nodiscard]] Status instruction(const mir::Instruction& ins);
    [[nodiscard]] Status walk_general(std::span<const mir::Instruction> program);
    // Register primitives and operations, each through the form's table.
    void unit_load(std::uint8_t d, std::uint8_t b, std::uint32_t offset) { (this->*fe_.unit_load)(d, b, offset); }
    void unit_store(std::uint8_t s, std::uint8_t b, std::uint32_t offset) { (this->*fe_.unit_store)(s, b, offset); }
    void copy(std::uint8_t d, std::uint8_t s) {
        if (d != s) (this->*fe_.copy)(d, s);
    }
    void arith(ArithOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b) { (this->*fe_.arith)(op, d, a, b); }

    // How one form encodes the primitives and the operations whose
    // instructions differ by form; the form's file holds its table and the
    // functions it names. riscv64 has one form, the scalar one (one
    // binary64 value per f register); the table keeps the shared code, the
    // frame, entries, calls, subroutines and the walk, free of its
    // instruction choices, as in the other back ends.
    struct FormEncoding {
        std::uint32_t unit_bytes;  // bytes of one register's value in a block
        // A unit at base + offset (any offset: a long one goes through t0).
        void (RiscvGenerator::*unit_load)(std::uint8_t d, std::uint8_t base, std::uint32_t offset);
        void (RiscvGenerator::*unit_store)(std::uint8_t s, std::uint8_t base, std::uint32_t offset);
        void (RiscvGenerator::*copy)(std::uint8_t d, std::uint8_t s);
        // The constant of `label` into d (pc-relative).
        void (RiscvGenerator::*constant)(std::uint8_t d, const std::string& label);
        void (RiscvGenerator::*arith)(ArithOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b);
        void (RiscvGenerator::*unary)(UnaryOp op, std::uint8_t d, std::uint8_t s);
        void (RiscvGenerator::*binary)(BinaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b);
        void (RiscvGenerator::*ternary)(TernaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b, std::uint8_t c);
        // d := the condition word at `cond` non-zero (NaN included) ? x : y.
        void (RiscvGenerator::*select)(std::uint8_t d, std::uint8_t x, std::uint8_t y, Loc cond);
        // A complex sum, difference, product or quotient on register pairs.
        void (RiscvGenerator::*complex_binary)(const mir::ComplexBinary& c);
        // The jump to `label` on the condition register c (is_else: when
        // it is non-zero, NaN included; else when it is zero).
        void (RiscvGenerator::*branch)(std::uint8_t c, const std::string& label, bool is_else);
        // A real or complex function's call through its table entry, the
        // arguments and results where the convention has them.
        Status (RiscvGenerator::*call_real)(const std::string& name, const Func& f);
        Status (RiscvGenerator::*call_complex)(const std::string& name, const Func& f);
        Status (RiscvGenerator::*walk)(std::span<const mir::Instruction> program);
    };
    static const FormEncoding kScalarEncoding;  // rv64_scalar.cpp

    // The scalar form (rv64_scalar.cpp).
    void scalar_unit_load(std::uint8_t d, std::uint8_t b, std::uint32_t offset);
    void scalar_unit_store(std::uint8_t s, std::uint8_t b, std::uint32_t offset);
    void scalar_copy(std::uint8_t d, std::uint8_t s);
    void scalar_constant(std::uint8_t d, const std::string& label);
    void scalar_arith(ArithOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b);
    void scalar_unary(UnaryOp op, std::uint8_t d, std::uint8_t s);
    void scalar_binary(BinaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b);
    void scalar_ternary(TernaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b, std::uint8_t c);
    void scalar_select(std::uint8_t d, std::uint8_t x, std::uint8_t y, Loc cond);
    void scalar_complex_binary(const mir::ComplexBinary& c);
    void scalar_branch(std::uint8_t c, const std::string& label, bool is_else);
    [[nodiscard]] Status scalar_call_real(const std::string& name, const Func& f);
    // f(cell, re, im): the argument in fa0 and fa1, a second one (Gen(0),
    // Gen(1)) in the cell, the result written to the cell.
    [[nodiscard]] Status scalar_call_complex(const std::string& name, const Func& f);
    // Through a 64-bit integer where that is exact (see the .cpp).
    void round_to_integer(Rounding mode, std::uint8_t d, std::uint8_t s);
    void mask_from_t0(std::uint8_t d);
    void bits(std::uint32_t f3, std::uint32_t f7, std::uint8_t d, std::uint8_t a, std::uint8_t b);
    void smith_half(bool m);
    [[nodiscard]] std::string local_label() { return ".L" + std::to_string(local_labels_++); }
    [[nodiscard]] std::uint32_t private_offset(std::uint32_t k) const noexcept { return 8 * (private_ + k); }
    [[nodiscard]] std::uint32_t save_offset(std::uint32_t k) const noexcept { return 8 * (saves_ + k); }

    // Scratch f registers of the generator: fs9, fs10, fs11.
    static constexpr std::uint8_t kS0 = 25, kS1 = 26, kS2 = 27;

    const FormEncoding& fe_ = kScalarEncoding;
    const Mir& mir_;
    NativeLayout layout_;
    Assembler asm_;
    std::uint32_t saves_ = 0;    // fs0..fs11 at frame slots saves_ ..
    std::uint32_t private_ = 0;  // scratch slots of the complex quotient
    std::uint32_t frame_slots_ = 0;
    int local_labels_ = 0;
    bool subroutines_ = false;
    bool fault_used_ = false;
    bool fast_ = false;
    std::vector<std::pair<std::string, Func>> functions_;
};

[[nodiscard]] Result<std::vector<std::uint8_t>> generate_riscv(const Mir& mir, const NativeLayout& layout);

// A program compiled as a fast function: double f(double a0, ..., a7),
// returning memory word `inputs` (the first output). At most 8 inputs.
[[nodiscard]] Result<std::vector<std::uint8_t>> generate_riscv_fast(const Mir& mir, std::uint32_t inputs,
                                                                    std::uint32_t outputs);
using FastEntry = double (*)(double, double, double, double, double, double, double, double);

// The code of a complex program: the complex lowering's real-pair program
// (scaled modulus, reciprocal, quotient and square root).
[[nodiscard]] Result<std::vector<std::uint8_t>> generate_riscv_complex(
    const Mir& complex_program, const std::unordered_set<Loc, LocHash>& real_locs, const NativeLayout& layout);

}  // namespace corvesta::jit::riscv64
