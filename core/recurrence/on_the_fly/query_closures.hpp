// The physical closures of one query: the anchor's source current joined
// with every complement current (the current over all other selected
// sources) through the prepared closures whose colour contraction closes
// exactly the query's colour components. Each closure gets its exact factor,
// only closures with a complete Wick pairing lineage are kept, equal
// closures merge, and the smallest complete lineage becomes the closure's
// Wick-lineage owner. In single-trace mode a folded current's certificate
// stands in for its dropped mirror image: a trace that matches the query
// only after the reflection is closed on the canonical member at the
// reflection's phase.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/on_the_fly/public_query.hpp"
#include "core/recurrence/on_the_fly/query_local.hpp"
#include "core/recurrence/on_the_fly/templates.hpp"

namespace corvesta::on_the_fly {

struct QueryClosureInputs {
    const OnTheFlyCompactTemplates* templates = nullptr;
    const CompactProcessSeed* seed = nullptr;
    const DecodedLcQuery* query = nullptr;
    bool single_trace = false;
};

// The selected closures in identity order.
[[nodiscard]] Result<std::vector<QueryLocalClosure>> select_query_local_closures(
    const QueryClosureInputs& inputs, std::span<const QueryLocalCurrent> currents,
    const DynamicLcColorStateInterner& interner, std::uint32_t anchor_current,
    std::span<const std::uint32_t> complement_currents);

}  // namespace corvesta::on_the_fly
