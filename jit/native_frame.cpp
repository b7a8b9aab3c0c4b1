/*
 * Computes how many stack words a program's frame needs and refuses programs that leave their
 * memory or parameter blocks or exceed the stack limit. The frame starts from the caller's layout
 * and only grows: first for touched slots and argument lists, then for calls of the program
 * itself, and the final size is measured against the limit. The remaining helpers answer questions
 * about subroutines, registers and argument lists for code emission.
 */
#include "jit/native_frame.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::jit {

std::vector<Loc> touched_locations(const mir::Instruction& ins) {
    using namespace mir;
    return std::visit(
        [](const auto& i) -> std::vector<Loc> {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, Save> || std::is_same_v<T, LoadMath>) {
                return {i.loc};
            } else if constexpr (std::is_same_v<T, LoadComplex> || std::is_same_v<T, SaveComplex>) {
                // A complex value fills two consecutive words, so a load at index 3 also reports
                // index 4 and the bounds check sees both.
                return {i.loc, Loc{i.loc.kind, i.loc.index + 1}};
            } else if constexpr (std::is_same_v<T, IfElse>) {
                return {i.cond};
            } else if constexpr (std::is_same_v<T, LoadArgs>) {
                if (!i.is_complex) return i.locs;
                // A complex argument is read as its two words.
                std::vector<Loc> words;
                words.reserve(2 * i.locs.size());
                for (const Loc& l : i.locs) {
                    words.push_back(l);
                    words.push_back(Loc{l.kind, l.index + 1});
                }
                return words;
            } else {
                // SaveArgs also ends up here with no locations; checked_native_frame accounts for
                // its stack words separately.
                return {};
            }
        },
        ins);
}

Result<NativeLayout> checked_native_frame(std::span<const mir::Instruction> program, const NativeLayout& layout) {
    NativeLayout frame = layout;
    for (const auto& ins : program)
        for (const Loc& l : touched_locations(ins)) {
            // The sum is taken in 64 bits so it cannot wrap; with 3 inputs and 2 outputs, indices
            // 0 to 4 pass and 5 is refused.
            if (l.kind == LocKind::Mem && l.index >= std::uint64_t{layout.inputs} + layout.outputs)
                return fail_internal("program reaches " + to_text(l) + " beyond its memory words");
            if (l.kind == LocKind::Param && l.index >= layout.params)
                return fail_internal("program reaches " + to_text(l) + " beyond its parameters");
            if (l.kind == LocKind::Stack && l.index >= frame.stack_words) frame.stack_words = l.index + 1;
        }
    // A condition in a valid Mem or Param word passes the loop above, so the stack-only rule needs
    // its own pass.
    CORVESTA_TRY(check_select_conditions(program));
    std::uint64_t area = 0;  // words of the argument area, from Stack(16)
    for (const auto& ins : program) {
        if (const auto* a = std::get_if<mir::LoadArgs>(&ins)) {
            const unsigned c = a->is_complex ? 1 : 0;
            // The shift by c halves the register capacity and doubles the words per argument. Once
            // a list is too long, the area covers all of it, not just the excess: 9 complex
            // arguments take 18 words, giving a frame of at least 34.
            if (a->locs.size() > (16u >> c)) area = std::max<std::uint64_t>(area, std::uint64_t{a->locs.size()} << c);
        } else if (const auto* s = std::get_if<mir::SaveArgs>(&ins)) {
            const unsigned c = s->is_complex ? 1 : 0;
            // Stores are capped at what the registers hold: n = 20 real arguments count as 16
            // words, and n = 3 complex ones as 6.
            area = std::max<std::uint64_t>(area, std::uint64_t{std::min<std::uint32_t>(s->n, 16u >> c)} << c);
        }
    }
    if (area != 0) {
        // Checked before the cast below, which would otherwise silently truncate the size.
        if (!fits_u32(16 + area)) return fail_internal("frame out of reach");
        frame.stack_words = std::max(frame.stack_words, static_cast<std::uint32_t>(16 + area));
    }
    return frame;
}

Status check_select_conditions(std::span<const mir::Instruction> program) {
    for (const auto& ins : program)
        if (const auto* i = std::get_if<mir::IfElse>(&ins); i != nullptr && i->cond.kind != LocKind::Stack)
            return fail_internal("IfElse condition should be stored in the stack");
    return {};
}

Result<NativeLayout> widened_for_self_calls(const Mir& mir, std::span<const mir::Instruction> program,
                                            NativeLayout frame) {
    const bool calls_self = std::ranges::any_of(program, [&](const mir::Instruction& i) {
        const auto* c = std::get_if<mir::Call>(&i);
        // A call without arguments is a subroutine call within the program and hands over no
        // memory or parameter block, so it needs no widening.
        if (c == nullptr || c->num_args == 0) return false;
        if (c->name == "@self") return true;
        const auto f = mir.find_function(c->name);
        return f && f->kind == FuncKind::SelfEntry;
    });
    if (!calls_self) return frame;
    // Each term is the end of one block, and the larger decides: 5 inputs, 2 outputs and 3
    // parameters give max(11, 19) = 19 words.
    const std::uint64_t need =
        std::max<std::uint64_t>(4 + std::uint64_t{frame.inputs} + frame.outputs, 16 + std::uint64_t{frame.params});
    if (!fits_u32(need)) return fail_internal("frame out of reach");
    frame.stack_words = std::max(frame.stack_words, static_cast<std::uint32_t>(need));
    return frame;
}

bool uses_subroutines(std::span<const mir::Instruction> program) {
    for (const auto& ins : program) {
        if (const auto* c = std::get_if<mir::Call>(&ins); c != nullptr && c->num_args == 0) return true;
        if (const auto* g = std::get_if<mir::Goto>(&ins); g != nullptr && g->label == ".ret") return true;
    }
    return false;
}

std::vector<std::uint8_t> used_gen_registers(std::span<const mir::Instruction> program, std::uint32_t first,
                                             std::uint32_t end) {
    std::vector<std::uint8_t> used;
    // One bit per register offset keeps duplicates out, which is why the range may span at most 32
    // registers. The result is not sorted: a program using offsets 3, 0, 3 yields 3, 0.
    std::uint32_t seen = 0;
    for (const auto& ins : program)
        for (const Reg& reg : mir::registers(ins))
            if (reg.is_gen() && reg.index >= first && reg.index < end && (seen & (1u << (reg.index - first))) == 0) {
                seen |= 1u << (reg.index - first);
                used.push_back(static_cast<std::uint8_t>(reg.index - first));
            }
    return used;
}

// Fields are ORed in, so the caller must pass a zeroed array. After a false return the array may
// be partly filled and should not be used.
bool packed_stack_indices(std::span<const Loc> locs, std::uint64_t (&packed)[4]) {
    if (locs.size() > 16) return false;
    for (std::size_t j = 0; j < locs.size(); ++j) {
        const Loc l = locs[j];
        if (l.kind != LocKind::Stack) continue;
        if (l.index >= 65536) return false;
        // Stack(5) as argument 6 lands in word 1 at bit 32.
        packed[j / 4] |= std::uint64_t{l.index} << (16 * (j % 4));
    }
    return true;
}

bool argument_count_fits(FuncKind kind, std::uint32_t num_args) noexcept {
    switch (kind) {
        case FuncKind::Real1:
        case FuncKind::RealPair: return num_args == 1;
        case FuncKind::Real2: return num_args == 2;
        case FuncKind::Complex1:
        case FuncKind::Complex2: return num_args == 1 || num_args == 2;
        // Other kinds have no fixed count checked here, so any number is accepted.
        default: return true;
    }
}

CorvestaError stack_limit_error(std::uint64_t limit) {
    return CorvestaError::invalid_argument(fmt::format(
        "Cannot compile due to reaching the stack limit (= {}). Consider increasing the increasing the limit using "
        "`Config.set_stack_limit`.",
        limit));
}

Status check_stack_limit(const NativeLayout& frame, std::uint64_t unit_bytes, bool points, std::uint64_t limit) {
    const std::uint64_t words =
        std::uint64_t{frame.stack_words} + frame.inputs + frame.outputs + (points ? frame.params : 0);
    // A total exactly equal to the limit is accepted. For example, 33 frame words with 3 inputs
    // and 2 outputs make 38 words, or 304 bytes at 8 bytes per word.
    if (words * unit_bytes > limit) return fail(stack_limit_error(limit));
    return {};
}

Status check_kernel_stack(const Mir& mir, const NativeLayout& layout, unsigned lanes, bool points) {
    const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
    const std::vector<mir::Instruction>& program = *decoded;
    // The bounds check runs first, and the widening takes its frame as input, so the result covers
    // both needs.
    const NativeLayout frame =
        CORVESTA_TRY(widened_for_self_calls(mir, program, CORVESTA_TRY(checked_native_frame(program, layout))));
    // Each word holds one 8-byte value per lane, so four lanes quadruple the stack a kernel needs.
    return check_stack_limit(frame, 8 * lanes, points, mir.config().stack_limit);
}

}  // namespace corvesta::jit
