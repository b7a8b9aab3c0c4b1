// The exact-factor table of a direct plan and the small checks the row
// builders share.  Entry 0 is always exact one; the program's factors follow
// in ascending exact order (real part, then imaginary part, each by value),
// and factors met only during lowering are appended in order of first use.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/program/recurrence_program.hpp"

namespace corvesta::recurrence {

// InvalidArgument "recurrence direct lowering: {text}".
[[nodiscard]] CorvestaError direct_lowering_error(std::string_view text);

struct ExactFactorOrder {
    bool operator()(const ExactComplexRational& a, const ExactComplexRational& b) const noexcept;
};
using ExactFactorInterner = std::map<ExactComplexRational, std::uint32_t, ExactFactorOrder>;

struct ExactFactorTable {
    std::vector<ExactComplexRational> factors;
    ExactFactorInterner interner;
};

[[nodiscard]] Result<ExactFactorTable> seed_exact_factor_table(const RecurrenceProgram& program);
[[nodiscard]] Result<std::uint32_t> intern_exact_factor(const ExactComplexRational& factor, ExactFactorTable& table);
[[nodiscard]] Result<std::uint32_t> lookup_exact_factor(const ExactFactorTable& table,
                                                        const ExactComplexRational& factor);

// "recurrence direct lowering: {name} count exceeds u32" beyond u32.
[[nodiscard]] Result<std::uint32_t> checked_u32_count(std::string_view name, std::uint64_t value);

// Each parent momentum of the contribution (a row of `momenta`) equals its
// parent current's form.
[[nodiscard]] Status check_contribution_parent_momenta(std::span<const ProgramCurrent> currents,
                                                       std::span<const std::vector<MomentumTerm>> momenta,
                                                       const ProgramContribution& contribution);

}  // namespace corvesta::recurrence
