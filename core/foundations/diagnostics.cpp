/*
 * Turns values into the text that error messages and diagnostics embed: quoted strings, binary64
 * and 128-bit numbers, record layouts and a few fixed mismatch phrases. The scalar functions are
 * called from DiagnosticWriter::value in the header and append or return finished text. The layout
 * members are driven by the writer's record, tuple and sequence builders, which bracket every
 * field with open_entry and close_entry, passing in their own entry flag. In the multi-line layout
 * a nested value is first rendered by a separate writer and then copied in with extra indentation.
 */
#include "core/foundations/diagnostics.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/foundations/utf8.hpp"

namespace corvesta {

void append_quoted_text(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    while (!text.empty()) {
        const auto step = decode_utf8_step(text);
        if (!step) {
            // Only one byte is dropped after a failed decode, so decoding resumes at the very next
            // byte and a valid character after a stray one survives. A stray 0xff becomes \xff.
            const auto byte = static_cast<unsigned char>(text.front());
            out.append("\\x");
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = step->code_point;
        switch (c) {
            case U'"': out.append("\\\""); break;
            case U'\\': out.append("\\\\"); break;
            case U'\t': out.append("\\t"); break;
            case U'\r': out.append("\\r"); break;
            case U'\n': out.append("\\n"); break;
            case U'\0': out.append("\\0"); break;
            default:
                if (is_diagnostic_printable(c)) out.append(text.substr(0, step->length));
                else fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
        text.remove_prefix(step->length);
    }
    out.push_back('"');
}

std::string quoted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted_text(out, text);
    return out;
}

std::string binary64_diagnostic_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The sign is taken from the sign bit, not a comparison, so negative zero comes out as -0.0.
    std::string out = std::signbit(value) ? "-" : "";
    const double magnitude = std::fabs(value);
    if (magnitude == 0) return out + "0.0";

    // The shortest round-trip digits, from the formatting library's default
    // presentation (either fixed "123.45" or scientific "1.2345e+17").
    const std::string shortest = fmt::format("{}", magnitude);
    std::string digits;
    int written_exponent = 0;  // the "e" part of the scientific presentation
    int digits_before_point = 0;
    bool seen_point = false;
    std::size_t i = 0;
    for (; i < shortest.size() && shortest[i] != 'e'; ++i) {
        const char c = shortest[i];
        if (c == '.') {
            seen_point = true;
            continue;
        }
        digits.push_back(c);
        if (!seen_point) ++digits_before_point;
    }
    // stoi accepts the sign and leading zeros of the exponent, so "+17" gives 17 and "-07" gives
    // -7.
    if (i < shortest.size()) written_exponent = std::stoi(shortest.substr(i + 1));
    // Normalise to digits d1 d2 ... (no leading or trailing zeros) and the
    // decimal exponent E of d1, value = d1.d2d3... * 10^E.
    std::size_t lead = 0;
    while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
    // For 0.001 the digits are 0001 with one before the point and lead 3, so the exponent is 1 - 1
    // - 3 + 0 = -3. For 1.2345e+17 it is 1 - 1 - 0 + 17 = 17. This must be computed before the
    // leading zeros are erased; dropping trailing zeros does not affect it.
    int exponent = digits_before_point - 1 - static_cast<int>(lead) + written_exponent;
    digits.erase(0, lead);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    // The notation is chosen here by magnitude, whichever one the library picked: 1e16 itself is
    // already scientific, 1e-4 still fixed.
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        // Fixed notation with at least one fractional digit.
        if (exponent >= 0) {
            const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
            // 1200 arrives as digits 12 with exponent 3, so two zeros are put back and the result
            // is 1200.0.
            if (digits.size() <= integer_digits) {
                out.append(digits).append(integer_digits - digits.size(), '0').append(".0");
            } else {
                // 123.45 has exponent 2, so three digits go before the point and 45 after it.
                out.append(digits, 0, integer_digits).push_back('.');
                out.append(digits, integer_digits);
            }
        } else {
            // Exponent -3 needs two zeros after the point: 0.001.
            out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
        }
        return out;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    fmt::format_to(std::back_inserter(out), "e{}", exponent);
    return out;
}

std::string uint128_decimal_text(unsigned __int128 value) {
    // The largest value, 2^128 - 1, has 39 digits, so 40 places suffice. Digits are stored lowest
    // first and read back in reverse; the do-while makes zero yield "0".
    char digits[40];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(std::make_reverse_iterator(digits + count), std::make_reverse_iterator(digits));
}

std::string int128_decimal_text(__int128 value) {
    if (value >= 0) return uint128_decimal_text(static_cast<unsigned __int128>(value));
    // Negation happens in unsigned arithmetic because the lowest value, -2^127, has no positive
    // counterpart in __int128; wrapping gives its magnitude 2^127 exactly.
    return "-" + uint128_decimal_text(static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value));
}

// The flag belongs to the calling builder, whose finish() in records and tuples reads it to decide
// whether a closing bracket is due. The separator is unused in the multi-line layout, where
// close_entry has already ended the previous entry with a comma and line break.
void DiagnosticWriter::open_entry(bool& has_entries, std::string_view single_line_open, std::string_view separator) {
    if (!multi_line()) {
        out_.append(has_entries ? separator : single_line_open);
    } else if (!has_entries) {
        // The multi-line opener is the single-line one without its trailing blank.
        while (!single_line_open.empty() && single_line_open.back() == ' ') single_line_open.remove_suffix(1);
        // Sequences pass an empty opener because their bracket is already written, so only the
        // line break is added.
        out_.append(single_line_open).push_back('\n');
    }
    if (multi_line()) out_.append("    ");
    has_entries = true;
}

void DiagnosticWriter::close_entry() {
    if (multi_line()) out_.append(",\n");
}

// Each nesting level passes through here once, so a line two levels down gains four blanks twice.
// Line breaks inside quoted text are already escaped and are not touched.
void DiagnosticWriter::append_indented(std::string_view rendered) {
    for (const char c : rendered) {
        out_.push_back(c);
        if (c == '\n') out_.append("    ");
    }
}

void write_diagnostic(DiagnosticWriter& w, CorvestaErrorKind kind) { w.word(kind_name(kind)); }

void write_diagnostic(DiagnosticWriter& w, const CorvestaError& error) {
    const auto& names = diagnostic_names::kCorvestaError;
    write_record(w, names.type, names.fields, error.kind, error.message);
}

void write_variant_name(DiagnosticWriter& w, std::span<const std::string_view> names, std::size_t index) {
    if (index < names.size()) w.word(names[index]);
    else w.word(std::to_string(index));
}

std::string expected_struct_text(std::string_view record) { return fmt::format("struct {}", record); }

std::string expected_positional_struct_text(std::string_view record, std::size_t member_count) {
    return fmt::format("struct {} with {} elements", record, member_count);
}

std::string expected_struct_variant_text(std::string_view enumeration, std::string_view variant) {
    return fmt::format("struct variant {}::{}", enumeration, variant);
}

std::string expected_internally_tagged_enum_text(std::string_view enumeration) {
    return fmt::format("internally tagged enum {}", enumeration);
}

std::string untagged_enum_mismatch_message(std::string_view enumeration) {
    return fmt::format("data did not match any variant of untagged enum {}", enumeration);
}

// Exact, case-sensitive match by linear scan over the table.
bool is_json_record_name(std::string_view name) noexcept {
    for (const std::string_view known : kJsonRecordNames)
        if (known == name) return true;
    return false;
}

}  // namespace corvesta
