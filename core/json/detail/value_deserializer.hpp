// Deserializer over a buffered, already parsed Value. Internal to the JSON
// engine: use json::read_value_as<T> or the Deserializer interface.
#pragma once

#include <cstddef>
#include <vector>

#include "core/json/deserializer.hpp"

namespace corvesta::json {

// Serves the Deserializer operations from a Value tree already in memory, borrowing the tree
// through pointers instead of copying it. `current_` starts at the root, and each entry of
// `frames_` pairs a container with an index into it. With no text underneath, there is no colon to
// consume before a value and no position to add to a fault, so those steps succeed or pass the
// fault on unchanged.
class ValueDeserializer final : public Deserializer {
public:
    // Keeps only the address of `root`, so the tree must stay alive and in place while this object
    // reads from it. A `Road::Text` argument is turned into `Parsed`, so code that branches on
    // `road()` never takes a buffered value for text.
    explicit ValueDeserializer(const Value& root, Road road = Road::Parsed,
                               FloatStyle float_style = FloatStyle::Shortest) noexcept
        : current_(&root), road_(road == Road::Text ? Road::Parsed : road), float_style_(float_style) {}

    [[nodiscard]] Road road() const noexcept override { return road_; }
    [[nodiscard]] FloatStyle float_style() const noexcept override { return float_style_; }
    [[nodiscard]] JsonReadError position(JsonReadError e) override { return e; }
    [[nodiscard]] ReadResult<Number> number(std::string_view expected) override;
    [[nodiscard]] ReadResult<bool> boolean(std::string_view expected) override;
    [[nodiscard]] ReadResult<std::string_view> string(std::string_view expected) override;
    [[nodiscard]] ReadResult<bool> null_next() override;
    [[nodiscard]] ReadStatus unit(std::string_view expected) override;
    [[nodiscard]] ReadStatus begin_seq(std::string_view expected) override;
    [[nodiscard]] ReadResult<bool> seq_next() override;
    [[nodiscard]] ReadStatus end_seq(ReadStatus visited, std::size_t consumed) override;
    [[nodiscard]] std::size_t sequence_length_hint() const noexcept override;
    [[nodiscard]] ReadStatus begin_map(std::string_view expected) override;
    [[nodiscard]] ReadResult<StructForm> begin_struct(std::string_view expected) override;
    [[nodiscard]] ReadResult<std::optional<std::string_view>> next_key() override;
    [[nodiscard]] ReadStatus before_value() override { return {}; }
    [[nodiscard]] ReadStatus end_map(ReadStatus visited) override;
    // Nothing has to be scanned past in a parsed tree; this leaves `current_` and `frames_` as
    // they are, so it does not itself step to the next member.
    [[nodiscard]] ReadStatus skip_value() override { return {}; }
    [[nodiscard]] ReadResult<Value> buffer_value(ParseOptions options) override;
    [[nodiscard]] ReadResult<std::size_t> unit_enum(const EnumSpec& spec) override;
    [[nodiscard]] ReadResult<TaggedContent> tagged(const TaggedSpec& spec) override;

private:
    struct Frame {
        const Value* container;
        std::size_t index;
    };
    [[nodiscard]] JsonReadError unexpected(std::string_view expected) const;
    [[nodiscard]] ReadResult<std::size_t> identifier(const Value& v, std::span<const std::string_view> names);

    const Value* current_;
    std::vector<Frame> frames_;
    Road road_;
    FloatStyle float_style_;
};

}  // namespace corvesta::json
