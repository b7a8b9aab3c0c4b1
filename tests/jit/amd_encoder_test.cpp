// The x86-64 encoders byte for byte: a golden table of every instruction
// form the code generator emits, each checked against the expected bytes and
// against the system disassembler's reading of them; the refused operands;
// label fix-ups; and the generator's register-level sequences.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "jit/amd/asm.hpp"
#include "jit/amd/codegen.hpp"
#include "jit/compiler/allocator.hpp"
#include "tests/support/jit/disassembler.hpp"
#include "tests/support/jit/random_ir.hpp"

namespace corvesta::jit::amd {
namespace {

// The bytes become two-digit uppercase hex joined by single spaces, with no space at either end,
// so {0xC5, 0x0F} gives "C5 0F". The expected strings in the tables must be written exactly this
// way. An empty vector gives an empty string, which the rows that expect no code at all compare
// against.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (std::uint8_t b : bytes) s += fmt::format("{}{:02X}", s.empty() ? "" : " ", b);
    return s;
}

// One row of the encoder table. The text members are plain pointers, so a row must be filled with
// string literals or other text that outlives the table.
struct Golden {
    const char* name;
    // Runs on an encoder over an empty assembler, so the instruction starts at offset 0 and
    // relative targets can be worked out from its length alone.
    std::function<void(Encoder&)> emit;
    // The bytes as they stand before label fix-up: a field that refers to a label is still four
    // zero bytes here.
    const char* bytes;
    const char* text;  // objdump -M intel, instructions joined by "; "
};

// The table is a function-local static, built on the first call and handed out by reference. Its
// order matters to the caller, which pairs row i with the i-th disassembly.
const std::vector<Golden>& golden_table() {
    using M = MemOperand;
    // As the bytes show, legacy() takes prefix, opcode map, opcode, reg and r/m, and vex() takes
    // the 256-bit flag, prefix code, map, W, opcode, reg, second source and r/m, each with an
    // optional trailing immediate. A register r/m is spelled std::uint8_t{n} to tell it from a
    // memory operand. Worked example: vaddsd xmm10, xmm2, xmm3 is C5 6B 58 D3, where 6B holds the
    // inverted high bit of 10 (0), the inverted second source 2 (1101), a clear length bit and
    // prefix code 3.
    static const std::vector<Golden> table = {
        // legacy SSE, REX.W always present
        {"movsd xmm9, [r15 + 8]", [](Encoder& e) { e.legacy(0xF2, 1, 0x10, 9, M::at(gp::r15, 8)); },
         "F2 4D 0F 10 4F 08", "movsd xmm9,QWORD PTR [r15+0x8]"},
        {"movapd xmm2, xmm3", [](Encoder& e) { e.legacy(0x66, 1, 0x28, 2, std::uint8_t{3}); }, "66 48 0F 28 D3",
         "movapd xmm2,xmm3"},
        {"movsd [rcx + r12*8], xmm0", [](Encoder& e) { e.legacy(0xF2, 1, 0x11, 0, M::indexed(gp::rcx, gp::r12)); },
         "F2 4A 0F 11 04 E1", "movsd QWORD PTR [rcx+r12*8],xmm0"},
        {"roundsd xmm2, xmm3, 1", [](Encoder& e) { e.legacy(0x66, 3, 0x0B, 2, std::uint8_t{3}, 1); },
         "66 48 0F 3A 0B D3 01", "roundsd xmm2,xmm3,0x1"},
        {"cmpsd xmm4, xmm10, 4", [](Encoder& e) { e.legacy(0xF2, 1, 0xC2, 4, std::uint8_t{10}, 4); },
         "F2 49 0F C2 E2 04", "cmpneqsd xmm4,xmm10"},
        {"ucomisd xmm2, [rip]", [](Encoder& e) { e.legacy(0x66, 1, 0x2E, 2, M::rip("here")); },
         "66 48 0F 2E 15 00 00 00 00", "ucomisd xmm2,QWORD PTR [rip+0x0]"},
        // VEX: two-byte form where it reaches the operands
        {"vmovsd xmm0, [r13 + 8]", [](Encoder& e) { e.vex(false, 3, 1, false, 0x10, 0, 0, M::at(gp::r13, 8)); },
         "C4 C1 7B 10 45 08", "vmovsd xmm0,QWORD PTR [r13+0x8]"},
        {"vmovsd xmm0, [rbx + 16]", [](Encoder& e) { e.vex(false, 3, 1, false, 0x10, 0, 0, M::at(gp::rbx, 16)); },
         "C5 FB 10 43 10", "vmovsd xmm0,QWORD PTR [rbx+0x10]"},
        {"vmovsd [rcx + r12*8], xmm0",
         [](Encoder& e) { e.vex(false, 3, 1, false, 0x11, 0, 0, M::indexed(gp::rcx, gp::r12)); }, "C4 A1 7B 11 04 E1",
         "vmovsd QWORD PTR [rcx+r12*8],xmm0"},
        {"vbroadcastsd ymm2, [r15 + 24]", [](Encoder& e) { e.vex(true, 1, 2, false, 0x19, 2, 0, M::at(gp::r15, 24)); },
         "C4 C2 7D 19 57 18", "vbroadcastsd ymm2,QWORD PTR [r15+0x18]"},
        {"vmovupd ymm2, [r15 + 96]", [](Encoder& e) { e.vex(true, 1, 1, false, 0x10, 2, 0, M::at(gp::r15, 96)); },
         "C4 C1 7D 10 57 60", "vmovupd ymm2,YMMWORD PTR [r15+0x60]"},
        {"vmovupd ymm3, [r13 + 160]", [](Encoder& e) { e.vex(true, 1, 1, false, 0x10, 3, 0, M::at(gp::r13, 160)); },
         "C4 C1 7D 10 9D A0 00 00 00", "vmovupd ymm3,YMMWORD PTR [r13+0xa0]"},
        {"vcmppd ymm2, ymm3, ymm4, 1", [](Encoder& e) { e.vex(true, 1, 1, false, 0xC2, 2, 3, std::uint8_t{4}, 1); },
         "C5 E5 C2 D4 01", "vcmpltpd ymm2,ymm3,ymm4"},
        {"vmovapd ymm2, ymm9", [](Encoder& e) { e.vex(true, 1, 1, false, 0x28, 2, 0, std::uint8_t{9}); },
         "C4 C1 7D 28 D1", "vmovapd ymm2,ymm9"},
        {"vaddsd xmm10, xmm2, xmm3", [](Encoder& e) { e.vex(false, 3, 1, false, 0x58, 10, 2, std::uint8_t{3}); },
         "C5 6B 58 D3", "vaddsd xmm10,xmm2,xmm3"},
        {"vroundsd xmm2, xmm2, xmm2, 1", [](Encoder& e) { e.vex(false, 1, 3, false, 0x0B, 2, 2, std::uint8_t{2}, 1); },
         "C4 E3 69 0B D2 01", "vroundsd xmm2,xmm2,xmm2,0x1"},
        {"vroundpd ymm1, ymm2, 1", [](Encoder& e) { e.vex(true, 1, 3, false, 0x09, 1, 0, std::uint8_t{2}, 1); },
         "C4 E3 7D 09 CA 01", "vroundpd ymm1,ymm2,0x1"},
        {"vsubpd ymm2, ymm2, ymm1", [](Encoder& e) { e.vex(true, 1, 1, false, 0x5C, 2, 2, std::uint8_t{1}); },
         "C5 ED 5C D1", "vsubpd ymm2,ymm2,ymm1"},
        {"vfmadd231sd xmm4, xmm2, xmm3", [](Encoder& e) { e.vex(false, 1, 2, true, 0xB9, 4, 2, std::uint8_t{3}); },
         "C4 E2 E9 B9 E3", "vfmadd231sd xmm4,xmm2,xmm3"},
        {"vfnmsub132pd ymm5, ymm6, ymm7", [](Encoder& e) { e.vex(true, 1, 2, true, 0x9E, 5, 6, std::uint8_t{7}); },
         "C4 E2 CD 9E EF", "vfnmsub132pd ymm5,ymm6,ymm7"},
        {"vblendvpd ymm2, ymm3, ymm4, ymm5",
         [](Encoder& e) { e.vex(true, 1, 3, false, 0x4B, 2, 3, std::uint8_t{4}, 0x50); }, "C4 E3 65 4B D4 50",
         "vblendvpd ymm2,ymm3,ymm4,ymm5"},
        {"vmovmskpd eax, ymm15", [](Encoder& e) { e.vex(true, 1, 1, false, 0x50, 0, 0, std::uint8_t{15}); },
         "C4 C1 7D 50 C7", "vmovmskpd eax,ymm15"},
        {"vxorpd xmm2, xmm3, [rip]", [](Encoder& e) { e.vex(false, 1, 1, false, 0x57, 2, 3, M::rip("here")); },
         "C5 E1 57 15 00 00 00 00", "vxorpd xmm2,xmm3,XMMWORD PTR [rip+0x0]"},
        // displacements: disp8 up to 127, disp32 from 128, SIB for rsp and r12
        {"disp 120", [](Encoder& e) { e.vex(false, 3, 1, false, 0x10, 2, 0, M::at(gp::rbx, 120)); }, "C5 FB 10 53 78",
         "vmovsd xmm2,QWORD PTR [rbx+0x78]"},
        {"disp 128", [](Encoder& e) { e.vex(false, 3, 1, false, 0x10, 2, 0, M::at(gp::rbx, 128)); },
         "C5 FB 10 93 80 00 00 00", "vmovsd xmm2,QWORD PTR [rbx+0x80]"},
        {"disp -128", [](Encoder& e) { e.vex(false, 3, 1, false, 0x10, 2, 0, M::at(gp::rbx, -128)); }, "C5 FB 10 53 80",
         "vmovsd xmm2,QWORD PTR [rbx-0x80]"},
        {"base r12", [](Encoder& e) { e.vex(false, 3, 1, false, 0x10, 2, 0, M::at(gp::r12, 8)); },
         "C4 C1 7B 10 54 24 08", "vmovsd xmm2,QWORD PTR [r12+0x8]"},
        {"base r13, disp 0", [](Encoder& e) { e.vex(false, 3, 1, false, 0x10, 2, 0, M::at(gp::r13, 0)); },
         "C4 C1 7B 10 55 00", "vmovsd xmm2,QWORD PTR [r13+0x0]"},
        {"mov [rsp + 0], r13", [](Encoder& e) { e.gp(X86Op::MovToRm64, gp::r13, MemOperand::at(gp::rsp, 0)); },
         "4C 89 6C 24 00", "mov QWORD PTR [rsp+0x0],r13"},
        {"mov rax, [r14 + 16]", [](Encoder& e) { e.gp(X86Op::MovR64, gp::rax, MemOperand::at(gp::r14, 16)); },
         "49 8B 46 10", "mov rax,QWORD PTR [r14+0x10]"},
        {"lea rdi, [rbx + 32]", [](Encoder& e) { e.gp(X86Op::LeaR64, gp::rdi, MemOperand::at(gp::rbx, 32)); },
         "48 8D 7B 20", "lea rdi,[rbx+0x20]"},
        {"lea rcx, [rbx + 128]", [](Encoder& e) { e.gp(X86Op::LeaR64, gp::rcx, MemOperand::at(gp::rbx, 128)); },
         "48 8D 8B 80 00 00 00", "lea rcx,[rbx+0x80]"},
        {"mov r13, rdi", [](Encoder& e) { e.gp(X86Op::MovR64, gp::r13, gp::rdi); }, "4C 8B EF", "mov r13,rdi"},
        {"or r14, r14", [](Encoder& e) { e.gp(X86Op::OrR64, gp::r14, gp::r14); }, "4D 0B F6", "or r14,r14"},
        {"sub rsp, 48", [](Encoder& e) { e.gp_imm(X86Op::SubImm32, gp::rsp, 48); }, "48 81 EC 30 00 00 00",
         "sub rsp,0x30"},
        {"and rsp, -64", [](Encoder& e) { e.gp_imm(X86Op::AndImm32, gp::rsp, 0xFFFFFFC0u); }, "48 81 E4 C0 FF FF FF",
         "and rsp,0xffffffffffffffc0"},
        {"call [rip]", [](Encoder& e) { e.gp(X86Op::CallRm, MemOperand::rip("here")); }, "FF 15 00 00 00 00",
         "call QWORD PTR [rip+0x0]"},
        {"mov r11d, 3", [](Encoder& e) { e.gp_imm(X86Op::MovImm32, gp::r11, 3); }, "41 BB 03 00 00 00", "mov r11d,0x3"},
        {"mov eax, 5", [](Encoder& e) { e.gp_imm(X86Op::MovImm32, gp::rax, 5); }, "B8 05 00 00 00", "mov eax,0x5"},
        {"dec r11", [](Encoder& e) { e.gp(X86Op::DecR64, gp::r11); }, "49 FF CB", "dec r11"},
        {"or qword [rsp], 0", [](Encoder& e) { e.gp_imm(X86Op::ProbeRsp, gp::rsp, 0); }, "48 83 0C 24 00",
         "or QWORD PTR [rsp],0x0"},
        {"vzeroupper", [](Encoder& e) { e.vzeroupper(); }, "C5 F8 77", "vzeroupper"},
        // the frame's stack operations and the branch's lane-mask tests
        {"push rbp", [](Encoder& e) { e.gp(X86Op::Push, gp::rbp); }, "55", "push rbp"},
        {"push r13", [](Encoder& e) { e.gp(X86Op::Push, gp::r13); }, "41 55", "push r13"},
        {"pop rbx", [](Encoder& e) { e.gp(X86Op::Pop, gp::rbx); }, "5B", "pop rbx"},
        {"pop r13", [](Encoder& e) { e.gp(X86Op::Pop, gp::r13); }, "41 5D", "pop r13"},
        {"ret", [](Encoder& e) { e.gp(X86Op::Ret); }, "C3", "ret"},
        {"sub rsp, 8", [](Encoder& e) { e.gp_imm(X86Op::SubImm8, gp::rsp, 8); }, "48 83 EC 08", "sub rsp,0x8"},
        {"add rsp, 8", [](Encoder& e) { e.gp_imm(X86Op::AddImm8, gp::rsp, 8); }, "48 83 C4 08", "add rsp,0x8"},
        {"and r12, -16", [](Encoder& e) { e.gp_imm(X86Op::AndImm32, gp::r12, static_cast<std::uint32_t>(-16)); },
         "49 81 E4 F0 FF FF FF", "and r12,0xfffffffffffffff0"},
        {"cmp eax, 255", [](Encoder& e) { e.gp_imm(X86Op::CmpEaxImm32, gp::rax, 255); }, "3D FF 00 00 00",
         "cmp eax,0xff"},
        {"test eax, eax", [](Encoder& e) { e.gp(X86Op::TestR32, gp::rax, gp::rax); }, "85 C0", "test eax,eax"},
        {"test r8d, r9d", [](Encoder& e) { e.gp(X86Op::TestR32, gp::r9, gp::r8); }, "45 85 C8", "test r8d,r9d"},
        {"mov rdx, 3 (sign-extended)", [](Encoder& e) { e.gp_imm(X86Op::MovImm32Sx, gp::rdx, 3); },
         "48 C7 C2 03 00 00 00", "mov rdx,0x3"},
        {"mov rdi, [rip]", [](Encoder& e) { e.gp(X86Op::MovR64, gp::rdi, M::rip("here")); }, "48 8B 3D 00 00 00 00",
         "mov rdi,QWORD PTR [rip+0x0]"},
        {"mov r9, [r12 + 8]", [](Encoder& e) { e.gp(X86Op::MovR64, gp::r9, M::at(gp::r12, 8)); }, "4D 8B 4C 24 08",
         "mov r9,QWORD PTR [r12+0x8]"},
        {"shr rax, 16", [](Encoder& e) { e.gp_imm(X86Op::ShrImm8, gp::rax, 16); }, "48 C1 E8 10", "shr rax,0x10"},
        {"shl rax, 3", [](Encoder& e) { e.gp_imm(X86Op::ShlImm8, gp::rax, 3); }, "48 C1 E0 03", "shl rax,0x3"},
        // the complex form: one value per xmm register
        {"vmovupd xmm4, [r13 + 16]", [](Encoder& e) { e.vex(false, 1, 1, false, 0x10, 4, 0, M::at(gp::r13, 16)); },
         "C4 C1 79 10 65 10", "vmovupd xmm4,XMMWORD PTR [r13+0x10]"},
        {"vmovupd [rbx + 24], xmm5", [](Encoder& e) { e.vex(false, 1, 1, false, 0x11, 5, 0, M::at(gp::rbx, 24)); },
         "C5 F9 11 6B 18", "vmovupd XMMWORD PTR [rbx+0x18],xmm5"},
        {"vunpcklpd xmm2, xmm4, xmm4", [](Encoder& e) { e.vex(false, 1, 1, false, 0x14, 2, 4, std::uint8_t{4}); },
         "C5 D9 14 D4", "vunpcklpd xmm2,xmm4,xmm4"},
        {"vunpckhpd xmm3, xmm4, xmm4", [](Encoder& e) { e.vex(false, 1, 1, false, 0x15, 3, 4, std::uint8_t{4}); },
         "C5 D9 15 DC", "vunpckhpd xmm3,xmm4,xmm4"},
        {"vmulpd xmm2, xmm2, xmm5", [](Encoder& e) { e.vex(false, 1, 1, false, 0x59, 2, 2, std::uint8_t{5}); },
         "C5 E9 59 D5", "vmulpd xmm2,xmm2,xmm5"},
        {"vshufpd xmm3, xmm3, xmm3, 1", [](Encoder& e) { e.vex(false, 1, 1, false, 0xC6, 3, 3, std::uint8_t{3}, 1); },
         "C5 E1 C6 DB 01", "vshufpd xmm3,xmm3,xmm3,0x1"},
        {"vaddsubpd xmm6, xmm2, xmm3", [](Encoder& e) { e.vex(false, 1, 1, false, 0xD0, 6, 2, std::uint8_t{3}); },
         "C5 E9 D0 F3", "vaddsubpd xmm6,xmm2,xmm3"},
        {"vroundpd xmm4, xmm5, 1", [](Encoder& e) { e.vex(false, 1, 3, false, 0x09, 4, 0, std::uint8_t{5}, 1); },
         "C4 E3 79 09 E5 01", "vroundpd xmm4,xmm5,0x1"},
        {"vxorpd xmm4, xmm5, [rip]", [](Encoder& e) { e.vex(false, 1, 1, false, 0x57, 4, 5, M::rip("here")); },
         "C5 D1 57 25 00 00 00 00", "vxorpd xmm4,xmm5,XMMWORD PTR [rip+0x0]"},
        // subroutine calls and argument passing
        {"call rel32", [](Encoder& e) { e.gp_rel32(X86Op::Call, "here"); }, "E8 00 00 00 00", "call 0x5"},
        {"mov ecx, 0x20001", [](Encoder& e) { e.mov_imm(gp::rcx, 0x20001); }, "B9 01 00 02 00", "mov ecx,0x20001"},
        {"mov r9d, 7", [](Encoder& e) { e.mov_imm(gp::r9, 7); }, "41 B9 07 00 00 00", "mov r9d,0x7"},
        {"movabs rcx, imm64", [](Encoder& e) { e.mov_imm(gp::rcx, 0x0004000300020001ULL); },
         "48 B9 01 00 02 00 03 00 04 00", "movabs rcx,0x4000300020001"},
        {"movabs r8, imm64", [](Encoder& e) { e.mov_imm(gp::r8, 0x0010000F000E000DULL); },
         "49 B8 0D 00 0E 00 0F 00 10 00", "movabs r8,0x10000f000e000d"},
        {"shr rax, 16", [](Encoder& e) { e.gp_imm(X86Op::ShrImm8, gp::rax, 16); }, "48 C1 E8 10", "shr rax,0x10"},
        {"shl rax, 2", [](Encoder& e) { e.gp_imm(X86Op::ShlImm8, gp::rax, 2); }, "48 C1 E0 02", "shl rax,0x2"},
        {"movzx rax, ax", [](Encoder& e) { e.gp(X86Op::MovzxR64W, gp::rax, gp::rax); }, "48 0F B7 C0", "movzx rax,ax"},
        {"cmp rax, 17", [](Encoder& e) { e.gp_imm(X86Op::CmpImm32, gp::rax, 17); }, "48 81 F8 11 00 00 00",
         "cmp rax,0x11"},
        {"lea rdx, [r12 + 1]", [](Encoder& e) { e.gp(X86Op::LeaR64, gp::rdx, MemOperand::at(gp::r12, 1)); },
         "49 8D 54 24 01", "lea rdx,[r12+0x1]"},
        {"xor rsi, rsi", [](Encoder& e) { e.gp(X86Op::XorR64, gp::rsi, gp::rsi); }, "48 33 F6", "xor rsi,rsi"},
        {"test rax, rax", [](Encoder& e) { e.gp(X86Op::TestR64, gp::rax, gp::rax); }, "48 85 C0", "test rax,rax"},
        {"cmp rsp, rbx", [](Encoder& e) { e.gp(X86Op::CmpR64, gp::rsp, gp::rbx); }, "48 3B E3", "cmp rsp,rbx"},
        {"mov rax, r9", [](Encoder& e) { e.gp(X86Op::MovR64, gp::rax, gp::r9); }, "49 8B C1", "mov rax,r9"},
        {"vmovsd xmm3, [rbx + rax*8]",
         [](Encoder& e) { e.vex(false, 3, 1, false, 0x10, 3, 0, MemOperand::indexed(gp::rbx, gp::rax)); },
         "C5 FB 10 1C C3", "vmovsd xmm3,QWORD PTR [rbx+rax*8]"},
        {"vmovupd ymm3, [rbx + rax*8 + 32]",
         [](Encoder& e) {
             // indexed() scales the index by 8, and the displacement is set afterwards through the
             // field. The result is ModRM 5C (reg 3, a SIB byte follows, one-byte displacement),
             // then SIB C3 (scale 8, index rax, base rbx).
             MemOperand m = MemOperand::indexed(gp::rbx, gp::rax);
             // 32 fits a signed byte, so it is encoded as the single byte 20 after the SIB byte.
             m.disp = 32;
             e.vex(true, 1, 1, false, 0x10, 3, 0, m);
         },
         "C5 FD 10 5C C3 20", "vmovupd ymm3,YMMWORD PTR [rbx+rax*8+0x20]"},
        // EVEX
        {"vmovapd zmm0 {k1}, zmm1",
         [](Encoder& e) { e.evex({.mask = Masking::Merge, .mask_reg = 1, .reg = 0}, 0x28, std::uint8_t{1}, 64); },
         "62 F1 FD 49 28 C1", "vmovapd zmm0{k1},zmm1"},
        {"vmovapd zmm0 {k1}{z}, zmm1",
         [](Encoder& e) { e.evex({.mask = Masking::Zero, .mask_reg = 1, .reg = 0}, 0x28, std::uint8_t{1}, 64); },
         "62 F1 FD C9 28 C1", "vmovapd zmm0{k1}{z},zmm1"},
        {"vmovupd zmm2, [rbx + 128]", [](Encoder& e) { e.evex({.reg = 2}, 0x10, M::at(gp::rbx, 128), 64); },
         "62 F1 FD 48 10 53 02", "vmovupd zmm2,ZMMWORD PTR [rbx+0x80]"},
        {"vmovupd zmm2, [rbx + 8]", [](Encoder& e) { e.evex({.reg = 2}, 0x10, M::at(gp::rbx, 8), 64); },
         "62 F1 FD 48 10 93 08 00 00 00", "vmovupd zmm2,ZMMWORD PTR [rbx+0x8]"},
        {"vbroadcastsd zmm2, [r15 + 24]", [](Encoder& e) { e.evex({.reg = 2, .map = 2}, 0x19, M::at(gp::r15, 24), 8); },
         "62 D2 FD 48 19 57 03", "vbroadcastsd zmm2,QWORD PTR [r15+0x18]"},
        {"vmovupd zmm0, [rax + r12*8]", [](Encoder& e) { e.evex({.reg = 0}, 0x10, M::indexed(gp::rax, gp::r12), 64); },
         "62 B1 FD 48 10 04 E0", "vmovupd zmm0,ZMMWORD PTR [rax+r12*8]"},
        {"vaddpd zmm17, zmm20, zmm31", [](Encoder& e) { e.evex({.reg = 17, .vreg = 20}, 0x58, std::uint8_t{31}, 64); },
         "62 81 DD 40 58 CF", "vaddpd zmm17,zmm20,zmm31"},
        {"vcmppd k1, zmm2, zmm3, 1", [](Encoder& e) { e.evex({.reg = 1, .vreg = 2}, 0xC2, std::uint8_t{3}, 64, 1); },
         "62 F1 ED 48 C2 CB 01", "vcmpltpd k1,zmm2,zmm3"},
        {"vpmovm2q zmm2, k1", [](Encoder& e) { e.evex({.reg = 2, .map = 2, .pp = Pp::F3}, 0x38, std::uint8_t{1}, 0); },
         "62 F2 FE 48 38 D1", "vpmovm2q zmm2,k1"},
        {"vrndscalepd zmm2, zmm3, 1", [](Encoder& e) { e.evex({.reg = 2, .map = 3}, 0x09, std::uint8_t{3}, 64, 1); },
         "62 F3 FD 48 09 D3 01", "vrndscalepd zmm2,zmm3,0x1"},
        {"vblendmpd zmm2 {k1}, zmm3, zmm4",
         [](Encoder& e) {
             // The number after the r/m operand is the unit by which EVEX scales a one-byte
             // displacement. With unit 64 an offset of 128 is stored as 02, while 8 is no multiple
             // of 64 and takes four bytes; a broadcast with unit 8 stores 24 as 03. Merge masking
             // puts the mask number in the low bits of the fourth byte (49), and zero masking also
             // sets its top bit (C9).
             e.evex({.mask = Masking::Merge, .mask_reg = 1, .reg = 2, .vreg = 3, .map = 2}, 0x65, std::uint8_t{4}, 64);
         },
         "62 F2 E5 49 65 D4", "vblendmpd zmm2{k1},zmm3,zmm4"},
        {"vfmadd213pd zmm2, zmm3, zmm4",
         [](Encoder& e) { e.evex({.reg = 2, .vreg = 3, .map = 2}, 0xA8, std::uint8_t{4}, 64); }, "62 F2 E5 48 A8 D4",
         "vfmadd213pd zmm2,zmm3,zmm4"},
        {"vxorpd zmm2, zmm3, [rip]", [](Encoder& e) { e.evex({.reg = 2, .vreg = 3}, 0x57, M::rip("here"), 64); },
         "62 F1 E5 48 57 15 00 00 00 00", "vxorpd zmm2,zmm3,ZMMWORD PTR [rip+0x0]"},
        {"vsqrtpd zmm2, zmm3", [](Encoder& e) { e.evex({.reg = 2}, 0x51, std::uint8_t{3}, 64); }, "62 F1 FD 48 51 D3",
         "vsqrtpd zmm2,zmm3"},
        {"vandnpd zmm2, zmm3, zmm4", [](Encoder& e) { e.evex({.reg = 2, .vreg = 3}, 0x55, std::uint8_t{4}, 64); },
         "62 F1 E5 48 55 D4", "vandnpd zmm2,zmm3,zmm4"},
        {"vorpd zmm2, zmm3, zmm4", [](Encoder& e) { e.evex({.reg = 2, .vreg = 3}, 0x56, std::uint8_t{4}, 64); },
         "62 F1 E5 48 56 D4", "vorpd zmm2,zmm3,zmm4"},
        {"vdivpd zmm2, zmm2, [rbx + 3840]",
         [](Encoder& e) { e.evex({.reg = 2, .vreg = 2}, 0x5E, M::at(gp::rbx, 3840), 64); }, "62 F1 ED 48 5E 53 3C",
         "vdivpd zmm2,zmm2,ZMMWORD PTR [rbx+0xf00]"},
        {"vsubpd zmm2, zmm2, [rbx - 64]",
         [](Encoder& e) { e.evex({.reg = 2, .vreg = 2}, 0x5C, M::at(gp::rbx, -64), 64); }, "62 F1 ED 48 5C 53 FF",
         "vsubpd zmm2,zmm2,ZMMWORD PTR [rbx-0x40]"},
        {"vmovupd [rcx + r12*8], zmm0", [](Encoder& e) { e.evex({.reg = 0}, 0x11, M::indexed(gp::rcx, gp::r12), 64); },
         "62 B1 FD 48 11 04 E1", "vmovupd ZMMWORD PTR [rcx+r12*8],zmm0"},
        {"vmovupd [r13 + 128], zmm15", [](Encoder& e) { e.evex({.reg = 15}, 0x11, M::at(gp::r13, 128), 64); },
         "62 51 FD 48 11 7D 02", "vmovupd ZMMWORD PTR [r13+0x80],zmm15"},
        {"vbroadcastsd zmm16, [rip]", [](Encoder& e) { e.evex({.reg = 16, .map = 2}, 0x19, M::rip("here"), 8); },
         "62 E2 FD 48 19 05 00 00 00 00", "vbroadcastsd zmm16,QWORD PTR [rip+0x0]"},
        {"vfmadd231pd zmm15, zmm2, zmm3",
         [](Encoder& e) { e.evex({.reg = 15, .vreg = 2, .map = 2}, 0xB8, std::uint8_t{3}, 64); }, "62 72 ED 48 B8 FB",
         "vfmadd231pd zmm15,zmm2,zmm3"},
        {"vfnmsub132pd zmm2, zmm16, zmm15",
         [](Encoder& e) { e.evex({.reg = 2, .vreg = 16, .map = 2}, 0x9E, std::uint8_t{15}, 64); }, "62 D2 FD 40 9E D7",
         "vfnmsub132pd zmm2,zmm16,zmm15"},
        {"vcmppd k1, zmm16, [rip], 4", [](Encoder& e) { e.evex({.reg = 1, .vreg = 16}, 0xC2, M::rip("here"), 64, 4); },
         "62 F1 FD 40 C2 0D 00 00 00 00 04", "vcmpneqpd k1,zmm16,ZMMWORD PTR [rip+0x0]"},
        {"vblendvpd xmm2, xmm3, xmm4, xmm15",
         [](Encoder& e) { e.vex(false, 1, 3, false, 0x4B, 2, 3, std::uint8_t{4}, 0xF0); }, "C4 E3 61 4B D4 F0",
         "vblendvpd xmm2,xmm3,xmm4,xmm15"},
        {"vsqrtsd xmm2, xmm0, xmm3", [](Encoder& e) { e.vex(false, 3, 1, false, 0x51, 2, 0, std::uint8_t{3}); },
         "C5 FB 51 D3", "vsqrtsd xmm2,xmm0,xmm3"},
        {"vucomisd xmm2, [rip]", [](Encoder& e) { e.vex(false, 1, 1, false, 0x2E, 2, 0, M::rip("here")); },
         "C5 F9 2E 15 00 00 00 00", "vucomisd xmm2,QWORD PTR [rip+0x0]"},
        {"vcmpsd xmm2, xmm3, [rip], 1", [](Encoder& e) { e.vex(false, 3, 1, false, 0xC2, 2, 3, M::rip("here"), 1); },
         "C5 E3 C2 15 00 00 00 00 01", "vcmpltsd xmm2,xmm3,QWORD PTR [rip+0x0]"},
        {"movapd [rbx + 384], xmm2", [](Encoder& e) { e.legacy(0x66, 1, 0x29, 2, M::at(gp::rbx, 384)); },
         "66 48 0F 29 93 80 01 00 00", "movapd XMMWORD PTR [rbx+0x180],xmm2"},
        {"andnpd xmm2, xmm11", [](Encoder& e) { e.legacy(0x66, 1, 0x55, 2, std::uint8_t{11}); }, "66 49 0F 55 D3",
         "andnpd xmm2,xmm11"},
        {"sqrtsd xmm12, xmm3", [](Encoder& e) { e.legacy(0xF2, 1, 0x51, 12, std::uint8_t{3}); }, "F2 4C 0F 51 E3",
         "sqrtsd xmm12,xmm3"},
        {"kmovw eax, k1",
         [](Encoder& e) { e.vex_from_evex({.length = 128, .map = 1, .w = false, .pp = Pp::None}, 0x93, 0xC1); },
         "C4 E1 78 93 C1", "kmovw eax,k1"},
        {"kmovw eax, k1 by name", [](Encoder& e) { e.kmovw_to_gp(gp::rax, 1); }, "C4 E1 78 93 C1", "kmovw eax,k1"},
        {"knotw k1, k1",
         [](Encoder& e) { e.vex_from_evex({.length = 128, .map = 1, .w = false, .pp = Pp::None}, 0x44, 0xC9); },
         "C4 E1 78 44 C9", "knotw k1,k1"},
    };
    return table;
}

// Works in two passes: first each row is encoded and its bytes compared, then the collected codes
// go to the disassembler together. The byte pass needs no external tool, so it runs on any host.
TEST(AmdEncoder, GoldenBytesAndTheirDisassembly) {
    const bool check_text = testing::have_objdump();
    const auto& table = golden_table();
    // Gets one entry per row in table order, also for a row whose bytes were wrong, so that an
    // index means the same row in the table and in the disassembly.
    std::vector<std::vector<std::uint8_t>> codes;
    for (const Golden& g : table) {
        SCOPED_TRACE(g.name);
        // A fresh assembler per row keeps each instruction at offset 0, which is why a call with a
        // zero field reads as "call 0x5": the target is the end of its five bytes. It also lets
        // the same label be set again for the next row, since setting a label twice in one
        // assembler is an error.
        Assembler a;
        Encoder e(a);
        g.emit(e);
        // Gives the rows that refer to "here" a definition just past the instruction; for the
        // other rows it is an unused label. No fix-up is run, so the reference fields are still
        // zero when the bytes are compared.
        a.set_label("here");
        // EXPECT rather than ASSERT, so one bad row neither hides the later ones nor leaves a gap
        // in codes.
        EXPECT_FALSE(a.error().has_value());
        EXPECT_EQ(hex(a.code()), g.bytes);
        codes.push_back(a.code());
    }
    // The skip leaves the test function, so it has to come after the byte pass. Byte failures
    // already recorded still fail the test.
    if (!check_text) GTEST_SKIP() << "objdump is not installed: bytes checked, disassembly not";
    // Every row's code in one run of the disassembler.
    const auto texts = testing::disassemble_each(codes);
    // A fatal check, because the loop below dereferences the result.
    ASSERT_TRUE(texts.has_value());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(testing::joined((*texts)[i]), table[i].text);
    }
}

// Each entry of the mnemonic table, encoded through the by-mnemonic
// encoders, reads back as its instruction in the system disassembler: the
// map and opcode byte of every entry are checked apart from the generator.
TEST(AmdEncoder, EveryMnemonicOfTheTableIsItsInstruction) {
    // Skipped at once, unlike the golden table: these rows carry no expected bytes, so without the
    // disassembler there is nothing to compare.
    if (!testing::have_objdump()) GTEST_SKIP() << "objdump is not installed";
    using M = MemOperand;
    // A row names its operation twice, once in op for the trace and the count, and once inside
    // emit for the encoding. Nothing ties the two together, so they must be kept equal by hand.
    struct Row {
        X86Op op;
        std::function<void(Encoder&)> emit;
        // A borrowed pointer: literals for the written rows, and strings held by the texts deque
        // for the generated ones.
        const char* text;
    };
    // Most rows use registers 1, 2 and 3 for destination, first source and second source, so
    // swapped operands would change the text. Second source 0 stands where the instruction has
    // none. Extract128 runs the other way: its reg operand 3 is the source and its r/m operand 1
    // the destination, which reads as "vextractf128 xmm1,ymm3,0x1".
    const Row rows[] = {
        {X86Op::Sqrt, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Sqrt, 1, 0, std::uint8_t{3}); },
         "vsqrtpd ymm1,ymm3"},
        {X86Op::Add, [](Encoder& e) { e.vex(false, Pp::F2, X86Op::Add, 1, 2, std::uint8_t{3}); },
         "vaddsd xmm1,xmm2,xmm3"},
        {X86Op::Mul, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Mul, 1, 2, std::uint8_t{3}); },
         "vmulpd ymm1,ymm2,ymm3"},
        {X86Op::Sub, [](Encoder& e) { e.legacy(Pp::F2, X86Op::Sub, 1, std::uint8_t{3}); }, "subsd xmm1,xmm3"},
        {X86Op::Div, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Div, 1, 2, std::uint8_t{3}); },
         "vdivpd ymm1,ymm2,ymm3"},
        {X86Op::And, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::And, 1, 2, std::uint8_t{3}); },
         "vandpd ymm1,ymm2,ymm3"},
        {X86Op::AndNot, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::AndNot, 1, 2, std::uint8_t{3}); },
         "vandnpd ymm1,ymm2,ymm3"},
        {X86Op::Or, [](Encoder& e) { e.legacy(Pp::P66, X86Op::Or, 1, std::uint8_t{3}); }, "orpd xmm1,xmm3"},
        {X86Op::Xor, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Xor, 1, 2, std::uint8_t{3}); },
         "vxorpd ymm1,ymm2,ymm3"},
        {X86Op::UnpackLow, [](Encoder& e) { e.vex(false, Pp::P66, X86Op::UnpackLow, 1, 2, std::uint8_t{3}); },
         "vunpcklpd xmm1,xmm2,xmm3"},
        {X86Op::UnpackHigh, [](Encoder& e) { e.vex(false, Pp::P66, X86Op::UnpackHigh, 1, 2, std::uint8_t{3}); },
         "vunpckhpd xmm1,xmm2,xmm3"},
        {X86Op::Load, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Load, 1, 0, M::at(gp::rbx, 8)); },
         "vmovupd ymm1,YMMWORD PTR [rbx+0x8]"},
        {X86Op::Store, [](Encoder& e) { e.vex(false, Pp::F2, X86Op::Store, 1, 0, M::at(gp::rbx, 8)); },
         "vmovsd QWORD PTR [rbx+0x8],xmm1"},
        {X86Op::Move, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Move, 1, 0, std::uint8_t{3}); },
         "vmovapd ymm1,ymm3"},
        {X86Op::StoreAligned, [](Encoder& e) { e.legacy(Pp::P66, X86Op::StoreAligned, 1, M::at(gp::rbx, 8)); },
         "movapd XMMWORD PTR [rbx+0x8],xmm1"},
        {X86Op::Compare, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Compare, 1, 2, std::uint8_t{3}, 1); },
         "vcmpltpd ymm1,ymm2,ymm3"},
        {X86Op::CompareFlags, [](Encoder& e) { e.vex(false, Pp::P66, X86Op::CompareFlags, 1, 0, std::uint8_t{3}); },
         "vucomisd xmm1,xmm3"},
        {X86Op::MoveMask, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::MoveMask, 0, 0, std::uint8_t{3}); },
         "vmovmskpd eax,ymm3"},
        {X86Op::Shuffle, [](Encoder& e) { e.vex(false, Pp::P66, X86Op::Shuffle, 1, 2, std::uint8_t{3}, 1); },
         "vshufpd xmm1,xmm2,xmm3,0x1"},
        {X86Op::AddSub, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::AddSub, 1, 2, std::uint8_t{3}); },
         "vaddsubpd ymm1,ymm2,ymm3"},
        {X86Op::DuplicateLow, [](Encoder& e) { e.vex(false, Pp::F2, X86Op::DuplicateLow, 1, 0, std::uint8_t{3}); },
         "vmovddup xmm1,xmm3"},
        {X86Op::Broadcast, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Broadcast, 1, 0, M::at(gp::rbx, 8)); },
         "vbroadcastsd ymm1,QWORD PTR [rbx+0x8]"},
        {X86Op::BlendMasked,
         [](Encoder& e) {
             // No map is given here, unlike the golden row for the same instruction, which sets
             // map 2. The by-mnemonic encoder has to take both map and opcode from the table
             // entry, so a wrong map there would show in the text.
             e.evex({.mask = Masking::Merge, .mask_reg = 1, .reg = 1, .vreg = 2}, X86Op::BlendMasked, std::uint8_t{3},
                    64);
         },
         "vblendmpd zmm1{k1},zmm2,zmm3"},
        {X86Op::MaskToVector,
         [](Encoder& e) { e.evex({.reg = 1, .pp = Pp::F3}, X86Op::MaskToVector, std::uint8_t{1}, 0); },
         "vpmovm2q zmm1,k1"},
        {X86Op::RoundScalar, [](Encoder& e) { e.vex(false, Pp::P66, X86Op::RoundScalar, 1, 1, std::uint8_t{3}, 1); },
         "vroundsd xmm1,xmm1,xmm3,0x1"},
        {X86Op::RoundPacked, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::RoundPacked, 1, 0, std::uint8_t{3}, 2); },
         "vroundpd ymm1,ymm3,0x2"},
        {X86Op::BlendVariable,
         [](Encoder& e) { e.vex(true, Pp::P66, X86Op::BlendVariable, 1, 2, std::uint8_t{3}, 0x40); },
         "vblendvpd ymm1,ymm2,ymm3,ymm4"},
        {X86Op::Insert128, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Insert128, 1, 1, std::uint8_t{3}, 1); },
         "vinsertf128 ymm1,ymm1,xmm3,0x1"},
        {X86Op::Extract128, [](Encoder& e) { e.vex(true, Pp::P66, X86Op::Extract128, 3, 0, std::uint8_t{1}, 1); },
         "vextractf128 xmm1,ymm3,0x1"},
        {X86Op::MaskToGeneral, [](Encoder& e) { e.kmovw_to_gp(gp::rax, 1); }, "kmovw eax,k1"},
    };
    // The fused family: every operation in every order, scalar on xmm and
    // packed on ymm, each named as the disassembler names its bytes.
    std::vector<Row> all(std::begin(rows), std::end(rows));
    std::deque<std::string> texts;  // a deque keeps the rows' text pointers valid
    // Three orders, four operations and two widths add 24 rows to the list.
    for (unsigned order = 0; order < 3; ++order)
        for (unsigned op = 0; op < 4; ++op)
            for (bool scalar : {false, true}) {
                // The operation is chosen by index and the order by a cast from the loop counter,
                // so the loop bounds must follow the sets that fused_op accepts.
                const X86Op f = fused_op(op, static_cast<FusedOrder>(order), scalar);
                const std::string r = scalar ? "xmm" : "ymm";
                // The expected text is built from the table's own mnemonic, while the bytes come
                // from the entry's map and opcode. An entry whose name and opcode disagree
                // therefore fails when the disassembler reads the bytes back.
                texts.push_back(fmt::format("{} {}1,{}2,{}3", op_info(f).mnemonic, r, r, r));
                // The operation and the width flag are captured by value because the lambda runs
                // long after these loop variables are gone. The first vex() argument is the
                // 256-bit flag, hence the negated scalar.
                all.push_back({f, [f, scalar](Encoder& e) { e.vex(!scalar, Pp::P66, f, 1, 2, std::uint8_t{3}); },
                               texts.back().c_str()});
            }
    // The general-register rows, each through the encoder of its class.
    const Row general[] = {
        {X86Op::OrR64, [](Encoder& e) { e.gp(X86Op::OrR64, gp::rax, gp::rcx); }, "or rax,rcx"},
        {X86Op::XorR64, [](Encoder& e) { e.gp(X86Op::XorR64, gp::r9, gp::rsi); }, "xor r9,rsi"},
        {X86Op::CmpR64, [](Encoder& e) { e.gp(X86Op::CmpR64, gp::rsp, gp::rbx); }, "cmp rsp,rbx"},
        {X86Op::TestR64, [](Encoder& e) { e.gp(X86Op::TestR64, gp::rax, gp::r12); }, "test r12,rax"},
        {X86Op::MovR64, [](Encoder& e) { e.gp(X86Op::MovR64, gp::rax, M::at(gp::r14, 16)); },
         "mov rax,QWORD PTR [r14+0x10]"},
        {X86Op::MovToRm64, [](Encoder& e) { e.gp(X86Op::MovToRm64, gp::r13, M::at(gp::rsp, 0)); },
         "mov QWORD PTR [rsp+0x0],r13"},
        {X86Op::LeaR64, [](Encoder& e) { e.gp(X86Op::LeaR64, gp::rdi, M::at(gp::rbx, 32)); }, "lea rdi,[rbx+0x20]"},
        {X86Op::MovzxR64W, [](Encoder& e) { e.gp(X86Op::MovzxR64W, gp::r8, gp::r8); }, "movzx r8,r8w"},
        {X86Op::TestR32, [](Encoder& e) { e.gp(X86Op::TestR32, gp::r9, gp::r8); }, "test r8d,r9d"},
        {X86Op::AddImm32, [](Encoder& e) { e.gp_imm(X86Op::AddImm32, gp::rsp, 48); }, "add rsp,0x30"},
        {X86Op::AndImm32, [](Encoder& e) { e.gp_imm(X86Op::AndImm32, gp::rsp, 0xFFFFFFC0u); },
         "and rsp,0xffffffffffffffc0"},
        {X86Op::SubImm32, [](Encoder& e) { e.gp_imm(X86Op::SubImm32, gp::r12, 4096); }, "sub r12,0x1000"},
        {X86Op::CmpImm32, [](Encoder& e) { e.gp_imm(X86Op::CmpImm32, gp::rax, 17); }, "cmp rax,0x11"},
        {X86Op::AddImm8, [](Encoder& e) { e.gp_imm(X86Op::AddImm8, gp::rsp, 8); }, "add rsp,0x8"},
        {X86Op::SubImm8, [](Encoder& e) { e.gp_imm(X86Op::SubImm8, gp::rsp, 8); }, "sub rsp,0x8"},
        {X86Op::ShlImm8, [](Encoder& e) { e.gp_imm(X86Op::ShlImm8, gp::r11, 3); }, "shl r11,0x3"},
        {X86Op::ShrImm8, [](Encoder& e) { e.gp_imm(X86Op::ShrImm8, gp::rax, 16); }, "shr rax,0x10"},
        {X86Op::MovImm32Sx, [](Encoder& e) { e.gp_imm(X86Op::MovImm32Sx, gp::rdx, 3); }, "mov rdx,0x3"},
        {X86Op::DecR64, [](Encoder& e) { e.gp(X86Op::DecR64, gp::r11); }, "dec r11"},
        {X86Op::CallRm, [](Encoder& e) { e.gp(X86Op::CallRm, M::rip("here")); }, "call QWORD PTR [rip+0x0]"},
        {X86Op::Push, [](Encoder& e) { e.gp(X86Op::Push, gp::r13); }, "push r13"},
        {X86Op::Pop, [](Encoder& e) { e.gp(X86Op::Pop, gp::rbx); }, "pop rbx"},
        {X86Op::MovImm32, [](Encoder& e) { e.gp_imm(X86Op::MovImm32, gp::r11, 3); }, "mov r11d,0x3"},
        {X86Op::MovImm64, [](Encoder& e) { e.gp_imm(X86Op::MovImm64, gp::rcx, 0x0004000300020001ULL); },
         "movabs rcx,0x4000300020001"},
        {X86Op::CmpEaxImm32, [](Encoder& e) { e.gp_imm(X86Op::CmpEaxImm32, gp::rax, 255); }, "cmp eax,0xff"},
        {X86Op::ProbeRsp, [](Encoder& e) { e.gp_imm(X86Op::ProbeRsp, gp::rsp, 0); }, "or QWORD PTR [rsp],0x0"},
        {X86Op::Jmp, [](Encoder& e) { e.gp_rel32(X86Op::Jmp, "here"); }, "jmp 0x5"},
        {X86Op::Call, [](Encoder& e) { e.gp_rel32(X86Op::Call, "here"); }, "call 0x5"},
        {X86Op::Jae, [](Encoder& e) { e.gp_rel32(X86Op::Jae, "here"); }, "jae 0x6"},
        {X86Op::Je, [](Encoder& e) { e.gp_rel32(X86Op::Je, "here"); }, "je 0x6"},
        {X86Op::Jne, [](Encoder& e) { e.gp_rel32(X86Op::Jne, "here"); }, "jne 0x6"},
        {X86Op::Ja, [](Encoder& e) { e.gp_rel32(X86Op::Ja, "here"); }, "ja 0x6"},
        {X86Op::Jp, [](Encoder& e) { e.gp_rel32(X86Op::Jp, "here"); }, "jp 0x6"},
        {X86Op::Jnp, [](Encoder& e) { e.gp_rel32(X86Op::Jnp, "here"); }, "jnp 0x6"},
        {X86Op::Ret, [](Encoder& e) { e.gp(X86Op::Ret); }, "ret"},
    };
    all.insert(all.end(), std::begin(general), std::end(general));
    // Ties the rows to the size of the operation table, so adding an operation without a row fails
    // here. The check compares counts, so it shows full coverage only while each row stands for a
    // different operation.
    EXPECT_EQ(all.size(), std::size(kX86Ops));
    std::vector<std::vector<std::uint8_t>> codes;
    for (const Row& row : all) {
        SCOPED_TRACE(op_info(row.op).mnemonic);
        // As each row starts at offset 0, the expected jump targets equal the instruction lengths:
        // 5 for jmp and call with a one-byte opcode, 6 for the conditional jumps with a two-byte
        // opcode.
        Assembler a;
        Encoder e(a);
        // The label "here" is never set in this loop. The reference stays open and its field stays
        // zero, which does no harm because fix_up is not called on this assembler.
        row.emit(e);
        // Stops at the first refused row and prints the recorded message; that text is evaluated
        // only when the check fails, so an empty error is not dereferenced.
        ASSERT_FALSE(a.error().has_value()) << *a.error();
        codes.push_back(a.code());
    }
    const auto read = testing::disassemble_each(codes);
    ASSERT_TRUE(read.has_value());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(op_info(all[i].op).mnemonic);
        const std::vector<std::string>& lines = (*read)[i];
        // Exactly one instruction must come back. A wrong length, such as an immediate byte too
        // many, would decode into a second line, and the fatal check also guards the access to the
        // first line below.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines.front(), all[i].text);
    }
}

// Refused operands record the message and append nothing.
TEST(AmdEncoder, RefusedOperandsAppendNothing) {
    // A refused encoding: the call to make and the exact text it must record. Changing the wording
    // of a message in the encoder means changing it here too.
    struct Case {
        const char* name;
        std::function<void(Encoder&)> emit;
        const char* message;
    };
    // The EVEX rows sit just past the limit of 32 vector registers. RSP is refused as an index
    // because its number, 4, means "no index" in a SIB byte; r12 shares the low three bits but is
    // told apart by the REX or VEX extension bit, so the golden table can use it as an index. The
    // general-register rows pair a real operation with an encoder that does not handle its operand
    // shape.
    const Case cases[] = {
        {"EVEX reg 32", [](Encoder& e) { e.evex({.reg = 32}, 0x10, std::uint8_t{1}, 64); },
         "assertion failed: reg < 32 && vreg < 32 && rm < 32"},
        {"EVEX vreg 40", [](Encoder& e) { e.evex({.reg = 1, .vreg = 40}, 0x58, std::uint8_t{1}, 64); },
         "assertion failed: reg < 32 && vreg < 32 && rm < 32"},
        {"EVEX rm 32", [](Encoder& e) { e.evex({.reg = 1}, 0x58, std::uint8_t{32}, 64); },
         "assertion failed: reg < 32 && vreg < 32 && rm < 32"},
        {"SIB index rsp",
         [](Encoder& e) { e.vex(true, 1, 1, false, 0x10, 0, 0, MemOperand::indexed(gp::rax, gp::rsp)); },
         "RSP cannot be used as a SIB index"},
        {"legacy SIB index rsp", [](Encoder& e) { e.legacy(0xF2, 1, 0x10, 0, MemOperand::indexed(gp::rax, gp::rsp)); },
         "RSP cannot be used as a SIB index"},
        // A general-register row given to the encoder of another class.
        {"a jump with register operands", [](Encoder& e) { e.gp(X86Op::Je, gp::rax, gp::rcx); },
         "je takes no register and r/m operand"},
        {"push with an immediate", [](Encoder& e) { e.gp_imm(X86Op::Push, gp::rax, 1); },
         "push takes no such register and immediate"},
        {"cmp eax, imm32 on rcx", [](Encoder& e) { e.gp_imm(X86Op::CmpEaxImm32, gp::rcx, 1); },
         "cmp takes no such register and immediate"},
        {"the stack probe off rsp", [](Encoder& e) { e.gp_imm(X86Op::ProbeRsp, gp::rbx, 0); },
         "or takes no such register and immediate"},
        {"push of a memory word", [](Encoder& e) { e.gp(X86Op::Push, MemOperand::at(gp::rbx, 8)); },
         "push takes no such single operand"},
        {"ret to a label", [](Encoder& e) { e.gp_rel32(X86Op::Ret, "x"); }, "ret takes no rel32 label"},
        {"a vector row as a jump", [](Encoder& e) { e.gp_rel32(X86Op::Add, "x"); }, "addpd takes no rel32 label"},
        {"mov without operands", [](Encoder& e) { e.gp(X86Op::MovR64); }, "mov takes operands"},
        {"general SIB index rsp",
         [](Encoder& e) { e.gp(X86Op::MovR64, gp::rax, MemOperand::indexed(gp::rax, gp::rsp)); },
         "RSP cannot be used as a SIB index"},
        {"masked VEX mask move",
         [](Encoder& e) {
             // The VEX encoding has no field for a mask, so masking requested through the EVEX
             // argument block must be turned down instead of being dropped silently. The same call
             // without the mask is the golden row for kmovw eax, k1.
             e.vex_from_evex({.length = 128, .mask = Masking::Merge, .map = 1, .w = false, .pp = Pp::None}, 0x93, 0xC1);
         },
         "assertion failed: matches!(self.mask, Masking::Nil)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new assembler per case, so that size() measures this one call and the error can come
        // from nowhere else.
        Assembler a;
        Encoder e(a);
        c.emit(e);
        // The operands must be checked before the first byte is written: a prefix left behind
        // would attach itself to whatever is emitted next.
        EXPECT_EQ(a.size(), 0u);
        ASSERT_TRUE(a.error().has_value());
        EXPECT_EQ(*a.error(), c.message);
    }
}

// Checks the patched distances at worked offsets: the jmp takes bytes 0 to 4, the filler 5 to 20,
// the je 21 to 26 and the cmpsd 27 to 36. That puts "ahead" at 21 and "back" at 37. Two further
// assemblers cover an undefined label and a label defined twice.
TEST(AmdEncoder, LabelFixUps) {
    Assembler a;
    Encoder e(a);
    e.gp_rel32(X86Op::Jmp, "ahead");                 // E9 rel32: 16 bytes past its end
    for (int i = 0; i < 16; ++i) a.byte(0x90);
    a.set_label("ahead");
    // The label "back" is set after the cmpsd below, so this is a second forward reference, this
    // time from an opcode of two bytes.
    e.gp_rel32(X86Op::Je, "back");                  // je to the start
    // Nothing refers to this label; fix_up must accept a label without references.
    a.set_label("back_end");
    // The one backward reference. The instruction ends at 37, after its immediate, so the distance
    // to "ahead" is 21 - 37 = -16, stored as F0 FF FF FF. Measured from the end of the field at 36
    // it would be -15.
    e.legacy(0xF2, 1, 0xC2, 1, MemOperand::rip("ahead"), 4);  // an immediate after the field
    a.set_label("back");
    // Patching has to wait until the labels are set, since forward references have no distance
    // before that.
    ASSERT_TRUE(a.fix_up().has_value());
    const auto& c = a.code();
    // The jmp ends at 5 and "ahead" is at 21, so the field holds 16, or 0x10, in little-endian
    // order.
    EXPECT_EQ(hex({c.begin(), c.begin() + 5}), "E9 10 00 00 00");
    // je at 21: field 23, ends at 27; "back" is at 27 + 10 = 37.
    EXPECT_EQ(hex({c.begin() + 21, c.begin() + 27}), "0F 84 0A 00 00 00");
    // cmpsd: field at 32, imm at 36, instruction ends at 37; "ahead" is 21.
    EXPECT_EQ(hex({c.begin() + 32, c.begin() + 36}), "F0 FF FF FF");

    Assembler missing;
    Encoder m(missing);
    // Emitting the jump is no error by itself, because the label could still be set later. The
    // unknown name comes out when fix_up runs, and the message carries it.
    m.gp_rel32(X86Op::Jmp, "nowhere");
    const Status s = missing.fix_up();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "label nowhere not found");

    // A second definition is recorded by set_label itself, so the error is there without a call to
    // fix_up.
    Assembler twice;
    twice.set_label("x");
    twice.set_label("x");
    EXPECT_TRUE(twice.error().has_value());
}

// A RIP-relative operand followed by an immediate: the processor measures
// from the end of the instruction, so a label right after it reads 0.
TEST(AmdEncoder, RipOperandsBeforeAnImmediate) {
    using M = MemOperand;
    // The list covers the legacy, VEX and EVEX encoders and more than one opcode map in each,
    // since each of them has to take the trailing immediate byte into account when it records the
    // reference.
    const std::vector<std::function<void(Encoder&)>> forms = {
        [](Encoder& e) { e.legacy(0xF2, 1, 0xC2, 2, M::rip("end"), 1); },
        [](Encoder& e) { e.legacy(0x66, 3, 0x0B, 2, M::rip("end"), 1); },
        [](Encoder& e) { e.vex(false, 3, 1, false, 0xC2, 2, 3, M::rip("end"), 1); },
        [](Encoder& e) { e.vex(true, 1, 1, false, 0xC2, 2, 3, M::rip("end"), 4); },
        [](Encoder& e) { e.vex(true, 1, 3, false, 0x09, 2, 0, M::rip("end"), 1); },
        [](Encoder& e) { e.evex({.reg = 1, .vreg = 16}, 0xC2, M::rip("end"), 64, 4); },
        [](Encoder& e) { e.evex({.reg = 2, .map = 3}, 0x09, M::rip("end"), 64, 3); },
    };
    for (std::size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(i);
        Assembler a;
        Encoder e(a);
        forms[i](e);
        // Set directly behind the instruction, so the right distance is 0. A reference measured
        // from the end of its four-byte field would come out as 1, because the immediate byte lies
        // in between.
        a.set_label("end");
        ASSERT_TRUE(a.fix_up().has_value());
        const auto& c = a.code();
        // The iterator arithmetic below steps back five bytes from the end and needs at least that
        // many.
        ASSERT_GE(c.size(), 5u);
        // The last byte is the immediate and the four before it are the displacement, so the range
        // from end - 5 to end - 1 is exactly the patched field.
        EXPECT_EQ(hex({c.end() - 5, c.end() - 1}), "00 00 00 00");
    }
}

// Register-level sequences of the generator, by form.
std::vector<std::uint8_t> emitted(NativeForm form, const std::function<void(X86Generator&)>& body) {
    // An empty program, shared by the calls and never modified. It is static so that it outlives
    // each generator built on it.
    static const Mir mir;
    X86Generator gen(form, mir);
    // The body calls the generator directly, with no prologue before it. No frame size has been
    // set, so bounds taken from the frame come out as 0 in the expected bytes.
    body(gen);
    // The message is evaluated only on failure, so the error is not dereferenced when there is
    // none.
    EXPECT_FALSE(gen.assembler().error().has_value()) << *gen.assembler().error();
    // No fix-up is run here, so jumps and calls to labels keep zero fields, such as 0F 85 00 00 00
    // 00.
    return gen.code();
}

// Pins the exact code for single generator calls. The saved-argument rows also fix where arguments
// land: from stack slot 16 upward, a slot being 8 bytes per lane. That is offset 0x80 in the
// scalar form and 0x200 (16 * 32) with four lanes. A complex argument takes two neighbouring
// words, so one of them gives the same bytes as two real ones.
TEST(AmdGenerator, RegisterSequences) {
    // In the expected bytes Gen(n) is vector register n + 2, because register 0 is taken by Ret
    // and Left. So g0, g1 and g2 appear as 2, 3 and 4: the plain move C5 FD 28 D3 is ymm2 from
    // ymm3.
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1), g2 = Reg::Gen(2);
    struct Case {
        const char* name;
        NativeForm form;
        std::function<void(X86Generator&)> body;
        // An empty string means the call must emit nothing.
        const char* bytes;
    };
    // The exchange is three XORs without a scratch register: 2 ^= 3, 3 ^= 2, 2 ^= 3. Applied to a
    // register and itself it would leave zero, hence the rows demanding no code for that case.
    // Greater-than swaps its sources and uses the less-than predicate 1, so g1 > g2 is encoded as
    // 4 < 3. The fused row with a separate destination first copies g0 to register 5, then uses
    // the 132 order: 5 = 5 * 3 + 4.
    const Case cases[] = {
        {"move onto itself", NativeForm::Scalar, [&](X86Generator& g) { g.mov(g0, g0); }, ""},
        {"Ret to Left shares register 0", NativeForm::Avx4, [&](X86Generator& g) { g.mov(Reg::Ret, Reg::Left); }, ""},
        {"move", NativeForm::Scalar, [&](X86Generator& g) { g.mov(g0, g1); }, "C5 FD 28 D3"},
        {"sse move", NativeForm::Sse, [&](X86Generator& g) { g.mov(g0, g1); }, "66 48 0F 28 D3"},
        {"exchange", NativeForm::Scalar, [&](X86Generator& g) { g.xchg(g0, g1); },
         "C5 ED 57 D3 C5 E5 57 DA C5 ED 57 D3"},
        {"exchange with itself", NativeForm::Scalar, [&](X86Generator& g) { g.xchg(g0, g0); }, ""},
        {"sse exchange with itself", NativeForm::Sse, [&](X86Generator& g) { g.xchg(g1, g1); }, ""},
        {"avx512 exchange with itself", NativeForm::Avx512, [&](X86Generator& g) { g.xchg(g2, g2); }, ""},
        {"less-than", NativeForm::Avx4, [&](X86Generator& g) { g.binary(BinaryOp::LittleThan, g0, g1, g2); },
         "C5 E5 C2 D4 01"},
        {"greater-than as swapped less-than", NativeForm::Avx4,
         [&](X86Generator& g) { g.binary(BinaryOp::GreaterThan, g0, g1, g2); }, "C5 DD C2 D3 01"},
        {"fused, dst the addend", NativeForm::Scalar,
         [&](X86Generator& g) { g.ternary(TernaryOp::MulAdd, g2, g0, g1, g2); }, "C4 E2 E9 B9 E3"},
        {"fused, dst apart", NativeForm::Scalar,
         [&](X86Generator& g) { g.ternary(TernaryOp::MulAdd, Reg::Gen(3), g0, g1, g2); }, "C5 FD 28 EA C4 E2 D9 99 EB"},
        {"vector load", NativeForm::Avx4, [&](X86Generator& g) { g.load(g1, Loc::Mem(5)); },
         "C4 C1 7D 10 9D A0 00 00 00"},
        {"vector parameter broadcast", NativeForm::Avx4, [&](X86Generator& g) { g.load(g0, Loc::Param(3)); },
         "C4 C2 7D 19 57 18"},
        {"eight-lane stack load", NativeForm::Avx512, [&](X86Generator& g) { g.load(g0, Loc::Stack(2)); },
         "62 F1 FD 48 10 53 02"},
        {"eight-lane parameter broadcast", NativeForm::Avx512, [&](X86Generator& g) { g.load(g0, Loc::Param(3)); },
         "62 D2 FD 48 19 57 03"},
        {"eight-lane equality", NativeForm::Avx512, [&](X86Generator& g) { g.binary(BinaryOp::Equal, g0, g1, g2); },
         "62 F1 E5 48 C2 CC 00 62 F2 FE 48 38 D1"},
        // Stack indices 1 to 5 packed: rcx by a 64-bit move, edx by a 32-bit
        // one; r8 and r9 untouched.
        {"indirect argument list", NativeForm::Scalar,
         [&](X86Generator& g) {
             // Each index takes 16 bits, the first argument lowest, four to a register. Indices 1
             // to 4 make 0x0004000300020001 in rcx, and 5 goes alone into edx. An argument that is
             // no stack slot leaves a zero word, so Mem(1) followed by Stack(7) packs to
             // 0x00070000.
             g.load_args({false, true, {Loc::Stack(1), Loc::Stack(2), Loc::Stack(3), Loc::Stack(4), Loc::Stack(5)}});
         },
         "48 B9 01 00 02 00 03 00 04 00 BA 05 00 00 00"},
        {"indirect list without Stack words", NativeForm::Scalar,
         [&](X86Generator& g) { g.load_args({false, true, {Loc::Mem(1), Loc::Stack(7)}}); }, "B9 00 00 07 00"},
        {"empty indirect list", NativeForm::Scalar, [&](X86Generator& g) { g.load_args({false, true, {}}); }, ""},
        {"direct argument list", NativeForm::Scalar,
         [&](X86Generator& g) { g.load_args({false, false, {Loc::Mem(1), Loc::Stack(2)}}); },
         "C4 C1 7B 10 45 08 C5 FB 10 4B 10"},
        {"four-lane direct list with a parameter", NativeForm::Avx4,
         [&](X86Generator& g) { g.load_args({false, false, {Loc::Param(3)}}); }, "C4 C2 7D 19 47 18"},
        {"saved arguments", NativeForm::Scalar, [&](X86Generator& g) { g.save_args({2, false, false}); },
         "C5 FB 11 83 80 00 00 00 C5 FB 11 8B 88 00 00 00"},
        {"four-lane saved argument", NativeForm::Avx4, [&](X86Generator& g) { g.save_args({1, false, false}); },
         "C5 FD 11 83 00 02 00 00"},
        {"complex saved argument", NativeForm::Scalar, [&](X86Generator& g) { g.save_args({1, true, false}); },
         "C5 FB 11 83 80 00 00 00 C5 FB 11 8B 88 00 00 00"},
        // Unpacked, bounded by the frame (no frame here: 0 words), scaled to
        // the four-lane unit.
        {"four-lane indirect save", NativeForm::Avx4, [&](X86Generator& g) { g.save_args({2, false, true}); },
         "48 8B C1 48 0F B7 C0 48 81 F8 00 00 00 00 0F 83 00 00 00 00 48 C1 E0 02 C5 FD 10 04 C3 "
         "48 8B C1 48 C1 E8 10 48 0F B7 C0 48 81 F8 00 00 00 00 0F 83 00 00 00 00 48 C1 E0 02 C5 FD 10 0C C3"},
        // rsp is the frame base only at the main body's level.
        {"subroutine call", NativeForm::Scalar, [&](X86Generator& g) { g.call_label("f"); },
         "48 3B E3 0F 85 00 00 00 00 48 83 EC 08 E8 00 00 00 00 48 83 C4 08"},
        {"subroutine return", NativeForm::Scalar, [&](X86Generator& g) { g.ret(); }, "48 3B E3 0F 84 00 00 00 00 C3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own generator inside emitted(), so no state carries over between
        // rows.
        EXPECT_EQ(hex(emitted(c.form, c.body)), c.bytes);
    }
}

// Checks that bad registers are recorded as errors in four of the forms, without asking for
// particular code.
TEST(AmdGenerator, RefusesStaticAndOutOfRangeRegisters) {
    static const Mir mir;
    for (NativeForm form : {NativeForm::Scalar, NativeForm::Sse, NativeForm::Avx4, NativeForm::Avx512}) {
        X86Generator gen(form, mir);
        // Static registers must be replaced before code generation; reaching the generator with
        // one is an error in each form tested here.
        gen.mov(Reg::Gen(0), Reg::Static(3));
        ASSERT_TRUE(gen.assembler().error().has_value());
        EXPECT_EQ(*gen.assembler().error(), "passing static registers to codegen");
        // A second generator is needed because the first already holds an error, which would make
        // the check below pass whatever happened.
        X86Generator wide(form, mir);
        // Gen(30) would be vector register 32 after the offset of two. That is one past the last
        // register even for the eight-lane form, and far past the 16 that the other encodings can
        // name.
        wide.unary(UnaryOp::Neg, Reg::Gen(30), Reg::Gen(0));
        EXPECT_TRUE(wide.assembler().error().has_value());
    }
}

// Whole generated bodies of random programs in every form, the forms this
// processor cannot run included: every instruction decodes, and each form
// keeps to its instruction set (SSE: no VEX; scalar and four-lane: no
// AVX-512 registers; eight-lane: 512-bit vectors).
TEST(AmdGenerator, GeneratedBodiesDecodeWithinTheirInstructionSets) {
    // The whole test rests on reading the code back, so there is nothing to check without the
    // disassembler.
    if (!testing::have_objdump()) GTEST_SKIP() << "objdump is not installed";
    // Each form's bodies are disassembled together, in one run of objdump.
    for (NativeForm form : {NativeForm::Scalar, NativeForm::Sse, NativeForm::Avx4, NativeForm::Avx512}) {
        // Counts the lines that use a 512-bit register, over the twelve programs of one form.
        std::size_t wide = 0;
        // Holds one body per seed in order. The checks in the loop are fatal, so no seed can be
        // skipped, and the trace further down can name seed i + 1 for entry i.
        std::vector<std::vector<std::uint8_t>> codes;
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(fmt::format("{} seed {}", form_name(form), seed));
            Config config;
            // The SSE form needs its own compiler type, set before the program is built, because
            // the configuration goes into the Mir.
            config.ty = form == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
            config.options = 0x200 | kOptCompact | kOptFastmath;
            jit::testing::RandomIr gen(seed, {});
            Mir mir(config);
            ASSERT_TRUE(gen.build(mir).has_value());
            // The random program is lowered with its constants before it is decoded; the generator
            // works on the decoded result.
            ASSERT_TRUE(compile_to_ir(mir, gen.constants()).has_value());
            const auto program = decode_program(mir.bytecode());
            ASSERT_TRUE(program);
            // The generator calls then follow a fixed order: prologue, body, success epilogue,
            // teardown.
            X86Generator g(form, mir);
            // Odd seeds through the points entry of the vector forms.
            if (seed % 2 == 1 && lane_count(form) > 1) g.points_prologue({0, 7, 64, 2});
            else g.main_prologue({4, 3, 64, 2});
            ASSERT_TRUE(g.emit_body(*program));
            g.success_epilogue();
            g.main_teardown();
            // The code is kept without label fix-up, which is enough here: the decoder needs the
            // right lengths and opcodes, not real jump distances.
            codes.push_back(g.code());
        }
        const auto texts = testing::disassemble_each(codes);
        ASSERT_TRUE(texts);
        for (std::size_t i = 0; i < codes.size(); ++i) {
            SCOPED_TRACE(fmt::format("{} seed {}", form_name(form), i + 1));
            for (const std::string& l : (*texts)[i]) {
                // The disassembler prints "(bad)" where the bytes form no instruction, so a wrong
                // prefix or length in the middle of a body shows up here.
                EXPECT_EQ(l.find("(bad)"), std::string::npos) << l;
                if (form == NativeForm::Sse) {
                    // VEX mnemonics begin with "v", while none of the legacy ones in use do, so
                    // the first letter tells the two encodings apart.
                    EXPECT_NE(l[0], 'v') << l;
                }
                if (form != NativeForm::Avx512) {
                    EXPECT_EQ(l.find("zmm"), std::string::npos) << l;
                    // k1 is the mask register seen in the eight-lane sequences; a mention of it in
                    // another form means an AVX-512 instruction slipped in.
                    EXPECT_EQ(l.find("k1"), std::string::npos) << l;
                }
                if (l.find("zmm") != std::string::npos) ++wide;
            }
        }
        // Guards the test itself: the other checks would also pass if the eight-lane form emitted
        // narrow code, so a good number of 512-bit lines is required.
        if (form == NativeForm::Avx512) {
            EXPECT_GT(wide, 100u);
        }
    }
    // The complex form over random programs read as complex ones: VEX only,
    // 128-bit values.
    std::vector<std::vector<std::uint8_t>> codes;
    // Remembers which seed each body came from. Programs can be refused in this loop, so the
    // position in codes no longer gives the seed.
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(fmt::format("complex seed {}", seed));
        Config config;
        config.ty = CompilerType::Native;
        config.options = 0x200 | kOptCompact | kOptComplex;
        jit::testing::RandomIr gen(seed, {});
        Mir mir(config);
        ASSERT_TRUE(gen.build(mir).has_value());
        // This path has no compile_to_ir step. The program is decoded as it was built, so its
        // constants are attached by hand before the generator sees it.
        mir.constants() = gen.constants();
        const auto program = decode_program(mir.bytecode());
        ASSERT_TRUE(program);
        X86Generator g(NativeForm::Complex, mir);
        g.main_prologue({8, 6, 64, 4});
        if (!g.emit_body(*program)) continue;  // a program the complex lowering refuses
        g.success_epilogue();
        g.main_teardown();
        codes.push_back(g.code());
        // Pushed together with the code, and after the point where a program can be refused, so
        // both vectors stay the same length.
        seeds.push_back(seed);
    }
    const auto texts = testing::disassemble_each(codes);
    ASSERT_TRUE(texts);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(fmt::format("complex seed {}", seeds[i]));
        for (const std::string& l : (*texts)[i]) {
            EXPECT_EQ(l.find("(bad)"), std::string::npos) << l;
            EXPECT_EQ(l.find("zmm"), std::string::npos) << l;
            EXPECT_EQ(l.find("k1"), std::string::npos) << l;
        }
    }
    // At least 7 of the 12 programs must get through. Otherwise a lowering that refused nearly
    // everything would leave the loop above with little to check and still pass.
    EXPECT_GT(codes.size(), 6u);
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

// The frame of a fast function byte for byte: three pushes, the memory
// block and frame on its own stack, the argument stored and the output word
// zeroed, the body, the result returned in xmm0.
TEST(AmdGenerator, FastFunctionFrame) {
    // A default configuration and three instructions: copy memory word 0 to word 1 and stop. With
    // so small a body the frame code makes up most of the result.
    Mir mir(Config{});
    for (const mir::Instruction& i : std::vector<mir::Instruction>{mir::Load{Reg::Gen(0), Loc::Mem(0)},
                                                                   mir::Save{Reg::Gen(0), Loc::Mem(1)}, mir::End{}})
        ASSERT_TRUE(mir.encode_instruction(i));
    // The fast entry takes its argument in xmm0 and returns the result there, so the function has
    // to make its own memory block: r13 points to it and rbx to the frame below it.
    const auto code = generate_x86(mir, NativeForm::Scalar, {1, 1, 0, 0}, EntryMode::Fast);
    ASSERT_TRUE(code) << code.error().message;
    // The first line is the entry, the second stores the argument and zeroes the output word, the
    // third is the body with the zero status in rax, and the last loads the result and unwinds.
    // Under the System V convention rsp is 8 off a 16-byte boundary on entry; three pushes bring
    // it onto one, and the reservations of 0x20 and 0x210 bytes keep it there.
    const std::string want =
        "55 53 41 55 48 8B EC 48 81 EC 20 00 00 00 4C 8B EC 48 81 EC 10 02 00 00 48 8B DC "
        "C4 C1 7B 11 45 00 C5 FD 57 C0 C4 C1 7B 11 45 08 "
        "C4 C1 7B 10 55 00 C4 C1 7B 11 55 08 48 33 C0 "
        "C4 C1 7B 10 45 08 C5 F8 77 48 8B E5 41 5D 5B 5D C3";
    // Each byte takes three characters except the last, which has no space after it. Adding 1
    // makes the length a multiple of three, so "55 53" has 5 characters and gives 2.
    const std::size_t n = (want.size() + 1) / 3;
    // Needed before the copy below, which would otherwise run past the end of a shorter result.
    ASSERT_GE(code->size(), n);
    // Only the part up to and including ret is compared, so anything the generator places behind
    // the function does not affect this test.
    const std::vector<std::uint8_t> head(code->begin(), code->begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(hex(head), want);
    if (!testing::have_objdump()) GTEST_SKIP() << "objdump is not installed: bytes checked, disassembly not";
    const auto lines = testing::disassemble(head);
    ASSERT_TRUE(lines.has_value());
    // Points to watch when the frame changes: the pops must mirror the pushes; rsp is restored
    // from rbp before them, which releases both reservations at once; and vzeroupper may follow
    // the load of the result, because it clears only the bits above the low 128 and leaves xmm0 as
    // it is.
    const std::vector<std::string> text = {"push rbp",
                                           "push rbx",
                                           "push r13",
                                           "mov rbp,rsp",
                                           "sub rsp,0x20",
                                           "mov r13,rsp",
                                           "sub rsp,0x210",
                                           "mov rbx,rsp",
                                           "vmovsd QWORD PTR [r13+0x0],xmm0",
                                           "vxorpd ymm0,ymm0,ymm0",
                                           "vmovsd QWORD PTR [r13+0x8],xmm0",
                                           "vmovsd xmm2,QWORD PTR [r13+0x0]",
                                           "vmovsd QWORD PTR [r13+0x8],xmm2",
                                           "xor rax,rax",
                                           "vmovsd xmm0,QWORD PTR [r13+0x8]",
                                           "vzeroupper",
                                           "mov rsp,rbp",
                                           "pop r13",
                                           "pop rbx",
                                           "pop rbp",
                                           "ret"};
    EXPECT_EQ(*lines, text);
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

// Cutting a tentative sequence back: a reference past the cut goes with
// it (its placeholder is gone, so patching it would write past the code),
// one before the cut stays; a label past the cut is refused.
TEST(AmdAssembler, RewindDropsTheReferencesPastTheCut) {
    // Offsets in this part: a filler byte at 0, the first reference at 1 to 4, another filler at
    // 5, so the cut is at 6.
    Assembler a;
    a.byte(0x90);
    a.label_ref("target");
    a.byte(0x90);
    const std::size_t mark = a.size();
    // The reference to be dropped: its placeholder would take bytes 6 to 9.
    a.label_ref("target");
    a.rewind(mark);
    // Written at offset 6, where the dropped placeholder began. Were that reference still
    // recorded, fix_up would overwrite this byte or write beyond the end.
    a.byte(0xCC);
    a.set_label("target");
    ASSERT_TRUE(a.fix_up());
    // The label is at 7 and the first field ends at 5, so it is patched to 2. The 0xCC byte is
    // untouched.
    EXPECT_EQ(hex(a.code()), "90 02 00 00 00 90 CC");

    // Here the label sits at offset 1 and the cut goes back to 0. The label would then name a
    // position that no longer exists, so rewind records an error that names it.
    Assembler b;
    b.byte(0x90);
    b.set_label("inside");
    b.byte(0x90);
    b.rewind(0);
    ASSERT_TRUE(b.error().has_value());
    EXPECT_EQ(*b.error(), "label inside lies in code that was cut back");
}

// The load fold: a two-byte VEX load into register 0 and the four-byte VEX
// instruction reading it become one instruction with the load's memory
// operand; every other pair is left as emitted.
TEST(AmdGenerator, FoldsALoadIntoTheFollowingInstruction) {
    // With Gen(n) as register n + 2, these are registers 2 and 3 in the expected code. Ret is
    // register 0, the one whose load can be folded.
    const Reg g0 = Reg::Gen(0), g1 = Reg::Gen(1);
    struct Case {
        const char* name;
        NativeForm form;
        std::function<void(X86Generator&)> body;
        const char* bytes;
        // Also carries the expected outcome: a "; " in it means two instructions are left, so the
        // load was not folded.
        const char* text;
    };
    const Case cases[] = {
        {"Stack load into an add", NativeForm::Scalar,
         [&](X86Generator& g) {
             // Slot 3 is at rbx + 24. Unfolded, the pair would be C5 FB 10 43 18 and C5 EB 58 D8.
             // The fold keeps the add's prefix and opcode and merges the ModRM bytes: reg 3 from
             // the add, base and displacement mode from the load, giving 5B and then the
             // displacement 18.
             g.load(Reg::Ret, Loc::Stack(3));
             g.binary(BinaryOp::Plus, g1, g0, Reg::Ret);
         },
         "C5 EB 58 5B 18", "vaddsd xmm3,xmm2,QWORD PTR [rbx+0x18]"},
        {"Stack load, far displacement", NativeForm::Scalar,
         [&](X86Generator& g) {
             // Slot 40 is at byte 320, or 0x140, which does not fit a signed byte. The fold has to
             // carry over a four-byte displacement as well as the short one.
             g.load(Reg::Ret, Loc::Stack(40));
             g.binary(BinaryOp::Times, g1, g0, Reg::Ret);
         },
         "C5 EB 59 9B 40 01 00 00", "vmulsd xmm3,xmm2,QWORD PTR [rbx+0x140]"},
        {"constant into a divide", NativeForm::Scalar,
         [&](X86Generator& g) {
             // In the scalar form the constant is loaded by a RIP-relative instruction in two-byte
             // VEX. Its field starts at byte 4 both in the load and in the folded divide, and both
             // end at byte 8, so the distance to the constant does not change.
             g.load_const(Reg::Ret, 0);
             g.binary(BinaryOp::Divide, g0, g0, Reg::Ret);
         },
         "C5 EB 5E 15 00 00 00 00", "vdivsd xmm2,xmm2,QWORD PTR [rip+0x0]"},
        {"four-lane Stack load", NativeForm::Avx4,
         [&](X86Generator& g) {
             // A four-lane slot is 32 bytes, so slot 1 is at 0x20. Subtraction also pins the
             // operand order: the loaded value stays the one subtracted.
             g.load(Reg::Ret, Loc::Stack(1));
             g.binary(BinaryOp::Minus, g1, g0, Reg::Ret);
         },
         "C5 ED 5C 5B 20", "vsubpd ymm3,ymm2,YMMWORD PTR [rbx+0x20]"},
        {"Mem base: three-byte VEX, no fold", NativeForm::Scalar,
         [&](X86Generator& g) {
             // The memory block is addressed through r13, whose high register bit has no place in
             // the two-byte VEX prefix. The load therefore starts with C4 and is left alone.
             g.load(Reg::Ret, Loc::Mem(1));
             g.binary(BinaryOp::Plus, g1, g0, Reg::Ret);
         },
         "C4 C1 7B 10 45 08 C5 EB 58 D8", "vmovsd xmm0,QWORD PTR [r13+0x8]; vaddsd xmm3,xmm2,xmm0"},
        {"register 0 as the first source: no fold", NativeForm::Scalar,
         [&](X86Generator& g) {
             // A VEX instruction can take memory only as its r/m operand, which is the second
             // source here. The first source must be a register, and since subtraction cannot swap
             // its operands the load has to stay.
             g.load(Reg::Ret, Loc::Stack(3));
             g.binary(BinaryOp::Minus, g1, Reg::Ret, g0);
         },
         "C5 FB 10 43 18 C5 FB 5C DA", "vmovsd xmm0,QWORD PTR [rbx+0x18]; vsubsd xmm3,xmm0,xmm2"},
        {"load into another register: no fold", NativeForm::Scalar,
         [&](X86Generator& g) {
             // The fold applies to loads into register 0 alone, even though register 3 is
             // overwritten by the add in this case.
             g.load(g1, Loc::Stack(3));
             g.binary(BinaryOp::Plus, g1, g0, g1);
         },
         "C5 FB 10 5B 18 C5 EB 58 DB", "vmovsd xmm3,QWORD PTR [rbx+0x18]; vaddsd xmm3,xmm2,xmm3"},
        {"broadcast constant in four lanes: no fold", NativeForm::Avx4,
         [&](X86Generator& g) {
             // With four lanes the constant is a single word spread by a broadcast. Used directly
             // as a memory operand of vaddpd, it would be read as 32 bytes, not as one repeated
             // word.
             g.load_const(Reg::Ret, 0);
             g.binary(BinaryOp::Plus, g1, g0, Reg::Ret);
         },
         "C4 E2 7D 19 05 00 00 00 00 C5 ED 58 D8", "vbroadcastsd ymm0,QWORD PTR [rip+0x0]; vaddpd ymm3,ymm2,ymm0"},
        {"register 0 as both sources: the first reads what it held", NativeForm::Scalar,
         [&](X86Generator& g) {
             g.load(Reg::Ret, Loc::Stack(3));
             g.binary(BinaryOp::Plus, g1, Reg::Ret, Reg::Ret);
         },
         "C5 FB 58 5B 18", "vaddsd xmm3,xmm0,QWORD PTR [rbx+0x18]"},
        {"four-lane logic", NativeForm::Avx4,
         [&](X86Generator& g) {
             // The same kind of operation as in the scalar logic row further down, but here the
             // load is 32 bytes wide and so is the operation, so the memory operand reads exactly
             // what the load did.
             g.load(Reg::Ret, Loc::Stack(1));
             g.binary(BinaryOp::And, g1, g0, Reg::Ret);
         },
         "C5 ED 54 5B 20", "vandpd ymm3,ymm2,YMMWORD PTR [rbx+0x20]"},
        {"load into register 8 (reg field 0, R set): no fold", NativeForm::Scalar,
         [&](X86Generator& g) {
             // Gen(6) is register 8, whose low three bits are 0, so its ModRM byte looks like a
             // load into register 0. The difference is in the prefix, 7B instead of FB, so the
             // fold has to look at that bit too. The add reads the real register 0, which this
             // load does not write.
             g.load(Reg::Gen(6), Loc::Stack(3));
             g.binary(BinaryOp::Plus, g1, g0, Reg::Ret);
         },
         "C5 7B 10 43 18 C5 EB 58 D8", "vmovsd xmm8,QWORD PTR [rbx+0x18]; vaddsd xmm3,xmm2,xmm0"},
        {"a register move after the load: no fold (vmovapd would demand alignment)", NativeForm::Scalar,
         [&](X86Generator& g) {
             // The scalar form moves registers with a 256-bit vmovapd, whose memory form faults
             // unless the address is a multiple of 32. Slot 3 is an 8-byte word at rbx + 24, and
             // the load reads only that word.
             g.load(Reg::Ret, Loc::Stack(3));
             g.mov(g1, Reg::Ret);
         },
         "C5 FB 10 43 18 C5 FD 28 D8", "vmovsd xmm0,QWORD PTR [rbx+0x18]; vmovapd ymm3,ymm0"},
        {"256-bit logic after a one-word load: no fold (it would read 32 bytes)", NativeForm::Scalar,
         [&](X86Generator& g) {
             // Logic operations are 256 bits wide even in the scalar form. Folded, this one would
             // read 32 bytes starting at slot 3, and so take in slots 4 to 6 as well.
             g.load(Reg::Ret, Loc::Stack(3));
             g.binary(BinaryOp::And, g1, g0, Reg::Ret);
         },
         "C5 FB 10 43 18 C5 ED 54 D8", "vmovsd xmm0,QWORD PTR [rbx+0x18]; vandpd ymm3,ymm2,ymm0"},
        {"SSE: legacy encodings never fold", NativeForm::Sse,
         [&](X86Generator& g) {
             // These instructions start with F2 48 and not with a VEX prefix, so the pair does not
             // match the pattern the fold looks for.
             g.load(Reg::Ret, Loc::Stack(3));
             g.binary(BinaryOp::Plus, g0, g0, Reg::Ret);
         },
         "F2 48 0F 10 43 18 F2 48 0F 58 D0", "movsd xmm0,QWORD PTR [rbx+0x18]; addsd xmm2,xmm0"},
    };
    const bool check_text = testing::have_objdump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mir mir;
        // Provides constant 0 for the rows that load it; for the other rows it is unused.
        mir.constants() = {2.5};
        X86Generator g(c.form, mir);
        // Emits the pair as two instructions; the fold is a separate step, requested by the check
        // below.
        c.body(g);
        // Folded exactly where one instruction is left.
        EXPECT_EQ(g.fold_load(), std::string_view(c.text).find(';') == std::string_view::npos);
        // Set after the fold, so it lies behind whichever code is left. No fix-up follows, so a
        // RIP-relative field still reads as zero in the bytes.
        g.assembler().set_label("_const_0_");
        ASSERT_FALSE(g.assembler().error().has_value());
        std::vector<std::uint8_t> code = g.code();
        EXPECT_EQ(hex(code), c.bytes);
        // Moves on to the next case and does not skip the test, so the bytes of the remaining rows
        // are still checked on a host without the disassembler.
        if (!check_text) continue;
        const auto lines = testing::disassemble(code);
        ASSERT_TRUE(lines.has_value());
        std::string joined;
        for (const std::string& l : *lines) joined += (joined.empty() ? "" : "; ") + l;
        EXPECT_EQ(joined, c.text);
    }
}

}  // namespace
}  // namespace corvesta::jit::amd

namespace corvesta::jit::amd {
namespace {

// The features an instruction needs, by its mnemonic and operands (objdump's
// Intel text); nullopt for one this table does not know.
enum class Isa { Base, Sse41, Avx, Fma, Avx512f, Avx512dq };

// Sorts by mnemonic first and operand width second, and the order of the tests matters: "vandpd
// zmm2,zmm3,zmm4" must be caught as AVX-512DQ before the AVX list, which would call it AVX-512F.
// The same mnemonic on ymm registers falls through to plain AVX. A new mnemonic in the generator
// has to be entered here.
std::optional<Isa> isa_of(const std::string& line) {
    // For an instruction without operands, such as "ret", no space is found and the whole line is
    // taken.
    const std::string m = line.substr(0, line.find(' '));
    // An instruction counts as AVX-512 if it names a zmm register, carries a mask in braces, or
    // has k1 as an operand in first or later position.
    const bool wide = line.find("zmm") != std::string::npos || line.find("{k") != std::string::npos ||
                      line.find(",k1") != std::string::npos || line.find(" k1") != std::string::npos;
    static const std::vector<std::string> base = {
        "mov",   "push",   "pop",    "sub",   "add",     "and",     "or",      "xor",     "cmp",     "test",  "lea",
        "call",  "ret",    "je",     "jne",   "jp",      "jae",     "ja",      "jmp",     "dec",     "movzx", "shr",
        "shl",   "nop",    "movabs", "movsd", "movapd",  "movupd",  "addsd",   "subsd",   "mulsd",   "divsd", "sqrtsd",
        "andpd", "andnpd", "orpd",   "xorpd", "ucomisd", "cmpeqsd", "cmpltsd", "cmplesd", "cmpneqsd"};
    // Compared as whole words, so "movsd" does not also match its VEX counterpart "vmovsd".
    if (std::ranges::find(base, m) != base.end()) return Isa::Base;
    if (m == "roundsd") return Isa::Sse41;
    if (m == "vpmovm2q" || m == "vpmovq2m") return Isa::Avx512dq;
    // The 512-bit floating-point logic operations are not part of the AVX-512 foundation but of
    // the DQ extension, unlike the 512-bit arithmetic.
    if (wide && (m == "vandpd" || m == "vandnpd" || m == "vorpd" || m == "vxorpd")) return Isa::Avx512dq;
    // Matched by prefix, since the order digits and the scalar or packed suffix vary while the
    // required feature does not.
    if (m.starts_with("vfmadd") || m.starts_with("vfmsub") || m.starts_with("vfnmadd") || m.starts_with("vfnmsub"))
        return wide ? Isa::Avx512f : Isa::Fma;
    // The mask moves look like VEX instructions and may name no zmm register, so they are listed
    // here by name and do not depend on the width test.
    if (m == "kmovw" || m == "knotw" || m == "vrndscalepd" || m == "vblendmpd") return Isa::Avx512f;
    static const std::vector<std::string> avx = {
        "vmovsd",    "vmovupd",   "vmovapd",  "vaddsd",    "vsubsd",    "vmulsd",      "vdivsd",       "vsqrtsd",
        "vaddpd",    "vsubpd",    "vmulpd",   "vdivpd",    "vsqrtpd",   "vandpd",      "vandnpd",      "vorpd",
        "vxorpd",    "vucomisd",  "vroundsd", "vroundpd",  "vblendvpd", "vmovmskpd",   "vbroadcastsd", "vzeroupper",
        "vunpcklpd", "vunpckhpd", "vshufpd",  "vaddsubpd", "vmovddup",  "vcmpeqsd",    "vcmpltsd",     "vcmplesd",
        "vcmpneqsd", "vcmpeqpd",  "vcmpltpd", "vcmplepd",  "vcmpneqpd", "vinsertf128", "vextractf128"};
    if (std::ranges::find(avx, m) != avx.end()) return wide ? Isa::Avx512f : Isa::Avx;
    // Left to the caller, which treats an unknown mnemonic as a failure and does not assume a
    // feature for it.
    return std::nullopt;
}

// Whether the form's processor gate checks the feature: without it (all
// others present) the form must be refused.
bool gate_checks(NativeForm form, Isa isa) {
    // Starts from a processor with each listed feature and takes away exactly one below. A refusal
    // can then be due only to that feature.
    X86Features f{.sse41 = true, .avx = true, .fma = true, .avx512f = true, .avx512dq = true};
    switch (isa) {
        // The baseline instructions exist on each x86-64 processor, so there is no feature to take
        // away and nothing to ask the gate.
        case Isa::Base: return true;
        case Isa::Sse41: f.sse41 = false; break;
        case Isa::Avx: f.avx = false; break;
        case Isa::Fma: f.fma = false; break;
        case Isa::Avx512f: f.avx512f = false; break;
        case Isa::Avx512dq: f.avx512dq = false; break;
    }
    // True when the form is refused without the feature. If the gate still lets the form run, it
    // does not depend on the feature, and an instruction that needs it would have got past the
    // gate.
    return !form_runs_on(form, f);
}

// Every instruction a form emits needs only features its processor gate
// checks (a host without one would die on an illegal instruction): random
// bodies in every form through the column, points and fast entries, with
// fast math on and off, plus subroutines with argument lists and calls of
// real and complex functions; an instruction the table does not know fails.
TEST(AmdGenerator, EveryEmittedInstructionIsCheckedByItsFormsGate) {
    if (!testing::have_objdump()) GTEST_SKIP() << "objdump is not installed";
    using namespace mir;
    // A hand-written program for what the random ones may not contain: calls of library functions
    // with one and two arguments, then one subroutine with a direct argument list and one with an
    // indirect list. The jump to "@success" keeps the main body from running on into "f". The
    // subroutines read slots 16 and 17, the first two places where saved arguments are stored.
    const std::vector<Instruction> calls = {Load{Reg::Left, Loc::Mem(0)},
                                            Call{1, "sin_cos"},
                                            Save{Reg::Ret, Loc::Mem(4)},
                                            Load{Reg::Left, Loc::Mem(0)},
                                            Load{Reg::Right, Loc::Mem(1)},
                                            Call{2, "atan2"},
                                            Save{Reg::Ret, Loc::Mem(5)},
                                            Load{Reg::Left, Loc::Mem(0)},
                                            Load{Reg::Right, Loc::Mem(1)},
                                            Call{2, "cplx_exp"},
                                            Save{Reg::Ret, Loc::Mem(6)},
                                            LoadArgs{false, false, {Loc::Mem(0), Loc::Mem(1), Loc::Param(0)}},
                                            Call{0, "f"},
                                            LoadArgs{false, true, {Loc::Stack(20), Loc::Stack(21)}},
                                            Call{0, "g"},
                                            Save{Reg::Ret, Loc::Mem(4)},
                                            Goto{"@success"},
                                            Label{"f"},
                                            SaveArgs{3, false, false},
                                            Load{Reg::Ret, Loc::Stack(16)},
                                            Goto{".ret"},
                                            Label{"g"},
                                            SaveArgs{2, false, true},
                                            Load{Reg::Ret, Loc::Stack(17)},
                                            Goto{".ret"},
                                            End{}};
    // Every body's code, its form and its label, disassembled together in
    // one run of objdump once all are emitted.
    struct Emitted {
        // Kept beside the code because the gate to ask differs from body to body.
        NativeForm form;
        // Needed because combinations are left out or refused along the way, so a position in the
        // list does not tell which body it was.
        std::string label;
        std::vector<std::uint8_t> code;
    };
    std::vector<Emitted> emitted;
    for (NativeForm form :
         {NativeForm::Scalar, NativeForm::Sse, NativeForm::Avx4, NativeForm::Avx512, NativeForm::Complex}) {
        // Seed 0 stands for the hand-written call program; 1 to 16 are random programs.
        for (std::uint64_t seed = 0; seed <= 16; ++seed) {
            // Mode 0 is the column entry, 1 the points entry and 2 the fast entry.
            for (int mode = 0; mode < 3; ++mode) {
                // The points entry is tried with the forms of several lanes, and the fast entry on
                // the next line with those of one lane, so each form goes through two of the three
                // modes at most.
                if (mode == 1 && lane_count(form) == 1) continue;
                if (mode == 2 && lane_count(form) > 1) continue;
                std::string label = fmt::format("{} seed {} entry {}", form_name(form), seed, mode);
                SCOPED_TRACE(label);
                Config config;
                config.ty = form == NativeForm::Sse ? CompilerType::AmdSse : CompilerType::Native;
                // Even seeds, the call program included, run with fast math and odd ones without,
                // so both kinds of lowering reach the check.
                config.options = 0x200 | kOptCompact | (seed % 2 == 0 ? kOptFastmath : 0) |
                                 (form == NativeForm::Complex ? kOptComplex | kOptParallelMul : 0);
                Mir mir(config);
                if (seed == 0) {
                    // The SSE form refuses argument lists; the complex form
                    // lowers the real calls.
                    if (form == NativeForm::Sse) continue;
                    for (const Instruction& i : calls) ASSERT_TRUE(mir.encode_instruction(i));
                    // The instructions were encoded one by one, so the index of the labels "f" and
                    // "g" is built before the program is decoded and its calls and jumps are
                    // resolved.
                    ASSERT_TRUE(mir.rebuild_label_index());
                } else {
                    jit::testing::RandomIr gen(seed, {});
                    ASSERT_TRUE(gen.build(mir).has_value());
                    // The complex form takes the program as built and only needs its constants;
                    // the real forms go through compile_to_ir, which is given the constants
                    // itself.
                    if (form == NativeForm::Complex) mir.constants() = gen.constants();
                    else ASSERT_TRUE(compile_to_ir(mir, gen.constants()).has_value());
                }
                const auto program = decode_program(mir.bytecode());
                ASSERT_TRUE(program);
                X86Generator g(form, mir);
                const NativeLayout layout{4, 3, 64, 2};
                // The prologue chosen here must match the closing calls below: the fast entry ends
                // with fast_epilogue, the other two with main_teardown.
                if (mode == 1) g.points_prologue({0, 7, 64, 2});
                else if (mode == 2) g.fast_prologue({4, 3, 64, 0});
                else g.main_prologue(layout);
                if (!g.emit_body(*program)) continue;  // a program this form refuses
                g.success_epilogue();
                if (mode == 2) g.fast_epilogue(4);
                else g.main_teardown();
                // The label can be moved out because SCOPED_TRACE has already made its own copy of
                // the text.
                emitted.push_back({form, std::move(label), g.code()});
            }
        }
    }
    std::vector<std::vector<std::uint8_t>> codes;
    // Copied in the same order, so that text i belongs to entry i of the list.
    for (const Emitted& e : emitted) codes.push_back(e.code);
    const auto texts = testing::disassemble_each(codes);
    ASSERT_TRUE(texts);
    std::size_t lines_seen = 0;
    for (std::size_t i = 0; i < emitted.size(); ++i) {
        SCOPED_TRACE(emitted[i].label);
        for (const std::string& l : (*texts)[i]) {
            ++lines_seen;
            const auto isa = isa_of(l);
            // An unlisted mnemonic stops the test and prints the line, so a new instruction in the
            // generator cannot pass without someone deciding which feature it needs.
            ASSERT_TRUE(isa.has_value()) << "unclassified: " << l;
            EXPECT_TRUE(gate_checks(emitted[i].form, *isa)) << l;
        }
    }
    // Shows that the loop really saw a large amount of code. Refused programs are left out without
    // a failure, so a generator that refused most of them would otherwise go unnoticed here.
    EXPECT_GT(lines_seen, 10000u);
}

}  // namespace
}  // namespace corvesta::jit::amd
