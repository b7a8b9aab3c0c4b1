// The query-local projection: currents of one query that differ only in
// their leading-colour state fold into one projection class, and the
// recursion is rebuilt over classes with one current per class. It applies
// only where the folding is exact: every member of a class receives the
// same contributions from complete products of the parent classes, and
// every closure group closes a complete product of its parent classes.
// Otherwise, or when no class has two members, it does not apply and the
// recursion stays as it is. Errors are kept for inconsistent input.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/query_local.hpp"

namespace corvesta::on_the_fly {

struct ProjectedQueryLocalGraph {
    std::vector<QueryLocalCurrent> currents;  // one per class, ID = class index
    std::vector<QueryLocalClosure> closures;  // parents are classes
};

// None when the projection does not apply. Two projected groups that give
// one class the same contribution key with different factors would leave
// the class one of the two amplitude terms: refused (Integrity
// "on-the-fly recurrence: projected contribution key has conflicting exact factors").
[[nodiscard]] Result<std::optional<ProjectedQueryLocalGraph>> project_query_local_recurrence(
    std::span<const QueryLocalCurrent> currents, std::span<const QueryLocalClosure> closures,
    const std::set<std::uint32_t>& live);

}  // namespace corvesta::on_the_fly
