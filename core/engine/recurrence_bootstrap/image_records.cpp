/*
 * Converts between a bootstrap image's bytes and its records, and checks that the records agree
 * with each other. Both decoders first pass through the header check, which proves the length and
 * the body digest, and only then read the body. One stops after the artifact records and notes
 * where the recipe starts; the other reads the complete body, and the full image decode builds on
 * it by decoding the physics and comparing it and the recipe with the process entry. Encoding runs
 * the other way, body first, because the header holds the body's length and digest.
 */
#include "core/engine/recurrence_bootstrap/image_records.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "core/foundations/compact_record.hpp"
#include "core/engine/recurrence_bootstrap/section_headers_internal.hpp"
#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"
#include "core/engine/recurrence_bootstrap/physics_section.hpp"

namespace corvesta::recurrence_bootstrap {
namespace {

// The members of the body up to the recipe, read with the body's own codec.
CompactDecodeResult<std::pair<std::uint16_t, RecurrenceBootstrapArtifactRecords>> body_prefix(
    CompactRecordReader& reader) {
    // The schema must be read before the artifact members, as that is their order in the body. The
    // && stops at the first failure, and the fault recorded by the visitor is then moved out.
    std::uint16_t schema = 0;
    RecurrenceBootstrapArtifactRecords r;
    CompactReadVisitor v(reader);
    const bool read = v(schema) && visit_fields<RecurrenceBootstrapArtifactMembers>(v, r);
    if (!read) return std::unexpected(std::move(*v.fault));
    // Counted from the start of the body, since the reader was opened on the body. An offset of
    // 500 is therefore byte 564 of the image.
    r.recipe_offset = reader.position();
    return std::pair{schema, std::move(r)};
}

Status check_body_schema(std::uint16_t schema) {
    if (schema != kBootstrapBodySchema)
        return fail_compatibility(
            fmt::format("unsupported recurrence bootstrap body schema {}; expected {}", schema, kBootstrapBodySchema));
    return {};
}

// Gives the two body decoders the same wording and error kind for a malformed record.
CorvestaError decode_fault(const CompactDecodeFault& fault) {
    return CorvestaError::serialization(fmt::format("could not decode {}: {}", kBootstrapImageFormat, fault));
}

}  // namespace

// Returns a view into the caller's bytes without copying. An image of fewer than 64 bytes yields
// an empty span, as subspan would otherwise be called out of range.
std::span<const std::uint8_t> bootstrap_image_body(std::span<const std::uint8_t> image) noexcept {
    return image.size() >= kBootstrapImageHeaderLength ? image.subspan(kBootstrapImageHeaderLength)
                                                       : image.subspan(0, 0);
}

Result<std::span<const std::uint8_t>> check_bootstrap_image_header(std::span<const std::uint8_t> image) {
    const BootstrapImageHeader header = CORVESTA_TRY(read_header<BootstrapImageHeader>(image, kBootstrapImageFormat));
    const std::uint64_t body_length = header.body_length;
    // The length comes from the image itself, so the sum is checked: a body length of 2^64 - 64 or
    // more would wrap round to a small total.
    const auto image_length = checked_add<std::uint64_t>(body_length, kBootstrapImageHeaderLength);
    if (!image_length) return fail_artifact(fmt::format("{} length overflows usize", kBootstrapImageFormat));
    const std::uint64_t expected_length = *image_length;
    // Equality is required, so truncated and overlong images both fail. A body length of 100 needs
    // exactly 164 bytes.
    if (image.size() != expected_length)
        return fail_serialization(
            fmt::format("{} length is {}, expected {}", kBootstrapImageFormat, image.size(), expected_length));
    const std::span<const std::uint8_t> body = bootstrap_image_body(image);
    // Hashed after the length check, so the digest covers exactly the declared body.
    const Sha256Digest digest = sha256(body);
    if (digest != header.body_sha256)
        return fail_integrity(fmt::format("{} body SHA-256 mismatch", kBootstrapImageFormat));
    return body;
}

// The recipe and physics bytes are covered by the digest but not decoded here, so a malformed
// record in them goes unnoticed by this call.
Result<RecurrenceBootstrapArtifactRecords> decode_recurrence_bootstrap_artifact_records(
    std::span<const std::uint8_t> image) {
    const std::span<const std::uint8_t> body = CORVESTA_TRY(check_bootstrap_image_header(image));
    CompactRecordReader reader(body);
    auto decoded = body_prefix(reader);
    if (!decoded) return fail(decode_fault(decoded.error()));
    // Tested after the prefix has decoded, so a body that cannot be read is reported as a decoding
    // error rather than an unsupported schema.
    CORVESTA_TRY(check_body_schema(decoded->first));
    return std::move(decoded->second);
}

Result<RecurrenceBootstrapImageBody> decode_recurrence_bootstrap_image_body(std::span<const std::uint8_t> image) {
    const std::span<const std::uint8_t> body = CORVESTA_TRY(check_bootstrap_image_header(image));
    CompactRecordReader reader(body);
    auto decoded = decode_record<RecurrenceBootstrapImageBody>(reader);
    if (!decoded) return fail(decode_fault(decoded.error()));
    // Leftover bytes would mean that the record and the declared length disagree, even though the
    // digest matched.
    if (reader.remaining() != 0)
        return fail_serialization(
            fmt::format("{} contains {} trailing body bytes", kBootstrapImageFormat, reader.remaining()));
    CORVESTA_TRY(check_body_schema(decoded->body_schema));
    return std::move(*decoded);
}

bool physics_names_process(const physics::ProcessPhysics& physics, const artifact::ArtifactProcess& process) noexcept {
    const std::size_t accuracy = static_cast<std::size_t>(physics.color_accuracy);
    // The order of the conditions matters: the accuracy is tested against the table size before it
    // is used as an index, and equal particle counts are established before the loop indexes both
    // lists.
    bool same = physics.process_id == process.id && physics.process == process.expression &&
                accuracy < physics::kColorAccuracySpellings.size() &&
                physics::kColorAccuracySpellings[accuracy] == process.color_accuracy &&
                physics.external_particles.size() == process.external_pdgs.size();
    // Compares position by position, so the same codes in another order do not match. The loop
    // ends at the first difference.
    for (std::size_t i = 0; same && i < process.external_pdgs.size(); ++i)
        same = physics.external_particles[i].pdg == process.external_pdgs[i];
    return same;
}

Status check_physics_matches_process(const physics::ProcessPhysics& physics, const artifact::ArtifactProcess& process) {
    if (!physics_names_process(physics, process))
        return fail_integrity(fmt::format("recurrence bootstrap physics does not match process {}", process.id));
    return {};
}

Status check_process_ready_recipe(const RecurrenceProcessReadyRecipeV1& recipe,
                                  const artifact::ArtifactProcess& process) {
    // The body stores these identity values in both the recipe and the process entry; a
    // disagreement means the two do not describe the same process.
    if (recipe.schema_version != kProcessReadyRecipeSchema || recipe.process != process.expression ||
        recipe.key != process.id || recipe.color_accuracy != process.color_accuracy ||
        recipe.external_pdg_order != process.external_pdgs)
        return fail_integrity(
            fmt::format("recurrence process-ready recipe does not match outer process {}", process.id));
    // The paths are compared with fixed strings, so a recipe cannot direct the prepared pack to
    // another location.
    if (recipe.kernel_pack.manifest_path != "model/eager-kernel-pack.json" ||
        recipe.kernel_pack.payload_root != "model/eager-kernels")
        return fail_security("recurrence process-ready recipe has non-canonical prepared-pack paths");
    // Accepts exactly 64 lower-case hexadecimal characters. An empty string or one with upper-case
    // letters is refused.
    const auto canonical = [](const std::string& d) {
        return d.size() == 64 &&
               std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    // Holds pointers into the recipe rather than copies. The array order decides which digest is
    // named when several are malformed.
    const std::pair<const std::string*, std::string_view> digests[] = {
        {&recipe.compiled_model_digest, "compiled model"},
        {&recipe.recurrence_template_catalog_digest, "recurrence-template catalog"},
        {&recipe.prepared_kernel_pack_digest, "prepared-kernel pack"},
        {&recipe.direct_template_catalog_digest, "direct-template catalog"},
    };
    for (const auto& [digest, name] : digests)
        if (!canonical(*digest))
            return fail_integrity(fmt::format("recurrence process-ready {} digest is not canonical SHA-256", name));
    return {};
}

Result<RecurrenceBootstrapImage> decode_recurrence_bootstrap_image(std::span<const std::uint8_t> image) {
    RecurrenceBootstrapImageBody body = CORVESTA_TRY(decode_recurrence_bootstrap_image_body(image));
    physics::ProcessPhysics physics = CORVESTA_TRY(decode_bootstrap_physics_section(body.physics));
    CORVESTA_TRY(check_physics_matches_process(physics, body.process));
    CORVESTA_TRY(check_process_ready_recipe(body.recipe, body.process));
    // The cast selects the base part of the body, so the move takes only the artifact members and
    // leaves the recipe to be moved separately. The result carries the decoded physics in place of
    // the encoded section.
    return RecurrenceBootstrapImage{std::move(static_cast<RecurrenceBootstrapArtifactMembers&>(body)),
                                    std::move(body.recipe), std::move(physics)};
}

Result<std::vector<std::uint8_t>> encode_recurrence_bootstrap_image(const RecurrenceBootstrapImageBody& body) {
    // The size pass gives the exact length, so neither buffer ever grows.
    const std::size_t body_length = encoded_size(body);
    std::vector<std::uint8_t> encoded;
    std::vector<std::uint8_t> image;
    CORVESTA_TRY(reserve_encoding(encoded, body_length, kBootstrapImageFormat));
    encode_record(body, encoded);
    // The size pass and the writing pass must agree, because body_length goes into the header and
    // readers require an exact match.
    CORVESTA_TRY(check_encoded_size(body_length, encoded.size(), kBootstrapImageFormat));
    CORVESTA_TRY(reserve_encoding(image, kBootstrapImageHeaderLength + body_length, kBootstrapImageFormat));
    // Written only now because the digest needs the finished body. A body of 1000 bytes gives an
    // image of 1064.
    append_header(image, BootstrapImageHeader{.body_length = body_length, .body_sha256 = sha256(encoded)});
    image.insert(image.end(), encoded.begin(), encoded.end());
    return image;
}

}  // namespace corvesta::recurrence_bootstrap
