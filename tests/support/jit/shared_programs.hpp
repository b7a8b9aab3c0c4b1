// Test programs that the x86-64 tests and the tests of the other
// processors' back ends (tests/jit/cross) both run: a cell model that
// compresses into a subroutine with argument lists, a program calling
// itself with its naive reference, subroutine control flow a crafted
// program can get wrong, and an application whose lanes branch apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jit/mir.hpp"
#include "jit/compiler/program.hpp"

namespace corvesta::jit::testing {

// A cell model whose observables repeat the shape a * b + c four times, so
// that under `compress` it becomes one subroutine called four times. The
// leaves are states (Mem words) or, with `param_leaves`, sums x + k (Mem
// words and the parameter): argument lists the subroutine gets in registers.
inline std::string repeated_shape_model(bool param_leaves) {
    auto var = [](const std::string& n) { return fmt::format(R"({{"type": "Var", "name": "{}"}})", n); };
    auto tree = [](const char* op, const std::string& a, const std::string& b) {
        return fmt::format(R"({{"type": "Tree", "op": "{}", "args": [{}, {}]}})", op, a, b);
    };
    const char* names[] = {"x", "y", "z", "w"};
    auto leaf = [&](int i) { return param_leaves ? tree("plus", var(names[i]), var("k")) : var(names[i]); };
    std::string obs;
    for (int i = 0; i < 4; ++i) {
        if (i) obs += ", ";
        obs += fmt::format(R"({{"lhs": {{"type": "Var", "name": "o{}"}}, "rhs": {}}})", i,
                           tree("plus", tree("times", leaf(i), leaf((i + 1) % 4)), leaf((i + 2) % 4)));
    }
    return fmt::format(
        R"({{"iv": {{"name": "t"}}, "params": [{{"name": "k"}}], "states": [{}, {}, {}, {}], "algs": [], "odes": [], "obs": [{}]}})",
        R"({"name": "x"})", R"({"name": "y"})", R"({"name": "z"})", R"({"name": "w"})", obs);
}

// f(x) = x < 1.5 ? 1 : x * f(x - 1), the program calling itself: its
// argument is its parameter 0 and its result its memory word 0.
inline Mir self_calling_program(const Config& config) {
    Mir m(config);
    m.constants() = {1.5, 1.0};
    using namespace mir;
    const std::vector<mir::Instruction> code = {
        Load{Reg::Gen(0), Loc::Param(0)},
        LoadConst{Reg::Gen(1), 0},
        Binary{BinaryOp::LittleThan, Reg::Gen(2), Reg::Gen(0), Reg::Gen(1)},
        BranchIf{true, Reg::Gen(2), "base"},
        LoadConst{Reg::Gen(1), 1},
        Binary{BinaryOp::Minus, Reg::Gen(0), Reg::Gen(0), Reg::Gen(1)},
        Save{Reg::Gen(0), Loc::Stack(16)},
        Call{1, "@self"},
        Load{Reg::Gen(0), Loc::Param(0)},
        Binary{BinaryOp::Times, Reg::Gen(0), Reg::Gen(0), Reg::Ret},
        Save{Reg::Gen(0), Loc::Mem(0)},
        Goto{"end"},
        Label{"base"},
        LoadConst{Reg::Gen(1), 1},
        Save{Reg::Gen(1), Loc::Mem(0)},
        Label{"end"},
        End{},
    };
    for (const mir::Instruction& i : code) EXPECT_TRUE(m.encode_instruction(i).has_value());
    EXPECT_TRUE(m.rebuild_label_index().has_value());
    return m;
}

// A user function with an environment: the weighted sum of its arguments,
// each weighted by the context plus its position, and the argument count.
inline void weighted_sum(std::uint64_t context, const double* args, std::uint64_t n, double* out) {
    double s = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) s += args[i] * static_cast<double>(context + i);
    out[0] = s;
    out[1] = static_cast<double>(n);
}

inline double reference_factorial(double x) { return x < 1.5 ? 1.0 : x * reference_factorial(x - 1.0); }

// Subroutine control flow that must stop the kernel with the fault status
// (each program still wants its End and the label index).
struct MalformedSubroutineFlow {
    const char* name;
    std::vector<mir::Instruction> program;
};

inline std::vector<MalformedSubroutineFlow> malformed_subroutine_flows() {
    using namespace mir;
    return {
        {"return from the main body", {Load{Reg::Gen(0), Loc::Mem(0)}, Goto{".ret"}}},
        {"jump into a subroutine's body",
         {Goto{"body"}, Goto{"@success"}, Label{"body"}, Mov{Reg::Ret, Reg::Gen(0)}, Goto{".ret"}}},
        {"a subroutine calling on", {Call{0, "f"}, Goto{"@success"}, Label{"f"}, Call{0, "f"}, Goto{".ret"}}},
    };
}

// An application over IR written by hand (registers already allocated):
// two parameters in, one observable out. Where p0 < 0 the observable is
// p0 * p1, else p0 + p1 + 0.5: lanes of one chunk may take both ways.
inline Result<Application> branching_application(Config config, std::uint64_t stack_words = 4) {
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2), g3 = Reg::Gen(3);
    Mir mir(config);
    mir.constants() = {0.0, 0.5};
    CORVESTA_TRY(mir.encode_instruction(mir::Load{g0, Loc::Param(0)}));
    CORVESTA_TRY(mir.encode_instruction(mir::Load{g1, Loc::Param(1)}));
    CORVESTA_TRY(mir.encode_instruction(mir::LoadConst{g2, 0}));
    CORVESTA_TRY(mir.encode_instruction(mir::Binary{BinaryOp::LittleThan, g3, g0, g2}));
    CORVESTA_TRY(mir.encode_instruction(mir::BranchIf{false, g3, "sum"}));
    CORVESTA_TRY(mir.encode_instruction(mir::Binary{BinaryOp::Times, g0, g0, g1}));
    CORVESTA_TRY(mir.encode_instruction(mir::Goto{"done"}));
    CORVESTA_TRY(mir.encode_instruction(mir::Label{"sum"}));
    CORVESTA_TRY(mir.encode_instruction(mir::Binary{BinaryOp::Plus, g0, g0, g1}));
    CORVESTA_TRY(mir.encode_instruction(mir::LoadConstMath{ArithOp::Plus, g0, g0, 1}));
    CORVESTA_TRY(mir.encode_instruction(mir::Label{"done"}));
    CORVESTA_TRY(mir.encode_instruction(mir::Save{g0, Loc::Mem(0)}));
    CORVESTA_TRY(mir.rebuild_label_index());
    AssemblyInput input;
    input.config = config;
    input.counts.params = 2;
    input.counts.obs = 1;
    input.constants = {0.0, 0.5};
    input.stack_words = stack_words;
    return Application::assemble(std::move(input), {}, std::move(mir));
}

}  // namespace corvesta::jit::testing
