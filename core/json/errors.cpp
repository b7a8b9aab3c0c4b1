// Fault texts of the reader, worded as the reference deserialiser words them.
#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"
#include "core/json/deserializer.hpp"

namespace corvesta::json {

// Builds the texts of reading faults. The functions in errors return a JsonReadError that holds
// only a message, its line still 0, and to_string adds the place once a line has been filled in.
// Readers first put the found value into words, for a number with Number::describe, then pass
// those words and the expected text to invalid_type or invalid_value. The list of allowed names in
// unknown_field and unknown_variant comes from name_list.
std::string JsonReadError::to_string() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

CorvestaError JsonReadError::to_error(CorvestaErrorKind kind) const { return CorvestaError(kind, to_string()); }

std::string Number::describe(FloatStyle style) const {
    switch (kind) {
        case Kind::U64: return fmt::format("integer `{}`", u);
        case Kind::I64: return fmt::format("integer `{}`", i);
        case Kind::F64: {
            std::string text;
            // SignedExponent puts a sign before the exponent, and the width of 1 adds no padding:
            // 1e16 reads 1e+16 here and 1e16 in the other branch.
            if (style == FloatStyle::SignedExponent) write_f64_canonical(f, text, 1);
            else write_f64(f, text);
            // The found-value description names non-finite values as the
            // reference's float formatter does.
            if (text == "null") text = f != f ? "NaN" : (f > 0 ? "inf" : "-inf");
            return fmt::format("floating point `{}`", text);
        }
    }
    return {};
}

namespace errors {

JsonReadError custom(std::string message) { return JsonReadError(std::move(message)); }

JsonReadError invalid_type(std::string_view found, std::string_view expected) {
    return JsonReadError(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonReadError invalid_value(std::string_view found, std::string_view expected) {
    return JsonReadError(fmt::format("invalid value: {}, expected {}", found, expected));
}

// The length is the number of elements found: two elements for an array of three give "invalid
// length 2, expected an array of length 3".
JsonReadError invalid_length(std::uint64_t length, std::string_view expected) {
    return JsonReadError(fmt::format("invalid length {}, expected {}", length, expected));
}

// The flag matters only for an empty list. One name stands alone, two are joined by "or", and
// three or more are listed after "one of".
std::string name_list(std::span<const std::string_view> names, bool variants) {
    switch (names.size()) {
        case 0: return variants ? "there are no variants" : "there are no fields";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

JsonReadError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    // An empty list is worded here because name_list would yield "expected there are no fields".
    if (expected.empty()) return JsonReadError(fmt::format("unknown field `{}`, there are no fields", key));
    return JsonReadError(fmt::format("unknown field `{}`, expected {}", key, name_list(expected)));
}

JsonReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty()) return JsonReadError(fmt::format("unknown variant `{}`, there are no variants", name));
    return JsonReadError(fmt::format("unknown variant `{}`, expected {}", name, name_list(expected, true)));
}

JsonReadError duplicate_field(std::string_view key) { return JsonReadError(fmt::format("duplicate field `{}`", key)); }

JsonReadError missing_field(std::string_view key) { return JsonReadError(fmt::format("missing field `{}`", key)); }

std::string describe_string(std::string_view text) {
    // The reference deserialiser shows the offending text in its debug form.
    std::string out = "string ";
    append_quoted_text(out, text);
    return out;
}

}  // namespace errors
}  // namespace corvesta::json
