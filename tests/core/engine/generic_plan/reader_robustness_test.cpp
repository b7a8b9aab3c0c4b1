// The plan readers against crafted documents (byte mutations of valid ones
// must give a record or an error, never a crash), and the record names that
// reach users in expected-type texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/foundations/record_vocabulary.hpp"
#include "tests/core/engine/generic_plan/plan_test_support.hpp"

namespace plan_test {
namespace {

// Every reading of one document: each record type that a plan member holds.
std::size_t read_everything(std::string_view doc) {
    // This counts successful readings, not documents: one document can add up to 11, one for each
    // call below. A failed read adds nothing and does not keep the document from the remaining
    // readers.
    std::size_t accepted = 0;
    auto count = [&accepted](const auto& r) { accepted += r.has_value() ? 1 : 0; };
    count(json::read_json<gp::GenericSourceRecordManifest>(doc));
    count(json::read_json<gp::GenericSourceIrManifest>(doc));
    count(json::read_json<gp::GenericValueSlotManifest>(doc));
    count(json::read_json<gp::GenericPropagatorIrManifest>(doc));
    count(json::read_json<gp::GenericInteractionManifest>(doc));
    count(json::read_json<gp::GenericAmplitudeRootManifest>(doc));
    count(json::read_json<gp::GenericRepeatedColorContractionBlockManifest>(doc));
    count(json::read_json<std::optional<gp::GenericColorContractionManifest>>(doc));
    count(json::read_json<std::optional<gp::LcTopologyReplayManifest>>(doc));
    count(json::read_json<gp::GenericCurrentSlotManifest>(doc));
    // The canonical entry point is a second way into the same record, so the source IR is read
    // twice: through read_json above and directly here.
    count(gp::GenericSourceIrManifest::deserialize_canonical_ir(doc));
    return accepted;
}

// There are 6 seeds. Each is read whole, then as 400 mutants, then at every shorter length, and
// each document goes to all 11 readers, so a seed meant for one record type also drives the
// refusals of the others.
TEST(GenericPlanReaders, SurviveByteMutations) {
    const std::vector<std::string> seeds = {
        kSourceIr,
        kPropagator,
        R"({"component_count": 2, "component_group_ids": [0, 1, 2, 3], "entries": [[0, 1, [1, 0], ["1", "2", "0", "1"], 2]],)"
        R"( "factorized_block": {"cosets": [[0, 1, 2, 3]], "kind": "klein-four-walsh"}})",
        R"({"supported": true, "group_count": 2, "entries": [[0, 1, [0.5, 0]]], "repeated_block": null})",
        R"({"enabled": true, "groups": [[0, 0, [0, 1], {"status": "proven"}, [{"sector_id": 1, "label_permutation": [[1, 2], [2, 1]]}]]]})",
        R"({"current_id": 0, "component_start": 0, "component_stop": 4, "dimension": 4, "is_source": true, "particle_id": 1,)"
        R"( "external_mask": 1, "helicity_ancestry": {"a": [1, {"b": null}]}, "chirality": 0, "momentum_mask": 1, "auxiliary_kind": null})",
    };
    // Edits draw on bytes that matter to a JSON reader: brackets, quotes, separators, parts of
    // numbers, letters found in literals and escapes, a control character, and 0xFF, which never
    // occurs in valid UTF-8.
    const std::string alphabet = "{}[]\",:0-1e.n\\ tu\x01\xff";
    // The fixed start gives the same mutants on each run, so a failure can be reproduced. It must
    // not be zero: shifts and exclusive-ors of zero stay zero, and next would then return zero for
    // ever.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::size_t accepted = 0;
    std::size_t documents = 0;
    for (const std::string& seed : seeds) {
        accepted += read_everything(seed);
        for (int round = 0; round < 400; ++round) {
            std::string doc = seed;
            // The remainder is 0, 1 or 2, so a mutant gets one to three edits.
            const int edits = 1 + static_cast<int>(next() % 3);
            // Erasures can shrink the document, and the emptiness test has to come before each
            // edit because the position is taken modulo the size, which must not be zero.
            for (int e = 0; e < edits && !doc.empty(); ++e) {
                const std::size_t at = next() % doc.size();
                // The character is drawn even when the edit turns out to be an erasure, so each
                // edit uses three draws. Changing that shifts the sequence and with it all later
                // mutants.
                const char c = alphabet[next() % alphabet.size()];
                switch (next() % 3) {
                    case 0: doc.erase(at, 1); break;
                    // The insertion goes before an existing byte, so this edit never appends at
                    // the very end.
                    case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                    default: doc[at] = c; break;
                }
            }
            accepted += read_everything(doc);
            ++documents;
        }
        // Every prefix: documents cut short anywhere.
        for (std::size_t n = 0; n < seed.size(); ++n) accepted += read_everything(std::string_view(seed).substr(0, n));
    }
    // The unmutated seeds are read; nothing more is asserted of the mutants
    // than that reading them returns.
    EXPECT_GE(accepted, seeds.size());
    // Only mutants are counted here, 6 * 400 = 2400; whole seeds and prefixes are left out. The
    // check guards against a loop that ends early.
    EXPECT_EQ(documents, seeds.size() * 400);
}

TEST(GenericPlanReaders, DeepNestingInRawMembersStopsAtTheBudget) {
    // Opening and closing brackets balance, so depth is the only thing that varies: depth 2 gives
    // {"helicity_ancestry": [[]]}. The other members are left out on purpose of the check below,
    // which needs a later error to tell that the nesting was passed.
    auto slot_with_ancestry = [](int depth) {
        return R"({"helicity_ancestry": )" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    // The record's own object takes one level of the budget.
    auto ok = json::read_json<gp::GenericCurrentSlotManifest>(slot_with_ancestry(126));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message, "missing field `current_id`");
    auto deep = json::read_json<gp::GenericCurrentSlotManifest>(slot_with_ancestry(127));
    ASSERT_FALSE(deep);
    // The text before the brackets is 22 characters long, so the 127th bracket stands at column 22
    // + 127 = 149. With the object that bracket opens level 128, and the error is raised there,
    // not at the end of the document.
    EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 149");
}

// Checks one record declaration, found through its type tag, and adds its name to seen for the
// caller's duplicate check. The checks are EXPECTs, so one bad record does not hide the next, and
// the trace puts the record's name on each failure.
template <class R>
void expect_listed(std::vector<std::string>& seen) {
    const auto& record = json_record(json::Tag<R>{});
    const std::string name(record.name());
    seen.push_back(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(record.expected(), corvesta::expected_struct_text(name));
    // The text for the array form also depends on the number of members, which comes from the
    // declaration's key list; adding a member changes this text without any edit here.
    EXPECT_EQ(record.positional_expected(), corvesta::expected_positional_struct_text(name, record.keys().size()));
    const auto& names = corvesta::kJsonRecordNames;
    EXPECT_NE(std::find(std::begin(names), std::end(names), name), std::end(names));
}

// The readers build their expected-type texts from the record declarations;
// every record declared here is one the system's vocabulary lists.
TEST(GenericPlanReaders, RecordNamesAreTheListedVocabulary) {
    std::vector<std::string> seen;
    expect_listed<gp::GenericExternalParticleManifest>(seen);
    expect_listed<gp::GenericRuntimeParticleManifest>(seen);
    expect_listed<gp::GenericRuntimeModelParameterManifest>(seen);
    expect_listed<gp::GenericParameterLayoutManifest>(seen);
    expect_listed<gp::GenericCurrentStorageManifest>(seen);
    expect_listed<gp::GenericCurrentSlotManifest>(seen);
    expect_listed<gp::GenericSlotRefManifest>(seen);
    expect_listed<gp::GenericValueStorageManifest>(seen);
    expect_listed<gp::GenericValueSlotManifest>(seen);
    expect_listed<gp::GenericValueSlotRefManifest>(seen);
    expect_listed<gp::GenericPropagatorIrManifest>(seen);
    expect_listed<gp::GenericParticleIdentityIrManifest>(seen);
    expect_listed<gp::GenericSourceIrManifest>(seen);
    expect_listed<gp::GenericSourceStateIrManifest>(seen);
    expect_listed<gp::GenericCrossingIrManifest>(seen);
    expect_listed<gp::GenericSourceFillManifest>(seen);
    expect_listed<gp::GenericSourceRecordManifest>(seen);
    expect_listed<gp::GenericStageInputComponentManifest>(seen);
    expect_listed<gp::GenericStageOutputSlotManifest>(seen);
    expect_listed<gp::GenericMomentumSlotManifest>(seen);
    expect_listed<gp::GenericStageManifest>(seen);
    expect_listed<gp::GenericInteractionManifest>(seen);
    expect_listed<gp::GenericInteractionMomentumSlotsManifest>(seen);
    expect_listed<gp::GenericLoweringManifest>(seen);
    expect_listed<gp::GenericAmplitudeStageManifest>(seen);
    expect_listed<gp::GenericAmplitudeRootManifest>(seen);
    expect_listed<gp::GenericContractionIrManifest>(seen);
    expect_listed<gp::GenericColorContractionManifest>(seen);
    expect_listed<gp::GenericColorContractionEntryManifest>(seen);
    expect_listed<gp::GenericRepeatedColorContractionBlockManifest>(seen);
    expect_listed<gp::GenericRepeatedColorContractionEntryManifest>(seen);
    expect_listed<gp::GenericColorTopologyReplayAmplitudeManifest>(seen);
    expect_listed<gp::GenericColorTopologyReplayPhysicalGroupManifest>(seen);
    expect_listed<gp::GenericColorTopologyReplayMappingManifest>(seen);
    expect_listed<gp::GenericColorTopologyReplayGroupRouteManifest>(seen);
    expect_listed<gp::LcTopologyReplayLabelPermutationManifest>(seen);
    expect_listed<gp::LcTopologyReplayManifest>(seen);
    expect_listed<gp::ColorTopologyReplayManifest>(seen);
    expect_listed<gp::LcTopologyReplayGroupManifest>(seen);
    expect_listed<gp::LcTopologyReplayProofManifest>(seen);
    expect_listed<gp::LcTopologyReplaySectorPermutationManifest>(seen);
    // adjacent_find compares neighbours only, so the sort must come first. A repeated name means
    // that two types declare the same name or that one type stands in the list twice.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

    const auto& variants = corvesta::kJsonStructVariants;
    for (const char* v : {"KleinFourWalsh", "ElementaryAbelianWalsh"}) {
        const bool listed =
            std::any_of(std::begin(variants), std::end(variants), [v](const corvesta::StructVariantName& n) {
                // Both parts have to match, so a variant of the same name under another
                // enumeration does not count.
                return n.enumeration == "GenericFactorizedColorContractionBlockManifest" && n.variant == v;
            });
        EXPECT_TRUE(listed) << v;
    }
}

}  // namespace
}  // namespace plan_test

namespace plan_test {
namespace {

// Records compare member by member (the loaders compare repeated data, such
// as a source record's applied crossing with its source IR's crossing).
TEST(GenericPlanReaders, ObjectAndArrayFormsGiveEqualRecords) {
    auto object_ir = json::read_json<gp::GenericSourceIrManifest>(kSourceIr);
    auto array_ir = json::read_json<gp::GenericSourceIrManifest>(positional(kSourceIr));
    ASSERT_TRUE(object_ir && array_ir);
    EXPECT_EQ(*object_ir, *array_ir);
    // Only the form of the spin state changes: helicity and chirality stay as in kSourceIr, and
    // the list [1] holds the same number as the integer 1.
    auto other = json::read_json<gp::GenericSourceIrManifest>(
        with_member(kSourceIr, "states", R"([{"helicity": 1, "chirality": 0, "spin_state": [1]}])"));
    ASSERT_TRUE(other);
    EXPECT_NE(*object_ir, *other);  // integer and structured spin states differ

    const std::string block = R"({"component_count": 2, "component_group_ids": [0, 1, 2, 3], "entries": [],)"
                              R"( "factorized_block": {"cosets": [[0, 1, 2, 3]], "kind": "klein-four-walsh"}})";
    auto object_block = json::read_json<gp::GenericRepeatedColorContractionBlockManifest>(block);
    // In the array form the kind comes first and the variant's own members follow it, whatever the
    // key order in the object, where cosets stands before kind.
    auto array_block = json::read_json<gp::GenericRepeatedColorContractionBlockManifest>(
        R"([2, [0, 1, 2, 3], [], ["klein-four-walsh", [[0, 1, 2, 3]]]])");
    ASSERT_TRUE(object_block && array_block);
    EXPECT_EQ(*object_block, *array_block);
    // This variant has one more member, the 2 ahead of the cosets. The cosets and the outer
    // members equal those of the first block, so the inequality below comes from the factorized
    // block alone.
    auto abelian = json::read_json<gp::GenericRepeatedColorContractionBlockManifest>(
        R"([2, [0, 1, 2, 3], [], ["elementary-abelian-walsh", 2, [[0, 1, 2, 3]]]])");
    ASSERT_TRUE(abelian);
    EXPECT_NE(*object_block, *abelian);
}

}  // namespace
}  // namespace plan_test
