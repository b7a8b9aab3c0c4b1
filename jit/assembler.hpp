// The code buffer of every back end: bytes and 32-bit instruction words
// appended little-endian (the fixed-width processors write whole words,
// x86-64 bytes), named labels, and pending label references resolved once
// the whole code and its tables are written.
//
// A reference records a label encoder: a function that receives the
// displacement (relative references: label offset minus the position of the
// placeholder word) or the label's offset from the start of the buffer
// (absolute references), plus a 32-bit value the emitter chose, and returns
// the complete 32-bit field, which is OR-ed into the zero placeholder (an
// instruction word of aarch64 or riscv64, the rel32 field of an x86-64
// instruction). So each back end describes its patch formats as data (its
// encoders) and this buffer stays architecture-neutral.
//
// Code generation never stops the process: the first refused operation (an
// encoder's range check, a label defined twice, a reference to a label never
// defined) is kept as the buffer's error, and the builder reports it in
// place of the code.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::jit {

class Assembler;

// The word for one reference, or the text of the failed range check.
struct LabelWord {
    std::uint32_t word = 0;
    std::optional<std::string> error;

    static LabelWord ok(std::uint32_t w) { return {w, std::nullopt}; }
    static LabelWord refused(std::string text) { return {0, std::move(text)}; }
};
using LabelEncoder = LabelWord (*)(std::int64_t x, std::uint32_t value);

class Assembler {
public:
    // Room for a typical kernel from the start: the code grows a few bytes
    // an instruction, and growing it from empty copies it a dozen times.
    Assembler() { code_.reserve(kInitialCapacity); }

    [[nodiscard]] const std::vector<std::uint8_t>& code() const noexcept { return code_; }
    [[nodiscard]] std::size_t size() const noexcept { return code_.size(); }

    void append_u8(std::uint8_t byte) { code_.push_back(byte); }
    void append_bytes(std::initializer_list<std::uint8_t> bytes) { code_.insert(code_.end(), bytes); }
    void append_u32(std::uint32_t word);
    void append_u64(std::uint64_t value);
    // Pads with `fill` to a multiple of `alignment`.
    void align(std::size_t alignment, std::uint8_t fill);
    // A byte already written, for a back end's peephole over its last
    // instructions; cutting the code back never removes a pending
    // reference's placeholder (the peephole keeps them in place).
    [[nodiscard]] std::uint8_t& byte_at(std::size_t i) { return code_[i]; }
    void truncate(std::size_t size) { code_.resize(size); }
    // Cuts the code back to `size` and forgets the references whose
    // placeholder lay past it, for a back end that replaces a tentative
    // sequence; a label defined past the cut would name code that is gone,
    // so that is refused.
    void rewind(std::size_t size);

    // Records the current length as the label's offset; false (and nothing
    // recorded) when the label is already defined.
    [[nodiscard]] bool define_label(const std::string& name) { return labels_.emplace(name, code_.size()).second; }
    // define_label, refusing a second definition with kLabelDefinedTwice.
    void set_label(const std::string& name);
    // The refusal of a label defined twice, for every back end and for a
    // walk that checks a program's labels before emitting any of them.
    static constexpr const char* kLabelDefinedTwice = "assertion failed: !self.labels.contains_key(label)";
    [[nodiscard]] std::optional<std::size_t> label(const std::string& name) const;
    [[nodiscard]] bool has_label(const std::string& name) const { return labels_.contains(name); }

    // Records a reference at the current position and appends a zero word.
    void emit_relative_label_ref(const std::string& name, std::uint32_t value, LabelEncoder encoder);
    void emit_absolute_label_ref(const std::string& name, std::uint32_t value, LabelEncoder encoder);

    // Resolves every pending reference (the first failure is kept and
    // returned; later references are still not patched).
    [[nodiscard]] Status apply_fixups();

    // The first refused operation.
    void refuse(std::string message) {
        if (!error_) error_ = std::move(message);
    }
    [[nodiscard]] const std::optional<std::string>& error() const noexcept { return error_; }
    // The error as a value, for the builders.
    [[nodiscard]] Status status() const;

private:
    static constexpr std::size_t kInitialCapacity = 4096;

    struct Reference {
        std::string label;
        LabelEncoder encoder;
        std::uint32_t value;
        std::size_t position;
        bool relative;
    };
    void reference(const std::string& name, std::uint32_t value, LabelEncoder encoder, bool relative);

    std::vector<std::uint8_t> code_;
    std::unordered_map<std::string, std::size_t> labels_;
    std::vector<Reference> references_;
    std::optional<std::string> error_;
};

}  // namespace corvesta::jit
