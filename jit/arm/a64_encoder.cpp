/*
 * Writes AArch64 machine words into an Assembler: loads and stores of any slot index, data tables,
 * the frame entry and exit, and the fixups that turn a label's position into a branch, adrp or
 * offset word. Emitters append at once, whereas a fixup returns a LabelWord that is refused when
 * its checked range, alignment or register fails. Slot indices count registers' widths, not bytes,
 * and large ones are built in x9, so x9 holds nothing across these emitters. The frame save comes
 * before the stack drop, because the restore finds the stack again through x29.
 */
#include "jit/arm/a64_encoder.hpp"

#include <cstdlib>

namespace corvesta::jit::arm {

namespace {

constexpr const char* kRegisterCheck = "assertion failed: x < 32";

// x9 := index (movz, and movk of bits 16 to 31 above 0xffff).
void index_to_x9(Assembler& a, std::uint32_t index) {
    a.append_u32(a64::movz(xr::x9, index & 0xffff));
    if (index > 0xffff) a.append_u32(a64::movk(xr::x9, index >> 16, 1));
}

// A single load or store: `imm_op` the unsigned-offset form, `reg_op` the
// register-offset form with the shift of the slot size.
void single(Assembler& a, std::uint32_t imm_op, std::uint32_t reg_op, std::uint32_t t, std::uint32_t n,
            std::uint32_t index) {
    // A refused register appends nothing.
    if (t >= 32) return a.refuse(kRegisterCheck);
    // The unsigned offset field has 12 bits and is scaled by the slot size, so index 4095 is the
    // last that fits one instruction.
    if (index < 4096) return a.append_u32(imm_op | (index << 10) | (n << 5) | t);
    // The base n must not be x9 here, as the index overwrites it before the access.
    index_to_x9(a, index);
    a.append_u32(reg_op | (xr::x9 << 16) | (n << 5) | t);
}

struct PairForm {
    std::uint32_t pair;    // stp/ldp, signed offset form
    std::uint32_t imm;     // str/ldr, unsigned offset form
    std::uint32_t shift;   // log2 of the slot size
};
constexpr PairForm kStpD{0x6D000000u, 0xFD000000u, 3};
constexpr PairForm kLdpD{0x6D400000u, 0xFD400000u, 3};
constexpr PairForm kStpQ{0xAD000000u, 0x3D800000u, 4};
constexpr PairForm kLdpQ{0xAD400000u, 0x3DC00000u, 4};

// Stores or loads slots index and index + 1 through the shortest sequence that reaches them. The
// index must be even, and n must not be x9 from index 65536 down to 4096 or above, where x9 is
// loaded before n is read.
void pair(Assembler& a, const PairForm& f, std::uint32_t t1, std::uint32_t t2, std::uint32_t n, std::uint32_t index) {
    if (t1 >= 32 || t2 >= 32) return a.refuse(kRegisterCheck);
    if ((index & 1) != 0) return a.refuse("assertion failed: idx & 1 == 0");
    const auto on = [&](std::uint32_t base, std::uint32_t imm7) {
        a.append_u32(f.pair | ((imm7 & 0x7f) << 15) | (t2 << 10) | (base << 5) | t1);
    };
    const auto add_shifted = [&](std::uint32_t shift) {  // add x9, Xn, x9, lsl #shift
        a.append_u32(0x8B000000u | (xr::x9 << 16) | (shift << 10) | (n << 5) | xr::x9);
    };
    // The pair offset is a signed 7-bit slot count, so 63 is its largest positive value.
    if (index < 64) return on(n, index);
    // Below 256 the byte offset fits the 12-bit immediate of add even for q slots: 254 * 16 =
    // 4064.
    if (index < 256) {
        a.append_u32(a64::add_imm(xr::x9, n, index << f.shift));
        return on(xr::x9, 0);
    }
    // Two single accesses need no address register; an even index below 4096 keeps index + 1
    // within 4095.
    if (index < 4096) {
        a.append_u32(f.imm | (index << 10) | (n << 5) | t1);
        a.append_u32(f.imm | ((index + 1) << 10) | (n << 5) | t2);
        return;
    }
    if (index <= 0xffff) {
        a.append_u32(a64::movz(xr::x9, index));
        add_shifted(f.shift);
    } else if (index <= 0x1ffff) {
        // Halving an even index loses nothing and saves the movk. Index 70000 of d slots becomes
        // 35000 shifted by 4, which is 560000 bytes, the same as 70000 * 8.
        a.append_u32(a64::movz(xr::x9, index / 2));
        add_shifted(f.shift + 1);
    } else {
        index_to_x9(a, index);
        add_shifted(f.shift);
    }
    on(xr::x9, 0);
}

// stp/ldp of general registers at sp + 8*imm.
constexpr std::uint32_t stp_x(std::uint32_t t1, std::uint32_t t2, std::uint32_t imm_bytes) {
    // The offset field is not masked, so imm_bytes must be a multiple of 8 and at most 504.
    return 0xA9000000u | ((imm_bytes / 8) << 15) | (t2 << 10) | (xr::sp << 5) | t1;
}
constexpr std::uint32_t ldp_x(std::uint32_t t1, std::uint32_t t2, std::uint32_t imm_bytes) {
    return 0xA9400000u | ((imm_bytes / 8) << 15) | (t2 << 10) | (xr::sp << 5) | t1;
}

// The distance is stored in words in 19 bits, which gives a reach of just under 1 MiB either way.
LabelWord cond_branch(std::int64_t x, std::uint32_t cond) {
    if (std::llabs(x) >= 1048576) return LabelWord::refused("assertion failed: x.abs() < 1048576");
    return LabelWord::ok(0x54000000u | ((static_cast<std::uint32_t>(x >> 2) & 0x7ffff) << 5) | cond);
}
LabelWord branch26(std::int64_t x, std::uint32_t op) {
    if (std::llabs(x) >= (std::int64_t{1} << 27)) return LabelWord::refused("assertion failed: ofs.abs() < 1 << 27");
    return LabelWord::ok(op | (static_cast<std::uint32_t>(x >> 2) & 0x3ffffff));
}
// Only 14 bits of word distance exist here, so the reach is 32 KiB, far shorter than the other
// branches.
LabelWord test_branch(std::int64_t x, std::uint32_t op) {
    if (x < -32768 || x >= 32768) return LabelWord::refused("assertion failed: (-32768..32768).contains(&x)");
    return LabelWord::ok(op | ((static_cast<std::uint32_t>(x >> 2) & 0x3fff) << 5));
}
// adrp Xr to the page of `label`, measured from `page_base`.
std::uint32_t adrp_word(std::int64_t label, std::uint32_t page_base, std::uint32_t r) {
    // The difference is a true page count only when page_base is a multiple of 4096. Its low two
    // bits go to bits 29 and 30 and the rest to bit 5 upwards: 5 pages give 1 and 1.
    const auto pages = static_cast<std::uint32_t>((label - static_cast<std::int64_t>(page_base)) >> 12);
    return 0x90000000u | ((pages & 3) << 29) | (((pages >> 2) & 0x7ffff) << 5) | r;
}
constexpr const char* kScaledCheck = "assertion failed: (x & 7 == 0) && (x < 32768)";

}  // namespace

void arm_emit_constant_table(Assembler& a, std::span<const std::uint64_t> constants) {
    for (std::size_t i = 0; i < constants.size(); ++i) {
        a.set_label("_const_" + std::to_string(i) + "_");
        a.append_u64(constants[i]);
    }
}

// The kind decides which words exist, so a reference must name only labels its kind defines. Kind
// 6 writes just the entries that are present, and kind 7 holds a zero word.
void arm_emit_function_table(Assembler& a, const std::string& name, const TableFunction& f) {
    const auto entry = [&](const char* prefix, std::uint64_t v) {
        a.set_label(prefix + name + "_");
        a.append_u64(v);
    };
    switch (f.kind) {
        case 5:
            entry("_func_", f.function);
            entry("_simd_", f.simd);
            entry("_env_", f.environment);
            break;
        case 6:
            if (f.has_scalar) entry("_func_", f.function);
            if (f.has_simd) entry("_simd_", f.simd);
            break;
        case 7: entry("_func_", 0); break;
        default: entry("_func_", f.function); break;
    }
}

void arm_emit_call_label(Assembler& a, const std::string& label) {
    const bool root = label == "@complex_root";
    // bl overwrites x30, so the caller's return address waits in x15. The root subroutine must
    // therefore leave x15 alone; calls to other labels do not keep x30.
    if (root) a.append_u32(a64::mov_x(xr::x15, xr::x30));
    a.emit_relative_label_ref(label, 0, arm_fixup_bl);
    if (root) a.append_u32(a64::mov_x(xr::x30, xr::x15));
}

void arm_emit_str_d(Assembler& a, std::uint32_t t, std::uint32_t n, std::uint32_t i) {
    single(a, 0xFD000000u, 0xFC207800u, t, n, i);
}
void arm_emit_str_q(Assembler& a, std::uint32_t t, std::uint32_t n, std::uint32_t i) {
    single(a, 0x3D800000u, 0x3CA07800u, t, n, i);
}
void arm_emit_ldr_d(Assembler& a, std::uint32_t t, std::uint32_t n, std::uint32_t i) {
    single(a, 0xFD400000u, 0xFC607800u, t, n, i);
}
void arm_emit_ldr_q(Assembler& a, std::uint32_t t, std::uint32_t n, std::uint32_t i) {
    single(a, 0x3DC00000u, 0x3CE07800u, t, n, i);
}
// The base is x21, where the frame save puts the second argument.
void arm_emit_ldr_x10(Assembler& a, std::uint32_t i) { single(a, 0xF9400000u, 0xF8607800u, xr::x10, xr::x21, i); }

void arm_emit_stp_d(Assembler& a, std::uint32_t t1, std::uint32_t t2, std::uint32_t n, std::uint32_t i) {
    pair(a, kStpD, t1, t2, n, i);
}
void arm_emit_stp_q(Assembler& a, std::uint32_t t1, std::uint32_t t2, std::uint32_t n, std::uint32_t i) {
    pair(a, kStpQ, t1, t2, n, i);
}
void arm_emit_ldp_d(Assembler& a, std::uint32_t t1, std::uint32_t t2, std::uint32_t n, std::uint32_t i) {
    pair(a, kLdpD, t1, t2, n, i);
}
void arm_emit_ldp_q(Assembler& a, std::uint32_t t1, std::uint32_t t2, std::uint32_t n, std::uint32_t i) {
    pair(a, kLdpQ, t1, t2, n, i);
}

// Lowers sp in up to two steps, since an immediate has 12 bits with an optional shift by 12: 5008
// bytes become 912 and then 1 * 4096. Sizes of 16 MiB and more are refused.
void arm_emit_sub_sp(Assembler& a, std::uint32_t bytes) {
    a.append_u32(0xD10003FFu | ((bytes & 0xfff) << 10));
    if (bytes >= 4096) {
        if ((bytes >> 12) >= 4096) return a.refuse("assertion failed: x < 4096");
        a.append_u32(0xD14003FFu | ((bytes >> 12) << 10));
    }
    // x24 keeps the lowered sp as the base of the stack slots.
    a.append_u32(a64::add_imm(xr::x24, xr::sp, 0));
}

// The label comes first so that a call to "@self" builds a frame of its own.
void arm_emit_save_frame(Assembler& a) {
    a.set_label("@self");
    a.append_u32(0xD10003FFu | (64u << 10));  // sub sp, sp, #64
    a.append_u32(stp_x(xr::x30, xr::x29, 0));
    a.append_u32(stp_x(xr::x19, xr::x21, 16));
    a.append_u32(stp_x(xr::x22, xr::x20, 32));
    a.append_u32(stp_x(xr::x23, xr::x24, 48));
    a.append_u32(a64::add_imm(xr::x29, xr::sp, 0));
    // The four arguments move to callee-saved registers, where they survive calls. This must
    // follow the stores above, which still need the caller's values.
    a.append_u32(a64::mov_x(xr::x19, 0));
    a.append_u32(a64::mov_x(xr::x21, 1));
    a.append_u32(a64::mov_x(xr::x22, 2));
    a.append_u32(a64::mov_x(xr::x20, 3));
}

void arm_emit_restore_frame(Assembler& a) {
    // Taking sp from x29 drops the stack area whatever its size, and must precede the reload of
    // x29. The pairs and offsets mirror those of the save; no ret is emitted.
    a.append_u32(a64::add_imm(xr::sp, xr::x29, 0));
    a.append_u32(ldp_x(xr::x30, xr::x29, 0));
    a.append_u32(ldp_x(xr::x19, xr::x21, 16));
    a.append_u32(ldp_x(xr::x22, xr::x20, 32));
    a.append_u32(ldp_x(xr::x23, xr::x24, 48));
    a.append_u32(a64::add_imm(xr::sp, xr::sp, 64));
}

void arm_pad_code_to_8_bytes(Assembler& a) {
    // add x0, x0, #0 changes nothing, and one word is enough because instructions are 4 bytes
    // long.
    if (a.size() % 8 != 0) a.append_u32(a64::add_imm(0, 0, 0));
}

LabelWord arm_fixup_b_eq(std::int64_t x, std::uint32_t) { return cond_branch(x, 0); }
LabelWord arm_fixup_b_ne(std::int64_t x, std::uint32_t) { return cond_branch(x, 1); }
LabelWord arm_fixup_b(std::int64_t x, std::uint32_t) { return branch26(x, 0x14000000u); }
LabelWord arm_fixup_bl(std::int64_t x, std::uint32_t) { return branch26(x, 0x94000000u); }
// With the register and bit fields zero, this tests bit 0 of register 0.
LabelWord arm_fixup_tbz(std::int64_t x, std::uint32_t) { return test_branch(x, 0x36000000u); }
LabelWord arm_fixup_tbnz(std::int64_t x, std::uint32_t) { return test_branch(x, 0x37000000u); }

LabelWord arm_fixup_adrp(std::int64_t x, std::uint32_t value) {
    // The value packs two things: the register in its low 12 bits and the page base above, so
    // 0x3017 means page 0x3000 and register 23.
    const std::uint32_t r = value & 0xfff;
    if (r >= 32) return LabelWord::refused(kRegisterCheck);
    return LabelWord::ok(adrp_word(x, value & ~0xfffu, r));
}
LabelWord arm_fixup_adrp_x0(std::int64_t x, std::uint32_t value) { return LabelWord::ok(adrp_word(x, value, 0)); }
LabelWord arm_fixup_adrp_x23(std::int64_t x, std::uint32_t value) {
    return LabelWord::ok(adrp_word(x, value, xr::x23));
}

// Completes an adrp of the same register, which is both base and target, so no second register is
// needed. The offset is scaled by 8: x = 0x2018 leaves 0x18 and encodes 3.
LabelWord arm_fixup_ldr_x(std::int64_t x, std::uint32_t r) {
    if (r >= 32) return LabelWord::refused(kRegisterCheck);
    const auto lo = static_cast<std::uint32_t>(x & 0xfff);
    if ((lo & 7) != 0) return LabelWord::refused(kScaledCheck);
    return LabelWord::ok(0xF9400000u | ((lo / 8) << 10) | (r << 5) | r);
}
LabelWord arm_fixup_ldr_d_x0(std::int64_t x, std::uint32_t r) {
    if (r >= 32) return LabelWord::refused(kRegisterCheck);
    const auto lo = static_cast<std::uint32_t>(x & 0xfff);
    if ((lo & 7) != 0) return LabelWord::refused(kScaledCheck);
    return LabelWord::ok(0xFD400000u | ((lo / 8) << 10) | r);
}
LabelWord arm_fixup_add_x0(std::int64_t x, std::uint32_t) {
    // add takes a byte offset, so unlike the loads it needs no 8-byte alignment.
    return LabelWord::ok(a64::add_imm(0, 0, static_cast<std::uint32_t>(x & 0xfff)));
}
LabelWord arm_fixup_ldr_x23(std::int64_t x, std::uint32_t) {
    const auto lo = static_cast<std::uint32_t>(x & 0xfff);
    if ((lo & 7) != 0) return LabelWord::refused(kScaledCheck);
    return LabelWord::ok(0xF9400000u | ((lo / 8) << 10) | (xr::x23 << 5) | xr::x23);
}

}  // namespace corvesta::jit::arm
