// The qelbin container format: one file carrying named binary members behind
// a fixed header, a sorted index that records each member's kind, placement
// and SHA-256, and a footer that seals the index with its own SHA-256.
//
// The format is canonical: a set of (logical path, kind, payload) members has
// exactly one valid file.  The reader (qelbin_reader.hpp) refuses anything
// else instead of normalising it; the writer (qelbin_writer.hpp) produces it
// by construction.
//
//   offset 0                 header (64 bytes)
//   64 .. index_offset       payloads in index order, each at the next
//                            multiple of 64, zero gaps of fewer than 64 bytes
//   index_offset .. size-64  index: 32-byte index header, then per member a
//                            56-byte entry, the path, zero fill to 8
//   size-64 .. size          footer (64 bytes)
//
// Header: magic "QELBIN\0\0" | u16 version 1 | u16 size 64 | u32 flags 0 |
//         u32 alignment 64 | u32 reserved 0 | u64 index offset |
//         u64 member count | 24 reserved zero bytes
// Index header: magic "QELIDX\0\0" | u16 version 1 | u16 size 32 |
//         u32 flags 0 | u64 member count | u64 reserved 0
// Entry:  u32 path length | u16 kind | u16 flags 0 | u64 payload offset |
//         u64 payload length | 32-byte payload SHA-256
// Footer: magic "QELEND\0\0" | u16 version 1 | u16 size 64 | u32 flags 0 |
//         u64 index offset | u64 member count | 32-byte index SHA-256
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {

inline constexpr std::array<std::uint8_t, 8> kQelbinHeaderMagic{'Q', 'E', 'L', 'B', 'I', 'N', 0, 0};
inline constexpr std::array<std::uint8_t, 8> kQelbinIndexMagic{'Q', 'E', 'L', 'I', 'D', 'X', 0, 0};
inline constexpr std::array<std::uint8_t, 8> kQelbinFooterMagic{'Q', 'E', 'L', 'E', 'N', 'D', 0, 0};

inline constexpr std::uint16_t kQelbinFormatVersion = 1;
inline constexpr std::uint64_t kQelbinHeaderSize = 64;
inline constexpr std::uint64_t kQelbinFooterSize = 64;
inline constexpr std::uint64_t kQelbinIndexHeaderSize = 32;
inline constexpr std::uint64_t kQelbinIndexEntrySize = 56;
inline constexpr std::uint64_t kQelbinPayloadAlignment = 64;
inline constexpr std::uint64_t kQelbinPathAlignment = 8;
// Every index record takes at least 64 bytes (entry, one path byte, fill to 8).
inline constexpr std::uint64_t kQelbinMinimumIndexRecordSize = 64;
// Header, bare index header and footer: the empty container.
inline constexpr std::uint64_t kQelbinMinimumFileSize = kQelbinHeaderSize + kQelbinIndexHeaderSize + kQelbinFooterSize;

// The u16 kind of a member.  The container attaches no behaviour to a kind;
// readers of particular containers demand particular kinds for particular
// members.  0, 6 and every value above 10 are refused.
class QelbinMemberKind {
public:
    enum Value : std::uint16_t {
        TarnexApplication = 1,
        SymbolicaExactState = 2,
        NativeLibrary = 3,
        EagerRuntimeMetadata = 4,
        EagerRuntimeTable = 5,
        RecurrenceDirectPlan = 7,
        RecurrenceColorProjectionCertificate = 8,
        OnTheFlyProcessSeed = 9,
        ColorContraction = 10,
    };

    constexpr QelbinMemberKind(Value value) noexcept
        : value_(value) {}  // implicit: kinds are spelled QelbinMemberKind::X

    // The defined values, else Compatibility "unknown qelbin member kind: {}".
    [[nodiscard]] static Result<QelbinMemberKind> from_u16(std::uint16_t raw);

    [[nodiscard]] constexpr Value value() const noexcept { return value_; }
    [[nodiscard]] constexpr std::uint16_t to_u16() const noexcept { return static_cast<std::uint16_t>(value_); }
    // The variant name as messages show it ("EagerRuntimeTable").
    [[nodiscard]] std::string_view name() const noexcept;

    friend constexpr bool operator==(QelbinMemberKind, QelbinMemberKind) noexcept = default;

private:
    Value value_;
};

// One member as read from an index or as written: canonical logical path,
// absolute payload offset, payload length, payload SHA-256, kind.
struct QelbinMemberEntry {
    std::string logical_path;
    std::uint64_t payload_offset = 0;
    std::uint64_t payload_length = 0;
    Sha256Digest payload_sha256{};
    QelbinMemberKind member_kind = QelbinMemberKind::TarnexApplication;

    friend bool operator==(const QelbinMemberEntry&, const QelbinMemberEntry&) = default;
};

// Checks a member name and returns its canonical form (components without the
// empty ones and ".", joined by single '/').  On failure only the message text
// is returned: the caller decides the kind (Integrity for a stored container,
// InvalidArgument for a caller's request).
[[nodiscard]] std::expected<std::string, std::string_view> validate_qelbin_logical_path(std::string_view path);

// ASCII A-Z folded to a-z; the key under which member paths must be unique.
[[nodiscard]] std::string fold_qelbin_path_case(std::string_view path);

// Zero fill after a path of this length, up to the next multiple of 8.
[[nodiscard]] constexpr std::uint64_t qelbin_path_fill(std::uint64_t path_length) noexcept {
    return (kQelbinPathAlignment - path_length % kQelbinPathAlignment) % kQelbinPathAlignment;
}

}  // namespace corvesta
