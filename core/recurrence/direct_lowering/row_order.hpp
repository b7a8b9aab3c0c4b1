// The final order of the lowered row tables.  Contribution rows of one stage,
// executor and selector domain stand together, rows sharing their operands
// first (the runtime fuses such neighbours into one fan-out); with several
// fixed resolved helicities, operand blocks serving the same helicities are
// made neighbours.  The write order marks the first row of each result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/lowered_rows.hpp"
#include "core/recurrence/program/recurrence_program.hpp"

namespace corvesta::recurrence {

struct FixedHelicityLocality {
    std::size_t words_per_current = 0;
    std::vector<std::uint64_t> masks;  // current-major
    [[nodiscard]] std::span<const std::uint64_t> of(std::uint32_t current) const {
        return std::span(masks).subspan(current * words_per_current, words_per_current);
    }
};

[[nodiscard]] Result<std::optional<FixedHelicityLocality>> compute_fixed_helicity_locality(
    const RecurrenceProgram& program, std::span<const LoweredContributionRow> rows);
void order_contribution_rows(std::vector<LoweredContributionRow>& rows);
void order_rows_by_helicity_locality(std::vector<LoweredContributionRow>& rows, const FixedHelicityLocality& locality);

void order_source_rows(std::vector<LoweredSourceRow>& rows, const std::optional<FixedHelicityLocality>& locality);
void order_finalization_rows(std::vector<LoweredFinalizationRow>& rows,
                             const std::optional<FixedHelicityLocality>& locality);
void order_closure_rows(std::vector<LoweredClosureRow>& rows);

// Sets bit 0 of the first row (in table order) of every result current.
void mark_contribution_write_order(std::vector<LoweredContributionRow>& rows);

}  // namespace corvesta::recurrence
