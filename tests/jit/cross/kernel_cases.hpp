// The cases every cross-built back end runs against the interpreter:
// random programs of the IR builders' shape, every unary and binary
// operation over the edge values (destination on the source and apart),
// fused operations, complex sums, products and quotients whose destinations
// alias their operands, and programs refused for leaving their blocks or the
// register pool.
#pragma once

#include <array>
#include <cmath>

#include "tests/jit/cross/kernel_check.hpp"
#include "jit/complex_lowering.hpp"
#include "tests/support/jit/complex_reference.hpp"
#include "tests/support/jit/operation_programs.hpp"
#include "tests/support/jit/random_ir.hpp"

namespace corvesta::jit::testing {

inline void random_programs_equal_the_interpreter(const Generate& generate) {
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomIrShape shape;
        shape.statements = 14;
        Mir mir;
        RandomIr gen(seed, shape);
        ASSERT_TRUE(gen.build(mir));
        mir.constants() = gen.constants();
        const NativeLayout layout{shape.inputs, shape.outputs, gen.stack_slots(), shape.params};
        std::vector<double> mem = {1.25, -0.75, 3.5, 0.1, 0.0, 0.0, 0.0};
        std::vector<double> params = {2.0, -1.5};
        expect_native_equals_interpreter(generate, mir, layout, mem, params);
    }
}

// Every unary and binary operation alone (tests/support/jit/operation_programs)
// over the edge values; `high` as there.
inline void every_operation_equals_the_interpreter(const Generate& generate, Reg high = Reg::Gen(20)) {
    for (const OperationProgram& p : unary_operation_programs(high)) {
        SCOPED_TRACE(p.op + ", " + p.registers);
        const NativeKernel kernel = compile_native(generate, p.mir, p.layout);
        for (double x : edge_values()) {
            SCOPED_TRACE(bits_text(x));
            expect_native_equals_interpreter(kernel, p.mir, p.layout, {x, 0.0, 0.0}, {});
        }
    }
    for (const OperationProgram& p : binary_operation_programs()) {
        SCOPED_TRACE(p.op + ", " + p.registers);
        const NativeKernel kernel = compile_native(generate, p.mir, p.layout);
        for (double x : edge_values())
            for (double y : std::vector<double>{0.0, -0.0, 1.0, -2.5, 1e300, INFINITY, NAN}) {
                SCOPED_TRACE(bits_text(x) + " , " + bits_text(y));
                expect_native_equals_interpreter(kernel, p.mir, p.layout, {x, y, 0.0}, {});
            }
    }
}

inline void fused_operations_round_once(const Generate& generate) {
    const double e = std::ldexp(1.0, -30);
    for (const OperationProgram& p : fused_operation_programs()) {
        SCOPED_TRACE(p.op);
        const NativeKernel kernel = compile_native(generate, p.mir, p.layout);
        expect_native_equals_interpreter(kernel, p.mir, p.layout, {1.0 + e, 1.0 - e, -1.0, 0.0}, {});
        expect_native_equals_interpreter(kernel, p.mir, p.layout, {0.0, -0.0, 0.0, 0.0}, {});
    }
}

// (a + bi) op (c + di) with the destinations on the operands: every part is
// read before either destination is written. Quotients of parts near the
// overflow threshold stay finite (Smith's algorithm, as interpreted).
inline void complex_operations_with_aliased_destinations(const Generate& generate) {
    const std::vector<std::array<double, 4>> operands = {
        {1.5, -2.0, 0.25, 4.0}, {3.0, 4.0, 1e200, 1e200},  {1e300, 1e300, 1e300, -1e300}, {1.0, 0.0, 0.0, 0.0},
        {0.0, -0.0, -0.0, 0.0}, {INFINITY, 1.0, 2.0, NAN}, {2.0, 3.0, 1e-310, 1e-310},    {-5.0, 7.0, 3.0, -0.0}};
    for (const OperationProgram& p : complex_pair_programs()) {
        SCOPED_TRACE(p.op + " " + p.registers);
        const NativeKernel kernel = compile_native(generate, p.mir, p.layout);
        for (const auto& v : operands)
            expect_native_equals_interpreter(kernel, p.mir, p.layout, {v[0], v[1], v[2], v[3], 0.0, 0.0}, {});
    }
}

inline void programs_outside_their_blocks_are_refused(const Generate& generate) {
    struct Case {
        const char* name;
        mir::Instruction ins;
    };
    const std::vector<Case> cases = {
        {"memory word beyond the block", mir::Load{Reg::Gen(0), Loc::Mem(3)}},
        {"parameter beyond the block", mir::Load{Reg::Gen(0), Loc::Param(1)}},
        // A complex argument reads two words: the second lies past the block.
        {"complex argument from the last parameter", mir::LoadArgs{true, false, {Loc::Param(0)}}},
        {"complex argument from the last memory word", mir::LoadArgs{true, false, {Loc::Mem(2)}}},
        {"select condition off the stack", mir::IfElse{Reg::Gen(0), Reg::Gen(1), Reg::Gen(2), Loc::Mem(0)}},
        {"register beyond the pool", mir::Load{Reg::Gen(27), Loc::Mem(0)}},
        {"static register", mir::Load{Reg::Static(1), Loc::Mem(0)}},
        {"store to a parameter", mir::Save{Reg::Gen(0), Loc::Param(0)}},
        {"a function of one argument called with two", mir::Call{2, "sin"}},
        {"a function of two arguments called with one", mir::Call{1, "atan2"}},
        {"a pair function called with three", mir::Call{3, "sin_cos"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mir mir;
        ASSERT_TRUE(mir.encode_instruction(c.ins));
        EXPECT_FALSE(generate(mir, {2, 1, 0, 1}));
    }
}

using GenerateFast = std::function<Result<std::vector<std::uint8_t>>(const Mir&, std::uint32_t, std::uint32_t)>;
using FastEntry = double (*)(double, double, double, double, double, double, double, double);

// Random programs without parameters as fast functions (inputs in the
// floating-point argument registers, the first output returned) against
// the interpreter on the memory words inputs, then zeros.
inline void fast_functions_equal_the_interpreter(const GenerateFast& generate) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomIrShape shape;
        shape.params = 0;
        shape.inputs = 8;
        shape.outputs = 1;
        Mir mir;
        RandomIr gen(seed, shape);
        ASSERT_TRUE(gen.build(mir));
        mir.constants() = gen.constants();
        const auto code = generate(mir, shape.inputs, shape.outputs);
        ASSERT_TRUE(code) << code.error().message;
        auto memory = ExecutableMemory::create(*code);
        ASSERT_TRUE(memory);
        const auto entry = reinterpret_cast<FastEntry>(const_cast<std::uint8_t*>(memory->data()));
        const std::vector<double> in = {1.25, -0.75, 3.5, 0.1, -2.0, 0.0, 6.5, -0.0};
        std::vector<double> mem = in;
        mem.push_back(0.0);
        const auto expected = interpret(mir, mem, {}, gen.stack_slots());
        const double got = entry(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7]);
        EXPECT_TRUE(same_value(got, expected[8])) << bits_text(got) << " != " << bits_text(expected[8]);
    }
    Mir nine;
    EXPECT_FALSE(generate(nine, 9, 1));  // the argument registers hold eight
}

// A complex program over the edge table of Python's complex arithmetic
// (parts past 1e154 and below 1e-154, zeros, infinities, NaN): quotient,
// reciprocal, square root and modulus. The generated code equals the
// interpreter on the lowered program bit for bit and Python within a few
// units in the last place. `generate_complex` compiles the complex program.
inline void complex_edge_table_matches_python(const Generate& generate_complex) {
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    for (const char* op : {"divide", "recip", "sqrt", "abs"}) {
        SCOPED_TRACE(op);
        Config config;
        config.options |= kOptComplex;
        Mir mir(config);
        const std::string_view name(op);
        ASSERT_TRUE(mir.encode_instruction(mir::Load{g0, Loc::Mem(0)}));
        if (name == "divide") {
            ASSERT_TRUE(mir.encode_instruction(mir::Load{g1, Loc::Mem(2)}));
            ASSERT_TRUE(mir.emit_divide(g2, g0, g1));
        } else {
            ASSERT_TRUE(mir.emit_unary(name == "recip"  ? UnaryOp::Recip
                                       : name == "sqrt" ? UnaryOp::Root
                                                        : UnaryOp::Abs,
                                       g2, g0));
        }
        ASSERT_TRUE(mir.encode_instruction(mir::Save{g2, Loc::Mem(4)}));
        const auto lowered = lower_complex(mir, {});
        ASSERT_TRUE(lowered) << lowered.error().message;
        const NativeLayout layout{4, 2, 96, 0};
        const NativeKernel kernel = compile_native(generate_complex, mir, layout);
        int checked = 0;
        for (const ComplexReference& c : kComplexReference) {
            if (std::string_view(c.op) != name) continue;
            SCOPED_TRACE("(" + bits_text(c.a_re) + ", " + bits_text(c.a_im) + ") (" + bits_text(c.b_re) + ", " +
                         bits_text(c.b_im) + ")");
            const std::vector<double> mem = {c.a_re, c.a_im, c.b_re, c.b_im, 7.0, 7.0};
            const std::vector<double> interpreted = interpret(*lowered, mem, {}, layout.stack_words);
            const NativeRun got = run_native(kernel, mem, {});
            ASSERT_EQ(got.in_place.size(), mem.size());
            for (int w : {4, 5}) {
                EXPECT_TRUE(same_value(got.in_place[w], interpreted[w]))
                    << "word " << w << ": " << bits_text(got.in_place[w]) << " != " << bits_text(interpreted[w]);
                EXPECT_TRUE(same_value(got.through_columns[w], interpreted[w])) << "word " << w << " (columns)";
            }
            EXPECT_TRUE(close_to(got.in_place[4], c.re) && close_to(got.in_place[5], c.im))
                << "gave (" << bits_text(got.in_place[4]) << ", " << bits_text(got.in_place[5]) << "), Python ("
                << bits_text(c.re) << ", " << bits_text(c.im) << ")";
            ++checked;
        }
        EXPECT_GT(checked, 100);
    }
}

}  // namespace corvesta::jit::testing

namespace corvesta::jit::testing {

// Calls of functions of the other calling forms, as the lowering of a
// complex program writes them: a complex function of one operand (its
// parts in Ret and Temp, the result written to a cell) and of two (the
// second in Gen(0) and Gen(1), passed through the cell), and a real
// function returning a pair (sin_cos, both results in registers). The
// programs, for `generate` and for a caller running them otherwise (no
// register holds a value across a call: the callee may overwrite them).
inline std::vector<std::pair<std::string, Mir>> other_calling_forms() {
    using namespace mir;
    std::vector<std::pair<std::string, Mir>> out;
    Config config;
    config.options |= kOptComplex;
    Mir complex(config);
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1);
    for (const Instruction& i :
         std::vector<Instruction>{Load{g0, Loc::Mem(0)}, Load{g1, Loc::Mem(2)}, Mov{Reg::Left, g0}, Call{1, "exp"},
                                  Save{Reg::Ret, Loc::Mem(4)}, Load{Reg::Left, Loc::Mem(0)},
                                  Load{Reg::Right, Loc::Mem(2)}, Call{2, "power"}, Save{Reg::Ret, Loc::Mem(6)}, End{}})
        EXPECT_TRUE(complex.encode_instruction(i));
    auto lowered = lower_complex(complex, {});
    EXPECT_TRUE(lowered) << lowered.error().message;
    if (lowered) out.emplace_back("complex exp and power", std::move(*lowered));
    Mir pair;
    for (const Instruction& i :
         std::vector<Instruction>{Load{Reg::Ret, Loc::Mem(0)}, Call{1, "sin_cos"}, Save{Reg::Ret, Loc::Mem(4)},
                                  Save{Reg::Temp, Loc::Mem(5)}, End{}})
        EXPECT_TRUE(pair.encode_instruction(i));
    out.emplace_back("sin_cos", std::move(pair));
    return out;
}

inline const std::vector<std::array<double, 4>>& calling_form_operands() {
    static const std::vector<std::array<double, 4>> v = {
        {0.5, -1.25, 2.0, 0.5}, {0.0, 0.0, 1.0, 0.0}, {-3.0, 0.25, 0.0, -2.0}, {1e-3, 700.0, -0.5, 0.125}};
    return v;
}

inline void other_calling_forms_equal_the_interpreter(const Generate& generate) {
    for (auto& [name, mir] : other_calling_forms()) {
        SCOPED_TRACE(name);
        const NativeKernel kernel = compile_native(generate, mir, {4, 4, 32, 0});
        for (const auto& v : calling_form_operands())
            expect_native_equals_interpreter(kernel, mir, {4, 4, 32, 0}, {v[0], v[1], v[2], v[3], 7.0, 7.0, 7.0, 7.0},
                                             {});
    }
}

}  // namespace corvesta::jit::testing
