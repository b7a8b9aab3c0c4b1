// What the back ends that walk a program's IR share before they emit code:
// the locations each instruction touches, and the check that a program
// stays inside the blocks its caller hands over (a memory word beyond
// inputs + outputs or a parameter beyond `params` would be read or written
// out of bounds, so such a program is refused), with the frame widened to
// every stack slot the program touches.
#pragma once

#include <span>
#include <vector>

#include "jit/amd/codegen.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

// The locations an instruction reads or writes (a complex pair: both words).
[[nodiscard]] std::vector<Loc> touched_locations(const mir::Instruction& ins);

// `layout` with stack_words covering every Stack slot of the program, or the
// refusal of a Mem or Param location outside the layout.
[[nodiscard]] Result<amd::NativeLayout> checked_native_frame(std::span<const mir::Instruction> program,
                                                             const amd::NativeLayout& layout);

}  // namespace corvesta::jit
