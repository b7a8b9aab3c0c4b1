// The two readers of Symbolica instruction programs (JSON and the listing)
// and the written forms of the instruction dump.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/json/deserializer.hpp"
#include "core/json/json.hpp"
#include "jit/compiler/symbolica.hpp"

namespace corvesta::jit {

namespace {

// The position of each name is the numeric value of its SlotKind: debug_form indexes this table by
// kind and json_slot casts a table position back to SlotKind. Reordering or inserting an entry
// without the same change to the enum would silently turn one kind into another.
constexpr std::array<std::string_view, 6> kSlotKindNames = {"Param", "Const", "Temp", "Out", "Static", "Arg"};
// Used only to list the accepted variants when json_instruction meets an unknown name. The choice
// of instruction is made by the chain of comparisons there, so a new instruction has to be added
// in both places.
constexpr std::array<std::string_view, 11> kInstructionNames = {
    "Add", "Mul", "Pow", "Powf", "Fun", "ExternalFun", "Assign", "IfElse", "Goto", "Label", "Join"};

// Shared by json_slot and ListingReader::slot, so both readers report an oversized index with the
// same text.
CorvestaError slot_index_error(std::uint64_t index) {
    return CorvestaError::serialization(fmt::format("slot index {} out of range (at most {})", index, kMaxSlotIndex));
}

// Decimal text of a signed 128-bit integer. Digits are collected from the lowest up, the sign is
// pushed last, and the string is returned reversed: -42 is gathered as "24-" and comes back as
// "-42".
std::string int128_text(__int128 v) {
    // The digit loop produces nothing for zero, so zero needs its own answer.
    if (v == 0) return "0";
    const bool negative = v < 0;
    // Negating the smallest value, -2^127, would overflow. Adding 1 first gives -(2^127 - 1),
    // whose negation fits, and the missing 1 is added back in unsigned arithmetic to reach 2^127.
    unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string digits;
    while (u != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    if (negative) digits.push_back('-');
    return {digits.rbegin(), digits.rend()};
}

}  // namespace

// A count of n covers the indices 0 to n - 1, so the largest accepted count is one more than the
// largest index. Zero is accepted.
Status check_declared_parameter_count(std::uint64_t count) {
    if (count > kMaxParameterIndex + 1)
        return fail_invalid_argument(
            fmt::format("declared parameter count {} out of range (at most {})", count, kMaxParameterIndex + 1));
    return {};
}

// Gives the kind and index in the form "Temp(3)", with the same kind names as the JSON variants.
// The kind indexes the name table with no range check, so it must be a valid SlotKind.
std::string debug_form(const Slot& s) {
    return fmt::format("{}({})", kSlotKindNames[static_cast<std::size_t>(s.kind)], s.index);
}

// A real constant holds its value in words[0]. A complex one holds numerator and denominator of
// the real part, then of the imaginary part, and is divided only here: words {1, 2, 3, 4} give
// (0.5, 0.75).
std::pair<double, double> SymbolicaConstant::value() const {
    if (!complex) return {words[0], 0.0};
    return {words[0] / words[1], words[2] / words[3]};
}

// Compares the stored bits, not the numeric values. A NaN therefore equals a NaN with the same
// bits, 0.0 differs from -0.0, and the complex fractions 1/2 and 2/4 differ although value() gives
// the same result for both. All four words count, even for real constants.
bool operator==(const SymbolicaConstant& a, const SymbolicaConstant& b) {
    if (a.complex != b.complex) return false;
    for (int i = 0; i < 4; ++i)
        if (std::bit_cast<std::uint64_t>(a.words[i]) != std::bit_cast<std::uint64_t>(b.words[i])) return false;
    return true;
}

// --- JSON ------------------------------------------------------------------------

namespace {

using json::Value;
namespace errors = json::errors;

// Turns the JSON library's error into the serialization error that the readers here return.
CorvestaError json_error(const json::JsonReadError& e) { return CorvestaError::serialization(e.to_string()); }

// An integer held as i64 has the right type but a value that does not fit, so it is reported as an
// invalid value. Anything else, such as a string, is reported as an invalid type.
Result<std::uint64_t> json_u64(const Value& v) {
    if (const std::uint64_t* u = v.as_u64()) return *u;
    if (v.as_i64() != nullptr) return fail(json_error(errors::invalid_value(json::describe_value(v), "u64")));
    return fail(json_error(errors::invalid_type(json::describe_value(v), "u64")));
}

// The JSON value may hold an integer in either signed or unsigned form, so both are tried.
Result<std::int64_t> json_i64(const Value& v) {
    if (const std::int64_t* i = v.as_i64()) return *i;
    if (const std::uint64_t* u = v.as_u64()) {
        // The bound is checked before the cast: 9223372036854775807 passes, while
        // 9223372036854775808 is reported as an invalid value.
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
        return fail(json_error(errors::invalid_value(json::describe_value(v), "i64")));
    }
    return fail(json_error(errors::invalid_type(json::describe_value(v), "i64")));
}

Result<bool> json_bool(const Value& v) {
    if (const bool* b = v.as_bool()) return *b;
    return fail(json_error(errors::invalid_type(json::describe_value(v), "a boolean")));
}

Result<std::string> json_string(const Value& v) {
    if (const std::string* s = v.as_string()) return *s;
    return fail(json_error(errors::invalid_type(json::describe_value(v), "a string")));
}

// A slot is an object with exactly one member, whose key is the kind and whose value is the index,
// for example {"Temp": 3}. All six kinds are accepted here, whereas the listing knows just param,
// const, temp and out.
Result<Slot> json_slot(const Value& v) {
    const json::Object* o = v.as_object();
    if (o == nullptr || o->size() != 1)
        return fail(json_error(errors::invalid_type(json::describe_value(v), "enum Symbol")));
    const json::Member& m = o->members()[0];
    for (std::size_t k = 0; k < kSlotKindNames.size(); ++k)
        if (kSlotKindNames[k] == m.key) {
            const std::uint64_t index = CORVESTA_TRY(json_u64(m.value));
            // The same upper limit is applied in the listing reader, so an accepted index does not
            // depend on the input format.
            if (index > kMaxSlotIndex) return fail(slot_index_error(index));
            return Slot{static_cast<SlotKind>(k), index};
        }
    return fail(json_error(errors::unknown_variant(m.key, kSlotKindNames)));
}

// Stops at the first bad element and returns its error. An empty array is valid and gives no
// slots, unlike ListingReader::slots, which needs at least one.
Result<std::vector<Slot>> json_slots(const Value& v) {
    const json::Array* a = v.as_array();
    if (a == nullptr) return fail(json_error(errors::invalid_type(json::describe_value(v), "a sequence")));
    std::vector<Slot> out;
    out.reserve(a->size());
    for (const Value& e : *a) out.push_back(CORVESTA_TRY(json_slot(e)));
    return out;
}

// Checks that an instruction body is an array of exactly n elements. Callers index the result up
// to n - 1 without further checks, so n must match what they read. The pointer refers into v and
// is valid only as long as v is.
Result<const json::Array*> json_fields(const Value& v, std::string_view variant, std::size_t n) {
    const json::Array* a = v.as_array();
    const std::string expected =
        fmt::format("tuple variant Instruction::{} with {} element{}", variant, n, n == 1 ? "" : "s");
    if (a == nullptr) return fail(json_error(errors::invalid_type(json::describe_value(v), expected)));
    if (a->size() != n) return fail(json_error(errors::invalid_length(a->size(), expected)));
    return a;
}

// An instruction is an object with one member, for example {"Goto": 5} or {"Assign": [{"Temp": 1},
// {"Param": 0}]}. The key picks the variant and the array elements are taken by position. Braced
// initialisers are evaluated from left to right, so with several bad fields the first one is
// reported.
Result<SymbolicaInstruction> json_instruction(const Value& v) {
    const json::Object* o = v.as_object();
    if (o == nullptr || o->size() != 1)
        return fail(json_error(errors::invalid_type(json::describe_value(v), "enum Instruction")));
    const std::string& name = o->members()[0].key;
    const Value& body = o->members()[0].value;
    // Add and Mul have the same layout: destination, operand list, count. They are read by common
    // code and part only when the result is built.
    if (name == "Add" || name == "Mul") {
        const json::Array& f = *CORVESTA_TRY(json_fields(body, name, 3));
        const Slot dst = CORVESTA_TRY(json_slot(f[0]));
        std::vector<Slot> args = CORVESTA_TRY(json_slots(f[1]));
        const std::uint64_t n = CORVESTA_TRY(json_u64(f[2]));
        if (name == "Add") return sym::Add{dst, std::move(args), n};
        return sym::Mul{dst, std::move(args), n};
    }
    if (name == "Pow") {
        const json::Array& f = *CORVESTA_TRY(json_fields(body, name, 4));
        // The exponent of Pow is a signed integer literal, while Powf below takes its exponent
        // from a slot.
        return sym::Pow{CORVESTA_TRY(json_slot(f[0])), CORVESTA_TRY(json_slot(f[1])), CORVESTA_TRY(json_i64(f[2])),
                        CORVESTA_TRY(json_bool(f[3]))};
    }
    if (name == "Powf") {
        const json::Array& f = *CORVESTA_TRY(json_fields(body, name, 4));
        return sym::Powf{CORVESTA_TRY(json_slot(f[0])), CORVESTA_TRY(json_slot(f[1])), CORVESTA_TRY(json_slot(f[2])),
                         CORVESTA_TRY(json_bool(f[3]))};
    }
    if (name == "Fun") {
        const json::Array& f = *CORVESTA_TRY(json_fields(body, name, 4));
        // The function name is stored exactly as given. The listing reader, in contrast, adds a
        // prefix to most names it reads for this instruction.
        return sym::Fun{CORVESTA_TRY(json_slot(f[0])), CORVESTA_TRY(json_string(f[1])), CORVESTA_TRY(json_slots(f[2])),
                        CORVESTA_TRY(json_bool(f[3]))};
    }
    if (name == "ExternalFun") {
        const json::Array& f = *CORVESTA_TRY(json_fields(body, name, 3));
        return sym::ExternalFun{CORVESTA_TRY(json_slot(f[0])), CORVESTA_TRY(json_string(f[1])),
                                CORVESTA_TRY(json_slots(f[2]))};
    }
    if (name == "Assign") {
        const json::Array& f = *CORVESTA_TRY(json_fields(body, name, 2));
        return sym::Assign{CORVESTA_TRY(json_slot(f[0])), CORVESTA_TRY(json_slot(f[1]))};
    }
    if (name == "IfElse") {
        const json::Array& f = *CORVESTA_TRY(json_fields(body, name, 2));
        return sym::IfElse{CORVESTA_TRY(json_slot(f[0])), CORVESTA_TRY(json_u64(f[1]))};
    }
    // Goto and Label carry a single number directly as the body, not wrapped in an array, so
    // json_fields is not used for them.
    if (name == "Goto") return sym::Goto{CORVESTA_TRY(json_u64(body))};
    if (name == "Label") return sym::Label{CORVESTA_TRY(json_u64(body))};
    if (name == "Join") {
        const json::Array& f = *CORVESTA_TRY(json_fields(body, name, 4));
        return sym::Join{CORVESTA_TRY(json_slot(f[0])), CORVESTA_TRY(json_slot(f[1])), CORVESTA_TRY(json_slot(f[2])),
                         CORVESTA_TRY(json_slot(f[3]))};
    }
    return fail(json_error(errors::unknown_variant(name, kInstructionNames)));
}

// A Rational component {"Single": number}.
std::optional<double> json_component(const Value& v) {
    // A mismatch gives nullopt instead of an error, here and in the two helpers below, because
    // json_constant still has another form to try.
    const json::Object* o = v.as_object();
    if (o == nullptr || o->size() != 1 || o->members()[0].key != "Single") return std::nullopt;
    double d = 0.0;
    if (!o->members()[0].value.to_f64(d)) return std::nullopt;
    return d;
}

// A pair given as [a, b] or as an object with the two keys (others ignored).
std::optional<std::pair<const Value*, const Value*>> json_pair(const Value& v, std::string_view first,
                                                               std::string_view second) {
    // The returned pointers refer into v, so v must outlive them. An array has to hold exactly two
    // elements, while an object may carry extra keys.
    if (const json::Array* a = v.as_array()) {
        if (a->size() != 2) return std::nullopt;
        return std::pair{&(*a)[0], &(*a)[1]};
    }
    if (const json::Object* o = v.as_object()) {
        const Value* x = o->find(first);
        const Value* y = o->find(second);
        // Both keys are required; one of them alone does not make a pair.
        if (x == nullptr || y == nullptr) return std::nullopt;
        return std::pair{x, y};
    }
    return std::nullopt;
}

// A fraction is a numerator and a denominator component, kept apart and not divided, so that
// SymbolicaConstant can store both words as they were given.
std::optional<std::pair<double, double>> json_rational(const Value& v) {
    const auto p = json_pair(v, "numerator", "denominator");
    if (!p) return std::nullopt;
    const auto n = json_component(*p->first);
    const auto d = json_component(*p->second);
    if (!n || !d) return std::nullopt;
    return std::pair{*n, *d};
}

// Tries the complex form first, then a plain number. For example [[{"Single": 1}, {"Single": 2}],
// [{"Single": 3}, {"Single": 4}]] becomes the words {1, 2, 3, 4}. The result is complex even when
// its imaginary part is zero, whereas the listing reader makes such a constant real.
Result<SymbolicaConstant> json_constant(const Value& v) {
    if (const auto p = json_pair(v, "re", "im")) {
        const auto re = json_rational(*p->first);
        const auto im = json_rational(*p->second);
        // If either half is malformed, control falls through to the number test, and the input
        // ends in the general error below.
        if (re && im) return SymbolicaConstant{true, {re->first, re->second, im->first, im->second}};
    }
    double d = 0.0;
    if (v.is_number() && v.to_f64(d)) return SymbolicaConstant::real(d);
    return fail_serialization("data did not match any variant of untagged enum ConstType");
}

}  // namespace

// Expects a three-element array of instructions, count and constants, and converts them in that
// order, so the first fault in that order is the one returned. An empty instruction array is
// accepted. Slots are not compared with the count or with the number of constants here.
Result<SymbolicaModel> read_symbolica_json(std::string_view text) {
    auto parsed = json::parse_value_detailed(text, json::kStrictDocumentOrder);
    if (!parsed) return fail(json_error(parsed.error()));
    const json::Array* top = parsed->as_array();
    constexpr std::string_view kExpected = "tuple struct SymbolicaModel with 3 elements";
    if (top == nullptr) return fail(json_error(errors::invalid_type(json::describe_value(*parsed), kExpected)));
    if (top->size() != 3) return fail(json_error(errors::invalid_length(top->size(), kExpected)));
    SymbolicaModel model;
    // The array pointers refer into parsed, which has to stay alive until the model is built.
    const json::Array* instructions = (*top)[0].as_array();
    if (instructions == nullptr)
        return fail(json_error(errors::invalid_type(json::describe_value((*top)[0]), "a sequence")));
    model.instructions.reserve(instructions->size());
    for (const Value& i : *instructions) model.instructions.push_back(CORVESTA_TRY(json_instruction(i)));
    model.count = CORVESTA_TRY(json_u64((*top)[1]));
    const json::Array* constants = (*top)[2].as_array();
    if (constants == nullptr)
        return fail(json_error(errors::invalid_type(json::describe_value((*top)[2]), "a sequence")));
    model.constants.reserve(constants->size());
    for (const Value& c : *constants) model.constants.push_back(CORVESTA_TRY(json_constant(c)));
    return model;
}

// --- listing ---------------------------------------------------------------------

namespace {

enum class TokenKind : std::uint8_t {
    LeftParen,
    RightParen,
    LeftBracket,
    RightBracket,
    Comma,
    Ident,
    Number,
    Imaginary,
    True,
    False
};

// These names appear in the "cannot find ..." messages of ListingReader::expect.
constexpr std::string_view token_name(TokenKind k) {
    switch (k) {
        case TokenKind::LeftParen: return "LeftParen";
        case TokenKind::RightParen: return "RightParen";
        case TokenKind::LeftBracket: return "LeftBracket";
        case TokenKind::RightBracket: return "RightBracket";
        case TokenKind::Comma: return "Comma";
        case TokenKind::Ident: return "Ident";
        case TokenKind::Number: return "Number";
        case TokenKind::Imaginary: return "Imaginary";
        case TokenKind::True: return "True";
        case TokenKind::False: return "False";
    }
    // Reached only for a value outside the enumerators, since each of them returns from the
    // switch.
    return "";
}

// The text is filled for identifiers and the two integers for Number and Imaginary. The default
// denominator of 1 matters: integer() uses it to tell a whole number from a fraction.
struct Token {
    TokenKind kind = TokenKind::Comma;
    std::string text;
    __int128 numerator = 0;
    __int128 denominator = 1;
};

// The reader compares raw bytes with this constant, while written_form(double, double) spells the
// character in its string literals. Those literals must be encoded as UTF-8 for the two to agree.
constexpr std::string_view kImaginaryUnit = "\xF0\x9D\x91\x96";  // 𝑖, U+1D456

// A recursive descent parser over text_ with one cursor, pos_, shared by all its methods. Each
// parsing method starts at the cursor and leaves it after what it has consumed. Nothing is ever
// backed out: an error ends the whole read, and where a choice depends on what follows, peek()
// looks at the next byte without consuming it. The text is only viewed, so it must outlive the
// reader.
class ListingReader {
public:
    explicit ListingReader(std::string_view text) : text_(text) {}

    // Reads "([instruction, ...], count, [constant, ...])". Reading ends at the closing
    // parenthesis, so what follows it, such as the newline that written_dump appends, is not
    // looked at.
    Result<SymbolicaModel> program() {
        SymbolicaModel model;
        CORVESTA_TRY(expect(TokenKind::LeftParen));
        CORVESTA_TRY(expect(TokenKind::LeftBracket));
        for (;;) {
            // An instruction is read before any ] is looked for, so the instruction list needs at
            // least one entry and may not end in a comma.
            model.instructions.push_back(CORVESTA_TRY(instruction()));
            const auto t = CORVESTA_TRY(token());
            if (t && t->kind == TokenKind::Comma) continue;
            if (t && t->kind == TokenKind::RightBracket) break;
            return fail_serialization("expects , or ]");
        }
        CORVESTA_TRY(expect(TokenKind::Comma));
        model.count = CORVESTA_TRY(unsigned_integer());
        CORVESTA_TRY(expect(TokenKind::Comma));
        CORVESTA_TRY(expect(TokenKind::LeftBracket));
        for (;;) {
            // Looking for ] before each constant allows an empty list. It also allows a comma
            // after the last constant, since the loop comes back here after every comma.
            if (CORVESTA_TRY(peek()) == ']') {
                pos_ += 1;
                break;
            }
            model.constants.push_back(CORVESTA_TRY(constant()));
            const auto t = CORVESTA_TRY(token());
            if (t && t->kind == TokenKind::Comma) continue;
            if (t && t->kind == TokenKind::RightBracket) break;
            return fail_serialization("expects , or ]");
        }
        CORVESTA_TRY(expect(TokenKind::RightParen));
        return model;
    }

private:
    // The code point at the position and its length (invalid UTF-8 counts as
    // one non-space character).
    std::pair<std::uint32_t, std::size_t> code_point(std::size_t at) const {
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(text_[i]); };
        const std::uint8_t c = b(at);
        if (c < 0x80) return {c, 1};
        // The lead byte gives the length of the sequence. A stray continuation byte, 0x80 to 0xBF,
        // gets length 1 and is replaced below, as is a sequence cut off by the end of the text.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len == 1 || at + len > text_.size()) return {0xFFFD, 1};
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For the bytes C2 85, C2 leaves 2, and (2 << 6) | 5 gives 0x85, which
        // is_space accepts.
        std::uint32_t cp = c & (0x3F >> (len - 1));
        for (std::size_t i = 1; i < len; ++i) {
            // Reporting length 1 makes the caller step over the lead byte alone and decode again
            // from the next byte.
            if ((b(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
            cp = (cp << 6) | (b(at + i) & 0x3F);
        }
        return {cp, len};
    }
    // These are the code points with the Unicode White_Space property. The zero-width space U+200B
    // is not one of them.
    static bool is_space(std::uint32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    }
    void skip_space() {
        while (pos_ < text_.size()) {
            // The cast matters where char is signed: without it, bytes from 0x80 up would be
            // negative and take the ASCII branch.
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c < 0x80) {
                if (c != ' ' && (c < 0x09 || c > 0x0D)) return;
                ++pos_;
                continue;
            }
            const auto [cp, len] = code_point(pos_);
            if (!is_space(cp)) return;
            pos_ += len;
        }
    }
    // The next byte after white space; the end of the text is an error here.
    Result<char> peek() {
        // The cursor moves past the white space even though the byte returned is not consumed, so
        // a caller may step over that byte with a plain ++pos_.
        skip_space();
        if (pos_ >= text_.size()) return fail_serialization("unexpected EOF");
        return text_[pos_];
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // Accumulates decimal digits from the cursor. Because peek() skips white space, digits may be
    // spread out: "1 000" reads as 1000. The largest result is 2^127 - 1.
    Result<__int128> digits() {
        __int128 v = 0;
        while (pos_ < text_.size()) {
            const char c = CORVESTA_TRY(peek());
            if (!is_digit(c)) break;
            // Refuse what an i128 cannot hold rather than wrap around.
            const auto next = checked_mul_add(v, __int128{10}, __int128{c - '0'});
            if (!next) return fail_serialization(fmt::format("number out of range at {}", pos_));
            v = *next;
            ++pos_;
        }
        return v;
    }

    // The next token, or nothing when none starts here.
    Result<std::optional<Token>> token() {
        // At the end of the text this method returns no token, while peek() returns an error.
        // Callers have to handle both.
        skip_space();
        if (pos_ >= text_.size()) return std::optional<Token>{};
        const char c = text_[pos_];
        Token t;
        switch (c) {
            case '(':
                ++pos_;
                t.kind = TokenKind::LeftParen;
                return std::optional<Token>{std::move(t)};
            case ')':
                ++pos_;
                t.kind = TokenKind::RightParen;
                return std::optional<Token>{std::move(t)};
            case '[':
                ++pos_;
                t.kind = TokenKind::LeftBracket;
                return std::optional<Token>{std::move(t)};
            case ']':
                ++pos_;
                t.kind = TokenKind::RightBracket;
                return std::optional<Token>{std::move(t)};
            case ',':
                ++pos_;
                t.kind = TokenKind::Comma;
                return std::optional<Token>{std::move(t)};
            default: break;
        }
        // Inside quotes, white space is dropped and everything else is kept, so 'if_ else' gives
        // if_else. There is no escape for a quote. The kind stays Ident even for 'True', which
        // therefore does not count as a boolean.
        if (c == '\'') {
            ++pos_;
            t.kind = TokenKind::Ident;
            for (;;) {
                if (pos_ >= text_.size()) return fail_serialization("unexpected EOF");
                const auto [cp, len] = code_point(pos_);
                if (cp == '\'') {
                    ++pos_;
                    break;
                }
                if (!is_space(cp)) t.text.append(text_.substr(pos_, len));
                pos_ += len;
            }
            return std::optional<Token>{std::move(t)};
        }
        // A sign belongs to the number that follows it. constant() depends on this to read the
        // second part of "1/2-3𝑖/4" as a signed token.
        if (is_digit(c) || c == '+' || c == '-') {
            bool negative = false;
            if (c == '-' || c == '+') {
                negative = c == '-';
                ++pos_;
            }
            t.kind = TokenKind::Number;
            t.numerator = CORVESTA_TRY(digits());
            // This cannot overflow, because digits() returns at most 2^127 - 1.
            if (negative) t.numerator = -t.numerator;
            skip_space();
            // The imaginary unit stands between numerator and denominator, as written_form writes
            // it: "-3𝑖/4" gives kind Imaginary with numerator -3 and denominator 4.
            if (text_.substr(pos_).starts_with(kImaginaryUnit)) {
                pos_ += kImaginaryUnit.size();
                t.kind = TokenKind::Imaginary;
            }
            // peek() fails at the end of the text, so a number cannot be the last thing in the
            // input. A complete program ends in a parenthesis and is not affected.
            if (CORVESTA_TRY(peek()) == '/') {
                ++pos_;
                t.denominator = CORVESTA_TRY(digits());
            }
            return std::optional<Token>{std::move(t)};
        }
        // Any other ASCII byte starts an identifier, but only letters and digits continue it.
        // White space between them is skipped by peek(), as it is within quotes.
        if (static_cast<unsigned char>(c) < 0x80) {
            t.kind = TokenKind::Ident;
            t.text.push_back(c);
            ++pos_;
            while (is_alnum(CORVESTA_TRY(peek()))) t.text.push_back(text_[pos_++]);
            if (t.text == "True") t.kind = TokenKind::True;
            if (t.text == "False") t.kind = TokenKind::False;
            return std::optional<Token>{std::move(t)};
        }
        // A byte that starts no token leaves the cursor where it is. Callers treat the missing
        // token as a mismatch and fail.
        return std::optional<Token>{};
    }

    // The token is consumed even when it is the wrong kind, so the position in the message is the
    // one after that token.
    Status expect(TokenKind kind) {
        const auto t = CORVESTA_TRY(token());
        if (t && t->kind == kind) return {};
        return fail_serialization(fmt::format("cannot find {} at {}", token_name(kind), pos_));
    }

    // Only whole numbers pass. "4/2" is refused, not reduced, because its denominator is 2, and a
    // number with the imaginary unit is refused by its kind.
    Result<__int128> integer() {
        const auto t = CORVESTA_TRY(token());
        if (!t || t->kind != TokenKind::Number || t->denominator != 1) return fail_serialization("expects a number");
        return t->numerator;
    }
    // Counts, labels and slot indices: 0 to 2^64 - 1.
    Result<std::uint64_t> unsigned_integer() {
        const __int128 v = CORVESTA_TRY(integer());
        // The comparison is made in 128 bits, where both the parsed value and the limit are exact,
        // so the cast below cannot change the value.
        if (v < 0 || v > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
            return fail_serialization(fmt::format("integer {} out of range at {}", int128_text(v), pos_));
        return static_cast<std::uint64_t>(v);
    }
    Result<std::int64_t> signed_integer() {
        const __int128 v = CORVESTA_TRY(integer());
        if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max())
            return fail_serialization(fmt::format("integer {} out of range at {}", int128_text(v), pos_));
        return static_cast<std::int64_t>(v);
    }
    // Accepts only the unquoted words True and False with this capitalisation, which is what
    // py_bool writes.
    Result<bool> boolean() {
        const auto t = CORVESTA_TRY(token());
        if (t && t->kind == TokenKind::True) return true;
        if (t && t->kind == TokenKind::False) return false;
        return fail_serialization("expects a boolean value");
    }
    Result<std::string> name() {
        auto t = CORVESTA_TRY(token());
        if (!t || t->kind != TokenKind::Ident) return fail_serialization("expects an identifier");
        return std::move(t->text);
    }

    // Reads a slot such as ('temp', 3). The kind names are lower case here, unlike those in JSON.
    Result<Slot> slot() {
        CORVESTA_TRY(expect(TokenKind::LeftParen));
        const std::string n = CORVESTA_TRY(name());
        CORVESTA_TRY(expect(TokenKind::Comma));
        SlotKind kind;
        if (n == "param") kind = SlotKind::Param;
        else if (n == "const") kind = SlotKind::Const;
        else if (n == "temp") kind = SlotKind::Temp;
        else if (n == "out") kind = SlotKind::Out;
        else return fail_serialization("unrecognized slot name");
        const std::uint64_t index = CORVESTA_TRY(unsigned_integer());
        if (index > kMaxSlotIndex) return fail(slot_index_error(index));
        CORVESTA_TRY(expect(TokenKind::RightParen));
        return Slot{kind, index};
    }

    // Needs at least one slot and takes no trailing comma, because slot() runs before any ] is
    // looked for.
    Result<std::vector<Slot>> slots() {
        CORVESTA_TRY(expect(TokenKind::LeftBracket));
        std::vector<Slot> out;
        for (;;) {
            out.push_back(CORVESTA_TRY(slot()));
            const auto t = CORVESTA_TRY(token());
            if (t && t->kind == TokenKind::Comma) continue;
            if (t && t->kind == TokenKind::RightBracket) return out;
            return fail_serialization("expects , or ]");
        }
    }

    // Checks the form of a list of names and discards them; its only effect is to move the cursor.
    // The list may be empty, which is how written_form writes it.
    Status name_list() {
        CORVESTA_TRY(expect(TokenKind::LeftBracket));
        for (;;) {
            if (CORVESTA_TRY(peek()) == ']') {
                ++pos_;
                return {};
            }
            (void)CORVESTA_TRY(name());
            const auto t = CORVESTA_TRY(token());
            if (t && t->kind == TokenKind::Comma) continue;
            if (t && t->kind == TokenKind::RightBracket) return {};
            return fail_serialization("expects , or ]");
        }
    }

    Status comma() { return expect(TokenKind::Comma); }

    // Reads one parenthesised tuple: the quoted or bare name, then the fields of that instruction
    // in fixed order. A comma must separate the fields, and the closing parenthesis is checked
    // once, after the branch for the name has finished.
    Result<SymbolicaInstruction> instruction() {
        CORVESTA_TRY(expect(TokenKind::LeftParen));
        const std::string n = CORVESTA_TRY(name());
        // The name selects the instruction before anything after it is read.
        static constexpr std::string_view kNames[] = {"add",    "mul",     "pow",  "powf",  "fun", "external_fun",
                                                      "assign", "if_else", "goto", "label", "join"};
        // Without this test, an unknown name with no comma after it would be reported as a missing
        // comma.
        if (std::find(std::begin(kNames), std::end(kNames), n) == std::end(kNames))
            return fail_serialization("unrecognized instruction");
        CORVESTA_TRY(comma());
        SymbolicaInstruction out;
        if (n == "add" || n == "mul") {
            const Slot dst = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            std::vector<Slot> args = CORVESTA_TRY(slots());
            CORVESTA_TRY(comma());
            const std::uint64_t k = CORVESTA_TRY(unsigned_integer());
            if (n == "add") out = sym::Add{dst, std::move(args), k};
            else out = sym::Mul{dst, std::move(args), k};
        } else if (n == "pow") {
            const Slot dst = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            const Slot base = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            const std::int64_t e = CORVESTA_TRY(signed_integer());
            CORVESTA_TRY(comma());
            out = sym::Pow{dst, base, e, CORVESTA_TRY(boolean())};
        } else if (n == "powf") {
            const Slot dst = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            const Slot base = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            const Slot e = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            out = sym::Powf{dst, base, e, CORVESTA_TRY(boolean())};
        } else if (n == "fun") {
            const Slot dst = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            std::string f = CORVESTA_TRY(name());
            CORVESTA_TRY(comma());
            std::vector<Slot> args;
            // Two layouts are accepted, told apart by the next byte. A [ starts a list of names
            // followed by a list of arguments, as in ('fun', ('temp', 1), exp, [], [('param', 0)],
            // True). Otherwise a single argument slot follows directly: ('fun', ('temp', 1), exp,
            // ('param', 0), True).
            if (CORVESTA_TRY(peek()) == '[') {
                CORVESTA_TRY(name_list());
                CORVESTA_TRY(comma());
                args = CORVESTA_TRY(slots());
            } else {
                args.push_back(CORVESTA_TRY(slot()));
            }
            CORVESTA_TRY(comma());
            const bool real = CORVESTA_TRY(boolean());
            // So exp is stored as symbolica_exp, while names that start with composer_ stay as
            // they are. written_form removes the symbolica_ prefix again.
            if (!f.starts_with("composer_")) f = "symbolica_" + f;
            out = sym::Fun{dst, std::move(f), std::move(args), real};
        } else if (n == "external_fun") {
            const Slot dst = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            // The name of an external function gets no prefix.
            std::string f = CORVESTA_TRY(name());
            CORVESTA_TRY(comma());
            out = sym::ExternalFun{dst, std::move(f), CORVESTA_TRY(slots())};
        } else if (n == "assign") {
            const Slot dst = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            out = sym::Assign{dst, CORVESTA_TRY(slot())};
        } else if (n == "if_else") {
            const Slot c = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            out = sym::IfElse{c, CORVESTA_TRY(unsigned_integer())};
        } else if (n == "goto") {
            out = sym::Goto{CORVESTA_TRY(unsigned_integer())};
        } else if (n == "label") {
            out = sym::Label{CORVESTA_TRY(unsigned_integer())};
        } else if (n == "join") {
            const Slot dst = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            const Slot c = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            const Slot a = CORVESTA_TRY(slot());
            CORVESTA_TRY(comma());
            out = sym::Join{dst, c, a, CORVESTA_TRY(slot())};
        } else {
            // Reached only if a name is in kNames but has no branch above.
            return fail_serialization("unrecognized instruction");
        }
        CORVESTA_TRY(expect(TokenKind::RightParen));
        return out;
    }

    // Accepts a real part, an imaginary part, or a real part followed by a signed imaginary part.
    // For "1/2-3𝑖/4" the parts are 1, 2, -3 and 4, stored as the four words of a complex constant.
    Result<SymbolicaConstant> constant() {
        const auto first = CORVESTA_TRY(token());
        if (!first || (first->kind != TokenKind::Number && first->kind != TokenKind::Imaginary))
            return fail_serialization("expects a number");
        // The defaults stand for 0/1 in both parts, so a part that is absent counts as zero.
        __int128 rn = 0, rd = 1, in = 0, id = 1;
        if (first->kind == TokenKind::Imaginary) {
            in = first->numerator;
            id = first->denominator;
        } else {
            rn = first->numerator;
            rd = first->denominator;
            // The sign is only looked at, not consumed, since the next token needs it as its own
            // sign.
            const char next = CORVESTA_TRY(peek());
            if (next == '+' || next == '-') {
                const auto second = CORVESTA_TRY(token());
                if (second && second->kind == TokenKind::Imaginary) {
                    in = second->numerator;
                    id = second->denominator;
                }
            }
        }
        // With a zero imaginary part the constant becomes real and is divided at once: "6/4" is
        // stored as 1.5. A complex constant keeps its fractions undivided until value() is called.
        if (in == 0) return SymbolicaConstant::real(static_cast<double>(rn) / static_cast<double>(rd));
        return SymbolicaConstant{
            true, {static_cast<double>(rn), static_cast<double>(rd), static_cast<double>(in), static_cast<double>(id)}};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<SymbolicaModel> read_symbolica_listing(std::string_view text) { return ListingReader(text).program(); }

// Chooses the reader from the first three bytes. "[[{" opens a JSON program whose first
// instruction is an object, while a listing begins with a parenthesis. The test is on exact bytes
// and skips no white space.
Result<SymbolicaModel> read_symbolica_text(std::string_view text) {
    if (text.size() >= 3 && text.starts_with("[[{")) return read_symbolica_json(text);
    return read_symbolica_listing(text);
}

// --- written forms ---------------------------------------------------------------

namespace {

std::string written_slot(const Slot& s) {
    switch (s.kind) {
        case SlotKind::Param: return fmt::format("('param', {})", s.index);
        case SlotKind::Const: return fmt::format("('const', {})", s.index);
        case SlotKind::Temp: return fmt::format("('temp', {})", s.index);
        case SlotKind::Out: return fmt::format("('out', {})", s.index);
        // Static and Arg have no name in the listing, so they get a placeholder that the listing
        // reader does not accept as a slot.
        default: return "?";
    }
}

std::string written_slots(const std::vector<Slot>& slots) {
    std::string out = "[";
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i != 0) out += ",";
        out += written_slot(slots[i]);
    }
    return out + "]";
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

// A binary64 value as an exact fraction n/d with d a power of two, when both
// fit in 128 bits.
std::optional<std::pair<__int128, __int128>> exact_fraction(double v) {
    // Infinities and NaN have no fraction. Zero is answered separately below, which also gives
    // -0.0 the plain form 0/1.
    if (!std::isfinite(v)) return std::nullopt;
    if (v == 0.0) return std::pair<__int128, __int128>{0, 1};
    int e = 0;
    const double m = std::frexp(v, &e);  // v = m * 2^e, 0.5 <= |m| < 1
    // A double has at most 53 significant bits, so m * 2^53 is a whole number and the cast loses
    // nothing. The value is now n * 2^e with the reduced e.
    auto n = static_cast<__int128>(std::ldexp(m, 53));
    e -= 53;
    // Removes common factors of two to reach lowest terms. For 0.75, n starts as 3 * 2^51 with e =
    // -53; after 51 steps n is 3 and e is -2, which gives 3/4. Stopping at e = 0 keeps whole
    // numbers over 1, so 8 gives 8/1.
    while (e < 0 && (n & 1) == 0) {
        n >>= 1;
        ++e;
    }
    if (e >= 0) {
        // The magnitude of n is below 2^53, so a shift by at most 70 stays below 2^123 and fits in
        // the signed type.
        if (e > 70) return std::nullopt;
        return std::pair<__int128, __int128>{n << e, 1};
    }
    // The denominator 2^-e must fit too: 2^-125 gives 1/2^125, while 2^-126 gives no fraction.
    if (-e > 125) return std::nullopt;
    return std::pair<__int128, __int128>{n, static_cast<__int128>(1) << -e};
}

}  // namespace

// Writes one instruction as the tuple that ListingReader::instruction reads, with the branch
// chosen at compile time from the type held. The last branch takes every type not named before it,
// so a new instruction needs its own branch ahead of it.
std::string written_form(const SymbolicaInstruction& ins) {
    return std::visit(
        [](const auto& i) -> std::string {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, sym::Add>)
                return fmt::format("('add', {}, {}, {})", written_slot(i.dst), written_slots(i.args), i.real_count);
            else if constexpr (std::is_same_v<T, sym::Mul>)
                return fmt::format("('mul', {}, {}, {})", written_slot(i.dst), written_slots(i.args), i.real_count);
            else if constexpr (std::is_same_v<T, sym::Pow>)
                return fmt::format("('pow', {}, {}, {}, {})", written_slot(i.dst), written_slot(i.base), i.exponent,
                                   py_bool(i.real));
            else if constexpr (std::is_same_v<T, sym::Powf>)
                return fmt::format("('powf', {}, {}, {}, {})", written_slot(i.dst), written_slot(i.base),
                                   written_slot(i.exponent), py_bool(i.real));
            else if constexpr (std::is_same_v<T, sym::Fun>) {
                std::string_view name = i.name;
                // The length 10 is that of "symbolica_" and must change with it. This undoes the
                // prefix added by the listing reader.
                if (name.starts_with("symbolica_")) name.remove_prefix(10);
                return fmt::format("('fun', {}, {}, [], {}, {})", written_slot(i.dst), name, written_slots(i.args),
                                   py_bool(i.real));
            } else if constexpr (std::is_same_v<T, sym::ExternalFun>) return "";
            else if constexpr (std::is_same_v<T, sym::Assign>)
                return fmt::format("('assign', {}, {})", written_slot(i.dst), written_slot(i.src));
            else if constexpr (std::is_same_v<T, sym::IfElse>)
                return fmt::format("('if_else', {}, {})", written_slot(i.cond), i.label);
            else if constexpr (std::is_same_v<T, sym::Goto>) return fmt::format("('goto', {})", i.label);
            else if constexpr (std::is_same_v<T, sym::Label>) return fmt::format("('label', {})", i.label);
            else
                return fmt::format("('join', {}, {}, {}, {})", written_slot(i.dst), written_slot(i.cond),
                                   written_slot(i.if_nonzero), written_slot(i.if_zero));
        },
        ins);
}

std::string written_form(double re, double im) {
    // -0.0 compares equal to 0.0, so it is written as "0" too and its sign is not kept.
    if (re == 0.0 && im == 0.0) return "0";
    const auto r = exact_fraction(re);
    const auto m = exact_fraction(im);
    // Values no 128-bit fraction holds (non-finite, or beyond 2^125) are
    // written in decimal; such a dump does not read back.
    if (!r || !m) return fmt::format("{}{:+}𝑖", re, im);
    const auto [rn, rd] = *r;
    const auto [in, id] = *m;
    // A real value omits a denominator of 1: 3.0 is written as "3" and 0.5 as "1/2".
    if (in == 0) return rd == 1 ? int128_text(rn) : int128_text(rn) + "/" + int128_text(rd);
    // The unit goes before the slash because the tokenizer looks for it right after the numerator:
    // -0.75 becomes "-3𝑖/4".
    if (rn == 0) return id == 1 ? int128_text(in) + "𝑖" : int128_text(in) + "𝑖/" + int128_text(id);
    // The sign is written between the two parts, so the imaginary numerator is made positive here.
    // Both denominators are always written in this form: 0.5 - 0.75𝑖 gives "1/2-3𝑖/4", and 2 + 𝑖
    // gives "2/1+1𝑖/1".
    const std::string imag = int128_text(in < 0 ? -in : in) + "𝑖/" + int128_text(id);
    return int128_text(rn) + "/" + int128_text(rd) + (in < 0 ? "-" : "+") + imag;
}

// Joins entries that are already in written form into the layout that ListingReader::program
// reads, for example "([a,\nb], 2, [1/2, 3])" and a newline. The entries are copied in unchecked,
// and the count is written as passed, with no comparison to the lists.
std::string written_dump(const std::vector<std::string>& instructions, std::uint64_t count,
                         const std::vector<std::string>& constants) {
    std::string out = "([";
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        if (i != 0) out += ",\n";
        out += instructions[i];
    }
    out += fmt::format("], {}, [", count);
    for (std::size_t i = 0; i < constants.size(); ++i) {
        if (i != 0) out += ", ";
        out += constants[i];
    }
    return out + "])\n";
}

}  // namespace corvesta::jit
