// The aarch64 code generator of the expression JIT, scalar form: one
// binary64 value per d register, mirroring the x86-64 generator
// (jit/amd/codegen.hpp) operation for operation, with the same entry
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
// The code refers to its constant table by adrp and a 12-bit page offset, so
// it must be placed at a page-aligned address (executable memory is).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "jit/amd/codegen.hpp"
#include "jit/arm/a64_encoder.hpp"
#include "jit/assembler.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit::arm {

// The aarch64 register of Gen(n), n below 27 (the allocator's widest arm
// pool); 27 and above would reach the generator's scratch and are refused.
inline constexpr std::uint32_t kArmGenRegisters = 27;
[[nodiscard]] std::uint8_t arm_gen_register(std::uint32_t n) noexcept;

class ArmGenerator {
public:
    ArmGenerator(const Mir& mir, const amd::NativeLayout& layout);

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
    // Pads, writes the constant and function tables, resolves the labels.
    [[nodiscard]] Status finish();

    [[nodiscard]] Status emit_body(std::span<const mir::Instruction> program);

private:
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
    // Frame slot k of the generator's private area.
    [[nodiscard]] std::uint32_t private_slot(std::uint32_t k) const noexcept { return private_ + k; }
    // Frame slot of callee-saved d(8 + k).
    [[nodiscard]] std::uint32_t save_slot(std::uint32_t k) const noexcept { return saves_ + k; }

    const Mir& mir_;
    amd::NativeLayout layout_;
    Assembler asm_;
    std::uint32_t saves_ = 0;    // d8..d15 at frame slots saves_ ..
    std::uint32_t private_ = 0;  // scratch slots of the complex quotient
    std::uint32_t frame_slots_ = 0;
    int local_labels_ = 0;
    std::vector<std::pair<std::string, Func>> functions_;
};

// The finished code of one program, scalar form.
[[nodiscard]] Result<std::vector<std::uint8_t>> generate_arm(const Mir& mir, const amd::NativeLayout& layout);

}  // namespace corvesta::jit::arm
