// The 64-byte section header that starts every member of an eager runtime
// container, and the byte source that delivers a member to the qelbin writer
// as that header followed by exactly the declared payload.
//
// A member is the header and then a packed array of fixed-size little-endian
// records, so a reader can check the shape (kind, record size, count) before
// it decodes a single record:
//
//   0  8 bytes  magic "QELERT\0\0"
//   8  u16      schema 1
//   10 u16      header size 64
//   12 u16      section kind (1..=18)
//   14 u16      flags 0
//   16 u32      record size (nonzero)
//   20 u32      reserved 0
//   24 u64      record count
//   32 u64      payload offset 64
//   40 u64      payload length = record size x record count
//   48 16 bytes reserved zero
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundations/error.hpp"
#include "core/qelbin/byte_source.hpp"
#include "core/qelbin/qelbin_format.hpp"

namespace corvesta {

inline constexpr std::array<std::uint8_t, 8> kEagerRuntimeSectionMagic{'Q', 'E', 'L', 'E', 'R', 'T', 0, 0};
inline constexpr std::uint16_t kEagerRuntimeSectionSchema = 1;
inline constexpr std::uint64_t kEagerRuntimeSectionHeaderSize = 64;

// What a member's records are.  Several members may share a kind.
enum class EagerRuntimeSectionKind : std::uint16_t {
    Metadata = 1,  // plain arrays: scalars, ranges, packed bytes, fixed metadata records
    CurrentLayout = 2,
    ValueLayout = 3,
    MomentumLayout = 4,
    SourceFill = 5,
    ParameterLayout = 6,
    Stages = 7,
    Couplings = 8,
    Invocations = 9,
    Attachments = 10,
    Finalizations = 11,
    Closures = 12,  // closures and direct closure coefficients
    SelectorDomains = 13,  // domains, helicity selectors, colour selectors
    SelectorMemberships = 14,
    ReductionGroups = 15,
    ReductionEntries = 16,
    ExactFactors = 17,
    InspectionSummary = 18,
};

inline constexpr std::uint16_t kEagerRuntimeSectionKindMax =
    std::to_underlying(EagerRuntimeSectionKind::InspectionSummary);

// The kind's name as messages show it ("ValueLayout"); "unknown" for a value
// outside the enumeration.
[[nodiscard]] std::string_view eager_runtime_section_kind_name(EagerRuntimeSectionKind kind) noexcept;

// A successfully parsed member: its shape and a view of its records.
struct EagerRuntimeSection {
    EagerRuntimeSectionKind kind = EagerRuntimeSectionKind::Metadata;
    std::uint32_t record_size = 0;
    std::uint64_t record_count = 0;
    std::uint64_t payload_length = 0;
    std::span<const std::uint8_t> payload;  // borrowed from the parsed buffer
};

struct EagerRuntimeSectionHeader {
    EagerRuntimeSectionKind kind = EagerRuntimeSectionKind::Metadata;
    std::uint32_t record_size = 0;
    std::uint64_t record_count = 0;
    std::uint64_t payload_length = 0;

    // The header of a member of `record_count` records of `record_size`
    // bytes.  The caller guarantees that the product fits in u64.
    [[nodiscard]] static EagerRuntimeSectionHeader make(EagerRuntimeSectionKind kind, std::uint32_t record_size,
                                                        std::uint64_t record_count) noexcept;

    // The 64-byte image, every fixed field as written.
    [[nodiscard]] std::array<std::uint8_t, kEagerRuntimeSectionHeaderSize> encode() const noexcept;

    // Checks a whole member payload (header and records) and returns a view of
    // its records; never copies.  The first failing check decides the error.
    [[nodiscard]] static Result<EagerRuntimeSection> parse(std::span<const std::uint8_t> member);
};

// The byte source of one member on the writing side: the header image, then
// at most `payload_length` bytes of its inner source, then the end.
class EagerSectionReader final : public QelbinByteSource {
public:
    EagerSectionReader(const EagerRuntimeSectionHeader& header, std::unique_ptr<QelbinByteSource> inner);

    [[nodiscard]] ByteSourceRead read(std::span<std::uint8_t> buffer) override;
    // The header image and the declared payload; none when their sum passes u64.
    [[nodiscard]] std::optional<std::uint64_t> declared_length() const override;

    [[nodiscard]] const EagerRuntimeSectionHeader& header() const noexcept { return header_; }

private:
    EagerRuntimeSectionHeader header_;
    std::array<std::uint8_t, kEagerRuntimeSectionHeaderSize> image_;
    std::uint64_t header_position_ = 0;
    std::uint64_t remaining_payload_ = 0;
    std::unique_ptr<QelbinByteSource> inner_;
};

// One member of an eager runtime container before publication.
struct EagerMemberDescriptor {
    std::string path;
    std::unique_ptr<EagerSectionReader> reader;
    QelbinMemberKind member_kind = QelbinMemberKind::EagerRuntimeTable;
};

}  // namespace corvesta
