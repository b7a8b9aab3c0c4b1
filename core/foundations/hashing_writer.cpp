#include "core/foundations/hashing_writer.hpp"

#include <cstring>

namespace corvesta {

HashingWriter::HashingWriter(std::string_view domain_tag, TagOpening opening) {
    put_text(domain_tag);
    if (opening == TagOpening::TagAlone) return;
    const std::uint8_t separator = 0;
    absorb(&separator, 1);
}

void HashingWriter::absorb(const std::uint8_t* bytes, std::size_t count) {
    // An empty field may come with no storage at all (an empty span's null
    // data), which memcpy must never be handed.
    if (count == 0) return;
    if (count > pending_.size() - pending_size_) {
        flush();
        if (count >= pending_.size()) {
            hash_.update(std::span<const std::uint8_t>(bytes, count));
            return;
        }
    }
    std::memcpy(pending_.data() + pending_size_, bytes, count);
    pending_size_ += count;
}

void HashingWriter::flush() {
    if (pending_size_ == 0) return;
    hash_.update(std::span<const std::uint8_t>(pending_.data(), pending_size_));
    pending_size_ = 0;
}

Sha256Digest HashingWriter::finish_hash() {
    flush();
    return hash_.finish();
}

}  // namespace corvesta
