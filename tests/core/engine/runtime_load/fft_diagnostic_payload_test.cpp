// The colour-contraction payload of the symmetric-group FFT diagnostic: the
// physics preconditions in their order (checked before any byte is read),
// and the read and decode of a payload written by the colour tests' writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include <fcntl.h>

#include "core/engine/runtime_load/fft_diagnostic_payload.hpp"
#include "core/physics/resolved_physics.hpp"
#include "core/qelbin/qelbin_reader.hpp"
#include "core/qelbin/qelbin_writer.hpp"
#include "tests/core/recurrence/color/color_fixtures.hpp"
#include "tests/support/whole_file.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::runtime_load {
namespace {

namespace fs = std::filesystem;

physics::Helicity helicity(std::string id, bool computed, bool zero, double coefficient) {
    physics::Helicity h;
    h.id = std::move(id);
    h.computed = computed;
    h.structural_zero = zero;
    h.coefficient = coefficient;
    return h;
}

// One selected helicity (plus a structural zero and a zero-weight one that
// do not count) on the contracted full-colour axis.
physics::ResolvedPhysics selected_physics() {
    physics::ResolvedPhysics r;
    r.physics.coverage.helicities = "selected";
    // Only h0 counts. h2 is computed but has weight zero, so the cases below can make it a second
    // live helicity by changing its coefficient alone.
    r.physics.helicities = {helicity("h0", true, false, 1.0), helicity("h1", false, true, 0.0),
                            helicity("h2", true, false, 0.0)};
    r.physics.color_components = {physics::ContractedColor{"c", 0, "contracted"}};
    return r;
}

// The directory is kept between runs, so files from an earlier run may still be there. Tests that
// write containers add their own subdirectory, because the container file name is fixed.
fs::path scratch() {
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "fft_diagnostic_payload_test";
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // Truncation matters because the scratch directory is reused: a longer file from an earlier
    // run would otherwise leave its tail behind the new bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One entry to be stored in a container. The kind is declared separately from the bytes, which
// lets a test file valid bytes under the wrong kind.
struct Member {
    std::string path;
    QelbinMemberKind kind;
    std::vector<std::uint8_t> bytes;
};

// A payload context over an evaluators.qelbin holding `members`, opened the
// way an artifact load opens it (whole-file digest compared).
evaluator::EvaluatorPayloadContext container_context(const fs::path& dir, const std::vector<Member>& members) {
    std::vector<QelbinMemberSpec> specs;
    for (const Member& m : members) specs.push_back(new_qelbin_member_spec(m.path, m.kind, m.bytes).value());
    const fs::path file = dir / "evaluators.qelbin";
    EXPECT_TRUE(publish_qelbin_container(file, std::move(specs)));
    // The digest is taken from the file just published, so it matches whatever the members
    // contain. A damaged member therefore still opens here and can only fail later, when it is
    // decoded.
    const std::vector<std::uint8_t> image = test_support::read_whole_file(file);
    // The descriptor is handed to OwnedFd, which takes over closing it.
    auto container = QelbinContainer::open_verified(OwnedFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)),
                                                    "evaluators.qelbin", sha256(image));
    EXPECT_TRUE(container) << container.error().message;
    auto context = evaluator::evaluator_payload_context_for_directory(dir);
    // The directory context is built first and the opened container attached to it afterwards.
    // Shared ownership keeps the container alive for as long as any copy of the context holds it.
    context.evaluator_payload_container = std::make_shared<const QelbinContainer>(std::move(*container));
    return context;
}

// Three fundamental lines over S_3, from the test-side generator.
const test::ColorFixture& s3_case() { return test::color_fixture("sample", "three lines"); }

// The context has no container and the payload path names nothing, so each expected message can
// only appear if the physics is examined before the payload is looked up.
TEST(FftDiagnosticPayload, PreconditionsComeBeforeAnyRead) {
    const auto root = evaluator::evaluator_payload_context_for_directory(scratch());
    // No payload: nothing is checked, whatever the physics.
    physics::ResolvedPhysics many = selected_physics();
    // Complete coverage is refused further down when a payload is named. Here it passes with a
    // null pointer, which shows that the absence of a payload is decided first.
    many.physics.coverage.helicities = "complete";
    auto none = check_fft_diagnostic_payload(std::nullopt, root, many.physics);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(*none, nullptr);

    struct Case {
        const char* name;
        // A plain function pointer is enough because the edits capture nothing; each one works
        // only on the physics passed to it.
        void (*edit)(physics::ResolvedPhysics&);
        std::string message;
    };
    // Shared by two cases: a second contracted component breaks the "one" in the requirement, and
    // a single LC flow breaks the "contracted".
    const std::string axis = "compiled symmetric-group FFT diagnostic requires one contracted FullColour axis";
    // Each case changes one thing in a physics that would otherwise pass. Setting h2 to 0.5 gives
    // two live helicities, and clearing computed on h0 leaves none. NaN compares unequal to zero,
    // so a NaN weight counts as live and is not skipped.
    const Case cases[] = {
        {"two colour components",
         [](physics::ResolvedPhysics& r) {
             r.physics.color_components.push_back(physics::ContractedColor{"d", 1, ""});
         },
         axis},
        {"an LC flow",
         [](physics::ResolvedPhysics& r) {
             r.physics.color_components = {physics::LcColorFlow{"f", 0, {1, 2}, true, "f", 1.0}};
         },
         axis},
        {"complete coverage", [](physics::ResolvedPhysics& r) { r.physics.coverage.helicities = "complete"; },
         "compiled symmetric-group FFT diagnostic requires generation-time selected helicity coverage"},
        {"two live helicities", [](physics::ResolvedPhysics& r) { r.physics.helicities[2].coefficient = 0.5; },
         "compiled symmetric-group FFT diagnostic requires exactly one generation-time selected helicity"},
        {"a NaN coefficient counts",
         [](physics::ResolvedPhysics& r) { r.physics.helicities[2].coefficient = std::nan(""); },
         "compiled symmetric-group FFT diagnostic requires exactly one generation-time selected helicity"},
        {"none live", [](physics::ResolvedPhysics& r) { r.physics.helicities[0].computed = false; },
         "compiled symmetric-group FFT diagnostic requires exactly one generation-time selected helicity"},
    };
    test_support::expect_refusals(
        cases,
        [&](const Case& c) {
            // Every case starts from a fresh copy, so edits do not accumulate from one case to the
            // next.
            physics::ResolvedPhysics r = selected_physics();
            c.edit(r);
            // The path names no file: a read would fail differently.
            return check_fft_diagnostic_payload("absent.bin", root, r.physics);
        },
        CorvestaErrorKind::Compatibility);
}

// One container serves the good read and the refusals, so the outcomes differ only by the path
// requested.
TEST(FftDiagnosticPayload, ReadsAndDecodesATypedContainerMember) {
    const test::ColorFixture& c = s3_case();
    const fs::path dir = scratch() / "container";
    fs::create_directories(dir);
    std::vector<std::uint8_t> truncated = c.bytes();
    // One missing byte is enough: the container itself stays valid, and the error has to come from
    // decoding the payload.
    truncated.pop_back();
    // table.bin holds the same valid bytes as color.bin under another kind, so only the kind
    // comparison can refuse it.
    const auto root = container_context(dir, {{"color.bin", QelbinMemberKind::ColorContraction, c.bytes()},
                                              {"short.bin", QelbinMemberKind::ColorContraction, truncated},
                                              {"table.bin", QelbinMemberKind::EagerRuntimeTable, c.bytes()}});
    auto decoded = check_fft_diagnostic_payload("color.bin", root, selected_physics().physics);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // A null pointer is also a successful result, meaning no payload was named, so success alone
    // does not show that anything was decoded.
    ASSERT_NE(*decoded, nullptr);
    EXPECT_EQ((*decoded)->storage, ColorStorage::ConvolutionKernels);
    ASSERT_NE((*decoded)->symmetric_group_kernels(), nullptr);
    // The group order for three lines is 3! = 6.
    EXPECT_EQ((*decoded)->symmetric_group_kernels()->order, 6u);

    // A truncated payload is the decoder's error, unchanged.
    auto refused = check_fft_diagnostic_payload("short.bin", root, selected_physics().physics);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Artifact);
    // Only the prefix is compared, which identifies the decoder as the source without fixing its
    // detailed wording.
    EXPECT_TRUE(refused.error().message.starts_with(kColorContractionCodecPrefix)) << refused.error().message;

    struct Case {
        const char* name;
        const char* path;
        CorvestaErrorKind kind;
        std::string message;
    };
    // The error kind separates the causes: a wrong member kind is an integrity error, an
    // undeclared name an invalid argument, and a path with ".." a security error.
    const Case cases[] = {
        {"a member of another kind", "table.bin", CorvestaErrorKind::Integrity,
         "evaluator payload table.bin has qelbin member kind EagerRuntimeTable, expected ColorContraction"},
        {"no such member", "absent.bin", CorvestaErrorKind::InvalidArgument, "unknown qelbin member: absent.bin"},
        {"a path leaving the root", "../color.bin", CorvestaErrorKind::Security,
         "evaluator payload path \"../color.bin\" is not a confined relative path"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto result = check_fft_diagnostic_payload(k.path, root, selected_physics().physics);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, k.kind);
        EXPECT_EQ(result.error().message, k.message);
    }
}

// The payload is decoded from the verified container only: a loose file of
// the same name beside it, or in a directory without a container, is never
// read.
TEST(FftDiagnosticPayload, LooseFilesAreNeverRead) {
    const test::ColorFixture& c = s3_case();
    const fs::path dir = scratch() / "loose";
    fs::create_directories(dir);
    // The loose file holds the full, decodable payload, so a fallback to reading it would succeed
    // and fail the test.
    write_file(dir / "color.bin", c.bytes());
    // This context has a directory but no container attached, and that alone must lead to refusal.
    const auto bare = evaluator::evaluator_payload_context_for_directory(dir);
    auto refused = check_fft_diagnostic_payload("color.bin", bare, selected_physics().physics);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Compatibility);
    EXPECT_EQ(refused.error().message, "typed evaluator payload color.bin requires evaluators.qelbin storage");

    // Now a container is attached, but it holds the payload only under another name. The loose
    // color.bin is still in the same directory, and the lookup must report an unknown member
    // instead of turning to it.
    const auto beside = container_context(dir, {{"other.bin", QelbinMemberKind::ColorContraction, c.bytes()}});
    auto missing = check_fft_diagnostic_payload("color.bin", beside, selected_physics().physics);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "unknown qelbin member: color.bin");
}

}  // namespace
}  // namespace corvesta::runtime_load
