/*
 * Turns an open descriptor into a checked, searchable container of named payloads. Bytes flow one
 * way: the snapshot copies the file into memory and hashes it, parsing checks header, footer,
 * index and payload placement in that order, and lookups then return views into the same mapping.
 * The parse helpers pass facts forward, so their order matters: the header's index offset bounds
 * the index, and the index entries drive the payload walk. Two properties set up while parsing are
 * relied on afterwards: entries are strictly sorted by path, and payload ranges lie before the
 * index. Failures come back as Result errors, and a half-built mapping is unmapped by the snapshot
 * that owns it.
 */
#include "core/qelbin/qelbin_reader.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/utf8.hpp"
#include "core/qelbin/posix_ops.hpp"
#include "core/qelbin/qelbin_records_internal.hpp"

namespace corvesta {

namespace {

using qelbin_ops::os_error_text;
using qelbin_ops::PosixOps;

// The snapshot is filled in chunks of this size, straight into the mapping.
constexpr std::size_t kSnapshotChunkSize = std::size_t{1} << 20;

// A read of `n` bytes that names its region when the bytes are not there.
Result<std::span<const std::uint8_t>> read_labelled(ByteCursor& cursor, std::size_t n, std::string_view label) {
    // Checked before the read so that the message carries `label` instead of whatever the cursor
    // itself would report.
    if (n > cursor.remaining()) return fail_integrity(fmt::format("truncated {}", label));
    return cursor.read_bytes(n);
}

// The bytes [offset, offset + length) of `file`, read through the cursor.
// Callers have checked the range; a failure here is still reported, never
// undefined.
Result<std::span<const std::uint8_t>> file_range(std::span<const std::uint8_t> file, std::uint64_t offset,
                                                 std::uint64_t length, std::string_view what) {
    // A fresh cursor starts at the beginning of `file`, so `offset` is absolute and the caller's
    // own cursor, if it has one, does not move.
    ByteCursor cursor(file, what);
    CORVESTA_TRY(cursor.seek(static_cast<std::size_t>(offset)));
    return cursor.read_bytes(static_cast<std::size_t>(length));
}

// An empty span counts as zero, so a gap or fill of no bytes passes without a special case.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// One of the container's fixed structures, read by its description from
// exactly the bytes it takes.
template <class R>
Result<R> read_structure(ByteCursor& cursor, std::string_view label) {
    // The outer cursor advances by the whole record width at once, and the fields are then decoded
    // from a second cursor over only those bytes. A field can therefore not read into what follows
    // the structure, and the caller's cursor stands directly behind it on success.
    ByteCursor fields(CORVESTA_TRY(read_labelled(cursor, record_width<R>(), label)), label);
    R record{};
    CORVESTA_TRY(read_record(fields, record));
    return record;
}

// Integer division drops the remainder after the bias is added. With an alignment of 64, 130
// becomes 193 / 64 = 3, times 64 = 192, while 128 gives 191 / 64 = 2 and stays 128.
constexpr std::uint64_t round_up_to_alignment(std::uint64_t value) {
    // Callers keep value below the file size, so the sum cannot overflow.
    return (value + (kQelbinPayloadAlignment - 1)) / kQelbinPayloadAlignment * kQelbinPayloadAlignment;
}

// Reserves room for a count taken from the file and turns an allocation failure into an Integrity
// error instead of an exception leaving the parser.
template <class T>
Status try_reserve(std::vector<T>& list, std::uint64_t count, std::string_view what) {
    const auto failure = [&](std::string_view reason) {
        return fail_integrity(fmt::format("could not allocate {} for {} members: {}", what, count, reason));
    };
    // Beyond max_size(), reserve() throws std::length_error, which the handler below does not
    // catch, so that case has to be refused first.
    if (count > list.max_size())
        return failure("memory allocation failed because the computed capacity exceeded the collection's maximum");
    try {
        list.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return failure(qelbin_ops::kAllocationFailureText);
    }
    return {};
}

// Reading the structure already checks magic, version, size, flags, payload alignment and reserved
// bytes; what remains here is the index offset, which only makes sense against this file's size.
// The caller must have applied the minimum file size first, because the footer size is subtracted
// from the file size without a check. For a 448-byte file with a 64-byte footer, an offset of 384
// is refused because the index would be empty.
Result<QelbinHeaderRecord> parse_header(std::span<const std::uint8_t> file) {
    ByteCursor cursor(file, "qelbin container");
    const auto header = CORVESTA_TRY(read_structure<QelbinHeaderRecord>(cursor, "qelbin header"));
    if (header.index_offset % kQelbinPayloadAlignment != 0)
        return fail_integrity("qelbin index offset is not payload-aligned");
    // The index must hold at least one byte before the footer.
    if (header.index_offset < kQelbinHeaderSize || header.index_offset >= file.size() - kQelbinFooterSize)
        return fail_integrity("qelbin index offset is out of bounds");
    return header;
}

// Reads the footer from the last bytes of the file and requires its copies of the index offset and
// member count to match the header. The returned digest is only what the file claims; parse()
// compares it with the index bytes later.
Result<Sha256Digest> parse_footer(std::span<const std::uint8_t> file, const QelbinHeaderRecord& header) {
    ByteCursor cursor(file, "qelbin container");
    CORVESTA_TRY(cursor.seek(file.size() - kQelbinFooterSize));
    const auto footer = CORVESTA_TRY(read_structure<QelbinFooterRecord>(cursor, "qelbin footer"));
    if (footer.index_offset != header.index_offset)
        return fail_integrity("qelbin footer index offset disagrees with header");
    if (footer.member_count != header.member_count)
        return fail_integrity("qelbin footer member count disagrees with header");
    return footer.index_sha256;
}

// The paths of the entries read so far under ASCII case folding (the
// folding of fold_qelbin_path_case): an open-addressed table of entry
// numbers, at most half full, over the entries' own paths.
class FoldedPathTable {
public:
    // Keeps a reference to the caller's vector, not a copy, so entries appended later are visible
    // to insert(). The vector must outlive the table.
    explicit FoldedPathTable(const std::vector<QelbinMemberEntry>& entries) : entries_(entries) {}

    // Room for `count` paths; the count is bounded by the index's bytes.
    Status reserve(std::uint64_t count) {
        // A power of two lets insert() wrap with a mask, and doubling the count keeps at least
        // half the slots empty. Five paths need 10 slots and get 16; an empty index still gets 8,
        // so the mask is valid.
        const std::uint64_t slots = std::bit_ceil(std::max<std::uint64_t>(2 * count, 8));
        CORVESTA_TRY(try_reserve(slots_, slots, "qelbin index"));
        // The storage is already reserved, so filling the slots does not allocate and cannot throw
        // for lack of memory.
        slots_.assign(static_cast<std::size_t>(slots), kEmpty);
        return {};
    }

    // Records `path` as the path of entry `number` (the entry is appended
    // after the caller's remaining checks); false when an earlier entry's
    // path folds to the same text.
    bool insert(std::string_view path, std::size_t number) {
        // Needs a successful reserve() first: with no slots the mask would wrap to the largest
        // value. Linear probing ends because reserve() leaves empty slots for the promised number
        // of paths.
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = folded_hash(path) & mask;; at = (at + 1) & mask) {
            const std::size_t held = slots_[at];
            if (held == kEmpty) {
                slots_[at] = number;
                return true;
            }
            // Reads the path of an entry recorded earlier, so the caller must have appended that
            // entry before calling insert() again. parse_index does so, or returns with an error
            // and drops the table.
            if (folded_equal(entries_[held].logical_path, path)) return false;
        }
    }

private:
    // Marks a free slot. Zero cannot serve, since it is the number of the first entry.
    static constexpr std::size_t kEmpty = SIZE_MAX;

    // Only ASCII letters are changed; the bytes of multi-byte UTF-8 sequences pass through, so
    // accented letters differing in case do not collide here.
    static char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    static std::size_t folded_hash(std::string_view path) {
        std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
        for (const char c : path) h = (h ^ static_cast<unsigned char>(fold(c))) * 0x100000001b3ull;
        // The mask in insert() keeps only low bits, so the upper half is mixed into them. Equal
        // hashes decide nothing by themselves; folded_equal settles each occupied slot.
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
    static bool folded_equal(std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
    }

    const std::vector<QelbinMemberEntry>& entries_;
    std::vector<std::size_t> slots_;
};

// Decodes the index record by record: fixed entry, path bytes, zero fill. Each path passes its
// checks before the entry is appended, so `entries` is strictly sorted at the top of each round,
// which the bisection needs. The first failed check ends the parse, and no partial list is
// returned.
Result<std::vector<QelbinMemberEntry>> parse_index(std::span<const std::uint8_t> index, std::uint64_t member_count) {
    // Bound the entry table by the bytes that could hold it before anything
    // is allocated.
    if (member_count > index.size() / kQelbinMinimumIndexRecordSize)
        return fail_integrity("qelbin member count cannot fit in index");

    ByteCursor cursor(index, "qelbin index");
    const auto index_header = CORVESTA_TRY(read_structure<QelbinIndexHeaderRecord>(cursor, "qelbin index header"));
    // The count is now known to agree in header, footer and index header, so the loop below may
    // use the header's value.
    if (index_header.member_count != member_count)
        return fail_integrity("qelbin index member count disagrees with header");

    std::vector<QelbinMemberEntry> entries;
    // With room for every member reserved up front, the push_back calls below do not reallocate.
    CORVESTA_TRY(try_reserve(entries, member_count, "qelbin index"));
    // Uniqueness is decided against every earlier path, not by neighbours
    // in sorted order: "B" sorts between "A" and "a", so folded duplicates
    // need not be adjacent. The earlier paths are strictly sorted (each was
    // checked against the one before), so an exact duplicate is found by
    // bisection; folded ones through a table of entry numbers, with no
    // string made for either (a container is read on every load, and these
    // were most of the index's allocations).
    FoldedPathTable folded(entries);
    CORVESTA_TRY(folded.reserve(member_count));
    for (std::uint64_t i = 0; i < member_count; ++i) {
        const auto stored_entry = CORVESTA_TRY(read_structure<QelbinEntryRecord>(cursor, "qelbin index entry"));
        const std::uint32_t path_length = stored_entry.path_length;
        QelbinMemberEntry member;
        member.member_kind = stored_entry.kind;
        member.payload_offset = stored_entry.payload_offset;
        member.payload_length = stored_entry.payload_length;
        member.payload_sha256 = stored_entry.payload_sha256;

        const auto path_bytes = CORVESTA_TRY(read_labelled(cursor, path_length, "qelbin member path"));
        if (!is_valid_utf8(path_bytes)) return fail_integrity("qelbin member path is not valid UTF-8");
        // A view into the index bytes, with no copy. The owned string is the one made by the path
        // validation, moved into the entry at the end of the round.
        const std::string_view stored(reinterpret_cast<const char*>(path_bytes.data()), path_bytes.size());
        auto canonical = validate_qelbin_logical_path(stored);
        if (!canonical) return fail_integrity(std::string(canonical.error()));
        // The stored spelling must already be the canonical one. Accepting another would break
        // lookups, which search for the canonical form.
        if (*canonical != stored) return fail_integrity(fmt::format("qelbin member path is not canonical: {}", stored));
        // Exact duplicates are tested before folded ones because they also fold to the same text
        // and would otherwise be reported as case collisions.
        if (std::ranges::binary_search(entries, stored, {}, &QelbinMemberEntry::logical_path))
            return fail_integrity(fmt::format("duplicate qelbin member path: {}", stored));
        // entries.size() is the number this entry will have once it is appended below.
        if (!folded.insert(stored, entries.size()))
            return fail_integrity(fmt::format("case-colliding qelbin member path: {}", stored));
        // Keeps the strict order that the bisection above and find_member() depend on. The
        // comparison is bytewise, so "B" must come before "a".
        if (!entries.empty() && !(entries.back().logical_path < stored))
            return fail_integrity("qelbin index paths are not strictly sorted");

        const auto fill = CORVESTA_TRY(read_labelled(cursor, qelbin_path_fill(path_length), "qelbin index padding"));
        if (!all_zero(fill)) return fail_integrity("qelbin index padding must be zero");
        member.logical_path = std::move(*canonical);
        entries.push_back(std::move(member));
    }
    // The loop consumed exactly the declared number of entries, so bytes left over here belong to
    // no member.
    if (!cursor.at_end()) return fail_integrity("qelbin index has trailing or missing bytes");
    return entries;
}

// Payloads must sit exactly where the canonical layout puts them, with zero
// gaps of fewer than 64 bytes, and end where the index begins.
Status validate_qelbin_payload_region(std::span<const std::uint8_t> file, const std::vector<QelbinMemberEntry>& entries,
                                      std::uint64_t index_offset) {
    // `cursor` is the end of the last accepted payload, starting behind the header. With 64-byte
    // alignment, a 100-byte payload at 64 ends at 164, so the next must start at 192, and the 28
    // bytes between must be zero. Payloads therefore follow the path order of the entries, and an
    // empty payload leaves the next one at the same offset.
    std::uint64_t cursor = kQelbinHeaderSize;
    const auto check_gap = [&](std::uint64_t from, std::uint64_t to) -> Status {
        const auto gap = CORVESTA_TRY(file_range(file, from, to - from, "qelbin payload padding"));
        if (!all_zero(gap)) return fail_integrity("qelbin payload padding must be zero");
        return {};
    };
    for (const QelbinMemberEntry& entry : entries) {
        const std::string& path = entry.logical_path;
        // Both values come straight from the file, so the sum is checked; a wrapped end could look
        // small enough to pass the bounds test below.
        const auto payload_end = checked_add<std::uint64_t>(entry.payload_offset, entry.payload_length);
        if (!payload_end) return fail_integrity(fmt::format("qelbin member range overflows u64: {}", path));
        const std::uint64_t end = *payload_end;
        // cursor never passes the index offset, which lies inside the file.
        const std::uint64_t aligned = round_up_to_alignment(cursor);
        if (entry.payload_offset < aligned)
            return fail_integrity(fmt::format("overlapping qelbin member payload: {}", path));
        if (entry.payload_offset > aligned)
            return fail_integrity(fmt::format("non-canonical qelbin member gap: {}", path));
        if (end > index_offset) return fail_integrity(fmt::format("qelbin member payload is out of bounds: {}", path));
        // Runs only after the offset is known to equal the aligned position and the end to lie
        // before the index, so the subtraction inside cannot wrap and the gap lies within the
        // file.
        CORVESTA_TRY(check_gap(cursor, entry.payload_offset));
        cursor = end;
    }
    const std::uint64_t aligned = round_up_to_alignment(cursor);
    if (aligned > index_offset) return fail_integrity("qelbin payloads overlap the index");
    if (aligned < index_offset) return fail_integrity("qelbin payload region has a non-canonical trailing gap");
    // With no members this covers the bytes from the header to the index, so an empty container
    // has to follow the same layout rule.
    return check_gap(cursor, index_offset);
}

// Checks the range against the file again instead of relying on earlier validation, so it serves
// both the digest pass in parse() and later lookups.
Result<std::span<const std::uint8_t>> payload_range(std::span<const std::uint8_t> file,
                                                    const QelbinMemberEntry& entry) {
    constexpr std::string_view label = "qelbin member payload";
    const auto end = checked_add<std::uint64_t>(entry.payload_offset, entry.payload_length);
    if (!end) return fail_integrity(fmt::format("{} range overflow", label));
    if (*end > file.size()) return fail_integrity(fmt::format("truncated {}", label));
    return file_range(file, entry.payload_offset, entry.payload_length, label);
}

}  // namespace

// ---------------------------------------------------------------------------
// QelbinSnapshot

QelbinSnapshot::~QelbinSnapshot() { release(); }

// The source is left with a null pointer and zero length, so its destructor unmaps nothing and the
// mapping has one owner.
QelbinSnapshot::QelbinSnapshot(QelbinSnapshot&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)), sha256_(other.sha256_) {}

QelbinSnapshot& QelbinSnapshot::operator=(QelbinSnapshot&& other) noexcept {
    // Without this test a self-move would unmap the very bytes it is meant to keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
        sha256_ = other.sha256_;
    }
    return *this;
}

// Clearing the fields makes a second call harmless, and the null test lets default-constructed and
// moved-from snapshots be destroyed.
void QelbinSnapshot::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, length_);
    data_ = nullptr;
    length_ = 0;
}

Result<QelbinSnapshot> QelbinSnapshot::capture(OwnedFd file, std::string_view display_path) {
    return capture(qelbin_ops::real_posix_ops(), std::move(file), display_path);
}

// Takes its system calls from `ops`, so each failure path can be driven by a substitute. The steps
// depend on their order: size, map, rewind, fill, probe for growth, protect, hash.
Result<QelbinSnapshot> QelbinSnapshot::capture(const PosixOps& ops, OwnedFd file, std::string_view display_path) {
    // `file` is closed when this function returns, whatever the outcome, and
    // `snapshot` unmaps whatever was mapped.
    struct stat metadata{};
    if (ops.fstat(file.get(), &metadata) != 0)
        return fail_artifact(
            fmt::format("could not inspect qelbin container {}: {}", display_path, os_error_text(errno)));
    // A mapping of length zero is not possible, and the test also keeps a negative size from
    // turning into a huge unsigned one.
    if (metadata.st_size <= 0) return fail_artifact(fmt::format("cannot map empty qelbin container {}", display_path));
    const auto size = static_cast<std::size_t>(metadata.st_size);

    void* mapping = ops.map_anonymous(size);
    if (mapping == MAP_FAILED) {
        // Saved at once, since later calls may overwrite errno before the message is built.
        const int error = errno;
        return fail_artifact(fmt::format(
            "could not allocate the {}-byte anonymous immutable snapshot required for qelbin container {}: {}. Ensure "
            "the process has at least {} bytes of available virtual memory and RAM or swap",
            size, display_path, os_error_text(error), size));
    }
    // A null `data_` means "nothing mapped" to release(), so a mapping at that address could not
    // be owned properly.
    if (mapping == nullptr)
        return fail_artifact(
            fmt::format("anonymous memory-mapping returned a null pointer for qelbin container {}", display_path));
    QelbinSnapshot snapshot;
    // From here on the snapshot owns the mapping, and each early return below unmaps it through
    // the destructor.
    snapshot.data_ = static_cast<std::uint8_t*>(mapping);
    snapshot.length_ = size;

    // The reads use the descriptor's own position, which the caller may have moved; the copy has
    // to start at byte 0.
    if (ops.lseek(file.get(), 0, SEEK_SET) < 0)
        return fail_artifact(
            fmt::format("could not rewind qelbin container {}: {}", display_path, os_error_text(errno)));

    const auto fill_failure = [&](const std::string& reason) {
        return fail_artifact(
            fmt::format("could not snapshot qelbin container {} into anonymous memory: {}", display_path, reason));
    };
    std::size_t filled = 0;
    while (filled < size) {
        // The last chunk is cut to what is left: a file of 2.5 MiB is filled in steps of 1, 1 and
        // 0.5 MiB. The inner loop exists because a read may return fewer bytes than asked for.
        const std::size_t chunk_end = filled + std::min(kSnapshotChunkSize, size - filled);
        while (filled < chunk_end) {
            const ssize_t got = ops.read(file.get(), snapshot.data_ + filled, chunk_end - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                return fill_failure(os_error_text(errno));
            }
            // End of file before `size` bytes means the file is now shorter than fstat reported.
            // Going on would loop forever, as `filled` would no longer advance.
            if (got == 0) return fill_failure("failed to fill whole buffer");
            filled += static_cast<std::size_t>(got);
        }
    }
    // The size was taken before the copy; a file that grew meanwhile is not
    // the file whose size we mapped.
    for (;;) {
        // Asks for one byte past the expected end. Zero is the good outcome and leaves the loop;
        // an interrupted read is tried again.
        std::uint8_t extra = 0;
        const ssize_t got = ops.read(file.get(), &extra, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0)
            return fail_artifact(fmt::format("qelbin container {} grew while being snapshotted", display_path));
        if (got < 0)
            return fail_artifact(fmt::format("could not finish snapshotting qelbin container {}: {}", display_path,
                                             os_error_text(errno)));
        break;
    }
    // Has to follow the last write into the mapping; from here on a stray write faults instead of
    // altering bytes that are about to be hashed and parsed.
    if (ops.protect_read_only(snapshot.data_, size) != 0)
        return fail_artifact(fmt::format("could not make the anonymous qelbin snapshot for {} read-only: {}",
                                         display_path, os_error_text(errno)));
    // The hash is taken over the copy, not the file, so the digest describes exactly the bytes the
    // parser will see.
    snapshot.sha256_ = corvesta::sha256(snapshot.bytes());
    return snapshot;
}

// ---------------------------------------------------------------------------
// QelbinContainer

Result<QelbinContainer> QelbinContainer::open_verified(OwnedFd file, std::string_view display_path,
                                                       const Sha256Digest& expected_sha256) {
    QelbinSnapshot snapshot = CORVESTA_TRY(QelbinSnapshot::capture(std::move(file), display_path));
    // Compared before parsing, so a file with the wrong digest is reported as such and not by
    // whichever structural check it happens to fail first.
    if (snapshot.sha256() != expected_sha256)
        return fail_integrity(fmt::format("qelbin container {} payload digest mismatch", display_path));
    return parse(std::move(snapshot), false);
}

Result<QelbinContainer> QelbinContainer::parse(QelbinSnapshot snapshot, bool verify_member_digests) {
    // The span points into the mapping, not into the snapshot object, so it stays valid when
    // `snapshot` is moved into the container below.
    const std::span<const std::uint8_t> file = snapshot.bytes();
    // Comes first because the header and footer checks subtract the footer size from the file
    // size.
    if (file.size() < kQelbinMinimumFileSize) return fail_integrity("truncated qelbin container");
    const QelbinHeaderRecord header = CORVESTA_TRY(parse_header(file));
    const Sha256Digest stored_index_digest = CORVESTA_TRY(parse_footer(file, header));

    // The index is everything between its offset and the footer: in a 448-byte file with a 64-byte
    // footer and offset 256 it is 128 bytes. parse_header has ensured that this length is at least
    // one.
    const auto index = CORVESTA_TRY(
        file_range(file, header.index_offset, file.size() - kQelbinFooterSize - header.index_offset, "qelbin index"));
    std::vector<QelbinMemberEntry> entries = CORVESTA_TRY(parse_index(index, header.member_count));
    // Structural damage in the index is reported above, before a digest
    // mismatch that it would also cause.
    if (corvesta::sha256(index) != stored_index_digest) return fail_integrity("qelbin index digest mismatch");
    CORVESTA_TRY(validate_qelbin_payload_region(file, entries, header.index_offset));
    // Runs after the layout check, so the ranges hashed here are known to be in order and before
    // the index.
    if (verify_member_digests) {
        for (const QelbinMemberEntry& entry : entries) {
            const auto payload = CORVESTA_TRY(payload_range(file, entry));
            if (corvesta::sha256(payload) != entry.payload_sha256)
                return fail_integrity(fmt::format("qelbin member digest mismatch: {}", entry.logical_path));
        }
    }

    QelbinContainer container;
    container.file_size_ = file.size();
    container.snapshot_ = std::move(snapshot);
    container.entries_ = std::move(entries);
    container.index_offset_ = header.index_offset;
    // Equal to the digest computed over the index, since a mismatch has already returned.
    container.index_sha256_ = stored_index_digest;
    // The constant is the version actually read: the header, index and footer preambles refuse any
    // other value.
    container.format_version_ = kQelbinFormatVersion;
    return container;
}

// Brings the request into the canonical form that index paths are required to have, so the same
// text is compared on both sides. A malformed path and an unknown one both give InvalidArgument,
// with different messages.
Result<const QelbinMemberEntry*> QelbinContainer::find_member(std::string_view logical_path) const {
    auto canonical = validate_qelbin_logical_path(logical_path);
    if (!canonical) return fail_invalid_argument(canonical.error());
    // Bisection works because parse_index enforced the same bytewise order. It yields the first
    // entry not less than the key, which may be a different path or the end, hence the test that
    // follows.
    const auto it = std::lower_bound(
        entries_.begin(), entries_.end(), *canonical,
        [](const QelbinMemberEntry& entry, const std::string& key) { return entry.logical_path < key; });
    if (it == entries_.end() || it->logical_path != *canonical)
        return fail_invalid_argument(fmt::format("unknown qelbin member: {}", *canonical));
    return &*it;
}

// Errors from the lookup pass through unchanged. The returned span borrows from the snapshot's
// mapping, so nothing is copied and it must not outlive the container.
Result<std::span<const std::uint8_t>> QelbinContainer::member_payload(std::string_view logical_path) const {
    const QelbinMemberEntry* entry = CORVESTA_TRY(find_member(logical_path));
    return payload_range(snapshot_.bytes(), *entry);
}

// Counts payload bytes only, without header, padding, index or footer, so it is smaller than
// file_size(); a container with no members gives 0.
std::uint64_t QelbinContainer::total_payload_length() const noexcept {
    std::uint64_t total = 0;
    for (const QelbinMemberEntry& entry : entries_) total += entry.payload_length;
    return total;
}

}  // namespace corvesta
