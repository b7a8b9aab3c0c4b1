/*
 * Turns expression trees into a list of statements and then into IR instructions for the code
 * generators. The push functions lower each tree as it arrives, so calls and spilled operands
 * become statements of their own ahead of the one that reads them. An optional pass then moves
 * repeated subexpressions into temporaries, and it has to run before compile, which takes its
 * shapes from the final right-hand sides. When the topology is compact, compile counts all shapes
 * first and turns frequent ones into calls to shared subroutines. Their bodies are filled in while
 * the statements compile, so emit_subroutines comes last.
 */
#include "jit/compiler/block.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "jit/names.hpp"

namespace corvesta::jit {

namespace {

constexpr std::string_view kMu = "\xCE\xBC";   // μ
constexpr std::string_view kPsi = "\xCF\x88";  // ψ
// This is also the ceiling promote_subroutines puts on a shape: a body is instantiated over these
// symbols, so a shape with more arguments than symbols could not be expressed.
constexpr std::size_t kArgumentSymbols = 32;

bool is_cse_on(const Config& c) { return (c.options & kOptCse) != 0; }

// Saves a computed register to the variable an assignment or call names. A target that is not a
// variable is accepted and nothing is stored; a variable outside the stack and the memory row is
// an internal error, since there is no save for it here.
Status save_into(Mir& mir, Reg r, const Node& target) {
    if (!target.is_var()) return {};
    const Symbol& s = *target.symbol();
    if (s.kind == LocKind::Stack || s.kind == LocKind::Mem) return mir.encode_instruction(mir::Save{r, s.loc()});
    return fail_internal("internal error: entered unreachable code");
}

// Decides whether a subroutine call may use the "_ultra" entry. It takes optimization level 3 or
// more, a compiler type other than AmdSse, AVX on the processor when the type is an AVX one, and
// arguments that are all stack slots with an index below 65536. One argument in the memory row
// sends the call to the plain entry.
bool fast_entry_allowed(const Config& c, const std::vector<Loc>& locs) {
    if (c.ty == CompilerType::AmdSse) return false;
    if (is_avx_type(c.ty) && !processor_features().avx) return false;
    if (((c.options & kOptLevelMask) >> kOptLevelShift) < 3) return false;
    return std::all_of(locs.begin(), locs.end(),
                       [](const Loc& l) { return l.kind == LocKind::Stack && l.index < 65536; });
}

}  // namespace

// --- symbol table --------------------------------------------------------------

struct SymbolTable::BuiltIn {
    Names names;
    std::vector<SymbolRef> arguments;
    // The next free slot after the built-in symbols, which each SymbolTable copies as its own
    // starting point. Real tables start at 16 + 32 = 48. Complex tables start at 16 + 2 * 32 = 80,
    // because the step becomes 2 only after the first sixteen names are placed.
    std::uint32_t next_stack = 0;
    std::uint32_t step = 1;

    explicit BuiltIn(bool complex) {
        auto add = [&](std::string name) {
            auto s = std::make_shared<Symbol>(Symbol{name, LocKind::Stack, next_stack, 0, 0});
            next_stack += step;
            names.emplace(std::move(name), s);
            return s;
        };
        for (std::uint32_t i = 0; i < 16; ++i) add(fmt::format("{}{}", kMu, i));
        if (complex) step = 2;
        for (std::uint32_t i = 0; i < kArgumentSymbols; ++i) arguments.push_back(add(fmt::format("__Arg{}", i)));
    }
};

SymbolTable::SymbolTable(bool complex) {
    // Both tables are built once, on the first construction, and shared by every SymbolTable
    // afterwards; the language makes that initialization thread-safe. The symbols in them are
    // therefore the same objects in all blocks.
    static const BuiltIn real(false), complex_(true);
    built_in_ = complex ? &complex_ : &real;
    next_stack = built_in_->next_stack;
    step = built_in_->step;
}

// Adding a name again replaces the entry, while nodes that hold the earlier symbol keep it alive
// with its old location. This does not advance next_stack: a caller that takes a slot from there
// has to do so itself, as temp_var does.
SymbolRef SymbolTable::add_symbol(std::string_view name, LocKind kind, std::uint32_t index) {
    auto s = std::make_shared<Symbol>(Symbol{std::string(name), kind, index, 0, 0});
    entries_.insert_or_assign(std::string(name), s);
    return s;
}

// The table's own entries are searched first, so a symbol added under a built-in name hides the
// built-in one. An unknown name gives null.
SymbolRef SymbolTable::find_symbol(std::string_view name) const {
    if (const auto it = entries_.find(name); it != entries_.end()) return it->second;
    const auto it = built_in_->names.find(name);
    return it == built_in_->names.end() ? nullptr : it->second;
}

const std::vector<SymbolRef>& SymbolTable::built_in_arguments() const noexcept { return built_in_->arguments; }

// --- topology ------------------------------------------------------------------

void Topology::promote_subroutines() {
    // A shape earns a subroutine when it has 3 to 32 arguments, one per 'X' in its text, and at
    // least 3 uses. A shape with four X's used twice stays inline. The entry starts without a
    // body; the first assignment of that shape to be compiled supplies it.
    for (const auto& [shape, uses] : counts_) {
        const auto xs = static_cast<std::size_t>(std::count(shape.begin(), shape.end(), 'X'));
        if (xs >= 3 && xs <= 32 && uses >= 3)
            subroutines_.insert_or_assign(shape, Subroutine{shape, std::nullopt, 0, static_cast<std::uint8_t>(xs)});
    }
}

Topology::Class Topology::classify(const std::string& shape) const {
    if (!compact_ || subroutines_.empty()) return Class::Inline;
    const auto it = subroutines_.find(shape);
    if (it == subroutines_.end()) return Class::Inline;
    return it->second.body ? Class::WithBody : Class::NoBody;
}

Result<std::uint8_t> Topology::set_body(const std::string& shape, Node body) {
    const auto it = subroutines_.find(shape);
    if (it == subroutines_.end()) return fail_internal(fmt::format("shape {} is not a subroutine", shape));
    // The need is read before the move, which leaves the local tree unusable.
    it->second.need = body.need();
    it->second.body = std::move(body);
    return it->second.need;
}

Status Topology::emit_subroutines(Mir& mir) const {
    if (subroutines_.empty()) return {};
    // The main program runs straight into this point, so it has to jump over the bodies. With no
    // subroutines the early return omits this jump too.
    CORVESTA_TRY(mir.encode_instruction(mir::Goto{"@success"}));
    for (const auto& [shape, sub] : subroutines_) {
        if (!sub.body) return fail_invalid_argument(fmt::format("subroutine {} does not have a body!", sub.name));
        // Each body has two entry labels, and compile_statement calls one or the other according
        // to fast_entry_allowed. The names must match what it builds: the shape itself, or the
        // shape with "_ultra" appended.
        CORVESTA_TRY(mir.encode_instruction(mir::Label{sub.name + "_ultra"}));
        CORVESTA_TRY(mir.encode_instruction(mir::SaveArgs{sub.arg_count, false, true}));
        CORVESTA_TRY(mir.encode_instruction(mir::Label{sub.name}));
        CORVESTA_TRY(mir.encode_instruction(mir::SaveArgs{sub.arg_count, false, false}));
        const std::uint8_t r = CORVESTA_TRY(sub.body->compile(mir, 0));
        CORVESTA_TRY(mir.encode_instruction(mir::Nop{}));
        // Callers save the result from Reg::Ret, whatever register the body finished in.
        CORVESTA_TRY(mir.encode_instruction(mir::Mov{Reg::Ret, Reg::Gen(r)}));
        CORVESTA_TRY(mir.encode_instruction(mir::Goto{".ret"}));
    }
    return {};
}

// --- block ---------------------------------------------------------------------

Block::Block(Config config)
    : config_(std::move(config)),
      symbols_(config_.is_complex()),
      topology_(symbols_.built_in_arguments(), config_,
                (config_.options & kOptCompress) != 0 || (config_.options & kOptDebugTopology) != 0) {}

void Block::push_assign(Node lhs, const Node& rhs) {
    // Lowering comes before the cache is purged because the right-hand side reads the old value of
    // the target. For x = f(x), lowering caches f(x) and records x as one of its readers; the
    // purge then drops it, so a later f(x) is called again with the new x. In the opposite order
    // the stale result would survive. The purge removes the whole bucket of a key, which at worst
    // costs a repeated call.
    Node lowered = lower(rhs);
    if (lhs.is_var()) {
        if (const auto it = call_readers_.find(lhs.symbol()->loc()); it != call_readers_.end()) {
            for (const auto& key : it->second) call_cache_.erase(key);
            call_readers_.erase(it);
        }
    }
    statements_.push_back(stmt::Assign{{}, std::move(lhs), std::move(lowered)});
}

// The call cache covers straight-line code only. A jump may arrive here along a path on which the
// cached calls never ran, so their result temporaries cannot be relied on after a label; the
// branch functions drop the cache in the same way.
void Block::push_label(std::string name) {
    statements_.push_back(stmt::Label{std::move(name)});
    call_cache_.clear();
    call_readers_.clear();
}

void Block::push_branch(std::string label) {
    statements_.push_back(stmt::Jump{std::move(label)});
    call_cache_.clear();
    call_readers_.clear();
}

void Block::push_branch_if(Node cond, std::string label, bool when_true) {
    // The condition is lowered like any right-hand side: a call in it becomes
    // a call statement ahead of the branch (the tree compiler has no calls).
    Node lowered = lower(cond);
    statements_.push_back(stmt::BranchIf{std::move(label), std::move(lowered), when_true});
    call_cache_.clear();
    call_readers_.clear();
}

// Returns the existing variable if the name is known, so using a name twice gives the same slot. A
// new name takes next_stack and advances it by the step: the first two get slots 48 and 49 in a
// real block, 80 and 82 in a complex one.
Node Block::temp_var(std::string_view name) {
    SymbolRef s = symbols_.find_symbol(name);
    if (!s) {
        s = symbols_.add_symbol(name, LocKind::Stack, symbols_.next_stack);
        symbols_.next_stack += symbols_.step;
    }
    return Node::var(std::move(s));
}

Node Block::new_temp() {
    const std::string name = fmt::format("{}{}", kPsi, temp_counter_);
    ++temp_counter_;
    return temp_var(name);
}

Node Block::assign_temp(const Node& node) {
    Node t = new_temp();
    push_assign(t, node);
    return t;
}

// The condition is stored in a temporary first, so the conditional node tests a plain variable and
// any call in the condition is already a statement of its own.
Result<Node> Block::ifelse(const Node& cond, Node a, Node b) {
    Node t = new_temp();
    push_assign(t, cond);
    return Node::new_ifelse(t, std::move(a), std::move(b));
}

// Emits a call as a statement and returns the temporary that receives its result, or returns the
// temporary of an equal earlier call. With reuse switched on, the second of two equal calls is not
// emitted at all, so a callee's result must depend on its arguments alone. The cache is filled
// even when reuse is off; it is just not consulted.
Node Block::call_step(const Operation& op, std::uint64_t key, Node argument, std::uint64_t arity) {
    auto cache_key = std::pair{std::string(op.as_str()), key};
    if (is_cse_on(config_) && !call_cache_.empty()) {
        const auto it = call_cache_.find(cache_key);
        // The key only narrows the search: a call is reused only for an
        // argument list equal to the cached one.
        if (it != call_cache_.end())
            for (const CachedCall& c : it->second)
                if (structurally_equal(c.argument, argument)) return c.result;
    }
    Node t = new_temp();
    statements_.push_back(stmt::Call{op, t, argument, arity});
    std::vector<Loc> locs;
    argument.collect_locs(locs);
    // Each location the argument reads is linked to this key, so push_assign can drop the cached
    // result when one of them is written. A call on constants alone has no such link and lasts
    // until the next label or branch.
    for (const Loc& l : locs) call_readers_[l].push_back(cache_key);
    call_cache_[std::move(cache_key)].push_back(CachedCall{std::move(argument), t});
    return t;
}

// Rebuilds the tree bottom-up, left before right, leaving only operators the tree compiler
// handles. Any other operation is replaced by the temporary of a call. Since children are lowered
// first, the calls of f(g(x)) are pushed in the order g, f.
Node Block::lower(const Node& node) {
    switch (node.kind()) {
        case NodeKind::Void:
        case NodeKind::Const:
        case NodeKind::Var: return node;
        case NodeKind::Unary: {
            Node child = lower(node.child());
            if (node.op().is_named() ? is_unary_operator_name(node.op().as_str()) : false)
                return Node::new_unary(node.op(), std::move(child), node.operand());
            const std::uint64_t key = child.hash_value();
            Node arg = Node::new_unary(*Operation::from_name("_call_"), std::move(child), 1);
            return call_step(node.op(), key, std::move(arg), 1);
        }
        case NodeKind::Binary: {
            Node l = lower(node.left());
            Node r = lower(node.right());
            if (!is_binary_operator_name(node.op().as_str())) {
                // The hash must be taken before the operands are moved. Adding 1 to the right one
                // keeps equal operands from cancelling, and usually tells f(a, b) from f(b, a):
                // hashes 4 and 9 give 4 ^ 10 = 14, swapped 9 ^ 5 = 12. Collisions that remain are
                // settled by the structural comparison in call_step.
                const std::uint64_t key = l.hash_value() ^ (r.hash_value() + 1);
                Node arg =
                    Node::new_binary(*Operation::from_name("_call_"), std::move(l), std::move(r), 1, std::nullopt);
                return call_step(node.op(), key, std::move(arg), 2);
            }
            const std::uint8_t limit = scratch_register_limit(config_);
            // When both sides need the full scratch limit, holding one result while computing the
            // other would take one register more. Both are computed into temporaries first, and
            // the operator then reads two plain variables. The statements are pushed directly,
            // since the operands are already lowered and no cached call can read a new temporary.
            if (l.is_composite() && r.is_composite() && l.need() == limit && r.need() == limit) {
                Node tl = new_temp();
                Node tr = new_temp();
                statements_.push_back(stmt::Assign{{}, tl, std::move(l)});
                statements_.push_back(stmt::Assign{{}, tr, std::move(r)});
                return Node::new_binary(node.op(), tl, tr, node.operand(), node.cond());
            }
            return Node::new_binary(node.op(), std::move(l), std::move(r), node.operand(), node.cond());
        }
    }
    return node;
}

// --- common subexpressions -------------------------------------------------------

namespace {

constexpr std::uint32_t kCseMinimumCount = 5;

// The "_call_" node is excluded because it wraps an argument list rather than a value; a call
// statement still needs that node when it is compiled.
bool is_cse_candidate(const Node& n) {
    return n.is_composite() && n.count() >= kCseMinimumCount && n.op().as_str() != "_call_";
}

// Expressions by hash, each bucket holding the distinct trees of that hash:
// equal hashes are only a hint, trees are told apart structurally.
template <class V>
class HashBuckets {
public:
    V* find(const Node& n) {
        const auto it = map_.find(n.hash_value());
        if (it == map_.end()) return nullptr;
        for (auto& [expr, value] : it->second)
            if (structurally_equal(expr, n)) return &value;
        return nullptr;
    }
    // Does not look for an equal tree, so callers try find first. Adding to a bucket may move its
    // entries: pointers from find hold only until the next insert.
    V& insert(const Node& n, V value) { return map_[n.hash_value()].emplace_back(n, std::move(value)).second; }
    [[nodiscard]] bool empty() const { return map_.empty(); }
    template <class F>
    void for_each(F&& f) {
        for (auto& [hash, bucket] : map_)
            for (auto& entry : bucket) f(entry.second);
    }

private:
    std::unordered_map<std::uint64_t, std::vector<std::pair<Node, V>>> map_;
};

struct Common {
    Node temp;
    Node expr;
    std::size_t id = 0;  // its bit in the sets of valid temporaries
};

// A set of common subexpressions, one bit each: the temporaries that hold
// their value at a point of the block.
class ValidSet {
public:
    // Rounds up to whole words: 64 members take one word, 65 take two. meet assumes both sets were
    // made for the same number of members.
    explicit ValidSet(std::size_t n = 0) : words_((n + 63) / 64, 0) {}
    [[nodiscard]] bool contains(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
    void insert(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
    void erase(std::size_t i) { words_[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }
    void meet(const ValidSet& other) {
        for (std::size_t w = 0; w < words_.size(); ++w) words_[w] &= other.words_[w];
    }

private:
    std::vector<std::uint64_t> words_;
};

class CseCounter {
public:
    explicit CseCounter(Block& b) : block_(b) {}
    // The first sight of a tree records it, the second gives it a temporary, and later ones change
    // nothing. Children are visited even under a repeated tree, so its larger subtrees become
    // common as well and can be shared by statements that contain only the subtree.
    void count(const Node& n) {
        if (!n.is_composite()) return;
        if (is_cse_candidate(n)) {
            if (seen_.find(n)) {
                if (!common_.find(n)) common_.insert(n, Common{block_.new_temp(), n, 0});
            } else {
                seen_.insert(n, true);
            }
        }
        if (n.is_unary()) {
            count(n.child());
        } else if (n.right().need() > n.left().need()) {
            count(n.right());
            count(n.left());
        } else {
            count(n.left());
            count(n.right());
        }
    }
    HashBuckets<Common>& common() { return common_; }

private:
    Block& block_;
    HashBuckets<bool> seen_;
    HashBuckets<Common> common_;
};

}  // namespace

bool Block::extract_common_subexpressions() {
    if (!is_cse_on(config_)) return false;
    std::vector<Statement> taken = std::exchange(statements_, {});
    CseCounter counter(*this);
    {
        // Only statements at level 0 are counted. A forward branch steps down to -1 and its
        // closing label returns to 0; a loop's label steps up to 1 and the branch back returns to
        // 0. An if/else goes -1, -2, -1, 0. The rewriting below still visits every statement, so a
        // tree repeated at level 0 is also replaced inside loops and arms.
        int nesting = 0;
        for (const Statement& s : taken) {
            if (std::holds_alternative<stmt::Label>(s)) ++nesting;
            else if (std::holds_alternative<stmt::Jump>(s) || std::holds_alternative<stmt::BranchIf>(s)) --nesting;
            else if (nesting == 0) {
                if (const auto* a = std::get_if<stmt::Assign>(&s)) counter.count(a->rhs);
                else if (const auto* c = std::get_if<stmt::Call>(&s)) counter.count(c->rhs);
            }
        }
    }
    HashBuckets<Common>& common = counter.common();
    if (common.empty()) {
        statements_ = std::move(taken);
        return false;
    }
    // Rewriting. A temporary is assigned just before a use that finds it
    // unassigned and is read by the uses after it while it is known to hold
    // its expression's value on every path that reaches them:
    //  - a statement that writes a variable the expression reads makes the
    //    temporary stale (the next use assigns it afresh);
    //  - a label joins paths: the temporary stays valid there only when it is
    //    valid on the fall-through and at every earlier branch to the label;
    //    a label that a later branch jumps back to (or a label name given
    //    twice) may be entered from paths not seen yet, so nothing is valid
    //    there;
    //  - after an unconditional jump the fall-through is not a path.
    std::size_t commons = 0;
    // The numbers follow the hash map's order, which is unspecified; they serve only as bit
    // positions. No entry is added to the table after this, which keeps the pointers handed out by
    // find good for the whole rewriting.
    common.for_each([&](Common& c) { c.id = commons++; });
    std::unordered_set<std::string> rejoined;  // labels entered from later branches
    {
        std::unordered_map<std::string, int> labels_seen;
        for (const Statement& s : taken) {
            if (const auto* l = std::get_if<stmt::Label>(&s)) {
                if (++labels_seen[l->name] > 1) rejoined.insert(l->name);
            } else if (const auto* j = std::get_if<stmt::Jump>(&s)) {
                if (labels_seen.contains(j->label)) rejoined.insert(j->label);
            } else if (const auto* b = std::get_if<stmt::BranchIf>(&s)) {
                if (labels_seen.contains(b->label)) rejoined.insert(b->label);
            }
        }
    }
    ValidSet valid(commons);
    std::unordered_map<std::string, ValidSet> at_branches;  // valid at the branches seen to each label
    // Keeps, for each label, what is valid at all the branches to it seen so far. If the first
    // branch has temporaries 0 and 1 valid and the second has 1 and 2, only 1 remains.
    auto branch_to = [&](const std::string& label) {
        const auto [it, first] = at_branches.try_emplace(label, valid);
        if (!first) it->second.meet(valid);
    };
    bool falls_through = true;
    std::unordered_map<Loc, std::vector<const Common*>, LocHash> readers;
    // Replaces the outermost common tree it meets and does not descend into it. Trees below the
    // minimum count are returned as they are, since they are too small to have been given a
    // temporary.
    auto rewrite = [&](auto&& self, const Node& n) -> Node {
        if (!n.is_composite() || n.count() < kCseMinimumCount) return n;
        if (const Common* c = common.find(n)) {
            if (!valid.contains(c->id)) {
                valid.insert(c->id);
                // The statement being rewritten is pushed only after its trees are done, so this
                // assignment lands just ahead of it. The expression is stored whole, without
                // temporaries of other common trees inside it.
                statements_.push_back(stmt::Assign{{}, c->temp, c->expr});
                std::vector<Loc> locs;
                c->expr.collect_locs(locs);
                for (const Loc& l : locs) readers[l].push_back(c);
            }
            return c->temp;
        }
        if (n.is_unary()) return Node::new_unary(n.op(), self(self, n.child()), n.operand());
        Node l = self(self, n.left());
        Node r = self(self, n.right());
        return Node::new_binary(n.op(), std::move(l), std::move(r), n.operand(), n.cond());
    };
    auto written = [&](const Node& lhs) {
        if (!lhs.is_var()) return;
        const auto it = readers.find(lhs.symbol()->loc());
        if (it == readers.end()) return;
        for (const Common* c : it->second) valid.erase(c->id);
        readers.erase(it);
    };
    for (Statement& s : taken) {
        if (auto* a = std::get_if<stmt::Assign>(&s)) {
            // The right-hand side is rewritten before the write is recorded, because it still
            // reads the target's old value.
            a->rhs = rewrite(rewrite, a->rhs);
            written(a->lhs);
        } else if (auto* c = std::get_if<stmt::Call>(&s)) {
            c->rhs = rewrite(rewrite, c->rhs);
            written(c->lhs);
        } else if (auto* b = std::get_if<stmt::BranchIf>(&s)) {
            b->cond = rewrite(rewrite, b->cond);
            branch_to(b->label);
        } else if (const auto* l = std::get_if<stmt::Label>(&s)) {
            const auto it = at_branches.find(l->name);
            if (rejoined.contains(l->name)) {
                valid = ValidSet(commons);
            } else if (falls_through) {
                if (it != at_branches.end()) valid.meet(it->second);
            } else {
                valid = it != at_branches.end() ? it->second : ValidSet(commons);
            }
            falls_through = true;
        } else if (const auto* j = std::get_if<stmt::Jump>(&s)) {
            branch_to(j->label);
            falls_through = false;
        }
        statements_.push_back(std::move(s));
    }
    return true;
}

// --- compilation -----------------------------------------------------------------

Status Block::compile(Mir& mir, std::optional<std::string> name) {
    // Every shape has to be counted before the first statement is compiled, as the decision to
    // call or inline depends on the total. In a block that is not compact the shapes stay empty
    // and classify answers Inline.
    if (topology_.compact()) {
        topology_.name = std::move(name);
        for (Statement& s : statements_)
            if (auto* a = std::get_if<stmt::Assign>(&s)) {
                a->shape = a->rhs.shape();
                topology_.count_shape(a->shape);
            }
        topology_.promote_subroutines();
    }
    for (Statement& s : statements_) CORVESTA_TRY(compile_statement(mir, s));
    return {};
}

Status Block::compile_statement(Mir& mir, Statement& s) {
    if (const auto* l = std::get_if<stmt::Label>(&s)) return mir.encode_instruction(mir::Label{l->name});
    if (const auto* j = std::get_if<stmt::Jump>(&s)) return mir.encode_instruction(mir::Goto{j->label});
    if (const auto* b = std::get_if<stmt::BranchIf>(&s)) {
        const std::uint8_t r = CORVESTA_TRY(b->cond.compile(mir, 0));
        return mir.encode_instruction(mir::BranchIf{b->when_true, Reg::Gen(r), b->label});
    }
    if (const auto* a = std::get_if<stmt::Args>(&s)) {
        const auto& args = topology_.args();
        for (std::size_t i = 0; i < a->exprs.size() && i < args.size(); ++i) {
            const std::uint8_t r = CORVESTA_TRY(a->exprs[i].compile(mir, 0));
            // Each value is saved before the next is computed, since every tree is compiled from
            // register 0 and may overwrite the last result.
            CORVESTA_TRY(save_into(mir, Reg::Gen(r), Node::var(args[i])));
        }
        return {};
    }
    if (const auto* c = std::get_if<stmt::Call>(&s)) {
        const std::string_view callee = c->callee.as_str();
        std::uint32_t count = 0;
        // For an internal callee the argument tree is not compiled here, and the count comes from
        // the tree. Otherwise compiling the tree precedes the call and the count is the arity that
        // lower recorded, 1 or 2.
        if (is_internal_callee(config_, callee)) {
            count = CORVESTA_TRY(c->rhs.call_arg_count());
        } else {
            (void)CORVESTA_TRY(c->rhs.compile(mir, 0));
            count = static_cast<std::uint32_t>(c->arity);
        }
        CORVESTA_TRY(mir.emit_call(callee, count));
        return save_into(mir, Reg::Ret, c->lhs);
    }
    auto& a = std::get<stmt::Assign>(s);
    Topology::Class cls = topology_.classify(a.shape);
    if (cls == Topology::Class::Inline) {
        const std::uint8_t r = CORVESTA_TRY(a.rhs.compile(mir, 0));
        return save_into(mir, Reg::Gen(r), a.lhs);
    }
    // The first assignment of a shape provides the body, with the built-in argument symbols in
    // place of its own operands. It then goes on to call the subroutine like every later use.
    if (cls == Topology::Class::NoBody) {
        std::uint8_t counter = 0;
        Node body = CORVESTA_TRY(a.rhs.instantiate(topology_.args(), counter));
        (void)CORVESTA_TRY(topology_.set_body(a.shape, std::move(body)));
    }
    std::vector<Loc> locs;
    // These locations are the call's arguments, so they have to come in the same order and number
    // as the operands that instantiate replaced.
    a.rhs.collect_locs(locs);
    const bool fast = fast_entry_allowed(config_, locs);
    // The same flag selects how the arguments are loaded and which label is called; the two must
    // agree, because each entry expects its own form of loading.
    CORVESTA_TRY(mir.encode_instruction(mir::LoadArgs{false, fast, locs}));
    CORVESTA_TRY(mir.encode_instruction(mir::Call{0, fast ? a.shape + "_ultra" : a.shape}));
    CORVESTA_TRY(save_into(mir, Reg::Ret, a.lhs));
    return mir.encode_instruction(mir::Nop{});
}

}  // namespace corvesta::jit
