// The buffered-value road: the same operations over a parsed Value. Faults
// carry no position; the texts that the reference words differently for a
// parsed value and for buffered enum content follow `road_`.
#include "core/json/detail/value_deserializer.hpp"

#include <fmt/format.h>

namespace corvesta::json {
namespace {

// Returns names.size() when nothing matches; callers must test for that before using the result as
// an index.
std::size_t value_name_index(std::span<const std::string_view> names, std::string_view s) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return i;
    return names.size();
}

// Stored generic values have sorted objects with last-wins keys, whatever the
// buffer they are copied from.
Value sorted_copy(const Value& v) {
    if (const Array* a = v.as_array()) {
        Array out;
        out.reserve(a->size());
        for (const Value& e : *a) out.push_back(sorted_copy(e));
        return Value(std::move(out));
    }
    if (const Object* o = v.as_object()) {
        Object out;
        for (const Member& m : o->members()) out.push_back(m.key, sorted_copy(m.value));
        // Pushing in source order has cleared the flag where needed, so this returns at once for
        // keys already ascending. Members b:1, a:2, b:3 end as a:2, b:3.
        out.sort_keep_last();
        return Value(std::move(out));
    }
    return v;
}

}  // namespace

JsonReadError ValueDeserializer::unexpected(std::string_view expected) const {
    // Buffered enum content holds JSON null as the unit value, and the
    // reference names it so ("invalid type: unit value, expected usize").
    if (road_ == Road::Content && current_->is_null()) return errors::invalid_type("unit value", expected);
    return errors::invalid_type(describe_value(*current_, float_style_), expected);
}

// Hands on the stored form without converting it, so 1 and 1.0 reach the caller as different
// kinds.
ReadResult<Number> ValueDeserializer::number(std::string_view expected) {
    Number n;
    if (const auto* u = current_->as_u64()) {
        n.kind = Number::Kind::U64;
        n.u = *u;
    } else if (const auto* i = current_->as_i64()) {
        n.kind = Number::Kind::I64;
        n.i = *i;
    } else if (const auto* f = current_->as_f64()) {
        n.kind = Number::Kind::F64;
        n.f = *f;
    } else {
        return read_fail(unexpected(expected));
    }
    return n;
}

ReadResult<bool> ValueDeserializer::boolean(std::string_view expected) {
    if (const bool* b = current_->as_bool()) return *b;
    return read_fail(unexpected(expected));
}

ReadResult<std::string_view> ValueDeserializer::string(std::string_view expected) {
    // The view points into the string inside the value tree, so it lasts only as long as that tree
    // lives unchanged.
    if (const std::string* s = current_->as_string()) return std::string_view(*s);
    return read_fail(unexpected(expected));
}

ReadResult<bool> ValueDeserializer::null_next() { return current_->is_null(); }

ReadStatus ValueDeserializer::unit(std::string_view expected) {
    if (current_->is_null()) return {};
    return read_fail(unexpected(expected));
}

ReadStatus ValueDeserializer::begin_seq(std::string_view expected) {
    if (!current_->is_array()) return read_fail(unexpected(expected));
    frames_.push_back(Frame{current_, 0});
    return {};
}

ReadResult<bool> ValueDeserializer::seq_next() {
    Frame& f = frames_.back();
    const Array& a = *f.container->as_array();
    if (f.index >= a.size()) return false;
    // index counts the elements handed out, not the current one: after the first call on a
    // 3-element array it is 1. end_seq compares it with the size.
    current_ = &a[f.index++];
    return true;
}

std::size_t ValueDeserializer::sequence_length_hint() const noexcept {
    if (frames_.empty()) return 0;
    const Array* a = frames_.back().container->as_array();
    // Counts the elements still to come; a map on top of the stack has no array and gives 0.
    return a != nullptr ? a->size() - frames_.back().index : 0;
}

// The frame is popped and current_ put back on the array even when reading the elements failed, so
// enclosing levels stay balanced, and that earlier error wins over one about leftover elements.
// With 2 of 3 elements read, the Content road reports length 3 against "2 elements in sequence".
ReadStatus ValueDeserializer::end_seq(ReadStatus visited, std::size_t) {
    const Frame f = frames_.back();
    frames_.pop_back();
    current_ = f.container;
    if (!visited) return visited;
    const std::size_t size = f.container->as_array()->size();
    if (f.index == size) return {};
    if (road_ == Road::Content) {
        // The reference's sequence deserializer names what was consumed.
        return read_fail(errors::invalid_length(size, f.index == 1 ? std::string("1 element in sequence")
                                                                   : fmt::format("{} elements in sequence", f.index)));
    }
    return read_fail(errors::invalid_length(size, "fewer elements in array"));
}

ReadStatus ValueDeserializer::begin_map(std::string_view expected) {
    if (!current_->is_object()) return read_fail(unexpected(expected));
    frames_.push_back(Frame{current_, 0});
    return {};
}

// The returned form decides which calls may follow: Object goes with next_key and end_map, Array
// with seq_next and end_seq. next_key and seq_next each assume their own container kind and would
// dereference null on the other.
ReadResult<StructForm> ValueDeserializer::begin_struct(std::string_view expected) {
    if (current_->is_object()) {
        frames_.push_back(Frame{current_, 0});
        return StructForm::Object;
    }
    if (current_->is_array()) {
        frames_.push_back(Frame{current_, 0});
        return StructForm::Array;
    }
    return read_fail(unexpected(expected));
}

ReadResult<std::optional<std::string_view>> ValueDeserializer::next_key() {
    Frame& f = frames_.back();
    const auto& members = f.container->as_object()->members();
    if (f.index >= members.size()) return std::optional<std::string_view>();
    const Member& m = members[f.index++];
    // Selecting the value here lets the caller read it with the ordinary operations, or ignore it
    // and ask for the next key. A repeated key is returned each time it occurs.
    current_ = &m.value;
    return std::optional<std::string_view>(m.key);
}

// Unlike end_seq, this accepts members that were never visited.
ReadStatus ValueDeserializer::end_map(ReadStatus visited) {
    const Frame f = frames_.back();
    frames_.pop_back();
    current_ = f.container;
    return visited;
}

ReadResult<Value> ValueDeserializer::buffer_value(ParseOptions options) {
    if (options.order == ObjectOrder::Sorted) return sorted_copy(*current_);
    return *current_;
}

ReadResult<std::size_t> ValueDeserializer::identifier(const Value& v, std::span<const std::string_view> names) {
    if (const std::string* s = v.as_string()) {
        const std::size_t i = value_name_index(names, *s);
        if (i == names.size()) return read_fail(errors::unknown_variant(*s, names));
        return i;
    }
    // Buffered content may name a variant by its index.
    if (const std::uint64_t* u = v.as_u64(); u != nullptr && road_ == Road::Content) {
        // With 3 names, 2 is accepted and 3 is refused as outside 0 <= i < 3; the comparison is
        // made before the cast to size_t.
        if (*u < names.size()) return static_cast<std::size_t>(*u);
        return read_fail(errors::invalid_value(describe_value(v, float_style_),
                                               fmt::format("variant index 0 <= i < {}", names.size())));
    }
    // Negative integers end here on any road, and non-negative ones when the road is not Content.
    return read_fail(errors::invalid_type(describe_value(v, float_style_), "variant identifier"));
}

// Accepts a variant as its plain name, or as an object with one member whose key is the name and
// whose value is null.
ReadResult<std::size_t> ValueDeserializer::unit_enum(const EnumSpec& spec) {
    if (const std::string* s = current_->as_string()) {
        const std::size_t i = value_name_index(spec.names, *s);
        if (i == spec.names.size()) return read_fail(errors::unknown_variant(*s, spec.names));
        return i;
    }
    if (const Object* o = current_->as_object()) {
        // The members()[0] below needs at least one member; a repeated key counts as two members
        // and is refused as well.
        if (o->size() != 1) return read_fail(errors::invalid_value("map", "map with a single key"));
        const Member& m = o->members()[0];
        const std::size_t i = value_name_index(spec.names, m.key);
        if (i == spec.names.size()) return read_fail(errors::unknown_variant(m.key, spec.names));
        if (!m.value.is_null()) return read_fail(errors::invalid_type(describe_value(m.value, float_style_), "unit"));
        return i;
    }
    return read_fail(unexpected("string or map"));
}

// Splits the tag from the payload without moving current_. With tag key t, the object t:x, a:1
// gives the index of x and the content a:1; the array x, 1, 2 gives the same index and the content
// 1, 2.
ReadResult<TaggedContent> ValueDeserializer::tagged(const TaggedSpec& spec) {
    TaggedContent out;
    if (const Object* o = current_->as_object()) {
        Object rest;
        std::optional<std::size_t> tag;
        for (const Member& m : o->members()) {
            if (m.key == spec.tag_key) {
                // Only a repeated tag is refused here; other repeated keys pass into rest, where
                // the reader of the content can still see them.
                if (tag) return read_fail(errors::duplicate_field(spec.tag_key));
                auto id = identifier(m.value, spec.names);
                if (!id) return read_fail(std::move(id).error());
                tag = *id;
            } else {
                rest.push_back(m.key, m.value);
            }
        }
        if (!tag) return read_fail(errors::missing_field(spec.tag_key));
        out.variant = *tag;
        out.content = Value(std::move(rest));
        return out;
    }
    if (const Array* a = current_->as_array()) {
        if (a->empty()) return read_fail(errors::missing_field(spec.tag_key));
        auto id = identifier((*a)[0], spec.names);
        if (!id) return read_fail(std::move(id).error());
        out.variant = *id;
        // The empty check above makes begin() + 1 valid; an array holding the tag alone gives an
        // empty array as content.
        out.content = Value(Array(a->begin() + 1, a->end()));
        return out;
    }
    return read_fail(unexpected(spec.expected));
}

}  // namespace corvesta::json
