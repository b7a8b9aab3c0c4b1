// Currents a family computes twice.  The union keeps currents apart by
// their colour and query state, so at full colour many of them are built by
// the same rows as another, or by its rows with every factor negated, once
// their own parents are taken for what they repeat.  A tile runs the first
// of them only: a reader of a copy reads the first, a reader of a negation
// reads it with its own factor negated.  Every vertex is linear in each
// parent and negation is exact, so every current a tile keeps, and every
// amplitude, holds the bits it held, but for the sign of a zero (or of a
// NaN).  The rows of each group are then gathered, where no destination's
// order of additions changes, so that the rows sharing a vertex lie next to
// each other and the vertex is formed once for all of them.  The family's
// own rows (what the cache saves) stay as they are.
//
//   std::vector<QueryFamilyRowGroup> runs =
//       CORVESTA_TRY(share_repeated_currents(rows, factors, component_count));
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/on_the_fly/family/query_family_rows.hpp"

namespace corvesta::on_the_fly {

// The groups with every repeated current's rows dropped, its readers
// turned to the current it repeats and the rows of each contribution group
// gathered by vertex.  A repeat's rows lie in the groups of what it repeats,
// so no group is left empty and the groups stay the family's, one for one.  `factors` are the
// family's exact factors, which a negation must find among them.  Groups
// whose schedule is not the one the union forms (a current written in two
// stages, or read in its own), with a base past `components`, or with a
// reader of a negation whose factor has none among them, come back
// unchanged.  InvalidArgument
// "on-the-fly recurrence: query-family row allocation failed: {}".
[[nodiscard]] Result<std::vector<QueryFamilyRowGroup>> share_repeated_currents(
    std::span<const QueryFamilyRowGroup> groups, std::span<const ExactComplexRational> factors,
    std::uint32_t components);

}  // namespace corvesta::on_the_fly
