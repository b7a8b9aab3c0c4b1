// Statement blocks: the code of a program built from a model, as an ordered
// list of statements over expression trees, with the symbol table that names
// the slots, a cache of calls already made and a counter of temporaries.
//
// Appending an assignment lowers its right-hand side: calls of functions that
// are not inline operators become call statements into temporaries, and
// subtrees that would exceed the scratch registers are spilled. The compile
// driver then runs common-subexpression elimination and has the block write
// itself into a `Mir`. Repeated expression shapes can be compiled once as
// subroutines (the `Topology`, active under `compress` or the topology debug
// bit).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "jit/compiler/expression.hpp"

namespace corvesta::jit {

class SymbolTable {
public:
    // The built-in stack names: "μ0".."μ15" at 0..15, then "__Arg0".."__Arg31"
    // one slot apart (two in a complex program).
    explicit SymbolTable(bool complex);

    // Creates a symbol under the name (replacing an entry of that name).
    SymbolRef add_symbol(std::string_view name, LocKind kind, std::uint32_t index);
    [[nodiscard]] SymbolRef find_symbol(std::string_view name) const;
    // The built-in "__Arg0".."__Arg31", as a fresh table names them.
    [[nodiscard]] const std::vector<SymbolRef>& built_in_arguments() const noexcept;

    std::uint32_t next_stack = 0;
    std::uint32_t next_mem = 0;
    std::uint32_t next_param = 0;
    std::uint32_t step = 1;

    // Names looked up by view, without a string made for each lookup.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    using Names = std::unordered_map<std::string, SymbolRef, NameHash, std::equal_to<>>;
    struct BuiltIn;

private:
    // The 48 built-in names of a real or a complex program, made once a
    // process and shared by every table (a symbol is never changed once
    // made): a program's table was built from its 48 formatted names, each
    // looked up twice, for every program, front end and translator, most of
    // the time of compiling a small program. The names added later, and
    // any that replace a built-in one, are the table's own and found first.
    const BuiltIn* built_in_;
    Names entries_;
};

// The shape table: counts the shapes of assigned expressions, promotes the
// frequent ones to subroutines and appends their bodies behind the main code.
class Topology {
public:
    struct Subroutine {
        std::string name;
        std::optional<Node> body;
        std::uint8_t need = 0;
        std::uint8_t arg_count = 0;
    };
    enum class Class : std::uint8_t { NoBody = 0, WithBody = 1, Inline = 2 };

    Topology(std::vector<SymbolRef> args, Config config, bool compact)
        : args_(std::move(args)), config_(std::move(config)), compact_(compact) {}

    void count_shape(const std::string& shape) { ++counts_[shape]; }
    // Shapes used three times or more with 3 to 32 variable leaves.
    void promote_subroutines();
    [[nodiscard]] Class classify(const std::string& shape) const;
    // Records the body of a promoted shape; its register need.
    [[nodiscard]] Result<std::uint8_t> set_body(const std::string& shape, Node body);
    [[nodiscard]] Status emit_subroutines(Mir& mir) const;

    [[nodiscard]] bool compact() const noexcept { return compact_; }
    [[nodiscard]] const std::vector<SymbolRef>& args() const noexcept { return args_; }
    [[nodiscard]] const std::map<std::string, Subroutine>& subroutines() const noexcept { return subroutines_; }
    std::optional<std::string> name;

private:
    std::vector<SymbolRef> args_;
    Config config_;
    bool compact_ = false;
    std::map<std::string, std::uint64_t> counts_;
    std::map<std::string, Subroutine> subroutines_;
};

namespace stmt {
struct Assign {
    std::string shape;
    Node lhs;
    Node rhs;
};
struct Call {
    Operation callee;
    Node lhs;
    Node rhs;  // unary or binary "_call_"
    std::uint64_t arity = 1;
};
struct Label {
    std::string name;
};
struct Jump {
    std::string label;
};
struct BranchIf {
    std::string label;
    Node cond;
    bool when_true = false;
};
struct Args {
    std::vector<Node> exprs;
};
}  // namespace stmt
using Statement = std::variant<stmt::Assign, stmt::Call, stmt::Label, stmt::Jump, stmt::BranchIf, stmt::Args>;

class Block {
public:
    explicit Block(Config config);

    [[nodiscard]] const std::vector<Statement>& statements() const noexcept { return statements_; }
    [[nodiscard]] SymbolTable& symbols() noexcept { return symbols_; }
    [[nodiscard]] const SymbolTable& symbols() const noexcept { return symbols_; }
    [[nodiscard]] Topology& topology() noexcept { return topology_; }
    [[nodiscard]] const Config& config() const noexcept { return config_; }

    // Lowers rhs and appends the assignment.
    void push_assign(Node lhs, const Node& rhs);
    void push_label(std::string name);
    void push_branch(std::string label);
    // Lowers cond and appends the conditional branch.
    void push_branch_if(Node cond, std::string label, bool when_true);
    void push_statement(Statement s) { statements_.push_back(std::move(s)); }

    // The variable of the named stack symbol, created at the next stack index
    // when absent.
    [[nodiscard]] Node temp_var(std::string_view name);
    // A fresh temporary "ψ{n}".
    [[nodiscard]] Node new_temp();
    // A fresh temporary assigned the (lowered) node; its variable.
    [[nodiscard]] Node assign_temp(const Node& node);
    // Stores cond in a fresh temporary and selects a or b on it.
    [[nodiscard]] Result<Node> ifelse(const Node& cond, Node a, Node b);

    [[nodiscard]] Node lower(const Node& node);

    // Replaces repeated subexpressions (of 5 nodes or more) by temporaries;
    // true when it rewrote anything.
    [[nodiscard]] bool extract_common_subexpressions();

    [[nodiscard]] Status compile(Mir& mir, std::optional<std::string> name);

private:
    struct CachedCall {
        Node argument;
        Node result;
    };
    [[nodiscard]] Node call_step(const Operation& op, std::uint64_t key, Node argument, std::uint64_t arity);
    [[nodiscard]] Status compile_statement(Mir& mir, Statement& s);

    std::vector<Statement> statements_;
    Config config_;
    SymbolTable symbols_;
    Topology topology_;
    std::map<std::pair<std::string, std::uint64_t>, std::vector<CachedCall>> call_cache_;
    // The cache keys whose arguments read each location, so that a write of
    // the location forgets the calls made with its old value.
    std::unordered_map<Loc, std::vector<std::pair<std::string, std::uint64_t>>, LocHash> call_readers_;
    std::uint64_t temp_counter_ = 0;
};

}  // namespace corvesta::jit
