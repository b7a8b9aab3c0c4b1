/*
 * Turns a compiler-type text, a TOML file, a packed word or the environment into a Config, and
 * answers what that Config means on the running processor. File reading is recursive:
 * read_config_file parses one file, resolve_type turns its `ty` into a base Config, possibly
 * through another file, and the file's own values are then laid over that base. A chain of file
 * identities travels through both functions to stop loops and bound the depth. The query methods
 * combine the stored option bits with processor_features(), so one Config can give different
 * answers on different machines while its bits stay the same.
 */
#include "jit/config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

// Must stand before the toml++ include. With exceptions off, toml::parse returns a result that
// holds either a table or an error, and the reading code below tests it instead of catching.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "core/foundations/cpu_features.hpp"
#include "core/foundations/file_writer.hpp"
#include "core/foundations/os_error.hpp"
#include "core/foundations/utf8.hpp"
#include "jit/defuns.hpp"

namespace corvesta::jit {

namespace {

// One spelling of a compiler type. The table is searched both ways: resolve_type goes from text to
// type, compiler_type_name from type to text, so a name that is written out can be read back.
struct TypeName {
    std::string_view text;
    CompilerType ty;
};
constexpr TypeName kTypeNames[] = {
    {"bytecode", CompilerType::Bytecode}, {"native", CompilerType::Native},  {"amd", CompilerType::Amd},
    {"amd-avx", CompilerType::AmdAvx},    {"amd-sse", CompilerType::AmdSse}, {"arm", CompilerType::Arm},
    {"riscv", CompilerType::Riscv},       {"debug", CompilerType::Debug},
};

// Packed numbering of the compiler types, indexed by CompilerType code.
constexpr std::uint64_t kPackedCode[] = {6, 0, 1, 2, 3, 4, 5, 7};
// The inverse of kPackedCode, and the two must change together: Bytecode has code 0,
// kPackedCode[0] is 6, and kFromPacked[6] is Bytecode again. Packed numbers are stored in
// application images, so renumbering would change the meaning of existing ones.
constexpr CompilerType kFromPacked[] = {CompilerType::Native,   CompilerType::Amd,  CompilerType::AmdAvx,
                                        CompilerType::AmdSse,   CompilerType::Arm,  CompilerType::Riscv,
                                        CompilerType::Bytecode, CompilerType::Debug};

// For the x86-64 types SIMD depends on FMA, not on AVX alone. AmdSse, Riscv, Bytecode and Debug
// give false on any processor.
bool simd_capable_type(CompilerType ty) {
    return ty == CompilerType::Arm || (is_avx_type(ty) && processor_features().fma);
}

// Differs from simd_capable_type by Riscv, which has fused multiply-add here without counting as
// SIMD capable.
bool fma_type(CompilerType ty) {
    return ty == CompilerType::Arm || ty == CompilerType::Riscv || (is_avx_type(ty) && processor_features().fma);
}

// The shared host detection (CPUID with the operating system's register
// state), read through the configuration's gates.
ProcessorFeatures detect_features() {
    // The gates, not the raw feature mask, decide each flag, so a feature that the gates hold back
    // looks absent to everything that reads processor_features().
    const JitHostGates gates = jit_host_gates(host_cpu_feature_mask());
    ProcessorFeatures f;
    f.avx = gates.avx;
    f.fma = gates.fma;
    f.avx512f = gates.avx512;
    return f;
}

// Reads the whole file as bytes and hands it on only if it is valid UTF-8. The file is closed
// before either late failure returns, so no path leaks the handle.
Result<std::string> read_text_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // errno is read at once, before another library call can replace it.
    if (file == nullptr) return fail_invalid_argument(fmt::format("could not read {}: {}", path, os_error_text(errno)));
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error, so ferror tells them apart. It
    // has to be asked before fclose, after which the stream may not be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return fail_invalid_argument(fmt::format("could not read {}", path));
    if (!is_valid_utf8(text)) return fail_invalid_argument(fmt::format("{} is not valid UTF-8", path));
    return text;
}

// The values of one file, with the absent keys at false or 0.
struct ConfigFile {
    // Stays empty when the file has no `ty` key. Empty text matches no type name and no ".toml"
    // ending, so resolve_type then refuses the file with "invalid ty"; in effect the key is
    // required.
    std::string ty;
    bool use_simd = false, enable_simd512 = false, use_threads = false, cse = false, fastmath = false;
    bool complex = false, symbolica = false, simd_branch = false, compact = false, compress = false;
    bool direct = false, fast_complex = false, huge = false, parallel_mul = false;
    bool direct_arena = false, direct_arena_identity_output = false;
    std::uint8_t opt_level = 0;
    std::uint64_t stack_limit = 0;
    bool bytecode = false, scalar = false, simd = false, stats = false, topology = false, lock = false,
         instructions = false;
};

// Adds the node's own position in the source, so the message points at the offending value rather
// than at the table around it.
CorvestaError mapping_error(const toml::node& node, std::string_view what) {
    const auto& src = node.source();
    return CorvestaError::invalid_argument(
        fmt::format("{} at line {} column {}", what, src.begin.line, src.begin.column));
}

// An absent key succeeds and leaves `out` as it was, which is how the defaults in ConfigFile
// survive. There is no conversion: `cse = 1` is an error, not true.
Status read_bool(const toml::table& table, std::string_view key, bool& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return {};
    const auto* value = node->as_boolean();
    if (value == nullptr)
        return fail(mapping_error(*node, fmt::format("invalid type for `{}`, expected a boolean", key)));
    out = value->get();
    return {};
}

// Gives `absent` for a missing key, without checking it against the range. Both bounds are
// inclusive, and a float such as 2.0 fails as a wrong type.
Result<std::int64_t> read_integer(const toml::table& table, std::string_view key, std::int64_t low, std::int64_t high,
                                  std::int64_t absent) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return absent;
    const auto* value = node->as_integer();
    if (value == nullptr)
        return fail(mapping_error(*node, fmt::format("invalid type for `{}`, expected an integer", key)));
    const std::int64_t v = value->get();
    if (v < low || v > high)
        return fail(
            mapping_error(*node, fmt::format("invalid value {} for `{}`, expected {} to {}", v, key, low, high)));
    return v;
}

// Looks up known keys by name, so an unknown key or table is passed over without an error. The
// first value of a wrong type or range ends the mapping.
Result<ConfigFile> map_document(const toml::table& doc) {
    ConfigFile f;
    if (const toml::node* ty = doc.get("ty")) {
        const auto* s = ty->as_string();
        if (s == nullptr) return fail(mapping_error(*ty, "invalid type for `ty`, expected a string"));
        f.ty = s->get();
    }
    if (const toml::node* node = doc.get("options")) {
        const toml::table* t = node->as_table();
        if (t == nullptr) return fail(mapping_error(*node, "invalid type for `options`, expected a table"));
        CORVESTA_TRY(read_bool(*t, "use_simd", f.use_simd));
        CORVESTA_TRY(read_bool(*t, "enable_simd512", f.enable_simd512));
        CORVESTA_TRY(read_bool(*t, "use_threads", f.use_threads));
        CORVESTA_TRY(read_bool(*t, "cse", f.cse));
        CORVESTA_TRY(read_bool(*t, "fastmath", f.fastmath));
        CORVESTA_TRY(read_bool(*t, "complex", f.complex));
        CORVESTA_TRY(read_bool(*t, "symbolica", f.symbolica));
        CORVESTA_TRY(read_bool(*t, "simd_branch", f.simd_branch));
        CORVESTA_TRY(read_bool(*t, "compact", f.compact));
        CORVESTA_TRY(read_bool(*t, "compress", f.compress));
        CORVESTA_TRY(read_bool(*t, "direct", f.direct));
        CORVESTA_TRY(read_bool(*t, "fast_complex", f.fast_complex));
        CORVESTA_TRY(read_bool(*t, "huge", f.huge));
        CORVESTA_TRY(read_bool(*t, "parallel_mul", f.parallel_mul));
        CORVESTA_TRY(read_bool(*t, "direct_arena", f.direct_arena));
        CORVESTA_TRY(read_bool(*t, "direct_arena_identity_output", f.direct_arena_identity_output));
        f.opt_level = static_cast<std::uint8_t>(CORVESTA_TRY(read_integer(*t, "opt_level", 0, 255, 0)));
        // TOML integers are signed 64-bit, so the upper bound is the largest int64 and the cast to
        // unsigned cannot change an accepted value.
        f.stack_limit = static_cast<std::uint64_t>(
            CORVESTA_TRY(read_integer(*t, "stack_limit", 0, std::numeric_limits<std::int64_t>::max(), 0)));
    }
    if (const toml::node* node = doc.get("debug")) {
        const toml::table* t = node->as_table();
        if (t == nullptr) return fail(mapping_error(*node, "invalid type for `debug`, expected a table"));
        CORVESTA_TRY(read_bool(*t, "bytecode", f.bytecode));
        CORVESTA_TRY(read_bool(*t, "scalar", f.scalar));
        CORVESTA_TRY(read_bool(*t, "simd", f.simd));
        CORVESTA_TRY(read_bool(*t, "stats", f.stats));
        CORVESTA_TRY(read_bool(*t, "topology", f.topology));
        CORVESTA_TRY(read_bool(*t, "lock", f.lock));
        CORVESTA_TRY(read_bool(*t, "instructions", f.instructions));
    }
    return f;
}

// Writes the bit either way. With `on` false it clears the mask, which lets a file switch off an
// option that its base switched on.
std::uint32_t set_bit(std::uint32_t word, std::uint32_t mask, bool on) { return on ? (word | mask) : (word & ~mask); }

// A file's identity, so that a chain that comes back to a file being read is
// recognised however the path is spelled.
struct FileIdentity {
    // Both numbers are needed, because an inode number is unique only within its device.
    dev_t dev;
    ino_t ino;
};

// Declared ahead because resolve_type and read_config_file call each other.
Result<Config> read_config_file(const std::string& path, std::uint32_t caller_options,
                                std::vector<FileIdentity>& chain);

// Type names are tried before the file ending, and a name takes `options` whole. A file name is
// used as it stands, so a relative path in a `ty` is taken from the working directory, not from
// the directory of the file that names it.
Result<Config> resolve_type(std::string_view ty, std::uint32_t options, std::vector<FileIdentity>& chain) {
    for (const auto& t : kTypeNames) {
        if (t.text == ty) {
            Config c;
            c.ty = t.ty;
            c.options = options;
            return c;
        }
    }
    if (ty.size() >= 5 && ty.ends_with(".toml")) return read_config_file(std::string(ty), options, chain);
    return fail_invalid_argument("invalid ty");
}

Result<Config> read_config_file(const std::string& path, std::uint32_t caller_options,
                                std::vector<FileIdentity>& chain) {
    // A `ty` from a file may hold a zero byte; the system would read the path
    // only up to it, which names another file.
    if (path.find('\0') != std::string::npos)
        return fail_invalid_argument("file name contained an unexpected NUL byte");
    // A failed stat is not reported here. The file goes unrecorded, and read_text_file then tries
    // to open it and reports the error with its reason.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        // The loop test comes before the depth test, so a file that names itself gets the message
        // about itself rather than the one about depth.
        for (const auto& id : chain) {
            if (id.dev == st.st_dev && id.ino == st.st_ino)
                return fail_invalid_argument(
                    fmt::format("configuration file {} names itself through its `ty` chain", path));
        }
        // The chain holds the files already being read. With the limit at 8, the eighth file finds
        // seven entries and passes, and a ninth finds eight and is refused.
        if (chain.size() >= static_cast<std::size_t>(kMaxConfigChainDepth))
            return fail_invalid_argument(fmt::format("configuration file {} is more than {} files deep in a `ty` chain",
                                                     path, kMaxConfigChainDepth));
        // Recorded before the contents are parsed, so that the recursive call below already sees
        // this file. Entries are not removed, as each file names at most one other.
        chain.push_back({st.st_dev, st.st_ino});
    }
    const std::string text = CORVESTA_TRY(read_text_file(path));
    toml::parse_result parsed = toml::parse(text, std::string_view(path));
    // The result must be tested before table() is used, since a failed parse holds an error in its
    // place.
    if (!parsed) {
        const toml::parse_error& err = parsed.error();
        return fail_invalid_argument(fmt::format("{} at line {} column {}", err.description(), err.source().begin.line,
                                                 err.source().begin.column));
    }
    const ConfigFile f = CORVESTA_TRY(map_document(parsed.table()));
    Config base = CORVESTA_TRY(resolve_type(f.ty, caller_options & (kOptComplex | kOptSymbolica), chain));
    // The base is complete before this file's values go on top, so the innermost file is applied
    // first. Of the caller's word just two bits pass: from the default word 0xA0924D only 0x40,
    // symbolica, remains. Other options a file leaves out therefore end up off, not at the
    // built-in default.
    std::uint32_t w = base.options;
    // The lock is taken from the base, so a file that sets `lock` protects its options from the
    // file that names it, not from itself. The groups under `!locked` keep the base's bits; the
    // direct_arena and debug bits are replaced regardless.
    const bool locked = (w & kOptDebugLock) != 0;
    if (!locked) {
        w = set_bit(w, kOptUseSimd, f.use_simd);
        w = set_bit(w, kOptEnableSimd512, f.enable_simd512);
        w = set_bit(w, kOptUseThreads, f.use_threads);
        w = set_bit(w, kOptCse, f.cse);
        w = set_bit(w, kOptFastmath, f.fastmath);
    }
    // A file can add complex and symbolica, never take them away.
    if (f.complex) w |= kOptComplex;
    // Or-ing keeps a bit that came from the caller or from a file deeper in the chain, even where
    // this file says false or is silent.
    if (f.symbolica) w |= kOptSymbolica;
    if (!locked) {
        w = set_bit(w, kOptSimdBranch, f.simd_branch);
        w = set_bit(w, kOptCompact, f.compact);
        w = set_bit(w, kOptCompress, f.compress);
        w = set_bit(w, kOptDirect, f.direct);
        w = set_bit(w, kOptFastComplex, f.fast_complex);
        w = set_bit(w, kOptHuge, f.huge);
        w = set_bit(w, kOptParallelMul, f.parallel_mul);
    }
    w = set_bit(w, kOptDirectArena, f.direct_arena);
    w = set_bit(w, kOptDirectArenaIdentityOutput, f.direct_arena_identity_output);
    // The old level is cleared before the new one goes in, as or-ing alone would mix them: 1 over
    // 2 would give 3. A level of 2 is stored as 0x200.
    if (!locked) w = (w & ~kOptLevelMask) | ((static_cast<std::uint32_t>(f.opt_level) & 0xF) << kOptLevelShift);
    w = set_bit(w, kOptDebugBytecode, f.bytecode);
    w = set_bit(w, kOptDebugScalar, f.scalar);
    w = set_bit(w, kOptDebugSimd, f.simd);
    w = set_bit(w, kOptDebugStats, f.stats);
    w = set_bit(w, kOptDebugTopology, f.topology);
    w = set_bit(w, kOptDebugInstructions, f.instructions);
    // Replaces the base's lock with this file's own. In a chain of three, the innermost lock
    // reaches the outermost file only if the middle one sets `lock` too.
    w = set_bit(w, kOptDebugLock, f.lock);
    Config result;
    // The type comes from the end of the chain, where a `ty` is a type name and not a file.
    result.ty = base.ty;
    result.options = w;
    // The default is also the minimum: 4096 becomes 1048576, while 2097152 is kept. Only this
    // file's value counts, so a larger limit in a base file is not inherited.
    result.stack_limit = f.stack_limit > kDefaultStackLimit ? f.stack_limit : kDefaultStackLimit;
    return result;
}

}  // namespace

const ProcessorFeatures& processor_features() noexcept {
    // A function-local static is initialised once, even when several threads arrive together, and
    // later calls return the same object.
    static const ProcessorFeatures features = detect_features();
    return features;
}

std::string_view compiler_type_name(CompilerType ty) noexcept {
    for (const auto& t : kTypeNames)
        if (t.ty == ty) return t.text;
    // Reached only for a value outside the enumeration, since the table names all eight types.
    return "native";
}

// Stack limit and user functions are not part of the word. kPackedCode holds 64-bit values, so the
// shift by 32 is well defined; AmdSse, for instance, contributes 0x300000000. The mask with 7
// keeps the index inside the table.
std::uint64_t Config::packed() const noexcept {
    return static_cast<std::uint64_t>(options) | (kPackedCode[static_cast<std::uint8_t>(ty) & 7] << 32);
}

// Accepts any word: bits above 34 are ignored and each three-bit type code has an entry. The stack
// limit returns to its default and no functions are attached, whatever the packed configuration
// had.
Config Config::from_packed(std::uint64_t word) noexcept {
    Config c;
    c.options = static_cast<std::uint32_t>(word);
    c.ty = kFromPacked[(word >> 32) & 7];
    return c;
}

Result<Config> Config::from_toml(const std::string& path, std::uint32_t options) {
    std::vector<FileIdentity> chain;
    return read_config_file(path, options, chain);
}

Result<Config> Config::from_env() {
    const char* named = std::getenv("TARNEX_TOML");
    // The null test runs first, because a string_view cannot be built from a null pointer. A name
    // that is not valid UTF-8 is treated as if the variable were unset.
    std::string path = named != nullptr && is_valid_utf8(std::string_view(named)) ? named : "tarnex.toml";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a path that does not exist selects the built-in default, and this holds for a file
        // named by the variable too. Other failures, such as a directory that may not be searched,
        // are returned as errors.
        if (errno == ENOENT || errno == ENOTDIR) return Config{};
        return fail_invalid_argument(fmt::format("could not read {}: {}", path, os_error_text(errno)));
    }
    // With 0 as the caller's options, complex and symbolica can come only from the file or its
    // chain.
    return from_toml(path, 0);
}

Status Config::set_defuns(std::shared_ptr<const Defuns> set) {
    // Tests the stored pointer, not a flag, so attaching a null set succeeds and leaves the
    // configuration open for a later one.
    if (defuns != nullptr) return fail_internal("Config defuns can only be set once.");
    defuns = std::move(set);
    return {};
}

std::uint8_t Config::opt_level() const noexcept {
    const auto level = static_cast<std::uint8_t>((options & kOptLevelMask) >> kOptLevelShift);
    // Covers the types that end up with SSE code. The cap applies to the answer alone: level 3
    // with amd-sse reads as 2 here, while `options` and packed() still carry 3.
    const bool sse = ty == CompilerType::AmdSse || (is_avx_type(ty) && !processor_features().avx);
    return sse ? std::min<std::uint8_t>(level, 2) : level;
}

// The warning goes to standard output on each call that ends in SSE, including when amd-sse was
// asked for by name. Types outside the x86-64 group come back unchanged and silently.
CompilerType Config::effective_compiler_type() const {
    if (is_avx_type(ty) && processor_features().avx) return CompilerType::AmdAvx;
    if (is_avx_type(ty) || ty == CompilerType::AmdSse) {
        std::fputs(
            "warning: fallback to SSE instructions is deprecated and will be removed in a future version.\n"
            "warning (cont.): the minimum x86-64 profile will be raised to x86-64-v3.\n",
            stdout);
        return CompilerType::AmdSse;
    }
    return ty;
}

// Both option bits are required. For the x86-64 types the test is AVX alone, whereas
// simd_capable() asks for FMA.
bool goto_falls_through(const Config& c) {
    if ((c.options & kOptSimdBranch) == 0 || (c.options & kOptSymbolica) == 0) return false;
    return (is_avx_type(c.ty) && processor_features().avx) || c.ty == CompilerType::Arm;
}

bool Config::simd_capable() const noexcept { return simd_capable_type(ty); }
bool Config::fma_target() const noexcept { return (options & kOptFastmath) != 0 && fma_type(ty); }

// Stops at the first inner application that disagrees, and succeeds when no functions are
// attached. Entries of another kind, or without inner data, are skipped.
Status Config::check_inner_apps() const {
    if (defuns == nullptr) return {};
    const bool main_complex = is_complex();
    const bool main_simd = (options & kOptUseSimd) != 0 && simd_capable();
    for (const auto& [name, f] : defuns->entries()) {
        if (f.kind != FuncKind::InnerApp || !f.inner) continue;
        const InnerAppInfo& inner = *f.inner;
        const bool inner_complex = (inner.options & kOptComplex) != 0;
        if (inner_complex && !main_complex)
            return fail_invalid_argument(
                fmt::format("Inner app {} is defined as complex, whereas the main app is real.", name));
        if (main_complex && !inner_complex)
            return fail_invalid_argument(
                fmt::format("Inner app {} is defined as real, whereas the main app is complex.", name));
        // A complex result takes two real words, its real and imaginary parts, so one complex
        // output counts as 2.
        if (inner.outputs != (inner_complex ? 2u : 1u))
            return fail_invalid_argument(fmt::format("Inner app {} should have only one output.", name));
        // The type is a plain number here, so the range test must come before the cast to
        // CompilerType.
        const bool inner_simd = (inner.options & kOptUseSimd) != 0 && inner.ty < 8 &&
                                simd_capable_type(static_cast<CompilerType>(inner.ty));
        // The rule runs one way: a SIMD main application needs SIMD inner ones, but a scalar main
        // application accepts either.
        if (main_simd && !inner_simd)
            return fail_invalid_argument(fmt::format("Inner app {} should use SIMD since the main app does.", name));
    }
    return {};
}

// Options that depend on the processor are listed only where they take effect, so a set use_simd
// bit does not show on a machine without the capability. The words can each end in a comma because
// opt_level always follows them.
std::string Config::to_text() const {
    const bool simd = simd_capable();
    std::string s = "Config {";
    auto word = [&](bool on, std::string_view w) {
        if (on) s += w;
    };
    word((options & kOptUseSimd) && simd, "simd, ");
    word((options & kOptUseSimd) && (options & kOptEnableSimd512) && processor_features().avx512f, "simd512, ");
    word(options & kOptUseThreads, "threads, ");
    word(options & kOptCse, "cse, ");
    word(fma_target(), "fastmath, ");
    word(options & kOptComplex, "complex, ");
    word(options & kOptSymbolica, "symbolica, ");
    word((options & kOptSimdBranch) && simd, "simd_branch, ");
    word(options & kOptCompact, "compact, ");
    word(options & kOptCompress, "compress, ");
    word(options & kOptDirect, "direct, ");
    word((options & kOptFastComplex) && simd, "fast_complex, ");
    word(options & kOptHuge, "huge, ");
    word(options & kOptParallelMul, "parallel_mul, ");
    word(options & kOptDebugBytecode, "debug_bytecode, ");
    word(options & kOptDebugScalar, "debug_scalar, ");
    word(options & kOptDebugSimd, "debug_simd, ");
    word(options & kOptDebugStats, "debug_stats, ");
    word(options & kOptDebugTopology, "debug_topology, ");
    word(options & kOptDebugInstructions, "debug_instructions, ");
    word(options & kOptDebugLock, "debug_lock, ");
    s += fmt::format("opt_level = {}, stack limit = {}}}", opt_level(), stack_limit);
    return s;
}

// Writes the configured type name, not the effective one, but effective values for use_simd,
// fastmath, simd_branch, fast_complex and opt_level. Text made on a machine without FMA therefore
// says `use_simd = false` for "native", and stays so when read elsewhere. enable_simd512 is
// written as the plain bit. User functions are not written.
std::string Config::toml_text() const {
    const bool simd = simd_capable();
    auto b = [](bool v) { return v ? "true" : "false"; };
    auto bit = [&](std::uint32_t mask) { return b((options & mask) != 0); };
    std::string s = fmt::format("ty = \"{}\"\n\n[options]\n", compiler_type_name(ty));
    s += fmt::format("use_simd = {}\n", b((options & kOptUseSimd) && simd));
    s += fmt::format("enable_simd512 = {}\n", bit(kOptEnableSimd512));
    s += fmt::format("use_threads = {}\n", bit(kOptUseThreads));
    s += fmt::format("cse = {}\n", bit(kOptCse));
    s += fmt::format("fastmath = {}\n", b(fma_target()));
    s += fmt::format("complex = {}\n", bit(kOptComplex));
    s += fmt::format("symbolica = {}\n", bit(kOptSymbolica));
    s += fmt::format("simd_branch = {}\n", b((options & kOptSimdBranch) && simd));
    s += fmt::format("compact = {}\n", bit(kOptCompact));
    s += fmt::format("compress = {}\n", bit(kOptCompress));
    s += fmt::format("direct = {}\n", bit(kOptDirect));
    s += fmt::format("fast_complex = {}\n", b((options & kOptFastComplex) && simd));
    s += fmt::format("huge = {}\n", bit(kOptHuge));
    s += fmt::format("parallel_mul = {}\n", bit(kOptParallelMul));
    s += fmt::format("direct_arena = {}\n", bit(kOptDirectArena));
    s += "direct_arena_identity_output = true\n";
    s += fmt::format("opt_level = {}\n", opt_level());
    s += fmt::format("stack_limit = {}\n", stack_limit);
    s += "\n[debug]\n";
    s += fmt::format("bytecode = {}\n", bit(kOptDebugBytecode));
    s += fmt::format("scalar = {}\n", bit(kOptDebugScalar));
    s += fmt::format("simd = {}\n", bit(kOptDebugSimd));
    s += fmt::format("stats = {}\n", bit(kOptDebugStats));
    s += fmt::format("topology = {}\n", bit(kOptDebugTopology));
    s += fmt::format("lock = {}\n", bit(kOptDebugLock));
    s += fmt::format("instructions = {}\n", bit(kOptDebugInstructions));
    return s;
}

// Best effort: the configuration is a diagnostic left beside a statistics
// dump, and its loss must not fail the compilation it describes.
void Config::write_toml(const std::string& path) const { (void)write_new_file(path, toml_text()); }

Result<Config> parse_compiler_type(std::string_view ty, std::uint32_t options) {
    // Each call starts an empty chain, so loop and depth checks cover one resolution and carry
    // nothing over to the next.
    std::vector<FileIdentity> chain;
    return resolve_type(ty, options, chain);
}

// "@self" is answered before the function set is looked at, so it holds without any functions
// attached. An unknown name gives false.
bool is_internal_callee(const Config& config, std::string_view name) {
    if (name == "@self") return true;
    if (config.defuns == nullptr) return false;
    const Func* f = config.defuns->find(name);
    return f != nullptr && (f->kind == FuncKind::Environment || f->kind == FuncKind::InnerApp);
}

// Narrower than is_internal_callee: an Environment function counts there but not here.
bool is_internal_subroutine(const Config& config, std::string_view name) {
    if (name == "@self") return true;
    if (config.defuns == nullptr) return false;
    const Func* f = config.defuns->find(name);
    return f != nullptr && f->kind == FuncKind::InnerApp;
}

}  // namespace corvesta::jit
