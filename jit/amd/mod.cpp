// The x86-64 back end as the kernel builders see it: the processor gate
// (the forms a host runs and the forms a configuration gets), the frame
// checks and calling order that make one program's code in one form and
// entry, and the back-end interface of jit/native_backend.hpp.
#include "jit/amd/codegen.hpp"
#include "jit/amd/regalloc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/cpu_features.hpp"
#include "jit/native_backend.hpp"
#include "jit/native_frame.hpp"

namespace corvesta::jit::amd {

const X86Features& host_x86_features() noexcept {
    static const X86Features features = [] {
        const CpuFeatureMask mask = host_cpu_feature_mask();
        auto has = [&](std::string_view name) { return cpu_feature_present(mask, name); };
        X86Features f;
        f.sse41 = has("sse4.1");
        f.avx = has("avx");
        f.fma = has("fma");
        f.avx512f = has("avx512f");
        f.avx512dq = has("avx512dq");
        return f;
    }();
    return features;
}

bool form_runs_on(NativeForm form, const X86Features& f) noexcept {
    switch (form) {
        case NativeForm::Sse: return f.sse41;
        case NativeForm::Scalar:
        case NativeForm::Complex:
        case NativeForm::Avx4: return jit_vex_forms_run(f.avx, f.fma);
        case NativeForm::Avx512: return jit_eight_lane_form_runs(f.avx, f.fma, f.avx512f, f.avx512dq);
    }
    return false;
}

FormChoice choose_x86_forms(const Config& config, const X86Features& f) noexcept {
    FormChoice c;
    const CompilerType ty = config.ty;
    const bool x86 = ty == CompilerType::Native || ty == CompilerType::Amd || ty == CompilerType::AmdAvx ||
                     ty == CompilerType::AmdSse;
    if (!x86) return c;
    if (ty != CompilerType::AmdSse && form_runs_on(NativeForm::Scalar, f)) c.scalar = NativeForm::Scalar;
    else if (form_runs_on(NativeForm::Sse, f)) c.scalar = NativeForm::Sse;
    // A complex program asking for `fast_complex` keeps its values whole in
    // the complex form's registers (its SIMD form runs the lowered IR).
    if (c.scalar == NativeForm::Scalar && config.is_complex() && (config.options & kOptFastComplex) != 0 &&
        form_runs_on(NativeForm::Complex, f))
        c.scalar = NativeForm::Complex;
    if (ty == CompilerType::AmdSse || !c.scalar || (config.options & kOptUseSimd) == 0) return c;
    if ((config.options & kOptEnableSimd512) != 0 && form_runs_on(NativeForm::Avx512, f)) c.simd = NativeForm::Avx512;
    else if (form_runs_on(NativeForm::Avx4, f)) c.simd = NativeForm::Avx4;
    return c;
}

namespace {

// One past the highest word of each area the program touches (two words for
// the complex moves): the frame must cover the Stack words, and the layout
// must hold the Mem and Param words, or the code would reach past them.
struct AreaWords {
    std::uint64_t stack = 0, mem = 0, param = 0;
};

// `complex_values`: every location holds a complex value of two words (the
// complex form's programs).
AreaWords words_used(std::span<const mir::Instruction> program, bool complex_values) {
    AreaWords used;
    const std::uint64_t one = complex_values ? 2 : 1;
    auto note = [&](Loc l, std::uint64_t width) {
        std::uint64_t& w = l.kind == LocKind::Stack ? used.stack : l.kind == LocKind::Mem ? used.mem : used.param;
        w = std::max(w, std::uint64_t{l.index} + width);
    };
    for (const mir::Instruction& ins : program) {
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, Save> || std::is_same_v<T, LoadMath>)
                    note(i.loc, one);
                else if constexpr (std::is_same_v<T, LoadComplex> || std::is_same_v<T, SaveComplex>) note(i.loc, 2);
                else if constexpr (std::is_same_v<T, IfElse>) note(i.cond, one);
                else if constexpr (std::is_same_v<T, LoadArgs>) {
                    const unsigned c = i.is_complex || complex_values ? 1 : 0;
                    // Registers hold 16 arguments (8 pairs in the real forms).
                    const std::size_t in_registers = complex_values ? 16 : 16u >> c;
                    for (const Loc& l : i.locs) note(l, 1 + c);
                    if (i.locs.size() > in_registers) note(Loc::Stack(16), i.locs.size() << c);
                } else if constexpr (std::is_same_v<T, SaveArgs>) {
                    const unsigned c = i.is_complex || complex_values ? 1 : 0;
                    const std::size_t in_registers = complex_values ? 16 : 16u >> c;
                    if (i.n != 0) note(Loc::Stack(16), std::uint64_t{std::min<std::size_t>(i.n, in_registers)} << c);
                }
            },
            ins);
    }
    return used;
}

}  // namespace

Result<std::vector<std::uint8_t>> generate_x86(const Mir& mir, NativeForm form, const NativeLayout& layout,
                                               EntryMode mode) {
    const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
    const std::vector<mir::Instruction>& program = *decoded;
    NativeLayout frame = layout;
    const AreaWords used = words_used(program, form == NativeForm::Complex);
    if (!fits_u32(used.stack)) return fail_internal("frame out of reach");
    if (used.mem > std::uint64_t{layout.inputs} + layout.outputs)
        return fail_invalid_argument(fmt::format("the program uses {} memory words but the layout has {}", used.mem,
                                                 std::uint64_t{layout.inputs} + layout.outputs));
    if (used.param > layout.params)
        return fail_invalid_argument(
            fmt::format("the program uses {} parameters but the layout has {}", used.param, layout.params));
    CORVESTA_TRY(check_select_conditions(program));
    frame.stack_words = std::max(frame.stack_words, static_cast<std::uint32_t>(used.stack));
    // The complex form's staged operations use frame words 0 to 5 as the
    // complex lowering does.
    if (form == NativeForm::Complex) frame.stack_words = std::max<std::uint32_t>(frame.stack_words, 6);
    // A call of the program itself hands it words 4 on as its memory block
    // and words 16 on as its parameters: the frame holds both whole.
    frame = CORVESTA_TRY(widened_for_self_calls(mir, program, frame));
    const bool points = mode == EntryMode::Points && lane_count(form) > 1;
    CORVESTA_TRY(check_stack_limit(frame, lane_count(form) * 8, points, mir.config().stack_limit));
    // The complex form keeps whole complex values in its registers and
    // stages operations through the frame words: it runs the program's own
    // register map.
    const std::vector<mir::Instruction> body =
        form == NativeForm::Complex ? program
                                    : allocate_registers(program, {.broadcast_operands = lane_count(form) > 1});
    X86Generator gen(form, mir);
    if (mode == EntryMode::Tile || mode == EntryMode::TileAccumulate) {
        const bool accumulate = mode == EntryMode::TileAccumulate;
        gen.tile_prologue(frame, program, body, accumulate);
        // A refused entry emits no body.
        if (gen.assembler().error()) return fail_invalid_argument(*gen.assembler().error());
        CORVESTA_TRY(gen.emit_body(body));
        gen.tile_teardown(accumulate);
        CORVESTA_TRY(gen.finish());
        return gen.code();
    }
    if (mode == EntryMode::Fast) gen.fast_prologue(frame);
    else if (points) gen.points_prologue(frame);
    else gen.main_prologue(frame, program, body);
    CORVESTA_TRY(gen.emit_body(body));
    gen.success_epilogue();
    if (mode == EntryMode::Fast) gen.fast_epilogue(frame.inputs);
    else gen.main_teardown();
    CORVESTA_TRY(gen.finish());
    return gen.code();
}

}  // namespace corvesta::jit::amd

// --- the back-end interface -------------------------------------------------

namespace corvesta::jit {

Result<KernelCode> x86_kernel_code(const Mir& mir, NativeForm form, const NativeLayout& layout, EntryMode mode) {
    KernelCode k;
    k.code = CORVESTA_TRY(amd::generate_x86(mir, form, layout, mode));
    k.lanes = lane_count(form);
    return k;
}

FormChoice x86_host_forms(const Config& config) noexcept {
    return amd::choose_x86_forms(config, amd::host_x86_features());
}

bool x86_host_runs(NativeForm form) noexcept { return amd::form_runs_on(form, amd::host_x86_features()); }

}  // namespace corvesta::jit
