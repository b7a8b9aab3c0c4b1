// The process-binding decoder on the generator's sample payloads
// (tests/support/recurrence/process_binding.py), each mutated in one field.
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "core/engine/recurrence_load/process_binding.hpp"
#include "tests/core/engine/recurrence_load/binding_fixture.hpp"
#include "tests/support/outcome_golden.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::test_binding {

namespace {

std::vector<std::uint8_t> read_file(const std::string& name) {
    return test_support::read_whole_file(std::string(CORVESTA_RECURRENCE_FIXTURES) + "/" + name);
}

// One input for the decoder: the binary payload, the manifest-side facts it has to agree with, and
// the artifact target and host CPU features it is checked against. A mutation may change either
// side, so a mismatch can be made without editing the payload.
struct Sample {
    std::vector<std::uint8_t> payload;
    BindingFixture fixture;
    artifact::Target target;
    std::vector<std::string> host;
};

// The .bin file is the payload to decode; the .json beside it holds the expected identities, the
// remap and the byte offsets of the records and JIT lists. host stays empty and both samples still
// decode, so neither asks the host for a CPU feature.
Sample load(const std::string& kind) {
    Sample s;
    s.payload = read_file(kind + ".binding.bin");
    const auto text = read_file(kind + ".binding.json");
    auto fixture = json::read_record<BindingFixture>(text);
    EXPECT_TRUE(fixture.has_value()) << (fixture ? "" : fixture.error().message);
    s.fixture = *fixture;
    s.target.triple = s.fixture.artifact_triple;
    return s;
}

Result<RecurrenceProcessBindingPayload> decode(const Sample& s) {
    // identity points at the sample's binding and does not copy it, so an edit to
    // s.fixture.binding reaches the decoder, and s has to stay alive during the call.
    const RecurrenceProcessIdentity identity{s.fixture.process_id,
                                             s.fixture.compiled_model_digest,
                                             s.fixture.recurrence_template_catalog_digest,
                                             s.fixture.prepared_kernel_pack_digest,
                                             s.fixture.direct_template_catalog_digest,
                                             &s.fixture.binding};
    return decode_recurrence_process_binding_bytes(s.payload, identity, s.target, s.host);
}

// The put helpers overwrite a field without changing the payload's length. at() throws on an
// offset outside it, so a wrong offset stops the test instead of writing past the buffer.
void put_u8(Sample& s, std::uint64_t at, std::uint8_t v) { s.payload.at(at) = v; }
void put_u16(Sample& s, std::uint64_t at, std::uint16_t v) {
    // Low byte first, as the payload stores its integers: the value 2 becomes the bytes 02 00.
    for (int i = 0; i < 2; ++i) s.payload.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u32(Sample& s, std::uint64_t at, std::uint32_t v) {
    // Four bytes, low one first: 1u << 20 is written as 00 00 10 00, and 345 = 0x159 as 59 01 00
    // 00.
    for (int i = 0; i < 4; ++i) s.payload.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(Sample& s, std::uint64_t at, std::uint64_t v) {
    // The sign and exponent of a double land in the last two of the eight bytes, so positive
    // infinity is stored as six zero bytes followed by F0 and 7F.
    for (int i = 0; i < 8; ++i) s.payload.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
// Start of record i. From there the cases address the record size at 0, the executor id at 4, the
// role at 8, the binding tag at 9, the flags at 10 and the destination shape at 12; the fields of
// the particular binding begin at 16.
std::uint64_t rec(const Sample& s, std::size_t i) { return s.fixture.record_offsets.at(i); }
// Start of JIT list i in the portable sample: 0 parameter bindings, 1 plane projections, 2 scalar
// projections, 3 output aliases. The offsets used below step by 8 bytes per plane projection and
// by 16 per scalar projection.
std::uint64_t jit(const Sample& s, std::size_t i) { return s.fixture.jit_list_offsets.at(i); }

TEST(ProcessBindingDecoder, SamplePayloadsDecodeIntoTheirRemapAndExecutors) {
    const Sample native = load("native");
    const auto decoded = decode(native);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->remap, native.fixture.binding.remap);
    const auto& pack = decoded->executors;
    EXPECT_EQ(pack.target.backend, RecurrenceExecutorBackend::Cpp);
    EXPECT_EQ(pack.executor_domain, 4u);
    ASSERT_EQ(pack.executors.size(), 4u);
    // Binding tag 0 carries no kernel and decodes to the empty alternative, which suits the source
    // in record 0.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(pack.executors[0].binding));
    const auto& kernel = std::get<RecurrenceNativeBinding>(pack.executors[1].binding);
    EXPECT_EQ(kernel.kernel_id, 17u);
    // The symbol repeats the kernel id as eight hexadecimal digits: 17 is 00000011.
    EXPECT_EQ(kernel.entry_point, "pyvorantel_recurrence_direct_contribution_k00000011_v1");
    ASSERT_TRUE(kernel.coupling.has_value());
    EXPECT_EQ((*kernel.coupling)[1], 0x8000000000000000ull);  // -0.0 is finite
    const auto& closure = std::get<RecurrenceIntrinsicBinding>(pack.executors[3].binding);
    // This closure's scale flag is clear, and the decoder turns that into an empty optional, not
    // into a scale made of zeros.
    EXPECT_FALSE(closure.scale.has_value());
    EXPECT_EQ(to_hex(pack.prepared_kernel_pack_digest), native.fixture.prepared_kernel_pack_digest);

    const Sample portable = load("portable");
    const auto jit_decoded = decode(portable);
    ASSERT_TRUE(jit_decoded.has_value()) << jit_decoded.error().message;
    const auto& app = std::get<RecurrenceJitBinding>(jit_decoded->executors.executors[1].binding);
    EXPECT_EQ(app.optimization_level, 2u);
    EXPECT_EQ(app.plane_projections.size(), 3u);
    // These bits are the double 2.0: the biased exponent 0x400 is 1024, so the value is 2^1.
    EXPECT_EQ(app.scalar_projections.back().bits, 0x4000000000000000ull);
    // Alias 2 is the highest this sample allows, since the table below refuses 3 as out of bounds.
    EXPECT_EQ(app.output_aliases, std::vector<std::uint32_t>{2});
}

// One mutation of one sample and the refusal it must cause. Several rows show that role, tag and
// scale are judged together: record 2, an intrinsic finalization without a scale, is refused once
// its role byte says contribution, and closure record 3 once its flag claims a scale.
struct Case {
    const char* name;
    const char* kind;  // which sample
    std::function<void(Sample&)> mutate;
    CorvestaErrorKind error;
    // Compared in full, so rewording a message in the decoder needs a change here as well.
    const char* message;
};

using K = CorvestaErrorKind;

// The table is built on the first call and shared afterwards. Its rows follow the payload roughly
// from front to back: header, identities, target, remap, executor records and finally the JIT
// lists. The header takes 344 bytes, so a payload of 343 is one byte short and the process id
// begins at offset 344. Rows that edit s.fixture or s.target leave the bytes alone and make the
// manifest or artifact side disagree instead.
const std::vector<Case>& cases() {
    // Many rows sit just past a limit. The cut 22 bytes before the first record leaves 2 of the 24
    // remap bytes in front of it. The fixed record header is 16 bytes, so size 15 is one short,
    // and size 20 leaves 4 unread bytes in a record whose tag 0 carries nothing. With a domain of
    // 4 the ids end at 3, so id 4 is refused.
    static const std::vector<Case> table = {
        // header
        {"343 bytes", "native", [](Sample& s) { s.payload.resize(343); }, K::Compatibility,
         "unsupported recurrence process-binding payload"},
        {"magic", "native", [](Sample& s) { put_u8(s, 7, '3'); }, K::Compatibility,
         "unsupported recurrence process-binding payload"},
        {"version 3", "native", [](Sample& s) { put_u32(s, 8, 3); }, K::Compatibility,
         "unsupported recurrence process-binding version"},
        {"header length 345", "native", [](Sample& s) { put_u32(s, 12, 345); }, K::Compatibility,
         "unsupported recurrence process-binding version"},
        {"backend tag 3", "native", [](Sample& s) { put_u8(s, 40, 3); }, K::Compatibility,
         "unsupported recurrence process-executor backend tag 3"},
        {"portable flag 2", "native", [](Sample& s) { put_u8(s, 41, 2); }, K::Artifact,
         "recurrence executor portability is not a canonical boolean"},
        {"pointer width 32", "native", [](Sample& s) { put_u8(s, 42, 32); }, K::Compatibility,
         "recurrence process executors require a 64-bit little-endian target"},
        {"big-endian", "native", [](Sample& s) { put_u8(s, 43, 1); }, K::Compatibility,
         "recurrence process executors require a 64-bit little-endian target"},
        {"executor domain differs from remap", "native", [](Sample& s) { put_u32(s, 64, 5); }, K::Integrity,
         "recurrence executor catalog domain disagrees with its process remap"},
        {"zero compiled model", "native", [](Sample& s) { std::memset(s.payload.data() + 152, 0, 32); }, K::Artifact,
         "compiled model digest must not be all zero"},
        {"zero runtime layout", "native", [](Sample& s) { std::memset(s.payload.data() + 280, 0, 32); }, K::Artifact,
         "runtime layout digest must not be all zero"},
        {"schedule digest", "native", [](Sample& s) { s.payload[88] ^= 1; }, K::Integrity,
         "recurrence process-executor identities disagree with execution.json"},
        {"process digest", "native", [](Sample& s) { s.payload[343] ^= 1; }, K::Integrity,
         "recurrence process-executor identities disagree with execution.json"},
        {"process semantic digest", "native", [](Sample& s) { s.payload[120] ^= 1; }, K::Integrity,
         "recurrence process-executor identities disagree with execution.json"},
        {"upper-case manifest digest", "native",
         [](Sample& s) {
             // Uppercases the manifest's text and leaves the payload bytes alone. The digest it
             // denotes is the same, so the refusal shows that the manifest has to spell its
             // identities in lowercase hexadecimal.
             for (auto& c : s.fixture.direct_template_catalog_digest) c = static_cast<char>(std::toupper(c));
         },
         K::Integrity, "recurrence process-executor identities disagree with execution.json"},
        {"process id length", "native", [](Sample& s) { put_u32(s, 16, 10); }, K::Integrity,
         "recurrence process-binding payload is inconsistent"},
        {"process id bytes", "native", [](Sample& s) { s.payload[344] ^= 0x20; }, K::Integrity,
         "recurrence process-binding payload is inconsistent"},
        {"no support words", "native", [](Sample& s) { put_u32(s, 20, 0); }, K::Integrity,
         "recurrence process-binding payload is inconsistent"},
        {"target past the end", "native", [](Sample& s) { put_u32(s, 24, 1u << 20); }, K::Artifact,
         "truncated recurrence process-executor target"},
        {"target not UTF-8", "native", [](Sample& s) { s.payload[344 + 11] = 0xFF; }, K::Artifact,
         "recurrence executor target is not UTF-8"},
        {"empty target", "native", [](Sample& s) { put_u32(s, 24, 0); }, K::Artifact,
         "recurrence process-executor target is empty"},
        {"empty CPU feature", "native", [](Sample& s) { put_u32(s, 28, 1); }, K::Artifact,
         "executor CPU feature is empty"},
        {"artifact built for another target", "native", [](Sample& s) { s.target.triple = "portable-64le"; },
         K::Compatibility, "target-native recurrence executors are incompatible with this host"},
        {"portable executors on a native artifact", "portable",
         [](Sample& s) { s.target.triple = "x86_64-unknown-linux-gnu"; }, K::Compatibility,
         "portable recurrence JIT executors have an incompatible target"},
        {"support mask", "native", [](Sample& s) { s.fixture.binding.process_support_words[1] = 4; }, K::Integrity,
         "recurrence process support mask is inconsistent"},
        {"slot count u32::MAX", "native", [](Sample& s) { put_u32(s, 44, 0xFFFFFFFFu); }, K::Artifact,
         "recurrence source-state offset count overflows"},
        // one public flow, one sector and two state-template changes (24 bytes) precede the records
        {"cut inside the public-flow remap", "native", [](Sample& s) { s.payload.resize(rec(s, 0) - 22); }, K::Artifact,
         "truncated public-flow remap"},
        {"momentum sign differs from the record", "native",
         [](Sample& s) { s.fixture.binding.remap.source_momentum_signs[1] = -1; }, K::Integrity,
         "recurrence process-binding binary remap disagrees with execution.json"},
        {"trailing byte", "native", [](Sample& s) { s.payload.push_back(0); }, K::Integrity,
         "recurrence process-binding payload has trailing bytes"},
        // executor records
        {"more records than the domain", "native", [](Sample& s) { put_u32(s, 32, 5); }, K::Integrity,
         "recurrence process-executor descriptor count is outside its catalog domain"},
        {"unsorted executor ids", "native", [](Sample& s) { put_u32(s, rec(s, 1) + 4, 0); }, K::Integrity,
         "recurrence process-executor IDs are not sorted, unique, and in range"},
        {"id equal to the domain", "native", [](Sample& s) { put_u32(s, rec(s, 3) + 4, 4); }, K::Integrity,
         "recurrence process-executor IDs are not sorted, unique, and in range"},
        {"record size 15", "native", [](Sample& s) { put_u32(s, rec(s, 0), 15); }, K::Artifact,
         "recurrence process-executor record is shorter than its fixed header"},
        {"record past the end", "native", [](Sample& s) { put_u32(s, rec(s, 3), 4096); }, K::Artifact,
         "truncated process-executor record"},
        {"tag-0 record of 20 bytes", "native", [](Sample& s) { put_u32(s, rec(s, 0), 20); }, K::Integrity,
         "recurrence process-executor record has trailing bytes"},
        {"role 4", "native", [](Sample& s) { put_u8(s, rec(s, 0) + 8, 4); }, K::Compatibility,
         "unsupported process-executor role"},
        {"flags 2", "native", [](Sample& s) { put_u16(s, rec(s, 0) + 10, 2); }, K::Compatibility,
         "recurrence process executor has unknown flags"},
        {"empty destination", "native", [](Sample& s) { put_u32(s, rec(s, 0) + 12, 0); }, K::Artifact,
         "recurrence process executor has an empty destination shape"},
        {"binding tag 4", "native", [](Sample& s) { put_u8(s, rec(s, 0) + 9, 4); }, K::Compatibility,
         "unsupported process-executor binding tag 4"},
        {"contribution without a kernel", "native", [](Sample& s) { put_u8(s, rec(s, 0) + 8, 1); }, K::Integrity,
         "recurrence process-executor binding does not match its role/backend"},
        {"intrinsic contribution without a scale", "native", [](Sample& s) { put_u8(s, rec(s, 2) + 8, 1); },
         K::Integrity, "recurrence process-executor binding does not match its role/backend"},
        {"intrinsic closure with a scale", "native", [](Sample& s) { put_u8(s, rec(s, 3) + 16, 1); }, K::Integrity,
         "recurrence process-executor binding does not match its role/backend"},
        {"non-scale intrinsic with a real part", "native", [](Sample& s) { put_u64(s, rec(s, 2) + 20, 1); },
         K::Integrity, "non-scale intrinsic has noncanonical scale fields"},
        {"intrinsic reserved bytes", "native", [](Sample& s) { put_u8(s, rec(s, 2) + 18, 1); }, K::Integrity,
         "intrinsic reserved bytes are nonzero or truncated"},
        {"intrinsic scale flag 2", "native", [](Sample& s) { put_u8(s, rec(s, 2) + 16, 2); }, K::Artifact,
         "intrinsic scale flag is not a canonical boolean"},
        {"native kernel sentinel", "native", [](Sample& s) { put_u32(s, rec(s, 1) + 16, 0xFFFFFFFFu); }, K::Artifact,
         "native process executor uses the missing kernel sentinel"},
        {"native coupling flag 2", "native", [](Sample& s) { put_u8(s, rec(s, 1) + 20, 2); }, K::Artifact,
         "native coupling flag is not a canonical boolean"},
        {"native coupling infinite", "native", [](Sample& s) { put_u64(s, rec(s, 1) + 32, 0x7FF0000000000000ull); },
         K::Artifact, "native process executor coupling is not finite"},
        {"absent coupling with bits", "native", [](Sample& s) { put_u8(s, rec(s, 1) + 20, 0); }, K::Integrity,
         "native process executor has noncanonical absent coupling bits"},
        {"JIT record at level 3", "portable", [](Sample& s) { put_u32(s, rec(s, 1) + 20, 3); }, K::Integrity,
         "recurrence process-executor binding does not match its role/backend"},
        {"JIT kernel sentinel", "portable", [](Sample& s) { put_u32(s, rec(s, 1) + 16, 0xFFFFFFFFu); }, K::Artifact,
         "JIT process executor uses the missing kernel sentinel"},
        {"JIT compression flag 2", "portable", [](Sample& s) { put_u8(s, rec(s, 1) + 24, 2); }, K::Artifact,
         "JIT compression flag is not a canonical boolean"},
        {"JIT parameter-binding tag 2", "portable", [](Sample& s) { put_u8(s, jit(s, 0), 2); }, K::Compatibility,
         "unsupported JIT parameter-binding tag"},
        {"scalar binding index equal to R", "portable", [](Sample& s) { put_u32(s, jit(s, 0) + 12, 2); }, K::Integrity,
         "JIT process executor parameter binding is out of bounds"},
        {"plane tag 4", "portable", [](Sample& s) { put_u8(s, jit(s, 1), 4); }, K::Integrity,
         "JIT plane-projection record is noncanonical"},
        {"momentum projection imaginary", "portable", [](Sample& s) { put_u8(s, jit(s, 1) + 8 + 4, 1); }, K::Integrity,
         "JIT plane-projection record is noncanonical"},
        {"destination with operand 5", "portable", [](Sample& s) { put_u8(s, jit(s, 1) + 16 + 1, 5); }, K::Integrity,
         "JIT plane-projection record is noncanonical"},
        {"exact factor with index 3", "portable",
         [](Sample& s) {
             // The tag is set to 0 as well, so that the index is judged by the rule for an exact
             // factor, where 3 is not canonical. With another tag the same index could meet a
             // different check.
             put_u8(s, jit(s, 2), 0);
             put_u32(s, jit(s, 2) + 4, 3);
         },
         K::Integrity, "JIT scalar-projection record is noncanonical"},
        {"scalar tag 3", "portable", [](Sample& s) { put_u8(s, jit(s, 2), 3); }, K::Integrity,
         "JIT scalar-projection record is noncanonical"},
        {"scalar reserved u16", "portable", [](Sample& s) { put_u16(s, jit(s, 2) + 2, 1); }, K::Integrity,
         "JIT scalar-projection reserved bytes are nonzero"},
        {"NaN literal", "portable", [](Sample& s) { put_u64(s, jit(s, 2) + 16 + 8, 0x7FF8000000000000ull); },
         K::Artifact, "JIT literal scalar projection is not finite"},
        {"alias equal to Q", "portable", [](Sample& s) { put_u32(s, jit(s, 3), 3); }, K::Integrity,
         "JIT process executor output alias is out of bounds"},
    };
    return table;
}

TEST(ProcessBindingDecoder, EachMutationIsRefusedWithItsMessage) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Loaded anew for each row, as a mutation may resize the payload or edit the manifest
        // side.
        Sample s = load(c.kind);
        // Decoding once before the mutation proves that the sample is sound, so the refusal that
        // follows is due to the mutation and not to a stale fixture.
        ASSERT_TRUE(decode(s).has_value());
        c.mutate(s);
        const auto result = decode(s);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.error);
        EXPECT_EQ(result.error().message, c.message);
    }
}

// Every cut and every one-byte change of both samples, decoded as today's
// decoder decodes them: which check fires first and in which words.
TEST(ProcessBindingDecoder, EveryCutAndByteChangeKeepsItsOutcome) {
    // Collects the outcomes of both samples in one text, each under its own heading line, so that
    // one golden file covers the native and the portable payload.
    std::string table;
    for (const char* kind : {"native", "portable"}) {
        const Sample valid = load(kind);
        table += std::string("sample ") + kind + "\n";
        table += test_golden::outcome_table(valid.payload, [&](std::span<const std::uint8_t> bytes) {
            // Starts from the valid sample and replaces its bytes alone. Manifest identities,
            // target and host stay as they were, so each outcome is the decoder's answer to a
            // changed payload.
            Sample s = valid;
            s.payload.assign(bytes.begin(), bytes.end());
            return test_golden::describe<RecurrenceProcessBindingPayload>(
                decode(s), [](const RecurrenceProcessBindingPayload& p) {
                    // An accepted variant is reduced to its executor count, so a byte change that
                    // merely decodes to other field values leaves the same text. The golden table
                    // follows acceptance and refusal, not decoded contents.
                    return std::to_string(p.executors.executors.size()) + " executors";
                });
        });
    }
    // Moving one check ahead of another or rewording a message can change the table even when the
    // same bytes are still refused, so such an edit needs the golden file brought up to date.
    test_golden::expect_matches_golden(table, "tests/core/engine/recurrence_load/golden/process_binding_outcomes.txt");
}

TEST(ProcessBindingDecoder, RecordCountIsNotTrustedForTheReservation) {
    // A count of u32::MAX with a domain to match must end in an ordinary
    // error, not in an allocation of four billion records.
    Sample s = load("native");
    // The counts at 32, 36 and 64 and the manifest's own count rise together. Otherwise the
    // decoder would stop earlier, at a record count outside the domain or at a domain that
    // disagrees with the remap, and not get as far as reading records.
    put_u32(s, 32, 0xFFFFFFFFu);
    put_u32(s, 36, 0xFFFFFFFFu);
    put_u32(s, 64, 0xFFFFFFFFu);
    s.fixture.binding.remap.direct_executors.count = 0xFFFFFFFFu;
    const auto result = decode(s);
    ASSERT_FALSE(result.has_value());
    // The payload holds four records and nothing after them, so reading fails at the size field of
    // the fifth, long before the claimed count is reached.
    EXPECT_EQ(result.error().message, "truncated executor record size");
}

// Calls the target check directly, without a payload. For a native backend the host may offer more
// features than the executor needs, such as fma here, but an artifact that lists one feature more
// than the executor is refused.
TEST(ExecutorTarget, FeaturesHostAndArtifactMustAgree) {
    using B = RecurrenceExecutorBackend;
    const artifact::Target native{"x86_64-unknown-linux-gnu", {"avx", "avx2"}};
    const std::vector<std::string> host{"avx", "avx2", "fma"};
    struct TargetCase {
        const char* name;
        RecurrenceExecutorTarget executor;
        artifact::Target artifact;
        std::vector<std::string> host;
        const char* message;  // nullptr: accepted
    };
    // The repeated feature row expects the complaint about order and duplicates although its list
    // also differs from the artifact's, so the list's own form is judged before it is compared.
    // The accepted portable row needs nothing from the host, whose list is empty, while a feature
    // on the portable artifact is enough for a refusal.
    const std::vector<TargetCase> table = {
        {"native on a capable host",
         {"x86_64-unknown-linux-gnu", {"avx", "avx2"}, false, B::Asm},
         native,
         host,
         nullptr},
        {"repeated feature",
         {"x86_64-unknown-linux-gnu", {"avx2", "avx2"}, false, B::Cpp},
         native,
         host,
         "recurrence process-executor CPU features are not sorted and unique"},
        {"host lacks a feature",
         {"x86_64-unknown-linux-gnu", {"avx", "avx2"}, false, B::Cpp},
         native,
         {"avx"},
         "target-native recurrence executors are incompatible with this host"},
        {"artifact lists other features",
         {"x86_64-unknown-linux-gnu", {"avx"}, false, B::Cpp},
         native,
         host,
         "target-native recurrence executors are incompatible with this host"},
        {"portable flag on a native backend",
         {"x86_64-unknown-linux-gnu", {"avx", "avx2"}, true, B::Cpp},
         native,
         host,
         "target-native recurrence executors are incompatible with this host"},
        {"portable", {"tarnex-storage-v3-portable", {}, true, B::Jit}, {"portable-64le", {}}, {}, nullptr},
        {"portable artifact with a feature",
         {"tarnex-storage-v3-portable", {}, true, B::Jit},
         {"portable-64le", {"avx"}},
         host,
         "portable recurrence JIT executors have an incompatible target"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const auto result = check_recurrence_executor_target(c.executor, c.artifact, c.host);
        if (c.message == nullptr) {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace corvesta::test_binding
