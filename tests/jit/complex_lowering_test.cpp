// Complex programs: the lowering to real register pairs, run by the
// interpreter, against Python's complex arithmetic and cmath over the edge
// table (parts past 1e154 and below 1e-154, zeros, infinities, NaN).

#include <cmath>
#include <string_view>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jit/compiler/application_file.hpp"
#include "jit/compiler/cell_model.hpp"
#include "jit/complex_lowering.hpp"
#include "jit/compiler/program.hpp"
#include "tests/jit/reference_cases.hpp"
#include "tests/support/jit/complex_reference.hpp"

namespace corvesta::jit {
namespace {

using namespace mir;
using testing::ComplexReference;
using testing::close_to;

const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);

// A complex program on two complex inputs (Mem 0-1 and 2-3) and one complex
// output (Mem 4-5), or with its first operand a real parameter.
Result<Application> assemble(const std::vector<Instruction>& body, const LocationSet& real_locs = {}) {
    const Config config = testing::make_config(CompilerType::Bytecode, kOptComplex);
    Mir mir(config);
    for (const Instruction& i : body) CORVESTA_TRY(mir.encode_instruction(i));
    AssemblyInput input{config, {4, 2, 2, 0, 0}, {}, {}, 96};
    return Application::assemble(std::move(input), real_locs, std::move(mir));
}

std::vector<Instruction> program_for(std::string_view op) {
    const Instruction load_a = Load{g0, Loc::Mem(0)}, load_b = Load{g1, Loc::Mem(2)}, save = Save{g2, Loc::Mem(4)};
    if (op == "divide") return {load_a, load_b, Binary{BinaryOp::Divide, g2, g0, g1}, save};
    if (op == "recip") return {load_a, Unary{UnaryOp::Recip, g2, g0}, save};
    if (op == "sqrt") return {load_a, Unary{UnaryOp::Root, g2, g0}, save};
    return {load_a, Unary{UnaryOp::Abs, g2, g0}, save};
}

TEST(ComplexLowering, ProgramsAgreeWithPythonOverTheEdgeTable) {
    for (const char* op : {"divide", "recip", "sqrt", "abs"}) {
        auto app = assemble(program_for(op));
        ASSERT_TRUE(app) << op << ": " << app.error().message;
        int checked = 0;
        for (const ComplexReference& c : testing::kComplexReference) {
            if (std::string_view(c.op) != op) continue;
            const double row[] = {c.a_re, c.a_im, c.b_re, c.b_im, 7.0, 7.0};
            std::copy(std::begin(row), std::end(row), app->memory().begin());
            ASSERT_TRUE(app->run()) << op;
            const double re = app->memory()[4], im = app->memory()[5];
            EXPECT_TRUE(close_to(re, c.re) && close_to(im, c.im))
                << op << " (" << c.a_re << ", " << c.a_im << ") (" << c.b_re << ", " << c.b_im << ") gave (" << re
                << ", " << im << "), Python (" << c.re << ", " << c.im << ")";
            ++checked;
        }
        EXPECT_GT(checked, 100) << op;
    }
}

// A real dividend over a complex divisor, with the divisor in Temp as a
// load-and-divide leaves it (the pair the plain quotient used as scratch).
TEST(ComplexLowering, RealByComplexQuotientWithTheDivisorInTemp) {
    const LocationSet real{Loc::Param(0)};
    auto folded = assemble(
        {Load{g0, Loc::Param(0)}, LoadMath{ArithOp::Divide, g2, g0, Loc::Mem(2)}, Save{g2, Loc::Mem(4)}}, real);
    auto plain = assemble({Load{g0, Loc::Param(0)}, Load{Reg::Temp, Loc::Mem(2)},
                           Binary{BinaryOp::Divide, Reg::Temp, g0, Reg::Temp}, Save{Reg::Temp, Loc::Mem(4)}},
                          real);
    ASSERT_TRUE(folded) << folded.error().message;
    ASSERT_TRUE(plain) << plain.error().message;
    for (Application* app : {&*folded, &*plain}) {
        for (const ComplexReference& c : testing::kComplexReference) {
            if (std::string_view(c.op) != "divide" || c.a_im != 0.0 || std::signbit(c.a_im)) continue;
            app->params()[0] = c.a_re;
            const double row[] = {0.0, 0.0, c.b_re, c.b_im, 7.0, 7.0};
            std::copy(std::begin(row), std::end(row), app->memory().begin());
            ASSERT_TRUE(app->run());
            const double re = app->memory()[4], im = app->memory()[5];
            EXPECT_TRUE(close_to(re, c.re) && close_to(im, c.im))
                << c.a_re << " / (" << c.b_re << ", " << c.b_im << ") gave (" << re << ", " << im << "), Python ("
                << c.re << ", " << c.im << ")";
        }
    }
}

// The realness of values: a constant stays one real word until it is
// stored, products of complex values are one ComplexBinary, comparisons look
// at real parts only and equality at both.
TEST(ComplexLowering, RealValuesKeepOneWordUntilStored) {
    const Config config = testing::make_config(CompilerType::Bytecode, kOptComplex);
    Mir mir(config);
    mir.constants() = {2.0};
    for (const Instruction& i : std::vector<Instruction>{
             LoadConst{g0, 0}, Binary{BinaryOp::Plus, g1, g0, g0}, Save{g1, Loc::Mem(0)}, Load{g0, Loc::Mem(2)},
             Binary{BinaryOp::Times, g2, g0, g0}, Binary{BinaryOp::GreaterThan, g1, g0, g2}})
        ASSERT_TRUE(mir.encode_instruction(i));
    auto lowered = lower_complex(mir, {});
    ASSERT_TRUE(lowered) << lowered.error().message;
    const auto got = decode_program(lowered->bytecode());
    ASSERT_TRUE(got);
    const Reg r0 = Reg::Gen(4), r1 = Reg::Gen(6), i1 = Reg::Gen(7), r2 = Reg::Gen(8), i2 = Reg::Gen(9),
              i0 = Reg::Gen(5);
    const std::vector<Instruction> want = {
        LoadConst{r0, 0},
        Binary{BinaryOp::Plus, r1, r0, r0},
        Binary{BinaryOp::Xor, i1, i1, i1},
        SaveComplex{r1, i1, Loc::Mem(0)},
        LoadComplex{r0, i0, Loc::Mem(2)},
        ComplexBinary{ArithOp::Times, r2, i2, r0, i0, r0, i0},
        Binary{BinaryOp::GreaterThan, r1, r0, r2},
    };
    EXPECT_EQ(*got, want);
}

// The image of a complex application holds the lowered IR; read back, it is
// run as it stands (never lowered a second time) and gives the same words.
TEST(ComplexLowering, ImagesOfComplexApplicationsRunAsSaved) {
    auto app = assemble(program_for("sqrt"));
    ASSERT_TRUE(app) << app.error().message;
    const auto image = write_application_image(*app);
    ASSERT_TRUE(image) << image.error().message;
    auto back = read_application_image(*image, nullptr);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->mir().bytecode(), app->mir().bytecode());
    for (Application* a : {&*app, &*back}) {
        const double row[] = {-4.0, -0.0, 0.0, 0.0, 7.0, 7.0};
        std::copy(std::begin(row), std::end(row), a->memory().begin());
        ASSERT_TRUE(a->run());
        EXPECT_EQ(a->memory()[4], 0.0);
        EXPECT_EQ(a->memory()[5], -2.0);
    }
}

// A value that is real on one path and complex on the other: whichever
// path reaches the label, the stored pair is the value of that path.
TEST(ComplexLowering, PathsJoinWithWholePairs) {
    const Config config = testing::make_config(CompilerType::Bytecode, kOptComplex);
    Mir mir(config);
    mir.constants() = {3.0};
    for (const Instruction& i :
         std::vector<Instruction>{Load{g0, Loc::Mem(0)}, Load{g1, Loc::Mem(2)}, LoadConst{g2, 0},
                                  BranchIf{false, g1, "keep"}, Mov{g2, g0}, Label{"keep"}, Save{g2, Loc::Mem(4)}})
        ASSERT_TRUE(mir.encode_instruction(i));
    AssemblyInput input{config, {4, 2, 2, 0, 0}, mir.constants(), {}, 96};
    auto app = Application::assemble(std::move(input), {}, std::move(mir));
    ASSERT_TRUE(app) << app.error().message;
    struct Case {
        double cond, want_re, want_im;
    };
    // The complex path runs first and leaves -6 in the imaginary register
    // of the constant's pair, where the real path's store would find it.
    for (const Case& c : {Case{1.0, 5.0, -6.0}, Case{0.0, 3.0, 0.0}}) {
        const double row[] = {5.0, -6.0, c.cond, 0.0, 7.0, 7.0};
        std::copy(std::begin(row), std::end(row), app->memory().begin());
        ASSERT_TRUE(app->run());
        EXPECT_EQ(app->memory()[4], c.want_re) << c.cond;
        EXPECT_EQ(app->memory()[5], c.want_im) << c.cond;
    }
}

TEST(ComplexLowering, RefusesWhatNoComplexProgramHolds) {
    const Config config = testing::make_config(CompilerType::Bytecode, kOptComplex);
    struct Case {
        const char* name;
        Instruction ins;
    };
    const Case cases[] = {
        {"a static register", Mov{g0, Reg::Static(1)}},
        {"a register past the flags", Mov{g0, Reg::Gen(30)}},
        {"a fused operation over Ret", Ternary{TernaryOp::MulAdd, g0, g1, g2, Reg::Ret}},
        {"a pair instruction", ComplexBinary{ArithOp::Plus, g0, g1, g0, g1, g0, g1}},
        {"three arguments to a complex function", Call{3, "exp"}},
        {"a folded operand beside Temp", LoadMath{ArithOp::Plus, g0, Reg::Temp, Loc::Mem(0)}},
    };
    for (const Case& c : cases) {
        Mir mir(config);
        ASSERT_TRUE(mir.encode_instruction(c.ins));
        EXPECT_FALSE(lower_complex(mir, {})) << c.name;
    }
}

}  // namespace
}  // namespace corvesta::jit

namespace corvesta::jit {
namespace {

// A balanced tree of 64 products: its evaluation holds seven values at once,
// more than the narrow complex pool of 5 registers, so the allocator uses
// the wide pools of arm and riscv at level 3 (11 complex registers, whose
// lowered pairs reach Gen(2n + 5), past the 16 words the register file had;
// 27 real ones). The interpreter's register file holds them, and every pool
// gives the same values.
std::string wide_tree_model() {
    auto var = [](const char* n) { return fmt::format(R"({{"type": "Var", "name": "{}"}})", n); };
    auto tree = [](const char* op, const std::string& a, const std::string& b) {
        return fmt::format(R"({{"type": "Tree", "op": "{}", "args": [{}, {}]}})", op, a, b);
    };
    std::vector<std::string> level;
    for (int i = 0; i < 64; ++i)
        level.push_back(
            tree("plus", tree("times", var(i % 2 ? "x" : "y"), fmt::format(R"({{"type": "Const", "val": {}}})", i + 1)),
                 var(i % 3 ? "y" : "x")));
    while (level.size() > 1) {
        std::vector<std::string> next;
        for (std::size_t i = 0; i < level.size(); i += 2)
            next.push_back(tree(i % 4 ? "minus" : "times", level[i], level[i + 1]));
        level = std::move(next);
    }
    return fmt::format(
        R"({{"iv": {{"name": "t"}}, "params": [], "states": [{{"name": "x"}}, {{"name": "y"}}], "algs": [], "odes": [], "obs": [{{"lhs": {{"type": "Var", "name": "o"}}, "rhs": {}}}]}})",
        level.front());
}

TEST(ComplexLowering, WideRegisterPoolsRunOnTheInterpreter) {
    const std::string json = wide_tree_model();
    for (bool complex : {false, true}) {
        SCOPED_TRACE(complex ? "complex" : "real");
        std::vector<double> results;
        for (CompilerType ty : {CompilerType::Bytecode, CompilerType::Arm, CompilerType::Riscv}) {
            const std::uint32_t options =
                ((kDefaultOptions & ~kOptLevelMask & ~kOptCompress) | 0x300 | (complex ? kOptComplex : 0));
            const Config config = testing::make_config(ty, options);
            auto model = read_cell_model(json);
            ASSERT_TRUE(model);
            auto program = Program::from_cell_model(*model, config);
            ASSERT_TRUE(program) << program.error().message;
            auto app = Application::from_program(*program, {});
            ASSERT_TRUE(app) << app.error().message;
            std::uint32_t highest = 0;
            const auto decoded = decode_program(app->mir().bytecode());
            ASSERT_TRUE(decoded);
            for (const Instruction& i : *decoded)
                for (const Reg& r : registers(i))
                    if (r.is_gen()) highest = std::max<std::uint32_t>(highest, r.index);
            if (complex && ty != CompilerType::Bytecode) {
                EXPECT_GT(highest, 13u) << "the wide pool is in use";
            }
            const double states[] = {0.375, -1.25, 0.5, 0.25};
            std::copy(std::begin(states), std::begin(states) + static_cast<std::ptrdiff_t>(app->states().size()),
                      app->states().begin());
            const Status run = app->run();
            ASSERT_TRUE(run) << run.error().message;
            results.push_back(app->observables()[0]);
        }
        for (double v : results) EXPECT_EQ(v, results.front());
    }
}

}  // namespace
}  // namespace corvesta::jit
