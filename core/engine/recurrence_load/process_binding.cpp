#include "core/engine/recurrence_load/process_binding.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <set>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/cpu_features.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest_checks.hpp"
#include "core/evaluator/tarnex_plane_loaders.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/fields.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta {
namespace {

using Bytes = std::span<const std::uint8_t>;

CorvestaError binding_truncated(std::string_view name, std::size_t, std::size_t, std::size_t) {
    return CorvestaError::artifact(fmt::format("truncated {}", name));
}

// A forward reader bounded by the whole payload: every field names itself in
// "truncated {}".  `at` stays the offset the caller shares with the
// foundations' text reader, moved after every read.
class Cursor {
public:
    Cursor(Bytes bytes, std::uint64_t& at)
        : bytes_(bytes), c_(bytes, "recurrence process binding", CorvestaError::artifact, binding_truncated), at_(at) {
        // Every offset a caller holds was reached by a checked read.
        (void)c_.seek(static_cast<std::size_t>(std::min<std::uint64_t>(at, bytes.size())));
    }

    // n entries of w bytes, the product checked before anything is read; the
    // entries are then read from a cursor over exactly those bytes.
    Result<ByteCursor> table(std::uint64_t n, std::uint64_t w, std::string_view name) {
        if (w != 0 && n > kU64Max / w) return fail_artifact(fmt::format("{} range overflows", name));
        const Bytes raw = CORVESTA_TRY(c_.read_bytes(static_cast<std::size_t>(n * w), name));
        at_ = c_.position();
        return ByteCursor(raw, name, CorvestaError::artifact, binding_truncated);
    }
    template <class T>
    Result<T> read(std::string_view name) {
        const T v = CORVESTA_TRY(c_.read<T>(name));
        at_ = c_.position();
        return v;
    }
    Result<bool> boolean(std::string_view name) {
        const std::uint8_t v = CORVESTA_TRY(read<std::uint8_t>(name));
        if (v > 1) return fail_artifact(fmt::format("{} is not a canonical boolean", name));
        return v == 1;
    }
    Status reserved3(std::string_view name) {
        if (c_.remaining() < 3) return fail_integrity(fmt::format("{} are nonzero or truncated", name));
        const Bytes b = CORVESTA_TRY(c_.read_bytes(3, name));
        if (b[0] || b[1] || b[2]) return fail_integrity(fmt::format("{} are nonzero or truncated", name));
        at_ = c_.position();
        return {};
    }
    Result<std::string> text(std::string_view name) {
        std::uint64_t at = c_.position();
        std::string t = CORVESTA_TRY(read_length_prefixed_string(bytes_, at, name));
        CORVESTA_TRY(c_.seek(static_cast<std::size_t>(at)));
        at_ = at;
        return t;
    }
    Result<Sha256Digest> digest(std::string_view name) {
        const Bytes raw = CORVESTA_TRY(c_.read_bytes(32, name));
        at_ = c_.position();
        Sha256Digest d{};
        std::copy(raw.begin(), raw.end(), d.begin());
        return d;
    }

private:
    Bytes bytes_;
    ByteCursor c_;
    std::uint64_t& at_;
};

template <class T>
Result<std::vector<T>> read_table(Cursor& c, std::uint64_t n, std::string_view name) {
    ByteCursor rows = CORVESTA_TRY(c.table(n, sizeof(T), name));
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));  // bounded by the bytes just checked
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(CORVESTA_TRY(rows.read<T>(name)));
    return out;
}

Result<std::vector<std::array<std::uint32_t, 2>>> read_changes(Cursor& c, std::uint64_t n, std::string_view name) {
    ByteCursor rows = CORVESTA_TRY(c.table(n, 8, name));
    std::vector<std::array<std::uint32_t, 2>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t from = CORVESTA_TRY(rows.read<std::uint32_t>(name));
        out.push_back({from, CORVESTA_TRY(rows.read<std::uint32_t>(name))});
    }
    return out;
}

bool finite_bits(std::uint64_t bits) noexcept { return (bits & 0x7FFFFFFFFFFFFFFFull) < 0x7FF0000000000000ull; }

constexpr std::uint64_t kRecordFixedBytes = 16;

Result<RecurrenceIntrinsicBinding> read_intrinsic(Cursor& c) {
    const bool scaled = CORVESTA_TRY(c.boolean("intrinsic scale flag"));
    CORVESTA_TRY(c.reserved3("intrinsic reserved bytes"));
    const auto real = CORVESTA_TRY(c.read<std::uint64_t>("intrinsic real bits"));
    const auto imag = CORVESTA_TRY(c.read<std::uint64_t>("intrinsic imaginary bits"));
    const auto parameter = CORVESTA_TRY(c.read<std::uint32_t>("intrinsic parameter index"));
    RecurrenceIntrinsicBinding b;
    b.runtime_template = CORVESTA_TRY(c.text("intrinsic runtime template"));
    if (scaled) {
        b.scale =
            RecurrenceIntrinsicScale{real, imag, parameter == kDirectAbsent ? std::nullopt : std::optional(parameter)};
    } else if (real != 0 || imag != 0 || parameter != kDirectAbsent) {
        return fail_integrity("non-scale intrinsic has noncanonical scale fields");
    }
    return b;
}

Result<RecurrenceJitBinding> read_jit(Cursor& c) {
    const auto kernel = CORVESTA_TRY(c.read<std::uint32_t>("JIT prepared-kernel ID"));
    if (kernel == kDirectAbsent) return fail_artifact("JIT process executor uses the missing kernel sentinel");
    RecurrenceJitBinding b;
    b.optimization_level = CORVESTA_TRY(c.read<std::uint32_t>("JIT optimization level"));
    b.compressed = CORVESTA_TRY(c.boolean("JIT compression flag"));
    CORVESTA_TRY(c.reserved3("JIT reserved bytes"));
    b.source_digest = CORVESTA_TRY(c.digest("JIT source digest"));
    b.source_path = CORVESTA_TRY(c.text("JIT source path"));
    b.source_abi = CORVESTA_TRY(c.text("JIT source ABI"));
    const auto p = CORVESTA_TRY(c.read<std::uint32_t>("JIT parameter-binding count"));
    const auto q = CORVESTA_TRY(c.read<std::uint32_t>("JIT plane-projection count"));
    const auto r = CORVESTA_TRY(c.read<std::uint32_t>("JIT scalar-projection count"));
    const auto t = CORVESTA_TRY(c.read<std::uint32_t>("JIT output-alias count"));
    // Each list is read field by field, so a cut names its field; nothing is
    // reserved from the counts, which the payload has not yet backed.
    for (std::uint32_t i = 0; i < p; ++i) {
        const auto tag = CORVESTA_TRY(c.read<std::uint8_t>("JIT parameter-binding tag"));
        if (tag > 1) return fail_compatibility("unsupported JIT parameter-binding tag");
        CORVESTA_TRY(c.reserved3("JIT parameter-binding reserved bytes"));
        const auto index = CORVESTA_TRY(c.read<std::uint32_t>("JIT parameter-binding index"));
        b.parameter_bindings.push_back({static_cast<JitParameterKind>(tag), index});
    }
    for (std::uint32_t i = 0; i < q; ++i) {
        JitPlaneProjection pp;
        pp.tag = CORVESTA_TRY(c.read<std::uint8_t>("JIT plane-projection tag"));
        pp.operand = CORVESTA_TRY(c.read<std::uint8_t>("JIT plane-projection operand"));
        pp.component = CORVESTA_TRY(c.read<std::uint16_t>("JIT plane-projection component"));
        pp.imaginary = CORVESTA_TRY(c.boolean("JIT plane-projection imaginary flag"));
        CORVESTA_TRY(c.reserved3("JIT plane-projection reserved bytes"));
        namespace ev = evaluator;
        const bool canonical =
            pp.tag == ev::kRowHandleParent || (pp.tag == ev::kRowHandleMomentum && !pp.imaginary) ||
            ((pp.tag == ev::kRowHandleCurrentDestination || pp.tag == ev::kRowHandleAmplitudeDestination) &&
             pp.operand == 0);
        if (!canonical) return fail_integrity("JIT plane-projection record is noncanonical");
        b.plane_projections.push_back(pp);
    }
    for (std::uint32_t i = 0; i < r; ++i) {
        JitScalarProjection sp;
        // Every byte is a value of the tag's type; one outside the three
        // fails the canonical forms below.
        sp.tag = static_cast<JitScalarProjectionTag>(CORVESTA_TRY(c.read<std::uint8_t>("JIT scalar-projection tag")));
        sp.imaginary = CORVESTA_TRY(c.boolean("JIT scalar-projection imaginary flag"));
        const auto reserved = CORVESTA_TRY(c.read<std::uint16_t>("JIT scalar-projection reserved bytes"));
        if (reserved != 0) return fail_integrity("JIT scalar-projection reserved bytes are nonzero");
        sp.index = CORVESTA_TRY(c.read<std::uint32_t>("JIT scalar-projection index"));
        sp.bits = CORVESTA_TRY(c.read<std::uint64_t>("JIT scalar-projection bits"));
        using enum JitScalarProjectionTag;
        const bool canonical = (sp.tag == ExactFactor && sp.index == 0 && sp.bits == 0) ||
                               (sp.tag == Parameter && sp.bits == 0) ||
                               (sp.tag == Literal && sp.index == 0 && !sp.imaginary && finite_bits(sp.bits));
        if (!canonical) {
            if (sp.tag == Literal && sp.index == 0 && !sp.imaginary)
                return fail_artifact("JIT literal scalar projection is not finite");
            return fail_integrity("JIT scalar-projection record is noncanonical");
        }
        b.scalar_projections.push_back(sp);
    }
    for (std::uint32_t i = 0; i < t; ++i)
        b.output_aliases.push_back(CORVESTA_TRY(c.read<std::uint32_t>("JIT output-alias input")));
    for (const auto& pb : b.parameter_bindings) {
        const std::uint32_t bound = pb.kind == JitParameterKind::Plane ? q : r;
        if (pb.index >= bound) return fail_integrity("JIT process executor parameter binding is out of bounds");
    }
    for (const auto alias : b.output_aliases)
        if (alias >= q) return fail_integrity("JIT process executor output alias is out of bounds");
    return b;
}

Result<RecurrenceNativeBinding> read_native(Cursor& c) {
    RecurrenceNativeBinding b;
    b.kernel_id = CORVESTA_TRY(c.read<std::uint32_t>("native prepared-kernel ID"));
    if (b.kernel_id == kDirectAbsent) return fail_artifact("native process executor uses the missing kernel sentinel");
    const bool coupled = CORVESTA_TRY(c.boolean("native coupling flag"));
    CORVESTA_TRY(c.reserved3("native reserved bytes"));
    const auto real = CORVESTA_TRY(c.read<std::uint64_t>("native coupling real bits"));
    const auto imag = CORVESTA_TRY(c.read<std::uint64_t>("native coupling imaginary bits"));
    if (!coupled && (real != 0 || imag != 0))
        return fail_integrity("native process executor has noncanonical absent coupling bits");
    if (coupled && (!finite_bits(real) || !finite_bits(imag)))
        return fail_artifact("native process executor coupling is not finite");
    if (coupled) b.coupling = std::array<std::uint64_t, 2>{real, imag};
    b.library_path = CORVESTA_TRY(c.text("native library path"));
    b.entry_point = CORVESTA_TRY(c.text("native entry point"));
    return b;
}

bool binding_suits(const RecurrenceProcessExecutor& e, std::uint8_t backend) {
    const bool source = e.role == DirectExecutorRole::Source;
    switch (e.binding.index()) {
        case 0: return source;
        case 1: {
            const bool scaled = std::get<1>(e.binding).scale.has_value();
            return !source && (e.role == DirectExecutorRole::Contribution) == scaled;
        }
        case 2: return backend == 0 && !source && std::get<2>(e.binding).optimization_level == 2;
        default: return (backend == 1 || backend == 2) && !source;
    }
}

}  // namespace

Result<std::uint8_t> decode_recurrence_executor_backend(std::uint8_t byte) {
    if (byte > 2)
        return fail_compatibility(fmt::format("unsupported recurrence process-executor backend tag {}", byte));
    return byte;
}

Status check_recurrence_executor_target(const RecurrenceExecutorTarget& executor,
                                        const artifact::Target& artifact_target,
                                        std::span<const std::string> host_features) {
    for (std::size_t i = 1; i < executor.cpu_features.size(); ++i)
        if (!(executor.cpu_features[i - 1] < executor.cpu_features[i]))
            return fail_integrity("recurrence process-executor CPU features are not sorted and unique");
    if (executor.backend == 0) {
        if (!executor.portable || executor.target != kPortableExecutorTarget || !executor.cpu_features.empty() ||
            artifact_target.triple != "portable-64le" || !artifact_target.cpu_features.empty())
            return fail_compatibility("portable recurrence JIT executors have an incompatible target");
        return {};
    }
    const std::set<std::string_view> host(host_features.begin(), host_features.end());
    const bool on_host =
        std::ranges::all_of(executor.cpu_features, [&](const std::string& f) { return host.contains(f); });
    if (executor.portable || executor.target != kNativeExecutorTarget ||
        artifact_target.triple != kNativeExecutorTarget || !on_host ||
        artifact_target.cpu_features != executor.cpu_features)
        return fail_compatibility("target-native recurrence executors are incompatible with this host");
    return {};
}

Result<RecurrenceProcessExecutorPack> decode_process_executor_records(Bytes payload, std::uint64_t& cursor,
                                                                      std::uint32_t count, std::uint32_t domain,
                                                                      RecurrenceExecutorTarget target,
                                                                      const RecurrenceExecutorDigests& digests) {
    if (count > domain)
        return fail_integrity("recurrence process-executor descriptor count is outside its catalog domain");
    RecurrenceProcessExecutorPack pack;
    // The count comes from the payload: reserve no more records than the
    // remaining bytes can hold at their smallest size.
    const std::uint64_t remaining = cursor <= payload.size() ? payload.size() - cursor : 0;
    pack.executors.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining / kRecordFixedBytes)));
    Cursor c(payload, cursor);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t start = cursor;
        const auto size = CORVESTA_TRY(c.read<std::uint32_t>("executor record size"));
        if (size < kRecordFixedBytes)
            return fail_artifact("recurrence process-executor record is shorter than its fixed header");
        if (start > kU64Max - size || start + size > payload.size())
            return fail_artifact("truncated process-executor record");
        RecurrenceProcessExecutor e;
        e.id = CORVESTA_TRY(c.read<std::uint32_t>("executor ID"));
        if (e.id >= domain || (!pack.executors.empty() && e.id <= pack.executors.back().id))
            return fail_integrity("recurrence process-executor IDs are not sorted, unique, and in range");
        const auto role = CORVESTA_TRY(c.read<std::uint8_t>("executor role"));
        const auto decoded = decode_direct_executor_role(role);
        if (!decoded) return fail_compatibility("unsupported process-executor role");
        e.role = *decoded;
        const auto tag = CORVESTA_TRY(c.read<std::uint8_t>("executor binding tag"));
        const auto flags = CORVESTA_TRY(c.read<std::uint16_t>("executor flags"));
        if (flags > 1) return fail_compatibility("recurrence process executor has unknown flags");
        e.flag = flags == 1;
        e.destination_components = CORVESTA_TRY(c.read<std::uint32_t>("executor destination component count"));
        if (e.destination_components == 0)
            return fail_artifact("recurrence process executor has an empty destination shape");
        switch (tag) {
            case 0: break;
            case 1: e.binding = CORVESTA_TRY(read_intrinsic(c)); break;
            case 2: e.binding = CORVESTA_TRY(read_jit(c)); break;
            case 3: e.binding = CORVESTA_TRY(read_native(c)); break;
            default: return fail_compatibility(fmt::format("unsupported process-executor binding tag {}", tag));
        }
        if (cursor != start + size) return fail_integrity("recurrence process-executor record has trailing bytes");
        if (!binding_suits(e, target.backend))
            return fail_integrity("recurrence process-executor binding does not match its role/backend");
        pack.executors.push_back(std::move(e));
    }
    pack.target = std::move(target);
    pack.compiled_model_digest = digests[0];
    pack.recurrence_template_catalog_digest = digests[1];
    pack.prepared_kernel_pack_digest = digests[2];
    pack.direct_template_catalog_digest = digests[3];
    pack.runtime_layout_digest = digests[4];
    pack.executor_domain = domain;
    return pack;
}

Result<RecurrenceProcessBindingPayload> decode_recurrence_process_binding_bytes(
    Bytes payload, const RecurrenceProcessIdentity& identity, const artifact::Target& artifact_target,
    std::span<const std::string> host_features) {
    if (identity.binding == nullptr) return fail_internal("recurrence process binding record is absent");
    const RecurrenceProcessBinding& binding = *identity.binding;
    if (payload.size() < kProcessBindingHeaderBytes ||
        std::memcmp(payload.data(), kProcessBindingMagic.data(), kProcessBindingMagic.size()) != 0)
        return fail_compatibility("unsupported recurrence process-binding payload");
    // The fixed header is in the payload (checked above): none of its reads fails.
    ByteCursor header(payload.first(kProcessBindingHeaderBytes), "recurrence process binding", CorvestaError::artifact,
                      binding_truncated);
    CORVESTA_TRY(header.seek(kProcessBindingMagic.size()));
    const std::uint32_t version = CORVESTA_TRY(header.read<std::uint32_t>("process-binding version"));
    const std::uint32_t header_bytes = CORVESTA_TRY(header.read<std::uint32_t>("process-binding header size"));
    if (version != 4 || header_bytes != kProcessBindingHeaderBytes)
        return fail_compatibility("unsupported recurrence process-binding version");
    const std::uint32_t id_length = CORVESTA_TRY(header.read<std::uint32_t>("process ID length"));
    const std::uint32_t support_count = CORVESTA_TRY(header.read<std::uint32_t>("support-word count"));
    const std::uint32_t target_length = CORVESTA_TRY(header.read<std::uint32_t>("executor target length"));
    const std::uint32_t feature_count = CORVESTA_TRY(header.read<std::uint32_t>("executor CPU-feature count"));
    const std::uint32_t record_count = CORVESTA_TRY(header.read<std::uint32_t>("executor record count"));
    const std::uint32_t executor_domain = CORVESTA_TRY(header.read<std::uint32_t>("executor domain"));
    const std::uint8_t backend = CORVESTA_TRY(header.read<std::uint8_t>("executor backend"));
    const std::uint8_t portable = CORVESTA_TRY(header.read<std::uint8_t>("executor portability"));
    const std::uint8_t pointer_bits = CORVESTA_TRY(header.read<std::uint8_t>("executor pointer width"));
    const std::uint8_t big_endian = CORVESTA_TRY(header.read<std::uint8_t>("executor byte order"));
    RecurrenceExecutorTarget target;
    target.backend = CORVESTA_TRY(decode_recurrence_executor_backend(backend));
    if (portable > 1) return fail_artifact("recurrence executor portability is not a canonical boolean");
    target.portable = portable == 1;
    if (pointer_bits != 64 || big_endian != 0)
        return fail_compatibility("recurrence process executors require a 64-bit little-endian target");
    const auto words = CORVESTA_TRY(collect_recurrence_process_binding_records(payload, 0, 11));
    const std::uint32_t slots = words[0], flows = words[1], sectors = words[2];
    const std::array<std::uint32_t, 4> domains{words[3], words[4], words[5], words[6]};
    const std::array<std::uint32_t, 4> change_counts{words[7], words[8], words[9], words[10]};
    if (domains[2] != executor_domain)
        return fail_integrity("recurrence executor catalog domain disagrees with its process remap");

    std::array<Sha256Digest, 8> d{};
    CORVESTA_TRY(header.seek(88));
    for (Sha256Digest& digest : d) {
        const auto raw = CORVESTA_TRY(header.read_bytes(32, "process-binding digest"));
        std::copy(raw.begin(), raw.end(), digest.begin());
    }
    constexpr std::array<std::string_view, 5> kLabels{"compiled model", "recurrence-template catalog",
                                                      "prepared-kernel pack", "direct-template catalog",
                                                      "runtime layout"};
    for (std::size_t i = 0; i < kLabels.size(); ++i)
        CORVESTA_TRY(require_nonzero_labelled_digest(d[2 + i], kLabels[i]));
    const auto disagree = [] {
        return fail_integrity("recurrence process-executor identities disagree with execution.json");
    };
    if (CORVESTA_TRY(parse_recurrence_sha256_hex(binding.schedule_digest)) != d[0]) return disagree();
    if (CORVESTA_TRY(parse_recurrence_sha256_hex(binding.process_digest)) != d[7]) return disagree();
    if (CORVESTA_TRY(parse_recurrence_sha256_hex(binding.process_semantic_digest)) != d[1]) return disagree();
    const std::array<std::string_view, 4> manifest{
        identity.compiled_model_digest, identity.recurrence_template_catalog_digest,
        identity.prepared_kernel_pack_digest, identity.direct_template_catalog_digest};
    for (std::size_t i = 0; i < manifest.size(); ++i)
        if (to_hex(d[2 + i]) != manifest[i]) return disagree();

    const std::uint64_t id_end = kProcessBindingHeaderBytes + id_length;
    ByteCursor body(payload, "recurrence process binding", CorvestaError::artifact, binding_truncated);
    CORVESTA_TRY(body.seek(kProcessBindingHeaderBytes));
    if (id_length != identity.process_id.size() || id_end > payload.size() || support_count == 0)
        return fail_integrity("recurrence process-binding payload is inconsistent");
    const auto id_bytes = CORVESTA_TRY(body.read_bytes(id_length, "process ID"));
    if (std::memcmp(id_bytes.data(), identity.process_id.data(), id_length) != 0)
        return fail_integrity("recurrence process-binding payload is inconsistent");
    if (target_length > payload.size() - id_end) return fail_artifact("truncated recurrence process-executor target");
    const Bytes target_bytes = CORVESTA_TRY(body.read_bytes(target_length, "recurrence process-executor target"));
    if (!is_valid_utf8(target_bytes)) return fail_artifact("recurrence executor target is not UTF-8");
    if (target_length == 0) return fail_artifact("recurrence process-executor target is empty");
    target.target.assign(reinterpret_cast<const char*>(target_bytes.data()), target_bytes.size());

    std::uint64_t at = id_end + target_length;
    target.cpu_features = CORVESTA_TRY(read_executor_cpu_features(payload, at, 0, feature_count));
    CORVESTA_TRY(check_recurrence_executor_target(target, artifact_target, host_features));

    Cursor c(payload, at);
    const auto support = CORVESTA_TRY(read_table<std::uint64_t>(c, support_count, "recurrence support mask"));
    if (support != binding.process_support_words)
        return fail_integrity("recurrence process support mask is inconsistent");

    // Checked before the slot tables so that the overflow is named even
    // when the payload could never hold that many slots.
    if (slots == kU32Max) return fail_artifact("recurrence source-state offset count overflows");
    RecurrenceProcessRemap remap;
    remap.bijection_digest = binding.remap.bijection_digest;
    remap.source_slots = CORVESTA_TRY(read_table<std::uint32_t>(c, slots, "source-slot remap"));
    remap.source_momentum_signs = CORVESTA_TRY(read_table<std::int32_t>(c, slots, "source momentum signs"));
    remap.source_helicity_signs = CORVESTA_TRY(read_table<std::int32_t>(c, slots, "source helicity signs"));
    remap.source_state_offsets =
        CORVESTA_TRY(read_table<std::uint32_t>(c, std::uint64_t{slots} + 1, "source-state remap offsets"));
    remap.source_state_indices =
        CORVESTA_TRY(read_table<std::uint32_t>(c, remap.source_state_offsets.back(), "source-state remap indices"));
    remap.public_flow_ids = CORVESTA_TRY(read_table<std::uint32_t>(c, flows, "public-flow remap"));
    remap.physical_sector_ids = CORVESTA_TRY(read_table<std::uint32_t>(c, sectors, "physical-sector remap"));
    constexpr std::array<std::string_view, 4> kChangeNames{"state-template remap", "source-template remap",
                                                           "direct-executor remap", "parameter-slot remap"};
    RecurrenceSparseBijection* bijections[4] = {&remap.state_templates, &remap.source_templates,
                                                &remap.direct_executors, &remap.parameter_slots};
    for (std::size_t i = 0; i < 4; ++i) {
        bijections[i]->count = domains[i];
        bijections[i]->changes = CORVESTA_TRY(read_changes(c, change_counts[i], kChangeNames[i]));
    }
    if (!(remap == binding.remap))
        return fail_integrity("recurrence process-binding binary remap disagrees with execution.json");

    const RecurrenceExecutorDigests digests{d[2], d[3], d[4], d[5], d[6]};
    auto pack = CORVESTA_TRY(
        decode_process_executor_records(payload, at, record_count, executor_domain, std::move(target), digests));
    if (at != payload.size()) return fail_integrity("recurrence process-binding payload has trailing bytes");
    return RecurrenceProcessBindingPayload{std::move(remap), std::move(pack)};
}

Result<std::filesystem::path> recurrence_process_relative_root(const artifact::LoadedArtifact& artifact,
                                                               const std::filesystem::path& process_root) {
    // Component-wise containment: a sibling such as "<root>-other" must not
    // pass as a prefix of the text.
    const std::filesystem::path root = artifact.root.lexically_normal();
    const std::filesystem::path process = process_root.lexically_normal();
    auto r = root.begin();
    auto p = process.begin();
    for (; r != root.end() && !r->empty(); ++r, ++p)
        if (p == process.end() || *r != *p) return fail_security("recurrence process root escapes the artifact");
    std::filesystem::path relative;
    for (; p != process.end(); ++p) {
        if (p->empty()) continue;
        if (*p == "..") return fail_security("recurrence process root escapes the artifact");
        relative /= *p;
    }
    return relative;
}

Result<RecurrenceProcessBindingPayload> decode_recurrence_process_binding(const artifact::LoadedArtifact& artifact,
                                                                          const std::filesystem::path& process_root,
                                                                          const RecurrenceProcessIdentity& identity) {
    if (identity.binding == nullptr) return fail_internal("recurrence process binding record is absent");
    const RecurrenceProcessBinding& binding = *identity.binding;
    const std::filesystem::path relative = CORVESTA_TRY(recurrence_process_relative_root(artifact, process_root));
    const std::string path_text = (relative / binding.path).generic_string();
    if (!is_valid_utf8(std::string_view(path_text)))
        return fail_security("recurrence process-binding path is not UTF-8");
    const artifact::Payload* entry = CORVESTA_TRY(artifact::find_declared_payload(artifact, path_text));
    if (entry->role != artifact::PayloadRole::EvaluatorState || !entry->process_id ||
        *entry->process_id != identity.process_id || entry->size_bytes != binding.size_bytes ||
        entry->sha256 != binding.sha256)
        return fail_integrity("recurrence process-binding payload disagrees with execution.json");
    const auto bytes = CORVESTA_TRY(artifact::read_declared_payload(artifact, path_text));
    const auto host = host_cpu_features();
    return decode_recurrence_process_binding_bytes(bytes, identity, artifact.manifest.producer.target, host);
}

}  // namespace corvesta
