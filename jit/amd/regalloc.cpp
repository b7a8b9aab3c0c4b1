#include "jit/amd/regalloc.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace corvesta::jit::amd {

namespace {

constexpr int kRegisters = 16;
constexpr int kNone = -1;

// The machine register of an IR register, none past the sixteen.
std::optional<int> machine_register(Reg reg) {
    if (const auto m = general_register(reg)) return *m;
    return std::nullopt;
}

Reg register_name(int m) {
    if (m == 0) return Reg::Ret;
    if (m == 1) return Reg::Temp;
    return Reg::Gen(static_cast<std::uint8_t>(m - 2));
}

// Whether the allocator follows the run: every register maps, and the
// two parts of a pair it writes are two registers.
bool followable(std::span<const mir::Instruction> run) {
    for (const mir::Instruction& ins : run) {
        bool ok = true;
        for_each_operand(ins, [&](const Reg& r, Role) { ok = ok && machine_register(r).has_value(); });
        if (const auto* l = std::get_if<mir::LoadComplex>(&ins)) ok = ok && !(l->re == l->im);
        if (const auto* c = std::get_if<mir::ComplexBinary>(&ins)) ok = ok && !(c->dst_re == c->dst_im);
        if (!ok) return false;
    }
    return true;
}

std::uint64_t word_key(Loc l, std::uint32_t part) {
    return (static_cast<std::uint64_t>(l.kind) << 33) | (std::uint64_t{l.index} + part);
}

// A constant of the table, among the words: its value never changes, so a
// register that holds it serves every later use while it is kept.
std::uint64_t constant_key(std::uint32_t idx) { return (std::uint64_t{4} << 33) | idx; }

BinaryOp binary_of(ArithOp op) {
    constexpr BinaryOp kOps[] = {BinaryOp::Plus, BinaryOp::Minus, BinaryOp::Times, BinaryOp::Divide};
    return kOps[static_cast<int>(op)];
}

// One run's allocation. Times: 0 is the run's entry; instruction k reads
// at 2k + 1 and writes at 2k + 2; 2n + 1 is the run's end. A value holds a
// register over [start, end]; a source that dies at an instruction frees
// its register for that instruction's results.
class RunAllocator {
public:
    RunAllocator(std::span<const mir::Instruction> run, bool last, const AllocationRules& rules)
        : run_(run), last_(last), rules_(rules), n_(static_cast<int>(run.size())) {}

    // Appends the run on machine registers to `out`; false (nothing
    // appended) where the registers do not suffice for the values.
    bool allocate(std::vector<mir::Instruction>& out);

private:
    struct Value {
        int start = 0, end = kNone;
        int pin = kNone;       // an entry value: its IR register's machine register
        int name = 0;          // the machine register the program names it by
        int live_out = kNone;  // the machine register a later boundary reads it in
        int parent = 0;
        int reg = kNone;
        std::array<int, 3> prefer{kNone, kNone, kNone};  // sources whose register it may take
    };
    // A load (or move) whose value is still in a register: `seg`, the value
    // it makes, joins `prev`'s class; for an operand read from a frame word
    // in place (`seg` none) `prev`'s class reaches `time`.
    struct Candidate {
        int prev, seg, time, rank, gap;
        bool accepted = false;
        bool dead = false;  // the load it serves is dropped: nothing reads its value
        [[nodiscard]] bool served() const { return accepted || dead; }
    };
    struct WordEvent {
        int step;
        int part;
        bool save;
        int candidate;  // a read served by this candidate; none: a read of memory
    };
    // An instruction's values in `for_each_operand` order: at most six (the
    // four sources and two results of a complex operation), kept in place
    // rather than allocated for each instruction of every run.
    struct Operands {
        std::array<int, 6> value{};
        std::size_t count = 0;
        void push_back(int v) { value[count++] = v; }
        [[nodiscard]] std::size_t size() const { return count; }
        int operator[](std::size_t i) const { return value[i]; }
        [[nodiscard]] const int* begin() const { return value.data(); }
        [[nodiscard]] const int* end() const { return value.data() + count; }
    };
    struct Step {
        Operands operands;
        std::array<int, 2> candidate{kNone, kNone};
        std::array<bool, 2> elided{false, false};  // a frame word save nothing reads in memory
        std::array<bool, 2> dead{false, false};    // a loaded word nothing reads
        std::array<bool, 2> hoisted{false, false};  // a memory word save made earlier
        // Memory word saves moved here: (the part of this frame word save
        // whose value they write, the word).
        std::vector<std::pair<int, Loc>> early;
    };

    static int read_time(int k) { return 2 * k + 1; }
    static int write_time(int k) { return 2 * k + 2; }
    int end_time() const { return 2 * n_ + 1; }

    int make_value(int start, int name) {
        Value v;
        v.start = start;
        v.end = start;
        v.name = name;
        v.parent = static_cast<int>(values_.size());
        values_.push_back(v);
        return v.parent;
    }
    void use(int v, int time) { values_[v].end = std::max(values_[v].end, time); }
    int find(int v) {
        while (values_[v].parent != v) v = values_[v].parent = values_[values_[v].parent].parent;
        return v;
    }
    int add_candidate(int prev, int seg, int time, int rank) {
        candidates_.push_back({prev, seg, time, rank, 0});
        return static_cast<int>(candidates_.size()) - 1;
    }

    void hoist_saves();
    void build();
    void drop_dead_loads();
    void accept_candidates();
    bool accept(Candidate& c);
    void decide_saves();
    bool colour();
    int reg_of(int v) { return values_[find(v)].reg; }
    void emit(std::vector<mir::Instruction>& out);
    void emit_exit_moves(std::vector<mir::Instruction>& out);

    std::span<const mir::Instruction> run_;
    bool last_;
    const AllocationRules& rules_;
    int n_;
    std::vector<Value> values_;
    std::vector<int> phantoms_;  // scratch registers the sequences need
    std::vector<Candidate> candidates_;
    std::vector<Step> steps_;
    std::unordered_map<std::uint64_t, std::vector<WordEvent>> frame_words_;
    std::array<int, kRegisters> cur_{};
    std::vector<int> pressure_;
};

// A LoadComplex whose pair the next instruction reads as its second
// operand, which the walk then reads from memory in place: keeping the
// words in registers saves nothing.
bool read_in_place_next(std::span<const mir::Instruction> run, int k) {
    const auto* load = std::get_if<mir::LoadComplex>(&run[k]);
    if (load == nullptr || k + 1 >= static_cast<int>(run.size())) return false;
    const auto* op = std::get_if<mir::ComplexBinary>(&run[k + 1]);
    if (op == nullptr || op->op == ArithOp::Divide) return false;
    const auto lr = machine_register(load->re), li = machine_register(load->im);
    const auto a = machine_register(op->a_re), b = machine_register(op->a_im);
    const auto c = machine_register(op->b_re), d = machine_register(op->b_im);
    return c == lr && d == li && a != lr && a != li && b != lr && b != li;
}

void RunAllocator::build() {
    for (int m = 0; m < kRegisters; ++m) {
        cur_[m] = make_value(0, m);
        values_[cur_[m]].pin = m;
        values_[cur_[m]].end = kNone;
    }
    std::unordered_map<std::uint64_t, int> known;  // the value a memory word holds, in some register
    for (int k = 0; k < n_; ++k) {
        const mir::Instruction& ins = run_[k];
        Step& step = steps_[k];
        Operands sources;
        const bool save = std::holds_alternative<mir::Save>(ins) || std::holds_alternative<mir::SaveComplex>(ins);
        for_each_operand(ins, [&](const Reg& r, Role role) {
            const int m = *machine_register(r);
            if (role == Role::Read) {
                if (!(save && step.hoisted[step.operands.size()])) use(cur_[m], read_time(k));
                step.operands.push_back(cur_[m]);
                sources.push_back(cur_[m]);
            } else {
                const int v = make_value(write_time(k), m);
                for (std::size_t s = 0; s < sources.size() && s < 3; ++s) values_[v].prefer[s] = sources[s];
                step.operands.push_back(v);
                cur_[m] = v;
            }
        });
        // Sources the sequence still reads after writing a result part, or
        // whose register the result must not take.
        auto keep_sources = [&] {
            for (int s : sources) use(s, write_time(k));
        };
        auto frame_read = [&](Loc loc, int part, int candidate) {
            if (loc.kind == LocKind::Stack) frame_words_[word_key(loc, part)].push_back({k, part, false, candidate});
        };
        auto loaded = [&](Loc loc, int part, int value, bool in_place) {
            if (loc.kind == LocKind::Param) return;
            const std::uint64_t key = word_key(loc, part);
            const auto it = known.find(key);
            int candidate = kNone;
            if (it != known.end() && !(in_place && loc.kind == LocKind::Mem)) {
                candidate = add_candidate(it->second, value, 0, loc.kind == LocKind::Stack ? 1 : 2);
                step.candidate[part] = candidate;
            }
            frame_read(loc, part, candidate);
            if (!(in_place && loc.kind == LocKind::Mem)) known[key] = value;
        };
        auto saved = [&](Loc loc, int part, int value) {
            if (loc.kind == LocKind::Param) return;
            known[word_key(loc, part)] = value;
            if (loc.kind == LocKind::Stack) frame_words_[word_key(loc, part)].push_back({k, part, true, kNone});
        };
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Mov>) {
                    add_candidate(step.operands[0], step.operands[1], 0, 0);
                } else if constexpr (std::is_same_v<T, Load>) {
                    loaded(i.loc, 0, step.operands[0], false);
                } else if constexpr (std::is_same_v<T, LoadComplex>) {
                    const bool in_place = read_in_place_next(run_, k);
                    loaded(i.loc, 0, step.operands[0], in_place);
                    loaded(i.loc, 1, step.operands[1], in_place);
                } else if constexpr (std::is_same_v<T, Save>) {
                    saved(i.loc, 0, step.operands[0]);
                } else if constexpr (std::is_same_v<T, SaveComplex>) {
                    saved(i.loc, 0, step.operands[0]);
                    saved(i.loc, 1, step.operands[1]);
                } else if constexpr (std::is_same_v<T, LoadMath>) {
                    if (i.loc.kind == LocKind::Stack) {
                        const auto it = known.find(word_key(i.loc, 0));
                        int candidate = kNone;
                        if (it != known.end()) {
                            candidate = add_candidate(it->second, kNone, read_time(k), 1);
                            step.candidate[0] = candidate;
                        }
                        frame_read(i.loc, 0, candidate);
                    }
                    if (i.loc.kind == LocKind::Param && rules_.broadcast_operands) keep_sources();
                } else if constexpr (std::is_same_v<T, LoadConst>) {
                    const std::uint64_t key = constant_key(i.idx);
                    if (const auto it = known.find(key); it != known.end())
                        step.candidate[0] = add_candidate(it->second, step.operands[0], 0, 2);
                    known[key] = step.operands[0];
                } else if constexpr (std::is_same_v<T, LoadConstMath>) {
                    if (const auto it = known.find(constant_key(i.idx)); it != known.end())
                        step.candidate[0] = add_candidate(it->second, kNone, read_time(k), 2);
                    if (rules_.broadcast_operands) keep_sources();
                } else if constexpr (std::is_same_v<T, IfElse>) {
                    frame_read(i.cond, 0, kNone);
                    keep_sources();
                } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                    keep_sources();
                    // The scratch registers of a product (one) and a
                    // quotient (five), kept free across its writes.
                    const int scratch = i.op == ArithOp::Times ? 1 : i.op == ArithOp::Divide ? 5 : 0;
                    for (int q = 0; q < scratch; ++q) phantoms_.push_back(make_value(write_time(k), 0));
                }
            },
            ins);
    }
    if (!last_)
        for (int m = 0; m < kRegisters; ++m) {
            use(cur_[m], end_time());
            if (values_[cur_[m]].live_out == kNone) values_[cur_[m]].live_out = m;
        }
    drop_dead_loads();
    pressure_.assign(static_cast<std::size_t>(end_time()) + 1, 0);
    for (const Value& v : values_)
        if (v.end != kNone)
            for (int t = v.start; t <= v.end; ++t) ++pressure_[t];
    for (Candidate& c : candidates_)
        c.gap = (c.seg == kNone ? c.time : values_[c.seg].start) - std::max(values_[c.prev].end, 0);
}

// A value the program parks in a frame word and later loads back only to
// save it to a memory word: the memory word save is made where the frame
// word is saved, from the same register, so that the value need not come
// back. Only where nothing in between reads or writes that memory word
// and no parameter is read (a callee's parameters may be its caller's
// memory words).
void RunAllocator::hoist_saves() {
    steps_.resize(run_.size());
    struct Parked {
        int step, part;
    };
    std::unordered_map<std::uint64_t, Parked> parked;                // a frame word's last save
    std::array<std::optional<Parked>, kRegisters> holds;             // a register loaded from one
    auto touches = [&](const mir::Instruction& ins, std::uint64_t key) {
        bool hit = false;
        auto word = [&](Loc l, std::uint32_t width) {
            if (l.kind == LocKind::Param) hit = true;
            for (std::uint32_t part = 0; part < width; ++part) hit = hit || word_key(l, part) == key;
        };
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, Save> || std::is_same_v<T, LoadMath>)
                    word(i.loc, 1);
                else if constexpr (std::is_same_v<T, LoadComplex> || std::is_same_v<T, SaveComplex>) word(i.loc, 2);
                else if constexpr (std::is_same_v<T, IfElse>) word(i.cond, 1);
            },
            ins);
        return hit;
    };
    for (int k = 0; k < n_; ++k) {
        const mir::Instruction& ins = run_[k];
        std::array<std::optional<Parked>, 2> loaded_from;
        auto memory_save = [&](Reg src, Loc loc, int part) {
            const auto& from = holds[*machine_register(src)];
            if (loc.kind != LocKind::Mem || !from) return;
            const std::uint64_t key = word_key(loc, static_cast<std::uint32_t>(part));
            for (int q = from->step + 1; q < k; ++q)
                if (touches(run_[q], key)) return;
            steps_[k].hoisted[part] = true;
            steps_[from->step].early.emplace_back(from->part,
                                                  Loc{LocKind::Mem, loc.index + static_cast<std::uint32_t>(part)});
        };
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Save>) {
                    memory_save(i.src, i.loc, 0);
                    if (i.loc.kind == LocKind::Stack) parked[word_key(i.loc, 0)] = {k, 0};
                } else if constexpr (std::is_same_v<T, SaveComplex>) {
                    memory_save(i.re, i.loc, 0);
                    memory_save(i.im, i.loc, 1);
                    if (i.loc.kind == LocKind::Stack) {
                        parked[word_key(i.loc, 0)] = {k, 0};
                        parked[word_key(i.loc, 1)] = {k, 1};
                    }
                } else if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, LoadComplex>) {
                    for (int part = 0; part < (std::is_same_v<T, Load> ? 1 : 2); ++part)
                        if (i.loc.kind == LocKind::Stack)
                            if (const auto it = parked.find(word_key(i.loc, static_cast<std::uint32_t>(part)));
                                it != parked.end())
                                loaded_from[part] = it->second;
                }
            },
            ins);
        int part = 0;
        for_each_operand(ins, [&](const Reg& r, Role role) {
            if (role == Role::Write) holds[*machine_register(r)] = loaded_from[part++];
        });
    }
}

// Loads whose words nothing reads (after `hoist_saves`, often the loads
// back of parked values) are dropped: they hold no register, and a frame
// word save they read is not needed for them.
void RunAllocator::drop_dead_loads() {
    for (int k = 0; k < n_; ++k) {
        const bool load =
            std::holds_alternative<mir::Load>(run_[k]) || std::holds_alternative<mir::LoadComplex>(run_[k]);
        if (!load) continue;
        Step& step = steps_[k];
        for (std::size_t part = 0; part < step.operands.size(); ++part) {
            Value& v = values_[step.operands[part]];
            if (v.end != v.start || v.live_out != kNone) continue;
            v.end = kNone;
            step.dead[part] = true;
            if (step.candidate[part] != kNone) candidates_[step.candidate[part]].dead = true;
        }
    }
}

bool RunAllocator::accept(Candidate& c) {
    if (c.dead) return false;
    const int a = find(c.prev);
    Value& A = values_[a];
    if (A.end == kNone) return false;  // a dropped load: its value is in no register
    if (c.seg == kNone) {
        for (int t = A.end + 1; t <= c.time; ++t)
            if (pressure_[t] + 1 > kRegisters) return false;
        for (int t = A.end + 1; t <= c.time; ++t) ++pressure_[t];
        A.end = std::max(A.end, c.time);
        return true;
    }
    const int b = find(c.seg);
    if (a == b) return true;
    Value& B = values_[b];
    if (B.start <= A.start) return false;
    for (int t = A.end + 1; t < B.start; ++t)
        if (pressure_[t] + 1 > kRegisters) return false;
    for (int t = A.end + 1; t < B.start; ++t) ++pressure_[t];
    for (int t = B.start; t <= std::min(A.end, B.end); ++t) --pressure_[t];
    A.end = std::max(A.end, B.end);
    if (A.live_out == kNone) A.live_out = B.live_out;
    B.parent = a;
    return true;
}

void RunAllocator::accept_candidates() {
    std::vector<int> order(candidates_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        const Candidate &a = candidates_[x], &b = candidates_[y];
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.gap < b.gap;
    });
    for (int i : order) candidates_[i].accepted = accept(candidates_[i]);
}

void RunAllocator::decide_saves() {
    for (auto& [key, events] : frame_words_) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (!events[i].save) continue;
            bool elide = last_;
            for (std::size_t j = i + 1; j < events.size(); ++j) {
                if (events[j].save) {
                    elide = true;
                    break;
                }
                if (events[j].candidate == kNone || !candidates_[events[j].candidate].served()) {
                    elide = false;
                    break;
                }
            }
            steps_[events[i].step].elided[events[i].part] = elide;
        }
    }
}

bool RunAllocator::colour() {
    std::vector<int> classes;
    for (std::size_t v = 0; v < values_.size(); ++v)
        if (values_[v].parent == static_cast<int>(v) && values_[v].end != kNone) classes.push_back(static_cast<int>(v));
    std::stable_sort(classes.begin(), classes.end(), [&](int x, int y) { return values_[x].start < values_[y].start; });
    std::array<int, kRegisters> busy_until;
    busy_until.fill(kNone);
    for (int c : classes) {
        Value& v = values_[c];
        auto available = [&](int r) { return r >= 0 && r < kRegisters && busy_until[r] < v.start; };
        int r = kNone;
        if (v.pin != kNone) {
            r = available(v.pin) ? v.pin : kNone;
            if (r == kNone) return false;
        } else {
            std::array<int, 6> wish{v.live_out, kNone, kNone, kNone, v.name, kNone};
            for (int s = 0; s < 3; ++s)
                if (v.prefer[s] != kNone) wish[1 + s] = values_[find(v.prefer[s])].reg;
            for (int w : wish)
                if (w != kNone && available(w)) {
                    r = w;
                    break;
                }
            for (int x = 0; r == kNone && x < kRegisters; ++x)
                if (available(x)) r = x;
            if (r == kNone) return false;
        }
        v.reg = r;
        busy_until[r] = v.end;
    }
    return true;
}

void RunAllocator::emit(std::vector<mir::Instruction>& out) {
    for (int k = 0; k < n_; ++k) {
        const mir::Instruction& ins = run_[k];
        Step& step = steps_[k];
        auto renamed = [&] {
            mir::Instruction copy = ins;
            std::size_t at = 0;
            for_each_operand(copy, [&](Reg& r, Role) { r = register_name(reg_of(step.operands[at++])); });
            return copy;
        };
        auto served = [&](int part) {
            return step.dead[part] || (step.candidate[part] != kNone && candidates_[step.candidate[part]].accepted);
        };
        auto kept = [&](int part) { return !step.elided[part] && !step.hoisted[part]; };
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Mov>) {
                    if (reg_of(step.operands[0]) != reg_of(step.operands[1])) out.push_back(renamed());
                } else if constexpr (std::is_same_v<T, Load>) {
                    if (!served(0)) out.push_back(renamed());
                } else if constexpr (std::is_same_v<T, LoadComplex>) {
                    if (!served(0) && !served(1)) return out.push_back(renamed());
                    for (int part = 0; part < 2; ++part)
                        if (!served(part))
                            out.push_back(Load{register_name(reg_of(step.operands[part])),
                                               Loc{i.loc.kind, i.loc.index + static_cast<std::uint32_t>(part)}});
                } else if constexpr (std::is_same_v<T, Save>) {
                    if (kept(0)) out.push_back(renamed());
                } else if constexpr (std::is_same_v<T, SaveComplex>) {
                    if (kept(0) && kept(1)) return out.push_back(renamed());
                    for (int part = 0; part < 2; ++part)
                        if (kept(part))
                            out.push_back(Save{register_name(reg_of(step.operands[part])),
                                               Loc{i.loc.kind, i.loc.index + static_cast<std::uint32_t>(part)}});
                } else if constexpr (std::is_same_v<T, LoadConst>) {
                    if (!served(0)) out.push_back(renamed());
                } else if constexpr (std::is_same_v<T, LoadMath> || std::is_same_v<T, LoadConstMath>) {
                    if (!served(0)) return out.push_back(renamed());
                    out.push_back(Binary{binary_of(i.op), register_name(reg_of(step.operands[1])),
                                         register_name(reg_of(step.operands[0])),
                                         register_name(reg_of(candidates_[step.candidate[0]].prev))});
                } else {
                    out.push_back(renamed());
                }
            },
            ins);
        for (const auto& [part, loc] : step.early)
            out.push_back(mir::Save{register_name(reg_of(step.operands[static_cast<std::size_t>(part)])), loc});
    }
    if (!last_) emit_exit_moves(out);
}

// The run's last values into their IR registers' machine registers, for
// the boundary after it: a parallel move, its cycles broken by exchanging
// two registers with three exclusive ors (exact on every bit).
void RunAllocator::emit_exit_moves(std::vector<mir::Instruction>& out) {
    std::vector<std::pair<int, int>> moves;  // (to, from)
    for (int m = 0; m < kRegisters; ++m)
        if (const int r = reg_of(cur_[m]); r != m) moves.emplace_back(m, r);
    while (!moves.empty()) {
        bool moved = false;
        for (std::size_t i = 0; i < moves.size() && !moved; ++i) {
            const int to = moves[i].first;
            const bool read = std::any_of(moves.begin(), moves.end(), [&](const auto& mv) { return mv.second == to; });
            if (read) continue;
            out.push_back(mir::Mov{register_name(to), register_name(moves[i].second)});
            moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
            moved = true;
        }
        if (moved) continue;
        const auto [to, from] = moves.front();
        const Reg x = register_name(to), y = register_name(from);
        out.push_back(mir::Binary{BinaryOp::Xor, x, x, y});
        out.push_back(mir::Binary{BinaryOp::Xor, y, y, x});
        out.push_back(mir::Binary{BinaryOp::Xor, x, x, y});
        moves.erase(moves.begin());
        for (auto& mv : moves) {
            if (mv.second == to) mv.second = from;
            else if (mv.second == from) mv.second = to;
        }
        std::erase_if(moves, [](const auto& mv) { return mv.first == mv.second; });
    }
}

bool RunAllocator::allocate(std::vector<mir::Instruction>& out) {
    hoist_saves();
    build();
    accept_candidates();
    decide_saves();
    if (!colour()) return false;
    emit(out);
    return true;
}

}  // namespace

std::optional<std::uint8_t> general_register(Reg reg) {
    switch (reg.kind) {
        case RegKind::Ret:
        case RegKind::Left: return 0;
        case RegKind::Temp:
        case RegKind::Right: return 1;
        case RegKind::Gen:
            if (reg.index < kRegisters - 2) return static_cast<std::uint8_t>(reg.index + 2);
            break;
        case RegKind::Static: break;
    }
    return std::nullopt;
}

std::vector<mir::Instruction> allocate_registers(std::span<const mir::Instruction> program,
                                                 const AllocationRules& rules) {
    std::vector<mir::Instruction> out;
    out.reserve(program.size());
    std::size_t begin = 0;
    while (begin <= program.size()) {
        std::size_t end = begin;
        while (end < program.size() && !is_boundary(program[end])) ++end;
        const std::span<const mir::Instruction> run = program.subspan(begin, end - begin);
        bool done = false;
        if (!run.empty() && followable(run)) {
            RunAllocator allocator(run, end == program.size(), rules);
            done = allocator.allocate(out);
        }
        if (!done) out.insert(out.end(), run.begin(), run.end());
        if (end == program.size()) break;
        out.push_back(program[end]);
        begin = end + 1;
    }
    return out;
}

}  // namespace corvesta::jit::amd
