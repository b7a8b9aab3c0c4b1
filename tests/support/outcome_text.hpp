// The one-line text of a check's outcome that table-driven tests compare
// against: "ok", or "{Kind}: {message}" of the error.
#pragma once

#include <string>

#include "core/foundations/error.hpp"

namespace corvesta::test_support {

inline std::string outcome(const Status& s) {
    if (s) return "ok";
    return std::string(kind_name(s.error().kind)) + ": " + s.error().message;
}

template <class T>
std::string outcome(const Result<T>& r) {
    if (r) return "ok";
    return std::string(kind_name(r.error().kind)) + ": " + r.error().message;
}

}  // namespace corvesta::test_support
