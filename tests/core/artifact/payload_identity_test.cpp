// The runtime-payload identity document, byte for byte, and its ordering rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/artifact/payload_identity.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::artifact {
namespace {

// Makes a payload in which only path and role vary, the two values that decide whether it enters
// the identity document and where. The tests pass lists of such payloads to the document writer
// and compare the exact text, then check that the identity is the SHA-256 of that text. The digest
// of 64 'b' is well formed but belongs to no file, since only the records are used.
Payload payload(std::string path, PayloadRole role) {
    return Payload{std::move(path),      role,  "application/json", 12,
                   std::string(64, 'b'), false, std::nullopt,       std::nullopt};
}

TEST(PayloadIdentity, EmptyInventoryIsTheFixedText) {
    const std::string expected =
        "{\"kind\":\"pyvorantel-runtime-payload-identity\",\"payloads\":[],\"schema_version\":1}\n";
    const auto document = runtime_payload_identity_document({});
    ASSERT_TRUE(document);
    EXPECT_EQ(*document, expected);
    // The closing newline is part of the hashed text; dropping it would change the identity.
    EXPECT_EQ(*write_runtime_payload_identity_json({}), sha256_hex(expected));
    // Pins the length of the part before the first payload: 58 bytes, ending with the opening
    // bracket.
    EXPECT_EQ(expected.substr(0, 58), "{\"kind\":\"pyvorantel-runtime-payload-identity\",\"payloads\":[");
}

TEST(PayloadIdentity, MembersInKeyOrderAndOnlyRuntimeRoles) {
    Payload physics = payload("processes/p/physics.json", PayloadRole::RuntimePhysics);
    // Adds a member that the other payload lacks. Absent optionals are left out of the text rather
    // than written as null.
    physics.process_id = "p";
    Payload state = payload("model/k.so", PayloadRole::EvaluatorState);
    state.target = Target{"x86_64-unknown-linux-gnu", {}};
    state.executable = true;
    // The largest 64-bit value must appear digit for digit; a detour through double would round it
    // up to 18446744073709551616.
    state.size_bytes = 18446744073709551615ull;
    // The first and last entries have roles that do not take part, so two of the four remain, with
    // "model/k.so" before "processes/p/physics.json".
    const std::vector<Payload> payloads = {payload("config/requested.toml", PayloadRole::ConfigurationRequested), state,
                                           physics, payload("z/proof.json", PayloadRole::StructuralSourceProof)};
    const std::string b64(64, 'b');
    const std::string expected =
        "{\"kind\":\"pyvorantel-runtime-payload-identity\",\"payloads\":["
        "{\"executable\":true,\"media_type\":\"application/json\",\"path\":\"model/k.so\",\"role\":\"evaluator-state\","
        "\"sha256\":\"" +
        b64 +
        "\",\"size_bytes\":18446744073709551615,"
        "\"target\":{\"cpu_features\":[],\"triple\":\"x86_64-unknown-linux-gnu\"}},"
        "{\"executable\":false,\"media_type\":\"application/json\",\"path\":\"processes/p/physics.json\","
        "\"process_id\":\"p\",\"role\":\"runtime-physics\",\"sha256\":\"" +
        b64 +
        "\",\"size_bytes\":12}"
        "],\"schema_version\":1}\n";
    const auto document = runtime_payload_identity_document(payloads);
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(*document, expected);
    EXPECT_EQ(*write_runtime_payload_identity_json(payloads), sha256_hex(expected));
}

TEST(PayloadIdentity, StringsArePrintableAscii) {
    // Characters above U+FFFF become two escapes: U+1F600 less 0x10000 is 0xF600, which splits
    // into d83d and de00. Control characters without a short form use four hex digits, and 0x7f is
    // escaped as well, while '/' and '~' stay as they are.
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"a/\xc3\xa9.bin", "\"a/\\u00e9.bin\""},
        {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
        {"\x0b\t\b\f\n\r\"\\\x7f", "\"\\u000b\\t\\b\\f\\n\\r\\\"\\\\\\u007f\""},
        {"/~ ", "\"/~ \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string out;
        write_ascii_json_string(c.text, out);
        EXPECT_EQ(out, c.json);
    }
}

TEST(PayloadIdentity, RuntimePayloadsMustBeStrictlyPathSorted) {
    const auto message =
        CorvestaError::integrity("recurrence bootstrap payload inventory must be strictly path-sorted");
    const std::vector<Payload> descending = {payload("b", PayloadRole::CompiledModel),
                                             payload("a", PayloadRole::ModelParameters)};
    EXPECT_EQ(write_runtime_payload_identity_json(descending).error(), message);
    // Equal paths fail too, even with different roles, because the order is strict.
    const std::vector<Payload> repeated = {payload("a", PayloadRole::CompiledModel),
                                           payload("a", PayloadRole::ModelParameters)};
    EXPECT_EQ(write_runtime_payload_identity_json(repeated).error(), message);
    // Payloads of other roles take no part in the order.
    const std::vector<Payload> mixed = {payload("z", PayloadRole::SdkMetadata),
                                        payload("a", PayloadRole::CompiledModel), payload("b", PayloadRole::ApiSource),
                                        payload("ab", PayloadRole::EvaluatorManifest)};
    EXPECT_TRUE(write_runtime_payload_identity_json(mixed));
}

}  // namespace
}  // namespace corvesta::artifact
