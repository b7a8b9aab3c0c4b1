// Bitsets of unbounded width (sets of external legs) as the builder input
// stores them: one packed run of 64-bit words per mask, least significant
// word first, with its declared population. Other rows name masks by id.
#pragma once

#include <cstdint>
#include <span>

#include "core/foundations/error.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {

// A read-only view of the three sequences of a mask catalogue.
struct MultiwordMaskCatalog {
    std::span<const TableRange> ranges;
    std::span<const std::uint64_t> populations;
    std::span<const std::uint64_t> words;
};

// Checks the packing, the trailing words, the populations and (when asked)
// the strict canonical order of the masks.
[[nodiscard]] Status read_multiword_mask_catalog(const MultiwordMaskCatalog& catalog, bool require_canonical_order);
[[nodiscard]] Result<std::span<const std::uint64_t>> lookup_multiword_mask(const MultiwordMaskCatalog& catalog,
                                                                           std::uint32_t id);
[[nodiscard]] CorvestaError multiword_mask_population_overflow_error();
// Bit q of a mask (bits beyond its last word are unset).
[[nodiscard]] bool multiword_mask_bit(std::span<const std::uint64_t> words, std::uint64_t bit) noexcept;

}  // namespace corvesta::recurrence
