#include "core/engine/recurrence_bootstrap/image_records.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/engine/recurrence_bootstrap/record_encoding.hpp"
#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::recurrence_bootstrap {
namespace {

using artifact::kPayloadRoleCount;
using artifact::PayloadRole;
using artifact::ProcessAlias;
using artifact::Target;

// Propagates a decoding fault out of a function returning BootstrapDecodeResult.
#define BOOTSTRAP_TRY(...)                                                            \
    ({                                                                                \
        auto&& bootstrap_try_result_ = (__VA_ARGS__);                                 \
        if (!bootstrap_try_result_) return std::unexpected(std::move(bootstrap_try_result_).error()); \
        *std::move(bootstrap_try_result_);                                            \
    })

using Reader = BootstrapRecordReader;

BootstrapDecodeResult<std::optional<std::string>> optional_string(Reader& r) {
    if (!BOOTSTRAP_TRY(r.option_tag("Option<String>"))) return std::optional<std::string>();
    return std::optional<std::string>(BOOTSTRAP_TRY(r.string()));
}

BootstrapDecodeResult<std::vector<std::string>> strings(Reader& r) {
    const std::size_t n = BOOTSTRAP_TRY(r.count());
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(BOOTSTRAP_TRY(r.string()));
    return out;
}

BootstrapDecodeResult<std::vector<std::int32_t>> i32s(Reader& r) {
    const std::size_t n = BOOTSTRAP_TRY(r.count());
    std::vector<std::int32_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(BOOTSTRAP_TRY(r.i32()));
    return out;
}

BootstrapDecodeResult<std::vector<std::uint64_t>> u64s(Reader& r) {
    const std::size_t n = BOOTSTRAP_TRY(r.count());
    std::vector<std::uint64_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(BOOTSTRAP_TRY(r.u64()));
    return out;
}

BootstrapDecodeResult<Target> target(Reader& r) {
    Target t;
    t.triple = BOOTSTRAP_TRY(r.string());
    t.cpu_features = BOOTSTRAP_TRY(strings(r));
    return t;
}

BootstrapDecodeResult<Producer> producer(Reader& r) {
    Producer p;
    p.distribution = BOOTSTRAP_TRY(r.string());
    p.version = BOOTSTRAP_TRY(r.string());
    p.versions.python_api = BOOTSTRAP_TRY(r.u32());
    p.versions.toml = BOOTSTRAP_TRY(r.u32());
    p.versions.compiled_model = BOOTSTRAP_TRY(r.u32());
    p.versions.process_artifact = BOOTSTRAP_TRY(r.u32());
    p.versions.runtime_physics = BOOTSTRAP_TRY(r.u32());
    p.versions.symbolica_serialization = BOOTSTRAP_TRY(optional_string(r));
    p.versions.c_abi = BOOTSTRAP_TRY(r.u32());
    p.target = BOOTSTRAP_TRY(target(r));
    p.git_revision = BOOTSTRAP_TRY(optional_string(r));
    p.native_build_inputs_sha256 = BOOTSTRAP_TRY(optional_string(r));
    return p;
}

BootstrapDecodeResult<ArtifactRuntime> runtime(Reader& r) {
    ArtifactRuntime rt;
    rt.engine = BOOTSTRAP_TRY(r.string());
    rt.engine_version = BOOTSTRAP_TRY(r.string());
    rt.evaluator_manifest_path = BOOTSTRAP_TRY(r.string());
    rt.required_runtime_capabilities = BOOTSTRAP_TRY(strings(r));
    rt.api_bundle_path = BOOTSTRAP_TRY(optional_string(r));
    return rt;
}

BootstrapDecodeResult<ArtifactProcess> process(Reader& r) {
    ArtifactProcess p;
    p.id = BOOTSTRAP_TRY(r.string());
    p.expression = BOOTSTRAP_TRY(r.string());
    p.color_accuracy = BOOTSTRAP_TRY(r.string());
    p.external_pdgs = BOOTSTRAP_TRY(i32s(r));
    p.physics_path = BOOTSTRAP_TRY(r.string());
    p.required_runtime_capabilities = BOOTSTRAP_TRY(strings(r));
    const std::size_t n = BOOTSTRAP_TRY(r.count());
    p.aliases.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        ProcessAlias a;
        a.id = BOOTSTRAP_TRY(r.string());
        a.expression = BOOTSTRAP_TRY(r.string());
        a.external_pdgs = BOOTSTRAP_TRY(i32s(r));
        a.external_permutation = BOOTSTRAP_TRY(u64s(r));
        p.aliases.push_back(std::move(a));
    }
    return p;
}

BootstrapDecodeResult<Payload> payload(Reader& r) {
    Payload p;
    p.path = BOOTSTRAP_TRY(r.string());
    p.role = static_cast<PayloadRole>(BOOTSTRAP_TRY(r.variant("PayloadRole", kPayloadRoleCount)));
    p.media_type = BOOTSTRAP_TRY(r.string());
    p.size_bytes = BOOTSTRAP_TRY(r.u64());
    p.sha256 = BOOTSTRAP_TRY(r.string());
    p.executable = BOOTSTRAP_TRY(r.boolean());
    if (BOOTSTRAP_TRY(r.option_tag("Option<Target>"))) p.target = BOOTSTRAP_TRY(target(r));
    p.process_id = BOOTSTRAP_TRY(optional_string(r));
    return p;
}

BootstrapDecodeResult<EvaluatorPayloadContainerExtension> container(Reader& r) {
    EvaluatorPayloadContainerExtension e;
    e.kind = BOOTSTRAP_TRY(r.string());
    e.schema_version = BOOTSTRAP_TRY(r.u32());
    e.storage_abi = BOOTSTRAP_TRY(r.string());
    e.path = BOOTSTRAP_TRY(r.string());
    e.member_count = BOOTSTRAP_TRY(r.u64());
    e.unpacked_size_bytes = BOOTSTRAP_TRY(r.u64());
    e.index_sha256 = BOOTSTRAP_TRY(r.string());
    return e;
}

struct BodyPrefix {
    std::uint16_t body_schema = 0;
    RecurrenceBootstrapArtifactRecords records;
};

BootstrapDecodeResult<BodyPrefix> body_prefix(Reader& r) {
    BodyPrefix b;
    b.body_schema = BOOTSTRAP_TRY(r.u16());
    b.records.producer = BOOTSTRAP_TRY(producer(r));
    b.records.runtime = BOOTSTRAP_TRY(runtime(r));
    b.records.process = BOOTSTRAP_TRY(process(r));
    const std::size_t n = BOOTSTRAP_TRY(r.count());
    b.records.payloads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) b.records.payloads.push_back(BOOTSTRAP_TRY(payload(r)));
    b.records.evaluator_payload_container = BOOTSTRAP_TRY(container(r));
    b.records.execution_source_path = BOOTSTRAP_TRY(r.string());
    b.records.execution_source_sha256 = BOOTSTRAP_TRY(r.string());
    b.records.physics_source_path = BOOTSTRAP_TRY(r.string());
    b.records.physics_source_sha256 = BOOTSTRAP_TRY(r.string());
    b.records.recipe_offset = r.position();
    return b;
}

#undef BOOTSTRAP_TRY

}  // namespace

std::span<const std::uint8_t> bootstrap_image_body(std::span<const std::uint8_t> image) noexcept {
    return image.size() >= kBootstrapImageHeaderLength ? image.subspan(kBootstrapImageHeaderLength) : image.subspan(0, 0);
}

Result<RecurrenceBootstrapArtifactRecords> decode_recurrence_bootstrap_artifact_records(
    std::span<const std::uint8_t> image) {
    if (image.size() < kBootstrapImageHeaderLength)
        return fail(CorvestaError::serialization(fmt::format("truncated {} header", kBootstrapImageFormat)));
    ByteCursor header(image.first(kBootstrapImageHeaderLength), kBootstrapImageFormat);
    const auto magic = CORVESTA_TRY(header.read_bytes(8));
    if (std::memcmp(magic.data(), kBootstrapImageMagic.data(), 8) != 0)
        return fail(CorvestaError::compatibility(
            fmt::format("unsupported recurrence bootstrap magic; expected {}", kBootstrapImageFormat)));
    const std::uint16_t version = CORVESTA_TRY(header.read_u16_le());
    const std::uint16_t flags = CORVESTA_TRY(header.read_u16_le());
    const std::uint32_t header_length = CORVESTA_TRY(header.read_u32_le());
    const std::uint64_t body_length = CORVESTA_TRY(header.read_u64_le());
    const auto body_sha256 = CORVESTA_TRY(header.read_bytes(32));
    const auto reserved = CORVESTA_TRY(header.read_bytes(8));
    bool reserved_zero = true;
    for (std::uint8_t b : reserved) reserved_zero = reserved_zero && b == 0;
    if (version != kBootstrapImageVersion || flags != 0 || header_length != kBootstrapImageHeaderLength || !reserved_zero)
        return fail(CorvestaError::compatibility(fmt::format("unsupported {} version/flags/header", kBootstrapImageFormat)));
    if (body_length > UINT64_MAX - kBootstrapImageHeaderLength)
        return fail(CorvestaError::artifact(fmt::format("{} length overflows usize", kBootstrapImageFormat)));
    const std::uint64_t expected_length = body_length + kBootstrapImageHeaderLength;
    if (image.size() != expected_length)
        return fail(CorvestaError::serialization(
            fmt::format("{} length is {}, expected {}", kBootstrapImageFormat, image.size(), expected_length)));
    const std::span<const std::uint8_t> body = bootstrap_image_body(image);
    const Sha256Digest digest = sha256(body);
    if (std::memcmp(digest.data(), body_sha256.data(), digest.size()) != 0)
        return fail(CorvestaError::integrity(fmt::format("{} body SHA-256 mismatch", kBootstrapImageFormat)));

    BootstrapRecordReader reader(body);
    BootstrapDecodeResult<BodyPrefix> decoded = body_prefix(reader);
    if (!decoded)
        return fail(CorvestaError::serialization(
            fmt::format("could not decode {}: {}", kBootstrapImageFormat, decoded.error())));
    if (decoded->body_schema != kBootstrapBodySchema)
        return fail(CorvestaError::compatibility(fmt::format("unsupported recurrence bootstrap body schema {}; expected {}",
                                                             decoded->body_schema, kBootstrapBodySchema)));
    return std::move(decoded->records);
}

}  // namespace corvesta::recurrence_bootstrap
