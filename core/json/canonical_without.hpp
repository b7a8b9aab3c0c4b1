// The canonical ASCII form of an object with members left out, written in
// place rather than over an edited copy: the digests of records that carry
// their own digest as a member (a catalogue row's, its header's) are taken
// over the record without it.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace corvesta::json {

// Appends the bytes write_canonical_json gives for `object` with every
// member named `omitted` erased (none when empty); when `nested` is not
// empty, the object value of the member of that name is written with every
// member named `nested_omitted` erased in turn.
void write_canonical_json_without(const Object& object, std::string_view omitted, std::string& out,
                                  std::string_view nested = {}, std::string_view nested_omitted = {});

}  // namespace corvesta::json
