/*
 * Checks a catalogue of bit masks whose 64-bit words lie in one shared table, and reads single
 * masks and bits from it. Each mask is a range of words, least significant first, with a declared
 * number of set bits. read_multiword_mask_catalog checks every row, while lookup_multiword_mask
 * repeats only the id and range checks, so a caller relying on canonical form or populations must
 * run the full check first. The returned spans view the catalogue's words and copy nothing.
 */
#include "core/recurrence/input/multiword_mask.hpp"

#include <bit>
#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/input/row_labels.hpp"

namespace corvesta::recurrence {
namespace {

// Whether `a` is smaller than `b` as unsigned integers; neither has a
// trailing zero word, so fewer words means smaller.
bool mask_less(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept {
    if (a.size() != b.size()) return a.size() < b.size();
    // Runs from the most significant word down, so {0, 2} is not less than {7, 1}: word 1 decides.
    // Testing k before the decrement keeps the unsigned index from wrapping.
    for (std::size_t k = a.size(); k-- > 0;)
        if (a[k] != b[k]) return a[k] < b[k];
    // Equal masks are not less, which makes the strict order check refuse duplicates.
    return false;
}

}  // namespace

CorvestaError multiword_mask_population_overflow_error() {
    return CorvestaError::invalid_argument("multiword mask population exceeds u64");
}

Status read_multiword_mask_catalog(const MultiwordMaskCatalog& catalog, bool require_canonical_order) {
    const NamedLength columns[] = {{"ranges", catalog.ranges.size()}, {"populations", catalog.populations.size()}};
    // Both columns must have the same length, so that one index i serves ranges and populations
    // below.
    const std::uint32_t n = CORVESTA_TRY(check_table_column_lengths("multiword mask catalog", columns));
    CORVESTA_TRY(validate_packed_ranges("multiword mask", catalog.ranges, catalog.words.size()));
    std::span<const std::uint64_t> previous;
    for (std::uint32_t i = 0; i < n; ++i) {
        const TableRange range = catalog.ranges[i];
        const CheckedRange r = CORVESTA_TRY(check_table_range(range.start, range.count, catalog.words.size(),
                                                              [&] { return fmt::format("multiword mask {}", i); }));
        const auto words = catalog.words.subspan(r.start, r.end - r.start);
        // Gives each mask a single form: {5} passes, {5, 0} fails, and the zero mask is an empty
        // range. mask_less relies on this when it compares word counts.
        if (!words.empty() && words.back() == 0)
            return fail_invalid_argument(fmt::format("multiword mask {} has a noncanonical trailing zero word", i));
        std::uint64_t population = 0;
        for (std::uint64_t w : words) {
            const auto next = checked_add(population, static_cast<std::uint64_t>(std::popcount(w)));
            if (!next) return fail(multiword_mask_population_overflow_error());
            population = *next;
        }
        // For example, words {3, 1} hold 2 + 1 set bits, so the row must declare 3.
        if (population != catalog.populations[i])
            return fail_invalid_argument(fmt::format("multiword mask {} declares population {}, found {}", i,
                                                     catalog.populations[i], population));
        // Row 0 has no predecessor to compare with. Every later row must be strictly greater than
        // the one before.
        if (require_canonical_order && i >= 1 && !mask_less(previous, words))
            return fail_invalid_argument(
                fmt::format("multiword mask catalog is not in strict canonical order at row {}", i));
        previous = words;
    }
    return {};
}

Result<std::span<const std::uint64_t>> lookup_multiword_mask(const MultiwordMaskCatalog& catalog, std::uint32_t id) {
    // Must precede the indexing below; an id equal to the length is already out of range.
    if (id >= catalog.ranges.size())
        return fail_invalid_argument(
            fmt::format("multiword mask id {} exceeds catalog length {}", id, catalog.ranges.size()));
    const TableRange range = catalog.ranges[id];
    const CheckedRange r =
        CORVESTA_TRY(check_table_range(range.start, range.count, catalog.words.size(), "multiword mask"));
    return catalog.words.subspan(r.start, r.end - r.start);
}

bool multiword_mask_bit(std::span<const std::uint64_t> words, std::uint64_t bit) noexcept {
    const std::uint64_t word = bit / 64;
    // Bits beyond the stored words read as unset, in keeping with the dropped trailing zero words.
    // Bit 70 is bit 6 of word 1, so a one-word mask answers false.
    if (word >= words.size()) return false;
    return ((words[word] >> (bit % 64)) & 1u) != 0;
}

}  // namespace corvesta::recurrence
