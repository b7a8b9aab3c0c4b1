// The LC topology replay contract reader and the colour topology replay
// binding, on records built here.
#include <gtest/gtest.h>

#include <limits>

#include "core/engine/vocabulary/replay_contracts.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::engine {
namespace {

using generic_plan::ColorTopologyReplayManifest;
using generic_plan::LcTopologyReplayGroupManifest;
using generic_plan::LcTopologyReplayManifest;
using generic_plan::LcTopologyReplaySectorPermutationManifest;

// Checks how replay manifests are read into an LcTopologyReplayContract and which ones are
// refused. v2_manifest builds one valid record; the tests read it as it is, or change one thing in
// a copy and expect a particular message. color_replay wraps the same coverage in a colour
// manifest, so that check_color_topology_replay_binding can be compared directly with the LC
// reader. The digest here has the form the reader asks for, 64 lowercase hexadecimal digits.
const std::string kDigest(64, 'a');

// The factor is derived from the weight and sign given here, e.g. 0.5 and -1 make {-0.5, 0.0}, so
// it agrees with them by construction. Changing the sign or weight of the result afterwards leaves
// the factor as it was. Labels in `pairs` are one-based.
LcTopologyReplaySectorPermutationManifest permutation(std::int64_t sector, double weight, std::int8_t sign,
                                                      std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs,
                                                      bool with_factor = true) {
    LcTopologyReplaySectorPermutationManifest p;
    p.sector_id = sector;
    p.weight = weight;
    p.sign = sign;
    if (with_factor) p.factor = std::vector<double>{weight * sign, 0.0};
    for (const auto& [r, s] : pairs) p.label_permutation.push_back({r, s});
    return p;
}

// Version 2: group 0 replays sectors 0 (itself) and 1 (labels 3 and 4
// swapped); sector 2 is residual; three physical sectors.
LcTopologyReplayManifest v2_manifest() {
    // The numbers have to agree with each other: two permutations match replayed_sector_count,
    // replayed sectors {0, 1} and residual {2} cover the three physical sectors once, and the
    // materialized ids {0, 2} are the representative plus the residual. Change one and the others
    // must follow, or the reader refuses the manifest and the tests that need it valid fail.
    LcTopologyReplayManifest m;
    m.enabled = true;
    m.mode = "external-label-permutation";
    m.contract_version = 2;
    m.physical_sector_count = 3;
    m.replayed_sector_count = 2;
    m.materialized_sector_ids = {0, 2};
    m.residual_sector_ids = {2};
    LcTopologyReplayGroupManifest g;
    g.representative_sector_id = 0;
    g.materialized_sector_id = 0;
    g.active_sector_ids = {0, 1};
    g.proof = generic_plan::LcTopologyReplayProofManifest{"proven", "orbit-search", kDigest};
    // Sector 1 stands before the representative on purpose: the reader has to put the identity
    // first itself and cannot rely on the order of the manifest. The pair (2, 2) maps a label to
    // itself, to show that it is dropped.
    g.sector_permutations = {permutation(1, 0.5, -1, {{3, 4}, {4, 3}, {2, 2}}), permutation(0, 1.0, 1, {})};
    m.groups = {g};
    return m;
}

// replay_entries runs parallel to label_permutations: entries that share a permutation are
// gathered under its index, and the empty permutation is the identity at index 0.
TEST(LcReplayContractTest, ReadsEntriesByPermutationWithTheIdentityFirst) {
    const LcTopologyReplayManifest m = v2_manifest();
    const LcTopologyReplayContract c = read_lc_topology_replay_contract(&m).value();
    ASSERT_EQ(c.label_permutations.size(), 2u);
    EXPECT_TRUE(c.label_permutations[0].empty());
    ASSERT_EQ(c.label_permutations[1].size(), 2u);  // (2, 2) is dropped from the key
    // The manifest counts labels from one and the contract from zero, so (3, 4) is read as {2, 3}.
    EXPECT_EQ(c.label_permutations[1][0], (physics::PublicLabelPair{2, 3}));
    EXPECT_EQ(c.label_permutations[1][1], (physics::PublicLabelPair{3, 2}));
    // The identity holds the group's own sector and the residual, by sector id.
    ASSERT_EQ(c.replay_entries[0].size(), 2u);
    EXPECT_EQ(c.replay_entries[0][0], (LcTopologyReplayEntry{1.0, 0.0, 0, 0, 1.0, 1, false}));
    // The manifest gives sector 2 no permutation. The reader makes an entry for it that maps the
    // sector to itself with factor 1, weight 1 and sign 1, and marks it as residual by the last
    // member.
    EXPECT_EQ(c.replay_entries[0][1], (LcTopologyReplayEntry{1.0, 0.0, 2, 2, 1.0, 1, true}));
    // Sector 1 is taken from materialized sector 0 with the signed factor 0.5 * -1 = -0.5.
    EXPECT_EQ(c.replay_entries[1][0], (LcTopologyReplayEntry{-0.5, 0.0, 1, 0, 0.5, -1, false}));
    EXPECT_EQ(c.materialized_sectors, (std::set<std::int64_t>{0, 2}));
}

// No manifest and a disabled one both read as an empty contract, not as an error.
TEST(LcReplayContractTest, EmptyContracts) {
    EXPECT_EQ(read_lc_topology_replay_contract(nullptr).value(), LcTopologyReplayContract{});
    LcTopologyReplayManifest v1 = v2_manifest();
    // The groups and sector lists stay filled in: without a version, a disabled manifest may still
    // carry them and they are ignored.
    v1.enabled = false;
    v1.contract_version.reset();
    EXPECT_EQ(read_lc_topology_replay_contract(&v1).value(), LcTopologyReplayContract{});
    LcTopologyReplayManifest v2;
    v2.contract_version = 2;
    EXPECT_EQ(read_lc_topology_replay_contract(&v2).value(), LcTopologyReplayContract{});
    // Version 2 is stricter when disabled: a single residual id is enough to be refused.
    v2.residual_sector_ids = {1};
    EXPECT_EQ(read_lc_topology_replay_contract(&v2).error().message,
              "disabled LC topology replay contract v2 contains active coverage");
}

// `edit` is a plain function pointer, so the lambdas in the table cannot capture anything.
struct ContractCase {
    const char* name;
    void (*edit)(LcTopologyReplayManifest&);
    std::string message;
};

TEST(LcReplayContractTest, EveryRuleRefusesWithItsMessage) {
    // Each edit starts from the valid manifest. Some break more than one rule, and the message
    // then fixes which is checked first. With sign 2 the stored factor no longer matches either,
    // but the sign is reported. Without the last permutation the count is wrong too, but the
    // coverage is reported. Residual {1} also upsets the materialized ids, but the overlap is
    // reported. Reordering the reader's checks can therefore fail these cases although each rule
    // still holds.
    const std::vector<ContractCase> cases = {
        {"mode", [](LcTopologyReplayManifest& m) { m.mode = "rotation"; },
         "unsupported LC topology replay mode rotation"},
        {"materialized differs", [](LcTopologyReplayManifest& m) { m.groups[0].materialized_sector_id = 1; },
         "LC topology replay currently requires the materialized sector to be the representative sector"},
        {"no permutations", [](LcTopologyReplayManifest& m) { m.groups[0].sector_permutations.clear(); },
         "enabled LC topology replay group contains no sector permutations"},
        {"no proof", [](LcTopologyReplayManifest& m) { m.groups[0].proof.reset(); },
         "LC topology replay contract v2 group is missing proof metadata"},
        {"upper-case digest", [](LcTopologyReplayManifest& m) { m.groups[0].proof->digest = std::string(64, 'A'); },
         "LC topology replay contract v2 requires a proven algorithm and lowercase SHA-256 digest"},
        {"empty active v2", [](LcTopologyReplayManifest& m) { m.groups[0].active_sector_ids.clear(); },
         "LC topology replay active sector ids do not include the representative sector"},
        {"negative active", [](LcTopologyReplayManifest& m) { m.groups[0].active_sector_ids = {0, -1}; },
         "LC topology replay active sector ids contain duplicates or negative ids"},
        {"not listed", [](LcTopologyReplayManifest& m) { m.groups[0].sector_permutations[0].sector_id = 2; },
         "LC topology replay sector permutation is not listed in active sector ids"},
        {"zero weight",
         [](LcTopologyReplayManifest& m) { m.groups[0].sector_permutations[0] = permutation(1, 0.0, 1, {}); },
         "LC topology replay sector permutation weights must be positive finite numbers"},
        {"sign 2", [](LcTopologyReplayManifest& m) { m.groups[0].sector_permutations[0].sign = 2; },
         "LC topology replay permutation signs must be -1 or 1"},
        {"no factor v2", [](LcTopologyReplayManifest& m) { m.groups[0].sector_permutations[0].factor.reset(); },
         "LC topology replay contract v2 permutation is missing its signed factor"},
        {"one component",
         [](LcTopologyReplayManifest& m) { m.groups[0].sector_permutations[0].factor = std::vector<double>{-0.5}; },
         "LC topology replay signed factor must contain real and imaginary components"},
        {"tiny imaginary",
         [](LcTopologyReplayManifest& m) {
             // The real part is right and only 1e-300 is added, so the factor is compared exactly;
             // a tolerance, however small in practice, would let this through.
             m.groups[0].sector_permutations[0].factor = std::vector<double>{-0.5, 1e-300};
         },
         "LC topology replay signed factor does not match its weight and sign"},
        {"zero label",
         [](LcTopologyReplayManifest& m) { m.groups[0].sector_permutations[0] = permutation(1, 0.5, -1, {{0, 1}}); },
         "LC topology replay label permutations must use one-based labels"},
        {"not one-to-one",
         [](LcTopologyReplayManifest& m) {
             // Label 1 is sent to both 2 and 3. The next case, {1, 2} alone, is one-to-one but
             // sends the support {1} to {2}, so it is refused by the separate permutation rule.
             m.groups[0].sector_permutations[0] = permutation(1, 0.5, -1, {{1, 2}, {1, 3}});
         },
         "LC topology replay label permutation is not one-to-one"},
        {"not a permutation",
         [](LcTopologyReplayManifest& m) { m.groups[0].sector_permutations[0] = permutation(1, 0.5, -1, {{1, 2}}); },
         "LC topology replay label permutation is not a permutation of its support"},
        {"coverage", [](LcTopologyReplayManifest& m) { m.groups[0].sector_permutations.pop_back(); },
         "LC topology replay sector permutations do not exactly cover the active sectors"},
        {"declared count", [](LcTopologyReplayManifest& m) { m.replayed_sector_count = 3; },
         "LC topology replay declares 3 sectors but contains 2 permutations"},
        {"residual overlap", [](LcTopologyReplayManifest& m) { m.residual_sector_ids = {1}; },
         "LC topology replay residual sectors overlap replayed sectors"},
        {"materialized coverage", [](LcTopologyReplayManifest& m) { m.materialized_sector_ids = {0}; },
         "LC topology replay materialized coverage does not match groups and residuals"},
        {"no physical count", [](LcTopologyReplayManifest& m) { m.physical_sector_count.reset(); },
         "LC topology replay contract v2 is missing physical_sector_count"},
        {"gap", [](LcTopologyReplayManifest& m) { m.physical_sector_count = 4; },
         "LC topology replay contract v2 does not cover every physical sector exactly once"},
        {"legacy with v2 fields", [](LcTopologyReplayManifest& m) { m.contract_version = 1; },
         "legacy LC topology replay contract contains contract-v2 coverage fields"},
    };
    test_support::expect_refusals(
        cases,
        [](const ContractCase& c) {
            // A fresh manifest for each case keeps one edit from reaching the next.
            LcTopologyReplayManifest m = v2_manifest();
            c.edit(m);
            return read_lc_topology_replay_contract(&m);
        },
        CorvestaErrorKind::InvalidArgument);
    // Kept out of the table because an unknown version is refused with another kind, Compatibility
    // instead of InvalidArgument.
    LcTopologyReplayManifest v3 = v2_manifest();
    v3.contract_version = 3;
    v3.mode = "unknown";  // the version is looked at first
    const auto r = read_lc_topology_replay_contract(&v3);
    EXPECT_EQ(r.error().kind, CorvestaErrorKind::Compatibility);
    EXPECT_EQ(r.error().message, "unsupported LC topology replay contract version 3");
}

// The version and the fields that came with version 2 are removed together, since a legacy
// contract that still has such coverage is refused, as the last case of the table shows. The
// active sectors are then those of the permutations.
TEST(LcReplayContractTest, LegacyContractsTakeActiveSectorsAndFactorsFromThePermutations) {
    LcTopologyReplayManifest m = v2_manifest();
    m.contract_version.reset();
    m.physical_sector_count.reset();
    m.materialized_sector_ids.clear();
    m.residual_sector_ids.clear();
    m.groups[0].proof.reset();
    m.groups[0].active_sector_ids.clear();
    // With no factor stored, the reader forms it from weight and sign: 0.5 * -1 = -0.5.
    for (auto& p : m.groups[0].sector_permutations) p.factor.reset();
    const LcTopologyReplayContract c = read_lc_topology_replay_contract(&m).value();
    EXPECT_EQ(c.replay_entries[1][0].factor_re, -0.5);
    // No residuals are listed, so the representative is the only materialized sector.
    EXPECT_EQ(c.materialized_sectors, (std::set<std::int64_t>{0}));
}

// The coverage is copied from the LC manifest, so both must read as the same contract. The version
// is the colour manifest's own: 3 is accepted here, while the LC reader refuses an LC manifest
// with version 3.
ColorTopologyReplayManifest color_replay() {
    const LcTopologyReplayManifest lc = v2_manifest();
    ColorTopologyReplayManifest r;
    r.enabled = true;
    r.mode = lc.mode;
    r.contract_version = 3;
    r.color_accuracy = "full";
    r.physical_sector_count = lc.physical_sector_count;
    r.replayed_sector_count = lc.replayed_sector_count;
    r.materialized_sector_ids = lc.materialized_sector_ids;
    r.residual_sector_ids = lc.residual_sector_ids;
    r.groups = lc.groups;
    return r;
}

TEST(ColorReplayBindingTest, BoundToTheNlcOrFullAccuracyThenReadAsAnLcContract) {
    const LcTopologyReplayManifest lc = v2_manifest();
    const ColorTopologyReplayManifest r = color_replay();
    // Once bound, the colour manifest gives exactly the contract of the LC manifest with the same
    // coverage.
    EXPECT_EQ(check_color_topology_replay_binding(&r, "full").value(), read_lc_topology_replay_contract(&lc).value());
    EXPECT_EQ(check_color_topology_replay_binding(nullptr, "lc").value(), LcTopologyReplayContract{});
    const std::string unbound = "color topology replay is not bound to the NLC/full artifact accuracy";
    ColorTopologyReplayManifest v2 = r;
    // The older version is refused with the same message as a wrong accuracy, although its
    // accuracy matches.
    v2.contract_version = 2;
    EXPECT_EQ(check_color_topology_replay_binding(&v2, "full").error().message, unbound);
    EXPECT_EQ(check_color_topology_replay_binding(&r, "lc").error().message, unbound);
    // The manifest records "full", so asking for "nlc" fails too: the accuracy passed in has to be
    // the recorded one.
    EXPECT_EQ(check_color_topology_replay_binding(&r, "nlc").error().message, unbound);
    ColorTopologyReplayManifest disabled;
    // A physical sector count alone is not active coverage, so the disabled manifest still reads
    // as empty, even for "lc". The binding is demanded only of an enabled one.
    disabled.physical_sector_count = 4;
    EXPECT_EQ(check_color_topology_replay_binding(&disabled, "lc").value(), LcTopologyReplayContract{});
    // A replayed sector count is coverage, and a disabled manifest that has it is refused as an
    // Artifact error, even though no group is present.
    disabled.replayed_sector_count = 1;
    const auto active = check_color_topology_replay_binding(&disabled, "full");
    EXPECT_EQ(active.error().kind, CorvestaErrorKind::Artifact);
    EXPECT_EQ(active.error().message, "disabled color topology replay contains active coverage");
}

}  // namespace
}  // namespace corvesta::engine
