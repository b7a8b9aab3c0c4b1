// Byte sources that encode an eager plan's tables on demand while the qelbin
// writer copies them, so no member payload is ever assembled in memory.
//
// EagerRecordStream turns a table of in-memory records into a packed array
// of fixed-size little-endian records through a record encoder, one record at
// a time, in a 224-byte scratch area.  EagerSegmentedStream emits the values
// of a list of typed slices (bytes, u32, i32, u64 or binary64 bit patterns) as
// one packed array.  Both sit inside an EagerSectionReader, which puts the
// section header in front and stops after the declared payload; neither owns
// the data it encodes, which must stay unchanged until the stream is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "core/qelbin/byte_source.hpp"

namespace corvesta {

// The largest record of an eager runtime container ("metadata/core.bin").
inline constexpr std::size_t kEagerMaxRecordSize = 224;

// Writes one record's fields little-endian at their fixed offsets into `out`
// (exactly the record size, all zero on entry); bytes it leaves alone stay
// zero and are the record's padding.
template <class Record>
using EagerRecordEncoder = void (*)(const Record& record, std::span<std::uint8_t> out);

class EagerRecordStream final : public QelbinByteSource {
public:
    // A stream over `records` encoded by `Encode` into `record_size` bytes
    // each (1..=224).
    template <class Record, EagerRecordEncoder<Record> Encode>
    [[nodiscard]] static EagerRecordStream over(std::span<const Record> records, std::uint32_t record_size) {
        return EagerRecordStream(
            records.data(), sizeof(Record), records.size(),
            [](const void* record, std::span<std::uint8_t> out) { Encode(*static_cast<const Record*>(record), out); },
            record_size);
    }

    [[nodiscard]] ByteSourceRead read(std::span<std::uint8_t> buffer) override;

    [[nodiscard]] std::uint64_t record_count() const noexcept { return record_count_; }
    [[nodiscard]] std::uint64_t total_length() const noexcept { return total_length_; }

private:
    using ErasedEncoder = void (*)(const void* record, std::span<std::uint8_t> out);
    EagerRecordStream(const void* records, std::size_t stride, std::size_t count, ErasedEncoder encoder,
                      std::uint32_t record_size);

    const std::byte* records_;
    std::size_t stride_;
    std::uint64_t record_count_;
    ErasedEncoder encoder_;
    std::uint64_t record_size_;
    std::uint64_t total_length_;
    std::uint64_t position_ = 0;
    std::uint64_t index_ = 0;   // the record at `position_`
    std::size_t offset_ = 0;    // and how much of it is already delivered
    std::array<std::uint8_t, kEagerMaxRecordSize> scratch_{};
};

// `Element` is one of uint8_t, uint32_t, int32_t, uint64_t or double; each
// element is emitted as its little-endian bytes (a double as its exact bit
// pattern, so negative zero and NaN payloads survive).
template <class Element>
class EagerSegmentedStream final : public QelbinByteSource {
    static_assert(std::is_trivially_copyable_v<Element> &&
                  (sizeof(Element) == 1 || sizeof(Element) == 4 || sizeof(Element) == 8));

public:
    explicit EagerSegmentedStream(std::vector<std::span<const Element>> segments) : segments_(std::move(segments)) {}

    [[nodiscard]] ByteSourceRead read(std::span<std::uint8_t> buffer) override;

private:
    std::vector<std::span<const Element>> segments_;
    std::size_t segment_ = 0;
    std::size_t element_ = 0;
    bool exhausted_ = false;
    std::array<std::uint8_t, 8> element_bytes_{};
    std::size_t element_read_ = 0;
    std::size_t element_fill_ = 0;
};

extern template class EagerSegmentedStream<std::uint8_t>;
extern template class EagerSegmentedStream<std::uint32_t>;
extern template class EagerSegmentedStream<std::int32_t>;
extern template class EagerSegmentedStream<std::uint64_t>;
extern template class EagerSegmentedStream<double>;

}  // namespace corvesta
