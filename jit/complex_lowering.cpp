// Complex lowering (see complex_lowering.hpp).
//
// A value whose imaginary part is known to be zero (a constant, a real-valued
// location, a comparison, and what is computed only from such values) keeps
// a realness flag, and its imaginary register is written (as zero) only when
// an operation needs it.

#include "jit/complex_lowering.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace corvesta::jit {

namespace {

using namespace mir;

struct Pair {
    Reg re, im;
};

const Reg kA = Reg::Gen(2), kB = Reg::Gen(3);  // scratch
Loc scratch(std::uint32_t k) { return Loc::Stack(k); }

class Lowering {
public:
    Lowering(const Mir& source, std::unordered_set<Loc, LocHash> real_locs)
        : source_(source), out_(source.config()), real_locs_(std::move(real_locs)) {
        out_.constants() = source.constants();
    }

    Result<Mir> run(std::vector<std::uint32_t>* realness = nullptr) {
        const DecodedProgram decoded = CORVESTA_TRY(source_.decoded());
        const std::vector<mir::Instruction>& program = *decoded;
        for (const Instruction& ins : program) {
            if (realness != nullptr) {
                std::uint32_t mask = 0;
                for (std::size_t c = 0; c < real_.size(); ++c)
                    if (real_[c]) mask |= 1u << c;
                realness->push_back(mask);
            }
            CORVESTA_TRY(std::visit([&](const auto& i) { return lower(i); }, ins));
        }
        CORVESTA_TRY(out_.rebuild_label_index());
        return std::move(out_);
    }

private:
    // --- registers and flags ----------------------------------------------
    static Result<std::size_t> cls(Reg r) {
        switch (r.kind) {
            case RegKind::Ret:
            case RegKind::Left: return std::size_t{0};
            case RegKind::Temp:
            case RegKind::Right: return std::size_t{1};
            case RegKind::Gen:
                if (r.index >= 30)
                    return fail_internal(
                        fmt::format("index out of bounds: the len is 32 but the index is {}", r.index + 2));
                return std::size_t{r.index + 2};
            case RegKind::Static: break;
        }
        return fail_internal("passing static registers to codegen");
    }
    static Result<Pair> pair(Reg r) {
        const std::size_t c = CORVESTA_TRY(cls(r));
        if (c == 0) return Pair{r == Reg::Left ? Reg::Left : Reg::Ret, Reg::Temp};
        if (c == 1) return Pair{Reg::Gen(0), Reg::Gen(1)};
        return Pair{Reg::Gen(static_cast<std::uint8_t>(2 * r.index + 4)),
                    Reg::Gen(static_cast<std::uint8_t>(2 * r.index + 5))};
    }
    Result<bool> real(Reg r) const { return real_[CORVESTA_TRY(cls(r))]; }
    Status set_real(Reg r, bool v) {
        real_[CORVESTA_TRY(cls(r))] = v;
        return {};
    }
    Status materialise(Reg r) {
        if (!CORVESTA_TRY(real(r))) return {};
        const Pair p = CORVESTA_TRY(pair(r));
        CORVESTA_TRY(zero(p.im));
        return set_real(r, false);
    }

    // --- emission ------------------------------------------------------------
    Status emit(const Instruction& i) { return out_.encode_instruction(i); }
    Status un(UnaryOp op, Reg d, Reg s) { return emit(Unary{op, d, s}); }
    Status bin(BinaryOp op, Reg d, Reg a, Reg b) { return emit(Binary{op, d, a, b}); }
    Status mov(Reg d, Reg s) { return d == s ? Status{} : emit(Mov{d, s}); }
    Status zero(Reg d) { return bin(BinaryOp::Xor, d, d, d); }
    Status save(Reg s, std::uint32_t k) { return emit(Save{s, scratch(k)}); }
    Status load(Reg d, std::uint32_t k) { return emit(Load{d, scratch(k)}); }
    Status constant(Reg d, double v) {
        const auto key = std::bit_cast<std::uint64_t>(v);
        auto it = constant_index_.find(key);
        if (it == constant_index_.end()) {
            it = constant_index_.emplace(key, static_cast<std::uint32_t>(out_.constants().size())).first;
            out_.constants().push_back(v);
        }
        return emit(LoadConst{d, it->second});
    }
    // d := m ? x : y for a lane mask m; d must differ from x and y, m is
    // overwritten when it is d.
    Status blend(Reg d, Reg m, Reg x, Reg y, Reg spare) {
        CORVESTA_TRY(bin(BinaryOp::And, spare, m, x));
        CORVESTA_TRY(bin(BinaryOp::AndNot, d, m, y));
        return bin(BinaryOp::Or, d, d, spare);
    }

    // p := hypot(p, q) for p, q >= 0 (or NaN): big * sqrt(1 + (small/big)^2)
    // never squares a part; two zero parts give +0 and an infinite part gives
    // +inf whatever the other holds, as the C library's hypot does. Clobbers
    // q, r1, r2 and the frame words w0, w1.
    Status hypot(Reg p, Reg q, Reg r1, Reg r2, std::uint32_t w0, std::uint32_t w1) {
        CORVESTA_TRY(save(p, w0));
        CORVESTA_TRY(save(q, w1));
        CORVESTA_TRY(bin(BinaryOp::LittleThan, r1, p, q));
        CORVESTA_TRY(bin(BinaryOp::And, r2, r1, q));
        CORVESTA_TRY(bin(BinaryOp::AndNot, r1, r1, p));
        CORVESTA_TRY(bin(BinaryOp::Or, r1, r1, r2));  // big
        CORVESTA_TRY(bin(BinaryOp::LittleThan, r2, p, q));
        CORVESTA_TRY(bin(BinaryOp::And, p, r2, p));
        CORVESTA_TRY(bin(BinaryOp::AndNot, r2, r2, q));
        CORVESTA_TRY(bin(BinaryOp::Or, p, p, r2));  // small
        CORVESTA_TRY(bin(BinaryOp::Divide, p, p, r1));
        CORVESTA_TRY(bin(BinaryOp::Times, p, p, p));
        CORVESTA_TRY(constant(r2, 1.0));
        CORVESTA_TRY(bin(BinaryOp::Plus, p, p, r2));
        CORVESTA_TRY(un(UnaryOp::Root, p, p));
        CORVESTA_TRY(bin(BinaryOp::Times, p, p, r1));
        CORVESTA_TRY(load(r1, w0));
        CORVESTA_TRY(load(r2, w1));
        CORVESTA_TRY(bin(BinaryOp::Plus, q, r1, r2));
        CORVESTA_TRY(un(UnaryOp::IsZero, q, q));
        CORVESTA_TRY(bin(BinaryOp::AndNot, p, q, p));  // both parts zero: +0
        CORVESTA_TRY(constant(q, std::numeric_limits<double>::infinity()));
        CORVESTA_TRY(bin(BinaryOp::Equal, r1, r1, q));
        CORVESTA_TRY(bin(BinaryOp::Equal, r2, r2, q));
        CORVESTA_TRY(bin(BinaryOp::Or, r1, r1, r2));
        CORVESTA_TRY(bin(BinaryOp::And, q, r1, q));
        CORVESTA_TRY(bin(BinaryOp::AndNot, p, r1, p));
        return bin(BinaryOp::Or, p, p, q);
    }

    // --- complex operations ---------------------------------------------------
    Status modulus(Reg d, Reg s, bool squared) {
        const Pair pd = CORVESTA_TRY(pair(d)), ps = CORVESTA_TRY(pair(s));
        if (CORVESTA_TRY(real(s))) {
            CORVESTA_TRY(squared ? bin(BinaryOp::Times, pd.re, ps.re, ps.re) : un(UnaryOp::Abs, pd.re, ps.re));
            return set_real(d, true);
        }
        if (squared) {
            CORVESTA_TRY(bin(BinaryOp::Times, kA, ps.re, ps.re));
            CORVESTA_TRY(bin(BinaryOp::Times, kB, ps.im, ps.im));
            CORVESTA_TRY(bin(BinaryOp::Plus, pd.re, kA, kB));
        } else {
            CORVESTA_TRY(un(UnaryOp::Abs, kA, ps.re));
            CORVESTA_TRY(un(UnaryOp::Abs, kB, ps.im));
            CORVESTA_TRY(hypot(kA, kB, pd.re, pd.im, 0, 1));
            CORVESTA_TRY(mov(pd.re, kA));
        }
        CORVESTA_TRY(zero(pd.im));
        return set_real(d, false);
    }

    // 1 / s through the scaled quotient, exactly Python's 1 / s.
    Status reciprocal(Reg d, Reg s) {
        const Pair pd = CORVESTA_TRY(pair(d)), ps = CORVESTA_TRY(pair(s));
        if (CORVESTA_TRY(real(s))) {
            CORVESTA_TRY(un(UnaryOp::Recip, pd.re, ps.re));
            return set_real(d, true);
        }
        CORVESTA_TRY(constant(kA, 1.0));
        CORVESTA_TRY(zero(kB));
        CORVESTA_TRY(emit(ComplexBinary{ArithOp::Divide, pd.re, pd.im, kA, kB, ps.re, ps.im}));
        return set_real(d, false);
    }

    // The principal square root by the steps of Python's cmath.sqrt: the
    // parts are scaled (by 2^53 when both are subnormal, else by 1/8) before
    // the modulus is taken; s = sqrt((|x| + |z|) / 2) and d = |y| / 2s give
    // (s, ±d) for x >= 0 and (d, ±s) otherwise, with the sign of y; a zero
    // gives (+0, y) and an infinite imaginary part (+inf, y), even beside NaN.
    Status square_root(Reg d, Reg s) {
        const Pair pd = CORVESTA_TRY(pair(d)), ps = CORVESTA_TRY(pair(s));
        CORVESTA_TRY(materialise(s));
        const Reg re = pd.re, im = pd.im;
        CORVESTA_TRY(save(ps.re, 0));
        CORVESTA_TRY(save(ps.im, 1));
        CORVESTA_TRY(un(UnaryOp::Abs, kA, ps.re));
        CORVESTA_TRY(un(UnaryOp::Abs, kB, ps.im));
        // Both parts subnormal or zero: the mask in frame word 2.
        CORVESTA_TRY(constant(re, std::numeric_limits<double>::min()));
        CORVESTA_TRY(bin(BinaryOp::LittleThan, im, kA, re));
        CORVESTA_TRY(bin(BinaryOp::LittleThan, re, kB, re));
        CORVESTA_TRY(bin(BinaryOp::And, re, re, im));
        CORVESTA_TRY(save(re, 2));
        CORVESTA_TRY(constant(im, 0x1p53));
        CORVESTA_TRY(bin(BinaryOp::And, im, re, im));
        CORVESTA_TRY(save(im, 3));
        CORVESTA_TRY(constant(im, 0.125));
        CORVESTA_TRY(bin(BinaryOp::AndNot, re, re, im));
        CORVESTA_TRY(load(im, 3));
        CORVESTA_TRY(bin(BinaryOp::Or, re, re, im));  // the scale
        CORVESTA_TRY(bin(BinaryOp::Times, kA, kA, re));
        CORVESTA_TRY(bin(BinaryOp::Times, kB, kB, re));
        CORVESTA_TRY(save(kA, 3));
        CORVESTA_TRY(hypot(kA, kB, re, im, 4, 5));
        CORVESTA_TRY(load(kB, 3));
        CORVESTA_TRY(bin(BinaryOp::Plus, kA, kB, kA));
        CORVESTA_TRY(un(UnaryOp::Root, kA, kA));
        CORVESTA_TRY(load(re, 2));
        CORVESTA_TRY(constant(im, 0x1p-27));
        CORVESTA_TRY(bin(BinaryOp::And, im, re, im));
        CORVESTA_TRY(constant(kB, 2.0));
        CORVESTA_TRY(bin(BinaryOp::AndNot, re, re, kB));
        CORVESTA_TRY(bin(BinaryOp::Or, re, re, im));
        CORVESTA_TRY(bin(BinaryOp::Times, kA, kA, re));  // s
        CORVESTA_TRY(load(kB, 1));
        CORVESTA_TRY(un(UnaryOp::Abs, kB, kB));
        CORVESTA_TRY(bin(BinaryOp::Plus, re, kA, kA));
        CORVESTA_TRY(bin(BinaryOp::Divide, kB, kB, re));  // d
        CORVESTA_TRY(load(im, 1));
        CORVESTA_TRY(constant(re, -0.0));
        CORVESTA_TRY(bin(BinaryOp::And, im, im, re));  // the sign bit of y
        CORVESTA_TRY(save(im, 3));
        CORVESTA_TRY(zero(im));
        CORVESTA_TRY(load(re, 0));
        CORVESTA_TRY(bin(BinaryOp::GreaterThanEqual, re, re, im));  // x >= 0
        CORVESTA_TRY(save(re, 2));
        CORVESTA_TRY(bin(BinaryOp::And, im, re, kA));
        CORVESTA_TRY(bin(BinaryOp::AndNot, re, re, kB));
        CORVESTA_TRY(bin(BinaryOp::Or, re, re, im));
        CORVESTA_TRY(load(im, 2));
        CORVESTA_TRY(bin(BinaryOp::AndNot, kA, im, kA));
        CORVESTA_TRY(bin(BinaryOp::And, im, im, kB));
        CORVESTA_TRY(bin(BinaryOp::Or, im, im, kA));
        CORVESTA_TRY(load(kA, 3));
        CORVESTA_TRY(bin(BinaryOp::Or, im, im, kA));
        // Zero and infinite imaginary parts.
        CORVESTA_TRY(load(kA, 0));
        CORVESTA_TRY(un(UnaryOp::Abs, kA, kA));
        CORVESTA_TRY(load(kB, 1));
        CORVESTA_TRY(un(UnaryOp::Abs, kB, kB));
        CORVESTA_TRY(bin(BinaryOp::Plus, kA, kA, kB));
        CORVESTA_TRY(zero(kB));
        CORVESTA_TRY(bin(BinaryOp::Equal, kA, kA, kB));
        CORVESTA_TRY(save(kA, 2));  // the zero mask
        CORVESTA_TRY(load(kB, 1));
        CORVESTA_TRY(un(UnaryOp::Abs, kB, kB));
        CORVESTA_TRY(constant(kA, std::numeric_limits<double>::infinity()));
        CORVESTA_TRY(bin(BinaryOp::Equal, kB, kB, kA));
        CORVESTA_TRY(save(kB, 3));  // the infinity mask
        CORVESTA_TRY(load(kB, 2));
        CORVESTA_TRY(bin(BinaryOp::AndNot, re, kB, re));
        CORVESTA_TRY(load(kB, 3));
        CORVESTA_TRY(bin(BinaryOp::And, kA, kB, kA));
        CORVESTA_TRY(bin(BinaryOp::AndNot, re, kB, re));
        CORVESTA_TRY(bin(BinaryOp::Or, re, re, kA));
        CORVESTA_TRY(load(kA, 2));
        CORVESTA_TRY(bin(BinaryOp::Or, kA, kA, kB));
        CORVESTA_TRY(load(kB, 1));
        CORVESTA_TRY(bin(BinaryOp::And, kB, kA, kB));
        CORVESTA_TRY(bin(BinaryOp::AndNot, im, kA, im));
        CORVESTA_TRY(bin(BinaryOp::Or, im, im, kB));
        return set_real(d, false);
    }

    Status arith(ArithOp op, Reg d, Reg a, Reg b) {
        const Pair pd = CORVESTA_TRY(pair(d)), pa = CORVESTA_TRY(pair(a)), pb = CORVESTA_TRY(pair(b));
        const bool ra = CORVESTA_TRY(real(a)), rb = CORVESTA_TRY(real(b));
        const auto bop = static_cast<BinaryOp>(op);
        if (ra && rb) {
            CORVESTA_TRY(bin(bop, pd.re, pa.re, pb.re));
            return set_real(d, true);
        }
        if (!ra && !rb) {
            CORVESTA_TRY(emit(ComplexBinary{op, pd.re, pd.im, pa.re, pa.im, pb.re, pb.im}));
            return set_real(d, false);
        }
        if (rb) {  // a complex, b real
            switch (op) {
                case ArithOp::Plus:
                case ArithOp::Minus:
                    CORVESTA_TRY(bin(bop, pd.re, pa.re, pb.re));
                    CORVESTA_TRY(mov(pd.im, pa.im));
                    break;
                case ArithOp::Times:
                case ArithOp::Divide:
                    CORVESTA_TRY(bin(bop, pd.im, pa.im, pb.re));
                    CORVESTA_TRY(bin(bop, pd.re, pa.re, pb.re));
                    break;
            }
            return set_real(d, false);
        }
        switch (op) {  // a real, b complex
            case ArithOp::Plus:
                CORVESTA_TRY(bin(bop, pd.re, pa.re, pb.re));
                CORVESTA_TRY(mov(pd.im, pb.im));
                break;
            case ArithOp::Minus:
                CORVESTA_TRY(bin(bop, pd.re, pa.re, pb.re));
                CORVESTA_TRY(un(UnaryOp::Neg, pd.im, pb.im));
                break;
            case ArithOp::Times:
                CORVESTA_TRY(bin(bop, pd.im, pa.re, pb.im));
                CORVESTA_TRY(bin(bop, pd.re, pa.re, pb.re));
                break;
            case ArithOp::Divide:
                // The real dividend takes its zero imaginary part, and the
                // scaled quotient runs on registers that are no operand.
                CORVESTA_TRY(materialise(a));
                CORVESTA_TRY(emit(ComplexBinary{op, pd.re, pd.im, pa.re, pa.im, pb.re, pb.im}));
                break;
        }
        return set_real(d, false);
    }

    Status bitwise(BinaryOp op, Reg d, Reg a, Reg b) {
        const Pair pd = CORVESTA_TRY(pair(d)), pa = CORVESTA_TRY(pair(a)), pb = CORVESTA_TRY(pair(b));
        const bool ra = CORVESTA_TRY(real(a)), rb = CORVESTA_TRY(real(b));
        if (!(ra && rb)) CORVESTA_TRY(bin(op, pd.im, ra ? pa.re : pa.im, rb ? pb.re : pb.im));
        CORVESTA_TRY(bin(op, pd.re, pa.re, pb.re));
        return set_real(d, ra && rb);
    }

    Status equality(bool equal, Reg d, Reg a, Reg b) {
        const Pair pd = CORVESTA_TRY(pair(d)), pa = CORVESTA_TRY(pair(a)), pb = CORVESTA_TRY(pair(b));
        CORVESTA_TRY(materialise(a));
        CORVESTA_TRY(materialise(b));
        const BinaryOp op = equal ? BinaryOp::Equal : BinaryOp::NotEqual;
        CORVESTA_TRY(bin(op, pd.im, pa.im, pb.im));
        CORVESTA_TRY(bin(op, pd.re, pa.re, pb.re));
        CORVESTA_TRY(bin(equal ? BinaryOp::And : BinaryOp::Or, pd.re, pd.re, pd.im));
        return set_real(d, true);
    }

    Status is_zero(bool zero_test, Reg d, Reg s) {
        const Pair pd = CORVESTA_TRY(pair(d)), ps = CORVESTA_TRY(pair(s));
        if (CORVESTA_TRY(real(s))) {
            CORVESTA_TRY(un(zero_test ? UnaryOp::IsZero : UnaryOp::IsNotZero, pd.re, ps.re));
            return set_real(d, true);
        }
        const BinaryOp op = zero_test ? BinaryOp::Equal : BinaryOp::NotEqual;
        CORVESTA_TRY(zero(kA));
        CORVESTA_TRY(bin(op, kB, ps.im, kA));
        CORVESTA_TRY(bin(op, pd.re, ps.re, kA));
        CORVESTA_TRY(bin(zero_test ? BinaryOp::And : BinaryOp::Or, pd.re, pd.re, kB));
        return set_real(d, true);
    }

    Status lower_unary(UnaryOp op, Reg d, Reg s) {
        const Pair pd = CORVESTA_TRY(pair(d)), ps = CORVESTA_TRY(pair(s));
        const bool rs = CORVESTA_TRY(real(s));
        switch (op) {
            case UnaryOp::Neg:
            case UnaryOp::Sign:
            case UnaryOp::Round:
            case UnaryOp::Floor:
            case UnaryOp::Ceiling:
            case UnaryOp::Trunc:
            case UnaryOp::Not:
            case UnaryOp::Half:
                CORVESTA_TRY(un(op, pd.re, ps.re));
                if (!rs) CORVESTA_TRY(un(op, pd.im, ps.im));
                return set_real(d, rs);
            case UnaryOp::Abs: return modulus(d, s, false);
            case UnaryOp::Abs2: return modulus(d, s, true);
            case UnaryOp::Root: return square_root(d, s);
            case UnaryOp::RealRoot:
                if (!rs) return square_root(d, s);
                CORVESTA_TRY(un(UnaryOp::Root, pd.re, ps.re));
                return set_real(d, true);
            case UnaryOp::Recip: return reciprocal(d, s);
            case UnaryOp::TimesI:
            case UnaryOp::TimesNegI: {
                const bool pos = op == UnaryOp::TimesI;
                if (rs) {
                    CORVESTA_TRY(pos ? mov(pd.im, ps.re) : un(UnaryOp::Neg, pd.im, ps.re));
                    CORVESTA_TRY(zero(pd.re));
                } else {
                    CORVESTA_TRY(pos ? un(UnaryOp::Neg, kB, ps.im) : mov(kB, ps.im));
                    CORVESTA_TRY(pos ? mov(pd.im, ps.re) : un(UnaryOp::Neg, pd.im, ps.re));
                    CORVESTA_TRY(mov(pd.re, kB));
                }
                return set_real(d, false);
            }
            case UnaryOp::Real:
                CORVESTA_TRY(mov(pd.re, ps.re));
                CORVESTA_TRY(zero(pd.im));
                return set_real(d, false);
            case UnaryOp::Imaginary:
                if (rs) CORVESTA_TRY(zero(pd.re));
                else CORVESTA_TRY(mov(pd.re, ps.im));
                CORVESTA_TRY(zero(pd.im));
                return set_real(d, false);
            case UnaryOp::Conjugate:
                CORVESTA_TRY(mov(pd.re, ps.re));
                if (!rs) CORVESTA_TRY(un(UnaryOp::Neg, pd.im, ps.im));
                return set_real(d, rs);
            case UnaryOp::IsZero: return is_zero(true, d, s);
            case UnaryOp::IsNotZero: return is_zero(false, d, s);
        }
        return fail_internal("internal error: entered unreachable code");
    }

    Status lower_binary(BinaryOp op, Reg d, Reg a, Reg b) {
        const Pair pd = CORVESTA_TRY(pair(d)), pa = CORVESTA_TRY(pair(a)), pb = CORVESTA_TRY(pair(b));
        switch (op) {
            case BinaryOp::Plus:
            case BinaryOp::Minus:
            case BinaryOp::Times:
            case BinaryOp::Divide: return arith(static_cast<ArithOp>(op), d, a, b);
            case BinaryOp::GreaterThan:
            case BinaryOp::GreaterThanEqual:
            case BinaryOp::LittleThan:
            case BinaryOp::LittleThanEqual: CORVESTA_TRY(bin(op, pd.re, pa.re, pb.re)); return set_real(d, true);
            case BinaryOp::Equal: return equality(true, d, a, b);
            case BinaryOp::NotEqual: return equality(false, d, a, b);
            case BinaryOp::And:
            case BinaryOp::AndNot:
            case BinaryOp::Or:
            case BinaryOp::Xor: return bitwise(op, d, a, b);
            case BinaryOp::Complex:
                CORVESTA_TRY(mov(pd.im, pb.re));
                CORVESTA_TRY(mov(pd.re, pa.re));
                return set_real(d, false);
        }
        return fail_internal("internal error: entered unreachable code");
    }

    Status load_loc(Reg d, Loc l) {
        const Pair p = CORVESTA_TRY(pair(d));
        if (l.kind != LocKind::Mem && real_locs_.contains(l)) {
            CORVESTA_TRY(emit(Load{p.re, l}));
            return set_real(d, true);
        }
        CORVESTA_TRY(emit(LoadComplex{p.re, p.im, l}));
        return set_real(d, false);
    }

    // --- one source instruction each --------------------------------------------
    Status lower(const Nop& i) { return emit(i); }
    Status lower(const End& i) { return emit(i); }
    // Control flow joins paths whose realness may differ: every value
    // still held as one real word gets its zero imaginary part before a
    // jump and before a label, so that each path reaches a label with whole
    // pairs and the flags after it (all complex) hold on every path.
    Status materialise_all() {
        for (std::size_t c = 0; c < real_.size(); ++c) {
            if (!real_[c]) continue;
            const Reg r = c == 0 ? Reg::Ret : c == 1 ? Reg::Temp : Reg::Gen(static_cast<std::uint8_t>(c - 2));
            CORVESTA_TRY(materialise(r));
        }
        return {};
    }
    Status lower(const Label& i) {
        CORVESTA_TRY(materialise_all());
        return emit(i);
    }
    Status lower(const Goto& i) {
        CORVESTA_TRY(materialise_all());
        return emit(i);
    }
    Status lower(const BranchIf& i) {
        const Pair p = CORVESTA_TRY(pair(i.cond));
        CORVESTA_TRY(materialise_all());
        return emit(BranchIf{i.is_else, p.re, i.label});
    }
    Status lower(const Unary& i) { return lower_unary(i.op, i.dst, i.s1); }
    Status lower(const Binary& i) { return lower_binary(i.op, i.dst, i.s1, i.s2); }
    Status lower(const Mov& i) {
        const Pair pd = CORVESTA_TRY(pair(i.dst)), ps = CORVESTA_TRY(pair(i.src));
        const bool rs = CORVESTA_TRY(real(i.src));
        CORVESTA_TRY(mov(pd.re, ps.re));
        if (!rs) CORVESTA_TRY(mov(pd.im, ps.im));
        return set_real(i.dst, rs);
    }
    Status lower(const Load& i) { return load_loc(i.dst, i.loc); }
    Status lower(const Save& i) {
        if (i.loc.kind == LocKind::Param) return fail_internal("internal error: entered unreachable code");
        const Pair p = CORVESTA_TRY(pair(i.src));
        CORVESTA_TRY(materialise(i.src));
        if (i.loc.kind == LocKind::Stack) real_locs_.erase(i.loc);
        return emit(SaveComplex{p.re, p.im, i.loc});
    }
    Status lower(const LoadConst& i) {
        const Pair p = CORVESTA_TRY(pair(i.dst));
        CORVESTA_TRY(emit(LoadConst{p.re, i.idx}));
        return set_real(i.dst, true);
    }
    // The folded operand is loaded into Temp's pair, which must then hold no
    // other operand (the front ends fold onto Gen and Ret registers only).
    static Status check_fold(Reg s1) {
        if (s1 == Reg::Temp || s1 == Reg::Right)
            return fail_internal("assertion failed: s1 != Reg::Temp in a load-and-compute");
        return {};
    }
    Status lower(const LoadMath& i) {
        CORVESTA_TRY(check_fold(i.s1));
        CORVESTA_TRY(load_loc(Reg::Temp, i.loc));
        return arith(i.op, i.dst, i.s1, Reg::Temp);
    }
    Status lower(const LoadConstMath& i) {
        CORVESTA_TRY(check_fold(i.s1));
        CORVESTA_TRY(lower(LoadConst{Reg::Temp, i.idx}));
        return arith(i.op, i.dst, i.s1, Reg::Temp);
    }
    Status lower(const Ternary& i) {
        if (i.s3 == Reg::Ret || i.s3 == Reg::Left) return fail_internal("assertion failed: s3 != Reg::Ret");
        CORVESTA_TRY(arith(ArithOp::Times, Reg::Ret, i.s1, i.s2));
        switch (i.op) {
            case TernaryOp::MulAdd: return arith(ArithOp::Plus, i.dst, Reg::Ret, i.s3);
            case TernaryOp::MulSub: return arith(ArithOp::Minus, i.dst, Reg::Ret, i.s3);
            case TernaryOp::NegMulAdd: return arith(ArithOp::Minus, i.dst, i.s3, Reg::Ret);
            case TernaryOp::NegMulSub:
                CORVESTA_TRY(arith(ArithOp::Plus, i.dst, Reg::Ret, i.s3));
                return lower_unary(UnaryOp::Neg, i.dst, i.dst);
        }
        return fail_internal("internal error: entered unreachable code");
    }
    Status lower(const IfElse& i) {
        const Pair pd = CORVESTA_TRY(pair(i.dst)), pa = CORVESTA_TRY(pair(i.s1)), pb = CORVESTA_TRY(pair(i.s2));
        CORVESTA_TRY(materialise(i.s1));
        CORVESTA_TRY(materialise(i.s2));
        CORVESTA_TRY(emit(IfElse{pd.re, pa.re, pb.re, i.cond}));
        CORVESTA_TRY(emit(IfElse{pd.im, pa.im, pb.im, i.cond}));
        return set_real(i.dst, false);
    }
    Status lower(const Call& i) {
        CORVESTA_TRY(materialise(Reg::Ret));
        if (i.num_args != 0) {
            const Func f = CORVESTA_TRY(out_.find_function(i.name));
            if (f.kind == FuncKind::Complex1 || f.kind == FuncKind::Complex2) {
                if (i.num_args > 2) return fail_invalid_argument("complex functions expect 1 or 2 arguments.");
                if (i.num_args == 2) CORVESTA_TRY(materialise(Reg::Temp));
            }
        }
        CORVESTA_TRY(emit(i));
        CORVESTA_TRY(set_real(Reg::Ret, false));
        if (i.num_args == 2) CORVESTA_TRY(set_real(Reg::Temp, false));
        return {};
    }
    Status lower(const LoadArgs& i) { return emit(LoadArgs{true, i.indirect, i.locs}); }
    Status lower(const SaveArgs& i) { return emit(SaveArgs{i.n, true, i.indirect}); }
    Status lower(const LoadComplex&) { return fail_internal("internal error: entered unreachable code"); }
    Status lower(const SaveComplex&) { return fail_internal("internal error: entered unreachable code"); }
    Status lower(const ComplexBinary&) { return fail_internal("internal error: entered unreachable code"); }

    const Mir& source_;
    Mir out_;
    std::unordered_set<Loc, LocHash> real_locs_;
    std::array<bool, 32> real_{};
    std::unordered_map<std::uint64_t, std::uint32_t> constant_index_;
};

}  // namespace

bool holds_complex_pairs(std::span<const mir::Instruction> program) {
    return std::ranges::any_of(program, [](const mir::Instruction& i) {
        return std::holds_alternative<mir::LoadComplex>(i) || std::holds_alternative<mir::SaveComplex>(i) ||
               std::holds_alternative<mir::ComplexBinary>(i);
    });
}

bool awaits_complex_lowering(const Mir& mir, std::span<const mir::Instruction> program) {
    return mir.is_complex() && !holds_complex_pairs(program);
}

Result<Mir> lower_complex(const Mir& source, const std::unordered_set<Loc, LocHash>& real_locs) {
    return Lowering(source, real_locs).run();
}

Result<std::vector<std::uint32_t>> complex_realness(const Mir& source,
                                                    const std::unordered_set<Loc, LocHash>& real_locs) {
    std::vector<std::uint32_t> realness;
    (void)CORVESTA_TRY(Lowering(source, real_locs).run(&realness));
    return realness;
}

}  // namespace corvesta::jit
