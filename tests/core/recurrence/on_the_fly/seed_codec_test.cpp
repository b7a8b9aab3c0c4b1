/*
 * Checks the process-seed codec by building small seeds from role strings, encoding them and
 * decoding the bytes, either intact or after a precise change. A separate layout walk over an
 * encoded payload yields labelled offsets, which the corruption tests use to overwrite one field
 * without moving its neighbours. Other cases change the seed structure before encoding, or call
 * the validators directly without going through bytes. Refusals are mostly compared by full
 * message, and often by error kind, so the order in which checks fire is part of what is pinned.
 * The last group follows a payload into its compact JSON identity and reads that text back.
 */
#include "core/recurrence/on_the_fly/seed_codec.hpp"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "core/recurrence/on_the_fly/seed_identity.hpp"
#include "tests/core/recurrence/on_the_fly/seed_fixture.hpp"
#include "tests/core/recurrence/on_the_fly/seed_layout.hpp"
#include "tests/support/outcome_golden.hpp"

namespace corvesta::on_the_fly {
namespace {

using test_fixture::make_seed;
using test_fixture::seed_parts;
using test_fixture::SeedSpec;

// The two prefixes tell which layer refused: the codec itself, for bytes it cannot accept as a
// field, or the recurrence rules, for fields that parse but contradict each other. Messages are
// compared whole, so a changed prefix fails many cases at once.
constexpr std::string_view kCodec = "on-the-fly process-seed codec: ";
constexpr std::string_view kRecurrence = "on-the-fly recurrence: ";

// Kept an aggregate so that fixtures can be written as nested braces and unpacked with a
// structured binding. The name ends up in the failure trace.
struct NamedSpec {
    const char* name;
    SeedSpec spec;
};

// The order matters: the golden digests are matched to these entries by index, so a new or moved
// fixture needs the same change there. The entries range from no pairing class at all, through one
// class holding two lines, to two classes with one line each. Two of them also set a gather
// permutation, and the last one reverses it completely.
std::vector<NamedSpec> fixtures() {
    return {
        {"leptons", {"LLLL", {}, {}, {}, {}}},
        {"gluons permuted", {"GGGG", {}, {2, 0, 3, 1}, {}, {}}},
        {"one species two lines", {"FAFAG", {}, {}, {}, {}}},
        {"two species", {"FAFAS", {"u", "u", "d", "d", ""}, {4, 3, 2, 1, 0}, {}, {}}},
    };
}

// Records a nonfatal failure and returns an empty vector when encoding fails, because gtest's
// ASSERT macros cannot be used in a function that returns a value. This keeps the helper usable
// inside larger expressions; a caller then goes on with zero bytes.
std::vector<std::uint8_t> encode(const CompactProcessSeed& seed) {
    auto bytes = encode_on_the_fly_process_seed(seed);
    // The conditional keeps error() from being read on a result that holds bytes.
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Pins both the wording and the kind of a refusal. The fatal assertion leaves this helper only, so
// a loop in the caller still goes on to its next case.
void expect_refused(std::span<const std::uint8_t> payload, CorvestaErrorKind kind, const std::string& message) {
    const auto decoded = decode_on_the_fly_process_seed(payload);
    // Must be fatal: the two checks below read error(), which a decoded seed does not have.
    ASSERT_FALSE(decoded.has_value()) << "decoded a payload that must be refused";
    EXPECT_EQ(decoded.error().message, message);
    EXPECT_EQ(decoded.error().kind, kind);
}

std::string codec(std::string_view text) { return std::string(kCodec) + std::string(text); }
std::string recurrence(std::string_view text) { return std::string(kRecurrence) + std::string(text); }

// Overwrites sizeof(T) bytes in the host's byte order, with no bounds check, so the offset must
// leave room for the whole value. T is deduced from the argument: a count field needs a
// std::uint64_t, since a plain int literal would change just part of its eight bytes.
template <class T>
void patch(std::vector<std::uint8_t>& bytes, std::uint64_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The offset of the `occurrence`-th read with this label.
std::uint64_t offset_of(const std::vector<test_layout::Read>& reads, const std::string& label, int occurrence = 0) {
    // The occurrence is zero-based and drops only on a matching label, because && skips the
    // decrement otherwise. With occurrence 1, the first match lowers it to 0 and the second match
    // returns its offset.
    for (const auto& r : reads)
        if (r.label == label && occurrence-- == 0) return r.offset;
    // The failure is nonfatal and the offset falls back to 0, the start of the payload. A misspelt
    // label therefore also tends to show up as an unexpected message about the magic.
    ADD_FAILURE() << "no read labelled " << label;
    return 0;
}

// Goes round the loop twice, from seed to bytes to seed to bytes, and compares at both stages.
// Equal seeds show that decoding restores the structure; equal bytes show that the seed has a
// single encoding.
TEST(ProcessSeedCodec, DecodingAValidSeedReencodesByteForByte) {
    for (const auto& [name, spec] : fixtures()) {
        SCOPED_TRACE(name);
        const CompactProcessSeed seed = make_seed(spec);
        const std::vector<std::uint8_t> bytes = encode(seed);
        // The measured size has to agree with the encoder exactly, so a field added to one and not
        // to the other fails here.
        EXPECT_EQ(*measure_on_the_fly_process_seed(seed), bytes.size());
        const auto decoded = decode_on_the_fly_process_seed(bytes);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, seed);  // digests included: the reader recomputes what the writer omits
        // Comparing raw bytes as well would expose a written field that seed equality happened to
        // leave out.
        EXPECT_EQ(encode(*decoded), bytes);
        EXPECT_EQ(*inspect_on_the_fly_process_seed(bytes), *inspect_on_the_fly_process_seed(encode(*decoded)));
    }
}

// The payload bytes, the seed's semantic digest and every pairing class's
// digest of each fixture, pinned by SHA-256 as today's encoder writes them,
// so a change of the layout or of a digest's field order fails here.
TEST(ProcessSeedCodec, EveryFixtureKeepsItsGoldenBytesAndDigests) {
    // Entry i belongs to fixture i. The class digests follow the seed's own class order, which is
    // by species: for the two-species fixture the class of d comes before that of u, although u is
    // named first in the spec.
    struct Golden {
        const char* payload_sha256;
        const char* semantic_digest;
        std::vector<const char*> class_digests;
    };
    const Golden golden[] = {
        {"3935f1d552725439758ededeec4350e6cc198468e94f94325a073062763a1eaa",
         "4cbea52c0936fd7788c00bfd987f12c1f8f01b9fb4517b516bac3d69813c646a",
         {}},
        {"d5a31fa2f0d135e11fa267b70a6f3585e3353cf6a9831e53e288cc97fe6ca1f3",
         "d87136ddd10208d929fe5c183961ee867c54e0e60ab08c6a3b343d73983afc19",
         {}},
        {"f52654b684cae0faa36da2e697b9c45c76d0ee05c36cae1dcddbe5230193c0ac",
         "0cd9e09eda79da93181bc14d42850102c47c775cf49349e653f8990b3a074e99",
         {"b7c110536dd20e5449de79b2d82f2a4486c97a4c2eecb9cbef5a67225c46a00b"}},
        {"5bcd1346584f9dbcdcf72a960828e81925d54d6c85580d97b0b584a9efd1d12a",
         "704f1ae4615fef920954f6f4f5182adfb23b09edba50b4c0821c6a09d7060ddc",
         {"2363cdfde2507ba5395526ea4378de770c36fa0797c5dba845e6fdd1a88586f7",
          "a45b46271ff17592796a454c363aba4a3a85bfae2e8b45270fcb0ba370917824"}},
    };
    const auto specs = fixtures();
    // Fatal, so that the loop below cannot index past the end of the golden array when a fixture
    // is added without its digests.
    ASSERT_EQ(specs.size(), std::size(golden));
    for (std::size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(specs[i].name);
        const CompactProcessSeed seed = make_seed(specs[i].spec);
        const std::vector<std::uint8_t> bytes = encode(seed);
        // The three digests narrow down a failure. If the payload hash alone changes, the layout
        // or encoding moved; if the semantic or class digest changes as well, the identity of the
        // seed moved with it.
        EXPECT_EQ(sha256_hex(bytes), golden[i].payload_sha256);
        EXPECT_EQ(to_hex(seed.semantic_digest), golden[i].semantic_digest);
        // Fatal for the same reason as the size check above the loop: k indexes both lists.
        ASSERT_EQ(seed.pairing_classes.size(), golden[i].class_digests.size());
        for (std::size_t k = 0; k < seed.pairing_classes.size(); ++k)
            EXPECT_EQ(to_hex(seed.pairing_classes[k].class_digest), golden[i].class_digests[k]);
    }
}

// Every one-byte change of two seeds, decoded as today's codec decodes
// them: which check fires first and in which words (the cuts are predicted
// above, field by field).
TEST(ProcessSeedCodec, EveryCutAndByteChangeKeepsItsOutcome) {
    // Both seeds write into one table, each under a heading made of its role string, and the table
    // is compared once at the end. The order of the seeds is therefore part of the golden text.
    std::string table;
    for (const SeedSpec& spec :
         {SeedSpec{"FAFAS", {"u", "u", "d", "d", ""}, {4, 3, 2, 1, 0}, {}, {}}, SeedSpec{"LGG", {}, {}, {}, {}}}) {
        table += "seed " + spec.roles + "\n";
        table += test_golden::outcome_table(
            encode(make_seed(spec)),
            [](std::span<const std::uint8_t> bytes) {
                // A change that still decodes is recorded with one fixed word, whatever seed comes
                // out. The table thus separates acceptance from each kind of refusal, but does not
                // show which value an accepted change produced.
                return test_golden::describe<CompactProcessSeed>(decode_on_the_fly_process_seed(bytes),
                                                                 [](const CompactProcessSeed&) { return "decodes"; });
            },
            false);
    }
    test_golden::expect_matches_golden(table, "tests/core/recurrence/on_the_fly/golden/seed_outcomes.txt");
}

// Uses a small negative code and the lowest 32-bit value, the two cases that would suffer if a
// code were widened without its sign or negated on the way.
TEST(ProcessSeedCodec, NegativeFlavourCodesSurviveTheRoundTrip) {
    const CompactProcessSeed seed = make_seed({"LLLL", {}, {}, {}, {}});
    const std::vector<std::int32_t> flow = seed.source_anchors[0].states[0].flavour_flow;
    // The lowest value is written as a subtraction because 2147483648 does not fit a 32-bit int,
    // so putting a minus before that literal would give a wider type.
    ASSERT_EQ(flow, (std::vector<std::int32_t>{-3, -2147483647 - 1}));
    const auto decoded = *decode_on_the_fly_process_seed(encode(seed));
    EXPECT_EQ(decoded.source_anchors[0].states[0].flavour_flow, flow);
    // The digest absorbs the two's-complement bytes: a code that only
    // differs in sign changes the seed digest.
    CompactProcessSeedParts parts = seed_parts({"LLLL", {}, {}, {}, {}});
    // The sign is flipped in the parts rather than in the finished seed, since validation is what
    // computes the semantic digest. As 32-bit two's complement, -3 is fffffffd and 3 is 00000003,
    // so the absorbed bytes differ.
    parts.source_anchors[0].states[0].flavour_flow[0] = 3;
    EXPECT_NE(validate_on_the_fly_process_seed(std::move(parts))->semantic_digest, seed.semantic_digest);
}

TEST(ProcessSeedCodec, TruncationAtEveryOffsetNamesTheFieldCutShort) {
    for (const auto& [name, spec] : fixtures()) {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> bytes = encode(make_seed(spec));
        const auto reads = test_layout::Walker(bytes).walk();
        // The layout walk must account for the payload up to its last byte. Otherwise a cut in the
        // uncovered tail would have no field to name, and the predicted message would mean
        // nothing.
        ASSERT_EQ(reads.back().offset + reads.back().width, bytes.size());
        // Stops one short of the full size, because the complete payload is the one length that
        // decodes. Length 0 is included and has to name the very first field.
        for (std::uint64_t length = 0; length < bytes.size(); ++length) {
            SCOPED_TRACE(length);
            expect_refused(std::span(bytes).first(length), CorvestaErrorKind::InvalidArgument,
                           codec(test_layout::truncation_message(reads, bytes, length)));
        }
    }
}

// Overwrites one field at a time in an otherwise valid payload. Each replacement is chosen so that
// the checks before it still pass and the named one is the first to fail.
TEST(ProcessSeedCodec, RefusesMalformedFieldsWithTheirMessages) {
    const std::vector<std::uint8_t> valid = encode(make_seed({"FAFAG", {}, {}, {}, {}}));
    const auto reads = test_layout::Walker(valid).walk();
    struct Row {
        const char* label;
        int occurrence;
        std::vector<std::uint8_t> value;  // written at the read's offset
        std::string message;
    };
    // Both integer helpers copy the value in host byte order, so they produce a valid field only
    // where that is also the payload's order.
    const auto u32 = [](std::uint32_t v) {
        std::vector<std::uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    // Sixteen bytes, the width of a numerator or denominator of an exact rational. Writing fewer
    // would leave part of the old value in place.
    const auto i128 = [](Int128 v) {
        std::vector<std::uint8_t> b(16);
        std::memcpy(b.data(), &v, 16);
        return b;
    };
    // Malformed and merely inconsistent values sit side by side: wavefunction family 5 is no known
    // discriminant and gets a codec message, while 3 is known but contradicts the anchor's
    // statistics and gets a recurrence message. The real crossing phase must be zero here, since
    // clearing the imaginary numerator leaves no phase at all; denominator 2 therefore makes 0/2,
    // which is not the reduced 0/1. For the second antifundamental endpoint, slot 1 repeats the
    // one before it, 9 lies beyond the five sources, and 4 exists but is the G source, which has
    // the wrong role.
    const std::vector<Row> rows = {
        {"magic",
         0,
         {'Q', 'E', 'L', 'O', 'T', 'F', 'S', 'E'},
         codec("unsupported payload magic; expected on-the-fly process-seed schema v1")},
        {"schema version", 0, u32(2), codec("unsupported on-the-fly process-seed schema version 2; expected 1")},
        {"semantic hash revision", 0, u32(1),
         codec("unsupported on-the-fly process-seed semantic hash revision 1; expected 2")},
        {"model digest", 0, std::vector<std::uint8_t>(32, 0), codec("semantic digest must not be all zero")},
        {"normalization convention",
         0,
         {0xff},
         codec("normalization convention is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0")},
        {"source anchor slot", 1, u32(2), codec("source anchor keys are not in canonical dense order")},
        {"source anchor initial-state flag",
         0,
         {2},
         codec("source anchor initial-state flag has malformed boolean discriminant 2")},
        {"source anchor color role", 0, {4}, codec("malformed source anchor color-role discriminant 4")},
        {"source anchor fermion flag",
         2,
         {7},
         codec("source anchor fermion flag has malformed boolean discriminant 7")},
        {"source anchor pairing-source contract digest presence",
         0,
         {2},
         codec("source anchor pairing-source contract digest has malformed optional discriminant 2")},
        {"source state index", 1, u32(1), codec("source state keys are not in canonical strict order")},
        {"source state index", 1, u32(0), codec("source state keys are not in canonical strict order")},
        {"source state source-template ID", 0, u32(0xffffffffu),
         recurrence("source state reserves the missing u32 sentinel")},
        {"source state momentum sign", 0, u32(0), recurrence("source momentum sign must be -1 or +1")},
        {"source state crossing phase real denominator", 0, i128(0),
         codec("exact rational denominator must be positive")},
        {"source state crossing phase real denominator", 0, i128(-1),
         codec("exact rational denominator must be positive")},
        {"source state crossing phase imaginary numerator", 0, i128(kInt128Min),
         codec("exact rational numerator exceeds the symmetric dependency-free i128 domain")},
        {"source state crossing phase real denominator", 0, i128(2),
         codec("source state crossing phase real is not canonically reduced")},
        {"source state crossing phase imaginary numerator", 0, i128(0),
         recurrence("source state requires a nonzero crossing phase and flavour ancestry")},
        {"source wavefunction family", 0, {5}, codec("malformed source wavefunction-family discriminant 5")},
        {"source wavefunction family",
         0,
         {3},
         recurrence("source anchor statistics disagree with its execution states")},
        {"source orientation", 0, {3}, codec("malformed source-orientation discriminant 3")},
        {"source orientation", 0, {2}, recurrence("fermion source state cannot have self-conjugate orientation")},
        {"source state prepared-mass parameter slot presence",
         0,
         {2},
         codec("source state prepared-mass parameter slot has malformed optional discriminant 2")},
        {"external gather-permutation slot", 1, u32(0), recurrence("external source permutation is not a bijection")},
        {"coupling-order policy", 0, {2}, codec("malformed coupling-order policy discriminant 2")},
        {"coupling hierarchy", 1, u32(0),
         recurrence(
             "on-the-fly coupling policy requires one positive hierarchy and optional hard cap per model order")},
        {"explicit coupling limit presence",
         0,
         {9},
         codec("explicit coupling limit has malformed optional discriminant 9")},
        {"pairing species",
         0,
         {0x80},
         codec("pairing species is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0")},
        {"fundamental pairing endpoints source slot", 1, u32(0),
         codec("fundamental pairing endpoints keys are not in canonical strict order")},
        {"antifundamental pairing endpoints source slot", 1, u32(1),
         codec("antifundamental pairing endpoints keys are not in canonical strict order")},
        {"antifundamental pairing endpoints source slot", 1, u32(9),
         recurrence("pairing endpoint is outside the source domain")},
        {"antifundamental pairing endpoints source slot", 1, u32(4),
         recurrence("pairing endpoint role or source-contract identity is inconsistent")},
        {"fundamental pairing endpoints source-contract digest",
         0,
         {0x55},
         recurrence("pairing endpoint role or source-contract identity is inconsistent")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.label) + " <- " + row.message);
        // Each row starts from a fresh copy, so changes never add up.
        std::vector<std::uint8_t> bytes = valid;
        const std::uint64_t offset = offset_of(reads, row.label, row.occurrence);
        // Overwrites in place and never inserts, so the payload keeps its length and the offsets
        // from the walk stay true. A value shorter than its field changes the leading bytes only:
        // the single 0x55 alters the first byte of a digest and leaves the rest.
        std::copy(row.value.begin(), row.value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        // The error kind is derived from the message to keep the rows short: of the rules in this
        // table, the endpoint role and contract rule is the one reported as an integrity error. A
        // new row with another integrity message has to extend this condition.
        const bool integrity = row.message.find("role or source-contract") != std::string::npos;
        expect_refused(bytes, integrity ? CorvestaErrorKind::Integrity : CorvestaErrorKind::InvalidArgument,
                       row.message);
    }
}

// Changes the seed structure and then encodes it, which reaches faults that span whole elements,
// such as two swapped classes. This relies on the encoder writing such a seed without refusing it,
// leaving the refusal to the decoder.
TEST(ProcessSeedCodec, RefusesNonCanonicalOrderZeroDigestsAndTrailingBytes) {
    const CompactProcessSeed seed = make_seed({"FAFAS", {"u", "u", "d", "d", ""}, {}, {}, {}});
    struct Row {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*mutate)(CompactProcessSeed&);
        std::string message;
    };
    const std::vector<Row> rows = {
        {"classes out of species order",
         [](CompactProcessSeed& s) { std::swap(s.pairing_classes[0], s.pairing_classes[1]); },
         codec("pairing class species keys are not in canonical strict order")},
        {"repeated species", [](CompactProcessSeed& s) { s.pairing_classes[1].species = s.pairing_classes[0].species; },
         codec("pairing class species keys are not in canonical strict order")},
        {"states out of index order",
         [](CompactProcessSeed& s) { std::swap(s.source_anchors[2].states[0], s.source_anchors[2].states[1]); },
         codec("source state keys are not in canonical strict order")},
        {"anchor out of slot order", [](CompactProcessSeed& s) { std::swap(s.source_anchors[0], s.source_anchors[1]); },
         codec("source anchor keys are not in canonical dense order")},
        {"zero direct-catalog digest", [](CompactProcessSeed& s) { s.direct_catalog_digest.fill(0); },
         codec("semantic digest must not be all zero")},
        {"zero colour-seed proof digest",
         [](CompactProcessSeed& s) { s.source_anchors[3].states[1].color_seed_proof_digest.fill(0); },
         codec("semantic digest must not be all zero")},
        {"empty convention", [](CompactProcessSeed& s) { s.normalization_convention.clear(); },
         recurrence("normalization convention is empty")},
        {"one anchor",
         [](CompactProcessSeed& s) {
             // Shrinking to one anchor would also break the permutation and the pairing classes.
             // Both are cut down to match, and the remaining anchor is taken from a seed of two S
             // sources, so that the missing second slot is what gets refused and not a leftover
             // reference.
             s.source_anchors.resize(1);
             s.source_anchors[0] = make_seed({"SS", {}, {}, {}, {}}).source_anchors[0];
             s.external_gather_permutation = {0};
             s.pairing_classes.clear();
         },
         recurrence("source anchors must form a dense domain with at least two slots")},
        {"uncovered open-line endpoint",
         [](CompactProcessSeed& s) { s.pairing_classes.erase(s.pairing_classes.begin()); },
         recurrence("pairing classes do not cover every open-line endpoint exactly once")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The mutation works on a copy, because the base seed is reused by the later rows and
        // again for the trailing byte below.
        CompactProcessSeed mutated = seed;
        row.mutate(mutated);
        // Leaving an open-line endpoint uncovered is the one integrity error in this table.
        // Erasing the first class, d, does that to slots 2 and 3.
        const bool integrity = row.message.find("cover every open-line") != std::string::npos;
        expect_refused(encode(mutated), integrity ? CorvestaErrorKind::Integrity : CorvestaErrorKind::InvalidArgument,
                       row.message);
    }
    std::vector<std::uint8_t> trailing = encode(seed);
    // One extra zero after a complete payload: the fields all parse, and the refusal comes from
    // the byte that is left over.
    trailing.push_back(0);
    expect_refused(trailing, CorvestaErrorKind::InvalidArgument, codec("payload contains 1 trailing bytes"));

    // An empty endpoint list decodes and is refused by the class rules (a
    // class with two lines on its other side still fits the class count).
    CompactProcessSeed one_side = make_seed({"FAFAG", {}, {}, {}, {}});
    one_side.pairing_classes[0].antifundamental_endpoints.clear();
    expect_refused(encode(one_side), CorvestaErrorKind::InvalidArgument,
                   recurrence("pairing class endpoints must be nonempty, balanced, and unique"));
}

// Slots 0 and 1 carry uu and slots 2 and 3 carry u, so keeping the classes in slot order would put
// uu first. The expected order is by species, where the shorter u precedes the string it begins.
TEST(ProcessSeedCodec, SpeciesThatArePrefixesSortFirst) {
    CompactProcessSeed seed = make_seed({"FAFA", {"uu", "uu", "u", "u"}, {}, {}, {}});
    // Fatal, because the swap below proves nothing unless the classes start in canonical order.
    ASSERT_EQ(seed.pairing_classes[0].species, "u");
    EXPECT_TRUE(decode_on_the_fly_process_seed(encode(seed)).has_value());
    std::swap(seed.pairing_classes[0], seed.pairing_classes[1]);
    expect_refused(encode(seed), CorvestaErrorKind::InvalidArgument,
                   codec("pairing class species keys are not in canonical strict order"));
}

// Every count is bounded by the bytes left before anything is reserved: a
// forged count fails on the count itself, not on an allocation.
TEST(ProcessSeedCodec, EveryForgedCountFailsBeforeAnythingIsReserved) {
    const std::vector<std::uint8_t> valid = encode(make_seed({"FAFAG", {}, {}, {}, {}}));
    const auto reads = test_layout::Walker(valid).walk();
    int counts = 0;
    for (const auto& r : reads) {
        // Skips reads that are not element counts. The byte counts of strings are among these, as
        // the total at the end shows.
        if (!r.is_count) continue;
        ++counts;
        // The smaller value fits in 64 bits even after multiplying by an element size, so it tests
        // the comparison with the remaining bytes. The larger one, 2^64 - 1, wraps for elements of
        // two bytes or more, so it tests the overflow guard.
        for (const std::uint64_t forged : {std::uint64_t{0xffffffffu}, ~std::uint64_t{0}}) {
            SCOPED_TRACE(r.label + " = " + std::to_string(forged));
            std::vector<std::uint8_t> bytes = valid;
            patch(bytes, r.offset, forged);
            // Dividing the maximum avoids a product that could itself wrap. With a minimum of 4
            // the limit is 2^62 - 1: 2^64 - 1 lies above it and must report an overflow, while
            // 2^32 - 1 lies below and must report that it cannot fit. A minimum of 1 cannot
            // overflow, and the first test also keeps zero out of the division.
            const bool overflows = r.minimum > 1 && forged > ~std::uint64_t{0} / r.minimum;
            expect_refused(bytes, CorvestaErrorKind::InvalidArgument,
                           codec(r.count_label + (overflows ? " minimum byte length overflows u64"
                                                            : " count cannot fit in the remaining payload")));
        }
    }
    // Comes to 21. Without this total, a count that the layout walk failed to mark would simply go
    // untested and the loop would still pass.
    EXPECT_EQ(counts, 1 + 5 + 5 * 2 + 1 + 1 + 1 + 2);  // anchors, states, flows, gather, rows, classes, endpoints
}

TEST(ProcessSeedCodec, CountBoundsUseTheMinimumElementSizes) {
    const std::vector<std::uint8_t> valid = encode(make_seed({"GG", {}, {}, {}, {}}));
    const auto reads = test_layout::Walker(valid).walk();
    const std::uint64_t anchors = offset_of(reads, "source anchors count");
    {
        // 2^32 - 1 anchors with 40 bytes after the count.
        std::vector<std::uint8_t> bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(anchors + 8 + 40));
        patch(bytes, anchors, std::uint64_t{0xffffffffu});
        expect_refused(bytes, CorvestaErrorKind::InvalidArgument,
                       codec("source anchors count cannot fit in the remaining payload"));
    }
    {
        // One state needs 211 bytes: 210 left after its count is one short
        // (one anchor with a contract digest, so the anchor count still fits).
        const std::vector<std::uint8_t> quark = encode(make_seed({"FAFAG", {}, {}, {}, {}}));
        const auto quark_reads = test_layout::Walker(quark).walk();
        const std::uint64_t states = offset_of(quark_reads, "source states count");
        // Keeps everything up to the first states count, the eight bytes of that count, and 210
        // bytes after it.
        std::vector<std::uint8_t> bytes(quark.begin(), quark.begin() + static_cast<std::ptrdiff_t>(states + 8 + 210));
        // The cut payload has no room for the original five anchors, so with that count the anchor
        // bound would fire first and the states count would never be reached.
        patch(bytes, offset_of(quark_reads, "source anchors count"), std::uint64_t{1});
        // The first anchor really has two states, which would ask for 422 bytes and fail by a wide
        // margin. With one state the need is 211 against 210, so a minimum that is too small by a
        // single byte is noticed.
        patch(bytes, states, std::uint64_t{1});
        expect_refused(bytes, CorvestaErrorKind::InvalidArgument,
                       codec("source states count cannot fit in the remaining payload"));
    }
    {
        std::vector<std::uint8_t> bytes = valid;
        // A string length is checked as a byte range: adding 2^64 - 1 to the current position
        // would wrap round, and that is refused in its own words, apart from the element counts.
        patch(bytes, offset_of(reads, "normalization convention byte count"), ~std::uint64_t{0});
        expect_refused(bytes, CorvestaErrorKind::InvalidArgument,
                       codec("normalization convention byte range overflows u64"));
    }
    // The two shortest cuts spelled out by hand, independent of the layout walk: an empty payload
    // stops at the magic, and one holding the eight magic bytes stops at the four-byte version
    // that follows.
    expect_refused({}, CorvestaErrorKind::InvalidArgument, codec("truncated magic at byte 0: need 8, have 0"));
    expect_refused(std::span(valid).first(8), CorvestaErrorKind::InvalidArgument,
                   codec("truncated schema version at byte 8: need 4, have 0"));
}

// Feeds changed parts straight to the validator. This reaches rules that the payload tests leave
// out, and shows one difference between the two paths: anchors out of order are sorted here,
// whereas the decoder refuses them.
TEST(ProcessSeedValidation, WholeSeedRulesInOrder) {
    const SeedSpec quarks{"FAFAG", {}, {}, {}, {}};
    struct Row {
        const char* name;
        void (*mutate)(CompactProcessSeedParts&);
        // Left value-initialised in the accepted row, where it is not looked at.
        CorvestaErrorKind kind;
        std::string message;  // empty: accepted
    };
    const std::vector<Row> rows = {
        {"anchors given out of order are sorted",
         [](CompactProcessSeedParts& p) { std::swap(p.source_anchors[0], p.source_anchors[1]); },
         {},
         ""},
        {"slots 0 1 2 3 5", [](CompactProcessSeedParts& p) { p.source_anchors[4].source_slot = 5; },
         CorvestaErrorKind::InvalidArgument,
         recurrence("source anchors must form a dense domain with at least two slots")},
        {"factor one half",
         [](CompactProcessSeedParts& p) { p.normalization_factor = {ExactRational{1, 2}, ExactRational::zero()}; },
         CorvestaErrorKind::Integrity, recurrence("raw-amplitude seed normalization factor must be exact one")},
        {"factor 1 + i",
         [](CompactProcessSeedParts& p) { p.normalization_factor = {ExactRational::one(), ExactRational::one()}; },
         CorvestaErrorKind::Integrity, recurrence("raw-amplitude seed normalization factor must be exact one")},
        {"more limits than hierarchies", [](CompactProcessSeedParts& p) { p.coupling_limits.push_back(1); },
         CorvestaErrorKind::InvalidArgument,
         recurrence(
             "on-the-fly coupling policy requires one positive hierarchy and optional hard cap per model order")},
        {"no coupling order",
         [](CompactProcessSeedParts& p) {
             // Both lists are emptied, so their lengths still agree. The refusal therefore comes
             // from having no coupling order at all, unlike the row above, where one list is
             // longer than the other.
             p.coupling_limits.clear();
             p.coupling_hierarchies.clear();
         },
         CorvestaErrorKind::InvalidArgument,
         recurrence(
             "on-the-fly coupling policy requires one positive hierarchy and optional hard cap per model order")},
        {"short permutation", [](CompactProcessSeedParts& p) { p.external_gather_permutation.pop_back(); },
         CorvestaErrorKind::InvalidArgument, recurrence("external source permutation has length 4, expected 5")},
        {"repeated species", [](CompactProcessSeedParts& p) { p.pairing_classes.push_back(p.pairing_classes[0]); },
         CorvestaErrorKind::InvalidArgument, recurrence("pairing class repeats a species identity")},
        {"two classes share an endpoint",
         [](CompactProcessSeedParts& p) {
             // The second class gets its own species name and one endpoint on each side, so it is
             // well formed by itself and does not trip the repeated-species rule. What remains
             // wrong is that slots 0 and 1 now belong to two classes.
             PairingClass other = p.pairing_classes[0];
             other.species = "v";
             other.fundamental_endpoints.resize(1);
             other.antifundamental_endpoints.resize(1);
             p.pairing_classes.push_back(other);
         },
         CorvestaErrorKind::Integrity, recurrence("pairing endpoint role or source-contract identity is inconsistent")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, as validation below consumes the parts.
        CompactProcessSeedParts parts = seed_parts(quarks);
        row.mutate(parts);
        const auto seed = validate_on_the_fly_process_seed(std::move(parts));
        if (row.message.empty()) {
            ASSERT_TRUE(seed.has_value()) << seed.error().message;
            // Comparing with the seed made from untouched parts shows that the input order of the
            // anchors leaves no trace, digests included.
            EXPECT_EQ(*seed, make_seed(quarks));
            continue;
        }
        ASSERT_FALSE(seed.has_value());
        EXPECT_EQ(seed.error().message, row.message);
        EXPECT_EQ(seed.error().kind, row.kind);
    }
}

TEST(ProcessSeedValidation, AnchorAndClassRules) {
    const CompactProcessSeedParts parts = seed_parts({"FAFAG", {}, {}, {}, {}});
    const SourceAnchor& quark = parts.source_anchors[0];
    // Fixes the first three arguments and varies the rest, so each call below differs from a valid
    // anchor in the point under test. The states are taken by value because they are moved on into
    // the validator.
    const auto anchor = [&](SourceColorRole role, bool fermion, std::optional<Sha256Digest> contract,
                            std::vector<SourceState> states) {
        return validate_source_anchor(0, 1, true, role, fermion, contract, std::move(states));
    };
    EXPECT_EQ(anchor(quark.color_role, true, quark.pairing_contract_digest, {}).error().message,
              recurrence("source anchor has no concrete state"));
    EXPECT_EQ(anchor(quark.color_role, true, quark.pairing_contract_digest, {quark.states[0], quark.states[0]})
                  .error()
                  .message,
              recurrence("source anchor repeats a state index"));
    EXPECT_EQ(anchor(quark.color_role, false, quark.pairing_contract_digest, quark.states).error().message,
              recurrence("source anchor statistics disagree with its execution states"));
    // This call and the next test the same rule from both sides: an open-line endpoint role
    // without a contract is refused, and so is a contract on a colourless source.
    EXPECT_EQ(anchor(quark.color_role, true, std::nullopt, quark.states).error().message,
              recurrence("open-line endpoint role requires one fermionic source contract"));
    EXPECT_EQ(anchor(SourceColorRole::Colorless, true, quark.pairing_contract_digest, quark.states).error().message,
              recurrence("open-line endpoint role requires one fermionic source contract"));
    const auto reversed =
        anchor(quark.color_role, true, quark.pairing_contract_digest, {quark.states[1], quark.states[0]});
    // Fatal, because the next line looks into the result. States given in reverse come back in
    // index order, so a caller need not sort them first.
    ASSERT_TRUE(reversed.has_value());
    EXPECT_EQ(reversed->states, quark.states);

    const PairingClass& line = parts.pairing_classes[0];
    EXPECT_EQ(validate_pairing_classes("", line.species_semantic_digest, line.fundamental_endpoints,
                                       line.antifundamental_endpoints)
                  .error()
                  .message,
              recurrence("pairing class species identity is empty"));
    // Two endpoints face one here, which breaks the balance although both sides are nonempty and
    // free of repeats.
    EXPECT_EQ(validate_pairing_classes("u", line.species_semantic_digest, line.fundamental_endpoints,
                                       {line.antifundamental_endpoints[0]})
                  .error()
                  .message,
              recurrence("pairing class endpoints must be nonempty, balanced, and unique"));
    // The sides are balanced at two against two, so the repeated first endpoint is the sole reason
    // for the refusal.
    EXPECT_EQ(validate_pairing_classes("u", line.species_semantic_digest,
                                       {line.fundamental_endpoints[0], line.fundamental_endpoints[0]},
                                       line.antifundamental_endpoints)
                  .error()
                  .message,
              recurrence("pairing class endpoints must be nonempty, balanced, and unique"));
}

TEST(ProcessSeedIdentity, CompactJsonOfTheDecodedSeed) {
    // Picked to make the fields tell apart in the text: labels 3 and 9 differ from slots 0 and 1,
    // the permutation is swapped, and the sources have two states and one. State indices 1 and 4
    // also show that indices need not be consecutive.
    const CompactProcessSeed seed = make_seed({"LS", {}, {1, 0}, {{1, -1}, {0}}, {3, 9}});
    const std::string hex = to_hex(seed.semantic_digest);
    // Compared as exact text, so key order, the absence of spaces and an explicit null for a
    // missing mass slot are all fixed. Digests are spliced in from the seed, which keeps the
    // expectation valid if their values change.
    const std::string expected =
        R"({"abi":"pyvorantel-on-the-fly-process-seed-identity-v1","process_digest":")" + to_hex(seed.process_digest) +
        R"(","compiled_model_digest":")" + to_hex(seed.model_digest) + R"(","recurrence_template_catalog_digest":")" +
        to_hex(seed.template_catalog_digest) + R"(","prepared_kernel_pack_digest":")" +
        to_hex(seed.prepared_pack_digest) + R"(","recurrence_direct_template_catalog_digest":")" +
        to_hex(seed.direct_catalog_digest) + R"(","semantic_digest":")" + hex +
        R"(","external_permutation":[1,0],"external_sources":[)"
        R"({"source_slot":0,"public_label":3,"is_initial":true,"states":[)"
        R"({"state_index":1,"public_helicity":1,"prepared_mass_parameter_slot":4},)"
        R"({"state_index":4,"public_helicity":-1,"prepared_mass_parameter_slot":null}]},)"
        R"({"source_slot":1,"public_label":9,"is_initial":true,"states":[)"
        R"({"state_index":1,"public_helicity":0,"prepared_mass_parameter_slot":null}]}]})";
    EXPECT_EQ(*inspect_on_the_fly_process_seed(encode(seed)), expected);
    std::vector<std::uint8_t> trailing = encode(seed);
    trailing.push_back(0);
    // Inspection refuses the surplus byte with the same message as decoding, rather than
    // describing the part that parsed.
    EXPECT_EQ(inspect_on_the_fly_process_seed(trailing).error().message, codec("payload contains 1 trailing bytes"));
}

TEST(ProcessSeedIdentity, ReadsBackFromItsJson) {
    const CompactProcessSeed seed = make_seed({"LS", {}, {1, 0}, {{1, -1}, {0}}, {3, 9}});
    // Built directly from the seed, this is the reference that the parsed text must equal, so the
    // writer and the reader are not merely checked against each other.
    const OnTheFlyProcessSeedIdentityV1 identity = OnTheFlyProcessSeedIdentityV1::from_seed(seed);
    const std::string text = *inspect_on_the_fly_process_seed(encode(seed));
    const auto read = [](const std::string& json_text) {
        return json::read_record<OnTheFlyProcessSeedIdentityV1>(json_text);
    };
    ASSERT_TRUE(read(text).has_value()) << read(text).error().message;
    EXPECT_EQ(*read(text), identity);

    const auto replaced = [&text](std::string_view from, std::string_view to) {
        std::string out = text;
        // Replaces each occurrence and resumes after the inserted text. That matters for the
        // repeated-key row, whose replacement begins with the searched text itself: resuming at
        // its start would match again without end.
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
        return out;
    };
    // A missing mass slot reads as none, like null.
    EXPECT_EQ(*read(replaced(R"(,"prepared_mass_parameter_slot":null)", "")), identity);
    // Records in array form: a state as [index, helicity, slot].
    EXPECT_EQ(
        *read(replaced(R"({"state_index":1,"public_helicity":0,"prepared_mass_parameter_slot":null})", "[1,0,null]")),
        identity);
    struct Row {
        const char* name;
        std::string json_text;
        // Only part of the message is given, so these rows pin the reason for the refusal and
        // leave the surrounding wording open.
        std::string fragment;  // of the refusal
    };
    // The integer rows mark the edges of the field types: -1 lies just below the range of u32, and
    // 2147483648 is one above the largest i32. The quoted zero shows that a number in a string is
    // not converted.
    const std::vector<Row> rows = {
        {"extra key", replaced(R"({"abi")", R"({"normalization_semantic_digest":"00","abi")"),
         "unknown field `normalization_semantic_digest`"},
        {"repeated key", replaced(R"({"abi")", R"({"abi":"x","abi")"), "duplicate field `abi`"},
        {"missing key", replaced(R"("is_initial":true,)", ""), "missing field `is_initial`"},
        {"negative slot", replaced(R"("source_slot":1)", R"("source_slot":-1)"),
         "invalid value: integer `-1`, expected u32"},
        {"helicity beyond i32", replaced(R"("public_helicity":0)", R"("public_helicity":2147483648)"),
         "invalid value: integer `2147483648`, expected i32"},
        {"string helicity", replaced(R"("public_helicity":0)", R"("public_helicity":"0")"),
         "invalid type: string \"0\", expected i32"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A search text that no longer occurs would leave the JSON unchanged and valid. This check
        // reports that directly instead of as a missing refusal.
        ASSERT_NE(row.json_text, text);
        const auto refused = read(row.json_text);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().message.find(row.fragment), std::string::npos) << refused.error().message;
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly
