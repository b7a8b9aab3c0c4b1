/*
 * Collects machine code in one growing byte buffer and patches label references once the label
 * positions are known. A reference appends a zero word and records where it lies; apply_fixups
 * later has the recorded encoder turn the label's offset into instruction bits and merges them
 * into that word. Labels may therefore be set after their use, but all must exist before
 * apply_fixups runs. A refusal is kept as an error that status reports.
 */
#include "jit/assembler.hpp"

#include <array>
#include <string>

namespace corvesta::jit {

// Shifting puts the low byte first whatever the host's byte order.
void Assembler::append_u32(std::uint32_t word) {
    std::array<std::uint8_t, 4> bytes;
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
    code_.insert(code_.end(), bytes.begin(), bytes.end());
}

void Assembler::append_u64(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    code_.insert(code_.end(), bytes.begin(), bytes.end());
}

// `alignment` must not be zero. With 10 bytes and alignment 8, `over` is 2 and 6 fill bytes
// follow; an aligned size adds nothing.
void Assembler::align(std::size_t alignment, std::uint8_t fill) {
    const std::size_t over = code_.size() % alignment;
    if (over != 0) code_.insert(code_.end(), alignment - over, fill);
}

void Assembler::rewind(std::size_t size) {
    if (size >= code_.size()) return;
    // A label exactly at `size` stays valid, since it marks where the next code goes. A refusal
    // leaves code and references untouched.
    for (const auto& [name, offset] : labels_)
        if (offset > size) return refuse("label " + name + " lies in code that was cut back");
    // Otherwise an old reference would patch whatever is appended later at its position.
    std::erase_if(references_, [&](const Reference& r) { return r.position >= size; });
    code_.resize(size);
}

void Assembler::set_label(const std::string& name) {
    if (!define_label(name)) refuse(kLabelDefinedTwice);
}

std::optional<std::size_t> Assembler::label(const std::string& name) const {
    const auto it = labels_.find(name);
    if (it == labels_.end()) return std::nullopt;
    return it->second;
}

void Assembler::reference(const std::string& name, std::uint32_t value, LabelEncoder encoder, bool relative) {
    // The position is read before the placeholder is appended, so it names the word's first byte.
    references_.push_back({name, encoder, value, code_.size(), relative});
    append_u32(0);
}

void Assembler::emit_relative_label_ref(const std::string& name, std::uint32_t value, LabelEncoder encoder) {
    reference(name, value, encoder, true);
}

void Assembler::emit_absolute_label_ref(const std::string& name, std::uint32_t value, LabelEncoder encoder) {
    reference(name, value, encoder, false);
}

Status Assembler::apply_fixups() {
    if (error_) return status();
    for (const Reference& r : references_) {
        const auto target = label(r.label);
        if (!target) {
            refuse("label " + r.label + " not found");
            return status();
        }
        // Both offsets become signed before subtracting, as backward references are negative: a
        // word at 32 aiming at 12 gives -20.
        const std::int64_t x = r.relative ? static_cast<std::int64_t>(*target) - static_cast<std::int64_t>(r.position)
                                          : static_cast<std::int64_t>(*target);
        const LabelWord w = r.encoder(x, r.value);
        if (w.error) {
            refuse(*w.error);
            return status();
        }
        // A reference whose placeholder was cut away (a back end's peephole
        // truncating past it) must not write beyond the code.
        if (r.position > code_.size() || code_.size() - r.position < 4) {
            refuse("label " + r.label + " reference at " + std::to_string(r.position) + " lies outside the " +
                   std::to_string(code_.size()) + " code bytes");
            return status();
        }
        // OR suffices because the placeholder is zero.
        for (int i = 0; i < 4; ++i) code_[r.position + i] |= static_cast<std::uint8_t>(w.word >> (8 * i));
    }
    // Keeps a second call from merging into words already patched.
    references_.clear();
    return {};
}

Status Assembler::status() const {
    if (error_) return fail_internal(*error_);
    return {};
}

}  // namespace corvesta::jit
