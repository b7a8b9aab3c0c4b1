// A program's byte code decoded once, for running it over many rows: the
// interpreter's reference runs in the tests and benchmarks go row by row,
// and Mir::interpret decodes the whole byte code again on every call where
// the Mir keeps no decoding of its own (one whose label index was not
// built since its last change).
#pragma once

#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

// The decoded program of a Mir. It refers to the Mir, which must outlive it
// and not change while it is used.
class DecodedMir {
public:
    [[nodiscard]] static Result<DecodedMir> decode(const Mir& mir);

    // Runs the program once for one row, as Mir::interpret does.
    [[nodiscard]] Status interpret(std::span<double> mem, std::span<double> stack, std::span<double> regs,
                                   std::span<const double> params) const;

private:
    DecodedMir(const Mir& mir, DecodedProgram program) : mir_(&mir), program_(std::move(program)) {}

    const Mir* mir_;
    DecodedProgram program_;
};

}  // namespace corvesta::jit
