// An artifact root holding one compiled native DirectTable library (kernel
// 42: one complex input, one output, scaled by 2) and its evaluator state,
// both declared with their digests, and the pack that names them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/artifact/payload_inventory.hpp"
#include "core/engine/eager_lane/eager_kernel_binding.hpp"
#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "tests/support/native_direct_table.hpp"

namespace corvesta::eager_lane_test {

using namespace corvesta::eager_lane;
using test_support::NativeDirectTableSource;

namespace fs = std::filesystem;
using test_support::NativeDirectTableSource;

// 42 is 0x2a, the hexadecimal part of kSymbol, and it also appears in both file names below, so a
// new id means changing all of them together.
inline constexpr std::uint32_t kKernelId = 42;
inline const std::string kSymbol = "pyvorantel_eager_direct_table_k0000002a_v1";
// Relative to the artifact root. The kernel manifest names the same file as plain "kernel42.so",
// which is its name under payload_root.
inline const std::string kLibraryPath = "model/eager-kernels/kernel42.so";
inline const std::string kStatePath = "model/eager-kernels/state42.bin";
inline const std::string kStateBytes = "evaluator state of kernel 42";

// The process id keeps parallel test processes apart, but two live fixtures with one name in the
// same process would share a directory, and the second would delete the first's files. canonical()
// needs an existing path, so it comes after the directories are created.
inline fs::path fresh_root(const std::string& name) {
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    fs::path root = fs::path(tmp != nullptr ? tmp : "/tmp") / fmt::format("eager-binding-{}-{}", ::getpid(), name);
    fs::remove_all(root);
    fs::create_directories(root / "model/eager-kernels");
    return fs::canonical(root);
}

// What the pack claims about the library, kept apart from what the library is compiled with. The
// default name and digest equal those the Fixture fills in, so overriding one field makes the pack
// disagree with the library.
struct DirectTableManifest {
    std::string function_name = kSymbol;
    std::string state_digest = sha256_hex(kStateBytes);
    std::uint32_t invocation_stride = 16;
    std::uint32_t attachment_stride = 16;
    std::uint32_t lane = 4;
};

inline kernel_pack::PreparedKernelManifest kernel_manifest(const DirectTableManifest& m) {
    kernel_pack::PreparedKernelManifest k;
    k.kernel_id = kKernelId;
    k.contract_kind = "vertex";
    k.input_arity = 1;
    k.output_arity = 1;
    k.input_contracts = {{"left-current", 0, "a", std::nullopt, std::nullopt}};
    k.exact_evaluator_state_path = "state42.bin";
    // Doubled braces are literal ones for fmt. The strings go in unescaped and the parse result is
    // dereferenced at once, so they must not hold quotes or backslashes.
    k.f64_evaluator_manifest = *json::parse_value(fmt::format(
        R"({{"direct_table": {{"capability": "eager-direct-arena-v1",
            "source_application_abi": "pyvorantel-eager-native-direct-table-v1",
            "descriptor_abi": "pyvorantel-eager-plane-table-descriptor-v1",
            "binding_abi": "pyvorantel-eager-plane-table-binding-v2",
            "library_path": "kernel42.so", "function_name": "{}", "evaluator_state_sha256": "{}",
            "invocation_stride": {}, "attachment_stride": {}, "simd_lane_width": {},
            "input_complex_count": 1, "output_complex_count": 1}}}})",
        m.function_name, m.state_digest, m.invocation_stride, m.attachment_stride, m.lane));
    return k;
}

// An artifact root holding one compiled library and its evaluator state,
// both declared (with their digests) by the inventory.
struct Fixture {
    fs::path root;
    // Path passed to the library source as its constructor marker. The fixture itself never
    // creates the file.
    fs::path marker;
    kernel_pack::PreparedKernelPackManifest pack;
    evaluator::EvaluatorPayloadContext context;
    // One entry for kKernelId whose Vertex role matches the "vertex" contract in the kernel
    // manifest.
    std::vector<eager_v3::PreparedKernelSpec> plan{
        {{{0, 0}}, kKernelId, 1, 1, false, eager_v3::PreparedKernelRole::Vertex}};

    Fixture(const std::string& name, NativeDirectTableSource source, const DirectTableManifest& manifest = {},
            bool declare_other_library_bytes = false) {
        root = fresh_root(name);
        marker = root / "constructor-ran";
        source.kernel_id = kKernelId;
        // Only empty fields are filled, so a test can compile in a different symbol or state
        // digest on purpose.
        if (source.function_name.empty()) source.function_name = kSymbol;
        if (source.evaluator_state_digest.empty()) source.evaluator_state_digest = sha256_hex(kStateBytes);
        source.constructor_marker = marker;
        auto library = test_support::compile_native_direct_table(source, root / "model/eager-kernels", "kernel42.so");
        EXPECT_FALSE(library.empty()) << "cc failed";
        ::chmod((root / kLibraryPath).c_str(), 0644);
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the artifact directory is opened.
        std::ofstream(root / kStatePath) << kStateBytes;
        // Changes only the copy in memory. For a library of 16000 bytes the digest then covers
        // 16001, while the declared size below is still 16000, so the digest is what disagrees
        // with the file.
        if (declare_other_library_bytes) library.push_back(0);
        std::vector<artifact::Payload> payloads;
        for (const auto& [path, bytes] :
             {std::pair{kLibraryPath, library},
              std::pair{kStatePath, std::vector<std::uint8_t>(kStateBytes.begin(), kStateBytes.end())}})
            payloads.push_back({path, artifact::PayloadRole::EvaluatorState, "application/octet-stream",
                                declare_other_library_bytes && path == kLibraryPath ? bytes.size() - 1 : bytes.size(),
                                sha256_hex(bytes), false, artifact::Target{"x86_64-unknown-linux-gnu", {}},
                                std::nullopt});
        pack.backend = "cpp";
        pack.target.target_triple = "x86_64-unknown-linux-gnu";
        pack.kernels.push_back(kernel_manifest(manifest));
        context.artifact_root = root;
        context.payload_root = root / "model/eager-kernels";
        // Each fixture has its own cache, so no library is shared between fixtures through it.
        context.native_library_cache = std::make_shared<artifact::NativeLibraryCache>();
        context.payloads = *artifact::build_payload_inventory(payloads);
        context.directory = *artifact::ArtifactDirectory::open(root);
    }
    // Runs before the members are destroyed, so the files go while context still holds its
    // directory and library cache.
    ~Fixture() { fs::remove_all(root); }

    // Reads the members as they are at the call, so a test may alter pack, context or plan after
    // construction and before binding.
    Result<eager_runtime::EagerPreparedCallables> bind() { return bind_eager_native_kernels(pack, context, plan); }
};

}  // namespace corvesta::eager_lane_test
