// The artifact-side records of a recurrence bootstrap image
// ("recurrence-bootstrap.bin").
//
// An image is a 64-byte header and a body in the compact record encoding:
//
//   offset 0   8  magic "QELRBIN1"
//          8   2  version (1)          10  2  flags (0)
//         12   4  header length (64)   16  8  body length
//         24  32  SHA-256 of the body  56  8  reserved (zero)
//         64  ..  body
//
// The body begins with its schema (1) and the records the artifact model
// checks before a runtime starts from the image: producer, runtime section,
// process entry, payload inventory, evaluator payload container, and the
// paths and digests of the execution manifest and the physics it was built
// from.  The process-ready recipe and the physics section follow; they
// belong to the recurrence lane, which decodes them from `recipe_offset` on.
// This reader authenticates the whole body (its digest) before it
// interprets a byte of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/artifact/records.hpp"
#include "core/engine/recurrence_bootstrap/image_body.hpp"
#include "core/physics/records.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence_bootstrap {

using artifact::ArtifactProcess;
using artifact::ArtifactRuntime;
using artifact::EvaluatorPayloadContainerExtension;
using artifact::Payload;
using artifact::Producer;

inline constexpr std::string_view kBootstrapImageMagic = "QELRBIN1";
inline constexpr std::string_view kBootstrapImageFormat = "pyvorantel-recurrence-bootstrap-image-v1";
inline constexpr std::size_t kBootstrapImageHeaderLength = 64;
inline constexpr std::uint16_t kBootstrapImageVersion = 1;
inline constexpr std::uint16_t kBootstrapBodySchema = 1;

struct RecurrenceBootstrapArtifactRecords : RecurrenceBootstrapArtifactMembers {
    // Offset, within the body, of the process-ready recipe that follows.
    std::size_t recipe_offset = 0;
};

// Header checks and body digest; the body bytes.
[[nodiscard]] Result<std::span<const std::uint8_t>> check_bootstrap_image_header(std::span<const std::uint8_t> image);

// The whole image: header checks, body digest, the body record with no byte
// left over, then its schema.  The recipe and the physics section are
// decoded but not judged here.
[[nodiscard]] Result<RecurrenceBootstrapImageBody> decode_recurrence_bootstrap_image_body(
    std::span<const std::uint8_t> image);

// A decoded, checked image: the body's members with the physics section
// decoded and validated; its process id, expression, colour accuracy and PDG
// codes agree with both the physics and the recipe.
struct RecurrenceBootstrapImage : RecurrenceBootstrapArtifactMembers {
    RecurrenceProcessReadyRecipeV1 recipe;
    physics::ProcessPhysics physics;
};

// decode_recurrence_bootstrap_image_body, then the physics section, then the
// physics and the recipe against the body's process.  The capability sets of
// the process and the recipe are compared by the runtime load, which owns
// that comparison.
[[nodiscard]] Result<RecurrenceBootstrapImage> decode_recurrence_bootstrap_image(std::span<const std::uint8_t> image);

// Whether the physics names the process's id, expression, colour accuracy
// and external PDG codes (count and order); the two roads word the refusal
// each in its own terms.
[[nodiscard]] bool physics_names_process(const physics::ProcessPhysics& physics,
                                         const artifact::ArtifactProcess& process) noexcept;
// Integrity "recurrence bootstrap physics does not match process {}".
[[nodiscard]] Status check_physics_matches_process(const physics::ProcessPhysics& physics,
                                                   const artifact::ArtifactProcess& process);
// Identity, the kernel-pack paths and the four digests.
[[nodiscard]] Status check_process_ready_recipe(const RecurrenceProcessReadyRecipeV1& recipe,
                                                const artifact::ArtifactProcess& process);

// The file image of a body: header, then the body in the record encoding.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_recurrence_bootstrap_image(
    const RecurrenceBootstrapImageBody& body);

// Header checks, body digest, then the body's schema and artifact records.
[[nodiscard]] Result<RecurrenceBootstrapArtifactRecords> decode_recurrence_bootstrap_artifact_records(
    std::span<const std::uint8_t> image);

// The body bytes of an image whose header decode_...() accepted.
[[nodiscard]] std::span<const std::uint8_t> bootstrap_image_body(std::span<const std::uint8_t> image) noexcept;

}  // namespace corvesta::recurrence_bootstrap
