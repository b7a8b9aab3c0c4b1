// The typed description of one external source: its species, statistics and
// wave-function family, the size of its wave function, the states it may
// take, the crossing declared for it, the basis of its components and the
// names of its mass and width parameters. Read from the plan's bytes and
// from the canonical-IR texts of the eager plan ("source IR" and "source
// crossing IR"); the spin state also from a value already parsed, such as a
// source record's raw `spin_state`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/generic_plan/particle_identity_ir.hpp"
#include "core/engine/generic_plan/record_reading.hpp"
#include "core/json/value.hpp"

namespace corvesta::generic_plan {

// Held as their positions: boson 0, fermion 1, ghost 2, auxiliary 3.
enum class GenericSourceStatistics : std::uint8_t { Boson, Fermion, Ghost, Auxiliary };
// scalar 0, fermion 1, vector 2, spin2 3, ghost 4, auxiliary 5.
enum class GenericWavefunctionFamily : std::uint8_t { Scalar, Fermion, Vector, Spin2, Ghost, Auxiliary };
enum class GenericMomentumTransform : std::uint8_t { Identity, NegateFourMomentum };

[[nodiscard]] std::string_view json_name(GenericSourceStatistics v) noexcept;
[[nodiscard]] std::string_view json_name(GenericWavefunctionFamily v) noexcept;
[[nodiscard]] std::string_view json_name(GenericMomentumTransform v) noexcept;

// The enumeration whose JSON name equals `text` byte for byte; any other text
// fails with "unknown variant `{}`, expected one of ..." (no position). The
// recurrence lane's own source IR shares these spellings.
[[nodiscard]] ReadResult<GenericSourceStatistics> visit_source_statistics_variant(std::string_view text);
[[nodiscard]] ReadResult<GenericWavefunctionFamily> visit_wavefunction_family_variant(std::string_view text);

// The spin label of a source state, recognised by shape alone: one i32 (an
// integer spin state) or a list of i32 (a structured one, possibly empty).
struct GenericSourceSpinStateManifest : std::variant<std::int32_t, std::vector<std::int32_t>> {
    using variant::variant;

    [[nodiscard]] bool is_integer() const noexcept { return index() == 0; }
    [[nodiscard]] std::int32_t integer() const noexcept { return std::get<0>(*this); }
    [[nodiscard]] const std::vector<std::int32_t>& structured() const noexcept { return std::get<1>(*this); }

    // The whole value is buffered first (a malformed value fails with the
    // reader's own message); a value of neither shape fails with "data did
    // not match any variant of untagged enum GenericSourceSpinStateManifest",
    // positioned by the enclosing record reader.
    [[nodiscard]] static ReadResult<GenericSourceSpinStateManifest> deserialize(json::Deserializer& d);
    [[nodiscard]] static ReadResult<GenericSourceSpinStateManifest> deserialize_canonical_ir(std::string_view text);
    // From a parsed value; a mismatch carries no position (line 0).
    [[nodiscard]] static ReadResult<GenericSourceSpinStateManifest> from_content(const json::Value& value);
};

struct GenericSourceStateIrManifest {
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    GenericSourceSpinStateManifest spin_state;

    [[nodiscard]] static ReadResult<GenericSourceStateIrManifest> deserialize(json::Deserializer& d);
    [[nodiscard]] static ReadResult<GenericSourceStateIrManifest> deserialize_canonical_ir(std::string_view text);
    friend bool operator==(const GenericSourceStateIrManifest&, const GenericSourceStateIrManifest&) = default;
};

// A crossed state has helicity x helicity_factor, chirality x
// chirality_factor and an integer spin state x spin_state_factor; every
// component of the wave function is multiplied by `phase` (real part
// first). The identity crossing is "identity", factors +1, phase (1, 0).
struct GenericCrossingIrManifest {
    GenericMomentumTransform momentum_transform = GenericMomentumTransform::Identity;
    std::int32_t helicity_factor = 0;
    std::int32_t chirality_factor = 0;
    std::int32_t spin_state_factor = 0;
    std::array<double, 2> phase{};

    [[nodiscard]] static ReadResult<GenericCrossingIrManifest> deserialize(json::Deserializer& d);
    [[nodiscard]] static ReadResult<GenericCrossingIrManifest> deserialize_canonical_ir(std::string_view text);
    friend bool operator==(const GenericCrossingIrManifest&, const GenericCrossingIrManifest&) = default;
};

struct GenericSourceIrManifest {
    GenericParticleIdentityIrManifest identity;
    GenericSourceStatistics statistics = GenericSourceStatistics::Boson;
    GenericWavefunctionFamily wavefunction_family = GenericWavefunctionFamily::Scalar;
    std::uint64_t component_dimension = 0;
    std::vector<GenericSourceStateIrManifest> states;
    GenericCrossingIrManifest crossing;
    std::string basis;
    // Required keys that may hold null.
    std::optional<std::string> mass_parameter;
    std::optional<std::string> width_parameter;

    [[nodiscard]] static ReadResult<GenericSourceIrManifest> deserialize(json::Deserializer& d);
    [[nodiscard]] static ReadResult<GenericSourceIrManifest> deserialize_canonical_ir(std::string_view text);
    friend bool operator==(const GenericSourceIrManifest&, const GenericSourceIrManifest&) = default;
};

const json::EnumNames<GenericSourceStatistics>& json_enum(json::Tag<GenericSourceStatistics>);
const json::EnumNames<GenericWavefunctionFamily>& json_enum(json::Tag<GenericWavefunctionFamily>);
const json::EnumNames<GenericMomentumTransform>& json_enum(json::Tag<GenericMomentumTransform>);
const json::UntaggedEnum<GenericSourceSpinStateManifest>& json_untagged_enum(json::Tag<GenericSourceSpinStateManifest>);
const json::Record<GenericSourceStateIrManifest>& json_record(json::Tag<GenericSourceStateIrManifest>);
const json::Record<GenericCrossingIrManifest>& json_record(json::Tag<GenericCrossingIrManifest>);
const json::Record<GenericSourceIrManifest>& json_record(json::Tag<GenericSourceIrManifest>);

}  // namespace corvesta::generic_plan
