// A serialized evaluator loaded into runnable leaves, and the row road that
// evaluates it over a batch of points: every buffer holds complex binary64
// values point-major (row p of width w at [p·w, (p+1)·w)).
//
// Loading walks the descriptor tree into its canonical leaf layout (each
// leaf's map into the root input row and its output range, ranges tiling the
// root output in leaf order) and loads every leaf. A native compiled leaf is
// the library entry "{function}_complexf64" with its scratch of
// "{function}_complexf64_get_buffer_len" complex values; the library comes only from
// bytes verified against their declared digest (evaluator_payloads.hpp).
// Every map is checked against the row it addresses when it is built and is
// read through checked positions, so a crafted map is an error, never a
// read outside a buffer.
//
//     auto e = load_serialized_evaluator(tree, context);      // Result<LoadedEvaluator>
//     evaluate_compiled_evaluator_batch(*e, n, inputs, outputs);
#pragma once

#include <complex>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/evaluator/descriptors.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/evaluator/native_library.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/phase_clock.hpp"
#include "jit/compiler/applet.hpp"

namespace corvesta::evaluator {

using Complex = std::complex<double>;

// Inner [inner_start, +length) corresponds to outer [outer_start, +length).
struct IndexRun {
    std::uint64_t inner_start = 0;
    std::uint64_t outer_start = 0;
    std::uint64_t length = 0;
    friend bool operator==(const IndexRun&, const IndexRun&) = default;
};

// Pairs (first + i, second + i) for i below length.
struct PairRun {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t length = 0;
    friend bool operator==(const PairRun&, const PairRun&) = default;
};

using IndexPair = std::pair<std::uint64_t, std::uint64_t>;

// Maximal runs where position and value both advance by one; empty when
// that would not shorten the map (copy value by value then).
[[nodiscard]] std::vector<IndexRun> coalesce_index_runs(std::span<const std::uint64_t> map);
[[nodiscard]] std::vector<PairRun> coalesce_pair_runs(std::span<const IndexPair> pairs);

struct EvaluatorLeafLayout {
    std::vector<std::uint64_t> input_map;  // root input index per leaf input
    const EvaluatorManifest* node = nullptr;
    std::uint64_t output_start = 0;
    std::uint64_t output_end = 0;
};

// The leaves of a tree in depth-first order, Artifact errors for maps and
// ranges that do not fit.
[[nodiscard]] Result<std::vector<EvaluatorLeafLayout>> build_evaluator_leaf_layout(const EvaluatorManifest& tree);

// The native row entry: the point's input row, the leaf's scratch and the
// point's output row, all arrays of complex binary64 values.
using NativeRowEntry = void (*)(const Complex* input, Complex* scratch, Complex* output);
using NativeBufferLength = std::uint64_t (*)(void);

struct NativeCompiledLeaf {
    NativeRowEntry entry = nullptr;
    std::vector<Complex> scratch;
    std::shared_ptr<NativeEvaluatorLibrary> library;  // kept alive with the entry
    std::uint64_t input_len = 0;
    std::uint64_t output_len = 0;
};

// Resolves the entry "{function}_complexf64" and its scratch length
// "{function}_complexf64_get_buffer_len" (named after the entry) and
// reserves the scratch fallibly. The reported length may not exceed the
// declared input, output and temporary counts together (Evaluation
// "compiled evaluator {} reports a scratch buffer of length {}, more than
// the {} its descriptor declares").
[[nodiscard]] Result<NativeCompiledLeaf> load_compiled_evaluator_symbol(std::shared_ptr<NativeEvaluatorLibrary> library,
                                                                        std::string_view function_name,
                                                                        std::uint64_t input_len,
                                                                        std::uint64_t output_len,
                                                                        std::uint64_t temporary_count = 0);

// A JIT row application, sealed: each complex input is two parameters and
// each complex output two observables of the program.
struct TarnexApplicationLeaf {
    std::string description;
    jit::Applet applet;
    std::uint64_t input_len = 0;
    std::uint64_t output_len = 0;
};

using EvaluatorLeaf = std::variant<NativeCompiledLeaf, TarnexApplicationLeaf>;

[[nodiscard]] std::uint64_t leaf_input_len(const EvaluatorLeaf& leaf) noexcept;
[[nodiscard]] std::uint64_t leaf_output_len(const EvaluatorLeaf& leaf) noexcept;

// The ABI of a JIT application descriptor, checked in a fixed order.
[[nodiscard]] Status check_tarnex_application_abi(const TarnexApplication& descriptor);

// Reads a JIT row application from its verified image bytes with the
// configuration stored in the image (never one steered by the environment),
// proves it is the complex Symbolica row evaluator the descriptor announces,
// refuses an image compiled for the plane arena, and seals it.
[[nodiscard]] Result<TarnexApplicationLeaf> load_tarnex_application(std::span<const std::uint8_t> bytes,
                                                                    std::string description,
                                                                    const TarnexApplication& descriptor);

// The leaf over n rows: native per point, JIT through the applet's row
// runner, whose failure names the application and the batch.
[[nodiscard]] Status call_evaluator_leaf(EvaluatorLeaf& leaf, std::uint64_t n, std::span<const Complex> input,
                                         std::span<Complex> output);

struct LoadedEvaluator {
    std::vector<EvaluatorLeaf> leaves;
    std::vector<std::optional<std::vector<std::uint64_t>>> leaf_input_maps;  // none: the identity
    std::vector<std::vector<IndexRun>> leaf_input_runs;
    std::vector<Complex> gather_buffer;
    std::vector<Complex> leaf_output_buffer;
    // One JIT leaf's parameters and outputs in lane groups (core/evaluator/aosoa).
    std::vector<double> aosoa_parameters;
    std::vector<double> aosoa_outputs;
    std::uint64_t input_len = 0;
    std::uint64_t output_len = 0;
};

// The library of a native leaf by its descriptor path; the default loads
// it from the payload context (verified bytes, snapshot, shared cache).
using NativeLibraryLoader =
    std::function<Result<std::shared_ptr<NativeEvaluatorLibrary>>(std::string_view library_path)>;

// The verified bytes of a JIT application payload and their display text.
struct ApplicationPayload {
    std::vector<std::uint8_t> bytes;
    std::string description;
};
using ApplicationPayloadLoader = std::function<Result<ApplicationPayload>(std::string_view application_path)>;

[[nodiscard]] Result<LoadedEvaluator> load_serialized_evaluator(const EvaluatorManifest& tree,
                                                                const NativeLibraryLoader& libraries,
                                                                const ApplicationPayloadLoader& applications = {});
[[nodiscard]] Result<LoadedEvaluator> load_serialized_evaluator(const EvaluatorManifest& tree,
                                                                const EvaluatorPayloadContext& context);

// Native call once per point; n > 0 and both slices exactly n rows long.
[[nodiscard]] Status call_compiled_evaluator(NativeCompiledLeaf& leaf, std::uint64_t n, std::span<const Complex> input,
                                             std::span<Complex> output);

// `output` becomes n × output_len values; `input` must be n × input_len.
[[nodiscard]] Status evaluate_compiled_evaluator_batch(LoadedEvaluator& e, std::uint64_t n,
                                                       std::span<const Complex> input, std::vector<Complex>& output);

// Phases and counters of a timed evaluation, durations exact.
//   leaf_input_pack: every gather of a leaf's parameters;
//   backend_call: every leaf call;
//   evaluator_output_gather: every copy of a leaf's outputs into the output
//     rows (none for a single leaf, which writes in place) and, for selected
//     amplitude chunks, the sizing and zeroing of the output;
//   evaluator_call: whole batch, pack + backend call + output gather;
//     selected chunks, backend call + output gather (their caller reports the
//     packing from its state as its own input pack);
//   leaf_input_copy_component_count: values gathered (whole batch: leaves
//     with an input map; selected chunks: with an outer input map);
//   evaluator_output_gather_component_count: n × outputs of every leaf copied;
//   backend_call_count: one per leaf call;
//   scratch_reallocation_count: buffers whose capacity changed in the call
//     (the output, the gather and leaf output scratch).
struct EvaluatorBatchTiming {
    corvesta::ProfileDuration leaf_input_pack;
    corvesta::ProfileDuration evaluator_call;
    corvesta::ProfileDuration backend_call;
    corvesta::ProfileDuration evaluator_output_gather;
    std::uint64_t leaf_input_copy_component_count = 0;
    std::uint64_t evaluator_output_gather_component_count = 0;
    std::uint64_t backend_call_count = 0;
    std::uint64_t scratch_reallocation_count = 0;

    // Field by field; Internal "overflow when adding durations".
    [[nodiscard]] Status add(const EvaluatorBatchTiming& other);
};

// The same evaluation, same checks and messages, with its phases timed.
[[nodiscard]] Result<EvaluatorBatchTiming> evaluate_compiled_evaluator_batch_timed(LoadedEvaluator& e, std::uint64_t n,
                                                                                   std::span<const Complex> input,
                                                                                   std::vector<Complex>& output);

// Only the leaves listed in `active` (strictly increasing) run; the output
// columns of the others are zero. The input row width is |input| / n and
// must divide exactly; `input_map` (one entry per evaluator input, each
// below the row width) selects the evaluator inputs from the row.
[[nodiscard]] Status evaluate_amplitude_evaluator_chunks(LoadedEvaluator& e, std::uint64_t n,
                                                         std::span<const Complex> input,
                                                         const std::optional<std::vector<std::uint64_t>>& input_map,
                                                         std::span<const IndexRun> input_runs,
                                                         std::vector<Complex>& output,
                                                         std::span<const std::uint64_t> active);

// The same, timed. Unlike the plain form it checks that the chunks' outputs
// tile the declared output length before it evaluates any chunk.
[[nodiscard]] Result<EvaluatorBatchTiming> evaluate_amplitude_evaluator_chunks_timed(
    LoadedEvaluator& e, std::uint64_t n, std::span<const Complex> input,
    const std::optional<std::vector<std::uint64_t>>& input_map, std::span<const IndexRun> input_runs,
    std::vector<Complex>& output, std::span<const std::uint64_t> active);

// The chunk list of an evaluation that runs only some chunks: each index
// below `chunks`, strictly increasing (InvalidArgument otherwise).
[[nodiscard]] Status check_active_chunks(std::span<const std::uint64_t> active, std::uint64_t chunks);

// Internal error for a map position outside the buffer it addresses: loading
// and the stage builder check every map, so this only guards the invariant.
[[nodiscard]] CorvestaError buffer_index_error(std::string_view what);

// Grows or shrinks a reusable `buffer` to `length` values (the kept ones
// unchanged), refusing what cannot be reserved (InvalidArgument "{what} of
// {length} values cannot be allocated").
template <class T>
[[nodiscard]] Status resize_buffer(std::vector<T>& buffer, std::uint64_t length, std::string_view what) {
    try {
        buffer.resize(length);
    } catch (const std::exception&) {
        return fail_invalid_argument(fmt::format("{} of {} values cannot be allocated", what, length));
    }
    return {};
}

// Replaces `buffer` by `length` zeros, refusing what cannot be reserved
// (InvalidArgument "{what} of {length} entries cannot be allocated").
template <class T>
[[nodiscard]] Status assign_zeroed(std::vector<T>& buffer, std::uint64_t length, std::string_view what) {
    try {
        buffer.assign(length, T{});
    } catch (const std::exception&) {
        return fail_invalid_argument(fmt::format("{} of {} entries cannot be allocated", what, length));
    }
    return {};
}

}  // namespace corvesta::evaluator
