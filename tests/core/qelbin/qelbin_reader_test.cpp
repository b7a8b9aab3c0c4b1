/*
 * Builds small containers in memory, damages them or injects failing system calls, and checks what
 * the reader makes of them. Most tests start from one three-member image whose offsets are kept as
 * constants, so a damaged field is addressed by its exact position. Images are either parsed
 * directly, with member digests checked on request, or opened against a digest of the whole file.
 * The snapshot tests replace single entries in a table of POSIX operations. Expected messages are
 * exact, so they also settle which check fires first.
 */
#include "core/qelbin/qelbin_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/core/qelbin/qelbin_test_support.hpp"
#include "tests/support/outcome_golden.hpp"

namespace corvesta {
namespace {

using namespace qelbin_test;
using Kind = CorvestaErrorKind;

// "a.bin" (10 bytes at 64), "b/c.bin" (empty, at 128), "d.bin" (70 bytes at
// 128), index at 256 (entries at 288, 352, 416), footer at 480, 544 bytes.
Bytes base_image() {
    std::vector<MemberData> members{
        {"d.bin", QelbinMemberKind::RecurrenceDirectPlan, pattern_bytes(70, 3)},
        {"a.bin", QelbinMemberKind::EagerRuntimeTable, pattern_bytes(10, 1)},
        {"b/c.bin", QelbinMemberKind::EagerRuntimeMetadata, {}},
    };
    std::vector<QelbinMemberSpec> specs = byte_specs(members);
    // The raw writer keeps the order it is given, while the reader refuses paths that are not
    // strictly sorted. Without this sort d.bin would come first and the image would not open.
    std::stable_sort(specs.begin(), specs.end(), [](auto& a, auto& b) { return a.path() < b.path(); });
    return write_to_memory(specs).value();
}

// Payloads start on 64-byte boundaries, and an entry is 56 fixed bytes plus the path, padded to a
// multiple of 8. For a.bin that is 56 + 5 + 3 = 64 and for b/c.bin 56 + 7 + 1 = 64, so entries lie
// 64 apart after the 32-byte index header. d.bin ends at 128 + 70 = 198, which rounds up to the
// index at 256. Changing names or sizes in base_image can move all of these.
constexpr std::size_t kIndex = 256, kEntry0 = 288, kEntry1 = 352, kEntry2 = 416, kFooter = 480, kSize = 544;

// Checks the constants above against a real image. The damage tests rest on them, since a wrong
// offset would hit another field.
TEST(QelbinReader, BaseImageHasTheCanonicalLayout) {
    const Bytes image = base_image();
    ASSERT_EQ(image.size(), kSize);
    const QelbinContainer c = open_bytes(image).value();
    EXPECT_EQ(c.index_offset(), kIndex);
    EXPECT_EQ(c.file_size(), kSize);
    EXPECT_EQ(c.format_version(), 1);
    ASSERT_EQ(c.member_count(), 3u);
    EXPECT_EQ(c.entries()[0].payload_offset, 64u);
    EXPECT_EQ(c.entries()[1].payload_offset, 128u);  // empty payload: next boundary
    EXPECT_EQ(c.entries()[1].payload_sha256, sha256(std::string_view()));
    EXPECT_EQ(c.entries()[2].payload_offset, 128u);  // starts where the empty one is
    // The sum is 10 + 0 + 70; padding between payloads is not counted.
    EXPECT_EQ(c.total_payload_length(), 80u);
    // The digest covers the index header and entries, 224 bytes, and stops before the footer,
    // where it is itself stored.
    EXPECT_EQ(c.index_sha256(), sha256(std::span(image).subspan(kIndex, kFooter - kIndex)));
    EXPECT_EQ(c.file_sha256(), sha256(image));
}

// The reader reports the first fault it meets, so a row aimed at a later check must get past the
// earlier ones. That is why some rows edit two fields or need a new index digest.
TEST(QelbinReader, RefusesEveryDamagedField) {
    struct Case {
        const char* label;
        std::function<void(Bytes&)> damage;
        // Needed when a row aims at a check behind the index digest, such as payload placement;
        // without it the parse would stop at the digest mismatch.
        bool reseal;   // recompute the index digest after the damage
        // Needed for rows where placement and padding still hold and only the member digest gives
        // the damage away.
        bool verify;   // parse with member digests verified
        // Compatibility goes with values the reader does not support, such as a version, size,
        // flag or member kind; a damaged or self-contradicting file gives Integrity.
        Kind kind;
        std::string message;
    };
    // The setters capture position and value by copy, because the returned function runs after the
    // setter's arguments are gone.
    const auto set8 = [](std::size_t at, std::uint8_t v) { return [=](Bytes& b) { b[at] = v; }; };
    const auto set16 = [](std::size_t at, std::uint16_t v) { return [=](Bytes& b) { put_u16(b, at, v); }; };
    const auto set32 = [](std::size_t at, std::uint32_t v) { return [=](Bytes& b) { put_u32(b, at, v); }; };
    const auto set64 = [](std::size_t at, std::uint64_t v) { return [=](Bytes& b) { put_u64(b, at, v); }; };
    // Path bytes begin 56 bytes into an entry. The length field stays as it was, so a replacement
    // must be as long as the name it covers: 5 bytes for a.bin and d.bin, 7 for b/c.bin. A shorter
    // text would leave the tail of the old name in place.
    const auto path_at = [](std::size_t entry, std::string_view text) {
        return
            [=](Bytes& b) { std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(entry + 56)); };
    };
    // The member count is held in both header and footer. Changing one copy trips the agreement
    // check; changing both lets a wrong count reach the check against the index. A count of 4
    // needs at least 4 * 56 = 224 bytes of entries, but only 192 follow the index header.
    const auto both = [](auto f, auto g) {
        return [=](Bytes& b) {
            f(b);
            g(b);
        };
    };
    // Some placement rows worked through, with d.bin at 128: a length of 129 ends at 257, one past
    // the index; a length of 6 ends at 134, which rounds up to 192 and leaves a gap before 256; a
    // length of 71 ends at 199, still rounds up to 256 and takes in a zero padding byte, so only
    // the member digest notices. An a.bin of 80 bytes ends at 144, past the 128 where b/c.bin
    // starts, and the error names the later member.
    const Case cases[] = {
        // Size and header.
        {"truncated to 159", [](Bytes& b) { b.resize(159); }, false, false, Kind::Integrity,
         "truncated qelbin container"},
        {"header magic", set8(0, 'q'), false, false, Kind::Integrity, "invalid qelbin header magic"},
        {"header magic zero byte", set8(7, 1), false, false, Kind::Integrity, "invalid qelbin header magic"},
        {"header version", set16(8, 2), false, false, Kind::Compatibility, "unsupported qelbin header version: 2"},
        {"header size", set16(10, 65), false, false, Kind::Compatibility, "unsupported qelbin header size: 65"},
        {"header flags", set32(12, 1), false, false, Kind::Compatibility, "unknown qelbin header flags: 1"},
        {"alignment", set32(16, 32), false, false, Kind::Compatibility, "unsupported qelbin payload alignment: 32"},
        {"reserved u32", set32(20, 1), false, false, Kind::Integrity, "qelbin header reserved fields must be zero"},
        {"reserved byte 40", set8(40, 1), false, false, Kind::Integrity, "qelbin header reserved fields must be zero"},
        {"reserved byte 63", set8(63, 0x80), false, false, Kind::Integrity,
         "qelbin header reserved fields must be zero"},
        {"index offset unaligned", set64(24, kIndex + 8), false, false, Kind::Integrity,
         "qelbin index offset is not payload-aligned"},
        {"index offset zero", set64(24, 0), false, false, Kind::Integrity, "qelbin index offset is out of bounds"},
        {"index offset at footer", set64(24, 512), false, false, Kind::Integrity,
         "qelbin index offset is out of bounds"},
        {"index offset huge", set64(24, std::uint64_t{1} << 62), false, false, Kind::Integrity,
         "qelbin index offset is out of bounds"},
        {"index offset moved", set64(24, 192), false, false, Kind::Integrity,
         "qelbin footer index offset disagrees with header"},
        {"header member count", set64(32, 2), false, false, Kind::Integrity,
         "qelbin footer member count disagrees with header"},
        // Footer.
        {"footer magic", set8(kFooter + 3, 'x'), false, false, Kind::Integrity, "invalid qelbin footer magic"},
        {"footer version", set16(kFooter + 8, 0), false, false, Kind::Compatibility,
         "unsupported qelbin footer version: 0"},
        {"footer size", set16(kFooter + 10, 32), false, false, Kind::Compatibility,
         "unsupported qelbin footer size: 32"},
        {"footer flags", set32(kFooter + 12, 4), false, false, Kind::Compatibility, "unknown qelbin footer flags: 4"},
        {"footer index offset", set64(kFooter + 16, 320), false, false, Kind::Integrity,
         "qelbin footer index offset disagrees with header"},
        {"footer member count", set64(kFooter + 24, 4), false, false, Kind::Integrity,
         "qelbin footer member count disagrees with header"},
        {"footer index digest", set8(kFooter + 40, 0x5a), false, false, Kind::Integrity,
         "qelbin index digest mismatch"},
        // Counts that the index cannot hold, or that disagree with it.
        {"member count beyond index", both(set64(32, 4), set64(kFooter + 24, 4)), false, false, Kind::Integrity,
         "qelbin member count cannot fit in index"},
        {"member count one short", both(set64(32, 2), set64(kFooter + 24, 2)), false, false, Kind::Integrity,
         "qelbin index member count disagrees with header"},
        // Index header.
        {"index magic", set8(kIndex + 1, 'e'), false, false, Kind::Integrity, "invalid qelbin index magic"},
        {"index version", set16(kIndex + 8, 3), false, false, Kind::Compatibility,
         "unsupported qelbin index version: 3"},
        {"index size", set16(kIndex + 10, 31), false, false, Kind::Compatibility, "unsupported qelbin index size: 31"},
        {"index flags", set32(kIndex + 12, 1), false, false, Kind::Compatibility, "unknown qelbin index flags: 1"},
        {"index member count", set64(kIndex + 16, 2), false, false, Kind::Integrity,
         "qelbin index member count disagrees with header"},
        {"index reserved", set64(kIndex + 24, 9), false, false, Kind::Integrity,
         "qelbin index reserved field must be zero"},
        // Index entries: structural faults come before the index digest.
        {"kind 6", set16(kEntry1 + 4, 6), false, false, Kind::Compatibility, "unknown qelbin member kind: 6"},
        {"kind 0", set16(kEntry0 + 4, 0), false, false, Kind::Compatibility, "unknown qelbin member kind: 0"},
        {"kind 11", set16(kEntry2 + 4, 11), false, false, Kind::Compatibility, "unknown qelbin member kind: 11"},
        {"member flags", set16(kEntry0 + 6, 2), false, false, Kind::Compatibility, "unknown qelbin member flags: 2"},
        {"path length zero", set32(kEntry0, 0), false, false, Kind::Integrity,
         "qelbin logical path must be non-empty and contain no NUL"},
        {"path length beyond index", set32(kEntry2, 1000), false, false, Kind::Integrity,
         "truncated qelbin member path"},
        {"path not UTF-8", set8(kEntry0 + 56, 0xff), false, false, Kind::Integrity,
         "qelbin member path is not valid UTF-8"},
        {"path UTF-8 but not ASCII",
         path_at(kEntry0,
                 "\xc3\xa9"
                 "bin"),
         false, false, Kind::Integrity, "qelbin logical path must use the portable ASCII evaluator-path subset"},
        {"path with NUL", set8(kEntry0 + 57, 0), false, false, Kind::Integrity,
         "qelbin logical path must be non-empty and contain no NUL"},
        {"path with backslash", set8(kEntry0 + 57, '\\'), false, false, Kind::Integrity,
         "qelbin logical path must use POSIX '/' separators"},
        {"absolute path", set8(kEntry0 + 56, '/'), false, false, Kind::Integrity,
         "qelbin logical path must be relative"},
        {"path with ..", path_at(kEntry0, "../ab"), false, false, Kind::Integrity,
         "qelbin logical path must not contain '..'"},
        {"path naming nothing", path_at(kEntry0, "././."), false, false, Kind::Integrity,
         "qelbin logical path must name a member"},
        {"path with doubled /", path_at(kEntry1, "b//cbin"), false, false, Kind::Integrity,
         "qelbin member path is not canonical: b//cbin"},
        {"path with ./", path_at(kEntry0, "./a.b"), false, false, Kind::Integrity,
         "qelbin member path is not canonical: ./a.b"},
        {"path with trailing /", path_at(kEntry2, "d.bi/"), false, false, Kind::Integrity,
         "qelbin member path is not canonical: d.bi/"},
        {"duplicate path", path_at(kEntry2, "a.bin"), false, false, Kind::Integrity,
         "duplicate qelbin member path: a.bin"},
        {"case-colliding path", path_at(kEntry2, "A.BIN"), false, false, Kind::Integrity,
         "case-colliding qelbin member path: A.BIN"},
        {"unsorted paths", path_at(kEntry2, "0.bin"), false, false, Kind::Integrity,
         "qelbin index paths are not strictly sorted"},
        {"index padding", set8(kEntry0 + 56 + 6, 1), false, false, Kind::Integrity,
         "qelbin index padding must be zero"},
        {"stored digest only", set8(kEntry0 + 30, 0), false, false, Kind::Integrity, "qelbin index digest mismatch"},
        // Payload placement, behind a resealed index digest.
        {"payload offset later", set64(kEntry2 + 8, 192), true, false, Kind::Integrity,
         "non-canonical qelbin member gap: d.bin"},
        {"payload offset earlier", set64(kEntry2 + 8, 64), true, false, Kind::Integrity,
         "overlapping qelbin member payload: d.bin"},
        {"first offset not 64", set64(kEntry0 + 8, 128), true, false, Kind::Integrity,
         "non-canonical qelbin member gap: a.bin"},
        {"payload overlaps next", set64(kEntry0 + 16, 80), true, false, Kind::Integrity,
         "overlapping qelbin member payload: b/c.bin"},
        {"payload past index", set64(kEntry2 + 16, 129), true, false, Kind::Integrity,
         "qelbin member payload is out of bounds: d.bin"},
        {"payload range overflow", set64(kEntry2 + 16, UINT64_MAX), true, false, Kind::Integrity,
         "qelbin member range overflows u64: d.bin"},
        {"trailing gap", set64(kEntry2 + 16, 6), true, false, Kind::Integrity,
         "qelbin payload region has a non-canonical trailing gap"},
        {"gap byte after payload", set8(100, 1), false, false, Kind::Integrity, "qelbin payload padding must be zero"},
        {"gap byte before index", set8(kIndex - 1, 0x80), false, false, Kind::Integrity,
         "qelbin payload padding must be zero"},
        // Member digests, only when asked for.
        {"flipped payload byte", set8(70, 0x42), false, true, Kind::Integrity, "qelbin member digest mismatch: a.bin"},
        {"stored member digest", set8(kEntry2 + 24, 0), true, true, Kind::Integrity,
         "qelbin member digest mismatch: d.bin"},
        {"payload grown into gap", set64(kEntry2 + 16, 71), true, true, Kind::Integrity,
         "qelbin member digest mismatch: d.bin"},
        // Extra and missing bytes.
        {"extra trailing byte", [](Bytes& b) { b.push_back(0); }, false, false, Kind::Integrity,
         "invalid qelbin footer magic"},
        {"truncated by one", [](Bytes& b) { b.pop_back(); }, false, false, Kind::Integrity,
         "invalid qelbin footer magic"},
        {"footer cut off", [](Bytes& b) { b.resize(kFooter); }, false, false, Kind::Integrity,
         "invalid qelbin footer magic"},
        {"cut inside index", [](Bytes& b) { b.resize(kIndex + 40); }, false, false, Kind::Integrity,
         "qelbin index offset is out of bounds"},
        {"cut inside payloads", [](Bytes& b) { b.resize(200); }, false, false, Kind::Integrity,
         "qelbin index offset is out of bounds"},
        {"index with trailing bytes",
         [](Bytes& b) { b.insert(b.begin() + static_cast<std::ptrdiff_t>(kFooter), 8, 0); }, true, false,
         Kind::Integrity, "qelbin index has trailing or missing bytes"},
    };
    const Bytes base = base_image();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes image = base;
        // Some rows change the length. The reader takes the last 64 bytes as the footer, so one
        // byte more or less already spoils its magic. Cut to 296 bytes, the footer would begin at
        // 232, before the index at 256, and the index offset is refused first.
        c.damage(image);
        // Must follow the damage, since the digest is taken over the changed index.
        if (c.reseal) reseal_index(image);
        expect_failure(parse_bytes(image, c.verify), c.kind, c.message);
        if (c.verify) {
            // The whole-file digest covers the payloads, so the opener does
            // not look at member digests.
            EXPECT_TRUE(open_bytes(image).has_value());
        }
    }
}

// The base image's bytes as the writer lays them out, and what the reader
// makes of every cut and every one-byte change of them: which check fires
// first, and in which words.
TEST(QelbinReader, BaseImageBytesAndEveryDamageKeepTheirGoldenOutcome) {
    const Bytes image = base_image();
    test_golden::expect_bytes_match_golden(image, "tests/fixtures/records/qelbin_base_image.hex");
    const std::string table = test_golden::outcome_table(image, [](std::span<const std::uint8_t> bytes) {
        // Member digests are verified here so that a change inside a payload is refused too and
        // not listed as a success.
        return test_golden::describe<QelbinContainer>(parse_bytes(bytes, true), [](const QelbinContainer& c) {
            return std::to_string(c.member_count()) + " members";
        });
    });
    // An intended change of wording or check order needs this table renewed as well.
    test_golden::expect_matches_golden(table, "tests/core/qelbin/golden/qelbin_reader_outcomes.txt");
}

// A check that compared just neighbouring entries would take B, a and b for three distinct names.
// The error names the later of the two colliding members.
TEST(QelbinReader, UniquenessUsesFoldedSetsNotNeighbours) {
    // In byte order "B" < "a" < "b": the colliding pair is not adjacent.
    std::vector<QelbinMemberSpec> specs = byte_specs({{"B", QelbinMemberKind::NativeLibrary, {}},
                                                      {"a", QelbinMemberKind::NativeLibrary, {}},
                                                      {"b", QelbinMemberKind::NativeLibrary, {}}});
    const Bytes image = write_to_memory(specs).value();  // the raw writer neither sorts nor checks
    expect_failure(parse_bytes(image, false), Kind::Integrity, "case-colliding qelbin member path: b");
}

TEST(QelbinReader, EmptyAndTinyFiles) {
    std::vector<QelbinMemberSpec> none;
    const Bytes empty = write_to_memory(none).value();
    // This is 64 bytes of header, 32 of index header and 64 of footer, the smallest container; the
    // damage table's cut to 159 is one byte below it.
    ASSERT_EQ(empty.size(), 160u);
    const QelbinContainer c = open_bytes(empty).value();
    EXPECT_EQ(c.member_count(), 0u);
    EXPECT_EQ(c.index_offset(), 64u);

    // A 208-byte file whose index is only 16 bytes long.
    Bytes short_index(208, 0);
    // The header is filled in by hand: version 1, header size 64, alignment 64 and the index at
    // 128. Member counts stay zero in header and footer, so they agree.
    std::copy(kQelbinHeaderMagic.begin(), kQelbinHeaderMagic.end(), short_index.begin());
    put_u16(short_index, 8, 1);
    put_u16(short_index, 10, 64);
    put_u32(short_index, 16, 64);
    put_u64(short_index, 24, 128);
    // The footer takes the last 64 bytes, from 208 - 64 = 144, which leaves 16 bytes for an index
    // whose header alone needs 32. Its index offset must repeat the header's, or the parse would
    // stop before it looks at the index.
    std::copy(kQelbinFooterMagic.begin(), kQelbinFooterMagic.end(), short_index.begin() + 144);
    put_u16(short_index, 152, 1);
    put_u16(short_index, 154, 64);
    put_u64(short_index, 160, 128);
    expect_failure(parse_bytes(short_index, false), Kind::Integrity, "truncated qelbin index header");

    // 192 bytes with the index at 128 would leave no byte for the index.
    Bytes no_index = short_index;
    // Removing the 16 index bytes puts the footer at 128, equal to the index offset, so the bounds
    // check refuses the file before the index is read.
    no_index.erase(no_index.begin() + 128, no_index.begin() + 144);
    expect_failure(parse_bytes(no_index, false), Kind::Integrity, "qelbin index offset is out of bounds");

    // An empty file fails while it is being captured, hence Artifact and not Integrity.
    expect_failure(open_bytes(Bytes{}), Kind::Artifact, "cannot map empty qelbin container memory");
}

TEST(QelbinReader, WholeFileDigestIsComparedBeforeParsing) {
    const Bytes image = base_image();
    Sha256Digest wrong = sha256(image);
    // One flipped bit is enough. The image itself is valid, so the refusal can come only from the
    // digest comparison.
    wrong[0] ^= 1;
    expect_failure(QelbinContainer::open_verified(memory_file(image), "eager-runtime.qelbin", wrong), Kind::Integrity,
                   "qelbin container eager-runtime.qelbin payload digest mismatch");
    // Garbage with its own digest gets past the digest and fails the parse.
    Bytes garbage(400, 0x11);
    // At 400 bytes the file clears the 160-byte minimum, so the header magic is the first check to
    // fail.
    expect_failure(open_bytes(garbage), Kind::Integrity, "invalid qelbin header magic");
}

TEST(QelbinReader, FindsMembersByCanonicalPathAndHandsOutViews) {
    const Bytes image = base_image();
    const QelbinContainer c = open_bytes(image).value();
    // Queries are made canonical before the lookup, so "./d.bin" and "b//c.bin" find their
    // members, although a file that stored such spellings would be refused.
    const QelbinMemberEntry* d = c.find_member("./d.bin").value();
    EXPECT_EQ(d->logical_path, "d.bin");
    EXPECT_EQ(d->member_kind, QelbinMemberKind::RecurrenceDirectPlan);
    EXPECT_EQ(c.find_member("b//c.bin").value()->logical_path, "b/c.bin");

    const auto payload = c.member_payload("d.bin").value();
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), pattern_bytes(70, 3));
    EXPECT_EQ(payload.data(), c.bytes().data() + 128);  // a view into the snapshot, not a copy
    // An empty member is found and gives an empty view, not an error.
    EXPECT_TRUE(c.member_payload("b/c.bin").value().empty());

    // A bad path in a query is the caller's mistake and gives InvalidArgument, where the same
    // fault in a file gives Integrity. The unknown-member message quotes the canonical form, x/y
    // for x/./y.
    expect_failure(c.find_member("/a.bin"), Kind::InvalidArgument, "qelbin logical path must be relative");
    expect_failure(c.find_member("x/./y"), Kind::InvalidArgument, "unknown qelbin member: x/y");
    expect_failure(c.member_payload("a"), Kind::InvalidArgument, "unknown qelbin member: a");  // a prefix is no match
    // Lookup is case-sensitive, even though a container may not hold two names that differ in case
    // alone.
    expect_failure(c.find_member("A.bin"), Kind::InvalidArgument, "unknown qelbin member: A.bin");
}

TEST(QelbinReader, SnapshotIsAPrivateCopyOfTheFile) {
    ScratchDir dir;
    const Bytes image = base_image();
    write_file(dir / "c.qelbin", image);
    const QelbinContainer c =
        QelbinContainer::open_verified(open_read(dir / "c.qelbin"), "c.qelbin", sha256(image)).value();
    Bytes changed = image;
    // Byte 70 lies in the payload of a.bin, which spans 64 to 73. The file is rewritten while the
    // container is open; a view backed by the file itself could show the new byte.
    changed[70] ^= 0xff;
    write_file(dir / "c.qelbin", changed);
    EXPECT_EQ(Bytes(c.bytes().begin(), c.bytes().end()), image);
}

// Each row swaps in one misbehaving operation and leaves the others real, so the capture runs up
// to the step under test. The failures share the kind Artifact, and the descriptor must be closed
// whichever step fails.
TEST(QelbinSnapshot, CaptureFailuresCloseTheFileAndNameThePath) {
    const Bytes image = base_image();
    struct Case {
        const char* label;
        std::function<void(qelbin_ops::PosixOps&)> inject;
        std::string message;
    };
    const Case cases[] = {
        {"fstat fails",
         [](auto& ops) {
             ops.fstat = [](int, struct stat*) {
                 errno = EBADF;
                 return -1;
             };
         },
         "could not inspect qelbin container f.qelbin: " + os_error(EBADF)},
        {"mapping fails",
         [](auto& ops) {
             ops.map_anonymous = [](std::size_t) {
                 errno = ENOMEM;
                 // mmap reports failure as MAP_FAILED, not as null, so a null result is a separate
                 // row with its own message.
                 return MAP_FAILED;
             };
         },
         "could not allocate the 544-byte anonymous immutable snapshot required for qelbin container f.qelbin: " +
             os_error(ENOMEM) +
             ". Ensure the process has at least 544 bytes of available virtual memory and RAM or swap"},
        {"mapping returns null", [](auto& ops) { ops.map_anonymous = [](std::size_t) -> void* { return nullptr; }; },
         "anonymous memory-mapping returned a null pointer for qelbin container f.qelbin"},
        {"rewind fails",
         [](auto& ops) {
             ops.lseek = [](int, off_t, int) -> off_t {
                 errno = ESPIPE;
                 return -1;
             };
         },
         "could not rewind qelbin container f.qelbin: " + os_error(ESPIPE)},
        {"read fails",
         [](auto& ops) {
             ops.read = [](int, void*, std::size_t) -> ssize_t {
                 errno = EIO;
                 return -1;
             };
         },
         "could not snapshot qelbin container f.qelbin into anonymous memory: " + os_error(EIO)},
        {"file shrank",
         [](auto& ops) {
             ops.fstat = [](int fd, struct stat* st) {
                 const int r = ::fstat(fd, st);
                 // Reporting 545 bytes for a 544-byte file imitates one that shrank after it was
                 // measured: the reads reach the end with one byte still owed.
                 st->st_size += 1;
                 return r;
             };
         },
         "could not snapshot qelbin container f.qelbin into anonymous memory: failed to fill whole buffer"},
        {"file grew",
         [](auto& ops) {
             ops.fstat = [](int fd, struct stat* st) {
                 const int r = ::fstat(fd, st);
                 // The opposite case: 543 bytes are reported, so one is left over when the
                 // snapshot is full, and a further read finds it.
                 st->st_size -= 1;
                 return r;
             };
         },
         "qelbin container f.qelbin grew while being snapshotted"},
        {"final read fails",
         [](auto& ops) {
             ops.read = [](int fd, void* buffer, std::size_t n) -> ssize_t {
                 // The one-byte request is the look for leftover data after the snapshot is full.
                 // The larger reads before it are real, so just this last step fails.
                 if (n == 1) {
                     errno = EIO;
                     return -1;
                 }
                 return ::read(fd, buffer, n);
             };
         },
         "could not finish snapshotting qelbin container f.qelbin: " + os_error(EIO)},
        {"read-only protection fails",
         [](auto& ops) {
             ops.protect_read_only = [](void*, std::size_t) {
                 errno = EACCES;
                 return -1;
             };
         },
         "could not make the anonymous qelbin snapshot for f.qelbin read-only: " + os_error(EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken anew for each row, so one injected failure does not carry over to the next.
        qelbin_ops::PosixOps ops = real_ops_copy();
        c.inject(ops);
        OwnedFd file = memory_file(image);
        // Noted before the move, because afterwards file no longer owns the descriptor.
        const int raw = file.get();
        expect_failure(QelbinSnapshot::capture(ops, std::move(file), "f.qelbin"), Kind::Artifact, c.message);
        EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed on failure
    }
}

// A read that is interrupted or returns part of the request must neither end the capture nor lose
// its place.
TEST(QelbinSnapshot, InterruptedAndShortReadsAreContinued) {
    const Bytes image = pattern_bytes(3 * 1048576 + 17, 9);  // more than one 1 MiB chunk
    qelbin_ops::PosixOps ops = real_ops_copy();
    int calls = 0;
    ops.read = [&](int fd, void* buffer, std::size_t n) -> ssize_t {
        // Calls 1, 4, 7 and so on fail with EINTR, the very first included; two reads get through
        // in between.
        if (++calls % 3 == 1) {
            errno = EINTR;
            return -1;
        }
        // 4099 does not divide 1048576, so the reads do not fall evenly on the 1 MiB chunks.
        return ::read(fd, buffer, std::min<std::size_t>(n, 4099));  // short reads
    };
    std::size_t protected_length = 0;
    ops.protect_read_only = [&](void* address, std::size_t n) {
        // Recorded to show that the whole snapshot is made read-only, not just a part of it.
        protected_length = n;
        return ::mprotect(address, n, PROT_READ);
    };
    const QelbinSnapshot snapshot = QelbinSnapshot::capture(ops, memory_file(image), "big").value();
    EXPECT_EQ(Bytes(snapshot.bytes().begin(), snapshot.bytes().end()), image);
    EXPECT_EQ(snapshot.sha256(), sha256(image));
    EXPECT_EQ(protected_length, image.size());
}

}  // namespace
}  // namespace corvesta
