// Choosing the process of an artifact that a caller names.
//
// A request is absent (the default process), a process id, an alias id, an
// expression equal to a process's or an alias's up to whitespace, or a
// concrete expression that lists the same particles in another order within
// each side of ">".  Expressions are whitespace-separated tokens compared as
// exact text; there is no particle-name table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/records.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::artifact {

struct ParsedProcessExpression {
    std::vector<std::string> incoming;
    std::vector<std::string> outgoing;
    std::string canonical;  // "a b > c d"
};

// The process a request chose.  external_pdgs[external_permutation[i]] ==
// process.external_pdgs[i] for every leg i of the process.
struct ProcessSelection {
    ArtifactProcess process;
    std::string selected_id;
    std::string expression;
    std::vector<std::int32_t> external_pdgs;
    std::vector<std::uint64_t> external_permutation;
    std::optional<ProcessAlias> alias;
    bool concrete = false;
};

// Maximal runs of characters that are not Unicode White_Space.
[[nodiscard]] std::vector<std::string> process_expression_tokens(std::string_view text);
// The tokens joined by single spaces.
[[nodiscard]] std::string normalize_process_expression(std::string_view text);
// Exactly one token ">" with at least one token on each side; nothing otherwise.
[[nodiscard]] std::optional<ParsedProcessExpression> parse_process_expression(std::string_view text);

// Greedy in-order pairing of equal tokens: entry i is the position (plus
// offset) of the partner of process token i, or nothing when one has none.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> match_expression_tokens(
    std::span<const std::string> process_tokens, std::span<const std::string> requested_tokens, std::uint64_t offset);

[[nodiscard]] ProcessSelection selection_for_process(const ArtifactProcess& process);
[[nodiscard]] ProcessSelection selection_for_alias(const ArtifactProcess& process, const ProcessAlias& alias);

// The selection over validated processes (ids unique, expressions parse);
// every failure is a Selector error quoting the request.
[[nodiscard]] Result<ProcessSelection> select_process(std::span<const ArtifactProcess> processes,
                                                      const std::optional<std::string>& default_process_id,
                                                      const std::optional<std::string>& request);

}  // namespace corvesta::artifact
