/*
 * Assigns family destinations to request slots chunk by chunk. Each pass fetches the queries from
 * the cursor on, has them constructed, pairs every outcome with its query by position, then binds
 * and accumulates the traces and writes their destination numbers into the caller's projection.
 * The caller's progress record carries the cursor and the binding flag from chunk to chunk. An
 * error returns at once and nothing done by the earlier steps is undone here, so the cursor tells
 * only which chunks were completed.
 */
#include "core/recurrence/on_the_fly/family/streamed_query_family.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::on_the_fly {
namespace {

// Both views point at string literals, so copies stay valid. The destination-range message is
// stored whole because its contracted wording does not start with the contracted prefix.
struct InstanceWords {
    std::string_view prefix;
    std::string_view destination_range;
};

InstanceWords words_of(StreamedFamilyInstance instance) {
    if (instance == StreamedFamilyInstance::LeadingColor)
        return {"on-the-fly LC warm-up ", "on-the-fly LC warm-up streamed destination range changed a chunk count"};
    return {"on-the-fly contracted ", "on-the-fly streamed destination range changed a chunk count"};
}

std::string prefixed(const InstanceWords& w, std::string_view text) { return fmt::format("{}{}", w.prefix, text); }

std::string allocation_failed(const InstanceWords& w, std::string_view what, const std::exception& e) {
    return fmt::format("{}{} allocation failed: {}", w.prefix, what, e.what());
}

// The contracted request must name every (helicity, colour) pair once: a
// slot count other than H × C would map slots past the projection or leave
// part of it unfilled.
Status check_contracted_slots(const StreamedQuerySlots& slots) {
    const std::uint64_t c = slots.structural_color_count;
    // An overflowing product is an empty optional, which equals no slot count and is refused. Zero
    // colors need their own test, since 0 × H would match a request of zero slots. Two helicities
    // of three colors need exactly 6 slots.
    const std::optional<std::uint64_t> covered = checked_mul<std::uint64_t>(slots.helicity_count, c);
    if (c == 0 || covered != slots.slot_count)
        return fail_internal(fmt::format(
            "on-the-fly contracted streamed construction has {} slots for {} helicities of {} structural colors",
            slots.slot_count, slots.helicity_count, c));
    return {};
}

}  // namespace

Result<std::uint64_t> contracted_projection_slot(const StreamedQuerySlots& slots, std::uint64_t slot) {
    const std::uint64_t c_count = slots.structural_color_count;
    // With zero colors this check always fails, so the function returns here before the modulo and
    // division below.
    if (c_count == 0) CORVESTA_TRY(check_contracted_slots(slots));
    const std::uint64_t c = slot % c_count;
    const std::uint64_t h = slot / c_count;
    if (c >= slots.destination_mapping.size())
        return fail_integrity("on-the-fly contracted owner is outside its destination mapping");
    const std::uint64_t m = slots.destination_mapping[c];
    if (m >= c_count) return fail_integrity("on-the-fly contracted destination is outside the structural group domain");
    // With C = 3 and mapping[1] = 2, slot 7 has c = 1 and h = 2 and lands at 2 × 3 + 2 = 8. Two
    // colors mapped to the same value are not noticed here; the builder refuses the second write.
    const std::optional<std::uint64_t> p = checked_mul_add(h, c_count, m);
    if (!p || !narrow_size(*p)) return fail_invalid_argument("on-the-fly contracted projection exceeds usize");
    return *p;
}

Result<bool> build_streamed_query_family(const StreamedQuerySlots& slots, std::size_t worker_count,
                                         const StreamedFamilySteps& steps, StreamedFamilyProgress& progress) {
    const InstanceWords words = words_of(slots.instance);
    const bool contracted = slots.instance == StreamedFamilyInstance::Contracted;
    if (contracted) CORVESTA_TRY(check_contracted_slots(slots));
    // Zero workers would give empty chunks and the cursor would never advance.
    if (worker_count == 0 || progress.projection == nullptr)
        return fail_internal("on-the-fly streamed construction has no workers or no projection");
    const std::uint64_t n = slots.slot_count;
    // Covers this call only: traces of chunks consumed before the starting cursor do not count.
    bool any_trace = false;
    while (progress.cursor < n) {
        const std::uint64_t start = progress.cursor;
        // Taking the minimum with the slots left keeps the sum from overflowing and shortens the
        // last chunk: 10 slots and 4 workers give [0, 4), [4, 8) and [8, 10).
        const std::uint64_t end = start + std::min<std::uint64_t>(worker_count, n - start);

        std::vector<DecodedLcQuery> queries;
        if (contracted) {
            try {
                queries.reserve(end - start);
            } catch (const std::exception& e) {
                return fail_invalid_argument(allocation_failed(words, "query-chunk", e));
            }
        }
        for (std::uint64_t s = start; s < end; ++s) queries.push_back(CORVESTA_TRY(steps.query_of_slot(s)));

        std::vector<QueryConstructionOutcome> outcomes = CORVESTA_TRY(steps.construct_chunk(queries));
        // Must precede the loop below, which indexes the queries by outcome position.
        if (outcomes.size() != queries.size())
            return fail_integrity(prefixed(words, "trace builder changed a chunk count"));

        std::vector<StreamedTrace> traces;
        std::vector<std::uint64_t> projection_slots;
        try {
            traces.reserve(outcomes.size());
        } catch (const std::exception& e) {
            return fail_invalid_argument(allocation_failed(words, "trace-chunk", e));
        }
        try {
            projection_slots.reserve(outcomes.size());
        } catch (const std::exception& e) {
            return fail_invalid_argument(allocation_failed(words, "projection-chunk", e));
        }
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const std::uint64_t s = start + i;
            // Computed for structural zeros too, so a bad mapping is refused even where no trace
            // would use it.
            const std::uint64_t p = contracted ? CORVESTA_TRY(contracted_projection_slot(slots, s)) : s;
            const QueryConstructionOutcome& outcome = outcomes[i];
            if (outcome.recurrence) {
                if (!(outcome.query == queries[i]))
                    return fail_integrity(prefixed(words, "trace query changed during construction"));
                // The trace points into `outcomes`, which must not be resized or moved while the
                // traces are in use.
                traces.push_back({&outcome, CORVESTA_TRY(query_projection_proof(*outcome.recurrence))});
                projection_slots.push_back(p);
            } else if (!(outcome.query == queries[i])) {
                return fail_integrity(prefixed(words, "structural-zero query changed during construction"));
            }
        }

        if (!traces.empty()) {
            if (!progress.binding_opened) {
                CORVESTA_TRY(steps.open_binding());
                // Set only after the opening succeeded, so later chunks extend the same
                // transaction.
                progress.binding_opened = true;
            }
            CORVESTA_TRY(steps.extend_binding(traces));
            any_trace = true;
        }

        const std::uint32_t first = steps.query_count();
        for (const StreamedTrace& trace : traces) CORVESTA_TRY(steps.accumulate(trace));
        const std::uint32_t after = steps.query_count();
        // A count that went down is taken as 0 instead of wrapping around. Every trace must add
        // exactly one query, or the numbering below would be wrong.
        const std::uint64_t added = after < first ? 0 : after - first;
        if (added != projection_slots.size()) return fail_integrity(std::string(words.destination_range));
        std::vector<std::optional<std::uint64_t>>& projection = *progress.projection;
        for (std::size_t k = 0; k < projection_slots.size(); ++k) {
            const std::uint64_t p = projection_slots[k];
            if (p >= projection.size()) return fail_integrity(prefixed(words, "projection slot is absent"));
            if (projection[p]) return fail_integrity(prefixed(words, "projection slot is repeated"));
            // Destinations follow trace order: with first = 5 and projection slots {8, 6}, entry 8
            // gets 5 and entry 6 gets 6. Slots of structural zeros keep an empty entry.
            projection[p] = std::uint64_t{first} + k;
        }

        // Advanced before the report, so an error from the observer leaves this chunk counted as
        // consumed.
        progress.cursor = end;
        CORVESTA_TRY(
            report_progress_throttled(progress.observer, WarmUpEventKind::Update, WarmUpStage::QueryFamily, end, n));
    }
    return any_trace;
}

Status retain_query_family(WarmUpProgressObserver* observer, std::uint64_t query_count) {
    struct Event {
        WarmUpEventKind kind;
        WarmUpStage stage;
        bool queries;
        std::string_view message;
    };
    static constexpr Event kEvents[] = {
        {WarmUpEventKind::Start, WarmUpStage::QueryFamily, true, "query family already retained"},
        {WarmUpEventKind::End, WarmUpStage::QueryFamily, true, "query family reused"},
        {WarmUpEventKind::Start, WarmUpStage::FamilyFinalization, false, "family finalization already retained"},
        {WarmUpEventKind::End, WarmUpStage::FamilyFinalization, false, "family finalization reused"},
    };
    for (const Event& e : kEvents) {
        if (observer == nullptr) return {};
        // Finalization counts as a single unit: for 12 queries the events report 12 of 12, then 1
        // of 1.
        const std::uint64_t n = e.queries ? query_count : 1;
        CORVESTA_TRY(notify_warm_up_progress(*observer, e.kind, e.stage, n, n, e.message, true));
    }
    return {};
}

}  // namespace corvesta::on_the_fly
