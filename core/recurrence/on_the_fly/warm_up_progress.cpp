/*
 * Turns a warm-up's progress into events for an observer's callback. Both public entry points end
 * in send_warm_up_progress, which measures resident memory, works out the elapsed time, fills the
 * event and translates the callback's answer into a Status. The throttled entry point decides
 * beforehand whether an update goes out at all. What must survive between reports is kept in the
 * observer, namely the last update time and the current and peak memory figures, and it is changed
 * here without a lock.
 */
#include "core/recurrence/on_the_fly/warm_up_progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/foundations/checked.hpp"

namespace corvesta::on_the_fly {

namespace {

std::optional<std::string> read_proc_statm() {
    std::ifstream in("/proc/self/statm");
    if (!in) return std::nullopt;
    // Files under /proc report a size of zero, so the text is read to its end rather than by a
    // size asked for beforehand.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end sets eofbit, not badbit, so a normal read passes this test.
    if (in.bad()) return std::nullopt;
    return text;
}

// A fixed set of six characters, so the split does not depend on the locale as std::isspace would.
bool is_statm_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Resident bytes now, or nothing when any step fails.
std::optional<std::uint64_t> measure_resident_bytes(const WarmUpProgressObserver& observer) {
    // A replacement reader stands in for the file completely: when it returns nothing, the file is
    // not tried after it.
    const std::optional<std::string> statm = observer.read_statm ? observer.read_statm() : read_proc_statm();
    if (!statm) return std::nullopt;
    const std::optional<std::uint64_t> pages = parse_statm_resident_pages(*statm);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, so the sign is tested before the cast below, which would turn
    // -1 into a huge factor.
    if (!pages || page_size <= 0) return std::nullopt;
    return checked_mul(*pages, static_cast<std::uint64_t>(page_size));
}

}  // namespace

std::string_view warm_up_event_kind_name(WarmUpEventKind kind) noexcept {
    switch (kind) {
        case WarmUpEventKind::Start: return "start";
        case WarmUpEventKind::Update: return "update";
        case WarmUpEventKind::End: return "end";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator is left out.
    return "start";
}

std::string_view warm_up_stage_name(WarmUpStage stage) noexcept {
    switch (stage) {
        case WarmUpStage::ProcessPreparation: return "process_preparation";
        case WarmUpStage::QueryFamily: return "query_family";
        case WarmUpStage::FamilyFinalization: return "family_finalization";
        case WarmUpStage::FirstEvaluation: return "first_evaluation";
    }
    return "process_preparation";
}

std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view statm) {
    // Skip to the second field.
    std::size_t at = 0;
    const auto skip_spaces = [&] {
        while (at < statm.size() && is_statm_space(statm[at])) ++at;
    };
    // In "2048 300 120" the scans leave `at` at 5 and `end` at 8, which selects "300".
    skip_spaces();
    while (at < statm.size() && !is_statm_space(statm[at])) ++at;
    skip_spaces();
    std::size_t end = at;
    while (end < statm.size() && !is_statm_space(statm[end])) ++end;
    std::string_view field = statm.substr(at, end - at);
    // A lone "+" becomes empty and is refused by the next test; in "++5" the second sign fails the
    // digit test.
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        // "300" grows as 3, 30, 300.
        const auto next = checked_mul_add(value, std::uint64_t{10}, static_cast<std::uint64_t>(c - '0'));
        if (!next) return std::nullopt;
        value = *next;
    }
    return value;
}

namespace {

// `at` is the time the event is stamped with: a throttled update carries
// the reading its throttle decided on, so the elapsed times of forwarded
// updates are as far apart as the throttle let them be, however long the
// resident-memory read takes; without one the clock is read after it.
Status send_warm_up_progress(WarmUpProgressObserver& observer, WarmUpEventKind kind, WarmUpStage stage,
                             std::uint64_t completed, std::uint64_t total, std::optional<std::string_view> message,
                             bool cancellable, std::optional<WarmUpClock::time_point> at) {
    // Without a callback neither the memory nor the clock is read, and the observer stays
    // unchanged.
    if (!observer.callback) return {};
    if (const std::optional<std::uint64_t> bytes = measure_resident_bytes(observer)) {
        observer.current_rss_bytes = *bytes;
        // The peak is the highest figure seen at a report, so a spike between two reports is
        // missed.
        observer.peak_rss_bytes = std::max(observer.peak_rss_bytes.value_or(0), *bytes);
    }
    const auto elapsed = (at ? *at : observer.clock()) - observer.start;
    WarmUpProgressEvent event;
    event.kind = kind;
    event.stage = stage;
    event.completed = completed;
    event.total = total;
    // A reading earlier than the start counts as 0; 1500 ms becomes 1.5.
    event.elapsed_seconds =
        elapsed.count() < 0 ? 0.0 : std::chrono::duration_cast<std::chrono::duration<double>>(elapsed).count();
    event.current_rss_bytes = observer.current_rss_bytes;
    event.peak_rss_bytes = observer.peak_rss_bytes;
    event.workers = observer.worker_count;
    if (message) event.message = std::string(*message);
    Result<WarmUpAnswer> answer = observer.callback(event);
    if (!answer) {
        if (cancellable) return fail(std::move(answer).error());
        return {};
    }
    if (*answer == WarmUpAnswer::Stop && cancellable)
        return fail_evaluation("on-the-fly warm-up cancelled by its progress observer");
    return {};
}

}  // namespace

Status notify_warm_up_progress(WarmUpProgressObserver& observer, WarmUpEventKind kind, WarmUpStage stage,
                               std::uint64_t completed, std::uint64_t total, std::optional<std::string_view> message,
                               bool cancellable) {
    return send_warm_up_progress(observer, kind, stage, completed, total, message, cancellable, std::nullopt);
}

Status report_progress_throttled(WarmUpProgressObserver* observer, WarmUpEventKind kind, WarmUpStage stage,
                                 std::uint64_t completed, std::uint64_t total) {
    if (observer == nullptr || !observer->callback) return {};
    std::optional<WarmUpClock::time_point> at;
    // Starts and ends neither consult nor set last_update, so they do not delay the next update.
    if (kind == WarmUpEventKind::Update) {
        const WarmUpClock::time_point now = observer->clock();
        // With updates at 0, 100 and 260 ms the middle one is dropped, and the last passes because
        // it is measured from 0. A gap of exactly 250 ms passes.
        if (observer->last_update &&
            (now < *observer->last_update || now - *observer->last_update < kWarmUpUpdateInterval))
            return {};
        // Recorded before the callback runs, so an update whose callback fails still counts for
        // the throttle.
        observer->last_update = now;
        at = now;
    }
    return send_warm_up_progress(*observer, kind, stage, completed, total, std::nullopt, true, at);
}

}  // namespace corvesta::on_the_fly
