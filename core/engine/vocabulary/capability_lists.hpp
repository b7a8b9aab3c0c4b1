// Comparisons of the runtime-capability lists that every level of an
// artifact declares (the runtime section, each process, each execution-set
// entry, each direct execution manifest).
//
// Identifiers are compared byte for byte. In messages a declared list is
// printed in its own order as ["a", "b"], a set in byte order as {"a", "b"}.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::runtime_load {

using CapabilitySet = std::set<std::string, std::less<>>;

[[nodiscard]] std::string format_capability_list(std::span<const std::string> list);
[[nodiscard]] std::string format_capability_set(const CapabilitySet& set);

// Both lists free of duplicates and holding the same identifiers; Integrity
// "{label} contains duplicate runtime capabilities" when the second repeats
// one, else the message of check_runtime_capability_list.
[[nodiscard]] Status check_exact_capability_set(std::span<const std::string> first, std::span<const std::string> second,
                                                std::string_view label);

// `declared` free of duplicates and, as a set, equal to `expected`; Integrity
// "{label} runtime capabilities {list} do not match {set}".
[[nodiscard]] Status check_runtime_capability_list(std::span<const std::string> declared, const CapabilitySet& expected,
                                                   std::string_view label);

// The same test; Integrity "{label} capabilities {list} do not match
// evaluator capabilities {set}".
[[nodiscard]] Status check_evaluator_capability_list(std::span<const std::string> declared,
                                                     const CapabilitySet& derived, std::string_view label);

// The list as a set when it holds no duplicate.
[[nodiscard]] bool as_duplicate_free_set(std::span<const std::string> list, CapabilitySet& out);

}  // namespace corvesta::runtime_load
