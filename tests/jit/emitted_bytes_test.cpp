// The machine code of a fixed set of programs, in every form and entry of
// the three back ends, against a recorded digest per kernel
// (emitted_bytes.digests): a change to the code generators that is meant to
// leave the emitted bytes alone (a move of code between files, a new name
// for an encoding) is checked here byte for byte, on every processor, from
// this one host. The set holds the programs of the golden-byte and kernel
// tests: random programs in the builders' form through the IR passes,
// every unary and binary operation under register aliasing, the fused
// operations, complex arithmetic on register pairs and in the complex form,
// the expression models and vertex kernels, subroutines with argument
// lists, and a program calling itself. A refusal is part of the record.
//
// Function cells hold the addresses of the callees, which move from run to
// run: they are zeroed before the digest is taken.
//
//   CORVESTA_RECORD_EMITTED_BYTES=1  rewrites the digest file from this build
//   CORVESTA_DUMP_EMITTED_BYTES=dir  writes every kernel's bytes as hex to dir
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundations/digest.hpp"
#include "jit/compiler/allocator.hpp"
#include "jit/compiler/cell_model.hpp"
#include "jit/complex_lowering.hpp"
#include "jit/native_backend.hpp"
#include "jit/compiler/program.hpp"
#include "jit/compiler/symbolica.hpp"
#include "tests/jit/reference_cases.hpp"
#include "tests/support/jit/mixed_complex_program.hpp"
#include "tests/support/jit/native_rows.hpp"
#include "tests/support/jit/operation_programs.hpp"
#include "tests/support/jit/random_ir.hpp"
#include "tests/support/jit/shared_programs.hpp"
#include "tests/support/jit/subroutine_program.hpp"

namespace corvesta::jit {
namespace {

using testing::make_config;

// What a kernel is generated for.
enum class Target : std::uint8_t { X86_64, Aarch64, Riscv64 };

struct Variant {
    Target target;
    NativeForm form;
    EntryMode mode;
};

const char* target_name(Target t) {
    switch (t) {
        case Target::X86_64: return "x86-64";
        case Target::Aarch64: return "aarch64";
        case Target::Riscv64: return "riscv64";
    }
    return "?";
}

const char* mode_name(EntryMode m) {
    switch (m) {
        case EntryMode::Columns: return "columns";
        case EntryMode::Points: return "points";
        case EntryMode::Fast: return "fast";
        case EntryMode::Tile: return "tile";
        case EntryMode::TileAccumulate: return "tile-accumulate";
    }
    return "?";
}

Result<std::vector<std::uint8_t>> emit(const Variant& v, const Mir& mir, const NativeLayout& layout) {
    const NativeLayout fast_layout{layout.inputs, layout.outputs, 0, 0};
    const NativeLayout& used = v.mode == EntryMode::Fast ? fast_layout : layout;
    auto k = v.target == Target::X86_64    ? x86_kernel_code(mir, v.form, used, v.mode)
             : v.target == Target::Aarch64 ? a64_kernel_code(mir, v.form, used, v.mode)
                                           : rv64_kernel_code(mir, v.form, used, v.mode);
    if (!k) return fail(k.error());
    return std::move(k->code);
}

// The forms of a real program: every scalar and vector form of each back
// end in the entries it has. SSE code comes from programs built for it
// (its own IR passes), so it is listed apart.
std::vector<Variant> real_variants() {
    using F = NativeForm;
    using M = EntryMode;
    return {
        {Target::X86_64, F::Scalar, M::Columns},  {Target::X86_64, F::Scalar, M::Fast},
        {Target::X86_64, F::Scalar, M::Tile},     {Target::X86_64, F::Avx4, M::Columns},
        {Target::X86_64, F::Avx4, M::Points},     {Target::X86_64, F::Avx4, M::Tile},
        {Target::X86_64, F::Avx512, M::Columns},  {Target::X86_64, F::Avx512, M::Points},
        {Target::Aarch64, F::Scalar, M::Columns}, {Target::Aarch64, F::Scalar, M::Fast},
        {Target::Aarch64, F::Avx4, M::Columns},   {Target::Aarch64, F::Avx4, M::Points},
        {Target::Riscv64, F::Scalar, M::Columns}, {Target::Riscv64, F::Scalar, M::Fast},
    };
}
std::vector<Variant> sse_variants() {
    return {{Target::X86_64, NativeForm::Sse, EntryMode::Columns},
            {Target::X86_64, NativeForm::Sse, EntryMode::Fast},
            {Target::X86_64, NativeForm::Sse, EntryMode::Tile}};
}
std::vector<Variant> complex_variants() {
    return {{Target::X86_64, NativeForm::Complex, EntryMode::Columns},
            {Target::Aarch64, NativeForm::Complex, EntryMode::Columns}};
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    s.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) s += fmt::format("{:02x}", b);
    return s;
}

// Zeroes every eight-byte little-endian copy of a callee's address or
// environment word: the code around a cell is the record, not where the
// loader put the callee.
void zero_callee_words(std::vector<std::uint8_t>& code, const Mir& mir) {
    const auto program = decode_program(mir.bytecode());
    if (!program) return;
    std::vector<std::uint64_t> words;
    for (const mir::Instruction& ins : *program)
        if (const auto* call = std::get_if<mir::Call>(&ins))
            if (auto f = mir.find_function(call->name)) {
                if (f->entry != 0) words.push_back(f->entry);
                if (f->word3 != 0) words.push_back(f->word3);
            }
    for (std::uint64_t w : words)
        for (std::size_t i = 0; i + 8 <= code.size(); ++i) {
            std::uint64_t v = 0;
            for (int b = 7; b >= 0; --b) v = (v << 8) | code[i + static_cast<std::size_t>(b)];
            if (v == w) std::fill_n(code.begin() + static_cast<std::ptrdiff_t>(i), 8, std::uint8_t{0});
        }
}

class Recorder {
public:
    void add(const std::string& name, const Mir& mir, const NativeLayout& layout,
             const std::vector<Variant>& variants) {
        for (const Variant& v : variants) {
            const std::string key =
                fmt::format("{} {} {} {}", name, target_name(v.target), form_name(v.form), mode_name(v.mode));
            auto code = emit(v, mir, layout);
            if (!code) {
                lines_[key] = "refused " + code.error().message;
                continue;
            }
            zero_callee_words(*code, mir);
            lines_[key] = fmt::format("{} {}", code->size(), sha256_hex(*code).substr(0, 24));
            if (const char* dir = std::getenv("CORVESTA_DUMP_EMITTED_BYTES")) {
                std::string file = key;
                std::replace(file.begin(), file.end(), ' ', '.');
                std::replace(file.begin(), file.end(), '/', '_');
                std::ofstream(std::filesystem::path(dir) / (file + ".hex")) << hex(*code) << "\n";
            }
        }
    }
    [[nodiscard]] const std::map<std::string, std::string>& lines() const { return lines_; }

private:
    std::map<std::string, std::string> lines_;
};

Result<Application> model_application(const std::string& json, CompilerType ty, std::uint32_t options) {
    auto model = CORVESTA_TRY(read_cell_model(json));
    auto program = CORVESTA_TRY(Program::from_cell_model(model, make_config(ty, options)));
    return Application::from_program(program, {});
}

void add_application(Recorder& rec, const std::string& name, Application& app, bool sse) {
    const auto states = static_cast<std::uint32_t>(app.states().size());
    const auto rest = static_cast<std::uint32_t>(app.memory().size()) - states;
    const NativeLayout layout{states, rest, 0, static_cast<std::uint32_t>(app.params().size())};
    rec.add(name, app.mir(), layout, sse ? sse_variants() : real_variants());
    if (!sse && app.complex_source() != nullptr)
        rec.add(name + "/complex", *app.complex_source(), layout, complex_variants());
}

void random_programs(Recorder& rec) {
    const std::pair<const char*, std::uint32_t> settings[] = {
        {"plain", 0x200 | kOptCompact | kOptCse},
        {"fastmath", 0x200 | kOptCompact | kOptCse | kOptFastmath},
        {"level0", kOptFastmath},
    };
    for (std::uint64_t seed = 1; seed <= 30; ++seed)
        for (const auto& [setting, options] : settings)
            for (bool sse : {false, true}) {
                const std::string name = fmt::format("random/{}/{}{}", seed, setting, sse ? "/sse" : "");
                SCOPED_TRACE(name);
                testing::RandomIrShape shape;
                testing::RandomIr gen(seed, shape);
                Mir mir(make_config(sse ? CompilerType::AmdSse : CompilerType::Native, options));
                ASSERT_TRUE(gen.build(mir).has_value());
                const auto frame = compile_to_ir(mir, gen.constants());
                ASSERT_TRUE(frame.has_value()) << frame.error().message;
                const NativeLayout layout{shape.inputs, shape.outputs,
                                          std::max<std::uint32_t>(frame->count, gen.stack_slots()), shape.params};
                rec.add(name, mir, layout, sse ? sse_variants() : real_variants());
            }
}

// Each operation alone, destination on its source and apart, through the
// return and auxiliary registers; the fused operations; complex arithmetic
// on register pairs with the destinations on the operands (the programs the
// cross-built back ends run against the interpreter).
void single_operations(Recorder& rec) {
    std::vector<Variant> all = real_variants();
    for (const Variant& v : sse_variants()) all.push_back(v);
    for (const auto& p : testing::unary_operation_programs())
        rec.add(fmt::format("unary/{}/{}", p.op, p.variant), p.mir, p.layout, all);
    for (const auto& p : testing::binary_operation_programs())
        rec.add(fmt::format("binary/{}/{}", p.op, p.variant), p.mir, p.layout, all);
    for (const auto& p : testing::fused_operation_programs())
        rec.add(fmt::format("ternary/{}", p.op), p.mir, p.layout, all);
    for (const auto& p : testing::complex_pair_programs())
        rec.add(fmt::format("pair/{}/{}", p.op, p.variant), p.mir, p.layout, all);
}

// A complex program of every operation the complex form runs, with and
// without `parallel_mul`, and its lowering in the real forms.
void complex_programs(Recorder& rec) {
    using namespace mir;
    const auto [body, out] = testing::mixed_complex_program();
    for (bool parallel : {false, true}) {
        // The default options hold `parallel_mul`: cleared for the plain record.
        Mir m(make_config(CompilerType::Native,
                          (kDefaultOptions & ~kOptParallelMul) | kOptComplex | (parallel ? kOptParallelMul : 0)));
        m.constants() = {0.75};
        for (const Instruction& i : body) ASSERT_TRUE(m.encode_instruction(i).has_value());
        ASSERT_TRUE(m.encode_instruction(End{}).has_value());
        ASSERT_TRUE(m.rebuild_label_index().has_value());
        const std::string name = parallel ? "complex/mixed/parallel" : "complex/mixed";
        rec.add(name, m, {4, out - 4, 0, 2}, complex_variants());
        auto lowered = lower_complex(m, {});
        ASSERT_TRUE(lowered) << lowered.error().message;
        rec.add(name + "/lowered", *lowered, {4, out - 4, 0, 2}, real_variants());
    }
}

void model_programs(Recorder& rec) {
    for (const testing::ModelCase& c : testing::kModelCases)
        for (std::uint32_t options :
             {kDefaultOptions, kDefaultOptions & ~kOptFastmath, kDefaultOptions | kOptFastComplex})
            for (bool sse : {false, true}) {
                const std::string name = fmt::format("model/{}/{:x}{}", c.name, options, sse ? "/sse" : "");
                SCOPED_TRACE(name);
                auto app = model_application(c.json, sse ? CompilerType::AmdSse : CompilerType::Native, options);
                ASSERT_TRUE(app) << app.error().message;
                add_application(rec, name, *app, sse);
            }
    for (const testing::VertexCase& c : testing::kVertexCases)
        for (bool sse : {false, true}) {
            const std::string name = fmt::format("vertex/{}{}", c.name, sse ? "/sse" : "");
            SCOPED_TRACE(name);
            auto model = read_symbolica_listing(c.listing);
            ASSERT_TRUE(model);
            InstructionTranslator t(make_config(sse ? CompilerType::AmdSse : CompilerType::Native, kDefaultOptions));
            ASSERT_TRUE(t.translate(*model));
            t.set_param_count(c.params.size());
            auto app = t.compile_and_dump();
            ASSERT_TRUE(app) << app.error().message;
            const auto nparams = static_cast<std::uint32_t>(c.params.size());
            const auto mem = static_cast<std::uint32_t>(app->memory().size());
            rec.add(name + "/points", app->mir(), {0, mem, 0, nparams}, sse ? sse_variants() : real_variants());
            auto mir = testing::parameters_as_inputs(app->mir(), nparams);
            ASSERT_TRUE(mir) << mir.error().message;
            rec.add(name, *mir, {nparams, mem, 0, 1}, sse ? sse_variants() : real_variants());
        }
}

void call_programs(Recorder& rec) {
    for (bool param_leaves : {false, true})
        for (std::uint32_t level : {0x200u, 0x300u})
            for (bool sse : {false, true}) {
                const std::uint32_t options = (kDefaultOptions & ~kOptLevelMask) | level | kOptCompress;
                const std::string name =
                    fmt::format("compressed/{}/{:x}{}", param_leaves ? "param" : "mem", level, sse ? "/sse" : "");
                SCOPED_TRACE(name);
                auto app = model_application(testing::repeated_shape_model(param_leaves),
                                             sse ? CompilerType::AmdSse : CompilerType::Native, options);
                ASSERT_TRUE(app) << app.error().message;
                add_application(rec, name, *app, sse);
            }
    for (std::uint32_t n : {3u, 9u, 20u})
        for (bool indirect : {false, true}) {
            const auto p = testing::subroutine_program(make_config(CompilerType::Native, kDefaultOptions), n, indirect);
            std::vector<Variant> all = real_variants();
            for (const Variant& v : sse_variants()) all.push_back(v);
            rec.add(fmt::format("subroutine/{}/{}", n, indirect ? "indirect" : "direct"), p.with_calls, {n, 1, 0, 1},
                    all);
        }
    std::vector<Variant> all = real_variants();
    for (const Variant& v : sse_variants()) all.push_back(v);
    rec.add("self", testing::self_calling_program(make_config(CompilerType::Native, kDefaultOptions)), {0, 1, 0, 1},
            all);
}

std::filesystem::path digest_file() {
    const char* root = std::getenv("CORVESTA_SOURCE_DIR");
    return std::filesystem::path(root != nullptr ? root : ".") / "tests/jit/emitted_bytes.digests";
}

TEST(EmittedBytes, EveryKernelOfTheFixedSetMatchesItsRecordedDigest) {
    Recorder rec;
    random_programs(rec);
    single_operations(rec);
    complex_programs(rec);
    model_programs(rec);
    call_programs(rec);
    if (::testing::Test::HasFailure()) return;
    // Most of the set must build: a record of refusals checks nothing.
    const auto built = std::count_if(rec.lines().begin(), rec.lines().end(),
                                     [](const auto& l) { return !l.second.starts_with("refused"); });
    EXPECT_GT(built, 2000);
    if (std::getenv("CORVESTA_RECORD_EMITTED_BYTES") != nullptr) {
        std::ofstream out(digest_file());
        for (const auto& [key, value] : rec.lines()) out << key << " " << value << "\n";
        ASSERT_TRUE(out.good()) << digest_file();
        GTEST_SKIP() << "recorded " << rec.lines().size() << " kernels into " << digest_file();
    }
    std::ifstream in(digest_file());
    ASSERT_TRUE(in.good()) << "no digest file at " << digest_file();
    std::map<std::string, std::string> recorded;
    for (std::string line; std::getline(in, line);) {
        // key: four words; the rest is the size and digest, or the refusal.
        std::size_t at = 0;
        for (int w = 0; w < 4 && at != std::string::npos; ++w) at = line.find(' ', at + (w == 0 ? 0 : 1));
        ASSERT_NE(at, std::string::npos) << "malformed line: " << line;
        recorded[line.substr(0, at)] = line.substr(at + 1);
    }
    int differences = 0;
    for (const auto& [key, value] : rec.lines()) {
        const auto it = recorded.find(key);
        const std::string want = it == recorded.end() ? "(not recorded)" : it->second;
        if (want != value && ++differences <= 40) ADD_FAILURE() << key << ": recorded " << want << ", now " << value;
    }
    for (const auto& [key, value] : recorded)
        if (!rec.lines().contains(key) && ++differences <= 40) ADD_FAILURE() << key << ": recorded but not built";
    EXPECT_EQ(differences, 0) << "kernels whose bytes changed";
}

}  // namespace
}  // namespace corvesta::jit
