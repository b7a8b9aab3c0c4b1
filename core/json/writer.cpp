// The writers: compact JSON in stored order, and the canonical forms that
// digests are computed over.
#include <algorithm>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"

namespace corvesta::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::uint32_t unit, std::string& out) {
    const char e[6] = {
        '\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(e, 6);
}

// The short escapes shared by every string form; false for other bytes.
bool short_escape(unsigned char c, std::string& out) {
    switch (c) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\b': out += "\\b"; return true;
        case '\f': out += "\\f"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        default: return false;
    }
}

// UTF-8 strings: only the short escapes and \u00xx for other control bytes;
// everything else (0x7F and non-ASCII included) is copied.
void write_utf8_string(std::string_view text, std::string& out) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        if (!short_escape(c, out)) append_u_escape(c, out);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

// Decodes one UTF-8 scalar at text[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    const std::size_t left = text.size() - i;
    const unsigned c = p[0];
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (left <= n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 1; k <= n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    return n + 1;
}

void write_number(const Value& v, std::string& out, bool canonical, int min_exponent_digits,
                  int min_plain_exponent = -5) {
    if (const auto* u = v.as_u64()) {
        out += std::to_string(*u);
    } else if (const auto* i = v.as_i64()) {
        out += std::to_string(*i);
    } else if (canonical) {
        write_f64_canonical(*v.as_f64(), out, min_exponent_digits, min_plain_exponent);
    } else {
        write_f64(*v.as_f64(), out);
    }
}

void write_compact(const Value& v, std::string& out) {
    switch (v.kind()) {
        case ValueKind::Null: out += "null"; return;
        case ValueKind::Bool: out += *v.as_bool() ? "true" : "false"; return;
        case ValueKind::U64:
        case ValueKind::I64:
        case ValueKind::F64: write_number(v, out, false, 0); return;
        case ValueKind::String: write_utf8_string(*v.as_string(), out); return;
        case ValueKind::Array: {
            out += '[';
            bool first = true;
            for (const Value& e : *v.as_array()) {
                if (!first) out += ',';
                first = false;
                write_compact(e, out);
            }
            out += ']';
            return;
        }
        case ValueKind::Object: {
            out += '{';
            bool first = true;
            for (const Member& m : v.as_object()->members()) {
                if (!first) out += ',';
                first = false;
                write_utf8_string(m.key, out);
                out += ':';
                write_compact(m.value, out);
            }
            out += '}';
            return;
        }
    }
}

void write_canonical(const Value& v, std::string& out, CanonicalStyle style) {
    const bool ascii = style == CanonicalStyle::Ascii;
    auto write_string = [&](std::string_view s) {
        if (ascii) write_ascii_json_string(s, out);
        else write_utf8_string(s, out);
    };
    switch (v.kind()) {
        case ValueKind::Null: out += "null"; return;
        case ValueKind::Bool: out += *v.as_bool() ? "true" : "false"; return;
        case ValueKind::U64:
        case ValueKind::I64:
        case ValueKind::F64: write_number(v, out, true, ascii ? 2 : 1); return;
        case ValueKind::String: write_string(*v.as_string()); return;
        case ValueKind::Array: {
            out += '[';
            bool first = true;
            for (const Value& e : *v.as_array()) {
                if (!first) out += ',';
                first = false;
                write_canonical(e, out, style);
            }
            out += ']';
            return;
        }
        case ValueKind::Object: {
            const Object& o = *v.as_object();
            // Members by the bytes of their keys; of a key stored more than
            // once the last occurrence (the one a reading keeps).
            std::vector<const Member*> order;
            order.reserve(o.size());
            for (const Member& m : o.members()) order.push_back(&m);
            if (!o.is_sorted()) {
                std::stable_sort(order.begin(), order.end(),
                                 [](const Member* a, const Member* b) { return a->key < b->key; });
            }
            out += '{';
            bool first = true;
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
                if (!first) out += ',';
                first = false;
                write_string(order[i]->key);
                out += ':';
                write_canonical(order[i]->value, out, style);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

void write_ascii_json_string(std::string_view text, std::string& out) {
    out += '"';
    std::size_t run = 0;  // start of the pending run of bytes written as they are
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        if (short_escape(c, out)) {
            run = ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) {
            // Not UTF-8: the byte alone, as if it were Latin-1.
            append_u_escape(c, out);
            run = ++i;
            continue;
        }
        if (cp > 0xFFFF) {
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(0xD800 | (v >> 10), out);
            append_u_escape(0xDC00 | (v & 0x3FF), out);
        } else {
            append_u_escape(cp, out);
        }
        i += n;
        run = i;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void write_json(const Value& value, std::string& out) { write_compact(value, out); }

std::string to_json(const Value& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

void write_canonical_json(const Value& value, std::string& out, CanonicalStyle style) {
    write_canonical(value, out, style);
}

std::string canonical_json(const Value& value, CanonicalStyle style) {
    std::string out;
    out.reserve(128);
    write_canonical(value, out, style);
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
