// Writing to descriptors: every byte arrives through short and interrupted
// writes, and each failure (a full device, a descriptor not open for
// writing, a closed one, a write that takes nothing) comes back with the
// system's exact text in the caller's words.
#include "core/foundations/file_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/foundations/digest.hpp"

namespace corvesta {
namespace {

namespace fs = std::filesystem;

// Repeatable test bytes: 7, 138, 13 and so on, modulo 256. As 131 is odd, a value returns only
// after 256 bytes, so a lost, doubled or misplaced piece shows up in the comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

// Turns a low-level fault into the caller's own error. The buffered writers get this function, and
// the prefix lets the tests see that it was applied exactly once.
CorvestaError widget_error(const FileFault& f) { return CorvestaError::artifact("widget: " + f.text()); }

// A directory for one test's files, named after the process so that test processes running side by
// side do not share it. The destructor removes it even when an ASSERT leaves the test early.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("file_writer_test." + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
        // Taking an error code makes remove_all report failure instead of throwing, since an
        // exception leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // Stream buffer iterators take the bytes raw, without skipping whitespace as formatted input
    // would. A file that cannot be opened reads as empty.
    [[nodiscard]] std::vector<std::uint8_t> read(const char* name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// A write call that takes at most `most` bytes a call and is interrupted
// (EINTR, nothing written) on every `interrupt_every`-th call.
struct StutteringWrite {
    std::size_t most;
    // Zero turns interruptions off. With 1 every call is interrupted, so only an empty write can
    // finish.
    int interrupt_every;
    std::vector<std::uint8_t>* sink;
    int calls = 0;

    // Behaves like the system call: the number of bytes taken, or -1 with the reason in errno. An
    // interrupted call adds nothing to the sink, so the caller has to offer the same bytes again.
    ssize_t take(const void* bytes, std::size_t length) {
        if (interrupt_every != 0 && ++calls % interrupt_every == 0) {
            errno = EINTR;
            return -1;
        }
        const std::size_t n = std::min(length, most);
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        sink->insert(sink->end(), first, first + n);
        return static_cast<ssize_t>(n);
    }
};

// Progress must follow the returned count, and an interruption must lead to a retry. For 1000
// bytes at 7 a call with every third call interrupted, that means 143 successful calls among 214.
TEST(FileWriter, EveryByteArrivesThroughShortAndInterruptedWrites) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t most;
        int interrupt_every;
    };
    const Case cases[] = {
        {"whole at once", 100, 1000, 0},       {"one byte a call", 37, 1, 0},
        {"short and interrupted", 1000, 7, 3}, {"every other call interrupted", 64, 5, 2},
        {"nothing to write", 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = pattern(c.length);

        std::vector<std::uint8_t> written;
        StutteringWrite plain{c.most, c.interrupt_every, &written};
        const FileWriteCall write = [&](int, const void* b, std::size_t n) { return plain.take(b, n); };
        ASSERT_TRUE(write_fully(write, 3, bytes));
        EXPECT_EQ(written, bytes);

        // At an offset each piece goes where the bytes before it ended.
        std::vector<std::uint8_t> placed;
        StutteringWrite positioned{c.most, c.interrupt_every, &placed};
        const FilePositionedWriteCall pwrite = [&](int, const void* b, std::size_t n, off_t at) {
            // An interrupted call places nothing, so its retry must ask for the same offset. In
            // the case with 7-byte pieces the offsets run 1000, 1007, 1014 and, as the third call
            // is interrupted, 1014 again.
            EXPECT_EQ(static_cast<std::uint64_t>(at), 1000 + placed.size());
            return positioned.take(b, n);
        };
        ASSERT_TRUE(write_fully_at(pwrite, 3, bytes, 1000));
        EXPECT_EQ(placed, bytes);
    }
}

// Sends the bytes through a hashing writer on top of a buffered one, then compares three views of
// them: the count, the file's contents and the digest. How the bytes are cut into pieces or
// buffered must affect none of these.
TEST(FileWriter, BufferedBytesReachTheFileAndTheDigest) {
    const Scratch scratch;
    struct Case {
        const char* name;
        std::vector<std::size_t> pieces;
        std::size_t buffer;
    };
    // The pieces cover a total that stays in the buffer until the flush (9 of 64 bytes), one that
    // fills it several times (50 through 16), and single pieces larger than the whole buffer.
    const Case cases[] = {
        {"fits the buffer", {3, 5, 1}, 64},
        {"fills it again and again", {10, 10, 10, 10, 10}, 16},
        {"runs larger than it", {3, 100, 2, 40000}, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file name, so O_TRUNC clears what the case before left behind.
        const int fd = ::open((scratch.dir / "out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> buffer(c.buffer);
        HashingFileWriter out(BufferedFileWriter(fd, buffer, widget_error));
        std::size_t total = 0;
        for (const std::size_t n : c.pieces) total += n;
        const std::vector<std::uint8_t> sent = pattern(total);
        std::size_t at = 0;
        for (const std::size_t n : c.pieces) {
            ASSERT_TRUE(out.write(std::span(sent).subspan(at, n)));
            at += n;
        }
        // The flush has to come before the close: in the first case all nine bytes are still in
        // the buffer at this point, and the file would read back empty.
        ASSERT_TRUE(out.flush());
        ASSERT_TRUE(close_file(system_file_close(), fd));
        EXPECT_EQ(out.count(), sent.size());
        EXPECT_EQ(scratch.read("out.bin"), sent);
        EXPECT_EQ(out.finish_hash(), sha256(sent));
    }
    // The published digest of "abc", the bytes written in three pieces.
    const int fd = ::open((scratch.dir / "abc").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Two bytes of buffer for a three-byte message, so the bytes cannot all wait for the flush.
    std::vector<std::uint8_t> buffer(2);
    HashingFileWriter abc(BufferedFileWriter(fd, buffer, widget_error));
    for (const std::uint8_t b : {'a', 'b', 'c'}) ASSERT_TRUE(abc.write(std::span(&b, 1)));
    ASSERT_TRUE(abc.flush());
    ASSERT_TRUE(close_file(system_file_close(), fd));
    EXPECT_EQ(to_hex(abc.finish_hash()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(scratch.read("abc"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

// Runs each failing descriptor or call three ways: directly, through a buffered write that
// overflows, and through a flush. The fault's text must be the same each time, with the caller's
// prefix only on the buffered ones.
TEST(FileWriter, FailuresCarryTheSystemTextInTheCallersWords) {
    const Scratch scratch;
    { std::ofstream(scratch.dir / "readonly") << "kept"; }
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    const int read_only = ::open((scratch.dir / "readonly").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // Opened and closed again to get a number that is known to be invalid. Nothing may open a file
    // between here and the loop's use of it, because the system gives out the lowest free number
    // and would make it valid again.
    const int closed = ::open((scratch.dir / "closed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(::close(closed), 0);
    // Returning 0 is not an error to the system, so there is no errno to report. The fault
    // therefore has words of its own, and shows as the general error 5 when asked for an I/O
    // error.
    const FileWriteCall takes_nothing = [](int, const void*, std::size_t) -> ssize_t { return 0; };

    struct Case {
        const char* name;
        int fd;
        const FileWriteCall& write;
        const char* text;
        const char* text_as_io_error;
    };
    const Case cases[] = {
        {"full device", full, system_file_write(), "No space left on device (os error 28)",
         "No space left on device (os error 28)"},
        {"descriptor open for reading", read_only, system_file_write(), "Bad file descriptor (os error 9)",
         "Bad file descriptor (os error 9)"},
        {"closed descriptor", closed, system_file_write(), "Bad file descriptor (os error 9)",
         "Bad file descriptor (os error 9)"},
        {"write that takes nothing", 3, takes_nothing, "failed to write whole buffer",
         "Input/output error (os error 5)"},
    };
    const std::vector<std::uint8_t> bytes = pattern(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fd == full && full < 0) continue;  // a system without /dev/full
        // The unbuffered call returns the bare fault, before any caller's wording, so both of its
        // text forms can be checked.
        const FileStatus direct = write_fully(c.write, c.fd, bytes);
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().text(), c.text);
        EXPECT_EQ(direct.error().text_as_io_error(), c.text_as_io_error);

        // Buffered, the failure comes at the write that fills the buffer,
        // or at the flush, worded once by the caller.
        std::vector<std::uint8_t> buffer(16);
        BufferedFileWriter filling(c.fd, buffer, widget_error, integrity_cursor_fault, c.write);
        // Ten bytes fit in the buffer of 16, so this write succeeds although the descriptor cannot
        // take them. The next ten would make 20, which forces the buffer out and brings up the
        // failure.
        ASSERT_TRUE(filling.write(bytes));
        const Status spilled = filling.write(bytes);
        ASSERT_FALSE(spilled);
        EXPECT_EQ(spilled.error().kind, CorvestaErrorKind::Artifact);
        EXPECT_EQ(spilled.error().message, std::string("widget: ") + c.text);
        // A new writer, because the first has already failed. Its ten bytes stay buffered, so the
        // flush is the first to reach the failing call.
        BufferedFileWriter flushing(c.fd, buffer, widget_error, integrity_cursor_fault, c.write);
        ASSERT_TRUE(flushing.write(bytes));
        const Status flushed = flushing.flush();
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error().message, std::string("widget: ") + c.text);
    }
    if (full >= 0) {
        EXPECT_TRUE(close_file(system_file_close(), full));
    }
    EXPECT_TRUE(close_file(system_file_close(), read_only));
    // The refused writes must have left the file as it was.
    EXPECT_EQ(scratch.read("readonly"), (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
}

// An interrupted close counts as done: Linux has released the descriptor by then, and closing the
// number again could hit a file opened meanwhile by another thread. Other errors must be reported,
// as a close may be the first to tell of an earlier write that failed.
TEST(FileWriter, CloseReportsItsErrorButNotAnInterruption) {
    struct Case {
        const char* name;
        int error_number;  // what the close fails with; 0 when it succeeds
        const char* text;  // of the failure; none when the close counts as done
    };
    const Case cases[] = {
        {"success", 0, nullptr},
        {"interrupted", EINTR, nullptr},
        {"deferred write error", EIO, "Input/output error (os error 5)"},
        {"quota", EDQUOT, "Disk quota exceeded (os error 122)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int closed_fd = -1;
        // Stands in for the system's close: it notes the descriptor it was given and fails with
        // the case's errno.
        const FileCloseCall close = [&](int fd) {
            closed_fd = fd;
            errno = c.error_number;
            return c.error_number == 0 ? 0 : -1;
        };
        const FileStatus status = close_file(close, 7);
        EXPECT_EQ(closed_fd, 7);  // one close, never repeated
        // Failure is expected exactly in the cases that give a text, so the interrupted close has
        // to come back as a success.
        ASSERT_EQ(!status, c.text != nullptr);
        if (c.text != nullptr) {
            EXPECT_EQ(status.error().text(), c.text);
        }
    }
    // A descriptor that is not open, through the real call.
    const FileStatus status = close_file(system_file_close(), 1 << 20);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace corvesta
