// The header and artifact records of a recurrence bootstrap image.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/recurrence_bootstrap/image_records.hpp"
#include "core/foundations/compact_encoding.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::recurrence_bootstrap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a complete image around a body: magic and fixed header fields in bytes 0 to 15, body
// length in 16 to 23, SHA-256 in 24 to 55, eight zero bytes up to 63, then the body. Length and
// digest are computed from the body given, so a damaged body still gets past the header checks.
Bytes image_of(const Bytes& body) {
    Bytes image = {'Q', 'E', 'L', 'R', 'B', 'I', 'N', '1', 1, 0, 0, 0, 64, 0, 0, 0};
    std::uint64_t n = body.size();
    for (int i = 0; i < 8; ++i) image.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    const Sha256Digest digest = sha256(body);
    image.insert(image.end(), digest.begin(), digest.end());
    image.insert(image.end(), 8, 0);
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

// Each image fails at a different check and the full error is compared. Several of them also break
// a later check, which is what fixes the order in which the checks run.
TEST(BootstrapImageHeader, RefusedInOrder) {
    // A single byte holding the accepted schema number. The header checks pass on such an image,
    // and decoding then lacks the first byte of the producer record, which is the truncated body
    // case.
    const Bytes body = {0x01};
    const Bytes good = image_of(body);
    struct Case {
        const char* label;
        Bytes image;
        CorvestaError error;
    };
    Bytes reserved = good;
    reserved[60] = 1;
    reserved[30] ^= 1;  // the digest is not looked at before the header
    Bytes version = good;
    version[8] = 2;
    Bytes huge = good;
    // The length becomes 2^64 - 1. Adding the 64 header bytes to it would wrap around, so it gets
    // an error of its own and not the ordinary length mismatch.
    for (int i = 16; i < 24; ++i) huge[i] = 0xFF;
    Bytes longer = good;
    // The extra byte changes the digest of what follows the header as well, but the length, 66
    // against 64 + 1, is reported first.
    longer.push_back(0);
    Bytes digest = good;
    // Changes the schema to 2 without a new digest. The mismatch is reported and not the
    // unsupported schema, so the digest is compared before the body is interpreted.
    digest[64] = 2;
    Bytes magic = good;
    magic[7] = '2';
    const std::vector<Case> cases = {
        {"63 bytes", Bytes(good.begin(), good.begin() + 63),
         CorvestaError::serialization("truncated pyvorantel-recurrence-bootstrap-image-v1 header")},
        {"magic", magic,
         CorvestaError::compatibility(
             "unsupported recurrence bootstrap magic; expected pyvorantel-recurrence-bootstrap-image-v1")},
        {"version", version,
         CorvestaError::compatibility("unsupported pyvorantel-recurrence-bootstrap-image-v1 version/flags/header")},
        {"reserved byte", reserved,
         CorvestaError::compatibility("unsupported pyvorantel-recurrence-bootstrap-image-v1 version/flags/header")},
        {"length overflow", huge,
         CorvestaError::artifact("pyvorantel-recurrence-bootstrap-image-v1 length overflows usize")},
        {"extra byte", longer,
         CorvestaError::serialization("pyvorantel-recurrence-bootstrap-image-v1 length is 66, expected 65")},
        {"digest", digest, CorvestaError::integrity("pyvorantel-recurrence-bootstrap-image-v1 body SHA-256 mismatch")},
        {"truncated body", good,
         CorvestaError::serialization(
             "could not decode pyvorantel-recurrence-bootstrap-image-v1: truncated input: 1 more "
             "bytes needed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = decode_recurrence_bootstrap_artifact_records(c.image);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// A hand-encoded body of schema 1: the artifact records of one process, then
// two bytes that stand for the recipe and physics section.
class BodyWriter {
public:
    // Writes the shortest form of a number: up to 250 as one byte, otherwise a marker and two,
    // four or eight bytes. 300 becomes FB 2C 01 and 70000 becomes FC 70 11 01 00. Values from 251
    // on cannot stand alone because FB, FC and FD are the markers.
    BodyWriter& varint(std::uint64_t v) {
        if (v <= 250) {
            out.push_back(static_cast<std::uint8_t>(v));
        } else if (v < 65536) {
            out.push_back(0xFB);
            le(v, 2);
        } else if (v < (1ull << 32)) {
            out.push_back(0xFC);
            le(v, 4);
        } else {
            out.push_back(0xFD);
            le(v, 8);
        }
        return *this;
    }
    // Interleaves negative and positive values so that small magnitudes stay short: -11 becomes 21
    // and 11 becomes 22. The left shift is done on the unsigned value, and v >> 31 is all ones for
    // a negative number, which inverts the shifted bits.
    BodyWriter& zigzag(std::int32_t v) {
        return varint(
            static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31)));
    }
    BodyWriter& text(std::string_view s) {
        varint(s.size());
        out.insert(out.end(), s.begin(), s.end());
        return *this;
    }
    // A raw byte, used for flags and for the tag in front of an optional value: 0 for absent, 1
    // when the value follows.
    BodyWriter& byte(std::uint8_t b) {
        out.push_back(b);
        return *this;
    }
    Bytes out;

private:
    // Appends the n low bytes of v, lowest first; callers pick n so that no set bit is dropped.
    void le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

// The format carries no field names, so these calls must stay in the order in which the decoder
// reads. The bytes are laid down by BodyWriter and not by the library's encoder, which makes them
// an independent statement of the layout.
Bytes sample_body() {
    const std::string hex(64, 'c');
    BodyWriter w;
    w.varint(1);                                                    // body schema
    w.text("pyvorantel").text("1.0.0");                            // producer
    w.varint(1).varint(1).varint(9).varint(3).varint(1).byte(1).text("0.3").varint(1);
    w.text("portable-64le").varint(0).byte(0).byte(1).text(hex);   // target, no git revision, build inputs
    w.text("corvesta").text("1.0.0").text("processes/p/execution.json");  // runtime
    w.varint(1).text("corvesta.recurrence-color.lc.v1").byte(0);
    w.text("p").text("e+ e- > mu+ mu-").text("lc");                 // process
    w.varint(4).zigzag(-11).zigzag(11).zigzag(-13).zigzag(13);
    w.text("processes/p/physics.json").varint(1).text("corvesta.recurrence-color.lc.v1");
    w.varint(1).text("p_swapped").text("e- e+ > mu+ mu-");          // one alias
    w.varint(4).zigzag(11).zigzag(-11).zigzag(-13).zigzag(13);
    // The permutation is a list of unsigned indices, so its entries are plain varints, unlike the
    // PDG codes above.
    w.varint(4).varint(1).varint(0).varint(2).varint(3);
    w.varint(2);                                                    // payloads
    w.text("processes/p/physics.json").varint(3).text("application/json").varint(300).text(hex).byte(0);
    // The first payload has no target and names process p; the second, below, has a target and no
    // process. Together they cover both states of the two optional fields.
    w.byte(0).byte(1).text("p");
    w.text("z/k.bin").varint(5).text("application/octet-stream").varint(70000).text(hex).byte(1);
    w.byte(1).text("portable-64le").varint(0).byte(0);
    w.text("pyvorantel-evaluator-payload-container").varint(1).text("qelbin-v1").text("z/k.bin");
    w.varint(2).varint(1ull << 40).text(hex);
    w.text("processes/p/execution.json").text(hex).text("processes/p/physics.json").text(hex);
    w.byte(0xAB).byte(0xCD);                                        // recipe and physics, not read here
    return w.out;
}

TEST(BootstrapImageRecords, DecodesTheArtifactRecords) {
    const Bytes body = sample_body();
    const auto r = decode_recurrence_bootstrap_artifact_records(image_of(body));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->producer.versions.symbolica_serialization, std::optional<std::string>("0.3"));
    EXPECT_FALSE(r->producer.git_revision);
    EXPECT_EQ(r->producer.native_build_inputs_sha256, std::string(64, 'c'));
    EXPECT_EQ(r->runtime.required_runtime_capabilities, std::vector<std::string>{"corvesta.recurrence-color.lc.v1"});
    EXPECT_EQ(r->process.external_pdgs, (std::vector<std::int32_t>{-11, 11, -13, 13}));
    ASSERT_EQ(r->process.aliases.size(), 1u);
    EXPECT_EQ(r->process.aliases[0].external_permutation, (std::vector<std::uint64_t>{1, 0, 2, 3}));
    ASSERT_EQ(r->payloads.size(), 2u);
    EXPECT_EQ(r->payloads[0].role, artifact::PayloadRole::RuntimePhysics);
    EXPECT_EQ(r->payloads[0].process_id, std::optional<std::string>("p"));
    EXPECT_FALSE(r->payloads[0].target);
    EXPECT_EQ(r->payloads[1].size_bytes, 70000u);
    EXPECT_TRUE(r->payloads[1].executable);
    ASSERT_TRUE(r->payloads[1].target);
    EXPECT_EQ(r->evaluator_payload_container.unpacked_size_bytes, 1ull << 40);
    EXPECT_EQ(r->physics_source_path, "processes/p/physics.json");
    // The offset counts from the start of the body and not of the image; it points at the first of
    // the two closing bytes, where the artifact records end.
    EXPECT_EQ(r->recipe_offset, body.size() - 2);
}

// A foreign schema number on readable records is a compatibility error, while a record that cannot
// be read is a serialization error.
TEST(BootstrapImageRecords, SchemaIsCheckedAfterTheRecords) {
    Bytes body = sample_body();
    body[0] = 2;
    const auto r = decode_recurrence_bootstrap_artifact_records(image_of(body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CorvestaError::compatibility("unsupported recurrence bootstrap body schema 2; expected 1"));
    Bytes role = sample_body();
    // The first payload's role byte stands just before its length-prefixed media type.
    const std::string media = std::string(1, '\x10') + "application/json";
    // Searching for the text with its length byte 10, which is 16, avoids adding up offsets by
    // hand. It finds the first payload because the second has another media type.
    const auto at = std::search(role.begin(), role.end(), media.begin(), media.end());
    // Has to be fatal, as the lines below step back from the position found.
    ASSERT_NE(at, role.end());
    ASSERT_EQ(*(at - 1), 3);  // runtime-physics
    *(at - 1) = 0x0C;
    const auto bad = decode_recurrence_bootstrap_artifact_records(image_of(role));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              CorvestaError::serialization("could not decode pyvorantel-recurrence-bootstrap-image-v1: "
                                           "unexpected variant of PayloadRole: allowed 0 to 11, found 12"));
}

TEST(BootstrapImageRecords, MutatedAndTruncatedBodiesNeverReadOutOfBounds) {
    const Bytes body = sample_body();
    // Every byte changed, with the digest resealed so the decoder interprets
    // it: a schema varint of another value is refused by the schema check
    // (the records after it decode unchanged), every other refusal is a
    // decoding error of the image, and the recipe and physics bytes after the
    // records are not read.
    const std::string decode_prefix = "could not decode pyvorantel-recurrence-bootstrap-image-v1: ";
    for (std::size_t i = 0; i < body.size(); ++i) {
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
            SCOPED_TRACE(::testing::Message() << "byte " << i << " ^ " << int(mask));
            Bytes mutated = body;
            mutated[i] ^= mask;
            const auto r = decode_recurrence_bootstrap_artifact_records(image_of(mutated));
            // The schema byte is 1, so this branch is taken for mask 01, which turns it into 0.
            if (i == 0 && mutated[0] < 0x80) {  // still a one-byte varint
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), CorvestaError::compatibility("unsupported recurrence bootstrap body schema " +
                                                                  std::to_string(mutated[0]) + "; expected 1"));
            } else if (i + 2 >= body.size()) {
                // A flip in the two closing bytes must not change the outcome, since the artifact
                // reader stops in front of them.
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(r->recipe_offset, body.size() - 2);
            } else if (!r) {
                const CorvestaError& e = r.error();
                const bool decoding = e.kind == CorvestaErrorKind::Serialization &&
                                      e.message.starts_with(decode_prefix) && e.message.size() > decode_prefix.size();
                // Mask 80 turns the schema byte into 129, which is still one byte and is refused
                // as a schema. Mask FF gives FE, a marker for a wide integer, which fails in
                // decoding instead; hence both kinds are allowed at byte 0.
                const bool schema = i == 0 && e.kind == CorvestaErrorKind::Compatibility &&
                                    e.message.starts_with("unsupported recurrence bootstrap body schema ");
                EXPECT_TRUE(decoding || schema) << kind_name(e.kind) << ": " << e.message;
            }
        }
    }
    // Stops below size - 2, because a body of that length already holds all the artifact records
    // and would decode. Writing the bound as a sum avoids an unsigned subtraction.
    for (std::size_t n = 0; n + 2 < body.size(); ++n) {
        const auto r = decode_recurrence_bootstrap_artifact_records(image_of(Bytes(body.begin(), body.begin() + n)));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Serialization) << n;
    }
}

}  // namespace
}  // namespace corvesta::recurrence_bootstrap
