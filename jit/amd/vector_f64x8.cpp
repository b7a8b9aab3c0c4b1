// What the eight-lane AVX-512 form of the x86-64 generator has beyond the
// shared operations: its comparisons produce a mask register (k1), which it
// turns into lanes of all ones or zeros, blends by, or reads as one bit per
// lane for a branch.
#include "jit/amd/codegen.hpp"

namespace corvesta::jit::amd {

void X86Generator::f64x8_compare_into_k1(std::uint8_t a, const RmOperand& b, std::uint8_t imm) {
    enc_.evex({.reg = 1, .vreg = a}, X86Op::Compare, b, 64, imm);  // vcmppd k1, a, b, imm
}

void X86Generator::f64x8_k1_to_lanes(std::uint8_t d) {
    enc_.evex({.reg = d, .pp = 2}, X86Op::MaskToVector, std::uint8_t{1}, 0);  // vpmovm2q d, k1
}

void X86Generator::f64x8_blend_by_k1(std::uint8_t d, std::uint8_t x, std::uint8_t y) {
    // vblendmpd d {k1}, y, x: x where the condition holds.
    enc_.evex({.mask = Masking::Merge, .mask_reg = 1, .reg = d, .vreg = y}, X86Op::BlendMasked, x, 64);
}

void X86Generator::f64x8_k1_to_eax() {
    enc_.vex_from_evex({.length = 128, .map = 1, .w = false, .pp = 0}, 0x93, 0xC1);  // kmovw eax, k1
}

}  // namespace corvesta::jit::amd
