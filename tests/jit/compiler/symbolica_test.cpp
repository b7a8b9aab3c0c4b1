// Symbolica instruction programs: the JSON and listing readers, the written
// forms of the instruction dump, and both front ends (the Composer and the
// model compiler) against a naive interpreter of the instruction list, on
// random programs and on the e+ e- -> mu+ mu- vertex kernels
// (model_reference.inc, written by tests/support/jit/generate_model_reference.py).

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jit/defuns.hpp"
#include "jit/compiler/symbolica.hpp"
#include "tests/jit/reference_cases.hpp"

namespace corvesta::jit {
namespace {

// --- a naive interpreter of instruction lists --------------------------------------

// Runs the instructions one by one over a map of slots, the way the
// instruction list reads: a conditional jump when the condition is zero, a
// join picking its first value when the condition is not.
Result<std::vector<double>> run_naive(const SymbolicaModel& m, const std::vector<double>& params, std::size_t outputs) {
    // Slots are keyed by kind and index together, so temp 0 and out 0 are separate entries. A slot
    // has no entry until an instruction on the path taken writes it, which is how a read of a
    // skipped value is noticed.
    std::map<std::pair<SlotKind, std::uint64_t>, double> slots;
    // Parameters and constants come straight from their arrays, and of a constant the real part
    // alone is used. Any other slot must have been written already.
    auto get = [&](const Slot& s) -> Result<double> {
        if (s.kind == SlotKind::Param) return params.at(s.index);
        if (s.kind == SlotKind::Const) return m.constants.at(s.index).value().first;
        const auto it = slots.find({s.kind, s.index});
        // An error rather than a default value: the forward-jump test relies on it to drop
        // programs that read something their path skipped.
        if (it == slots.end()) return fail_internal(fmt::format("{} read before written", debug_form(s)));
        return it->second;
    };
    // Label number to instruction index, collected before the run because jumps go forward to
    // labels not yet reached.
    std::map<std::uint64_t, std::size_t> labels;
    for (std::size_t i = 0; i < m.instructions.size(); ++i)
        if (const auto* l = std::get_if<sym::Label>(&m.instructions[i])) labels[l->label] = i;
    // Names carry the symbolica_ prefix, which the listing reader adds to a plain 'sin'. An
    // unknown name gives NaN, and expect_same then demands NaN from the front end as well.
    auto function = [](std::string_view name, double a) {
        if (name == "symbolica_sqrt") return std::sqrt(a);
        if (name == "symbolica_exp") return std::exp(a);
        if (name == "symbolica_sin") return std::sin(a);
        return std::nan("");
    };
    // A jump sets pc to the index of the label, and the loop's own increment then steps past it.
    // Labels match no branch below and so do nothing. There is no step limit: the programs must
    // jump forward or otherwise end.
    for (std::size_t pc = 0; pc < m.instructions.size(); ++pc) {
        const SymbolicaInstruction& ins = m.instructions[pc];
        if (const auto* a = std::get_if<sym::Add>(&ins)) {
            // The first operand seeds the sum, so an operand list must not be empty. Adding runs
            // strictly left to right, the order against which the front ends' rounding is
            // measured.
            double v = CORVESTA_TRY(get(a->args[0]));
            for (std::size_t i = 1; i < a->args.size(); ++i) v += CORVESTA_TRY(get(a->args[i]));
            slots[{a->dst.kind, a->dst.index}] = v;
        } else if (const auto* mu = std::get_if<sym::Mul>(&ins)) {
            double v = CORVESTA_TRY(get(mu->args[0]));
            for (std::size_t i = 1; i < mu->args.size(); ++i) v *= CORVESTA_TRY(get(mu->args[i]));
            slots[{mu->dst.kind, mu->dst.index}] = v;
        } else if (const auto* p = std::get_if<sym::Pow>(&ins)) {
            slots[{p->dst.kind, p->dst.index}] = std::pow(CORVESTA_TRY(get(p->base)), static_cast<double>(p->exponent));
        } else if (const auto* pf = std::get_if<sym::Powf>(&ins)) {
            slots[{pf->dst.kind, pf->dst.index}] =
                std::pow(CORVESTA_TRY(get(pf->base)), CORVESTA_TRY(get(pf->exponent)));
        } else if (const auto* f = std::get_if<sym::Fun>(&ins)) {
            // Functions are evaluated on their first argument alone, so programs meant for this
            // interpreter call functions of one argument.
            slots[{f->dst.kind, f->dst.index}] = function(f->name, CORVESTA_TRY(get(f->args[0])));
        } else if (const auto* s = std::get_if<sym::Assign>(&ins)) {
            slots[{s->dst.kind, s->dst.index}] = CORVESTA_TRY(get(s->src));
        } else if (const auto* c = std::get_if<sym::IfElse>(&ins)) {
            // The jump is taken on zero and the nonzero arm follows directly. A NaN condition does
            // not equal zero and falls through, in step with the join below, which then picks
            // if_nonzero.
            if (CORVESTA_TRY(get(c->cond)) == 0.0) pc = labels.at(c->label);
        } else if (const auto* g = std::get_if<sym::Goto>(&ins)) {
            pc = labels.at(g->label);
        } else if (const auto* j = std::get_if<sym::Join>(&ins)) {
            // The value not chosen is never read. The arm that was jumped over left its slot
            // unwritten, and reading both would turn every ordinary conditional into an error.
            const bool nonzero = CORVESTA_TRY(get(j->cond)) != 0.0;
            slots[{j->dst.kind, j->dst.index}] = CORVESTA_TRY(get(nonzero ? j->if_nonzero : j->if_zero));
        }
    }
    // Outputs are read through get too, so a program that leaves one of the requested outputs
    // unwritten fails here instead of returning a short or zero-filled result.
    std::vector<double> out;
    for (std::size_t k = 0; k < outputs; ++k) out.push_back(CORVESTA_TRY(get(Slot::out(k))));
    return out;
}

// --- random instruction programs ----------------------------------------------------

// Programs over positive values (so that the model compiler's reassociated
// sums agree with the naive order to a few units in the last place), with
// branch regions that end in a join, as Symbolica writes conditionals.
class RandomProgram {
public:
    // The seed fixes the whole program, so the seed in a failure trace is enough to build it
    // again. The distributions used by pick are not specified bit for bit, so another standard
    // library may draw a different program from it.
    explicit RandomProgram(std::uint64_t seed) : rng_(seed) {}

    // Every slot in avail has been written on every path that reaches the current point, and the
    // interpreter can therefore run each program built here without an unwritten read. Code that
    // adds a statement must keep that rule.
    SymbolicaModel build(std::size_t params, std::size_t outputs) {
        SymbolicaModel m;
        for (const double c : {0.0, 0.5, 1.5, 2.0, 3.0}) m.constants.push_back(SymbolicaConstant::real(c));
        std::vector<Slot> avail;
        for (std::size_t i = 0; i < params; ++i) avail.push_back(Slot::param(i));
        // Starts at 1 to keep constant 0, the value zero, out of the operands: a zero base under a
        // negative power would give infinity. Zero enters through the conditions in branch alone.
        for (std::uint64_t c = 1; c < 5; ++c) avail.push_back(Slot::constant(c));
        const int statements = pick(10, 25);
        for (int s = 0; s < statements; ++s) {
            // About one statement in ten is a whole conditional region; the others are single
            // operations into a fresh temporary.
            if (pick(0, 9) == 0) {
                branch(m, avail);
            } else {
                const Slot t = fresh();
                // The operation is drawn before t joins avail. The other way round it could pick
                // its own destination as an operand and read it unwritten.
                m.instructions.push_back(operation(t, avail));
                avail.push_back(t);
            }
        }
        for (std::uint64_t o = 0; o < outputs; ++o) {
            // Output 1 is computed straight into its slot while the others are copies, so both
            // ways of writing an output get exercised.
            if (o == 1) m.instructions.push_back(operation(Slot::out(o), avail));
            else m.instructions.push_back(sym::Assign{Slot::out(o), temp_or_any(avail)});
        }
        return m;
    }

private:
    // Both ends are included: pick(0, 9) has ten outcomes, and an index into a container needs
    // size minus one as its upper end.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // Numbers are never handed out twice, so each temporary has a single instruction that writes
    // it.
    Slot fresh() { return Slot::temp(next_temp_++); }
    Slot any(const std::vector<Slot>& avail) {
        return avail[static_cast<std::size_t>(pick(0, static_cast<int>(avail.size()) - 1))];
    }
    // Four tries favour temporaries, which makes later statements build on earlier results. The
    // bound matters at the start of a program, when avail holds no temporary yet and an open-ended
    // search would never finish.
    Slot temp_or_any(const std::vector<Slot>& avail) {
        for (int tries = 0; tries < 4; ++tries) {
            const Slot s = any(avail);
            if (s.kind == SlotKind::Temp) return s;
        }
        return any(avail);
    }
    // Draws are independent, so the same slot may turn up more than once in one operand list.
    std::vector<Slot> several(const std::vector<Slot>& avail, int n) {
        std::vector<Slot> out;
        for (int i = 0; i < n; ++i) out.push_back(temp_or_any(avail));
        return out;
    }

    // Sums and products take two of the eight outcomes each, the other four kinds one each. Every
    // operation here maps positive operands to a positive result, apart from overflow and
    // underflow; a sine or a difference would break that and let sums cancel, which the tolerance
    // does not allow for.
    SymbolicaInstruction operation(const Slot& dst, const std::vector<Slot>& avail) {
        switch (pick(0, 7)) {
            case 0:
            case 1: return sym::Add{dst, several(avail, pick(1, 5)), static_cast<std::uint64_t>(pick(0, 2))};
            case 2:
            case 3: {
                std::vector<Slot> args = several(avail, pick(1, 3));
                // One product in four becomes a cube, and one in four of the rest a square. Both
                // reuse args[0], which exists because several was asked for at least one operand.
                if (pick(0, 3) == 0) args = {args[0], args[0], args[0]};  // a cube
                else if (pick(0, 3) == 0) args = {args[0], args[0]};     // a square
                return sym::Mul{dst, std::move(args), 0};
            }
            case 4: {
                // Seven entries, matching the index range 0 to 6 drawn below; a longer or shorter
                // list needs that range changed with it.
                static constexpr std::int64_t kExponents[] = {-2, -1, 2, 3, 4, 5, 7};
                return sym::Pow{dst, temp_or_any(avail), kExponents[pick(0, 6)], pick(0, 1) == 1};
            }
            case 5: return sym::Powf{dst, temp_or_any(avail), Slot::constant(pick(0, 1) == 0 ? 1 : 2), false};
            // Constants 1 and 2 hold 0.5 and 1.5, so the exponent is a half or three halves.
            case 6:
                // Both names must be known to the interpreter's function table, or the expected
                // value would be NaN.
                return sym::Fun{dst, pick(0, 1) == 0 ? "symbolica_sqrt" : "symbolica_exp", {temp_or_any(avail)}, true};
            default: return sym::Assign{dst, temp_or_any(avail)};
        }
    }

    // Emits the condition, a jump to l_else, the nonzero arm ending in a jump to l_end, the zero
    // arm, and a join after both. Just the join's result is added to avail, because it is the one
    // value written whichever arm ran.
    void branch(SymbolicaModel& m, std::vector<Slot>& avail) {
        const std::uint64_t l_else = next_label_++, l_end = next_label_++;
        const Slot c = fresh(), a = fresh(), b = fresh(), j = fresh();
        // Half the conditions copy constant 0, so the jump is taken. The others copy an available
        // value, which is positive unless it underflowed, so the first arm runs.
        m.instructions.push_back(sym::Assign{c, pick(0, 1) == 0 ? Slot::constant(0) : any(avail)});
        m.instructions.push_back(sym::IfElse{c, l_else});
        // A copy, so that a0 is visible to the second operation of this arm and to nothing else.
        // In avail itself it would be offered to the zero arm and to later statements, where it
        // may be unwritten.
        std::vector<Slot> inner = avail;
        const Slot a0 = fresh();
        m.instructions.push_back(operation(a0, inner));
        inner.push_back(a0);
        m.instructions.push_back(operation(a, inner));
        m.instructions.push_back(sym::Goto{l_end});
        m.instructions.push_back(sym::Label{l_else});
        // The zero arm draws from the outer avail, which holds nothing computed in the arm that
        // was jumped over.
        m.instructions.push_back(operation(b, avail));
        m.instructions.push_back(sym::Label{l_end});
        // The operand order is destination, condition, value for nonzero, value for zero: a comes
        // from the arm that falls through, b from the arm that is jumped to.
        m.instructions.push_back(sym::Join{j, c, a, b});
        avail.push_back(j);
    }

    std::mt19937_64 rng_;
    std::uint64_t next_temp_ = 0;
    std::uint64_t next_label_ = 0;
};

// Takes a model through translation, compilation and one run, and returns the outputs. The config
// decides which front end does the work, and extra is the declared parameter count.
Result<std::vector<double>> run_front_end(const SymbolicaModel& m, const Config& config,
                                          const std::vector<double>& params, std::uint64_t extra = 0) {
    InstructionTranslator t(config);
    CORVESTA_TRY(t.translate(m));
    // The count has to be set before compiling. A program that never reads its last parameter
    // could otherwise end up with fewer places than the caller has values.
    t.set_param_count(extra);
    Application app = CORVESTA_TRY(t.compile_and_dump());
    // Guards the copy below, which writes params.size() values whatever the room behind them.
    if (app.params().size() < params.size())
        return fail_internal(fmt::format("only {} parameters", app.params().size()));
    std::copy(params.begin(), params.end(), app.params().begin());
    CORVESTA_TRY(app.run());
    // Copied into a vector because the application, and its output buffer with it, ends with this
    // function.
    return std::vector<double>(app.observables().begin(), app.observables().end());
}

// The tolerance is relative above magnitude 1 and absolute below it: with 1e-12, a wanted 200 may
// be off by 2e-10 and a wanted 0.01 by 1e-12. A tolerance of zero asks for equality.
void expect_same(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // NaN and infinity are taken out first, since EXPECT_NEAR fails on both even when they
        // match: the difference of two equal infinities is NaN. An infinity must agree in sign as
        // well.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "output " << i;
        } else if (std::isinf(want[i])) {
            EXPECT_EQ(got[i], want[i]) << "output " << i;
        } else {
            EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::fabs(want[i]))) << "output " << i;
        }
    }
}

// A named configuration under which the same program must give the same values. The name goes into
// the failure trace.
struct Road {
    const char* name;
    Config config;
};

// kOptDirect sends a program through the composer; without it the model compiler handles it. A new
// entry here is picked up by every test that loops over the roads.
std::vector<Road> roads() {
    using testing::make_config;
    // Clears the level bits alone and leaves the other default options as they are.
    const std::uint32_t level0 = kDefaultOptions & ~kOptLevelMask;
    return {
        {"composer", make_config(CompilerType::Bytecode, kDefaultOptions | kOptDirect)},
        {"composer, locked at level 0", make_config(CompilerType::Bytecode, level0 | kOptDirect | kOptDebugLock)},
        {"model compiler", make_config(CompilerType::Bytecode, kDefaultOptions)},
        {"model compiler, native trees", make_config(CompilerType::Native, kDefaultOptions)},
        {"model compiler, level 0", make_config(CompilerType::Bytecode, level0)},
    };
}

// Each seed is checked twice over: the written dump must read back as an equal model, and each
// road must agree with the interpreter.
TEST(SymbolicaFrontEnds, RandomProgramsAgreeWithTheNaiveInterpreter) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        RandomProgram gen(seed);
        const SymbolicaModel m = gen.build(5, 3);
        // A second generator, so that the parameter values do not repeat the draws that shaped the
        // program. Values between 0.5 and 2.0 keep the operands positive.
        std::mt19937_64 rng(seed * 7919);
        std::vector<double> params;
        for (int i = 0; i < 5; ++i) params.push_back(std::uniform_real_distribution<double>(0.5, 2.0)(rng));
        auto want = run_naive(m, params, 3);
        ASSERT_TRUE(want) << want.error().message;
        // The written dump reads back as the same program.
        std::vector<std::string> texts, constants;
        // Instructions and constants are written separately and joined by written_dump, the same
        // pieces the translator records when the instruction dump is on.
        for (const auto& i : m.instructions) texts.push_back(written_form(i));
        for (const auto& c : m.constants) constants.push_back(written_form(c.value().first, c.value().second));
        auto reread = read_symbolica_listing(written_dump(texts, 0, constants));
        ASSERT_TRUE(reread) << reread.error().message;
        EXPECT_EQ(*reread, m) << "seed " << seed;
        for (const Road& road : roads()) {
            SCOPED_TRACE(fmt::format("seed {}, {}", seed, road.name));
            // All five parameters are declared, because a random program need not read the last of
            // them.
            auto got = run_front_end(m, road.config, params, params.size());
            ASSERT_TRUE(got) << got.error().message;
            // Not an exact comparison: the model compiler may add or multiply in another order
            // than the interpreter, which moves the last digits.
            expect_same(*got, *want, 1e-12);
        }
    }
}

// Programs whose jumps go anywhere forward and whose labels may stand where
// nothing jumps to them, over fresh temporaries and repeated operand lists
// (common subexpressions for the model compiler). Only programs that read no
// value their path skipped are compared.
SymbolicaModel forward_jump_program(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    SymbolicaModel m;
    for (const double c : {0.0, 0.5, 1.5, 2.0, 3.0}) m.constants.push_back(SymbolicaConstant::real(c));
    // Three parameters and the constants 0.5 and 1.5, all nonzero, so a condition drawn from these
    // alone does not jump. The remaining constants are declared but never read.
    std::vector<Slot> avail = {Slot::param(0), Slot::param(1), Slot::param(2), Slot::constant(1), Slot::constant(2)};
    auto any = [&]() { return avail[static_cast<std::size_t>(pick(0, static_cast<int>(avail.size()) - 1))]; };
    // Earlier operand lists are kept whole and reused half of the time. Two sums over the same
    // list are a common subexpression, and the first may sit in a region that the path skips.
    std::vector<std::vector<Slot>> operand_lists;
    std::vector<std::uint64_t> open_labels;  // jumped to, not yet placed
    std::uint64_t temps = 0, labels = 0;
    // Each round appends exactly one instruction, so the body has 8 to 30 of them before the
    // closing labels and the outputs.
    for (int i = pick(8, 30); i > 0; --i) {
        switch (pick(0, 9)) {
            // A label with a number of its own that no jump will use.
            case 0: m.instructions.push_back(sym::Label{labels++}); break;
            case 1:
                // The jump takes the current value of labels and the next line records that same
                // number and steps past it, which keeps every label number unique.
                m.instructions.push_back(sym::IfElse{any(), labels});
                open_labels.push_back(labels++);
                break;
            case 2:
                m.instructions.push_back(sym::Goto{labels});
                open_labels.push_back(labels++);
                break;
            case 3:
                // Any open label may be placed, not just the latest, so jump regions can overlap
                // instead of nesting. With none open, the round falls through and computes a value
                // instead.
                if (!open_labels.empty()) {
                    const auto k = static_cast<std::size_t>(pick(0, static_cast<int>(open_labels.size()) - 1));
                    m.instructions.push_back(sym::Label{open_labels[k]});
                    open_labels.erase(open_labels.begin() + static_cast<std::ptrdiff_t>(k));
                    break;
                }
                [[fallthrough]];
            default: {
                std::vector<Slot> args;
                if (!operand_lists.empty() && pick(0, 1) == 0) {
                    args = operand_lists[static_cast<std::size_t>(pick(0, static_cast<int>(operand_lists.size()) - 1))];
                } else {
                    for (int a = pick(3, 5); a > 0; --a) args.push_back(any());
                    operand_lists.push_back(args);
                }
                const Slot t = Slot::temp(temps++);
                if (pick(0, 1) == 0) m.instructions.push_back(sym::Add{t, std::move(args), 0});
                else m.instructions.push_back(sym::Mul{t, std::move(args), 0});
                // A third of the results are withheld from later operands. An output may still
                // read them if they are among the last three.
                if (pick(0, 2) != 0) avail.push_back(t);
            }
        }
    }
    // Labels still open are placed at the end. Without this a jump would have no target, and the
    // lookup in the interpreter would throw.
    for (const std::uint64_t l : open_labels) m.instructions.push_back(sym::Label{l});
    // The newest temporaries become the outputs: with seven of them, out 0 to 2 copy temps 6, 5
    // and 4. The bound by temps keeps the unsigned subtraction from wrapping when there are fewer
    // than three, and gives no outputs at all when there are none.
    for (std::uint64_t o = 0; o < std::min<std::uint64_t>(3, temps); ++o)
        m.instructions.push_back(sym::Assign{Slot::out(o), Slot::temp(temps - 1 - o)});
    return m;
}

// The generator does not promise that every read is of a written value. The interpreter sorts that
// out, and what survives is compared on all roads.
TEST(SymbolicaFrontEnds, ForwardJumpProgramsAgreeWithTheNaiveInterpreter) {
    const std::vector<double> params = {0.75, 1.25, 1.5};
    int compared = 0;
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
        const SymbolicaModel m = forward_jump_program(seed);
        // Counted from the program, since it may have fewer than three. The generator writes
        // outputs through assignments alone, so counting those is enough.
        std::size_t outputs = 0;
        for (const auto& i : m.instructions)
            if (const auto* a = std::get_if<sym::Assign>(&i); a != nullptr && a->dst.kind == SlotKind::Out) ++outputs;
        auto want = run_naive(m, params, outputs);
        // An interpreter error here means the path read a value it had skipped, which leaves
        // nothing definite to compare with.
        if (outputs == 0 || !want) continue;
        ++compared;
        for (const Road& road : roads()) {
            SCOPED_TRACE(fmt::format("seed {}, {}", seed, road.name));
            auto got = run_front_end(m, road.config, params, params.size());
            ASSERT_TRUE(got) << got.error().message;
            expect_same(*got, *want, 1e-12);
        }
    }
    // Keeps the test from passing on an almost empty set: if a change to the generator made most
    // programs unusable, the loop above would skip them silently.
    EXPECT_GT(compared, 500);
}

// The listings are run as they stand on each road. The eight outputs are four complex components,
// each a real part followed by its imaginary part.
TEST(SymbolicaFrontEnds, VertexKernelsGiveTheCurrentsOfTheVertexFormula) {
    for (const testing::VertexCase& c : testing::kVertexCases) {
        auto model = read_symbolica_listing(c.listing);
        ASSERT_TRUE(model) << model.error().message;
        for (const Road& road : roads()) {
            SCOPED_TRACE(fmt::format("{} through the {}", c.name, road.name));
            auto got = run_front_end(*model, road.config, c.params, c.params.size());
            ASSERT_TRUE(got) << got.error().message;
            // Stops here if the count is wrong, before the loop indexes eight outputs.
            ASSERT_EQ(got->size(), 8u);
            for (std::size_t i = 0; i < 8; ++i)
                testing::expect_close((*got)[i], c.expected[i], fmt::format("component {}", i));
        }
    }
}

// The two kernels, fed the spinors and momenta of every helicity
// configuration of e+ e- -> mu+ mu- and contracted with the metric, give the
// textbook average e^4 (1 + cos^2 theta).
TEST(SymbolicaFrontEnds, VertexKernelsGiveTheScatteringAverage) {
    // The two kernels are taken by position, first and last in the table, and are compiled below
    // for 32 and 16 parameters. Reordering the table would swap or replace them.
    const std::string k0 = testing::kVertexCases.front().listing;
    const std::string k1 = testing::kVertexCases.back().listing;
    // Looked up by exact double, so the keys must be the same values as the cases' cos_theta; a
    // case without an entry makes at throw. Divided by 1 + cos^2 theta, 1.09 and 1.25, both give
    // the same e^4 of about 0.0089938.
    const std::map<double, double> quoted = {{0.3, 0.00980321625110687}, {-0.5, 0.011242220471452832}};
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        // Each kernel is compiled once per road and then rerun for every configuration by
        // overwriting its parameters.
        auto a0 = read_symbolica_model(road.config, k0, 32);
        auto a1 = read_symbolica_model(road.config, k1, 16);
        ASSERT_TRUE(a0 && a1);
        for (const testing::ScatteringCase& c : testing::kScatteringCases) {
            double total = 0.0;
            for (const auto& [in0, in1] : c.configs) {
                std::copy(in0.begin(), in0.end(), a0->params().begin());
                std::copy(in1.begin(), in1.end(), a1->params().begin());
                ASSERT_TRUE(a0->run() && a1->run());
                std::complex<double> amp = 0.0;
                for (std::size_t mu = 0; mu < 4; ++mu) {
                    const std::complex<double> j12(a0->observables()[2 * mu], a0->observables()[2 * mu + 1]);
                    const std::complex<double> j34(a1->observables()[2 * mu], a1->observables()[2 * mu + 1]);
                    // The metric has signs +, -, -, -. The currents are multiplied as they are,
                    // without a complex conjugate.
                    amp += (mu == 0 ? 1.0 : -1.0) * j12 * j34;
                }
                // Squared moduli are summed, not amplitudes: different helicity configurations do
                // not interfere.
                total += std::norm(c.e2 * amp);
            }
            // Dividing by 4 averages over the two spin states of each incoming particle. The first
            // check is against the reference value, the second against the quoted number with a
            // wider margin.
            EXPECT_NEAR(total / 4, c.expected, 1e-13 * c.expected) << c.cos_theta;
            EXPECT_NEAR(total / 4, quoted.at(c.cos_theta), 1e-12 * c.expected) << c.cos_theta;
        }
    }
}

// Text straight to a bytecode application. Passing kOptDirect picks the composer and 0 the model
// compiler; extra is the declared parameter count.
Result<Application> compile_text(std::string_view text, std::uint32_t extra_options, std::uint64_t extra = 0) {
    return read_symbolica_model(testing::make_config(CompilerType::Bytecode, kDefaultOptions | extra_options), text,
                                extra);
}

// --- the readers ---------------------------------------------------------------------

TEST(SymbolicaReaders, ListingsAndJsonGiveTheSamePrograms) {
    struct Pair {
        std::string listing;
        std::string json;
    };
    // The second pair mixes bare and quoted names, trailing commas, a lone argument without
    // brackets, and several JSON shapes for a constant. The third shows that blanks are dropped
    // even inside words and numbers: '  a d d  ' reads as add and 1 2 as 12.
    const Pair pairs[] = {
        {"( [ ('add', ('temp', 0), [('param', 0), ('param', 1)], 0) ], 0, [] )",
         R"([[{"Add":[{"Temp":0},[{"Param":0},{"Param":1}],0]}],0,[]])"},
        {"([(mul, (out, 0), [(const, 0), (temp, 3)], 1), ('pow', ('temp', 0), ('param', 0), -1, True),"
         " ('powf', ('temp', 1), ('temp', 0), ('const', 1), False), ('assign', ('out', 1), ('temp', 1)),"
         " ('if_else', ('temp', 1), 4), ('goto', 5), ('label', 4), ('join', ('temp', 2), ('temp', 1), ('param', 2), ('const', 0)),"
         " ('fun', ('temp', 0), 'sin', ['x', 'y',], [('param', 0)], False), ('fun', ('temp', 1), 'composer_f', ('param', 0), True)],"
         " 7, [1/2+3𝑖/4, -2, 5𝑖, 7, ])",
         R"([[{"Mul":[{"Out":0},[{"Const":0},{"Temp":3}],1]},{"Pow":[{"Temp":0},{"Param":0},-1,true]},
             {"Powf":[{"Temp":1},{"Temp":0},{"Const":1},false]},{"Assign":[{"Out":1},{"Temp":1}]},
             {"IfElse":[{"Temp":1},4]},{"Goto":5},{"Label":4},{"Join":[{"Temp":2},{"Temp":1},{"Param":2},{"Const":0}]},
             {"Fun":[{"Temp":0},"symbolica_sin",[{"Param":0}],false]},{"Fun":[{"Temp":1},"composer_f",[{"Param":0}],true]}],
            7,
            [{"re":{"numerator":{"Single":1},"denominator":{"Single":2}},"im":[{"Single":3},{"Single":4}]},-2,
             [[{"Single":0},{"Single":1}],[{"Single":5},{"Single":1}]],7.0]])"},
        {"([('  a d d  ', ('temp', 0), [('param', 1 2)], 0)], 0, [])",
         R"([[{"Add":[{"Temp":0},[{"Param":12}],0]}],0,[]])"},
    };
    // Both texts go through the same entry point, which tells the two forms apart by itself.
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.listing);
        auto a = read_symbolica_text(p.listing);
        auto b = read_symbolica_text(p.json);
        ASSERT_TRUE(a) << a.error().message;
        ASSERT_TRUE(b) << b.error().message;
        EXPECT_EQ(*a, *b);
    }
    // Equality of the two readings would also hold if both were wrong in the same way, so the
    // numbers are checked too: 1/2+3𝑖/4 must give the pair 0.5 and 0.75.
    const auto m = read_symbolica_text(pairs[1].listing);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->constants[0].value(), (std::pair{0.5, 0.75}));
    EXPECT_EQ(m->constants[1].value(), (std::pair{-2.0, 0.0}));
    EXPECT_EQ(m->constants[2].value(), (std::pair{0.0, 5.0}));
    EXPECT_EQ(std::get<sym::Pow>(m->instructions[1]).exponent, -1);
}

TEST(SymbolicaReaders, Refusals) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Positions count from 1 and include blanks: in the case with the missing comma, character 39
    // is the 0 found in its place. JSON behind a leading blank is read as a listing, hence the
    // complaint about a parenthesis at 2.
    const Case cases[] = {
        {"((if_else, (temp, 0), 1)], 0, [])", "cannot find LeftBracket at 2"},
        {"([(if_else, (temp, 0), 1)], 0, [])", "unrecognized instruction"},
        {R"( [[{"Add":[{"Temp":0},[{"Param":0}],0]}],0,[]])", "cannot find LeftParen at 2"},
        {"([('add', ('tmp', 0), [('param', 0)], 0)], 0, [])", "unrecognized slot name"},
        {"([('add', ('temp', 0), [('param', 0)] 0)], 0, [])", "cannot find Comma at 39"},
        {"([('add', ('temp', 0), [('param', 0)], 0) ('goto', 1)], 0, [])", "expects , or ]"},
        {"([('pow', ('temp', 0), ('param', 0), 1/2, True)], 0, [])", "expects a number"},
        {"([('pow', ('temp', 0), ('param', 0), 2, 1)], 0, [])", "expects a boolean value"},
        {"([('add', ('temp', 0), [('param', 0)], 0)], 0, [", "unexpected EOF"},
        {"([('label', 1)], 0, [x])", "expects a number"},
        {R"([[{"Add":[{"Temp":0},[{"Param":0}]]}],0,[]])",
         "invalid length 2, expected tuple variant Instruction::Add with 3 elements"},
        {R"([[{"Add":[{"Temp":0},[{"Param":0}],0]}],0])",
         "invalid length 2, expected tuple struct SymbolicaModel with 3 elements"},
        {R"([[{"Sub":1}],0,[]])", "unknown variant `Sub`, expected one of"},
        {R"([[{"Label":1}],0,[{"re":[{"Single":2,"x":1},{"Single":1}],"im":[{"Single":0},{"Single":1}]}]])",
         "data did not match any variant of untagged enum ConstType"},
        {R"([[{"Goto":{"Temp":1}}],0,[]])", "invalid type: map, expected u64"},
        {R"([[{"Add":[{"Reg":0},[{"Param":0}],0]}],0,[]])", "unknown variant `Reg`, expected one of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = read_symbolica_text(c.text);
        ASSERT_FALSE(m);
        // Compared by prefix, because some messages go on to list the accepted names.
        EXPECT_TRUE(m.error().message.starts_with(c.message)) << m.error().message;
    }
}

// Integers are checked where they are read: a listing integer does not wrap
// around in 128 bits, and a negative or oversized slot index never reaches a
// front end (where a parameter index k registers every parameter below it).
TEST(SymbolicaReaders, OutOfRangeIntegersAndIndicesAreRefused) {
    struct Case {
        std::string text;
        std::string message;
    };
    // 45 digits are too many even for 128 bits, which hold at most 39, so this fails while the
    // digits are read and gets a different message from an integer that merely does not fit its
    // field.
    const std::string digits(45, '9');
    // Most values sit right at a limit: 18446744073709551616 is 2^64, one too many for an unsigned
    // 64-bit index, and -9223372036854775809 is one below the smallest signed 64-bit exponent.
    // 2^64 - 1 does fit the type and is stopped by the slot index bound instead.
    const Case cases[] = {
        {"([('add', ('temp', 0), [('param', -1)], 0)], 0, [])", "integer -1 out of range"},
        {"([('add', ('temp', 0), [('param', " + digits + ")], 0)], 0, [])", "number out of range"},
        {"([('add', ('temp', 0), [('param', 18446744073709551616)], 0)], 0, [])",
         "integer 18446744073709551616 out of range"},
        {"([('add', ('temp', 16777216), [('param', 0)], 0)], 0, [])", "slot index 16777216 out of range"},
        {"([('label', -3)], 0, [])", "integer -3 out of range"},
        {"([('pow', ('temp', 0), ('param', 0), -9223372036854775809, True)], 0, [])",
         "integer -9223372036854775809 out of range"},
        {R"([[{"Add":[{"Temp":0},[{"Param":18446744073709551615}],0]}],0,[]])",
         "slot index 18446744073709551615 out of range"},
        {R"([[{"Add":[{"Temp":0},[{"Param":-1}],0]}],0,[]])", "invalid value: integer `-1`, expected u64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = read_symbolica_text(c.text);
        ASSERT_FALSE(m);
        EXPECT_TRUE(m.error().message.starts_with(c.message)) << m.error().message;
    }
    // The front ends bound parameter indices themselves, whoever calls them.
    for (const bool direct : {true, false}) {
        // Called directly, without a reader in front, so the readers' own slot bound cannot be
        // what refuses the index 2^40.
        SCOPED_TRACE(direct ? "composer" : "model compiler");
        auto fe = direct ? make_composer(Config{}) : make_model_compiler(Config{});
        const Slot big = Slot::param(std::uint64_t{1} << 40);
        auto st = fe->add(Slot::temp(0), std::span<const Slot>(&big, 1), 0);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "parameter index 1099511627776 out of range (at most 65535)");
    }
    // The composer's integer power takes 32 bits: a wider exponent is refused,
    // not cut to its low bits, and so is -2^31, whose magnitude 32 signed bits
    // cannot hold.
    // The declared parameter count sizes the parameter buffer: a count that
    // no parameter index can reach is refused before anything is allocated.
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "composer" : "model compiler");
        const std::string text = "([('add', ('out', 0), [('param', 0)], 0)], 0, [])";
        // The largest count allowed is one more than the largest index: 65535 + 1 = 65536. This
        // must compile although the program reads a single parameter.
        EXPECT_TRUE(compile_text(text, direct ? kOptDirect : 0, kMaxParameterIndex + 1));
        auto app = compile_text(text, direct ? kOptDirect : 0, std::uint64_t{1} << 31);
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error().message, "declared parameter count 2147483648 out of range (at most 65536)");
    }
    // Cut to its low 32 bits, 2^32 + 2 would become 2 and quietly compute a square.
    for (const std::int64_t e : {(std::int64_t{1} << 32) + 2, std::int64_t{INT32_MIN}}) {
        auto composer = make_composer(Config{});
        auto st = composer->pow(Slot::temp(0), Slot::param(0), e, false);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, fmt::format("exponent {} out of range", e));
    }
    // The neighbour of the refused value: -2147483647 has a magnitude that 32 signed bits can
    // hold.
    auto composer = make_composer(Config{});
    EXPECT_TRUE(composer->pow(Slot::temp(0), Slot::param(0), INT32_MIN + 1, false));
}

TEST(SymbolicaReaders, WrittenForms) {
    struct Case {
        double re, im;
        const char* text;
    };
    // A whole real number stands alone, as in 2, but beside an imaginary part it keeps its
    // denominator: 1 + 0.5𝑖 is 1/1+1𝑖/2. The imaginary sign comes before the denominator, so a
    // quarter is 1𝑖/4.
    const Case constants[] = {
        {0.0, 0.0, "0"},     {2.0, 0.0, "2"},        {0.5, 0.0, "1/2"},        {0.0, -1.0, "-1𝑖"},
        {0.0, 0.25, "1𝑖/4"}, {1.0, 0.5, "1/1+1𝑖/2"}, {0.5, -0.75, "1/2-3𝑖/4"}, {-3.0, 0.0, "-3"},
    };
    for (const Case& c : constants) EXPECT_EQ(written_form(c.re, c.im), c.text) << c.re << " " << c.im;
    // The symbolica_ prefix is dropped on writing and the name stands without quotes; the listing
    // reader accepts bare names and puts the prefix back. The empty brackets are the tag list.
    EXPECT_EQ(written_form(sym::Fun{Slot::temp(0), "symbolica_sin", {Slot::param(0), Slot::param(1)}, true}),
              "('fun', ('temp', 0), sin, [], [('param', 0),('param', 1)], True)");
    // An outside call is written as an empty text, so a dump does not carry it.
    EXPECT_EQ(written_form(sym::ExternalFun{Slot::temp(0), "f", {Slot::param(0)}}), "");
    EXPECT_EQ(written_form(sym::Join{Slot::out(0), Slot::temp(1), Slot{SlotKind::Static, 0}, Slot::constant(2)}),
              "('join', ('out', 0), ('temp', 1), ?, ('const', 2))");
    EXPECT_EQ(written_dump({"('goto', 1)", "('label', 1)"}, 0, {"1/2", "3"}),
              "([('goto', 1),\n('label', 1)], 0, [1/2, 3])\n");
}

// --- front-end behaviour ---------------------------------------------------------------

TEST(SymbolicaFrontEnds, ParametersOutputsAndSigns) {
    for (const std::uint32_t direct : {kOptDirect, 0u}) {
        SCOPED_TRACE(direct ? "composer" : "model compiler");
        const std::string add = "([('add', ('out', 0), [('param', 0), ('param', 2)], 0)], 0, [])";
        auto app = compile_text(add, direct);
        ASSERT_TRUE(app) << app.error().message;
        // The highest index read is 2, so at least three parameters must exist even though
        // parameter 1 is never used.
        EXPECT_GE(app->counts().params, 3u);
        app = compile_text(add, direct, 5);
        ASSERT_TRUE(app);
        // A declared count above what the program reads decides the number.
        EXPECT_EQ(app->counts().params, 5u);
        // Two factors of -1 cancel; one negates; the first factor is multiplied in.
        auto flips = compile_text(
            "([('mul', ('out', 0), [('param', 0), ('const', 0), ('const', 0)], 0),"
            " ('mul', ('out', 1), [('param', 0), ('const', 0)], 0), ('mul', ('out', 2), [('const', 0), ('param', 0)], 0)],"
            " 0, [-1])",
            direct);
        ASSERT_TRUE(flips) << flips.error().message;
        // With 2.5 in and the constant -1, the three products are 2.5, -2.5 and -2.5. Sign changes
        // do not round, so the comparison is exact.
        flips->params()[0] = 2.5;
        ASSERT_TRUE(flips->run());
        EXPECT_EQ(std::vector<double>(flips->observables().begin(), flips->observables().end()),
                  (std::vector<double>{2.5, -2.5, -2.5}));
    }
    // The composer's conditional jump is taken when the condition is zero (the
    // model compiler, which gives every write a register of its own, reads
    // conditional values through joins, as Symbolica writes them).
    auto jump = compile_text(
        "([('assign', ('out', 0), ('const', 1)), ('if_else', ('param', 0), 1), ('assign', ('out', 0), ('const', 2)),"
        " ('label', 1)], 0, [-1, 10, 20])",
        kOptDirect);
    ASSERT_TRUE(jump) << jump.error().message;
    // With 0 the jump skips the second assignment and the first value, 10, stays; with 3 the
    // output is overwritten by 20.
    for (const auto& [p, want] : {std::pair{0.0, 10.0}, std::pair{3.0, 20.0}}) {
        jump->params()[0] = p;
        ASSERT_TRUE(jump->run());
        EXPECT_EQ(jump->observables()[0], want) << p;
    }
}

// A value that both arms of a conditional compute alike is a common
// subexpression of the model compiler's program. The region after the
// leading label is not loop-shaped, so its repeats are counted; the arm that
// the jump skips must not be the only one that assigns the shared temporary.
TEST(SymbolicaFrontEnds, ArmsComputingTheSameValueBehindALabel) {
    // With parameters 0.5, 1.25 and 2.0 the shared sum is 3.75. The nonzero arm doubles it to 7.5
    // and the zero arm squares it to 14.0625, so the result shows which arm ran and whether it had
    // the sum.
    const std::string text =
        "([('label', 0), ('if_else', ('param', 0), 1),"
        " ('add', ('temp', 0), [('param', 1), ('param', 2), ('param', 3)], 0),"
        " ('add', ('temp', 1), [('temp', 0), ('temp', 0)], 0), ('goto', 2), ('label', 1),"
        " ('add', ('temp', 2), [('param', 1), ('param', 2), ('param', 3)], 0),"
        " ('mul', ('temp', 3), [('temp', 2), ('temp', 2)], 0), ('label', 2),"
        " ('join', ('out', 0), ('param', 0), ('temp', 1), ('temp', 3))], 0, [])";
    const auto model = read_symbolica_listing(text);
    ASSERT_TRUE(model) << model.error().message;
    for (const Road& road : roads()) {
        // Both values are needed: each makes a different arm the skipped one, and a sum assigned
        // in just one arm would go wrong for one of them.
        for (const double p0 : {0.0, 1.0}) {
            SCOPED_TRACE(fmt::format("{}, param 0 = {}", road.name, p0));
            const std::vector<double> params = {p0, 0.5, 1.25, 2.0};
            auto want = run_naive(*model, params, 1);
            ASSERT_TRUE(want) << want.error().message;
            auto got = run_front_end(*model, road.config, params, params.size());
            ASSERT_TRUE(got) << got.error().message;
            expect_same(*got, *want, 1e-15);
        }
    }
}

// A conditional jump on the value of a function call: the model compiler
// inlines the call's single use into the branch condition, which must be
// lowered like any other expression (the tree compiler has no calls).
TEST(SymbolicaFrontEnds, JumpsOnTheValueOfACall) {
    // The first sine is read once, by the jump; the join uses a second sine of the same parameter.
    // At 0 the sine is zero, the jump is taken and the output is constant 0, which is 3. At 0.5 it
    // is constant 1, which is 4.
    const std::string text =
        "([('fun', ('temp', 0), 'sin', [], [('param', 0)], False), ('if_else', ('temp', 0), 1),"
        " ('assign', ('temp', 1), ('const', 1)), ('goto', 2), ('label', 1), ('assign', ('temp', 2), ('const', 0)),"
        " ('label', 2), ('fun', ('temp', 3), 'sin', [], [('param', 0)], False),"
        " ('join', ('out', 0), ('temp', 3), ('temp', 1), ('temp', 2))], 0, [3, 4])";
    const auto model = read_symbolica_listing(text);
    ASSERT_TRUE(model) << model.error().message;
    for (const Road& road : roads()) {
        for (const double p0 : {0.0, 0.5}) {
            SCOPED_TRACE(fmt::format("{}, param 0 = {}", road.name, p0));
            const std::vector<double> params = {p0};
            auto want = run_naive(*model, params, 1);
            ASSERT_TRUE(want) << want.error().message;
            auto got = run_front_end(*model, road.config, params, params.size());
            ASSERT_TRUE(got) << got.error().message;
            // The output is a copied constant, so no rounding is allowed for.
            expect_same(*got, *want, 0.0);
        }
    }
}

// Outside functions of one and two arguments registered in the user set read
// their arguments from the argument registers: an ExternalFun instruction
// must put them there on both roads.
double plus_ten(double a) { return a + 10.0; }
// Not symmetric in its arguments, so passing them in the wrong order shows: 0.5 and 3 give -5.5,
// swapped they would give 2.
double minus_twice_of(double a, double b) { return a - 2.0 * b; }

TEST(SymbolicaFrontEnds, ExternalCallsOfUserFunctions) {
    auto set = std::make_shared<Defuns>();
    // Functions are registered by address and number of arguments. The address carries no type, so
    // the count given here must match the function's real signature.
    ASSERT_TRUE(set->add_func("f", reinterpret_cast<std::uintptr_t>(&plus_ten), 1));
    ASSERT_TRUE(set->add_func("g", reinterpret_cast<std::uintptr_t>(&minus_twice_of), 2));
    // The result of f is used in a further sum while g writes an output directly, and output 1 is
    // written before output 0.
    const std::string text =
        "([('external_fun', ('temp', 0), 'f', [('param', 0)]),"
        " ('external_fun', ('out', 1), 'g', [('param', 0), ('param', 1)]),"
        " ('add', ('out', 0), [('temp', 0), ('param', 1)], 0)], 0, [])";
    const auto model = read_symbolica_listing(text);
    ASSERT_TRUE(model) << model.error().message;
    // Taken by value, because the function set is attached to the road's config before compiling.
    for (Road road : roads()) {
        SCOPED_TRACE(road.name);
        ASSERT_TRUE(road.config.set_defuns(set));
        auto got = run_front_end(*model, road.config, {0.5, 3.0}, 2);
        ASSERT_TRUE(got) << got.error().message;
        expect_same(*got, {0.5 + 10.0 + 3.0, 0.5 - 6.0}, 0.0);
    }
}

// A function that reads its arguments from the frame's argument slots (an
// environment function) gets them through an argument statement; an argument
// that holds a call (the single use of a sine, which the model compiler
// inlines) is lowered like any expression.
void weighted_sum(std::uint64_t env, const double* args, std::uint64_t n, double* out) {
    // The weight of argument i is i + env, so a wrong argument order, count or environment value
    // changes the sum. The expected result below has weights 1, 2 and 3, which means env arrives
    // as 1.
    double s = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) s += static_cast<double>(i + env) * args[i];
    out[0] = s;
    out[1] = 0.0;
}

TEST(SymbolicaFrontEnds, ExternalCallsThroughTheArgumentSlots) {
    auto set = std::make_shared<Defuns>();
    set->insert("h", Func{FuncKind::Environment, reinterpret_cast<std::uintptr_t>(&weighted_sum), 0, 1, std::nullopt});
    // Parameter 1 is passed before parameter 0, behind the sine. The sum is sin(0.5) + 2 * 3 + 3 *
    // 0.5, about 7.979.
    const std::string text =
        "([('fun', ('temp', 0), 'sin', [], [('param', 0)], False),"
        " ('external_fun', ('out', 0), 'h', [('temp', 0), ('param', 1), ('param', 0)])], 0, [])";
    const auto model = read_symbolica_listing(text);
    ASSERT_TRUE(model) << model.error().message;
    for (Road road : roads()) {
        SCOPED_TRACE(road.name);
        ASSERT_TRUE(road.config.set_defuns(set));
        auto got = run_front_end(*model, road.config, {0.5, 3.0}, 2);
        ASSERT_TRUE(got) << got.error().message;
        expect_same(*got, {std::sin(0.5) + 2.0 * 3.0 + 3.0 * 0.5}, 1e-15);
    }
}

TEST(SymbolicaFrontEnds, Refusals) {
    struct Case {
        std::uint32_t options;
        std::string text;
        std::string message;
    };
    // The composer's cases come first, the model compiler's after. Outputs must be numbered
    // without gaps: writing 0 and 2 leaves output 1 missing. The two front ends word their
    // refusals differently, so the same kind of program appears under both with its own message.
    const Case cases[] = {
        {kOptDirect, "([('assign', ('out', 0), ('param', 0)), ('assign', ('out', 2), ('param', 0))], 0, [])",
         "Out1 not found."},
        {kOptDirect, "([('assign', ('out', 0), ('temp', 3))], 0, [])", "Temp3 not found."},
        {kOptDirect, "([('assign', ('out', 0), ('const', 1))], 0, [2])",
         "constant not found. Make sure constants are defined first."},
        {kOptDirect, "([('external_fun', ('out', 0), 'min', [('param', 0), ('param', 1)])], 0, [])",
         "binary operator min is not recognized"},
        {kOptDirect, "([('fun', ('out', 0), 'times_i', [], [('param', 0)], False)], 0, [])",
         "unary operator times_i is not recognized"},
        {kOptDirect, "([('fun', ('out', 0), 'sin', [], [('param', 0), ('param', 1), ('param', 2)], False)], 0, [])",
         "wrong number of arguments to sin"},
        {kOptDirect, "([('assign', ('param', 0), ('param', 1))], 0, [])", "cannot write to Param(0)"},
        {0, "([('assign', ('out', 0), ('temp', 7))], 0, [])", "Not a static reg."},
        {0, "([('assign', ('param', 0), ('param', 1))], 0, [])", "unacceptable lhs."},
        {0, "([('assign', ('out', 0), ('param', 0)), ('assign', ('out', 3), ('param', 0))], 0, [])",
         "Not a static reg."},
        {0, "([('fun', ('out', 0), 'sin', [], [('param', 0), ('param', 1), ('param', 0)], False)], 0, [])",
         "wrong number of arguments to sin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto app = compile_text(c.text, c.options);
        ASSERT_FALSE(app);
        // The whole message is compared here, unlike the readers' refusals, which match a prefix.
        EXPECT_EQ(app.error().message, c.message);
    }
    auto fe = make_model_compiler(Config{});
    // Argument slots are handed to the front end directly here rather than through a listing.
    const Slot arg{SlotKind::Arg, 1};
    auto st = fe->assign(Slot::temp(0), arg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Undefined Static/Arg.");
    // Both front ends must refuse an undefined builtin number with the same words.
    for (auto& front : {make_composer(Config{}), make_model_compiler(Config{})}) {
        auto b = front->builtin(Slot::temp(0), 9, Slot::param(0), false);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message, "Builtin function 9 is not defined.");
    }
}

// Mutated listings and JSON programs are read, translated and compiled
// without ever reading out of bounds: every outcome is a model or an error.
TEST(SymbolicaReaders, MutatedProgramsFailCleanly) {
    const std::string listing = testing::kVertexCases.back().listing;
    std::string json =
        R"([[{"Add":[{"Temp":0},[{"Param":0},{"Param":1}],0]},{"Mul":[{"Out":0},[{"Temp":0},{"Const":0}],1]},)"
        R"({"Pow":[{"Out":1},{"Temp":0},-3,true]},{"IfElse":[{"Temp":0},1]},{"Label":1}],0,)"
        R"([[{"numerator":{"Single":1},"denominator":{"Single":3}},[{"Single":2},{"Single":1}]]]])";
    // A fixed seed, and draws reduced with % instead of a distribution, so the same mutations come
    // up on every run and with every standard library.
    std::mt19937_64 rng(25);
    // The last four bytes are the UTF-8 form of 𝑖. Edits draw single bytes, so broken pieces of
    // that character land in the text as well.
    const std::string alphabet = std::string("()[],'-+/0123456789 \"{}:apt") + "\xF0\x9D\x91\x96";
    for (const std::string* base : std::initializer_list<const std::string*>{&listing, &json}) {
        for (int round = 0; round < 400; ++round) {
            // At most 4000 bytes are kept, so a longer listing is already cut off mid-program
            // before the first edit.
            std::string text = base->substr(0, std::min<std::size_t>(base->size(), 4000));
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = rng() % text.size();
                switch (rng() % 3) {
                    case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
                    // Erases one to eight bytes; near the end of the text erase simply stops at
                    // the end.
                    case 1: text.erase(at, 1 + rng() % 8); break;
                    default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                }
                // The next edit takes a remainder by text.size(), so the text must never be left
                // empty.
                if (text.empty()) text = "(";
            }
            for (const std::uint32_t direct : {kOptDirect, 0u}) {
                auto app = compile_text(text, direct, 4);
                // Nothing is asserted about the outcome, since a mutation may well leave a valid
                // program. What counts is that reading, compiling and running come back at all.
                if (app) (void)app->run();
            }
        }
    }
}

// The translator records the written form of everything it passes on when
// the instruction dump is asked for; the application dumps its byte-code
// listing, and has no machine code to dump.
TEST(SymbolicaFrontEnds, RecordingAndDumps) {
    const std::string text =
        "([('add', ('temp', 0), [('param', 0), ('const', 1)], 0), ('assign', ('out', 0), ('temp', 0))],"
        " 0, [1/2-3𝑖/4, 2])";
    auto model = read_symbolica_listing(text);
    ASSERT_TRUE(model);
    // The texts are recorded during translation, so they can be checked without compiling
    // anything.
    InstructionTranslator t(testing::make_config(CompilerType::Bytecode, kDefaultOptions | kOptDebugInstructions));
    ASSERT_TRUE(t.translate(*model));
    EXPECT_EQ(t.instruction_texts(), (std::vector<std::string>{"('add', ('temp', 0), [('param', 0),('const', 1)], 0)",
                                                               "('assign', ('out', 0), ('temp', 0))"}));
    EXPECT_EQ(t.constant_texts(), (std::vector<std::string>{"1/2-3𝑖/4", "2"}));
    // Reading the recorded texts back must give an equal model, the complex constant included
    // although no instruction reads it.
    auto reread = read_symbolica_listing(written_dump(t.instruction_texts(), 0, t.constant_texts()));
    ASSERT_TRUE(reread) << reread.error().message;
    EXPECT_EQ(*reread, *model);

    auto app = compile_text(text, kOptDirect);
    ASSERT_TRUE(app) << app.error().message;
    // The directory can be set from the environment and falls back to /tmp; it is created if
    // missing, so that the dump does not fail for want of a directory.
    const char* dir = std::getenv("CORVESTA_TEST_TMP");
    const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/jit_symbolica_listing.txt";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(app->dump(path, "bytecode"));
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    // The first line names the form of the dump; the rest of the file is not examined.
    EXPECT_EQ(first, "#! bytecode");
    // Both other kinds must be refused: this application was compiled to bytecode, and listing is
    // not accepted as a kind either.
    EXPECT_FALSE(app->dump(path, "scalar"));
    EXPECT_FALSE(app->dump(path, "listing"));
}

// A long chain of values each read once compiles without growing a tree as
// deep as the chain (which every pass over trees would recurse through).
TEST(SymbolicaFrontEnds, LongChainsOfSingleUseValues) {
    // Built in memory instead of from text, so that the chain tests the front ends and not the
    // readers.
    SymbolicaModel m;
    m.constants.push_back(SymbolicaConstant::real(1.0));
    // Deep enough that a recursion per link would put a heavy load on the stack. Each temporary is
    // read exactly once, by the next sum, which is what would invite inlining it.
    constexpr std::uint64_t kLength = 50000;
    m.instructions.push_back(sym::Assign{Slot::temp(0), Slot::param(0)});
    for (std::uint64_t i = 1; i < kLength; ++i)
        m.instructions.push_back(sym::Add{Slot::temp(i), {Slot::temp(i - 1), Slot::constant(0)}, 0});
    m.instructions.push_back(sym::Assign{Slot::out(0), Slot::temp(kLength - 1)});
    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        auto got = run_front_end(m, road.config, {0.5}, 1);
        ASSERT_TRUE(got) << got.error().message;
        // The result is 0.5 + 49999 = 49999.5. Every partial sum is a multiple of one half and
        // exact in a double, so equality holds in whatever order the ones are added.
        EXPECT_EQ((*got)[0], 0.5 + static_cast<double>(kLength - 1));
    }
}

}  // namespace
}  // namespace corvesta::jit
