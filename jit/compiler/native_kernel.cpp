/*
 * Turns lowered programs into executable kernels and runs them over many inputs. Compilation asks
 * the host back end for code, places it in executable memory and keeps the entry address beside
 * it. NativeRows reads its points from columns and NativePoints from packed blocks; both hold a
 * scalar kernel and perhaps a SIMD one. Their run methods give full groups of lanes to the SIMD
 * kernel, repeat on the scalar kernel the groups it reports, and finish the remainder there.
 * NativeFast instead wraps a single function that is called with its inputs directly.
 */
#include "jit/compiler/native_kernel.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "jit/complex_lowering.hpp"
#include "jit/native_frame.hpp"
#include "jit/compiler/native_host.hpp"
#include "jit/compiler/program.hpp"

namespace corvesta::jit {

namespace {

CorvestaError kernel_fault() {
    return CorvestaError::invalid_argument(
        "the kernel stopped: its program returned from a subroutine it had not entered, called one from inside "
        "another, or passed an argument slot outside its frame");
}

// The host back end's code of `mir`, refused where this processor cannot
// run the form.
Result<KernelCode> runnable_code(const Mir& mir, NativeForm form, const NativeLayout& layout, EntryMode mode) {
    // Checked before code is made, so a form the processor cannot execute never becomes a kernel.
    if (!host_runs(form))
        return fail_compatibility(fmt::format("this processor cannot run the {} form", form_name(form)));
    return host_kernel_code(mir, form, layout, mode);
}

}  // namespace

Result<NativeKernel> NativeKernel::compile(const Mir& mir, NativeForm form, const NativeLayout& layout, bool huge_pages,
                                           EntryMode mode) {
    const KernelCode host = CORVESTA_TRY(runnable_code(mir, form, layout, mode));
    NativeKernel k;
    // Held through a shared pointer, so copies of the kernel share one block of code. entry_ is a
    // bare address into that block and is valid only while memory_ keeps it alive.
    k.memory_ = std::make_shared<ExecutableMemory>(CORVESTA_TRY(ExecutableMemory::create(host.code, huge_pages)));
    k.entry_ = reinterpret_cast<NativeEntry>(reinterpret_cast<std::uintptr_t>(k.memory_->data()));
    k.form_ = form;
    k.lanes_ = host.lanes;
    return k;
}

Result<NativeFast> NativeFast::compile(const Mir& mir, NativeForm form, std::uint32_t inputs, std::uint32_t outputs,
                                       bool huge_pages) {
    // The entry returns one double, so a form that computes several lanes at once has no way to
    // fit it.
    if (lane_count(form) != 1) return fail_invalid_argument("a fast function has a scalar form only");
    if (outputs == 0) return fail_invalid_argument("a fast function returns its first output word");
    const KernelCode host = CORVESTA_TRY(runnable_code(mir, form, {inputs, outputs, 0, 0}, EntryMode::Fast));
    NativeFast f;
    f.memory_ = std::make_shared<ExecutableMemory>(CORVESTA_TRY(ExecutableMemory::create(host.code, huge_pages)));
    f.entry_ = reinterpret_cast<Entry>(reinterpret_cast<std::uintptr_t>(f.memory_->data()));
    f.form_ = form;
    return f;
}

double NativeFast::operator()(std::span<const double> inputs) const {
    // Unused places stay 0: two inputs x and y are passed as x, y and six zeros. Past eight inputs
    // the copy stops, while the count and pointer passed first still describe the whole span.
    double a[8] = {};
    std::copy_n(inputs.begin(), std::min<std::size_t>(inputs.size(), 8), a);
    return entry_(inputs.size(), inputs.data(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

std::optional<NativeLayout> column_kernel_layout(std::uint64_t inputs, std::optional<std::uint64_t> outputs,
                                                 std::uint64_t params) noexcept {
    const std::optional<std::uint32_t> in = narrow_u32(inputs);
    const std::optional<std::uint32_t> out = outputs.and_then(narrow_u32);
    // One word more than the program's parameters, so a program without any still has a layout of
    // 1 word. The addition is checked before narrowing, and a count that wraps or exceeds 32 bits
    // yields no layout.
    const std::optional<std::uint32_t> words = checked_add<std::uint64_t>(params, 1).and_then(narrow_u32);
    if (!in || !out || !words) return std::nullopt;
    return NativeLayout{*in, *out, 0, *words};
}

namespace {
// The observables, the derivatives and the return word, or nothing where the sum wraps.
std::optional<std::uint64_t> output_words(const ProgramCounts& c) noexcept {
    // With 2 observables and 3 derivatives this gives 2 + 3 + 1 = 6 words.
    return checked_add(c.obs, c.diffs).and_then([](std::uint64_t n) { return checked_add<std::uint64_t>(n, 1); });
}
}  // namespace

std::optional<NativeLayout> application_kernel_layout(const Application& app) noexcept {
    const ProgramCounts& c = app.counts();
    return column_kernel_layout(c.states, output_words(c), c.params);
}

Result<NativeLayout> fast_function_layout(const Application& app) {
    const auto refused = [] {
        return fail_invalid_argument(
            "a fast function needs at most 8 states, one observable and no parameters or derivatives");
    };
    if (!app.can_fast()) return refused();
    // A fast function takes no parameter words; its counts are bounded far
    // below u32 by can_fast, and narrowed here all the same.
    const ProgramCounts& c = app.counts();
    const std::optional<std::uint32_t> inputs = narrow_u32(c.states);
    const std::optional<std::uint32_t> outputs = output_words(c).and_then(narrow_u32);
    if (!inputs || !outputs) return refused();
    return NativeLayout{*inputs, *outputs, 0, 0};
}

Result<NativeFast> compile_fast_function(const Application& app) {
    const NativeLayout layout = CORVESTA_TRY(fast_function_layout(app));
    const FormChoice forms = host_forms(app.config());
    // Reduces the complex form to the scalar one because app.mir() is passed below, not the
    // complex source.
    if (!forms.scalar) return fail_compatibility("no x86-64 form runs on this processor");
    // Fast functions run the lowered IR in a real scalar form.
    const NativeForm scalar = *forms.scalar == NativeForm::Complex ? NativeForm::Scalar : *forms.scalar;
    return NativeFast::compile(app.mir(), scalar, layout.inputs, layout.outputs,
                               (app.config().options & kOptHuge) != 0);
}

namespace {

// The scalar kernel: the complex form on the complex source where there is
// one, the scalar form on the lowered IR otherwise.
Result<NativeKernel> compile_scalar_kernel(const Mir& mir, const Mir* complex_source, NativeForm form,
                                           const NativeLayout& layout, bool huge_pages) {
    // Every form but the complex one on its source runs `mir` on register
    // pairs: complex IR must come lowered, or its values would be wrong.
    if (awaits_complex_lowering(mir, *CORVESTA_TRY(mir.decoded())))
        return fail_invalid_argument(
            "the real forms run lowered IR; a complex program needs its lowering (and its complex source for the "
            "complex form)");
    // The complex form needs the program as it was before lowering. Without that source the
    // request drops to the scalar form, which runs the lowered `mir` instead.
    if (form == NativeForm::Complex) {
        if (complex_source != nullptr) return NativeKernel::compile(*complex_source, form, layout, huge_pages);
        form = NativeForm::Scalar;
    }
    return NativeKernel::compile(mir, form, layout, huge_pages);
}

// An aarch64 two-lane kernel whose wider frame passes the stack limit is
// left out and the rows run on the scalar kernel; the user is told why.
void note_simd_downgrade(const Mir& mir, const CorvestaError& refused) {
    if constexpr (build_arch() == NativeArch::Aarch64) {
        const std::uint64_t limit = mir.config().stack_limit;
        // Compares the message text, so only a refusal for the stack limit is reported; other
        // reasons leave SIMD out silently. On other architectures the function does nothing.
        if (refused.message == stack_limit_error(limit).message)
            std::fputs(
                fmt::format("SIMD (f64x2) request downgraded to scalar f64 due to the stack limit (= {}).\n", limit)
                    .c_str(),
                stderr);
    }
}

}  // namespace

Result<NativeRows> NativeRows::compile(const Mir& mir, const NativeLayout& layout, FormChoice forms, bool huge_pages,
                                       const Mir* complex_source) {
    if (!forms.scalar) return fail_compatibility("no x86-64 form runs on this processor");
    NativeRows rows;
    rows.layout_ = layout;
    // The scalar kernel is mandatory and its failure ends the build, since run() needs it for
    // leftover rows and for groups the SIMD kernel hands back.
    rows.scalar_ = CORVESTA_TRY(compile_scalar_kernel(mir, complex_source, *forms.scalar, layout, huge_pages));
    // A SIMD form that cannot be built (its wider frame past the stack
    // limit) leaves the rows to the scalar kernel.
    if (forms.simd) rows.simd_ = compile_simd(mir, layout, *forms.simd, huge_pages);
    return rows;
}

std::optional<NativeKernel> NativeRows::compile_simd(const Mir& mir, const NativeLayout& layout, NativeForm form,
                                                     bool huge_pages) {
    const auto program = mir.decoded();
    // Returns no kernel instead of an error when the program cannot be decoded or still awaits its
    // complex lowering; the rows then run on the scalar kernel.
    if (!program || awaits_complex_lowering(mir, **program)) return std::nullopt;
    auto simd = NativeKernel::compile(mir, form, layout, huge_pages);
    // Only a failed Avx512 build is tried again, in the narrower Avx4 form and only if the
    // processor runs it. The error noted below is that of the last attempt.
    if (!simd && form == NativeForm::Avx512 && host_runs(NativeForm::Avx4))
        simd = NativeKernel::compile(mir, NativeForm::Avx4, layout, huge_pages);
    if (!simd) {
        note_simd_downgrade(mir, simd.error());
        return std::nullopt;
    }
    return std::move(*simd);
}

Result<NativeRows> compile_application(const Application& app, std::optional<FormChoice> forms) {
    const std::optional<NativeLayout> layout = application_kernel_layout(app);
    // The layout is missing when a count does not fit 32 bits or the sum of the output words
    // wraps.
    if (!layout) return fail_invalid_argument("the application's counts do not fit a kernel layout");
    return NativeRows::compile(app.mir(), *layout, forms ? *forms : host_forms(app.config()),
                               (app.config().options & kOptHuge) != 0, app.complex_source());
}

Result<std::uint64_t> NativeRows::run(std::span<const Column> columns, std::uint64_t rows,
                                      std::span<const double> params) const {
    // layout_.params may already include the extra word of column_kernel_layout(): a program with
    // 3 parameters then needs a span of at least 4 values.
    if (params.size() < layout_.params) return fail_invalid_argument("fewer parameters than the kernel reads");
    if (columns.size() != std::size_t{layout_.inputs} + layout_.outputs)
        return fail_invalid_argument("the column table does not match the kernel's inputs and outputs");
    // Every column, input or output, must hold at least `rows` values, because the kernels get
    // bare pointers and no lengths.
    for (const Column& c : columns)
        if (c.data == nullptr || c.len < rows) return fail_invalid_argument("a column is shorter than the rows");
    std::uint64_t row = 0, redone = 0;
    auto scalar_row = [&](std::uint64_t r) -> Status {
        // For the scalar kernel any nonzero status is a fault; there is no simpler kernel left to
        // repeat the row on.
        if (scalar_(nullptr, columns.data(), r, params.data()) != 0) return fail(kernel_fault());
        return {};
    };
    if (simd_) {
        const unsigned lanes = simd_->lanes();
        // Takes only full groups. With 10 rows and 4 lanes it covers rows 0 to 7, and the loop
        // after it does rows 8 and 9 singly.
        for (; row + lanes <= rows; row += lanes) {
            const std::uint64_t status = (*simd_)(nullptr, columns.data(), row, params.data());
            if (status == 0) continue;
            if (status == kKernelFault) return fail(kernel_fault());
            // Any other nonzero status has the whole group computed again row by row, overwriting
            // what the SIMD kernel wrote. `redone` grows by the lane count even if a single lane
            // caused it, so it counts rows and not groups.
            for (unsigned l = 0; l < lanes; ++l) CORVESTA_TRY(scalar_row(row + l));
            redone += lanes;
        }
    }
    for (; row < rows; ++row) CORVESTA_TRY(scalar_row(row));
    return redone;
}

Result<NativePoints> NativePoints::compile(const Mir& mir, std::uint32_t params, std::uint32_t words, FormChoice forms,
                                           bool huge_pages, const Mir* complex_source) {
    if (!forms.scalar) return fail_compatibility("no x86-64 form runs on this processor");
    NativePoints points;
    // There are no input columns in this layout: a point reads only its parameter words and writes
    // its block of `words` outputs.
    points.layout_ = {0, words, 0, params};
    points.scalar_ =
        CORVESTA_TRY(compile_scalar_kernel(mir, complex_source, *forms.scalar, points.layout_, huge_pages));
    if (forms.simd) {
        // Needs no lowering check of its own, because compile_scalar_kernel() above has already
        // refused a program that awaits its lowering. The Points entry lets the lanes take their
        // data from consecutive rows of the blocks.
        auto simd = NativeKernel::compile(mir, *forms.simd, points.layout_, huge_pages, EntryMode::Points);
        if (!simd && *forms.simd == NativeForm::Avx512 && host_runs(NativeForm::Avx4))
            simd = NativeKernel::compile(mir, NativeForm::Avx4, points.layout_, huge_pages, EntryMode::Points);
        if (simd) points.simd_ = std::move(*simd);
        else note_simd_downgrade(mir, simd.error());
    }
    return points;
}

Result<std::uint64_t> NativePoints::run(std::span<const double> params, std::span<double> words,
                                        std::uint64_t points) const {
    const std::uint64_t p = layout_.params, m = layout_.outputs;
    // Dividing the sizes avoids the overflow that points * p could have, and the zero tests keep
    // the division defined. With p = 3, a span of 10 values holds 3 points, so asking for 4 is
    // refused.
    if ((p != 0 && params.size() / p < points) || (m != 0 && words.size() / m < points))
        return fail_invalid_argument("the blocks hold fewer points than asked for");
    // The code reads one parameter word even where a program has none.
    static const double no_params[8] = {};
    auto param_row = [&](std::uint64_t i) { return p == 0 ? no_params : params.data() + i * p; };
    std::uint64_t i = 0, redone = 0;
    auto scalar_point = [&](std::uint64_t k) -> Status {
        // The column table is null here: point k gets the address of its own output block, k * m
        // words in, and its own row of parameters.
        if (scalar_(words.data() + k * m, nullptr, 0, param_row(k)) != 0) return fail(kernel_fault());
        return {};
    };
    if (simd_) {
        const unsigned lanes = simd_->lanes();
        for (; i + lanes <= points; i += lanes) {
            // Passes the addresses of the group's first point only; the other lanes follow it in
            // the same blocks, which is why the points must be packed without gaps.
            const std::uint64_t status = (*simd_)(words.data() + i * m, nullptr, 1, param_row(i));
            if (status == 0) continue;
            if (status == kKernelFault) return fail(kernel_fault());
            // As for columns, a group with a nonzero status other than a fault is repeated point
            // by point, and all its lanes are added to the returned count.
            for (unsigned l = 0; l < lanes; ++l) CORVESTA_TRY(scalar_point(i + l));
            redone += lanes;
        }
    }
    for (; i < points; ++i) CORVESTA_TRY(scalar_point(i));
    return redone;
}

}  // namespace corvesta::jit
