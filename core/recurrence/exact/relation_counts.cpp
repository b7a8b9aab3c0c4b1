/*
 * Supplies the two fixed-text InvalidArgument errors that the header's summing template returns,
 * for a target current out of range and for an overflowing sum.
 */
#include "core/recurrence/exact/relation_counts.hpp"

namespace corvesta::relation_counts_detail {

CorvestaError relation_current_absent() {
    return CorvestaError::invalid_argument("recurrence direct lowering: diagnostic relation current is absent");
}

CorvestaError saved_contribution_count_overflow() {
    return CorvestaError::invalid_argument("recurrence direct lowering: diagnostic saved contribution count overflows");
}

}  // namespace corvesta::relation_counts_detail
