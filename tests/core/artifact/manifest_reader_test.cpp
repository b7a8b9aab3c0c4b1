// Reading "artifact.json": the typed record readers with their exact texts,
// and the checks on the raw document that run before them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/artifact/manifest.hpp"
#include "tests/support/refusal_table.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::artifact {
namespace {

// Sixty-four letters "a", used where the defaults need an identifier or digest of 64 hex digits.
// The parentheses matter: with braces, std::string takes the two values as a list of characters
// and yields the two-character text "@a".
const std::string kHex64(64, 'a');

// The members of a valid manifest, in declaration order.
std::vector<std::pair<std::string, std::string>> default_members() {
    // Each value is raw JSON text, so a JSON string carries its own quotes. The order is kept in a
    // vector because the positional test takes the first eight values by index: "processes" must
    // stay eighth. The optional `default_process_id` is left out on purpose; a test that needs it
    // adds it through manifest_with.
    return {
        {"schema_version", "3"},
        {"kind", R"("pyvorantel-process")"},
        {"artifact_id", "\"" + kHex64 + "\""},
        {"created_utc", R"("2024-05-01T12:00:00Z")"},
        {"producer",
         R"({"distribution":"pyvorantel","version":"1.0.0","versions":{"python_api":1,"toml":1,"compiled_model":9,)"
         R"("process_artifact":3,"runtime_physics":1,"c_abi":1},"target":{"triple":"portable-64le","cpu_features":[]}})"},
        {"model", R"({"name":"sm","source_kind":"built-in-sm","content_sha256":")" + kHex64 +
                      R"(","compiled_schema_version":9})"},
        {"configuration", R"({"toml_schema_version":1,"requested_path":"config/requested.toml",)"
                          R"("effective_path":"config/effective.toml","adjustments":[]})"},
        {"processes", R"([{"id":"p","expression":"a b > c d","color_accuracy":"lc","external_pdgs":[1,2,3,4],)"
                      R"("physics_path":"processes/p/physics.json","required_runtime_capabilities":)"
                      R"(["corvesta.recurrence-color.lc.v1"],"aliases":[]}])"},
        {"runtime", R"({"engine":"corvesta","engine_version":"1.0.0","evaluator_manifest_path":"model/execution.json",)"
                    R"("required_runtime_capabilities":["corvesta.recurrence-color.lc.v1"],"api_bundle_path":null})"},
        {"payloads", R"([{"path":"a.json","role":"runtime-physics","media_type":"application/json","size_bytes":1,)"
                     R"("sha256":")" +
                         kHex64 + R"(","executable":false}])"},
        {"dependencies", "[]"},
        {"extensions", R"({"artifact_identity":{"kind":"pyvorantel-runtime-payload-identity","schema_version":1}})"},
    };
}

// The manifest with members replaced (value "" removes the member) or added
// at the end (a key the defaults do not have).
std::string manifest_with(const std::vector<std::pair<std::string, std::string>>& changes) {
    // A fresh list for each call, so one test's changes cannot reach another.
    auto members = default_members();
    for (const auto& [key, value] : changes) {
        // A change is matched against the list as it stands, appended keys included. Giving the
        // same new key twice therefore replaces the first value, and this helper cannot write a
        // repeated top-level key; the test of a repeated member splices its text by hand.
        bool found = false;
        for (auto& m : members)
            if (m.first == key) {
                // The replaced member keeps its place, so a changed manifest still has its keys in
                // declaration order.
                m.second = value;
                found = true;
            }
        // Appending here is sound because the inner loop over `members` has ended; growing the
        // vector during that loop would invalidate its iterators.
        if (!found) members.emplace_back(key, value);
    }
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // An empty value marks a removed member. An empty change for a key the defaults lack is
        // appended above and dropped here, so it has no effect.
        if (value.empty()) continue;
        // The length of the output decides the comma, not the index. With the first member
        // removed, `out` is still "{" when the second is written, so no leading comma appears.
        if (out.size() > 1) out += ',';
        // The value goes in without escaping or checking, which lets a test place any text there,
        // well formed or not.
        out += "\"" + key + "\":" + value;
    }
    return out + "}";
}

std::string without_position(std::string message) {
    const auto at = message.rfind(" at line ");
    if (at != std::string::npos) message.erase(at);
    return message;
}

// The reading error's text, without its position suffix.
std::string read_error(const std::string& text) {
    auto r = ArtifactManifest::from_json_bytes(text);
    // A fixed word for success lets the same helper assert acceptance as well as refusal, and a
    // table row that is wrongly accepted shows up as "(read)" against the expected text.
    if (r) return "(read)";
    return without_position(r.error().to_string());
}

TEST(ManifestReader, ReadsTheDefaultsInAnyKeyOrder) {
    const auto forward = ArtifactManifest::from_json_bytes(manifest_with({}));
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(forward) << forward.error().to_string();
    auto members = default_members();
    std::string reversed = "{";
    // Walking backwards puts "extensions" first and "schema_version" last, so the reader cannot
    // count on seeing the version before the other members.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (reversed.size() > 1) reversed += ',';
        reversed += "\"" + it->first + "\":" + it->second;
    }
    // Spaces, a newline and a tab after the closing brace must be accepted; a second value there
    // is refused, as the fault table shows with "trailing characters".
    reversed += "}  \n\t";
    const auto backward = ArtifactManifest::from_json_bytes(reversed);
    ASSERT_TRUE(backward) << backward.error().to_string();
    // With the two manifests equal, the field checks below on `forward` hold for `backward` too.
    EXPECT_EQ(*forward, *backward);
    EXPECT_EQ(forward->kind, ArtifactKind::Process);
    EXPECT_EQ(forward->processes.at(0).external_pdgs, (std::vector<std::int32_t>{1, 2, 3, 4}));
    // Three roads to an empty optional: the defaults omit `default_process_id`, give
    // `api_bundle_path` as null, and omit a payload's `target`. The typed manifest does not tell
    // null from absent, which is why the nullable-key check works on the raw document.
    EXPECT_FALSE(forward->default_process_id);
    EXPECT_FALSE(forward->runtime.api_bundle_path);
    EXPECT_FALSE(forward->payloads.at(0).target);
    EXPECT_EQ(forward->payloads.at(0).role, PayloadRole::RuntimePhysics);
}

TEST(ManifestReader, PositionalFormsAndOptionalMembers) {
    // Producer from 4 elements; the optional members at the end are none.
    const auto producer4 = ArtifactManifest::from_json_bytes(
        manifest_with({{"producer", R"(["pyvorantel","1.0.0",[1,1,9,3,1,null,1],["portable-64le",[]]])"}}));
    ASSERT_TRUE(producer4) << producer4.error().to_string();
    EXPECT_FALSE(producer4->producer.git_revision);
    // The version set here is [1,1,9,3,1,null,1]: the sixth element is optional and null, and
    // `c_abi` is the seventh. Reading 1 shows that the null used up its own slot. Since a required
    // member follows the optional one, the set cannot be cut short; the fault table refuses six
    // elements.
    EXPECT_EQ(producer4->producer.versions.c_abi, 1u);
    // Runtime of four elements has no API bundle; model of four no restriction.
    const auto short_forms = ArtifactManifest::from_json_bytes(manifest_with(
        {{"runtime", R"(["corvesta","1.0.0","m.json",[]])"}, {"model", R"(["sm","ufo",")" + kHex64 + R"(",9])"}}));
    ASSERT_TRUE(short_forms) << short_forms.error().to_string();
    EXPECT_EQ(short_forms->model.source_kind, ModelSourceKind::Ufo);
    // Enumerations also as a one-member object with a null value.
    const auto object_enums = ArtifactManifest::from_json_bytes(
        manifest_with({{"kind", R"({"pyvorantel-process-set":null})"},
                       {"payloads", R"([["a",{"runtime-physics":null},"m",18446744073709551615,"s",true]])"}}));
    ASSERT_TRUE(object_enums) << object_enums.error().to_string();
    EXPECT_EQ(object_enums->kind, ArtifactKind::ProcessSet);
    // The size given is 18446744073709551615, the largest 64-bit unsigned value. It must arrive
    // exactly; a detour through a double would round it up to 2^64. One more than this is refused
    // in the fault table.
    EXPECT_EQ(object_enums->payloads.at(0).size_bytes, UINT64_MAX);
    EXPECT_EQ(object_enums->payloads.at(0).role, PayloadRole::RuntimePhysics);
    // Extensions: any names and values, a repeated name keeps its later value.
    const auto extensions =
        ArtifactManifest::from_json_bytes(manifest_with({{"extensions", R"({"z":[1,{"b":2,"a":1}],"a":1,"a":2})"}}));
    ASSERT_TRUE(extensions) << extensions.error().to_string();
    // Three members are written but two names, "z" and "a", remain, and "a" holds 2. This leniency
    // belongs to the extension map; a repeated member of a record is a "duplicate field" error.
    EXPECT_EQ(extensions->extensions.size(), 2u);
    EXPECT_EQ(*extensions->extensions.at("a").as_u64(), 2u);
    // Alias permutation entries and PDG codes at their range ends.
    const auto ranges = ArtifactManifest::from_json_bytes(
        manifest_with({{"processes", R"([["p","a > b","x",[-2147483648,2147483647],"p.json",[],)"
                                     R"([["q","a > b",[1],[18446744073709551615,1,0]]]]])"}}));
    ASSERT_TRUE(ranges) << ranges.error().to_string();
    // The alias permutation starts with the largest 64-bit value although it could not be an index
    // into four legs or two: the reader checks type and range, not whether the entries form a
    // permutation.
    EXPECT_EQ(ranges->processes.at(0).aliases.at(0).external_permutation.at(0), UINT64_MAX);
}

TEST(ManifestReader, FaultTexts) {
    // All thirteen member names in declaration order, the optional `default_process_id` included.
    // Messages are compared exactly, so a member added to or moved in the manifest record changes
    // this text and the count of 13 in the length messages.
    const std::string all_keys =
        "one of `schema_version`, `kind`, `artifact_id`, `created_utc`, `producer`, `model`, `configuration`, "
        "`processes`, `default_process_id`, `runtime`, `payloads`, `dependencies`, `extensions`";
    const std::string roles =
        "one of `configuration-requested`, `configuration-effective`, `compiled-model`, `runtime-physics`, "
        "`evaluator-manifest`, `evaluator-state`, `model-parameters`, `validation-momenta`, "
        "`structural-source-proof`, `api-source`, `api-build-file`, `sdk-metadata`";
    // The opening of a one-payload array, left inside the object after a comma. A case must add at
    // least `executable` and then close with "}])" of its own raw string, where "}]" ends the
    // JSON. As `role` is already given, adding it again makes a duplicate.
    const std::string payload_head =
        R"([{"path":"a","role":"runtime-physics","media_type":"m","size_bytes":1,"sha256":"s",)";
    struct Case {
        const char* label;
        std::string text;
        std::string message;
    };
    // The rows fix which fault wins. A stray key is reported before a missing member, since
    // absence is known only once the object ends; of two missing members the first declared is
    // named. A repeated key is reported before its value is looked at, so the second role "x"
    // gives "duplicate field" and not "unknown variant". An array that ends early reports the
    // number of elements it had, as 3 for a producer of three; one with too many gives "trailing
    // characters".
    const std::vector<Case> cases = {
        {"stray top-level key", manifest_with({{"colour", "1"}}), "unknown field `colour`, expected " + all_keys},
        {"stray key before a missing member", manifest_with({{"producer", ""}, {"zz", "1"}}),
         "unknown field `zz`, expected " + all_keys},
        {"first missing member", manifest_with({{"producer", ""}, {"runtime", ""}}), "missing field `producer`"},
        {"missing extensions", manifest_with({{"extensions", ""}}), "missing field `extensions`"},
        {"extensions null", manifest_with({{"extensions", "null"}}), "invalid type: null, expected a map"},
        {"producer as text", manifest_with({{"producer", R"("x")"}}),
         "invalid type: string \"x\", expected struct Producer"},
        {"producer as empty array", manifest_with({{"producer", "[]"}}),
         "invalid length 0, expected struct Producer with 6 elements"},
        {"producer of three", manifest_with({{"producer", R"(["pyvorantel","1.0.0",[1,1,9,3,1,null,1]])"}}),
         "invalid length 3, expected struct Producer with 6 elements"},
        {"version set of six", manifest_with({{"producer", R"(["d","v",[1,1,9,3,1,"s"],["t",[]]])"}}),
         "invalid length 6, expected struct VersionSet with 7 elements"},
        {"artifact id null", manifest_with({{"artifact_id", "null"}}), "invalid type: null, expected a string"},
        {"kind in other case", manifest_with({{"kind", R"("Pyvorantel-process")"}}),
         "unknown variant `Pyvorantel-process`, expected `pyvorantel-process` or `pyvorantel-process-set`"},
        {"version too large", manifest_with({{"schema_version", "4294967296"}}),
         "invalid value: integer `4294967296`, expected u32"},
        {"version negative", manifest_with({{"schema_version", "-1"}}), "invalid value: integer `-1`, expected u32"},
        {"version with fraction", manifest_with({{"schema_version", "1.0"}}),
         "invalid type: floating point `1.0`, expected u32"},
        {"version with exponent", manifest_with({{"schema_version", "1e0"}}),
         "invalid type: floating point `1.0`, expected u32"},
        {"stray target key", manifest_with({{"producer", R"(["d","v",[1,1,9,3,1,null,1],{"triple":"t","x":1}])"}}),
         "unknown field `x`, expected `triple` or `cpu_features`"},
        {"process as text", manifest_with({{"processes", R"(["x"])"}}),
         "invalid type: string \"x\", expected struct ArtifactProcess"},
        {"process as empty object", manifest_with({{"processes", "[{}]"}}), "missing field `id`"},
        {"process of six", manifest_with({{"processes", R"([["p","e","c",[],"x",[]]])"}}),
         "invalid length 6, expected struct ArtifactProcess with 7 elements"},
        {"process of eight", manifest_with({{"processes", R"([["p","e","c",[],"x",[],[],1]])"}}),
         "trailing characters"},
        {"colour for color", manifest_with({{"processes", R"([{"colour_accuracy":"lc"}])"}}),
         "unknown field `colour_accuracy`, expected one of `id`, `expression`, `color_accuracy`, `external_pdgs`, "
         "`physics_path`, `required_runtime_capabilities`, `aliases`"},
        {"pdg out of range", manifest_with({{"processes", R"([["p","e","c",[2147483648],"x",[],[]]])"}}),
         "invalid value: integer `2147483648`, expected i32"},
        {"pdg with fraction", manifest_with({{"processes", R"([["p","e","c",[21.0],"x",[],[]]])"}}),
         "invalid type: floating point `21.0`, expected i32"},
        {"negative permutation", manifest_with({{"processes", R"([["p","e","c",[],"x",[],[["a","e",[],[-1]]]]])"}}),
         "invalid value: integer `-1`, expected usize"},
        {"permutation with fraction",
         manifest_with({{"processes", R"([["p","e","c",[],"x",[],[["a","e",[],[1.5]]]]])"}}),
         "invalid type: floating point `1.5`, expected usize"},
        {"alias of three", manifest_with({{"processes", R"([["p","e","c",[],"x",[],[["a","e",[]]]]])"}}),
         "invalid length 3, expected struct ProcessAlias with 4 elements"},
        {"role given twice", manifest_with({{"payloads", payload_head + R"("executable":false,"role":"x"}])"}}),
         "duplicate field `role`"},
        {"unknown role", manifest_with({{"payloads", R"([["a","Runtime-physics","m",1,"s",false]])"}}),
         "unknown variant `Runtime-physics`, expected " + roles},
        {"role object with a value", manifest_with({{"payloads", R"([["a",{"runtime-physics":1},"m",1,"s",false]])"}}),
         "invalid type: integer `1`, expected unit"},
        {"executable as text", manifest_with({{"payloads", payload_head + R"("executable":"true"}])"}}),
         "invalid type: string \"true\", expected a boolean"},
        {"negative size", manifest_with({{"payloads", R"([["a","sdk-metadata","m",-1,"s",false]])"}}),
         "invalid value: integer `-1`, expected u64"},
        {"size with fraction", manifest_with({{"payloads", R"([["a","sdk-metadata","m",10.0,"s",false]])"}}),
         "invalid type: floating point `10.0`, expected u64"},
        {"size above u64",
         manifest_with({{"payloads", R"([["a","sdk-metadata","m",18446744073709551616,"s",false]])"}}),
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"payload of five", manifest_with({{"payloads", R"([["a","sdk-metadata","m",1,"s"]])"}}),
         "invalid length 5, expected struct Payload with 8 elements"},
        {"target null then again",
         manifest_with({{"payloads", payload_head + R"("executable":false,"target":null,"target":null}])"}}),
         "duplicate field `target`"},
        {"runtime of three", manifest_with({{"runtime", R"(["corvesta","1.0.0","m"])"}}),
         "invalid length 3, expected struct ArtifactRuntime with 5 elements"},
        {"runtime of six", manifest_with({{"runtime", R"(["corvesta","1.0.0","m",[],null,1])"}}),
         "trailing characters"},
        {"capabilities null", manifest_with({{"runtime", R"(["corvesta","1.0.0","m",null])"}}),
         "invalid type: null, expected a sequence"},
        {"capability number", manifest_with({{"runtime", R"(["corvesta","1.0.0","m",[1]])"}}),
         "invalid type: integer `1`, expected a string"},
        {"dependency of three", manifest_with({{"dependencies", R"([["n","v","s"]])"}}),
         "invalid length 3, expected struct Dependency with 7 elements"},
        {"dependency lacking source and license", manifest_with({{"dependencies", R"([{"name":"n","version":"v"}])"}}),
         "missing field `source`"},
        {"dependency as text", manifest_with({{"dependencies", R"(["n"])"}}),
         "invalid type: string \"n\", expected struct Dependency"},
        {"source kind in capitals", manifest_with({{"model", R"(["sm","UFO","x",9])"}}),
         "unknown variant `UFO`, expected one of `built-in-sm`, `built-in-sm-heft`, `ufo`, `ufo-json`, `compiled-model`"},
        {"model of three", manifest_with({{"model", R"(["sm","ufo","x"])"}}),
         "invalid length 3, expected struct ArtifactModel with 5 elements"},
        {"model as empty object", manifest_with({{"model", "{}"}}), "missing field `name`"},
        {"adjustments null", manifest_with({{"configuration", R"([1,"a","b",null])"}}),
         "invalid type: null, expected a sequence"},
        {"adjustment with a third key",
         manifest_with({{"configuration", R"([1,"a","b",[{"path":"p","reason":"r","x":1}]])"}}),
         "unknown field `x`, expected `path` or `reason`"},
        {"adjustment of one", manifest_with({{"configuration", R"([1,"a","b",[["p"]]])"}}),
         "invalid length 1, expected struct ConfigurationAdjustment with 2 elements"},
        {"configuration as a number", manifest_with({{"configuration", "7"}}),
         "invalid type: integer `7`, expected struct ArtifactConfiguration"},
        {"second top-level value", manifest_with({}) + " {}", "trailing characters"},
        {"kind as a number", manifest_with({{"kind", "1"}}), "expected value"},
        {"role null", manifest_with({{"payloads", R"([["a",null,"m",1,"s",false]])"}}), "expected value"},
        {"role empty object", manifest_with({{"payloads", R"([["a",{},"m",1,"s",false]])"}}), "expected value"},
        {"role object of two members",
         manifest_with({{"payloads", R"([["a",{"runtime-physics":null,"sdk-metadata":null},"m",1,"s",false]])"}}),
         "expected value"},
        {"source kind null", manifest_with({{"model", R"(["sm",null,"x",9])"}}), "expected value"},
        {"source kind object with a value", manifest_with({{"model", R"(["sm",{"ufo":1},"x",9])"}}),
         "invalid type: integer `1`, expected unit"},
        {"compiled schema with exponent", manifest_with({{"model", R"(["sm","ufo","x",1e1])"}}),
         "invalid type: floating point `10.0`, expected u32"},
        {"restriction given twice after null",
         manifest_with(
             {{"model",
               R"({"name":"sm","source_kind":"ufo","content_sha256":"x","compiled_schema_version":9,"restriction":null,"restriction":"r"})"}}),
         "duplicate field `restriction`"},
        {"api bundle given twice after null",
         manifest_with(
             {{"runtime",
               R"({"engine":"c","engine_version":"v","evaluator_manifest_path":"m","required_runtime_capabilities":[],"api_bundle_path":null,"api_bundle_path":"a"})"}}),
         "duplicate field `api_bundle_path`"},
        {"revision given twice after null",
         manifest_with({{"dependencies",
                         R"([{"name":"n","version":"v","source":"s","license":"l","revision":null,"revision":"r"}])"}}),
         "duplicate field `revision`"},
        {"process id given twice after null",
         manifest_with({{"payloads", payload_head + R"("executable":false,"process_id":null,"process_id":"p"}])"}}),
         "duplicate field `process_id`"},
        {"dependencies null", manifest_with({{"dependencies", "null"}}), "invalid type: null, expected a sequence"},
        {"processes as an object", manifest_with({{"processes", "{}"}}), "invalid type: map, expected a sequence"},
        {"process lacking physics path and aliases",
         manifest_with(
             {{"processes",
               R"([{"id":"p","expression":"e","color_accuracy":"c","external_pdgs":[],"required_runtime_capabilities":[]}])"}}),
         "missing field `physics_path`"},
        {"manifest as an empty array", "[]", "invalid length 0, expected struct ArtifactManifest with 13 elements"},
    };
    for (const auto& c : cases) {
        // The label names the failing row, and EXPECT lets the rest of the table run after a
        // mismatch.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_error(c.text), c.message);
    }
}

TEST(ManifestReader, RepeatedOptionalMemberIsRefusedEvenAfterNull) {
    // The defaults have no `default_process_id`, so it lands at the very end of the object, which
    // the next line relies on.
    const std::string text = manifest_with({{"default_process_id", "null"}});
    // Drops the closing brace, adds the member a second time and closes the object again.
    const std::string doubled = text.substr(0, text.size() - 1) + R"(,"default_process_id":"p"})";
    // The reader must remember that the key was seen, not whether the optional holds a value:
    // after null it is still empty, and a test on the value would let the repeat through.
    EXPECT_EQ(read_error(doubled), "duplicate field `default_process_id`");
    EXPECT_EQ(read_error(text), "(read)");
}

TEST(ManifestReader, PositionalManifestNeedsTheRequiredMemberAfterTheOptionalOne) {
    auto members = default_members();
    std::string eight = "[";
    // Elements 0 to 7, `schema_version` to `processes`, as a bare array.
    for (std::size_t i = 0; i < 8; ++i) eight += (i ? "," : "") + members[i].second;
    eight += "]";
    // The text has eight elements, yet the message says 9. The ninth member, `default_process_id`,
    // is optional, so the end of the array there counts as none; the reader goes on to `runtime`,
    // which is required, and reports the nine members already passed.
    EXPECT_EQ(read_error(eight), "invalid length 9, expected struct ArtifactManifest with 13 elements");
}

TEST(ManifestReader, NestingLimitCountsTheTopLevelObject) {
    // The top-level object, "extensions" and its value make three levels.
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // 125 arrays plus the top-level object and the "extensions" object make 127 levels, the
    // deepest that is read. With 126 arrays the text reaches 128 levels and is refused.
    EXPECT_EQ(read_error(manifest_with({{"extensions", "{\"x\":" + nested(125) + "}"}})), "(read)");
    EXPECT_EQ(read_error(manifest_with({{"extensions", "{\"x\":" + nested(126) + "}"}})), "recursion limit exceeded");
}

TEST(ManifestReader, FaultsArePositionedAndWrappedWithThePath) {
    // The text also lacks the other required members, but the wrong type is met first and ends the
    // reading, so that is the fault reported.
    const std::string text = "{\n  \"schema_version\": \"3\"\n}";
    const Result<ArtifactManifest> r = read_artifact_manifest(text, "/a/artifact.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              CorvestaError::serialization("artifact manifest /a/artifact.json does not conform to schema v3: "
                                           "invalid type: string \"3\", expected u32 at line 2 column 23"));
}

// Parses a test's own JSON text. EXPECT is used because ASSERT can only stand in a function
// returning void; on failure a default value is returned, so the test is marked failed without
// dereferencing an empty result.
json::Value parsed(const std::string& text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : json::Value();
}

TEST(RawManifest, SchemaVersionGate) {
    struct Case {
        const char* text;
        std::optional<std::string> message;
    };
    // An empty message means the document passes. Versions 1 and 2 get the advice to regenerate,
    // and 4 gets the plain text with its number. Whatever is not an unsigned integer is reported
    // as schema 0: "3" as text, 3.0, -3, an absent key, and a top level that is an array. Other
    // members, such as "x" in the second row, do not matter to this check.
    const std::vector<Case> cases = {
        {R"({"schema_version":3})", std::nullopt},
        {R"({"schema_version":2,"x":1})",
         "process artifact schema v2 is unsupported and unsafe to migrate; regenerate it with `pyvorantel generate` "
         "to produce schema v3"},
        {R"({"schema_version":1})",
         "process artifact schema v1 is unsupported and unsafe to migrate; regenerate it with `pyvorantel generate` "
         "to produce schema v3"},
        {R"({"schema_version":4})", "unsupported process artifact schema 4; this runtime requires schema v3"},
        {R"({"schema_version":"3"})", "unsupported process artifact schema 0; this runtime requires schema v3"},
        {R"({"schema_version":3.0})", "unsupported process artifact schema 0; this runtime requires schema v3"},
        {R"({"schema_version":-3})", "unsupported process artifact schema 0; this runtime requires schema v3"},
        {R"({})", "unsupported process artifact schema 0; this runtime requires schema v3"},
        {R"([3])", "unsupported process artifact schema 0; this runtime requires schema v3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Status st = check_manifest_schema_version(parsed(c.text));
        if (c.message) {
            // Stops the test before `st.error()` is asked of a status that holds no error.
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), CorvestaError::compatibility(*c.message));
        } else {
            EXPECT_TRUE(st);
        }
    }
}

TEST(RawManifest, NullableKeys) {
    struct Case {
        const char* text;
        std::optional<std::string> message;
    };
    // Two opposite rules. `runtime.api_bundle_path` must be written but may be null; the optional
    // keys of payloads and dependencies may be left out but not be null. Parts of the wrong shape,
    // such as a runtime that is an array, pass here and are left to the typed reader. Indices
    // count from 0 and include skipped entries: in [1,{...}] the fault is at dependencies[1]. With
    // two nulls in one dependency, `revision` is named before `patch_sha256`.
    const std::vector<Case> cases = {
        {R"({"runtime":{"api_bundle_path":null},"payloads":[{}],"dependencies":[{}]})", std::nullopt},
        {R"({"runtime":{}})", "runtime.api_bundle_path is required and must be a relative path or null"},
        {R"({"runtime":[1],"payloads":"x"})", std::nullopt},
        {R"({"payloads":[{},{"process_id":"p","target":null}]})",
         "payloads[1].target may be omitted but may not be null"},
        {R"({"payloads":[{"process_id":null}]})", "payloads[0].process_id may be omitted but may not be null"},
        {R"({"dependencies":[{"revision":null,"patch_sha256":null}]})",
         "dependencies[0].revision may be omitted but may not be null"},
        {R"({"dependencies":[1,{"content_sha256":null}]})",
         "dependencies[1].content_sha256 may be omitted but may not be null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Status st = check_manifest_nullable_keys(parsed(c.text));
        if (c.message) {
            ASSERT_FALSE(st);
            // These faults are of the artifact kind, while the version gate and the identity
            // marker report compatibility errors. The comparison covers the kind as well as the
            // text.
            EXPECT_EQ(st.error(), CorvestaError::artifact(*c.message));
        } else {
            EXPECT_TRUE(st);
        }
    }
}

TEST(RawManifest, RuntimePayloadIdentityMarker) {
    const std::string predates =
        "artifact predates the required runtime-payload identity contract; regenerate it with the current pyVoranTel";
    const std::string unsupported =
        "artifact uses an unsupported artifact identity contract; regenerate it with the current pyVoranTel";
    struct Case {
        const char* text;
        std::optional<std::string> message;
    };
    // What decides between the two texts is whether a marker object is found. Without one,
    // including a marker that is only a string or a top level that is an array, the artifact
    // "predates" the contract. An object that is not exactly the expected kind and version 1 is
    // "unsupported": version 1.0 is not the integer 1, and an extra key is refused too. The order
    // of the two keys is free.
    const std::vector<Case> cases = {
        {R"({"extensions":{"artifact_identity":{"schema_version":1,"kind":"pyvorantel-runtime-payload-identity"}}})",
         std::nullopt},
        {R"({"extensions":{}})", predates},
        {R"({"extensions":[]})", predates},
        {R"({})", predates},
        {R"([])", predates},
        {R"({"extensions":{"artifact_identity":"pyvorantel-runtime-payload-identity"}})", predates},
        {R"({"extensions":{"artifact_identity":{"kind":"pyvorantel-runtime-payload-identity","schema_version":2}}})",
         unsupported},
        {R"({"extensions":{"artifact_identity":{"kind":"pyvorantel-runtime-payload-identity","schema_version":1.0}}})",
         unsupported},
        {R"({"extensions":{"artifact_identity":{"kind":"pyvorantel-runtime-payload-identity","schema_version":1,"x":0}}})",
         unsupported},
        {R"({"extensions":{"artifact_identity":{"kind":"other","schema_version":1}}})", unsupported},
        {R"({"extensions":{"artifact_identity":{"schema_version":1}}})", unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Kept in a named variable because `top` and `ext` below are pointers obtained from it.
        const json::Value raw = parsed(c.text);
        const Status st = check_runtime_payload_identity(raw);
        if (c.message) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), CorvestaError::compatibility(*c.message));
        } else {
            EXPECT_TRUE(st);
        }
        // The typed manifest's extension map gives the same verdict.
        const json::Object* top = raw.as_object();
        const json::Value* ext = top ? top->find("extensions") : nullptr;
        // Rows with no "extensions" object have nothing to build a map from, so the second check
        // is skipped for them.
        if (ext && ext->as_object()) {
            ExtensionMap map;
            for (const auto& m : ext->as_object()->members()) map[m.key] = m.value;
            // Only acceptance or refusal is compared with the raw check, not the wording of the
            // error.
            EXPECT_EQ(static_cast<bool>(runtime_payload_identity_extension(map)), !c.message.has_value());
        }
    }
}

TEST(ContainerExtensionRecord, ReadFromTheStoredValue) {
    // The `valid` record has all seven members and the largest 64-bit number as its unpacked size.
    // The eighth-member case below is made from it by cutting the last brace, so it must end in
    // "}".
    const std::string valid = R"({"kind":"k","schema_version":1,"storage_abi":"a","path":"p","member_count":2,)"
                              R"("unpacked_size_bytes":18446744073709551615,"index_sha256":"i"})";
    // Sends a record through the whole path: the text is read as a manifest, which stores the
    // value in its extension map, and the record is then read from that map. The manifest itself
    // must be read even when the record is bad, since extension values are taken as they come.
    const auto read = [](const std::string& value) {
        auto manifest = ArtifactManifest::from_json_bytes(
            manifest_with({{"extensions", "{\"evaluator_payload_container\":" + value + "}"}}));
        EXPECT_TRUE(manifest) << manifest.error().to_string();
        return read_evaluator_payload_container_record(manifest->extensions);
    };
    const auto ok = read(valid);
    ASSERT_TRUE(ok) << ok.error().message;
    // Two layers are checked: the result says whether the reading failed, the optional inside it
    // whether the extension was there at all.
    ASSERT_TRUE(ok->has_value());
    EXPECT_EQ((*ok)->unpacked_size_bytes, UINT64_MAX);
    EXPECT_EQ((*ok)->member_count, 2u);

    const std::string prefix = "artifact extension \"evaluator_payload_container\" is invalid: ";
    const std::string keys =
        "one of `kind`, `schema_version`, `storage_abi`, `path`, `member_count`, "
        "`unpacked_size_bytes`, `index_sha256`";
    struct Case {
        const char* label;
        std::string value;
        std::string message;
    };
    // The record is read from a stored value, not from text, and two rows show the difference.
    // Keys come in sorted order, so `kind` with 2 is reported before `path` with 1, though `path`
    // is written first. An array of eight gives "invalid length 8, expected fewer elements in
    // array", where a record read from text with too many elements gives "trailing characters".
    const std::vector<Case> cases = {
        {"eighth member", valid.substr(0, valid.size() - 1) + R"(,"extra":1})",
         "unknown field `extra`, expected " + keys},
        {"no index digest",
         R"({"kind":"k","schema_version":1,"storage_abi":"a","path":"p","member_count":2,)"
         R"("unpacked_size_bytes":1})",
         "missing field `index_sha256`"},
        {"null", "null", "invalid type: null, expected struct EvaluatorPayloadContainerExtension"},
        {"eight elements", R"(["k",1,"a","p",2,3,"i",0])", "invalid length 8, expected fewer elements in array"},
        {"six elements", R"(["k",1,"a","p",2,3])",
         "invalid length 6, expected struct EvaluatorPayloadContainerExtension with 7 elements"},
        {"sorted key order decides",
         R"({"path":1,"kind":2,"schema_version":1,"storage_abi":"a","member_count":2,)"
         R"("unpacked_size_bytes":1,"index_sha256":"i"})",
         "invalid type: integer `2`, expected a string"},
        {"negative count", R"(["k",1,"a","p",-1,3,"i"])", "invalid value: integer `-1`, expected u64"},
    };
    // The rows leave out the kind and the common prefix, which are passed once here for the whole
    // table.
    test_support::expect_refusals(cases, [&](const Case& c) { return read(c.value); },
                                  {.kind = CorvestaErrorKind::Artifact, .prefix = prefix, .starts_with = false});
    // A repeated key keeps its later value; the same for the extension name.
    const auto later = read(R"({"kind":"first","kind":"k","schema_version":1,"storage_abi":"a","path":"p",)"
                            R"("member_count":2,"unpacked_size_bytes":1,"index_sha256":"i"})");
    ASSERT_TRUE(later);
    // The repeated `kind` is settled when the extension value is stored, so the record reader
    // meets a single key with the value "k" and has no duplicate to refuse.
    EXPECT_EQ((*later)->kind, "k");
    auto none = ArtifactManifest::from_json_bytes(manifest_with({{"extensions", R"({"other":null})"}}));
    ASSERT_TRUE(none);
    const auto absent = read_evaluator_payload_container_record(none->extensions);
    ASSERT_TRUE(absent);
    // A manifest without this extension gives success with an empty optional, not an error, so
    // callers must test both layers before using the record.
    EXPECT_FALSE(absent->has_value());
}

TEST(ManifestReader, MutatedFixtureNeverCrashesTheReaders) {
    const char* source = std::getenv("CORVESTA_SOURCE_DIR");
    // Must come before the path is built: making a std::string from a null pointer is undefined.
    // The test therefore fails, rather than being skipped, when the variable is not set.
    ASSERT_NE(source, nullptr);
    const std::string text =
        test_support::read_whole_text(std::string(source) + "/tests/fixtures/artifacts/ee_leptons/artifact.json");
    // With an empty text the loop below would make no pass at all, so the test stops here with a
    // clear cause.
    ASSERT_FALSE(text.empty());
    const auto full = ArtifactManifest::from_json_bytes(text);
    ASSERT_TRUE(full) << full.error().to_string();
    // The unchanged fixture must also pass validation, or the calls guarded by `validate` at the
    // end of the loop might never run.
    EXPECT_TRUE(full->validate()) << full->validate().error().message;
    // Each byte replaced by a few structural characters: every road returns a
    // verdict (the sanitizer build checks that nothing is read out of bounds),
    // a text that is not JSON is never read as a manifest, a manifest read is
    // written so that it reads back to itself, and a replacement that leaves
    // the text as it was reads the fixture's manifest.
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // Stepping by three bytes with four characters keeps the run short: a text of 3000 bytes
        // gives 1000 positions and 4000 mutated texts. The characters disturb string ends,
        // numbers, object ends and escapes.
        for (char c : {'"', '0', '}', '\\'}) {
            SCOPED_TRACE(::testing::Message() << "byte " << i << " = " << c);
            // Copied anew from the fixture, so a mutated text differs from it in one byte at most.
            std::string mutated = text;
            mutated[i] = c;
            const auto raw = json::parse_value(mutated);
            const auto typed = ArtifactManifest::from_json_bytes(mutated);
            // Happens where the byte already was the chosen character, for example a quote
            // replaced by a quote.
            if (mutated == text) {
                ASSERT_TRUE(typed) << typed.error().to_string();
                EXPECT_EQ(*typed, *full);
            }
            // The implication runs one way: what the JSON parser refuses, the typed reader must
            // refuse too. The `continue` also keeps the raw checks below from dereferencing a
            // failed result.
            if (!raw) {
                EXPECT_FALSE(typed) << "a text that is not JSON was read as a manifest";
                continue;
            }
            (void)check_manifest_schema_version(*raw);
            (void)check_manifest_nullable_keys(*raw);
            (void)check_runtime_payload_identity(*raw);
            // Valid JSON may still be refused as a manifest, for instance when the changed byte
            // lies in a member name, so this is no failure.
            if (!typed) continue;
            // Compares manifests, not texts: writing may change spacing or key order, but the
            // second reading must give an equal manifest.
            const auto again = ArtifactManifest::from_json_bytes(json::to_json(json::to_value(*typed)));
            ASSERT_TRUE(again) << again.error().to_string();
            EXPECT_EQ(*again, *typed);
            // A changed byte can leave a manifest that reads but breaks a validation rule. Process
            // selection and the container record are tried only on manifests that validate, and
            // their verdicts are dropped because either outcome is allowed.
            if (typed->validate()) {
                (void)typed->select_process(std::nullopt);
                (void)read_evaluator_payload_container_record(typed->extensions);
            }
        }
    }
}

}  // namespace
}  // namespace corvesta::artifact
