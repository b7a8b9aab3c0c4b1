// The byte-code interpreter, the IR building operations and the name tables.

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "jit/constant_table.hpp"
#include "jit/mir.hpp"
#include "jit/names.hpp"
#include "tests/support/jit/complex_reference.hpp"

namespace corvesta::jit {
namespace {

using namespace mir;

// Small programs are encoded into a Mir and executed by its byte-code interpreter, and the words
// they leave in memory, stack and registers are checked against fixed values or a table of Python
// results. Other tests never run a program: they decode what the building operations emitted and
// compare it instruction by instruction, or query complex flags, constants, names and registered
// functions. Runs go through one helper that rebuilds the label index before interpreting, and a
// machine passed to it keeps its contents from one run to the next. The mask below is what a true
// comparison yields.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// With no options the program is a real one; tests that need register pairs or complex built-ins
// pass kOptComplex.
Config bytecode_config(std::uint32_t options = 0) {
    Config c;
    c.ty = CompilerType::Bytecode;
    c.options = options;
    return c;
}

// The storage a program runs on. Register slots are addressed directly by the tests: Ret and Left
// are slot 0, Temp and Right slot 1, and Gen(n) slot n + 2, so Gen(0) is regs[2] and Gen(13) is
// the last that fits in 16 slots. The area sizes and the two parameters appear in expected results
// and error texts, so changing one changes those too.
struct Machine {
    std::vector<double> mem = std::vector<double>(8, 0.0);
    std::vector<double> stack = std::vector<double>(64, 0.0);
    std::vector<double> regs = std::vector<double>(16, 0.0);
    std::vector<double> params = {10.0, 20.0};
};

// The label index is rebuilt first because branches name their targets by label and instructions
// encoded since the last rebuild may have added some. An error from the rebuild is returned before
// anything executes. The interpreter writes into the vectors of x, which is where callers read the
// results.
Status run(Mir& m, Machine& x) {
    CORVESTA_TRY(m.rebuild_label_index());
    return m.interpret(x.mem, x.stack, x.regs, x.params);
}

// Comparing bit patterns tells -0.0 from 0.0 and lets a mask of all ones, which is a NaN when read
// as a double, equal itself. Neither works with == on doubles.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// The complex quotient against Python's over operands past 1e154 and below
// 1e-154 (where c*c + d*d overflows or underflows), zeros, infinities and
// NaN: the plain formula gives NaN or 0 for most of these.
TEST(Interpreter, ComplexQuotientAgreesWithPython) {
    // The program is encoded once and run for each reference row. The dividend is read from words
    // 0 and 1, the divisor from words 2 and 3, and the quotient goes to words 4 and 5, real part
    // first in each pair.
    Mir m(bytecode_config(kOptComplex));
    const Reg g[] = {Reg::Gen(0), Reg::Gen(1), Reg::Gen(2), Reg::Gen(3), Reg::Gen(4), Reg::Gen(5)};
    for (const Instruction& i : std::vector<Instruction>{
             LoadComplex{g[0], g[1], Loc::Mem(0)}, LoadComplex{g[2], g[3], Loc::Mem(2)},
             ComplexBinary{ArithOp::Divide, g[4], g[5], g[0], g[1], g[2], g[3]}, SaveComplex{g[4], g[5], Loc::Mem(4)}})
        ASSERT_TRUE(m.encode_instruction(i).has_value());
    int checked = 0;
    for (const testing::ComplexReference& c : testing::kComplexReference) {
        if (std::string_view(c.op) != "divide") continue;
        Machine x;
        // Replaces the default eight words by exactly the six the program touches, with the result
        // words cleared so that no earlier quotient can be mistaken for this one.
        x.mem = {c.a_re, c.a_im, c.b_re, c.b_im, 0.0, 0.0};
        ASSERT_TRUE(run(m, x).has_value());
        EXPECT_TRUE(testing::close_to(x.mem[4], c.re) && testing::close_to(x.mem[5], c.im))
            << "(" << c.a_re << ", " << c.a_im << ") / (" << c.b_re << ", " << c.b_im << ") gave (" << x.mem[4] << ", "
            << x.mem[5] << "), Python (" << c.re << ", " << c.im << ")";
        ++checked;
    }
    // Rows for other operations are skipped above, so without this count a table whose divide rows
    // were lost or renamed would pass without checking anything.
    EXPECT_GT(checked, 1000);
}

// Unary and binary operations on one value each, as the interpreter fixes them.
TEST(Interpreter, Operations) {
    struct UnaryCase {
        UnaryOp op;
        double x;
        std::uint64_t expected;
    };
    // Expected values are bit patterns. Round takes halves away from zero, and 0.49999999999999994
    // must give 0: adding 0.5 and taking the floor would give 1, because the sum rounds up to 1.0.
    // Sign keeps only the sign bit, so -3.0 becomes -0.0 rather than -1.0. In a real program the
    // imaginary part is zero, hence 0.0 for Imaginary and for the real part of 5i.
    const UnaryCase unary[] = {
        {UnaryOp::Neg, 2.0, bits(-2.0)},
        {UnaryOp::Not, 0.0, kAllOnes},
        {UnaryOp::Abs, -0.0, bits(0.0)},
        {UnaryOp::Root, 9.0, bits(3.0)},
        {UnaryOp::RealRoot, 2.25, bits(1.5)},
        {UnaryOp::Recip, 4.0, bits(0.25)},
        {UnaryOp::Round, 2.5, bits(3.0)},
        {UnaryOp::Round, -2.5, bits(-3.0)},
        {UnaryOp::Round, 0.49999999999999994, bits(0.0)},
        {UnaryOp::Floor, -1.5, bits(-2.0)},
        {UnaryOp::Ceiling, -1.5, bits(-1.0)},
        {UnaryOp::Trunc, -1.5, bits(-1.0)},
        {UnaryOp::Real, 7.0, bits(7.0)},
        {UnaryOp::Imaginary, 7.0, bits(0.0)},
        {UnaryOp::Conjugate, 7.0, bits(7.0)},
        {UnaryOp::Half, 7.0, bits(3.5)},
        {UnaryOp::IsZero, -0.0, kAllOnes},
        {UnaryOp::IsZero, 1.0, 0},
        {UnaryOp::IsNotZero, NAN, kAllOnes},
        {UnaryOp::IsNotZero, 0.0, 0},
        {UnaryOp::Sign, -3.0, bits(-0.0)},
        {UnaryOp::Sign, 3.0, bits(0.0)},
        {UnaryOp::Sign, NAN, bits(0.0)},
        {UnaryOp::Abs2, -3.0, bits(9.0)},
        {UnaryOp::TimesI, 5.0, bits(0.0)},
        {UnaryOp::TimesNegI, 5.0, bits(0.0)},
    };
    for (const auto& c : unary) {
        SCOPED_TRACE(std::string(op_name(c.op)) + " " + std::to_string(c.x));
        Mir m(bytecode_config());
        // Source Gen(0) is slot 2 and destination Gen(1) is slot 3, which is why the input is
        // stored in regs[2] and the result read from regs[3].
        ASSERT_TRUE(m.emit_unary(c.op, Reg::Gen(1), Reg::Gen(0)).has_value());
        Machine x;
        x.regs[2] = c.x;
        ASSERT_TRUE(run(m, x).has_value());
        EXPECT_EQ(bits(x.regs[3]), c.expected);
    }
    struct BinaryCase {
        BinaryOp op;
        double a, b;
        std::uint64_t expected;
    };
    // Comparisons yield all ones or zero, never 1.0, so their result can be used directly as a
    // mask by the bitwise operations. With a NaN operand only NotEqual is true. AndNot complements
    // its first operand: all ones becomes zero, and zero and 2.0 gives 0, whereas complementing
    // the second would leave bits set. Complex in a real program keeps just the first operand.
    const BinaryCase binary[] = {
        {BinaryOp::Plus, 1.0, 2.0, bits(3.0)},
        {BinaryOp::Minus, 1.0, 2.0, bits(-1.0)},
        {BinaryOp::Times, 3.0, 2.0, bits(6.0)},
        {BinaryOp::Divide, 1.0, 4.0, bits(0.25)},
        {BinaryOp::GreaterThan, 2.0, 1.0, kAllOnes},
        {BinaryOp::GreaterThan, NAN, 1.0, 0},
        {BinaryOp::GreaterThanEqual, 1.0, 1.0, kAllOnes},
        {BinaryOp::LittleThan, 1.0, NAN, 0},
        {BinaryOp::LittleThanEqual, 1.0, 2.0, kAllOnes},
        {BinaryOp::Equal, NAN, NAN, 0},
        {BinaryOp::Equal, 0.0, -0.0, kAllOnes},
        {BinaryOp::NotEqual, NAN, NAN, kAllOnes},
        {BinaryOp::And, std::bit_cast<double>(kAllOnes), 2.0, bits(2.0)},
        {BinaryOp::AndNot, std::bit_cast<double>(kAllOnes), 2.0, 0},
        {BinaryOp::Or, 0.0, -0.0, bits(-0.0)},
        {BinaryOp::Xor, 2.0, 2.0, 0},
        {BinaryOp::Complex, 2.0, 5.0, bits(2.0)},
    };
    for (const auto& c : binary) {
        SCOPED_TRACE(std::string(op_name(c.op)));
        Mir m(bytecode_config());
        ASSERT_TRUE(m.emit_binary(c.op, Reg::Gen(2), Reg::Gen(0), Reg::Gen(1)).has_value());
        Machine x;
        x.regs[2] = c.a;
        x.regs[3] = c.b;
        ASSERT_TRUE(run(m, x).has_value());
        EXPECT_EQ(bits(x.regs[4]), c.expected);
    }
}

// One straight program whose steps feed each other, so the order of the list matters: every
// expected value depends on what g0 and g1 hold at that point. The comments beside the
// instructions give the value just computed. The complex division writes its result over both of
// its operands, which must still give 1 + 0i.
TEST(Interpreter, MemoryConstantsAndControlFlow) {
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1);
    Mir m(bytecode_config());
    m.constants() = {2.0, 3.0};
    for (const Instruction& i :
         std::vector<Instruction>{Load{g0, Loc::Param(1)},                                    // 20
                                  LoadConstMath{ArithOp::Divide, g0, g0, 0},                  // 10
                                  LoadMath{ArithOp::Minus, g0, g0, Loc::Param(0)},            // 0
                                  Save{g0, Loc::Mem(0)},
                                  End{},  // does not stop the run
                                  LoadConst{g1, 1},
                                  Binary{BinaryOp::GreaterThan, g0, g1, g0},  // all ones
                                  BranchIf{true, g0, "taken"},
                                  Save{g1, Loc::Mem(1)},  // skipped
                                  Label{"taken"},
                                  Binary{BinaryOp::GreaterThan, g0, g1, g1},  // 0
                                  BranchIf{false, g0, "zero"},
                                  Save{g1, Loc::Mem(2)},  // skipped
                                  Label{"zero"},
                                  Ternary{TernaryOp::NegMulSub, g0, g1, g1, g1},  // -(9) - 3
                                  Save{g0, Loc::Mem(3)},
                                  Save{g1, Loc::Stack(5)},
                                  Binary{BinaryOp::NotEqual, g0, g0, g1},
                                  Save{g0, Loc::Stack(6)},
                                  IfElse{g0, g1, g1, Loc::Stack(6)},
                                  LoadComplex{g0, g1, Loc::Param(0)},
                                  ComplexBinary{ArithOp::Divide, g0, g1, g0, g1, g0, g1},  // (10 + 20i) / (10 + 20i)
                                  SaveComplex{g0, g1, Loc::Mem(4)},
                                  Goto{"end"},
                                  Save{g0, Loc::Mem(6)},
                                  Label{"end"}})
        ASSERT_TRUE(m.encode_instruction(i).has_value());
    Machine x;
    // No save in the program writes -1.0, so finding it afterwards proves that the branch or the
    // goto jumped over the save to that word.
    x.mem[1] = x.mem[2] = x.mem[6] = -1.0;
    ASSERT_TRUE(run(m, x).has_value());
    EXPECT_EQ(x.mem[0], 0.0);
    EXPECT_EQ(x.mem[1], -1.0);
    EXPECT_EQ(x.mem[2], -1.0);
    // Both factors and the subtrahend are g1 = 3, so NegMulSub gives -(3 * 3) - 3 = -12; negating
    // the whole of 9 - 3 would give -6.
    EXPECT_EQ(x.mem[3], -12.0);
    EXPECT_EQ(x.mem[4], 1.0);
    EXPECT_EQ(x.mem[5], 0.0);
    EXPECT_EQ(x.mem[6], -1.0);
    // g1 still held the constant 3.0 when it was saved to the stack; the parameter pair replaced
    // it only later.
    EXPECT_EQ(x.stack[5], 3.0);
}

TEST(Interpreter, Calls) {
    Mir m(bytecode_config());
    ASSERT_TRUE(m.emit_call("sin_cos", 1).has_value());
    Machine x;
    ASSERT_TRUE(run(m, x).has_value());
    // The fresh machine passes 0.0, and the one call returns two values: the sine in slot 0 and
    // the cosine in slot 1.
    EXPECT_EQ(x.regs[0], 0.0);
    EXPECT_EQ(x.regs[1], 1.0);

    Mir p(bytecode_config());
    ASSERT_TRUE(p.emit_call("power", 2).has_value());
    x.regs[0] = 2.0, x.regs[1] = 10.0;
    ASSERT_TRUE(run(p, x).has_value());
    EXPECT_EQ(x.regs[0], 1024.0);

    // A complex program resolves "exp" to the complex built-in.
    Mir c(bytecode_config(kOptComplex));
    ASSERT_TRUE(c.emit_call("exp", 1).has_value());
    // The argument is the pair (0, pi), real part first. The result is -1 with an imaginary part
    // that is not quite zero, because M_PI is only the nearest double to pi; hence the tolerance
    // on that part alone.
    x.regs[0] = 0.0, x.regs[1] = M_PI;
    ASSERT_TRUE(run(c, x).has_value());
    EXPECT_EQ(x.regs[0], -1.0);
    EXPECT_NEAR(x.regs[1], 0.0, 1e-15);

    // "cplx_power" takes its second operand from slots 2 and 3.
    Mir q(bytecode_config(kOptComplex));
    ASSERT_TRUE(q.emit_call("power", 2).has_value());
    x.regs[0] = 0.0, x.regs[1] = 2.0, x.regs[2] = 2.0, x.regs[3] = 0.0;  // (2i)^2
    ASSERT_TRUE(run(q, x).has_value());
    EXPECT_NEAR(x.regs[0], -4.0, 1e-14);
    EXPECT_NEAR(x.regs[1], 0.0, 1e-14);
    // Two complex operands fill slots 0 to 3, so a file of three slots lacks only the last one.
    // The run must end in an error that names index 3 instead of reading past the vector.
    std::vector<double> three(3, 0.0);
    const auto small = q.interpret(x.mem, x.stack, three, x.params);
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().message, "index out of bounds: the len is 3 but the index is 3");

    // A user function shadows the built-in of its name.
    auto user = std::make_shared<Defuns>();
    // The unary plus turns the captureless lambda into a plain function pointer, whose address is
    // what the set stores. The result 1 + 100 = 101 cannot come from the built-in sine, so it
    // shows which function was called.
    ASSERT_TRUE(
        user->add_func("sin", reinterpret_cast<std::uintptr_t>(+[](double v) { return v + 100.0; }), 1).has_value());
    Config with_user = bytecode_config();
    ASSERT_TRUE(with_user.set_defuns(user).has_value());
    Mir u(with_user);
    ASSERT_TRUE(u.emit_call("sin", 1).has_value());
    x.regs[0] = 1.0;
    ASSERT_TRUE(run(u, x).has_value());
    EXPECT_EQ(x.regs[0], 101.0);

    // A function with an environment gets the record's third word, the one
    // native code loads from its "_env_" cell (the second is its SIMD entry),
    // the frame from word 16 on and the argument count.
    static double environment[2] = {0.25, 0.0};
    auto with_env = std::make_shared<Defuns>();
    Func env_fn;
    env_fn.kind = FuncKind::Environment;
    env_fn.entry =
        reinterpret_cast<std::uintptr_t>(+[](std::uint64_t context, const double* args, std::uint64_t n, double* out) {
            out[0] = reinterpret_cast<const double*>(context)[0] * args[0];
            out[1] = static_cast<double>(n);
        });
    env_fn.word2 = 0x1234;  // a SIMD entry the interpreter does not call
    env_fn.word3 = reinterpret_cast<std::uint64_t>(&environment[0]);
    // The record is inserted directly because add_func takes no environment word and accepts only
    // one or two arguments, while this function is called with three.
    with_env->insert("scaled", env_fn);
    Config env_config = bytecode_config();
    ASSERT_TRUE(env_config.set_defuns(with_env).has_value());
    Mir e(env_config);
    ASSERT_TRUE(e.emit_call("scaled", 3).has_value());
    // Arguments of such a call are taken from the stack area and not from the registers, so the
    // first one is placed in word 16. The other two stay at 0.0; the callee only reports their
    // count.
    x.stack[16] = 8.0;
    ASSERT_TRUE(run(e, x).has_value());
    EXPECT_EQ(x.regs[0], 2.0);
    EXPECT_EQ(x.regs[1], 3.0);
}

// Everything that stops a run is an error value, and undecodable byte code
// runs nothing at all.
TEST(Interpreter, FailuresAreErrors) {
    const Reg g0 = Reg::Gen(0);
    struct Case {
        const char* name;
        std::vector<Instruction> program;
        std::string message;
    };
    // The messages are compared in full, so their wording is part of what is tested. The indices
    // follow from the sizes in Machine: Gen(14) is slot 14 + 2 = 16 of a 16-slot file, and a
    // complex save at word 7 also needs word 8 of 8. The stack index 4000000000 exceeds the signed
    // 32-bit range and must be reported unchanged, not as a negative number. The constant table is
    // empty, so even index 0 is out of range.
    const Case cases[] = {
        {"unknown label", {Goto{"nowhere"}}, "label nowhere not found"},
        {"static register", {Mov{g0, Reg::Static(3)}}, "not yet implemented"},
        {"argument loading", {LoadArgs{false, false, {Loc::Stack(0)}}}, "not implemented"},
        {"argument saving", {SaveArgs{1, false, false}}, "not implemented"},
        {"store to a parameter", {Save{g0, Loc::Param(0)}}, "internal error: entered unreachable code"},
        {"complex store to a parameter",
         {SaveComplex{g0, g0, Loc::Param(0)}},
         "internal error: entered unreachable code"},
        {"memory beyond its area", {Load{g0, Loc::Mem(8)}}, "index out of bounds: the len is 8 but the index is 8"},
        {"complex word beyond the area",
         {SaveComplex{g0, g0, Loc::Mem(7)}},
         "index out of bounds: the len is 8 but the index is 8"},
        {"stack beyond its area",
         {Save{g0, Loc::Stack(4000000000u)}},
         "index out of bounds: the len is 64 but the index is 4000000000"},
        {"constant beyond the table", {LoadConst{g0, 0}}, "index out of bounds: the len is 0 but the index is 0"},
        {"register beyond the file", {Mov{Reg::Gen(14), g0}}, "index out of bounds: the len is 16 but the index is 16"},
        {"unknown function", {Call{0, "no_such_fn"}}, "op_code no_such_fn is not found or is not supported"},
        {"the program itself", {Call{0, "@self"}}, "op_code @self is not found or is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mir m(bytecode_config());
        // Encoding accepts each of these programs; the error has to come from running them.
        for (const auto& i : c.program) ASSERT_TRUE(m.encode_instruction(i).has_value());
        Machine x;
        const Status s = run(m, x);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message, c.message);
    }
    Mir m(bytecode_config());
    ASSERT_TRUE(m.encode_instruction(Save{g0, Loc::Mem(0)}).has_value());
    std::vector<std::uint8_t> bytes = m.bytecode();
    // A valid save is followed by one byte that does not decode. If instructions were decoded as
    // they ran, the save would execute before the error was found.
    bytes.push_back(0x10);
    m.replace_bytecode(bytes, 2);
    Machine x;
    x.regs[2] = 5.0;
    // Calls the interpreter directly, without the label rebuild in run, so that the error is known
    // to come from interpret itself.
    const Status s = m.interpret(x.mem, x.stack, x.regs, x.params);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "undefined op code");
    // The save would have stored the 5.0 placed in Gen(0), so a zero here shows that it did not
    // run.
    EXPECT_EQ(x.mem[0], 0.0);
}

// Runs one building operation on a fresh program and returns the instructions it emitted, decoded
// from the byte code. The check on the status is an EXPECT because an ASSERT returns without a
// value and cannot be used in a function that returns one.
std::vector<Instruction> built(auto&& emit, std::uint32_t options = 0) {
    Mir m(bytecode_config(options));
    const Status s = emit(m);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return decode_program(m.bytecode()).value();
}

TEST(IrBuilding, CompoundOperations) {
    const Reg d = Reg::Gen(0), a = Reg::Gen(1), t = Reg::Temp, r = Reg::Ret, m = Reg::Gen(2);
    // The remainder in place: x - floor(x / m) * m, with the quotient held in Ret. Ret is
    // therefore overwritten, and neither the value nor the modulus may live there.
    auto rem = [&](Reg x) {
        return std::vector<Instruction>{Binary{BinaryOp::Divide, r, x, m}, Unary{UnaryOp::Floor, r, r},
                                        Binary{BinaryOp::Times, r, r, m}, Binary{BinaryOp::Minus, x, x, r}};
    };
    auto cat = [](std::vector<Instruction> x, const std::vector<Instruction>& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    struct Case {
        const char* name;
        std::vector<Instruction> got;
        std::vector<Instruction> expected;
    };
    // Powers build the odd part of the exponent first and then square. For 6 = 3 * 2, d starts as
    // a, t becomes a^2, d * t gives a^3, and one squaring gives a^6. Temp is overwritten on the
    // way.
    const std::vector<Instruction> pow6 = {Nop{}, Mov{d, a}, Binary{BinaryOp::Times, t, a, a},
                                           Binary{BinaryOp::Times, d, d, t}, Binary{BinaryOp::Times, d, d, d}};
    const std::vector<Instruction> pow3 = {Nop{}, Mov{d, a}, Binary{BinaryOp::Times, t, a, a},
                                           Binary{BinaryOp::Times, d, d, t}};
    // The largest magnitude: 31 squarings, then the reciprocal.
    std::vector<Instruction> pow_min = {Nop{}, Mov{d, a}};
    // The exponent -2^31 has a magnitude that no signed 32-bit integer can hold, so negating it in
    // that type would overflow. That magnitude is a pure power of two with odd part 1, which
    // leaves only squarings.
    for (int i = 0; i < 31; ++i) pow_min.push_back(Binary{BinaryOp::Times, d, d, d});
    pow_min.push_back(Unary{UnaryOp::Recip, d, d});
    // Whole sequences are compared, so an equivalent program in another order fails as well. A
    // negative exponent adds one reciprocal at the end. powi_mod reduces after every
    // multiplication: for exponent 3 it reduces a^2 in Temp, multiplies, then reduces the product.
    // When the second call argument sits in Left it must move to Right before the first argument
    // overwrites Left; arguments already in place need no moves.
    const Case cases[] = {
        {"powi -2^31", built([&](Mir& x) { return x.emit_powi(d, a, INT32_MIN); }), pow_min},
        {"powi 0", built([&](Mir& x) { return x.emit_powi(d, a, 0); }), {Binary{BinaryOp::Divide, d, d, d}}},
        {"powi 1", built([&](Mir& x) { return x.emit_powi(d, a, 1); }), {Nop{}, Mov{d, a}}},
        {"powi 6", built([&](Mir& x) { return x.emit_powi(d, a, 6); }), pow6},
        {"powi 8",
         built([&](Mir& x) { return x.emit_powi(d, a, 8); }),
         {Nop{}, Mov{d, a}, Binary{BinaryOp::Times, d, d, d}, Binary{BinaryOp::Times, d, d, d},
          Binary{BinaryOp::Times, d, d, d}}},
        {"powi -3", built([&](Mir& x) { return x.emit_powi(d, a, -3); }), cat(pow3, {Unary{UnaryOp::Recip, d, d}})},
        {"powi_mod 3", built([&](Mir& x) { return x.emit_powi_mod(d, a, 3, m); }),
         cat(cat(cat({Nop{}, Mov{d, a}, Binary{BinaryOp::Times, t, a, a}},
                     {Binary{BinaryOp::Divide, r, t, m}, Unary{UnaryOp::Floor, r, r}, Binary{BinaryOp::Times, r, r, m},
                      Binary{BinaryOp::Minus, t, t, r}}),
                 {Binary{BinaryOp::Times, d, d, t}}),
             rem(d))},
        {"powi_mod 2", built([&](Mir& x) { return x.emit_powi_mod(d, a, 2, m); }),
         cat({Nop{}, Mov{d, a}, Binary{BinaryOp::Times, d, d, d}}, rem(d))},
        {"cube",
         built([&](Mir& x) { return x.emit_cube(d, a); }),
         {Binary{BinaryOp::Times, t, a, a}, Binary{BinaryOp::Times, d, a, t}}},
        {"frac",
         built([&](Mir& x) { return x.emit_frac(d, a); }),
         {Unary{UnaryOp::Floor, t, a}, Binary{BinaryOp::Minus, d, a, t}}},
        {"call args, second in Left",
         built([&](Mir& x) { return x.emit_call_args(Reg::Gen(2), Reg::Left); }),
         {Mov{Reg::Right, Reg::Left}, Mov{Reg::Left, Reg::Gen(2)}}},
        {"call args in place", built([&](Mir& x) { return x.emit_call_args(Reg::Left, Reg::Right); }), {}},
        {"call args, common case",
         built([&](Mir& x) { return x.emit_call_args(a, d); }),
         {Mov{Reg::Right, d}, Mov{Reg::Left, a}}},
        {"call without arguments is not checked",
         built([&](Mir& x) { return x.emit_call("sub_1", 0); }),
         {Call{0, "sub_1"}}},
        {"make_real of a real register", built([&](Mir& x) { return x.make_real(Reg::Gen(3)); }), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }

    // The remainder has the sign of the divisor: 7 rem -2 = -1.
    Mir x(bytecode_config());
    // Traced through the emitted steps, 7 / -2 = -3.5, its floor is -4, -4 * -2 = 8, and 7 - 8 =
    // -1. A truncating remainder such as fmod would give 1 instead.
    ASSERT_TRUE(x.emit_rem(Reg::Gen(2), Reg::Gen(0), Reg::Gen(1)).has_value());
    Machine mach;
    mach.regs[2] = 7.0, mach.regs[3] = -2.0;
    ASSERT_TRUE(run(x, mach).has_value());
    EXPECT_EQ(mach.regs[4], -1.0);
}

TEST(IrBuilding, RefusedOperands) {
    Mir m(bytecode_config());
    // The two arguments sit in each other's registers. Two plain moves in either order would
    // destroy one of them, so the request is refused.
    EXPECT_EQ(m.emit_call_args(Reg::Right, Reg::Left).error().message, "xchg not defined for IR");
    // The remainder sequence keeps its quotient in Ret, which is the same register as Left, so an
    // operand there would be lost before its last use. A destination of Ret in powi_mod is refused
    // on the next line for the same conflict.
    EXPECT_FALSE(m.emit_rem(Reg::Gen(0), Reg::Left, Reg::Gen(1)).has_value());
    EXPECT_FALSE(m.emit_powi_mod(Reg::Ret, Reg::Gen(0), 3, Reg::Gen(1)).has_value());
    EXPECT_EQ(m.emit_call("no_such_fn", 1).error().message, "op_code no_such_fn is not found or is not supported");
    EXPECT_FALSE(m.emit_call(std::string(256, 'f'), 1).has_value());
    // A refused operation must leave no instructions behind, so after all the refusals above the
    // program is still empty.
    EXPECT_TRUE(m.bytecode().empty());
    EXPECT_EQ(m.make_real(Reg::Static(0)).error().message, "passing static registers to codegen");
    // Gen(30) would be slot 32 and Gen(29) is slot 31, which makes Gen(29) the last general
    // register with a complex flag.
    EXPECT_FALSE(m.copy_complex(Reg::Gen(30), Reg::Gen(0)).has_value());
    EXPECT_TRUE(m.copy_complex(Reg::Gen(29), Reg::Gen(0)).has_value());
}

TEST(IrBuilding, ComplexFlags) {
    Mir m(bytecode_config(kOptComplex));
    // The kind is a two-bit number telling which operands are real: bit 0 for the first, bit 1 for
    // the second. With no flag set both are real, giving 3; flagging Gen(4) gives 1 for (3, 4) and
    // 2 for (4, 3); two complex operands give 0.
    EXPECT_EQ(m.complex_pair_kind(Reg::Gen(3), Reg::Gen(4)).value(), 3);
    ASSERT_TRUE(m.set_complex_flag(Reg::Gen(4), true).has_value());
    EXPECT_EQ(m.complex_pair_kind(Reg::Gen(3), Reg::Gen(4)).value(), 1);
    EXPECT_EQ(m.complex_pair_kind(Reg::Gen(4), Reg::Gen(3)).value(), 2);
    // Copies the flag of the second register to the first, so Gen(3) counts as complex from here
    // on.
    ASSERT_TRUE(m.copy_complex(Reg::Gen(3), Reg::Gen(4)).has_value());
    EXPECT_EQ(m.complex_pair_kind(Reg::Gen(3), Reg::Gen(4)).value(), 0);
    // Ret and Left share one flag, as they share one register.
    ASSERT_TRUE(m.set_complex_flag(Reg::Left, true).has_value());
    EXPECT_TRUE(m.complex_flag(Reg::Ret).value());
    // Ret is complex through Left, but Gen(2) is not, so the destination stays real. It is read
    // back as Right, which shares its slot with Temp.
    ASSERT_TRUE(m.set_complex_if_both(Reg::Temp, Reg::Ret, Reg::Gen(2)).has_value());
    EXPECT_FALSE(m.complex_flag(Reg::Right).value());
    // make_real clears the imaginary companion: Gen(n) -> Gen(2n + 5), Ret -> Temp, Temp -> Gen(1).
    struct Case {
        Reg r;
        Reg im;
    };
    for (const Case c : {Case{Reg::Gen(3), Reg::Gen(11)}, Case{Reg::Ret, Reg::Temp}, Case{Reg::Right, Reg::Gen(1)}}) {
        Mir x(bytecode_config(kOptComplex));
        ASSERT_TRUE(x.set_complex_flag(c.r, true).has_value());
        ASSERT_TRUE(x.make_real(c.r).has_value());
        // A register xored with itself is zero whatever it held, NaN included, so the imaginary
        // part is cleared without needing a constant.
        EXPECT_EQ(decode_program(x.bytecode()).value(),
                  (std::vector<Instruction>{Binary{BinaryOp::Xor, c.im, c.im, c.im}}));
        EXPECT_FALSE(x.complex_flag(c.r).value());
        // The flag is already clear, so the second call emits nothing and the instruction count
        // stays at 1.
        ASSERT_TRUE(x.make_real(c.r).has_value());
        EXPECT_EQ(x.instruction_count(), 1u);
    }
    // In a complex program the plain name resolves to the complex built-in, the same record that
    // "cplx_exp" gives. "@self" has no record to find, although it is a known internal callee.
    EXPECT_EQ(m.find_function("exp").value().kind, FuncKind::Complex1);
    EXPECT_EQ(m.find_function("exp").value(), find_math_builtin("cplx_exp").value());
    EXPECT_EQ(m.find_function("@self").error().message, "op_code @self is not found or is not supported");
}

TEST(IrBuilding, ConstantInterning) {
    ConstantTable t;
    // Values are matched by numeric equality. -0.0 equals 0.0 and shares its index, with the sign
    // of the first one stored, while a NaN equals nothing and takes a new entry each time.
    EXPECT_EQ(t.intern(0.0), 0u);
    EXPECT_EQ(t.intern(-0.0), 0u);
    EXPECT_EQ(t.intern(NAN), 1u);
    EXPECT_EQ(t.intern(NAN), 2u);
    EXPECT_EQ(t.intern(2.5), 3u);
    EXPECT_EQ(t.intern(2.5), 3u);
    EXPECT_EQ(t.values().size(), 4u);
    EXPECT_FALSE(std::signbit(t.values()[0]));

    // -0.0 first keeps its sign and +0.0 shares it; a large table keeps the
    // first index of every value.
    ConstantTable z;
    EXPECT_EQ(z.intern(-0.0), 0u);
    EXPECT_EQ(z.intern(0.0), 0u);
    EXPECT_TRUE(std::signbit(z.values()[0]));
    // Zero holds index 0, so i * 0.125 lands on index i. The second loop asks for the same values
    // in reverse and must get the same indices, with no entry added.
    for (int i = 1; i <= 50000; ++i) ASSERT_EQ(z.intern(i * 0.125), static_cast<std::uint32_t>(i));
    for (int i = 50000; i >= 1; --i) ASSERT_EQ(z.intern(i * 0.125), static_cast<std::uint32_t>(i));
    // The next double above 0.125 is a different constant: matching allows no tolerance. The table
    // held 50001 entries, zero and the 50000 multiples, so the new one gets index 50001.
    EXPECT_EQ(z.intern(std::nextafter(0.125, 1.0)), 50001u);
    EXPECT_EQ(z.values().size(), 50002u);
}

TEST(Names, OperatorTablesAndSymbolicaNames) {
    // These lists and the names refused below fix the tables as exact, case-sensitive matches:
    // "abs " with a trailing space and "GT" are not operators. "_call_" is in both the unary and
    // the binary table.
    for (const char* n :
         {"abs",     "not",     "neg",       "abs2",      "root",      "cube",      "frac",       "real",
          "recip",   "round",   "floor",     "trunc",     "square",    "_powi_",    "_call_",     "iszero",
          "ceiling", "times_i", "real_root", "imaginary", "conjugate", "isnotzero", "times_neg_i"})
        EXPECT_TRUE(is_unary_operator_name(n)) << n;
    for (const char* n :
         {"gt",  "lt",   "eq",    "or",    "rem",    "geq",    "leq",     "neq",      "and",       "xor",       "min",
          "max", "plus", "minus", "times", "divide", "_call_", "complex", "_ifelse_", "heaviside", "_powi_mod_"})
        EXPECT_TRUE(is_binary_operator_name(n)) << n;
    for (const char* n : {"", "plus", "sin", "Abs", "abs "}) EXPECT_FALSE(is_unary_operator_name(n)) << n;
    for (const char* n : {"", "neg", "power", "GT"}) EXPECT_FALSE(is_binary_operator_name(n)) << n;

    Config real = bytecode_config();
    Config complex = bytecode_config(kOptComplex);
    struct Case {
        const Config* config;
        const char* name;
        bool real_flag;
        const char* expected;
    };
    // A known function loses its prefix and may be renamed, as log becomes ln. An unknown one
    // keeps the full name, prefix included, and so does erf in a complex program although a real
    // one maps it. Names without the prefix pass through unchanged. The flag picks between the two
    // square roots.
    const Case cases[] = {
        {&real, "symbolica_sqrt", true, "real_root"},
        {&real, "symbolica_sqrt", false, "root"},
        {&real, "symbolica_exp", false, "exp"},
        {&complex, "symbolica_exp", false, "exp"},
        {&real, "symbolica_log", false, "ln"},
        {&real, "symbolica_asinh", false, "arcsinh"},
        {&real, "symbolica_conj", false, "conjugate"},
        {&real, "symbolica_frobnicate", false, "symbolica_frobnicate"},
        {&complex, "symbolica_erf", false, "symbolica_erf"},
        {&real, "symbolica_erf", false, "erf"},
        {&real, "cos", false, "cos"},
        {&real, "", false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map_symbolica_function_name(*c.config, c.name, c.real_flag), c.expected) << c.name;
}

TEST(Defuns, Registration) {
    Defuns set;
    ASSERT_TRUE(set.add_func("f", 1, 1).has_value());
    // Registering a name again replaces the earlier record, so the size stays 1 and both the kind
    // and the entry come from the second call. The entries 1 and 2 are mere numbers, since nothing
    // here is called.
    ASSERT_TRUE(set.add_func("f", 2, 2).has_value());
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.find("f")->kind, FuncKind::Real2);
    EXPECT_EQ(set.find("f")->entry, 2u);
    for (int n : {0, 3})
        EXPECT_EQ(set.add_func("g", 1, n).error().message, "only unary and binary functions are supported");
    // The refused registrations must not leave a partial record under the name.
    EXPECT_EQ(set.find("g"), nullptr);

    // "@self" is internal without any set; registered real functions are not.
    Config c = bytecode_config();
    EXPECT_TRUE(is_internal_callee(c, "@self"));
    EXPECT_TRUE(is_internal_subroutine(c, "@self"));
    auto shared = std::make_shared<Defuns>(set);
    ASSERT_TRUE(c.set_defuns(shared).has_value());
    EXPECT_FALSE(is_internal_callee(c, "f"));
    EXPECT_FALSE(is_internal_subroutine(c, "f"));
    // The second call is refused even though it passes the very set that is already installed.
    EXPECT_EQ(c.set_defuns(shared).error().message, "Config defuns can only be set once.");
}

}  // namespace
}  // namespace corvesta::jit
