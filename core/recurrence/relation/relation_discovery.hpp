// Exact relation discovery between the semantic currents of a direct
// lowering: every current is written as an exact term vector over the
// relation classes of its parents, term vectors are screened through a seeded
// projection into the prime field 2^61 - 1, and a screened pair is related
// only when an exact ratio exists and its certificate replays byte for byte.
// Nothing is evaluated numerically.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/hashing_writer.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/relation/numerical_evidence.hpp"
#include "core/recurrence/relation/relation_discovery_mode.hpp"

namespace corvesta::recurrence {

struct RelationDiscoveryPolicy {
    std::string color_accuracy = "lc";
    double relative_tolerance = 1e-70;
    double absolute_tolerance = 1e-80;
    std::uint64_t seed = 1348032079;  // "PYVO" read big-endian
    std::uint32_t precision_digits = 96;
    std::uint32_t probe_count = 4;
    std::uint32_t verification_probe_count = 4;
    RelationDiscoveryMode mode = RelationDiscoveryMode::Off;
    // Authenticated outside evidence, bound by check_relation_evidence_options.
    std::optional<NumericalRelationEvidence> evidence;

    // The policy under which the baseline plan is lowered.
    [[nodiscard]] static RelationDiscoveryPolicy default_policy() { return {}; }
};

// The probe arithmetic's precision is bounded: every evidence number is
// re-read exactly, so the digits drive the authentication's cost.
inline constexpr std::uint32_t kMinRelationPrecisionDigits = 80;
inline constexpr std::uint32_t kMaxRelationPrecisionDigits = 1024;

// The lowering arguments checked in order, the first failure ending the call.
struct RelationDiscoveryArguments {
    std::string_view mode;
    std::uint32_t precision_digits = 0;
    std::uint32_t probe_count = 0;
    std::uint32_t verification_probe_count = 0;
    double relative_tolerance = 0;
    double absolute_tolerance = 0;
    std::uint64_t seed = 0;
    std::string_view color_accuracy;
};
[[nodiscard]] Result<RelationDiscoveryPolicy> build_relation_discovery_policy(const RelationDiscoveryArguments& args);

struct RelationTermKey {
    std::uint32_t executor_id = 0;
    std::vector<std::uint32_t> parent_class_ids;
    std::vector<std::uint32_t> parent_momentum_form_ids;
    friend auto operator<=>(const RelationTermKey&, const RelationTermKey&) = default;
    friend bool operator==(const RelationTermKey&, const RelationTermKey&) = default;
};

using RelationTermVector = std::map<RelationTermKey, ExactComplexRational>;

struct RelationTerm {
    std::vector<std::uint32_t> parent_current_ids;
    std::vector<std::uint32_t> parent_momentum_form_ids;
    ExactComplexRational factor = ExactComplexRational::one();
    std::uint32_t executor_id = 0;
};

struct RelationCurrent {
    std::vector<RelationTerm> terms;
    ExactComplexRational finalization_factor = ExactComplexRational::one();
    std::uint32_t state_template_id = 0;
    std::uint32_t momentum_form_id = 0;
    std::uint32_t selector_domain_id = 0;
    std::uint32_t finalization_executor_id = kDirectAbsent;  // a current without finalization
    std::uint32_t finalization_momentum_form_id = kDirectAbsent;
    std::uint16_t stage = 0;
    std::uint16_t component_count = 1;
    std::uint32_t current_id = 0;
    bool is_source = false;
};

struct RelationCertificate {
    ExactComplexRational factor;
    std::string current_term_vector_sha256;
    std::string representative_term_vector_sha256;
    std::string proof_sha256;
    std::uint32_t current_id = 0;
    std::uint32_t representative_id = 0;
    friend bool operator==(const RelationCertificate&, const RelationCertificate&) = default;
};

struct CurrentRelationDiscovery {
    std::vector<RelationCertificate> certificates;
    std::vector<std::string> retained_rejections;
    std::string rejection_root;
    std::uint64_t tested_hypothesis_count = 0;
    std::uint64_t rejected_hypothesis_count = 0;
    std::uint64_t total_rejected_hypothesis_count = 0;
    std::uint32_t effective_projection_count = 0;
    // Currents left unscreened because one of their exact coefficients has a
    // denominator divisible by the field prime: they stay their own
    // representatives (uncertified candidates) instead of failing the lowering.
    std::uint64_t unscreened_current_count = 0;
};

// A current whose projection cannot be formed in the field is not related;
// discovery goes on with the others.
[[nodiscard]] Result<CurrentRelationDiscovery> discover_current_relations(std::vector<RelationCurrent> currents,
                                                                          const RelationDiscoveryPolicy& policy);

// Digests (lowercase hex) that make a relation certificate replayable.
void absorb_exact_complex_rational(HashingWriter& state, const ExactComplexRational& value);
[[nodiscard]] std::string exact_row_vector_digest(const RelationTermVector& vector);
[[nodiscard]] std::string exact_row_vector_replay_digest(std::uint32_t current_id, std::uint32_t representative_id,
                                                         const ExactComplexRational& factor,
                                                         std::string_view current_term_vector_sha256,
                                                         std::string_view representative_term_vector_sha256);

// The probe projection into Z/(2^61 - 1)[i].
inline constexpr std::uint64_t kRelationFieldPrime = (std::uint64_t{1} << 61) - 1;
struct FieldComplex {
    std::uint64_t re = 0;
    std::uint64_t im = 0;
    friend auto operator<=>(const FieldComplex&, const FieldComplex&) = default;
};
using RelationProjection = std::vector<FieldComplex>;

[[nodiscard]] std::uint32_t effective_projection_count(std::uint32_t precision_digits, std::uint32_t probe_count);
[[nodiscard]] Result<std::uint64_t> project_exact_rational(const ExactRational& value);
[[nodiscard]] FieldComplex relation_probe_point(std::uint64_t seed, std::uint32_t probe, const RelationTermKey& key);
[[nodiscard]] Result<RelationProjection> project_term_vector(const RelationTermVector& vector, std::uint64_t seed,
                                                             std::uint32_t probes);
[[nodiscard]] std::optional<RelationProjection> normalise_projection(RelationProjection projection);

// Some f with a = f * b, none when not proportional; arithmetic errors pass.
[[nodiscard]] Result<std::optional<ExactComplexRational>> exact_term_vector_ratio(const RelationTermVector& a,
                                                                                  const RelationTermVector& b);

}  // namespace corvesta::recurrence
