// The source semantics of numerical relation evidence: which process, source
// strategy, schedule and baseline layout the numbers were produced for, and
// one contract per current.  Authenticated before any observation is read;
// the seeded selector contexts of the probe points are derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/relation/evidence_numbers.hpp"

namespace corvesta::recurrence {

// The process being lowered as the evidence checks see it: its identifier,
// and per physical external leg (in leg order) its PDG code, whether it is
// incoming and its exact squared mass.
struct AuthenticatedEvidenceProcess {
    std::string process_id;
    std::vector<std::int32_t> external_pdg_codes;
    std::vector<bool> external_is_initial;
    std::vector<ExactBigRational> external_mass_squared;
};

struct NumericalSourceCurrent {
    std::string contract_json;  // canonical text of the nine-entry contract
    std::uint32_t current_id = 0;
    bool is_source = false;
    std::uint16_t dimension = 0;
    std::uint32_t selector_domain = 0;
};

struct NumericalSourceSemantics {
    std::string process_id;
    std::vector<std::int32_t> external_pdg_codes;
    std::vector<bool> external_is_initial;
    std::vector<ExactBigRational> external_mass_squared;
    std::string strategy;
    std::vector<NumericalSourceCurrent> currents;
    json::Value raw;
    json::Value selector_schedule;
};

[[nodiscard]] Result<NumericalSourceSemantics> check_numerical_source_semantics(
    const json::Value& value, std::string_view declared_sha256, std::string_view schedule_digest,
    std::string_view baseline_layout_digest, const AuthenticatedEvidenceProcess& process);

// Selector domain -> (helicity index, helicity id) in schedule order.
using UnionSelectorSchedule = std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>>;
[[nodiscard]] Result<UnionSelectorSchedule> check_selector_schedules(const json::Value& schedule);

// The first 8 bytes, big-endian, of SHA-256("{seed}:{domain}:{index}").
[[nodiscard]] std::uint64_t numerical_point_seed(std::uint64_t seed, std::string_view probe_domain,
                                                 std::uint64_t point_index);
[[nodiscard]] Result<json::Value> derive_selector_context(const NumericalSourceSemantics& semantics, std::uint64_t seed,
                                                          std::string_view probe_domain, std::uint64_t point_index);

}  // namespace corvesta::recurrence
