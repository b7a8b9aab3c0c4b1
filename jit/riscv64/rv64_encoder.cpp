/*
 * Appends riscv64 words for loads, stores, constants, stack moves and table entries to an
 * Assembler, and builds the words of label references once their distance is known. The emitters
 * share t0 as scratch: a value too large for an immediate is built there first, so a caller must
 * not keep anything in t0 across them. A far reference takes two adjacent words, an auipc into t0
 * and then a ld, fld or jalr that adds the low part, and the fixups of both must round alike. Bad
 * registers are refused through the Assembler by the floating-point emitters and through LabelWord
 * by the fixups.
 */
#include "jit/riscv64/rv64_encoder.hpp"

namespace corvesta::jit::riscv64 {

namespace {

// The displacement of the second word of an auipc pair, measured from the
// auipc: its own displacement plus 4.
std::int32_t low12(std::int64_t x) {
    // For a target 0x1800 past the auipc, x is 0x17fc here and the sum is 0x1800, whose low 12
    // bits sign-extend to -2048. riscv_fixup_auipc rounds the same distance up to 0x2000, and
    // 0x2000 - 2048 is 0x1800 again.
    const auto v = static_cast<std::int32_t>(x + 4);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 20) >> 20;
}

// t0 := offset + base, for the accesses beyond the 12-bit immediate.
void offset_to_t0(Assembler& a, std::uint32_t base, std::uint32_t offset) {
    // t0 is overwritten before the base is added, so the base must not be t0 itself.
    riscv_emit_li(a, xr::t0, static_cast<std::int32_t>(offset));
    a.append_u32(rv::add(xr::t0, xr::t0, base));
}

LabelWord branch(std::int64_t x, std::uint32_t f3, std::uint32_t rs1, std::uint32_t rs2) {
    // A branch stores a signed 13-bit distance without its lowest bit, so the farthest even
    // distances are 4094 forward and 4096 back.
    if (x < -4096 || x >= 4096) return LabelWord::refused("branch distance out of range");
    return LabelWord::ok(rv::b_type(f3, rs1, rs2, static_cast<std::int32_t>(x)));
}

}  // namespace

void riscv_emit_li(Assembler& a, std::uint32_t rd, std::int32_t x) {
    if (x >= -2048 && x <= 2047) return a.append_u32(rv::addi(rd, xr::zero, x));
    // addi sign-extends its 12 bits, so the 0x800 carries into the upper part when the low part
    // will be negative: 2048 gives hi = 1, then 4096 - 2048.
    const std::uint32_t hi = (static_cast<std::uint32_t>(x) + 0x800u) >> 12;
    a.append_u32(rv::lui(rd, hi & 0xfffff));
    a.append_u32(rv::addi(rd, rd, static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << 20) >> 20));
}

void riscv_emit_fld(Assembler& a, std::uint32_t rd, std::uint32_t base, std::uint32_t offset) {
    if (offset <= 2047) {
        if (rd >= 32) return a.refuse("assertion failed: rd < 32");
        return a.append_u32(rv::fld(rd, base, static_cast<std::int32_t>(offset)));
    }
    offset_to_t0(a, base, offset);
    if (rd >= 32) return a.refuse("assertion failed: rd < 32");
    a.append_u32(rv::fld(rd, xr::t0, 0));
}

void riscv_emit_fsd(Assembler& a, std::uint32_t rs2, std::uint32_t base, std::uint32_t offset) {
    if (offset <= 2047) {
        if (rs2 >= 32) return a.refuse("assertion failed: rs2 < 32");
        return a.append_u32(rv::fsd(rs2, base, static_cast<std::int32_t>(offset)));
    }
    offset_to_t0(a, base, offset);
    if (rs2 >= 32) return a.refuse("assertion failed: rs2 < 32");
    a.append_u32(rv::fsd(rs2, xr::t0, 0));
}

namespace {

// The pair accesses: the second word's offset must fit the immediate too,
// so the t0 form starts at 2040.
void pair(Assembler& a, bool store, std::uint32_t first, std::uint32_t second, std::uint32_t base,
          std::uint32_t offset) {
    std::uint32_t b = base;
    std::int32_t at = static_cast<std::int32_t>(offset);
    if (offset >= 2040) {
        offset_to_t0(a, base, offset);
        // At offset 2040 the direct form would need 2048 for the second word, one past the largest
        // immediate.
        b = xr::t0, at = 0;
    }
    if (first >= 32 || second >= 32)
        return a.refuse(store ? "assertion failed: rs2 < 32" : "assertion failed: rd < 32");
    a.append_u32(store ? rv::fsd(first, b, at) : rv::fld(first, b, at));
    a.append_u32(store ? rv::fsd(second, b, at + 8) : rv::fld(second, b, at + 8));
}

}  // namespace

void riscv_emit_fld_pair(Assembler& a, std::uint32_t first, std::uint32_t second, std::uint32_t base,
                         std::uint32_t offset) {
    pair(a, false, first, second, base, offset);
}

void riscv_emit_fsd_pair(Assembler& a, std::uint32_t first, std::uint32_t second, std::uint32_t base,
                         std::uint32_t offset) {
    pair(a, true, first, second, base, offset);
}

void riscv_emit_fsd_pair_frame(Assembler& a, std::uint32_t r, std::uint8_t k) {
    // Slot 254 lies at byte 2032 and is reached directly, slot 255 at 2040 goes through t0. r can
    // be at most 30, since r + 1 is checked too.
    pair(a, true, r, r + 1, xr::s5, 8u * k);
}

void riscv_emit_fld_pair_kind(Assembler& a, std::uint32_t r, std::uint32_t kind, std::uint32_t k) {
    static constexpr std::uint8_t kBases[] = {xr::s5, xr::s1, xr::s4};
    if (kind >= 3) return a.refuse("index out of bounds: the len is 3 but the index is " + std::to_string(kind));
    // From this slot on, 8 * k would wrap in 32 bits and address the block's start again.
    if (k >= 0x20000000u) return a.refuse("slot " + std::to_string(k) + " is beyond a 32-bit byte offset");
    pair(a, false, r, r + 1, kBases[kind], 8 * k);
}

void riscv_emit_sub_sp(Assembler& a, std::uint32_t bytes) {
    // The amount is not rounded here, so callers keep sp a multiple of 16 themselves, as
    // fast_prologue does.
    if (bytes < 2048) return a.append_u32(rv::addi(xr::sp, xr::sp, -static_cast<std::int32_t>(bytes)));
    riscv_emit_li(a, xr::t0, -static_cast<std::int32_t>(bytes));
    a.append_u32(rv::add(xr::sp, xr::sp, xr::t0));
}

void riscv_emit_constant_table(Assembler& a, std::span<const std::uint64_t> constants) {
    if (constants.empty()) return;
    // One nop is enough as long as the code so far is whole 4-byte words, which leaves the size at
    // most 4 bytes off.
    if (a.size() % 8 != 0) a.append_u32(rv::nop);
    for (std::size_t i = 0; i < constants.size(); ++i) {
        a.set_label("_const_" + std::to_string(i) + "_");
        a.append_u64(constants[i]);
    }
}

void riscv_emit_function_entry(Assembler& a, const std::string& name, const TableFunction& f) {
    if (a.size() % 8 != 0) a.append_u32(rv::nop);
    const auto entry = [&](const char* prefix, std::uint64_t v) {
        a.set_label(prefix + name + "_");
        a.append_u64(v);
    };
    switch (f.kind) {
        case 5:
            entry("_func_", f.function);
            // The environment word directly follows the function word, 8 bytes after it.
            entry("_env_", f.environment);
            break;
        case 6:
            if (f.has_scalar) entry("_func_", f.function);
            break;
        // The label is still set, so references to an absent function have a target, but the word
        // there is 0.
        case 7: entry("_func_", 0); break;
        default: entry("_func_", f.function); break;
    }
}

LabelWord riscv_fixup_auipc(std::int64_t x, std::uint32_t) {
    // Here x counts from the auipc itself, so no 4 is added as in low12.
    const auto hi = (static_cast<std::uint32_t>(x) + 0x800u) & 0xfffff000u;
    return LabelWord::ok(hi | (xr::t0 << 7) | 0x17);
}
LabelWord riscv_fixup_ld(std::int64_t x, std::uint32_t rd) {
    if (rd >= 32) return LabelWord::refused("assertion failed: rd < 32");
    return LabelWord::ok(rv::ld(rd, xr::t0, low12(x)));
}
LabelWord riscv_fixup_fld(std::int64_t x, std::uint32_t rd) {
    if (rd >= 32) return LabelWord::refused("assertion failed: rd < 32");
    return LabelWord::ok(rv::fld(rd, xr::t0, low12(x)));
}
LabelWord riscv_fixup_jalr(std::int64_t x, std::uint32_t rd) {
    if (rd >= 32) return LabelWord::refused("assertion failed: rd < 32");
    return LabelWord::ok(rv::i_type(0x67, 0, rd, xr::t0, low12(x)));
}
LabelWord riscv_fixup_beqz_s2(std::int64_t x, std::uint32_t) { return branch(x, 0, xr::s2, xr::zero); }
LabelWord riscv_fixup_bnez_t2(std::int64_t x, std::uint32_t) { return branch(x, 1, xr::t2, xr::zero); }
LabelWord riscv_fixup_branch(std::int64_t x, std::uint32_t fields) {
    // Undoes rv::branch_fields: funct3 0 with rs1 = t1 and rs2 = zero is packed as 0x30000 and
    // unpacks to beq t1, zero.
    return branch(x, fields & 7, (fields >> 15) & 31, (fields >> 20) & 31);
}

}  // namespace corvesta::jit::riscv64
