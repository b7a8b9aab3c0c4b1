// What the back ends that walk a program's IR share before they emit code:
// the locations each instruction touches, and the check that a program
// stays inside the blocks its caller hands over (a memory word beyond
// inputs + outputs or a parameter beyond `params` would be read or written
// out of bounds, so such a program is refused), with the frame widened to
// every stack slot the program touches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "jit/native_kernel.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

// The locations an instruction reads or writes (a complex pair: both words).
[[nodiscard]] std::vector<Loc> touched_locations(const mir::Instruction& ins);

// `layout` with stack_words covering every Stack slot of the program (the
// argument area at Stack(16) on included: arguments past the 16 argument
// registers, 8 pairs for complex lists, and what a subroutine's SaveArgs
// stores), or the refusal of a Mem or Param location outside the layout
// (or of a select condition that is not on the stack).
[[nodiscard]] Result<NativeLayout> checked_native_frame(std::span<const mir::Instruction> program,
                                                        const NativeLayout& layout);

// The refusal of a select whose condition word is not a Stack slot: the
// builders store every condition there, and the back ends read it from the
// frame ("IfElse condition should be stored in the stack").
[[nodiscard]] Status check_select_conditions(std::span<const mir::Instruction> program);

// `frame` widened so that a call of the program itself ("@self", or a
// function of the self-entry kind) hands it frame words 4 on as its memory
// block and 16 on as its parameters, both whole.
[[nodiscard]] Result<NativeLayout> widened_for_self_calls(const Mir& mir, std::span<const mir::Instruction> program,
                                                          NativeLayout frame);

// Whether the program has subroutines (calls without arguments, returns).
[[nodiscard]] bool uses_subroutines(std::span<const mir::Instruction> program);

// The general registers Gen(first) .. Gen(end - 1) (a back end's callee-saved
// run, at most 32 of them) the program uses, as k = index - first in
// first-use order: the registers its prologue saves and its epilogue restores.
[[nodiscard]] std::vector<std::uint8_t> used_gen_registers(std::span<const mir::Instruction> program,
                                                           std::uint32_t first, std::uint32_t end);

// The Stack indices of the first arguments of an indirect argument list
// (at most 16), packed four to a word, 16 bits each (argument j in word
// j / 4 at bit 16 * (j % 4)); other locations leave their field zero. False
// when an index does not fit its 16 bits: the list cannot be passed.
[[nodiscard]] bool packed_stack_indices(std::span<const Loc> locs, std::uint64_t (&packed)[4]);

// Whether a call of a function of `kind` passes a count of arguments its
// calling form takes (one for Real1 and RealPair, two for Real2, one or two
// for the complex forms); the back ends refuse the others with "invalid
// number of arguments", as the x86-64 one does.
[[nodiscard]] bool argument_count_fits(FuncKind kind, std::uint32_t num_args) noexcept;

// The refusal of a kernel whose frame and private memory words would pass
// the configured stack limit (bytes).
[[nodiscard]] CorvestaError stack_limit_error(std::uint64_t limit);

// The frame and the private copy of the memory words (and, for points laid
// out as rows, of the parameters) live on the caller's machine stack, in
// units of `unit_bytes` per word: together they must fit `limit`, or the
// kernel is refused with stack_limit_error.
[[nodiscard]] Status check_stack_limit(const NativeLayout& frame, std::uint64_t unit_bytes, bool points,
                                       std::uint64_t limit);

// check_stack_limit for the frame a back end builds for `mir` over `layout`
// (its Mem and Param words checked, widened for calls of itself), in units
// of `lanes` words.
[[nodiscard]] Status check_kernel_stack(const Mir& mir, const NativeLayout& layout, unsigned lanes,
                                        bool points = false);

}  // namespace corvesta::jit
