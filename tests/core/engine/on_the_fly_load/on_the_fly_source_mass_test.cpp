// The prepared mass slot of a source state, derived from the generator's QED
// catalogue (electron, positron, photon) with its parameter "aEW" renamed to
// a canonical mass: named "particle.11.mass", the electron and positron
// states find it by name, named after the muon they have none; each refusal
// of the derivation is reached from that catalogue with one thing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/on_the_fly_load/on_the_fly_sources.hpp"
#include "tests/core/recurrence/template_json/model_fixtures.hpp"

namespace corvesta::on_the_fly_load {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kPositron = 0, kElectron = 1;  // current-state ids
constexpr std::uint32_t kMassSlot = 0;  // "aEW"'s prepared slot

// Returns the stored column itself, so writing through the reference edits the catalogue, and
// assigning a vector replaces the column but not the table's row_count. T has to be the type the
// column holds, otherwise std::get throws std::bad_variant_access.
template <class T>
std::vector<T>& column(recurrence::RecurrenceTemplateInput& in, std::string_view table, std::string_view name) {
    for (recurrence::RecurrenceTable& t : in.tables)
        if (t.name == table)
            for (recurrence::RecurrenceColumn& c : t.columns)
                if (c.name == name) return std::get<std::vector<T>>(c.values);
    throw std::runtime_error("no such column");
}

// The string catalogue with `extra` added in canonical order; the parameter
// names follow their strings, every other table's string ids are left stale
// (the derivation reads none of them).
void add_string(recurrence::RecurrenceTemplateInput& in, const std::string& extra, std::uint32_t parameter) {
    // A string's id is its position in sorted order, so an insertion shifts the ids of the strings
    // sorted after it. The old strings are therefore copied out, and the parameter names resolved
    // to text, while the stored ids still fit; only then are the tables rebuilt.
    const auto old = recurrence::read_template_catalogs(in).value().strings;
    std::vector<std::string> strings(old.begin(), old.end());
    std::vector<std::string> names;
    for (std::uint32_t id : column<std::uint32_t>(in, "parameters", "name_string_id")) names.push_back(strings[id]);
    names[parameter] = extra;
    strings.push_back(extra);
    std::ranges::sort(strings);
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> start, count;
    for (const std::string& s : strings) {
        // The start is taken before the bytes are appended: "ab" then "cde" would give starts 0
        // and 2, counts 2 and 3, and five bytes.
        start.push_back(bytes.size());
        count.push_back(s.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    // row_count is kept apart from the column vectors and has to change with them: bytes in one
    // table, strings in the other.
    for (recurrence::RecurrenceTable& t : in.tables) {
        if (t.name == "string_bytes") t.row_count = bytes.size();
        if (t.name == "string_ranges") t.row_count = strings.size();
    }
    column<std::uint8_t>(in, "string_bytes", "value") = bytes;
    column<std::uint64_t>(in, "string_ranges", "start") = start;
    column<std::uint64_t>(in, "string_ranges", "count") = count;
    // Each name came from the old strings or is `extra`, so the search finds it and the new id
    // stays within range.
    auto& ids = column<std::uint32_t>(in, "parameters", "name_string_id");
    for (std::size_t p = 0; p < ids.size(); ++p)
        ids[p] = static_cast<std::uint32_t>(std::ranges::find(strings, names[p]) - strings.begin());
}

struct Catalogue {
    recurrence::RecurrenceTemplateCatalog templates;
    // Each row ties a catalogue parameter to its prepared slot, with the component last. The first
    // row keeps the text "aEW" after the rename, and the derivation still accepts it.
    std::vector<RecurrenceParameterProjection> projection = {{0, "aEW", 0, kMassSlot, 0}, {1, "ee", 1, 1, 0}};
    explicit Catalogue(const std::string& mass_name = "particle.11.mass") {
        templates.input = recurrence::test::TemplateStream(recurrence::test::fixture_text("qed.semantic_template.bin"))
                              .input()
                              .value();
        add_string(templates.input, mass_name, 0);
    }
    recurrence::RecurrenceTemplateInput& in() { return templates.input; }
    // The first source template over current state `current`.
    std::uint32_t source_of(std::uint32_t current) {
        // The result indexes the rows of "sources". A state that no source uses would give the row
        // count, one past the end.
        const auto& states = column<std::uint32_t>(in(), "sources", "state_template_id");
        return static_cast<std::uint32_t>(std::ranges::find(states, current) - states.begin());
    }
    // Derives afresh from the templates and projection as they stand, so edits have to come before
    // the call. An error is a refusal, an empty optional a state for which no mass was found, and
    // a number the prepared slot.
    Result<std::optional<std::uint32_t>> slot(std::uint32_t current) {
        return resolve_source_mass_slot(templates, source_of(current), current, projection);
    }
};

TEST(OnTheFlySourceMassTest, TheCanonicalMassIsFoundByTheStatesParticle) {
    Catalogue c, muon("particle.13.mass");
    // Electron and positron both look for the positive code 11. With only particle 13 named, the
    // derivation succeeds with an empty optional: finding no mass is not an error.
    for (const std::uint32_t current : {kElectron, kPositron}) {
        const auto slot = c.slot(current);
        ASSERT_TRUE(slot.has_value()) << slot.error().message;
        EXPECT_EQ(*slot, std::optional<std::uint32_t>(kMassSlot)) << current;
        const auto none = muon.slot(current);
        ASSERT_TRUE(none.has_value()) << none.error().message;
        EXPECT_FALSE(none->has_value()) << current;
    }
    // A parameter both templates declare is taken without a name.
    Catalogue declared;
    // Both tables have to declare the parameter; the first refusal below sets the source alone.
    // The expected slot is 1, that of parameter 1, although the name would still lead to slot 0,
    // so the declaration wins.
    column<std::uint32_t>(declared.in(), "sources", "mass_parameter_id")[declared.source_of(kElectron)] = 1;
    column<std::uint32_t>(declared.in(), "current_states", "mass_parameter_id")[kElectron] = 1;
    EXPECT_EQ(declared.slot(kElectron).value(), std::optional<std::uint32_t>(1));
}

TEST(OnTheFlySourceMassTest, EachRefusalOfTheDerivation) {
    struct Case {
        const char* name;
        void (*edit)(Catalogue&);
        CorvestaErrorKind kind;
        const char* message;
    };
    // The mass is parameter 0 with prepared slot 0. After the first row, the edits break one link
    // at a time on the way from name to slot: the name's uniqueness, the value type, the
    // catalogue's slot, that slot's single owner, and the projection row that has to repeat it.
    // Value type 1 is known but not real, whereas 2 is unknown and gives InvalidArgument.
    const std::vector<Case> cases = {
        {"source declares, current does not",
         [](Catalogue& c) {
             column<std::uint32_t>(c.in(), "sources", "mass_parameter_id")[c.source_of(kElectron)] = 1;
         },
         CorvestaErrorKind::Integrity,
         "on-the-fly recurrence: source and current state disagree on their mass parameter"},
        {"two parameters of the name",
         [](Catalogue& c) {
             auto& names = column<std::uint32_t>(c.in(), "parameters", "name_string_id");
             names[1] = names[0];
         },
         CorvestaErrorKind::Integrity,
         "on-the-fly recurrence: canonical source mass parameter particle.11.mass is ambiguous"},
        {"complex mass", [](Catalogue& c) { column<std::uint8_t>(c.in(), "parameters", "value_type")[0] = 1; },
         CorvestaErrorKind::Integrity, "on-the-fly recurrence: source mass parameter is not real"},
        {"unknown value type", [](Catalogue& c) { column<std::uint8_t>(c.in(), "parameters", "value_type")[0] = 2; },
         CorvestaErrorKind::InvalidArgument, "unsupported parameter value type 2"},
        {"no prepared slot",
         [](Catalogue& c) { column<std::uint32_t>(c.in(), "parameters", "prepared_parameter_id")[0] = kNone; },
         CorvestaErrorKind::InvalidArgument,
         "on-the-fly recurrence: source mass parameter has no prepared execution slot"},
        {"slot shared",
         [](Catalogue& c) { column<std::uint32_t>(c.in(), "parameters", "prepared_parameter_id")[1] = kMassSlot; },
         CorvestaErrorKind::Integrity,
         "on-the-fly recurrence: source mass prepared slot has conflicting catalog owners"},
        {"no projection", [](Catalogue& c) { c.projection.erase(c.projection.begin()); }, CorvestaErrorKind::Integrity,
         "on-the-fly recurrence: source mass parameter has 0 component-0 projections, expected one"},
        {"projected elsewhere", [](Catalogue& c) { c.projection[0].prepared_parameter_id = 1; },
         CorvestaErrorKind::Integrity,
         "on-the-fly recurrence: source mass projection disagrees with the prepared template catalog"},
        {"projected nowhere", [](Catalogue& c) { c.projection[0].prepared_parameter_id.reset(); },
         CorvestaErrorKind::InvalidArgument,
         "on-the-fly recurrence: source mass parameter has no prepared real projection"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new catalogue per row, parsed again from the fixture, keeps one edit from reaching the
        // next.
        Catalogue c;
        k.edit(c);
        const auto slot = c.slot(kElectron);
        ASSERT_FALSE(slot.has_value());
        EXPECT_EQ(slot.error().kind, k.kind);
        EXPECT_EQ(slot.error().message, k.message);
    }
}

TEST(OnTheFlySourceMassTest, SeedStatesMustStoreTheDerivedSlot) {
    Catalogue c;
    on_the_fly::SourceState electron;
    electron.source_template_id = c.source_of(kElectron);
    electron.current_state_template_id = kElectron;
    // The state is left without a prepared mass slot, while the derivation gives slot 0 for the
    // electron; the difference is refused, not filled in.
    std::vector<on_the_fly::SourceAnchor> anchors = {{0, 1, false, {}, true, {}, {electron}}};
    const Status missing = resolve_source_mass_parameters(anchors, c.templates, c.projection);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(
        missing.error().message,
        "on-the-fly recurrence: on-the-fly source prepared mass slot disagrees with the authenticated recurrence template");
    // Slot 0 is a stored value like any other, distinct from the unset state refused above.
    anchors[0].states[0].prepared_mass_parameter_slot = kMassSlot;
    EXPECT_TRUE(resolve_source_mass_parameters(anchors, c.templates, c.projection).has_value());
}

}  // namespace
}  // namespace corvesta::on_the_fly_load
