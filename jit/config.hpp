// The JIT's configuration: which code generator to use (the compiler type), a
// 32-bit word of option bits with the optimisation level in bits 8-11, a stack
// limit and an optional shared set of user functions.
//
// A configuration comes from a compiler-type text and an option word
// (`parse_compiler_type`), from a TOML file that such a text names
// (`Config::from_toml`), from the packed 64-bit form that application images
// store, or from the built-in default. The core's JIT roads always use the
// built-in default (`Config{}`): a stray file in the working directory must
// not steer the engine's compilations. Only the JIT's own C interface consults
// the environment, through `Config::from_env`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/foundations/error.hpp"

namespace corvesta::jit {

class Defuns;

enum class CompilerType : std::uint8_t {
    Bytecode = 0,
    Native = 1,
    Amd = 2,
    AmdAvx = 3,
    AmdSse = 4,
    Arm = 5,
    Riscv = 6,
    Debug = 7,
};

// The x86-64 types whose code takes AVX where the processor has it: "native"
// (the build's own processor; an aarch64 build never finds AVX), "amd" and
// "amd-avx". "amd-sse" writes SSE code on any processor.
[[nodiscard]] constexpr bool is_avx_type(CompilerType ty) noexcept {
    return ty == CompilerType::Native || ty == CompilerType::Amd || ty == CompilerType::AmdAvx;
}

// The option word, bit by bit.
inline constexpr std::uint32_t kOptUseSimd = 0x1;
inline constexpr std::uint32_t kOptUseThreads = 0x2;
inline constexpr std::uint32_t kOptCse = 0x4;
inline constexpr std::uint32_t kOptFastmath = 0x8;
inline constexpr std::uint32_t kOptEnableSimd512 = 0x10;
inline constexpr std::uint32_t kOptComplex = 0x20;
inline constexpr std::uint32_t kOptSymbolica = 0x40;
inline constexpr std::uint32_t kOptSimdBranch = 0x80;
inline constexpr std::uint32_t kOptLevelMask = 0xF00;
inline constexpr unsigned kOptLevelShift = 8;
inline constexpr std::uint32_t kOptCompact = 0x1000;
inline constexpr std::uint32_t kOptCompress = 0x2000;
inline constexpr std::uint32_t kOptDirect = 0x4000;
inline constexpr std::uint32_t kOptFastComplex = 0x8000;
inline constexpr std::uint32_t kOptDebugBytecode = 0x10000;
inline constexpr std::uint32_t kOptDebugScalar = 0x20000;
inline constexpr std::uint32_t kOptDebugSimd = 0x40000;
inline constexpr std::uint32_t kOptDebugStats = 0x80000;
inline constexpr std::uint32_t kOptHuge = 0x100000;
inline constexpr std::uint32_t kOptParallelMul = 0x200000;
inline constexpr std::uint32_t kOptDirectArena = 0x400000;
inline constexpr std::uint32_t kOptDirectArenaIdentityOutput = 0x800000;
inline constexpr std::uint32_t kOptDebugLock = 0x1000000;
inline constexpr std::uint32_t kOptDebugTopology = 0x10000000;
inline constexpr std::uint32_t kOptDebugInstructions = 0x20000000;

// use_simd, cse, fastmath, symbolica, level 2, compact, fast_complex,
// parallel_mul and direct_arena_identity_output.
inline constexpr std::uint32_t kDefaultOptions = 0xA0924D;
inline constexpr std::uint64_t kDefaultStackLimit = 1048576;

// How deep a chain of configuration files (a `ty` naming another file) may go.
inline constexpr int kMaxConfigChainDepth = 8;

// Processor features of the compiling machine, detected once per process.
struct ProcessorFeatures {
    bool avx = false;      // AVX reported and XMM/YMM state enabled by the OS
    bool fma = false;      // FMA3 with AVX: what fused code needs
    bool avx512f = false;  // AVX-512F and DQ with FMA and F16C, opmask and ZMM state enabled
};
[[nodiscard]] const ProcessorFeatures& processor_features() noexcept;

// The `ty` text of a compiler type ("bytecode", "native", ...).
[[nodiscard]] std::string_view compiler_type_name(CompilerType ty) noexcept;

struct Config {
    CompilerType ty = CompilerType::Native;
    std::uint32_t options = kDefaultOptions;
    std::uint64_t stack_limit = kDefaultStackLimit;
    std::shared_ptr<const Defuns> defuns;  // shared by every copy once attached

    // The packed form of application images and `get_config`: option word in
    // bits 0-31, compiler type in bits 32-34 (native 0, amd 1, amd-avx 2,
    // amd-sse 3, arm 4, riscv 5, bytecode 6, debug 7).
    [[nodiscard]] std::uint64_t packed() const noexcept;
    [[nodiscard]] static Config from_packed(std::uint64_t word) noexcept;

    // Reads a TOML configuration file; `options` supplies only its complex and
    // symbolica bits. Chains of files are followed at most
    // kMaxConfigChainDepth deep and a file that names itself, directly or
    // through others, is refused.
    [[nodiscard]] static Result<Config> from_toml(const std::string& path, std::uint32_t options);

    // For the JIT's C interface only: the file named by TARNEX_TOML (or
    // "tarnex.toml" in the working directory) when it exists, else the
    // built-in default. A file that exists but cannot be used is an error.
    [[nodiscard]] static Result<Config> from_env();

    // Attaches a user-function set; a configuration takes one at most once
    // ("Config defuns can only be set once.").
    [[nodiscard]] Status set_defuns(std::shared_ptr<const Defuns> set);

    // Bits 8-11, at most 2 for amd-sse and for the x86-64 types without AVX.
    [[nodiscard]] std::uint8_t opt_level() const noexcept;

    // The type really used here; prints the two SSE deprecation lines when it
    // falls back to SSE.
    [[nodiscard]] CompilerType effective_compiler_type() const;

    // Whether the x86-64 or arm code generator of this type does SIMD here.
    [[nodiscard]] bool simd_capable() const noexcept;
    // Whether the type's code generator has fused multiply-add here.
    [[nodiscard]] bool fma_target() const noexcept;
    [[nodiscard]] bool is_complex() const noexcept { return (options & kOptComplex) != 0; }

    // Inner applications must agree with the main configuration.
    [[nodiscard]] Status check_inner_apps() const;

    // "Config {simd, cse, ..., opt_level = 2, stack limit = 1048576}".
    [[nodiscard]] std::string to_text() const;

    // The TOML text `write_toml` writes.
    [[nodiscard]] std::string toml_text() const;
    // Writes toml_text() to a file; failures are not reported.
    void write_toml(const std::string& path) const;
};

// A compiler-type name gives a fresh configuration with `options` unchanged;
// a text ending in ".toml" is a configuration file; anything else "invalid ty".
[[nodiscard]] Result<Config> parse_compiler_type(std::string_view ty, std::uint32_t options);

// Whether a SIMD branch whose lanes disagree falls through instead of
// ending the chunk: `simd_branch` with `symbolica` (whose front end then
// writes if-else without the jump over the else part, joining by select) on
// an x86-64 type with AVX, or arm.
[[nodiscard]] bool goto_falls_through(const Config& c);

// "@self", or a user function of kind 5 or 6.
[[nodiscard]] bool is_internal_callee(const Config& config, std::string_view name);
// "@self", or a user function of kind 6.
[[nodiscard]] bool is_internal_subroutine(const Config& config, std::string_view name);

}  // namespace corvesta::jit
