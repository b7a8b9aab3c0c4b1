// The aarch64 encoders word for word: a golden table of every form the
// generator emits, each checked against the expected words and, where the
// cross binutils are installed, against aarch64-linux-gnu-objdump's reading
// of them; the range checks; the label encoders and the data tables.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "jit/arm/a64_codegen.hpp"
#include "jit/arm/a64_encoder.hpp"
#include "jit/compiler/native_host.hpp"
#include "tests/support/jit/disassembler.hpp"
#include "tests/support/jit/random_ir.hpp"

namespace corvesta::jit::arm {
namespace {

using testing::joined;
using testing::words;

// One row of the golden table: `emit` writes a short sequence into a fresh assembler, and the test
// compares the finished bytes with `words` and the disassembler's reading with `text`. The two
// columns check each other: a wrong opcode copied into `words` would still read back as an
// instruction other than the one in `text`.
struct Golden {
    const char* name;
    std::function<void(Assembler&)> emit;
    const char* words;
    const char* text;  // aarch64-linux-gnu-objdump, instructions joined by "; "
};

// Returns a reference to a table built once, so pointers to its rows stay valid after the call;
// the first test keeps such pointers while it batches the disassembly.
const std::vector<Golden>& golden_table() {
    // Indices count elements, 8 bytes for d and x registers and 16 for q, and rows sit on both
    // sides of a change of form: index 4095 still fits the scaled 12-bit offset (4095 * 8 =
    // 32760), while 4096 goes through x9. Pairs have more steps, since their immediate is only 7
    // bits signed. For index 0x10000 the pair form loads half the index and shifts by one more,
    // 0x8000 << 4 = 0x10000 * 8, which saves the movk that 0x20000 needs.
    static const std::vector<Golden> table = {
        {"str d index 0", [](Assembler& a) { arm_emit_str_d(a, 3, 24, 0); }, "FD000303", "str d3, [x24]"},
        {"str d index 4095", [](Assembler& a) { arm_emit_str_d(a, 0, 19, 4095); }, "FD3FFE60", "str d0, [x19, #32760]"},
        {"str d index 4096", [](Assembler& a) { arm_emit_str_d(a, 0, 19, 4096); }, "D2820009 FC297A60",
         "mov x9, #0x1000; str d0, [x19, x9, lsl #3]"},
        {"str d index 0x10000", [](Assembler& a) { arm_emit_str_d(a, 31, 20, 0x10000); }, "D2800009 F2A00029 FC297A9F",
         "mov x9, #0x0; movk x9, #0x1, lsl #16; str d31, [x20, x9, lsl #3]"},
        {"ldr d index 7", [](Assembler& a) { arm_emit_ldr_d(a, 15, 20, 7); }, "FD401E8F", "ldr d15, [x20, #56]"},
        {"ldr d index 70000", [](Assembler& a) { arm_emit_ldr_d(a, 1, 24, 70000); }, "D2822E09 F2A00029 FC697B01",
         "mov x9, #0x1170; movk x9, #0x1, lsl #16; ldr d1, [x24, x9, lsl #3]"},
        {"str q index 3", [](Assembler& a) { arm_emit_str_q(a, 8, 24, 3); }, "3D800F08", "str q8, [x24, #48]"},
        {"str q index 5000", [](Assembler& a) { arm_emit_str_q(a, 8, 24, 5000); }, "D2827109 3CA97B08",
         "mov x9, #0x1388; str q8, [x24, x9, lsl #4]"},
        {"ldr q index 4095", [](Assembler& a) { arm_emit_ldr_q(a, 30, 19, 4095); }, "3DFFFE7E",
         "ldr q30, [x19, #65520]"},
        {"ldr q index 4096", [](Assembler& a) { arm_emit_ldr_q(a, 30, 19, 4096); }, "D2820009 3CE97A7E",
         "mov x9, #0x1000; ldr q30, [x19, x9, lsl #4]"},
        {"ldr x10 index 2", [](Assembler& a) { arm_emit_ldr_x10(a, 2); }, "F9400AAA", "ldr x10, [x21, #16]"},
        {"ldr x10 index 8192", [](Assembler& a) { arm_emit_ldr_x10(a, 8192); }, "D2840009 F8697AAA",
         "mov x9, #0x2000; ldr x10, [x21, x9, lsl #3]"},
        {"stp d index 62", [](Assembler& a) { arm_emit_stp_d(a, 4, 5, 24, 62); }, "6D1F1704",
         "stp d4, d5, [x24, #496]"},
        {"stp d index 64", [](Assembler& a) { arm_emit_stp_d(a, 4, 5, 24, 64); }, "91080309 6D001524",
         "add x9, x24, #0x200; stp d4, d5, [x9]"},
        {"stp d index 256", [](Assembler& a) { arm_emit_stp_d(a, 4, 5, 24, 256); }, "FD040304 FD040705",
         "str d4, [x24, #2048]; str d5, [x24, #2056]"},
        {"stp d index 4096", [](Assembler& a) { arm_emit_stp_d(a, 4, 5, 24, 4096); }, "D2820009 8B090F09 6D001524",
         "mov x9, #0x1000; add x9, x24, x9, lsl #3; stp d4, d5, [x9]"},
        {"stp d index 0x10000", [](Assembler& a) { arm_emit_stp_d(a, 4, 5, 24, 0x10000); },
         "D2900009 8B091309 6D001524", "mov x9, #0x8000; add x9, x24, x9, lsl #4; stp d4, d5, [x9]"},
        {"stp d index 0x20000", [](Assembler& a) { arm_emit_stp_d(a, 4, 5, 24, 0x20000); },
         "D2800009 F2A00049 8B090F09 6D001524",
         "mov x9, #0x0; movk x9, #0x2, lsl #16; add x9, x24, x9, lsl #3; stp d4, d5, [x9]"},
        {"ldp d index 2", [](Assembler& a) { arm_emit_ldp_d(a, 0, 1, 19, 2); }, "6D410660", "ldp d0, d1, [x19, #16]"},
        {"stp q index 10", [](Assembler& a) { arm_emit_stp_q(a, 2, 3, 24, 10); }, "AD050F02",
         "stp q2, q3, [x24, #160]"},
        {"stp q index 200", [](Assembler& a) { arm_emit_stp_q(a, 2, 3, 24, 200); }, "91320309 AD000D22",
         "add x9, x24, #0xc80; stp q2, q3, [x9]"},
        {"ldp q index 300", [](Assembler& a) { arm_emit_ldp_q(a, 2, 3, 19, 300); }, "3DC4B262 3DC4B663",
         "ldr q2, [x19, #4800]; ldr q3, [x19, #4816]"},
        {"ldp q index 0x10002", [](Assembler& a) { arm_emit_ldp_q(a, 2, 3, 19, 0x10002); },
         "D2900029 8B091669 AD400D22", "mov x9, #0x8001; add x9, x19, x9, lsl #5; ldp q2, q3, [x9]"},
        {"sub sp 0x12345", [](Assembler& a) { arm_emit_sub_sp(a, 0x12345); }, "D10D17FF D1404BFF 910003F8",
         "sub sp, sp, #0x345; sub sp, sp, #0x12, lsl #12; mov x24, sp"},
        {"sub sp 4096", [](Assembler& a) { arm_emit_sub_sp(a, 4096); }, "D10003FF D14007FF 910003F8",
         "sub sp, sp, #0x0; sub sp, sp, #0x1, lsl #12; mov x24, sp"},
        {"sub sp 48", [](Assembler& a) { arm_emit_sub_sp(a, 48); }, "D100C3FF 910003F8",
         "sub sp, sp, #0x30; mov x24, sp"},
        {"save frame", [](Assembler& a) { arm_emit_save_frame(a); },
         "D10103FF A90077FE A90157F3 A90253F6 A90363F7 910003FD AA0003F3 AA0103F5 AA0203F6 AA0303F4",
         "sub sp, sp, #0x40; stp x30, x29, [sp]; stp x19, x21, [sp, #16]; stp x22, x20, [sp, #32]; "
         "stp x23, x24, [sp, #48]; mov x29, sp; mov x19, x0; mov x21, x1; mov x22, x2; mov x20, x3"},
        {"restore frame", [](Assembler& a) { arm_emit_restore_frame(a); },
         "910003BF A94077FE A94157F3 A94253F6 A94363F7 910103FF",
         "mov sp, x29; ldp x30, x29, [sp]; ldp x19, x21, [sp, #16]; ldp x22, x20, [sp, #32]; "
         "ldp x23, x24, [sp, #48]; add sp, sp, #0x40"},
        {"call @complex_root",
         [](Assembler& a) {
             // A bl overwrites x30, so a call to this one label keeps the caller's return address
             // in x15 around it. Code between the two moves must therefore leave x15 alone.
             arm_emit_call_label(a, "@complex_root");
             // Bound only after the call's three words, so the label lies at byte 12 and the bl at
             // byte 4 has to be patched forward by 8 bytes, or 2 words: 94000002.
             a.set_label("@complex_root");
         },
         "AA1E03EF 94000002 AA0F03FE", "mov x15, x30; bl 0xc; mov x30, x15"},
        {"call a label that only begins like @complex_root",
         [](Assembler& a) {
             // The label is bound first, so the bl at byte 0 targets itself with displacement 0. A
             // single word in the result shows that the name is matched whole and not by prefix; a
             // prefix match would add the two x15 moves.
             a.set_label("@complex_rootx");
             arm_emit_call_label(a, "@complex_rootx");
         },
         "94000000", "bl 0x0"},
        {"pad to 8 bytes",
         [](Assembler& a) {
             a.append_u32(a64::ret);
             // The first call finds 4 bytes and adds one filler instruction that changes nothing,
             // add x0, x0, #0; the second finds 8 bytes and must add nothing.
             arm_pad_code_to_8_bytes(a);
             arm_pad_code_to_8_bytes(a);
         },
         "D65F03C0 91000000", "ret; add x0, x0, #0x0"},
        {"b.eq / b.ne / b / bl / tbz / tbnz",
         [](Assembler& a) {
             // Six forward references to a label at byte 24, so each has a different distance: 24,
             // 20, 16, 12, 8 and 4 bytes. Encoders count in words and place the field differently:
             // b.eq holds 6 from bit 5 (540000C0), while b at byte 8 holds 4 from bit 0
             // (14000004).
             a.emit_relative_label_ref("t", 0, arm_fixup_b_eq);
             a.emit_relative_label_ref("t", 0, arm_fixup_b_ne);
             a.emit_relative_label_ref("t", 0, arm_fixup_b);
             a.emit_relative_label_ref("t", 0, arm_fixup_bl);
             a.emit_relative_label_ref("t", 0, arm_fixup_tbz);
             a.emit_relative_label_ref("t", 0, arm_fixup_tbnz);
             a.set_label("t");
             // A reference made after the label is bound, from the label's own address, must
             // resolve as well; its displacement is 0.
             a.emit_relative_label_ref("t", 0, arm_fixup_b);
         },
         "540000C0 540000A1 14000004 94000003 36000040 37000020 14000000",
         "b.eq 0x18; b.ne 0x18; b 0x18; bl 0x18; tbz w0, #0, 0x18; tbnz w0, #0, 0x18; b 0x18"},
    };
    return table;
}

// Checks the words of each row as it goes and gathers the code, then disassembles the whole batch
// once, so that the external tool is not started for every row.
TEST(A64Encoder, GoldenFormsDisassembleToTheIntendedInstruction) {
    const bool check_text = testing::have_tool(testing::kAarch64Objdump);
    // The rows with a text, read back together in one run of the disassembler.
    std::vector<const Golden*> read_back;
    std::vector<std::vector<std::uint8_t>> codes;
    for (const Golden& g : golden_table()) {
        SCOPED_TRACE(g.name);
        // A new assembler per row starts at byte 0 with no labels. The expected branch targets
        // such as 0x18 count from there, and rows can reuse a label name without tripping the
        // duplicate check.
        Assembler a;
        g.emit(a);
        // Must come before the bytes are read: branch words depend on label positions that may be
        // known only at the end of the row. It also reports any error an emitter recorded on the
        // way.
        ASSERT_TRUE(a.apply_fixups()) << *a.error();
        EXPECT_EQ(words(a.code()), g.words);
        if (std::string(g.text).empty()) continue;
        // Both vectors grow together, so entry i of the disassembly belongs to read_back[i] even
        // when rows have been passed over.
        read_back.push_back(&g);
        codes.push_back(a.code());
    }
    // The skip stands after the loop on purpose of order: without the tool the word comparison has
    // already run for the full table, and only the second reading is left out.
    if (!check_text) GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed: words checked, disassembly not";
    const auto texts = testing::disassemble_each_aarch64(codes);
    ASSERT_TRUE(texts);
    for (std::size_t i = 0; i < read_back.size(); ++i) {
        SCOPED_TRACE(read_back[i]->name);
        EXPECT_EQ(joined((*texts)[i]), read_back[i]->text);
    }
}

// Range checks refuse before the checked word: what the call appended
// before it stays, nothing after.
// Each row of the shared mnemonic table, in both columns, with Rd = 1,
// Rn = 2 and Rm = 3 where the row has those operands, reads back through
// the disassembler as its instruction on d (scalar) or v.2d / v.16b
// (two-lane) registers: the forms' encodings are checked apart from the
// generator, which only the recorded kernel digests cover.
TEST(A64Encoder, EveryRowOfTheMnemonicTableIsItsInstruction) {
    if (!testing::have_tool(testing::kAarch64Objdump)) GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed";
    // Expected text for one operation in both columns. The register numbers 1, 2 and 3 differ so
    // that swapped operand fields show up in the text.
    struct Row {
        FpOp op;
        int operands;  // 1: Rd; 2: Rd, Rn; 3: Rd, Rn, Rm
        const char* scalar;
        const char* vector;
    };
    const Row rows[] = {
        {FpOp::Fneg, 2, "fneg d1, d2", "fneg v1.2d, v2.2d"},
        {FpOp::Fabs, 2, "fabs d1, d2", "fabs v1.2d, v2.2d"},
        {FpOp::Fsqrt, 2, "fsqrt d1, d2", "fsqrt v1.2d, v2.2d"},
        {FpOp::Frinta, 2, "frinta d1, d2", "frinta v1.2d, v2.2d"},
        {FpOp::Frintm, 2, "frintm d1, d2", "frintm v1.2d, v2.2d"},
        {FpOp::Frintp, 2, "frintp d1, d2", "frintp v1.2d, v2.2d"},
        {FpOp::Frintz, 2, "frintz d1, d2", "frintz v1.2d, v2.2d"},
        {FpOp::Fadd, 3, "fadd d1, d2, d3", "fadd v1.2d, v2.2d, v3.2d"},
        {FpOp::Fsub, 3, "fsub d1, d2, d3", "fsub v1.2d, v2.2d, v3.2d"},
        {FpOp::Fmul, 3, "fmul d1, d2, d3", "fmul v1.2d, v2.2d, v3.2d"},
        {FpOp::Fdiv, 3, "fdiv d1, d2, d3", "fdiv v1.2d, v2.2d, v3.2d"},
        {FpOp::Fcmeq, 3, "fcmeq d1, d2, d3", "fcmeq v1.2d, v2.2d, v3.2d"},
        {FpOp::Fcmge, 3, "fcmge d1, d2, d3", "fcmge v1.2d, v2.2d, v3.2d"},
        {FpOp::Fcmgt, 3, "fcmgt d1, d2, d3", "fcmgt v1.2d, v2.2d, v3.2d"},
        {FpOp::FcmeqZero, 2, "fcmeq d1, d2, #0.0", "fcmeq v1.2d, v2.2d, #0.0"},
        {FpOp::FcmltZero, 2, "fcmlt d1, d2, #0.0", "fcmlt v1.2d, v2.2d, #0.0"},
        {FpOp::And, 3, "and v1.8b, v2.8b, v3.8b", "and v1.16b, v2.16b, v3.16b"},
        {FpOp::Bic, 3, "bic v1.8b, v2.8b, v3.8b", "bic v1.16b, v2.16b, v3.16b"},
        {FpOp::Orr, 3, "orr v1.8b, v2.8b, v3.8b", "orr v1.16b, v2.16b, v3.16b"},
        {FpOp::Eor, 3, "eor v1.8b, v2.8b, v3.8b", "eor v1.16b, v2.16b, v3.16b"},
        {FpOp::Not, 2, "mvn v1.8b, v2.8b", "mvn v1.16b, v2.16b"},
        {FpOp::Bsl, 3, "bsl v1.8b, v2.8b, v3.8b", "bsl v1.16b, v2.16b, v3.16b"},
        {FpOp::MoviZero, 1, "movi d1, #0x0", "movi v1.2d, #0x0"},
        {FpOp::Shl63, 2, "shl d1, d2, #63", "shl v1.2d, v2.2d, #63"},
        {FpOp::FmovOne, 1, "fmov d1, #1.000000000000000000e+00", "fmov v1.2d, #1.000000000000000000e+00"},
        {FpOp::FmovHalf, 1, "fmov d1, #5.000000000000000000e-01", "fmov v1.2d, #5.000000000000000000e-01"},
    };
    // A count check: an operation added to kFpOps without a row here fails the test instead of
    // going unchecked.
    EXPECT_EQ(std::size(rows), std::size(kFpOps));
    // Both columns of every row, read back in one run of the disassembler.
    std::vector<std::vector<std::uint8_t>> codes;
    for (const Row& row : rows) {
        // Operands that a row lacks are passed as 0: Fneg gets n = 2 and m = 0, and MoviZero gets
        // 0 for both.
        const std::uint32_t n = row.operands >= 2 ? 2 : 0, m = row.operands == 3 ? 3 : 0;
        // Scalar goes first, then vector; the comparison below relies on this order, finding row r
        // at 2 * r and 2 * r + 1.
        for (bool vector : {false, true}) {
            const std::uint32_t w = fp_word(vector ? fp_info(row.op).vector : fp_info(row.op).scalar, 1, n, m);
            // A64 instructions are stored little-endian, so the low byte of the word goes first.
            codes.push_back({static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                             static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)});
        }
    }
    // One entry comes back per pushed code, so the indexing below needs no separator between
    // instructions.
    const auto texts = testing::disassemble_each_aarch64(codes);
    ASSERT_TRUE(texts);
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(fp_info(rows[r].op).mnemonic);
        EXPECT_EQ(joined((*texts)[2 * r]), rows[r].scalar);
        EXPECT_EQ(joined((*texts)[2 * r + 1]), rows[r].vector);
    }
}

// Emitters return nothing on a bad operand; the assembler records the error and apply_fixups then
// fails. The first table goes through that path, the second calls the label encoders directly,
// where the error comes back with the word.
TEST(A64Encoder, OutOfRangeOperandsAreRefusedWithTheCheckText) {
    struct Case {
        const char* name;
        std::function<void(Assembler&)> emit;
        const char* error;
        // Instruction words still in the buffer after the refusal. For a 16 MiB stack it is 1: the
        // subtraction of the low 12 bits is already written when the upper part, (1 << 24) >> 12 =
        // 4096, fails x < 4096. Data register 32 leaves 0 although index 5000 needs x9, so the
        // register is checked before the index is loaded.
        std::size_t words;
    };
    const std::vector<Case> cases = {
        {"odd pair index", [](Assembler& a) { arm_emit_stp_d(a, 0, 1, 24, 3); }, "assertion failed: idx & 1 == 0", 0},
        {"pair register 32", [](Assembler& a) { arm_emit_ldp_q(a, 32, 1, 24, 2); }, "assertion failed: x < 32", 0},
        {"data register 32", [](Assembler& a) { arm_emit_str_d(a, 32, 24, 5000); }, "assertion failed: x < 32", 0},
        {"stack of 16 MiB", [](Assembler& a) { arm_emit_sub_sp(a, 1u << 24); }, "assertion failed: x < 4096", 1},
        {"undefined label", [](Assembler& a) { a.emit_relative_label_ref("nowhere", 0, arm_fixup_b); },
         "label nowhere not found", 1},
        {"label defined twice",
         [](Assembler& a) {
             // Binding alone emits no code, so the second, refused binding leaves the buffer at 0
             // words.
             a.set_label("x");
             a.set_label("x");
         },
         "assertion failed: !self.labels.contains_key(label)", 0},
        {"reference cut away",
         [](Assembler& a) {
             // Truncating drops the branch word but not the recorded reference to it. Resolving
             // must compare the reference's position with the code size, or it would patch a word
             // beyond the end.
             a.set_label("x");
             a.emit_relative_label_ref("x", 0, arm_fixup_b);
             a.truncate(0);
         },
         "label x reference at 0 lies outside the 0 code bytes", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Assembler a;
        c.emit(a);
        // Fails alike for errors recorded while emitting, such as the odd pair index, and for
        // those found only on resolving, such as the undefined label.
        EXPECT_FALSE(a.apply_fixups());
        ASSERT_TRUE(a.error());
        EXPECT_EQ(*a.error(), c.error);
        // size() counts bytes, and each instruction takes 4.
        EXPECT_EQ(a.size(), 4 * c.words);
    }
    // A direct call of one label encoder. For the branches `x` is the byte distance to the target;
    // for the page-relative forms tested here it is the target 0x2008 or 0x200c, and `value` is
    // the register number.
    struct Fixup {
        const char* name;
        LabelEncoder encoder;
        std::int64_t x;
        std::uint32_t value;
        const char* error;  // nullptr: accepted
    };
    // Limits are tried from both sides, and they are not alike. The b.eq and b checks use the
    // absolute value, so plus and minus the limit are both refused and -1048572 is the lowest b.eq
    // distance in whole words. The tbz range is half open: -32768 passes and 32768 does not. A d
    // load also needs 8-byte alignment: 0x200c & 7 is 4, so it is refused.
    const std::vector<Fixup> fixups = {
        {"b.eq -1048572", arm_fixup_b_eq, -1048572, 0, nullptr},
        {"b.eq 1048576", arm_fixup_b_eq, 1048576, 0, "assertion failed: x.abs() < 1048576"},
        {"b 1 << 27", arm_fixup_b, std::int64_t{1} << 27, 0, "assertion failed: ofs.abs() < 1 << 27"},
        {"bl -(1 << 27) + 4", arm_fixup_bl, -(std::int64_t{1} << 27) + 4, 0, nullptr},
        {"tbz -32768", arm_fixup_tbz, -32768, 0, nullptr},
        {"tbz 32768", arm_fixup_tbz, 32768, 0, "assertion failed: (-32768..32768).contains(&x)"},
        {"ldr d 0x2008", arm_fixup_ldr_d_x0, 0x2008, 5, nullptr},
        {"ldr d 0x200c", arm_fixup_ldr_d_x0, 0x200c, 5, "assertion failed: (x & 7 == 0) && (x < 32768)"},
        {"ldr x register 32", arm_fixup_ldr_x, 0x2008, 32, "assertion failed: x < 32"},
        {"adrp register 32", arm_fixup_adrp, 0x2008, 32, "assertion failed: x < 32"},
    };
    for (const Fixup& f : fixups) {
        SCOPED_TRACE(f.name);
        const LabelWord w = f.encoder(f.x, f.value);
        if (f.error == nullptr) {
            EXPECT_FALSE(w.error);
        } else {
            ASSERT_TRUE(w.error);
            EXPECT_EQ(*w.error, f.error);
        }
    }
    // Only the offset within the 4 KiB page goes into the load: 0x2008 & 0xFFF = 8, stored as 8 /
    // 8 = 1 from bit 10, which adds 0x400, and register 5 fills the low bits.
    EXPECT_EQ(arm_fixup_ldr_d_x0(0x2008, 5).word, 0xFD400405u);  // ldr d5, [x0, #8]
}

// The tables: labels in index order, 8 bytes each, nothing for no entries;
// a context function's three cells in the order func, simd, env.
TEST(A64Encoder, ConstantAndFunctionTablesLabelEveryEntry) {
    // With no constants, not even the label of entry 0 may exist, so a stray reference to it would
    // fail to resolve instead of reading whatever follows.
    Assembler empty;
    arm_emit_constant_table(empty, {});
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_FALSE(empty.has_label("_const_0_"));

    Assembler a;
    const std::vector<std::uint64_t> constants = {0x3FF0000000000000u, 0x8000000000000000u};
    arm_emit_constant_table(a, constants);
    // The first member decides which cells are written. With 5 the function gets func, simd and
    // env; with 7 and with 0 it gets the func cell alone.
    arm_emit_function_table(a, "f", TableFunction{5, 0x1111, 0x2222, 0x3333});
    arm_emit_function_table(a, "g", TableFunction{7, 0x4444});
    arm_emit_function_table(a, "h", TableFunction{0, 0x5555});
    // In emission order, since the loop below derives each offset from the position. The cell of g
    // is expected to hold 0 and not the 0x4444 passed in, while h keeps its 0x5555. Seven cells
    // make 56 bytes.
    const std::vector<std::pair<const char*, std::uint64_t>> expected = {{"_const_0_", 0x3FF0000000000000u},
                                                                         {"_const_1_", 0x8000000000000000u},
                                                                         {"_func_f_", 0x1111},
                                                                         {"_simd_f_", 0x2222},
                                                                         {"_env_f_", 0x3333},
                                                                         {"_func_g_", 0},
                                                                         {"_func_h_", 0x5555}};
    ASSERT_EQ(a.size(), 8 * expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(a.label(expected[i].first), 8 * i);
        std::uint64_t v = 0;
        // Rebuilds the 64-bit cell from its bytes, lowest first, so the check does not depend on
        // the host's byte order.
        for (int b = 0; b < 8; ++b) v |= std::uint64_t{a.code()[8 * i + b]} << (8 * b);
        EXPECT_EQ(v, expected[i].second);
    }
}

// The page-relative references of the tables: the constant at 0x2008 is two
// pages on from code in page 0 and its offset in the page is 8.
TEST(A64Encoder, PageRelativeReferencesReachATableEntry) {
    Assembler a;
    // References come as an adrp for the page and a second instruction for the offset within it.
    // The plain encoders take the register from the value, here 9; those with x0 or x23 in the
    // name have that address register built in, so their value is 0, or the data register 5 for
    // the d load.
    a.emit_absolute_label_ref("c", 0 | 9, arm_fixup_adrp);
    a.emit_absolute_label_ref("c", 9, arm_fixup_ldr_x);
    a.emit_absolute_label_ref("c", 0, arm_fixup_adrp_x0);
    a.emit_absolute_label_ref("c", 5, arm_fixup_ldr_d_x0);
    a.emit_absolute_label_ref("c", 0, arm_fixup_add_x0);
    a.emit_absolute_label_ref("c", 0, arm_fixup_adrp_x23);
    a.emit_absolute_label_ref("c", 0, arm_fixup_ldr_x23);
    // Taken before the padding, so that only the seven instructions, 28 bytes, are compared and
    // disassembled and not the zeros behind them.
    const std::size_t head = a.size();
    while (a.size() < 0x2008) a.append_u32(0);
    // The padding has brought the size to exactly 0x2008; it grows in steps of 4, so the loop
    // cannot step over that address.
    a.set_label("c");
    a.append_u64(0);
    ASSERT_TRUE(a.apply_fixups()) << *a.error();
    const std::vector<std::uint8_t> code(a.code().begin(), a.code().begin() + head);
    // The offset 8 is encoded in two ways: the loads store it scaled, 8 / 8 = 1, while the add
    // stores the plain 8 (91002000).
    EXPECT_EQ(words(code), "D0000009 F9400529 D0000000 FD400405 91002000 D0000017 F94006F7");
    const auto lines = testing::disassemble_aarch64(code);
    // Comes after the word check, so a host without the tool still verifies the encodings.
    if (!lines) GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed";
    EXPECT_EQ(joined(*lines),
              "adrp x9, 0x2000; ldr x9, [x9, #8]; adrp x0, 0x2000; ldr d5, [x0, #8]; "
              "add x0, x0, #0x8; adrp x23, 0x2000; ldr x23, [x23, #8]");
}

// Whole kernels in both forms (the two-lane form with its entry for
// points too), random programs and every operation: each code word (up to
// the tables) is an instruction the disassembler knows.
TEST(A64Generator, EveryGeneratedWordIsAnInstruction) {
    if (!testing::have_tool(testing::kAarch64Objdump)) GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed";
    std::vector<Mir> programs;
    ASSERT_TRUE(testing::coverage_programs(programs));
    struct Entry {
        const char* name;
        ArmForm form;
        bool points;
    };
    const Entry entries[] = {{"scalar", ArmForm::Scalar, false},
                             {"two lanes", ArmForm::Neon, false},
                             {"two lanes, points", ArmForm::Neon, true}};
    for (std::size_t p = 0; p < programs.size(); ++p)
        for (const Entry& e : entries) {
            SCOPED_TRACE("program " + std::to_string(p) + " " + e.name);
            const NativeLayout layout{4, 3, 64, 2};
            // A new generator for each pairing of program and entry, since the generator collects
            // code, labels and errors of one kernel. The points setting is made before the
            // prologue is emitted.
            ArmGenerator g(e.form, programs[p], layout);
            g.set_points(e.points);
            const auto body = decode_program(programs[p].bytecode());
            ASSERT_TRUE(body);
            // The parts are emitted in the order in which they lie in the kernel: prologue, body,
            // success epilogue, teardown.
            g.main_prologue();
            ASSERT_TRUE(g.emit_body(*body)) << *g.assembler().error();
            g.success_epilogue({});
            g.teardown();
            // Measured before finish(), which can append the data tables; their bytes are no
            // instructions and would be reported as unknown words.
            const std::size_t code_size = g.assembler().size();
            ASSERT_TRUE(g.finish());
            const std::vector<std::uint8_t> code(g.assembler().code().begin(),
                                                 g.assembler().code().begin() + code_size);
            const auto lines = testing::disassemble_aarch64(code);
            ASSERT_TRUE(lines);
            // Every A64 instruction has 4 bytes, so a differing line count means that the
            // disassembler's output was not read one line per word.
            EXPECT_EQ(lines->size(), code_size / 4);
            // objdump prints .inst for a word it cannot decode.
            for (const auto& line : *lines) EXPECT_EQ(line.find(".inst"), std::string::npos) << line;
        }
}

// The complex form's own sequences in a whole kernel, as the disassembler
// reads them: pairs moved with q loads and stores (an odd word through
// x9), the product of Gen(0) and Gen(1) (v2, v3) into Gen(2) (v4) in
// scratch first, halving and negation on both lanes, a real value's
// imaginary part cleared, and the square root's call of its subroutine.
TEST(A64Generator, ComplexFormSequencesDisassembleToTheIntendedInstructions) {
    if (!testing::have_tool(testing::kAarch64Objdump)) GTEST_SKIP() << "aarch64-linux-gnu-objdump is not installed";
    Config config;
    config.options |= kOptComplex;
    Mir mir(config);
    mir.constants() = {2.5};
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    // A complex value takes two neighbouring 8-byte words, so Mem(6) is byte 48 and Mem(8) byte
    // 64. Mem(3) is chosen odd: byte 24 is no multiple of 16, which the scaled q offset cannot
    // express, so the address is first formed in x9.
    for (const mir::Instruction& i : std::vector<mir::Instruction>{
             mir::Load{g0, Loc::Mem(0)}, mir::Load{g1, Loc::Mem(3)}, mir::Binary{BinaryOp::Times, g2, g0, g1},
             mir::Unary{UnaryOp::Half, g2, g2}, mir::Unary{UnaryOp::Neg, g2, g2}, mir::Save{g2, Loc::Mem(6)},
             mir::LoadConst{g1, 0}, mir::Save{g1, Loc::Mem(8)}, mir::Unary{UnaryOp::Root, g0, g0},
             mir::Save{g0, Loc::Mem(10)}})
        ASSERT_TRUE(mir.encode_instruction(i));
    const auto code = generate_arm_complex_form(mir, {12, 0, 0, 0});
    ASSERT_TRUE(code) << code.error().message;
    const auto lines = testing::disassemble_aarch64(*code);
    ASSERT_TRUE(lines);
    const std::string text = joined(*lines);
    // Each sequence must appear without gaps, but their order in the kernel is not checked. The
    // product of 1+2i and 3+4i shows the second one: v29 = (3, 4), v30 = (6, 8) and (8, 6) after
    // ext; fadd gives (11, 10), fsub gives 3 - 8 = -5, and putting that in lane 0 yields -5+10i.
    // The last sequence stops after bl because the target depends on the kernel's length.
    for (const char* sequence : {
             "ldr q2, [x19]; add x9, x19, #0x18; ldr q3, [x9]",
             "dup v29.2d, v2.d[0]; fmul v29.2d, v29.2d, v3.2d; dup v30.2d, v2.d[1]; fmul v30.2d, v30.2d, v3.2d; "
             "ext v30.16b, v30.16b, v30.16b, #8; fadd v31.2d, v29.2d, v30.2d; fsub d29, d29, d30; "
             "mov v31.d[0], v29.d[0]; mov v4.16b, v31.16b",
             "fmov v31.2d, #5.000000000000000000e-01; fmul v4.2d, v4.2d, v31.2d; fneg v4.2d, v4.2d; str q4, [x19, #48]",
             "mov v3.d[1], xzr; str q3, [x19, #64]",
             "mov v31.16b, v2.16b; mov x15, x30; bl ",
         }) {
        EXPECT_NE(text.find(sequence), std::string::npos) << sequence << "\n in " << text;
    }
}

}  // namespace
}  // namespace corvesta::jit::arm

namespace corvesta::jit {
namespace {

// The dispatch an aarch64 or riscv64 build makes, checked on any host (the
// code it picks runs in the cross step): which configurations get which
// forms, the lanes of each kernel, and the forms and entries a back end
// lacks, refused with the reason.
TEST(NativeHost, FormsAndKernelsOfTheFixedWidthBackEnds) {
    Config simd;
    simd.ty = CompilerType::Native;
    simd.options = kDefaultOptions;
    Config scalar_only = simd;
    // Starts from the same options and clears one bit, so a lost SIMD form can only come from that
    // option.
    scalar_only.options &= ~kOptUseSimd;
    Config arm = simd, riscv = simd, amd_type = simd, fast_complex = simd;
    arm.ty = CompilerType::Arm, riscv.ty = CompilerType::Riscv, amd_type.ty = CompilerType::Amd;
    fast_complex.options |= kOptComplex | kOptFastComplex;
    // `scalar` and `simd` say whether a form is offered at all; `scalar_form` says which one fills
    // the scalar slot.
    struct FormCase {
        const char* name;
        NativeArch arch;
        const Config* config;
        bool scalar, simd;
        NativeForm scalar_form = NativeForm::Scalar;
    };
    // A compiler type naming another processor gets no form at all, while Native takes whatever
    // the architecture has. With fast complex options aarch64 puts the Complex form in the scalar
    // slot and still offers SIMD; riscv64 stays with the plain Scalar form.
    const FormCase forms[] = {
        {"aarch64 native", NativeArch::Aarch64, &simd, true, true},
        {"aarch64 native without simd", NativeArch::Aarch64, &scalar_only, true, false},
        {"aarch64 arm", NativeArch::Aarch64, &arm, true, true},
        {"aarch64 riscv", NativeArch::Aarch64, &riscv, false, false},
        {"aarch64 amd", NativeArch::Aarch64, &amd_type, false, false},
        {"riscv64 native", NativeArch::Riscv64, &simd, true, false},
        {"riscv64 riscv", NativeArch::Riscv64, &riscv, true, false},
        {"riscv64 arm", NativeArch::Riscv64, &arm, false, false},
        {"aarch64 fast complex", NativeArch::Aarch64, &fast_complex, true, true, NativeForm::Complex},
        {"riscv64 fast complex", NativeArch::Riscv64, &fast_complex, true, false},
        {"other native", NativeArch::Other, &simd, false, false},
    };
    for (const FormCase& c : forms) {
        SCOPED_TRACE(c.name);
        const FormChoice f = fixed_width_forms(c.arch, *c.config);
        EXPECT_EQ(f.scalar.has_value(), c.scalar);
        EXPECT_EQ(f.simd.has_value(), c.simd);
        // The value may be read only where a form was offered; a missing one has already been
        // compared above.
        if (f.scalar) {
            EXPECT_EQ(*f.scalar, c.scalar_form);
        }
    }

    // A real program that copies one word, enough for any back end to compile. Being real, it also
    // serves to provoke the refusal of the complex form.
    Mir mir;
    ASSERT_TRUE(mir.encode_instruction(mir::Load{Reg::Gen(0), Loc::Mem(0)}));
    ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(0), Loc::Mem(1)}));
    struct KernelCase {
        const char* name;
        NativeArch arch;
        NativeForm form;
        EntryMode mode;
        unsigned lanes;           // 0: refused
        const char* refusal;
    };
    // Avx4 is the request for the SIMD form on these architectures too: aarch64 answers with 2
    // lanes, riscv64 refuses. For the Complex form with the Fast entry two reasons would apply, as
    // the program is real as well, and the message about the entry is the one expected.
    const KernelCase kernels[] = {
        {"aarch64 scalar", NativeArch::Aarch64, NativeForm::Scalar, EntryMode::Columns, 1, ""},
        {"aarch64 two lanes", NativeArch::Aarch64, NativeForm::Avx4, EntryMode::Columns, 2, ""},
        {"aarch64 fast", NativeArch::Aarch64, NativeForm::Scalar, EntryMode::Fast, 1, ""},
        {"aarch64 two-lane points", NativeArch::Aarch64, NativeForm::Avx4, EntryMode::Points, 2, ""},
        {"aarch64 complex on a real program", NativeArch::Aarch64, NativeForm::Complex, EntryMode::Columns, 0,
         "the complex form compiles complex programs"},
        {"aarch64 complex fast", NativeArch::Aarch64, NativeForm::Complex, EntryMode::Fast, 0,
         "the aarch64 back end has no complex form for this entry"},
        {"riscv64 complex", NativeArch::Riscv64, NativeForm::Complex, EntryMode::Columns, 0,
         "the riscv64 back end has no complex form for unlowered programs"},
        {"riscv64 scalar", NativeArch::Riscv64, NativeForm::Scalar, EntryMode::Columns, 1, ""},
        {"riscv64 fast", NativeArch::Riscv64, NativeForm::Scalar, EntryMode::Fast, 1, ""},
        {"riscv64 simd", NativeArch::Riscv64, NativeForm::Avx4, EntryMode::Columns, 0,
         "the riscv64 back end has no SIMD form"},
        {"other", NativeArch::Other, NativeForm::Scalar, EntryMode::Columns, 0, "this processor has no code generator"},
    };
    for (const KernelCase& c : kernels) {
        SCOPED_TRACE(c.name);
        const auto k = fixed_width_kernel_code(c.arch, mir, c.form, {1, 1, 0, 0}, c.mode);
        // A refused case has no kernel to look at, so only its message is compared.
        if (c.lanes == 0) {
            ASSERT_FALSE(k);
            EXPECT_EQ(k.error().message, c.refusal);
            continue;
        }
        ASSERT_TRUE(k) << k.error().message;
        EXPECT_EQ(k->lanes, c.lanes);
        EXPECT_FALSE(k->code.empty());
    }
    // The counterpart of the refusal above: the same form and entry are accepted once the program
    // itself is complex. The root is included because it calls the subroutine, so that label must
    // resolve as well.
    Config complex_config;
    complex_config.options |= kOptComplex;
    Mir complex_mir(complex_config);
    ASSERT_TRUE(complex_mir.encode_instruction(mir::Load{Reg::Gen(0), Loc::Mem(0)}));
    ASSERT_TRUE(complex_mir.emit_unary(UnaryOp::Root, Reg::Gen(0), Reg::Gen(0)));
    ASSERT_TRUE(complex_mir.encode_instruction(mir::Save{Reg::Gen(0), Loc::Mem(2)}));
    const auto k = fixed_width_kernel_code(NativeArch::Aarch64, complex_mir, NativeForm::Complex, {2, 2, 0, 0},
                                           EntryMode::Columns);
    ASSERT_TRUE(k) << k.error().message;
    // One lane, although the registers hold two doubles: the real and imaginary parts of a single
    // value fill both.
    EXPECT_EQ(k->lanes, 1u);
}

}  // namespace
}  // namespace corvesta::jit
