// Selector domains and momentum forms of a direct lowering.
//
// A selector domain is a set of physical LC sectors; each current, closure
// row and amplitude destination names one, so that a topology-replay plan
// that serves several sectors from one set of rows runs a row only for the
// sectors whose closures need it.  Domains are interned by their canonical
// word list; domain 0 is the one-word all-ones domain, which holds every
// sector.  Momentum forms are interned sorted and duplicate-free, so the
// table does not depend on current order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "core/recurrence/program/recurrence_program.hpp"

namespace corvesta::recurrence {

class SelectorDomainInterner {
public:
    [[nodiscard]] Result<std::uint32_t> intern(std::span<const std::uint64_t> mask);
    [[nodiscard]] const std::vector<SelectorDomain>& domains() const noexcept { return domains_; }
    [[nodiscard]] const std::vector<std::uint64_t>& words() const noexcept { return words_; }

private:
    std::map<std::vector<std::uint64_t>, std::uint32_t> ids_;
    std::vector<SelectorDomain> domains_;
    std::vector<std::uint64_t> words_;
};

struct SelectorDomainTables {
    std::vector<SelectorDomain> domains;
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> per_current;
    std::vector<std::uint32_t> per_closure;
    std::vector<std::uint32_t> per_destination;
    std::vector<std::optional<std::uint32_t>> per_sector;
};

// Per-sector domains for a topology-replay or contracted-colour program with
// replay targets; domain 0 everywhere otherwise.
[[nodiscard]] Result<SelectorDomainTables> compute_selector_domains(const RecurrenceProgram& program);

using MomentumFormTerms = std::vector<MomentumTerm>;  // recurrence::MomentumTerm

struct MomentumFormTables {
    std::map<MomentumFormTerms, std::uint32_t> interner;
    std::vector<MomentumForm> forms;
    std::vector<corvesta::MomentumTerm> terms;
};

// The distinct momentum forms of the currents in ascending order; every
// source slot must lie below the external source count.
[[nodiscard]] Result<MomentumFormTables> build_momentum_form_table(const RecurrenceProgram& program,
                                                                   std::uint32_t external_source_count);
[[nodiscard]] Result<std::uint32_t> lookup_momentum_form(const MomentumFormTables& tables,
                                                         const MomentumFormTerms& terms);

}  // namespace corvesta::recurrence
