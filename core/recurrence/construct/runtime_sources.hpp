// The runtime sources of an all-flow-union leg. Each selected source state
// must be certified by exactly one runtime-helicity variant; the states of
// one leg certified by one contract form a group, and each group, checked
// for common source semantics, one momentum sign and its spin classes,
// becomes one runtime source: the variants a resolved helicity picks from,
// with their crossing phases, and the data of the source current that
// carries them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/input/builder_rows.hpp"

namespace corvesta::recurrence::construct_detail {

struct RuntimeSourceGroupEntry {
    const BuilderSourceStateRow* state = nullptr;  // the selected process source state
    RuntimeHelicityVariantRecord variant;          // the variant that certifies it
};

// One runtime-helicity contract's entries on one leg, in selection order.
struct RuntimeSourceGroup {
    RuntimeHelicityContractRecord contract;
    std::vector<RuntimeSourceGroupEntry> entries;
};

struct RuntimeSource {
    std::vector<RuntimeSourceVariant> variants;  // by process source state
    std::uint32_t source_template = 0;           // the reference template: the first entry's
    std::uint32_t contract = 0;                  // the runtime dispatch domain
    std::uint32_t full_state = 0;
    std::int32_t spin_class = 0;  // kDynamicSourceSpin when the variants' spins differ
    std::int32_t momentum_sign = 0;
};

// The groups of one leg's selected states, by ascending contract ID.
[[nodiscard]] Result<std::vector<RuntimeSourceGroup>> group_runtime_sources(
    std::span<const BuilderSourceStateRow* const> states, const ConstructionCatalog& catalog);

// One group's runtime source.
[[nodiscard]] Result<RuntimeSource> build_runtime_source(const RuntimeSourceGroup& group,
                                                         const ConstructionCatalog& catalog,
                                                         const ProcessCatalogs& strings);

}  // namespace corvesta::recurrence::construct_detail
