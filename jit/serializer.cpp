// The byte encoding of IR instructions and its reader (layout in mir.hpp).

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/foundations/utf8.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

namespace {

// Significant bytes of k plus one when the top bit of the last one is set:
// floor(bits(k) / 8) + 1.
std::uint8_t count_bytes(std::uint32_t k) {
    const int bits = 32 - std::countl_zero(k);
    return static_cast<std::uint8_t>(bits / 8 + 1);
}

void put_counted(std::vector<std::uint8_t>& out, std::uint8_t tag, std::uint32_t k) {
    const std::uint8_t c = count_bytes(k);
    out.push_back(static_cast<std::uint8_t>(tag | c));
    for (std::uint8_t j = 0; j < c; ++j) out.push_back(j < 4 ? static_cast<std::uint8_t>(k >> (8 * j)) : 0);
}

void put_reg(std::vector<std::uint8_t>& out, Reg r) {
    switch (r.kind) {
        case RegKind::Ret: out.push_back(0xC0); break;
        case RegKind::Temp: out.push_back(0xC1); break;
        case RegKind::Left: out.push_back(0xC2); break;
        case RegKind::Right: out.push_back(0xC3); break;
        case RegKind::Gen: out.push_back(static_cast<std::uint8_t>(0x40 | (r.index & 0x3F))); break;
        case RegKind::Static: put_counted(out, 0x80, r.index); break;
    }
}

void put_loc(std::vector<std::uint8_t>& out, Loc l) {
    const std::uint8_t tag = l.kind == LocKind::Stack ? 0xC0 : l.kind == LocKind::Mem ? 0x40 : 0x80;
    put_counted(out, tag, l.index);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_counted(out, 0x00, v); }

void put_text(std::vector<std::uint8_t>& out, const std::string& s) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

std::uint8_t flags_byte(bool is_complex, bool indirect, std::size_t n) {
    return static_cast<std::uint8_t>((is_complex ? 0x80 : 0) | (indirect ? 0x40 : 0) | (n & 0x3F));
}

CorvestaError encoder_refusal(std::string_view what) {
    return CorvestaError::internal(fmt::format("assertion failed: {}", what));
}

}  // namespace

namespace {

// Appends the encoding of one instruction to `out`.
Status append_encoding(std::vector<std::uint8_t>& out, const mir::Instruction& ins) {
    // Checked before anything is written, so a refusal leaves the byte code whole.
    if (const auto* c = std::get_if<mir::Call>(&ins)) {
        if (c->name.size() > kMaxNameBytes) return fail(encoder_refusal("len < 256"));
        if (c->num_args > kMaxCallArguments) return fail(encoder_refusal("*num_args < 32768"));
    }
    // Every instruction of every pass comes through here: the checks read
    // the operands in place rather than copy them out.
    std::size_t name_bytes = 0;
    if (const auto* l = std::get_if<mir::Label>(&ins)) name_bytes = l->name.size();
    else if (const auto* g = std::get_if<mir::Goto>(&ins)) name_bytes = g->label.size();
    else if (const auto* b = std::get_if<mir::BranchIf>(&ins)) name_bytes = b->label.size();
    if (name_bytes > kMaxNameBytes) return fail(encoder_refusal("len < 256"));
    if (const auto* a = std::get_if<mir::LoadArgs>(&ins); a && a->locs.size() > kMaxArgumentLocations)
        return fail(encoder_refusal("locs.len() < 64"));
    if (const auto* a = std::get_if<mir::SaveArgs>(&ins); a && a->n > kMaxArgumentLocations)
        return fail(encoder_refusal("n < 64"));
    // A general register number takes six bits; a larger one would alias another register.
    bool gen_fits = true;
    mir::for_each_register(ins, [&](Reg r) { gen_fits = gen_fits && !(r.is_gen() && r.index >= kGenRegisterLimit); });
    if (!gen_fits) return fail(encoder_refusal("n < 64"));

    std::visit(
        [&](const auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, mir::Nop>) {
                out.push_back(0x00);
            } else if constexpr (std::is_same_v<T, mir::End>) {
                out.push_back(0x01);
            } else if constexpr (std::is_same_v<T, mir::Mov>) {
                out.push_back(0x02), put_reg(out, i.dst), put_reg(out, i.src);
            } else if constexpr (std::is_same_v<T, mir::Load>) {
                out.push_back(0x03), put_reg(out, i.dst), put_loc(out, i.loc);
            } else if constexpr (std::is_same_v<T, mir::Save>) {
                out.push_back(0x04), put_reg(out, i.src), put_loc(out, i.loc);
            } else if constexpr (std::is_same_v<T, mir::LoadConst>) {
                out.push_back(0x05), put_reg(out, i.dst), put_u32(out, i.idx);
            } else if constexpr (std::is_same_v<T, mir::LoadComplex>) {
                out.push_back(0x06), put_reg(out, i.re), put_reg(out, i.im), put_loc(out, i.loc);
            } else if constexpr (std::is_same_v<T, mir::SaveComplex>) {
                out.push_back(0x07), put_reg(out, i.re), put_reg(out, i.im), put_loc(out, i.loc);
            } else if constexpr (std::is_same_v<T, mir::Goto>) {
                out.push_back(0x08), put_text(out, i.label);
            } else if constexpr (std::is_same_v<T, mir::BranchIf>) {
                out.push_back(i.is_else ? 0x0A : 0x09), put_reg(out, i.cond), put_text(out, i.label);
            } else if constexpr (std::is_same_v<T, mir::Call>) {
                out.push_back(0x0B);
                if (i.num_args < 128) {
                    out.push_back(static_cast<std::uint8_t>(i.num_args));
                } else {
                    out.push_back(static_cast<std::uint8_t>((i.num_args & 0x7F) | 0x80));
                    out.push_back(static_cast<std::uint8_t>(i.num_args >> 7));
                }
                put_text(out, i.name);
            } else if constexpr (std::is_same_v<T, mir::Label>) {
                out.push_back(0x0C), put_text(out, i.name);
            } else if constexpr (std::is_same_v<T, mir::IfElse>) {
                out.push_back(0x0D), put_reg(out, i.dst), put_reg(out, i.s1), put_reg(out, i.s2), put_loc(out, i.cond);
            } else if constexpr (std::is_same_v<T, mir::LoadArgs>) {
                out.push_back(0x0E), out.push_back(flags_byte(i.is_complex, i.indirect, i.locs.size()));
                for (const Loc& l : i.locs) put_loc(out, l);
            } else if constexpr (std::is_same_v<T, mir::SaveArgs>) {
                out.push_back(0x0F), out.push_back(flags_byte(i.is_complex, i.indirect, i.n));
            } else if constexpr (std::is_same_v<T, mir::Ternary>) {
                out.push_back(static_cast<std::uint8_t>(0x20 + static_cast<std::uint8_t>(i.op)));
                put_reg(out, i.dst), put_reg(out, i.s1), put_reg(out, i.s2), put_reg(out, i.s3);
            } else if constexpr (std::is_same_v<T, mir::LoadMath>) {
                out.push_back(static_cast<std::uint8_t>(0x24 + static_cast<std::uint8_t>(i.op)));
                put_reg(out, i.dst), put_reg(out, i.s1), put_loc(out, i.loc);
            } else if constexpr (std::is_same_v<T, mir::LoadConstMath>) {
                out.push_back(static_cast<std::uint8_t>(0x28 + static_cast<std::uint8_t>(i.op)));
                put_reg(out, i.dst), put_reg(out, i.s1), put_u32(out, i.idx);
            } else if constexpr (std::is_same_v<T, mir::ComplexBinary>) {
                out.push_back(static_cast<std::uint8_t>(0x2C + static_cast<std::uint8_t>(i.op)));
                put_reg(out, i.dst_re), put_reg(out, i.dst_im), put_reg(out, i.a_re), put_reg(out, i.a_im);
                put_reg(out, i.b_re), put_reg(out, i.b_im);
            } else if constexpr (std::is_same_v<T, mir::Unary>) {
                out.push_back(static_cast<std::uint8_t>(0x40 + static_cast<std::uint8_t>(i.op)));
                put_reg(out, i.dst), put_reg(out, i.s1);
            } else if constexpr (std::is_same_v<T, mir::Binary>) {
                out.push_back(static_cast<std::uint8_t>(0x80 + static_cast<std::uint8_t>(i.op)));
                put_reg(out, i.dst), put_reg(out, i.s1), put_reg(out, i.s2);
            }
        },
        ins);
    return {};
}

// Whether the reader gives back `ins` itself from its encoding: every
// register of a kind the byte code names (Ret, Temp, Left and Right carry
// no number, Gen six bits), every location of a kind it names, every
// operation inside its table and every name valid UTF-8. Those the encoder
// writes in some other form read back as that form.
bool reads_back_as_itself(const mir::Instruction& ins) {
    bool same = true;
    auto reg = [&](Reg r) {
        switch (r.kind) {
            case RegKind::Ret:
            case RegKind::Temp:
            case RegKind::Left:
            case RegKind::Right: same = same && r.index == 0; return;
            case RegKind::Gen: same = same && r.index < kGenRegisterLimit; return;
            case RegKind::Static: return;
        }
        same = false;
    };
    auto loc = [&](Loc l) {
        same = same && (l.kind == LocKind::Stack || l.kind == LocKind::Mem || l.kind == LocKind::Param);
    };
    auto name = [&](const std::string& text) { same = same && text.size() <= kMaxNameBytes && is_valid_utf8(text); };
    auto arith = [&](auto op) { same = same && static_cast<std::uint8_t>(op) < 4; };
    mir::for_each_register(ins, reg);
    std::visit(
        [&](const auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, mir::Unary>) same = same && static_cast<std::uint8_t>(i.op) < kUnaryOpCount;
            else if constexpr (std::is_same_v<T, mir::Binary>)
                same = same && static_cast<std::uint8_t>(i.op) < kBinaryOpCount;
            else if constexpr (std::is_same_v<T, mir::Ternary> || std::is_same_v<T, mir::LoadConstMath> ||
                               std::is_same_v<T, mir::ComplexBinary>)
                arith(i.op);
            else if constexpr (std::is_same_v<T, mir::LoadMath>) arith(i.op), loc(i.loc);
            else if constexpr (std::is_same_v<T, mir::Load> || std::is_same_v<T, mir::Save> ||
                               std::is_same_v<T, mir::LoadComplex> || std::is_same_v<T, mir::SaveComplex>)
                loc(i.loc);
            else if constexpr (std::is_same_v<T, mir::IfElse>) loc(i.cond);
            else if constexpr (std::is_same_v<T, mir::LoadArgs>)
                for (const Loc& l : i.locs) loc(l);
            else if constexpr (std::is_same_v<T, mir::Call>) name(i.name);
            else if constexpr (std::is_same_v<T, mir::Label>) name(i.name);
            else if constexpr (std::is_same_v<T, mir::Goto> || std::is_same_v<T, mir::BranchIf>) name(i.label);
        },
        ins);
    return same;
}

}  // namespace

Status Mir::encode_instruction(const mir::Instruction& ins) {
    CORVESTA_TRY(append_encoding(bytecode_, ins));
    ++count_;
    decoded_.reset();
    return {};
}

Status Mir::replace_program(std::vector<mir::Instruction> program) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(bytecode_.size());
    bool same = true;
    for (const mir::Instruction& ins : program) {
        CORVESTA_TRY(append_encoding(bytes, ins));
        same = same && reads_back_as_itself(ins);
    }
    bytecode_ = std::move(bytes);
    count_ = program.size();
    decoded_ = same ? std::make_shared<const std::vector<mir::Instruction>>(std::move(program)) : nullptr;
    return {};
}

Result<std::uint8_t> InstructionReader::byte() {
    if (pos_ >= bytes_.size()) return fail_invalid_argument("unexpected EOF");
    return bytes_[pos_++];
}

Result<std::uint32_t> InstructionReader::counted(std::uint8_t count) {
    std::uint32_t v = 0;
    for (std::uint8_t j = 0; j < count; ++j) {
        const std::uint8_t b = CORVESTA_TRY(byte());
        v += static_cast<std::uint32_t>(b) << (8 * (j % 4));
    }
    return v;
}

Result<Reg> InstructionReader::reg() {
    const std::uint8_t r = CORVESTA_TRY(byte());
    switch (r >> 6) {
        case 1: return Reg::Gen(static_cast<std::uint8_t>(r & 0x3F));
        case 2: return Reg::Static(CORVESTA_TRY(counted(r & 0x0F)));
        default: break;
    }
    switch (r) {
        case 0xC0: return Reg::Ret;
        case 0xC1: return Reg::Temp;
        case 0xC2: return Reg::Left;
        case 0xC3: return Reg::Right;
        default: return fail_invalid_argument("undefined Reg type");
    }
}

Result<Loc> InstructionReader::loc() {
    const std::uint8_t r = CORVESTA_TRY(byte());
    const std::uint8_t top = r >> 6;
    if (top == 0) return fail_invalid_argument("undefined Loc type");
    const std::uint32_t index = CORVESTA_TRY(counted(r & 0x0F));
    if (top == 3) return Loc::Stack(index);
    if (top == 1) return Loc::Mem(index);
    return Loc::Param(index);
}

Result<std::uint32_t> InstructionReader::u32() {
    const std::uint8_t c = CORVESTA_TRY(byte());
    // A count of up to 15 is read (the writer never writes more than 5).
    if (c > 15) return fail_invalid_argument("undefined op code");
    return counted(c);
}

Result<std::string> InstructionReader::text() {
    const std::uint8_t len = CORVESTA_TRY(byte());
    if (bytes_.size() - pos_ < len) {
        pos_ = bytes_.size();
        return fail_invalid_argument("unexpected EOF");
    }
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), len);
    pos_ += len;
    if (!is_valid_utf8(s)) return fail_invalid_argument("invalid utf-8 sequence in name");
    return s;
}

Result<std::optional<mir::Instruction>> InstructionReader::next() {
    if (pos_ >= bytes_.size()) return std::optional<mir::Instruction>{};
    const std::uint8_t b = CORVESTA_TRY(byte());
    const std::uint8_t code = b & 0x3F;
    switch (b >> 6) {
        case 1: {
            const Reg dst = CORVESTA_TRY(reg());
            const Reg s1 = CORVESTA_TRY(reg());
            if (code >= kUnaryOpCount) return fail_invalid_argument("undefined UnaryOp");
            return std::optional<mir::Instruction>(mir::Unary{static_cast<UnaryOp>(code), dst, s1});
        }
        case 2: {
            const Reg dst = CORVESTA_TRY(reg());
            const Reg s1 = CORVESTA_TRY(reg());
            const Reg s2 = CORVESTA_TRY(reg());
            if (code >= kBinaryOpCount) return fail_invalid_argument("undefined BinaryOp");
            return std::optional<mir::Instruction>(mir::Binary{static_cast<BinaryOp>(code), dst, s1, s2});
        }
        default: break;
    }
    auto some = [](mir::Instruction i) { return std::optional<mir::Instruction>(std::move(i)); };
    if (code >= 0x20 && code < 0x30) {
        const auto op = static_cast<std::uint8_t>(code & 3);
        switch (code & 0x2C) {
            case 0x20: {
                const Reg d = CORVESTA_TRY(reg()), s1 = CORVESTA_TRY(reg()), s2 = CORVESTA_TRY(reg()),
                          s3 = CORVESTA_TRY(reg());
                return some(mir::Ternary{static_cast<TernaryOp>(op), d, s1, s2, s3});
            }
            case 0x24: {
                const Reg d = CORVESTA_TRY(reg()), s1 = CORVESTA_TRY(reg());
                const Loc l = CORVESTA_TRY(loc());
                return some(mir::LoadMath{static_cast<ArithOp>(op), d, s1, l});
            }
            case 0x28: {
                const Reg d = CORVESTA_TRY(reg()), s1 = CORVESTA_TRY(reg());
                const std::uint32_t idx = CORVESTA_TRY(u32());
                return some(mir::LoadConstMath{static_cast<ArithOp>(op), d, s1, idx});
            }
            default: {
                const Reg dr = CORVESTA_TRY(reg()), di = CORVESTA_TRY(reg()), ar = CORVESTA_TRY(reg()),
                          ai = CORVESTA_TRY(reg()), br = CORVESTA_TRY(reg()), bi = CORVESTA_TRY(reg());
                return some(mir::ComplexBinary{static_cast<ArithOp>(op), dr, di, ar, ai, br, bi});
            }
        }
    }
    switch (code) {
        case 0x00: return some(mir::Nop{});
        case 0x01: return some(mir::End{});
        case 0x02: {
            const Reg d = CORVESTA_TRY(reg()), s = CORVESTA_TRY(reg());
            return some(mir::Mov{d, s});
        }
        case 0x03: {
            const Reg d = CORVESTA_TRY(reg());
            return some(mir::Load{d, CORVESTA_TRY(loc())});
        }
        case 0x04: {
            const Reg s = CORVESTA_TRY(reg());
            return some(mir::Save{s, CORVESTA_TRY(loc())});
        }
        case 0x05: {
            const Reg d = CORVESTA_TRY(reg());
            return some(mir::LoadConst{d, CORVESTA_TRY(u32())});
        }
        case 0x06:
        case 0x07: {
            const Reg re = CORVESTA_TRY(reg()), im = CORVESTA_TRY(reg());
            const Loc l = CORVESTA_TRY(loc());
            if (code == 0x06) return some(mir::LoadComplex{re, im, l});
            return some(mir::SaveComplex{re, im, l});
        }
        case 0x08: return some(mir::Goto{CORVESTA_TRY(text())});
        case 0x09:
        case 0x0A: {
            const Reg c = CORVESTA_TRY(reg());
            return some(mir::BranchIf{code == 0x0A, c, CORVESTA_TRY(text())});
        }
        case 0x0B: {
            const std::uint8_t g = CORVESTA_TRY(byte());
            std::uint32_t n = g;
            if (g >= 0x80) n = (g & 0x7Fu) | (static_cast<std::uint32_t>(CORVESTA_TRY(byte())) << 7);
            return some(mir::Call{n, CORVESTA_TRY(text())});
        }
        case 0x0C: return some(mir::Label{CORVESTA_TRY(text())});
        case 0x0D: {
            const Reg d = CORVESTA_TRY(reg()), s1 = CORVESTA_TRY(reg()), s2 = CORVESTA_TRY(reg());
            return some(mir::IfElse{d, s1, s2, CORVESTA_TRY(loc())});
        }
        case 0x0E: {
            const std::uint8_t f = CORVESTA_TRY(byte());
            mir::LoadArgs a{(f & 0x80) != 0, (f & 0x40) != 0, {}};
            const std::size_t count = f & 0x3F;
            a.locs.reserve(count);
            for (std::size_t i = 0; i < count; ++i) a.locs.push_back(CORVESTA_TRY(loc()));
            return some(std::move(a));
        }
        case 0x0F: {
            const std::uint8_t f = CORVESTA_TRY(byte());
            return some(mir::SaveArgs{static_cast<std::uint8_t>(f & 0x3F), (f & 0x80) != 0, (f & 0x40) != 0});
        }
        default: return fail_invalid_argument("undefined op code");
    }
}

Result<std::vector<mir::Instruction>> decode_program(std::span<const std::uint8_t> bytes, std::size_t expected) {
    InstructionReader reader(bytes);
    std::vector<mir::Instruction> out;
    // Every instruction takes a byte at least, which bounds a count read
    // from a file by what the file holds.
    out.reserve(std::min(expected, bytes.size()));
    while (true) {
        auto ins = CORVESTA_TRY(reader.next());
        if (!ins) return out;
        out.push_back(std::move(*ins));
    }
}

}  // namespace corvesta::jit
