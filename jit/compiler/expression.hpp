// Expression trees: how every model front end states a computation before it
// becomes IR.
//
// A `Node` is an immutable value (children are shared, never changed after
// construction, so copying a node is cheap and behaves as a deep clone).
// Composite nodes carry three quantities computed once by their constructor:
// a 64-bit structural hash (SipHash-1-3 with zero keys; a + b and b + a hash
// alike for the commutative operators), the number of nodes in the subtree
// and the Sethi-Ullman register need. `Node::compile` writes a tree into a
// `Mir` with registers numbered from the depth and the stored needs, with no
// register allocator.
//
// Hashes only find candidates: two different trees can share a hash, so
// every consumer that merges expressions (common subexpressions, the call
// cache, the product rewrites) confirms with `structurally_equal`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"
#include "jit/config.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

// The operator of a unary or binary node.
class Operation {
public:
    enum class Kind : std::uint8_t { Op = 0, Plus = 1, Minus = 2, Times = 3, Divide = 4 };

    Operation() = default;
    static Operation plus() { return Operation(Kind::Plus, {}); }
    static Operation minus() { return Operation(Kind::Minus, {}); }
    static Operation times() { return Operation(Kind::Times, {}); }
    static Operation divide() { return Operation(Kind::Divide, {}); }

    // "plus", "minus", "times", "divide" give the arithmetic operations, any
    // other text a named operation.
    [[nodiscard]] static Operation parse(std::string_view name);
    // A named operation; the arithmetic names are refused ("invalid op {}").
    [[nodiscard]] static Result<Operation> from_name(std::string_view name);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool is_named() const noexcept { return kind_ == Kind::Op; }
    [[nodiscard]] std::string_view as_str() const noexcept;
    // Plus, Minus, Times, Divide or Op("name") (the name with escapes).
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Operation&, const Operation&) = default;

private:
    Operation(Kind k, std::string name) : kind_(k), name_(std::move(name)) {}
    Kind kind_ = Kind::Plus;
    std::string name_;
};

// A named variable, shared by the symbol table and every node naming it.
struct Symbol {
    std::string name;
    LocKind kind = LocKind::Stack;
    std::uint32_t index = 0;
    std::uint8_t flag0 = 0;
    std::uint8_t flag1 = 0;

    [[nodiscard]] Loc loc() const noexcept;
};
using SymbolRef = std::shared_ptr<Symbol>;

enum class NodeKind : std::uint8_t { Void, Const, Var, Unary, Binary };

class Node {
public:
    Node() = default;  // Void

    [[nodiscard]] static Node constant(double value, std::uint32_t index);
    [[nodiscard]] static Node var(SymbolRef symbol);
    [[nodiscard]] static Node new_unary(Operation op, Node child, std::int32_t operand);
    [[nodiscard]] static Node new_binary(Operation op, Node left, Node right, std::int32_t operand,
                                         std::optional<Loc> cond);
    // Binary "_ifelse_" over (a, b) selecting on the location of cond, which
    // must be a variable.
    [[nodiscard]] static Result<Node> new_ifelse(const Node& cond, Node a, Node b);
    [[nodiscard]] static Node new_powi_mod(Node a, Node m, std::int32_t n);

    [[nodiscard]] NodeKind kind() const noexcept;
    [[nodiscard]] bool is_const() const noexcept { return kind() == NodeKind::Const; }
    [[nodiscard]] bool is_var() const noexcept { return kind() == NodeKind::Var; }
    [[nodiscard]] bool is_unary() const noexcept { return kind() == NodeKind::Unary; }
    [[nodiscard]] bool is_binary() const noexcept { return kind() == NodeKind::Binary; }
    [[nodiscard]] bool is_composite() const noexcept { return is_unary() || is_binary(); }

    [[nodiscard]] std::uint64_t hash_value() const;
    [[nodiscard]] std::uint32_t count() const noexcept;
    [[nodiscard]] std::uint8_t need() const noexcept;

    // Accessors; valid only for the variants that have the field.
    [[nodiscard]] double value() const noexcept;
    [[nodiscard]] std::uint32_t const_index() const noexcept;
    [[nodiscard]] const SymbolRef& symbol() const noexcept;
    [[nodiscard]] const Operation& op() const noexcept;
    [[nodiscard]] std::int32_t operand() const noexcept;
    [[nodiscard]] const std::optional<Loc>& cond() const noexcept;
    [[nodiscard]] const Node& child() const noexcept;
    [[nodiscard]] const Node& left() const noexcept;
    [[nodiscard]] const Node& right() const noexcept;

    [[nodiscard]] bool is_complex_i() const noexcept;
    [[nodiscard]] bool is_complex_neg_i() const noexcept;
    [[nodiscard]] bool is_unary_named(std::string_view name) const noexcept;

    // Locations of the variables, left to right.
    void collect_locs(std::vector<Loc>& out) const;
    // A copy with the i-th variable occurrence replaced by args[i].
    [[nodiscard]] Result<Node> instantiate(std::span<const SymbolRef> args, std::uint8_t& counter) const;
    // The argument count of an internal call node (binary "_call_" over the
    // count constant).
    [[nodiscard]] Result<std::uint32_t> call_arg_count() const;
    // The postfix shape: every variable is X ("XU[sin]C[3]*").
    [[nodiscard]] std::string shape() const;
    // Writes the tree into the IR from Gen(depth) upward; the register index
    // that holds the value.
    [[nodiscard]] Result<std::uint8_t> compile(Mir& mir, std::uint8_t depth) const;

    // Two nodes are the same object (a cheap first test of equality).
    [[nodiscard]] bool same_object(const Node& other) const noexcept { return data_ == other.data_; }

private:
    struct Data;
    explicit Node(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
    [[nodiscard]] Result<std::uint8_t> compile_binary(Mir& mir, std::uint8_t depth) const;
    [[nodiscard]] Result<std::uint8_t> compile_fused(Mir& mir, std::uint8_t depth) const;

    std::shared_ptr<const Data> data_;
};

// Equal trees: same variants, operators, operands, conditions, constant
// indices and variable locations; the children of a commutative operator may
// come in either order (as the hash treats them).
[[nodiscard]] bool structurally_equal(const Node& a, const Node& b);

// The number of scratch registers a tree may use: 27 (real) or 11 (complex)
// on arm and riscv at level 3 without compress, else 14 or 5.
[[nodiscard]] std::uint8_t scratch_register_limit(const Config& config) noexcept;

// SipHash-1-3 with both keys zero over a byte string.
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes) noexcept;

}  // namespace corvesta::jit
