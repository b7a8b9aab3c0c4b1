// A process-executor record bound to a native library whose constructor
// writes a marker file: every refusal of the record or of the library bytes
// must come before the loader runs the constructor.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/artifact/artifact_directory.hpp"
#include "core/engine/recurrence_load/process_native_executor.hpp"
#include "tests/core/engine/recurrence_load/native_contribution.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta {
namespace {

namespace fs = std::filesystem;
// The relative path the executor record names for its library. The payload declared for the
// artifact has to carry the same path, or the binder treats the library as undeclared.
constexpr std::string_view kLibrary = "model/eager-kernels/recurrence.so";

// One artifact on disk, the payload entry that declares its library, and an executor record that
// agrees with both. A test changes the record or the entry after construction and then calls
// bind(). The marker lies under root, so it has to be looked at while the World is still alive:
// the destructor deletes the whole tree.
struct World {
    fs::path root;
    fs::path marker;
    std::vector<std::uint8_t> library;
    artifact::Payload declared;
    RecurrenceProcessExecutor executor;

    World() {
        // mkdtemp overwrites the X characters in place, so the pattern must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/recurrence_native_XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        marker = root / "constructor-ran";
        auto native = test_support::native_contribution_library(root, marker, "recurrence.so");
        // The bytes are kept only so that tests can tell a failed compile, which leaves them
        // empty, from a refusal by the binder.
        library = std::move(native.bytes);
        declared = native.payload;
        executor.id = 1;
        executor.role = DirectExecutorRole::Contribution;
        executor.destination_components = 4;
        // Kernel id 17 and the symbol must agree, since the binder checks one against the other.
        // The coupling starts out absent.
        executor.binding = RecurrenceNativeBinding{17, std::nullopt, std::string(kLibrary), native.symbol};
    }
    ~World() { fs::remove_all(root); }

    // Returns a reference into the variant, so edits reach the record that bind() passes on.
    // std::get throws if the binding holds another alternative.
    RecurrenceNativeBinding& native() { return std::get<RecurrenceNativeBinding>(executor.binding); }

    // Builds the loaded artifact afresh from the current fields on every call, which is why
    // mutations made after construction take effect. The payload map is keyed by declared.path, so
    // renaming the declaration leaves the library file in place but undeclared.
    Result<BoundNativeExecutor> bind() {
        artifact::LoadedArtifact loaded;
        loaded.root = root;
        auto payloads = std::make_shared<artifact::PayloadMap>();
        payloads->emplace(declared.path, declared);
        loaded.payloads = payloads;
        loaded.directory = *artifact::ArtifactDirectory::open(root);
        return bind_process_native_executor(loaded, executor);
    }
};

TEST(ProcessNativeExecutor, LoadsTheAuthenticatedSnapshotAndResolvesItsEntry) {
    World w;
    ASSERT_FALSE(w.library.empty()) << "cc failed";
    // Couplings are stored as the bit patterns of doubles. Here the exponent field is 0x3FE = 1022
    // and the fraction is zero, which gives 2^(1022-1023) = 0.5, the value expected below.
    w.native().coupling = std::array<std::uint64_t, 2>{0x3FE0000000000000ull, 0};
    const auto bound = w.bind();
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    EXPECT_NE(bound->entry, nullptr);
    // The positive control for the refusal table: it shows that loading this library does write
    // the marker, so a missing marker there means that the constructor did not run.
    EXPECT_TRUE(fs::exists(w.marker));
    ASSERT_TRUE(bound->coupling.has_value());
    EXPECT_EQ((*bound->coupling)[0], 0.5);
}

TEST(ProcessNativeExecutor, NothingLoadsUntilNameRoleKernelAndDigestAgree) {
    struct Case {
        const char* name;
        std::function<void(World&)> mutate;
        CorvestaErrorKind kind;
        const char* message;  // how the refusal's message starts
    };
    // Each row spoils one thing in an otherwise valid World. The decimal row spells id 17 with the
    // digits 17, while 17 in hexadecimal is 11. The infinite coupling has all exponent bits set
    // and a zero fraction, in the second component only. The false digest keeps the 64 characters
    // of a hex SHA-256, so its length is not what gets it refused; its empty message prefix
    // matches any text, which leaves the error kind as the check.
    const std::vector<Case> table = {
        {"other symbol name", [](World& w) { w.native().entry_point = "kernel_contribution"; },
         CorvestaErrorKind::Integrity, "native Direct-Arena symbol \"kernel_contribution\" does not authenticate"},
        {"decimal kernel id",
         [](World& w) { w.native().entry_point = "pyvorantel_recurrence_direct_contribution_k00000017_v1"; },
         CorvestaErrorKind::Integrity, "native Direct-Arena symbol"},
        {"role", [](World& w) { w.executor.role = DirectExecutorRole::Finalization; }, CorvestaErrorKind::Integrity,
         "native Direct-Arena symbol"},
        {"source role", [](World& w) { w.executor.role = DirectExecutorRole::Source; },
         CorvestaErrorKind::InvalidArgument,
         "native Direct-Arena symbol names are not defined for Corvesta-owned source executors"},
        {"kernel id", [](World& w) { w.native().kernel_id = 18; }, CorvestaErrorKind::Integrity,
         "native Direct-Arena symbol"},
        {"not a C identifier", [](World& w) { w.native().entry_point = "9a"; }, CorvestaErrorKind::InvalidArgument,
         "native Direct-Arena exported symbol \"9a\" is not a portable C identifier"},
        {"infinite coupling",
         [](World& w) { w.native().coupling = std::array<std::uint64_t, 2>{0, 0x7FF0000000000000ull}; },
         CorvestaErrorKind::Integrity, "native Direct-Arena binding coupling must be finite"},
        {"declared digest", [](World& w) { w.declared.sha256 = std::string(64, 'a'); }, CorvestaErrorKind::Integrity,
         ""},
        {"undeclared library", [](World& w) { w.declared.path = "model/eager-kernels/other.so"; },
         CorvestaErrorKind::Security, "artifact path"},
        {"declared as another role", [](World& w) { w.declared.role = artifact::PayloadRole::ApiSource; },
         CorvestaErrorKind::Security,
         "recurrence native library \"model/eager-kernels/recurrence.so\" is not a declared evaluator-state payload"},
    };
    test_support::expect_refusals(table,
                                  [](const Case& c) {
                                      // A fresh World for each call, so neither a mutation nor a
                                      // marker file carries over from another row.
                                      World w;
                                      // EXPECT and not ASSERT, because a fatal assertion returns
                                      // void and this lambda returns a result.
                                      EXPECT_FALSE(w.library.empty()) << "cc failed";
                                      c.mutate(w);
                                      auto bound = w.bind();
                                      // Checked before w is destroyed, since its destructor would
                                      // remove the marker and make this pass for a library that
                                      // had been loaded.
                                      EXPECT_FALSE(fs::exists(w.marker));
                                      return bound;
                                  },
                                  {.kind = std::nullopt, .prefix = {}, .starts_with = true});
}

}  // namespace
}  // namespace corvesta
