// Callable-function records and the user-function set.
//
// A `Func` is what a function name resolves to: a kind that fixes the calling
// form, an entry address and two further words. The built-in table
// (`find_math_builtin`) produces kinds 0 to 4; a host registers real functions
// of one or two arguments (kinds 0 and 1) in a `Defuns` set, which travels in
// the configuration and shadows the built-ins of the same name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::jit {

// Calling forms (all values binary64).
enum class FuncKind : std::uint64_t {
    Real1 = 0,         // double f(double)
    Real2 = 1,         // double f(double, double)
    Complex1 = 2,      // void f(double* out, double re, double im)
    Complex2 = 3,      // void f(double* inout, double re, double im): *inout holds the second operand
    RealPair = 4,      // (double, double) f(double), as SinCosResult
    Environment = 5,   // void f(std::uint64_t context, const double* args, std::uint64_t n, double* out2)
    InnerApp = 6,      // a compiled inner application
    SelfEntry = 7,     // the program's own entry, called by the label "@self"
};

struct SinCosResult {
    double first;
    double second;
};

using Real1Fn = double (*)(double);
using Real2Fn = double (*)(double, double);
using Complex1Fn = void (*)(double*, double, double);
using Complex2Fn = void (*)(double*, double, double);
using RealPairFn = SinCosResult (*)(double);
using EnvironmentFn = void (*)(std::uint64_t, const double*, std::uint64_t, double*);

// What an inner application tells the checks of its host configuration.
struct InnerAppInfo {
    std::uint32_t options = 0;
    std::uint8_t ty = 0;  // CompilerType code
    std::uint32_t outputs = 0;

    friend bool operator==(const InnerAppInfo&, const InnerAppInfo&) = default;
};

struct Func {
    FuncKind kind = FuncKind::Real1;
    std::uintptr_t entry = 0;
    std::uint64_t word2 = 0;  // kind 5: the SIMD entry (the "_simd_" cell)
    std::uint64_t word3 = 0;  // kind 5: the environment (the "_env_" cell)
    std::optional<InnerAppInfo> inner;  // kind 6 only

    friend bool operator==(const Func&, const Func&) = default;
};

// The user-function set: name -> record, in name order.
class Defuns {
public:
    // Registers a real function of one (kind 0) or two (kind 1) arguments;
    // a later registration under the same name replaces the record. Other
    // argument counts are refused with "only unary and binary functions are
    // supported".
    [[nodiscard]] Status add_func(std::string_view name, std::uintptr_t address, int num_args);
    void insert(std::string name, Func f) { funcs_.insert_or_assign(std::move(name), std::move(f)); }

    [[nodiscard]] const Func* find(std::string_view name) const;
    [[nodiscard]] bool empty() const noexcept { return funcs_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return funcs_.size(); }
    [[nodiscard]] const std::map<std::string, Func, std::less<>>& entries() const noexcept { return funcs_; }

private:
    std::map<std::string, Func, std::less<>> funcs_;
};

// The built-in mathematical functions by exact name, or
// "op_code {} is not found or is not supported".
[[nodiscard]] Result<Func> find_math_builtin(std::string_view name);

}  // namespace corvesta::jit
