// The remap record checks and the binding of a root schedule to a process on
// the hand-made plans of the direct-plan tests.  The slot-swap tables are
// compared with independently permuted ones in
// tests/python/test_recurrence_process_remap.py.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "core/engine/recurrence_load/process_remap.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta {
namespace {

using K = CorvestaErrorKind;

// The identity remap of the fixture plans: two slots of two states, one
// replay target, one sector; domains 2 state templates, 1 source template,
// 4 executors, 3 parameters.
RecurrenceProcessRemap identity_remap() {
    RecurrenceProcessRemap r;
    // The validator checks the encoded length of this field, so it needs a full hex digest; the
    // hashed text itself is arbitrary.
    r.bijection_digest = to_hex(sha256(std::string_view("bijection")));
    r.source_slots = {0, 1};
    r.source_momentum_signs = {1, 1};
    r.source_helicity_signs = {1, 1};
    // Offsets cut source_state_indices into one range per slot: slot 0 owns entries [0, 2) and
    // slot 1 owns [2, 4). Indices are local to their slot, so 0 and 1 may appear in both ranges
    // but not twice in one.
    r.source_state_offsets = {0, 2, 4};
    r.source_state_indices = {0, 1, 0, 1};
    r.public_flow_ids = {0};
    r.physical_sector_ids = {0};
    // A sparse bijection is a domain size and a list of changed pairs. An empty list is the
    // identity over the whole domain.
    r.state_templates = {2, {}};
    r.source_templates = {1, {}};
    r.direct_executors = {4, {}};
    r.parameter_slots = {3, {}};
    return r;
}

// Compares the whole message, not a prefix, so rewording an error in the loader breaks these
// tests.
template <class T>
void expect_error(const Result<T>& s, K kind, std::string_view message) {
    // Stops here on an unexpected success, because error() may be read only from a failed result.
    // The fatal assertion leaves this helper, not the calling test.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, kind);
    EXPECT_EQ(s.error().message, message);
}

TEST(ProcessRemapRecord, MalformedRemapsAreRefusedBeforeAnyFileIsOpened) {
    struct Case {
        const char* name;
        void (*mutate)(RecurrenceProcessRemap&);
        const char* message;  // nullptr: accepted
    };
    // Each row changes one field of the identity remap. For sparse changes the two messages
    // differ: {0, 1} alone is well formed, but 1 is never sent back to 0, so it is no bijection.
    // Pairs out of order, a pair such as {2, 2}, an index outside the domain, or a target used
    // twice, as 2 is in {0, 2}, {1, 2}, {2, 0}, count as malformed. The short offsets end at 3
    // while four state indices are listed.
    const std::vector<Case> table = {
        {"identity", [](RecurrenceProcessRemap&) {}, nullptr},
        {"swapped slots", [](RecurrenceProcessRemap& r) { r.source_slots = {1, 0}; }, nullptr},
        {"repeated slot", [](RecurrenceProcessRemap& r) { r.source_slots = {1, 1}; },
         "process-ready recurrence source slots repeats an index"},
        {"slot outside", [](RecurrenceProcessRemap& r) { r.source_slots = {0, 2}; },
         "process-ready recurrence source slots is not a permutation"},
        {"sign 0", [](RecurrenceProcessRemap& r) { r.source_momentum_signs = {1, 0}; },
         "process-ready recurrence source-state remap is malformed"},
        {"helicity sign 2", [](RecurrenceProcessRemap& r) { r.source_helicity_signs = {2, 1}; },
         "process-ready recurrence source-state remap is malformed"},
        {"offsets end short", [](RecurrenceProcessRemap& r) { r.source_state_offsets = {0, 2, 3}; },
         "process-ready recurrence source-state remap is malformed"},
        {"state range repeats", [](RecurrenceProcessRemap& r) { r.source_state_indices = {0, 0, 0, 1}; },
         "process-ready recurrence source states repeats an index"},
        {"lone change", [](RecurrenceProcessRemap& r) { r.state_templates.changes = {{0, 1}}; },
         "process-ready sparse recurrence changes do not form a bijection"},
        {"swap", [](RecurrenceProcessRemap& r) { r.state_templates.changes = {{0, 1}, {1, 0}}; }, nullptr},
        {"unsorted swap", [](RecurrenceProcessRemap& r) { r.direct_executors.changes = {{1, 0}, {0, 1}}; },
         "process-ready sparse recurrence bijection is malformed"},
        {"fixed point as a change", [](RecurrenceProcessRemap& r) { r.parameter_slots.changes = {{2, 2}}; },
         "process-ready sparse recurrence bijection is malformed"},
        {"change outside", [](RecurrenceProcessRemap& r) { r.source_templates.changes = {{0, 1}, {1, 0}}; },
         "process-ready sparse recurrence bijection is malformed"},
        {"two changes onto one index",
         [](RecurrenceProcessRemap& r) { r.direct_executors.changes = {{0, 2}, {1, 2}, {2, 0}}; },
         "process-ready sparse recurrence bijection is malformed"},
        {"bad digest", [](RecurrenceProcessRemap& r) { r.bijection_digest = "ab"; },
         "recurrence SHA-256 has an invalid encoded length"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        RecurrenceProcessRemap r = identity_remap();
        c.mutate(r);
        const auto result = validate_process_ready_bijections(r);
        // The streamed error text is evaluated only when the expectation fails, so error() is not
        // read from a successful result.
        if (c.message == nullptr) EXPECT_TRUE(result.has_value()) << result.error().message;
        else expect_error(result, K::Integrity, c.message);
    }
}

TEST(ProcessRemapRecord, DomainCountsFromTheManifestSizeNothing) {
    // Domains of u32::MAX with one swap at their top: the check must cost
    // what the listed changes cost, not a table per domain entry.  Run in a
    // child whose address space is capped well below one such table; the
    // sanitizers reserve more than the cap by themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the address-space cap cannot be combined with the sanitizers";
#else
    RecurrenceProcessRemap r = identity_remap();
    constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    // Valid indices run from 0 to top - 1, so this swaps the two largest ones, 4294967293 and
    // 4294967294. Both pairs are listed in ascending order of their first index, as the validator
    // demands.
    for (auto* b : {&r.state_templates, &r.source_templates, &r.direct_executors, &r.parameter_slots})
        *b = {top, {{top - 2, top - 1}, {top - 1, top - 2}}};
    // The remap is built before the fork, so the child inherits it and spends its capped memory on
    // the check itself. The limit also stays out of the parent, which has further tests to run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 1 << 30 bytes is 1 GiB. Even at one byte per entry, a table over 2^32 - 1 entries would
        // need almost 4 GiB.
        const rlimit cap{rlim_t{1} << 30, rlim_t{1} << 30};
        // Exit code 3 tells a cap that could not be set from code 1, a refused remap. _exit skips
        // the exit handlers and stdio buffers copied from the parent, which would otherwise run or
        // be written a second time.
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
        const auto checked = validate_process_ready_bijections(r);
        if (!checked) std::fprintf(stderr, "%s\n", checked.error().message.c_str());
        ::_exit(checked.has_value() ? 0 : 1);
    }
    int status = 0;
    // Reaps the child and fills status; the macros below mean nothing until this has succeeded.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS is defined only for a child that exited normally, so this has to be a fatal
    // check and has to come first.
    ASSERT_TRUE(WIFEXITED(status)) << "the check died (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(ProcessRemapRecord, SparseLookupStaysInsideItsDomain) {
    // The domain is 0 to 4, with 1 and 3 swapped. Looking up 3 follows its listed change to 1, 4
    // has no change and maps to itself, and 5 equals the count and is refused rather than passed
    // through.
    const RecurrenceSparseBijection b{5, {{1, 3}, {3, 1}}};
    EXPECT_EQ(*remap_through_sparse_bijection(b, 3), 1u);
    EXPECT_EQ(*remap_through_sparse_bijection(b, 4), 4u);
    const auto outside = remap_through_sparse_bijection(b, 5);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().message, "recurrence process remap input is outside its domain");
}

TEST(BindRootSchedule, IdentityKeepsThePlanOfEveryStrategy) {
    for (auto parts : {test::topology_replay_parts(), test::all_flow_union_parts()}) {
        // The strategy is read here because the next line moves parts away.
        SCOPED_TRACE(std::string(recurrence_strategy_name(parts.strategy)));
        auto plan = DirectRecurrencePlan::from_parts(std::move(parts));
        ASSERT_TRUE(plan.has_value()) << plan.error().message;
        RecurrenceProcessRemap r = identity_remap();
        // The number of flow ids depends on the strategy: one for each replay target under
        // topology replay, otherwise a single one. Entries added by the resize are zero.
        r.public_flow_ids.resize(
            plan->parts().strategy == RecurrenceStrategy::TopologyReplay ? plan->parts().replay_targets.size() : 1);
        // All four domain sizes are taken from the plan, because binding refuses a remap whose
        // counts disagree with it.
        r.state_templates.count = plan->parts().state_templates;
        r.source_templates.count = plan->parts().source_templates;
        r.direct_executors.count = plan->parts().direct_executors;
        r.parameter_slots.count = plan->parts().parameter_values;
        const auto bound = bind_root_schedule_to_process(*plan, r);
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        // Compares whole plans, so an identity remap that altered any compared field would show up
        // here.
        EXPECT_EQ(*bound, *plan);
    }
}

TEST(BindRootSchedule, SharingLimitsAndTableBounds) {
    auto replay = *DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    auto union_plan = *DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    // Takes the remap by value and replaces only the domain sizes, so the caller's slots, signs
    // and changes are kept. Matching sizes keep the domain-count refusal from hiding the one under
    // test.
    const auto with_domains = [](RecurrenceProcessRemap r, const DirectRecurrencePlan& p) {
        r.state_templates.count = p.parts().state_templates;
        r.source_templates.count = p.parts().source_templates;
        r.direct_executors.count = p.parts().direct_executors;
        r.parameter_slots.count = p.parts().parameter_values;
        return r;
    };
    RecurrenceProcessRemap swap = with_domains(identity_remap(), union_plan);
    // The identity is accepted for this same kind of plan in the test above, so the swapped slots
    // are what make the binding a real cross-process one and bring the refusal.
    swap.source_slots = {1, 0};
    expect_error(bind_root_schedule_to_process(union_plan, swap), K::Compatibility,
                 "cross-process recurrence sharing currently supports topology-replay schedules only");

    RecurrenceProcessRemap reorder = identity_remap();
    // Swaps parameters 0 and 2 within the domain of 3. The record is a well-formed bijection,
    // hence Compatibility and not Integrity.
    reorder.parameter_slots.changes = {{0, 2}, {2, 0}};
    expect_error(bind_root_schedule_to_process(replay, reorder), K::Compatibility,
                 "cross-process recurrence sharing does not support prepared-parameter reordering");

    RecurrenceProcessRemap short_domain = identity_remap();
    // The fixture plan has 4 executors. With no changes listed the remap is still a valid
    // bijection by itself, and only the comparison with the plan can refuse it.
    short_domain.direct_executors.count = 3;
    expect_error(bind_root_schedule_to_process(replay, short_domain), K::Integrity,
                 "recurrence process remap domain counts disagree with the root schedule");

    // A slot's state remap shorter than the state an assignment names.
    RecurrenceProcessRemap narrow = identity_remap();
    narrow.source_slots = {1, 0};
    // Each slot now has one state: the ranges are [0, 1) and [1, 2), both holding index 0. Each
    // range is a valid permutation on its own, so the fault appears only when an assignment naming
    // state 1 is looked up.
    narrow.source_state_offsets = {0, 1, 2};
    narrow.source_state_indices = {0, 0};
    expect_error(bind_root_schedule_to_process(replay, narrow), K::Integrity,
                 "recurrence source-state assignment is outside its state remap");

    // The helicity sign of the smallest i32 cannot flip.
    auto parts = test::topology_replay_parts();
    // Negating -2147483648 would give 2147483648, one more than the largest i32, 2147483647.
    parts.public_helicities = {std::numeric_limits<std::int32_t>::min(), 1};
    auto extreme = DirectRecurrencePlan::from_parts(std::move(parts));
    // The plan itself accepts this helicity, so the refusal below comes from applying the sign
    // during binding.
    ASSERT_TRUE(extreme.has_value()) << extreme.error().message;
    RecurrenceProcessRemap flip = identity_remap();
    // Only slot 0 is flipped; the slots and their states stay as in the identity, which leaves the
    // sign as the single difference.
    flip.source_helicity_signs = {-1, 1};
    expect_error(bind_root_schedule_to_process(*extreme, flip), K::Integrity, "recurrence public helicity overflows");
}

}  // namespace
}  // namespace corvesta
