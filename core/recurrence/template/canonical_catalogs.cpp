/*
 * Looks up the dense IDs of names and integer sequences in catalogues that already exist, and
 * packs finished sequence lists into ranges over one shared pool. The public functions are thin
 * typed entry points: the sequence lookups all end in sequence_id and the packers in flatten,
 * while names have their own lookup. A failed lookup never adds an entry; it returns an error that
 * carries the caller's label.
 */
#include "core/recurrence/template/canonical_catalogs.hpp"

#include <fmt/format.h>

namespace corvesta::recurrence {
namespace {

// Each range is recorded before its elements are appended, so its start is the pool's size at that
// moment. Entries {5,6}, {}, {7} give starts 0, 2, 2 with counts 2, 0, 1 over the pool 5, 6, 7. An
// empty entry still takes a position, and equal entries are not merged, since either would shift
// the later IDs.
template <class T>
Result<CanonicalSequenceCatalog<T>> flatten(std::span<const std::vector<T>> entries, std::string_view label) {
    CanonicalSequenceCatalog<T> out;
    out.ranges.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > kMissingCatalogId) return fail_invalid_argument(fmt::format("{} exceeds u32", label));
        out.ranges.push_back({out.pool.size(), entries[i].size(), static_cast<std::uint32_t>(i)});
        out.pool.insert(out.pool.end(), entries[i].begin(), entries[i].end());
    }
    return out;
}

// The key may be a span although the maps hold vectors, because their transparent SequenceOrder
// compares the two directly.
template <class Map, class Key>
Result<std::uint32_t> sequence_id(const Map& catalog, const Key& key, std::string_view label) {
    const auto found = catalog.find(key);
    if (found == catalog.end())
        return fail_invalid_argument(fmt::format("{} is absent from its canonical catalog", label));
    return found->second;
}

}  // namespace

Result<std::uint32_t> canonical_name_id(std::optional<std::string_view> name, const NameCatalog& catalog,
                                        std::string_view label) {
    // No name is valid input and returns before the search; a present but empty name is still
    // looked up.
    if (!name) return kMissingCatalogId;
    const auto found = catalog.find(*name);
    if (found == catalog.end()) return fail_invalid_argument(fmt::format("unknown {}", label));
    return found->second;
}

Result<std::uint32_t> canonical_i32_sequence_id(const std::vector<std::int32_t>& sequence,
                                                const I32SequenceCatalog& catalog, std::string_view label) {
    return canonical_sequence_id(std::span<const std::int32_t>(sequence), catalog, label);
}

Result<std::uint32_t> canonical_u32_sequence_id(const std::vector<std::uint32_t>& sequence,
                                                const U32SequenceCatalog& catalog, std::string_view label) {
    return canonical_sequence_id(std::span<const std::uint32_t>(sequence), catalog, label);
}

Result<std::uint32_t> canonical_sequence_id(std::span<const std::int32_t> sequence, const I32SequenceCatalog& catalog,
                                            std::string_view label) {
    return sequence_id(catalog, sequence, label);
}

Result<std::uint32_t> canonical_sequence_id(std::span<const std::uint32_t> sequence, const U32SequenceCatalog& catalog,
                                            std::string_view label) {
    return sequence_id(catalog, sequence, label);
}

Result<CanonicalSequenceCatalog<std::int32_t>> intern_i32_sequences(std::span<const std::vector<std::int32_t>> entries,
                                                                    std::string_view label) {
    return flatten(entries, label);
}

Result<CanonicalSequenceCatalog<std::uint32_t>> intern_u32_sequences(
    std::span<const std::vector<std::uint32_t>> entries) {
    return flatten(entries, "u32 sequence");
}

Result<CanonicalSequenceCatalog<CouplingOrder>> intern_coupling_orders(
    std::span<const std::vector<CouplingOrder>> entries) {
    return flatten(entries, "coupling-order");
}

Result<CanonicalSequenceCatalog<QuantumNumberFlow>> intern_quantum_number_flows(
    std::span<const std::vector<QuantumNumberFlow>> entries) {
    return flatten(entries, "quantum-number flow");
}

}  // namespace corvesta::recurrence
