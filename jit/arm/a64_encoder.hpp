// aarch64 instruction encoders of the expression JIT: memory accesses that
// pick the shortest form reaching a slot (a large index goes through the
// scratch register x9, which no encoder preserves), the frame save and
// restore, stack adjustment, calls of labels, the label encoders that the
// assembler calls when it resolves a reference, and the constant and
// function tables placed after the code.
//
// Memory operands are a base register and a slot index: 8 bytes per slot
// for d registers, 16 for q registers; pair operations use slots i, i + 1.
// A failed range check refuses on the assembler (the first refusal ends the
// compilation) before the checked word is appended.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "jit/assembler.hpp"

namespace corvesta::jit::arm {

// aarch64 general registers the generated code gives a role.
namespace xr {
inline constexpr std::uint8_t x0 = 0, x8 = 8, x9 = 9, x10 = 10, x15 = 15, x19 = 19, x20 = 20, x21 = 21, x22 = 22,
                              x23 = 23, x24 = 24, x29 = 29, x30 = 30, sp = 31;
}

// What a function-table entry holds for one callable function.
struct TableFunction {
    std::uint8_t kind = 0;  // 5 context function, 6 compiled sub-program, 7 absent, else plain
    std::uint64_t function = 0;
    std::uint64_t simd = 0;
    std::uint64_t environment = 0;
    bool has_scalar = true;  // kind 6: which entries the sub-program has
    bool has_simd = false;
};

void arm_emit_constant_table(Assembler& a, std::span<const std::uint64_t> constants);
void arm_emit_function_table(Assembler& a, const std::string& name, const TableFunction& f);
void arm_emit_call_label(Assembler& a, const std::string& label);
void arm_emit_str_d(Assembler& a, std::uint32_t t, std::uint32_t n, std::uint32_t index);
void arm_emit_str_q(Assembler& a, std::uint32_t t, std::uint32_t n, std::uint32_t index);
void arm_emit_ldr_d(Assembler& a, std::uint32_t t, std::uint32_t n, std::uint32_t index);
void arm_emit_ldr_q(Assembler& a, std::uint32_t t, std::uint32_t n, std::uint32_t index);
void arm_emit_ldr_x10(Assembler& a, std::uint32_t index);
void arm_emit_stp_d(Assembler& a, std::uint32_t t1, std::uint32_t t2, std::uint32_t n, std::uint32_t index);
void arm_emit_stp_q(Assembler& a, std::uint32_t t1, std::uint32_t t2, std::uint32_t n, std::uint32_t index);
void arm_emit_ldp_d(Assembler& a, std::uint32_t t1, std::uint32_t t2, std::uint32_t n, std::uint32_t index);
void arm_emit_ldp_q(Assembler& a, std::uint32_t t1, std::uint32_t t2, std::uint32_t n, std::uint32_t index);
void arm_emit_sub_sp(Assembler& a, std::uint32_t bytes);
void arm_emit_save_frame(Assembler& a);
void arm_emit_restore_frame(Assembler& a);
// Appends add x0, x0, #0 (a no-op) when the length is not a multiple of 8.
void arm_pad_code_to_8_bytes(Assembler& a);

// Label encoders (see jit/assembler.hpp).
LabelWord arm_fixup_b_eq(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_b_ne(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_b(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_bl(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_tbz(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_tbnz(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_adrp(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_adrp_x0(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_adrp_x23(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_ldr_x(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_ldr_d_x0(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_add_x0(std::int64_t x, std::uint32_t value);
LabelWord arm_fixup_ldr_x23(std::int64_t x, std::uint32_t value);

// The binary64 instructions the forms share, by mnemonic: one row holds the
// scalar encoding (d registers) and the two-lane one (.2d, or .16b for the
// bit operations, on q registers) with the register fields zero, Rd in bits
// 0-4, Rn in 5-9, Rm in 16-20. A form's table picks the column it emits, so
// the shared code names the instruction and never the lane count. Rows
// with no operand fields (fmov/movi of a constant) take Rd only.
//
//   mnemonic    scalar        two-lane
//   fneg        fneg d        fneg .2d
//   fabs        fabs d        fabs .2d
//   fsqrt       fsqrt d       fsqrt .2d
//   frinta      frinta d      frinta .2d   halves away from zero
//   frintm      frintm d      frintm .2d   toward -inf
//   frintp      frintp d      frintp .2d   toward +inf
//   frintz      frintz d      frintz .2d   toward zero
//   fadd, fsub, fmul, fdiv    d / .2d
//   fcmeq, fcmge, fcmgt       all ones where true, d / .2d
//   fcmeq #0, fcmlt #0        against zero, d / .2d
//   and, bic, orr, eor        .8b / .16b
//   mvn (not)                 .8b / .16b
//   bsl                       d = (d & n) | (~d & m), .8b / .16b
//   movi #0                   d / .2d
//   shl #63                   d / .2d
//   fmov #1.0, fmov #0.5      fmov d / fmov .2d
enum class FpOp : std::uint8_t {
    Fneg,
    Fabs,
    Fsqrt,
    Frinta,
    Frintm,
    Frintp,
    Frintz,
    Fadd,
    Fsub,
    Fmul,
    Fdiv,
    Fcmeq,
    Fcmge,
    Fcmgt,
    FcmeqZero,
    FcmltZero,
    And,
    Bic,
    Orr,
    Eor,
    Not,
    Bsl,
    MoviZero,
    Shl63,
    FmovOne,
    FmovHalf
};

struct FpOpInfo {
    std::string_view mnemonic;
    std::uint32_t scalar;
    std::uint32_t vector;
};

inline constexpr FpOpInfo kFpOps[] = {
    {"fneg", 0x1E614000u, 0x6EE0F800u},      {"fabs", 0x1E60C000u, 0x4EE0F800u},
    {"fsqrt", 0x1E61C000u, 0x6EE1F800u},     {"frinta", 0x1E664000u, 0x6E618800u},
    {"frintm", 0x1E654000u, 0x4E619800u},    {"frintp", 0x1E64C000u, 0x4EE18800u},
    {"frintz", 0x1E65C000u, 0x4EE19800u},    {"fadd", 0x1E602800u, 0x4E60D400u},
    {"fsub", 0x1E603800u, 0x4EE0D400u},      {"fmul", 0x1E600800u, 0x6E60DC00u},
    {"fdiv", 0x1E601800u, 0x6E60FC00u},      {"fcmeq", 0x5E60E400u, 0x4E60E400u},
    {"fcmge", 0x7E60E400u, 0x6E60E400u},     {"fcmgt", 0x7EE0E400u, 0x6EE0E400u},
    {"fcmeq #0", 0x5EE0D800u, 0x4EE0D800u},  {"fcmlt #0", 0x5EE0E800u, 0x4EE0E800u},
    {"and", 0x0E201C00u, 0x4E201C00u},       {"bic", 0x0E601C00u, 0x4E601C00u},
    {"orr", 0x0EA01C00u, 0x4EA01C00u},       {"eor", 0x2E201C00u, 0x6E201C00u},
    {"mvn", 0x2E205800u, 0x6E205800u},       {"bsl", 0x2E601C00u, 0x6E601C00u},
    {"movi #0", 0x2F00E400u, 0x6F00E400u},   {"shl #63", 0x5F7F5400u, 0x4F7F5400u},
    {"fmov #1.0", 0x1E6E1000u, 0x6F03F600u}, {"fmov #0.5", 0x1E6C1000u, 0x6F03F400u},
};
static_assert(std::size(kFpOps) == static_cast<std::size_t>(FpOp::FmovHalf) + 1, "one row per mnemonic");
// Rd is the operand's in every row, Rn in every row but the constants'
// (whose immediate shares its bits).
static_assert(
    [] {
        for (std::size_t k = 0; k < std::size(kFpOps); ++k) {
            const bool constant =
                k == static_cast<std::size_t>(FpOp::MoviZero) || k >= static_cast<std::size_t>(FpOp::FmovOne);
            const std::uint32_t fields = constant ? 0x1fu : 0x3ffu;
            if ((kFpOps[k].scalar & fields) != 0 || (kFpOps[k].vector & fields) != 0) return false;
        }
        return true;
    }(),
    "the register fields are left to the operands");

[[nodiscard]] constexpr const FpOpInfo& fp_info(FpOp op) noexcept { return kFpOps[static_cast<std::size_t>(op)]; }

// One data-processing word: an encoding with Rd, Rn and Rm filled in.
[[nodiscard]] constexpr std::uint32_t fp_word(std::uint32_t encoding, std::uint32_t d, std::uint32_t n,
                                              std::uint32_t m = 0) {
    return encoding | (m << 16) | (n << 5) | d;
}

// Single-word forms the generators share.
namespace a64 {
[[nodiscard]] constexpr std::uint32_t movz(std::uint32_t d, std::uint32_t imm, std::uint32_t shift16 = 0) {
    return 0xD2800000u | (shift16 << 21) | ((imm & 0xffff) << 5) | d;
}
[[nodiscard]] constexpr std::uint32_t movk(std::uint32_t d, std::uint32_t imm, std::uint32_t shift16) {
    return 0xF2800000u | (shift16 << 21) | ((imm & 0xffff) << 5) | d;
}
// mov Xd, Xm (orr Xd, xzr, Xm); not for sp.
[[nodiscard]] constexpr std::uint32_t mov_x(std::uint32_t d, std::uint32_t m) { return 0xAA0003E0u | (m << 16) | d; }
// add Xd, Xn, #imm12 (sp allowed).
[[nodiscard]] constexpr std::uint32_t add_imm(std::uint32_t d, std::uint32_t n, std::uint32_t imm) {
    return 0x91000000u | ((imm & 0xfff) << 10) | (n << 5) | d;
}
// cmp Xn, #0 (subs xzr, Xn, #0).
[[nodiscard]] constexpr std::uint32_t cmp_zero(std::uint32_t n) { return 0xF100001Fu | (n << 5); }
// ld1r {Vt.2d}, [Xn]: one word into both lanes.
[[nodiscard]] constexpr std::uint32_t ld1r_2d(std::uint32_t t, std::uint32_t n) { return 0x4D40CC00u | (n << 5) | t; }
inline constexpr std::uint32_t ret = 0xD65F03C0u;
inline constexpr std::uint32_t eor_x0 = 0xCA000000u;  // eor x0, x0, x0
}  // namespace a64

}  // namespace corvesta::jit::arm
