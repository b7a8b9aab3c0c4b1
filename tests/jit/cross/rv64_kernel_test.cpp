// The riscv64 kernels against the byte-code interpreter, run on a riscv64
// processor (or under qemu-riscv64): the shared cases of kernel_cases.hpp,
// whose edge values hold the roundings' hard cases (halves, -0.0, 2^52 and
// beyond, 2^63, +-inf, NaN), and values at the top of the constant table.

#include <gtest/gtest.h>

#include "jit/riscv64/rv64_codegen.hpp"
#include "tests/jit/cross/kernel_cases.hpp"

namespace corvesta::jit::riscv64 {
namespace {

const testing::Generate kGenerate = [](const Mir& mir, const NativeLayout& layout) {
    return generate_riscv(mir, layout);
};

TEST(Rv64Kernel, RandomProgramsEqualTheInterpreter) { testing::random_programs_equal_the_interpreter(kGenerate); }
TEST(Rv64Kernel, EveryOperationEqualsTheInterpreterOnEdgeValues) {
    testing::every_operation_equals_the_interpreter(kGenerate);
}
TEST(Rv64Kernel, FusedOperationsRoundOnce) { testing::fused_operations_round_once(kGenerate); }
TEST(Rv64Kernel, ComplexOperationsWithAliasedDestinationsEqualTheInterpreter) {
    testing::complex_operations_with_aliased_destinations(kGenerate);
}
TEST(Rv64Kernel, ProgramsOutsideTheirBlocksOrRegistersAreRefused) {
    testing::programs_outside_their_blocks_are_refused(kGenerate);
}

TEST(Rv64Kernel, OtherCallingFormsEqualTheInterpreter) {
    testing::other_calling_forms_equal_the_interpreter(kGenerate);
}

TEST(Rv64Kernel, FastFunctionsEqualTheInterpreter) {
    testing::fast_functions_equal_the_interpreter(generate_riscv_fast);
}

TEST(Rv64Complex, EdgeTableMatchesPython) {
    testing::complex_edge_table_matches_python(
        [](const Mir& mir, const NativeLayout& layout) { return generate_riscv_complex(mir, {}, layout); });
}

// Many constants, loaded by constants and by arithmetic with a constant,
// in a program whose frame and memory words lie beyond the 12-bit offsets.
TEST(Rv64Kernel, FarConstantsAndSlotsEqualTheInterpreter) {
    Mir mir;
    for (std::uint32_t i = 0; i < 600; ++i) mir.constants().push_back(0.25 * i - 3.0);
    ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(0), Loc::Mem(300)}));
    ASSERT_TRUE(mir.encode_instruction(mir::LoadConst{Reg::Gen(1), 599}));
    ASSERT_TRUE(mir.encode_instruction(mir::LoadConstMath{ArithOp::Times, Reg::Gen(0), Reg::Gen(0), 421}));
    ASSERT_TRUE(mir.emit_plus(Reg::Gen(0), Reg::Gen(0), Reg::Gen(1)));
    ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(0), Loc::Stack(400)}));
    ASSERT_TRUE(mir.encode_instruction(mir::LoadMath{ArithOp::Minus, Reg::Gen(2), Reg::Gen(0), Loc::Stack(400)}));
    ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(0), Loc::Mem(301)}));
    ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(2), Loc::Mem(302)}));
    std::vector<double> mem(303, 0.0);
    mem[300] = 1.75;
    testing::expect_native_equals_interpreter(kGenerate, mir, {301, 2, 401, 0}, mem, {});
}

}  // namespace
}  // namespace corvesta::jit::riscv64
