/*
 * Checks metadata values of an artifact as plain text or numbers, without touching the file system
 * or keeping state between calls. Small ASCII and calendar helpers carry the character tests,
 * which do not depend on the locale. The predicates answer yes or no, while the Status functions
 * turn a refusal into an error that names the offending label or alias. A path refusal is a
 * security error, and the other refusals are artifact errors. Version comparison first brings both
 * sides to one spelling.
 */
#include "core/artifact/artifact_rules.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/artifact/text_forms.hpp"

namespace corvesta::artifact {
namespace {

bool is_ascii_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_lower_hex_digit(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// True for an empty text, so each caller tests the length as well.
bool all_lower_hex(std::string_view text) noexcept {
    for (char c : text)
        if (!is_lower_hex_digit(c)) return false;
    return true;
}

// Two ASCII digits at `at` as a number, or -1.
int two_digits(std::string_view text, std::size_t at) noexcept {
    // The -1 lies below the lower bound of every range its callers test, so a missing or non-digit
    // character is refused there without a test of its own.
    if (at + 2 > text.size() || !is_digit(text[at]) || !is_digit(text[at + 1])) return -1;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) noexcept {
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12: return 31;
        case 4:
        case 6:
        case 9:
        case 11: return 30;
        case 2: return is_leap_year(year) ? 29 : 28;
        // No day number is within a month of 0 days, so an unknown month cannot pass a day check.
        default: return 0;
    }
}

}  // namespace

bool is_supported_color_accuracy(std::string_view accuracy) noexcept {
    return accuracy == "lc" || accuracy == "nlc" || accuracy == "full";
}

bool is_stable_id(std::string_view value) noexcept {
    if (value.empty() || value.size() > kStableIdMaxLength) return false;
    // The first character has the narrower set, so an identifier cannot begin with punctuation
    // such as '.' or '-'.
    if (!is_ascii_alnum(value.front())) return false;
    for (char c : value.substr(1)) {
        if (is_ascii_alnum(c)) continue;
        switch (c) {
            case '+':
            case ',':
            case '-':
            case '.':
            case ':':
            case '_':
            case '~': continue;
            default: return false;
        }
    }
    return true;
}

Status check_stable_id(std::string_view value, std::string_view label) {
    if (!is_stable_id(value)) return fail_artifact(fmt::format("invalid {} {}", label, text_forms::quoted(value)));
    return {};
}

Status check_sha256_hex(std::string_view value, std::string_view label) {
    if (value.size() != 64 || !all_lower_hex(value))
        return fail_artifact(fmt::format("{} must be 64 lowercase hexadecimal characters", label));
    return {};
}

bool is_artifact_relative_path(std::string_view path) noexcept {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    // A NUL would end the path early in a C system call, so the name opened would differ from the
    // name checked.
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // Walks the segments between slashes. For "a/b" it sees "a" at 0 and "b" at 2, then start
    // becomes 4, past the size of 3, and the loop ends. An empty segment means a doubled slash, as
    // the outer ones were refused above.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

Status check_artifact_relative_path(std::string_view path, std::string_view label) {
    if (!is_artifact_relative_path(path))
        return fail_security(
            fmt::format("{} {} is not a normalized confined relative path", label, text_forms::quoted(path)));
    return {};
}

// "1.2.0-dev.5+candidate.0123456789ab" first becomes "1.2.0.dev5+candidate.0123456789ab" and then
// "1.2.0.dev5".
std::string normalize_version(std::string_view version) {
    std::string replaced;
    replaced.reserve(version.size());
    constexpr std::string_view kDev = "-dev.";
    for (std::size_t i = 0; i < version.size();) {
        // substr shortens the piece near the end of the text, so the comparison simply fails
        // there.
        if (version.substr(i, kDev.size()) == kDev) {
            replaced += ".dev";
            i += kDev.size();
        } else {
            replaced += version[i++];
        }
    }
    constexpr std::string_view kCandidate = "+candidate.";
    const std::size_t at = replaced.find(kCandidate);
    if (at != std::string::npos) {
        const std::string_view before = std::string_view(replaced).substr(0, at);
        const std::string_view after = std::string_view(replaced).substr(at + kCandidate.size());
        // This relies on the rewriting above, since it looks for ".dev". A candidate suffix on a
        // release version, or one that is not 12 lowercase hex digits, stays in the text and so
        // takes part in the comparison.
        if (before.find(".dev") != std::string_view::npos && after.size() == 12 && all_lower_hex(after))
            return std::string(before);
    }
    return replaced;
}

bool check_producer_version(std::string_view version) {
    // With the runtime at "1.0.0" a development version such as "1.0.0-dev.1" does not match,
    // because its ".dev1" is kept.
    return normalize_version(version) == normalize_version(kRuntimeVersion);
}

bool is_rfc3339_date_time(std::string_view t) noexcept {
    // The shortest form, "2024-02-29T12:30:45Z", has 20 characters, so the fixed positions up to
    // t[19] can be read without further bounds checks.
    if (t.size() < 20) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (!is_digit(t[i])) return false;
    const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    if (t[4] != '-' || t[7] != '-') return false;
    const int month = two_digits(t, 5);
    const int day = two_digits(t, 8);
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    if (t[10] != 'T' && t[10] != 't') return false;
    const int hour = two_digits(t, 11);
    const int minute = two_digits(t, 14);
    const int second = two_digits(t, 17);
    if (t[13] != ':' || t[16] != ':') return false;
    // Second 60 is accepted for leap seconds, at any hour and minute.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;
    std::size_t at = 19;
    if (t[at] == '.') {
        ++at;
        const std::size_t digits_start = at;
        while (at < t.size() && is_digit(t[at])) ++at;
        // A point needs at least one digit after it; the number of digits has no upper limit.
        if (at == digits_start) return false;
    }
    // If the fraction runs to the end of the text, the offset is empty and the length test refuses
    // it. In "+05:30" the hour starts at 1 and the minute at 4.
    const std::string_view offset = t.substr(at);
    if (offset == "Z" || offset == "z") return true;
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return false;
    const int offset_hour = two_digits(offset, 1);
    const int offset_minute = two_digits(offset, 4);
    return offset_hour >= 0 && offset_hour <= 23 && offset_minute >= 0 && offset_minute <= 59;
}

Status check_alias_permutation(std::span<const std::uint64_t> permutation, std::size_t count,
                               std::string_view alias_id) {
    if (permutation.size() != count)
        return fail_artifact(fmt::format("alias {} permutation has length {}, expected {}",
                                         text_forms::quoted(alias_id), permutation.size(), count));
    // With the length equal to count, values that are in range and never repeat must cover 0 to
    // count - 1. For count 3, {2, 0, 1} passes and {0, 0, 2} fails at its second entry. An empty
    // permutation passes for count 0.
    std::vector<bool> seen(count, false);
    for (std::uint64_t value : permutation) {
        // The range test comes first because it guards the index into seen.
        if (value >= count || seen[static_cast<std::size_t>(value)])
            return fail_artifact(fmt::format("alias {} permutation is not a complete zero-based permutation",
                                             text_forms::quoted(alias_id)));
        seen[static_cast<std::size_t>(value)] = true;
    }
    return {};
}

bool is_lower_hex_git_revision(std::string_view text) noexcept { return text.size() == 40 && all_lower_hex(text); }

}  // namespace corvesta::artifact
