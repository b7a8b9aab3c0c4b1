// JIT row applications as evaluator leaves: row images written here by a
// small tool on the JIT library (a Symbolica listing compiled and stored),
// loaded from their bytes with the configuration the image stores, run over
// batches against the same formula in C++, and the refusals of the loader:
// an image compiled for the plane arena, a count mismatch, an image whose
// stored configuration says what the descriptor does not.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/evaluator/loaded_evaluator.hpp"
#include "jit/application_file.hpp"
#include "jit/symbolica.hpp"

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
std::vector<std::uint8_t> row_image(std::uint32_t options, std::string_view listing = kProduct, std::uint64_t params = 2) {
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
        {"plane-arena image", row_image(kRowOptions | jit::kOptDirectArena), descriptor(level), CorvestaErrorKind::Compatibility,
         "TarnEx application kernels/product.tarnex is compiled for the plane arena and cannot run as a row evaluator"},
        {"not complex", row_image(kRowOptions & ~jit::kOptComplex, kRealProduct, 4), descriptor(level), CorvestaErrorKind::Compatibility,
         "TarnEx application kernels/product.tarnex is not a complex Symbolica evaluator"},
        {"counts", row_image(kRowOptions), wider, CorvestaErrorKind::Integrity,
         "TarnEx application kernels/product.tarnex has counts states=0, params=4, outputs=2, diffs=0; expected 0, 6, 2, 0"},
        {"optimization level", row_image(kRowOptions), other_level, CorvestaErrorKind::Integrity,
         fmt::format("TarnEx application kernels/product.tarnex declares optimization level {} but stores optimization level {}",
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
        else EXPECT_TRUE(leaf.error().message.starts_with("could not load TarnEx application kernels/product.tarnex with ABI "
                                                           "tarnex-application-storage-v3: "))
            << leaf.error().message;
    }
}

// The image's own configuration decides: a TARNEX_TOML that asks for
// another compiler or level takes no part in the load.
TEST(JitRowLeaf, TheEnvironmentDoesNotSteerTheLoad) {
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/jit_row_leaf_test.toml";
    { std::FILE* f = std::fopen(path.c_str(), "w"); if (f) { std::fputs("compiler = \"bytecode\"\nopt_level = 0\n", f); std::fclose(f); } }
    ::setenv("TARNEX_TOML", path.c_str(), 1);
    const auto bytes = row_image(kRowOptions);
    auto leaf = load_tarnex_application(bytes, "kernels/product.tarnex", descriptor(stored_level(kRowOptions)));
    ::unsetenv("TARNEX_TOML");
    ASSERT_TRUE(leaf) << leaf.error().message;
}

}  // namespace
}  // namespace corvesta::evaluator
