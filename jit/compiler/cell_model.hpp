// Expression models: programs in the shape of a system of ordinary
// differential equations (an independent variable, parameters, states,
// algebraic and differential equations, observables), each equation a pair of
// expression trees. The JIT's `compile` entry reads them from JSON; this
// reader checks the shape of the document only (names and operators are the
// program builder's business).
//
// JSON form: a model is an object with "iv", "params", "states", "algs",
// "odes" and "obs" (all required, any order, other members skipped) or an
// array of those six; a variable is {"name": ...} or [name]; an equation
// {"lhs": ..., "rhs": ...} or [lhs, rhs]; an expression an object with a
// "type" member naming its variant (Tree, Const, Var, Special, Label, Branch,
// BranchIf) beside the variant's members, or an array of the tag and the
// members in order. Nested expressions may give the variant by its index 0-6.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::jit {

struct Expr;

namespace expr {
struct Tree {
    std::string op;
    std::vector<Expr> args;
};
struct Const {
    double val = 0.0;
};
struct Var {
    std::string name;
};
struct Special {};
struct Label {
    std::uint64_t id = 0;
};
struct Branch {
    std::uint64_t id = 0;
};
struct BranchIf {
    std::shared_ptr<Expr> cond;
    std::uint64_t id = 0;
    bool is_else = false;
};
}  // namespace expr

struct Expr {
    std::variant<expr::Tree, expr::Const, expr::Var, expr::Special, expr::Label, expr::Branch, expr::BranchIf> v;
};

struct Variable {
    std::string name;
};

struct Equation {
    Expr lhs;
    Expr rhs;
};

struct CellModel {
    Variable iv;
    std::vector<Variable> params;
    std::vector<Variable> states;
    std::vector<Equation> algs;
    std::vector<Equation> odes;
    std::vector<Equation> obs;
};

// Reads a whole model document; the error text is the reader's message with
// its position (" at line L column C").
[[nodiscard]] Result<CellModel> read_cell_model(std::string_view text);

}  // namespace corvesta::jit
