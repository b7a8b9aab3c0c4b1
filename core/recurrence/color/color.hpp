// Leading-colour (LC) bookkeeping of the recursion: the colour strands of an
// off-shell current, their wiring when two parent currents join or close,
// the witnesses that prescribe that wiring, the colour states of sources, and
// the interner that gives every distinct colour state a dense u32 id.
//
// A current's colour is an `LcColorForest`: a list of strands
// (`LcColorComponent`: open strings, adjoint segments and closed traces made
// of the colour source slots of external particles) and the strand endpoints
// it still exposes to later joins (its result ports).  A join or closure
// (`LcColorWiring::apply`) pairs result ports of the two parents: pairing two
// ends of different strands concatenates them, pairing the two ends of one
// strand closes it into a trace.  Traces are stored in their least rotation,
// so equal cycles compare equal.
//
// Everything here is a pure function on values; every refusal is an
// InvalidArgument error with a fixed message, and inputs are never changed.
// Recursion construction and the on-the-fly query construction use these
// types; the lanes do not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/foundations/color_representation.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/hash_position_index.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/lc_color_operation.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta {

// Endpoint codes of open strands.
inline constexpr std::uint8_t kLcStrandStart = 0;
inline constexpr std::uint8_t kLcStrandEnd = 1;

// One colour strand: its source slots in strand order (never empty, no slot
// twice) and its kind.  A trace's word is its lexicographically least rotation.
class LcColorComponent {
public:
    [[nodiscard]] static Result<LcColorComponent> create(LcComponentKind kind, std::vector<std::uint32_t> source_word);

    [[nodiscard]] LcComponentKind kind() const noexcept { return kind_; }
    [[nodiscard]] std::span<const std::uint32_t> source_word() const noexcept { return source_word_; }

    friend bool operator==(const LcColorComponent&, const LcColorComponent&) = default;

private:
    LcColorComponent(LcComponentKind kind, std::vector<std::uint32_t> word) noexcept
        : source_word_(std::move(word)), kind_(kind) {}

    std::vector<std::uint32_t> source_word_;
    LcComponentKind kind_ = LcComponentKind::OpenString;
};

// The record name the diagnostic texts use.
using LCColorComponent = LcColorComponent;

// Diagnostic form: LCColorComponent { kind: 0, source_slots: [1, 2] }.
void write_diagnostic(DiagnosticWriter& w, const LcColorComponent& component);

struct LcColorPort {
    std::uint32_t component = 0;
    std::uint8_t end = kLcStrandStart;  // kLcStrandStart or kLcStrandEnd

    friend bool operator==(const LcColorPort&, const LcColorPort&) = default;
};

// A dynamic LC colour state.  Invariants: no slot in two components; every
// port names an existing, non-trace component; no two ports share a
// (component, end).  `port_component` is set exactly when there is a port
// and all ports lie on one component.
class LcColorForest {
public:
    [[nodiscard]] static Result<LcColorForest> create(std::uint32_t shape_kind, std::vector<LcColorPort> result_ports,
                                                      std::vector<LcColorComponent> components);

    // The same state read in the opposite direction: components in reverse
    // order with reversed words, ports in reverse order with mirrored
    // component indices and swapped ends.  Reversing twice gives an equal state.
    [[nodiscard]] static Result<LcColorForest> from_components(const LcColorForest& state);
    [[nodiscard]] Result<LcColorForest> reflect() const { return from_components(*this); }

    [[nodiscard]] std::optional<std::uint32_t> port_component() const noexcept { return port_component_; }
    [[nodiscard]] std::span<const LcColorPort> result_ports() const noexcept { return result_ports_; }
    [[nodiscard]] std::span<const LcColorComponent> components() const noexcept { return components_; }
    [[nodiscard]] std::uint32_t shape_kind() const noexcept { return shape_kind_; }

    // The word of a state that is a single adjoint segment, else none.
    [[nodiscard]] std::optional<std::span<const std::uint32_t>> adjoint_word() const noexcept;

    [[nodiscard]] std::size_t hash() const noexcept;

    friend bool operator==(const LcColorForest&, const LcColorForest&) = default;

private:
    LcColorForest() = default;

    std::optional<std::uint32_t> port_component_;
    std::vector<LcColorPort> result_ports_;
    std::vector<LcColorComponent> components_;
    std::uint32_t shape_kind_ = 0;
};

// Joins parent a's result port `port_a` with parent b's `port_b`; parents are
// 0 (left state) and 1 (right state).
struct LcColorPortPairing {
    std::uint8_t parent_a = 0;
    std::uint8_t port_a = 0;
    std::uint8_t parent_b = 0;
    std::uint8_t port_b = 0;
};

// A parent result port that becomes a result port of the child.
struct LcColorPortBinding {
    std::uint8_t parent = 0;
    std::uint8_t port = 0;
};

// How a witness connects two parent states.  `create` checks the record
// against itself; the wiring checks it again against the parents.
struct LcColorParentPorts {
    std::array<std::uint8_t, 2> parent_order{0, 1};  // whose components come first in the child
    std::vector<LcColorPortPairing> pairings;
    std::vector<LcColorPortBinding> result_bindings;

    [[nodiscard]] static Result<LcColorParentPorts> create(std::array<std::uint8_t, 2> parent_order,
                                                           std::vector<LcColorPortPairing> pairings,
                                                           std::vector<LcColorPortBinding> result_bindings);
};

struct LcColorWiring {
    // The child state of the two parents wired by `ports`.
    [[nodiscard]] static Result<LcColorForest> apply(const LcColorParentPorts& ports, const LcColorForest& left,
                                                     const LcColorForest& right, std::uint32_t shape_kind);
};

// Template-catalogue vocabulary of witnesses and seeds (the witness
// operation is LcColorComponentOperation).
enum class LcComponentRole : std::uint8_t { Active = 0, Passive = 1 };

using ProofDigest = std::array<std::uint8_t, 32>;

// The validated colour step of a join or closure: which strands connect, with
// what exact colour factor.
class LcColorWitness {
public:
    [[nodiscard]] static Result<LcColorWitness> check_contract(
        std::array<std::uint8_t, 2> input_permutation, std::uint8_t parent_reversal_mask,
        LcColorComponentOperation operation, std::optional<LcComponentKind> result_component_kind,
        std::optional<LcComponentRole> result_component_role, std::optional<std::uint32_t> result_shape_kind,
        LcColorParentPorts wiring, ExactComplexRational exact_factor, ProofDigest proof_digest);

    // The child state of a join or inheritance; none for a closure witness
    // (whose wiring is still checked).
    [[nodiscard]] Result<std::optional<LcColorForest>> result_color_shape(const LcColorForest& left,
                                                                          const LcColorForest& right) const;
    // The components of the closed state of a closure witness.
    [[nodiscard]] Result<std::vector<LcColorComponent>> closed_components(const LcColorForest& left,
                                                                          const LcColorForest& right) const;

    [[nodiscard]] const ExactComplexRational& exact_factor() const noexcept { return exact_factor_; }
    [[nodiscard]] const ProofDigest& proof_digest() const noexcept { return proof_digest_; }
    [[nodiscard]] const LcColorParentPorts& wiring() const noexcept { return wiring_; }
    [[nodiscard]] std::optional<std::uint32_t> result_shape_kind() const noexcept { return result_shape_kind_; }
    [[nodiscard]] std::array<std::uint8_t, 2> input_permutation() const noexcept { return input_permutation_; }
    [[nodiscard]] std::uint8_t parent_reversal_mask() const noexcept { return parent_reversal_mask_; }
    [[nodiscard]] LcColorComponentOperation operation() const noexcept { return operation_; }
    [[nodiscard]] std::optional<LcComponentKind> result_component_kind() const noexcept {
        return result_component_kind_;
    }
    [[nodiscard]] std::optional<LcComponentRole> result_component_role() const noexcept {
        return result_component_role_;
    }

private:
    LcColorWitness() = default;

    ExactComplexRational exact_factor_;
    ProofDigest proof_digest_{};
    LcColorParentPorts wiring_;
    std::optional<std::uint32_t> result_shape_kind_;
    std::array<std::uint8_t, 2> input_permutation_{0, 1};
    std::uint8_t parent_reversal_mask_ = 0;
    LcColorComponentOperation operation_ = LcColorComponentOperation::Empty;
    std::optional<LcComponentKind> result_component_kind_;
    std::optional<LcComponentRole> result_component_role_;
};

// The fields of a prepared LC source seed that the colour state depends on.
struct LcSourceSeed {
    LcSourceSeedOperation operation = LcSourceSeedOperation::Empty;
    std::uint32_t output_shape_kind = 0;
    std::optional<LcComponentKind> component_kind;
    LcComponentRole component_role = LcComponentRole::Active;
};

// The colour state a source starts from.
[[nodiscard]] Result<LcColorForest> lc_source_seed_component(const LcSourceSeed& seed, std::uint32_t source_slot,
                                                             std::int32_t representation);

// Dense u32 ids of the distinct colour states of one construction: the first
// time a state is seen it gets the next id, every equal state the same id.
class DynamicLcColorStateInterner {
public:
    DynamicLcColorStateInterner() : DynamicLcColorStateInterner(std::uint64_t{1} << 32) {}
    // `id_capacity` bounds the number of ids (2^32 in use; smaller in tests).
    explicit DynamicLcColorStateInterner(std::uint64_t id_capacity);

    // A state already held is only looked up: a copy is made when it is new.
    [[nodiscard]] Result<std::uint32_t> intern(const LcColorForest& state);
    [[nodiscard]] Result<std::uint32_t> intern(LcColorForest&& state);

    [[nodiscard]] std::size_t size() const noexcept { return states_->size(); }
    // The state of an id below size().
    [[nodiscard]] const LcColorForest& state(std::uint32_t id) const { return (*states_)[id]; }
    [[nodiscard]] std::span<const LcColorForest> states() const noexcept { return *states_; }

private:
    template <class State>
    Result<std::uint32_t> intern_state(State&& state);

    // Heap-held so that references into it stay put when the interner moves.
    std::unique_ptr<std::vector<LcColorForest>> states_;
    HashPositionIndex index_;
    std::uint64_t id_capacity_;
};

}  // namespace corvesta
