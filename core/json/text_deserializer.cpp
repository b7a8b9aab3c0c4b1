// The text road: tokens, numbers and strings of JSON text with the
// reference deserialiser's syntax messages and positions.
//
// Positions: a fault found at a byte that was only looked at ("peeked") is
// reported just past that byte; a fault found after consuming a byte is
// reported at the current offset, which is also just past it. At the end of
// the text both are the text's length. Faults without a position of their own
// (record faults, buffered values) are positioned by `position` at the
// current offset when the enclosing container gives up.
#include "core/json/detail/text_deserializer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "core/foundations/checked.hpp"
#include "core/foundations/decimal_digits.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta::json {

// The enumerators index the message table in code_message() by their numeric value, so both lists
// must keep the same order and length. A new code inserted in the middle of one list alone would
// shift the text of each code after it.
enum class TextDeserializer::Code : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

namespace {

// Takes a plain int because the Code enum is nested in the class and is cast by error_at(). The
// value must be a valid index, since the lookup does no range check.
constexpr std::string_view code_message(int code) {
    constexpr std::array<std::string_view, 20> kMessages = {
        "EOF while parsing a list",
        "EOF while parsing an object",
        "EOF while parsing a string",
        "EOF while parsing a value",
        "expected `:`",
        "expected `,` or `]`",
        "expected `,` or `}`",
        "expected ident",
        "expected value",
        "invalid escape",
        "invalid number",
        "number out of range",
        "invalid unicode code point",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "key must be a string",
        "lone leading surrogate in hex escape",
        "trailing comma",
        "trailing characters",
        "unexpected end of hex escape",
        "recursion limit exceeded",
    };
    return kMessages[static_cast<std::size_t>(code)];
}

// Byte classes of the string scanner: 0 plain ASCII, 1 stops the scan (quote,
// backslash, control byte), 2 non-ASCII (needs UTF-8 validation).
constexpr std::array<std::uint8_t, 256> make_string_classes() {
    // The table starts out as all zeros, so a byte that neither loop nor assignment touches, such
    // as 'a' or 0x7F, counts as plain.
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}
constexpr std::array<std::uint8_t, 256> kStringClass = make_string_classes();

// The high bit of every byte of `x` that the string scanner must stop at or
// look at (quote, backslash, control byte, non-ASCII). Bits above the lowest
// one may be spurious (borrows), the lowest one is exact.
constexpr std::uint64_t special_bytes(std::uint64_t x) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // Marks a byte's high bit when that byte of `v` is zero: subtracting one from zero borrows
    // into the high bit, and `~v` drops bytes whose high bit was already set. The XORs below turn
    // a matching byte into zero. A borrow can spill upward: for the text `"#` the quote is marked
    // rightly, but '#' gives 0x01 after the XOR and is marked too.
    const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v; };
    const std::uint64_t quote = zero_byte(x ^ (kOnes * '"'));
    const std::uint64_t backslash = zero_byte(x ^ (kOnes * '\\'));
    // Subtracting 0x20 sets the high bit for bytes below 0x20. It also does so for bytes from 0xA0
    // up, which `~x` removes here and the plain `x` in the return adds back as non-ASCII.
    const std::uint64_t control = (x - kOnes * 0x20) & ~x;
    return (quote | backslash | control | x) & kHigh;
}

// Encodes one code point in one to four bytes: the lead byte carries the top bits and each
// continuation byte six more. U+20AC gives E2 82 AC. Nothing is checked here; parse_escape() must
// sort out surrogates first, and its pair arithmetic cannot exceed 0x10FFFF.
void push_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns -1 for a byte that is not a hex digit, which decode_hex_escape() tests before it shifts
// the digit in.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes an int so that the negative end-of-text result of peek() can be passed straight in and
// counts as no digit. Loops of the form `is_digit(peek())` therefore stop at the end of the text
// without a separate test.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

Value number_value(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return Value(n.u);
        case Number::Kind::I64: return Value(n.i);
        case Number::Kind::F64: return Value(n.f);
    }
    return Value();
}

// Linear search in which the first match wins. A miss is reported as names.size(), so callers must
// compare with that before they use the index.
std::size_t find_name(std::span<const std::string_view> names, std::string_view s) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return i;
    return names.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Positions and faults

JsonReadError TextDeserializer::error_at(Code code, std::size_t offset) const {
    JsonReadError e{std::string(code_message(static_cast<int>(code)))};
    return position_at(std::move(e), offset);
}

JsonReadError TextDeserializer::position_at(JsonReadError e, std::size_t offset) const {
    // A position once set is kept. Each enclosing container passes the fault through position()
    // again while it unwinds, and without this test the outermost container would overwrite the
    // innermost place.
    if (e.has_position()) return e;
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    const char* base = text_.data();
    for (std::size_t i = 0; i < offset;) {
        // Jumps from newline to newline and looks only at bytes before `offset`. A newline that is
        // the last byte consumed still counts, so the fault then lands on the next line at column
        // 0.
        const void* p = std::memchr(base + i, '\n', offset - i);
        if (p == nullptr) break;
        ++line;
        i = static_cast<std::size_t>(static_cast<const char*>(p) - base) + 1;
        line_start = i;
    }
    e.line = line;
    e.column = offset - line_start;
    return e;
}

JsonReadError TextDeserializer::peek_error(Code code) const {
    return error_at(code, index_ < text_.size() ? index_ + 1 : text_.size());
}

JsonReadError TextDeserializer::position(JsonReadError e) { return position_at(std::move(e), index_); }

// Charges one nesting level. The counter drops before the test, so a budget of N admits N - 1 open
// containers and refuses the next. Callers run this before they consume the bracket, because
// peek_error() adds one to the current offset and so points just past that bracket.
ReadStatus TextDeserializer::enter() {
    --remaining_depth_;
    if (remaining_depth_ == 0) return read_fail(peek_error(Code::RecursionLimitExceeded));
    return {};
}

// Opens a flag for a new container, meaning that no element has been read yet. The flags form a
// bit stack with 64 to a word: depth 70 is bit 6 of word 1. The OR also works over whatever an
// earlier container at this depth left behind.
void TextDeserializer::push_first() noexcept {
    const std::uint32_t d = first_depth_++;
    first_bits_[d >> 6] |= std::uint64_t{1} << (d & 63);
}
void TextDeserializer::pop_first() noexcept { --first_depth_; }
// Reads and clears the innermost flag in one step. The caller must put it back with
// restore_first() if the step did not actually get past the first element. It needs at least one
// pushed flag, or the depth would wrap below zero.
bool TextDeserializer::take_first() noexcept {
    const std::uint32_t d = first_depth_ - 1;
    const std::uint64_t bit = std::uint64_t{1} << (d & 63);
    const bool first = (first_bits_[d >> 6] & bit) != 0;
    first_bits_[d >> 6] &= ~bit;
    return first;
}
void TextDeserializer::restore_first() noexcept {
    const std::uint32_t d = first_depth_ - 1;
    first_bits_[d >> 6] |= std::uint64_t{1} << (d & 63);
}

// ---------------------------------------------------------------------------
// Literals, strings and numbers

ReadStatus TextDeserializer::parse_ident(std::string_view rest) {
    // The caller has consumed the literal's first letter, so only the rest is matched. Each byte
    // is consumed before it is compared, which puts a mismatch just past the wrong byte: "nulx"
    // fails at column 4. What follows the literal is not looked at; in "nullx" the next container
    // step or finish() meets the 'x'.
    for (const char expected : rest) {
        const int c = next();
        if (c < 0) return read_fail(error(Code::EofWhileParsingValue));
        if (c != static_cast<unsigned char>(expected)) return read_fail(error(Code::ExpectedSomeIdent));
    }
    return {};
}

ReadResult<std::uint16_t> TextDeserializer::decode_hex_escape() {
    // With fewer than four bytes left the escape counts as cut off, even if one of those bytes is
    // no hex digit. The cursor moves to the end so that the fault is reported there.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return read_fail(error(Code::EofWhileParsingString));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(static_cast<unsigned char>(text_[index_]));
        ++index_;
        if (v < 0) return read_fail(error(Code::InvalidEscape));
        // Four digits of four bits fill the 16-bit value exactly, most significant first: "00e9"
        // gives 0x00E9.
        n = static_cast<std::uint16_t>((n << 4) | v);
    }
    return n;
}

ReadStatus TextDeserializer::parse_escape(std::string& out) {
    const int c = next();
    switch (c) {
        case -1: return read_fail(error(Code::EofWhileParsingString));
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return read_fail(error(Code::InvalidEscape));
    }
    auto n = decode_hex_escape();
    if (!n) return read_fail(std::move(n).error());
    const std::uint16_t n1 = *n;
    // A trailing surrogate cannot come first. It is reported with the same message as a leading
    // one that lacks its partner.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return read_fail(error(Code::LoneLeadingSurrogateInHexEscape));
    // Outside the surrogate range the 16-bit value is already the code point.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        push_utf8(n1, out);
        return {};
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    int p = peek();
    if (p < 0) return read_fail(error(Code::EofWhileParsingString));
    // The byte is consumed before it is judged, so the fault below is reported just past it by
    // error() at the current offset.
    eat();
    if (p != '\\') return read_fail(error(Code::UnexpectedEndOfHexEscape));
    p = peek();
    if (p < 0) return read_fail(error(Code::EofWhileParsingString));
    eat();
    if (p != 'u') return read_fail(error(Code::UnexpectedEndOfHexEscape));
    auto m = decode_hex_escape();
    if (!m) return read_fail(std::move(m).error());
    const std::uint16_t n2 = *m;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return read_fail(error(Code::LoneLeadingSurrogateInHexEscape));
    // Each half gives ten bits, and 0x10000 is added on top. For D83D and DE00: 0x3D shifted left
    // by 10 is 0xF400, OR 0x200 is 0xF600, plus 0x10000 is 0x1F600.
    push_utf8(((static_cast<std::uint32_t>(n1) - 0xD800) << 10 | (static_cast<std::uint32_t>(n2) - 0xDC00)) + 0x10000,
              out);
    return {};
}

// Reads a string whose opening quote is already consumed. Without escapes the result is a view
// into the input text; with escapes it is a view of scratch_, which the next string containing an
// escape overwrites. Callers must copy the result before they parse on if they still need it.
ReadResult<std::string_view> TextDeserializer::parse_str() {
    // `start` marks the beginning of the run of bytes not yet copied to scratch_; it moves forward
    // after each escape.
    std::size_t start = index_;
    bool copied = false;
    bool non_ascii = false;
    const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    for (;;) {
        std::size_t i = index_;
        for (;;) {
            if constexpr (std::endian::native == std::endian::little) {
                // Eight bytes at a time up to the first one that is not plain
                // ASCII; the byte loop below then classifies it.
                while (size - i >= 8) {
                    std::uint64_t x;
                    std::memcpy(&x, data + i, 8);
                    const std::uint64_t m = special_bytes(x);
                    if (m != 0) {
                        // The lowest set bit belongs to the earliest byte in memory, which holds
                        // only on little-endian machines. It is the top bit of its byte, so
                        // dividing by eight gives the byte's index: bit 31 means byte 3.
                        i += static_cast<std::size_t>(std::countr_zero(m)) >> 3;
                        break;
                    }
                    i += 8;
                }
            }
            while (i < size && kStringClass[data[i]] == 0) ++i;
            // Non-ASCII bytes do not end the string. They are only noted here, and the scan
            // resumes; validation waits until the whole string is known.
            if (i < size && kStringClass[data[i]] == 2) {
                non_ascii = true;
                ++i;
                continue;
            }
            break;
        }
        index_ = i;
        if (i == size) return read_fail(error(Code::EofWhileParsingString));
        const unsigned char c = data[i];
        if (c == '"') {
            std::string_view result;
            if (!copied) {
                result = text_.substr(start, i - start);
            } else {
                // Appends the run after the last escape. For `ab\ncd` the pieces reach scratch_ as
                // "ab", the newline, then "cd".
                scratch_.append(text_.data() + start, i - start);
                result = scratch_;
            }
            ++index_;
            // The check covers the finished string and runs only if a raw non-ASCII byte was seen.
            // The closing quote is consumed by then, so the fault is positioned just past the
            // quote and not at the bad byte.
            if (non_ascii && !is_valid_utf8(result)) return read_fail(error(Code::InvalidUnicodeCodePoint));
            return result;
        }
        if (c == '\\') {
            // Clearing happens at the first escape only. A string without escapes leaves scratch_
            // alone, and later escapes in the same string must not lose what was collected.
            if (!copied) {
                scratch_.clear();
                copied = true;
            }
            // The plain run before the escape has to go in first to keep the bytes in order.
            scratch_.append(text_.data() + start, i - start);
            ++index_;
            ReadStatus st = parse_escape(scratch_);
            if (!st) return read_fail(std::move(st).error());
            start = index_;
            continue;
        }
        ++index_;
        return read_fail(error(Code::ControlCharacterWhileParsingString));
    }
}

// Scans one number and picks its kind: an integer without sign is U64, a negative one is I64 where
// it fits, and a fraction, an exponent or an integer too large for its kind gives F64. While
// scanning it collects the digits and a decimal exponent, so that short numbers convert without
// std::from_chars. For negative numbers the caller has consumed the '-'.
ReadResult<Number> TextDeserializer::parse_number(bool positive) {
    // The token starts at the '-' (already consumed) or the first digit.
    const std::size_t token_start = positive ? index_ : index_ - 1;
    const int first = next();
    if (first < 0) return read_fail(error(Code::EofWhileParsingValue));
    std::uint64_t significand = 0;
    bool overflowed = false;
    bool zero_significand = true;
    // Decimal exponent of the first significant digit, to tell overflow from
    // underflow when the conversion reports a value out of range.
    std::int64_t magnitude = 0;
    if (first == '0') {
        // A leading zero must stand alone. In "01" the '1' is only peeked at, and the fault is
        // reported at column 2.
        if (is_digit(peek())) return read_fail(peek_error(Code::InvalidNumber));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        zero_significand = false;
        // Digits are scanned on a local cursor; up to 19 digits cannot
        // overflow 64 bits, so the overflow check only runs past them.
        const char* data = text_.data();
        const std::size_t size = text_.size();
        std::size_t i = index_;
        const std::size_t safe_end = std::min(size, i + 18);
        while (i < safe_end && is_digit(data[i])) {
            significand = significand * 10 + static_cast<std::uint64_t>(data[i] - '0');
            ++i;
        }
        // From the twentieth digit on each step can overflow: 18446744073709551615 still fits, and
        // one more does not. Digits are consumed even after an overflow, because the token must be
        // read to its end and `magnitude` needs the full digit count.
        for (; i < size && is_digit(data[i]); ++i) {
            const auto digit = static_cast<std::uint64_t>(data[i] - '0');
            if (!overflowed) {
                const auto next = append_decimal_digit(significand, digit);
                if (!next) overflowed = true;
                else significand = *next;
            }
        }
        // Counts the digits after the first one, so 123 has magnitude 2, the exponent in 1.23e2.
        magnitude = static_cast<std::int64_t>(i - index_);
        index_ = i;
    } else {
        return read_fail(error(Code::InvalidNumber));
    }

    // An integer that does not fit 64 bits is not a fault; it becomes a binary64 value.
    bool is_float = overflowed;
    // All digits (integer and fraction) as one integer while it stays exact,
    // and the decimal exponent that scales it: small cases convert exactly.
    std::uint64_t mantissa = significand;
    bool mantissa_exact = !overflowed;
    std::int64_t exponent10 = 0;
    int c = peek();
    if (c == '.') {
        eat();
        std::size_t digits = 0;
        for (c = peek(); is_digit(c); c = peek()) {
            // While only zeros have been seen, each fraction digit lowers the magnitude, up to and
            // including the first nonzero one: 0.001 ends at -3. Later digits leave it unchanged.
            if (zero_significand) {
                --magnitude;
                if (c != '0') zero_significand = false;
            }
            if (mantissa_exact) {
                const auto digit = static_cast<std::uint64_t>(c - '0');
                const auto next = append_decimal_digit(mantissa, digit);
                if (!next) mantissa_exact = false;
                else mantissa = *next;
            }
            eat();
            ++digits;
        }
        // Undoes the shift made by reading the fraction into the mantissa: 1.25 becomes mantissa
        // 125 with exponent -2.
        exponent10 = -static_cast<std::int64_t>(digits);
        // At least one digit must follow the point. "1." at the end of the text is reported as an
        // early end, while "1.x" is an invalid number.
        if (digits == 0) {
            if (peek() >= 0) return read_fail(peek_error(Code::InvalidNumber));
            return read_fail(peek_error(Code::EofWhileParsingValue));
        }
        is_float = true;
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        eat();
        bool positive_exp = true;
        c = peek();
        if (c == '+') {
            eat();
        } else if (c == '-') {
            eat();
            positive_exp = false;
        }
        // The first exponent digit is mandatory and is consumed before the check, so a wrong byte
        // is reported just past itself.
        const int d = next();
        if (d < 0) return read_fail(error(Code::EofWhileParsingValue));
        if (!is_digit(d)) return read_fail(error(Code::InvalidNumber));
        std::int32_t exp = d - '0';
        for (c = peek(); is_digit(c); c = peek()) {
            eat();
            const std::optional<std::int32_t> next = append_decimal_digit<std::int32_t>(exp, c - '0');
            if (!next) {
                // The exponent does not fit 32 bits: a nonzero number with a
                // positive exponent is out of range, otherwise the value
                // underflows to a signed zero. Either way the rest of the
                // exponent is consumed first, so that an out-of-range fault
                // points past the number's last byte like every other one.
                while (is_digit(peek())) eat();
                if (!zero_significand && positive_exp) return read_fail(error(Code::NumberOutOfRange));
                Number n;
                n.kind = Number::Kind::F64;
                n.f = positive ? 0.0 : -0.0;
                return n;
            }
            exp = *next;
        }
        // The written exponent shifts both counters. The negation is done in 64 bits, like the
        // sums.
        magnitude += positive_exp ? exp : -static_cast<std::int64_t>(exp);
        exponent10 += positive_exp ? exp : -static_cast<std::int64_t>(exp);
        is_float = true;
    }

    Number n;
    if (!is_float) {
        if (positive) {
            n.kind = Number::Kind::U64;
            n.u = significand;
            return n;
        }
        // -0 and magnitudes beyond the signed range are binary64.
        if (significand != 0 && significand <= static_cast<std::uint64_t>(1) << 63) {
            // The bound is 2^63, one more than the largest positive signed value, because the
            // smallest signed value has that magnitude. That value is picked by name below, since
            // 2^63 cannot be converted to a positive int64 and then negated.
            n.kind = Number::Kind::I64;
            n.i = significand == (static_cast<std::uint64_t>(1) << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                       : -static_cast<std::int64_t>(significand);
            return n;
        }
        n.kind = Number::Kind::F64;
        // Negating after the conversion turns a zero significand into -0.0, a sign that an integer
        // could not hold.
        n.f = -static_cast<double>(significand);
        return n;
    }
    n.kind = Number::Kind::F64;
    // Exact fast path: a mantissa of at most 53 bits and a power of ten up to
    // 10^22 are both exact binary64 values, so one multiplication or division
    // rounds once and gives the correctly rounded result, as the full
    // conversion below would.
    if (mantissa_exact && mantissa <= (std::uint64_t{1} << 53) && exponent10 >= -22 && exponent10 <= 22) {
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        double value = static_cast<double>(mantissa);
        // Divides by a positive power instead of multiplying by a negative one, because 0.01 has
        // no exact binary64 form while 100 has. 1.25 is computed as 125 / 100.
        if (exponent10 < 0) value /= kPow10[-exponent10];
        else value *= kPow10[exponent10];
        n.f = positive ? value : -value;
        return n;
    }
    const char* b = text_.data() + token_start;
    const char* e = text_.data() + index_;
    double value = 0.0;
    // The token includes the '-', so the result already carries its sign and is not negated again,
    // unlike on the fast path.
    const auto r = std::from_chars(b, e, value);
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range one way or the other: overflow is a fault, underflow
        // gives a signed zero.
        if (zero_significand || magnitude < 0) value = positive ? 0.0 : -0.0;
        else return read_fail(error(Code::NumberOutOfRange));
    } else if (r.ec != std::errc() || r.ptr != e) {
        return read_fail(error(Code::InvalidNumber));
    }
    if (std::isinf(value)) return read_fail(error(Code::NumberOutOfRange));
    n.f = value;
    return n;
}

// Builds the "wrong type" fault for the value at the cursor. A scalar is parsed in full so that it
// can be described, which means a syntax fault inside it is returned instead, and the position
// falls after the scalar. Brackets are only peeked at, so for `[1]` at the start of the text the
// position is column 0.
JsonReadError TextDeserializer::peek_invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
        case 'n': {
            eat();
            ReadStatus st = parse_ident("ull");
            if (!st) return std::move(st).error();
            found = "null";
            break;
        }
        case 't': {
            eat();
            ReadStatus st = parse_ident("rue");
            if (!st) return std::move(st).error();
            found = "boolean `true`";
            break;
        }
        case 'f': {
            eat();
            ReadStatus st = parse_ident("alse");
            if (!st) return std::move(st).error();
            found = "boolean `false`";
            break;
        }
        case '-': {
            eat();
            auto n = parse_number(false);
            if (!n) return std::move(n).error();
            found = n->describe();
            break;
        }
        case '"': {
            eat();
            auto s = parse_str();
            if (!s) return std::move(s).error();
            found = errors::describe_string(*s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (is_digit(c)) {
                auto n = parse_number(true);
                if (!n) return std::move(n).error();
                found = n->describe();
                break;
            }
            return peek_error(Code::ExpectedSomeValue);
    }
    return position(errors::invalid_type(found, expected));
}

// ---------------------------------------------------------------------------
// Container steps

ReadResult<bool> TextDeserializer::has_next_element(bool& first) {
    // Moves to the next element and leaves the closing ']' unconsumed for end_seq_tokens().
    // `first` is cleared only when a first element may follow; an empty list leaves it set.
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingList));
    if (c == ']') return false;
    // No comma is expected before the first element. In "[,1]" this returns true, and it is the
    // element's own parse that rejects the comma.
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') return read_fail(peek_error(Code::ExpectedListCommaOrEnd));
    eat();
    const int d = skip_whitespace();
    // The comma is already consumed, so "[1,]" is recognised here and reported just past the ']'.
    if (d == ']') return read_fail(peek_error(Code::TrailingComma));
    if (d < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    return true;
}

// Moves to the next key and consumes its opening quote, so the caller must go straight on to
// parse_str(). A closing '}' is left for end_map_tokens().
ReadResult<bool> TextDeserializer::has_next_key(bool& first) {
    int c = skip_whitespace();
    if (c == '}') return false;
    // A comma counts as a separator only after a member. In "{,": the `first` branch is taken
    // instead, and the comma then fails as a key that is not a string.
    if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (c < 0) {
        return read_fail(peek_error(Code::EofWhileParsingObject));
    } else if (first) {
        first = false;
    } else {
        return read_fail(peek_error(Code::ExpectedObjectCommaOrEnd));
    }
    if (c == '"') {
        eat();
        return true;
    }
    if (c == '}') return read_fail(peek_error(Code::TrailingComma));
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    return read_fail(peek_error(Code::KeyMustBeAString));
}

ReadStatus TextDeserializer::object_colon() {
    const int c = skip_whitespace();
    if (c == ':') {
        eat();
        return {};
    }
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingObject));
    return read_fail(peek_error(Code::ExpectedColon));
}

// Consumes the ']' that the element steps left in place. It also runs when a reader stopped early
// or failed, so it may meet a comma or further data and must then produce a fault of its own.
ReadStatus TextDeserializer::end_seq_tokens() {
    const int c = skip_whitespace();
    if (c == ']') {
        eat();
        return {};
    }
    if (c == ',') {
        eat();
        if (skip_whitespace() == ']') return read_fail(peek_error(Code::TrailingComma));
        return read_fail(peek_error(Code::TrailingCharacters));
    }
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingList));
    return read_fail(peek_error(Code::TrailingCharacters));
}

ReadStatus TextDeserializer::end_map_tokens() {
    const int c = skip_whitespace();
    if (c == '}') {
        eat();
        return {};
    }
    // Unlike the list version this does not look past the comma: whatever follows it is reported
    // as a trailing comma.
    if (c == ',') return read_fail(peek_error(Code::TrailingComma));
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingObject));
    return read_fail(peek_error(Code::TrailingCharacters));
}

// Closes a container: the visit's fault wins over the closing tokens' fault;
// a fault without a position is positioned where the closing step left off.
static ReadStatus combine(ReadStatus visited, ReadStatus tail, TextDeserializer& d) {
    // The closing step has already moved the cursor, and that decides where a record fault lands.
    // For `{}` with a missing field the '}' is consumed first, giving column 2. In `{"a":1,"a":2}`
    // with duplicates refused, the closing step stops at the second colon, giving column 10.
    if (!visited) return read_fail(d.position(std::move(visited).error()));
    if (!tail) return read_fail(d.position(std::move(tail).error()));
    return {};
}

// ---------------------------------------------------------------------------
// Generic values

ReadResult<Value> TextDeserializer::parse_value_inner(const ParseOptions& options) {
    Value v;
    ReadStatus st = parse_into(v, options);
    if (!st) return read_fail(std::move(st).error());
    return v;
}

// Values are built in place (arrays and objects grow their members where
// they will stay), which keeps the generic parse free of value moves.
ReadStatus TextDeserializer::parse_into(Value& out, const ParseOptions& options) {
    // Writes nothing to `out` for null, so callers must hand in a freshly made Value. On a fault
    // `out` may already hold something and must not be used.
    const int c = skip_whitespace();
    switch (c) {
        case -1: return read_fail(peek_error(Code::EofWhileParsingValue));
        case 'n': {
            eat();
            return parse_ident("ull");
        }
        case 't': {
            eat();
            out = Value(true);
            return parse_ident("rue");
        }
        case 'f': {
            eat();
            out = Value(false);
            return parse_ident("alse");
        }
        case '-': {
            eat();
            auto n = parse_number(false);
            if (!n) return read_fail(std::move(n).error());
            out = number_value(*n);
            return {};
        }
        case '"': {
            eat();
            auto s = parse_str();
            if (!s) return read_fail(std::move(s).error());
            out = Value(std::string(*s));
            return {};
        }
        case '[': {
            ReadStatus st = enter();
            if (!st) return st;
            eat();
            // Elements collect in this depth's scratch list, which keeps its
            // capacity across containers, and move once into an exactly sized
            // array.
            // All levels exist before the first is used: a deeper level must
            // not move the list that an outer level is filling.
            const std::size_t level = kRecursionLimit - remaining_depth_;
            if (item_scratch_.empty()) item_scratch_.resize(kRecursionLimit + 1);
            std::vector<Value>& items = item_scratch_[level];
            // A parse that failed returns without emptying the list, so leftovers are dropped
            // before it is filled again.
            items.clear();
            bool first = true;
            ReadStatus visited;
            for (;;) {
                auto has = has_next_element(first);
                if (!has) {
                    visited = read_fail(std::move(has).error());
                    break;
                }
                if (!*has) break;
                // The slot is made first and filled through a reference. Nested arrays use the
                // lists of deeper levels, so `items` cannot grow and move the slot in the
                // meantime.
                items.emplace_back();
                visited = parse_into(items.back(), options);
                if (!visited) break;
            }
            leave();
            ReadStatus tail = end_seq_tokens();
            ReadStatus done = combine(std::move(visited), std::move(tail), *this);
            if (!done) return done;
            out = Value(Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
            // Destroys the moved-from elements but keeps the capacity for the next array at this
            // depth.
            items.clear();
            return {};
        }
        case '{': {
            ReadStatus st = enter();
            if (!st) return st;
            eat();
            // Members collect in this depth's scratch list (see arrays).
            const std::size_t level = kRecursionLimit - remaining_depth_;
            if (member_scratch_.empty()) member_scratch_.resize(kRecursionLimit + 1);
            std::vector<Member>& ms = member_scratch_[level];
            ms.clear();
            bool first = true;
            ReadStatus visited;
            const bool refuse = options.duplicates == DuplicateKeys::Refuse;
            // Made only for an object that refuses duplicates and reaches 16 members.
            std::optional<std::unordered_set<std::string>> seen_large;
            for (;;) {
                auto has = has_next_key(first);
                if (!has) {
                    visited = read_fail(std::move(has).error());
                    break;
                }
                if (!*has) break;
                // The key may be a view of scratch_. It is compared and then copied into `k`
                // before the value is parsed, since an escape in that value would overwrite it.
                auto key = parse_str();
                if (!key) {
                    visited = read_fail(std::move(key).error());
                    break;
                }
                if (refuse) {
                    // Small objects are searched directly; from 16 members on
                    // a set of the keys seen so far is kept.
                    bool dup = false;
                    if (ms.size() < 16) {
                        for (const Member& m : ms) dup = dup || m.key == *key;
                    } else {
                        // Reached when the 17th key arrives with 16 members stored. The set is
                        // seeded from those members, and from then on each accepted key is added
                        // below so that set and list stay in step.
                        if (!seen_large) {
                            seen_large.emplace();
                            for (const Member& m : ms) seen_large->insert(m.key);
                        }
                        dup = seen_large->contains(std::string(*key));
                    }
                    if (dup) {
                        // Refused before the colon or the value is read. The fault carries no
                        // position yet; combine() supplies one after the closing step.
                        visited = read_fail(errors::duplicate_field(*key));
                        break;
                    }
                    if (seen_large) seen_large->insert(std::string(*key));
                }
                std::string k(*key);
                ReadStatus colon = object_colon();
                if (!colon) {
                    visited = std::move(colon);
                    break;
                }
                ms.push_back(Member{std::move(k), Value()});
                visited = parse_into(ms.back().value, options);
                if (!visited) break;
            }
            leave();
            ReadStatus tail = end_map_tokens();
            ReadStatus done = combine(std::move(visited), std::move(tail), *this);
            if (!done) return done;
            // One move per member into an exactly sized list: in key order
            // (a repeated key keeping its last value) or in document order.
            std::vector<Member> members;
            members.reserve(ms.size());
            bool sorted = true;
            if (options.order == ObjectOrder::Sorted) {
                // One index list serves all depths, because it is filled and used up after the
                // members are parsed, with no recursion in between.
                order_scratch_.resize(ms.size());
                for (std::uint32_t i = 0; i < ms.size(); ++i) order_scratch_[i] = i;
                // Sorts indices instead of members. Equal keys fall back to document order, so
                // repeats end up side by side with the latest one last.
                std::sort(order_scratch_.begin(), order_scratch_.end(), [&](std::uint32_t a, std::uint32_t b) {
                    const int order = ms[a].key.compare(ms[b].key);
                    return order < 0 || (order == 0 && a < b);
                });
                for (std::size_t i = 0; i < order_scratch_.size(); ++i) {
                    // Skips an entry whose successor has the same key. Keys b, a, a sort to
                    // indices 1, 2, 0: index 1 is skipped, then 2 and 0 are moved out. Only
                    // entries not yet moved are compared, so both keys are still intact.
                    if (i + 1 < order_scratch_.size() && ms[order_scratch_[i + 1]].key == ms[order_scratch_[i]].key)
                        continue;
                    members.push_back(std::move(ms[order_scratch_[i]]));
                }
            } else {
                for (Member& m : ms) {
                    // The flag holds only for strictly ascending keys, so a repeated key clears it
                    // too. The previous key is read from `members`, because its source has been
                    // moved from.
                    if (!members.empty() && !(members.back().key < m.key)) sorted = false;
                    members.push_back(std::move(m));
                }
            }
            ms.clear();
            out = Value(Object(std::move(members), sorted));
            return {};
        }
        default:
            if (is_digit(c)) {
                auto n = parse_number(true);
                if (!n) return read_fail(std::move(n).error());
                out = number_value(*n);
                return {};
            }
            return read_fail(peek_error(Code::ExpectedSomeValue));
    }
}

ReadResult<Value> TextDeserializer::parse_any(ParseOptions options) { return parse_value_inner(options); }

// Must follow the top-level value: anything but whitespace after it is a fault, so "1 2" is
// refused at column 3.
ReadStatus TextDeserializer::finish() {
    if (skip_whitespace() >= 0) return read_fail(peek_error(Code::TrailingCharacters));
    return {};
}

// ---------------------------------------------------------------------------
// Deserializer operations

ReadResult<Number> TextDeserializer::number(std::string_view expected) {
    // Only whitespace is skipped before the type is judged, so a value of another type is still
    // unread when peek_invalid_type() describes it.
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    if (c == '-') {
        eat();
        return parse_number(false);
    }
    if (is_digit(c)) return parse_number(true);
    return read_fail(peek_invalid_type(expected));
}

ReadResult<bool> TextDeserializer::boolean(std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    if (c == 't' || c == 'f') {
        eat();
        ReadStatus st = parse_ident(c == 't' ? "rue" : "alse");
        if (!st) return read_fail(std::move(st).error());
        return c == 't';
    }
    return read_fail(peek_invalid_type(expected));
}

// Returns the view from parse_str() with the same lifetime: a later string with an escape may
// overwrite it.
ReadResult<std::string_view> TextDeserializer::string(std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    if (c == '"') {
        eat();
        return parse_str();
    }
    return read_fail(peek_invalid_type(expected));
}

ReadResult<bool> TextDeserializer::null_next() {
    // Any other byte, and the end of the text, give false with only whitespace consumed. The value
    // read that follows then reports its own fault.
    if (skip_whitespace() != 'n') return false;
    eat();
    ReadStatus st = parse_ident("ull");
    if (!st) return read_fail(std::move(st).error());
    return true;
}

ReadStatus TextDeserializer::unit(std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    if (c == 'n') {
        eat();
        return parse_ident("ull");
    }
    return read_fail(peek_invalid_type(expected));
}

// The order matters: the type is checked first, then the depth is charged while the bracket is
// still unread, and only a container that really opened gets a `first` flag. Each success must be
// closed by end_seq(), which undoes the depth and the flag.
ReadStatus TextDeserializer::begin_seq(std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    if (c != '[') return read_fail(peek_invalid_type(expected));
    ReadStatus st = enter();
    if (!st) return st;
    eat();
    push_first();
    return {};
}

ReadResult<bool> TextDeserializer::seq_next() {
    bool first = take_first();
    auto r = has_next_element(first);
    // The flag is put back if the step did not use it up, as for an empty list, so asking again
    // gives the same answer.
    if (first) restore_first();
    return r;
}

// Has to be called after a failed visit as well: it restores the depth and the flag stack, and it
// gives the visit's fault a position if it has none.
ReadStatus TextDeserializer::end_seq(ReadStatus visited, std::size_t) {
    leave();
    pop_first();
    ReadStatus tail = end_seq_tokens();
    return combine(std::move(visited), std::move(tail), *this);
}

ReadStatus TextDeserializer::begin_map(std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    if (c != '{') return read_fail(peek_invalid_type(expected));
    ReadStatus st = enter();
    if (!st) return st;
    eat();
    push_first();
    return {};
}

// Accepts a record written either as a list or as an object. The returned form tells the caller
// which steps to use next; both share the same flag stack, so the opening is identical.
ReadResult<StructForm> TextDeserializer::begin_struct(std::string_view expected) {
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    if (c != '[' && c != '{') return read_fail(peek_invalid_type(expected));
    ReadStatus st = enter();
    if (!st) return read_fail(std::move(st).error());
    eat();
    push_first();
    return c == '[' ? StructForm::Array : StructForm::Object;
}

ReadResult<std::optional<std::string_view>> TextDeserializer::next_key() {
    bool first = take_first();
    auto has = has_next_key(first);
    // Put back only when has_next_key() left it set, as at the '}' of an empty object.
    if (first) restore_first();
    if (!has) return read_fail(std::move(has).error());
    // An empty optional means the object has ended, with its '}' still to be consumed by
    // end_map(). An empty key is different: it comes back as a present, zero-length view.
    if (!*has) return std::optional<std::string_view>();
    auto key = parse_str();
    if (!key) return read_fail(std::move(key).error());
    return std::optional<std::string_view>(*key);
}

// Must run between next_key() and the read of the value, since next_key() stops right after the
// key's closing quote.
ReadStatus TextDeserializer::before_value() { return object_colon(); }

ReadStatus TextDeserializer::end_map(ReadStatus visited) {
    leave();
    pop_first();
    ReadStatus tail = end_map_tokens();
    return combine(std::move(visited), std::move(tail), *this);
}

ReadStatus TextDeserializer::skip_value() {
    // A skipped value is parsed in full and thrown away, so syntax faults and the depth limit
    // still apply inside it. Duplicate keys in it are accepted.
    auto v = parse_value_inner(ParseOptions{ObjectOrder::Document, DuplicateKeys::Keep});
    if (!v) return read_fail(std::move(v).error());
    return {};
}

ReadResult<Value> TextDeserializer::buffer_value(ParseOptions options) { return parse_value_inner(options); }

// Accepts a variant without data in two spellings, "Name" or {"Name":null}, and returns its index
// in spec.names.
ReadResult<std::size_t> TextDeserializer::unit_enum(const EnumSpec& spec) {
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    if (c == '"') {
        eat();
        auto s = parse_str();
        if (!s) return read_fail(std::move(s).error());
        const std::size_t i = find_name(spec.names, *s);
        // The string is consumed by now, so an unknown name is positioned just past its closing
        // quote.
        if (i == spec.names.size()) return read_fail(position(errors::unknown_variant(*s, spec.names)));
        return i;
    }
    if (c != '{') return read_fail(peek_error(Code::ExpectedSomeValue));
    ReadStatus st = enter();
    if (!st) return read_fail(std::move(st).error());
    eat();
    // The variant's name, the only key.
    const int k = skip_whitespace();
    if (k < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
    if (k == '}') return read_fail(peek_error(Code::ExpectedSomeValue));
    if (k != '"') return read_fail(peek_error(Code::KeyMustBeAString));
    eat();
    auto s = parse_str();
    if (!s) return read_fail(std::move(s).error());
    const std::size_t i = find_name(spec.names, *s);
    if (i == spec.names.size()) return read_fail(position(errors::unknown_variant(*s, spec.names)));
    st = object_colon();
    if (!st) return read_fail(std::move(st).error());
    // The variant carries no data, so null is the only value allowed after its name.
    st = unit("unit");
    if (!st) return read_fail(std::move(st).error());
    leave();
    const int e = skip_whitespace();
    if (e == '}') {
        eat();
        return i;
    }
    // After the null only the closing brace may follow; a second member is refused at its comma.
    if (e < 0) return read_fail(error(Code::EofWhileParsingObject));
    // Positioned past the offending byte, as every syntax fault is.
    return read_fail(peek_error(Code::ExpectedSomeValue));
}

// Reads a record whose variant is named by a tag. In an object the tag may stand anywhere, and the
// other members are buffered in document order; in a list the first element is the tag and the
// rest are buffered. The caller gets the variant's index and the buffered content without the tag.
ReadResult<TaggedContent> TextDeserializer::tagged(const TaggedSpec& spec) {
    const int c = skip_whitespace();
    if (c < 0) return read_fail(peek_error(Code::EofWhileParsingValue));

    // The tag's value is a variant identifier: a string naming a variant.
    auto read_identifier = [&]() -> ReadResult<std::size_t> {
        const int t = skip_whitespace();
        if (t < 0) return read_fail(peek_error(Code::EofWhileParsingValue));
        if (t != '"') return read_fail(peek_invalid_type("variant identifier"));
        eat();
        auto s = parse_str();
        if (!s) return read_fail(std::move(s).error());
        const std::size_t i = find_name(spec.names, *s);
        if (i == spec.names.size()) return read_fail(position(errors::unknown_variant(*s, spec.names)));
        return i;
    };
    const ParseOptions content_options{ObjectOrder::Document, DuplicateKeys::Keep};

    if (c == '{') {
        ReadStatus st = enter();
        if (!st) return read_fail(std::move(st).error());
        eat();
        TaggedContent out;
        Object members;
        std::optional<std::size_t> tag;
        bool first = true;
        ReadStatus visited;
        for (;;) {
            auto has = has_next_key(first);
            if (!has) {
                visited = read_fail(std::move(has).error());
                break;
            }
            if (!*has) break;
            auto key = parse_str();
            if (!key) {
                visited = read_fail(std::move(key).error());
                break;
            }
            if (*key == spec.tag_key) {
                // Repeating the tag is always a fault, whereas other repeated keys are kept in the
                // buffered content.
                if (tag) {
                    visited = read_fail(errors::duplicate_field(spec.tag_key));
                    break;
                }
                ReadStatus colon = object_colon();
                if (!colon) {
                    visited = std::move(colon);
                    break;
                }
                auto id = read_identifier();
                if (!id) {
                    visited = read_fail(std::move(id).error());
                    break;
                }
                tag = *id;
                continue;
            }
            // Copied because parsing the value may overwrite the scratch buffer that the key can
            // point into.
            std::string k(*key);
            ReadStatus colon = object_colon();
            if (!colon) {
                visited = std::move(colon);
                break;
            }
            auto v = parse_value_inner(content_options);
            if (!v) {
                visited = read_fail(std::move(v).error());
                break;
            }
            members.push_back(std::move(k), std::move(*v));
        }
        // Only a visit that went well can be missing its tag; an earlier fault must not be
        // replaced.
        if (visited && !tag) visited = read_fail(errors::missing_field(spec.tag_key));
        leave();
        ReadStatus tail = end_map_tokens();
        ReadStatus done = combine(std::move(visited), std::move(tail), *this);
        if (!done) return read_fail(std::move(done).error());
        // The tag is present here: without one, `visited` holds a fault and the function has
        // returned.
        out.variant = *tag;
        out.content = Value(std::move(members));
        return out;
    }
    if (c == '[') {
        ReadStatus st = enter();
        if (!st) return read_fail(std::move(st).error());
        eat();
        TaggedContent out;
        Array rest;
        bool first = true;
        ReadStatus visited;
        auto has = has_next_element(first);
        if (!has) {
            visited = read_fail(std::move(has).error());
        } else if (!*has) {
            visited = read_fail(errors::missing_field(spec.tag_key));
        } else {
            auto id = read_identifier();
            if (!id) {
                visited = read_fail(std::move(id).error());
            } else {
                out.variant = *id;
                for (;;) {
                    // `first` was cleared when the tag was read, so a comma is now required before
                    // each further element.
                    auto more = has_next_element(first);
                    if (!more) {
                        visited = read_fail(std::move(more).error());
                        break;
                    }
                    if (!*more) break;
                    auto v = parse_value_inner(content_options);
                    if (!v) {
                        visited = read_fail(std::move(v).error());
                        break;
                    }
                    rest.push_back(std::move(*v));
                }
            }
        }
        leave();
        ReadStatus tail = end_seq_tokens();
        ReadStatus done = combine(std::move(visited), std::move(tail), *this);
        if (!done) return read_fail(std::move(done).error());
        out.content = Value(std::move(rest));
        return out;
    }
    // Any other value is read whole and refused as the wrong type.
    if (c == 'n' || c == 't' || c == 'f' || c == '-' || c == '"' || is_digit(c)) {
        // Parsing first means that a syntax fault in the value takes precedence over the type
        // fault, which is positioned after the value.
        auto v = parse_value_inner(content_options);
        if (!v) return read_fail(std::move(v).error());
        return read_fail(position(errors::invalid_type(describe_value(*v), spec.expected)));
    }
    return read_fail(peek_error(Code::ExpectedSomeValue));
}

// ---------------------------------------------------------------------------

ReadResult<Value> parse_value_detailed(std::string_view text, ParseOptions options) {
    // Parses exactly one value and then insists on the end of the text. Strings and keys are
    // copied into the result while parsing, so it does not point into `text` or the local
    // deserialiser.
    TextDeserializer d(text);
    auto v = d.parse_any(options);
    if (!v) return v;
    ReadStatus st = d.finish();
    if (!st) return read_fail(std::move(st).error());
    return v;
}

Result<Value> parse_value(std::string_view text, ParseOptions options) {
    return to_result(parse_value_detailed(text, options));
}

Result<Value> parse_value(std::span<const std::uint8_t> bytes, ParseOptions options) {
    // Views the bytes as characters without copying them. Invalid UTF-8 is caught by the parser,
    // inside strings by validation and elsewhere as an unexpected byte.
    return parse_value(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

}  // namespace corvesta::json
