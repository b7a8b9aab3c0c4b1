// The engine's compile path on an aarch64 or riscv64 processor (or under
// qemu): the kernel builders the applets, row runners and fast functions
// use take their code from the host's own back end, and what they compute
// equals the interpreter. Expression models go through the front end, the
// register allocator and the builders exactly as on x86-64.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jit/compiler/applet.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/compiler/native_host.hpp"
#include "jit/compiler/native_kernel.hpp"
#include "jit/compiler/symbolica.hpp"
#include "tests/jit/reference_cases.hpp"
#include "tests/support/jit/shared_programs.hpp"
#include "tests/support/jit/native_rows.hpp"
#include "tests/support/jit/subroutine_program.hpp"

namespace corvesta::jit {
namespace {

using testing::ColumnSet;
using testing::interpret_row;
using testing::make_config;
using testing::reference_factorial;
using testing::repeated_shape_model;
using testing::self_calling_program;
using testing::branching_application;

constexpr bool kAarch64 = build_arch() == NativeArch::Aarch64;

bool same_word(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

std::string word(double v) { return fmt::format("{} ({:016x})", v, std::bit_cast<std::uint64_t>(v)); }

Result<Application> model_application(const std::string& json, CompilerType ty, std::uint32_t options) {
    auto model = CORVESTA_TRY(read_cell_model(json));
    auto program = CORVESTA_TRY(Program::from_cell_model(model, make_config(ty, options)));
    return Application::from_program(program, {});
}

TEST(HostEngine, ConfigurationsGetTheHostBackEndsForms) {
    const CompilerType own = kAarch64 ? CompilerType::Arm : CompilerType::Riscv;
    const CompilerType other = kAarch64 ? CompilerType::Riscv : CompilerType::Arm;
    struct Case {
        const char* name;
        CompilerType ty;
        std::uint32_t options;
        bool scalar, simd;
    };
    const Case cases[] = {
        {"native", CompilerType::Native, kDefaultOptions, true, kAarch64},
        {"native without simd", CompilerType::Native, kDefaultOptions & ~kOptUseSimd, true, false},
        {"own type", own, kDefaultOptions, true, kAarch64},
        {"other fixed-width type", other, kDefaultOptions, false, false},
        {"amd", CompilerType::Amd, kDefaultOptions, false, false},
        {"amd-sse", CompilerType::AmdSse, kDefaultOptions, false, false},
        {"bytecode", CompilerType::Bytecode, kDefaultOptions, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormChoice f = host_forms(make_config(c.ty, c.options));
        EXPECT_EQ(f.scalar.has_value(), c.scalar);
        EXPECT_EQ(f.simd.has_value(), c.simd);
    }
}

// An image stored for the other fixed-width processor is refused when it is
// read, as x86-64 refuses both; the host's own type and "native" load and
// run. The packed configuration is the word at offset 32.
TEST(HostEngine, ImagesOfTheOtherProcessorAreRefusedAtLoad) {
    const CompilerType own = kAarch64 ? CompilerType::Arm : CompilerType::Riscv;
    const CompilerType other = kAarch64 ? CompilerType::Riscv : CompilerType::Arm;
    auto app = model_application(testing::kModelCases[0].json, CompilerType::Native, kDefaultOptions);
    ASSERT_TRUE(app) << app.error().message;
    auto image = write_application_image(*app);
    ASSERT_TRUE(image) << image.error().message;
    for (const CompilerType ty : {CompilerType::Native, own, other}) {
        SCOPED_TRACE(compiler_type_name(ty));
        std::vector<std::uint8_t> bytes = *image;
        Config config = app->config();
        config.ty = ty;
        const std::uint64_t packed = config.packed();
        for (int i = 0; i < 8; ++i) bytes[32 + i] = static_cast<std::uint8_t>(packed >> (8 * i));
        auto back = read_application_image(bytes, nullptr);
        if (ty == other) {
            ASSERT_FALSE(back);
            EXPECT_EQ(back.error().message,
                      fmt::format("the application was compiled for {}, which this processor cannot run",
                                  compiler_type_name(other)));
        } else {
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_EQ(back->config().ty, ty);
            EXPECT_TRUE(back->run());
        }
    }
}

// Every expression model of the reference cases, built by the front end
// and compiled by the application builder, row by row against the
// interpreter: 11 rows, so on aarch64 five pairs by the two-lane kernel and
// an odd last row by the scalar one.
TEST(HostEngine, ExpressionModelsMatchTheInterpreter) {
    for (const testing::ModelCase& c : testing::kModelCases) {
        for (const std::uint32_t options :
             {kDefaultOptions, kDefaultOptions & ~kOptUseSimd, kDefaultOptions & ~kOptFastmath}) {
            const std::string what = fmt::format("{}, options {:#x}", c.name, options);
            SCOPED_TRACE(what);
            auto app = model_application(c.json, CompilerType::Native, options);
            ASSERT_TRUE(app) << app.error().message;
            auto rows = compile_application(*app);
            ASSERT_TRUE(rows) << rows.error().message << "\n" << app->mir().listing();
            EXPECT_EQ(rows->simd().has_value(), kAarch64 && (options & kOptUseSimd) != 0);
            if (rows->simd()) {
                EXPECT_EQ(rows->simd()->lanes(), 2u);
            }
            const auto states = static_cast<std::uint32_t>(app->states().size());
            const auto words = static_cast<std::uint32_t>(app->memory().size());
            std::mt19937_64 rng(7);
            std::uniform_real_distribution<double> u(-2.0, 2.0);
            ColumnSet want;
            for (std::uint32_t w = 0; w < words; ++w) {
                std::vector<double> v(11);
                for (std::size_t r = 0; r < v.size(); ++r) v[r] = w < states ? u(rng) : 1000.0 + static_cast<double>(r);
                want.values.push_back(std::move(v));
            }
            for (std::size_t s = 0; s < c.states.size(); ++s) want.values[s][0] = c.states[s];
            std::vector<double> params(app->params().begin(), app->params().end());
            std::copy(c.params.begin(), c.params.end(), params.begin());
            ColumnSet got = want;
            const auto table = got.table();
            ASSERT_TRUE(rows->run(table, 11, params));
            for (std::size_t r = 0; r < 11; ++r) ASSERT_TRUE(interpret_row(app->mir(), want, states, r, params, 4096));
            for (std::uint32_t w = states; w < words; ++w)
                for (std::size_t r = 0; r < 11; ++r)
                    EXPECT_TRUE(same_word(want.values[w][r], got.values[w][r]))
                        << "row " << r << " word " << w << ": interpreter " << word(want.values[w][r]) << ", native "
                        << word(got.values[w][r]);
        }
    }
}

// The compressed model (a subroutine with argument lists) through the
// application builder against the model written out, run by the
// interpreter; 23 rows, so on aarch64 pairs and an odd last row.
TEST(HostEngine, SubroutinesWithArgumentListsMatchTheInlineProgram) {
    for (const bool param_leaves : {false, true})
        for (const std::uint32_t level : {0x200u, 0x300u})
            for (const bool simd : {false, true}) {
                const std::uint32_t options = (kDefaultOptions & ~kOptLevelMask & ~kOptFastmath & ~kOptUseSimd) |
                                              level | (simd ? kOptUseSimd : 0);
                const std::string what = fmt::format("{}, level {}, simd {}",
                                                     param_leaves ? "Param leaves" : "Mem leaves", level >> 8, simd);
                SCOPED_TRACE(what);
                auto inline_app = model_application(repeated_shape_model(param_leaves), CompilerType::Native, options);
                ASSERT_TRUE(inline_app) << inline_app.error().message;
                auto sub_app =
                    model_application(repeated_shape_model(param_leaves), CompilerType::Native, options | kOptCompress);
                ASSERT_TRUE(sub_app) << sub_app.error().message;
                const auto program = decode_program(sub_app->mir().bytecode());
                ASSERT_TRUE(program);
                const auto loads = std::ranges::count_if(
                    *program, [](const mir::Instruction& i) { return std::holds_alternative<mir::LoadArgs>(i); });
                ASSERT_EQ(loads, 4) << sub_app->mir().listing();
                auto rows = compile_application(*sub_app);
                ASSERT_TRUE(rows) << rows.error().message << "\n" << sub_app->mir().listing();
                EXPECT_EQ(rows->simd().has_value(), kAarch64 && simd);
                const auto states = static_cast<std::uint32_t>(inline_app->states().size());
                const auto words = static_cast<std::uint32_t>(inline_app->memory().size());
                ASSERT_EQ(sub_app->memory().size(), words);
                std::mt19937_64 rng(level + param_leaves);
                std::uniform_real_distribution<double> u(-4.0, 4.0);
                ColumnSet want;
                for (std::uint32_t w = 0; w < words; ++w) {
                    std::vector<double> v(23);
                    for (std::size_t r = 0; r < v.size(); ++r)
                        v[r] = w < states ? u(rng) : 1000.0 + static_cast<double>(r);
                    want.values.push_back(std::move(v));
                }
                std::vector<double> params(inline_app->params().begin(), inline_app->params().end());
                params[0] = 0.375;
                ColumnSet got = want;
                const auto table = got.table();
                ASSERT_TRUE(rows->run(table, 23, params));
                for (std::size_t r = 0; r < 23; ++r)
                    ASSERT_TRUE(interpret_row(inline_app->mir(), want, states, r, params, 4096));
                for (std::uint32_t w = states; w < words; ++w)
                    for (std::size_t r = 0; r < 23; ++r)
                        EXPECT_TRUE(same_word(want.values[w][r], got.values[w][r]))
                            << "row " << r << " word " << w << ": interpreter " << word(want.values[w][r])
                            << ", native " << word(got.values[w][r]);
            }
}

// The host's kernel pairings: the scalar form alone and, where the host has
// one, with its SIMD form.
std::vector<FormChoice> host_pairings() {
    const FormChoice both = host_forms(make_config(CompilerType::Native, kDefaultOptions));
    std::vector<FormChoice> p = {{both.scalar, std::nullopt}};
    if (both.simd) p.push_back(both);
    return p;
}

// A subroutine of 3, 16 and 21 arguments (past 16 through the argument
// area), direct lists from Mem words and a Param and indirect lists of
// Stack indices, from three call sites, against the program written out;
// 17 rows. A frame of 5000 words puts the return word past the reach of
// the loads' immediates.
TEST(HostEngine, ArgumentPassingMatchesTheWrittenOutProgram) {
    for (const FormChoice& forms : host_pairings())
        for (const std::uint32_t n : {3u, 16u, 21u})
            for (const std::uint32_t stack_words : {0u, 5000u})
                for (const bool indirect : {false, true}) {
                    const std::string what =
                        fmt::format("{}, {} arguments, {}, {} stack words", forms.simd ? "simd" : "scalar", n,
                                    indirect ? "indirect" : "direct", stack_words);
                    SCOPED_TRACE(what);
                    const testing::SubroutineProgram prog =
                        testing::subroutine_program(make_config(CompilerType::Native, kDefaultOptions), n, indirect);
                    std::mt19937_64 rng(n + indirect);
                    std::uniform_real_distribution<double> u(-2.0, 2.0);
                    ColumnSet want;
                    for (std::uint32_t w = 0; w < n + 3; ++w) {
                        std::vector<double> v(17);
                        for (double& x : v) x = w < n ? u(rng) : 1000.0;
                        want.values.push_back(std::move(v));
                    }
                    ColumnSet got = want;
                    const std::vector<double> params = {-1.25};
                    for (std::size_t r = 0; r < 17; ++r)
                        ASSERT_TRUE(interpret_row(prog.written_out, want, n, r, params, 64));
                    auto native = NativeRows::compile(prog.with_calls, {n, 3, stack_words, 1}, forms);
                    ASSERT_TRUE(native) << native.error().message;
                    const auto table = got.table();
                    ASSERT_TRUE(native->run(table, 17, params));
                    for (std::uint32_t w = n; w < n + 3; ++w)
                        for (std::size_t r = 0; r < 17; ++r)
                            EXPECT_TRUE(same_word(want.values[w][r], got.values[w][r]))
                                << "row " << r << " word " << w << ": " << word(want.values[w][r]) << " vs "
                                << word(got.values[w][r]);
                }
}

// Subroutine control flow a crafted program can get wrong stops the kernel
// with the fault status, nothing written back, instead of returning through
// a stale word or reading argument slots outside the frame; a fast function
// that faults returns NaN.
TEST(HostEngine, MalformedSubroutineFlowStopsTheKernel) {
    using namespace mir;
    const Config config = make_config(CompilerType::Native, kDefaultOptions);
    const auto cases = testing::malformed_subroutine_flows();
    for (const FormChoice& forms : host_pairings())
        for (const testing::MalformedSubroutineFlow& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", forms.simd ? "simd" : "scalar", c.name));
            Mir mir(config);
            for (const mir::Instruction& i : c.program) ASSERT_TRUE(mir.encode_instruction(i));
            ASSERT_TRUE(mir.encode_instruction(End{}));
            ASSERT_TRUE(mir.rebuild_label_index());
            auto native = NativeRows::compile(mir, {1, 1, 0, 0}, forms);
            ASSERT_TRUE(native) << native.error().message;
            ColumnSet columns;
            columns.values = {std::vector<double>(8, 2.0), std::vector<double>(8, 7.0)};
            const auto table = columns.table();
            const auto run = native->run(table, 8, {});
            ASSERT_FALSE(run);
            EXPECT_TRUE(run.error().message.starts_with("the kernel stopped")) << run.error().message;
            EXPECT_EQ(columns.values[1], std::vector<double>(8, 7.0));  // nothing written back
        }
    const testing::SubroutineProgram prog = testing::subroutine_program(config, 3, true);
    auto fast = NativeFast::compile(prog.with_calls, NativeForm::Scalar, 3, 3);
    ASSERT_TRUE(fast) << fast.error().message;
    ColumnSet want;
    want.values = {{1.5}, {-2.25}, {0.75}, {0.0}, {0.0}, {0.0}};
    ASSERT_TRUE(interpret_row(prog.written_out, want, 3, 0, {0.0}, 64));
    const double in[3] = {1.5, -2.25, 0.75};
    EXPECT_TRUE(same_word((*fast)(in), want.values[3][0]));
    Mir bad(config);
    for (const mir::Instruction& i : std::vector<mir::Instruction>{Load{Reg::Gen(0), Loc::Mem(0)},
                                                                   Save{Reg::Gen(0), Loc::Mem(1)}, Goto{".ret"}, End{}})
        ASSERT_TRUE(bad.encode_instruction(i));
    auto faulty = NativeFast::compile(bad, NativeForm::Scalar, 1, 1);
    ASSERT_TRUE(faulty) << faulty.error().message;
    const double one[1] = {2.0};
    EXPECT_TRUE(std::isnan((*faulty)(one)));
}

// Complex argument lists: a subroutine of n complex arguments (pairs of
// words) computing ((a0 + a1) * a2 + a3) ..., from two call sites, direct
// lists from Mem pairs and indirect ones (the "_ultra" entry) from Stack
// pairs (40 on), n = 9 sending the ninth pair through the argument area;
// against the program written out. The interpreter's complex product is the same four
// products and two sums.
TEST(HostEngine, ComplexArgumentListsMatchTheWrittenOutProgram) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3);
    for (const FormChoice& forms : host_pairings())
        for (const std::uint32_t n : {3u, 9u})
            for (const bool indirect : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, {} complex arguments, {}", forms.simd ? "simd" : "scalar", n,
                                         indirect ? "indirect" : "direct"));
                const Config config = make_config(CompilerType::Native, kDefaultOptions);
                Mir with_calls(config), written_out(config);
                auto emit = [](Mir& m, const mir::Instruction& i) { ASSERT_TRUE(m.encode_instruction(i)); };
                auto source = [&](std::uint32_t site, std::uint32_t j) {
                    const std::uint32_t w = 2 * ((j + site) % n);
                    return indirect ? Loc::Stack(40 + w) : Loc::Mem(w);
                };
                auto body = [&](Mir& m, auto arg) {
                    emit(m, LoadComplex{g0, g1, arg(0)});
                    for (std::uint32_t j = 1; j < n; ++j) {
                        emit(m, LoadComplex{g2, g3, arg(j)});
                        emit(m, ComplexBinary{j % 2 ? ArithOp::Plus : ArithOp::Times, g0, g1, g0, g1, g2, g3});
                    }
                };
                for (Mir* m : {&with_calls, &written_out})
                    if (indirect)
                        for (std::uint32_t w = 0; w < 2 * n; ++w) {
                            emit(*m, Load{g2, Loc::Mem(w)});
                            emit(*m, Save{g2, Loc::Stack(40 + w)});
                        }
                for (std::uint32_t site = 0; site < 2; ++site) {
                    std::vector<Loc> locs;
                    for (std::uint32_t j = 0; j < n; ++j) locs.push_back(source(site, j));
                    emit(with_calls, LoadArgs{true, indirect, locs});
                    emit(with_calls, Call{0, indirect ? "f_ultra" : "f"});
                    emit(with_calls, SaveComplex{Reg::Ret, Reg::Temp, Loc::Mem(2 * n + 2 * site)});
                    body(written_out, [&](std::uint32_t j) { return source(site, j); });
                    emit(written_out, SaveComplex{g0, g1, Loc::Mem(2 * n + 2 * site)});
                }
                emit(with_calls, Goto{"@success"});
                // The indirect entry loads the argument registers from the
                // slots and falls into the direct one, which stores them.
                emit(with_calls, Label{"f_ultra"});
                emit(with_calls, SaveArgs{static_cast<std::uint8_t>(n), true, true});
                emit(with_calls, Label{"f"});
                emit(with_calls, SaveArgs{static_cast<std::uint8_t>(n), true, false});
                body(with_calls, [](std::uint32_t j) { return Loc::Stack(16 + 2 * j); });
                emit(with_calls, Mov{Reg::Ret, g0});
                emit(with_calls, Mov{Reg::Temp, g1});
                emit(with_calls, Goto{".ret"});
                for (Mir* m : {&with_calls, &written_out}) {
                    emit(*m, End{});
                    ASSERT_TRUE(m->rebuild_label_index());
                }
                std::mt19937_64 rng(n + indirect);
                std::uniform_real_distribution<double> u(-2.0, 2.0);
                ColumnSet want;
                for (std::uint32_t w = 0; w < 2 * n + 4; ++w) {
                    std::vector<double> v(9);
                    for (double& x : v) x = w < 2 * n ? u(rng) : 1000.0;
                    want.values.push_back(std::move(v));
                }
                ColumnSet got = want;
                for (std::size_t r = 0; r < 9; ++r) ASSERT_TRUE(interpret_row(written_out, want, 2 * n, r, {0.0}, 64));
                auto native = NativeRows::compile(with_calls, {2 * n, 4, 0, 0}, forms);
                ASSERT_TRUE(native) << native.error().message;
                const auto table = got.table();
                ASSERT_TRUE(native->run(table, 9, std::vector<double>{0.0}));
                for (std::uint32_t w = 2 * n; w < 2 * n + 4; ++w)
                    for (std::size_t r = 0; r < 9; ++r)
                        EXPECT_TRUE(same_word(want.values[w][r], got.values[w][r]))
                            << "row " << r << " word " << w << ": " << word(want.values[w][r]) << " vs "
                            << word(got.values[w][r]);
            }
}

// Calls of the program itself and of an inner application (another
// program's scalar kernel behind a kind-6 record) against naive
// references, a recursion deeper than the stack limit allows stopping with
// the fault status, and a function with an environment; the SIMD form
// refuses these calls, so the rows fall to the scalar kernel.
TEST(HostEngine, CompiledAndEnvironmentFunctionCalls) {
    const Mir self = self_calling_program(make_config(CompilerType::Native, kDefaultOptions));
    auto kernel = NativeKernel::compile(self, NativeForm::Scalar, {0, 1, 0, 1});
    ASSERT_TRUE(kernel) << kernel.error().message;
    for (const double x : {0.25, 1.5, 5.0, 7.5, 30.0, -3.0}) {
        double mem[1] = {0.0};
        const double params[1] = {x};
        EXPECT_EQ((*kernel)(mem, nullptr, 0, params), 0u);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(mem[0]), std::bit_cast<std::uint64_t>(reference_factorial(x))) << x;
    }
    double mem[1] = {0.0};
    const double deep[1] = {1e7};
    EXPECT_EQ((*kernel)(mem, nullptr, 0, deep), kKernelFault);
    auto rows = NativeRows::compile(self, {0, 1, 0, 1}, host_pairings().back());
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_FALSE(rows->simd().has_value());
    ColumnSet out;
    out.values = {{0.0, 0.0, 0.0}};
    const auto table = out.table();
    const auto run = rows->run(table, 3, std::vector<double>{1e7});
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().message.starts_with("the kernel stopped")) << run.error().message;
    ASSERT_TRUE(rows->run(table, 3, std::vector<double>{6.0}));
    EXPECT_EQ(out.values[0], std::vector<double>(3, 720.0));

    // An inner application: g(a, b) = a * b + 1, called with (x, x - 2)
    // by the main program, which returns g's value plus x.
    Mir inner_mir(make_config(CompilerType::Native, kDefaultOptions));
    inner_mir.constants() = {1.0};
    for (const mir::Instruction& i :
         std::vector<mir::Instruction>{mir::Load{Reg::Gen(0), Loc::Param(0)}, mir::Load{Reg::Gen(1), Loc::Param(1)},
                                       mir::Binary{BinaryOp::Times, Reg::Gen(0), Reg::Gen(0), Reg::Gen(1)},
                                       mir::LoadConstMath{ArithOp::Plus, Reg::Gen(0), Reg::Gen(0), 0},
                                       mir::Save{Reg::Gen(0), Loc::Mem(0)}, mir::End{}})
        ASSERT_TRUE(inner_mir.encode_instruction(i));
    auto inner = NativeKernel::compile(inner_mir, NativeForm::Scalar, {0, 1, 0, 2});
    ASSERT_TRUE(inner) << inner.error().message;
    auto defuns = std::make_shared<Defuns>();
    Func g;
    g.kind = FuncKind::InnerApp;
    g.entry = inner->entry_address();
    defuns->insert("g", g);
    Func w;
    w.kind = FuncKind::Environment;
    w.entry = reinterpret_cast<std::uintptr_t>(&testing::weighted_sum);
    w.word2 = 1000;  // the SIMD entry: never the environment
    w.word3 = 3;     // the environment
    defuns->insert("weighted", w);
    Config config = make_config(CompilerType::Native, kDefaultOptions);
    config.defuns = defuns;
    Mir outer(config);
    outer.constants() = {2.0};
    const Reg g0 = Reg::Gen(0);
    for (const mir::Instruction& i : std::vector<mir::Instruction>{
             mir::Load{g0, Loc::Mem(0)}, mir::Save{g0, Loc::Stack(16)}, mir::LoadConstMath{ArithOp::Minus, g0, g0, 0},
             mir::Save{g0, Loc::Stack(17)}, mir::Call{2, "g"}, mir::LoadMath{ArithOp::Plus, g0, Reg::Ret, Loc::Mem(0)},
             mir::Save{g0, Loc::Mem(1)}, mir::Load{g0, Loc::Mem(0)}, mir::Save{g0, Loc::Stack(16)},
             mir::Save{g0, Loc::Stack(17)}, mir::Save{g0, Loc::Stack(18)}, mir::Call{3, "weighted"},
             mir::Save{Reg::Ret, Loc::Mem(2)}, mir::Save{Reg::Right, Loc::Mem(3)}, mir::End{}})
        ASSERT_TRUE(outer.encode_instruction(i));
    auto outer_rows = NativeRows::compile(outer, {1, 3, 0, 0}, host_pairings().back());
    ASSERT_TRUE(outer_rows) << outer_rows.error().message;
    EXPECT_FALSE(outer_rows->simd().has_value());
    ColumnSet cols;
    cols.values = {
        {0.5, -3.0, 1e10, 7.25, 0.125}, std::vector<double>(5), std::vector<double>(5), std::vector<double>(5)};
    const auto t = cols.table();
    ASSERT_TRUE(outer_rows->run(t, 5, std::vector<double>{}));
    for (std::size_t r = 0; r < 5; ++r) {
        const double x = cols.values[0][r];
        EXPECT_EQ(cols.values[1][r], (x * (x - 2.0) + 1.0) + x) << x;
        EXPECT_EQ(cols.values[2][r], x * 3.0 + x * 4.0 + x * 5.0) << x;
        EXPECT_EQ(cols.values[3][r], 3.0) << x;
    }
    // A fast function does not call its own entry.
    Mir fast_self(make_config(CompilerType::Native, kDefaultOptions));
    for (const mir::Instruction& i :
         std::vector<mir::Instruction>{mir::Load{g0, Loc::Mem(0)}, mir::Save{g0, Loc::Stack(16)}, mir::Call{1, "@self"},
                                       mir::Save{Reg::Ret, Loc::Mem(1)}, mir::End{}})
        ASSERT_TRUE(fast_self.encode_instruction(i));
    auto refused = NativeFast::compile(fast_self, NativeForm::Scalar, 1, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "calls of @self are not compiled into a fast function");
}

// Sealed applets run rows of points through the scalar kernel (the two-lane
// form has no entry for points laid out as rows), serially and over
// threads; x86-64 and other-processor types are refused with the reason.
TEST(HostEngine, AppletsMatchTheInterpreter) {
    const std::vector<double> in = {1, 2, 3, 4, 5, 6, 7, 8, -1, 2, 3, 4, -5, 6, 7, 8, 9, -3, 2.5, 1e300, -0.0, 4};
    const std::size_t rows = in.size() / 2;
    // The processor's own type and "native" take the two-lane entry for
    // points on aarch64: pairs of rows, each with its own parameters (a pair
    // whose lanes diverge at the branch redone by the scalar kernel), the odd
    // last row by the scalar kernel.
    const CompilerType own = kAarch64 ? CompilerType::Arm : CompilerType::Riscv;
    for (const CompilerType ty : {CompilerType::Native, own}) {
        SCOPED_TRACE(compiler_type_name(ty));
        auto app = branching_application(make_config(ty, kDefaultOptions));
        ASSERT_TRUE(app) << app.error().message;
        std::vector<double> want(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            app->params()[0] = in[2 * r];
            app->params()[1] = in[2 * r + 1];
            ASSERT_TRUE(app->run());
            want[r] = app->observables()[0];
        }
        auto applet = seal(std::move(*app));
        ASSERT_TRUE(applet) << applet.error().message;
        const bool pairs = kAarch64 && (ty == CompilerType::Arm || ty == CompilerType::Native);
        EXPECT_EQ(applet->lanes(), pairs ? 2u : 1u);
        for (const bool parallel : {false, true}) {
            SCOPED_TRACE(parallel ? "parallel" : "serial");
            std::vector<double> out(rows, -7.0);
            auto redone =
                parallel ? applet->evaluate_rows_parallel(in, out, rows) : applet->evaluate_rows(in, out, rows);
            ASSERT_TRUE(redone) << redone.error().message;
            if (pairs) {
                EXPECT_GT(*redone, 0u);  // the rows' signs differ within some pairs
                EXPECT_LT(*redone, rows - 1);
            } else {
                EXPECT_EQ(*redone, 0u);
            }
            for (std::size_t r = 0; r < rows; ++r) EXPECT_TRUE(same_word(out[r], want[r])) << "row " << r;
        }
    }

    const CompilerType other = kAarch64 ? CompilerType::Riscv : CompilerType::Arm;
    for (const CompilerType ty : {CompilerType::Amd, CompilerType::AmdAvx, other}) {
        SCOPED_TRACE(compiler_type_name(ty));
        auto foreign = branching_application(make_config(ty, kDefaultOptions));
        ASSERT_TRUE(foreign);
        auto sealed = seal(std::move(*foreign));
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error().message,
                  fmt::format("this processor has no code generator for compiler type {}", compiler_type_name(ty)));
    }
}

// A complex program with `fast_complex`: on aarch64 the scalar rows run in
// the complex form (one q register per complex value), the pairs in two
// lanes on the lowered IR; over edge values (signed zeros, infinities, NaN,
// parts near 1e154 and 1e-154) every row, a pair's or the odd last one,
// has the interpreter's bits, where real constants scale and shift complex
// values.
TEST(HostEngine, ComplexProgramsAgreeBitForBitInTheComplexFormAndTheLanes) {
    // out0 = p0 p1, out1 = p0 + (1/2 + 3i/4) p1, out2 = 2 p0, out3 = p1 + 2,
    // out4 = p0 / p1, out5 = 2 / p1
    constexpr std::string_view listing =
        "([('mul', ('out', 0), [('param', 0), ('param', 1)], 0), "
        "('mul', ('temp', 0), [('param', 1), ('const', 0)], 0), "
        "('add', ('out', 1), [('param', 0), ('temp', 0)], 0), "
        "('mul', ('out', 2), [('param', 0), ('const', 1)], 0), "
        "('add', ('out', 3), [('param', 1), ('const', 1)], 0), "
        "('pow', ('temp', 1), ('param', 1), -1, False), "
        "('mul', ('out', 4), [('param', 0), ('temp', 1)], 0), "
        "('mul', ('out', 5), [('temp', 1), ('const', 1)], 0)], 0, [1/2+3𝑖/4, 2])";
    const Config config = make_config(CompilerType::Native, kDefaultOptions | kOptComplex | kOptFastComplex);
    auto app = read_symbolica_model(config, listing, 2);
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_NE(app->complex_source(), nullptr);
    auto rows = compile_application(*app);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->scalar().form(), kAarch64 ? NativeForm::Complex : NativeForm::Scalar);
    auto applet = make_applet(*app);
    ASSERT_TRUE(applet) << applet.error().message;
    constexpr double kInf = std::numeric_limits<double>::infinity(), kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kEdges[] = {0.0, -0.0, kInf, -kInf, kNaN, 1e154, -3e154, 1e-154, 2.5, -1.0};
    std::mt19937_64 rng(3);
    const std::size_t n = 2 * 60 + 1;
    const std::size_t p = app->counts().params, o = app->counts().obs;
    ASSERT_EQ(p, 4u);
    std::vector<double> inputs(n * p);
    for (double& v : inputs) v = kEdges[rng() % std::size(kEdges)];
    std::vector<double> outputs(n * o, 7.0);
    ASSERT_TRUE(applet->evaluate_rows(inputs, outputs, n));
    for (std::size_t r = 0; r < n; ++r) {
        std::copy_n(inputs.begin() + static_cast<std::ptrdiff_t>(r * p), p, app->params().begin());
        ASSERT_TRUE(app->run());
        for (std::size_t k = 0; k < o; ++k)
            EXPECT_TRUE(same_word(outputs[r * o + k], app->observables()[k]))
                << "row " << r << " word " << k << ": " << word(outputs[r * o + k]) << " vs "
                << word(app->observables()[k]);
    }
}

// `simd_branch` with `symbolica` for the processor's own type: the front
// end writes its if-else without the jump over the else part, joined by a
// select, and the two-lane kernel goes on past a branch its lanes disagree
// on instead of handing the pair to the scalar kernel; without it such
// pairs are redone. Either way every point equals the interpreter.
TEST(HostEngine, SimdBranchRunsThroughDivergentBranches) {
    if (!kAarch64) GTEST_SKIP() << "riscv64 has no SIMD form";
    const char* listing =
        "([('if_else', ('param', 0), 1), ('mul', ('temp', 0), [('param', 1), ('param', 2)], 0), ('goto', 2),"
        " ('label', 1), ('add', ('temp', 1), [('param', 1), ('param', 2)], 0), ('label', 2),"
        " ('join', ('out', 0), ('param', 0), ('temp', 0), ('temp', 1))], 2, [])";
    for (const bool simd_branch : {false, true}) {
        SCOPED_TRACE(simd_branch ? "simd_branch" : "no simd_branch");
        const Config config = make_config(CompilerType::Arm, kDefaultOptions | (simd_branch ? kOptSimdBranch : 0));
        ASSERT_NE(config.options & kOptSymbolica, 0u);
        EXPECT_EQ(goto_falls_through(config), simd_branch);
        auto app = read_symbolica_model(config, listing, 3);
        ASSERT_TRUE(app) << app.error().message;
        auto applet = make_applet(*app);
        ASSERT_TRUE(applet) << applet.error().message;
        ASSERT_EQ(applet->lanes(), 2u);
        const std::size_t n = 33, p = app->counts().params;
        ASSERT_EQ(p, 3u);
        std::vector<double> inputs(n * p);
        for (std::size_t i = 0; i < n; ++i) {
            inputs[i * p] = (i * 7 + i / 3) % 3 == 0 ? 0.0 : 1.0;  // mixed within pairs, some pairs uniform
            inputs[i * p + 1] = 1.5 + static_cast<double>(i);
            inputs[i * p + 2] = -0.25 * static_cast<double>(i);
        }
        std::vector<double> outputs(n, 7.0);
        const auto redone = applet->evaluate_rows(inputs, outputs, n);
        ASSERT_TRUE(redone) << redone.error().message;
        if (simd_branch) EXPECT_EQ(*redone, 0u);
        else EXPECT_GT(*redone, 0u);
        for (std::size_t r = 0; r < n; ++r) {
            std::copy_n(inputs.begin() + static_cast<std::ptrdiff_t>(r * p), p, app->params().begin());
            ASSERT_TRUE(app->run());
            EXPECT_TRUE(same_word(outputs[r], app->observables()[0]))
                << "row " << r << ": " << word(outputs[r]) << " vs " << word(app->observables()[0]);
        }
    }
}

// A fast function (inputs in the floating-point argument registers, the
// observable returned) from an expression model, against the interpreter.
TEST(HostEngine, FastFunctionsMatchTheInterpreter) {
    const std::string json =
        R"({"iv": {"name": "t"}, "params": [], "states": [{"name": "x"}, {"name": "y"}, {"name": "z"}], "algs": [], "odes": [],)"
        R"( "obs": [{"lhs": {"type": "Var", "name": "o"}, "rhs": {"type": "Tree", "op": "divide", "args": [)"
        R"({"type": "Tree", "op": "plus", "args": [{"type": "Tree", "op": "times", "args": [{"type": "Var", "name": "x"}, {"type": "Var", "name": "y"}]}, {"type": "Var", "name": "z"}]},)"
        R"( {"type": "Tree", "op": "minus", "args": [{"type": "Var", "name": "x"}, {"type": "Const", "val": 0.5}]}]}}]})";
    auto app = model_application(json, CompilerType::Native, kDefaultOptions);
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_TRUE(app->can_fast());
    auto fast = compile_fast_function(*app);
    ASSERT_TRUE(fast) << fast.error().message;
    const double cases[][3] = {{1.5, 2.0, -3.0}, {0.5, 1.0, 1.0}, {-0.0, 4.0, 0.25}, {1e300, 1e10, -1.0}};
    for (const auto& x : cases) {
        std::copy(std::begin(x), std::end(x), app->states().begin());
        ASSERT_TRUE(app->run());
        const double want = app->observables()[0], got = (*fast)(x);
        EXPECT_TRUE(same_word(want, got)) << word(want) << " vs " << word(got);
    }
}

// A frame past the configured stack limit is refused with the x86-64
// builder's text: the private memory block of the observable and the spare
// word (16 bytes) passes a limit of 8.
TEST(HostEngine, FramesPastTheStackLimitAreRefused) {
    Config config = make_config(CompilerType::Native, kDefaultOptions);
    config.stack_limit = 8;
    auto app = branching_application(config);
    ASSERT_TRUE(app) << app.error().message;
    auto rows = compile_application(*app);
    ASSERT_FALSE(rows);
    EXPECT_EQ(
        rows.error().message,
        "Cannot compile due to reaching the stack limit (= 8). Consider increasing the increasing the limit using "
        "`Config.set_stack_limit`.");
}

// A two-lane kernel whose frame (two words, 16 bytes a word across the
// lanes) passes the stack limit while the scalar one fits is left out, and
// the rows run on the scalar kernel, which standard error is told on
// aarch64; with the limit raised the pair kernel is built and nothing is
// printed. riscv64 has no SIMD form to downgrade.
TEST(HostEngine, SimdPastTheStackLimitIsDowngradedToScalar) {
    struct Case {
        std::uint64_t limit;
        bool simd;
        const char* printed;
    };
    const Case cases[] = {
        {16, false, kAarch64 ? "SIMD (f64x2) request downgraded to scalar f64 due to the stack limit (= 16).\n" : ""},
        {32, kAarch64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Config config = make_config(CompilerType::Native, kDefaultOptions);
        config.stack_limit = c.limit;
        Mir mir(config);
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(0), Loc::Mem(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Binary{BinaryOp::Plus, Reg::Gen(0), Reg::Gen(0), Reg::Gen(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(0), Loc::Mem(1)}));
        const FormChoice forms = host_forms(config);
        ::testing::internal::CaptureStderr();
        auto rows = NativeRows::compile(mir, {1, 1, 0, 0}, forms);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(rows->simd().has_value(), c.simd);
        ColumnSet cols;
        cols.values = {{0.5, -1.5, 3.0}, {0.0, 0.0, 0.0}};
        const auto table = cols.table();
        ASSERT_TRUE(rows->run(table, 3, std::vector<double>{0.0}));
        EXPECT_EQ(cols.values[1], (std::vector<double>{1.0, -3.0, 6.0}));
    }
}

}  // namespace
}  // namespace corvesta::jit
