// Direct and terminal interactions of one-point tiles: per interaction row,
// the colour-ordered three-vector vertex of two vector currents and, with
// the same parents, tensor–vector contractions and the wedge, fanned out
// with exact factors into vector and tensor destinations; a closing stage
// contracts the vector parts with a closing current at once and moves the
// resulting numbers into the amplitude planes.
//
// Every row, output, closing and terminal index is tested against the
// arena before it is read or written (Integrity errors), in addition to the
// program's declared counts.
#pragma once

#include <cstdint>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence::direct_backend {

struct InteractionBundle {
    const direct_arena::intrinsics::IntrinsicScale* color = nullptr;
    const direct_arena::intrinsics::IntrinsicScale* vector_wedge = nullptr;
    const direct_arena::intrinsics::IntrinsicScale* tensor_vector = nullptr;
};

struct InteractionRow {
    std::uint32_t words[12] = {};
};
// The low byte of a row's second word: with two partner tensors held, the
// orientation (0 or 1) of the first; otherwise one of these.
inline constexpr std::uint32_t kInteractionVertexAlone = 2;  // no partner tensor
inline constexpr std::uint32_t kInteractionOnePartner = 3;   // one, held as the second
struct VectorOutput {
    std::uint32_t component = 0;
    std::uint32_t factor_vertex = 0;
    std::uint32_t factor_first_tensor = 0;
    std::uint32_t factor_second_tensor = 0;
    std::uint8_t overwrite = 0;
};
struct TensorOutput {
    std::uint32_t component = 0;
    std::uint32_t factor_index = 0;
    std::uint8_t overwrite = 0;
};
struct TerminalRow {
    std::uint32_t current_component = 0;
    std::uint32_t amplitude_component = 0;
    std::uint32_t factor_index = 0;
};

struct InteractionProgram {
    std::vector<InteractionRow> rows;
    std::vector<VectorOutput> vector_outputs;
    std::vector<TensorOutput> tensor_outputs;
    std::vector<TerminalRow> terminal_rows;  // non-empty: the stage closes the recursion
    std::uint32_t closure_component = 0;
    std::uint32_t closure_factor = 0;
    std::uint32_t amplitude_components = 0;
    std::uint32_t current_components = 0;
    std::uint32_t momentum_count = 0;
    std::uint32_t parameter_count = 0;
    std::uint32_t factor_count = 0;
    bool deferred_first_part = false;
};

// The scale times parameter `parameter_index` when its kind is 1.
[[nodiscard]] bool resolve_interaction_scale(const direct_arena::intrinsics::IntrinsicScale& scale,
                                             const direct_arena::intrinsics::DirectArenaView& view, double& re,
                                             double& im) noexcept;

[[nodiscard]] Status run_direct_interaction(const InteractionBundle& bundle,
                                            const direct_arena::intrinsics::DirectArenaView& view,
                                            const InteractionProgram& program);

[[nodiscard]] Status run_terminal_interaction(const direct_arena::intrinsics::DirectArenaView& view,
                                              const InteractionProgram& program);

}  // namespace corvesta::recurrence::direct_backend
