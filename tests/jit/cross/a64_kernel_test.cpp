// The aarch64 scalar kernels against the byte-code interpreter, run on an
// aarch64 processor (or under qemu-aarch64): the shared cases of
// kernel_cases.hpp, and the callee-saved registers the program uses.

#include <gtest/gtest.h>

#include "jit/arm/a64_codegen.hpp"
#include "tests/jit/cross/kernel_cases.hpp"

namespace corvesta::jit::arm {
namespace {

const testing::Generate kGenerate = [](const Mir& mir, const amd::NativeLayout& layout) {
    return generate_arm(mir, layout);
};

TEST(A64Kernel, RandomProgramsEqualTheInterpreter) { testing::random_programs_equal_the_interpreter(kGenerate); }
TEST(A64Kernel, EveryOperationEqualsTheInterpreterOnEdgeValues) {
    testing::every_operation_equals_the_interpreter(kGenerate);
}
TEST(A64Kernel, FusedOperationsRoundOnce) { testing::fused_operations_round_once(kGenerate); }
TEST(A64Kernel, ComplexOperationsWithAliasedDestinationsEqualTheInterpreter) {
    testing::complex_operations_with_aliased_destinations(kGenerate);
}
TEST(A64Kernel, ProgramsOutsideTheirBlocksOrRegistersAreRefused) {
    testing::programs_outside_their_blocks_are_refused(kGenerate);
}

// d8-d15 belong to the caller: a program that uses them restores them.
TEST(A64Kernel, CalleeSavedRegistersSurviveTheKernel) {
    Mir mir;
    for (std::uint8_t n = 19; n <= 26; ++n) {
        ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(n), Loc::Mem(0)}));
        ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(n), Loc::Mem(1)}));
    }
    const auto code = generate_arm(mir, {1, 1, 0, 0});
    ASSERT_TRUE(code);
    auto memory = amd::ExecutableMemory::create(*code);
    ASSERT_TRUE(memory);
    const auto entry = reinterpret_cast<amd::NativeEntry>(const_cast<std::uint8_t*>(memory->data()));
    double d8 = 0;
    double mem[2] = {42.0, 0.0};
    asm volatile("fmov d8, #3.0" ::: "v8");
    entry(mem, nullptr, 0, nullptr);
    asm volatile("fmov %d0, d8" : "=w"(d8));
    EXPECT_EQ(d8, 3.0);
    EXPECT_EQ(mem[1], 42.0);
}

}  // namespace
}  // namespace corvesta::jit::arm
