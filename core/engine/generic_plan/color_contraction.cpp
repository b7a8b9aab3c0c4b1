/*
 * Maps the JSON form of a colour contraction to its structs, as tables that nest. The contraction
 * holds entries between groups and may hold a repeated block; that block has entries of its own
 * and may hold a factorised block, whose kind member selects one of two Walsh forms. The tables
 * for those two forms are private to this code and reached through the tagged enum. The
 * deserialize functions at the end read a whole member, a list or an optional, not a single
 * record.
 */
#include "core/engine/generic_plan/color_contraction.hpp"

namespace corvesta::generic_plan {

using Entry = GenericColorContractionEntryManifest;
using RepeatedEntry = GenericRepeatedColorContractionEntryManifest;
using Factorized = GenericFactorizedColorContractionBlockManifest;
using RepeatedBlock = GenericRepeatedColorContractionBlockManifest;
using Contraction = GenericColorContractionManifest;

namespace {

// A Klein-four coset: exactly four local group indices, each a usize.
auto klein_four_coset_reader() {
    // Returns a reader as a value so that list_reader can apply it to each coset of the list. The
    // fixed length is part of the type here, so a coset of another size is a reading error and not
    // something later code has to test.
    return [](json::Deserializer& d) -> ReadResult<std::array<std::uint64_t, 4>> {
        static const std::string expected = "an array of length 4";
        std::array<std::uint64_t, 4> out{};
        // read_fixed knows the target only as an untyped pointer, so the callback casts it back to
        // exactly the array type passed as &out; the two must be changed together. For the coset
        // 4, 5, 6, 7 the callback stores 4 at i = 0 and 7 at i = 3.
        ReadStatus st = json::detail::read_fixed(d, out.size(), expected, &out,
                                                 [](json::Deserializer& dd, void* self, std::size_t i) -> ReadStatus {
                                                     auto v = usize_member()(dd);
                                                     if (!v) return json::read_fail(std::move(v).error());
                                                     (*static_cast<std::array<std::uint64_t, 4>*>(self))[i] = *v;
                                                     return {};
                                                 });
        // A bad element also ends up here, through the status its callback returned, so a partly
        // filled array is never handed out.
        if (!st) return json::read_fail(std::move(st).error());
        return out;
    };
}

// Only the shape is checked: an index that appears in two cosets, or lies beyond the block's
// groups, still reads.
const json::Record<KleinFourWalsh>& klein_four_record() {
    static const json::Record<KleinFourWalsh> r(
        "GenericFactorizedColorContractionBlockManifest::KleinFourWalsh",
        {json::required("cosets", &KleinFourWalsh::cosets, json::list_reader(klein_four_coset_reader()))},
        json::RecordOptions{.struct_variant = true});
    return r;
}

// Unlike the Klein-four form, cosets here are lists of any length, and rank is not compared with
// them. A coset of three indices under rank 2 therefore reads without error.
const json::Record<ElementaryAbelianWalsh>& elementary_abelian_record() {
    static const json::Record<ElementaryAbelianWalsh> r(
        "GenericFactorizedColorContractionBlockManifest::ElementaryAbelianWalsh",
        {
            json::required("rank", &ElementaryAbelianWalsh::rank, usize_member()),
            json::required("cosets", &ElementaryAbelianWalsh::cosets, json::list_reader(usize_list_member())),
        },
        json::RecordOptions{.struct_variant = true});
    return r;
}

}  // namespace

// An entry that omits symmetry_factor gets 1.0, not the zero a plain numeric default would give.
const json::Record<Entry>& json_record(json::Tag<Entry>) {
    static const json::Record<Entry> r("GenericColorContractionEntryManifest",
                                       {
                                           json::required("left_group_id", &Entry::left_group_id),
                                           json::required("right_group_id", &Entry::right_group_id),
                                           json::required("weight", &Entry::weight),
                                           json::defaulted("exact_weight", &Entry::exact_weight),
                                           json::defaulted("symmetry_factor", &Entry::symmetry_factor, 1.0),
                                       });
    return r;
}

// Differs from the entry above in naming its groups by index, read as usize, instead of by group
// id. The indices are not checked against the size of the block that contains them.
const json::Record<RepeatedEntry>& json_record(json::Tag<RepeatedEntry>) {
    static const json::Record<RepeatedEntry> r(
        "GenericRepeatedColorContractionEntryManifest",
        {
            json::required("left_group_index", &RepeatedEntry::left_group_index, usize_member()),
            json::required("right_group_index", &RepeatedEntry::right_group_index, usize_member()),
            json::required("weight", &RepeatedEntry::weight),
            json::defaulted("exact_weight", &RepeatedEntry::exact_weight),
            json::defaulted("symmetry_factor", &RepeatedEntry::symmetry_factor, 1.0),
        });
    return r;
}

// The text in kind decides which table reads the remaining members. Both texts are part of the
// artifact format, so renaming one makes existing artifacts that use it unreadable.
const json::TaggedEnum<Factorized>& json_tagged_enum(json::Tag<Factorized>) {
    static const json::TaggedEnum<Factorized> e(
        "GenericFactorizedColorContractionBlockManifest", "kind",
        {
            json::struct_variant<Factorized, KleinFourWalsh>("klein-four-walsh", klein_four_record()),
            json::struct_variant<Factorized, ElementaryAbelianWalsh>("elementary-abelian-walsh",
                                                                     elementary_abelian_record()),
        });
    return e;
}

// component_count and component_group_ids are read separately, so a count of 2 beside three id
// lists is not noticed here.
const json::Record<RepeatedBlock>& json_record(json::Tag<RepeatedBlock>) {
    static const json::Record<RepeatedBlock> r(
        "GenericRepeatedColorContractionBlockManifest",
        {
            json::required("component_count", &RepeatedBlock::component_count, usize_member()),
            json::required("component_group_ids", &RepeatedBlock::component_group_ids),
            json::required("entries", &RepeatedBlock::entries),
            json::defaulted("factorized_block", &RepeatedBlock::factorized_block),
        });
    return r;
}

// supported and reason are independent members as well: a contraction marked unsupported reads
// even when it gives no reason. Likewise, group_count is not compared with the ids used in
// entries.
const json::Record<Contraction>& json_record(json::Tag<Contraction>) {
    static const json::Record<Contraction> r(
        "GenericColorContractionManifest",
        {
            json::required("supported", &Contraction::supported),
            json::defaulted("reason", &Contraction::reason),
            json::required("group_count", &Contraction::group_count, usize_member()),
            json::defaulted("includes_color_factor", &Contraction::includes_color_factor),
            json::required("entries", &Contraction::entries),
            json::defaulted("repeated_block", &Contraction::repeated_block),
        });
    return r;
}

// The result type is the type of the field that holds the records, so one call consumes the
// complete entries array. The optional results below can likewise express that a block is absent.
ReadResult<std::vector<Entry>> Entry::deserialize(json::Deserializer& d) { return json::read<std::vector<Entry>>(d); }
ReadResult<std::vector<RepeatedEntry>> RepeatedEntry::deserialize(json::Deserializer& d) {
    return json::read<std::vector<RepeatedEntry>>(d);
}
ReadResult<std::optional<Factorized>> Factorized::deserialize(json::Deserializer& d) {
    return json::read<std::optional<Factorized>>(d);
}
ReadResult<std::optional<RepeatedBlock>> RepeatedBlock::deserialize(json::Deserializer& d) {
    return json::read<std::optional<RepeatedBlock>>(d);
}
ReadResult<std::optional<Contraction>> Contraction::deserialize(json::Deserializer& d) {
    return json::read<std::optional<Contraction>>(d);
}

}  // namespace corvesta::generic_plan
