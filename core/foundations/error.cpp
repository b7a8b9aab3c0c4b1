/*
 * Turns an error kind into the text of its enumerator, as views of string literals that stay valid
 * for the whole run.
 */
#include "core/foundations/error.hpp"

namespace corvesta {

std::string_view kind_name(CorvestaErrorKind kind) noexcept {
    switch (kind) {
        case CorvestaErrorKind::InvalidArgument: return "InvalidArgument";
        case CorvestaErrorKind::Artifact: return "Artifact";
        case CorvestaErrorKind::Security: return "Security";
        case CorvestaErrorKind::Integrity: return "Integrity";
        case CorvestaErrorKind::Compatibility: return "Compatibility";
        case CorvestaErrorKind::Serialization: return "Serialization";
        case CorvestaErrorKind::Evaluation: return "Evaluation";
        case CorvestaErrorKind::Selector: return "Selector";
        case CorvestaErrorKind::ModelParameter: return "ModelParameter";
        case CorvestaErrorKind::UnsupportedPrecision: return "UnsupportedPrecision";
        case CorvestaErrorKind::UnsupportedRuntimeCapability: return "UnsupportedRuntimeCapability";
        case CorvestaErrorKind::Internal: return "Internal";
    }
    // Reached only by a value outside the enumerators, such as 12 cast to the kind. With no
    // default label in the switch, compilers can still warn about an enumerator left out.
    return "Internal";
}

}  // namespace corvesta
