// The riscv64 encoders word for word: a golden table of the forms the
// generator emits, each checked against the expected words and, where the
// cross binutils are installed, against riscv64-linux-gnu-objdump's reading
// of them; the label encoders; and the placement of the data tables.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "jit/riscv64/rv64_codegen.hpp"
#include "jit/riscv64/rv64_encoder.hpp"
#include "tests/support/jit/disassembler.hpp"
#include "tests/support/jit/random_ir.hpp"

namespace corvesta::jit::riscv64 {
namespace {

using testing::joined;
using testing::words;

// One row of the golden table. The emit callback runs on a fresh Assembler and may leave label
// references open, since the test applies the fixups afterwards. An empty text limits the row to
// the word check.
struct Rv64Golden {
    const char* name;
    std::function<void(Assembler&)> emit;
    // At most the first eight words of the code, in hex, in the order they are emitted.
    const char* words;
    const char* text;  // riscv64-linux-gnu-objdump -M no-aliases, joined by "; "
};

// Many rows sit on either side of the signed 12-bit immediate, -2048 to 2047. Offset 2047 fits in
// the load itself, while 2048 is built in t0 as 0x1000 - 2048. A pair needs both of its offsets to
// fit: frame slot 254 gives 2032 and 2040 and stays direct, but slot 255 gives 2040 and 2048 and
// goes through t0.
const std::vector<Rv64Golden>& rv64_golden_table() {
    static const std::vector<Rv64Golden> table = {
        {"fld offset 2047", [](Assembler& a) { riscv_emit_fld(a, 10, xr::s1, 2047); }, "7FF4B507", "fld fa0,2047(s1)"},
        {"fld offset 2048", [](Assembler& a) { riscv_emit_fld(a, 10, xr::s1, 2048); },
         "000012B7 80028293 009282B3 0002B507", "lui t0,0x1; addi t0,t0,-2048; add t0,t0,s1; fld fa0,0(t0)"},
        {"fld offset -8", [](Assembler& a) { riscv_emit_fld(a, 12, xr::s5, static_cast<std::uint32_t>(-8)); },
         "FF800293 015282B3 0002B607", "addi t0,zero,-8; add t0,t0,s5; fld fa2,0(t0)"},
        {"fsd offset 24", [](Assembler& a) { riscv_emit_fsd(a, 27, xr::s5, 24); }, "01BABC27", "fsd fs11,24(s5)"},
        {"fsd offset 70000", [](Assembler& a) { riscv_emit_fsd(a, 0, xr::s4, 70000); },
         "000112B7 17028293 014282B3 0002B027", "lui t0,0x11; addi t0,t0,368; add t0,t0,s4; fsd ft0,0(t0)"},
        {"fld pair offset 2032", [](Assembler& a) { riscv_emit_fld_pair(a, 10, 11, xr::s1, 2032); },
         "7F04B507 7F84B587", "fld fa0,2032(s1); fld fa1,2040(s1)"},
        {"fld pair offset 2040", [](Assembler& a) { riscv_emit_fld_pair(a, 12, 28, xr::s4, 2040); },
         "7F800293 014282B3 0002B607 0082BE07", "addi t0,zero,2040; add t0,t0,s4; fld fa2,0(t0); fld ft8,8(t0)"},
        {"fsd pair offset 16", [](Assembler& a) { riscv_emit_fsd_pair(a, 0, 1, xr::s5, 16); }, "000AB827 001ABC27",
         "fsd ft0,16(s5); fsd ft1,24(s5)"},
        {"fsd pair frame slot 254", [](Assembler& a) { riscv_emit_fsd_pair_frame(a, 8, 254); }, "7E8AB827 7E9ABC27",
         "fsd fs0,2032(s5); fsd fs1,2040(s5)"},
        {"fsd pair frame slot 255", [](Assembler& a) { riscv_emit_fsd_pair_frame(a, 8, 255); },
         "7F800293 015282B3 0082B027 0092B427", "addi t0,zero,2040; add t0,t0,s5; fsd fs0,0(t0); fsd fs1,8(t0)"},
        {"fld pair kind 1 slot 3", [](Assembler& a) { riscv_emit_fld_pair_kind(a, 14, 1, 3); }, "0184B707 0204B787",
         "fld fa4,24(s1); fld fa5,32(s1)"},
        {"fld pair kind 2 slot 300", [](Assembler& a) { riscv_emit_fld_pair_kind(a, 14, 2, 300); },
         "000012B7 96028293 014282B3 0002B707 0082B787",
         "lui t0,0x1; addi t0,t0,-1696; add t0,t0,s4; fld fa4,0(t0); fld fa5,8(t0)"},
        {"sub sp 2047", [](Assembler& a) { riscv_emit_sub_sp(a, 2047); }, "80110113", "addi sp,sp,-2047"},
        {"sub sp 2048", [](Assembler& a) { riscv_emit_sub_sp(a, 2048); }, "80000293 00510133",
         "addi t0,zero,-2048; add sp,sp,t0"},
        {"sub sp 4096", [](Assembler& a) { riscv_emit_sub_sp(a, 4096); }, "FFFFF2B7 00028293 00510133",
         "lui t0,0xfffff; addi t0,t0,0; add sp,sp,t0"},
        {"li 0x12345", [](Assembler& a) { riscv_emit_li(a, xr::t2, 0x12345); }, "000123B7 34538393",
         "lui t2,0x12; addi t2,t2,837"},
        {"auipc pairs: fld, ld, jalr; branches",
         [](Assembler& a) {
             // Each pair measures its distance from its auipc, not from the instruction that uses
             // t0. The label lands at byte 32 and the three auipc words at 0, 8 and 16, hence the
             // offsets 32, 24 and 16. The branches at 24 and 28 encode distances 8 and 4, which
             // objdump prints as the target 0x20.
             a.emit_relative_label_ref("t", xr::t0, riscv_fixup_auipc);
             a.emit_relative_label_ref("t", 13, riscv_fixup_fld);
             a.emit_relative_label_ref("t", xr::t0, riscv_fixup_auipc);
             a.emit_relative_label_ref("t", xr::a0, riscv_fixup_ld);
             a.emit_relative_label_ref("t", xr::t0, riscv_fixup_auipc);
             a.emit_relative_label_ref("t", xr::zero, riscv_fixup_jalr);
             a.emit_relative_label_ref("t", 0, riscv_fixup_beqz_s2);
             a.emit_relative_label_ref("t", 0, riscv_fixup_bnez_t2);
             a.set_label("t");
         },
         "00000297 0202B687 00000297 0182B503 00000297 01028067 00090463 00039263",
         "auipc t0,0x0; fld fa3,32(t0); auipc t0,0x0; ld a0,24(t0); auipc t0,0x0; jalr zero,16(t0); "
         "beq s2,zero,0x20; bne t2,zero,0x20"},
        {"auipc pair to a label 0x800 on",
         [](Assembler& a) {
             // A distance of 0x800 is one more than a signed 12-bit offset can hold, so the high
             // part must round up: auipc adds 0x1000 and the fld takes -2048, which together give
             // 0x800.
             a.emit_relative_label_ref("t", xr::t0, riscv_fixup_auipc);
             a.emit_relative_label_ref("t", 10, riscv_fixup_fld);
             while (a.size() < 0x800) a.append_u32(rv::nop);
             a.set_label("t");
         },
         "00001297 8002B507 00000013 00000013 00000013 00000013 00000013 00000013", ""},
    };
    return table;
}

TEST(Rv64Encoder, GoldenFormsDisassembleToTheIntendedInstruction) {
    // The tool is optional here, so the word comparison still guards the encoders on machines
    // without it.
    const bool check_text = testing::have_tool(testing::kRiscv64Objdump);
    for (const Rv64Golden& g : rv64_golden_table()) {
        SCOPED_TRACE(g.name);
        Assembler a;
        g.emit(a);
        // The fixups fill in the label distances, so they have to run before any word is compared.
        ASSERT_TRUE(a.apply_fixups()) << *a.error();
        // Cutting at 32 bytes keeps the expected words short for the row that pads its code to
        // 0x800 bytes. Shorter rows are compared whole, so an extra word in them is caught.
        const std::vector<std::uint8_t> head(a.code().begin(), a.code().begin() + std::min<std::size_t>(a.size(), 32));
        EXPECT_EQ(words(head), g.words);
        if (!check_text || std::string(g.text).empty()) continue;
        const auto lines = testing::disassemble_riscv64(a.code());
        ASSERT_TRUE(lines);
        EXPECT_EQ(joined(*lines), g.text);
    }
    // The skip comes after the loop, so every row has had its words checked by then.
    if (!check_text) GTEST_SKIP() << "riscv64-linux-gnu-objdump is not installed: words checked, disassembly not";
}

// The encoders return no status. A bad register number is recorded as the assembler's error, and
// the sizes checked below show how much was emitted before the refusal.
TEST(Rv64Encoder, RegisterNumbersAreChecked) {
    Assembler a;
    riscv_emit_fld(a, 32, xr::s1, 8);
    ASSERT_TRUE(a.error());
    EXPECT_EQ(*a.error(), "assertion failed: rd < 32");
    Assembler b;
    // Offset 4096 does not fit the immediate, so lui, addi and add are emitted before the store
    // refuses register 40: three words, 12 bytes.
    riscv_emit_fsd(b, 40, xr::s1, 4096);
    ASSERT_TRUE(b.error());
    EXPECT_EQ(*b.error(), "assertion failed: rs2 < 32");
    EXPECT_EQ(b.size(), 12u);  // the t0 words come first
    EXPECT_TRUE(riscv_fixup_ld(0, 32).error);
    // The pair encoders check the second register too, after their t0 words.
    Assembler c;
    // Register 31 is valid but its partner would be 32. Slot 255 needs addi and add for its
    // address, which makes the 8 bytes, and neither store follows.
    riscv_emit_fsd_pair_frame(c, 31, 255);
    ASSERT_TRUE(c.error());
    EXPECT_EQ(*c.error(), "assertion failed: rs2 < 32");
    EXPECT_EQ(c.size(), 8u);
    Assembler d;
    // Slot 1 is within immediate range, so no t0 words come first. The size of 0 shows that the
    // valid first load is not emitted on its own either.
    riscv_emit_fld_pair_kind(d, 31, 0, 1);
    ASSERT_TRUE(d.error());
    EXPECT_EQ(*d.error(), "assertion failed: rd < 32");
    EXPECT_EQ(d.size(), 0u);
    Assembler e;
    // Kinds index a list of three base registers, so 2 is the last valid one.
    riscv_emit_fld_pair_kind(e, 10, 3, 1);
    ASSERT_TRUE(e.error());
    EXPECT_EQ(*e.error(), "index out of bounds: the len is 3 but the index is 3");
}

// The constant and function tables hold 8-byte values read by ld and fld:
// they start 8-byte aligned whatever the code's length, and each entry sits
// at its label.
TEST(Rv64Encoder, TablesAreEightByteAligned) {
    // These counts give code lengths of 0, 4, 8, 12 and 28 bytes, so the tables start both from
    // aligned ends and from ends that are 4 bytes off.
    for (std::size_t code_words : {0, 1, 2, 3, 7}) {
        SCOPED_TRACE(code_words);
        Assembler a;
        for (std::size_t i = 0; i < code_words; ++i) a.append_u32(rv::nop);
        const std::vector<std::uint64_t> constants = {0x3FF0000000000000u, 0x4000000000000000u};
        riscv_emit_constant_table(a, constants);
        riscv_emit_function_entry(a, "f", TableFunction{5, 0x1234, 0x5678});
        // This stray word separates the two entries, so the second must find its own alignment
        // rather than inherit it from the first.
        a.append_u32(rv::nop);
        riscv_emit_function_entry(a, "g", TableFunction{0, 0x9abc});
        for (const char* label : {"_const_0_", "_const_1_", "_func_f_", "_env_f_", "_func_g_"}) {
            SCOPED_TRACE(label);
            const auto at = a.label(label);
            ASSERT_TRUE(at);
            EXPECT_EQ(*at % 8, 0u);
        }
        // Neighbouring entries lie exactly 8 bytes apart, with no padding between them.
        EXPECT_EQ(*a.label("_const_1_"), *a.label("_const_0_") + 8);
        EXPECT_EQ(*a.label("_env_f_"), *a.label("_func_f_") + 8);
    }
    // And in a whole kernel: an odd number of code words before the table.
    Mir mir;
    // Three constants make a 24-byte table, which is the size the checks below count back from the
    // end of the code.
    mir.constants() = {1.5, 2.5, 3.5};
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(mir.encode_instruction(mir::LoadConst{Reg::Gen(static_cast<std::uint8_t>(i)), i}));
    ASSERT_TRUE(mir.emit_plus(Reg::Gen(0), Reg::Gen(0), Reg::Gen(1)));
    ASSERT_TRUE(mir.encode_instruction(mir::Save{Reg::Gen(0), Loc::Mem(0)}));
    const auto code = generate_riscv(mir, {0, 1, 0, 0});
    ASSERT_TRUE(code);
    // The table is the last 24 bytes: 8-byte aligned and holding the values.
    ASSERT_GE(code->size(), 24u);
    EXPECT_EQ((code->size() - 24) % 8, 0u);
    std::uint64_t first = 0;
    // The bytes are put together lowest first, as the target stores them. The result must be the
    // bit pattern of 1.5, the first constant.
    for (int b = 0; b < 8; ++b) first |= std::uint64_t{(*code)[code->size() - 24 + b]} << (8 * b);
    EXPECT_EQ(first, 0x3FF8000000000000u);
}

// Whole kernels, random programs and every operation: each code word (up to
// the tables) is an instruction the disassembler knows. The roundings read
// as the conversions guarded by the exponent test.
TEST(Rv64Generator, EveryGeneratedWordIsAnInstruction) {
    // Nothing in this test can be checked without the disassembler, so it skips at the start,
    // unlike the golden test.
    if (!testing::have_tool(testing::kRiscv64Objdump)) GTEST_SKIP() << "riscv64-linux-gnu-objdump is not installed";
    std::vector<Mir> programs;
    ASSERT_TRUE(testing::coverage_programs(programs));
    for (std::size_t p = 0; p < programs.size(); ++p) {
        SCOPED_TRACE("program " + std::to_string(p));
        RiscvGenerator g(programs[p], {4, 3, 64, 2});
        const auto body = decode_program(programs[p].bytecode());
        ASSERT_TRUE(body);
        g.main_prologue();
        ASSERT_TRUE(g.emit_body(*body)) << *g.assembler().error();
        g.success_epilogue({});
        g.teardown();
        // The size is taken before finish(), so that the table data after the code is not handed
        // to the disassembler as instructions.
        const std::size_t code_size = g.assembler().size();
        ASSERT_TRUE(g.finish());
        const std::vector<std::uint8_t> code(g.assembler().code().begin(), g.assembler().code().begin() + code_size);
        const auto lines = testing::disassemble_riscv64(code);
        ASSERT_TRUE(lines);
        // Every instruction is expected to take four bytes, so a line count that differs means
        // some word was split, merged or dropped.
        EXPECT_EQ(lines->size(), code_size / 4);
        for (const auto& line : *lines) {
            EXPECT_EQ(line.find(".word"), std::string::npos) << line;
            EXPECT_EQ(line.find("unknown"), std::string::npos) << line;
        }
    }
    // Floor of Gen(0) into Gen(1): the exponent test, then fcvt with rdn.
    Mir floor;
    // Exponent field 1075 is 1023 + 52, from which a double has no fraction bits left. 2.5 has
    // field 1024, so it is converted and gives 2. Larger values, infinities and NaN branch to 0x24
    // and are copied unchanged, which keeps them away from the integer conversion. The fsgnj.d
    // after the conversion restores the sign, so -0.0 stays -0.0.
    ASSERT_TRUE(floor.emit_floor(Reg::Gen(1), Reg::Gen(0)));
    RiscvGenerator g(floor, {0, 0, 0, 0});
    const auto body = decode_program(floor.bytecode());
    ASSERT_TRUE(body);
    // Only the body is emitted, without prologue or finish(), so the text starts at address 0 and
    // the branch targets 0x24 and 0x28 can be read directly.
    ASSERT_TRUE(g.emit_body(*body));
    const auto lines = testing::disassemble_riscv64(g.assembler().code());
    ASSERT_TRUE(lines);
    std::string text;
    for (const auto& l : *lines) text += (text.empty() ? "" : "; ") + l;
    EXPECT_EQ(text,
              "fmv.x.d t1,fa2; srli t1,t1,0x34; andi t1,t1,2047; addi t2,zero,1075; bgeu t1,t2,0x24; "
              "fcvt.l.d t0,fa2,rdn; fcvt.d.l fs11,t0; fsgnj.d fa3,fs11,fa2; jal zero,0x28; fsgnj.d fa3,fa2,fa2");
}

}  // namespace
}  // namespace corvesta::jit::riscv64
