/*
 * Works out which physical sectors need each current, closure and destination, and gives each
 * distinct sector set and momentum form a dense ID. Closures seed the sets with their
 * destination's sector, and a backward pass over the currents hands each set on to the parents.
 * The finished bit masks go through the interner, which numbers them in order of first arrival, so
 * the order of the intern calls fixes the IDs. Momentum forms are sorted before numbering and can
 * later be found by their terms.
 */
#include "core/recurrence/direct_lowering/selector_domains.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {
namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

CorvestaError lowering_from(const CorvestaError& inner) { return direct_lowering_error(inner.message); }

}  // namespace

// Trailing zero words are dropped, so masks of different widths naming the same sectors share an
// ID: {5, 0} and {5} are one domain. An all-zero mask becomes an empty word list, a domain of no
// sectors.
Result<std::uint32_t> SelectorDomainInterner::intern(std::span<const std::uint64_t> mask) {
    std::size_t kept = mask.size();
    while (kept > 0 && mask[kept - 1] == 0) --kept;
    std::vector<std::uint64_t> canonical(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(kept));
    // A multi-word mask holding exactly the first 64 sectors stays distinct
    // from domain 0, which holds every sector.
    if (kept == 1 && mask.size() >= 2 && canonical[0] == kAllOnes) canonical.push_back(0);
    if (auto it = ids_.find(canonical); it != ids_.end()) return it->second;
    // Both counts are checked before any table is touched, so a failure here leaves the interner
    // as it was.
    const std::uint32_t id = CORVESTA_TRY(
        narrow_u32_or(domains_.size(), [] { return direct_lowering_error("selector-domain count exceeds u32"); }));
    const std::uint32_t word_count = CORVESTA_TRY(narrow_u32_or(
        canonical.size(), [] { return direct_lowering_error("selector-domain word count exceeds u32"); }));
    // The offset is the size of the word table before this domain's words are appended, so the
    // record has to be pushed first.
    domains_.push_back({static_cast<std::uint64_t>(words_.size()), word_count});
    words_.insert(words_.end(), canonical.begin(), canonical.end());
    ids_.emplace(std::move(canonical), id);
    return id;
}

Result<SelectorDomainTables> compute_selector_domains(const RecurrenceProgram& program) {
    SelectorDomainTables out;
    SelectorDomainInterner interner;
    // This must be the first call, because the literal 0 used below stands for this domain. As a
    // one-word mask it gets no extra zero word.
    const std::uint64_t all[] = {kAllOnes};
    (void)CORVESTA_TRY(interner.intern(all));
    const std::uint32_t sectors = program.physical_sector_count;
    const bool per_sector = program.strategy != kAllFlowUnion && !program.replay_targets.empty();
    if (!per_sector) {
        out.per_current.assign(program.currents.size(), 0);
        out.per_closure.assign(program.closure_terms.size(), 0);
        out.per_destination.assign(program.destinations.size(), 0);
        out.per_sector.assign(sectors, std::uint32_t{0});
        out.domains = interner.domains();
        out.words = interner.words();
        return out;
    }
    if (sectors == 0) return fail(direct_lowering_error("topology-replay selector domains require physical sectors"));
    // 64 sectors take one word, 65 take two. With exactly 64, a current needed by all of them has
    // the same single word as domain 0 and shares its ID, which names the same sectors.
    const std::size_t width = (std::size_t{sectors} + 63) / 64;
    const auto set = [](std::vector<std::uint64_t>& bits, std::uint32_t s) {
        bits[s / 64] |= std::uint64_t{1} << (s % 64);
    };
    std::vector<std::vector<std::uint64_t>> current_bits(program.currents.size(), std::vector<std::uint64_t>(width, 0));
    std::vector<std::vector<std::uint64_t>> closure_bits;
    closure_bits.reserve(program.closure_terms.size());
    for (const RuntimeClosureTerm& closure : program.closure_terms) {
        if (closure.destination >= program.destinations.size())
            return fail(direct_lowering_error("closure selector destination is absent"));
        const std::uint32_t sector = program.destinations[closure.destination].physical_sector;
        if (sector >= sectors) return fail(direct_lowering_error("closure selector sector is out of bounds"));
        std::vector<std::uint64_t> bits(width, 0);
        set(bits, sector);
        // A closure's parents must run for its sector, so they are the starting points of the
        // backward pass.
        for (std::uint32_t parent : closure.parents) {
            if (parent >= current_bits.size())
                return fail(direct_lowering_error("closure selector parent current is absent"));
            set(current_bits[parent], sector);
        }
        closure_bits.push_back(std::move(bits));
    }
    // Goes from the last current down, so that a set is complete before it is handed to the
    // parents. This relies on parents standing before their results in the table.
    for (std::size_t c = program.currents.size(); c-- > 0;) {
        const ProgramCurrent& current = program.currents[c];
        auto range = check_table_range(current.contribution_offset, current.contribution_count,
                                       program.contributions.size(), "selector current contribution");
        if (!range) return fail(lowering_from(range.error()));
        for (std::uint64_t k = range->start; k < range->end; ++k) {
            for (std::uint32_t parent : program.contributions[k].parents) {
                if (parent >= current_bits.size())
                    return fail(direct_lowering_error("selector contribution parent current is absent"));
                // The union only adds bits: a parent feeding results for sectors 1 and 3 ends with
                // at least 0b1010.
                for (std::size_t w = 0; w < width; ++w) current_bits[parent][w] |= current_bits[c][w];
            }
        }
    }
    std::vector<std::uint32_t> referenced;
    for (const AmplitudeDestination& d : program.destinations) referenced.push_back(d.physical_sector);
    for (const RecurrenceReplayTarget& t : program.replay_targets) referenced.push_back(t.materialized_sector);
    // Sorting and removing duplicates gives the single-sector domains their IDs in ascending
    // sector order, whatever the order of destinations and replay targets. Sectors that neither
    // names keep an empty entry.
    std::sort(referenced.begin(), referenced.end());
    referenced.erase(std::unique(referenced.begin(), referenced.end()), referenced.end());
    out.per_sector.assign(sectors, std::nullopt);
    for (std::uint32_t sector : referenced) {
        // Replay targets bring in sectors that the closure loop has not checked, so the bound is
        // tested before the bit is set.
        if (sector >= sectors) return fail(direct_lowering_error("referenced selector sector is out of bounds"));
        std::vector<std::uint64_t> bits(width, 0);
        set(bits, sector);
        out.per_sector[sector] = CORVESTA_TRY(interner.intern(bits));
    }
    out.per_current.reserve(current_bits.size());
    // A current that no closure reaches has an all-zero mask and gets the domain without words.
    for (const auto& bits : current_bits) out.per_current.push_back(CORVESTA_TRY(interner.intern(bits)));
    out.per_closure.reserve(closure_bits.size());
    // Each closure mask holds just its destination's sector, which was interned above, so this
    // finds existing IDs and adds no domain.
    for (const auto& bits : closure_bits) out.per_closure.push_back(CORVESTA_TRY(interner.intern(bits)));
    out.per_destination.reserve(program.destinations.size());
    for (const AmplitudeDestination& d : program.destinations) {
        // The test for an empty entry protects the dereference below.
        if (d.physical_sector >= sectors || !out.per_sector[d.physical_sector])
            return fail(direct_lowering_error("amplitude selector sector is out of bounds"));
        out.per_destination.push_back(*out.per_sector[d.physical_sector]);
    }
    out.domains = interner.domains();
    out.words = interner.words();
    return out;
}

Result<MomentumFormTables> build_momentum_form_table(const RecurrenceProgram& program,
                                                     std::uint32_t external_source_count) {
    std::vector<MomentumFormTerms> forms;
    forms.reserve(program.currents.size());
    for (const ProgramCurrent& c : program.currents) forms.push_back(c.key.momentum);
    // Equal forms must be adjacent for unique to remove them. The sort also makes each ID the rank
    // of its form.
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    MomentumFormTables out;
    for (MomentumFormTerms& form : forms) {
        for (const MomentumTerm& t : form) {
            if (t.source_slot >= external_source_count)
                return fail(direct_lowering_error(
                    fmt::format("momentum form references source slot {} outside the source domain", t.source_slot)));
        }
        const std::uint32_t id = CORVESTA_TRY(
            narrow_u32_or(out.forms.size(), [] { return direct_lowering_error("momentum form count exceeds u32"); }));
        const std::uint32_t term_count = CORVESTA_TRY(
            narrow_u32_or(form.size(), [] { return direct_lowering_error("momentum term count exceeds u32"); }));
        // The offset is read before the terms are appended, and the form is moved into the map
        // last because its terms are still needed until then.
        out.forms.push_back({static_cast<std::uint64_t>(out.terms.size()), term_count});
        for (const MomentumTerm& t : form) out.terms.push_back({t.source_slot, t.coefficient});
        out.interner.emplace(std::move(form), id);
    }
    return out;
}

Result<std::uint32_t> lookup_momentum_form(const MomentumFormTables& tables, const MomentumFormTerms& terms) {
    // The match is on the whole term list, including its order, so the same terms listed
    // differently are not found. A form that no current carries is an error, not a new entry.
    auto it = tables.interner.find(terms);
    if (it == tables.interner.end()) return fail(direct_lowering_error("semantic momentum form was not interned"));
    return it->second;
}

}  // namespace corvesta::recurrence
