/*
 * Turns stored relation evidence into its plain bytes: input without the magic prefix is copied
 * through, and anything else must pass its header checks and then inflate to what the header
 * declares. The work runs from cheap to costly, with size bounds first, then a pass that only
 * counts and hashes, and an allocation only once length, consumption and digest agree. Both passes
 * share one bounded zlib loop and differ only in where the pieces land and who reads them.
 * Failures come back as `Result` errors.
 */
#include "core/recurrence/relation/compressed_evidence.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <fmt/format.h>
#include <zlib.h>

#include "core/foundations/digest.hpp"

namespace corvesta::recurrence {
namespace {

CorvestaError inflate_error(std::string_view cause) {
    return CorvestaError::invalid_argument(
        fmt::format("compressed numerical relation evidence could not be decompressed: {}", cause));
}

// Inflates the payload through at most `limit` output bytes and reports the
// bytes produced and the payload bytes consumed. `room(produced, wanted)`
// names where the next piece goes (at least `wanted` bytes); `take(piece)` is
// handed each piece once it is written.
struct Inflated {
    std::size_t produced = 0;
    std::size_t consumed = 0;
};

template <class Room, class Take>
Result<Inflated> inflate_bounded(std::span<const std::uint8_t> payload, std::size_t limit, Room room, Take take) {
    // Zeroed fields select zlib's default allocator and tell `inflateInit` that no input is
    // available yet.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return fail(inflate_error(stream.msg ? stream.msg : "inflateInit failed"));
    std::size_t fed = 0;
    int code = Z_OK;
    std::string cause;
    // Reaching `limit` is not an error here: the loop just stops, and the caller judges
    // `produced`.
    while (stream.total_out < limit) {
        // New input is handed over only when zlib has used up the last chunk, so `next_in` never
        // skips unread bytes.
        if (stream.avail_in == 0 && fed < payload.size()) {
            const std::size_t chunk = std::min(kEvidenceInflateChunk, payload.size() - fed);
            stream.next_in = const_cast<Bytef*>(payload.data() + fed);
            stream.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        const std::size_t wanted = std::min<std::size_t>(limit - stream.total_out, kEvidenceInflateChunk);
        std::uint8_t* const piece = room(static_cast<std::size_t>(stream.total_out), wanted);
        stream.next_out = piece;
        stream.avail_out = static_cast<uInt>(wanted);
        const uInt before_in = stream.avail_in;
        const uLong before_out = stream.total_out;
        code = inflate(&stream, Z_NO_FLUSH);
        // Runs before `code` is examined, so the final piece is delivered along with
        // `Z_STREAM_END`; on a failing stream `take` may already have seen some bytes.
        take(std::span<const std::uint8_t>(piece, static_cast<std::size_t>(stream.total_out - before_out)));
        if (code == Z_STREAM_END) break;
        // `Z_BUF_ERROR` alone only means that a call made no progress. With the whole payload fed
        // and none left before the call, no later call could progress either, so without this exit
        // the loop would spin forever.
        if (code == Z_BUF_ERROR && stream.avail_in == 0 && fed == payload.size() && before_in == 0 &&
            before_out == stream.total_out) {
            cause = "the zlib stream ends before its trailer";
            break;
        }
        if (code != Z_OK && code != Z_BUF_ERROR) {
            cause = stream.msg ? stream.msg : zError(code);
            break;
        }
    }
    // Bytes fed but left unread do not count: 100 fed with 4 left over gives 96 consumed. The
    // totals are taken before `inflateEnd`, which every path after a successful init reaches.
    Inflated result{stream.total_out, fed - stream.avail_in};
    inflateEnd(&stream);
    if (!cause.empty()) return fail(inflate_error(cause));
    return result;
}

// Most significant byte first: six zero bytes followed by 01 02 give 258. The caller guarantees
// eight readable bytes.
std::uint64_t read_u64_be(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

Result<std::vector<std::uint8_t>> unwrap_relation_evidence(std::span<const std::uint8_t> input) {
    if (input.empty()) return fail_invalid_argument("numerical relation evidence must not be empty");
    // The length test comes first so that `memcmp` stays inside the input. Anything shorter than
    // the magic counts as plain evidence, not as a truncated header.
    if (input.size() < 8 || std::memcmp(input.data(), kCompressedEvidenceMagic, 8) != 0)
        return std::vector<std::uint8_t>(input.begin(), input.end());
    if (input.size() < kCompressedEvidenceHeaderSize)
        return fail_invalid_argument("compressed numerical relation evidence header is truncated");
    const std::uint64_t declared = read_u64_be(input.data() + 8);
    if (declared == 0) return fail_invalid_argument("compressed numerical relation evidence declares an empty payload");
    const std::span<const std::uint8_t> payload = input.subspan(kCompressedEvidenceHeaderSize);
    if (payload.empty()) return fail_invalid_argument("compressed numerical relation evidence payload is empty");
    // The declaration is bounded before any byte is inflated.
    if (declared > kMaxDecompressedEvidenceBytes)
        return fail_invalid_argument(fmt::format(
            "compressed numerical relation evidence declares {} decompressed bytes, more than the maximum of {}",
            declared, kMaxDecompressedEvidenceBytes));
    // Tests declared > ratio * size without a product that could overflow. If the ratio were 1000,
    // a 2-byte payload would admit 2000 and refuse 2001, where the quotient is equal but the
    // remainder is 1.
    if (declared / kMaxEvidenceInflationRatio > payload.size() ||
        (declared / kMaxEvidenceInflationRatio == payload.size() && declared % kMaxEvidenceInflationRatio != 0))
        return fail_invalid_argument(fmt::format(
            "compressed numerical relation evidence declares {} decompressed bytes, more than {} times its {} "
            "compressed bytes can hold",
            declared, kMaxEvidenceInflationRatio, payload.size()));
    const std::size_t limit = static_cast<std::size_t>(declared) + 1;  // one byte more detects an over-long stream
    // A first pass reads the stream through one chunk, so its length, its end
    // and its digest are known before anything is reserved: a declaration the
    // stream does not honour costs nothing, and an honest document is then
    // inflated once more into a buffer of exactly its length.
    std::vector<std::uint8_t> window(kEvidenceInflateChunk);
    Sha256 sha;
    // Every piece overwrites the same window, so it must be hashed before the next call.
    const Inflated inflated = CORVESTA_TRY(inflate_bounded(
        payload, limit, [&](std::size_t, std::size_t) { return window.data(); },
        [&](std::span<const std::uint8_t> piece) { sha.update(piece); }));
    // For an over-long stream the reported actual length is capped at declared + 1: a declaration
    // of 10 over a 50-byte stream reports 11.
    if (inflated.produced != declared)
        return fail_invalid_argument(
            fmt::format("compressed numerical relation evidence decompressed length disagrees with "
                        "its declaration (declared={}, actual={})",
                        declared, inflated.produced));
    if (inflated.consumed != payload.size())
        return fail_invalid_argument(
            "compressed numerical relation evidence has trailing or unconsumed transport bytes");
    const Sha256Digest digest = sha.finish();
    // The digest at offset 16 covers the inflated bytes, not the compressed payload.
    if (std::memcmp(digest.data(), input.data() + 16, 32) != 0)
        return fail_integrity("compressed numerical relation evidence digest mismatch");
    std::vector<std::uint8_t> out;
    try {
        out.resize(static_cast<std::size_t>(declared));
    } catch (const std::bad_alloc&) {
        return fail_invalid_argument("could not reserve decompressed numerical evidence");
    }
    // Writes straight into `out`, so `take` has nothing to do. With `limit` equal to the buffer
    // size, no piece can run past its end.
    const Inflated again = CORVESTA_TRY(inflate_bounded(
        payload, out.size(), [&](std::size_t produced, std::size_t) { return out.data() + produced; },
        [](std::span<const std::uint8_t>) {}));
    if (again.produced != out.size())
        return fail_internal("compressed numerical relation evidence inflated differently twice");
    return out;
}

}  // namespace corvesta::recurrence
