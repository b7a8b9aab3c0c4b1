#include "jit/amd/codegen.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "core/foundations/cpu_features.hpp"
#include "jit/amd/regalloc.hpp"
#include "jit/native_frame.hpp"
#include "jit/native_backend.hpp"

namespace corvesta::jit::amd {

namespace {

constexpr std::uint64_t kMinusZero = 0x8000000000000000ULL;
// The largest double below one half: x + copysign(this, x), truncated,
// rounds halves away from zero for every binary64 x.
constexpr double kRoundBias = 0.49999999999999994;

struct PoolEntry {
    const char* name;
    std::uint64_t bits;
};
constexpr PoolEntry kPool[] = {
    {"_minus_zero_", kMinusZero},
    {"_not_minus_zero_", ~kMinusZero},
    {"_one_", 0x3FF0000000000000ULL},
    {"_half_", 0x3FE0000000000000ULL},
    {"_all_ones_", ~std::uint64_t{0}},
    {"_zero_", 0},
    {"_round_bias_", std::bit_cast<std::uint64_t>(kRoundBias)},
};

X86Op arith_op(ArithOp op) {
    constexpr X86Op kOps[] = {X86Op::Add, X86Op::Sub, X86Op::Mul, X86Op::Div};
    return kOps[static_cast<int>(op)];
}

constexpr std::uint32_t kAllRegisters = 0xFFFF;

// The registers an instruction reads and writes on the general map; none
// for a label, jump, call or argument list (the walk takes every register
// as read there), nor for a register it cannot map.
struct RegisterUse {
    std::uint32_t reads = 0, writes = 0;
    bool boundary = false;
};

RegisterUse register_use(const mir::Instruction& ins) {
    RegisterUse u;
    if (is_boundary(ins)) {
        u.boundary = true;
        return u;
    }
    for_each_operand(ins, [&](const Reg& reg, Role role) {
        if (const auto m = general_register(reg)) (role == Role::Read ? u.reads : u.writes) |= 1u << *m;
        else u.boundary = true;
    });
    return u;
}

// For each instruction, the registers it neither reads nor writes and that
// nothing after it reads before they are written again. The IR carries no
// register value across a label, jump or call, but a crafted program might:
// there every register counts as read, so that a free register is free on
// every path. After the last instruction the teardown reads memory only.
// `live`: the registers whose values something after the instruction
// reads (all of them at a boundary).
struct RegisterLives {
    std::vector<std::uint32_t> free, live;
};

RegisterLives free_registers(std::span<const mir::Instruction> program) {
    RegisterLives out{std::vector<std::uint32_t>(program.size(), 0),
                      std::vector<std::uint32_t>(program.size(), kAllRegisters)};
    std::uint32_t live = 0;
    for (std::size_t k = program.size(); k-- > 0;) {
        const RegisterUse u = register_use(program[k]);
        if (u.boundary) {
            live = kAllRegisters;
            continue;
        }
        out.live[k] = live;
        out.free[k] = kAllRegisters & ~(live | u.reads | u.writes);
        live = (live & ~u.writes) | u.reads;
    }
    return out;
}

// Which of the memory words `first` .. `first + count` the program writes
// before anything reads them, in its straight run from the entry: up to
// the first label, jump, call or argument list, which end the scan (a word
// first read there, or only after it, is not written first). The complex
// form's two-word locations are not followed: it gets none.
std::vector<bool> written_first(std::span<const mir::Instruction> program, std::uint32_t first, std::uint32_t count) {
    std::vector<bool> written(count, false), read(count, false);
    // Applies f to the index of each word of the location in the range.
    auto words = [&](Loc l, std::uint32_t width, auto f) {
        if (l.kind != LocKind::Mem) return;
        for (std::uint32_t k = 0; k < width; ++k)
            if (const std::uint64_t w = std::uint64_t{l.index} + k; w >= first && w - first < count)
                f(static_cast<std::size_t>(w - first));
    };
    auto reads = [&](Loc l, std::uint32_t width) {
        words(l, width, [&](std::size_t i) { read[i] = read[i] || !written[i]; });
    };
    auto writes = [&](Loc l, std::uint32_t width) {
        words(l, width, [&](std::size_t i) { written[i] = written[i] || !read[i]; });
    };
    for (const mir::Instruction& ins : program) {
        bool stop = false;
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, LoadMath>) reads(i.loc, 1);
                else if constexpr (std::is_same_v<T, LoadComplex>) reads(i.loc, 2);
                else if constexpr (std::is_same_v<T, IfElse>) reads(i.cond, 1);
                else if constexpr (std::is_same_v<T, Save>) writes(i.loc, 1);
                else if constexpr (std::is_same_v<T, SaveComplex>) writes(i.loc, 2);
                else if constexpr (std::is_same_v<T, Label> || std::is_same_v<T, Goto> || std::is_same_v<T, BranchIf> ||
                                   std::is_same_v<T, Call> || std::is_same_v<T, LoadArgs> ||
                                   std::is_same_v<T, SaveArgs>)
                    stop = true;
            },
            ins);
        if (stop) break;
    }
    return written;
}

// Which of the memory words `first` .. `first + count` the code writes and
// never reads anywhere (a load, an operand or a condition).
std::vector<bool> written_only(std::span<const mir::Instruction> program, std::uint32_t first, std::uint32_t count) {
    std::vector<bool> written(count, false), read(count, false);
    auto mark = [&](std::vector<bool>& into, Loc l, std::uint32_t width) {
        if (l.kind != LocKind::Mem) return;
        for (std::uint32_t k = 0; k < width; ++k)
            if (const std::uint64_t w = std::uint64_t{l.index} + k; w >= first && w - first < count)
                into[static_cast<std::size_t>(w - first)] = true;
    };
    for (const mir::Instruction& ins : program)
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, LoadMath>) mark(read, i.loc, 1);
                else if constexpr (std::is_same_v<T, LoadComplex>) mark(read, i.loc, 2);
                else if constexpr (std::is_same_v<T, IfElse>) mark(read, i.cond, 1);
                else if constexpr (std::is_same_v<T, Save>) mark(written, i.loc, 1);
                else if constexpr (std::is_same_v<T, SaveComplex>) mark(written, i.loc, 2);
            },
            ins);
    std::vector<bool> out(count, false);
    for (std::uint32_t k = 0; k < count; ++k) out[k] = written[k] && !read[k];
    return out;
}

// The input words 0 .. `count` that a program reads, never writes and
// reaches only through loads, operands and conditions, and how they are
// reached: the most read (then by index), at most `limit` of them, through
// general registers; of the others, those read at most twice through their
// column's address, loaded into rax at each read (one instruction a read,
// where a copy into the memory block costs three). None where the program
// calls anything or passes argument lists, whose code uses those general
// registers. Writes count in `program`, reads in `body` (the program as it
// is emitted, after register allocation, whose served loads read nothing).
// The entry's save area (48 bytes at rbp) holds the five callee-saved
// registers in its first 40; the last eight keep the column table's
// address where the body reads inputs through it (see `main_prologue`).
constexpr std::int32_t kColumnsSlot = 40;

struct InPlaceInputs {
    std::vector<std::uint32_t> pointers;
    std::vector<bool> columns;
};

InPlaceInputs in_place_inputs(std::span<const mir::Instruction> program, std::span<const mir::Instruction> body,
                              std::uint32_t count, std::size_t limit, const std::vector<bool>& held) {
    std::vector<std::uint64_t> reads(count, 0);
    std::vector<bool> written(count, false);
    bool calls = false;
    auto words = [&](Loc l, std::uint32_t width, auto f) {
        if (l.kind != LocKind::Mem) return;
        for (std::uint32_t k = 0; k < width; ++k)
            if (const std::uint64_t w = std::uint64_t{l.index} + k; w < count) f(static_cast<std::size_t>(w));
    };
    auto read = [&](Loc l, std::uint32_t width) { words(l, width, [&](std::size_t i) { ++reads[i]; }); };
    auto write = [&](Loc l, std::uint32_t width) { words(l, width, [&](std::size_t i) { written[i] = true; }); };
    auto walk = [&](std::span<const mir::Instruction> code, bool count_reads) {
        for (const mir::Instruction& ins : code)
            std::visit(
                [&](const auto& i) {
                    using T = std::decay_t<decltype(i)>;
                    using namespace mir;
                    if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, LoadMath>) {
                        if (count_reads) read(i.loc, 1);
                    } else if constexpr (std::is_same_v<T, LoadComplex>) {
                        if (count_reads) read(i.loc, 2);
                    } else if constexpr (std::is_same_v<T, IfElse>) {
                        if (count_reads) read(i.cond, 1);
                    } else if constexpr (std::is_same_v<T, Save>) {
                        write(i.loc, 1);
                    } else if constexpr (std::is_same_v<T, SaveComplex>) {
                        write(i.loc, 2);
                    } else if constexpr (std::is_same_v<T, Call> || std::is_same_v<T, LoadArgs> ||
                                         std::is_same_v<T, SaveArgs>) {
                        calls = true;
                    }
                },
                ins);
    };
    walk(program, body.empty());
    if (!body.empty()) walk(body, true);
    InPlaceInputs out;
    out.columns.assign(count, false);
    if (calls) return out;
    for (std::uint32_t i = 0; i < count; ++i)
        if (reads[i] > 0 && !written[i] && !(i < held.size() && held[i])) out.pointers.push_back(i);
    std::stable_sort(out.pointers.begin(), out.pointers.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return reads[a] > reads[b]; });
    for (std::size_t k = std::min(limit, out.pointers.size()); k < out.pointers.size(); ++k)
        if (reads[out.pointers[k]] <= 2) out.columns[out.pointers[k]] = true;
    if (out.pointers.size() > limit) out.pointers.resize(limit);
    return out;
}

}  // namespace

// --- generator -----------------------------------------------------------------

X86Generator::X86Generator(NativeForm form, const Mir& mir)
    : form_(form),
      fe_(form_encoding(form)),
      mir_(mir),
      lanes_(lane_count(form)),
      unit_(fe_.unit),
      map_(form == NativeForm::Complex ? &kComplexMap : &kGeneralMap) {}

// The general registers follow the fixed ones (Ret and Left in register 0,
// Temp and Right in 1): 14 of them from register 2.
const X86Generator::RegisterMap X86Generator::kGeneralMap = {
    .first = 2,
    .count = 14,
    .name = "general",
    .private_slots = 8,
    .walk = &X86Generator::walk_general,
    .load_args = nullptr,
    .save_args = nullptr,
};

std::uint8_t X86Generator::r(Reg reg) {
    const std::uint32_t count = map_->count;
    const std::uint32_t first = map_->first;
    switch (reg.kind) {
        case RegKind::Ret:
        case RegKind::Left: return 0;
        case RegKind::Temp:
        case RegKind::Right: return 1;
        case RegKind::Gen:
            if (reg.index < count) return static_cast<std::uint8_t>(reg.index + first);
            asm_.refuse(fmt::format("register %{} is beyond the {} {} registers", reg.index, count, map_->name));
            return 0;
        case RegKind::Static: break;
    }
    asm_.refuse("passing static registers to codegen");
    return 0;
}

MemOperand X86Generator::loc_mem(Loc l) {
    if (l.kind == LocKind::Mem) {
        for (const auto& [word, reg] : input_pointers_)
            if (word == l.index) return MemOperand::indexed(reg, gp::r12);
        if (column_input(l) || direct_output(l)) {
            enc_.gp(X86Op::MovR64, gp::rax,
                    MemOperand::at(gp::r14, static_cast<std::int32_t>(16 * std::int64_t{l.index})));
            return MemOperand::indexed(gp::rax, gp::r12);
        }
    }
    const bool vector_param = shared_param(l);
    const std::int64_t disp = static_cast<std::int64_t>(l.index) * (vector_param ? 8 : unit_);
    if (!fits_i32(disp)) asm_.refuse(fmt::format("location {} is out of reach", to_text(l)));
    const std::uint8_t base = l.kind == LocKind::Stack ? gp::rbx : l.kind == LocKind::Mem ? gp::r13 : gp::r15;
    return MemOperand::at(base, static_cast<std::int32_t>(disp));
}

bool X86Generator::fold_load() {
    if (!load_mark_ || !enc_.fold_vex_load(*load_mark_)) return false;
    load_mark_.reset();
    return true;
}

template <class Load, class Direct>
void X86Generator::fused_load(ArithOp op, Reg dst, Reg s1, Load load, Direct direct) {
    const std::size_t start = asm_.size();
    load();
    v_arith(arith_op(op), r(dst), r(s1), 0);
    if (fold_load()) return;
    asm_.rewind(start);
    load_mark_.reset();
    direct();
}

std::string X86Generator::local_label() { return fmt::format(".B{}", local_labels_++); }

// A thread's stack ends in one guard page. A frame reserved with one
// subtraction could reach past it into whatever lies below and write there;
// touching every page on the way down faults on the guard page instead.
void X86Generator::reserve_stack(std::int64_t bytes) {
    constexpr std::int64_t kPage = 4096;
    if (bytes <= kPage) return enc_.gp_imm(X86Op::SubImm32, gp::rsp, static_cast<std::uint32_t>(bytes));
    const std::string loop = local_label();
    enc_.gp_imm(X86Op::MovImm32, gp::r11, static_cast<std::uint32_t>(bytes / kPage));
    asm_.set_label(loop);
    enc_.gp_imm(X86Op::SubImm32, gp::rsp, kPage);
    enc_.gp_imm(X86Op::ProbeRsp, gp::rsp, 0);
    enc_.gp(X86Op::DecR64, gp::r11);
    enc_.gp_rel32(X86Op::Jne, loop);
    if (bytes % kPage != 0) {
        enc_.gp_imm(X86Op::SubImm32, gp::rsp, static_cast<std::uint32_t>(bytes % kPage));
        enc_.gp_imm(X86Op::ProbeRsp, gp::rsp, 0);
    }
}

std::string X86Generator::const_label(std::uint32_t idx) {
    if (idx < mir_.constants().size()) return fmt::format("_const_{}_", idx);
    // A constant the complex lowering added to a staged operation.
    if (label_prefix_ != "L:" && idx < snippet_constants_.size()) {
        const auto bits = std::bit_cast<std::uint64_t>(snippet_constants_[idx]);
        auto it = extra_constants_.find(bits);
        if (it == extra_constants_.end())
            it = extra_constants_.emplace(bits, fmt::format("_xconst_{:016x}_", bits)).first;
        return it->second;
    }
    asm_.refuse(fmt::format("constant {} is not in the table", idx));
    return "_const_0_";
}

// The primitives: what every form does around its encodings (the load a
// fused operation may fold, a move onto itself left out).

const X86Generator::FormEncoding& X86Generator::form_encoding(NativeForm form) noexcept {
    switch (form) {
        case NativeForm::Sse: return kSseEncoding;
        case NativeForm::Avx4: return kAvx4Encoding;
        case NativeForm::Avx512: return kF64x8Encoding;
        case NativeForm::Scalar:
        case NativeForm::Complex: break;
    }
    return kScalarEncoding;
}

void X86Generator::v_mov(std::uint8_t d, std::uint8_t s) {
    if (d == s) return;
    (this->*fe_.mov)(d, s);
}

void X86Generator::v_load(std::uint8_t d, const MemOperand& m) {
    if (const auto h = held_label(held_masks_, m)) {
        load_mark_.reset();
        return v_mov(d, *h);
    }
    load_mark_ = asm_.size();
    (this->*fe_.load)(d, m);
}

void X86Generator::v_store(const MemOperand& m, std::uint8_t s) { (this->*fe_.store)(m, s); }

void X86Generator::v_broadcast(std::uint8_t d, const MemOperand& m) {
    if (const auto h = held_label(held_constants_, m)) {
        load_mark_.reset();
        return v_mov(d, *h);
    }
    load_mark_ = asm_.size();
    (this->*fe_.broadcast)(d, m);
}

void X86Generator::v_lane_load(std::uint8_t d, const MemOperand& m) { (this->*fe_.lane_load)(d, m); }

void X86Generator::v_lane_store(const MemOperand& m, std::uint8_t s) { (this->*fe_.lane_store)(m, s); }

void X86Generator::v_arith(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    const std::uint8_t v = op_info(op).unary ? 0 : a;
    if (const auto h = held_label(held_masks_, b)) return (this->*fe_.arith)(op, d, v, *h);
    (this->*fe_.arith)(op, d, v, b);
}

void X86Generator::v_logic(X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    if (const auto h = held_label(held_masks_, b)) return (this->*fe_.logic)(op, d, a, *h);
    (this->*fe_.logic)(op, d, a, b);
}

void X86Generator::v_cmp(Cmp c, std::uint8_t d, std::uint8_t a, const RmOperand& b) {
    if (const auto h = held_label(held_masks_, b)) return (this->*fe_.cmp)(c, d, a, *h);
    (this->*fe_.cmp)(c, d, a, b);
}

void X86Generator::v_round(std::uint8_t d, const RmOperand& s, std::uint8_t imm) { (this->*fe_.round)(d, s, imm); }

void X86Generator::clear_upper_state() {
    if (fe_.vex) enc_.vzeroupper();
}

void X86Generator::load_condition(std::uint8_t s, const MemOperand& c, bool broadcast) {
    if (broadcast) v_broadcast(s, c);
    else v_load(s, c);
}

template <class F>
void X86Generator::with_operand(std::uint8_t d, std::uint8_t a, const MemOperand& m, bool broadcast, F body) {
    if (!broadcast || fe_.word_operands) return body(RmOperand(m));
    if (const auto h = held_label(held_constants_, m)) return body(RmOperand(*h));
    if (d != a) {
        v_broadcast(d, m);
        return body(RmOperand(d));
    }
    with_scratch({d, a}, [&](std::uint8_t s) {
        v_broadcast(s, m);
        body(RmOperand(s));
    });
}

// --- operations ------------------------------------------------------------------

void X86Generator::mov(Reg d, Reg s) { v_mov(r(d), r(s)); }

void X86Generator::xchg(Reg a, Reg b) {
    const std::uint8_t x = r(a), y = r(b);
    if (x == y) return;  // the xor swap would clear a register exchanged with itself
    v_logic(X86Op::Xor, x, x, y);
    v_logic(X86Op::Xor, y, y, x);
    v_logic(X86Op::Xor, x, x, y);
}

void X86Generator::v_load_loc(std::uint8_t d, Loc l) {
    if (const auto h = held_word(l)) {
        load_mark_.reset();
        return v_mov(d, *h);
    }
    if (shared_param(l)) v_broadcast(d, loc_mem(l));
    else v_load(d, loc_mem(l));
}

void X86Generator::load(Reg d, Loc l) { v_load_loc(r(d), l); }

void X86Generator::jump_fault(X86Op cc) {
    fault_used_ = true;
    enc_.gp_rel32(cc, "@fault");
}

void X86Generator::call_label(const std::string& label) {
    // At the main body's level rsp is the frame base; a call from anywhere
    // else (a subroutine calling on) is a malformed program.
    enc_.gp(X86Op::CmpR64, gp::rsp, gp::rbx);  // cmp rsp, rbx
    jump_fault(X86Op::Jne);
    enc_.gp_imm(X86Op::SubImm8, gp::rsp, 8);
    enc_.gp_rel32(X86Op::Call, label);
    enc_.gp_imm(X86Op::AddImm8, gp::rsp, 8);
}

void X86Generator::ret() {
    // Reached at the main body's level (a jump into a subroutine's body) a
    // ret would pop a frame word as its return address.
    enc_.gp(X86Op::CmpR64, gp::rsp, gp::rbx);
    jump_fault(X86Op::Je);
    enc_.gp(X86Op::Ret);
}

void X86Generator::load_args(const mir::LoadArgs& args) {
    if (!fe_.passes_args) return asm_.refuse("not implemented");
    if (map_->load_args != nullptr && (this->*map_->load_args)(args)) return;
    const unsigned c = args.is_complex ? 1 : 0;
    const std::size_t in_registers = 16u >> c;
    auto area = [&](std::size_t i, unsigned part) {
        return Loc::Stack(static_cast<std::uint32_t>(16 + (i << c) + part));
    };
    for (std::size_t i = in_registers; i < args.locs.size(); ++i)
        for (unsigned part = 0; part <= c; ++part) {
            v_load_loc(0, Loc{args.locs[i].kind, args.locs[i].index + part});
            v_store(loc_mem(area(i, part)), 0);
        }
    const std::size_t n = std::min(args.locs.size(), in_registers);
    if (!args.indirect) {
        for (std::size_t j = 0; j < n; ++j)
            for (unsigned part = 0; part <= c; ++part)
                v_load_loc(static_cast<std::uint8_t>((j << c) + part),
                           Loc{args.locs[j].kind, args.locs[j].index + part});
        return;
    }
    constexpr std::uint8_t kPacked[] = {gp::rcx, gp::rdx, gp::r8, gp::r9};
    std::uint64_t packed[4] = {};
    if (!packed_stack_indices(std::span(args.locs).first(n), packed))
        return asm_.refuse("assertion failed: idx < 65536");
    for (std::size_t k = 0; n > 0 && k <= (n - 1) / 4; ++k) enc_.mov_imm(kPacked[k], packed[k]);
}

void X86Generator::save_args(const mir::SaveArgs& args) {
    if (!fe_.passes_args) return asm_.refuse("not implemented");
    if (map_->save_args != nullptr && (this->*map_->save_args)(args)) return;
    const unsigned c = args.is_complex ? 1 : 0;
    const std::size_t n = std::min<std::size_t>(args.n, 16u >> c);
    if (!args.indirect) {
        for (std::size_t i = 0; i < n; ++i)
            for (unsigned part = 0; part <= c; ++part)
                v_store(loc_mem(Loc::Stack(static_cast<std::uint32_t>(16 + (i << c) + part))),
                        static_cast<std::uint8_t>((i << c) + part));
        return;
    }
    constexpr std::uint8_t kPacked[] = {gp::rcx, gp::rdx, gp::r8, gp::r9};
    const std::uint8_t scale = unit_ == 64 ? 3 : unit_ == 32 ? 2 : 0;
    for (std::size_t j = 0; j < n; ++j) {
        enc_.gp(X86Op::MovR64, gp::rax, kPacked[j / 4]);
        if (j % 4 != 0) enc_.gp_imm(X86Op::ShrImm8, gp::rax, static_cast<std::uint8_t>(16 * (j % 4)));
        enc_.gp(X86Op::MovzxR64W, gp::rax, gp::rax);
        // The slot index comes from the caller's registers: one outside
        // the frame (a subroutine entered without its argument list) stops.
        enc_.gp_imm(X86Op::CmpImm32, gp::rax, static_cast<std::uint32_t>(layout_.stack_words - c));
        jump_fault(X86Op::Jae);
        if (scale != 0) enc_.gp_imm(X86Op::ShlImm8, gp::rax, scale);
        v_load(static_cast<std::uint8_t>(j << c), MemOperand::indexed(gp::rbx, gp::rax));
        if (c != 0) {
            MemOperand im = MemOperand::indexed(gp::rbx, gp::rax);
            im.disp = unit_;
            v_load(static_cast<std::uint8_t>((j << c) + 1), im);
        }
    }
}

void X86Generator::save(Reg s, Loc l) {
    if (l.kind == LocKind::Param) return asm_.refuse("internal error: entered unreachable code");
    if (const auto h = held_word(l)) return v_mov(*h, r(s));
    v_store(loc_mem(l), r(s));
}

void X86Generator::load_const(Reg d, std::uint32_t idx) {
    const std::string label = const_label(idx);
    v_broadcast(r(d), MemOperand::rip(label));
}

void X86Generator::frac(Reg dst, Reg src) {
    const std::uint8_t d = r(dst), s = r(src);
    v_store(slot(0), s);
    v_round(d, s, 1);
    v_store(slot(2), d);
    v_load(d, slot(0));
    v_arith(X86Op::Sub, d, d, slot(2));
}

void X86Generator::unary(UnaryOp op, Reg dst, Reg src) {
    const std::uint8_t d = r(dst), s = r(src);
    switch (op) {
        case UnaryOp::Neg: return v_logic(X86Op::Xor, d, s, pool("_minus_zero_"));
        case UnaryOp::Not: return v_logic(X86Op::Xor, d, s, pool("_all_ones_"));
        case UnaryOp::Abs: return v_logic(X86Op::And, d, s, pool("_not_minus_zero_"));
        case UnaryOp::Root:
        case UnaryOp::RealRoot: return v_arith(X86Op::Sqrt, d, 0, s);
        case UnaryOp::Recip:
            // 1 / s: the numerator goes into d, so a source sharing d's
            // machine register is read from the private slot.
            if (d != s) {
                v_load(d, pool("_one_"));
                return v_arith(X86Op::Div, d, d, s);
            }
            v_store(slot(0), s);
            v_load(d, pool("_one_"));
            return v_arith(X86Op::Div, d, d, slot(0));
        case UnaryOp::Round:
            // trunc(s + copysign(0.49999999999999994, s)): halves away from zero.
            v_store(slot(0), s);
            v_logic(X86Op::And, d, s, pool("_minus_zero_"));
            v_logic(X86Op::Or, d, d, pool("_round_bias_"));
            v_arith(X86Op::Add, d, d, slot(0));
            return v_round(d, d, 3);
        case UnaryOp::Floor: return v_round(d, s, 1);
        case UnaryOp::Ceiling: return v_round(d, s, 2);
        case UnaryOp::Trunc: return v_round(d, s, 3);
        case UnaryOp::Real:
        case UnaryOp::Conjugate: return v_mov(d, s);
        case UnaryOp::Imaginary:
        case UnaryOp::TimesI:
        case UnaryOp::TimesNegI: return v_zero(d);
        case UnaryOp::Half: return v_arith(X86Op::Mul, d, s, pool("_half_"));
        case UnaryOp::IsZero: return v_cmp(Cmp::Eq, d, s, pool("_zero_"));
        case UnaryOp::IsNotZero: return v_cmp(Cmp::Neq, d, s, pool("_zero_"));
        case UnaryOp::Sign:
            // -0.0 for s < 0, else +0.0 (NaN and -0.0 included).
            v_cmp(Cmp::Lt, d, s, pool("_zero_"));
            return v_logic(X86Op::And, d, d, pool("_minus_zero_"));
        case UnaryOp::Abs2: return v_arith(X86Op::Mul, d, s, s);
    }
}

void X86Generator::binary(BinaryOp op, Reg dst, Reg ra, Reg rb) {
    const std::uint8_t d = r(dst), a = r(ra), b = r(rb);
    switch (op) {
        case BinaryOp::Plus: return v_arith(X86Op::Add, d, a, b);
        case BinaryOp::Minus: return v_arith(X86Op::Sub, d, a, b);
        case BinaryOp::Times: return v_arith(X86Op::Mul, d, a, b);
        case BinaryOp::Divide: return v_arith(X86Op::Div, d, a, b);
        // Ordered predicates (false on NaN); a > b is b < a.
        case BinaryOp::GreaterThan: return v_cmp(Cmp::Lt, d, b, a);
        case BinaryOp::GreaterThanEqual: return v_cmp(Cmp::Le, d, b, a);
        case BinaryOp::LittleThan: return v_cmp(Cmp::Lt, d, a, b);
        case BinaryOp::LittleThanEqual: return v_cmp(Cmp::Le, d, a, b);
        case BinaryOp::Equal: return v_cmp(Cmp::Eq, d, a, b);
        case BinaryOp::NotEqual: return v_cmp(Cmp::Neq, d, a, b);
        case BinaryOp::And: return v_logic(X86Op::And, d, a, b);
        case BinaryOp::AndNot: return v_logic(X86Op::AndNot, d, a, b);
        case BinaryOp::Or: return v_logic(X86Op::Or, d, a, b);
        case BinaryOp::Xor: return v_logic(X86Op::Xor, d, a, b);
        case BinaryOp::Complex: return v_mov(d, a);
    }
}

void X86Generator::arith_mem(ArithOp op, Reg dst, Reg ra, Loc l) {
    const std::uint8_t d = r(dst), a = r(ra);
    if (const auto h = held_word(l)) return v_arith(arith_op(op), d, a, *h);
    with_operand(d, a, loc_mem(l), shared_param(l), [&](const RmOperand& b) { v_arith(arith_op(op), d, a, b); });
}

void X86Generator::arith_const(ArithOp op, Reg dst, Reg ra, std::uint32_t idx) {
    const std::string label = const_label(idx);
    const std::uint8_t d = r(dst), a = r(ra);
    with_operand(d, a, MemOperand::rip(label), true, [&](const RmOperand& b) { v_arith(arith_op(op), d, a, b); });
}

void X86Generator::ternary(TernaryOp op, Reg dst, Reg rx, Reg ry, Reg rz) {
    (this->*fe_.ternary)(op, r(dst), r(rx), r(ry), r(rz));
}

void X86Generator::fused_ternary(TernaryOp op, std::uint8_t d, std::uint8_t x, std::uint8_t y, std::uint8_t z) {
    // 132: d = d*rm + v; 213: d = v*d + rm; 231: d = v*rm + d.
    const auto fused = [&](FusedOrder order, std::uint8_t v, std::uint8_t rm) {
        (this->*fe_.fused)(op, order, d, v, rm);
    };
    if (d == x) return fused(FusedOrder::Order132, z, y);
    if (d == y) return fused(FusedOrder::Order213, x, z);
    if (d == z) return fused(FusedOrder::Order231, x, y);
    v_mov(d, x);
    fused(FusedOrder::Order132, z, y);
}

std::optional<std::uint8_t> X86Generator::take_free(std::uint32_t& taken) const noexcept {
    const std::uint32_t unused = free_ & ~taken;
    if (unused == 0) return std::nullopt;
    const auto k = static_cast<std::uint8_t>(std::countr_zero(unused));
    taken |= 1u << k;
    return k;
}

bool X86Generator::complex_binary_in_registers(ArithOp op, std::uint8_t re, std::uint8_t im, std::uint8_t a,
                                               std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint32_t sources = (1u << a) | (1u << b) | (1u << c) | (1u << d);
    std::uint32_t taken = sources | (1u << re) | (1u << im);
    switch (op) {
        case ArithOp::Plus:
        case ArithOp::Minus: {
            // re := a op c and im := b op d read their own operands: either
            // order computes the same, so the part that overwrites no
            // operand of the other goes first.
            const X86Op code = op == ArithOp::Plus ? X86Op::Add : X86Op::Sub;
            if (re != b && re != d) {
                v_arith(code, re, a, c);
                v_arith(code, im, b, d);
                return true;
            }
            if (im != a && im != c) {
                v_arith(code, im, b, d);
                v_arith(code, re, a, c);
                return true;
            }
            const auto t = take_free(taken);
            if (!t) return false;
            v_arith(code, *t, a, c);
            v_arith(code, im, b, d);
            v_mov(re, *t);
            return true;
        }
        case ArithOp::Times: {
            // (ac - bd, ad + bc) as the slots compute it; a result register
            // that is an operand is replaced by a free one until the end.
            const std::optional<std::uint8_t> x = ((sources >> re) & 1u) != 0 ? take_free(taken) : re;
            const std::optional<std::uint8_t> y = ((sources >> im) & 1u) != 0 ? take_free(taken) : im;
            const std::optional<std::uint8_t> s = take_free(taken);
            if (!x || !y || !s) return false;
            v_arith(X86Op::Mul, *x, a, c);
            v_arith(X86Op::Mul, *y, b, d);
            v_arith(X86Op::Sub, *x, *x, *y);
            v_arith(X86Op::Mul, *y, a, d);
            v_arith(X86Op::Mul, *s, b, c);
            v_arith(X86Op::Add, *y, *y, *s);
            v_mov(re, *x);
            v_mov(im, *y);
            return true;
        }
        case ArithOp::Divide: return complex_quotient_in_registers(re, im, a, b, c, d);
    }
    return false;
}

bool X86Generator::complex_quotient_in_registers(std::uint8_t re, std::uint8_t im, std::uint8_t a, std::uint8_t b,
                                                 std::uint8_t c, std::uint8_t d) {
    // The frame-slot sequence below, step for step and operand for
    // operand, with free registers for the mask m, the ratio, the
    // denominator and the picked pair (x, y); re and im hold p and q until
    // the ratio and denominator are made, and serve as scratch for the
    // blends after.
    const std::uint32_t sources = (1u << a) | (1u << b) | (1u << c) | (1u << d);
    if (((sources >> re) & 1u) != 0 || ((sources >> im) & 1u) != 0) return false;
    std::uint32_t taken = sources | (1u << re) | (1u << im);
    const auto m = take_free(taken), ratio = take_free(taken), denom = take_free(taken), x = take_free(taken),
               y = take_free(taken);
    if (!m || !ratio || !denom || !x || !y) return false;
    auto blend = [&](std::uint8_t into, std::uint8_t when, std::uint8_t otherwise, std::uint8_t s) {
        v_logic(X86Op::AndNot, s, *m, otherwise);  // ~m & otherwise
        v_logic(X86Op::And, into, *m, when);       // m & when
        v_logic(X86Op::Or, into, into, s);
    };
    v_logic(X86Op::And, re, c, pool("_not_minus_zero_"));
    v_logic(X86Op::And, im, d, pool("_not_minus_zero_"));
    v_cmp(Cmp::Le, *m, im, re);  // |d| <= |c|, false on NaN
    blend(re, c, d, im);         // p
    blend(im, d, c, *ratio);     // q
    v_arith(X86Op::Div, *ratio, im, re);
    v_arith(X86Op::Mul, *denom, im, *ratio);
    v_arith(X86Op::Add, *denom, *denom, re);
    blend(*x, a, b, re);
    blend(*y, b, a, re);
    v_arith(X86Op::Mul, re, *y, *ratio);
    v_arith(X86Op::Add, re, re, *x);
    v_arith(X86Op::Div, re, re, *denom);
    v_arith(X86Op::Mul, im, *x, *ratio);  // u
    const std::uint8_t s = *x;
    v_arith(X86Op::Sub, s, *y, im);  // y - u
    v_arith(X86Op::Sub, im, im, *y);  // u - y
    v_logic(X86Op::AndNot, im, *m, im);
    v_logic(X86Op::And, s, *m, s);
    v_logic(X86Op::Or, im, im, s);
    v_arith(X86Op::Div, im, im, *denom);
    return true;
}

void X86Generator::complex_binary(ArithOp op, Reg dst_re, Reg dst_im, Reg a_re, Reg a_im, Reg b_re, Reg b_im) {
    const std::uint8_t re = r(dst_re), im = r(dst_im);
    if (re == im) return asm_.refuse("the parts of a complex result need two registers");
    if (complex_binary_in_registers(op, re, im, r(a_re), r(a_im), r(b_re), r(b_im))) return;
    // The operands go to slots 0-3 first, so that a result register that is
    // also an operand is read before it is written; the products and sums
    // are the interpreter's, one rounding each.
    v_store(slot(0), r(a_re));
    v_store(slot(1), r(a_im));
    v_store(slot(2), r(b_re));
    v_store(slot(3), r(b_im));
    const MemOperand a = slot(0), b = slot(1), c = slot(2), d = slot(3);
    auto product = [&](std::uint8_t into, const MemOperand& x, const MemOperand& y) {
        v_load(into, x);
        v_arith(X86Op::Mul, into, into, y);
    };
    switch (op) {
        case ArithOp::Plus:
        case ArithOp::Minus: {
            const X86Op code = op == ArithOp::Plus ? X86Op::Add : X86Op::Sub;
            v_load(re, a);
            v_arith(code, re, re, c);
            v_load(im, b);
            return v_arith(code, im, im, d);
        }
        case ArithOp::Times:  // (ac - bd, ad + bc)
            product(re, a, c);
            product(im, b, d);
            v_arith(X86Op::Sub, re, re, im);
            product(im, a, d);
            return with_scratch({re, im}, [&](std::uint8_t s) {
                product(s, b, c);
                v_arith(X86Op::Add, im, im, s);
            });
        case ArithOp::Divide:
            // Smith's quotient with the interpreter's steps: the branch on
            // |d| <= |c| becomes a lane mask m in slot 4, and the pairs it
            // picks between are blended with and/andnot/or.
            //   (p, q, x, y) = m ? (c, d, a, b) : (d, c, b, a)
            //   ratio = q / p; denom = q * ratio + p; u = x * ratio
            //   re = (y * ratio + x) / denom; im = (m ? y - u : u - y) / denom
            return with_scratch({re, im}, [&](std::uint8_t s) {
                const MemOperand mask = slot(4), ratio = slot(5);
                auto blend = [&](std::uint8_t into, const MemOperand& when, const MemOperand& otherwise) {
                    v_load(into, mask);
                    v_logic(X86Op::AndNot, s, into, otherwise);  // ~m & otherwise
                    v_logic(X86Op::And, into, into, when);    // m & when
                    v_logic(X86Op::Or, into, into, s);
                };
                v_load(re, c);
                v_logic(X86Op::And, re, re, pool("_not_minus_zero_"));
                v_load(im, d);
                v_logic(X86Op::And, im, im, pool("_not_minus_zero_"));
                v_cmp(Cmp::Le, im, im, re);  // |d| <= |c|, false on NaN
                v_store(mask, im);
                blend(re, c, d);  // p
                blend(im, d, c);  // q
                v_store(slot(2), re);
                v_store(slot(3), im);
                v_arith(X86Op::Div, im, im, slot(2));  // ratio
                v_store(ratio, im);
                v_load(s, slot(3));
                v_arith(X86Op::Mul, s, s, im);
                v_arith(X86Op::Add, s, s, slot(2));  // denom
                v_store(slot(3), s);
                blend(re, a, b);  // x
                blend(im, b, a);  // y
                v_store(slot(0), re);
                v_store(slot(1), im);
                v_arith(X86Op::Mul, re, im, ratio);
                v_arith(X86Op::Add, re, re, slot(0));
                v_arith(X86Op::Div, re, re, slot(3));
                v_load(im, slot(0));
                v_arith(X86Op::Mul, im, im, ratio);  // u
                v_load(s, slot(1));
                v_arith(X86Op::Sub, s, s, im);        // y - u
                v_arith(X86Op::Sub, im, im, slot(1));  // u - y
                v_store(slot(0), s);
                v_load(s, mask);
                v_logic(X86Op::AndNot, im, s, im);  // ~m & (u - y)
                v_logic(X86Op::And, s, s, slot(0));
                v_logic(X86Op::Or, im, im, s);
                v_arith(X86Op::Div, im, im, slot(3));
            });
    }
}

void X86Generator::select(Reg dst, Reg rx, Reg ry, Loc cond) {
    const std::uint8_t d = r(dst), x = r(rx), y = r(ry);
    if (x == y) return v_mov(d, x);
    (this->*fe_.select)(d, x, y, loc_mem(cond), shared_param(cond));
}

void X86Generator::branch_if(Reg cond, const std::string& label, bool is_else) {
    (this->*fe_.branch)(r(cond), label, is_else);
}

Status X86Generator::call(const std::string& name, std::uint32_t num_args) {
    if (name == "@self") return call_compiled(name, std::nullopt, num_args);
    const Func f = CORVESTA_TRY(mir_.find_function(name));
    std::uint32_t args = 0;
    bool pair = false;
    switch (f.kind) {
        case FuncKind::SelfEntry: return call_compiled("@self", std::nullopt, num_args);
        case FuncKind::InnerApp: return call_compiled(name, f, num_args);
        case FuncKind::Real1: args = 1; break;
        case FuncKind::Real2: args = 2; break;
        case FuncKind::RealPair: args = 1, pair = true; break;
        case FuncKind::Complex1:
        case FuncKind::Complex2: break;
        case FuncKind::Environment: return call_environment(name, f, num_args);
        default: return fail_internal(fmt::format("calls of {} are not compiled to x86-64 code", name));
    }
    if (args != 0 && num_args != args) return fail_internal("invalid number of arguments");
    const std::string cell = fmt::format("_func_{}_", name);
    if (functions_.emplace(cell, f.entry).second) function_order_.push_back(cell);
    if (args == 0) return call_complex(cell, f.kind == FuncKind::Complex2);
    return (this->*fe_.call_real)(cell, args, pair);
}

// A function with an environment: f(environment word, the arguments at
// Stack(16) on, their count, a two-word result cell), the result in
// registers 0 and 1. Scalar forms only: the vector frame holds the
// arguments lane-major, which the callee cannot read.
Status X86Generator::call_environment(const std::string& name, const Func& f, std::uint32_t num_args) {
    if (!fe_.word_major_frame)
        return fail_internal(fmt::format("calls of {} are not compiled to x86-64 vector code", name));
    if (std::uint64_t{16} + num_args > layout_.stack_words)
        return fail_internal(fmt::format("the frame does not hold the arguments of {}", name));
    const std::string func = fmt::format("_func_{}_", name), env = fmt::format("_env_{}_", name);
    if (functions_.emplace(func, f.entry).second) function_order_.push_back(func);
    if (functions_.emplace(env, f.word3).second) function_order_.push_back(env);
    const auto cell_at = static_cast<std::int32_t>(private_ + 256);
    enc_.gp(X86Op::MovR64, gp::rdi, MemOperand::rip(env));
    enc_.gp(X86Op::LeaR64, gp::rsi, MemOperand::at(gp::rbx, 8 * 16));  // the argument words
    enc_.gp_imm(X86Op::MovImm32Sx, gp::rdx, num_args);
    enc_.gp(X86Op::LeaR64, gp::rcx, MemOperand::at(gp::rbx, cell_at));
    clear_upper_state();
    enc_.gp(X86Op::CallRm, MemOperand::rip(func));
    v_lane_load(0, MemOperand::at(gp::rbx, cell_at));
    v_lane_load(1, MemOperand::at(gp::rbx, cell_at + 8));
    return {};
}

// The callee gets the call area (Stack words 4 on) as its memory block, no
// column table, and the argument area (Stack words 16 on) as its
// parameters; its result is its memory word 0 (0 and 1 complex), read back
// from words 4 (and 5). Its third argument, otherwise the row, carries the
// nesting depth (1 below a column-mode call), which is bounded so that the
// frames of a recursion stay within the stack limit: deeper, and a callee's
// fault, end the call with kKernelFault. Scalar forms only: the vector
// frames hold their words lane-major, which no callee reads as parameters.
Status X86Generator::call_compiled(const std::string& name, std::optional<Func> inner, std::uint32_t num_args) {
    // A fast function's "@self" is its own register-argument entry, which
    // would take the main convention's arguments as garbage and recurse
    // without bound; nor does its frame hold the row and column registers
    // the nesting depth is taken from.
    if (fast_) return fail_internal(fmt::format("calls of {} are not compiled into a fast function", name));
    if (!fe_.word_major_frame)
        return fail_internal(fmt::format("calls of {} are not compiled to x86-64 vector code", name));
    if (std::uint64_t{16} + num_args > layout_.stack_words)
        return fail_internal(fmt::format("the frame does not hold the arguments of {}", name));
    const std::uint64_t frame_bytes = static_cast<std::uint64_t>(private_) + 8 * 64 + 64 + 112 +
                                      16 * (std::uint64_t{layout_.inputs} + layout_.outputs);
    const std::uint64_t depth = std::clamp<std::uint64_t>(mir_.config().stack_limit / frame_bytes, 1, INT32_MAX);
    const std::string skip = local_label();
    enc_.gp(X86Op::LeaR64, gp::rdx, MemOperand::at(gp::r12, 1));
    enc_.gp(X86Op::OrR64, gp::r14, gp::r14);
    enc_.gp_rel32(X86Op::Je, skip);
    enc_.mov_imm(gp::rdx, 1);
    asm_.set_label(skip);
    enc_.gp_imm(X86Op::CmpImm32, gp::rdx, static_cast<std::uint32_t>(depth));
    jump_fault(X86Op::Ja);
    enc_.gp(X86Op::LeaR64, gp::rdi, MemOperand::at(gp::rbx, 4 * unit_));
    enc_.gp(X86Op::XorR64, gp::rsi, gp::rsi);
    enc_.gp(X86Op::LeaR64, gp::rcx, MemOperand::at(gp::rbx, 16 * unit_));
    if (!inner) {
        enc_.gp_rel32(X86Op::Call, "@self");
    } else {
        const std::string cell = fmt::format("_func_{}_", name);
        if (functions_.emplace(cell, inner->entry).second) function_order_.push_back(cell);
        clear_upper_state();
        enc_.gp(X86Op::CallRm, MemOperand::rip(cell));
    }
    enc_.gp(X86Op::TestR64, gp::rax, gp::rax);
    jump_fault(X86Op::Jne);
    v_lane_load(0, MemOperand::at(gp::rbx, 4 * unit_));
    if (mir_.is_complex()) v_lane_load(1, MemOperand::at(gp::rbx, 5 * unit_));
    return {};
}

// --- frame -------------------------------------------------------------------------

// The entry shared by both forms: push rbp, save the callee-saved registers
// the body uses, rbp = rsp, and the four arguments into r13, r14, r12, r15.
void X86Generator::enter_frame() {
    asm_.set_label("@self");
    enc_.gp(X86Op::Push, gp::rbp);
    enc_.gp_imm(X86Op::SubImm32, gp::rsp, 48);
    const std::uint8_t saved[] = {gp::r13, gp::r14, gp::r12, gp::r15, gp::rbx};
    for (int i = 0; i < 5; ++i) enc_.gp(X86Op::MovToRm64, saved[i], MemOperand::at(gp::rsp, 8 * i));
    enc_.gp(X86Op::MovR64, gp::rbp, gp::rsp);
    enc_.gp(X86Op::MovR64, gp::r13, gp::rdi);
    enc_.gp(X86Op::MovR64, gp::r14, gp::rsi);
    enc_.gp(X86Op::MovR64, gp::r12, gp::rdx);
    enc_.gp(X86Op::MovR64, gp::r15, gp::rcx);
}

void X86Generator::choose_in_place_inputs(const NativeLayout& layout, std::span<const mir::Instruction> program,
                                          std::span<const mir::Instruction> body) {
    // The registers no sequence of a body without calls or argument lists
    // touches (rax is the sequences' own).
    constexpr std::uint8_t kPointers[] = {gp::rcx, gp::rdx, gp::rsi, gp::rdi, gp::r8, gp::r9, gp::r10, gp::r11};
    std::vector<bool> held(layout.inputs, false);
    for (const auto& [word, reg] : held_words_)
        if (word < layout.inputs) held[word] = true;
    InPlaceInputs in_place = in_place_inputs(program, body, layout.inputs, std::size(kPointers), held);
    for (std::size_t k = 0; k < in_place.pointers.size(); ++k)
        input_pointers_.emplace_back(in_place.pointers[k], kPointers[k]);
    column_inputs_ = std::move(in_place.columns);
}

void X86Generator::copy_in_word(std::int64_t i) {
    enc_.gp(X86Op::MovR64, gp::rax, MemOperand::at(gp::r14, static_cast<std::int32_t>(16 * i)));
    v_load(0, MemOperand::indexed(gp::rax, gp::r12));
    v_store(MemOperand::at(gp::r13, static_cast<std::int32_t>(unit_ * i)), 0);
}

void X86Generator::main_prologue(const NativeLayout& layout, std::span<const mir::Instruction> program,
                                 std::span<const mir::Instruction> body) {
    layout_ = layout;
    const std::int64_t words = std::int64_t{layout.inputs} + layout.outputs;
    private_ = (std::int64_t{layout.stack_words} * unit_ + 63) / 64 * 64;
    const std::int64_t frame = private_ + private_bytes();
    if (!fits_i32(frame + 64) || !fits_i32(words * unit_ + 16) || !fits_i32(16 * words))
        return asm_.refuse("frame out of reach");
    if (form_ != NativeForm::Complex) choose_in_place_inputs(layout, program, body);
    const auto last_column = std::find(column_inputs_.rbegin(), column_inputs_.rend(), true);
    const std::int64_t table_words = column_inputs_.rend() - last_column;
    enter_frame();
    // The column table's address, kept where the teardown asks whether to
    // write back: with columns read in place, the memory-block entry puts
    // a table of its own words in r14.
    if (table_words > 0) enc_.gp(X86Op::MovToRm64, gp::r14, MemOperand::at(gp::rbp, kColumnsSlot));
    enc_.gp(X86Op::OrR64, gp::r14, gp::r14);
    enc_.gp_rel32(X86Op::Je, "@main");
    reserve_stack(((words * unit_) & ~std::int64_t{15}) + 16);
    enc_.gp(X86Op::MovR64, gp::r13, gp::rsp);
    // Inputs and the outputs' present values, so that an output the body
    // does not write keeps its value.
    const std::vector<bool> written = form_ == NativeForm::Complex
                                          ? std::vector<bool>(layout.outputs, false)
                                          : written_first(program, layout.inputs, layout.outputs);
    for (std::int64_t i = 0; i < words; ++i) {
        if (i >= layout.inputs && written[static_cast<std::size_t>(i - layout.inputs)]) continue;
        if (column_input(Loc::Mem(static_cast<std::uint32_t>(i)))) continue;
        if (std::any_of(input_pointers_.begin(), input_pointers_.end(),
                        [&](const auto& p) { return p.first == static_cast<std::uint64_t>(i); }))
            continue;
        copy_in_word(i);
    }
    asm_.set_label("@main");
    reserve_stack(frame + 16);
    enc_.gp_imm(X86Op::AndImm32, gp::rsp, static_cast<std::uint32_t>(-64));  // and rsp, -64: a 64-byte boundary
    enc_.gp(X86Op::MovR64, gp::rbx, gp::rsp);
    if (input_pointers_.empty() && table_words == 0) return;
    // Column entry: the word's column, indexed by the row; memory block:
    // the word itself, with a zero index.
    const std::string block = local_label(), ready = local_label();
    enc_.gp(X86Op::OrR64, gp::r14, gp::r14);
    enc_.gp_rel32(X86Op::Je, block);
    for (const auto& [word, reg] : input_pointers_)
        enc_.gp(X86Op::MovR64, reg, MemOperand::at(gp::r14, static_cast<std::int32_t>(16 * std::int64_t{word})));
    enc_.gp_rel32(X86Op::Jmp, ready);
    asm_.set_label(block);
    if (table_words > 0) {
        // The words read through their column's address, as a column
        // table over the memory block: entry k (16 bytes apart) the address
        // of word k. Reserved before the pointers are set: a large table's
        // page walk counts in r11.
        reserve_stack(16 * table_words);
        for (std::int64_t i = 0; i < table_words; ++i) {
            if (!column_inputs_[static_cast<std::size_t>(i)]) continue;
            enc_.gp(X86Op::LeaR64, gp::rax, MemOperand::at(gp::r13, static_cast<std::int32_t>(unit_ * i)));
            enc_.gp(X86Op::MovToRm64, gp::rax, MemOperand::at(gp::rsp, static_cast<std::int32_t>(16 * i)));
        }
        enc_.gp(X86Op::MovR64, gp::r14, gp::rsp);
    }
    for (const auto& [word, reg] : input_pointers_)
        enc_.gp(X86Op::LeaR64, reg, MemOperand::at(gp::r13, static_cast<std::int32_t>(unit_ * std::int64_t{word})));
    enc_.gp(X86Op::XorR64, gp::r12, gp::r12);
    asm_.set_label(ready);
}

void X86Generator::hold_tile_values(const NativeLayout& layout, std::span<const mir::Instruction> program,
                                    std::span<const mir::Instruction> body, bool accumulate) {
    if (form_ != NativeForm::Avx512) return;
    // zmm16 is the sequences' scratch (spare_scratch); no IR register lies
    // past zmm15.
    constexpr std::uint8_t kFirstHeld = 17, kLastHeld = 31;
    const std::uint32_t words = layout.inputs + layout.outputs;
    std::vector<std::uint64_t> reads(words, 0);
    std::vector<bool> written(words, false);
    std::unordered_map<std::string, std::uint64_t> constants, masks;
    auto mem_words = [&](Loc l, std::uint32_t width, auto f) {
        if (l.kind != LocKind::Mem) return;
        for (std::uint32_t k = 0; k < width; ++k)
            if (const std::uint64_t w = std::uint64_t{l.index} + k; w < words) f(static_cast<std::size_t>(w));
    };
    auto read = [&](Loc l, std::uint32_t width) { mem_words(l, width, [&](std::size_t i) { ++reads[i]; }); };
    auto write = [&](Loc l, std::uint32_t width) { mem_words(l, width, [&](std::size_t i) { written[i] = true; }); };
    auto constant = [&](std::uint32_t idx) {
        if (idx < mir_.constants().size()) ++constants[fmt::format("_const_{}_", idx)];
    };
    // Writes count in both (the program's may be all the allocator kept of
    // a word), reads and the masks' uses in the body as it is emitted.
    for (const mir::Instruction& ins : program)
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                if constexpr (std::is_same_v<T, mir::Save>) write(i.loc, 1);
                else if constexpr (std::is_same_v<T, mir::SaveComplex>) write(i.loc, 2);
            },
            ins);
    for (const mir::Instruction& ins : body)
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, LoadMath>) read(i.loc, 1);
                else if constexpr (std::is_same_v<T, LoadComplex>) read(i.loc, 2);
                else if constexpr (std::is_same_v<T, Save>) write(i.loc, 1);
                else if constexpr (std::is_same_v<T, SaveComplex>) write(i.loc, 2);
                else if constexpr (std::is_same_v<T, LoadConst> || std::is_same_v<T, LoadConstMath>) constant(i.idx);
                else if constexpr (std::is_same_v<T, ComplexBinary>) {
                    if (i.op == ArithOp::Divide) masks["_not_minus_zero_"] += 2;
                } else if constexpr (std::is_same_v<T, Unary>) {
                    switch (i.op) {
                        case UnaryOp::Neg: ++masks["_minus_zero_"]; break;
                        case UnaryOp::Not: ++masks["_all_ones_"]; break;
                        case UnaryOp::Abs: ++masks["_not_minus_zero_"]; break;
                        case UnaryOp::Recip: ++masks["_one_"]; break;
                        case UnaryOp::Half: ++masks["_half_"]; break;
                        case UnaryOp::Round: ++masks["_minus_zero_"], ++masks["_round_bias_"]; break;
                        case UnaryOp::IsZero:
                        case UnaryOp::IsNotZero: ++masks["_zero_"]; break;
                        case UnaryOp::Sign: ++masks["_zero_"], ++masks["_minus_zero_"]; break;
                        default: break;
                    }
                }
            },
            ins);
    // What each saves a chunk: a constant or mask a load at each use, an
    // input read more than once its copy into the memory block or its
    // reads through a column, an output of the accumulating entry its
    // store and the teardown's load, and its reads.
    struct Candidate {
        std::uint64_t saves;
        int kind;  // 0 constant, 1 mask, 2 word
        std::string label;
        std::uint32_t word;
    };
    std::vector<Candidate> candidates;
    for (const auto& [label, uses] : constants) candidates.push_back({uses, 0, label, 0});
    for (const auto& [label, uses] : masks) candidates.push_back({uses, 1, label, 0});
    for (std::uint32_t w = 0; w < words; ++w) {
        if (w < layout.inputs && !written[w] && reads[w] >= 2) candidates.push_back({reads[w], 2, {}, w});
        if (w >= layout.inputs && accumulate) candidates.push_back({2 + reads[w], 2, {}, w});
    }
    // The most saved first; the order of equals fixed by kind, label and
    // word, so that the code does not depend on the maps' order.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.saves != b.saves) return a.saves > b.saves;
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.label != b.label) return a.label < b.label;
        return a.word < b.word;
    });
    std::uint8_t next = kFirstHeld;
    for (const Candidate& c : candidates) {
        if (next > kLastHeld) break;
        if (c.kind == 0) held_constants_.emplace_back(c.label, next++);
        else if (c.kind == 1) held_masks_.emplace_back(c.label, next++);
        else held_words_.emplace_back(c.word, next++);
    }
}

void X86Generator::tile_prologue(const NativeLayout& layout, std::span<const mir::Instruction> program,
                                 std::span<const mir::Instruction> body, bool accumulate) {
    layout_ = layout;
    const std::int64_t words = std::int64_t{layout.inputs} + layout.outputs;
    private_ = (std::int64_t{layout.stack_words} * unit_ + 63) / 64 * 64;
    const std::int64_t frame = private_ + private_bytes();
    if (!fits_i32(frame + 64) || !fits_i32(words * unit_ + 16) || !fits_i32(16 * words))
        return asm_.refuse("frame out of reach");
    if (form_ == NativeForm::Complex) return asm_.refuse("the complex form has no tile entry");
    if (std::any_of(program.begin(), program.end(), [](const mir::Instruction& i) { return is_boundary(i); }))
        return asm_.refuse("the tile entry runs straight programs only");
    const std::vector<bool> written = written_first(program, layout.inputs, layout.outputs);
    if (accumulate && (layout.outputs % 2 != 0 || std::find(written.begin(), written.end(), false) != written.end()))
        return asm_.refuse("the accumulating tile entry needs complex outputs the program writes first");
    hold_tile_values(layout, program, body, accumulate);
    choose_in_place_inputs(layout, program, body);
    // The accumulating entry adds each output pair once both parts are
    // made: no output goes straight to its column.
    direct_outputs_ =
        accumulate ? std::vector<bool>(layout.outputs, false) : written_only(body, layout.inputs, layout.outputs);
    enter_frame();
    // No table or no chunk: nothing to do (the table is never a memory
    // block here).
    enc_.gp(X86Op::OrR64, gp::r14, gp::r14);
    enc_.gp_rel32(X86Op::Je, "@tile_done");
    enc_.gp(X86Op::OrR64, gp::r8, gp::r8);
    enc_.gp_rel32(X86Op::Je, "@tile_done");
    // The chunks left, counted down at rbp - 16.
    enc_.gp_imm(X86Op::SubImm32, gp::rsp, 16);
    enc_.gp(X86Op::MovToRm64, gp::r8, MemOperand::at(gp::rsp, 0));
    reserve_stack(((words * unit_) & ~std::int64_t{15}) + 16);
    enc_.gp(X86Op::MovR64, gp::r13, gp::rsp);
    reserve_stack(frame + 16);
    enc_.gp_imm(X86Op::AndImm32, gp::rsp, static_cast<std::uint32_t>(-64));  // and rsp, -64: a 64-byte boundary
    enc_.gp(X86Op::MovR64, gp::rbx, gp::rsp);
    for (const auto& [word, reg] : input_pointers_)
        enc_.gp(X86Op::MovR64, reg, MemOperand::at(gp::r14, static_cast<std::int32_t>(16 * std::int64_t{word})));
    // The constants and masks every chunk reads, once for all of them
    // (through the form's own loads: the held registers stand in for these
    // labels only from here on).
    for (const auto& [label, reg] : held_constants_) (this->*fe_.broadcast)(reg, MemOperand::rip(label));
    for (const auto& [label, reg] : held_masks_) (this->*fe_.load)(reg, pool(label.c_str()));
    asm_.set_label("@tile_chunk");
    for (const auto& [word, reg] : held_words_) {
        if (word >= layout.inputs) continue;  // an output held gets its value from the body
        enc_.gp(X86Op::MovR64, gp::rax, MemOperand::at(gp::r14, static_cast<std::int32_t>(16 * std::int64_t{word})));
        v_load(reg, MemOperand::indexed(gp::rax, gp::r12));
    }
    for (std::int64_t i = 0; i < words; ++i) {
        const auto w = static_cast<std::uint32_t>(i);
        if (held_word(Loc::Mem(w))) continue;
        if (i >= layout.inputs && written[static_cast<std::size_t>(i - layout.inputs)]) continue;
        if (column_input(Loc::Mem(w)) || direct_output(Loc::Mem(w))) continue;
        if (std::any_of(input_pointers_.begin(), input_pointers_.end(), [&](const auto& p) { return p.first == w; }))
            continue;
        copy_in_word(i);
    }
}

void X86Generator::tile_teardown(bool accumulate) {
    for (std::int64_t j = 0; !accumulate && j < layout_.outputs; ++j) {
        const std::int64_t w = layout_.inputs + j;
        if (direct_output(Loc::Mem(static_cast<std::uint32_t>(w)))) continue;
        enc_.gp(X86Op::MovR64, gp::rax, MemOperand::at(gp::r14, static_cast<std::int32_t>(16 * w)));
        v_load(0, MemOperand::at(gp::r13, static_cast<std::int32_t>(unit_ * w)));
        v_store(MemOperand::indexed(gp::rax, gp::r12), 0);
    }
    // Output pair k (x, y) into its columns (re, im), in the order of k:
    // re + (x - 0 × y), then im + (y + 0 × x), each operation as the
    // scatter of a unit factor does it. The body's registers are dead
    // here; 0 to 4 hold x, y, the zero, the product and the sum.
    // A held output is read from its register.
    if (accumulate && layout_.outputs > 0) v_zero(2);
    for (std::int64_t k = 0; accumulate && 2 * k < layout_.outputs; ++k) {
        const std::int64_t w = layout_.inputs + 2 * k;
        const MemOperand column = MemOperand::indexed(gp::rax, gp::r12);
        auto part = [&](std::int64_t word, std::uint8_t into) {
            if (const auto h = held_word(Loc::Mem(static_cast<std::uint32_t>(word)))) return *h;
            v_load(into, MemOperand::at(gp::r13, static_cast<std::int32_t>(unit_ * word)));
            return into;
        };
        const std::uint8_t x = part(w, 0), y = part(w + 1, 1);
        v_arith(X86Op::Mul, 3, 2, y);
        v_arith(X86Op::Sub, 4, x, 3);
        enc_.gp(X86Op::MovR64, gp::rax, MemOperand::at(gp::r14, static_cast<std::int32_t>(16 * w)));
        v_arith(X86Op::Add, 4, 4, column);
        v_store(column, 4);
        v_arith(X86Op::Mul, 3, 2, x);
        v_arith(X86Op::Add, 4, y, 3);
        enc_.gp(X86Op::MovR64, gp::rax, MemOperand::at(gp::r14, static_cast<std::int32_t>(16 * (w + 1))));
        v_arith(X86Op::Add, 4, 4, column);
        v_store(column, 4);
    }
    enc_.gp_imm(X86Op::AddImm8, gp::r12, lanes_);
    enc_.gp(X86Op::DecR64, MemOperand::at(gp::rbp, -16));
    enc_.gp_rel32(X86Op::Jne, "@tile_chunk");
    asm_.set_label("@tile_done");
    enc_.gp(X86Op::XorR64, gp::rax, gp::rax);
    clear_upper_state();
    enc_.gp(X86Op::MovR64, gp::rsp, gp::rbp);
    const std::uint8_t saved[] = {gp::r13, gp::r14, gp::r12, gp::r15, gp::rbx};
    for (int i = 0; i < 5; ++i) enc_.gp(X86Op::MovR64, saved[i], MemOperand::at(gp::rsp, 8 * i));
    enc_.gp_imm(X86Op::AddImm32, gp::rsp, 48);
    enc_.gp(X86Op::Pop, gp::rbp);
    enc_.gp(X86Op::Ret);
}

void X86Generator::success_epilogue() {
    asm_.set_label("@success");
    enc_.gp(X86Op::XorR64, gp::rax, gp::rax);
    asm_.set_label("@epilogue");
}

void X86Generator::main_teardown() {
    const bool columns_kept = std::find(column_inputs_.begin(), column_inputs_.end(), true) != column_inputs_.end();
    if (columns_kept) {
        enc_.gp(X86Op::MovR64, gp::r14, MemOperand::at(gp::rbp, kColumnsSlot));
        enc_.gp(X86Op::OrR64, gp::r14, gp::r14);
    } else {
        enc_.gp(X86Op::OrR64, points_ ? gp::r12 : gp::r14, points_ ? gp::r12 : gp::r14);
    }
    enc_.gp_rel32(X86Op::Je, "@done");
    enc_.gp(X86Op::TestR64, gp::rax, gp::rax);  // a divergent chunk writes nothing back
    enc_.gp_rel32(X86Op::Jne, "@done");
    if (points_) points_copy_back();
    for (std::int64_t j = 0; !points_ && j < layout_.outputs; ++j) {
        const std::int64_t w = layout_.inputs + j;
        enc_.gp(X86Op::MovR64, gp::rcx, MemOperand::at(gp::r14, static_cast<std::int32_t>(16 * w)));
        v_load(0, MemOperand::at(gp::r13, static_cast<std::int32_t>(unit_ * w)));
        v_store(MemOperand::indexed(gp::rcx, gp::r12), 0);
    }
    asm_.set_label("@done");
    clear_upper_state();
    enc_.gp(X86Op::MovR64, gp::rsp, gp::rbp);
    const std::uint8_t saved[] = {gp::r13, gp::r14, gp::r12, gp::r15, gp::rbx};
    for (int i = 0; i < 5; ++i) enc_.gp(X86Op::MovR64, saved[i], MemOperand::at(gp::rsp, 8 * i));
    enc_.gp_imm(X86Op::AddImm32, gp::rsp, 48);
    enc_.gp(X86Op::Pop, gp::rbp);
    enc_.gp(X86Op::Ret);
}

Status X86Generator::finish() {
    if (fault_used_) {
        asm_.set_label("@fault");
        if (fast_result_) {  // a fast function reports the fault as a NaN result
            v_lane_load(0, pool("_all_ones_"));
            v_lane_store(MemOperand::at(gp::r13, static_cast<std::int32_t>(8 * *fast_result_)), 0);
        }
        enc_.mov_imm(gp::rax, kKernelFault);
        enc_.gp_rel32(X86Op::Jmp, "@epilogue");
    }
    const std::size_t alignment = fe_.pool_bytes;
    asm_.align(alignment);
    for (std::size_t i = 0; i < mir_.constants().size(); ++i) {
        asm_.set_label(fmt::format("_const_{}_", i));
        asm_.u64(std::bit_cast<std::uint64_t>(mir_.constants()[i]));
    }
    for (const auto& [bits, label] : extra_constants_) {
        asm_.set_label(label);
        asm_.u64(bits);
    }
    for (const std::string& cell : function_order_) {
        asm_.set_label(cell);
        asm_.u64(functions_.at(cell));
    }
    asm_.align(alignment);
    const unsigned copies = fe_.pool_bytes / 8;
    for (const PoolEntry& e : kPool) {
        asm_.set_label(e.name);
        for (unsigned i = 0; i < copies; ++i) asm_.u64(e.bits);
    }
    if (asm_.error()) return fail_internal(*asm_.error());
    return asm_.fix_up();
}

Status X86Generator::emit_body(std::span<const mir::Instruction> program) {
    // The program's labels live in a namespace of their own: a jump may
    // reach only a label the program defines, never one of the frame's
    // ("@main", "@self", "@epilogue") nor the constant table, function cells
    // or mask pool behind the code, whose bytes would run as instructions.
    Labels labels;
    for (const mir::Instruction& ins : program)
        if (const auto* l = std::get_if<mir::Label>(&ins); l != nullptr && !labels.insert(l->name).second)
            return fail_internal(jit::Assembler::kLabelDefinedTwice);
    return (this->*map_->walk)(program, labels);
}

Result<std::string> X86Generator::jump_target(const Labels& labels, const std::string& name) const {
    if (!labels.contains(name)) return fail_internal(fmt::format("label {} not found", name));
    return program_label(name);
}

Status X86Generator::walk_general(std::span<const mir::Instruction> program, const Labels& labels) {
    // The complex form's staged operations run here too, keeping the
    // complex registers they do not name in machine registers: their free
    // registers are not free.
    const bool staged = form_ == NativeForm::Complex;
    const RegisterLives lives = staged ? RegisterLives{std::vector<std::uint32_t>(program.size(), 0),
                                                       std::vector<std::uint32_t>(program.size(), kAllRegisters)}
                                       : free_registers(program);
    for (std::size_t k = 0; k < program.size(); ++k) {
        if (!staged && k + 1 < program.size() &&
            complex_binary_by_memory(program[k], program[k + 1], lives.live[k + 1], lives.free[k + 1])) {
            ++k;
            if (asm_.error()) return fail_internal(*asm_.error());
            continue;
        }
        free_ = lives.free[k];
        const Status emitted = emit_instruction(program[k], labels);
        free_ = 0;
        CORVESTA_TRY(emitted);
        if (asm_.error()) return fail_internal(*asm_.error());
    }
    return {};
}

bool X86Generator::complex_binary_by_memory(const mir::Instruction& first, const mir::Instruction& second,
                                            std::uint32_t live, std::uint32_t free) {
    const auto* load = std::get_if<mir::LoadComplex>(&first);
    const auto* op = std::get_if<mir::ComplexBinary>(&second);
    if (load == nullptr || op == nullptr || op->op == ArithOp::Divide) return false;
    if (load->loc.kind != LocKind::Mem && load->loc.kind != LocKind::Stack) return false;
    // A word read through its column's address takes rax for one read:
    // the pair is loaded into its registers instead.
    if (column_input(load->loc) || column_input(Loc{load->loc.kind, load->loc.index + 1})) return false;
    const auto lr = general_register(load->re), li = general_register(load->im);
    const auto re = general_register(op->dst_re), im = general_register(op->dst_im);
    const auto a = general_register(op->a_re), b = general_register(op->a_im);
    const auto c = general_register(op->b_re), d = general_register(op->b_im);
    if (!lr || !li || !re || !im || !a || !b || !c || !d) return false;
    // The second operand is the pair just loaded, the first is not, and the
    // loaded registers are results or unread afterwards.
    if (*c != *lr || *d != *li || *lr == *li || *re == *im) return false;
    if (*a == *lr || *a == *li || *b == *lr || *b == *li) return false;
    const std::uint32_t results = (1u << *re) | (1u << *im);
    const std::uint32_t loaded = (1u << *lr) | (1u << *li);
    if ((live & loaded & ~results) != 0) return false;
    auto operand = [&](Loc l) -> RmOperand {
        if (const auto h = held_word(l)) return *h;
        return loc_mem(l);
    };
    const RmOperand mc = operand(load->loc), md = operand(Loc{load->loc.kind, load->loc.index + 1});
    free_ = free | (loaded & ~results);
    std::uint32_t taken = (1u << *a) | (1u << *b) | results;
    bool done = true;
    switch (op->op) {
        case ArithOp::Plus:
        case ArithOp::Minus: {
            const X86Op code = op->op == ArithOp::Plus ? X86Op::Add : X86Op::Sub;
            if (*re != *b) {
                v_arith(code, *re, *a, mc);
                v_arith(code, *im, *b, md);
            } else if (*im != *a) {
                v_arith(code, *im, *b, md);
                v_arith(code, *re, *a, mc);
            } else if (const auto t = take_free(taken)) {
                v_arith(code, *t, *a, mc);
                v_arith(code, *im, *b, md);
                v_mov(*re, *t);
            } else {
                done = false;
            }
            break;
        }
        case ArithOp::Times: {
            // (ac - bd, ad + bc) as complex_binary computes it.
            const std::optional<std::uint8_t> x = *re == *a || *re == *b ? take_free(taken) : re;
            const std::optional<std::uint8_t> y = *im == *a || *im == *b ? take_free(taken) : im;
            const std::optional<std::uint8_t> t = take_free(taken);
            if (!x || !y || !t) {
                done = false;
                break;
            }
            v_arith(X86Op::Mul, *x, *a, mc);
            v_arith(X86Op::Mul, *y, *b, md);
            v_arith(X86Op::Sub, *x, *x, *y);
            v_arith(X86Op::Mul, *y, *a, md);
            v_arith(X86Op::Mul, *t, *b, mc);
            v_arith(X86Op::Add, *y, *y, *t);
            v_mov(*re, *x);
            v_mov(*im, *y);
            break;
        }
        case ArithOp::Divide: done = false; break;
    }
    free_ = 0;
    return done;
}

Status X86Generator::emit_instruction(const mir::Instruction& ins, const Labels& labels) {
    auto target = [&](const std::string& name) { return jump_target(labels, name); };
    return std::visit(
        [&](const auto& i) -> Status {
            using T = std::decay_t<decltype(i)>;
            using namespace mir;
            if constexpr (std::is_same_v<T, Nop> || std::is_same_v<T, End>) {
            } else if constexpr (std::is_same_v<T, Unary>) {
                unary(i.op, i.dst, i.s1);
            } else if constexpr (std::is_same_v<T, Binary>) {
                binary(i.op, i.dst, i.s1, i.s2);
            } else if constexpr (std::is_same_v<T, Mov>) {
                mov(i.dst, i.src);
            } else if constexpr (std::is_same_v<T, Load>) {
                load(i.dst, i.loc);
            } else if constexpr (std::is_same_v<T, Save>) {
                save(i.src, i.loc);
            } else if constexpr (std::is_same_v<T, LoadComplex>) {
                load(i.re, i.loc);
                load(i.im, Loc{i.loc.kind, i.loc.index + 1});
            } else if constexpr (std::is_same_v<T, SaveComplex>) {
                save(i.re, i.loc);
                save(i.im, Loc{i.loc.kind, i.loc.index + 1});
            } else if constexpr (std::is_same_v<T, LoadConst>) {
                load_const(i.dst, i.idx);
            } else if constexpr (std::is_same_v<T, Ternary>) {
                ternary(i.op, i.dst, i.s1, i.s2, i.s3);
            } else if constexpr (std::is_same_v<T, IfElse>) {
                select(i.dst, i.s1, i.s2, i.cond);
            } else if constexpr (std::is_same_v<T, Label>) {
                set_label(program_label(i.name));
            } else if constexpr (std::is_same_v<T, Goto>) {
                // ".ret" returns from a subroutine; "@success" is where
                // the main body jumps over the subroutines' bodies.
                if (i.label == ".ret") ret();
                else if (i.label == "@success") jump("@success");
                else jump(CORVESTA_TRY(target(i.label)));
            } else if constexpr (std::is_same_v<T, BranchIf>) {
                branch_if(i.cond, CORVESTA_TRY(target(i.label)), i.is_else);
            } else if constexpr (std::is_same_v<T, LoadMath>) {
                fused_load(
                    i.op, i.dst, i.s1, [&] { load(Reg::Ret, i.loc); }, [&] { arith_mem(i.op, i.dst, i.s1, i.loc); });
            } else if constexpr (std::is_same_v<T, LoadConstMath>) {
                fused_load(
                    i.op, i.dst, i.s1, [&] { load_const(Reg::Ret, i.idx); },
                    [&] { arith_const(i.op, i.dst, i.s1, i.idx); });
            } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                complex_binary(i.op, i.dst_re, i.dst_im, i.a_re, i.a_im, i.b_re, i.b_im);
            } else if constexpr (std::is_same_v<T, Call>) {
                if (i.num_args == 0) call_label(CORVESTA_TRY(target(i.name)));
                else return call(i.name, i.num_args);
            } else if constexpr (std::is_same_v<T, LoadArgs>) {
                load_args(i);
            } else if constexpr (std::is_same_v<T, SaveArgs>) {
                save_args(i);
            } else {
                return fail_internal("not implemented");
            }
            return {};
        },
        ins);
}

}  // namespace corvesta::jit::amd
