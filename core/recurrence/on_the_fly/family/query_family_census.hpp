// The census of a query family: thirty counters of what its queries'
// traces held and what the union kept, and the digest that identifies the
// family by the prepared catalogue and every query's identity and
// projection proof, in query order.  The digest does not depend on how many
// workers built the traces, so the same request gives the same family
// whatever the pool.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/construction.hpp"
#include "core/recurrence/on_the_fly/digest_stream.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::string_view kStreamedQueryFamilyDigestTag = "pyvorantel-on-the-fly-streamed-query-family-v1";

// What the projection did to one constructed query.
struct QueryProjectionProof {
    std::uint8_t collected = 1;  // 1 for every constructed query
    std::uint8_t applied = 0;    // 1 when the projection replaced the recursion
    SelectedGraphCounts pre;     // before the projection
    SelectedGraphCounts post;    // the graph the trace describes
    friend bool operator==(const QueryProjectionProof&, const QueryProjectionProof&) = default;
};

// The proof of a constructed recursion.  Integrity "on-the-fly recurrence:
// compact query projection proof was not collected".
[[nodiscard]] Result<QueryProjectionProof> query_projection_proof(const QueryLocalRecurrence& recurrence);

struct QueryFamilyCensus {
    std::uint32_t query_count = 0;
    std::uint32_t source_frame_partition_count = 0;
    std::uint32_t projection_applied_query_count = 0;
    std::uint32_t projection_pre_current_count = 0;
    std::uint32_t projection_pre_contribution_count = 0;
    std::uint32_t projection_pre_closure_count = 0;
    std::uint32_t projection_post_current_count = 0;
    std::uint32_t projection_post_contribution_count = 0;
    std::uint32_t projection_post_closure_count = 0;
    std::uint32_t dynamic_current_occurrence_count = 0;
    std::uint32_t dynamic_current_component_occurrence_count = 0;
    std::uint32_t dynamic_source_rows = 0;
    std::uint32_t dynamic_contribution_rows = 0;
    std::uint32_t dynamic_finalization_rows = 0;
    std::uint32_t dynamic_closure_rows = 0;
    std::uint32_t source_rows = 0;
    std::uint32_t contribution_rows = 0;
    std::uint32_t finalization_rows = 0;
    std::uint32_t closure_rows = 0;
    std::uint32_t union_unique_current_count = 0;
    std::uint32_t union_unique_current_component_count = 0;
    std::uint32_t union_source_rows = 0;
    std::uint32_t union_contribution_rows = 0;
    std::uint32_t union_finalization_rows = 0;
    std::uint32_t union_closure_rows = 0;
    std::uint32_t union_amplitude_destination_count = 0;
    std::uint32_t union_source_executor_call_groups = 0;
    std::uint32_t union_contribution_executor_call_groups = 0;
    std::uint32_t union_finalization_executor_call_groups = 0;
    std::uint32_t union_closure_executor_call_groups = 0;

    friend bool operator==(const QueryFamilyCensus&, const QueryFamilyCensus&) = default;
};

inline constexpr std::size_t kQueryFamilyCensusFieldCount = 30;

// The fields in record order, with the names the runtime-state report and
// the cache use.
struct QueryFamilyCensusField {
    std::uint32_t QueryFamilyCensus::* member;
    std::string_view name;
};
[[nodiscard]] const std::array<QueryFamilyCensusField, kQueryFamilyCensusFieldCount>&
query_family_census_fields() noexcept;

// counter += value.  InvalidArgument "on-the-fly recurrence: {label} exceeds
// u32" when the sum leaves the u32 range (the counter is unchanged).
[[nodiscard]] Status add_census_count(std::uint32_t& counter, std::uint64_t value, std::string_view label);

// The eight rules tying the union to the local traces.  Integrity
// "on-the-fly recurrence: query-family union census is inconsistent with
// its local traces".
[[nodiscard]] Status check_query_family_census_consistency(const QueryFamilyCensus& census);

// tag and a zero byte, the prepared catalogue's digest, 122 bytes per query
// (three trace digests, the proof's two flags and six u32 counts), then the
// query count.
class QueryFamilyCensusHasher {
public:
    explicit QueryFamilyCensusHasher(const Sha256Digest& prepared_catalog_digest);
    void absorb_query(const Sha256Digest& source_frame_digest, const Sha256Digest& selected_query_digest,
                      const Sha256Digest& structural_trace_digest, const QueryProjectionProof& proof);
    // InvalidArgument "semantic digest must not be all zero".
    [[nodiscard]] Result<Sha256Digest> finish(std::uint32_t query_count);

private:
    DigestStream stream_;
};

}  // namespace corvesta::on_the_fly
