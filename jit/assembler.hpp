// The code buffer of the fixed-width back ends (aarch64, riscv64): 32-bit
// instruction words appended little-endian, named labels, and pending label
// references resolved once the whole code and its tables are written.
//
// A reference records a label encoder: a function that receives the
// displacement (relative references: label offset minus the position of the
// placeholder word) or the label's offset from the start of the buffer
// (absolute references), plus a 32-bit value the emitter chose, and returns
// the complete instruction word, which is OR-ed into the zero placeholder.
// So each back end describes its patch formats as data (its encoders) and
// this buffer stays architecture-neutral.
//
// Code generation never stops the process: the first refused operation (an
// encoder's range check, a label defined twice, a reference to a label never
// defined) is kept as the buffer's error, and the builder reports it in
// place of the code.
#pragma once

#include <cstdint>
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
    [[nodiscard]] const std::vector<std::uint8_t>& code() const noexcept { return code_; }
    [[nodiscard]] std::size_t size() const noexcept { return code_.size(); }

    void append_u32(std::uint32_t word);
    void append_u64(std::uint64_t value);

    // Records the current length as the label's offset.
    void set_label(const std::string& name);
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
