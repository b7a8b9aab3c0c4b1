#include "jit/compiler/allocator.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::jit {

namespace {

using namespace mir;

}  // namespace

std::uint64_t register_pool_size(const Config& config) {
    // Level exactly 3 with compress off lets arm and riscv use their larger register files.
    const bool wide = (config.ty == CompilerType::Arm || config.ty == CompilerType::Riscv) &&
                      (config.options & (kOptLevelMask | kOptCompress)) == 0x300;
    if (config.is_complex()) return wide ? 11 : 5;
    return wide ? 27 : 14;
}

RegisterAllocator::RegisterAllocator(const Config& config, std::uint64_t pool_size)
    : config_(config), pool_size_(pool_size) {
    reset_current();
    reset_pool();
}

Result<Reg> RegisterAllocator::use_register(std::uint64_t pos, Reg r) {
    if (!r.is_gen()) return r;
    if (r.index >= current_.size() || !current_[r.index].defined)
        return fail_internal(fmt::format("reg {} not found (line {})", to_text(r), pos));
    const std::uint64_t n = current_[r.index].value;
    statics_[n].last_use = pos;
    return Reg::Static(static_cast<std::uint32_t>(n));
}

Result<Reg> RegisterAllocator::define_register(std::uint64_t pos, Reg r) {
    if (!r.is_gen()) return r;
    if (r.index >= current_.size())
        return fail_internal(
            fmt::format("reg {} is outside the register pool of {} (line {})", to_text(r), pool_size_, pos));
    if (statics_.size() >= kU32Max) return fail_internal("too many values for the register allocator");
    const std::uint64_t n = statics_.size();
    statics_.push_back({r, pos});
    current_[r.index] = {true, n};
    return Reg::Static(static_cast<std::uint32_t>(n));
}

Result<Reg> RegisterAllocator::source(Reg r) const {
    if (!r.is_static()) return r;
    if (r.index >= statics_.size()) return fail_internal(fmt::format("reg {} not found", to_text(r)));
    return statics_[r.index].reg;
}

Result<std::size_t> RegisterAllocator::choose_free(std::uint64_t pos) const {
    for (std::size_t i = 0; i < pool_.size(); ++i)
        if (pool_[i].busy_until <= pos && !pool_[i].tag) return i;
    for (std::size_t i = 0; i < pool_.size(); ++i)
        if (pool_[i].busy_until <= pos) return i;
    return fail_internal("register pool is empty");
}

void RegisterAllocator::give(std::size_t slot, Reg r) {
    StaticEntry& e = statics_[r.index];
    pool_[slot].busy_until = std::max(pool_[slot].busy_until, e.last_use);
    e.reg = Reg::Gen(static_cast<std::uint8_t>(slot));
}

Result<Reg> RegisterAllocator::assign(std::uint64_t pos, Reg r) {
    if (!r.is_static()) return r;
    const std::size_t slot = CORVESTA_TRY(choose_free(pos));
    pool_[slot].tag.reset();
    give(slot, r);
    return statics_[r.index].reg;
}

Result<std::pair<Reg, bool>> RegisterAllocator::assign_tagged(std::uint64_t pos, Reg r, Loc tag) {
    if (!r.is_static()) return std::pair{r, false};
    bool found = false;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < pool_.size(); ++i) {
        if (pool_[i].tag == tag) {
            slot = i;
            found = true;
            break;
        }
    }
    if (!found) slot = CORVESTA_TRY(choose_free(pos));
    pool_[slot].tag = tag;
    give(slot, r);
    return std::pair{statics_[r.index].reg, found};
}

void RegisterAllocator::untag(Loc l) {
    for (auto& p : pool_)
        if (p.tag == l) p.tag.reset();
}

Result<std::vector<Instruction>> RegisterAllocator::number(const std::vector<Instruction>& in) {
    std::vector<Instruction> out;
    out.reserve(in.size());
    for (std::uint64_t pos = 0; pos < in.size(); ++pos) {
        Instruction ins = in[pos];
        for (const Reg& r : registers(ins))
            if (r.is_static())
                return fail_internal(
                    fmt::format("static register {} before register allocation (line {})", to_text(r), pos));
        auto use = [&](Reg& r) -> Status {
            r = CORVESTA_TRY(use_register(pos, r));
            return {};
        };
        auto def = [&](Reg& r) -> Status {
            r = CORVESTA_TRY(define_register(pos, r));
            return {};
        };
        const Status s = std::visit(
            [&](auto& i) -> Status {
                using T = std::decay_t<decltype(i)>;
                if constexpr (std::is_same_v<T, Unary>) {
                    CORVESTA_TRY(use(i.s1));
                    return def(i.dst);
                } else if constexpr (std::is_same_v<T, Mov>) {
                    CORVESTA_TRY(use(i.src));
                    return def(i.dst);
                } else if constexpr (std::is_same_v<T, Binary> || std::is_same_v<T, IfElse>) {
                    CORVESTA_TRY(use(i.s1));
                    CORVESTA_TRY(use(i.s2));
                    return def(i.dst);
                } else if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, LoadConst>) {
                    return def(i.dst);
                } else if constexpr (std::is_same_v<T, Save>) {
                    return use(i.src);
                } else if constexpr (std::is_same_v<T, LoadComplex>) {
                    CORVESTA_TRY(def(i.re));
                    return def(i.im);
                } else if constexpr (std::is_same_v<T, SaveComplex>) {
                    CORVESTA_TRY(use(i.re));
                    return use(i.im);
                } else if constexpr (std::is_same_v<T, Ternary>) {
                    CORVESTA_TRY(use(i.s1));
                    CORVESTA_TRY(use(i.s2));
                    CORVESTA_TRY(use(i.s3));
                    return def(i.dst);
                } else if constexpr (std::is_same_v<T, LoadMath> || std::is_same_v<T, LoadConstMath>) {
                    CORVESTA_TRY(use(i.s1));
                    return def(i.dst);
                } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                    CORVESTA_TRY(use(i.a_re));
                    CORVESTA_TRY(use(i.a_im));
                    CORVESTA_TRY(use(i.b_re));
                    CORVESTA_TRY(use(i.b_im));
                    CORVESTA_TRY(def(i.dst_re));
                    return def(i.dst_im);
                } else if constexpr (std::is_same_v<T, BranchIf>) {
                    return use(i.cond);
                } else {
                    return {};
                }
            },
            ins);
        if (!s) return fail(s.error());
        if (std::holds_alternative<Call>(ins) || std::holds_alternative<Label>(ins)) reset_current();
        out.push_back(std::move(ins));
    }
    return out;
}

Result<std::vector<Instruction>> RegisterAllocator::assign_all(const std::vector<Instruction>& in) {
    reset_current();
    std::vector<Instruction> out;
    out.reserve(in.size());
    for (std::uint64_t pos = 0; pos < in.size(); ++pos) {
        Instruction ins = in[pos];
        auto src = [&](Reg& r) -> Status {
            r = CORVESTA_TRY(source(r));
            return {};
        };
        auto dst = [&](Reg& r) -> Status {
            r = CORVESTA_TRY(assign(pos, r));
            return {};
        };
        bool keep = true;
        bool reset = false;
        const Status s = std::visit(
            [&](auto& i) -> Status {
                using T = std::decay_t<decltype(i)>;
                if constexpr (std::is_same_v<T, Unary>) {
                    CORVESTA_TRY(src(i.s1));
                    return dst(i.dst);
                } else if constexpr (std::is_same_v<T, Binary>) {
                    CORVESTA_TRY(src(i.s1));
                    CORVESTA_TRY(src(i.s2));
                    return dst(i.dst);
                } else if constexpr (std::is_same_v<T, Ternary>) {
                    CORVESTA_TRY(src(i.s1));
                    CORVESTA_TRY(src(i.s2));
                    CORVESTA_TRY(src(i.s3));
                    return dst(i.dst);
                } else if constexpr (std::is_same_v<T, LoadConstMath>) {
                    CORVESTA_TRY(src(i.s1));
                    return dst(i.dst);
                } else if constexpr (std::is_same_v<T, Mov>) {
                    CORVESTA_TRY(src(i.src));
                    if (i.src.is_gen() && i.src.index < pool_.size() && pool_[i.src.index].tag) {
                        const Loc tag = *pool_[i.src.index].tag;
                        i.dst = CORVESTA_TRY(assign_tagged(pos, i.dst, tag)).first;
                        return {};
                    }
                    return dst(i.dst);
                } else if constexpr (std::is_same_v<T, Load>) {
                    const auto [r, found] = CORVESTA_TRY(assign_tagged(pos, i.dst, i.loc));
                    i.dst = r;
                    if (found) keep = false;
                    else read_locations_.insert(i.loc);
                    return {};
                } else if constexpr (std::is_same_v<T, LoadComplex>) {
                    const Loc second{i.loc.kind, i.loc.index + 1};
                    const auto [re, found_re] = CORVESTA_TRY(assign_tagged(pos, i.re, i.loc));
                    const auto [im, found_im] = CORVESTA_TRY(assign_tagged(pos, i.im, second));
                    i.re = re;
                    i.im = im;
                    if (found_re && found_im) {
                        keep = false;
                    } else {
                        read_locations_.insert(i.loc);
                        read_locations_.insert(second);
                    }
                    return {};
                } else if constexpr (std::is_same_v<T, Save>) {
                    CORVESTA_TRY(src(i.src));
                    untag(i.loc);
                    if (i.src.is_gen() && i.src.index < pool_.size()) {
                        pool_[i.src.index].tag = i.loc;
                    }
                    return {};
                } else if constexpr (std::is_same_v<T, SaveComplex>) {
                    CORVESTA_TRY(src(i.re));
                    CORVESTA_TRY(src(i.im));
                    const Loc second{i.loc.kind, i.loc.index + 1};
                    untag(i.loc);
                    untag(second);
                    if (i.re.is_gen() && i.re.index < pool_.size()) {
                        pool_[i.re.index].tag = i.loc;
                    }
                    if (i.im.is_gen() && i.im.index < pool_.size()) {
                        pool_[i.im.index].tag = second;
                    }
                    return {};
                } else if constexpr (std::is_same_v<T, LoadConst>) {
                    return dst(i.dst);
                } else if constexpr (std::is_same_v<T, LoadArgs>) {
                    for (const Loc& l : i.locs) read_locations_.insert(l);
                    return {};
                } else if constexpr (std::is_same_v<T, IfElse>) {
                    CORVESTA_TRY(src(i.s1));
                    CORVESTA_TRY(src(i.s2));
                    CORVESTA_TRY(dst(i.dst));
                    read_locations_.insert(i.cond);
                    return {};
                } else if constexpr (std::is_same_v<T, LoadMath>) {
                    CORVESTA_TRY(src(i.s1));
                    CORVESTA_TRY(dst(i.dst));
                    read_locations_.insert(i.loc);
                    return {};
                } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                    CORVESTA_TRY(src(i.a_re));
                    CORVESTA_TRY(src(i.a_im));
                    CORVESTA_TRY(src(i.b_re));
                    CORVESTA_TRY(src(i.b_im));
                    CORVESTA_TRY(dst(i.dst_re));
                    return dst(i.dst_im);
                } else if constexpr (std::is_same_v<T, Call> || std::is_same_v<T, Label> || std::is_same_v<T, Goto>) {
                    reset = true;
                    return {};
                } else if constexpr (std::is_same_v<T, BranchIf>) {
                    CORVESTA_TRY(src(i.cond));
                    reset = true;
                    return {};
                } else {
                    return {};  // Nop, End, SaveArgs
                }
            },
            ins);
        if (!s) return fail(s.error());
        if (keep) out.push_back(std::move(ins));
        if (reset) reset_pool();
    }
    return out;
}

std::vector<Instruction> RegisterAllocator::clean_up(const std::vector<Instruction>& in) const {
    const std::uint32_t threshold = config_.is_complex() ? kComplexTemporaryBase : kRealTemporaryBase;
    std::vector<Instruction> out;
    out.reserve(in.size());
    for (const auto& ins : in) {
        if (std::holds_alternative<Nop>(ins)) continue;
        if (const auto* m = std::get_if<Mov>(&ins); m && m->dst == m->src) continue;
        if (const auto* s = std::get_if<Save>(&ins);
            s && s->loc.kind == LocKind::Stack && s->loc.index >= threshold && !read_locations_.contains(s->loc))
            continue;
        if (const auto* s = std::get_if<SaveComplex>(&ins);
            s && s->loc.kind == LocKind::Stack && s->loc.index >= threshold && !read_locations_.contains(s->loc) &&
            !read_locations_.contains(Loc::Stack(s->loc.index + 1)))
            continue;
        out.push_back(ins);
    }
    return out;
}

Status RegisterAllocator::allocate_registers(Mir& mir) {
    const DecodedProgram decoded = CORVESTA_TRY(mir.decoded());
    const std::vector<mir::Instruction>& input = *decoded;
    const auto numbered = CORVESTA_TRY(number(input));
    const auto assigned = CORVESTA_TRY(assign_all(numbered));
    return mir.replace_program(clean_up(assigned));
}

// --- stack-slot compaction ---------------------------------------------------

namespace {

// The slot remapping: a write keeps an existing mapping or takes the most
// recently freed slot, else the next fresh one; a read takes the mapping and
// frees the slot at the location's last use.
class StackSlotMap {
public:
    StackSlotMap(std::uint32_t base, std::uint32_t step) : next_(base), step_(step) {}

    Result<Loc> write(Loc l) {
        if (auto it = map_.find(l.index); it != map_.end()) return Loc::Stack(it->second);
        std::uint32_t slot;
        if (!freed_.empty()) {
            slot = freed_.back();
            freed_.pop_back();
        } else {
            const auto after = checked_add(next_, step_);
            if (!after) return fail_internal("stack slots overflow");
            slot = next_;
            next_ = *after;
        }
        map_[l.index] = slot;
        return Loc::Stack(slot);
    }

    Result<Loc> read(Loc l) const {
        const auto it = map_.find(l.index);
        if (it == map_.end()) return fail_internal(fmt::format("cannot find {}", to_text(l)));
        return Loc::Stack(it->second);
    }

    // Frees the slot of a location read for the last time. Called once the
    // whole instruction is read, so a call may pass one temporary twice.
    void release(std::uint32_t index) {
        if (auto it = map_.find(index); it != map_.end()) {
            freed_.push_back(it->second);
            map_.erase(it);
        }
    }

    [[nodiscard]] std::uint32_t next() const noexcept { return next_; }

private:
    std::unordered_map<std::uint32_t, std::uint32_t> map_;
    std::vector<std::uint32_t> freed_;
    std::uint32_t next_;
    std::uint32_t step_;
};

// Applies `f(loc, is_write, last_use_offset)` to every stack location an
// instruction reads or writes.
template <class F>
Status for_each_location(Instruction& ins, F&& f) {
    return std::visit(
        [&](auto& i) -> Status {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, Save> || std::is_same_v<T, SaveComplex>) return f(i.loc, true, 0);
            else if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, LoadComplex> || std::is_same_v<T, LoadMath>)
                return f(i.loc, false, 0);
            else if constexpr (std::is_same_v<T, IfElse>) return f(i.cond, false, 0);
            else if constexpr (std::is_same_v<T, LoadArgs>) {
                for (Loc& l : i.locs) CORVESTA_TRY(f(l, false, 1));
                return {};
            } else {
                return {};
            }
        },
        ins);
}

}  // namespace

Result<FrameRecord> compact_stack_slots(Mir& mir) {
    // A copy: the slots are renumbered in place.
    std::vector<Instruction> program = *CORVESTA_TRY(mir.decoded());
    const std::uint32_t base = mir.is_complex() ? kComplexTemporaryBase : kRealTemporaryBase;
    const std::uint32_t step = mir.is_complex() ? 2 : 1;

    // Loops: a jump back to a label at or before it spans [label, jump].
    std::unordered_map<std::string, std::size_t> label_at;
    std::vector<std::pair<std::size_t, std::size_t>> loops;
    for (std::size_t t = 0; t < program.size(); ++t) {
        if (const auto* l = std::get_if<Label>(&program[t])) label_at[l->name] = t;
        const Instruction& ins = program[t];
        if (std::holds_alternative<Goto>(ins) || std::holds_alternative<BranchIf>(ins)) {
            const auto it = label_at.find(*target_name(ins));
            if (it != label_at.end()) loops.emplace_back(it->second, t);
        }
    }

    // The latest end of the loops that span a position is the running
    // maximum of the ends of the loops begun by then, when it reaches that
    // far: one sweep, however many loops a program has.
    std::sort(loops.begin(), loops.end());
    std::size_t begun = 0;
    std::uint64_t reach = 0;
    bool any_begun = false;

    std::unordered_map<std::uint32_t, std::uint64_t> last_use;
    for (std::size_t t = 0; t < program.size(); ++t) {
        for (; begun < loops.size() && loops[begun].first <= t; ++begun) {
            reach = std::max<std::uint64_t>(reach, loops[begun].second);
            any_begun = true;
        }
        const bool in_loop = any_begun && reach >= t;
        CORVESTA_TRY(for_each_location(program[t], [&](Loc& l, bool, std::uint64_t offset) -> Status {
            if (l.kind != LocKind::Stack || l.index < base) return {};
            std::uint64_t use = t + offset;
            if (in_loop) use = std::max<std::uint64_t>(use, reach + offset);
            auto& u = last_use[l.index];
            u = std::max(u, use);
            return {};
        }));
    }

    // A slot is freed once the instruction of its last use is done, also
    // when that is the jump closing a loop (which does not name the slot),
    // and not before the whole instruction is read, so a call may pass one
    // temporary twice.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> ending;
    ending.reserve(last_use.size());
    for (const auto& [index, use] : last_use) ending.emplace_back(use, index);
    std::sort(ending.begin(), ending.end());
    std::size_t ended = 0;

    StackSlotMap map(base, step);
    for (std::size_t t = 0; t < program.size(); ++t) {
        CORVESTA_TRY(for_each_location(program[t], [&](Loc& l, bool is_write, std::uint64_t) -> Status {
            if (l.kind != LocKind::Stack || l.index < base) return {};
            l = is_write ? CORVESTA_TRY(map.write(l)) : CORVESTA_TRY(map.read(l));
            return {};
        }));
        for (; ended < ending.size() && ending[ended].first <= t; ++ended) map.release(ending[ended].second);
    }
    CORVESTA_TRY(mir.replace_program(std::move(program)));
    return FrameRecord{true, map.next()};
}

Result<FrameRecord> compile_to_ir(Mir& mir, std::span<const double> constants) {
    const Config& config = mir.config();
    const std::uint8_t opt = config.opt_level();
    if (opt >= 1) (void)CORVESTA_TRY(mir.peephole());
    if (opt >= 2) {
        RegisterAllocator allocator(config, register_pool_size(config));
        CORVESTA_TRY(allocator.allocate_registers(mir));
    }
    FrameRecord frame;
    if ((config.options & kOptCompact) != 0) frame = CORVESTA_TRY(compact_stack_slots(mir));
    mir.constants().assign(constants.begin(), constants.end());
    CORVESTA_TRY(mir.rebuild_label_index());
    return frame;
}

}  // namespace corvesta::jit
