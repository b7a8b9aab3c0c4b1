// The aarch64 scalar kernels against the byte-code interpreter, run on an
// aarch64 processor (or under qemu-aarch64): the shared cases of
// kernel_cases.hpp, and the callee-saved registers the program uses.

#include <gtest/gtest.h>

#include "jit/arm/a64_codegen.hpp"
#include "tests/jit/cross/kernel_cases.hpp"

namespace corvesta::jit::arm {
namespace {

const testing::Generate kGenerate = [](const Mir& mir, const amd::NativeLayout& layout) {
    return generate_arm(mir, layout);
};

TEST(A64Kernel, RandomProgramsEqualTheInterpreter) { testing::random_programs_equal_the_interpreter(kGenerate); }
TEST(A64Kernel, EveryOperationEqualsTheInterpreterOnEdgeValues) {
    testing::every_operation_equals_the_interpreter(kGenerate);
}
TEST(A64Kernel, FusedOperationsRoundOnce) { testing::fused_operations_round_once(kGenerate); }
TEST(A64Kernel, ComplexOperationsWithAliasedDestinationsEqualTheInterpreter) {
    testing::complex_operations_with_aliased_destinations(kGenerate);
}
TEST(A64Kernel, ProgramsOutsideTheirBlocksOrRegistersAreRefused) {
    testing::programs_outside_their_blocks_are_refused(kGenerate);
}

// Rows through ArmRows (pairs by the two-lane kernel, the odd last row and
// diverged pairs by the scalar kernel) against the interpreter row by row;
// each column holds `rows` values and a guard after them that must stay.
// Returns the rows the scalar kernel redid.
std::uint64_t expect_rows_equal_interpreter(const Mir& mir, const amd::NativeLayout& layout,
                                            const std::vector<std::vector<double>>& row_words,
                                            const std::vector<double>& params) {
    const auto rows = ArmRows::compile(mir, layout);
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return 0;
    const std::size_t words = layout.inputs + layout.outputs, n = row_words.size();
    constexpr double kGuard = -123.25;
    std::vector<std::vector<double>> columns(words, std::vector<double>(n + 1, kGuard));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t w = 0; w < words; ++w) columns[w][r] = row_words[r][w];
    std::vector<amd::Column> table;
    for (auto& c : columns) table.push_back({c.data(), n});
    const auto redone = rows->run(table, n, params);
    EXPECT_TRUE(redone) << redone.error().message;
    for (std::size_t r = 0; r < n; ++r) {
        const auto expected = testing::interpret(mir, row_words[r], params, layout.stack_words);
        for (std::size_t w = 0; w < words; ++w)
            EXPECT_TRUE(testing::same_value(columns[w][r], expected[w]))
                << "row " << r << " word " << w << ": " << testing::bits_text(columns[w][r])
                << " != " << testing::bits_text(expected[w]);
    }
    for (std::size_t w = 0; w < words; ++w) EXPECT_EQ(columns[w][n], kGuard) << "word " << w << " past the last row";
    return redone ? *redone : 0;
}

// Random programs with branches, selects and calls over 7 rows (three
// pairs and an odd last row) whose values differ, so that some pairs
// diverge at a branch and are redone by the scalar kernel; parameters are
// one word each, shared by the lanes.
TEST(A64TwoLane, RowsEqualTheInterpreterIncludingDivergedPairs) {
    std::uint64_t redone = 0, programs_with_branches = 0, total = 0;
    for (std::uint64_t seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::RandomIrShape shape;
        shape.statements = 12;
        Mir mir;
        testing::RandomIr gen(seed, shape);
        ASSERT_TRUE(gen.build(mir));
        mir.constants() = gen.constants();
        programs_with_branches += mir.labels().empty() ? 0 : 1;
        const amd::NativeLayout layout{shape.inputs, shape.outputs, 48 + gen.temporaries() + 1, shape.params};
        std::vector<std::vector<double>> rows;
        for (int r = 0; r < 7; ++r)
            rows.push_back({1.25 - r, -0.75 * r, 3.5 + r, 0.1 * (r % 3) - 0.1, 0.5 * r, 0.0, -1.0});
        redone += expect_rows_equal_interpreter(mir, layout, rows, {2.0, -1.5});
        total += 6;
    }
    EXPECT_GT(programs_with_branches, 0u);
    EXPECT_GT(redone, 0u);      // the divergence exit was taken and its pairs redone
    EXPECT_LT(redone, total);  // and most pairs ran in two lanes
}

// The two-lane entry at an odd row index: it reads and writes rows 1 and 2
// of the columns, nothing of rows 0 and 3.
TEST(A64TwoLane, AnOddRowIndexTouchesOnlyItsPair) {
    Mir mir;
    ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(0), Loc::Mem(0)}));
    ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(1), Loc::Param(0)}));
    ASSERT_TRUE(mir.emit_times(Reg::Gen(0), Reg::Gen(0), Reg::Gen(1)));
    ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(0), Loc::Mem(1)}));
    const auto rows = ArmRows::compile(mir, {1, 1, 0, 1});
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<double> in = {1.0, 2.0, 3.0, 4.0}, out = {-1.0, -1.0, -1.0, -1.0};
    const amd::Column table[] = {{in.data(), 4}, {out.data(), 4}};
    const double params[] = {10.0};
    double scratch[8] = {};
    EXPECT_EQ(rows->pairs()(scratch, table, 1, params), 0u);
    EXPECT_EQ(out, (std::vector<double>{-1.0, 20.0, 30.0, -1.0}));
}

// Every operation in the two-lane form over pairs of different edge values
// (and a parameter operand, which the lanes share).
TEST(A64TwoLane, EveryOperationEqualsTheInterpreterLaneByLane) {
    const auto& values = testing::edge_values();
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < values.size(); ++i) rows.push_back({values[i], values[(i * 7 + 3) % values.size()], 0.0});
    for (std::uint8_t op = 0; op < kUnaryOpCount; ++op) {
        SCOPED_TRACE(std::string(op_name(static_cast<UnaryOp>(op))));
        Mir mir;
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(20), Loc::Mem(0)}));
        ASSERT_TRUE(mir.emit_unary(static_cast<UnaryOp>(op), Reg::Gen(20), Reg::Gen(20)));
        ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(20), Loc::Mem(2)}));
        EXPECT_EQ(expect_rows_equal_interpreter(mir, {2, 1, 0, 0}, rows, {}), 0u);  // no branch: no redo
    }
    for (std::uint8_t op = 0; op < kBinaryOpCount; ++op) {
        SCOPED_TRACE(std::string(op_name(static_cast<BinaryOp>(op))));
        Mir mir;
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(0), Loc::Mem(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(7), Loc::Mem(1)}));
        ASSERT_TRUE(mir.emit_binary(static_cast<BinaryOp>(op), Reg::Gen(7), Reg::Gen(0), Reg::Gen(7)));
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(1), Loc::Param(1)}));
        ASSERT_TRUE(mir.emit_binary(static_cast<BinaryOp>(op), Reg::Gen(7), Reg::Gen(7), Reg::Gen(1)));
        ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(7), Loc::Mem(2)}));
        EXPECT_EQ(expect_rows_equal_interpreter(mir, {2, 1, 0, 2}, rows, {99.0, 0.75}), 0u);
    }
    for (std::uint8_t op = 0; op < 4; ++op) {
        SCOPED_TRACE(std::string(op_name(static_cast<ArithOp>(op))) + " complex");
        Mir mir;
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(0), Loc::Mem(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(1), Loc::Mem(1)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(2), Loc::Param(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(3), Loc::Mem(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::ComplexBinary{static_cast<ArithOp>(op), Reg::Gen(0), Reg::Gen(1),
                                                              Reg::Gen(0), Reg::Gen(1), Reg::Gen(2), Reg::Gen(3)}));
        ASSERT_TRUE(mir.encode_instruction(mir::SaveComplex{Reg::Gen(0), Reg::Gen(1), Loc::Mem(2)}));
        std::vector<std::vector<double>> complex_rows;
        for (const auto& r : rows) complex_rows.push_back({r[0], r[1], 0.0, 0.0});
        EXPECT_EQ(expect_rows_equal_interpreter(mir, {2, 2, 0, 1}, complex_rows, {-2.5}), 0u);
    }
}

TEST(A64Kernel, FastFunctionsEqualTheInterpreter) { testing::fast_functions_equal_the_interpreter(generate_arm_fast); }

TEST(A64Complex, EdgeTableMatchesPython) {
    testing::complex_edge_table_matches_python(
        [](const Mir& mir, const amd::NativeLayout& layout) { return generate_arm_complex(mir, {}, layout); });
}

// The lowered complex quotient and square root in two lanes, pairs of
// different edge cases side by side, against the interpreter row by row.
TEST(A64Complex, TwoLanesEqualTheInterpreterOnTheEdgeTable) {
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    for (const char* op : {"divide", "sqrt"}) {
        SCOPED_TRACE(op);
        Config config;
        config.options |= kOptComplex;
        Mir mir(config);
        ASSERT_TRUE(mir.encode_instruction(mir::Load{g0, Loc::Mem(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Load{g1, Loc::Mem(2)}));
        if (std::string_view(op) == "divide") ASSERT_TRUE(mir.emit_divide(g2, g0, g1));
        else ASSERT_TRUE(mir.emit_unary(UnaryOp::Root, g2, g0));
        ASSERT_TRUE(mir.encode_instruction(mir::Save{g2, Loc::Mem(4)}));
        const auto lowered = lower_complex(mir, {});
        ASSERT_TRUE(lowered) << lowered.error().message;
        std::vector<std::vector<double>> rows;
        for (const testing::ComplexReference& c : testing::kComplexReference)
            if (std::string_view(c.op) == op) rows.push_back({c.a_re, c.a_im, c.b_re, c.b_im, 7.0, 7.0});
        ASSERT_GT(rows.size(), 100u);
        expect_rows_equal_interpreter(*lowered, {4, 2, 96, 0}, rows, {});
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
    auto memory = ExecutableMemory::create(*code);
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

}  // namespace
}  // namespace corvesta::jit::arm
