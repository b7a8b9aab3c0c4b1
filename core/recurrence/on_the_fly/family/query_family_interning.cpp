/*
 * Turns repeated exact factors, momentum forms and factor blocks into dense u32 IDs, and turns
 * executor keys into executors of a prepared catalogue. Interning looks a value up in an ordered
 * index first and appends it to a list only when it is new, so an ID is the value's position in
 * that list. Single factors and blocks share one factor list, so each kind of interning shifts the
 * IDs the other hands out next. A failed append undoes its changes before the error is returned,
 * keeping lists and indexes in step. The remaining functions are stateless checked lookups plus a
 * guarded row counter.
 */
#include "core/recurrence/on_the_fly/family/query_family_interning.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

// Keys of one family mostly share their catalog digest, so this runs over
// whole equal digests; memcmp orders unsigned bytes as the byte loop did.
std::strong_ordering compare_digests(const Sha256Digest& a, const Sha256Digest& b) noexcept {
    return std::memcmp(a.data(), b.data(), a.size()) <=> 0;
}

CorvestaError allocation_error(std::string_view what, const std::exception& e) {
    return on_the_fly_recurrence_argument_error(fmt::format("query-family {} allocation failed: {}", what, e.what()));
}

}  // namespace

// Identity finalizers are split off first because they compare by binding digest alone. Two of
// them that differ in another field, such as the catalogue digest, are therefore equivalent in
// this order although the defaulted == tells them apart.
std::strong_ordering operator<=>(const QueryFamilyExecutorKey& a, const QueryFamilyExecutorKey& b) noexcept {
    if (a.is_identity_finalizer() != b.is_identity_finalizer())
        return a.is_identity_finalizer() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (a.is_identity_finalizer()) return compare_digests(a.binding_semantic_digest, b.binding_semantic_digest);
    if (auto c = compare_digests(a.catalog_digest, b.catalog_digest); c != 0) return c;
    if (auto c = a.role <=> b.role; c != 0) return c;
    if (auto c = a.binding_role <=> b.binding_role; c != 0) return c;
    if (auto c = a.executor_template_id <=> b.executor_template_id; c != 0) return c;
    if (auto c = compare_digests(a.template_semantic_digest, b.template_semantic_digest); c != 0) return c;
    if (auto c = a.evaluator_binding <=> b.evaluator_binding; c != 0) return c;
    return compare_digests(a.binding_semantic_digest, b.binding_semantic_digest);
}

Result<std::uint32_t> QueryFamilyTables::intern_exact_factor(const ExactComplexRational& factor) {
    // The lookup comes before the limit check, so a value already in the table still resolves when
    // the table is full.
    if (auto it = factor_index_.find(factor); it != factor_index_.end()) return it->second;
    // The new ID is the size before the append, so this bound is what makes the cast below
    // lossless: at the default limit of 2^32 the last ID given out is 4294967295.
    if (factors_.size() >= id_limit)
        return fail(on_the_fly_recurrence_u32_overflow_error("query-family exact-factor ID"));
    const auto id = static_cast<std::uint32_t>(factors_.size());
    try {
        factors_.push_back(factor);
        factor_index_.emplace(factor, id);
    } catch (const std::exception& e) {
        // The size shows which step threw: it exceeds id only if push_back succeeded and the index
        // insert failed. Without the pop, the list would hold a factor that the index cannot find.
        if (factors_.size() > id) factors_.pop_back();
        return fail(allocation_error("exact-factor", e));
    }
    return id;
}

// Terms are compared as the sequence given, with no sorting or merging, so the same terms in
// another order get another ID.
Result<std::uint32_t> QueryFamilyTables::intern_momentum_form(std::span<const recurrence::MomentumTerm> terms) {
    MomentumFormTerms form;
    try {
        form.assign(terms.begin(), terms.end());
    } catch (const std::exception& e) {
        return fail(allocation_error("momentum-form", e));
    }
    if (auto it = form_index_.find(form); it != form_index_.end()) return it->second;
    if (forms_.size() >= id_limit)
        return fail(on_the_fly_recurrence_u32_overflow_error("query-family momentum-form ID"));
    const auto id = static_cast<std::uint32_t>(forms_.size());
    try {
        // The list takes a copy and the index then takes the original by move; the reverse order
        // would append a moved-from form.
        forms_.push_back(form);
        form_index_.emplace(std::move(form), id);
    } catch (const std::exception& e) {
        if (forms_.size() > id) forms_.pop_back();
        return fail(allocation_error("momentum-form", e));
    }
    return id;
}

Result<std::uint32_t> QueryFamilyTables::intern_exact_factor_block(std::span<const ExactComplexRational> factors) {
    if (factors.empty()) return fail(on_the_fly_recurrence_integrity_error("query-family exact-factor block is empty"));
    std::vector<ExactComplexRational> block;
    try {
        block.assign(factors.begin(), factors.end());
    } catch (const std::exception& e) {
        return fail(allocation_error("exact-factor block", e));
    }
    // A match needs the whole sequence to be equal. With the list [a, b], interning block [b, c]
    // appends both and returns 2, giving [a, b, b, c]; b alone still resolves to 1, c now resolves
    // to 3, and the same block again returns 2.
    if (auto it = block_index_.find(block); it != block_index_.end()) return it->second;
    if (factors_.size() >= id_limit)
        return fail(on_the_fly_recurrence_u32_overflow_error("query-family exact-factor block start"));
    const std::uint64_t start = factors_.size();
    // The sum is taken in 64 bits so it cannot wrap at u32. The end of the block must stay below
    // the limit: with a limit of 8 and 5 factors stored, a block of 2 fits and a block of 3 is
    // refused.
    if (start + factors.size() >= id_limit)
        return fail(on_the_fly_recurrence_argument_error("query-family exact-factor block exceeds u32"));
    try {
        factors_.reserve(factors_.size() + factors.size());
        for (std::size_t j = 0; j < factors.size(); ++j) {
            factors_.push_back(factors[j]);
            factor_index_.emplace(factors[j], static_cast<std::uint32_t>(start + j));  // keeps an earlier entry
        }
        block_index_.emplace(std::move(block), static_cast<std::uint32_t>(start));
    } catch (const std::exception& e) {
        // Leave the tables as they were: no index entry may point past the list.
        factors_.resize(start);
        // Entries made before this call hold IDs below start, so the threshold removes just those
        // added by the loop above.
        std::erase_if(factor_index_, [&](const auto& entry) { return entry.second >= start; });
        return fail(allocation_error("exact-factor block", e));
    }
    return static_cast<std::uint32_t>(start);
}

Result<ResolvedFamilyExecutor> resolve_family_executor(const recurrence::PreparedDirectTemplateCatalog& catalog,
                                                       const QueryFamilyExecutorKey& key) {
    // Checked ahead of the lookups because the evaluator binding is resolved inside this
    // catalogue; a key made for another one could otherwise select an unrelated executor.
    if (key.catalog_digest != catalog.catalog_digest())
        return fail(
            on_the_fly_recurrence_integrity_error("query-family executor key belongs to a different prepared catalog"));
    if (key.is_identity_finalizer())
        return ResolvedFamilyExecutor{CORVESTA_TRY(catalog.identity_finalizer_executor()), {0, 1}};
    const auto role = static_cast<DirectExecutorRole>(key.role);
    // Contributions use their own lookup because it also supplies the parent permutation, which
    // has to travel with the executor ID; the other roles get the fixed {0, 1}.
    if (role == DirectExecutorRole::Contribution) {
        const recurrence::ResolvedDirectExecutor found =
            CORVESTA_TRY(catalog.contribution_executor(key.evaluator_binding));
        return ResolvedFamilyExecutor{found.direct_executor_id, found.parent_permutation};
    }
    const recurrence::ResolvedDirectExecutor found =
        CORVESTA_TRY(catalog.executor_for_binding(role, key.evaluator_binding));
    return ResolvedFamilyExecutor{found.direct_executor_id, {0, 1}};
}

Result<std::uint32_t> resolve_family_executor_id(const recurrence::PreparedDirectTemplateCatalog& catalog,
                                                 const QueryFamilyExecutorKey& key) {
    if (key.catalog_digest != catalog.catalog_digest())
        return fail(
            on_the_fly_recurrence_integrity_error("query-family executor key belongs to a different prepared catalog"));
    // Has to precede the cast below, since the finalizer's role value is a marker for the generic
    // executor and not a role to look up by binding.
    if (key.is_identity_finalizer()) return catalog.identity_finalizer_executor();
    const recurrence::ResolvedDirectExecutor found =
        CORVESTA_TRY(catalog.executor_for_binding(static_cast<DirectExecutorRole>(key.role), key.evaluator_binding));
    return found.direct_executor_id;
}

// Returns a copy of the form, so the result stays valid if the table behind the span later grows.
Result<MomentumFormTerms> momentum_form_at(std::span<const MomentumFormTerms> forms, std::uint32_t id,
                                           std::string_view label) {
    if (id >= forms.size())
        return fail(on_the_fly_recurrence_integrity_error(fmt::format("{} momentum form is absent", label)));
    return forms[id];
}

Result<std::uint32_t> component_base_of(const std::map<std::uint32_t, std::uint32_t>& bases, std::uint32_t current,
                                        std::string_view label) {
    const auto it = bases.find(current);
    if (it == bases.end())
        return fail(on_the_fly_recurrence_integrity_error(fmt::format("{} current component base is absent", label)));
    return it->second;
}

// The test precedes the increment, so a full counter is reported and left at its maximum instead
// of wrapping to 0.
Status count_dynamic_contribution_row(std::uint32_t& counter) {
    if (counter == kU32Max) return fail(on_the_fly_recurrence_u32_overflow_error("dynamic contribution rows"));
    ++counter;
    return {};
}

}  // namespace corvesta::on_the_fly
