// The IR passes against the interpreter: random programs in the builders' form
// give the same words before and after each pass, and the passes' own
// rewrites come out as designed on small fixtures.

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "jit/compiler/allocator.hpp"
#include "jit/matrix.hpp"
#include "jit/mir.hpp"
#include "tests/support/jit/random_ir.hpp"

namespace corvesta::jit {
namespace {

using namespace mir;

// Assigns the whole option word, so none of the default options survive: a flag that is not passed
// in is off. The tests write the optimisation level as 0x100, 0x200 or 0x300 and OR the kOpt flags
// onto it. The other fields keep the values of a default Config.
Config config_of(CompilerType ty, std::uint32_t options) {
    Config c;
    c.ty = ty;
    c.options = options;
    return c;
}

// What one interpreter run leaves behind. Only mem is compared between programs; the stack may
// differ rightly, because allocation removes saves and compaction renumbers slots.
struct RowWords {
    std::vector<double> mem;
    std::vector<double> stack;
};

// Interprets m once on memory, stack and registers of its own, all starting at zero, so no run can
// see what an earlier one left. Programs compared with each other must get the same inputs, params
// and sizes.
RowWords run(const Mir& m, const std::vector<double>& inputs, const std::vector<double>& params, std::size_t mem_size,
             std::size_t stack_size) {
    RowWords r{std::vector<double>(mem_size, 0.0), std::vector<double>(stack_size, 0.0)};
    // The inputs take Mem[0] upwards and the remaining words stay 0.0, so an output that a program
    // never writes still has a defined value. The copy has no bounds check: mem_size must be at
    // least inputs.size().
    std::copy(inputs.begin(), inputs.end(), r.mem.begin());
    std::vector<double> regs(32, 0.0);
    const Status s = m.interpret(r.mem, r.stack, regs, params);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and works only in a
    // void function. The message is evaluated only on failure, so s.error() is never asked of a
    // successful status.
    EXPECT_TRUE(s.has_value()) << s.error().message << "\n" << m.listing();
    return r;
}

// Same word, or both NaN (a folded negation may flip a NaN's sign bit).
bool same_word(double a, double b) {
    // Comparing the bits tells +0.0 from -0.0, which == would call equal, so a pass that changes
    // the sign of a zero is caught.
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

// Compares the half-open range [from, to) of Mem. The checks are not fatal, so one call reports
// each differing word and not just the first.
void expect_same_outputs(const RowWords& a, const RowWords& b, std::uint32_t from, std::uint32_t to,
                         const std::string& what) {
    for (std::uint32_t i = from; i < to; ++i)
        EXPECT_TRUE(same_word(a.mem[i], b.mem[i])) << what << ": Mem[" << i << "] " << a.mem[i] << " vs " << b.mem[i];
}

// Draws n values from -4 to 4, so both signs occur. The generator is the caller's and advances
// with each draw, which makes the values depend on all the draws before them.
std::vector<double> random_inputs(std::mt19937_64& rng, std::size_t n) {
    std::uniform_real_distribution<double> d(-4.0, 4.0);
    std::vector<double> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Every pass and every level keeps the values of random programs, word for
// word. On the fused targets the multiply-adds the peephole pass writes drop
// a rounding, so there the program after the peephole pass is the reference
// of the allocation and compaction that follow it.
TEST(IrPasses, RandomProgramsKeepTheirValues) {
    // One target and option word under which each random program is compiled; the name appears in
    // the trace and in the mismatch messages.
    struct Setting {
        const char* name;
        CompilerType ty;
        std::uint32_t options;
    };
    // The flag alone decides, because the settings below that carry kOptFastmath are all Arm or
    // Riscv. On a target that does not fuse, such as AmdSse, the flag would not mean that
    // roundings are dropped.
    auto fused = [](const Setting& s) { return (s.options & kOptFastmath) != 0; };
    const Setting settings[] = {
        {"level 1", CompilerType::Bytecode, 0x100},
        {"level 2", CompilerType::Bytecode, 0x200},
        {"level 2 compact", CompilerType::Bytecode, 0x200 | kOptCompact},
        {"level 0 compact", CompilerType::Bytecode, kOptCompact},
        {"fused level 2 compact", CompilerType::Arm, 0x200 | kOptCompact | kOptFastmath},
        {"fused level 3 wide pool", CompilerType::Riscv, 0x300 | kOptCompact | kOptFastmath},
        {"complex level 2 compact", CompilerType::Bytecode, 0x200 | kOptCompact | kOptComplex},
        {"complex fused level 2", CompilerType::Arm, 0x200 | kOptFastmath | kOptComplex},
    };
    // The fixed seed makes the whole test repeatable. Programs depend on their own seed only, but
    // the input rows come from this one stream, so running a single program seed alone gives it
    // other inputs than the full loop does.
    std::mt19937_64 rng(20241217);
    testing::RandomIrShape shape;
    // Folding x * (1/a) into x / a changes the rounding, which a word-for-word comparison would
    // report as a difference. ReciprocalFoldsStayWithinOneRounding covers those folds instead.
    shape.reciprocals = false;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        for (const Setting& setting : settings) {
            SCOPED_TRACE(std::string(setting.name) + " seed " + std::to_string(seed));
            Mir raw(config_of(setting.ty, setting.options));
            // A complex program allocates from five registers, and its calls
            // would take an imaginary part from Right, which these programs
            // leave unset.
            testing::RandomIrShape this_shape = shape;
            // Both limits are set on the copy made for this setting, so the real settings that
            // follow in the loop keep the full shape.
            if ((setting.options & kOptComplex) != 0) this_shape.max_depth = 3, this_shape.calls = false;
            testing::RandomIr gen(seed, this_shape);
            // The generator is asked for its constants and its stack slot count only after it has
            // built the program.
            ASSERT_TRUE(gen.build(raw).has_value());
            // The passes rewrite a program in place. raw has to stay as built, since it is the
            // source of the two further copies and one side of the allocation check.
            Mir finished = raw;
            // Runs the whole pipeline for the setting's level and flags. The frame it returns
            // tells whether the stack was compacted and how many slots the program now needs.
            auto frame = compile_to_ir(finished, gen.constants());
            ASSERT_TRUE(frame.has_value()) << frame.error().message << "\n" << raw.listing();
            // Register allocation alone, on the IR as built.
            Mir allocated_only = raw;
            // The pool size is derived from the same configuration as the program, so allocation
            // gets the registers that the target, level and flags allow; the PoolSizes test pins
            // some of these numbers.
            RegisterAllocator allocator(raw.config(), register_pool_size(raw.config()));
            ASSERT_TRUE(allocator.allocate_registers(allocated_only).has_value());
            // Allocation drops instructions, which moves the labels behind them, so the label
            // index is rebuilt before the interpreter runs this copy.
            ASSERT_TRUE(allocated_only.rebuild_label_index().has_value());
            // The reference: the program as built, or on a fused target the
            // program after the peephole pass alone.
            Mir reference = raw;
            if (fused(setting)) {
                // Only success is required. The pass may find nothing to rewrite in a random
                // program, while the small fixtures further down demand that its result is true.
                ASSERT_TRUE(reference.peephole().has_value());
                ASSERT_TRUE(reference.rebuild_label_index().has_value());
            }
            // Mem holds the inputs first and the outputs right behind them, which is why the
            // comparisons below start at shape.inputs.
            const std::size_t mem_size = shape.inputs + shape.outputs;
            const std::size_t stack_size = gen.stack_slots();
            for (int trial = 0; trial < 3; ++trial) {
                const auto inputs = random_inputs(rng, shape.inputs);
                const auto params = random_inputs(rng, shape.params);
                // The reference and the finished program see the same inputs and params. On a
                // fused target both went through the peephole pass, so both carry the same dropped
                // roundings and can still be compared bit for bit.
                const RowWords before = run(reference, inputs, params, mem_size, stack_size);
                const RowWords after = run(finished, inputs, params, mem_size, stack_size);
                expect_same_outputs(before, after, shape.inputs, shape.inputs + shape.outputs, setting.name);
                // Allocation by itself writes no multiply-adds, so its result is held against the
                // raw program under each setting, the fused ones included.
                const RowWords as_built = run(raw, inputs, params, mem_size, stack_size);
                const RowWords alone = run(allocated_only, inputs, params, mem_size, stack_size);
                expect_same_outputs(as_built, alone, shape.inputs, shape.inputs + shape.outputs, "allocation alone");
            }
            if ((setting.options & kOptCompact) != 0) {
                EXPECT_TRUE(frame->compacted);
                // Compaction leaves the slots below a base alone and packs the temporaries from
                // there on. The base is 48 for a real program and 80 for a complex one.
                const std::size_t base = (setting.options & kOptComplex) != 0 ? 80 : 48;
                // The frame may not grow. The base is part of the bound because the fixed slots
                // count even when the program used fewer: 20 slots as built may still give a frame
                // of 48, while 100 slots must give at most 100.
                EXPECT_LE(frame->count, std::max(stack_size, base));
            }
            // The comparisons above are not fatal, so without this return one broken pass would
            // repeat its messages over the 2400 pairs of seed and setting.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// With reciprocals the folds x * (1/a) -> x / a change a value by at most
// one rounding; checked on the folded products themselves.
TEST(IrPasses, ReciprocalFoldsStayWithinOneRounding) {
    std::mt19937_64 rng(7);
    // The range is positive and stays away from zero, so neither the reciprocal nor the quotient
    // overflows, and the error bound below can step upwards from a positive number.
    std::uniform_real_distribution<double> d(0.1, 100.0);
    // Variant 0 multiplies x * t, variant 1 swaps the factors to t * x, and variant 2 puts an
    // unrelated instruction between the reciprocal and the product. The fold must succeed in each.
    for (int variant = 0; variant < 3; ++variant) {
        Mir m(config_of(CompilerType::Bytecode, 0x100));
        const Reg x = Reg::Gen(0), a = Reg::Gen(1), t = Reg::Gen(2);
        ASSERT_TRUE(m.encode_instruction(Load{x, Loc::Mem(0)}).has_value());
        ASSERT_TRUE(m.encode_instruction(Load{a, Loc::Mem(1)}).has_value());
        ASSERT_TRUE(m.emit_recip(t, a).has_value());
        if (variant == 2) {
            // Nothing reads Gen(3). The load is there only to separate the reciprocal from its
            // use, so the fold has to look past one instruction.
            ASSERT_TRUE(m.encode_instruction(LoadConst{Reg::Gen(3), 0}).has_value());
        }
        ASSERT_TRUE((variant == 1 ? m.emit_times(x, t, x) : m.emit_times(x, x, t)).has_value());
        ASSERT_TRUE(m.encode_instruction(Save{x, Loc::Mem(2)}).has_value());
        // Entry 0 is what the LoadConst of variant 2 refers to. It is set before the copy below,
        // so both programs have it.
        m.constants() = {5.0};
        Mir folded = m;
        // The value must be true, not just present: each variant holds a product that can be
        // folded.
        ASSERT_TRUE(folded.peephole().value());
        const auto program = decode_program(folded.bytecode()).value();
        // The reciprocal is the only unary instruction in the fixture, so finding none left proves
        // that the fold removed it and did not merely add a division beside it.
        EXPECT_TRUE(std::none_of(program.begin(), program.end(), [](const Instruction& i) {
            return std::holds_alternative<Unary>(i);
        })) << folded.listing();
        for (int trial = 0; trial < 200; ++trial) {
            const std::vector<double> inputs = {d(rng), d(rng)};
            const double exact = inputs[0] / inputs[1];
            // m rounds twice, once for 1/a and once for the product, while the folded program
            // divides and rounds once. That is why the folded value must equal the quotient
            // exactly and the reference only has to come close.
            const double ref = run(m, inputs, {}, 3, 0).mem[2];
            const double got = run(folded, inputs, {}, 3, 0).mem[2];
            EXPECT_EQ(got, exact);
            // The allowed distance is the gap from the result to the next double above it. For a
            // quotient of 1.0 that is 2^-52, and it grows with the size of the quotient.
            EXPECT_LE(std::fabs(ref - got), std::fabs(std::nextafter(got, INFINITY) - got))
                << inputs[0] << " " << inputs[1];
        }
    }
}

// The fused rules compute s1 * s2 + s3 with one rounding: exactly std::fma
// of the operands, where the unfused program rounds the product first.
TEST(IrPasses, FusedRulesRoundOnce) {
    const Config fma = config_of(CompilerType::Arm, 0x100 | kOptFastmath);
    const Reg x = Reg::Gen(0), y = Reg::Gen(1), c = Reg::Gen(2), t = Reg::Gen(3), d = Reg::Gen(4);
    // Each case holds the instructions between the common loads and the common save, and two plain
    // functions that compute the expected result with one rounding and with two.
    struct Case {
        const char* name;
        std::vector<Instruction> program;  // x, y, c loaded from Mem[0..2]; d saved to Mem[3]
        double (*fused)(double, double, double);
        double (*unfused)(double, double, double);
    };
    // The cases cover a product on the left of a sum, a product that is subtracted, a product with
    // a factor from memory, and an addend loaded after the product. The memory operands name the
    // words that y and c were loaded from, so the expected functions need only the three inputs.
    // Negating an operand of std::fma is exact and adds no rounding.
    const Case cases[] = {
        {"x*y + c",
         {Binary{BinaryOp::Times, t, x, y}, Binary{BinaryOp::Plus, d, t, c}},
         [](double a, double b, double k) { return std::fma(a, b, k); },
         [](double a, double b, double k) { return a * b + k; }},
        {"c - x*y",
         {Binary{BinaryOp::Times, t, x, y}, Binary{BinaryOp::Minus, d, c, t}},
         [](double a, double b, double k) { return std::fma(-a, b, k); },
         [](double a, double b, double k) { return k - a * b; }},
        {"x*[Mem1] - c",
         {LoadMath{ArithOp::Times, t, x, Loc::Mem(1)}, Binary{BinaryOp::Minus, d, t, c}},
         [](double a, double b, double k) { return std::fma(a, b, -k); },
         [](double a, double b, double k) { return a * b - k; }},
        {"x*y + [Mem2]",
         {Binary{BinaryOp::Times, t, x, y}, Load{Reg::Gen(5), Loc::Mem(2)}, Binary{BinaryOp::Plus, d, Reg::Gen(5), t}},
         [](double a, double b, double k) { return std::fma(a, b, k); },
         [](double a, double b, double k) { return a * b + k; }},
    };
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        Mir m(fma);
        for (const Instruction& i :
             std::vector<Instruction>{Load{x, Loc::Mem(0)}, Load{y, Loc::Mem(1)}, Load{c, Loc::Mem(2)}})
            ASSERT_TRUE(m.encode_instruction(i).has_value());
        for (const auto& i : cs.program) ASSERT_TRUE(m.encode_instruction(i).has_value());
        ASSERT_TRUE(m.encode_instruction(Save{d, Loc::Mem(3)}).has_value());
        // m stays unfused and serves as the second program, so the same row can be checked against
        // both formulas.
        Mir f = m;
        ASSERT_TRUE(f.peephole().value());
        const auto program = decode_program(f.bytecode()).value();
        // Exactly one multiply-add shows that the rule fired. The values alone could not show it,
        // since on many rows one rounding and two give the same word.
        ASSERT_EQ(std::count_if(program.begin(), program.end(),
                                [](const Instruction& i) { return std::holds_alternative<Ternary>(i); }),
                  1);
        // 1 + 2^-30 times 1 - 2^-30 is 1 - 2^-60: the unfused product rounds it to 1.
        std::vector<std::vector<double>> rows = {{1.0 + 0x1p-30, 1.0 - 0x1p-30, 1.0}};
        for (int k = 0; k < 200; ++k) rows.push_back({u(rng), u(rng), u(rng)});
        for (const auto& in : rows) {
            // The first row separates the two forms where c is subtracted or subtracted from. For
            // x*[Mem1] - c the fused result is (1 - 2^-60) - 1 = -2^-60, but the unfused one is 1
            // - 1 = 0. In the sums both forms round to 2, so there the random rows have to tell
            // them apart.
            EXPECT_TRUE(same_word(run(f, in, {}, 4, 0).mem[3], cs.fused(in[0], in[1], in[2])));
            EXPECT_TRUE(same_word(run(m, in, {}, 4, 0).mem[3], cs.unfused(in[0], in[1], in[2])));
        }
    }
}

// Runs the peephole pass alone and returns the decoded result, without interpreting it. The pass's
// own true or false is ignored, since many fixtures expect their program back unchanged.
std::vector<Instruction> peephole_of(std::vector<Instruction> in,
                                     Config config = config_of(CompilerType::Bytecode, 0x100)) {
    Mir m(config);
    for (const auto& i : in) EXPECT_TRUE(m.encode_instruction(i).has_value());
    EXPECT_TRUE(m.peephole().has_value());
    return decode_program(m.bytecode()).value();
}

// Compares instruction lists exactly, so a rewrite that gives the right value in another form or
// order also fails. Fixtures that must stay as they are matter as much as the rewritten ones: they
// mark where a rule has to stop.
TEST(IrPasses, PeepholeRewrites) {
    const Reg a = Reg::Gen(0), b = Reg::Gen(1), t = Reg::Gen(2), d = Reg::Gen(3), s = Reg::Gen(4), r = Reg::Gen(5);
    const Loc L = Loc::Stack(60), M = Loc::Mem(2);
    // fma and sse both carry the fastmath flag, so the different outcome of their fixtures comes
    // from the target alone.
    const Config fma = config_of(CompilerType::Arm, 0x100 | kOptFastmath);
    const Config sse = config_of(CompilerType::AmdSse, 0x100 | kOptFastmath);
    struct Case {
        const char* name;
        std::vector<Instruction> in;
        std::vector<Instruction> out;
        Config config;
    };
    const Config plain = config_of(CompilerType::Bytecode, 0x100);
    // Some outcomes need care. Loading a slot and saving it straight back leaves a Nop, which the
    // allocator later drops. A reciprocal used as both factors stays, because dividing by a would
    // replace only one of the two uses. A forwarded load becomes a move placed right behind the
    // save, ahead of the load that stood between them. In the fused multiply, load, add case the
    // loaded addend goes to Reg::Temp, and its load comes before the multiply-add that reads it.
    const Case cases[] = {
        {"empty", {}, {}, plain},
        {"stops at End", {Load{a, M}, End{}, Load{b, M}}, {Load{a, M}}, plain},
        {"negation folds into a subtraction",
         {Unary{UnaryOp::Neg, t, a}, Binary{BinaryOp::Plus, d, b, t}},
         {Binary{BinaryOp::Minus, d, b, a}},
         plain},
        {"reciprocal squared is left alone",
         {Unary{UnaryOp::Recip, t, a}, Binary{BinaryOp::Times, d, t, t}},
         {Unary{UnaryOp::Recip, t, a}, Binary{BinaryOp::Times, d, t, t}},
         plain},
        {"load then save back", {Load{r, L}, Save{r, L}}, {Nop{}}, plain},
        {"store-to-load forwarding", {Save{s, L}, Load{r, L}}, {Save{s, L}, Mov{r, s}}, plain},
        {"forwarding past a load", {Save{s, L}, Load{a, M}, Load{b, L}}, {Save{s, L}, Mov{b, s}, Load{a, M}}, plain},
        {"jump to the next label", {Goto{"x"}, Label{"x"}}, {Label{"x"}}, plain},
        {"jump elsewhere stays", {Goto{"x"}, Label{"y"}}, {Goto{"x"}, Label{"y"}}, plain},
        {"move folded into its producer",
         {Binary{BinaryOp::Plus, t, a, b}, Mov{d, t}},
         {Binary{BinaryOp::Plus, d, a, b}},
         plain},
        {"iszero then not",
         {Unary{UnaryOp::IsZero, t, a}, Unary{UnaryOp::Not, d, t}},
         {Unary{UnaryOp::IsNotZero, d, a}},
         plain},
        {"multiply-add on a fused target",
         {Binary{BinaryOp::Times, t, a, b}, Binary{BinaryOp::Minus, d, s, t}},
         {Ternary{TernaryOp::NegMulAdd, d, a, b, s}},
         fma},
        {"no fusing without fastmath",
         {Binary{BinaryOp::Times, t, a, b}, Binary{BinaryOp::Plus, d, t, s}},
         {Binary{BinaryOp::Times, t, a, b}, Binary{BinaryOp::Plus, d, t, s}},
         config_of(CompilerType::Arm, 0x100)},
        {"no fusing for amd-sse",
         {Binary{BinaryOp::Times, t, a, b}, Binary{BinaryOp::Plus, d, t, s}},
         {Binary{BinaryOp::Times, t, a, b}, Binary{BinaryOp::Plus, d, t, s}},
         sse},
        {"multiply, load, add",
         {Binary{BinaryOp::Times, t, a, b}, Load{r, M}, Binary{BinaryOp::Plus, d, r, t}},
         {Load{Reg::Temp, M}, Ternary{TernaryOp::MulAdd, d, a, b, Reg::Temp}},
         fma},
        {"multiply-add never uses Right as a factor",
         {Binary{BinaryOp::Times, t, a, Reg::Right}, Load{r, M}, Binary{BinaryOp::Plus, d, r, t}},
         {Binary{BinaryOp::Times, t, a, Reg::Right}, Load{r, M}, Binary{BinaryOp::Plus, d, r, t}},
         fma},
        {"complex: two multiplies by memory paired",
         {Load{a, M}, LoadMath{ArithOp::Times, b, a, L}, Save{b, Loc::Stack(90)}, Load{d, Loc::Mem(5)},
          LoadMath{ArithOp::Times, s, d, Loc::Mem(6)}},
         {Load{Reg::Ret, M}, Load{d, Loc::Mem(5)}, LoadMath{ArithOp::Times, Reg::Ret, Reg::Ret, L},
          LoadMath{ArithOp::Times, s, d, Loc::Mem(6)}, Save{Reg::Ret, Loc::Stack(90)}},
         config_of(CompilerType::Bytecode, 0x100 | kOptComplex)},
        {"complex: a load moved before a multiply by memory",
         {LoadMath{ArithOp::Times, a, b, L}, Load{r, M}, LoadMath{ArithOp::Times, d, r, Loc::Mem(6)}},
         {Load{r, M}, LoadMath{ArithOp::Times, a, b, L}, LoadMath{ArithOp::Times, d, r, Loc::Mem(6)}},
         config_of(CompilerType::Bytecode, 0x100 | kOptComplex)},
        {"real: no pairing",
         {LoadMath{ArithOp::Times, a, b, L}, Load{r, M}, LoadMath{ArithOp::Times, d, r, Loc::Mem(6)}},
         {LoadMath{ArithOp::Times, a, b, L}, Load{r, M}, LoadMath{ArithOp::Times, d, r, Loc::Mem(6)}},
         plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peephole_of(c.in, c.config), c.out);
    }
}

// Runs the register allocator alone, without the peephole pass before it, so the expected lists
// show only what allocation does. The default of 0x200 is level 2 with no flags.
std::vector<Instruction> allocated(std::vector<Instruction> in, std::uint32_t options = 0x200) {
    Mir m(config_of(CompilerType::Bytecode, options));
    for (const auto& i : in) EXPECT_TRUE(m.encode_instruction(i).has_value());
    RegisterAllocator alloc(m.config(), register_pool_size(m.config()));
    const Status s = alloc.allocate_registers(m);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return decode_program(m.bytecode()).value();
}

TEST(IrPasses, RegisterAllocation) {
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    // The slots are chosen around the bases of 48 and 80 used in the first test. Slot 60 is a
    // temporary in a real program and slot 40 is below the base in either kind. Slot 50 is a
    // temporary in a real program but lies below 80 in a complex one, so its unread save is
    // removed in the first and kept in the second.
    const Loc s60 = Loc::Stack(60), s40 = Loc::Stack(40), s50 = Loc::Stack(50), out = Loc::Mem(0);
    struct Case {
        const char* name;
        std::vector<Instruction> in;
        std::vector<Instruction> out;
        // The last member has a default, so only the complex case has to give its options.
        std::uint32_t options = 0x200;
    };
    // In the third case %0 already holds Stack[60], so the second load goes, both operands read %0
    // and the sum lands in %1. In the fourth the reload goes too, which leaves the save without a
    // reader, so it is dropped as well. After a label the load has to be repeated, since a jump
    // may arrive there with other register contents.
    const Case cases[] = {
        {"empty", {}, {}},
        {"nops vanish", {Nop{}, Nop{}}, {}},
        {"second load served from a register",
         {Load{g0, s60}, Load{g1, s60}, Binary{BinaryOp::Plus, g2, g0, g1}, Save{g2, out}},
         {Load{g0, s60}, Binary{BinaryOp::Plus, g1, g0, g0}, Save{g1, out}}},
        {"save then load: the save goes",
         {Load{g0, out}, Save{g0, s60}, Load{g1, s60}, Unary{UnaryOp::Neg, g1, g1}, Save{g1, out}},
         {Load{g0, out}, Unary{UnaryOp::Neg, g1, g0}, Save{g1, out}}},
        {"below the temporaries the save stays",
         {Load{g0, out}, Save{g0, s40}, Load{g1, s40}, Unary{UnaryOp::Neg, g1, g1}, Save{g1, out}},
         {Load{g0, out}, Save{g0, s40}, Unary{UnaryOp::Neg, g1, g0}, Save{g1, out}}},
        {"unread save removed in a real program", {Load{g0, out}, Save{g0, s50}}, {Load{g0, out}}},
        {"unread save kept in a complex program",
         {Load{g0, out}, Save{g0, s50}},
         {Load{g0, out}, Save{g0, s50}},
         0x200 | kOptComplex},
        {"no reuse across a label",
         {Load{g0, s60}, Save{g0, out}, Label{"x"}, Load{g1, s60}, Save{g1, out}},
         {Load{g0, s60}, Save{g0, out}, Label{"x"}, Load{g0, s60}, Save{g0, out}}},
        {"a move from a loaded register vanishes",
         {Load{g1, s60}, Mov{g0, g1}, Save{g0, out}},
         {Load{g0, s60}, Save{g0, out}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(allocated(c.in, c.options), c.out);
    }
}

// Each fixture breaks a rule that the allocator relies on: registers are written before they are
// read within a stretch without labels, stay inside the pool, and are not static.
TEST(IrPasses, AllocatorRefusesBrokenForm) {
    struct Case {
        const char* name;
        std::vector<Instruction> in;
        std::string message;
    };
    // The number in the message counts instructions from zero. In the first case the load is 0,
    // the label 1 and the save 2, so the save is named. A pool of 14 admits %0 to %13, which puts
    // %20 outside.
    const Case cases[] = {
        {"read after a label",
         {Load{Reg::Gen(3), Loc::Mem(0)}, Label{"x"}, Save{Reg::Gen(3), Loc::Mem(0)}},
         "reg %3 not found (line 2)"},
        {"read of an unwritten register", {Save{Reg::Gen(0), Loc::Mem(0)}}, "reg %0 not found (line 0)"},
        {"register beyond the pool",
         {Load{Reg::Gen(20), Loc::Mem(0)}},
         "reg %20 is outside the register pool of 14 (line 0)"},
        {"static register",
         {Load{Reg::Gen(0), Loc::Mem(0)}, Mov{Reg::Gen(1), Reg::Static(0)}},
         "static register σ0 before register allocation (line 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mir m(config_of(CompilerType::Bytecode, 0x200));
        for (const auto& i : c.in) ASSERT_TRUE(m.encode_instruction(i).has_value());
        const auto before = m.bytecode();
        // The pool size is given directly and not derived from the configuration, because one of
        // the expected messages quotes it.
        RegisterAllocator alloc(m.config(), 14);
        const Status s = alloc.allocate_registers(m);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message, c.message);
        // A refusal leaves the program as it was, even when the instructions before the offending
        // one had been accepted.
        EXPECT_EQ(m.bytecode(), before);
    }
}

TEST(IrPasses, PoolSizes) {
    struct Case {
        CompilerType ty;
        std::uint32_t options;
        std::uint64_t pool;
    };
    // On Arm at level 3 the pool is 27, but 11 with the 0x20 bit and 14 with the 0x2000 bit. Riscv
    // has the wide pool at level 3 and only 14 at level 2.
    const Case cases[] = {
        {CompilerType::Bytecode, 0x300, 14}, {CompilerType::Bytecode, 0x320, 5}, {CompilerType::Arm, 0x300, 27},
        {CompilerType::Arm, 0x320, 11},      {CompilerType::Arm, 0x2300, 14},    {CompilerType::Riscv, 0x200, 14},
        {CompilerType::Riscv, 0x300, 27},
    };
    // The option word is printed in decimal on failure, so 0x320 shows up as 800.
    for (const Case& c : cases) EXPECT_EQ(register_pool_size(config_of(c.ty, c.options)), c.pool) << c.options;
}

TEST(IrPasses, StackCompaction) {
    const Reg g0 = Reg::Gen(0);
    // Two temporaries whose lives do not overlap share the first slot.
    Mir m(config_of(CompilerType::Bytecode, kOptCompact));
    // Counted from zero, Stack[60] is written at 1 and last read at 2, and Stack[70] is first
    // written at 5, so the first slot is free again by then. Stack[10] is read at 8 without ever
    // being written.
    for (const Instruction& i :
         std::vector<Instruction>{Load{g0, Loc::Mem(0)}, Save{g0, Loc::Stack(60)}, Load{g0, Loc::Stack(60)},
                                  Save{g0, Loc::Mem(1)}, Load{g0, Loc::Mem(0)}, Save{g0, Loc::Stack(70)},
                                  Load{g0, Loc::Stack(70)}, Save{g0, Loc::Mem(2)}, Load{g0, Loc::Stack(10)}})
        ASSERT_TRUE(m.encode_instruction(i).has_value());
    const auto frame = compact_stack_slots(m).value();
    EXPECT_TRUE(frame.compacted);
    // The 48 fixed slots plus the one slot that both temporaries share.
    EXPECT_EQ(frame.count, 49u);
    const auto out = decode_program(m.bytecode()).value();
    EXPECT_EQ(out[1], (Instruction{Save{g0, Loc::Stack(48)}}));
    EXPECT_EQ(out[5], (Instruction{Save{g0, Loc::Stack(48)}}));
    // Slots below 48 keep their number and need no earlier write, unlike the temporary at the end
    // of this test.
    EXPECT_EQ(out[8], (Instruction{Load{g0, Loc::Stack(10)}}));

    // A slot read inside a loop is not handed to a temporary of the loop body.
    Mir loop(config_of(CompilerType::Bytecode, kOptCompact));
    // Reading straight down, Stack[60] is last read at 3, before Stack[70] is written at 4. The
    // branch at 7 jumps back to the label, though, so the next round reads Stack[60] again, and
    // sharing its slot would hand it the other temporary's value.
    for (const Instruction& i : std::vector<Instruction>{
             Load{g0, Loc::Mem(0)}, Save{g0, Loc::Stack(60)}, Label{"top"}, Load{g0, Loc::Stack(60)},
             Save{g0, Loc::Stack(70)}, Load{g0, Loc::Stack(70)}, Save{g0, Loc::Mem(1)}, BranchIf{true, g0, "top"}})
        ASSERT_TRUE(loop.encode_instruction(i).has_value());
    ASSERT_TRUE(compact_stack_slots(loop).has_value());
    const auto lo = decode_program(loop.bytecode()).value();
    EXPECT_EQ(lo[1], (Instruction{Save{g0, Loc::Stack(48)}}));
    EXPECT_EQ(lo[4], (Instruction{Save{g0, Loc::Stack(49)}}));

    // Nested loops: a slot read in the inner loop stays reserved to the end
    // of the outer one, so a temporary of the outer body after the inner
    // loop takes a slot of its own; after both loops their slots are free.
    Mir nested(config_of(CompilerType::Bytecode, kOptCompact));
    // Stack[60] is read at 4, the inner branch is at 6 and the outer one at 9. Freeing its slot at
    // 6 would let the write at 7 destroy a value that the next outer round still needs.
    for (const Instruction& i : std::vector<Instruction>{
             Load{g0, Loc::Mem(0)}, Save{g0, Loc::Stack(60)}, Label{"outer"}, Label{"inner"}, Load{g0, Loc::Stack(60)},
             Save{g0, Loc::Mem(1)}, BranchIf{true, g0, "inner"}, Save{g0, Loc::Stack(70)}, Load{g0, Loc::Stack(70)},
             BranchIf{true, g0, "outer"}, Save{g0, Loc::Stack(80)}, Load{g0, Loc::Stack(80)}, Save{g0, Loc::Stack(90)},
             Load{g0, Loc::Stack(90)}})
        ASSERT_TRUE(nested.encode_instruction(i).has_value());
    const auto nested_frame = compact_stack_slots(nested);
    ASSERT_TRUE(nested_frame.has_value());
    const auto ne = decode_program(nested.bytecode()).value();
    EXPECT_EQ(ne[1], (Instruction{Save{g0, Loc::Stack(48)}}));
    EXPECT_EQ(ne[7], (Instruction{Save{g0, Loc::Stack(49)}}));
    // Slots 48 and 49 are both free at this point, and the expected choice is 49. The check
    // therefore pins the order in which free slots are handed out, as well as their reuse.
    EXPECT_EQ(ne[10], (Instruction{Save{g0, Loc::Stack(49)}}));
    EXPECT_EQ(ne[12], (Instruction{Save{g0, Loc::Stack(49)}}));
    // Four temporaries fit into two slots, since no more than two are live at once: 48 + 2.
    EXPECT_EQ(nested_frame->count, 50u);

    // A call that passes one temporary twice: the slot is freed once the
    // whole argument list has been read, not at its first entry.
    Mir twice(config_of(CompilerType::Bytecode, kOptCompact));
    for (const Instruction& i :
         std::vector<Instruction>{Load{g0, Loc::Mem(0)}, Save{g0, Loc::Stack(60)},
                                  LoadArgs{false, false, {Loc::Stack(60), Loc::Mem(1), Loc::Stack(60)}}, Call{3, "f"},
                                  Save{g0, Loc::Stack(70)}, Load{g0, Loc::Stack(70)}})
        ASSERT_TRUE(twice.encode_instruction(i).has_value());
    const auto twice_frame = compact_stack_slots(twice);
    ASSERT_TRUE(twice_frame.has_value()) << twice_frame.error().message;
    const auto tw = decode_program(twice.bytecode()).value();
    // Both entries of the argument list must be renamed alike. If the slot were given up at the
    // first one, the second would have no slot to be looked up in.
    EXPECT_EQ(tw[2], (Instruction{LoadArgs{false, false, {Loc::Stack(48), Loc::Mem(1), Loc::Stack(48)}}}));
    EXPECT_EQ(tw[4], (Instruction{Save{g0, Loc::Stack(48)}}));
    EXPECT_EQ(twice_frame->count, 49u);

    // Reading a temporary that was never written is refused.
    Mir bad(config_of(CompilerType::Bytecode, kOptCompact));
    // Slot 50 is at or above the base of 48, so it needs a slot given to it by an earlier write,
    // and there is none.
    ASSERT_TRUE(bad.encode_instruction(Load{g0, Loc::Stack(50)}).has_value());
    const auto refused = compact_stack_slots(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "cannot find Stack[50]");
}

}  // namespace
}  // namespace corvesta::jit

namespace corvesta::jit {
namespace {

// A file that cannot be opened gives an empty string and no exception, so a dump that was not
// written shows up as a text mismatch.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(IrStatistics, DumpAndConfigurationBesideIt) {
    // CORVESTA_TEST_TMP takes precedence over /tmp. The directory name contains _stats but not
    // _stats.txt, so the renaming checked below leaves it alone.
    const std::string dir =
        std::string(std::getenv("CORVESTA_TEST_TMP") ? std::getenv("CORVESTA_TEST_TMP") : "/tmp") + "/jit_stats";
    std::filesystem::create_directories(dir);
    Mir m(config_of(CompilerType::Bytecode, 0x200));
    // Seven instructions in all: two saves, three multiplies by memory in a row, a call and the
    // end.
    for (const mir::Instruction& i : std::vector<mir::Instruction>{
             mir::Save{Reg::Gen(0), Loc::Stack(3)}, mir::Save{Reg::Gen(0), Loc::Stack(7)},
             mir::LoadMath{ArithOp::Times, Reg::Gen(0), Reg::Gen(0), Loc::Mem(0)},
             mir::LoadMath{ArithOp::Times, Reg::Gen(0), Reg::Gen(0), Loc::Mem(0)},
             mir::LoadMath{ArithOp::Times, Reg::Gen(0), Reg::Gen(0), Loc::Mem(0)}, mir::Call{1, "sin"}, mir::End{}})
        ASSERT_TRUE(m.encode_instruction(i).has_value());
    // The suffix is in the name twice on purpose, to show that the configuration's path is made by
    // replacing both.
    const std::string path = dir + "/run_stats.txt_stats.txt";
    ASSERT_TRUE(write_stats_dump(m, path, 123).has_value());
    // Three multiplies in a row contain two neighbouring pairs, first with second and second with
    // third, hence times2 x 2. The stack count of 7 matches the highest slot saved, and the size
    // is the 123 passed in. The per-kind lines come in alphabetical order.
    EXPECT_EQ(
        read_text(path),
        "---------------------------------\n#! STATS\nversion = 2.26.4\n7 instructions\n7 stack count\n--------------\n"
        "call sin x 1\nend x 1\nload math Times x 3\nsave x 2\ntimes2 x 2\ncompiled size 123 bytes\n"
        "---------------------------------\n");
    // Every "_stats.txt" of the path is replaced.
    EXPECT_EQ(read_text(dir + "/run_config.toml_config.toml"), m.config().toml_text());
    // The explicit length keeps the NUL and the b in the string; built from the literal alone it
    // would end after the a and be an ordinary file name.
    EXPECT_EQ(write_stats_dump(m, std::string("a\0b", 3), 0).error().message,
              "file name contained an unexpected NUL byte");
}

TEST(IrRunner, RunsOverItsOwnMemory) {
    Mir m(config_of(CompilerType::Bytecode, 0));
    ASSERT_TRUE(m.encode_instruction(mir::Load{Reg::Gen(0), Loc::Param(0)}).has_value());
    ASSERT_TRUE(m.encode_instruction(mir::LoadMath{ArithOp::Plus, Reg::Gen(0), Reg::Gen(0), Loc::Mem(0)}).has_value());
    ASSERT_TRUE(m.encode_instruction(mir::Save{Reg::Gen(0), Loc::Mem(1)}).has_value());
    // The program is moved into the runner together with its initial memory, so the test reads
    // results from runner.mem and no longer uses m.
    auto runner = ByteCodeRunner::create(std::move(m), {2.0, 0.0}, {});
    EXPECT_EQ(runner.regs.size(), 32u);  // slot Gen(n) + 2 of the widest pool (lowered Gen(25), real Gen(26))
    // Params are passed with each run and are not part of the runner's memory. Here Param[0] gives
    // 40, Mem[0] adds 2 and the sum is saved to Mem[1].
    const std::vector<double> params = {40.0};
    ASSERT_TRUE(runner.run(params).has_value());
    EXPECT_EQ(runner.mem[1], 42.0);
}

TEST(RowMatrices, Concatenation) {
    // The arrays stay uninitialised because nothing reads their elements; only the row pointers
    // are compared.
    double a0[2], a1[2], b0[2];
    RowMatrix a{{{a0, 2}, {a1, 2}}, 2}, b{{{b0, 2}}, 2};
    // Takes the rows out of both arguments, those of a first and then those of b. The third row
    // still points at b0, so the numbers themselves are not copied.
    const RowMatrix c = concat_rows(a, b).value();
    ASSERT_EQ(c.rows.size(), 3u);
    EXPECT_EQ(c.rows[2].first, b0);
    EXPECT_EQ(c.vecsize, 2u);
    EXPECT_TRUE(a.rows.empty());
    EXPECT_TRUE(b.rows.empty());
    // The width outlives the rows. The next call depends on that: a is empty by now but still
    // counts as 2 wide, so joining it with the 3-wide d is refused.
    EXPECT_EQ(a.vecsize, 2u);
    RowMatrix d{{{a0, 3}}, 3};
    EXPECT_EQ(concat_rows(a, d).error().message, "assertion failed: a.vecsize == b.vecsize");
}

}  // namespace
}  // namespace corvesta::jit
