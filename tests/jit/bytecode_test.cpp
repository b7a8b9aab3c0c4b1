// The IR byte code: golden encodings, a round trip of every instruction kind
// through the encoder, the reader and the listing text, refusals of
// undecodable bytes, and mutations of valid byte code that the reader must
// survive.

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jit/compiler/allocator.hpp"
#include "jit/mir.hpp"
#include "tests/support/jit/random_ir.hpp"
#include "tests/support/outcome_golden.hpp"

namespace corvesta::jit {
namespace {

using namespace mir;
using Bytes = std::vector<std::uint8_t>;

// A fresh Mir per call makes the returned bytes those of this instruction alone.
Bytes encode(const Instruction& ins) {
    Mir m;
    const Status s = m.encode_instruction(ins);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(m.instruction_count(), 1u);
    return m.bytecode();
}

// Comparing text instead of vectors makes a failure print the two encodings in hex, ready to line
// up byte by byte.
std::string hex(const Bytes& b) {
    std::string s;
    for (std::uint8_t x : b) s += fmt::format("{:02X} ", x);
    return s;
}

// One row per instruction kind and per operand form: the bytes the encoder
// writes, the text the listing prints; every row reads back to itself.
TEST(Bytecode, EveryKindEncodesReadsAndPrints) {
    // Registers and locations carry a tag in their first byte. A general register is 0x40 plus its
    // number, so %5 is 0x45. Static registers (0x80) and the locations Mem (0x40), Param (0x80)
    // and Stack (0xC0) add the number of index bytes that follow, low byte first: Param[300] is
    // 0x82, 0x2C, 0x01, as 300 = 0x012C.
    struct Case {
        Instruction ins;
        Bytes bytes;
        std::string text;
    };
    const Reg g0 = Reg::Gen(0), g5 = Reg::Gen(5);
    // An index gains a zero byte when its top byte would have the high bit set: 127 is 01 7F, but
    // 128 is 02 80 00. Call counts work differently: from 128 on, the first byte holds the low
    // seven bits plus 0x80 and the second holds the rest, so 200 is C8 01 (0x48 + 1 * 128).
    // Argument lists pack two flags and a six-bit count into one byte: 0xBF is the complex flag
    // with 63.
    const Case cases[] = {
        {Nop{}, {0x00}, "nop"},
        {End{}, {0x01}, "end"},
        {Mov{g0, Reg::Ret}, {0x02, 0x40, 0xC0}, "%0 := %$"},
        {Load{Reg::Temp, Loc::Stack(3)}, {0x03, 0xC1, 0xC1, 0x03}, "%t := Stack[3]"},
        {Load{Reg::Left, Loc::Mem(3)}, {0x03, 0xC2, 0x41, 0x03}, "%l := Mem[3]"},
        {Load{Reg::Right, Loc::Param(300)}, {0x03, 0xC3, 0x82, 0x2C, 0x01}, "%r := Param[300]"},
        {Save{g5, Loc::Mem(0)}, {0x04, 0x45, 0x41, 0x00}, "Mem[0] := %5"},
        {LoadConst{g0, 200}, {0x05, 0x40, 0x02, 0xC8, 0x00}, "%0 := consts[200]"},
        {LoadComplex{g0, Reg::Gen(1), Loc::Stack(80)}, {0x06, 0x40, 0x41, 0xC1, 0x50}, "(%0 + %1*im) := Stack[80]"},
        {SaveComplex{g0, Reg::Gen(1), Loc::Mem(2)}, {0x07, 0x40, 0x41, 0x41, 0x02}, "Mem[2] := (%0 + %1*im)"},
        {Goto{"L"}, {0x08, 0x01, 'L'}, "goto L"},
        {BranchIf{false, g0, "L"}, {0x09, 0x40, 0x01, 'L'}, "if %0 goto L"},
        {BranchIf{true, g0, "L"}, {0x0A, 0x40, 0x01, 'L'}, "if not %0 goto L"},
        {Call{1, "sin"}, {0x0B, 0x01, 0x03, 's', 'i', 'n'}, "call sin"},
        {Call{127, "f"}, {0x0B, 0x7F, 0x01, 'f'}, "call f"},
        {Call{200, "f"}, {0x0B, 0xC8, 0x01, 0x01, 'f'}, "call f"},
        {Call{32767, "f"}, {0x0B, 0xFF, 0xFF, 0x01, 'f'}, "call f"},
        {Label{"μ"}, {0x0C, 0x02, 0xCE, 0xBC}, "μ:"},
        {IfElse{g0, Reg::Gen(1), Reg::Gen(2), Loc::Stack(48)},
         {0x0D, 0x40, 0x41, 0x42, 0xC1, 0x30},
         "%0 := Stack[48] ? %1 : %2"},
        {LoadArgs{true, false, {Loc::Stack(0), Loc::Stack(1)}},
         {0x0E, 0x82, 0xC1, 0x00, 0xC1, 0x01},
         "Load Args [Stack[0], Stack[1]]; complex, false"},
        {LoadArgs{false, true, {}}, {0x0E, 0x40}, "Load Args []; real, true"},
        {SaveArgs{2, false, true}, {0x0F, 0x42}, "Save Args; n = 2; real, true"},
        {SaveArgs{63, true, false}, {0x0F, 0xBF}, "Save Args; n = 63; complex, false"},
        {Ternary{TernaryOp::MulAdd, g0, Reg::Gen(1), Reg::Gen(2), Reg::Temp},
         {0x20, 0x40, 0x41, 0x42, 0xC1},
         "%0 := %1 * %2 + %t"},
        {Ternary{TernaryOp::MulSub, g0, g0, g0, g0}, {0x21, 0x40, 0x40, 0x40, 0x40}, "%0 := %0 * %0 - %0"},
        {Ternary{TernaryOp::NegMulAdd, g0, g0, g0, g0}, {0x22, 0x40, 0x40, 0x40, 0x40}, "%0 := - %0 * %0 + %0"},
        {Ternary{TernaryOp::NegMulSub, g0, g0, g0, g0}, {0x23, 0x40, 0x40, 0x40, 0x40}, "%0 := - %0 * %0 - %0"},
        {LoadMath{ArithOp::Divide, g0, Reg::Ret, Loc::Mem(1)},
         {0x27, 0x40, 0xC0, 0x41, 0x01},
         "%0 := %$ Divide Mem[1] # load/math"},
        {LoadConstMath{ArithOp::Times, g0, g0, 0},
         {0x2A, 0x40, 0x40, 0x01, 0x00},
         "%0 := %0 Times consts[0] # load const/math"},
        {ComplexBinary{ArithOp::Minus, g0, Reg::Gen(1), Reg::Gen(2), Reg::Gen(3), Reg::Gen(4), g5},
         {0x2D, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45},
         "(%0 + %1*im) := (%2 + %3*im) Minus (%4 + %5*im)"},
        {Unary{UnaryOp::TimesNegI, g0, Reg::Gen(63)}, {0x53, 0x40, 0x7F}, "%0 := TimesNegI(%63)"},
        {Unary{UnaryOp::Neg, Reg::Static(0), Reg::Static(127)}, {0x40, 0x81, 0x00, 0x81, 0x7F}, "σ0 := Neg(σ127)"},
        {Unary{UnaryOp::Abs, Reg::Static(255), Reg::Static(256)},
         {0x42, 0x82, 0xFF, 0x00, 0x82, 0x00, 0x01},
         "σ255 := Abs(σ256)"},
        {Mov{Reg::Static(4294967295u), Reg::Static(128)},
         {0x02, 0x85, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x82, 0x80, 0x00},
         "σ4294967295 := σ128"},
        {Binary{BinaryOp::Times, g0, Reg::Ret, Reg::Temp}, {0x82, 0x40, 0xC0, 0xC1}, "%0 := %$ Times %t"},
        {Binary{BinaryOp::Complex, g0, g0, g0}, {0x8E, 0x40, 0x40, 0x40}, "%0 := %0 Complex %0"},
        {Binary{BinaryOp::LittleThanEqual, g0, g0, g0}, {0x87, 0x40, 0x40, 0x40}, "%0 := %0 LittleThanEqual %0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hex(encode(c.ins)), hex(c.bytes));
        EXPECT_EQ(to_text(c.ins), c.text);
        InstructionReader reader(c.bytes);
        auto read = reader.next();
        // next() answers on two levels: the outer result carries a decoding error, the inner
        // optional is empty at the end of the stream. Both must be checked before **read.
        ASSERT_TRUE(read.has_value()) << read.error().message;
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(**read, c.ins);
        // Also proves that the row's bytes were used up exactly; an operand read short would leave
        // a byte to be taken for another instruction.
        EXPECT_FALSE(reader.next().value().has_value());  // end of stream right after
    }
}

TEST(Bytecode, UndecodableBytesAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    // Some rows pin the order of the checks. 0x54 is unary code 20 (0x54 - 0x40), yet with an
    // operand missing the answer is the EOF, so operands are read before the operation is looked
    // up. Counts promise more than follows: the name announces five bytes and has two, the
    // argument list announces three locations and has one. In the last row two good instructions
    // do not save the program.
    const Case cases[] = {
        {"op 0x10", {0x10}, "undefined op code"},
        {"op 0x30", {0x30}, "undefined op code"},
        {"op 0x1F", {0x1F}, "undefined op code"},
        {"unary code 20", {0x54, 0x40, 0x40}, "undefined UnaryOp"},
        {"unary code 20 cut short", {0x54, 0x40}, "unexpected EOF"},
        {"binary code 15", {0x8F, 0x40, 0x40, 0x40}, "undefined BinaryOp"},
        {"register tag 0xC4", {0x02, 0xC4, 0x40}, "undefined Reg type"},
        {"register tag 0x00", {0x02, 0x00, 0x40}, "undefined Reg type"},
        {"location tag 0x00", {0x03, 0x40, 0x01, 0x00}, "undefined Loc type"},
        {"cut inside an operand", {0x03, 0x40, 0x42, 0x01}, "unexpected EOF"},
        {"cut inside a name", {0x08, 0x05, 'a', 'b'}, "unexpected EOF"},
        {"name not UTF-8", {0x0C, 0x01, 0xFF}, "invalid utf-8 sequence in name"},
        {"call count cut", {0x0B, 0x80}, "unexpected EOF"},
        {"argument list cut", {0x0E, 0x03, 0xC1, 0x00}, "unexpected EOF"},
        {"good then bad", {0x00, 0x01, 0x10}, "undefined op code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = decode_program(c.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
    // Bytes with the top bits 11 read like the codes below 0x40.
    EXPECT_EQ(decode_program(Bytes{0xC1}).value(), (std::vector<Instruction>{End{}}));
    // Counts up to 15 are read, with byte j shifted by 8 (j mod 4).
    EXPECT_EQ(decode_program(Bytes{0x03, 0x40, 0x45, 0x01, 0, 0, 0, 0x02}).value(),
              (std::vector<Instruction>{Load{Reg::Gen(0), Loc::Mem(3)}}));
    // No bytes at all is a valid program of no instructions, not an unexpected EOF.
    EXPECT_TRUE(decode_program(Bytes{}).value().empty());
}

// What the reader makes of every cut and one-byte change of a program with
// an instruction of every kind: which check fires first and in which words,
// or, where the bytes still decode, the listing of what they decode to
// (its FNV-1a digest).
TEST(Bytecode, EveryCutAndByteChangeOfAProgram) {
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3);
    // Wide indexes (300, 70000), a two-byte call count and a two-byte character in a name are
    // there so that cuts also fall inside operands, not just between them.
    const std::vector<Instruction> program = {Nop{},
                                              Load{g0, Loc::Mem(1)},
                                              Save{Reg::Static(300), Loc::Stack(70000)},
                                              Mov{Reg::Temp, Reg::Left},
                                              LoadConst{Reg::Right, 200},
                                              LoadComplex{g0, g1, Loc::Param(2)},
                                              SaveComplex{g2, g3, Loc::Stack(4)},
                                              Unary{UnaryOp::Abs, g0, g1},
                                              Binary{BinaryOp::Minus, g0, Reg::Ret, g2},
                                              Ternary{TernaryOp::NegMulAdd, g0, g1, g2, g3},
                                              LoadMath{ArithOp::Divide, g0, g1, Loc::Mem(2)},
                                              LoadConstMath{ArithOp::Times, g0, g0, 1},
                                              ComplexBinary{ArithOp::Plus, g0, g1, g2, g3, Reg::Gen(4), Reg::Gen(5)},
                                              IfElse{g0, g1, g2, Loc::Stack(9)},
                                              BranchIf{true, g0, "μ"},
                                              BranchIf{false, g1, "top"},
                                              Goto{"top"},
                                              LoadArgs{true, false, {Loc::Stack(0), Loc::Param(1)}},
                                              Call{200, "f"},
                                              SaveArgs{2, false, true},
                                              Label{"top"},
                                              End{}};
    Mir m;
    for (const Instruction& i : program) ASSERT_TRUE(m.encode_instruction(i).has_value());
    // The unchanged program has to decode to itself first; otherwise the table would describe
    // damage to something already wrong.
    ASSERT_EQ(decode_program(m.bytecode()).value(), program);
    const std::string table = test_golden::outcome_table(m.bytecode(), [](std::span<const std::uint8_t> bytes) {
        return test_golden::describe<std::vector<Instruction>>(
            decode_program(bytes), [](const std::vector<Instruction>& read) {
                std::uint64_t digest = 0xcbf29ce484222325ULL;
                // The newline goes into the digest so that the boundaries between instructions
                // count. The cast to an unsigned byte matters where char is signed: the first byte
                // of μ, 0xCE, would otherwise be sign-extended and change the upper bits of the
                // digest, making it differ between platforms.
                for (const Instruction& i : read)
                    for (const char c : to_text(i) + "\n")
                        digest = (digest ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ULL;
                return fmt::format("{} instructions, listing {:016x}", read.size(), digest);
            });
    });
    // The golden table holds messages and listing digests, so rewording an error, reordering the
    // reader's checks or changing to_text shows up here even when the same bytes are accepted.
    test_golden::expect_matches_golden(table, "tests/jit/golden/bytecode_outcomes.txt");
}

TEST(Bytecode, EncoderRefusesWhatTheFormatCannotHold) {
    struct Case {
        const char* name;
        Instruction ins;
        std::string message;
    };
    // The limits follow from the encoding. A name's length is one byte, so 255 is the longest.
    // General registers and argument-list counts have six bits, so 63 is the last. A call count
    // has 7 + 8 bits, so 32767 is the last.
    const Case cases[] = {
        {"long label", Label{std::string(256, 'x')}, "assertion failed: len < 256"},
        {"long call name", Call{1, std::string(300, 'f')}, "assertion failed: len < 256"},
        {"too many arguments", Call{32768, "f"}, "assertion failed: *num_args < 32768"},
        {"long argument list", LoadArgs{false, false, std::vector<Loc>(64, Loc::Stack(0))},
         "assertion failed: locs.len() < 64"},
        {"general register 64", Mov{Reg::Gen(64), Reg::Ret}, "assertion failed: n < 64"},
        {"argument count 64", SaveArgs{64, false, false}, "assertion failed: n < 64"},
        // An instruction that breaks two limits names its name's first,
        // then its counts, then its registers.
        {"long call name and too many arguments", Call{40000, std::string(256, 'f')}, "assertion failed: len < 256"},
        {"long branch label on general register 64", BranchIf{true, Reg::Gen(64), std::string(256, 'l')},
         "assertion failed: len < 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mir m;
        const Status s = m.encode_instruction(c.ins);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message, c.message);
        // A refusal must leave nothing behind: an op code without its operands would make the
        // reader take the next instruction's bytes for them.
        EXPECT_TRUE(m.bytecode().empty());
        EXPECT_EQ(m.instruction_count(), 0u);
    }
    // The longest name that fits, one byte below the refused 256.
    Mir m;
    EXPECT_TRUE(m.encode_instruction(Label{std::string(255, 'x')}).has_value());
}

// Flipped, cut and spliced byte code either decodes or is refused; what
// decodes encodes to bytes that decode to the same instructions.
TEST(Bytecode, MutatedByteCodeNeverMisreads) {
    Mir seed;
    const std::vector<Instruction> program = {
        Load{Reg::Gen(0), Loc::Mem(1)},
        LoadConst{Reg::Gen(1), 70000},
        Binary{BinaryOp::Divide, Reg::Gen(0), Reg::Gen(0), Reg::Gen(1)},
        BranchIf{true, Reg::Gen(0), "skip"},
        Call{300, "user_f"},
        Label{"skip"},
        LoadArgs{true, true, {Loc::Param(9), Loc::Stack(1000)}},
        ComplexBinary{ArithOp::Times, Reg::Gen(0), Reg::Gen(1), Reg::Gen(2), Reg::Gen(3), Reg::Gen(4), Reg::Gen(5)},
        Save{Reg::Static(99999), Loc::Stack(4000000000u)},
        End{}};
    for (const auto& i : program) ASSERT_TRUE(seed.encode_instruction(i).has_value());
    ASSERT_EQ(decode_program(seed.bytecode()).value(), program);
    // The sequence of this engine for a given seed is fixed by the C++ standard, so a failing
    // trial can be repeated.
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 20000; ++trial) {
        Bytes b = seed.bytecode();
        // The trials take turns: a single flipped bit, a cut to between 0 and size - 1 bytes, and
        // one byte overwritten with a random value, which may happen to be the old one.
        switch (trial % 3) {
            case 0: b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 1: b.resize(rng() % b.size()); break;
            default: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
        }
        const auto decoded = decode_program(b);
        // A refusal is a valid outcome; the rest of the loop is about bytes that were accepted.
        if (!decoded) continue;
        Mir again;
        // Whatever the reader accepts has to lie within the encoder's limits, or a program that
        // was read could not be written again.
        for (const auto& i : *decoded) ASSERT_TRUE(again.encode_instruction(i).has_value());
        // Instructions are compared, not bytes, because the reader also accepts longer forms than
        // the encoder writes. An index 3 padded to five bytes decodes to Mem[3] but is written
        // back with one.
        EXPECT_EQ(decode_program(again.bytecode()).value(), *decoded);
    }
}

// The passes take byte code read from application files: mutated programs
// finish or are refused, and nothing reads or writes out of bounds.
TEST(Bytecode, PassesSurviveMutatedPrograms) {
    std::mt19937_64 rng(5);
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        Config config;
        config.ty = CompilerType::Arm;
        // Even seeds build complex programs and odd seeds real ones, so both ways of compiling
        // meet damaged input.
        config.options = 0x300 | kOptCompact | kOptFastmath | (seed % 2 == 0 ? kOptComplex : 0);
        Mir raw(config);
        testing::RandomIr gen(seed, {});
        ASSERT_TRUE(gen.build(raw).has_value());
        for (int trial = 0; trial < 100; ++trial) {
            Bytes b = raw.bytecode();
            // Positions are drawn independently, so up to three bytes change; damage in several
            // places can pass the reader and still leave a program that makes no sense to the
            // passes.
            for (int flips = 0; flips < 3; ++flips) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
            Mir m(config);
            m.replace_bytecode(b, 0);
            const auto finished = compile_to_ir(m, gen.constants());
            // The constants come from the generator and stay unchanged, while a mutated LoadConst
            // may ask for an index beyond them.
            if (finished) {
                // Being refused is fine, but a pass chain that reports success must leave byte
                // code that can be read.
                EXPECT_TRUE(decode_program(m.bytecode()).has_value());
            }
            (void)m.listing();
        }
    }
}

// The interpreter runs byte code read from application files: mutated
// programs run or stop with an error, over areas just large enough for the
// program as built, and never touch a word outside them. Programs whose
// mutation made a jump go backwards (a possible endless loop) are skipped.
TEST(Bytecode, InterpreterSurvivesMutatedPrograms) {
    std::mt19937_64 rng(11);
    // Walks the program once and remembers the labels passed so far; a jump to one of them goes
    // backwards. Goto a before Label a gives false, Label a before Goto a gives true. With forward
    // jumps only, a run moves steadily to the end and must stop.
    auto jumps_back = [](const std::vector<Instruction>& program) {
        std::set<std::string> seen;
        for (const auto& ins : program) {
            if (const auto* l = std::get_if<Label>(&ins)) seen.insert(l->name);
            const bool jump = std::holds_alternative<Goto>(ins) || std::holds_alternative<BranchIf>(ins);
            // target_name is dereferenced only once the instruction is known to be a jump; other
            // kinds are stopped by the left side.
            if (jump && seen.contains(*target_name(ins))) return true;
        }
        return false;
    };
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        Config config;
        config.ty = CompilerType::Bytecode;
        config.options = seed % 2 == 0 ? kOptComplex : 0;
        Mir raw(config);
        testing::RandomIrShape shape;
        testing::RandomIr gen(seed, shape);
        ASSERT_TRUE(gen.build(raw).has_value());
        for (int trial = 0; trial < 200; ++trial) {
            Bytes b = raw.bytecode();
            for (int flips = 0; flips < 2; ++flips) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
            Mir m(config);
            m.replace_bytecode(b, 0);
            // Constants are not part of the byte code, so they have to be handed over separately.
            m.constants() = gen.constants();
            const auto program = decode_program(b);
            // The order matters: jumps_back dereferences the decoded program, so the failed
            // decoding must be ruled out before it. A program whose label index cannot be built is
            // skipped too.
            if (!program || !m.rebuild_label_index() || jumps_back(*program)) continue;
            // The sizes come from the shape and the generator, not from the mutated bytes, and are
            // given no slack. A changed index therefore soon points past an area, which the
            // interpreter has to notice itself.
            std::vector<double> mem(shape.inputs + shape.outputs, 0.5), stack(48 + gen.temporaries(), 0.25);
            std::vector<double> regs(ByteCodeRunner::kRegisterFileSize, 0.0), params(shape.params, 2.0);
            (void)m.interpret(mem, stack, regs, params);
        }
    }
}

TEST(Bytecode, Listing) {
    Mir m;
    ASSERT_TRUE(m.encode_instruction(Load{Reg::Gen(0), Loc::Mem(0)}).has_value());
    ASSERT_TRUE(m.emit_plus(Reg::Gen(0), Reg::Gen(0), Reg::Gen(1)).has_value());
    ASSERT_TRUE(m.encode_instruction(End{}).has_value());
    m.constants() = {2.0};
    // The ip line gives the number of instructions, here three. Positions are padded to five
    // digits, and the constants follow the code.
    const std::string expected_body =
        "ip: 3\n00000\t%0 := Mem[0]\n00001\t%0 := %0 Plus %1\n00002\tend\nconst[0] = 2.0\n";
    const std::string listing = m.listing();
    EXPECT_EQ(listing, "config: " + m.config().to_text() + "\n" + expected_body);

    const std::string path = std::string(std::getenv("CORVESTA_TEST_TMP") ? std::getenv("CORVESTA_TEST_TMP") : "/tmp") +
                             "/jit_listing_test.txt";
    // CORVESTA_TEST_TMP may name a directory that does not exist yet, and the writer is expected
    // to fail on a missing one, as the refusals below show.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(write_bytecode_listing(m, path).has_value());
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "#! bytecode\n" + listing);
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end after "a". Passed on as a C string, such a name would silently open the file "a", hence
    // the refusal.
    const auto nul = write_bytecode_listing(m, std::string("a\0b", 3));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().message, "file name contained an unexpected NUL byte");
    // A listing that could not be created or written whole is refused with
    // the system's reason: no listing is ever left short without a word.
    struct Refusal {
        std::string path;
        std::string message;
    };
    // The directory with the .absent suffix is not created here, so opening the file fails.
    const std::string missing = path + ".absent/listing.txt";
    // On Linux /dev/full can be opened but refuses writes for lack of space. It thus tests the
    // second half of the job: an error that a buffered writer may see only when it flushes has to
    // be reported as well.
    for (const Refusal& r :
         {Refusal{missing, "could not create " + missing + ": No such file or directory (os error 2)"},
          Refusal{"/dev/full", "could not write /dev/full: No space left on device (os error 28)"}}) {
        SCOPED_TRACE(r.path);
        const auto refused = write_bytecode_listing(m, r.path);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, r.message);
    }

    // Positions from 100000 on print in full.
    Mir big;
    // One more than 100000, because positions start at 0.
    for (int i = 0; i < 100001; ++i) ASSERT_TRUE(big.encode_instruction(Nop{}).has_value());
    const std::string l = big.listing();
    // Finding both lines in a row shows that the five-digit padding is a minimum width, not a
    // limit that cuts the sixth digit.
    EXPECT_NE(l.find("\n99999\tnop\n100000\tnop\n"), std::string::npos);
}

// What a Mir hands its readers as its decoding is the reader's reading of
// its bytes, whatever wrote them: the encoder one instruction at a time
// and then the byte code changed, a pass's whole output (including
// instructions the encoder writes in another form, which read back as that
// form or not at all), and each pass over random and mutated programs.
TEST(Bytecode, KeptDecodingIsTheReadingOfTheBytes) {
    // Compares what the Mir offers through decoded() with a fresh reading of its bytes. The two
    // must agree on success and on the instructions, or fail with the same message, so kept
    // instructions that the bytes do not bear out are caught.
    auto expect_reading = [](const Mir& m) {
        const auto kept = m.decoded();
        const auto read = decode_program(m.bytecode());
        ASSERT_EQ(kept.has_value(), read.has_value()) << (read ? kept.error().message : read.error().message);
        if (read) {
            EXPECT_EQ(**kept, *read);
        } else {
            EXPECT_EQ(kept.error().message, read.error().message);
        }
    };
    {
        SCOPED_TRACE("changes after the label index");
        Mir m;
        ASSERT_TRUE(m.encode_instruction(Label{"top"}));
        // The changes below come after the label index was built, so a decoding kept from that
        // moment and not renewed would show as a difference: first an appended Goto, then bytes
        // replaced from outside, then bytes taken away.
        ASSERT_TRUE(m.rebuild_label_index());
        expect_reading(m);
        ASSERT_TRUE(m.encode_instruction(Goto{"top"}));
        expect_reading(m);
        ASSERT_TRUE(m.rebuild_label_index());
        m.replace_bytecode({0x00, 0x01}, 2);
        expect_reading(m);
        ASSERT_TRUE(m.rebuild_label_index());
        (void)m.take_bytecode();
        expect_reading(m);
        // Taking the byte code leaves an empty program, and the count has to follow it.
        EXPECT_EQ(m.instruction_count(), 0u);
    }
    struct Case {
        const char* name;
        Instruction ins;
    };
    // Apart from the first, these instructions hold values the format has no proper form for. The
    // encoder still accepts them, so what matters is what their bytes say. Label "\xff" is written
    // without complaint, yet the reader refuses it as invalid UTF-8, and decoded() must then
    // report that error instead of the label it was given.
    const Case cases[] = {
        {"every kind", LoadArgs{true, false, {Loc::Param(3), Loc::Stack(70000)}}},
        {"numbered Ret", Mov{Reg{RegKind::Ret, 5}, Reg::Gen(1)}},
        {"numbered Right", Binary{BinaryOp::Plus, Reg::Gen(0), Reg{RegKind::Right, 1}, Reg::Temp}},
        {"unknown register kind", Save{Reg{static_cast<RegKind>(6), 0}, Loc::Mem(0)}},
        {"unknown location kind", Load{Reg::Gen(0), Loc{static_cast<LocKind>(3), 1}}},
        {"unary operation past the table", Unary{static_cast<UnaryOp>(kUnaryOpCount), Reg::Gen(0), Reg::Ret}},
        {"binary operation past the table",
         Binary{static_cast<BinaryOp>(kBinaryOpCount), Reg::Ret, Reg::Ret, Reg::Temp}},
        {"fused operation past the table", Ternary{static_cast<TernaryOp>(4), Reg::Ret, Reg::Ret, Reg::Temp, Reg::Ret}},
        {"arithmetic past the table", LoadMath{static_cast<ArithOp>(5), Reg::Ret, Reg::Ret, Loc::Mem(0)}},
        {"label not UTF-8", Label{"\xff"}},
        {"call name not UTF-8", Call{0, "f\xc3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mir m;
        // Starts from a one-instruction program, so the count of 3 below shows that
        // replace_program replaces and does not append.
        m.replace_bytecode({0x00}, 1);
        ASSERT_TRUE(m.replace_program({Load{Reg::Gen(2), Loc::Mem(1)}, c.ins, Label{"end"}}));
        EXPECT_EQ(m.instruction_count(), 3u);
        expect_reading(m);
        // The same bytes as the encoder's, one instruction at a time.
        Mir one;
        for (const Instruction& i : {Instruction{Load{Reg::Gen(2), Loc::Mem(1)}}, c.ins, Instruction{Label{"end"}}})
            ASSERT_TRUE(one.encode_instruction(i));
        EXPECT_EQ(m.bytecode(), one.bytecode());
    }
    {
        SCOPED_TRACE("refused output");
        Mir m;
        ASSERT_TRUE(m.encode_instruction(Nop{}));
        ASSERT_TRUE(m.rebuild_label_index());
        // The End before the refused Mov can be encoded, so this shows that the replacement is all
        // or nothing: the old Nop, its count and its decoding must survive a failure in the
        // middle.
        const Status s = m.replace_program({End{}, Mov{Reg::Gen(64), Reg::Ret}});
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message, "assertion failed: n < 64");
        EXPECT_EQ(m.bytecode(), Bytes{0x00});
        EXPECT_EQ(m.instruction_count(), 1u);
        expect_reading(m);
    }
    std::mt19937_64 rng(17);
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        Config config;
        config.ty = seed % 3 == 0 ? CompilerType::Arm : CompilerType::Bytecode;
        // Different divisors mix the settings: seed 5 is a complex Bytecode program without
        // fastmath, seed 6 a real Arm program with it.
        config.options = 0x300 | kOptCompact | (seed % 2 == 0 ? kOptFastmath : 0) | (seed % 4 == 1 ? kOptComplex : 0);
        Mir raw(config);
        testing::RandomIr gen(seed, {});
        ASSERT_TRUE(gen.build(raw).has_value());
        for (int trial = 0; trial < 4; ++trial) {
            SCOPED_TRACE(fmt::format("seed {} trial {}", seed, trial));
            Mir m = raw;
            // Trial 0 sends the program through as built; trials 1 to 3 overwrite one byte of the
            // original, since m is copied from raw anew for each trial.
            if (trial > 0) {
                Bytes b = raw.bytecode();
                b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
                m.replace_bytecode(b, raw.instruction_count());
            }
            // The passes run on the same Mir one after another, each working on the output of the
            // one before. The decoding is checked after each step, so a failure points to the pass
            // that caused it. A refused pass ends the trial.
            if (!m.peephole()) continue;
            expect_reading(m);
            RegisterAllocator allocator(config, register_pool_size(config));
            if (!allocator.allocate_registers(m)) continue;
            expect_reading(m);
            if (!compact_stack_slots(m)) continue;
            expect_reading(m);
            // An ASSERT, unlike the passes above: once they have accepted a program, its labels
            // must still resolve.
            ASSERT_TRUE(m.rebuild_label_index());
            expect_reading(m);
        }
    }
}

TEST(Bytecode, ListingConstants) {
    struct Case {
        double value;
        const char* text;
    };
    // Numbers print with the fewest digits that read back to the same double, so one third has
    // sixteen. Whole values keep ".0", and a negative zero keeps its sign. The rows mark where the
    // exponent form starts: 1e15 is still written out and 1e16 is not, 0.0001 is and 1e-5 is not.
    // 5e-324 is the smallest positive double.
    const Case cases[] = {
        {1.0, "1.0"},         {-0.5, "-0.5"},
        {0.0, "0.0"},         {-0.0, "-0.0"},
        {1e-5, "1e-5"},       {1.5e-5, "1.5e-5"},
        {1e16, "1e16"},       {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},   {0.1, "0.1"},
        {123.456, "123.456"}, {2.5e300, "2.5e300"},
        {5e-324, "5e-324"},   {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_listing_double(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace corvesta::jit
