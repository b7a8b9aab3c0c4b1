// A writer whose bytes go into a domain-separated SHA-256.
//
// A digest over records is their fields in a fixed little-endian layout,
// led by an ASCII tag and one 0 byte so that two formats never share a
// digest.  `HashingWriter` takes the same calls as a payload writer
// (`put(integer)`, `put_bytes`, `count`; see core/foundations/fixed_record.hpp),
// so one record description both stores a record and digests it.  It never
// fails: the Status results only let it stand where a payload writer does.
//
// Some digests were fixed before the 0 byte was: the relation certificates'
// start with their tag alone, and the recurrence input tables' with nothing
// (their ABI text comes length-prefixed, as a field).  Those name their
// opening (`TagOpening`), so the bytes they have always covered stay the
// same and every digest still goes through one writer.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/little_endian.hpp"

namespace corvesta {

// What a digest absorbs before its fields.
enum class TagOpening : std::uint8_t {
    TagAndZero,  // the tag and one 0 byte: every format since the 0 byte was
    TagAlone,    // the tag's bytes and nothing after them
};

class HashingWriter {
public:
    // Absorbs the tag and the single 0 byte after it.
    explicit HashingWriter(std::string_view domain_tag) : HashingWriter(domain_tag, TagOpening::TagAndZero) {}
    HashingWriter(std::string_view domain_tag, TagOpening opening);
    // Absorbs nothing before the fields.
    HashingWriter() = default;

    // An integer's little-endian bytes at its own width.
    template <class T>
        requires(std::integral<T> || std::same_as<T, __int128>)
    void put_le(T value) {
        const auto bytes = le_bytes(value);
        absorb(bytes.data(), bytes.size());
    }
    template <class T>
        requires(std::integral<T> || std::same_as<T, __int128>)
    Status put(T value) {
        put_le(value);
        return {};
    }
    Status put_bytes(std::span<const std::uint8_t> bytes) {
        put_raw(bytes);
        return {};
    }
    // Bytes as they stand (a digest's own, a column's elements).
    void put_raw(std::span<const std::uint8_t> bytes) { absorb(bytes.data(), bytes.size()); }
    // A list's count; a digest has no ID domain to keep.
    Status count(std::string_view, std::uint64_t n) { return put(n); }
    // A text's bytes as they stand, with no length before them.
    void put_text(std::string_view text) { absorb(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }
    // A text behind its u64 byte count.
    void put_counted_text(std::string_view text) {
        put_le(std::uint64_t{text.size()});
        put_text(text);
    }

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
