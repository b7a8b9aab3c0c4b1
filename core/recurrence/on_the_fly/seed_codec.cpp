/*
 * Turns a compact process seed into a byte payload and back, validates it and computes its
 * digests. Field descriptions drive every pass: one walk counts bytes, one writes them, one reads
 * them, and one feeds the digest stream. Encoding measures first, reserves that size, writes, then
 * compares the two lengths. Decoding reads the fixed head and the fields, validating rows as they
 * arrive, then hands the loose parts to the whole-seed validation, which checks the tables against
 * one another. That validation sorts anchors and pairing classes into canonical order before it
 * computes the semantic digest, so the digest must come last.
 */
#include "core/recurrence/on_the_fly/seed_codec.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/counted_list.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/foundations/utf8.hpp"
#include "core/recurrence/closure_proof/closure_proof_records.hpp"
#include "core/recurrence/on_the_fly/digest_stream.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

// Every record of the seed is described once below, as a `FixedRecord`
// (core/foundations/fixed_record.hpp) whose fields are the seed's own kinds:
// the payload writer, the size count, the decoder and both digests walk
// those descriptions.  A list of records also checks each row's key against
// the row before it and hands the row to its validation (`finish`) as it is
// read, so every refusal comes at the byte it always came at.

namespace corvesta::on_the_fly {

namespace {

// Marks an absent template ID; `SourceState::create` refuses a state that carries it in either
// template field.
constexpr std::uint32_t kMissingU32 = kAbsentU32;
// The number of distinct u32 values, 4294967296. Row index 4294967295 is the last one a u32 slot
// can name, so the dense key refuses from this value on.
constexpr std::uint64_t kAnchorSlotDomain = std::uint64_t{1} << 32;

// ---------------------------------------------------------------------------
// Field readers

// A table count bounded by the smallest element.  Not the cursor's table
// count: the seed bounds every table by its smallest element and has no u32
// domain of its own to refuse first.
struct SeedCountWording {
    static std::string count_label(std::string_view label) { return fmt::format("{} count", label); }
    static CorvestaError refuse(const ByteCursor& c, CountExcess excess, std::string_view label, std::uint64_t) {
        // The product of count and smallest row size can itself leave u64: 2^61 rows of 8 bytes
        // come to 2^64. That case gets its own wording here, while the other excesses keep the
        // cursor's.
        if (excess == CountExcess::byte_product)
            return c.error(fmt::format("{} minimum byte length overflows u64", label));
        return c.table_count_error(excess, label);
    }
    // Takes no cursor, since a failed reservation is a fault of memory and not of a byte position;
    // the message gives the table and its row count instead.
    static CorvestaError unreservable(std::string_view table, std::uint64_t n, std::string_view why) {
        return seed_codec_error(fmt::format("could not reserve {} rows for {}: {}", n, table, why));
    }
};
using SeedCount = WithinBytesLeft<>;
// `minimum_size` is the fewest bytes one element can take, so a count the rest of the payload
// could not hold is refused before memory is reserved for it. A minimum set larger than the real
// smallest row would refuse valid payloads.
Result<std::uint64_t> read_seed_count(ByteCursor& c, std::uint64_t minimum_size, std::string_view label) {
    return read_counted<SeedCount, SeedCountWording>(c, label, minimum_size);
}
template <class T>
Status reserve_rows(std::vector<T>& rows, std::uint64_t n, std::string_view table) {
    // Must follow a successful `read_seed_count`, so that the size asked for has already been held
    // against the payload.
    return reserve_counted<SeedCountWording>(rows, n, table);
}

// An optional value behind a presence byte (0 or 1).
struct SeedPresenceWording {
    // An optional is read as a list of at most one element, so its presence byte plays the part of
    // the count and is named here.
    static std::string count_label(std::string_view label) { return fmt::format("{} presence", label); }
    // Whatever the excess, the byte found is the useful fact: a presence byte of 2 is reported as
    // discriminant 2.
    static CorvestaError refuse(const ByteCursor& c, CountExcess, std::string_view label, std::uint64_t found) {
        return c.error(fmt::format("{} has malformed optional discriminant {}", label, found));
    }
};

// `n` bytes whose length came from the payload: a range that passes the end
// of the address space is named before the shorter "truncated" refusal.
Result<std::span<const std::uint8_t>> read_seed_range(ByteCursor& c, std::uint64_t n, std::string_view label) {
    // At position 16 a length of 2^64 - 1 wraps and is refused here, while 2^64 - 17 still gives a
    // representable end and goes on to the ordinary bounds check of `read_bytes`.
    if (!checked_add<std::uint64_t>(c.position(), n)) return c.fail_with("{} byte range overflows u64", label);
    return c.read_bytes(static_cast<std::size_t>(n), label);
}

// Views the characters without copying them, so the span is valid only while the text it came from
// lives unchanged.
std::span<const std::uint8_t> text_bytes(std::string_view t) {
    return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// A one-byte enumeration code of at most `largest`; the text is put in the
// codec's words by the reader ("malformed {what} discriminant {code}").
template <class E>
Result<E> seed_code(std::uint8_t code, std::uint8_t largest, std::string_view what) {
    // The test must come before the cast: casting first would let a byte with no enumerator travel
    // on as a value of `E`.
    if (code > largest)
        return fail(CorvestaError::invalid_argument(fmt::format("malformed {} discriminant {}", what, code)));
    return static_cast<E>(code);
}
// Codes 0 to 4 are accepted, so 5 is refused. The bound is written by hand and must be raised
// together with the enumeration, or the writer would produce bytes that this reader refuses. The
// same holds for the three decoders below.
Result<SourceWavefunctionFamily> decode_wavefunction_family(std::uint8_t code) {
    return seed_code<SourceWavefunctionFamily>(code, 4, "source wavefunction-family");
}
Result<SourceOrientation> decode_orientation(std::uint8_t code) {
    return seed_code<SourceOrientation>(code, 2, "source-orientation");
}
Result<SourceColorRole> decode_color_role(std::uint8_t code) {
    return seed_code<SourceColorRole>(code, 3, "source anchor color-role");
}
// Two codes are accepted, 0 and 1; validation maps the policy through a bool, so a third policy
// would need more than a larger bound here.
Result<CouplingOrderPolicy> decode_coupling_order_policy(std::uint8_t code) {
    return seed_code<CouplingOrderPolicy>(code, 1, "coupling-order policy");
}

// ---------------------------------------------------------------------------
// The seed's own field kinds (fixed_record.hpp's members each)

// The fixed head of the payload: the magic, then u32 words the format fixes
// ("unsupported on-the-fly process-seed {label} {found}; expected {Value}").
struct SeedMagic {
    // The reader takes exactly this many bytes while the writer puts the whole magic constant, so
    // the constant must be 8 characters long for the two to agree.
    static constexpr std::size_t width = 8;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R&) const {
        // The record argument is ignored: the head is made of constants, and nothing in the seed
        // can change it.
        return w.put_bytes(text_bytes(kProcessSeedMagic));
    }
    template <class R>
    Status read(ByteCursor& c, R&) const {
        const auto magic = CORVESTA_TRY(read_seed_range(c, width, label));
        // The range just read has `width` bytes, so the comparison looks at the first 8 characters
        // of the constant and needs no length test of its own.
        if (!std::equal(magic.begin(), magic.end(), kProcessSeedMagic.begin()))
            return fail(seed_codec_error("unsupported payload magic; expected on-the-fly process-seed schema v1"));
        return {};
    }
};
template <std::uint32_t Value>
struct SeedFixedWord {
    static constexpr std::size_t width = 4;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R&) const {
        // `Value` is a `std::uint32_t` template parameter, so `put` emits 4 bytes, which is what
        // `width` declares.
        return w.put(Value);
    }
    template <class R>
    Status read(ByteCursor& c, R&) const {
        const std::uint32_t found = CORVESTA_TRY(c.read<std::uint32_t>(label));
        // Only equality passes: an older or newer word is refused alike, and no field after the
        // head is read under a layout it was not written for.
        if (found != Value)
            return fail(seed_codec_error(
                fmt::format("unsupported on-the-fly process-seed {} {}; expected {}", label, found, Value)));
        return {};
    }
};

// A byte that is 0 or 1.
CorvestaError seed_flag_refusal(const ByteCursor& c, std::string_view label, std::uint64_t found) {
    // The refusal carries the byte found, so a flag byte of 2 is named instead of being taken as
    // true.
    return c.error(fmt::format("{} has malformed boolean discriminant {}", label, found));
}
template <auto Member>
using SeedBool = Flag<Member, std::uint8_t, seed_flag_refusal>;

// A UTF-8 text: its byte count as u64, then the bytes.
template <auto Member>
struct SeedText {
    // The size depends on the text, so there is no fixed width to declare. An empty text still
    // takes the 8 bytes of its count, hence the minimum below; "abc" takes 11.
    static constexpr std::size_t width = 0;
    static constexpr std::size_t min_width = 8;
    static constexpr auto member = Member;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        // The size is brought to u64 explicitly because `put` writes as many bytes as its
        // argument's type has, and `std::size_t` need not have 8 on every platform.
        CORVESTA_TRY(w.put(std::uint64_t{(r.*Member).size()}));
        return w.put_bytes(text_bytes(r.*Member));
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        const std::uint64_t length = CORVESTA_TRY(c.read<std::uint64_t>(fmt::format("{} byte count", label)));
        // The bytes are fetched before the string reserves anything, so a length larger than the
        // payload ends here and not in an allocation.
        const auto raw = CORVESTA_TRY(read_seed_range(c, length, label));
        // Checked on the raw bytes, so the seed's string is not touched by a text that is refused.
        if (!is_valid_utf8(raw)) return c.fail_with("{} is not UTF-8: {}", label, utf8_error_description(raw));
        std::string& text = r.*Member;
        try {
            // `reserve` reports failure by throwing; the exception is caught here and becomes a
            // refusal like the others, since callers expect a `Status`.
            text.reserve(raw.size());
        } catch (const std::exception& e) {
            return c.fail_with("could not reserve {} bytes for {}: {}", length, label, e.what());
        }
        // The capacity is already there, so this copy does not allocate outside the `try` above.
        text.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
        return {};
    }
};

// A u64 count, then the integers; the count is bounded by the element's
// width before anything is reserved, and each element is read under the
// element's label.
template <auto Member>
using SeedList = CountedList<Member, LeValue<typename fixed_record_detail::MemberTraits<Member>::Value::value_type>,
                             SeedCount, SeedCountWording>;

// An optional value behind a presence byte (0 or 1): a u32 or a digest.
template <class T>
struct SeedOptionalCodec {
    using Codec = LeValue<T>;
};
// A digest is a run of raw bytes and not an integer, so it needs this codec in place of the
// little-endian one the primary template picks.
template <>
struct SeedOptionalCodec<Sha256Digest> {
    using Codec = DigestValue;
};
template <class T>
using SeedOptionalValue = typename SeedOptionalCodec<T>::Codec;
// Works because `std::optional`, like a vector, names its element `value_type`. An absent value
// costs the presence byte alone; a present u32 costs 5 bytes and a present SHA-256 digest 33.
template <auto Member>
using SeedOptional =
    CountedList<Member, SeedOptionalValue<typename fixed_record_detail::MemberTraits<Member>::Value::value_type>,
                Presence, SeedPresenceWording>;

// Where a row of a list stands as it is read: its index and the row before
// it (none for the first).
template <class Row>
struct RowPlace {
    std::uint64_t index = 0;
    // Points into the list being filled, so it is valid only as long as that vector does not
    // reallocate.
    const Row* previous = nullptr;
};

// A list's key: strictly above the previous row's (`Field` stores it);
// checked as soon as the key is read, or `AfterRow`, once the row has been
// read and validated whole.
template <class Field, bool AfterRow = false>
struct SeedStrictKey {
    // The key adds no bytes of its own: both widths are the wrapped field's, so wrapping a field
    // leaves the row's size and layout as they were.
    static constexpr std::size_t width = Field::width;
    static constexpr std::size_t min_width = fixed_record_detail::min_width_of<Field>();
    Field field;
    std::string_view order_fault;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        // Order is not checked when writing. The writer relies on the seed having passed
        // validation, which sorts rows and refuses repeated keys; rows in another order would be
        // written without complaint and then refused on decoding.
        return field.write(w, r);
    }
    template <class R>
    Status read(ByteCursor& c, R& r, const RowPlace<R>& place) const {
        CORVESTA_TRY(field.read(c, r));
        // Without `AfterRow` a misplaced key is refused before the rest of the row is read, so the
        // order fault wins over any fault later in that row.
        if constexpr (!AfterRow) CORVESTA_TRY(check_order(r, place));
        return {};
    }
    template <class R>
    Status check_after_row(const R& r, const RowPlace<R>& place) const {
        // The counterpart of the check in `read`: exactly one of the two is compiled in, so the
        // order is tested once per row.
        if constexpr (AfterRow) return check_order(r, place);
        else return {};
    }

private:
    template <class R>
    Status check_order(const R& r, const RowPlace<R>& place) const {
        // The member is taken from the wrapped field's own description, so the value compared is
        // the one that was just read.
        constexpr auto key = fixed_record_detail::StoredMember<Field>::member;
        // Equal keys are refused along with descending ones: after 3, a 5 passes, but another 3 or
        // a 2 does not. This makes repeated keys impossible in a decoded list.
        if (place.previous != nullptr && !(place.previous->*key < r.*key)) return fail(seed_codec_error(order_fault));
        return {};
    }
};

// A u32 key equal to the row's index (which must itself fit in u32).
template <auto Member>
struct SeedDenseKey : Le<Member> {
    std::string_view domain_fault;
    std::string_view order_fault;

    template <class R>
    Status read(ByteCursor& c, R& r, const RowPlace<R>& place) const {
        // The key is read first, so a truncated payload is reported as such before either key
        // fault.
        CORVESTA_TRY(Le<Member>::read(c, r));
        // Stands before the comparison so that an index no u32 can equal is named as a domain
        // fault and not as a wrong order.
        if (place.index >= kAnchorSlotDomain) return fail(seed_codec_error(domain_fault));
        // The first row must store 0, the second 1 and so on. Stored slots 0, 2 are refused at
        // index 1, which also rules out gaps and duplicates.
        if (r.*Member != place.index) return fail(seed_codec_error(order_fault));
        return {};
    }
};

// One row through its description `D` (the fields of `FixedRecord<Row>` or
// another run of the same row): the keyed fields are told where it stands.
template <class D, class Row>
Status read_seed_row(ByteCursor& c, Row& row, const RowPlace<Row>& place) {
    // A keyed field has a `read` that takes the place as a third argument. The choice is made at
    // compile time, so a plain field needs to know nothing about lists.
    return for_each_field<D>([&](const auto& field) -> Status {
        if constexpr (requires { field.read(c, row, place); }) return field.read(c, row, place);
        else return field.read(c, row);
    });
}
template <class D, class Row>
Status check_seed_row_after(const Row& row, const RowPlace<Row>& place) {
    // Fields without `check_after_row` pass. Runs over the finished row, so a fault in the row's
    // own contents is reported ahead of a fault in its order.
    return for_each_field<D>([&](const auto& field) -> Status {
        if constexpr (requires { field.check_after_row(row, place); }) return field.check_after_row(row, place);
        else return {};
    });
}

// A list of described rows: a u64 count (bounded by `MinBytes` a row before
// anything is reserved), then the rows, each validated by its description's
// `finish` as it is read.  Digested row by row, or, with `DigestMember`, as
// each row's own digest.
template <auto Member, std::uint64_t MinBytes, class D = void, auto DigestMember = nullptr>
struct SeedRows {
    using Row = typename fixed_record_detail::MemberTraits<Member>::Value::value_type;
    using Fields = std::conditional_t<std::is_void_v<D>, FixedRecord<Row>, D>;
    // The rows vary in number, so only the 8-byte count is certain; an empty list takes just that.
    static constexpr std::size_t width = 0;
    static constexpr std::size_t min_width = 8;
    std::string_view label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        // The count goes before the rows in the digest as well, so rows of one list cannot be
        // taken for the start of the next field.
        CORVESTA_TRY(w.put(std::uint64_t{(r.*Member).size()}));
        for (const Row& row : r.*Member) CORVESTA_TRY((write_fields<Fields>(w, row)));
        return {};
    }
    template <class W, class R>
    Status absorb(W& w, const R& r) const {
        CORVESTA_TRY(w.put(std::uint64_t{(r.*Member).size()}));
        for (const Row& row : r.*Member) {
            // With `DigestMember` the stored digest stands in for the row's fields. It must
            // therefore be current: a pairing class changed after `validate_pairing_classes` would
            // enter the seed digest under its old contents.
            if constexpr (DigestMember != nullptr) CORVESTA_TRY(w.put_bytes(row.*DigestMember));
            else CORVESTA_TRY((absorb_fields<Fields>(w, row)));
        }
        return {};
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        std::vector<Row>& rows = r.*Member;
        const std::uint64_t count = CORVESTA_TRY(read_seed_count(c, MinBytes, label));
        // Besides turning allocation failure into a refusal, the reservation keeps `rows.back()`
        // at one address while the next row is read and compared with it.
        CORVESTA_TRY(reserve_rows(rows, count, label));
        for (std::uint64_t i = 0; i < count; ++i) {
            const RowPlace<Row> place{i, rows.empty() ? nullptr : &rows.back()};  // reserved: it stays put
            Row row{};
            CORVESTA_TRY(read_seed_row<Fields>(c, row, place));
            // Descriptions without a `finish`, such as the endpoint lists, keep the row as read;
            // the class that holds the endpoints checks them as a whole.
            if constexpr (requires { Fields::finish(std::move(row)); })
                row = CORVESTA_TRY(Fields::finish(std::move(row)));
            // Must come before the `push_back`: `place.previous` still means the row before this
            // one, and `row` has not been moved from yet.
            CORVESTA_TRY(check_seed_row_after<Fields>(row, place));
            rows.push_back(std::move(row));
        }
        return {};
    }
};

// Rows stored one after another whose columns the seed holds as two lists
// (`First`, `Second`): the payload stores as many rows as there are entries
// of the second list, the digest as many as there are of the first (the
// validation makes them equally many).  The count is bounded by `MinBytes`
// a row.
template <auto First, auto Second, std::uint64_t MinBytes>
struct SeedZippedRows {
    struct Row {
        typename fixed_record_detail::MemberTraits<First>::Value::value_type first{};
        // Each column keeps its own element type. For the coupling rows this one is an optional,
        // so a missing limit is stored as absent and not as a zero.
        typename fixed_record_detail::MemberTraits<Second>::Value::value_type second{};
    };
    static constexpr std::size_t width = 0;
    static constexpr std::size_t min_width = 8;
    std::string_view label;
    std::string_view first_label;
    std::string_view second_label;

    template <class W, class R>
    Status write(W& w, const R& r) const {
        // With 2 hierarchies and 3 limits this would write 3 rows, the third with hierarchy 0,
        // while the digest would take 2. Validation refuses such a seed, so the two agree on a
        // validated one.
        return each_row(w, r, (r.*Second).size(), [&](const Row& row) { return write_record(w, row); });
    }
    template <class W, class R>
    Status absorb(W& w, const R& r) const {
        return each_row(w, r, (r.*First).size(), [&](const Row& row) { return absorb_record(w, row); });
    }
    template <class R>
    Status read(ByteCursor& c, R& r) const {
        // One count serves both lists, so they come out equally long and entry i of one belongs to
        // entry i of the other.
        const std::uint64_t count = CORVESTA_TRY(read_seed_count(c, MinBytes, label));
        CORVESTA_TRY(reserve_rows(r.*First, count, first_label));
        CORVESTA_TRY(reserve_rows(r.*Second, count, second_label));
        for (std::uint64_t i = 0; i < count; ++i) {
            Row row;
            // Both vectors were reserved for `count`, so the pushes below do not reallocate.
            CORVESTA_TRY(read_record(c, row));
            (r.*First).push_back(row.first);
            (r.*Second).push_back(row.second);
        }
        return {};
    }

private:
    // The count `n`, then rows 0 .. n - 1 (a column shorter than `n` gives
    // its zero value).
    template <class W, class R, class Emit>
    static Status each_row(W& w, const R& r, std::size_t n, Emit emit) {
        const auto& firsts = r.*First;
        const auto& seconds = r.*Second;
        CORVESTA_TRY(w.put(std::uint64_t{n}));
        // The bounds tests are needed because `n` is the length of only one of the columns;
        // without them a shorter partner would be read past its end.
        for (std::size_t i = 0; i < n; ++i)
            CORVESTA_TRY(emit(Row{i < firsts.size() ? firsts[i] : decltype(Row::first){},
                                  i < seconds.size() ? seconds[i] : decltype(Row::second){}}));
        return {};
    }
};

using CouplingRows = SeedZippedRows<&CompactProcessSeed::coupling_hierarchies, &CompactProcessSeed::coupling_limits,
                                    kMinCouplingPolicyRowBytes>;

// The fixed head of the payload; the digest does not take it.
struct SeedHead {
    // The order is part of the format: 8 bytes of magic, then two 4-byte words, 16 bytes in all. A
    // foreign payload is thus refused by its magic before its version is looked at.
    static constexpr std::tuple fields{SeedMagic{"magic"}, SeedFixedWord<kProcessSeedSchemaVersion>{"schema version"},
                                       SeedFixedWord<kProcessSeedSemanticHashRevision>{"semantic hash revision"}};
};

// An endpoint list's rows, whose labels name the list.
constexpr auto endpoint_fields(std::string_view slot, std::string_view digest, std::string_view order) {
    // The slot check runs as soon as the slot is read, so an endpoint out of order is refused
    // before its digest. The views are kept in the descriptions, so the labels passed in must be
    // string literals or live as long.
    return std::tuple{SeedStrictKey<Le<&PairingEndpoint::source_slot>>{{slot}, order},
                      Digest<&PairingEndpoint::source_contract_digest>{digest}};
}
struct FundamentalEndpoints {
    static constexpr auto fields = endpoint_fields(
        "fundamental pairing endpoints source slot", "fundamental pairing endpoints source-contract digest",
        "fundamental pairing endpoints keys are not in canonical strict order");
};
struct AntifundamentalEndpoints {
    static constexpr auto fields = endpoint_fields(
        "antifundamental pairing endpoints source slot", "antifundamental pairing endpoints source-contract digest",
        "antifundamental pairing endpoints keys are not in canonical strict order");
};

}  // namespace
}  // namespace corvesta::on_the_fly

namespace corvesta {

// A source state, in payload order; the seed's digest takes the same fields
// in the same order.
template <>
struct FixedRecord<on_the_fly::SourceState> {
    using S = on_the_fly::SourceState;
    // Moving, adding or removing an entry changes both the stored bytes and the seed's digest. The
    // index key is checked after the row, so a state that is both invalid and out of order is
    // refused for its contents.
    static constexpr std::tuple fields{
        on_the_fly::SeedStrictKey<Le<&S::state_index>, true>{{"source state index"},
                                                             "source state keys are not in canonical strict order"},
        Le<&S::public_helicity>{"source state public helicity"},
        Le<&S::source_helicity>{"source state source helicity"},
        Le<&S::source_template_id>{"source state source-template ID"},
        Le<&S::current_state_template_id>{"source state current-template ID"},
        Digest<&S::source_semantic_digest>{"source state source semantic digest"},
        Digest<&S::current_semantic_digest>{"source state current semantic digest"},
        Le<&S::momentum_sign>{"source state momentum sign"},
        ExactFactor<&S::crossing_phase>{"source state crossing phase"},
        Le<&S::spin_state>{"source state spin state"},
        Le<&S::chirality>{"source state chirality"},
        on_the_fly::SeedList<&S::flavour_flow>{"source flavour flow", "source flavour-flow entry"},
        Le<&S::quantum_number_flow_id>{"source state quantum-number flow ID"},
        Digest<&S::color_seed_proof_digest>{"source state color-seed proof digest"},
        CodedInFormat<&S::wavefunction_family, on_the_fly::decode_wavefunction_family>{"source wavefunction family"},
        CodedInFormat<&S::orientation, on_the_fly::decode_orientation>{"source orientation"},
        on_the_fly::SeedOptional<&S::prepared_mass_parameter_slot>{"source state prepared-mass parameter slot"}};
    // Puts each decoded state through the same checks as one created directly, so the anchor's
    // validation below can take single states as already checked.
    static Result<S> finish(S s) { return S::create(std::move(s)); }
};

// A source anchor; the seed's digest takes its three flag bytes as colour
// role, fermion flag, initial flag (the payload: initial, role, fermion).
template <>
struct FixedRecord<on_the_fly::SourceAnchor> {
    using A = on_the_fly::SourceAnchor;
    // The states come last because they are validated while being read; by the time the anchor's
    // own `finish` runs, they are complete and in strictly ascending order.
    static constexpr std::tuple fields{
        on_the_fly::SeedDenseKey<&A::source_slot>{{"source anchor slot"},
                                                  "source anchor index exceeds its u32 semantic domain",
                                                  "source anchor keys are not in canonical dense order"},
        Le<&A::public_label>{"source anchor external label"},
        on_the_fly::SeedBool<&A::is_initial>{"source anchor initial-state flag"},
        CodedInFormat<&A::color_role, on_the_fly::decode_color_role>{"source anchor color role"},
        on_the_fly::SeedBool<&A::is_fermion>{"source anchor fermion flag"},
        on_the_fly::SeedOptional<&A::pairing_contract_digest>{"source anchor pairing-source contract digest"},
        on_the_fly::SeedRows<&A::states, on_the_fly::kMinSourceStateBytes>{"source states"}};
    // The entries are positions in `fields`, not names. A field inserted above must be given a
    // place here and shifts the later positions; leaving the array alone would change what the
    // digest covers.
    static constexpr std::array<std::size_t, 7> digest_order{0, 1, 3, 4, 2, 5, 6};
    // The result is a newly built anchor, with the states moved into it. Decoded states are
    // already sorted, so the sort inside changes nothing on this path.
    static Result<A> finish(A a) {
        return on_the_fly::validate_source_anchor(a.source_slot, a.public_label, a.is_initial, a.color_role,
                                                  a.is_fermion, a.pairing_contract_digest, std::move(a.states));
    }
};

// A pairing class as the payload stores it and its class digest takes it
// (the class digest itself is computed, never stored).
template <>
struct FixedRecord<on_the_fly::PairingClass> {
    using P = on_the_fly::PairingClass;
    // Species are compared as `std::string`, which orders by unsigned byte value: "Z" comes before
    // "a", and a prefix before the longer text. No locale takes part.
    static constexpr std::tuple fields{
        on_the_fly::SeedStrictKey<on_the_fly::SeedText<&P::species>>{
            {"pairing species"}, "pairing class species keys are not in canonical strict order"},
        Digest<&P::species_semantic_digest>{"pairing species semantic digest"},
        on_the_fly::SeedRows<&P::fundamental_endpoints, on_the_fly::kMinPairingEndpointBytes,
                             on_the_fly::FundamentalEndpoints>{"fundamental pairing endpoints"},
        on_the_fly::SeedRows<&P::antifundamental_endpoints, on_the_fly::kMinPairingEndpointBytes,
                             on_the_fly::AntifundamentalEndpoints>{"antifundamental pairing endpoints"}};
    // Also computes `class_digest`, so a decoded class has its digest before the seed's digest
    // asks for it.
    static Result<P> finish(P p) {
        return on_the_fly::validate_pairing_classes(std::move(p.species), p.species_semantic_digest,
                                                    std::move(p.fundamental_endpoints),
                                                    std::move(p.antifundamental_endpoints));
    }
};

// The descriptions stand in the order in which they use one another: a specialisation must be
// declared before a use that would instantiate the primary template for the same row.
template <>
struct FixedRecord<on_the_fly::CouplingRows::Row> {
    using R = on_the_fly::CouplingRows::Row;
    static constexpr std::tuple fields{Le<&R::first>{"coupling hierarchy"},
                                       on_the_fly::SeedOptional<&R::second>{"explicit coupling limit"}};
};

// The seed after its fixed head, in payload order; the seed's digest takes
// the same fields, each pairing class as its class digest.
template <>
struct FixedRecord<on_the_fly::CompactProcessSeed> {
    using S = on_the_fly::CompactProcessSeed;
    // `semantic_digest` and the normalization factor have no entry here. Neither is stored: the
    // decoder supplies the factor as exact one, and validation computes the digest again from the
    // fields.
    static constexpr std::tuple fields{
        Digest<&S::process_digest>{"process digest"},
        Digest<&S::model_digest>{"model digest"},
        Digest<&S::template_catalog_digest>{"template-catalog digest"},
        Digest<&S::prepared_pack_digest>{"prepared-pack digest"},
        Digest<&S::direct_catalog_digest>{"direct-catalog digest"},
        Digest<&S::normalization_semantic_digest>{"normalization semantic digest"},
        on_the_fly::SeedText<&S::normalization_convention>{"normalization convention"},
        on_the_fly::SeedRows<&S::source_anchors, on_the_fly::kMinSourceAnchorBytes>{"source anchors"},
        on_the_fly::SeedList<&S::external_gather_permutation>{"external gather permutation",
                                                              "external gather-permutation slot"},
        CodedInFormat<&S::coupling_order_policy, on_the_fly::decode_coupling_order_policy>{"coupling-order policy"},
        on_the_fly::CouplingRows{"coupling policy rows", "coupling hierarchies", "coupling limits"},
        on_the_fly::SeedRows<&S::pairing_classes, on_the_fly::kMinPairingClassBytes, void,
                             &on_the_fly::PairingClass::class_digest>{"pairing classes"}};
};

}  // namespace corvesta

namespace corvesta::on_the_fly {
namespace {

// ---------------------------------------------------------------------------
// Writers

CorvestaError accounting_overflow() { return seed_codec_error("payload byte accounting overflows u64"); }

// Counts the bytes the payload writer would write.
class SeedByteCount {
public:
    // Has the same interface as the payload writer, so `write_seed` can run over either and the
    // count follows the same walk as the writing.
    template <class T>
    [[nodiscard]] Status put(T) {
        // Only the argument's type matters here, not its value, so a field whose type changes is
        // counted at its new size without a change here.
        return add(sizeof(T));
    }
    [[nodiscard]] Status put_bytes(std::span<const std::uint8_t> b) { return add(b.size()); }
    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

private:
    [[nodiscard]] Status add(std::uint64_t n) {
        // On overflow `total_` keeps its previous value and the walk ends with an error, so a
        // wrapped sum never becomes a reservation size.
        const auto total = checked_add(total_, n);
        if (!total) return fail(accounting_overflow());
        total_ = *total;
        return {};
    }
    std::uint64_t total_ = 0;
};

class SeedPayloadWriter {
public:
    // Keeps a reference and appends, so the vector must outlive the writer and be empty at the
    // start if its size is to equal the measured length.
    explicit SeedPayloadWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    template <class T>
    [[nodiscard]] Status put(T v) {
        std::array<std::uint8_t, sizeof(T)> raw;
        std::memcpy(raw.data(), &v, sizeof(T));  // the host is little-endian, as the payload
        return put_bytes(raw);
    }
    [[nodiscard]] Status put_bytes(std::span<const std::uint8_t> b) {
        // The encoder has reserved the measured length beforehand, so these inserts normally find
        // the room ready.
        out_.insert(out_.end(), b.begin(), b.end());
        return {};
    }

private:
    std::vector<std::uint8_t>& out_;
};

template <class W>
Status write_seed(W& w, const CompactProcessSeed& seed) {
    // The head is written apart from the record because the digest walks the record alone; the
    // magic and the two version words thus stay out of the semantic digest.
    CORVESTA_TRY((write_fields<SeedHead>(w, seed)));
    return write_record(w, seed);
}

// What the decoder hands to the validation.
CompactProcessSeedParts seed_parts_of(CompactProcessSeed&& seed) {
    CompactProcessSeedParts parts;
    // Copies just the identity part, the base both types share. The parameter has a name and so
    // counts as an lvalue here, which leaves the members moved below untouched.
    static_cast<ProcessSeedIdentity&>(parts) = seed;
    parts.normalization_convention = std::move(seed.normalization_convention);
    // The payload has no field for the factor. Exact one is the sole value validation accepts, so
    // nothing is lost by supplying it here.
    parts.normalization_factor = ExactComplexRational::one();
    parts.source_anchors = std::move(seed.source_anchors);
    parts.external_gather_permutation = std::move(seed.external_gather_permutation);
    // Validation turns this flag back into the enumeration, so the two conversions must stay
    // inverse to each other.
    parts.explicit_policy = seed.coupling_order_policy == CouplingOrderPolicy::Explicit;
    parts.coupling_hierarchies = std::move(seed.coupling_hierarchies);
    parts.coupling_limits = std::move(seed.coupling_limits);
    parts.pairing_classes = std::move(seed.pairing_classes);
    return parts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Validation

Result<SourceState> SourceState::create(SourceState s) {
    // Both IDs are tested, so a state with only one of its templates resolved is refused too.
    if (s.source_template_id == kMissingU32 || s.current_state_template_id == kMissingU32)
        return fail(on_the_fly_recurrence_argument_error("source state reserves the missing u32 sentinel"));
    // A sign of 0 is refused as well as values like 2: the decoder reads a plain integer, so this
    // is where its range is enforced.
    if (s.momentum_sign != -1 && s.momentum_sign != 1)
        return fail(on_the_fly_recurrence_argument_error("source momentum sign must be -1 or +1"));
    if (s.crossing_phase.is_zero() || s.flavour_flow.empty())
        return fail(on_the_fly_recurrence_argument_error(
            "source state requires a nonzero crossing phase and flavour ancestry"));
    // Only the self-conjugate case is excluded, and only for the fermion families; other families
    // may have any orientation.
    if (is_fermion_family(s.wavefunction_family) && s.orientation == SourceOrientation::SelfConjugate)
        return fail(
            on_the_fly_recurrence_argument_error("fermion source state cannot have self-conjugate orientation"));
    return s;
}

Result<SourceAnchor> validate_source_anchor(std::uint32_t source_slot, std::uint32_t public_label, bool is_initial,
                                            SourceColorRole color_role, bool is_fermion,
                                            std::optional<Sha256Digest> pairing_contract_digest,
                                            std::vector<SourceState> states) {
    // Must be refused here, because the checks below loop over the states and would pass an empty
    // list.
    if (states.empty()) return fail(on_the_fly_recurrence_argument_error("source anchor has no concrete state"));
    // Lets callers give the states in any order. The stored order enters the payload and the
    // digest, so two equal sets of states must end up in the same sequence.
    std::stable_sort(states.begin(), states.end(),
                     [](const SourceState& a, const SourceState& b) { return a.state_index < b.state_index; });
    // After the sort equal indices are neighbours, so comparing each state with the one before
    // finds every repetition.
    for (std::size_t i = 1; i < states.size(); ++i)
        if (states[i].state_index == states[i - 1].state_index)
            return fail(on_the_fly_recurrence_argument_error("source anchor repeats a state index"));
    // Each state is compared with the flag, so an anchor cannot mix fermion and other families.
    for (const SourceState& s : states)
        if (is_fermion_family(s.wavefunction_family) != is_fermion)
            return fail(
                on_the_fly_recurrence_argument_error("source anchor statistics disagree with its execution states"));
    const bool open_line = is_open_line_role(color_role);
    // An open-line role needs both the fermion flag and a contract digest; any other role must
    // have no digest. A fermion with another role and no digest passes, while a digest on such a
    // role is refused.
    if ((open_line && !is_fermion) || open_line != pairing_contract_digest.has_value())
        return fail(
            on_the_fly_recurrence_argument_error("open-line endpoint role requires one fermionic source contract"));
    states.shrink_to_fit();
    return SourceAnchor{source_slot,      public_label, is_initial, color_role, is_fermion, pairing_contract_digest,
                        std::move(states)};
}

// Handles one class. It does not notice a slot that appears in both lists; the seed validation
// finds that when it collects the used slots.
Result<PairingClass> validate_pairing_classes(std::string species, const Sha256Digest& species_semantic_digest,
                                              std::vector<PairingEndpoint> fundamental_endpoints,
                                              std::vector<PairingEndpoint> antifundamental_endpoints) {
    if (species.empty()) return fail(on_the_fly_recurrence_argument_error("pairing class species identity is empty"));
    const auto by_slot = [](const PairingEndpoint& a, const PairingEndpoint& b) {
        return a.source_slot < b.source_slot;
    };
    // Endpoints may arrive in any order. Sorting by slot gives the strict order the decoder
    // demands and makes the class digest independent of the input order.
    std::stable_sort(fundamental_endpoints.begin(), fundamental_endpoints.end(), by_slot);
    std::stable_sort(antifundamental_endpoints.begin(), antifundamental_endpoints.end(), by_slot);
    // Compares neighbours only, so it is correct only on a list already sorted by slot.
    const auto repeats = [](const std::vector<PairingEndpoint>& list) {
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i].source_slot == list[i - 1].source_slot) return true;
        return false;
    };
    // Testing one list for emptiness is enough, because the equal-size test carries it to the
    // other. Slots {0, 2} against {1} fail on size, and {0, 0} against {1, 3} on the repeated
    // slot.
    if (fundamental_endpoints.empty() || fundamental_endpoints.size() != antifundamental_endpoints.size() ||
        repeats(fundamental_endpoints) || repeats(antifundamental_endpoints))
        return fail(
            on_the_fly_recurrence_argument_error("pairing class endpoints must be nonempty, balanced, and unique"));
    fundamental_endpoints.shrink_to_fit();
    antifundamental_endpoints.shrink_to_fit();
    PairingClass c{std::move(species),
                   species_semantic_digest,
                   std::move(fundamental_endpoints),
                   std::move(antifundamental_endpoints),
                   {}};
    // Computed last, from the sorted lists. The digest member is not among the described fields,
    // so its initial value does not enter the result.
    c.class_digest = CORVESTA_TRY(digest_pairing_class_v1(c));
    return c;
}

// Endpoints are absorbed in the order they stand in, so a class must be sorted first for equal
// contents to give equal digests.
Result<Sha256Digest> digest_pairing_class_v1(const PairingClass& pairing_class) {
    DigestStream d(kPairingClassDigestTag);
    CORVESTA_TRY(absorb_record(d, pairing_class));
    return d.finish();
}

// Takes each pairing class by its stored `class_digest`, so those must be filled in beforehand.
// The seed's own digest member is not part of the input.
Result<Sha256Digest> digest_process_seed_v2(const CompactProcessSeed& seed) {
    DigestStream d(kProcessSeedDigestTag);
    CORVESTA_TRY(absorb_record(d, seed));
    return d.finish();
}

Status checked_bijection_u32(std::string_view name, std::span<const std::uint32_t> values,
                             std::size_t expected_length) {
    // The length must be settled first: sorted values 0, 1 would pass the loop below even where
    // three were expected.
    if (values.size() != expected_length)
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("{} has length {}, expected {}", name, values.size(), expected_length)));
    // Works on a copy, because the order of `values` is the permutation itself and must be kept.
    std::vector<std::uint32_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    // A permutation of 0 to n - 1 sorts to exactly its own indices. {2, 0, 1} passes; {0, 0, 2}
    // fails at index 1 and {1, 2, 3} at index 0, so duplicates and values out of range are both
    // caught.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i] != i)
            return fail(on_the_fly_recurrence_argument_error(fmt::format("{} is not a bijection", name)));
    return {};
}

Result<CompactProcessSeed> validate_on_the_fly_process_seed(CompactProcessSeedParts parts) {
    // The payload does not store the factor, so any other value would be lost on encoding; it is
    // refused before anything else is looked at.
    if (parts.normalization_factor != ExactComplexRational::one())
        return fail(on_the_fly_recurrence_integrity_error("raw-amplitude seed normalization factor must be exact one"));
    if (parts.normalization_convention.empty())
        return fail(on_the_fly_recurrence_argument_error("normalization convention is empty"));

    // After this sort and the density test, an anchor's slot equals its position. The endpoint
    // checks below index the anchors by slot and depend on it.
    std::stable_sort(parts.source_anchors.begin(), parts.source_anchors.end(),
                     [](const SourceAnchor& a, const SourceAnchor& b) { return a.source_slot < b.source_slot; });
    // Slots {0, 1, 2} pass, {0, 2} fails at index 1, {0, 0} fails there too, and a single anchor
    // is refused whatever its slot.
    bool dense = parts.source_anchors.size() >= 2;
    for (std::size_t i = 0; dense && i < parts.source_anchors.size(); ++i)
        dense = parts.source_anchors[i].source_slot == i;
    if (!dense)
        return fail(
            on_the_fly_recurrence_argument_error("source anchors must form a dense domain with at least two slots"));

    // Equal lengths matter beyond this check, since the payload counts its rows by the limits and
    // the digest by the hierarchies. The rows keep the caller's order and are not sorted.
    bool policy_ok =
        !parts.coupling_limits.empty() && parts.coupling_limits.size() == parts.coupling_hierarchies.size();
    for (const std::uint32_t h : parts.coupling_hierarchies) policy_ok = policy_ok && h != 0;
    if (!policy_ok)
        return fail(on_the_fly_recurrence_argument_error(
            "on-the-fly coupling policy requires one positive hierarchy and optional hard cap per model order"));

    // The length expected is that of the anchor list, so every source slot appears exactly once in
    // the permutation.
    CORVESTA_TRY(checked_bijection_u32("external source permutation", parts.external_gather_permutation,
                                       parts.source_anchors.size()));

    // The decoder demands strictly ascending species and the digest depends on the order, so
    // classes given in any order are put into one sequence here.
    std::stable_sort(parts.pairing_classes.begin(), parts.pairing_classes.end(),
                     [](const PairingClass& a, const PairingClass& b) { return a.species < b.species; });
    for (std::size_t i = 1; i < parts.pairing_classes.size(); ++i)
        if (parts.pairing_classes[i].species == parts.pairing_classes[i - 1].species)
            return fail(on_the_fly_recurrence_argument_error("pairing class repeats a species identity"));

    // Collects slots across all classes and both roles, so a slot is refused a second time even
    // when it comes back in another class or under the opposite role.
    std::set<std::uint32_t> used;
    for (const PairingClass& c : parts.pairing_classes) {
        for (const auto& [list, role] : {std::pair{&c.fundamental_endpoints, SourceColorRole::Fundamental},
                                         std::pair{&c.antifundamental_endpoints, SourceColorRole::Antifundamental}}) {
            for (const PairingEndpoint& e : *list) {
                // Protects the subscript below: endpoint slots come from the caller or the payload
                // and have not been compared with the number of anchors before.
                if (e.source_slot >= parts.source_anchors.size())
                    return fail(on_the_fly_recurrence_argument_error("pairing endpoint is outside the source domain"));
                const SourceAnchor& anchor = parts.source_anchors[e.source_slot];
                // The order of the terms matters: the digest is dereferenced only once it is known
                // to be present, and the slot is inserted only if the rest agrees. `insert`
                // reports false for a slot already taken, which refuses the duplicate.
                if (anchor.color_role != role || !anchor.pairing_contract_digest ||
                    *anchor.pairing_contract_digest != e.source_contract_digest || !used.insert(e.source_slot).second)
                    return fail(on_the_fly_recurrence_integrity_error(
                        "pairing endpoint role or source-contract identity is inconsistent"));
            }
        }
    }
    std::set<std::uint32_t> open_line_slots;
    for (const SourceAnchor& a : parts.source_anchors)
        if (is_open_line_role(a.color_role)) open_line_slots.insert(a.source_slot);
    // The loop above proves that each endpoint has a fitting anchor; this proves the converse.
    // With open-line anchors 0 to 3 and one class over 0 and 1, the sets differ and the seed is
    // refused. Without open-line anchors an empty class list passes.
    if (used != open_line_slots)
        return fail(on_the_fly_recurrence_integrity_error(
            "pairing classes do not cover every open-line endpoint exactly once"));

    CompactProcessSeed seed;
    // Copies the shared identity base only; the remaining members are moved one by one below,
    // after the last check that reads them from `parts`.
    static_cast<ProcessSeedIdentity&>(seed) = parts;
    seed.normalization_convention = std::move(parts.normalization_convention);
    seed.source_anchors = std::move(parts.source_anchors);
    seed.external_gather_permutation = std::move(parts.external_gather_permutation);
    seed.coupling_order_policy = parts.explicit_policy ? CouplingOrderPolicy::Explicit : CouplingOrderPolicy::Minimal;
    seed.coupling_hierarchies = std::move(parts.coupling_hierarchies);
    seed.coupling_limits = std::move(parts.coupling_limits);
    seed.pairing_classes = std::move(parts.pairing_classes);
    seed.source_anchors.shrink_to_fit();
    seed.external_gather_permutation.shrink_to_fit();
    seed.coupling_hierarchies.shrink_to_fit();
    seed.coupling_limits.shrink_to_fit();
    seed.pairing_classes.shrink_to_fit();
    seed.semantic_digest.fill(1);  // placeholder until the digest is computed
    // Has to follow every assignment above, since it covers the sorted anchors and classes and the
    // policy; a field set later would not be reflected in it.
    seed.semantic_digest = CORVESTA_TRY(digest_process_seed_v2(seed));
    return seed;
}

// ---------------------------------------------------------------------------
// Codec

Result<std::uint64_t> measure_on_the_fly_process_seed(const CompactProcessSeed& seed) {
    // Stores no bytes, so the size can be asked for without the memory of an encoded payload.
    SeedByteCount n;
    CORVESTA_TRY(write_seed(n, seed));
    return n.total();
}

Result<std::vector<std::uint8_t>> encode_on_the_fly_process_seed(const CompactProcessSeed& seed) {
    const std::uint64_t length = CORVESTA_TRY(measure_on_the_fly_process_seed(seed));
    std::vector<std::uint8_t> out;
    try {
        // Thrown only to be caught just below, so that a size beyond the vector's limit gets the
        // same wording as a failed allocation. It also keeps the cast in the next line from
        // cutting off a length that `std::size_t` cannot hold.
        if (length > out.max_size()) throw std::length_error("capacity overflow");
        out.reserve(static_cast<std::size_t>(length));
    } catch (const std::exception& e) {
        return fail(
            seed_codec_error(fmt::format("could not reserve {} bytes for encoded payload: {}", length, e.what())));
    }
    SeedPayloadWriter writer(out);
    CORVESTA_TRY(write_seed(writer, seed));
    // Both walks use the same descriptions, so a difference would mean that the counter and the
    // writer disagree on some field; this is reported as an internal error and not as bad input.
    if (out.size() != length)
        return fail_internal("on-the-fly process-seed encoder produced an inconsistent byte count");
    return out;
}

Result<CompactProcessSeed> decode_on_the_fly_process_seed(std::span<const std::uint8_t> payload) {
    // Every fault the cursor finds is worded by the codec's own error.
    ByteCursor c(payload, "process seed", seed_codec_error);
    CompactProcessSeed seed;
    // The head is read into no member of the seed; it only has to match before the fields that
    // follow are interpreted.
    CORVESTA_TRY((read_fields<SeedHead>(c, seed)));
    CORVESTA_TRY(read_record(c, seed));
    // The cursor is closed before the whole-seed validation, so a fault in the payload's extent is
    // reported ahead of a disagreement between its tables.
    CORVESTA_TRY(c.finish());
    // Rows were checked one by one while being read; what remains are the rules that span tables,
    // such as endpoints against anchors. The semantic digest is computed here from the decoded
    // contents.
    return validate_on_the_fly_process_seed(seed_parts_of(std::move(seed)));
}

}  // namespace corvesta::on_the_fly
