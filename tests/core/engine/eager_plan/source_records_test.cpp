// Eager source records rebuilt from the canonical IR: the record of an
// outgoing electron, and the refusal of every disagreeing copy of a fact,
// with the source-parameter cursor left where it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/engine/eager_plan/source_records.hpp"
#include "core/engine/helicity_lane/source_resolution.hpp"

namespace corvesta::eager_plan {
namespace {

// Each test hands a plan, a source row and a context of per-current columns to
// build_eager_source_record, which cross-checks the row against the particle and crossing
// documents held as JSON in the plan's catalog. The fixture is one four-component electron on
// which every copy of a fact agrees, so a single edit to it is enough to cause a refusal. The
// first test follows the accepted record through to the helicity-lane resolver. The second runs a
// table of edits and compares the error kind, the full message and the cursor after each one.
const std::string kElectronIr =
    R"({"identity": {"canonical_id": "e-", "species_id": "electron", "anti_canonical_id": "e+", "display_name": "e-",)"
    R"( "anti_display_name": "e+", "pdg_label": 11, "anti_pdg_label": -11, "orientation": "particle",)"
    R"( "self_conjugate": false}, "statistics": "fermion", "wavefunction_family": "fermion", "component_dimension": 4,)"
    R"( "states": [{"helicity": -1, "chirality": 0, "spin_state": -1}, {"helicity": 1, "chirality": 0, "spin_state": 1}],)"
    R"( "crossing": {"momentum_transform": "identity", "helicity_factor": 1, "chirality_factor": 1,)"
    R"( "spin_state_factor": 1, "phase": [1.0, 0.0]}, "basis": "dirac", "mass_parameter": null, "width_parameter": null})";
// Exactly 124 characters long, which the trailing comma case relies on: the comma appended there
// sits at column 125, the position its expected message names. Reformatting this text changes that
// number.
const std::string kIdentityCrossing =
    R"({"momentum_transform": "identity", "helicity_factor": 1, "chirality_factor": 1, "spin_state_factor": 1,)"
    R"( "phase": [1.0, 0.0]})";

// Holds the same facts twice, once in the plan with its JSON and once in the per-current columns
// and the particle list. A new default has to be changed in both places, or the accepted case
// starts to fail.
struct Fixture {
    EagerPlanV3 plan;
    std::vector<physics::ExternalParticle> particles;
    // These columns are indexed by current id and have one entry because the plan has one current.
    // The helicity 1 and chirality 0 repeat declared state 1 of the electron JSON under the
    // identity crossing.
    std::vector<std::int32_t> particle_id{11}, helicity{1}, chirality{0};
    std::vector<std::uint32_t> leg{0}, spin_sequence{0}, ancestry{0};
    // The two ones are the crossing IR id, which selects the second catalog entry, and the
    // declared state index, which selects the state of helicity 1. The zeros point at the first
    // row of their tables.
    EagerPlanSourceRow row{0, 0, 0, 0, 0, 0, 1, 0, 1};

    Fixture() {
        plan.currents = {{0, 0, 4, 0, 1}};
        plan.values = {{0, 0, 0, 4, EagerValueSlotKind::Source}};
        plan.canonical_ir_catalog = {kElectronIr, kIdentityCrossing};
        // Repeats the phase [1.0, 0.0] of the crossing JSON as a real and an imaginary part; the
        // two copies have to agree down to the sign of zero.
        plan.exact_factors = {{0, 1.0, 0.0, 0, 0, kEagerAbsentId, kEagerAbsentId}};
        // A range is a start and a count, so this is the one-element sequence [1], the retained
        // copy of spin state 1.
        plan.i32_sequence_ranges = {{0, 1}};
        plan.i32_sequence_values = {1};
        // Legs 0 and 64: the ancestry 2^64 + 1.
        plan.bitset_ranges = {{0, 2}};
        plan.bitset_words = {1, 1};
        physics::ExternalParticle e;
        e.index = 0;
        e.label = 1;
        e.pdg = 11;
        e.role = physics::ParticleRole::Final;
        e.momentum_slot = 0;
        particles = {e};
    }
    EagerSourceRecordContext context() const {
        EagerSourceRecordContext c;
        // The context points into this fixture, so the fixture must outlive it. Take the context
        // after any edit to the columns or particles, as the refusal loop does.
        c.plan = &plan;
        c.external_particles = particles;
        c.color_accuracy = "full";
        c.currents = {particle_id, leg, helicity, chirality, spin_sequence, ancestry};
        return c;
    }
};

TEST(EagerSourceRecords, OutgoingElectron) {
    const Fixture f;
    auto ctx = f.context();
    ctx.source_parameter_cursor = 8;
    const auto r = build_eager_source_record(0, f.row, ctx);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->leg_label, 1u);
    EXPECT_EQ(r->side, "final");
    EXPECT_EQ(r->crossing, "identity");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array{r->physical_pdg, r->outgoing_pdg, r->particle_id, r->anti_particle_id}),
              (std::array{11, 11, 11, -11}));
    EXPECT_EQ(r->source_helicity, 1);
    EXPECT_EQ(json::to_json(r->spin_state), "1");
    // Word 1 of the bitset carries weight 2^64, so the sum no longer fits in 64 bits and is
    // expected as a quoted decimal string.
    EXPECT_EQ(json::to_json(r->helicity_ancestry), "\"18446744073709551617\"");
    EXPECT_EQ(json::to_json(r->color_state), R"({"accuracy":"full"})");
    // The record claims one parameter per component: from cursor 8, four components give the
    // half-open range 8 to 12, and the cursor moves on to 12 for the next source.
    EXPECT_EQ((std::array{r->source_parameter_start, r->source_parameter_stop}), (std::array<std::uint64_t, 2>{8, 12}));
    EXPECT_EQ(ctx.source_parameter_cursor, 12u);
    EXPECT_EQ(r->value_slot.variant, "source");
    // The record names its leg from 1, as the source fill expects.
    const physics::GenericSourceState state{1, 0, std::int32_t{1}};
    // Feeds the record to its consumer with the matching state, helicity 1, chirality 0 and spin
    // 1. Label 1 has to come back as leg 0.
    const auto resolved = helicity_lane::resolve_generic_external_source(*r, state, 1, {}, 4);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    EXPECT_EQ(resolved->leg, 0u);
}

TEST(EagerSourceRecords, Refusals) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> mutate;
        CorvestaErrorKind kind;
        std::string message;
    };
    // Each edit breaks one agreement and leaves the others intact, so the expected message
    // identifies the check that fired. The first case needs a comparison that sees the sign of
    // zero, since -0.0 == 0.0 holds in ordinary floating-point arithmetic.
    const std::vector<Case> cases = {
        {"crossing factor -0.0 against 0.0", [](Fixture& f) { f.plan.exact_factors[0].imaginary = -0.0; },
         CorvestaErrorKind::Integrity, "eager source crossing factor disagrees with its IR"},
        {"disagreeing spin state", [](Fixture& f) { f.plan.i32_sequence_values = {-1}; }, CorvestaErrorKind::Integrity,
         "eager source spin state disagrees with retained metadata"},
        {"spin state [1, 1] against 1",
         [](Fixture& f) {
             // Both elements equal the expected 1, so only the length differs: a two-element
             // sequence must not pass for the scalar.
             f.plan.i32_sequence_ranges = {{0, 2}};
             f.plan.i32_sequence_values = {1, 1};
         },
         CorvestaErrorKind::Integrity, "eager source spin state disagrees with retained metadata"},
        {"initial state with the particle's own code",
         [](Fixture& f) { f.particles[0].role = physics::ParticleRole::Initial; }, CorvestaErrorKind::Integrity,
         "eager source metadata is internally inconsistent"},
        {"retained helicity", [](Fixture& f) { f.helicity = {-1}; }, CorvestaErrorKind::Integrity,
         "eager source metadata is internally inconsistent"},
        {"blank IR", [](Fixture& f) { f.plan.canonical_ir_catalog[0] = "   "; }, CorvestaErrorKind::Serialization,
         "could not parse eager source IR canonical IR 0: EOF while parsing a value at line 1 column 3"},
        {"trailing comma", [](Fixture& f) { f.plan.canonical_ir_catalog[1] = kIdentityCrossing + ","; },
         CorvestaErrorKind::Serialization,
         "could not parse eager source crossing IR canonical IR 1: trailing characters at line 1 column 125"},
        {"absent IR", [](Fixture& f) { f.row.crossing_ir_id = 5; }, CorvestaErrorKind::Integrity,
         "source crossing IR references absent canonical IR 5"},
        {"absent state", [](Fixture& f) { f.row.declared_state_index = 2; }, CorvestaErrorKind::Integrity,
         "eager source declared state is absent"},
        {"absent current", [](Fixture& f) { f.row.current_id = 1; }, CorvestaErrorKind::Integrity,
         "eager source current is absent"},
        {"final state with a crossing that flips the helicity",
         [](Fixture& f) {
             // The declared state moves along with the flipped factor so that the earlier
             // agreement checks still pass. State 0 has helicity -1, and -1 times -1 gives the
             // retained helicity 1; its spin -1 times 1 gives -1, which the sequence is set to.
             // What remains to refuse is a non-identity crossing on a final-state particle.
             f.plan.canonical_ir_catalog[1] =
                 R"({"momentum_transform": "identity", "helicity_factor": -1, "chirality_factor": 1,)"
                 R"( "spin_state_factor": 1, "phase": [1.0, 0.0]})";
             f.row.declared_state_index = 0;
             f.plan.i32_sequence_values = {-1};
         },
         CorvestaErrorKind::Artifact, "generic source 0 final-state applied crossing is not identity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.mutate(f);
        auto ctx = f.context();
        // A nonzero start tells an untouched cursor apart from one that was reset to zero.
        ctx.source_parameter_cursor = 3;
        const auto r = build_eager_source_record(0, f.row, ctx);
        // A failed ASSERT leaves the whole test, so later cases do not run; the trace above names
        // the case that stopped it.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(ctx.source_parameter_cursor, 3u);
    }
}

}  // namespace
}  // namespace corvesta::eager_plan
