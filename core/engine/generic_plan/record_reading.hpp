// How every record of the generic evaluation plan (schema version 3) is read.
//
// The records of this folder are declared as member tables on the core's one
// JSON engine (core/json/record.hpp), so each of them reads in the object form
// (keys in any order; unknown and repeated keys refused; the first absent
// required member named at the closing brace) and in the array form (members
// in declaration order; only defaulted trailing members may be left out), with
// the engine's exact messages and positions. A record `R` of this folder
// offers:
//
//     R::deserialize(d)            one value at the reader's position (the
//                                  object or array form), on any road: JSON
//                                  bytes, text held in memory, or a buffered
//                                  value; a few readers return the list or
//                                  the optional record their holder stores,
//                                  as their headers say
//     read_plan_document<R>(text)  a whole document: one R, then whitespace
//
// and, because the table is found by argument-dependent lookup, any later
// record may declare a member of type R (or a list or an optional of R) and
// read it with `json::required(key, &Holder::member)`.
//
// The readers check shapes, keys and number ranges only. Ids equal to
// positions, component ranges, counts and the texts a lane accepts are checked
// by the loaders that use the records, never here; and nothing here sizes an
// allocation by a count read from the document (lists grow with the elements
// actually present).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/record.hpp"

namespace corvesta::generic_plan {

namespace json = corvesta::json;

using json::JsonReadError;
using json::ReadResult;
using json::ReadStatus;

// Reads one member value as an optional text: the whole value is taken first,
// then `null` gives none and a string its text (the empty text included);
// any other value fails with "expected a string or null", which carries no
// position of its own: the enclosing record positions it when it gives up. A
// malformed value fails with the reader's own syntax message. Used for the
// source IR's mass and width parameters and the contraction IR's metric
// signature, in both forms of those records.
[[nodiscard]] ReadResult<std::optional<std::string>> deserialize_optional_string(json::Deserializer& d);
// The same over a reader of text held in memory (the canonical-IR texts that
// the eager plan retains); one engine serves both, so results and messages
// are the same.
[[nodiscard]] ReadResult<std::optional<std::string>> deserialize_optional_string_value(json::Deserializer& d);

// The member reader form of the two functions above, for record tables.
[[nodiscard]] inline auto optional_string_member() { return json::string_or_null_reader(); }

// A whole document holding one R: a fresh reader with the nesting budget of
// the engine, the record, then only whitespace ("trailing characters"
// otherwise).
template <class R>
[[nodiscard]] ReadResult<R> read_plan_document(std::string_view text) {
    return json::read_json<R>(text);
}
template <class R>
[[nodiscard]] ReadResult<R> read_plan_document(std::span<const std::uint8_t> bytes) {
    return json::read_json<R>(bytes);
}

// Member readers for the unsigned and signed size types, whose messages name
// "usize" and "isize" although both are 64-bit integers here.
[[nodiscard]] inline auto usize_member() { return json::usize_reader(); }
[[nodiscard]] inline auto isize_member() { return json::isize_reader(); }
[[nodiscard]] inline auto usize_list_member() { return json::list_reader(json::usize_reader()); }
[[nodiscard]] inline auto optional_usize_member() { return json::nullable_reader(json::usize_reader()); }

}  // namespace corvesta::generic_plan
