// A cache body that holds every record of the format: both executor-key
// variants, rows of all four roles, optional fields present and absent, and
// integers at the edges of each width (250/251, 65535/65536, 2^32, values
// beyond u64 in the exact factors, negative helicities and coefficients).
// tests/support/on_the_fly_cache.py builds the same body.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/engine/on_the_fly_cache/cache_file.hpp"

namespace corvesta::on_the_fly_cache::test_fixture {

// A file of `covered` with its trailer recomputed over it.
inline std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> covered) {
    // The digest is taken before anything is appended, so it covers just the bytes passed in.
    // Tests use this to get altered contents past the checksum and into the decoder.
    const Sha256Digest d = sha256(covered);
    covered.insert(covered.end(), d.begin(), d.end());
    return covered;
}

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and so on. Different seeds give
// different digests, which exposes swapped fields, and none is all zero, which the decoder would
// refuse.
inline Sha256Digest digest_of(std::uint8_t seed) {
    Sha256Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return d;
}

inline OnTheFlyCacheHeader header() {
    OnTheFlyCacheHeader h;
    // The two escaped bytes are one UTF-8 character, so the length of this text in bytes differs
    // from its length in characters.
    h.artifact_id = "artifact-\xc3\xa9-1";
    h.process_key = "e+ e- > mu+ mu-";
    h.external_permutation = {0, 1, 3, 2};
    return h;
}

inline OnTheFlyQueryFamilyCensusV1 census() {
    OnTheFlyQueryFamilyCensusV1 c;
    // Multiples of 37 make neighbouring counts differ, so a count read from the wrong position is
    // noticed. The assignments after the loop put the edge values over some of them.
    for (std::uint32_t i = 0; i < c.counts.size(); ++i) c.counts[i] = i * 37;
    c.counts[1] = 1;
    c.counts[7] = 65535;
    c.counts[8] = 65536;
    c.counts[9] = UINT32_MAX;
    return c;
}

// The result of `create` is dereferenced unchecked, so the terms must be valid: source slots
// strictly ascending and no coefficient of zero.
inline recurrence::MomentumTerms form(std::vector<recurrence::MomentumTerm> terms) {
    return *recurrence::MomentumTerms::create(std::move(terms));
}

inline OnTheFlyFamilySnapshotV1 family() {
    OnTheFlyFamilySnapshotV1 f;
    f.strategy = OnTheFlyFamilyStrategyV1::Streamed;
    f.census = census();
    f.shape_word_1 = 4;
    f.shape_half_word = 16;
    f.parameter_count = 3;
    // These two words repeat census counts, 20 * 37 = 740 and 25 * 37 = 925. They are read from
    // the census so that they follow any change to it.
    f.shape_word_2 = f.census.counts[20];
    f.shape_word_3 = f.census.counts[25];
    // The empty form encodes as a bare count of zero. Slot 300 is above 250 and needs a marker,
    // unlike the slots before it.
    f.momentum_forms = {form({}), form({{0, 1}, {1, 1}}), form({{0, -1}, {2, 1}, {300, -2}})};
    const Int128 big = static_cast<Int128>(UINT64_MAX) * 3 + 1;  // beyond u64 after zig-zag
    f.exact_factors = {ExactComplexRational::one(),
                       {ExactRational{-1, 2}, ExactRational{big, 5}},
                       {ExactRational{0, 1}, ExactRational{-big, 7}}};

    OnTheFlyOperationKeyV1 key;
    key.template_catalog_digest = digest_of(1);
    key.role = DirectExecutorRole::Contribution;
    key.operation_kind = OnTheFlyOperationKindV1::Vertex;
    key.executor_template_id = 251;
    key.template_semantic_digest = digest_of(2);
    key.evaluator_binding_id = 70000;
    key.binding_semantic_digest = digest_of(3);

    OnTheFlyRowGroupV1 sources;
    sources.semantic_digest = digest_of(10);
    sources.group_word_1 = 0;
    sources.role = DirectExecutorRole::Source;
    sources.group_word_2 = 250;
    // Index 0 selects the full operation key and index 1 a bare digest. The variant stores its own
    // copy of `key`, which matters further down where `key` is changed.
    sources.executor = OnTheFlyExecutorKeyV1(std::in_place_index<0>, key);
    sources.bound_executors = {{OnTheFlyExecutorKeyV1(std::in_place_index<1>, digest_of(4)), {1, 0}},
                               {OnTheFlyExecutorKeyV1(std::in_place_index<0>, key), {0, 1}}};
    sources.rows = std::vector<OnTheFlySourceRowV1>{{0, 0, 1, 5, -1, 0, 0}, {1, 4, 1, 5, 1, 1, 0}};

    OnTheFlyRowGroupV1 contributions;
    contributions.semantic_digest = digest_of(20);
    contributions.group_word_1 = 1;
    contributions.role = DirectExecutorRole::Contribution;
    contributions.group_word_2 = 3;
    contributions.executor = OnTheFlyExecutorKeyV1(std::in_place_index<0>, key);
    contributions.rows = std::vector<OnTheFlyContributionRowV1>{{0, 4, 1, 2, 8, 2, 0, 1}};

    OnTheFlyRowGroupV1 finalizations;
    finalizations.semantic_digest = digest_of(30);
    finalizations.group_word_1 = 2;
    finalizations.role = DirectExecutorRole::Finalization;
    finalizations.executor = OnTheFlyExecutorKeyV1(std::in_place_index<1>, digest_of(5));
    finalizations.rows = std::vector<OnTheFlyFinalizationRowV1>{{8, 65535, 2, 0, 0, 0}};

    OnTheFlyRowGroupV1 closures;
    closures.semantic_digest = digest_of(40);
    closures.group_word_1 = 3;
    closures.role = DirectExecutorRole::Closure;
    closures.group_word_2 = UINT32_MAX;
    // The groups built earlier keep their copies with the Contribution role and the Vertex kind.
    // Only the closure group sees these changes, so its encoded key differs from theirs.
    key.role = DirectExecutorRole::Closure;
    key.operation_kind = OnTheFlyOperationKindV1::ModelParameter;
    closures.executor = OnTheFlyExecutorKeyV1(std::in_place_index<0>, key);
    closures.rows = std::vector<OnTheFlyClosureRowV1>{{0, 8, 1, 2, 0, 1, 2, 4, 0, 0}, {4, 8, 1, 2, 0, 2, 1, 1, 0, 0}};

    // A group without rows and without bound executors.
    OnTheFlyRowGroupV1 empty;
    empty.semantic_digest = digest_of(50);
    empty.role = DirectExecutorRole::Closure;
    empty.executor = OnTheFlyExecutorKeyV1(std::in_place_index<1>, digest_of(6));
    empty.rows = std::vector<OnTheFlyClosureRowV1>{};

    f.row_groups = {sources, contributions, finalizations, closures, empty};
    return f;
}

// The selection and the LC projection are set together, because the decoder refuses a body that
// has one without the other.
inline OnTheFlyCacheBody body() {
    OnTheFlyCacheBody b;
    b.selection = OnTheFlySelectionIdentityV1{std::vector<std::uint64_t>{0, 3, 251}, std::nullopt};
    OnTheFlyResolvedCouplingPolicyV1 policy;
    policy.seed_digest = digest_of(60);
    // An absent limit and a limit of 0 are different values and must stay different after a round
    // trip.
    policy.coupling_limits = {std::nullopt, 4, 0};
    policy.source_topology_count = 12;
    policy.global_topology_count = 1ull << 32;
    policy.transition_witness_attempt_count = 65536;
    policy.closure_witness_attempt_count = 0;
    policy.minimal_coupling_order_count = 2;
    b.coupling_policy = policy;
    b.process_preparation_count = 1;
    LcProjectionV1 lc;
    lc.query_entries = {0, std::nullopt, 1};
    lc.census = census();
    lc.point_capacity = 1000;
    b.lc_projection = lc;
    ContractedProjectionV1 contracted;
    contracted.helicity_ordinals = {0, 3, 251};
    contracted.structural_color_count = 6;
    contracted.lc = lc;
    // Only the copy inside the contracted projection loses its census. The body's own LC
    // projection keeps it, so both presence states of the field are encoded.
    contracted.lc.census.reset();
    b.contracted_projection = contracted;
    b.family = family();
    return b;
}

}  // namespace corvesta::on_the_fly_cache::test_fixture
