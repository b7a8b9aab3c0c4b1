/*
 * Allocates the split real and imaginary arrays in which one helicity family is evaluated and
 * fills them with its inputs. The allocation fixes the shape, the tile capacity and the pitch, and
 * converts the exact factors once; the two loads then overwrite parameters and momenta in place
 * and rely on those stored sizes. Each load first sets the last executed point count to zero, so
 * results computed from earlier inputs no longer count as current, even when the load fails.
 */
#include "core/recurrence/on_the_fly/persisted/persisted_workspace.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/direct_arena/storage.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

using direct_arena::allocate_direct_arena_storage;

}  // namespace

Result<PersistedHelicityWorkspace> allocate_persisted_helicity_workspace(const PersistedFamilyShape& shape,
                                                                         std::uint32_t tile_points, bool single_point) {
    // A parameter count of zero is not refused here: a family may have no parameters, and
    // `load_parameters` then accepts only an empty span.
    if (shape.external_momentum_count == 0 || shape.momentum_components == 0 || shape.current_count == 0 ||
        shape.amplitude_count == 0 || shape.momentum_form_count == 0 || shape.exact_factors.empty() || tile_points == 0)
        return fail(on_the_fly_recurrence_integrity_error("persisted helicity family has an empty workspace shape"));
    // The pitch is the distance in doubles between consecutive rows. Only a one-point tile
    // requested with `single_point` is packed at pitch 1; a one-point tile without that flag still
    // gets the arena's aligned pitch.
    const std::uint32_t stride =
        (tile_points == 1 && single_point) ? 1u : CORVESTA_TRY(direct_arena::aligned_direct_arena_pitch(tile_points));
    if (!fits_u32(shape.momentum_form_count))
        return fail(on_the_fly_recurrence_argument_error("persisted helicity momentum-form count exceeds u32"));
    std::uint64_t momentum_planes = shape.momentum_form_count * shape.momentum_components;  // below 2^48
    // Both factors can fit while their product does not: 2^30 forms of 4 components make 2^32
    // planes and are refused.
    if (!fits_u32(momentum_planes))
        return fail(on_the_fly_recurrence_argument_error("persisted helicity momentum-plane count exceeds u32"));

    // Everything is built in a local workspace, so an allocation that fails midway returns its
    // error and the caller never receives a partly built one.
    PersistedHelicityWorkspace workspace;
    direct_arena::PersistedDirectArena& arena = workspace.arena_;
    const std::uint64_t factors = shape.exact_factors.size();
    arena.factor_real = CORVESTA_TRY(allocate_direct_arena_storage(factors, "persisted helicity factor real"));
    arena.factor_imaginary =
        CORVESTA_TRY(allocate_direct_arena_storage(factors, "persisted helicity factor imaginary"));
    double* factor_real = arena.factor_real.as_mut_ptr();
    double* factor_imaginary = arena.factor_imaginary.as_mut_ptr();
    // Factors keep their index from the shape. Neither load writes them, so they serve every later
    // tile of this workspace.
    for (std::uint64_t i = 0; i < factors; ++i) {
        factor_real[i] = to_binary64(shape.exact_factors[i].real);
        factor_imaginary[i] = to_binary64(shape.exact_factors[i].imag);
    }
    // Every product is of two values below 2^32 and fits 64 bits.
    const std::uint64_t currents = std::uint64_t{shape.current_count} * stride;
    const std::uint64_t amplitudes = std::uint64_t{shape.amplitude_count} * stride;
    arena.current_real = CORVESTA_TRY(allocate_direct_arena_storage(currents, "persisted helicity current real"));
    arena.current_imaginary =
        CORVESTA_TRY(allocate_direct_arena_storage(currents, "persisted helicity current imaginary"));
    arena.amplitude_real = CORVESTA_TRY(allocate_direct_arena_storage(amplitudes, "persisted helicity amplitude real"));
    arena.amplitude_imaginary =
        CORVESTA_TRY(allocate_direct_arena_storage(amplitudes, "persisted helicity amplitude imaginary"));
    arena.momentum =
        CORVESTA_TRY(allocate_direct_arena_storage(momentum_planes * stride, "persisted helicity momenta"));
    // Parameters are shared by all points of a tile, so their arrays hold one value per parameter
    // and are not multiplied by the stride.
    arena.parameter_real =
        CORVESTA_TRY(allocate_direct_arena_storage(shape.parameter_count, "persisted helicity parameter real"));
    arena.parameter_imaginary =
        CORVESTA_TRY(allocate_direct_arena_storage(shape.parameter_count, "persisted helicity parameter imaginary"));
    arena.pitch = stride;
    workspace.shape_ = shape;
    workspace.tile_points_ = tile_points;
    workspace.last_executed_points_ = 0;
    return workspace;
}

Status PersistedHelicityWorkspace::load_parameters(std::span<const std::complex<double>> values) {
    last_executed_points_ = 0;
    if (values.size() != shape_.parameter_count)
        return fail(on_the_fly_recurrence_argument_error(fmt::format(
            "persisted helicity received {} parameters, expected {}", values.size(), shape_.parameter_count)));
    double* real = arena_.parameter_real.as_mut_ptr();
    double* imaginary = arena_.parameter_imaginary.as_mut_ptr();
    // Values are checked as they are copied, so a non-finite entry at index 2 leaves entries 0 and
    // 1 already replaced. After such an error the parameters must be loaded again in full.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i].real()) || !std::isfinite(values[i].imag()))
            return fail(on_the_fly_recurrence_argument_error("persisted helicity parameter value is not finite"));
        real[i] = values[i].real();
        imaginary[i] = values[i].imag();
    }
    return {};
}

Status PersistedHelicityWorkspace::load_momenta(std::span<const double> values, std::uint32_t points,
                                                std::span<const MomentumForm> forms,
                                                std::span<const MomentumTerm> terms) {
    last_executed_points_ = 0;
    const std::uint64_t legs = shape_.external_momentum_count;
    const std::uint64_t components = shape_.momentum_components;
    // legs and components are below 2^32 and 2^16, points below 2^32: the
    // product is taken, and told, in 128 bits.
    const unsigned __int128 expected = static_cast<unsigned __int128>(legs * components) * points;
    if (values.size() != expected)
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("persisted helicity received {} momentum scalars, expected {}", values.size(), expected)));
    // A shorter tile is allowed and uses the first `points` lanes of each row; the remaining lanes
    // keep their old contents. Zero points with an empty span passes the size check above and is
    // stopped here.
    if (points == 0 || points > tile_points_)
        return fail(on_the_fly_recurrence_argument_error(fmt::format(
            "persisted helicity tile of {} points does not fit its workspace of {}", points, tile_points_)));
    if (forms.size() != shape_.momentum_form_count)
        return fail(on_the_fly_recurrence_integrity_error(
            "persisted helicity momentum forms disagree with the workspace shape"));
    const std::uint64_t pitch = arena_.pitch;
    double* plane = arena_.momentum.as_mut_ptr();
    for (std::size_t f = 0; f < forms.size(); ++f) {
        const MomentumForm& form = forms[f];
        // Subtracting after the first test avoids overflow in start plus count. With 7 terms,
        // start 5 and count 3 fail because only 2 terms remain.
        if (form.term_start > terms.size() || form.term_count > terms.size() - form.term_start)
            return fail(on_the_fly_recurrence_integrity_error("persisted momentum-form term range is out of bounds"));
        for (std::uint64_t c = 0; c < components; ++c) {
            // Rows are ordered by form, then component. With 4 components and pitch 8, form 2 and
            // component 1 start at (2 * 4 + 1) * 8 = 72.
            double* row = plane + (f * components + c) * pitch;
            // The terms below accumulate into the row, so it must start at zero; a form without
            // terms yields zero momentum.
            for (std::uint32_t p = 0; p < points; ++p) row[p] = 0.0;
            for (std::uint32_t t = 0; t < form.term_count; ++t) {
                const MomentumTerm& term = terms[form.term_start + t];
                if (term.source >= legs)
                    return fail(
                        on_the_fly_recurrence_integrity_error("persisted momentum term names an absent external leg"));
                const double coefficient = static_cast<double>(term.coefficient);
                for (std::uint32_t p = 0; p < points; ++p) {
                    // The input is ordered by point, then leg, then component, unlike the rows,
                    // which keep points adjacent. With 4 legs and 4 components, point 1, leg 2,
                    // component 3 is read from (1 * 4 + 2) * 4 + 3 = 27.
                    const double product = values[(p * legs + term.source) * components + c] * coefficient;
                    row[p] = row[p] + product;
                }
            }
        }
    }
    double* amplitude_real = arena_.amplitude_real.as_mut_ptr();
    double* amplitude_imaginary = arena_.amplitude_imaginary.as_mut_ptr();
    // Clears the amplitudes in the lanes of this tile, so nothing from the previous tile remains
    // there. The current arrays are not touched here.
    for (std::uint64_t d = 0; d < shape_.amplitude_count; ++d)
        for (std::uint32_t p = 0; p < points; ++p) {
            amplitude_real[d * pitch + p] = 0.0;
            amplitude_imaginary[d * pitch + p] = 0.0;
        }
    return {};
}

}  // namespace corvesta::on_the_fly
