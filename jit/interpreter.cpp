// The byte-code interpreter: runs a Mir once for one row on binary64 values.
//
// It is the reference that every native form is tested against, so where the
// hardware forms could differ it fixes one behaviour:
//   - ordering comparisons (GreaterThan ... LittleThanEqual) and Equal are
//     false when either operand is NaN, NotEqual is true (IEEE rules);
//   - Round rounds halves away from zero (2.5 -> 3, -2.5 -> -3);
//   - Ternary is fused: one rounding of s1 * s2 + s3 (std::fma). The peephole
//     pass writes a Ternary only for targets whose code generators fuse, so
//     the reference computes what their native code computes; against the
//     unfused multiply and add it replaces it differs by the product's
//     rounding alone. An image of such a target loaded on a processor
//     without FMA3 runs in the SSE form, which has no fused instruction and
//     rounds the product first: there the native words differ from these.
// Every failure (an unknown label or function, an index outside an area, a
// Static register, the argument-passing instructions) is an error value; the
// interpreter never aborts the process.

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "jit/decoded_mir.hpp"
#include "jit/mir.hpp"

namespace corvesta::jit {

namespace {

constexpr std::uint64_t kTrue = ~std::uint64_t{0};

double bits_to_double(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint64_t double_to_bits(double d) { return std::bit_cast<std::uint64_t>(d); }
double mask(bool b) { return bits_to_double(b ? kTrue : 0); }
bool truth(double v) { return v != 0.0; }  // NaN (an all-ones mask) counts as true

CorvestaError out_of_bounds(std::size_t len, std::size_t index) {
    return CorvestaError::internal(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

double unary(UnaryOp op, double x) {
    switch (op) {
        case UnaryOp::Neg: return bits_to_double(double_to_bits(x) ^ 0x8000000000000000ULL);
        case UnaryOp::Not: return bits_to_double(~double_to_bits(x));
        case UnaryOp::Abs: return bits_to_double(double_to_bits(x) & 0x7FFFFFFFFFFFFFFFULL);
        case UnaryOp::Root:
        case UnaryOp::RealRoot: return std::sqrt(x);
        case UnaryOp::Recip: return 1.0 / x;
        case UnaryOp::Round: return std::round(x);
        case UnaryOp::Floor: return std::floor(x);
        case UnaryOp::Ceiling: return std::ceil(x);
        case UnaryOp::Trunc: return std::trunc(x);
        case UnaryOp::Real:
        case UnaryOp::Conjugate: return x;
        case UnaryOp::Imaginary:
        case UnaryOp::TimesI:
        case UnaryOp::TimesNegI: return 0.0;
        case UnaryOp::Half: return x * 0.5;
        case UnaryOp::IsZero: return mask(x == 0.0);
        case UnaryOp::IsNotZero: return mask(x != 0.0);
        case UnaryOp::Sign: return x < 0.0 ? -0.0 : 0.0;
        case UnaryOp::Abs2: return x * x;
    }
    return x;
}

double binary(BinaryOp op, double a, double b) {
    const std::uint64_t ba = double_to_bits(a), bb = double_to_bits(b);
    switch (op) {
        case BinaryOp::Plus: return a + b;
        case BinaryOp::Minus: return a - b;
        case BinaryOp::Times: return a * b;
        case BinaryOp::Divide: return a / b;
        case BinaryOp::GreaterThan: return mask(a > b);
        case BinaryOp::GreaterThanEqual: return mask(a >= b);
        case BinaryOp::LittleThan: return mask(a < b);
        case BinaryOp::LittleThanEqual: return mask(a <= b);
        case BinaryOp::Equal: return mask(a == b);
        case BinaryOp::NotEqual: return mask(a != b);
        case BinaryOp::And: return bits_to_double(ba & bb);
        case BinaryOp::AndNot: return bits_to_double(~ba & bb);
        case BinaryOp::Or: return bits_to_double(ba | bb);
        case BinaryOp::Xor: return bits_to_double(ba ^ bb);
        case BinaryOp::Complex: return a;
    }
    return a;
}

double arith(ArithOp op, double a, double b) { return binary(static_cast<BinaryOp>(op), a, b); }

// (a + ib) / (c + id) by Smith's scaling: dividing through by the larger part
// of the divisor keeps every intermediate near the quotient's own size, so
// divisors above 1e154 or below 1e-154 neither overflow nor underflow the
// plain c*c + d*d. The rounding steps are Python's complex quotient; the
// branch is written as selects, the way the vector code generator runs it,
// and the native forms repeat these steps bit for bit. A NaN divisor part
// takes the second branch and gives NaN; a zero divisor gives 0/0 = NaN.
void complex_quotient(double a, double b, double c, double d, double& re, double& im) {
    const bool m = std::fabs(d) <= std::fabs(c);
    const double p = m ? c : d, q = m ? d : c, x = m ? a : b, y = m ? b : a;
    const double ratio = q / p;
    const double denom = q * ratio + p;
    re = (y * ratio + x) / denom;
    const double u = x * ratio;
    im = (m ? y - u : u - y) / denom;
}

struct Machine {
    const Mir& mir;
    std::span<double> mem, stack, regs;
    std::span<const double> params;

    Result<double*> slot(Reg r) {
        if (r.is_static()) return fail_internal("not yet implemented");
        const std::size_t s = *r.slot();
        if (s >= regs.size()) return fail(out_of_bounds(regs.size(), s));
        return &regs[s];
    }
    Result<double> get(Reg r) { return *CORVESTA_TRY(slot(r)); }
    Status set(Reg r, double v) {
        *CORVESTA_TRY(slot(r)) = v;
        return {};
    }
    Result<double> reg_at(std::size_t s) {
        if (s >= regs.size()) return fail(out_of_bounds(regs.size(), s));
        return regs[s];
    }
    Status set_at(std::size_t s, double v) {
        if (s >= regs.size()) return fail(out_of_bounds(regs.size(), s));
        regs[s] = v;
        return {};
    }
    Result<double> load(Loc l, std::uint32_t offset = 0) {
        const std::span<const double> area = l.kind == LocKind::Stack ? std::span<const double>(stack)
                                             : l.kind == LocKind::Mem ? std::span<const double>(mem)
                                                                      : params;
        const std::uint64_t i = std::uint64_t{l.index} + offset;
        if (i >= area.size()) return fail(out_of_bounds(area.size(), i));
        return area[i];
    }
    Status store(Loc l, double v, std::uint32_t offset = 0) {
        if (l.kind == LocKind::Param) return fail_internal("internal error: entered unreachable code");
        const std::span<double> area = l.kind == LocKind::Stack ? stack : mem;
        const std::uint64_t i = std::uint64_t{l.index} + offset;
        if (i >= area.size()) return fail(out_of_bounds(area.size(), i));
        area[i] = v;
        return {};
    }
    Result<double> constant(std::uint32_t idx) {
        if (idx >= mir.constants().size()) return fail(out_of_bounds(mir.constants().size(), idx));
        return mir.constants()[idx];
    }
    Result<std::size_t> label(const std::string& name) {
        const auto it = mir.labels().find(name);
        if (it == mir.labels().end()) return fail_internal(fmt::format("label {} not found", name));
        return it->second;
    }

    Status call(const mir::Call& c) {
        const Func f = CORVESTA_TRY(mir.find_function(c.name));
        switch (f.kind) {
            case FuncKind::Real1: {
                const double x = CORVESTA_TRY(reg_at(0));
                return set_at(0, reinterpret_cast<Real1Fn>(f.entry)(x));
            }
            case FuncKind::Real2: {
                const double x = CORVESTA_TRY(reg_at(0)), y = CORVESTA_TRY(reg_at(1));
                return set_at(0, reinterpret_cast<Real2Fn>(f.entry)(x, y));
            }
            case FuncKind::Complex1: {
                double out[2] = {0.0, 0.0};
                const double re = CORVESTA_TRY(reg_at(0)), im = CORVESTA_TRY(reg_at(1));
                reinterpret_cast<Complex1Fn>(f.entry)(out, re, im);
                CORVESTA_TRY(set_at(0, out[0]));
                return set_at(1, out[1]);
            }
            case FuncKind::Complex2: {
                double io[2] = {CORVESTA_TRY(reg_at(2)), CORVESTA_TRY(reg_at(3))};
                const double re = CORVESTA_TRY(reg_at(0)), im = CORVESTA_TRY(reg_at(1));
                reinterpret_cast<Complex2Fn>(f.entry)(io, re, im);
                CORVESTA_TRY(set_at(0, io[0]));
                return set_at(1, io[1]);
            }
            case FuncKind::RealPair: {
                const double x = CORVESTA_TRY(reg_at(0));
                const SinCosResult r = reinterpret_cast<RealPairFn>(f.entry)(x);
                CORVESTA_TRY(set_at(0, r.first));
                return set_at(1, r.second);
            }
            case FuncKind::Environment: {
                // The function reads its arguments from the frame from word 16
                // on; its environment is the record's third word, as native
                // code passes it from the "_env_" cell.
                if (stack.size() < 16) return fail(out_of_bounds(stack.size(), 16));
                double out[2] = {0.0, 0.0};
                reinterpret_cast<EnvironmentFn>(f.entry)(f.word3, stack.data() + 16, c.num_args, out);
                CORVESTA_TRY(set_at(0, out[0]));
                return set_at(1, out[1]);
            }
            case FuncKind::InnerApp:
            case FuncKind::SelfEntry: break;
        }
        return fail_internal("not implemented");
    }

    Status run(const std::vector<mir::Instruction>& program) {
        std::size_t pc = 0;
        while (pc < program.size()) {
            const mir::Instruction& ins = program[pc];
            std::size_t next = pc + 1;
            const Status step = std::visit(
                [&](const auto& i) -> Status {
                    using T = std::decay_t<decltype(i)>;
                    using namespace mir;
                    if constexpr (std::is_same_v<T, Nop> || std::is_same_v<T, End> || std::is_same_v<T, Label>) {
                        return {};
                    } else if constexpr (std::is_same_v<T, Unary>) {
                        return set(i.dst, unary(i.op, CORVESTA_TRY(get(i.s1))));
                    } else if constexpr (std::is_same_v<T, Binary>) {
                        const double a = CORVESTA_TRY(get(i.s1)), b = CORVESTA_TRY(get(i.s2));
                        return set(i.dst, binary(i.op, a, b));
                    } else if constexpr (std::is_same_v<T, Mov>) {
                        return set(i.dst, CORVESTA_TRY(get(i.src)));
                    } else if constexpr (std::is_same_v<T, Load>) {
                        return set(i.dst, CORVESTA_TRY(load(i.loc)));
                    } else if constexpr (std::is_same_v<T, Save>) {
                        return store(i.loc, CORVESTA_TRY(get(i.src)));
                    } else if constexpr (std::is_same_v<T, LoadComplex>) {
                        const double re = CORVESTA_TRY(load(i.loc)), im = CORVESTA_TRY(load(i.loc, 1));
                        CORVESTA_TRY(set(i.re, re));
                        return set(i.im, im);
                    } else if constexpr (std::is_same_v<T, SaveComplex>) {
                        const double re = CORVESTA_TRY(get(i.re)), im = CORVESTA_TRY(get(i.im));
                        if (i.loc.kind == LocKind::Param)
                            return fail_internal("internal error: entered unreachable code");
                        CORVESTA_TRY(load(i.loc, 1));  // both words must lie in the area before either is written
                        CORVESTA_TRY(store(i.loc, re));
                        return store(i.loc, im, 1);
                    } else if constexpr (std::is_same_v<T, LoadConst>) {
                        return set(i.dst, CORVESTA_TRY(constant(i.idx)));
                    } else if constexpr (std::is_same_v<T, Ternary>) {
                        const double a = CORVESTA_TRY(get(i.s1)), b = CORVESTA_TRY(get(i.s2)),
                                     c = CORVESTA_TRY(get(i.s3));
                        double r = 0.0;
                        switch (i.op) {
                            case TernaryOp::MulAdd: r = std::fma(a, b, c); break;
                            case TernaryOp::MulSub: r = std::fma(a, b, -c); break;
                            case TernaryOp::NegMulAdd: r = std::fma(-a, b, c); break;
                            case TernaryOp::NegMulSub: r = std::fma(-a, b, -c); break;
                        }
                        return set(i.dst, r);
                    } else if constexpr (std::is_same_v<T, IfElse>) {
                        const double cond = CORVESTA_TRY(load(i.cond));
                        return set(i.dst, CORVESTA_TRY(get(truth(cond) ? i.s1 : i.s2)));
                    } else if constexpr (std::is_same_v<T, Goto>) {
                        next = CORVESTA_TRY(label(i.label));
                        return {};
                    } else if constexpr (std::is_same_v<T, BranchIf>) {
                        const double cond = CORVESTA_TRY(get(i.cond));
                        if ((cond == 0.0) != i.is_else) next = CORVESTA_TRY(label(i.label));
                        return {};
                    } else if constexpr (std::is_same_v<T, LoadMath>) {
                        const double a = CORVESTA_TRY(get(i.s1)), b = CORVESTA_TRY(load(i.loc));
                        return set(i.dst, arith(i.op, a, b));
                    } else if constexpr (std::is_same_v<T, LoadConstMath>) {
                        const double a = CORVESTA_TRY(get(i.s1)), b = CORVESTA_TRY(constant(i.idx));
                        return set(i.dst, arith(i.op, a, b));
                    } else if constexpr (std::is_same_v<T, ComplexBinary>) {
                        const double a = CORVESTA_TRY(get(i.a_re)), b = CORVESTA_TRY(get(i.a_im));
                        const double c = CORVESTA_TRY(get(i.b_re)), d = CORVESTA_TRY(get(i.b_im));
                        double re = 0.0, im = 0.0;
                        switch (i.op) {
                            case ArithOp::Plus: re = a + c, im = b + d; break;
                            case ArithOp::Minus: re = a - c, im = b - d; break;
                            case ArithOp::Times: re = a * c - b * d, im = a * d + b * c; break;
                            case ArithOp::Divide: complex_quotient(a, b, c, d, re, im); break;
                        }
                        CORVESTA_TRY(set(i.dst_re, re));
                        return set(i.dst_im, im);
                    } else if constexpr (std::is_same_v<T, Call>) {
                        return call(i);
                    } else {
                        return fail_internal("not implemented");  // LoadArgs, SaveArgs
                    }
                },
                ins);
            if (!step) return step;
            pc = next;
        }
        return {};
    }
};

}  // namespace

Status Mir::interpret(std::span<double> mem, std::span<double> stack, std::span<double> regs,
                      std::span<const double> params) const {
    const DecodedProgram program = CORVESTA_TRY(decoded());
    Machine m{*this, mem, stack, regs, params};
    return m.run(*program);
}

Result<DecodedMir> DecodedMir::decode(const Mir& mir) { return DecodedMir(mir, CORVESTA_TRY(mir.decoded())); }

Status DecodedMir::interpret(std::span<double> mem, std::span<double> stack, std::span<double> regs,
                             std::span<const double> params) const {
    Machine m{*mir_, mem, stack, regs, params};
    return m.run(*program_);
}

}  // namespace corvesta::jit
