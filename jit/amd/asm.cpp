/*
 * Turns instruction operands into x86-64 machine code in the legacy, VEX, EVEX and
 * general-register forms, appending the bytes to the assembler behind `a_`. An encoder tests its
 * operands first and refuses those it cannot express before emitting a byte, then writes prefix,
 * opcode, addressing bytes and immediate in that order. The forms with an r/m operand mostly share
 * `modrm`, which needs to know how many immediate bytes follow, because RIP-relative fields count
 * from the instruction's end. One peephole works backwards instead, rewriting bytes already in the
 * buffer to merge a load into the instruction after it.
 */
#include "jit/amd/asm.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvesta::jit::amd {

namespace {

// Register numbers keep their low three bits in ModRM, SIB or the opcode; bit 3 travels in a
// prefix, and for EVEX bit 4 does too.
std::uint8_t bit3(std::uint8_t r) { return (r >> 3) & 1; }
std::uint8_t bit4(std::uint8_t r) { return (r >> 4) & 1; }
bool fits8(std::int64_t v) { return v >= -128 && v <= 127; }

// The B and X bits an operand needs (bit 3 of the rm register or base, bit 3
// of the index).
std::uint8_t b_bit(const RmOperand& rm) {
    if (rm.is_reg) return bit3(rm.reg);
    // A RIP operand has no base register, so its base field is not consulted.
    return rm.mem.kind == MemOperand::Kind::Rip ? 0 : bit3(rm.mem.base);
}
std::uint8_t x_bit(const RmOperand& rm) {
    return !rm.is_reg && rm.mem.kind == MemOperand::Kind::BaseIndex ? bit3(rm.mem.index) : 0;
}

}  // namespace

namespace {

// The rel32 patch format: x is the label's offset minus the field's.
LabelWord rel32(std::int64_t x, std::uint32_t tail) {
    // The processor adds rel32 to the address after the whole instruction, which lies 4 bytes of
    // field plus `tail` immediate bytes past the field's start. A label 20 bytes after the field
    // with a one-byte immediate gives 20 - 4 - 1 = 15.
    const std::int64_t value = x - 4 - static_cast<std::int64_t>(tail);
    if (value < INT32_MIN || value > INT32_MAX) return LabelWord::refused("a rel32 label reference is out of reach");
    return LabelWord::ok(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
}

}  // namespace

void Assembler::label_ref(const std::string& name, std::uint32_t tail) { emit_relative_label_ref(name, tail, &rel32); }

// Writes ModRM and whatever SIB byte and displacement the operand needs. `n` is the EVEX disp8
// scale, 0 for the other encodings; `tail` is the count of immediate bytes the caller emits
// afterwards and matters only to RIP operands.
void Encoder::modrm(std::uint8_t reg, const RmOperand& rm, std::uint32_t n, std::uint32_t tail) {
    const std::uint8_t r = static_cast<std::uint8_t>((reg & 7) << 3);
    if (rm.is_reg) {
        a_.byte(static_cast<std::uint8_t>(0xC0 | r | (rm.reg & 7)));
        return;
    }
    const MemOperand& m = rm.mem;
    if (m.kind == MemOperand::Kind::Rip) {
        // mod 00 with rm 5 means RIP plus disp32 in 64-bit mode, so the label field follows
        // directly.
        a_.byte(static_cast<std::uint8_t>(0x05 | r));
        a_.label_ref(m.label, tail);
        return;
    }
    // The displacement: compressed by n for EVEX, else disp8 where it fits.
    std::int64_t d = m.disp;
    bool short_disp = fits8(d);
    // EVEX multiplies a disp8 by n, so only multiples of n can be shortened. With n = 64, a
    // displacement of 128 is stored as 2, while 100 needs the full disp32 although it would fit a
    // plain byte.
    if (n > 0) {
        short_disp = d % n == 0 && fits8(d / n);
        if (short_disp) d /= n;
    }
    if (m.kind == MemOperand::Kind::BaseIndex) {
        // With mod 00, a SIB base of 5 means "no base, disp32", so rbp and r13 must carry a
        // displacement even when it is zero.
        const bool none = m.disp == 0 && (m.base & 7) != 5;
        const std::uint8_t mod = none ? 0x00 : short_disp ? 0x40 : 0x80;
        a_.byte(static_cast<std::uint8_t>(mod | r | 4));
        // The top bits 11 select scale 8: the address is base + 8 * index + disp.
        a_.byte(static_cast<std::uint8_t>(0xC0 | ((m.index & 7) << 3) | (m.base & 7)));
        if (none) return;
    } else {
        // A plain base gets a displacement even when it is zero, which spares rbp and r13 a
        // special case: mod 00 with rm 5 would be read as RIP-relative.
        a_.byte(static_cast<std::uint8_t>((short_disp ? 0x40 : 0x80) | r | (m.base & 7)));
        // rm 4 announces a SIB byte, so rsp and r12 as base need one; 0x24 says no index, base 4.
        if ((m.base & 7) == 4) a_.byte(0x24);
    }
    if (short_disp) a_.byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(d)));
    else a_.u32(static_cast<std::uint32_t>(m.disp));
}

namespace {
bool bad_index(const RmOperand& rm) {
    // Index 4 without the X bit encodes "no index", so rsp would silently vanish from the address.
    // r12 shares the low bits but sets X and stays usable.
    return !rm.is_reg && rm.mem.kind == MemOperand::Kind::BaseIndex && rm.mem.index == gp::rsp;
}
}  // namespace

void Encoder::legacy(std::uint8_t prefix, std::uint8_t map, std::uint8_t op, std::uint8_t reg, const RmOperand& rm,
                     std::optional<std::uint8_t> imm) {
    if (bad_index(rm)) return a_.refuse("RSP cannot be used as a SIB index");
    // The mandatory prefix has to precede REX, since a REX that is not directly before the opcode
    // is ignored.
    if (prefix != 0) a_.byte(prefix);
    // 0x48 sets REX.W unconditionally, so instructions encoded here have 64-bit operand size where
    // W matters.
    a_.byte(static_cast<std::uint8_t>(0x48 | (bit3(reg) << 2) | (x_bit(rm) << 1) | b_bit(rm)));
    a_.byte(0x0F);
    if (map == 2) a_.byte(0x38);
    if (map == 3) a_.byte(0x3A);
    a_.byte(op);
    modrm(reg, rm, 0, imm ? 1 : 0);
    if (imm) a_.byte(*imm);
}

void Encoder::vex(bool l256, std::uint8_t pp, std::uint8_t map, bool w, std::uint8_t op, std::uint8_t reg,
                  std::uint8_t vvvv, const RmOperand& rm, std::optional<std::uint8_t> imm) {
    if (bad_index(rm)) return a_.refuse("RSP cannot be used as a SIB index");
    const std::uint8_t R = bit3(reg), X = x_bit(rm), B = b_bit(rm);
    // VEX stores vvvv inverted, so an unused operand passed as 0 becomes the required 1111. For
    // registers 1, 2 and 3 with l256 and pp 1, the tail is 0x6D and the short prefix C5 ED.
    const std::uint8_t tail = static_cast<std::uint8_t>(((~vvvv & 15) << 3) | (l256 ? 4 : 0) | pp);
    // The two-byte form has room for R only and implies map 0F and W = 0; anything else takes the
    // three-byte form.
    if (map == 1 && !w && X == 0 && B == 0) {
        a_.bytes({0xC5, static_cast<std::uint8_t>(((R ^ 1) << 7) | tail)});
    } else {
        a_.bytes({0xC4, static_cast<std::uint8_t>(((R ^ 1) << 7) | ((X ^ 1) << 6) | ((B ^ 1) << 5) | map),
                  static_cast<std::uint8_t>((w ? 0x80 : 0) | tail)});
    }
    a_.byte(op);
    modrm(reg, rm, 0, imm ? 1 : 0);
    if (imm) a_.byte(*imm);
}

void Encoder::evex(const EvexOperands& e, std::uint8_t op, const RmOperand& rm, std::uint32_t n,
                   std::optional<std::uint8_t> imm) {
    const std::uint8_t rm_reg = rm.is_reg ? rm.reg : 0;
    if (e.reg >= 32 || e.vreg >= 32 || rm_reg >= 32)
        return a_.refuse("assertion failed: reg < 32 && vreg < 32 && rm < 32");
    const std::uint8_t index = !rm.is_reg && rm.mem.kind == MemOperand::Kind::BaseIndex ? rm.mem.index : 0;
    if (index != 0 && rm_reg >= 16) return a_.refuse("assertion failed: self.index == 0 || self.rm < 16");
    if (bad_index(rm)) return a_.refuse("RSP cannot be used as a SIB index");
    const std::uint8_t B = b_bit(rm);
    // A register operand has no index, so EVEX reuses X for bit 4 of its number. Register 17 sets
    // X, leaves B clear and puts 1 in rm; a memory operand contributes only its index bit here.
    const std::uint8_t Xr = static_cast<std::uint8_t>(bit4(rm_reg) | bit3(index));
    const std::uint8_t p0 = static_cast<std::uint8_t>(((bit3(e.reg) ^ 1) << 7) | ((Xr ^ 1) << 6) | ((B ^ 1) << 5) |
                                                      ((bit4(e.reg) ^ 1) << 4) | e.map);
    const std::uint8_t p1 = static_cast<std::uint8_t>((e.w ? 0x80 : 0) | ((~e.vreg & 15) << 3) | 0x04 | pp_bits(e.pp));
    const std::uint8_t ll = e.length == 512 ? 2 : e.length == 256 ? 1 : 0;
    const std::uint8_t z = e.mask == Masking::Zero ? 1 : 0;
    // aaa = 0 selects no masking, so an unmasked instruction must not pass on `mask_reg`.
    const std::uint8_t aaa = e.mask == Masking::Nil ? 0 : (e.mask_reg & 7);
    const std::uint8_t p2 = static_cast<std::uint8_t>((z << 7) | (ll << 5) | ((bit4(e.vreg) ^ 1) << 3) | aaa);
    a_.bytes({0x62, p0, p1, p2, op});
    modrm(e.reg, rm, n, imm ? 1 : 0);
    if (imm) a_.byte(*imm);
}

// The two-byte VEX escape: no X, B or W, map 0F.
constexpr std::uint8_t kVex2 = 0xC5;

// Merges the load at offset `a` with the four-byte instruction ending the buffer, turning the
// register source into the load's memory operand. On false the buffer is unchanged. On true the
// loaded value no longer lands in register 0, which matters to later readers of it.
bool Encoder::fold_vex_load(std::size_t a) {
    const std::size_t length = a_.size();
    if (length < a + 8) return false;  // a load and a register instruction, four bytes at least each
    const std::size_t p = length - 4;
    // The load: two-byte VEX (so no r8-r15 base or index), vmovsd or
    // vmovupd, writing register 0: reg field 0 with R clear (the byte after
    // the escape holds R inverted in its top bit).
    const std::uint8_t load_prefix = a_.at(a + 1), modrm = a_.at(a + 3), mod = modrm >> 6, rm = modrm & 7;
    if (a_.at(a) != kVex2 || a_.at(a + 2) != op_info(X86Op::Load).opcode || (load_prefix & 0x80) == 0 ||
        (modrm & 0x38) != 0 || mod == 3)
        return false;
    // Escape, prefix, opcode and ModRM make four bytes; SIB and displacement come on top. A base
    // of rbx with a disp8 (mod 1, rm 3) gives 5.
    std::size_t load_length = 4;
    if (rm == 4) load_length += 1 + ((mod == 0 && (a_.at(a + 4) & 7) == 5) ? 4 : 0);
    if (mod == 0 && rm == 5) load_length += 4;
    if (mod == 1) load_length += 1;
    if (mod == 2) load_length += 4;
    // Adjacent: the load ends where the last instruction begins, so nothing
    // between them is cut away.
    if (a + load_length != p) return false;
    // The last instruction: two-byte VEX, an arithmetic or logic operation
    // (no move: vmovapd would demand an aligned operand) of the load's
    // length and prefix (L and pp, so it reads exactly the bytes the load
    // read), whose last source is register 0 (mod 3, rm 0).
    const std::uint8_t op_prefix = a_.at(p + 1), opcode = a_.at(p + 2), op_modrm = a_.at(length - 1);
    const bool computes = std::any_of(std::begin(kX86Ops), std::end(kX86Ops), [&](const X86OpInfo& i) {
        return i.map == 1 && i.opcode == opcode &&
               (i.op_class == X86OpClass::Arithmetic || i.op_class == X86OpClass::Logic);
    });
    if (a_.at(p) != kVex2 || !computes || (op_prefix & 0x07) != (load_prefix & 0x07) || (op_modrm & 0xC7) != 0xC0)
        return false;
    // The operation's prefix brings its own R and vvvv, hence its destination and first source.
    // The address bytes stay where they are, so a RIP displacement still counts from the same end.
    a_.at(a + 1) = op_prefix;
    a_.at(a + 2) = opcode;
    // The load's reg field is 0, so an OR is enough to insert the destination: 0x43 with 0x08
    // becomes 0x4B.
    a_.at(a + 3) = static_cast<std::uint8_t>(modrm | (op_modrm & 0x38));
    a_.truncate(p);
    return true;
}

// Emits the three-byte VEX form with L clear, whatever `e.length` holds, and stops after the ModRM
// byte. VEX has no mask field, so masked operands are refused; register numbers must be below 16,
// as bit 4 is dropped.
void Encoder::vex_from_evex(const EvexOperands& e, std::uint8_t op, std::uint8_t modrm_byte) {
    if (e.mask != Masking::Nil) return a_.refuse("assertion failed: matches!(self.mask, Masking::Nil)");
    a_.bytes({0xC4,
              static_cast<std::uint8_t>(((bit3(e.reg) ^ 1) << 7) | ((bit3(e.index) ^ 1) << 6) |
                                        ((bit3(e.rm) ^ 1) << 5) | e.map),
              static_cast<std::uint8_t>((e.w ? 0x80 : 0) | ((~e.vreg & 15) << 3) | pp_bits(e.pp)), op, modrm_byte});
}

namespace {

// The REX prefix of a general-register instruction: W from the row, R, X
// and B from the operands; none where all four are clear.
void rex(Assembler& a, bool w, std::uint8_t r, std::uint8_t x, std::uint8_t b) {
    if (w || r != 0 || x != 0 || b != 0) a.byte(static_cast<std::uint8_t>((w ? 0x48 : 0x40) | (r << 2) | (x << 1) | b));
}

// Writes the low `bytes` bytes of the value without a range check; a width of 0 emits nothing.
void immediate(Assembler& a, std::uint8_t bytes, std::uint64_t imm) {
    if (bytes == 1) a.byte(static_cast<std::uint8_t>(imm));
    if (bytes == 4) a.u32(static_cast<std::uint32_t>(imm));
    if (bytes == 8) a.u64(imm);
}

void opcode(Assembler& a, const X86OpInfo& i) {
    if (i.map == 1) a.byte(0x0F);
    a.byte(i.opcode);
}

}  // namespace

void Encoder::gp(X86Op op, std::uint8_t reg, const RmOperand& rm) {
    const X86OpInfo& i = op_info(op);
    if (i.op_class != X86OpClass::GpRegRm)
        return a_.refuse(fmt::format("{} takes no register and r/m operand", i.mnemonic));
    if (bad_index(rm)) return a_.refuse("RSP cannot be used as a SIB index");
    rex(a_, i.w, bit3(reg), x_bit(rm), b_bit(rm));
    opcode(a_, i);
    modrm(reg, rm);
}

void Encoder::gp_imm(X86Op op, std::uint8_t reg, std::uint64_t imm) {
    const X86OpInfo& i = op_info(op);
    switch (i.op_class) {
        case X86OpClass::GpRmImm:
            rex(a_, i.w, 0, 0, bit3(reg));
            opcode(a_, i);
            // The reg field holds the row's opcode extension, not a register; the operand itself
            // sits in rm.
            modrm(i.ext, reg, 0, i.imm);
            return immediate(a_, i.imm, imm);
        case X86OpClass::GpPlusReg:
            // Rows without an immediate belong to the single-operand overload of `gp`.
            if (i.imm == 0) break;
            rex(a_, i.w, 0, 0, bit3(reg));
            a_.byte(static_cast<std::uint8_t>(i.opcode + (reg & 7)));
            return immediate(a_, i.imm, imm);
        case X86OpClass::GpAccImm:
            // This form has no ModRM byte to name a register: the accumulator is implied by the
            // opcode.
            if (reg != gp::rax) break;
            opcode(a_, i);
            return immediate(a_, i.imm, imm);
        case X86OpClass::GpRspImm8:
            if (reg != gp::rsp) break;
            rex(a_, i.w, 0, 0, 0);
            opcode(a_, i);
            // mod 00 with the SIB byte of a bare rsp base: no displacement
            a_.bytes({static_cast<std::uint8_t>((i.ext << 3) | 4), 0x24});
            return immediate(a_, i.imm, imm);
        default: break;
    }
    a_.refuse(fmt::format("{} takes no such register and immediate", i.mnemonic));
}

void Encoder::gp(X86Op op, const RmOperand& rm) {
    const X86OpInfo& i = op_info(op);
    if (i.op_class == X86OpClass::GpRm) {
        if (bad_index(rm)) return a_.refuse("RSP cannot be used as a SIB index");
        rex(a_, i.w, 0, x_bit(rm), b_bit(rm));
        opcode(a_, i);
        return modrm(i.ext, rm);
    }
    // The register goes into the opcode's low three bits, so memory operands cannot use this form.
    if (i.op_class == X86OpClass::GpPlusReg && i.imm == 0 && rm.is_reg) {
        rex(a_, i.w, 0, 0, bit3(rm.reg));
        return a_.byte(static_cast<std::uint8_t>(i.opcode + (rm.reg & 7)));
    }
    a_.refuse(fmt::format("{} takes no such single operand", i.mnemonic));
}

void Encoder::gp_rel32(X86Op op, const std::string& label) {
    const X86OpInfo& i = op_info(op);
    if (i.op_class != X86OpClass::GpRel32) return a_.refuse(fmt::format("{} takes no rel32 label", i.mnemonic));
    opcode(a_, i);
    // The field ends the instruction, so no tail is passed.
    a_.label_ref(label);
}

void Encoder::gp(X86Op op) {
    const X86OpInfo& i = op_info(op);
    if (i.op_class != X86OpClass::GpBare) return a_.refuse(fmt::format("{} takes operands", i.mnemonic));
    opcode(a_, i);
}

void Encoder::mov_imm(std::uint8_t reg, std::uint64_t imm) {
    // Writing a 32-bit register clears its upper half, so values below 2^32 can take the shorter
    // form. 0xFFFFFFFF does; 0x100000000 and sign-extended negatives need all 64 bits.
    gp_imm((imm >> 32) == 0 ? X86Op::MovImm32 : X86Op::MovImm64, reg, imm);
}

}  // namespace corvesta::jit::amd
