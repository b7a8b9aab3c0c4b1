// The checks that guard the source fill of an all-flow-union plan.
//
// Under all-flow union one plan serves every resolved helicity: a union
// helicity selector names one resolved helicity and the range of resolved
// source selections (one per external source, in slot order) that its union
// source dispatcher fills.  The selector is made by the recurrence lane for a
// plan and checked against that plan before any source is filled; the plan's
// selections are re-checked at that point, because the dispatcher indexes the
// source, variant and embedding tables with them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_backend/cold_bound_sources.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence::direct_runtime {

struct UnionHelicitySelector {
    Sha256Digest runtime_layout_digest{};
    std::uint64_t source_selection_start = 0;
    std::uint64_t source_selection_count = 0;
    std::uint32_t resolved_helicity = 0;
    friend bool operator==(const UnionHelicitySelector&, const UnionHelicitySelector&) = default;
};

// The union source dispatcher: called once per tile with the plan's source
// rows, dispatch variants and embeddings (in their C layout), the tile's
// kernel view, the embedding count, the selected helicity's resolved source
// selections and the point count; 0 is success.  The built-in one is
// direct_backend::union_source_dispatch_kernel.
using UnionSourceDispatchEntry = std::uint32_t (*)(const void* context, const void* rows, std::uint32_t row_count,
                                                   const void* records, std::uint32_t record_count,
                                                   const void* selectors,
                                                   direct_arena::intrinsics::DirectArenaView view,
                                                   std::uint32_t selector_count, const void* steps,
                                                   std::uint32_t step_count, std::uint32_t point_count);
struct UnionSourceDispatcher {
    UnionSourceDispatchEntry entry = nullptr;
    const void* context = nullptr;  // owned by whoever made the dispatcher; outlives the runtime
};

// The kernel reads the plan's tables as its own records: the layouts agree
// field for field.
static_assert(sizeof(DirectSourceRow) == direct_backend::kSourceRowBytes);
static_assert(sizeof(SourceDispatchVariant) == direct_backend::kUnionSourceRecordBytes);
static_assert(sizeof(SourceEmbedding) == sizeof(direct_backend::UnionSourceSelector));
static_assert(sizeof(ResolvedSourceSelection) == sizeof(direct_backend::UnionSourceStep));

// The particle one runtime variant of a union source row stands for, under
// its dispatch domain (the row's runtime-helicity contract).
struct UnionSourceState {
    std::uint32_t domain = 0;
    std::uint32_t source_row = 0;
    std::uint32_t runtime_variant = 0;
    std::int32_t crossed_spin_state = 0;  // the variant's, compared by the kernel
    std::uint8_t spin = 0;                // 0 scalar, 1 Weyl, 2 Dirac, 3 vector, 4 spin-2
    std::uint8_t orientation = 0;         // 0 particle, 1 antiparticle
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    std::optional<std::uint32_t> mass_parameter;  // massless without
};

// The binding tables of the built-in union dispatcher: one per dispatch
// domain, keyed by (source row, runtime variant).  Immutable once bound; the
// dispatcher's context points into it, so it must outlive every runtime
// given that dispatcher.
class UnionSourceBindings {
public:
    // InvalidArgument "union source bindings: {}" for no state, an unknown
    // spin kind, a domain of 65536 or more, or a (domain, row, variant)
    // bound twice.
    [[nodiscard]] static Result<std::shared_ptr<const UnionSourceBindings>> bind(
        std::span<const UnionSourceState> states);
    [[nodiscard]] UnionSourceDispatcher dispatcher() const noexcept;
    UnionSourceBindings(const UnionSourceBindings&) = delete;
    UnionSourceBindings& operator=(const UnionSourceBindings&) = delete;
    UnionSourceBindings() = default;

private:
    std::vector<std::vector<direct_backend::SourceBindingEntry>> entries_;
    std::vector<direct_backend::SourceBindingTable> tables_;
    direct_backend::SourceBindingTables context_;
};

// Integrity "direct recurrence union source-selection range overflows usize".
[[nodiscard]] CorvestaError union_source_selection_range_overflow_error();
using direct_backend::cold_bound_union_source_error;

// (start, count) when the range selects every external source, lies within
// the resolved source selections, and each selection is in slot order, names
// a variant whose source row exists and owns that slot, and whose embedding
// range lies within the embeddings table.
[[nodiscard]] Result<std::pair<std::uint64_t, std::uint32_t>> resolve_union_source_selection(
    const DirectRecurrencePlan& plan, std::uint64_t start, std::uint32_t count);

// The selector against the plan: all-flow union, the same layout, a present
// resolved helicity, and that helicity's resolved selection range.
[[nodiscard]] Status check_union_helicity_selector(const DirectRecurrencePlan& plan,
                                                   const UnionHelicitySelector& selector);

// The selector of one resolved helicity of `plan`, checked.
[[nodiscard]] Result<UnionHelicitySelector> make_union_helicity_selector(const DirectRecurrencePlan& plan,
                                                                         std::uint32_t resolved_helicity);

}  // namespace corvesta::recurrence::direct_runtime
