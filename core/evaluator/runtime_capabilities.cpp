/*
 * Answers which runtime capabilities this build supports and words the refusals. The lookup, the
 * copied list and the printed list all read kSupportedRuntimeCapabilities, so they cannot disagree
 * about its contents. The required-capability check refuses legacy identifiers first, then hands
 * the first unknown one to the error builders, which share one message layout.
 */
#include "core/evaluator/runtime_capabilities.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/artifact/text_forms.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::evaluator {

std::vector<std::string> supported_runtime_capabilities() {
    return {std::begin(kSupportedRuntimeCapabilities), std::end(kSupportedRuntimeCapabilities)};
}

bool is_supported_runtime_capability(std::string_view id) noexcept {
    // Binary search relies on the array being in ascending byte order; an entry added out of place
    // could be reported as unsupported although it is listed.
    return std::binary_search(std::begin(kSupportedRuntimeCapabilities), std::end(kSupportedRuntimeCapabilities), id);
}

std::string supported_runtime_capabilities_text() {
    return artifact::text_forms::quoted_list(kSupportedRuntimeCapabilities);
}

CorvestaError unsupported_runtime_capability_error(std::string_view id, bool quoted, std::string_view separator,
                                                   std::string_view detail) {
    std::string message = "unsupported runtime capability ";
    if (quoted) append_quoted_text(message, id);
    else message += id;
    message += separator;
    message += detail;
    return {CorvestaErrorKind::UnsupportedRuntimeCapability, std::move(message)};
}

CorvestaError capability_not_in_this_build_error(std::string_view id, bool quoted) {
    return unsupported_runtime_capability_error(
        id, quoted, ": ", fmt::format("this Corvesta build supports {}", supported_runtime_capabilities_text()));
}

Status check_required_runtime_capabilities(std::span<const std::string> ids) {
    // The legacy scan covers the whole list before anything else is judged.
    for (const std::string& id : ids) {
        if (id == kLegacyEagerDagReplayCapability || id == kLegacyEagerDagCapability)
            return fail_compatibility(
                "legacy eager plan-v2 artifacts are no longer executable; regenerate the artifact with the current "
                "`pyvorantel generate` before loading it");
    }
    // Runs only once no legacy identifier was found, so a list with an unknown identifier ahead of
    // a legacy one still gets the regenerate message.
    for (const std::string& id : ids) {
        if (!is_supported_runtime_capability(id)) return fail(capability_not_in_this_build_error(id, false));
    }
    return {};
}

}  // namespace corvesta::evaluator
