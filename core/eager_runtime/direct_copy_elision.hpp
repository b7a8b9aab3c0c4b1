// Stage copies taken out of an eager invocation schedule by renaming.
//
// A stage's copies move a current's components into the value slot that
// holds it from then on; the arena layout reuses components by liveness,
// so most copies shift blocks of live values down by a few components, and
// a tile of a large process moves far more planes this way than its kernels
// write. Every reader of the arena names its planes by id in the rows the
// schedule holds, so the schedule can be rewritten, once when it is bound,
// to have each reader read a copied value where its source put it: a copy
// then moves no data. The rewrite walks the schedule in the order a tile
// runs it and keeps, per current component, the arena component that holds
// its value; a write to a component whose value another still names goes
// to a component no value names, so that nothing a later row reads is
// overwritten. Every value reaches its readers unchanged, so a tile
// computes the same bits as the copying schedule does.
#pragma once

#include <cstdint>
#include <span>

#include "core/eager_runtime/direct_invocation_arena.hpp"

namespace corvesta::eager_runtime {

// Rewrites `schedule` (plane ids of its rows, its direct closures'
// components) so that its copies are left out, and returns true; returns
// false with the schedule unchanged where the rewrite cannot keep the
// values: a row adding into a value that another still names, a row that
// writes one plane of a component another still names, a direct closure
// whose components the renaming splits, or a component read before the
// tile writes it that the schedule writes later and the tile's fill does
// not load (`filled`, one flag per current component: the components every
// tile's fill loads before the stages run). `current_components` is the
// arena's physical current component count; plane ids from 2 ×
// `current_components` on (the amplitudes) are kept as they are; a row or
// copy outside its tables or the arena leaves the schedule as it is, for
// the checks of the run to report.
[[nodiscard]] bool elide_eager_stage_copies(EagerInvocationSchedule& schedule, std::uint32_t current_components,
                                            std::span<const std::uint8_t> filled);

}  // namespace corvesta::eager_runtime
