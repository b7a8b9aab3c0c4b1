// Opening and reading payload files: the symbolic-link walk, type, size and
// mode checks, the declared digest, and files that change between the checks
// (made to change at the exact moment through the opener's test seam).
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/artifact/detail/test_seams.hpp"
#include "core/artifact/discovery.hpp"
#include "core/artifact/payload_files.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::artifact {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory on disk, opened as an ArtifactDirectory, and removes it
// afterwards. Tests call write() to get a file and a payload record that agree, then damage one of
// the two and compare the error returned by the opener or reader. Tests of files that change
// midway also install run_swap with a Swap, which alters the file at a chosen stage of the open;
// TearDown removes that hook.
class PayloadFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("CORVESTA_TEST_TMP");
        fs::path base = tmp ? fs::path(tmp) : fs::temp_directory_path();
        fs::create_directories(base);
        // Resolves links in the base directory itself. The walk under test refuses a symbolic link
        // on the path, so a linked temporary directory would make good files fail and put another
        // link into the expected messages. The directory must exist before this call, hence the
        // creation above.
        base = fs::canonical(base);
        // The process id keeps test programs running at the same time apart, and the test name
        // separates tests within one program.
        root_ = base / ("payload-files-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An interrupted run may have left a directory behind, and process ids are reused.
        fs::remove_all(root_);
        fs::create_directories(root_);
        auto dir = ArtifactDirectory::open(root_);
        // A fatal failure here makes the framework skip the test body, so dir_ is not dereferenced
        // while null.
        ASSERT_TRUE(dir) << dir.error().message;
        dir_ = *dir;
    }
    void TearDown() override {
        // The hook may still point to a Swap on the stack of the finished test, notably after an
        // ASSERT has left the body early. It must be gone before the next test opens a file.
        detail::set_file_open_hook(nullptr, nullptr);
        fs::remove_all(root_);
    }

    // Writes a file and returns its payload record.
    Payload write(const std::string& path, const std::string& content,
                  PayloadRole role = PayloadRole::ModelParameters) {
        fs::create_directories((root_ / path).parent_path());
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the record is returned.
        std::ofstream(root_ / path, std::ios::binary) << content;
        // Size and digest come from the content just written, and the file is declared as not
        // executable. A test that wants a mismatch must change the record or the file afterwards.
        return Payload{path,  role,         "application/json", content.size(), sha256_hex(content),
                       false, std::nullopt, std::nullopt};
    }

    fs::path root_;
    std::shared_ptr<const ArtifactDirectory> dir_;
};

TEST_F(PayloadFiles, ReadsTheDeclaredBytes) {
    const Payload p = write("data/a.json", "{\"x\":1}");
    const auto bytes = read_payload_file(*dir_, p);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "{\"x\":1}");
    // A declared size of zero is a valid payload and yields an empty buffer, not an error.
    const auto empty = read_payload_file(*dir_, write("empty.bin", ""));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
}

TEST_F(PayloadFiles, DeclaredDigestIsVerified) {
    Payload p = write("processes/p/physics.json", "{\"a\":1}");
    std::ofstream(root_ / p.path, std::ios::binary) << "{\"a\":2}";  // same size, other bytes
    const auto r = read_payload_file(*dir_, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CorvestaError::integrity("payload \"processes/p/physics.json\" sha256 mismatch: expected " +
                                                  p.sha256 + ", found " + sha256_hex(std::string("{\"a\":2}"))));
    // Opening succeeds although the bytes are wrong: the digest is not part of the open checks. A
    // caller that opens a file without read_payload_file has to verify the digest itself.
    const auto opened = open_payload_file(*dir_, p);
    ASSERT_TRUE(opened);
    const Status verified = verify_payload_file_digest(*opened, p);
    ASSERT_FALSE(verified);
    // Both routes must report the identical error, so callers can use either.
    EXPECT_EQ(verified.error(), r.error());
}

TEST_F(PayloadFiles, SymbolicLinksAnywhereOnThePath) {
    const Payload real = write("real/a.json", "{}");
    fs::create_symlink(root_ / "real/a.json", root_ / "link.json");
    fs::create_symlink(root_ / "real", root_ / "linkdir");
    // Size and digest stay correct, because the link leads to the same bytes. The link is then the
    // only reason to refuse.
    Payload file_link = real;
    file_link.path = "link.json";
    Payload dir_link = real;
    dir_link.path = "linkdir/a.json";
    EXPECT_EQ(open_payload_file(*dir_, file_link).error(),
              CorvestaError::security("artifact path " + (root_ / "link.json").string() + " contains a symlink at " +
                                      (root_ / "link.json").string()));
    // The message names the component that is the link, here the directory in the middle of the
    // path, not the file at its end.
    EXPECT_EQ(open_payload_file(*dir_, dir_link).error(),
              CorvestaError::security("artifact path " + (root_ / "linkdir/a.json").string() +
                                      " contains a symlink at " + (root_ / "linkdir").string()));
    EXPECT_TRUE(reject_artifact_path_symlinks(root_ / "real/a.json"));
    // A path that does not exist passes the walk, which only reports links. Absence is left to the
    // step that opens the file.
    EXPECT_TRUE(reject_artifact_path_symlinks(root_ / "missing/x"));
}

TEST_F(PayloadFiles, TypeSizeAndMode) {
    const Payload p = write("a.bin", "12345678901");
    Payload declared_smaller = p;
    declared_smaller.size_bytes = 10;
    EXPECT_EQ(open_payload_file(*dir_, declared_smaller).error(),
              CorvestaError::integrity("payload \"a.bin\" has size 11, expected 10"));
    ::chmod((root_ / "a.bin").c_str(), 0640 | S_IXGRP);
    // The mode is now 0650: the group's execute bit alone is enough to count as executable.
    EXPECT_EQ(open_payload_file(*dir_, p).error(),
              CorvestaError::security("payload \"a.bin\" executable mode is true, but the manifest declares false"));
    Payload missing = p;
    missing.path = "nothing/here.bin";
    const auto r = open_payload_file(*dir_, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CorvestaErrorKind::Security);
    // Only the start is compared, since the rest of the message is the reason for the failure.
    EXPECT_TRUE(r.error().message.starts_with("could not resolve payload \"nothing/here.bin\": ")) << r.error().message;
    // A directory, and a FIFO that must not block the open.
    fs::create_directories(root_ / "dir.bin");
    ASSERT_EQ(::mkfifo((root_ / "fifo.bin").c_str(), 0644), 0);
    // Both records still declare 11 bytes, which neither entry has to match: the file type is
    // judged before the size.
    for (const char* path : {"dir.bin", "fifo.bin"}) {
        Payload q = p;
        q.path = path;
        EXPECT_EQ(open_payload_file(*dir_, q).error(),
                  CorvestaError::security("payload \"" + std::string(path) + "\" is not a regular file"));
    }
}

// Opening a device, socket or FIFO can act on it (a FIFO's writer wakes up, a
// tape rewinds), so a path whose inspection shows another type than a regular
// file is refused without being opened. The kernel reports every open of a
// watched file: no open event may arrive.
TEST_F(PayloadFiles, NonRegularFilesAreRefusedBeforeTheyAreOpened) {
    const Payload p = write("a.bin", "x");
    ASSERT_EQ(::mkfifo((root_ / "fifo.bin").c_str(), 0644), 0);
    const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);
    // Zeroed first, because the copy below adds no terminator; the zero after the path comes from
    // here.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root_ / "socket.bin").string();
    // A path as long as the array would leave no room for the terminating zero, so equality is
    // already too long.
    if (socket_path.size() >= sizeof address.sun_path)
        GTEST_SKIP() << "the temporary directory is too deep for a socket";
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding is what creates socket.bin in the directory.
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Without the non-blocking flag the read below would wait forever in the good case, where no
    // event arrives.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) GTEST_SKIP() << "the kernel does not report file events";
    for (const char* path : {"fifo.bin", "socket.bin"}) {
        SCOPED_TRACE(path);
        // The watch has to be in place before the two calls, as opens made earlier are not
        // reported.
        ASSERT_GE(::inotify_add_watch(watch, (root_ / path).c_str(), IN_OPEN), 0);
        Payload q = p;
        q.path = path;
        const CorvestaError refused =
            CorvestaError::security("payload \"" + std::string(path) + "\" is not a regular file");
        EXPECT_EQ(open_payload_file(*dir_, q).error(), refused);
        // The reader is tried as well as the opener, so neither route may touch the file.
        EXPECT_EQ(read_payload_file(*dir_, q).error(), refused);
        // The kernel writes inotify_event records into this buffer, so it needs their alignment.
        alignas(inotify_event) char events[4096];
        // A negative result means that nothing was queued. A positive one would be the size of at
        // least one open event.
        EXPECT_LT(::read(watch, events, sizeof events), 0) << "the payload was opened";
    }
    ::close(watch);
    ::close(socket_fd);
}

// Travels through the hook's untyped context pointer to run_swap. The object must outlive the
// opens it is meant for, as the hook keeps only its address.
struct Swap {
    detail::FileOpenStage stage;
    fs::path target;
    std::function<void()> act;
};

// Called by the opener at its stages. It acts only when both stage and path match, and only the
// first time, so other opens and stages pass undisturbed.
void run_swap(detail::FileOpenStage stage, const fs::path& path, void* context) {
    auto* swap = static_cast<Swap*>(context);
    if (stage == swap->stage && path == swap->target && swap->act) {
        // A moved-from std::function has no specified state, so the member is cleared explicitly.
        // Clearing it before the call also means that a repeated notification finds nothing to do.
        auto act = std::move(swap->act);
        swap->act = nullptr;
        act();
    }
}

// A FIFO put in place of a regular payload after its inspection is still
// refused by the checks of the open file.
TEST_F(PayloadFiles, FifoSwappedInAfterTheInspection) {
    const Payload p = write("a.bin", "x");
    Swap fifo{detail::FileOpenStage::Inspected, root_ / "a.bin", [&] {
                  fs::remove(root_ / "a.bin");
                  // A fatal assertion leaves only this lambda, not the test, and needs a function
                  // returning void, as this one does.
                  ASSERT_EQ(::mkfifo((root_ / "a.bin").c_str(), 0644), 0);
              }};
    detail::set_file_open_hook(&run_swap, &fifo);
    const auto r = read_payload_file(*dir_, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CorvestaError::security("payload \"a.bin\" is not a regular file"));
}

TEST_F(PayloadFiles, FileSwappedBetweenTheChecks) {
    const std::string content = "{\"k\":1}";
    const Payload p = write("a.json", content);
    // The replacement must be noticed at both moments. After the first round a.json is the renamed
    // file, but its bytes are the same, so the record p still fits in the second.
    for (detail::FileOpenStage stage : {detail::FileOpenStage::Inspected, detail::FileOpenStage::Opened}) {
        // Another regular file of the same size and bytes is renamed over the
        // payload: only its identity gives it away.
        std::ofstream(root_ / "other.json", std::ios::binary) << content;
        // The rename swaps the directory entry in one step, so the path is never missing and now
        // leads to a different file.
        Swap swap{stage, root_ / "a.json", [&] { fs::rename(root_ / "other.json", root_ / "a.json"); }};
        detail::set_file_open_hook(&run_swap, &swap);
        const auto r = read_payload_file(*dir_, p);
        // Removed before the assertions, because this round's Swap ends with the loop body while
        // the hook would still hold its address.
        detail::set_file_open_hook(nullptr, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CorvestaError::security("payload \"a.json\" was replaced while being opened"));
    }
    // A symbolic link put in its place after the walk is not followed.
    Swap link{detail::FileOpenStage::Inspected, root_ / "a.json", [&] {
                  fs::remove(root_ / "a.json");
                  fs::create_symlink(root_ / "elsewhere.json", root_ / "a.json");
              }};
    // The link's target holds exactly the declared bytes. Following the link would therefore
    // succeed, and the refusal can't come from a size or digest mismatch.
    write("elsewhere.json", content);
    detail::set_file_open_hook(&run_swap, &link);
    const auto r = read_payload_file(*dir_, p);
    ASSERT_FALSE(r);
    // Reported as a symbolic link, not as a replaced file, although the swap happened after the
    // inspection.
    EXPECT_EQ(r.error(), CorvestaError::security("artifact path " + (root_ / "a.json").string() +
                                                 " contains a symlink at " + (root_ / "a.json").string()));
}

TEST_F(PayloadFiles, FileGrowingWhileRead) {
    const Payload p = write("a.json", "{}");
    // At this stage the size check of the open has already accepted two bytes. Appending three
    // makes five, the number the error must state.
    Swap grow{detail::FileOpenStage::BeforeRead, root_ / "a.json",
              [&] { std::ofstream(root_ / "a.json", std::ios::app | std::ios::binary) << "xyz"; }};
    detail::set_file_open_hook(&run_swap, &grow);
    const auto r = read_payload_file(*dir_, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              CorvestaError::integrity("payload \"a.json\" changed while being read: expected 2 bytes, read 5"));
}

// The manifest is read whole. Its buffer is sized to the file once: finding
// the end must not grow it (a copy of the whole manifest at peak); a file
// that grew after it was opened is still read to its end.
TEST_F(PayloadFiles, ManifestIsReadWholeInABufferOfItsSize) {
    const fs::path manifest = root_ / "artifact.json";
    const std::string text = "{\"k\":\"" + std::string(100000, 'x') + "\"}";
    std::ofstream(manifest, std::ios::binary) << text;
    const auto r = read_artifact_manifest_file(*dir_, manifest);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, text);
    // The text is 100008 bytes long, so the limit is 104104. A buffer that doubled once to find
    // the end would hold about 200000 and fail.
    EXPECT_LT(r->capacity(), text.size() + 4096);

    for (const std::size_t extra : {std::size_t{1}, std::size_t{4096}, std::size_t{10000}}) {
        SCOPED_TRACE(extra);
        const std::string tail(extra, 'y');
        // Truncating restores the original text, which the previous round had extended.
        std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
        // The growth happens once the file is open, so a size taken during the inspection is too
        // small by then.
        Swap grow{detail::FileOpenStage::Opened, manifest,
                  [&] { std::ofstream(manifest, std::ios::app | std::ios::binary) << tail; }};
        detail::set_file_open_hook(&run_swap, &grow);
        const auto grown = read_artifact_manifest_file(*dir_, manifest);
        detail::set_file_open_hook(nullptr, nullptr);
        ASSERT_TRUE(grown) << grown.error().message;
        // Unlike a payload, the manifest has no declared size here to contradict, so growth is not
        // an error and the added bytes must be returned.
        EXPECT_EQ(*grown, text + tail);
    }
}

TEST_F(PayloadFiles, PathsWithANulByteAreNotTruncated) {
    // The C form of such a path would name the shorter path before the NUL.
    std::ofstream(root_ / "artifact.json") << "{}";
    fs::create_symlink(root_ / "artifact.json", root_ / "link");
    // The explicit length keeps the NUL byte; built from the literal alone, the string would end
    // before it and be empty.
    const fs::path nul_in_directory = root_.string() + std::string("\0/x", 3);
    const auto located = locate_artifact_manifest(nul_in_directory);
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error(),
              CorvestaError::artifact("could not inspect artifact path " + root_.string() + std::string("\0/x", 3) +
                                      ": file name contained an unexpected NUL byte"));
    // The walk cannot inspect "link\0x" and skips it like a missing entry.
    EXPECT_TRUE(reject_artifact_path_symlinks(root_ / std::string("link\0x", 6)));
    // The counterpart without the NUL: the directory does hold a manifest that can be located, so
    // the failure above is due to the name alone.
    EXPECT_TRUE(locate_artifact_manifest(root_));
}

TEST_F(PayloadFiles, ArtifactIdPrefix) {
    const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The fixed head is 82 bytes: 16 up to the opening quote of the id, 64 for the id, then the
    // closing quote and a comma. Cut at 82 it is still readable, while at 81 the comma is missing
    // and the read falls short.
    const std::string canonical = "{\"artifact_id\":\"" + id + "\",\"created_utc\":\"x\"}";
    struct Case {
        const char* label;
        std::string text;
        // Empty when the id must be returned. The path can't be written into the table as a
        // constant, so it is filled in for each comparison.
        std::optional<CorvestaError> error;  // {path} stands for the manifest path
    };
    // Long enough to fill the 82 bytes, so the refusal is due to the last digit. The row without a
    // comma is padded with spaces for the same reason.
    const std::string upper = "{\"artifact_id\":\"" + std::string(63, 'a') + "A\",\"k\":1}";
    const std::vector<Case> cases = {
        {"canonical head", canonical, std::nullopt},
        {"exactly 82 bytes", canonical.substr(0, 82), std::nullopt},
        {"81 bytes", canonical.substr(0, 81),
         CorvestaError::serialization("artifact manifest {path} has no canonical artifact-ID prefix: failed to fill "
                                      "whole buffer")},
        {"leading space", " " + canonical,
         CorvestaError::integrity("artifact manifest {path} is not canonical at its artifact-ID prefix")},
        {"other first key", "{\"artifact_ix\":\"" + id + "\",\"k\":1}",
         CorvestaError::integrity("artifact manifest {path} is not canonical at its artifact-ID prefix")},
        {"upper-case digit", upper,
         CorvestaError::integrity("artifact manifest {path} is not canonical at its artifact-ID prefix")},
        {"no comma after the id", "{\"artifact_id\":\"" + id + "\"}" + std::string(8, ' '),
         CorvestaError::integrity("artifact manifest {path} is not canonical at its artifact-ID prefix")},
    };
    const fs::path manifest = root_ / "artifact.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::ofstream(manifest, std::ios::binary | std::ios::trunc) << c.text;
        const Result<std::string> r = read_artifact_id_prefix(manifest);
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, id);
            continue;
        }
        ASSERT_FALSE(r);
        std::string message = c.error->message;
        // Replaces the six characters of the placeholder with the real path.
        message.replace(message.find("{path}"), 6, manifest.string());
        EXPECT_EQ(r.error(), CorvestaError(c.error->kind, message));
    }
    fs::remove(manifest);
    // A directory under the manifest's name must be refused for its type.
    fs::create_directory(manifest);
    EXPECT_EQ(read_artifact_id_prefix(manifest).error(),
              CorvestaError::security("artifact manifest " + manifest.string() + " is not a regular file"));
    // Here the parent directory is missing too, and the error must carry the system's text and
    // number.
    const auto missing = read_artifact_id_prefix(root_ / "none" / "artifact.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CorvestaError::artifact("could not open artifact manifest " +
                                                       (root_ / "none" / "artifact.json").string() +
                                                       ": No such file or directory (os error 2)"));
}

// A shared string prefix is not enough: "/a/bc" starts with "/a/b" but has a different second
// component. A path lies within itself, a trailing slash on the base makes no difference, and a
// parent is not within its child.
TEST(PayloadPaths, WithinByWholeComponents) {
    EXPECT_TRUE(is_within_by_components("/a/b/c", "/a/b"));
    EXPECT_TRUE(is_within_by_components("/a/b", "/a/b"));
    EXPECT_TRUE(is_within_by_components("/a/b/c", "/a/b/"));
    EXPECT_FALSE(is_within_by_components("/a/bc", "/a/b"));
    EXPECT_FALSE(is_within_by_components("/a", "/a/b"));
}

}  // namespace
}  // namespace corvesta::artifact
