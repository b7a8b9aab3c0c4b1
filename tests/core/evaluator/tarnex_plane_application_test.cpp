// JIT plane applications built from Symbolica listings: the image loads back
// under the canonical configuration and evaluates the program over planes
// (checked against std::complex) with the scalar kernel alone and with every
// SIMD form the host has; hostile images and descriptors are refused with
// their messages before any kernel is built.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <vector>

#include "core/evaluator/tarnex_plane_application.hpp"
#include "core/foundations/digest.hpp"
#include "jit/compiler/application_file.hpp"

namespace corvesta::evaluator {
namespace {

using eager_runtime::EagerPlaneDescriptor;
using cplx = std::complex<double>;

// out0 = p0 * p1, out1 = p0 + (1/2 + 3i/4) * p1
constexpr std::string_view kListing =
    "([('mul', ('out', 0), [('param', 0), ('param', 1)], 0), "
    "('mul', ('temp', 0), [('param', 1), ('const', 0)], 0), "
    "('add', ('out', 1), [('param', 0), ('temp', 0)], 0)], 0, [1/2+3𝑖/4])";

// Translates the listing for two complex inputs, two complex outputs, optimization level 2 and no
// compression. A failed translation is recorded with EXPECT, since ASSERT cannot return from a
// function with a result, and the caller then goes on with an empty image.
std::vector<std::uint8_t> image() {
    auto bytes = translate_symbolica_plane_application(kListing, 2, 2, 2, false);
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Split-complex storage for one run: planes 0 to 3 hold p0.re, p0.im, p1.re and p1.im, planes 4 to
// 7 take out0 and out1 in the same order. Everything starts at -7.0, so an output value the run
// leaves untouched keeps that number.
struct Planes {
    std::vector<std::vector<double>> data;
    std::vector<EagerPlaneDescriptor> table;
    explicit Planes(std::size_t n) : data(8, std::vector<double>(n, -7.0)) {
        for (std::size_t i = 0; i < n; ++i) {
            data[0][i] = 0.25 * i - 1.0;
            data[1][i] = 1.0 / (i + 1);
            data[2][i] = -3.0 + i;
            data[3][i] = 0.5 * i * i;
        }
        // The table borrows pointers into data, so data must outlive it and its vectors must not
        // be resized. A copied Planes would still point at the planes of the original.
        for (auto& d : data) table.push_back({d.data(), d.size()});
    }
};

// Recomputes both outputs from the input planes after the run, so it relies on the run leaving
// planes 0 to 3 unchanged. At point 0, a = -1+i and b = -3, which gives out0 = 3-3i and out1 =
// -2.5-1.25i.
void expect_program_values(const Planes& p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const cplx a(p.data[0][i], p.data[1][i]), b(p.data[2][i], p.data[3][i]);
        const cplx out0 = a * b, out1 = a + cplx(0.5, 0.75) * b;
        // The tolerance grows with the size of the complex result, and the added 1 keeps it from
        // shrinking to zero where the result is close to zero.
        EXPECT_NEAR(p.data[4][i], out0.real(), 1e-13 * (1 + std::abs(out0)));
        EXPECT_NEAR(p.data[5][i], out0.imag(), 1e-13 * (1 + std::abs(out0)));
        EXPECT_NEAR(p.data[6][i], out1.real(), 1e-13 * (1 + std::abs(out1)));
        EXPECT_NEAR(p.data[7][i], out1.imag(), 1e-13 * (1 + std::abs(out1)));
    }
}

TEST(TarnexPlaneApplication, EvaluatesOverPlanesAtEveryHostWidth) {
    const auto bytes = image();
    using jit::NativeForm;
    std::vector<std::pair<std::string, jit::FormChoice>> forms = {{"host", {}}};
    // Falls back to the Sse form on a host that cannot run the Scalar one; the one-lane
    // expectation below holds for either choice.
    const NativeForm scalar = jit::host_runs(NativeForm::Scalar) ? NativeForm::Scalar : NativeForm::Sse;
    forms.push_back({"scalar", {scalar, std::nullopt}});
    // Added only where the processor can run it, so elsewhere the test passes with the first two
    // entries.
    if (jit::host_runs(NativeForm::Avx4)) forms.push_back({"avx4", {scalar, NativeForm::Avx4}});
    for (const auto& [name, choice] : forms) {
        SCOPED_TRACE(name);
        // The host entry leaves out the form argument, so the loader picks for itself and the
        // empty choice stored in the list is not passed on. The layout {2, 2, true} means two
        // complex inputs and two complex outputs, each split into a real and an imaginary plane.
        auto app = name == "host" ? load_storage_v3_plane_application(bytes, "k", {2, 2, true})
                                  : load_storage_v3_plane_application(bytes, "k", {2, 2, true}, choice);
        ASSERT_TRUE(app) << app.error().message;
        // Two inputs and two outputs at two planes each make eight. The level and compression
        // checked next are not passed to the loader, so they must come out of the image.
        EXPECT_EQ((*app)->plane_count(), 8u);
        EXPECT_EQ((*app)->optimization_level(), 2);
        EXPECT_FALSE((*app)->compression());
        // Lane counts are checked only where the form was chosen here; for the host entry the
        // count depends on the processor.
        if (name == "scalar") {
            EXPECT_EQ((*app)->lane_count(), 1u);
        }
        if (name == "avx4") {
            EXPECT_EQ((*app)->lane_count(), 4u);
        }
        // With four lanes, 1 point is less than one vector, 4 points fill exactly one, and 11
        // points fill two and leave three over.
        for (std::size_t n : {1u, 4u, 11u}) {
            Planes p(n);
            ASSERT_TRUE((*app)->run_planes(p.table.data(), static_cast<std::uint32_t>(n)));
            expect_program_values(p, n);
        }
    }
}

TEST(TarnexPlaneApplication, TranslationRefusals) {
    // Blanks, tabs and newlines alone count as an empty listing.
    auto empty = translate_symbolica_plane_application(" \n\t ", 1, 1, 2, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Symbolica instruction representation must not be empty");
    auto level = translate_symbolica_plane_application(kListing, 2, 2, 4, false);
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error().message, "TarnEx optimization level 4 is unsupported; expected 0 through 3");
    // A parameter past the declared inputs has no state plane to read.
    auto beyond = translate_symbolica_plane_application(kListing, 1, 2, 2, false);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind, CorvestaErrorKind::Serialization);
    // Level 1 with compression differs from image() in both settings, so the loaded values below
    // cannot be right by being fixed at 2 and false.
    auto compressed = translate_symbolica_plane_application(kListing, 2, 2, 1, true);
    ASSERT_TRUE(compressed) << compressed.error().message;
    auto app = load_storage_v3_plane_application(*compressed, "k", {2, 2, true});
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_TRUE((*app)->compression());
    EXPECT_EQ((*app)->optimization_level(), 1);
}

TEST(TarnexPlaneApplication, HostileImagesAreRefused) {
    const auto bytes = image();
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        PlaneApplicationLayout layout;
        std::string message;
    };
    std::vector<Case> cases;
    // The header takes 16 bytes, so 15 is the longest prefix that gets this message; the loop
    // further down starts at 16 and expects another one.
    cases.push_back({"truncated header",
                     {bytes.begin(), bytes.begin() + 15},
                     {2, 2, true},
                     "TarnEx plane application k is truncated before its storage-v3 header"});
    auto magic = bytes;
    magic[0] ^= 1;
    cases.push_back({"magic", magic, {2, 2, true}, "TarnEx plane application k has invalid application magic"});
    auto version = bytes;
    // Byte 8 is the low byte of the storage version that follows the eight bytes of magic.
    version[8] = 2;
    cases.push_back(
        {"version", version, {2, 2, true}, "TarnEx plane application k uses storage version 2, expected 3"});
    auto trailing = bytes;
    trailing.push_back(0);
    cases.push_back(
        {"trailing", trailing, {2, 2, true}, "TarnEx plane application k has 1 unauthenticated trailing bytes"});
    // The image is intact here and in the next case; only the requested layout is wrong. Three
    // complex inputs ask for 3 * 2 = 6 planes where the image has 4.
    cases.push_back({"inputs", bytes, {3, 2, true}, "TarnEx plane application k stores 4 input planes, expected 6"});
    cases.push_back({"outputs", bytes, {2, 1, true}, "TarnEx plane application k stores 4 output planes, expected 2"});
    // Four real inputs and four real outputs match the stored plane counts, so the count checks
    // pass and the refusal has to come from the compiler options.
    cases.push_back({"real layout",
                     bytes,
                     {4, 4, false},
                     "TarnEx plane application k uses noncanonical compiler options; regenerate it with the canonical "
                     "pyVoranTel plane configuration"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = load_storage_v3_plane_application(c.bytes, "k", c.layout);
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error().message, c.message);
    }
    // Every truncation is refused by the reader, never read past.
    for (std::size_t n = 16; n < bytes.size(); ++n) {
        auto app = load_storage_v3_plane_application(std::span(bytes).first(n), "k", {2, 2, true});
        ASSERT_FALSE(app) << n;
        // Only the start of the message is compared, because the rest depends on where the cut
        // falls.
        EXPECT_TRUE(app.error().message.starts_with("could not load TarnEx storage-v3 plane application k: ")) << n;
    }
}

TEST(TarnexPlaneApplication, DescriptorBindsWidthsStridesAndDigest) {
    const auto bytes = image();
    auto descriptor = build_eager_plane_table_descriptor(bytes, 2, 2, "<prepared eager application>");
    ASSERT_TRUE(descriptor) << descriptor.error().message;
    const auto& d = *descriptor;
    // The descriptor is 64 bytes long: eight of magic, six 32-bit words for version, size, input
    // width, output width and the two strides, then a 32-byte SHA-256 of the image.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data()), 8), "QELETD01");
    // Copies the four bytes out, since the byte array need not be aligned for a 32-bit read.
    const auto word = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, d.data() + at, 4);
        return v;
    };
    EXPECT_EQ(word(8), 1u);
    EXPECT_EQ(word(12), 64u);
    EXPECT_EQ(word(16), 2u);
    EXPECT_EQ(word(20), 2u);
    EXPECT_EQ(word(24), 24u);
    EXPECT_EQ(word(28), 24u);
    const Sha256Digest digest = sha256(bytes);
    EXPECT_EQ(std::memcmp(d.data() + 32, digest.data(), 32), 0);
    auto checked = check_eager_plane_table_descriptor(d, bytes, "k");
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->input_width, 2u);

    // The builder compares the widths with the image too: 3 inputs would need 6 planes. The last
    // argument is the name that appears in the message.
    auto wrong = build_eager_plane_table_descriptor(bytes, 3, 2, "L");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "TarnEx plane application L stores 4 input planes, expected 6");

    const std::string incompatible =
        "eager plane-table descriptor k is not compatible with the TarnEx 2.22 P-kernel ABI; regenerate the prepared model";
    struct Case {
        std::string name;
        std::size_t at;
        std::uint8_t value;
        std::string message;
    };
    // Each case overwrites one byte of a valid descriptor. For the words this is the low byte, so
    // 65 at offset 12 turns the size 64 into 65. Flipping a bit of byte 63, the last of the
    // digest, is sure to change it.
    const std::vector<Case> cases = {
        {"magic", 0, 'X', incompatible},
        {"version", 8, 2, incompatible},
        {"size", 12, 65, incompatible},
        {"invocation stride", 24, 25, "eager plane-table descriptor k has inconsistent canonical row strides"},
        {"attachment stride", 28, 16, "eager plane-table descriptor k has inconsistent canonical row strides"},
        {"digest", 63, static_cast<std::uint8_t>(d[63] ^ 1),
         "eager plane-table descriptor k does not authenticate its P-kernel source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = d;
        bad[c.at] = c.value;
        auto r = check_eager_plane_table_descriptor(bad, bytes, "k");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
    // One byte short of the full 64 gets the same answer as a wrong magic, version or size.
    auto short_descriptor = check_eager_plane_table_descriptor(std::span(d).first(63), bytes, "k");
    ASSERT_FALSE(short_descriptor);
    EXPECT_EQ(short_descriptor.error().message, incompatible);
    // The reverse of the digest case: the descriptor stays valid and the image changes in its last
    // byte, so the digest no longer matches.
    auto other_image = bytes;
    other_image.back() ^= 1;
    auto r = check_eager_plane_table_descriptor(d, other_image, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "eager plane-table descriptor k does not authenticate its P-kernel source");
}

}  // namespace
}  // namespace corvesta::evaluator
