// The built-in source kernel of the direct recurrence backend: the external
// wave function of each source row's particle at its momentum, times the
// row's exact factor, written (never accumulated) into the source current.
//
// The particle's quantum numbers come from sorted binding tables, found by
// key once per row; every table, momentum, factor, parameter and component
// index is tested before the row's first point is written.
#pragma once

#include <cstdint>
#include <optional>

#include "core/direct_arena/intrinsics.hpp"

namespace corvesta::recurrence::direct_backend {

// The low byte of SourceBindingEntry::key_kind: one signed ID (a fixed
// source's spin state) or two unsigned IDs (a union source's row and
// runtime variant).
inline constexpr std::uint8_t kSourceKeySigned = 0;
inline constexpr std::uint8_t kSourceKeyUnsignedPair = 1;
// SourceBindingEntry::mass_kind: no mass, or the mass is a model parameter.
inline constexpr std::uint32_t kSourceMassNone = 0;
inline constexpr std::uint32_t kSourceMassParameter = 1;

struct SourceBindingEntry {
    std::uint32_t key_kind = kSourceKeySigned;  // in the low byte
    std::uint32_t first_id = 0;
    std::uint32_t second_id = 0;
    std::uint32_t mass_kind = kSourceMassNone;  // kSourceMassParameter: parameter `mass_parameter`
    std::uint32_t mass_parameter = 0;
    std::uint32_t payload_id = 0;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    std::uint32_t orientation_spin = 0;  // byte 0 orientation, byte 1 spin kind
};
static_assert(sizeof(SourceBindingEntry) == 36);

struct SourceBindingPayload {
    std::uint32_t mass_kind = 0;
    std::uint32_t mass_parameter = 0;
    std::uint32_t payload_id = 0;
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    std::uint8_t orientation = 0;
    std::uint8_t spin = 0;
};

struct SourceBindingTable {
    const SourceBindingEntry* entries = nullptr;
    std::uint32_t count = 0;
};

// The context of the source kernel.
struct SourceBindingTables {
    const SourceBindingTable* tables = nullptr;
    std::uint32_t count = 0;
};

inline constexpr std::size_t kSourceRowBytes = 28;
struct SourceRow {
    std::uint32_t ordinal = 0;
    std::uint32_t component = 0;
    std::uint32_t momentum_index = 0;
    std::uint32_t table = 0;
    std::uint32_t binding_id = 0;
    std::uint32_t factor_index = 0;
    std::uint32_t unread = 0;
};
static_assert(sizeof(SourceRow) == kSourceRowBytes);

// Binary search of a table sorted by (kind, id) (signed for kind 0) or
// (kind, first, second) (unsigned for kind 1).
[[nodiscard]] std::optional<SourceBindingPayload> find_prepared_binding_entry(const SourceBindingTable& table,
                                                                              std::uint8_t key_kind,
                                                                              std::uint32_t first_id,
                                                                              std::uint32_t second_id) noexcept;

// Components of the spin class a stored code names (source_spin.hpp); 0 for
// an unknown code.
[[nodiscard]] std::uint32_t source_component_count(std::uint8_t spin) noexcept;

std::uint32_t source_wavefunction_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                         std::uint32_t point_count, direct_arena::intrinsics::DirectArenaView view);

// The union source dispatcher of an all-flow-union plan: each step fills
// one union source, a selection of wave-function components of its row's
// particle, each with its own factor.  Records are 64 bytes, selectors 12,
// steps 8 (see the .cpp for the fields read).
inline constexpr std::size_t kUnionSourceRecordBytes = 64;
struct UnionSourceSelector {
    std::uint32_t ordinal = 0;
    std::uint32_t wave_component = 0;  // kNoRowIndex selects zero
    std::uint32_t factor_index = 0;
};
struct UnionSourceStep {
    std::uint32_t ordinal = 0;
    std::uint32_t record = 0;
};
static_assert(sizeof(UnionSourceSelector) == 12 && sizeof(UnionSourceStep) == 8);

std::uint32_t union_source_dispatch_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                           const void* records, std::uint32_t record_count, const void* selectors,
                                           direct_arena::intrinsics::DirectArenaView view, std::uint32_t selector_count,
                                           const void* steps, std::uint32_t step_count, std::uint32_t point_count);

}  // namespace corvesta::recurrence::direct_backend
