// The public metadata document of an on-the-fly process: a sound document
// built with Python-like JSON text, and one change per rule with its kind and
// exact text (the first failing rule wins).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/on_the_fly_manifest/on_the_fly_public_metadata.hpp"

namespace corvesta::on_the_fly_manifest {
namespace {

// The test creates no file at this path. The document is passed as bytes in memory, and the path
// is quoted in every refusal text below.
const std::string kPath = "physics/ee_mumu.json";

// Makes one particle entry with label i + 1 and momentum slot i, the numbering the parser
// requires. The components argument is raw JSON placed between the brackets, which lets a case
// reorder the names or leave one out.
std::string particle(int i, const char* name, int pdg, const char* role,
                     const char* components = R"("E","px","py","pz")") {
    return "{\"index\":" + std::to_string(i) + ",\"label\":" + std::to_string(i + 1) + ",\"particle\":\"" + name +
           "\",\"pdg\":" + std::to_string(pdg) + ",\"role\":\"" + role + "\",\"momentum_slot\":" + std::to_string(i) +
           ",\"momentum_components\":[" + components + "]}";
}

// The document in pieces, so that a case can change one of them and keep the rest sound. The
// pieces are pasted in without escaping. The schema goes in without quotes because it is a number;
// kind, process id and accuracy are put in quotes by text().
struct Parts {
    std::string schema = "1";
    std::string kind = "pyvorantel-on-the-fly-public-metadata";
    std::string process_id = "ee_mumu";
    std::string accuracy = "lc";
    std::vector<std::string> particles = {particle(0, "e+", -11, "initial"), particle(1, "e-", 11, "initial"),
                                          particle(2, "mu+", -13, "final"), particle(3, "mu-", 13, "final")};
    // One parameter of each kind that matters to the rules: an external one that is mutable and a
    // derived one that is not. A derived parameter marked as mutable is refused.
    std::vector<std::string> parameters = {
        R"({"name":"aEWM1","kind":"external","default_real":132.5,"default_imaginary":0,"mutable":true})",
        R"({"name":"MZ","kind":"derived","default_real":91.19,"default_imaginary":0,"mutable":false})"};
    // Placed after the closing brace. JSON whitespace is accepted there and other text is a parse
    // error.
    std::string tail;

    std::string text() const {
        std::string s = "{\"schema_version\":" + schema + ",\"kind\":\"" + kind + "\",\"process_id\":\"" + process_id +
                        "\",\"process\":\"e+ e- > mu+ mu-\",\"color_accuracy\":\"" + accuracy +
                        "\",\"external_particles\":[";
        // The comma goes before every entry but the first, so an empty list comes out as [] and
        // the document is still valid JSON.
        for (std::size_t i = 0; i < particles.size(); ++i) s += (i ? "," : "") + particles[i];
        s += "],\"model_parameters\":[";
        for (std::size_t i = 0; i < parameters.size(); ++i) s += (i ? "," : "") + parameters[i];
        return s + "]}" + tail;
    }
};

// The parser compares two sides, so a case can change either: the document through change, or the
// legs of the manifest through change_legs. A null function leaves that side as it is.
struct PublicMetadataCase {
    const char* name;
    std::function<void(Parts&)> change;
    std::function<void(std::vector<RecurrenceExternalLeg>&)> change_legs;
    CorvestaErrorKind kind;
    std::string message;  // empty: accepted; a message ending in ": " is a prefix
};

// Runs the table against the parser. Changing either side of a comparison gives the same refusal,
// which is why the coverage and particle texts appear for both document and manifest changes.
TEST(OnTheFlyPublicMetadataTest, EachRuleRefusesWithItsKindAndText) {
    using K = CorvestaErrorKind;
    const std::string coverage = "on-the-fly public metadata " + kPath + " has inconsistent external-particle coverage";
    // The number in the text is the particle's position from 0, not its public label: a fault in
    // the entry labelled 2 is reported as particle 1.
    const auto invalid_particle = [](int i) {
        return "on-the-fly public metadata " + kPath + " has invalid external particle " + std::to_string(i);
    };
    // Two faults in the momentum components end differently. Three names instead of four don't fit
    // the record, so reading fails with a Serialization error. Four names in the wrong order can
    // be read and are refused afterwards as an invalid particle.
    const std::vector<PublicMetadataCase> cases = {
        {"sound", nullptr, nullptr, K::Internal, ""},
        {"trailing whitespace", [](Parts& p) { p.tail = " \t\r\n"; }, nullptr, K::Internal, ""},
        {"no model parameters", [](Parts& p) { p.parameters.clear(); }, nullptr, K::Internal, ""},
        {"trailing text", [](Parts& p) { p.tail = " x"; }, nullptr, K::Serialization,
         "could not parse on-the-fly public metadata " + kPath + ": "},
        {"three momentum components",
         [](Parts& p) { p.particles[3] = particle(3, "mu-", 13, "final", R"("E","px","py")"); }, nullptr,
         K::Serialization, "could not parse on-the-fly public metadata " + kPath + ": "},
        {"schema 2", [](Parts& p) { p.schema = "2"; }, nullptr, K::Compatibility,
         "unsupported on-the-fly public metadata kind pyvorantel-on-the-fly-public-metadata schema 2 at " + kPath +
             "; regenerate the artifact"},
        {"kind differs", [](Parts& p) { p.kind = "pyvorantel-on-the-fly-public-metadatA"; }, nullptr, K::Compatibility,
         "unsupported on-the-fly public metadata kind pyvorantel-on-the-fly-public-metadatA schema 1 at " + kPath +
             "; regenerate the artifact"},
        {"other process id", [](Parts& p) { p.process_id = "ee_tautau"; }, nullptr, K::Integrity,
         "on-the-fly public metadata " + kPath + " does not match representative process ee_mumu"},
        {"other accuracy", [](Parts& p) { p.accuracy = "full"; }, nullptr, K::Integrity,
         "on-the-fly public metadata " + kPath + " does not match representative process ee_mumu"},
        {"two particles", [](Parts& p) { p.particles.resize(2); }, nullptr, K::Integrity, coverage},
        {"manifest has fewer legs", nullptr, [](auto& legs) { legs.pop_back(); }, K::Integrity, coverage},
        {"label equal to index",
         [](Parts& p) {
             // Written out by hand because particle() can only produce the label i + 1. Everything
             // but the label matches the sound entry.
             p.particles[1] = R"({"index":1,"label":1,"particle":"e-","pdg":11,"role":"initial","momentum_slot":1,)"
                              R"("momentum_components":["E","px","py","pz"]})";
         },
         nullptr, K::Integrity, invalid_particle(1)},
        {"initial role on a final leg", [](Parts& p) { p.particles[2] = particle(2, "mu+", -13, "initial"); }, nullptr,
         K::Integrity, invalid_particle(2)},
        {"final role on an initial leg", nullptr, [](auto& legs) { legs[0].is_initial = false; }, K::Integrity,
         invalid_particle(0)},
        {"manifest leg of another pdg", nullptr, [](auto& legs) { legs[3].physical_pdg = 15; }, K::Integrity,
         invalid_particle(3)},
        {"components out of order",
         [](Parts& p) { p.particles[0] = particle(0, "e+", -11, "initial", R"("px","E","py","pz")"); }, nullptr,
         K::Integrity, invalid_particle(0)},
        {"empty particle name", [](Parts& p) { p.particles[0] = particle(0, "", -11, "initial"); }, nullptr,
         K::Integrity, invalid_particle(0)},
        {"repeated parameter", [](Parts& p) { p.parameters.push_back(p.parameters[0]); }, nullptr, K::Artifact,
         "on-the-fly public metadata " + kPath + " has invalid model parameter aEWM1"},
        {"mutable derived parameter",
         [](Parts& p) {
             // The default value differs from the sound entry, but the fault is the combination of
             // "derived" with mutable set to true.
             p.parameters[1] =
                 R"({"name":"MZ","kind":"derived","default_real":1,"default_imaginary":0,"mutable":true})";
         },
         nullptr, K::Artifact, "on-the-fly public metadata " + kPath + " has invalid model parameter MZ"},
    };
    for (const PublicMetadataCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parts parts;
        if (c.change) c.change(parts);
        // The manifest side is built anew for each case and matches the sound document: labels 1
        // to 4, the same codes, and the first two legs initial.
        std::vector<RecurrenceExternalLeg> legs;
        const std::int32_t pdgs[] = {-11, 11, -13, 13};
        for (std::uint32_t i = 0; i < 4; ++i) legs.push_back({i, i + 1, pdgs[i], pdgs[i], i < 2});
        if (c.change_legs) c.change_legs(legs);
        // The representative process stays the same in every case, so a mismatch in id or accuracy
        // comes from the document.
        artifact::ArtifactProcess representative;
        representative.id = "ee_mumu";
        representative.expression = "e+ e- > mu+ mu-";
        representative.color_accuracy = "lc";
        representative.external_pdgs = {-11, 11, -13, 13};
        // Built after change_legs has run, so that the identity contains the changed legs.
        const OnTheFlyManifestIdentity manifest{"ee_mumu", "e+ e- > mu+ mu-", "lc", legs};
        // The text needs a named variable, because the span below only views its bytes; a
        // temporary string would be gone before the parser reads them.
        const std::string text = parts.text();
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        const Result<OnTheFlyPublicMetadataV1> read =
            parse_on_the_fly_public_metadata(bytes, kPath, representative, manifest);
        if (c.message.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(read->external_particles.size(), 4u);
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, c.kind);
        // A message that ends in ": " is followed by the JSON reader's own detail, so only its
        // start is compared. The other texts are compared in full.
        if (c.message.ends_with(": ")) EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
        else EXPECT_EQ(read.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_manifest
