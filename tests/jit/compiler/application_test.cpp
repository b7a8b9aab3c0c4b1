// Applets, row runners and the application file: sealed applications
// against the interpreter row by row (divergent chunks included), save and
// load reproducing outputs bit for bit, and a table of hostile images, each
// refused with its own error before any code is built.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "jit/amd/codegen.hpp"
#include "jit/compiler/applet.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/compiler/native_kernel.hpp"
#include "jit/executable_memory.hpp"
#include "jit/compiler/symbolica.hpp"
#include "tests/jit/reference_cases.hpp"
#include "tests/support/jit/complex_reference.hpp"
#include "tests/support/jit/shared_programs.hpp"
#include "tests/support/outcome_golden.hpp"

namespace corvesta::jit {
namespace {

using testing::branching_application;
using testing::make_config;

const Reg G0 = Reg::Gen(0), G1 = Reg::Gen(1), G2 = Reg::Gen(2), G3 = Reg::Gen(3);

bool host_has_native() { return amd::choose_x86_forms(Config{}, amd::host_x86_features()).scalar.has_value(); }

// The interpreter's value of each row: the reference of the runners.
std::vector<double> interpreted_rows(Application& app, const std::vector<double>& inputs, std::size_t rows) {
    const std::size_t p = app.counts().params, o = app.counts().obs;
    std::vector<double> out(rows * o);
    for (std::size_t r = 0; r < rows; ++r) {
        std::copy_n(inputs.begin() + static_cast<std::ptrdiff_t>(r * p), p, app.params().begin());
        EXPECT_TRUE(app.run());
        std::copy_n(app.observables().begin(), o, out.begin() + static_cast<std::ptrdiff_t>(r * o));
    }
    return out;
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
            << what << ", value " << i << ": " << got[i] << " vs " << want[i];
}

// --- applets -----------------------------------------------------------------

TEST(Applets, RowsMatchTheInterpreterInEveryRunnerAndChunksThatDivergeAreRedone) {
    if (!host_has_native()) GTEST_SKIP() << "no x86-64 form runs on this processor";
    for (const std::uint32_t options :
         {kDefaultOptions, kDefaultOptions & ~kOptUseSimd, kDefaultOptions | kOptEnableSimd512}) {
        SCOPED_TRACE(fmt::format("options {:#x}", options));
        auto app = branching_application(make_config(CompilerType::Native, options));
        ASSERT_TRUE(app) << app.error().message;
        // 10 rows: with four lanes two chunks and two scalar rows; rows 4-7
        // mix both signs of p0, rows 0-3 do not.
        const std::vector<double> in = {1, 2, 3, 4, 5, 6, 7, 8, -1, 2, 3, 4, -5, 6, 7, 8, 9, -3, 2.5, 1e300};
        const std::size_t rows = 10;
        const std::vector<double> want = interpreted_rows(*app, in, rows);
        auto applet = seal(std::move(*app));
        ASSERT_TRUE(applet) << applet.error().message;
        // The SIMD forms emit FMA3 as well as AVX; the eight-lane form needs
        // AVX-512F and AVX-512DQ besides.
        const amd::X86Features& host = amd::host_x86_features();
        const bool four = host.avx && host.fma, eight = four && host.avx512f && host.avx512dq;
        EXPECT_EQ(applet->can_simd(), (options & kOptUseSimd) != 0 && four);
        unsigned lanes = 1;
        if ((options & kOptUseSimd) != 0 && four) lanes = (options & kOptEnableSimd512) != 0 && eight ? 8 : 4;
        EXPECT_EQ(applet->lanes(), lanes);
        for (const bool parallel : {false, true}) {
            std::vector<double> out(rows, -7.0);
            auto redone =
                parallel ? applet->evaluate_rows_parallel(in, out, rows) : applet->evaluate_rows(in, out, rows);
            ASSERT_TRUE(redone) << redone.error().message;
            expect_same_bits(out, want, parallel ? "parallel" : "serial");
            if (applet->lanes() == 4) {
                EXPECT_EQ(*redone, 4u);  // the chunk of rows 4-7
            }
            if (applet->lanes() == 1) {
                EXPECT_EQ(*redone, 0u);
            }
        }
        // Fewer rows than lanes, and none.
        std::vector<double> out(3, 0.0);
        ASSERT_TRUE(applet->evaluate_rows(in, out, 3));
        expect_same_bits(out, {want[0], want[1], want[2]}, "three rows");
        ASSERT_TRUE(applet->evaluate_rows({}, {}, 0));
        // Blocks shorter than the rows asked for are refused, not overrun.
        std::vector<double> short_out(9, 0.0);
        EXPECT_FALSE(applet->evaluate_rows(in, short_out, rows));
        EXPECT_FALSE(applet->evaluate_rows_parallel(std::span(in).first(19), out, rows));
    }
}

// A complex program asking for `fast_complex` runs its scalar rows in the
// complex form (one register per complex value) and its SIMD chunks on the
// lowered IR: over edge values (signed zeros, infinities, NaN, parts near
// 1e154 and 1e-154) every row, in a chunk or in the tail, has the
// interpreter's bits, where real constants scale and shift complex values.
TEST(Applets, ComplexProgramsAgreeBitForBitInTheComplexFormAndTheLanes) {
    if (!amd::form_runs_on(jit::NativeForm::Complex, amd::host_x86_features()))
        GTEST_SKIP() << "the complex form needs AVX and FMA";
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
    auto rows = jit::compile_application(*app);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->scalar().form(), jit::NativeForm::Complex);
    auto applet = make_applet(*app);
    ASSERT_TRUE(applet) << applet.error().message;

    constexpr double kEdges[] = {0.0,    -0.0, testing::kInf, -testing::kInf, testing::kNaN, 1e154, -3e154,
                                 1e-154, 2.5,  -1.0};
    std::mt19937_64 rng(3);
    const std::size_t n = 4 * 40 + 3;  // whole chunks and a tail
    const std::size_t p = app->counts().params;
    ASSERT_EQ(p, 4u);
    std::vector<double> inputs(n * p);
    for (double& v : inputs) v = kEdges[rng() % std::size(kEdges)];
    std::vector<double> outputs(n * app->counts().obs, 7.0);
    ASSERT_TRUE(applet->evaluate_rows(inputs, outputs, n));
    // Bits, except that a NaN's sign and payload are the processor's.
    const std::vector<double> want = interpreted_rows(*app, inputs, n);
    for (std::size_t i = 0; i < outputs.size(); ++i)
        EXPECT_TRUE(std::bit_cast<std::uint64_t>(outputs[i]) == std::bit_cast<std::uint64_t>(want[i]) ||
                    (std::isnan(outputs[i]) && std::isnan(want[i])))
            << "row " << i / app->counts().obs << " word " << i % app->counts().obs << ": " << outputs[i] << " vs "
            << want[i];

    // The image stores the lowered IR: read back, the scalar form runs it
    // and gives the same bits.
    auto image = write_application_image(*app);
    ASSERT_TRUE(image) << image.error().message;
    auto back = read_application_image(*image, nullptr);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->complex_source(), nullptr);
    auto reapplet = make_applet(*back);
    ASSERT_TRUE(reapplet) << reapplet.error().message;
    std::vector<double> again(outputs.size(), 7.0);
    ASSERT_TRUE(reapplet->evaluate_rows(inputs, again, n));
    expect_same_bits(again, outputs, "read back");
}

TEST(Applets, ManyRowsOverWorkerThreadsMatchTheSerialRunner) {
    if (!host_has_native()) GTEST_SKIP() << "no x86-64 form runs on this processor";
    auto app = branching_application(make_config(CompilerType::Native, kDefaultOptions | kOptUseThreads));
    ASSERT_TRUE(app);
    auto applet = seal(std::move(*app));
    ASSERT_TRUE(applet);
    EXPECT_TRUE(applet->use_threads());
    const std::size_t rows = 1003;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<double> in(2 * rows);
    for (double& v : in) v = u(rng);
    std::vector<double> serial(rows), parallel(rows);
    ASSERT_TRUE(applet->evaluate_rows(in, serial, rows));
    ASSERT_TRUE(applet->evaluate_rows_parallel(in, parallel, rows));
    expect_same_bits(parallel, serial, "1003 rows");
}

TEST(Applets, TypesWithoutCodeAndProgramsReachingPastTheRowAreRefused) {
    auto bytecode = branching_application(make_config(CompilerType::Bytecode, kDefaultOptions));
    ASSERT_TRUE(bytecode);
    auto sealed = seal(std::move(*bytecode));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message, "Bytecode Application cannot be sealed.");
    // "debug" builds no code: an applet of it would evaluate nothing.
    auto debug = branching_application(make_config(CompilerType::Debug, kDefaultOptions));
    ASSERT_TRUE(debug);
    EXPECT_FALSE(seal(std::move(*debug)));
    for (const CompilerType foreign : {CompilerType::Arm, CompilerType::Riscv}) {
        auto app = branching_application(make_config(foreign, kDefaultOptions));
        ASSERT_TRUE(app);
        EXPECT_FALSE(seal(std::move(*app)));
    }
    if (!host_has_native()) return;
    // The row of an applet is its observables: a program that writes the
    // spare word past them is refused rather than writing into the next row.
    Config config = make_config(CompilerType::Native, kDefaultOptions);
    Mir mir(config);
    ASSERT_TRUE(mir.encode_instruction(mir::Load{G0, Loc::Param(0)}));
    ASSERT_TRUE(mir.encode_instruction(mir::Save{G0, Loc::Mem(1)}));
    AssemblyInput input{config, {0, 1, 1, 0, 0}, {}, {}, 0};
    auto app = Application::assemble(std::move(input), {}, std::move(mir));
    ASSERT_TRUE(app);
    EXPECT_FALSE(seal(std::move(*app)));
}

// Assembling an application: "debug" prints its deprecation line to
// standard output (and nothing else does); a compiler type that builds
// native code refuses a used function name the IR cannot resolve, as its
// call would have no target, while "bytecode" and "debug" build none.
TEST(Applications, DebugTypeWarnsAndNativeTypesNeedEveryUsedFunction) {
    struct Case {
        CompilerType ty;
        std::set<std::string> used;
        const char* error;  // empty: assembled
        const char* printed;
    };
    const Case cases[] = {
        {CompilerType::Native, {"sin", "atan2"}, "", ""},
        {CompilerType::Native, {"sin", "no_such_function"}, "func not found", ""},
        {CompilerType::Arm, {"no_such_function"}, "func not found", ""},
        {CompilerType::AmdSse, {"no_such_function"}, "func not found", ""},
        {CompilerType::Bytecode, {"no_such_function"}, "", ""},
        {CompilerType::Debug, {"no_such_function"}, "", "`ty = debug` is deprecated\n"},
        {CompilerType::Debug, {}, "", "`ty = debug` is deprecated\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} using {}", compiler_type_name(c.ty), fmt::join(c.used, ", ")));
        const Config config = make_config(c.ty, kDefaultOptions);
        Mir mir(config);
        ASSERT_TRUE(mir.encode_instruction(mir::Load{G0, Loc::Param(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Save{G0, Loc::Mem(0)}));
        AssemblyInput input{config, {0, 1, 1, 0, 0}, {}, c.used, 0};
        ::testing::internal::CaptureStdout();
        auto app = Application::assemble(std::move(input), {}, std::move(mir));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        if (*c.error == 0) {
            EXPECT_TRUE(app) << app.error().message;
        } else {
            ASSERT_FALSE(app);
            EXPECT_EQ(app.error().message, c.error);
        }
    }
}

TEST(Applets, CallScalarWritesTheStatesAndReturnsTheFirstObservable) {
    auto model = read_cell_model(testing::kModelCases.front().json);
    ASSERT_TRUE(model);
    auto program = Program::from_cell_model(*model, make_config(CompilerType::Bytecode, kDefaultOptions));
    ASSERT_TRUE(program);
    auto app = Application::from_program(*program, {});
    ASSERT_TRUE(app);
    const testing::ModelCase& c = testing::kModelCases.front();
    std::copy(c.params.begin(), c.params.end(), app->params().begin());
    if (app->counts().obs > 0) {
        auto v = call_scalar(*app, c.states);
        ASSERT_TRUE(v) << v.error().message;
        testing::expect_close(*v, c.obs.front(), c.name);
    }
    std::vector<double> wrong(c.states.size() + 1, 0.0);
    EXPECT_FALSE(call_scalar(*app, wrong));
}

// --- the application file -------------------------------------------------------

// The applications the file must carry: every expression model and the
// Symbolica vertex kernels, compiled for the interpreter and for x86-64.
std::vector<std::pair<std::string, Application>> stored_applications() {
    std::vector<std::pair<std::string, Application>> out;
    for (const CompilerType ty : {CompilerType::Bytecode, CompilerType::Native}) {
        const Config config = make_config(ty, kDefaultOptions);
        for (const testing::ModelCase& c : testing::kModelCases) {
            auto model = read_cell_model(c.json);
            auto program = model ? Program::from_cell_model(*model, config) : Result<Program>(fail(model.error()));
            auto app = program ? Application::from_program(*program, {}) : Result<Application>(fail(program.error()));
            EXPECT_TRUE(app) << c.name;
            if (!app) continue;
            std::copy(c.states.begin(), c.states.end(), app->states().begin());
            std::copy(c.params.begin(), c.params.end(), app->params().begin());
            out.emplace_back(fmt::format("{} ({})", c.name, compiler_type_name(ty)), std::move(*app));
        }
        for (const testing::VertexCase& v : testing::kVertexCases) {
            auto app = read_symbolica_model(make_config(ty, kDefaultOptions | kOptDirect), v.listing, v.params.size());
            EXPECT_TRUE(app) << v.name << ": " << (app ? "" : app.error().message);
            if (!app) continue;
            std::copy(v.params.begin(), v.params.end(), app->params().begin());
            out.emplace_back(fmt::format("{} ({})", v.name, compiler_type_name(ty)), std::move(*app));
        }
    }
    return out;
}

std::vector<double> run_once(Application& app) {
    EXPECT_TRUE(app.run());
    return {app.memory().begin(), app.memory().end()};
}

TEST(ApplicationFile, SaveThenLoadReproducesOutputsBitForBit) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("jit_app_file_{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::size_t sealed = 0;
    for (auto& [name, app] : stored_applications()) {
        SCOPED_TRACE(name);
        auto image = write_application_image(app);
        ASSERT_TRUE(image) << image.error().message;
        auto back = read_application_image(*image, nullptr);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->config().packed(), app.config().packed());
        EXPECT_EQ(back->config().stack_limit, kDefaultStackLimit);
        EXPECT_EQ(back->program_constants().size(), app.program_constants().size());
        EXPECT_EQ(back->used_functions(), app.used_functions());
        EXPECT_EQ(back->mir().bytecode(), app.mir().bytecode());
        // A second image of the read application is the same bytes.
        auto again = write_application_image(*back);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *image);
        std::copy(app.memory().begin(), app.memory().end(), back->memory().begin());
        std::copy(app.params().begin(), app.params().end(), back->params().begin());
        expect_same_bits(run_once(*back), run_once(app), "interpreter");

        // Through a file: published whole, with mode 0644, no temporary left.
        const std::string path = (dir / "app.tnb").string();
        ASSERT_TRUE(save_application(app, path));
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        auto loaded = load_application(path, nullptr);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(*write_application_image(*loaded), *image);
        // The sealed forms of both agree on rows of parameters.
        if (app.config().ty == CompilerType::Native && app.counts().states == 0 && host_has_native()) {
            auto a = seal(std::move(app));
            auto b = seal(std::move(*loaded));
            ASSERT_EQ(a.has_value(), b.has_value());
            if (!a) continue;
            const std::size_t rows = 13, p = a->counts().params, o = a->counts().obs;
            std::mt19937_64 rng(11);
            std::uniform_real_distribution<double> u(-3.0, 3.0);
            std::vector<double> in(rows * p);
            for (double& v : in) v = u(rng);
            std::vector<double> out_a(rows * o), out_b(rows * o);
            ASSERT_TRUE(a->evaluate_rows(in, out_a, rows));
            ASSERT_TRUE(b->evaluate_rows(in, out_b, rows));
            expect_same_bits(out_b, out_a, "sealed rows");
            ++sealed;
        }
    }
    if (host_has_native()) {
        EXPECT_GT(sealed, 0u) << "no stored application was compared sealed";
    }
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != "app.tnb";
    EXPECT_EQ(entries, 0u) << "a temporary file was left beside the image";
    // A save that cannot be published fails and leaves nothing behind.
    EXPECT_FALSE(save_application(stored_applications().front().second, (dir / "missing" / "app.tnb").string()));
    EXPECT_FALSE(load_application((dir / "missing.tnb").string(), nullptr));
    std::filesystem::remove_all(dir);
}

// A used function's name takes one length byte in the image: 255 bytes are
// stored and read back, 256 refused by the writer.
TEST(ApplicationFile, UsedFunctionNamesBeyondTheirLengthByteAreRefused) {
    auto model = read_cell_model(testing::kModelCases.front().json);
    ASSERT_TRUE(model);
    for (const std::size_t length : {std::size_t{255}, std::size_t{256}}) {
        SCOPED_TRACE(length);
        auto program = Program::from_cell_model(*model, make_config(CompilerType::Bytecode, kDefaultOptions));
        ASSERT_TRUE(program);
        const std::string name(length, 'f');
        program->used_functions().insert(name);
        auto app = Application::from_program(*program, {});
        ASSERT_TRUE(app) << app.error().message;
        const auto image = write_application_image(*app);
        if (length == 255) {
            ASSERT_TRUE(image) << image.error().message;
            EXPECT_TRUE(read_application_image(*image, nullptr).value().used_functions().contains(name));
        } else {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().message,
                      "the function name \"" + name + "\" is longer than the 255 bytes an application file holds");
        }
    }
}

// An image put together field by field, so that each hostile case changes
// one field of an otherwise sound image.
struct ImageParts {
    std::uint64_t magic = kApplicationMagic, version = 3, compiled_magic = kCompiledProgramMagic;
    std::uint64_t config_magic = kConfigMagic;
    std::uint64_t packed = Config{}.packed();
    ProgramCounts counts{0, 2, 1, 0, 0};
    std::uint64_t program_magic = kProgramMagic, reserved = 0, stack_words = 4;
    std::vector<double> constants{0.0, 0.5};
    std::vector<std::string> names{"sin"};
    std::uint64_t flags = 1, mir_magic = kMirMagic;
    std::vector<mir::Instruction> code;
    std::vector<std::uint8_t> raw_code;  // appended after `code`
    std::vector<double> ir_constants{0.0, 0.5};
    std::vector<std::uint64_t> locs{(std::uint64_t{3} << 32) | 1};

    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out;
        auto w = [&](std::uint64_t v) {
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        for (std::uint64_t v : {magic, version, compiled_magic, config_magic, packed, counts.states, counts.params,
                                counts.obs, counts.diffs, counts.fifth, program_magic, reserved, stack_words})
            w(v);
        w(constants.size());
        for (double v : constants) w(std::bit_cast<std::uint64_t>(v));
        w(names.size());
        for (const std::string& n : names) {
            out.push_back(static_cast<std::uint8_t>(n.size()));
            out.insert(out.end(), n.begin(), n.end());
        }
        w(flags);
        w(mir_magic);
        Mir mir;
        for (const auto& ins : code) EXPECT_TRUE(mir.encode_instruction(ins));
        std::vector<std::uint8_t> bc = mir.bytecode();
        bc.insert(bc.end(), raw_code.begin(), raw_code.end());
        w(bc.size());
        out.insert(out.end(), bc.begin(), bc.end());
        w(ir_constants.size());
        for (double v : ir_constants) w(std::bit_cast<std::uint64_t>(v));
        w(locs.size());
        for (std::uint64_t v : locs) w(v);
        return out;
    }
};

std::vector<mir::Instruction> sound_code() {
    return {mir::Load{G0, Loc::Param(0)},
            mir::Load{G1, Loc::Param(1)},
            mir::LoadConst{G2, 1},
            mir::Binary{BinaryOp::Plus, G0, G0, G1},
            mir::Binary{BinaryOp::Plus, G0, G0, G2},
            mir::Label{"end"},
            mir::Save{G0, Loc::Mem(0)}};
}

ImageParts sound_image() {
    ImageParts p;
    p.code = sound_code();
    return p;
}

TEST(ApplicationFile, TheSoundImageOfTheHostileTableLoadsAndRuns) {
    auto app = read_application_image(sound_image().bytes(), nullptr);
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_EQ(app->mir().instruction_count(), 7u);
    EXPECT_TRUE(app->real_locs().contains(Loc::Param(1)));
    app->params()[0] = 2.0;
    app->params()[1] = 3.0;
    ASSERT_TRUE(app->run());
    EXPECT_EQ(app->observables()[0], 5.5);
    // Duplicate names merge; bytes after the last location are ignored.
    ImageParts p = sound_image();
    p.names = {"sin", "cos", "sin"};
    auto bytes = p.bytes();
    bytes.push_back(0xFF);
    auto dup = read_application_image(bytes, nullptr);
    ASSERT_TRUE(dup) << dup.error().message;
    EXPECT_EQ(dup->used_functions(), (std::set<std::string>{"cos", "sin"}));
    // The highest packed configuration and every location kind read back.
    p = sound_image();
    p.packed = 0x6ffffffffULL & ~std::uint64_t{kOptComplex} & ~std::uint64_t{kOptHuge};  // bytecode, all other options
    p.locs = {(std::uint64_t{1} << 32) | 5, (std::uint64_t{2} << 32) | 7, (std::uint64_t{3} << 32) | 5};
    auto all = read_application_image(p.bytes(), nullptr);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->config().ty, CompilerType::Bytecode);
    EXPECT_TRUE(all->real_locs().contains(Loc::Mem(5)));
    EXPECT_TRUE(all->real_locs().contains(Loc::Stack(7)));
    EXPECT_TRUE(all->real_locs().contains(Loc::Param(5)));
}

// The sound image over the interpreter (its bytes, and what they decode to,
// do not depend on the host's code generators).
ImageParts sound_bytecode_image() {
    ImageParts p = sound_image();
    p.packed = make_config(CompilerType::Bytecode, kDefaultOptions).packed();
    p.flags = 0;
    return p;
}

// The writer stores the image it read field by field as it was, and the
// file kept in the tree pins those bytes.
TEST(ApplicationFile, TheSoundImageIsWrittenBackByteForByte) {
    const auto bytes = sound_bytecode_image().bytes();
    auto app = read_application_image(bytes, nullptr);
    ASSERT_TRUE(app) << app.error().message;
    const auto written = write_application_image(*app);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, bytes);
    test_golden::expect_bytes_match_golden(*written, "tests/fixtures/records/jit_sound_application_image.hex");
}

// The images of the compiled applications for the interpreter, kept in the
// tree byte for byte: every field of the body and the byte code of
// finished programs (subroutines, loops, calls, complex lowering), as the
// compiler writes them. Images for native code are left out: their code
// flags follow the host's processor.
TEST(ApplicationFile, CompiledImagesAreTheRecordedBytes) {
    std::string table;
    std::set<std::vector<std::uint8_t>> seen;  // cases of one model share their image
    for (auto& [name, app] : stored_applications()) {
        if (app.config().ty != CompilerType::Bytecode) continue;
        const auto image = write_application_image(app);
        ASSERT_TRUE(image) << name << ": " << image.error().message;
        if (!seen.insert(*image).second) continue;
        table += fmt::format("{}: {} bytes\n", name, image->size());
        const std::span<const std::uint8_t> bytes(*image);
        for (std::size_t i = 0; i < bytes.size(); i += 32)
            table +=
                fmt::format("{:02x}\n", fmt::join(bytes.subspan(i, std::min<std::size_t>(32, bytes.size() - i)), ""));
        // What the reader makes of it is written back the same.
        auto back = read_application_image(*image, nullptr);
        ASSERT_TRUE(back) << name << ": " << back.error().message;
        EXPECT_EQ(write_application_image(*back).value(), *image) << name;
    }
    test_golden::expect_matches_golden(table, "tests/jit/compiler/golden/compiled_images.txt");
}

// What the reader makes of every cut and one-byte change of that image:
// which check fires first, and in which words.
TEST(ApplicationFile, EveryCutAndByteChangeOfTheSoundImage) {
    const std::string table =
        test_golden::outcome_table(sound_bytecode_image().bytes(), [](std::span<const std::uint8_t> bytes) {
            return test_golden::describe<Application>(read_application_image(bytes, nullptr), [](const Application& a) {
                return fmt::format("{} instructions", a.mir().instruction_count());
            });
        });
    test_golden::expect_matches_golden(table, "tests/jit/compiler/golden/sound_image_outcomes.txt");
}

TEST(ApplicationFile, EveryTruncationFailsToFillTheBuffer) {
    const auto bytes = sound_image().bytes();
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        auto app = read_application_image(std::span(bytes).first(n), nullptr);
        ASSERT_FALSE(app) << "cut at " << n;
        EXPECT_EQ(app.error().message, "failed to fill whole buffer") << "cut at " << n;
    }
}

TEST(ApplicationFile, HostileImagesAreRefusedBeforeAnyCodeIsBuilt) {
    struct Case {
        const char* name;
        void (*mutate)(ImageParts&);
        const char* error;  // the whole text, or its start when it ends in "…"
    };
    const Case cases[] = {
        {"application magic", [](ImageParts& p) { p.magic ^= 1; }, "invalid magic number (Application)"},
        {"version 2", [](ImageParts& p) { p.version = 2; }, "invalid tnb version"},
        {"version 4", [](ImageParts& p) { p.version = 4; }, "invalid tnb version"},
        {"compiled-program magic", [](ImageParts& p) { p.compiled_magic = 0; }, "invalid magic number (Program)"},
        {"configuration magic", [](ImageParts& p) { p.config_magic = 0; }, "invalid magic number (Config)"},
        {"compiler type 8", [](ImageParts& p) { p.packed = 0x800000000ULL; }, "invalid compiler type value."},
        {"program magic", [](ImageParts& p) { p.program_magic = 1; }, "invalid magic number (Program)"},
        {"IR magic", [](ImageParts& p) { p.mir_magic = 1; }, "invalid magic number (Mir)"},
        {"location kind 0", [](ImageParts& p) { p.locs = {5}; }, "invalid loc"},
        {"location kind 4", [](ImageParts& p) { p.locs = {(std::uint64_t{4} << 32) | 5}; }, "invalid loc"},
        {"broken UTF-8 in a name", [](ImageParts& p) { p.names = {"ab\xC3("}; },
         "invalid utf-8 sequence of 1 bytes from index 2"},
        {"name ending inside a sequence", [](ImageParts& p) { p.names = {"ab\xE2\x82"}; },
         "incomplete utf-8 byte sequence from index 2"},
        {"overlong form in a name", [](ImageParts& p) { p.names = {"\xE0\x80\x80"}; },
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"surrogate in a name", [](ImageParts& p) { p.names = {"a\xED\xA0\x80"}; },
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"code point above U+10FFFF in a name", [](ImageParts& p) { p.names = {"\xF4\x90\x80\x80"}; },
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"bad second byte at a name's end", [](ImageParts& p) { p.names = {"x\xF0\x80"}; },
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"bad third byte in a name", [](ImageParts& p) { p.names = {"\xF0\x90\x41\x80"}; },
         "invalid utf-8 sequence of 2 bytes from index 0"},
        {"undefined op code", [](ImageParts& p) { p.raw_code = {0x10}; }, "the byte code does not decode: …"},
        {"undefined unary operation", [](ImageParts& p) { p.raw_code = {0x54, 0x40, 0x40}; },
         "the byte code does not decode: …"},
        {"instruction cut short", [](ImageParts& p) { p.raw_code = {0x03, 0x40}; }, "the byte code does not decode: …"},
        // The byte code is decoded before the location entries are read.
        {"undecodable byte code before a bad location",
         [](ImageParts& p) {
             p.raw_code = {0x10};
             p.locs = {5};
         },
         "the byte code does not decode: …"},
        {"Stack beyond the frame", [](ImageParts& p) { p.code.insert(p.code.begin(), mir::Save{G0, Loc::Stack(4)}); },
         "instruction 0 …"},
        {"Stack far beyond the frame", [](ImageParts& p) { p.code.push_back(mir::Load{G0, Loc::Stack(0xFFFFFFFF)}); },
         "instruction 7 …"},
        {"Mem beyond the row", [](ImageParts& p) { p.code.push_back(mir::Save{G0, Loc::Mem(2)}); }, "instruction 7 …"},
        {"complex Mem across the row's end",
         [](ImageParts& p) { p.code.push_back(mir::SaveComplex{G0, G1, Loc::Mem(1)}); }, "instruction 7 …"},
        {"Param beyond the buffer", [](ImageParts& p) { p.code.push_back(mir::Load{G0, Loc::Param(3)}); },
         "instruction 7 …"},
        {"IfElse condition beyond the frame",
         [](ImageParts& p) { p.code.push_back(mir::IfElse{G0, G0, G1, Loc::Stack(9)}); }, "instruction 7 …"},
        {"call argument beyond the row",
         [](ImageParts& p) { p.code.push_back(mir::LoadArgs{false, false, {Loc::Mem(0), Loc::Mem(7)}}); },
         "instruction 7 …"},
        {"BinaryMem beyond the buffer",
         [](ImageParts& p) { p.code.push_back(mir::LoadMath{ArithOp::Times, G0, G0, Loc::Param(40)}); },
         "instruction 7 …"},
        {"constant beyond the table", [](ImageParts& p) { p.code.push_back(mir::LoadConst{G0, 2}); },
         "instruction 7 …"},
        {"jump to no label", [](ImageParts& p) { p.code.push_back(mir::Goto{"nowhere"}); }, "instruction 7 …"},
        {"branch to no label", [](ImageParts& p) { p.code.push_back(mir::BranchIf{true, G0, "elsewhere"}); },
         "instruction 7 …"},
        {"subroutine call to no label", [](ImageParts& p) { p.code.push_back(mir::Call{0, "nowhere"}); },
         "instruction 7 …"},
        {"branch to the frame's success label",
         [](ImageParts& p) { p.code.push_back(mir::BranchIf{true, G0, "@success"}); }, "instruction 7 …"},
        {"register beyond the pool", [](ImageParts& p) { p.code.push_back(mir::Mov{Reg::Gen(40), G0}); },
         "instruction 7 …"},
        {"compiler type arm", [](ImageParts& p) { p.packed = (std::uint64_t{4} << 32) | kDefaultOptions; },
         "the application was compiled for arm…"},
        {"compiler type riscv", [](ImageParts& p) { p.packed = (std::uint64_t{5} << 32) | kDefaultOptions; },
         "the application was compiled for riscv…"},
        {"memory row of 2^40 words", [](ImageParts& p) { p.counts.obs = std::uint64_t{1} << 40; },
         "the application's memory row …"},
        {"frame of 2^40 words", [](ImageParts& p) { p.stack_words = std::uint64_t{1} << 40; },
         "the application's frame is too large"},
        {"row and buffer far beyond a small image",
         [](ImageParts& p) {
             p.counts.states = p.counts.params = p.counts.obs = p.counts.diffs = std::uint64_t{1} << 26;
         },
         "the application's memory row, parameter buffer and frame …"},
        {"frame far beyond a small image", [](ImageParts& p) { p.stack_words = std::uint64_t{1} << 26; },
         "the application's memory row, parameter buffer and frame …"},
        // Stored complex IR names whole complex values: one word in its
        // stored form, a pair of words once lowered.
        {"complex Save across the row's end once lowered",
         [](ImageParts& p) {
             p.packed |= kOptComplex;
             p.code.back() = mir::Save{G0, Loc::Mem(1)};
         },
         "the lowered complex program: instruction …"},
        {"complex Load across the buffer's end once lowered",
         [](ImageParts& p) {
             p.packed |= kOptComplex;
             p.locs.clear();
             p.code[1] = mir::Load{G1, Loc::Param(2)};
         },
         "the lowered complex program: instruction …"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageParts p = sound_image();
        c.mutate(p);
        auto app = read_application_image(p.bytes(), nullptr);
        ASSERT_FALSE(app);
        if (c.error == nullptr) continue;
        std::string want = c.error;
        const std::string ellipsis = "…";
        if (want.ends_with(ellipsis)) {
            want.resize(want.size() - ellipsis.size());
            EXPECT_TRUE(app.error().message.starts_with(want)) << app.error().message;
        } else {
            EXPECT_EQ(app.error().message, want);
        }
    }
    // The sound image as a complex program lowers inside its row and buffer.
    {
        ImageParts p = sound_image();
        p.packed |= kOptComplex;
        auto app = read_application_image(p.bytes(), nullptr);
        ASSERT_TRUE(app) << app.error().message;
        EXPECT_TRUE(app->run());
    }
    // A "debug" image runs on the interpreter but has no code to seal.
    {
        ImageParts p = sound_image();
        p.packed = (std::uint64_t{7} << 32) | kDefaultOptions;
        auto app = read_application_image(p.bytes(), nullptr);
        ASSERT_TRUE(app) << app.error().message;
        EXPECT_TRUE(app->run());
        EXPECT_FALSE(seal(std::move(*app)));
    }
    // Huge pages asked for on a host that has none reserved.
    if (free_huge_pages() == 0) {
        ImageParts p = sound_image();
        p.packed |= kOptHuge;
        auto app = read_application_image(p.bytes(), nullptr);
        ASSERT_FALSE(app);
        EXPECT_TRUE(app.error().message.starts_with("Cannot allocate huge pages.")) << app.error().message;
    }
}

// Counts beside the IR are words of the image; what they size is bounded by
// the image's bytes plus a fixed allowance for declared, unused inputs.
TEST(ApplicationFile, CountsSizeNoMoreThanTheImageCanUse) {
    ImageParts p = sound_image();
    const std::uint64_t image_bytes = p.bytes().size();
    // Memory row (states + obs + diffs + 1), buffer (params + 1), frame.
    const std::uint64_t others = (p.counts.states + p.counts.obs + p.counts.diffs + 1) + 1 + p.stack_words;
    p.counts.params = (std::uint64_t{1} << 20) + image_bytes - others;
    auto at_limit = read_application_image(p.bytes(), nullptr);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->params().size(), p.counts.params + 1);
    at_limit->params()[0] = 2.0;
    at_limit->params()[1] = 3.0;
    ASSERT_TRUE(at_limit->run());
    EXPECT_EQ(at_limit->observables()[0], 5.5);
    ++p.counts.params;
    auto beyond = read_application_image(p.bytes(), nullptr);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message,
              fmt::format("the application's memory row, parameter buffer and frame ({} words) are more than its "
                          "image of {} bytes can use",
                          (std::uint64_t{1} << 20) + image_bytes + 1, image_bytes));
}

// A few hundred bytes whose every count is as large as one count may be:
// reading them must be refused without sizing gigabytes. Run in a child whose
// address space is capped below what the counts would allocate; the
// sanitizers reserve more than the cap by themselves.
TEST(ApplicationFile, HugeCountsInASmallImageAllocateNothingBig) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the address-space cap cannot be combined with the sanitizers";
#else
    ImageParts p = sound_image();
    p.counts.states = p.counts.params = p.counts.obs = p.counts.diffs = std::uint64_t{1} << 26;
    p.stack_words = std::uint64_t{1} << 26;
    const auto bytes = p.bytes();
    ASSERT_LT(bytes.size(), 512u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit cap{rlim_t{1} << 30, rlim_t{1} << 30};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
        // The child never returns into the test runner.
        try {
            const auto app = read_application_image(bytes, nullptr);
            if (app) ::_exit(2);
            std::fprintf(stderr, "%s\n", app.error().message.c_str());
            ::_exit(app.error().message.starts_with("the application's memory row, parameter buffer and frame") ? 0
                                                                                                                : 1);
        } catch (...) {
            ::_exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the reader died (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the image loaded; 1: another error; 3: no cap; 4: an allocation failed";
#endif
}

// Mutated images: random byte flips, cuts, and words of the fixed and
// variable fields set to edge values, over the hand-made image and every
// stored application. Run under the sanitizers, no mutation may read or
// write out of bounds or abort; one that still loads must run (or fail) on
// the interpreter and seal (or be refused) and evaluate rows without harm.
// A jump back to a label at or before it may loop for ever: sound code
// has such jumps (subroutine returns), so the harness only builds the code
// of a mutation that has one, without running it.
bool may_loop(const Mir& mir) {
    const auto program = decode_program(mir.bytecode());
    if (!program) return true;
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < program->size(); ++i)
        if (const auto* l = std::get_if<mir::Label>(&(*program)[i])) at.emplace(l->name, i);
    for (std::size_t i = 0; i < program->size(); ++i)
        if (const auto name = mir::target_name((*program)[i]);
            name && !std::holds_alternative<mir::Call>((*program)[i]))
            if (const auto it = at.find(*name); it == at.end() || it->second <= i) return true;
    return false;
}

void exercise_loaded(Application& app, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-4.0, 4.0);
    for (double& v : app.memory()) v = u(rng);
    for (double& v : app.params()) v = u(rng);
    const bool loops = may_loop(app.mir());
    if (!loops) (void)app.run();
    const std::size_t p = app.counts().params, o = app.counts().obs;
    if (p > 64 || o > 64) return;
    auto applet = make_applet(app);
    if (!applet || loops) return;
    const std::size_t rows = 9;
    std::vector<double> in(rows * p), out(rows * o, 0.0);
    for (double& v : in) v = u(rng);
    (void)applet->evaluate_rows(in, out, rows);
    (void)applet->evaluate_rows_parallel(in, out, rows);
}

TEST(ApplicationFile, MutatedImagesNeverReachOutOfBounds) {
    std::vector<std::vector<std::uint8_t>> seeds{sound_image().bytes()};
    {
        ImageParts p = sound_image();
        p.code = {mir::Load{G0, Loc::Param(0)},
                  mir::Save{G0, Loc::Stack(3)},
                  mir::Load{G1, Loc::Stack(3)},
                  mir::LoadArgs{false, false, {Loc::Param(1)}},
                  mir::Call{1, "sin"},
                  mir::SaveArgs{1, false, false},
                  mir::BranchIf{true, G1, "end"},
                  mir::LoadComplex{G2, G3, Loc::Param(1)},
                  mir::IfElse{G0, G1, G2, Loc::Stack(3)},
                  mir::Label{"end"},
                  mir::Save{G0, Loc::Mem(0)}};
        seeds.push_back(p.bytes());
    }
    for (auto& [name, app] : stored_applications())
        if (auto image = write_application_image(app)) seeds.push_back(std::move(*image));
    const std::uint64_t edges[] = {0,
                                   1,
                                   2,
                                   3,
                                   7,
                                   8,
                                   0xFF,
                                   0x100,
                                   0x7FFFFFFF,
                                   0x80000000,
                                   0xFFFFFFFF,
                                   std::uint64_t{1} << 32,
                                   std::uint64_t{1} << 40,
                                   0x7ffffffffULL,
                                   0x700000000ULL | kDefaultOptions,
                                   (std::uint64_t{4} << 32) | 0xFFFFFFFF,
                                   ~std::uint64_t{0},
                                   ~std::uint64_t{0} >> 1};
    std::mt19937_64 rng(2027);
    std::size_t loaded = 0, tried = 0;
    for (const auto& seed : seeds) {
        for (int round = 0; round < 160; ++round) {
            std::vector<std::uint8_t> bytes = seed;
            const int kind = round % 4;
            if (kind == 0) {  // flips of single bytes
                const int flips = 1 + static_cast<int>(rng() % 4);
                for (int f = 0; f < flips; ++f)
                    bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            } else if (kind == 1) {  // a whole word set to an edge value
                const std::size_t at = rng() % (bytes.size() - 7);
                const std::size_t aligned = rng() % 2 != 0 && at < 112 ? at / 8 * 8 : at;
                const std::uint64_t v = edges[rng() % std::size(edges)];
                for (int i = 0; i < 8; ++i)
                    bytes[aligned + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
            } else if (kind == 2) {  // bytes of the byte code region set to operation and operand bytes
                const std::size_t start = std::min<std::size_t>(bytes.size() - 1, 120);
                for (int f = 0; f < 3; ++f) {
                    const std::size_t at = start + rng() % (bytes.size() - start);
                    const std::uint8_t pick[] = {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D,
                                                 0x0E, 0x0F, 0x2C, 0x2F, 0x40, 0x4D, 0x7F, 0x80, 0x8F, 0xC0,
                                                 0xC4, 0xFF, 0x4F, 0x8F, 0xCF, 0x0F, 0x3F, 0x24, 0x28, 0x20};
                    bytes[at] = pick[rng() % std::size(pick)];
                }
            } else {  // a cut, then maybe a flip
                bytes.resize(rng() % bytes.size());
                if (!bytes.empty() && rng() % 2 != 0) bytes[rng() % bytes.size()] ^= 0x5A;
            }
            ++tried;
            auto app = read_application_image(bytes, nullptr);
            if (!app) {
                EXPECT_FALSE(app.error().message.empty());
                continue;
            }
            ++loaded;
            exercise_loaded(*app, rng);
        }
    }
    EXPECT_GT(loaded, 0u) << "no mutation loaded: the harness tests nothing past the reader's first checks";
    EXPECT_GT(tried, loaded);
}

}  // namespace
}  // namespace corvesta::jit
