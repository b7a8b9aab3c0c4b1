// The model compiler: the front end that records Symbolica instructions and
// lowers them into a statement program of expression trees.
//
// Every write of a Temp or Out slot creates a fresh static register (a
// single-assignment value) and counts the reads of each. A value read exactly
// once is not stored: its tree waits as the register's pending expression and
// is inlined at the read. Values read twice or more, outputs and the results
// of external calls are stored in "__Static{}" variables.

#include <iterator>
#include <map>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "jit/names.hpp"
#include "jit/compiler/symbolica.hpp"

// GCC 12 reports the members of a recorded statement moved into the variant as
// "maybe uninitialized" (a known false positive of variant construction).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace corvesta::jit {

namespace {

constexpr std::size_t kMaxModelCallArguments = 32;
// The largest tree a single-use value may carry to its read.
constexpr std::uint32_t kMaxInlinedNodes = 1024;

// Keeps the top 53 of the generator's 64 bits and scales them by 2^-53, so the result lies in [0,
// 1) and is at most 1 - 2^-53. The generator is per thread and seeded from random_device, so
// callers must not rely on the same values from run to run.
double random_unit() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return static_cast<double>(rng() >> 11) * 0x1p-53;
}

namespace rec {
// A sum, or a product where `product` is set. Its argument slots are already resolved: a Temp or
// Out read has become the static register that held its value when the instruction was recorded.
struct SumProduct {
    bool product = false;
    Slot dst;
    std::vector<Slot> args;
    // Counts from the front: the first real_count arguments are the real ones, so the order of
    // args carries meaning and must be kept.
    std::uint64_t real_count = 0;
};
struct PowI {
    Slot dst, base;
    std::int64_t exponent = 0;
    bool real = false;
};
struct PowF {
    Slot dst, base, exponent;
    bool real = false;
};
struct Call {
    Slot dst;
    std::string name;
    std::vector<Slot> args;
    bool real = false;
};
struct Assign {
    Slot dst, src;
};
// Transfers control on whether cond is zero; the label is only a number here and becomes the name
// "L.<number>" in lowering.
struct IfElse {
    Slot cond;
    std::uint64_t label = 0;
};
struct Goto {
    std::uint64_t label = 0;
};
struct Label {
    std::uint64_t label = 0;
};
// Selects a when cond is nonzero and b when it is zero.
struct Join {
    Slot dst, cond, a, b;
};
}  // namespace rec
using Recorded = std::variant<rec::SumProduct, rec::PowI, rec::PowF, rec::Call, rec::Assign, rec::IfElse, rec::Goto,
                              rec::Label, rec::Join>;

// Works in two phases. The FrontEnd calls only resolve operands, number registers and append to
// recorded_; compile() then lowers the list in order. The split is needed because define() must
// know the final read count of a register when it meets the register's definition, and that count
// is complete only once the last instruction has been recorded.
class ModelCompiler final : public FrontEnd {
public:
    // stride_ is initialized from step_, so step_ must stay declared before it. Both are 2 for a
    // complex program, where a value takes two words, and 1 for a real one.
    explicit ModelCompiler(Config config) : program_(config), step_(config.is_complex() ? 2 : 1), stride_(step_) {}

    // The returned index is what a Const slot carries. It is checked and looked up during
    // compile(), not when an instruction that uses it is recorded.
    std::uint64_t add_constant(double re, double im) override {
        model_constants_.emplace_back(re, im);
        return model_constants_.size() - 1;
    }

    Status add(const Slot& dst, std::span<const Slot> args, std::uint64_t real_count) override {
        return record_sum(false, dst, args, real_count);
    }
    Status mul(const Slot& dst, std::span<const Slot> args, std::uint64_t real_count) override {
        return record_sum(true, dst, args, real_count);
    }
    Status pow(const Slot& dst, const Slot& base, std::int64_t exponent, bool real) override {
        // Operands are resolved before the destination is defined, here and in the other recording
        // methods. For Temp0 = Temp0^3, the base must get the old register, say __Static0, before
        // define_lhs binds Temp0 to __Static1; in the reverse order the instruction would read its
        // own result.
        const Slot b = CORVESTA_TRY(resolve_operand(base));
        const Slot d = CORVESTA_TRY(define_lhs(dst));
        recorded_.push_back(rec::PowI{d, b, exponent, real});
        return {};
    }
    Status powf(const Slot& dst, const Slot& base, const Slot& exponent, bool real) override {
        const Slot b = CORVESTA_TRY(resolve_operand(base));
        const Slot e = CORVESTA_TRY(resolve_operand(exponent));
        const Slot d = CORVESTA_TRY(define_lhs(dst));
        recorded_.push_back(rec::PowF{d, b, e, real});
        return {};
    }
    Status assign(const Slot& dst, const Slot& src) override {
        const Slot s = CORVESTA_TRY(resolve_operand(src));
        const Slot d = CORVESTA_TRY(define_lhs(dst));
        recorded_.push_back(rec::Assign{d, s});
        return {};
    }
    Status label(std::uint64_t id) override {
        recorded_.push_back(rec::Label{id});
        return {};
    }
    Status if_else(const Slot& cond, std::uint64_t id) override {
        const Slot c = CORVESTA_TRY(resolve_operand(cond));
        recorded_.push_back(rec::IfElse{c, id});
        return {};
    }
    Status go_to(std::uint64_t id) override {
        highest_label_ = std::max(highest_label_, id);
        recorded_.push_back(rec::Goto{id});
        return {};
    }
    Status external_fun(const Slot& dst, std::string_view name, std::span<const Slot> args) override {
        return record_call(dst, std::string(name), args, false);
    }
    Status fun(const Slot& dst, std::string_view name, std::span<const Slot> args, bool real) override {
        return record_call(dst, map_symbolica_function_name(program_.config(), name, real), args, real);
    }
    Status builtin(const Slot& dst, std::uint32_t id, const Slot& arg, bool real) override {
        // In the order of the ids, from the first.
        static constexpr std::string_view kNames[] = {"symbolica_exp", "symbolica_ln",   "symbolica_sin",
                                                      "symbolica_cos", "symbolica_sqrt", "symbolica_conjugate",
                                                      "symbolica_abs"};
        constexpr auto first = std::to_underlying(BuiltinFunction::Exp);
        constexpr auto last = std::to_underlying(BuiltinFunction::Abs);
        static_assert(last - first + 1 == std::size(kNames));
        // The range test guards the table index below: ids are offset by the id of Exp, so Exp
        // itself picks entry 0 and Abs the last one.
        if (id < first || id > last)
            return fail_invalid_argument(fmt::format("Builtin function {} is not defined.", id));
        return fun(dst, kNames[id - first], std::span<const Slot>(&arg, 1), real);
    }
    Status join(const Slot& dst, const Slot& cond, const Slot& if_nonzero, const Slot& if_zero) override {
        const Slot c = CORVESTA_TRY(resolve_operand(cond));
        const Slot a = CORVESTA_TRY(resolve_operand(if_nonzero));
        const Slot b = CORVESTA_TRY(resolve_operand(if_zero));
        const Slot d = CORVESTA_TRY(define_lhs(dst));
        recorded_.push_back(rec::Join{d, c, a, b});
        return {};
    }
    void set_param_count(std::uint64_t count) override { declared_count_ = count; }

    Result<Application> compile() override {
        CORVESTA_TRY(check_declared_parameter_count(declared_count_));
        // Takes the whole recording out of the member, so a second call to compile() does not
        // lower these statements again.
        std::vector<Recorded> statements = std::exchange(recorded_, {});
        // Outputs are always stored: two extra reads keep them from inlining.
        std::vector<std::uint64_t> output_statics;
        // Runs before any lowering, since define() looks at the read counts. It also requires
        // every output up to the highest index to be written: if only Out0 and Out2 were,
        // resolving Out1 fails with "Not a static reg."
        for (std::uint64_t k = 0; k < output_count_; ++k) {
            (void)CORVESTA_TRY(resolve_operand(Slot::out(k)));
            output_statics.push_back(CORVESTA_TRY(resolve_operand(Slot::out(k))).index);
        }
        for (const Recorded& r : statements) CORVESTA_TRY(lower(r));
        Block& block = program_.block();
        SymbolTable& t = block.symbols();
        // Copies each output from its static register to its memory words, after all statements.
        // Outputs start behind the states: for a complex program in the direct arena with 3
        // declared parameters, state_words() is 6, so output 1 goes to word 6 + 1 * 2 = 8.
        for (std::uint64_t k = 0; k < output_count_; ++k) {
            const std::string name = fmt::format("Mem{}", k);
            SymbolRef mem = t.find_symbol(name);
            if (!mem) {
                const auto index = static_cast<std::uint32_t>(state_words() + k * step_);
                mem = t.add_symbol(name, LocKind::Mem, index);
                t.next_mem = std::max(t.next_mem, index + static_cast<std::uint32_t>(step_));
            }
            // The register is looked up by name, which works only because the two extra reads made
            // define() store it in a variable; a pending tree would have no such symbol.
            const SymbolRef value = t.find_symbol(fmt::format("__Static{}", output_statics[k]));
            if (!value) return fail_invalid_argument(fmt::format("output var {} not found.", k));
            block.push_assign(Node::var(mem), Node::var(value));
        }
        program_.counts.states = state_words();
        // Counts are in words, not values. A complex program that reads parameter 4 but declares 3
        // gets 2 * max(5, 3) = 10 parameter words. In the direct arena the parameters are counted
        // as states instead, so none are left here.
        program_.counts.params = params_in_states() ? 0 : step_ * std::max(param_count_, declared_count_);
        program_.counts.obs = output_count_ * step_;
        // Moves the finished program out and leaves a fresh one with a default configuration in
        // its place; the Application is then built from the local copy together with the real
        // argument locations.
        Program program = std::exchange(program_, Program(Config{}));
        return Application::from_program(program, real_arguments_);
    }

private:
    // --- operand resolution ------------------------------------------------------

    Result<Slot> resolve_operand(const Slot& s) {
        // Parameters and constants pass through unchanged. Static and Arg slots are refused
        // because the registers are numbered by this class itself, so a caller has no valid one to
        // name.
        switch (s.kind) {
            case SlotKind::Param:
                if (s.index > kMaxParameterIndex)
                    return fail_invalid_argument(
                        fmt::format("parameter index {} out of range (at most {})", s.index, kMaxParameterIndex));
                return s;
            case SlotKind::Const: return s;
            case SlotKind::Static:
            case SlotKind::Arg: return fail_invalid_argument("Undefined Static/Arg.");
            case SlotKind::Temp:
            case SlotKind::Out: {
                // Finds the register bound to the slot at this moment. Later writes of the slot
                // rebind it without touching instructions already recorded, and reading a slot
                // before its first write is an error.
                const auto it = definitions_.find({s.kind, s.index});
                if (it == definitions_.end()) return fail_invalid_argument("Not a static reg.");
                // Each resolved read must match one later lower_operand() call or a deliberate
                // extra read; define() trusts a count of exactly 1 to mean that the tree can be
                // handed over once.
                ++use_counts_[it->second];
                return Slot{SlotKind::Static, it->second};
            }
        }
        return s;
    }

    Slot new_static() {
        const std::uint64_t s = next_static_++;
        // A register that is never read keeps the count 0. Since that is not 1, its value is still
        // stored rather than left pending.
        use_counts_[s] = 0;
        return Slot{SlotKind::Static, s};
    }

    Result<Slot> define_lhs(const Slot& d) {
        if (d.kind != SlotKind::Temp && d.kind != SlotKind::Out) return fail_invalid_argument("unacceptable lhs.");
        if (d.index > kMaxSlotIndex) return fail_invalid_argument(fmt::format("slot index {} out of range", d.index));
        const Slot s = new_static();
        // Rebinding makes each write a new register. Two writes of Temp5 give two static numbers,
        // and only reads recorded after the second write see the second one.
        definitions_[{d.kind, d.index}] = s.index;
        // Tracks the highest output index plus one, so writing Out3 alone already makes the count
        // 4.
        if (d.kind == SlotKind::Out) output_count_ = std::max(output_count_, d.index + 1);
        return s;
    }

    Status record_sum(bool product, const Slot& dst, std::span<const Slot> args, std::uint64_t real_count) {
        // An empty list must stop here: balanced() ends its recursion at a single node and would
        // never end on an empty range.
        if (args.empty()) return fail_invalid_argument(product ? "mul without arguments" : "add without arguments");
        std::vector<Slot> resolved;
        for (const Slot& a : args) resolved.push_back(CORVESTA_TRY(resolve_operand(a)));
        const Slot d = CORVESTA_TRY(define_lhs(dst));
        recorded_.push_back(rec::SumProduct{product, d, std::move(resolved), real_count});
        return {};
    }

    Status record_call(const Slot& dst, std::string name, std::span<const Slot> args, bool real) {
        // Exactly 32 arguments pass and 33 are refused. The check comes before any operand is
        // resolved, so a refused call changes neither read counts nor definitions.
        if (args.size() > kMaxModelCallArguments)
            return fail_invalid_argument(
                fmt::format("{} has {} arguments, more than {}", name, args.size(), kMaxModelCallArguments));
        std::vector<Slot> resolved;
        for (const Slot& a : args) resolved.push_back(CORVESTA_TRY(resolve_operand(a)));
        const Slot d = CORVESTA_TRY(define_lhs(dst));
        recorded_.push_back(rec::Call{d, std::move(name), std::move(resolved), real});
        return {};
    }

    // --- lowering ----------------------------------------------------------------

    Result<Node> lower_operand(const Slot& s, bool real) {
        // Turns one resolved slot into a tree. `real` matters only for parameters, whose location
        // it adds to the real arguments; for the other kinds it has no effect.
        Block& block = program_.block();
        switch (s.kind) {
            case SlotKind::Param: {
                const std::string name = fmt::format("Param{}", s.index);
                // Index in words: with a stride of 2, parameter 3 starts at word 6. The symbol is
                // created at the first read and found by name afterwards.
                const auto slot = static_cast<std::uint32_t>(s.index * stride_);
                SymbolTable& t = block.symbols();
                SymbolRef sym = t.find_symbol(name);
                if (!sym && params_in_states()) {
                    // Plane applications read every input from the state
                    // area, whose size the declared count fixes.
                    if (s.index >= declared_count_)
                        return fail_invalid_argument(fmt::format("parameter index {} is beyond the {} declared states",
                                                                 s.index, declared_count_));
                    sym = t.add_symbol(name, LocKind::Mem, slot);
                    // Takes the maximum because parameters may be met in any order; reading
                    // parameter 3 and then parameter 1 must not move the next free word back.
                    t.next_mem = std::max(t.next_mem, slot + static_cast<std::uint32_t>(stride_));
                }
                if (!sym) {
                    sym = t.add_symbol(name, LocKind::Param, slot);
                    t.next_param = std::max(t.next_param, slot + static_cast<std::uint32_t>(stride_));
                }
                // Only the location of the symbol is recorded, and a single read marked real is
                // enough to put it in the set.
                if (real) real_arguments_.insert(sym->loc());
                param_count_ = std::max(param_count_, s.index + 1);
                return Node::var(std::move(sym));
            }
            case SlotKind::Const: {
                if (s.index >= model_constants_.size())
                    return fail_invalid_argument("constant not found. Make sure constants are defined first.");
                const auto [re, im] = model_constants_[s.index];
                // Written as a negated equality so that a NaN imaginary part, which compares
                // unequal to 0, keeps the complex form. An imaginary part of -0.0 equals 0 and is
                // dropped.
                if (!(im == 0.0))
                    return program_.binary(Operation::parse("complex"), program_.constant(re), program_.constant(im));
                return program_.constant(re);
            }
            case SlotKind::Temp: return block.temp_var(fmt::format("__Temp{}", s.index));
            case SlotKind::Out: return block.temp_var(fmt::format("Out{}", s.index));
            case SlotKind::Static: {
                // A pending tree is moved out and its entry erased, so it can be fetched once
                // only. That is enough because define() leaves a value pending only when its read
                // count is 1.
                const auto it = pending_.find(s.index);
                if (it != pending_.end()) {
                    Node n = std::move(it->second);
                    pending_.erase(it);
                    return n;
                }
                return block.temp_var(fmt::format("__Static{}", s.index));
            }
            case SlotKind::Arg: {
                const SymbolRef sym = block.symbols().find_symbol(fmt::format("__Arg{}", s.index));
                if (!sym) return fail_internal(fmt::format("{} is not defined.", debug_form(s)));
                return Node::var(sym);
            }
        }
        return Node{};
    }

    Status define(const Slot& dst, Node node) {
        // A value read once waits for its read, unless its tree is already
        // large: long chains of single-use values would otherwise grow one
        // tree as deep as the program is long, and every pass over trees
        // recurses through its depth.
        if (dst.kind == SlotKind::Static && use_counts_[dst.index] == 1 && !pinned_.contains(dst.index) &&
            node.count() <= kMaxInlinedNodes) {
            // The tree stays here until lower_operand() meets the single read. One of 1024 nodes
            // still waits, while one of 1025 is stored by the statement below.
            pending_[dst.index] = std::move(node);
            return {};
        }
        // The destination goes through lower_operand() too. A register is defined once and has no
        // pending tree yet, so the call yields its "__Static" variable and not a value.
        Node lhs = CORVESTA_TRY(lower_operand(dst, false));
        program_.block().push_assign(std::move(lhs), node);
        return {};
    }

    Result<Node> balanced(const Operation& op, const std::vector<Node>& nodes, std::size_t lo, std::size_t hi) {
        // Combines the nodes of [lo, hi) by halving the range, so the depth grows with the
        // logarithm of the count and not with the count. Five nodes give (n0 n1) (n2 (n3 n4)). The
        // range must not be empty, and the grouping also fixes the order in which floating-point
        // results are rounded.
        if (hi - lo == 1) return nodes[lo];
        const std::size_t mid = lo + (hi - lo) / 2;
        Node l = CORVESTA_TRY(balanced(op, nodes, lo, mid));
        Node r = CORVESTA_TRY(balanced(op, nodes, mid, hi));
        return program_.combine(op, std::move(l), std::move(r));
    }

    Status lower_power(const Slot& dst, const Slot& base, Node exponent, bool real) {
        // Shared by both power instructions and by short products of one repeated factor. The
        // caller passes the exponent as a finished tree; only the base is lowered here, with the
        // real flag.
        Node b = CORVESTA_TRY(lower_operand(base, real));
        Node node = CORVESTA_TRY(program_.binary(Operation::parse("power"), std::move(b), std::move(exponent)));
        return define(dst, std::move(node));
    }

    Status lower_sum_product(const rec::SumProduct& s) {
        const Operation op = s.product ? Operation::times() : Operation::plus();
        const bool real = s.real_count != 0;
        const std::size_t n = s.args.size();
        // Compares slots, not trees, so it finds a repeated operand only where the same register,
        // parameter or constant is named each time.
        auto all_same = [&]() {
            for (const Slot& a : s.args)
                if (!(a == s.args[0])) return false;
            return true;
        };
        // Turns x * x into power(x, 2) and x * x * x into power(x, 3). The base is lowered once
        // although it was counted two or three times; that is sound because a register with such a
        // count is a stored variable, never a pending tree. Any nonzero real_count marks the base
        // as real.
        if (s.product && (n == 2 || n == 3) && all_same())
            return lower_power(s.dst, s.args[0], program_.constant(static_cast<double>(n)), real);
        std::vector<Node> nodes;
        for (std::size_t i = 0; i < n; ++i) nodes.push_back(CORVESTA_TRY(lower_operand(s.args[i], i < s.real_count)));
        Node node;
        // Keeps the real arguments in a subtree of their own. With 2 real arguments out of 5 the
        // result is (a0 a1) combined with (a2 (a3 a4)), so no real argument is mixed with a
        // complex one before the last step. When none or all are real, one balanced tree does.
        if (s.real_count > 0 && s.real_count < n) {
            Node head = CORVESTA_TRY(balanced(op, nodes, 0, s.real_count));
            Node tail = CORVESTA_TRY(balanced(op, nodes, s.real_count, n));
            node = CORVESTA_TRY(program_.combine(op, std::move(head), std::move(tail)));
        } else {
            node = CORVESTA_TRY(balanced(op, nodes, 0, n));
        }
        return define(s.dst, std::move(node));
    }

    Status lower_call(const rec::Call& c) {
        std::vector<Node> args;
        for (const Slot& a : c.args) {
            Node n = CORVESTA_TRY(lower_operand(a, c.real));
            // For a call marked real, each argument is wrapped in the "real" operator, whatever
            // kind of operand it came from.
            args.push_back(c.real ? program_.unary(Operation::parse("real"), std::move(n)) : std::move(n));
        }
        const Operation op = Operation::parse(c.name);
        // A user function of one or two arguments is called like a built-in,
        // its arguments in the argument registers; only the functions that
        // read the frame's argument slots take an argument statement.
        const bool builtin =
            find_math_builtin(c.name).has_value() || is_register_user_function(program_.config(), c.name);
        // These names take one or two arguments held directly in the expression; any other count
        // is an error and does not fall through to the external call below.
        if (builtin || (c.name.size() > 8 && c.name.starts_with("composer_"))) {
            if (args.size() == 1) return define(c.dst, program_.unary(op, std::move(args[0])));
            if (args.size() == 2)
                return define(c.dst, CORVESTA_TRY(program_.binary(op, std::move(args[0]), std::move(args[1]))));
            return fail_invalid_argument(fmt::format("wrong number of arguments to {}", c.name));
        }
        // An operator name with a count that does not fit its arity is not refused here but goes
        // on to the checks below, and a named one ends up as an external call.
        if (op.is_named() && is_unary_operator_name(c.name) && args.size() == 1)
            return define(c.dst, program_.unary(op, std::move(args[0])));
        if (is_binary_operator_name(c.name) && args.size() == 2)
            return define(c.dst, CORVESTA_TRY(program_.binary(op, std::move(args[0]), std::move(args[1]))));
        if (!op.is_named()) return fail_invalid_argument(fmt::format("{} cannot name an external function", c.name));
        // Taken before the vector is moved into the statement, since the moved-from vector can no
        // longer tell the count.
        const std::size_t count = args.size();
        // The arguments are lowered like any right-hand side (their calls
        // become call statements ahead of the argument statement).
        for (Node& a : args) a = program_.block().lower(a);
        program_.block().push_statement(stmt::Args{std::move(args)});
        // The call node holds only this random number and the argument count; the arguments are in
        // the statement just pushed. The random operand makes the trees of two calls with the same
        // name and count differ from each other.
        Node r = program_.constant(random_unit());
        Node k = program_.constant(static_cast<double>(count));
        Node node = CORVESTA_TRY(program_.binary(op, std::move(r), std::move(k)));
        // Must come before define(). Without the pin a result read once would wait and be inlined
        // at its read, where the argument statement of another call could have come between this
        // call and its own arguments.
        pinned_.insert(c.dst.index);
        return define(c.dst, std::move(node));
    }

    Status lower(const Recorded& r) {
        Block& block = program_.block();
        if (const auto* s = std::get_if<rec::SumProduct>(&r)) return lower_sum_product(*s);
        // The integer exponent becomes a double constant, which is exact for magnitudes up to
        // 2^53.
        if (const auto* p = std::get_if<rec::PowI>(&r))
            return lower_power(p->dst, p->base, program_.constant(static_cast<double>(p->exponent)), p->real);
        if (const auto* p = std::get_if<rec::PowF>(&r)) {
            Node e = CORVESTA_TRY(lower_operand(p->exponent, false));
            return lower_power(p->dst, p->base, std::move(e), p->real);
        }
        if (const auto* c = std::get_if<rec::Call>(&r)) return lower_call(*c);
        if (const auto* a = std::get_if<rec::Assign>(&r))
            return define(a->dst, CORVESTA_TRY(lower_operand(a->src, false)));
        if (const auto* i = std::get_if<rec::IfElse>(&r)) {
            // Wraps the condition in iszero, so the branch tests for a zero condition; the
            // statements that follow it are those for a nonzero one.
            Node c = program_.unary(Operation::parse("iszero"), CORVESTA_TRY(lower_operand(i->cond, false)));
            block.push_branch_if(std::move(c), fmt::format("L.{}", i->label), true);
            return {};
        }
        if (const auto* g = std::get_if<rec::Goto>(&r)) {
            // Where the configuration makes gotos fall through, the jump is dropped but the labels
            // are still pushed, and control runs on into the next statement.
            if (!goto_falls_through(program_.config())) block.push_branch(fmt::format("L.{}", g->label));
            return {};
        }
        if (const auto* l = std::get_if<rec::Label>(&r)) {
            block.push_label(fmt::format("L.{}", l->label));
            return {};
        }
        const auto& j = std::get<rec::Join>(r);
        // The test is inverted by iszero, which is why b, the value for a zero condition, is
        // passed to ifelse before a. With cond = 0, iszero holds and b is chosen. Both values are
        // lowered whatever the condition, so any pending tree of either one is consumed here.
        Node c = program_.unary(Operation::parse("iszero"), CORVESTA_TRY(lower_operand(j.cond, false)));
        Node a = CORVESTA_TRY(lower_operand(j.a, false));
        Node b = CORVESTA_TRY(lower_operand(j.b, false));
        Node select = CORVESTA_TRY(block.ifelse(c, std::move(b), std::move(a)));
        return define(j.dst, block.assign_temp(select));
    }

    Program program_;
    // Option direct_arena: the parameters are the states (memory words
    // 0 .. declared count x step), the outputs follow them.
    [[nodiscard]] bool params_in_states() const noexcept { return (program_.config().options & kOptDirectArena) != 0; }
    // Zero outside the direct arena, which places the outputs at word 0.
    [[nodiscard]] std::uint64_t state_words() const noexcept {
        return params_in_states() ? declared_count_ * step_ : 0;
    }

    std::uint64_t step_ = 1;
    std::uint64_t stride_ = 1;
    std::vector<std::pair<double, double>> model_constants_;
    // Maps a Temp or Out slot to the register of its latest write; used while recording and for
    // the outputs at the start of compile().
    std::map<std::pair<SlotKind, std::uint64_t>, std::uint64_t> definitions_;
    // Reads of each register, complete only after recording and the extra output reads.
    std::map<std::uint64_t, std::uint64_t> use_counts_;
    // Trees of single-use registers between their definition and their read; an entry is removed
    // when it is read.
    std::map<std::uint64_t, Node> pending_;
    // Registers that must be stored even when read once: the results of external calls.
    std::set<std::uint64_t> pinned_;
    LocationSet real_arguments_;
    std::vector<Recorded> recorded_;
    std::uint64_t output_count_ = 0;
    // Highest parameter index met during lowering plus one, while declared_count_ is what the
    // caller announced; compile() takes the larger of the two.
    std::uint64_t param_count_ = 0;
    std::uint64_t declared_count_ = 0;
    std::uint64_t next_static_ = 0;
    std::uint64_t highest_label_ = 0;
};

}  // namespace

std::unique_ptr<FrontEnd> make_model_compiler(Config config) {
    return std::make_unique<ModelCompiler>(std::move(config));
}

}  // namespace corvesta::jit
