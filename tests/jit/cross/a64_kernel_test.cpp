// The aarch64 scalar kernels against the byte-code interpreter, run on an
// aarch64 processor (or under qemu-aarch64): the shared cases of
// kernel_cases.hpp, and the callee-saved registers the program uses.

#include <gtest/gtest.h>

#include <random>

#include "jit/arm/a64_codegen.hpp"
#include "tests/jit/cross/kernel_cases.hpp"
#include "tests/support/jit/mixed_complex_program.hpp"

namespace corvesta::jit::arm {
namespace {

const testing::Generate kGenerate = [](const Mir& mir, const NativeLayout& layout) {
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

// A scalar kernel and a two-lane kernel over one program and layout, run
// over rows as the engine's row runner (NativeRows, not linked here)
// runs them: pairs of rows by the two-lane kernel, a pair whose lanes
// diverged and an odd last row by the scalar kernel. `run` returns the rows
// the scalar kernel redid after a divergence.
struct PairKernels {
    ExecutableMemory scalar_code, pair_code;
    NativeEntry scalar = nullptr, pairs = nullptr;

    static Result<PairKernels> compile(const Mir& mir, const NativeLayout& layout) {
        auto scalar = CORVESTA_TRY(ExecutableMemory::create(CORVESTA_TRY(generate_arm(mir, layout, ArmForm::Scalar))));
        auto pairs = CORVESTA_TRY(ExecutableMemory::create(CORVESTA_TRY(generate_arm(mir, layout, ArmForm::Neon))));
        PairKernels k{std::move(scalar), std::move(pairs)};
        k.scalar = reinterpret_cast<NativeEntry>(const_cast<std::uint8_t*>(k.scalar_code.data()));
        k.pairs = reinterpret_cast<NativeEntry>(const_cast<std::uint8_t*>(k.pair_code.data()));
        return k;
    }

    std::uint64_t run(std::span<const Column> columns, std::uint64_t rows, std::span<const double> params) const {
        std::vector<double> scratch(2 * columns.size() + 2, 0.0);  // the kernels copy the rows in
        std::uint64_t redone = 0, row = 0;
        for (; row + 1 < rows; row += 2) {
            if (pairs(scratch.data(), columns.data(), row, params.data()) == 0) continue;
            for (std::uint64_t r : {row, row + 1})
                EXPECT_EQ(scalar(scratch.data(), columns.data(), r, params.data()), 0u);
            redone += 2;
        }
        if (row < rows) {
            EXPECT_EQ(scalar(scratch.data(), columns.data(), row, params.data()), 0u);
        }
        return redone;
    }
};

// Rows through PairKernels (pairs by the two-lane kernel, the odd last row
// and diverged pairs by the scalar kernel) against the interpreter row by row;
// each column holds `rows` values and a guard after them that must stay.
// Returns the rows the scalar kernel redid.
std::uint64_t expect_rows_equal_interpreter(const Mir& mir, const NativeLayout& layout,
                                            const std::vector<std::vector<double>>& row_words,
                                            const std::vector<double>& params) {
    const auto rows = PairKernels::compile(mir, layout);
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return 0;
    const std::size_t words = layout.inputs + layout.outputs, n = row_words.size();
    constexpr double kGuard = -123.25;
    std::vector<std::vector<double>> columns(words, std::vector<double>(n + 1, kGuard));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t w = 0; w < words; ++w) columns[w][r] = row_words[r][w];
    std::vector<Column> table;
    for (auto& c : columns) table.push_back({c.data(), n});
    const std::uint64_t redone = rows->run(table, n, params);
    for (std::size_t r = 0; r < n; ++r) {
        const auto expected = testing::interpret(mir, row_words[r], params, layout.stack_words);
        for (std::size_t w = 0; w < words; ++w)
            EXPECT_TRUE(testing::same_value(columns[w][r], expected[w]))
                << "row " << r << " word " << w << ": " << testing::bits_text(columns[w][r])
                << " != " << testing::bits_text(expected[w]);
    }
    for (std::size_t w = 0; w < words; ++w) EXPECT_EQ(columns[w][n], kGuard) << "word " << w << " past the last row";
    return redone;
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
        const NativeLayout layout{shape.inputs, shape.outputs, gen.stack_slots(), shape.params};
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
    const auto rows = PairKernels::compile(mir, {1, 1, 0, 1});
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<double> in = {1.0, 2.0, 3.0, 4.0}, out = {-1.0, -1.0, -1.0, -1.0};
    const Column table[] = {{in.data(), 4}, {out.data(), 4}};
    const double params[] = {10.0};
    double scratch[8] = {};
    EXPECT_EQ(rows->pairs(scratch, table, 1, params), 0u);
    EXPECT_EQ(out, (std::vector<double>{-1.0, 20.0, 30.0, -1.0}));
}

// Every operation in the two-lane form over pairs of different edge values
// (and a parameter operand, which the lanes share).
TEST(A64TwoLane, EveryOperationEqualsTheInterpreterLaneByLane) {
    const auto& values = testing::edge_values();
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < values.size(); ++i)
        rows.push_back({values[i], values[(i * 7 + 3) % values.size()], 0.0});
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

TEST(A64Kernel, OtherCallingFormsEqualTheInterpreter) { testing::other_calling_forms_equal_the_interpreter(kGenerate); }

// The same calls in two lanes, once per lane, pairs of different operands.
TEST(A64TwoLane, OtherCallingFormsEqualTheInterpreterLaneByLane) {
    for (auto& [name, mir] : testing::other_calling_forms()) {
        SCOPED_TRACE(name);
        std::vector<std::vector<double>> rows;
        for (const auto& v : testing::calling_form_operands())
            rows.push_back({v[0], v[1], v[2], v[3], 7.0, 7.0, 7.0, 7.0});
        rows.push_back({-0.75, 2.0, 1.5, -1.0, 7.0, 7.0, 7.0, 7.0});  // an odd last row
        EXPECT_EQ(expect_rows_equal_interpreter(mir, {4, 4, 32, 0}, rows, {}), 0u);
    }
}

TEST(A64Kernel, FastFunctionsEqualTheInterpreter) { testing::fast_functions_equal_the_interpreter(generate_arm_fast); }

TEST(A64Complex, EdgeTableMatchesPython) {
    testing::complex_edge_table_matches_python(
        [](const Mir& mir, const NativeLayout& layout) { return generate_arm_complex(mir, {}, layout); });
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
    const auto entry = reinterpret_cast<NativeEntry>(const_cast<std::uint8_t*>(memory->data()));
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

namespace corvesta::jit::arm {
namespace {

// The complex form (one complex value per q register) on complex programs:
// the generated code in place on the memory block and the complex lowering
// run by the interpreter, over the same words and parameters.
struct ComplexRun {
    std::vector<double> native, lowered;
};

// A complex program's form code and its lowering, made once for memory
// blocks of `words` words and `params` parameters and run on each block of
// a table (generating and mapping the code again for every block was most
// of the test's time under the emulator).
struct ComplexFormKernel {
    ExecutableMemory memory;
    NativeEntry entry = nullptr;
    Mir lowered;
};

Result<ComplexFormKernel> compile_complex_form(const Mir& mir, std::size_t words, std::size_t params) {
    ComplexFormKernel out;
    const NativeLayout layout{static_cast<std::uint32_t>(words), 0, 0, static_cast<std::uint32_t>(params)};
    const auto code = CORVESTA_TRY(generate_arm_complex_form(mir, layout));
    out.memory = CORVESTA_TRY(ExecutableMemory::create(code));
    out.entry = reinterpret_cast<NativeEntry>(const_cast<std::uint8_t*>(out.memory.data()));
    out.lowered = CORVESTA_TRY(lower_complex(mir, {}));
    return out;
}

Result<ComplexRun> run_complex_form(const ComplexFormKernel& kernel, const std::vector<double>& mem,
                                    const std::vector<double>& params) {
    ComplexRun out;
    const std::vector<double> p = params.empty() ? std::vector<double>{0.0, 0.0} : params;
    out.native = mem;
    if (kernel.entry(out.native.data(), nullptr, 0, p.data()) != 0) return fail_internal("kernel fault");
    out.lowered = mem;
    std::vector<double> stack(256, 0.0), regs(ByteCodeRunner::kRegisterFileSize, 0.0);
    CORVESTA_TRY(kernel.lowered.interpret(out.lowered, stack, regs, p));
    return out;
}

Result<ComplexRun> run_complex_form(const Mir& mir, const std::vector<double>& mem, const std::vector<double>& params) {
    const ComplexFormKernel kernel = CORVESTA_TRY(compile_complex_form(mir, mem.size(), params.size()));
    return run_complex_form(kernel, mem, params);
}

Mir complex_program(const std::vector<mir::Instruction>& body, std::vector<double> constants = {}) {
    Config config;
    config.options |= kOptComplex;
    Mir m(config);
    m.constants() = std::move(constants);
    for (const mir::Instruction& i : body) EXPECT_TRUE(m.encode_instruction(i).has_value());
    EXPECT_TRUE(m.encode_instruction(mir::End{}).has_value());
    EXPECT_TRUE(m.rebuild_label_index().has_value());
    return m;
}

TEST(A64ComplexForm, EdgeTableMatchesPython) {
    testing::complex_edge_table_matches_python(
        [](const Mir& mir, const NativeLayout& layout) { return generate_arm_complex_form(mir, layout); });
}

// The mixed complex program (every operation, destinations among the
// sources, real values meeting complex ones, selects, branches, calls)
// over random operands with signed zeros, infinities, NaN and extreme
// parts: the lowering's bits, word for word.
TEST(A64ComplexForm, MatchesTheLoweringOnMixedPrograms) {
    const auto [body, out] = testing::mixed_complex_program(Reg::Gen(9));  // d8: callee-saved
    const Mir mir = complex_program(body, {0.75});
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    constexpr double kEdges[] = {0.0, -0.0, testing::kInf, -testing::kInf, testing::kNaN, 1e300, -1e300, 5e-324};
    const auto kernel = compile_complex_form(mir, out, 2);
    ASSERT_TRUE(kernel) << kernel.error().message;
    for (int trial = 0; trial < 120; ++trial) {
        std::vector<double> mem(out, 0.0);
        for (int k = 0; k < 4; ++k) mem[k] = trial >= 40 && rng() % 3 == 0 ? kEdges[rng() % std::size(kEdges)] : u(rng);
        if (trial % 5 == 0) mem[1] = mem[3] = 0.0;    // real values
        if (trial % 7 == 0) mem[0] = mem[2];          // equal real parts
        if (trial % 6 == 1) mem[1] = mem[3] = -0.0;   // real values with negative zero imaginary parts
        std::vector<double> params = {u(rng), u(rng)};
        if (trial >= 40 && trial % 4 == 0) params[1] = kEdges[rng() % std::size(kEdges)];
        auto run = run_complex_form(*kernel, mem, params);
        ASSERT_TRUE(run) << run.error().message;
        for (std::size_t w = 4; w < out; ++w)
            EXPECT_TRUE(testing::same_value(run->native[w], run->lowered[w]))
                << "trial " << trial << " word " << w << ": complex form " << testing::bits_text(run->native[w])
                << ", lowering " << testing::bits_text(run->lowered[w]);
        if (::testing::Test::HasFailure()) return;
    }
}

// Worked values of the form's own operations, and the square root emitted
// once: a second square root adds only its call.
TEST(A64ComplexForm, WorkedValuesAndOneSquareRootSubroutine) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1);
    struct Case {
        const char* name;
        std::vector<Instruction> op;  // a in g0, b in g1, the result in g0
        double a_re, a_im, b_re, b_im, re, im;
    };
    const Case cases[] = {
        {"times into its operand", {Binary{BinaryOp::Times, g0, g0, g1}}, 1, 2, 3, 4, -5, 10},
        {"divide", {Binary{BinaryOp::Divide, g0, g0, g1}}, -5, 10, 3, 4, 1, 2},
        {"recip", {Unary{UnaryOp::Recip, g0, g0}}, 0, 2, 0, 0, 0, -0.5},
        {"sqrt of -4", {Unary{UnaryOp::Root, g0, g0}}, -4, 0, 0, 0, 0, 2},
        {"sqrt of -4 - 0i", {Unary{UnaryOp::Root, g0, g0}}, -4, -0.0, 0, 0, 0, -2},
        {"sqrt of 0", {Unary{UnaryOp::Root, g0, g0}}, 0, 0, 0, 0, 0, 0},
        {"sqrt of 3 + 4i", {Unary{UnaryOp::Root, g0, g0}}, 3, 4, 0, 0, 2, 1},
        {"sqrt past 1e154", {Unary{UnaryOp::Root, g0, g0}}, 3e300, 4e300, 0, 0, 2e150, 1e150},
        {"abs past 1e154", {Unary{UnaryOp::Abs, g0, g0}}, 3e200, 4e200, 0, 0, 5e200, 0},
        {"times i", {Unary{UnaryOp::TimesI, g0, g0}}, 1, 2, 0, 0, -2, 1},
        {"times -i", {Unary{UnaryOp::TimesNegI, g0, g0}}, 1, 2, 0, 0, 2, -1},
        {"half", {Unary{UnaryOp::Half, g0, g0}}, 3, -5, 0, 0, 1.5, -2.5},
        {"floor", {Unary{UnaryOp::Floor, g0, g0}}, 1.5, -1.5, 0, 0, 1, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Instruction> body = {Load{g0, Loc::Mem(0)}, Load{g1, Loc::Mem(2)}};
        body.insert(body.end(), c.op.begin(), c.op.end());
        body.push_back(Save{g0, Loc::Mem(4)});
        const auto run = run_complex_form(complex_program(body), {c.a_re, c.a_im, c.b_re, c.b_im, 7, 7}, {});
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_TRUE(testing::close_to(run->native[4], c.re) && testing::close_to(run->native[5], c.im))
            << testing::bits_text(run->native[4]) << ", " << testing::bits_text(run->native[5]);
        EXPECT_EQ(std::signbit(run->native[5]), std::signbit(c.im));
    }
    std::vector<std::size_t> sizes;
    for (int roots = 0; roots <= 2; ++roots) {
        std::vector<Instruction> body = {Load{g0, Loc::Mem(0)}};
        for (int k = 0; k < roots; ++k) body.push_back(Unary{UnaryOp::Root, g1, g0});
        body.push_back(Save{g1, Loc::Mem(2)});
        const auto code = generate_arm_complex_form(complex_program(body), {4, 0, 0, 0});
        ASSERT_TRUE(code) << code.error().message;
        sizes.push_back(code->size());
    }
    EXPECT_GT(sizes[1] - sizes[0], 40 * 4u);  // the subroutine
    EXPECT_LE(sizes[2] - sizes[1], 8 * 4u);   // a call: mov, mov x15, bl, mov x30, mov (and padding)
}

// A complex program with an argument list gets the scalar form of its
// lowering; a program reaching past its memory words (the second word of
// a pair included) is refused.
TEST(A64ComplexForm, ArgumentListsFallBackAndPairsStayInTheirBlocks) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0);
    const Mir inside = complex_program({Load{g0, Loc::Mem(2)}, Save{g0, Loc::Mem(0)}});
    EXPECT_TRUE(generate_arm_complex_form(inside, {4, 0, 0, 0}));
    const Mir past = complex_program({Load{g0, Loc::Mem(3)}, Save{g0, Loc::Mem(0)}});
    EXPECT_FALSE(generate_arm_complex_form(past, {4, 0, 0, 0}));
    const Mir with_args = complex_program({LoadArgs{true, false, {Loc::Mem(0)}}, Save{Reg::Ret, Loc::Mem(2)}});
    const auto code = generate_arm_complex_form(with_args, {4, 0, 0, 0});
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, *generate_arm_complex(with_args, {}, {4, 0, 0, 0}));
    Mir real_program;
    EXPECT_FALSE(generate_arm_complex_form(real_program, {1, 0, 0, 0}));
}

}  // namespace
}  // namespace corvesta::jit::arm

namespace corvesta::jit::arm {
namespace {

// The two-lane entry for points laid out as rows: random programs with
// branches over 7 points, each with its own parameters, pairs by the
// two-lane entry (a pair whose lanes diverged, and the odd last point, by
// the scalar kernel in place), against the interpreter point by point; the
// word past the last point stays. With x2 = 0 the blocks are lane-major
// already and are used in place.
TEST(A64TwoLane, PointsLaidOutAsRowsEqualTheInterpreter) {
    std::uint64_t redone = 0, in_place = 0;
    for (std::uint64_t seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::RandomIrShape shape;
        shape.statements = 12;
        Mir mir;
        testing::RandomIr gen(seed, shape);
        ASSERT_TRUE(gen.build(mir));
        mir.constants() = gen.constants();
        const std::uint32_t words = shape.inputs + shape.outputs, params = shape.params;
        const NativeLayout layout{0, words, gen.stack_slots(), params};
        const auto pair_code = generate_arm(mir, layout, ArmForm::Neon, true);
        const auto scalar_code = generate_arm(mir, layout, ArmForm::Scalar);
        ASSERT_TRUE(pair_code && scalar_code);
        auto pair_memory = ExecutableMemory::create(*pair_code);
        auto scalar_memory = ExecutableMemory::create(*scalar_code);
        ASSERT_TRUE(pair_memory && scalar_memory);
        const auto pairs = reinterpret_cast<NativeEntry>(const_cast<std::uint8_t*>(pair_memory->data()));
        const auto scalar = reinterpret_cast<NativeEntry>(const_cast<std::uint8_t*>(scalar_memory->data()));
        constexpr std::size_t kPoints = 7;
        constexpr double kGuard = -123.25;
        std::vector<double> mem(kPoints * words + 1, kGuard), par(kPoints * params);
        for (std::size_t p = 0; p < kPoints; ++p) {
            for (std::uint32_t w = 0; w < words; ++w)
                mem[p * words + w] = 1.25 * w - 0.5 * p + (w % 3 == 0 ? 0.1 : -2.0);
            for (std::uint32_t k = 0; k < params; ++k) par[p * params + k] = 0.75 * p - 1.5 * k;
        }
        const std::vector<double> initial = mem;
        std::vector<std::vector<double>> want;
        for (std::size_t p = 0; p < kPoints; ++p)
            want.push_back(testing::interpret(
                mir, std::vector<double>(mem.begin() + p * words, mem.begin() + (p + 1) * words),
                std::vector<double>(par.begin() + p * params, par.begin() + (p + 1) * params), layout.stack_words));
        std::size_t p = 0;
        for (; p + 1 < kPoints; p += 2) {
            const std::uint64_t status = pairs(mem.data() + p * words, nullptr, 1, par.data() + p * params);
            ASSERT_TRUE(status == 0 || status == 1) << status;
            if (status == 0) continue;
            for (std::size_t q : {p, p + 1})
                ASSERT_EQ(scalar(mem.data() + q * words, nullptr, 0, par.data() + q * params), 0u);
            redone += 2;
        }
        ASSERT_EQ(scalar(mem.data() + p * words, nullptr, 0, par.data() + p * params), 0u);
        for (std::size_t q = 0; q < kPoints; ++q)
            for (std::uint32_t w = 0; w < words; ++w)
                EXPECT_TRUE(testing::same_value(mem[q * words + w], want[q][w]))
                    << "point " << q << " word " << w << ": " << testing::bits_text(mem[q * words + w])
                    << " != " << testing::bits_text(want[q][w]);
        EXPECT_EQ(mem.back(), kGuard);
        // Lane-major blocks in place (x2 = 0): points 0 and 1 interleaved.
        std::vector<double> lanes(2 * words), lane_params(2 * params);
        for (std::size_t l = 0; l < 2; ++l) {
            for (std::uint32_t w = 0; w < words; ++w) lanes[2 * w + l] = initial[l * words + w];
            for (std::uint32_t k = 0; k < params; ++k) lane_params[2 * k + l] = par[l * params + k];
        }
        if (pairs(lanes.data(), nullptr, 0, lane_params.data()) != 0) continue;
        for (std::size_t l = 0; l < 2; ++l)
            for (std::uint32_t w = 0; w < words; ++w)
                EXPECT_TRUE(testing::same_value(lanes[2 * w + l], want[l][w]))
                    << "lane-major, lane " << l << " word " << w;
        ++in_place;
    }
    EXPECT_GT(redone, 0u);
    EXPECT_GT(in_place, 0u);
}

}  // namespace
}  // namespace corvesta::jit::arm
