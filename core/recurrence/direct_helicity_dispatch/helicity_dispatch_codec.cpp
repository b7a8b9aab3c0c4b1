// Reading and publishing the binary form of a helicity dispatch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <concepts>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/foundations/file_writer.hpp"
#include "core/qelbin/qelbin_writer_ops.hpp"
#include "core/recurrence/direct_helicity_dispatch/detail/helicity_dispatch_internal.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"

namespace corvesta {

// The records of the tables after the header, each described once.
template <>
struct FixedRecord<SupportDomain> {
    // Field order is byte order: 8 + 4 + 4 = 16 bytes, asserted below against the record size.
    static constexpr std::tuple fields{
        Le<&SupportDomain::word_start>{"support-domain word start"},
        Le<&SupportDomain::word_count>{"support-domain word count"},
        Reserved<std::uint32_t>{"support-domain reserved"},
    };
};
template <>
struct FixedRecord<SplitRowGroup> {
    // 2 + 2 + 4 + 8 + 4 + 4 = 24 bytes. The role is stored as a code and goes through
    // decode_direct_executor_role on reading, rather than a plain cast to the enum.
    static constexpr std::tuple fields{
        Le<&SplitRowGroup::stage>{"split row-group stage"},
        Coded<&SplitRowGroup::role, decode_direct_executor_role>{"split row-group role"},
        Le<&SplitRowGroup::executor>{"split row-group executor"},
        Le<&SplitRowGroup::row_start>{"split row-group row start"},
        Le<&SplitRowGroup::row_count>{"split row-group row count"},
        Le<&SplitRowGroup::support_domain>{"split row-group support domain"},
    };
};
template <>
struct FixedRecord<ResolvedHelicityDispatch> {
    // 4 + 4 + 8 + 4 + 4 = 24 bytes; the leading reserved word puts the u64 start at offset 8 of
    // the record.
    static constexpr std::tuple fields{
        Le<&ResolvedHelicityDispatch::helicity>{"dispatch helicity ID"},
        Reserved<std::uint32_t>{"dispatch leading reserved"},
        Le<&ResolvedHelicityDispatch::group_id_start>{"dispatch group-ID start"},
        Le<&ResolvedHelicityDispatch::group_id_count>{"dispatch group-ID count"},
        Reserved<std::uint32_t>{"dispatch trailing reserved"},
    };
};
// The header's members after magic, version and reserved word; the five
// table counts follow them.
struct DispatchHeader {
    using D = DirectHelicityDispatchParts;
    // 32 + 4 × 8 + 3 × 4 = 76 bytes, which with the 16 of the opening and the 28 of the table
    // counts make the 120 of the header. Swapping two members of equal width changes the stored
    // format without tripping the size assertion below.
    static constexpr std::tuple fields{
        Digest<&D::runtime_layout_digest>{"runtime-layout digest"},
        Le<&D::source_row_count>{"source-row count"},
        Le<&D::contribution_row_count>{"contribution-row count"},
        Le<&D::finalization_row_count>{"finalization-row count"},
        Le<&D::closure_row_count>{"closure-row count"},
        Le<&D::amplitude_destination_count>{"amplitude-destination count"},
        Le<&D::direct_executor_count>{"direct-executor count"},
        Le<&D::resolved_helicity_count>{"resolved-helicity count"},
    };
};

namespace helicity_dispatch_detail {

// Adapts helicity_dispatch_error to the callback the fixed fields take; the integer is dropped, so
// the message is the prefixed text alone.
[[nodiscard]] inline CorvestaError refused_in_dispatch_words(std::string_view text, std::uint64_t) {
    return helicity_dispatch_error(text);
}

// Magic, version and a reserved word open the payload.
struct DispatchOpening {
    static constexpr std::tuple fields{
        Magic<8>{magic_bytes<8>(kHelicityDispatchMagic), "magic", "payload has the wrong magic",
                 refused_in_dispatch_words},
        Constant<std::uint32_t>{kHelicityDispatchVersion, "version", "payload has an unsupported version",
                                refused_in_dispatch_words},
        Reserved<std::uint32_t>{"header reserved"}};
};

// One table after the header: its member (a list of integers or of
// described records) and the width of its count in the header.
template <auto Member, class CountWord>
struct DispatchTable {
    using Value = typename fixed_record_detail::MemberTraits<Member>::Value::value_type;
    // Width of the count in the header, not of an element; the header-size assertion sums it over
    // the tables.
    static constexpr std::size_t count_width = sizeof(CountWord);
    std::string_view count_label;  // of its count in the header
    std::string_view label;        // of the table, in the bounds check and its elements' faults

    // Bytes one element takes in the payload, by which read_rows bounds a declared count.
    static constexpr std::size_t element_width() {
        if constexpr (std::integral<Value>) return sizeof(Value);
        else return record_width<Value>();
    }
    template <class W>
    Status write_count(W& w, const DirectHelicityDispatchParts& d) const {
        // A validated dispatch keeps every count within its word.
        return w.put(static_cast<CountWord>((d.*Member).size()));
    }
    // Widened to u64 whatever the stored width, so that the decoder can keep the five counts in
    // one array.
    Result<std::uint64_t> read_count(ByteCursor& c) const { return c.read<CountWord>(count_label); }
    template <class W>
    Status write_rows(W& w, const DirectHelicityDispatchParts& d) const {
        // Integers go out bare and structs through their FixedRecord; the first failed write ends
        // the table and is returned.
        for (const Value& v : d.*Member) {
            if constexpr (std::integral<Value>) CORVESTA_TRY(w.put(v));
            else CORVESTA_TRY(write_record(w, v));
        }
        return {};
    }
    // The count is bounded by the bytes left when the table begins.
    Status read_rows(ByteCursor& c, std::uint64_t declared, DirectHelicityDispatchParts& d) const {
        const std::size_t n = CORVESTA_TRY(c.table_count(declared, element_width(), label));
        auto& out = d.*Member;
        if constexpr (std::integral<Value>) {
            // Reserving is bounded here because table_count has already run: with 80 bytes left, a
            // 4-byte table can have at most 20 elements, whatever the header declares.
            out.reserve(n);
            for (std::size_t i = 0; i < n; ++i) out.push_back(CORVESTA_TRY(c.read<Value>(label)));
            return {};
        } else {
            return read_records(c, n, out);
        }
    }
};

// The tables in stored order (walked by for_each_field); the header holds
// their counts in `kCountOrder` (indices into `fields`).
struct DispatchTables {
    using D = DirectHelicityDispatchParts;
    // The position in this tuple is both the stored order and the index that kCountOrder and the
    // width assertions use, so moving an entry changes the format and needs those indices changed
    // with it.
    static constexpr std::tuple fields{
        DispatchTable<&D::support_domains, std::uint32_t>{"support-domain count", "support domain"},
        DispatchTable<&D::support_words, std::uint64_t>{"support-word count", "support word"},
        DispatchTable<&D::split_row_groups, std::uint32_t>{"split row-group count", "split row group"},
        DispatchTable<&D::dispatches, std::uint32_t>{"dispatch count", "dispatch"},
        DispatchTable<&D::dispatch_group_ids, std::uint64_t>{"dispatch group-ID count", "dispatch group ID"}};
};
// Domains, split groups, dispatches, words, group IDs: the three u32 counts come first, which puts
// the two u64 counts at offsets 104 and 112. It must stay a permutation of the indices of
// `fields`, or a table would be read with no count of its own.
inline constexpr std::array<std::size_t, 5> kCountOrder{0, 2, 3, 1, 4};
inline constexpr std::size_t kTableCount = std::tuple_size_v<decltype(DispatchTables::fields)>;

// `one(table, place)` for each table in the header's order of counts,
// `place` its index in `DispatchTables::fields`.
template <class One>
Status for_each_count(One&& one) {
    // The tables have different types, so a fold over the indices stands in for a loop. Each step
    // stores its status in `s` and tests it; the `&&` stops at the first failure, which is then
    // what `s` still holds.
    return [&]<std::size_t... K>(std::index_sequence<K...>) {
        Status s{};
        (void)((s = one(std::get<kCountOrder[K]>(DispatchTables::fields), kCountOrder[K]), s.has_value()) && ...);
        return s;
    }(std::make_index_sequence<kCountOrder.size()>{});
}

}  // namespace helicity_dispatch_detail

// The header: its opening, its members, the tables' counts.
static_assert(fields_width<helicity_dispatch_detail::DispatchOpening>() + fields_width<DispatchHeader>() +
                  std::apply([](const auto&... t) { return (std::size_t{0} + ... + t.count_width); },
                             helicity_dispatch_detail::DispatchTables::fields) ==
              kHelicityDispatchHeaderSize);
// Indices 1 and 4 are the two tables of bare integers, support words and group IDs; the three
// record tables are checked through record_width.
static_assert(std::get<1>(helicity_dispatch_detail::DispatchTables::fields).element_width() == kSupportWordRecordSize);
static_assert(std::get<4>(helicity_dispatch_detail::DispatchTables::fields).element_width() ==
              kDispatchGroupIdRecordSize);
static_assert(record_width<SupportDomain>() == kSupportDomainRecordSize);
static_assert(record_width<SplitRowGroup>() == kSplitRowGroupRecordSize);
static_assert(record_width<ResolvedHelicityDispatch>() == kDispatchRecordSize);

namespace {

// Writes the binary form through `emit`, field by field.
template <class Emit>
Status encode_dispatch(const DirectHelicityDispatchParts& d, Emit emit) {
    // The one definition of the written layout, shared by the in-memory encoder and the publisher.
    // Its four steps must mirror those of decode_helicity_dispatch: opening, members, counts in
    // header order, rows in stored order.
    LittleEndianWriter w(std::move(emit), helicity_dispatch_error);
    CORVESTA_TRY(write_fields<helicity_dispatch_detail::DispatchOpening>(w, d));
    CORVESTA_TRY(write_fields<DispatchHeader>(w, d));
    CORVESTA_TRY(
        helicity_dispatch_detail::for_each_count([&](const auto& t, std::size_t) { return t.write_count(w, d); }));
    return for_each_field<helicity_dispatch_detail::DispatchTables>([&](const auto& t) { return t.write_rows(w, d); });
}

// For faults while the records are being written; a fault in the final flush gets an artifact
// error that names the temporary file instead.
CorvestaError dispatch_stream_fault(const FileFault& fault) {
    return CorvestaError::serialization(
        fmt::format("could not stream recurrence helicity dispatch: {}", fault.text_as_io_error()));
}

// For calls that return nonzero and set errno on failure. It repeats on EINTR alone; with another
// error errno is left as the call set it, for the caller's message.
template <class F>
int retry_interrupted(F&& call) {
    int rc = 0;
    // errno means something only after a failure, hence the test of `rc` before it.
    do rc = call();
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

// Reads in the order encode_dispatch writes. The counts come in header order but the tables in
// stored order, so the counts are parked in `declared` until their table is reached. Nothing
// leaves here without passing validate_helicity_dispatch.
Result<DirectHelicityDispatch> decode_helicity_dispatch(std::span<const std::uint8_t> payload) {
    ByteCursor r(payload, "recurrence helicity dispatch", helicity_dispatch_error);
    using namespace helicity_dispatch_detail;
    DirectHelicityDispatchParts d;
    CORVESTA_TRY(read_fields<DispatchOpening>(r, d));
    CORVESTA_TRY(read_fields<DispatchHeader>(r, d));
    std::array<std::uint64_t, kTableCount> declared{};
    // `place` turns header order into stored order: the second count read, that of the split
    // groups, lands in declared[2].
    CORVESTA_TRY(for_each_count([&](const auto& t, std::size_t place) -> Status {
        declared[place] = CORVESTA_TRY(t.read_count(r));
        return {};
    }));
    // Counts the tables as they are walked in stored order, the order in which `declared` is
    // indexed.
    std::size_t next = 0;
    CORVESTA_TRY(for_each_field<DispatchTables>([&](const auto& t) { return t.read_rows(r, declared[next++], d); }));
    // Comes after the last table, since the format allows no bytes beyond it.
    CORVESTA_TRY(r.finish());
    return validate_helicity_dispatch(std::move(d));
}

// Uses the same encode_dispatch as the publisher, so both give the same bytes for the same
// dispatch.
std::vector<std::uint8_t> encode_helicity_dispatch_bytes(const DirectHelicityDispatch& dispatch) {
    std::vector<std::uint8_t> out;
    // Appending to memory cannot fail, and a validated dispatch has no list
    // beyond the u32 ID domain.
    (void)encode_dispatch(dispatch.parts(), [&](std::span<const std::uint8_t> b) -> Status {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    });
    return out;
}

namespace helicity_dispatch_detail {

// Order matters: write, flush, set the mode, sync, close, and only then rename, so the destination
// name never shows a partly written file. The hash and size in the result are those of the bytes
// streamed, taken without reading the file back.
Result<PublishedHelicityDispatch> publish_helicity_dispatch(const qelbin_ops::PosixOps& ops,
                                                            const std::filesystem::path& destination,
                                                            const DirectHelicityDispatch& dispatch,
                                                            std::size_t buffer_size) {
    // A bare file name has an empty parent path, which stands for the current directory.
    std::filesystem::path directory = destination.parent_path();
    if (directory.empty()) directory = ".";
    struct stat directory_status{};
    if (ops.stat(directory.string().c_str(), &directory_status) != 0 || !S_ISDIR(directory_status.st_mode))
        return fail(
            helicity_dispatch_error(fmt::format("destination directory does not exist: {}", directory.string())));
    // Created in the destination's own directory, because a rename cannot move a file between file
    // systems.
    QelbinTemporaryFile temporary =
        CORVESTA_TRY(qelbin_ops::create_unique_qelbin_temp_file(ops, destination, directory));
    const std::string temp_path = temporary.path.string();
    // Until the move succeeds the temporary file is closed and removed on
    // every way out; the destination is never touched.
    bool published = false;
    // Holds references, so the destructor sees the values at the time of leaving, not those of
    // now. It is declared after `temporary` and therefore runs before that is destroyed.
    struct Cleanup {
        const qelbin_ops::PosixOps& ops;
        QelbinTemporaryFile& file;
        const bool& published;
        // The descriptor is released as it is closed, here and before the rename, so that it is
        // closed once. After a successful move the temporary name is no longer this call's to
        // remove.
        ~Cleanup() {
            if (file.file.valid()) (void)ops.close(file.file.release());
            if (!published) (void)ops.unlink(file.path.string().c_str());
        }
    } cleanup{ops, temporary, published};

    // Borrowed: `temporary` keeps ownership, and the writer must not be used once it is closed.
    const int fd = temporary.file.get();
    // Declared before the writer, which only holds a span of it, so that it outlives the writer.
    const auto buffer = std::make_unique<std::uint8_t[]>(buffer_size);
    HashingFileWriter writer(BufferedFileWriter(fd, std::span(buffer.get(), buffer_size), dispatch_stream_fault,
                                                helicity_dispatch_error, ops.write));
    CORVESTA_TRY(encode_dispatch(dispatch.parts(), [&](std::span<const std::uint8_t> b) { return writer.write(b); }));
    // The last bytes may still sit in the buffer; without this the sync below would cover an
    // incomplete file.
    CORVESTA_TRY(writer.flush([&](const FileFault& f) {
        return CorvestaError::artifact(
            fmt::format("could not flush recurrence helicity dispatch {}: {}", temp_path, f.text_as_io_error()));
    }));
    // Done on the descriptor and before the sync, so that the mode is set before the file gets its
    // public name. fchmod is not subject to the umask, so the mode is exactly 0644.
    if (retry_interrupted([&] { return ops.fchmod(fd, 0644); }) != 0)
        return fail_artifact(fmt::format("could not set recurrence helicity dispatch permissions {}: {}", temp_path,
                                         os_error_text(errno)));
    // Must precede the rename: otherwise a crash could leave the destination name on a file whose
    // contents never reached the disk.
    if (retry_interrupted([&] { return ops.fsync(fd); }) != 0)
        return fail_artifact(
            fmt::format("could not sync recurrence helicity dispatch {}: {}", temp_path, os_error_text(errno)));
    PublishedHelicityDispatch out{writer.finish_hash(), writer.count()};
    (void)ops.close(temporary.file.release());
    // The destination is never replaced: a file someone put there since the
    // caller looked is refused at the move itself.
    if (ops.rename_noreplace(temp_path.c_str(), destination.string().c_str()) != 0) {
        // Saved at once, since building the message below may change errno.
        const int error = errno;
        // An occupied destination is the caller's mistake and gets an invalid-argument error;
        // other rename failures are artifact errors.
        if (error == EEXIST)
            return fail_invalid_argument(
                fmt::format("recurrence helicity-dispatch destination already exists: {}", destination.string()));
        return fail_artifact(fmt::format("could not atomically publish recurrence helicity dispatch {}: {}",
                                         destination.string(), os_error_text(error)));
    }
    // Set only once the rename has succeeded; set earlier, a failed move would leave the temporary
    // file behind.
    published = true;
    (void)qelbin_ops::fsync_path(ops, directory);  // best effort
    // A failed directory sync does not change the result: the file is complete and in place, and
    // only the survival of its new name across a crash is less certain.
    return out;
}

}  // namespace helicity_dispatch_detail

Result<PublishedHelicityDispatch> publish_helicity_dispatch(const std::filesystem::path& destination,
                                                            const DirectHelicityDispatch& dispatch) {
    // Supplies the real system calls and the standard buffer size; everything else happens in the
    // overload above.
    return helicity_dispatch_detail::publish_helicity_dispatch(qelbin_ops::real_posix_ops(), destination, dispatch,
                                                               kQelbinStreamingBufferSize);
}

}  // namespace corvesta
