// The row road of the compiled lane over native kernels compiled here from C
// and loaded from their bytes through the library snapshot: loaded
// evaluators, whole-batch and selected-chunk evaluation, the native call,
// stage construction and the stage runs, with the refusal tables of each.
// Reference values come from the same formulas evaluated in C++.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/evaluator/evaluator_stage.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/evaluator/native_library.hpp"
#include "tests/support/native_row_kernels.hpp"

namespace corvesta::evaluator {
namespace {

namespace fs = std::filesystem;
using test_support::NativeRowKernel;

// lin: (a, b, c) -> (a·b + c, conj(a) − 2c), through the scratch.
// sq:  (x, y)    -> (x·x + y).
const std::vector<NativeRowKernel> kKernels = {
    {"lin", 2, "s[0] = in[0] * in[1]; s[1] = conj(in[0]); out[0] = s[0] + in[2]; out[1] = s[1] - 2.0 * in[2];"},
    {"sq", 0, "out[0] = in[0] * in[0] + in[1];"},
    // Reports a scratch of 2^40 complex values (16 TiB) for one input and
    // one output.
    {"greedy", std::uint64_t{1} << 40, "out[0] = in[0];"},
};

fs::path scratch_directory() {
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    return fs::path(tmp != nullptr ? tmp : "/tmp") / "row_road_test";
}

// The static makes the compilation happen once per process, on the first call; later calls share
// the same bytes. An empty result means the kernels could not be built, and the fixture then skips
// its tests.
const std::vector<std::uint8_t>& library_bytes() {
    static const std::vector<std::uint8_t> bytes =
        test_support::compile_native_row_kernels(kKernels, scratch_directory(), "row_kernels.so");
    return bytes;
}

// The test's own bytes stand for a verified payload: they go to the loader
// only through the snapshot.
NativeLibraryLoader snapshot_loader() {
    // The requested path is ignored: any name a descriptor gives leads to the one library compiled
    // here. That is why the tests can pass "row_kernels.so" directly while leaf() declares
    // "kernels/row_kernels.so".
    return [](std::string_view) { return load_native_library_snapshot(library_bytes(), "row_kernels.so"); };
}

// The counts are the caller's claim and are not read from the kernel, so they must agree with the
// C body in kKernels when the leaf is going to be called. The name is given without the
// "_complexf64" suffix that the symbol carries in the loader's messages.
CompiledComplex leaf(std::string name, std::uint64_t inputs, std::uint64_t outputs) {
    CompiledComplex c;
    c.runtime_capability = "symbolica.compiled-cpp.complex-f64.v1";
    c.function_name = std::move(name);
    c.input_len = inputs;
    c.output_len = outputs;
    c.library_path = "kernels/row_kernels.so";
    c.number_type = "complex";
    return c;
}

// Five inputs; lin reads (0, 2, 3) into columns 0-1, sq reads (1, 4) into column 2.
EvaluatorManifest two_leaf_tree() {
    // The index lists have to ascend and match the input counts of their leaves, 3 and 2, or the
    // layout is refused. The leaf outputs follow one another, 2 + 1, which makes rows of three
    // values.
    Chunked chunked;
    chunked.required_runtime_capabilities = {"symbolica.compiled-cpp.complex-f64.v1"};
    chunked.input_len = 5;
    chunked.chunk_input_indices = std::vector<std::vector<std::uint64_t>>{{0, 2, 3}, {1, 4}};
    chunked.chunks = {EvaluatorManifest(leaf("lin", 3, 2)), EvaluatorManifest(leaf("sq", 2, 1))};
    return EvaluatorManifest(std::move(chunked));
}

// Combines the two kernel formulas with the index lists of two_leaf_tree(): x[0], x[2], x[3] are
// a, b, c of lin, and x[1], x[4] are x, y of sq. A change to the kernels or to the lists has to be
// repeated here.
std::vector<Complex> reference_row(std::span<const Complex> x) {
    return {x[0] * x[2] + x[3], std::conj(x[0]) - 2.0 * x[3], x[1] * x[1] + x[4]};
}

// Real parts are multiples of 1/4 from -1 to 3 and imaginary parts multiples of 1/8 from 0 to 1/2;
// i = 18 gives (-0.75, 0.375). The products in the kernels are then multiples of 1/64 and exact in
// a double, so the tests can ask for equality with the C++ reference instead of a tolerance. The
// periods 17 and 5 make a value repeat only after 85 entries.
std::vector<Complex> input_rows(std::uint64_t n, std::uint64_t width) {
    std::vector<Complex> v;
    for (std::uint64_t i = 0; i < n * width; ++i)
        v.emplace_back(0.25 * static_cast<double>(i % 17) - 1.0, 0.125 * static_cast<double>(i % 5));
    return v;
}

class RowRoad : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so the bodies can rely on a
    // compiled library.
    void SetUp() override {
        if (library_bytes().empty()) GTEST_SKIP() << "no C compiler";
    }
    LoadedEvaluator load(const EvaluatorManifest& tree) {
        auto e = load_serialized_evaluator(tree, snapshot_loader());
        EXPECT_TRUE(e) << e.error().message;
        return std::move(*e);
    }
};

// One evaluator object serves the batch of 37 and then the 37 single points, so the comparison
// also covers a change of batch size between calls on the same buffers.
TEST_F(RowRoad, BatchEqualsOnePointCallsAndTheReference) {
    const EvaluatorManifest tree = two_leaf_tree();
    LoadedEvaluator e = load(tree);
    ASSERT_EQ(e.leaves.size(), 2u);
    EXPECT_EQ(e.output_len, 3u);
    const std::uint64_t n = 37;
    const std::vector<Complex> in = input_rows(n, 5);
    std::vector<Complex> batch;
    ASSERT_TRUE(evaluate_compiled_evaluator_batch(e, n, in, batch));
    ASSERT_EQ(batch.size(), n * 3);
    for (std::uint64_t p = 0; p < n; ++p) {
        SCOPED_TRACE(p);
        std::vector<Complex> one;
        ASSERT_TRUE(evaluate_compiled_evaluator_batch(e, 1, std::span(in).subspan(p * 5, 5), one));
        const auto expected = reference_row(std::span(in).subspan(p * 5, 5));
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(batch[p * 3 + k], one[k]);
            EXPECT_EQ(batch[p * 3 + k], expected[k]);
        }
    }
}

TEST_F(RowRoad, SelectedAmplitudeChunks) {
    LoadedEvaluator e = load(two_leaf_tree());
    const std::uint64_t n = 4;
    // State rows of 7 values; the evaluator reads components 6, 0, 1, 2, 3.
    const std::vector<Complex> state = input_rows(n, 7);
    // Entry i names the state component that feeds evaluator input i, so input 0 comes from
    // component 6. The leaf sq reads inputs 1 and 4, which are state components 0 and 3.
    const std::optional<std::vector<std::uint64_t>> map = std::vector<std::uint64_t>{6, 0, 1, 2, 3};
    std::vector<Complex> out;
    ASSERT_TRUE(evaluate_amplitude_evaluator_chunks(e, n, state, map, {}, out, std::vector<std::uint64_t>{1}));
    for (std::uint64_t p = 0; p < n; ++p) {
        const Complex* row = state.data() + p * 7;
        const Complex x[5] = {row[6], row[0], row[1], row[2], row[3]};
        // The output keeps its full width of three columns even when one chunk runs, and the
        // columns of the chunk left out, the two of lin, hold zeros.
        EXPECT_EQ(out[p * 3 + 0], Complex{});
        EXPECT_EQ(out[p * 3 + 1], Complex{});
        EXPECT_EQ(out[p * 3 + 2], reference_row(x)[2]);
    }
    // An empty selection is valid and runs nothing. The buffer still holds the values of sq from
    // the call above, so the comparison with zeros shows that old results are cleared.
    ASSERT_TRUE(evaluate_amplitude_evaluator_chunks(e, n, state, map, {}, out, {}));
    EXPECT_EQ(out, std::vector<Complex>(n * 3));

    struct Row {
        const char* label;
        std::uint64_t n;
        std::size_t input;
        std::optional<std::vector<std::uint64_t>> map;
        std::vector<std::uint64_t> active;
        const char* message;
    };
    // In the batch-size rows, 10 values do not divide into 3 points, and zero points are refused
    // although the empty buffer would match them. Without a map the state width 28 / 4 = 7 has to
    // equal the evaluator's 5 inputs. With a map, an entry must lie in 0 to 6 and there must be
    // five of them.
    const Row rows[] = {
        {"repeated", 4, 28, map, {1, 1}, "active evaluator chunk indices must be strictly increasing"},
        {"outside", 4, 28, map, {5}, "active evaluator chunk index 5 is outside chunk count 2"},
        {"inexact batch", 3, 10, map, {0}, "amplitude evaluator parameter buffer has an inconsistent batch size"},
        {"no points", 0, 0, map, {0}, "amplitude evaluator parameter buffer has an inconsistent batch size"},
        {"unmapped width",
         4,
         28,
         std::nullopt,
         {0},
         "evaluator input length 5 does not match amplitude state parameter count 7"},
        {"map beyond row",
         4,
         28,
         std::vector<std::uint64_t>{7, 0, 1, 2, 3},
         {0},
         "amplitude input-component map is inconsistent with runtime state"},
        {"map too short",
         4,
         28,
         std::vector<std::uint64_t>{0, 1},
         {0},
         "amplitude input-component map is inconsistent with runtime state"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<Complex> input(row.input);
        Status st = evaluate_amplitude_evaluator_chunks(e, row.n, input, row.map, {}, out, row.active);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(st.error().message, row.message);
    }
}

TEST_F(RowRoad, NativeCallAndBatchRefusals) {
    LoadedEvaluator e = load(two_leaf_tree());
    std::vector<Complex> out;
    std::vector<Complex> short_input(5 * 3 - 1);
    Status st = evaluate_compiled_evaluator_batch(e, 3, short_input, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "parameter buffer has length 14, expected 15");
    EXPECT_EQ(out.size(), 9u);  // resized before the check
    std::vector<Complex> none;
    std::vector<Complex> sink(2);
    // The zero batch size is reported although the output buffer of length 2 does not fit zero
    // points either, so this check comes before the one on the output length.
    EXPECT_EQ(call_compiled_evaluator(std::get<NativeCompiledLeaf>(e.leaves[0]), 0, none, sink).error().message,
              "compiled evaluator batch_size must be positive");
    // The input has the three values lin needs for one point, so that the call gets as far as the
    // output check: one slot for two outputs.
    EXPECT_EQ(call_compiled_evaluator(std::get<NativeCompiledLeaf>(e.leaves[0]), 1, std::vector<Complex>(3),
                                      std::span<Complex>(sink).first(1))
                  .error()
                  .message,
              "output buffer has length 1, expected 2");
    // A missing entry names the symbol.
    auto missing = load_serialized_evaluator(EvaluatorManifest(leaf("absent", 1, 1)), snapshot_loader());
    // The library itself loads; what fails is the lookup of the symbol, whose name is the function
    // name with "_complexf64" appended.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CorvestaErrorKind::Evaluation);
    EXPECT_TRUE(missing.error().message.starts_with("could not load compiled evaluator symbol absent_complexf64 from "))
        << missing.error().message;
    // The reported scratch length is bounded by the descriptor before
    // anything is allocated: 2^40 against one input and one output.
    auto greedy = load_serialized_evaluator(EvaluatorManifest(leaf("greedy", 1, 1)), snapshot_loader());
    ASSERT_FALSE(greedy);
    EXPECT_EQ(greedy.error().kind, CorvestaErrorKind::Evaluation);
    EXPECT_EQ(greedy.error().message,
              "compiled evaluator greedy_complexf64 reports a scratch buffer of length 1099511627776, more than the 2 "
              "its descriptor declares");
    // The temporaries a descriptor declares widen the bound.
    const auto direct = load_compiled_evaluator_symbol(*snapshot_loader()("row_kernels.so"), "greedy", 1, 1,
                                                       (std::uint64_t{1} << 40) - 3);
    // The bound is inputs plus outputs plus declared temporaries: 1 + 1 + (2^40 - 3) = 2^40 - 1,
    // one short of the 2^40 the kernel reports. The refusal thus tests the exact edge of the
    // bound, again with no allocation of that size.
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().message.ends_with("more than the 1099511627775 its descriptor declares"))
        << direct.error().message;
    // Name and counts are those of the working sq leaf, so the number type is the one thing the
    // loader can object to.
    auto real = leaf("sq", 2, 1);
    real.number_type = "real";
    EXPECT_EQ(load_serialized_evaluator(EvaluatorManifest(real), snapshot_loader()).error().message,
              "corvesta currently supports compiled complex evaluators, got real");
}

// A valid stage that the construction test edits one field at a time. The slots are listed with sq
// first although its output column, 2, comes last: the listing order is free as long as the
// columns together cover 0 to 2.
GenericSerializedStageEvaluatorManifest stage_manifest() {
    GenericSerializedStageEvaluatorManifest m;
    m.stage_index = 1;
    m.stage_kind = "current-combine";
    m.evaluator_label = "stage.test";
    m.parameter_layout = "stage-local-value-momentum";
    m.output_length = 3;
    // lin's outputs to components 8-9, sq's to component 10 of 12-value rows.
    m.output_slots = {{5, 5, "propagated", 10, 11, 2, 3, {}}, {4, 4, "propagated", 8, 10, 0, 2, {}}};
    m.parameter_count = 5;
    // Input k reads state component 2k, that is 0, 2, 4, 6 and 8. Component 8 is also the first
    // component lin writes, so a stage has to read the inputs of sq before it stores the outputs
    // of lin.
    for (std::uint64_t k = 0; k < 5; ++k) m.input_components.push_back({"value", 0, k, 2 * k, k, false});
    return m;
}

TEST_F(RowRoad, StageRunsWriteTheirComponentsOnly) {
    auto stage = build_generic_stage_evaluator(stage_manifest(), load(two_leaf_tree()), 12);
    ASSERT_TRUE(stage) << stage.error().message;
    const std::uint64_t n = 37;
    const std::vector<Complex> initial = input_rows(n, 12);
    // The run works in place, so the untouched copy is kept to compute the expected values and to
    // check the components that must not change.
    std::vector<Complex> state = initial;
    ASSERT_TRUE(run_evaluator_stage(*stage, n, 12, state));
    for (std::uint64_t p = 0; p < n; ++p) {
        const Complex* row = initial.data() + p * 12;
        // The reference uses the values from before the run. Input 4 is component 8, which the
        // stage overwrites; reading the new value there would give sq a wrong y and show up in
        // component 10.
        const Complex x[5] = {row[0], row[2], row[4], row[6], row[8]};
        const auto expected = reference_row(x);
        for (std::uint64_t j = 0; j < 12; ++j) {
            SCOPED_TRACE(fmt::format("point {} component {}", p, j));
            // Components 8, 9 and 10 take the three outputs in evaluator order; the other nine,
            // including 11, must equal their initial values.
            const Complex want = j == 8 ? expected[0] : j == 9 ? expected[1] : j == 10 ? expected[2] : row[j];
            EXPECT_EQ(state[p * 12 + j], want);
        }
    }
    // Only chunk 1 (sq): components 8 and 9 keep their values.
    std::vector<Complex> partial = initial;
    ASSERT_TRUE(run_evaluator_stage_active_chunks(*stage, n, 12, partial, std::vector<std::uint64_t>{1}));
    for (std::uint64_t p = 0; p < n; ++p) {
        EXPECT_EQ(partial[p * 12 + 8], initial[p * 12 + 8]);
        // Running sq alone must give the same component 10 as the full run, since in both cases
        // its inputs are the initial components 2 and 8.
        EXPECT_EQ(partial[p * 12 + 10], state[p * 12 + 10]);
    }
    struct Row {
        const char* label;
        std::size_t length;
        std::vector<std::uint64_t> active;
        const char* message;
    };
    // The state has to hold exactly points times width, here 37 · 12 = 444 values. The two
    // selection rows use that length, so their refusal can come only from the chunk indices.
    const Row rows[] = {
        {"descending", n * 12, {1, 0}, "active evaluator chunk indices must be strictly increasing"},
        {"outside", n * 12, {2}, "active evaluator chunk index 2 is outside chunk count 2"},
        {"short state", n * 12 - 1, {0}, "stage state has length 443, expected 444"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<Complex> s(row.length);
        Status st = run_evaluator_stage_active_chunks(*stage, n, 12, s, row.active);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, row.message);
    }
    std::vector<Complex> short_state(n * 12 - 1);
    EXPECT_EQ(run_evaluator_stage(*stage, n, 12, short_state).error().message,
              "stage state has length 443, expected 444");
    // The empty state has the right length for zero points, 0 · 12, which leaves the batch size as
    // the reason for the refusal.
    std::vector<Complex> empty;
    EXPECT_EQ(run_evaluator_stage(*stage, 0, 12, empty).error().message,
              "compiled evaluator batch_size must be positive");
}

// The timed twins compute the same bits as the plain runs, their evaluator
// call is exactly the sum of the phases it covers, and their counters count
// the work the layout implies: lin gathers 3 inputs and writes 2 outputs,
// sq gathers 2 and writes 1, per point.
TEST_F(RowRoad, TimedTwinsMatchThePlainRunsAndCountTheirWork) {
    // Adds the parts through ProfileDuration's own add and expects each addition to succeed, so
    // the totals can be compared in whole nanoseconds without a tolerance.
    auto sum = [](std::initializer_list<ProfileDuration> parts) {
        ProfileDuration total;
        for (ProfileDuration d : parts) EXPECT_TRUE(total.add(d));
        return total.nanoseconds;
    };
    const std::uint64_t n = 9;
    LoadedEvaluator e = load(two_leaf_tree());
    const std::vector<Complex> in = input_rows(n, 5);
    std::vector<Complex> plain, timed;
    ASSERT_TRUE(evaluate_compiled_evaluator_batch(e, n, in, plain));
    // The evaluator e has already grown its buffers in the plain run. The timed run gets a new
    // object and an empty output vector, because the reallocation count expected below holds only
    // for a first use.
    LoadedEvaluator fresh = load(two_leaf_tree());
    auto t = evaluate_compiled_evaluator_batch_timed(fresh, n, in, timed);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(timed, plain);
    EXPECT_EQ(t->evaluator_call.nanoseconds, sum({t->leaf_input_pack, t->backend_call, t->evaluator_output_gather}));
    // For 9 points this is (3 + 2) · 9 = 45 components copied in, and below (2 + 1) · 9 = 27
    // gathered out. The backend is called once per leaf for the whole batch, not once per point,
    // hence 2.
    EXPECT_EQ(t->leaf_input_copy_component_count, 5 * n);
    EXPECT_EQ(t->evaluator_output_gather_component_count, 3 * n);
    EXPECT_EQ(t->backend_call_count, 2u);
    EXPECT_EQ(t->scratch_reallocation_count, 3u);  // output, gather and leaf output buffers, all new
    // Same object, same output vector and same batch size: the buffers are already large enough,
    // so nothing may be reallocated.
    auto again = evaluate_compiled_evaluator_batch_timed(fresh, n, in, timed);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->scratch_reallocation_count, 0u);

    const std::vector<Complex> state7 = input_rows(n, 7);
    const std::optional<std::vector<std::uint64_t>> map = std::vector<std::uint64_t>{6, 0, 1, 2, 3};
    std::vector<Complex> chunk_plain, chunk_timed;
    ASSERT_TRUE(evaluate_amplitude_evaluator_chunks(e, n, state7, map, {}, chunk_plain, std::vector<std::uint64_t>{1}));
    auto ct =
        evaluate_amplitude_evaluator_chunks_timed(e, n, state7, map, {}, chunk_timed, std::vector<std::uint64_t>{1});
    ASSERT_TRUE(ct) << ct.error().message;
    EXPECT_EQ(chunk_timed, chunk_plain);
    // In the selected-chunk form the input packing is not part of the evaluator call, unlike the
    // whole-batch form above, whose sum has three phases.
    EXPECT_EQ(ct->evaluator_call.nanoseconds, sum({ct->backend_call, ct->evaluator_output_gather}));
    // Only sq runs: two inputs and one output for each of the 9 points, in one backend call. The
    // two zeroed columns of lin are not counted as gathered.
    EXPECT_EQ(ct->leaf_input_copy_component_count, 2 * n);
    EXPECT_EQ(ct->evaluator_output_gather_component_count, n);
    EXPECT_EQ(ct->backend_call_count, 1u);
    // Same refusals as the plain form.
    EXPECT_EQ(
        evaluate_amplitude_evaluator_chunks_timed(e, n, state7, map, {}, chunk_timed, std::vector<std::uint64_t>{1, 1})
            .error()
            .message,
        "active evaluator chunk indices must be strictly increasing");

    // Two stages are built from the same manifest so that the timed one has unused scratch when
    // its first run is measured.
    auto stage = build_generic_stage_evaluator(stage_manifest(), load(two_leaf_tree()), 12);
    auto timed_stage = build_generic_stage_evaluator(stage_manifest(), load(two_leaf_tree()), 12);
    ASSERT_TRUE(stage && timed_stage);
    const std::vector<Complex> initial = input_rows(n, 12);
    std::vector<Complex> a = initial, b = initial;
    ASSERT_TRUE(run_evaluator_stage(*stage, n, 12, a));
    auto st = run_evaluator_stage_timed(*timed_stage, n, 12, b);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(b, a);
    // Stage packing and leaf packing are counted separately: each moves 5 · 9 = 45 components,
    // first from the state into the stage's parameters and then into the leaf inputs.
    EXPECT_EQ(st->stage_input_component_count, 5 * n);
    EXPECT_EQ(st->output_assign_component_count, 3 * n);
    EXPECT_EQ(st->stage_scratch_reallocation_count, 1u);
    EXPECT_EQ(st->batch.backend_call_count, 2u);
    EXPECT_EQ(st->batch.leaf_input_copy_component_count, 5 * n);
    // A stage run reports its output work as assigned components, 3 · 9 = 27, and none as
    // gathered. The evaluator call is accordingly the sum of two phases, without a gather.
    EXPECT_EQ(st->batch.evaluator_output_gather_component_count, 0u);
    EXPECT_EQ(st->batch.evaluator_call.nanoseconds, sum({st->batch.leaf_input_pack, st->batch.backend_call}));
    // The first run changed components 8 to 10, and component 8 is an input. Starting again from
    // the initial state repeats the same run, now with scratch that already exists.
    b = initial;
    auto second = run_evaluator_stage_timed(*timed_stage, n, 12, b);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->stage_scratch_reallocation_count, 0u);

    std::vector<Complex> pa = initial, pb = initial;
    ASSERT_TRUE(run_evaluator_stage_active_chunks(*stage, n, 12, pa, std::vector<std::uint64_t>{1}));
    auto at = run_evaluator_stage_active_chunks_timed(*timed_stage, n, 12, pb, std::vector<std::uint64_t>{1});
    ASSERT_TRUE(at) << at.error().message;
    EXPECT_EQ(pb, pa);
    // With selected chunks no stage-wide parameter block is packed, so this count is zero. The
    // copying appears in the leaf count instead: 2 · 9 = 18 components for sq.
    EXPECT_EQ(at->stage_input_component_count, 0u);
    EXPECT_EQ(at->output_assign_component_count, n);
    EXPECT_EQ(at->stage_scratch_reallocation_count, 0u);
    EXPECT_EQ(at->batch.backend_call_count, 1u);
    EXPECT_EQ(at->batch.leaf_input_copy_component_count, 2 * n);
    // The stage packing time and the leaf packing time are the same reading here. It is therefore
    // left out of the evaluator call, which equals the backend time alone.
    EXPECT_EQ(at->stage_input_pack.nanoseconds, at->batch.leaf_input_pack.nanoseconds);
    EXPECT_EQ(at->batch.evaluator_call.nanoseconds, at->batch.backend_call.nanoseconds);
    std::vector<Complex> short_state(n * 12 - 1);
    EXPECT_EQ(run_evaluator_stage_timed(*timed_stage, n, 12, short_state).error().message,
              "stage state has length 107, expected 108");
}

TEST_F(RowRoad, StageConstructionRefusals) {
    using M = GenericSerializedStageEvaluatorManifest;
    struct Row {
        const char* label;
        void (*edit)(M&);
        std::uint64_t width;
        const char* message;
    };
    // Slot 0 belongs to sq, components [10, 11) and output [2, 3), and each edit breaks one
    // relation. An output start of 4 lies past the stop 3; components [10, 12) are two for one
    // output; output [1, 2) overlaps lin's [0, 2). Dropping the last slot leaves one column of
    // three and is reported as a length mismatch, not as a gap. With width 12 the last valid
    // component is 11. In the global layout the evaluator would have to take the whole state, 12
    // values instead of 5.
    const Row rows[] = {
        {"reversed output", [](M& m) { m.output_slots[0].output_start = 4; }, 12,
         "generic stage stage.test has an invalid output slot range"},
        {"reversed components", [](M& m) { m.output_slots[0].component_start = 12; }, 12,
         "generic stage stage.test has an invalid component slot range"},
        {"unequal lengths", [](M& m) { m.output_slots[0].component_stop = 12; }, 12,
         "generic stage stage.test output slot length does not match component length"},
        {"output twice", [](M& m) { m.output_slots[0] = {5, 5, "propagated", 10, 11, 1, 2, {}}; }, 12,
         "stage output columns are not contiguous in evaluator order"},
        {"too few outputs", [](M& m) { m.output_slots.pop_back(); }, 12,
         "stage output layout length does not match evaluator output length"},
        {"component beyond state",
         [](M& m) { m.output_slots[0].component_start = 12, m.output_slots[0].component_stop = 13; }, 12,
         "generic stage stage.test maps a component outside the stage state"},
        {"parameter index beyond count", [](M& m) { m.input_components[4].parameter_index = 5; }, 12,
         "generic stage stage.test local parameter index 5 is outside or repeats its parameter map"},
        {"parameter index repeated", [](M& m) { m.input_components[4].parameter_index = 3; }, 12,
         "generic stage stage.test local parameter index 3 is outside or repeats its parameter map"},
        {"not dense", [](M& m) { m.parameter_count = 1u << 30; }, 12,
         "generic stage stage.test local parameter map is not dense"},
        {"input beyond state", [](M& m) { m.input_components[4].global_component = 12; }, 12,
         "generic stage stage.test maps a component outside the stage state"},
        {"global width", [](M& m) { m.parameter_layout = "global-value-momentum"; }, 12,
         "evaluator input length 5 does not match stage state parameter count 12"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row edits a new manifest and loads a new evaluator, so one row's damage does not
        // carry over into the next.
        M m = stage_manifest();
        row.edit(m);
        auto stage = build_generic_stage_evaluator(m, load(two_leaf_tree()), row.width);
        ASSERT_FALSE(stage);
        EXPECT_EQ(stage.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(stage.error().message, row.message);
    }
}

// A run is (position in the list, first index, length). In the first list the indices 5, 6 stand
// at position 3 and give {3, 5, 2}; the lone 9 becomes a run of length 1. A step back, as from 6
// to 0 in the second list, starts a new run just as a gap does.
TEST(RowRoadRuns, CoalescedRuns) {
    const std::vector<std::uint64_t> a{0, 1, 2, 5, 6, 9};
    EXPECT_EQ(coalesce_index_runs(a), (std::vector<IndexRun>{{0, 0, 3}, {3, 5, 2}, {5, 9, 1}}));
    const std::vector<std::uint64_t> b{4, 5, 6, 0, 1, 8, 2};
    EXPECT_EQ(coalesce_index_runs(b), (std::vector<IndexRun>{{0, 4, 3}, {3, 0, 2}, {5, 8, 1}, {6, 2, 1}}));
    // An empty result means that no two neighbours could be joined, so runs would bring nothing
    // over the plain list. A single index falls under the same rule, while one joined pair is
    // enough to get runs back.
    EXPECT_TRUE(coalesce_index_runs(std::vector<std::uint64_t>{1, 3, 5}).empty());
    EXPECT_TRUE(coalesce_index_runs(std::vector<std::uint64_t>{7}).empty());
    EXPECT_EQ(coalesce_index_runs(std::vector<std::uint64_t>{3, 4}), (std::vector<IndexRun>{{0, 3, 2}}));
    // Both members of a pair must advance by one for a run to go on. From (1, 1) to (2, 10) the
    // first does and the second does not, so the run is split there.
    const std::vector<IndexPair> pairs{{0, 0}, {1, 1}, {2, 10}, {3, 11}};
    EXPECT_EQ(coalesce_pair_runs(pairs), (std::vector<PairRun>{{0, 0, 2}, {2, 10, 2}}));
}

}  // namespace
}  // namespace corvesta::evaluator

namespace corvesta::evaluator {
namespace {

// The leaf layout of evaluator trees and the ABI of JIT descriptors: what
// loading refuses before any payload is read.
TEST(RowRoadLayout, LeafLayoutsAndRefusals) {
    // A root chunked node of input length 6 with maps (0, 2) and (2, 3, 5).
    Chunked root;
    // The leaves "a" and "b" have no kernel behind them. The layout is derived from the
    // descriptors alone, so this test needs no C compiler and does not use the fixture.
    root.required_runtime_capabilities = {"symbolica.compiled-cpp.complex-f64.v1"};
    root.input_len = 6;
    root.chunk_input_indices = std::vector<std::vector<std::uint64_t>>{{0, 2}, {2, 3, 5}};
    root.chunks = {EvaluatorManifest(leaf("a", 2, 1)), EvaluatorManifest(leaf("b", 3, 2))};
    auto layout = build_evaluator_leaf_layout(EvaluatorManifest(root));
    ASSERT_TRUE(layout) << layout.error().message;
    ASSERT_EQ(layout->size(), 2u);
    EXPECT_EQ((*layout)[0].input_map, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ((*layout)[1].input_map, (std::vector<std::uint64_t>{2, 3, 5}));
    // Output ranges are half-open and follow the order of the chunks: a has one output and takes
    // [0, 1), so b with two takes [1, 3).
    EXPECT_EQ((*layout)[1].output_start, 1u);
    EXPECT_EQ((*layout)[1].output_end, 3u);
    // A legacy node hands both leaves the identity and tiles [0, 2), [2, 5).
    Chunked legacy;
    legacy.required_runtime_capabilities = root.required_runtime_capabilities;
    legacy.chunks = {EvaluatorManifest(leaf("a", 4, 2)), EvaluatorManifest(leaf("b", 4, 3))};
    auto identity = build_evaluator_leaf_layout(EvaluatorManifest(legacy));
    ASSERT_TRUE(identity);
    EXPECT_EQ((*identity)[1].input_map, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ((*identity)[1].output_start, 2u);

    struct Row {
        const char* label;
        EvaluatorManifest tree;
        const char* message;
    };
    // Edits a copy of the valid root, so the rows are independent of one another.
    auto with = [&](auto edit) {
        Chunked c = root;
        edit(c);
        return EvaluatorManifest(std::move(c));
    };
    // The map {2, 0} stays in range and fails on its order alone; index 6 is one past the last
    // input of a node of length 6. The row without chunks also clears the maps, so that the empty
    // list itself is refused and not a difference between the two counts.
    const std::vector<Row> rows = {
        {"unordered map", with([](Chunked& c) { (*c.chunk_input_indices)[0] = {2, 0}; }),
         "chunked evaluator input map is inconsistent with child inputs"},
        {"map beyond input", with([](Chunked& c) { (*c.chunk_input_indices)[1] = {2, 3, 6}; }),
         "chunked evaluator input map is inconsistent with child inputs"},
        {"maps without input length", with([](Chunked& c) { c.input_len.reset(); }),
         "chunked evaluator input metadata is incomplete"},
        {"empty output", with([](Chunked& c) { c.chunks[0] = EvaluatorManifest(leaf("a", 2, 0)); }),
         "evaluator leaf has an empty output range"},
        {"no chunks", with([](Chunked& c) {
             c.chunks.clear();
             c.chunk_input_indices->clear();
         }),
         "generic serialized evaluator chunk list is empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto r = build_evaluator_leaf_layout(row.tree);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(r.error().message, row.message);
    }
}

// The descriptor starts out valid, and the check accepts it before the rows edit it. Path and
// optimization level are left unset, so this check does not depend on them. The expected messages
// assume a 64-bit little-endian host.
TEST(RowRoadLayout, JitDescriptorAbiInOrder) {
    TarnexApplication d;
    d.runtime_capability = "tarnex.application.complex-f64.v1";
    d.application_abi = "tarnex-application-storage-v3";
    d.input_len = 1;
    d.output_len = 1;
    d.element_layout = "complex-f64";
    d.batch_layout = "row-major";
    d.compiler_type = "native";
    d.translation_mode = "indirect";
    d.word_bits = 64;
    d.endianness = "little";
    ASSERT_TRUE(check_tarnex_application_abi(d));
    struct Row {
        const char* label;
        void (*edit)(TarnexApplication&);
        CorvestaErrorKind kind;
        const char* message;
    };
    const Row rows[] = {
        {"capability", [](TarnexApplication& x) { x.runtime_capability = "x"; },
         CorvestaErrorKind::UnsupportedRuntimeCapability,
         "unsupported runtime capability \"x\"; a direct TarnEx evaluator requires \"tarnex.application.complex-f64.v1\""},
        {"abi", [](TarnexApplication& x) { x.application_abi = "v2"; }, CorvestaErrorKind::Compatibility,
         "TarnEx application ABI \"v2\" is unsupported; this runtime requires \"tarnex-application-storage-v3\""},
        {"lengths", [](TarnexApplication& x) { x.output_len = 0; }, CorvestaErrorKind::InvalidArgument,
         "TarnEx application input_len and output_len must both be positive"},
        {"layout", [](TarnexApplication& x) { x.batch_layout = "column-major"; }, CorvestaErrorKind::Compatibility,
         "unsupported TarnEx application layout element=\"complex-f64\", batch=\"column-major\""},
        {"compiler", [](TarnexApplication& x) { x.compiler_type = "bytecode"; }, CorvestaErrorKind::Compatibility,
         "unsupported TarnEx compiler type \"bytecode\"; expected \"native\""},
        {"translation", [](TarnexApplication& x) { x.translation_mode = "direct"; }, CorvestaErrorKind::Compatibility,
         "unsupported TarnEx translation \"direct\"; direct translation is not a stable artifact ABI"},
        {"word bits", [](TarnexApplication& x) { x.word_bits = 32; }, CorvestaErrorKind::Compatibility,
         "TarnEx application requires a 32-bit runtime, but this host uses 64 bits"},
        {"endianness", [](TarnexApplication& x) { x.endianness = "big"; }, CorvestaErrorKind::Compatibility,
         "TarnEx application endianness \"big\" is incompatible with host endianness \"little\""},
        {"defuns", [](TarnexApplication& x) { x.required_defuns = {"f", "g"}; },
         CorvestaErrorKind::UnsupportedRuntimeCapability,
         "unsupported runtime capability \"tarnex.application.complex-f64.v1\"; external functions are not self-contained: f, g"},
        {"first failure only",
         [](TarnexApplication& x) {
             // Two fields are wrong at once, and the message for the ABI alone is expected: the
             // checks run in a fixed order and stop at the first failure, with the ABI ahead of
             // the word size.
             x.application_abi = "v2";
             x.word_bits = 32;
         },
         CorvestaErrorKind::Compatibility,
         "TarnEx application ABI \"v2\" is unsupported; this runtime requires \"tarnex-application-storage-v3\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The edit goes to a copy, which keeps d valid for the next row and ties each message to
        // its own edit.
        TarnexApplication x = d;
        row.edit(x);
        Status st = check_tarnex_application_abi(x);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, row.kind);
        EXPECT_EQ(st.error().message, row.message);
    }
}

}  // namespace
}  // namespace corvesta::evaluator
