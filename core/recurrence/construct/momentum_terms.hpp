// A momentum as a signed integer sum of external source momenta, in the
// one canonical form every consumer may rely on: no zero coefficient and
// source slots strictly increasing, so that two equal sums are equal term
// lists and a sum can be evaluated without merging terms.
#pragma once

#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/program/recurrence_key.hpp"

namespace corvesta::recurrence {

class MomentumTerms {
public:
    // InvalidArgument "momentum terms length {length} exceeds u32", "momentum
    // term {row} has zero coefficient", "momentum terms are not strictly
    // source-slot ordered at row {row}".
    [[nodiscard]] static Result<MomentumTerms> create(std::vector<MomentumTerm> terms);

    [[nodiscard]] std::span<const MomentumTerm> terms() const noexcept { return terms_; }
    friend bool operator==(const MomentumTerms&, const MomentumTerms&) = default;

private:
    explicit MomentumTerms(std::vector<MomentumTerm> terms) : terms_(std::move(terms)) {}
    std::vector<MomentumTerm> terms_;
};

}  // namespace corvesta::recurrence
