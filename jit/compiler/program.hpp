// Programs and applications: what the front ends build and what the JIT
// hands back.
//
// A `Program` is a statement block with its constants, the names of the
// functions it calls and its configuration; front ends build its expressions
// through `unary`, `binary` (with the cheaper forms of integer powers, the
// product and sum rewrites, min/max/heaviside as selections) and the loop
// helpers. `Program::from_cell_model` builds one from an expression model.
//
// `Application::from_program` is the compile driver: common subexpressions,
// the block written into a `Mir`, the subroutines of repeated shapes, the IR
// passes, then `Application::assemble`, which the Symbolica composer also
// calls with IR it wrote itself. An application runs on the byte-code
// interpreter (the runner) and holds no machine code: its native kernels are
// built from its IR apart, by `NativeKernel` (jit/compiler/native_kernel.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "jit/compiler/block.hpp"
#include "jit/compiler/cell_model.hpp"
#include "jit/constant_table.hpp"

namespace corvesta::jit {

// The counts an application sizes its memory by.
struct ProgramCounts {
    std::uint64_t states = 0;
    std::uint64_t params = 0;
    std::uint64_t obs = 0;
    std::uint64_t diffs = 0;
    std::uint64_t fifth = 0;
};

class Program {
public:
    explicit Program(Config config);

    [[nodiscard]] const Config& config() const noexcept { return config_; }
    [[nodiscard]] Config& config() noexcept { return config_; }
    [[nodiscard]] Block& block() noexcept { return block_; }
    [[nodiscard]] const Block& block() const noexcept { return block_; }
    [[nodiscard]] ConstantTable& constants() noexcept { return constants_; }
    [[nodiscard]] const ConstantTable& constants() const noexcept { return constants_; }
    [[nodiscard]] const std::set<std::string>& used_functions() const noexcept { return used_functions_; }
    [[nodiscard]] std::set<std::string>& used_functions() noexcept { return used_functions_; }
    ProgramCounts counts;
    std::optional<std::string> name;

    // The constant node of a value, interned by numeric comparison.
    [[nodiscard]] Node constant(double v);

    [[nodiscard]] Node unary(const Operation& op, Node child);
    [[nodiscard]] Result<Node> binary(const Operation& op, Node left, Node right);
    [[nodiscard]] Result<Node> combine(const Operation& op, Node left, Node right);
    // The closing statements of one turn of a "Sum" or "Product" loop.
    [[nodiscard]] Result<Node> emit_reduction_step(std::string_view kind, const Node& term, const Node& index,
                                                   const Node& end, const Node& accumulator, std::uint64_t label);
    // Opens a "Sum" or "Product" loop; the accumulator and the label number.
    [[nodiscard]] Result<std::pair<Node, std::uint64_t>> open_accumulator(std::string_view op, const Node& index,
                                                                          const Node& first);

    [[nodiscard]] Status compile_equation(const Equation& eq);
    [[nodiscard]] Result<Node> node_from_expr(const Expr& e);
    [[nodiscard]] Result<Node> node_from_poly_op(const std::string& op, const std::vector<Expr>& args);

    [[nodiscard]] static Result<Program> from_cell_model(const CellModel& model, Config config);

    // The frame words the program's statements need.
    [[nodiscard]] std::uint32_t stack_words() const noexcept { return block_.symbols().next_stack; }

private:
    [[nodiscard]] Result<Node> balanced(const Operation& op, const std::vector<Expr>& args, std::size_t lo,
                                        std::size_t hi);

    Config config_;
    Block block_;
    ConstantTable constants_;
    std::set<std::string> used_functions_;
    std::uint64_t label_counter_ = 0;
};

// The parameter slots known to hold real values (complex programs).
using LocationSet = std::unordered_set<Loc, LocHash>;

// What `Application::assemble` needs of a program besides its IR.
struct AssemblyInput {
    Config config;
    ProgramCounts counts;
    std::vector<double> constants;
    std::set<std::string> used_functions;
    std::uint32_t stack_words = 0;
    std::uint64_t reserved = 0;  // the program's reserved word, kept for the application file
};

class Application {
public:
    [[nodiscard]] static Result<Application> from_program(Program& program, const LocationSet& real_locs);
    [[nodiscard]] static Result<Application> assemble(AssemblyInput program, const LocationSet& real_locs, Mir mir);

    [[nodiscard]] const Config& config() const noexcept { return config_; }
    [[nodiscard]] const ProgramCounts& counts() const noexcept { return counts_; }
    [[nodiscard]] const Mir& mir() const noexcept { return *runner_.mir; }
    [[nodiscard]] const std::set<std::string>& used_functions() const noexcept { return used_functions_; }
    [[nodiscard]] bool can_simd() const noexcept { return can_simd_; }
    [[nodiscard]] bool can_fast() const noexcept { return can_fast_; }
    // What the application file stores beside the IR.
    [[nodiscard]] const std::vector<double>& program_constants() const noexcept { return constants_; }
    [[nodiscard]] std::uint64_t reserved_word() const noexcept { return reserved_; }
    [[nodiscard]] std::uint64_t stack_words() const noexcept { return runner_.stack.size(); }
    [[nodiscard]] const LocationSet& real_locs() const noexcept { return real_locs_; }
    // The complex IR before lowering, kept for the x86-64 complex form when
    // the configuration asks for it (`fast_complex` on a native, amd or
    // amd-avx target); null otherwise and for IR read back from an image,
    // which is stored lowered.  The complex form follows the lowering's
    // realness, so either road gives the same bits.
    [[nodiscard]] const Mir* complex_source() const noexcept { return complex_source_.get(); }

    // The parameter buffer (count_params + 1 words) and the data memory of
    // one row: states, observables, derivatives, one spare word.
    [[nodiscard]] std::span<double> params() noexcept { return params_; }
    [[nodiscard]] std::span<const double> params() const noexcept { return params_; }
    [[nodiscard]] std::span<double> memory() noexcept { return runner_.mem; }
    [[nodiscard]] std::span<double> states() noexcept { return memory().subspan(0, counts_.states); }
    [[nodiscard]] std::span<double> observables() noexcept { return memory().subspan(counts_.states, counts_.obs); }
    [[nodiscard]] std::span<double> derivatives() noexcept {
        return memory().subspan(counts_.states + counts_.obs, counts_.diffs);
    }

    // One run of the program over its memory on the interpreter.
    [[nodiscard]] Status run() { return runner_.run(params_); }

    // "bytecode" (the listing) and "stats" write their file; the machine-code
    // requests ("scalar", "simd", "fast") have no code here and give false,
    // as does any other text.
    [[nodiscard]] bool dump(const std::string& path, std::string_view what) const;

private:
    Config config_;
    ProgramCounts counts_;
    std::vector<double> params_;
    std::set<std::string> used_functions_;
    std::vector<double> constants_;
    std::uint64_t reserved_ = 0;
    LocationSet real_locs_;
    std::shared_ptr<const Mir> complex_source_;
    ByteCodeRunner runner_;
    bool can_simd_ = false;
    bool can_fast_ = false;
};

}  // namespace corvesta::jit
