// Progress of an on-the-fly warm-up, reported to the caller's observer.
//
// A warm-up reports the start, updates and end of its stages to an
// observer: the elapsed time since it began, the process's resident memory
// (from "/proc/self/statm") and its worker count. The observer answers
// continue or stop; a stop at a cancellable report ends the warm-up with an
// Evaluation error. Updates are throttled to one every 0.25 s on the
// monotonic clock; starts and ends always pass. Reports happen on the
// calling thread between chunks and stages, never on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::on_the_fly {

enum class WarmUpEventKind : std::uint8_t { Start = 0, Update = 1, End = 2 };
enum class WarmUpStage : std::uint8_t {
    ProcessPreparation = 0,
    QueryFamily = 1,
    FamilyFinalization = 2,
    FirstEvaluation = 3,
};

// "start", "update", "end"; "process_preparation", "query_family",
// "family_finalization", "first_evaluation".
[[nodiscard]] std::string_view warm_up_event_kind_name(WarmUpEventKind kind) noexcept;
[[nodiscard]] std::string_view warm_up_stage_name(WarmUpStage stage) noexcept;

inline constexpr std::uint32_t kWarmUpProgressSchemaVersion = 1;
// The shortest interval between two forwarded updates.
inline constexpr std::chrono::milliseconds kWarmUpUpdateInterval{250};

struct WarmUpProgressEvent {
    std::uint32_t schema_version = kWarmUpProgressSchemaVersion;
    WarmUpEventKind kind = WarmUpEventKind::Start;
    WarmUpStage stage = WarmUpStage::ProcessPreparation;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    double elapsed_seconds = 0.0;
    std::optional<std::uint64_t> current_rss_bytes;
    std::optional<std::uint64_t> peak_rss_bytes;
    std::uint64_t workers = 0;
    std::optional<std::string> message;
};

enum class WarmUpAnswer : std::uint8_t { Continue, Stop };

using WarmUpClock = std::chrono::steady_clock;

struct WarmUpProgressObserver {
    std::optional<std::uint64_t> current_rss_bytes;
    std::optional<std::uint64_t> peak_rss_bytes;
    WarmUpClock::time_point start = WarmUpClock::now();
    // The time of the last update that was passed on.
    std::optional<WarmUpClock::time_point> last_update;
    // Without one, every report does nothing.
    std::function<Result<WarmUpAnswer>(const WarmUpProgressEvent&)> callback;
    std::uint64_t worker_count = 1;
    // The clock and the statm text; tests replace them.
    std::function<WarmUpClock::time_point()> clock = [] { return WarmUpClock::now(); };
    std::function<std::optional<std::string>()> read_statm;
};

// The resident page count of a statm text: its second whitespace-separated
// field, an unsigned decimal with an optional leading '+'; nothing for a
// missing field, any other character or an overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view statm);

// Sends one event to the observer's callback (nothing without one). The
// resident memory is measured first (a failure leaves the figures as they
// were). The answer stop gives, when `cancellable`, Evaluation "on-the-fly
// warm-up cancelled by its progress observer"; a callback error is returned
// when `cancellable` and dropped otherwise.
[[nodiscard]] Status notify_warm_up_progress(WarmUpProgressObserver& observer, WarmUpEventKind kind, WarmUpStage stage,
                                             std::uint64_t completed, std::uint64_t total,
                                             std::optional<std::string_view> message, bool cancellable);

// A cancellable report without message, of which an update is skipped when
// the last forwarded update is less than 0.25 s old (or the clock reads
// earlier than it); nothing without an observer or a callback.
[[nodiscard]] Status report_progress_throttled(WarmUpProgressObserver* observer, WarmUpEventKind kind,
                                               WarmUpStage stage, std::uint64_t completed, std::uint64_t total);

}  // namespace corvesta::on_the_fly
