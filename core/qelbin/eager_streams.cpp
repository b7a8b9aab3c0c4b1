#include "core/qelbin/eager_streams.hpp"

#include <algorithm>
#include <cassert>

#include "core/foundations/checked.hpp"

namespace corvesta {

EagerRecordStream::EagerRecordStream(const void* records, std::size_t stride, std::size_t count, ErasedEncoder encoder,
                                     std::uint32_t record_size)
    : records_(static_cast<const std::byte*>(records)),
      stride_(stride),
      record_count_(count),
      encoder_(encoder),
      record_size_(record_size),
      // An in-memory table of `count` records of at least one byte each, times
      // a record size of at most 224, always fits in u64.
      total_length_(static_cast<std::uint64_t>(count) * record_size) {
    assert(record_size >= 1 && record_size <= kEagerMaxRecordSize);
}

ByteSourceRead EagerRecordStream::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty() || position_ >= total_length_) return std::size_t{0};
    const auto record_size = static_cast<std::size_t>(record_size_);
    std::size_t copied = 0;
    while (position_ < total_length_ && copied < buffer.size()) {
        const std::byte* source = records_ + static_cast<std::size_t>(index_) * stride_;
        // Each record is encoded from zero, so bytes the encoder skips are
        // zero whatever the buffer or the scratch area held before.
        if (offset_ == 0 && buffer.size() - copied >= record_size) {
            // A whole record fits: encoded in place.
            const std::span<std::uint8_t> record = buffer.subspan(copied, record_size);
            std::fill(record.begin(), record.end(), std::uint8_t{0});
            encoder_(source, record);
            copied += record_size;
            position_ += record_size;
            ++index_;
            continue;
        }
        // A record split across two reads goes through the scratch area.
        const std::span<std::uint8_t> record(scratch_.data(), record_size);
        std::fill(record.begin(), record.end(), std::uint8_t{0});
        encoder_(source, record);
        const std::size_t n = std::min(record_size - offset_, buffer.size() - copied);
        std::memcpy(buffer.data() + copied, record.data() + offset_, n);
        copied += n;
        position_ += n;
        offset_ += n;
        if (offset_ == record_size) {
            offset_ = 0;
            ++index_;
        }
    }
    return copied;
}

template <class Element>
ByteSourceRead EagerSegmentedStream<Element>::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return std::size_t{0};
    std::size_t copied = 0;
    for (;;) {
        if (element_read_ == element_fill_) {
            if (exhausted_) return copied;
            while (segment_ < segments_.size() && element_ >= segments_[segment_].size()) {
                ++segment_;
                element_ = 0;
            }
            if (segment_ >= segments_.size()) {
                exhausted_ = true;
                return copied;
            }
            // The whole elements that fit, copied as bytes in one run.
            const std::size_t whole =
                std::min(segments_[segment_].size() - element_, (buffer.size() - copied) / sizeof(Element));
            if (whole > 0) {
                std::memcpy(buffer.data() + copied, segments_[segment_].data() + element_,
                            whole * sizeof(Element));  // little-endian host
                element_ += whole;
                copied += whole * sizeof(Element);
                if (copied == buffer.size()) return copied;
                continue;
            }
            // Copied as bytes, never through a floating-point register.
            std::memcpy(element_bytes_.data(), &segments_[segment_][element_], sizeof(Element));  // little-endian host
            ++element_;
            element_fill_ = sizeof(Element);
            element_read_ = 0;
        }
        const std::size_t n = std::min(buffer.size() - copied, element_fill_ - element_read_);
        std::memcpy(buffer.data() + copied, element_bytes_.data() + element_read_, n);
        element_read_ += n;
        copied += n;
        if (copied == buffer.size()) return copied;
    }
}

template class EagerSegmentedStream<std::uint8_t>;
template class EagerSegmentedStream<std::uint32_t>;
template class EagerSegmentedStream<std::int32_t>;
template class EagerSegmentedStream<std::uint64_t>;
template class EagerSegmentedStream<double>;

}  // namespace corvesta
