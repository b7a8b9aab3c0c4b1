// The process-wide coupling policy of an on-the-fly process, as the global
// coupling sweep resolves it and every query-local construction reads it:
// one optional cap per model coupling order and the counts of its
// derivation. One definition for both, so the construction and the policy
// module name the same type.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/foundations/digest.hpp"

namespace corvesta::on_the_fly {

struct OnTheFlyResolvedCouplingPolicyV1 {
    Sha256Digest seed_digest{};
    std::vector<std::optional<std::uint32_t>> coupling_limits;  // one per model coupling order
    std::uint64_t source_topology_count = 0;
    std::uint64_t global_topology_count = 0;
    std::uint64_t transition_witness_attempt_count = 0;
    std::uint64_t closure_witness_attempt_count = 0;
    std::uint64_t minimal_coupling_order_count = 0;

    friend bool operator==(const OnTheFlyResolvedCouplingPolicyV1&, const OnTheFlyResolvedCouplingPolicyV1&) = default;
};

}  // namespace corvesta::on_the_fly
