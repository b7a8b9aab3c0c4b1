#include "jit/compiler/application_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <tuple>
#include <utility>
#include <unordered_set>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/counted_list.hpp"
#include "core/foundations/file_writer.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/foundations/os_error.hpp"
#include "core/foundations/utf8.hpp"
#include "jit/executable_memory.hpp"
#include "jit/compiler/native_host.hpp"

namespace corvesta {

// A program's counts as the application image stores them: five words in
// this order, right after the packed configuration.
template <>
struct FixedRecord<jit::ProgramCounts> {
    using R = jit::ProgramCounts;
    static constexpr std::tuple fields{
        Le<&R::states>{"state count"},     Le<&R::params>{"parameter count"}, Le<&R::obs>{"observable count"},
        Le<&R::diffs>{"derivative count"}, Le<&R::fifth>{"fifth count"},
    };
};

}  // namespace corvesta

namespace corvesta::jit {

namespace {

// Counts of the memory row and the parameter buffer come from the image and
// size allocations; real programs stay far below this many words.
constexpr std::uint64_t kMaxImageWords = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxStackWords = std::uint64_t{1} << 26;
// Each count alone is a single word of the image, so together they are
// bounded by what the image holds. A program's words are read or written by
// its instructions (every used state and parameter is loaded, every
// observable, derivative and frame slot saved), each several bytes of byte
// code, so a written image holds at least a byte per word it sizes. Declared
// but unused states and parameters cost no bytes; this many words are
// allowed for them (and for small programs) whatever the image's size.
constexpr std::uint64_t kWordsWithoutBytes = std::uint64_t{1} << 20;
// The code generators and the interpreter's register file have 14 general
// registers.
constexpr std::uint32_t kGeneralRegisters = 14;

CorvestaError eof_error() { return CorvestaError::serialization("failed to fill whole buffer"); }

// Faults of the image reader: a short read is worded as the image format
// always has, whatever was being read.
CorvestaError image_fault(std::string_view text) { return CorvestaError::serialization(std::string(text)); }
CorvestaError image_truncation(std::string_view, std::size_t, std::size_t, std::size_t) { return eof_error(); }

// The image as stored: the leading words (the magics and the version that
// name the format, the packed configuration, the program's counts and its
// frame), the program's constants and used functions, the code flags, and
// the IR: its byte code, its constants and the real-valued locations.
// Lists keep the order they are stored in; `program` is the reader's
// decoding of the byte code, not stored.
struct StoredImage {
    std::uint64_t packed = 0;
    ProgramCounts counts;
    std::uint64_t reserved = 0;
    std::uint64_t stack_words = 0;
    std::vector<double> constants;
    std::vector<std::string> used_functions;
    std::uint64_t code_flags = 0;  // read and passed over: a reader builds what its host can
    std::vector<std::uint8_t> code;
    std::vector<double> ir_constants;
    DecodedProgram program = nullptr;
    std::vector<Loc> real_locs;
};

// --- the image's field kinds -------------------------------------------------------

// A list's u64 count, bounded by the bytes left before anything is
// allocated: each element takes `min_width` bytes at least, and a count
// beyond them is a short read.
struct ImageCountWording {
    static std::string_view count_label(std::string_view label) { return label; }
    static CorvestaError refuse(const ByteCursor&, CountExcess, std::string_view, std::uint64_t) { return eof_error(); }
};
// A list: its bounded count, then the elements.
template <auto Member, class Element>
using WordCounted = CountedList<Member, Element, WithinBytesLeft<>, ImageCountWording>;

struct F64Word {
    static constexpr std::size_t min_width = 8;
    template <class W>
    static Status write(W& w, double v) {
        return w.put(std::bit_cast<std::uint64_t>(v));
    }
    static Result<double> read(ByteCursor& c, std::string_view label) {
        return std::bit_cast<double>(CORVESTA_TRY(c.read<std::uint64_t>(label)));
    }
};

// A used function's name: a length byte, then UTF-8.
struct FunctionName {
    static constexpr std::size_t min_width = 1;
    template <class W>
    static Status write(W& w, const std::string& name) {
        if (name.size() > kMaxNameBytes)
            return fail_invalid_argument(
                fmt::format("the function name {:?} is longer than the 255 bytes an application file holds", name));
        CORVESTA_TRY(w.put(static_cast<std::uint8_t>(name.size())));
        return w.put_bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    }
    static Result<std::string> read(ByteCursor& c, std::string_view label) {
        const std::uint8_t len = CORVESTA_TRY(c.read<std::uint8_t>(label));
        const auto text = CORVESTA_TRY(c.read_bytes(len, label));
        if (std::string bad = utf8_error_description(text); !bad.empty()) return fail_serialization(bad);
        return std::string(reinterpret_cast<const char*>(text.data()), text.size());
    }
};

// A location as the word index | kind << 32, with the stored kind codes
// below (0 names no location).
struct LocWord {
    enum class Kind : std::uint64_t { Mem = 1, Stack = 2, Param = 3 };
    static constexpr std::size_t min_width = 8;
    template <class W>
    static Status write(W& w, Loc l) {
        std::uint64_t kind = 0;
        switch (l.kind) {
            case LocKind::Mem: kind = std::to_underlying(Kind::Mem); break;
            case LocKind::Stack: kind = std::to_underlying(Kind::Stack); break;
            case LocKind::Param: kind = std::to_underlying(Kind::Param); break;
        }
        return w.put(std::uint64_t{l.index} | (kind << 32));
    }
    static Result<Loc> read(ByteCursor& c, std::string_view label) {
        const std::uint64_t w = CORVESTA_TRY(c.read<std::uint64_t>(label));
        const auto index = static_cast<std::uint32_t>(w);
        switch (static_cast<Kind>(w >> 32)) {
            case Kind::Mem: return Loc::Mem(index);
            case Kind::Stack: return Loc::Stack(index);
            case Kind::Param: return Loc::Param(index);
            default: return fail_serialization("invalid loc");
        }
    }
};

// The byte code behind its u64 length.
template <auto Member>
using ByteCode = WordCounted<Member, ByteRun>;

// Stores nothing: where it stands the reader decodes the byte code read
// before it, whole, and keeps the decoding, so that byte code that does
// not decode is refused (not cut short) before the fields after it are
// read, and the checks and the IR after it decode nothing again.
template <auto Code, auto Program>
struct DecodesWhole {
    static constexpr std::size_t width = 0;
    static constexpr std::size_t min_width = 0;

    template <class W, class R>
    Status write(W&, const R&) const {
        return {};
    }
    template <class R>
    Status read(ByteCursor&, R& r) const {
        auto decoded = decode_program(r.*Code);
        if (!decoded)
            return fail_serialization(fmt::format("the byte code does not decode: {}", decoded.error().message));
        r.*Program = std::make_shared<const std::vector<mir::Instruction>>(*std::move(decoded));
        return {};
    }
};

CorvestaError wrong_magic(std::string_view what, std::uint64_t) {
    return CorvestaError::serialization(fmt::format("invalid magic number ({})", what));
}
CorvestaError wrong_version(std::string_view text, std::uint64_t) { return CorvestaError::serialization(text); }
Status known_packed_config(std::uint64_t packed) {
    if (packed > 0x7ffffffffULL) return fail_serialization("invalid compiler type value.");
    return {};
}

// Every field in stored order, each checked as soon as it is read, so a
// fault names the first wrong one.
struct ImageFields {
    using R = StoredImage;
    using Word = Constant<std::uint64_t>;
    static constexpr std::tuple fields{
        Word{kApplicationMagic, "application magic", "Application", wrong_magic},
        Word{kApplicationVersion, "version", "invalid tnb version", wrong_version},
        Word{kCompiledProgramMagic, "compiled-program magic", "Program", wrong_magic},
        Word{kConfigMagic, "configuration magic", "Config", wrong_magic},
        Checked<&R::packed, known_packed_config>{"packed configuration"},
        Nested<&R::counts>{"program counts"},
        Word{kProgramMagic, "program magic", "Program", wrong_magic},
        Le<&R::reserved>{"reserved word"},
        Le<&R::stack_words>{"stack words"},
        WordCounted<&R::constants, F64Word>{"program constants"},
        WordCounted<&R::used_functions, FunctionName>{"used functions"},
        Le<&R::code_flags>{"code flags"},
        Word{kMirMagic, "IR magic", "Mir", wrong_magic},
        ByteCode<&R::code>{"byte code"},
        WordCounted<&R::ir_constants, F64Word>{"IR constants"},
        DecodesWhole<&R::code, &R::program>{},
        WordCounted<&R::real_locs, LocWord>{"real-valued locations"},
    };
};

// Whether this host can rebuild the code of the compiler type: arm and
// riscv images need their own processor, so each is refused everywhere but
// there. ("bytecode" and "debug" run on the interpreter; an applet refuses
// "debug", which has no code to evaluate.)
Status check_compiler_type(const Config& config) {
    const bool foreign = (config.ty == CompilerType::Arm && build_arch() != NativeArch::Aarch64) ||
                         (config.ty == CompilerType::Riscv && build_arch() != NativeArch::Riscv64);
    if (foreign)
        return fail_compatibility(fmt::format("the application was compiled for {}, which this processor cannot run",
                                              compiler_type_name(config.ty)));
    return {};
}

}  // namespace

Status check_stored_ir(const Mir& mir, const ProgramCounts& c, std::uint64_t stack_words) {
    const auto decoded = mir.decoded();
    if (!decoded) return fail_serialization(fmt::format("the byte code does not decode: {}", decoded.error().message));
    const std::vector<mir::Instruction>& program = **decoded;
    const std::uint64_t row = c.states + c.obs + c.diffs + 1;
    const std::uint64_t params = c.params + 1;
    std::unordered_set<std::string> labels;
    for (const auto& ins : program)
        if (const auto* l = std::get_if<mir::Label>(&ins)) labels.insert(l->name);

    for (std::size_t pos = 0; pos < program.size(); ++pos) {
        const mir::Instruction& ins = program[pos];
        auto where = [&](std::string what) -> Status {
            return fail_serialization(fmt::format("instruction {} ({}): {}", pos, to_text(ins), what));
        };
        auto check_loc = [&](Loc l, std::uint64_t width) -> Status {
            const std::uint64_t end = std::uint64_t{l.index} + width;
            const std::uint64_t size = l.kind == LocKind::Stack ? stack_words : l.kind == LocKind::Mem ? row : params;
            if (end > size) return where(fmt::format("{} is beyond the {} words of its area", to_text(l), size));
            return {};
        };
        for (const Reg& r : mir::registers(ins))
            if (r.is_gen() && r.index >= kGeneralRegisters)
                CORVESTA_TRY(
                    where(fmt::format("register %{} is beyond the {} general registers", r.index, kGeneralRegisters)));
        Status st = std::visit(
            [&](const auto& i) -> Status {
                using T = std::decay_t<decltype(i)>;
                using namespace mir;
                if constexpr (std::is_same_v<T, Load> || std::is_same_v<T, Save> || std::is_same_v<T, LoadMath>)
                    return check_loc(i.loc, 1);
                else if constexpr (std::is_same_v<T, LoadComplex> || std::is_same_v<T, SaveComplex>)
                    return check_loc(i.loc, 2);
                else if constexpr (std::is_same_v<T, IfElse>) return check_loc(i.cond, 1);
                else if constexpr (std::is_same_v<T, LoadArgs>) {
                    for (const Loc& l : i.locs) CORVESTA_TRY(check_loc(l, i.is_complex ? 2 : 1));
                    return {};
                } else if constexpr (std::is_same_v<T, LoadConst> || std::is_same_v<T, LoadConstMath>) {
                    if (i.idx >= mir.constants().size())
                        return where(
                            fmt::format("constant {} is not among the {} IR constants", i.idx, mir.constants().size()));
                    return {};
                } else if constexpr (std::is_same_v<T, Goto> || std::is_same_v<T, BranchIf>) {
                    // A Goto may also return from a subroutine (".ret") or
                    // jump over the subroutines' bodies ("@success"); the
                    // code generator stops a return made outside one.
                    const bool frame_target = std::is_same_v<T, Goto> && (i.label == ".ret" || i.label == "@success");
                    if (!frame_target && !labels.contains(i.label))
                        return where(fmt::format("label {} is not in the program", i.label));
                    return {};
                } else if constexpr (std::is_same_v<T, Call>) {
                    // A call without arguments is a subroutine of the program.
                    if (i.num_args == 0 && !labels.contains(i.name))
                        return where(fmt::format("label {} is not in the program", i.name));
                    return {};
                } else {
                    return {};
                }
            },
            ins);
        CORVESTA_TRY(st);
    }
    return {};
}

Result<std::vector<std::uint8_t>> write_application_image(const Application& app) {
    const ProgramCounts& c = app.counts();
    const Mir& mir = app.mir();
    // The code this host would build for the application; a reader builds
    // its own whatever the flags say.
    std::uint64_t flags = 0;
    const CompilerType ty = app.config().ty;
    if (ty != CompilerType::Bytecode && ty != CompilerType::Debug) flags |= kImageScalarCode;
    if (app.can_simd()) flags |= kImageSimdCode;
    const StoredImage image{
        .packed = app.config().packed(),
        .counts = c,
        .reserved = app.reserved_word(),
        .stack_words = app.stack_words(),
        .constants = app.program_constants(),
        .used_functions = {app.used_functions().begin(), app.used_functions().end()},
        .code_flags = flags,
        .code = mir.bytecode(),
        .ir_constants = mir.constants(),
        // In the set's own order, which the image keeps.
        .real_locs = {app.real_locs().begin(), app.real_locs().end()},
    };
    std::vector<std::uint8_t> out;
    auto writer = append_writer(out, image_fault);
    CORVESTA_TRY(write_fields<ImageFields>(writer, image));
    return out;
}

Result<Application> read_application_image(std::span<const std::uint8_t> bytes, std::shared_ptr<const Defuns> defuns) {
    std::size_t consumed = 0;
    return read_application_image(bytes, std::move(defuns), consumed);
}

Result<Application> read_application_image(std::span<const std::uint8_t> bytes, std::shared_ptr<const Defuns> defuns,
                                           std::size_t& consumed) {
    ByteCursor in(bytes, "application image", image_fault, image_truncation);
    StoredImage image;
    CORVESTA_TRY(read_fields<ImageFields>(in, image));
    Config config = Config::from_packed(image.packed);
    config.stack_limit = kDefaultStackLimit;
    if (defuns) CORVESTA_TRY(config.set_defuns(std::move(defuns)));
    const ProgramCounts& counts = image.counts;
    const std::uint64_t stack_words = image.stack_words;
    LocationSet real_locs;
    for (const Loc& l : image.real_locs) real_locs.insert(l);

    // Sizes that become allocations, and the IR against them, before any
    // memory is sized or code built.
    if (counts.states > kMaxImageWords || counts.obs > kMaxImageWords || counts.diffs > kMaxImageWords ||
        counts.params > kMaxImageWords)
        return fail_serialization("the application's memory row or parameter buffer is too large");
    if (stack_words > kMaxStackWords) return fail_serialization("the application's frame is too large");
    // The memory row, the parameter buffer and the frame, as assembly sizes
    // them; each term is at most 2^26, so the sum cannot wrap.
    const std::uint64_t words = (counts.states + counts.obs + counts.diffs + 1) + (counts.params + 1) + stack_words;
    if (words > kWordsWithoutBytes + in.position())
        return fail_serialization(fmt::format(
            "the application's memory row, parameter buffer and frame ({} words) are more than its image of {} bytes "
            "can use",
            words, in.position()));
    CORVESTA_TRY(check_compiler_type(config));
    if ((config.options & kOptHuge) != 0 && config.ty != CompilerType::Bytecode && free_huge_pages() == 0)
        return fail_compatibility("Cannot allocate huge pages. Make sure huge pages are already pre-allocated.");

    Mir mir(config);
    mir.replace_decoded_bytecode(std::move(image.code), std::move(image.program));
    mir.constants() = std::move(image.ir_constants);
    CORVESTA_TRY(check_stored_ir(mir, counts, stack_words));
    CORVESTA_TRY(mir.rebuild_label_index());

    AssemblyInput input;
    input.config = config;
    input.counts = counts;
    input.constants = std::move(image.constants);
    input.used_functions = {std::make_move_iterator(image.used_functions.begin()),
                            std::make_move_iterator(image.used_functions.end())};
    input.stack_words = static_cast<std::uint32_t>(stack_words);
    input.reserved = image.reserved;
    Application app = CORVESTA_TRY(Application::assemble(std::move(input), real_locs, std::move(mir)));
    // A complex program is lowered while it is assembled: every complex
    // location becomes a pair of words and the lowering takes frame words of
    // its own, so the checks above bound only the stored form. The lowered
    // IR is what the interpreter and the code generators run (the complex
    // form touches the same words), so it is checked as well, still before
    // any code is built.
    if (config.is_complex())
        if (Status lowered = check_stored_ir(app.mir(), counts, stack_words); !lowered)
            return fail_serialization(fmt::format("the lowered complex program: {}", lowered.error().message));
    consumed = in.position();
    return app;
}

// --- files ---------------------------------------------------------------------

Status save_application(const Application& app, const std::string& path) {
    const std::vector<std::uint8_t> image = CORVESTA_TRY(write_application_image(app));
    const std::filesystem::path dest(path);
    const std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
    auto os_fail = [&](std::string_view what, int err) {
        return fail_invalid_argument(fmt::format("could not {} {}: {}", what, path, os_error_text(err)));
    };
    std::string temp = (dir / ("." + dest.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return os_fail("create a temporary file beside", errno);
    auto abandon = [&](std::string_view what, int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return os_fail(what, err);
    };
    if (const FileStatus written = write_fully(system_file_write(), fd, image); !written)
        return abandon("write", written.error().wrote_nothing ? EIO : written.error().error_number);
    if (::fchmod(fd, 0644) != 0) return abandon("set the mode of", errno);
    if (::fsync(fd) != 0) return abandon("sync", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_fail("close", err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_fail("publish", err);
    }
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<Application> load_application(const std::string& path, std::shared_ptr<const Defuns> defuns) {
    // Without O_NONBLOCK, opening a named pipe waits for a writer for ever;
    // a regular file reads the same either way, and anything else is
    // refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail_invalid_argument(fmt::format("{}: {}", path, os_error_text(errno)));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail_invalid_argument(os_error_text(err));
    }
    // A directory opens but cannot be read: the read's own error, as for
    // any other read failure.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail_invalid_argument(os_error_text(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail_invalid_argument(fmt::format("{} is not a regular file", path));
    }
    // The file's own size bounds the buffer; reading stops there.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail_invalid_argument(os_error_text(err));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return read_application_image(bytes, std::move(defuns));
}

}  // namespace corvesta::jit
