/*
 * Checks reading a file into memory in one call: the bytes must come back exactly, and a failure
 * must carry the operating system's text for its error number. A fixture gives each test a
 * directory under the system's temporary path and removes it afterwards.
 */
#include "core/foundations/whole_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace corvesta {
namespace {

namespace fs = std::filesystem;

struct WholeFile : ::testing::Test {
    // The process id keeps test processes that run at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("whole_file_test." + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        std::error_code ignored;
        // Owner rights are restored before the removal. The overload with an error code does not
        // throw in a test that made no such file.
        fs::permissions(dir / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(dir, ignored);
    }
};

TEST_F(WholeFile, ReadsEveryByte) {
    // Larger than one read's buffer, with NUL and high bytes.
    std::vector<std::uint8_t> expected(200000);
    // The cast keeps the low byte: 7, 138, then 269 becomes 13. As 131 is odd, 256 steps pass
    // through all byte values.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i * 131 + 7);
    {
        // The block ends the stream's life, so the data is flushed before it is read back.
        std::ofstream out(dir / "data.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
    }
    std::ofstream(dir / "empty.bin").close();
    auto bytes = read_whole_file(dir / "data.bin");
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(*bytes, expected);
    auto empty = read_whole_file(dir / "empty.bin");
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->empty());
}

TEST_F(WholeFile, FailuresCarryTheSystemText) {
    fs::create_directories(dir / "folder");
    { std::ofstream(dir / "locked") << "secret"; }
    fs::permissions(dir / "locked", fs::perms::none);
    const bool privileged = ::geteuid() == 0;  // root reads a file of no permissions
    const struct {
        const char* name;
        fs::path path;
        int error_number;
    } rows[] = {
        {"directory", dir / "folder", EISDIR},
        {"missing", dir / "absent.json", ENOENT},
        {"under a file", dir / "locked" / "x", ENOTDIR},
        {"unreadable", dir / "locked", EACCES},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.error_number == EACCES && privileged) continue;
        auto bytes = read_whole_file(row.path);
        ASSERT_FALSE(bytes.has_value());
        // The text must be the bare system message, with no path or prefix around it.
        EXPECT_EQ(bytes.error().message, std::strerror(row.error_number));
    }
}

}  // namespace
}  // namespace corvesta
