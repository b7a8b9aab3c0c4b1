// The process binding of a shared recurrence root schedule: the binary
// payload "recurrence-binding.bin" / "helicity-selector-binding.bin"
// (magic "QELRDBN4", version 4) that carries the process's remap tables and
// its executor pack, and the checks of the pack's target against the artifact
// and this host.
//
// Payload layout (little-endian, no padding):
//
//     0    8   magic "QELRDBN4"
//     8    4   version 4            12   4   header length 344
//     16   4   process id length A  20   4   support word count B (nonzero)
//     24   4   target length C      28   4   CPU feature count D
//     32   4   executor records E   36   4   executor domain F
//     40   1   backend (0 portable JIT, 1 and 2 target-native)
//     41   1   portable flag        42   1   pointer width 64   43  1  byte order 0
//     44..84   eleven u32: source slots S, public flows, physical sectors,
//              the state-template, source-template, direct-executor and
//              parameter-slot domains and their four change counts
//     88  32   root schedule digest          120 32 process semantic digest
//     152 32   compiled model                184 32 recurrence-template catalog
//     216 32   prepared-kernel pack          248 32 direct-template catalog
//     280 32   runtime layout                312 32 process digest
//     344      process id | target | D length-prefixed features | B u64 support
//              words | S u32 slots | S i32 momentum signs | S i32 helicity
//              signs | S+1 u32 state offsets | X u32 state indices | flows |
//              sectors | four change lists of (from, to) u32 pairs |
//              E executor records
//
// Executor record: u32 size (>= 16, the whole record), u32 id (strictly
// increasing, below F), u8 role, u8 binding tag (0 none, 1 intrinsic, 2 JIT,
// 3 native), u16 flags (0/1), u32 destination components (nonzero), then the
// tag's tail (process_binding.cpp spells each one out).
//
// Every count is checked against the bytes that hold it before anything is
// sized from it; decoding is all or nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_records.hpp"
#include "core/evaluator/tarnex_plane_loaders.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

inline constexpr std::uint64_t kProcessBindingHeaderBytes = 344;
inline constexpr std::string_view kProcessBindingMagic = "QELRDBN4";
inline constexpr std::string_view kPortableExecutorTarget = "tarnex-storage-v3-portable";
inline constexpr std::string_view kNativeExecutorTarget = "x86_64-unknown-linux-gnu";

// The backend of a process's executors, the header's backend byte: the
// portable JIT, or target-native code compiled from C++ or from assembly.
// The binding checks the two native backends alike; the executor pool
// names each.
enum class RecurrenceExecutorBackend : std::uint8_t { Jit = 0, Cpp = 1, Asm = 2 };

// Compatibility "unsupported recurrence process-executor backend tag {}" for
// a byte that names none.
[[nodiscard]] Result<RecurrenceExecutorBackend> decode_recurrence_executor_backend(std::uint8_t byte);

// "jit", "cpp", "asm".
[[nodiscard]] std::string_view recurrence_executor_backend_name(RecurrenceExecutorBackend backend) noexcept;

struct RecurrenceExecutorTarget {
    std::string target;
    std::vector<std::string> cpu_features;
    bool portable = false;
    RecurrenceExecutorBackend backend = RecurrenceExecutorBackend::Jit;
    friend bool operator==(const RecurrenceExecutorTarget&, const RecurrenceExecutorTarget&) = default;
};

// The executor target against the artifact's declared target and the host's
// detected features (host_cpu_features() in the loader; a parameter so the
// rule can be exercised for any host).
[[nodiscard]] Status check_recurrence_executor_target(const RecurrenceExecutorTarget& executor,
                                                      const artifact::Target& artifact,
                                                      std::span<const std::string> host_features);

struct RecurrenceIntrinsicScale {
    std::uint64_t real_bits = 0;
    std::uint64_t imaginary_bits = 0;
    std::optional<std::uint32_t> parameter;  // the constant times this parameter
    friend bool operator==(const RecurrenceIntrinsicScale&, const RecurrenceIntrinsicScale&) = default;
};

struct RecurrenceIntrinsicBinding {
    std::string runtime_template;
    std::optional<RecurrenceIntrinsicScale> scale;
    friend bool operator==(const RecurrenceIntrinsicBinding&, const RecurrenceIntrinsicBinding&) = default;
};

enum class JitParameterKind : std::uint8_t { Plane = 0, Scalar = 1 };
struct JitParameterBinding {
    JitParameterKind kind = JitParameterKind::Plane;
    std::uint32_t index = 0;
    friend bool operator==(const JitParameterBinding&, const JitParameterBinding&) = default;
};

// The tag is the row handle the projection reads: a parent current
// (operand, component, imaginary), a momentum (operand, component), the
// destination current or the destination amplitude (component, imaginary).
struct JitPlaneProjection {
    evaluator::RecurrenceRowHandle tag = evaluator::RecurrenceRowHandle::Parent;
    std::uint8_t operand = 0;
    std::uint16_t component = 0;
    bool imaginary = false;
    friend bool operator==(const JitPlaneProjection&, const JitPlaneProjection&) = default;
};

// ExactFactor (imaginary), Parameter (index, imaginary), Literal (bits of a
// finite binary64).
enum class JitScalarProjectionTag : std::uint8_t { ExactFactor = 0, Parameter = 1, Literal = 2 };
struct JitScalarProjection {
    JitScalarProjectionTag tag = JitScalarProjectionTag::ExactFactor;
    bool imaginary = false;
    std::uint32_t index = 0;
    std::uint64_t bits = 0;
    friend bool operator==(const JitScalarProjection&, const JitScalarProjection&) = default;
};

struct RecurrenceJitBinding {
    std::string source_path;
    std::string source_abi;
    Sha256Digest source_digest{};
    std::uint32_t optimization_level = 0;
    bool compressed = false;
    std::vector<JitParameterBinding> parameter_bindings;
    std::vector<JitPlaneProjection> plane_projections;
    std::vector<JitScalarProjection> scalar_projections;
    std::vector<std::uint32_t> output_aliases;
    friend bool operator==(const RecurrenceJitBinding&, const RecurrenceJitBinding&) = default;
};

struct RecurrenceNativeBinding {
    std::uint32_t kernel_id = 0;
    std::optional<std::array<std::uint64_t, 2>> coupling;  // real and imaginary bits
    std::string library_path;
    std::string entry_point;
    friend bool operator==(const RecurrenceNativeBinding&, const RecurrenceNativeBinding&) = default;
};

// std::monostate: a source executor without a kernel.
using RecurrenceProcessExecutorBinding =
    std::variant<std::monostate, RecurrenceIntrinsicBinding, RecurrenceJitBinding, RecurrenceNativeBinding>;

struct RecurrenceProcessExecutor {
    std::uint32_t id = 0;
    DirectExecutorRole role = DirectExecutorRole::Source;
    bool flag = false;
    std::uint32_t destination_components = 0;
    RecurrenceProcessExecutorBinding binding;
    friend bool operator==(const RecurrenceProcessExecutor&, const RecurrenceProcessExecutor&) = default;
};

struct RecurrenceProcessExecutorPack {
    RecurrenceExecutorTarget target;
    std::vector<RecurrenceProcessExecutor> executors;  // strictly increasing id
    Sha256Digest compiled_model_digest{};
    Sha256Digest recurrence_template_catalog_digest{};
    Sha256Digest prepared_kernel_pack_digest{};
    Sha256Digest direct_template_catalog_digest{};
    Sha256Digest runtime_layout_digest{};
    std::uint32_t executor_domain = 0;
    friend bool operator==(const RecurrenceProcessExecutorPack&, const RecurrenceProcessExecutorPack&) = default;
};

// The five catalogue digests in header order: compiled model,
// recurrence-template catalog, prepared-kernel pack, direct-template
// catalog, runtime layout.
using RecurrenceExecutorDigests = std::array<Sha256Digest, 5>;

// Reads `count` records at `cursor` (moved past the last one on success).
[[nodiscard]] Result<RecurrenceProcessExecutorPack> decode_process_executor_records(
    std::span<const std::uint8_t> payload, std::uint64_t& cursor, std::uint32_t count, std::uint32_t domain,
    RecurrenceExecutorTarget target, const RecurrenceExecutorDigests& digests);

// What "execution.json" says about the selected process; borrowed.
struct RecurrenceProcessIdentity {
    std::string_view process_id;
    std::string_view compiled_model_digest;
    std::string_view recurrence_template_catalog_digest;
    std::string_view prepared_kernel_pack_digest;
    std::string_view direct_template_catalog_digest;
    const RecurrenceProcessBinding* binding = nullptr;
};

struct RecurrenceProcessBindingPayload {
    RecurrenceProcessRemap remap;
    RecurrenceProcessExecutorPack executors;
};

// The payload bytes against the identity, the artifact's target and the
// host's features (from the magic to the trailing-bytes check).
[[nodiscard]] Result<RecurrenceProcessBindingPayload> decode_recurrence_process_binding_bytes(
    std::span<const std::uint8_t> payload, const RecurrenceProcessIdentity& identity,
    const artifact::Target& artifact_target, std::span<const std::string> host_features);

// `process_root` relative to the artifact root, compared component by
// component; Security "recurrence process root escapes the artifact" when it
// does not lie inside it.
[[nodiscard]] Result<std::filesystem::path> recurrence_process_relative_root(const artifact::LoadedArtifact& artifact,
                                                                             const std::filesystem::path& process_root);

// Locates the payload under `process_root` (which must lie inside the
// artifact), checks its inventory entry against the binding record, reads its
// verified bytes and decodes them against this host.
[[nodiscard]] Result<RecurrenceProcessBindingPayload> decode_recurrence_process_binding(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& process_root,
    const RecurrenceProcessIdentity& identity);

}  // namespace corvesta
