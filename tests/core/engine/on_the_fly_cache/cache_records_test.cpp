// The records of the on-the-fly cache body: golden bytes of the compact
// encoding, the reader's refusals, and every record read back byte for byte.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/on_the_fly_cache/cache_records.hpp"
#include "tests/core/engine/on_the_fly_cache/cache_fixture.hpp"

namespace corvesta::on_the_fly_cache {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs `write` against a writer that appends to a fresh buffer and returns the bytes. The callback
// takes its writer as `auto&`, so the tests need not name the type.
template <class Write>
Bytes written(Write&& write) {
    Bytes out;
    CacheRecordWriter w(out);
    write(w);
    return out;
}

TEST(CacheRecordEncoding, WritesTheShortestForm) {
    struct Case {
        const char* label;
        Bytes bytes;
        Bytes expected;
    };
    // Zig-zag doubles a value that is not negative, so 2^64 - 1 becomes 2^65 - 2. That no longer
    // fits eight bytes and forces the 16-byte form, although the value itself would fit a u64.
    const Int128 beyond_u64 = static_cast<Int128>(UINT64_MAX);  // zig-zag 2^65 - 2
    // Values up to 250 take one byte. Above that a marker gives the width of the little-endian
    // value behind it: 251 for two bytes, 252 for four, 253 for eight and 254 for sixteen. Signed
    // values are zig-zag mapped first, n to 2n and negative n to -2n - 1, so -1 becomes 1, +1
    // becomes 2 and -3 becomes 5.
    const Case cases[] = {
        {"u64 250", written([](auto& w) { w.u64(250); }), {250}},
        {"u64 251", written([](auto& w) { w.u64(251); }), {251, 251, 0}},
        {"u64 65535", written([](auto& w) { w.u64(65535); }), {251, 255, 255}},
        {"u64 65536", written([](auto& w) { w.u64(65536); }), {252, 0, 0, 1, 0}},
        {"u64 2^32", written([](auto& w) { w.u64(1ull << 32); }), {253, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"i32 -1", written([](auto& w) { w.i32(-1); }), {1}},
        {"i32 +1", written([](auto& w) { w.i32(1); }), {2}},
        {"i128 -3", written([](auto& w) { w.i128(-3); }), {5}},
        {"i128 2^64 - 1",
         written([&](auto& w) { w.i128(beyond_u64); }),
         {254, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"text", written([](auto& w) { w.text("ab"); }), {2, 'a', 'b'}},
        {"absent", written([](auto& w) { w.presence(false); }), {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.bytes, c.expected);
    }
}

TEST(CacheRecordEncoding, ReadsSignedValuesAndLongerFormsBack) {
    // The two extremes need all sixteen bytes after zig-zag, while -70000 becomes 139999 and takes
    // the four-byte form.
    for (const Int128 v : {Int128{0}, Int128{-1}, Int128{1}, kInt128Max, kInt128Min + 1, Int128{-70000}}) {
        const Bytes bytes = written([&](auto& w) { w.i128(v); });
        CacheRecordReader r(bytes);
        EXPECT_EQ(r.i128().value(), v);
        EXPECT_EQ(r.remaining(), 0u);
    }
    // A marker followed by a value that would fit a shorter form is accepted.
    const Bytes longer{252, 5, 0, 0, 0};
    CacheRecordReader r(longer);
    EXPECT_EQ(r.u32().value(), 5u);
}

// The decoder's fault on `bytes`, or "ok".
template <class Decode>
std::string fault_of(const Bytes& bytes, Decode&& decode) {
    // Bytes left over are not a fault here: "ok" says only that the decode succeeded, not that it
    // used the whole input.
    CacheRecordReader r(bytes);
    const auto result = decode(r);
    return result ? "ok" : result.error();
}

Bytes digest_bytes(std::uint8_t seed) {
    const Sha256Digest d = test_fixture::digest_of(seed);
    return Bytes(d.begin(), d.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(CacheRecordDecoding, RefusesWhatTheEncoderNeverWrites) {
    const Bytes zero(32, 0);
    // A valid digest placed ahead of the byte under test, so that decoding gets past the digest
    // field and reaches the fault.
    const Bytes some = digest_bytes(9);
    struct Case {
        const char* label;
        std::string fault;
        std::string expected;
    };
    // Each helper feeds raw bytes to one record decoder and keeps only the fault text, so a table
    // row consists of its bytes and its message.
    const auto rational = [](const Bytes& b) { return fault_of(b, [](auto& r) { return decode_exact_rational(r); }); };
    const auto form = [](const Bytes& b) { return fault_of(b, [](auto& r) { return decode_momentum_form(r); }); };
    const auto key = [](const Bytes& b) { return fault_of(b, [](auto& r) { return decode_executor_key(r); }); };
    const auto policy = [](const Bytes& b) { return fault_of(b, [](auto& r) { return decode_coupling_policy(r); }); };
    const auto group = [](const Bytes& b) { return fault_of(b, [](auto& r) { return decode_row_group(r); }); };
    const auto lc = [](const Bytes& b) { return fault_of(b, [](auto& r) { return decode_lc_projection(r); }); };
    // Signed fields are zig-zag coded, so {2, 3} is 1/-2, and sixteen 0xFF bytes are 2^128 - 1,
    // which stands for -2^127. In {2, 3, 2, 2, 2} the first byte counts two terms, then slot 3 and
    // slot 2 follow with coefficient 1 each, so row 1 breaks the order. In the rows-variant case
    // three zero bytes follow the digest, then a digest-only executor key, no bound executors and
    // the bad variant 4.
    const Case cases[] = {
        {"u32 field behind marker 253", fault_of(Bytes{253, 1, 0, 0, 0, 0, 0, 0, 0}, [](auto& r) { return r.u32(); }),
         "invalid integer: expected u32, found marker byte 253"},
        {"u16 field behind marker 252", fault_of(Bytes{252, 1, 0, 0, 0}, [](auto& r) { return r.u16(); }),
         "invalid integer: expected u16, found marker byte 252"},
        {"u64 field behind marker 254", fault_of(Bytes(17, 254), [](auto& r) { return r.u64(); }),
         "invalid integer: expected u64, found marker byte 254"},
        {"marker 255", fault_of(Bytes{255}, [](auto& r) { return r.i128(); }),
         "invalid integer: expected u128, found marker byte 255"},
        // The sixteen bytes of the widest form are one field: a short one
        // reports everything it lacks, not the lack of one half.
        {"i128 wide form cut after 12 bytes", fault_of(concat({{254}, Bytes(12, 7)}), [](auto& r) { return r.i128(); }),
         "truncated input: 4 more bytes needed"},
        {"i128 wide form cut after 5 bytes", fault_of(concat({{254}, Bytes(5, 7)}), [](auto& r) { return r.i128(); }),
         "truncated input: 11 more bytes needed"},
        {"presence byte 2", lc(Bytes{1, 2}), "unexpected variant of Option<u64>: allowed 0 to 1, found 2"},
        {"executor key variant 2", key(Bytes{2}),
         "unexpected variant of OnTheFlyExecutorKeyV1: allowed 0 to 1, found 2"},
        {"role 4", key(concat({{0}, some, {4}})), "unexpected variant of DirectExecutorRole: allowed 0 to 3, found 4"},
        {"operation kind 5", key(concat({{0}, some, {1, 5}})),
         "unexpected variant of OnTheFlyOperationKindV1: allowed 0 to 4, found 5"},
        {"rows variant 4", group(concat({some, {0, 0, 0, 1}, some, {0, 4}})),
         "unexpected variant of OnTheFlyFamilyRowsV1: allowed 0 to 3, found 4"},
        {"zero digest in an executor key", key(concat({{1}, zero})), "semantic digest must not be all zero"},
        {"zero template digest in an operation key", key(concat({{0}, some, {1, 1, 0}, zero})),
         "semantic digest must not be all zero"},
        {"zero digest in a row group", group(zero), "semantic digest must not be all zero"},
        {"zero digest in the coupling policy", policy(zero), "semantic digest must not be all zero"},
        {"rational 1/0", rational(Bytes{2, 0}), "exact rational denominator must be positive"},
        {"rational 1/-2", rational(Bytes{2, 3}), "exact rational denominator must be positive"},
        {"rational -2^127", rational(concat({{254}, Bytes(16, 0xFF), {2}})),
         "exact rational numerator exceeds the symmetric dependency-free i128 domain"},
        {"momentum terms out of order", form(Bytes{2, 3, 2, 2, 2}),
         "momentum terms are not strictly source-slot ordered at row 1"},
        {"momentum term with coefficient 0", form(Bytes{2, 0, 2, 1, 0}), "momentum term 1 has zero coefficient"},
        {"truncated digest", key(concat({{1}, Bytes(31, 1)})), "truncated input: 1 more bytes needed"},
        {"invalid UTF-8", fault_of(Bytes{2, 0xC3, 0x28}, [](auto& r) { return r.text(); }),
         "invalid UTF-8 in a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.fault, c.expected);
    }
}

// The integers inside a record are read as the reader's own integer reads
// read them, one encoding of the field at a time: the value and the bytes
// taken, or the same fault (a marker wider than the field, the u128 and
// 0xFF markers, a value cut by the end of the input, no byte at all).
TEST(CacheRecordDecoding, ReadsIntegerFieldsAsTheIntegerReadsDo) {
    // The same bytes mean different things to different fields. Marker 253 with value 1 is too
    // wide for a u32 but a plain 1 for a u64, and read as a signed value it is -1. This is why the
    // expected result is taken afresh from the matching integer read in each block below.
    const std::vector<Bytes> encodings = {{0},
                                          {250},
                                          {251, 0x34, 0x12},
                                          {251, 5, 0},
                                          {252, 0xFF, 0xFF, 0xFF, 0xFF},
                                          {252, 1, 0, 0, 0},
                                          {253, 1, 0, 0, 0, 0, 0, 0, 0},
                                          concat({{254}, Bytes(16, 1)}),
                                          {255},
                                          {251, 7},
                                          {252, 1, 2, 3},
                                          {253, 9, 9},
                                          {}};
    for (const Bytes& field : encodings) {
        SCOPED_TRACE(::testing::PrintToString(field));
        // The census's last count, so that a cut encoding ends the input.
        {
            CacheRecordReader alone(field);
            const auto want = alone.u32();
            // All counts but the last are the one-byte value 3, and the encoding under test closes
            // the input. A cut encoding therefore cannot borrow bytes from a following field, and
            // the fault must report the same missing length as the lone read.
            const Bytes bytes = concat({Bytes(kQueryFamilyCensusCountCount - 1, 3), field});
            CacheRecordReader r(bytes);
            const auto census = decode_census(r);
            ASSERT_EQ(census.has_value(), want.has_value()) << (census ? "" : census.error());
            if (want) {
                EXPECT_EQ(census->counts.back(), *want);
                EXPECT_EQ(census->counts.front(), 3u);
                EXPECT_EQ(r.remaining(), 0u);
            } else {
                EXPECT_EQ(census.error(), want.error());
            }
        }
        // A rational's denominator, behind the numerator one.
        {
            CacheRecordReader alone(field);
            const auto want = alone.i128();
            // The byte 2 is the zig-zag form of numerator 1. A fraction 1/d is already in lowest
            // terms, so the denominator comes back unreduced and can be compared directly.
            const Bytes bytes = concat({{2}, field});
            CacheRecordReader r(bytes);
            const auto rational = decode_exact_rational(r);
            if (!want) {
                ASSERT_FALSE(rational.has_value());
                EXPECT_EQ(rational.error(), want.error());
            } else if (*want <= 0) {
                ASSERT_FALSE(rational.has_value());
                EXPECT_EQ(rational.error(), "exact rational denominator must be positive");
            } else {
                ASSERT_TRUE(rational.has_value()) << rational.error();
                EXPECT_EQ(*rational, (ExactRational{1, *want}));
                EXPECT_EQ(r.remaining(), 0u);
            }
        }
        // A list's count, of a form of that many terms (slot i + 1, coefficient 1).
        {
            CacheRecordReader alone(field);
            const auto want = alone.u64();
            Bytes bytes = field;
            // Up to 125 terms are really supplied, and for a larger count none are. {251, 5, 0}
            // gets five terms of two bytes each, while {250} gets nothing behind it and must be
            // refused for its size.
            const std::uint64_t terms = want && *want <= 250 / 2 ? *want : 0;
            // Slots rise from 1, which meets the ordering rule, and stay at 125 or below, so each
            // takes one byte. The byte 2 is coefficient +1.
            for (std::uint64_t i = 0; i < terms; ++i) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(i + 1), 2});
            CacheRecordReader r(bytes);
            const auto form = decode_momentum_form(r);
            if (!want) {
                ASSERT_FALSE(form.has_value());
                EXPECT_EQ(form.error(), want.error());
            } else if (*want == terms) {
                ASSERT_TRUE(form.has_value()) << form.error();
                EXPECT_EQ(form->terms().size(), terms);
                EXPECT_EQ(r.remaining(), 0u);
            } else {
                ASSERT_FALSE(form.has_value());
                EXPECT_EQ(form.error(), "momentum terms count " + std::to_string(*want) +
                                            " exceeds what the 0 remaining bytes can hold");
            }
        }
    }
}

TEST(CacheRecordDecoding, ReducesRationalsAndNothingElse) {
    // After zig-zag these are 4/8 and 0/5. The second shows that zero is brought to the single
    // form 0/1 whatever its denominator was.
    const Bytes four_eighths{8, 16}, zero_fifths{0, 10};
    CacheRecordReader half(four_eighths);
    EXPECT_EQ(decode_exact_rational(half).value(), (ExactRational{1, 2}));
    CacheRecordReader zero(zero_fifths);
    EXPECT_EQ(decode_exact_rational(zero).value(), (ExactRational{0, 1}));
}

// A count is refused before anything is reserved for it when the bytes left
// cannot hold that many elements of the smallest encoding.
TEST(CacheRecordDecoding, BoundsEveryCountByTheBytesLeft) {
    struct Case {
        const char* label;
        std::string fault;
        std::string expected;
    };
    // The largest u64 count. Multiplying it by an element size would overflow 64 bits, so it also
    // exercises how the bound is computed.
    const Bytes huge{253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Two contribution rows need 16 bytes; 15 are left.
    const Bytes two_rows = concat({{2}, Bytes(15, 0)});
    // Strategy, 30 census counts and five shape words, all zero.
    const Bytes family_head(36, 0);
    // Three exact factors need 12 bytes; 11 are left.
    const Bytes three_factors = concat({family_head, {0, 3}, Bytes(11, 0)});
    // Two row groups need 142 bytes; 141 are left.
    const Bytes two_groups = concat({family_head, {0, 0, 2}, Bytes(141, 1)});
    // Each input is one byte short of the least its count needs. A contribution row has eight
    // integers of at least one byte. An exact factor has two rationals, so four. A row group needs
    // 71: a 32-byte digest, three one-byte fields, a 33-byte digest-only executor key, an empty
    // bound-executor count, and a rows variant with its count.
    const Case cases[] = {
        {"2^64 - 1 helicities", fault_of(concat({{1}, huge}), [](auto& r) { return decode_selection_identity(r); }),
         "selected helicities count 18446744073709551615 exceeds what the 0 remaining bytes can hold"},
        {"contribution rows", fault_of(concat({{1}, two_rows}), [](auto& r) { return decode_family_rows(r); }),
         "contribution rows count 2 exceeds what the 15 remaining bytes can hold"},
        {"exact factors", fault_of(three_factors, [](auto& r) { return decode_family_snapshot(r); }),
         "exact factors count 3 exceeds what the 11 remaining bytes can hold"},
        {"row groups", fault_of(two_groups, [](auto& r) { return decode_family_snapshot(r); }),
         "row groups count 2 exceeds what the 141 remaining bytes can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.fault, c.expected);
    }
}

// Encodes `record`, decodes it with `decode`, and encodes the result again. `encode` is chosen by
// the record's type, while the caller names the decoder. A failed ASSERT leaves only this helper,
// so the caller goes on to its remaining records.
template <class T, class Decode>
void expect_round_trip(const char* label, const T& record, Decode&& decode) {
    SCOPED_TRACE(label);
    const Bytes bytes = written([&](auto& w) { encode(w, record); });
    CacheRecordReader r(bytes);
    const auto decoded = decode(r);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // A decoder that stopped early could still return an equal record if the unread field held its
    // default value. The leftover bytes would give it away.
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(*decoded, record);
    // This compares bytes as well as values, so a field that equality happened to overlook would
    // still have to survive the round trip.
    EXPECT_EQ(written([&](auto& w) { encode(w, *decoded); }), bytes);
}

TEST(CacheRecords, EveryRecordReadsBackByteForByte) {
    const OnTheFlyCacheBody body = test_fixture::body();
    expect_round_trip("selection", *body.selection, [](auto& r) { return decode_selection_identity(r); });
    expect_round_trip("both lists absent", OnTheFlySelectionIdentityV1{},
                      [](auto& r) { return decode_selection_identity(r); });
    expect_round_trip("coupling policy", *body.coupling_policy, [](auto& r) { return decode_coupling_policy(r); });
    expect_round_trip("census", test_fixture::census(), [](auto& r) { return decode_census(r); });
    expect_round_trip("LC projection", *body.lc_projection, [](auto& r) { return decode_lc_projection(r); });
    expect_round_trip("contracted projection", *body.contracted_projection,
                      [](auto& r) { return decode_contracted_projection(r); });
    // The fixture's groups cover both executor-key variants, the four row types and an empty row
    // list. Checking the key and the rows before the whole group shows which part is at fault when
    // a group fails.
    for (const OnTheFlyRowGroupV1& group : body.family->row_groups) {
        expect_round_trip("executor key", group.executor, [](auto& r) { return decode_executor_key(r); });
        expect_round_trip("rows", group.rows, [](auto& r) { return decode_family_rows(r); });
        expect_round_trip("row group", group, [](auto& r) { return decode_row_group(r); });
    }
    expect_round_trip("family", *body.family, [](auto& r) { return decode_family_snapshot(r); });
}

// The bytes of every record of the format, pinned by their SHA-256. The
// digests are those of tests/support/on_the_fly_cache.py's encoding of the
// same fixture (hashlib over its bytes), an encoder written apart from this
// one, so a change of any record's layout fails here by the record's name.
TEST(CacheRecords, EveryRecordKeepsItsGoldenBytes) {
    const OnTheFlyCacheBody body = test_fixture::body();
    std::vector<std::pair<std::string, Bytes>> encoded;
    // Encodes at once and stores the bytes under their label. The order of the `add` calls has to
    // follow the table of expected digests, since the two are compared by position.
    const auto add = [&](std::string label, const auto& record) {
        encoded.emplace_back(std::move(label), written([&](auto& w) { encode(w, record); }));
    };
    add("selection", *body.selection);
    add("both lists absent", OnTheFlySelectionIdentityV1{});
    add("coupling policy", *body.coupling_policy);
    add("census", test_fixture::census());
    add("LC projection", *body.lc_projection);
    add("contracted projection", *body.contracted_projection);
    for (std::size_t i = 0; i < body.family->row_groups.size(); ++i) {
        const OnTheFlyRowGroupV1& group = body.family->row_groups[i];
        // The index in the label is the group's position in the fixture, so reordering the
        // fixture's groups changes which digest each label needs, and the family's digest with
        // them.
        const std::string name = "group " + std::to_string(i);
        add(name + " executor key", group.executor);
        add(name + " rows", group.rows);
        add(name, group);
    }
    add("family", *body.family);

    // Groups 0 and 1 share an executor-key digest because the fixture gives them the same key.
    // Group 3 has another one because the key's role and kind are changed before that group is
    // built. A change inside a nested record also shows in the records that contain it, so the
    // smallest failing label is the place to look first.
    const std::pair<std::string, std::string> expected[] = {
        {"selection", "69e3ef2d9c18919c7a71d6c1716d38ce46d08a707caf91d71220368b69cdc562"},
        {"both lists absent", "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7"},
        {"coupling policy", "65924b4b3b21c0287f29ff0bd52d0091dac566e479d5b4cd5915a1b107656020"},
        {"census", "d59651bab03c16c93a4e90266a79d68ecb06f9be7b7b91fe250ba52953efbe8c"},
        {"LC projection", "93ab989f28324c7e4519f74ff16252928ff462a742353f95d139169bca805585"},
        {"contracted projection", "e4ddc08634092158bc7e72fe2b3677a89c83ec7345427f5078437495d9d5cfb0"},
        {"group 0 executor key", "4d861e4eadeb580661d0c882d9d9fd90e9c4f10a2f00f80c3b09b293b05573f7"},
        {"group 0 rows", "e49c145b2ebcff459e5791626902a4f35fbeaeedac660d988db67edeb517886e"},
        {"group 0", "bc10633d13094bb0e63ac0e2c9b008ab3d89bb9ab842309e2009031517c8b2fe"},
        {"group 1 executor key", "4d861e4eadeb580661d0c882d9d9fd90e9c4f10a2f00f80c3b09b293b05573f7"},
        {"group 1 rows", "0479833b93072ad471fa592997418c1a8ee0adfd3c25016597a154749a816e45"},
        {"group 1", "2427f41c83e1d1c6460508ac40ab2d732b76fef15fba724f603fa8b219d623cc"},
        {"group 2 executor key", "3e190c04dc3b514bdfb64ca9d17945ef825a3d27486bb8b82592768969f65674"},
        {"group 2 rows", "3dd080d77de3fb5e13ec47b9fadbb8f3022d2efdbf17fb23e2d9875fa3e4a177"},
        {"group 2", "5a64bae1266fa08ef3d688a0defe56001c93a38efd00ea6de75ea7d28aee9637"},
        {"group 3 executor key", "5b4e042af7e26cf5ed4f55f1ea2c55dfaecd1548cde0f20e65fe0284b5166931"},
        {"group 3 rows", "45030e00f90f1ba78cbf3355965c13f6682c28f17ed4058e532ec087ff021f6b"},
        {"group 3", "fc8c72a9fd1c1511fe3d6fa010167ab4b3ee40ec60df7f4a11d9daed97896a26"},
        {"group 4 executor key", "0414897864891fc8dedbf08f3197c11f883c8dfffa4868b500c0eece7421207b"},
        {"group 4 rows", "9b4fb24edd6d1d8830e272398263cdbf026b97392cc35387b991dc0248a628f9"},
        {"group 4", "dfbd4fd1daad496493c583dfd72349420bdd84715136b9bc6c3f43a4b7ecb792"},
        {"family", "8a59040534f1f98254272d4da848425da16950d1fdc29b67847cda62b9c17a88"},
    };
    // The loop below indexes both lists with one counter, so a difference in length has to end the
    // test here. There are 22 entries: six records, three for each of the five groups, and the
    // family.
    ASSERT_EQ(encoded.size(), std::size(expected));
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        // The labels are compared as well, so a missing or moved `add` shows as a wrong name and
        // is not mistaken for a change of layout.
        EXPECT_EQ(encoded[i].first, expected[i].first);
        EXPECT_EQ(sha256_hex(encoded[i].second), expected[i].second);
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_cache
