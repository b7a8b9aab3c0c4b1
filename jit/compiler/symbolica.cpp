// The instruction translator: walks a Symbolica model into a front end,
// records the instruction dump when asked and writes the debug files of the
// compiled result.

#include "jit/compiler/symbolica.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/foundations/file_writer.hpp"

namespace corvesta::jit {

namespace {

// Creates or truncates a file (mode 0666 before the umask) and writes the
// bytes; failures are not reported, as for every debug file.
void write_debug_file(const std::string& path, std::string_view bytes) { (void)write_new_file(path, bytes); }

}  // namespace

// A configuration without a user set and a name the set does not hold both give false, so a caller
// may ask about any name. Among the set's functions only the kinds Real1 and Real2 qualify.
bool is_register_user_function(const Config& config, std::string_view name) {
    if (config.defuns == nullptr) return false;
    const Func* f = config.defuns->find(name);
    return f != nullptr && (f->kind == FuncKind::Real1 || f->kind == FuncKind::Real2);
}

InstructionTranslator::InstructionTranslator(Config config) : config_(std::move(config)) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The creation time in milliseconds goes into the name of each debug file, so the dumps of one
    // translation carry the same number.
    name_ = std::to_string(now.count());
    front_ = (config_.options & kOptDirect) != 0 ? make_composer(config_) : make_model_compiler(config_);
    recording_ = (config_.options & kOptDebugInstructions) != 0;
}

// Constants are handed over before the first instruction, because instructions refer to them by
// slot index and the direct front end writes IR as each instruction arrives. The first operation
// that fails ends the walk with its status; its text has already been recorded by then.
Status InstructionTranslator::translate(const SymbolicaModel& model) {
    for (const SymbolicaConstant& c : model.constants) {
        const auto [re, im] = c.value();
        if (recording_) constant_texts_.push_back(written_form(re, im));
        (void)front_->add_constant(re, im);
    }
    for (const SymbolicaInstruction& ins : model.instructions) {
        if (recording_) instruction_texts_.push_back(written_form(ins));
        // The alternative is picked at compile time. The last branch stands for Join, so a new
        // instruction type without the members of Join fails to compile here until it gets a
        // branch of its own.
        const Status st = std::visit(
            [&](const auto& i) -> Status {
                using T = std::decay_t<decltype(i)>;
                if constexpr (std::is_same_v<T, sym::Add>) return front_->add(i.dst, i.args, i.real_count);
                else if constexpr (std::is_same_v<T, sym::Mul>) return front_->mul(i.dst, i.args, i.real_count);
                else if constexpr (std::is_same_v<T, sym::Pow>) return front_->pow(i.dst, i.base, i.exponent, i.real);
                else if constexpr (std::is_same_v<T, sym::Powf>) return front_->powf(i.dst, i.base, i.exponent, i.real);
                else if constexpr (std::is_same_v<T, sym::Fun>) return front_->fun(i.dst, i.name, i.args, i.real);
                else if constexpr (std::is_same_v<T, sym::ExternalFun>)
                    return front_->external_fun(i.dst, i.name, i.args);
                else if constexpr (std::is_same_v<T, sym::Assign>) return front_->assign(i.dst, i.src);
                else if constexpr (std::is_same_v<T, sym::IfElse>) return front_->if_else(i.cond, i.label);
                else if constexpr (std::is_same_v<T, sym::Goto>) return front_->go_to(i.label);
                else if constexpr (std::is_same_v<T, sym::Label>) return front_->label(i.label);
                else return front_->join(i.dst, i.cond, i.if_nonzero, i.if_zero);
            },
            ins);
        if (!st) return st;
    }
    return {};
}

// Call this after translate and set_param_count. The instruction dump is written before the front
// end compiles, so it is there to read even when compilation fails. The other dumps need the
// finished application, and their results are ignored so that debug output cannot fail a compile.
Result<Application> InstructionTranslator::compile_and_dump() {
    CORVESTA_TRY(config_.check_inner_apps());
    if (recording_)
        write_debug_file(fmt::format("instructions_{}.txt", name_),
                         written_dump(instruction_texts_, dump_count_, constant_texts_));
    Application app = CORVESTA_TRY(front_->compile());
    if ((config_.options & kOptDebugStats) != 0) (void)app.dump(fmt::format("tarnex_{}_stats.txt", name_), "stats");
    if ((config_.options & kOptDebugBytecode) != 0)
        (void)app.dump(fmt::format("tarnex_{}_bytecode.txt", name_), "bytecode");
    // The application holds only byte code (its native kernels are built
    // later, from its IR), so the scalar and SIMD dumps have nothing to write.
    return app;
}

// The translator works on its own copy of the configuration. The parameter count is set after the
// instructions have been translated but before compile, and an error in reading or translating
// returns before anything is compiled.
Result<Application> read_symbolica_model(const Config& config, std::string_view text, std::uint64_t extra) {
    InstructionTranslator translator(config);
    const SymbolicaModel model = CORVESTA_TRY(read_symbolica_text(text));
    CORVESTA_TRY(translator.translate(model));
    translator.set_param_count(extra);
    return translator.compile_and_dump();
}

}  // namespace corvesta::jit
