/*
 * Binds a stored plane-application image to the tables that route its planes, either as a leaf of
 * a compiled stage or as a recurrence executor. Both loaders refuse a foreign ABI first, then
 * halve the binding counts into the complex shape they pass to the storage loader, and compare the
 * stored level and compression with the declared ones afterwards. The compiled path proves its
 * indices and aliases before the image is loaded; the recurrence path does so after, because
 * check_recurrence_pkernel_binding needs the loaded application's counts. Tables arrive by value
 * and are moved into the result last, so a failed check yields an error and no half-built object.
 */
#include "core/evaluator/tarnex_plane_loaders.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "core/evaluator/tarnex_plane.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/dense_code.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::evaluator {

namespace {

std::string_view flag_text(bool v) { return v ? "true" : "false"; }

// Reserves `n` elements of `v`, an allocation failure reported as
// Internal "{what}: {reason}".
template <typename T>
Status reserve_or_fail(std::vector<T>& v, std::size_t n, std::string_view what) {
    // A vector reserve can throw bad_alloc or length_error, and both derive from std::exception.
    // Once it succeeds, filling the vector up to n elements does not reallocate, so the later
    // push_back and assign calls cannot fail for want of memory.
    try {
        v.reserve(n);
    } catch (const std::exception& e) {
        return fail_internal(fmt::format("{}: {}", what, e.what()));
    }
    return {};
}

// Zero is refused along with odd counts: 4 passes as two complex values, while 0 and 3 do not.
bool is_even_positive(std::size_t n) { return n != 0 && n % 2 == 0; }

}  // namespace

Result<CompiledPlaneApplication> load_compiled_plane_application(std::span<const std::uint8_t> image,
                                                                 std::string_view name, std::string_view declared_abi,
                                                                 std::uint8_t declared_optimization_level,
                                                                 bool declared_compression,
                                                                 CompiledPlaneApplicationTables tables,
                                                                 std::optional<jit::FormChoice> forms) {
    // Tested before the tables and the image are looked at, so an artifact of another ABI is
    // reported as a compatibility failure and not as damaged data.
    if (declared_abi != kTarnexPlaneApplicationAbi)
        return fail_compatibility(
            fmt::format("unsupported compiled plane application ABI {}; expected {}; regenerate the artifact",
                        quoted_text(declared_abi), quoted_text(kTarnexPlaneApplicationAbi)));
    // The shape passed to the loader below is this count divided by two, which is exact only
    // because odd counts stop here.
    if (!is_even_positive(tables.input_bindings.size()))
        return fail_integrity("compiled P-kernel split input binding count must be positive and even");
    if (!is_even_positive(tables.output_bindings.size()))
        return fail_integrity("compiled P-kernel split output binding count must be positive and even");
    for (std::size_t i = 0; i < tables.input_bindings.size(); ++i) {
        const CompiledPlaneInputBinding& b = tables.input_bindings[i];
        // Source 0 is measured against the plane inputs and any other source value against the
        // scalar inputs. An empty list gives a bound of 0, which refuses even index 0.
        const std::size_t bound = b.source == 0 ? tables.plane_inputs.size() : tables.scalar_inputs.size();
        if (b.index >= bound)
            return fail_integrity(fmt::format("compiled P-kernel source input binding {} is out of bounds", i));
    }
    // Each output is compared with the earlier ones only, so a pair is looked at once. The real
    // and imaginary planes of one index differ in part and may both appear; a repeat of kind, part
    // and index together is refused, since two outputs would write the same plane.
    for (std::size_t j = 0; j < tables.output_bindings.size(); ++j) {
        const CompiledValuePlane& out = tables.output_bindings[j];
        for (std::size_t k = 0; k < j; ++k)
            if (tables.output_bindings[k] == out)
                return fail_integrity(fmt::format("compiled P-kernel output binding {} aliases an earlier output", j));
        // The scan covers the whole plane input list, including entries that no binding refers to.
        // The tag is tested first because a momentum or zero entry still carries a default value
        // of {0, 0, 0}, which would otherwise look like an alias of an output bound to real
        // current plane 0.
        for (const CompiledPlaneInput& in : tables.plane_inputs)
            if (in.tag == kCompiledPlaneValue && in.value == out)
                return fail_integrity(fmt::format("compiled P-kernel output binding {} aliases an input plane", j));
    }
    // Six input bindings and two output bindings, for example, ask the loader for the complex
    // shape 3 by 1.
    const std::uint64_t inputs = tables.input_bindings.size() / 2, outputs = tables.output_bindings.size() / 2;
    auto app = CORVESTA_TRY(load_storage_v3_plane_application(image, name, {inputs, outputs, true}, forms));
    if (app->optimization_level() != declared_optimization_level)
        return fail_integrity(
            fmt::format("compiled plane application {} declares optimization level {} but stores "
                        "optimization level {}",
                        name, declared_optimization_level, app->optimization_level()));
    if (app->compression() != declared_compression)
        return fail_integrity(
            fmt::format("compiled plane application {} declares compression {} but stores compression "
                        "{}; regenerate the artifact",
                        name, flag_text(declared_compression), flag_text(app->compression())));
    // Compared in planes, not complex values: an application with 3 complex inputs and 1 complex
    // output needs exactly 6 input and 2 output bindings.
    if (2 * app->input_complex_count() != tables.input_bindings.size() ||
        2 * app->output_complex_count() != tables.output_bindings.size())
        return fail_integrity(fmt::format("compiled plane application {} shape disagrees with its bindings", name));
    // The name is copied because the view belongs to the caller and may end before the returned
    // record does.
    return CompiledPlaneApplication{std::move(app),
                                    std::string(name),
                                    std::move(tables.input_bindings),
                                    std::move(tables.plane_inputs),
                                    std::move(tables.scalar_inputs),
                                    std::move(tables.output_bindings)};
}

// The order of the checks matters: sizes come first, then the two fixed scalar projections, then
// index bounds, then the destinations, so a later step indexes only with values an earlier one has
// bounded. The tables are read and never changed.
Status check_recurrence_pkernel_binding(const TarnexPlaneApplication& app, DirectExecutorRole role,
                                        const RecurrencePlaneTables& tables) {
    // A complex application has a real and an imaginary plane per value, a real one a single
    // plane, so 3 inputs need 6 or 3 parameter bindings.
    const std::uint64_t per = app.complex() ? 2 : 1;
    if (tables.parameter_bindings.size() != per * app.input_complex_count() ||
        tables.output_alias_inputs.size() != per * app.output_complex_count())
        return fail_integrity("recurrence plane binding shape does not match its TarnEx P-kernel");
    const auto exact = [&](std::size_t i, std::uint8_t imaginary) {
        const CallableScalarProjection& p = tables.scalar_projections[i];
        return p.kind == CallableScalarKind::ExactFactor && p.imaginary == imaginary;
    };
    // The size test must stay leftmost: the lambda indexes the projections directly, and
    // short-circuiting keeps it from reading past a list of fewer than two.
    if (tables.scalar_projections.size() < 2 || !exact(0, 0) || !exact(1, 1))
        return fail_integrity("recurrence scalar sources 0 and 1 must be the exact factor real and imaginary values");
    // The flag decides which list the index is measured against. The slot assignment in
    // load_recurrence_plane_application relies on this pass, as it uses the broadcast index as a
    // subscript with no test of its own.
    for (const RecurrenceParameterBinding& b : tables.parameter_bindings) {
        if (b.broadcast && b.index >= tables.scalar_projections.size())
            return fail_integrity("recurrence P-kernel broadcast projection is out of bounds");
        if (!b.broadcast && b.index >= tables.input_plane_projections.size())
            return fail_integrity("recurrence P-kernel input plane projection is out of bounds");
    }
    const RecurrenceRowHandle destination = role == DirectExecutorRole::Closure
                                                ? RecurrenceRowHandle::AmplitudeDestination
                                                : RecurrenceRowHandle::CurrentDestination;
    const auto& outputs = tables.output_alias_inputs;
    for (std::size_t j = 0; j < outputs.size(); ++j) {
        // An alias is itself an index into the plane projections, so it is bounded before the
        // reference below is formed.
        if (outputs[j] >= tables.input_plane_projections.size())
            return fail_integrity("recurrence P-kernel destination projection is out of bounds");
        const RecurrencePlaneProjection& h = tables.input_plane_projections[outputs[j]];
        // Even output positions must name a real plane and odd ones an imaginary plane, so outputs
        // 0, 1, 2, 3 read real, imaginary, real, imaginary.
        if (h.tag != destination || h.imaginary != (j % 2 == 1))
            return fail_integrity("recurrence P-kernel output does not map to the expected split-complex destination");
    }
    // Pairs only once every output is known to name the destination.
    for (std::size_t j = 1; j < outputs.size(); j += 2)
        if (tables.input_plane_projections[outputs[j - 1]].component !=
            tables.input_plane_projections[outputs[j]].component)
            return fail_integrity("recurrence P-kernel output pair maps to different destination components");
    return {};
}

// The role comes in as a raw word and is cast to the enum only after the role checks have passed.
Result<std::unique_ptr<RecurrenceTarnexExecutor>> load_recurrence_plane_application(
    std::span<const std::uint8_t> image, std::string_view name, std::string_view declared_abi,
    std::uint32_t declared_optimization_level, bool declared_compression, std::uint16_t role,
    RecurrencePlaneTables tables, std::optional<jit::FormChoice> forms) {
    if (role == static_cast<std::uint16_t>(DirectExecutorRole::Source))
        return fail_compatibility(
            "recurrence source executors are Corvesta SourceIR intrinsics, not TarnEx plane applications");
    // Only the three executor roles have an entry; any other word is no role.
    if (!dense_code<DirectExecutorRole::Closure>(role))
        return fail_compatibility(fmt::format("unsupported Direct-Arena executor role {}", role));
    if (declared_abi != kTarnexPlaneApplicationAbi)
        return fail_compatibility(fmt::format(
            "unsupported recurrence TarnEx plane-application ABI {}; regenerate the prepared model with this "
            "pyVoranTel version",
            quoted_text(declared_abi)));
    // Halving would silently drop a plane from an odd count, 5 becoming 2. Zero passes here,
    // unlike in the compiled path, and is left to the comparison with the application's own
    // counts.
    if (tables.parameter_bindings.size() % 2 != 0 || tables.output_alias_inputs.size() % 2 != 0)
        return fail_integrity("recurrence TarnEx split-complex binding has an odd plane count");
    auto app = CORVESTA_TRY(load_storage_v3_plane_application(
        image, name, {tables.parameter_bindings.size() / 2, tables.output_alias_inputs.size() / 2, true}, forms));
    // The stored level is widened, not the declared one narrowed: 258 cut to eight bits would pass
    // for 2.
    if (std::uint32_t{app->optimization_level()} != declared_optimization_level)
        return fail_integrity(
            fmt::format("recurrence TarnEx plane application {} stores optimization level {}, but its "
                        "authenticated template declares optimization level {}; regenerate the "
                        "prepared model",
                        name, app->optimization_level(), declared_optimization_level));
    if (app->compression() != declared_compression)
        return fail_integrity(
            fmt::format("recurrence TarnEx plane application {} stores compression {}, but its "
                        "authenticated prepared-kernel manifest declares compression {}; regenerate "
                        "the prepared model",
                        name, flag_text(app->compression()), flag_text(declared_compression)));
    // Has to run before the slots are assigned, since that loop trusts the broadcast indices.
    CORVESTA_TRY(check_recurrence_pkernel_binding(*app, static_cast<DirectExecutorRole>(role), tables));

    auto executor = std::make_unique<RecurrenceTarnexExecutor>();
    const std::size_t scalars = tables.scalar_projections.size();
    // Maps a scalar projection index to the slot it was given, or to nothing while no binding has
    // used it.
    std::vector<std::optional<std::uint32_t>> slot_of_scalar;
    CORVESTA_TRY(reserve_or_fail(slot_of_scalar, scalars, "could not allocate recurrence scalar slot map"));
    slot_of_scalar.assign(scalars, std::nullopt);
    // A projection gets at most one slot, so the number of projections bounds this list.
    CORVESTA_TRY(reserve_or_fail(executor->broadcast_scalars, scalars,
                                 "could not allocate recurrence broadcast scalar catalog"));
    CORVESTA_TRY(reserve_or_fail(executor->broadcast_slots, tables.parameter_bindings.size(),
                                 "could not allocate recurrence broadcast binding map"));
    // Bindings to scalar 4, scalar 0, a plane and scalar 4 again give broadcast_slots 0, 1, none,
    // 0 and broadcast_scalars 4, 0.
    for (const RecurrenceParameterBinding& b : tables.parameter_bindings) {
        if (!b.broadcast) {
            // The empty entry keeps this list parallel to the parameter bindings.
            executor->broadcast_slots.push_back(std::nullopt);
            continue;
        }
        // Taken by reference so that a new slot is written back to the map and the next binding of
        // the same scalar finds it.
        std::optional<std::uint32_t>& slot = slot_of_scalar[b.index];
        if (!slot) {
            // The new slot number is the list size before the push below, so the two steps cannot
            // be swapped.
            slot = CORVESTA_TRY(narrow_u32_or(executor->broadcast_scalars.size(), [] {
                return CorvestaError::integrity("recurrence persistent broadcast plane count exceeds u32");
            }));
            executor->broadcast_scalars.push_back(b.index);
        }
        executor->broadcast_slots.push_back(slot);
    }
    CORVESTA_TRY(reserve_or_fail(executor->exact_factor_slots, executor->broadcast_scalars.size(),
                                 "could not allocate recurrence exact-factor broadcast catalog"));
    // Walking the slots upwards leaves the list ascending. With broadcast_scalars 4, 0 and
    // projection 4 of another kind, only slot 1 is recorded, because projection 0 is an exact
    // factor.
    for (std::size_t s = 0; s < executor->broadcast_scalars.size(); ++s) {
        const std::uint32_t p = executor->broadcast_scalars[s];
        if (p >= scalars) return fail_integrity("recurrence scalar projection is out of bounds");
        if (tables.scalar_projections[p].kind == CallableScalarKind::ExactFactor)
            executor->exact_factor_slots.push_back(s);
    }
    executor->application = std::move(app);
    executor->role = static_cast<DirectExecutorRole>(role);
    // Moved last, because the loops above still read the bindings and projections.
    executor->tables = std::move(tables);
    return executor;
}

}  // namespace corvesta::evaluator
