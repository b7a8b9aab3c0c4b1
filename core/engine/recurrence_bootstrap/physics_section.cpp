/*
 * Turns one process's physics into the bytes of a bootstrap section and back. On the way out, the
 * free-form extensions are first brought into a canonical form, then a size pass fixes the body
 * length, and only then are the header, the record and the extension object appended to one
 * buffer. On the way in, one reader runs through the body in that same order, with a decode
 * context beside it that carries the nesting depth, the node budget and the bytes still owed. The
 * size functions, the writers and the readers each spell out the format, so a change to one must
 * be made in all of them.
 */
#include "core/engine/recurrence_bootstrap/physics_section.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/foundations/compact_record.hpp"
#include "core/engine/recurrence_bootstrap/section_headers_internal.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta::recurrence_bootstrap {

// The values must equal the positions of the alternatives in the variant, because writing casts
// index() straight to this enum.
enum class ColorComponentKind : std::uint8_t { LcFlow = 0, Contracted = 1 };

// A colour component is a variant: its index, then the members of its
// alternative.
struct ColorComponentAlternative {
    // One function serves both directions: a const record already has its alternative and is only
    // visited, while a mutable one learns its alternative from the input and is then filled.
    template <class V, class R>
    bool visit(V& v, R& r) const {
        if constexpr (std::is_const_v<R>) {
            const auto kind = static_cast<ColorComponentKind>(r.index());
            if (!v.variant(kind, "ColorComponent", 2)) return false;
            return std::visit([&](const auto& alternative) { return v(alternative); }, r);
        } else {
            ColorComponentKind kind{};
            // The 2 is the number of alternatives. A third one needs a larger count here and in
            // the const branch, and a test of its own below, since any kind other than LcFlow
            // falls through to ContractedColor.
            if (!v.variant(kind, "ColorComponent", 2)) return false;
            // emplace puts a default-built alternative in place before its members are read, so a
            // failed read leaves a partly filled component that the caller must discard.
            if (kind == ColorComponentKind::LcFlow) return v(r.template emplace<physics::LcColorFlow>());
            return v(r.template emplace<physics::ContractedColor>());
        }
    }
};

}  // namespace corvesta::recurrence_bootstrap

namespace corvesta {

// encode_record and decode_record work from these lists, so adding, dropping or moving a member
// changes the stored bytes and calls for a new format version.
CORVESTA_COMPACT_RECORD(physics::Coverage, Coverage, &R::helicities, &R::color, &R::color_kind,
                        &R::structural_zero_helicity_count)
CORVESTA_COMPACT_RECORD(physics::ExternalParticle, ExternalParticle, &R::index, &R::label, &R::particle, &R::pdg,
                        EnumIndex<&R::role>{"ParticleRole", 2}, &R::momentum_slot, &R::momentum_components)
CORVESTA_COMPACT_RECORD(physics::Helicity, Helicity, &R::id, &R::index, &R::values, &R::computed, &R::structural_zero,
                        &R::representative_id, &R::coefficient)
CORVESTA_COMPACT_RECORD(physics::LcColorFlow, LcColorFlow, &R::id, &R::index, &R::word, &R::computed,
                        &R::representative_id, &R::coefficient)
CORVESTA_COMPACT_RECORD(physics::ContractedColor, ContractedColor, &R::id, &R::index, &R::description)
CORVESTA_COMPACT_RECORD(physics::ReductionGroup, ReductionGroup, &R::id, &R::representative_helicity_id,
                        &R::representative_color_id, &R::physical_helicity_ids, &R::physical_color_ids)
CORVESTA_COMPACT_RECORD(physics::Reduction, Reduction, EnumIndex<&R::kind>{"ReductionKind", 2}, &R::groups)
CORVESTA_COMPACT_RECORD(physics::ModelParameter, ModelParameter, &R::name, EnumIndex<&R::kind>{"ParameterKind", 6},
                        &R::default_real, &R::default_imaginary, &R::mutable_)
CORVESTA_COMPACT_RECORD(physics::SelectorCapabilities, SelectorCapabilities, &R::helicity, &R::color_flow,
                        &R::contracted_color)
// The first twelve members; `extensions` follows in compact JSON.
CORVESTA_COMPACT_RECORD(physics::ProcessPhysics, ProcessPhysics, &R::schema_version, &R::kind, &R::process_id,
                        &R::process, EnumIndex<&R::color_accuracy>{"ColorAccuracy", 3}, &R::coverage,
                        &R::external_particles, &R::helicities, &R::color_components, &R::reduction,
                        &R::model_parameters, &R::selectors)

CORVESTA_COMPACT_RECORD(physics::ColorComponent, ColorComponent, recurrence_bootstrap::ColorComponentAlternative{})

}  // namespace corvesta

namespace corvesta::recurrence_bootstrap {

namespace {

constexpr std::uint64_t kSignBit = 1ull << 63;
// The pattern of positive infinity: with the sign cleared, finite doubles lie below it and NaNs
// above it.
constexpr std::uint64_t kExponentAllOnes = 0x7FF0000000000000ull;

// Works on the raw pattern, so a number can be judged before it becomes a double. The largest
// finite value, 0x7FEFFFFFFFFFFFFF, passes; negative infinity, 0xFFF0000000000000, loses its sign
// bit, equals the limit and is refused.
bool finite_pattern(std::uint64_t bits) { return (bits & ~kSignBit) < kExponentAllOnes; }

CompactDecodeFault nesting_fault() { return "compact JSON nesting exceeds its depth limit"; }

CorvestaError extension_bounds(std::string_view detail) {
    return CorvestaError::artifact(fmt::format("compact recurrence physics extension exceeds its bounds: {}", detail));
}

template <class T>
CompactDecodeResult<T> fault(std::string text) {
    return std::unexpected(std::move(text));
}

// Reads an element count and refuses it before the caller reserves or loops on it. With 10 bytes
// left and 3 elements owed to outer containers, a count of 7 passes, while 8 is reported as 1 byte
// short.
CompactDecodeResult<std::uint64_t> compact_count(CompactRecordReader& r, const CompactJsonDecodeContext& c,
                                                 std::string_view label) {
    auto n = r.u64();
    if (!n) return n;
    // This bound comes first because the sum below relies on it not to wrap.
    if (*n > c.payload_length)
        return fault<std::uint64_t>(
            fmt::format("compact JSON {} count {} cannot fit in the encoded payload", label, *n));
    // A count the bytes left cannot hold (every node takes a byte, and so
    // does every element the enclosing containers still owe) is a truncation
    // before anything is reserved.
    // (Both terms are at most the payload length, so the sum cannot wrap.)
    if (*n + c.owed > r.remaining())
        return fault<std::uint64_t>(fmt::format("truncated input: {} more bytes needed", *n + c.owed - r.remaining()));
    return n;
}

// Reads a length and that many bytes, for string values and object keys alike. The length is
// checked before the cast to size_t, and the text is checked as UTF-8 before anyone sees it.
CompactDecodeResult<std::string> compact_string(CompactRecordReader& r, const CompactJsonDecodeContext& c,
                                                std::string_view label) {
    auto n = r.u64();
    if (!n) return std::unexpected(std::move(n).error());
    if (*n > c.payload_length)
        return fault<std::string>(
            fmt::format("compact JSON {} length {} cannot fit in the encoded payload", label, *n));
    auto raw = r.take(static_cast<std::size_t>(*n));
    if (!raw) return std::unexpected(std::move(raw).error());
    std::string text;
    // A failed allocation becomes a decode fault like any other, so callers need to handle only
    // the result and no exception from this copy.
    try {
        text.assign(reinterpret_cast<const char*>(raw->data()), raw->size());
    } catch (const std::exception& e) {
        return fault<std::string>(fmt::format("could not allocate compact JSON {}: {}", label, e.what()));
    }
    if (!is_valid_utf8(text)) return fault<std::string>("invalid UTF-8 in a string");
    return text;
}

// Reads an object body, that is a count and then key and value pairs, without a tag. The caller
// has read the tag if there is one and has raised the depth; the outermost extensions object has
// neither. After a fault the context keeps its half-way counters and must not be used again.
CompactDecodeResult<json::Object> compact_object(CompactRecordReader& r, CompactJsonDecodeContext& c) {
    auto n = compact_count(r, c, "object");
    if (!n) return std::unexpected(std::move(n).error());
    json::Object object;
    std::string previous;
    // All members are owed at once, and each stops being owed as it is begun. In an object of 3
    // members, 2 are still owed while the first value is read, so with 5 bytes left a nested array
    // may claim at most 3 elements.
    c.owed += *n;
    for (std::uint64_t i = 0; i < *n; ++i) {
        --c.owed;
        auto key = compact_string(r, c, "object key");
        if (!key) return std::unexpected(std::move(key).error());
        // Comparing neighbours is enough to rule out every duplicate and gives an object a single
        // accepted key order. The first key is exempt because it may be empty, and an empty key is
        // not greater than the empty starting value of previous.
        if (i > 0 && !(previous < *key))
            return fault<json::Object>("compact JSON object keys must be unique and strictly ordered");
        auto value = decode_compact_json_value(r, c);
        if (!value) return std::unexpected(std::move(value).error());
        // The copy must be taken before the key is moved into the object.
        previous = *key;
        object.push_back(std::move(*key), std::move(*value));
    }
    return object;
}

}  // namespace

// Has to agree case by case with encode_compact_json_value, since the header's body length is
// built from it. An array of true and null takes 1 byte of tag, 1 of count, 2 for true and 1 for
// null, 5 in all.
std::size_t compact_json_encoded_size(const json::Value& value) {
    switch (value.kind()) {
        case json::ValueKind::Null: return 1;
        case json::ValueKind::Bool: return 2;
        case json::ValueKind::U64: return 1 + varint_size(*value.as_u64());
        case json::ValueKind::I64: return 1 + varint_size(zig_zag(*value.as_i64()));
        // The exponent sits in the high bits, so common floats make long varints: 0.0 takes 1 byte
        // after its tag, but 1.0 has its top set bit at position 61 and takes 9.
        case json::ValueKind::F64: return 1 + varint_size(std::bit_cast<std::uint64_t>(*value.as_f64()));
        case json::ValueKind::String: return 1 + string_size(*value.as_string());
        case json::ValueKind::Array: {
            std::size_t n = 1 + varint_size(value.as_array()->size());
            for (const json::Value& e : *value.as_array()) n += compact_json_encoded_size(e);
            return n;
        }
        case json::ValueKind::Object: {
            const auto& members = value.as_object()->members();
            std::size_t n = 1 + varint_size(members.size());
            // A key is a bare length and its bytes; only the value has a tag.
            for (const json::Member& m : members) n += string_size(m.key) + compact_json_encoded_size(m.value);
            return n;
        }
    }
    // Reached only by a kind that no case names.
    return 0;
}

// Recurses once per nesting level with no limit of its own, so it depends on the depth check made
// by compact_json_from_extension.
void encode_compact_json_value(const json::Value& value, std::vector<std::uint8_t>& output) {
    CompactRecordWriter w(output);
    // The enum's numbers are the stored tags, so renumbering json::ValueKind would change the
    // format. They stay small enough for a varint of one byte, which the size function counts as a
    // fixed 1.
    w.varint(static_cast<std::uint32_t>(value.kind()));
    switch (value.kind()) {
        case json::ValueKind::Null: break;
        case json::ValueKind::Bool: w.boolean(*value.as_bool()); break;
        case json::ValueKind::U64: w.varint(*value.as_u64()); break;
        case json::ValueKind::I64: w.signed_varint(*value.as_i64()); break;
        case json::ValueKind::F64: w.varint(std::bit_cast<std::uint64_t>(*value.as_f64())); break;
        case json::ValueKind::String: w.string(*value.as_string()); break;
        case json::ValueKind::Array:
            w.varint(value.as_array()->size());
            // The nested call opens its own writer on the same vector, so w may not rely on a
            // position remembered from before the call.
            for (const json::Value& e : *value.as_array()) encode_compact_json_value(e, output);
            break;
        case json::ValueKind::Object:
            w.varint(value.as_object()->members().size());
            for (const json::Member& m : value.as_object()->members()) {
                w.string(m.key);
                encode_compact_json_value(m.value, output);
            }
            break;
    }
}

CompactDecodeResult<json::Value> decode_compact_json_value(CompactRecordReader& r, CompactJsonDecodeContext& c) {
    // Depth counts the tagged containers around a value. The outer extensions object is not
    // counted here or in compact_json_from_extension, so both directions allow 128 enclosing
    // containers and refuse the 129th.
    if (c.depth > kCompactJsonDepthLimit) return std::unexpected(nesting_fault());
    // Each node uses at least its tag byte, so a budget equal to the body length cannot run out on
    // a well-formed section.
    if (c.node_budget == 0) return fault<json::Value>("compact JSON node count cannot fit in the encoded payload");
    --c.node_budget;
    // The tag is the value's json::ValueKind, as the encoder writes it.
    auto tag = r.variant("CompactJsonValue", std::to_underlying(json::ValueKind::Object) + 1);
    if (!tag) return std::unexpected(std::move(tag).error());
    switch (static_cast<json::ValueKind>(*tag)) {
        case json::ValueKind::Null: return json::Value();
        case json::ValueKind::Bool: {
            auto b = r.boolean();
            if (!b) return std::unexpected(std::move(b).error());
            return json::Value(*b);
        }
        case json::ValueKind::U64: {
            auto u = r.u64();
            if (!u) return std::unexpected(std::move(u).error());
            return json::Value(*u);
        }
        case json::ValueKind::I64: {
            auto u = r.u64();
            if (!u) return std::unexpected(std::move(u).error());
            // Undoes zig-zag: the low bit is the sign, and 0 minus it is a mask of all zeros or
            // all ones. Stored 4 gives 2, stored 3 gives 1 xor all ones, which is -2.
            const auto v = static_cast<std::int64_t>((*u >> 1) ^ (0 - (*u & 1)));
            return json::Value(v);
        }
        case json::ValueKind::F64: {
            auto bits = r.u64();
            if (!bits) return std::unexpected(std::move(bits).error());
            if (!finite_pattern(*bits)) return fault<json::Value>("compact JSON number must be finite");
            return json::Value(std::bit_cast<double>(*bits));
        }
        case json::ValueKind::String: {
            auto s = compact_string(r, c, "string");
            if (!s) return std::unexpected(std::move(s).error());
            return json::Value(std::move(*s));
        }
        case json::ValueKind::Array: {
            auto n = compact_count(r, c, "array");
            if (!n) return std::unexpected(std::move(n).error());
            json::Array array;
            // The count is already bounded by the bytes left, but each element is a whole
            // json::Value, so the reservation can still fail and is reported as a fault.
            try {
                array.reserve(static_cast<std::size_t>(*n));
            } catch (const std::exception& e) {
                return fault<json::Value>(fmt::format("could not allocate compact JSON array: {}", e.what()));
            }
            // Raised only for the elements and lowered after the last one. A fault returns without
            // lowering it, which does no harm as the whole decode ends there.
            ++c.depth;
            c.owed += *n;
            for (std::uint64_t i = 0; i < *n; ++i) {
                --c.owed;
                auto e = decode_compact_json_value(r, c);
                if (!e) return e;
                array.push_back(std::move(*e));
            }
            --c.depth;
            return json::Value(std::move(array));
        }
        // Object is the only kind meant to leave the switch, so the code after it treats whatever
        // arrives as an object; a new kind must return from its own case.
        case json::ValueKind::Object: break;
    }
    ++c.depth;
    auto o = compact_object(r, c);
    --c.depth;
    if (!o) return std::unexpected(std::move(o).error());
    return json::Value(std::move(*o));
}

// Builds a normalised copy and leaves the input alone. The size pass and the writer rely on its
// result and repeat none of these checks.
Result<json::Value> compact_json_from_extension(const json::Value& value, std::size_t depth) {
    if (depth > kCompactJsonDepthLimit)
        return fail(extension_bounds(fmt::format("nesting exceeds the {}-level limit", kCompactJsonDepthLimit)));
    switch (value.kind()) {
        case json::ValueKind::F64:
            if (!finite_pattern(std::bit_cast<std::uint64_t>(*value.as_f64())))
                return fail_artifact("compact recurrence physics extension has a non-finite JSON number");
            return value;
        case json::ValueKind::Array: {
            json::Array out;
            out.reserve(value.as_array()->size());
            for (const json::Value& e : *value.as_array())
                out.push_back(CORVESTA_TRY(compact_json_from_extension(e, depth + 1)));
            return json::Value(std::move(out));
        }
        case json::ValueKind::Object: {
            json::Object out;
            for (const json::Member& m : value.as_object()->members())
                out.push_back(m.key, CORVESTA_TRY(compact_json_from_extension(m.value, depth + 1)));
            // compact_object refuses keys that are not strictly ascending, so an object stored
            // without this step might not be readable again. Inner objects were sorted by the
            // recursive calls.
            out.sort_keep_last();
            return json::Value(std::move(out));
        }
        default: return value;
    }
}

Result<std::vector<std::uint8_t>> encode_bootstrap_physics_section(const physics::ProcessPhysics& physics) {
    // All extensions are normalised before a byte is written, and the same copies feed both the
    // size pass and the writing pass, so the two cannot see different values.
    std::vector<std::pair<std::string, json::Value>> extensions;
    extensions.reserve(physics.extensions.size());
    for (const auto& [name, value] : physics.extensions)  // a std::map: names ascend by bytes
        extensions.emplace_back(name, CORVESTA_TRY(compact_json_from_extension(value)));
    std::size_t body_length = encoded_size(physics) + varint_size(extensions.size());
    for (const auto& [name, value] : extensions) body_length += string_size(name) + compact_json_encoded_size(value);
    // Must precede the narrowing cast into the header, which would otherwise silently drop the
    // high bits of the length.
    if (!fits_u32(body_length))
        return fail_artifact(fmt::format("{} body length exceeds its u32 wire domain", kPhysicsSectionFormat));
    const std::size_t total = kPhysicsSectionHeaderLength + body_length;
    std::vector<std::uint8_t> section;
    CORVESTA_TRY(reserve_encoding(section, total, kPhysicsSectionFormat));
    append_header(section, PhysicsSectionHeader{.body_length = static_cast<std::uint32_t>(body_length)});
    encode_record(physics, section);
    CompactRecordWriter w(section);
    // The extensions are written as an object body with no tag, because the decoder calls
    // compact_object on them directly.
    w.varint(extensions.size());
    for (const auto& [name, value] : extensions) {
        w.string(name);
        encode_compact_json_value(value, section);
    }
    // Catches a size function that has drifted from its writer, which would leave a wrong body
    // length in the header.
    CORVESTA_TRY(check_encoded_size(total, section.size(), kPhysicsSectionFormat));
    return section;
}

Result<physics::ProcessPhysics> decode_bootstrap_physics_section(std::span<const std::uint8_t> section) {
    const PhysicsSectionHeader header = CORVESTA_TRY(read_header<PhysicsSectionHeader>(section, kPhysicsSectionFormat));
    const std::uint64_t body_length = header.body_length;
    // The sum is taken in 64 bits and cannot wrap. The match is exact: a body length of 100 needs
    // a section of 116 bytes, and one byte more or less is refused.
    if (body_length + kPhysicsSectionHeaderLength != section.size())
        return fail_serialization(fmt::format("{} payload length is {}, expected {}", kPhysicsSectionFormat,
                                              section.size(), body_length + kPhysicsSectionHeaderLength));
    const auto body = section.subspan(kPhysicsSectionHeaderLength);
    const auto decode_fault = [](const CompactDecodeFault& f) {
        return CorvestaError::serialization(fmt::format("could not decode {}: {}", kPhysicsSectionFormat, f));
    };
    CompactRecordReader reader(body);
    auto record = decode_record<physics::ProcessPhysics>(reader);
    if (!record) return fail(decode_fault(record.error()));
    // Depth 0, then the body length as both the limit for counts and the node budget; owed starts
    // at 0. That length includes the record already read, so compact_count also compares with the
    // bytes really left.
    CompactJsonDecodeContext context{0, body_length, body_length};
    auto extensions = compact_object(reader, context);
    if (!extensions) return fail(decode_fault(extensions.error()));
    if (reader.remaining() != 0)
        return fail_serialization(
            fmt::format("{} contains {} trailing bytes", kPhysicsSectionFormat, reader.remaining()));
    physics::ProcessPhysics physics = std::move(*record);
    // The decoded keys are already unique and the record's member list leaves extensions out, so
    // each emplace should insert; a failure means one of those two facts no longer holds.
    for (json::Member& m : extensions->release_members())
        if (!physics.extensions.emplace(std::move(m.key), std::move(m.value)).second)
            return fail_integrity("compact recurrence physics extensions contain a duplicate key");
    // Decoding proves only that the bytes are well formed. Validation comes last so that it sees
    // the record with its extensions in place.
    CORVESTA_TRY(physics.validate());
    return physics;
}

}  // namespace corvesta::recurrence_bootstrap
