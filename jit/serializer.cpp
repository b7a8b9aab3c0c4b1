// The byte encoding of IR instructions and its reader (layout in mir.hpp).
//
// Each instruction kind is described once, below: its operation byte and
// its operands in stored order, in the scheme of core/foundations/
// fixed_record.hpp (the foundations' `write_fields` and `read_fields` walk
// them). An operand's codec writes it, reads it back over the foundations'
// bounds-checked cursor, names what the encoder refuses of it and says
// whether the reader gives it back as it was. The encoder, the reader (a
// table from the first byte to the kind that byte names) and the check that
// a program reads back as itself all follow from those descriptions.

#include <algorithm>
#include <array>
#include <bit>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/utf8.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

namespace {

// Puts the bytes of one instruction at the end of the byte code.
class ByteCodeWriter {
public:
    explicit ByteCodeWriter(std::vector<std::uint8_t>& out) noexcept : out_(out) {}
    void put(std::uint8_t b) { out_.push_back(b); }
    void put_bytes(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

private:
    std::vector<std::uint8_t>& out_;
};

// Every short read, whatever was being read, is worded the same.
CorvestaError bytecode_truncation(std::string_view, std::size_t, std::size_t, std::size_t) {
    return CorvestaError::invalid_argument("unexpected EOF");
}

ByteCursor bytecode_cursor(std::span<const std::uint8_t> bytes) noexcept {
    return ByteCursor(bytes, "byte code", CorvestaError::invalid_argument, bytecode_truncation);
}

CorvestaError encoder_refusal(std::string_view what) {
    return CorvestaError::internal(fmt::format("assertion failed: {}", what));
}

// The order in which the encoder checks an instruction's operands against
// what the format holds: names first, then counts, then registers (a
// Call's name before its argument count, though stored after it).
enum class LimitRank : std::uint8_t { Names, Counts, Registers };

// What a codec's `fits` refuses: the broken precondition, as the encoder
// words it.
struct EncoderLimit {
    LimitRank rank;
    std::string_view text;
};

// --- operand codecs --------------------------------------------------------------
//
// Each has `write(w, v)` and `read(cursor)`, `reads_back(v)` (whether the
// reader gives back `v` itself from what `write` wrote), and, where the
// format cannot hold every value, `limit` and `fits(v)`.

// Significant bytes of k plus one when the top bit of the last one is set:
// floor(bits(k) / 8) + 1.
constexpr std::uint8_t count_bytes(std::uint32_t k) {
    const int bits = 32 - std::countl_zero(k);
    return static_cast<std::uint8_t>(bits / 8 + 1);
}

void put_counted(ByteCodeWriter& w, std::uint8_t tag, std::uint32_t k) {
    const std::uint8_t c = count_bytes(k);
    w.put(static_cast<std::uint8_t>(tag | c));
    for (std::uint8_t j = 0; j < c; ++j) w.put(j < 4 ? static_cast<std::uint8_t>(k >> (8 * j)) : 0);
}

// Byte j of a count is shifted by 8 (j mod 4): the reader takes up to 15
// bytes where the writer never writes more than 5.
Result<std::uint32_t> read_counted(ByteCursor& c, std::uint8_t count) {
    const auto bytes = CORVESTA_TRY(c.read_bytes(count));
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < bytes.size(); ++j) v += static_cast<std::uint32_t>(bytes[j]) << (8 * (j % 4));
    return v;
}

// The top two bits of a register's or a location's first byte name its
// class; the low six hold a Gen number, the byte count of the count that
// follows, or which fixed register.
enum class RegClass : std::uint8_t { None = 0, Gen = 1, Static = 2, Fixed = 3 };
enum class LocClass : std::uint8_t { None = 0, Mem = 1, Param = 2, Stack = 3 };
// The low bits of a fixed register's byte.
enum class FixedReg : std::uint8_t { Ret = 0, Temp = 1, Left = 2, Right = 3 };

template <class Class>
constexpr std::uint8_t class_bits(Class k) {
    return static_cast<std::uint8_t>(std::to_underlying(k) << 6);
}
template <class Class>
constexpr Class class_of(std::uint8_t first) {
    return static_cast<Class>(first >> 6);
}

struct RegCodec {
    // A general register number takes six bits; a larger one would alias another register.
    static constexpr EncoderLimit limit{LimitRank::Registers, "n < 64"};
    static bool fits(Reg r) { return !(r.is_gen() && r.index >= kGenRegisterLimit); }

    // A kind outside the enumeration writes nothing (and does not read back).
    static void write(ByteCodeWriter& w, Reg r) {
        const auto fixed = [&](FixedReg f) {
            w.put(static_cast<std::uint8_t>(class_bits(RegClass::Fixed) | std::to_underlying(f)));
        };
        switch (r.kind) {
            case RegKind::Ret: fixed(FixedReg::Ret); break;
            case RegKind::Temp: fixed(FixedReg::Temp); break;
            case RegKind::Left: fixed(FixedReg::Left); break;
            case RegKind::Right: fixed(FixedReg::Right); break;
            case RegKind::Gen: w.put(static_cast<std::uint8_t>(class_bits(RegClass::Gen) | (r.index & 0x3F))); break;
            case RegKind::Static: put_counted(w, class_bits(RegClass::Static), r.index); break;
        }
    }
    // A Static register's count is the low four bits of its first byte.
    static Result<Reg> read(ByteCursor& c) {
        const std::uint8_t r = CORVESTA_TRY(c.read_u8());
        switch (class_of<RegClass>(r)) {
            case RegClass::Gen: return Reg::Gen(static_cast<std::uint8_t>(r & 0x3F));
            case RegClass::Static: return Reg::Static(CORVESTA_TRY(read_counted(c, r & 0x0F)));
            case RegClass::Fixed:
                switch (static_cast<FixedReg>(r & 0x3F)) {
                    case FixedReg::Ret: return Reg::Ret;
                    case FixedReg::Temp: return Reg::Temp;
                    case FixedReg::Left: return Reg::Left;
                    case FixedReg::Right: return Reg::Right;
                }
                break;
            case RegClass::None: break;
        }
        return fail(c.error("undefined Reg type"));
    }
    // Ret, Temp, Left and Right carry no number, Gen six bits.
    static bool reads_back(Reg r) {
        switch (r.kind) {
            case RegKind::Ret:
            case RegKind::Temp:
            case RegKind::Left:
            case RegKind::Right: return r.index == 0;
            case RegKind::Gen: return r.index < kGenRegisterLimit;
            case RegKind::Static: return true;
        }
        return false;
    }
};

struct LocCodec {
    // A kind outside the enumeration is written as Param.
    static LocClass class_of_kind(LocKind kind) {
        switch (kind) {
            case LocKind::Stack: return LocClass::Stack;
            case LocKind::Mem: return LocClass::Mem;
            case LocKind::Param: break;
        }
        return LocClass::Param;
    }
    static void write(ByteCodeWriter& w, Loc l) { put_counted(w, class_bits(class_of_kind(l.kind)), l.index); }
    static Result<Loc> read(ByteCursor& c) {
        const std::uint8_t r = CORVESTA_TRY(c.read_u8());
        const auto loc_class = class_of<LocClass>(r);
        if (loc_class == LocClass::None) return fail(c.error("undefined Loc type"));
        const std::uint32_t index = CORVESTA_TRY(read_counted(c, r & 0x0F));
        switch (loc_class) {
            case LocClass::Stack: return Loc::Stack(index);
            case LocClass::Mem: return Loc::Mem(index);
            case LocClass::Param:
            case LocClass::None: break;
        }
        return Loc::Param(index);
    }
    static bool reads_back(Loc l) {
        return l.kind == LocKind::Stack || l.kind == LocKind::Mem || l.kind == LocKind::Param;
    }
};

// A constant's index.
struct IndexCodec {
    static void write(ByteCodeWriter& w, std::uint32_t v) { put_counted(w, 0x00, v); }
    static Result<std::uint32_t> read(ByteCursor& c) {
        const std::uint8_t count = CORVESTA_TRY(c.read_u8());
        if (count > 15) return fail(c.error("undefined op code"));
        return read_counted(c, count);
    }
    static bool reads_back(std::uint32_t) { return true; }
};

// A label's or a function's name.
struct NameCodec {
    static constexpr EncoderLimit limit{LimitRank::Names, "len < 256"};
    static bool fits(const std::string& s) { return s.size() <= kMaxNameBytes; }

    static void write(ByteCodeWriter& w, const std::string& s) {
        w.put(static_cast<std::uint8_t>(s.size()));
        w.put_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    static Result<std::string> read(ByteCursor& c) {
        const std::uint8_t len = CORVESTA_TRY(c.read_u8());
        const auto bytes = CORVESTA_TRY(c.read_bytes(len));
        if (!is_valid_utf8(bytes)) return fail(c.error("invalid utf-8 sequence in name"));
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    static bool reads_back(const std::string& s) { return fits(s) && is_valid_utf8(s); }
};

// A call's argument count: one byte below 128, else its low seven bits
// (with the top bit set) and the rest.
struct ArgCountCodec {
    static constexpr EncoderLimit limit{LimitRank::Counts, "*num_args < 32768"};
    static bool fits(std::uint32_t n) { return n <= kMaxCallArguments; }

    static void write(ByteCodeWriter& w, std::uint32_t n) {
        if (n < 128) {
            w.put(static_cast<std::uint8_t>(n));
        } else {
            w.put(static_cast<std::uint8_t>((n & 0x7F) | 0x80));
            w.put(static_cast<std::uint8_t>(n >> 7));
        }
    }
    static Result<std::uint32_t> read(ByteCursor& c) {
        const std::uint8_t g = CORVESTA_TRY(c.read_u8());
        if (g < 0x80) return std::uint32_t{g};
        return (g & 0x7Fu) | (static_cast<std::uint32_t>(CORVESTA_TRY(c.read_u8())) << 7);
    }
    static bool reads_back(std::uint32_t) { return true; }
};

// --- operand kinds of the descriptions ------------------------------------------
//
// Beside the record kinds' `write` and `read`, each has `refusal(r, rank)`
// (the limit of that rank `r` breaks, or none) and `reads_back(r)`.

template <auto Member, class Codec>
struct Operand {
    template <class R>
    Status write(ByteCodeWriter& w, const R& r) const {
        Codec::write(w, r.*Member);
        return {};
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        r.*Member = CORVESTA_TRY(Codec::read(c));
        return {};
    }
    template <class R>
    std::string_view refusal(const R& r, LimitRank rank) const {
        if constexpr (requires { Codec::limit; })
            if (rank == Codec::limit.rank && !Codec::fits(r.*Member)) return Codec::limit.text;
        return {};
    }
    template <class R>
    bool reads_back(const R& r) const {
        return Codec::reads_back(r.*Member);
    }
};

template <auto Member>
using RegAt = Operand<Member, RegCodec>;
template <auto Member>
using LocAt = Operand<Member, LocCodec>;
template <auto Member>
using IndexAt = Operand<Member, IndexCodec>;
template <auto Member>
using NameAt = Operand<Member, NameCodec>;
template <auto Member>
using ArgCountAt = Operand<Member, ArgCountCodec>;

// The byte of LoadArgs and SaveArgs: the complex flag 0x80, the indirect
// flag 0x40 and a six-bit count, of the locations that follow it (a list
// member) or of the arguments saved (an integer member).
template <auto Complex, auto Indirect, auto Count>
struct ArgumentByte {
    using CountValue = typename fixed_record_detail::MemberTraits<Count>::Value;
    static constexpr bool kLocations = std::same_as<CountValue, std::vector<Loc>>;

    template <class R>
    static std::size_t count(const R& r) {
        if constexpr (kLocations) return (r.*Count).size();
        else return r.*Count;
    }
    template <class R>
    Status write(ByteCodeWriter& w, const R& r) const {
        w.put(static_cast<std::uint8_t>((r.*Complex ? 0x80 : 0) | (r.*Indirect ? 0x40 : 0) | (count(r) & 0x3F)));
        if constexpr (kLocations)
            for (const Loc& l : r.*Count) LocCodec::write(w, l);
        return {};
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        const std::uint8_t f = CORVESTA_TRY(c.read_u8());
        r.*Complex = (f & 0x80) != 0;
        r.*Indirect = (f & 0x40) != 0;
        const auto n = static_cast<std::uint8_t>(f & 0x3F);
        if constexpr (kLocations) {
            (r.*Count).reserve(n);
            for (std::uint8_t i = 0; i < n; ++i) (r.*Count).push_back(CORVESTA_TRY(LocCodec::read(c)));
        } else {
            r.*Count = n;
        }
        return {};
    }
    template <class R>
    std::string_view refusal(const R& r, LimitRank rank) const {
        if (rank != LimitRank::Counts || count(r) <= kMaxArgumentLocations) return {};
        return kLocations ? "locs.len() < 64" : "n < 64";
    }
    template <class R>
    bool reads_back(const R& r) const {
        if constexpr (kLocations) return std::ranges::all_of(r.*Count, LocCodec::reads_back);
        else return true;
    }
};

// --- operation bytes -------------------------------------------------------------
//
// The reader hands a kind's `code` the first byte with its top bits 11
// cleared (such bytes read like those below 0x40), after the operands:
// `claims(e)` says which bytes name the kind, `read` takes what the byte
// holds of the instruction.

struct OpCode {
    std::uint8_t byte;

    [[nodiscard]] constexpr bool claims(std::uint8_t e) const { return e == byte; }
    template <class R>
    void write(ByteCodeWriter& w, const R&) const {
        w.put(byte);
    }
    template <class R>
    Status read(ByteCursor&, std::uint8_t, R&) const {
        return {};
    }
    template <class R>
    bool reads_back(const R&) const {
        return true;
    }
};

// A flag held by the operation byte: `set` when true, `clear` when not.
template <auto Member>
struct OpFlag {
    std::uint8_t clear, set;

    [[nodiscard]] constexpr bool claims(std::uint8_t e) const { return e == clear || e == set; }
    template <class R>
    void write(ByteCodeWriter& w, const R& r) const {
        w.put(r.*Member ? set : clear);
    }
    template <class R>
    Status read(ByteCursor&, std::uint8_t e, R& r) const {
        r.*Member = e == set;
        return {};
    }
    template <class R>
    bool reads_back(const R&) const {
        return true;
    }
};

// An operation of a table of `count` held by the operation byte, `base` +
// op, the kind claiming the `span` bytes from `base`; a byte of the span
// past the table is refused in `refusal`'s words. An operation past the
// table is written all the same, and reads as whatever its byte names.
template <auto Member>
struct OpTable {
    using Op = typename fixed_record_detail::MemberTraits<Member>::Value;
    std::uint8_t base, span, count;
    std::string_view refusal;

    // Every byte of the span names an operation.
    constexpr OpTable(std::uint8_t base, std::uint8_t count) : base(base), span(count), count(count) {}
    constexpr OpTable(std::uint8_t base, std::uint8_t span, std::uint8_t count, std::string_view refusal)
        : base(base), span(span), count(count), refusal(refusal) {}

    [[nodiscard]] constexpr bool claims(std::uint8_t e) const { return e >= base && e - base < span; }
    template <class R>
    void write(ByteCodeWriter& w, const R& r) const {
        w.put(static_cast<std::uint8_t>(base + static_cast<std::uint8_t>(r.*Member)));
    }
    template <class R>
    Status read(ByteCursor& c, std::uint8_t e, R& r) const {
        const auto op = static_cast<std::uint8_t>(e - base);
        if (op >= count) return fail(c.error(refusal));
        r.*Member = static_cast<Op>(op);
        return {};
    }
    template <class R>
    bool reads_back(const R& r) const {
        return static_cast<std::uint8_t>(r.*Member) < count;
    }
};

// --- the instructions -------------------------------------------------------------

// The description of each instruction kind: its operation byte `code` and
// its operands in stored order (`R` names the kind within them).
template <class T>
struct InstructionEncoding;

#define CORVESTA_INSTRUCTION(Kind, Code, ...)            \
    template <>                                          \
    struct InstructionEncoding<mir::Kind> {              \
        using R = mir::Kind;                             \
        static constexpr auto code = Code;               \
        static constexpr std::tuple fields{__VA_ARGS__}; \
    };

CORVESTA_INSTRUCTION(Nop, OpCode{0x00})
CORVESTA_INSTRUCTION(End, OpCode{0x01})
CORVESTA_INSTRUCTION(Mov, OpCode{0x02}, RegAt<&R::dst>{}, RegAt<&R::src>{})
CORVESTA_INSTRUCTION(Load, OpCode{0x03}, RegAt<&R::dst>{}, LocAt<&R::loc>{})
CORVESTA_INSTRUCTION(Save, OpCode{0x04}, RegAt<&R::src>{}, LocAt<&R::loc>{})
CORVESTA_INSTRUCTION(LoadConst, OpCode{0x05}, RegAt<&R::dst>{}, IndexAt<&R::idx>{})
CORVESTA_INSTRUCTION(LoadComplex, OpCode{0x06}, RegAt<&R::re>{}, RegAt<&R::im>{}, LocAt<&R::loc>{})
CORVESTA_INSTRUCTION(SaveComplex, OpCode{0x07}, RegAt<&R::re>{}, RegAt<&R::im>{}, LocAt<&R::loc>{})
CORVESTA_INSTRUCTION(Goto, OpCode{0x08}, NameAt<&R::label>{})
CORVESTA_INSTRUCTION(BranchIf, (OpFlag<&R::is_else>{0x09, 0x0A}), RegAt<&R::cond>{}, NameAt<&R::label>{})
CORVESTA_INSTRUCTION(Call, OpCode{0x0B}, ArgCountAt<&R::num_args>{}, NameAt<&R::name>{})
CORVESTA_INSTRUCTION(Label, OpCode{0x0C}, NameAt<&R::name>{})
CORVESTA_INSTRUCTION(IfElse, OpCode{0x0D}, RegAt<&R::dst>{}, RegAt<&R::s1>{}, RegAt<&R::s2>{}, LocAt<&R::cond>{})
CORVESTA_INSTRUCTION(LoadArgs, OpCode{0x0E}, ArgumentByte<&R::is_complex, &R::indirect, &R::locs>{})
CORVESTA_INSTRUCTION(SaveArgs, OpCode{0x0F}, ArgumentByte<&R::is_complex, &R::indirect, &R::n>{})
CORVESTA_INSTRUCTION(Ternary, OpTable<&R::op>(0x20, 4), RegAt<&R::dst>{}, RegAt<&R::s1>{}, RegAt<&R::s2>{},
                     RegAt<&R::s3>{})
CORVESTA_INSTRUCTION(LoadMath, OpTable<&R::op>(0x24, 4), RegAt<&R::dst>{}, RegAt<&R::s1>{}, LocAt<&R::loc>{})
CORVESTA_INSTRUCTION(LoadConstMath, OpTable<&R::op>(0x28, 4), RegAt<&R::dst>{}, RegAt<&R::s1>{}, IndexAt<&R::idx>{})
CORVESTA_INSTRUCTION(ComplexBinary, OpTable<&R::op>(0x2C, 4), RegAt<&R::dst_re>{}, RegAt<&R::dst_im>{},
                     RegAt<&R::a_re>{}, RegAt<&R::a_im>{}, RegAt<&R::b_re>{}, RegAt<&R::b_im>{})
CORVESTA_INSTRUCTION(Unary, OpTable<&R::op>(0x40, 64, kUnaryOpCount, "undefined UnaryOp"), RegAt<&R::dst>{},
                     RegAt<&R::s1>{})
CORVESTA_INSTRUCTION(Binary, OpTable<&R::op>(0x80, 64, kBinaryOpCount, "undefined BinaryOp"), RegAt<&R::dst>{},
                     RegAt<&R::s1>{}, RegAt<&R::s2>{})

#undef CORVESTA_INSTRUCTION

// --- the walks of the descriptions ------------------------------------------------

template <class T>
Status append_as(ByteCodeWriter& w, const T& ins) {
    using D = InstructionEncoding<T>;
    // Checked before anything is written, so a refusal leaves the byte code whole.
    for (const LimitRank rank : {LimitRank::Names, LimitRank::Counts, LimitRank::Registers}) {
        std::string_view refused;
        std::apply([&](const auto&... f) { (void)((refused = f.refusal(ins, rank), refused.empty()) && ...); },
                   D::fields);
        if (!refused.empty()) return fail(encoder_refusal(refused));
    }
    D::code.write(w, ins);
    return write_fields<D>(w, ins);
}

// Appends the encoding of one instruction to `out`.
Status append_encoding(std::vector<std::uint8_t>& out, const mir::Instruction& ins) {
    ByteCodeWriter w(out);
    return std::visit([&](const auto& i) { return append_as(w, i); }, ins);
}

// Whether the reader gives back `ins` itself from its encoding: every
// register of a kind the byte code names, every location of a kind it
// names, every operation inside its table and every name valid UTF-8.
// Those the encoder writes in some other form read back as that form.
bool reads_back_as_itself(const mir::Instruction& ins) {
    return std::visit(
        [](const auto& i) {
            using D = InstructionEncoding<std::decay_t<decltype(i)>>;
            return D::code.reads_back(i) &&
                   std::apply([&](const auto&... f) { return (f.reads_back(i) && ...); }, D::fields);
        },
        ins);
}

// Reads the operands of the kind the operation byte `e` names.
using InstructionDecoder = Result<mir::Instruction> (*)(ByteCursor& c, std::uint8_t e);

template <class T>
Result<mir::Instruction> read_as(ByteCursor& c, std::uint8_t e) {
    using D = InstructionEncoding<T>;
    T ins{};
    CORVESTA_TRY(read_fields<D>(c, ins));
    CORVESTA_TRY(D::code.read(c, e, ins));
    return mir::Instruction(std::move(ins));
}

Result<mir::Instruction> undefined_op(ByteCursor& c, std::uint8_t) { return fail(c.error("undefined op code")); }

// The decoder of every first byte: the kind that claims it, or the refusal.
template <class... T>
consteval std::array<InstructionDecoder, 256> decoder_table(std::type_identity<std::variant<T...>>) {
    std::array<InstructionDecoder, 256> table{};
    for (unsigned e = 0; e < 0xC0; ++e) {
        const auto b = static_cast<std::uint8_t>(e);
        const int claims = (0 + ... + (InstructionEncoding<T>::code.claims(b) ? 1 : 0));
        if (claims > 1) throw "two instruction kinds claim one operation byte";
        table[e] = undefined_op;
        ((InstructionEncoding<T>::code.claims(b) ? void(table[e] = read_as<T>) : void()), ...);
    }
    for (unsigned b = 0xC0; b < 0x100; ++b) table[b] = table[b & 0x3F];
    return table;
}
constexpr std::array<InstructionDecoder, 256> kDecoders = decoder_table(std::type_identity<mir::Instruction>{});

// One instruction from a cursor that is not at its end.
Result<mir::Instruction> read_instruction(ByteCursor& c) {
    const std::uint8_t b = CORVESTA_TRY(c.read_u8());
    return kDecoders[b](c, b >= 0xC0 ? static_cast<std::uint8_t>(b & 0x3F) : b);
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

InstructionReader::InstructionReader(std::span<const std::uint8_t> bytes) noexcept : cursor_(bytecode_cursor(bytes)) {}

Result<std::optional<mir::Instruction>> InstructionReader::next() {
    if (cursor_.at_end()) return std::optional<mir::Instruction>{};
    return std::optional<mir::Instruction>(CORVESTA_TRY(read_instruction(cursor_)));
}

Result<std::vector<mir::Instruction>> decode_program(std::span<const std::uint8_t> bytes, std::size_t expected) {
    ByteCursor cursor = bytecode_cursor(bytes);
    std::vector<mir::Instruction> out;
    // Every instruction takes a byte at least, which bounds a count read
    // from a file by what the file holds.
    out.reserve(std::min(expected, bytes.size()));
    while (!cursor.at_end()) out.push_back(CORVESTA_TRY(read_instruction(cursor)));
    return out;
}

}  // namespace corvesta::jit
