// Native DirectTable binding: every refusal of the binding with its kind and
// message, on libraries compiled here from C source, and the proof that no
// library code runs before the manifest checks have passed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/artifact/payload_inventory.hpp"
#include "core/eager_runtime/direct_execution_arena.hpp"
#include "core/engine/eager_lane/eager_kernel_binding.hpp"
#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "tests/core/engine/eager_lane/native_fixture.hpp"

namespace corvesta::eager_lane {
namespace {

using namespace eager_lane_test;
namespace fs = std::filesystem;

// One row of the refusal table. The change is applied to the library source and the manifest
// before the fixture is built from them, so a row can put its fault on either side of the
// comparison.
struct Refusal {
    const char* name;
    std::function<void(NativeDirectTableSource&, DirectTableManifest&)> change;
    CorvestaErrorKind kind;
    // A function rather than a string, because some messages contain the path of the library,
    // which is known only once the row's fixture exists.
    std::function<std::string(const Fixture&)> message;
    bool before_load;  // the library's constructor must not have run
    // When set, the fixture is told to use other library bytes, and the test compares only the
    // "payload " prefix of the message; the row's message function is then not called.
    bool other_bytes = false;
};

std::string library_description(const Fixture& f) { return (f.root / kLibraryPath).string(); }

// The rows fall into two groups. A fault in the manifest or in the library's digest is found
// without loading, so before_load is true. A fault in the compiled source shows only in the
// metadata or symbols of the loaded library, so before_load is false and the constructor may have
// run.
TEST(EagerNativeBinding, RefusalTable) {
    // The digest that manifest and library must agree on. A row below captures it by reference, so
    // it has to outlive the table.
    const std::string digest = sha256_hex(kStateBytes);
    const std::vector<Refusal> rows{
        {"function name with upper-case hex",
         [](auto&, auto& m) { m.function_name = "pyvorantel_eager_direct_table_k0000002A_v1"; },
         CorvestaErrorKind::Integrity,
         [](const Fixture&) {
             // The expected name is built from the kernel id as eight lower-case hex digits: 42 is
             // 0x2a, giving k0000002a. The comparison is case-sensitive, so 2A does not match.
             return std::string(
                 "eager native DirectTable kernel 42 exports pyvorantel_eager_direct_table_k0000002A_v1, "
                 "expected pyvorantel_eager_direct_table_k0000002a_v1");
         },
         true},
        // The built name is a C identifier, so a name that is not one is
        // refused by the comparison with the built name.
        {"function name not a C identifier", [](auto&, auto& m) { m.function_name = "9kernel"; },
         CorvestaErrorKind::Integrity,
         [](const Fixture&) {
             return std::string(
                 "eager native DirectTable kernel 42 exports 9kernel, expected "
                 "pyvorantel_eager_direct_table_k0000002a_v1");
         },
         true},
        {"wrong evaluator-state digest in the manifest",
         [](auto&, auto& m) { m.state_digest = sha256_hex(std::string_view("another state")); },
         CorvestaErrorKind::Integrity,
         [](const Fixture&) {
             return std::string("eager native DirectTable evaluator-state digest mismatch for kernel 42");
         },
         true},
        {"declared strides differ from the derived layout", [](auto&, auto& m) { m.invocation_stride = 24; },
         CorvestaErrorKind::Integrity,
         [](const Fixture&) {
             // The message gives the declared pair first and the derived one second. Only the
             // invocation stride was changed, so 24 stands against 16 while the other stride
             // agrees.
             return fmt::format("native eager DirectTable {} row strides (24, 16) do not match (16, 16)", kSymbol);
         },
         true},
        {"library bytes differ from the declared digest", [](auto&, auto&) {}, CorvestaErrorKind::Integrity,
         [](const Fixture&) { return std::string(); }, true, true},
        {"metadata version 2", [](auto& s, auto&) { s.version = 2; }, CorvestaErrorKind::Compatibility,
         [](const Fixture&) {
             // Version, feature word, lane word and row stride are numbers in the metadata record,
             // and a mismatch in any of them gives this same message. The four rows are needed to
             // show that each field is really compared.
             return fmt::format("native eager DirectTable {} exports incompatible ABI metadata", kSymbol);
         },
         false},
        {"feature word 30", [](auto& s, auto&) { s.features = 30; }, CorvestaErrorKind::Compatibility,
         [](const Fixture&) {
             return fmt::format("native eager DirectTable {} exports incompatible ABI metadata", kSymbol);
         },
         false},
        {"lane word mismatch", [](auto& s, auto&) { s.lane_word = 2; }, CorvestaErrorKind::Compatibility,
         [](const Fixture&) {
             return fmt::format("native eager DirectTable {} exports incompatible ABI metadata", kSymbol);
         },
         false},
        {"metadata stride mismatch", [](auto& s, auto&) { s.invocation_row_bytes = 24; },
         CorvestaErrorKind::Compatibility,
         [](const Fixture&) {
             // The same 24 as in the manifest row above, but now declared by the library: the kind
             // is Compatibility instead of Integrity, and the library has to be loaded to find it.
             return fmt::format("native eager DirectTable {} exports incompatible ABI metadata", kSymbol);
         },
         false},
        {"null text pointer", [](auto& s, auto&) { s.null_function_name_text = true; }, CorvestaErrorKind::Integrity,
         [](const Fixture&) { return fmt::format("native eager DirectTable {} has a null function name", kSymbol); },
         false},
        {"wrong digest text", [](auto& s, auto&) { s.evaluator_state_digest = std::string(64, '0'); },
         CorvestaErrorKind::Compatibility,
         [&](const Fixture&) {
             // A different digest inside the library is Compatibility, while a wrong digest in the
             // manifest is Integrity and stops the binding before the load. The message names both
             // digests, found and expected.
             return fmt::format("native eager DirectTable {} evaluator-state digest is {}, expected {}", kSymbol,
                                std::string(64, '0'), digest);
         },
         false},
        {"wrong target triple text", [](auto& s, auto&) { s.target_triple = "aarch64-unknown-linux-gnu"; },
         CorvestaErrorKind::Compatibility,
         [](const Fixture&) {
             return fmt::format(
                 "native eager DirectTable {} target triple is aarch64-unknown-linux-gnu, expected "
                 "x86_64-unknown-linux-gnu",
                 kSymbol);
         },
         false},
        {"null metadata record", [](auto& s, auto&) { s.null_metadata = true; }, CorvestaErrorKind::Integrity,
         [](const Fixture&) { return fmt::format("native eager DirectTable {} returned null ABI metadata", kSymbol); },
         false},
        {"missing metadata symbol", [](auto& s, auto&) { s.export_metadata = false; }, CorvestaErrorKind::Compatibility,
         [](const Fixture& f) {
             // The metadata symbol is the function's name with _metadata_v1 appended. Without it
             // the library cannot be checked at all, which counts as Compatibility; a missing
             // function symbol in the next row is Evaluation.
             return fmt::format(
                 "could not load native eager DirectTable metadata symbol {}_metadata_v1 from {}: dlsym failed",
                 kSymbol, library_description(f));
         },
         false},
        {"missing function symbol", [](auto& s, auto&) { s.export_function = false; }, CorvestaErrorKind::Evaluation,
         [](const Fixture& f) {
             return fmt::format("could not load native eager DirectTable symbol {} from {}: dlsym failed", kSymbol,
                                library_description(f));
         },
         false},
    };
    // Gives each row's fixture a name of its own, so that no two rows share one.
    int index = 0;
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        NativeDirectTableSource source;
        DirectTableManifest manifest;
        // Must come before the Fixture line, which takes both objects: a later change would not
        // reach the compiled library or the pack.
        row.change(source, manifest);
        Fixture f(fmt::format("refusal-{}", index++), source, manifest, row.other_bytes);
        const auto bound = f.bind();
        // An accepted row ends the whole test here, since error() could not be read; the rows
        // after it are then not run.
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().kind, row.kind) << bound.error().message;
        if (row.other_bytes) EXPECT_TRUE(bound.error().message.starts_with("payload ")) << bound.error().message;
        else EXPECT_EQ(bound.error().message, row.message(f));
        if (row.before_load) {
            // The library's constructor creates the marker file when it is loaded. A missing
            // marker shows that no library code ran, and the empty cache shows that no loaded
            // library was kept.
            EXPECT_FALSE(fs::exists(f.marker)) << "library code ran before its checks";
            EXPECT_TRUE(f.context.native_library_cache->libraries.empty());
        }
    }
}

// Kernels share their library: a later kernel's manifest fault must refuse
// the pack before the library is loaded for an earlier, valid kernel.
TEST(EagerNativeBinding, EveryKernelIsCheckedBeforeAnyLibraryLoads) {
    // One fault in the second kernel's manifest and the message expected for it. The first kernel
    // stays valid in both rows.
    struct Row {
        const char* name;
        std::string function_name;
        std::string state_digest;
        std::string message;
    };
    const std::vector<Row> rows{
        {"second kernel exports the first kernel's name", kSymbol, sha256_hex(kStateBytes),
         fmt::format(
             "eager native DirectTable kernel 43 exports {}, expected pyvorantel_eager_direct_table_k0000002b_v1",
             kSymbol)},
        {"second kernel declares another state digest", "pyvorantel_eager_direct_table_k0000002b_v1",
         sha256_hex(std::string_view("another state")),
         "eager native DirectTable evaluator-state digest mismatch for kernel 43"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(fmt::format("two-kernels-{}", index++), {});
        DirectTableManifest second;
        second.function_name = row.function_name;
        second.state_digest = row.state_digest;
        auto manifest = kernel_manifest(second);
        // The id is set to 43, or 0x2b, from which the expected name ending in k0000002b_v1 is
        // built. Keeping 42 would make the first kernel's name correct and the first row would
        // lose its fault.
        manifest.kernel_id = 43;
        f.pack.kernels.push_back(manifest);
        // The plan gets an entry with the same id 43, so the second kernel is present on both
        // sides and the refusal comes from its manifest.
        f.plan.push_back({{{0, 0}}, 43, 1, 1, false, eager_v3::PreparedKernelRole::Vertex});
        const auto bound = f.bind();
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(bound.error().message, row.message);
        EXPECT_FALSE(fs::exists(f.marker)) << "library code ran before the second kernel's checks";
        EXPECT_TRUE(f.context.native_library_cache->libraries.empty());
    }
}

// Two faults are present at once, and the message shows which check comes first. Moving the width
// check ahead of the digest check would change the error reported here.
TEST(EagerNativeBinding, StateDigestIsCheckedBeforeTheWidths) {
    DirectTableManifest manifest;
    manifest.state_digest = sha256_hex(std::string_view("another state"));
    Fixture f("digest-before-widths", {}, manifest);
    // The second fault: one more input in the plan than the fixture's kernel was made for.
    f.plan[0].inputs.push_back({0, 1});
    const auto bound = f.bind();
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(bound.error().message, "eager native DirectTable evaluator-state digest mismatch for kernel 42");
    EXPECT_FALSE(fs::exists(f.marker));
}

// A "jit" pack binds plane applications: native kernels relabelled as one
// are refused by their source ABI, and their library never loads.
TEST(EagerNativeBinding, JitPackWithNativeKernelsIsRefused) {
    Fixture f("jit", {});
    f.pack.backend = "jit";
    const auto bound = f.bind();
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind, CorvestaErrorKind::Compatibility);
    EXPECT_EQ(bound.error().message,
              fmt::format("eager Direct-Arena JIT kernel {} has a native source ABI", f.plan.front().kernel_id));
    // The same fixture is bound again with another backend name. This refusal names the backend
    // and not a kernel, and the marker checked afterwards covers both attempts.
    f.pack.backend = "rust";
    EXPECT_EQ(f.bind().error().message, "unsupported eager Direct-Arena prepared backend \"rust\"");
    EXPECT_FALSE(fs::exists(f.marker));
}

// The one accepted case: bind, check that the load is recorded once in the cache and its snapshot
// files are gone, then call the kernel on a small workspace and compare the numbers.
TEST(EagerNativeBinding, BoundKernelRunsThroughTheCallView) {
    Fixture f("bound", {});
    auto callables = f.bind();
    ASSERT_TRUE(callables) << callables.error().message;
    EXPECT_TRUE(fs::exists(f.marker));  // the constructor ran, at load
    ASSERT_EQ(callables->size(), 1u);
    EXPECT_EQ(f.context.native_library_cache->libraries.size(), 1u);
    // The snapshot is gone: nothing of the load is left in the roots.
    for (const auto& root : evaluator::native_snapshot_roots())
        for (const auto& entry : fs::directory_iterator(root))
            EXPECT_FALSE(
                entry.path().filename().string().starts_with(fmt::format(".pyvorantel-native-{}-", ::getpid())));

    // Two current components, one amplitude; one invocation reading current 0
    // that writes factor 0 × 2·in into current 1 and accumulates factor 1 × 2·in there.
    auto catalog = *eager_runtime::build_eager_direct_plane_catalog(2, 1);
    // The last two lists are the real and imaginary parts of the factors, so factor 0 is 1 and
    // factor 1 is i. The 5 is the active tile, the number of points a call may cover.
    auto binding =
        eager_runtime::build_eager_direct_table_catalogs(2, 1, 5, catalog, false, 0, {}, {1.0, 0.0}, {0.0, 1.0});
    ASSERT_TRUE(binding) << binding.error().message;
    // Appends 32-bit words byte by byte, lowest byte first, whatever the host's order. Four words
    // make 16 bytes, the stride of both row tables.
    auto put = [](std::vector<std::uint8_t>& t, std::initializer_list<std::uint32_t> v) {
        for (std::uint32_t x : v)
            for (int b = 0; b < 4; ++b) t.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
    };
    std::vector<std::uint8_t> invocations, attachments;
    // One invocation owns both attachment rows below. Their order matters: the first writes its
    // target and the second adds to it, so the other way round the write would wipe out the sum.
    put(invocations, {0, 1, 0, 2});
    put(attachments, {2, 3, 0, 0});
    put(attachments, {2, 3, 1, 1});
    auto callable = eager_runtime::bind_eager_direct_callable(*callables, kKernelId, invocations, attachments);
    ASSERT_TRUE(callable) << callable.error().message;
    // Planes are padded: five points are active, but the next current's plane starts 8 doubles on,
    // which is why the results are read at 8 + p.
    double* re = binding->workspace.current_real().as_mut_ptr();
    double* im = binding->workspace.current_imaginary().as_mut_ptr();
    // Fills current 0 with p + i. The real part changes from point to point, so a result placed at
    // the wrong point would show.
    for (int p = 0; p < 5; ++p) {
        re[p] = p;
        im[p] = 1.0;
    }
    const std::vector<eager_runtime::EagerDirectCallable> list{std::move(*callable)};
    ASSERT_TRUE(eager_runtime::call_eager_direct_callable(list, *binding, 5));
    // For p = 3 the kernel gives 2·(3 + i) = 6 + 2i; times i that is -2 + 6i, and the sum is 4 +
    // 8i. These small integers are exact in a double, so plain equality is right.
    for (int p = 0; p < 5; ++p) {
        SCOPED_TRACE(p);
        // 2·(p + i) + i·2·(p + i) = (2p − 2) + (2p + 2)i
        EXPECT_EQ(re[8 + p], 2.0 * p - 2.0);
        EXPECT_EQ(im[8 + p], 2.0 * p + 2.0);
    }
    // Six points would still fit in the padded plane of 8, but the limit is the active tile of 5,
    // so the call is refused.
    EXPECT_EQ(eager_runtime::call_eager_direct_callable(list, *binding, 6).error().message,
              "eager direct-table point range 0..6 exceeds active tile 5");
}

}  // namespace
}  // namespace corvesta::eager_lane
