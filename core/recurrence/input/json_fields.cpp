/*
 * Reads typed values out of parsed JSON objects and turns a missing or wrongly typed member into
 * an error text built from the caller's label. The readers are stacked: json_field finds the
 * member, the typed readers test its kind, and the nonempty-string and digest readers then check
 * its content. The returned pointers, spans and string views refer into the caller's JSON value,
 * which must outlive them. The digest helpers write a value in canonical form to a string and hash
 * that string, so equal canonical text gives equal digests.
 */
#include "core/recurrence/input/json_fields.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/input/builder_rows.hpp"

namespace corvesta::recurrence {
namespace {

// The names come by value because they are sorted here, which keeps the message independent of the
// order of members in the object. An empty list gives [], so an object that only lacks fields
// reports unexpected=[].
std::string quoted_name_list(std::vector<std::string_view> names) {
    std::sort(names.begin(), names.end());
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        append_quoted_text(out, names[i]);
    }
    out += "]";
    return out;
}

}  // namespace

// Gathers both kinds of mismatch before failing, so one message names them all. With required a
// and b, optional c, and an object holding a, c and d, it reports b missing and d unexpected. An
// absent optional name is no error. Only names are compared; the kind of each value is left to the
// typed readers.
Status check_json_object_fields(const json::Object& object, std::span<const std::string_view> required,
                                std::span<const std::string_view> optional, std::string_view label) {
    std::vector<std::string_view> missing;
    std::vector<std::string_view> unexpected;
    for (std::string_view name : required)
        if (!object.contains(name)) missing.push_back(name);
    for (const json::Member& m : object.members()) {
        const std::string_view key = m.key;
        const bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                           std::find(optional.begin(), optional.end(), key) != optional.end();
        if (!known) unexpected.push_back(key);
    }
    if (missing.empty() && unexpected.empty()) return {};
    return fail_invalid_argument(fmt::format("{} fields do not match direct-template-v1; missing={}, unexpected={}",
                                             label, quoted_name_list(std::move(missing)),
                                             quoted_name_list(std::move(unexpected))));
}

// The label has to identify the field by itself: the lookup error adds the member name, but the
// range error from json_u32_value shows the label alone.
Result<std::uint32_t> json_u32_field(const json::Object& object, std::string_view name, std::string_view label) {
    const json::Value* value = CORVESTA_TRY(json_field(object, name, label));
    return json_u32_value(*value, label);
}

Result<bool> json_bool_field(const json::Object& object, std::string_view name, std::string_view label) {
    const json::Value* value = CORVESTA_TRY(json_field(object, name, label));
    const bool* b = value->as_bool();
    if (b == nullptr) return fail_invalid_argument(fmt::format("{} must be a boolean", label));
    return *b;
}

// A member that holds JSON null counts as present. The readers that accept null depend on this to
// tell it from an absent member, which is an error.
Result<const json::Value*> json_field(const json::Object& object, std::string_view key, std::string_view label) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return fail_invalid_argument(fmt::format("{} has no {} field", label, quoted_text(key)));
    return value;
}

Result<std::span<const json::Value>> json_array_field(const json::Object& object, std::string_view key,
                                                      std::string_view label) {
    const json::Value* value = CORVESTA_TRY(json_field(object, key, label));
    const json::Array* array = value->as_array();
    if (array == nullptr) return fail_invalid_argument(fmt::format("{} must be a JSON array", label));
    // The span views the array inside the object and copies no element. The elements' kinds are
    // still unchecked, and an empty array passes as an empty span.
    return std::span<const json::Value>(*array);
}

Result<std::string_view> json_string_field(const json::Object& object, std::string_view key, std::string_view label) {
    const json::Value* value = CORVESTA_TRY(json_field(object, key, label));
    const std::string* text = value->as_string();
    if (text == nullptr) return fail_invalid_argument(fmt::format("{} must be a string", label));
    // The view points at the string stored in the object, so destroying or changing that object
    // leaves it dangling.
    return std::string_view(*text);
}

Result<std::string_view> json_nonempty_string_field(const json::Object& object, std::string_view key,
                                                    std::string_view label) {
    const std::string_view text = CORVESTA_TRY(json_string_field(object, key, label));
    if (text.empty()) return fail_invalid_argument(fmt::format("{} must not be empty", label));
    return text;
}

// JSON null gives an empty optional and nonempty text gives a view of it; an absent member, an
// empty string or another kind of value fails. A caller therefore never gets a present but empty
// string.
Result<std::optional<std::string_view>> json_optional_nonempty_string_field(const json::Object& object,
                                                                            std::string_view key,
                                                                            std::string_view label) {
    const json::Value* value = CORVESTA_TRY(json_field(object, key, label));
    if (value->is_null()) return std::optional<std::string_view>{};
    const std::string* text = value->as_string();
    if (text == nullptr || text->empty())
        return fail_invalid_argument(fmt::format("{} must be null or a nonempty string", label));
    return std::optional<std::string_view>(*text);
}

Result<Sha256Digest> json_digest_field(const json::Object& object, std::string_view key, std::string_view label) {
    const std::string_view text = CORVESTA_TRY(json_string_field(object, key, label));
    return parse_semantic_digest_hex(text, label);
}

// Null means that no id is given, which stays distinct from an id of 0. The member itself must
// still be there.
Result<std::optional<std::uint32_t>> json_prepared_kernel_id_field(const json::Object& object, std::string_view label) {
    const json::Value* value = CORVESTA_TRY(json_field(object, "prepared_kernel_id", label));
    if (value->is_null()) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(CORVESTA_TRY(json_u32_value(*value, label)));
}

Result<const json::Object*> expect_json_object(const json::Value& value, std::string_view label) {
    const json::Object* object = value.as_object();
    if (object == nullptr) return fail_invalid_argument(fmt::format("{} must be a JSON object", label));
    return object;
}

Result<std::uint32_t> json_u32_value(const json::Value& value, std::string_view label) {
    const std::uint64_t* u = value.as_u64();
    // The range test has to come before the cast, which would turn 4294967296 into 0 without
    // notice. 4294967295 is the largest value accepted.
    if (u == nullptr || !fits_u32(*u)) return fail_invalid_argument(fmt::format("{} must be a nonnegative u32", label));
    return static_cast<std::uint32_t>(*u);
}

// An empty list passes because the loop never runs, so a caller that needs at least one string
// must test the size itself. The first bad element ends the check, and the message does not tell
// its position.
Status expect_nonempty_json_strings(std::span<const json::Value> elements, std::string_view label) {
    for (const json::Value& e : elements) {
        const std::string* text = e.as_string();
        if (text == nullptr || text->empty())
            return fail_invalid_argument(fmt::format("{} must contain only nonempty strings", label));
    }
    return {};
}

Status expect_json_string_constant(const json::Object& object, std::string_view key, std::string_view expected,
                                   std::string_view label) {
    const std::string_view text = CORVESTA_TRY(json_string_field(object, key, label));
    if (text != expected)
        return fail_invalid_argument(
            fmt::format("{} {} is {}, expected {}", label, quoted_text(key), quoted_text(text), quoted_text(expected)));
    return {};
}

// The match is exact and case-sensitive, so "Source" is refused. A role added to the enum needs
// its own line here before its name can be read.
Result<DirectExecutorRole> parse_direct_executor_role(std::string_view text, std::string_view label) {
    if (text == "source") return DirectExecutorRole::Source;
    if (text == "contribution") return DirectExecutorRole::Contribution;
    if (text == "finalization") return DirectExecutorRole::Finalization;
    if (text == "closure") return DirectExecutorRole::Closure;
    return fail_invalid_argument(fmt::format("{} has unsupported direct role {}", label, quoted_text(text)));
}

// The label goes unused and the result is always a value; the Result type lets callers treat this
// step like the fallible ones.
Result<std::string> canonical_json_bytes(const json::Value& value, std::string_view) {
    // Writing into memory cannot fail for a JSON value.
    std::string out;
    // Only a starting capacity; longer output makes the string grow.
    out.reserve(128);
    json::write_canonical_json(value, out, json::CanonicalStyle::Utf8);
    return out;
}

Result<std::string> canonical_json_sha256_hex(const json::Value& value, std::string_view label) {
    const std::string bytes = CORVESTA_TRY(canonical_json_bytes(value, label));
    return sha256_hex(bytes);
}

// Recomputes the digest but does not compare it: the caller must match the result against the
// member stored under the key.
Result<Sha256Digest> json_object_digest_without_field(const json::Value& value, std::string_view key,
                                                      std::string_view label) {
    const json::Object* object = CORVESTA_TRY(expect_json_object(value, label));
    // The member is erased from a copy, since the input is const and keeps its stored digest. It
    // must go before serialising, because the stored digest was taken over the object without it.
    json::Object copy = *object;
    if (!copy.erase(key)) return fail_invalid_argument(fmt::format("{} has no {} field", label, quoted_text(key)));
    const std::string bytes = CORVESTA_TRY(canonical_json_bytes(json::Value(std::move(copy)), label));
    // An all-zero digest is refused here as well, so the final step can also end in an error.
    return require_nonzero_semantic_digest(sha256(bytes));
}

// Only builds the error; the caller does the counting and the test.
CorvestaError direct_template_executor_count_error() {
    return CorvestaError::invalid_argument("direct-template executor count exceeds u32");
}

}  // namespace corvesta::recurrence
