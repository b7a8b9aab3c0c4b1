// The transport of numerical relation evidence: the generator hands the
// lowering either the evidence JSON itself or the JSON in a small container
// that carries its length and SHA-256 ahead of one zlib stream.
//
//   offset  size  field
//        0     8  magic "QELNCEZ1"
//        8     8  declared decompressed length, u64 big-endian, nonzero
//       16    32  SHA-256 of the decompressed JSON (no domain tag)
//       48     n  one zlib stream (RFC 1950), nothing after it
//
// The declared length is outside input: it is bounded by a fixed maximum and
// by what DEFLATE can expand the payload to, and nothing is reserved for it
// until a first pass over the stream (through one chunk, stopping one byte
// past the declaration) has proved its length, its end and its digest; the
// document is then inflated into a buffer of exactly its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::recurrence {

inline constexpr std::size_t kCompressedEvidenceHeaderSize = 48;
inline constexpr char kCompressedEvidenceMagic[8] = {'Q', 'E', 'L', 'N', 'C', 'E', 'Z', '1'};
// The largest evidence document a lowering accepts (1 GiB).
inline constexpr std::uint64_t kMaxDecompressedEvidenceBytes = std::uint64_t{1} << 30;
// Evidence is canonical JSON of decimal digits and hexadecimal digests, which
// zlib shrinks about 4 to 6 times (the generator's g g -> g g and g g -> g g g
// documents), far from DEFLATE's largest expansion of 1032 to 1. A
// declaration above 64 times the payload is refused before anything is
// inflated, so a container never costs more memory than 64 times its own
// size: a megabyte of compressed spaces declaring a gigabyte is refused at
// its header instead of being inflated in full.
inline constexpr std::uint64_t kMaxEvidenceInflationRatio = 64;
inline constexpr std::size_t kEvidenceInflateChunk = 32 * 1024;

// The evidence JSON bytes: the input itself when it does not start with the
// magic word, else the checked payload of the container.
[[nodiscard]] Result<std::vector<std::uint8_t>> unwrap_relation_evidence(std::span<const std::uint8_t> input);

}  // namespace corvesta::recurrence
