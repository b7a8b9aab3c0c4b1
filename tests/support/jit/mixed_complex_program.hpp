// The complex program that every complex form is checked on (the x86-64
// and aarch64 complex forms against the complex lowering, and the
// emitted-bytes record of both): each binary and unary operation, a
// destination among the sources, the fused operations, loads with memory
// and constant operands (one at an odd word: the pair at words 3 and 4),
// real values (a constant, a comparison, what is computed from them)
// meeting complex ones, a select on a comparison kept in the frame, a
// branch on one, and complex functions of one and two operands.
//
// `kept`: a register given a value before the calls and read after them,
// for a form that keeps every register across a call as the interpreter's
// register file does (aarch64: Gen(9), d8, a callee-saved register). The
// x86-64 form leaves only a call's result, as its builders' programs
// expect (no value lives across a call there), so it is built without.
//
// Inputs a at Mem 0-1 and b at Mem 2-3, one complex parameter, constant 0
// (the program wants the complex option, its End and its label index);
// each result is saved to the next pair from Mem 4 on, and `words` is one
// past the last.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jit/mir.hpp"

namespace corvesta::jit::testing {

struct MixedComplexProgram {
    std::vector<mir::Instruction> body;
    std::uint32_t words = 0;
};

inline MixedComplexProgram mixed_complex_program(std::optional<Reg> kept = std::nullopt) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3), g4 = Reg::Gen(4);
    MixedComplexProgram p;
    p.body = {Load{g0, Loc::Mem(0)}, Load{g1, Loc::Mem(2)}};
    p.words = 4;
    auto result = [&](Instruction i, Reg d) {
        p.body.push_back(std::move(i));
        p.body.push_back(Save{d, Loc::Mem(p.words)});
        p.words += 2;
    };
    for (std::uint8_t op = 0; op < kBinaryOpCount; ++op) result(Binary{static_cast<BinaryOp>(op), g2, g0, g1}, g2);
    for (std::uint8_t op = 0; op < kUnaryOpCount; ++op) result(Unary{static_cast<UnaryOp>(op), g3, g0}, g3);
    if (kept) result(Unary{UnaryOp::Root, *kept, g1}, *kept);  // a second square root
    result(Binary{BinaryOp::Times, g0, g0, g0}, g0);  // destination among the sources
    p.body.push_back(Load{g0, Loc::Mem(0)});
    result(Binary{BinaryOp::Times, g1, g0, g1}, g1);
    p.body.push_back(Load{g1, Loc::Mem(2)});
    for (std::uint8_t op = 0; op < 4; ++op) result(Ternary{static_cast<TernaryOp>(op), g4, g0, g1, g2}, g4);
    result(LoadMath{ArithOp::Plus, g2, g0, Loc::Param(0)}, g2);
    result(LoadMath{ArithOp::Minus, g2, g0, Loc::Mem(3)}, g2);  // an odd word
    // Two products by memory operands in a row: one sequence in the x86-64
    // complex form with `parallel_mul`.
    p.body.push_back(LoadMath{ArithOp::Times, g2, g0, Loc::Param(0)});
    result(LoadMath{ArithOp::Times, g3, g0, Loc::Mem(0)}, g3);
    p.body.push_back(Save{g2, Loc::Mem(p.words)});
    p.words += 2;
    result(LoadMath{ArithOp::Times, g1, g1, Loc::Mem(2)}, g1);  // destination the source
    p.body.push_back(Load{g1, Loc::Mem(2)});
    result(LoadMath{ArithOp::Divide, g2, g1, Loc::Mem(2)}, g2);
    for (std::uint8_t op = 0; op < 4; ++op) result(LoadConstMath{static_cast<ArithOp>(op), g2, g1, 0}, g2);
    // Real values: a constant times a complex value, a comparison added.
    p.body.push_back(LoadConst{g3, 0});
    result(Binary{BinaryOp::Times, g4, g3, g0}, g4);
    p.body.push_back(Binary{BinaryOp::GreaterThan, g3, g0, g1});
    result(Binary{BinaryOp::Plus, g4, g3, g1}, g4);
    result(Unary{UnaryOp::Root, g4, g3}, g4);
    // A select on a comparison kept in the frame, and a branch on one.
    p.body.push_back(Binary{BinaryOp::LittleThan, g2, g0, g1});
    p.body.push_back(Save{g2, Loc::Stack(8)});
    result(IfElse{g3, g0, g1, Loc::Stack(8)}, g3);
    p.body.push_back(Binary{BinaryOp::GreaterThan, g2, g0, g1});
    p.body.push_back(Mov{g3, g1});
    p.body.push_back(BranchIf{true, g2, "skip"});
    p.body.push_back(Mov{g3, g0});
    p.body.push_back(Label{"skip"});
    p.body.push_back(Save{g3, Loc::Mem(p.words)});
    p.words += 2;
    // Complex functions of one and two operands.
    p.body.push_back(Mov{Reg::Left, g0});
    result(Call{1, "exp"}, Reg::Ret);
    p.body.push_back(Mov{Reg::Left, g0});
    p.body.push_back(Mov{Reg::Right, g1});
    result(Call{2, "power"}, Reg::Ret);
    if (kept) result(Binary{BinaryOp::Plus, *kept, *kept, g0}, *kept);  // its upper half survived the calls
    return p;
}

}  // namespace corvesta::jit::testing
