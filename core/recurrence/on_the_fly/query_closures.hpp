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
#include <optional>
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

// What the closure walk finds before it looks at the query's colour: per
// anchor-complement join, closure template, binding and colour witness (in
// walk order) its closed colour components, parents, identity, base factor
// and complete lineages. It depends on the currents alone, so the queries
// that share a sweep share it; a failure of the walk is kept where it was
// reached and ends each query's walk there.
struct QueryLocalClosureCandidate {
    std::optional<CorvestaError> failure;
    std::vector<LcColorComponent> closed;  // sorted
    std::uint32_t left = 0, right = 0;
    QueryLocalClosureIdentity identity;
    ExactComplexRational base = ExactComplexRational::one();
    const ExactComplexRational* witness_factor = nullptr;  // of the prepared closure's witness
    std::size_t lineage_set = 0;
};
struct QueryLocalClosureCandidates {
    std::vector<QueryLocalClosureCandidate> candidates;
    std::vector<std::vector<PairingLineage>> lineage_sets;
};

// `inputs.query` is not read.
[[nodiscard]] Result<QueryLocalClosureCandidates> prepare_query_local_closure_candidates(
    const QueryClosureInputs& inputs, std::span<const QueryLocalCurrent> currents,
    const DynamicLcColorStateInterner& interner, std::uint32_t anchor_current,
    std::span<const std::uint32_t> complement_currents);
// The closures of the query among the candidates, in identity order.
[[nodiscard]] Result<std::vector<QueryLocalClosure>> select_prepared_query_local_closures(
    const QueryClosureInputs& inputs, std::span<const QueryLocalCurrent> currents,
    const DynamicLcColorStateInterner& interner, const QueryLocalClosureCandidates& candidates);

// The selected closures in identity order.
[[nodiscard]] Result<std::vector<QueryLocalClosure>> select_query_local_closures(
    const QueryClosureInputs& inputs, std::span<const QueryLocalCurrent> currents,
    const DynamicLcColorStateInterner& interner, std::uint32_t anchor_current,
    std::span<const std::uint32_t> complement_currents);

}  // namespace corvesta::on_the_fly
