// Complex lowering: rewrites the IR of a complex program, where every
// register and location holds a complex binary64 value, into IR on real
// registers that the interpreter and the real code generators run. Each
// complex register becomes a pair (real part, imaginary part); products and
// quotients of two complex values become ComplexBinary instructions.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/foundations/error.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

// The lowered program. `real_locs` names the Stack and Param locations that
// hold one real word instead of a complex pair.
//
// The lowering's scratch: Gen(2) and Gen(3) of the output and frame words 0
// to 5 (the internal scratch words and the call staging words, which hold
// nothing across a complex operation). The modulus, the reciprocal, the
// quotient and the square root are scaled, so that parts past 1e154 or below
// 1e-154 neither overflow nor underflow, and follow Python's results for
// zeros, infinities and NaN.
[[nodiscard]] Result<Mir> lower_complex(const Mir& source, const std::unordered_set<Loc, LocHash>& real_locs);

// Whether a program holds the pair instructions only the lowering writes
// (LoadComplex, SaveComplex, ComplexBinary): complex IR that does is
// lowered IR (as an application file stores it), complex IR that does not
// is still to be lowered.
[[nodiscard]] bool holds_complex_pairs(std::span<const mir::Instruction> program);

// Whether `mir` (decoded as `program`) is a complex program still to be
// lowered. The real forms compute on register pairs and would run such IR
// with wrong values.
[[nodiscard]] bool awaits_complex_lowering(const Mir& mir, std::span<const mir::Instruction> program);

// The registers the lowering holds as real (one word, imaginary part zero)
// just before each instruction of `source`, in program order: bit c for
// register class c (0 Ret and Left, 1 Temp and Right, n + 2 Gen(n)).  A
// code generator that keeps whole complex values follows these flags to
// compute what the lowered program computes, bit for bit.
[[nodiscard]] Result<std::vector<std::uint32_t>> complex_realness(const Mir& source,
                                                                  const std::unordered_set<Loc, LocHash>& real_locs);

}  // namespace corvesta::jit
