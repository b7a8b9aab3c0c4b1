/*
 * Decodes the binary process binding into a remap and an executor pack, checked against what
 * execution.json records. The payload runs magic, fixed header, process ID, target text, CPU
 * features, support words, remap tables and executor records; each reader takes over at the offset
 * the one before it reached, and the last must end exactly at the payload's end. Layouts are
 * tuples of field descriptors that generic readers walk. The path-based entry point checks the
 * inventory entry first and then hands the bytes to the byte decoder.
 */
#include "core/engine/recurrence_load/process_binding.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <set>
#include <utility>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/cpu_features.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"
#include "core/evaluator/tarnex_plane_loaders.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/fields.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/foundations/utf8.hpp"

// Every record of the payload is read through its description below (a
// `FixedRecord`, core/foundations/fixed_record.hpp): each field names itself
// in "truncated {}", and a field whose value a check refuses is refused as
// it is read.  The encoder is the producer's (and the test-side generator's,
// tests/support/recurrence/process_binding.py), so these kinds only read.

namespace corvesta {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The cursor also reports three numbers; they are dropped, so the message carries just the field's
// name.
CorvestaError binding_truncated(std::string_view name, std::size_t, std::size_t, std::size_t) {
    return CorvestaError::artifact(fmt::format("truncated {}", name));
}

// The cursors of this decoder are built here, so a short read gives an Artifact error that names
// the field being read.
ByteCursor binding_cursor(Bytes bytes, std::string_view what) {
    return ByteCursor(bytes, what, CorvestaError::artifact, binding_truncated);
}

// ---------------------------------------------------------------------------
// The binding's field kinds

// A byte that is 0 or 1: Artifact "{label} is not a canonical boolean".
CorvestaError binding_flag_refusal(const ByteCursor&, std::string_view label, std::uint64_t) {
    return CorvestaError::artifact(fmt::format("{} is not a canonical boolean", label));
}
template <auto Member>
using BindingBool = Flag<Member, std::uint8_t, binding_flag_refusal>;

// Reserved bytes that must be zero: Integrity "{label} are nonzero" (for
// three bytes, "{label} are nonzero or truncated", whether short or not zero).
template <class U>
struct BindingZero {
    static constexpr std::size_t width = sizeof(U);
    std::string_view label;

    // The record parameter is unnamed because a reserved field stores nothing; it exists so that
    // this kind can stand in the same tuple as the others.
    template <class R>
    Status read(ByteCursor& c, R&) const {
        if (CORVESTA_TRY(c.read<U>(label)) != 0) return fail_integrity(fmt::format("{} are nonzero", label));
        return {};
    }
};
struct BindingReserved3 {
    static constexpr std::size_t width = 3;
    std::string_view label;

    template <class R>
    Status read(ByteCursor& c, R&) const {
        // Tested by hand so that a short payload gives this Integrity error and not the cursor's
        // Artifact error; after it, the read of three bytes has enough left.
        if (c.remaining() < 3) return fail_integrity(fmt::format("{} are nonzero or truncated", label));
        const Bytes b = CORVESTA_TRY(c.read_bytes(3, label));
        if (b[0] || b[1] || b[2]) return fail_integrity(fmt::format("{} are nonzero or truncated", label));
        return {};
    }
};

// A u32-length-prefixed, non-empty UTF-8 text (core/foundations/fields.hpp).
template <auto Member>
struct BindingText {
    // A text has no fixed width; its smallest form is the four-byte length prefix.
    static constexpr std::size_t width = 0;
    static constexpr std::size_t min_width = 4;
    std::string_view label;

    template <class R>
    Status read(ByteCursor& c, R& r) const {
        r.*Member = CORVESTA_TRY(read_length_prefixed_string(c, label));
        return {};
    }
};

// Digests as stored; which must not be zero is checked later, by name.
template <auto Member>
struct BindingDigests {
    // 32 bytes for each element of the member array, so the header's eight digests take 256 bytes.
    static constexpr std::size_t width =
        32 * std::tuple_size_v<typename fixed_record_detail::MemberTraits<Member>::Value>;
    std::string_view label;

    template <class R>
    Status read(ByteCursor& c, R& r) const {
        for (Sha256Digest& d : r.*Member) {
            const Bytes raw = CORVESTA_TRY(c.read_bytes(32, label));
            std::copy(raw.begin(), raw.end(), d.begin());
        }
        return {};
    }
};

// ---------------------------------------------------------------------------
// The records

// The fixed header after the magic (process_binding.hpp draws it).
struct BindingHeader {
    // Version 4 is the one accepted.
    std::uint32_t version = 0;
    // Must repeat the compiled-in header size, magic included.
    std::uint32_t header_bytes = 0;
    // Byte length of the process ID, which starts right after the header.
    std::uint32_t id_length = 0;
    // Counts 64-bit words; zero is refused.
    std::uint32_t support_count = 0;
    std::uint32_t target_length = 0;
    std::uint32_t feature_count = 0;
    // May be smaller than the executor domain, since a pack need not describe each id, but not
    // larger.
    std::uint32_t record_count = 0;
    // Exclusive upper bound of the executor ids; it must equal word 5 of the remap.
    std::uint32_t executor_domain = 0;
    // Kept as a raw byte, like the three below, so that its refusal comes after the version check.
    std::uint8_t backend = 0;
    std::uint8_t portable = 0;
    std::uint8_t pointer_bits = 0;
    std::uint8_t big_endian = 0;
    // Source slots, public flows, physical sectors, the four remap domains
    // (state template, source template, direct executor, parameter slot) and
    // their four change counts.
    std::array<std::uint32_t, 11> words{};
    // Root schedule, process semantic, the five catalogue digests in
    // RecurrenceExecutorDigests order, process.
    std::array<Sha256Digest, 8> digests{};
};

// The binding tag names the tail that follows the fixed part.  It is
// decoded after the fixed part's own checks, so it is stored as read.
enum class ExecutorBindingTag : std::uint8_t { None = 0, Intrinsic = 1, Jit = 2, Native = 3 };

Result<ExecutorBindingTag> decode_executor_binding_tag(std::uint8_t tag) {
    // The enumerators run from 0 to 3 without a gap, so this single bound makes the cast below
    // valid; tag 4 is refused.
    if (tag > std::to_underlying(ExecutorBindingTag::Native))
        return fail_compatibility(fmt::format("unsupported process-executor binding tag {}", tag));
    return static_cast<ExecutorBindingTag>(tag);
}

// The executor record after its size: its fixed part.
struct ExecutorHead {
    std::uint32_t id = 0;
    std::uint8_t role = 0;
    std::uint8_t tag = 0;
    // 0 or 1; a larger value is refused as unknown, which keeps the other bits free for detection
    // of newer records.
    std::uint16_t flags = 0;
    // Zero is refused for each role, not just for contributions.
    std::uint32_t destination_components = 0;
};

struct IntrinsicTail {
    // When false, the two bit fields must be zero and the parameter must be the absent sentinel.
    bool scaled = false;
    // The real and imaginary parts travel as raw 64-bit patterns, so no conversion can alter them.
    std::uint64_t real = 0;
    std::uint64_t imaginary = 0;
    std::uint32_t parameter = 0;
    std::string runtime_template;
};

struct JitHead {
    std::uint32_t kernel = 0;
    std::uint32_t optimization_level = 0;
    bool compressed = false;
    // An array of one, because the digest field kind iterates over its member.
    std::array<Sha256Digest, 1> source_digest{};
    std::string source_path;
    std::string source_abi;
    // This count and the three after it size the tables that follow the head, in the same order.
    std::uint32_t parameter_bindings = 0;
    std::uint32_t plane_projections = 0;
    std::uint32_t scalar_projections = 0;
    std::uint32_t output_aliases = 0;
};

struct NativeTail {
    std::uint32_t kernel_id = 0;
    // When false, both coupling patterns must be zero.
    bool coupled = false;
    std::uint64_t real = 0;
    std::uint64_t imaginary = 0;
    std::string library_path;
    std::string entry_point;
};

// Clears the sign bit and tests that what remains lies below the pattern of infinity, since
// infinities and NaNs are the values with all exponent bits set. 1.0 is 0x3FF0000000000000 and
// passes; negative infinity is 0xFFF0000000000000, becomes 0x7FF0000000000000 and fails.
bool finite_bits(std::uint64_t bits) noexcept { return (bits & 0x7FFFFFFFFFFFFFFFull) < 0x7FF0000000000000ull; }

// Attached to the kernel ID field, so the sentinel is refused before the rest of the head is read.
Status jit_kernel_present(std::uint32_t id) {
    if (id == kDirectAbsent) return fail_artifact("JIT process executor uses the missing kernel sentinel");
    return {};
}
Status native_kernel_present(std::uint32_t id) {
    if (id == kDirectAbsent) return fail_artifact("native process executor uses the missing kernel sentinel");
    return {};
}
Result<JitParameterKind> jit_parameter_kind(std::uint8_t tag) {
    // Relies on `Scalar` being the highest enumerator; a kind added after it needs this bound
    // moved.
    if (tag > std::to_underlying(JitParameterKind::Scalar))
        return fail_compatibility("unsupported JIT parameter-binding tag");
    return static_cast<JitParameterKind>(tag);
}
// Every byte is a value of these tags' types; one outside its enumeration
// fails the record's canonical forms, checked once the whole row is read.
Result<JitScalarProjectionTag> jit_scalar_tag(std::uint8_t tag) { return static_cast<JitScalarProjectionTag>(tag); }
Result<evaluator::RecurrenceRowHandle> jit_plane_tag(std::uint8_t tag) {
    return static_cast<evaluator::RecurrenceRowHandle>(tag);
}

}  // namespace

template <>
struct FixedRecord<BindingHeader> {
    using H = BindingHeader;
    // The order of this tuple is the byte order in the payload, so moving an entry changes the
    // format. The fields store values without judging them, which lets the header's checks run in
    // an order of their own.
    static constexpr std::tuple fields{Le<&H::version>{"process-binding version"},
                                       Le<&H::header_bytes>{"process-binding header size"},
                                       Le<&H::id_length>{"process ID length"},
                                       Le<&H::support_count>{"support-word count"},
                                       Le<&H::target_length>{"executor target length"},
                                       Le<&H::feature_count>{"executor CPU-feature count"},
                                       Le<&H::record_count>{"executor record count"},
                                       Le<&H::executor_domain>{"executor domain"},
                                       Le<&H::backend>{"executor backend"},
                                       Le<&H::portable>{"executor portability"},
                                       Le<&H::pointer_bits>{"executor pointer width"},
                                       Le<&H::big_endian>{"executor byte order"},
                                       LeWords<&H::words>{"recurrence process binding"},
                                       BindingDigests<&H::digests>{"process-binding digest"}};
};

template <>
struct FixedRecord<ExecutorHead> {
    using E = ExecutorHead;
    // Role, tag and flags are stored as read; the record decoder judges them after the ID has
    // passed.
    static constexpr std::tuple fields{Le<&E::id>{"executor ID"}, Le<&E::role>{"executor role"},
                                       Le<&E::tag>{"executor binding tag"}, Le<&E::flags>{"executor flags"},
                                       Le<&E::destination_components>{"executor destination component count"}};
};

template <>
struct FixedRecord<IntrinsicTail> {
    using T = IntrinsicTail;
    // The one field of variable length comes last; flag and reserved bytes fill four bytes, and
    // the fixed part before the text takes 1 + 3 + 8 + 8 + 4 = 24.
    static constexpr std::tuple fields{BindingBool<&T::scaled>{"intrinsic scale flag"},
                                       BindingReserved3{"intrinsic reserved bytes"},
                                       Le<&T::real>{"intrinsic real bits"},
                                       Le<&T::imaginary>{"intrinsic imaginary bits"},
                                       Le<&T::parameter>{"intrinsic parameter index"},
                                       BindingText<&T::runtime_template>{"intrinsic runtime template"}};
};

template <>
struct FixedRecord<JitHead> {
    using J = JitHead;
    // Two variable-length texts stand before the counts, so the counts have no fixed offset and
    // must be reached by reading in order.
    static constexpr std::tuple fields{Checked<&J::kernel, jit_kernel_present>{"JIT prepared-kernel ID"},
                                       Le<&J::optimization_level>{"JIT optimization level"},
                                       BindingBool<&J::compressed>{"JIT compression flag"},
                                       BindingReserved3{"JIT reserved bytes"},
                                       BindingDigests<&J::source_digest>{"JIT source digest"},
                                       BindingText<&J::source_path>{"JIT source path"},
                                       BindingText<&J::source_abi>{"JIT source ABI"},
                                       Le<&J::parameter_bindings>{"JIT parameter-binding count"},
                                       Le<&J::plane_projections>{"JIT plane-projection count"},
                                       Le<&J::scalar_projections>{"JIT scalar-projection count"},
                                       Le<&J::output_aliases>{"JIT output-alias count"}};
};

template <>
struct FixedRecord<JitParameterBinding> {
    using P = JitParameterBinding;
    // The index cannot be judged here: its bound is the size of a table that is read later, so
    // `read_jit` tests it.
    static constexpr std::tuple fields{Coded<&P::kind, jit_parameter_kind>{"JIT parameter-binding tag"},
                                       BindingReserved3{"JIT parameter-binding reserved bytes"},
                                       Le<&P::index>{"JIT parameter-binding index"}};
};

template <>
struct FixedRecord<JitPlaneProjection> {
    using P = JitPlaneProjection;
    static constexpr std::tuple fields{Coded<&P::tag, jit_plane_tag>{"JIT plane-projection tag"},
                                       Le<&P::operand>{"JIT plane-projection operand"},
                                       Le<&P::component>{"JIT plane-projection component"},
                                       BindingBool<&P::imaginary>{"JIT plane-projection imaginary flag"},
                                       BindingReserved3{"JIT plane-projection reserved bytes"}};
    // A parent row may use operand, component and imaginary flag freely, a momentum row must be
    // real, and both destination rows demand operand 0. A tag byte outside the enumeration matches
    // none of these and fails as well.
    static Status check(const P& p) {
        using enum evaluator::RecurrenceRowHandle;
        const bool canonical = p.tag == Parent || (p.tag == Momentum && !p.imaginary) ||
                               ((p.tag == CurrentDestination || p.tag == AmplitudeDestination) && p.operand == 0);
        if (!canonical) return fail_integrity("JIT plane-projection record is noncanonical");
        return {};
    }
};

template <>
struct FixedRecord<JitScalarProjection> {
    using P = JitScalarProjection;
    static constexpr std::tuple fields{Coded<&P::tag, jit_scalar_tag>{"JIT scalar-projection tag"},
                                       BindingBool<&P::imaginary>{"JIT scalar-projection imaginary flag"},
                                       BindingZero<std::uint16_t>{"JIT scalar-projection reserved bytes"},
                                       Le<&P::index>{"JIT scalar-projection index"},
                                       Le<&P::bits>{"JIT scalar-projection bits"}};
    // Fields a tag does not use must be zero: an exact factor keeps only the imaginary flag, a
    // parameter its index and that flag, a literal only its bits.
    static Status check(const P& p) {
        using enum JitScalarProjectionTag;
        const bool canonical = (p.tag == ExactFactor && p.index == 0 && p.bits == 0) ||
                               (p.tag == Parameter && p.bits == 0) ||
                               (p.tag == Literal && p.index == 0 && !p.imaginary && finite_bits(p.bits));
        if (canonical) return {};
        // With index 0 and no imaginary flag, a literal can have failed only on its bits, so it
        // gets the more precise Artifact error.
        if (p.tag == Literal && p.index == 0 && !p.imaginary)
            return fail_artifact("JIT literal scalar projection is not finite");
        return fail_integrity("JIT scalar-projection record is noncanonical");
    }
};

namespace {

// The native tail in two runs: the coupling is checked before the names are
// read.
struct NativeCoupling {
    using T = NativeTail;
    // This list and the next one fill the same `NativeTail`; they are passed to `read_fields` by
    // name and are not a `FixedRecord` of it.
    static constexpr std::tuple fields{
        Checked<&T::kernel_id, native_kernel_present>{"native prepared-kernel ID"},
        BindingBool<&T::coupled>{"native coupling flag"}, BindingReserved3{"native reserved bytes"},
        Le<&T::real>{"native coupling real bits"}, Le<&T::imaginary>{"native coupling imaginary bits"}};
};
struct NativeNames {
    using T = NativeTail;
    static constexpr std::tuple fields{BindingText<&T::library_path>{"native library path"},
                                       BindingText<&T::entry_point>{"native entry point"}};
};

// n described rows, each checked as soon as it is read; nothing is reserved
// from a count the payload has not yet backed.
template <class Row>
Status read_rows(ByteCursor& c, std::uint32_t n, std::vector<Row>& out) {
    // A count far beyond the payload fails at the first row that is cut short, having stored just
    // the rows that were there.
    for (std::uint32_t i = 0; i < n; ++i) {
        Row row{};
        CORVESTA_TRY(read_record(c, row));
        // Compiled in only for rows that define `check`: plane and scalar projections do,
        // parameter bindings do not.
        if constexpr (requires { FixedRecord<Row>::check(row); }) CORVESTA_TRY(FixedRecord<Row>::check(row));
        out.push_back(row);
    }
    return {};
}

// n entries of sizeof(T) bytes, the product checked before anything is
// read; the entries are then read from a cursor over exactly those bytes.
template <class T>
Result<std::vector<T>> read_table(ByteCursor& c, std::uint64_t n, std::string_view name) {
    // Three u32 entries need 12 bytes and two (from, to) changes need 16. The product is formed
    // with a check because a wrapped one would let a huge count pass as a small range.
    const auto bytes = checked_mul<std::uint64_t>(n, sizeof(T)).and_then(narrow_size);
    if (!bytes) return fail_artifact(fmt::format("{} range overflows", name));
    // Taking the whole range first makes a short payload fail under the table's name before memory
    // is reserved.
    ByteCursor rows = binding_cursor(CORVESTA_TRY(c.read_bytes(*bytes, name)), name);
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));  // bounded by the bytes just checked
    for (std::uint64_t i = 0; i < n; ++i) {
        // The two branches must read as many bytes as sizeof(T): one integer, or two u32 for a
        // pair of 8 bytes.
        if constexpr (std::integral<T>) {
            out.push_back(CORVESTA_TRY(rows.read<T>(name)));
        } else {  // a (from, to) change
            const std::uint32_t from = CORVESTA_TRY(rows.read<std::uint32_t>(name));
            out.push_back({from, CORVESTA_TRY(rows.read<std::uint32_t>(name))});
        }
    }
    return out;
}

// The size word and the executor head, 4 + 12 bytes; it serves as the smallest legal record and as
// the divisor that limits the reservation.
constexpr std::uint64_t kRecordFixedBytes = 16;
static_assert(sizeof(std::uint32_t) + record_width<ExecutorHead>() == kRecordFixedBytes);
// The described fields add up to 32 + 4 + 44 + 256 = 336 bytes; a field added without changing the
// header constant stops the build here.
static_assert(kProcessBindingMagic.size() + record_width<BindingHeader>() == kProcessBindingHeaderBytes);

Result<RecurrenceIntrinsicBinding> read_intrinsic(ByteCursor& c) {
    IntrinsicTail t;
    CORVESTA_TRY(read_record(c, t));
    RecurrenceIntrinsicBinding b;
    b.runtime_template = std::move(t.runtime_template);
    // The absent sentinel in the parameter field turns into an empty optional, so later code never
    // compares with the sentinel.
    if (t.scaled) {
        b.scale = RecurrenceIntrinsicScale{t.real, t.imaginary,
                                           t.parameter == kDirectAbsent ? std::nullopt : std::optional(t.parameter)};
    } else if (t.real != 0 || t.imaginary != 0 || t.parameter != kDirectAbsent) {
        // Leftover values would be ignored without notice, so an unscaled intrinsic has one
        // permitted encoding of these fields.
        return fail_integrity("non-scale intrinsic has noncanonical scale fields");
    }
    return b;
}

Result<RecurrenceJitBinding> read_jit(ByteCursor& c) {
    JitHead h;
    CORVESTA_TRY(read_record(c, h));
    RecurrenceJitBinding b;
    b.optimization_level = h.optimization_level;
    b.compressed = h.compressed;
    b.source_digest = h.source_digest[0];
    b.source_path = std::move(h.source_path);
    b.source_abi = std::move(h.source_abi);
    // The tables follow the head in the order of its counts; swapping two of these reads would
    // misread the payload.
    CORVESTA_TRY(read_rows(c, h.parameter_bindings, b.parameter_bindings));
    CORVESTA_TRY(read_rows(c, h.plane_projections, b.plane_projections));
    CORVESTA_TRY(read_rows(c, h.scalar_projections, b.scalar_projections));
    // Aliases are bare u32 values without a row description, so they are read directly.
    for (std::uint32_t i = 0; i < h.output_aliases; ++i)
        b.output_aliases.push_back(CORVESTA_TRY(c.read<std::uint32_t>("JIT output-alias input")));
    // Possible only now that the tables are read. The kind picks the table: with 2 plane and 5
    // scalar projections, a plane binding with index 2 fails while a scalar one passes. The head's
    // counts equal the table sizes, as a short table has already failed.
    for (const auto& pb : b.parameter_bindings) {
        const std::uint32_t bound = pb.kind == JitParameterKind::Plane ? h.plane_projections : h.scalar_projections;
        if (pb.index >= bound) return fail_integrity("JIT process executor parameter binding is out of bounds");
    }
    // An alias names a plane projection, whatever the number of scalar ones.
    for (const auto alias : b.output_aliases)
        if (alias >= h.plane_projections) return fail_integrity("JIT process executor output alias is out of bounds");
    return b;
}

Result<RecurrenceNativeBinding> read_native(ByteCursor& c) {
    NativeTail t;
    CORVESTA_TRY((read_fields<NativeCoupling>(c, t)));
    // The absent form must be all zero, so stray bits cannot be dropped in silence.
    if (!t.coupled && (t.real != 0 || t.imaginary != 0))
        return fail_integrity("native process executor has noncanonical absent coupling bits");
    if (t.coupled && (!finite_bits(t.real) || !finite_bits(t.imaginary)))
        return fail_artifact("native process executor coupling is not finite");
    // Read after the coupling checks, so a bad coupling is reported even when the names are cut
    // short.
    CORVESTA_TRY((read_fields<NativeNames>(c, t)));
    RecurrenceNativeBinding b;
    b.kernel_id = t.kernel_id;
    // Without the flag the optional stays empty, which differs from a coupling of zero.
    if (t.coupled) b.coupling = std::array<std::uint64_t, 2>{t.real, t.imaginary};
    b.library_path = std::move(t.library_path);
    b.entry_point = std::move(t.entry_point);
    return b;
}

// A source, and only a source, is bound to no kernel.
bool binding_suits(const RecurrenceProcessExecutor& e, RecurrenceExecutorBackend backend) {
    const bool source = e.role == DirectExecutorRole::Source;
    // An empty binding suits a source alone, and the next line refuses a source that has one.
    if (std::holds_alternative<std::monostate>(e.binding)) return source;
    if (source) return false;
    // A scale must be present for a contribution and absent for the other roles. The backend is
    // not consulted, so intrinsics may appear in a pack of each backend.
    if (const auto* intrinsic = std::get_if<RecurrenceIntrinsicBinding>(&e.binding))
        return (e.role == DirectExecutorRole::Contribution) == intrinsic->scale.has_value();
    // A JIT binding needs both the JIT backend and optimization level 2.
    if (const auto* jit = std::get_if<RecurrenceJitBinding>(&e.binding))
        return backend == RecurrenceExecutorBackend::Jit && jit->optimization_level == 2;
    return backend != RecurrenceExecutorBackend::Jit;  // native
}

}  // namespace

Result<RecurrenceExecutorBackend> decode_recurrence_executor_backend(std::uint8_t byte) {
    // `Asm` is the highest tag; the bound keeps the cast within the enumeration.
    if (byte > std::to_underlying(RecurrenceExecutorBackend::Asm))
        return fail_compatibility(fmt::format("unsupported recurrence process-executor backend tag {}", byte));
    return static_cast<RecurrenceExecutorBackend>(byte);
}

std::string_view recurrence_executor_backend_name(RecurrenceExecutorBackend backend) noexcept {
    switch (backend) {
        case RecurrenceExecutorBackend::Jit: return "jit";
        case RecurrenceExecutorBackend::Cpp: return "cpp";
        case RecurrenceExecutorBackend::Asm: return "asm";
    }
    // Reached only by a value outside the enumeration, which a cast could produce.
    return "unknown";
}

Status check_recurrence_executor_target(const RecurrenceExecutorTarget& executor,
                                        const artifact::Target& artifact_target,
                                        std::span<const std::string> host_features) {
    // Strict comparison of neighbours proves order and uniqueness at once: {"avx", "avx2"} passes,
    // while a repeated or swapped pair fails. Lists of zero or one entry skip the loop.
    for (std::size_t i = 1; i < executor.cpu_features.size(); ++i)
        if (!(executor.cpu_features[i - 1] < executor.cpu_features[i]))
            return fail_integrity("recurrence process-executor CPU features are not sorted and unique");
    // The JIT form depends on no host feature, so it demands empty feature lists on both sides and
    // returns without looking at the host.
    if (executor.backend == RecurrenceExecutorBackend::Jit) {
        if (!executor.portable || executor.target != kPortableExecutorTarget || !executor.cpu_features.empty() ||
            artifact_target.triple != "portable-64le" || !artifact_target.cpu_features.empty())
            return fail_compatibility("portable recurrence JIT executors have an incompatible target");
        return {};
    }
    // The views borrow from `host_features` and end with this call.
    const std::set<std::string_view> host(host_features.begin(), host_features.end());
    const bool on_host =
        std::ranges::all_of(executor.cpu_features, [&](const std::string& f) { return host.contains(f); });
    // The host may offer more features than the pack names, but the artifact must list exactly the
    // same ones in the same order.
    if (executor.portable || executor.target != kNativeExecutorTarget ||
        artifact_target.triple != kNativeExecutorTarget || !on_host ||
        artifact_target.cpu_features != executor.cpu_features)
        return fail_compatibility("target-native recurrence executors are incompatible with this host");
    return {};
}

// `cursor` enters as the offset of the first record and leaves as the offset just past the last;
// on failure it is left unchanged.
Result<RecurrenceProcessExecutorPack> decode_process_executor_records(Bytes payload, std::uint64_t& cursor,
                                                                      std::uint32_t count, std::uint32_t domain,
                                                                      RecurrenceExecutorTarget target,
                                                                      const RecurrenceExecutorDigests& digests) {
    // Ids are strictly increasing and below the domain, so more records than that could not be
    // valid; testing it first avoids reading them.
    if (count > domain)
        return fail_integrity("recurrence process-executor descriptor count is outside its catalog domain");
    RecurrenceProcessExecutorPack pack;
    // The count comes from the payload: reserve no more records than the
    // remaining bytes can hold at their smallest size.
    const std::uint64_t remaining = cursor <= payload.size() ? payload.size() - cursor : 0;
    // A claimed count of 1000000 with 160 bytes left reserves 160 / 16 = 10 records.
    pack.executors.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining / kRecordFixedBytes)));
    ByteCursor c = binding_cursor(payload, "recurrence process binding");
    // Every offset a caller holds was reached by a checked read.
    (void)c.seek(static_cast<std::size_t>(std::min<std::uint64_t>(cursor, payload.size())));
    for (std::uint32_t k = 0; k < count; ++k) {
        // Taken before the size word because the size counts that word too: a record of 40 bytes
        // at offset 100 ends at 140.
        const std::uint64_t start = c.position();
        const auto size = CORVESTA_TRY(c.read<std::uint32_t>("executor record size"));
        // Guarantees that the head read below lies inside the record.
        if (size < kRecordFixedBytes)
            return fail_artifact("recurrence process-executor record is shorter than its fixed header");
        const auto end = checked_add<std::uint64_t>(start, size);
        if (!end || *end > payload.size()) return fail_artifact("truncated process-executor record");
        // Within the record, whose bytes were just checked: no read fails.
        ExecutorHead head;
        CORVESTA_TRY(read_record(c, head));
        RecurrenceProcessExecutor e;
        e.id = head.id;
        // Comparing with the last stored id is enough to prove the whole list sorted and unique: 3
        // then 3 fails, and so does 5 then 2. The pool later uses these ids as indices.
        if (e.id >= domain || (!pack.executors.empty() && e.id <= pack.executors.back().id))
            return fail_integrity("recurrence process-executor IDs are not sorted, unique, and in range");
        const auto decoded = decode_direct_executor_role(head.role);
        if (!decoded) return fail_compatibility("unsupported process-executor role");
        e.role = *decoded;
        if (head.flags > 1) return fail_compatibility("recurrence process executor has unknown flags");
        e.flag = head.flags == 1;
        e.destination_components = head.destination_components;
        if (e.destination_components == 0)
            return fail_artifact("recurrence process executor has an empty destination shape");
        // The tail is chosen by the tag alone; whether it fits the role and the backend is judged
        // after the record's length has been confirmed.
        switch (CORVESTA_TRY(decode_executor_binding_tag(head.tag))) {
            case ExecutorBindingTag::None: break;
            case ExecutorBindingTag::Intrinsic: e.binding = CORVESTA_TRY(read_intrinsic(c)); break;
            case ExecutorBindingTag::Jit: e.binding = CORVESTA_TRY(read_jit(c)); break;
            case ExecutorBindingTag::Native: e.binding = CORVESTA_TRY(read_native(c)); break;
        }
        // The tail readers are bounded by the payload and not by the record, so this equality also
        // catches a tail that ran on into the next record.
        if (c.position() != *end) return fail_integrity("recurrence process-executor record has trailing bytes");
        if (!binding_suits(e, target.backend))
            return fail_integrity("recurrence process-executor binding does not match its role/backend");
        pack.executors.push_back(std::move(e));
    }
    if (count > 0) cursor = c.position();  // past the last record; with none, the offset stands
    // Moved only after the loop, which needs the backend for each record.
    pack.target = std::move(target);
    // The digests are taken by position and share one type, so a caller that swaps two of them
    // gets no error here.
    pack.compiled_model_digest = digests[0];
    pack.recurrence_template_catalog_digest = digests[1];
    pack.prepared_kernel_pack_digest = digests[2];
    pack.direct_template_catalog_digest = digests[3];
    pack.runtime_layout_digest = digests[4];
    pack.executor_domain = domain;
    return pack;
}

namespace {

// The fixed header after the magic, of this version.
Result<BindingHeader> read_process_binding_header(Bytes payload) {
    // The length test stands first so that the comparison of the magic has enough bytes.
    if (payload.size() < kProcessBindingHeaderBytes ||
        std::memcmp(payload.data(), kProcessBindingMagic.data(), kProcessBindingMagic.size()) != 0)
        return fail_compatibility("unsupported recurrence process-binding payload");
    // The fixed header is in the payload (checked above): none of its reads
    // fails, so its checks below come in their own order.
    ByteCursor header = binding_cursor(payload.first(kProcessBindingHeaderBytes), "recurrence process binding");
    // The magic is already compared and is not part of the described header.
    CORVESTA_TRY(header.seek(kProcessBindingMagic.size()));
    BindingHeader h;
    CORVESTA_TRY(read_record(header, h));
    if (h.version != 4 || h.header_bytes != kProcessBindingHeaderBytes)
        return fail_compatibility("unsupported recurrence process-binding version");
    return h;
}

// The executor target the header names: backend, portability, and a 64-bit
// little-endian machine.
Result<RecurrenceExecutorTarget> header_executor_target(const BindingHeader& h) {
    // Returned with text and CPU features still empty; both are filled in once the body is read,
    // and only then can the target be checked as a whole.
    RecurrenceExecutorTarget target;
    target.backend = CORVESTA_TRY(decode_recurrence_executor_backend(h.backend));
    if (h.portable > 1) return fail_artifact("recurrence executor portability is not a canonical boolean");
    target.portable = h.portable == 1;
    if (h.pointer_bits != 64 || h.big_endian != 0)
        return fail_compatibility("recurrence process executors require a 64-bit little-endian target");
    return target;
}

// The header's digests: nonzero, and equal to those execution.json
// records.
Status check_binding_identities(const BindingHeader& h, const RecurrenceProcessIdentity& identity) {
    // The public decoder has tested this pointer for null before it calls here.
    const RecurrenceProcessBinding& binding = *identity.binding;
    const std::array<Sha256Digest, 8>& d = h.digests;
    constexpr std::array<std::string_view, 5> kLabels{"compiled model", "recurrence-template catalog",
                                                      "prepared-kernel pack", "direct-template catalog",
                                                      "runtime layout"};
    // The labels line up with digests 2 to 6: the first names d[2], the last d[6].
    for (std::size_t i = 0; i < kLabels.size(); ++i)
        CORVESTA_TRY(require_nonzero_labelled_digest(d[2 + i], kLabels[i]));
    // One shared message, so a mismatch does not say which identity differs.
    const auto disagree = [] {
        return fail_integrity("recurrence process-executor identities disagree with execution.json");
    };
    // Parsed to bytes before the comparison, so a malformed text in the manifest fails with the
    // parser's own error and not as a disagreement.
    if (CORVESTA_TRY(parse_recurrence_sha256_hex(binding.schedule_digest)) != d[0]) return disagree();
    if (CORVESTA_TRY(parse_recurrence_sha256_hex(binding.process_digest)) != d[7]) return disagree();
    if (CORVESTA_TRY(parse_recurrence_sha256_hex(binding.process_semantic_digest)) != d[1]) return disagree();
    const std::array<std::string_view, 4> manifest{
        identity.compiled_model_digest, identity.recurrence_template_catalog_digest,
        identity.prepared_kernel_pack_digest, identity.direct_template_catalog_digest};
    // Compares d[2] to d[5] as text; d[6], the runtime layout, has no counterpart here and is
    // tested only for being nonzero.
    for (std::size_t i = 0; i < manifest.size(); ++i)
        if (to_hex(d[2 + i]) != manifest[i]) return disagree();
    return {};
}

// The process ID as execution.json names it, then the executor target's
// text.
Status read_binding_process_id_and_target(ByteCursor& body, Bytes payload, const BindingHeader& h,
                                          const RecurrenceProcessIdentity& identity, RecurrenceExecutorTarget& target) {
    const std::uint64_t id_end = kProcessBindingHeaderBytes + h.id_length;
    // Equal lengths are established here, so the byte comparison below stays inside both buffers.
    if (h.id_length != identity.process_id.size() || id_end > payload.size() || h.support_count == 0)
        return fail_integrity("recurrence process-binding payload is inconsistent");
    const auto id_bytes = CORVESTA_TRY(body.read_bytes(h.id_length, "process ID"));
    if (std::memcmp(id_bytes.data(), identity.process_id.data(), h.id_length) != 0)
        return fail_integrity("recurrence process-binding payload is inconsistent");
    // `id_end` is known not to exceed the payload size, so the subtraction cannot wrap.
    if (h.target_length > payload.size() - id_end) return fail_artifact("truncated recurrence process-executor target");
    const Bytes target_bytes = CORVESTA_TRY(body.read_bytes(h.target_length, "recurrence process-executor target"));
    if (!is_valid_utf8(target_bytes)) return fail_artifact("recurrence executor target is not UTF-8");
    // An empty text passes the UTF-8 test, so it needs a refusal of its own.
    if (h.target_length == 0) return fail_artifact("recurrence process-executor target is empty");
    // Copies the text, so the target does not depend on the payload buffer.
    target.target.assign(reinterpret_cast<const char*>(target_bytes.data()), target_bytes.size());
    return {};
}

// The process remap's tables, which must be the one execution.json holds.
Result<RecurrenceProcessRemap> read_binding_remap(ByteCursor& body, const BindingHeader& h,
                                                  const RecurrenceProcessBinding& binding) {
    // Words 0 to 2 size the slot, flow and sector tables, words 3 to 6 are the remap domains and
    // words 7 to 10 count the changes listed for each.
    const std::uint32_t slots = h.words[0], flows = h.words[1], sectors = h.words[2];
    const std::array<std::uint32_t, 4> domains{h.words[3], h.words[4], h.words[5], h.words[6]};
    const std::array<std::uint32_t, 4> change_counts{h.words[7], h.words[8], h.words[9], h.words[10]};
    // Checked before the slot tables so that the overflow is named even
    // when the payload could never hold that many slots.
    if (slots == kU32Max) return fail_artifact("recurrence source-state offset count overflows");
    RecurrenceProcessRemap remap;
    // The digest is not in the payload; it is copied from the manifest, so this field cannot make
    // the comparison at the end fail.
    remap.bijection_digest = binding.remap.bijection_digest;
    remap.source_slots = CORVESTA_TRY(read_table<std::uint32_t>(body, slots, "source-slot remap"));
    remap.source_momentum_signs = CORVESTA_TRY(read_table<std::int32_t>(body, slots, "source momentum signs"));
    remap.source_helicity_signs = CORVESTA_TRY(read_table<std::int32_t>(body, slots, "source helicity signs"));
    // One offset more than there are slots. With 2 slots and offsets {0, 2, 5}, the last value
    // says that 5 state indices follow.
    remap.source_state_offsets =
        CORVESTA_TRY(read_table<std::uint32_t>(body, std::uint64_t{slots} + 1, "source-state remap offsets"));
    // `back()` is valid even for zero slots, since the offset table then still has one entry.
    remap.source_state_indices =
        CORVESTA_TRY(read_table<std::uint32_t>(body, remap.source_state_offsets.back(), "source-state remap indices"));
    remap.public_flow_ids = CORVESTA_TRY(read_table<std::uint32_t>(body, flows, "public-flow remap"));
    remap.physical_sector_ids = CORVESTA_TRY(read_table<std::uint32_t>(body, sectors, "physical-sector remap"));
    constexpr std::array<std::string_view, 4> kChangeNames{"state-template remap", "source-template remap",
                                                           "direct-executor remap", "parameter-slot remap"};
    // Domains, change counts, names and these pointers are parallel arrays; their order must stay
    // the same, as it is also the order in the payload.
    RecurrenceSparseBijection* bijections[4] = {&remap.state_templates, &remap.source_templates,
                                                &remap.direct_executors, &remap.parameter_slots};
    for (std::size_t i = 0; i < 4; ++i) {
        bijections[i]->count = domains[i];
        bijections[i]->changes =
            CORVESTA_TRY((read_table<std::array<std::uint32_t, 2>>(body, change_counts[i], kChangeNames[i])));
    }
    // Signs, offsets and changes are not judged one by one above; equality with the manifest's
    // remap settles their values.
    if (!(remap == binding.remap))
        return fail_integrity("recurrence process-binding binary remap disagrees with execution.json");
    return remap;
}

}  // namespace

Result<RecurrenceProcessBindingPayload> decode_recurrence_process_binding_bytes(
    Bytes payload, const RecurrenceProcessIdentity& identity, const artifact::Target& artifact_target,
    std::span<const std::string> host_features) {
    if (identity.binding == nullptr) return fail_internal("recurrence process binding record is absent");
    const RecurrenceProcessBinding& binding = *identity.binding;
    const BindingHeader h = CORVESTA_TRY(read_process_binding_header(payload));
    RecurrenceExecutorTarget target = CORVESTA_TRY(header_executor_target(h));
    // The direct-executor domain of the remap (word 5) is the catalog's.
    if (h.words[5] != h.executor_domain)
        return fail_integrity("recurrence executor catalog domain disagrees with its process remap");
    CORVESTA_TRY(check_binding_identities(h, identity));

    // A new cursor over the whole payload, because the header's cursor ends with the header.
    ByteCursor body = binding_cursor(payload, "recurrence process binding");
    CORVESTA_TRY(body.seek(kProcessBindingHeaderBytes));
    CORVESTA_TRY(read_binding_process_id_and_target(body, payload, h, identity, target));

    // The feature reader works on a plain offset, so the position is taken out of the cursor here
    // and put back by the seek below.
    std::uint64_t at = body.position();
    target.cpu_features = CORVESTA_TRY(read_executor_cpu_features(payload, at, 0, h.feature_count));
    // Done before the tables are read, so a pack for another machine is refused early.
    CORVESTA_TRY(check_recurrence_executor_target(target, artifact_target, host_features));

    CORVESTA_TRY(body.seek(static_cast<std::size_t>(at)));
    // Compared as a whole vector, so a different number of words fails just like a different word.
    const auto support = CORVESTA_TRY(read_table<std::uint64_t>(body, h.support_count, "recurrence support mask"));
    if (support != binding.process_support_words)
        return fail_integrity("recurrence process support mask is inconsistent");

    RecurrenceProcessRemap remap = CORVESTA_TRY(read_binding_remap(body, h, binding));

    const std::array<Sha256Digest, 8>& d = h.digests;
    // Digests 2 to 6, in the order in which the record decoder assigns them to the pack.
    const RecurrenceExecutorDigests digests{d[2], d[3], d[4], d[5], d[6]};
    at = body.position();
    auto pack = CORVESTA_TRY(
        decode_process_executor_records(payload, at, h.record_count, h.executor_domain, std::move(target), digests));
    // With no records the offset stays where the remap ended, so bytes after it are still refused.
    if (at != payload.size()) return fail_integrity("recurrence process-binding payload has trailing bytes");
    return RecurrenceProcessBindingPayload{std::move(remap), std::move(pack)};
}

Result<std::filesystem::path> recurrence_process_relative_root(const artifact::LoadedArtifact& artifact,
                                                               const std::filesystem::path& process_root) {
    // Component-wise containment: a sibling such as "<root>-other" must not
    // pass as a prefix of the text.
    const std::filesystem::path root = artifact.root.lexically_normal();
    // Both paths are normalised as text, without touching the disk, so "." and inner ".." parts do
    // not disturb the comparison.
    const std::filesystem::path process = process_root.lexically_normal();
    auto r = root.begin();
    auto p = process.begin();
    // Root "/a/art" and process "/a/art/p" leave "p", while "/a/art-other" fails because its
    // second part differs. An empty component comes from a trailing slash on the root and ends the
    // match.
    for (; r != root.end() && !r->empty(); ++r, ++p)
        if (p == process.end() || *r != *p) return fail_security("recurrence process root escapes the artifact");
    std::filesystem::path relative;
    for (; p != process.end(); ++p) {
        // A trailing slash on the process path yields an empty last part, which would add a slash
        // to the result.
        if (p->empty()) continue;
        // Normalising keeps leading ".." parts of a relative path: root ".." and process "../../x"
        // match on the first part and leave "../x", which is refused here.
        if (*p == "..") return fail_security("recurrence process root escapes the artifact");
        relative /= *p;
    }
    // Empty when both paths are the same.
    return relative;
}

Result<RecurrenceProcessBindingPayload> decode_recurrence_process_binding(const artifact::LoadedArtifact& artifact,
                                                                          const std::filesystem::path& process_root,
                                                                          const RecurrenceProcessIdentity& identity) {
    // The byte decoder repeats this test for direct callers; here it must come before the
    // binding's path is read.
    if (identity.binding == nullptr) return fail_internal("recurrence process binding record is absent");
    const RecurrenceProcessBinding& binding = *identity.binding;
    const std::filesystem::path relative = CORVESTA_TRY(recurrence_process_relative_root(artifact, process_root));
    // Uses forward slashes on each platform, so the lookup text does not depend on the host's
    // separator.
    const std::string path_text = (relative / binding.path).generic_string();
    if (!is_valid_utf8(std::string_view(path_text)))
        return fail_security("recurrence process-binding path is not UTF-8");
    const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, path_text));
    // This entry must belong to the named process, and its size and digest must match the manifest
    // before its bytes are read.
    if (entry->role != artifact::PayloadRole::EvaluatorState || !entry->process_id ||
        *entry->process_id != identity.process_id || entry->size_bytes != binding.size_bytes ||
        entry->sha256 != binding.sha256)
        return fail_integrity("recurrence process-binding payload disagrees with execution.json");
    const auto bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, path_text));
    // Host features are fetched here and passed in, which lets the byte decoder run against a
    // feature list of the caller's choice.
    const auto host = host_cpu_features();
    return decode_recurrence_process_binding_bytes(bytes, identity, artifact.manifest.producer.target, host);
}

}  // namespace corvesta
