/*
 * Fills current rows with the wave functions of source particles, multiplied by complex factors.
 * Each kernel checks a row or step against the view, finds the particle's binding by binary search
 * in a sorted table, reads its mass, and then writes its points. source_wavefunction_kernel writes
 * all the components of a source in order, with the wave form chosen once a row;
 * union_source_dispatch_kernel follows steps to records and lets selectors place single
 * components, each with a further factor. Work is checked as it is reached, so a failing status
 * can leave the results of earlier rows or steps in the currents. Values are stored, not added to
 * what the currents held.
 */
#include "core/recurrence/direct_backend/source_kernels.hpp"

#include <array>
#include <cstring>
#include <span>

#include "core/foundations/checked.hpp"
#include "core/foundations/particle_orientation.hpp"
#include "core/foundations/source_spin.hpp"
#include "core/wavefunctions/wavefunctions.hpp"

namespace corvesta::recurrence::direct_backend {
namespace intr = direct_arena::intrinsics;
namespace wf = wavefunctions;
namespace {

// −1, 0, 1 for the table order of an entry against a key.
int compare_key(const SourceBindingEntry& e, std::uint8_t kind, std::uint32_t first, std::uint32_t second) noexcept {
    // Only the low byte of key_kind takes part in the order; bits above it in an entry are
    // ignored.
    const auto ek = static_cast<std::uint8_t>(e.key_kind & 0xFFu);
    if (ek != kind) return ek < kind ? -1 : 1;
    // A signed key compares first_id as a signed number and ignores second_id. The bits 0xFFFFFFFF
    // are −1 and sort before 0, while in the unsigned order below they would sort last, so the
    // table must be sorted by the rule of each key kind.
    if (kind == kSourceKeySigned) {
        const auto a = static_cast<std::int32_t>(e.first_id);
        const auto b = static_cast<std::int32_t>(first);
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (e.first_id != first) return e.first_id < first ? -1 : 1;
    if (e.second_id != second) return e.second_id < second ? -1 : 1;
    return 0;
}

// The view a source kernel writes through: `point_count` points (at least one,
// at most the pitch) of four-momenta, the currents and the factors.
bool source_view_usable(const intr::DirectArenaView& view, std::uint32_t point_count) noexcept {
    // Momenta and currents are stepped with one pitch, hence the demand that both be equal.
    // parameter_real is not tested here, because it is needed only by a binding whose mass is a
    // parameter.
    return point_count != 0 && point_count <= view.pitch && view.momentum_pitch == view.pitch &&
           view.momentum_components == 4 && view.current_real != nullptr && view.current_imag != nullptr &&
           view.momentum != nullptr && view.factor_real != nullptr && view.factor_imag != nullptr;
}

// Counts whole rows of `pitch` values, even when fewer points are in use: 7 rows at pitch 8 need a
// length of 56. A product that overflows counts as not fitting.
bool end_fits(std::uint64_t rows, std::uint32_t pitch, std::uint64_t length) noexcept {
    const auto end = checked_mul(rows, static_cast<std::uint64_t>(pitch));
    return end && *end <= length;
}

// The wave function a source's particle takes, from its binding alone: the
// row kernels decide it once a row, wave_function once a point.
enum class WaveForm : std::uint8_t {
    Scalar,
    WeylParticle,
    WeylAntiparticle,
    DiracParticle,
    DiracAntiparticle,
    MassiveVector,
    MasslessVector,
    Spin2,
    Unsupported,
};

// The orientation matters only for the fermions, where a code other than the two known ones is
// unsupported; scalars, vectors and spin 2 ignore it. The mass matters only for choosing between
// the two vector forms.
WaveForm wave_form(const SourceBindingPayload& b, double mass) noexcept {
    constexpr std::uint8_t kParticle = orientation_code(ParticleOrientation::Particle);
    constexpr std::uint8_t kAntiparticle = orientation_code(ParticleOrientation::Antiparticle);
    const std::optional<SourceSpinClass> spin = source_spin_class(b.spin);
    if (!spin) return WaveForm::Unsupported;
    switch (*spin) {
        case SourceSpinClass::Scalar: return WaveForm::Scalar;
        case SourceSpinClass::TwoComponentFermion:
            return b.orientation == kParticle       ? WaveForm::WeylParticle
                   : b.orientation == kAntiparticle ? WaveForm::WeylAntiparticle
                                                    : WaveForm::Unsupported;
        case SourceSpinClass::FourComponentFermion:
            return b.orientation == kParticle       ? WaveForm::DiracParticle
                   : b.orientation == kAntiparticle ? WaveForm::DiracAntiparticle
                                                    : WaveForm::Unsupported;
        // A NaN mass is not zero: it takes the massive form.
        case SourceSpinClass::Vector: return mass != 0.0 ? WaveForm::MassiveVector : WaveForm::MasslessVector;
        case SourceSpinClass::Spin2: return WaveForm::Spin2;
    }
    return WaveForm::Unsupported;
}

// The wave function of one point; false for status 3.
bool wave_function(const SourceBindingPayload& b, double mass, const wf::FourMomentum& p,
                   std::array<wf::Component, 16>& w) {
    // Views of the front of the one 16-component buffer, sized for the forms that need fewer.
    // Components past a form's own are left as the caller set them.
    const auto two = std::span<wf::Component, 2>(w.data(), 2);
    const auto four = std::span<wf::Component, 4>(w.data(), 4);
    switch (wave_form(b, mass)) {
        case WaveForm::Scalar: w[0] = {1.0, 0.0}; return true;
        case WaveForm::WeylParticle: wf::weyl_particle_spinor(p, b.helicity, b.chirality, two); return true;
        case WaveForm::WeylAntiparticle: wf::weyl_antiparticle_spinor(p, b.helicity, b.chirality, two); return true;
        case WaveForm::DiracParticle: wf::dirac_particle_spinor(p, b.helicity, mass, four); return true;
        case WaveForm::DiracAntiparticle: wf::dirac_antiparticle_spinor(p, b.helicity, mass, four); return true;
        case WaveForm::MassiveVector: wf::massive_vector_polarization(p, b.helicity, mass, four); return true;
        case WaveForm::MasslessVector: wf::massless_vector_polarization(p, b.helicity, four); return true;
        case WaveForm::Spin2:
            // The only form that can fail for a particular momentum, so a supported binding alone
            // does not promise success.
            return wf::spin2_polarization_tensor(p, b.helicity, mass, std::span<wf::Component, 16>(w.data(), 16))
                .has_value();
        case WaveForm::Unsupported: break;
    }
    return false;
}

}  // namespace

std::optional<SourceBindingPayload> find_prepared_binding_entry(const SourceBindingTable& table, std::uint8_t key_kind,
                                                                std::uint32_t first_id,
                                                                std::uint32_t second_id) noexcept {
    if (table.entries == nullptr || table.count == 0) return std::nullopt;
    std::uint32_t start = 0;
    std::uint32_t size = table.count;
    // Keeps the last entry not above the key, if there is one, within the `size` entries from
    // `start`. With 5 entries the size goes 5, 3, 2, 1, so the number of probes depends on the
    // count and not on the key. Entries with equal keys resolve to the last of them.
    while (size > 1) {
        const std::uint32_t half = size / 2;
        const std::uint32_t probe = start + half;
        SourceBindingEntry e;
        // Copied out instead of read through the pointer, so the entry need not be aligned in the
        // table's memory.
        std::memcpy(&e, table.entries + probe, sizeof e);
        if (compare_key(e, key_kind, first_id, second_id) <= 0) start = probe;
        size -= half;
    }
    SourceBindingEntry e;
    std::memcpy(&e, table.entries + start, sizeof e);
    // The search ends on some entry even when the key is absent, or lies below the first one, so
    // only this equality makes it a match.
    if (compare_key(e, key_kind, first_id, second_id) != 0) return std::nullopt;
    // orientation_spin packs two codes: the orientation in the low byte and the spin in the next.
    // 0x0201 gives orientation 1 and spin 2.
    return SourceBindingPayload{e.mass_kind,
                                e.mass_parameter,
                                e.payload_id,
                                e.helicity,
                                e.chirality,
                                static_cast<std::uint8_t>(e.orientation_spin & 0xFFu),
                                static_cast<std::uint8_t>((e.orientation_spin >> 8) & 0xFFu)};
}

// Zero marks an unknown spin code, which both kernels turn into an unsupported status before they
// write anything for that source.
std::uint32_t source_component_count(std::uint8_t spin) noexcept {
    const std::optional<SourceSpinClass> known = source_spin_class(spin);
    return known ? source_component_count(*known) : 0;
}

namespace {

// The rows a source writes: component k's real and imaginary values of
// point q at re[k * pitch + q] and im[k * pitch + q].
struct SourceRows {
    double* re;
    double* im;
    std::uint64_t pitch;
};

// `base` is the offset of the source's component 0 at point 0, already multiplied by the pitch.
SourceRows source_rows(const intr::DirectArenaView& view, std::uint64_t base) noexcept {
    return {view.current_real + base, view.current_imag + base, view.pitch};
}

// One row's points: each point's wave function (`wave(p, w)` writes all N
// components of w), then its components times the factor.
template <std::size_t N, class Wave>
void write_source_row(const Wave& wave, const double* mom, std::uint32_t points, double fr, double fi,
                      const SourceRows& out) {
    const std::uint64_t pitch = out.pitch;
    for (std::uint32_t q = 0; q < points; ++q) {
        std::array<wf::Component, N> w;
        // The four momentum components lie one pitch apart: at pitch 8, point 2 reads offsets 2,
        // 10, 18 and 26 from `mom`.
        wave(wf::FourMomentum{mom[q], mom[pitch + q], mom[2 * pitch + q], mom[3 * pitch + q]},
             std::span<wf::Component, N>(w));
#pragma GCC unroll 16
        for (std::size_t k = 0; k < N; ++k) {
            const double wr = w[k].real();
            const double wi = w[k].imag();
            // The complex product of factor and component: a factor 2+3i and a component 1+4i give
            // 2·1 − 3·4 = −10 and 1·3 + 4·2 = 11.
            out.re[k * pitch + q] = fr * wr - fi * wi;
            out.im[k * pitch + q] = wr * fi + wi * fr;
        }
    }
}

// Status 3 where a point's spin-2 tensor fails (the points before it
// written, as point by point).
std::uint32_t write_spin2_row(const SourceBindingPayload& b, double mass, const double* mom, std::uint64_t pitch,
                              std::uint32_t points, double fr, double fi, const SourceRows& out) {
    for (std::uint32_t q = 0; q < points; ++q) {
        const wf::FourMomentum p{mom[q], mom[pitch + q], mom[2 * pitch + q], mom[3 * pitch + q]};
        std::array<wf::Component, 16> w{};
        // Tested before the point's components are stored, so the failing point itself leaves the
        // currents untouched.
        if (!wf::spin2_polarization_tensor(p, b.helicity, mass, std::span<wf::Component, 16>(w)).has_value())
            return intr::kStatusUnsupported;
        for (std::size_t k = 0; k < 16; ++k) {
            const double wr = w[k].real();
            const double wi = w[k].imag();
            out.re[k * out.pitch + q] = fr * wr - fi * wi;
            out.im[k * out.pitch + q] = wr * fi + wi * fr;
        }
    }
    return intr::kStatusSuccess;
}

// One checked row's points in its wave form; status 3 for a form no point
// can take (before any of the row's points is written).
std::uint32_t write_source(WaveForm form, const SourceBindingPayload& b, double mass, const intr::DirectArenaView& view,
                           std::uint64_t base, const double* mom, std::uint32_t points, double fr, double fi) {
    const std::uint64_t pitch = view.pitch;
    const std::int32_t h = b.helicity;
    switch (form) {
        case WaveForm::Scalar: {
            double* re = view.current_real + base;
            double* im = view.current_imag + base;
            for (std::uint32_t q = 0; q < points; ++q) {
                // The product of the factor with 1 + 0i, with the zero terms kept because they are
                // not always without effect: an infinite fi makes fi * 0.0 a NaN, and the sign of
                // a zero can change. This gives the same treatment as the general product.
                re[q] = fr - fi * 0.0;
                im[q] = fr * 0.0 + fi;
            }
            return intr::kStatusSuccess;
        }
        case WaveForm::WeylParticle:
        case WaveForm::WeylAntiparticle: {
            const std::int32_t chirality = b.chirality;
            const bool anti = form == WaveForm::WeylAntiparticle;
            write_source_row<2>(
                [&](const wf::FourMomentum& p, std::span<wf::Component, 2> w) {
                    // One lambda serves both Weyl forms; `anti` is fixed for the whole row, as are
                    // the helicity and chirality it captures.
                    if (anti) wf::weyl_antiparticle_spinor(p, h, chirality, w);
                    else wf::weyl_particle_spinor(p, h, chirality, w);
                },
                mom, points, fr, fi, source_rows(view, base));
            return intr::kStatusSuccess;
        }
        case WaveForm::DiracParticle:
            write_source_row<4>([&](const wf::FourMomentum& p,
                                    std::span<wf::Component, 4> w) { wf::dirac_particle_spinor(p, h, mass, w); },
                                mom, points, fr, fi, source_rows(view, base));
            return intr::kStatusSuccess;
        case WaveForm::DiracAntiparticle:
            write_source_row<4>([&](const wf::FourMomentum& p,
                                    std::span<wf::Component, 4> w) { wf::dirac_antiparticle_spinor(p, h, mass, w); },
                                mom, points, fr, fi, source_rows(view, base));
            return intr::kStatusSuccess;
        case WaveForm::MassiveVector:
            write_source_row<4>([&](const wf::FourMomentum& p,
                                    std::span<wf::Component, 4> w) { wf::massive_vector_polarization(p, h, mass, w); },
                                mom, points, fr, fi, source_rows(view, base));
            return intr::kStatusSuccess;
        case WaveForm::MasslessVector:
            write_source_row<4>([&](const wf::FourMomentum& p,
                                    std::span<wf::Component, 4> w) { wf::massless_vector_polarization(p, h, w); },
                                mom, points, fr, fi, source_rows(view, base));
            return intr::kStatusSuccess;
        // Has its own loop because the tensor can fail at a point, which write_source_row has no
        // way to report.
        case WaveForm::Spin2: return write_spin2_row(b, mass, mom, pitch, points, fr, fi, source_rows(view, base));
        case WaveForm::Unsupported: break;
    }
    return intr::kStatusUnsupported;
}

}  // namespace

std::uint32_t source_wavefunction_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                         std::uint32_t point_count, intr::DirectArenaView view) {
    if (context == nullptr) return intr::kStatusMissingContext;
    // A call with no rows or no points is an invalid argument, not an empty success.
    if (rows == nullptr || row_count == 0 || !source_view_usable(view, point_count))
        return intr::kStatusInvalidArguments;
    SourceBindingTables tables;
    // The context is a SourceBindingTables record, copied out as the rows and tables are, so none
    // of them is read through a pointer that might be misaligned.
    std::memcpy(&tables, context, sizeof tables);
    const std::uint64_t pitch = view.pitch;
    for (std::uint32_t r = 0; r < row_count; ++r) {
        SourceRow row;
        std::memcpy(&row, static_cast<const std::uint8_t*>(rows) + static_cast<std::size_t>(r) * kSourceRowBytes,
                    sizeof row);
        if (tables.tables == nullptr || row.table >= tables.count) return intr::kStatusOutOfBounds;
        SourceBindingTable table;
        std::memcpy(&table, tables.tables + row.table, sizeof table);
        // binding_id is looked up as a signed key, so an id with its top bit set is found among
        // the negative ones. The second id plays no part in that order.
        const auto binding = find_prepared_binding_entry(table, kSourceKeySigned, row.binding_id, 0);
        if (!binding) return intr::kStatusOutOfBounds;
        if (row.momentum_index >= view.momentum_count || row.factor_index >= view.factor_count)
            return intr::kStatusOutOfBounds;
        const std::uint32_t n = source_component_count(binding->spin);
        if (n == 0) return intr::kStatusUnsupported;
        // Widened to 64 bits before adding, so a component near the 32-bit limit cannot wrap. A
        // momentum takes four rows: index 2 ends at row 12, which at pitch 8 needs a momentum
        // length of 96.
        if (!end_fits(static_cast<std::uint64_t>(row.component) + n, view.pitch, view.current_len) ||
            !end_fits(4ull * row.momentum_index + 4, view.pitch, view.momentum_len))
            return intr::kStatusOutOfBounds;
        // Any mass kind other than a parameter means zero, which sends a vector to its massless
        // form.
        double mass = 0.0;
        if (binding->mass_kind == kSourceMassParameter) {
            // The parameter array is demanded only here, so a view without parameters still serves
            // sources that need none.
            if (binding->mass_parameter >= view.parameter_count || view.parameter_real == nullptr)
                return intr::kStatusOutOfBounds;
            mass = view.parameter_real[binding->mass_parameter];
        }
        const double fr = view.factor_real[row.factor_index];
        const double fi = view.factor_imag[row.factor_index];
        // Both offsets are multiplied in 64 bits and stay inside the lengths proved above:
        // component 3 at pitch 8 starts at 24 in the real and imaginary arrays alike.
        const double* mom = view.momentum + 4ull * row.momentum_index * pitch;
        const std::uint64_t base = static_cast<std::uint64_t>(row.component) * pitch;
        const std::uint32_t status =
            write_source(wave_form(*binding, mass), *binding, mass, view, base, mom, point_count, fr, fi);
        // Stops at the first failing row; the rows after it are neither checked nor written.
        if (status != intr::kStatusSuccess) return status;
    }
    return intr::kStatusSuccess;
}

namespace {

// Reads a T at a byte offset without asking for alignment. T must be trivially copyable, and the
// caller must have shown that the offset lies inside the buffer.
template <class T>
T read_at(const void* base, std::size_t offset) noexcept {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof v);
    return v;
}

}  // namespace

// UnionSourceRecord: first_selector u64 at 0, source_row u32 at 16, table at
// 20, binding_id at 24, payload_id at 44, factor_index at 52, selector_count
// at 56, component_count at 60.
std::uint32_t union_source_dispatch_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                           const void* records, std::uint32_t record_count, const void* selectors,
                                           intr::DirectArenaView view, std::uint32_t selector_count, const void* steps,
                                           std::uint32_t step_count, std::uint32_t point_count) {
    if (context == nullptr) return intr::kStatusMissingContext;
    if (rows == nullptr || records == nullptr || selectors == nullptr || step_count == 0 || selector_count == 0 ||
        record_count == 0 || row_count == 0 || steps == nullptr || !source_view_usable(view, point_count))
        return intr::kStatusInvalidArguments;
    SourceBindingTables tables;
    std::memcpy(&tables, context, sizeof tables);
    const std::uint64_t pitch = view.pitch;
    for (std::uint32_t i = 0; i < step_count; ++i) {
        const auto step = read_at<UnionSourceStep>(steps, static_cast<std::size_t>(i) * sizeof(UnionSourceStep));
        // Steps must be numbered in their own order, so a list that was reordered or cut at the
        // front is refused.
        if (step.ordinal != i) return intr::kStatusInvalidArguments;
        if (step.record >= record_count) return intr::kStatusOutOfBounds;
        const std::size_t rec = static_cast<std::size_t>(step.record) * kUnionSourceRecordBytes;
        const auto first_selector = read_at<std::uint64_t>(records, rec);
        const auto source_row = read_at<std::uint32_t>(records, rec + 16);
        const auto rec_table = read_at<std::uint32_t>(records, rec + 20);
        const auto rec_binding = read_at<std::uint32_t>(records, rec + 24);
        const auto payload_id = read_at<std::uint32_t>(records, rec + 44);
        const auto rec_factor = read_at<std::uint32_t>(records, rec + 52);
        const auto rec_selectors = read_at<std::uint32_t>(records, rec + 56);
        const auto rec_components = read_at<std::uint32_t>(records, rec + 60);
        // Bounds the index before it is used to read from `rows`; the records do not carry the row
        // itself.
        if (source_row >= row_count) return intr::kStatusOutOfBounds;
        const auto row = read_at<SourceRow>(rows, static_cast<std::size_t>(source_row) * kSourceRowBytes);
        // The row must bear the step's number and agree with the record on the table, so each step
        // has a row of its own: step 2 can use only a row whose ordinal is 2, wherever that row
        // lies.
        if (row.ordinal != i || row.table != rec_table || row.momentum_index >= view.momentum_count ||
            row.factor_index >= view.factor_count || rec_factor >= view.factor_count)
            return intr::kStatusOutOfBounds;
        // The row's own factor is not applied in this kernel, the record's is; a row factor other
        // than exactly 1 + 0i would be lost silently, so it is refused.
        if (view.factor_real[row.factor_index] != 1.0 || view.factor_imag[row.factor_index] != 0.0)
            return intr::kStatusUnsupported;
        if (tables.tables == nullptr || row.table >= tables.count) return intr::kStatusOutOfBounds;
        SourceBindingTable table;
        std::memcpy(&table, tables.tables + row.table, sizeof table);
        // Here the key is the pair of source row and record binding, compared unsigned; the row's
        // own binding_id is not consulted.
        const auto binding = find_prepared_binding_entry(table, kSourceKeyUnsignedPair, source_row, rec_binding);
        if (!binding) return intr::kStatusOutOfBounds;
        const std::uint32_t n = source_component_count(binding->spin);
        // The table's payload and component count must agree with the record's, so that a binding
        // found under the right key but belonging to other data is not used.
        if (binding->payload_id != payload_id || n == 0 || n != rec_components) return intr::kStatusUnsupported;
        const auto selector_end = checked_add(first_selector, static_cast<std::uint64_t>(rec_selectors));
        // The currents need one row for each selector, not for each wave component: a spinor with
        // 4 components and 2 selectors writes 2 rows. The checked addition keeps a huge
        // first_selector from wrapping back into range.
        if (!selector_end || *selector_end > selector_count ||
            !end_fits(static_cast<std::uint64_t>(row.component) + rec_selectors, view.pitch, view.current_len) ||
            !end_fits(4ull * row.momentum_index + 4, view.pitch, view.momentum_len))
            return intr::kStatusOutOfBounds;
        double mass = 0.0;
        if (binding->mass_kind == kSourceMassParameter) {
            if (binding->mass_parameter >= view.parameter_count || view.parameter_real == nullptr)
                return intr::kStatusOutOfBounds;
            mass = view.parameter_real[binding->mass_parameter];
        }
        const double fr = view.factor_real[rec_factor];
        const double fi = view.factor_imag[rec_factor];
        const double* mom = view.momentum + 4ull * row.momentum_index * pitch;
        for (std::uint32_t q = 0; q < point_count; ++q) {
            const wf::FourMomentum p{mom[q], mom[pitch + q], mom[2 * pitch + q], mom[3 * pitch + q]};
            std::array<wf::Component, 16> w{};
            // Evaluated once a point and shared by all the selectors of that point, which is why
            // the points are the outer loop.
            if (!wave_function(*binding, mass, p, w)) return intr::kStatusUnsupported;
            for (std::uint32_t j = 0; j < rec_selectors; ++j) {
                const auto sel = read_at<UnionSourceSelector>(
                    selectors, static_cast<std::size_t>(first_selector + j) * sizeof(UnionSourceSelector));
                // The selector list is the same for every point, so a bad selector is met while
                // the first point is written. The factor index is checked even for a selector that
                // writes zero.
                if (sel.ordinal != j || sel.factor_index >= view.factor_count) return intr::kStatusOutOfBounds;
                // The sentinel asks for a row of zeros; it must be recognised before the range
                // test, which would otherwise refuse it.
                const bool zero = sel.wave_component == intr::kNoRowIndex;
                if (!zero && sel.wave_component >= n) return intr::kStatusOutOfBounds;
                // Selector j writes to the j-th row after the source's first, whatever wave
                // component it picks: with row.component 5 and pitch 8, selector 1 at point 3
                // stores at 51.
                const std::uint64_t at = (static_cast<std::uint64_t>(row.component) + j) * pitch + q;
                if (zero) {
                    view.current_real[at] = 0.0;
                    view.current_imag[at] = 0.0;
                    continue;
                }
                const double gr = view.factor_real[sel.factor_index];
                const double gi = view.factor_imag[sel.factor_index];
                // The record's factor times the selector's, formed first and then applied to the
                // component. The order is part of the result, since rounding can differ if the
                // component is multiplied in earlier.
                const double cr = fr * gr - fi * gi;
                const double ci = gr * fi + gi * fr;
                // Multiplies by 1 + 0i with the zero terms kept, as the scalar form of
                // write_source does, so infinite factors and signed zeros behave alike in both
                // kernels.
                if (binding->spin == spin_class_code(SourceSpinClass::Scalar)) {
                    view.current_real[at] = cr - ci * 0.0;
                    view.current_imag[at] = cr * 0.0 + ci;
                    continue;
                }
                const double wr = w[sel.wave_component].real();
                const double wi = w[sel.wave_component].imag();
                view.current_real[at] = wr * cr - ci * wi;
                view.current_imag[at] = cr * wi + wr * ci;
            }
        }
    }
    return intr::kStatusSuccess;
}

}  // namespace corvesta::recurrence::direct_backend
