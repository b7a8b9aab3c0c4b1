// The build-time reader of the direct-template catalogue and the prepared
// catalogue through which the lowering resolves the executor of every row.
//
// The catalogue is the canonical JSON document the generator hands to the
// lowering beside a prepared kernel pack: one template per direct executor,
// each bound to an evaluator binding of the authenticated template catalogue
// and to a payload.  The reader is strict (the text must be its own canonical
// form, every member of every object is required and known, both kinds of
// self-describing digest are recomputed) and stops at the first violation.
// There is exactly one reader; the load side checks the pack's copy with its
// own messages.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/json/value.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence {

inline constexpr std::string_view kDirectTemplateAbi = "pyvorantel-recurrence-direct-template-v1";
inline constexpr std::string_view kDirectBackendAbi = "corvesta.recurrence-direct-backend.v1";
inline constexpr std::string_view kCanonicalJsonAbi = "pyvorantel-canonical-json-v1";
inline constexpr std::string_view kPlaneBindingAbi = "pyvorantel-recurrence-plane-binding-v2";
inline constexpr std::string_view kIdentityFinalizerTemplate = "corvesta.identity-finalize-in-place.v1";
inline constexpr std::uint32_t kMissingEvaluatorBinding = kAbsentU32;

// "Source", "Contribution", "Finalization", "Closure".
[[nodiscard]] std::string_view direct_executor_role_display(corvesta::DirectExecutorRole role) noexcept;

// An Evaluator key (role, binding) or the generic identity finalizer.  Keys
// order Evaluator before IdentityFinalizer, then by role, then by binding.
struct DirectTemplateMappingKey {
    bool identity_finalizer = false;
    corvesta::DirectExecutorRole role = corvesta::DirectExecutorRole::Source;
    std::uint32_t evaluator_binding_id = 0;

    [[nodiscard]] static DirectTemplateMappingKey evaluator(corvesta::DirectExecutorRole role, std::uint32_t binding) {
        return {false, role, binding};
    }
    [[nodiscard]] static DirectTemplateMappingKey identity() {
        return {true, corvesta::DirectExecutorRole::Finalization, 0};
    }
    // "Evaluator { role: Contribution, evaluator_binding_id: 7 }" or "IdentityFinalizer".
    [[nodiscard]] std::string display() const;
    friend bool operator<(const DirectTemplateMappingKey& a, const DirectTemplateMappingKey& b) noexcept;
    friend bool operator==(const DirectTemplateMappingKey&, const DirectTemplateMappingKey&) = default;
};

using ParentPermutation = std::array<std::uint8_t, 2>;

struct DirectTemplateMapping {
    DirectTemplateMappingKey key;
    std::uint32_t direct_executor_id = 0;
    ParentPermutation parent_permutation{0, 1};
};

struct ResolvedDirectExecutor {
    std::uint32_t direct_executor_id = 0;
    ParentPermutation parent_permutation{0, 1};
    friend bool operator==(const ResolvedDirectExecutor&, const ResolvedDirectExecutor&) = default;
};

class PreparedDirectTemplateCatalog {
public:
    // Refusals carry the prefix "recurrence direct lowering: " (InvalidArgument).
    [[nodiscard]] static Result<PreparedDirectTemplateCatalog> build(const Sha256Digest& catalog_digest,
                                                                     std::span<const DirectTemplateMapping> mappings);

    [[nodiscard]] Result<ResolvedDirectExecutor> executor_for_binding(corvesta::DirectExecutorRole role,
                                                                      std::uint32_t binding) const;
    [[nodiscard]] Result<ResolvedDirectExecutor> contribution_executor(std::uint32_t binding) const;
    [[nodiscard]] Result<std::uint32_t> identity_finalizer_executor() const;

    [[nodiscard]] const Sha256Digest& catalog_digest() const noexcept { return catalog_digest_; }
    [[nodiscard]] std::span<const corvesta::DirectExecutorRole> executor_roles() const noexcept { return roles_; }
    // In key order: every Evaluator key, then the identity finalizer.
    [[nodiscard]] const std::map<DirectTemplateMappingKey, ResolvedDirectExecutor>& mappings() const noexcept {
        return mappings_;
    }

private:
    Sha256Digest catalog_digest_{};
    std::vector<corvesta::DirectExecutorRole> roles_;
    std::map<DirectTemplateMappingKey, ResolvedDirectExecutor> mappings_;
};

struct DirectTemplateExecutor {
    std::string role;
    std::string destination_operation;
    std::vector<std::uint32_t> parent_component_counts;
    std::optional<std::string> runtime_template;
    std::optional<std::uint32_t> prepared_kernel_id;
    std::uint32_t direct_executor_id = 0;
    std::uint32_t destination_component_count = 0;
    std::uint32_t momentum_operand_count = 0;
};

struct DirectTemplateCatalog {
    std::vector<DirectTemplateExecutor> executors;
    PreparedDirectTemplateCatalog prepared;
    Sha256Digest catalog_digest{};
    Sha256Digest prepared_kernel_pack_digest{};
    std::uint64_t prepared_kernel_count = 0;
};

[[nodiscard]] Result<DirectTemplateCatalog> read_direct_template_catalog(std::string_view text,
                                                                         const Sha256Digest& requested_pack_digest,
                                                                         const Sha256Digest& template_catalog_digest,
                                                                         const Sha256Digest& compiled_model_digest);

[[nodiscard]] Status read_direct_template_executor(const json::Object& template_object, std::string_view label);
[[nodiscard]] Result<std::uint32_t> read_parent_component_count(const json::Value& entry, std::string_view label,
                                                                std::size_t index);

}  // namespace corvesta::recurrence
