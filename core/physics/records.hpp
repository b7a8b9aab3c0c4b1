// The physics record of one process ("physics.json", kind
// "pyvorantel-resolved-physics", schema version 1): its external particles
// and momentum layout, its helicity configurations and how they reduce to
// computed representatives, its colour components and colour accuracy, its
// reduction groups, its model parameters with their defaults, the selections
// that the artifact supports and named extensions.
//
// The records are plain owned values in declaration order (the JSON writer
// emits members in exactly this order). Reading them (physics_json.hpp)
// enforces only the JSON form; every semantic rule is checked by
// `ProcessPhysics::validate` (validation.hpp), which must pass before
// anything uses a record.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/json/value.hpp"

namespace corvesta::physics {

inline constexpr std::uint32_t kRuntimePhysicsSchemaVersion = 1;
inline constexpr std::string_view kRuntimePhysicsKind = "pyvorantel-resolved-physics";

// Enumerations are numbered from 0 in declaration order; their JSON spellings
// are the tables beside them, matched case-sensitively.
enum class ColorAccuracy : std::uint8_t { Lc = 0, Nlc = 1, Full = 2 };
inline constexpr std::array<std::string_view, 3> kColorAccuracySpellings = {"lc", "nlc", "full"};

enum class ParticleRole : std::uint8_t { Initial = 0, Final = 1 };
inline constexpr std::array<std::string_view, 2> kParticleRoleSpellings = {"initial", "final"};

enum class ParameterKind : std::uint8_t {
    Normalization = 0,
    Mass = 1,
    Width = 2,
    Coupling = 3,
    External = 4,
    Derived = 5
};
inline constexpr std::array<std::string_view, 6> kParameterKindSpellings = {"normalization", "mass",     "width",
                                                                            "coupling",      "external", "derived"};

enum class ReductionKind : std::uint8_t { LcDiagonal = 0, ContractedColor = 1 };
inline constexpr std::array<std::string_view, 2> kReductionKindSpellings = {"lc-diagonal", "contracted-color"};

[[nodiscard]] constexpr std::string_view spelling(ColorAccuracy v) noexcept {
    return kColorAccuracySpellings[static_cast<std::size_t>(v)];
}
[[nodiscard]] constexpr std::string_view spelling(ParticleRole v) noexcept {
    return kParticleRoleSpellings[static_cast<std::size_t>(v)];
}
[[nodiscard]] constexpr std::string_view spelling(ParameterKind v) noexcept {
    return kParameterKindSpellings[static_cast<std::size_t>(v)];
}
[[nodiscard]] constexpr std::string_view spelling(ReductionKind v) noexcept {
    return kReductionKindSpellings[static_cast<std::size_t>(v)];
}

// What the artifact covers of the helicity and colour axes. The texts are
// kept as read; validation admits "complete"/"selected" for `helicities`,
// "complete"/"selected"/"contracted" for `color` and
// "physical-lc-flows"/"contracted-color" for `color_kind`.
struct Coverage {
    std::string helicities;
    std::string color;
    std::string color_kind;
    std::uint64_t structural_zero_helicity_count = 0;

    friend bool operator==(const Coverage&, const Coverage&) = default;
};

struct ExternalParticle {
    std::uint64_t index = 0;          // position in external_particles
    std::uint64_t label = 0;          // one-based: index + 1
    std::string particle;
    std::int32_t pdg = 0;
    ParticleRole role = ParticleRole::Initial;
    std::uint64_t momentum_slot = 0;  // the slots of all particles permute 0..n-1
    std::array<std::string, 4> momentum_components;  // "E", "px", "py", "pz"

    friend bool operator==(const ExternalParticle&, const ExternalParticle&) = default;
};

// One helicity configuration. A computed configuration represents itself;
// every other non-zero one names a computed representative whose value it
// takes with weight `coefficient`. A structural zero is never computed and
// has coefficient 0.
struct Helicity {
    std::string id;
    std::uint64_t index = 0;
    std::vector<std::int32_t> values;  // one per external particle
    bool computed = false;
    bool structural_zero = false;
    std::string representative_id;
    double coefficient = 0.0;

    friend bool operator==(const Helicity&, const Helicity&) = default;
};

// A physical leading-colour flow: the ordered one-based external labels of
// its colour word.
struct LcColorFlow {
    std::string id;
    std::uint64_t index = 0;
    std::vector<std::uint64_t> word;
    bool computed = false;
    std::string representative_id;
    double coefficient = 0.0;

    friend bool operator==(const LcColorFlow&, const LcColorFlow&) = default;
};

// The one contracted colour component of NLC and full-colour physics; it
// weighs exactly 1 in a reduction group.
struct ContractedColor {
    std::string id;
    std::uint64_t index = 0;
    std::string description;

    friend bool operator==(const ContractedColor&, const ContractedColor&) = default;
};

// Tagged by "kind" in JSON: "lc-flow" or "contracted-color".
using ColorComponent = std::variant<LcColorFlow, ContractedColor>;
inline constexpr std::array<std::string_view, 2> kColorComponentKindSpellings = {"lc-flow", "contracted-color"};

[[nodiscard]] inline const std::string& color_component_id(const ColorComponent& c) noexcept {
    return std::visit([](const auto& v) -> const std::string& { return v.id; }, c);
}
[[nodiscard]] inline std::uint64_t color_component_index(const ColorComponent& c) noexcept {
    return std::visit([](const auto& v) { return v.index; }, c);
}
[[nodiscard]] inline bool is_contracted(const ColorComponent& c) noexcept {
    return std::holds_alternative<ContractedColor>(c);
}
// The weight of a component in a reduction group: an LC flow's coefficient,
// exactly 1 for the contracted component.
[[nodiscard]] inline double color_weight(const ColorComponent& c) noexcept {
    if (const auto* flow = std::get_if<LcColorFlow>(&c)) return flow->coefficient;
    return 1.0;
}

// One unit in which evaluator outputs map back to physical configurations:
// a computed representative (helicity, colour) and the physical helicities
// and colours it expands to.
struct ReductionGroup {
    std::string id;
    std::string representative_helicity_id;
    std::string representative_color_id;
    std::vector<std::string> physical_helicity_ids;
    std::vector<std::string> physical_color_ids;

    friend bool operator==(const ReductionGroup&, const ReductionGroup&) = default;
};

struct Reduction {
    ReductionKind kind = ReductionKind::LcDiagonal;
    std::vector<ReductionGroup> groups;

    friend bool operator==(const Reduction&, const Reduction&) = default;
};

struct ModelParameter {
    std::string name;
    ParameterKind kind = ParameterKind::Normalization;
    double default_real = 0.0;
    double default_imaginary = 0.0;
    // The JSON member "mutable" (a C++ keyword, hence the underscore): the
    // value may be changed on a loaded runtime. A derived parameter never is.
    bool mutable_ = false;

    friend bool operator==(const ModelParameter&, const ModelParameter&) = default;
};

struct SelectorCapabilities {
    bool helicity = false;
    bool color_flow = false;
    bool contracted_color = false;  // validation admits only false

    friend bool operator==(const SelectorCapabilities&, const SelectorCapabilities&) = default;
};

// Extension values are kept exactly as read, one per name, in ascending byte
// order of the names.
using PhysicsExtensions = std::map<std::string, json::Value>;

struct ProcessPhysics {
    std::uint32_t schema_version = 0;
    std::string kind;
    std::string process_id;
    std::string process;
    ColorAccuracy color_accuracy = ColorAccuracy::Lc;
    Coverage coverage;
    std::vector<ExternalParticle> external_particles;
    std::vector<Helicity> helicities;
    std::vector<ColorComponent> color_components;
    Reduction reduction;
    std::vector<ModelParameter> model_parameters;
    SelectorCapabilities selectors;
    PhysicsExtensions extensions;

    // Every semantic rule of the record, in a fixed order; the first failure
    // is returned and nothing is changed (validation.cpp).
    [[nodiscard]] Status validate() const;

    friend bool operator==(const ProcessPhysics&, const ProcessPhysics&) = default;
};

}  // namespace corvesta::physics
