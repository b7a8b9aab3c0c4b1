// The small decisions of the on-the-fly load: contracted colour accuracies,
// the selection's remap flags and the selector census.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_load.hpp"
#include "core/engine/on_the_fly_manifest/on_the_fly_kernel_pack.hpp"

namespace corvesta::on_the_fly_load {

using on_the_fly_lane::selector_census_mismatch_error;
namespace {

TEST(OnTheFlyLoadTest, ContractedColourIsFullAndNlcOnly) {
    // Names are matched exactly, so a capital letter or a trailing blank is enough to be refused,
    // and so is an empty name.
    for (const char* name : {"full", "nlc"}) EXPECT_TRUE(is_contracted_color_accuracy(name)) << name;
    for (const char* name : {"lc", "LC", "Full", "", "full "}) EXPECT_FALSE(is_contracted_color_accuracy(name)) << name;
}

TEST(OnTheFlyLoadTest, SelectionFlagsFollowTheAliasPermutation) {
    struct Case {
        const char* name;
        bool alias;
        std::vector<std::uint64_t> permutation;
        OnTheFlySelectionFlags expected;
    };
    // With an alias, {0, 1, 3, 2} moves only legs 2 and 3, so it is no identity but still
    // final-state only; {1, 0, 2, 3} moves legs 0 and 1 and loses both flags. The short {0} maps
    // its one entry to itself and passes as identity although there are four legs. Without an
    // alias final_state_only is false even for an identity.
    const std::vector<Case> cases = {
        {"process id", false, {}, {false, true, false}},
        {"alias, identity", true, {0, 1, 2, 3}, {true, true, true}},
        {"alias exchanging final legs", true, {0, 1, 3, 2}, {true, false, true}},
        {"alias moving an initial leg", true, {1, 0, 2, 3}, {true, false, false}},
        {"short permutation", true, {0}, {true, true, true}},
    };
    std::vector<RecurrenceExternalLeg> legs;
    // The last field marks legs 0 and 1 as initial, which leaves 2 and 3 as the final legs that an
    // alias may exchange.
    for (std::uint32_t i = 0; i < 4; ++i) legs.push_back({i, i + 1, 21, 21, i < 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        artifact::ProcessSelection selection;
        // The presence of an alias is what turns remap on; its own fields stay at their defaults.
        if (c.alias) selection.alias = artifact::ProcessAlias{};
        selection.external_permutation = c.permutation;
        const OnTheFlySelectionFlags flags = on_the_fly_selection_flags(selection, legs);
        EXPECT_EQ(flags.remap, c.expected.remap);
        EXPECT_EQ(flags.identity_permutation, c.expected.identity_permutation);
        EXPECT_EQ(flags.final_state_only, c.expected.final_state_only);
    }
}

TEST(OnTheFlyLoadTest, SelectorCensusCountsOneFlowForContractedColour) {
    struct Case {
        const char* name;
        on_the_fly_manifest::OnTheFlySelectorCensus census;
        std::string accuracy;
        bool accepted;
    };
    // The bound seed: 16 helicities, 6 LC flows.
    const std::vector<Case> cases = {
        {"lc, both counts", {16, 6}, "lc", true},
        {"lc, one flow", {16, 1}, "lc", false},
        {"full, one flow whatever the LC axis holds", {16, 1}, "full", true},
        {"nlc, six flows", {16, 6}, "nlc", false},
        {"lc, other helicity count", {32, 6}, "lc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status s = check_selector_census(c.census, 16, 6, c.accuracy);
        // Has to stop on a mismatch, because the next step reads error() and that needs a failed
        // status.
        ASSERT_EQ(s.has_value(), c.accepted);
        if (!c.accepted) {
            // The whole error is compared with the shared one, whose kind and message are pinned
            // once after the loop.
            EXPECT_EQ(s.error(), selector_census_mismatch_error());
        }
    }
    EXPECT_EQ(selector_census_mismatch_error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(selector_census_mismatch_error().message,
              "on-the-fly selector census disagrees with the authenticated compact seed");
}

TEST(OnTheFlyLoadTest, DirectArenaExecutorMapBecomesTheTemplateCatalogInKeyOrder) {
    PreparedExecutorPool pool;
    pool.catalog.fill(7);
    // Executor ids are dense: source 0, contribution 1 (parents swapped),
    // identity finalizer 2.
    pool.semantic_bindings[{1, 4}] = {{1, 0}, 1};
    pool.semantic_bindings[{0, 0}] = {{0, 1}, 0};
    pool.identity_finalizer = 2;
    const Result<recurrence::PreparedDirectTemplateCatalog> catalog = prepared_catalog_from_direct_arena(pool);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
    // The pool's digest is carried over unchanged, which is what lets a catalog be compared with a
    // seed.
    EXPECT_EQ(catalog->catalog_digest(), pool.catalog);
    const auto contribution = catalog->contribution_executor(4);
    ASSERT_TRUE(contribution.has_value()) << contribution.error().message;
    EXPECT_EQ(contribution->direct_executor_id, 1u);
    EXPECT_EQ(contribution->parent_permutation, (recurrence::ParentPermutation{1, 0}));
    const auto identity = catalog->identity_finalizer_executor();
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    EXPECT_EQ(*identity, 2u);

    // Executor id 3 continues the dense run 0, 1, 2, so the role 4 in the key is the only thing
    // wrong with this entry.
    pool.semantic_bindings[{4, 0}] = {{0, 1}, 3};  // no such role
    EXPECT_FALSE(prepared_catalog_from_direct_arena(pool).has_value());
}

// The load's refusals that a written artifact cannot reach: the manifest's
// own check admits only the canonical kernel-pack path (which is UTF-8), the
// pack's reader hands over the embedded catalogue's text only after it parsed
// as one value, and binding the Direct-Arena pool already compares the
// catalogue's digest with the seed's. Each is met here on the values the load
// passes on.
template <class T>
Status status_of(const Result<T>& result) {
    // Drops the value and keeps the error, so that checks with different result types fit the one
    // Check signature.
    if (!result) return fail(result.error());
    return {};
}

TEST(OnTheFlyLoadTest, RefusalsBehindTheirArtifactChecks) {
    using Check = std::function<Status()>;
    PreparedExecutorPool pool;
    pool.catalog.fill(7);
    pool.semantic_bindings[{0, 0}] = {{0, 1}, 0};
    on_the_fly::CompactProcessSeed seed;
    // Unlike the pool's digest of sevens, which is the disagreement that the last row of the table
    // needs.
    seed.direct_catalog_digest.fill(8);
    const auto catalog = [](std::optional<std::string> text) -> Check {
        // The text is captured by value: the parameter is gone by the time the check runs in the
        // loop.
        return [text] { return status_of(on_the_fly_manifest::read_prepared_recurrence_template_catalog(text)); };
    };
    struct Case {
        const char* name;
        Check check;
        CorvestaErrorKind kind;
        std::string message;  // a prefix when it ends in ": "
    };
    // A confined path whose bytes are not UTF-8 is refused before the
    // inventory is consulted, so an empty artifact serves.
    const artifact::LoadedArtifact no_artifact;
    const auto pack_path = [&](std::string path) -> Check {
        // The path is copied because the check outlives this call, while no_artifact lives to the
        // end of the test and can be held by reference.
        return [&no_artifact, path] {
            on_the_fly_manifest::OnTheFlyExecutionManifest manifest;
            manifest.kernel_pack.manifest_path = path;
            // The payload root is the expected one, so the path is the only thing left to refuse.
            manifest.kernel_pack.payload_root = std::string(on_the_fly_manifest::kOnTheFlyKernelPayloadRoot);
            return status_of(on_the_fly_manifest::read_on_the_fly_kernel_pack(no_artifact, manifest));
        };
    };
    // A hex escape takes in every hex digit that follows it. The dash and the dot after the last
    // bytes end the escapes here; a letter from a to f or a digit in that place would change the
    // byte. The last row reads pool and seed by reference, when the loop runs it.
    const std::vector<Case> cases = {
        {"pack path with a stray continuation byte", pack_path("model/\x80-kernel-pack.json"),
         CorvestaErrorKind::Security, "on-the-fly prepared kernel-pack path is not UTF-8"},
        {"pack path with an overlong slash", pack_path("model/\xC0\xAF.json"), CorvestaErrorKind::Security,
         "on-the-fly prepared kernel-pack path is not UTF-8"},
        {"pack path with an encoded surrogate", pack_path("model/\xED\xA0\x80.json"), CorvestaErrorKind::Security,
         "on-the-fly prepared kernel-pack path is not UTF-8"},
        {"no embedded catalogue", catalog(std::nullopt), CorvestaErrorKind::Compatibility,
         "on-the-fly execution requires the prepared recurrence template catalog"},
        {"catalogue text is not JSON", catalog("{\"header\": "), CorvestaErrorKind::Serialization,
         "could not parse prepared recurrence template catalog: "},
        {"catalogue text has a second value", catalog("{} {}"), CorvestaErrorKind::Serialization,
         "could not parse prepared recurrence template catalog: "},
        {"pool catalogue of another seed", [&] { return status_of(seed_direct_template_catalog(pool, seed)); },
         CorvestaErrorKind::Integrity,
         "on-the-fly prepared Direct-Arena catalog disagrees with the compact process seed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status s = c.check();
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, c.kind);
        // The parser's own wording follows the prefix and is not pinned; the size check only
        // requires that something follows it. Messages without the ending are compared whole.
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(s.error().message.starts_with(c.message)) << s.error().message;
            EXPECT_GT(s.error().message.size(), c.message.size()) << "the parser's reason is appended";
        } else {
            EXPECT_EQ(s.error().message, c.message);
        }
    }
    // The same pool for its own seed passes.
    seed.direct_catalog_digest = pool.catalog;
    EXPECT_TRUE(seed_direct_template_catalog(pool, seed).has_value());
}

}  // namespace
}  // namespace corvesta::on_the_fly_load
