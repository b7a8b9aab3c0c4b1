/*
 * Checks a term list row by row and wraps it only if it is already canonical; nothing is sorted or
 * merged, and an empty list is accepted.
 */
#include "core/recurrence/construct/momentum_terms.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {

Result<MomentumTerms> MomentumTerms::create(std::vector<MomentumTerm> terms) {
    if (!fits_u32(terms.size()))
        return fail_invalid_argument(fmt::format("momentum terms length {} exceeds u32", terms.size()));
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (terms[i].coefficient == 0)
            return fail_invalid_argument(fmt::format("momentum term {} has zero coefficient", i));
        // The comparison also rejects duplicates: slots 0, 2, 2 fail at row 2.
        if (i > 0 && terms[i - 1].source_slot >= terms[i].source_slot)
            return fail_invalid_argument(
                fmt::format("momentum terms are not strictly source-slot ordered at row {}", i));
    }
    return MomentumTerms(std::move(terms));
}

}  // namespace corvesta::recurrence
