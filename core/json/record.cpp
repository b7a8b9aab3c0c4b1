// The reading steps that every codec shares, written once over the
// Deserializer interface so that both roads run the same rules.
#include <fmt/format.h>

#include <cstring>

#include "core/json/record.hpp"

namespace corvesta::json::detail {

// Drives the reading of numbers, strings, lists, maps and records, while callbacks from the typed
// codecs store the results through void pointers. For a record, read_struct opens the value and
// visit_object or visit_array picks members by index, an index that must mean the same member in
// the shape's keys, its presence list and the record's fields. Once a container is open, a fault
// is not returned directly but handed to end_seq or end_map, so each successful begin call is
// paired with an end call.
void name_shape(RecordShape& shape, std::string_view name, std::size_t field_count, bool struct_variant) {
    shape.expected = (struct_variant ? "struct variant " : "struct ") + std::string(name);
    shape.positional =
        shape.expected + " with " + std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
}

// Checks the range while the value is still 64 bits wide, so the codec's later cast to a narrow
// type cannot change it.
ReadResult<IntegerValue> read_integer(Deserializer& d, const IntegerSpec& spec) {
    auto n = d.number(spec.expected);
    if (!n) return read_fail(std::move(n).error());
    switch (n->kind) {
        // A value held as F64 is a wrong type whatever its size, so 1.0 held that way does not
        // pass as 1.
        case Number::Kind::F64:
            return read_fail(d.position(errors::invalid_type(n->describe(d.float_style()), spec.expected)));
        case Number::Kind::U64:
            // The upper bound serves signed types too: for i8 it is 127, so 200 fails as an
            // invalid value.
            if (n->u > spec.max)
                return read_fail(d.position(errors::invalid_value(n->describe(d.float_style()), spec.expected)));
            return IntegerValue{false, n->u, 0};
        case Number::Kind::I64:
            // An unsigned target refuses this kind outright; for i8 the minimum is -128, so -129
            // fails.
            if (!spec.is_signed || n->i < spec.min)
                return read_fail(d.position(errors::invalid_value(n->describe(d.float_style()), spec.expected)));
            return IntegerValue{true, 0, n->i};
    }
    return IntegerValue{false, 0, 0};
}

// Integers are accepted as well, but beyond 2^53 the cast may round: 9007199254740993 becomes
// 9007199254740992.
ReadResult<double> read_f64(Deserializer& d) {
    auto n = d.number("f64");
    if (!n) return read_fail(std::move(n).error());
    switch (n->kind) {
        case Number::Kind::U64: return static_cast<double>(n->u);
        case Number::Kind::I64: return static_cast<double>(n->i);
        case Number::Kind::F64: return n->f;
    }
    return 0.0;
}

ReadStatus read_string(Deserializer& d, std::string& out) {
    auto s = d.string("a string");
    if (!s) return read_fail(std::move(s).error());
    // Replaces the old content only after a successful read; passing the size keeps embedded zero
    // bytes.
    out.assign(s->data(), s->size());
    return {};
}

ReadStatus read_seq(Deserializer& d, void* self, ElementFn element, ReserveFn reserve) {
    ReadStatus st = d.begin_seq("a sequence");
    if (!st) return st;
    // A list grown element by element reallocates (and moves what it
    // holds) some log2(n) times; a buffered value says its length up front.
    if (reserve != nullptr)
        if (const std::size_t count = d.sequence_length_hint(); count != 0) reserve(self, count);
    ReadStatus visited;
    std::size_t count = 0;
    for (;;) {
        auto has = d.seq_next();
        if (!has) {
            visited = read_fail(std::move(has).error());
            break;
        }
        if (!*has) break;
        visited = element(d, self);
        // Leaving before the increment keeps a failed element out of the count given to end_seq.
        if (!visited) break;
        ++count;
    }
    return d.end_seq(std::move(visited), count);
}

// Fills n slots in place and never asks for an element after the last, so a surplus is left to
// end_seq, which gets i equal to n.
ReadStatus read_fixed(Deserializer& d, std::size_t n, std::string_view expected, void* self, FixedElementFn element) {
    ReadStatus st = d.begin_seq(expected);
    if (!st) return st;
    ReadStatus visited;
    std::size_t i = 0;
    for (; i < n; ++i) {
        auto has = d.seq_next();
        if (!has) {
            visited = read_fail(std::move(has).error());
            break;
        }
        if (!*has) {
            visited = read_fail(errors::invalid_length(i, expected));
            break;
        }
        visited = element(d, self, i);
        if (!visited) break;
    }
    return d.end_seq(std::move(visited), i);
}

// Repeated keys are not checked here: entry runs for each occurrence, and the std::map codec lets
// the later value overwrite the earlier.
ReadStatus read_map(Deserializer& d, void* self, EntryFn entry) {
    ReadStatus st = d.begin_map("a map");
    if (!st) return st;
    ReadStatus visited;
    for (;;) {
        auto key = d.next_key();
        if (!key) {
            visited = read_fail(std::move(key).error());
            break;
        }
        if (!*key) break;
        // The key is copied before the reader moves on to the value, so entry owns a string that
        // does not depend on the reader.
        std::string k(**key);
        visited = d.before_value();
        if (!visited) break;
        visited = entry(d, self, std::move(k));
        if (!visited) break;
    }
    return d.end_map(std::move(visited));
}

namespace {

// The first declared member named `key`. Length and first byte are compared
// inline before the bytes, which rejects nearly every other member cheaply.
std::size_t find_key(const RecordShape& shape, std::string_view key) {
    const std::size_t n = shape.keys.size();
    const std::string_view* keys = shape.keys.data();
    const std::size_t len = key.size();
    // An empty key is handled apart because key[0] below needs at least one byte.
    if (len == 0) {
        for (std::size_t i = 0; i < n; ++i)
            if (keys[i].empty()) return i;
        return n;
    }
    const char head = key[0];
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view k = keys[i];
        // The equal, nonzero length must be tested first: it makes k[0] and the memcmp over len
        // bytes stay within both texts.
        if (k.size() == len && k[0] == head && std::memcmp(k.data(), key.data(), len) == 0) return i;
    }
    return n;
}

// Returns the number of no element, since members are tracked by bit; the caller closes the object
// with whatever status comes back.
ReadStatus visit_object(Deserializer& d, const RecordShape& shape, const void* record, void* out,
                        FieldReadFn read_field, FieldAbsentFn absent_field) {
    const std::size_t n = shape.keys.size();
    // Which members were met; inline for the usual record sizes.
    std::uint64_t inline_seen[4] = {0, 0, 0, 0};
    std::vector<std::uint64_t> heap_seen;
    std::uint64_t* seen_bits = inline_seen;
    // Four words hold 256 bits. A record of 300 members needs (300 + 63) / 64 = 5 words from the
    // heap.
    if (n > 256) {
        heap_seen.assign((n + 63) / 64, 0);
        seen_bits = heap_seen.data();
    }
    // Member 70 is bit 6 of word 1: 70 >> 6 is 1 and 70 & 63 is 6.
    const auto seen = [&](std::size_t i) { return (seen_bits[i >> 6] >> (i & 63)) & 1; };
    const auto mark = [&](std::size_t i) { seen_bits[i >> 6] |= std::uint64_t{1} << (i & 63); };
    for (;;) {
        auto key = d.next_key();
        if (!key) return read_fail(std::move(key).error());
        if (!*key) break;
        const std::size_t i = find_key(shape, **key);
        if (i == n) {
            // An unknown key fails before its value is looked at.
            if (shape.deny_unknown_fields) return read_fail(errors::unknown_field(**key, shape.keys));
            // The value of an ignored key must still be consumed, or the next call to next_key
            // would not stand at a key.
            ReadStatus st = d.before_value();
            if (!st) return st;
            st = d.skip_value();
            if (!st) return st;
            continue;
        }
        if (seen(i)) return read_fail(errors::duplicate_field(shape.keys[i]));
        mark(i);
        ReadStatus st = d.before_value();
        if (!st) return st;
        st = read_field(d, record, out, i);
        if (!st) return st;
    }
    // Absent members are settled in declaration order; the first required one
    // is the fault.
    for (std::size_t i = 0; i < n; ++i) {
        if (seen(i)) continue;
        // This test must precede absent_field, because required members are declared with a null
        // absent step.
        if (shape.presence[i] == Presence::Required) return read_fail(errors::missing_field(shape.keys[i]));
        absent_field(record, out, i);
    }
    return {};
}

ReadStatus visit_array(Deserializer& d, const RecordShape& shape, const void* record, void* out, FieldReadFn read_field,
                       FieldAbsentFn absent_field, std::size_t& consumed) {
    const std::size_t n = shape.keys.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto has = d.seq_next();
        if (!has) return read_fail(std::move(has).error());
        if (!*has) {
            // Only defaulted members may be left out, and only at the end.
            if (shape.presence[i] == Presence::Defaulted) {
                // Later members are still visited after the end. With a required, b defaulted, c
                // required and one element, b gets its default and c fails with length 2.
                absent_field(record, out, i);
                continue;
            }
            return read_fail(errors::invalid_length(i, shape.positional));
        }
        ReadStatus st = read_field(d, record, out, i);
        if (!st) return st;
        ++consumed;
    }
    return {};
}

}  // namespace

ReadStatus read_struct(Deserializer& d, const RecordShape& shape, const void* record, void* out, FieldReadFn read_field,
                       FieldAbsentFn absent_field) {
    auto form = d.begin_struct(shape.expected);
    if (!form) return read_fail(std::move(form).error());
    if (*form == StructForm::Object) return d.end_map(visit_object(d, shape, record, out, read_field, absent_field));
    std::size_t consumed = 0;
    // Visiting is a statement of its own because it changes consumed; inside the end_seq call the
    // order of evaluating the two arguments would not be fixed.
    ReadStatus visited = visit_array(d, shape, record, out, read_field, absent_field, consumed);
    return d.end_seq(std::move(visited), consumed);
}

ReadStatus read_struct_from_content(const Value& content, const RecordShape& shape, const void* record, void* out,
                                    FieldReadFn read_field, FieldAbsentFn absent_field) {
    ValueDeserializer d(content, Road::Content);
    return read_struct(d, shape, record, out, read_field, absent_field);
}

// Reading b:1, a:2, b:3 gives a:2, b:3, so a repeated key is no longer visible afterwards.
ReadResult<Value> buffer_parsed(Deserializer& d) {
    return d.buffer_value(ParseOptions{ObjectOrder::Sorted, DuplicateKeys::Keep});
}

// Keeps every occurrence of a key, so a record tried as an untagged alternative can still refuse
// duplicates in visit_object.
ReadResult<Value> buffer_content(Deserializer& d) {
    return d.buffer_value(ParseOptions{ObjectOrder::Document, DuplicateKeys::Keep});
}

JsonReadError untagged_mismatch(std::string_view enum_name) {
    return errors::custom(fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

}  // namespace corvesta::json::detail
