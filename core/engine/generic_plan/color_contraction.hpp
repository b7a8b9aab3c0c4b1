// How the amplitudes of a process's coherent groups combine into the
// colour-summed squared amplitude: either expanded (weighted pairs of
// coherent groups) or repeated (one local colour matrix shared by every
// colour component, optionally factorised by a Walsh transform over cosets of
// an elementary Abelian 2-group acting by XOR).
//
// The factorised block is an internally tagged enumeration (tag `kind`):
// the tag may stand anywhere among the keys, so the block is buffered whole
// and its members are read from the buffer; faults found there carry the
// position reached once the whole block has been read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/generic_plan/record_reading.hpp"

namespace corvesta::generic_plan {

// An ExactComplexRational in its JSON form: four decimal texts, kept as they
// stand.
using GenericExactWeight = std::array<std::string, 4>;

struct GenericColorContractionEntryManifest {
    std::int64_t left_group_id = 0;
    std::int64_t right_group_id = 0;
    std::vector<double> weight;  // [real, imaginary]; any length is read
    std::optional<GenericExactWeight> exact_weight;
    double symmetry_factor = 1.0;

    // Reads the contraction's `entries` array.
    [[nodiscard]] static ReadResult<std::vector<GenericColorContractionEntryManifest>> deserialize(
        json::Deserializer& d);
    friend bool operator==(const GenericColorContractionEntryManifest&,
                           const GenericColorContractionEntryManifest&) = default;
};

struct GenericRepeatedColorContractionEntryManifest {
    std::uint64_t left_group_index = 0;
    std::uint64_t right_group_index = 0;
    std::vector<double> weight;
    std::optional<GenericExactWeight> exact_weight;
    double symmetry_factor = 1.0;

    // Reads the block's `entries` array.
    [[nodiscard]] static ReadResult<std::vector<GenericRepeatedColorContractionEntryManifest>> deserialize(
        json::Deserializer& d);
    friend bool operator==(const GenericRepeatedColorContractionEntryManifest&,
                           const GenericRepeatedColorContractionEntryManifest&) = default;
};

// Klein four-group: every coset lists four local group indices.
struct KleinFourWalsh {
    std::vector<std::array<std::uint64_t, 4>> cosets;
    friend bool operator==(const KleinFourWalsh&, const KleinFourWalsh&) = default;
};
// Elementary Abelian 2-group of rank r: every coset lists 2^r indices.
struct ElementaryAbelianWalsh {
    std::uint64_t rank = 0;
    std::vector<std::vector<std::uint64_t>> cosets;
    friend bool operator==(const ElementaryAbelianWalsh&, const ElementaryAbelianWalsh&) = default;
};

struct GenericFactorizedColorContractionBlockManifest : std::variant<KleinFourWalsh, ElementaryAbelianWalsh> {
    using variant::variant;

    // Reads the optional block (null gives none).
    [[nodiscard]] static ReadResult<std::optional<GenericFactorizedColorContractionBlockManifest>> deserialize(
        json::Deserializer& d);
};

struct GenericRepeatedColorContractionBlockManifest {
    std::uint64_t component_count = 0;
    std::vector<std::int64_t> component_group_ids;  // local group k of component c at k * C + c
    std::vector<GenericRepeatedColorContractionEntryManifest> entries;
    std::optional<GenericFactorizedColorContractionBlockManifest> factorized_block;

    // Reads the optional block (null gives none).
    [[nodiscard]] static ReadResult<std::optional<GenericRepeatedColorContractionBlockManifest>> deserialize(
        json::Deserializer& d);
    friend bool operator==(const GenericRepeatedColorContractionBlockManifest&,
                           const GenericRepeatedColorContractionBlockManifest&) = default;
};

struct GenericColorContractionManifest {
    bool supported = false;
    std::optional<std::string> reason;
    std::uint64_t group_count = 0;
    bool includes_color_factor = false;
    std::vector<GenericColorContractionEntryManifest> entries;
    std::optional<GenericRepeatedColorContractionBlockManifest> repeated_block;

    // Reads the optional contraction (null gives none).
    [[nodiscard]] static ReadResult<std::optional<GenericColorContractionManifest>> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericColorContractionManifest&, const GenericColorContractionManifest&) = default;
};

const json::Record<GenericColorContractionEntryManifest>& json_record(json::Tag<GenericColorContractionEntryManifest>);
const json::Record<GenericRepeatedColorContractionEntryManifest>& json_record(
    json::Tag<GenericRepeatedColorContractionEntryManifest>);
const json::TaggedEnum<GenericFactorizedColorContractionBlockManifest>& json_tagged_enum(
    json::Tag<GenericFactorizedColorContractionBlockManifest>);
const json::Record<GenericRepeatedColorContractionBlockManifest>& json_record(
    json::Tag<GenericRepeatedColorContractionBlockManifest>);
const json::Record<GenericColorContractionManifest>& json_record(json::Tag<GenericColorContractionManifest>);

}  // namespace corvesta::generic_plan
