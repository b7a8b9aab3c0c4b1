// The scalar form of the aarch64 generator: its table (one binary64 value
// per d register, the mnemonic table's scalar column), its encodings of the
// shared primitives, the fused instructions, the branch on fcmp, calls with
// the arguments and results in place, and what it has beyond the shared
// operations: the fast-function entry and exit, with the inputs in the
// floating-point argument registers and the first output returned in d0.
#include "jit/arm/a64_codegen.hpp"

namespace corvesta::jit::arm {

const ArmGenerator::FormEncoding ArmGenerator::kScalarEncoding = {
    .unit_words = 1,
    .column = &FpOpInfo::scalar,
    .lanes_may_disagree = false,
    .calls_whole = true,
    .fast_entry = true,
    .points_entry = false,
    .save_area = false,
    .unit_load = &ArmGenerator::scalar_unit_load,
    .unit_store = &ArmGenerator::scalar_unit_store,
    .unit_load_indexed = &ArmGenerator::scalar_unit_load_indexed,
    .copy = &ArmGenerator::scalar_copy,
    .constant = &ArmGenerator::scalar_constant,
    .shared_param = nullptr,
    .column_gather = &ArmGenerator::scalar_column_gather,
    .column_scatter = &ArmGenerator::scalar_column_scatter,
    .points_prologue = nullptr,
    .points_teardown = nullptr,
    .ternary = &ArmGenerator::scalar_ternary,
    .branch = &ArmGenerator::scalar_branch,
    .call_real = &ArmGenerator::scalar_call_real,
    .call_complex = &ArmGenerator::scalar_call_complex,
    .walk = &ArmGenerator::walk_general,
};

namespace {

constexpr std::uint32_t kFmov = 0x1E604000u;      // fmov d, d
constexpr std::uint32_t kFcmpZero = 0x1E602008u;  // fcmp d, #0.0
// fmadd a b + c, fnmsub a b - c, fmsub -(a b) + c, fnmadd -(a b) - c, by
// TernaryOp; Rd, Rn, Rm and Ra (bits 10-14).
constexpr std::uint32_t kFused[] = {0x1F400000u, 0x1F608000u, 0x1F408000u, 0x1F600000u};

}  // namespace

void ArmGenerator::scalar_unit_load(std::uint8_t d, std::uint8_t b, std::uint32_t index) {
    arm_emit_ldr_d(asm_, d, b, index);
}

void ArmGenerator::scalar_unit_store(std::uint8_t s, std::uint8_t b, std::uint32_t index) {
    arm_emit_str_d(asm_, s, b, index);
}

void ArmGenerator::scalar_unit_load_indexed(std::uint8_t d, std::uint8_t b, std::uint8_t index) {
    asm_.append_u32(0xFC607800u | (std::uint32_t{index} << 16) | (std::uint32_t{b} << 5) |
                    d);  // ldr d, [b, index, lsl #3]
}

void ArmGenerator::scalar_copy(std::uint8_t d, std::uint8_t s) { asm_.append_u32(fp_word(kFmov, d, s)); }

void ArmGenerator::scalar_constant(std::uint8_t d, const std::string& label) {
    asm_.emit_absolute_label_ref(label, d, arm_fixup_ldr_d_x0);
}

void ArmGenerator::scalar_column_gather() {
    asm_.append_u32(0xFC607800u | (xr::x22 << 16) | (xr::x10 << 5) | 0);  // ldr d0, [x10, x22, lsl #3]
}

void ArmGenerator::scalar_column_scatter() {
    asm_.append_u32(0xFC207800u | (xr::x22 << 16) | (xr::x10 << 5) | 0);  // str d0, [x10, x22, lsl #3]
}

void ArmGenerator::scalar_ternary(TernaryOp o, std::uint8_t d, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    asm_.append_u32(kFused[static_cast<int>(o)] | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 10) |
                    (std::uint32_t{a} << 5) | d);
}

void ArmGenerator::scalar_branch(std::uint8_t c, const std::string& skip, bool is_else) {
    asm_.append_u32(fp_word(kFcmpZero, 0, c));
    asm_.emit_relative_label_ref(skip, 0, is_else ? arm_fixup_b_eq : arm_fixup_b_ne);
}

Status ArmGenerator::scalar_call_real(const Func&, const std::function<void()>& call_once) {
    call_once();
    return {};
}

Status ArmGenerator::scalar_call_complex(const Func& f, const std::function<void()>& call_once) {
    const std::uint32_t cell = private_slot(0);
    if (f.kind == FuncKind::Complex2) {
        arm_emit_str_d(asm_, arm_gen_register(0), xr::x24, cell);
        arm_emit_str_d(asm_, arm_gen_register(1), xr::x24, cell + 1);
    }
    frame_address(0, 8 * cell);
    call_once();
    arm_emit_ldr_d(asm_, 0, xr::x24, cell);
    arm_emit_ldr_d(asm_, 1, xr::x24, cell + 1);
    return {};
}

void ArmGenerator::fast_prologue() {
    const std::uint32_t words = layout_.inputs + layout_.outputs;
    fast_ = true;
    if (!fe_.fast_entry || layout_.inputs > 8)
        return asm_.refuse("a fast function takes at most 8 arguments, scalar form");
    asm_.append_u32(0xD10003FFu | (32u << 10));                                        // sub sp, sp, #32
    asm_.append_u32(0xA9000000u | (xr::x29 << 10) | (xr::sp << 5) | xr::x30);          // stp x30, x29, [sp]
    asm_.append_u32(0xA9000000u | (2u << 15) | (xr::x24 << 10) | (xr::sp << 5) | xr::x19);  // stp x19, x24, [sp, #16]
    asm_.append_u32(a64::add_imm(xr::x29, xr::sp, 0));
    arm_emit_sub_sp(asm_, (words & ~1u) * 8 + 16);
    asm_.append_u32(a64::add_imm(xr::x19, xr::sp, 0));
    arm_emit_sub_sp(asm_, ((frame_slots_ + 1) & ~1u) * 8 + 16);
    for (std::uint32_t i = 0; i < layout_.inputs; ++i) arm_emit_str_d(asm_, i, xr::x19, i);
    for (std::uint32_t i = layout_.inputs; i < words; ++i) {
        if (i >= 4096) return asm_.refuse("a fast function has at most 4096 memory words");
        asm_.append_u32(0xF9000000u | (i << 10) | (xr::x19 << 5) | 31);  // str xzr, [x19, #8 i]
    }
    if (subroutines_) frame_word(true, 31, return_word());
}

void ArmGenerator::fast_epilogue(std::uint32_t result) {
    if (8ull * result >= 32768) return asm_.refuse("assertion failed: (x & 7 == 0) && (x < 32768)");
    arm_emit_ldr_d(asm_, 0, xr::x19, result);
    if (fault_used_) {  // a fault returns NaN
        asm_.append_u32(a64::cmp_zero(xr::x0));
        asm_.append_u32(0x54000060u);  // b.eq .+12
        asm_.append_u32(a64::movz(xr::x9, 0x7ff8, 3));
        asm_.append_u32(0x9E670000u | (xr::x9 << 5) | 0);  // fmov d0, x9
    }
    asm_.append_u32(a64::add_imm(xr::sp, xr::x29, 0));
    asm_.append_u32(0xA9400000u | (xr::x29 << 10) | (xr::sp << 5) | xr::x30);  // ldp x30, x29, [sp]
    asm_.append_u32(0xA9400000u | (2u << 15) | (xr::x24 << 10) | (xr::sp << 5) | xr::x19);  // ldp x19, x24, [sp, #16]
    asm_.append_u32(a64::add_imm(xr::sp, xr::sp, 32));
    asm_.append_u32(a64::eor_x0);
    asm_.append_u32(a64::ret);
}

}  // namespace corvesta::jit::arm
