/*
 * Turns the timings and counters of an evaluation into a report and checks that they are
 * consistent. A lane's working profile can be added to others with accumulate, is moved into a
 * report by from_profile, and reports are then combined with merge. All three expand the one field
 * list in the header, giving each rule its own macro body, so a rule added there needs a body in
 * each expansion here. The checks come last: check_recurrence_traffic reads the working profile,
 * while check_profile_phases builds a table of named phases from the report and hands it to
 * check_phase_table.
 */
#include "core/engine/vocabulary/profiles.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvesta::engine {

std::string profile_seconds_text(double seconds) {
    // fmt writes NaN in lower case, so the spelling used in messages is chosen here. Finite values
    // go through the last line: 1.5 gives "1.500000000", and anything that rounds away at nine
    // decimals prints as zeros, with a minus sign if it was negative.
    if (std::isnan(seconds)) return "NaN";
    if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
    return fmt::format("{:.9f}", seconds);
}

Status check_phase_table(double wall, std::span<const NamedPhase> phases) {
    // The finiteness test is needed beside the sign test because NaN < 0.0 is false, so a NaN
    // would otherwise pass.
    if (!std::isfinite(wall) || wall < 0.0)
        return fail_internal(fmt::format("native profile has invalid wall time {}s", profile_seconds_text(wall)));
    for (const auto& phase : phases)
        if (!std::isfinite(phase.seconds) || phase.seconds < 0.0)
            return fail_internal(
                fmt::format("native profile has invalid {} time {}s", phase.name, profile_seconds_text(phase.seconds)));
    // Negative zero is the exact identity of floating-point addition. An empty table leaves -0.0,
    // which compares equal to 0 and passes for any valid wall time.
    double sum = -0.0;
    for (const auto& phase : phases) sum += phase.seconds;
    // Absorbs rounding in the sum. The fixed 1e-9 s applies up to a wall time of 1000 s, where
    // both terms are equal; at 5000 s the relative term allows 5e-9 s.
    const double tolerance = std::max(1e-12 * wall, 1e-9);
    if (sum > wall + tolerance)
        return fail_internal(
            fmt::format("native profile exclusive top-level phases account for {}s, exceeding wall time {}s",
                        profile_seconds_text(sum), profile_seconds_text(wall)));
    return {};
}

double selector_simd_occupancy(std::span<const std::uint64_t> group_sizes, std::uint64_t point_count,
                               std::uint64_t lane_width) noexcept {
    const std::uint64_t width = std::max<std::uint64_t>(lane_width, 1);
    std::uint64_t padded = 0;
    // Rounds each group up to whole lanes by integer division. With width 4, sizes 5 and 8 both
    // become 8, so padded is 16 and 13 points give 13/16 = 0.8125. An empty group adds nothing.
    // The addition is unsigned, so size + width - 1 must stay within 64 bits.
    for (const std::uint64_t size : group_sizes) padded += (size + width - 1) / width * width;
    if (padded == 0 || point_count == 0) return 1.0;
    return static_cast<double>(point_count) / static_cast<double>(padded);
}

}  // namespace corvesta::engine

namespace corvesta::engine {
namespace {

void sum_each(std::vector<double>& into, const std::vector<double>& other) {
    // Profiles may hold different numbers of stages. The shorter receiver grows with zeros first,
    // so {1, 2} plus {3, 4, 5} gives {4, 6, 5}; a longer receiver keeps its tail unchanged.
    if (into.size() < other.size()) into.resize(other.size(), 0.0);
    for (std::size_t i = 0; i < other.size(); ++i) into[i] += other[i];
}

// Zero stands for "no value yet" here, so a plain minimum would let an unset side win: 0 and 64
// give 64, 32 and 64 give 32, and two zeros stay 0.
std::uint64_t min_non_zero(std::uint64_t a, std::uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

}  // namespace

void EvaluationProfile::accumulate(const EvaluationProfile& o) {
#define CORVESTA_ACC_WALL(name)
#define CORVESTA_ACC_SEC(name) name += o.name;
#define CORVESTA_ACC_LIST(name) sum_each(name, o.name);
#define CORVESTA_ACC_CNT(name) name += o.name;
#define CORVESTA_ACC_MIN(name) name = min_non_zero(name, o.name);
#define CORVESTA_ACC_MAX(name) name = std::max(name, o.name);
// The rules from here on name fields that exist only in the report, so their bodies must stay
// empty for this member function to compile.
#define CORVESTA_ACC_RSEC(name)
#define CORVESTA_ACC_RCNT(name)
#define CORVESTA_ACC_SELKIND(name)
#define CORVESTA_ACC_SELSIZES(name)
#define CORVESTA_ACC_SELCNT(name)
#define CORVESTA_ACC_SELWIDTH(name)
#define CORVESTA_ACC_SELOCC(name)
#define CORVESTA_ACC(name, rule) CORVESTA_ACC_##rule(name)
    CORVESTA_PROFILE_REPORT_FIELDS(CORVESTA_ACC)
#undef CORVESTA_ACC
    for (std::size_t i = 0; i < legacy_boundary_traffic.size(); ++i)
        legacy_boundary_traffic[i] += o.legacy_boundary_traffic[i];
    // The traffic members are declared outside the field list, so the expansion above does not
    // reach them. Another field declared that way needs its own line here.
    for (std::size_t i = 0; i < packet_traffic.size(); ++i) packet_traffic[i] += o.packet_traffic[i];
    scratch_traffic_bytes += o.scratch_traffic_bytes;
    broadcast_traffic_bytes += o.broadcast_traffic_bytes;
}

// Takes the profile by value so that the per-stage lists can be moved instead of copied when the
// caller passes a temporary. The traffic members have no counterpart in the report and are
// dropped, so check_recurrence_traffic needs the profile itself.
ProfileReport ProfileReport::from_profile(EvaluationProfile p) {
    ProfileReport r;
#define CORVESTA_FROM_COPY(name) r.name = std::move(p.name);
#define CORVESTA_FROM_WALL(name) CORVESTA_FROM_COPY(name)
#define CORVESTA_FROM_SEC(name) CORVESTA_FROM_COPY(name)
#define CORVESTA_FROM_LIST(name) CORVESTA_FROM_COPY(name)
#define CORVESTA_FROM_CNT(name) CORVESTA_FROM_COPY(name)
#define CORVESTA_FROM_MIN(name) CORVESTA_FROM_COPY(name)
#define CORVESTA_FROM_MAX(name) CORVESTA_FROM_COPY(name)
#define CORVESTA_FROM_RSEC(name)
#define CORVESTA_FROM_RCNT(name)
#define CORVESTA_FROM_SELKIND(name)
#define CORVESTA_FROM_SELSIZES(name)
#define CORVESTA_FROM_SELCNT(name)
#define CORVESTA_FROM_SELWIDTH(name)
#define CORVESTA_FROM_SELOCC(name)
#define CORVESTA_FROM(name, rule) CORVESTA_FROM_##rule(name)
    CORVESTA_PROFILE_REPORT_FIELDS(CORVESTA_FROM)
#undef CORVESTA_FROM
    return r;
}

void ProfileReport::merge(const ProfileReport& o) {
// The wall time has to grow with the phases. Two reports of 1 s with 0.9 s of phases each merge to
// 1.8 s of phases, which the phase check would reject against a wall time of 1 s.
#define CORVESTA_MERGE_WALL(name) name += o.name;
#define CORVESTA_MERGE_SEC(name) name += o.name;
#define CORVESTA_MERGE_LIST(name) sum_each(name, o.name);
#define CORVESTA_MERGE_CNT(name) name += o.name;
#define CORVESTA_MERGE_MIN(name) name = min_non_zero(name, o.name);
#define CORVESTA_MERGE_MAX(name) name = std::max(name, o.name);
#define CORVESTA_MERGE_RSEC(name) name += o.name;
#define CORVESTA_MERGE_RCNT(name) name += o.name;
#define CORVESTA_MERGE_SELKIND(name)
#define CORVESTA_MERGE_SELSIZES(name)
#define CORVESTA_MERGE_SELCNT(name)
#define CORVESTA_MERGE_SELWIDTH(name)
#define CORVESTA_MERGE_SELOCC(name)
#define CORVESTA_MERGE(name, rule) CORVESTA_MERGE_##rule(name)
    CORVESTA_PROFILE_REPORT_FIELDS(CORVESTA_MERGE)
#undef CORVESTA_MERGE
    if (selector_plan_kind == "none" && o.selector_plan_kind != "none") {
        // These five fields describe one plan together, so they are replaced as a set. When both
        // reports have a plan, the receiver keeps its own.
        selector_plan_kind = o.selector_plan_kind;
        selector_group_sizes = o.selector_group_sizes;
        selector_reordered_point_count = o.selector_reordered_point_count;
        selector_simd_lane_width = o.selector_simd_lane_width;
        selector_simd_occupancy = o.selector_simd_occupancy;
    }
}

std::uint64_t counter_difference(std::uint64_t before, std::uint64_t after) noexcept {
    return after >= before ? after - before : 0;
}

EvaluationProfile profile_from_direct_arena_snapshots(const DirectArenaSnapshot& s0, const DirectArenaSnapshot& s1) {
    EvaluationProfile p;
    // The capacity and the maxima are levels, not running totals, so the later snapshot is used as
    // it stands and no difference is taken.
    p.compiled_direct_arena_minimum_effective_tile_capacity = s1.minimum_effective_tile_capacity;
    p.compiled_direct_arena_maximum_physical_scalar_values_per_point = s1.maximum_physical_scalar_values_per_point;
    p.compiled_direct_arena_maximum_hot_scalar_values_per_point = s1.maximum_hot_scalar_values_per_point;
    p.compiled_direct_arena_maximum_source_scalar_values_per_point = s1.maximum_source_scalar_values_per_point;
    p.compiled_direct_arena_maximum_reduction_scalar_values_per_point = s1.maximum_reduction_scalar_values_per_point;
    // The shift turns bytes into components: 160 more source bytes give 160 / 16 = 10. Momentum
    // values take 8 bytes, hence the shift by 3 on the next line.
    p.source_component_count = counter_difference(s0.source_bytes, s1.source_bytes) >> 4;
    p.momentum_component_count = counter_difference(s0.momentum_bytes, s1.momentum_bytes) >> 3;
    p.model_parameter_component_count = counter_difference(s0.parameter_bytes, s1.parameter_bytes) >> 4;
    p.state_clear_component_count = counter_difference(s0.state_clear_bytes, s1.state_clear_bytes) >> 4;
    p.evaluator_backend_call_count = counter_difference(s0.call_count, s1.call_count);
    p.compiled_direct_arena_call_count = p.evaluator_backend_call_count;
    p.reduction_time_s = s1.reduction_time_s > s0.reduction_time_s ? s1.reduction_time_s - s0.reduction_time_s : 0.0;
    return p;
}

Status check_recurrence_traffic(const EvaluationProfile& p) {
    for (const auto v : p.legacy_boundary_traffic)
        if (v != 0)
            return fail_integrity("recurrence Direct-Arena execution recorded legacy pack/scatter boundary traffic");
    for (const auto v : p.packet_traffic)
        if (v != 0)
            return fail_integrity("recurrence Direct-Arena execution recorded packet/gather/scatter/remap traffic");
    return {};
}

Status check_profile_phases(ProfileLaneTable table, const ProfileReport& r) {
    const bool compiled = table == ProfileLaneTable::Compiled;
    const bool eager = table == ProfileLaneTable::Eager;
    const bool recurrence = table == ProfileLaneTable::Recurrence;
    // The order decides which invalid phase is reported first. The names appear only in messages,
    // and being string literals they outlive the views that NamedPhase keeps.
    std::vector<NamedPhase> phases{
        {"native input pack", r.native_input_pack_time_s},
        {"native input crossing", r.native_input_crossing_time_s},
        {"runtime orchestration", r.orchestration_time_s},
        {"state preparation", r.state_prepare_time_s},
        {"state clearing", r.state_clear_time_s},
        {recurrence ? "source preparation" : "source fill", r.source_fill_time_s},
        {recurrence ? "external momentum flatten" : "momentum input setup", r.momentum_input_setup_time_s},
        {"model parameter setup", r.model_parameter_setup_time_s}};
    if (compiled) {
        phases.push_back({"stage input pack", r.stage_input_pack_time_s});
        phases.push_back({"stage evaluator calls", r.stage_evaluator_call_time_s});
        phases.push_back({"stage output assignment", r.output_assign_time_s});
        phases.push_back({"amplitude input pack", r.amplitude_input_pack_time_s});
        phases.push_back({"amplitude evaluator calls", r.amplitude_evaluator_call_time_s});
    }
    // Eager execution enters as one inclusive time. The finer eager times of the report are not
    // listed, since adding parts of an inclusive time would count them twice.
    if (eager) phases.push_back({"inclusive eager execution", r.stage_evaluator_call_time_s});
    if (recurrence) {
        phases.push_back({"recurrence momentum-form fill", r.recurrence_momentum_fill_time_s});
        phases.push_back({"recurrence union source fill", r.recurrence_union_source_fill_time_s});
        phases.push_back({"inclusive recurrence schedule", r.recurrence_schedule_time_s});
        phases.push_back({"recurrence replay output mapping", r.recurrence_replay_output_mapping_time_s});
    }
    if (!eager) phases.push_back({"reduction", r.reduction_time_s});
    phases.push_back({"total materialization", r.total_materialization_time_s});
    phases.push_back({"final output copy", r.final_output_copy_time_s});
    phases.push_back({"selector planning", r.selector_planner_time_s});
    phases.push_back({"selector gather", r.selector_gather_time_s});
    phases.push_back({"selector scatter", r.selector_scatter_time_s});
    CORVESTA_TRY(check_phase_table(r.wall_time_s, phases));
    if (!recurrence) return {};
    // These parts lie inside the inclusive schedule time already in the table, so they are kept
    // out of it and compared with the schedule time instead.
    const NamedPhase sub[] = {{"source kernels", r.recurrence_source_kernel_time_s},
                              {"contribution kernels", r.recurrence_contribution_kernel_time_s},
                              {"current finalization", r.recurrence_finalization_time_s},
                              {"amplitude closure", r.recurrence_closure_time_s}};
    for (const auto& phase : sub)
        if (!std::isfinite(phase.seconds) || phase.seconds < 0.0)
            return fail_internal(fmt::format("native recurrence profile has invalid {} time {}s", phase.name,
                                             profile_seconds_text(phase.seconds)));
    double sum = -0.0;
    for (const auto& phase : sub) sum += phase.seconds;
    // This value was an entry of the table checked above, so its finiteness and sign are not
    // tested again.
    const double schedule = r.recurrence_schedule_time_s;
    // Same tolerance as for the wall time, scaled by the schedule: for a 2 s schedule, parts
    // adding up to 2.0000000005 s pass and 2.000000002 s fail.
    if (sum > schedule + std::max(1e-12 * schedule, 1e-9))
        return fail_internal(fmt::format(
            "native recurrence schedule sub-attribution accounts for {}s, exceeding inclusive recurrence schedule time {}s",
            profile_seconds_text(sum), profile_seconds_text(schedule)));
    return {};
}

}  // namespace corvesta::engine
