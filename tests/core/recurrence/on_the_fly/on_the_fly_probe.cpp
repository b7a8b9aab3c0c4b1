// Command-line probe behind tests/python/test_on_the_fly_seed_and_selectors.py:
// builds a seed of the fixture from a role string and prints what the Python
// side checks independently (payload bytes and digests against hashlib, axis
// orders against itertools).
//
//   on_the_fly_probe seed ROLES [GATHER]
//   on_the_fly_probe axes ROLES [basis] [folded] [reference=L,L,...]
//   on_the_fly_probe queries ROLES [GATHER]
//   on_the_fly_probe decode FILE
//
// ROLES is a fixture role string ("FAGG"); GATHER a comma-separated public
// slot per source slot; FILE a seed payload written elsewhere (the Python
// generator's own encoder), decoded, re-encoded, inspected and bound to its
// public axes here.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/recurrence/on_the_fly/public_query.hpp"
#include "core/recurrence/on_the_fly/seed_identity.hpp"
#include "tests/core/recurrence/on_the_fly/seed_fixture.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::on_the_fly;

// Each field between commas goes through std::stoul, so "3,1,2" gives {3, 1, 2} and an empty text
// gives an empty list. A trailing comma adds nothing, because start then equals text.size() and
// the loop ends, but an empty field in the middle, as in "1,,2", or one that does not begin with a
// number makes std::stoul throw.
std::vector<std::uint32_t> parse_list(std::string_view text) {
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t comma = text.find(',', start);
        // For the last field comma is npos, and comma - start is still a count far past the end,
        // which substr cuts to the rest of the text. That is why the npos check can wait until
        // after the push.
        out.push_back(static_cast<std::uint32_t>(std::stoul(std::string(text.substr(start, comma - start)))));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Elements are joined without quoting, so numbers can go in directly, while strings must already
// be JSON text, such as the result of json_string or of another json_list call. An empty range
// prints as [].
std::string json_list(const auto& values) { return fmt::format("[{}]", fmt::join(values, ",")); }

// Runs validate, encode and inspect in that order and stops at the first failure, reporting its
// error in place of the result. The inspection reads the bytes just encoded rather than the seed
// in memory, so the printed identity describes the payload printed beside it.
int seed_command(const test_fixture::SeedSpec& spec) {
    const auto seed = validate_on_the_fly_process_seed(test_fixture::seed_parts(spec));
    if (!seed) return test_probe::report_error(seed.error());
    const auto payload = encode_on_the_fly_process_seed(*seed);
    if (!payload) return test_probe::report_error(payload.error());
    const auto identity = inspect_on_the_fly_process_seed(*payload);
    if (!identity) return test_probe::report_error(identity.error());
    std::vector<std::string> classes;
    for (const PairingClass& c : seed->pairing_classes)
        classes.push_back(test_probe::json_string(to_hex(c.class_digest)));
    // Doubled braces are fmt's escape for literal JSON braces. The hex strings need the quotes
    // written in the format, while the identity passes through json_string and so stands without
    // them.
    std::cout << fmt::format(
                     R"({{"ok": true, "payload": "{}", "semantic_digest": "{}", "class_digests": {}, "identity": {}}})",
                     to_hex(*payload), to_hex(seed->semantic_digest), json_list(classes),
                     test_probe::json_string(*identity))
              << "\n";
    return 0;
}

// The payload printed is the re-encoding of the decoded seed, while the identity is taken from the
// bytes as read. A caller can therefore compare the payload with its own file to see whether
// decoding and encoding give back the same bytes.
int decode_command(const std::string& path) {
    const std::vector<std::uint8_t> bytes = test_probe::read_file(path);
    const auto seed = decode_on_the_fly_process_seed(bytes);
    if (!seed) return test_probe::report_error(seed.error());
    const auto payload = encode_on_the_fly_process_seed(*seed);
    if (!payload) return test_probe::report_error(payload.error());
    const auto identity = inspect_on_the_fly_process_seed(bytes);
    if (!identity) return test_probe::report_error(identity.error());
    // The public axes the load binds with the default selector policy: the
    // census an artifact must declare and the order of its LC owners.
    const auto bound = bind_lc_public_color(*seed, {});
    if (!bound) return test_probe::report_error(bound.error());
    std::vector<std::string> flows;
    // Position in the printed flows is the color ordinal, so this loop must run upwards from 0
    // without skipping; one ordinal that fails to unrank ends the command with its error.
    for (std::uint64_t o = 0; o < bound->unfolded_color_count; ++o) {
        const auto flow = unrank_lc_color_ordinal(*bound, o);
        if (!flow) return test_probe::report_error(flow.error());
        flows.push_back(json_list(flow->word));
    }
    std::cout << fmt::format(R"({{"ok": true, "payload": "{}", "semantic_digest": "{}", "identity": {}, )"
                             R"("helicity_count": {}, "color_count": {}, "flows": [{}]}})",
                             to_hex(*payload), to_hex(seed->semantic_digest), test_probe::json_string(*identity),
                             bound->public_helicity_count, bound->unfolded_color_count, fmt::join(flows, ","))
              << "\n";
    return 0;
}

// Prints each axis together with its way back: ordinals or indices recovered from IDs and words.
// Nothing is compared here, so a wrong round trip still prints "ok": true, and the caller has to
// check that the recovered numbers match their positions.
int axes_command(const test_fixture::SeedSpec& spec, const SelectorBindingRequest& request) {
    const CompactProcessSeed seed = test_fixture::make_seed(spec);
    const auto bound = bind_lc_public_color(seed, request);
    if (!bound) return test_probe::report_error(bound.error());
    const LcSelectorDomain& d = *bound;
    std::vector<std::string> slots;
    for (const PublicSlotEntry& e : d.slots)
        slots.push_back(fmt::format(R"({{"label": {}, "role": {}, "helicities": {}}})", e.label,
                                    static_cast<int>(e.color_role), json_list(e.helicities)));
    std::vector<std::string> helicities, helicity_ids;
    std::vector<std::uint64_t> helicity_round_trip;
    // Each ordinal goes to helicity values, then to an ID string, then back through
    // helicity_id_ordinal. The lists grow in step, so entry o of each belongs to ordinal o.
    for (std::uint64_t o = 0; o < d.public_helicity_count; ++o) {
        const auto values = public_helicity_ordinal(d, o);
        if (!values) return test_probe::report_error(values.error());
        helicities.push_back(json_list(*values));
        const std::string id = format_helicity_id(*values);
        helicity_ids.push_back(test_probe::json_string(id));
        const auto back = helicity_id_ordinal(d, id);
        if (!back) return test_probe::report_error(back.error());
        helicity_round_trip.push_back(*back);
    }
    std::vector<std::string> flows, public_words, color_ids;
    std::vector<std::uint64_t> flow_ranks, color_round_trip;
    for (std::uint64_t o = 0; o < d.unfolded_color_count; ++o) {
        const auto flow = unrank_lc_color_ordinal(d, o);
        if (!flow) return test_probe::report_error(flow.error());
        flows.push_back(json_list(flow->word));
        // An empty word is not passed to rank_lc_color_flow; its rank is taken as 0. The zero is
        // wrapped in a Result so that both branches have one type and the check below serves both.
        const auto rank = flow->word.empty() ? Result<std::uint64_t>(0) : rank_lc_color_flow(d, flow->word);
        if (!rank) return test_probe::report_error(rank.error());
        flow_ranks.push_back(*rank);
    }
    // This pass counts public indices, not ordinals: unfold_public_color_index turns k into an
    // ordinal before unranking. As a result public_words follows the public order while flows
    // above follows the ordinal order, and the ID round trip is held against k.
    for (std::uint64_t k = 0; k < d.unfolded_color_count; ++k) {
        const auto unfolded = unfold_public_color_index(d, k);
        if (!unfolded) return test_probe::report_error(unfolded.error());
        const auto flow = unrank_lc_color_ordinal(d, *unfolded);
        if (!flow) return test_probe::report_error(flow.error());
        public_words.push_back(json_list(flow->word));
        const std::string id = format_lc_color_id(flow->word);
        color_ids.push_back(test_probe::json_string(id));
        const auto back = lc_color_id_public_index(d, id);
        if (!back) return test_probe::report_error(back.error());
        color_round_trip.push_back(*back);
    }
    std::cout << fmt::format(R"({{"ok": true, "kind": {}, "slots": [{}], "helicity_count": {}, "helicities": [{}], )"
                             R"("helicity_ids": [{}], "helicity_id_ordinals": {}, "color_count": {}, "flows": [{}], )"
                             R"("flow_ranks": {}, "public_words": [{}], "color_ids": [{}], "color_id_indices": {}}})",
                             static_cast<int>(d.kind), fmt::join(slots, ","), d.public_helicity_count,
                             fmt::join(helicities, ","), fmt::join(helicity_ids, ","), json_list(helicity_round_trip),
                             d.unfolded_color_count, fmt::join(flows, ","), json_list(flow_ranks),
                             fmt::join(public_words, ","), fmt::join(color_ids, ","), json_list(color_round_trip))
              << "\n";
    return 0;
}

// Decodes a query for every pair of public helicity and color under the default selector request.
// Color runs fastest, so pair (h, c) lands at h * color_count + c; with 3 colors, (1, 2) is entry
// 5.
int queries_command(const test_fixture::SeedSpec& spec) {
    const CompactProcessSeed seed = test_fixture::make_seed(spec);
    const auto bound = bind_lc_public_color(seed, {});
    if (!bound) return test_probe::report_error(bound.error());
    std::vector<std::string> queries;
    for (std::uint64_t h = 0; h < bound->public_helicity_count; ++h) {
        for (std::uint64_t c = 0; c < bound->unfolded_color_count; ++c) {
            const auto q = decode_lc_query(*bound, seed, h, c);
            if (!q) return test_probe::report_error(q.error());
            const CanonicalLcFlow flow = *unrank_lc_color_ordinal(*bound, c);
            std::vector<std::string> states, components;
            for (const SelectedSourceState& s : q->source_helicity_states)
                states.push_back(fmt::format("[{},{},{}]", s.source_slot, s.state_index, s.public_helicity));
            for (const LcColorComponent& comp : q->selector.components)
                components.push_back(
                    fmt::format("[{},{}]", static_cast<int>(comp.kind()), json_list(comp.source_word())));
            queries.push_back(fmt::format(
                R"({{"helicity": {}, "color": {}, "helicities": {}, "word": {}, "permutation": {}, "states": [{}], )"
                R"("components": [{}], "closure_anchor": {}, "selector_digest": "{}", "digest": "{}"}})",
                h, c, json_list(*public_helicity_ordinal(*bound, h)), json_list(flow.word),
                json_list(q->external_permutation), fmt::join(states, ","), fmt::join(components, ","),
                q->selector.closure_anchor, to_hex(q->selector.digest), to_hex(q->digest)));
        }
    }
    // Roles are printed as the numeric values of their enum, in source-anchor order, so that order
    // has to survive for the caller to match them to source slots.
    std::vector<std::string> roles;
    for (const SourceAnchor& a : seed.source_anchors) roles.push_back(fmt::to_string(static_cast<int>(a.color_role)));
    std::cout << fmt::format(R"({{"ok": true, "seed_digest": "{}", "roles": [{}], "queries": [{}]}})",
                             to_hex(seed.semantic_digest), fmt::join(roles, ","), fmt::join(queries, ","))
              << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view kUsage =
        "on_the_fly_probe seed|queries ROLES [GATHER] | axes ROLES [basis] [folded] [reference=L,...] | decode FILE";
    // Every command needs a second argument, so this one check covers the reads of argv[2] below.
    if (argc < 3) return test_probe::usage(kUsage);
    const std::string_view command = argv[1];
    // Handled before the spec is filled, since here argv[2] is a file path and not a role string.
    if (command == "decode") return decode_command(argv[2]);
    test_fixture::SeedSpec spec;
    spec.roles = argv[2];
    // This branch must return before the GATHER parsing further down: its arguments from argv[3]
    // on are options, and a word such as "basis" would make parse_list throw.
    if (command == "axes") {
        SelectorBindingRequest request;
        // Options may come in any order, and a repeated reference= replaces the earlier one. The
        // prefix "reference=" is ten characters long, hence substr(10): "reference=2,1" yields {2,
        // 1}.
        for (int i = 3; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "basis") request.adjoint_basis = true;
            else if (arg == "folded") request.trace_reflections_folded = true;
            else if (arg.starts_with("reference=")) request.reference_color_word = parse_list(arg.substr(10));
            else return test_probe::usage(kUsage);
        }
        return axes_command(spec, request);
    }
    // Without a third argument the spec keeps the gather it was constructed with.
    if (argc > 3) spec.gather = parse_list(argv[3]);
    if (command == "seed") return seed_command(spec);
    if (command == "queries") return queries_command(spec);
    return test_probe::usage(kUsage);
}
