// The evidence container: every refusal in its order, and the bound on the
// declared length that is checked before any memory is reserved for it.
#include "core/recurrence/relation/compressed_evidence.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/foundations/digest.hpp"
#include "tests/support/replaced_allocation.hpp"

// No reader of this binary needs a single block near the size an evidence
// declaration can name, so the allocator refuses such blocks: a reader that
// sizes a buffer by a declaration fails instead of touching a gigabyte.
inline constexpr std::size_t kLargestTestAllocation = std::size_t{64} << 20;
// The largest block asked for since a test last reset it.
std::size_t largest_test_allocation = 0;

void* replaced_allocate(std::size_t size) {
    if (size > kLargestTestAllocation) throw std::bad_alloc();
    largest_test_allocation = std::max(largest_test_allocation, size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

namespace corvesta::recurrence {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Decimal digits from a linear congruential generator: text that zlib shrinks
// about as much as real evidence (a little over 2 to 1), unlike a run of one
// byte.
Bytes evidence_like(std::size_t size) {
    Bytes out(size);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (auto& b : out) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        b = static_cast<std::uint8_t>('0' + (state >> 33) % 10);
    }
    return out;
}

// The stream of `data` at zlib's `level` (9, its tightest, unless a case
// asks for a quicker one).
Bytes zlib_stream(const Bytes& data, int level = 9) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
    out.resize(size);
    return out;
}

Bytes container(std::uint64_t declared, const Bytes& digest_of, const Bytes& payload) {
    Bytes out(kCompressedEvidenceMagic, kCompressedEvidenceMagic + 8);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    const Sha256Digest d = sha256(std::span<const std::uint8_t>(digest_of));
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

const std::string kJson =
    R"({"abi":"pyvorantel-recurrence-numerical-current-evidence-v3","padding":")" + std::string(4000, 'a') + "\"}";

TEST(CompressedEvidence, PlainAndWrappedDocumentsGiveTheSameBytes) {
    const Bytes json = text_bytes(kJson);
    EXPECT_EQ(unwrap_relation_evidence(json).value(), json);
    EXPECT_EQ(unwrap_relation_evidence(container(json.size(), json, zlib_stream(json))).value(), json);
    // Anything shorter than the magic word is the document itself.
    for (const char* plain : {"{", "QELNCEZ"}) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(unwrap_relation_evidence(text_bytes(plain)).value(), text_bytes(plain));
    }
}

TEST(CompressedEvidence, MutationsAreRefusedInOrder) {
    const Bytes json = text_bytes(kJson);
    const Bytes stream = zlib_stream(json);
    const Bytes good = container(json.size(), json, stream);
    const std::string prefix = "compressed numerical relation evidence ";
    Bytes flipped_json = json;
    flipped_json[10] ^= 1;
    Bytes corrupt = stream;
    corrupt[stream.size() / 2] ^= 0x55;
    Bytes trailing = stream;
    trailing.push_back(0);
    const Bytes shorter = text_bytes(std::string_view(kJson).substr(0, kJson.size() - 1));
    const Bytes longer = text_bytes(kJson + "x");
    Bytes truncated_stream(stream.begin(), stream.end() - 4);
    struct Case {
        const char* name;
        Bytes input;
        std::string message;
        CorvestaErrorKind kind = CorvestaErrorKind::InvalidArgument;
    };
    const Case cases[] = {
        {"empty", {}, "numerical relation evidence must not be empty"},
        {"magic-only", Bytes(good.begin(), good.begin() + 8), prefix + "header is truncated"},
        {"header-47", Bytes(good.begin(), good.begin() + 47), prefix + "header is truncated"},
        {"declared-zero", container(0, json, {}), prefix + "declares an empty payload"},
        {"payload-empty", Bytes(good.begin(), good.begin() + 48), prefix + "payload is empty"},
        {"shorter-than-declared", container(json.size(), json, zlib_stream(shorter)),
         prefix + "decompressed length disagrees with its declaration (declared=" + std::to_string(json.size()) +
             ", actual=" + std::to_string(json.size() - 1) + ")"},
        {"longer-than-declared", container(json.size(), json, zlib_stream(longer)),
         prefix + "decompressed length disagrees with its declaration (declared=" + std::to_string(json.size()) +
             ", actual=" + std::to_string(json.size() + 1) + ")"},
        {"trailing-byte", container(json.size(), json, trailing),
         prefix + "has trailing or unconsumed transport bytes"},
        {"digest", container(json.size(), flipped_json, stream), prefix + "digest mismatch",
         CorvestaErrorKind::Integrity},
        {"corrupt-stream", container(json.size(), json, corrupt), ""},
        {"truncated-stream", container(json.size(), json, truncated_stream), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = unwrap_relation_evidence(c.input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        if (c.message.empty())
            EXPECT_EQ(r.error().message.rfind(prefix + "could not be decompressed: ", 0), 0u) << r.error().message;
        else EXPECT_EQ(r.error().message, c.message);
    }
}

// A declaration is outside input: it may neither exceed the documented
// maximum nor more than DEFLATE's largest expansion of the payload, and both
// are refused before anything is reserved (a 49-byte input used to reserve
// whatever it declared).
TEST(CompressedEvidence, DeclaredLengthIsBoundedBeforeReservation) {
    const Bytes json = text_bytes(kJson);
    const Bytes stream = zlib_stream(json);
    const std::string prefix = "compressed numerical relation evidence declares ";
    struct Case {
        std::uint64_t declared;
        Bytes payload;
        std::string message;
    };
    const Case cases[] = {
        {~std::uint64_t{0},
         {0x78},
         prefix + "18446744073709551615 decompressed bytes, more than the maximum of 1073741824"},
        {kMaxDecompressedEvidenceBytes + 1, Bytes(2'000'000, 0),
         prefix + "1073741825 decompressed bytes, more than the maximum of 1073741824"},
        {65, {0x78}, prefix + "65 decompressed bytes, more than 64 times its 1 compressed bytes can hold"},
        {64 * stream.size() + 1, stream,
         prefix + std::to_string(64 * stream.size() + 1) + " decompressed bytes, more than 64 times its " +
             std::to_string(stream.size()) + " compressed bytes can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        auto r = unwrap_relation_evidence(container(c.declared, json, c.payload));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
    // Exactly the largest expansion is admitted, and then fails on its length.
    auto r = unwrap_relation_evidence(container(64 * stream.size(), json, stream));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("decompressed length disagrees"), std::string::npos);
    // Compressible evidence within the ratio is admitted; a megabyte of one
    // repeated byte (about 1000 to 1) is refused at its header, the shape of
    // a decompression bomb.
    const Bytes digits = evidence_like(1 << 20);
    EXPECT_EQ(unwrap_relation_evidence(container(digits.size(), digits, zlib_stream(digits))).value(), digits);
    const Bytes zeros(1 << 20, '0');
    const Bytes zero_stream = zlib_stream(zeros);
    auto bomb = unwrap_relation_evidence(container(zeros.size(), zeros, zero_stream));
    ASSERT_FALSE(bomb.has_value());
    EXPECT_EQ(bomb.error().message, prefix + std::to_string(zeros.size()) +
                                        " decompressed bytes, more than 64 times its " +
                                        std::to_string(zero_stream.size()) + " compressed bytes can hold");
}

// The buffer follows what the stream yields, not what the header claims: a
// 1 GiB declaration over a few kilobytes of output (the rest of a megabyte of
// payload is transport bytes, checked only after the length) reports the
// length mismatch without reserving the declaration, and a stream longer than
// its declaration stops one byte past it.
TEST(CompressedEvidence, OutputFollowsTheStreamNotTheDeclaration) {
    const Bytes json = text_bytes(kJson);
    const Bytes stream = zlib_stream(json);
    Bytes padded = stream;
    padded.resize(kMaxDecompressedEvidenceBytes / kMaxEvidenceInflationRatio + 1, 0);
    const Bytes digits = evidence_like(3 * kEvidenceInflateChunk);
    const std::string prefix =
        "compressed numerical relation evidence decompressed length disagrees with its declaration ";
    struct Case {
        std::uint64_t declared;
        Bytes payload;
        std::string message;
    };
    const Case cases[] = {
        {kMaxDecompressedEvidenceBytes, padded,
         prefix + "(declared=1073741824, actual=" + std::to_string(json.size()) + ")"},
        {kEvidenceInflateChunk + 7, zlib_stream(digits),
         prefix + "(declared=" + std::to_string(kEvidenceInflateChunk + 7) +
             ", actual=" + std::to_string(kEvidenceInflateChunk + 8) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        auto r = unwrap_relation_evidence(container(c.declared, json, c.payload));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

// An honest container costs one buffer of its declared length and nothing
// more: a buffer grown by doubling while the stream is read would reach
// twice the document and copy it on the way. The stream is packed at
// zlib's quickest level (about 2 to 1 still): what the reader holds follows
// the declaration and the inflated bytes, not how the stream was packed,
// and packing 40 MB at the tightest level took most of the test's time.
TEST(CompressedEvidence, AnHonestDocumentIsHeldInOneBufferOfItsLength) {
    const Bytes document = evidence_like((std::size_t{40} << 20) + 3);
    const Bytes payload = container(document.size(), document, zlib_stream(document, 1));
    largest_test_allocation = 0;
    const auto r = unwrap_relation_evidence(payload);
    const std::size_t largest = largest_test_allocation;
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, document);
    EXPECT_EQ(largest, document.size());
}

}  // namespace
}  // namespace corvesta::recurrence
