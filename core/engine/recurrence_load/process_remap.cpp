#include "core/engine/recurrence_load/process_remap.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <vector>

#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta {
namespace {

// The domain count comes from the manifest and may be anything up to
// u32::MAX with no change listed: nothing here is sized by it, only by the
// changes actually present.
Status check_sparse_bijection(const RecurrenceSparseBijection& b) {
    std::set<std::uint32_t> froms;
    std::set<std::uint32_t> tos;
    bool first = true;
    std::uint32_t previous = 0;
    for (const auto& [from, to] : b.changes) {
        if (from >= b.count || (!first && from <= previous) || to >= b.count || from == to || tos.contains(to))
            return fail_integrity("process-ready sparse recurrence bijection is malformed");
        froms.insert(from);
        tos.insert(to);
        previous = from;
        first = false;
    }
    if (froms != tos) return fail_integrity("process-ready sparse recurrence changes do not form a bijection");
    return {};
}

bool is_identity(std::span<const std::uint32_t> v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != i) return false;
    return true;
}

bool remap_is_identity(const RecurrenceProcessRemap& r) {
    if (!is_identity(r.source_slots) || !is_identity(r.public_flow_ids) || !is_identity(r.physical_sector_ids))
        return false;
    const auto plus_one = [](std::int32_t s) { return s == 1; };
    if (!std::ranges::all_of(r.source_momentum_signs, plus_one) ||
        !std::ranges::all_of(r.source_helicity_signs, plus_one))
        return false;
    for (std::size_t i = 0; i + 1 < r.source_state_offsets.size(); ++i)
        for (std::uint32_t k = r.source_state_offsets[i]; k < r.source_state_offsets[i + 1]; ++k)
            if (r.source_state_indices[k] != k - r.source_state_offsets[i]) return false;
    return r.state_templates.changes.empty() && r.source_templates.changes.empty() &&
           r.direct_executors.changes.empty() && r.parameter_slots.changes.empty();
}

// start + count within a table of `size` entries; the overflow is Artifact,
// the bound Integrity.
Status range_within(std::uint64_t start, std::uint32_t count, std::size_t size, std::string_view overflow,
                    std::string_view outside) {
    const auto end = checked_add<std::uint64_t>(start, count);
    if (!end) return fail_artifact(std::string(overflow));
    if (*end > size) return fail_integrity(std::string(outside));
    return {};
}

Result<std::int32_t> checked_product(std::int32_t a, std::int32_t b, std::string_view message) {
    const auto product = checked_mul(a, b);
    if (!product) return fail_integrity(std::string(message));
    return *product;
}

}  // namespace

Status check_process_ready_permutation(std::span<const std::uint32_t> values, std::string_view label) {
    std::vector<std::uint8_t> seen(values.size(), 0);
    for (const auto v : values) {
        if (v >= values.size())
            return fail_integrity(fmt::format("process-ready recurrence {} is not a permutation", label));
        if (seen[v]) return fail_integrity(fmt::format("process-ready recurrence {} repeats an index", label));
        seen[v] = 1;
    }
    return {};
}

Status validate_process_ready_bijections(const RecurrenceProcessRemap& r) {
    CORVESTA_TRY(parse_recurrence_sha256_hex(r.bijection_digest));
    CORVESTA_TRY(check_process_ready_permutation(r.source_slots, "source slots"));
    CORVESTA_TRY(check_process_ready_permutation(r.public_flow_ids, "public flows"));
    CORVESTA_TRY(check_process_ready_permutation(r.physical_sector_ids, "physical sectors"));
    const std::size_t s = r.source_slots.size();
    const auto sign_ok = [](std::int32_t v) { return v == 1 || v == -1; };
    const auto& offsets = r.source_state_offsets;
    const bool malformed = r.source_momentum_signs.size() != s || r.source_helicity_signs.size() != s ||
                           !std::ranges::all_of(r.source_momentum_signs, sign_ok) ||
                           !std::ranges::all_of(r.source_helicity_signs, sign_ok) || offsets.size() != s + 1 ||
                           offsets.front() != 0 || offsets.back() != r.source_state_indices.size() ||
                           !std::ranges::is_sorted(offsets);
    if (malformed) return fail_integrity("process-ready recurrence source-state remap is malformed");
    for (std::size_t i = 0; i < s; ++i) {
        if (offsets[i] > offsets[i + 1] || offsets[i + 1] > r.source_state_indices.size())
            return fail_integrity("source-state remap range is out of bounds");
        CORVESTA_TRY(check_process_ready_permutation(
            std::span(r.source_state_indices).subspan(offsets[i], offsets[i + 1] - offsets[i]), "source states"));
    }
    for (const auto* b : {&r.state_templates, &r.source_templates, &r.direct_executors, &r.parameter_slots})
        CORVESTA_TRY(check_sparse_bijection(*b));
    return {};
}

Result<std::uint32_t> remap_through_sparse_bijection(const RecurrenceSparseBijection& b, std::uint32_t index) {
    if (index >= b.count) return fail_integrity("recurrence process remap input is outside its domain");
    const auto it = std::ranges::lower_bound(b.changes, index, {}, [](const auto& c) { return c[0]; });
    if (it != b.changes.end() && (*it)[0] == index) return (*it)[1];
    return index;
}

Result<DirectRecurrencePlan> bind_root_schedule_to_process(DirectRecurrencePlan plan, const RecurrenceProcessRemap& r) {
    const DirectRecurrencePlanParts& view = plan.parts();
    const std::size_t s = view.external_sources;
    const bool replay = view.strategy == RecurrenceStrategy::TopologyReplay;
    if (r.source_slots.size() != s || r.source_momentum_signs.size() != s || r.source_helicity_signs.size() != s ||
        (replay && r.public_flow_ids.size() != view.replay_targets.size()) ||
        r.physical_sector_ids.size() != view.physical_lc_sectors || r.state_templates.count != view.state_templates ||
        r.source_templates.count != view.source_templates || r.direct_executors.count != view.direct_executors ||
        r.parameter_slots.count != view.parameter_values)
        return fail_integrity("recurrence process remap domain counts disagree with the root schedule");
    if (remap_is_identity(r)) return plan;
    if (!replay)
        return fail_compatibility("cross-process recurrence sharing currently supports topology-replay schedules only");
    if (!r.parameter_slots.changes.empty())
        return fail_compatibility("cross-process recurrence sharing does not support prepared-parameter reordering");
    if (!plan.has_closure_proof_rows())
        return fail_internal("a runtime-compacted recurrence plan cannot be bound to a process");

    DirectRecurrencePlanParts parts = std::move(plan).into_parts();
    for (auto& current : parts.currents)
        current.state_template =
            CORVESTA_TRY(remap_through_sparse_bijection(r.state_templates, current.state_template));
    for (auto& source : parts.sources) {
        if (source.slot >= s) return fail_integrity("recurrence source row is outside the process source remap");
        source.slot = r.source_slots[source.slot];
        source.template_id = CORVESTA_TRY(remap_through_sparse_bijection(r.source_templates, source.template_id));
    }
    for (auto& group : parts.row_groups)
        group.executor = CORVESTA_TRY(remap_through_sparse_bijection(r.direct_executors, group.executor));
    for (auto& target : parts.replay_targets) {
        if (target.public_flow >= r.public_flow_ids.size())
            return fail_integrity("recurrence replay target is outside the public-flow remap");
        target.public_flow = r.public_flow_ids[target.public_flow];
        const auto permutation_end = checked_add<std::uint64_t>(target.permutation_start, target.permutation_count);
        if (!permutation_end) return fail_artifact("recurrence replay permutation range overflows");
        const std::uint64_t end = *permutation_end;
        if (end > parts.source_permutations.size())
            return fail_integrity("recurrence replay permutation is outside the root schedule");
        if (end > parts.replay_momentum_signs.size())
            return fail_integrity("recurrence replay momentum signs are outside the root schedule");
        for (std::uint64_t k = target.permutation_start; k < end; ++k) {
            const std::uint32_t old = parts.source_permutations[k];
            if (old >= s) return fail_integrity("recurrence replay source is outside the process remap");
            parts.source_permutations[k] = r.source_slots[old];
            parts.replay_momentum_signs[k] =
                CORVESTA_TRY(checked_product(parts.replay_momentum_signs[k], r.source_momentum_signs[old],
                                             "recurrence replay momentum sign overflows"));
        }
    }
    for (const auto& resolved : parts.resolved_helicities) {
        CORVESTA_TRY(range_within(resolved.public_value_start, resolved.public_value_count,
                                  parts.public_helicities.size(), "recurrence public-helicity range overflows",
                                  "recurrence public-helicity vector is outside the root schedule"));
        if (resolved.public_value_count != s)
            return fail_integrity("recurrence public-helicity width disagrees with the process remap");
        const auto first = parts.public_helicities.begin() + static_cast<std::ptrdiff_t>(resolved.public_value_start);
        const std::vector<std::int32_t> old(first, first + static_cast<std::ptrdiff_t>(s));
        for (std::size_t i = 0; i < s; ++i)
            parts.public_helicities[resolved.public_value_start + r.source_slots[i]] = CORVESTA_TRY(
                checked_product(old[i], r.source_helicity_signs[i], "recurrence public helicity overflows"));
    }
    const auto& offsets = r.source_state_offsets;
    for (const auto& resolved : parts.resolved_helicities) {
        CORVESTA_TRY(range_within(resolved.source_state_start, resolved.source_state_count,
                                  parts.source_state_assignments.size(),
                                  "recurrence source-state assignment range overflows",
                                  "recurrence source-state assignment range is outside the root schedule"));
        if (resolved.source_state_count != s)
            return fail_integrity("recurrence source-state assignment width disagrees with the process remap");
        const auto first =
            parts.source_state_assignments.begin() + static_cast<std::ptrdiff_t>(resolved.source_state_start);
        const std::vector<SourceStateAssignment> old(first, first + static_cast<std::ptrdiff_t>(s));
        for (const auto& [slot, state] : old) {
            if (slot >= s) return fail_integrity("recurrence source-state assignment is outside the process remap");
            if (slot >= offsets.size()) return fail_integrity("recurrence source-state assignment has no remap offset");
            if (std::size_t{slot} + 1 >= offsets.size())
                return fail_integrity("recurrence source-state assignment has no remap limit");
            const std::uint32_t lo = offsets[slot];
            const std::uint32_t hi = offsets[slot + 1];
            if (lo > hi || hi > r.source_state_indices.size() || state >= hi - lo)
                return fail_integrity("recurrence source-state assignment is outside its state remap");
            const std::uint32_t t = r.source_slots[slot];
            parts.source_state_assignments[resolved.source_state_start + t] = {t, r.source_state_indices[lo + state]};
        }
    }
    return DirectRecurrencePlan::from_parts(std::move(parts));
}

}  // namespace corvesta
