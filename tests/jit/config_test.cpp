// The JIT configuration: compiler-type texts, the TOML file and its chains,
// the text form, and the file `write_toml` writes read back by Python's
// tomllib.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jit/config.hpp"
#include "jit/defuns.hpp"

namespace corvesta::jit {
namespace {

namespace fs = std::filesystem;

// Checks how a JIT configuration is built from a type text, a packed word, TOML files or the
// environment, and how it is written out again as text or TOML. The cases are mostly tables: a
// loop writes a file into one scratch directory, reads it through the code under test and compares
// type, option word and stack limit, or the error message. Where the effective settings depend on
// the host processor, the expected values are chosen from its detected features. The files stay on
// disk between runs, and the environment test also changes the process's current directory and a
// variable, so names and clean-up order matter.
fs::path scratch_dir() {
    const char* root = std::getenv("CORVESTA_TEST_TMP");
    fs::path dir = fs::path(root != nullptr ? root : "/tmp") / "jit_config_test";
    // Succeeds when the directory is already there, so the helpers can call this as often as they
    // like.
    fs::create_directories(dir);
    return dir;
}

// Returns the path as text, ready to be passed to the reader or placed in another file's `ty`. An
// existing file of that name is replaced, so two files that must exist together need different
// names.
std::string write_file(const std::string& name, const std::string& text) {
    const fs::path p = scratch_dir() / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned. Binary mode keeps the bytes as given, which the tests
    // of error columns and of a non-UTF-8 byte rely on.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
}

TEST(JitConfig, CompilerTypeTexts) {
    struct Case {
        const char* text;
        CompilerType ty;
    };
    const Case names[] = {{"bytecode", CompilerType::Bytecode}, {"native", CompilerType::Native},
                          {"amd", CompilerType::Amd},           {"amd-avx", CompilerType::AmdAvx},
                          {"amd-sse", CompilerType::AmdSse},    {"arm", CompilerType::Arm},
                          {"riscv", CompilerType::Riscv},       {"debug", CompilerType::Debug}};
    for (const Case& c : names) {
        // The option word passed in must come back unchanged, while the stack limit and the
        // function set start at their defaults.
        const Config config = parse_compiler_type(c.text, 0x1234).value();
        EXPECT_EQ(config.ty, c.ty) << c.text;
        EXPECT_EQ(config.options, 0x1234u);
        EXPECT_EQ(config.stack_limit, kDefaultStackLimit);
        EXPECT_EQ(config.defuns, nullptr);
        EXPECT_EQ(compiler_type_name(c.ty), c.text);
    }
    // Matching is exact: a capital letter, a trailing space or the empty text is refused. "toml"
    // and "x.tom" do not end in ".toml", so they are not taken as paths either.
    for (const char* bad : {"Native", "amd ", "", "toml", "x.tom"})
        EXPECT_EQ(parse_compiler_type(bad, 0).error().message, "invalid ty") << bad;
    // ".toml" alone is a path (one that does not exist here).
    EXPECT_NE(parse_compiler_type(".toml", 0).error().message, "invalid ty");
}

TEST(JitConfig, PackedForm) {
    // These numbers are part of the packed form, so changing one would change the meaning of
    // packed values that already exist.
    const std::pair<CompilerType, std::uint64_t> codes[] = {
        {CompilerType::Native, 0}, {CompilerType::Amd, 1},   {CompilerType::AmdAvx, 2},   {CompilerType::AmdSse, 3},
        {CompilerType::Arm, 4},    {CompilerType::Riscv, 5}, {CompilerType::Bytecode, 6}, {CompilerType::Debug, 7}};
    for (const auto& [ty, code] : codes) {
        Config c;
        c.ty = ty;
        c.options = 0xDEADBEEF;
        c.stack_limit = 5000000;
        // The type code sits above bit 32 and the options fill the low 32 bits. For Amd, code 1,
        // the result is 0x1DEADBEEF.
        EXPECT_EQ(c.packed(), (code << 32) | 0xDEADBEEF);
        const Config back = Config::from_packed(c.packed());
        EXPECT_EQ(back.ty, ty);
        EXPECT_EQ(back.options, 0xDEADBEEFu);
        // The packed word has no room for the stack limit: the 5000000 set above is lost and
        // unpacking gives the default.
        EXPECT_EQ(back.stack_limit, kDefaultStackLimit);
    }
}

TEST(JitConfig, DefaultsAndTextForm) {
    const Config c;
    EXPECT_EQ(c.ty, CompilerType::Native);
    // The option word is the same on every processor; what the processor lacks is left out when
    // the text is made, as the two branches below show.
    EXPECT_EQ(c.options, 0xA0924Du);
    // The SIMD forms and fused code need FMA3 beside AVX: a processor with
    // AVX alone gets neither.
    if (processor_features().fma && !processor_features().avx512f) {
        // On a processor with both FMA3 and AVX-512F neither branch runs, because this text is
        // expected only without the 512-bit form.
        EXPECT_EQ(
            c.to_text(),
            "Config {simd, cse, fastmath, symbolica, compact, fast_complex, parallel_mul, opt_level = 2, stack limit = 1048576}");
    }
    if (!processor_features().fma) {
        EXPECT_EQ(c.to_text(), "Config {cse, symbolica, compact, parallel_mul, opt_level = 2, stack limit = 1048576}");
    }
    Config arm = c;
    // With Arm as the type the text does not depend on the host, so this comparison needs no
    // feature check.
    arm.ty = CompilerType::Arm;
    // Turns on all 32 bits but the 512-bit SIMD one. The level bits are then all set too and print
    // as 15, and the direct-arena bits are set without appearing in the text.
    arm.options = 0xFFFFFFFF & ~kOptEnableSimd512;
    EXPECT_EQ(
        arm.to_text(),
        "Config {simd, threads, cse, fastmath, complex, symbolica, simd_branch, compact, compress, direct, fast_complex, huge, "
        "parallel_mul, debug_bytecode, debug_scalar, debug_simd, debug_stats, debug_topology, debug_instructions, debug_lock, "
        "opt_level = 15, stack limit = 1048576}");
}

TEST(JitConfig, OptimisationLevels) {
    const bool avx = processor_features().avx;
    struct Case {
        CompilerType ty;
        std::uint32_t level;
        std::uint32_t expected;
    };
    // Level 3 is lowered to 2 for the SSE type, and for Amd and Native on a host without AVX; Arm,
    // Riscv and Bytecode keep it. The level 1 rows show that this is an upper bound and that lower
    // levels pass through.
    const Case cases[] = {
        {CompilerType::Amd, 3, avx ? 3u : 2u},
        {CompilerType::Native, 3, avx ? 3u : 2u},
        {CompilerType::Arm, 3, 3},
        {CompilerType::Riscv, 3, 3},
        {CompilerType::Bytecode, 3, 3},
        {CompilerType::AmdSse, 3, 2},
        {CompilerType::AmdSse, 1, 1},
        {CompilerType::Arm, 1, 1},
    };
    for (const Case& c : cases) {
        Config config;
        config.ty = c.ty;
        // Replaces the whole option word, so the level is the one thing set: level 3 becomes
        // 0x300.
        config.options = c.level << kOptLevelShift;
        EXPECT_EQ(config.opt_level(), c.expected) << compiler_type_name(c.ty);
    }
    Config sse;
    sse.ty = CompilerType::AmdSse;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sse.effective_compiler_type(), CompilerType::AmdSse);
    // The warning is printed by the call itself, so the capture has to start before it. Reading
    // the captured text also ends the capture, which must happen before the Arm half starts its
    // own.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "warning: fallback to SSE instructions is deprecated and will be removed in a future version.\n"
              "warning (cont.): the minimum x86-64 profile will be raised to x86-64-v3.\n");
    Config arm;
    arm.ty = CompilerType::Arm;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(arm.effective_compiler_type(), CompilerType::Arm);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(JitConfig, ConfigurationFiles) {
    struct Case {
        const char* name;
        std::string text;
        // The option word handed to the reader by its caller, as opposed to `options` below, which
        // is the word expected back.
        std::uint32_t caller;
        CompilerType ty;
        std::uint32_t options;
        std::uint64_t stack_limit;
    };
    // Three rules are easiest to see in numbers. A caller's 0xFFFF comes back as 0x60, so just two
    // of its bits survive. A stack limit of 4096 is raised to the default 1048576, while 2000000
    // is kept. Level 19 is 10011 in binary, and its low four bits give 3, stored as 0x300.
    const Case cases[] = {
        {"only ty", "ty = \"amd\"\n", 0x20, CompilerType::Amd, 0x20, kDefaultStackLimit},
        {"caller's other bits are dropped", "ty = \"arm\"\n", 0xFFFF, CompilerType::Arm, 0x60, kDefaultStackLimit},
        {"small stack limit", "ty = \"riscv\"\n[options]\nstack_limit = 4096\n", 0, CompilerType::Riscv, 0,
         kDefaultStackLimit},
        {"large stack limit", "ty = \"riscv\"\n[options]\nstack_limit = 2000000\n", 0, CompilerType::Riscv, 0, 2000000},
        {"complex cannot be cleared", "ty = \"bytecode\"\n[options]\ncomplex = false\n", 0x20, CompilerType::Bytecode,
         0x20, kDefaultStackLimit},
        {"unknown keys and tables ignored",
         "ty = \"bytecode\"\nzzz = [1, {a = 2}]\n[options]\nbogus = \"x\"\ncse = true\n[other]\nq = 1\n", 0,
         CompilerType::Bytecode, kOptCse, kDefaultStackLimit},
        {"level 3", "ty = \"bytecode\"\n[options]\nopt_level = 3\n", 0, CompilerType::Bytecode, 0x300,
         kDefaultStackLimit},
        {"level 19 keeps its low bits", "ty = \"bytecode\"\n[options]\nopt_level = 19\n", 0, CompilerType::Bytecode,
         0x300, kDefaultStackLimit},
        {"every option",
         "ty = \"native\"\n[options]\nuse_simd = true\nenable_simd512 = true\nuse_threads = true\ncse = true\nfastmath = true\n"
         "complex = true\nsymbolica = true\nsimd_branch = true\ncompact = true\ncompress = true\ndirect = true\nfast_complex = true\n"
         "huge = true\nparallel_mul = true\ndirect_arena = true\ndirect_arena_identity_output = true\nopt_level = 15\n"
         "[debug]\nbytecode = true\nscalar = true\nsimd = true\nstats = true\ntopology = true\nlock = true\ninstructions = true\n",
         0, CompilerType::Native, 0x31FFFFFF, kDefaultStackLimit},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file("case" + std::to_string(n++) + ".toml", c.text);
        const auto config = Config::from_toml(path, c.caller);
        // A fatal check, because the lines below dereference the result.
        ASSERT_TRUE(config.has_value()) << config.error().message;
        EXPECT_EQ(config->ty, c.ty);
        EXPECT_EQ(config->options, c.options);
        EXPECT_EQ(config->stack_limit, c.stack_limit);
        // Through a compiler-type text the same file gives the same configuration.
        const auto same = parse_compiler_type(path, c.caller);
        // The path ends in ".toml", which is what makes the type parser open it as a file instead
        // of looking it up as a name.
        ASSERT_TRUE(same.has_value());
        EXPECT_EQ(same->options, c.options);
    }
}

TEST(JitConfig, RefusedFiles) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // Lines and columns count from 1 and point at the value, not the key: in `opt_level = 256` the
    // digit 2 is the 13th character. An empty file has no `ty` and gets the same message as an
    // unknown one. The upper bound for the stack limit is the largest signed 64-bit integer.
    const Case cases[] = {
        {"empty file", "", "invalid ty"},
        {"unknown type", "ty = \"x86\"\n", "invalid ty"},
        {"level out of range", "ty = \"amd\"\n[options]\nopt_level = 256\n",
         "invalid value 256 for `opt_level`, expected 0 to 255 at line 3 column 13"},
        {"negative stack limit", "ty = \"amd\"\n[options]\nstack_limit = -1\n",
         "invalid value -1 for `stack_limit`, expected 0 to 9223372036854775807 at line 3 column 15"},
        {"wrong type", "ty = \"amd\"\n[options]\ncse = 1\n",
         "invalid type for `cse`, expected a boolean at line 3 column 7"},
        {"ty not a string", "ty = 3\n", "invalid type for `ty`, expected a string at line 1 column 6"},
        {"options not a table", "ty = \"amd\"\noptions = 1\n",
         "invalid type for `options`, expected a table at line 2 column 11"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file("bad" + std::to_string(n++) + ".toml", c.text);
        const auto config = Config::from_toml(path, 0);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().message, c.message);
    }
    // A key given twice and text that is not TOML are refused by the reader,
    // with its position.
    for (const char* text :
         {"ty = \"amd\"\nty = \"arm\"\n", "ty = [\n", "ty = \"amd\"\n[options]\ncse = true\ncse = false\n"}) {
        // The same file name is reused on purpose: it is overwritten and read again before the
        // next text is written.
        const auto config = Config::from_toml(write_file("syntax.toml", text), 0);
        ASSERT_FALSE(config.has_value()) << text;
        EXPECT_NE(config.error().message.find(" at line "), std::string::npos) << config.error().message;
    }
    // No test may create a file of this name, since the scratch directory is kept from one run to
    // the next.
    const auto missing = Config::from_toml((scratch_dir() / "absent.toml").string(), 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("could not read"), std::string::npos);
    // A `ty` with a zero byte names no file: it is not cut at that byte to
    // read another one.
    const std::string cut = write_file("cut", "ty = \"arm\"\n");
    const auto nul = Config::from_toml(write_file("nul.toml", "ty = \"" + cut + "\\u0000.toml\"\n"), 0);
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().message, "file name contained an unexpected NUL byte");
    const auto not_utf8 = Config::from_toml(write_file("latin1.toml", "ty = \"amd\xE9\"\n"), 0);
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_NE(not_utf8.error().message.find("is not valid UTF-8"), std::string::npos);
}

TEST(JitConfig, FileChains) {
    // A names B; B locks its optimisation options; A's debug table and lock win.
    const std::string b = write_file("chain_b.toml",
                                     "ty = \"arm\"\n[options]\nuse_threads = true\ncse = true\nopt_level = 3\n"
                                     "[debug]\nlock = true\nstats = true\n");
    const std::string a =
        write_file("chain_a.toml", "ty = \"" + b +
                                       "\"\n[options]\nuse_threads = false\ncomplex = true\nopt_level = 1\n"
                                       "stack_limit = 3000000\n[debug]\nbytecode = true\n");
    const Config c = Config::from_toml(a, 0).value();
    EXPECT_EQ(c.ty, CompilerType::Arm);
    // Threads, cse and level 3 come from B, whose lock makes A's `use_threads = false` and
    // `opt_level = 1` count for nothing. A's `complex` and stack limit still get through. B's
    // `stats` and `lock` are missing because A has a debug table of its own, which sets just
    // `bytecode`.
    EXPECT_EQ(c.options, kOptUseThreads | kOptCse | 0x300 | kOptComplex | kOptDebugBytecode);
    EXPECT_EQ(c.stack_limit, 3000000u);

    // A file that names itself, or a cycle of files, is refused.
    const std::string self = (scratch_dir() / "self.toml").string();
    write_file("self.toml", "ty = \"" + self + "\"\n");
    EXPECT_EQ(Config::from_toml(self, 0).error().message,
              "configuration file " + self + " names itself through its `ty` chain");
    const std::string x = (scratch_dir() / "cycle_x.toml").string(), y = (scratch_dir() / "cycle_y.toml").string();
    write_file("cycle_x.toml", "ty = \"" + y + "\"\n");
    // The cycle is closed through a relative path built from the current directory, so the first
    // file comes back under a different spelling from the one passed in.
    write_file("cycle_y.toml", "ty = \"./" + fs::relative(x, fs::current_path()).string() + "\"\n");
    EXPECT_NE(Config::from_toml(x, 0).error().message.find("names itself"), std::string::npos);

    // A chain deeper than the limit is refused; one at the limit is read.
    std::string next = write_file("deep_0.toml", "ty = \"bytecode\"\n[options]\ncse = true\n");
    // With the limit of 8, the loop adds deep_1 to deep_7 on top of deep_0, so `next` ends as the
    // outermost of exactly 8 files. The file deep_top is then the ninth.
    for (int i = 1; i < kMaxConfigChainDepth; ++i)
        next = write_file("deep_" + std::to_string(i) + ".toml", "ty = \"" + next + "\"\n[options]\ncse = true\n");
    EXPECT_TRUE(Config::from_toml(next, 0).has_value());
    const std::string too_deep = write_file("deep_top.toml", "ty = \"" + next + "\"\n");
    EXPECT_NE(Config::from_toml(too_deep, 0).error().message.find("more than 8 files deep"), std::string::npos);
}

// The current directory and TARNEX_TOML belong to the whole process, so later tests would see
// whatever is left changed here.
TEST(JitConfig, EnvironmentIsReadOnlyOnRequest) {
    const fs::path dir = scratch_dir() / "env";
    fs::create_directories(dir);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    ::unsetenv("TARNEX_TOML");
    // Clears a file that an interrupted earlier run may have left; removing a missing file is not
    // an error. Without this the check for defaults could read old settings.
    fs::remove("tarnex.toml");
    EXPECT_EQ(Config::from_env().value().options, kDefaultOptions);
    std::ofstream("tarnex.toml") << "ty = \"riscv\"\n[options]\ncse = true\n";
    // A stray file steers only the explicit environment road.
    EXPECT_EQ(Config::from_env().value().ty, CompilerType::Riscv);
    // Constructing a configuration directly ignores the tarnex.toml that now lies in the current
    // directory.
    EXPECT_EQ(Config{}.ty, CompilerType::Native);
    const std::string named = write_file("named.toml", "ty = \"arm\"\n");
    ::setenv("TARNEX_TOML", named.c_str(), 1);
    // tarnex.toml still exists and says riscv, so getting Arm shows that the file named by the
    // variable takes precedence.
    EXPECT_EQ(Config::from_env().value().ty, CompilerType::Arm);
    ::setenv("TARNEX_TOML", write_file("broken.toml", "ty = [").c_str(), 1);
    // A broken named file is reported as an error; the reader does not fall back to the valid
    // tarnex.toml beside it.
    EXPECT_FALSE(Config::from_env().has_value());
    ::unsetenv("TARNEX_TOML");
    fs::remove("tarnex.toml");
    fs::current_path(old_cwd);
}

TEST(JitConfig, InnerApplications) {
    struct Case {
        const char* name;
        std::uint32_t main_options;
        // The first value holds the inner function's options and the last its number of outputs.
        InnerAppInfo inner;
        std::string message;  // empty: accepted
    };
    const std::uint32_t real_nosimd = 0, cplx = kOptComplex;
    // The "complex inner" row also has two outputs under a real main program, yet the message
    // expected is the one about complex against real. Two outputs are refused for a real pair and
    // accepted when both sides are complex.
    const Case cases[] = {
        {"agreeing", real_nosimd, {0, 1, 1}, ""},
        {"complex inner",
         real_nosimd,
         {kOptComplex, 1, 2},
         "Inner app g is defined as complex, whereas the main app is real."},
        {"real inner", cplx, {0, 1, 1}, "Inner app g is defined as real, whereas the main app is complex."},
        {"two real outputs", real_nosimd, {0, 1, 2}, "Inner app g should have only one output."},
        {"complex with two outputs", cplx, {kOptComplex, 1, 2}, ""},
        {"SIMD main, scalar inner", kOptUseSimd, {0, 5, 1}, "Inner app g should use SIMD since the main app does."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = std::make_shared<Defuns>();
        Func f;
        f.kind = FuncKind::InnerApp;
        f.inner = c.inner;
        set->insert("g", f);
        Config config;
        // A fixed Arm type keeps the SIMD row independent of the vector features of the host.
        config.ty = CompilerType::Arm;
        config.options = c.main_options;
        // Attaching the set succeeds even for the mismatched rows; the disagreement is reported
        // later, by check_inner_apps.
        ASSERT_TRUE(config.set_defuns(set).has_value());
        const Status s = config.check_inner_apps();
        if (c.message.empty()) EXPECT_TRUE(s.has_value()) << s.error().message;
        else EXPECT_EQ(s.error().message, c.message);
        // The name is recognised as internal in the refused rows as well, so this lookup does not
        // depend on the outcome of the check.
        EXPECT_TRUE(is_internal_callee(config, "g"));
        EXPECT_TRUE(is_internal_subroutine(config, "g"));
    }
}

// Runs a Python script through the shell and returns what it printed. The script is wrapped in
// single quotes, so neither it nor a path inside it may contain one; Python strings in it use
// double quotes. Error output is merged in, so a failing script shows up as a text mismatch. If
// the pipe cannot be opened the result is empty.
std::string run_python(const std::string& script) {
    std::FILE* pipe = ::popen(("python3 -c '" + script + "' 2>&1").c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    // A longer line arrives in pieces of up to 511 characters and is joined again in `out`.
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ::pclose(pipe);
    return out;
}

// What write_toml writes reads back through Python's tomllib and through our
// own reader to the same values.
TEST(JitConfig, WrittenFileReadsBackThroughTomllib) {
    struct Case {
        CompilerType ty;
        std::uint32_t options;
        std::uint64_t stack_limit;
    };
    const Case cases[] = {
        {CompilerType::Native, kDefaultOptions, kDefaultStackLimit},
        {CompilerType::Arm, 0x31FFFFFF, 5000000},
        {CompilerType::Bytecode, kOptUseSimd | kOptFastmath | kOptComplex | 0x200, kDefaultStackLimit},
        {CompilerType::Riscv, 0, 1u << 30},
    };
    // Anything but the printed 1, such as an import error or a missing interpreter, skips the test
    // instead of failing it.
    if (run_python("import tomllib; print(1)") != "1\n") GTEST_SKIP() << "python3 with tomllib is not available";
    int n = 0;
    for (const Case& c : cases) {
        Config config;
        config.ty = c.ty;
        config.options = c.options;
        config.stack_limit = c.stack_limit;
        const std::string path = (scratch_dir() / ("written" + std::to_string(n++) + ".toml")).string();
        config.write_toml(path);
        // Sorting the items makes the output independent of the order of keys in the file, and
        // json.dumps prints booleans in lower case, as the expected text does.
        const std::string dumped = run_python(
            "import tomllib, json; d = tomllib.load(open(\"" + path +
            "\", \"rb\")); print(json.dumps([d[\"ty\"], sorted(d[\"options\"].items()), sorted(d[\"debug\"].items())]))");
        const bool simd = config.simd_capable();
        auto b = [](bool v) { return v ? "true" : "false"; };
        // Gives the raw option bit. It serves the keys that are written as they were set, without
        // regard to what the processor can do.
        auto bit = [&](std::uint32_t m) { return b((c.options & m) != 0); };
        // The arguments must follow the alphabetical order of the keys. SIMD, SIMD branches and
        // fast complex count as true just when the configuration is also SIMD-capable; `fastmath`
        // and `opt_level` use the effective values. `direct_arena_identity_output` is a fixed
        // true, even for the Riscv row whose option word is 0.
        const std::string expected = fmt::format(
            "[\"{}\", [[\"compact\", {}], [\"complex\", {}], [\"compress\", {}], [\"cse\", {}], [\"direct\", {}], "
            "[\"direct_arena\", {}], [\"direct_arena_identity_output\", true], [\"enable_simd512\", {}], [\"fast_complex\", {}], "
            "[\"fastmath\", {}], [\"huge\", {}], [\"opt_level\", {}], [\"parallel_mul\", {}], [\"simd_branch\", {}], "
            "[\"stack_limit\", {}], [\"symbolica\", {}], [\"use_simd\", {}], [\"use_threads\", {}]], "
            "[[\"bytecode\", {}], [\"instructions\", {}], [\"lock\", {}], [\"scalar\", {}], [\"simd\", {}], [\"stats\", {}], "
            "[\"topology\", {}]]]\n",
            compiler_type_name(c.ty), bit(kOptCompact), bit(kOptComplex), bit(kOptCompress), bit(kOptCse),
            bit(kOptDirect), bit(kOptDirectArena), bit(kOptEnableSimd512), b((c.options & kOptFastComplex) && simd),
            b(config.fma_target()), bit(kOptHuge), config.opt_level(), bit(kOptParallelMul),
            b((c.options & kOptSimdBranch) && simd), c.stack_limit, bit(kOptSymbolica),
            b((c.options & kOptUseSimd) && simd), bit(kOptUseThreads), bit(kOptDebugBytecode),
            bit(kOptDebugInstructions), bit(kOptDebugLock), bit(kOptDebugScalar), bit(kOptDebugSimd),
            bit(kOptDebugStats), bit(kOptDebugTopology));
        EXPECT_EQ(dumped, expected);

        // Our reader gives the same type, stack limit and effective options.
        const Config back = Config::from_toml(path, 0).value();
        EXPECT_EQ(back.ty, c.ty);
        EXPECT_EQ(back.stack_limit, c.stack_limit);
        EXPECT_EQ(back.opt_level(), config.opt_level());
        // Compares the effective text and not the raw option words, which may differ after the
        // trip: the Riscv row starts from 0 and comes back with the identity-output bit set.
        EXPECT_EQ(back.to_text(), config.to_text());
        EXPECT_TRUE(back.options & kOptDirectArenaIdentityOutput);
    }
    // The default configuration's text, line by line, on a processor with
    // AVX and FMA3.
    if (processor_features().fma) {
        // `ty` has to stand before the first table header, since in TOML a key after `[options]`
        // would belong to that table. Unlike the sorted comparison above, this one also fixes the
        // order in which the keys are written.
        EXPECT_EQ(
            Config{}.toml_text(),
            "ty = \"native\"\n\n[options]\nuse_simd = true\nenable_simd512 = false\nuse_threads = false\ncse = true\n"
            "fastmath = true\ncomplex = false\nsymbolica = true\nsimd_branch = false\ncompact = true\ncompress = false\n"
            "direct = false\nfast_complex = true\nhuge = false\nparallel_mul = true\ndirect_arena = false\n"
            "direct_arena_identity_output = true\nopt_level = 2\nstack_limit = 1048576\n\n[debug]\nbytecode = false\n"
            "scalar = false\nsimd = false\nstats = false\ntopology = false\nlock = false\ninstructions = false\n");
    }
}

}  // namespace
}  // namespace corvesta::jit
