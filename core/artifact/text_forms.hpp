// How the artifact model writes values into its messages.
//
// Quoted form: the quoted diagnostic form of text (core/foundations).
// Plain path form: the path's bytes as text, every ill-formed UTF-8 sequence
// replaced by U+FFFD.  System errors are shown by their description.
// The engine's and the evaluator's messages about artifact values use the
// same forms, so a value reads alike whichever module reports it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/foundations/diagnostics.hpp"

namespace corvesta::artifact::text_forms {

[[nodiscard]] inline std::string quoted(std::string_view text) { return quoted_text(text); }

// "[\"a\", \"b\"]", or with other brackets "{\"a\", \"b\"}", of quoted texts.
template <class Range>
[[nodiscard]] std::string quoted_list(const Range& items, char open = '[', char close = ']') {
    std::string out(1, open);
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += text_forms::quoted(item);
    }
    out += close;
    return out;
}

// "[1, 2, 3]".
template <class Range>
[[nodiscard]] std::string number_list(const Range& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(item);
    }
    out += ']';
    return out;
}

// The items joined by `separator`, unquoted.
template <class Range>
[[nodiscard]] std::string joined(const Range& items, std::string_view separator = ", ") {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += separator;
        first = false;
        out += item;
    }
    return out;
}

// Bytes as text with ill-formed UTF-8 replaced by U+FFFD (one per maximal
// ill-formed subpart).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
[[nodiscard]] inline std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Why a path holding a NUL byte cannot be handed to the system.
inline constexpr std::string_view kNulInPathReason = "file name contained an unexpected NUL byte";

// The description of a system error number ("No such file or directory (os
// error 2)").
[[nodiscard]] std::string system_error_text(int error_number);

}  // namespace corvesta::artifact::text_forms
