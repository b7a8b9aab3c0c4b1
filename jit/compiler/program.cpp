/*
 * Turns equations and expressions into a statement block, and the block into an application that
 * the byte-code interpreter runs. node_from_expr builds trees of nodes, and binary and combine
 * swap costly shapes for cheaper ones as each node is made. Temporaries, labels and loops are
 * pushed into the program's single block at that moment, so the order in which operands are built
 * is the order in which their statements run. from_program writes the finished block as IR;
 * assemble then lowers complex IR, checks functions and sizes, and allocates the buffers.
 */
#include "jit/compiler/program.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "jit/compiler/allocator.hpp"
#include "jit/complex_lowering.hpp"
#include "jit/names.hpp"
#include "jit/compiler/native_host.hpp"

namespace corvesta::jit {

namespace {

constexpr std::string_view kDelta = "\xCE\xB4";  // δ

Operation named(std::string_view name) { return *Operation::from_name(name); }

Node plain(Operation op, Node l, Node r) {
    return Node::new_binary(std::move(op), std::move(l), std::move(r), 1, std::nullopt);
}
Node plain_unary(std::string_view name, Node child) { return Node::new_unary(named(name), std::move(child), 1); }

}  // namespace

Program::Program(Config config) : config_(config), block_(std::move(config)) {}

Node Program::constant(double v) { return Node::constant(v, constants_.intern(v)); }

// A name that is no built-in unary operator is noted in used_functions_, which assemble checks
// against the IR's function lookup. Nodes made through plain_unary skip this note.
Node Program::unary(const Operation& op, Node child) {
    if (!(op.is_named() && is_unary_operator_name(op.as_str()))) used_functions_.insert(std::string(op.as_str()));
    return Node::new_unary(op, std::move(child), 1);
}

Result<Node> Program::binary(const Operation& op, Node left, Node right) {
    if (op.is_named() && op.as_str() == "power" && right.is_const()) {
        const double e = right.value();
        // The bound also makes the cast below valid: NaN fails the first test and an infinity the
        // second. A whole exponent of 16384 or more stays a general power.
        if (std::trunc(e) == e && std::fabs(e) < 16384.0) {
            const auto n = static_cast<std::int32_t>(e);
            if (left.is_const()) return constant(std::pow(left.value(), static_cast<double>(n)));
            switch (n) {
                case 0: return constant(1.0);
                case 1: return left;
                case 2: return plain_unary("square", std::move(left));
                case 3: return plain_unary("cube", std::move(left));
                case -1: return plain_unary("recip", std::move(left));
                // Negative exponents put the reciprocal on the outside, where combine can see it:
                // y times x to the power -2 then becomes y / square(x), without a separate
                // reciprocal.
                case -2: return plain_unary("recip", plain_unary("square", std::move(left)));
                case -3: return plain_unary("recip", plain_unary("cube", std::move(left)));
                default: return Node::new_unary(named("_powi_"), std::move(left), n);
            }
        }
        if (e == 0.5) return plain_unary("root", std::move(left));
        // The comparison is exact, so only the double that 1.0 / 3.0 rounds to matches; 0.3333
        // stays a general power.
        if (e == 1.0 / 3.0) return unary(named("cbrt"), std::move(left));
        if (e == 1.5) {
            // x times root(x) reads x twice: a composite x is computed once
            // into a temporary, or nested powers would double the tree (and
            // every pass over it) at each level.
            if (left.is_composite()) left = block_.assign_temp(left);
            Node root = plain_unary("root", left);
            return combine(Operation::times(), std::move(left), std::move(root));
        }
    }
    if (!is_binary_operator_name(op.as_str())) used_functions_.insert(std::string(op.as_str()));
    return combine(op, std::move(left), std::move(right));
}

// Looks only at the top node of each operand and applies the first rule that fits, so the order of
// the tests decides the result. A node built by plain is not examined again; without a match the
// operation is kept as given.
Result<Node> Program::combine(const Operation& op, Node left, Node right) {
    auto is_const = [](const Node& n, double v) { return n.is_const() && n.value() == v; };
    switch (op.kind()) {
        case Operation::Kind::Plus:
            if (left.is_unary_named("neg")) return plain(Operation::minus(), std::move(right), left.child());
            if (right.is_unary_named("neg")) return plain(Operation::minus(), std::move(left), right.child());
            break;
        case Operation::Kind::Times:
            // The tests for -1 come before those for 1 and recip: 1 times -1 gives neg(1), and -1
            // times recip(x) gives neg(recip(x)), not a division.
            if (is_const(left, -1.0)) return plain_unary("neg", std::move(right));
            if (is_const(right, -1.0)) return plain_unary("neg", std::move(left));
            // A factor of 1 yields the other operand itself. A constant operand is wrapped
            // instead, so 1 times 2.5 gives real(2.5) and the caller does not get a constant node
            // back.
            if (is_const(left, 1.0)) return right.is_const() ? plain_unary("real", std::move(right)) : right;
            if (is_const(right, 1.0)) return left.is_const() ? plain_unary("real", std::move(left)) : left;
            if (left.is_unary_named("recip")) return plain(Operation::divide(), std::move(right), left.child());
            if (right.is_unary_named("recip")) return plain(Operation::divide(), std::move(left), right.child());
            // The hashes only propose the match; the trees must agree.
            if (right.is_unary_named("conjugate") && right.child().hash_value() == left.hash_value() &&
                structurally_equal(right.child(), left))
                return plain_unary("abs2", std::move(left));
            if (left.is_unary_named("conjugate") && left.child().hash_value() == right.hash_value() &&
                structurally_equal(left.child(), right))
                return plain_unary("abs2", std::move(right));
            if (right.is_complex_i()) return plain_unary("times_i", std::move(left));
            if (left.is_complex_i()) return plain_unary("times_i", std::move(right));
            if (right.is_complex_neg_i()) return plain_unary("times_neg_i", std::move(left));
            if (left.is_complex_neg_i()) return plain_unary("times_neg_i", std::move(right));
            break;
        case Operation::Kind::Divide:
            // a / recip(b) becomes a times b. The product goes through plain and is not simplified
            // further: 1 / recip(x) ends as 1 times x.
            if (right.is_unary_named("recip")) return plain(Operation::times(), std::move(left), right.child());
            break;
        case Operation::Kind::Minus: break;
        case Operation::Kind::Op: {
            const std::string_view name = op.as_str();
            if (name == "max" || name == "min") {
                // The condition must be built first, while left and right still hold their nodes;
                // the selection then takes them by move. Ties select left, and max(3, 5) selects 5
                // because 3 >= 5 fails.
                Node c = plain(named(name == "max" ? "geq" : "leq"), left, right);
                Node select = CORVESTA_TRY(block_.ifelse(c, std::move(left), std::move(right)));
                return block_.assign_temp(select);
            }
            // Two selections in turn: t is right when left equals 0 and otherwise 1, then the
            // result is t when left >= 0 and otherwise 0. With right = 0.5, a left of 2 gives 1, 0
            // gives 0.5 and -1 gives 0.
            if (name == "heaviside") {
                Node zero = constant(0.0), one = constant(1.0);
                Node c1 = plain(named("eq"), left, zero);
                Node t = block_.assign_temp(CORVESTA_TRY(block_.ifelse(c1, std::move(right), one)));
                Node c2 = plain(named("geq"), std::move(left), zero);
                return block_.assign_temp(CORVESTA_TRY(block_.ifelse(c2, std::move(t), zero)));
            }
            // The modular power reduces after every product; a negative
            // exponent ends in a reciprocal that it cannot reduce, so only a
            // positive one is rewritten.
            if (name == "rem" && !config_.is_complex() && left.is_unary_named("_powi_") && left.operand() > 0)
                return Node::new_powi_mod(left.child(), std::move(right), left.operand());
            break;
        }
    }
    return plain(op, std::move(left), std::move(right));
}

// The call order for a loop is open_accumulator, the body, then emit_reduction_step with the
// returned accumulator and label. Statements pushed between the two calls lie after the label and
// are repeated on each turn.
Result<std::pair<Node, std::uint64_t>> Program::open_accumulator(std::string_view op, const Node& index,
                                                                 const Node& first) {
    if (op != "Sum" && op != "Product") return fail_internal("assertion failed: op == \"Sum\" || op == \"Product\"");
    Node t = block_.new_temp();
    // Both assignments must precede the label; after it, the jump back would reset the index and
    // the accumulator on each turn.
    block_.push_assign(index, first);
    block_.push_assign(t, constant(op == "Sum" ? 0.0 : 1.0));
    // The counter belongs to the program and only grows, so nested and successive loops get
    // distinct labels. The form .L0 also keeps them apart from the L.0 that compile_equation makes
    // from a label id.
    const std::uint64_t label = label_counter_++;
    block_.push_label(fmt::format(".L{}", label));
    return std::pair{std::move(t), label};
}

Result<Node> Program::emit_reduction_step(std::string_view kind, const Node& term, const Node& index, const Node& end,
                                          const Node& accumulator, std::uint64_t label) {
    if (kind != "Sum" && kind != "Product")
        return fail_internal("assertion failed: kind == \"Sum\" || kind == \"Product\"");
    const Operation op = kind == "Sum" ? Operation::plus() : Operation::times();
    // Through combine, a term neg(x) in a Sum becomes accumulator - x. The index must advance only
    // afterwards, since the term may read it. Summing the index itself from 1 to 3 takes the
    // accumulator through 1, 3 and 6, and the last test compares 4 with 3.
    block_.push_assign(accumulator, CORVESTA_TRY(combine(op, accumulator, term)));
    block_.push_assign(index, plain(Operation::plus(), index, constant(1.0)));
    block_.push_branch_if(plain(named("leq"), index, end), fmt::format(".L{}", label), true);
    return accumulator;
}

// Children are built before their parent, and left before right, because an operand may push
// statements that must stand before the one using its value. One argument goes to unary, two to
// binary, and the rest, apart from ifelse, to node_from_poly_op.
Result<Node> Program::node_from_expr(const Expr& e) {
    if (const auto* v = std::get_if<expr::Var>(&e.v)) {
        SymbolRef s = block_.symbols().find_symbol(v->name);
        if (!s) return fail_invalid_argument(fmt::format("variable {} not found", v->name));
        return Node::var(std::move(s));
    }
    if (const auto* c = std::get_if<expr::Const>(&e.v)) return Node::constant(c->val, constants_.intern(c->val));
    const auto* t = std::get_if<expr::Tree>(&e.v);
    if (t == nullptr) return Node{};
    const std::size_t n = t->args.size();
    if (n == 1) {
        Node child = CORVESTA_TRY(node_from_expr(t->args[0]));
        return unary(Operation::parse(t->op), std::move(child));
    }
    if (n == 2) {
        Node l = CORVESTA_TRY(node_from_expr(t->args[0]));
        Node r = CORVESTA_TRY(node_from_expr(t->args[1]));
        return binary(Operation::parse(t->op), std::move(l), std::move(r));
    }
    // Must be caught before the call below, which knows no ifelse. All three operands are built
    // first, so statements pushed for either branch run whatever the condition gives.
    if (n == 3 && t->op == "ifelse") {
        Node c = CORVESTA_TRY(node_from_expr(t->args[0]));
        Node a = CORVESTA_TRY(node_from_expr(t->args[1]));
        Node b = CORVESTA_TRY(node_from_expr(t->args[2]));
        return block_.ifelse(c, std::move(a), std::move(b));
    }
    return node_from_poly_op(t->op, t->args);
}

// Works on the half-open range [lo, hi), which must not be empty; node_from_poly_op refuses an
// empty list first. Halving keeps the tree shallow: five operands give (a0 + a1) + (a2 + (a3 +
// a4)), three levels instead of four. The grouping affects rounding, since floating-point addition
// is not associative.
Result<Node> Program::balanced(const Operation& op, const std::vector<Expr>& args, std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return node_from_expr(args[lo]);
    const std::size_t mid = lo + (hi - lo) / 2;
    Node l = CORVESTA_TRY(balanced(op, args, lo, mid));
    Node r = CORVESTA_TRY(balanced(op, args, mid, hi));
    return combine(op, std::move(l), std::move(r));
}

Result<Node> Program::node_from_poly_op(const std::string& op, const std::vector<Expr>& args) {
    if (op == "Sum" || op == "Product") {
        const auto* index_var = args.size() >= 4 ? std::get_if<expr::Var>(&args[1].v) : nullptr;
        if (index_var == nullptr)
            return fail_invalid_argument(
                fmt::format("{} needs a body, an index variable, a first and a last index value", op));
        const Node index = block_.temp_var(index_var->name);
        Node first = CORVESTA_TRY(node_from_expr(args[2]));
        auto [acc, label] = CORVESTA_TRY(open_accumulator(op, index, first));
        // Statements for the first index value were pushed before the loop opened and run once.
        // The body and the last value are built after the label, so theirs run on each turn.
        Node body = CORVESTA_TRY(node_from_expr(args[0]));
        Node last = CORVESTA_TRY(node_from_expr(args[3]));
        return emit_reduction_step(op, body, index, last, acc, label);
    }
    if (op == "min" || op == "max" || op == "plus" || op == "times") {
        if (args.empty()) return fail_invalid_argument(fmt::format("{} needs at least one operand", op));
        return balanced(Operation::parse(op), args, 0, args.size());
    }
    return fail_invalid_argument(fmt::format("missing poly op: {}", op));
}

Status Program::compile_equation(const Equation& eq) {
    if (std::holds_alternative<expr::Special>(eq.lhs.v)) {
        if (const auto* l = std::get_if<expr::Label>(&eq.rhs.v)) {
            block_.push_label(fmt::format("L.{}", l->id));
            return {};
        }
        if (const auto* b = std::get_if<expr::Branch>(&eq.rhs.v)) {
            block_.push_branch(fmt::format("L.{}", b->id));
            return {};
        }
        if (const auto* b = std::get_if<expr::BranchIf>(&eq.rhs.v)) {
            Node cond = CORVESTA_TRY(node_from_expr(*b->cond));
            block_.push_branch_if(std::move(cond), fmt::format("L.{}", b->id), b->is_else);
            return {};
        }
        return fail_invalid_argument("Special expressions are Label and IfElse");
    }
    std::string target;
    if (const auto* v = std::get_if<expr::Var>(&eq.lhs.v)) {
        target = v->name;
    } else if (const auto* t = std::get_if<expr::Tree>(&eq.lhs.v); t != nullptr && t->op == "Differential" &&
                                                                   !t->args.empty() &&
                                                                   std::holds_alternative<expr::Var>(t->args[0].v)) {
        // The derivative of x is stored under the name δx. from_cell_model registers the same
        // spelling, and the two must stay in step or the lookup below fails.
        target = std::string(kDelta) + std::get<expr::Var>(t->args[0].v).name;
    } else {
        return fail_invalid_argument("lhs should be a variable");
    }
    Node rhs = CORVESTA_TRY(node_from_expr(eq.rhs));
    SymbolRef s = block_.symbols().find_symbol(target);
    if (!s) return fail_invalid_argument(fmt::format("variable {} not found", target));
    block_.push_assign(Node::var(std::move(s)), rhs);
    return {};
}

Result<Program> Program::from_cell_model(const CellModel& model, Config config) {
    Program p(std::move(config));
    SymbolTable& t = p.block().symbols();
    // Gives a new name the next slot of its kind and advances that counter by the table's step. A
    // name already present keeps its slot and yields false, which the observable count below
    // relies on.
    auto add = [&](const std::string& name, LocKind kind) {
        if (t.find_symbol(name)) return false;
        std::uint32_t& counter = kind == LocKind::Stack ? t.next_stack
                                 : kind == LocKind::Mem ? t.next_mem
                                                        : t.next_param;
        t.add_symbol(name, kind, counter);
        counter += t.step;
        return true;
    };
    auto is_private = [](const std::string& n) { return n.size() >= 2 && n.starts_with("__"); };
    for (const Variable& s : model.states) add(s.name, is_private(s.name) ? LocKind::Stack : LocKind::Mem);
    for (const Variable& v : model.params) add(v.name, LocKind::Param);
    std::uint64_t count_obs = 0;
    for (const Equation& eq : model.obs) {
        if (const auto* v = std::get_if<expr::Var>(&eq.lhs.v)) {
            // An equation may assign to a name that already has a slot, such as a state; it then
            // takes no new one and is not counted.
            if (t.find_symbol(v->name)) continue;
            if (is_private(v->name)) add(v->name, LocKind::Stack);
            else if (add(v->name, LocKind::Mem)) ++count_obs;
        } else if (!std::holds_alternative<expr::Special>(eq.lhs.v)) {
            return fail_invalid_argument("lhs var not found");
        }
    }
    // Derivative names get their slots before any equation is compiled, so observables may refer
    // to them too.
    for (const Equation& eq : model.odes) {
        const auto* tree = std::get_if<expr::Tree>(&eq.lhs.v);
        if (tree == nullptr || tree->op != "Differential" || tree->args.empty() ||
            !std::holds_alternative<expr::Var>(tree->args[0].v))
            return fail_invalid_argument("lhs diff var not found");
        add(std::string(kDelta) + std::get<expr::Var>(tree->args[0].v).name, LocKind::Mem);
    }
    for (const Equation& eq : model.obs) CORVESTA_TRY(p.compile_equation(eq));
    for (const Equation& eq : model.odes) CORVESTA_TRY(p.compile_equation(eq));
    // The counts are in words, and a complex value takes two: three complex states count as 6.
    const std::uint64_t scale = p.config().is_complex() ? 2 : 1;
    p.counts.states = model.states.size() * scale;
    p.counts.params = model.params.size() * scale;
    p.counts.obs = count_obs * scale;
    p.counts.diffs = model.odes.size() * scale;
    return p;
}

// --- applications --------------------------------------------------------------

Result<Application> Application::from_program(Program& program, const LocationSet& real_locs) {
    Config& config = program.config();
    // This changes the program's own configuration, since config is a reference. It must come
    // before the Mir and the AssemblyInput are made from it: with known real slots, fast complex
    // is dropped unless the debug lock option is set.
    if (!real_locs.empty() && (config.options & kOptDebugLock) == 0) config.options &= ~kOptFastComplex;
    Mir mir(config);
    if (program.block().extract_common_subexpressions()) (void)program.block().extract_common_subexpressions();
    CORVESTA_TRY(program.block().compile(mir, program.name));
    CORVESTA_TRY(program.block().topology().emit_subroutines(mir));
    const FrameRecord frame = CORVESTA_TRY(compile_to_ir(mir, program.constants().values()));
    // The frame must hold both the block's slots and those the IR passes ask for, so the larger
    // count wins: 12 and 20 give 20.
    AssemblyInput input{config, program.counts, program.constants().values(), program.used_functions(),
                        std::max(program.stack_words(), frame.count)};
    return assemble(std::move(input), real_locs, std::move(mir));
}

Result<Application> Application::assemble(AssemblyInput program, const LocationSet& real_locs, Mir mir) {
    std::shared_ptr<const Mir> complex_source;
    if (program.config.is_complex()) {
        // Complex IR holds whole complex values in its registers; every
        // runner computes on real register pairs, so it is lowered first.
        // IR that already holds pair instructions is lowered IR (read back
        // from an application file) and is never lowered twice.
        const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
        if (!holds_complex_pairs(*decoded)) {
            const auto ty = program.config.ty;
            // The unlowered copy has to be taken before mir is overwritten with the lowered form
            // below.
            if ((program.config.options & kOptFastComplex) != 0 &&
                (ty == CompilerType::Native || ty == CompilerType::Amd || ty == CompilerType::AmdAvx))
                complex_source = std::make_shared<const Mir>(mir);
            mir = CORVESTA_TRY(lower_complex(mir, real_locs));
        }
    }
    // The compiler types that build native code take every function the
    // program names from the IR's function lookup; a name it does not find
    // would leave the code a call without a target.
    if (program.config.ty == CompilerType::Debug) std::fputs("`ty = debug` is deprecated\n", stdout);
    else if (program.config.ty != CompilerType::Bytecode)
        for (const std::string& name : program.used_functions)
            if (!mir.find_function(name)) return fail_internal("func not found");
    const ProgramCounts& c = program.counts;
    // The sum is formed before the limits are checked but used only after them. Each accepted
    // count is at most 2^32, so the sum of an accepted program cannot wrap in 64 bits.
    const std::uint64_t row = c.states + c.obs + c.diffs + 1;
    // Counts come from models a user wrote; refuse sizes no row could hold
    // before allocating them.
    constexpr std::uint64_t kMaxWords = std::uint64_t{1} << 32;
    if (c.states > kMaxWords || c.obs > kMaxWords || c.diffs > kMaxWords || c.params > kMaxWords)
        return fail_invalid_argument("the program's memory row is too large");
    Application app;
    app.config_ = program.config;
    app.counts_ = c;
    app.params_.assign(c.params + 1, 0.0);
    app.used_functions_ = std::move(program.used_functions);
    app.constants_ = std::move(program.constants);
    app.reserved_ = program.reserved;
    app.real_locs_ = real_locs;
    app.complex_source_ = std::move(complex_source);
    const CompilerType ty = app.config_.ty;
    // "native" is the build's own processor: AVX on x86-64, NEON (always
    // present) on aarch64, as for "arm".
    const bool simd_type = (is_avx_type(ty) && processor_features().avx) || ty == CompilerType::Arm ||
                           (ty == CompilerType::Native && build_arch() == NativeArch::Aarch64);
    app.can_simd_ = (app.config_.options & kOptUseSimd) != 0 && c.fifth == 0 && simd_type;
    // Every type that writes machine code; neither the byte code nor the debug one.
    const bool machine_code = ty != CompilerType::Bytecode && ty != CompilerType::Debug;
    // The limits apply to words, so a complex program from from_cell_model never qualifies: one
    // observable already counts as 2.
    app.can_fast_ = machine_code && c.states <= 8 && c.obs == 1 && c.params == 0 && c.diffs == 0;
    // The runner takes mir by move, so anything that queries it must come earlier.
    app.runner_ = ByteCodeRunner::create(std::move(mir), std::vector<double>(row, 0.0),
                                         std::vector<double>(program.stack_words, 0.0));
    return app;
}

bool Application::dump(const std::string& path, std::string_view what) const {
    if (what == "bytecode") {
        (void)write_bytecode_listing(mir(), path);
        return true;
    }
    if (what == "stats") {
        (void)write_stats_dump(mir(), path, 0);
        return true;
    }
    return false;
}

}  // namespace corvesta::jit
