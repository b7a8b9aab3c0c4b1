// Symbolica instruction programs: the flat programs over numbered slots that
// the computer-algebra system Symbolica exports for an evaluator, read from
// JSON or from a text listing, and compiled into an `Application` through one
// of two front ends.
//
//   read_symbolica_model(config, text, extra)
//     -> InstructionTranslator (records the instruction dump when asked)
//     -> Composer (option `direct`: writes IR as the instructions arrive) or
//        ModelCompiler (builds a statement program of expression trees,
//        inlining single-use values, and runs the compile driver)
//
// A text that begins with "[[{" is JSON; anything else is a listing:
//
//   ([('add', ('temp', 0), [('param', 0), ('param', 1)], 0),
//     ('mul', ('out', 0), [('temp', 0), ('const', 0)], 0)], 0, [1/2+3𝑖/4])
//
// Both readers take untrusted text: every integer is range-checked where it is
// read, and slot indices are bounded (kMaxSlotIndex) before any front end
// allocates by them.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jit/compiler/program.hpp"

namespace corvesta::jit {

enum class SlotKind : std::uint8_t { Param = 0, Const = 1, Temp = 2, Out = 3, Static = 4, Arg = 5 };

// A slot of an instruction program.
struct Slot {
    SlotKind kind = SlotKind::Param;
    std::uint64_t index = 0;

    [[nodiscard]] static Slot param(std::uint64_t i) { return {SlotKind::Param, i}; }
    [[nodiscard]] static Slot constant(std::uint64_t i) { return {SlotKind::Const, i}; }
    [[nodiscard]] static Slot temp(std::uint64_t i) { return {SlotKind::Temp, i}; }
    [[nodiscard]] static Slot out(std::uint64_t i) { return {SlotKind::Out, i}; }
    friend bool operator==(const Slot&, const Slot&) = default;
};

// The highest slot index the readers accept (index × 2 stays within the IR's
// 32-bit positions), and the highest parameter index the front ends accept: a
// parameter index k registers every parameter below it, so this bound is what
// keeps a crafted index from exhausting memory.
inline constexpr std::uint64_t kMaxSlotIndex = (std::uint64_t{1} << 24) - 1;
inline constexpr std::uint64_t kMaxParameterIndex = (std::uint64_t{1} << 16) - 1;

// The declared parameter count (the caller's `extra`) sizes the parameter
// buffer; no program can address more than kMaxParameterIndex + 1 parameters.
[[nodiscard]] Status check_declared_parameter_count(std::uint64_t count);

// A function of the configuration's user set that takes its one or two
// arguments in the argument registers (as the built-ins do), not in the
// frame's argument slots.
[[nodiscard]] bool is_register_user_function(const Config& config, std::string_view name);

// "Temp(4)", "Param(0)", ...
[[nodiscard]] std::string debug_form(const Slot& s);

namespace sym {
struct Add {
    Slot dst;
    std::vector<Slot> args;
    std::uint64_t real_count = 0;
    friend bool operator==(const Add&, const Add&) = default;
};
struct Mul {
    Slot dst;
    std::vector<Slot> args;
    std::uint64_t real_count = 0;
    friend bool operator==(const Mul&, const Mul&) = default;
};
struct Pow {
    Slot dst, base;
    std::int64_t exponent = 0;
    bool real = false;
    friend bool operator==(const Pow&, const Pow&) = default;
};
struct Powf {
    Slot dst, base, exponent;
    bool real = false;
    friend bool operator==(const Powf&, const Powf&) = default;
};
struct Fun {
    Slot dst;
    std::string name;
    std::vector<Slot> args;
    bool real = false;
    friend bool operator==(const Fun&, const Fun&) = default;
};
struct ExternalFun {
    Slot dst;
    std::string name;
    std::vector<Slot> args;
    friend bool operator==(const ExternalFun&, const ExternalFun&) = default;
};
struct Assign {
    Slot dst, src;
    friend bool operator==(const Assign&, const Assign&) = default;
};
struct IfElse {
    Slot cond;
    std::uint64_t label = 0;
    friend bool operator==(const IfElse&, const IfElse&) = default;
};
struct Goto {
    std::uint64_t label = 0;
    friend bool operator==(const Goto&, const Goto&) = default;
};
struct Label {
    std::uint64_t label = 0;
    friend bool operator==(const Label&, const Label&) = default;
};
struct Join {
    Slot dst, cond, if_nonzero, if_zero;
    friend bool operator==(const Join&, const Join&) = default;
};
}  // namespace sym

using SymbolicaInstruction = std::variant<sym::Add, sym::Mul, sym::Pow, sym::Powf, sym::Fun, sym::ExternalFun,
                                          sym::Assign, sym::IfElse, sym::Goto, sym::Label, sym::Join>;

// A model constant: a real value, or a complex one as two fractions.
struct SymbolicaConstant {
    bool complex = false;
    double words[4] = {0.0, 1.0, 0.0, 1.0};  // real: words[0]; complex: re num, re den, im num, im den

    [[nodiscard]] static SymbolicaConstant real(double v) { return {false, {v, 1.0, 0.0, 1.0}}; }
    // (re, im) as translation uses them.
    [[nodiscard]] std::pair<double, double> value() const;
    friend bool operator==(const SymbolicaConstant& a, const SymbolicaConstant& b);
};

struct SymbolicaModel {
    std::vector<SymbolicaInstruction> instructions;
    std::uint64_t count = 0;
    std::vector<SymbolicaConstant> constants;
    friend bool operator==(const SymbolicaModel&, const SymbolicaModel&) = default;
};

[[nodiscard]] Result<SymbolicaModel> read_symbolica_json(std::string_view text);
[[nodiscard]] Result<SymbolicaModel> read_symbolica_listing(std::string_view text);
// JSON when the text begins with "[[{", else the listing.
[[nodiscard]] Result<SymbolicaModel> read_symbolica_text(std::string_view text);

// The written forms of the instruction dump (which the listing reader reads
// back, except ExternalFun, written as empty text, and Static/Arg slots "?").
[[nodiscard]] std::string written_form(const SymbolicaInstruction& ins);
[[nodiscard]] std::string written_form(double re, double im);
[[nodiscard]] std::string written_dump(const std::vector<std::string>& instructions, std::uint64_t count,
                                       const std::vector<std::string>& constants);

// The functions a `builtin` operation names by id; both front ends refuse
// any other id.
enum class BuiltinFunction : std::uint32_t { Exp = 2, Ln = 3, Sin = 4, Cos = 5, Sqrt = 6, Conjugate = 7, Abs = 8 };

// The interface both front ends implement, one operation per instruction.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    virtual std::uint64_t add_constant(double re, double im) = 0;
    [[nodiscard]] virtual Status add(const Slot& dst, std::span<const Slot> args, std::uint64_t real_count) = 0;
    [[nodiscard]] virtual Status mul(const Slot& dst, std::span<const Slot> args, std::uint64_t real_count) = 0;
    [[nodiscard]] virtual Status pow(const Slot& dst, const Slot& base, std::int64_t exponent, bool real) = 0;
    [[nodiscard]] virtual Status powf(const Slot& dst, const Slot& base, const Slot& exponent, bool real) = 0;
    [[nodiscard]] virtual Status assign(const Slot& dst, const Slot& src) = 0;
    [[nodiscard]] virtual Status label(std::uint64_t id) = 0;
    [[nodiscard]] virtual Status if_else(const Slot& cond, std::uint64_t id) = 0;
    [[nodiscard]] virtual Status go_to(std::uint64_t id) = 0;
    [[nodiscard]] virtual Status external_fun(const Slot& dst, std::string_view name, std::span<const Slot> args) = 0;
    [[nodiscard]] virtual Status fun(const Slot& dst, std::string_view name, std::span<const Slot> args, bool real) = 0;
    [[nodiscard]] virtual Status builtin(const Slot& dst, std::uint32_t id, const Slot& arg, bool real) = 0;
    [[nodiscard]] virtual Status join(const Slot& dst, const Slot& cond, const Slot& if_nonzero,
                                      const Slot& if_zero) = 0;
    virtual void set_param_count(std::uint64_t count) = 0;
    [[nodiscard]] virtual Result<Application> compile() = 0;
};

// Writes IR directly while it receives the instructions.
[[nodiscard]] std::unique_ptr<FrontEnd> make_composer(Config config);
// Collects the instructions and lowers them into a statement program.
[[nodiscard]] std::unique_ptr<FrontEnd> make_model_compiler(Config config);

class InstructionTranslator {
public:
    // The Composer under option `direct`, else the model compiler.
    explicit InstructionTranslator(Config config);

    [[nodiscard]] Status translate(const SymbolicaModel& model);
    void set_param_count(std::uint64_t count) { front_->set_param_count(count); }
    // Checks inner applications, writes the instruction dump when recording,
    // compiles and writes the debug dumps the options ask for.
    [[nodiscard]] Result<Application> compile_and_dump();

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] const std::vector<std::string>& instruction_texts() const noexcept { return instruction_texts_; }
    [[nodiscard]] const std::vector<std::string>& constant_texts() const noexcept { return constant_texts_; }

private:
    std::string name_;
    std::vector<std::string> instruction_texts_;
    std::vector<std::string> constant_texts_;
    std::uint64_t dump_count_ = 0;
    Config config_;
    std::unique_ptr<FrontEnd> front_;
    bool recording_ = false;
};

// Reads, translates and compiles an instruction program; `extra` is the
// declared number of input parameters.
[[nodiscard]] Result<Application> read_symbolica_model(const Config& config, std::string_view text,
                                                       std::uint64_t extra);

}  // namespace corvesta::jit
