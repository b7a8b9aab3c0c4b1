// Diagnostic forms of the physics records.
#include <gtest/gtest.h>

#include "core/physics/diagnostics.hpp"
#include "physics_fixtures.hpp"

namespace corvesta::physics {
namespace {

// Compares rendered strings with literal text, so the order of fields, the quoting and the
// trailing .0 on whole floating-point numbers such as coefficient: 1.0 are all part of what is
// pinned. Enum values print as bare names, strings in double quotes.
TEST(PhysicsDiagnostics, RenderRecordsWithTheirTypeFieldAndVariantNames) {
    const ProcessPhysics gg = testing::fixture_physics("gg_gg.json");
    EXPECT_EQ(diagnostic(gg.coverage),
              "Coverage { helicities: \"complete\", color: \"complete\", color_kind: \"physical-lc-flows\", "
              "structural_zero_helicity_count: 10 }");
    EXPECT_EQ(diagnostic(gg.external_particles[3]),
              "ExternalParticle { index: 3, label: 4, particle: \"g\", pdg: 21, role: Final, momentum_slot: 3, "
              "momentum_components: [\"E\", \"px\", \"py\", \"pz\"] }");
    EXPECT_EQ(diagnostic(gg.helicities[3]),
              "Helicity { id: \"hmmpp\", index: 3, values: [-1, -1, 1, 1], computed: true, structural_zero: false, "
              "representative_id: \"hmmpp\", coefficient: 1.0 }");
    // A variant prints the alternative's name around the record's own type name, which is why the
    // two flow names nest here. ContractedColor appears twice below for the same reason.
    EXPECT_EQ(diagnostic(gg.color_components[1]),
              "LcFlow(LcColorFlow { id: \"f1243\", index: 1, word: [1, 2, 4, 3], computed: false, representative_id: "
              "\"f1234\", coefficient: 1.0 })");
    EXPECT_EQ(diagnostic(ColorComponent(ContractedColor{"c", 0, "all"})),
              "ContractedColor(ContractedColor { id: \"c\", index: 0, description: \"all\" })");
    EXPECT_EQ(
        diagnostic(gg.model_parameters),
        "[ModelParameter { name: \"aS\", kind: Coupling, default_real: 0.118, default_imaginary: 0.0, mutable: true }, "
        "ModelParameter { name: \"MU_R\", kind: External, default_real: 91.188, default_imaginary: 0.0, mutable: true }]");
    EXPECT_EQ(diagnostic(gg.selectors),
              "SelectorCapabilities { helicity: true, color_flow: true, contracted_color: false }");
    EXPECT_EQ(diagnostic(Reduction{ReductionKind::ContractedColor, {}}),
              "Reduction { kind: ContractedColor, groups: [] }");

    const ProcessPhysics ee = testing::fixture_physics("ee_mumu.json");
    const std::string text = diagnostic(ee);
    // Searching backwards from position 0 can match at the start alone, so a result of 0 makes
    // this a prefix check that leaves the rest of the long text open.
    EXPECT_EQ(text.rfind("ProcessPhysics { schema_version: 1, kind: \"pyvorantel-resolved-physics\", process_id: "
                         "\"ee_mumu\", process: \"e+ e- > mu+ mu-\", color_accuracy: Full, ",
                         0),
              0u);
    // Inside extension strings the quotes and the tab come out escaped, while the solidus and the
    // two UTF-8 bytes pass through unchanged. The closing braces in the pattern pin extensions as
    // the last field.
    EXPECT_NE(
        text.find("extensions: {\"generator\": Object {\"name\": String(\"pyvorantel\"), \"options\": Object "
                  "{\"sde\": Number(1), \"zero_width\": Bool(false)}, \"version\": String(\"1.0.0\")}, \"notes\": "
                  "String(\"Z/gamma s-channel; text with \\\"quotes\\\", a tab\\t, a solidus / and \xc3\xa9\")} }"),
        std::string::npos)
        << text;
}

}  // namespace
}  // namespace corvesta::physics
