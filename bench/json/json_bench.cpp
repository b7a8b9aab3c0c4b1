// Read throughput of the JSON engine on a large generated manifest: the
// generic parse, the declarative record reader, the parsed-value road and the
// canonical writer. Prints MB/s (10^6 bytes per second) of the document.
//
//   json_bench [MEGABYTES] [--write PATH]   (default 50 MB)
// --write also saves the document, e.g. to compare with another parser.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/json/record.hpp"

namespace json = corvesta::json;

namespace bench {

enum class Variant : std::uint8_t { Source, Unpropagated, Propagated };
// These spellings must match kVariants in make_document, or the record readers meet a name they do
// not know and the bench aborts.
inline const json::EnumNames<Variant>& json_enum(json::Tag<Variant>) {
    static const json::EnumNames<Variant> e(
        "Variant",
        {{"source", Variant::Source}, {"unpropagated", Variant::Unpropagated}, {"propagated", Variant::Propagated}});
    return e;
}

struct Propagator {
    std::string kind;
    // The generated text always carries this key, holding either "MT" or null, and null is what
    // the optional is there to take.
    std::optional<std::string> mass_parameter;
    std::array<double, 2> coupling{};
};
inline const json::Record<Propagator>& json_record(json::Tag<Propagator>) {
    static const json::Record<Propagator> r("Propagator",
                                            {
                                                json::required("kind", &Propagator::kind),
                                                json::required("mass_parameter", &Propagator::mass_parameter),
                                                json::required("coupling", &Propagator::coupling),
                                            });
    return r;
}

// The members mix signed and unsigned integers, an enum, a list, a double, a flag, a string and a
// nested record, so one slot exercises many of the field readers.
struct Slot {
    std::uint64_t id = 0;
    std::uint64_t current_id = 0;
    Variant variant = Variant::Source;
    std::uint64_t component_start = 0;
    std::uint64_t component_stop = 0;
    std::int32_t pdg = 0;
    std::vector<std::uint32_t> external_legs;
    double weight = 0.0;
    bool is_source = false;
    std::string label;
    Propagator propagator;
};
// The keys here and those written by make_document must be changed together. They are listed in
// the order the text has them.
inline const json::Record<Slot>& json_record(json::Tag<Slot>) {
    static const json::Record<Slot> r("Slot", {
                                                  json::required("id", &Slot::id),
                                                  json::required("current_id", &Slot::current_id),
                                                  json::required("variant", &Slot::variant),
                                                  json::required("component_start", &Slot::component_start),
                                                  json::required("component_stop", &Slot::component_stop),
                                                  json::required("pdg", &Slot::pdg),
                                                  json::required("external_legs", &Slot::external_legs),
                                                  json::required("weight", &Slot::weight),
                                                  json::required("is_source", &Slot::is_source),
                                                  json::required("label", &Slot::label),
                                                  json::required("propagator", &Slot::propagator),
                                              });
    return r;
}

struct Storage {
    std::uint64_t component_count = 0;
    std::vector<Slot> slots;
};
inline const json::Record<Storage>& json_record(json::Tag<Storage>) {
    static const json::Record<Storage> r("Storage", {
                                                        json::required("component_count", &Storage::component_count),
                                                        json::required("slots", &Storage::slots),
                                                    });
    return r;
}

// The text is put together by hand, independent of the record tables above. The size is tested
// before each slot, so the document passes the target by at most about one slot and the closing
// brackets. A target of 0 gives an empty slot list.
std::string make_document(std::size_t target_bytes) {
    std::string doc = "{\n  \"component_count\": 0,\n  \"slots\": [\n";
    // A nonzero start is needed, since these shifts and exclusive ors would keep a zero state at
    // zero. Being constant, it makes the document the same on each run for a given size.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static const char* kVariants[] = {"source", "unpropagated", "propagated"};
    for (std::uint64_t id = 0; doc.size() < target_bytes; ++id) {
        if (id != 0) doc += ",\n";
        const std::uint64_t r = next();
        // The keys are not in alphabetical order, so the sorted parse has an order to establish
        // that the document-order parse can leave alone. The pdg value runs from -25 to 24.
        doc += "    {\"id\": " + std::to_string(id) + ", \"current_id\": " + std::to_string(id / 3) +
               ", \"variant\": \"" + kVariants[r % 3] + "\", \"component_start\": " + std::to_string(id * 4) +
               ", \"component_stop\": " + std::to_string(id * 4 + 4) +
               ", \"pdg\": " + std::to_string(static_cast<int>(r % 50) - 25) + ", \"external_legs\": [";
        // A slot gets one to five legs, each between 1 and 12, taken from r shifted by 8 more bits
        // each time. With r % 5 = 2 there are three legs, from r, r >> 8 and r >> 16.
        for (int k = 0; k < static_cast<int>(r % 5) + 1; ++k) {
            if (k) doc += ", ";
            doc += std::to_string((r >> (8 * k)) % 12 + 1);
        }
        // The weight uses a draw of its own, apart from the bits of r spent on the other members.
        // Dividing by 4096, a power of two, keeps the value exact in binary with up to twelve
        // decimal places: a draw of 4096 gives -99, and the range is -100 to about 144.14.
        std::string w;
        json::write_f64(static_cast<double>(next() % 1000000) / 4096.0 - 100.0, w);
        // Single bits of r choose the flag, the label's ending, the kind and the mass. The doubled
        // backslash puts a six-character escape into the text, so labels with bit 128 set make the
        // parser decode it rather than copy plain characters.
        doc += "], \"weight\": " + w + ", \"is_source\": " + ((r & 64) ? "true" : "false") + ", \"label\": \"current-" +
               std::to_string(id) + (r & 128 ? "-\\u00e9" : "") + "\", \"propagator\": {\"kind\": \"" +
               ((r & 256) ? "vector-feynman" : "fermion") +
               "\", \"mass_parameter\": " + ((r & 512) ? "\"MT\"" : "null") + ", \"coupling\": [1.0, -0.5]}}";
    }
    doc += "\n  ]\n}\n";
    return doc;
}

}  // namespace bench

int main(int argc, char** argv) {
    std::size_t megabytes = 50;
    const char* write_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--write" && i + 1 < argc) write_path = argv[++i];
        else megabytes = static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10));
    }
    const std::string doc = bench::make_document(megabytes * 1000000);
    // Saving happens before the first timing, so file output does not enter any figure.
    if (write_path != nullptr) std::ofstream(write_path, std::ios::binary) << doc;
    // This text size is the numerator of each rate below, even for the roads that start from a
    // parsed value, so the lines can be compared directly.
    const double mb = static_cast<double>(doc.size()) / 1e6;
    std::printf("document: %.1f MB\n", mb);

    // The sizes summed here feed the exit status, which keeps the timed work from being discarded
    // as unused.
    std::size_t sink = 0;
    const double t_value = bench::best_seconds(
        [&] {
            auto v = json::parse_value_detailed(doc);
            if (!v) std::abort();
            sink += v->as_object()->size();
        },
        3);
    std::printf("parse_value (sorted objects)        %8.1f MB/s\n", mb / t_value);

    // No object in the generated text repeats a key, so keeping duplicates leaves the same members
    // as the sorted parse and only the handling differs.
    const double t_doc = bench::best_seconds(
        [&] {
            auto v = json::parse_value_detailed(
                doc, json::ParseOptions{json::ObjectOrder::Document, json::DuplicateKeys::Keep});
            if (!v) std::abort();
            sink += v->as_object()->size();
        },
        3);
    std::printf("parse_value (document order)        %8.1f MB/s\n", mb / t_doc);

    const double t_record = bench::best_seconds(
        [&] {
            auto r = json::read_json<bench::Storage>(doc);
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
                std::abort();
            }
            sink += r->slots.size();
        },
        3);
    std::printf("read_json<record> (text road)       %8.1f MB/s\n", mb / t_record);

    // Parsing once outside the timed bodies leaves its cost out of the two figures that follow.
    // The same text has already parsed in the timings above, or the program would have aborted, so
    // the value is used without a check.
    auto parsed = json::parse_value_detailed(doc);
    // To compare with the text road, add the time of the sorted parse: 500 MB/s for each of the
    // two steps makes 250 MB/s from text to records.
    const double t_from_value = bench::best_seconds(
        [&] {
            auto r = json::read_value_as<bench::Storage>(*parsed);
            if (!r) std::abort();
            sink += r->slots.size();
        },
        3);
    std::printf("read_value_as<record> (parsed value)%8.1f MB/s of text\n", mb / t_from_value);

    const double t_canon = bench::best_seconds([&] { sink += json::canonical_json(*parsed).size(); }, 3);
    std::printf("canonical_json (ASCII)              %8.1f MB/s of text\n", mb / t_canon);
    return sink == 0 ? 1 : 0;
}
