// The peephole pass over a five-instruction window, and the IR statistics.
//
// The rules rely on the form the IR builders write: a value computed into a
// register is read by exactly one later operand before that register is
// written again, so a rule may drop the instruction that computed a value
// once it has rewritten that value's one reader. Every rewrite is exact
// except the reciprocal folds (x * (1/a) -> x / a, within one rounding) and
// the fused multiply-adds, which run only on targets whose code generators
// fuse and which drop the rounding of the product (Ternary is fused, in the
// interpreter as in native code).

#include <deque>
#include <map>

#include <fmt/format.h>

#include "core/foundations/file_writer.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

namespace {

using namespace mir;

constexpr std::size_t kWindow = 5;

bool is_slot0(Reg r) { return r == Reg::Ret || r == Reg::Left; }

// Whether two operands name one machine register (Ret and Left do, as do
// Temp and Right).
bool same_register(Reg a, Reg b) {
    const auto sa = a.slot(), sb = b.slot();
    if (sa && sb) return *sa == *sb;
    return a == b;
}

bool mentions(const Instruction& ins, Reg r) {
    for (const Reg& x : registers(ins))
        if (same_register(x, r)) return true;
    return false;
}

// An instruction the reciprocal and negation folds may move a computation
// across: no control flow and no call, which would clobber the call registers.
bool movable_across(const Instruction& ins) {
    return !std::holds_alternative<Call>(ins) && !std::holds_alternative<Label>(ins) &&
           !std::holds_alternative<Goto>(ins) && !std::holds_alternative<BranchIf>(ins) &&
           !std::holds_alternative<End>(ins) && !std::holds_alternative<LoadArgs>(ins) &&
           !std::holds_alternative<SaveArgs>(ins);
}

// For d := t op c (or c op t), the other operand and the fused operation;
// nothing for other forms. c must not be t itself.
std::optional<std::pair<Reg, TernaryOp>> fma_shape(const Binary& b, Reg t) {
    if (b.op == BinaryOp::Plus) {
        if (b.s1 == t && b.s2 != t) return std::pair{b.s2, TernaryOp::MulAdd};
        if (b.s2 == t && b.s1 != t) return std::pair{b.s1, TernaryOp::MulAdd};
    } else if (b.op == BinaryOp::Minus) {
        if (b.s1 == t && b.s2 != t) return std::pair{b.s2, TernaryOp::MulSub};
        if (b.s2 == t && b.s1 != t) return std::pair{b.s1, TernaryOp::NegMulAdd};
    }
    return std::nullopt;
}

// For d := t op other (or other op t) with op in {Times, Plus}: the other operand.
std::optional<Reg> commutative_other(const Binary& b, BinaryOp op, Reg t) {
    if (b.op != op) return std::nullopt;
    if (b.s1 == t && b.s2 != t) return b.s2;
    if (b.s2 == t && b.s1 != t) return b.s1;
    return std::nullopt;
}

struct Rewrite {
    std::vector<Instruction> written;
    Instruction head;
    std::size_t consumed;
};

template <class T>
const T* as(const Instruction& i) {
    return std::get_if<T>(&i);
}

std::optional<Rewrite> try_rules(const std::deque<Instruction>& w, bool complex, bool fma) {
    const Instruction &w1 = w[0], &w2 = w[1], &w3 = w[2], &w4 = w[3], &w5 = w[4];

    // 1: pair two complex multiplies by memory.
    if (complex) {
        const auto *l1 = as<Load>(w1), *l4 = as<Load>(w4);
        const auto *m2 = as<LoadMath>(w2), *m5 = as<LoadMath>(w5);
        const auto* s3 = as<Save>(w3);
        if (l1 && m2 && s3 && l4 && m5 && m2->op == ArithOp::Times && m5->op == ArithOp::Times && m2->s1 == l1->dst &&
            s3->src == m2->dst && m5->s1 == l4->dst && s3->loc != l4->loc && s3->loc != m5->loc && !is_slot0(l4->dst) &&
            !is_slot0(m5->dst)) {
            return Rewrite{{Load{Reg::Ret, l1->loc}, w4, LoadMath{ArithOp::Times, Reg::Ret, Reg::Ret, m2->loc}, w5},
                           Save{Reg::Ret, s3->loc},
                           5};
        }
    }
    if (const auto* s1 = as<Save>(w1)) {
        // 2: a value saved from Ret, reloaded and saved elsewhere.
        const auto* l2 = as<Load>(w2);
        if (const auto* s3 = as<Save>(w3); l2 && s3 && s1->src == Reg::Ret && l2->loc == s1->loc && s3->src == l2->dst)
            return Rewrite{{w1}, Save{Reg::Ret, s3->loc}, 3};
        // 3: store-to-load forwarding past an unrelated load.
        if (const auto* l3 = as<Load>(w3); l2 && l3 && l3->loc == s1->loc && l2->dst != l3->dst)
            return Rewrite{{w1, Mov{l3->dst, s1->src}}, w2, 3};
        // 4: a load and a memory operand that is the value just saved.
        if (const auto* m3 = as<LoadMath>(w3);
            l2 && m3 && m3->s1 == l2->dst && m3->loc == s1->loc && !is_slot0(s1->src))
            return Rewrite{
                {w1, Load{Reg::Ret, l2->loc}}, Binary{static_cast<BinaryOp>(m3->op), m3->dst, Reg::Ret, s1->src}, 3};
    }
    // 5: multiply, load the addend, add.
    if (fma) {
        if (const auto* b1 = as<Binary>(w1);
            b1 && b1->op == BinaryOp::Times && !same_register(b1->s1, Reg::Temp) && !same_register(b1->s2, Reg::Temp)) {
            std::optional<Reg> m;
            std::optional<Instruction> load_temp;
            if (const auto* l2 = as<Load>(w2)) m = l2->dst, load_temp = Load{Reg::Temp, l2->loc};
            if (const auto* c2 = as<LoadConst>(w2)) m = c2->dst, load_temp = LoadConst{Reg::Temp, c2->idx};
            const auto* b3 = as<Binary>(w3);
            if (m && b3 && *m != b1->dst) {
                const bool plus = b3->op == BinaryOp::Plus &&
                                  ((b3->s1 == b1->dst && b3->s2 == *m) || (b3->s1 == *m && b3->s2 == b1->dst));
                const bool minus_tm = b3->op == BinaryOp::Minus && b3->s1 == b1->dst && b3->s2 == *m;
                const bool minus_mt = b3->op == BinaryOp::Minus && b3->s1 == *m && b3->s2 == b1->dst;
                if (plus || minus_tm || minus_mt) {
                    const TernaryOp op = plus ? TernaryOp::MulAdd : minus_tm ? TernaryOp::MulSub : TernaryOp::NegMulAdd;
                    return Rewrite{{*load_temp}, Ternary{op, b3->dst, b1->s1, b1->s2, Reg::Temp}, 3};
                }
            }
        }
    }
    // 6: reorder a complex multiply chain.
    if (complex) {
        if (const auto *m1 = as<LoadMath>(w1), *m3 = as<LoadMath>(w3); m1 && m3) {
            if (const auto* l2 = as<Load>(w2); l2 && m1->op == ArithOp::Times && m3->op == ArithOp::Times &&
                                               m3->s1 == l2->dst && l2->dst != m1->dst && l2->dst != m1->s1)
                return Rewrite{{w2, w1}, w3, 3};
        }
    }
    // 7 and 8: a reciprocal or a negation folded into its reader two steps on.
    if (const auto* u1 = as<Unary>(w1); u1 && (u1->op == UnaryOp::Recip || u1->op == UnaryOp::Neg)) {
        const auto* b3 = as<Binary>(w3);
        if (b3 && movable_across(w2) && !mentions(w2, u1->dst) && !mentions(w2, u1->s1)) {
            const BinaryOp reader = u1->op == UnaryOp::Recip ? BinaryOp::Times : BinaryOp::Plus;
            const BinaryOp folded = u1->op == UnaryOp::Recip ? BinaryOp::Divide : BinaryOp::Minus;
            if (auto other = commutative_other(*b3, reader, u1->dst))
                return Rewrite{{w2}, Binary{folded, b3->dst, *other, u1->s1}, 3};
        }
    }
    if (fma) {
        // 9: multiply by memory, then add.
        if (const auto* m1 = as<LoadMath>(w1); m1 && m1->op == ArithOp::Times && !is_slot0(m1->s1)) {
            if (const auto* b2 = as<Binary>(w2)) {
                if (auto shape = fma_shape(*b2, m1->dst); shape && !is_slot0(shape->first))
                    return Rewrite{
                        {Load{Reg::Ret, m1->loc}}, Ternary{shape->second, b2->dst, m1->s1, Reg::Ret, shape->first}, 2};
            }
        }
        // 10: multiply, then add.
        if (const auto* b1 = as<Binary>(w1); b1 && b1->op == BinaryOp::Times) {
            if (const auto* b2 = as<Binary>(w2)) {
                if (auto shape = fma_shape(*b2, b1->dst))
                    return Rewrite{{}, Ternary{shape->second, b2->dst, b1->s1, b1->s2, shape->first}, 2};
            }
        }
    }

    // The two-instruction rules.
    if (const auto* u1 = as<Unary>(w1)) {
        if (const auto* m2 = as<Mov>(w2); m2 && m2->src == u1->dst)
            return Rewrite{{}, Unary{u1->op, m2->dst, u1->s1}, 2};
        if (const auto* b2 = as<Binary>(w2)) {
            if (u1->op == UnaryOp::Recip && b2->op == BinaryOp::Times && b2->s1 != b2->s2 &&
                (b2->s1 == u1->dst || b2->s2 == u1->dst)) {
                const Reg other = b2->s1 == u1->dst ? b2->s2 : b2->s1;
                return Rewrite{{}, Binary{BinaryOp::Divide, b2->dst, other, u1->s1}, 2};
            }
            if (u1->op == UnaryOp::Neg) {
                if (auto other = commutative_other(*b2, BinaryOp::Plus, u1->dst))
                    return Rewrite{{}, Binary{BinaryOp::Minus, b2->dst, *other, u1->s1}, 2};
            }
        }
        if (const auto* u2 = as<Unary>(w2); u2 && u2->s1 == u1->dst) {
            if ((u1->op == UnaryOp::IsZero && u2->op == UnaryOp::Not) ||
                (u1->op == UnaryOp::Not && u2->op == UnaryOp::IsZero))
                return Rewrite{{}, Unary{UnaryOp::IsNotZero, u2->dst, u1->s1}, 2};
        }
    }
    if (const auto* b1 = as<Binary>(w1)) {
        if (const auto* m2 = as<Mov>(w2); m2 && m2->src == b1->dst)
            return Rewrite{{}, Binary{b1->op, m2->dst, b1->s1, b1->s2}, 2};
    }
    if (const auto* l1 = as<Load>(w1)) {
        if (const auto* s2 = as<Save>(w2); s2 && s2->src == l1->dst && s2->loc == l1->loc) return Rewrite{{}, Nop{}, 2};
        if (const auto* m2 = as<Mov>(w2); m2 && m2->src == l1->dst) return Rewrite{{}, Load{m2->dst, l1->loc}, 2};
    }
    if (const auto* s1 = as<Save>(w1)) {
        if (const auto* m2 = as<LoadMath>(w2); m2 && m2->loc == s1->loc)
            return Rewrite{{w1}, Binary{static_cast<BinaryOp>(m2->op), m2->dst, m2->s1, s1->src}, 2};
        if (const auto* l2 = as<Load>(w2); l2 && l2->loc == s1->loc) return Rewrite{{w1}, Mov{l2->dst, s1->src}, 2};
    }
    if (const auto* c1 = as<LoadConst>(w1)) {
        if (const auto* m2 = as<Mov>(w2); m2 && m2->src == c1->dst) return Rewrite{{}, LoadConst{m2->dst, c1->idx}, 2};
    }
    if (const auto* g1 = as<Goto>(w1)) {
        if (const auto* l2 = as<Label>(w2); l2 && l2->name == g1->label) return Rewrite{{}, w2, 2};
    }
    return std::nullopt;
}

}  // namespace

Result<bool> Mir::peephole() {
    const DecodedProgram decoded_input = CORVESTA_TRY(decoded());
    const std::vector<Instruction>& input = *decoded_input;
    const bool complex = is_complex();
    const bool fma = config_.fma_target();
    std::vector<Instruction> out;
    out.reserve(input.size());
    std::size_t next = 0;
    std::deque<Instruction> window;
    auto refill = [&] {
        while (window.size() < kWindow) window.push_back(next < input.size() ? input[next++] : Instruction{End{}});
    };
    refill();
    bool changed = false;
    while (!std::holds_alternative<End>(window.front())) {
        if (auto rw = try_rules(window, complex, fma)) {
            for (auto& ins : rw->written) out.push_back(std::move(ins));
            for (std::size_t i = 0; i < rw->consumed; ++i) window.pop_front();
            window.push_front(std::move(rw->head));
            changed = true;
        } else {
            out.push_back(std::move(window.front()));
            window.pop_front();
        }
        refill();
    }
    CORVESTA_TRY(replace_program(std::move(out)));
    return changed;
}

namespace {

std::string stats_label(const Instruction& ins) {
    return std::visit(
        [](const auto& i) -> std::string {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, Nop>) return "nop";
            else if constexpr (std::is_same_v<T, End>) return "end";
            else if constexpr (std::is_same_v<T, Unary>) return fmt::format("uniop {}", op_name(i.op));
            else if constexpr (std::is_same_v<T, Binary>) return fmt::format("binop {}", op_name(i.op));
            else if constexpr (std::is_same_v<T, Mov>) return "mov";
            else if constexpr (std::is_same_v<T, Load>) return "load";
            else if constexpr (std::is_same_v<T, Save>) return "save";
            else if constexpr (std::is_same_v<T, LoadComplex>) return "load_complex";
            else if constexpr (std::is_same_v<T, SaveComplex>) return "save_complex";
            else if constexpr (std::is_same_v<T, LoadConst>) return "load_const";
            else if constexpr (std::is_same_v<T, LoadArgs>) return i.is_complex ? "load_arg_complex" : "load_arg";
            else if constexpr (std::is_same_v<T, SaveArgs>) return i.is_complex ? "save_arg_complex" : "save_arg";
            else if constexpr (std::is_same_v<T, Call>) return fmt::format("call {}", i.name);
            else if constexpr (std::is_same_v<T, Ternary>) return fmt::format("fused op {}", op_name(i.op));
            else if constexpr (std::is_same_v<T, IfElse>) return "if_else";
            else if constexpr (std::is_same_v<T, Label>) return "label";
            else if constexpr (std::is_same_v<T, Goto>) return "branch";
            else if constexpr (std::is_same_v<T, BranchIf>) return "branch_if";
            else if constexpr (std::is_same_v<T, LoadMath>) return fmt::format("load math {}", op_name(i.op));
            else if constexpr (std::is_same_v<T, LoadConstMath>)
                return fmt::format("load const math {}", op_name(i.op));
            else if constexpr (std::is_same_v<T, ComplexBinary>) return fmt::format("complex binop {}", op_name(i.op));
        },
        ins);
}

}  // namespace

Status write_stats_dump(const Mir& mir, const std::string& path, std::uint64_t compiled_size) {
    if (path.find('\0') != std::string::npos)
        return fail_invalid_argument("file name contained an unexpected NUL byte");
    const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
    const std::vector<mir::Instruction>& program = *decoded;
    std::map<std::string, std::uint64_t> counts;
    std::uint64_t stack_count = 0, times2 = 0;
    bool previous_times_mem = false;
    for (const auto& ins : program) {
        ++counts[stats_label(ins)];
        if (const auto* s = as<Save>(ins); s && s->loc.kind == LocKind::Stack)
            stack_count = std::max<std::uint64_t>(stack_count, s->loc.index);
        if (const auto* s = as<SaveComplex>(ins); s && s->loc.kind == LocKind::Stack)
            stack_count = std::max<std::uint64_t>(stack_count, s->loc.index);
        const auto* m = as<LoadMath>(ins);
        const bool times_mem = m != nullptr && m->op == ArithOp::Times;
        if (times_mem && previous_times_mem) ++times2;
        previous_times_mem = times_mem;
    }
    std::string text = "---------------------------------\n#! STATS\nversion = 2.26.4\n";
    text += fmt::format("{} instructions\n{} stack count\n--------------\n", mir.instruction_count(), stack_count);
    for (const auto& [label, n] : counts) text += fmt::format("{} x {}\n", label, n);
    text +=
        fmt::format("times2 x {}\ncompiled size {} bytes\n---------------------------------\n", times2, compiled_size);
    // Only a dump that could not be created is refused; a failed write or
    // close is ignored, the statistics being best-effort diagnostics.
    if (const auto written = write_new_file(path, text); !written && written.error().step == NewFileStep::Create)
        return fail_invalid_argument(fmt::format("could not create {}", path));

    constexpr std::string_view kStats = "_stats.txt";
    if (path.find(kStats) == std::string::npos) return {};
    std::string config_path;
    for (std::size_t i = 0; i < path.size();) {
        if (path.compare(i, kStats.size(), kStats) == 0) {
            config_path += "_config.toml";
            i += kStats.size();
        } else {
            config_path += path[i++];
        }
    }
    mir.config().write_toml(config_path);
    return {};
}

}  // namespace corvesta::jit
