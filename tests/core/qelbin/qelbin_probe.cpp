// A command-line front end of the qelbin writer and reader, so that the
// Python tests can compare them with an independent implementation.
//
//   qelbin_probe write DEST MANIFEST   publish DEST from MANIFEST lines
//                                      "SOURCE<TAB>KIND<TAB>LOGICAL_PATH<TAB>PAYLOAD_FILE",
//                                      SOURCE being bytes, file or stream
//   qelbin_probe read FILE SHA256      open FILE expecting SHA256 (hex), or
//                                      "-" to parse with member digests verified
//   qelbin_probe batch CASES           those runs, one a line of CASES
//                                      (tests/support/probe_batch.hpp)
//
// Both print one JSON object: the summary or container on success, else
// {"ok": false, "kind": ..., "message": ...}.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/digest.hpp"
#include "core/qelbin/qelbin_reader.hpp"
#include "core/qelbin/qelbin_writer.hpp"
#include "tests/support/probe_batch.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
using test_probe::json_string;
using test_probe::read_file;
using test_probe::report_error;

// Keeps the entries in container order. A logical path may hold quotes or control characters, so
// it goes through json_string, which also supplies its quotes; the hex digest needs no escaping.
std::string entries_json(const std::vector<QelbinMemberEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QelbinMemberEntry& e = entries[i];
        out += fmt::format("{}{{\"path\": {}, \"kind\": {}, \"offset\": {}, \"length\": {}, \"sha256\": \"{}\"}}",
                           i ? ", " : "", json_string(e.logical_path), e.member_kind.to_u16(), e.payload_offset,
                           e.payload_length, to_hex(e.payload_sha256));
    }
    return out + "]";
}

// Delivers its bytes in reads of at most 4093 bytes, to exercise the writer's
// handling of short stream reads.
class BufferSource final : public QelbinByteSource {
public:
    explicit BufferSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // Returns 0 once everything has been handed out, which marks the end of the stream. With large
    // buffers a 10000-byte source yields 4093, 4093, 1814 and then 0.
    ByteSourceRead read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min({buffer.size(), std::size_t{4093}, bytes_.size() - position_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
        position_ += n;
        return n;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Turns each manifest line into a member spec before anything is published, so a bad line or a
// refused spec returns with the destination untouched. A line with the wrong number of fields
// gives exit code 2 and a message on stderr, not JSON.
int write_command(const std::string& destination, const std::string& manifest) {
    std::ifstream lines(manifest);
    // Declared before specs and kept until the function returns, so the payloads outlive the specs
    // that point at them. The unique_ptr keeps each vector object at a fixed address while held
    // grows.
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> held;  // borrowed by bytes sources
    std::vector<QelbinMemberSpec> specs;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        // An empty field between tabs still counts, so an empty logical path reaches the library's
        // own check; an empty last field yields no token and fails the count below.
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() != 4) {
            std::cerr << "bad manifest line: " << line << "\n";
            return 2;
        }
        const auto kind = QelbinMemberKind::from_u16(static_cast<std::uint16_t>(std::stoul(fields[1])));
        if (!kind) return report_error(kind.error());
        // Starts as an error, so a source word that matches no branch is reported by the check
        // after them.
        Result<QelbinMemberSpec> spec = fail_internal("unknown source " + fields[0]);
        if (fields[0] == "bytes") {
            held.push_back(std::make_unique<std::vector<std::uint8_t>>(read_file(fields[3])));
            spec = new_qelbin_member_spec(fields[2], *kind, *held.back());
        } else if (fields[0] == "file") {
            // Passes on the path, while the bytes and stream branches load the contents here.
            spec = new_qelbin_file_member_spec(fields[2], *kind, fields[3]);
        } else if (fields[0] == "stream") {
            spec =
                new_qelbin_stream_member_spec(fields[2], *kind, std::make_unique<BufferSource>(read_file(fields[3])));
        }
        if (!spec) return report_error(spec.error());
        specs.push_back(std::move(*spec));
    }
    // The option asks for the whole-file digest that the JSON below prints.
    const auto summary = publish_qelbin_container(destination, std::move(specs), {.hash_published_file = true});
    if (!summary) return report_error(summary.error());
    std::cout << fmt::format(
        "{{\"ok\": true, \"index_offset\": {}, \"index_sha256\": \"{}\", \"file_size\": {}, \"file_sha256\": \"{}\", "
        "\"format_version\": {}, \"members\": {}}}\n",
        summary->index_offset, to_hex(summary->index_sha256), summary->file_size, to_hex(*summary->file_sha256),
        summary->format_version, entries_json(summary->entries));
    return 0;
}

// A given digest already covers every payload byte, so that branch leaves member digests alone;
// "-" has no such digest and verifies each member instead.
int read_command(const std::string& path, const std::string& expected_hex) {
    OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        std::cerr << "cannot open " << path << "\n";
        return 2;
    }
    // A placeholder: each branch below either assigns the real result or returns.
    Result<QelbinContainer> container = fail_internal("unset");
    if (expected_hex == "-") {
        auto snapshot = QelbinSnapshot::capture(std::move(file), path);
        if (!snapshot) return report_error(snapshot.error());
        container = QelbinContainer::parse(std::move(*snapshot), true);
    } else {
        // Decoded before the file's contents are read, so a malformed argument is a usage error
        // with exit code 2, not a container failure.
        const auto expected = parse_lower_hex_sha256(expected_hex);
        if (!expected) {
            std::cerr << "bad digest " << expected_hex << "\n";
            return 2;
        }
        container = QelbinContainer::open_verified(std::move(file), path, *expected);
    }
    if (!container) return report_error(container.error());
    std::cout << fmt::format(
        "{{\"ok\": true, \"index_offset\": {}, \"index_sha256\": \"{}\", \"file_size\": {}, \"format_version\": {}, "
        "\"members\": {}}}\n",
        container->index_offset(), to_hex(container->index_sha256()), container->file_size(),
        container->format_version(), entries_json(container->entries()));
    return 0;
}

// Also the callback for batch lines, so a batched run takes the same route as a direct one.
int run(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "write") return write_command(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "read") return read_command(argv[2], argv[3]);
    return corvesta::test_probe::usage("qelbin_probe write DEST MANIFEST | read FILE SHA256");
}

}  // namespace

int main(int argc, char** argv) {
    // Tested first because run knows no batch command and would answer with the usage text.
    if (corvesta::test_probe::is_batch(argc, argv))
        return corvesta::test_probe::run_batch("qelbin_probe", argv[2], run);
    return run(argc, argv);
}
