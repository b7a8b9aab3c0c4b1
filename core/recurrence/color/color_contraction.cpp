/*
 * Turns a binary colour-contraction payload into a RuntimeColorContraction and evaluates that
 * contraction over tiles of amplitude lanes. Decoding reads the header, checks its sizes against
 * the input length, reads the sections in stored order and then checks the relations between them,
 * since later steps index one map with values from another. If the payload declares a
 * factorisation, the checked entries are transformed into Walsh or symmetric-group kernels before
 * the result is assembled. Evaluation then takes one of three routes: symmetric-group tiles, Walsh
 * tiles or a direct sum over the entries. Buffers are created ahead of time in workspaces whose
 * storage, group count and lane capacity must fit the contraction they are used with.
 */
#include "core/recurrence/color/color_contraction.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "core/recurrence/color/detail/fallible_vector.hpp"

namespace corvesta {
namespace {

using color_detail::try_assign_zeroed;
using color_detail::try_reserve;

// Builds the Artifact error that stands for a malformed payload; resource failures use the
// Internal kind instead, so a caller can tell a bad input from a lack of memory. The payload
// cursor is handed this function too, which gives short reads the same prefix.
CorvestaError codec_error(std::string_view text) {
    std::string message(kColorContractionCodecPrefix);
    message.append(text);
    return CorvestaError(CorvestaErrorKind::Artifact, std::move(message));
}

// Running out of memory is an ordinary error naming the buffer.
CorvestaError codec_reserve_error(std::string_view buffer, std::uint64_t rows, std::string_view description) {
    return CorvestaError(
        CorvestaErrorKind::Internal,
        fmt::format("{}could not reserve {} ({} rows): {}", kColorContractionCodecPrefix, buffer, rows, description));
}

// Makes room for a row count that came from a 64-bit field and reports failure as a Status instead
// of an exception. Callers reserve the full count first and then append, so the buffer is named in
// the error and the later appends need no growth.
template <class T>
Status reserve_rows(std::vector<T>& values, std::uint64_t rows, std::string_view buffer) {
    // The range test has to come before the cast below: on a platform with a narrower size_t the
    // cast would drop high bits and reserve too little.
    if (!narrow_size(rows)) return fail(codec_reserve_error(buffer, rows, "row count overflows usize"));
    if (auto reserved = try_reserve(values, static_cast<std::size_t>(rows)); !reserved)
        return fail(codec_reserve_error(buffer, rows, reserved.error()));
    return {};
}

// The checked product and sum into `out` (left unchanged when they overflow); true on overflow.
[[nodiscard]] bool product_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    const auto product = checked_mul(a, b);
    if (product) out = *product;
    return !product;
}
// The operands are taken by value, so a caller may pass the same variable as operand and as
// result, as in add_overflows(total, part, total). The running sum keeps its last value if the
// step overflows.
[[nodiscard]] bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    const auto sum = checked_add(a, b);
    if (sum) out = *sum;
    return !sum;
}

// Packs two 32-bit IDs into one key without collisions, a in the high half and b in the low half,
// so (1, 2) becomes 4294967298. Sorting keys therefore sorts by a first and then by b, and the
// halves can be taken apart again with a shift and a truncation. The pair is ordered: callers that
// mean an unordered pair must put the smaller ID first.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

// The duplicate checks over IDs read from a payload use ordered sets: their
// cost is O(log n) per ID whatever the IDs are, whereas a hash set keyed by
// the raw IDs can be driven into one bucket by a crafted payload (quadratic
// time, a decode that never finishes).
using PayloadKeySet = std::set<std::uint64_t>;

// ulp(0) is the smallest subnormal; a non-finite value has an infinite ulp.
double unit_in_last_place(double x) {
    if (x == 0.0) return std::numeric_limits<double>::denorm_min();
    if (!std::isfinite(x)) return std::numeric_limits<double>::infinity();
    // Working on the magnitude makes the step go away from zero for both signs, so 1.0 and -1.0
    // both give 2^-52. Stepping a negative number towards positive infinity would measure the gap
    // on its other side, which is half as wide at a power of two.
    const double magnitude = std::fabs(x);
    return std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
}

// Tells whether a stored binary64 coefficient is more than one unit in the last place away from
// its exact fraction, using the larger unit of the two values. For 1/3 the unit is 2^-54: a
// coefficient one unit off is accepted, one two units off is not. The slack is needed because the
// fraction is itself rounded, by two conversions and a division.
bool disagrees_with_exact(double folded, const ExactRational& exact) {
    const double value = static_cast<double>(exact.numerator) / static_cast<double>(exact.denominator);
    return std::fabs(folded - value) > std::max(unit_in_last_place(folded), unit_in_last_place(value));
}

// Header values as they were read. Storage, accuracy and flags are already known to be valid, but
// the counts are not yet compared with each other or with the input, and factorization_kind can
// still hold an unknown discriminant. check_sizes, decode_payload and
// check_contraction_factorization settle those points in that order.
struct PayloadHeader {
    ColorStorage storage{};
    PayloadColorAccuracy color_accuracy{};
    std::uint32_t flags = 0;
    std::uint32_t group_count = 0;
    std::uint32_t sector_count = 0;
    std::uint32_t component_count = 0;
    std::uint32_t local_group_count = 0;
    std::uint32_t destination_count = 0;
    PayloadFactorization factorization_kind = PayloadFactorization::None;
    std::uint32_t factorization_rank = 0;
    std::uint64_t entry_count = 0;
    std::uint64_t exact_factor_count = 0;
    std::uint64_t coset_count = 0;
    std::uint64_t coset_index_count = 0;
    std::uint64_t logical_entry_count = 0;
    std::uint64_t owner_map_count = 0;
    std::uint64_t payload_byte_count = 0;
};

// The header's fields, each read and checked in stored order, so that the
// first fault is the one of the earliest field:
//
//      0   8  magic "QELRCLR3"      8   4  version 3       12   4  header size 120
//     16   4  storage (1..3)       20   4  colour accuracy (1, 2)   24  4  flags (bit 0)
//     28   4  group count          32   4  sector count    36   4  component count
//     40   4  local group count    44   4  destination count
//     48   4  factorisation kind   52   4  factorisation rank
//     56   4  entry stride 36      60   4  exact-factor stride 64
//     64   8  entry count          72   8  exact-factor count   80  8  coset count
//     88   8  coset index count    96   8  logical entry count
//    104   8  physical-sector owner map count      112  8  payload byte count
//
// The payload is written outside the engine, which only reads it: its
// descriptions are read, never written.

// A fixed field of the codec (its magic, version, header size or a stride)
// that holds another value is the codec's fault in its own words.
CorvestaError codec_refusal(std::string_view text, std::uint64_t) { return codec_error(text); }
constexpr auto kMagicBytes = magic_bytes<8>(kColorContractionMagic);

// The discriminants the header's checked fields accept as soon as they are
// read; any other value is the codec's fault in its own words.
Result<ColorStorage> decode_color_storage(std::uint32_t code) {
    // A code that matches no case leaves the switch and reaches the error below. A new storage
    // kind has to be listed here before a payload can use it, and decode_payload and the tile
    // evaluators branch on the same value.
    switch (static_cast<ColorStorage>(code)) {
        case ColorStorage::Expanded:
        case ColorStorage::Repeated:
        case ColorStorage::ConvolutionKernels: return static_cast<ColorStorage>(code);
    }
    return fail(codec_error(fmt::format("unknown color-contraction storage discriminant {}", code)));
}
Result<PayloadColorAccuracy> decode_color_accuracy(std::uint32_t code) {
    switch (static_cast<PayloadColorAccuracy>(code)) {
        case PayloadColorAccuracy::Nlc:
        case PayloadColorAccuracy::Full: return static_cast<PayloadColorAccuracy>(code);
    }
    return fail(codec_error(fmt::format("unknown color-accuracy discriminant {}", code)));
}
Status known_flags(std::uint32_t flags) {
    // Only bit 0 is defined, so the values 0 and 1 pass. A value such as 3 is refused although bit
    // 0 is set in it, because bit 1 has no meaning here and must not be dropped silently. Bit 0
    // ends up in includes_color_factor.
    if (flags <= 1) return {};
    return fail(codec_error("payload declares unknown flags"));
}
// The factorisation is kept as read; check_contraction_factorization refuses
// an unknown one.
Result<PayloadFactorization> stored_factorization(std::uint32_t code) {
    return static_cast<PayloadFactorization>(code);
}

// Describes the header as a list of fields whose order is the byte layout: moving an element moves
// its offset. The constant elements are compared with their expected value and have no member in
// PayloadHeader, so the struct is not an image of the stored bytes.
struct PayloadHeaderFields {
    using H = PayloadHeader;
    static constexpr std::tuple fields{
        Magic<8>{kMagicBytes, "magic", "invalid payload magic", codec_refusal},
        Constant<std::uint32_t>{kColorContractionCodecVersion, "version", "unsupported payload version", codec_refusal},
        Constant<std::uint32_t>{kColorContractionHeaderSize, "header size", "header size does not match codec v3",
                                codec_refusal},
        Coded<&H::storage, decode_color_storage>{"storage"},
        Coded<&H::color_accuracy, decode_color_accuracy>{"color accuracy"},
        Checked<&H::flags, known_flags>{"flags"},
        Le<&H::group_count>{"group count"},
        Le<&H::sector_count>{"sector count"},
        Le<&H::component_count>{"component count"},
        Le<&H::local_group_count>{"local group count"},
        Le<&H::destination_count>{"destination count"},
        Coded<&H::factorization_kind, stored_factorization>{"factorization kind"},
        Le<&H::factorization_rank>{"factorization rank"},
        Constant<std::uint32_t>{kColorContractionEntryStride, "entry stride", "entry stride does not match codec v3",
                                codec_refusal},
        Constant<std::uint32_t>{kColorContractionExactFactorStride, "exact factor stride",
                                "exact factor stride does not match codec v3", codec_refusal},
        Le<&H::entry_count>{"entry count"},
        Le<&H::exact_factor_count>{"exact factor count"},
        Le<&H::coset_count>{"coset count"},
        Le<&H::coset_index_count>{"coset index count"},
        Le<&H::logical_entry_count>{"logical entry count"},
        Le<&H::owner_map_count>{"physical sector owner map count"},
        Le<&H::payload_byte_count>{"payload byte count"},
    };
};
// Ties the field list to the declared header size of 120 bytes, so a field that is added, dropped
// or given another width stops the build. Two fields of equal width that change places keep the
// sum and are not noticed here.
static_assert(fields_width<PayloadHeaderFields>() == kColorContractionHeaderSize);

// An entry as stored, 36 bytes: the group pair, the weight, the symmetry
// factor (binary64 bit patterns, checked finite once read) and the exact
// factor it must agree with.
struct StoredEntry {
    std::uint32_t left_group_id = 0;
    std::uint32_t right_group_id = 0;
    double weight_re = 0.0;
    double weight_im = 0.0;
    double symmetry_factor = 0.0;
    std::uint32_t exact_factor_id = 0;
};
struct StoredEntryFields {
    using E = StoredEntry;
    // The widths add up to 4 + 4 + 8 + 8 + 8 + 4 = 36 bytes. The struct usually takes 40 bytes in
    // memory because of its padding, so entries have to be read field by field and cannot be
    // copied as a block.
    static constexpr std::tuple fields{
        Le<&E::left_group_id>{"entry left group ID"},          Le<&E::right_group_id>{"entry right group ID"},
        F64Bits<&E::weight_re>{"entry real weight"},           F64Bits<&E::weight_im>{"entry imaginary weight"},
        F64Bits<&E::symmetry_factor>{"entry symmetry factor"}, Le<&E::exact_factor_id>{"entry exact factor ID"},
    };
};
static_assert(fields_width<StoredEntryFields>() == kColorContractionEntryStride);

// An exact factor as stored, 64 bytes: the real and imaginary parts, each a
// numerator and a denominator (i128), normalised once read.
struct StoredExactFactor {
    Int128 real_numerator = 0;
    Int128 real_denominator = 0;
    Int128 imag_numerator = 0;
    Int128 imag_denominator = 0;
};
struct StoredExactFactorFields {
    using X = StoredExactFactor;
    // Four 128-bit integers of 16 bytes each give the 64-byte stride. The denominators are taken
    // as they come; read_exact_factors passes them through the normalisation, which can refuse
    // them.
    static constexpr std::tuple fields{
        Le<&X::real_numerator>{"exact real numerator"},
        Le<&X::real_denominator>{"exact real denominator"},
        Le<&X::imag_numerator>{"exact imaginary numerator"},
        Le<&X::imag_denominator>{"exact imaginary denominator"},
    };
};
static_assert(fields_width<StoredExactFactorFields>() == kColorContractionExactFactorStride);

// Applies the checks that concern one field alone. The reader is left at the first byte after the
// header, where the entries begin.
Result<PayloadHeader> read_header(ContractionCodecReader& reader) {
    PayloadHeader h;
    CORVESTA_TRY(read_fields<PayloadHeaderFields>(reader.cursor(), h));
    return h;
}

// Compares the header with the real input length before any section is read. Once this passes, the
// entry, exact-factor, group, sector and coset-index counts are bounded by the input size, so
// reservations made from them are too. The component, destination, coset and local group counts
// are not bounded here, and no table may be sized by them until a later check ties them to a
// bounded count.
Status check_sizes(const PayloadHeader& h, std::size_t input_length) {
    // Later code relies on these counts being positive: contract_color_tile, for example, computes
    // destination_count - 1 in unsigned arithmetic, which would wrap for zero.
    if (h.group_count == 0 || h.sector_count == 0 || h.component_count == 0 || h.destination_count == 0)
        return fail(codec_error("group, sector, component, and destination counts must be positive"));
    // The owner section is sized and read with sector_count, so the separately declared map count
    // has to agree with it.
    if (h.owner_map_count != h.sector_count)
        return fail(codec_error("physical sector owner map count does not match sector_count"));
    std::uint64_t total = 0;
    std::uint64_t part = 0;
    // Adds count times stride to the running total and reports false if either step overflows. The
    // calls below are chained with ||, so the first overflow ends the sum and leaves the total of
    // the sections before it.
    const auto add_section = [&](std::uint64_t count, std::uint64_t stride) {
        return !product_overflows(count, stride, part) && !add_overflows(total, part, total);
    };
    // A group takes 16 bytes because four 32-bit maps hold one value per group: ordered ID,
    // destination, sector and component. One entry, one exact factor, one group, one sector and no
    // coset index give 36 + 64 + 16 + 4 = 120 payload bytes, and so an input of 240 bytes with the
    // header.
    if (!add_section(h.entry_count, kColorContractionEntryStride) ||
        !add_section(h.exact_factor_count, kColorContractionExactFactorStride) || !add_section(h.group_count, 16) ||
        !add_section(h.sector_count, 4) || !add_section(h.coset_index_count, 4))
        return fail(codec_error("payload byte count overflows usize"));
    std::uint64_t expected_length = 0;
    // Both equalities are needed. The first ties the declared byte count to the sections, the
    // second ties it to the input, so an input with extra bytes at its end is refused just as a
    // short one is.
    if (total != h.payload_byte_count ||
        add_overflows(kColorContractionHeaderSize, h.payload_byte_count, expected_length) ||
        expected_length != input_length)
        return fail(codec_error("declared payload size does not match its fixed-width sections"));
    return {};
}

// Reads the entries and refuses one as soon as it breaks a rule, so the errors name the index of
// the first bad entry. Afterwards the group IDs are in range, each unordered pair occurs at most
// once, and both folded coefficients are finite. The link to the exact factors is checked later,
// once those have been read.
Result<std::vector<ColorContractionEntry>> read_entries(ContractionCodecReader& reader, const PayloadHeader& h) {
    std::vector<ColorContractionEntry> entries;
    CORVESTA_TRY(reserve_rows(entries, h.entry_count, "color-contraction entries"));
    PayloadKeySet seen_pairs;
    // Expanded entries name groups of the whole payload. In the other storages an entry names
    // local groups and is reused for each component, so the smaller local count is the limit; a
    // local count of zero then refuses any entry.
    const std::uint32_t bound = h.storage == ColorStorage::Expanded ? h.group_count : h.local_group_count;
    for (std::uint64_t i = 0; i < h.entry_count; ++i) {
        StoredEntry stored;
        CORVESTA_TRY(read_fields<StoredEntryFields>(reader.cursor(), stored));
        ColorContractionEntry e;
        e.left_group_id = stored.left_group_id;
        e.right_group_id = stored.right_group_id;
        e.weight = {stored.weight_re, stored.weight_im};
        e.symmetry_factor = stored.symmetry_factor;
        e.exact_factor_id = stored.exact_factor_id;
        if (e.left_group_id >= bound || e.right_group_id >= bound)
            return fail(codec_error(fmt::format("entry {} references an out-of-bounds group", i)));
        // Storing just the pairs with left <= right lets one entry stand for both (x, y) and (y,
        // x). It also makes the key below unique per unordered pair, because (2, 1) cannot appear
        // beside (1, 2).
        if (e.left_group_id > e.right_group_id)
            return fail(codec_error(fmt::format("entry {} is not canonical upper triangular", i)));
        if (!seen_pairs.insert(pair_key(e.left_group_id, e.right_group_id)).second)
            return fail(codec_error(fmt::format("entry {} duplicates a canonical group pair", i)));
        if (!std::isfinite(e.weight.re) || !std::isfinite(e.weight.im) || !std::isfinite(e.symmetry_factor))
            return fail(codec_error(fmt::format("entry {} contains a non-finite f64", i)));
        // Consumers use the product of weight and symmetry factor, and two finite numbers can
        // still overflow together: 1e300 times 1e10 is infinite in binary64. Refusing it here
        // keeps the infinity out of the kernels and the sums.
        if (!std::isfinite(e.weight.re * e.symmetry_factor) || !std::isfinite(e.weight.im * e.symmetry_factor))
            return fail(codec_error(fmt::format("entry {} overflows after symmetry folding", i)));
        entries.push_back(e);
    }
    return entries;
}

// Reads the table of exact fractions that entries refer to by index, so the stored order must be
// kept. A part that cannot be normalised is reported with the index of its factor, and the real
// part is tried before the imaginary one.
Result<std::vector<ExactComplexRational>> read_exact_factors(ContractionCodecReader& reader, const PayloadHeader& h) {
    std::vector<ExactComplexRational> factors;
    CORVESTA_TRY(reserve_rows(factors, h.exact_factor_count, "exact color factors"));
    for (std::uint64_t i = 0; i < h.exact_factor_count; ++i) {
        StoredExactFactor stored;
        CORVESTA_TRY(read_fields<StoredExactFactorFields>(reader.cursor(), stored));
        // The two parts are normalised separately, so each has its own denominator. The result is
        // checked before it is dereferenced further down.
        auto real = ExactRational::new_normalized(stored.real_numerator, stored.real_denominator);
        if (!real)
            return fail(codec_error(fmt::format("exact color factor {} real part: {}", i, real.error().message)));
        auto imag = ExactRational::new_normalized(stored.imag_numerator, stored.imag_denominator);
        if (!imag)
            return fail(codec_error(fmt::format("exact color factor {} imaginary part: {}", i, imag.error().message)));
        factors.push_back(ExactComplexRational{*real, *imag});
    }
    return factors;
}

// Verifies that the binary64 coefficients and the exact factors describe the same numbers. What is
// compared is the folded coefficient: a weight of 0.5 with symmetry factor 2 belongs to the exact
// value 1, not 1/2.
Status check_entry_exact_factors(std::span<const ColorContractionEntry> entries,
                                 std::span<const ExactComplexRational> factors) {
    // A separate first pass over the IDs lets the loop below index the factors directly, and it
    // makes a dangling ID anywhere take precedence over a disagreement in an earlier entry.
    for (const ColorContractionEntry& e : entries)
        if (e.exact_factor_id >= factors.size())
            return fail(codec_error("entry references an out-of-bounds exact color factor"));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ColorContractionEntry& e = entries[i];
        const ExactComplexRational& exact = factors[e.exact_factor_id];
        if (disagrees_with_exact(e.weight.re * e.symmetry_factor, exact.real))
            return fail(codec_error(
                fmt::format("entry {} {} f64 coefficient disagrees with its exact color factor", i, "real")));
        if (disagrees_with_exact(e.weight.im * e.symmetry_factor, exact.imag))
            return fail(codec_error(
                fmt::format("entry {} {} f64 coefficient disagrees with its exact color factor", i, "imaginary")));
    }
    return {};
}

// Proves that the values are the numbers 0 to size - 1 in some order: each must be in range, none
// may repeat, and their number must equal size. With size 3 the list {2, 0} passes the first two
// tests and fails the last. The table takes size bits, so callers pass a size already known to
// match the length of the list.
Status check_complete_permutation(std::span<const std::uint32_t> values, std::size_t size, std::string_view name) {
    std::vector<bool> seen(size, false);
    std::size_t present = 0;
    for (const std::uint32_t value : values) {
        if (value >= size) return fail(codec_error(fmt::format("{} contains an out-of-bounds ID", name)));
        if (seen[value]) return fail(codec_error(fmt::format("{} contains a duplicate ID", name)));
        seen[value] = true;
        ++present;
    }
    if (present != size) return fail(codec_error(fmt::format("{} is not a complete permutation", name)));
    return {};
}

// Requires distinct destinations in range, so that no two groups read the same amplitude row. The
// map may leave gaps: with five destinations, the groups may use 4 and 1 alone.
Status check_direct_arena_destination_map(std::span<const std::uint32_t> destinations,
                                          std::uint32_t destination_count) {
    // The destination count is not bounded by the payload size, so the
    // duplicate check is keyed by the IDs present rather than by a table of D.
    PayloadKeySet seen;
    for (const std::uint32_t id : destinations) {
        if (id >= destination_count)
            return fail(codec_error("destination map references an out-of-bounds Direct-Arena destination"));
        if (!seen.insert(id).second)
            return fail(codec_error("destination map contains a duplicate Direct-Arena destination"));
    }
    return {};
}

// Requires that each group has its own (sector, component) pair within range. Both spans must have
// one element per group, as the loop runs over the first and indexes the second with it. The
// sector bound established here is what check_physical_sector_owner_map relies on.
Status check_group_identity_maps(std::span<const std::uint32_t> sectors, std::span<const std::uint32_t> components,
                                 std::uint32_t sector_count, std::uint32_t component_count) {
    PayloadKeySet seen;
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        if (sectors[i] >= sector_count || components[i] >= component_count)
            return fail(
                codec_error(fmt::format("group {} identity references an out-of-bounds sector or component", i)));
        if (!seen.insert(pair_key(sectors[i], components[i])).second)
            return fail(codec_error("group identity maps repeat a sector/component pair"));
    }
    return {};
}

// Checks that ownership is one level deep and that the sectors with groups are exactly the owners.
// With owners {0, 0, 2}, sector 1 belongs to sector 0, and groups must exist for sectors 0 and 2
// and for no others. The map {0, 0, 1} is refused, because sector 1 is not its own owner.
Status check_physical_sector_owner_map(std::span<const std::uint32_t> owners,
                                       std::span<const std::uint32_t> group_sectors) {
    const std::size_t sector_count = owners.size();
    for (std::size_t i = 0; i < sector_count; ++i) {
        const std::uint32_t o = owners[i];
        if (o == kPhysicalSectorWithoutOwner) continue;
        // The range test must stay first, since the last test uses o as an index. The condition o
        // > i makes the owner the lowest sector of its set, which leaves one way to write a given
        // ownership.
        if (o >= sector_count || o > i || owners[o] != o)
            return fail(codec_error(fmt::format("physical sector {} has an invalid canonical owner", i)));
    }
    std::vector<bool> used(sector_count, false);
    for (const std::uint32_t s : group_sectors) used[s] = true;  // bounded by the identity-map check
    // The comparison works in both directions: it refuses a group in a sector owned by another
    // one, and also an owner sector that no group uses.
    for (std::size_t i = 0; i < sector_count; ++i)
        if (used[i] != (owners[i] == i))
            return fail(codec_error("active recurrence sectors are not exactly the authenticated owner sectors"));
    return {};
}

// Checks that position i * component_count + j of the ordered map holds local group i in component
// j, with one sector for the whole run. With two local groups and three components, position 4
// must be component 1 in the sector found at position 3. The evaluators compute this position
// instead of searching for a group, so another order would pair the wrong amplitudes. The caller
// must already have matched the product of both counts to the group count.
Status check_repeated_group_identities(std::span<const std::uint32_t> ordered, std::span<const std::uint32_t> sectors,
                                       std::span<const std::uint32_t> components, std::uint32_t local_group_count,
                                       std::uint32_t component_count) {
    for (std::size_t i = 0; i < local_group_count; ++i) {
        const std::size_t base = i * component_count;
        // The first group of the run sets the sector for the others. The double index needs
        // ordered to be a complete permutation, which is checked earlier.
        const std::uint32_t sector = sectors[ordered[base]];
        for (std::size_t j = 0; j < component_count; ++j) {
            const std::uint32_t group = ordered[base + j];
            if (sectors[group] != sector || components[group] != j)
                return fail(codec_error("repeated group identities are not local-color-major/component-minor"));
        }
    }
    return {};
}

// Walsh factorisations: every coset-pair block (i, j) of the colour matrix
// must depend on the Walsh indices only through k XOR l:
//     M(c_i[k], c_j[l]) == M(c_i[0], c_j[k XOR l])  for all i, j, k, l.
// Checked over the non-zero positions only, grouped by block: a block with no
// non-zero element satisfies it trivially, and a non-zero block satisfies it
// exactly when each non-zero position matches row 0 at k XOR l and the block
// holds order x (non-zeros of row 0) non-zero positions (each non-zero row-0
// value must then fill its whole XOR diagonal).  The cost is O(E log E)
// instead of O(K^2 order^2), which a crafted payload could make enormous.
struct CosetPosition {
    // The two cosets name the block, and row and column are the Walsh indices within it. Together
    // they identify one element of the full symmetric matrix, not of the stored upper triangle.
    std::uint32_t left_coset;
    std::uint32_t right_coset;
    std::uint32_t row;
    std::uint32_t column;
    double value;
};

// The inverse of the coset index list: for a local group g, coset_of[g] * order + position_of[g]
// is the place where g stands in that list. It turns a pair of group IDs into a block and a
// position without a search.
struct WalshBlockLayout {
    std::vector<std::uint32_t> coset_of;     // per local group
    std::vector<std::uint32_t> position_of;  // per local group: its Walsh index in its coset
};

// Recovers a single matrix element from a folded coefficient. An off-diagonal entry carries the
// sum of (x, y) and (y, x), so half of it belongs to each side: weight 3 with symmetry factor 2
// folds to 6 and gives the element 3. The imaginary part is left out, which is valid because
// check_factorization_cosets refuses entries that have one.
double walsh_matrix_element(const ColorContractionEntry& e) {
    const double folded = e.weight.re * e.symmetry_factor;
    return e.left_group_id == e.right_group_id ? folded : folded * 0.5;
}

// Fills both tables by walking the coset index list. With order 4, the group listed at index 6
// gets coset 1 and position 2. The values are used as indices without a test, so the list must
// have passed check_complete_permutation; that also means each slot is written once and no zero
// from the allocation is left to be mistaken for data.
Result<WalshBlockLayout> walsh_block_layout(std::span<const std::uint32_t> coset_indices, std::size_t order,
                                            std::uint32_t local_group_count) {
    WalshBlockLayout layout;
    if (auto r = try_assign_zeroed(layout.coset_of, local_group_count); !r)
        return fail(codec_reserve_error("factorization coset layout", local_group_count, r.error()));
    if (auto r = try_assign_zeroed(layout.position_of, local_group_count); !r)
        return fail(codec_reserve_error("factorization coset layout", local_group_count, r.error()));
    for (std::size_t i = 0; i < coset_indices.size(); ++i) {
        layout.coset_of[coset_indices[i]] = static_cast<std::uint32_t>(i / order);
        layout.position_of[coset_indices[i]] = static_cast<std::uint32_t>(i % order);
    }
    return layout;
}

// Expands the stored triangle into the positions of the full matrix and groups them by block.
// Entries that fold to zero are dropped, because the caller's counting argument is about non-zero
// elements.
Result<std::vector<CosetPosition>> sorted_nonzero_positions(std::span<const ColorContractionEntry> entries,
                                                            const WalshBlockLayout& layout) {
    std::vector<CosetPosition> positions;
    // An off-diagonal entry yields two positions, so twice the entry count is the upper bound.
    CORVESTA_TRY(
        reserve_rows(positions, 2 * static_cast<std::uint64_t>(entries.size()), "factorization coset positions"));
    for (const ColorContractionEntry& e : entries) {
        const double m = walsh_matrix_element(e);
        if (m == 0.0) continue;
        const std::uint32_t x = e.left_group_id;
        const std::uint32_t y = e.right_group_id;
        positions.push_back({layout.coset_of[x], layout.coset_of[y], layout.position_of[x], layout.position_of[y], m});
        // The mirrored element has to be added for blocks with both cosets equal as well as for
        // those with different cosets. Otherwise row 0 of a block could lack elements that are
        // stored under the swapped pair.
        if (x != y)
            positions.push_back(
                {layout.coset_of[y], layout.coset_of[x], layout.position_of[y], layout.position_of[x], m});
    }
    // The order serves three purposes: a block becomes one contiguous run, its row 0 comes first
    // in that run, and the columns of row 0 rise so that they can be searched by bisection.
    std::sort(positions.begin(), positions.end(), [](const CosetPosition& a, const CosetPosition& b) {
        if (a.left_coset != b.left_coset) return a.left_coset < b.left_coset;
        if (a.right_coset != b.right_coset) return a.right_coset < b.right_coset;
        if (a.row != b.row) return a.row < b.row;
        return a.column < b.column;
    });
    return positions;
}

// Confirms that the coset list really has the XOR structure its factorisation claims, since
// transform_walsh_kernels later looks at row 0 of a block and infers the rest. The cosets must
// already be a complete permutation of the local groups.
Status check_factorization_cosets(std::span<const ColorContractionEntry> entries,
                                  std::span<const std::uint32_t> coset_indices, std::size_t order,
                                  std::uint32_t local_group_count) {
    for (const ColorContractionEntry& e : entries) {
        // The Walsh kernels hold real coefficients and the tile evaluation uses the real part
        // alone, so an imaginary weight would be lost if it were let through.
        if (e.weight.im != 0.0) return fail(codec_error("factorized color contraction requires real weights"));
        if (!std::isfinite(walsh_matrix_element(e)))
            return fail(codec_error("factorized color contraction matrix coefficient is not finite"));
    }
    const WalshBlockLayout layout = CORVESTA_TRY(walsh_block_layout(coset_indices, order, local_group_count));
    const std::vector<CosetPosition> positions = CORVESTA_TRY(sorted_nonzero_positions(entries, layout));
    const auto inconsistent = [] {
        return codec_error("factorization cosets are inconsistent with the canonical color matrix");
    };
    std::size_t begin = 0;
    while (begin < positions.size()) {
        std::size_t end = begin;
        while (end < positions.size() && positions[end].left_coset == positions[begin].left_coset &&
               positions[end].right_coset == positions[begin].right_coset)
            ++end;
        std::size_t row_zero_end = begin;
        while (row_zero_end < end && positions[row_zero_end].row == 0) ++row_zero_end;
        const auto row_zero_begin = positions.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto row_zero_stop = positions.begin() + static_cast<std::ptrdiff_t>(row_zero_end);
        const std::uint64_t row_zero_count = row_zero_end - begin;
        // Each non-zero value in row 0 must reappear once in each row. With order 4 and one
        // non-zero element in row 0, at column 1, the block must hold four: (0, 1), (1, 0), (2, 3)
        // and (3, 2). A block whose row 0 is empty gives 0 on the right-hand side and is refused,
        // because it has at least one element.
        if (static_cast<std::uint64_t>(end - begin) != row_zero_count * order) return fail(inconsistent());
        for (std::size_t p = begin; p < end; ++p) {
            // Finds the row-0 column that must carry the same value: position (2, 3) maps to
            // column 1. The values are compared for exact equality, so elements that differ by
            // rounding alone are refused.
            const std::uint32_t column = positions[p].row ^ positions[p].column;
            const auto found = std::lower_bound(row_zero_begin, row_zero_stop, column,
                                                [](const CosetPosition& a, std::uint32_t c) { return a.column < c; });
            if (found == row_zero_stop || found->column != column || found->value != positions[p].value)
                return fail(inconsistent());
        }
        begin = end;
    }
    return {};
}

// Checks that the entries are laid out row by row as the transform expects: order rows for each
// channel pair a <= b, then one row for each pair that touches a group outside the channels. With
// one channel of order 2 and three local groups, the rows are (0, 0), (0, 1), then (0, 2), (1, 2),
// (2, 2). The transform finds a kernel by its row number alone, so this order is what gives the
// rows their meaning.
Status check_symmetric_group_kernel_rows(std::span<const ColorContractionEntry> entries,
                                         std::span<const std::uint32_t> coset_indices, std::uint64_t channel_count,
                                         std::uint64_t order, std::uint32_t local_group_count) {
    const std::uint64_t channel_groups = coset_indices.size();  // A = K * N, checked by the caller
    if (channel_groups > local_group_count)
        return fail(codec_error("symmetric-group channels exceed the local group domain"));
    // The channels must be the leading local groups in plain order. reduce_symmetric_group_tile
    // depends on it when it treats channel c as the run that starts at group c * order.
    for (std::size_t i = 0; i < coset_indices.size(); ++i)
        if (coset_indices[i] != i)
            return fail(
                codec_error("symmetric-group channels are not canonical channel-major/permutation-major indices"));
    std::uint64_t pair_product = 0;
    // The second test covers the largest 64-bit count, where channel_count + 1 wraps to zero and
    // the product would look like a valid 0.
    if (product_overflows(channel_count, channel_count + 1, pair_product) || channel_count + 1 == 0)
        return fail(codec_error("symmetric-group channel-pair count overflows usize"));
    // The halving is exact, because one of two consecutive numbers is even. Three channels give 3
    // * 4 / 2 = 6 pairs.
    const std::uint64_t pair_count = pair_product / 2;
    std::uint64_t kernel_rows = 0;
    if (product_overflows(pair_count, order, kernel_rows))
        return fail(codec_error("symmetric-group kernel entry count overflows usize"));
    // Has to come before the loops, which index the entries by row without a bound of their own,
    // and before the subtraction that counts the residual rows.
    if (entries.size() < kernel_rows)
        return fail(codec_error("symmetric-group kernel rows do not cover every channel pair"));

    // The row counter runs on from the kernel rows into the residual rows, so the two parts must
    // follow each other without a gap.
    std::size_t row = 0;
    for (std::uint64_t a = 0; a < channel_count; ++a)
        for (std::uint64_t b = a; b < channel_count; ++b)
            for (std::uint64_t p = 0; p < order; ++p, ++row) {
                const ColorContractionEntry& e = entries[row];
                // The factor follows the channel pair and not the group pair: the row (0, 1)
                // inside channel 0 has factor 1, although its two groups differ. The full kernel
                // of a diagonal channel is stored, so nothing there stands for a mirrored row.
                const double symmetry = a == b ? 1.0 : 2.0;
                if (e.symmetry_factor != symmetry || e.left_group_id != a * order || e.right_group_id != b * order + p)
                    return fail(codec_error(
                        "symmetric-group kernel rows are not canonical (channel, channel, relative-permutation) records"));
                if (e.weight.im != 0.0)
                    return fail(codec_error("symmetric-group color kernel contains a complex coefficient"));
            }

    const std::uint64_t l = local_group_count;
    // Counts the pairs of all local groups and takes away those inside the channels. With 3 local
    // groups and 2 channel groups this is 6 - 3 = 3. The products stay within 64 bits because l is
    // below 2^32, and the difference cannot wrap because the channel groups were found not to
    // exceed l.
    const std::uint64_t residual_rows = l * (l + 1) / 2 - channel_groups * (channel_groups + 1) / 2;
    if (entries.size() - kernel_rows != residual_rows)
        return fail(codec_error("symmetric-group residual rows do not cover every pair touching the residual suffix"));
    // The start of j skips pairs that lie inside the channels, which the kernels already cover.
    // For i inside the channels j starts at the first residual group, and for later i it starts on
    // the diagonal.
    for (std::uint64_t i = 0; i < l; ++i)
        for (std::uint64_t j = std::max(i, channel_groups); j < l; ++j, ++row) {
            const ColorContractionEntry& e = entries[row];
            if (e.left_group_id != i || e.right_group_id != j)
                return fail(
                    codec_error("symmetric-group residual rows are not the exhaustive canonical pair sequence"));
            if (e.weight.im != 0.0)
                return fail(codec_error("symmetric-group residual row contains a complex coefficient"));
            // In the residual part the factor depends on the groups themselves: 1 on the diagonal
            // and 2 for a pair that also stands for its mirror.
            if (e.symmetry_factor != (i == j ? 1.0 : 2.0))
                return fail(codec_error("symmetric-group residual row has a noncanonical symmetry factor"));
        }
    return {};
}

// Checks that storage, kind, rank and coset shape fit together, then that the entries have the
// structure the kind promises. The result is empty when the payload has no factorisation. On
// success the coset list is moved into the result; it is taken by value so that a failure has
// nothing to hand back.
Result<std::optional<ContractionFactorization>> check_contraction_factorization(
    const PayloadHeader& h, std::vector<std::uint32_t> coset_indices, std::span<const ColorContractionEntry> entries) {
    const std::uint32_t rank = h.factorization_rank;
    ContractionFactorization factorization;
    std::uint64_t order = 0;
    const PayloadFactorization kind = h.factorization_kind;
    if (kind == PayloadFactorization::None) {
        if (rank != 0 || h.coset_count != 0 || !coset_indices.empty())
            return fail(codec_error("factorization-none carries rank or coset metadata"));
        // Convolution kernels cannot be evaluated entry by entry, since a row there stands for a
        // relative permutation and not for a single matrix element. Without a transform there
        // would be no way to use them.
        if (h.storage == ColorStorage::ConvolutionKernels)
            return fail(codec_error("convolution-kernel storage requires symmetric-group Fourier metadata"));
        return std::optional<ContractionFactorization>();
    } else if (kind == PayloadFactorization::KleinFour) {
        if (h.storage != ColorStorage::Repeated)
            return fail(codec_error("Walsh factorization requires repeated color storage"));
        if (rank != 2) return fail(codec_error("Klein-four factorization must have rank two"));
        order = 4;
        factorization.kind = ContractionFactorizationKind::KleinFourWalsh;
    } else if (kind == PayloadFactorization::ElementaryAbelian) {
        if (h.storage != ColorStorage::Repeated)
            return fail(codec_error("Walsh factorization requires repeated color storage"));
        if (rank < 3 || rank > kElementaryAbelianMaxRank)
            return fail(codec_error(
                fmt::format("elementary-Abelian factorization rank must be in [3, {}]", kElementaryAbelianMaxRank)));
        // The group has 2^rank elements, 8 for rank 3. The rank limits above must be tested first,
        // as they keep the shift within the width of the type.
        order = std::uint64_t{1} << rank;
        factorization.kind = ContractionFactorizationKind::ElementaryAbelianWalsh;
    } else if (kind == PayloadFactorization::SymmetricGroup) {
        if (h.storage != ColorStorage::ConvolutionKernels)
            return fail(codec_error("symmetric-group Fourier factorization requires convolution-kernel storage"));
        if (rank < 2 || rank > kSymmetricGroupFourierMaxDegree)
            return fail(codec_error(
                fmt::format("symmetric-group Fourier degree must be in [2, {}]", kSymmetricGroupFourierMaxDegree)));
        order = 1;
        // The order is the factorial of the degree: degree 4 gives 2 * 3 * 4 = 24. The limit on
        // the rank is applied before the loop and so bounds both its length and the product.
        for (std::uint32_t k = 2; k <= rank; ++k) order *= k;
        factorization.kind = ContractionFactorizationKind::SymmetricGroupFourier;
    } else {
        return fail(codec_error(fmt::format("unknown factorization discriminant {}", std::to_underlying(kind))));
    }

    std::uint64_t shape = 0;
    // The index list must hold exactly one run of the group's order for each coset: 3 cosets of
    // order 8 need 24 indices. Later code cuts the list into such runs without looking at its
    // length again.
    if (h.coset_count == 0 || product_overflows(h.coset_count, order, shape) || shape != h.coset_index_count)
        return fail(codec_error("factorization channel shape does not match its group order"));
    if (factorization.kind == ContractionFactorizationKind::SymmetricGroupFourier) {
        CORVESTA_TRY(
            check_symmetric_group_kernel_rows(entries, coset_indices, h.coset_count, order, h.local_group_count));
    } else {
        // The Walsh route has no residual rows, so its cosets must contain each local group. The
        // symmetric-group route may leave groups over, and its own check accounts for them. This
        // equality also bounds the table in the permutation check by the length of the list.
        if (h.coset_index_count != h.local_group_count)
            return fail(codec_error("Walsh cosets do not cover every local color group"));
        CORVESTA_TRY(check_complete_permutation(coset_indices, h.local_group_count, "factorization coset map"));
        CORVESTA_TRY(
            check_factorization_cosets(entries, coset_indices, static_cast<std::size_t>(order), h.local_group_count));
    }
    // The list is moved last because the checks above still read it through spans and references.
    factorization.coset_indices = std::move(coset_indices);
    factorization.coset_count = h.coset_count;
    factorization.rank = rank;
    return std::optional<ContractionFactorization>(std::move(factorization));
}

// Runs the whole decode in dependency order: header, sizes, sections in stored order, each map on
// its own, relations between the maps, factorisation, kernels. The result is filled in at the end,
// so a failure at any step returns an error and no partly built contraction.
Result<RuntimeColorContraction> decode_payload(std::span<const std::uint8_t> bytes) {
    ContractionCodecReader reader(bytes);
    const PayloadHeader h = CORVESTA_TRY(read_header(reader));
    CORVESTA_TRY(check_sizes(h, bytes.size()));

    std::vector<ColorContractionEntry> entries = CORVESTA_TRY(read_entries(reader, h));
    std::vector<ExactComplexRational> exact_factors = CORVESTA_TRY(read_exact_factors(reader, h));
    // This can run as soon as both tables are read, and it reports a damaged coefficient before
    // the maps behind them are looked at.
    CORVESTA_TRY(check_entry_exact_factors(entries, exact_factors));

    // The maps follow one another in the payload without separators, so the order of these reads
    // is part of the format. Four of them have one value per group.
    std::vector<std::uint32_t> ordered = CORVESTA_TRY(reader.read_u32_array(h.group_count, "ordered group ID"));
    std::vector<std::uint32_t> destinations =
        CORVESTA_TRY(reader.read_u32_array(h.group_count, "Direct-Arena destination ID"));
    std::vector<std::uint32_t> sectors = CORVESTA_TRY(reader.read_u32_array(h.group_count, "group physical-sector ID"));
    std::vector<std::uint32_t> components =
        CORVESTA_TRY(reader.read_u32_array(h.group_count, "group resolved-helicity ID"));
    std::vector<std::uint32_t> owners = CORVESTA_TRY(reader.read_u32_array(h.sector_count, "physical sector owner ID"));
    std::vector<std::uint32_t> coset_indices =
        CORVESTA_TRY(reader.read_u32_array(h.coset_index_count, "factorization coset index"));

    // The order of the four checks matters: the owner check indexes a table by sector ID and
    // depends on the bounds set by the identity check, and code further down uses the ordered IDs
    // as indices.
    CORVESTA_TRY(check_complete_permutation(ordered, h.group_count, "ordered group map"));
    CORVESTA_TRY(check_direct_arena_destination_map(destinations, h.destination_count));
    CORVESTA_TRY(check_group_identity_maps(sectors, components, h.sector_count, h.component_count));
    CORVESTA_TRY(check_physical_sector_owner_map(owners, sectors));

    if (h.storage == ColorStorage::ConvolutionKernels || h.storage == ColorStorage::Repeated) {
        const auto product = checked_mul(h.local_group_count, h.component_count);
        if (h.storage == ColorStorage::ConvolutionKernels) {
            // Every local group must appear once per component, so 6 local groups with 4
            // components need 24 groups. A single component is allowed here, while repeated
            // storage below asks for two or more.
            if (h.local_group_count == 0 || !product || *product != h.group_count)
                return fail(codec_error("convolution-kernel local, component, and group counts are inconsistent"));
        } else {
            if (h.component_count < 2) return fail(codec_error("repeated storage requires at least two components"));
            if (!product || *product != h.group_count)
                return fail(codec_error("repeated local, sector, component, and group counts are inconsistent"));
        }
        // The product test above must have passed, as this check walks local_group_count *
        // component_count positions of the ordered map.
        CORVESTA_TRY(
            check_repeated_group_identities(ordered, sectors, components, h.local_group_count, h.component_count));
    } else {
        // Expanded entries address payload groups directly, so a local count or coset data would
        // have no meaning. Refusing non-zero values avoids carrying fields that nothing reads.
        if (h.factorization_kind != PayloadFactorization::None || h.local_group_count != 0 ||
            h.factorization_rank != 0 || h.coset_count != 0 || h.coset_index_count != 0)
            return fail(codec_error("expanded storage is mixed with repeated/factorized fields"));
        // In expanded storage the component is not implied by the position, so an entry could name
        // groups of two components; the sum is meant to stay within one. The IDs are already below
        // the group count from read_entries.
        for (const ColorContractionEntry& e : entries)
            if (components[e.left_group_id] != components[e.right_group_id])
                return fail(codec_error("expanded entry couples groups from different components"));
    }
    // In the shared storages each stored entry acts once per component, so 10 entries with 4
    // components count as 40 logical ones. Expanded storage counts its entries as they are.
    std::uint64_t logical = h.entry_count;
    if (h.storage != ColorStorage::Expanded && product_overflows(h.entry_count, h.component_count, logical))
        return fail(codec_error("logical entry count overflows usize"));
    if (logical != h.logical_entry_count)
        return fail(codec_error("declared logical entry count is inconsistent with storage"));

    // Has to come after the storage checks and before the transform, which indexes by the coset
    // list and by row without testing either. The coset list is moved away here and must not be
    // read afterwards.
    std::optional<ContractionFactorization> factorization =
        CORVESTA_TRY(check_contraction_factorization(h, std::move(coset_indices), entries));

    RuntimeColorContraction contraction;
    // The kernels are built while the entries are still present, as convolution-kernel storage
    // drops them further down.
    if (factorization)
        contraction.transformed_kernels =
            CORVESTA_TRY(transform_contraction_kernels(h.local_group_count, entries, *factorization));

    std::vector<std::uint32_t> ordered_destinations;
    CORVESTA_TRY(reserve_rows(ordered_destinations, h.group_count, "ordered Direct-Arena destinations"));
    // Joins two maps into one: position i of the result is destinations[ordered[i]]. With ordered
    // {2, 0, 1} and destinations {5, 6, 7} it becomes {7, 5, 6}, and the evaluators get from a
    // local group and component to its amplitude row with one lookup.
    for (const std::uint32_t group : ordered) ordered_destinations.push_back(destinations[group]);

    if (h.storage == ColorStorage::ConvolutionKernels) {
        // Their content lives on only in the transformed kernels.
        entries = {};
        exact_factors = {};
    }
    contraction.entries = std::move(entries);
    contraction.exact_factors = std::move(exact_factors);
    contraction.ordered_group_ids = std::move(ordered);
    contraction.group_destination_ids = std::move(destinations);
    contraction.group_sector_ids = std::move(sectors);
    contraction.group_component_ids = std::move(components);
    contraction.sector_owner_ids = std::move(owners);
    contraction.ordered_destination_ids = std::move(ordered_destinations);
    contraction.factorization = std::move(factorization);
    // The count is taken from the header because the entry list may have been emptied just above;
    // it still tells how many entries the payload held.
    contraction.entry_count = h.entry_count;
    contraction.logical_entry_count = h.logical_entry_count;
    contraction.color_accuracy = h.color_accuracy;
    contraction.storage = h.storage;
    contraction.group_count = h.group_count;
    contraction.sector_count = h.sector_count;
    contraction.component_count = h.component_count;
    contraction.local_group_count = h.local_group_count;
    contraction.destination_count = h.destination_count;
    contraction.includes_color_factor = (h.flags & 1u) != 0;
    return contraction;
}

// ---- Kernel transformation ---------------------------------------------------

void walsh_hadamard_in_place(std::span<double> v) {
    // Applies the unnormalised transform by butterflies over distances 1, 2, 4 and so on: {1, 2,
    // 3, 4} becomes {3, -1, 7, -1} and then {10, -2, -4, 0}. The length must be a power of two, or
    // the partner index would run past the end. Applying it twice multiplies the input by its
    // length, which callers have to make up for elsewhere.
    const std::size_t n = v.size();
    for (std::size_t h = 1; h < n; h *= 2)
        for (std::size_t s = 0; s < n; s += 2 * h)
            for (std::size_t t = 0; t < h; ++t) {
                const double x = v[s + t];
                const double y = v[s + t + h];
                v[s + t] = x + y;
                v[s + t + h] = x - y;
            }
}

// Replaces each XOR-structured block by its diagonal in the Walsh basis, so that a block costs
// order terms instead of order squared at evaluation. It trusts the checks of
// check_factorization_cosets: a block is rebuilt from its row 0 alone.
Result<WalshColorKernels> transform_walsh_kernels(std::uint32_t local_group_count,
                                                  std::span<const ColorContractionEntry> entries,
                                                  const ContractionFactorization& factorization) {
    const std::size_t order = std::size_t{1} << factorization.rank;
    const std::size_t coset_count = static_cast<std::size_t>(factorization.coset_count);
    const bool klein_four = factorization.kind == ContractionFactorizationKind::KleinFourWalsh;
    WalshColorKernels kernels;
    kernels.order = order;
    // The factor 1/order of the transform is split differently per kind. For order 4, both
    // amplitudes are scaled by 0.5, which gives 1/4 in their product, and the coefficients stay
    // unscaled. For larger orders the amplitudes are unscaled and the coefficients carry 1/order.
    // This value and the normalization below must be changed together.
    kernels.amplitude_scale = klein_four ? 0.5 : 1.0;
    CORVESTA_TRY(reserve_rows(kernels.cosets, coset_count, "Walsh cosets"));
    for (std::size_t c = 0; c < coset_count; ++c) {
        const auto first = factorization.coset_indices.begin() + static_cast<std::ptrdiff_t>(c * order);
        // Each coset keeps its local groups in stored order, because the place in this list is the
        // Walsh index.
        kernels.cosets.emplace_back(first, first + static_cast<std::ptrdiff_t>(order));
    }

    // The matrix elements sorted by their (unique) pair key and looked up by
    // binary search.
    std::vector<std::pair<std::uint64_t, double>> matrix;
    CORVESTA_TRY(reserve_rows(matrix, entries.size(), "Walsh matrix elements"));
    for (const ColorContractionEntry& e : entries)
        matrix.emplace_back(pair_key(e.left_group_id, e.right_group_id), walsh_matrix_element(e));
    std::sort(matrix.begin(), matrix.end());
    // Looks up an element of the symmetric matrix by its smaller and larger ID, the way entries
    // are stored. A pair without an entry is a zero of the matrix and not an error.
    const auto element = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint64_t key = pair_key(std::min(x, y), std::max(x, y));
        const auto found =
            std::lower_bound(matrix.begin(), matrix.end(), key,
                             [](const std::pair<std::uint64_t, double>& a, std::uint64_t k) { return a.first < k; });
        return found == matrix.end() || found->first != key ? 0.0 : found->second;
    };

    // Blocks without a non-zero element contribute no coefficient, so only
    // the coset pairs that hold one are transformed, in (a, b) order.
    const WalshBlockLayout layout =
        CORVESTA_TRY(walsh_block_layout(factorization.coset_indices, order, local_group_count));
    std::vector<std::uint64_t> pairs;
    CORVESTA_TRY(reserve_rows(pairs, entries.size(), "Walsh coset pairs"));
    // Collects the coset pairs that have something to contribute, smaller coset first, so that a
    // block and its mirror end up as the same key.
    for (const ColorContractionEntry& e : entries) {
        if (walsh_matrix_element(e) == 0.0) continue;
        const std::uint32_t a = layout.coset_of[e.left_group_id];
        const std::uint32_t b = layout.coset_of[e.right_group_id];
        pairs.push_back(pair_key(std::min(a, b), std::max(a, b)));
    }
    // Many entries fall into the same block; sorting brings equal keys together for the removal.
    // The sorted order also fixes the order of the coefficients, and with it the order in which
    // evaluation rounds its sums.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    const double normalization = klein_four ? 1.0 : 1.0 / static_cast<double>(order);
    std::vector<double> v;
    if (auto r = try_assign_zeroed(v, order); !r)
        return fail(codec_reserve_error("Walsh coset block", order, r.error()));
    for (const std::uint64_t pair : pairs) {
        const auto a = static_cast<std::uint32_t>(pair >> 32);
        const auto b = static_cast<std::uint32_t>(pair);  // the low half
        const std::vector<std::uint32_t>& ca = kernels.cosets[a];
        const std::vector<std::uint32_t>& cb = kernels.cosets[b];
        // Row 0 is enough, as the other rows were verified to be XOR shifts of it. The buffer is
        // overwritten in full, so nothing of the previous block remains. For one coset of order 4
        // with row {5, 1, 1, 1} the transform gives {8, 4, 4, 4}; with four amplitudes of 1 the
        // scaled hats are {2, 0, 0, 0} and the sum is 8 * 4 = 32, the sum of the 16 elements.
        for (std::size_t m = 0; m < order; ++m) v[m] = element(ca[0], cb[m]);
        walsh_hadamard_in_place(v);
        for (std::size_t k = 0; k < order; ++k) {
            double c = v[k] * normalization;
            // A pair of different cosets is visited once but stands for two mirrored blocks, so
            // its coefficient counts twice. Inside a single coset the block holds both halves
            // already.
            if (a != b) c = c + c;
            // A zero is skipped because it adds nothing. A NaN does not compare equal to zero, so
            // it goes on to the finite test and is refused there.
            if (c == 0.0) continue;
            if (!std::isfinite(c)) return fail(codec_error("runtime factorized color coefficient is not finite"));
            // Index k of the transform is tied to the local groups ca[k] and cb[k].
            // contract_walsh_tile stores the transformed amplitudes in the same slots, and the two
            // conventions must stay equal.
            kernels.coefficients.push_back({ComplexF64{c, 0.0}, ca[k], cb[k]});
        }
    }
    return kernels;
}

// Transforms the convolution kernel of each channel pair into Young blocks and folds the rows that
// remain into residual entries. It relies on the row order verified by
// check_symmetric_group_kernel_rows and reads the kernels by position, without looking at their
// group IDs.
Result<SymmetricGroupColorKernels> transform_symmetric_group_kernels(std::uint32_t local_group_count,
                                                                     std::span<const ColorContractionEntry> entries,
                                                                     const ContractionFactorization& factorization) {
    auto built = SymmetricGroupFftPlan::create(factorization.rank);
    if (!built)
        return fail(codec_error(
            fmt::format("could not construct the authenticated symmetric-group FFT plan: {}", built.error().message)));
    // The plan is shared because the finished kernels keep it for transforming amplitudes. Kernels
    // and amplitudes must go through the same plan, or their blocks would not line up.
    auto plan = std::make_shared<SymmetricGroupFftPlan>(std::move(*built));
    const std::size_t order = plan->order();
    const std::size_t channel_count = static_cast<std::size_t>(factorization.coset_count);

    std::vector<std::size_t> inverse;
    CORVESTA_TRY(reserve_rows(inverse, order, "symmetric-group inverse index map"));
    // Builds the index map once for all kernels. It serves both the symmetry test of the diagonal
    // kernels and the order in which the weights enter the transform.
    for (std::size_t p = 0; p < order; ++p) {
        auto index = lexicographic_permutation_unrank(*plan, p);
        if (!index)
            return fail(codec_error(
                fmt::format("could not invert a symmetric-group relative index: {}", index.error().message)));
        inverse.push_back(*index);
    }
    // One lane is enough, as the kernels are transformed one after another and reuse the same
    // input, output and scratch space.
    auto workspace = SymmetricGroupFftWorkspace::create(*plan, 1);
    if (!workspace)
        return fail(codec_error(fmt::format("could not allocate the authenticated symmetric-group FFT workspace: {}",
                                            workspace.error().message)));
    std::vector<ComplexF64> input;
    std::vector<ComplexF64> output;
    if (auto r = try_assign_zeroed(input, order); !r)
        return fail(codec_error(
            fmt::format("could not allocate the authenticated symmetric-group FFT workspace: {}", r.error())));
    if (auto r = try_assign_zeroed(output, order); !r)
        return fail(codec_error(
            fmt::format("could not allocate the authenticated symmetric-group FFT workspace: {}", r.error())));

    SymmetricGroupColorKernels kernels;
    DiagonalFactorLists factor_lists;
    bool any_factors = false;
    const auto& irreps = plan->top_level().irreps;
    std::size_t row = 0;
    // Walks the channel pairs in the order of the entry rows and moves on by one kernel each time,
    // also when a kernel is skipped as zero, because the step sits in the loop header. After the
    // last pair, row points at the first residual row.
    for (std::size_t a = 0; a < channel_count; ++a)
        for (std::size_t b = a; b < channel_count; ++b, row += order) {
            const ColorContractionEntry* kernel = entries.data() + row;
            if (a == b) {
                // Inside one channel the weight at p and the weight at inverse[p] must agree
                // exactly, as the kernel couples the channel with itself. Pairs of different
                // channels have no such rule and are not tested.
                for (std::size_t p = 0; p < order; ++p)
                    if (kernel[p].weight.re != kernel[inverse[p]].weight.re)
                        return fail(codec_error("symmetric-group diagonal kernel violates inverse Hermiticity"));
            }
            for (std::size_t p = 0; p < order; ++p) input[p] = ComplexF64{kernel[inverse[p]].weight.re, 0.0};
            if (auto t = plan->transform_kernel(input, output, *workspace); !t)
                return fail(codec_error(
                    fmt::format("could not transform an authenticated symmetric-group kernel: {}", t.error().message)));
            bool all_zero = true;
            for (const ComplexF64& value : output) {
                // The imaginary part must be exactly zero, since just the real part is kept below.
                // A NaN in it fails this comparison too, and an overflow shows up in the finite
                // test of the real part.
                if (value.im != 0.0 || !std::isfinite(value.re))
                    return fail(
                        codec_error("symmetric-group kernel transform did not produce finite real Young blocks"));
                if (value.re != 0.0) all_zero = false;
            }
            // A zero kernel gets no block, so the position in young_blocks does not tell the
            // channel pair. Each block therefore records its two channels.
            if (all_zero) continue;
            YoungColorBlock block;
            if (auto r = try_reserve(block.values, order); !r)
                return fail(codec_reserve_error("Young color block", order, r.error()));
            for (const ComplexF64& value : output) block.values.push_back(value.re);
            // An off-diagonal channel pair stands for its mirror as well. The factor is kept
            // beside the values and is applied once, in contract_blocks.
            block.symmetry_factor = a == b ? 1.0 : 2.0;
            block.left_channel = static_cast<std::uint32_t>(a);
            block.right_channel = static_cast<std::uint32_t>(b);
            std::vector<std::optional<IrrepLowRankFactor>> factors;
            if (a == b) {
                // Factors are tried for diagonal pairs only, as the factorisation needs a
                // symmetric block. A list in which no irrep has a factor is cleared, so that an
                // empty list means none.
                factors = factor_young_block(irreps, block.values);
                const bool has_factor =
                    std::any_of(factors.begin(), factors.end(), [](const auto& f) { return f.has_value(); });
                if (!has_factor) factors.clear();
            }
            any_factors = any_factors || !factors.empty();
            kernels.young_blocks.push_back(std::move(block));
            // One list is added for each block that is kept, empty or not, so both vectors share
            // their indices.
            factor_lists.push_back(std::move(factors));
        }

    CORVESTA_TRY(reserve_rows(kernels.residual_entries, entries.size() - row, "symmetric-group residual entries"));
    for (; row < entries.size(); ++row) {
        const ColorContractionEntry& e = entries[row];
        // Weight and symmetry factor are multiplied here once, and the evaluation uses the folded
        // value as it is. Multiplying by a symmetry factor again there would count these pairs
        // twice.
        const ComplexF64 folded{e.weight.re * e.symmetry_factor, e.weight.im * e.symmetry_factor};
        if (folded.re == 0.0 && folded.im == 0.0) continue;
        kernels.residual_entries.push_back({folded, e.left_group_id, e.right_group_id});
    }
    // The pointer stays null if no block has a factor, and reduce_symmetric_group_tile chooses its
    // branch by that.
    if (any_factors) kernels.diagonal_factors = std::make_shared<const DiagonalFactorLists>(std::move(factor_lists));
    kernels.order = order;
    kernels.channel_count = channel_count;
    kernels.local_group_count = local_group_count;
    kernels.degree = factorization.rank;
    kernels.plan = std::move(plan);
    return kernels;
}

// Pivoted Cholesky of one symmetrised irrep block; none when the block is not
// positive semidefinite within tolerance or the rank would not pay off.
std::optional<IrrepLowRankFactor> factor_irrep_block(std::span<const double> values, std::size_t d, std::size_t o) {
    // Works on a private copy of the block, which starts at offset o and is stored by rows. The
    // original values stay unchanged for the dense evaluation.
    std::vector<double> s(d * d);
    for (std::size_t i = 0; i < d; ++i) {
        s[i * d + i] = values[o + i * d + i];
        for (std::size_t j = i + 1; j < d; ++j) {
            // Each half is scaled before the addition, so two large elements cannot overflow in
            // their sum.
            const double sym = values[o + i * d + j] * 0.5 + values[o + j * d + i] * 0.5;
            s[i * d + j] = sym;
            s[j * d + i] = sym;
        }
    }
    for (const double value : s)
        if (!std::isfinite(value)) return std::nullopt;
    double m = s[0];
    for (std::size_t i = 1; i < d; ++i) m = std::max(m, s[i * d + i]);
    if (!std::isfinite(m) || m < 0.0) return std::nullopt;
    // The tolerance grows with the dimension and the largest diagonal element: for d = 4 and m = 1
    // it is 2^-44. For a zero block it is 0, the loop below stops at once, and the result is a
    // factor of rank 0.
    const double tolerance = (static_cast<double>(d) * 0x1p-46) * m;
    if (!std::isfinite(tolerance)) return std::nullopt;

    std::vector<double> residual(d);
    for (std::size_t i = 0; i < d; ++i) {
        // Holds the part of the diagonal that the columns found so far do not explain. A small
        // negative value counts as rounding and is set to zero, a larger one shows that the block
        // is not positive semidefinite.
        residual[i] = s[i * d + i];
        if (residual[i] < -tolerance) return std::nullopt;
        if (residual[i] < 0.0) residual[i] = 0.0;
    }
    std::vector<bool> pivoted(d, false);
    std::vector<double> vectors;
    std::size_t rank = 0;
    for (;;) {
        // The value d means that no pivot has been found yet. The strict comparison below keeps
        // the lowest index among equal residuals, so the same block gives the same factor each
        // time.
        std::size_t pivot = d;
        for (std::size_t i = 0; i < d; ++i) {
            if (pivoted[i]) continue;
            if (residual[i] < -tolerance) return std::nullopt;
            if (pivot == d || residual[i] > residual[pivot]) pivot = i;
        }
        // Ends when all rows are used or the largest remaining diagonal element is within the
        // tolerance. Written as a negated comparison, it would also stop on a NaN, and the square
        // root below gets a positive number.
        if (pivot == d || !(residual[pivot] > tolerance)) break;
        const double root = std::sqrt(residual[pivot]);
        if (!std::isfinite(root)) return std::nullopt;
        std::vector<double> w(d, 0.0);
        w[pivot] = root;
        for (std::size_t i = 0; i < d; ++i) {
            if (pivoted[i] || i == pivot) continue;
            // Starts from the symmetrised element and takes away what the earlier columns
            // contribute. Rows that were pivots before keep the zero of the fresh vector, as their
            // part of the matrix is already reproduced.
            double acc = s[pivot * d + i];
            for (std::size_t r = 0; r < rank; ++r) acc = std::fma(-vectors[r * d + i], vectors[r * d + pivot], acc);
            w[i] = acc / root;
            if (!std::isfinite(w[i])) return std::nullopt;
        }
        pivoted[pivot] = true;
        // Set to an exact zero instead of being computed, which would leave a rounding error for a
        // row that is finished.
        residual[pivot] = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            if (pivoted[i]) continue;
            const double z = std::fma(-w[i], w[i], residual[i]);
            if (!std::isfinite(z) || z < -tolerance) return std::nullopt;
            residual[i] = std::max(z, 0.0);
        }
        // Columns are appended one after another, so element i of column r is at r * d + i.
        // check_low_rank_factor reads the same layout.
        vectors.insert(vectors.end(), w.begin(), w.end());
        ++rank;
        // Gives up once the rank exceeds 0.45 * (d + 1). For d = 3 rank 1 passes, as 20 <= 36, and
        // rank 2 fails, as 40 > 36. For d = 1 rank 1 already fails, so a non-zero 1 by 1 block
        // gets no factor.
        if (20 * rank > 9 * (d + 1)) return std::nullopt;
    }
    // The finished factor is multiplied out and compared with the symmetrised block. The loop has
    // looked at the diagonal residuals alone, so this is where off-diagonal errors are caught.
    if (!check_low_rank_factor(s, d, rank, vectors, tolerance)) return std::nullopt;
    return IrrepLowRankFactor{std::move(vectors), rank};
}

}  // namespace

// ---- Codec reader ----------------------------------------------------------

// Every fault of the cursor is worded as the codec's own.
ContractionCodecReader::ContractionCodecReader(std::span<const std::uint8_t> bytes) noexcept
    : cursor_(bytes, "color-contraction payload", codec_error) {}

Result<std::uint32_t> ContractionCodecReader::read_u32(std::string_view field) {
    return cursor_.read<std::uint32_t>(field);
}

// Reads count consecutive values and names the same field in each error. A count of zero returns
// an empty vector and leaves the cursor where it is.
Result<std::vector<std::uint32_t>> ContractionCodecReader::read_u32_array(std::uint64_t count, std::string_view field) {
    std::vector<std::uint32_t> values;
    if (count == 0) return values;
    // Never reserve beyond what the input can hold: a short input fails at
    // the first missing element, exactly as element-wise reading would.
    const std::uint64_t available = cursor_.remaining() / 4;
    CORVESTA_TRY(reserve_rows(values, std::min(count, available), field));
    // The loop runs to the declared count and not to the reserved size, so a missing element
    // becomes a cursor error instead of a shorter vector.
    for (std::uint64_t i = 0; i < count; ++i) values.push_back(CORVESTA_TRY(read_u32(field)));
    return values;
}

// ---- Decoding ----------------------------------------------------------------

Result<RuntimeColorContraction> decode_color_contraction_payload(std::span<const std::uint8_t> bytes) {
    // Reservations made through reserve_rows already come back as errors that name their buffer.
    // The handler is for containers that grow by themselves, and it keeps the function free of
    // allocation exceptions towards its callers.
    try {
        return decode_payload(bytes);
    } catch (const std::bad_alloc& e) {
        // Growth of the duplicate-check sets and similar bookkeeping.
        return fail(CorvestaError(
            CorvestaErrorKind::Internal,
            fmt::format("{}color-contraction decode allocation failed: {}", kColorContractionCodecPrefix, e.what())));
    }
}

Result<TransformedColorKernels> transform_contraction_kernels(std::uint32_t local_group_count,
                                                              std::span<const ColorContractionEntry> entries,
                                                              const ContractionFactorization& factorization) {
    try {
        // Both Walsh kinds share one transform and differ there in their scaling. The entries and
        // the factorisation must have been checked before, because the transforms index with their
        // values directly. A bad_alloc raised here is turned into an error here, so the handler of
        // the decoder does not see it.
        if (factorization.kind == ContractionFactorizationKind::SymmetricGroupFourier)
            return TransformedColorKernels(
                CORVESTA_TRY(transform_symmetric_group_kernels(local_group_count, entries, factorization)));
        return TransformedColorKernels(
            CORVESTA_TRY(transform_walsh_kernels(local_group_count, entries, factorization)));
    } catch (const std::bad_alloc& e) {
        // Growth of the coefficient, block and factor lists.
        return fail(CorvestaError(
            CorvestaErrorKind::Internal,
            fmt::format("{}transformed color kernel allocation failed: {}", kColorContractionCodecPrefix, e.what())));
    }
}

// Returns one slot per irrep in the order of the plan, empty where a block could not be factored,
// so the slots can be matched to the irreps by index. The reservation may throw, and the handler
// in transform_contraction_kernels catches that.
std::vector<std::optional<IrrepLowRankFactor>> factor_young_block(std::span<const YoungIrrep> irreps,
                                                                  std::span<const double> values) {
    std::vector<std::optional<IrrepLowRankFactor>> factors;
    factors.reserve(irreps.size());
    for (const YoungIrrep& irrep : irreps)
        factors.push_back(factor_irrep_block(values, irrep.dimension, irrep.block_offset));
    return factors;
}

// Multiplies the factor out and compares each element with the block. For d = 2 and rank 1 the
// factor {2, 1} reproduces {4, 2, 2, 1}. Rank 0 needs an empty factor and passes if the block is
// zero within the tolerance. A non-finite tolerance or difference gives false, so a NaN cannot
// pass by failing a comparison.
bool check_low_rank_factor(std::span<const double> block, std::size_t d, std::size_t rank,
                           std::span<const double> factor_values, double tolerance) {
    if (factor_values.size() != d * rank || !std::isfinite(tolerance)) return false;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            double c = 0.0;
            for (std::size_t r = 0; r < rank; ++r) c = std::fma(factor_values[r * d + j], factor_values[r * d + i], c);
            const double difference = std::fabs(block[i * d + j] - c);
            if (!std::isfinite(difference) || difference > tolerance) return false;
        }
    return true;
}

// ---- Logical entries ---------------------------------------------------------

Result<ColorContractionEntryIter> ColorContractionEntryIter::create(const RuntimeColorContraction& contraction) {
    // Decoding empties the entry list for this storage, so an iterator would find nothing and look
    // like a zero matrix. An error is clearer than an empty sequence.
    if (contraction.storage == ColorStorage::ConvolutionKernels)
        return fail_invalid_argument(
            "convolution-kernel storage is not a dense logical color matrix; use its runtime reducer");
    return ColorContractionEntryIter(contraction);
}

// ---- Symmetric-group workspaces ------------------------------------------

Result<std::size_t> SymmetricGroupLaneWorkspace::create(const SymmetricGroupColorKernels& kernels,
                                                        std::size_t requested) {
    // Returns how many lanes to use and allocates nothing. The memory per lane is estimated from
    // the kernel shape, divided into the tile budget and limited by the requested number.
    if (requested == 0) return fail_invalid_argument("symmetric-group requested lane capacity must be positive");
    const std::uint64_t max_dimension = kernels.plan ? kernels.plan->max_block_dimension() : 1;
    std::uint64_t transformed = 0;
    if (product_overflows(kernels.order, kernels.channel_count, transformed))
        return fail(codec_error("symmetric-group transformed lane size overflows usize"));
    std::uint64_t block = 0;
    std::uint64_t values = 0;
    // Sums the transformed values, the local groups, one more group order and the square of the
    // largest block dimension. With order 6, 2 channels, 12 local groups and dimension 2 this is
    // 12 + 12 + 6 + 4 = 34 values, which the step below turns into 34 * 16 + 8 = 552 bytes.
    if (product_overflows(max_dimension, max_dimension, block) ||
        add_overflows(transformed, kernels.local_group_count, values) || add_overflows(values, kernels.order, values) ||
        add_overflows(values, block, values))
        return fail(codec_error("symmetric-group lane workspace size overflows usize"));
    std::uint64_t bytes = 0;
    if (product_overflows(values, 16, bytes) || add_overflows(bytes, 8, bytes))
        return fail(codec_error("symmetric-group lane workspace bytes overflow usize"));
    // The division cannot meet a zero, because bytes is at least 8. If a single lane exceeds the
    // budget this gives 0, and the maximum below raises it to 1, so a large kernel still runs, one
    // lane at a time.
    const std::uint64_t fitting =
        bytes <= kSymmetricGroupTileMemoryBudget ? kSymmetricGroupTileMemoryBudget / bytes : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(fitting, 1), requested));
}

// Allocates all buffers a tile needs for the given number of lanes, so that the reduction itself
// can reuse them. Both sizes are checked for overflow before the first allocation, and a failure
// returns an error instead of a half-filled workspace.
Result<SymmetricGroupColorWorkspace> SymmetricGroupColorWorkspace::create(const SymmetricGroupColorKernels& kernels,
                                                                          std::size_t lane_capacity) {
    if (lane_capacity == 0)
        return fail_invalid_argument("symmetric-group color workspace lane capacity must be positive");
    std::uint64_t gathered_values = 0;
    if (product_overflows(kernels.local_group_count, lane_capacity, gathered_values))
        return fail(codec_error("symmetric-group gathered workspace size overflows usize"));
    std::uint64_t transformed_values = 0;
    // The product is built in place: the second call multiplies order times channels by the lanes.
    // It runs only if the first did not overflow.
    if (product_overflows(kernels.order, kernels.channel_count, transformed_values) ||
        product_overflows(transformed_values, lane_capacity, transformed_values))
        return fail(codec_error("symmetric-group transformed workspace size overflows usize"));
    if (!kernels.plan) return fail_internal("symmetric-group color kernels carry no Fourier plan");
    SymmetricGroupColorWorkspace workspace;
    if (auto r = try_assign_zeroed(workspace.gathered_, gathered_values); !r)
        return fail_internal(fmt::format("symmetric-group gathered workspace allocation failed: {}", r.error()));
    if (auto r = try_assign_zeroed(workspace.transformed_, transformed_values); !r)
        return fail_internal(fmt::format("symmetric-group transformed workspace allocation failed: {}", r.error()));
    if (auto r = try_assign_zeroed(workspace.reduced_, lane_capacity); !r)
        return fail_internal(fmt::format("symmetric-group reduced workspace allocation failed: {}", r.error()));
    workspace.fft_workspace_ = CORVESTA_TRY(SymmetricGroupFftWorkspace::create(*kernels.plan, lane_capacity));
    // The shape of the kernels is stored with the buffers, as a workspace holds no reference to
    // the kernels it was made for.
    workspace.order_ = kernels.order;
    workspace.channel_count_ = kernels.channel_count;
    workspace.local_group_count_ = kernels.local_group_count;
    workspace.lane_capacity_ = lane_capacity;
    workspace.degree_ = kernels.degree;
    return workspace;
}

// Gives a view of the first lanes of the result without copying, so it shows whatever the
// workspace holds at that time and ends with its lifetime. reduce_symmetric_group_tile also calls
// it just for the range test.
Result<std::span<const double>> SymmetricGroupColorWorkspace::reduced_lane_view(std::size_t lanes) const {
    if (lanes == 0 || lanes > lane_capacity_)
        return fail_invalid_argument("symmetric-group reduced lane view is outside its workspace");
    return std::span<const double>(reduced_.data(), lanes);
}

// ---- Young-block contraction -------------------------------------------------

void apply_dense_color_block(const ComplexF64* channel_values, std::size_t channel_length, const double* block_values,
                             std::size_t block_square, std::size_t d, std::size_t o, double x, std::size_t lanes,
                             double* reduced) {
    (void)channel_length;
    (void)block_square;
    // One lane takes the same sums as every lane of a larger tile, so a
    // point's value does not depend on the points evaluated beside it.
    // Every lane's sums in the order the coefficients fix, a lane block at a
    // time in the variant of the host (young_row_kernels.hpp).
    active_young_row_kernels().dense_block(reinterpret_cast<const double*>(channel_values + o * lanes),
                                           block_values + o, d, x, lanes, reduced);
}

namespace {

void contract_off_diagonal_block(const ComplexF64* xa, const ComplexF64* xb, const double* block_values, std::size_t d,
                                 std::size_t o, double x, std::size_t lanes, double* reduced) {
    // Adds x * M[i][j] times the real part of conj(a[i, k]) * b[j, k], summed over k, for each
    // lane. The lanes of one coefficient lie side by side, so the innermost loop runs over
    // neighbouring values. The results are added to what reduced already holds.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const double w = x * block_values[o + i * d + j];
            for (std::size_t k = 0; k < d; ++k) {
                const ComplexF64* a = xa + (o + i * d + k) * lanes;
                const ComplexF64* b = xb + (o + j * d + k) * lanes;
                for (std::size_t l = 0; l < lanes; ++l)
                    reduced[l] = std::fma(w, std::fma(a[l].re, b[l].re, a[l].im * b[l].im), reduced[l]);
            }
        }
}

// Adds the contribution of all Young blocks to the reduced lanes. The transformed amplitudes must
// be complete for all channels, since a block may couple two of them, and channel_stride is the
// number of values per channel, lanes included.
void contract_blocks(const SymmetricGroupColorKernels& kernels, SymmetricGroupColorWorkspace& workspace,
                     std::size_t lanes, std::size_t channel_stride) {
    if (lanes == 0) return;
    const auto& irreps = kernels.plan->top_level().irreps;
    // Part of the weight of an irrep, which is its dimension divided by the group order: dimension
    // 2 in a group of order 6 has weight 1/3, and a block that couples two channels doubles it to
    // 2/3.
    const double inverse_order = 1.0 / static_cast<double>(kernels.order);
    const ComplexF64* transformed = workspace.transformed().data();
    double* reduced = workspace.reduced().data();
    for (std::size_t bi = 0; bi < kernels.young_blocks.size(); ++bi) {
        const YoungColorBlock& block = kernels.young_blocks[bi];
        const ComplexF64* xa = transformed + block.left_channel * channel_stride;
        const ComplexF64* xb = transformed + block.right_channel * channel_stride;
        for (std::size_t j = 0; j < irreps.size(); ++j) {
            const std::size_t d = irreps[j].dimension;
            const std::size_t o = irreps[j].block_offset;
            const double x = (static_cast<double>(d) * inverse_order) * block.symmetry_factor;
            // Blocks between different channels need two amplitude arrays and use the plain loops.
            // A diagonal block has one array and goes to the dense kernel, which takes it once.
            if (block.left_channel != block.right_channel) {
                contract_off_diagonal_block(xa, xb, block.values.data(), d, o, x, lanes, reduced);
                continue;
            }
            apply_dense_color_block(xa, channel_stride, block.values.data(), d * d, d, o, x, lanes, reduced);
        }
    }
}

}  // namespace

void contract_young_blocks(const SymmetricGroupColorKernels& kernels, SymmetricGroupColorWorkspace& workspace,
                           std::size_t lanes, std::size_t channel_stride) {
    // The sums are added to workspace.reduced(), which the caller has to clear beforehand.
    contract_blocks(kernels, workspace, lanes, channel_stride);
}

void contract_young_blocks_factorized(const SymmetricGroupColorKernels& kernels,
                                      SymmetricGroupColorWorkspace& workspace, std::size_t lanes,
                                      std::size_t channel_stride, const DiagonalFactorLists& diagonal_factors) {
    // The low-rank factors would give a one-lane tile other sums than the
    // same point inside a larger tile: every tile takes the dense blocks.
    (void)diagonal_factors;
    // Gives the same result as contract_young_blocks, so the branch a caller takes does not change
    // a value.
    contract_blocks(kernels, workspace, lanes, channel_stride);
}

// Reduces the amplitudes that the caller has placed in the gathered buffer, ordered by local group
// and then by lane, to one number per lane. Residual pairs are summed in the original basis and
// the channels in the Fourier basis. The result replaces the previous content of the reduced
// buffer, so a caller with several components must add it up before the next call.
Status reduce_symmetric_group_tile(const SymmetricGroupColorKernels& kernels, SymmetricGroupColorWorkspace& workspace,
                                   std::size_t lanes) {
    if (!workspace.matches(kernels)) return fail(symmetric_group_workspace_mismatch_error());
    CORVESTA_TRY(workspace.reduced_lane_view(lanes));
    double* reduced = workspace.reduced().data();
    // Both parts below only add, so without this the result of the previous tile would be
    // included.
    std::fill(reduced, reduced + lanes, 0.0);
    const ComplexF64* gathered = workspace.gathered().data();
    // These weights already contain the symmetry factor. The gathered values are used here before
    // any transform, and they may belong to channel groups as well as to the remaining ones.
    for (const ResidualColorEntry& entry : kernels.residual_entries) {
        const ComplexF64* a = gathered + static_cast<std::size_t>(entry.left_local_group) * lanes;
        const ComplexF64* b = gathered + static_cast<std::size_t>(entry.right_local_group) * lanes;
        for (std::size_t l = 0; l < lanes; ++l)
            reduced[l] = std::fma(entry.weight.re, std::fma(a[l].re, b[l].re, a[l].im * b[l].im), reduced[l]);
    }
    const std::size_t stride = kernels.order * lanes;
    for (std::size_t c = 0; c < kernels.channel_count; ++c) {
        // The amplitudes of channel c are the run of order groups that starts at c * order, which
        // holds because the decoder accepts canonical channel indices only. With order 6 and 4
        // lanes the stride is 24, and channel 1 covers the values 24 to 47. Groups after the last
        // channel are not transformed.
        CORVESTA_TRY(kernels.plan->transform(lanes, workspace.gathered().subspan(c * stride, stride),
                                             workspace.transformed().subspan(c * stride, stride),
                                             workspace.fft_workspace()));
    }
    if (kernels.diagonal_factors)
        contract_young_blocks_factorized(kernels, workspace, lanes, stride, *kernels.diagonal_factors);
    else contract_young_blocks(kernels, workspace, lanes, stride);
    return {};
}

// ---- Tiles over amplitude planes -------------------------------------------

Result<ColorContractionTileWorkspace> ColorContractionTileWorkspace::create(const RuntimeColorContraction& contraction,
                                                                            std::size_t lane_capacity) {
    // Prepares the buffers for whichever route the contraction takes. Storage without transformed
    // kernels needs none, and then the workspace holds just its shape and capacity for the later
    // comparison.
    if (lane_capacity == 0) return fail_invalid_argument("color-contraction tile lane capacity must be positive");
    ColorContractionTileWorkspace workspace;
    workspace.storage_ = contraction.storage;
    workspace.local_group_count_ = contraction.local_group_count;
    workspace.lane_capacity_ = lane_capacity;
    if (const SymmetricGroupColorKernels* kernels = contraction.symmetric_group_kernels()) {
        workspace.symmetric_group_ = CORVESTA_TRY(SymmetricGroupColorWorkspace::create(*kernels, lane_capacity));
    } else if (const WalshColorKernels* walsh = contraction.walsh_kernels()) {
        std::uint64_t hat_values = 0;
        std::uint64_t coset_values = 0;
        // The hat buffers have a slot for each local group, while the coset buffers hold one coset
        // at a time, so they are sized by the order alone.
        if (product_overflows(contraction.local_group_count, lane_capacity, hat_values) ||
            product_overflows(walsh->order, lane_capacity, coset_values))
            return fail_invalid_argument("Walsh color workspace size overflows usize");
        for (auto [buffer, count] :
             {std::pair{&workspace.walsh_hat_re_, hat_values}, std::pair{&workspace.walsh_hat_im_, hat_values},
              std::pair{&workspace.walsh_coset_re_, coset_values},
              std::pair{&workspace.walsh_coset_im_, coset_values}}) {
            if (auto r = try_assign_zeroed(*buffer, count); !r)
                return fail_internal(fmt::format("Walsh color workspace allocation failed: {}", r.error()));
        }
    }
    return workspace;
}

namespace {

void contract_dense_tile(const RuntimeColorContraction& c, const ColorAmplitudePlanes& planes, std::size_t lanes,
                         double* values) {
    // Expanded entries name concrete groups and are summed once. In repeated storage the same
    // entries are applied again for each component, with other amplitude rows.
    const std::size_t components = c.storage == ColorStorage::Expanded ? 1 : c.component_count;
    for (std::size_t component = 0; component < components; ++component)
        for (const ColorContractionEntry& e : c.entries) {
            std::uint32_t left_destination;
            std::uint32_t right_destination;
            if (c.storage == ColorStorage::Expanded) {
                left_destination = c.group_destination_ids[e.left_group_id];
                right_destination = c.group_destination_ids[e.right_group_id];
            } else {
                // The position local group * components + component is the layout that
                // check_repeated_group_identities established. Exchanging the two parts would read
                // amplitudes of another group.
                left_destination = c.ordered_destination_ids[e.left_group_id * components + component];
                right_destination = c.ordered_destination_ids[e.right_group_id * components + component];
            }
            const double w_re = e.weight.re * e.symmetry_factor;
            const double w_im = e.weight.im * e.symmetry_factor;
            // A destination is a row of the planes and the pitch is the distance between rows,
            // which may be larger than the number of lanes in use.
            const double* xr = planes.re.data() + left_destination * planes.pitch;
            const double* xi = planes.im.data() + left_destination * planes.pitch;
            const double* yr = planes.re.data() + right_destination * planes.pitch;
            const double* yi = planes.im.data() + right_destination * planes.pitch;
            for (std::size_t l = 0; l < lanes; ++l) {
                // P = conj(A_left) * A_right; the term is W.re * P.re + W.im * P.im.
                const double p_re = std::fma(xr[l], yr[l], xi[l] * yi[l]);
                const double p_im = std::fma(xr[l], yi[l], -(xi[l] * yr[l]));
                values[l] = std::fma(w_re, p_re, std::fma(w_im, p_im, values[l]));
            }
        }
}

// For each component, transforms the amplitudes of all cosets and then sums the products of the
// transformed values with the kernel coefficients. The results are added to values, which the
// caller has cleared.
void contract_walsh_tile(const RuntimeColorContraction& c, const WalshColorKernels& kernels,
                         const ColorAmplitudePlanes& planes, std::size_t lanes, double* hat_re, double* hat_im,
                         double* coset_re, double* coset_im, double* values) {
    const std::size_t n = kernels.order;
    const std::size_t components = c.component_count;
    for (std::size_t component = 0; component < components; ++component) {
        for (const std::vector<std::uint32_t>& coset : kernels.cosets) {
            for (std::size_t m = 0; m < n; ++m) {
                const std::uint32_t destination = c.ordered_destination_ids[coset[m] * components + component];
                // The amplitudes are copied because the butterflies work in place and the planes
                // are read-only input. The copy also drops the pitch: rows in the coset buffer are
                // exactly lanes apart.
                std::memcpy(coset_re + m * lanes, planes.re.data() + destination * planes.pitch,
                            lanes * sizeof(double));
                std::memcpy(coset_im + m * lanes, planes.im.data() + destination * planes.pitch,
                            lanes * sizeof(double));
            }
            // The same butterflies as in walsh_hadamard_in_place, applied to whole rows of lanes
            // and separately to the real and imaginary parts. The coefficients were made with that
            // function, so both must keep the same index order.
            for (std::size_t h = 1; h < n; h *= 2)
                for (std::size_t s = 0; s < n; s += 2 * h)
                    for (std::size_t t = 0; t < h; ++t) {
                        double* ar = coset_re + (s + t) * lanes;
                        double* br = coset_re + (s + t + h) * lanes;
                        double* ai = coset_im + (s + t) * lanes;
                        double* bi = coset_im + (s + t + h) * lanes;
                        for (std::size_t l = 0; l < lanes; ++l) {
                            const double xr = ar[l], yr = br[l], xi = ai[l], yi = bi[l];
                            ar[l] = xr + yr;
                            br[l] = xr - yr;
                            ai[l] = xi + yi;
                            bi[l] = xi - yi;
                        }
                    }
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t l = 0; l < lanes; ++l) {
                    // Writes index k back to the slot of local group coset[k], where the
                    // coefficients expect it. The cosets cover all local groups, so the hat
                    // buffers are fully rewritten for each component and need no clearing.
                    hat_re[coset[k] * lanes + l] = coset_re[k * lanes + l] * kernels.amplitude_scale;
                    hat_im[coset[k] * lanes + l] = coset_im[k * lanes + l] * kernels.amplitude_scale;
                }
        }
        // Has to wait until all cosets are transformed, as a coefficient can join two different
        // ones. Blocks between different cosets were doubled when the coefficients were made, so
        // there is no symmetry factor here.
        for (const WalshColorCoefficient& coefficient : kernels.coefficients) {
            const double* ar = hat_re + coefficient.left_local_group * lanes;
            const double* ai = hat_im + coefficient.left_local_group * lanes;
            const double* br = hat_re + coefficient.right_local_group * lanes;
            const double* bi = hat_im + coefficient.right_local_group * lanes;
            for (std::size_t l = 0; l < lanes; ++l)
                values[l] = std::fma(coefficient.value.re, std::fma(ar[l], br[l], ai[l] * bi[l]), values[l]);
        }
    }
}

}  // namespace

// Contracts one tile and writes a number per lane to the front of values; elements after the first
// lanes are left as they are. All arguments are checked before the output is touched, but if a
// transform fails later, the output may already hold the sum of some components.
Status contract_color_tile(const RuntimeColorContraction& contraction, const ColorAmplitudePlanes& planes,
                           std::size_t lanes, ColorContractionTileWorkspace& workspace, std::span<double> values) {
    if (lanes == 0 || lanes > workspace.lane_capacity_)
        return fail_invalid_argument(
            fmt::format("color-contraction tile lane count {} is outside its workspace capacity {}", lanes,
                        workspace.lane_capacity_));
    // The buffers are sized by storage and local group count, so a workspace made for another
    // contraction could be too small. For symmetric-group kernels the inner workspace is compared
    // as well, which also ensures that it exists before it is dereferenced below.
    if (workspace.storage_ != contraction.storage || workspace.local_group_count_ != contraction.local_group_count ||
        (contraction.symmetric_group_kernels() &&
         !(workspace.symmetric_group_ && workspace.symmetric_group_->matches(*contraction.symmetric_group_kernels()))))
        return fail_integrity("color-contraction tile workspace does not match its contraction");
    if (values.size() < lanes)
        return fail_invalid_argument(
            fmt::format("color-contraction tile output holds {} values for {} lanes", values.size(), lanes));
    std::uint64_t plane_extent = 0;
    // The last row needs room for its lanes and not for a full pitch: 3 destinations with pitch 8
    // and 5 lanes need 2 * 8 + 5 = 21 values. A pitch below the lane count would make rows
    // overlap. The subtraction relies on the destination count being positive, which decoding
    // ensures.
    if (planes.pitch < lanes || product_overflows(contraction.destination_count - 1u, planes.pitch, plane_extent) ||
        add_overflows(plane_extent, lanes, plane_extent) || plane_extent > planes.re.size() ||
        plane_extent > planes.im.size())
        return fail_invalid_argument(
            fmt::format("color-contraction tile amplitude planes do not cover {} destinations of {} lanes",
                        contraction.destination_count, lanes));

    double* out = values.data();
    std::fill(out, out + lanes, 0.0);
    if (const SymmetricGroupColorKernels* kernels = contraction.symmetric_group_kernels()) {
        SymmetricGroupColorWorkspace& sg = *workspace.symmetric_group_;
        const std::size_t components = contraction.component_count;
        for (std::size_t component = 0; component < components; ++component) {
            ComplexF64* gathered = sg.gathered().data();
            // Brings the separate real and imaginary planes together into complex values ordered
            // by local group and lane, the layout the reduction expects. The buffer is filled anew
            // for each component.
            for (std::size_t g = 0; g < kernels->local_group_count; ++g) {
                const std::uint32_t destination = contraction.ordered_destination_ids[g * components + component];
                const double* re = planes.re.data() + destination * planes.pitch;
                const double* im = planes.im.data() + destination * planes.pitch;
                for (std::size_t l = 0; l < lanes; ++l) gathered[g * lanes + l] = ComplexF64{re[l], im[l]};
            }
            CORVESTA_TRY(reduce_symmetric_group_tile(*kernels, sg, lanes));
            const std::span<const double> reduced = CORVESTA_TRY(sg.reduced_lane_view(lanes));
            // Each reduction starts from zero, so the components are added up here.
            for (std::size_t l = 0; l < lanes; ++l) out[l] += reduced[l];
        }
        return {};
    }
    if (const WalshColorKernels* walsh = contraction.walsh_kernels()) {
        contract_walsh_tile(contraction, *walsh, planes, lanes, workspace.walsh_hat_re_.data(),
                            workspace.walsh_hat_im_.data(), workspace.walsh_coset_re_.data(),
                            workspace.walsh_coset_im_.data(), out);
        return {};
    }
    // Reached when the contraction has no transformed kernels, which leaves the direct sum over
    // its entries.
    contract_dense_tile(contraction, planes, lanes, out);
    return {};
}

// ---- Error texts of the lanes' colour work ---------------------------------

CorvestaError plane_native_contraction_scratch_overflow_error() {
    return CorvestaError::invalid_argument("plane-native color-contraction scratch shape overflows usize");
}
CorvestaError fft_payload_without_contraction_metadata_error() {
    // An integrity error, because compiled parts that belong together do not fit. Shapes and
    // offsets that a request makes too large are reported as invalid arguments instead.
    return CorvestaError::integrity("compiled symmetric-group FFT payload has no amplitude contraction metadata");
}
CorvestaError recurrence_active_group_bound_overflow_error() {
    // An artifact error like those of the codec, as is the replay count below: the overflowing
    // count is blamed on the loaded data and not on an argument.
    return CorvestaError::artifact("recurrence color-contraction active group bound overflows");
}
CorvestaError recurrence_replay_destination_count_overflow_error() {
    return CorvestaError::artifact("recurrence replay color-contraction destination count overflows");
}
CorvestaError symmetric_group_workspace_mismatch_error() {
    // Returned before any buffer is touched when a workspace was made for kernels of another
    // shape.
    return CorvestaError::integrity("symmetric-group color workspace does not match its contraction plan");
}
CorvestaError contracted_projection_shape_overflow_error() {
    return CorvestaError::invalid_argument("on-the-fly contracted projection shape exceeds usize");
}
CorvestaError contracted_left_amplitude_offset_overflow_error() {
    return CorvestaError::invalid_argument("on-the-fly contracted left amplitude offset exceeds usize");
}
CorvestaError contracted_right_amplitude_offset_overflow_error() {
    return CorvestaError::invalid_argument("on-the-fly contracted right amplitude offset exceeds usize");
}
CorvestaError symmetric_group_amplitude_offset_overflow_error() {
    return CorvestaError::invalid_argument("on-the-fly symmetric-group amplitude offset exceeds usize");
}
CorvestaError contracted_tile_shape_overflow_error() {
    return CorvestaError::invalid_argument("on-the-fly contracted tile shape exceeds usize");
}
CorvestaError contracted_tile_offset_overflow_error() {
    return CorvestaError::invalid_argument("on-the-fly contracted tile offset exceeds usize");
}
CorvestaError contracted_tile_range_overflow_error() {
    return CorvestaError::invalid_argument("on-the-fly contracted tile range exceeds usize");
}
CorvestaError contracted_resolved_shape_overflow_error() {
    return CorvestaError::invalid_argument("on-the-fly contracted resolved shape exceeds usize");
}

CorvestaError contracted_execution_report_overflow_error(ContractedExecutionReportCounter counter) {
    // The counter's numeric value is the index into this table, so the names must follow the order
    // of the enumerators: value 2 reports contribution_calls. There is no range test, and a
    // counter added to the enumeration needs its name here at the same position.
    static constexpr std::string_view kNames[] = {"source_calls",      "source_rows",        "contribution_calls",
                                                  "contribution_rows", "finalization_calls", "finalization_rows",
                                                  "closure_calls",     "closure_rows"};
    return CorvestaError::invalid_argument(fmt::format("on-the-fly contracted execution report {} exceeds u32",
                                                       kNames[static_cast<std::size_t>(counter)]));
}

}  // namespace corvesta
