// The tables a query family's rows index by dense u32 IDs: its exact
// factors (single factors and contiguous blocks of closure component
// factors) and its momentum forms, each interned in first-seen order so a
// family built twice from the same inputs gets identical tables; and the
// resolution of a row's executor key against the prepared direct-template
// catalogue.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::uint16_t kIdentityFinalizerRole = 0xFFFF;

// The executor a row needs: a prepared binding, or (role 0xFFFF) the
// generic identity finalizer.
struct QueryFamilyExecutorKey {
    Sha256Digest catalog_digest{};
    std::uint16_t role = 0;
    std::uint8_t binding_role = 0;
    std::uint32_t executor_template_id = 0;
    Sha256Digest template_semantic_digest{};
    std::uint32_t evaluator_binding = 0;
    Sha256Digest binding_semantic_digest{};

    [[nodiscard]] bool is_identity_finalizer() const noexcept { return role == kIdentityFinalizerRole; }
    friend bool operator==(const QueryFamilyExecutorKey&, const QueryFamilyExecutorKey&) = default;
    // Prepared bindings first, by every field in declaration order; identity
    // finalizers after them, by their binding digest alone.
    friend std::strong_ordering operator<=>(const QueryFamilyExecutorKey& a, const QueryFamilyExecutorKey& b) noexcept;
};

// For sets of keys by equality: every key of a family shares its catalogue,
// so the small fields and the first bytes of the two semantic digests.
struct QueryFamilyExecutorKeyHash {
    std::size_t operator()(const QueryFamilyExecutorKey& k) const noexcept {
        std::uint64_t t = 0, b = 0;
        for (std::size_t i = 0; i < sizeof t; ++i) {
            t |= std::uint64_t{k.template_semantic_digest[i]} << (8 * i);
            b |= std::uint64_t{k.binding_semantic_digest[i]} << (8 * i);
        }
        const std::uint64_t small = std::uint64_t{k.role} << 48 ^ std::uint64_t{k.binding_role} << 40 ^
                                    std::uint64_t{k.executor_template_id} << 8 ^ k.evaluator_binding;
        return static_cast<std::size_t>((t ^ b * 0x9e3779b97f4a7c15ULL ^ small) * 0xbf58476d1ce4e5b9ULL);
    }
};

using MomentumFormTerms = std::vector<recurrence::MomentumTerm>;

class QueryFamilyTables {
public:
    // InvalidArgument "on-the-fly recurrence: query-family exact-factor ID
    // exceeds u32" / "... exact-factor allocation failed: {}".
    [[nodiscard]] Result<std::uint32_t> intern_exact_factor(const ExactComplexRational& factor);
    // InvalidArgument "on-the-fly recurrence: query-family momentum-form ID
    // exceeds u32" / "... momentum-form allocation failed: {}".
    [[nodiscard]] Result<std::uint32_t> intern_momentum_form(std::span<const recurrence::MomentumTerm> terms);
    // A block always occupies a run of its own, even where its factors were
    // interned before; single-factor interning keeps returning the first
    // position of a value.  Integrity "on-the-fly recurrence: query-family
    // exact-factor block is empty"; InvalidArgument "... exact-factor block
    // start exceeds u32", "... exact-factor block exceeds u32", "...
    // exact-factor block allocation failed: {}".
    [[nodiscard]] Result<std::uint32_t> intern_exact_factor_block(std::span<const ExactComplexRational> factors);

    [[nodiscard]] const std::vector<ExactComplexRational>& exact_factors() const noexcept { return factors_; }
    [[nodiscard]] const std::vector<MomentumFormTerms>& momentum_forms() const noexcept { return forms_; }

    // The largest table length interning accepts; tests lower it to reach
    // the u32 boundary without four billion entries.
    std::uint64_t id_limit = std::uint64_t{1} << 32;

private:
    std::vector<ExactComplexRational> factors_;
    std::map<ExactComplexRational, std::uint32_t> factor_index_;
    std::map<std::vector<ExactComplexRational>, std::uint32_t> block_index_;
    std::vector<MomentumFormTerms> forms_;
    std::map<MomentumFormTerms, std::uint32_t> form_index_;
};

struct ResolvedFamilyExecutor {
    std::uint32_t executor = 0;
    recurrence::ParentPermutation parent_permutation{0, 1};
    friend bool operator==(const ResolvedFamilyExecutor&, const ResolvedFamilyExecutor&) = default;
};

// Integrity "on-the-fly recurrence: query-family executor key belongs to a
// different prepared catalog"; the catalogue's lookup errors ("recurrence
// direct lowering: ...").  A contribution key gets its mapping's parent
// permutation, every other key the identity.
[[nodiscard]] Result<ResolvedFamilyExecutor> resolve_family_executor(
    const recurrence::PreparedDirectTemplateCatalog& catalog, const QueryFamilyExecutorKey& key);
// The executor ID alone, every role through the (role, binding) lookup.
[[nodiscard]] Result<std::uint32_t> resolve_family_executor_id(const recurrence::PreparedDirectTemplateCatalog& catalog,
                                                               const QueryFamilyExecutorKey& key);

// Integrity "on-the-fly recurrence: {label} momentum form is absent".
[[nodiscard]] Result<MomentumFormTerms> momentum_form_at(std::span<const MomentumFormTerms> forms, std::uint32_t id,
                                                         std::string_view label);
// Integrity "on-the-fly recurrence: {label} current component base is absent".
[[nodiscard]] Result<std::uint32_t> component_base_of(const std::map<std::uint32_t, std::uint32_t>& bases,
                                                      std::uint32_t current, std::string_view label);
// InvalidArgument "on-the-fly recurrence: dynamic contribution rows exceeds u32".
[[nodiscard]] Status count_dynamic_contribution_row(std::uint32_t& counter);

}  // namespace corvesta::on_the_fly
