// A writer whose bytes go into a domain-separated SHA-256.
//
// A digest over records is their fields in a fixed little-endian layout,
// led by an ASCII tag and one 0 byte so that two formats never share a
// digest.  `HashingWriter` takes the same calls as a payload writer
// (`put(integer)`, `put_bytes`, `count`; see core/foundations/fixed_record.hpp),
// so one record description both stores a record and digests it.  It never
// fails: the Status results only let it stand where a payload writer does.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {

class HashingWriter {
public:
    // Absorbs the tag and the single 0 byte after it.
    explicit HashingWriter(std::string_view domain_tag);

    template <class T>
        requires(std::integral<T> || std::same_as<T, __int128>)
    Status put(T value) {
        std::uint8_t bytes[sizeof(T)];
        const auto raw = static_cast<unsigned __int128>(static_cast<std::make_unsigned_t<T>>(value));
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
        absorb(bytes, sizeof bytes);
        return {};
    }
    Status put_bytes(std::span<const std::uint8_t> bytes) {
        absorb(bytes.data(), bytes.size());
        return {};
    }
    // A list's count; a digest has no ID domain to keep.
    Status count(std::string_view, std::uint64_t n) { return put(n); }

    // The SHA-256 of everything absorbed (the writer is spent).
    [[nodiscard]] Sha256Digest finish_hash();

private:
    void absorb(const std::uint8_t* bytes, std::size_t count);
    void flush();

    Sha256 hash_;
    // The fields are gathered here and absorbed a block at a time (a call
    // into the hash per field cost more than the hashing): the digest of
    // the byte stream does not depend on where it is cut.
    std::array<std::uint8_t, 256> pending_{};
    std::size_t pending_size_ = 0;
};

}  // namespace corvesta
