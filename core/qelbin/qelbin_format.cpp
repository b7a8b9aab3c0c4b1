/*
 * Turns raw kind numbers into checked kinds and back into names, and brings member paths to the
 * one spelling the container stores. Path checking and case folding are separate steps: the first
 * keeps the letters' case, and the second builds only a comparison key. Failures come back as
 * values, a full error for a kind and bare text for a path.
 */
#include "core/qelbin/qelbin_format.hpp"

#include <fmt/format.h>

namespace corvesta {

Result<QelbinMemberKind> QelbinMemberKind::from_u16(std::uint16_t raw) {
    // The cast happens only after a case has matched, so a gap such as 6 falls to the error and
    // never becomes a kind.
    switch (raw) {
        case TarnexApplication:
        case SymbolicaExactState:
        case NativeLibrary:
        case EagerRuntimeMetadata:
        case EagerRuntimeTable:
        case RecurrenceDirectPlan:
        case RecurrenceColorProjectionCertificate:
        case OnTheFlyProcessSeed:
        case ColorContraction: return QelbinMemberKind(static_cast<Value>(raw));
        default: return fail_compatibility(fmt::format("unknown qelbin member kind: {}", raw));
    }
}

std::string_view QelbinMemberKind::name() const noexcept {
    switch (value_) {
        case TarnexApplication: return "TarnexApplication";
        case SymbolicaExactState: return "SymbolicaExactState";
        case NativeLibrary: return "NativeLibrary";
        case EagerRuntimeMetadata: return "EagerRuntimeMetadata";
        case EagerRuntimeTable: return "EagerRuntimeTable";
        case RecurrenceDirectPlan: return "RecurrenceDirectPlan";
        case RecurrenceColorProjectionCertificate: return "RecurrenceColorProjectionCertificate";
        case OnTheFlyProcessSeed: return "OnTheFlyProcessSeed";
        case ColorContraction: return "ColorContraction";
    }
    return "TarnexApplication";
}

std::expected<std::string, std::string_view> validate_qelbin_logical_path(std::string_view path) {
    // The checks run in a fixed order so that a path breaking several rules
    // always reports the same one.
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return std::unexpected(std::string_view("qelbin logical path must be non-empty and contain no NUL"));
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative and pass.
    for (const char c : path)
        if (static_cast<unsigned char>(c) >= 0x80)
            return std::unexpected(
                std::string_view("qelbin logical path must use the portable ASCII evaluator-path subset"));
    if (path.find('\\') != std::string_view::npos)
        return std::unexpected(std::string_view("qelbin logical path must use POSIX '/' separators"));
    if (path.front() == '/') return std::unexpected(std::string_view("qelbin logical path must be relative"));

    std::string canonical;
    canonical.reserve(path.size());
    std::size_t begin = 0;
    // The bound includes path.size(), so a trailing '/' just yields one last empty component;
    // "a//./b/" gives "a/b".
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(begin, end - begin);
        // Refused, not resolved: "a/../b" fails, while a name such as "..a" passes.
        if (component == "..") return std::unexpected(std::string_view("qelbin logical path must not contain '..'"));
        if (!component.empty() && component != ".") {
            if (!canonical.empty()) canonical.push_back('/');
            canonical.append(component);
        }
        begin = end + 1;
    }
    // Reached with nothing kept by paths such as "." or "./".
    if (canonical.empty()) return std::unexpected(std::string_view("qelbin logical path must name a member"));
    return canonical;
}

std::string fold_qelbin_path_case(std::string_view path) {
    std::string folded(path);
    // Plain ASCII arithmetic keeps the key independent of the locale, and its length equals the
    // path's.
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

}  // namespace corvesta
