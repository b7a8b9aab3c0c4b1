// The JIT's intermediate representation: register-level instructions over
// binary64 values, kept as a compact byte code in a `Mir`.
//
// Every producer of IR (the compile driver, the complex lowering, the
// composer, the passes) appends through `encode_instruction`; every consumer
// (the passes, the code walk, the interpreter, the application reader, the
// listing) walks the byte code with `InstructionReader`. The byte code is also
// what an application file stores, so the writer and the reader here must
// agree bit for bit; the reader treats its input as untrusted and refuses
// anything it cannot decode.
//
// Operand encodings (all integers little-endian):
//
//   Reg     Ret 0xC0, Temp 0xC1, Left 0xC2, Right 0xC3, Gen(n) 0x40|n (n < 64),
//           Static(k) 0x80|c then the c low bytes of k
//   Loc     kind bits | c then c low bytes of the index;
//           Stack 0xC0, Mem 0x40, Param 0x80
//   u32     count byte c then c low bytes
//   text    length byte (< 256) then UTF-8 bytes
//   nargs   < 128: one byte; else (n & 0x7F)|0x80, n >> 7
//
//   where c = floor(bits(k) / 8) + 1 (bits(0) = 0), so 127 takes one byte and
//   128 two.
//
// Instruction op bytes: Nop 00, End 01, Mov 02, Load 03, Save 04,
// LoadConst 05, LoadComplex 06, SaveComplex 07, Goto 08, BranchIf 09
// (0A with is_else), Call 0B, Label 0C, IfElse 0D, LoadArgs 0E, SaveArgs 0F,
// Ternary 20+op, LoadMath 24+op, LoadConstMath 28+op, ComplexBinary 2C+op,
// Unary 40+op, Binary 80+op. Bytes with the top bits 11 read like 00.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/error.hpp"
#include "jit/config.hpp"
#include "jit/defuns.hpp"

namespace corvesta::jit {

enum class RegKind : std::uint8_t { Ret = 0, Temp = 1, Gen = 2, Left = 3, Right = 4, Static = 5 };

// An IR register. `Ret` and `Left` name one machine register (slot 0), as do
// `Temp` and `Right` (slot 1); `Gen(n)` is slot n + 2. Two operands are equal
// when their kinds are and, for Gen and Static, their numbers are.
struct Reg {
    RegKind kind = RegKind::Ret;
    std::uint32_t index = 0;

    static const Reg Ret;
    static const Reg Temp;
    static const Reg Left;
    static const Reg Right;
    [[nodiscard]] static constexpr Reg Gen(std::uint8_t n) noexcept { return {RegKind::Gen, n}; }
    [[nodiscard]] static constexpr Reg Static(std::uint32_t k) noexcept { return {RegKind::Static, k}; }

    [[nodiscard]] constexpr bool is_gen() const noexcept { return kind == RegKind::Gen; }
    [[nodiscard]] constexpr bool is_static() const noexcept { return kind == RegKind::Static; }
    // The register-file slot: Ret/Left 0, Temp/Right 1, Gen(n) n + 2; none for Static.
    [[nodiscard]] std::optional<std::size_t> slot() const noexcept;

    friend constexpr bool operator==(const Reg&, const Reg&) = default;
};
inline constexpr Reg Reg::Ret{RegKind::Ret, 0};
inline constexpr Reg Reg::Temp{RegKind::Temp, 0};
inline constexpr Reg Reg::Left{RegKind::Left, 0};
inline constexpr Reg Reg::Right{RegKind::Right, 0};

// Registers that `Gen` can number in the byte code (six bits).
inline constexpr std::uint32_t kGenRegisterLimit = 64;

enum class LocKind : std::uint32_t { Stack = 0, Mem = 1, Param = 2 };

// A memory location: a frame slot, a slot of the caller's memory block, or a
// (read-only) parameter.
struct Loc {
    LocKind kind = LocKind::Stack;
    std::uint32_t index = 0;

    [[nodiscard]] static constexpr Loc Stack(std::uint32_t i) noexcept { return {LocKind::Stack, i}; }
    [[nodiscard]] static constexpr Loc Mem(std::uint32_t i) noexcept { return {LocKind::Mem, i}; }
    [[nodiscard]] static constexpr Loc Param(std::uint32_t i) noexcept { return {LocKind::Param, i}; }

    friend constexpr bool operator==(const Loc&, const Loc&) = default;
};

struct LocHash {
    [[nodiscard]] std::size_t operator()(const Loc& l) const noexcept {
        return (static_cast<std::size_t>(l.kind) << 32) ^ l.index;
    }
};

enum class UnaryOp : std::uint8_t {
    Neg,
    Not,
    Abs,
    Root,
    RealRoot,
    Recip,
    Round,
    Floor,
    Ceiling,
    Trunc,
    Real,
    Imaginary,
    Conjugate,
    Half,
    IsZero,
    IsNotZero,
    Sign,
    Abs2,
    TimesI,
    TimesNegI,
};
inline constexpr std::uint8_t kUnaryOpCount = 20;

enum class BinaryOp : std::uint8_t {
    Plus,
    Minus,
    Times,
    Divide,
    GreaterThan,
    GreaterThanEqual,
    LittleThan,
    LittleThanEqual,
    Equal,
    NotEqual,
    And,
    AndNot,
    Or,
    Xor,
    Complex,
};
inline constexpr std::uint8_t kBinaryOpCount = 15;

enum class TernaryOp : std::uint8_t { MulAdd, MulSub, NegMulAdd, NegMulSub };

enum class ArithOp : std::uint8_t { Plus, Minus, Times, Divide };

[[nodiscard]] std::string_view op_name(UnaryOp op) noexcept;
[[nodiscard]] std::string_view op_name(BinaryOp op) noexcept;
[[nodiscard]] std::string_view op_name(TernaryOp op) noexcept;
[[nodiscard]] std::string_view op_name(ArithOp op) noexcept;

namespace mir {

// The instruction kinds, in the order of their variant index (the kind
// numbers the statistics and the passes speak of).
struct Nop {
    friend bool operator==(const Nop&, const Nop&) = default;
};
struct End {
    friend bool operator==(const End&, const End&) = default;
};
struct Unary {
    UnaryOp op;
    Reg dst, s1;
    friend bool operator==(const Unary&, const Unary&) = default;
};
struct Binary {
    BinaryOp op;
    Reg dst, s1, s2;
    friend bool operator==(const Binary&, const Binary&) = default;
};
struct Mov {
    Reg dst, src;
    friend bool operator==(const Mov&, const Mov&) = default;
};
struct Load {
    Reg dst;
    Loc loc;
    friend bool operator==(const Load&, const Load&) = default;
};
struct Save {
    Reg src;
    Loc loc;
    friend bool operator==(const Save&, const Save&) = default;
};
// re takes the element at loc, im the next one.
struct LoadComplex {
    Reg re, im;
    Loc loc;
    friend bool operator==(const LoadComplex&, const LoadComplex&) = default;
};
struct SaveComplex {
    Reg re, im;
    Loc loc;
    friend bool operator==(const SaveComplex&, const SaveComplex&) = default;
};
struct LoadConst {
    Reg dst;
    std::uint32_t idx;
    friend bool operator==(const LoadConst&, const LoadConst&) = default;
};
// At most 63 locations (the count shares its byte with the two flags).
struct LoadArgs {
    bool is_complex;
    bool indirect;
    std::vector<Loc> locs;
    friend bool operator==(const LoadArgs&, const LoadArgs&) = default;
};
struct SaveArgs {
    std::uint8_t n;
    bool is_complex;
    bool indirect;
    friend bool operator==(const SaveArgs&, const SaveArgs&) = default;
};
struct Call {
    std::uint32_t num_args;
    std::string name;
    friend bool operator==(const Call&, const Call&) = default;
};
// A fused multiply-add: one rounding of the whole expression.
struct Ternary {
    TernaryOp op;
    Reg dst, s1, s2, s3;
    friend bool operator==(const Ternary&, const Ternary&) = default;
};
// dst := s1 where the condition word at cond is true, else s2.
struct IfElse {
    Reg dst, s1, s2;
    Loc cond;
    friend bool operator==(const IfElse&, const IfElse&) = default;
};
struct Label {
    std::string name;
    friend bool operator==(const Label&, const Label&) = default;
};
struct Goto {
    std::string label;
    friend bool operator==(const Goto&, const Goto&) = default;
};
// Jumps when cond is nonzero (a NaN mask counts) with is_else set, when cond
// is zero with is_else clear. The listing prints "if not" for the first and
// "if" for the second: the texts are the stored format and stay as they are.
struct BranchIf {
    bool is_else;
    Reg cond;
    std::string label;
    friend bool operator==(const BranchIf&, const BranchIf&) = default;
};
// dst := s1 op (the word at loc).
struct LoadMath {
    ArithOp op;
    Reg dst, s1;
    Loc loc;
    friend bool operator==(const LoadMath&, const LoadMath&) = default;
};
// dst := s1 op constant idx.
struct LoadConstMath {
    ArithOp op;
    Reg dst, s1;
    std::uint32_t idx;
    friend bool operator==(const LoadConstMath&, const LoadConstMath&) = default;
};
struct ComplexBinary {
    ArithOp op;
    Reg dst_re, dst_im, a_re, a_im, b_re, b_im;
    friend bool operator==(const ComplexBinary&, const ComplexBinary&) = default;
};

using Instruction =
    std::variant<Nop, End, Unary, Binary, Mov, Load, Save, LoadComplex, SaveComplex, LoadConst, LoadArgs, SaveArgs,
                 Call, Ternary, IfElse, Label, Goto, BranchIf, LoadMath, LoadConstMath, ComplexBinary>;

// Calls f with each register operand in operand order (destinations or
// stored registers first); the instructions without registers give none.
template <class F>
void for_each_register(const Instruction& ins, F&& f) {
    std::visit(
        [&](const auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, LoadMath> || std::is_same_v<T, LoadConstMath>)
                f(i.dst), f(i.s1);
            else if constexpr (std::is_same_v<T, Binary> || std::is_same_v<T, IfElse>) f(i.dst), f(i.s1), f(i.s2);
            else if constexpr (std::is_same_v<T, Mov>) f(i.dst), f(i.src);
            else if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, LoadConst>) f(i.dst);
            else if constexpr (std::is_same_v<T, Save>) f(i.src);
            else if constexpr (std::is_same_v<T, LoadComplex> || std::is_same_v<T, SaveComplex>) f(i.re), f(i.im);
            else if constexpr (std::is_same_v<T, Ternary>) f(i.dst), f(i.s1), f(i.s2), f(i.s3);
            else if constexpr (std::is_same_v<T, BranchIf>) f(i.cond);
            else if constexpr (std::is_same_v<T, ComplexBinary>)
                f(i.dst_re), f(i.dst_im), f(i.a_re), f(i.a_im), f(i.b_re), f(i.b_im);
        },
        ins);
}

// The register operands in the order of `for_each_register`.
[[nodiscard]] std::vector<Reg> registers(const Instruction& ins);

// The name a Call, Label, Goto or BranchIf carries.
[[nodiscard]] std::optional<std::string> target_name(const Instruction& ins);

}  // namespace mir

// The one-line text forms of the listing.
[[nodiscard]] std::string to_text(Reg r);
[[nodiscard]] std::string to_text(Loc l);
[[nodiscard]] std::string to_text(const mir::Instruction& ins);

// Limits the encoder refuses (the texts name the broken precondition).
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::uint32_t kMaxCallArguments = 32767;
inline constexpr std::size_t kMaxArgumentLocations = 63;

// Reads one instruction at a time from byte code it borrows (the bytes must
// outlive the reader), over the foundations' bounds-checked cursor.
// `next` gives the instruction, nothing at the end of the bytes (only at an
// instruction boundary), or the error "unexpected EOF", "undefined op code",
// "undefined UnaryOp", "undefined BinaryOp", "undefined Reg type",
// "undefined Loc type" or the UTF-8 error; after an error the reader is spent.
class InstructionReader {
public:
    explicit InstructionReader(std::span<const std::uint8_t> bytes) noexcept;
    explicit InstructionReader(std::vector<std::uint8_t>&&) = delete;  // the bytes would not outlive it
    [[nodiscard]] Result<std::optional<mir::Instruction>> next();
    [[nodiscard]] std::size_t position() const noexcept { return cursor_.position(); }

private:
    ByteCursor cursor_;
};

// Decodes a whole byte code; any undecodable instruction refuses all of it.
// `expected` is the instruction count the caller holds for the bytes, room
// made for them at once (no more than the bytes could hold).
[[nodiscard]] Result<std::vector<mir::Instruction>> decode_program(std::span<const std::uint8_t> bytes,
                                                                   std::size_t expected = 0);

// A whole byte code decoded, shared by the readers of one unchanged IR.
using DecodedProgram = std::shared_ptr<const std::vector<mir::Instruction>>;

// The IR of one program: byte code, instruction count, constants, the label
// index, the configuration it was built with and the per-slot complex flags.
class Mir {
public:
    Mir() = default;
    explicit Mir(Config config) : config_(std::move(config)) {}

    [[nodiscard]] const std::vector<std::uint8_t>& bytecode() const noexcept { return bytecode_; }
    [[nodiscard]] std::size_t instruction_count() const noexcept { return count_; }
    [[nodiscard]] const Config& config() const noexcept { return config_; }
    [[nodiscard]] Config& config() noexcept { return config_; }
    [[nodiscard]] const std::vector<double>& constants() const noexcept { return constants_; }
    [[nodiscard]] std::vector<double>& constants() noexcept { return constants_; }
    [[nodiscard]] const std::unordered_map<std::string, std::size_t>& labels() const noexcept { return labels_; }
    [[nodiscard]] bool is_complex() const noexcept { return (config_.options & kOptComplex) != 0; }

    // Appends one instruction. Refuses a name of 256 bytes or more, a call of
    // 32768 arguments or more and an argument list of more than 63 entries
    // (none of which the byte code can hold), leaving the byte code unchanged.
    [[nodiscard]] Status encode_instruction(const mir::Instruction& ins);

    // Replaces the byte code whole (the application reader keeps the decoding
    // it checked: `replace_decoded_bytecode`).
    void replace_bytecode(std::vector<std::uint8_t> bytes, std::size_t count) {
        bytecode_ = std::move(bytes);
        count_ = count;
        decoded_.reset();
    }
    // The same, with `program` as the bytes' decoding (the application
    // reader decodes them once, to check them, and keeps what it decoded).
    void replace_decoded_bytecode(std::vector<std::uint8_t> bytes, DecodedProgram program) {
        bytecode_ = std::move(bytes);
        count_ = program->size();
        decoded_ = std::move(program);
    }
    // Replaces the byte code with the encoding of a pass's whole output and
    // keeps `program` as its decoding, for the next pass, where every
    // instruction reads back as itself (else the next reader decodes the
    // bytes). A refused instruction leaves the Mir as it was.
    [[nodiscard]] Status replace_program(std::vector<mir::Instruction> program);
    [[nodiscard]] std::vector<std::uint8_t> take_bytecode() noexcept {
        count_ = 0;
        decoded_.reset();
        return std::exchange(bytecode_, {});
    }

    // Maps every label name to the position (in instructions) of its Label;
    // refuses undecodable byte code. The decoding is kept for `decoded`.
    [[nodiscard]] Status rebuild_label_index();

    // The byte code decoded. A finished IR is read whole by the frame scan,
    // every code generator it is compiled for and each interpreter run, so
    // the decoding made for the label index is kept and shared with them;
    // any change to the byte code drops it, and until the index is built
    // again each call decodes afresh (nothing is cached from a const call,
    // so readers on several threads share nothing they write). Undecodable
    // byte code gives the reader's error.
    [[nodiscard]] Result<DecodedProgram> decoded() const;

    // --- building operations: one instruction per named operation ---------
    [[nodiscard]] Status emit_unary(UnaryOp op, Reg dst, Reg s1) { return encode_instruction(mir::Unary{op, dst, s1}); }
    [[nodiscard]] Status emit_binary(BinaryOp op, Reg dst, Reg s1, Reg s2) {
        return encode_instruction(mir::Binary{op, dst, s1, s2});
    }
    [[nodiscard]] Status emit_neg(Reg d, Reg a) { return emit_unary(UnaryOp::Neg, d, a); }
    [[nodiscard]] Status emit_not(Reg d, Reg a) { return emit_unary(UnaryOp::Not, d, a); }
    [[nodiscard]] Status emit_abs(Reg d, Reg a) { return emit_unary(UnaryOp::Abs, d, a); }
    [[nodiscard]] Status emit_abs2(Reg d, Reg a) { return emit_unary(UnaryOp::Abs2, d, a); }
    [[nodiscard]] Status emit_root(Reg d, Reg a) { return emit_unary(UnaryOp::Root, d, a); }
    [[nodiscard]] Status emit_real_root(Reg d, Reg a) { return emit_unary(UnaryOp::RealRoot, d, a); }
    [[nodiscard]] Status emit_recip(Reg d, Reg a) { return emit_unary(UnaryOp::Recip, d, a); }
    [[nodiscard]] Status emit_round(Reg d, Reg a) { return emit_unary(UnaryOp::Round, d, a); }
    [[nodiscard]] Status emit_floor(Reg d, Reg a) { return emit_unary(UnaryOp::Floor, d, a); }
    [[nodiscard]] Status emit_ceiling(Reg d, Reg a) { return emit_unary(UnaryOp::Ceiling, d, a); }
    [[nodiscard]] Status emit_trunc(Reg d, Reg a) { return emit_unary(UnaryOp::Trunc, d, a); }
    [[nodiscard]] Status emit_real(Reg d, Reg a) { return emit_unary(UnaryOp::Real, d, a); }
    [[nodiscard]] Status emit_imaginary(Reg d, Reg a) { return emit_unary(UnaryOp::Imaginary, d, a); }
    [[nodiscard]] Status emit_conjugate(Reg d, Reg a) { return emit_unary(UnaryOp::Conjugate, d, a); }
    [[nodiscard]] Status emit_is_zero(Reg d, Reg a) { return emit_unary(UnaryOp::IsZero, d, a); }
    [[nodiscard]] Status emit_is_not_zero(Reg d, Reg a) { return emit_unary(UnaryOp::IsNotZero, d, a); }
    [[nodiscard]] Status emit_times_i(Reg d, Reg a) { return emit_unary(UnaryOp::TimesI, d, a); }
    [[nodiscard]] Status emit_times_neg_i(Reg d, Reg a) { return emit_unary(UnaryOp::TimesNegI, d, a); }
    [[nodiscard]] Status emit_plus(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::Plus, d, a, b); }
    [[nodiscard]] Status emit_minus(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::Minus, d, a, b); }
    [[nodiscard]] Status emit_times(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::Times, d, a, b); }
    [[nodiscard]] Status emit_divide(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::Divide, d, a, b); }
    [[nodiscard]] Status emit_gt(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::GreaterThan, d, a, b); }
    [[nodiscard]] Status emit_geq(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::GreaterThanEqual, d, a, b); }
    [[nodiscard]] Status emit_lt(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::LittleThan, d, a, b); }
    [[nodiscard]] Status emit_leq(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::LittleThanEqual, d, a, b); }
    [[nodiscard]] Status emit_eq(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::Equal, d, a, b); }
    [[nodiscard]] Status emit_neq(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::NotEqual, d, a, b); }
    [[nodiscard]] Status emit_and(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::And, d, a, b); }
    [[nodiscard]] Status emit_or(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::Or, d, a, b); }
    [[nodiscard]] Status emit_xor(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::Xor, d, a, b); }
    [[nodiscard]] Status emit_complex(Reg d, Reg a, Reg b) { return emit_binary(BinaryOp::Complex, d, a, b); }

    // --- compound operations ---------------------------------------------
    [[nodiscard]] Status emit_square(Reg dst, Reg s1);
    [[nodiscard]] Status emit_cube(Reg dst, Reg s1);   // Temp is scratch
    [[nodiscard]] Status emit_frac(Reg dst, Reg s1);   // Temp is scratch
    // s1 - floor(s1 / s2) * s2 with Ret as scratch; no operand may be Ret or Left.
    [[nodiscard]] Status emit_rem(Reg dst, Reg s1, Reg s2);
    // Binary exponentiation with Temp as scratch; n = 0 gives dst / dst.
    [[nodiscard]] Status emit_powi(Reg dst, Reg s1, std::int32_t n);
    // As emit_powi, every product reduced by emit_rem with the modulus m.
    [[nodiscard]] Status emit_powi_mod(Reg dst, Reg s1, std::int32_t n, Reg m);
    [[nodiscard]] Status emit_ifelse(Reg dst, Reg s1, Reg s2, Loc cond) {
        return encode_instruction(mir::IfElse{dst, s1, s2, cond});
    }
    [[nodiscard]] Status emit_call_arg(Reg a);
    [[nodiscard]] Status emit_call_args(Reg a, Reg b);
    // Checks the name (when there are arguments) and appends the Call.
    [[nodiscard]] Status emit_call(std::string_view name, std::uint32_t num_args);

    // The user functions first, then (in a complex program, for a name that
    // is no internal callee) the "cplx_" form, then the built-ins; else
    // "op_code {} is not found or is not supported".
    [[nodiscard]] Result<Func> find_function(std::string_view name) const;

    // --- complex bookkeeping of the complex lowering ----------------------
    [[nodiscard]] Result<std::uint8_t> complex_pair_kind(Reg a, Reg b) const;
    [[nodiscard]] Status set_complex_if_both(Reg dst, Reg s1, Reg s2);
    [[nodiscard]] Status copy_complex(Reg dst, Reg src);
    [[nodiscard]] Status make_real(Reg r);
    // Direct access for the complex lowering, which sets the flags of the
    // registers it loads (a new Mir starts with every flag clear: real).
    [[nodiscard]] Result<bool> complex_flag(Reg r) const;
    [[nodiscard]] Status set_complex_flag(Reg r, bool is_complex);

    // --- passes -------------------------------------------------------------
    // The peephole pass; true when some rule applied.
    [[nodiscard]] Result<bool> peephole();

    // Runs the byte code once for one row. The program is decoded before
    // anything runs, so undecodable byte code changes nothing.
    [[nodiscard]] Status interpret(std::span<double> mem, std::span<double> stack, std::span<double> regs,
                                   std::span<const double> params) const;

    // The listing body (without the "#! bytecode" line).
    [[nodiscard]] std::string listing() const;

private:
    [[nodiscard]] Result<std::size_t> flag_slot(Reg r) const;

    std::vector<std::uint8_t> bytecode_;
    std::size_t count_ = 0;
    // The decoding of bytecode_ as it stands, or none.
    DecodedProgram decoded_;
    std::unordered_map<std::string, std::size_t> labels_;
    Config config_;
    std::vector<double> constants_;
    std::array<std::uint8_t, 32> complex_flags_{};
};

// Writes "#! bytecode" and the listing of the IR to a file.
[[nodiscard]] Status write_bytecode_listing(const Mir& mir, const std::string& path);

// The shortest decimal text that reads back exactly, always with a fraction
// or an exponent ("1.0", "-0.5", "1e16", "1.5e-5").
[[nodiscard]] std::string format_listing_double(double v);

// Writes the IR statistics ("#! STATS") to `path` and the configuration in
// TOML beside it (every "_stats.txt" of the path replaced by "_config.toml";
// skipped when the path holds none, rather than overwrite the statistics).
[[nodiscard]] Status write_stats_dump(const Mir& mir, const std::string& path, std::uint64_t compiled_size);

// Where an application keeps its finished IR for the interpreter: the data
// memory, the frame, a register file and the IR, shared. The register file
// holds slot Gen(n) + 2 for every register the allocator hands out, the
// wide pools of arm and riscv included: 27 real registers, and 11 complex
// ones whose lowered pairs reach Gen(2 * 10 + 5).
struct ByteCodeRunner {
    std::vector<double> mem;
    std::vector<double> stack;
    std::vector<double> regs;
    std::shared_ptr<const Mir> mir;

    [[nodiscard]] static ByteCodeRunner create(Mir ir, std::vector<double> mem, std::vector<double> stack) {
        return {std::move(mem), std::move(stack), std::vector<double>(kRegisterFileSize, 0.0),
                std::make_shared<const Mir>(std::move(ir))};
    }
    // One run over the runner's own memory with the caller's parameters.
    [[nodiscard]] Status run(std::span<const double> params) { return mir->interpret(mem, stack, regs, params); }

    static constexpr std::size_t kRegisterFileSize = 32;
};

}  // namespace corvesta::jit
