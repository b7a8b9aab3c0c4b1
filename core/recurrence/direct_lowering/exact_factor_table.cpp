/*
 * Assigns a dense u32 id to each distinct exact complex factor of a recurrence program. Seeding
 * gathers the factors into an ordered set, gives one the id 0 and numbers the rest in sorted
 * order, so the ids do not depend on the order of the program's rows. Later interning can append
 * new factors, while lookup only reads and fails on an absent one. Throughout, a factor's id is
 * its position in the factors vector, and the interner maps the factor back to that position. A
 * separate check compares a contribution's parent momenta with those of its parent currents.
 */
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"

#include <set>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {
namespace {

bool exactly_one(const ExactComplexRational& f) {
    return f.real.numerator == 1 && f.real.denominator == 1 && f.imag.numerator == 0;
}

}  // namespace

CorvestaError direct_lowering_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("recurrence direct lowering: {}", text));
}

// Compares real parts first and imaginary parts only on a tie, so 1/2 + 3i sorts before 1/2 + 4i,
// and both before 2/3.
bool ExactFactorOrder::operator()(const ExactComplexRational& a, const ExactComplexRational& b) const noexcept {
    const auto real = ExactRational::cmp(a.real, b.real);
    if (real != 0) return real < 0;
    return ExactRational::cmp(a.imag, b.imag) < 0;
}

Result<std::uint32_t> checked_u32_count(std::string_view name, std::uint64_t value) {
    return narrow_u32_or(value, [&] { return direct_lowering_error(fmt::format("{} count exceeds u32", name)); });
}

Result<ExactFactorTable> seed_exact_factor_table(const RecurrenceProgram& program) {
    std::set<ExactComplexRational, ExactFactorOrder> seen;
    for (const ProgramCurrent& c : program.currents)
        if (c.source_factor) seen.insert(*c.source_factor);
    // The contributions' factors are rows of the program's table; only the
    // rows some contribution names are seeded.
    std::vector<std::uint8_t> used(program.contribution_factors.size(), 0);
    for (const ProgramContribution& c : program.contributions) {
        // The factor is a row index, so it must be in range before it indexes the flags here and
        // the factor table below.
        if (c.factor >= used.size())
            return fail(
                direct_lowering_error(fmt::format("contribution {} exact factor {} is absent", c.id, c.factor)));
        used[c.factor] = 1;
    }
    for (std::size_t row = 0; row < used.size(); ++row)
        if (used[row]) seen.insert(program.contribution_factors[row]);
    for (const ProgramFinalization& f : program.finalizations) seen.insert(f.factor);
    for (const RuntimeClosureTerm& c : program.closure_terms) seen.insert(c.factor);
    for (const RecurrenceReplayTarget& t : program.replay_targets) seen.insert(t.phase);
    ExactFactorTable out;
    // One is added even when the program never uses it, which fixes its id at 0. Seeding from {-1,
    // 1/2, 1} gives one id 0, -1 id 1 and 1/2 id 2.
    out.factors.push_back(ExactComplexRational::one());
    out.interner.emplace(ExactComplexRational::one(), 0);
    for (const ExactComplexRational& f : seen) {
        // Pushing one again would leave a second row that the interner never points to, since
        // emplace keeps the existing entry.
        if (exactly_one(f)) continue;
        const std::uint32_t id = CORVESTA_TRY(checked_u32_count("exact factor", out.factors.size()));
        out.factors.push_back(f);
        out.interner.emplace(f, id);
    }
    return out;
}

Result<std::uint32_t> intern_exact_factor(const ExactComplexRational& factor, ExactFactorTable& table) {
    if (auto it = table.interner.find(factor); it != table.interner.end()) return it->second;
    // The size before the push is the new id, so existing ids stay valid as the table grows.
    const std::uint32_t id = CORVESTA_TRY(checked_u32_count("exact factor", table.factors.size()));
    table.factors.push_back(factor);
    table.interner.emplace(factor, id);
    return id;
}

Result<std::uint32_t> lookup_exact_factor(const ExactFactorTable& table, const ExactComplexRational& factor) {
    if (auto it = table.interner.find(factor); it != table.interner.end()) return it->second;
    return fail(direct_lowering_error("semantic exact factor was not interned"));
}

Status check_contribution_parent_momenta(std::span<const ProgramCurrent> currents,
                                         std::span<const std::vector<MomentumTerm>> momenta,
                                         const ProgramContribution& contribution) {
    // Equal lengths let the loop index both lists with the same i.
    if (contribution.parent_momenta.size() != contribution.parents.size())
        return fail(direct_lowering_error(
            fmt::format("contribution {} parent-momentum arity is inconsistent", contribution.id)));
    for (std::size_t i = 0; i < contribution.parents.size(); ++i) {
        const std::uint32_t parent = contribution.parents[i];
        if (parent >= currents.size())
            return fail(direct_lowering_error(fmt::format("parent current {} is absent", parent)));
        const std::uint32_t momentum = contribution.parent_momenta[i];
        if (momentum >= momenta.size())
            return fail(direct_lowering_error(
                fmt::format("contribution {} parent {} momentum {} is absent", contribution.id, i, momentum)));
        // The contribution names its momentum by index while the current's key holds the terms, so
        // the terms themselves are compared.
        if (currents[parent].key.momentum != momenta[momentum])
            return fail(direct_lowering_error(fmt::format(
                "contribution {} parent {} momentum does not match current {}", contribution.id, i, parent)));
    }
    return {};
}

}  // namespace corvesta::recurrence
