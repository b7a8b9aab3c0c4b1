// Sources of a persisted helicity family bound at load: the union of the
// family's selected source rows with their projections, evaluated per tile
// into the warm Direct-Arena view.  Massless Weyl spinors of orientation 0
// and massless vector polarisations are formed inline; every other wave
// function is the shared one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence::direct_backend {

struct ColdBoundSourceRow {
    std::uint32_t has_mass = 0;
    std::uint32_t mass_parameter = 0;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    std::uint8_t orientation = 0;
    std::uint8_t kind = 0;  // the code of its SourceSpinClass (source_spin.hpp)
    std::uint32_t first_component = 0;
    std::uint32_t momentum_form = 0;
    std::uint32_t first_projection = 0;
    std::uint32_t projection_count = 0;
};

struct ColdBoundSourceProjection {
    double coefficient_real = 0.0;
    double coefficient_imag = 0.0;
    std::uint32_t component = 0;  // kNoRowIndex writes zero
};

// Made and proven by the family check at load; read-only afterwards.
struct ColdBoundUnionSourceEvaluator {
    std::vector<ColdBoundSourceRow> source_rows;
    std::vector<ColdBoundSourceProjection> projections;
    std::uint32_t current_component_count = 0;
    std::uint32_t momentum_form_count = 0;
    std::uint32_t parameter_count = 0;
};

// Integrity "cold-bound recurrence union source: {text}": the errors of the
// code that checks what a union source fill receives.
[[nodiscard]] CorvestaError cold_bound_union_source_error(std::string_view text);

// Integrity "cold-bound recurrence union source: {}"; Evaluation
// "cold-bound recurrence spin-2 source evaluation failed".
[[nodiscard]] Status evaluate_cold_bound_union_sources(const ColdBoundUnionSourceEvaluator& evaluator,
                                                       const direct_arena::intrinsics::DirectArenaView& view,
                                                       std::uint32_t n);

// The inline forms, (re, im) interleaved.
void cold_bound_massless_weyl(const double (&p)[4], std::int32_t helicity, std::int32_t chirality,
                              double (&out)[4]) noexcept;
void cold_bound_massless_vector(const double (&p)[4], std::int32_t helicity, double (&out)[8]) noexcept;

}  // namespace corvesta::recurrence::direct_backend
