// Rows per second of the x86-64 kernels in each form the host runs, beside
// the byte-code interpreter and the same program written out as C and
// compiled by the system compiler at -O3 -march=native.
//
// Kernels: the e+ e- -> mu+ mu- vertex kernels of the JIT tests (their
// parameters read as per-row inputs), a 100-operation polynomial, wide
// expressions of 20 and 500 operations and a 20,000-operation polynomial.
// Every kernel gets one line per form: the best and the median of the
// repeats (each repeat as many calls as last a twentieth of a second at
// least, after a warming call), the C function's best and median, and the
// form's rate over the C function's for both. Each form's outputs are
// checked against the interpreter before timing. Then complex kernels in the
// complex form beside their lowering on the real forms and the lowering
// written out as C, and fast-function calls beside the interpreter's call.
//
// The timings mean something on one core that nothing else runs on: start
// it pinned, `taskset -c N amd_kernel_bench`.
//
// Usage: amd_kernel_bench [rows [repeats]]   (default 65536 rows, 7 repeats)

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "jit/compiler/allocator.hpp"
#include "jit/complex_lowering.hpp"
#include "jit/amd/codegen.hpp"
#include "jit/compiler/applet.hpp"
#include "jit/compiler/cell_model.hpp"
#include "jit/compiler/native_kernel.hpp"
#include "jit/compiler/program.hpp"
#include "jit/compiler/symbolica.hpp"
#include "tests/support/jit/native_rows.hpp"

#include "tests/jit/reference_records.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::jit;

struct Kernel {
    std::string name;
    Mir mir;
    std::uint32_t inputs = 0, outputs = 0;
};

// --- the C form of a program ------------------------------------------------------

std::string c_reg(Reg r) {
    switch (r.kind) {
        case RegKind::Ret:
        case RegKind::Left: return "r[0]";
        case RegKind::Temp:
        case RegKind::Right: return "r[1]";
        default: return fmt::format("r[{}]", r.index + 2);
    }
}

// The word `offset` past `l` (the imaginary part of a pair is the next word).
std::string c_loc(Loc l, std::uint32_t offset = 0) {
    const char* area = l.kind == LocKind::Stack ? "st" : l.kind == LocKind::Mem ? "mem" : "par";
    return fmt::format("{}[{}]", area, std::uint64_t{l.index} + offset);
}

std::string c_label(const std::string& name) {
    std::string s = "L_";
    for (unsigned char c : name) s += fmt::format("{:02x}", c);
    return s;
}

std::string c_double(double v) { return fmt::format("bits({:#x}ULL)", std::bit_cast<std::uint64_t>(v)); }

// One C function over rows; every instruction becomes one statement with the
// interpreter's semantics.
Result<std::string> c_source(const Kernel& k) {
    const auto program = CORVESTA_TRY(decode_program(k.mir.bytecode()));
    std::string body;
    std::uint32_t stack = 1, regs = 2;
    auto reg = [&](Reg r) {
        if (r.kind == RegKind::Gen) regs = std::max(regs, static_cast<std::uint32_t>(r.index) + 3);
        return c_reg(r);
    };
    auto note = [&](Loc l) {
        if (l.kind == LocKind::Stack) stack = std::max(stack, l.index + 2);
    };
    for (const mir::Instruction& ins : program) {
        std::string line;
        bool ok = true;
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Nop> || std::is_same_v<T, End>) {
                } else if constexpr (std::is_same_v<T, Unary>) {
                    const std::string a = reg(i.s1), d = reg(i.dst);
                    switch (i.op) {
                        case UnaryOp::Neg: line = fmt::format("{} = -{};", d, a); break;
                        case UnaryOp::Not: line = fmt::format("{} = bits(~ubits({}));", d, a); break;
                        case UnaryOp::Abs: line = fmt::format("{} = fabs({});", d, a); break;
                        case UnaryOp::Root:
                        case UnaryOp::RealRoot: line = fmt::format("{} = sqrt({});", d, a); break;
                        case UnaryOp::Recip: line = fmt::format("{} = 1.0 / {};", d, a); break;
                        case UnaryOp::Round: line = fmt::format("{} = round({});", d, a); break;
                        case UnaryOp::Floor: line = fmt::format("{} = floor({});", d, a); break;
                        case UnaryOp::Ceiling: line = fmt::format("{} = ceil({});", d, a); break;
                        case UnaryOp::Trunc: line = fmt::format("{} = trunc({});", d, a); break;
                        case UnaryOp::Half: line = fmt::format("{} = {} * 0.5;", d, a); break;
                        case UnaryOp::Abs2: line = fmt::format("{} = {} * {};", d, a, a); break;
                        case UnaryOp::IsZero: line = fmt::format("{} = mask({} == 0.0);", d, a); break;
                        case UnaryOp::IsNotZero: line = fmt::format("{} = mask({} != 0.0);", d, a); break;
                        case UnaryOp::Sign: line = fmt::format("{} = {} < 0.0 ? -0.0 : 0.0;", d, a); break;
                        case UnaryOp::Real:
                        case UnaryOp::Conjugate: line = fmt::format("{} = {};", d, a); break;
                        default: line = fmt::format("{} = 0.0;", d); break;
                    }
                } else if constexpr (std::is_same_v<T, Binary>) {
                    const std::string d = reg(i.dst), a = reg(i.s1), b = reg(i.s2);
                    constexpr const char* kOps[] = {"+", "-", "*", "/", ">", ">=", "<", "<=", "==", "!="};
                    const int op = static_cast<int>(i.op);
                    if (op < 4) line = fmt::format("{} = {} {} {};", d, a, kOps[op], b);
                    else if (op < 10) line = fmt::format("{} = mask({} {} {});", d, a, kOps[op], b);
                    else if (i.op == BinaryOp::And) line = fmt::format("{} = bits(ubits({}) & ubits({}));", d, a, b);
                    else if (i.op == BinaryOp::AndNot)
                        line = fmt::format("{} = bits(~ubits({}) & ubits({}));", d, a, b);
                    else if (i.op == BinaryOp::Or) line = fmt::format("{} = bits(ubits({}) | ubits({}));", d, a, b);
                    else if (i.op == BinaryOp::Xor) line = fmt::format("{} = bits(ubits({}) ^ ubits({}));", d, a, b);
                    else line = fmt::format("{} = {};", d, a);
                } else if constexpr (std::is_same_v<T, Mov>) {
                    line = fmt::format("{} = {};", reg(i.dst), reg(i.src));
                } else if constexpr (std::is_same_v<T, Load>) {
                    note(i.loc);
                    line = fmt::format("{} = {};", reg(i.dst), c_loc(i.loc));
                } else if constexpr (std::is_same_v<T, Save>) {
                    note(i.loc);
                    line = fmt::format("{} = {};", c_loc(i.loc), reg(i.src));
                } else if constexpr (std::is_same_v<T, LoadComplex>) {
                    note(Loc{i.loc.kind, i.loc.index + 1});
                    line = fmt::format("{{ const double re = {}, im = {}; {} = re; {} = im; }}", c_loc(i.loc),
                                       c_loc(i.loc, 1), reg(i.re), reg(i.im));
                } else if constexpr (std::is_same_v<T, SaveComplex>) {
                    note(Loc{i.loc.kind, i.loc.index + 1});
                    line = fmt::format("{{ const double re = {}, im = {}; {} = re; {} = im; }}", reg(i.re), reg(i.im),
                                       c_loc(i.loc), c_loc(i.loc, 1));
                } else if constexpr (std::is_same_v<T, LoadConst>) {
                    line = fmt::format("{} = {};", reg(i.dst), c_double(k.mir.constants()[i.idx]));
                } else if constexpr (std::is_same_v<T, Ternary>) {
                    const std::string a = reg(i.s1), b = reg(i.s2), c = reg(i.s3);
                    constexpr const char* kForms[] = {"fma({}, {}, {})", "fma({}, {}, -{})", "fma(-{}, {}, {})",
                                                      "fma(-{}, {}, -{})"};
                    line =
                        reg(i.dst) + " = " + fmt::format(fmt::runtime(kForms[static_cast<int>(i.op)]), a, b, c) + ";";
                } else if constexpr (std::is_same_v<T, IfElse>) {
                    note(i.cond);
                    line = fmt::format("{} = {} != 0.0 ? {} : {};", reg(i.dst), c_loc(i.cond), reg(i.s1), reg(i.s2));
                } else if constexpr (std::is_same_v<T, Label>) {
                    line = c_label(i.name) + ":;";
                } else if constexpr (std::is_same_v<T, Goto>) {
                    line = "goto " + c_label(i.label) + ";";
                } else if constexpr (std::is_same_v<T, BranchIf>) {
                    line = fmt::format("if (({} == 0.0) != {}) goto {};", reg(i.cond), i.is_else ? 1 : 0,
                                       c_label(i.label));
                } else if constexpr (std::is_same_v<T, LoadMath>) {
                    note(i.loc);
                    constexpr const char* kOps[] = {"+", "-", "*", "/"};
                    line = fmt::format("{} = {} {} {};", reg(i.dst), reg(i.s1), kOps[static_cast<int>(i.op)],
                                       c_loc(i.loc));
                } else if constexpr (std::is_same_v<T, LoadConstMath>) {
                    constexpr const char* kOps[] = {"+", "-", "*", "/"};
                    line = fmt::format("{} = {} {} {};", reg(i.dst), reg(i.s1), kOps[static_cast<int>(i.op)],
                                       c_double(k.mir.constants()[i.idx]));
                } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                    // Through locals: a destination may be a source.
                    line = fmt::format("{{ const double a = {}, b = {}, c = {}, d = {}; double re, im; ", reg(i.a_re),
                                       reg(i.a_im), reg(i.b_re), reg(i.b_im));
                    switch (i.op) {
                        case ArithOp::Plus: line += "re = a + c; im = b + d;"; break;
                        case ArithOp::Minus: line += "re = a - c; im = b - d;"; break;
                        case ArithOp::Times: line += "re = a * c - b * d; im = a * d + b * c;"; break;
                        case ArithOp::Divide: line += "quotient(a, b, c, d, &re, &im);"; break;
                    }
                    line += fmt::format(" {} = re; {} = im; }}", reg(i.dst_re), reg(i.dst_im));
                } else if constexpr (std::is_same_v<T, Call>) {
                    if (i.name == "sin" || i.name == "exp" || i.name == "cos" || i.name == "log")
                        line = fmt::format("r[0] = {}(r[0]);", i.name);
                    else ok = false;
                } else {
                    ok = false;
                }
            },
            ins);
        if (!ok) return fail_internal(fmt::format("the C form does not cover instruction kind {}", ins.index()));
        body += "        " + line + "\n";
    }
    const std::uint32_t words = k.inputs + k.outputs;
    return fmt::format(R"(#include <math.h>
#include <stdint.h>
#include <string.h>
static inline double bits(uint64_t u) {{ double d; memcpy(&d, &u, 8); return d; }}
static inline uint64_t ubits(double d) {{ uint64_t u; memcpy(&u, &d, 8); return u; }}
static inline double mask(int b) {{ return bits(b ? ~0ULL : 0ULL); }}
/* The interpreter's complex quotient: scaled by the larger part of the divisor. */
static inline void quotient(double a, double b, double c, double d, double* re, double* im) {{
    const int m = fabs(d) <= fabs(c);
    const double p = m ? c : d, q = m ? d : c, x = m ? a : b, y = m ? b : a;
    const double ratio = q / p, denom = q * ratio + p, u = x * ratio;
    *re = (y * ratio + x) / denom;
    *im = (m ? y - u : u - y) / denom;
}}
void kernel(double* const* col, long rows, const double* par) {{
    for (long row = 0; row < rows; ++row) {{
        double mem[{}], st[{}], r[{}];
        for (int i = 0; i < {}; ++i) mem[i] = col[i][row];
{}        for (int i = {}; i < {}; ++i) col[i][row] = mem[i];
    }}
}}
)",
                       words, stack, regs, words, body, k.inputs, words);
}

using CKernel = void (*)(double* const*, long, const double*);

// Compiles the C form into a private temporary directory and loads it.
Result<CKernel> compile_c(const Kernel& k, bool fused) {
    const std::string source = CORVESTA_TRY(c_source(k));
    char dir[] = "/tmp/corvesta-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return fail_internal("no temporary directory");
    const std::string c = std::string(dir) + "/k.c", so = std::string(dir) + "/k.so";
    std::ofstream(c) << source;
    // Without fast math the compiler may not fuse either.
    const std::string cmd =
        fmt::format("cc -O3 -march=native {} -shared -fPIC -o {} {} -lm", fused ? "" : "-ffp-contract=off", so, c);
    if (std::system(cmd.c_str()) != 0) return fail_internal("the system compiler failed");
    void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::remove(c.c_str());
    std::remove(so.c_str());
    rmdir(dir);
    if (h == nullptr) return fail_internal("could not load the compiled C kernel");
    return reinterpret_cast<CKernel>(dlsym(h, "kernel"));
}

// --- kernels ----------------------------------------------------------------------

Result<Kernel> vertex_kernel(const testing::VertexCase& c, const Config& config) {
    const SymbolicaModel model = CORVESTA_TRY(read_symbolica_listing(c.listing));
    InstructionTranslator t(config);
    CORVESTA_TRY(t.translate(model));
    t.set_param_count(c.params.size());
    Application app = CORVESTA_TRY(t.compile_and_dump());
    const auto params = static_cast<std::uint32_t>(c.params.size());
    Kernel k{fmt::format("vertex {}", c.name), CORVESTA_TRY(testing::parameters_as_inputs(app.mir(), params)), params,
             static_cast<std::uint32_t>(app.memory().size())};
    return k;
}

// p := c0; `steps` times p := p * x + c_i: 2 * steps arithmetic operations.
Result<Kernel> polynomial_kernel(const Config& config, int steps = 50) {
    Mir mir(config);
    std::vector<double> constants;
    const Reg x = Reg::Gen(0), p = Reg::Gen(1);
    CORVESTA_TRY(mir.encode_instruction(mir::Load{x, Loc::Mem(0)}));
    constants.push_back(0.5);
    CORVESTA_TRY(mir.encode_instruction(mir::LoadConst{p, 0}));
    for (int i = 1; i <= steps; ++i) {
        CORVESTA_TRY(mir.emit_times(p, p, x));
        constants.push_back(1.0 / (i + 1.0));
        CORVESTA_TRY(mir.encode_instruction(mir::LoadConstMath{ArithOp::Plus, p, p, static_cast<std::uint32_t>(i)}));
    }
    CORVESTA_TRY(mir.encode_instruction(mir::Save{p, Loc::Mem(1)}));
    CORVESTA_TRY(mir.encode_instruction(mir::End{}));
    CORVESTA_TRY(compile_to_ir(mir, constants));
    return Kernel{fmt::format("polynomial, {} operations", 2 * steps), std::move(mir), 1, 1};
}

// `ops` operations as an expression builder writes them over 8 inputs:
// value k is two earlier values (of the last 24, or inputs) combined by +,
// - or *, kept in a stack slot until it is read; the last 4 values are the
// outputs. The IR passes then fuse loads and allocate registers, so the
// live set is what the allocator makes of a wide expression, as in the
// programs the engine's lanes compile.
Result<Kernel> expression_kernel(const Config& config, int ops) {
    Mir mir(config);
    std::mt19937_64 rng(static_cast<std::uint64_t>(ops));
    constexpr std::uint32_t kInputs = 8, kOutputs = 4;
    auto value = [&](int k) {
        return k < static_cast<int>(kInputs) ? Loc::Mem(static_cast<std::uint32_t>(k))
                                             : Loc::Stack(48 + static_cast<std::uint32_t>(k - kInputs));
    };
    const Reg a = Reg::Gen(0), b = Reg::Gen(1);
    const int total = static_cast<int>(kInputs) + ops;
    for (int k = static_cast<int>(kInputs); k < total; ++k) {
        const int window = std::min(k, 24);
        const int i = k - 1 - static_cast<int>(rng() % static_cast<unsigned>(window));
        const int j = k - 1 - static_cast<int>(rng() % static_cast<unsigned>(window));
        CORVESTA_TRY(mir.encode_instruction(mir::Load{a, value(i)}));
        CORVESTA_TRY(mir.encode_instruction(mir::Load{b, value(j)}));
        constexpr BinaryOp kOps[] = {BinaryOp::Plus, BinaryOp::Minus, BinaryOp::Times};
        CORVESTA_TRY(mir.emit_binary(kOps[rng() % 3], a, a, b));
        CORVESTA_TRY(mir.encode_instruction(mir::Save{a, value(k)}));
    }
    for (std::uint32_t o = 0; o < kOutputs; ++o) {
        CORVESTA_TRY(mir.encode_instruction(mir::Load{a, value(total - 1 - static_cast<int>(o))}));
        CORVESTA_TRY(mir.encode_instruction(mir::Save{a, Loc::Mem(kInputs + o)}));
    }
    CORVESTA_TRY(mir.encode_instruction(mir::End{}));
    CORVESTA_TRY(compile_to_ir(mir, {}));
    return Kernel{fmt::format("expression, {} operations", ops), std::move(mir), kInputs, kOutputs};
}

// The best and the median of a cell's repeats, seconds per call.
struct Timing {
    double best = 0.0;
    double median = 0.0;
};

int g_repeats = 7;

Timing repeated_seconds_per_call(const std::function<void()>& f) {
    using clock = std::chrono::steady_clock;
    auto run = [&](std::size_t n) {
        const auto t0 = clock::now();
        for (std::size_t i = 0; i < n; ++i) f();
        return std::chrono::duration<double>(clock::now() - t0).count();
    };
    f();
    std::size_t n = 1;
    while (run(n) < 0.05) n *= 2;
    std::vector<double> s;
    for (int i = 0; i < g_repeats; ++i) s.push_back(run(n) / static_cast<double>(n));
    std::sort(s.begin(), s.end());
    return {s.front(), s[s.size() / 2]};
}

// Rows per second from a timing of `rows` rows a call: the best rate comes
// from the best time.
struct Rate {
    double best = 0.0;
    double median = 0.0;
};
Rate rate_of(std::size_t rows, Timing t) {
    return {static_cast<double>(rows) / t.best, static_cast<double>(rows) / t.median};
}

std::string rate_cells(std::optional<Rate> r, int width = 10) {
    if (!r) return fmt::format("{:>{}} {:>{}}", "-", width, "-", width);
    return fmt::format("{:{}.3e} {:{}.3e}", r->best, width, r->median, width);
}

// One cell of the smaller tables: best / median in millions a second.
std::string million_cell(std::optional<Rate> r) {
    if (!r) return fmt::format("{:>15}", "-");
    return fmt::format("{:>15}", fmt::format("{:.2f}/{:.2f}", r->best / 1e6, r->median / 1e6));
}

// Whether a run failed to give the interpreter's values anywhere: such a
// rate is not printed, and the bench fails.
bool g_mismatched = false;

// A rate is only worth printing for code that computes the interpreter's
// values: `run` computes the first rows of a copy of `columns`, which are
// compared bit for bit with the interpreter's (any NaN matching any NaN).
constexpr std::size_t kChecked = 64;

bool agrees_with_interpreter(const Kernel& k, const testing::ColumnSet& columns, const std::vector<double>& params,
                             const char* who, const std::function<void(testing::ColumnSet&, std::size_t)>& run) {
    const std::size_t rows = std::min(kChecked, columns.values.empty() ? std::size_t{0} : columns.values[0].size());
    testing::ColumnSet check = columns, want = columns;
    run(check, rows);
    for (std::size_t r = 0; r < rows; ++r) (void)testing::interpret_row(k.mir, want, k.inputs, r, params, 4096);
    for (std::size_t c = k.inputs; c < want.values.size(); ++c)
        for (std::size_t r = 0; r < rows; ++r) {
            const double w = want.values[c][r], g = check.values[c][r];
            if (std::bit_cast<std::uint64_t>(w) == std::bit_cast<std::uint64_t>(g) || (std::isnan(w) && std::isnan(g)))
                continue;
            std::fprintf(stderr, "%s of %s differs from the interpreter at row %zu, column %zu\n", who, k.name.c_str(),
                         r, c);
            g_mismatched = true;
            return false;
        }
    return true;
}

// The rate of the C form of `k` over all rows of `columns`, or none where the
// system compiler cannot build it or it disagrees with the interpreter.
// Fused C code rounds differently, so only the unfused build is held to the
// interpreter's bits.
std::optional<Rate> c_rate_of(const Kernel& k, bool fused, testing::ColumnSet& columns,
                              const std::vector<double>& params) {
    auto ck = compile_c(k, fused);
    if (!ck) {
        std::fprintf(stderr, "C form of %s: %s\n", k.name.c_str(), ck.error().message.c_str());
        return std::nullopt;
    }
    auto run = [&](testing::ColumnSet& set, std::size_t rows) {
        std::vector<double*> cols;
        for (auto& v : set.values) cols.push_back(v.data());
        (*ck)(cols.data(), static_cast<long>(rows), params.data());
    };
    if (!fused && !agrees_with_interpreter(k, columns, params, "C", run)) return std::nullopt;
    const std::size_t rows = columns.values.empty() ? 0 : columns.values[0].size();
    return rate_of(rows, repeated_seconds_per_call([&] { run(columns, rows); }));
}

// One line per form: its best and median, the C function's, and the form's
// rate over the C function's for both.
void print_form_lines(const std::string& kernel, std::span<const std::pair<const char*, std::optional<Rate>>> forms,
                      std::optional<Rate> c_rate) {
    for (const auto& [form, r] : forms) {
        std::string ratio = fmt::format("{:>8} {:>8}", "-", "-");
        if (r && c_rate) ratio = fmt::format("{:8.3g} {:8.3g}", r->best / c_rate->best, r->median / c_rate->median);
        std::printf("%-30s %-8s %s %s %s\n", kernel.c_str(), form, rate_cells(r).c_str(), rate_cells(c_rate).c_str(),
                    ratio.c_str());
    }
}

void print_form_header() {
    std::printf("%-30s %-8s %10s %10s %10s %10s %8s %8s\n", "kernel", "form", "best", "median", "C best", "C median",
                "best/C", "med/C");
}
}  // namespace

// Complex kernels: a degree-20 Horner polynomial in z (products and sums,
// packed in the complex form) and the same with a quotient and a square
// root every fifth step (staged in the complex form as the lowering writes
// them), in the complex form beside the lowered program on the real forms
// and the interpreter.
void complex_section(std::size_t rows, const amd::X86Features& host) {
    std::printf("\ncomplex kernels (rows per second; best and median of %d repeats)\n", g_repeats);
    print_form_header();
    for (bool staged : {false, true}) {
        Config config;
        config.options = kDefaultOptions | kOptComplex;
        config.ty = CompilerType::Native;
        Mir mir(config);
        for (int k = 0; k <= 20; ++k) mir.constants().push_back(1.0 / (1.0 + k));
        using namespace mir;
        const Reg z = Reg::Gen(0), acc = Reg::Gen(1), t = Reg::Gen(2);
        std::vector<Instruction> body = {Load{z, Loc::Mem(0)}, LoadConst{acc, 20}};
        for (std::uint32_t k = 0; k < 20; ++k) {
            body.push_back(Binary{BinaryOp::Times, acc, acc, z});
            body.push_back(LoadConstMath{ArithOp::Plus, acc, acc, k});
            if (staged && k % 5 == 4) {
                body.push_back(Unary{UnaryOp::Root, t, acc});
                body.push_back(Binary{BinaryOp::Divide, acc, acc, t});
            }
        }
        body.push_back(Save{acc, Loc::Mem(2)});
        body.push_back(End{});
        for (const Instruction& i : body)
            if (!mir.encode_instruction(i)) return;
        auto lowered = lower_complex(mir, {});
        if (!lowered) return;
        std::mt19937_64 rng(9);
        std::uniform_real_distribution<double> d(-1.0, 1.0);
        testing::ColumnSet columns;
        for (int c = 0; c < 4; ++c) {
            std::vector<double> v(rows);
            for (double& x : v) x = d(rng);
            columns.values.push_back(std::move(v));
        }
        auto table = columns.table();
        const std::vector<double> params = {0.0, 0.0};
        const std::size_t slice = std::min<std::size_t>(rows, 4096);
        testing::ColumnSet reference = columns;
        // The complex form compiles the complex program; the kernels are
        // given the lowering beside it, as an application holds both.
        auto native_rate = [&](jit::FormChoice forms) -> std::optional<Rate> {
            if (!amd::form_runs_on(*forms.scalar, host) || (forms.simd && !amd::form_runs_on(*forms.simd, host)))
                return std::nullopt;
            auto n = jit::NativeRows::compile(*lowered, {2, 2, 0, 2}, forms, false, &mir);
            if (!n) {
                std::fprintf(stderr, "%s: %s\n", jit::form_name(*forms.scalar).data(), n.error().message.c_str());
                return std::nullopt;
            }
            // The rows must be the interpreter's before they are timed.
            if (!n->run(table, rows, params)) return std::nullopt;
            for (int c = 2; c < 4; ++c)
                for (std::size_t r = 0; r < slice; ++r)
                    if (std::bit_cast<std::uint64_t>(columns.values[c][r]) !=
                        std::bit_cast<std::uint64_t>(reference.values[c][r])) {
                        std::fprintf(stderr, "%s: row %zu differs from the interpreter\n",
                                     jit::form_name(*forms.scalar).data(), r);
                        g_mismatched = true;
                        return std::nullopt;
                    }
            return rate_of(rows, repeated_seconds_per_call([&] { (void)n->run(table, rows, params); }));
        };
        const Rate interp = rate_of(slice, repeated_seconds_per_call([&] {
                                        for (std::size_t r = 0; r < slice; ++r)
                                            (void)testing::interpret_row(*lowered, reference, 2, r, params, 4096);
                                    }));
        // The C form of the lowering: the real pairs it computes, each of
        // its fused operations an explicit fma(), compiled unfused so it
        // does the lowering's arithmetic and is held to its bits.
        const Kernel lowered_kernel{staged ? "complex Horner + sqrt, div" : "complex Horner 20", *lowered, 2, 2};
        const std::optional<Rate> c_rate = c_rate_of(lowered_kernel, false, columns, params);
        const std::pair<const char*, std::optional<Rate>> forms[] = {
            {"interp", interp},
            {"complex", native_rate({jit::NativeForm::Complex, std::nullopt})},
            {"lowered", native_rate({jit::NativeForm::Scalar, std::nullopt})},
            {"low+avx", native_rate({jit::NativeForm::Scalar, jit::NativeForm::Avx4})},
            {"low+avx512", native_rate({jit::NativeForm::Scalar, jit::NativeForm::Avx512})},
        };
        print_form_lines(lowered_kernel.name, forms, c_rate);
    }
}

// Fast functions: calls per second of a three-input program compiled as a
// function of its inputs in registers, beside the interpreter's call of the
// same application (call_scalar).
void fast_function_section(const amd::X86Features& host) {
    const char* json =
        R"({"iv": {"name": "t"}, "params": [], "states": [{"name": "x"}, {"name": "y"}, {"name": "z"}], "algs": [],)"
        R"( "odes": [], "obs": [{"lhs": {"type": "Var", "name": "o"}, "rhs": {"type": "Tree", "op": "divide", "args":)"
        R"( [{"type": "Tree", "op": "plus", "args": [{"type": "Tree", "op": "times", "args": [{"type": "Var", "name":)"
        R"( "x"}, {"type": "Var", "name": "y"}]}, {"type": "Var", "name": "z"}]}, {"type": "Tree", "op": "minus",)"
        R"( "args": [{"type": "Var", "name": "x"}, {"type": "Const", "val": 0.5}]}]}}]})";
    std::printf("\nfast functions (calls per second, millions; best/median of %d repeats)\n", g_repeats);
    std::printf("%-28s %15s %15s %15s\n", "program", "interp", "scalar", "sse");
    auto build = [&](CompilerType ty) -> std::optional<Application> {
        auto model = read_cell_model(json);
        if (!model) return std::nullopt;
        Config config;
        config.ty = ty;
        config.options = kDefaultOptions;
        auto program = Program::from_cell_model(*model, config);
        if (!program) return std::nullopt;
        auto app = Application::from_program(*program, {});
        if (!app) return std::nullopt;
        return std::move(*app);
    };
    auto app = build(CompilerType::Native);
    auto app_sse = build(CompilerType::AmdSse);
    if (!app || !app_sse) return;
    constexpr int kCalls = 100000;
    const double in[3] = {0.75, -1.5, 2.25};
    volatile double sink = 0.0;
    const Rate interp = rate_of(kCalls / 100, repeated_seconds_per_call([&] {
                                    for (int k = 0; k < kCalls / 100; ++k)
                                        sink = sink + call_scalar(*app, in).value_or(0.0);
                                }));
    auto fast_rate = [&](const Application& a, jit::NativeForm form) -> std::optional<Rate> {
        if (!amd::form_runs_on(form, host)) return std::nullopt;
        auto f = jit::compile_fast_function(a);
        if (!f) return std::nullopt;
        return rate_of(kCalls, repeated_seconds_per_call([&] {
                           for (int k = 0; k < kCalls; ++k) sink = sink + (*f)(in);
                       }));
    };
    std::printf("%-28s %s %s %s\n", "(x y + z) / (x - 0.5)", million_cell(interp).c_str(),
                million_cell(fast_rate(*app, jit::NativeForm::Scalar)).c_str(),
                million_cell(fast_rate(*app_sse, jit::NativeForm::Sse)).c_str());
}

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 65536;
    if (argc > 2) g_repeats = std::max(1, std::atoi(argv[2]));
    if (rows == 0) return std::fprintf(stderr, "usage: amd_kernel_bench [rows [repeats]]\n"), 2;
    const auto& host = amd::host_x86_features();
    std::printf("host: sse4.1 %d avx %d fma %d avx512f %d avx512dq %d; %zu rows\n", host.sse41, host.avx, host.fma,
                host.avx512f, host.avx512dq, rows);
    for (bool fast : {false, true}) {
        Config native;
        native.ty = CompilerType::Native;
        native.options = fast ? kDefaultOptions : (kDefaultOptions & ~kOptFastmath);
        Config sse = native;
        sse.ty = CompilerType::AmdSse;
        std::vector<std::pair<Kernel, Kernel>> kernels;  // (native IR, SSE IR)
        for (const auto& c : testing::kVertexCases) {
            if (c.name != std::string("K0") && c.name != std::string("K1")) continue;
            auto a = vertex_kernel(c, native), b = vertex_kernel(c, sse);
            if (!a || !b) return std::fprintf(stderr, "%s\n", (a ? b : a).error().message.c_str()), 1;
            kernels.emplace_back(std::move(*a), std::move(*b));
            break;  // one listing per kernel name is enough
        }
        for (const auto& c : testing::kVertexCases) {
            if (c.name != std::string("K1")) continue;
            auto a = vertex_kernel(c, native), b = vertex_kernel(c, sse);
            if (!a || !b) return 1;
            kernels.emplace_back(std::move(*a), std::move(*b));
            break;
        }
        {
            auto a = polynomial_kernel(native), b = polynomial_kernel(sse);
            if (!a || !b) return 1;
            kernels.emplace_back(std::move(*a), std::move(*b));
        }
        // The sizes of the programs the lanes run: small, medium, and one
        // long dependency chain.
        for (int ops : {20, 500}) {
            auto a = expression_kernel(native, ops), b = expression_kernel(sse, ops);
            if (!a || !b) return std::fprintf(stderr, "%s\n", (a ? b : a).error().message.c_str()), 1;
            kernels.emplace_back(std::move(*a), std::move(*b));
        }
        {
            auto a = polynomial_kernel(native, 10000), b = polynomial_kernel(sse, 10000);
            if (!a || !b) return 1;
            kernels.emplace_back(std::move(*a), std::move(*b));
        }
        std::printf("\nfast math %s (rows per second; best and median of %d repeats)\n", fast ? "on" : "off",
                    g_repeats);
        print_form_header();
        for (auto& [k, ksse] : kernels) {
            std::mt19937_64 rng(5);
            std::uniform_real_distribution<double> d(-1.0, 1.0);
            testing::ColumnSet columns;
            for (std::uint32_t c = 0; c < k.inputs + k.outputs; ++c) {
                std::vector<double> v(rows);
                for (double& x : v) x = d(rng);
                columns.values.push_back(std::move(v));
            }
            const std::vector<double> params = {0.0};
            auto table = columns.table();
            // The interpreter on a slice of the rows (it is slow), per row.
            const std::size_t slice = std::min<std::size_t>(rows, 1024);
            testing::ColumnSet reference = columns;
            const Rate interp =
                rate_of(slice, repeated_seconds_per_call([&] {
                            for (std::size_t r = 0; r < slice; ++r)
                                (void)testing::interpret_row(k.mir, reference, k.inputs, r, params, 4096);
                        }));
            auto native_rate = [&](const Kernel& kk, jit::FormChoice forms,
                                   const char* form_name) -> std::optional<Rate> {
                if (!forms.scalar || !amd::form_runs_on(*forms.scalar, host)) return std::nullopt;
                if (forms.simd && !amd::form_runs_on(*forms.simd, host)) return std::nullopt;
                auto n = jit::NativeRows::compile(kk.mir, {kk.inputs, kk.outputs, 0, 1}, forms);
                if (!n) return std::nullopt;
                if (!agrees_with_interpreter(kk, columns, params, form_name,
                                             [&](testing::ColumnSet& check, std::size_t n_rows) {
                                                 auto t = check.table();
                                                 (void)n->run(t, n_rows, params);
                                             }))
                    return std::nullopt;
                return rate_of(rows, repeated_seconds_per_call([&] { (void)n->run(table, rows, params); }));
            };
            const std::optional<Rate> c_rate = c_rate_of(k, fast, columns, params);
            const std::pair<const char*, std::optional<Rate>> forms[] = {
                {"interp", interp},
                {"scalar", native_rate(k, {jit::NativeForm::Scalar, std::nullopt}, "scalar")},
                {"sse", native_rate(ksse, {jit::NativeForm::Sse, std::nullopt}, "sse")},
                {"avx", native_rate(k, {jit::NativeForm::Scalar, jit::NativeForm::Avx4}, "avx")},
                {"avx512", native_rate(k, {jit::NativeForm::Scalar, jit::NativeForm::Avx512}, "avx512")},
            };
            print_form_lines(k.name, forms, c_rate);
        }
    }
    complex_section(rows, host);
    fast_function_section(host);
    return g_mismatched ? 1 : 0;
}
