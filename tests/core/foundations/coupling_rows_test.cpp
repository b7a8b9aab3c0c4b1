/*
 * Checks the binary row that stores one coupling: 24 bytes holding two u32 parameters and then two
 * doubles, all little-endian. Encoding appends a row to a byte vector, and decoding takes exactly
 * one row's bytes plus a row number that serves its messages. The tests go from fixed bytes to
 * refused lengths and constants, then to the finiteness check made on a coupling that is not yet
 * bytes, and end with damaged rows. A damaged row must either be refused with a message naming its
 * row or encode back to the same bytes.
 */
#include "core/foundations/coupling_rows.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/refusal_table.hpp"

namespace corvesta {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(EagerCouplingRows, GoldenRowRoundTrips) {
    // The initializer gives the constants first and the parameters second, while the row stores
    // the parameters first, so the golden bytes begin with the two 0xFFFFFFFF markers.
    const EagerCoupling coupling{1.5, -0.0, kNoEagerParameter, kNoEagerParameter};
    Bytes row;
    encode_eager_coupling_row(coupling, row);
    const Bytes golden{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0xF8, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(row, golden);
    const auto decoded = decode_eager_coupling_row(row, 0);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->real_parameter, kNoEagerParameter);
    EXPECT_EQ(decoded->imag_parameter, kNoEagerParameter);
    // The constants are compared as bits because -0.0 == 0.0 holds for doubles and would hide a
    // lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded->constant_real), std::bit_cast<std::uint64_t>(1.5));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded->constant_imag), std::bit_cast<std::uint64_t>(-0.0));

    // Rows follow each other; parameters are little-endian.
    encode_eager_coupling_row({0.0, 2.0, 0x01020304, 7}, row);
    ASSERT_EQ(row.size(), 48u);
    EXPECT_EQ(row[24], 0x04);
    EXPECT_EQ(row[27], 0x01);
    // The decoder refuses trailing bytes, so the slice must hold the second row alone, here bytes
    // 24 to 47.
    const auto second = decode_eager_coupling_row(std::span(row).subspan(24), 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->real_parameter, 0x01020304u);
    EXPECT_EQ(second->imag_parameter, 7u);
    EXPECT_EQ(second->constant_imag, 2.0);
}

// Patches bytes 8 to 15 and 16 to 23 of a valid row, so a refusal can only come from the
// constants.
Bytes row_with(double real, double imag) {
    Bytes row;
    encode_eager_coupling_row({0.0, 0.0, 1, 2}, row);
    std::memcpy(row.data() + 8, &real, 8);
    std::memcpy(row.data() + 16, &imag, 8);
    return row;
}

TEST(EagerCouplingRows, DecodeFailures) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        Bytes row;
        std::uint64_t index;
        const char* message;
    };
    // A short row is reported at the start of the field that is cut: 15 bytes hold both
    // parameters, but only 7 of the first constant's 8 bytes, hence byte 8. The zero-filled rows
    // contain finite constants, which leaves the length as their one fault.
    const Case cases[] = {
        {"3 bytes", Bytes(3, 0), 41, "eager coupling row 41 is truncated at byte 0"},
        {"7 bytes", Bytes(7, 0), 41, "eager coupling row 41 is truncated at byte 4"},
        {"15 bytes", Bytes(15, 0), 41, "eager coupling row 41 is truncated at byte 8"},
        {"23 bytes", Bytes(23, 0), 41, "eager coupling row 41 is truncated at byte 16"},
        {"empty", Bytes{}, 0, "eager coupling row 0 is truncated at byte 0"},
        {"25 bytes", Bytes(25, 0), 41, "eager coupling row 41 has 1 trailing bytes"},
        {"48 bytes", Bytes(48, 0), 2, "eager coupling row 2 has 24 trailing bytes"},
        {"imaginary infinity", row_with(1.0, inf), 41, "eager coupling row 41 has non-finite constant_imag"},
        {"imaginary NaN", row_with(1.0, nan), 41, "eager coupling row 41 has non-finite constant_imag"},
        {"real checked first", row_with(-inf, nan), 41, "eager coupling row 41 has non-finite constant_real"},
    };
    test_support::expect_refusals(
        cases, [](const auto& c) { return decode_eager_coupling_row(c.row, c.index); }, CorvestaErrorKind::Artifact);
}

TEST(EagerCouplingRows, CheckBeforeWriting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(check_eager_coupling_finite({1.0, -2.0, 0, 1}, 0).has_value());
    struct Case {
        EagerCoupling coupling;
        const char* message;
    };
    const Case cases[] = {
        {{nan, 0.0, 0, 0}, "eager coupling row 41 has non-finite constant_real"},
        {{0.0, inf, 0, 0}, "eager coupling row 41 has non-finite constant_imag"},
        {{inf, nan, 0, 0}, "eager coupling row 41 has non-finite constant_real"},
    };
    // The messages match the decoder's, but the kind differs: a bad value from the caller is
    // InvalidArgument, a bad stored row is Artifact.
    test_support::expect_refusals(
        cases, [](const auto& c) { return check_eager_coupling_finite(c.coupling, 41); },
        CorvestaErrorKind::InvalidArgument);
}

TEST(EagerCouplingRows, MutatedRows) {
    std::mt19937_64 rng(0x5eed'0202);
    for (int round = 0; round < 5000; ++round) {
        Bytes row;
        encode_eager_coupling_row({0.25, -3.0, static_cast<std::uint32_t>(rng()), kNoEagerParameter}, row);
        // The bit is flipped while the row still has 24 bytes; after the resize the size could be
        // 0 and the modulo would divide by zero.
        row[rng() % row.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        // Lengths run from 0 to 29, and growth adds zero bytes, so about one round in thirty keeps
        // a full row.
        row.resize(rng() % 30);
        const auto r = decode_eager_coupling_row(row, 7);
        if (r) {
            // One flipped bit cannot make a constant non-finite: the exponent fields of 0.25 and
            // -3.0 are 0x3FD and 0x400, each more than one bit away from 0x7FF. Only the length
            // decides here.
            ASSERT_EQ(row.size(), kEagerCouplingRowSize);
            Bytes again;
            encode_eager_coupling_row(*r, again);
            ASSERT_EQ(again, row);
        } else {
            ASSERT_EQ(r.error().kind, CorvestaErrorKind::Artifact);
            ASSERT_EQ(r.error().message.rfind("eager coupling row 7 ", 0), 0u) << r.error().message;
        }
    }
}

}  // namespace
}  // namespace corvesta
