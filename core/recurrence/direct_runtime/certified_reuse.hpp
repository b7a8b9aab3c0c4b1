// Certified-reuse contribution groups: currents that relation discovery
// proved equal to another current times an exact factor are copied, scaled,
// instead of being computed again.  A group without executor holds only such
// rows and runs inside the runtime, without a kernel call.
//
// Row encoding (a contribution row): flag bit 1 set, parent 1 and momentum 1
// absent, parent 0 the source current's component base, momentum 0 the
// number of components, destination the destination's base, exact factor
// the scale.  The destination is overwritten (products rounded one by one,
// no fused multiply-add); a factor comparing equal to zero writes +0.0
// without reading the source, so a NaN source cannot leak through a proven
// zero.
#pragma once

#include <cstdint>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence::direct_runtime {

// `rows`: `row_count` contribution rows of 32 bytes.  Integrity errors
// "certified-reuse row {} has an invalid relation encoding", "certified-reuse
// row {} has zero components", "certified-reuse factor is out of bounds",
// "certified-reuse source range overflows usize", "certified-reuse
// destination range overflows usize", "certified-reuse source or destination
// range is out of bounds"; rows and components before the failing one stay
// written.
[[nodiscard]] Status execute_certified_reuse_group(const std::uint8_t* rows, std::uint32_t row_count,
                                                   const direct_arena::intrinsics::DirectArenaView& view,
                                                   std::uint32_t points);

}  // namespace corvesta::recurrence::direct_runtime
