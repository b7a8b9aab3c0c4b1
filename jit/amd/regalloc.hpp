// The x86-64 back end's register allocation: a program's IR registers and
// the frame words it spills them to, mapped onto the sixteen vector
// registers across each straight run (the instructions between labels,
// jumps, calls and argument lists).
//
// The IR names at most sixteen registers and keeps the rest of its values
// in frame words; within a run the allocator follows each value from the
// instruction that makes it to its last reader, through moves and through
// the frame and memory words it is saved to or loaded from, and gives the
// values machine registers by a linear scan over the run. A load of a word
// whose value is still in a register becomes that register, a move of one
// value becomes nothing, and a save to a frame word goes where nothing can
// read the word in memory before it is written again (every later read is
// served from a register, and the run is the program's last or writes the
// word again). Where the values outgrow the registers, the loads the
// program has stay loads. The operations and their order are the program's,
// so every result bit stays: only which register holds what changes, and
// which loads, saves and moves are emitted.
//
// Each run starts with every IR register in its own machine register (Ret
// and Left 0, Temp and Right 1, Gen k at k + 2) and, unless it is the
// program's last, ends so again, with every frame word the program saved
// in memory: a run after a label, jump or call reads them there. A run the
// allocator cannot follow (a register past the sixteen, a complex pair in
// one register) is left as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "jit/mir.hpp"

namespace corvesta::jit::amd {

// A label, jump, call or argument list: where a straight run ends.
inline bool is_boundary(const mir::Instruction& ins) {
    return std::holds_alternative<mir::Label>(ins) || std::holds_alternative<mir::Goto>(ins) ||
           std::holds_alternative<mir::BranchIf>(ins) || std::holds_alternative<mir::Call>(ins) ||
           std::holds_alternative<mir::LoadArgs>(ins) || std::holds_alternative<mir::SaveArgs>(ins);
}

enum class Role : std::uint8_t { Read, Write };

// Visits the register operands of a straight-run instruction: its reads in
// operand order, then its writes.
template <class Instruction, class F>
void for_each_operand(Instruction& ins, F f) {
    std::visit(
        [&](auto& i) {
            using T = std::decay_t<decltype(i)>;
            using namespace mir;
            if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, LoadMath> || std::is_same_v<T, LoadConstMath>) {
                f(i.s1, Role::Read);
                f(i.dst, Role::Write);
            } else if constexpr (std::is_same_v<T, Binary> || std::is_same_v<T, IfElse>) {
                f(i.s1, Role::Read);
                f(i.s2, Role::Read);
                f(i.dst, Role::Write);
            } else if constexpr (std::is_same_v<T, Ternary>) {
                f(i.s1, Role::Read);
                f(i.s2, Role::Read);
                f(i.s3, Role::Read);
                f(i.dst, Role::Write);
            } else if constexpr (std::is_same_v<T, Mov>) {
                f(i.src, Role::Read);
                f(i.dst, Role::Write);
            } else if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, LoadConst>) {
                f(i.dst, Role::Write);
            } else if constexpr (std::is_same_v<T, Save>) {
                f(i.src, Role::Read);
            } else if constexpr (std::is_same_v<T, LoadComplex>) {
                f(i.re, Role::Write);
                f(i.im, Role::Write);
            } else if constexpr (std::is_same_v<T, SaveComplex>) {
                f(i.re, Role::Read);
                f(i.im, Role::Read);
            } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                f(i.a_re, Role::Read);
                f(i.a_im, Role::Read);
                f(i.b_re, Role::Read);
                f(i.b_im, Role::Read);
                f(i.dst_re, Role::Write);
                f(i.dst_im, Role::Write);
            }
        },
        ins);
}

// The machine register of an IR register on the general map (Ret and Left
// 0, Temp and Right 1, Gen k at k + 2), none for one past the sixteen.
[[nodiscard]] std::optional<std::uint8_t> general_register(Reg reg);

struct AllocationRules {
    // The form broadcasts a shared operand (a constant, a Param) into the
    // destination before the operation: its destination must not share
    // its source's register, or the sequence needs a scratch register.
    bool broadcast_operands = false;
};

// The program on machine registers: each register operand names the
// machine register of its value (Ret for 0, Temp for 1, Gen k - 2 for k).
[[nodiscard]] std::vector<mir::Instruction> allocate_registers(std::span<const mir::Instruction> program,
                                                               const AllocationRules& rules);

}  // namespace corvesta::jit::amd
