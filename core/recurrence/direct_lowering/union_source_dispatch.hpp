// The source rows of an all-flow-union program: each source current is one
// row without an executor of its own, filled at run time by the dispatch
// variant its resolved helicity picks.  A variant carries the prepared
// executor of its source template, its crossing factor and the embedding
// and projection between the variant's source state and the current's full
// state, taken from the runtime-helicity contract's first variant whose
// source state is the variant's crossed state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"
#include "core/recurrence/direct_lowering/lowered_rows.hpp"
#include "core/recurrence/direct_lowering/resolved_helicity_product.hpp"
#include "core/recurrence/program/recurrence_program.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {

struct UnionSourceTables {
    std::vector<SourceDispatchVariant> variants;
    std::vector<SourceEmbedding> embeddings;
    std::vector<SourceProjection> projections;
    std::vector<std::vector<SourceChoice>> slot_choices;  // per external slot, sorted by source state
};

// The dispatch variants of every lowered union source row, in row order
// (`rows` already ordered; row k is source row k of the plan).  `slots` is
// the external-source domain.  Errors through direct_lowering_error, the
// texts of the union source dispatch (a fixed factor, no variants, absent or
// stale contracts, variants outside their contract, stale embeddings or
// projections, incompatible crossed-state embeddings, a slot dispatched
// twice or repeating a source state).
[[nodiscard]] Result<UnionSourceTables> lower_all_flow_union_sources(const RecurrenceProgram& program,
                                                                     const RecurrenceTemplateCatalog& catalog,
                                                                     const PreparedDirectTemplateCatalog& executors,
                                                                     std::span<const LoweredSourceRow> rows,
                                                                     std::uint32_t slots, ExactFactorTable& factors);

}  // namespace corvesta::recurrence
