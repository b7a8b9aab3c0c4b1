// The seed's source states as source dispatch domains: one domain per
// source template, a state's spin state its key, and the refusals of a seed
// that does not belong to the catalogue or maps one key twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/on_the_fly_load/on_the_fly_sources.hpp"

namespace corvesta::on_the_fly_load {
namespace {

using on_the_fly::SourceState;
using on_the_fly::SourceWavefunctionFamily;

// Spin state and helicity are separate arguments because they end up in different places: the spin
// state becomes the dispatch key, the helicity part of the semantics stored under it.
SourceState state(std::uint32_t source_template, std::int32_t spin, std::int32_t helicity) {
    SourceState s;
    s.source_template_id = source_template;
    s.spin_state = spin;
    s.source_helicity = helicity;
    s.public_helicity = helicity;
    s.wavefunction_family = SourceWavefunctionFamily::Vector;
    s.orientation = on_the_fly::SourceOrientation::SelfConjugate;
    return s;
}

struct Fixture {
    on_the_fly::CompactProcessSeed seed;
    recurrence::RecurrenceTemplateCatalog templates;
    Fixture() {
        // The three first bytes differ, so a check that compared the wrong pair of digests would
        // refuse the fixture.
        seed.template_catalog_digest[0] = 1;
        seed.model_digest[0] = 2;
        seed.prepared_pack_digest[0] = 3;
        templates.summary.catalog_digest = seed.template_catalog_digest;
        templates.summary.compiled_model_digest = seed.model_digest;
        templates.summary.prepared_kernel_pack_digest = seed.prepared_pack_digest;
        // Valid source templates are 0 to 2 and valid mass slots 0 and 1; the refusal rows use 3
        // and 2, the first values past each end.
        templates.summary.source_count = 3;
        templates.summary.parameter_count = 2;
        // Two legs share template 2 (the same helicity): one entry.
        seed.source_anchors = {{0, 1, true, {}, false, {}, {state(0, -1, -1), state(1, 1, 1)}},
                               {1, 2, false, {}, false, {}, {state(2, 1, 1)}},
                               {2, 3, false, {}, false, {}, {state(2, 1, 1)}}};
    }
};

TEST(OnTheFlySourcesTest, StatesBecomeOneDomainPerSourceTemplate) {
    Fixture f;
    // Both states of template 2 get the same slot: they share a key, and the mass slot is part of
    // the semantics that have to agree under one key.
    f.seed.source_anchors[1].states[0].prepared_mass_parameter_slot = 1;
    f.seed.source_anchors[2].states[0].prepared_mass_parameter_slot = 1;
    const auto domains = build_on_the_fly_source_domains(f.seed, f.templates);
    ASSERT_TRUE(domains.has_value()) << domains.error().message;
    ASSERT_EQ(domains->size(), 3u);
    // Four states over templates 0, 1, 2 and 2 give three domains, the last with its two equal
    // states merged into one entry.
    for (std::size_t d = 0; d < 3; ++d) ASSERT_EQ((*domains)[d].size(), 1u) << d;
    // Template 0's state has spin state -1, held as the plain integer alternative of the key.
    EXPECT_EQ((*domains)[0][0].key.key, (std::variant<std::int32_t, RecurrenceReadySourceKeyV1::Union>(-1)));
    const SourceSemantics& shared = (*domains)[2][0].semantics;
    EXPECT_EQ(shared.mass_slot, std::optional<std::uint32_t>(1));
    EXPECT_EQ(shared.helicity, 1);
    EXPECT_EQ(shared.identity, 2);
    EXPECT_EQ(shared.spin_class, SourceSpinClass::Vector);
}

TEST(OnTheFlySourcesTest, SeedsThatDoNotFitTheirTemplatesAreRefused) {
    struct Case {
        const char* name;
        void (*edit)(Fixture&);
        const char* message;
    };
    // In the last row legs 1 and 2 still share template 2 and spin state 1, so a chirality set on
    // one of them alone gives that key two meanings.
    const std::vector<Case> cases = {
        {"another catalogue", [](Fixture& f) { f.templates.summary.compiled_model_digest[0] = 9; },
         "on-the-fly source seed does not belong to the authenticated recurrence templates"},
        {"source template beyond the catalogue",
         [](Fixture& f) { f.seed.source_anchors[0].states[1].source_template_id = 3; },
         "on-the-fly source or mass-parameter slot is outside its authenticated template domain"},
        {"mass slot beyond the parameters",
         [](Fixture& f) { f.seed.source_anchors[0].states[0].prepared_mass_parameter_slot = 2; },
         "on-the-fly source or mass-parameter slot is outside its authenticated template domain"},
        {"one key, two chiralities", [](Fixture& f) { f.seed.source_anchors[2].states[0].chirality = 1; },
         "recurrence source domain maps one dispatch key to different SourceIR semantics"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.edit(f);
        const auto domains = build_on_the_fly_source_domains(f.seed, f.templates);
        ASSERT_FALSE(domains.has_value());
        EXPECT_EQ(domains.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(domains.error().message, c.message);
    }
}

TEST(OnTheFlySourcesTest, DispatchDomainsNeedASourceExecutor) {
    Fixture f;
    const SourceDomainTable domains = *build_on_the_fly_source_domains(f.seed, f.templates);
    // Of the two lists only this one holds role 0, and only this one is accepted together with
    // domains.
    const std::vector<std::uint16_t> with_source = {1, 0, kUnprovidedExecutorRole};
    const std::vector<std::uint16_t> without = {1, 2, 3};

    const auto bound = prepare_source_dispatch_domains(with_source, domains);
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    EXPECT_EQ(*bound, std::optional<SourceDomainTable>(domains));
    // No source executor and no domains is a valid pairing: the call succeeds with an empty
    // optional. Domains without an executor are refused below, not dropped.
    const auto none = prepare_source_dispatch_domains(without, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    const auto refused = prepare_source_dispatch_domains(without, domains);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(refused.error().message, "source domains were supplied to a prepared catalog without source executors");
    // The dispatch tables' own checks: a vector of helicity 2 is no state.
    f.seed.source_anchors[0].states[0].source_helicity = 2;
    // Building the domains lets helicity 2 through; the refusal comes from preparing the dispatch.
    // The spin state, and so the key, stays -1.
    const auto impossible =
        prepare_source_dispatch_domains(with_source, *build_on_the_fly_source_domains(f.seed, f.templates));
    ASSERT_FALSE(impossible.has_value());
    EXPECT_EQ(impossible.error().message, "direct recurrence vector source helicity must be -1, 0, or +1");
}

}  // namespace
}  // namespace corvesta::on_the_fly_load
