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
#include <span>
#include <string>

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
