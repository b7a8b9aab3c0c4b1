// The recurrence profile: the key each telemetry counter and duration feeds,
// the carry of the momentum setup sum, the saturating traffic sum, and the
// difference of two telemetry readings that never wraps.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "core/engine/vocabulary/recurrence_profile.hpp"

namespace corvesta::engine {
namespace {

// Builds telemetry readings by hand, turns them into profiles and compares the fields with known
// values. Two entry points are exercised: build_recurrence_profile_report takes one reading, and
// recurrence_profile_from_counters takes an earlier and a later one and reports what happened
// between. numbered_telemetry supplies the input, while fields_of flattens a profile into a map by
// key and expect_fields compares that map in both directions. Traffic words are asserted one by
// one and through check_recurrence_traffic. The tests share no mutable state and can run in any
// order.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Every scalar field of the profile by its dictionary key; lists must be
// empty.
std::map<std::string, double> fields_of(const EvaluationProfile& p) {
    // The map is filled by expanding the profile's own field list, so a field added there under a
    // known rule is compared without an edit here. CORVESTA_T pastes the rule onto a macro name: a
    // field listed as (name, CNT) becomes out["name"] = static_cast<double>(p.name). A rule with
    // no macro here fails to compile. Rules with an empty body leave their fields out of the map,
    // so expect_fields never looks at them.
    std::map<std::string, double> out;
#define CORVESTA_T_WALL(name) out[#name] = p.name;
#define CORVESTA_T_SEC(name) out[#name] = p.name;
#define CORVESTA_T_LIST(name) EXPECT_TRUE(p.name.empty()) << #name;
#define CORVESTA_T_CNT(name) out[#name] = static_cast<double>(p.name);
#define CORVESTA_T_MIN(name) CORVESTA_T_CNT(name)
#define CORVESTA_T_MAX(name) CORVESTA_T_CNT(name)
#define CORVESTA_T_RSEC(name)
#define CORVESTA_T_RCNT(name)
#define CORVESTA_T_SELKIND(name)
#define CORVESTA_T_SELSIZES(name)
#define CORVESTA_T_SELCNT(name)
#define CORVESTA_T_SELWIDTH(name)
#define CORVESTA_T_SELOCC(name)
#define CORVESTA_T(name, rule) CORVESTA_T_##rule(name)
    CORVESTA_PROFILE_REPORT_FIELDS(CORVESTA_T)
#undef CORVESTA_T
    return out;
}

// Checks every field against `expected`, 0 for the fields it leaves out.
void expect_fields(const EvaluationProfile& p, const std::map<std::string, double>& expected) {
    // A nonzero field missing from `expected` fails here, so a counter that lands on a second key
    // by mistake is caught as well as one that lands nowhere.
    for (const auto& [key, value] : fields_of(p)) {
        const auto found = expected.find(key);
        EXPECT_EQ(value, found == expected.end() ? 0.0 : found->second) << key;
    }
    // The other direction: a misspelled key in `expected`, or one the profile no longer has, would
    // never be looked up by the loop above and has to fail here.
    for (const auto& [key, value] : expected) EXPECT_TRUE(fields_of(p).contains(key)) << key;
}

// The counters run from 101 to 116 and the durations have whole seconds 1 to 8, all different, so
// two swapped fields show as wrong values. The traffic words keep their defaults, because a
// nonzero boundary or packet word would make check_recurrence_traffic refuse the profile.
// Durations are {seconds, nanoseconds}.
RecurrenceTelemetry numbered_telemetry() {
    RecurrenceTelemetry t;
    t.momentum_scalar_value_count = 101;
    t.schedule_execution_count = 102;
    t.replay_schedule_execution_count = 103;
    t.replay_output_value_count = 104;
    t.union_source_row_count = 105;
    t.union_schedule_execution_count = 106;
    t.source_call_count = 107;
    t.source_row_count = 108;
    t.contribution_call_count = 109;
    t.contribution_row_count = 110;
    t.finalization_call_count = 111;
    t.finalization_row_count = 112;
    t.closure_call_count = 113;
    t.closure_row_count = 114;
    t.total_call_count = 115;
    t.total_row_count = 116;
    t.momentum_form_fill = {1, 250'000'000};
    t.union_source_fill = {2, 0};
    t.schedule = {3, 500'000'000};
    t.replay_output_mapping = {4, 0};
    t.source_kernels = {5, 0};
    t.contribution_kernels = {6, 0};
    t.finalization_kernels = {7, 0};
    t.closure_kernels = {8, 0};
    return t;
}

TEST(RecurrenceProfile, EveryCounterAndDurationFeedsItsKey) {
    // One call of build_recurrence_profile_report and the fields it must give; the four durations
    // stand in the order of its arguments.
    struct Row {
        const char* label;
        RecurrenceTelemetry telemetry;
        RecurrenceDuration total, parameters, staging, reduction;
        std::map<std::string, double> expected;
    };
    // The fractions are sums of powers of two (0.125, 0.875, 0.0625), so the exact comparison has
    // no rounding to allow for. The schedule duration feeds three keys, recurrence_schedule_time_s
    // and both stage evaluator times, hence 3.5 three times. total_call_count and total_row_count
    // (115 and 116) have no expected key: if one reached a compared field, expect_fields would
    // fail.
    const std::vector<Row> rows = {
        {"all zero", {}, {}, {}, {}, {}, {}},
        {"numbered",
         numbered_telemetry(),
         {20, 0},
         {0, 125'000'000},
         {0, 875'000'000},
         {0, 62'500'000},
         {{"wall_time_s", 20.0},
          {"model_parameter_setup_time_s", 0.125},
          {"momentum_input_setup_time_s", 0.875},
          {"momentum_setup_time_s", 0.125 + 2.0},  // 0.875 + 1.25 carried into whole seconds
          {"stage_evaluator_call_time_s", 3.5},
          {"stage_evaluator_time_s", 3.5},
          {"reduction_time_s", 0.0625},
          {"recurrence_momentum_fill_time_s", 1.25},
          {"recurrence_union_source_fill_time_s", 2.0},
          {"recurrence_schedule_time_s", 3.5},
          {"recurrence_replay_output_mapping_time_s", 4.0},
          {"recurrence_source_kernel_time_s", 5.0},
          {"recurrence_contribution_kernel_time_s", 6.0},
          {"recurrence_finalization_time_s", 7.0},
          {"recurrence_closure_time_s", 8.0},
          {"recurrence_momentum_scalar_value_count", 101},
          {"recurrence_schedule_execution_count", 102},
          {"recurrence_replay_schedule_execution_count", 103},
          {"recurrence_replay_output_value_count", 104},
          {"recurrence_union_source_row_count", 105},
          {"recurrence_union_schedule_execution_count", 106},
          {"recurrence_source_call_count", 107},
          {"recurrence_source_row_count", 108},
          {"recurrence_contribution_call_count", 109},
          {"recurrence_contribution_row_count", 110},
          {"recurrence_finalization_call_count", 111},
          {"recurrence_finalization_row_count", 112},
          {"recurrence_closure_call_count", 113},
          {"recurrence_closure_row_count", 114}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto p = build_recurrence_profile_report(row.total, row.parameters, row.staging, row.reduction, row.telemetry);
        // The assertion has to come before the dereferences below, which need a value; on failure
        // it prints the error's message.
        ASSERT_TRUE(p) << p.error().message;
        expect_fields(*p, row.expected);
        EXPECT_TRUE(check_recurrence_traffic(*p));
        EXPECT_EQ(p->scratch_traffic_bytes, 0u);
        EXPECT_EQ(p->broadcast_traffic_bytes, 0u);
    }
}

TEST(RecurrenceProfile, MomentumSetupCarriesNanosecondsBeforeConverting) {
    RecurrenceTelemetry t;
    t.momentum_form_fill = {0, 700'000'000};
    auto p = build_recurrence_profile_report({}, {}, {0, 600'000'000}, {}, t);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->momentum_setup_time_s, 300'000'000 / 1e9 + 1.0);
    EXPECT_EQ(p->momentum_input_setup_time_s, 0.6);

    // The nanoseconds add up to 999'999'999 and carry nothing, so it is the seconds, kMax + 1,
    // that overflow. Unlike the traffic sum, a duration sum that does not fit is an error and does
    // not saturate.
    t.momentum_form_fill = {1, 0};
    auto overflow = build_recurrence_profile_report({}, {}, {kMax, 999'999'999}, {}, t);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), CorvestaError::internal("overflow when adding durations"));
}

TEST(RecurrenceProfile, TrafficCountersReachTheProfileForItsChecks) {
    RecurrenceTelemetry t;
    t.scratch_traffic_bytes = 40;
    // The two broadcast counters are added into one profile field; kMax + 1 is the smallest sum
    // that would wrap.
    t.runtime_broadcast_traffic_bytes = kMax;
    t.executor_broadcast_traffic_bytes = 1;
    auto p = build_recurrence_profile_report({}, {}, {}, {}, t);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scratch_traffic_bytes, 40u);
    EXPECT_EQ(p->broadcast_traffic_bytes, kMax);  // saturated, not wrapped to 0
    EXPECT_TRUE(check_recurrence_traffic(*p));   // scratch and broadcast traffic are allowed

    // Starting again from an empty reading leaves the boundary words as the only traffic, so the
    // refusal below can come from nothing else.
    t = {};
    t.boundary_traffic = {0, 9};
    p = build_recurrence_profile_report({}, {}, {}, {}, t);
    ASSERT_TRUE(p);
    // The telemetry has two boundary words and the profile three; the third stays 0. One nonzero
    // word is enough for the check to refuse.
    EXPECT_EQ(p->legacy_boundary_traffic, (std::array<std::uint64_t, 3>{0, 9, 0}));
    EXPECT_EQ(
        check_recurrence_traffic(*p).error(),
        CorvestaError::integrity("recurrence Direct-Arena execution recorded legacy pack/scatter boundary traffic"));
    // Cleared again so that the boundary words cannot cause the refusal. Only the last of the five
    // packet words is set, which shows that the check reads to the end of the array.
    t = {};
    t.packet_traffic = {0, 0, 0, 0, 3};
    p = build_recurrence_profile_report({}, {}, {}, {}, t);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->packet_traffic, (std::array<std::uint64_t, 5>{0, 0, 0, 0, 3}));
    EXPECT_EQ(
        check_recurrence_traffic(*p).error(),
        CorvestaError::integrity("recurrence Direct-Arena execution recorded packet/gather/scatter/remap traffic"));
}

// Both readings start out equal, so a field not edited below has a difference of 0, and
// expect_fields needs only the edited ones and the four durations passed in.
TEST(RecurrenceProfile, DifferencesOfTwoReadingsSaturateAtZero) {
    RecurrenceTelemetry before = numbered_telemetry();
    RecurrenceTelemetry after = numbered_telemetry();
    after.schedule_execution_count += 5;
    after.closure_row_count = 3;                 // lower than before: 0, not a wrapped value
    // 4.1 s less 3.5 s: one second is borrowed, 1'100'000'000 - 500'000'000 leaves 600'000'000 ns
    // and 4 - 1 - 3 leaves 0 s, so 0.6 s is expected under the three schedule keys.
    after.schedule = {4, 100'000'000};           // 3.5 s before: a borrow from the seconds
    // 1.0 s less 1.25 s is cut to 0, so the momentum setup time below is the 0.5 s of staging
    // alone.
    after.momentum_form_fill = {1, 0};           // earlier than before: 0
    after.source_kernels = {5, 0};               // unchanged: 0
    after.runtime_broadcast_traffic_bytes = 7;
    // Each broadcast counter is subtracted before the two are added: 7 - 0 and 0 - 9 cut to 0 make
    // 7. Adding first would give 7 - 9 and so 0.
    before.executor_broadcast_traffic_bytes = 9;  // after reads 0
    auto p =
        recurrence_profile_from_counters({2, 0}, {0, 250'000'000}, {0, 500'000'000}, {0, 125'000'000}, before, after);
    ASSERT_TRUE(p) << p.error().message;
    expect_fields(*p, {{"wall_time_s", 2.0},
                       {"model_parameter_setup_time_s", 0.25},
                       {"momentum_input_setup_time_s", 0.5},
                       {"momentum_setup_time_s", 0.5},
                       {"reduction_time_s", 0.125},
                       {"stage_evaluator_call_time_s", 0.6},
                       {"stage_evaluator_time_s", 0.6},
                       {"recurrence_schedule_time_s", 0.6},
                       {"recurrence_schedule_execution_count", 5}});
    EXPECT_EQ(p->broadcast_traffic_bytes, 7u);

    // Readings of a lane whose telemetry did not move give an empty profile
    // whatever the totals are.
    before.packet_traffic = {kMax, kMax, kMax, kMax, kMax};
    // The same reading on both sides: its packet words are at kMax, yet their difference is 0 and
    // the traffic check passes. It judges the work between the readings, not what the lane had
    // recorded before.
    p = recurrence_profile_from_counters({}, {}, {}, {}, before, before);
    ASSERT_TRUE(p);
    expect_fields(*p, {});
    EXPECT_TRUE(check_recurrence_traffic(*p));
}

// The difference of two readings reports every counter, duration and traffic
// word of the later one as the single-call report of their difference does:
// a field the difference leaves out reads 0 here while the report shows it.
TEST(RecurrenceProfile, DifferenceOfReadingsCarriesEveryField) {
    // The traffic words continue the numbering from 117 to 126, so a swap among them shows too.
    RecurrenceTelemetry work = numbered_telemetry();
    work.boundary_traffic = {117, 118};
    work.packet_traffic = {119, 120, 121, 122, 123};
    work.scratch_traffic_bytes = 124;
    work.runtime_broadcast_traffic_bytes = 125;
    work.executor_broadcast_traffic_bytes = 126;
    RecurrenceTelemetry doubled = work;
    // With each field doubled, doubled - work is work again. A counter added to the telemetry must
    // be listed here and given a value in numbered_telemetry; otherwise it stays equal in both
    // readings and its difference tests nothing.
    for (std::uint64_t* c : {&doubled.momentum_scalar_value_count,
                             &doubled.schedule_execution_count,
                             &doubled.replay_schedule_execution_count,
                             &doubled.replay_output_value_count,
                             &doubled.union_source_row_count,
                             &doubled.union_schedule_execution_count,
                             &doubled.source_call_count,
                             &doubled.source_row_count,
                             &doubled.contribution_call_count,
                             &doubled.contribution_row_count,
                             &doubled.finalization_call_count,
                             &doubled.finalization_row_count,
                             &doubled.closure_call_count,
                             &doubled.closure_row_count,
                             &doubled.total_call_count,
                             &doubled.total_row_count,
                             &doubled.boundary_traffic[0],
                             &doubled.boundary_traffic[1],
                             &doubled.packet_traffic[0],
                             &doubled.packet_traffic[1],
                             &doubled.packet_traffic[2],
                             &doubled.packet_traffic[3],
                             &doubled.packet_traffic[4],
                             &doubled.scratch_traffic_bytes,
                             &doubled.runtime_broadcast_traffic_bytes,
                             &doubled.executor_broadcast_traffic_bytes})
        *c *= 2;
    // Doubling carries into the seconds: {3, 500'000'000} becomes {7, 0}, and taking 3.5 s away
    // again needs a borrow. The braced value is complete before it is assigned, so both members
    // are computed from the old *d.
    for (RecurrenceDuration* d :
         {&doubled.momentum_form_fill, &doubled.union_source_fill, &doubled.schedule, &doubled.replay_output_mapping,
          &doubled.source_kernels, &doubled.contribution_kernels, &doubled.finalization_kernels,
          &doubled.closure_kernels})
        *d = {2 * d->seconds + (2 * d->nanoseconds) / 1'000'000'000, (2 * d->nanoseconds) % 1'000'000'000};

    // The four durations passed in differ (3 s, 1 ns, 2 ns, 3 ns), so an argument passed on in the
    // wrong place changes a field.
    auto expected = build_recurrence_profile_report({3, 0}, {0, 1}, {0, 2}, {0, 3}, work);
    ASSERT_TRUE(expected) << expected.error().message;
    // An empty earlier reading must give the later one back unchanged; the second pair must reach
    // the same result by real subtraction.
    const struct {
        const char* label;
        RecurrenceTelemetry before, after;
    } readings[] = {{"from an empty reading", {}, work}, {"between two readings", work, doubled}};
    for (const auto& r : readings) {
        SCOPED_TRACE(r.label);
        auto p = recurrence_profile_from_counters({3, 0}, {0, 1}, {0, 2}, {0, 3}, r.before, r.after);
        ASSERT_TRUE(p) << p.error().message;
        expect_fields(*p, fields_of(*expected));
        // The traffic is compared with literals and not with `expected`, so an error common to
        // both entry points would still show. The broadcast sum is 125 + 126 = 251.
        EXPECT_EQ(p->legacy_boundary_traffic, (std::array<std::uint64_t, 3>{117, 118, 0}));
        EXPECT_EQ(p->packet_traffic, (std::array<std::uint64_t, 5>{119, 120, 121, 122, 123}));
        EXPECT_EQ(p->scratch_traffic_bytes, 124u);
        EXPECT_EQ(p->broadcast_traffic_bytes, 251u);
    }
}

}  // namespace
}  // namespace corvesta::engine
