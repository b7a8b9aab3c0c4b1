// Expression models end to end: the JSON reader, the program builder and the
// compile driver down to the byte-code interpreter, against Python's own
// evaluation of the same equations (model_reference.inc, written by
// tests/support/jit/generate_model_reference.py).

#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jit/compiler/cell_model.hpp"
#include "jit/defuns.hpp"
#include "jit/compiler/program.hpp"
#include "tests/jit/reference_cases.hpp"

namespace corvesta::jit {
namespace {

using testing::expect_close;

// Takes JSON text through the reader, the program builder and the compile driver. CORVESTA_TRY
// returns at the first stage that fails, so the caller gets that stage's error in the same Result
// and cannot tell from its type which stage refused.
Result<Application> compile_model(std::string_view json, const Config& config) {
    const CellModel model = CORVESTA_TRY(read_cell_model(json));
    Program program = CORVESTA_TRY(Program::from_cell_model(model, config));
    return Application::from_program(program, {});
}

TEST(ExpressionModels, CompiledModelsGiveThePythonValues) {
    // Each model is compiled anew under each configuration, so all of them are measured against
    // the same reference values.
    for (const auto& [config_name, config] : testing::reference_configs()) {
        for (const testing::ModelCase& c : testing::kModelCases) {
            SCOPED_TRACE(fmt::format("{} under {}", c.name, config_name));
            auto app = compile_model(c.json, config);
            ASSERT_TRUE(app) << app.error().message;
            ASSERT_EQ(app->states().size(), c.states.size());
            // The application holds one word more than the model has params. The copy below fills
            // only the model's own and leaves the last word as the application set it.
            ASSERT_EQ(app->params().size(), c.params.size() + 1);
            ASSERT_EQ(app->observables().size(), c.obs.size());
            ASSERT_EQ(app->derivatives().size(), c.diffs.size());
            // The values are written through states() and params() straight into the application,
            // so they have to be in place before run() is called.
            std::copy(c.states.begin(), c.states.end(), app->states().begin());
            std::copy(c.params.begin(), c.params.end(), app->params().begin());
            // The message is evaluated only on failure, and it calls run() a second time to get
            // the error text.
            ASSERT_TRUE(app->run()) << app->run().error().message;
            for (std::size_t i = 0; i < c.obs.size(); ++i)
                expect_close(app->observables()[i], c.obs[i], fmt::format("obs {}", i));
            for (std::size_t i = 0; i < c.diffs.size(); ++i)
                expect_close(app->derivatives()[i], c.diffs[i], fmt::format("derivative {}", i));
        }
    }
}

// The array forms of the model, its variables, equations and expressions
// read as the same model as the object forms.
TEST(ExpressionModels, ArrayFormsReadLikeObjectForms) {
    // The object form also checks tolerance: an unknown key is ignored, the top-level keys come in
    // another order than in the array form, type may follow the other fields, and the constant is
    // written as an integer.
    const std::string object_form = R"({"comment": 1, "obs": [{"rhs": {"args": [{"name": "x", "type": "Var"},
        {"type": "Const", "val": 2}], "op": "times", "type": "Tree"}, "lhs": {"type": "Var", "name": "y"}}],
        "odes": [], "algs": [], "states": [{"name": "x"}], "params": [], "iv": {"name": "t"}})";
    // Position replaces the keys: independent variable, params, states, algs, odes, obs. An
    // expression starts with its variant, given by name or by index; counted from zero in Tree,
    // Const, Var the 2 means Var, so [2, "x"] is the variable x.
    const std::string array_form =
        R"([["t"], [], [["x"]], [], [], [[["Var", "y"], ["Tree", "times", [[2, "x"], ["Const", 2.0]]]]]])";
    for (const std::string& text : {object_form, array_form}) {
        SCOPED_TRACE(text);
        auto app = compile_model(text, testing::make_config(CompilerType::Bytecode, kDefaultOptions));
        ASSERT_TRUE(app) << app.error().message;
        app->states()[0] = 1.25;
        ASSERT_TRUE(app->run());
        // 1.25 and 2 are exact in binary and so is their product, which allows an exact
        // comparison.
        EXPECT_EQ(app->observables()[0], 2.5);
    }
}

TEST(ExpressionModels, ReaderRefusals) {
    const std::string var_x = R"({"type": "Var", "name": "x"})";
    // Wraps one observable in a model that is otherwise complete, so the refusal can only come
    // from the text put in.
    auto doc = [](const std::string& obs) {
        return R"({"iv": {"name": "t"}, "params": [], "states": [{"name": "x"}], "algs": [], "odes": [], "obs": [)" +
               obs + "]}";
    };
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {R"("model")", "invalid type: string \"model\", expected struct CellModel at line 1 column 7"},
        {R"({"iv": {"name": "t"}, "params": [], "states": [], "odes": [], "obs": []})", "missing field `algs`"},
        {R"({"iv": {"name": "t"}, "iv": {"name": "t"}})", "duplicate field `iv`"},
        {R"([["t"], [], []])", "invalid length 3, expected struct CellModel with 6 elements"},
        {doc(R"({"lhs": {"type": "tree"}, "rhs": )" + var_x + "}"),
         "unknown variant `tree`, expected one of `Tree`, `Const`, `Var`, `Special`, `Label`, `Branch`, `BranchIf`"},
        {doc(R"({"lhs": {"type": 3}, "rhs": )" + var_x + "}"),
         "invalid type: integer `3`, expected variant identifier"},
        {doc(R"({"lhs": {"name": "y"}, "rhs": )" + var_x + "}"), "missing field `type`"},
        {doc(R"({"lhs": {"type": "Var", "name": "y"}, "rhs": {"type": "Tree", "op": "neg", "args": [{"type": 9}]}})"),
         "invalid value: integer `9`, expected variant index 0 <= i < 7"},
        {doc(R"({"lhs": {"type": "Special"}, "rhs": {"type": "Label", "id": -1}})"),
         "invalid value: integer `-1`, expected usize"},
        {doc(R"({"lhs": {"type": "Special"}, "rhs": {"type": "Label", "id": 1.0}})"),
         "invalid type: floating point `1.0`, expected usize"},
        {doc(R"({"lhs": ["Tree", "neg"], "rhs": )" + var_x + "}"),
         "invalid length 1, expected struct variant Expr::Tree with 2 elements"},
        {doc(R"({"lhs": {"type": "Var", "name": "y"}, "rhs": )" + var_x + "}") + " x", "trailing characters"},
        {doc(R"({"lhs": {"type": "Var", "name": "y", "name": "z"}, "rhs": )" + var_x + "}"), "duplicate field `name`"},
        {doc(R"({"lhs": {"type": "Var", "name": "y"}, "rhs": {"type": "Var", "type": "Var", "name": "x"}})"),
         "duplicate field `type`"},
        {doc(R"({"lhs": {"type": "Var", "name": "y"}, "rhs": {"type": "Tree", "op": "neg"}})"),
         "missing field `args` at line 1 column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = read_cell_model(c.text);
        ASSERT_FALSE(m);
        // Only the start of the message is compared, so a case may leave out the position that
        // follows.
        EXPECT_TRUE(m.error().message.starts_with(c.message)) << m.error().message;
    }
    // A deep tree is refused by the nesting budget, not by the stack.
    std::string deep = R"({"type": "Var", "name": "x"})";
    // Each round adds an object and an array around the last expression, so 200 rounds nest about
    // 400 levels deep.
    for (int i = 0; i < 200; ++i) deep = R"({"type": "Tree", "op": "neg", "args": [)" + deep + "]}";
    auto m = read_cell_model(doc(R"({"lhs": {"type": "Var", "name": "y"}, "rhs": )" + deep + "}"));
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message.starts_with("recursion limit exceeded")) << m.error().message;
}

TEST(ExpressionModels, ProgramBuilderRefusals) {
    // Declares one param k and one state x and leaves the equations to the case, so any other name
    // on a right-hand side is unknown.
    auto doc = [](const std::string& odes, const std::string& obs) {
        return R"({"iv": {"name": "t"}, "params": [{"name": "k"}], "states": [{"name": "x"}], "algs": [], "odes": [)" +
               odes + R"(], "obs": [)" + obs + "]}";
    };
    const std::string x = R"({"type": "Var", "name": "x"})";
    struct Case {
        std::string text;
        std::string message;
    };
    // The left side of an ode must be a Differential of a variable: a bare x and the Differential
    // of a constant get the same refusal. An operator is also refused for a wrong number of
    // arguments, as pow with three and Sum with three in place of four.
    const Case cases[] = {
        {doc("", R"({"lhs": {"type": "Const", "val": 1}, "rhs": )" + x + "}"), "lhs var not found"},
        {doc(R"({"lhs": )" + x + R"(, "rhs": )" + x + "}", ""), "lhs diff var not found"},
        {doc(R"({"lhs": {"type": "Tree", "op": "Differential", "args": [{"type": "Const", "val": 1}]}, "rhs": )" + x +
                 "}",
             ""),
         "lhs diff var not found"},
        {doc("", R"({"lhs": {"type": "Var", "name": "y"}, "rhs": {"type": "Var", "name": "q"}})"),
         "variable q not found"},
        {doc("", R"({"lhs": {"type": "Var", "name": "y"}, "rhs": {"type": "Tree", "op": "pow", "args": [)" + x + "," +
                     x + "," + x + "]}}"),
         "missing poly op: pow"},
        {doc("", R"({"lhs": {"type": "Special"}, "rhs": )" + x + "}"), "Special expressions are Label and IfElse"},
        {doc("", R"({"lhs": {"type": "Var", "name": "y"}, "rhs": {"type": "Tree", "op": "Sum", "args": [)" + x + "," +
                     x + "," + x + "]}}"),
         "Sum needs a body, an index variable, a first and a last index value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Reading and building are called separately here. The text has to pass the reader first,
        // which shows that the refusal comes from the builder.
        auto m = read_cell_model(c.text);
        ASSERT_TRUE(m) << m.error().message;
        auto p = Program::from_cell_model(*m, Config{});
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message, c.message);
    }
}

// Symbols and counts: kind-1 slots go to states, new observables, then
// derivatives; a complex program takes two slots per value.
TEST(ExpressionModels, SymbolLayoutAndCounts) {
    // The names overlap on purpose: x is declared as a state twice, y is both a state and an
    // observable, and __h gets a stack slot.
    const std::string text = R"({"iv": {"name": "t"}, "params": [{"name": "k"}, {"name": "m"}],
        "states": [{"name": "x"}, {"name": "y"}, {"name": "x"}], "algs": [],
        "odes": [{"lhs": {"type": "Tree", "op": "Differential", "args": [{"type": "Var", "name": "x"}]},
                  "rhs": {"type": "Var", "name": "k"}}],
        "obs": [{"lhs": {"type": "Var", "name": "z"}, "rhs": {"type": "Var", "name": "x"}},
                {"lhs": {"type": "Var", "name": "y"}, "rhs": {"type": "Var", "name": "x"}},
                {"lhs": {"type": "Var", "name": "__h"}, "rhs": {"type": "Var", "name": "x"}}]})";
    for (const bool complex : {false, true}) {
        SCOPED_TRACE(complex ? "complex" : "real");
        Config c;
        if (complex) c.options |= kOptComplex;
        auto p = Program::from_cell_model(*read_cell_model(text), c);
        ASSERT_TRUE(p) << p.error().message;
        // The factor between value numbers and word numbers. With it one set of expectations
        // serves both kinds of program: z is value 2, so its index is 2 in a real program and 4 in
        // a complex one.
        const std::uint32_t s = complex ? 2 : 1;
        const SymbolTable& t = p->block().symbols();
        // The second declaration of x takes no slot of its own, so y follows at 1, z at 2 and the
        // derivative at 3.
        EXPECT_EQ(t.find_symbol("x")->index, 0u);
        EXPECT_EQ(t.find_symbol("y")->index, 1 * s);
        EXPECT_EQ(t.find_symbol("z")->index, 2 * s);
        // The two escaped bytes are the UTF-8 form of δ, the prefix that the derivative of x is
        // stored under. The x after them is no hexadecimal digit, so it does not extend the
        // escape.
        EXPECT_EQ(t.find_symbol("\xCE\xB4x")->index, 3 * s);
        // Params are numbered from zero in a space of their own, so m shares its index with the
        // state y.
        EXPECT_EQ(t.find_symbol("m")->index, 1 * s);
        EXPECT_EQ(t.find_symbol("__h")->kind, LocKind::Stack);
        // The count follows the declarations, the repeated x included. Of the three observables
        // only z is counted, because y already has a state's slot and __h lives on the stack.
        EXPECT_EQ(p->counts.states, 3 * s);
        EXPECT_EQ(p->counts.params, 2 * s);
        EXPECT_EQ(p->counts.obs, 1 * s);
        EXPECT_EQ(p->counts.diffs, 1 * s);
    }
}

// The call cache keys a two-argument call by hash(a) XOR (hash(b) + 1),
// under which f(a, b) and f(b, a) collide whenever both hashes are even.
// Only the arguments themselves may decide that two calls are one.
double minus_twice(double a, double b) { return a - 2.0 * b; }

TEST(ExpressionModels, CallsWithCollidingKeysStayApart) {
    // Two variable names whose hashes are even.
    std::vector<std::string> names;
    // The names are searched for at run time because hash values differ between library
    // implementations. Two even hashes collide since adding 1 to an even number only sets its
    // lowest bit: for 4 and 6 the keys are 4 XOR 7 = 3 and 6 XOR 5 = 3.
    for (int i = 0; names.size() < 2; ++i) {
        const std::string n = fmt::format("v{}", i);
        if ((Node::var(std::make_shared<Symbol>(Symbol{n, LocKind::Param, 0})).hash_value() & 1) == 0)
            names.push_back(n);
    }
    auto set = std::make_shared<Defuns>();
    // The function is registered by its address, with 2 as its number of arguments. The set has to
    // be attached to the configuration before the model is compiled, since the model calls f by
    // name.
    ASSERT_TRUE(set->add_func("f", reinterpret_cast<std::uintptr_t>(&minus_twice), 2));
    Config config = testing::make_config(CompilerType::Bytecode, kDefaultOptions);
    ASSERT_TRUE(config.set_defuns(set));
    const std::string a = names[0], b = names[1];
    // Computes z = f(a, b) - f(b, a). The doubled braces are literal ones for fmt, and {0} and {1}
    // are the two names found above.
    const std::string text = fmt::format(
        R"({{"iv": {{"name": "t"}}, "params": [{{"name": "{0}"}}, {{"name": "{1}"}}], "states": [], "algs": [], "odes": [],
            "obs": [{{"lhs": {{"type": "Var", "name": "z"}}, "rhs": {{"type": "Tree", "op": "minus", "args": [
              {{"type": "Tree", "op": "f", "args": [{{"type": "Var", "name": "{0}"}}, {{"type": "Var", "name": "{1}"}}]}},
              {{"type": "Tree", "op": "f", "args": [{{"type": "Var", "name": "{1}"}}, {{"type": "Var", "name": "{0}"}}]}}]}}}}]}})",
        a, b);
    auto app = compile_model(text, config);
    ASSERT_TRUE(app) << app.error().message;
    app->params()[0] = 5.0;
    app->params()[1] = 1.5;
    ASSERT_TRUE(app->run()) << app->run().error().message;
    // f(5, 1.5) is 2 and f(1.5, 5) is -8.5, so z is 10.5. Had the cache taken the two calls for
    // one, the difference would be 0.
    EXPECT_EQ(app->observables()[0], (5.0 - 3.0) - (1.5 - 10.0));
}

// Complex programs are lowered to real register pairs: every model run on
// real values held as complex ones (zero imaginary parts) gives the real
// program's values, with imaginary parts of zero.
TEST(ExpressionModels, ComplexProgramsGiveTheRealValuesOnRealInputs) {
    const Config config = testing::make_config(CompilerType::Bytecode, kDefaultOptions | kOptComplex);
    // Counts the models that really ran, because the loop may skip some; the check at the end
    // fails if it skipped them all.
    int ran = 0;
    for (const testing::ModelCase& c : testing::kModelCases) {
        SCOPED_TRACE(c.name);
        auto app = compile_model(c.json, config);
        if (!app) {
            // A model may call a real function that has no complex form.
            EXPECT_NE(app.error().message.find("is not found"), std::string::npos) << app.error().message;
            continue;
        }
        // Each value takes two words, the real part at 2 * i and the imaginary part at 2 * i + 1.
        // The extra word behind the params is still a single one and not a pair.
        ASSERT_EQ(app->states().size(), 2 * c.states.size());
        ASSERT_EQ(app->params().size(), 2 * c.params.size() + 1);
        for (std::size_t i = 0; i < c.states.size(); ++i)
            app->states()[2 * i] = c.states[i], app->states()[2 * i + 1] = 0.0;
        for (std::size_t i = 0; i < c.params.size(); ++i)
            app->params()[2 * i] = c.params[i], app->params()[2 * i + 1] = 0.0;
        const Status run = app->run();
        ASSERT_TRUE(run) << run.error().message;
        ++ran;
        for (std::size_t i = 0; i < c.obs.size(); ++i) {
            expect_close(app->observables()[2 * i], c.obs[i], fmt::format("obs {}", i));
            // Rounding may leave a small imaginary part. The tolerance scales with the value above
            // 1 and is fixed below it: 1e-10 for an observable of 1000, but 1e-13 for one of 0.01.
            EXPECT_NEAR(app->observables()[2 * i + 1], 0.0, 1e-13 * std::max(1.0, std::fabs(c.obs[i]))) << i;
        }
        for (std::size_t i = 0; i < c.diffs.size(); ++i)
            expect_close(app->derivatives()[2 * i], c.diffs[i], fmt::format("derivative {}", i));
    }
    EXPECT_GT(ran, 0);
}

// Mutated model documents are read and compiled without reading out of
// bounds: every outcome is an application or an error.
TEST(ExpressionModels, MutatedModelsFailCleanly) {
    // With a fixed seed the same mutated texts come up in each run, so a crash can be reproduced.
    std::mt19937_64 rng(25);
    // JSON punctuation, digits and letters from the model keys and variant names, so that many
    // edits stay close to valid JSON and get past the first characters of the reader.
    const std::string alphabet = "{}[]:,\"0123456789-.eTVCSLBtypeargsnm ";
    for (const testing::ModelCase& c : testing::kModelCases) {
        const std::string base = c.json;
        for (int round = 0; round < 60; ++round) {
            std::string text = base;
            // The bound is drawn again each time the condition is tested, so a round makes at
            // least one and at most three edits.
            for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
                // The modulo needs a text that is not empty, which the refill at the end of the
                // loop body keeps true for the next edit.
                const std::size_t at = rng() % text.size();
                if (rng() % 2 == 0) text[at] = alphabet[rng() % alphabet.size()];
                else text.erase(at, 1 + rng() % 6);
                if (text.empty()) text = "{";
            }
            auto app = compile_model(text, testing::make_config(CompilerType::Bytecode, kDefaultOptions));
            // Nothing is asserted about the outcome, and an error from run() is as acceptable as a
            // result. The test fails only if reading, compiling or running crashes or is stopped
            // by a memory checker.
            if (app) (void)app->run();
        }
    }
}

}  // namespace
}  // namespace corvesta::jit
