// The canonical catalogues of the template input: names and variable-length
// sequences referred to by dense u32 IDs, each ID the entry's rank in the
// catalogue's canonical order.  The lookups turn a row's name or sequence
// into its ID while a row is converted; the flatteners turn a finished
// catalogue (its entries in ID order) into range records over one pool, the
// columnar form the template input reader and the all-flow helicity support
// read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"

namespace corvesta::recurrence {

struct CatalogRange {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    std::uint32_t id = 0;  // the record's position
    friend bool operator==(const CatalogRange&, const CatalogRange&) = default;
};

// The ranges cover the pool in order without gap.
template <class T>
struct CanonicalSequenceCatalog {
    std::vector<CatalogRange> ranges;
    std::vector<T> pool;
    friend bool operator==(const CanonicalSequenceCatalog&, const CanonicalSequenceCatalog&) = default;
};

// A coupling name with its power; powers are unsigned, as the template
// input's coupling_order_terms.power column holds them.
struct CouplingOrder {
    std::string name;
    std::uint32_t order = 0;
    friend bool operator==(const CouplingOrder&, const CouplingOrder&) = default;
};
using QuantumNumberFlow = std::pair<std::string, std::string>;

// Sequences lexicographically (signed for i32, unsigned for u32, a prefix
// first), the order std::vector's own comparison gives; any contiguous list
// of the elements is looked up as it stands, without a vector made for it.
template <class T>
struct SequenceOrder {
    using is_transparent = void;
    bool operator()(std::span<const T> a, std::span<const T> b) const noexcept {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

// Names by their bytes.
using NameCatalog = std::map<std::string, std::uint32_t, std::less<>>;
using I32SequenceCatalog = std::map<std::vector<std::int32_t>, std::uint32_t, SequenceOrder<std::int32_t>>;
using U32SequenceCatalog = std::map<std::vector<std::uint32_t>, std::uint32_t, SequenceOrder<std::uint32_t>>;

// u32::MAX for an absent name; InvalidArgument "unknown {label}" for one
// the catalogue lacks.
[[nodiscard]] Result<std::uint32_t> canonical_name_id(std::optional<std::string_view> name, const NameCatalog& catalog,
                                                      std::string_view label);
// InvalidArgument "{label} is absent from its canonical catalog".
[[nodiscard]] Result<std::uint32_t> canonical_i32_sequence_id(const std::vector<std::int32_t>& sequence,
                                                              const I32SequenceCatalog& catalog,
                                                              std::string_view label);
[[nodiscard]] Result<std::uint32_t> canonical_u32_sequence_id(const std::vector<std::uint32_t>& sequence,
                                                              const U32SequenceCatalog& catalog,
                                                              std::string_view label);
// The same for any contiguous list (a row's ids built without a vector).
[[nodiscard]] Result<std::uint32_t> canonical_sequence_id(std::span<const std::int32_t> sequence,
                                                          const I32SequenceCatalog& catalog, std::string_view label);
[[nodiscard]] Result<std::uint32_t> canonical_sequence_id(std::span<const std::uint32_t> sequence,
                                                          const U32SequenceCatalog& catalog, std::string_view label);

// Entries in ID order, copied; InvalidArgument "{label} exceeds u32" for a
// position that does not fit u32.
[[nodiscard]] Result<CanonicalSequenceCatalog<std::int32_t>> intern_i32_sequences(
    std::span<const std::vector<std::int32_t>> entries, std::string_view label);
[[nodiscard]] Result<CanonicalSequenceCatalog<std::uint32_t>> intern_u32_sequences(
    std::span<const std::vector<std::uint32_t>> entries);
[[nodiscard]] Result<CanonicalSequenceCatalog<CouplingOrder>> intern_coupling_orders(
    std::span<const std::vector<CouplingOrder>> entries);
[[nodiscard]] Result<CanonicalSequenceCatalog<QuantumNumberFlow>> intern_quantum_number_flows(
    std::span<const std::vector<QuantumNumberFlow>> entries);

}  // namespace corvesta::recurrence
