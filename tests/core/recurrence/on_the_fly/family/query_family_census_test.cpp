/*
 * Checks the bookkeeping kept for a family of queries: a digest over projection proofs, u32
 * counters and the census record they fill. The digest tests feed the same sample queries to the
 * streaming hasher and to a byte-by-byte reference and compare the results, so a layout change has
 * to be made on both sides. The consistency test starts from one record that satisfies the rules
 * and edits one field per case. Hashing has a fixed order: catalogue first, then the queries in
 * sequence, their count last.
 */
#include "core/recurrence/on_the_fly/family/query_family_census.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvesta::on_the_fly {
namespace {

// Bytes count up from v and wrap at 256, so filled(200) holds 200 to 231. Unlike a constant fill,
// this makes reversed or shifted digest bytes change the hash.
Sha256Digest filled(std::uint8_t v) {
    Sha256Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(v + i);
    return d;
}

struct Query {
    Sha256Digest frame, selected, trace;
    QueryProjectionProof proof;
};

// The queries share their frame digest but differ in the other two. The first has applied = 1 and
// its counts change from pre to post; the second has applied = 0 and equal counts.
std::vector<Query> two_queries() {
    Query a{filled(1), filled(2), filled(3), {1, 1, {7, 9, 4}, {5, 6, 2}}};
    Query b{filled(1), filled(40), filled(50), {1, 0, {3, 2, 1}, {3, 2, 1}}};
    return {a, b};
}

// The digest's layout written out byte by byte, hashed in one piece.
Sha256Digest reference_digest(const Sha256Digest& catalog, const std::vector<Query>& queries, bool tag_zero = true) {
    std::vector<std::uint8_t> bytes(kStreamedQueryFamilyDigestTag.begin(), kStreamedQueryFamilyDigestTag.end());
    if (tag_zero) bytes.push_back(0);
    // Shifting by 0, 8, 16 and 24 bits puts the low byte first whatever the host's byte order: 258
    // becomes 2, 1, 0, 0.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    bytes.insert(bytes.end(), catalog.begin(), catalog.end());
    for (const Query& q : queries) {
        for (const Sha256Digest* d : {&q.frame, &q.selected, &q.trace}) bytes.insert(bytes.end(), d->begin(), d->end());
        bytes.push_back(q.proof.collected);
        bytes.push_back(q.proof.applied);
        for (const SelectedGraphCounts* c : {&q.proof.pre, &q.proof.post}) {
            u32(c->current_count);
            u32(c->contribution_count);
            u32(c->closure_count);
        }
    }
    u32(static_cast<std::uint32_t>(queries.size()));
    // One query takes 3 * 32 digest bytes, 2 flag bytes and 6 * 4 count bytes, 122 together. Two
    // queries with the tag's zero byte give 46 + 1 + 32 + 244 + 4 = 327.
    EXPECT_EQ(bytes.size(), 46u + (tag_zero ? 1u : 0u) + 32u + 122u * queries.size() + 4u);
    return sha256(bytes);
}

Sha256Digest census_digest(const Sha256Digest& catalog, const std::vector<Query>& queries) {
    QueryFamilyCensusHasher hasher(catalog);
    // The hasher takes the queries one at a time and learns their number only in finish, because
    // the count closes the byte stream.
    for (const Query& q : queries) hasher.absorb_query(q.frame, q.selected, q.trace, q.proof);
    auto digest = hasher.finish(static_cast<std::uint32_t>(queries.size()));
    EXPECT_TRUE(digest) << digest.error().message;
    return *digest;
}

TEST(QueryFamilyCensus, DigestFollowsItsByteLayout) {
    const Sha256Digest catalog = filled(200);
    std::vector<Query> queries = two_queries();
    EXPECT_EQ(kStreamedQueryFamilyDigestTag.size(), 46u);
    EXPECT_EQ(census_digest(catalog, queries), reference_digest(catalog, queries));
    // Dropping the zero byte after the tag must change the digest, which shows that the terminator
    // is hashed along with the 46 tag characters.
    EXPECT_NE(census_digest(catalog, queries), reference_digest(catalog, queries, false));
    // Query order is absorbed; so is the catalogue.
    std::vector<Query> reversed{queries[1], queries[0]};
    EXPECT_NE(census_digest(catalog, reversed), census_digest(catalog, queries));
    EXPECT_EQ(census_digest(catalog, reversed), reference_digest(catalog, reversed));
    EXPECT_NE(census_digest(filled(201), queries), census_digest(catalog, queries));
    // An empty family still has a digest: the tag, its zero byte, the catalogue and a zero count
    // make 83 bytes.
    EXPECT_EQ(census_digest(catalog, {}), reference_digest(catalog, {}));
}

TEST(QueryFamilyCensus, CountersStopAtTheU32Range) {
    std::uint32_t counter = UINT32_MAX - 2;
    // Landing exactly on UINT32_MAX is allowed. The next step of 1 is refused and leaves the
    // counter as it was instead of wrapping it to 0.
    ASSERT_TRUE(add_census_count(counter, 2, "dynamic source rows"));
    EXPECT_EQ(counter, UINT32_MAX);
    auto over = add_census_count(counter, 1, "dynamic source rows");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(over.error().message, "on-the-fly recurrence: dynamic source rows exceeds u32");
    EXPECT_EQ(counter, UINT32_MAX);
    std::uint32_t zero = 0;
    // The increment is passed as 64 bits: cut down to u32, 2^32 would become 0 and the addition
    // would appear to succeed.
    EXPECT_FALSE(add_census_count(zero, std::uint64_t{1} << 32, "union current count"));
    EXPECT_EQ(zero, 0u);
}

// The union counts set here equal their dynamic counterparts, for example 10 unique currents
// against 10 occurrences, so raising one of them by a single unit breaks its rule.
QueryFamilyCensus consistent_census() {
    QueryFamilyCensus c;
    c.query_count = 2;
    c.projection_post_current_count = c.dynamic_current_occurrence_count = 10;
    c.projection_post_contribution_count = c.dynamic_contribution_rows = 6;
    c.projection_post_closure_count = c.dynamic_closure_rows = 3;
    c.dynamic_current_component_occurrence_count = 40;
    c.dynamic_source_rows = 4;
    c.dynamic_finalization_rows = 5;
    c.union_unique_current_count = 10;
    c.union_unique_current_component_count = 40;
    c.union_source_rows = 4;
    c.union_contribution_rows = 6;
    c.union_finalization_rows = 5;
    return c;
}

TEST(QueryFamilyCensus, ConsistencyRules) {
    ASSERT_TRUE(check_query_family_census_consistency(consistent_census()));
    struct Case {
        const char* rule;
        void (*edit)(QueryFamilyCensus&);
    };
    // The first three edits break an equality between a post-projection count and its dynamic
    // count; the other five lift a union count above its dynamic counterpart.
    const Case broken[] = {
        {"post currents = occurrences", [](QueryFamilyCensus& c) { c.dynamic_current_occurrence_count = 11; }},
        {"contribution rows = post", [](QueryFamilyCensus& c) { c.dynamic_contribution_rows = 5; }},
        {"closure rows = post", [](QueryFamilyCensus& c) { c.projection_post_closure_count = 4; }},
        {"union currents", [](QueryFamilyCensus& c) { c.union_unique_current_count = 11; }},
        {"union components", [](QueryFamilyCensus& c) { c.union_unique_current_component_count = 41; }},
        {"union sources", [](QueryFamilyCensus& c) { c.union_source_rows = 5; }},
        {"union contributions", [](QueryFamilyCensus& c) { c.union_contribution_rows = 7; }},
        {"union finalizations", [](QueryFamilyCensus& c) { c.union_finalization_rows = 6; }},
    };
    for (const Case& c : broken) {
        SCOPED_TRACE(c.rule);
        QueryFamilyCensus census = consistent_census();
        c.edit(census);
        auto checked = check_query_family_census_consistency(census);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(checked.error().message,
                  "on-the-fly recurrence: query-family union census is inconsistent with its local traces");
    }
    // Sharing makes the union smaller than the traces: allowed.
    QueryFamilyCensus shared = consistent_census();
    shared.union_unique_current_count = 7;
    shared.union_source_rows = 2;
    EXPECT_TRUE(check_query_family_census_consistency(shared));
}

TEST(QueryFamilyCensus, FieldTableNamesEveryFieldOnceInRecordOrder) {
    const auto& fields = query_family_census_fields();
    QueryFamilyCensus census;
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Field i receives i + 1 through its member pointer. If two entries named the same member,
        // the later write would win and the raw comparison below would find a wrong number.
        census.*fields[i].member = static_cast<std::uint32_t>(i + 1);
        names.insert(fields[i].name);
    }
    EXPECT_EQ(names.size(), kQueryFamilyCensusFieldCount);
    // Record order is declaration order: the struct is thirty packed u32.
    static_assert(sizeof(QueryFamilyCensus) == kQueryFamilyCensusFieldCount * sizeof(std::uint32_t));
    const auto* raw = reinterpret_cast<const std::uint32_t*>(&census);
    for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(raw[i], i + 1) << fields[i].name;
    EXPECT_EQ(fields[19].name, "union_unique_current_count");
    EXPECT_EQ(fields[29].name, "union_closure_executor_call_groups");
}

TEST(QueryFamilyCensus, ProjectionProofOfARecursion) {
    QueryLocalRecurrence recurrence;
    recurrence.selected_graph = {7, 9, 4};
    recurrence.projected_graph = {5, 6, 2};
    // Both graphs are already filled in, yet the proof is refused until projection_collected is
    // set; the counts alone do not stand as a proof.
    auto uncollected = query_projection_proof(recurrence);
    ASSERT_FALSE(uncollected);
    EXPECT_EQ(uncollected.error().message, "on-the-fly recurrence: compact query projection proof was not collected");
    recurrence.projection_collected = true;
    recurrence.projected = true;
    auto proof = query_projection_proof(recurrence);
    ASSERT_TRUE(proof);
    EXPECT_EQ(*proof, (QueryProjectionProof{1, 1, {7, 9, 4}, {5, 6, 2}}));
    // A projection that was collected but not applied still yields a proof, with applied = 0.
    recurrence.projected = false;
    EXPECT_EQ(query_projection_proof(recurrence)->applied, 0);
}

}  // namespace
}  // namespace corvesta::on_the_fly
