// x86-64 machine code for the expression JIT: the assembler (a code buffer
// with named labels and pending 4-byte pc-relative references) and the
// instruction encoders the code generators use. No generator writes an
// instruction byte by hand; every byte comes from here.
//
// Encodings: legacy SSE ([prefix] REX.W 0F [38|3A] op), VEX in its two- and
// three-byte forms and EVEX. Register numbers are 0-15 (legacy, VEX) and
// 0-31 (EVEX); general registers use the processor numbering (rax 0 ... r15
// 15). A refused operand (an EVEX register beyond 31, rsp as an index, both
// X uses at once) records an error on the assembler and appends nothing; the
// builder reports the first error instead of the code.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/foundations/error.hpp"
#include "jit/assembler.hpp"

namespace corvesta::jit::amd {

// Whether a displacement or immediate fits a signed 32-bit field.
[[nodiscard]] constexpr bool fits_i32(std::int64_t v) noexcept { return v >= INT32_MIN && v <= INT32_MAX; }

namespace gp {
inline constexpr std::uint8_t rax = 0, rcx = 1, rdx = 2, rbx = 3, rsp = 4, rbp = 5, rsi = 6, rdi = 7;
inline constexpr std::uint8_t r8 = 8, r9 = 9, r10 = 10, r11 = 11, r12 = 12, r13 = 13, r14 = 14, r15 = 15;
}  // namespace gp

// A memory operand: base + displacement, base + index * 8 (+ displacement),
// or a RIP-relative reference to a label.
struct MemOperand {
    enum class Kind : std::uint8_t { Base, BaseIndex, Rip };
    Kind kind = Kind::Base;
    std::uint8_t base = 0;
    std::uint8_t index = 0;
    std::int32_t disp = 0;
    std::string label;

    [[nodiscard]] static MemOperand at(std::uint8_t base, std::int32_t disp) { return {Kind::Base, base, 0, disp, {}}; }
    [[nodiscard]] static MemOperand indexed(std::uint8_t base, std::uint8_t index) {
        return {Kind::BaseIndex, base, index, 0, {}};
    }
    [[nodiscard]] static MemOperand rip(std::string label) { return {Kind::Rip, 0, 0, 0, std::move(label)}; }
};

// The register-or-memory operand of an instruction.
struct RmOperand {
    bool is_reg = true;
    std::uint8_t reg = 0;
    MemOperand mem;

    RmOperand(std::uint8_t r) : is_reg(true), reg(r) {}  // NOLINT: a register converts
    RmOperand(MemOperand m) : is_reg(false), mem(std::move(m)) {}  // NOLINT: so does a memory operand
};

// The binary64 vector instructions of the generators, by mnemonic family:
// one entry names the scalar (sd) and packed (pd) instruction of one
// opcode byte in one map (0F, 0F38, 0F3A). The encoding class says what the
// generator's forms do with it: an arithmetic operation has a scalar form
// (prefix F2) and a packed one (66) and reads a second source (VEX.vvvv)
// unless it is unary; a logic or packed operation exists packed only (66),
// in the scalar forms too (on 128 bits); compare, round and lane
// operations take an imm8. `commutative` lets the SSE two-operand rule swap
// the sources instead of saving the destination.
//
//   map   opcode  scalar    packed        class
//   0F    51      sqrtsd    sqrtpd        arithmetic, unary
//   0F    58      addsd     addpd         arithmetic, commutative
//   0F    59      mulsd     mulpd         arithmetic, commutative
//   0F    5C      subsd     subpd         arithmetic
//   0F    5E      divsd     divpd         arithmetic
//   0F    54      -         andpd         logic, commutative
//   0F    55      -         andnpd        logic
//   0F    56      -         orpd          logic, commutative
//   0F    57      -         xorpd         logic, commutative
//   0F    14      -         unpcklpd      packed
//   0F    15      -         unpckhpd      packed
//   0F    10      movsd     movupd        move: load
//   0F    11      movsd     movupd        move: store
//   0F    28      -         movapd        move: register to register
//   0F    29      -         movapd        move: store, aligned
//   0F    C2      cmpsd     cmppd         compare: predicate in imm8
//   0F    2E      ucomisd   ucomisd       compare: into the flags
//   0F    50      -         movmskpd      packed: sign bits to a general register
//   0F    C6      -         shufpd        packed: selector in imm8
//   0F    D0      -         addsubpd      packed
//   0F    12      movddup   movddup       move: low word to both (F2)
//   0F38  19      -         vbroadcastsd  move: one word to every lane
//   0F38  65      -         vblendmpd     packed: by a mask register (EVEX)
//   0F38  38      -         vpmovm2q      packed: mask register to lanes (EVEX, F3)
//   0F3A  0B      roundsd   roundsd       round: mode in imm8
//   0F3A  09      -         roundpd       round: mode in imm8 (vrndscalepd in EVEX)
//   0F3A  4B      -         vblendvpd     packed: by the sign of a register (imm8[7:4])
//   0F3A  18      -         vinsertf128   lane: 128-bit half in, imm8 selects
//   0F3A  19      -         vextractf128  lane: 128-bit half out, imm8 selects
//   0F    93      -         kmovw         mask: mask register to a general one (VEX, no prefix)
//   0F38  98-BF   vf..sd    vf..pd        fused: W1; the sd form one opcode above the pd form
//
// The fused multiply-add family, in three operand orders (132: d = d*rm + v;
// 213: d = v*d + rm; 231: d = v*rm + d) of four operations (fmadd d*x + y,
// fmsub d*x - y, fnmadd -(d*x) + y, fnmsub -(d*x) - y):
//
//   order  fmadd  fmsub  fnmadd  fnmsub   (pd; sd is the opcode + 1)
//   132    98     9A     9C      9E
//   213    A8     AA     AC      AE
//   231    B8     BA     BC      BE
//
// The general-register instructions of the frame code (map 0: a one-byte
// opcode; 1: after 0F), by encoding class; REX.W where the row says W, and
// a REX prefix otherwise only for a register above 7:
//
//   class      form                                   rows
//   reg-rm     [REX] op ModRM(reg, r/m)               or, xor, cmp, test, mov (8B load, 89 store),
//                                                     lea, movzx r64, r16 (0F B7), test r32 (85)
//   rm-imm     REX op ModRM(/ext, r/m) imm8|imm32     add, and, sub, cmp (81 id; 83 ib), shl, shr
//                                                     (C1 ib), mov r64, imm32 sign-extended (C7 /0)
//   rm         [REX] op ModRM(/ext, r/m)              dec (FF /1), call r/m (FF /2)
//   plus-reg   [REX] op+r [imm32|imm64]               push (50), pop (58), mov r32, imm32 (B8),
//                                                     mov r64, imm64 (REX.W B8)
//   acc-imm    op imm32                               cmp eax, imm32 (3D)
//   rsp-imm8   REX.W op ModRM(/ext, [rsp]) imm8       or qword [rsp], imm8 (83 /1): the stack probe
//   rel32      [0F] op rel32                          jmp (E9), call (E8), jae je jne ja jp jnp (0F 8x)
//   bare       op                                     ret (C3)
enum class X86Op : std::uint8_t {
    Sqrt,
    Add,
    Mul,
    Sub,
    Div,
    And,
    AndNot,
    Or,
    Xor,
    UnpackLow,
    UnpackHigh,
    Load,
    Store,
    Move,
    StoreAligned,
    Compare,
    CompareFlags,
    MoveMask,
    Shuffle,
    AddSub,
    DuplicateLow,
    Broadcast,
    BlendMasked,
    MaskToVector,
    RoundScalar,
    RoundPacked,
    BlendVariable,
    Insert128,
    Extract128,
    MaskToGeneral,
    // By operand order, then operation, packed before scalar (fused_op).
    FmAdd132Pd,
    FmAdd132Sd,
    FmSub132Pd,
    FmSub132Sd,
    FnmAdd132Pd,
    FnmAdd132Sd,
    FnmSub132Pd,
    FnmSub132Sd,
    FmAdd213Pd,
    FmAdd213Sd,
    FmSub213Pd,
    FmSub213Sd,
    FnmAdd213Pd,
    FnmAdd213Sd,
    FnmSub213Pd,
    FnmSub213Sd,
    FmAdd231Pd,
    FmAdd231Sd,
    FmSub231Pd,
    FmSub231Sd,
    FnmAdd231Pd,
    FnmAdd231Sd,
    FnmSub231Pd,
    FnmSub231Sd,
    // The general-register instructions, by class.
    OrR64,
    XorR64,
    CmpR64,
    TestR64,
    MovR64,
    MovToRm64,
    LeaR64,
    MovzxR64W,
    TestR32,
    AddImm32,
    AndImm32,
    SubImm32,
    CmpImm32,
    AddImm8,
    SubImm8,
    ShlImm8,
    ShrImm8,
    MovImm32Sx,
    DecR64,
    CallRm,
    Push,
    Pop,
    MovImm32,
    MovImm64,
    CmpEaxImm32,
    ProbeRsp,
    Jmp,
    Call,
    Jae,
    Je,
    Jne,
    Ja,
    Jp,
    Jnp,
    Ret
};

enum class X86OpClass : std::uint8_t {
    Arithmetic,
    Logic,
    Packed,
    Move,
    Compare,
    Round,
    Lane,
    Mask,
    Fused,
    GpRegRm,
    GpRmImm,
    GpRm,
    GpPlusReg,
    GpAccImm,
    GpRspImm8,
    GpRel32,
    GpBare
};

struct X86OpInfo {
    std::string_view mnemonic;  // the packed instruction's (a fused scalar entry: its own)
    std::uint8_t map;           // 0 = one-byte opcode, 1 = 0F, 2 = 0F38, 3 = 0F3A
    std::uint8_t opcode;
    X86OpClass op_class;
    bool unary;
    bool commutative;
    bool w = false;             // VEX.W or REX.W (EVEX.W comes with the operand record)
    std::uint8_t ext = 0;       // general registers: the ModRM reg field of an opcode extension (/ext)
    std::uint8_t imm = 0;       // general registers: bytes of the immediate
};

inline constexpr X86OpInfo kX86Ops[] = {
    {"sqrtpd", 1, 0x51, X86OpClass::Arithmetic, true, false},
    {"addpd", 1, 0x58, X86OpClass::Arithmetic, false, true},
    {"mulpd", 1, 0x59, X86OpClass::Arithmetic, false, true},
    {"subpd", 1, 0x5C, X86OpClass::Arithmetic, false, false},
    {"divpd", 1, 0x5E, X86OpClass::Arithmetic, false, false},
    {"andpd", 1, 0x54, X86OpClass::Logic, false, true},
    {"andnpd", 1, 0x55, X86OpClass::Logic, false, false},
    {"orpd", 1, 0x56, X86OpClass::Logic, false, true},
    {"xorpd", 1, 0x57, X86OpClass::Logic, false, true},
    {"unpcklpd", 1, 0x14, X86OpClass::Packed, false, false},
    {"unpckhpd", 1, 0x15, X86OpClass::Packed, false, false},
    {"movupd", 1, 0x10, X86OpClass::Move, true, false},
    {"movupd", 1, 0x11, X86OpClass::Move, true, false},
    {"movapd", 1, 0x28, X86OpClass::Move, true, false},
    {"movapd", 1, 0x29, X86OpClass::Move, true, false},
    {"cmppd", 1, 0xC2, X86OpClass::Compare, false, false},
    {"ucomisd", 1, 0x2E, X86OpClass::Compare, true, false},
    {"movmskpd", 1, 0x50, X86OpClass::Packed, true, false},
    {"shufpd", 1, 0xC6, X86OpClass::Packed, false, false},
    {"addsubpd", 1, 0xD0, X86OpClass::Packed, false, false},
    {"movddup", 1, 0x12, X86OpClass::Move, true, false},
    {"vbroadcastsd", 2, 0x19, X86OpClass::Move, true, false},
    {"vblendmpd", 2, 0x65, X86OpClass::Packed, false, false},
    {"vpmovm2q", 2, 0x38, X86OpClass::Packed, true, false},
    {"roundsd", 3, 0x0B, X86OpClass::Round, true, false},
    {"roundpd", 3, 0x09, X86OpClass::Round, true, false},
    {"vblendvpd", 3, 0x4B, X86OpClass::Packed, false, false},
    {"vinsertf128", 3, 0x18, X86OpClass::Lane, false, false},
    {"vextractf128", 3, 0x19, X86OpClass::Lane, true, false},
    {"kmovw", 1, 0x93, X86OpClass::Mask, true, false},
    {"vfmadd132pd", 2, 0x98, X86OpClass::Fused, false, false, true},
    {"vfmadd132sd", 2, 0x99, X86OpClass::Fused, false, false, true},
    {"vfmsub132pd", 2, 0x9A, X86OpClass::Fused, false, false, true},
    {"vfmsub132sd", 2, 0x9B, X86OpClass::Fused, false, false, true},
    {"vfnmadd132pd", 2, 0x9C, X86OpClass::Fused, false, false, true},
    {"vfnmadd132sd", 2, 0x9D, X86OpClass::Fused, false, false, true},
    {"vfnmsub132pd", 2, 0x9E, X86OpClass::Fused, false, false, true},
    {"vfnmsub132sd", 2, 0x9F, X86OpClass::Fused, false, false, true},
    {"vfmadd213pd", 2, 0xA8, X86OpClass::Fused, false, false, true},
    {"vfmadd213sd", 2, 0xA9, X86OpClass::Fused, false, false, true},
    {"vfmsub213pd", 2, 0xAA, X86OpClass::Fused, false, false, true},
    {"vfmsub213sd", 2, 0xAB, X86OpClass::Fused, false, false, true},
    {"vfnmadd213pd", 2, 0xAC, X86OpClass::Fused, false, false, true},
    {"vfnmadd213sd", 2, 0xAD, X86OpClass::Fused, false, false, true},
    {"vfnmsub213pd", 2, 0xAE, X86OpClass::Fused, false, false, true},
    {"vfnmsub213sd", 2, 0xAF, X86OpClass::Fused, false, false, true},
    {"vfmadd231pd", 2, 0xB8, X86OpClass::Fused, false, false, true},
    {"vfmadd231sd", 2, 0xB9, X86OpClass::Fused, false, false, true},
    {"vfmsub231pd", 2, 0xBA, X86OpClass::Fused, false, false, true},
    {"vfmsub231sd", 2, 0xBB, X86OpClass::Fused, false, false, true},
    {"vfnmadd231pd", 2, 0xBC, X86OpClass::Fused, false, false, true},
    {"vfnmadd231sd", 2, 0xBD, X86OpClass::Fused, false, false, true},
    {"vfnmsub231pd", 2, 0xBE, X86OpClass::Fused, false, false, true},
    {"vfnmsub231sd", 2, 0xBF, X86OpClass::Fused, false, false, true},
    {"or", 0, 0x0B, X86OpClass::GpRegRm, false, false, true},
    {"xor", 0, 0x33, X86OpClass::GpRegRm, false, false, true},
    {"cmp", 0, 0x3B, X86OpClass::GpRegRm, false, false, true},
    {"test", 0, 0x85, X86OpClass::GpRegRm, false, false, true},
    {"mov", 0, 0x8B, X86OpClass::GpRegRm, false, false, true},
    {"mov", 0, 0x89, X86OpClass::GpRegRm, false, false, true},
    {"lea", 0, 0x8D, X86OpClass::GpRegRm, false, false, true},
    {"movzx", 1, 0xB7, X86OpClass::GpRegRm, false, false, true},
    {"test", 0, 0x85, X86OpClass::GpRegRm, false, false, false},
    {"add", 0, 0x81, X86OpClass::GpRmImm, false, false, true, 0, 4},
    {"and", 0, 0x81, X86OpClass::GpRmImm, false, false, true, 4, 4},
    {"sub", 0, 0x81, X86OpClass::GpRmImm, false, false, true, 5, 4},
    {"cmp", 0, 0x81, X86OpClass::GpRmImm, false, false, true, 7, 4},
    {"add", 0, 0x83, X86OpClass::GpRmImm, false, false, true, 0, 1},
    {"sub", 0, 0x83, X86OpClass::GpRmImm, false, false, true, 5, 1},
    {"shl", 0, 0xC1, X86OpClass::GpRmImm, false, false, true, 4, 1},
    {"shr", 0, 0xC1, X86OpClass::GpRmImm, false, false, true, 5, 1},
    {"mov", 0, 0xC7, X86OpClass::GpRmImm, false, false, true, 0, 4},
    {"dec", 0, 0xFF, X86OpClass::GpRm, false, false, true, 1},
    {"call", 0, 0xFF, X86OpClass::GpRm, false, false, false, 2},
    {"push", 0, 0x50, X86OpClass::GpPlusReg, false, false},
    {"pop", 0, 0x58, X86OpClass::GpPlusReg, false, false},
    {"mov", 0, 0xB8, X86OpClass::GpPlusReg, false, false, false, 0, 4},
    {"movabs", 0, 0xB8, X86OpClass::GpPlusReg, false, false, true, 0, 8},
    {"cmp", 0, 0x3D, X86OpClass::GpAccImm, false, false, false, 0, 4},
    {"or", 0, 0x83, X86OpClass::GpRspImm8, false, false, true, 1, 1},
    {"jmp", 0, 0xE9, X86OpClass::GpRel32, false, false},
    {"call", 0, 0xE8, X86OpClass::GpRel32, false, false},
    {"jae", 1, 0x83, X86OpClass::GpRel32, false, false},
    {"je", 1, 0x84, X86OpClass::GpRel32, false, false},
    {"jne", 1, 0x85, X86OpClass::GpRel32, false, false},
    {"ja", 1, 0x87, X86OpClass::GpRel32, false, false},
    {"jp", 1, 0x8A, X86OpClass::GpRel32, false, false},
    {"jnp", 1, 0x8B, X86OpClass::GpRel32, false, false},
    {"ret", 0, 0xC3, X86OpClass::GpBare, false, false},
};
static_assert(std::size(kX86Ops) == static_cast<std::size_t>(X86Op::Ret) + 1, "one entry per mnemonic");

[[nodiscard]] constexpr const X86OpInfo& op_info(X86Op op) noexcept { return kX86Ops[static_cast<std::size_t>(op)]; }

// The operand orders of the fused family.
enum class FusedOrder : std::uint8_t { Order132 = 0, Order213 = 1, Order231 = 2 };

// The fused instruction of operation `op` (0 fmadd, 1 fmsub, 2 fnmadd,
// 3 fnmsub) in an operand order, in its scalar (sd) or packed (pd) form.
[[nodiscard]] constexpr X86Op fused_op(unsigned op, FusedOrder order, bool scalar) noexcept {
    return static_cast<X86Op>(static_cast<unsigned>(X86Op::FmAdd132Pd) + 8 * static_cast<unsigned>(order) + 2 * op +
                              (scalar ? 1 : 0));
}
static_assert(
    [] {
        for (unsigned order = 0; order < 3; ++order)
            for (unsigned op = 0; op < 4; ++op)
                for (unsigned scalar = 0; scalar < 2; ++scalar)
                    if (op_info(fused_op(op, static_cast<FusedOrder>(order), scalar != 0)).opcode !=
                        0x98 + 0x10 * order + 2 * op + scalar)
                        return false;
        return true;
    }(),
    "the fused entries follow their opcodes");

// The mandatory prefix that picks an instruction's form: none, 66 (packed
// double, pd), F3, F2 (scalar double, sd). Its value is the VEX and EVEX pp
// field; the legacy encoder writes the prefix byte.
enum class Pp : std::uint8_t { None = 0, P66 = 1, F3 = 2, F2 = 3 };
[[nodiscard]] constexpr std::uint8_t pp_bits(Pp p) noexcept { return static_cast<std::uint8_t>(p); }
[[nodiscard]] constexpr std::uint8_t legacy_prefix(Pp p) noexcept {
    constexpr std::uint8_t kBytes[] = {0x00, 0x66, 0xF3, 0xF2};
    return kBytes[static_cast<std::size_t>(p)];
}

enum class Masking : std::uint8_t { Nil = 0, Merge = 1, Zero = 2 };

// The operand record of the EVEX encoder (and of the 128-bit VEX mask moves).
struct EvexOperands {
    std::uint32_t length = 512;
    Masking mask = Masking::Nil;
    std::uint8_t mask_reg = 0;
    std::uint8_t reg = 0;
    std::uint8_t vreg = 0;
    std::uint8_t rm = 0;
    std::uint8_t index = 0;
    std::uint8_t map = 1;  // 1 = 0F, 2 = 0F38, 3 = 0F3A
    bool w = true;
    Pp pp = Pp::P66;
};

// The shared code buffer (jit/assembler.hpp) with x86-64's byte-level
// names and its one patch format: a 4-byte pc-relative field (rel32) that
// the fix-up sets to label - field - 4 - tail, where `tail` counts the
// immediate bytes that follow the field (the processor measures from the
// end of the instruction).
class Assembler : public jit::Assembler {
public:
    void byte(std::uint8_t b) { append_u8(b); }
    void bytes(std::initializer_list<std::uint8_t> bs) { append_bytes(bs); }
    void u32(std::uint32_t v) { append_u32(v); }
    void u64(std::uint64_t v) { append_u64(v); }
    [[nodiscard]] std::uint8_t& at(std::size_t i) { return byte_at(i); }

    // Appends a zero rel32 field referring to `name`.
    void label_ref(const std::string& name, std::uint32_t tail = 0);
    // Pads with 0x90 (nop) to a multiple of `alignment`.
    void align(std::size_t alignment) { jit::Assembler::align(alignment, 0x90); }

    // Patches every pending reference; refuses an undefined label.
    [[nodiscard]] Status fix_up() { return apply_fixups(); }
};

// The encoders. `pp` is 0 (none), 1 (66), 2 (F3), 3 (F2); `map` 1 (0F),
// 2 (0F38), 3 (0F3A).
class Encoder {
public:
    explicit Encoder(Assembler& a) : a_(a) {}

    // ModRM (and SIB, displacement, RIP label field) for a reg field and an
    // operand; `n` is the EVEX compressed-displacement scale (0: none);
    // `tail` the immediate bytes that will follow.
    void modrm(std::uint8_t reg, const RmOperand& rm, std::uint32_t n = 0, std::uint32_t tail = 0);

    // Legacy: [prefix] REX.W 0F [38|3A] op ModRM [imm8].
    void legacy(std::uint8_t prefix, std::uint8_t map, std::uint8_t op, std::uint8_t reg, const RmOperand& rm,
                std::optional<std::uint8_t> imm = std::nullopt);
    // VEX: the two-byte form where it can express the operands, else three bytes.
    void vex(bool l256, std::uint8_t pp, std::uint8_t map, bool w, std::uint8_t op, std::uint8_t reg, std::uint8_t vvvv,
             const RmOperand& rm, std::optional<std::uint8_t> imm = std::nullopt);
    // EVEX from a record; `rm` overrides the record's rm/index for memory.
    void evex(const EvexOperands& e, std::uint8_t op, const RmOperand& rm, std::uint32_t n,
              std::optional<std::uint8_t> imm = std::nullopt);
    // The same three by mnemonic: map, opcode and VEX.W from the table.
    void legacy(Pp prefix, X86Op op, std::uint8_t reg, const RmOperand& rm,
                std::optional<std::uint8_t> imm = std::nullopt) {
        legacy(legacy_prefix(prefix), op_info(op).map, op_info(op).opcode, reg, rm, imm);
    }
    void vex(bool l256, Pp pp, X86Op op, std::uint8_t reg, std::uint8_t vvvv, const RmOperand& rm,
             std::optional<std::uint8_t> imm = std::nullopt) {
        vex(l256, pp_bits(pp), op_info(op).map, op_info(op).w, op_info(op).opcode, reg, vvvv, rm, imm);
    }
    void evex(EvexOperands e, X86Op op, const RmOperand& rm, std::uint32_t n,
              std::optional<std::uint8_t> imm = std::nullopt) {
        e.map = op_info(op).map;
        evex(e, op_info(op).opcode, rm, n, imm);
    }
    // Folds a load into register 0 at `load_at` into the instruction after
    // it (see X86Generator::fold_load): true when it folded, the code then
    // one instruction shorter.
    [[nodiscard]] bool fold_vex_load(std::size_t load_at);
    // Three-byte VEX from an EVEX record (128-bit mask-register moves).
    void vex_from_evex(const EvexOperands& e, std::uint8_t op, std::uint8_t modrm_byte);
    // kmovw r32, k: mask register k's bits into general register `reg`
    // (the three-byte VEX form).
    void kmovw_to_gp(std::uint8_t reg, std::uint8_t k) {
        vex_from_evex({.length = 128, .map = op_info(X86Op::MaskToGeneral).map, .w = false, .pp = Pp::None},
                      op_info(X86Op::MaskToGeneral).opcode,
                      static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (k & 7)));
    }

    // The general-register instructions by mnemonic, one encoder per
    // encoding class; a row of another class is refused, nothing appended.
    // reg-rm: op reg, r/m (the store row: r/m := reg).
    void gp(X86Op op, std::uint8_t reg, const RmOperand& rm);
    // rm-imm (reg the r/m register), plus-reg with its immediate, acc-imm
    // (reg rax) and rsp-imm8 (reg rsp); the row's width of the immediate.
    void gp_imm(X86Op op, std::uint8_t reg, std::uint64_t imm);
    // rm (a register or memory operand) and plus-reg without an immediate
    // (a register).
    void gp(X86Op op, const RmOperand& rm);
    // rel32: the field refers to `label`.
    void gp_rel32(X86Op op, const std::string& label);
    // bare: the opcode alone.
    void gp(X86Op op);
    // mov r64, imm: mov r32, imm32 (upper half cleared) when it fits 32
    // bits, else movabs.
    void mov_imm(std::uint8_t reg, std::uint64_t imm);
    void vzeroupper() { a_.bytes({0xC5, 0xF8, 0x77}); }

private:
    Assembler& a_;
};

}  // namespace corvesta::jit::amd
