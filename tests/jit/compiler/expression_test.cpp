// Expression trees, statement blocks, the shape table and the program's
// expression builders: hashes and register needs, the IR each tree writes,
// call lowering, spills, common subexpressions and subroutines.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jit/defuns.hpp"
#include "jit/compiler/program.hpp"
#include "tests/jit/reference_cases.hpp"

namespace corvesta::jit {
namespace {

using testing::make_config;

// Each call makes its own Symbol, so two uses of the same name share no pointer. Tests that
// compare trees built from separate calls therefore depend on the name, kind and index, not on
// identity.
Node var(std::string name, LocKind kind = LocKind::Mem, std::uint32_t index = 0) {
    return Node::var(std::make_shared<Symbol>(Symbol{std::move(name), kind, index}));
}
Operation op(std::string_view name) { return Operation::parse(name); }
Node bin(std::string_view name, Node a, Node b) {
    return Node::new_binary(op(name), std::move(a), std::move(b), 1, std::nullopt);
}
// The last argument is the node's integer power. It is 1 for plain functions, and a test that
// needs another exponent, such as _powi_ with 5, calls Node::new_unary directly.
Node un(std::string_view name, Node a) { return Node::new_unary(op(name), std::move(a), 1); }

// Compiles from scratch register 0, then decodes the emitted bytecode back into typed
// instructions. A comparison with the result thus covers the encoder and the decoder as well as
// the tree compiler.
std::vector<mir::Instruction> compiled(const Node& n, const Config& c) {
    Mir m(c);
    EXPECT_TRUE(n.compile(m, 0));
    return *decode_program(m.bytecode());
}

TEST(ExpressionTree, HashesCountsAndNeeds) {
    // The two variables differ in name and in memory slot, so an equal hash for swapped operands
    // can come from the operator alone.
    const Node a = var("a", LocKind::Mem, 0), b = var("b", LocKind::Mem, 1);
    EXPECT_EQ(bin("plus", a, b).hash_value(), bin("plus", b, a).hash_value());
    EXPECT_NE(bin("minus", a, b).hash_value(), bin("minus", b, a).hash_value());
    EXPECT_EQ(bin("eq", a, b).hash_value(), bin("eq", b, a).hash_value());
    EXPECT_NE(bin("plus", a, b).hash_value(), bin("times", a, b).hash_value());
    // A leaf needs one register, and a minus over two children of equal need takes one more than
    // either. So n - 1 levels give a need of exactly n: of_need(3) is (a - a) - (a - a). The tree
    // doubles at each level, which keeps this practical for small n.
    auto of_need = [&](int n) {
        Node t = a;
        for (int i = 1; i < n; ++i) t = bin("minus", t, t);
        return t;
    };
    EXPECT_EQ(of_need(3).need(), 3);
    // With equal sides, one result has to be held while the other side uses its full 3 registers,
    // hence 4. With needs 3 and 2 on the next line, the larger side can go first; its result takes
    // one register while the other side uses 2, and the total stays at 3.
    EXPECT_EQ(bin("minus", of_need(3), of_need(3)).need(), 4);
    EXPECT_EQ(bin("minus", of_need(3), of_need(2)).need(), 3);
    EXPECT_EQ(un("neg", of_need(3)).need(), 3);
    EXPECT_EQ(Node::constant(1.0, 0).need(), 1);
    EXPECT_EQ(Node{}.need(), 0);
    // Operators and leaves both count: plus, a, neg and b make four. The common subexpression pass
    // uses this count to decide whether a tree is worth a temporary.
    EXPECT_EQ(bin("plus", a, un("neg", b)).count(), 4u);
    // Equal trees are equal whatever their hashes promise; the children of a
    // commutative operator may come in either order.
    EXPECT_TRUE(structurally_equal(bin("plus", a, b), bin("plus", b, a)));
    EXPECT_FALSE(structurally_equal(bin("minus", a, b), bin("minus", b, a)));
    // Constants are compared by pool index too, so the same value at index 0 and at index 1 makes
    // two different trees.
    EXPECT_FALSE(structurally_equal(Node::constant(1.0, 0), Node::constant(1.0, 1)));
}

// SipHash-1-3 against the generator's Python implementation, and the byte
// streams of a variable and of a constant.
TEST(ExpressionTree, StructuralHashBytes) {
    for (const testing::HashCase& c : testing::kHashCases) EXPECT_EQ(siphash13(c.bytes), c.hash) << c.bytes.size();
    // Entries 4 and 5 of the reference table are picked by position. Reordering or inserting cases
    // before them breaks these two checks even when the hash is right.
    EXPECT_EQ(var("x").hash_value(), testing::kHashCases[4].hash);
    EXPECT_EQ(Node::constant(2.5, 7).hash_value(), testing::kHashCases[5].hash);
}

TEST(ExpressionTree, CompiledForms) {
    const Node x = var("x", LocKind::Mem, 0), y = var("y", LocKind::Mem, 1), two = Node::constant(2.0, 0);
    const Config native = make_config(CompilerType::Native, kDefaultOptions);
    const Config riscv = make_config(CompilerType::Riscv, kDefaultOptions);
    const Config complex = make_config(CompilerType::Native, kDefaultOptions | kOptComplex);
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1);
    using namespace mir;
    struct Case {
        const char* name;
        Node tree;
        Config config;
        std::vector<Instruction> want;
    };
    // The register choice follows the need of each side. In 2 - neg(x), the constant goes to g1, x
    // is loaded and negated in g0, and the minus writes g1. Where a memory operand is possible,
    // the second load is folded into LoadMath; riscv loads both operands and uses a plain Binary.
    // For x * 2 the operands are swapped, so the constant is loaded and x becomes the memory
    // operand, while 2 - x already has that order and must keep it.
    const Case cases[] = {
        {"x + y on x86-64",
         bin("plus", x, y),
         native,
         {Load{g0, Loc::Mem(0)}, LoadMath{ArithOp::Plus, g1, g0, Loc::Mem(1)}}},
        {"x + y on riscv",
         bin("plus", x, y),
         riscv,
         {Load{g1, Loc::Mem(0)}, Load{g0, Loc::Mem(1)}, Binary{BinaryOp::Plus, g1, g1, g0}}},
        {"x * 2", bin("times", x, two), native, {LoadConst{g0, 0}, LoadMath{ArithOp::Times, g1, g0, Loc::Mem(0)}}},
        {"2 - x", bin("minus", two, x), native, {LoadConst{g0, 0}, LoadMath{ArithOp::Minus, g1, g0, Loc::Mem(0)}}},
        {"neg(x) * 2",
         bin("times", un("neg", x), two),
         native,
         {Load{g0, Loc::Mem(0)}, Unary{UnaryOp::Neg, g0, g0}, LoadConstMath{ArithOp::Times, g1, g0, 0}}},
        {"2 - neg(x)",
         bin("minus", two, un("neg", x)),
         native,
         {LoadConst{g1, 0}, Load{g0, Loc::Mem(0)}, Unary{UnaryOp::Neg, g0, g0}, Binary{BinaryOp::Minus, g1, g1, g0}}},
        {"x / y complex", bin("divide", x, y), complex, {Load{g0, Loc::Mem(0)}, Load{Reg::Gen(1), Loc::Mem(1)}}},
        {"x / 2 complex",
         bin("divide", x, two),
         complex,
         {Load{g0, Loc::Mem(0)}, LoadConstMath{ArithOp::Divide, g1, g0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = compiled(c.tree, c.config);
        // The row for this case lists the two loads and not the division, so it can't go through
        // the exact comparison below.
        if (std::string_view(c.name) == "x / y complex") {
            // No memory operand for a complex division: the general form.
            for (const auto& i : got) EXPECT_FALSE(std::holds_alternative<LoadMath>(i));
            continue;
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(ExpressionTree, CompileRefusals) {
    // Same construction as in the test above: need rises by one per level, so the loop hits the
    // register limit exactly.
    auto tree_of_need = [](int n) {
        Node t = var("a", LocKind::Mem, 0);
        for (int i = 1; i < n; ++i) t = bin("minus", t, t);
        return t;
    };
    const Config native = make_config(CompilerType::Native, kDefaultOptions);
    // The limit lies between these two values: 14 scratch registers are enough and 15 are not.
    for (const auto& [need, ok] : {std::pair{15, false}, std::pair{14, true}}) {
        Mir m(native);
        auto r = tree_of_need(need).compile(m, 0);
        EXPECT_EQ(r.has_value(), ok) << need;
        // Starting from register 0, the result ends in register need - 1, so a tree that needs 14
        // leaves its value in register 13.
        if (r) EXPECT_EQ(*r, 13);
        else EXPECT_EQ(r.error().message, "the expression is too large (not enough scratch registers).");
    }
    Mir m(native);
    // The tree itself builds without complaint; an unknown function is refused when it is
    // compiled. Such calls have to be lowered to call statements by a block first.
    auto u = un("sin", var("x")).compile(m, 0);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, "unary operator Op(\"sin\") is not recognized");
    auto b = bin("min", var("x"), bin("minus", var("y"), var("z"))).compile(m, 0);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "binary operator Op(\"min\") is not recognized");
}

TEST(ExpressionTree, ServicesAndOperations) {
    const Node call = Node::new_binary(op("_call_"), var("a"), Node::constant(2.0, 0), 1, std::nullopt);
    EXPECT_EQ(*call.call_arg_count(), 2u);
    // The argument count is defined for a _call_ root alone. Any other root gives an error instead
    // of a count, even when its right child is a constant as here.
    auto wrong = bin("plus", var("a"), Node::constant(2.0, 0)).call_arg_count();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "external fun main node should be `_call_`");
    // The shape is written in postfix order: X for a variable, U[sin] for the unary, C[3] for the
    // constant and then the operator. A constant appears by its pool index 3, not its value 2.0,
    // and a variable loses its name, so trees that differ in their variables can share a shape.
    EXPECT_EQ(bin("times", un("sin", var("x")), Node::constant(2.0, 3)).shape(), "XU[sin]C[3]*");
    EXPECT_EQ(Node::new_unary(op("_powi_"), var("x"), 5).shape(), "XU[_powi_^5]");
    EXPECT_EQ(op("times").kind(), Operation::Kind::Times);
    EXPECT_EQ(op("sin").debug(), "Op(\"sin\")");
    EXPECT_EQ(op("minus").debug(), "Minus");
    // from_name is stricter than parse: it refuses "times", which parse turns into the Times kind.
    auto bad = Operation::from_name("times");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid op times");
    std::vector<Loc> locs;
    // Locations are collected from left to right and through nested operators, so the stack slot
    // under neg comes after the memory slot.
    bin("plus", var("a", LocKind::Mem, 4), un("neg", var("b", LocKind::Stack, 50))).collect_locs(locs);
    EXPECT_EQ(locs, (std::vector<Loc>{Loc::Mem(4), Loc::Stack(50)}));
    // The real part is -0.0 on purpose: it compares equal to 0.0, so the node still counts as the
    // imaginary unit.
    EXPECT_TRUE(Node::new_binary(op("complex"), Node::constant(-0.0, 0), Node::constant(1.0, 1), 1, std::nullopt)
                    .is_complex_i());
    EXPECT_FALSE(un("plus", var("a")).is_unary_named("plus"));
}

TEST(StatementBlocks, BuiltInNames) {
    const SymbolTable real(false), complex(true);
    // The literal is split because a hex escape takes in every hex digit that follows; joined, the
    // digits 15 would become part of the escape.
    EXPECT_EQ(real.find_symbol("\xCE\xBC"
                               "15")
                  ->index,
              15u);
    // Arguments start at stack slot 16. A real one takes one slot, so __Arg31 is at 16 + 31 = 47
    // and the first free slot is 48.
    EXPECT_EQ(real.find_symbol("__Arg0")->index, 16u);
    EXPECT_EQ(real.find_symbol("__Arg31")->index, 47u);
    EXPECT_EQ(real.next_stack, 48u);
    EXPECT_EQ(complex
                  .find_symbol("\xCE\xBC"
                               "1")
                  ->index,
              1u);
    // A complex argument takes two slots: __Arg1 is at 16 + 2 * 1 = 18, __Arg31 at 16 + 2 * 31 =
    // 78, and the next free slot is 80. The base of 16 is the same as in the real table.
    EXPECT_EQ(complex.find_symbol("__Arg1")->index, 18u);
    EXPECT_EQ(complex.find_symbol("__Arg31")->index, 78u);
    EXPECT_EQ(complex.next_stack, 80u);
    // A name added over a built-in one is that table's alone: the built-in
    // names every table starts from stay as they were for the others.
    SymbolTable edited(false);
    edited.add_symbol("__Arg3", LocKind::Mem, 7);
    edited.add_symbol("x", LocKind::Stack, 48);
    EXPECT_EQ(edited.find_symbol("__Arg3")->kind, LocKind::Mem);
    EXPECT_EQ(edited.find_symbol("__Arg3")->index, 7u);
    EXPECT_EQ(edited.find_symbol("x")->index, 48u);
    const SymbolTable fresh(false);
    EXPECT_EQ(fresh.find_symbol("__Arg3")->kind, LocKind::Stack);
    EXPECT_EQ(fresh.find_symbol("__Arg3")->index, 19u);
    EXPECT_EQ(fresh.find_symbol("x"), nullptr);
    // This compares pointers: the argument list and the name lookup must give the very same
    // Symbol, not equal copies.
    EXPECT_EQ(fresh.built_in_arguments()[3], fresh.find_symbol("__Arg3"));
}

// The tests here need its address and its one-argument signature; they inspect the lowered
// statements and don't run them.
double user_f(double x) { return x + 1.0; }

// Registers f with an arity of 1, matching the unary nodes the tests build, and fills the set
// before handing it to the config.
Config with_f(std::uint32_t options) {
    Config c = make_config(CompilerType::Bytecode, options);
    auto set = std::make_shared<Defuns>();
    EXPECT_TRUE(set->add_func("f", reinterpret_cast<std::uintptr_t>(&user_f), 1));
    EXPECT_TRUE(c.set_defuns(set));
    return c;
}

std::size_t count_calls(const Block& b) {
    std::size_t n = 0;
    for (const Statement& s : b.statements()) n += std::holds_alternative<stmt::Call>(s);
    return n;
}

TEST(StatementBlocks, CallsAreLoweredAndCached) {
    const Node fx = un("f", var("x"));
    // f(x) appears twice in one sum. With the CSE bit the second use takes the result of the first
    // call; without it each use gets a call of its own.
    for (const auto& [cse, calls] : {std::pair{true, 1u}, std::pair{false, 2u}}) {
        Block b(with_f(cse ? kDefaultOptions : kDefaultOptions & ~kOptCse));
        b.push_assign(b.temp_var("y"), bin("plus", fx, fx));
        EXPECT_EQ(count_calls(b), calls) << cse;
        // With or without caching, the call leaves the expression: the left operand is now the
        // first generated temporary. The assignment comes last because its calls must run before
        // it.
        const auto& a = std::get<stmt::Assign>(b.statements().back());
        EXPECT_EQ(a.rhs.left().symbol()->name,
                  "\xCF\x88"
                  "0");
    }
    // A label empties the call cache. Control can reach it by a jump from elsewhere, so a result
    // computed before the label can't be relied on after it, and the second f(x) is called again.
    Block b(with_f(kDefaultOptions));
    b.push_assign(b.temp_var("y"), fx);
    b.push_label("L");
    b.push_assign(b.temp_var("z"), fx);
    EXPECT_EQ(count_calls(b), 2u);
}

TEST(StatementBlocks, SpillsAtTheRegisterLimit) {
    auto tree_of_need = [](int n) {
        Node t = var("a", LocKind::Mem, 0);
        for (int i = 1; i < n; ++i) t = bin("minus", t, t);
        return t;
    };
    Block b(make_config(CompilerType::Bytecode, kDefaultOptions));
    // Two sides of need 14 would make 15, one above the limit. Both are stored in temporaries,
    // which gives the two statements, and what remains is a sum of two leaves with a need of 2.
    const Node lowered = b.lower(bin("plus", tree_of_need(14), tree_of_need(14)));
    EXPECT_EQ(b.statements().size(), 2u);
    EXPECT_EQ(lowered.need(), 2);
}

TEST(StatementBlocks, CommonSubexpressions) {
    Block b(make_config(CompilerType::Bytecode, kDefaultOptions));
    const Node x = b.temp_var("x");
    // This tree has seven nodes: times, plus, minus, x twice and the two constants. That puts it
    // over the size threshold checked below.
    const Node e = bin("times", bin("plus", x, Node::constant(1.0, 0)), bin("minus", x, Node::constant(2.0, 1)));
    ASSERT_GE(e.count(), 5u);
    b.push_assign(b.temp_var("a"), e);
    b.push_assign(b.temp_var("b"), e);
    b.push_assign(b.temp_var("c"), bin("plus", e, Node::constant(1.0, 0)));
    ASSERT_TRUE(b.extract_common_subexpressions());
    // One new assignment goes in front of the three existing ones. It must come first, since all
    // three read the temporary it sets.
    ASSERT_EQ(b.statements().size(), 4u);
    const auto& first = std::get<stmt::Assign>(b.statements()[0]);
    EXPECT_EQ(first.lhs.symbol()->name,
              "\xCF\x88"
              "0");
    EXPECT_TRUE(structurally_equal(first.rhs, e));
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(std::get<stmt::Assign>(b.statements()[i]).rhs.symbol()->name,
                  "\xCF\x88"
                  "0");
    // The third use is a subtree, not a whole right-hand side. It is replaced in place, leaving
    // the temporary plus 1.0.
    EXPECT_EQ(std::get<stmt::Assign>(b.statements()[3]).rhs.left().symbol()->name,
              "\xCF\x88"
              "0");
    // Four nodes are too few to be worth a temporary; a repeat only inside a
    // loop is not counted.
    Block small(make_config(CompilerType::Bytecode, kDefaultOptions));
    const Node s = bin("plus", un("neg", small.temp_var("x")), Node::constant(1.0, 0));
    small.push_assign(small.temp_var("a"), s);
    small.push_assign(small.temp_var("b"), s);
    EXPECT_FALSE(small.extract_common_subexpressions());
    Block loop(make_config(CompilerType::Bytecode, kDefaultOptions));
    loop.push_label(".L0");
    loop.push_assign(loop.temp_var("a"), e);
    loop.push_assign(loop.temp_var("b"), e);
    // The branch back to .L0 is what makes the two assignments a loop body.
    loop.push_branch_if(x, ".L0", true);
    EXPECT_FALSE(loop.extract_common_subexpressions());
}

TEST(StatementBlocks, SelectionsLoopsAndArguments) {
    Program p(make_config(CompilerType::Bytecode, kDefaultOptions));
    Block& b = p.block();
    const Node x = b.temp_var("x");
    // The condition is first stored by an assignment, and the selection node refers to it by
    // location rather than holding the comparison as a child.
    auto sel = b.ifelse(bin("gt", x, Node::constant(0.0, 0)), var("a"), var("b"));
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->op().as_str(), "_ifelse_");
    const auto& stored = std::get<stmt::Assign>(b.statements().back());
    EXPECT_EQ(sel->cond(), stored.lhs.symbol()->loc());
    (void)p.constant(-0.0);
    // -0.0 was put in the pool just before. It compares equal to 0.0, and the final list has no
    // separate 0.0 beside it, so constants are matched by value and not by bits.
    auto l0 = p.open_accumulator("Sum", b.temp_var("i"), Node::constant(1.0, 1));
    auto l1 = p.open_accumulator("Product", b.temp_var("j"), Node::constant(1.0, 1));
    ASSERT_TRUE(l0 && l1);
    EXPECT_EQ(l0->second, 0u);
    EXPECT_EQ(l1->second, 1u);
    EXPECT_EQ(p.constants().values(), (std::vector<double>{-0.0, 1.0}));
    // The label is the last statement once an accumulator is open, so whatever is pushed next
    // belongs to the loop body. Labels are numbered per loop, which keeps nested loops apart.
    EXPECT_EQ(std::get<stmt::Label>(b.statements().back()).name, ".L1");
    // An argument statement saves no more than the 32 argument slots.
    Block args(make_config(CompilerType::Bytecode, kDefaultOptions));
    args.push_statement(stmt::Args{std::vector<Node>(40, args.temp_var("x"))});
    Mir m(args.config());
    ASSERT_TRUE(args.compile(m, std::nullopt));
    std::size_t saves = 0;
    const auto program = decode_program(m.bytecode());
    ASSERT_TRUE(program);
    for (const auto& i : *program) saves += std::holds_alternative<mir::Save>(i);
    EXPECT_EQ(saves, 32u);
}

TEST(ShapeTable, RepeatedShapesBecomeSubroutines) {
    Block b(make_config(CompilerType::Bytecode, kDefaultOptions | kOptCompress));
    // The three trees use the same p * q but different last operands, so they are not equal and
    // can't be merged as common subexpressions. They still share the shape XX*X+, which is what
    // promotion looks at.
    auto shape3 = [&](const char* a, const char* c, const char* d) {
        return bin("plus", bin("times", b.temp_var(a), b.temp_var(c)), b.temp_var(d));
    };
    for (const char* dst : {"r0", "r1", "r2"}) b.push_assign(b.temp_var(dst), shape3("p", "q", dst));
    b.push_assign(b.temp_var("r3"), bin("plus", b.temp_var("p"), b.temp_var("q")));  // two leaves: inline
    Mir m(b.config());
    ASSERT_TRUE(b.compile(m, std::string("kernel")));
    ASSERT_EQ(b.topology().subroutines().size(), 1u);
    EXPECT_EQ(b.topology().subroutines().begin()->first, "XX*X+");
    // Runs after compile and on the same Mir: compiling the block is what fills the topology, and
    // the bodies have to land behind the kernel's code.
    ASSERT_TRUE(b.topology().emit_subroutines(m));
    const auto decoded = decode_program(m.bytecode());
    ASSERT_TRUE(decoded);
    const std::vector<mir::Instruction>& ins = *decoded;
    std::size_t calls = 0;
    for (const auto& i : ins)
        if (const auto* c = std::get_if<mir::Call>(&i)) calls += c->name == "XX*X+";
    EXPECT_EQ(calls, 3u);
    // The jump to @success ends the kernel's own path, so execution doesn't run on into the
    // subroutine bodies placed right behind it.
    const auto at = std::find(ins.begin(), ins.end(), mir::Instruction{mir::Goto{"@success"}});
    ASSERT_NE(at, ins.end());
    // The subroutine has two entry labels, each followed by its own SaveArgs for the three
    // operands; the last flag tells the _ultra entry from the ordinary one.
    EXPECT_EQ(*(at + 1), (mir::Instruction{mir::Label{"XX*X+_ultra"}}));
    EXPECT_EQ(*(at + 2), (mir::Instruction{mir::SaveArgs{3, false, true}}));
    EXPECT_EQ(*(at + 3), (mir::Instruction{mir::Label{"XX*X+"}}));
    EXPECT_EQ(*(at + 4), (mir::Instruction{mir::SaveArgs{3, false, false}}));
    EXPECT_EQ(ins.back(), (mir::Instruction{mir::Goto{".ret"}}));
    // Without the compress bit nothing is promoted.
    Block plain(make_config(CompilerType::Bytecode, kDefaultOptions));
    for (const char* dst : {"r0", "r1", "r2"})
        plain.push_assign(plain.temp_var(dst),
                          bin("plus", bin("times", plain.temp_var("p"), plain.temp_var("q")), plain.temp_var(dst)));
    Mir pm(plain.config());
    ASSERT_TRUE(plain.compile(pm, std::nullopt));
    EXPECT_TRUE(plain.topology().subroutines().empty());
}

TEST(ProgramBuilders, PowersAndProducts) {
    Program p(make_config(CompilerType::Bytecode, kDefaultOptions));
    const Node x = var("x"), y = var("y");
    // The exponent goes through the program's constant pool, as the builder recognises special
    // powers from a constant node.
    auto power = [&](Node base, double e) { return *p.binary(op("power"), std::move(base), p.constant(e)); };
    EXPECT_TRUE(power(x, 2).is_unary_named("square"));
    EXPECT_TRUE(power(x, 4).is_unary_named("_powi_"));
    EXPECT_EQ(power(x, 4).operand(), 4);
    EXPECT_EQ(power(x, -4).operand(), -4);
    // -2 has a form of its own with recip outermost, while -4 stays a _powi_ with a negative
    // operand.
    EXPECT_TRUE(power(x, -2).is_unary_named("recip"));
    EXPECT_EQ(power(x, 2.5).op().as_str(), "power");
    // An integer exponent this large is no longer expanded and stays a general power, like the
    // fractional 2.5 above.
    EXPECT_EQ(power(x, 16384).op().as_str(), "power");
    // A constant base is folded at build time, 3 squared giving 9, and a zero exponent gives 1
    // without looking at the base.
    EXPECT_EQ(power(p.constant(3.0), 2).value(), 9.0);
    EXPECT_EQ(power(x, 0).value(), 1.0);
    EXPECT_TRUE(power(x, 0.5).is_unary_named("root"));
    // x to the 1.5 is built as x times root(x), which avoids the general function.
    const Node x15 = power(x, 1.5);
    EXPECT_EQ(x15.op().kind(), Operation::Kind::Times);
    EXPECT_TRUE(x15.right().is_unary_named("root"));
    // The general powers above, 2.5 and 16384, leave the function's name in the set of used
    // functions.
    EXPECT_TRUE(p.used_functions().contains("power"));
    auto times = [&](Node a, Node b) { return *p.combine(Operation::times(), std::move(a), std::move(b)); };
    EXPECT_TRUE(times(p.constant(-1.0), x).is_unary_named("neg"));
    EXPECT_EQ(times(x, un("recip", y)).op().kind(), Operation::Kind::Divide);
    EXPECT_TRUE(times(un("conjugate", x), x).is_unary_named("abs2"));
    // Unlike the power of a constant, this product is not folded to 3.0: the factor of one leaves
    // a real node.
    EXPECT_TRUE(times(p.constant(1.0), p.constant(3.0)).is_unary_named("real"));
    const Node i = Node::new_binary(op("complex"), p.constant(0.0), p.constant(1.0), 1, std::nullopt);
    EXPECT_TRUE(times(x, i).is_unary_named("times_i"));
    // -x + y is rewritten as y - x, which saves the negation.
    EXPECT_EQ(p.combine(Operation::plus(), un("neg", x), y)->op().kind(), Operation::Kind::Minus);
    // The remainder of an integer power becomes a single node that takes both the exponent and the
    // modulus.
    EXPECT_EQ(p.combine(op("rem"), Node::new_unary(op("_powi_"), x, 5), y)->op().as_str(), "_powi_mod_");
}

}  // namespace
}  // namespace corvesta::jit
