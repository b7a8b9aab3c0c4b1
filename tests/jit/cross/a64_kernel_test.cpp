// The aarch64 scalar kernels against the byte-code interpreter, run on an
// aarch64 processor (or under qemu-aarch64): random programs of the IR
// builders' shape, every unary and binary operation over the edge values,
// complex products and quotients whose destinations alias their operands,
// and the callee-saved registers the program uses.

#include <gtest/gtest.h>

#include "jit/arm/a64_codegen.hpp"
#include "tests/jit/cross/kernel_check.hpp"
#include "tests/support/jit/random_ir.hpp"

namespace corvesta::jit::arm {
namespace {

using testing::edge_values;
using testing::expect_native_equals_interpreter;

const testing::Generate kGenerate = [](const Mir& mir, const amd::NativeLayout& layout) {
    return generate_arm(mir, layout);
};

TEST(A64Kernel, RandomProgramsEqualTheInterpreter) {
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::RandomIrShape shape;
        shape.statements = 14;
        Mir mir;
        testing::RandomIr gen(seed, shape);
        ASSERT_TRUE(gen.build(mir));
        mir.constants() = gen.constants();
        const amd::NativeLayout layout{shape.inputs, shape.outputs, 48 + gen.temporaries() + 1, shape.params};
        std::vector<double> mem = {1.25, -0.75, 3.5, 0.1, 0.0, 0.0, 0.0};
        std::vector<double> params = {2.0, -1.5};
        expect_native_equals_interpreter(kGenerate, mir, layout, mem, params);
    }
}

// Mem[0] op -> Mem[2] (unary) and Mem[0] op Mem[1] -> Mem[2] (binary), with
// destination and source in the same register and in different ones.
TEST(A64Kernel, EveryOperationEqualsTheInterpreterOnEdgeValues) {
    for (std::uint8_t op = 0; op < kUnaryOpCount; ++op) {
        for (const bool same : {true, false}) {
            SCOPED_TRACE(std::string(op_name(static_cast<UnaryOp>(op))) + (same ? " in place" : ""));
            Mir mir;
            const Reg s = Reg::Gen(20), d = same ? s : Reg::Gen(3);  // Gen(20) is callee-saved d9
            ASSERT_TRUE(mir.encode_instruction(mir::Load{s, Loc::Mem(0)}));
            ASSERT_TRUE(mir.emit_unary(static_cast<UnaryOp>(op), d, s));
            ASSERT_TRUE(mir.encode_instruction(mir::Save{d, Loc::Mem(2)}));
            for (double x : edge_values()) {
                SCOPED_TRACE(testing::bits_text(x));
                expect_native_equals_interpreter(kGenerate, mir, {2, 1, 0, 0}, {x, 0.0, 0.0}, {});
            }
        }
    }
    for (std::uint8_t op = 0; op < kBinaryOpCount; ++op) {
        SCOPED_TRACE(std::string(op_name(static_cast<BinaryOp>(op))));
        Mir mir;
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(0), Loc::Mem(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(7), Loc::Mem(1)}));
        ASSERT_TRUE(mir.emit_binary(static_cast<BinaryOp>(op), Reg::Gen(7), Reg::Gen(0), Reg::Gen(7)));
        ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(7), Loc::Mem(2)}));
        for (double x : edge_values())
            for (double y : std::vector<double>{0.0, -0.0, 1.0, -2.5, 1e300, INFINITY, NAN}) {
                SCOPED_TRACE(testing::bits_text(x) + " , " + testing::bits_text(y));
                expect_native_equals_interpreter(kGenerate, mir, {2, 1, 0, 0}, {x, y, 0.0}, {});
            }
    }
}

TEST(A64Kernel, FusedOperationsRoundOnce) {
    for (std::uint8_t op = 0; op < 4; ++op) {
        SCOPED_TRACE(std::string(op_name(static_cast<TernaryOp>(op))));
        Mir mir;
        for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(static_cast<std::uint8_t>(i)), Loc::Mem(i)}));
        ASSERT_TRUE(mir.encode_instruction(
            mir::Ternary{static_cast<TernaryOp>(op), Reg::Gen(1), Reg::Gen(0), Reg::Gen(1), Reg::Gen(2)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(1), Loc::Mem(3)}));
        const double e = std::ldexp(1.0, -30);
        expect_native_equals_interpreter(kGenerate, mir, {3, 1, 0, 0}, {1.0 + e, 1.0 - e, -1.0, 0.0}, {});
        expect_native_equals_interpreter(kGenerate, mir, {3, 1, 0, 0}, {0.0, -0.0, 0.0, 0.0}, {});
    }
}

// (a + bi) op (c + di) with the destinations on the operands: every part is
// read before either destination is written. Quotients of parts near the
// overflow threshold stay finite (Smith's algorithm, as interpreted).
TEST(A64Kernel, ComplexOperationsWithAliasedDestinationsEqualTheInterpreter) {
    const std::vector<std::array<double, 4>> operands = {
        {1.5, -2.0, 0.25, 4.0},   {3.0, 4.0, 1e200, 1e200}, {1e300, 1e300, 1e300, -1e300},
        {1.0, 0.0, 0.0, 0.0},     {0.0, -0.0, -0.0, 0.0},   {INFINITY, 1.0, 2.0, NAN},
        {2.0, 3.0, 1e-310, 1e-310}, {-5.0, 7.0, 3.0, -0.0}};
    struct Layout {
        const char* name;
        Reg dr, di, ar, ai, br, bi;
    };
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3);
    const std::vector<Layout> layouts = {
        {"distinct", Reg::Gen(4), Reg::Gen(5), g0, g1, g2, g3},
        {"onto a", g0, g1, g0, g1, g2, g3},
        {"onto b", g2, g3, g0, g1, g2, g3},
        {"crossed", g3, g0, g0, g1, g2, g3},
        {"square", g0, g1, g0, g1, g0, g1},
    };
    for (std::uint8_t op = 0; op < 4; ++op)
        for (const Layout& l : layouts) {
            SCOPED_TRACE(std::string(op_name(static_cast<ArithOp>(op))) + " " + l.name);
            Mir mir;
            ASSERT_TRUE(mir.encode_instruction(mir::LoadComplex{g0, g1, Loc::Mem(0)}));
            ASSERT_TRUE(mir.encode_instruction(mir::LoadComplex{g2, g3, Loc::Mem(2)}));
            ASSERT_TRUE(mir.encode_instruction(
                mir::ComplexBinary{static_cast<ArithOp>(op), l.dr, l.di, l.ar, l.ai, l.br, l.bi}));
            ASSERT_TRUE(mir.encode_instruction(mir::SaveComplex{l.dr, l.di, Loc::Mem(4)}));
            for (const auto& v : operands)
                expect_native_equals_interpreter(kGenerate, mir, {4, 2, 0, 0}, {v[0], v[1], v[2], v[3], 0.0, 0.0}, {});
        }
}

// d8-d15 belong to the caller: a program that uses them restores them.
TEST(A64Kernel, CalleeSavedRegistersSurviveTheKernel) {
    Mir mir;
    for (std::uint8_t n = 19; n <= 26; ++n) {
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(n), Loc::Mem(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(n), Loc::Mem(1)}));
    }
    const auto code = generate_arm(mir, {1, 1, 0, 0});
    ASSERT_TRUE(code);
    auto memory = amd::ExecutableMemory::create(*code);
    ASSERT_TRUE(memory);
    const auto entry = reinterpret_cast<amd::NativeEntry>(const_cast<std::uint8_t*>(memory->data()));
    double d8 = 0;
    double mem[2] = {42.0, 0.0};
    asm volatile("fmov d8, #3.0" ::: "v8");
    entry(mem, nullptr, 0, nullptr);
    asm volatile("fmov %d0, d8" : "=w"(d8));
    EXPECT_EQ(d8, 3.0);
    EXPECT_EQ(mem[1], 42.0);
}

TEST(A64Kernel, ProgramsOutsideTheirBlocksOrRegistersAreRefused) {
    struct Case {
        const char* name;
        mir::Instruction ins;
    };
    const std::vector<Case> cases = {
        {"memory word beyond the block", mir::Load{Reg::Gen(0), Loc::Mem(3)}},
        {"parameter beyond the block", mir::Load{Reg::Gen(0), Loc::Param(1)}},
        {"register beyond the pool", mir::Load{Reg::Gen(27), Loc::Mem(0)}},
        {"static register", mir::Load{Reg::Static(1), Loc::Mem(0)}},
        {"store to a parameter", mir::Save{Reg::Gen(0), Loc::Param(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mir mir;
        ASSERT_TRUE(mir.encode_instruction(c.ins));
        EXPECT_FALSE(generate_arm(mir, {2, 1, 0, 1}));
    }
}

}  // namespace
}  // namespace corvesta::jit::arm
