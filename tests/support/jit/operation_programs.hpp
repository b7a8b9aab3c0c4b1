// Each operation alone in a program of its own, for the back ends' checks
// against the interpreter (tests/jit/cross/kernel_cases.hpp) and the record
// of their emitted bytes: Mem[0] op -> Mem[2] (unary) and Mem[0] op Mem[1]
// -> Mem[2] (binary), with destination and source in the same register and
// in different ones, in the return and auxiliary registers (which sequences
// must not take as room) and under their other tags (Left is Ret, Right is
// Temp: the same machine register, so an operation that tells registers
// apart by tag would write a source before it reads it); the fused
// operations into their second factor; and complex sums, products and
// quotients on register pairs whose destinations alias their operands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jit/mir.hpp"
#include "jit/native_kernel.hpp"

namespace corvesta::jit::testing {

struct OperationProgram {
    std::string op;         // the operation's name
    std::size_t variant;    // the row of its register table
    std::string registers;  // what that row places where
    Mir mir;
    NativeLayout layout;
};

// `high`: a register near the top of the back end's file (Gen(20) is
// callee-saved on aarch64; x86-64 has fourteen).
inline std::vector<OperationProgram> unary_operation_programs(Reg high = Reg::Gen(20)) {
    struct Registers {
        const char* name;
        Reg s, d;
    };
    const Registers table[] = {
        {"in place", high, high},
        {"apart", high, Reg::Gen(3)},
        {"from the return register", Reg::Ret, Reg::Gen(3)},
        {"from the auxiliary register", Reg::Temp, Reg::Gen(3)},
        {"return register to its other tag", Reg::Ret, Reg::Left},
        {"auxiliary register to its other tag", Reg::Right, Reg::Temp},
    };
    std::vector<OperationProgram> out;
    for (std::uint8_t op = 0; op < kUnaryOpCount; ++op)
        for (std::size_t k = 0; k < std::size(table); ++k) {
            Mir mir;
            EXPECT_TRUE(mir.encode_instruction(mir::Load{table[k].s, Loc::Mem(0)}));
            EXPECT_TRUE(mir.emit_unary(static_cast<UnaryOp>(op), table[k].d, table[k].s));
            EXPECT_TRUE(mir.encode_instruction(mir::Save{table[k].d, Loc::Mem(2)}));
            out.push_back(
                {std::string(op_name(static_cast<UnaryOp>(op))), k, table[k].name, std::move(mir), {2, 1, 0, 0}});
        }
    return out;
}

inline std::vector<OperationProgram> binary_operation_programs() {
    struct Registers {
        const char* name;
        Reg a, b, d;
    };
    const Registers table[] = {
        {"into the second operand", Reg::Gen(0), Reg::Gen(7), Reg::Gen(7)},
        {"into the first operand under its other tag", Reg::Ret, Reg::Temp, Reg::Left},
        {"into the second operand under its other tag", Reg::Left, Reg::Right, Reg::Temp},
    };
    std::vector<OperationProgram> out;
    for (std::uint8_t op = 0; op < kBinaryOpCount; ++op)
        for (std::size_t k = 0; k < std::size(table); ++k) {
            Mir mir;
            EXPECT_TRUE(mir.encode_instruction(mir::Load{table[k].a, Loc::Mem(0)}));
            EXPECT_TRUE(mir.encode_instruction(mir::Load{table[k].b, Loc::Mem(1)}));
            EXPECT_TRUE(mir.emit_binary(static_cast<BinaryOp>(op), table[k].d, table[k].a, table[k].b));
            EXPECT_TRUE(mir.encode_instruction(mir::Save{table[k].d, Loc::Mem(2)}));
            out.push_back(
                {std::string(op_name(static_cast<BinaryOp>(op))), k, table[k].name, std::move(mir), {2, 1, 0, 0}});
        }
    return out;
}

// Mem[0] * Mem[1] ± Mem[2] -> Mem[3], the result into the second factor.
inline std::vector<OperationProgram> fused_operation_programs() {
    std::vector<OperationProgram> out;
    for (std::uint8_t op = 0; op < 4; ++op) {
        Mir mir;
        for (std::uint32_t i = 0; i < 3; ++i)
            EXPECT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(static_cast<std::uint8_t>(i)), Loc::Mem(i)}));
        EXPECT_TRUE(mir.encode_instruction(
            mir::Ternary{static_cast<TernaryOp>(op), Reg::Gen(1), Reg::Gen(0), Reg::Gen(1), Reg::Gen(2)}));
        EXPECT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(1), Loc::Mem(3)}));
        out.push_back({std::string(op_name(static_cast<TernaryOp>(op))),
                       0,
                       "into the second factor",
                       std::move(mir),
                       {3, 1, 0, 0}});
    }
    return out;
}

// (a + bi) op (c + di) from Mem[0..3] to Mem[4..5], the destinations on
// the operands: every part must be read before either destination is
// written.
inline std::vector<OperationProgram> complex_pair_programs() {
    struct Registers {
        const char* name;
        Reg dr, di, ar, ai, br, bi;
    };
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3);
    const Registers table[] = {
        {"distinct", Reg::Gen(4), Reg::Gen(5), g0, g1, g2, g3},
        {"onto a", g0, g1, g0, g1, g2, g3},
        {"onto b", g2, g3, g0, g1, g2, g3},
        {"crossed", g3, g0, g0, g1, g2, g3},
        {"square", g0, g1, g0, g1, g0, g1},
        {"through Ret and Temp", Reg::Ret, Reg::Temp, Reg::Temp, Reg::Ret, g2, g3},
        {"divisor in Temp", g0, g1, g0, g1, Reg::Temp, Reg::Left},
    };
    std::vector<OperationProgram> out;
    for (std::uint8_t op = 0; op < 4; ++op)
        for (std::size_t k = 0; k < std::size(table); ++k) {
            const Registers& l = table[k];
            Mir mir;
            EXPECT_TRUE(mir.encode_instruction(mir::LoadComplex{l.br, l.bi, Loc::Mem(2)}));
            EXPECT_TRUE(mir.encode_instruction(mir::LoadComplex{l.ar, l.ai, Loc::Mem(0)}));
            EXPECT_TRUE(mir.encode_instruction(
                mir::ComplexBinary{static_cast<ArithOp>(op), l.dr, l.di, l.ar, l.ai, l.br, l.bi}));
            EXPECT_TRUE(mir.encode_instruction(mir::SaveComplex{l.dr, l.di, Loc::Mem(4)}));
            out.push_back({std::string(op_name(static_cast<ArithOp>(op))), k, l.name, std::move(mir), {4, 2, 0, 0}});
        }
    return out;
}

}  // namespace corvesta::jit::testing
