/*
 * Builds the projection proof of a query, keeps the family counters within u32 and consistent with
 * each other, and hashes the family's identity. The proof carries the graph counts from before and
 * after the projection, and the hasher absorbs it beside the query's digests. One static field
 * table gives the counters' order and names. The hasher expects the catalogue digest at
 * construction, then the queries in family order, then a single finish with their number.
 */
#include "core/recurrence/on_the_fly/family/query_family_census.hpp"

#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

Result<QueryProjectionProof> query_projection_proof(const QueryLocalRecurrence& recurrence) {
    // Without this flag the two graph counts can't be relied on, so the query is refused instead
    // of giving a proof of defaults. An unset `projected` counts as not applied.
    if (!recurrence.projection_collected)
        return fail(on_the_fly_recurrence_integrity_error("compact query projection proof was not collected"));
    QueryProjectionProof proof;
    proof.collected = 1;
    proof.applied = recurrence.projected.value_or(false) ? 1 : 0;
    proof.pre = recurrence.selected_graph;
    proof.post = recurrence.projected_graph;
    return proof;
}

const std::array<QueryFamilyCensusField, kQueryFamilyCensusFieldCount>& query_family_census_fields() noexcept {
    using C = QueryFamilyCensus;
    // Adding a counter means changing the struct, the field count and this table together. Too
    // many entries do not compile, but a missing one leaves the last entry with a null member
    // pointer and an empty name. The table is built once, and the returned reference stays valid
    // until the program ends.
    static const std::array<QueryFamilyCensusField, kQueryFamilyCensusFieldCount> fields{{
        {&C::query_count, "query_count"},
        {&C::source_frame_partition_count, "source_frame_partition_count"},
        {&C::projection_applied_query_count, "projection_applied_query_count"},
        {&C::projection_pre_current_count, "projection_pre_current_count"},
        {&C::projection_pre_contribution_count, "projection_pre_contribution_count"},
        {&C::projection_pre_closure_count, "projection_pre_closure_count"},
        {&C::projection_post_current_count, "projection_post_current_count"},
        {&C::projection_post_contribution_count, "projection_post_contribution_count"},
        {&C::projection_post_closure_count, "projection_post_closure_count"},
        {&C::dynamic_current_occurrence_count, "dynamic_current_occurrence_count"},
        {&C::dynamic_current_component_occurrence_count, "dynamic_current_component_occurrence_count"},
        {&C::dynamic_source_rows, "dynamic_source_rows"},
        {&C::dynamic_contribution_rows, "dynamic_contribution_rows"},
        {&C::dynamic_finalization_rows, "dynamic_finalization_rows"},
        {&C::dynamic_closure_rows, "dynamic_closure_rows"},
        {&C::source_rows, "source_rows"},
        {&C::contribution_rows, "contribution_rows"},
        {&C::finalization_rows, "finalization_rows"},
        {&C::closure_rows, "closure_rows"},
        {&C::union_unique_current_count, "union_unique_current_count"},
        {&C::union_unique_current_component_count, "union_unique_current_component_count"},
        {&C::union_source_rows, "union_source_rows"},
        {&C::union_contribution_rows, "union_contribution_rows"},
        {&C::union_finalization_rows, "union_finalization_rows"},
        {&C::union_closure_rows, "union_closure_rows"},
        {&C::union_amplitude_destination_count, "union_amplitude_destination_count"},
        {&C::union_source_executor_call_groups, "union_source_executor_call_groups"},
        {&C::union_contribution_executor_call_groups, "union_contribution_executor_call_groups"},
        {&C::union_finalization_executor_call_groups, "union_finalization_executor_call_groups"},
        {&C::union_closure_executor_call_groups, "union_closure_executor_call_groups"},
    }};
    return fields;
}

Status add_census_count(std::uint32_t& counter, std::uint64_t value, std::string_view label) {
    // The sum is formed in 64 bits and then narrowed, so both a wrap and a value above u32 are
    // caught. From 4294967290, adding 5 gives 4294967295 and passes, while adding 6 fails before
    // the counter is written.
    const auto next = checked_add<std::uint64_t>(counter, value).and_then(narrow_u32);
    if (!next) return fail(on_the_fly_recurrence_u32_overflow_error(label));
    counter = *next;
    return {};
}

Status check_query_family_census_consistency(const QueryFamilyCensus& c) {
    // Three equalities tie the projected graphs to the rows of the traces, and five upper bounds
    // hold because a union may merge equal entries but not add any. The call groups, amplitude
    // destinations and union closure rows are not compared here.
    const bool consistent = c.projection_post_current_count == c.dynamic_current_occurrence_count &&
                            c.dynamic_contribution_rows == c.projection_post_contribution_count &&
                            c.dynamic_closure_rows == c.projection_post_closure_count &&
                            c.union_unique_current_count <= c.projection_post_current_count &&
                            c.union_unique_current_component_count <= c.dynamic_current_component_occurrence_count &&
                            c.union_source_rows <= c.dynamic_source_rows &&
                            c.union_contribution_rows <= c.dynamic_contribution_rows &&
                            c.union_finalization_rows <= c.dynamic_finalization_rows;
    if (!consistent)
        return fail(
            on_the_fly_recurrence_integrity_error("query-family union census is inconsistent with its local traces"));
    return {};
}

QueryFamilyCensusHasher::QueryFamilyCensusHasher(const Sha256Digest& prepared_catalog_digest)
    : stream_(kStreamedQueryFamilyDigestTag) {
    // The catalogue digest goes in ahead of the queries, so equal queries prepared from different
    // catalogues give different family digests.
    stream_.bytes(prepared_catalog_digest);
}

void QueryFamilyCensusHasher::absorb_query(const Sha256Digest& source_frame_digest,
                                           const Sha256Digest& selected_query_digest,
                                           const Sha256Digest& structural_trace_digest,
                                           const QueryProjectionProof& proof) {
    stream_.bytes(source_frame_digest);
    stream_.bytes(selected_query_digest);
    stream_.bytes(structural_trace_digest);
    stream_.u8(proof.collected);
    stream_.u8(proof.applied);
    // All values have a fixed width, so no lengths are written between them. The counts from
    // before the projection come first; changing this order, or the order in which queries are
    // absorbed, changes the digest.
    for (const SelectedGraphCounts* counts : {&proof.pre, &proof.post}) {
        stream_.u32(counts->current_count);
        stream_.u32(counts->contribution_count);
        stream_.u32(counts->closure_count);
    }
}

Result<Sha256Digest> QueryFamilyCensusHasher::finish(std::uint32_t query_count) {
    // The hasher does not count the queries itself: the caller must pass the number it absorbed.
    // The count is appended to the same stream, so no query may follow it.
    stream_.u32(query_count);
    return stream_.finish();
}

}  // namespace corvesta::on_the_fly
