// Checking a recurrence bootstrap file before its bytes are trusted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/artifact/bootstrap_staging.hpp"

namespace corvesta::artifact {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class BootstrapFile : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("CORVESTA_TEST_TMP");
        fs::path base = tmp ? fs::path(tmp) : fs::temp_directory_path();
        fs::create_directories(base);
        root_ = fs::canonical(base) / ("bootstrap-file-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        auto dir = ArtifactDirectory::open(root_);
        ASSERT_TRUE(dir) << dir.error().message;
        dir_ = *dir;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    std::shared_ptr<const ArtifactDirectory> dir_;
};

TEST_F(BootstrapFile, ReadsTheBytesAndCallsAMissingFileAbsent) {
    std::ofstream(root_ / "bootstrap.bin", std::ios::binary) << "image";
    const auto read = check_recurrence_bootstrap_file(*dir_, root_ / "bootstrap.bin");
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), "image");
    const auto missing = check_recurrence_bootstrap_file(*dir_, root_ / "missing.bin");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(missing->has_value());
}

// A C path ends at its first NUL, so the path before it names another file:
// a missing one must not make the bootstrap absent, an empty file or a
// directory must not decide the message. The NUL is refused first.
TEST_F(BootstrapFile, PathWithNulIsRefusedBeforeItIsInspected) {
    std::ofstream(root_ / "empty.bin", std::ios::binary).flush();
    std::ofstream(root_ / "image.bin", std::ios::binary) << "image";
    fs::create_directories(root_ / "directory");
    for (const std::string& shorter : {"missing.bin"s, "empty.bin"s, "image.bin"s, "directory"s}) {
        SCOPED_TRACE(shorter);
        const fs::path path = root_ / (shorter + "\0.bin"s);
        const auto r = check_recurrence_bootstrap_file(*dir_, path);
        ASSERT_FALSE(r) << "accepted: " << (r->has_value() ? "bytes" : "absent");
        EXPECT_EQ(r.error().kind, CorvestaErrorKind::Security);
        EXPECT_TRUE(r.error().message.starts_with("could not resolve recurrence bootstrap ")) << r.error().message;
        EXPECT_TRUE(r.error().message.ends_with(": file name contained an unexpected NUL byte")) << r.error().message;
    }
}

}  // namespace
}  // namespace corvesta::artifact
