// The SSE form of the x86-64 generator: what its two-operand legacy
// encodings need beyond the shared operations (the destination rule).
#include "jit/amd/codegen.hpp"

namespace corvesta::jit::amd {

void X86Generator::sse_op(std::uint8_t prefix, X86Op op, std::uint8_t d, std::uint8_t a, const RmOperand& b,
                          bool commutative, std::optional<std::uint8_t> imm) {
    if (d == a) return enc_.legacy(prefix, op, d, b, imm);
    if (b.is_reg && b.reg == d) {
        if (commutative) return enc_.legacy(prefix, op, d, a, imm);
        // d is the right operand: keep it in the private slot rather than
        // exchanging, which would leave a's register holding the old d.
        enc_.legacy(0x66, X86Op::StoreAligned, d, slot(6));  // movapd [slot], d
        v_mov(d, a);
        return enc_.legacy(prefix, op, d, slot(6), imm);
    }
    v_mov(d, a);
    enc_.legacy(prefix, op, d, b, imm);
}

}  // namespace corvesta::jit::amd
