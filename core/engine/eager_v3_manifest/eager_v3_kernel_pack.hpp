// The prepared kernel pack of an eager plan, proven before any kernel is
// bound: the pack by itself and against the host (`validate_prepared_kernel_pack`),
// the portable-target rule, and the classification of each kernel into the
// spec the plan's tables are checked against (role, input bindings, block
// size, linearity).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/artifact/records.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_v3 {

using kernel_pack::PreparedKernelInputManifest;
using kernel_pack::PreparedKernelManifest;
using kernel_pack::PreparedKernelPackManifest;

// ABI, backend, metadata objects, resolver, target (against the host for a
// native pack, the portable JIT target otherwise), then every kernel and
// block variant through the shared backend and variant checks. Only a
// native pack consults the host.
[[nodiscard]] Status validate_prepared_kernel_pack(const PreparedKernelPackManifest& pack);

// On the "portable-64le" artifact target the pack must be a portable O2
// JIT pack; any other target passes. `lane` names the caller in the error.
[[nodiscard]] Status require_portable_tarnex_kernel_pack(const PreparedKernelPackManifest& pack,
                                                         const artifact::Target& target, std::string_view lane);

enum class PreparedKernelRole : std::uint8_t { Vertex = 0, Finalization = 1, Closure = 2 };

// What a kernel input reads: a component of a current or momentum, a part
// of the coupling (no value), or a model parameter (whose value is the
// prepared parameter slot).
enum class PreparedKernelInputRole : std::uint32_t {
    LeftCurrent = 0,
    RightCurrent = 1,
    LeftMomentum = 2,
    RightMomentum = 3,
    CouplingReal = 4,
    CouplingImaginary = 5,
    ModelParameter = 6,
};
[[nodiscard]] constexpr bool is_coupling_input(PreparedKernelInputRole role) noexcept {
    return role == PreparedKernelInputRole::CouplingReal || role == PreparedKernelInputRole::CouplingImaginary;
}
struct PreparedKernelInputBinding {
    std::uint32_t role = 0;  // a PreparedKernelInputRole code
    std::uint32_t value = 0;
    friend bool operator==(const PreparedKernelInputBinding&, const PreparedKernelInputBinding&) = default;
};
// Every code is a value of the role's type; one outside the seven matches
// no enumerator.
[[nodiscard]] constexpr PreparedKernelInputRole input_role(const PreparedKernelInputBinding& input) noexcept {
    return static_cast<PreparedKernelInputRole>(input.role);
}

struct PreparedKernelSpec {
    std::vector<PreparedKernelInputBinding> inputs;
    std::uint32_t kernel_id = 0;
    std::uint32_t output_arity = 0;
    std::uint32_t block_size = 1;
    bool homogeneous_linear = false;
    PreparedKernelRole role = PreparedKernelRole::Vertex;
    friend bool operator==(const PreparedKernelSpec&, const PreparedKernelSpec&) = default;
};

[[nodiscard]] Result<PreparedKernelInputBinding> prepared_kernel_input_binding(
    const PreparedKernelInputManifest& input);
// None for the model-parameter derivation kernel.
[[nodiscard]] Result<std::optional<PreparedKernelSpec>> prepared_kernel_spec_from_manifest(
    const PreparedKernelManifest& kernel, const std::map<std::uint32_t, std::uint32_t>& block_sizes);
// The specs of every kernel of the pack in pack order, block sizes taken
// from its variants.
[[nodiscard]] Result<std::vector<PreparedKernelSpec>> collect_prepared_kernel_specs(
    const PreparedKernelPackManifest& pack);

// The Direct-Arena's kernel table: one row per callable kernel of the pack
// in pack order, as the specs above except that a coupling input's index is
// 0 (the arena holds one coupling per invocation, its parts side by side).
[[nodiscard]] Result<std::vector<PreparedKernelSpec>> build_eager_plan_kernel_table(
    const PreparedKernelPackManifest& pack);

}  // namespace corvesta::eager_v3
