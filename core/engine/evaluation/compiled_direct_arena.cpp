/*
 * Loads a compiled execution manifest into a CompiledDirectArena and runs its leaf kernels tile by
 * tile over shared real and imaginary planes. Loading has a fixed order: inputs, reducer, leaf
 * layouts with their physical planes, tile sizes and buffers, leaf bindings, schedules. Bindings
 * keep raw addresses into the buffers, so the buffers must have their final size first. A run
 * fills the source and momentum planes of one tile, clears amplitude rows its schedule leaves
 * unwritten, launches the scheduled leaves and passes the tile to a reduction callback. Planes are
 * overwritten by each tile, while counters accumulate over runs.
 */
#include "core/engine/evaluation/compiled_direct_arena.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/direct_arena/amplitude_planes.hpp"
#include "core/direct_arena/layout.hpp"
#include "core/engine/evaluation/plane_arena_contract.hpp"
#include "core/engine/vocabulary/topology_replay_momenta.hpp"
#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "core/engine/evaluation/compiled_color_selectors.hpp"
#include "core/engine/vocabulary/replay_contracts.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/evaluator/tarnex_plane_loaders.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/predicates.hpp"
#include "core/foundations/selector_lookups.hpp"

namespace corvesta::evaluation {

namespace {

using evaluator::CompiledComplex;
using evaluator::CompiledPlaneArenaStageManifest;
using evaluator::GenericSerializedStageEvaluatorManifest;

// Planes are sized once, at load; a size the machine cannot hold is an
// error, never an abort.
template <class Planes>
Status allocate_planes(Planes& planes, std::uint64_t components, std::uint32_t pitch, std::string_view what) {
    // The element count is multiplied with an overflow check before the container sees it, so an
    // oversized request becomes an error and not a small buffer. The assign below also sets each
    // value to zero.
    const auto length = checked_mul<std::uint64_t>(components, pitch);
    if (!length) return fail_internal(fmt::format("compiled Direct-Arena {} size overflows", what));
    try {
        planes.assign(*length, 0.0);
    } catch (const std::bad_alloc&) {
        return fail_internal(fmt::format("could not allocate compiled Direct-Arena {} of {} values", what, *length));
    } catch (const std::length_error&) {
        return fail_internal(fmt::format("could not allocate compiled Direct-Arena {} of {} values", what, *length));
    }
    return {};
}

// Roads the arena does not combine are refused by name rather than
// evaluated without one of them.
Status refuse_unbuilt_routes(const manifest_records::ExecutionManifest& m) {
    const auto compatibility = [](std::string_view what) {
        return fail_compatibility(fmt::format(
            "the compiled Direct-Arena of this build does not run {}; regenerate the artifact without it", what));
    };
    // The helicity lane reads the plan's recurrence; one only in the
    // compiled evaluator set would be dropped.
    const bool materialized =
        m.runtime_schema.helicity_recurrence && m.runtime_schema.helicity_recurrence->materialization;
    // A materialisation present in both places passes. Only one that the runtime schema lacks is
    // refused, because nothing later in the load would pick it up from the compiled set.
    if (m.compiled.helicity_recurrence && m.compiled.helicity_recurrence->materialization && !materialized)
        return compatibility("a helicity materialisation outside the runtime schema");
    // The colour replay road evaluates the plan as written and would bypass
    // the schedules, whose routes a quotient plan needs. (The validation
    // already refuses the FFT diagnostic beside any helicity recurrence.)
    if (materialized && m.compiled.color_topology_replay && m.compiled.color_topology_replay->enabled)
        return compatibility("a helicity materialisation with colour topology replay");
    return {};
}

// The evaluator state a DirectApplication was generated from, proven by its
// digest: the descriptor's form check alone lets any well-formed digest pass.
Status check_evaluator_state(const CompiledComplex& leaf, const evaluator::ApplicationPayloadLoader& payloads) {
    // The caller must already have checked that the leaf carries a native_direct_application,
    // since it is dereferenced here without a test; bind_native_leaf does so first.
    const auto& app = *leaf.native_direct_application;
    if (!leaf.evaluator_state_path)
        return fail_integrity(
            fmt::format("native compiled DirectApplication {} names no evaluator-state payload", leaf.function_name));
    if (!payloads)
        return fail_integrity(
            fmt::format("native compiled DirectApplication {} evaluator-state payload {} cannot be read",
                        leaf.function_name, *leaf.evaluator_state_path));
    const evaluator::ApplicationPayload payload = CORVESTA_TRY(payloads(*leaf.evaluator_state_path));
    // The digest is taken over the payload bytes just read, so a well-formed descriptor that was
    // paired with another evaluator state is refused before its library is opened.
    if (sha256_hex(std::span<const std::uint8_t>(payload.bytes)) != app.evaluator_state_sha256)
        return fail_integrity(
            fmt::format("native compiled DirectApplication {} evaluator-state digest does not match payload {}",
                        leaf.function_name, *leaf.evaluator_state_path));
    return {};
}

// The canonical current storage the planes are built on: every source owns
// its own ascending range of components, no stage output writes one of them.
// Checked on the records before anything is sized by them; the ownership
// test looks up the sources' ranges (ascending once checked), so nothing is
// allocated per component.
Status check_canonical_current_storage(const std::vector<generic_plan::GenericSourceRecordManifest>& sources,
                                       const std::vector<GenericSerializedStageEvaluatorManifest>& stages,
                                       std::uint64_t current_count, std::uint64_t momentum_count,
                                       std::uint64_t amplitude_count) {
    if (sources.empty()) return fail_integrity("compiled Direct-Arena runtime schema has no sources");
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& s = sources[i];
        // The source id must equal its index, and the value slot must repeat the source's current
        // and range. Later code indexes sources by position and takes the range from the source
        // itself, so the two descriptions may not differ.
        if (s.source_id != i || s.value_slot.current_id != s.current_id ||
            s.value_slot.component_start != s.current_component_start ||
            s.value_slot.component_stop != s.current_component_stop) {
            return fail_integrity(
                fmt::format("compiled Direct-Arena source {} does not preserve canonical current ownership", i));
        }
        // This has to come before the subtraction in the next check: with stop below start the
        // unsigned difference would wrap to a huge value.
        if (s.current_component_stop <= s.current_component_start)
            return fail_integrity(fmt::format("compiled Direct-Arena source {} has an empty or reversed range", i));
        if (s.current_component_stop > current_count ||
            s.current_component_stop - s.current_component_start != s.dimension)
            return fail_integrity(fmt::format("compiled Direct-Arena source {} exceeds canonical current storage", i));
    }
    // Each range is known to be non-empty here, so comparing neighbours proves the whole list
    // ascending and disjoint. The binary search over range ends further down depends on that
    // order.
    for (std::size_t i = 1; i < sources.size(); ++i)
        if (sources[i].current_component_start < sources[i - 1].current_component_stop)
            return fail_integrity("compiled Direct-Arena source component ownership overlaps or is unordered");
    if (current_count == 0 || amplitude_count == 0)
        return fail_integrity("compiled Direct-Arena prototype requires current and amplitude planes");
    // Momentum components are later split into a slot and one of four components by dividing by
    // four, so an incomplete group at the end would have no valid slot.
    if (momentum_count % 4 != 0)
        return fail_integrity("compiled Direct-Arena momentum component count must be a multiple of four");
    // The owned list is non-empty, ascending, unique and below the current
    // count by the checks above.
    for (const auto& stage : stages) {
        for (const auto& slot : stage.output_slots) {
            if (slot.output_stop < slot.output_start)
                return fail_integrity("compiled Direct-Arena output slot range underflows");
            // The canonical range and the output range must have equal length, since the slot maps
            // outputs to components one to one. Both orderings are tested before the lengths are
            // subtracted, which keeps the unsigned differences from wrapping.
            if (slot.component_stop < slot.component_start || slot.component_stop > current_count ||
                slot.component_stop - slot.component_start != slot.output_stop - slot.output_start) {
                return fail_integrity(fmt::format(
                    "compiled Direct-Arena stage {} has an invalid canonical output range", stage.evaluator_label));
            }
            // The first source range ending after the slot's start holds the
            // lowest owned component the slot could write.
            const auto owner =
                std::upper_bound(sources.begin(), sources.end(), slot.component_start,
                                 [](std::uint64_t c, const generic_plan::GenericSourceRecordManifest& s) {
                                     return c < s.current_component_stop;
                                 });
            // With sources [0,4) and [4,8), a slot writing [6,10) finds the second source, the
            // first whose end lies above 6. Its start 4 is below 10, so the slot is refused and
            // component max(4,6) = 6 is named. A slot [8,12) finds no source and passes.
            if (owner != sources.end() && owner->current_component_start < slot.component_stop) {
                return fail_integrity(fmt::format("compiled Direct-Arena stage {} writes canonical source component {}",
                                                  stage.evaluator_label,
                                                  std::max(owner->current_component_start, slot.component_start)));
            }
        }
    }
    return {};
}

// Identifies one plane a leaf can write. For amplitudes the component is the canonical one; for
// currents it is the physical plane number, so two canonical components packed into the same plane
// compare equal. The defaulted ordering is what lets the key live in a std::set.
struct PlaneKey {
    bool amplitude = false;
    bool imaginary = false;
    std::uint64_t component = 0;
    auto operator<=>(const PlaneKey&) const = default;
};

// What a leaf reads and writes, resolved against the arena: each input by
// its binding, each output to its real and imaginary plane, with the plane
// each address is (the JIT loader proves its tables on them). A native leaf
// also has an output plane that another output or an input of the same leaf
// names refused before anything runs (the kernels receive raw plane
// addresses); a JIT leaf's tables are proven by the plane-application
// loader.
struct LeafPlanes {
    // The kind of an input is read from which pointers are set. A non-null scalar means a model
    // parameter, a null imaginary pointer without a scalar means a momentum, and both plane
    // pointers set means a value. Both binding functions branch on this, so a new kind must keep
    // the three cases distinct.
    struct Input {
        const evaluator::CompiledPlaneInputBindingManifest* binding = nullptr;
        const double* real = nullptr;       // value and momentum inputs
        const double* imaginary = nullptr;  // value inputs
        const double* scalar = nullptr;     // model parameters
        std::uint32_t plane = kNoPhysicalPlane;  // a value input's physical plane
        std::uint64_t index = 0;                 // a momentum component or a model parameter
    };
    std::vector<Input> inputs;
    // Holds row addresses, the real one followed by the imaginary one, so output i sits at entries
    // 2i and 2i + 1.
    std::vector<double*> outputs;     // re, im per output
    std::vector<PlaneKey> output_keys;  // parallel to `outputs`
};

constexpr std::string_view kNativeLeafKind = "native compiled DirectApplication";

// Requires the planes to be allocated and the physical plane assignment to be in place, because it
// computes addresses inside those buffers. The kind argument changes the wording of errors and
// nothing else.
Result<LeafPlanes> resolve_leaf_planes(CompiledDirectArena& a, const CompiledPlaneArenaStageManifest& p,
                                       const evaluator::EvaluatorLeafLayout& layout, std::string_view kind) {
    LeafPlanes planes;
    const std::uint64_t v = a.value_components, m = a.momentum_components, am = a.amplitude_components;
    // Only current planes are recorded as read. Outputs go to current or amplitude rows, so the
    // momentum rows, the parameters and the zero plane cannot coincide with one.
    std::set<PlaneKey> read;
    // The map gives, for each leaf input in order, the index of a stage binding. The order of
    // planes.inputs follows it, and the kernels rely on that order.
    for (std::uint64_t index : layout.input_map) {
        if (index >= p.input_bindings.size())
            return fail_integrity("compiled Direct-Arena leaf references an absent stage input");
        const auto& binding = p.input_bindings[index];
        const std::uint64_t g = binding.global_component;
        LeafPlanes::Input in{&binding};
        if (binding.kind == "value") {
            if (g >= v || g >= a.physical_plane.size())
                return fail_integrity("compiled Direct-Arena value input is outside current planes");
            const std::uint32_t plane = a.physical_plane[g];
            in.plane = plane;
            if (plane == kNoPhysicalPlane) {
                // Nothing produces a zero component: it reads as zero.
                in.real = in.imaginary = a.zero_plane.data();
            } else {
                // Rows are pitch values apart: plane 3 at pitch 128 starts at offset 384. The
                // plane number is widened first so the product is formed in 64 bits.
                in.real = a.current_real.data() + std::uint64_t{plane} * a.pitch;
                in.imaginary = a.current_imaginary.data() + std::uint64_t{plane} * a.pitch;
                read.insert({false, false, plane});
                read.insert({false, true, plane});
            }
        } else if (binding.kind == "momentum") {
            // Global components run through the values first, then the momenta, then the model
            // parameters. With 10 values and 8 momentum components, component 13 is momentum
            // component 3 and component 20 is parameter 2.
            if (g < v || g - v >= m)
                return fail_integrity("compiled Direct-Arena momentum input is outside momentum planes");
            in.real = a.momentum.data() + (g - v) * a.pitch;
            in.index = g - v;
        } else {
            // The subtraction may wrap when the component lies below the parameter block. The next
            // test compares the component with the block's start before k is put to use, so a
            // wrapped value cannot select a parameter.
            const std::uint64_t k = g - v - m;
            if (g < v + m || k >= a.inputs.model_parameter_values.size())
                return fail_integrity(fmt::format("{} parameter binding {} is out of bounds",
                                                  kind == kNativeLeafKind ? "native compiled" : "compiled", index));
            // The binding names its parameter twice; the reference road reads
            // it by global component, so the two must agree.
            if (binding.source_id != k)
                return fail_integrity(
                    fmt::format("{} parameter binding {} names model parameter {}, not the parameter {} of its "
                                "global component",
                                kind, index, binding.source_id, k));
            in.scalar = a.inputs.model_parameter_values.data() + k;
            in.index = k;
        }
        planes.inputs.push_back(in);
    }
    std::set<PlaneKey> written;
    for (std::uint64_t o = layout.output_start; o < layout.output_end; ++o) {
        const std::uint64_t k = o - layout.output_start;
        if (o >= p.output_bindings.size()) return fail_internal("compiled leaf output lies outside its stage bindings");
        const auto& binding = p.output_bindings[o];
        // Any arena name other than "amplitude" is treated as current storage and must then have a
        // physical plane.
        const bool amplitude = binding.arena == "amplitude";
        if (binding.component >= (amplitude ? am : v))
            return fail_integrity(fmt::format("{} output binding {} is outside its arena", kind, k));
        std::uint64_t row = binding.component;
        if (!amplitude) {
            // An output has to land on a real plane. Falling back to the zero plane, as an input
            // does, would let a leaf overwrite the row that other leaves read as zero.
            if (row >= a.physical_plane.size() || a.physical_plane[row] == kNoPhysicalPlane)
                return fail_integrity(fmt::format("{} current binding {} has no physical mapping",
                                                  kind == kNativeLeafKind ? "native compiled" : "compiled", k));
            row = a.physical_plane[row];
        }
        // Real comes before imaginary here, and the two addresses pushed below follow the same
        // order, which keeps output_keys and outputs parallel.
        for (bool imaginary : {false, true}) {
            const PlaneKey key{amplitude, imaginary, row};
            planes.output_keys.push_back(key);
            // Physical planes: liveness shares them between components.
            const std::string_view leaf = kind == kNativeLeafKind ? "native compiled" : "compiled P-kernel";
            if (!written.insert(key).second)
                return fail_integrity(fmt::format("{} mapped output binding {} aliases an earlier output", leaf, k));
            // The check covers currents in practice, since amplitude keys never enter the read
            // set. It catches an output whose physical plane also holds one of the leaf's inputs,
            // even when the canonical components differ.
            if (read.contains(key))
                return fail_integrity(fmt::format("{} mapped output binding {} aliases an input plane", leaf, k));
        }
        double* re = amplitude ? a.amplitude_real.data() : a.current_real.data();
        double* im = amplitude ? a.amplitude_imaginary.data() : a.current_imaginary.data();
        planes.outputs.push_back(re + row * a.pitch);
        planes.outputs.push_back(im + row * a.pitch);
    }
    if (planes.outputs.empty()) return fail_integrity(fmt::format("{} must expose an output", kind));
    return planes;
}

constexpr std::string_view kNativeLeaf = kNativeLeafKind;
constexpr std::string_view kTarnexLeaf = "compiled TarnEx plane application";

// Checks the descriptor, the function name and the evaluator state before it opens the library,
// then asks the library's own metadata function about its shape before it accepts the entry point.
// The resulting binding holds plain address lists, in the order of the leaf's inputs and outputs.
Result<CompiledDirectLeafBinding> bind_native_leaf(CompiledDirectArena& a, const CompiledPlaneArenaStageManifest& p,
                                                   const evaluator::EvaluatorLeafLayout& layout,
                                                   const CompiledComplex& leaf,
                                                   const evaluator::NativeLibraryLoader& libraries,
                                                   const evaluator::ApplicationPayloadLoader& payloads) {
    if (!leaf.native_direct_application)
        return fail_compatibility(
            "compiled native Direct-Arena leaf has no plane-native DirectApplication; regenerate the artifact");
    const auto& app = *leaf.native_direct_application;
    // The name forms the two exported symbols looked up below.
    if (leaf.function_name.empty())
        return fail_invalid_argument("native compiled DirectApplication function name must not be empty");
    if (!is_portable_c_identifier(leaf.function_name))
        return fail_invalid_argument(fmt::format(
            "native compiled DirectApplication function name {} is not a portable C identifier", leaf.function_name));
    CORVESTA_TRY(check_evaluator_state(leaf, payloads));
    const LeafPlanes planes = CORVESTA_TRY(resolve_leaf_planes(a, p, layout, kNativeLeaf));
    CompiledDirectLeafBinding b;
    b.function_name = leaf.function_name;
    // A native kernel takes a real-valued input as its real plane alone and
    // a model parameter as a scalar.
    for (const LeafPlanes::Input& in : planes.inputs) {
        // Parameters keep their own order in a separate list, so a position in input_planes is not
        // the position of the leaf's input.
        if (in.scalar != nullptr) {
            b.scalar_inputs.push_back(in.scalar);
            continue;
        }
        // A value adds its real and imaginary rows and a momentum adds one row. Inputs value,
        // momentum, parameter therefore give three planes and one scalar.
        b.input_planes.push_back(in.real);
        if (in.imaginary != nullptr) b.input_planes.push_back(in.imaginary);
    }
    b.output_planes = planes.outputs;
    const auto counts = CORVESTA_TRY(evaluator::check_native_compiled_direct_counts(
        b.input_planes.size(), b.scalar_inputs.size(), b.output_planes.size()));
    // The entry address resolved below is valid only while this library stays loaded, so the
    // handle is kept in the same binding as the pointer.
    b.library = CORVESTA_TRY(libraries(leaf.library_path));
    // For a function named f the library must export f_direct_application_v1 and
    // f_direct_application_v1_metadata.
    const std::string entry_name = leaf.function_name + "_direct_application_v1";
    void* metadata_symbol =
        CORVESTA_TRY(evaluator::resolve_native_compiled_direct_symbol(*b.library, entry_name + "_metadata"));
    void* entry_symbol = CORVESTA_TRY(evaluator::resolve_native_compiled_direct_symbol(*b.library, entry_name));
    evaluator::NativeCompiledDirectApplicationMetadata record{};
    // The record starts zeroed and is filled by the library itself. Its counts are then compared
    // with the counts of the tables just built, so a kernel for another shape is refused before it
    // receives an address.
    reinterpret_cast<NativeDirectApplicationMetadataFunction>(metadata_symbol)(&record);
    CORVESTA_TRY(evaluator::check_native_compiled_direct_application_metadata(
        record, counts.input_planes, counts.scalar_inputs, counts.output_planes, b.library->description()));
    // The plane tables are laid out for the lane width the descriptor
    // declares; a library built for another width would read past them.
    if (record.simd_lane_width != app.simd_lane_width)
        return fail_integrity(fmt::format(
            "native compiled DirectApplication {} lane width {} does not match its descriptor's simd_lane_width {}",
            b.library->description(), record.simd_lane_width, app.simd_lane_width));
    b.lane_width = record.simd_lane_width;
    b.entry = reinterpret_cast<NativeDirectApplicationEntry>(entry_symbol);
    return b;
}

// A plane of the JIT leaf tables that no leaf writes: the shared zero
// plane (a momentum's or a model parameter's imaginary part, a zero
// component). The loader compares only value planes with the outputs.
constexpr std::uint16_t kZeroPlaneTag = evaluator::kCompiledPlaneZero;
constexpr std::uint16_t kValuePlaneTag = evaluator::kCompiledPlaneValue;
// Momentum rows have a buffer of their own that no leaf output names, which is why they carry a
// tag different from the value planes.
constexpr std::uint16_t kMomentumPlaneTag = evaluator::kCompiledPlaneMomentum;

// The loader's tables hold 32-bit indices. An index that does not fit is refused, because a plain
// cast would silently name another plane.
Result<std::uint32_t> table_index(std::uint64_t index, std::string_view name) {
    if (!fits_u32(index))
        return fail_integrity(fmt::format("{} {} binds a plane beyond the u32 range", kTarnexLeaf, name));
    return static_cast<std::uint32_t>(index);
}

// The leaf's bindings in the plane-application loader's tables: per complex
// input its real and imaginary plane (a model parameter's real part a
// scalar input), per complex output its two planes.
Result<evaluator::CompiledPlaneApplicationTables> leaf_tables(const LeafPlanes& planes, std::string_view name) {
    // Each complex input contributes exactly two input bindings, real then imaginary, whatever its
    // kind. Binding 2i and 2i + 1 therefore belong to input i, and the plane table built in
    // bind_tarnex_leaf follows the same pairing.
    evaluator::CompiledPlaneApplicationTables t;
    const auto plane_input = [&t](evaluator::CompiledPlaneInput in) {
        // The binding refers to the entry that the next line appends, so the size has to be read
        // before the push. A leading 0 selects the plane list and a leading 1, used below, the
        // scalar list.
        t.input_bindings.push_back({0, static_cast<std::uint32_t>(t.plane_inputs.size())});
        t.plane_inputs.push_back(in);
    };
    const auto zero = [] { return evaluator::CompiledPlaneInput{kZeroPlaneTag, {}, 0, 0}; };
    for (const LeafPlanes::Input& in : planes.inputs) {
        if (in.scalar != nullptr) {
            t.input_bindings.push_back({1, static_cast<std::uint32_t>(t.scalar_inputs.size())});
            t.scalar_inputs.push_back({0, 0, CORVESTA_TRY(table_index(in.index, name))});
            plane_input(zero());  // model parameters are real
        } else if (in.imaginary == nullptr) {
            // The flat momentum component is split into a slot and a component of the four-vector:
            // index 6 becomes slot 1, component 2.
            const std::uint32_t slot = CORVESTA_TRY(table_index(in.index / 4, name));
            plane_input({kMomentumPlaneTag, {}, static_cast<std::uint16_t>(in.index % 4), slot});
            plane_input(zero());  // momenta are real
        } else if (in.plane == kNoPhysicalPlane) {
            // A component that nothing produces has no plane number to put into the table, so both
            // of its parts point at the zero plane.
            plane_input(zero());
            plane_input(zero());
        } else {
            // The triple has the same form as an output binding: arena 0 for currents, then 0 or 1
            // for the real or imaginary part, then the physical plane. An input and an output on
            // the same row thus carry equal triples.
            plane_input({kValuePlaneTag, {0, 0, in.plane}, 0, 0});
            plane_input({kValuePlaneTag, {0, 1, in.plane}, 0, 0});
        }
    }
    // One output binding is written per plane key, so a complex output appears as two entries, and
    // amplitudes are marked by a leading 1.
    for (const PlaneKey& key : planes.output_keys)
        t.output_bindings.push_back({static_cast<std::uint8_t>(key.amplitude ? 1 : 0),
                                     static_cast<std::uint8_t>(key.imaginary ? 1 : 0),
                                     CORVESTA_TRY(table_index(key.component, name))});
    return t;
}

// A JIT leaf: its image read as a declared payload and loaded by the
// compiled plane-application loader, which proves the leaf's tables (ABI,
// counts, bounds, output aliasing) and the image (admission, stored level
// and compression against the descriptor's, shape) before it is kept; its
// plane table one real and one imaginary plane per complex input and
// output, in the loader's order.
Result<CompiledDirectLeafBinding> bind_tarnex_leaf(CompiledDirectArena& a, const CompiledPlaneArenaStageManifest& p,
                                                   const evaluator::EvaluatorLeafLayout& layout,
                                                   const evaluator::TarnexApplication& leaf,
                                                   const evaluator::ApplicationPayloadLoader& payloads) {
    if (!leaf.plane_application)
        return fail_compatibility(
            "compiled TarnEx leaf predates the standard plane application ABI; regenerate the artifact");
    const evaluator::TarnexPlaneApplicationManifest& plane = *leaf.plane_application;
    // The layout and the leaf's own record each state how many inputs and outputs there are. They
    // are compared before the planes are resolved, so the tables are built for the lengths the
    // image was declared with.
    if (layout.input_map.size() != leaf.input_len || layout.output_end - layout.output_start != leaf.output_len)
        return fail_integrity(
            fmt::format("{} {} does not read and write its declared lengths", kTarnexLeaf, plane.application_path));
    const LeafPlanes planes = CORVESTA_TRY(resolve_leaf_planes(a, p, layout, kTarnexLeaf));
    if (!payloads) return fail_integrity(fmt::format("{} {} cannot be read", kTarnexLeaf, plane.application_path));
    const evaluator::ApplicationPayload image = CORVESTA_TRY(payloads(plane.application_path));
    // The tables are built from the resolved planes and then moved into the loader, so they are no
    // longer available afterwards. The addresses for the plane table are taken again from planes.
    evaluator::CompiledPlaneApplicationTables tables = CORVESTA_TRY(leaf_tables(planes, image.description));
    evaluator::CompiledPlaneApplication loaded = CORVESTA_TRY(
        evaluator::load_compiled_plane_application(image.bytes, image.description, plane.application_abi,
                                                   plane.optimization_level, plane.compression, std::move(tables)));
    CompiledDirectLeafBinding b;
    b.function_name = std::move(loaded.name);
    b.plane_application = std::move(loaded.application);
    // The descriptor has one mutable pointer type for inputs and outputs, so the const of an input
    // row is cast away to build it. Each descriptor uses the arena's pitch as its stride.
    const auto plane_of = [&a](const double* base) {
        return eager_runtime::EagerPlaneDescriptor{const_cast<double*>(base), a.pitch};
    };
    double* const zero = a.zero_plane.data();
    for (const LeafPlanes::Input& in : planes.inputs) {
        if (in.scalar != nullptr) {
            // Records the row this parameter will use, the table entry about to be appended, and
            // no last value. Both sizes must be read before the pushes; the empty last value
            // forces the first run to fill the row.
            b.broadcasts.push_back({in.scalar, b.broadcasts.size(), b.plane_table.size(), std::nullopt});
            // The rows do not exist yet at this point, because their number is known only after
            // the loop has seen all the inputs.
            b.plane_table.push_back({nullptr, a.pitch});  // pointed at its row before every run
            b.plane_table.push_back(plane_of(zero));      // model parameters are real
            continue;
        }
        b.plane_table.push_back(plane_of(in.real));
        b.plane_table.push_back(plane_of(in.imaginary != nullptr ? in.imaginary : zero));
    }
    // Outputs follow after all the inputs. With two inputs and one output the table has six
    // entries, and the output's real and imaginary rows are entries 4 and 5.
    for (double* out : planes.outputs) b.plane_table.push_back({out, a.pitch});
    // The loader proved the shape against the same bindings.
    if (b.plane_table.size() != b.plane_application->plane_count())
        return fail_internal(
            fmt::format("{} {} plane table does not match its loaded shape", kTarnexLeaf, b.function_name));
    // One row of pitch values per parameter input of this leaf. A parameter that is bound twice
    // gets two rows, because each binding has its own table entry.
    CORVESTA_TRY(allocate_planes(b.broadcast_rows, b.broadcasts.size(), a.pitch, "broadcast rows"));
    b.lane_width = static_cast<std::uint32_t>(b.plane_application->lane_count());
    return b;
}

// Chooses the binding by the type of the evaluator node. A node of any other type is a
// compatibility error, not an integrity one.
Result<CompiledDirectLeafBinding> bind_leaf(CompiledDirectArena& a, const CompiledPlaneArenaStageManifest& p,
                                            const evaluator::EvaluatorLeafLayout& layout,
                                            const evaluator::NativeLibraryLoader& libraries,
                                            const evaluator::ApplicationPayloadLoader& payloads) {
    if (const auto* leaf = std::get_if<CompiledComplex>(&layout.node->node()))
        return bind_native_leaf(a, p, layout, *leaf, libraries, payloads);
    if (const auto* leaf = std::get_if<evaluator::TarnexApplication>(&layout.node->node()))
        return bind_tarnex_leaf(a, p, layout, *leaf, payloads);
    return fail_compatibility(
        "compiled Direct-Arena leaf is neither a native DirectApplication nor a JIT plane application");
}

// Used for traffic figures, where a pinned maximum is preferable to a wrapped small number. For
// example 2^40 times 2^30 does not fit, so the result is the largest u64, whatever the third
// factor is.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const auto ab = checked_mul<std::uint64_t>(a, b);
    const auto abc = ab ? checked_mul<std::uint64_t>(*ab, c) : std::nullopt;
    return abc.value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

// Returns the bytes written to broadcast rows during this launch, which is zero for a native leaf
// because it receives its parameters as scalar addresses. The pitch must be the one the leaf was
// bound with, since the rows and strides were laid out for it.
Result<std::uint64_t> run_compiled_direct_arena_leaf(CompiledDirectLeafBinding& leaf, std::uint32_t points,
                                                     std::uint32_t pitch) {
    // A missing plane application marks the leaf as native. The two kinds keep their own argument
    // checks so that the messages name the right road.
    if (leaf.plane_application == nullptr) {
        if (points == 0) return fail_invalid_argument("native compiled DirectApplication point count must be positive");
        if (points > pitch)
            return fail_invalid_argument(fmt::format(
                "native compiled DirectApplication point range 0..{} exceeds physical stride {}", points, pitch));
        // The kernel gets the table addresses with their lengths and a point range from 0 up to,
        // but not including, points. A non-zero return is reported as an evaluation error.
        const std::int32_t status =
            leaf.entry(leaf.input_planes.data(), static_cast<std::uint32_t>(leaf.input_planes.size()),
                       leaf.scalar_inputs.data(), static_cast<std::uint32_t>(leaf.scalar_inputs.size()),
                       leaf.output_planes.data(), static_cast<std::uint32_t>(leaf.output_planes.size()), 0, points);
        if (status != 0)
            return fail_evaluation(
                fmt::format("native compiled DirectApplication {} returned status {}", leaf.function_name, status));
        return std::uint64_t{0};
    }
    if (points == 0) return fail_invalid_argument("compiled Direct-Arena point count must be positive");
    if (points > pitch)
        return fail_invalid_argument(
            fmt::format("compiled Direct-Arena point range 0..{} exceeds physical stride {}", points, pitch));
    std::uint64_t bytes = 0;
    for (CompiledDirectBroadcast& cast : leaf.broadcasts) {
        double* row = leaf.broadcast_rows.data() + cast.row * pitch;
        if (cast.table_index >= leaf.plane_table.size() ||
            row + pitch > leaf.broadcast_rows.data() + leaf.broadcast_rows.size())
            return fail_internal("compiled Direct-Arena broadcast lies outside its leaf's tables");
        // The address is set on each launch, even when the value below is unchanged, because the
        // table entry starts out null.
        leaf.plane_table[cast.table_index].base = row;
        // Bits are compared instead of values. An unchanged NaN then counts as unchanged, while a
        // switch between 0.0 and -0.0 still refills the row.
        const auto bits = std::bit_cast<std::uint64_t>(*cast.value);
        if (cast.last_bits == bits) continue;
        // The whole row is filled and not just the active points. If a short tile came first and a
        // full one later, the unchanged value would skip the fill, and the points beyond the short
        // tile would hold stale data.
        std::fill(row, row + pitch, *cast.value);
        cast.last_bits = bits;
        // At pitch 128 a refilled row counts 8 × 128 = 1024 bytes, and a skipped row counts
        // nothing.
        bytes = saturating_add<std::uint64_t>(bytes, saturating_product(8, pitch, 1));
    }
    if (auto ran = leaf.plane_application->run_planes(leaf.plane_table.data(), points); !ran)
        return fail_evaluation(
            fmt::format("compiled plane application {} failed: {}", leaf.function_name, ran.error().message));
    return bytes;
}

namespace {

// The scheduled leaves in stage order, the amplitude stage last, each call
// counted; then the forbidden counters must still be clean.
Status execute_tile(CompiledDirectArena& a, const CompiledDirectArenaSchedule& schedule, std::uint32_t active) {
    CompiledDirectArenaCounters& k = a.counters;
    // The table has one entry per stage plus a closing end, so two current stages and the
    // amplitude stage give four entries and a count of three here.
    const std::size_t stages = a.stage_starts.size() - 1;  // the amplitude stage included
    const auto run = [&](std::size_t stage, std::uint64_t position) -> Status {
        // Schedules number leaves within their stage. With starts {0, 3, 5, 6}, position 1 of
        // stage 1 is leaf 4, and position 2 would be leaf 5, which belongs to the next stage and
        // is refused below.
        const std::uint64_t index = a.stage_starts[stage] + position;
        if (stage + 1 >= a.stage_starts.size() || index >= a.stage_starts[stage + 1])
            return fail_internal("compiled Direct-Arena schedule names an absent leaf");
        const std::uint64_t bytes = CORVESTA_TRY(run_compiled_direct_arena_leaf(a.leaves[index], active, a.pitch));
        // An overflow of this counter is an error, unlike the launch and point counters below,
        // which stay at their maximum.
        const auto broadcast = checked_add<std::uint64_t>(k.scalar_broadcast_bytes, bytes);
        if (!broadcast) return fail_internal("compiled scalar broadcast traffic counter overflows u64");
        k.scalar_broadcast_bytes = *broadcast;
        k.leaf_launch_count = saturating_add<std::uint64_t>(k.leaf_launch_count, 1);
        k.leaf_call_count = saturating_add<std::uint64_t>(k.leaf_call_count, 1);
        k.point_evaluations = saturating_add<std::uint64_t>(k.point_evaluations, active);
        return {};
    };
    // The loop ends before the last stage, which is the amplitude stage and has its own list.
    // Leaves run in the order the schedule lists them, and later stages read planes that earlier
    // ones have just written.
    for (std::size_t s = 0; s + 1 < stages && s < schedule.stage_leaves.size(); ++s)
        for (std::uint64_t l : schedule.stage_leaves[s]) CORVESTA_TRY(run(s, l));
    for (std::uint64_t l : schedule.amplitude_leaves) CORVESTA_TRY(run(stages - 1, l));
    if (std::any_of(k.forbidden.begin(), k.forbidden.end(), [](std::uint64_t c) { return c != 0; }))
        return fail_integrity("Direct-Arena execution recorded forbidden packet/gather/scatter/remap traffic");
    return {};
}

// The canonical components one leaf reads (zero components, which nothing
// produces, excluded) and writes.
Result<CompiledLeafAccess> leaf_access(const CompiledPlaneArenaStageManifest& p,
                                       const evaluator::EvaluatorLeafLayout& layout,
                                       const std::set<std::uint64_t>& produced) {
    // The reads go through a set, so a component bound to several inputs is listed once and the
    // list comes out ascending.
    CompiledLeafAccess access;
    std::set<std::uint64_t> reads;
    // Bindings that point outside the stage's table are passed over here; resolve_leaf_planes
    // refuses them when the leaf is bound.
    for (std::uint64_t index : layout.input_map)
        if (index < p.input_bindings.size() && p.input_bindings[index].kind == "value" &&
            produced.contains(p.input_bindings[index].global_component))
            reads.insert(p.input_bindings[index].global_component);
    access.reads.assign(reads.begin(), reads.end());
    for (std::uint64_t o = layout.output_start; o < layout.output_end && o < p.output_bindings.size(); ++o) {
        const auto& b = p.output_bindings[o];
        (b.arena == "amplitude" ? access.amplitude_writes : access.current_writes).push_back(b.component);
    }
    // The footprint counts each input of the leaf, including repeated and zero components, and so
    // can be larger than the number of distinct reads suggests.
    const auto inputs = static_cast<std::uint64_t>(layout.input_map.size());
    const std::uint64_t outputs =
        layout.output_end >= layout.output_start ? layout.output_end - layout.output_start : 0;
    const auto sum = checked_add<std::uint64_t>(inputs, outputs);
    // The limit is half of the largest signed 64-bit value, so the doubled figure still fits a
    // signed count. A leaf with 3 inputs and 2 outputs gets 2 × 5 = 10.
    if (!sum || *sum > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 2)
        return fail_integrity("compiled Direct-Arena leaf-local footprint overflows");
    access.local_footprint = 2 * *sum;
    // A JIT leaf keeps one broadcast row per model parameter it reads.
    if (std::holds_alternative<evaluator::TarnexApplication>(layout.node->node()))
        for (std::uint64_t index : layout.input_map)
            if (index < p.input_bindings.size() && p.input_bindings[index].kind == "model_parameter")
                ++access.persistent_scalars;
    return access;
}

std::string component_list(const std::vector<std::uint64_t>& c) { return fmt::format("[{}]", fmt::join(c, ", ")); }

}  // namespace

// Compares three descriptions of one leaf: the stage record, the leaf record and the evaluator
// node itself. A backend or ABI generation that is not supported is a compatibility error, while
// descriptions that disagree with each other are an integrity error. The load calls it before
// binding, so no library or image is opened for a mismatched leaf.
Status check_compiled_direct_arena_leaf_identity(const CompiledPlaneArenaStageManifest& stage,
                                                 const evaluator::CompiledPlaneLeafManifest& leaf,
                                                 const evaluator::EvaluatorManifest& node,
                                                 std::string_view stage_label) {
    const auto compatibility = [](std::string_view m) { return fail_compatibility(std::string(m)); };
    if (const auto* jit = std::get_if<evaluator::TarnexApplication>(&node.node())) {
        if (jit->optimization_level > 3)
            return compatibility("compiled-plane-arena-v1 supports compiled JIT optimization levels 0 through 3");
        if (!jit->plane_application)
            return compatibility(
                "compiled TarnEx leaf predates the standard plane application ABI; regenerate the artifact");
        const auto& plane = *jit->plane_application;
        // For a JIT leaf the leaf, the node and the stage must agree on the source ABI, whereas
        // the stage's own application ABI is a different, fixed name. The native case below
        // requires those two stage fields to be equal.
        const bool same = leaf.application_path == plane.application_path &&
                          leaf.source_application_abi == plane.application_abi &&
                          leaf.source_application_abi == stage.source_application_abi &&
                          leaf.source_application_abi == "pyvorantel-tarnex-plane-application-v2" &&
                          stage.application_abi == "pyvorantel-compiled-plane-kernel-v2" &&
                          leaf.optimization_level == jit->optimization_level &&
                          leaf.direct_codegen_optimization_level == jit->optimization_level;
        if (!same) return fail_integrity("compiled TarnEx Direct-Arena leaf identity is inconsistent");
        return {};
    }
    if (const auto* native = std::get_if<CompiledComplex>(&node.node())) {
        if (!native->native_direct_application)
            return compatibility(
                "compiled native Direct-Arena leaf has no plane-native DirectApplication; regenerate the artifact");
        if ((native->runtime_capability != "symbolica.compiled-cpp.complex-f64.v1" &&
             native->runtime_capability != "symbolica.compiled-asm.complex-f64.v1") ||
            native->number_type != "complex")
            return compatibility("compiled native Direct-Arena leaf has an incompatible backend");
        const auto& app = *native->native_direct_application;
        // Native leaves must be recorded at level 3 in both fields, and the application path must
        // be the library path of the DirectApplication.
        const bool same = leaf.optimization_level == 3 && leaf.direct_codegen_optimization_level == 3 &&
                          leaf.application_path == app.library_path &&
                          leaf.source_application_abi == app.application_abi &&
                          leaf.source_application_abi == stage.source_application_abi &&
                          leaf.source_application_abi == stage.application_abi;
        if (!same) return fail_integrity("compiled native Direct-Arena leaf identity is inconsistent");
        return {};
    }
    return fail_compatibility(fmt::format("compiled Direct-Arena stage {} contains an unsupported leaf", stage_label));
}

// Works out how many values each point needs and derives the tile capacity from that. The physical
// figure covers the storage held for a point, while the hot figure covers the largest working set
// of a single step. Sums that overflow are integrity errors, because the counts come from the
// artifact.
Result<CompiledDirectArenaTileShape> derive_compiled_direct_arena_tile_shape(
    const std::vector<std::vector<CompiledLeafAccess>>& stages, const std::vector<CompiledLeafAccess>& amplitude,
    std::uint32_t physical_current_planes, std::uint64_t source_owned_components, std::uint64_t momentum_components,
    std::uint64_t amplitude_components, bool single_point, std::uint64_t reducer_scratch_per_point) {
    CompiledDirectArenaTileShape shape;
    bool any_leaf = !amplitude.empty();
    std::uint64_t widest_leaf = 0;
    // An overflow turns this into an empty optional and stays that way, so one test after the
    // loops covers all the leaves.
    std::optional<std::uint64_t> persistent = 0;
    const auto count = [&](const CompiledLeafAccess& leaf) {
        // Leaves run one after another, so the widest single footprint counts. Persistent scalars
        // are summed instead, because each leaf keeps its rows between launches.
        widest_leaf = std::max(widest_leaf, leaf.local_footprint);
        if (persistent) persistent = checked_add<std::uint64_t>(*persistent, leaf.persistent_scalars);
    };
    for (const auto& stage : stages) {
        any_leaf = any_leaf || !stage.empty();
        for (const CompiledLeafAccess& leaf : stage) count(leaf);
    }
    for (const CompiledLeafAccess& leaf : amplitude) count(leaf);
    if (!persistent) return fail_integrity("compiled Direct-Arena persistent scalar footprint overflows");
    shape.persistent_scalars = *persistent;
    const auto twice = [](std::uint64_t x) { return checked_mul<std::uint64_t>(x, 2); };
    // An empty operand gives an empty result, so a chain of additions needs a single check at its
    // end.
    const auto add = [](std::optional<std::uint64_t> x,
                        std::optional<std::uint64_t> y) -> std::optional<std::uint64_t> {
        if (!x || !y) return std::nullopt;
        return checked_add<std::uint64_t>(*x, *y);
    };
    // With 8 momentum components, 5 physical planes, 3 amplitudes and 2 persistent scalars, the
    // figure is 8 + 10 + 6 + 2 + 1 = 27. Real and imaginary parts are counted separately, and
    // currents by physical plane, not by canonical component.
    std::optional<std::uint64_t> physical = add(momentum_components, twice(physical_current_planes));
    physical = amplitude_components > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::nullopt
                   : add(physical, twice(amplitude_components));
    physical = add(add(physical, shape.persistent_scalars), 1);
    if (!physical) return fail_integrity("compiled Direct-Arena physical per-point shape overflows");
    shape.physical_scalars_per_point = *physical;
    // The source step counts canonical source components instead of physical planes: 8 momentum
    // components and 6 owned ones give 8 + 12 + 1 = 21.
    const std::optional<std::uint64_t> source = add(add(momentum_components, twice(source_owned_components)), 1);
    if (!source) return fail_integrity("compiled Direct-Arena source working set overflows");
    shape.source_scalars_per_point = *source;
    if (!any_leaf) return fail_integrity("compiled Direct-Arena production schedule has no evaluator leaves");
    // Filling the sources is a step like any leaf, so a plan with small leaves can still have its
    // working set decided by the fill.
    shape.hot_scalars_per_point = std::max(widest_leaf, shape.source_scalars_per_point);
    shape.reduction_scalars_per_point = single_point ? 0 : reducer_scratch_per_point;
    shape.hot_scalars_with_reduction_per_point =
        std::max(shape.hot_scalars_per_point, shape.reduction_scalars_per_point);
    // In this mode one point is requested without byte budgets, and both capacities are the same.
    // The reducer's scratch was already set to zero above, so the hot figure with reduction equals
    // the one without.
    if (single_point) {
        const std::uint32_t one = CORVESTA_TRY(direct_arena::derive_direct_arena_tile_points(
            1, direct_arena::kNoByteBudget, direct_arena::kNoByteBudget, shape.physical_scalars_per_point,
            shape.hot_scalars_with_reduction_per_point));
        shape.tile_capacity = shape.reduction_tile_capacity = one;
        return shape;
    }
    shape.tile_capacity = CORVESTA_TRY(direct_arena::derive_direct_arena_tile_points(
        kCompiledDirectArenaReducerTilePoints, direct_arena::kNoByteBudget, kCompiledDirectArenaCacheBytes,
        shape.physical_scalars_per_point, shape.hot_scalars_per_point));
    // The second capacity differs in taking the reducer's scratch into the hot figure.
    // size_compiled_tiles uses it when the FFT reducer will run on the tiles.
    shape.reduction_tile_capacity = CORVESTA_TRY(direct_arena::derive_direct_arena_tile_points(
        kCompiledDirectArenaReducerTilePoints, direct_arena::kNoByteBudget, kCompiledDirectArenaCacheBytes,
        shape.physical_scalars_per_point, shape.hot_scalars_with_reduction_per_point));
    return shape;
}

namespace {

// The runtime inputs and the component spaces the arena's planes span.
Status lay_out_compiled_inputs(CompiledDirectArena& a, const manifest_records::ExecutionManifest& manifest) {
    // Must run before the leaves are laid out or bound: the component counts set here decide how
    // global components are split into values, momenta and parameters, and the leaf tables take
    // addresses from these inputs.
    a.inputs = CORVESTA_TRY(build_compiled_runtime_inputs(manifest));
    const auto& plan = manifest.runtime_schema;
    a.value_components = plan.value_storage.component_count;
    a.momentum_components = plan.parameter_layout.momentum_parameter_count;
    a.amplitude_components = plan.amplitude_stage.output_count;
    // The current space is the value-storage space, and the working row
    // starts with it: both see the sources at the same components.
    if (a.inputs.momentum_block_offset != a.value_components)
        return fail_integrity("compiled Direct-Arena current space differs from the value storage");
    for (const CompiledSource& s : a.inputs.sources) {
        if (s.end < s.start) return fail_internal("compiled Direct-Arena source range is reversed");
        a.source_components += s.end - s.start;
    }
    // The scratch holds the wave function of one source at one point and is reused for all of
    // them, so the widest source range sets its size.
    std::uint64_t widest = 0;
    for (const CompiledSource& s : a.inputs.sources) widest = std::max(widest, s.end - s.start);
    CORVESTA_TRY(evaluator::resize_buffer(a.source_scratch, widest, "compiled Direct-Arena source scratch"));
    // Leaves keep addresses into the parameter values, so values may change in place between runs
    // but the number of values may not. The input fill compares the vector's size with this count
    // on each tile.
    a.model_parameter_count = a.inputs.model_parameter_values.size();
    return {};
}

// The amplitude reducer over the amplitude stage, checked against the
// replay contracts and the canonical current storage.
Status build_compiled_reducer(CompiledDirectArena& a, const manifest_records::ExecutionManifest& manifest,
                              const engine::LcTopologyReplayContract& lc,
                              std::shared_ptr<const RuntimeColorContraction> fft_payload) {
    const auto& plan = manifest.runtime_schema;
    const auto& artifacts = *manifest.compiled.stage_evaluators;
    // A payload-only contraction without its decoded payload would reduce
    // to zero totals reported as success.
    if (manifest.color_contraction_payload && !fft_payload)
        return fail_integrity("compiled symmetric-group FFT payload lost its runtime reducer");
    // The decoded payload is passed on only when the manifest declares a payload contraction.
    // Without that declaration the reducer gets a null pointer, even if the caller supplied a
    // payload.
    a.reducer = CORVESTA_TRY(
        amplitude::build_amplitude_evaluator(plan.amplitude_stage, artifacts.amplitude_stage,
                                             manifest.color_contraction_payload ? std::move(fft_payload) : nullptr));
    // The contract check reads the finished reducer, so it cannot move above the line that builds
    // it.
    CORVESTA_TRY(check_compiled_replay_contracts(manifest, lc, a.reducer, a.inputs.incoming_legs));
    if (a.reducer.component_count != a.amplitude_components)
        return fail_integrity("compiled Direct-Arena amplitude planes do not match the amplitude reducer");
    CORVESTA_TRY(check_canonical_current_storage(plan.source_fill.sources, artifacts.stages, a.value_components,
                                                 a.momentum_components, a.amplitude_components));
    return {};
}

// The stages in evaluation order (the amplitude stage last), each leaf's
// layout and its access to the current planes, the amplitude stage's apart.
struct CompiledLeafLayouts {
    // These point into the manifest, so the structure must not outlive it; the loader uses it only
    // while the manifest is at hand.
    std::vector<const GenericSerializedStageEvaluatorManifest*> stages;
    std::vector<std::vector<evaluator::EvaluatorLeafLayout>> layouts;
    // Has one entry fewer than layouts, because the amplitude stage's accesses are moved out to
    // the field below.
    std::vector<std::vector<CompiledLeafAccess>> accesses;
    std::vector<CompiledLeafAccess> amplitude_access;
};

// Which current components the sources own and the stages produce, each
// leaf's access, and the physical planes the liveness of the currents
// assigns.
Result<CompiledLeafLayouts> lay_out_compiled_leaves(CompiledDirectArena& a,
                                                    const manifest_records::ExecutionManifest& manifest) {
    const auto& artifacts = *manifest.compiled.stage_evaluators;
    CompiledLeafLayouts out;
    std::vector<const GenericSerializedStageEvaluatorManifest*>& stages = out.stages;
    for (const auto& stage : artifacts.stages) stages.push_back(&stage);
    // The amplitude stage goes last. Stage starts, layouts and the schedules' final list are all
    // built on that position.
    stages.push_back(&artifacts.amplitude_stage);
    std::set<std::uint64_t> owned;
    for (const CompiledSource& s : a.inputs.sources)
        for (std::uint64_t c = s.start; c < s.end; ++c) owned.insert(c);
    a.source_owned_components.assign(owned.begin(), owned.end());
    // Produced: owned by a source or written by a stage; the rest are zero
    // components.
    std::set<std::uint64_t> produced = owned;
    for (const auto& stage : artifacts.stages)
        for (const auto& b : stage.compiled_plane_arena->output_bindings)
            if (b.arena == "current") produced.insert(b.component);
    std::vector<std::vector<evaluator::EvaluatorLeafLayout>>& layouts = out.layouts;
    std::vector<std::vector<CompiledLeafAccess>>& accesses = out.accesses;
    for (const auto* stage : stages) {
        // The start is the number of leaves collected so far, and the push after the loop closes
        // the table. Stages with 2, 3 and 1 leaves give {0, 2, 5, 6}.
        a.stage_starts.push_back(a.access.size());
        layouts.push_back(CORVESTA_TRY(evaluator::build_evaluator_leaf_layout(stage->evaluator)));
        accesses.emplace_back();
        for (const auto& leaf : layouts.back()) {
            accesses.back().push_back(CORVESTA_TRY(leaf_access(*stage->compiled_plane_arena, leaf, produced)));
            // This flat copy follows the order in which the leaves are later bound, so one index
            // addresses both a.access and a.leaves.
            a.access.push_back(accesses.back().back());
        }
    }
    a.stage_starts.push_back(a.access.size());
    // Liveness expects the amplitude reads apart from the stages, since they take the position
    // after the last stage. The emptied entry has to be popped, or it would count as one more
    // stage.
    out.amplitude_access = std::move(accesses.back());
    accesses.pop_back();
    CompiledCurrentLiveness liveness = CORVESTA_TRY(assign_compiled_current_liveness(
        accesses, out.amplitude_access, a.source_owned_components, a.value_components));
    a.physical_plane = std::move(liveness.physical_plane);
    a.physical_plane_count = liveness.physical_plane_count;
    return out;
}

// The tile shape and pitch, and every plane and workspace for a whole tile.
Status size_compiled_tiles(CompiledDirectArena& a, const CompiledLeafLayouts& leaves,
                           std::optional<std::uint32_t> tile_points, bool fft) {
    // Only the symmetric-group FFT diagnostic widens the tiles (its
    // transforms run over the points of a tile as lanes); every other
    // reducer runs in single-point mode. A widened tile holds the reducer's
    // scratch beside the leaves' working set.
    const std::uint64_t reducer_scratch =
        fft ? CORVESTA_TRY(amplitude::amplitude_reduction_footprint(a.reducer, 0, 0, 0)) : 0;
    a.tile_shape = CORVESTA_TRY(derive_compiled_direct_arena_tile_shape(
        leaves.accesses, leaves.amplitude_access, a.physical_plane_count, a.source_owned_components.size(),
        a.momentum_components, a.amplitude_components, !fft, reducer_scratch));
    // A pitch given by the caller wins over both derived capacities. The pitch is fixed from here
    // on: row offsets, leaf strides and broadcast rows all depend on it.
    a.pitch = tile_points.value_or(fft ? a.tile_shape.reduction_tile_capacity : a.tile_shape.tile_capacity);
    // The FFT reducer reads the amplitude planes as whole 64-byte lines; a
    // derived pitch below them is widened (a caller's own pitch is kept,
    // and the reducer refuses it when it is not whole lines).
    if (fft && !tile_points && a.pitch % direct_arena::kPitchMultiple != 0) {
        // Rounds up to the next multiple: with a multiple of 8, a pitch of 21 becomes (21 + 7) / 8
        // × 8 = 24. The addition is checked, because a pitch near the u32 limit would wrap to a
        // tiny tile.
        const auto lines = checked_add<std::uint32_t>(a.pitch, direct_arena::kPitchMultiple - 1);
        if (!lines) return fail_internal("compiled Direct-Arena reduction tile overflows u32");
        a.pitch = *lines / direct_arena::kPitchMultiple * direct_arena::kPitchMultiple;
    }
    // Cold-prepared for a whole tile, so that no tile allocates.
    CORVESTA_TRY(amplitude::prepare_symmetric_group_workspace(a.reducer, a.pitch));
    // Amplitude rows are indexed by canonical component, so there is one per component, written or
    // not.
    CORVESTA_TRY(allocate_planes(a.amplitude_real, a.amplitude_components, a.pitch, "amplitude planes"));
    CORVESTA_TRY(allocate_planes(a.amplitude_imaginary, a.amplitude_components, a.pitch, "amplitude planes"));
    CORVESTA_TRY(allocate_planes(a.momentum, a.momentum_components, a.pitch, "momentum planes"));
    // One row is enough, because leaves read it and no output binding resolves to it. It stands in
    // for unproduced components and for the imaginary parts of real inputs.
    CORVESTA_TRY(allocate_planes(a.zero_plane, 1, a.pitch, "shared zero plane"));
    // Currents are stored per physical plane, so this buffer can be much smaller than one row per
    // canonical component.
    CORVESTA_TRY(allocate_planes(a.current_real, a.physical_plane_count, a.pitch, "current planes"));
    CORVESTA_TRY(allocate_planes(a.current_imaginary, a.physical_plane_count, a.pitch, "current planes"));
    return {};
}

// Each leaf bound to its library and payloads, in the access order.
Status bind_compiled_leaves(CompiledDirectArena& a, const CompiledLeafLayouts& leaves,
                            const evaluator::NativeLibraryLoader& libraries,
                            const evaluator::ApplicationPayloadLoader& payloads) {
    // Stages and leaves are visited in the same order as in lay_out_compiled_leaves, which is what
    // makes the comparison with a.access below refer to the same leaf.
    for (std::size_t k = 0; k < leaves.stages.size(); ++k)
        for (std::size_t j = 0; j < leaves.layouts[k].size(); ++j) {
            const CompiledPlaneArenaStageManifest& plane = *leaves.stages[k]->compiled_plane_arena;
            if (j >= plane.leaves.size()) return fail_integrity("compiled plane-arena leaf bindings are incomplete");
            CORVESTA_TRY(check_compiled_direct_arena_leaf_identity(plane, plane.leaves[j], *leaves.layouts[k][j].node,
                                                                   leaves.stages[k]->evaluator_label));
            // From here on the leaf holds addresses inside the arena's buffers, so resizing one of
            // them afterwards would leave the binding pointing at freed memory.
            a.leaves.push_back(CORVESTA_TRY(bind_leaf(a, plane, leaves.layouts[k][j], libraries, payloads)));
            // The shape counted the broadcast rows before the leaf was bound.
            if (a.leaves.back().broadcasts.size() != a.access[a.leaves.size() - 1].persistent_scalars)
                return fail_internal(
                    "compiled Direct-Arena leaf keeps other persistent scalars than its shape counted");
        }
    return {};
}

// The default schedule and one cold-bound schedule a colour selection.
Status build_compiled_schedules(CompiledDirectArena& a, std::size_t stage_count) {
    // The default schedule runs every leaf; it is proven like any other.
    std::vector<std::vector<std::uint64_t>> every(stage_count - 1);
    // Leaves are numbered from zero within each stage, as the schedule builder and execute_tile
    // expect. The amplitude stage is left out here and gets its own list below.
    for (std::size_t k = 0; k + 1 < stage_count; ++k)
        for (std::uint64_t l = 0; l < a.stage_starts[k + 1] - a.stage_starts[k]; ++l) every[k].push_back(l);
    std::vector<std::uint64_t> roots;
    for (std::uint64_t l = 0; l < a.stage_starts.back() - a.stage_starts[stage_count - 1]; ++l) roots.push_back(l);
    // Needs all the leaves bound, because the builder first checks that the stage table ends at
    // the number of leaves.
    a.schedule = CORVESTA_TRY(build_compiled_amplitude_schedule(a, every, roots));
    // All sector schedules are built and checked at load time, so choosing a single sector later
    // is a lookup.
    if (a.color_selectors)
        for (const auto& [sector, selection] : *a.color_selectors)
            a.cold_bound_schedules.emplace(sector, CORVESTA_TRY(build_compiled_amplitude_schedule(
                                                       a, selection->stage_chunks, selection->amplitude_chunks)));
    return {};
}

}  // namespace

// Runs the load steps in the order they depend on each other and stops at the first error, so a
// caller never receives a partly built arena. The steps that need the stage evaluators come after
// load_compiled_plane_arena has confirmed that they are present.
Result<CompiledDirectArena> load_compiled_direct_arena(const manifest_records::ExecutionManifest& manifest,
                                                       const evaluator::NativeLibraryLoader& libraries,
                                                       const evaluator::ApplicationPayloadLoader& payloads,
                                                       std::optional<std::uint32_t> tile_points,
                                                       std::shared_ptr<const RuntimeColorContraction> fft_payload) {
    CORVESTA_TRY(validation::validate_generic_dag_execution(manifest));
    if (!CORVESTA_TRY(load_compiled_plane_arena(manifest)))
        return fail_artifact(fmt::format(
            "generic DAG schema-v3 artifact for {} loaded successfully, but it has no serialized generic stage evaluators",
            manifest.process));
    CORVESTA_TRY(refuse_unbuilt_routes(manifest));
    const engine::LcTopologyReplayContract lc = CORVESTA_TRY(engine::read_lc_topology_replay_contract(
        manifest.compiled.lc_topology_replay ? &*manifest.compiled.lc_topology_replay : nullptr));
    auto selectors = CORVESTA_TRY(load_compiled_color_selectors(*manifest.compiled.stage_evaluators,
                                                                manifest.runtime_schema, lc.materialized_sectors));
    // A zero tile is refused before any buffer is sized, since a pitch of zero would leave rows
    // without points and the tile loop without progress.
    if (tile_points && *tile_points == 0)
        return fail_invalid_argument("compiled Direct-Arena tile must hold at least one point");
    CompiledDirectArena a;
    a.color_selectors = std::move(selectors);
    CORVESTA_TRY(lay_out_compiled_inputs(a, manifest));
    CORVESTA_TRY(build_compiled_reducer(a, manifest, lc, std::move(fft_payload)));
    // Whether the FFT runs is read from the reducer, so the reducer has to exist before the tiles
    // are sized.
    const bool fft = a.reducer.contraction && a.reducer.contraction->fft_diagnostic;
    const CompiledLeafLayouts leaves = CORVESTA_TRY(lay_out_compiled_leaves(a, manifest));
    CORVESTA_TRY(size_compiled_tiles(a, leaves, tile_points, fft));
    CORVESTA_TRY(bind_compiled_leaves(a, leaves, libraries, payloads));
    CORVESTA_TRY(build_compiled_schedules(a, leaves.stages.size()));
    return a;
}

// Proves that the listed leaves can run in stage order with their inputs present, and records
// which amplitude components they leave untouched. Both leaf lists use stage-relative numbers, and
// the caller's lists are copied unchanged into the result. It serves the default schedule, the
// sector schedules and the selections built at run time.
Result<CompiledDirectArenaSchedule> build_compiled_amplitude_schedule(
    const CompiledDirectArena& a, const std::vector<std::vector<std::uint64_t>>& stage_leaves,
    const std::vector<std::uint64_t>& amplitude_leaves) {
    if (a.stage_starts.empty() || a.stage_starts.back() != a.leaves.size() || a.access.size() != a.leaves.size())
        return fail_internal("compiled Direct-Arena stage tables are inconsistent");
    // The table holds the current stages, the amplitude stage and a closing end. Four entries
    // therefore mean two current stages.
    const std::size_t stages = a.stage_starts.size() - 2;
    if (stage_leaves.size() != stages)
        return fail_integrity("compiled Direct-Arena schedule has the wrong stage count");
    // The component sets below are sorted vectors, not trees: the selected
    // sector schedules build a schedule for every selection a caller makes,
    // and the trees' node allocations and walks were most of that time.
    const auto holds = [](const std::vector<std::uint64_t>& sorted, std::uint64_t c) {
        return std::binary_search(sorted.begin(), sorted.end(), c);
    };
    // Collects the writes of all the leaves, not just the scheduled ones, so the single-producer
    // rule holds for the arena as a whole.
    std::vector<std::uint64_t> produced;
    for (std::size_t s = 0; s < stages; ++s)
        for (std::uint64_t l = a.stage_starts[s]; l < a.stage_starts[s + 1]; ++l)
            produced.insert(produced.end(), a.access[l].current_writes.begin(), a.access[l].current_writes.end());
    std::sort(produced.begin(), produced.end());
    // Sorting finds a duplicate cheaply but loses who wrote it. The slower walk runs only after a
    // duplicate is known to exist, to name the leaf in the message.
    if (std::adjacent_find(produced.begin(), produced.end()) != produced.end()) {
        // A component written twice is named at its second writer in leaf order.
        std::set<std::uint64_t> seen;
        for (std::size_t s = 0; s < stages; ++s)
            for (std::uint64_t l = a.stage_starts[s]; l < a.stage_starts[s + 1]; ++l)
                for (std::uint64_t c : a.access[l].current_writes)
                    if (!seen.insert(c).second)
                        return fail_integrity(fmt::format(
                            "compiled Direct-Arena stage {} leaf {} duplicates producer for current component {}", s,
                            l - a.stage_starts[s], c));
    }
    const auto& owned = a.source_owned_components;
    // Owned components must be strictly ascending, inside the value storage and written by no
    // leaf. The first condition is needed by the binary searches, and the last one keeps a leaf
    // from overwriting a source.
    for (std::size_t k = 0; k < owned.size(); ++k)
        if ((k > 0 && owned[k - 1] >= owned[k]) || owned[k] >= a.value_components || holds(produced, owned[k]))
            return fail_integrity("compiled Direct-Arena source ownership aliases or exceeds produced current storage");
    // Strictly ascending also means unique. For a count of 6, {0, 2, 5} passes, {2, 2} and {5, 6}
    // fail, and an empty list is accepted.
    const auto ascending = [](const std::vector<std::uint64_t>& list, std::uint64_t count) {
        for (std::size_t k = 0; k < list.size(); ++k)
            if (list[k] >= count || (k > 0 && list[k - 1] >= list[k])) return false;
        return true;
    };
    // Ascending and unique: the owned components by the check above, and
    // each stage adds components that no other leaf writes and no source owns.
    std::vector<std::uint64_t> available(owned.begin(), owned.end());
    CompiledDirectArenaSchedule out;
    for (std::size_t s = 0; s < stages; ++s) {
        const std::uint64_t first = a.stage_starts[s], count = a.stage_starts[s + 1] - first;
        if (!ascending(stage_leaves[s], count))
            return fail_integrity(
                fmt::format("compiled Direct-Arena stage {} schedule is not sorted, unique, and in bounds", s));
        // Outputs of the stage are gathered here and become available after all its leaves were
        // checked. A leaf that needs the output of another leaf in the same stage is thus reported
        // as missing a prerequisite.
        std::vector<std::uint64_t> fresh;
        for (std::uint64_t l : stage_leaves[s]) {
            std::vector<std::uint64_t> missing;
            for (std::uint64_t c : a.access[first + l].reads)
                if (!holds(available, c)) missing.push_back(c);
            if (!missing.empty())
                return fail_integrity(
                    fmt::format("compiled Direct-Arena stage {} leaf {} is missing prerequisite current components {}",
                                s, l, component_list(missing)));
            fresh.insert(fresh.end(), a.access[first + l].current_writes.begin(),
                         a.access[first + l].current_writes.end());
        }
        std::sort(fresh.begin(), fresh.end());
        // The old length is taken before the insertion as an offset, since growing the vector can
        // invalidate iterators. Merging {0, 1, 4} with the fresh {2, 3} gives {0, 1, 2, 3, 4}
        // without sorting the whole list again.
        const auto before = static_cast<std::ptrdiff_t>(available.size());
        available.insert(available.end(), fresh.begin(), fresh.end());
        std::inplace_merge(available.begin(), available.begin() + before, available.end());
        out.stage_leaves.push_back(stage_leaves[s]);
    }
    // The amplitude leaves may read whatever the sources and all the scheduled stages made
    // available. Their own outputs are amplitudes and do not extend that list.
    const std::uint64_t first = a.stage_starts[stages], count = a.stage_starts[stages + 1] - first;
    if (!ascending(amplitude_leaves, count))
        return fail_integrity("compiled Direct-Arena amplitude schedule is not sorted, unique, and in bounds");
    std::vector<std::uint64_t> written;
    for (std::uint64_t l : amplitude_leaves) {
        std::vector<std::uint64_t> missing;
        for (std::uint64_t c : a.access[first + l].reads)
            if (!holds(available, c)) missing.push_back(c);
        if (!missing.empty())
            return fail_integrity(
                fmt::format("compiled Direct-Arena amplitude leaf {} is missing prerequisite current components {}", l,
                            component_list(missing)));
        written.insert(written.end(), a.access[first + l].amplitude_writes.begin(),
                       a.access[first + l].amplitude_writes.end());
    }
    std::sort(written.begin(), written.end());
    // Several leaves may name the same component, and each is listed once. The walk below needs
    // the list ascending and free of repeats.
    written.erase(std::unique(written.begin(), written.end()), written.end());
    // The list is sorted, so checking its last entry bounds all of them.
    if (!written.empty() && written.back() >= a.amplitude_components)
        return fail_integrity("compiled Direct-Arena amplitude schedule exceeds canonical output planes");
    out.amplitude_leaves = amplitude_leaves;
    out.written_amplitude_components = written;
    // Walks both lists together to form the complement. With 5 amplitude components and {1, 3}
    // written, the cleared list is {0, 2, 4}; the tile loop zeroes those rows before each launch.
    std::size_t next = 0;
    for (std::uint64_t c = 0; c < a.amplitude_components; ++c) {
        if (next < written.size() && written[next] == c) {
            ++next;
            continue;
        }
        out.cleared_amplitude_components.push_back(c);
    }
    return out;
}

// Returns null on a miss. A hit is moved to the front of the recency list, so even a lookup
// changes the cache.
std::shared_ptr<const CompiledDirectArenaSchedule> SelectedSectorScheduleCache::find(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    // Splicing relinks the node without copying it, so the iterator stored in the index stays
    // valid.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
}

void SelectedSectorScheduleCache::insert(Key key, std::shared_ptr<const CompiledDirectArenaSchedule> schedule) {
    // A key that is already present gets its new schedule and becomes the most recent entry. Its
    // node is kept, so the index needs no update.
    if (const auto found = index_.find(key); found != index_.end()) {
        found->second->second = std::move(schedule);
        order_.splice(order_.begin(), order_, found->second);
        return;
    }
    // The list takes a copy of the key before the next line moves the original into the index.
    // Swapping the two lines would store a moved-from key in the list.
    order_.emplace_front(key, std::move(schedule));
    index_.emplace(std::move(key), order_.begin());
    while (index_.size() > capacity_) {
        // The index entry must go first, because its key is read from the list node that the next
        // line destroys. A schedule already handed out lives on through its shared pointer.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}

// Both inputs must be ascending. The smaller head is skipped until the two match, so {1, 3, 5} and
// {3, 4, 5} give {3, 5} in one pass, and an empty input gives an empty result.
std::vector<std::uint64_t> intersect_sorted_u64(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    std::vector<std::uint64_t> out;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) {
            out.push_back(a[i]);
            ++i;
            ++j;
        } else if (a[i] < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

// Narrows a helicity domain's schedule to the leaves that at least one selected sector uses, and
// keeps the result in the arena's cache. No selection gives a null pointer as a success, while an
// empty selection is an error.
Result<std::shared_ptr<const CompiledDirectArenaSchedule>> prepare_compiled_direct_arena_sector_schedule(
    CompiledDirectArena& a, const std::map<std::uint64_t, CompiledDirectArenaSchedule>& helicity_schedules,
    const std::map<std::uint64_t, CompiledDirectArenaSchedule>& color_schedules, std::uint64_t domain,
    const std::optional<std::vector<std::uint64_t>>& selection) {
    if (!selection) return std::shared_ptr<const CompiledDirectArenaSchedule>();
    if (selection->empty())
        return fail_invalid_argument("compiled Direct-Arena materialized-sector selection cannot be empty");
    const auto d = helicity_schedules.find(domain);
    if (d == helicity_schedules.end())
        return fail_integrity(
            fmt::format("compiled Direct-Arena has no cold-bound helicity schedule for selector domain {}", domain));
    // The key takes the selection as the caller passed it; repeats and order are removed only
    // below, when the sectors are collected.
    SelectedSectorScheduleCache::Key key{domain, *selection};
    if (auto cached = a.selected_sector_schedules.find(key)) return cached;
    std::vector<const CompiledDirectArenaSchedule*> sectors;
    for (std::uint64_t sector : std::set<std::uint64_t>(selection->begin(), selection->end()))
        sectors.push_back(CORVESTA_TRY(compiled_color_schedule(color_schedules, sector)));
    const CompiledDirectArenaSchedule& D = d->second;
    for (const auto* s : sectors)
        if (s->stage_leaves.size() != D.stage_leaves.size())
            return fail_integrity("compiled Direct-Arena selector schedules have different stage counts");
    // Filters the base list instead of walking the set of used leaves, so the result stays within
    // the helicity schedule and keeps its ascending order, which the builder requires.
    const auto keep = [](const std::vector<std::uint64_t>& base, const std::set<std::uint64_t>& used) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t l : base)
            if (used.contains(l)) out.push_back(l);
        return out;
    };
    std::vector<std::vector<std::uint64_t>> stage_lists;
    // With domain leaves {0, 1, 3} and two sectors using {0, 2} and {3}, the union is {0, 2, 3}
    // and leaves {0, 3} remain.
    for (std::size_t k = 0; k < D.stage_leaves.size(); ++k) {
        std::set<std::uint64_t> used;
        for (const auto* s : sectors) used.insert(s->stage_leaves[k].begin(), s->stage_leaves[k].end());
        stage_lists.push_back(keep(D.stage_leaves[k], used));
    }
    std::set<std::uint64_t> used;
    for (const auto* s : sectors) used.insert(s->amplitude_leaves.begin(), s->amplitude_leaves.end());
    // The builder checks the prerequisites again for the narrowed lists and works out which
    // amplitude rows they leave unwritten. Reusing the domain's cleared list would miss the rows
    // of the dropped leaves.
    auto schedule = std::make_shared<const CompiledDirectArenaSchedule>(
        CORVESTA_TRY(build_compiled_amplitude_schedule(a, stage_lists, keep(D.amplitude_leaves, used))));
    a.selected_sector_schedules.insert(std::move(key), schedule);
    return std::shared_ptr<const CompiledDirectArenaSchedule>(schedule);
}

// Returns a pointer into the arena, so it is valid only as long as the arena stays in place. No
// selection means the default schedule.
Result<const CompiledDirectArenaSchedule*> select_direct_arena_colors(
    const CompiledDirectArena& a, const std::optional<std::set<std::int64_t>>& sectors) {
    if (!sectors) return &a.schedule;
    if (sectors->empty()) return fail_invalid_argument("compiled Direct-Arena color selection cannot be empty");
    for (std::int64_t s : *sectors)
        if (!a.cold_bound_schedules.contains(s))
            return fail_integrity(
                fmt::format("compiled Direct-Arena has no cold-bound schedule for materialized sector {}", s));
    // Several sectors together run the default schedule with all its leaves. The sectors are still
    // checked first, so an unknown one is an error even though its schedule would not be used.
    if (sectors->size() > 1) return &a.schedule;
    return &a.cold_bound_schedules.at(*sectors->begin());
}

// Writes the n points starting at first into rows 0 to n - 1 of the source and momentum planes. It
// must run before the leaves of each tile, since later stages may have reused the physical planes
// that held the sources. Points beyond n keep their old contents.
Status fill_compiled_direct_arena_input_tile(CompiledDirectArena& a, const engine::MomentumBatch& batch,
                                             std::uint64_t first, std::uint64_t n,
                                             const std::vector<CompiledWeightedSourceState>* states) {
    if (n == 0 || n > a.pitch)
        return fail_invalid_argument(
            fmt::format("compiled Direct-Arena input tile has {} points, expected 1..={}", n, a.pitch));
    if (batch.leg_count() != a.inputs.external_leg_count)
        return fail_invalid_argument(fmt::format("compiled Direct-Arena input has {} external legs, expected {}",
                                                 batch.leg_count(), a.inputs.external_leg_count));
    const std::vector<CompiledSource>& sources = a.inputs.sources;
    // States are matched to sources by position, so the two lists need equal length. A null
    // pointer means that each source uses its own descriptor with weight one.
    if (states != nullptr && states->size() != sources.size())
        return fail_invalid_argument(
            fmt::format("compiled Direct-Arena source-state count {} does not match source count {}", states->size(),
                        sources.size()));
    if (a.inputs.model_parameter_values.size() != a.model_parameter_count)
        return fail_integrity(fmt::format("compiled Direct-Arena model-scalar count {} does not match {}",
                                          a.inputs.model_parameter_values.size(), a.model_parameter_count));
    // Written as a subtraction after the first comparison, because first + n could wrap around and
    // pass a plain bound check.
    if (first > batch.point_count() || n > batch.point_count() - first)
        return fail_internal("compiled Direct-Arena input tile lies outside its batch");
    const std::uint64_t pitch = a.pitch;
    const auto row_of = [&a](std::uint64_t c) -> Result<std::uint64_t> {
        if (c >= a.physical_plane.size() || a.physical_plane[c] == kNoPhysicalPlane)
            return fail_internal("compiled Direct-Arena source component has no physical plane");
        return std::uint64_t{a.physical_plane[c]} * a.pitch;
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const CompiledSource& s = sources[i];
        if (s.end < s.start) return fail_integrity("compiled Direct-Arena source component range underflows");
        const std::uint64_t w = s.end - s.start;
        // The range must be non-empty and fit the scratch, which was sized at load for the widest
        // source.
        if (w == 0 || s.end > a.value_components || w > a.source_scratch.size())
            return fail_integrity(
                fmt::format("compiled Direct-Arena source {} has an invalid component range", s.descriptor.source_id));
        const engine::GenericSourceDescriptor& state = states != nullptr ? (*states)[i].state : s.descriptor;
        const Complex weight = states != nullptr ? (*states)[i].weight : Complex(1.0, 0.0);
        const double wr = weight.real(), wi = weight.imag();
        // The weight is compared by value, so a negative zero also takes this path, and the wave
        // function is not evaluated at all.
        if (wr == 0.0 && wi == 0.0) {
            // A source that does not contribute to this route reads as zero,
            // never as the previous tile's wave function.
            for (std::uint64_t c = s.start; c < s.end; ++c) {
                const std::uint64_t row = CORVESTA_TRY(row_of(c));
                std::fill_n(a.current_real.begin() + static_cast<std::ptrdiff_t>(row), n, 0.0);
                std::fill_n(a.current_imaginary.begin() + static_cast<std::ptrdiff_t>(row), n, 0.0);
            }
            continue;
        }
        // A weight of exactly one copies the components. The general formula would add products
        // with zero, which can change the sign of a zero and turns an infinite part into NaN in
        // the other one.
        const bool unit = wr == 1.0 && wi == 0.0;
        const std::span<Complex> scratch = std::span(a.source_scratch).first(w);
        for (std::uint64_t p = 0; p < n; ++p) {
            // The wave function comes out with all components of one point together, while the
            // planes hold all points of one component together. The loop below does that
            // transposition.
            CORVESTA_TRY(engine::evaluate_generic_source_wavefunction(state, batch.point(first + p), scratch));
            for (std::uint64_t c = s.start; c < s.end; ++c) {
                const Complex x = scratch[c - s.start];
                // Unfused, as written: the same weight gives the same bits
                // on every road.
                const double re = unit ? x.real() : wr * x.real() - wi * x.imag();
                const double im = unit ? x.imag() : wr * x.imag() + wi * x.real();
                // Physical plane 2 at pitch 64 and point 5 of the tile give position 2 × 64 + 5 =
                // 133.
                const std::uint64_t at = CORVESTA_TRY(row_of(c)) + p;
                a.current_real[at] = re;
                a.current_imaginary[at] = im;
            }
        }
    }
    // The size is compared with pitch times components before writing, since the momentum loops
    // below address the buffer without a check of their own.
    const auto shape = checked_mul<std::uint64_t>(pitch, a.momentum_components);
    if (pitch < n || !shape || a.momentum.size() != *shape)
        return fail_integrity("compiled Direct-Arena momentum plane shape is invalid");
    const std::vector<std::uint8_t>& side = a.inputs.incoming_legs;
    for (const engine::GenericMomentumSlot& slot : a.inputs.momentum_slots) {
        if (slot.component_stop > a.momentum_components || slot.component_stop < slot.component_start ||
            slot.component_stop - slot.component_start != 4)
            return fail_integrity(fmt::format("compiled Direct-Arena momentum slot {} has an invalid component range",
                                              slot.momentum_slot_id));
        // The four components of a slot lie in consecutive rows, so component k of this slot
        // starts k × pitch after the base.
        const std::uint64_t base = slot.component_start * pitch;
        // A slot that sums no legs has momentum zero, and it has to be written, because the row
        // may hold values from other use of the buffer.
        if (slot.external_labels.empty()) {
            for (std::uint64_t k = 0; k < 4; ++k)
                std::fill_n(a.momentum.begin() + static_cast<std::ptrdiff_t>(base + k * pitch), n, 0.0);
            continue;
        }
        // Labels are checked once per slot, before the loop over points. Label 0 has to be
        // refused, because the lookups subtract one from an unsigned value.
        for (std::uint64_t label : slot.external_labels) {
            if (label == 0) return fail_integrity("compiled Direct-Arena momentum labels are one-based");
            if (label > batch.leg_count())
                return fail_integrity(
                    fmt::format("compiled Direct-Arena momentum slot {} references absent external leg {}",
                                slot.momentum_slot_id, label));
            if (label > side.size())
                return fail_integrity("compiled Direct-Arena external-side metadata is incomplete");
        }
        for (std::uint64_t p = 0; p < n; ++p) {
            const engine::MomentumPointView view = batch.point(first + p);
            std::array<double, 4> sum{0.0, 0.0, 0.0, 0.0};
            for (std::uint64_t label : slot.external_labels) {
                const std::optional<engine::FourMomentum> leg = view.leg(label - 1);
                if (!leg) return fail_integrity("compiled momentum input is absent");
                // A leg with a non-zero side flag enters with a minus sign. For labels {1, 3} with
                // a flag on the first leg only, the slot holds the third leg minus the first.
                const double sign = side[label - 1] != 0 ? -1.0 : 1.0;
                for (std::size_t k = 0; k < 4; ++k) sum[k] = sum[k] + sign * (*leg)[k];
            }
            for (std::uint64_t k = 0; k < 4; ++k) a.momentum[base + k * pitch + p] = sum[k];
        }
    }
    CompiledDirectArenaCounters& k = a.counters;
    // A complex value counts 16 bytes, so 10 points and 6 owned components add 960. Zero-weighted
    // sources count as well, since their rows are written too.
    k.source_fill_bytes =
        saturating_add<std::uint64_t>(k.source_fill_bytes, saturating_product(n, a.source_owned_components.size(), 16));
    // Each momentum slot counts four doubles per point, so 10 points and 3 slots add 960 bytes.
    k.momentum_fill_bytes = saturating_add<std::uint64_t>(k.momentum_fill_bytes,
                                                          saturating_product(n, a.inputs.momentum_slots.size(), 4 * 8));
    // This figure depends on the number of parameters and is added once per tile, whatever the
    // number of active points.
    k.scalar_fill_bytes = saturating_add<std::uint64_t>(
        k.scalar_fill_bytes, saturating_product(a.inputs.model_parameter_values.size(), 16, 1));
    return {};
}

// Wraps the flat momenta in a batch and uses the default schedule with the sources' own states.
// The amplitudes end up in the reducer's amplitude_outputs.
Status run_direct_arena(CompiledDirectArena& a, std::span<const double> momenta, std::uint64_t n) {
    const engine::MomentumBatch batch =
        CORVESTA_TRY(engine::MomentumBatch::flat(momenta, n, a.inputs.external_leg_count, std::nullopt));
    return run_direct_arena(a, batch);
}

// The loop shared by the amplitude, FFT and replay roads. Each tile is filled, cleared, executed
// and reduced before the next one starts, and the first error ends the run with the earlier tiles
// already reduced. An empty batch succeeds without calling the reduction.
Status run_direct_arena_tiles(CompiledDirectArena& a, const engine::MomentumBatch& batch,
                              const CompiledDirectArenaSchedule& schedule, const CompiledAmplitudeTileReduction& reduce,
                              const std::vector<CompiledWeightedSourceState>* states) {
    const std::uint64_t n = batch.point_count();
    if (batch.leg_count() != a.inputs.external_leg_count)
        return fail_invalid_argument(
            fmt::format("momentum batch has {} legs, expected {}", batch.leg_count(), a.inputs.external_leg_count));
    // With a pitch of zero the loop below would not advance.
    if (a.pitch == 0) return fail_internal("compiled Direct-Arena tile holds no point");
    const std::uint64_t am = a.amplitude_components;
    for (std::uint64_t first = 0; first < n; first += a.pitch) {
        // The last tile may be short: 300 points at pitch 128 run as 128, 128 and 44. Rows keep
        // their full pitch, and only the active points are processed.
        const auto active = static_cast<std::uint32_t>(std::min<std::uint64_t>(a.pitch, n - first));
        CORVESTA_TRY(fill_compiled_direct_arena_input_tile(a, batch, first, active, states));
        // Components the schedule leaves unwritten read as zero, never as a
        // previous tile's values.
        for (std::uint64_t c : schedule.cleared_amplitude_components) {
            if (c >= am) return fail_internal("compiled Direct-Arena schedule clears an absent amplitude component");
            std::fill_n(a.amplitude_real.begin() + static_cast<std::ptrdiff_t>(c * a.pitch), active, 0.0);
            std::fill_n(a.amplitude_imaginary.begin() + static_cast<std::ptrdiff_t>(c * a.pitch), active, 0.0);
        }
        CORVESTA_TRY(execute_tile(a, schedule, active));
        // The reduction sees the arena's own planes, so it must take what it needs before it
        // returns; the next tile overwrites them.
        CORVESTA_TRY(
            reduce(CompiledAmplitudeTile{a.amplitude_real, a.amplitude_imaginary, am, a.pitch, active, first}));
        a.counters.tiles = saturating_add<std::uint64_t>(a.counters.tiles, 1);
        a.counters.points = saturating_add<std::uint64_t>(a.counters.points, active);
    }
    return {};
}

Status run_direct_arena(CompiledDirectArena& a, const engine::MomentumBatch& batch,
                        const CompiledDirectArenaSchedule* schedule,
                        const std::vector<CompiledWeightedSourceState>* states) {
    // A null schedule stands for the default one, which matches the null that
    // prepare_compiled_direct_arena_sector_schedule returns without a selection.
    if (schedule == nullptr) schedule = &a.schedule;
    const std::uint64_t n = batch.point_count();
    if (batch.leg_count() != a.inputs.external_leg_count)
        return fail_invalid_argument(
            fmt::format("momentum batch has {} legs, expected {}", batch.leg_count(), a.inputs.external_leg_count));
    if (a.pitch == 0) return fail_internal("compiled Direct-Arena tile holds no point");
    const std::uint64_t am = a.amplitude_components;
    // The point count comes from the caller, so its product with the component count is checked
    // before it sizes the output buffer.
    const auto amplitudes = checked_mul<std::uint64_t>(n, am);
    if (!amplitudes) return fail_invalid_argument("generic amplitude output dimensions overflow");
    CORVESTA_TRY(evaluator::resize_buffer(a.reducer.amplitude_outputs, *amplitudes, "amplitude outputs"));
    auto& outputs = a.reducer.amplitude_outputs;
    return run_direct_arena_tiles(
        a, batch, *schedule,
        [&outputs, am](const CompiledAmplitudeTile& tile) -> Status {
            // Turns the component-major planes into point-major output. With 3 components,
            // component 2 of batch point 4 lands at 4 × 3 + 2 = 14.
            for (std::uint64_t c = 0; c < am; ++c)
                for (std::uint32_t p = 0; p < tile.active; ++p)
                    outputs[(tile.first + p) * am + c] =
                        Complex(tile.real[c * tile.pitch + p], tile.imaginary[c * tile.pitch + p]);
            return {};
        },
        states);
}

bool runs_symmetric_group_fft(const CompiledDirectArena& a) {
    return a.reducer.contraction && a.reducer.contraction->fft_diagnostic;
}

// With a null target the reduction is returned unwrapped, so an untimed run does not read the
// clock. Otherwise the time is added to what the target already holds, also when a reduction
// fails, and the target must outlive the returned callback.
CompiledAmplitudeTileReduction timed_tile_reduction(CompiledAmplitudeTileReduction reduce, double* seconds) {
    if (seconds == nullptr) return reduce;
    return [reduce = std::move(reduce), seconds](const CompiledAmplitudeTile& tile) -> Status {
        const auto start = std::chrono::steady_clock::now();
        Status done = reduce(tile);
        *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return done;
    };
}

// Reduces the amplitudes tile by tile straight into the output, without storing them for the whole
// batch. It runs the default schedule, so sector selections do not apply here.
Status evaluate_direct_arena_fft_totals(CompiledDirectArena& a, const engine::MomentumBatch& batch,
                                        std::span<double> output, double* reduction_seconds) {
    const std::uint64_t n = batch.point_count();
    if (output.size() != n)
        return fail_invalid_argument(fmt::format("evaluation output has length {}, expected {}", output.size(), n));
    if (!runs_symmetric_group_fft(a))
        return fail_integrity("compiled symmetric-group FFT reduction has no FFT diagnostic");
    const std::uint64_t am = a.amplitude_components;
    const auto planes = checked_mul<std::uint64_t>(am, a.pitch);
    // The reduction indexes the planes by component and pitch, so their sizes are checked against
    // both once, before the first tile.
    if (!planes || a.amplitude_real.size() != *planes || a.amplitude_imaginary.size() != *planes || !fits_u32(am))
        return fail_internal("compiled Direct-Arena amplitude planes do not match their shape");
    const double factor = a.inputs.normalization_factor;
    return run_direct_arena_tiles(
        a, batch, a.schedule,
        timed_tile_reduction(
            [&](const CompiledAmplitudeTile& t) -> Status {
                const std::uint64_t first = t.first;
                const std::uint32_t active = t.active;
                const std::span<double> tile = output.subspan(first, active);
                // The part of the output that belongs to this tile is cleared first, so whatever
                // the caller left there cannot enter the totals.
                std::fill(tile.begin(), tile.end(), 0.0);
                // The tile's amplitudes are read in place, component-major, as
                // whole lines of the pitch.
                const direct_arena::DirectAmplitudePlanes view =
                    CORVESTA_TRY(direct_arena::check_direct_amplitude_planes(a.amplitude_real, a.amplitude_imaginary,
                                                                             a.pitch, active));
                CORVESTA_TRY(amplitude::reduce_symmetric_group_fft_tile(a.reducer, view, tile));
                // The normalization is applied here per tile, so callers of this road must not
                // multiply by it again.
                if (factor != 1.0)
                    for (double& value : tile) value *= factor;
                return {};
            },
            reduction_seconds),
        nullptr);
}

// Runs the whole batch once per replay mapping, each time with the momenta rearranged by that
// mapping's moves, and collects the results in the reducer's gather. The gather is prepared before
// the mapping count is read from it.
Status run_direct_arena_color_replay(CompiledDirectArena& a, const engine::MomentumBatch& batch,
                                     std::vector<double>& scratch) {
    amplitude::AmplitudeEvaluator& e = a.reducer;
    const std::uint64_t n = batch.point_count();
    const std::uint64_t legs = a.inputs.external_leg_count;
    CORVESTA_TRY(amplitude::require_replay_amplitude_gather(e, n));
    const std::uint64_t mappings = e.amplitude_gather->mappings.size();
    for (std::uint64_t m = 0; m < mappings; ++m) {
        // Each tile's planes go straight into the gather, summed per group
        // as they lie; no amplitude of the batch is held.
        const auto into_gather = [&e, m](const CompiledAmplitudeTile& t) -> Status {
            return amplitude::replay_direct_amplitude_tile(e, {t.real, t.imaginary, t.pitch, t.active, t.first}, m);
        };
        const auto& moves = e.amplitude_gather->mappings[m].moves;
        if (n == 0) {
            // No tile runs: the mapping still marks its groups, writing no row.
            CORVESTA_TRY(into_gather(
                CompiledAmplitudeTile{a.amplitude_real, a.amplitude_imaginary, a.amplitude_components, a.pitch, 0, 0}));
        } else if (moves.empty()) {
            // A mapping without moves uses the batch as it is, which saves the copy into scratch.
            CORVESTA_TRY(run_direct_arena_tiles(a, batch, a.schedule, into_gather));
        } else {
            // The scratch buffer is rewritten for each mapping, so the permuted batch built from
            // it must be finished with before the next round.
            CORVESTA_TRY(engine::replay_lc_topology_momenta(batch, legs, moves, scratch));
            const engine::MomentumBatch permuted =
                CORVESTA_TRY(engine::MomentumBatch::flat(scratch, n, legs, std::nullopt));
            CORVESTA_TRY(run_direct_arena_tiles(a, permuted, a.schedule, into_gather));
        }
    }
    return {};
}

// Returns one normalized total per point and chooses the road by the reducer. The FFT road reduces
// inside the tile loop; the other one first stores all the amplitudes and then reduces them.
Result<std::vector<double>> evaluate_direct_arena_totals(CompiledDirectArena& a, std::span<const double> momenta,
                                                         std::uint64_t n) {
    std::vector<double> totals(n);
    if (runs_symmetric_group_fft(a)) {
        const engine::MomentumBatch batch =
            CORVESTA_TRY(engine::MomentumBatch::flat(momenta, n, a.inputs.external_leg_count, std::nullopt));
        CORVESTA_TRY(evaluate_direct_arena_fft_totals(a, batch, totals));
        return totals;
    }
    // The reduction on the next line works on the amplitudes that this run leaves in the reducer,
    // so the two calls cannot be swapped.
    CORVESTA_TRY(run_direct_arena(a, momenta, n));
    CORVESTA_TRY(amplitude::reduce_generic_amplitudes(a.reducer, n, totals, std::nullopt));
    // Only this road multiplies here, because the FFT road has already applied the factor; each
    // total is normalized once.
    for (double& t : totals) t *= a.inputs.normalization_factor;
    return totals;
}

// Copies the load-time shape and the accumulated counters into the common figures, changing
// nothing in the arena. The hot figure includes the reducer's scratch.
evaluator::DirectArenaEngineFigures direct_arena_engine_figures(const CompiledDirectArena& a) {
    evaluator::DirectArenaEngineFigures f;
    const CompiledDirectArenaCounters& k = a.counters;
    f.effective_tile_capacity = a.pitch;
    f.physical_scalar_values_per_point = a.tile_shape.physical_scalars_per_point;
    f.hot_scalar_values_per_point = a.tile_shape.hot_scalars_with_reduction_per_point;
    f.source_scalar_values_per_point = a.tile_shape.source_scalars_per_point;
    f.reduction_scalar_values_per_point = a.tile_shape.reduction_scalars_per_point;
    f.counters.call_count = k.leaf_launch_count;
    f.counters.further = {k.leaf_call_count, k.point_evaluations};
    f.counters.forbidden = k.forbidden;
    // The first of the unchanged counters closes the traffic list, and the next three form the
    // boundary list, so the order of that array is part of the report.
    f.counters.traffic = {k.source_fill_bytes, k.momentum_fill_bytes, k.scalar_fill_bytes, k.scalar_broadcast_bytes,
                          k.unchanged[0]};
    f.counters.boundary = {k.unchanged[1], k.unchanged[2], k.unchanged[3]};
    return f;
}

}  // namespace corvesta::evaluation
