// The compact process seed of the on-the-fly lane: the one binary description
// of a process from which the lane rebuilds a recursion per (helicity,
// colour) query.
//
// A seed is built in exactly one way, `validate_on_the_fly_process_seed`,
// whether its parts come from the seed builder or from the decoder; the
// validation enforces every canonical order and identity and computes the
// seed's semantic digest, so a seed that could be built always decodes and
// carries the same digest afterwards.  `encode_on_the_fly_process_seed`
// writes a validated seed ("QELOTFSD", little-endian, no padding, every list
// a u64 count followed by its elements); `decode_on_the_fly_process_seed`
// reads such a payload back and refuses anything non-canonical rather than
// normalising it.
//
// The decoder treats the payload as hostile: every count is bounded by the
// bytes left through the smallest valid element size before a list is
// reserved, so a forged count cannot make it reserve more than a small
// multiple of the payload.  Every refusal of the bytes is InvalidArgument
// "on-the-fly process-seed codec: ..."; the validation's refusals carry
// "on-the-fly recurrence: ...".
//
// Flavour flows are signed 32-bit everywhere: the seed, the digests (the
// same four bytes either way) and every ordering of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/particle_orientation.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::string_view kProcessSeedMagic = "QELOTFSD";
inline constexpr std::uint32_t kProcessSeedSchemaVersion = 1;
inline constexpr std::uint32_t kProcessSeedSemanticHashRevision = 2;

inline constexpr std::string_view kProcessSeedDigestTag = "pyvorantel-on-the-fly-process-seed-v2";
inline constexpr std::string_view kPairingClassDigestTag = "pyvorantel-on-the-fly-pairing-class-v1";

// The smallest valid encoding of each list element; the decoder bounds every
// count by these before it reserves anything.
inline constexpr std::uint64_t kMinSourceAnchorBytes = 231;  // 20 + one minimal state
inline constexpr std::uint64_t kMinSourceStateBytes = 211;   // 207 + one flavour-flow entry
inline constexpr std::uint64_t kMinFlavourFlowEntryBytes = 4;
inline constexpr std::uint64_t kMinGatherPermutationEntryBytes = 4;
inline constexpr std::uint64_t kMinCouplingPolicyRowBytes = 1;
inline constexpr std::uint64_t kMinPairingClassBytes = 129;  // one-byte species, digest, one endpoint a side
inline constexpr std::uint64_t kMinPairingEndpointBytes = 36;

// Byte codes, numbered from 0 in this order.
enum class SourceColorRole : std::uint8_t { Colorless = 0, Fundamental = 1, Antifundamental = 2, Adjoint = 3 };
enum class SourceWavefunctionFamily : std::uint8_t {
    Scalar = 0,
    WeylFermion = 1,
    DiracFermion = 2,
    Vector = 3,
    Spin2 = 4,
};
using SourceOrientation = ParticleOrientation;
enum class CouplingOrderPolicy : std::uint8_t { Minimal = 0, Explicit = 1 };

[[nodiscard]] constexpr bool is_fermion_family(SourceWavefunctionFamily family) noexcept {
    return family == SourceWavefunctionFamily::WeylFermion || family == SourceWavefunctionFamily::DiracFermion;
}
[[nodiscard]] constexpr bool is_open_line_role(SourceColorRole role) noexcept {
    return role == SourceColorRole::Fundamental || role == SourceColorRole::Antifundamental;
}

// One concrete state of an external source.  Built through `create`, which
// refuses the states no construction can use.
struct SourceState {
    std::uint32_t state_index = 0;
    std::int32_t public_helicity = 0;
    std::int32_t source_helicity = 0;
    std::uint32_t source_template_id = 0;
    std::uint32_t current_state_template_id = 0;
    Sha256Digest source_semantic_digest{};
    Sha256Digest current_semantic_digest{};
    std::int32_t momentum_sign = 1;
    ExactComplexRational crossing_phase = ExactComplexRational::one();
    std::int32_t spin_state = 0;
    std::int32_t chirality = 0;
    std::vector<std::int32_t> flavour_flow;
    std::uint32_t quantum_number_flow_id = 0;
    Sha256Digest color_seed_proof_digest{};
    SourceWavefunctionFamily wavefunction_family = SourceWavefunctionFamily::Scalar;
    SourceOrientation orientation = SourceOrientation::Particle;
    std::optional<std::uint32_t> prepared_mass_parameter_slot;

    // InvalidArgument "on-the-fly recurrence: ...": a template ID equal to
    // u32::MAX "source state reserves the missing u32 sentinel"; a momentum
    // sign other than -1/+1 "source momentum sign must be -1 or +1"; a zero
    // crossing phase or an empty flavour flow "source state requires a
    // nonzero crossing phase and flavour ancestry"; a fermion family that is
    // self-conjugate "fermion source state cannot have self-conjugate orientation".
    [[nodiscard]] static Result<SourceState> create(SourceState fields);

    friend bool operator==(const SourceState&, const SourceState&) = default;
};

// The source of one external slot with its states (strictly increasing index).
struct SourceAnchor {
    std::uint32_t source_slot = 0;
    std::uint32_t public_label = 0;
    bool is_initial = false;
    SourceColorRole color_role = SourceColorRole::Colorless;
    bool is_fermion = false;
    std::optional<Sha256Digest> pairing_contract_digest;  // exactly for open-line endpoints
    std::vector<SourceState> states;

    friend bool operator==(const SourceAnchor&, const SourceAnchor&) = default;
};

struct PairingEndpoint {
    std::uint32_t source_slot = 0;
    Sha256Digest source_contract_digest{};

    friend bool operator==(const PairingEndpoint&, const PairingEndpoint&) = default;
};

// The open fermion lines of one species: fundamental and antifundamental
// endpoints, equally many, each list by strictly increasing slot.
struct PairingClass {
    std::string species;
    Sha256Digest species_semantic_digest{};
    std::vector<PairingEndpoint> fundamental_endpoints;
    std::vector<PairingEndpoint> antifundamental_endpoints;
    Sha256Digest class_digest{};  // computed, never stored in a payload

    friend bool operator==(const PairingClass&, const PairingClass&) = default;
};

// The six digests that name what a seed was built from, stored first in its
// payload and taken first by its digest.
struct ProcessSeedIdentity {
    Sha256Digest process_digest{};
    Sha256Digest model_digest{};
    Sha256Digest template_catalog_digest{};
    Sha256Digest prepared_pack_digest{};
    Sha256Digest direct_catalog_digest{};
    Sha256Digest normalization_semantic_digest{};

    friend bool operator==(const ProcessSeedIdentity&, const ProcessSeedIdentity&) = default;
};

struct CompactProcessSeed : ProcessSeedIdentity {
    Sha256Digest semantic_digest{};  // computed, never stored in a payload
    std::string normalization_convention;
    std::vector<SourceAnchor> source_anchors;  // anchor i has source slot i
    std::vector<std::uint32_t> external_gather_permutation;
    CouplingOrderPolicy coupling_order_policy = CouplingOrderPolicy::Minimal;
    std::vector<std::uint32_t> coupling_hierarchies;
    std::vector<std::optional<std::uint32_t>> coupling_limits;
    std::vector<PairingClass> pairing_classes;

    // The normalization factor of a raw-amplitude seed: exactly one, never stored.
    [[nodiscard]] static constexpr ExactComplexRational normalization_factor() noexcept {
        return ExactComplexRational::one();
    }

    friend bool operator==(const CompactProcessSeed&, const CompactProcessSeed&) = default;
};

// What the builder or the decoder hands to the validation.
struct CompactProcessSeedParts : ProcessSeedIdentity {
    std::string normalization_convention;
    ExactComplexRational normalization_factor = ExactComplexRational::one();
    std::vector<SourceAnchor> source_anchors;
    std::vector<std::uint32_t> external_gather_permutation;
    bool explicit_policy = false;
    std::vector<std::uint32_t> coupling_hierarchies;
    std::vector<std::optional<std::uint32_t>> coupling_limits;
    std::vector<PairingClass> pairing_classes;
};

// ---------------------------------------------------------------------------
// Validation and digests

// Success exactly when `values` has the expected length and is a bijection
// of 0 .. length - 1; else InvalidArgument "on-the-fly recurrence: {name}
// has length {}, expected {}" / "... {name} is not a bijection".  The one
// permutation check of the seed and of decoded queries.
[[nodiscard]] Status checked_bijection_u32(std::string_view name, std::span<const std::uint32_t> values,
                                           std::size_t expected_length);

// Sorts the states by index and checks the anchor (InvalidArgument
// "on-the-fly recurrence: ..."): "source anchor has no concrete state",
// "source anchor repeats a state index", "source anchor statistics disagree
// with its execution states", "open-line endpoint role requires one
// fermionic source contract".
[[nodiscard]] Result<SourceAnchor> validate_source_anchor(std::uint32_t source_slot, std::uint32_t public_label,
                                                          bool is_initial, SourceColorRole color_role, bool is_fermion,
                                                          std::optional<Sha256Digest> pairing_contract_digest,
                                                          std::vector<SourceState> states);

// Sorts both endpoint lists by slot and checks the class: "pairing class
// species identity is empty", "pairing class endpoints must be nonempty,
// balanced, and unique"; then computes its class digest.
[[nodiscard]] Result<PairingClass> validate_pairing_classes(std::string species,
                                                            const Sha256Digest& species_semantic_digest,
                                                            std::vector<PairingEndpoint> fundamental_endpoints,
                                                            std::vector<PairingEndpoint> antifundamental_endpoints);

[[nodiscard]] Result<Sha256Digest> digest_pairing_class_v1(const PairingClass& pairing_class);
[[nodiscard]] Result<Sha256Digest> digest_process_seed_v2(const CompactProcessSeed& seed);

// The whole-seed rules, in order, and the semantic digest.
[[nodiscard]] Result<CompactProcessSeed> validate_on_the_fly_process_seed(CompactProcessSeedParts parts);

// ---------------------------------------------------------------------------
// Codec

// The exact encoded length of a seed; InvalidArgument "on-the-fly
// process-seed codec: payload byte accounting overflows u64".
[[nodiscard]] Result<std::uint64_t> measure_on_the_fly_process_seed(const CompactProcessSeed& seed);

// The payload of a validated seed.  Internal "on-the-fly process-seed
// encoder produced an inconsistent byte count" (no prefix) if the written
// bytes disagree with the measured length.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_on_the_fly_process_seed(const CompactProcessSeed& seed);

// The validated seed of a payload, or the first refusal.
[[nodiscard]] Result<CompactProcessSeed> decode_on_the_fly_process_seed(std::span<const std::uint8_t> payload);

}  // namespace corvesta::on_the_fly
