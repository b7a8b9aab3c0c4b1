// riscv64 (RV64G: RV64I with M and D, no compressed instructions) encoders
// of the expression JIT: instruction words with their fields, floating-point
// loads and stores that reach any byte offset (offsets outside the 12-bit
// immediate are built in the scratch register t0), stack adjustment, the
// label encoders the assembler calls when it resolves a reference, and the
// constant and function tables placed after the code.
//
// Tables hold 8-byte values: they start on an 8-byte boundary (the code is
// padded with a nop first), so the loads that read them are aligned, as real
// hardware wants (misaligned loads trap or are emulated slowly; qemu hides
// that).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "jit/assembler.hpp"

namespace corvesta::jit::riscv64 {

namespace xr {
inline constexpr std::uint8_t zero = 0, ra = 1, sp = 2, t0 = 5, t1 = 6, t2 = 7, s0 = 8, s1 = 9, a0 = 10, a1 = 11,
                              a2 = 12, a3 = 13, s2 = 18, s3 = 19, s4 = 20, s5 = 21, t3 = 28, t6 = 31;
}

// Rounding modes of the floating-point instructions.
enum class Rounding : std::uint8_t { Rne = 0, Rtz = 1, Rdn = 2, Rup = 3, Rmm = 4, Dyn = 7 };

// What a function-table entry holds for one callable function.
struct TableFunction {
    std::uint8_t kind = 0;  // 5 context function, 6 compiled sub-program, 7 absent, else plain
    std::uint64_t function = 0;
    std::uint64_t environment = 0;
    bool has_scalar = true;  // kind 6
};

namespace rv {
[[nodiscard]] constexpr std::uint32_t r_type(std::uint32_t op, std::uint32_t f3, std::uint32_t f7, std::uint32_t rd,
                                             std::uint32_t rs1, std::uint32_t rs2) {
    return (f7 << 25) | (rs2 << 20) | (rs1 << 15) | (f3 << 12) | (rd << 7) | op;
}
[[nodiscard]] constexpr std::uint32_t i_type(std::uint32_t op, std::uint32_t f3, std::uint32_t rd, std::uint32_t rs1,
                                             std::int32_t imm) {
    return (static_cast<std::uint32_t>(imm & 0xfff) << 20) | (rs1 << 15) | (f3 << 12) | (rd << 7) | op;
}
[[nodiscard]] constexpr std::uint32_t s_type(std::uint32_t op, std::uint32_t f3, std::uint32_t rs1, std::uint32_t rs2,
                                             std::int32_t imm) {
    const auto u = static_cast<std::uint32_t>(imm & 0xfff);
    return ((u >> 5) << 25) | (rs2 << 20) | (rs1 << 15) | (f3 << 12) | ((u & 0x1f) << 7) | op;
}
[[nodiscard]] constexpr std::uint32_t b_type(std::uint32_t f3, std::uint32_t rs1, std::uint32_t rs2, std::int32_t d) {
    const auto u = static_cast<std::uint32_t>(d);
    return (((u >> 12) & 1) << 31) | (((u >> 5) & 0x3f) << 25) | (rs2 << 20) | (rs1 << 15) | (f3 << 12) |
           (((u >> 1) & 0xf) << 8) | (((u >> 11) & 1) << 7) | 0x63;
}
[[nodiscard]] constexpr std::uint32_t addi(std::uint32_t rd, std::uint32_t rs1, std::int32_t imm) {
    return i_type(0x13, 0, rd, rs1, imm);
}
[[nodiscard]] constexpr std::uint32_t add(std::uint32_t rd, std::uint32_t a, std::uint32_t b) {
    return r_type(0x33, 0, 0, rd, a, b);
}
[[nodiscard]] constexpr std::uint32_t lui(std::uint32_t rd, std::uint32_t hi20) {
    return (hi20 << 12) | (rd << 7) | 0x37;
}
[[nodiscard]] constexpr std::uint32_t ld(std::uint32_t rd, std::uint32_t rs1, std::int32_t imm) {
    return i_type(0x03, 3, rd, rs1, imm);
}
[[nodiscard]] constexpr std::uint32_t sd(std::uint32_t rs2, std::uint32_t rs1, std::int32_t imm) {
    return s_type(0x23, 3, rs1, rs2, imm);
}
[[nodiscard]] constexpr std::uint32_t fld(std::uint32_t rd, std::uint32_t rs1, std::int32_t imm) {
    return i_type(0x07, 3, rd, rs1, imm);
}
[[nodiscard]] constexpr std::uint32_t fsd(std::uint32_t rs2, std::uint32_t rs1, std::int32_t imm) {
    return s_type(0x27, 3, rs1, rs2, imm);
}
// Double-precision operation (opcode OP-FP) with funct7 and funct3 (or rm).
[[nodiscard]] constexpr std::uint32_t fp(std::uint32_t f7, std::uint32_t f3, std::uint32_t rd, std::uint32_t rs1,
                                         std::uint32_t rs2) {
    return r_type(0x53, f3, f7, rd, rs1, rs2);
}
// fmadd.d (0x43), fmsub.d (0x47), fnmsub.d (0x4B), fnmadd.d (0x4F), dynamic rounding.
[[nodiscard]] constexpr std::uint32_t fused(std::uint32_t op, std::uint32_t rd, std::uint32_t rs1, std::uint32_t rs2,
                                            std::uint32_t rs3) {
    return (rs3 << 27) | (1u << 25) | (rs2 << 20) | (rs1 << 15) | (7u << 12) | (rd << 7) | op;
}
// fmv.d.x fd, rs: the bits of an x register into an f register.
[[nodiscard]] constexpr std::uint32_t fmv_d_x(std::uint32_t f, std::uint32_t rs) { return fp(0x79, 0, f, rs, 0); }
// xor rd, a, b.
[[nodiscard]] constexpr std::uint32_t xor_(std::uint32_t rd, std::uint32_t a, std::uint32_t b) {
    return r_type(0x33, 4, 0, rd, a, b);
}
// fsgnj.d d, a, b (fmv.d d, a where b is a).
[[nodiscard]] constexpr std::uint32_t fsgnj(std::uint32_t d, std::uint32_t a, std::uint32_t b) {
    return fp(0x11, 0, d, a, b);
}
// fmv.x.d rd, f: the bits of an f register into an x register.
[[nodiscard]] constexpr std::uint32_t fmv_x_d(std::uint32_t rd, std::uint32_t f) { return fp(0x71, 0, rd, f, 0); }
// Register-register integer operation of funct3 (funct7 0): 4 xor, 6 or, 7 and.
[[nodiscard]] constexpr std::uint32_t alu(std::uint32_t f3, std::uint32_t rd, std::uint32_t a, std::uint32_t b) {
    return r_type(0x33, f3, 0, rd, a, b);
}
// sub rd, a, b.
[[nodiscard]] constexpr std::uint32_t sub(std::uint32_t rd, std::uint32_t a, std::uint32_t b) {
    return r_type(0x33, 0, 0x20, rd, a, b);
}
// not rd, rs (xori rd, rs, -1).
[[nodiscard]] constexpr std::uint32_t not_(std::uint32_t rd, std::uint32_t rs) { return i_type(0x13, 4, rd, rs, -1); }
// jal zero, d: a jump by d bytes.
[[nodiscard]] constexpr std::uint32_t jal_zero(std::int32_t d) {
    const auto u = static_cast<std::uint32_t>(d);
    return (((u >> 20) & 1) << 31) | (((u >> 1) & 0x3ff) << 21) | (((u >> 11) & 1) << 20) | (((u >> 12) & 0xff) << 12) |
           0x6F;
}
// The funct3, rs1 and rs2 fields of a conditional branch, as
// riscv_fixup_branch takes them.
[[nodiscard]] constexpr std::uint32_t branch_fields(std::uint32_t f3, std::uint32_t rs1, std::uint32_t rs2) {
    return f3 | (rs1 << 15) | (rs2 << 20);
}
inline constexpr std::uint32_t nop = addi(0, 0, 0);
inline constexpr std::uint32_t ret = i_type(0x67, 0, 0, xr::ra, 0);
}  // namespace rv

// rd := x (a signed 32-bit value): addi from zero when it fits 12 bits, else
// lui of the rounded upper part and addi of the low 12 bits.
void riscv_emit_li(Assembler& a, std::uint32_t rd, std::int32_t x);
void riscv_emit_fld(Assembler& a, std::uint32_t rd, std::uint32_t base, std::uint32_t offset);
void riscv_emit_fsd(Assembler& a, std::uint32_t rs2, std::uint32_t base, std::uint32_t offset);
// Two consecutive words: the first register at `offset`, the second at
// offset + 8 (physical f register numbers, as the generator maps them);
// from offset 2040 on (unsigned, so negative offsets too) through t0 with
// both accesses at 0(t0) and 8(t0).
void riscv_emit_fld_pair(Assembler& a, std::uint32_t first, std::uint32_t second, std::uint32_t base,
                         std::uint32_t offset);
void riscv_emit_fsd_pair(Assembler& a, std::uint32_t first, std::uint32_t second, std::uint32_t base,
                         std::uint32_t offset);
// f(r) and f(r + 1) to frame slots k and k + 1 (base s5).
void riscv_emit_fsd_pair_frame(Assembler& a, std::uint32_t r, std::uint8_t k);
// f(r) and f(r + 1) from slots k and k + 1 of a memory kind: 0 the frame
// block (s5), 1 the memory block (s1), 2 the parameters (s4).
void riscv_emit_fld_pair_kind(Assembler& a, std::uint32_t r, std::uint32_t kind, std::uint32_t k);
void riscv_emit_sub_sp(Assembler& a, std::uint32_t bytes);
// Pads with a nop to an 8-byte boundary, then the constants' labels and values.
void riscv_emit_constant_table(Assembler& a, std::span<const std::uint64_t> constants);
void riscv_emit_function_entry(Assembler& a, const std::string& name, const TableFunction& f);

// Label encoders (see jit/assembler.hpp); `value` is the destination
// register of the second word of an auipc pair, or for riscv_fixup_branch the
// funct3 | rs1 << 15 | rs2 << 20 fields of a conditional branch.
LabelWord riscv_fixup_auipc(std::int64_t x, std::uint32_t value);
LabelWord riscv_fixup_ld(std::int64_t x, std::uint32_t rd);
LabelWord riscv_fixup_fld(std::int64_t x, std::uint32_t rd);
LabelWord riscv_fixup_jalr(std::int64_t x, std::uint32_t rd);
LabelWord riscv_fixup_beqz_s2(std::int64_t x, std::uint32_t value);
LabelWord riscv_fixup_bnez_t2(std::int64_t x, std::uint32_t value);
LabelWord riscv_fixup_branch(std::int64_t x, std::uint32_t fields);

}  // namespace corvesta::jit::riscv64
