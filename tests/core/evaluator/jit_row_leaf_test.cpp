// JIT row applications as evaluator leaves: row images written here by a
// small tool on the JIT library (a Symbolica listing compiled and stored),
// loaded from their bytes with the configuration the image stores, run over
// batches against the same formula in C++, and the refusals of the loader:
// an image compiled for the plane arena, a count mismatch, an image whose
// stored configuration says what the descriptor does not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/evaluator/aosoa.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/compiler/symbolica.hpp"

namespace corvesta::evaluator {
namespace {

// (a, b) -> a·b over complex parameters: the complex program reads two
// complex parameters (four reals) and writes one complex output.
constexpr std::string_view kProduct = R"(([('mul', ('temp', 0), [('param', 0), ('param', 1)], 0),
('assign', ('out', 0), ('temp', 0))], 0, []))";

// The same product written over real parameters (re a, im a, re b, im b):
// the counts a complex leaf needs, without the complex flag.
constexpr std::string_view kRealProduct = R"(([('mul', ('temp', 0), [('param', 0), ('param', 2)], 0),
('mul', ('temp', 1), [('param', 1), ('param', 3)], 0),
('mul', ('temp', 2), [('temp', 1), ('const', 0)], 0),
('add', ('temp', 3), [('temp', 0), ('temp', 2)], 0),
('mul', ('temp', 4), [('param', 0), ('param', 3)], 0),
('mul', ('temp', 5), [('param', 1), ('param', 2)], 0),
('add', ('temp', 6), [('temp', 4), ('temp', 5)], 0),
('assign', ('out', 0), ('temp', 3)),
('assign', ('out', 1), ('temp', 6))], 0, [-1]))";

// The test-only row-image tool: the listing compiled with `options` and stored.
std::vector<std::uint8_t> row_image(std::uint32_t options, std::string_view listing = kProduct,
                                    std::uint64_t params = 2) {
    jit::Config config;
    config.ty = jit::CompilerType::Native;
    config.options = options;
    auto app = jit::read_symbolica_model(config, listing, params);
    if (!app) {
        ADD_FAILURE() << app.error().message;
        return {};
    }
    auto image = jit::write_application_image(*app);
    if (!image) {
        ADD_FAILURE() << image.error().message;
        return {};
    }
    return *image;
}

constexpr std::uint32_t kRowOptions = (jit::kDefaultOptions | jit::kOptSymbolica | jit::kOptComplex) & ~jit::kOptDirect;

TarnexApplication descriptor(std::uint8_t level) {
    TarnexApplication d;
    d.runtime_capability = "tarnex.application.complex-f64.v1";
    d.application_path = "kernels/product.tarnex";
    d.application_abi = "tarnex-application-storage-v3";
    d.input_len = 2;
    d.output_len = 1;
    d.element_layout = "complex-f64";
    d.batch_layout = "row-major";
    d.compiler_type = "native";
    d.translation_mode = "indirect";
    d.optimization_level = level;
    d.word_bits = 64;
    d.endianness = "little";
    return d;
}

std::uint8_t stored_level(std::uint32_t options) {
    jit::Config c;
    c.options = options;
    return c.opt_level();
}

TEST(JitRowLeaf, RowsEqualTheProductAndOnePointCalls) {
    const auto bytes = row_image(kRowOptions);
    ASSERT_FALSE(bytes.empty());
    auto leaf = load_tarnex_application(bytes, "kernels/product.tarnex", descriptor(stored_level(kRowOptions)));
    ASSERT_TRUE(leaf) << leaf.error().message;
    EvaluatorLeaf l(std::move(*leaf));
    // With SIMD code the 37 rows run as lane groups plus a scalar remainder,
    // and every one-point call on the scalar entry: the two roads agree.
    const jit::Applet& applet = std::get<TarnexApplicationLeaf>(l).applet;
    RecordProperty("simd_lanes", static_cast<int>(applet.lanes()));
    if (jit::processor_features().avx) {
        EXPECT_TRUE(applet.can_simd());
    }
    const std::uint64_t n = 37;
    std::vector<Complex> in, out(n);
    for (std::uint64_t p = 0; p < n; ++p) {
        in.emplace_back(0.5 + 0.1 * static_cast<double>(p), -0.25);
        in.emplace_back(-1.0, 0.05 * static_cast<double>(p));
    }
    ASSERT_TRUE(call_evaluator_leaf(l, n, in, out));
    for (std::uint64_t p = 0; p < n; ++p) {
        std::vector<Complex> one(1);
        ASSERT_TRUE(call_evaluator_leaf(l, 1, std::span(in).subspan(2 * p, 2), one));
        EXPECT_EQ(out[p], one[0]) << p;
        EXPECT_NEAR(std::abs(out[p] - in[2 * p] * in[2 * p + 1]), 0.0, 1e-15) << p;
    }
    std::vector<Complex> short_in(2 * n - 1);
    EXPECT_EQ(call_evaluator_leaf(l, n, short_in, out).error().message, "parameter buffer has length 73, expected 74");
}

// out[k] = p[k] · p[(k + 1) mod 16] over sixteen complex parameters: a leaf
// wide enough (16 + 16 components) for the batch evaluation's lane groups.
std::string wide_listing() {
    std::string body;
    for (int k = 0; k < 16; ++k)
        body += fmt::format(
            "('mul', ('temp', {0}), [('param', {0}), ('param', {1})], 0), ('assign', ('out', {0}), ('temp', {0})), ", k,
            (k + 1) % 16);
    body.resize(body.size() - 2);
    return "([" + body + "], 0, [])";
}

Result<EvaluatorLeaf> jit_leaf(std::string_view listing, std::uint64_t inputs, std::uint64_t outputs) {
    const auto bytes = row_image(kRowOptions, listing, inputs);
    TarnexApplication d = descriptor(stored_level(kRowOptions));
    d.input_len = inputs;
    d.output_len = outputs;
    return EvaluatorLeaf(CORVESTA_TRY(load_tarnex_application(bytes, "kernels/leaf.tarnex", d)));
}

std::vector<Complex> rows_of(std::uint64_t n, std::uint64_t width) {
    std::vector<Complex> in;
    for (std::uint64_t p = 0; p < n; ++p)
        for (std::uint64_t k = 0; k < width; ++k)
            in.emplace_back(0.5 + 0.1 * static_cast<double>(p) - 0.03 * static_cast<double>(k),
                            -0.25 + 0.05 * static_cast<double>(p * k % 7));
    return in;
}

// The lane-group road: 37 points packed into lane groups, each group one
// SIMD run of the row entry, unpacked, equal 37 one-point calls (which take
// the scalar entry) bit for bit; the padding lanes never reach the rows.
TEST(JitRowLeaf, LaneGroupsEqualOnePointCalls) {
    auto product = jit_leaf(kProduct, 2, 1);
    ASSERT_TRUE(product) << product.error().message;
    const jit::Applet& applet = std::get<TarnexApplicationLeaf>(*product).applet;
    if (!applet.can_simd() || applet.lanes() < 2) GTEST_SKIP() << "no SIMD code on this processor";
    const std::uint64_t lanes = applet.lanes(), n = 37;
    EXPECT_EQ(aosoa_lanes(*product), lanes);
    // Stage runs take any JIT leaf that fills a group; the batch evaluation
    // only wide ones. A native leaf never.
    EXPECT_TRUE(aosoa_eligible(*product, n, false));
    EXPECT_TRUE(aosoa_eligible(*product, lanes, false));
    EXPECT_FALSE(aosoa_eligible(*product, lanes - 1, false));
    EXPECT_FALSE(aosoa_eligible(*product, n, true));
    const EvaluatorLeaf native(NativeCompiledLeaf{});
    EXPECT_FALSE(aosoa_eligible(native, n, false));
    EXPECT_EQ(aosoa_lanes(native), 1u);

    const std::vector<Complex> in = rows_of(n, 2);
    std::vector<double> packed, outputs;
    auto groups = pack_aosoa_parameters(in, n, 2, 2, lanes, std::nullopt, packed);
    ASSERT_TRUE(groups) << groups.error().message;
    outputs.assign(*groups * 2 * lanes, 0.0);
    auto handled = run_tarnex_leaf_aosoa(*product, *groups, packed, outputs);
    ASSERT_TRUE(handled) << handled.error().message;
    EXPECT_TRUE(*handled);
    std::vector<Complex> out(n);
    ASSERT_TRUE(unpack_aosoa_outputs(outputs, n, 1, lanes, 1, 0, out));
    for (std::uint64_t p = 0; p < n; ++p) {
        std::vector<Complex> one(1);
        ASSERT_TRUE(call_evaluator_leaf(*product, 1, std::span(in).subspan(2 * p, 2), one));
        EXPECT_EQ(out[p], one[0]) << p;
    }
    // A native leaf is not handled and nothing is checked.
    auto declined = run_tarnex_leaf_aosoa(native, 3, {}, {});
    ASSERT_TRUE(declined);
    EXPECT_FALSE(*declined);
    struct Refusal {
        const char* name;
        std::uint64_t groups;
        std::size_t parameters, outputs;
        std::string message;
    };
    const std::uint64_t g = *groups;
    const Refusal refusals[] = {
        {"short parameters", g, packed.size() - 1, outputs.size(),
         fmt::format("AoSoA parameter buffer has length {}, expected {}", packed.size() - 1, packed.size())},
        {"long outputs", g, packed.size(), outputs.size() + 1,
         fmt::format("AoSoA output buffer has length {}, expected {}", outputs.size() + 1, outputs.size())},
        {"overflowing groups", std::numeric_limits<std::uint64_t>::max() / 2, packed.size(), outputs.size(),
         "TarnEx AoSoA parameter buffer length overflows usize"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::vector<double> p(r.parameters), o(r.outputs);
        auto refused = run_tarnex_leaf_aosoa(*product, r.groups, p, o);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(refused.error().message, r.message);
    }
}

// The batch evaluation takes the lane-group road for a wide JIT leaf (its
// packing shows in the timed counters), a narrow one the row road; both
// give the one-point calls' values bit for bit.
TEST(JitRowLeaf, TheBatchEvaluationTakesLaneGroupsForWideLeaves) {
    auto wide = jit_leaf(wide_listing(), 16, 16);
    ASSERT_TRUE(wide) << wide.error().message;
    const jit::Applet& applet = std::get<TarnexApplicationLeaf>(*wide).applet;
    if (!applet.can_simd() || applet.lanes() < 2) GTEST_SKIP() << "no SIMD code on this processor";
    const std::uint64_t lanes = applet.lanes(), n = 37, groups = (n + lanes - 1) / lanes;
    LoadedEvaluator e;
    e.leaves.push_back(std::move(*wide));
    e.leaf_input_maps.emplace_back();
    e.leaf_input_runs.emplace_back();
    e.input_len = e.output_len = 16;
    const std::vector<Complex> in = rows_of(n, 16);
    std::vector<Complex> out;
    auto timing = evaluate_compiled_evaluator_batch_timed(e, n, in, out);
    ASSERT_TRUE(timing) << timing.error().message;
    EXPECT_EQ(timing->leaf_input_copy_component_count, groups * lanes * 16);  // padding lanes included
    EXPECT_EQ(timing->backend_call_count, 1u);
    EXPECT_EQ(timing->evaluator_output_gather_component_count, n * 16);
    EXPECT_EQ(e.aosoa_parameters.size(), groups * 16 * 2 * lanes);
    ASSERT_EQ(out.size(), n * 16);
    for (std::uint64_t p = 0; p < n; ++p) {
        std::vector<Complex> one;
        ASSERT_TRUE(evaluate_compiled_evaluator_batch(e, 1, std::span(in).subspan(16 * p, 16), one));
        for (std::uint64_t k = 0; k < 16; ++k) {
            ASSERT_EQ(out[16 * p + k], one[k]) << p << " " << k;
            ASSERT_EQ(out[16 * p + k], in[16 * p + k] * in[16 * p + (k + 1) % 16]) << p << " " << k;
        }
    }
    // Too few points for a group: the row road, nothing packed.
    auto few = evaluate_compiled_evaluator_batch_timed(e, lanes - 1, std::span(in).first(16 * (lanes - 1)), out);
    ASSERT_TRUE(few);
    EXPECT_EQ(few->leaf_input_copy_component_count, 0u);
}

TEST(JitRowLeaf, LoaderRefusals) {
    const std::uint8_t level = stored_level(kRowOptions);
    struct Row {
        const char* label;
        std::vector<std::uint8_t> bytes;
        TarnexApplication descriptor;
        CorvestaErrorKind kind;
        std::string message;
    };
    auto wider = descriptor(level);
    wider.input_len = 3;
    auto other_level = descriptor(static_cast<std::uint8_t>(level == 2 ? 1 : 2));
    auto abi = descriptor(level);
    abi.application_abi = "tarnex-application-storage-v2";
    const std::vector<Row> rows = {
        {"plane-arena image", row_image(kRowOptions | jit::kOptDirectArena), descriptor(level),
         CorvestaErrorKind::Compatibility,
         "TarnEx application kernels/product.tarnex is compiled for the plane arena and cannot run as a row evaluator"},
        {"not complex", row_image(kRowOptions & ~jit::kOptComplex, kRealProduct, 4), descriptor(level),
         CorvestaErrorKind::Compatibility,
         "TarnEx application kernels/product.tarnex is not a complex Symbolica evaluator"},
        {"counts", row_image(kRowOptions), wider, CorvestaErrorKind::Integrity,
         "TarnEx application kernels/product.tarnex has counts states=0, params=4, outputs=2, diffs=0; expected 0, 6, 2, 0"},
        {"optimization level", row_image(kRowOptions), other_level, CorvestaErrorKind::Integrity,
         fmt::format(
             "TarnEx application kernels/product.tarnex declares optimization level {} but stores optimization level {}",
             level == 2 ? 1 : 2, level)},
        {"abi", row_image(kRowOptions), abi, CorvestaErrorKind::Compatibility,
         "TarnEx application ABI \"tarnex-application-storage-v2\" is unsupported; this runtime requires "
         "\"tarnex-application-storage-v3\""},
        {"truncated image", std::vector<std::uint8_t>(8, 0), descriptor(level), CorvestaErrorKind::Compatibility, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto leaf = load_tarnex_application(row.bytes, "kernels/product.tarnex", row.descriptor);
        ASSERT_FALSE(leaf);
        EXPECT_EQ(leaf.error().kind, row.kind);
        if (!row.message.empty()) EXPECT_EQ(leaf.error().message, row.message);
        else
            EXPECT_TRUE(
                leaf.error().message.starts_with("could not load TarnEx application kernels/product.tarnex with ABI "
                                                 "tarnex-application-storage-v3: "))
                << leaf.error().message;
    }
}

// The image's own configuration decides: a TARNEX_TOML that asks for
// another compiler or level takes no part in the load.
TEST(JitRowLeaf, TheEnvironmentDoesNotSteerTheLoad) {
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/jit_row_leaf_test.toml";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f) {
            std::fputs("compiler = \"bytecode\"\nopt_level = 0\n", f);
            std::fclose(f);
        }
    }
    ::setenv("TARNEX_TOML", path.c_str(), 1);
    const auto bytes = row_image(kRowOptions);
    auto leaf = load_tarnex_application(bytes, "kernels/product.tarnex", descriptor(stored_level(kRowOptions)));
    ::unsetenv("TARNEX_TOML");
    ASSERT_TRUE(leaf) << leaf.error().message;
}

}  // namespace
}  // namespace corvesta::evaluator
