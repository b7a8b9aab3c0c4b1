// The frame check the aarch64 and riscv64 back ends run before they emit
// code: every word an instruction reads or writes lies inside the blocks the
// caller hands over, and the frame covers every stack word touched. A
// complex argument list reads two words per location.

#include <gtest/gtest.h>

#include "jit/native_frame.hpp"

namespace corvesta::jit {
namespace {

TEST(NativeFrame, ArgumentListsAreCheckedWordByWord) {
    struct Case {
        const char* name;
        mir::LoadArgs args;
        NativeLayout layout;  // inputs, outputs, stack words, params
        bool accepted;
        std::uint32_t stack_words;  // of the checked frame, when accepted
    };
    const std::vector<Case> cases = {
        {"real parameter, last word", {false, false, {Loc::Param(1)}}, {1, 1, 0, 2}, true, 0},
        {"complex parameter, both words inside", {true, false, {Loc::Param(0)}}, {1, 1, 0, 2}, true, 0},
        {"complex parameter, second word past the block", {true, false, {Loc::Param(1)}}, {1, 1, 0, 2}, false, 0},
        {"complex memory word, second word past the block", {true, false, {Loc::Mem(2)}}, {2, 1, 0, 0}, false, 0},
        {"complex memory word, both inside", {true, false, {Loc::Mem(1)}}, {2, 1, 0, 0}, true, 0},
        {"complex stack slot widens the frame by two", {true, false, {Loc::Stack(60)}}, {0, 0, 48, 0}, true, 62},
        {"real stack slot widens the frame by one", {false, false, {Loc::Stack(60)}}, {0, 0, 48, 0}, true, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<mir::Instruction> program = {c.args};
        const auto frame = checked_native_frame(program, c.layout);
        ASSERT_EQ(frame.has_value(), c.accepted) << (frame ? std::string("accepted") : frame.error().message);
        if (frame) {
            EXPECT_EQ(frame->stack_words, c.stack_words);
        }
    }
}

// The builders store every select condition on the stack; one anywhere
// else is refused, after the bounds of its word.
TEST(NativeFrame, SelectConditionsMustBeOnTheStack) {
    const Reg d = Reg::Gen(0), a = Reg::Gen(1), b = Reg::Gen(2);
    struct Case {
        const char* name;
        Loc cond;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"stack slot", Loc::Stack(50), ""},
        {"memory word", Loc::Mem(0), "IfElse condition should be stored in the stack"},
        {"parameter", Loc::Param(0), "IfElse condition should be stored in the stack"},
        {"memory word past the block", Loc::Mem(9), "program reaches Mem[9] beyond its memory words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<mir::Instruction> program = {mir::IfElse{d, a, b, c.cond}};
        const auto frame = checked_native_frame(program, {1, 1, 0, 1});
        if (*c.error == 0) {
            EXPECT_TRUE(frame) << frame.error().message;
        } else {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().message, c.error);
        }
    }
}

TEST(NativeFrame, ComplexArgumentListTouchesBothWordsOfEachLocation) {
    const mir::Instruction ins = mir::LoadArgs{true, false, {Loc::Param(0), Loc::Mem(4)}};
    const std::vector<Loc> expected = {Loc::Param(0), Loc::Param(1), Loc::Mem(4), Loc::Mem(5)};
    EXPECT_EQ(touched_locations(ins), expected);
}

}  // namespace
}  // namespace corvesta::jit
