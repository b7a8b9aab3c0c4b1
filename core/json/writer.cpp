// The writers: compact JSON in stored order, and the canonical forms that
// digests are computed over.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/utf8.hpp"
#include "core/json/canonical_without.hpp"
#include "core/json/json.hpp"

namespace corvesta::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends to a string through a cursor: the writers store their bytes
// through a pointer instead of a call of the string's members per byte or
// punctuation mark (in the sanitizer build, at -Og, each such call is an
// instrumented function call of its own: most of a digest's time). The
// string is grown ahead and cut back to what was written when the sink is
// done; the bytes ahead of the cursor are left as the allocation has them
// (nothing reads them before they are written): zeroing them cost a long
// text one more pass over its bytes.
class Sink {
public:
    explicit Sink(std::string& out) noexcept : out_(out) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { close(); }

    // Room for `n` more bytes at the cursor, which it returns. The small
    // members are inlined even in the sanitizer build's -Og, where a call
    // a byte would be most of the writer's time.
    [[gnu::always_inline]] char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
        return cur_;
    }
    [[gnu::always_inline]] void advance(std::size_t n) noexcept { cur_ += n; }
    [[gnu::always_inline]] void put(char c) {
        if (cur_ == end_) grow(1);
        *cur_++ = c;
    }
    [[gnu::always_inline]] void put(const char* text, std::size_t n) {
        if (n == 0) return;
        std::memcpy(room(n), text, n);
        cur_ += n;
    }
    template <std::size_t N>
    void put_literal(const char (&text)[N]) {
        put(text, N - 1);
    }
    // How many bytes the string holds up to the cursor, and one of them.
    [[nodiscard]] std::size_t offset() const noexcept {
        return cur_ == nullptr ? out_.size() : static_cast<std::size_t>(cur_ - out_.data());
    }
    [[nodiscard]] char byte_at(std::size_t offset) const noexcept { return out_.data()[offset]; }
    // The string itself, holding exactly what was written, for a writer
    // that appends to it; the sink reopens on its next byte.
    std::string& string() {
        close();
        return out_;
    }

private:
    void close() noexcept {
        if (cur_ == nullptr) return;
        out_.resize(static_cast<std::size_t>(cur_ - out_.data()));  // shrinks: never allocates
        cur_ = end_ = nullptr;
    }
    void grow(std::size_t n) {
        const std::size_t written = cur_ == nullptr ? out_.size() : static_cast<std::size_t>(cur_ - out_.data());
        if (cur_ == nullptr) opened_at_ = written;
        // At least doubles what this sink wrote, so a long text costs a
        // linear number of bytes copied; the string's own growth
        // (to twice its capacity) keeps the reallocations linear too.
        const std::size_t ahead = std::max<std::size_t>(n, written - opened_at_ + 256);
        out_.resize_and_overwrite(written + ahead, [](char*, std::size_t size) noexcept { return size; });
        cur_ = out_.data() + written;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    std::size_t opened_at_ = 0;
};

void put_u_escape(std::uint32_t unit, Sink& out) {
    char* e = out.room(6);
    e[0] = '\\';
    e[1] = 'u';
    e[2] = kHex[(unit >> 12) & 0xF];
    e[3] = kHex[(unit >> 8) & 0xF];
    e[4] = kHex[(unit >> 4) & 0xF];
    e[5] = kHex[unit & 0xF];
    out.advance(6);
}

// The short escapes shared by every string form; false for other bytes.
bool short_escape(unsigned char c, Sink& out) {
    char letter;
    switch (c) {
        case '"': letter = '"'; break;
        case '\\': letter = '\\'; break;
        case '\b': letter = 'b'; break;
        case '\f': letter = 'f'; break;
        case '\n': letter = 'n'; break;
        case '\r': letter = 'r'; break;
        case '\t': letter = 't'; break;
        default: return false;
    }
    char* e = out.room(2);
    e[0] = '\\';
    e[1] = letter;
    out.advance(2);
    return true;
}

// Eight bytes at a time: whether a word holds a byte a string form must
// escape. Exact as a truth value (a borrow can mark a byte only above one
// that is marked rightly).
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;
[[gnu::always_inline]] inline std::uint64_t has_byte_below(std::uint64_t w, std::uint64_t n) {
    return (w - kOnes * n) & ~w & kHighs;  // n <= 0x80
}
[[gnu::always_inline]] inline std::uint64_t has_byte(std::uint64_t w, std::uint64_t b) {
    return has_byte_below(w ^ (kOnes * b), 1);
}
// A control byte, '"' or '\\' (the UTF-8 form's escapes).
[[gnu::always_inline]] inline bool utf8_word_is_plain(std::uint64_t w) {
    return (has_byte_below(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\')) == 0;
}
// Those, DEL and every byte from 0x80 (the ASCII form's).
[[gnu::always_inline]] inline bool ascii_word_is_plain(std::uint64_t w) {
    return (has_byte_below(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\') | has_byte(w, 0x7F) | (w & kHighs)) == 0;
}
[[gnu::always_inline]] inline std::uint64_t load_word(const void* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

template <bool ascii>
[[gnu::always_inline]] inline bool word_is_plain(std::uint64_t w) {
    return ascii ? ascii_word_is_plain(w) : utf8_word_is_plain(w);
}

// Whether every byte of `text` is plain in the form (the word tests
// above), taken in whole words: the last one ends with the text (over
// bytes already tested), and a text shorter than a word is filled out to
// one with a letter. Nearly every key and value the writers meet is plain
// and short (keys, identities, digests), and byte by byte their tails were
// most of a string's time.
template <bool ascii>
[[gnu::always_inline]] inline bool all_plain(std::string_view text) {
    const char* const p = text.data();
    const std::size_t n = text.size();
    if (n < 8) {
        std::uint64_t w = kOnes * 'a';
        if (n != 0) std::memcpy(&w, p, n);
        return word_is_plain<ascii>(w);
    }
    std::size_t i = 0;
    while (i + 8 <= n && word_is_plain<ascii>(load_word(p + i))) i += 8;
    return i + 8 <= n ? false : word_is_plain<ascii>(load_word(p + n - 8));
}

// A plain text in its quotes, at once.
[[gnu::always_inline]] inline void put_quoted(std::string_view text, Sink& out) {
    char* e = out.room(text.size() + 2);
    e[0] = '"';
    if (!text.empty()) std::memcpy(e + 1, text.data(), text.size());
    e[text.size() + 1] = '"';
    out.advance(text.size() + 2);
}

// UTF-8 strings: only the short escapes and \u00xx for other control bytes;
// everything else (0x7F and non-ASCII included) is copied.
void write_utf8_string(std::string_view text, Sink& out) {
    if (all_plain<false>(text)) return put_quoted(text, out);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    out.put('"');
    const char* run = begin;
    for (const char* p = begin; p != end; ++p) {
        while (end - p >= 8 && utf8_word_is_plain(load_word(p))) p += 8;
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.put(run, static_cast<std::size_t>(p - run));
        if (!short_escape(c, out)) put_u_escape(c, out);
        run = p + 1;
    }
    out.put(run, static_cast<std::size_t>(end - run));
    out.put('"');
}

void write_ascii_string(std::string_view text, Sink& out) {
    if (all_plain<true>(text)) return put_quoted(text, out);
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    out.put('"');
    const unsigned char* run = begin;  // start of the pending run of bytes written as they are
    for (const unsigned char* p = begin; p != end;) {
        while (end - p >= 8 && ascii_word_is_plain(load_word(p))) p += 8;
        if (p == end) break;
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        out.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (short_escape(c, out)) {
            run = ++p;
            continue;
        }
        const auto step =
            decode_utf8_step(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
        if (!step) {
            // Not UTF-8: the byte alone, as if it were Latin-1.
            put_u_escape(c, out);
            run = ++p;
            continue;
        }
        const std::uint32_t cp = step->code_point;
        if (cp > 0xFFFF) {
            const std::uint32_t v = cp - 0x10000;
            put_u_escape(0xD800 | (v >> 10), out);
            put_u_escape(0xDC00 | (v & 0x3FF), out);
        } else {
            put_u_escape(cp, out);
        }
        p += step->length;
        run = p;
    }
    out.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out.put('"');
}

template <class Integer>
void put_integer(Integer value, Sink& out) {
    char* at = out.room(24);  // 20 digits and a sign at most
    out.advance(static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at));
}

void write_number(const Value& v, Sink& out, bool canonical, int min_exponent_digits) {
    if (const auto* u = v.as_u64()) {
        put_integer(*u, out);
    } else if (const auto* i = v.as_i64()) {
        put_integer(*i, out);
    } else if (canonical) {
        write_f64_canonical(*v.as_f64(), out.string(), min_exponent_digits);
    } else {
        write_f64(*v.as_f64(), out.string());
    }
}

void write_compact(const Value& v, Sink& out) {
    switch (v.kind()) {
        case ValueKind::Null: out.put_literal("null"); return;
        case ValueKind::Bool:
            if (*v.as_bool()) out.put_literal("true");
            else out.put_literal("false");
            return;
        case ValueKind::U64:
        case ValueKind::I64:
        case ValueKind::F64: write_number(v, out, false, 0); return;
        case ValueKind::String: write_utf8_string(*v.as_string(), out); return;
        case ValueKind::Array: {
            out.put('[');
            const Array& a = *v.as_array();
            const Value* const end = a.data() + a.size();
            for (const Value* e = a.data(); e != end; ++e) {
                if (e != a.data()) out.put(',');
                write_compact(*e, out);
            }
            out.put(']');
            return;
        }
        case ValueKind::Object: {
            out.put('{');
            const std::vector<Member>& members = v.as_object()->members();
            const Member* const end = members.data() + members.size();
            for (const Member* m = members.data(); m != end; ++m) {
                if (m != members.data()) out.put(',');
                write_utf8_string(m->key, out);
                out.put(':');
                write_compact(m->value, out);
            }
            out.put('}');
            return;
        }
    }
}

void write_canonical(const Value& v, Sink& out, CanonicalStyle style);

// Members an object's canonical form leaves out: every member named `key`
// (none when empty), and of the object value of a member named `nested`
// (none when empty) every member named `nested_key`. With `spans`, the
// elements of its array members are recorded there (with the piece of their
// member `row_key`); with `cut`, where this object's member `row_key` went.
struct Omitted {
    std::string_view key, nested, nested_key;
    std::string_view row_key = {};
    CanonicalRowSpans* spans = nullptr;
    CanonicalRowSpans::Row* cut = nullptr;
};

void write_canonical_object(const Object& o, Sink& out, CanonicalStyle style, const Omitted& omitted);

// An array member's elements, each recorded in `spans` with the piece its
// member `row_key` takes (the member and the comma before it, or after it
// when it is the element's first member).
void write_canonical_rows(const Array& a, Sink& out, CanonicalStyle style, std::string_view row_key,
                          CanonicalRowSpans& spans) {
    spans.arrays.push_back({&a, spans.rows.size()});
    out.put('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out.put(',');
        CanonicalRowSpans::Row row;
        row.begin = row.cut_begin = row.cut_end = out.offset();
        if (const Object* o = a[i].as_object()) {
            write_canonical_object(*o, out, style, Omitted{{}, {}, {}, row_key, nullptr, &row});
            // A first member's piece takes the comma that follows it, if any.
            if (row.cut_begin == row.begin + 1 && row.cut_end != row.cut_begin && out.byte_at(row.cut_end) == ',')
                ++row.cut_end;
        } else {
            write_canonical(a[i], out, style);
        }
        row.end = out.offset();
        spans.rows.push_back(row);
    }
    out.put(']');
}

// Writes the member unless it is left out; returns whether it was written.
bool write_canonical_member(const Member& m, bool first, Sink& out, CanonicalStyle style, const Omitted& omitted) {
    if (!omitted.key.empty() && m.key == omitted.key) return false;
    const std::size_t start = omitted.cut != nullptr ? out.offset() : 0;
    if (!first) out.put(',');
    if (style == CanonicalStyle::Ascii) write_ascii_string(m.key, out);
    else write_utf8_string(m.key, out);
    out.put(':');
    if (!omitted.nested.empty() && m.key == omitted.nested && m.value.is_object())
        write_canonical_object(*m.value.as_object(), out, style, Omitted{omitted.nested_key, {}, {}});
    else if (omitted.spans != nullptr && m.value.is_array())
        write_canonical_rows(*m.value.as_array(), out, style, omitted.row_key, *omitted.spans);
    else write_canonical(m.value, out, style);
    // An object writes each key once (the last occurrence), so one piece at most.
    if (omitted.cut != nullptr && !omitted.row_key.empty() && m.key == omitted.row_key) {
        omitted.cut->cut_begin = start;
        omitted.cut->cut_end = out.offset();
    }
    return true;
}

// Members by the bytes of their keys; of a key stored more than once the
// last occurrence (the one a reading keeps).
void write_canonical_object(const Object& o, Sink& out, CanonicalStyle style, const Omitted& omitted) {
    const std::vector<Member>& members = o.members();
    const std::size_t n = members.size();
    out.put('{');
    bool first = true;
    if (o.is_sorted()) {
        // In byte order of the keys already, each key once.
        for (std::size_t i = 0; i < n; ++i)
            if (write_canonical_member(members[i], first, out, style, omitted)) first = false;
        out.put('}');
        return;
    }
    // Not known to be sorted: a stable order, so equal keys keep document
    // order and the last of each run is the last occurrence.
    constexpr std::size_t kOnStack = 16;
    const Member* small[kOnStack];
    std::vector<const Member*> large;
    const Member** order = small;
    if (n > kOnStack) {
        large.reserve(n);
        for (const Member& m : members) large.push_back(&m);
        std::stable_sort(large.begin(), large.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
        order = large.data();
    } else {
        // Small objects (nearly all of them): a stable insertion sort.
        for (std::size_t i = 0; i < n; ++i) {
            const Member* m = &members[i];
            std::size_t j = i;
            for (; j > 0 && m->key < order[j - 1]->key; --j) order[j] = order[j - 1];
            order[j] = m;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && order[i + 1]->key == order[i]->key) continue;
        if (write_canonical_member(*order[i], first, out, style, omitted)) first = false;
    }
    out.put('}');
}

void write_canonical(const Value& v, Sink& out, CanonicalStyle style) {
    const bool ascii = style == CanonicalStyle::Ascii;
    switch (v.kind()) {
        case ValueKind::Null: out.put_literal("null"); return;
        case ValueKind::Bool:
            if (*v.as_bool()) out.put_literal("true");
            else out.put_literal("false");
            return;
        case ValueKind::U64:
        case ValueKind::I64:
        case ValueKind::F64: write_number(v, out, true, ascii ? 2 : 1); return;
        case ValueKind::String:
            if (ascii) write_ascii_string(*v.as_string(), out);
            else write_utf8_string(*v.as_string(), out);
            return;
        case ValueKind::Array: {
            out.put('[');
            const Array& a = *v.as_array();
            const Value* const end = a.data() + a.size();
            for (const Value* e = a.data(); e != end; ++e) {
                if (e != a.data()) out.put(',');
                write_canonical(*e, out, style);
            }
            out.put(']');
            return;
        }
        case ValueKind::Object: write_canonical_object(*v.as_object(), out, style, Omitted{}); return;
    }
}

}  // namespace

void write_ascii_json_string(std::string_view text, std::string& out) {
    Sink sink(out);
    // Room for the text unescaped and its quotes at once (an escape asks for more).
    sink.room(text.size() + 2);
    write_ascii_string(text, sink);
}

void write_json(const Value& value, std::string& out) {
    Sink sink(out);
    write_compact(value, sink);
}

std::string to_json(const Value& value) {
    std::string out;
    write_json(value, out);
    return out;
}

void write_canonical_json(const Value& value, std::string& out, CanonicalStyle style) {
    Sink sink(out);
    write_canonical(value, sink, style);
}

void write_canonical_json_without(const Object& object, std::string_view omitted, std::string& out,
                                  std::string_view nested, std::string_view nested_omitted) {
    Sink sink(out);
    write_canonical_object(object, sink, CanonicalStyle::Ascii, Omitted{omitted, nested, nested_omitted});
}

void write_canonical_json_without(const Object& object, std::string_view omitted, std::string& out,
                                  std::string_view nested, std::string_view nested_omitted,
                                  std::string_view row_omitted, CanonicalRowSpans& spans) {
    spans.arrays.clear();
    spans.rows.clear();
    Sink sink(out);
    write_canonical_object(object, sink, CanonicalStyle::Ascii,
                           Omitted{omitted, nested, nested_omitted, row_omitted, &spans, nullptr});
}

std::string canonical_json(const Value& value, CanonicalStyle style) {
    std::string out;
    out.reserve(128);
    write_canonical_json(value, out, style);
    return out;
}

std::string canonical_json_sha256_hex(const Value& value, CanonicalStyle style) {
    return sha256_hex(canonical_json(value, style));
}

std::string canonical_json_line_sha256_hex(const Value& value, CanonicalStyle style) {
    std::string bytes = canonical_json(value, style);
    bytes += '\n';
    return sha256_hex(bytes);
}

}  // namespace corvesta::json
