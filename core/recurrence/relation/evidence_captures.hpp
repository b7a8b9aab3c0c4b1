// The observation captures of numerical relation evidence: the candidate and
// the independent verification capture each hold the raw values of every
// current at their probe points.  A capture is authenticated point by point
// (validation momenta, seeded selector contexts, parameter contexts) and its
// raw observation array is scanned strictly in place: the values stay byte
// ranges of the evidence and are bound to the rest by digests into which the
// raw bytes are spliced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/relation/evidence_numbers.hpp"
#include "core/recurrence/relation/evidence_source_semantics.hpp"

namespace corvesta::recurrence {

// Decimal momenta are checked for conservation and their mass shells to
// within 10^-(precision - margin) of the point's energy scale: the producer
// rounds every component to the document's precision.
inline constexpr std::uint32_t kMomentumCheckDigitMargin = 8;

using EvidenceBytes = std::span<const std::uint8_t>;

struct RawObservationRow {
    std::size_t row_start = 0;
    std::size_t row_end = 0;
    std::size_t values_start = 0;
    std::size_t values_end = 0;
};

[[nodiscard]] Result<std::pair<std::size_t, std::size_t>> raw_evidence_range(std::size_t start, std::size_t end,
                                                                             std::size_t length,
                                                                             std::string_view label);
[[nodiscard]] Result<std::size_t> raw_evidence_offset(std::size_t position, std::size_t base, std::string_view label);

[[nodiscard]] Result<std::vector<RawObservationRow>> scan_raw_observation_array(
    EvidenceBytes evidence, std::size_t start, std::size_t end, std::span<const NumericalSourceCurrent> currents,
    std::uint32_t point_count, std::string_view capture_name);

// SHA-256 of the canonical text of `document` with the canonical text of each
// one-element placeholder array replaced by its raw bytes.
struct RawArrayPlaceholder {
    std::string_view placeholder;
    EvidenceBytes raw;
};
[[nodiscard]] Result<std::string> raw_array_placeholder_digest(const json::Value& document,
                                                               std::span<const RawArrayPlaceholder> placeholders,
                                                               std::string_view label);

[[nodiscard]] Result<std::string> observation_batch_digest(EvidenceBytes evidence, std::size_t start, std::size_t end,
                                                           std::string_view source_semantics_sha256,
                                                           std::string_view schema_sha256,
                                                           std::span<const std::string> point_sha256s,
                                                           std::span<const std::string> context_sha256s,
                                                           std::span<const std::string> parameter_context_sha256s,
                                                           std::string_view label);

[[nodiscard]] Status check_validation_momenta(const json::Value& point, const json::Value& kinematics,
                                              const NumericalSourceSemantics& semantics, std::uint64_t point_seed,
                                              std::uint32_t precision_digits, std::string_view point_label);

[[nodiscard]] Result<std::string> json_semantic_digest_field(const json::Object& object, std::string_view name,
                                                             std::string_view label);
[[nodiscard]] Result<std::vector<std::string>> json_semantic_digest_array_field(const json::Object& object,
                                                                                std::string_view name,
                                                                                std::string_view label);
[[nodiscard]] Result<std::vector<ExactBigRational>> parse_point_parameter_values(std::span<const json::Value> items,
                                                                                 std::string_view label);

struct AuthenticatedObservationCapture {
    std::vector<RawObservationRow> observation_rows;
    std::vector<std::string> point_sha256s;
    std::vector<std::string> kinematic_sha256s;
    std::vector<std::string> parameter_context_sha256s;
    std::vector<std::vector<ExactBigRational>> parameter_values;
    std::vector<std::uint16_t> current_dimensions;
    std::string observation_batch_sha256;
    std::string capture_contract_sha256;
    EvidenceBytes evidence;
    std::uint32_t point_count = 0;
};

struct ObservationCaptureInputs {
    EvidenceBytes evidence;
    std::size_t observations_start = 0;
    std::size_t observations_end = 0;
    std::string_view capture_name;  // "candidate" or "verification"
    std::string_view probe_domain;
    std::uint32_t precision_digits = 0;
    std::uint32_t probe_count = 0;
    const NumericalSourceSemantics* semantics = nullptr;
    std::string_view source_semantics_sha256;
    std::string_view schema_sha256;
    std::uint64_t parameter_slot_count = 0;
    std::uint64_t seed = 0;
};

[[nodiscard]] Result<AuthenticatedObservationCapture> check_observation_capture(const json::Value& capture,
                                                                                const ObservationCaptureInputs& in);

}  // namespace corvesta::recurrence
