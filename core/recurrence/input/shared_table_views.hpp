// Tables of the same name and columns in the builder input and the
// template input (digest catalogue, exact factors, string bytes and ranges,
// u32 sequence values), described once for both readers.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/foundations/column_views.hpp"

namespace corvesta::recurrence {

// The visitor is called for the columns in the order written, and recurrence_table_spec turns that
// order into the schema order that verification and digests depend on.
template <template <class> class C>
struct DigestCatalogColumns {
    static constexpr std::string_view name = "digest_catalog";
    C<std::uint32_t> id{};
    C<std::uint8_t> value{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The 32 is the number of elements per row, so row 2 of value covers elements 64 to 95; id
        // takes the default of one. The chain stops at the first column for which the visitor
        // returns false.
        return v("id", s.id) && v("value", s.value, 32);
    }
    friend bool operator==(const DigestCatalogColumns&, const DigestCatalogColumns&) = default;
};
using DigestCatalogTable = TableView<DigestCatalogColumns>;

// Each part of a factor is held as a string id rather than a number, so a reader must resolve four
// strings to obtain one complex value.
template <template <class> class C>
struct ExactFactorsColumns {
    static constexpr std::string_view name = "exact_factors";
    C<std::uint32_t> id{}, real_numerator_string_id{}, real_denominator_string_id{}, imag_numerator_string_id{},
        imag_denominator_string_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("id", s.id) && v("real_numerator_string_id", s.real_numerator_string_id) &&
               v("real_denominator_string_id", s.real_denominator_string_id) &&
               v("imag_numerator_string_id", s.imag_numerator_string_id) &&
               v("imag_denominator_string_id", s.imag_denominator_string_id);
    }
    friend bool operator==(const ExactFactorsColumns&, const ExactFactorsColumns&) = default;
};
using ExactFactorsTable = TableView<ExactFactorsColumns>;

using StringBytesTable = OneColumnTable<"string_bytes", std::uint8_t, "value">;

// Start and count are u64, unlike the u32 ids; a row with start 10 and count 3 covers positions 10
// to 12.
template <template <class> class C>
struct StringRangesColumns {
    static constexpr std::string_view name = "string_ranges";
    C<std::uint64_t> start{}, count{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("start", s.start) && v("count", s.count);
    }
    friend bool operator==(const StringRangesColumns&, const StringRangesColumns&) = default;
};
using StringRangesTable = TableView<StringRangesColumns>;

using U32SequenceValuesTable = OneColumnTable<"u32_sequence_values", std::uint32_t, "value">;

}  // namespace corvesta::recurrence
