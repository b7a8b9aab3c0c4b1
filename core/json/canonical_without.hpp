// The canonical ASCII form of an object with members left out, written in
// place rather than over an edited copy: the digests of records that carry
// their own digest as a member (a catalogue row's, its header's) are taken
// over the record without it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace corvesta::json {

// Appends the bytes write_canonical_json gives for `object` with every
// member named `omitted` erased (none when empty); when `nested` is not
// empty, the object value of the member of that name is written with every
// member named `nested_omitted` erased in turn.
void write_canonical_json_without(const Object& object, std::string_view omitted, std::string& out,
                                  std::string_view nested = {}, std::string_view nested_omitted = {});

// Where the rows of a table-holding object lie in its canonical text: the
// bytes of every element of every array member the text holds, and in an
// element that is an object the bytes its member `row_omitted` takes there
// with one separating comma. The element's own canonical form without that
// member is its bytes with that piece cut out, so a reader that digests both
// the whole text and each row without its digest writes every row once.
struct CanonicalRowSpans {
    struct Row {
        std::size_t begin = 0, end = 0;
        // Within [begin, end); empty (at begin) when the row has no such member.
        std::size_t cut_begin = 0, cut_end = 0;
    };
    struct Rows {
        const Array* array = nullptr;  // the member value written
        std::size_t first = 0;         // its first element's entry in `rows`
    };
    std::vector<Rows> arrays;
    std::vector<Row> rows;
};

// write_canonical_json_without, recording in `spans` (emptied first) where
// the elements of the object's array members went.
void write_canonical_json_without(const Object& object, std::string_view omitted, std::string& out,
                                  std::string_view nested, std::string_view nested_omitted,
                                  std::string_view row_omitted, CanonicalRowSpans& spans);

}  // namespace corvesta::json
