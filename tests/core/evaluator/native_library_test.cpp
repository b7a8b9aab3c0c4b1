// Private snapshots of native evaluator libraries: names, roots, what is
// left on disk, and the refusals of the snapshot loader and the cache.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/evaluator/evaluator_payloads.hpp"
#include "core/evaluator/native_library.hpp"
#include "tests/support/native_direct_table.hpp"

namespace corvesta::evaluator {
namespace {

namespace fs = std::filesystem;

// The process id keeps concurrent test processes apart and the name keeps the tests of one process
// apart. A leftover directory of the same name is deleted first, so each test starts empty. The
// path is returned in canonical form because the tests compare it, and messages built from it,
// character for character.
fs::path scratch_dir(const std::string& name) {
    const char* tmp = std::getenv("CORVESTA_TEST_TMP");
    fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / fmt::format("native-library-{}-{}", ::getpid(), name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return fs::canonical(dir);
}

// Sets the two variables the roots come from for one test.
struct RootEnvironment {
    // setenv copies its arguments, so the temporary strings may end with the statement.
    RootEnvironment(const std::string& configured, const std::string& tmpdir) {
        ::setenv(std::string(kNativeSnapshotRootVariable).c_str(), configured.c_str(), 1);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
    }
    // The destructor unsets both variables and puts no earlier value back. Where two objects are
    // nested, the end of the inner one therefore also ends the settings of the outer one.
    ~RootEnvironment() {
        ::unsetenv(std::string(kNativeSnapshotRootVariable).c_str());
        ::unsetenv("TMPDIR");
    }
};

// Looks at the direct children of the root only, by the prefix of the snapshot directory names.
// The root must exist, since directory_iterator throws otherwise.
bool has_snapshot_entries(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with(".pyvorantel-native-")) return true;
    return false;
}

TEST(NativeLibrarySnapshot, FileExtensions) {
    struct Case {
        const char* name;
        const char* extension;
    };
    // The extension is what follows the last dot of the file name: "a.b.dylib" gives "dylib". The
    // fallback "bin" covers a name without a dot, a name whose only dot leads it, "..", a trailing
    // dot with nothing after it, and an extension that is not valid UTF-8 (the byte 0xff).
    for (const Case c : {Case{"root/lib/amp.so", "so"}, Case{"root/lib/amp", "bin"}, Case{"root/.hidden", "bin"},
                         Case{"root/..", "bin"}, Case{"root/amp.", "bin"}, Case{"root/a.b.dylib", "dylib"},
                         Case{"root/amp.\xff", "bin"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(native_snapshot_extension(c.name), c.extension);
    }
}

TEST(NativeCompiledDirectCounts, Narrowing) {
    // 4294967295 is 2^32 - 1, the largest value a u32 holds, so it passes unchanged.
    EXPECT_EQ(*check_native_compiled_direct_counts(4294967295u, 0, 1), (NativeCompiledDirectCounts{4294967295u, 0, 1}));
    // Two counts are 2^32, one too many for a u32, yet the expected message names just the
    // scalar-input count: one failure is reported, not a list.
    const auto e = check_native_compiled_direct_counts(1, 4294967296u, 4294967296u).error();
    EXPECT_EQ(e.kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(e.message, "native compiled DirectApplication scalar-input count 4294967296 exceeds u32");
}

TEST(NativeLibrarySnapshot, Roots) {
    const fs::path dir = scratch_dir("roots");
    {
        // An empty configured root counts as no root at all, which leaves TMPDIR alone in the
        // list.
        RootEnvironment env("", dir.string());
        EXPECT_EQ(native_snapshot_roots(), (std::vector<fs::path>{dir}));
    }
    {
        RootEnvironment env(dir.string(), dir.string());
        EXPECT_EQ(native_snapshot_roots(), (std::vector<fs::path>{dir}));
    }
    {
        // The same directory written with a trailing separator is one root.
        RootEnvironment env(dir.string() + "/", dir.string());
        EXPECT_EQ(native_snapshot_roots().size(), 1u);
        // This object overrides the variables while the outer one is still alive. Repeated
        // separators and a "." component must also fold into the same single root.
        RootEnvironment again(dir.string() + "//./", dir.string() + "/");
        EXPECT_EQ(native_snapshot_roots().size(), 1u);
    }
    {
        // The configured root comes before TMPDIR. The directory "exec" is not created in this
        // test, so listing the roots does not depend on their existence.
        RootEnvironment env((dir / "exec").string(), dir.string());
        EXPECT_EQ(native_snapshot_roots(), (std::vector<fs::path>{dir / "exec", dir}));
    }
    fs::remove_all(dir);
}

TEST(NativeLibrarySnapshot, LoadsAndLeavesNothingBehind) {
    const fs::path dir = scratch_dir("load");
    test_support::NativeDirectTableSource source;
    source.function_name = "pyvorantel_eager_direct_table_k00000000_v1";
    const auto bytes = test_support::compile_native_direct_table(source, dir / "build", "lib.so");
    ASSERT_FALSE(bytes.empty());
    fs::create_directories(dir / "exec");
    // The second root does not exist, so the load has to succeed through the configured one.
    RootEnvironment env((dir / "exec").string(), (dir / "missing").string());
    auto library = load_native_library_snapshot(bytes, "artifact/model/lib.so");
    ASSERT_TRUE(library) << library.error().message;
    EXPECT_EQ((*library)->description(), "artifact/model/lib.so");
    // The entry is already gone while the library is still in use: the symbol lookups below work
    // on the loaded mapping, not on a file.
    EXPECT_FALSE(has_snapshot_entries(dir / "exec"));
    auto symbol = resolve_native_direct_arena_symbol(**library, source.function_name);
    ASSERT_TRUE(symbol);
    EXPECT_NE(*symbol, nullptr);
    // The explicit length 8 keeps the zero byte inside the name (3 + 1 + 4 characters); built from
    // the bare literal, the string would end at "bad". Such a name is refused with its own reason
    // instead of the dlsym one, and the message shows the zero escaped.
    EXPECT_EQ(resolve_native_direct_arena_symbol(**library, std::string("bad\0name", 8)).error().message,
              "could not load native Direct-Arena symbol \"bad\\0name\" from artifact/model/lib.so: interior zero "
              "element in parameter");
    EXPECT_EQ(resolve_native_direct_arena_symbol(**library, "absent").error().message,
              "could not load native Direct-Arena symbol \"absent\" from artifact/model/lib.so: dlsym failed");
    EXPECT_EQ(
        resolve_native_compiled_direct_symbol(**library, "absent").error().message,
        "could not load native compiled DirectApplication symbol \"absent\" from artifact/model/lib.so: dlsym failed");
    library->reset();
    fs::remove_all(dir);
}

// The two roots fail at different stages: the first is a plain file, so no snapshot can be made
// under it, and the second gets as far as dlopen, which rejects bytes without the ELF magic. The
// message must list both failures in root order.
TEST(NativeLibrarySnapshot, EveryRootFailing) {
    const fs::path dir = scratch_dir("fail");
    std::ofstream(dir / "plain-file") << "x";
    fs::create_directories(dir / "exec");
    RootEnvironment env((dir / "plain-file").string(), (dir / "exec").string());
    const std::vector<std::uint8_t> not_a_library{'n', 'o', 't', ' ', 'E', 'L', 'F'};
    const auto e = load_native_library_snapshot(not_a_library, "lib.so").error();
    EXPECT_EQ(e.kind, CorvestaErrorKind::Evaluation);
    EXPECT_EQ(e.message,
              fmt::format("could not load authenticated native evaluator library lib.so; snapshot roots failed: {0}: "
                          "native-library snapshot root {0} is not a directory; {1}: dlopen failed. The snapshot "
                          "filesystem must be writable and executable (not mounted noexec); set "
                          "PYVORANTEL_NATIVE_SNAPSHOT_ROOT to a private executable filesystem",
                          (dir / "plain-file").string(), (dir / "exec").string()));
    EXPECT_FALSE(has_snapshot_entries(dir / "exec"));  // the failed root's snapshot is removed
    fs::remove_all(dir);
}

// A root whose path leaves room for the snapshot directory but not for its
// file (together longer than the system's path limit of 4096 bytes) makes
// the file creation fail with both names in the message: the process id,
// the clock reading in nanoseconds and the counter in decimal, then
// "payload." and the display name's extension.
TEST(NativeLibrarySnapshot, DirectoryAndFileNames) {
    const fs::path dir = scratch_dir("name");
    fs::path root = dir;
    // Each step adds a separator and at most 200 characters, which keeps a component below the
    // usual limit of 255 bytes. The loop ends at 4040 or 4041 characters. With 4041, a five-digit
    // process id, a 19-digit clock reading and a one-digit counter, the snapshot directory has
    // 4041 + 20 + 5 + 1 + 19 + 1 + 1 = 4088 characters and fits, while "/payload.so" brings the
    // file to 4099, past the limit.
    while (root.string().size() < 4040)
        root /= std::string(std::min<std::size_t>(200, 4040 - root.string().size()), 'r');
    std::error_code error;
    fs::create_directories(root, error);
    ASSERT_FALSE(error) << error.message();
    RootEnvironment env(root.string(), root.string());
    const std::vector<std::uint8_t> bytes{'x'};
    const auto e = load_native_library_snapshot(bytes, "model/lib.so").error();
    // The predictable part of the name ends with the process id; the clock reading and the counter
    // vary between runs and are left to the pattern below.
    const std::string entry = fmt::format("{0}: could not create native-library snapshot {0}/.pyvorantel-native-{1}-",
                                          root.string(), ::getpid());
    const std::size_t at = e.message.find(entry);
    ASSERT_NE(at, std::string::npos) << e.message;
    const std::string rest = e.message.substr(at + entry.size());
    // Nineteen digits or more means at least 10^18 nanoseconds, about 31 years, so the reading has
    // to count from a distant epoch and not from the start of the machine.
    EXPECT_TRUE(std::regex_search(rest, std::regex("^[1-9][0-9]{18,}-[0-9]+/payload\\.so: File name too long\\. ")))
        << rest.substr(0, 80);
    EXPECT_FALSE(has_snapshot_entries(root));  // the directory made for the attempt is removed
    fs::remove_all(dir);
}

TEST(NativeLibraryCache, OnlyDeclaredPayloadsAreLoaded) {
    const fs::path dir = scratch_dir("cache");
    test_support::NativeDirectTableSource source;
    source.function_name = "pyvorantel_eager_direct_table_k00000000_v1";
    // The library is compiled into the directory the context covers, so the refusal below concerns
    // the missing declaration and not a missing file.
    ASSERT_FALSE(test_support::compile_native_direct_table(source, dir, "lib.so").empty());
    // A bare directory has no declared digest: its files are never loaded.
    const auto context = evaluator_payload_context_for_directory(dir);
    const auto refused = load_native_evaluator_library(context, "lib.so");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::Security);
    EXPECT_EQ(refused.error().message, "evaluator payload lib.so is not declared by the verified artifact");
    // Empty, absolute, "."-led, parent-climbing and backslash paths must all end in a Security
    // error.
    for (const char* bad : {"", "/lib.so", "./lib.so", "a/../lib.so", "a\\lib.so"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(load_native_evaluator_library(context, bad).error().kind, CorvestaErrorKind::Security);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvesta::evaluator
