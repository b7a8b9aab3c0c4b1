// The projection of an all-flow-union recursion onto its resolved
// helicities: for every current, contribution, finalization and closure term
// the resolved helicities for which it can be nonzero and is needed.
//
// A support is W = ceil(N / 64) u64 words; resolved helicity h is bit h mod 64
// of word h / 64, and bits at and above N are clear.  The lowering turns the
// contribution, finalization and closure supports into one mask per lowered
// row, from which the helicity dispatch is cut.
#pragma once

#include <cstdint>
#include <vector>

namespace corvesta {

using HelicitySupport = std::vector<std::uint64_t>;

struct AllFlowHelicitySupport {
    std::vector<HelicitySupport> current_forward_support;  // by current ID: can be nonzero
    std::vector<HelicitySupport> current_support;          // the forward support where some closure needs it
    std::vector<HelicitySupport> contribution_support;     // by contribution ID
    std::vector<HelicitySupport> finalization_support;     // by finalization ID
    std::vector<HelicitySupport> closure_support;          // by closure-term ID
    std::uint32_t resolved_helicity_count = 0;
};

}  // namespace corvesta
