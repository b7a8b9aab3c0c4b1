// The compact seed checked against the template catalogue a runtime holds,
// on the generator's QED and QCD catalogues and seeds: a matching pair is
// resolved with one coupling limit per model order; a seed of another
// catalogue, model or pack is refused before the catalogue is resolved; a
// coupling-limit list of the wrong length is refused even when every digest
// agrees; the catalogue's own refusal passes through unchanged.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/recurrence/on_the_fly/seed_identity.hpp"
#include "core/recurrence/on_the_fly/templates.hpp"
#include "tests/core/recurrence/on_the_fly/query_fixture.hpp"

namespace corvesta::on_the_fly {
namespace {

using test_fixture::load_process;
using test_fixture::ProcessInputs;

class CompactSeedIdentityTest : public test_fixture::EeAndGluonsTest {};

constexpr std::string_view kDifferentCatalog =
    "on-the-fly recurrence: compact seed belongs to a different model/template/prepared catalog";
constexpr std::string_view kCouplingDimension =
    "on-the-fly recurrence: compact coupling-limit dimension differs from the template catalog";

// The catalogue with its first coupling-order term naming a string it does
// not hold: resolving it fails, the digests still agree.
recurrence::RecurrenceTemplateCatalog with_absent_coupling_name(recurrence::RecurrenceTemplateCatalog catalog) {
    for (recurrence::RecurrenceTable& table : catalog.input.tables) {
        if (table.name != "coupling_order_terms") continue;
        for (recurrence::RecurrenceColumn& column : table.columns)
            if (column.name == "name_string_id")
                std::get<std::vector<std::uint32_t>>(column.values).at(0) = 0xFFFFFFFFu;
    }
    return catalog;
}

TEST_F(CompactSeedIdentityTest, AMatchingSeedResolvesItsCatalogue) {
    for (const ProcessInputs* p : {ee_, gg_}) {
        ASSERT_NE(p, nullptr);
        const auto resolved = check_compact_seed_identity(p->catalog, p->seed);
        ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
        EXPECT_FALSE(resolved->coupling_order_names.empty());
        EXPECT_EQ(resolved->coupling_order_names.size(), p->seed.coupling_limits.size());
        EXPECT_EQ(resolved->states.size(), p->catalog.summary.current_state_count);
    }
}

TEST_F(CompactSeedIdentityTest, RefusesASeedOfAnotherCatalogueBeforeResolvingIt) {
    ASSERT_NE(gg_, nullptr);
    // The broken catalogue shows the order: its own refusal would come
    // second, so a digest refusal proves nothing was resolved first.
    const recurrence::RecurrenceTemplateCatalog broken = with_absent_coupling_name(gg_->catalog);
    const struct {
        const char* name;
        Sha256Digest CompactProcessSeed::* digest;
    } cases[] = {{"catalogue", &CompactProcessSeed::template_catalog_digest},
                 {"model", &CompactProcessSeed::model_digest},
                 {"prepared pack", &CompactProcessSeed::prepared_pack_digest}};
    for (const auto& c : cases) {
        CompactProcessSeed seed = gg_->seed;
        (seed.*c.digest)[31] ^= 1;
        const recurrence::RecurrenceTemplateCatalog* const catalogs[] = {&gg_->catalog, &broken};
        for (const recurrence::RecurrenceTemplateCatalog* catalog : catalogs) {
            const auto refused = check_compact_seed_identity(*catalog, seed);
            ASSERT_FALSE(refused.has_value()) << c.name;
            EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity) << c.name;
            EXPECT_EQ(refused.error().message, kDifferentCatalog) << c.name;
        }
    }
    // Digests that agree reach the catalogue, whose refusal is returned as is.
    const auto unresolved = check_compact_seed_identity(broken, gg_->seed);
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_NE(unresolved.error().message, kDifferentCatalog);
    EXPECT_NE(unresolved.error().message, kCouplingDimension);
}

TEST_F(CompactSeedIdentityTest, RefusesCouplingLimitsOfTheWrongDimension) {
    for (const ProcessInputs* p : {ee_, gg_}) {
        ASSERT_NE(p, nullptr);
        ASSERT_FALSE(p->seed.coupling_limits.empty());
        CompactProcessSeed shorter = p->seed;
        shorter.coupling_limits.pop_back();
        CompactProcessSeed longer = p->seed;
        longer.coupling_limits.push_back(std::nullopt);
        for (const CompactProcessSeed* seed : {&shorter, &longer}) {
            const auto refused = check_compact_seed_identity(p->catalog, *seed);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(refused.error().message, kCouplingDimension);
        }
    }
}

// The process preparation checks the identity before it reads any template
// id of the seed: a seed of another pack is refused there, not later.
TEST_F(CompactSeedIdentityTest, TheProcessPreparationChecksTheIdentityFirst) {
    ASSERT_NE(gg_, nullptr);
    CompactProcessSeed seed = gg_->seed;
    seed.prepared_pack_digest[0] ^= 0x80;
    const auto refused = prepare_on_the_fly_grammar(gg_->catalog, seed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(refused.error().message, kDifferentCatalog);
    CompactProcessSeed shorter = gg_->seed;
    shorter.coupling_limits.pop_back();
    const auto short_refused = prepare_on_the_fly_grammar(gg_->catalog, shorter);
    ASSERT_FALSE(short_refused.has_value());
    EXPECT_EQ(short_refused.error().message, kCouplingDimension);
}

}  // namespace
}  // namespace corvesta::on_the_fly
