/*
 * Decides whether an artifact's declared targets and capabilities fit this runtime. Feature lists
 * pass through parse_cpu_feature_set first, so the target checks compare well-formed sets whose
 * order is known. Malformed lists give artifact errors, while well-formed declarations that do not
 * fit the host, the producer or the portable triple give compatibility errors. The checks are
 * independent of each other, except that check_portable_evaluator_kinds takes a capability set
 * such as check_runtime_capability_ids returns.
 */
#include "core/artifact/targets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/artifact/text_forms.hpp"
#include "core/foundations/cpu_features.hpp"

namespace corvesta::artifact {

// Plain range tests keep the result independent of the locale. "sse4.1" passes, while "AVX2" and
// ".x" fail.
bool is_canonical_cpu_feature_id(std::string_view id) noexcept {
    if (id.empty()) return false;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(id.front())) return false;
    for (char c : id.substr(1))
        if (!lower_or_digit(c) && c != '.' && c != '-') return false;
    return true;
}

Result<CpuFeatureSet> parse_cpu_feature_set(std::span<const std::string> cpu_features, std::string_view label) {
    CpuFeatureSet set;
    for (std::size_t i = 0; i < cpu_features.size(); ++i) {
        const std::string& id = cpu_features[i];
        if (!is_canonical_cpu_feature_id(id))
            return fail_artifact(
                fmt::format("{} target CPU feature {} is not a canonical feature ID", label, text_forms::quoted(id)));
        // Comparing neighbours with a strict "<" catches disorder and repetition at once: "avx",
        // "avx" fails just as "fma", "avx" does.
        if (i > 0 && !(cpu_features[i - 1] < id))
            return fail_artifact(fmt::format("{} target CPU features must be sorted and unique", label));
        set.insert(id);
    }
    return set;
}

Status check_artifact_target(const Target& target, std::string_view label) {
    // The list is parsed before the triple is looked at, so a malformed list is reported as such
    // even for a triple that would be refused anyway.
    const CpuFeatureSet required = CORVESTA_TRY(parse_cpu_feature_set(target.cpu_features, label));
    if (target.triple == kPortableTargetTriple) {
        if (!required.empty())
            return fail_compatibility(
                fmt::format("{} target {} must not require CPU features", label, text_forms::quoted(target.triple)));
        return {};
    }
    if (target.triple == kRuntimeTargetTriple) {
        const std::vector<std::string> host = host_cpu_features();
        const CpuFeatureSet available(host.begin(), host.end());
        std::vector<std::string> missing;
        // set_difference needs both ranges sorted in the same order, which is why the host list is
        // turned into a set first. Required avx2, fma against available avx2, sse2 leaves fma as
        // missing.
        std::set_difference(required.begin(), required.end(), available.begin(), available.end(),
                            std::back_inserter(missing));
        if (!missing.empty())
            return fail_compatibility(
                fmt::format("{} requires unavailable CPU features {}", label, text_forms::quoted_list(missing)));
        return {};
    }
    return fail_compatibility(fmt::format("{} target {} is incompatible with runtime target {}", label,
                                          text_forms::quoted(target.triple), text_forms::quoted(kRuntimeTargetTriple)));
}

Status check_payload_target(const Target& producer, const Target& payload, std::string_view payload_path) {
    if (payload.triple != producer.triple)
        return fail_compatibility(fmt::format("payload {} target {} does not match producer target {}",
                                              text_forms::quoted(payload_path), text_forms::quoted(payload.triple),
                                              text_forms::quoted(producer.triple)));
    const CpuFeatureSet producer_features = CORVESTA_TRY(parse_cpu_feature_set(producer.cpu_features, "producer"));
    const CpuFeatureSet payload_features =
        CORVESTA_TRY(parse_cpu_feature_set(payload.cpu_features, fmt::format("payload {}", payload_path)));
    // Equality is demanded, not inclusion: a payload that needs fewer features than the producer
    // lists is refused too.
    if (producer_features != payload_features)
        return fail_compatibility(fmt::format(
            "payload {} CPU features {} do not match producer CPU features {}", text_forms::quoted(payload_path),
            text_forms::quoted_list(payload_features, '{', '}'), text_forms::quoted_list(producer_features, '{', '}')));
    return {};
}

Target host_target() { return Target{std::string(kRuntimeTargetTriple), host_cpu_features()}; }

Result<CapabilitySet> check_runtime_capability_ids(std::span<const std::string> ids, std::string_view label) {
    if (ids.empty()) return fail_artifact(fmt::format("{} must contain at least one capability", label));
    CapabilitySet set(ids.begin(), ids.end());
    // The set drops repeated ids, so a smaller size means a duplicate. This runs before the order
    // test, so b, a, b is reported as a duplicate.
    if (set.size() != ids.size()) return fail_artifact(fmt::format("{} must not contain duplicates", label));
    if (!std::is_sorted(ids.begin(), ids.end())) return fail_artifact(fmt::format("{} must be sorted", label));
    // These views point into the strings of the set, which must outlive the message built from
    // them.
    std::vector<std::string_view> unknown;
    for (const std::string& id : set)
        if (std::find(kKnownRuntimeCapabilityIds.begin(), kKnownRuntimeCapabilityIds.end(), id) ==
            kKnownRuntimeCapabilityIds.end())
            unknown.push_back(id);
    if (!unknown.empty())
        return fail_artifact(fmt::format("{} contains unsupported capabilities: {}", label, fmt::join(unknown, ", ")));
    return set;
}

Status check_portable_evaluator_kinds(std::string_view triple, const CapabilitySet& capabilities) {
    // Only the portable triple is restricted here. Any other triple passes, even an unknown one,
    // since check_artifact_target judges the triple itself.
    if (triple != kPortableTargetTriple) return {};
    for (std::string_view id : kTargetSpecificCapabilityIds)
        if (capabilities.contains(id))
            return fail_compatibility(
                "portable-64le process artifacts cannot contain C++, ASM, or legacy JIT evaluators; those evaluator "
                "families remain target-specific");
    return {};
}

}  // namespace corvesta::artifact
