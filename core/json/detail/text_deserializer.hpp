// Deserializer over JSON text. Internal to the JSON engine: use
// json::read_json<T>, json::parse_value or the Deserializer interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/deserializer.hpp"

namespace corvesta::json {

class TextDeserializer final : public Deserializer {
public:
    explicit TextDeserializer(std::string_view text) noexcept : text_(text) {}

    // After the top-level value: only whitespace may follow.
    [[nodiscard]] ReadStatus finish();
    // Reads one whole value (the generic parse).
    [[nodiscard]] ReadResult<Value> parse_any(ParseOptions options);

    [[nodiscard]] std::size_t offset() const noexcept { return index_; }

    [[nodiscard]] Road road() const noexcept override { return Road::Text; }
    [[nodiscard]] JsonReadError position(JsonReadError e) override;
    [[nodiscard]] ReadResult<Number> number(std::string_view expected) override;
    [[nodiscard]] ReadResult<bool> boolean(std::string_view expected) override;
    [[nodiscard]] ReadResult<std::string_view> string(std::string_view expected) override;
    [[nodiscard]] ReadResult<bool> null_next() override;
    [[nodiscard]] ReadStatus unit(std::string_view expected) override;
    [[nodiscard]] ReadStatus begin_seq(std::string_view expected) override;
    [[nodiscard]] ReadResult<bool> seq_next() override;
    [[nodiscard]] ReadStatus end_seq(ReadStatus visited, std::size_t consumed) override;
    [[nodiscard]] ReadStatus begin_map(std::string_view expected) override;
    [[nodiscard]] ReadResult<StructForm> begin_struct(std::string_view expected) override;
    [[nodiscard]] ReadResult<std::optional<std::string_view>> next_key() override;
    [[nodiscard]] ReadStatus before_value() override;
    [[nodiscard]] ReadStatus end_map(ReadStatus visited) override;
    [[nodiscard]] ReadStatus skip_value() override;
    [[nodiscard]] ReadResult<Value> buffer_value(ParseOptions options) override;
    [[nodiscard]] ReadResult<std::size_t> unit_enum(const EnumSpec& spec) override;
    [[nodiscard]] ReadResult<TaggedContent> tagged(const TaggedSpec& spec) override;

private:
    enum class Code : std::uint8_t;

    // Byte access; -1 at the end of the text.
    [[nodiscard]] int peek() const noexcept {
        return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
    }
    void eat() noexcept { ++index_; }
    [[nodiscard]] int next() noexcept {
        return index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : -1;
    }
    // Returns the first byte that is not JSON whitespace (-1 at the end)
    // without consuming it. Inline: it runs before nearly every token.
    [[nodiscard]] int skip_whitespace() noexcept {
        const char* data = text_.data();
        const std::size_t size = text_.size();
        std::size_t i = index_;
        for (; i < size; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) {
                index_ = i;
                return c;
            }
        }
        index_ = i;
        return -1;
    }

    // Faults positioned just past the current byte (peek) or at the current
    // offset (after the offending byte was consumed).
    [[nodiscard]] JsonReadError error_at(Code code, std::size_t offset) const;
    [[nodiscard]] JsonReadError error(Code code) const { return error_at(code, index_); }
    [[nodiscard]] JsonReadError peek_error(Code code) const;
    [[nodiscard]] JsonReadError position_at(JsonReadError e, std::size_t offset) const;

    [[nodiscard]] ReadStatus enter();  // takes one nesting level
    void leave() noexcept { ++remaining_depth_; }

    [[nodiscard]] ReadStatus parse_ident(std::string_view rest);
    // After the opening quote; the view points into the text or scratch_.
    [[nodiscard]] ReadResult<std::string_view> parse_str();
    [[nodiscard]] ReadStatus parse_escape(std::string& out);
    [[nodiscard]] ReadResult<std::uint16_t> decode_hex_escape();
    // With the leading '-' already consumed when !positive.
    [[nodiscard]] ReadResult<Number> parse_number(bool positive);
    // The description of whatever value stands next, for "invalid type".
    [[nodiscard]] JsonReadError peek_invalid_type(std::string_view expected);
    [[nodiscard]] ReadStatus end_seq_tokens();
    [[nodiscard]] ReadStatus end_map_tokens();
    [[nodiscard]] ReadStatus object_colon();
    [[nodiscard]] ReadResult<bool> has_next_element(bool& first);
    [[nodiscard]] ReadResult<bool> has_next_key(bool& first);
    [[nodiscard]] ReadResult<Value> parse_value_inner(const ParseOptions& options);
    [[nodiscard]] ReadStatus parse_into(Value& out, const ParseOptions& options);

    std::string_view text_;
    std::size_t index_ = 0;
    std::uint32_t remaining_depth_ = kRecursionLimit;
    std::string scratch_;
    // Per nesting level, the elements and members of the container being
    // parsed there (reused, so that their capacity is allocated once).
    std::vector<std::vector<Value>> item_scratch_;
    std::vector<std::vector<Member>> member_scratch_;
    std::vector<std::uint32_t> order_scratch_;
    // Per open sequence/map: whether the next element or key is the first.
    // Kept as a bit stack (one bit per nesting level, at most 128 levels).
    std::uint64_t first_bits_[2] = {0, 0};
    std::uint32_t first_depth_ = 0;
    void push_first() noexcept;
    void pop_first() noexcept;
    [[nodiscard]] bool take_first() noexcept;
    void restore_first() noexcept;
};

}  // namespace corvesta::json
