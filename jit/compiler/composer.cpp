// The Composer: the front end that writes IR while it receives Symbolica
// instructions, with no expression trees and no statement block. Every
// instruction loads its operands into Gen(0..2), computes and stores its
// result into the destination's stack slot, so no register value outlives an
// instruction and the IR passes can finish it as they finish any program.

#include <fmt/format.h>

#include "jit/compiler/allocator.hpp"
#include "jit/names.hpp"
#include "jit/compiler/symbolica.hpp"

namespace corvesta::jit {

namespace {

// Unary operators read G0 and write G1, binary ones read G0 and G1 and write G2, and a sum or
// product builds up in G0.
const Reg G0 = Reg::Gen(0), G1 = Reg::Gen(1), G2 = Reg::Gen(2);

// The symbol table names __Arg0 to __Arg31. store_result emits nothing for an argument without a
// symbol, so a 33rd would be dropped without an error if emit_operator did not refuse it.
constexpr std::size_t kMaxCallArguments = 32;

// Without the debug lock the optimisation level is overwritten with 2, whatever the caller chose;
// the other option bits are kept.
Config composer_config(Config c) {
    if ((c.options & kOptDebugLock) == 0) c.options = (c.options & ~kOptLevelMask) | (2u << kOptLevelShift);
    return c;
}

// Only the symbol table, counts and stack size of this program are used, never code. Its
// independent variable has a name that none of the Param, Temp, Out or __Arg lookups can produce.
Program empty_program(const Config& c) {
    CellModel model;
    model.iv.name = "$_";
    // An empty model cannot fail to build.
    return std::move(*Program::from_cell_model(model, c));
}

// Calls write IR at once, so their order is the program's order: a constant must be added, and a
// Temp or Out written, before an instruction reads it. compile comes last, since it moves the IR
// out of the object.
class Composer final : public FrontEnd {
public:
    // config_ is adjusted first and the later members are built from it, which relies on the
    // declaration order of the members, so all of them see the same optimisation level. A complex
    // value takes two words, hence the step of 2.
    explicit Composer(Config config)
        : config_(composer_config(std::move(config))),
          program_(empty_program(config_)),
          mir_(config_),
          step_(config_.is_complex() ? 2 : 1) {}

    // Each constant is a pair in the pool, even in a real program, and the index returned counts
    // pairs: the second constant lies at words 2 and 3 and gets index 1.
    std::uint64_t add_constant(double re, double im) override {
        mir_.constants().push_back(re);
        mir_.constants().push_back(im);
        return mir_.constants().size() / 2 - 1;
    }

    Status add(const Slot& dst, std::span<const Slot> args, std::uint64_t real_count) override {
        return sum_or_product(dst, args, real_count, BinaryOp::Plus);
    }
    Status mul(const Slot& dst, std::span<const Slot> args, std::uint64_t real_count) override {
        return sum_or_product(dst, args, real_count, BinaryOp::Times);
    }

    Status pow(const Slot& dst, const Slot& base, std::int64_t exponent, bool real) override {
        // The IR's integer power takes a 32-bit exponent; a wider one would be
        // cut to its low bits and give another power. -2^31, whose magnitude
        // has no 32-bit signed form, is refused with them.
        if (exponent <= INT32_MIN || exponent > INT32_MAX)
            return fail_invalid_argument(fmt::format("exponent {} out of range", exponent));
        // The mark has to come before the load, because load_operand takes the real part only of
        // parameters already marked.
        if (real) CORVESTA_TRY(mark_real(base));
        CORVESTA_TRY(load_operand(G0, base));
        // Exponents -1, 2 and 3 become a reciprocal or one or two multiplications; any other, such
        // as 4, goes to the general integer power.
        switch (exponent) {
            case -1: CORVESTA_TRY(mir_.emit_recip(G1, G0)); break;
            case 2: CORVESTA_TRY(mir_.emit_times(G1, G0, G0)); break;
            case 3:
                CORVESTA_TRY(mir_.emit_times(Reg::Temp, G0, G0));
                CORVESTA_TRY(mir_.emit_times(G1, G0, Reg::Temp));
                break;
            default:
                // The power of exponent 0 divides its destination by itself:
                // give it the base rather than whatever Gen(1) last held.
                if (exponent == 0) CORVESTA_TRY(mir_.encode_instruction(mir::Mov{G1, G0}));
                CORVESTA_TRY(mir_.emit_powi(G1, G0, static_cast<std::int32_t>(exponent)));
        }
        return store_result(G1, dst);
    }

    Status powf(const Slot& dst, const Slot& base, const Slot& exponent, bool real) override {
        CORVESTA_TRY(load_operand(G0, base));
        if (real) CORVESTA_TRY(mark_real(base));
        CORVESTA_TRY(load_operand(G1, exponent));
        CORVESTA_TRY(mir_.encode_instruction(mir::Mov{Reg::Right, G1}));
        CORVESTA_TRY(mir_.encode_instruction(mir::Mov{Reg::Left, G0}));
        CORVESTA_TRY(mir_.emit_call("power", 2));
        // compile passes these names to the assembler, so a call emitted without being recorded
        // would be missing from the application's list of functions.
        used_.insert("power");
        return store_result(Reg::Ret, dst);
    }

    Status assign(const Slot& dst, const Slot& src) override {
        CORVESTA_TRY(load_operand(G0, src));
        return store_result(G0, dst);
    }

    Status label(std::uint64_t id) override { return mir_.encode_instruction(mir::Label{label_name(id)}); }

    Status if_else(const Slot& cond, std::uint64_t id) override {
        CORVESTA_TRY(load_operand(G0, cond));
        // The branch is taken when the condition is zero: for 0 control jumps to the label, for 1
        // it falls into the code that follows.
        CORVESTA_TRY(mir_.emit_is_zero(G1, G0));
        return mir_.encode_instruction(mir::BranchIf{true, G1, label_name(id)});
    }

    Status go_to(std::uint64_t id) override {
        // If the configuration makes gotos fall through, nothing is emitted and the code after the
        // goto runs as well; choosing between the two results is then left to join, which loads
        // both.
        if (goto_falls_through(config_)) return {};
        return mir_.encode_instruction(mir::Goto{label_name(id)});
    }

    Status external_fun(const Slot& dst, std::string_view name, std::span<const Slot> args) override {
        return emit_operator(dst, name, args);
    }

    Status fun(const Slot& dst, std::string_view name, std::span<const Slot> args, bool real) override {
        return emit_operator(dst, map_symbolica_function_name(config_, name, real), args);
    }

    Status builtin(const Slot& dst, std::uint32_t id, const Slot& arg, bool real) override {
        std::string_view name;
        switch (static_cast<BuiltinFunction>(id)) {
            case BuiltinFunction::Exp: name = "exp"; break;
            case BuiltinFunction::Ln: name = "ln"; break;
            case BuiltinFunction::Sin: name = "sin"; break;
            case BuiltinFunction::Cos: name = "cos"; break;
            case BuiltinFunction::Sqrt: name = real ? "real_root" : "root"; break;
            case BuiltinFunction::Conjugate: name = "conjugate"; break;
            case BuiltinFunction::Abs: name = "abs"; break;
            default: return fail_invalid_argument(fmt::format("Builtin function {} is not defined.", id));
        }
        return emit_operator(dst, name, std::span<const Slot>(&arg, 1));
    }

    Status join(const Slot& dst, const Slot& cond, const Slot& if_nonzero, const Slot& if_zero) override {
        CORVESTA_TRY(load_operand(G0, cond));
        // A value xored with itself is zero, so Ret holds 0 and G1 becomes a mask that is true
        // when cond is zero.
        CORVESTA_TRY(mir_.emit_xor(Reg::Ret, G0, G0));
        CORVESTA_TRY(mir_.emit_eq(G1, G0, Reg::Ret));
        // emit_ifelse reads its mask from memory, so it is parked in the slot of __Arg0 before G0
        // and G1 are loaded again.
        CORVESTA_TRY(store_result(G1, Slot{SlotKind::Arg, 0}));
        CORVESTA_TRY(load_operand(G0, if_nonzero));
        CORVESTA_TRY(load_operand(G1, if_zero));
        const SymbolRef mask = program_.block().symbols().find_symbol("__Arg0");
        // True selects G1 and false G0. With cond = 3 the mask is false and the result is
        // if_nonzero; with cond = 0 it is if_zero.
        CORVESTA_TRY(mir_.emit_ifelse(G2, G1, G0, mask->loc()));
        return store_result(G2, dst);
    }

    void set_param_count(std::uint64_t count) override { declared_ = count; }

    Result<Application> compile() override {
        CORVESTA_TRY(check_declared_parameter_count(declared_));
        // Outputs live in stack slots until here and are copied to memory, output 3 of a complex
        // program at word 6. Every index below the highest written must exist: writing only Out2
        // makes this loop fail on Out0.
        for (std::uint64_t j = 0; j < outputs_; ++j) {
            CORVESTA_TRY(load_operand(G0, Slot::out(j)));
            CORVESTA_TRY(mir_.encode_instruction(mir::Save{G0, Loc::Mem(static_cast<std::uint32_t>(j * step_))}));
        }
        AssemblyInput input;
        input.config = config_;
        // Covers parameters that were read without being declared: 2 declared and Param4 read give
        // max(2, 5) = 5, or 10 words when complex.
        input.counts.params = std::max(declared_, registered_) * step_;
        input.counts.obs = outputs_ * step_;
        input.counts.states = program_.counts.states;
        input.constants = mir_.constants();
        input.used_functions = used_;
        // The constants were copied just above, before mir_ is replaced by an empty Mir;
        // instructions added after this point would not reach the application.
        Mir ir = std::exchange(mir_, Mir(Config{}));
        const FrameRecord frame = CORVESTA_TRY(compile_to_ir(ir, input.constants));
        input.stack_words = std::max(program_.stack_words(), frame.count);
        return Application::assemble(std::move(input), real_params_, std::move(ir));
    }

private:
    // label, if_else and go_to must agree on this text for a jump to find its target: id 7 is
    // ".S7" in all three.
    static std::string label_name(std::uint64_t id) { return fmt::format(".S{}", id); }

    // Must give the same location as the symbol made in load_operand, since marks are entered by
    // this one and looked up by the other.
    Loc param_loc(std::uint64_t k) const { return Loc::Param(static_cast<std::uint32_t>(k * step_)); }

    Status check_param(std::uint64_t k) const {
        if (k > kMaxParameterIndex)
            return fail_invalid_argument(
                fmt::format("parameter index {} out of range (at most {})", k, kMaxParameterIndex));
        return {};
    }

    // Slots other than parameters are ignored. A mark stays for the rest of the program and
    // affects loads emitted after it, not those already written.
    Status mark_real(const Slot& s) {
        if (s.kind != SlotKind::Param) return {};
        CORVESTA_TRY(check_param(s.index));
        real_params_.insert(param_loc(s.index));
        return {};
    }

    Status load_operand(Reg r, const Slot& s) {
        SymbolTable& t = program_.block().symbols();
        switch (s.kind) {
            case SlotKind::Param: {
                CORVESTA_TRY(check_param(s.index));
                // Registers the gaps too, so that position depends on the index and not on the
                // order of use: reading Param3 first creates Param0 to Param3, the last at 3 *
                // step.
                for (std::uint64_t j = registered_; j <= s.index; ++j) {
                    const std::string name = fmt::format("Param{}", j);
                    if (t.find_symbol(name)) continue;
                    t.add_symbol(name, LocKind::Param, t.next_param);
                    t.next_param += t.step;
                }
                registered_ = std::max(registered_, s.index + 1);
                const std::string name = fmt::format("Param{}", s.index);
                const SymbolRef sym = t.find_symbol(name);
                if (sym->kind != LocKind::Param) return fail_invalid_argument(fmt::format("error adding {}.", name));
                CORVESTA_TRY(mir_.encode_instruction(mir::Load{r, sym->loc()}));
                if (real_params_.contains(sym->loc())) CORVESTA_TRY(mir_.emit_real(r, r));
                return {};
            }
            case SlotKind::Const: {
                const std::vector<double>& c = mir_.constants();
                if (s.index >= c.size() / 2)
                    return fail_invalid_argument("constant not found. Make sure constants are defined first.");
                const auto k = static_cast<std::uint32_t>(2 * s.index);
                if (c[k + 1] == 0.0) return mir_.encode_instruction(mir::LoadConst{r, k});
                // The real part goes through Ret, so no Gen register but r changes and an operand
                // already in G0 survives. A value the caller keeps in Ret would be lost.
                CORVESTA_TRY(mir_.encode_instruction(mir::LoadConst{Reg::Ret, k}));
                CORVESTA_TRY(mir_.encode_instruction(mir::LoadConst{r, k + 1}));
                return mir_.emit_complex(r, Reg::Ret, r);
            }
            case SlotKind::Temp:
            case SlotKind::Out: {
                const std::string name = fmt::format("{}{}", s.kind == SlotKind::Temp ? "Temp" : "Out", s.index);
                const SymbolRef sym = t.find_symbol(name);
                // Symbols for these are made by store_result, so a slot read before its first
                // write is refused here.
                if (!sym || sym->kind != LocKind::Stack)
                    return fail_invalid_argument(fmt::format("{} not found.", name));
                return mir_.encode_instruction(mir::Load{r, sym->loc()});
            }
            default: return fail_invalid_argument(fmt::format("{} is not defined.", debug_form(s)));
        }
    }

    Status store_result(Reg r, const Slot& s) {
        SymbolTable& t = program_.block().symbols();
        switch (s.kind) {
            case SlotKind::Temp:
            case SlotKind::Out: {
                if (s.index > kMaxSlotIndex)
                    return fail_invalid_argument(fmt::format("slot index {} out of range", s.index));
                // Tracks the highest index, not the number of writes; compile relies on it.
                if (s.kind == SlotKind::Out) outputs_ = std::max(outputs_, s.index + 1);
                const std::string name = fmt::format("{}{}", s.kind == SlotKind::Temp ? "Temp" : "Out", s.index);
                SymbolRef sym = t.find_symbol(name);
                if (!sym) {
                    sym = t.add_symbol(name, LocKind::Stack, t.next_stack);
                    t.next_stack += t.step;
                } else if (sym->kind != LocKind::Stack) {
                    return fail_invalid_argument(fmt::format("error adding {}", name));
                }
                return mir_.encode_instruction(mir::Save{r, sym->loc()});
            }
            case SlotKind::Arg: {
                const SymbolRef sym = t.find_symbol(fmt::format("__Arg{}", s.index));
                if (sym && sym->kind == LocKind::Stack) return mir_.encode_instruction(mir::Save{r, sym->loc()});
                return {};
            }
            default: return fail_invalid_argument(fmt::format("cannot write to {}", debug_form(s)));
        }
    }

    Status sum_or_product(const Slot& dst, std::span<const Slot> args, std::uint64_t real_count, BinaryOp op) {
        if (args.empty())
            return fail_invalid_argument(op == BinaryOp::Plus ? "add without arguments" : "mul without arguments");
        bool negate = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i < real_count) CORVESTA_TRY(mark_real(args[i]));
            // A constant factor of exactly -1 flips the sign instead of costing a multiplication,
            // so x * -1 * -1 ends as x with no arithmetic. The first factor is exempt because G0
            // needs a starting value.
            if (op == BinaryOp::Times && i > 0 && args[i].kind == SlotKind::Const) {
                const std::vector<double>& c = mir_.constants();
                if (args[i].index < c.size() / 2 && c[2 * args[i].index] == -1.0 && c[2 * args[i].index + 1] == 0.0) {
                    negate = !negate;
                    continue;
                }
            }
            CORVESTA_TRY(load_operand(i == 0 ? G0 : G1, args[i]));
            // A left fold in G0: for a, b, c it computes a op b, then that op c, with G1 reloaded
            // for each operand.
            if (i > 0) CORVESTA_TRY(mir_.emit_binary(op, G0, G0, G1));
        }
        if (negate) CORVESTA_TRY(mir_.emit_neg(G0, G0));
        return store_result(G0, dst);
    }

    Status emit_operator(const Slot& dst, std::string_view name, std::span<const Slot> args) {
        if (args.size() > kMaxCallArguments)
            return fail_invalid_argument(
                fmt::format("{} has {} arguments, more than {}", name, args.size(), kMaxCallArguments));
        // A user function of one or two arguments reads them from the
        // argument registers, as a built-in does.
        const bool builtin = find_math_builtin(name).has_value() || is_register_user_function(config_, name);
        if (!builtin && !name.starts_with("composer_")) {
            // The argument count is part of the test: an operator name with another count goes on
            // to the general call.
            if (is_unary_operator_name(name) && args.size() == 1) {
                using Emit = Status (Mir::*)(Reg, Reg);
                static constexpr std::pair<std::string_view, Emit> kUnary[] = {
                    {"neg", &Mir::emit_neg},
                    {"not", &Mir::emit_not},
                    {"abs", &Mir::emit_abs},
                    {"abs2", &Mir::emit_abs2},
                    {"root", &Mir::emit_root},
                    {"real_root", &Mir::emit_real_root},
                    {"recip", &Mir::emit_recip},
                    {"round", &Mir::emit_round},
                    {"floor", &Mir::emit_floor},
                    {"trunc", &Mir::emit_trunc},
                    {"ceiling", &Mir::emit_ceiling},
                    {"real", &Mir::emit_real},
                    {"imaginary", &Mir::emit_imaginary},
                    {"conjugate", &Mir::emit_conjugate},
                    {"iszero", &Mir::emit_is_zero},
                    {"square", &Mir::emit_square},
                    {"cube", &Mir::emit_cube},
                    {"frac", &Mir::emit_frac},
                };
                // A name that is_unary_operator_name accepts but the table lacks is refused, so a
                // new operator needs an entry in both places.
                for (const auto& [n, emit] : kUnary)
                    if (n == name) {
                        CORVESTA_TRY(load_operand(G0, args[0]));
                        CORVESTA_TRY((mir_.*emit)(G1, G0));
                        return store_result(G1, dst);
                    }
                return fail_invalid_argument(fmt::format("unary operator {} is not recognized", name));
            }
            if (is_binary_operator_name(name) && args.size() == 2) {
                using Emit = Status (Mir::*)(Reg, Reg, Reg);
                static constexpr std::pair<std::string_view, Emit> kBinary[] = {
                    {"plus", &Mir::emit_plus},     {"minus", &Mir::emit_minus},     {"times", &Mir::emit_times},
                    {"divide", &Mir::emit_divide}, {"gt", &Mir::emit_gt},           {"geq", &Mir::emit_geq},
                    {"lt", &Mir::emit_lt},         {"leq", &Mir::emit_leq},         {"eq", &Mir::emit_eq},
                    {"or", &Mir::emit_or},         {"complex", &Mir::emit_complex}, {"neq", &Mir::emit_neq},
                    {"and", &Mir::emit_and},       {"xor", &Mir::emit_xor},         {"rem", &Mir::emit_rem},
                };
                for (const auto& [n, emit] : kBinary)
                    if (n == name) {
                        CORVESTA_TRY(load_operand(G0, args[0]));
                        CORVESTA_TRY(load_operand(G1, args[1]));
                        CORVESTA_TRY((mir_.*emit)(G2, G0, G1));
                        return store_result(G2, dst);
                    }
                return fail_invalid_argument(fmt::format("binary operator {} is not recognized", name));
            }
            // A general call takes its arguments from memory: each goes through G0 to its __Arg
            // slot, overwriting what an earlier call or join left there.
            for (std::size_t i = 0; i < args.size(); ++i) {
                CORVESTA_TRY(load_operand(G0, args[i]));
                CORVESTA_TRY(store_result(G0, Slot{SlotKind::Arg, i}));
            }
            CORVESTA_TRY(mir_.emit_call(name, static_cast<std::uint32_t>(args.size())));
            used_.insert(std::string(name));
            return store_result(Reg::Ret, dst);
        }
        // Register functions take one or two arguments, in Left and Right; none or three and more
        // are refused.
        if (args.size() == 1) {
            CORVESTA_TRY(load_operand(G0, args[0]));
            CORVESTA_TRY(mir_.encode_instruction(mir::Mov{Reg::Left, G0}));
        } else if (args.size() == 2) {
            CORVESTA_TRY(load_operand(G0, args[0]));
            CORVESTA_TRY(load_operand(G1, args[1]));
            CORVESTA_TRY(mir_.encode_instruction(mir::Mov{Reg::Right, G1}));
            CORVESTA_TRY(mir_.encode_instruction(mir::Mov{Reg::Left, G0}));
        } else {
            return fail_invalid_argument(fmt::format("wrong number of arguments to {}", name));
        }
        CORVESTA_TRY(mir_.emit_call(name, static_cast<std::uint32_t>(args.size())));
        used_.insert(std::string(name));
        return store_result(Reg::Ret, dst);
    }

    Config config_;
    Program program_;
    Mir mir_;
    LocationSet real_params_;
    std::set<std::string> used_;
    std::uint64_t declared_ = 0;
    // One past the highest parameter index loaded; every index below it has a symbol.
    std::uint64_t registered_ = 0;
    std::uint64_t outputs_ = 0;
    std::uint64_t step_ = 1;
};

}  // namespace

std::unique_ptr<FrontEnd> make_composer(Config config) { return std::make_unique<Composer>(std::move(config)); }

}  // namespace corvesta::jit
