// The byte streams the on-the-fly digests absorb: a tag and a zero byte,
// then fixed-width little-endian fields, so the seed, pairing-class and query
// digests are computed one way and can be recomputed from their layouts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/hashing_writer.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

// The foundations' hashing writer absorbs the tag, the zero byte and the
// fields; this adds the on-the-fly layouts of optional values (a presence
// byte, then the value) and the nonzero rule of its digests.
class DigestStream : public HashingWriter {
public:
    explicit DigestStream(std::string_view tag) : HashingWriter(tag) {}
    void u8(std::uint8_t v) { put_le(v); }
    void u32(std::uint32_t v) { put_le(v); }
    void i32(std::int32_t v) { put_le(v); }
    void u64(std::uint64_t v) { put_le(v); }
    void i128(Int128 v) { put_le(v); }
    void bytes(std::span<const std::uint8_t> b) { put_raw(b); }
    void text(std::string_view t) { put_counted_text(t); }
    void optional_u32(const std::optional<std::uint32_t>& v) {
        u8(v ? 1 : 0);
        if (v) u32(*v);
    }
    void optional_digest(const std::optional<Sha256Digest>& v) {
        u8(v ? 1 : 0);
        if (v) bytes(*v);
    }
    // The four 128-bit fields in one absorb: the same bytes as four.
    void exact_complex(const ExactComplexRational& c) {
        std::array<std::uint8_t, 64> out;
        const Int128 fields[4] = {c.real.numerator, c.real.denominator, c.imag.numerator, c.imag.denominator};
        for (std::size_t f = 0; f < 4; ++f) {
            const auto field = le_bytes(fields[f]);
            std::copy(field.begin(), field.end(), out.begin() + 16 * f);
        }
        bytes(out);
    }
    // A semantic digest of all zero bytes is reserved for "absent": refused.
    [[nodiscard]] Result<Sha256Digest> finish() {
        const Sha256Digest d = finish_hash();
        if (is_all_zero(d)) return fail(zero_semantic_digest_error());
        return d;
    }
};

}  // namespace corvesta::on_the_fly
