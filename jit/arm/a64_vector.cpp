// The two-lane NEON form of the aarch64 generator: its table (two rows per
// q register, lane l holding row + l, the mnemonic table's two-lane column),
// its encodings of the shared primitives, the fused operations accumulated
// in scratch, the branch on both lanes' conditions, calls once per lane, and
// what it has beyond the shared operations: a parameter word shared by the
// lanes, replicated into both, and the entry for points laid out as rows,
// which transposes the two points into lane-major blocks and copies the
// memory words back when the lanes agreed.
#include "jit/arm/a64_codegen.hpp"

namespace corvesta::jit::arm {

const ArmGenerator::FormEncoding ArmGenerator::kNeonEncoding = {
    .unit_words = 2,
    .column = &FpOpInfo::vector,
    .lanes_may_disagree = true,
    .calls_whole = false,
    .fast_entry = false,
    .points_entry = true,
    .save_area = false,
    .unit_load = &ArmGenerator::neon_unit_load,
    .unit_store = &ArmGenerator::neon_unit_store,
    .unit_load_indexed = &ArmGenerator::neon_unit_load_indexed,
    .copy = &ArmGenerator::neon_copy,
    .constant = &ArmGenerator::neon_constant,
    .shared_param = &ArmGenerator::neon_shared_param,
    .column_gather = &ArmGenerator::neon_column_gather,
    .column_scatter = &ArmGenerator::neon_column_scatter,
    .points_prologue = &ArmGenerator::neon_points_prologue,
    .points_teardown = &ArmGenerator::neon_points_teardown,
    .ternary = &ArmGenerator::neon_ternary,
    .branch = &ArmGenerator::neon_branch,
    .call_real = &ArmGenerator::neon_call_real,
    .call_complex = &ArmGenerator::neon_call_complex,
    .walk = &ArmGenerator::walk_general,
};

namespace {

constexpr std::uint32_t kFmla = 0x4E60CC00u, kFmls = 0x4EE0CC00u;  // .2d, adding to the destination
constexpr std::uint32_t kCmpX0X1 = 0xEB01001Fu;

// add x10, x10, x22, lsl #3: the address of row `row` in the column at x10.
constexpr std::uint32_t kRowAddress = 0x8B000000u | (xr::x22 << 16) | (3u << 10) | (xr::x10 << 5) | xr::x10;

}  // namespace

void ArmGenerator::neon_unit_load(std::uint8_t d, std::uint8_t b, std::uint32_t index) {
    arm_emit_ldr_q(asm_, d, b, index);
}

void ArmGenerator::neon_unit_store(std::uint8_t s, std::uint8_t b, std::uint32_t index) {
    arm_emit_str_q(asm_, s, b, index);
}

void ArmGenerator::neon_unit_load_indexed(std::uint8_t d, std::uint8_t b, std::uint8_t index) {
    asm_.append_u32(0x3CE07800u | (std::uint32_t{index} << 16) | (std::uint32_t{b} << 5) |
                    d);  // ldr q, [b, index, lsl #4]
}

void ArmGenerator::neon_copy(std::uint8_t d, std::uint8_t s) { op(FpOp::Orr, d, s, s); }

void ArmGenerator::neon_constant(std::uint8_t d, const std::string& label) {
    asm_.emit_absolute_label_ref(label, 0, arm_fixup_add_x0);
    asm_.append_u32(a64::ld1r_2d(d, xr::x0));
}

// Rows row and row + 1: lanes 0 and 1 of the word.
void ArmGenerator::neon_column_gather() {
    asm_.append_u32(kRowAddress);
    asm_.append_u32(0x3DC00000u | (xr::x10 << 5) | 0);  // ldr q0, [x10]
}

void ArmGenerator::neon_column_scatter() {
    asm_.append_u32(kRowAddress);
    asm_.append_u32(0x3D800000u | (xr::x10 << 5) | 0);  // str q0, [x10]
}

// fmla/fmls add to their destination: the sum builds in scratch from c or
// -c, so a b - c is fma(a, b, -c) exactly, signed zeros included.
void ArmGenerator::neon_ternary(TernaryOp o, std::uint8_t d, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const bool negate_c = o == TernaryOp::MulSub || o == TernaryOp::NegMulSub;
    const bool subtract = o == TernaryOp::NegMulAdd || o == TernaryOp::NegMulSub;
    if (negate_c) op(FpOp::Fneg, kS2, c);
    else op(FpOp::Orr, kS2, c, c);
    asm_.append_u32(fp_word(subtract ? kFmls : kFmla, kS2, a, b));
    copy(d, kS2);
}

// Lanes that disagree leave through "@bail".
void ArmGenerator::neon_branch(std::uint8_t c, const std::string& skip, bool is_else) {
    op(FpOp::FcmeqZero, kS2, c);
    asm_.append_u32(0x4E083C00u | (kS2 << 5) | 0);  // umov x0, v31.d[0]
    asm_.append_u32(0x4E183C00u | (kS2 << 5) | 1);  // umov x1, v31.d[1]
    asm_.append_u32(kCmpX0X1);
    const std::string agree = ".L" + std::to_string(local_labels_++);
    asm_.emit_relative_label_ref(agree, 0, arm_fixup_b_eq);
    // Where the front end wrote the branches to be run through (both
    // sides computed, joined by a select: `simd_branch` with
    // `symbolica`, decided from the configuration alone) lanes that
    // disagree go on past the branch; otherwise they leave for a scalar
    // redo.
    asm_.emit_relative_label_ref(goto_falls_through(mir_.config()) ? skip : "@bail", 0, arm_fixup_b);
    asm_.set_label(agree);
    asm_.append_u32(a64::cmp_zero(xr::x0));  // x0: all ones where the condition is zero
    asm_.emit_relative_label_ref(skip, 0, is_else ? arm_fixup_b_ne : arm_fixup_b_eq);
}

Status ArmGenerator::neon_call_real(const Func& f, const std::function<void()>& call_once) {
    if (f.kind == FuncKind::RealPair) {  // per lane: both results gathered in slots 2 and 3
        unit_store(0, xr::x24, private_slot(0));
        for (std::uint32_t lane = 0; lane < 2; ++lane) {
            arm_emit_ldr_d(asm_, 0, xr::x24, 2 * private_slot(0) + lane);
            call_once();
            arm_emit_str_d(asm_, 0, xr::x24, 2 * private_slot(2) + lane);
            arm_emit_str_d(asm_, 1, xr::x24, 2 * private_slot(3) + lane);
        }
        unit_load(0, xr::x24, private_slot(2));
        unit_load(1, xr::x24, private_slot(3));
        return {};
    }
    // Once per lane: the arguments' lanes from private slots 0 and 1, the
    // results gathered in slot 2 (8-byte indexes 2k + lane).
    unit_store(0, xr::x24, private_slot(0));
    unit_store(1, xr::x24, private_slot(1));
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
        arm_emit_ldr_d(asm_, 0, xr::x24, 2 * private_slot(0) + lane);
        arm_emit_ldr_d(asm_, 1, xr::x24, 2 * private_slot(1) + lane);
        call_once();
        arm_emit_str_d(asm_, 0, xr::x24, 2 * private_slot(2) + lane);
    }
    unit_load(0, xr::x24, private_slot(2));
    return {};
}

// The scalar convention once per lane (f(cell, re, im), a second argument
// in the cell) through private slots 0 to 3.
Status ArmGenerator::neon_call_complex(const Func& f, const std::function<void()>& call_once) {
    const bool two = f.kind == FuncKind::Complex2;
    const std::uint8_t second_re = arm_gen_register(0), second_im = arm_gen_register(1);
    const std::uint32_t cell = 2 * private_slot(4);  // two 8-byte words
    unit_store(0, xr::x24, private_slot(0));
    unit_store(1, xr::x24, private_slot(1));
    if (two) {
        unit_store(second_re, xr::x24, private_slot(2));
        unit_store(second_im, xr::x24, private_slot(3));
    }
    for (std::uint32_t lane = 0; lane < 2; ++lane) {
        if (two) {
            arm_emit_ldr_d(asm_, 0, xr::x24, 2 * private_slot(2) + lane);
            arm_emit_ldr_d(asm_, 1, xr::x24, 2 * private_slot(3) + lane);
            arm_emit_stp_d(asm_, 0, 1, xr::x24, cell);
        }
        arm_emit_ldr_d(asm_, 0, xr::x24, 2 * private_slot(0) + lane);
        arm_emit_ldr_d(asm_, 1, xr::x24, 2 * private_slot(1) + lane);
        frame_address(0, 8 * cell);
        call_once();
        arm_emit_ldp_d(asm_, 0, 1, xr::x24, cell);
        arm_emit_str_d(asm_, 0, xr::x24, 2 * private_slot(0) + lane);
        arm_emit_str_d(asm_, 1, xr::x24, 2 * private_slot(1) + lane);
    }
    unit_load(0, xr::x24, private_slot(0));
    unit_load(1, xr::x24, private_slot(1));
    return {};
}

void ArmGenerator::neon_shared_param(std::uint8_t d, std::uint32_t index) {
    // One word shared by the lanes: an 8-byte load replicated.
    if (8ull * index < 4096) {
        asm_.append_u32(a64::add_imm(xr::x9, xr::x20, 8 * index));
    } else {
        asm_.append_u32(a64::movz(xr::x9, index & 0xffff));
        if (index > 0xffff) asm_.append_u32(a64::movk(xr::x9, index >> 16, 1));
        asm_.append_u32(0x8B000000u | (xr::x9 << 16) | (3u << 10) | (xr::x20 << 5) | xr::x9);
    }
    asm_.append_u32(a64::ld1r_2d(d, xr::x9));
}

void ArmGenerator::neon_points_prologue() {
    const std::uint32_t gathered = layout_.inputs + layout_.outputs;
    // x23: the rows to copy the memory words back to (0: none).
    asm_.append_u32(a64::movz(xr::x23, 0));
    asm_.append_u32(a64::cmp_zero(xr::x22));
    asm_.emit_relative_label_ref("@main", 0, arm_fixup_b_eq);
    asm_.append_u32(a64::mov_x(xr::x23, xr::x19));
    // Word w of point l to lane l of unit w, for the memory words and
    // the parameters; arm_emit_sub_sp leaves the block in x24.
    const auto transpose = [&](std::uint8_t from, std::uint32_t words) {
        arm_emit_sub_sp(asm_, ((words + 1) & ~1u) * 16 + 16);
        for (std::uint32_t w = 0; w < words; ++w) {
            arm_emit_ldr_d(asm_, 0, from, w);
            arm_emit_ldr_d(asm_, 1, from, words + w);
            arm_emit_stp_d(asm_, 0, 1, xr::x24, 2 * w);
        }
    };
    transpose(xr::x19, gathered);
    asm_.append_u32(a64::add_imm(xr::x19, xr::x24, 0));
    transpose(xr::x20, layout_.params);
    asm_.append_u32(a64::add_imm(xr::x20, xr::x24, 0));
    asm_.set_label("@main");
    arm_emit_sub_sp(asm_, ((frame_slots_ + 1) & ~1u) * 8 * fe_.unit_words + 16);
    if (subroutines_) frame_word(true, 31, return_word());
}

void ArmGenerator::neon_points_teardown() {
    const std::uint32_t words = layout_.inputs + layout_.outputs;
    asm_.append_u32(a64::cmp_zero(xr::x23));
    asm_.emit_relative_label_ref("@done", 0, arm_fixup_b_eq);
    asm_.append_u32(a64::cmp_zero(xr::x0));
    asm_.emit_relative_label_ref("@done", 0, arm_fixup_b_ne);
    for (std::uint32_t w = 0; w < words; ++w) {
        arm_emit_ldp_d(asm_, 0, 1, xr::x19, 2 * w);
        arm_emit_str_d(asm_, 0, xr::x23, w);
        arm_emit_str_d(asm_, 1, xr::x23, words + w);
    }
    asm_.set_label("@done");
    arm_emit_restore_frame(asm_);
    asm_.append_u32(a64::ret);
}

}  // namespace corvesta::jit::arm
