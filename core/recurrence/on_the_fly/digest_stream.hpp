// The byte streams the on-the-fly digests absorb: a tag and a zero byte,
// then fixed-width little-endian fields, so the seed, pairing-class and query
// digests are computed one way and can be recomputed from their layouts.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

class DigestStream {
public:
    explicit DigestStream(std::string_view tag) {
        sha_.update(tag);
        u8(0);
    }
    void u8(std::uint8_t v) { sha_.update(std::span<const std::uint8_t>(&v, 1)); }
    void u32(std::uint32_t v) { le(v); }
    void i32(std::int32_t v) { le(v); }
    void u64(std::uint64_t v) { le(v); }
    void i128(Int128 v) { le(v); }
    void bytes(std::span<const std::uint8_t> b) { sha_.update(b); }
    void text(std::string_view t) {
        u64(t.size());
        sha_.update(t);
    }
    void optional_u32(const std::optional<std::uint32_t>& v) {
        u8(v ? 1 : 0);
        if (v) u32(*v);
    }
    void optional_digest(const std::optional<Sha256Digest>& v) {
        u8(v ? 1 : 0);
        if (v) bytes(*v);
    }
    void exact_complex(const ExactComplexRational& c) {
        i128(c.real.numerator);
        i128(c.real.denominator);
        i128(c.imag.numerator);
        i128(c.imag.denominator);
    }
    // A semantic digest of all zero bytes is reserved for "absent": refused.
    [[nodiscard]] Result<Sha256Digest> finish() {
        const Sha256Digest d = sha_.finish();
        if (is_all_zero(d)) return fail(zero_semantic_digest_error());
        return d;
    }

private:
    template <class T>
    void le(T v) {
        std::array<std::uint8_t, sizeof(T)> raw;
        std::memcpy(raw.data(), &v, sizeof(T));
        sha_.update(raw);
    }
    Sha256 sha_;
};

}  // namespace corvesta::on_the_fly
