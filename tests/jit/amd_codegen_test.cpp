// The x86-64 kernels against the byte-code interpreter, word for word, in
// every form this processor runs (the others are skipped; their bytes are
// checked by the encoder tests): random programs in the builders' form, the
// expression models and the e+ e- -> mu+ mu- vertex kernels, including SIMD
// chunks whose lanes disagree at a branch and are redone by the scalar
// kernel; the register sequences that must leave their sources alone; and
// the processor gate under injected feature sets.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jit/compiler/allocator.hpp"
#include "jit/amd/codegen.hpp"
#include "jit/amd/regalloc.hpp"
#include "jit/compiler/cell_model.hpp"
#include "jit/compiler/native_kernel.hpp"
#include "jit/complex_lowering.hpp"
#include "jit/decoded_mir.hpp"
#include "jit/defuns.hpp"
#include "jit/executable_memory.hpp"
#include "jit/native_backend.hpp"
#include "jit/compiler/program.hpp"
#include "jit/compiler/symbolica.hpp"
#include "tests/jit/reference_cases.hpp"
#include "tests/support/jit/mixed_complex_program.hpp"
#include "tests/support/jit/shared_programs.hpp"
#include "tests/support/jit/complex_reference.hpp"
#include "tests/support/jit/native_rows.hpp"
#include "tests/support/jit/random_ir.hpp"
#include "tests/support/jit/subroutine_program.hpp"

namespace corvesta::jit::amd {
namespace {

using jit::testing::ColumnSet;
using jit::testing::interpret_row;
using jit::testing::make_config;
using jit::testing::reference_factorial;
using jit::testing::repeated_shape_model;
using jit::testing::self_calling_program;
using jit::testing::SubroutineProgram;
using jit::testing::subroutine_program;

// A kernel pairing to test: the scalar form alone, or a SIMD form with the
// scalar VEX form for its redo.
struct Pairing {
    const char* name;
    NativeForm scalar;
    std::optional<NativeForm> simd;
};

const Pairing kPairings[] = {
    {"scalar", NativeForm::Scalar, std::nullopt},
    {"sse", NativeForm::Sse, std::nullopt},
    {"avx", NativeForm::Scalar, NativeForm::Avx4},
    {"avx512", NativeForm::Scalar, NativeForm::Avx512},
};

bool host_runs(const Pairing& p) {
    return form_runs_on(p.scalar, host_x86_features()) && (!p.simd || form_runs_on(*p.simd, host_x86_features()));
}

std::string word(double v) { return fmt::format("{} ({:016x})", v, std::bit_cast<std::uint64_t>(v)); }

// Every output word of every row, bit for bit; two NaNs count as the same
// word whatever their sign and payload (a fused negative multiply-add keeps
// a NaN operand's sign, where the interpreter's negated factor flips it).
bool same_word(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

void expect_same_columns(const ColumnSet& want, const ColumnSet& got, std::uint32_t inputs, const std::string& what) {
    for (std::size_t c = inputs; c < want.values.size(); ++c)
        for (std::size_t r = 0; r < want.values[c].size(); ++r) {
            const double a = want.values[c][r], b = got.values[c][r];
            if (!same_word(a, b)) {
                ADD_FAILURE() << what << ": row " << r << " word " << c << ": interpreter " << word(a) << ", native "
                              << word(b);
                return;
            }
        }
}

ColumnSet random_columns(std::mt19937_64& rng, std::uint32_t inputs, std::uint32_t outputs, std::size_t rows) {
    std::uniform_real_distribution<double> d(-4.0, 4.0);
    ColumnSet s;
    for (std::uint32_t c = 0; c < inputs + outputs; ++c) {
        std::vector<double> v(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            const int pick = static_cast<int>(rng() % 16);
            // Integers, halves and zeros of both signs exercise the rounding
            // and comparison edges; outputs start at a marker value.
            // NaN, infinities, subnormals and values past 2^52 reach the
            // edges of the rounding, sign and comparison sequences.
            constexpr double kEdges[] = {std::numeric_limits<double>::quiet_NaN(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::denorm_min(),
                                         -4.9406564584124654e-320,
                                         std::numeric_limits<double>::min(),
                                         4503599627370497.0,
                                         -4503599627370495.5,
                                         0.49999999999999994,
                                         -0.49999999999999994,
                                         1e308};
            v[r] = c >= inputs ? 1000.0 + static_cast<double>(r)
                   : pick == 0 ? std::round(d(rng))
                   : pick == 1 ? std::round(d(rng)) + 0.5
                   : pick == 2 ? -0.0
                   : pick == 3 ? 0.0
                   : pick == 4 ? kEdges[rng() % std::size(kEdges)]
                               : d(rng);
        }
        s.values.push_back(std::move(v));
    }
    return s;
}

// The columns after the interpreter ran `mir` over every row; none when it
// failed (a failure recorded).
std::optional<ColumnSet> interpreted_rows(const Mir& mir, const NativeLayout& layout, const ColumnSet& columns,
                                          const std::vector<double>& params, const std::string& what) {
    ColumnSet want = columns;
    const std::size_t rows = columns.values.front().size();
    const auto decoded = DecodedMir::decode(mir);
    EXPECT_TRUE(decoded.has_value()) << what << ": " << decoded.error().message;
    if (!decoded) return std::nullopt;
    for (std::size_t r = 0; r < rows; ++r) {
        // A layout without stack words leaves the frame to the builder's scan.
        const std::size_t stack = layout.stack_words > 0 ? layout.stack_words : 4096;
        const Status s = interpret_row(*decoded, want, layout.inputs, r, params, stack);
        EXPECT_TRUE(s.has_value()) << what << ": " << s.error().message;
        if (!s) return std::nullopt;
    }
    return want;
}

// The scalar form's rows of one program and layout, compiled on first use.
using ScalarRows = std::optional<Result<NativeRows>>;

// The pairing's kernels over `mir`. A SIMD pairing redoes its divergent
// chunks with the scalar form's kernel, the very bytes the scalar pairing
// runs: a table that runs one program under several pairings compiles that
// kernel once (`scalar`) and gives each SIMD pairing its vector kernel as
// NativeRows::compile builds it (the scalar kernel compiled again for each
// SIMD pairing was a third of the aliasing table's time).
Result<NativeRows> pairing_rows(const Mir& mir, const NativeLayout& layout, const Pairing& p, ScalarRows& scalar) {
    if (p.scalar != NativeForm::Scalar) return NativeRows::compile(mir, layout, {p.scalar, p.simd});
    if (!scalar) scalar = NativeRows::compile(mir, layout, {NativeForm::Scalar, std::nullopt});
    if (!*scalar || !p.simd) return *scalar;
    NativeRows rows = **scalar;
    rows.set_simd(NativeRows::compile_simd(mir, layout, *p.simd));
    return rows;
}

// Runs `mir` over the columns through the pairing's kernels against the
// interpreter's columns `want`; returns the rows the SIMD kernel handed back.
// `scalar` holds the scalar form's rows of `mir` and `layout` for the other
// pairings of the same program.
std::uint64_t compare_native_rows(const Mir& mir, const NativeLayout& layout, const ColumnSet& want,
                                  const ColumnSet& columns, const std::vector<double>& params, const Pairing& p,
                                  const std::string& what, ScalarRows& scalar) {
    ColumnSet got = columns;
    const std::size_t rows = columns.values.front().size();
    auto native = pairing_rows(mir, layout, p, scalar);
    EXPECT_TRUE(native.has_value()) << what << ": " << native.error().message << "\n" << mir.listing();
    if (!native) return 0;
    const auto table = got.table();
    const auto redone = native->run(table, rows, params);
    EXPECT_TRUE(redone.has_value());
    expect_same_columns(want, got, layout.inputs, what);
    return redone.value_or(0);
}

std::uint64_t compare_native_rows(const Mir& mir, const NativeLayout& layout, const ColumnSet& want,
                                  const ColumnSet& columns, const std::vector<double>& params, const Pairing& p,
                                  const std::string& what) {
    ScalarRows scalar;
    return compare_native_rows(mir, layout, want, columns, params, p, what, scalar);
}

// Runs `mir` over the columns through the interpreter and through the
// pairing's kernels; returns the rows the SIMD kernel handed back.
std::uint64_t compare_rows(const Mir& mir, const NativeLayout& layout, const ColumnSet& columns,
                           const std::vector<double>& params, const Pairing& p, const std::string& what) {
    const std::optional<ColumnSet> want = interpreted_rows(mir, layout, columns, params, what);
    return want ? compare_native_rows(mir, layout, *want, columns, params, p, what) : 0;
}

// `compare_rows` under `pairing`, then the rows run again on a copy of the
// columns, whose input columns must come back unchanged: inputs are read in
// place, never written, even by a program that writes an input word.
void compare_rows_keeping_inputs(const Mir& mir, const NativeLayout& layout, const ColumnSet& columns,
                                 const Pairing& pairing) {
    compare_rows(mir, layout, columns, {}, pairing, fmt::format("columns under {}", pairing.name));
    auto rows = NativeRows::compile(mir, layout, {pairing.scalar, pairing.simd});
    ASSERT_TRUE(rows) << rows.error().message;
    ColumnSet got = columns;
    const auto table = got.table();
    const std::size_t n = columns.values.front().size();
    ASSERT_TRUE(rows->run(table, n, {}));
    for (std::size_t c = 0; c < layout.inputs; ++c)
        for (std::size_t r = 0; r < n; ++r)
            EXPECT_TRUE(same_word(got.values[c][r], columns.values[c][r]))
                << pairing.name << ": input column " << c << " row " << r << " changed";
}

// Random programs as the builders write them, finished by the IR passes for
// the form's target: fast math off, and on (fused multiply-adds where the
// form has them, which the interpreter fuses too).
TEST(AmdKernels, RandomProgramsMatchTheInterpreterInEveryForm) {
    struct Setting {
        const char* name;
        std::uint32_t options;
    };
    const Setting settings[] = {
        {"fast math off", 0x200 | kOptCompact | kOptCse},
        {"fast math on", 0x200 | kOptCompact | kOptCse | kOptFastmath},
        {"level 0", kOptFastmath},
    };
    std::vector<const Pairing*> running;
    for (const Pairing& p : kPairings)
        if (host_runs(p)) running.push_back(&p);
    if (running.empty()) GTEST_SKIP() << "no x86-64 form runs on this processor";
    // A program, its rows and the interpreter's columns depend on the
    // compiler type alone, which the pairings other than SSE share: each
    // type's are made once a seed and setting and run by every pairing of
    // that type (under the sanitizers the interpreter was a fifth of the
    // test's time, three times over).
    struct Interpreted {
        CompilerType ty;
        Mir mir;
        NativeLayout layout;
        std::optional<ColumnSet> want;
        ScalarRows scalar;
    };
    std::mt19937_64 rng(20261217);
    std::vector<std::uint64_t> redone(running.size(), 0);
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        for (const Setting& setting : settings) {
            const jit::testing::RandomIrShape shape;
            const ColumnSet columns = random_columns(rng, shape.inputs, shape.outputs, 19);
            std::vector<double> params(shape.params);
            for (double& v : params) v = std::uniform_real_distribution<double>(-3.0, 3.0)(rng);
            std::vector<Interpreted> made;
            for (std::size_t i = 0; i < running.size(); ++i) {
                const Pairing& p = *running[i];
                const std::string what = fmt::format("{}, {}, seed {}", p.name, setting.name, seed);
                SCOPED_TRACE(what);
                const CompilerType ty = p.scalar == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
                auto it = std::find_if(made.begin(), made.end(), [&](const Interpreted& m) { return m.ty == ty; });
                if (it == made.end()) {
                    jit::testing::RandomIr gen(seed, shape);
                    Mir mir(make_config(ty, setting.options));
                    ASSERT_TRUE(gen.build(mir).has_value());
                    const auto frame = compile_to_ir(mir, gen.constants());
                    ASSERT_TRUE(frame.has_value()) << frame.error().message;
                    const NativeLayout layout{shape.inputs, shape.outputs,
                                              std::max<std::uint32_t>(frame->count, gen.stack_slots()), shape.params};
                    made.push_back(Interpreted{ty, std::move(mir), layout, std::nullopt, std::nullopt});
                    it = std::prev(made.end());
                    it->want = interpreted_rows(it->mir, it->layout, columns, params, what);
                }
                if (it->want)
                    redone[i] +=
                        compare_native_rows(it->mir, it->layout, *it->want, columns, params, p, what, it->scalar);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    // Branches on row-dependent values must have split some chunks.
    for (std::size_t i = 0; i < running.size(); ++i)
        if (running[i]->simd) {
            EXPECT_GT(redone[i], 0u) << running[i]->name;
        }
}

// The expression models of part two, compiled for an x86-64 target, row by
// row: states in, observables and derivatives out.
TEST(AmdKernels, ExpressionModelsMatchTheInterpreter) {
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        any = true;
        for (const jit::testing::ModelCase& c : jit::testing::kModelCases) {
            for (std::uint32_t options : {kDefaultOptions, kDefaultOptions & ~kOptFastmath}) {
                const std::string what = fmt::format("{} under {}, options {:#x}", c.name, p.name, options);
                SCOPED_TRACE(what);
                const CompilerType ty = p.scalar == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
                auto model = read_cell_model(c.json);
                ASSERT_TRUE(model);
                auto program = Program::from_cell_model(*model, make_config(ty, options));
                ASSERT_TRUE(program);
                auto app = Application::from_program(*program, {});
                ASSERT_TRUE(app) << app.error().message;
                const auto states = static_cast<std::uint32_t>(app->states().size());
                const auto rest = static_cast<std::uint32_t>(app->memory().size()) - states;
                std::mt19937_64 rng(7);
                ColumnSet columns = random_columns(rng, states, rest, 11);
                for (std::size_t s = 0; s < c.states.size(); ++s) columns.values[s][0] = c.states[s];
                std::vector<double> params(app->params().begin(), app->params().end());
                std::copy(c.params.begin(), c.params.end(), params.begin());
                compare_rows(app->mir(), {states, rest, 0, static_cast<std::uint32_t>(params.size())}, columns, params,
                             p, what);
                // The application's own kernels read the same layout.
                auto own = compile_application(*app, FormChoice{p.scalar, p.simd});
                ASSERT_TRUE(own) << own.error().message;
                ColumnSet again = columns;
                const auto table = again.table();
                ASSERT_TRUE(own->run(table, 11, params));
                for (std::size_t r = 0; r < 11; ++r)
                    ASSERT_TRUE(interpret_row(app->mir(), columns, states, r, params, 4096));
                expect_same_columns(columns, again, states, what + ", application kernels");
            }
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// A vertex listing translated for `ty` with `params` parameters and
// compiled, as the generator's road does it.
Result<Application> compiled_listing(std::string_view listing, CompilerType ty, std::size_t params) {
    auto model = read_symbolica_listing(listing);
    if (!model) return std::unexpected(model.error());
    InstructionTranslator t(make_config(ty, kDefaultOptions));
    CORVESTA_TRY(t.translate(*model));
    t.set_param_count(params);
    return t.compile_and_dump();
}

// The vertex kernels with their parameters as per-row inputs.
TEST(AmdKernels, VertexKernelsMatchTheInterpreter) {
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        any = true;
        for (const jit::testing::VertexCase& c : jit::testing::kVertexCases) {
            const std::string what = fmt::format("{} under {}", c.name, p.name);
            SCOPED_TRACE(what);
            const CompilerType ty = p.scalar == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
            auto app = compiled_listing(c.listing, ty, c.params.size());
            ASSERT_TRUE(app) << app.error().message;
            const auto nparams = static_cast<std::uint32_t>(c.params.size());
            auto mir = jit::testing::parameters_as_inputs(app->mir(), nparams);
            ASSERT_TRUE(mir) << mir.error().message;
            const auto mem = static_cast<std::uint32_t>(app->memory().size());
            std::mt19937_64 rng(11);
            ColumnSet columns = random_columns(rng, nparams, mem, 13);
            for (std::uint32_t i = 0; i < nparams; ++i) columns.values[i][0] = c.params[i];
            compare_rows(*mir, {nparams, mem, 0}, columns, {0.0}, p, what);
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// Points laid out as rows (parameters and memory words per point), the
// Symbolica evaluators' layout: the vertex kernels with their own
// parameters, and random programs.
// The words of every point after the interpreter ran `mir` over it; none
// when it failed (a failure recorded).
std::optional<std::vector<double>> interpreted_points(const Mir& mir, std::uint32_t p, std::uint32_t m,
                                                      const std::vector<double>& params,
                                                      const std::vector<double>& words, const std::string& what) {
    const std::size_t points = words.size() / m;
    std::vector<double> want = words;
    // Decoded once for all the points (Mir::interpret decodes on every call).
    const auto decoded = DecodedMir::decode(mir);
    EXPECT_TRUE(decoded.has_value()) << what << ": " << decoded.error().message;
    if (!decoded) return std::nullopt;
    for (std::size_t i = 0; i < points; ++i) {
        std::vector<double> regs(16, 0.0), stack(4096, 0.0);
        const Status s = decoded->interpret(std::span<double>(want).subspan(i * m, m), stack, regs,
                                            std::span<const double>(params).subspan(i * p, p));
        EXPECT_TRUE(s.has_value()) << what << ": " << s.error().message;
        if (!s) return std::nullopt;
    }
    return want;
}

// Runs `mir` over the points through the pairing's kernels against the
// interpreter's words `want`; returns the points the SIMD kernel handed back.
std::uint64_t compare_native_points(const Mir& mir, std::uint32_t p, std::uint32_t m, const std::vector<double>& params,
                                    const std::vector<double>& words, const std::vector<double>& want,
                                    const Pairing& pairing, const std::string& what) {
    const std::size_t points = words.size() / m;
    std::vector<double> got = words;
    auto native = NativePoints::compile(mir, p, m, {pairing.scalar, pairing.simd});
    EXPECT_TRUE(native.has_value()) << what << ": " << native.error().message;
    if (!native) return 0;
    EXPECT_EQ(native->simd().has_value(), pairing.simd.has_value()) << what;
    const auto redone = native->run(params, got, points);
    EXPECT_TRUE(redone.has_value());
    for (std::size_t i = 0; i < want.size(); ++i)
        if (!same_word(want[i], got[i])) {
            ADD_FAILURE() << what << ": point " << i / m << " word " << i % m << ": interpreter " << word(want[i])
                          << ", native " << word(got[i]);
            break;
        }
    return redone.value_or(0);
}

// Points laid out as rows through the interpreter and through the pairing's
// kernels; returns the points the SIMD kernel handed back.
std::uint64_t compare_points(const Mir& mir, std::uint32_t p, std::uint32_t m, const std::vector<double>& params,
                             const std::vector<double>& words, const Pairing& pairing, const std::string& what) {
    const auto want = interpreted_points(mir, p, m, params, words, what);
    return want ? compare_native_points(mir, p, m, params, words, *want, pairing, what) : 0;
}

TEST(AmdKernels, PointRowsMatchTheInterpreter) {
    std::vector<const Pairing*> running;
    for (const Pairing& p : kPairings)
        if (host_runs(p)) running.push_back(&p);
    if (running.empty()) GTEST_SKIP() << "no x86-64 form runs on this processor";
    // As in RandomProgramsMatchTheInterpreterInEveryForm, each compiler
    // type's program and points are made and interpreted once and run by
    // every pairing of that type.
    const auto type_of = [](const Pairing& p) {
        return p.scalar == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
    };
    struct Interpreted {
        CompilerType ty;
        Mir mir;
        std::uint32_t np = 0, nm = 0;
        std::vector<double> params, words;
        std::optional<std::vector<double>> want;
    };
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    for (const jit::testing::VertexCase& c : jit::testing::kVertexCases) {
        const std::size_t points = 21;
        // The factors of the points after the first, point by point.
        std::vector<double> factors((points - 1) * c.params.size());
        for (double& f : factors) f = jitter(rng);
        std::vector<Interpreted> made;
        for (const Pairing* p : running) {
            const std::string what = fmt::format("{} under {}", c.name, p->name);
            SCOPED_TRACE(what);
            const CompilerType ty = type_of(*p);
            auto it = std::find_if(made.begin(), made.end(), [&](const Interpreted& m) { return m.ty == ty; });
            if (it == made.end()) {
                auto app = compiled_listing(c.listing, ty, c.params.size());
                ASSERT_TRUE(app) << app.error().message;
                Interpreted m{ty,
                              app->mir(),
                              static_cast<std::uint32_t>(app->params().size()),
                              static_cast<std::uint32_t>(app->memory().size()),
                              {},
                              {},
                              std::nullopt};
                m.params.assign(points * m.np, 0.0);
                m.words.assign(points * m.nm, 0.0);
                for (std::size_t i = 0; i < points; ++i)
                    for (std::size_t j = 0; j < c.params.size(); ++j)
                        m.params[i * m.np + j] = c.params[j] * (i == 0 ? 1.0 : factors[(i - 1) * c.params.size() + j]);
                made.push_back(std::move(m));
                it = std::prev(made.end());
                it->want = interpreted_points(it->mir, it->np, it->nm, it->params, it->words, what);
            }
            if (it->want) compare_native_points(it->mir, it->np, it->nm, it->params, it->words, *it->want, *p, what);
        }
    }
    std::vector<std::uint64_t> redone(running.size(), 0);
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        const jit::testing::RandomIrShape shape;
        const std::uint32_t m = shape.inputs + shape.outputs;
        const ColumnSet columns = random_columns(rng, m, 0, 19);
        std::vector<double> words, params;
        for (std::size_t i = 0; i < 19; ++i) {
            for (std::uint32_t w = 0; w < m; ++w) words.push_back(columns.values[w][i]);
            for (std::uint32_t k = 0; k < shape.params; ++k) params.push_back(jitter(rng) - 1.0);
        }
        std::vector<Interpreted> made;
        for (std::size_t i = 0; i < running.size(); ++i) {
            const Pairing& p = *running[i];
            const std::string what = fmt::format("random seed {} under {}", seed, p.name);
            SCOPED_TRACE(what);
            const CompilerType ty = type_of(p);
            auto it = std::find_if(made.begin(), made.end(), [&](const Interpreted& x) { return x.ty == ty; });
            if (it == made.end()) {
                jit::testing::RandomIr gen(seed, shape);
                Mir mir(make_config(ty, 0x200 | kOptCompact | kOptFastmath));
                ASSERT_TRUE(gen.build(mir).has_value());
                ASSERT_TRUE(compile_to_ir(mir, gen.constants()).has_value());
                made.push_back(Interpreted{ty, std::move(mir), shape.params, m, {}, {}, std::nullopt});
                it = std::prev(made.end());
                it->want = interpreted_points(it->mir, shape.params, m, params, words, what);
            }
            if (it->want)
                redone[i] += compare_native_points(it->mir, shape.params, m, params, words, *it->want, p, what);
            if (::testing::Test::HasFailure()) return;
        }
    }
    for (std::size_t i = 0; i < running.size(); ++i)
        if (running[i]->simd) {
            EXPECT_GT(redone[i], 0u) << running[i]->name;
        }
}

// Hand-written IR whose sequences once wrote over a source or over the
// register that Temp and Right share. Each row holds the operands in
// Mem[0..3) and receives results in Mem[3..7).
TEST(AmdKernels, SequencesKeepTheirSourcesAndTemp) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    const Loc m0 = Loc::Mem(0), m1 = Loc::Mem(1), m2 = Loc::Mem(2);
    struct Case {
        const char* name;
        std::vector<Instruction> body;
    };
    const std::vector<Case> cases = {
        {"reciprocal of Right into Right",
         {Load{Reg::Right, m0}, Unary{UnaryOp::Recip, Reg::Right, Reg::Right}, Save{Reg::Right, Loc::Mem(3)}}},
        {"reciprocal of Left into Ret",
         {Load{Reg::Left, m0}, Unary{UnaryOp::Recip, Reg::Ret, Reg::Left}, Save{Reg::Ret, Loc::Mem(3)}}},
        {"reciprocal in place keeps Temp",
         {Load{Reg::Temp, m1}, Load{g0, m0}, Unary{UnaryOp::Recip, g0, g0}, Save{g0, Loc::Mem(3)},
          Save{Reg::Temp, Loc::Mem(4)}}},
        {"not keeps Temp",
         {Load{Reg::Temp, m1}, Load{g0, m0}, Unary{UnaryOp::Not, g0, g0}, Save{g0, Loc::Mem(3)},
          Save{Reg::Temp, Loc::Mem(4)}}},
        {"round keeps its source and Temp",
         {Load{Reg::Temp, m1}, Load{g0, m0}, Unary{UnaryOp::Round, g1, g0}, Save{g1, Loc::Mem(3)},
          Save{g0, Loc::Mem(4)}, Save{Reg::Temp, Loc::Mem(5)}}},
        {"round of Temp in place",
         {Load{Reg::Temp, m0}, Unary{UnaryOp::Round, Reg::Temp, Reg::Temp}, Save{Reg::Temp, Loc::Mem(3)}}},
        {"select into the false value",
         {Load{g2, m2}, Save{g2, Loc::Stack(48)}, Load{g0, m0}, Load{g1, m1}, IfElse{g1, g0, g1, Loc::Stack(48)},
          Save{g1, Loc::Mem(3)}, Save{g0, Loc::Mem(4)}}},
        {"select into the true value",
         {Load{g2, m2}, Save{g2, Loc::Stack(48)}, Load{g0, m0}, Load{g1, m1}, IfElse{g0, g0, g1, Loc::Stack(48)},
          Save{g0, Loc::Mem(3)}, Save{g1, Loc::Mem(4)}}},
        {"select with Temp and Right operands",
         {Load{g2, m2}, Save{g2, Loc::Stack(48)}, Load{Reg::Temp, m0}, Load{g1, m1},
          IfElse{g1, Reg::Right, g1, Loc::Stack(48)}, Save{g1, Loc::Mem(3)}, Save{Reg::Temp, Loc::Mem(4)}}},
        {"minus into the right operand keeps the left",
         {Load{g0, m0}, Load{g1, m1}, Binary{BinaryOp::Minus, g1, g0, g1}, Save{g1, Loc::Mem(3)},
          Save{g0, Loc::Mem(4)}}},
        {"less-than into the right operand keeps the left",
         {Load{g0, m0}, Load{g1, m1}, Binary{BinaryOp::LittleThan, g1, g0, g1}, Save{g1, Loc::Mem(3)},
          Save{g0, Loc::Mem(4)}}},
        {"and-not into the right operand keeps the left",
         {Load{g0, m0}, Load{g1, m1}, Binary{BinaryOp::AndNot, g1, g0, g1}, Save{g1, Loc::Mem(3)},
          Save{g0, Loc::Mem(4)}}},
        {"parameter operand in place",
         {Load{g0, m0}, LoadMath{ArithOp::Minus, g0, g0, Loc::Param(0)}, Save{g0, Loc::Mem(3)}}},
        {"complex product into its own operands",
         {Load{g0, m0}, Load{g1, m1}, Load{g2, m2}, Load{Reg::Temp, m0},
          ComplexBinary{ArithOp::Times, g0, g1, g0, g1, g2, Reg::Temp}, Save{g0, Loc::Mem(3)}, Save{g1, Loc::Mem(4)},
          Save{g2, Loc::Mem(5)}, Save{Reg::Temp, Loc::Mem(6)}}},
        {"complex quotient into the divisor",
         {Load{g0, m0}, Load{g1, m1}, Load{g2, m2}, Load{Reg::Gen(3), m1},
          ComplexBinary{ArithOp::Divide, g2, Reg::Gen(3), g0, g1, g2, Reg::Gen(3)}, Save{g2, Loc::Mem(3)},
          Save{Reg::Gen(3), Loc::Mem(4)}, Save{g0, Loc::Mem(5)}, Save{g1, Loc::Mem(6)}}},
        {"complex sum and difference crossing parts",
         {Load{g0, m0}, Load{g1, m1}, Load{g2, m2}, ComplexBinary{ArithOp::Minus, g1, g0, g0, g1, g2, g2},
          Save{g0, Loc::Mem(3)}, Save{g1, Loc::Mem(4)}, ComplexBinary{ArithOp::Plus, g2, g0, g1, g0, g2, g1},
          Save{g2, Loc::Mem(5)}, Save{g0, Loc::Mem(6)}}},
        {"complex function of one operand",
         {Load{Reg::Left, m0}, Load{Reg::Right, m1}, Call{2, "cplx_exp"}, Save{Reg::Ret, Loc::Mem(3)},
          Save{Reg::Right, Loc::Mem(4)}}},
        {"complex function of two operands",
         {Load{Reg::Left, m0}, Load{Reg::Right, m1}, Load{g0, m2}, Load{g1, m0}, Call{4, "cplx_power"},
          Save{Reg::Ret, Loc::Mem(3)}, Save{Reg::Right, Loc::Mem(4)}}},
        {"real pair function",
         {Load{Reg::Left, m0}, Call{1, "sin_cos"}, Save{Reg::Ret, Loc::Mem(3)}, Save{Reg::Right, Loc::Mem(4)}}},
        {"real function of two operands",
         {Load{Reg::Left, m0}, Load{Reg::Right, m1}, Call{2, "atan2"}, Save{Reg::Ret, Loc::Mem(3)}}},
        {"sign and is-zero of signed zeros and NaN",
         {Load{g0, m0}, Unary{UnaryOp::Sign, g1, g0}, Unary{UnaryOp::IsZero, g2, g0}, Save{g1, Loc::Mem(3)},
          Save{g2, Loc::Mem(4)}, Binary{BinaryOp::GreaterThan, g1, g0, g0}, Save{g1, Loc::Mem(5)}}},
    };
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        any = true;
        for (const Case& c : cases) {
            const std::string what = fmt::format("{} under {}", c.name, p.name);
            SCOPED_TRACE(what);
            Mir mir(make_config(CompilerType::Native, 0));
            for (const Instruction& ins : c.body) ASSERT_TRUE(mir.encode_instruction(ins));
            ASSERT_TRUE(mir.rebuild_label_index());
            ColumnSet columns;
            const std::vector<double> a = {2.5,   -2.5, 0.5, -0.0, 0.0,  3.0,  std::nan(""), -7.25, 4.0,
                                           1e300, -1.5, 0.1, 6.0,  -3.5, 0.25, 9.0,          -0.5};
            const std::size_t rows = a.size();
            columns.values.assign(7, std::vector<double>(rows, 0.0));
            for (std::size_t r = 0; r < rows; ++r) {
                columns.values[0][r] = a[r];
                columns.values[1][r] = a[(r + 5) % rows];
                columns.values[2][r] = r % 3 == 0 ? 0.0 : r % 3 == 1 ? std::bit_cast<double>(~0ULL) : 2.0;
            }
            compare_rows(mir, {3, 4, 49, 1}, columns, {1.75}, p, what);
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// Every operation under every aliasing of its registers among Ret, Left,
// Temp, Right and three general registers, over edge values: the result
// and every other register must be the interpreter's, word for word.
// Registers start as Ret = m0, Temp = m1, %0 = m2, %1 = m3, %13 = m0 + m1;
// afterwards all five machine registers are written out.
TEST(AmdKernels, EveryOperationUnderEveryRegisterAliasing) {
    using namespace mir;
    const Reg regs[] = {Reg::Ret, Reg::Left, Reg::Temp, Reg::Right, Reg::Gen(0), Reg::Gen(1), Reg::Gen(13)};
    const std::vector<double> edge = {2.5,
                                      -2.5,
                                      0.5,
                                      -0.0,
                                      0.0,
                                      3.0,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::denorm_min(),
                                      -1e-310,
                                      4503599627370497.0,
                                      std::bit_cast<double>(~0ULL),
                                      0.49999999999999994,
                                      -7.25,
                                      1e300};
    const std::size_t rows = edge.size();
    ColumnSet columns;
    columns.values.assign(4 + 5, std::vector<double>(rows, 0.0));
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < 4; ++c) columns.values[c][r] = edge[(r * (2 * c + 1) + 3 * c) % rows];
    auto body = [&](const Instruction& op) {
        std::vector<Instruction> b = {Load{Reg::Gen(1), Loc::Mem(3)},
                                      Save{Reg::Gen(1), Loc::Stack(48)},
                                      Load{Reg::Ret, Loc::Mem(0)},
                                      Load{Reg::Temp, Loc::Mem(1)},
                                      Binary{BinaryOp::Plus, Reg::Gen(13), Reg::Ret, Reg::Temp},
                                      Load{Reg::Gen(0), Loc::Mem(2)},
                                      op};
        const Reg out[] = {Reg::Ret, Reg::Temp, Reg::Gen(0), Reg::Gen(1), Reg::Gen(13)};
        for (std::uint32_t k = 0; k < 5; ++k) b.push_back(Save{out[k], Loc::Mem(4 + k)});
        return b;
    };
    std::vector<std::pair<std::string, std::vector<Instruction>>> cases;
    for (int op = 0; op < 20; ++op)
        for (Reg d : regs)
            for (Reg a : regs)
                cases.push_back({fmt::format("unary {} {} {}", op, to_text(d), to_text(a)),
                                 body(Unary{static_cast<UnaryOp>(op), d, a})});
    for (int op = 0; op < 15; ++op)
        for (Reg d : regs)
            for (Reg a : regs)
                for (Reg b : regs)
                    cases.push_back({fmt::format("binary {} {} {} {}", op, to_text(d), to_text(a), to_text(b)),
                                     body(Binary{static_cast<BinaryOp>(op), d, a, b})});
    for (Reg d : regs)
        for (Reg a : regs)
            for (Reg b : regs) {
                cases.push_back({fmt::format("select {} {} {}", to_text(d), to_text(a), to_text(b)),
                                 body(IfElse{d, a, b, Loc::Stack(48)})});
                for (int op = 0; op < 4; ++op)
                    cases.push_back({fmt::format("fused {} {} {} {}", op, to_text(d), to_text(a), to_text(b)),
                                     body(Ternary{static_cast<TernaryOp>(op), d, a, b, Reg::Gen(13)})});
            }
    for (Reg d : regs)
        for (Reg a : regs)
            for (int op = 0; op < 4; ++op) {
                cases.push_back({fmt::format("memory operand {} {} {}", op, to_text(d), to_text(a)),
                                 body(LoadMath{static_cast<ArithOp>(op), d, a, Loc::Param(0)})});
                // A frame word: the operand the load fold merges.
                cases.push_back({fmt::format("frame operand {} {} {}", op, to_text(d), to_text(a)),
                                 body(LoadMath{static_cast<ArithOp>(op), d, a, Loc::Stack(48)})});
                cases.push_back({fmt::format("constant operand {} {} {}", op, to_text(d), to_text(a)),
                                 body(LoadConstMath{static_cast<ArithOp>(op), d, a, 0})});
            }
    std::mt19937_64 rng(26);
    for (int n = 0; n < 1500; ++n) {
        Reg six[6];
        for (Reg& x : six) x = regs[rng() % std::size(regs)];
        // The two result parts need two machine registers (Ret and Left
        // share one, Temp and Right another).
        auto machine = [](Reg x) {
            return x.kind == RegKind::Gen                              ? 2 + static_cast<int>(x.index)
                   : x.kind == RegKind::Ret || x.kind == RegKind::Left ? 0
                                                                       : 1;
        };
        if (machine(six[0]) == machine(six[1])) continue;
        const auto op = static_cast<ArithOp>(rng() % 4);
        cases.push_back(
            {fmt::format("complex {} {} {} {} {} {} {}", static_cast<int>(op), to_text(six[0]), to_text(six[1]),
                         to_text(six[2]), to_text(six[3]), to_text(six[4]), to_text(six[5])),
             body(ComplexBinary{op, six[0], six[1], six[2], six[3], six[4], six[5]})});
    }
    std::vector<const Pairing*> pairings;
    for (const Pairing& p : kPairings)
        if (host_runs(p)) pairings.push_back(&p);
    if (pairings.empty()) GTEST_SKIP() << "no x86-64 form runs on this processor";
    const NativeLayout layout{4, 5, 49, 1};
    const std::vector<double> params = {0.3};
    for (const auto& [name, instructions] : cases) {
        SCOPED_TRACE(name);
        Mir mir(make_config(CompilerType::Native, 0));
        mir.constants() = {-1.75};
        for (const Instruction& ins : instructions) ASSERT_TRUE(mir.encode_instruction(ins));
        ASSERT_TRUE(mir.rebuild_label_index());
        // Every form runs the same program: the interpreter's words once.
        const std::optional<ColumnSet> want = interpreted_rows(mir, layout, columns, params, name);
        ASSERT_TRUE(want);
        ScalarRows scalar;
        for (const Pairing* p : pairings) {
            // The SSE form has no fused instruction: no builder gives it one.
            if (p->scalar == NativeForm::Sse && name.starts_with("fused")) continue;
            const std::string what = fmt::format("{} under {}", name, p->name);
            SCOPED_TRACE(what);
            compare_native_rows(mir, layout, *want, columns, params, *p, what, scalar);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// A fused multiply-add of an image made for a processor with FMA3 runs
// fused in the forms that have the instruction (one rounding, as the
// interpreter computes it) and unfused in the SSE form, which has none:
// the product rounded, then the sum. Both against references of their own,
// with every destination aliasing, on rows where the two differ.
// Complex sums, differences, products and quotients whose results land on
// their own operands, with every machine register holding a value and a
// varying number of them read afterwards, also with the second operand
// loaded right before (read from memory where the loaded registers are
// results or unread): the sequences take only registers that nothing reads
// again as scratch (none left: the frame slots), so every register written
// out afterwards is the interpreter's, word for word.
TEST(AmdKernels, ComplexPairsKeepEveryRegisterReadAfterThem) {
    using namespace mir;
    // The sixteen machine registers in the order their values are written
    // out: the first `read` of them are read after the operation.
    const Reg all[] = {Reg::Ret,     Reg::Temp,    Reg::Gen(0),  Reg::Gen(1), Reg::Gen(2), Reg::Gen(3),
                       Reg::Gen(4),  Reg::Gen(5),  Reg::Gen(6),  Reg::Gen(7), Reg::Gen(8), Reg::Gen(9),
                       Reg::Gen(10), Reg::Gen(11), Reg::Gen(12), Reg::Gen(13)};
    struct Aliasing {
        const char* name;
        std::size_t dr, di, ar, ai, br, bi;  // indices into `all`
    };
    const Aliasing aliasings[] = {
        {"distinct", 6, 7, 2, 3, 4, 5},
        {"onto a", 2, 3, 2, 3, 4, 5},
        {"onto b", 4, 5, 2, 3, 4, 5},
        {"crossed", 5, 2, 2, 3, 4, 5},
        {"swapped onto a", 3, 2, 2, 3, 4, 5},
        {"square onto itself", 2, 3, 2, 3, 2, 3},
        {"re onto b_im", 5, 6, 2, 3, 4, 5},
        {"im onto a_re", 6, 2, 2, 3, 4, 5},
        {"in Ret and Temp", 0, 1, 1, 0, 15, 14},
    };
    std::mt19937_64 rng(53);
    ColumnSet columns = random_columns(rng, 16, 16, 23);
    std::vector<const Pairing*> running;
    for (const Pairing& p : kPairings)
        if (host_runs(p)) running.push_back(&p);
    if (running.empty()) GTEST_SKIP() << "no x86-64 form runs on this processor";
    const NativeLayout layout{16, 16, 8, 0};
    for (int op = 0; op < 4; ++op)
        for (const Aliasing& a : aliasings)
            for (std::size_t read = 2; read <= 16; ++read)
                for (const bool reload : {false, true}) {
                    const std::string what =
                        fmt::format("{} {}{} with {} registers read after", op_name(static_cast<ArithOp>(op)), a.name,
                                    reload ? " (second operand loaded right before)" : "", read);
                    SCOPED_TRACE(what);
                    Mir mir(make_config(CompilerType::Native, 0));
                    for (std::uint32_t k = 0; k < 16; ++k)
                        ASSERT_TRUE(mir.encode_instruction(Load{all[k], Loc::Mem(k)}));
                    // The pair the operation may read from memory in place
                    // of the loaded registers.
                    if (reload) {
                        ASSERT_TRUE(mir.encode_instruction(LoadComplex{all[a.br], all[a.bi], Loc::Mem(6)}));
                    }
                    ASSERT_TRUE(mir.encode_instruction(ComplexBinary{static_cast<ArithOp>(op), all[a.dr], all[a.di],
                                                                     all[a.ar], all[a.ai], all[a.br], all[a.bi]}));
                    // The results first, then the others in register order.
                    std::vector<std::size_t> order = {a.dr, a.di};
                    for (std::size_t k = 0; k < 16; ++k)
                        if (k != a.dr && k != a.di) order.push_back(k);
                    for (std::size_t k = 0; k < read; ++k)
                        ASSERT_TRUE(
                            mir.encode_instruction(Save{all[order[k]], Loc::Mem(static_cast<std::uint32_t>(16 + k))}));
                    ASSERT_TRUE(mir.rebuild_label_index());
                    // One program for every form: the interpreter's columns
                    // are taken once and held against each pairing's kernels.
                    const std::optional<ColumnSet> want = interpreted_rows(mir, layout, columns, {}, what);
                    if (!want) return;
                    ScalarRows scalar;
                    for (const Pairing* p : running) {
                        compare_native_rows(mir, layout, *want, columns, {}, *p,
                                            fmt::format("{}, under {}", what, p->name), scalar);
                        if (::testing::Test::HasFailure()) return;
                    }
                }
}

// N values parked in frame words and brought back in a scrambled order
// into a non-commutative chain, with outputs saved along the way: more
// values than registers once N passes about fourteen, so the allocator
// keeps some in registers and loads the others back. With `label`, a label
// between the parking and the chain makes every parked word a read after
// a boundary, and a register is carried across it.
std::vector<mir::Instruction> parked_values(std::uint32_t n, bool label) {
    using namespace mir;
    std::vector<Instruction> p;
    for (std::uint32_t i = 0; i < n; ++i) {
        const Reg g = Reg::Gen(static_cast<std::uint8_t>(i % 12));
        p.push_back(Load{g, Loc::Mem(i % 8)});
        p.push_back(LoadMath{ArithOp::Times, g, g, Loc::Mem((i + 3) % 8)});
        p.push_back(Save{g, Loc::Stack(i)});
    }
    p.push_back(Load{Reg::Gen(13), Loc::Mem(7)});
    if (label) p.push_back(Label{"chain"});
    const Reg acc = Reg::Gen(12), next = Reg::Gen(13);
    p.push_back(Binary{BinaryOp::Minus, acc, next, Reg::Gen(static_cast<std::uint8_t>((n - 1) % 12))});
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = (k * 7 + 3) % n;
        p.push_back(Load{next, Loc::Stack(i)});
        p.push_back(Binary{BinaryOp::Minus, acc, acc, next});
        if (k % 5 == 0) p.push_back(Save{acc, Loc::Mem(8 + k % 4)});
    }
    p.push_back(Save{acc, Loc::Mem(11)});
    return p;
}

// Four constants loaded again and again and taken as operands, between
// `n` values parked in registers (Gen 4 on), so that the registers that
// could keep a constant run out for large `n`; with `label`, a label
// between two uses of each. Minus and Divide take the constant second, so
// that an operand order turned around shows.
std::vector<mir::Instruction> repeated_constants(std::uint32_t n, bool label) {
    using namespace mir;
    std::vector<Instruction> p;
    const Reg acc = Reg::Gen(0);
    p.push_back(Load{acc, Loc::Mem(0)});
    for (std::uint32_t i = 0; i < n; ++i) {
        const Reg g = Reg::Gen(static_cast<std::uint8_t>(4 + i % 10));
        const std::uint32_t c = i % 4;
        p.push_back(LoadConst{Reg::Gen(static_cast<std::uint8_t>(1 + c % 3)), c});
        p.push_back(Binary{BinaryOp::Minus, acc, acc, Reg::Gen(static_cast<std::uint8_t>(1 + c % 3))});
        p.push_back(Load{g, Loc::Mem(i % 8)});
        p.push_back(LoadConstMath{i % 2 == 0 ? ArithOp::Minus : ArithOp::Divide, g, g, (c + 1) % 4});
        if (label && i == n / 2) p.push_back(Label{"half"});
        p.push_back(LoadConstMath{ArithOp::Minus, acc, acc, c});
        if (i % 3 == 0) p.push_back(Save{g, Loc::Mem(8 + i % 4)});
    }
    for (std::uint32_t i = 0; i < std::min(n, 10u); ++i)
        p.push_back(Binary{BinaryOp::Minus, acc, acc, Reg::Gen(static_cast<std::uint8_t>(4 + i))});
    p.push_back(Save{acc, Loc::Mem(11)});
    return p;
}

// The allocator against the program it rewrites: both interpreted on the
// same rows (the rewrite alone, no machine code), then the kernels built
// from the program (which run the rewrite) against the interpreter, in
// every form. Each case is one way an allocation can go wrong: values past
// the registers, constants kept in registers, values and frame words live
// across a label or branch, outputs whose present value is read first, one
// value as both operands, a parallel move at a label whose registers form
// a cycle.
TEST(AmdKernels, AllocatedRegistersKeepEveryResult) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3), g4 = Reg::Gen(4),
              g5 = Reg::Gen(5), g6 = Reg::Gen(6), g7 = Reg::Gen(7), g8 = Reg::Gen(8);
    const Loc o0 = Loc::Mem(8), o1 = Loc::Mem(9), o2 = Loc::Mem(10), o3 = Loc::Mem(11);
    std::vector<std::pair<std::string, std::vector<Instruction>>> cases = {
        {"one value as both operands through a frame word",
         {Load{g0, Loc::Mem(0)}, Save{g0, Loc::Stack(0)}, Load{g1, Loc::Stack(0)}, Binary{BinaryOp::Minus, g2, g0, g1},
          Binary{BinaryOp::Times, g3, g1, g0}, LoadComplex{g3, g4, Loc::Mem(1)}, SaveComplex{g3, g4, Loc::Stack(2)},
          LoadComplex{g5, g6, Loc::Stack(2)}, ComplexBinary{ArithOp::Times, g7, g8, g3, g4, g5, g6},
          SaveComplex{g7, g8, o0}, Save{g2, o2}, LoadMath{ArithOp::Divide, g1, g1, Loc::Stack(0)}, Save{g1, o3}}},
        {"outputs read first, parked values saved past them",
         {Load{g0, o1}, Save{g0, Loc::Stack(0)}, Load{g1, Loc::Mem(0)}, Save{g1, o1}, Load{g2, Loc::Stack(0)},
          Save{g2, o0}, Load{g3, Loc::Mem(1)}, Save{g3, Loc::Stack(1)}, Load{g4, o2}, Load{g5, Loc::Stack(1)},
          Save{g5, o2}, Save{g4, o3}}},
        {"a memory word loaded again after it is saved",
         {Load{g0, Loc::Mem(2)}, Load{g1, Loc::Mem(3)}, Save{g1, Loc::Mem(2)}, Load{g2, Loc::Mem(2)},
          Binary{BinaryOp::Minus, g3, g0, g2}, Save{g3, o0}, Load{g4, Loc::Mem(2)}, Save{g4, o1}}},
        {"a frame word and a register across a label",
         {Load{g0, Loc::Mem(0)}, Save{g0, Loc::Stack(0)}, Load{g1, Loc::Mem(1)}, Mov{g2, g1}, Label{"join"},
          Load{g3, Loc::Stack(0)}, Binary{BinaryOp::Minus, g4, g3, g2}, Save{g4, o0}, Save{g2, o1}}},
        {"a frame word saved twice around a branch",
         {Load{g0, Loc::Mem(0)}, Save{g0, Loc::Stack(0)}, Load{g1, Loc::Mem(1)}, Save{g1, Loc::Stack(1)},
          BranchIf{true, g0, "skip"}, Load{g2, Loc::Mem(2)}, Save{g2, Loc::Stack(0)}, Label{"skip"},
          Load{g3, Loc::Stack(0)}, Load{g4, Loc::Stack(1)}, Binary{BinaryOp::Minus, g5, g3, g4}, Save{g5, o0}}},
        {"two registers exchanged through a frame word before a label",
         {Load{g0, Loc::Mem(0)}, Load{g1, Loc::Mem(1)}, Load{g2, Loc::Mem(2)}, Label{"swap"}, Save{g0, Loc::Stack(0)},
          Mov{g0, g1}, Mov{g1, g2}, Load{g2, Loc::Stack(0)}, Label{"use"}, Binary{BinaryOp::Minus, g3, g0, g1},
          Binary{BinaryOp::Minus, g3, g3, g2}, Save{g3, o0}, Save{g0, o1}, Save{g1, o2}, Save{g2, o3}}},
    };
    for (std::uint32_t n : {4u, 12u, 16u, 20u, 31u})
        for (const bool label : {false, true})
            cases.emplace_back(fmt::format("{} parked values{}", n, label ? " across a label" : ""),
                               parked_values(n, label));
    for (std::uint32_t n : {3u, 9u, 24u})
        for (const bool label : {false, true})
            cases.emplace_back(fmt::format("constants again between {} values{}", n, label ? " across a label" : ""),
                               repeated_constants(n, label));
    const std::vector<double> constants = {-1.75, 0.3, 3.0, -0.0};
    std::mt19937_64 rng(68);
    ColumnSet columns = random_columns(rng, 8, 4, 29);
    for (std::size_t r = 0; r < 29; ++r) columns.values[0][r] = r % 3 == 0 ? 0.0 : columns.values[0][r];
    const NativeLayout layout{8, 4, 64, 0};
    bool any = false;
    for (const auto& [name, instructions] : cases) {
        SCOPED_TRACE(name);
        Mir mir(make_config(CompilerType::Native, 0));
        mir.constants() = constants;
        for (const Instruction& ins : instructions) ASSERT_TRUE(mir.encode_instruction(ins));
        ASSERT_TRUE(mir.rebuild_label_index());
        for (const bool broadcast : {false, true}) {
            Mir allocated(make_config(CompilerType::Native, 0));
            allocated.constants() = constants;
            for (const Instruction& ins : allocate_registers(instructions, {.broadcast_operands = broadcast}))
                ASSERT_TRUE(allocated.encode_instruction(ins));
            ASSERT_TRUE(allocated.rebuild_label_index());
            ColumnSet want = columns, got = columns;
            const auto decoded = DecodedMir::decode(mir), decoded_allocated = DecodedMir::decode(allocated);
            ASSERT_TRUE(decoded) << decoded.error().message;
            ASSERT_TRUE(decoded_allocated) << decoded_allocated.error().message;
            for (std::size_t r = 0; r < 29; ++r) {
                ASSERT_TRUE(interpret_row(*decoded, want, layout.inputs, r, {}, layout.stack_words));
                ASSERT_TRUE(interpret_row(*decoded_allocated, got, layout.inputs, r, {}, layout.stack_words));
            }
            expect_same_columns(want, got, layout.inputs, name + " (the rewrite, interpreted)\n" + allocated.listing());
        }
        for (const Pairing& p : kPairings) {
            if (!host_runs(p)) continue;
            any = true;
            compare_rows(mir, layout, columns, {}, p, fmt::format("{} under {}", name, p.name));
        }
        if (::testing::Test::HasFailure()) return;
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// Where registers suffice, no parked value goes through its frame word;
// where they do not, the rewrite keeps some of the program's loads back.
TEST(AmdKernels, AllocationDropsFrameTrafficWhereRegistersSuffice) {
    using namespace mir;
    auto frame_accesses = [](const std::vector<Instruction>& p) {
        std::size_t n = 0;
        for (const Instruction& ins : p) {
            if (const auto* l = std::get_if<Load>(&ins); l != nullptr && l->loc.kind == LocKind::Stack) ++n;
            if (const auto* s = std::get_if<Save>(&ins); s != nullptr && s->loc.kind == LocKind::Stack) ++n;
        }
        return n;
    };
    struct Case {
        std::uint32_t n;
        bool label;
        std::size_t most;  // frame loads and saves left at most
    };
    const Case cases[] = {{4, false, 0}, {12, false, 0}, {31, false, 62}, {12, true, 24}};
    for (const Case& c : cases) {
        const std::vector<Instruction> program = parked_values(c.n, c.label);
        const std::size_t before = frame_accesses(program), after = frame_accesses(allocate_registers(program, {}));
        EXPECT_EQ(before, 2 * c.n);
        EXPECT_LE(after, c.most) << c.n << " values";
        if (c.n == 31) {
            EXPECT_GT(after, 0u) << "31 values cannot all stay in sixteen registers";
        }
    }
}

// A program that reads its inputs and calls nothing reads up to eight of
// them through general registers: in place in the columns, or in the
// memory block the caller passes (no column table: the third argument,
// otherwise the row, is not an index there). Ten inputs, so that some
// are read through registers and the others through their columns or
// from the copy, read once, twice or as operands, one written and read
// back, run in both entries against the interpreter; the caller's input
// columns keep their values.
TEST(AmdKernels, InputsReadInPlaceInBothEntries) {
    using namespace mir;
    std::vector<Instruction> p;
    const Reg acc = Reg::Gen(0), x = Reg::Gen(1);
    p.push_back(Load{acc, Loc::Mem(9)});
    for (std::uint32_t i = 0; i < 10; ++i) {
        p.push_back(Load{x, Loc::Mem(i)});
        p.push_back(Binary{BinaryOp::Minus, acc, acc, x});
        if (i % 3 == 0) p.push_back(LoadMath{ArithOp::Divide, acc, acc, Loc::Mem((i * 7) % 10)});
    }
    // An input word written and read back: it is read from the copy, and
    // the caller's column keeps its value.
    p.push_back(Save{acc, Loc::Mem(2)});
    p.push_back(LoadComplex{x, Reg::Gen(2), Loc::Mem(2)});
    p.push_back(Binary{BinaryOp::Times, Reg::Gen(3), x, Reg::Gen(2)});
    p.push_back(Save{acc, Loc::Mem(10)});
    p.push_back(Save{Reg::Gen(3), Loc::Mem(11)});
    Mir mir(make_config(CompilerType::Native, 0));
    for (const Instruction& ins : p) ASSERT_TRUE(mir.encode_instruction(ins));
    ASSERT_TRUE(mir.rebuild_label_index());
    const NativeLayout layout{10, 2, 0, 0};
    std::mt19937_64 rng(10);
    const ColumnSet columns = random_columns(rng, 10, 2, 13);
    bool any = false;
    for (const Pairing& pairing : kPairings) {
        if (!host_runs(pairing)) continue;
        any = true;
        ASSERT_NO_FATAL_FAILURE(compare_rows_keeping_inputs(mir, layout, columns, pairing));
        if (pairing.simd) continue;
        auto kernel = NativeKernel::compile(mir, pairing.scalar, layout);
        ASSERT_TRUE(kernel) << kernel.error().message;
        for (std::size_t r = 0; r < 13; ++r) {
            std::vector<double> block(12), want(12), stack(8, 0.0), regs(64, 0.0);
            for (std::size_t c = 0; c < 12; ++c) block[c] = want[c] = columns.values[c][r];
            ASSERT_TRUE(mir.interpret(want, stack, regs, {}));
            const double no_params[1] = {0.0};
            ASSERT_EQ((*kernel)(block.data(), nullptr, 5 + r, no_params), 0u);
            for (std::size_t c = 10; c < 12; ++c)
                EXPECT_TRUE(same_word(block[c], want[c]))
                    << pairing.name << " memory block, row " << r << " word " << c << ": interpreter " << word(want[c])
                    << ", native " << word(block[c]);
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// Input words past the eight general registers that the program reads at
// most twice are read through their column's address at each read, not
// copied in; the memory-block entry reads them through a table of the
// block's own word addresses. Twenty inputs: eight read four times (the
// registers), then words read once by a load, twice as an operand, as a
// complex pair the next product takes as its second operand, as a
// divisor, three times (copied), written and read back (copied), never
// read; run in both entries, every form, against the interpreter, the
// caller's input columns unchanged.
TEST(AmdKernels, InputsReadThroughTheirColumnsInBothEntries) {
    using namespace mir;
    constexpr std::uint32_t kInputs = 20, kOutputs = 3;
    const Reg acc = Reg::Gen(0), x = Reg::Gen(1), y = Reg::Gen(2), re = Reg::Gen(3), im = Reg::Gen(4);
    const Reg pr = Reg::Gen(5), pi = Reg::Gen(6);
    std::vector<Instruction> p;
    p.push_back(Load{acc, Loc::Mem(0)});
    for (int pass = 0; pass < 4; ++pass)
        for (std::uint32_t i = 0; i < 8; ++i) {
            p.push_back(Load{x, Loc::Mem(i)});
            p.push_back(Binary{BinaryOp::Minus, acc, acc, x});
        }
    for (std::uint32_t i = 8; i < 12; ++i) {  // once, by a load
        p.push_back(Load{x, Loc::Mem(i)});
        p.push_back(Binary{BinaryOp::Minus, acc, acc, x});
    }
    for (int twice = 0; twice < 2; ++twice) {  // twice, as operands
        p.push_back(LoadMath{ArithOp::Times, acc, acc, Loc::Mem(12)});
        p.push_back(LoadMath{ArithOp::Minus, acc, acc, Loc::Mem(13)});
    }
    p.push_back(Load{re, Loc::Mem(8)});
    p.push_back(Load{im, Loc::Mem(9)});
    p.push_back(LoadComplex{x, y, Loc::Mem(14)});  // a pair the product reads second
    p.push_back(ComplexBinary{ArithOp::Times, pr, pi, re, im, x, y});
    p.push_back(LoadMath{ArithOp::Divide, acc, acc, Loc::Mem(16)});
    for (int thrice = 0; thrice < 3; ++thrice) p.push_back(LoadMath{ArithOp::Plus, pi, pi, Loc::Mem(17)});
    p.push_back(Save{pi, Loc::Mem(18)});  // written, then read back
    p.push_back(LoadMath{ArithOp::Minus, acc, acc, Loc::Mem(18)});
    p.push_back(Save{acc, Loc::Mem(kInputs)});
    p.push_back(SaveComplex{pr, pi, Loc::Mem(kInputs + 1)});
    Mir mir(make_config(CompilerType::Native, 0));
    for (const Instruction& ins : p) ASSERT_TRUE(mir.encode_instruction(ins));
    ASSERT_TRUE(mir.rebuild_label_index());
    const NativeLayout layout{kInputs, kOutputs, 0, 0};
    std::mt19937_64 rng(20);
    ColumnSet columns = random_columns(rng, kInputs, kOutputs, 13);
    constexpr std::uint32_t kWords = kInputs + kOutputs;
    bool any = false;
    for (const Pairing& pairing : kPairings) {
        if (!host_runs(pairing)) continue;
        any = true;
        ASSERT_NO_FATAL_FAILURE(compare_rows_keeping_inputs(mir, layout, columns, pairing));
        // The memory block: word w of lane l at w * lanes + l.
        const NativeForm form = pairing.simd ? *pairing.simd : pairing.scalar;
        const std::size_t lanes = lane_count(form);
        auto kernel = NativeKernel::compile(mir, form, layout);
        ASSERT_TRUE(kernel) << kernel.error().message;
        for (std::size_t r = 0; r + lanes <= 13; r += lanes) {
            std::vector<double> block(kWords * lanes), want(kWords * lanes);
            for (std::size_t l = 0; l < lanes; ++l) {
                std::vector<double> row(kWords), stack(8, 0.0), regs(64, 0.0);
                for (std::size_t c = 0; c < kWords; ++c) row[c] = block[c * lanes + l] = columns.values[c][r + l];
                ASSERT_TRUE(mir.interpret(row, stack, regs, {}));
                for (std::size_t c = 0; c < kWords; ++c) want[c * lanes + l] = row[c];
            }
            const double no_params[1] = {0.0};
            ASSERT_EQ((*kernel)(block.data(), nullptr, 5 + r, no_params), 0u);
            for (std::size_t c = kInputs; c < kWords; ++c)
                for (std::size_t l = 0; l < lanes; ++l)
                    EXPECT_TRUE(same_word(block[c * lanes + l], want[c * lanes + l]))
                        << pairing.name << " memory block, row " << r + l << " word " << c << ": interpreter "
                        << word(want[c * lanes + l]) << ", native " << word(block[c * lanes + l]);
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// The column entry copies in only the output words that the program may
// read before it writes them, or may leave unwritten: each case below reads
// or keeps an output's present value (1000 + row) in a way that a skipped
// copy would turn into frame garbage. Outputs are Mem[3] to Mem[5].
TEST(AmdKernels, OutputsKeepTheirPresentValuesUnlessWrittenFirst) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    const Loc o0 = Loc::Mem(3), o1 = Loc::Mem(4), o2 = Loc::Mem(5);
    const std::vector<std::pair<std::string, std::vector<Instruction>>> cases = {
        {"one output never written", {Load{g0, Loc::Mem(0)}, Save{g0, o0}, Save{g0, o2}}},
        {"read before written",
         {Load{g0, o1}, Load{g1, Loc::Mem(1)}, Binary{BinaryOp::Plus, g2, g0, g1}, Save{g2, o1}, Save{g2, o0},
          Save{g2, o2}}},
        {"the second word of a pair read before written",
         {Load{g0, Loc::Mem(0)}, Save{g0, o0}, LoadComplex{g1, g2, o0}, Save{g2, o1}, Save{g1, o2}}},
        {"an operand before written",
         {Load{g0, Loc::Mem(0)}, LoadMath{ArithOp::Times, g1, g0, o2}, Save{g1, o2}, Save{g1, o0}, Save{g1, o1}}},
        {"written first, read back and written again",
         {Load{g0, Loc::Mem(0)}, Save{g0, o0}, Load{g1, o0}, Binary{BinaryOp::Times, g1, g1, g1}, Save{g1, o0},
          SaveComplex{g0, g1, o1}}},
        {"written only past a branch",
         {Load{g0, Loc::Mem(2)}, Save{g0, o0}, BranchIf{true, g0, "skip"}, Load{g1, Loc::Mem(1)}, Save{g1, o1},
          Save{g1, o2}, Label{"skip"}}},
    };
    std::mt19937_64 rng(5);
    ColumnSet columns = random_columns(rng, 3, 3, 37);
    for (std::size_t r = 0; r < 37; ++r) columns.values[2][r] = r % 3 == 0 ? 0.0 : 1.0;  // the branch, both ways
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        any = true;
        for (const auto& [name, instructions] : cases) {
            const std::string what = fmt::format("{} under {}", name, p.name);
            SCOPED_TRACE(what);
            Mir mir(make_config(CompilerType::Native, 0));
            for (const Instruction& ins : instructions) ASSERT_TRUE(mir.encode_instruction(ins));
            ASSERT_TRUE(mir.rebuild_label_index());
            compare_rows(mir, {3, 3, 49, 0}, columns, {}, p, what);
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// The tile entries of a pairing's forms over rows first .. first + rows
// of the columns: whole chunks of the SIMD form's lanes in one call, the
// rest in one call of the scalar form's; the rows outside stay as they
// were, and every row inside holds what the interpreter writes.
// The columns after the interpreter ran `mir` over rows [first, first + rows).
void interpret_tiles(const Mir& mir, const NativeLayout& layout, const ColumnSet& columns,
                     const std::vector<double>& params, std::size_t first, std::size_t rows, const std::string& what,
                     ColumnSet& want) {
    want = columns;
    const auto decoded = DecodedMir::decode(mir);
    ASSERT_TRUE(decoded.has_value()) << what << ": " << decoded.error().message;
    for (std::size_t r = first; r < first + rows; ++r)
        ASSERT_TRUE(interpret_row(*decoded, want, layout.inputs, r, params, layout.stack_words)) << what;
}

// The tile entries of `mode` over rows first .. first + rows of a copy of
// the columns (the SIMD form's whole chunks in one call, the rest in one
// call of the scalar form's) against `want`: inputs unchanged, outputs as
// `want`, rows outside untouched.
void run_and_compare_tiles(const Mir& mir, const NativeLayout& layout, const ColumnSet& columns, const ColumnSet& want,
                           const std::vector<double>& params, const Pairing& p, const NativeKernel& scalar,
                           EntryMode mode, std::size_t first, std::size_t rows, const std::string& what) {
    ColumnSet got = columns;
    const auto table = got.table();
    const double* parameters = params.empty() ? nullptr : params.data();
    std::size_t row = first;
    if (p.simd) {
        auto simd = NativeKernel::compile(mir, *p.simd, layout, false, mode);
        ASSERT_TRUE(simd) << what << ": " << simd.error().message;
        const std::size_t groups = rows / simd->lanes();
        const auto entry = reinterpret_cast<TileEntry>(simd->entry_address());
        ASSERT_EQ(entry(nullptr, table.data(), row, parameters, groups), 0u) << what;
        row += groups * simd->lanes();
    }
    const auto entry = reinterpret_cast<TileEntry>(scalar.entry_address());
    ASSERT_EQ(entry(nullptr, table.data(), row, parameters, first + rows - row), 0u) << what;
    for (std::size_t c = 0; c < layout.inputs; ++c)
        for (std::size_t r = 0; r < columns.values[c].size(); ++r)
            ASSERT_TRUE(same_word(got.values[c][r], columns.values[c][r])) << what << ": input " << c << " row " << r;
    expect_same_columns(want, got, layout.inputs, what);
}

// The pairing's tile entries over those rows against the interpreter's `want`.
void compare_native_tiles(const Mir& mir, const NativeLayout& layout, const ColumnSet& columns, const ColumnSet& want,
                          const std::vector<double>& params, const Pairing& p, std::size_t first, std::size_t rows,
                          const std::string& what) {
    auto scalar = NativeKernel::compile(mir, p.scalar, layout, false, EntryMode::Tile);
    ASSERT_TRUE(scalar) << what << ": " << scalar.error().message;
    run_and_compare_tiles(mir, layout, columns, want, params, p, *scalar, EntryMode::Tile, first, rows, what);
}

void compare_tiles(const Mir& mir, const NativeLayout& layout, const ColumnSet& columns,
                   const std::vector<double>& params, const Pairing& p, std::size_t first, std::size_t rows,
                   const std::string& what) {
    ColumnSet want;
    interpret_tiles(mir, layout, columns, params, first, rows, what, want);
    if (::testing::Test::HasFatalFailure()) return;
    compare_native_tiles(mir, layout, columns, want, params, p, first, rows, what);
}

// The tile entry computes what the interpreter computes, row for row, over
// a range that starts inside the columns and ends with a part chunk: random
// straight programs, the vertex kernels, and outputs read, kept, written
// twice and written only (those go straight to their columns).
TEST(AmdKernels, TileEntriesMatchTheInterpreterOverARangeOfRows) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    const Loc o0 = Loc::Mem(3), o1 = Loc::Mem(4), o2 = Loc::Mem(5);
    const std::vector<std::pair<std::string, std::vector<Instruction>>> outputs = {
        {"one output never written", {Load{g0, Loc::Mem(0)}, Save{g0, o0}, Save{g0, o2}}},
        {"read before written",
         {Load{g0, o1}, Load{g1, Loc::Mem(1)}, Binary{BinaryOp::Plus, g2, g0, g1}, Save{g2, o1}, Save{g2, o0},
          Save{g2, o2}}},
        {"an operand before written",
         {Load{g0, Loc::Mem(0)}, LoadMath{ArithOp::Times, g1, g0, o2}, Save{g1, o2}, Save{g1, o0}, Save{g1, o1}}},
        {"written twice, the pair read back",
         {Load{g0, Loc::Mem(0)}, Save{g0, o0}, LoadComplex{g1, g2, o0}, Save{g2, o1}, Save{g1, o2}, Save{g1, o0}}},
        {"written only, each twice",
         {Load{g0, Loc::Mem(0)}, Load{g1, Loc::Mem(1)}, SaveComplex{g0, g1, o0}, Binary{BinaryOp::Times, g2, g0, g1},
          SaveComplex{g2, g0, o1}, Save{g2, o0}}},
    };
    struct RandomTile {
        std::uint64_t seed;
        std::uint32_t options;
        Mir mir;
        NativeLayout layout;
        std::vector<double> params;
        ColumnSet columns, want;
    };
    struct RandomTiles {
        CompilerType ty;
        std::vector<RandomTile> cases;
        std::mt19937_64 after;
    };
    std::vector<RandomTiles> random_by_type;
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        any = true;
        const CompilerType ty = p.scalar == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
        std::mt19937_64 rng(20261220);
        // The random programs, their rows and the interpreter's columns of a
        // compiler type are the same for each pairing of it (the same draws
        // from the same start): made by the first, held for the others with
        // the generator's state after them.
        auto known = std::find_if(random_by_type.begin(), random_by_type.end(),
                                  [&](const RandomTiles& r) { return r.ty == ty; });
        if (known == random_by_type.end()) {
            RandomTiles made{ty, {}, rng};
            for (std::uint64_t seed = 1; seed <= 60; ++seed)
                for (std::uint32_t options :
                     {0x200u | kOptCompact | kOptCse | kOptFastmath, std::uint32_t{kOptFastmath}}) {
                    const std::string what = fmt::format("random {} under {}, options {:#x}", seed, p.name, options);
                    SCOPED_TRACE(what);
                    jit::testing::RandomIrShape shape;
                    shape.branches = shape.calls = false;
                    jit::testing::RandomIr gen(seed, shape);
                    Mir mir(make_config(ty, options));
                    ASSERT_TRUE(gen.build(mir).has_value());
                    const auto frame = compile_to_ir(mir, gen.constants());
                    ASSERT_TRUE(frame.has_value()) << frame.error().message;
                    const NativeLayout layout{shape.inputs, shape.outputs,
                                              std::max<std::uint32_t>(frame->count, gen.stack_slots()), shape.params};
                    std::vector<double> params(shape.params);
                    for (double& v : params) v = std::uniform_real_distribution<double>(-3.0, 3.0)(rng);
                    ColumnSet columns = random_columns(rng, shape.inputs, shape.outputs, 29);
                    ColumnSet want;
                    interpret_tiles(mir, layout, columns, params, 3, 22, what, want);
                    if (::testing::Test::HasFailure()) return;
                    made.cases.push_back(RandomTile{seed, options, std::move(mir), layout, std::move(params),
                                                    std::move(columns), std::move(want)});
                }
            made.after = rng;
            random_by_type.push_back(std::move(made));
            known = std::prev(random_by_type.end());
        }
        for (const RandomTile& r : known->cases) {
            const std::string what = fmt::format("random {} under {}, options {:#x}", r.seed, p.name, r.options);
            SCOPED_TRACE(what);
            compare_native_tiles(r.mir, r.layout, r.columns, r.want, r.params, p, 3, 22, what);
            if (::testing::Test::HasFailure()) return;
        }
        rng = known->after;
        for (const jit::testing::VertexCase& c : jit::testing::kVertexCases) {
            const std::string what = fmt::format("{} under {}", c.name, p.name);
            auto app = compiled_listing(c.listing, ty, c.params.size());
            ASSERT_TRUE(app) << app.error().message;
            const auto nparams = static_cast<std::uint32_t>(c.params.size());
            auto mir = jit::testing::parameters_as_inputs(app->mir(), nparams);
            ASSERT_TRUE(mir) << mir.error().message;
            const auto mem = static_cast<std::uint32_t>(app->memory().size());
            compare_tiles(*mir, {nparams, mem, 4096, 1}, random_columns(rng, nparams, mem, 21), {0.0}, p, 1, 19, what);
        }
        ColumnSet columns = random_columns(rng, 3, 3, 17);
        for (const auto& [name, instructions] : outputs) {
            Mir mir(make_config(CompilerType::Native, 0));
            for (const Instruction& ins : instructions) ASSERT_TRUE(mir.encode_instruction(ins));
            ASSERT_TRUE(mir.rebuild_label_index());
            compare_tiles(mir, {3, 3, 49, 0}, columns, {}, p, 2, 13, fmt::format("{} under {}", name, p.name));
            // No chunk: nothing is written.
            ColumnSet untouched = columns;
            auto kernel = NativeKernel::compile(mir, p.simd.value_or(p.scalar), {3, 3, 49, 0}, false, EntryMode::Tile);
            ASSERT_TRUE(kernel) << kernel.error().message;
            const auto table = untouched.table();
            EXPECT_EQ(reinterpret_cast<TileEntry>(kernel->entry_address())(nullptr, table.data(), 0, nullptr, 0), 0u);
            EXPECT_EQ(untouched.values, columns.values) << name;
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// The accumulating tile entries of a pairing's forms over rows first ..
// first + rows, as compare_tiles runs the plain ones; every output pair
// (x, y) the interpreter computes is added into its columns as a scatter
// of the factor 1 + 0i adds it: re + (x - 0 × y), im + (y + 0 × x). False
// where the program gets no such entry.
bool compare_accumulating_tiles(const Mir& mir, const NativeLayout& layout, const ColumnSet& columns, const Pairing& p,
                                std::size_t first, std::size_t rows, const std::string& what) {
    auto scalar = NativeKernel::compile(mir, p.scalar, layout, false, EntryMode::TileAccumulate);
    if (!scalar) return false;
    ColumnSet computed = columns, want = columns;
    const auto decoded = DecodedMir::decode(mir);
    EXPECT_TRUE(decoded.has_value()) << what;
    if (!decoded) return true;
    for (std::size_t r = first; r < first + rows; ++r)
        EXPECT_TRUE(interpret_row(*decoded, computed, layout.inputs, r, {}, layout.stack_words)) << what;
    const double zero = 0.0;
    for (std::size_t re = layout.inputs; re < columns.values.size(); re += 2)
        for (std::size_t r = first; r < first + rows; ++r) {
            const double x = computed.values[re][r], y = computed.values[re + 1][r];
            want.values[re][r] = columns.values[re][r] + (x - zero * y);
            want.values[re + 1][r] = columns.values[re + 1][r] + (y + zero * x);
        }
    run_and_compare_tiles(mir, layout, columns, want, {}, p, *scalar, EntryMode::TileAccumulate, first, rows, what);
    return true;
}

// The accumulating tile entry adds what the plain one would store: random
// straight programs with two complex outputs, over a range that starts
// inside the columns and ends with a part chunk, and the signed zeros and
// infinities where the products by +0 decide the sum (x = -0 with y < 0
// adds +0, an infinite y makes the real sum NaN). A program that may read
// an output before writing it, or has an odd output count, gets none.
TEST(AmdKernels, AccumulatingTileEntriesAddTheOutputPairsAsAUnitFactorScatters) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1);
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        any = true;
        const CompilerType ty = p.scalar == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
        std::mt19937_64 rng(20261221);
        int accepted = 0;
        for (std::uint64_t seed = 1; seed <= 60; ++seed) {
            const std::string what = fmt::format("random {} under {}", seed, p.name);
            jit::testing::RandomIrShape shape;
            shape.branches = shape.calls = false;
            shape.outputs = 4;
            shape.params = 0;
            jit::testing::RandomIr gen(seed, shape);
            Mir mir(make_config(ty, 0x200u | kOptCompact | kOptCse | kOptFastmath));
            ASSERT_TRUE(gen.build(mir).has_value());
            const auto frame = compile_to_ir(mir, gen.constants());
            ASSERT_TRUE(frame.has_value()) << frame.error().message;
            const NativeLayout layout{shape.inputs, shape.outputs,
                                      std::max<std::uint32_t>(frame->count, gen.stack_slots()), 0};
            if (compare_accumulating_tiles(mir, layout, random_columns(rng, shape.inputs, shape.outputs, 29), p, 3, 22,
                                           what))
                ++accepted;
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(accepted, 10) << p.name;
        // (x, y) = (input 0, input 1): each row pairs a signed zero or an
        // infinity with a value of either sign, over sums of either sign.
        const double inf = std::numeric_limits<double>::infinity();
        const std::vector<double> parts = {-0.0, 0.0, -2.5, 3.0, inf, -inf};
        ColumnSet edges{std::vector<std::vector<double>>(4)};
        for (double x : parts)
            for (double y : parts)
                for (double sum : {-0.0, 0.0, 1.5}) {
                    edges.values[0].push_back(x);
                    edges.values[1].push_back(y);
                    edges.values[2].push_back(sum);
                    edges.values[3].push_back(-sum);
                }
        Mir copy(make_config(ty, 0));
        for (const Instruction& ins : std::vector<Instruction>{Load{g0, Loc::Mem(0)}, Load{g1, Loc::Mem(1)},
                                                               Save{g0, Loc::Mem(2)}, Save{g1, Loc::Mem(3)}})
            ASSERT_TRUE(copy.encode_instruction(ins));
        ASSERT_TRUE(copy.rebuild_label_index());
        const std::size_t n = edges.values[0].size();
        EXPECT_TRUE(
            compare_accumulating_tiles(copy, {2, 2, 49, 0}, edges, p, 0, n, fmt::format("edges under {}", p.name)));
        // Refused: an output read before it is written, an odd output count.
        Mir reads(make_config(ty, 0));
        for (const Instruction& ins :
             std::vector<Instruction>{Load{g0, Loc::Mem(2)}, Save{g0, Loc::Mem(3)}, Save{g0, Loc::Mem(2)}})
            ASSERT_TRUE(reads.encode_instruction(ins));
        ASSERT_TRUE(reads.rebuild_label_index());
        EXPECT_FALSE(generate_x86(reads, p.scalar, {2, 2, 49, 0}, EntryMode::TileAccumulate)) << p.name;
        EXPECT_TRUE(generate_x86(reads, p.scalar, {2, 2, 49, 0}, EntryMode::Tile)) << p.name;
        Mir three(make_config(ty, 0));
        for (const Instruction& ins : std::vector<Instruction>{Load{g0, Loc::Mem(0)}, Save{g0, Loc::Mem(1)},
                                                               Save{g0, Loc::Mem(2)}, Save{g0, Loc::Mem(3)}})
            ASSERT_TRUE(three.encode_instruction(ins));
        ASSERT_TRUE(three.rebuild_label_index());
        EXPECT_FALSE(generate_x86(three, p.scalar, {1, 3, 49, 0}, EntryMode::TileAccumulate)) << p.name;
        EXPECT_TRUE(generate_x86(three, p.scalar, {1, 3, 49, 0}, EntryMode::Tile)) << p.name;
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// The eight-lane tile entries keep in spare registers what every chunk
// reads: input words read more than once, constants and masks, and the
// accumulating entry's outputs. A program that asks for more of them than
// there are registers, reads each input three times (as a load and as the
// operand of a product and a sum), uses constants and every masked
// operation, and reads its outputs back from memory after writing them
// (their registers overwritten in between; then writes them again) computes what the interpreter computes, chunk after chunk,
// in every pairing.
TEST(AmdKernels, TileEntriesWithValuesHeldAcrossChunksMatchTheInterpreter) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3);
    constexpr std::uint32_t kInputs = 8;
    const UnaryOp masked[] = {UnaryOp::Neg,  UnaryOp::Abs,   UnaryOp::Half, UnaryOp::Round,
                              UnaryOp::Sign, UnaryOp::Recip, UnaryOp::Not,  UnaryOp::IsZero};
    std::vector<Instruction> program = {LoadConst{g2, 0}};
    for (std::uint32_t k = 0; k < kInputs; ++k) {
        program.push_back(Load{g0, Loc::Mem(k)});
        program.push_back(LoadMath{ArithOp::Times, g1, g0, Loc::Mem((k + 1) % kInputs)});
        program.push_back(LoadMath{ArithOp::Plus, g1, g1, Loc::Mem((k + 2) % kInputs)});
        if (k % 3 == 0) program.push_back(LoadConstMath{ArithOp::Times, g1, g1, 1 + k % 2});
        if (k % 2 == 0) program.push_back(Unary{masked[(k / 2) % std::size(masked)], g1, g1});
        program.push_back(Binary{BinaryOp::Plus, g2, g2, g1});
    }
    const Loc o0 = Loc::Mem(kInputs), o1 = Loc::Mem(kInputs + 1), o2 = Loc::Mem(kInputs + 2),
              o3 = Loc::Mem(kInputs + 3);
    for (const Instruction& ins : std::vector<Instruction>{
             Save{g2, o0}, Save{g1, o1}, LoadConst{g2, 2}, LoadConst{g1, 0}, Load{g3, o0},
             Binary{BinaryOp::Times, g3, g3, g2}, Save{g3, o2}, LoadMath{ArithOp::Minus, g3, g1, o1}, Save{g3, o3},
             LoadComplex{g0, g1, o2}, SaveComplex{g1, g0, o0}})
        program.push_back(ins);
    std::mt19937_64 rng(20261221);
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        any = true;
        const CompilerType ty = p.scalar == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
        Mir mir(make_config(ty, 0));
        mir.constants() = {0.25, -1.5, 3.0};
        for (const Instruction& ins : program) ASSERT_TRUE(mir.encode_instruction(ins));
        ASSERT_TRUE(mir.rebuild_label_index());
        const NativeLayout layout{kInputs, 4, 49, 0};
        const ColumnSet columns = random_columns(rng, kInputs, 4, 45);
        compare_tiles(mir, layout, columns, {}, p, 3, 41, fmt::format("held values under {}", p.name));
        EXPECT_TRUE(compare_accumulating_tiles(mir, layout, columns, p, 3, 41,
                                               fmt::format("held values, accumulated, under {}", p.name)));
        if (::testing::Test::HasFailure()) return;
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// Only straight programs in the real forms of x86-64 get a tile entry: a
// branch, a call or the complex form is refused, as are the other back ends.
TEST(AmdKernels, TileEntriesOfBranchesCallsAndOtherFormsAreRefused) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0);
    const std::vector<Instruction> branch = {Load{g0, Loc::Mem(0)}, BranchIf{true, g0, "skip"}, Save{g0, Loc::Mem(1)},
                                             Label{"skip"}};
    Mir mir(make_config(CompilerType::Native, 0));
    for (const Instruction& ins : branch) ASSERT_TRUE(mir.encode_instruction(ins));
    ASSERT_TRUE(mir.rebuild_label_index());
    const NativeLayout layout{1, 1, 8, 0};
    EXPECT_FALSE(generate_x86(mir, NativeForm::Scalar, layout, EntryMode::Tile));
    EXPECT_FALSE(generate_x86(mir, NativeForm::Avx4, layout, EntryMode::Tile));
    EXPECT_TRUE(generate_x86(mir, NativeForm::Avx4, layout, EntryMode::Columns));
    const auto called = subroutine_program(make_config(CompilerType::Native, kDefaultOptions), 3, false);
    EXPECT_FALSE(generate_x86(called.with_calls, NativeForm::Scalar, {3, 1, 0, 1}, EntryMode::Tile));
    Mir straight(make_config(CompilerType::Native, 0));
    ASSERT_TRUE(straight.encode_instruction(Load{g0, Loc::Mem(0)}));
    ASSERT_TRUE(straight.encode_instruction(Save{g0, Loc::Mem(1)}));
    for (NativeForm form : {NativeForm::Scalar, NativeForm::Sse, NativeForm::Avx4, NativeForm::Avx512})
        EXPECT_TRUE(generate_x86(straight, form, layout, EntryMode::Tile)) << form_name(form);
    EXPECT_FALSE(generate_x86(straight, NativeForm::Complex, layout, EntryMode::Tile));
    EXPECT_FALSE(a64_kernel_code(straight, NativeForm::Scalar, layout, EntryMode::Tile));
    EXPECT_FALSE(rv64_kernel_code(straight, NativeForm::Scalar, layout, EntryMode::Tile));
}

TEST(AmdKernels, FusedOperationsRoundOnceWhereTheFormFusesAndTwiceInSse) {
    using namespace mir;
    const double e = std::ldexp(1.0, -30);
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::array<double, 3>> operands = {
        {1.0 + e, 1.0 - e, -1.0}, {1.0 + e, 1.0 - e, 1.0}, {3.0, 1.0 / 3.0, -1.0}, {0.1, 10.0, -1.0},
        {2.0, 3.0, -6.0},         {2.0, 3.0, 6.0},         {1e308, 10.0, -inf},    {-0.0, 5.0, 0.0},
        {1.5, -2.25, 0.125},      {1e-200, 1e-200, 1e-300}};
    auto fused = [](TernaryOp op, double x, double y, double z) {
        switch (op) {
            case TernaryOp::MulAdd: return std::fma(x, y, z);
            case TernaryOp::MulSub: return std::fma(x, y, -z);
            case TernaryOp::NegMulAdd: return std::fma(-x, y, z);
            case TernaryOp::NegMulSub: return std::fma(-x, y, -z);
        }
        return 0.0;
    };
    auto unfused = [](TernaryOp op, double x, double y, double z) {
        const double p = x * y;
        switch (op) {
            case TernaryOp::MulAdd: return p + z;
            case TernaryOp::MulSub: return p - z;
            case TernaryOp::NegMulAdd: return z - p;
            case TernaryOp::NegMulSub: return -p - z;
        }
        return 0.0;
    };
    ColumnSet columns;
    columns.values.assign(4, std::vector<double>(operands.size(), 0.0));
    std::size_t differ = 0;
    for (std::size_t r = 0; r < operands.size(); ++r) {
        for (std::size_t c = 0; c < 3; ++c) columns.values[c][r] = operands[r][c];
        const auto& [x, y, z] = operands[r];
        differ += !same_word(fused(TernaryOp::MulAdd, x, y, z), unfused(TernaryOp::MulAdd, x, y, z));
    }
    ASSERT_GE(differ, 3u);  // the rows tell the two roundings apart
    const Reg gx = Reg::Gen(0), gy = Reg::Gen(1), gz = Reg::Gen(2);
    const std::pair<const char*, Reg> destinations[] = {
        {"apart", Reg::Gen(3)}, {"onto x", gx}, {"onto y", gy}, {"onto z", gz}};
    bool any = false;
    for (const NativeForm form : {NativeForm::Scalar, NativeForm::Sse}) {
        if (!form_runs_on(form, host_x86_features())) continue;
        any = true;
        for (int k = 0; k < 4; ++k)
            for (const auto& [where, d] : destinations) {
                const auto op = static_cast<TernaryOp>(k);
                const std::string what = fmt::format("{} op {} {}", form_name(form), k, where);
                SCOPED_TRACE(what);
                Mir mir(make_config(CompilerType::Native, kOptFastmath));
                for (const Instruction& i :
                     std::vector<Instruction>{Load{gx, Loc::Mem(0)}, Load{gy, Loc::Mem(1)}, Load{gz, Loc::Mem(2)},
                                              Ternary{op, d, gx, gy, gz}, Save{d, Loc::Mem(3)}})
                    ASSERT_TRUE(mir.encode_instruction(i));
                auto native = NativeRows::compile(mir, {3, 1, 0, 1}, {form, std::nullopt});
                ASSERT_TRUE(native) << native.error().message;
                ColumnSet got = columns;
                const auto table = got.table();
                ASSERT_TRUE(native->run(table, operands.size(), std::vector<double>{0.0}));
                ColumnSet interpreted = columns;
                for (std::size_t r = 0; r < operands.size(); ++r) {
                    ASSERT_TRUE(interpret_row(mir, interpreted, 3, r, {0.0}, 64));
                    const auto& [x, y, z] = operands[r];
                    const double want = form == NativeForm::Sse ? unfused(op, x, y, z) : fused(op, x, y, z);
                    EXPECT_TRUE(same_word(got.values[3][r], want))
                        << "row " << r << ": " << word(got.values[3][r]) << ", expected " << word(want);
                    // The interpreter is the fused reference.
                    EXPECT_TRUE(same_word(interpreted.values[3][r], fused(op, x, y, z))) << "row " << r;
                }
            }
    }
    if (!any) GTEST_SKIP() << "no x86-64 scalar form runs on this processor";
}

// The scaled complex quotient gives the interpreter's words in every form
// over the edge table (huge and tiny divisors, zeros, infinities, NaN), so
// native code agrees with Python as the interpreter does.
TEST(AmdKernels, ComplexQuotientMatchesTheInterpreterOverTheEdgeTable) {
    using namespace mir;
    ColumnSet columns;
    columns.values.assign(6, {});
    for (const jit::testing::ComplexReference& c : jit::testing::kComplexReference) {
        if (std::string_view(c.op) != "divide") continue;
        const double row[] = {c.a_re, c.a_im, c.b_re, c.b_im, 1000.0, 1000.0};
        for (int k = 0; k < 6; ++k) columns.values[k].push_back(row[k]);
    }
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1);
    // The divisor in Temp/Right as well as in Gen registers, and results
    // over their own operands.
    const std::vector<std::vector<Instruction>> programs = {
        {LoadComplex{g0, g1, Loc::Mem(0)}, LoadComplex{Reg::Gen(2), Reg::Gen(3), Loc::Mem(2)},
         ComplexBinary{ArithOp::Divide, Reg::Gen(4), Reg::Gen(5), g0, g1, Reg::Gen(2), Reg::Gen(3)},
         SaveComplex{Reg::Gen(4), Reg::Gen(5), Loc::Mem(4)}},
        {LoadComplex{g0, g1, Loc::Mem(0)}, LoadComplex{Reg::Ret, Reg::Temp, Loc::Mem(2)},
         ComplexBinary{ArithOp::Divide, Reg::Ret, Reg::Temp, g0, g1, Reg::Ret, Reg::Temp},
         SaveComplex{Reg::Ret, Reg::Temp, Loc::Mem(4)}},
    };
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        any = true;
        for (std::size_t n = 0; n < programs.size(); ++n) {
            Mir mir(make_config(CompilerType::Native, kOptComplex));
            for (const Instruction& ins : programs[n]) ASSERT_TRUE(mir.encode_instruction(ins));
            compare_rows(mir, {4, 2, 8, 0}, columns, {}, p, fmt::format("program {} under {}", n, p.name));
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// Lowered complex programs (the scaled quotient, reciprocal, modulus and
// square root) give the interpreter's words in the scalar and SIMD forms over
// the edge table, and so agree with Python as the interpreter does.
TEST(AmdKernels, LoweredComplexProgramsMatchTheInterpreterOverTheEdgeTable) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    struct Op {
        const char* name;
        Instruction ins;
    };
    const Op ops[] = {{"divide", Binary{BinaryOp::Divide, g2, g0, g1}},
                      {"recip", Unary{UnaryOp::Recip, g2, g0}},
                      {"sqrt", Unary{UnaryOp::Root, g2, g0}},
                      {"abs", Unary{UnaryOp::Abs, g2, g0}}};
    bool any = false;
    for (const Op& op : ops) {
        const Config config = make_config(CompilerType::Native, kOptComplex);
        Mir source(config);
        for (const Instruction& i : {Instruction{Load{g0, Loc::Mem(0)}}, Instruction{Load{g1, Loc::Mem(2)}}, op.ins,
                                     Instruction{Save{g2, Loc::Mem(4)}}})
            ASSERT_TRUE(source.encode_instruction(i));
        AssemblyInput input{config, {4, 0, 2, 0, 0}, {}, {}, 96};
        auto app = Application::assemble(std::move(input), {}, std::move(source));
        ASSERT_TRUE(app) << app.error().message;
        ColumnSet columns;
        columns.values.assign(6, {});
        for (const jit::testing::ComplexReference& c : jit::testing::kComplexReference) {
            if (std::string_view(c.op) != op.name) continue;
            const double row[] = {c.a_re, c.a_im, c.b_re, c.b_im, 1000.0, 1000.0};
            for (int k = 0; k < 6; ++k) columns.values[k].push_back(row[k]);
        }
        for (const Pairing& p : kPairings) {
            if (!host_runs(p)) continue;
            any = true;
            compare_rows(app->mir(), {4, 2, 96, 0}, columns, {}, p, fmt::format("{} under {}", op.name, p.name));
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// A user function with an environment, called from the scalar forms (the
// vector forms leave such programs to the scalar kernel).
TEST(AmdKernels, FunctionsWithAnEnvironment) {
    using namespace mir;
    auto user = std::make_shared<Defuns>();
    Func f;
    f.kind = FuncKind::Environment;
    f.entry = reinterpret_cast<std::uintptr_t>(&testing::weighted_sum);
    f.word2 = 1000;  // the SIMD entry: never the environment
    f.word3 = 3;     // the environment
    user->insert("weighted", f);
    Config config = make_config(CompilerType::Native, 0);
    ASSERT_TRUE(config.set_defuns(user));
    Mir mir(config);
    const Reg g0 = Reg::Gen(0);
    for (const Instruction& ins :
         std::vector<Instruction>{Load{g0, Loc::Mem(0)}, Save{g0, Loc::Stack(16)}, Load{g0, Loc::Mem(1)},
                                  Save{g0, Loc::Stack(17)}, Load{g0, Loc::Mem(2)}, Save{g0, Loc::Stack(18)},
                                  Call{3, "weighted"}, Save{Reg::Ret, Loc::Mem(3)}, Save{Reg::Right, Loc::Mem(4)}})
        ASSERT_TRUE(mir.encode_instruction(ins));
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        any = true;
        std::mt19937_64 rng(3);
        compare_rows(mir, {3, 2, 0, 0}, random_columns(rng, 3, 2, 9), {}, p, p.name);
        if (p.simd) {
            auto simd = NativeKernel::compile(mir, *p.simd, {3, 2, 0, 0});
            ASSERT_FALSE(simd);
            EXPECT_EQ(simd.error().message, "calls of weighted are not compiled to x86-64 vector code");
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// Operations the walk does not reach on its own, through the generator.
TEST(AmdKernels, FractionalPartAndSelfExchangeThroughTheGenerator) {
    const Mir mir;
    bool any = false;
    for (NativeForm form : {NativeForm::Scalar, NativeForm::Sse, NativeForm::Avx4, NativeForm::Avx512}) {
        if (!form_runs_on(form, host_x86_features())) continue;
        any = true;
        SCOPED_TRACE(form_name(form));
        X86Generator gen(form, mir);
        gen.main_prologue({1, 4, 0});
        gen.load(Reg::Temp, Loc::Mem(0));
        gen.load(Reg::Gen(0), Loc::Mem(0));
        gen.frac(Reg::Gen(0), Reg::Gen(0));  // in place, Temp live
        gen.save(Reg::Gen(0), Loc::Mem(1));
        gen.frac(Reg::Gen(1), Reg::Temp);    // from Temp
        gen.save(Reg::Gen(1), Loc::Mem(2));
        gen.xchg(Reg::Temp, Reg::Temp);
        gen.save(Reg::Temp, Loc::Mem(3));
        gen.load(Reg::Gen(2), Loc::Mem(0));
        gen.xchg(Reg::Gen(2), Reg::Temp);
        gen.save(Reg::Gen(2), Loc::Mem(4));
        gen.success_epilogue();
        gen.main_teardown();
        ASSERT_TRUE(gen.finish());
        auto memory = ExecutableMemory::create(gen.code());
        ASSERT_TRUE(memory);
        const auto entry = reinterpret_cast<NativeEntry>(reinterpret_cast<std::uintptr_t>(memory->data()));
        const std::vector<double> xs = {2.75, -2.25, 5.0, -0.0, 1e17, -3.5, 0.125, 7.5};
        ColumnSet columns;
        columns.values.assign(5, std::vector<double>(xs.size(), 0.0));
        columns.values[0] = xs;
        const auto table = columns.table();
        const unsigned lanes = lane_count(form);
        for (std::size_t r = 0; r + lanes <= xs.size(); r += lanes)
            EXPECT_EQ(entry(nullptr, table.data(), r, nullptr), 0u);
        for (std::size_t r = 0; r < xs.size(); ++r) {
            const double f = xs[r] - std::floor(xs[r]);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(columns.values[1][r]), std::bit_cast<std::uint64_t>(f)) << xs[r];
            EXPECT_EQ(std::bit_cast<std::uint64_t>(columns.values[2][r]), std::bit_cast<std::uint64_t>(f)) << xs[r];
            EXPECT_EQ(std::bit_cast<std::uint64_t>(columns.values[3][r]), std::bit_cast<std::uint64_t>(xs[r]));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(columns.values[4][r]), std::bit_cast<std::uint64_t>(xs[r]));
        }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

// The gate: each form only on a processor with every feature its code
// uses, downgrading to a form the processor has.
TEST(AmdKernels, ProcessorGateRefusesOrDowngrades) {
    const X86Features none{};
    const X86Features sse41{.sse41 = true};
    const X86Features avx_no_fma{.sse41 = true, .avx = true};
    const X86Features avx2{.sse41 = true, .avx = true, .fma = true};
    const X86Features f_only{.sse41 = true, .avx = true, .fma = true, .avx512f = true};
    const X86Features full{.sse41 = true, .avx = true, .fma = true, .avx512f = true, .avx512dq = true};
    const std::uint32_t simd = kOptUseSimd, simd512 = kOptUseSimd | kOptEnableSimd512;
    struct Case {
        const char* name;
        X86Features f;
        CompilerType ty;
        std::uint32_t options;
        std::optional<NativeForm> scalar, vector;
    };
    const Case cases[] = {
        {"nothing usable", none, CompilerType::Native, simd512, std::nullopt, std::nullopt},
        {"SSE4.1 only", sse41, CompilerType::Native, simd512, NativeForm::Sse, std::nullopt},
        {"AVX without FMA", avx_no_fma, CompilerType::Native, simd512, NativeForm::Sse, std::nullopt},
        {"AVX2 and FMA", avx2, CompilerType::Native, simd512, NativeForm::Scalar, NativeForm::Avx4},
        {"AVX-512F without DQ", f_only, CompilerType::Native, simd512, NativeForm::Scalar, NativeForm::Avx4},
        {"AVX-512F and DQ", full, CompilerType::Native, simd512, NativeForm::Scalar, NativeForm::Avx512},
        {"eight lanes not asked for", full, CompilerType::Amd, simd, NativeForm::Scalar, NativeForm::Avx4},
        {"no SIMD asked for", full, CompilerType::AmdAvx, 0, NativeForm::Scalar, std::nullopt},
        {"SSE asked for", full, CompilerType::AmdSse, simd512, NativeForm::Sse, std::nullopt},
        {"SSE asked for without SSE4.1", none, CompilerType::AmdSse, simd512, std::nullopt, std::nullopt},
        {"not an x86-64 type", full, CompilerType::Bytecode, simd512, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormChoice got = choose_x86_forms(make_config(c.ty, c.options), c.f);
        EXPECT_EQ(got.scalar, c.scalar);
        EXPECT_EQ(got.simd, c.vector);
        for (const auto form : {got.scalar, got.simd})
            if (form) {
                EXPECT_TRUE(form_runs_on(*form, c.f));
            }
    }
    // Building for a form the host lacks is refused, not run.
    // (Below: an empty program, which any layout holds.)
    const Mir mir;
    for (NativeForm form : {NativeForm::Scalar, NativeForm::Sse, NativeForm::Avx4, NativeForm::Avx512}) {
        auto k = NativeKernel::compile(mir, form, {});
        EXPECT_EQ(k.has_value(), form_runs_on(form, host_x86_features())) << form_name(form);
    }
}

// A program that reaches past the layout's memory or parameter words, a
// Static or unknown register, an unknown constant, label or function: the
// build fails with an error; nothing is run.
TEST(AmdKernels, ProgramsOutsideTheirLayoutAreRefused) {
    using namespace mir;
    struct Case {
        const char* name;
        std::vector<Instruction> body;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"memory word past the layout",
         {Load{Reg::Gen(0), Loc::Mem(2)}},
         "the program uses 3 memory words but the layout has 2"},
        {"complex store past the layout",
         {SaveComplex{Reg::Gen(0), Reg::Gen(1), Loc::Mem(1)}},
         "the program uses 3 memory words but the layout has 2"},
        {"parameter past the layout",
         {LoadMath{ArithOp::Plus, Reg::Gen(0), Reg::Gen(0), Loc::Param(1)}},
         "the program uses 2 parameters but the layout has 1"},
        {"select condition past the layout",
         {IfElse{Reg::Gen(0), Reg::Gen(1), Reg::Gen(2), Loc::Mem(9)}},
         "the program uses 10 memory words but the layout has 2"},
        {"select condition in a memory word",
         {IfElse{Reg::Gen(0), Reg::Gen(1), Reg::Gen(2), Loc::Mem(0)}},
         "IfElse condition should be stored in the stack"},
        {"select condition in a parameter",
         {IfElse{Reg::Gen(0), Reg::Gen(1), Reg::Gen(2), Loc::Param(0)}},
         "IfElse condition should be stored in the stack"},
        {"static register", {Mov{Reg::Gen(0), Reg::Static(1)}}, "passing static registers to codegen"},
        {"register past the pool", {Mov{Reg::Gen(0), Reg::Gen(20)}}, "register %20 is beyond the 14 general registers"},
        {"unknown constant", {LoadConst{Reg::Gen(0), 3}}, "constant 3 is not in the table"},
        {"unknown label", {Goto{"nowhere"}}, "label nowhere not found"},
        {"label twice", {Label{"a"}, Label{"a"}}, "assertion failed: !self.labels.contains_key(label)"},
        // Jumps into the frame's own code or into the tables behind the
        // code (whose constant bytes would run as instructions).
        {"jump to a constant", {Label{"x"}, Goto{"_const_0_"}}, "label _const_0_ not found"},
        {"jump to the mask pool", {BranchIf{true, Reg::Gen(0), "_all_ones_"}}, "label _all_ones_ not found"},
        {"jump to a function cell", {Call{1, "sin"}, Goto{"_func_sin_"}}, "label _func_sin_ not found"},
        {"jump to the entry", {Goto{"@self"}}, "label @self not found"},
        {"jump past the gather", {BranchIf{false, Reg::Gen(0), "@main"}}, "label @main not found"},
        {"jump to the epilogue", {Goto{"@epilogue"}}, "label @epilogue not found"},
        {"jump to a branch's own label",
         {BranchIf{true, Reg::Gen(0), "x"}, Label{"x"}, Goto{".B0"}},
         "label .B0 not found"},
        {"unknown function", {Call{1, "no_such_function"}}, ""},
        {"store to a parameter", {Save{Reg::Gen(0), Loc::Param(0)}}, "internal error: entered unreachable code"},
    };
    for (NativeForm form : {NativeForm::Scalar, NativeForm::Sse, NativeForm::Avx4, NativeForm::Avx512}) {
        // A frame past the stack limit is refused (the limit counts the
        // form's vector width).
        Mir deep(make_config(CompilerType::Native, 0));
        ASSERT_TRUE(deep.encode_instruction(Save{Reg::Gen(0), Loc::Stack(1u << 14)}));
        deep.config().stack_limit = 1u << 16;
        const auto refused = generate_x86(deep, form, {1, 1, 0, 1});
        EXPECT_EQ(refused.has_value(), false) << form_name(form);
        deep.config().stack_limit = 1u << 20;
        EXPECT_EQ(generate_x86(deep, form, {1, 1, 0, 1}).has_value(), lane_count(form) < 8) << form_name(form);
        // The points entry's copy of the parameters counts too.
        Mir wide(make_config(CompilerType::Native, 0));
        wide.config().stack_limit = 1u << 16;
        EXPECT_TRUE(generate_x86(wide, form, {0, 1, 0, 1000}, EntryMode::Points).has_value()) << form_name(form);
        EXPECT_EQ(generate_x86(wide, form, {0, 1, 0, 4000}, EntryMode::Points).has_value(), lane_count(form) == 1)
            << form_name(form);
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", form_name(form), c.name));
            Mir mir(make_config(CompilerType::Native, 0));
            mir.constants() = {std::bit_cast<double>(0xC3C0FF48ULL)};  // inc rax; ret, were it run
            for (const Instruction& ins : c.body) ASSERT_TRUE(mir.encode_instruction(ins));
            const auto code = generate_x86(mir, form, {1, 1, 0, 1});
            ASSERT_FALSE(code.has_value());
            if (*c.message != 0) {
                EXPECT_EQ(code.error().message, c.message);
            }
        }
    }
}

// Byte code with flipped bytes either fails to decode, fails to build, or
// builds; none of it stops the process or reads outside its buffers.
TEST(AmdKernels, MutatedByteCodeBuildsOrFailsCleanly) {
    std::mt19937_64 rng(99);
    std::size_t built = 0, refused = 0;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        jit::testing::RandomIr gen(seed, {});
        Mir mir(make_config(CompilerType::Native, 0x200 | kOptFastmath));
        ASSERT_TRUE(gen.build(mir).has_value());
        ASSERT_TRUE(compile_to_ir(mir, gen.constants()).has_value());
        for (int trial = 0; trial < 25; ++trial) {
            std::vector<std::uint8_t> bytes = mir.bytecode();
            for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips)
                bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            Mir mutated(mir.config());
            mutated.constants() = mir.constants();
            mutated.replace_bytecode(bytes, 0);
            for (NativeForm form : {NativeForm::Scalar, NativeForm::Sse, NativeForm::Avx4, NativeForm::Avx512}) {
                const auto code = generate_x86(mutated, form, {4, 3, 0, 2});
                (code ? built : refused) += 1;
            }
        }
    }
    EXPECT_GT(built, 0u);
    EXPECT_GT(refused, 0u);
}

// Runs the kernel on a thread whose 256 KiB stack ends in a guard page
// with 1 MiB of writable memory below it.
void run_on_a_small_stack(const NativeKernel& kernel, double* mem) {
    constexpr std::size_t kStack = 256 << 10, kGuard = 4096, kBelow = 1 << 20;
    auto* block = static_cast<std::uint8_t*>(
        mmap(nullptr, kBelow + kGuard + kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (block == MAP_FAILED || mprotect(block + kBelow, kGuard, PROT_NONE) != 0) std::_Exit(3);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, block + kBelow + kGuard, kStack);
    struct Call {
        const NativeKernel* k;
        double* mem;
    } call{&kernel, mem};
    auto run = [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        (void)(*c->k)(c->mem, nullptr, 0, nullptr);
        return nullptr;
    };
    pthread_t t;
    if (pthread_create(&t, &attr, run, &call) != 0) std::_Exit(3);
    pthread_join(t, nullptr);
    std::fprintf(stderr, "the frame was written below the guard page\n");
}

// A thread's stack ends in one guard page. A frame larger than the stack
// must fault on that page: reserved with one subtraction it would land
// past it and write into whatever is mapped below (here a spare block).
TEST(AmdKernelsDeathTest, LargeFramesFaultOnTheGuardPage) {
    std::optional<NativeForm> form;
    for (NativeForm f : {NativeForm::Scalar, NativeForm::Sse})
        if (!form && form_runs_on(f, host_x86_features())) form = f;
    if (!form) GTEST_SKIP() << "no x86-64 form runs on this processor";
    using namespace mir;
    Mir mir(make_config(CompilerType::Native, 0));
    for (const Instruction& ins :
         std::vector<Instruction>{Load{Reg::Gen(0), Loc::Mem(0)}, Save{Reg::Gen(0), Loc::Stack(0)},
                                  Load{Reg::Gen(0), Loc::Stack(0)}, Save{Reg::Gen(0), Loc::Mem(1)}})
        ASSERT_TRUE(mir.encode_instruction(ins));
    auto kernel = NativeKernel::compile(mir, *form, {1, 1, (512 << 10) / 8, 0});  // a 512 KiB frame
    ASSERT_TRUE(kernel) << kernel.error().message;
    // The same kernel runs on the main thread, whose stack grows.
    double mem[2] = {2.5, 0.0};
    ASSERT_EQ((*kernel)(mem, nullptr, 0, nullptr), 0u);
    ASSERT_EQ(mem[1], 2.5);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_on_a_small_stack(*kernel, mem), "");
}

TEST(AmdKernels, CodePagesAreNeverWritableAndExecutable) {
    const std::vector<std::uint8_t> code = {0x48, 0x33, 0xC0, 0xC3};  // xor rax, rax; ret
    auto m = ExecutableMemory::create(code);
    ASSERT_TRUE(m);
    FILE* maps = std::fopen("/proc/self/maps", "r");
    ASSERT_NE(maps, nullptr);
    char line[512];
    bool found = false;
    const auto start = reinterpret_cast<std::uintptr_t>(m->data());
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (start >= lo && start < hi) {
            found = true;
            EXPECT_EQ(std::string(perms).substr(0, 3), "r-x");
        }
        EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << line;
    }
    std::fclose(maps);
    EXPECT_TRUE(found);
    const auto f = reinterpret_cast<std::uint64_t (*)()>(reinterpret_cast<std::uintptr_t>(m->data()));
    EXPECT_EQ(f(), 0u);
    // Huge pages only where the host has them reserved; ordinary pages else.
    auto h = ExecutableMemory::create(code, true);
    ASSERT_TRUE(h);
    if (free_huge_pages() == 0) {
        EXPECT_FALSE(h->on_huge_pages());
    }
}

// The permissions /proc/self/maps gives the page holding `address` ("" when
// no mapping holds it).
std::string page_permissions(const void* address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return "?";
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    char line[512];
    std::string perms;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long lo = 0, hi = 0;
        char p[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, p) == 3 && at >= lo && at < hi) perms = p;
    }
    std::fclose(maps);
    return perms;
}

// Blocks are released and taken again many at a time, more than are kept,
// in two sizes: each block runs its own code (never a released block's), is
// zero past it as a fresh mapping is, is sealed, and is held by one owner;
// a released block is no longer executable.
TEST(AmdExecutableMemory, ReleasedBlocksComeBackClearedSealedAndUnshared) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // mov eax, value; ret; then int3 filling `length` bytes in all.
    const auto code = [](std::uint32_t value, std::size_t length) {
        std::vector<std::uint8_t> c(length, 0xCC);
        c[0] = 0xB8;
        for (int k = 0; k < 4; ++k) c[1 + k] = static_cast<std::uint8_t>(value >> (8 * k));
        c[5] = 0xC3;
        return c;
    };
    const std::size_t lengths[] = {6, page + 100, page - 1, 3 * page};
    for (int round = 0; round < 3; ++round) {
        std::vector<ExecutableMemory> held;
        std::vector<const void*> released;
        for (std::uint32_t i = 0; i < 80; ++i) {
            const std::size_t length = lengths[(i + round) % std::size(lengths)];
            SCOPED_TRACE(fmt::format("round {} block {} of {} bytes", round, i, length));
            auto m = ExecutableMemory::create(code(1000 * round + i, length));
            ASSERT_TRUE(m) << m.error().message;
            ASSERT_EQ(m->size(), (length + page - 1) / page * page);
            const auto f = reinterpret_cast<std::uint32_t (*)()>(reinterpret_cast<std::uintptr_t>(m->data()));
            EXPECT_EQ(f(), 1000u * round + i);
            EXPECT_TRUE(std::all_of(m->data() + length, m->data() + m->size(), [](std::uint8_t b) { return b == 0; }));
            EXPECT_EQ(page_permissions(m->data()).substr(0, 3), "r-x");
            for (const ExecutableMemory& other : held) EXPECT_NE(other.data(), m->data());
            // Every third block is dropped at once, the others held.
            if (i % 3 == 0) {
                released.push_back(m->data());
                *m = ExecutableMemory();
            } else {
                held.push_back(std::move(*m));
            }
        }
        for (const void* r : released) {
            const bool held_again =
                std::any_of(held.begin(), held.end(), [&](const ExecutableMemory& h) { return h.data() == r; });
            if (!held_again) {
                EXPECT_EQ(page_permissions(r).find('x'), std::string::npos);
            }
        }
    }
}

TEST(AmdExecutableMemory, ReadsTheHugePageSizeFromMeminfo) {
    struct Case {
        const char* text;
        std::int64_t size;
    };
    const Case cases[] = {
        {"MemTotal:       16318412 kB\nHugepagesize:       2048 kB\nHugetlb: 0 kB\n", 2097152},
        {"Hugepagesize:    1048576\n", 1048576},
        {"Hugepagesize:", 0},
        {"Hugepagesize:   \n", 0},
        {"Hugepagesize:   x kB\n", -1},
        {"Hugepagesize:   - kB\n", -1},
        {"Hugepagesize:   +4 kB\n", 4096},
        {"Hugepagesize:   -1\n", -1},
        {"Hugepagesize:   2048 MB\n", 2048},
        {"Hugepagesize:   99999999999999999999 kB\n", -1},
        {"Hugepagesize:   9007199254740993 kB\n", -1},  // the kB scaling overflows
        {"MemTotal: 1 kB\n Hugepagesize: 2048 kB\n", -1},  // not at the start of a line
        {"MemTotal: 1 kB\nHugePages_Total: 0\n", -1},
        {"", -1},
        {"Hugepagesize: 4 kB\nHugepagesize: 8 kB\n", 4096},  // the first such line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(huge_page_size_from_meminfo(c.text), c.size);
    }
}

// Huge pages asked for on a host with a huge page size but none free: the
// warning saying how to reserve them, and the code on ordinary pages; with
// no huge page size the option has nothing to act on and says nothing.
TEST(AmdExecutableMemory, HugePagesTheHostCannotGiveWarnAndFallBack) {
    const std::vector<std::uint8_t> code = {0x48, 0x33, 0xC0, 0xC3};  // xor rax, rax; ret
    struct Case {
        const char* name;
        ExecutableMemory::HugePages host;
        bool huge;
        std::string output;
    };
    const Case cases[] = {
        {"none free",
         {2097152, 0},
         true,
         "-------------------------- Warning! -------------------------------\n"
         "Cannot allocate huge pages. Make sure huge pages are already pre-allocated.\n"
         "For example, run the following command on a Linux machine:\n"
         "  `echo 1 | sudo tee /sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages`\n"
         "where 1 is the number of desired 2MB pages.\n"
         "requested size = 2097152\n"
         "huge page size = 2097152\n"
         "\n"},
        {"no huge page size", {-1, 0}, true, ""},
        {"zero huge page size", {0, 5}, true, ""},
        {"not asked for", {2097152, 0}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        auto m = ExecutableMemory::create(code, c.huge, c.host);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_FALSE(m->on_huge_pages());
        EXPECT_EQ(out, c.output);
        const auto f = reinterpret_cast<std::uint64_t (*)()>(reinterpret_cast<std::uintptr_t>(m->data()));
        EXPECT_EQ(f(), 0u);
    }
    EXPECT_EQ(huge_page_warning(3u << 21, 2097152).substr(0, 68),
              "-------------------------- Warning! -------------------------------\n");
    EXPECT_NE(huge_page_warning(3u << 21, 2097152).find("`echo 3 | sudo tee"), std::string::npos);
}

// The configuration's huge option reaches the kernels an application builds:
// on huge pages where this host has them free, else on ordinary pages after
// the warning (when the host has a huge page size at all).
TEST(AmdExecutableMemory, ApplicationKernelsHonourTheHugeOption) {
    const FormChoice forms = choose_x86_forms(make_config(CompilerType::Native, kDefaultOptions), host_x86_features());
    if (!forms.scalar) GTEST_SKIP() << "no x86-64 form runs on this processor";
    const jit::testing::ModelCase& c = jit::testing::kModelCases[0];
    for (bool huge : {false, true}) {
        SCOPED_TRACE(huge ? "huge" : "ordinary");
        auto model = read_cell_model(c.json);
        ASSERT_TRUE(model);
        auto program = Program::from_cell_model(
            *model, make_config(CompilerType::Native, huge ? kDefaultOptions | kOptHuge : kDefaultOptions));
        ASSERT_TRUE(program);
        auto app = Application::from_program(*program, {});
        ASSERT_TRUE(app) << app.error().message;
        ::testing::internal::CaptureStdout();
        auto rows = compile_application(*app);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(rows) << rows.error().message;
        const bool host_has = huge_page_size() == (2 << 20) && free_huge_pages() >= 2;
        EXPECT_EQ(rows->scalar().on_huge_pages(), huge && host_has);
        if (rows->simd()) {
            EXPECT_EQ(rows->simd()->on_huge_pages(), huge && host_has);
        }
        const bool warned = out.find("Cannot allocate huge pages.") != std::string::npos;
        EXPECT_EQ(warned, huge && huge_page_size() > 0 && !host_has) << out;
    }
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

Result<Application> model_application(const std::string& json, CompilerType ty, std::uint32_t options) {
    auto model = CORVESTA_TRY(read_cell_model(json));
    auto program = CORVESTA_TRY(Program::from_cell_model(model, make_config(ty, options)));
    return Application::from_program(program, {});
}

// Subroutines with their argument passing against the same model compiled
// inline and run by the interpreter, which has no subroutines.
TEST(AmdKernels, SubroutinesMatchTheInlineProgram) {
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p)) continue;
        for (bool param_leaves : {false, true})
            for (std::uint32_t level : {0x200u, 0x300u})
                for (bool fast : {false, true}) {
                    const std::uint32_t options =
                        ((kDefaultOptions & ~kOptLevelMask & ~kOptFastmath) | level | (fast ? kOptFastmath : 0));
                    const std::string what =
                        fmt::format("{}, {}, level {}, fast math {}", p.name,
                                    param_leaves ? "Param leaves" : "Mem leaves", level >> 8, fast);
                    SCOPED_TRACE(what);
                    const CompilerType ty = p.scalar == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
                    auto inline_app = model_application(repeated_shape_model(param_leaves), ty, options);
                    ASSERT_TRUE(inline_app) << inline_app.error().message;
                    auto sub_app = model_application(repeated_shape_model(param_leaves), ty, options | kOptCompress);
                    ASSERT_TRUE(sub_app) << sub_app.error().message;
                    const auto program = decode_program(sub_app->mir().bytecode());
                    ASSERT_TRUE(program);
                    std::size_t loads = 0, indirect = 0;
                    for (const mir::Instruction& i : *program)
                        if (const auto* a = std::get_if<mir::LoadArgs>(&i)) ++loads, indirect += a->indirect;
                    ASSERT_EQ(loads, 4u) << sub_app->mir().listing();
                    EXPECT_EQ(indirect, 0u);  // Mem and Param leaves are never passed by index
                    auto native = compile_application(*sub_app, FormChoice{p.scalar, p.simd});
                    if (p.scalar == NativeForm::Sse) {
                        // The SSE form passes no arguments.
                        ASSERT_FALSE(native);
                        EXPECT_EQ(native.error().message, "not implemented");
                        continue;
                    }
                    ASSERT_TRUE(native) << native.error().message << "\n" << sub_app->mir().listing();
                    any = true;
                    const auto states = static_cast<std::uint32_t>(inline_app->states().size());
                    const auto rest = static_cast<std::uint32_t>(inline_app->memory().size()) - states;
                    ASSERT_EQ(sub_app->memory().size(), inline_app->memory().size());
                    std::mt19937_64 rng(level + param_leaves);
                    const std::size_t rows = 23;
                    ColumnSet want = random_columns(rng, states, rest, rows), got = want;
                    std::vector<double> params(inline_app->params().begin(), inline_app->params().end());
                    params[0] = 0.375;
                    for (std::size_t r = 0; r < rows; ++r)
                        ASSERT_TRUE(interpret_row(inline_app->mir(), want, states, r, params, 4096));
                    const auto table = got.table();
                    ASSERT_TRUE(native->run(table, rows, params));
                    expect_same_columns(want, got, states, what);
                }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form with argument passing runs on this processor";
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

TEST(AmdKernels, ArgumentPassingMatchesTheWrittenOutProgram) {
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p) || p.scalar == NativeForm::Sse) continue;
        any = true;
        for (std::uint32_t n : {3u, 16u, 21u})
            for (bool indirect : {false, true}) {
                const std::string what =
                    fmt::format("{}, {} arguments, {}", p.name, n, indirect ? "indirect" : "direct");
                SCOPED_TRACE(what);
                const SubroutineProgram prog =
                    subroutine_program(make_config(CompilerType::Native, kDefaultOptions), n, indirect);
                std::mt19937_64 rng(n + indirect);
                const std::size_t rows = 17;
                ColumnSet want = random_columns(rng, n, 3, rows), got = want;
                const std::vector<double> params = {-1.25};
                for (std::size_t r = 0; r < rows; ++r)
                    ASSERT_TRUE(interpret_row(prog.written_out, want, n, r, params, 64));
                auto native = NativeRows::compile(prog.with_calls, {n, 3, 0, 1}, {p.scalar, p.simd});
                ASSERT_TRUE(native) << native.error().message;
                const auto table = got.table();
                ASSERT_TRUE(native->run(table, rows, params));
                expect_same_columns(want, got, n, what);
            }
    }
    if (!any) GTEST_SKIP() << "no x86-64 form with argument passing runs on this processor";
}

// Subroutine control flow a crafted program can get wrong stops the kernel
// with an error instead of returning through a frame word, recursing
// without bound or reading argument slots outside the frame.
TEST(AmdKernels, MalformedSubroutineFlowStopsTheKernel) {
    using namespace mir;
    const Config config = make_config(CompilerType::Native, kDefaultOptions);
    const auto cases = jit::testing::malformed_subroutine_flows();
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p) || p.scalar == NativeForm::Sse) continue;
        any = true;
        for (const jit::testing::MalformedSubroutineFlow& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", p.name, c.name));
            Mir mir(config);
            for (const mir::Instruction& i : c.program) ASSERT_TRUE(mir.encode_instruction(i));
            ASSERT_TRUE(mir.encode_instruction(End{}));
            ASSERT_TRUE(mir.rebuild_label_index());
            auto native = NativeRows::compile(mir, {1, 1, 0, 0}, {p.scalar, p.simd});
            ASSERT_TRUE(native) << native.error().message;
            ColumnSet columns;
            columns.values = {std::vector<double>(8, 2.0), std::vector<double>(8, 7.0)};
            const auto table = columns.table();
            const auto run = native->run(table, 8, {});
            ASSERT_FALSE(run);
            EXPECT_TRUE(run.error().message.starts_with("the kernel stopped")) << run.error().message;
            EXPECT_EQ(columns.values[1], std::vector<double>(8, 7.0));  // nothing written back
        }
        // A packed Stack index needs 16 bits.
        Mir wide(config);
        for (const mir::Instruction& i :
             std::vector<mir::Instruction>{LoadArgs{false, true, {Loc::Stack(65536)}}, Call{0, "f"}, Goto{"@success"},
                                           Label{"f"}, SaveArgs{1, false, true}, Goto{".ret"}, End{}})
            ASSERT_TRUE(wide.encode_instruction(i));
        const auto refused = generate_x86(wide, p.scalar, {1, 1, 0, 0});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "assertion failed: idx < 65536");
    }
    if (!any) GTEST_SKIP() << "no x86-64 form with argument passing runs on this processor";
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

// Fast functions (arguments in registers, the observable returned) against
// the interpreter over the same memory row, in the scalar VEX and SSE forms,
// with a subroutine in the body and without.
TEST(AmdFastFunctions, MatchTheInterpreter) {
    auto var = [](const char* n) { return fmt::format(R"({{"type": "Var", "name": "{}"}})", n); };
    auto tree = [](const char* op, const std::string& a, const std::string& b) {
        return fmt::format(R"({{"type": "Tree", "op": "{}", "args": [{}, {}]}})", op, a, b);
    };
    const std::string rhs = tree("divide", tree("plus", tree("times", var("x"), var("y")), var("z")),
                                 tree("minus", var("x"), R"({"type": "Const", "val": 0.5})"));
    const std::string json = fmt::format(
        R"({{"iv": {{"name": "t"}}, "params": [], "states": [{{"name": "x"}}, {{"name": "y"}}, {{"name": "z"}}], "algs": [], "odes": [], "obs": [{{"lhs": {{"type": "Var", "name": "o"}}, "rhs": {}}}]}})",
        rhs);
    bool any = false;
    for (const NativeForm form : {NativeForm::Scalar, NativeForm::Sse}) {
        if (!form_runs_on(form, host_x86_features())) continue;
        any = true;
        for (std::uint32_t options : {kDefaultOptions, kDefaultOptions & ~kOptFastmath}) {
            const std::string what = fmt::format("{}, options {:#x}", form_name(form), options);
            SCOPED_TRACE(what);
            auto app =
                model_application(json, form == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native, options);
            ASSERT_TRUE(app) << app.error().message;
            ASSERT_TRUE(app->can_fast());
            auto fast = compile_fast_function(*app);
            ASSERT_TRUE(fast) << fast.error().message;
            EXPECT_EQ(fast->form(), form);
            std::mt19937_64 rng(3);
            for (int row = 0; row < 40; ++row) {
                ColumnSet one = random_columns(rng, 3, static_cast<std::uint32_t>(app->memory().size()) - 3, 1);
                const double in[3] = {one.values[0][0], one.values[1][0], one.values[2][0]};
                ASSERT_TRUE(interpret_row(app->mir(), one, 3, 0, {0.0}, 4096));
                const double want = one.values[3][0], got = (*fast)(in);
                EXPECT_TRUE(same_word(want, got)) << what << ": " << word(want) << " vs " << word(got);
            }
        }
    }
    // A program that has no fast function, and one of more than 8 inputs.
    {
        auto app = model_application(jit::testing::kModelCases[0].json, CompilerType::Native, kDefaultOptions);
        ASSERT_TRUE(app);
        EXPECT_FALSE(app->can_fast());
        EXPECT_FALSE(compile_fast_function(*app));
        Mir mir(make_config(CompilerType::Native, kDefaultOptions));
        ASSERT_TRUE(mir.encode_instruction(mir::End{}));
        EXPECT_FALSE(generate_x86(mir, NativeForm::Scalar, {9, 1, 0, 0}, EntryMode::Fast));
        EXPECT_FALSE(generate_x86(mir, NativeForm::Avx4, {1, 1, 0, 0}, EntryMode::Fast));
    }
    if (!any) GTEST_SKIP() << "no scalar x86-64 form runs on this processor";
}

// A subroutine inside a fast function (its own frame base), and a fault in
// one: NaN rather than a value.
TEST(AmdFastFunctions, SubroutinesAndFaults) {
    const Config config = make_config(CompilerType::Native, kDefaultOptions);
    if (!form_runs_on(NativeForm::Scalar, host_x86_features())) GTEST_SKIP() << "no scalar VEX form on this processor";
    const SubroutineProgram prog = subroutine_program(config, 3, true);
    auto fast = NativeFast::compile(prog.with_calls, NativeForm::Scalar, 3, 3);
    ASSERT_TRUE(fast) << fast.error().message;
    ColumnSet want;
    want.values = {{1.5}, {-2.25}, {0.75}, {0.0}, {0.0}, {0.0}};
    ASSERT_TRUE(interpret_row(prog.written_out, want, 3, 0, {0.0}, 64));
    const double in[3] = {1.5, -2.25, 0.75};
    EXPECT_TRUE(same_word((*fast)(in), want.values[3][0]));
    Mir bad(config);
    for (const mir::Instruction& i : std::vector<mir::Instruction>{
             mir::Load{Reg::Gen(0), Loc::Mem(0)}, mir::Save{Reg::Gen(0), Loc::Mem(1)}, mir::Goto{".ret"}, mir::End{}})
        ASSERT_TRUE(bad.encode_instruction(i));
    auto faulty = NativeFast::compile(bad, NativeForm::Scalar, 1, 1);
    ASSERT_TRUE(faulty) << faulty.error().message;
    const double one[1] = {4.0};
    EXPECT_TRUE(std::isnan((*faulty)(one)));
}

// A fast function's "@self" is its own register-argument entry: a call of
// it with the main convention's arguments recursed without bound (the depth
// came from registers the fast frame never sets) and crashed. Compiled-
// function calls are refused in a fast function, whatever the form.
TEST(AmdFastFunctions, RefuseCompiledFunctionCalls) {
    const Config config = make_config(CompilerType::Native, 0);
    Mir m(config);
    for (const mir::Instruction& i :
         std::vector<mir::Instruction>{mir::Load{Reg::Gen(0), Loc::Mem(0)}, mir::Save{Reg::Gen(0), Loc::Stack(16)},
                                       mir::Call{1, "@self"}, mir::Save{Reg::Ret, Loc::Mem(1)}, mir::End{}})
        ASSERT_TRUE(m.encode_instruction(i));
    for (NativeForm form : {NativeForm::Scalar, NativeForm::Sse}) {
        SCOPED_TRACE(form_name(form));
        const auto code = generate_x86(m, form, {1, 1, 0, 0}, EntryMode::Fast);
        ASSERT_FALSE(code.has_value());
        EXPECT_EQ(code.error().message, "calls of @self are not compiled into a fast function");
        // The main entry still compiles the call.
        EXPECT_TRUE(generate_x86(m, form, {1, 1, 0, 1}).has_value());
    }
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

// Calls of the program itself and of an inner application (another
// program's scalar kernel behind a kind-6 record), against naive
// references; a recursion deeper than the stack limit allows stops with an
// error; the vector forms refuse these calls, leaving the rows to the
// scalar kernel.
TEST(AmdKernels, CompiledFunctionCalls) {
    bool any = false;
    for (const NativeForm form : {NativeForm::Scalar, NativeForm::Sse}) {
        if (!form_runs_on(form, host_x86_features())) continue;
        any = true;
        SCOPED_TRACE(form_name(form));
        const Mir self = self_calling_program(make_config(CompilerType::Native, kDefaultOptions));
        auto kernel = NativeKernel::compile(self, form, {0, 1, 0, 1});
        ASSERT_TRUE(kernel) << kernel.error().message;
        for (double x : {0.25, 1.5, 5.0, 7.5, 30.0, -3.0}) {
            double mem[1] = {0.0};
            const double params[1] = {x};
            EXPECT_EQ((*kernel)(mem, nullptr, 0, params), 0u);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(mem[0]), std::bit_cast<std::uint64_t>(reference_factorial(x))) << x;
        }
        // Past the depth the stack limit allows.
        double mem[1] = {0.0};
        const double deep[1] = {1e7};
        EXPECT_EQ((*kernel)(mem, nullptr, 0, deep), kKernelFault);
        auto rows = NativeRows::compile(self, {0, 1, 0, 1}, {form, std::nullopt});
        ASSERT_TRUE(rows);
        ColumnSet out;
        out.values = {{0.0, 0.0}};
        const auto table = out.table();
        const auto run = rows->run(table, 2, std::vector<double>{1e7});
        ASSERT_FALSE(run);
        EXPECT_TRUE(run.error().message.starts_with("the kernel stopped")) << run.error().message;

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
        auto inner = NativeKernel::compile(inner_mir, form, {0, 1, 0, 2});
        ASSERT_TRUE(inner) << inner.error().message;
        auto defuns = std::make_shared<Defuns>();
        Func g;
        g.kind = FuncKind::InnerApp;
        g.entry = inner->entry_address();
        defuns->insert("g", g);
        Config config = make_config(CompilerType::Native, kDefaultOptions);
        config.defuns = defuns;
        Mir outer(config);
        outer.constants() = {2.0};
        for (const mir::Instruction& i :
             std::vector<mir::Instruction>{mir::Load{Reg::Gen(0), Loc::Mem(0)}, mir::Save{Reg::Gen(0), Loc::Stack(16)},
                                           mir::LoadConstMath{ArithOp::Minus, Reg::Gen(0), Reg::Gen(0), 0},
                                           mir::Save{Reg::Gen(0), Loc::Stack(17)}, mir::Call{2, "g"},
                                           mir::LoadMath{ArithOp::Plus, Reg::Gen(0), Reg::Ret, Loc::Mem(0)},
                                           mir::Save{Reg::Gen(0), Loc::Mem(1)}, mir::End{}})
            ASSERT_TRUE(outer.encode_instruction(i));
        auto outer_rows = NativeRows::compile(outer, {1, 1, 0, 0}, {form, std::nullopt});
        ASSERT_TRUE(outer_rows) << outer_rows.error().message;
        ColumnSet cols;
        cols.values = {{0.5, -3.0, 1e10, 7.25}, {0, 0, 0, 0}};
        const auto t = cols.table();
        ASSERT_TRUE(outer_rows->run(t, 4, std::vector<double>{}));
        for (std::size_t r = 0; r < 4; ++r) {
            const double x = cols.values[0][r];
            EXPECT_EQ(cols.values[1][r], (x * (x - 2.0) + 1.0) + x) << x;
        }
    }
    // Vector forms refuse the calls.
    const Mir self = self_calling_program(make_config(CompilerType::Native, kDefaultOptions));
    for (const NativeForm form : {NativeForm::Avx4, NativeForm::Avx512}) {
        const auto code = generate_x86(self, form, {0, 1, 0, 1});
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error().message, "calls of @self are not compiled to x86-64 vector code");
    }
    if (!any) GTEST_SKIP() << "no scalar x86-64 form runs on this processor";
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

// An if-else of the Symbolica listings over points whose condition differs
// lane by lane. With `simd_branch` (and `symbolica`) the front end writes no
// jump over the else part and joins by select, and the vector code runs on
// past a branch whose lanes disagree: no chunk is redone. Without it the
// chunk ends and the scalar kernel redoes it. Both give the interpreter's
// values.
TEST(AmdKernels, SimdBranchContinuesPastDivergentBranches) {
    const char* listing =
        "([('if_else', ('param', 0), 1), ('mul', ('temp', 0), [('param', 1), ('param', 2)], 0), ('goto', 2),"
        " ('label', 1), ('add', ('temp', 1), [('param', 1), ('param', 2)], 0), ('label', 2),"
        " ('join', ('out', 0), ('param', 0), ('temp', 0), ('temp', 1))], 2, [])";
    auto model = read_symbolica_listing(listing);
    ASSERT_TRUE(model) << model.error().message;
    bool any = false;
    for (const Pairing& p : kPairings) {
        if (!host_runs(p) || !p.simd) continue;
        any = true;
        for (bool simd_branch : {false, true}) {
            const std::string what = fmt::format("{}, simd_branch {}", p.name, simd_branch);
            SCOPED_TRACE(what);
            const Config config =
                make_config(CompilerType::Native, kDefaultOptions | (simd_branch ? kOptSimdBranch : 0));
            ASSERT_NE(config.options & kOptSymbolica, 0u);
            EXPECT_EQ(goto_falls_through(config), simd_branch);
            InstructionTranslator t(config);
            ASSERT_TRUE(t.translate(*model));
            t.set_param_count(3);
            auto app = t.compile_and_dump();
            ASSERT_TRUE(app) << app.error().message;
            const auto np = static_cast<std::uint32_t>(app->params().size());
            const auto nm = static_cast<std::uint32_t>(app->memory().size());
            const std::size_t points = 32;
            std::vector<double> params(points * np, 0.0), words(points * nm, 0.0);
            for (std::size_t i = 0; i < points; ++i) {
                params[i * np] = (i * 7 + i / 3) % 3 == 0 ? 0.0 : 1.0;  // mixed within chunks, some chunks uniform
                params[i * np + 1] = 1.5 + static_cast<double>(i);
                params[i * np + 2] = -0.25 * static_cast<double>(i);
            }
            const std::uint64_t redone = compare_points(app->mir(), np, nm, params, words, p, what);
            if (simd_branch) EXPECT_EQ(redone, 0u);
            else EXPECT_GT(redone, 0u);
        }
    }
    // Without `symbolica` the front ends keep their jumps over the else
    // parts, so a divergent chunk must still end (running on would give the
    // else lanes the then values).
    EXPECT_FALSE(
        goto_falls_through(make_config(CompilerType::Native, (kDefaultOptions & ~kOptSymbolica) | kOptSimdBranch)));
    if (!any) GTEST_SKIP() << "no SIMD x86-64 form runs on this processor";
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

// The complex form (one xmm register per complex value) on complex
// programs: Python's complex arithmetic and cmath over the edge table, and
// the complex lowering run by the interpreter, bit for bit.
struct ComplexRun {
    std::vector<double> native, lowered;
};

// A program's complex form, compiled for memories of `words` words and
// `params` parameters, and its complex lowering decoded for the
// interpreter: made once for a table of memories, each run through both.
class ComplexPair {
public:
    static Result<ComplexPair> make(const Mir& mir, std::uint32_t words, std::uint32_t params) {
        ComplexPair pair;
        pair.words_ = words;
        pair.params_ = params;
        pair.kernel_ = CORVESTA_TRY(NativeKernel::compile(mir, NativeForm::Complex, {words, 0, 0, params}));
        pair.lowered_ = std::make_unique<const Mir>(CORVESTA_TRY(lower_complex(mir, {})));
        pair.decoded_ = std::make_unique<const DecodedMir>(CORVESTA_TRY(DecodedMir::decode(*pair.lowered_)));
        return pair;
    }

    Result<ComplexRun> run(std::vector<double> mem, const std::vector<double>& params) const {
        if (mem.size() != words_ || params.size() != params_) return fail_internal("a run of another layout");
        ComplexRun out;
        out.native = mem;
        const std::vector<double> p = params.empty() ? std::vector<double>{0.0, 0.0} : params;
        if (kernel_(out.native.data(), nullptr, 0, p.data()) != 0) return fail_internal("kernel fault");
        out.lowered = std::move(mem);
        std::vector<double> stack(256, 0.0), regs(64, 0.0);
        CORVESTA_TRY(decoded_->interpret(out.lowered, stack, regs, p));
        return out;
    }

private:
    std::uint32_t words_ = 0, params_ = 0;
    NativeKernel kernel_;
    std::unique_ptr<const Mir> lowered_;  // the decoded program refers to it
    std::unique_ptr<const DecodedMir> decoded_;
};

Result<ComplexRun> run_complex(const Mir& mir, std::vector<double> mem, const std::vector<double>& params) {
    const ComplexPair pair = CORVESTA_TRY(
        ComplexPair::make(mir, static_cast<std::uint32_t>(mem.size()), static_cast<std::uint32_t>(params.size())));
    return pair.run(std::move(mem), params);
}

// Words 4 .. end of the native complex form and of the lowering, bit for
// bit.
void expect_words_agree(const ComplexRun& run, std::size_t end, int trial) {
    for (std::size_t w = 4; w < end; ++w)
        EXPECT_TRUE(same_word(run.native[w], run.lowered[w]))
            << "trial " << trial << " word " << w << ": complex form " << word(run.native[w]) << ", lowering "
            << word(run.lowered[w]);
}

Mir complex_mir(const std::vector<mir::Instruction>& body, std::vector<double> constants = {}) {
    Mir m(make_config(CompilerType::Native, kDefaultOptions | kOptComplex));
    m.constants() = std::move(constants);
    for (const mir::Instruction& i : body) EXPECT_TRUE(m.encode_instruction(i).has_value());
    EXPECT_TRUE(m.encode_instruction(mir::End{}).has_value());
    EXPECT_TRUE(m.rebuild_label_index().has_value());
    return m;
}

TEST(AmdComplexForm, AgreesWithPythonOverTheEdgeTable) {
    if (!form_runs_on(NativeForm::Complex, host_x86_features())) GTEST_SKIP() << "the complex form needs AVX and FMA";
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    const Instruction load_a = Load{g0, Loc::Mem(0)}, load_b = Load{g1, Loc::Mem(2)}, save = Save{g2, Loc::Mem(4)};
    struct Op {
        const char* name;
        std::vector<Instruction> body;
    };
    const Op ops[] = {
        {"divide", {load_a, load_b, Binary{BinaryOp::Divide, g2, g0, g1}, save}},
        {"recip", {load_a, Unary{UnaryOp::Recip, g2, g0}, save}},
        {"sqrt", {load_a, Unary{UnaryOp::Root, g2, g0}, save}},
        {"abs", {load_a, Unary{UnaryOp::Abs, g2, g0}, save}},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        const Mir mir = complex_mir(op.body);
        int checked = 0;
        for (const jit::testing::ComplexReference& c : jit::testing::kComplexReference) {
            if (std::string_view(c.op) != op.name) continue;
            auto run = run_complex(mir, {c.a_re, c.a_im, c.b_re, c.b_im, 7.0, 7.0}, {});
            ASSERT_TRUE(run) << run.error().message;
            const double re = run->native[4], im = run->native[5];
            EXPECT_TRUE(jit::testing::close_to(re, c.re) && jit::testing::close_to(im, c.im))
                << op.name << " (" << c.a_re << ", " << c.a_im << ") (" << c.b_re << ", " << c.b_im << ") gave (" << re
                << ", " << im << "), Python (" << c.re << ", " << c.im << ")";
            EXPECT_TRUE(same_word(re, run->lowered[4]) && same_word(im, run->lowered[5]));
            ++checked;
        }
        EXPECT_GT(checked, 100);
    }
}

// Row and point kernels compile complex IR only as an application holds
// it: lowered, with the complex source beside it for the complex form. The
// complex program alone is refused in every form rather than run on
// register pairs it does not hold; given both, the rows are the lowering's.
TEST(AmdComplexForm, RowKernelsRefuseComplexIrThatIsNotLowered) {
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1);
    const Mir mir = complex_mir({Load{g0, Loc::Mem(0)}, Binary{BinaryOp::Times, g1, g0, g0},
                                 Binary{BinaryOp::Plus, g1, g1, g0}, Save{g1, Loc::Mem(2)}});
    auto lowered = lower_complex(mir, {});
    ASSERT_TRUE(lowered) << lowered.error().message;
    bool any = false;
    for (const FormChoice forms :
         {FormChoice{NativeForm::Complex, std::nullopt}, FormChoice{NativeForm::Scalar, std::nullopt},
          FormChoice{NativeForm::Sse, std::nullopt}, FormChoice{NativeForm::Scalar, NativeForm::Avx4}}) {
        if (!form_runs_on(*forms.scalar, host_x86_features()) ||
            (forms.simd && !form_runs_on(*forms.simd, host_x86_features())))
            continue;
        any = true;
        SCOPED_TRACE(form_name(*forms.scalar));
        EXPECT_FALSE(NativeRows::compile(mir, {2, 2, 0, 1}, forms));
        EXPECT_FALSE(NativePoints::compile(mir, 1, 4, forms));
        auto rows = NativeRows::compile(*lowered, {2, 2, 0, 1}, forms, false, &mir);
        ASSERT_TRUE(rows) << rows.error().message;
        ColumnSet want;
        want.values = {{0.5, -1.25, 3.0, 1e200, 0.0}, {2.0, 0.75, -0.5, 1e-200, -0.0}, {}, {}};
        want.values[2].assign(5, 7.0);
        want.values[3].assign(5, 7.0);
        ColumnSet got = want;
        for (std::size_t r = 0; r < 5; ++r) ASSERT_TRUE(interpret_row(*lowered, want, 2, r, {0.0}, 256));
        const auto table = got.table();
        ASSERT_TRUE(rows->run(table, 5, std::vector<double>{0.0}));
        expect_same_columns(want, got, 2, "lowered rows");
    }
    if (!any) GTEST_SKIP() << "no x86-64 form runs on this processor";
}

TEST(AmdComplexForm, MatchesTheLoweringOnMixedPrograms) {
    if (!form_runs_on(NativeForm::Complex, host_x86_features())) GTEST_SKIP() << "the complex form needs AVX and FMA";
    const auto [body, out] = jit::testing::mixed_complex_program();
    const Mir mir = complex_mir(body, {0.75});
    const auto pair = ComplexPair::make(mir, out, 2);
    ASSERT_TRUE(pair) << pair.error().message;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    // Signed zeros, infinities, NaN and extreme magnitudes among the parts.
    constexpr double kEdges[] = {0.0, -0.0, jit::testing::kInf, -jit::testing::kInf, jit::testing::kNaN, 1e300, 5e-324};
    for (int trial = 0; trial < 120; ++trial) {
        std::vector<double> mem(out, 0.0);
        for (int k = 0; k < 4; ++k) mem[k] = trial >= 40 && rng() % 3 == 0 ? kEdges[rng() % std::size(kEdges)] : u(rng);
        if (trial % 5 == 0) mem[1] = mem[3] = 0.0;  // real values
        if (trial % 7 == 0) mem[0] = mem[2];        // equal real parts
        if (trial % 6 == 1) mem[1] = mem[3] = -0.0;  // real values with negative zero imaginary parts
        std::vector<double> params = {u(rng), u(rng)};
        if (trial >= 40 && trial % 4 == 0) params[1] = kEdges[rng() % std::size(kEdges)];
        auto run = pair->run(mem, params);
        ASSERT_TRUE(run) << run.error().message;
        expect_words_agree(*run, out, trial);
        if (::testing::Test::HasFailure()) return;
    }
}

// With `parallel_mul` two consecutive products of complex registers by
// memory operands run as one 256-bit sequence; each half computes what the
// product alone computes, so the lowering's bits come out, and pairs the
// sequence cannot take (the first result is the second factor, a real
// factor) run one after the other.
TEST(AmdComplexForm, PairedProductsByMemoryKeepTheLoweringsBits) {
    if (!form_runs_on(NativeForm::Complex, host_x86_features())) GTEST_SKIP() << "the complex form needs AVX and FMA";
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3);
    const auto times = [](Reg d, Reg a, Loc l) { return LoadMath{ArithOp::Times, d, a, l}; };
    struct Case {
        const char* name;
        std::vector<Instruction> pair;
        Reg first, second;
        bool paired;
    };
    const std::vector<Case> cases = {
        {"two registers", {times(g2, g0, Loc::Mem(2)), times(g3, g1, Loc::Param(0))}, g2, g3, true},
        {"one factor twice", {times(g2, g0, Loc::Mem(2)), times(g3, g0, Loc::Mem(0))}, g2, g3, true},
        {"into a factor", {times(g0, g0, Loc::Mem(2)), times(g1, g1, Loc::Mem(0))}, g0, g1, true},
        {"one destination", {times(g2, g0, Loc::Mem(2)), times(g2, g1, Loc::Mem(0))}, g2, g2, true},
        {"first result is the second factor", {times(g2, g0, Loc::Mem(2)), times(g3, g2, Loc::Mem(0))}, g2, g3, false},
        {"real factor", {LoadConst{g1, 0}, times(g2, g0, Loc::Mem(2)), times(g3, g1, Loc::Mem(0))}, g2, g3, false},
    };
    constexpr double kEdges[] = {0.0, -0.0, jit::testing::kInf, -jit::testing::kInf, jit::testing::kNaN, 1e300, -2.5};
    std::mt19937_64 rng(17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Instruction> body = {Load{g0, Loc::Mem(0)}, Load{g1, Loc::Mem(2)}};
        body.insert(body.end(), c.pair.begin(), c.pair.end());
        body.push_back(Save{c.first, Loc::Mem(4)});
        body.push_back(Save{c.second, Loc::Mem(6)});
        const Mir mir = complex_mir(body, {3.0});
        ASSERT_NE(mir.config().options & kOptParallelMul, 0u);
        Config plain = mir.config();
        plain.options &= ~kOptParallelMul;
        Mir unpaired(plain);
        unpaired.constants() = {3.0};
        for (const Instruction& i : body) ASSERT_TRUE(unpaired.encode_instruction(i));
        ASSERT_TRUE(unpaired.encode_instruction(End{}));
        ASSERT_TRUE(unpaired.rebuild_label_index());
        const NativeLayout layout{8, 0, 0, 2};
        const auto with = generate_x86(mir, NativeForm::Complex, layout);
        const auto without = generate_x86(unpaired, NativeForm::Complex, layout);
        ASSERT_TRUE(with && without);
        EXPECT_EQ(*with != *without, c.paired);
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<double> mem(8, 0.0);
            for (int k = 0; k < 4; ++k)
                mem[k] = trial >= 10 && rng() % 2 == 0 ? kEdges[rng() % std::size(kEdges)] : 0.5 * k - 1.0 + trial;
            const std::vector<double> params = {kEdges[rng() % std::size(kEdges)], -1.5};
            auto run = run_complex(mir, mem, params);
            ASSERT_TRUE(run) << run.error().message;
            expect_words_agree(*run, 8, trial);
        }
    }
}

// Values the lowering holds as real (constants, comparisons, zero tests
// and what is computed from them alone) scale or shift the other operand
// part by part: a real factor never multiplies an infinity by the missing
// zero imaginary part, and a real addend leaves a -0.0 imaginary part as it
// is.  The complex form follows the same flags, so the two agree bit for
// bit wherever real and complex values meet.
TEST(AmdComplexForm, FollowsTheLoweringsRealValues) {
    if (!form_runs_on(NativeForm::Complex, host_x86_features())) GTEST_SKIP() << "the complex form needs AVX and FMA";
    using namespace mir;
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3), g4 = Reg::Gen(4);
    std::vector<Instruction> body = {Load{g1, Loc::Mem(0)}, Load{g2, Loc::Mem(2)}};
    std::uint32_t out = 4;
    auto result = [&](Instruction i, Reg d) {
        body.push_back(std::move(i));
        body.push_back(Save{d, Loc::Mem(out)});
        out += 2;
    };
    // Real values: a constant, and what is computed from constants alone.
    const std::vector<std::pair<const char*, std::vector<Instruction>>> reals = {
        {"constant", {LoadConst{g0, 0}}},
        {"negative zero", {LoadConst{g0, 1}}},
        {"negated constant", {LoadConst{g0, 0}, Unary{UnaryOp::Neg, g0, g0}}},
        {"halved constant", {LoadConst{g0, 2}, Unary{UnaryOp::Half, g0, g0}}},
        {"moved constant", {LoadConst{g3, 2}, Mov{g0, g3}}},
        {"sum of constants", {LoadConst{g0, 0}, LoadConst{g3, 2}, Binary{BinaryOp::Plus, g0, g0, g3}}},
        {"comparison", {Binary{BinaryOp::LittleThan, g0, g1, g2}}},
        {"zero test", {Unary{UnaryOp::IsZero, g0, g1}}},
    };
    for (const auto& [name, make] : reals) {
        const auto with_real = [&](Instruction i, Reg d) {
            body.insert(body.end(), make.begin(), make.end());
            result(std::move(i), d);
        };
        for (BinaryOp op : {BinaryOp::Plus, BinaryOp::Minus, BinaryOp::Times, BinaryOp::Divide}) {
            with_real(Binary{op, g3, g0, g1}, g3);  // real by complex
            with_real(Binary{op, g3, g1, g0}, g3);  // complex by real
        }
        with_real(Binary{BinaryOp::Complex, g3, g0, g1}, g3);
        with_real(Binary{BinaryOp::And, g3, g0, g1}, g3);
        with_real(Ternary{TernaryOp::MulAdd, g4, g0, g1, g2}, g4);
        with_real(Ternary{TernaryOp::NegMulSub, g4, g1, g2, g0}, g4);
        with_real(LoadMath{ArithOp::Times, g3, g0, Loc::Mem(2)}, g3);
        with_real(LoadConstMath{ArithOp::Plus, g3, g0, 2}, g3);
        for (UnaryOp op :
             {UnaryOp::Recip, UnaryOp::Abs, UnaryOp::Root, UnaryOp::TimesI, UnaryOp::Conjugate, UnaryOp::Imaginary})
            with_real(Unary{op, g3, g0}, g3);
        with_real(Save{g0, Loc::Mem(out)}, g0);  // stored with its zero imaginary part
        body.insert(body.end(), make.begin(), make.end());
        body.push_back(Save{g1, Loc::Stack(8)});
        result(IfElse{g3, g0, g2, Loc::Stack(8)}, g3);
        body.insert(body.end(), make.begin(), make.end());
        body.push_back(Mov{Reg::Left, g0});
        result(Call{1, "exp"}, Reg::Ret);
        // A branch joins a path where the value is real with one where it
        // is not: both reach the label with whole pairs.
        body.insert(body.end(), make.begin(), make.end());
        body.push_back(Binary{BinaryOp::GreaterThan, g4, g1, g2});
        body.push_back(BranchIf{true, g4, std::string("join_") + name});
        body.push_back(Mov{g0, g2});
        body.push_back(Label{std::string("join_") + name});
        result(Binary{BinaryOp::Times, g3, g0, g1}, g3);
    }
    const Mir mir = complex_mir(body, {2.0, -0.0, 3.0});
    const auto pair = ComplexPair::make(mir, out, 0);
    ASSERT_TRUE(pair) << pair.error().message;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    constexpr double kEdges[] = {0.0, -0.0, jit::testing::kInf, -jit::testing::kInf, jit::testing::kNaN, 1e300, 5e-324};
    for (int trial = 0; trial < 160; ++trial) {
        std::vector<double> mem(out, 0.0);
        for (int k = 0; k < 4; ++k) mem[k] = trial >= 20 && rng() % 2 == 0 ? kEdges[rng() % std::size(kEdges)] : u(rng);
        if (trial % 5 == 0) mem[1] = mem[3] = -0.0;
        auto run = pair->run(mem, {});
        ASSERT_TRUE(run) << run.error().message;
        expect_words_agree(*run, out, trial);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

// The complex form's bounds: every location is two words, so a value that
// would end past the layout is refused before code is built.
TEST(AmdComplexForm, LocationsAreTwoWordsWide) {
    using namespace mir;
    const Mir inside = complex_mir({Load{Reg::Gen(0), Loc::Mem(2)}, Save{Reg::Gen(0), Loc::Mem(0)}});
    EXPECT_TRUE(generate_x86(inside, NativeForm::Complex, {4, 0, 0, 0}));
    const Mir past = complex_mir({Load{Reg::Gen(0), Loc::Mem(3)}, Save{Reg::Gen(0), Loc::Mem(0)}});
    const auto refused = generate_x86(past, NativeForm::Complex, {4, 0, 0, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the program uses 5 memory words but the layout has 4");
    const Mir param = complex_mir({Load{Reg::Gen(0), Loc::Param(1)}, Save{Reg::Gen(0), Loc::Mem(0)}});
    EXPECT_FALSE(generate_x86(param, NativeForm::Complex, {2, 0, 0, 2}));
}

// A subroutine of complex arguments (a = ((a0 * a1 + a2) * a3 ...), each
// argument one register) called from three sites, against the program with
// the body written out, lowered and run by the interpreter.
TEST(AmdComplexForm, SubroutinesPassWholeComplexArguments) {
    if (!form_runs_on(NativeForm::Complex, host_x86_features())) GTEST_SKIP() << "the complex form needs AVX and FMA";
    using namespace mir;
    for (std::uint32_t n : {3u, 18u})
        for (bool indirect : {false, true}) {
            SCOPED_TRACE(fmt::format("{} arguments, {}", n, indirect ? "indirect" : "direct"));
            std::vector<Instruction> calls, written;
            auto source = [&](std::uint32_t site, std::uint32_t j) {
                const std::uint32_t w = (j * (site + 1) + site) % n;
                return indirect ? Loc::Stack(80 + 2 * w) : Loc::Mem(2 * w);
            };
            auto body = [&](std::vector<Instruction>& out, auto arg) {
                out.push_back(Load{Reg::Gen(0), arg(0)});
                for (std::uint32_t j = 1; j < n; ++j) {
                    out.push_back(Load{Reg::Gen(1), arg(j)});
                    out.push_back(
                        Binary{j % 2 ? BinaryOp::Times : BinaryOp::Plus, Reg::Gen(0), Reg::Gen(0), Reg::Gen(1)});
                }
            };
            for (auto* v : {&calls, &written})
                if (indirect)
                    for (std::uint32_t w = 0; w < n; ++w) {
                        v->push_back(Load{Reg::Gen(2), Loc::Mem(2 * w)});
                        v->push_back(Save{Reg::Gen(2), Loc::Stack(80 + 2 * w)});
                    }
            for (std::uint32_t site = 0; site < 3; ++site) {
                std::vector<Loc> locs;
                for (std::uint32_t j = 0; j < n; ++j) locs.push_back(source(site, j));
                calls.push_back(LoadArgs{false, indirect, locs});
                calls.push_back(Call{0, indirect ? "f_ultra" : "f"});
                calls.push_back(Save{Reg::Ret, Loc::Mem(2 * n + 2 * site)});
                body(written, [&](std::uint32_t j) { return source(site, j); });
                written.push_back(Save{Reg::Gen(0), Loc::Mem(2 * n + 2 * site)});
            }
            calls.insert(calls.end(),
                         {Goto{"@success"}, Label{"f_ultra"}, SaveArgs{static_cast<std::uint8_t>(n), false, true},
                          Label{"f"}, SaveArgs{static_cast<std::uint8_t>(n), false, false}});
            body(calls, [](std::uint32_t j) { return Loc::Stack(16 + 2 * j); });
            calls.insert(calls.end(), {Mov{Reg::Ret, Reg::Gen(0)}, Goto{".ret"}});
            const Mir with_calls = complex_mir(calls), written_out = complex_mir(written);
            std::mt19937_64 rng(n);
            std::uniform_real_distribution<double> u(-1.5, 1.5);
            std::vector<double> mem(2 * n + 6, 0.0);
            for (std::uint32_t w = 0; w < 2 * n; ++w) mem[w] = u(rng);
            auto kernel = NativeKernel::compile(with_calls, NativeForm::Complex, {2 * n + 6, 0, 0, 0});
            ASSERT_TRUE(kernel) << kernel.error().message;
            std::vector<double> got = mem;
            const double no_params[2] = {0.0, 0.0};
            ASSERT_EQ((*kernel)(got.data(), nullptr, 0, no_params), 0u);
            auto run = run_complex(written_out, mem, {});
            ASSERT_TRUE(run) << run.error().message;
            for (std::size_t w = 2 * n; w < mem.size(); ++w)
                EXPECT_TRUE(same_word(got[w], run->lowered[w]))
                    << "word " << w << ": " << word(got[w]) << " vs " << word(run->lowered[w]);
        }
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

// The complex form's staged operations keep registers in a save area above
// the private slots; every entry must reserve it. The fast entry reserved
// only the private slots, so a staged square root wrote over the saved
// registers and the return address. The fast function's result (the real
// part of the square root) is the main entry's.
TEST(AmdComplexForm, FastEntryReservesTheSaveArea) {
    if (!form_runs_on(NativeForm::Complex, host_x86_features())) GTEST_SKIP() << "the complex form needs AVX and FMA";
    using namespace mir;
    const Mir m = complex_mir({Load{Reg::Gen(0), Loc::Mem(0)}, Unary{UnaryOp::Root, Reg::Gen(1), Reg::Gen(0)},
                               Save{Reg::Gen(1), Loc::Mem(2)}});
    auto fast = NativeFast::compile(m, NativeForm::Complex, 2, 2);
    ASSERT_TRUE(fast) << fast.error().message;
    auto kernel = NativeKernel::compile(m, NativeForm::Complex, {2, 2, 0, 1});
    ASSERT_TRUE(kernel) << kernel.error().message;
    for (const auto& [re, im] : std::vector<std::pair<double, double>>{{-4.0, 0.0}, {3.0, 4.0}, {-0.0, -2.5}}) {
        SCOPED_TRACE(fmt::format("{} + {}i", re, im));
        double mem[4] = {re, im, 0.0, 0.0};
        const double params[1] = {0.0};
        ASSERT_EQ((*kernel)(mem, nullptr, 0, params), 0u);
        const double in[2] = {re, im};
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*fast)(in)), std::bit_cast<std::uint64_t>(mem[2]));
    }
}

}  // namespace
}  // namespace corvesta::jit::amd

// The cases every back end runs against the interpreter (the aarch64 and
// riscv64 kernels run them too), in the AVX scalar form, and in the SSE form
// but for the fused operations: SSE rounds a product and its sum apart. The
// complex edge table is AmdComplexForm's above.
#include "tests/jit/cross/kernel_cases.hpp"

namespace corvesta::jit::amd {
namespace {

testing::Generate x86_generate(NativeForm form) {
    return [form](const Mir& mir, const NativeLayout& layout) { return generate_x86(mir, form, layout); };
}

const NativeForm kSharedCaseForms[] = {NativeForm::Scalar, NativeForm::Sse};

TEST(AmdSharedKernelCases, EqualTheInterpreterInTheScalarForms) {
    for (const NativeForm form : kSharedCaseForms) {
        SCOPED_TRACE(std::string(form_name(form)));
        if (!form_runs_on(form, host_x86_features())) continue;
        const testing::Generate generate = x86_generate(form);
        testing::random_programs_equal_the_interpreter(generate);
        testing::every_operation_equals_the_interpreter(generate, Reg::Gen(13));
        testing::complex_operations_with_aliased_destinations(generate);
        testing::programs_outside_their_blocks_are_refused(generate);
        testing::other_calling_forms_equal_the_interpreter(generate);
    }
}

TEST(AmdSharedKernelCases, FusedOperationsRoundOnceInTheAvxScalarForm) {
    if (!form_runs_on(NativeForm::Scalar, host_x86_features())) GTEST_SKIP() << "the scalar form needs AVX and FMA";
    testing::fused_operations_round_once(x86_generate(NativeForm::Scalar));
}

TEST(AmdSharedKernelCases, FastFunctionsEqualTheInterpreter) {
    if (!form_runs_on(NativeForm::Scalar, host_x86_features())) GTEST_SKIP() << "the scalar form needs AVX and FMA";
    testing::fast_functions_equal_the_interpreter([](const Mir& mir, std::uint32_t inputs, std::uint32_t outputs) {
        return generate_x86(mir, NativeForm::Scalar, NativeLayout{inputs, outputs, 0, 0}, EntryMode::Fast);
    });
}

}  // namespace
}  // namespace corvesta::jit::amd
