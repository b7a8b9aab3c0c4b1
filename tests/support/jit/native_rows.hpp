// Test and benchmark helpers for the x86-64 kernels: the interpreter run of
// one row laid out as the kernels lay it out, column tables, and the
// rewrite that turns a program's parameters into per-row inputs.
#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

#include "jit/amd/codegen.hpp"
#include "jit/decoded_mir.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit::testing {

// Columns for `rows` rows: the inputs, then the outputs, row-major in
// `values[column][row]`.
struct ColumnSet {
    std::vector<std::vector<double>> values;
    [[nodiscard]] std::vector<jit::Column> table() {
        std::vector<jit::Column> t;
        for (auto& v : values) t.push_back({v.data(), v.size()});
        return t;
    }
};

// Runs the interpreter on row `row` of the columns: memory = the row's
// inputs and outputs; writes the outputs back into the columns. A program
// run over many rows is decoded once (DecodedMir) and given decoded.
template <class Program>
    requires std::same_as<Program, Mir> || std::same_as<Program, DecodedMir>
inline Status interpret_row(const Program& program, ColumnSet& columns, std::uint32_t inputs, std::size_t row,
                            const std::vector<double>& params, std::size_t stack_words) {
    std::vector<double> mem(columns.values.size());
    for (std::size_t c = 0; c < mem.size(); ++c) mem[c] = columns.values[c][row];
    std::vector<double> stack(stack_words, 0.0), regs(16, 0.0);
    CORVESTA_TRY(program.interpret(mem, stack, regs, params));
    for (std::size_t c = inputs; c < mem.size(); ++c) columns.values[c][row] = mem[c];
    return {};
}

// The program with Param(i) read as Mem(i) and every Mem(j) moved to
// Mem(params + j): the parameters become the first `params` inputs of a row.
inline Result<Mir> parameters_as_inputs(const Mir& mir, std::uint32_t params) {
    const auto program = CORVESTA_TRY(decode_program(mir.bytecode()));
    Mir out(mir.config());
    out.constants() = mir.constants();
    auto move = [&](Loc l) {
        if (l.kind == LocKind::Param) return Loc::Mem(l.index);
        if (l.kind == LocKind::Mem) return Loc::Mem(l.index + params);
        return l;
    };
    for (mir::Instruction ins : program) {
        std::visit(
            [&](auto& i) {
                using T = std::decay_t<decltype(i)>;
                if constexpr (requires { i.loc; }) i.loc = move(i.loc);
                if constexpr (std::is_same_v<T, mir::IfElse>) i.cond = move(i.cond);
            },
            ins);
        CORVESTA_TRY(out.encode_instruction(ins));
    }
    CORVESTA_TRY(out.rebuild_label_index());
    return out;
}

}  // namespace corvesta::jit::testing
