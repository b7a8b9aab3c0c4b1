// The aarch64 back end as the kernel builders see it: the calling order of
// one kernel (the main, points and fast entries, the lowered complex
// program) and the back-end interface of jit/native_backend.hpp.
#include "jit/arm/a64_codegen.hpp"

#include <fmt/format.h>

#include "jit/complex_lowering.hpp"
#include "jit/native_backend.hpp"
#include "jit/native_frame.hpp"

namespace corvesta::jit::arm {

// Decodes the program, settles the frame, then emits prologue, body and epilogue in one pass over
// a single generator. The points entry needs the Neon form because its prologue transposes two
// points into the two lanes of each q register.
Result<std::vector<std::uint8_t>> generate_arm(const Mir& mir, const NativeLayout& layout, ArmForm form, bool points) {
    if (points && form != ArmForm::Neon)
        return fail_invalid_argument("the entry for points laid out as rows is a two-lane entry");
    const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
    const std::vector<mir::Instruction>& program = *decoded;
    // The caller's layout is checked first and the result then widened. The generator must get
    // this frame, not `layout`.
    const NativeLayout frame =
        CORVESTA_TRY(widened_for_self_calls(mir, program, CORVESTA_TRY(checked_native_frame(program, layout))));
    // k for callee-saved d(8 + k): Gen(19 + k).
    const std::vector<std::uint8_t> saved = used_gen_registers(program, 19, kArmGenRegisters);
    ArmGenerator g(form, mir, frame);
    // Both settings come before the prologue, which already depends on them: with subroutines in
    // use, it also clears the return word.
    g.set_subroutines(uses_subroutines(program));
    g.set_points(points);
    g.main_prologue();
    g.save_static_registers(saved);
    CORVESTA_TRY(g.emit_body(program));
    // Takes the same list as save_static_registers, so exactly the d registers saved on entry are
    // restored.
    g.success_epilogue(saved);
    g.teardown();
    CORVESTA_TRY(g.finish());
    return g.assembler().code();
}

}  // namespace corvesta::jit::arm

namespace corvesta::jit::arm {

Result<std::vector<std::uint8_t>> generate_arm_fast(const Mir& mir, std::uint32_t inputs, std::uint32_t outputs) {
    // Without outputs, word `inputs` that fast_epilogue loads would lie past the memory block.
    if (outputs == 0) return fail_invalid_argument("a fast function returns its first output");
    const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
    const std::vector<mir::Instruction>& program = *decoded;
    const NativeLayout frame = CORVESTA_TRY(checked_native_frame(program, {inputs, outputs, 0, 0}));
    const std::vector<std::uint8_t> saved = used_gen_registers(program, 19, kArmGenRegisters);
    ArmGenerator g(ArmForm::Scalar, mir, frame);
    g.set_subroutines(uses_subroutines(program));
    g.fast_prologue();
    g.save_static_registers(saved);
    CORVESTA_TRY(g.emit_body(program));
    g.success_epilogue(saved);
    // Inputs fill words 0 to inputs - 1 of the block at x19, so this index is the first output:
    // with 3 inputs, d0 is loaded from byte 24.
    g.fast_epilogue(inputs);
    CORVESTA_TRY(g.finish());
    return g.assembler().code();
}

Result<std::vector<std::uint8_t>> generate_arm_complex(const Mir& complex_program,
                                                       const std::unordered_set<Loc, LocHash>& real_locs,
                                                       const NativeLayout& layout, ArmForm form) {
    // The lowered program goes through the ordinary path, so `layout` is checked against it and
    // not against the complex program.
    const Mir lowered = CORVESTA_TRY(lower_complex(complex_program, real_locs));
    return generate_arm(lowered, layout, form);
}

}  // namespace corvesta::jit::arm

namespace corvesta::jit {

namespace {

CorvestaError no_a64_form(std::string_view what) {
    return CorvestaError::compatibility(fmt::format("the aarch64 back end has no {}", what));
}

}  // namespace

// Turns away unsupported pairs of form and mode first, then checks the stack need, and only then
// generates code.
Result<KernelCode> a64_kernel_code(const Mir& mir, NativeForm form, const NativeLayout& layout, EntryMode mode) {
    const bool simd = lane_count(form) > 1;
    if (mode == EntryMode::Tile || mode == EntryMode::TileAccumulate) return fail(no_a64_form("tile entry"));
    if (form == NativeForm::Complex && mode != EntryMode::Columns)
        return fail(no_a64_form("complex form for this entry"));
    if (simd && mode == EntryMode::Fast) return fail(no_a64_form("SIMD fast function"));
    KernelCode k;
    // Any form wider than one lane becomes two-lane NEON, so callers must take the lane count from
    // here and not from the form they asked for.
    k.lanes = simd ? 2 : 1;
    if (mode == EntryMode::Fast) {
        // Uses the same layout that generate_arm_fast builds, with the last two fields zero, so
        // the check covers the frame really emitted.
        CORVESTA_TRY(check_kernel_stack(mir, {layout.inputs, layout.outputs, 0, 0}, 1));
        k.code = CORVESTA_TRY(arm::generate_arm_fast(mir, layout.inputs, layout.outputs));
        return k;
    }
    // A scalar form in Points mode leaves this false and gets the plain main entry, so the refusal
    // in generate_arm is not reached from here.
    const bool points = simd && mode == EntryMode::Points;
    CORVESTA_TRY(check_kernel_stack(mir, layout, k.lanes, points));
    if (form == NativeForm::Complex) k.code = CORVESTA_TRY(arm::generate_arm_complex_form(mir, layout));
    else
        k.code = CORVESTA_TRY(arm::generate_arm(mir, layout, simd ? arm::ArmForm::Neon : arm::ArmForm::Scalar, points));
    return k;
}

}  // namespace corvesta::jit
