// The runtime metadata of an on-the-fly manifest: one sound record, and one
// mutation per rule, each refused with its kind and exact text; the first
// failing rule wins, so each mutation breaks exactly one rule.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/on_the_fly_manifest/on_the_fly_metadata.hpp"
#include "core/json/json.hpp"

namespace corvesta::on_the_fly_manifest {
namespace {

using Mutation = std::function<void(OnTheFlyRuntimeMetadata&)>;

// Signed particle codes of the four legs in execution order. The legs of the sound record are
// built from this list, and the same list is handed to the validator as the order to match, so a
// mutation of a leg is a disagreement with this constant.
const std::vector<std::int32_t> kPdgOrder = {-11, 11, -13, 13};
// Sixty-four lower-case hex digits, the form the identity digests must have. The same text with
// capital letters, or one digit shorter, is refused further down.
const std::string kDigest(64, 'a');

// Builds one runtime parameter whose kind is fixed to "coupling". With both optionals left out the
// row is a real parameter. A half of a complex one needs both: the shared runtime name and the
// word "real" or "imag". Giving just one of the two is a refused case below.
RecurrenceRuntimeParameter parameter(std::string name, std::uint32_t index, double value,
                                     std::optional<std::string> runtime_name = {},
                                     std::optional<std::string> component = {}) {
    return {std::move(name), "coupling", index, value, std::move(runtime_name), std::move(component)};
}

// Returns a fresh record by value, so a mutation in one case can't leak into the next. The tables
// refer to one another by position: the projection rows run parallel to the runtime parameters and
// point into the prepared defaults, so a mutation that drops a parameter must drop its projection
// row too if the record is to stay valid.
OnTheFlyRuntimeMetadata sound_metadata() {
    OnTheFlyRuntimeMetadata m;
    // One real parameter and one complex one (two rows sharing their ids).
    m.runtime_parameters = {parameter("aEWM1", 0, 132.5), parameter("g.real", 1, 0.5, "g", "real"),
                            parameter("g.imag", 2, -0.25, "g", "imag")};
    // Each entry is a real and an imaginary part, addressed by prepared parameter id. Entry 1 is
    // {0.5, -0.25}, which the two rows of g share out: component 0 must carry the default 0.5 and
    // component 1 the default -0.25.
    m.prepared_parameter_defaults = {{132.5, 0.0}, {0.5, -0.25}};
    // A row gives the runtime slot, the name, the parameter template id, the optional prepared
    // parameter id and the component. Slots count up from 0 without gaps. The two rows of g agree
    // in both ids and differ only in slot and component, which is what makes them one complex
    // parameter.
    m.parameter_projection = {{0, "aEWM1", 0, 0u, 0}, {1, "g", 1, 1u, 0}, {2, "g", 1, 1u, 1}};
    // Leg i carries public label i + 1, so the labels are 1 to 4, and the first two legs are the
    // initial ones. Initial legs must come before final ones.
    for (std::uint32_t i = 0; i < 4; ++i) m.external_legs.push_back({i, i + 1, kPdgOrder[i], kPdgOrder[i], i < 2});
    // Keyed by the outgoing code in strictly rising order. The comparison is signed, so -13 may
    // stand before 11, as an accepted case below shows.
    m.particle_masses = {{11, 0.0}, {13, 0.105}};
    // The accuracy here must match the one passed to the validator. The two empty optionals belong
    // together: setting just qcd_coupling_power makes the block invalid.
    m.normalization = {"lc", 1.0, 0.25, 1.0, 1.0, std::nullopt, std::nullopt, true, "local-vertex"};
    on_the_fly::OnTheFlyProcessSeedIdentityV1& id = m.process_seed_identity;
    id.abi = std::string(on_the_fly::kProcessSeedIdentityAbi);
    // The pointers lead into the identity inside m, so one loop fills all six digests of the
    // record that is returned. They may all be equal, because the validator looks at the form of
    // each and does not ask them to differ.
    for (std::string* d :
         {&id.process_digest, &id.compiled_model_digest, &id.recurrence_template_catalog_digest,
          &id.prepared_kernel_pack_digest, &id.recurrence_direct_template_catalog_digest, &id.semantic_digest})
        *d = kDigest;
    // Deliberately not the identity, yet dense: each of 0 to 3 appears once. The repeating case
    // turns it into {0, 0, 2, 3}, where 1 is lost.
    id.external_permutation = {1, 0, 2, 3};
    // Each source repeats the index, label and initial flag of the leg at the same position, and
    // is checked against it. Its states must have rising indices, here 0 then 1; the last case of
    // the table makes them 0 and 0.
    for (std::uint32_t i = 0; i < 4; ++i) id.external_sources.push_back({i, i + 1, i < 2, {{0, -1, {}}, {1, 1, {}}}});
    return m;
}

// A sound summary of a symmetric-group Fourier payload of rank 4 with one
// coset: group/channel numbers as the provenance check derives them.
RecurrenceColorContractionReference sound_fourier_contraction() {
    RecurrenceColorContractionReference r;
    r.abi = "pyvorantel-recurrence-color-contraction-v3";
    r.path = "on-the-fly-color.bin";
    r.size_bytes = 4096;
    // The two digests have to be equal as well as well formed, hence the shared assignment. A case
    // that changes only one of them is refused as inconsistent.
    r.sha256 = r.semantic_digest = std::string(64, 'b');
    r.color_accuracy = "full";
    r.storage = "convolution-kernels";
    r.includes_color_factor = true;
    // These counts are 24 = 4!, the order of the symmetric group of rank 4, taken once for the
    // single coset.
    r.group_count = r.active_sector_count = r.destination_count = 24;
    r.sector_count = 24;
    r.component_count = 1;
    // Rank 4 and one coset. The rank has an upper bound: a case below raises it to 11 and is
    // refused, although the factorization is still present.
    r.factorization = RecurrenceColorFactorizationReference{"symmetric-group-fourier", 4, 1};
    // L = 24 local groups, all covered (k = 1, |S4| = 24): no residual.
    const std::uint64_t kernel_entries = 1 * 24;
    // With one coset the kernel holds 1 * 24 = 24 entries, and the logical count is the same
    // number.
    r.entry_count = r.logical_entry_count = kernel_entries;
    // The numbers must agree with the summary above: rank 4, one coset and 24 groups, with the
    // zeros standing for the absent residual. The two products are 16 * 24 = 384 and 8 * 24 = 192,
    // so changing the rank or the coset count means working all of them out again.
    r.fft_provenance = RecurrenceColorFftProvenance{"symmetric-group-fourier",
                                                    4,
                                                    1,
                                                    24,
                                                    0,
                                                    0,
                                                    16 * kernel_entries,
                                                    8 * kernel_entries,
                                                    "corvesta.color-contraction.symmetric-group-fft.v1"};
    return r;
}

// One row of the table. The accuracy is the argument given to the validator and is separate from
// the one inside the record, so a case for another accuracy has to set both or it trips the
// normalization rule. An empty message marks an accepted record, and the kind is then ignored.
struct Case {
    const char* name;
    std::string color_accuracy;
    Mutation mutate;
    CorvestaErrorKind kind;
    std::string message;  // empty: accepted
};

// Runs the table against the validator. Because the first failing rule decides the result, the
// expected text also pins the order of the rules wherever a mutation breaks more than one.
TEST(OnTheFlyRuntimeMetadataTest, EachRuleRefusesWithItsKindAndText) {
    using K = CorvestaErrorKind;
    // Wraps a mutation so that it starts from a valid full-colour record: accuracy and companion
    // are put in place first, so the inner mutation may dereference color_contraction. The inner
    // function is captured by value because the wrapper outlives this call. A null one leaves the
    // valid record as it is, which gives the accepted Fourier case.
    const auto full = [](Mutation then) {
        return Mutation([then](OnTheFlyRuntimeMetadata& m) {
            m.normalization.color_accuracy = "full";
            m.color_contraction = sound_fourier_contraction();
            if (then) then(m);
        });
    };
    const std::string inconsistent = "on-the-fly color-contraction summary is inconsistent";
    // Rows are independent of each other, as each starts from a new record. K::Internal in the
    // accepted rows is only a filler. Names are ordered as plain strings, not by length: the
    // sequence a, b, ab is refused because "ab" sorts before "b".
    const std::vector<Case> cases = {
        {"sound", "lc", nullptr, K::Internal, ""},
        {"no parameters at all", "lc",
         [](auto& m) {
             // All three tables are emptied together. Removing runtime parameters alone would
             // leave projection rows that nothing covers, which is the coverage case below.
             m.runtime_parameters.clear();
             m.parameter_projection.clear();
             m.prepared_parameter_defaults.clear();
         },
         K::Internal, ""},
        {"non-finite prepared default", "lc", [](auto& m) { m.prepared_parameter_defaults[1][1] = NAN; }, K::Artifact,
         "on-the-fly prepared-parameter defaults must be finite complex-f64 values"},
        {"coverage", "lc", [](auto& m) { m.runtime_parameters.pop_back(); }, K::Integrity,
         "on-the-fly runtime parameters do not cover the parameter projection"},
        {"slot out of order", "lc", [](auto& m) { m.parameter_projection[1].runtime_slot = 2; }, K::Integrity,
         "on-the-fly parameter projection is outside its prepared-parameter domain"},
        {"template id outside", "lc", [](auto& m) { m.parameter_projection[0].parameter_template_id = 2; },
         K::Integrity, "on-the-fly parameter projection is outside its prepared-parameter domain"},
        {"first row imaginary", "lc", [](auto& m) { m.parameter_projection[0].component = 1; }, K::Artifact,
         "on-the-fly parameter projection must begin at component zero"},
        {"names a, b, ab out of order", "lc",
         [](auto& m) { m.parameter_projection = {{0, "a", 0, {}, 0}, {1, "b", 0, {}, 0}, {2, "ab", 0, {}, 0}}; },
         K::Artifact, "on-the-fly parameter projection is not in strict name/component order"},
        {"complex rows 1 then 0", "lc",
         [](auto& m) {
             // Row 1 now opens the name g with component 1. The refusal has the same text as for
             // row 0, so the rule holds at the start of each name and not just at the start of the
             // table.
             m.parameter_projection[1].component = 1;
             m.parameter_projection[2].component = 0;
         },
         K::Artifact, "on-the-fly parameter projection must begin at component zero"},
        {"complex rows with other template ids", "lc",
         [](auto& m) { m.parameter_projection[2].parameter_template_id = 0; }, K::Integrity,
         "on-the-fly complex parameter projection rows are inconsistent"},
        {"complex rows, one prepared id absent", "lc",
         [](auto& m) { m.parameter_projection[2].prepared_parameter_id.reset(); }, K::Integrity,
         "on-the-fly complex parameter projection rows are inconsistent"},
        {"parameter index", "lc", [](auto& m) { m.runtime_parameters[0].parameter_index = 1; }, K::Integrity,
         "on-the-fly runtime parameter identity/default is invalid"},
        {"infinite default", "lc", [](auto& m) { m.runtime_parameters[0].default_value = INFINITY; }, K::Integrity,
         "on-the-fly runtime parameter identity/default is invalid"},
        {"runtime name alone", "lc", [](auto& m) { m.runtime_parameters[1].complex_component.reset(); }, K::Artifact,
         "on-the-fly runtime_name and complex_component must appear together"},
        {"real parameter named otherwise", "lc", [](auto& m) { m.runtime_parameters[0].name = "aEWM2"; }, K::Integrity,
         "on-the-fly real runtime parameter disagrees with its projection"},
        {"complex word swapped", "lc", [](auto& m) { m.runtime_parameters[2].complex_component = "real"; },
         K::Integrity, "on-the-fly complex runtime parameter disagrees with its projection"},
        {"complex halves of two kinds", "lc", [](auto& m) { m.runtime_parameters[2].kind = "mass"; }, K::Integrity,
         "on-the-fly complex runtime parameter disagrees with its projection"},
        {"default differs from prepared", "lc", [](auto& m) { m.runtime_parameters[2].default_value = -0.5; },
         K::Integrity, "on-the-fly runtime parameter default disagrees with its prepared default"},
        {"signed zero equals zero", "lc",
         [](auto& m) {
             // Defaults are compared as numbers, and -0.0 == 0.0 in IEEE arithmetic. A comparison
             // of bit patterns would refuse this record.
             m.prepared_parameter_defaults[1][0] = -0.0;
             m.runtime_parameters[1].default_value = 0.0;
         },
         K::Internal, ""},
        // A real parameter cannot report or clear an imaginary part of its
        // prepared value; a complex one keeps it until an imaginary slot, if
        // it has one, sets it.
        {"imaginary part under a real parameter", "lc", [](auto& m) { m.prepared_parameter_defaults[0][1] = 1e-3; },
         K::Integrity, "on-the-fly runtime parameter default disagrees with its prepared default"},
        {"signed zero imaginary part under a real parameter", "lc",
         [](auto& m) { m.prepared_parameter_defaults[0][1] = -0.0; }, K::Internal, ""},
        {"complex parameter given by its real part only", "lc",
         [](auto& m) {
             // The imaginary row goes from both tables, so g has only its real slot while its
             // prepared value keeps the imaginary part -0.25. That is accepted, since g is still
             // marked as complex.
             m.runtime_parameters.pop_back();
             m.parameter_projection.pop_back();
         },
         K::Internal, ""},
        {"real parameter beside a complex one setting the same imaginary part", "lc",
         [](auto& m) {
             // Both aEWM1 and g now point at prepared entry 1, {0.5, -0.25}. The default has to
             // become 0.5 to match the real part. The imaginary part -0.25 is tolerated under the
             // real parameter because g uses the same entry and has a slot for it.
             m.parameter_projection[0].prepared_parameter_id = 1;
             m.runtime_parameters[0].default_value = 0.5;
         },
         K::Internal, ""},
        {"imaginary part under a real parameter beside a malformed complex part", "lc",
         [](auto& m) {
             // Two rules are broken here on purpose. Entry 0 becomes {132.5, 0.001}, and g points
             // at it too but has lost its complex_component. The expected text is that of the
             // default rule and not that of the missing pair, so a malformed complex row neither
             // excuses the imaginary part under aEWM1 nor gets reported before it.
             m.runtime_parameters.pop_back();
             m.parameter_projection.pop_back();
             m.prepared_parameter_defaults[0][1] = 1e-3;
             m.parameter_projection[1].prepared_parameter_id = 0;
             m.runtime_parameters[1].complex_component.reset();
         },
         K::Integrity, "on-the-fly runtime parameter default disagrees with its prepared default"},
        {"real parameter beside a complex one given by its real part only", "lc",
         [](auto& m) {
             // Joins the two accepted cases above: g has only its real row, and aEWM1 shares entry
             // 1 with it. No slot sets the imaginary part -0.25, yet the record passes, because a
             // well-formed complex parameter on the same entry is enough.
             m.runtime_parameters.pop_back();
             m.parameter_projection.pop_back();
             m.parameter_projection[0].prepared_parameter_id = 1;
             m.runtime_parameters[0].default_value = 0.5;
         },
         K::Internal, ""},
        {"leg count", "lc", [](auto& m) { m.external_legs.pop_back(); }, K::Integrity,
         "on-the-fly external legs do not match the execution PDG order"},
        {"repeated public label", "lc", [](auto& m) { m.external_legs[3].public_label = 3; }, K::Integrity,
         "on-the-fly external-leg order or identity is not canonical"},
        {"initial after final", "lc", [](auto& m) { m.external_legs[3].is_initial = true; }, K::Integrity,
         "on-the-fly external-leg order or identity is not canonical"},
        {"other pdg", "lc", [](auto& m) { m.external_legs[0].physical_pdg = 11; }, K::Integrity,
         "on-the-fly external-leg order or identity is not canonical"},
        {"same mass pdg twice", "lc", [](auto& m) { m.particle_masses[1].outgoing_pdg = 11; }, K::Artifact,
         "on-the-fly particle masses are not strictly ordered finite nonnegative values"},
        {"negative mass", "lc", [](auto& m) { m.particle_masses[1].mass = -1.0; }, K::Artifact,
         "on-the-fly particle masses are not strictly ordered finite nonnegative values"},
        {"negative zero mass", "lc", [](auto& m) { m.particle_masses[1].mass = -0.0; }, K::Internal, ""},
        {"mass order is signed", "lc", [](auto& m) { m.particle_masses = {{-13, 0.1}, {11, 0.0}}; }, K::Internal, ""},
        {"normalization accuracy", "lc", [](auto& m) { m.normalization.color_accuracy = "full"; }, K::Integrity,
         "on-the-fly normalization metadata is invalid"},
        {"one coupling power", "lc", [](auto& m) { m.normalization.qcd_coupling_power = 2; }, K::Integrity,
         "on-the-fly normalization metadata is invalid"},
        {"zero average factor", "lc", [](auto& m) { m.normalization.average_factor = 0.0; }, K::Integrity,
         "on-the-fly normalization metadata is invalid"},
        {"lc with companion", "lc", [](auto& m) { m.color_contraction = sound_fourier_contraction(); }, K::Integrity,
         "LC on-the-fly execution must not carry a color-contraction companion"},
        {"full without companion", "full", [](auto& m) { m.normalization.color_accuracy = "full"; }, K::Integrity,
         "NLC/full on-the-fly execution requires a color-contraction companion"},
        {"upper-case accuracy", "NLC", [](auto& m) { m.normalization.color_accuracy = "NLC"; }, K::Compatibility,
         "unsupported on-the-fly color accuracy"},
        {"full with fourier companion", "full", full(nullptr), K::Internal, ""},
        {"companion path", "full", full([](auto& m) { m.color_contraction->path = "color.bin"; }), K::Compatibility,
         "unsupported on-the-fly color-contraction payload contract"},
        {"companion digests differ", "full",
         full([](auto& m) { m.color_contraction->semantic_digest = std::string(64, 'c'); }), K::Integrity,
         inconsistent},
        {"companion upper-case digest", "full", full([](auto& m) {
             // Both digests change together, so they are still equal and the refusal comes from
             // the capital letters alone.
             m.color_contraction->sha256 = m.color_contraction->semantic_digest = std::string(64, 'B');
         }),
         K::Integrity, inconsistent},
        {"companion of another accuracy", "full", full([](auto& m) { m.color_contraction->color_accuracy = "nlc"; }),
         K::Integrity, inconsistent},
        {"convolution without factorization", "full", full([](auto& m) { m.color_contraction->factorization.reset(); }),
         K::Integrity, "on-the-fly convolution-kernel storage requires symmetric-group Fourier factorization"},
        {"expanded with provenance", "full", full([](auto& m) {
             // The storage has to change along with the factorization. With "convolution-kernels"
             // left in place, the missing factorization would be refused first, as in the case
             // before, and the leftover provenance would not be reached.
             m.color_contraction->factorization.reset();
             m.color_contraction->storage = "expanded";
         }),
         K::Integrity, "on-the-fly non-FFT color summary carries FFT provenance"},
        {"expanded without provenance", "full", full([](auto& m) {
             // Expanded storage is valid only when factorization and provenance are both gone; the
             // case above shows what happens when the provenance stays.
             m.color_contraction->factorization.reset();
             m.color_contraction->fft_provenance.reset();
             m.color_contraction->storage = "expanded";
         }),
         K::Internal, ""},
        {"fourier without provenance", "full", full([](auto& m) { m.color_contraction->fft_provenance.reset(); }),
         K::Integrity, "on-the-fly symmetric-group Fourier summary is missing FFT provenance"},
        {"fourier of rank 11", "full", full([](auto& m) { m.color_contraction->factorization->rank = 11; }),
         K::Integrity, "on-the-fly convolution-kernel storage requires symmetric-group Fourier factorization"},
        {"identity abi", "lc", [](auto& m) { m.process_seed_identity.abi += "x"; }, K::Compatibility,
         "unsupported on-the-fly process-seed identity ABI; regenerate the artifact"},
        {"identity digest upper case", "lc",
         [](auto& m) { m.process_seed_identity.semantic_digest = std::string(64, 'A'); }, K::Integrity,
         "on-the-fly process-seed identity contains an invalid SHA-256"},
        {"identity digest of 63", "lc", [](auto& m) { m.process_seed_identity.process_digest.pop_back(); },
         K::Integrity, "on-the-fly process-seed identity contains an invalid SHA-256"},
        {"identity domain", "lc", [](auto& m) { m.process_seed_identity.external_permutation.pop_back(); },
         K::Integrity, "on-the-fly process-seed identity has the wrong external domain"},
        {"identity permutation repeats", "lc", [](auto& m) { m.process_seed_identity.external_permutation[0] = 0; },
         K::Integrity, "on-the-fly process-seed identity permutation is not dense"},
        {"identity sources swapped", "lc",
         [](auto& m) {
             // Both sources are final and have the same states, so only index and label are now
             // out of place. The refusal shows that sources are matched to legs by position and
             // not looked up by label.
             std::swap(m.process_seed_identity.external_sources[2], m.process_seed_identity.external_sources[3]);
         },
         K::Integrity, "on-the-fly process-seed source identity disagrees with external legs"},
        {"identity states not increasing", "lc",
         [](auto& m) { m.process_seed_identity.external_sources[1].states[1].state_index = 0; }, K::Integrity,
         "on-the-fly process-seed source identity disagrees with external legs"},
    };
    for (const Case& c : cases) {
        // Adds the case name to any failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        OnTheFlyRuntimeMetadata m = sound_metadata();
        // The null check matters: calling an empty std::function throws std::bad_function_call.
        if (c.mutate) c.mutate(m);
        const Status s = validate_on_the_fly_runtime_metadata(m, kPdgOrder, c.color_accuracy);
        if (c.message.empty()) {
            // The streamed error text is evaluated only when the expectation fails, so error() is
            // not called on a status that holds success.
            EXPECT_TRUE(s.has_value()) << s.error().message;
            continue;
        }
        // A fatal check, because the next lines read error(), which may be called only on a failed
        // status. It ends the whole test, so later rows don't run after such a failure.
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, c.kind);
        EXPECT_EQ(s.error().message, c.message);
    }
}

// Covers the reader alone, which turns a JSON value into the record and checks its shape. The
// content rules belong to the validator: the digests "x" and the empty tables in this text are
// read without complaint.
TEST(OnTheFlyRuntimeMetadataTest, ReaderTakesAnAbsentOrNullCompanionAsNoneAndRefusesStrangers) {
    const std::string identity = std::string(R"({"abi":"pyvorantel-on-the-fly-process-seed-identity-v1",)") +
                                 R"("process_digest":"x","compiled_model_digest":"x",)" +
                                 R"("recurrence_template_catalog_digest":"x","prepared_kernel_pack_digest":"x",)" +
                                 R"("recurrence_direct_template_catalog_digest":"x","semantic_digest":"x",)" +
                                 R"("external_permutation":[],"external_sources":[]})";
    // The members are written without the outer braces, so a case can add one more member before
    // it closes the object. The prepared default mixes an integer and a fraction to show that both
    // are read as doubles.
    const std::string body = R"("runtime_parameters":[],"prepared_parameter_defaults":[[1,2.5]],)"
                             R"("parameter_projection":[],"external_legs":[],"particle_masses":[],)"
                             R"("normalization":{"color_accuracy":"lc","color_factor":1,"average_factor":1,)"
                             R"("identical_factor":1,"global_coupling_factor":1,)"
                             R"("couplings_in_stage_evaluators":true,)"
                             R"("coupling_policy":"p"},"process_seed_identity":)" +
                             identity;
    // The message is compared as a prefix, so whatever the parser appends after the field name is
    // not fixed by this test.
    struct ReadCase {
        const char* name;
        std::string text;
        std::string message_start;  // empty: accepted without companion
    };
    const std::vector<ReadCase> cases = {
        {"absent companion", "{" + body + "}", ""},
        {"null companion", "{" + body + R"(,"color_contraction":null})", ""},
        {"extra member", "{" + body + R"(,"surplus":1})",
         "could not parse on-the-fly execution manifest: unknown field `surplus`"},
        {"missing member", R"({"runtime_parameters":[]})",
         "could not parse on-the-fly execution manifest: missing field `prepared_parameter_defaults`"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All four texts are well-formed JSON, so parsing must succeed and the refusals come from
        // reading the record.
        const Result<json::Value> value = json::parse_value(c.text);
        ASSERT_TRUE(value.has_value());
        const Result<OnTheFlyRuntimeMetadata> read = read_on_the_fly_runtime_metadata(*value);
        if (c.message_start.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_FALSE(read->color_contraction.has_value());
            // An exact comparison is fine here because 1 and 2.5 are both represented exactly in
            // binary.
            EXPECT_EQ(read->prepared_parameter_defaults, (std::vector<std::array<double, 2>>{{1.0, 2.5}}));
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, CorvestaErrorKind::Serialization);
        // Taking substr from position 0 cannot throw when the message is shorter than the expected
        // start; the comparison then simply fails and prints the full text.
        EXPECT_EQ(read.error().message.substr(0, c.message_start.size()), c.message_start) << read.error().message;
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_manifest
