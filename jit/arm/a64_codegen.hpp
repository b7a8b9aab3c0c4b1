// The aarch64 code generator of the expression JIT in its scalar form (one
// binary64 value per d register) and its NEON two-lane form (two rows per
// q register, lane l holding row + l), mirroring the x86-64 generator
// (jit/amd) operation for operation, with the same entry
// convention (mem, columns, row, params) -> 0 and the same layout of the
// memory block, frame and parameters, so kernels built here compute, bit for
// bit, what the byte-code interpreter computes.
//
// Registers: Ret/Left d0, Temp/Right d1, Gen(n) by the index map below (the
// callee-saved d8-d15 are numbers 19-26 and are saved in the frame when the
// program uses them). d29, d30, d31 are the generator's own scratch and
// never handed to a program: every sequence that needs room writes them or
// private frame slots, never a program register other than its destination,
// and reads all its sources before it writes the destination.
//
// General registers: x19 memory block, x20 parameters, x21 column table (or
// 0), x22 row, x24 frame block, x29/x30 frame pointer and link register; x0
// page base of the constant table, x9 and x10 encoder scratch.
//
// The two-lane form works on lane-major blocks: memory and frame word i of
// lane l at byte 16 i + 8 l; parameters are one word each, shared by the
// lanes (read by a replicating load of 8 bytes, never a 16-byte slot;
// the entry for points copies each point's own). With a column table it
// copies rows `row` and `row + 1` in and out, so a caller hands it full
// pairs only (the engine's row runner, NativeRows, runs the odd last
// row through the scalar kernel). A branch on which the lanes disagree
// ends the kernel with status 1 before anything is written back; the
// caller redoes both rows with the scalar kernel (unless the front end
// wrote its branches to be run through, `goto_falls_through`: the lanes
// then go on past the branch). Calls of real functions run once per lane.
//
// The code refers to its constant table by adrp and a 12-bit page offset, so
// it must be placed at a page-aligned address (executable memory is).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "jit/native_kernel.hpp"
#include "jit/arm/a64_encoder.hpp"
#include "jit/assembler.hpp"
#include "jit/executable_memory.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit::arm {

// The aarch64 register of Gen(n), n below 27 (the allocator's widest arm
// pool); 27 and above would reach the generator's scratch and are refused.
inline constexpr std::uint32_t kArmGenRegisters = 27;
[[nodiscard]] std::uint8_t arm_gen_register(std::uint32_t n) noexcept;

// Complex: one value of a complex (unlowered) program per q register, real
// part in lane 0, imaginary part in lane 1 (a64_complex.cpp).
enum class ArmForm : std::uint8_t { Scalar = 7, Neon = 8, Complex = 9 };

class ArmGenerator {
public:
    ArmGenerator(ArmForm form, const Mir& mir, const NativeLayout& layout);

    [[nodiscard]] Assembler& assembler() noexcept { return asm_; }

    // The main entry: "@self", the frame save, the gather of words
    // 0 .. inputs + outputs from the columns (when a table is given), the
    // frame block.
    void main_prologue();
    // The callee-saved registers the body uses, stored in the frame.
    void save_static_registers(std::span<const std::uint8_t> registers);
    // "@success": x0 := 0 and the callee-saved registers restored.
    void success_epilogue(std::span<const std::uint8_t> registers);
    // The scatter of the outputs (with a column table), frame restore, ret.
    void teardown();
    // The entry of a fast function (scalar form): inputs 0 .. inputs (at
    // most 8) in d0 .. d7 become memory words of a block on its own stack,
    // the output words are zeroed; no parameters, no columns.
    void fast_prologue();
    // Memory word `result` returned in d0, x0 = 0.
    void fast_epilogue(std::uint32_t result);
    // Pads, writes the constant and function tables, resolves the labels.
    [[nodiscard]] Status finish();

    [[nodiscard]] Status emit_body(std::span<const mir::Instruction> program);
    // The program has subroutines: the prologues clear the return word.
    void set_subroutines(bool on) noexcept { subroutines_ = on; }
    // The two-lane entry for points laid out as rows (the main prologue and
    // teardown then take it): x0 the memory words of the two points (point l
    // at word l * (inputs + outputs)), x3 their parameters (point l at word
    // l * params), x2 non-zero; they are copied into lane-major blocks and
    // the memory words copied back when the lanes agreed. With x2 zero both
    // blocks are taken as lane-major already, in place.
    void set_points(bool on) noexcept { points_ = on && fe_.points_entry; }

private:
    // Scratch registers of the generator (never a program's).
    static constexpr std::uint8_t kS0 = 29, kS1 = 30, kS2 = 31;

    [[nodiscard]] std::uint8_t r(Reg reg);
    [[nodiscard]] std::uint8_t base(LocKind kind) const;
    void load(std::uint8_t d, Loc l);
    void store(std::uint8_t s, Loc l);
    void load_const(std::uint8_t d, std::uint32_t idx);
    void unary(UnaryOp op, std::uint8_t d, std::uint8_t s);
    void binary(BinaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b);
    void arith(ArithOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b);
    void complex_binary(const mir::ComplexBinary& c);
    void branch_if(const mir::BranchIf& b);
    [[nodiscard]] Status call(const mir::Call& c);
    [[nodiscard]] Status instruction(const mir::Instruction& ins);
    [[nodiscard]] Status walk_general(std::span<const mir::Instruction> program);
    // The complex form (a64_complex.cpp). Sums, differences, products,
    // negation, halving, floor, ceiling, truncation and the bit operations
    // act on whole q registers; the square root of a complex value calls
    // "@complex_root", emitted once; every other instruction, and one with
    // an operand the lowering holds as real (`real`: bit c for register
    // class c, as `complex_realness` numbers them), runs as the complex
    // lowering writes it, staged through the save area, so that the form
    // computes what the lowered program computes, bit for bit.
    [[nodiscard]] Status emit_complex_body(std::span<const mir::Instruction> program);
    [[nodiscard]] Status emit_complex(const mir::Instruction& ins, std::uint32_t real);
    // The instruction lowered (its general registers renumbered from Gen(0),
    // so the lowered pairs stay in the low registers) and emitted on the
    // scalar map between the saves and reloads of the machine registers it
    // names or writes. `scratch`: every operand is that scratch register
    // instead (the body of "@complex_root").
    [[nodiscard]] Status complex_by_lowering(const mir::Instruction& ins, std::uint32_t real,
                                             std::optional<std::uint8_t> scratch = std::nullopt);
    void complex_root(std::uint8_t d, std::uint8_t a);
    // The registers of the classes in `real` given their +0.0 imaginary part.
    void materialise_real(std::uint32_t real);
    // q register t to or from the two words at `word` of block `base`.
    void q_access(bool store, std::uint8_t t, std::uint8_t base, std::uint32_t word);
    [[nodiscard]] std::uint32_t save_slot(std::uint8_t machine) const noexcept { return save_area_ + 2u * machine; }
    // Frame slot k of the generator's private area (a unit: 8 or 16 bytes).
    [[nodiscard]] std::uint32_t private_slot(std::uint32_t k) const noexcept { return private_ + k; }
    // The 8-byte index of callee-saved d(8 + k).
    [[nodiscard]] std::uint32_t save_index(std::uint32_t k) const noexcept { return (saves_ + k) * fe_.unit_words; }
    // One instruction of the shared mnemonic table in the form's encoding.
    void op(FpOp o, std::uint32_t d, std::uint32_t n, std::uint32_t m = 0);
    // Register primitives, each through the form's table.
    void unit_load(std::uint8_t d, std::uint8_t base, std::uint32_t index) { (this->*fe_.unit_load)(d, base, index); }
    void unit_store(std::uint8_t s, std::uint8_t base, std::uint32_t index) { (this->*fe_.unit_store)(s, base, index); }
    void copy(std::uint8_t d, std::uint8_t s) {
        if (d != s) (this->*fe_.copy)(d, s);
    }
    void ternary(const mir::Ternary& t);
    void select(std::uint8_t d, std::uint8_t when_true, std::uint8_t when_false, std::uint8_t mask);
    // Subroutines of the program: entered from the main body only (the
    // return address is kept in a private frame word, zero at the main
    // body's level), arguments 0 .. 16 in the argument registers (j:
    // the register of Ret, Temp, Gen(j - 2)), the rest through the argument
    // area at Stack(16 + (i << c)); indirect lists pass the Stack indices
    // packed four to a register in x11 .. x14. A call from inside a
    // subroutine, a return outside one, or an index outside the frame ends
    // the kernel with the fault status, nothing written back.
    void call_label(const std::string& label);
    void return_from_subroutine();
    void load_args(const mir::LoadArgs& args);
    void save_args(const mir::SaveArgs& args);
    [[nodiscard]] std::uint8_t argument_register(std::uint32_t j);
    // f(context word, the argument words at Stack(16) on, their count, a
    // two-word result cell), the result in Ret and Temp. Scalar form only.
    [[nodiscard]] Status call_environment(const std::string& name, const Func& f, std::uint32_t num_args);
    // A compiled main function of this convention, the program itself or
    // an inner application: its memory block the frame words 4 on, no
    // columns, its parameters the frame words 16 on, its result its memory
    // word 0 (0 and 1 complex). The row argument carries the nesting depth
    // (1 below a column-mode call), bounded so that a recursion's frames
    // stay within the stack limit: deeper, or a callee's non-zero status,
    // ends the call with the fault status. Scalar main entries only.
    [[nodiscard]] Status call_compiled(const std::string& name, const Func* inner, std::uint32_t num_args);
    void table_address(std::uint8_t x, const std::string& label);
    void frame_address(std::uint8_t x, std::uint32_t byte_offset);
    // x-register t to or from the 8-byte word `index` of the frame block.
    void frame_word(bool store, std::uint8_t t, std::uint32_t index);
    void jump_fault_unless(std::uint32_t skip_condition);
    [[nodiscard]] std::uint32_t return_word() const noexcept { return private_slot(8) * fe_.unit_words; }

    // How one form encodes the primitives and the operations whose
    // instructions differ by form. Each form's file holds its table and the
    // functions it names; a null entry is an operation the form never emits.
    struct FormEncoding {
        std::uint32_t unit_words;              // 8-byte words of one register's value in a block
        std::uint32_t FpOpInfo::* column;       // the mnemonic table's encodings the form emits
        bool lanes_may_disagree;  // a branch may split the lanes: the "@bail" exit, no write-back then
        bool calls_whole;         // functions with a context and compiled main functions are called
        bool fast_entry;          // the fast-function entry exists
        bool points_entry;        // the entry for points laid out as rows exists
        bool save_area;           // two frame words per machine register for staged operations
        void (ArmGenerator::*unit_load)(std::uint8_t d, std::uint8_t base, std::uint32_t index);
        void (ArmGenerator::*unit_store)(std::uint8_t s, std::uint8_t base, std::uint32_t index);
        // A unit at base + (index register << unit size).
        void (ArmGenerator::*unit_load_indexed)(std::uint8_t d, std::uint8_t base, std::uint8_t index);
        void (ArmGenerator::*copy)(std::uint8_t d, std::uint8_t s);
        // The constant of `label` into d, its page already in x0.
        void (ArmGenerator::*constant)(std::uint8_t d, const std::string& label);
        // A parameter word shared by the lanes into d (null: parameters are units).
        void (ArmGenerator::*shared_param)(std::uint8_t d, std::uint32_t index);
        // Register 0 from or to the rows of the column at x10, row x22 on.
        void (ArmGenerator::*column_gather)();
        void (ArmGenerator::*column_scatter)();
        // The points entry's transposition in, and its copy back and exit.
        void (ArmGenerator::*points_prologue)();
        void (ArmGenerator::*points_teardown)();
        void (ArmGenerator::*ternary)(TernaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b, std::uint8_t c);
        // Past `skip` unless the condition c calls for the jump (is_else:
        // non-zero, NaN included; else zero).
        void (ArmGenerator::*branch)(std::uint8_t c, const std::string& skip, bool is_else);
        // A real or complex function's call through `call_once`, the
        // arguments and results where the scalar convention has them.
        Status (ArmGenerator::*call_real)(const Func& f, const std::function<void()>& call_once);
        Status (ArmGenerator::*call_complex)(const Func& f, const std::function<void()>& call_once);
        // The walk of a whole body.
        Status (ArmGenerator::*walk)(std::span<const mir::Instruction> program);
    };
    [[nodiscard]] static const FormEncoding& form_encoding(ArmForm form) noexcept;
    static const FormEncoding kScalarEncoding;   // a64_scalar.cpp
    static const FormEncoding kNeonEncoding;     // a64_vector.cpp
    static const FormEncoding kComplexEncoding;  // a64_complex.cpp

    // The scalar form (a64_scalar.cpp): d registers.
    void scalar_unit_load(std::uint8_t d, std::uint8_t base, std::uint32_t index);
    void scalar_unit_store(std::uint8_t s, std::uint8_t base, std::uint32_t index);
    void scalar_unit_load_indexed(std::uint8_t d, std::uint8_t base, std::uint8_t index);
    void scalar_copy(std::uint8_t d, std::uint8_t s);
    void scalar_constant(std::uint8_t d, const std::string& label);
    void scalar_column_gather();
    void scalar_column_scatter();
    void scalar_ternary(TernaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b, std::uint8_t c);
    void scalar_branch(std::uint8_t c, const std::string& skip, bool is_else);
    [[nodiscard]] Status scalar_call_real(const Func& f, const std::function<void()>& call_once);
    // f(cell, re, im): the argument's parts in d0 and d1, a second argument
    // (Gen(0), Gen(1), where the lowering puts it) in the cell, the result
    // written to the cell and returned in d0 and d1.
    [[nodiscard]] Status scalar_call_complex(const Func& f, const std::function<void()>& call_once);
    // The two-lane NEON form (a64_vector.cpp): q registers, lane l row + l.
    void neon_unit_load(std::uint8_t d, std::uint8_t base, std::uint32_t index);
    void neon_unit_store(std::uint8_t s, std::uint8_t base, std::uint32_t index);
    void neon_unit_load_indexed(std::uint8_t d, std::uint8_t base, std::uint8_t index);
    void neon_copy(std::uint8_t d, std::uint8_t s);
    void neon_constant(std::uint8_t d, const std::string& label);
    void neon_shared_param(std::uint8_t d, std::uint32_t index);
    void neon_column_gather();
    void neon_column_scatter();
    void neon_points_prologue();
    void neon_points_teardown();
    void neon_ternary(TernaryOp op, std::uint8_t d, std::uint8_t a, std::uint8_t b, std::uint8_t c);
    void neon_branch(std::uint8_t c, const std::string& skip, bool is_else);
    // Once per lane, through private frame slots.
    [[nodiscard]] Status neon_call_real(const Func& f, const std::function<void()>& call_once);
    [[nodiscard]] Status neon_call_complex(const Func& f, const std::function<void()>& call_once);

    const FormEncoding& fe_;
    const Mir& mir_;
    NativeLayout layout_;
    Assembler asm_;
    std::uint32_t saves_ = 0;    // d8..d15 at frame slots saves_ ..
    std::uint32_t private_ = 0;  // scratch slots of the complex quotient
    std::uint32_t frame_slots_ = 0;
    int local_labels_ = 0;
    bool subroutines_ = false;
    bool fault_used_ = false;
    bool fast_ = false;
    bool points_ = false;
    std::uint32_t save_area_ = 0;  // complex form: two frame words per machine register v0 .. v31
    // A staged snippet's constant table (the lowering appends to the
    // program's), and the constants it added to the code's table.
    const std::vector<double>* snippet_constants_ = nullptr;
    std::vector<double> extra_constants_;
    std::vector<std::pair<std::string, Func>> functions_;
};

// The finished code of one program in one form.
// `points`: the two-lane form's entry for points laid out as rows.
[[nodiscard]] Result<std::vector<std::uint8_t>> generate_arm(const Mir& mir, const NativeLayout& layout,
                                                             ArmForm form = ArmForm::Scalar, bool points = false);

// A program compiled as a fast function: double f(double a0, ..., a7),
// inputs in the floating-point argument registers, returning memory word
// `inputs` (the first output). At most 8 inputs.
[[nodiscard]] Result<std::vector<std::uint8_t>> generate_arm_fast(const Mir& mir, std::uint32_t inputs,
                                                                  std::uint32_t outputs);
using FastEntry = double (*)(double, double, double, double, double, double, double, double);

// The code of a complex program (every register and location a complex
// pair, real locations excepted) in the complex form; a program the form
// does not take (argument lists) gets the scalar form of its lowering.
[[nodiscard]] Result<std::vector<std::uint8_t>> generate_arm_complex_form(const Mir& complex_program,
                                                                          const NativeLayout& layout);

// The code of a complex program (every register and location a complex
// pair, real locations excepted): the complex lowering's real-pair program,
// whose modulus, reciprocal, quotient and square root are scaled against
// overflow and underflow, in the scalar or two-lane form.
[[nodiscard]] Result<std::vector<std::uint8_t>> generate_arm_complex(const Mir& complex_program,
                                                                     const std::unordered_set<Loc, LocHash>& real_locs,
                                                                     const NativeLayout& layout,
                                                                     ArmForm form = ArmForm::Scalar);

}  // namespace corvesta::jit::arm
