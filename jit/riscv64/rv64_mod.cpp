// The riscv64 back end as the kernel builders see it: the calling order of
// one kernel (the main and fast entries, the lowered complex program) and
// the back-end interface of jit/native_backend.hpp.
#include "jit/riscv64/rv64_codegen.hpp"

#include <fmt/format.h>

#include "jit/complex_lowering.hpp"
#include "jit/native_backend.hpp"
#include "jit/native_frame.hpp"

namespace corvesta::jit::riscv64 {

Result<std::vector<std::uint8_t>> generate_riscv(const Mir& mir, const NativeLayout& layout) {
    const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
    const std::vector<mir::Instruction>& program = *decoded;
    const NativeLayout frame =
        CORVESTA_TRY(widened_for_self_calls(mir, program, CORVESTA_TRY(checked_native_frame(program, layout))));
    // fs(k) the program uses, then the generator's scratch fs9-fs11.
    std::vector<std::uint8_t> saved = used_gen_registers(program, 18, kRiscvGenRegisters);
    // The generator overwrites these registers whatever the program uses, so they are saved even
    // when the program touches no fs register.
    for (std::uint8_t k : {9, 10, 11}) saved.push_back(k);
    RiscvGenerator g(mir, frame);
    g.set_subroutines(uses_subroutines(program));
    g.main_prologue();
    g.save_static_registers(saved);
    CORVESTA_TRY(g.emit_body(program));
    // Takes the same list as save_static_registers, so both must see it unchanged for the
    // registers to match their saved places.
    g.success_epilogue(saved);
    g.teardown();
    // The last step that can fail, so the bytes are copied out only after it succeeds.
    CORVESTA_TRY(g.finish());
    return g.assembler().code();
}

Result<std::vector<std::uint8_t>> generate_riscv_fast(const Mir& mir, std::uint32_t inputs, std::uint32_t outputs) {
    // Without outputs, the slot that fast_epilogue loads into fa0 would lie past the input and
    // output words.
    if (outputs == 0) return fail_invalid_argument("a fast function returns its first output");
    const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
    const std::vector<mir::Instruction>& program = *decoded;
    const NativeLayout frame = CORVESTA_TRY(checked_native_frame(program, {inputs, outputs, 0, 0}));
    std::vector<std::uint8_t> saved = used_gen_registers(program, 18, kRiscvGenRegisters);
    for (std::uint8_t k : {9, 10, 11}) saved.push_back(k);
    RiscvGenerator g(mir, frame);
    // Must come before fast_prologue, which reads this flag to decide whether to clear the
    // subroutine return word.
    g.set_subroutines(uses_subroutines(program));
    g.fast_prologue();
    g.save_static_registers(saved);
    CORVESTA_TRY(g.emit_body(program));
    g.success_epilogue(saved);
    // Outputs follow the inputs in the block at s1, so the index of the first output equals the
    // number of inputs: with 3 inputs it is loaded from byte 24.
    g.fast_epilogue(inputs);
    CORVESTA_TRY(g.finish());
    return g.assembler().code();
}

Result<std::vector<std::uint8_t>> generate_riscv_complex(const Mir& complex_program,
                                                         const std::unordered_set<Loc, LocHash>& real_locs,
                                                         const NativeLayout& layout) {
    // Lowering turns the complex program into one the main entry can compile, and an error there
    // returns before any code is generated.
    const Mir lowered = CORVESTA_TRY(lower_complex(complex_program, real_locs));
    return generate_riscv(lowered, layout);
}

}  // namespace corvesta::jit::riscv64

namespace corvesta::jit {

namespace {

CorvestaError no_rv64_form(std::string_view what) {
    return CorvestaError::compatibility(fmt::format("the riscv64 back end has no {}", what));
}

}  // namespace

Result<KernelCode> rv64_kernel_code(const Mir& mir, NativeForm form, const NativeLayout& layout, EntryMode mode) {
    // Unsupported requests are turned away before the stack check and generation. Complex programs
    // reach this back end already lowered, so only their unlowered form is refused, and past these
    // tests one lane is left, hence the 1 given to check_kernel_stack.
    if (mode == EntryMode::Tile || mode == EntryMode::TileAccumulate) return fail(no_rv64_form("tile entry"));
    if (form == NativeForm::Complex) return fail(no_rv64_form("complex form for unlowered programs"));
    if (lane_count(form) > 1) return fail(no_rv64_form("SIMD form"));
    KernelCode k;
    if (mode == EntryMode::Fast) {
        // The last two layout fields are zeroed to match the frame that generate_riscv_fast
        // builds, so the check covers the layout really used.
        CORVESTA_TRY(check_kernel_stack(mir, {layout.inputs, layout.outputs, 0, 0}, 1));
        k.code = CORVESTA_TRY(riscv64::generate_riscv_fast(mir, layout.inputs, layout.outputs));
        return k;
    }
    CORVESTA_TRY(check_kernel_stack(mir, layout, 1));
    k.code = CORVESTA_TRY(riscv64::generate_riscv(mir, layout));
    return k;
}

}  // namespace corvesta::jit
