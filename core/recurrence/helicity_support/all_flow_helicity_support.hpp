// The projection of an all-flow-union recursion program onto its resolved
// helicities (the record is direct_helicity_dispatch's AllFlowHelicitySupport).
//
// Source slot s offers its current's runtime source choices, sorted by
// source state; resolved helicity h picks one per slot, slot 0 the most
// significant digit.  A source current is nonzero for every h; a
// contribution for the h whose picks carry the spins its quantum flow
// accepts on its inputs, within its parents' supports; a derived current for
// the union of its contributions.  The backward pass then keeps of each
// current, contribution and finalization only the helicities some closure
// term needs.  Everything after the per-spin bitsets is word-wise AND/OR.
//
// Build time only: the helicity-dispatch lowering calls it once per plan.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_helicity_dispatch/all_flow_helicity_support.hpp"
#include "core/recurrence/program/recurrence_program.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {

// InvalidArgument "recurrence all-flow helicity support: {text}".
[[nodiscard]] CorvestaError all_flow_helicity_support_error(std::string_view text);
[[nodiscard]] CorvestaError all_flow_helicity_support_error_from_string(std::string message);

// Word-wise AND over the shorter length.
[[nodiscard]] HelicitySupport intersect_support(const HelicitySupport& a, const HelicitySupport& b);
// The AND of the parents' forward supports from the full support of W
// words ("parent current {} is absent").
[[nodiscard]] Result<HelicitySupport> intersect_parent_support(std::span<const std::uint32_t> parents,
                                                               std::span<const HelicitySupport> current_forward_support,
                                                               std::uint32_t resolved_helicity_count);

[[nodiscard]] Result<AllFlowHelicitySupport> project_all_flow_helicity_support(
    const RecurrenceProgram& program, const RecurrenceTemplateCatalog& catalog);

}  // namespace corvesta::recurrence
