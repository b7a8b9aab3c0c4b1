// Record reading: forms, presence rules, member types, enumerations and the
// positions of record faults, on the text road and on the value roads.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/json/test_records.hpp"

namespace json = corvesta::json;

namespace {

// "ok " and the compact JSON of what was read, or the error's full text.
template <class T>
std::string read(std::string_view doc) {
    // The text road: the record is read straight from the document, with no value tree in between,
    // which is why faults here can name a line and a column.
    auto r = json::read_json<T>(doc);
    if (!r) return r.error().to_string();
    // The record is written back in its declared member order with defaults filled in, so an
    // expected text shows both what was stored and what an absent member became.
    return "ok " + json::to_json(json::to_value(*r));
}

// The value roads: the document is first parsed into a value, then the record is read from that
// value. Content keeps the document's order and repeated keys, so the record reader itself meets a
// duplicate. Parsed uses the default options, under which a repeated key has already been reduced
// to its last value and the keys are sorted.
template <class T>
std::string read_on_road(std::string_view doc, json::Road road) {
    auto v = json::parse_value_detailed(
        doc, road == json::Road::Content ? json::ParseOptions{json::ObjectOrder::Document, json::DuplicateKeys::Keep}
                                         : json::ParseOptions{});
    // The prefix sets a fault of the parser apart from one of the record reader, so a row that
    // expects a reader's message cannot be satisfied by a document that failed to parse.
    if (!v) return "parse: " + v.error().to_string();
    auto r = json::read_value_as<T>(*v, road);
    if (!r) return r.error().to_string();
    return "ok " + json::to_json(json::to_value(*r));
}
// These two fix the road, which leaves a function of the document alone, the shape that
// RecordCase::run takes.
template <class T>
std::string read_parsed(std::string_view doc) {
    return read_on_road<T>(doc, json::Road::Parsed);
}
template <class T>
std::string read_content(std::string_view doc) {
    return read_on_road<T>(doc, json::Road::Content);
}

// For integer kinds that the C++ type does not settle: usize and isize have readers of their own,
// and their messages say "usize" where a plain 64-bit read says "u64". The reader is captured by
// copy, so the returned function may outlive the argument.
template <class Reader>
std::function<std::string(std::string_view)> with(Reader reader) {
    return [reader](std::string_view doc) {
        auto r = json::read_json_with(doc, reader);
        if (!r) return r.error().to_string();
        return "ok " + json::to_json(json::to_value(*r));
    };
}

// One row of a table. Because run is a std::function, rows for different record types, readers and
// roads can stand in one list; doc and expected are strings of their own because several rows put
// them together from pieces.
struct RecordCase {
    const char* label;
    std::function<std::string(std::string_view)> run;
    std::string doc;
    std::string expected;
};

// Uses a check that is not fatal, so a failing row does not hide the rows after it; the label is
// the trace that tells which row it was.
void run_cases(std::initializer_list<RecordCase> cases) {
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.run(c.doc), c.expected);
    }
}

// The tail of the unknown key message, in declaration order, not alphabetical. It holds no
// position, because the rows that read from a value expect the same list without one.
constexpr const char* kSlotKeys = "one of `current_id`, `component_start`, `component_stop`, `dimension`";

// Keys are checked as they are met, so an unknown or repeated key is reported at its closing
// quote, before missing members are looked for. A missing member can be known only at the closing
// brace, and then the first one in declaration order is named: with only `dimension` and
// `component_stop` given, the message names `current_id`. In the array form the place of an
// element decides its member, and a short array is reported as an invalid length.
TEST(JsonRecord, FormsPresenceAndPositions) {
    using jt::RuntimeParticle;
    using jt::SlotRef;
    // Columns count bytes from 1 and mostly point at the last byte consumed: in `[0, 0, 4]` the
    // closing bracket is byte 9, so the short array is at column 9. An object or array where
    // another type is wanted is refused before its opening bracket is consumed. So `{}` given for
    // a list is at column 0, and in `{"current_id": {}}`, where the inner brace is byte 16, the
    // fault is at column 15.
    run_cases({
        {"object form", read<SlotRef>,
         R"({"dimension": 4, "current_id": 1, "component_stop": 4, "component_start": 0})",
         R"(ok {"current_id":1,"component_start":0,"component_stop":4,"dimension":4})"},
        {"array form", read<SlotRef>, "[1, 0, 4, 4]",
         R"(ok {"current_id":1,"component_start":0,"component_stop":4,"dimension":4})"},
        {"missing member at the closing brace", read<SlotRef>,
         R"({"current_id": 0, "component_start": 0, "component_stop": 4})",
         "missing field `dimension` at line 1 column 60"},
        {"first missing member in declaration order", read<SlotRef>, R"({"dimension": 4, "component_stop": 4} )",
         "missing field `current_id` at line 1 column 37"},
        {"unknown key at its closing quote", read<SlotRef>, R"({"current_id": 0, "dimensions": 4})",
         std::string("unknown field `dimensions`, expected ") + kSlotKeys + " at line 1 column 30"},
        {"unknown key wins over a later malformed value", read<SlotRef>, R"({"current_idx" : @@@)",
         std::string("unknown field `current_idx`, expected ") + kSlotKeys + " at line 1 column 15"},
        {"unknown key even with every member present", read<SlotRef>,
         R"({"current_id":0,"component_start":0,"component_stop":4,"dimension":4,"x":1})",
         std::string("unknown field `x`, expected ") + kSlotKeys + " at line 1 column 72"},
        {"key matches after escapes are resolved", read<SlotRef>,
         R"({"current\u005fid": 1, "component_start": 0, "component_stop": 4, "dimension": 4})",
         R"(ok {"current_id":1,"component_start":0,"component_stop":4,"dimension":4})"},
        {"key in another letter case", read<SlotRef>, R"({"Current_id": 1})",
         std::string("unknown field `Current_id`, expected ") + kSlotKeys + " at line 1 column 13"},
        {"duplicate key with the same value", read<SlotRef>, R"({"current_id": 0, "current_id": 0})",
         "duplicate field `current_id` at line 1 column 30"},
        {"duplicate key on the third line", read<SlotRef>, "{\n  \"current_id\": 0,\n  \"current_id\": 1\n}",
         "duplicate field `current_id` at line 3 column 14"},
        {"too few elements at the closing bracket", read<SlotRef>, "[0, 0, 4]",
         "invalid length 3, expected struct GenericSlotRefManifest with 4 elements at line 1 column 9"},
        {"one element too many", read<SlotRef>, "[0, 0, 4, 4, 5]", "trailing characters at line 1 column 14"},
        {"comma before the closing bracket", read<SlotRef>, "[0, 0, 4, 4,]", "trailing comma at line 1 column 13"},
        {"neither object nor array", read<SlotRef>, "\"slot\"",
         "invalid type: string \"slot\", expected struct GenericSlotRefManifest at line 1 column 6"},
        {"number for a record", read<SlotRef>, "12",
         "invalid type: integer `12`, expected struct GenericSlotRefManifest at line 1 column 2"},
        {"value error inside a member", read<SlotRef>, R"({"current_id": -1})",
         "invalid value: integer `-1`, expected usize at line 1 column 17"},
        {"object for a member positions at its brace", read<SlotRef>, R"({"current_id": {}})",
         "invalid type: map, expected usize at line 1 column 15"},
        {"byte that starts no value", read<SlotRef>, "#", "expected value at line 1 column 1"},
        {"trailing characters after the record", read<SlotRef>, "[0,0,4,4] [",
         "trailing characters at line 1 column 11"},
        {"empty array of a three-member record", read<RuntimeParticle>, "[]",
         "invalid length 0, expected struct GenericRuntimeParticleManifest with 3 elements at line 1 column 2"},
        {"defaulted trailing elements", read<RuntimeParticle>, "[21]",
         R"(ok {"pdg":21,"mass":0.0,"mass_parameter":null})"},
        {"defaulted members absent", read<RuntimeParticle>, R"({"pdg": 21})",
         R"(ok {"pdg":21,"mass":0.0,"mass_parameter":null})"},
        {"null for a defaulted f64", read<RuntimeParticle>, R"({"pdg": 21, "mass": null})",
         "invalid type: null, expected f64 at line 1 column 24"},
        {"null for a defaulted optional", read<RuntimeParticle>, R"([21, 0.5, null])",
         R"(ok {"pdg":21,"mass":0.5,"mass_parameter":null})"},
        {"syntax error inside a record", read<RuntimeParticle>, "{\"pdg\": 21,",
         "EOF while parsing a value at line 1 column 11"},
        {"list of records", read<std::vector<RuntimeParticle>>, R"([{"pdg": 1}, [2, 3], {"pdg": 4, "mass": 1e3}])",
         R"(ok [{"pdg":1,"mass":0.0,"mass_parameter":null},{"pdg":2,"mass":3.0,"mass_parameter":null},{"pdg":4,"mass":1000.0,"mass_parameter":null}])"},
        {"list element of the wrong kind", read<std::vector<RuntimeParticle>>, "[true]",
         "invalid type: boolean `true`, expected struct GenericRuntimeParticleManifest at line 1 column 5"},
        {"list given as object", read<std::vector<RuntimeParticle>>, "{}",
         "invalid type: map, expected a sequence at line 1 column 0"},
        {"optional member without default: absent is none", read<jt::Digests>, R"({"key": "k"})",
         R"(ok {"key":"k","process_digest":null})"},
        {"optional member without default: array element required", read<jt::Digests>, R"(["k"])",
         "invalid length 1, expected struct RecurrenceRuntimeOptions with 2 elements at line 1 column 5"},
        {"optional member null then text is a duplicate", read<jt::Digests>,
         R"({"process_digest": null, "key": "k", "process_digest": "x"})",
         "duplicate field `process_digest` at line 1 column 53"},
        {"two-key record names its keys with or", read<jt::Target>, R"({"triple": "x", "arch": 1})",
         "unknown field `arch`, expected `triple` or `cpu_features` at line 1 column 22"},
        {"unknown keys ignored where the record allows it", read<jt::Lenient>,
         R"({"comment": [1, {"x": [null]}], "id": 2})", R"(ok {"id":2})"},
        {"ignored values are still parsed", read<jt::Lenient>, R"({"id": 2, "comment": [1,]})",
         "trailing comma at line 1 column 25"},
    });
}

// Records inside records. In the array form, the number in "invalid length" is the index of the
// element that was missing, which need not be the number given: `[3, "pyvorantel-process"]` has
// two elements, the third member takes its default, and the required `producer` at index 3 is what
// fails, so the message says 3. Keys of the free-form `extensions` map may repeat: the last value
// stays and the output is sorted, unlike the members of a record, where a repeated key is a fault.
TEST(JsonRecord, ArtifactManifestRecords) {
    using jt::Manifest;
    using jt::Producer;
    using jt::VersionSet;
    // Six of the seven members: `symbolica_serialization` is left out here, which the object form
    // allows. The array form has no such freedom in the middle or at the end, as the row with six
    // elements shows.
    const std::string versions =
        R"({"python_api":1,"toml":1,"compiled_model":1,"process_artifact":1,"runtime_physics":1,"c_abi":1})";
    const std::string target = R"({"triple":"portable-64le","cpu_features":[]})";
    // Built from the same pieces as the rows below, in the object form and without the two
    // optional hashes, which then have to come back as null.
    const std::string producer =
        R"({"distribution":"pyvorantel","version":"1.0.0","versions":)" + versions + R"(,"target":)" + target + "}";
    // What the six members above are written as: the absent one appears as null at its declared
    // place, between `runtime_physics` and `c_abi`.
    const std::string versions_out =
        R"({"python_api":1,"toml":1,"compiled_model":1,"process_artifact":1,"runtime_physics":1,"symbolica_serialization":null,"c_abi":1})";
    run_cases({
        {"producer from four elements", read<Producer>, "[\"p\", \"1\", " + versions + ", " + target + "]",
         R"(ok {"distribution":"p","version":"1","versions":)" + versions_out +
             R"(,"target":{"triple":"portable-64le","cpu_features":[]},"git_revision":null,"native_build_inputs_sha256":null})"},
        {"producer from three elements", read<Producer>, "[\"p\", \"1\", " + versions + "]",
         "invalid length 3, expected struct Producer with 6 elements at line 1 column 107"},
        {"producer as text", read<Manifest>, R"({"schema_version": 3, "kind": "pyvorantel-process", "producer": "x"})",
         "invalid type: string \"x\", expected struct Producer at line 1 column 67"},
        {"producer as empty array", read<Manifest>, R"({"producer": []})",
         "invalid length 0, expected struct Producer with 6 elements at line 1 column 15"},
        {"version set of six elements", read<VersionSet>, "[1, 2, 3, 4, 5, null]",
         "invalid length 6, expected struct VersionSet with 7 elements at line 1 column 21"},
        {"defaulted member in the middle of the array form", read<Manifest>, "[3, \"pyvorantel-process\"]",
         "invalid length 3, expected struct ArtifactManifest with 5 elements at line 1 column 25"},
        {"kind from a one-member object", read<jt::ArtifactKind>, R"({"pyvorantel-process-set": null})",
         R"(ok "pyvorantel-process-set")"},
        {"kind in another letter case", read<jt::ArtifactKind>, R"("Pyvorantel-process")",
         "unknown variant `Pyvorantel-process`, expected `pyvorantel-process` or `pyvorantel-process-set` at line 1 column 20"},
        {"kind as a number", read<jt::ArtifactKind>, "1", "expected value at line 1 column 1"},
        {"text member as null", read<jt::Target>, R"({"triple": null})",
         "invalid type: null, expected a string at line 1 column 15"},
        {"extensions as null", read<Manifest>, R"({"extensions": null})",
         "invalid type: null, expected a map at line 1 column 19"},
        {"extensions keep the last value and sort", read<std::map<std::string, json::Value>>,
         R"({"z": {"b": 1, "a": 2, "b": 3}, "a": 0, "z": {"d": [{"y": 1, "x": 2}]}})",
         R"(ok {"a":0,"z":{"d":[{"x":2,"y":1}]}})"},
        {"whole manifest", read<Manifest>,
         R"({"extensions": {}, "producer": )" + producer + R"(, "kind": "pyvorantel-process", "schema_version": 3}  )",
         R"(ok {"schema_version":3,"kind":"pyvorantel-process","default_process_id":null,"producer":{"distribution":"pyvorantel","version":"1.0.0","versions":)" +
             versions_out +
             R"(,"target":{"triple":"portable-64le","cpu_features":[]},"git_revision":null,"native_build_inputs_sha256":null},"extensions":{}})"},
        {"stray key reported before missing members", read<Manifest>, R"({"schema_version": 3, "runtime": {}})",
         "unknown field `runtime`, expected one of `schema_version`, `kind`, `default_process_id`, `producer`, `extensions` at line 1 column 31"},
    });
}

// The edges of each member type. Whether a number is an integer is decided by how it is written,
// not by its value: `1.0`, `1e0` and `-0` are floating point and an integer member refuses them.
// An integer beyond 64 bits also turns into a float, so 18446744073709551616 is an invalid type
// for u64, while 4294967296 is still an integer and so an invalid value for u32. The other way
// round is allowed: an f64 takes `3` and is written as 3.0.
TEST(JsonRecord, MemberTypes) {
    using jt::Kinds;
    // Wraps one value as the sole member of an object. This relies on the other members of Kinds
    // having defaults, since a required one would be reported as missing instead. For
    // `{"non_null": null}` the value starts at byte 14, so its fault is at column 17, the last
    // byte of null.
    const auto member = [](std::string_view key, std::string_view value) {
        return "{\"" + std::string(key) + "\": " + std::string(value) + "}";
    };
    // The column of a member value fault: after `{"key": ` and the value.
    run_cases({
        {"u32 largest", read<std::uint32_t>, "4294967295", "ok 4294967295"},
        {"u32 too large", read<std::uint32_t>, "4294967296",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"u32 negative", read<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"u32 from 1.0", read<std::uint32_t>, "1.0",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
        {"u32 from 1e3", read<std::uint32_t>, "1e3",
         "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
        {"u32 from 1e0", read<std::uint32_t>, "1e0",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
        {"u32 from -0", read<std::uint32_t>, "-0",
         "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
        {"u32 from string", read<std::uint32_t>, "\"1\"",
         "invalid type: string \"1\", expected u32 at line 1 column 3"},
        {"u32 from array", read<std::uint32_t>, " [1]", "invalid type: sequence, expected u32 at line 1 column 1"},
        {"u32 from null", read<std::uint32_t>, "null", "invalid type: null, expected u32 at line 1 column 4"},
        {"u32 from misspelt null", read<std::uint32_t>, "nil", "expected ident at line 1 column 2"},
        {"u32 from number out of range", read<std::uint32_t>, "1e999", "number out of range at line 1 column 5"},
        {"u8 too large", read<std::uint8_t>, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"u16 too large", read<std::uint16_t>, "65536",
         "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {"u64 largest", read<std::uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
        {"u64 beyond is a float", read<std::uint64_t>, "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {"usize negative", with(json::usize_reader()), "-1",
         "invalid value: integer `-1`, expected usize at line 1 column 2"},
        {"isize smallest", with(json::isize_reader()), "-9223372036854775808", "ok -9223372036854775808"},
        {"isize too large", with(json::isize_reader()), "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected isize at line 1 column 19"},
        {"i8 range", read<std::vector<std::int8_t>>, "[-128, 127, 128]",
         "invalid value: integer `128`, expected i8 at line 1 column 15"},
        {"i32 too small", read<std::int32_t>, "-2147483649",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {"i32 too large", read<std::int32_t>, "2147483648",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {"i64 below range is a float", read<std::int64_t>, "-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
        {"f64 from integer", read<double>, "3", "ok 3.0"},
        {"f64 from negative integer", read<double>, "-3", "ok -3.0"},
        {"f64 out of range", read<double>, "1e400", "number out of range at line 1 column 5"},
        {"f64 from string", read<double>, "\"1.5\"", "invalid type: string \"1.5\", expected f64 at line 1 column 5"},
        {"bool from integer", read<bool>, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"text from number", read<std::string>, "1.5",
         "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
        {"text from false", read<std::string>, "false",
         "invalid type: boolean `false`, expected a string at line 1 column 5"},
        {"found string is quoted with escapes", read<bool>, R"("a\"b\\c\td\ne\u0001")",
         "invalid type: string \"a\\\"b\\\\c\\td\\ne\\u{1}\", expected a boolean at line 1 column 21"},
        {"found string escapes delete and unprintable code points", read<bool>, R"("x\u007fy\u200bz\u00e9")",
         "invalid type: string \"x\\u{7f}y\\u{200b}z\u00e9\", expected a boolean at line 1 column 23"},
        {"list null", read<std::vector<std::uint32_t>>, "null",
         "invalid type: null, expected a sequence at line 1 column 4"},
        {"list empty", read<std::vector<std::uint32_t>>, "[ ]", "ok []"},
        {"list missing comma", read<std::vector<std::uint32_t>>, "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"list cut off", read<std::vector<std::uint32_t>>, "[1,", "EOF while parsing a value at line 1 column 3"},
        {"list cut off after element", read<std::vector<std::uint32_t>>, "[1",
         "EOF while parsing a list at line 1 column 2"},
        {"pair", read<std::array<double, 2>>, "[1, 2.5]", "ok [1.0,2.5]"},
        {"pair too short", read<std::array<double, 2>>, "[1]",
         "invalid length 1, expected an array of length 2 at line 1 column 3"},
        {"pair too long", read<std::array<double, 2>>, "[1, 2, 3]", "trailing characters at line 1 column 8"},
        {"pair as object", read<std::array<double, 2>>, "{}",
         "invalid type: map, expected an array of length 2 at line 1 column 0"},
        {"optional null", read<Kinds>, member("opt", "null"), "ok " + json::to_json(json::to_value(Kinds{}))},
        {"optional value", read<std::optional<std::uint32_t>>, "7", "ok 7"},
        {"optional misspelt null", read<std::optional<std::uint32_t>>, "nul",
         "EOF while parsing a value at line 1 column 3"},
        {"optional refusing null", read<Kinds>, member("non_null", "null"),
         "invalid type: null, expected u32 at line 1 column 17"},
        {"enum by name", read<jt::ScheduleMode>, "\"nested-runtime\"", "ok \"nested-runtime\""},
        {"enum from object", read<jt::ScheduleMode>, R"({ "parent-closure" : null })", "ok \"parent-closure\""},
        {"enum unknown name", read<jt::ScheduleMode>, "\"Parent-Closure\"",
         "unknown variant `Parent-Closure`, expected `parent-closure` or `nested-runtime` at line 1 column 16"},
        {"enum three names", read<jt::Statistics>, "\"scalar\"",
         "unknown variant `scalar`, expected one of `boson`, `fermion`, `ghost` at line 1 column 8"},
        {"enum number", read<jt::ScheduleMode>, "3", "expected value at line 1 column 1"},
        {"enum null", read<jt::ScheduleMode>, "null", "expected value at line 1 column 1"},
        {"enum array", read<jt::ScheduleMode>, "[\"parent-closure\"]", "expected value at line 1 column 1"},
        {"enum empty object", read<jt::ScheduleMode>, "{}", "expected value at line 1 column 2"},
        {"enum object with non-string key", read<jt::ScheduleMode>, "{1: null}",
         "key must be a string at line 1 column 2"},
        {"enum object unknown name", read<jt::ScheduleMode>, R"({"x": null})",
         "unknown variant `x`, expected `parent-closure` or `nested-runtime` at line 1 column 4"},
        {"enum object value not null", read<jt::ScheduleMode>, R"({"parent-closure": 1})",
         "invalid type: integer `1`, expected unit at line 1 column 20"},
        {"enum object second key", read<jt::ScheduleMode>, R"({"parent-closure": null, "nested-runtime": null})",
         "expected value at line 1 column 24"},
        {"enum object other content", read<jt::ScheduleMode>, "{\"parent-closure\": null\n  x}",
         "expected value at line 2 column 3"},
        {"enum object cut off", read<jt::ScheduleMode>, R"({"parent-closure": null)",
         "EOF while parsing an object at line 1 column 23"},
        {"raw value keeps numbers and sorts objects", read<Kinds>,
         member("raw", R"({"b": [1, -2, 3.5, "x"], "a": null})"),
         "ok " +
             [] {
                 // The expected text is made by the writer from a record filled by hand, so the
                 // row does not spell out the defaults of the other members and stays right when
                 // members are added to Kinds.
                 Kinds k;
                 json::Object o;
                 // One element each of a positive integer, a negative integer, a float and a text:
                 // a raw member must keep these kinds apart, so that 1 is not written back as 1.0.
                 o.insert_or_assign("b",
                                    json::Array{json::Value(1), json::Value(-2), json::Value(3.5), json::Value("x")});
                 o.insert_or_assign("a", json::Value());
                 k.raw = json::Value(std::move(o));
                 return json::to_json(json::to_value(k));
             }()},
        {"raw value syntax error", read<Kinds>, member("raw", "[1, 2"), "expected `,` or `]` at line 1 column 14"},
        {"map of values as array", read<Kinds>, member("map", "[]"),
         "invalid type: sequence, expected a map at line 1 column 8"},
        {"defaulted members in the array form", read<Kinds>, "[1, 2]",
         "ok " +
             [] {
                 // Two elements fill the first two declared members; the rest of the array is
                 // missing and those members must keep the values a fresh Kinds has.
                 Kinds k;
                 k.u8 = 1;
                 k.u16 = 2;
                 return json::to_json(json::to_value(k));
             }()},
    });
}

// These members are taken in whole before they are judged, so a wrong value is noticed after its
// last byte and the enclosing record gives the position where its own reading stands. In
// `{"metric_signature": [1] }` the value ends at byte 24, but the fault is at column 26, the
// closing brace. Malformed JSON inside such a value is still reported where it occurs, and the
// bare union at the top level has no enclosing record and so no position.
TEST(JsonRecord, BufferedMembersAndUntaggedEnums) {
    using jt::NamedParameter;
    using jt::SourceState;
    // The whole message when no alternative fits. It does not say why each one failed: a float, an
    // integer too large for i32, null and a list holding a string all end in this same text. Rows
    // inside a record add the position themselves.
    const std::string untagged = "data did not match any variant of untagged enum GenericSourceSpinStateManifest";
    run_cases({
        {"string or null: null", read<NamedParameter>, R"({"metric_signature": null})",
         R"(ok {"metric_signature":null,"after":0})"},
        {"string or null: text", read<NamedParameter>, R"(["-+++", 3])", R"(ok {"metric_signature":"-+++","after":3})"},
        {"string or null: other value, positioned when the record gives up", read<NamedParameter>,
         R"({"metric_signature": 5, "after": 1})", "expected a string or null at line 1 column 22"},
        {"string or null: positioned after the closing brace", read<NamedParameter>, R"({"metric_signature": [1] })",
         "expected a string or null at line 1 column 26"},
        {"string or null: positioned after comma in the array form", read<NamedParameter>, "[{} , 1]",
         "expected a string or null at line 1 column 6"},
        {"string or null: malformed value", read<NamedParameter>, R"({"metric_signature": tru})",
         "expected ident at line 1 column 25"},
        {"string or null: absent key is missing", read<NamedParameter>, R"({"after": 1})",
         "missing field `metric_signature` at line 1 column 12"},
        {"spin state integer", read<SourceState>, R"({"helicity": -1, "spin_state": -1})",
         R"(ok {"helicity":-1,"spin_state":-1})"},
        {"spin state list", read<SourceState>, R"({"helicity": 1, "spin_state": [1, -1]})",
         R"(ok {"helicity":1,"spin_state":[1,-1]})"},
        {"spin state empty list", read<SourceState>, R"({"helicity": 1, "spin_state": []})",
         R"(ok {"helicity":1,"spin_state":[]})"},
        {"spin state float", read<SourceState>, R"({"helicity":1,"spin_state":1.5})",
         untagged + " at line 1 column 31"},
        {"spin state out of i32", read<SourceState>, R"({"helicity":1,"spin_state":2147483648, "x": 1})",
         untagged + " at line 1 column 37"},
        {"spin state list with a string", read<SourceState>, R"([1, [1, "2"]])", untagged + " at line 1 column 13"},
        {"spin state null", read<SourceState>, R"({"helicity":1,"spin_state":null})",
         untagged + " at line 1 column 32"},
        {"untagged at the top level has no position", read<jt::SpinState>, R"({"a": 1})", untagged},
        {"untagged content keeps syntax errors", read<jt::SpinState>, "[1, 2",
         "EOF while parsing a list at line 1 column 5"},
    });
}

// A struct variant refers to its body record for as long as the enumeration
// lives: a body that is a temporary must not compile.
template <class T, class V>
concept TakesBody = requires(const json::Record<V>& lvalue) { json::struct_variant<T, V>("x", lvalue); };
// The std::move matters: a named parameter is an lvalue even when declared with &&, so without it
// this would ask the same question as the concept above.
template <class T, class V>
concept TakesTemporaryBody =
    requires(json::Record<V>&& temporary) { json::struct_variant<T, V>("x", std::move(temporary)); };
// Gives the next assertion its meaning: if the call compiled for no argument at all, refusing a
// temporary would prove nothing.
static_assert(TakesBody<jt::Projection, jt::Literal>);
static_assert(!TakesTemporaryBody<jt::Projection, jt::Literal>);

// The tag may stand anywhere among the keys, so the other members are buffered until the variant
// is known and then read from the buffer. Faults of the tag itself are found on the text and carry
// a position. Faults found in the buffered members do not, unless something outside supplies one:
// `256` for a u8 has no position at the top level, while the same kind of fault inside a list is
// placed at column 75, the list's closing bracket.
TEST(JsonRecord, InternallyTaggedEnums) {
    using jt::Projection;
    // The variant names in declaration order, as the unknown variant message lists them. In the
    // array form the first element is the tag and is not counted: `["momentum", 1]` has length 1
    // where 2 are expected, and `["literal", 1, 2]` has length 2 where 1 is expected.
    const std::string tags = "one of `parent-current`, `momentum`, `literal`, `intrinsic-scale-v1`";
    run_cases({
        {"tag first", read<Projection>, R"({"kind":"momentum","operand":1,"lorentz_component":3})",
         R"(ok {"kind":"momentum","operand":1,"lorentz_component":3})"},
        {"tag last", read<Projection>, R"({"operand":1,"lorentz_component":3,"kind":"momentum"})",
         R"(ok {"kind":"momentum","operand":1,"lorentz_component":3})"},
        {"array form", read<Projection>, R"(["literal", 2])", R"(ok {"kind":"literal","value":2.0})"},
        {"optional member null or absent", read<std::vector<Projection>>,
         R"([{"kind":"intrinsic-scale-v1","constant_real_bits":4607182418800017408,"constant_imag_bits":0},)"
         R"({"kind":"intrinsic-scale-v1","constant_real_bits":1,"constant_imag_bits":2,"parameter_index":null},)"
         R"({"kind":"intrinsic-scale-v1","constant_real_bits":1,"constant_imag_bits":2,"parameter_index":4294967295}])",
         R"(ok [{"kind":"intrinsic-scale-v1","constant_real_bits":4607182418800017408,"constant_imag_bits":0,"parameter_index":null},)"
         R"({"kind":"intrinsic-scale-v1","constant_real_bits":1,"constant_imag_bits":2,"parameter_index":null},)"
         R"({"kind":"intrinsic-scale-v1","constant_real_bits":1,"constant_imag_bits":2,"parameter_index":4294967295}])"},
        {"member out of range, top level has no position", read<Projection>,
         R"({"kind":"parent-current","parent":256,"component":0,"imaginary":false})",
         "invalid value: integer `256`, expected u8"},
        {"member out of range in a list is positioned by the list", read<std::vector<Projection>>,
         R"([{"kind":"parent-current","parent":0,"component":65536,"imaginary":false} ])",
         "invalid value: integer `65536`, expected u16 at line 1 column 75"},
        {"member of the wrong kind", read<Projection>,
         R"({"kind":"parent-current","parent":0,"component":1,"imaginary":1})",
         "invalid type: integer `1`, expected a boolean"},
        {"missing member", read<Projection>, R"({"kind":"literal"})", "missing field `value`"},
        {"member of another variant", read<Projection>, R"({"kind":"literal","value":1,"operand":0})",
         "unknown field `operand`, expected `value`"},
        {"three-member variant key list", read<Projection>, R"({"kind":"parent-current","index":0})",
         "unknown field `index`, expected one of `parent`, `component`, `imaginary`"},
        {"repeated member reaches the variant", read<Projection>, R"({"kind":"literal","value":1,"value":2})",
         "duplicate field `value`"},
        {"unknown tag positioned at once", read<Projection>, R"({"kind":"Literal","value":1})",
         "unknown variant `Literal`, expected " + tags + " at line 1 column 17"},
        {"tag not a string", read<Projection>, R"({"kind":1})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {"second tag", read<Projection>, R"({"kind":"literal","kind":"literal"})",
         "duplicate field `kind` at line 1 column 24"},
        {"no tag", read<Projection>, R"({"value": "x", "operand": 1})", "missing field `kind` at line 1 column 28"},
        {"empty array", read<Projection>, "[]", "missing field `kind` at line 1 column 2"},
        {"array too short", read<Projection>, R"(["momentum", 1])",
         "invalid length 1, expected struct variant Projection::Momentum with 2 elements"},
        {"array too long", read<Projection>, R"(["literal", 1, 2])",
         "invalid length 2, expected 1 element in sequence"},
        {"array much too long", read<Projection>, R"(["momentum", 1, 2, 3])",
         "invalid length 3, expected 2 elements in sequence"},
        {"neither object nor array", read<Projection>, "true",
         "invalid type: boolean `true`, expected internally tagged enum Projection at line 1 column 4"},
        {"string", read<Projection>, "\"literal\"",
         "invalid type: string \"literal\", expected internally tagged enum Projection at line 1 column 9"},
        {"syntax error among buffered members", read<Projection>, R"({"kind":"literal","value":[1,})",
         "expected value at line 1 column 30"},
    });
}

// What differs once the text is gone. No fault has a position. On the parsed road the keys are
// visited in sorted order, so `{"dimension": "d", "current_id": "c"}` complains about "c",
// although "d" comes first in the document; the first missing member is still named by declaration
// order.
TEST(JsonRecord, ValueRoads) {
    using jt::Projection;
    using jt::SlotRef;
    // The two roads also differ between themselves. Buffered content shows repeated keys, calls
    // null "unit value" and accepts a variant's index as its tag: 1 picks `momentum`, the second
    // of four, and 4 is out of range. A parsed value has lost the repeats, says null and refuses a
    // number as a tag. Their messages for an array that is too long are worded differently as
    // well.
    run_cases({
        {"record from a parsed value", read_parsed<SlotRef>,
         R"({"dimension": 4, "current_id": 1, "component_stop": 4, "component_start": 0})",
         R"(ok {"current_id":1,"component_start":0,"component_stop":4,"dimension":4})"},
        {"faults carry no position", read_parsed<SlotRef>, R"({"current_id": 0, "dimensions": 4})",
         std::string("unknown field `dimensions`, expected ") + kSlotKeys},
        {"members visited in sorted order", read_parsed<SlotRef>, R"({"dimension": "d", "current_id": "c"})",
         "invalid type: string \"c\", expected usize"},
        {"repeated key reduced to its last value", read_parsed<SlotRef>,
         R"({"current_id": "x", "current_id": 1, "component_start": 0, "component_stop": 4, "dimension": 4})",
         R"(ok {"current_id":1,"component_start":0,"component_stop":4,"dimension":4})"},
        {"missing member", read_parsed<SlotRef>, "{}", "missing field `current_id`"},
        {"array too short", read_parsed<SlotRef>, "[1]",
         "invalid length 1, expected struct GenericSlotRefManifest with 4 elements"},
        {"array too long", read_parsed<SlotRef>, "[1, 2, 3, 4, 5]",
         "invalid length 5, expected fewer elements in array"},
        {"array too long in buffered content", read_content<SlotRef>, "[1, 2, 3, 4, 5]",
         "invalid length 5, expected 4 elements in sequence"},
        {"enum from a parsed object of two keys", read_parsed<jt::ScheduleMode>,
         R"({"parent-closure": null, "nested-runtime": null})", "invalid value: map, expected map with a single key"},
        {"enum from a parsed number", read_parsed<jt::ScheduleMode>, "1",
         "invalid type: integer `1`, expected string or map"},
        {"tag as index refused in a parsed value", read_parsed<Projection>,
         R"({"kind": 1, "operand": 1, "lorentz_component": 2})",
         "invalid type: integer `1`, expected variant identifier"},
        {"tag as index in buffered content", read_content<Projection>,
         R"({"kind": 1, "operand": 1, "lorentz_component": 2})",
         R"(ok {"kind":"momentum","operand":1,"lorentz_component":2})"},
        {"tag index out of range", read_content<Projection>, R"(["x", 1])",
         "unknown variant `x`, expected one of `parent-current`, `momentum`, `literal`, `intrinsic-scale-v1`"},
        {"tag index too large", read_content<Projection>, R"([4, 1])",
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"null in buffered content is the unit value", read_content<SlotRef>, "[null]",
         "invalid type: unit value, expected usize"},
        {"null in a parsed value", read_parsed<SlotRef>, "[null]", "invalid type: null, expected usize"},
        {"duplicates visible in buffered content", read_content<SlotRef>, R"({"current_id": 1, "current_id": 1})",
         "duplicate field `current_id`"},
        {"untagged from a parsed value", read_parsed<jt::SpinState>, "[1, 2]", "ok [1,2]"},
    });
}

// The entry point for callers that work with the library's own error type instead of the JSON
// reader's. The message must be the same text, position included, that the text road gives for
// this array.
TEST(JsonRecord, CoreResultForm) {
    auto r = json::read_record<jt::SlotRef>(std::string_view("[0, 0, 4]"));
    ASSERT_FALSE(r.has_value());
    // No kind was passed to the call above, so this pins the default one; the call further down
    // passes a kind of its own.
    EXPECT_EQ(r.error().kind, corvesta::CorvestaErrorKind::Serialization);
    // Wrapping puts the context in front and leaves the reader's message, with its line and
    // column, whole at the end.
    const auto wrapped = r.error().wrapped("artifact manifest a/artifact.json does not conform to schema v3: ");
    EXPECT_EQ(wrapped.message,
              "artifact manifest a/artifact.json does not conform to schema v3: invalid length 3, expected struct "
              "GenericSlotRefManifest with 4 elements at line 1 column 9");
    auto ok = json::read_record<jt::Target>(std::string_view(R"({"triple":"x","cpu_features":["avx2","avx2"]})"),
                                            corvesta::CorvestaErrorKind::Artifact);
    ASSERT_TRUE(ok.has_value());
    // The feature list is a plain sequence: the two equal entries must both be kept, not merged as
    // in a set.
    EXPECT_EQ(ok->cpu_features.size(), 2u);
}

}  // namespace

namespace {

// Whether a message ends with " at line L column C" (L from 1, C from 0).
bool ends_with_position(std::string_view message) {
    // Walks back over the digits that end just before `end` and returns the index of the first
    // one, or `end` itself when there is none. The callers use that second case to tell that a
    // number is absent.
    const auto digits_before = [&](std::size_t end) {
        std::size_t begin = end;
        while (begin > 0 && message[begin - 1] >= '0' && message[begin - 1] <= '9') --begin;
        return begin;
    };
    const std::size_t column = digits_before(message.size());
    if (column == message.size() || !message.substr(0, column).ends_with(" column ")) return false;
    const std::size_t line_end = column - std::string_view(" column ").size();
    const std::size_t line = digits_before(line_end);
    // The length test comes first, so that message[line] is known to be a digit of the line
    // number. A leading zero is refused there, since lines count from 1, while a column of 0 is
    // allowed.
    return line < line_end && message[line] != '0' && message.substr(0, line).ends_with(" at line ");
}

// Mutated documents: the record readers never crash, and a document that is
// not JSON at all is never read as a record.
TEST(JsonRecord, MutatedDocuments) {
    // One valid document for each reader below, chosen by the round modulo 3; the switches that
    // pick the reader use the same remainder, so the order here and there must match. The second
    // and third are lists on purpose of the position check: a lone tagged enumeration can refuse
    // without a position, but within a list the list supplies one.
    const std::string bases[] = {
        R"({"extensions": {"x": [1, {"y": null}]}, "producer": ["p", "1", [1,2,3,4,5,null,7], {"triple":"t","cpu_features":["a"]}], "kind": {"pyvorantel-process": null}, "schema_version": 3})",
        R"([{"kind":"parent-current","parent":1,"component":2,"imaginary":true}, ["literal", 1.5], {"constant_imag_bits":1,"kind":"intrinsic-scale-v1","constant_real_bits":2}])",
        R"([{"helicity": -1, "spin_state": [1, -1]}, [1, 5], {"spin_state": 3, "helicity": 0}])",
    };
    // Mostly bytes that mean something in JSON, with some control and non-ASCII bytes that are
    // mostly out of place. A NUL is among them, so the size must come from sizeof less the closing
    // terminator; a string length function would stop at the NUL and leave out the bytes after it.
    const char kBytes[] = "\"\\,:[]{}-0123456789eE.+ntfu \n\t\x00\x1f\x7f\xc3\xa9\xff";
    // The state must not be 0, because shifts and exclusive ors would keep it at 0 for good. As
    // the start is fixed, each run goes through the same documents and a failure can be repeated.
    std::uint64_t state = 88172645463325252ull;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int refused = 0;
    for (int round = 0; round < 6000; ++round) {
        std::string doc = bases[round % 3];
        // One to three changes are laid on top of each other, so a later one works on a document
        // already changed, perhaps already empty.
        for (int k = 0, n = static_cast<int>(next() % 3) + 1; k < n; ++k) {
            // The position may equal the size, which lets an insertion append. The added 1 also
            // keeps the modulus from being 0 when an earlier change has emptied the document.
            const std::size_t pos = next() % (doc.size() + 1);
            switch (next() % 4) {
                case 0:
                    // At the end of the document there is no byte to replace, so the change is
                    // skipped, as is the erasure below; such a round may leave the document valid.
                    if (pos < doc.size()) doc[pos] = kBytes[next() % (sizeof kBytes - 1)];
                    break;
                case 1:
                    if (pos < doc.size()) doc.erase(pos, 1);
                    break;
                case 2: doc.insert(pos, 1, kBytes[next() % (sizeof kBytes - 1)]); break;
                // Cuts the document at the position. As that is at most the size, this never pads,
                // and at position 0 nothing is left.
                default: doc.resize(pos); break;
            }
        }
        std::string outcome;
        switch (round % 3) {
            case 0: outcome = read<jt::Manifest>(doc); break;
            case 1: outcome = read<std::vector<jt::Projection>>(doc); break;
            default: outcome = read<std::vector<jt::SourceState>>(doc); break;
        }
        // The general parser is the referee, under its default options. The check goes one way:
        // what is not JSON must not be read as a record, but valid JSON may well be refused, for
        // an unknown key or a number out of range.
        if (!json::parse_value_detailed(doc)) {
            SCOPED_TRACE(doc);
            EXPECT_NE(outcome.substr(0, 3), "ok ");
        }
        SCOPED_TRACE(doc);
        // The "ok " prefix is what tells the two outcomes apart. No refusal is expected to start
        // with it, and taking three bytes is fine for shorter texts too, as substr stops at the
        // end.
        if (outcome.substr(0, 3) != "ok ") {
            ++refused;
            // A refusal of the text reader always says where it stopped.
            EXPECT_TRUE(ends_with_position(outcome)) << outcome;
        } else {
            // What was accepted is written so that it reads back to itself.
            const std::string written = outcome.substr(3);
            // The written form may differ from the mutated document, with defaults filled in,
            // array forms turned into objects and members reordered. Reading it a second time must
            // therefore change nothing more: both outcomes carry the prefix and are compared
            // whole.
            std::string again;
            switch (round % 3) {
                case 0: again = read<jt::Manifest>(written); break;
                case 1: again = read<std::vector<jt::Projection>>(written); break;
                default: again = read<std::vector<jt::SourceState>>(written); break;
            }
            EXPECT_EQ(again, outcome);
        }
    }
    // Guards the test itself: if the changes were too mild, nearly every document would be
    // accepted and the checks on refusals would hardly run. More than half of the 6000 rounds have
    // to end in one.
    EXPECT_GT(refused, 3000);
}

// A member whose state is more than a few trivially copyable bytes (a
// default text, a reader holding a text) keeps it on the heap: a copy of the
// table owns copies of its own, so it reads and writes unchanged after the
// original table is gone, and neither frees what the other holds.
struct Labelled {
    // Between them the three members cover a default with text of its own, a reader that holds a
    // text, and an optional without either.
    std::string label;
    std::string tagged;
    std::optional<std::uint32_t> count;
};

TEST(JsonRecord, MemberStateOnTheHeapOutlivesTheOriginalTable) {
    const std::string default_label = "a default label longer than any short-string buffer";
    const std::string prefix = "a prefix longer than any short-string buffer: ";
    // The prefix is captured by copy, so the closure owns its text and does not depend on the
    // local variable. A fault of the inner read is passed on unchanged, and the prefix is added
    // only to a text that was read.
    auto tagged_reader = [prefix](json::Deserializer& d) -> json::ReadResult<std::string> {
        auto text = json::read<std::string>(d);
        if (!text) return json::read_fail(std::move(text).error());
        return prefix + *text;
    };
    // Held by a pointer so that the table can be destroyed at a chosen point while the test goes
    // on.
    auto original = std::make_unique<json::Record<Labelled>>(
        "Labelled", std::initializer_list<json::Field<Labelled>>{
                        json::defaulted("label", &Labelled::label, default_label),
                        json::required("tagged", &Labelled::tagged, tagged_reader),
                        json::optional("count", &Labelled::count),
                    });
    // The order is the point of the test: copy first, then destroy the original, and use the copy
    // only after that. A copy that shared the default text or the reader's prefix would now refer
    // to freed memory. At the end of the test the copy is destroyed too, which would free shared
    // state a second time.
    const json::Record<Labelled> copy = *original;
    original.reset();
    // Captures the table by reference, which holds because run_cases calls it before this scope
    // ends.
    const auto read_with_copy = [&copy](std::string_view doc) -> std::string {
        json::TextDeserializer d(doc);
        Labelled out;
        json::ReadStatus st = copy.read(d, out);
        // The end of the document is checked only after the record was read without fault, so the
        // first fault is the one returned and is not replaced by a complaint about what is left
        // over.
        if (st) st = d.finish();
        if (!st) return st.error().to_string();
        // Writing goes through the copy as well, so its accessors for the members are used in both
        // directions, not just for reading.
        return "ok " + json::to_json(json::Value(copy.to_object(out)));
    };
    // The first row needs the copied default and the copied prefix together. The fourth shows a
    // fault raised inside the custom reader: it keeps its position, column 12, and gets no prefix.
    run_cases({
        {"absent members take the default and none", read_with_copy, R"({"tagged": "x"})",
         R"(ok {"label":")" + default_label + R"(","tagged":")" + prefix + R"(x","count":null})"},
        {"every member given", read_with_copy, R"({"count": 3, "label": "b", "tagged": "y"})",
         R"(ok {"label":"b","tagged":")" + prefix + R"(y","count":3})"},
        {"array form", read_with_copy, R"(["c", "z", null])",
         R"(ok {"label":"c","tagged":")" + prefix + R"(z","count":null})"},
        {"the reader's own fault", read_with_copy, R"({"tagged": 1})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {"required member absent", read_with_copy, R"({"label": "d"})", "missing field `tagged` at line 1 column 14"},
    });
}

}  // namespace

namespace {

// A record far larger than the value it is read from.
struct Wide {
    // 512 words of 8 bytes make 4096 bytes a record, while the value each one is to be read from
    // is a single small integer.
    std::array<std::uint64_t, 512> words{};
};
// The unnamed parameter carries no data; its type picks the overload for Wide. The table is a
// local static, built at the first call, so the returned reference stays valid afterwards.
const json::Record<Wide>& json_record(json::Tag<Wide>) {
    static const json::Record<Wide> r("Wide", {json::required("words", &Wide::words)});
    return r;
}

// A buffered array tells its length before its elements are read, and a
// list reserves from it: an array of many small values bound for large
// records (refused at the first) must not reserve room for all of them
// (100,000 of these records are 400 MB), and a list longer than any one
// reservation still takes every element, as the text road does.
TEST(JsonRecord, BufferedListsReserveWithinBounds) {
    // Every element is the integer 1, which is neither an object nor an array, so no Wide can be
    // read from it and the list fails at its first element.
    const json::Value ones(json::Array(100000, json::Value(std::uint64_t{1})));
    json::ValueDeserializer d(ones);
    std::vector<Wide> wide;
    // The codec is called directly, with a vector that belongs to the test: after the failure its
    // capacity still shows how much was reserved, which a returned error could not tell.
    EXPECT_FALSE(json::Codec<std::vector<Wide>>::read(d, wide));
    // One MiB is room for 256 records of 4096 bytes. Reserving for the full length the array
    // announces would take 100,000 of them.
    EXPECT_LE(wide.capacity() * sizeof(Wide), std::size_t{1} << 20);

    std::string doc = "[";
    // The values are 0, 7, 14 and so on to 139993, each tied to its index, so an element lost,
    // repeated or moved where the list has to grow changes the comparison below.
    for (std::uint32_t i = 0; i < 20000; ++i) doc += (i == 0 ? "" : ",") + std::to_string(i * 7u);
    doc += "]";
    // The text gives no length in advance, so this road has to grow the list as it reads and
    // serves as the reference for the road that knows the length.
    const auto from_text = json::read_json<std::vector<std::uint32_t>>(doc);
    ASSERT_TRUE(from_text);
    ASSERT_EQ(from_text->size(), 20000u);
    // The last element shows that the reading reached the end of the list, beyond what the size
    // alone says.
    EXPECT_EQ(from_text->back(), 19999u * 7u);
    const auto parsed = json::parse_value(doc);
    ASSERT_TRUE(parsed);
    const auto from_value = json::read_value_as<std::vector<std::uint32_t>>(*parsed, json::Road::Parsed);
    ASSERT_TRUE(from_value);
    // Compares all 20000 elements, so a bound on what is reserved must not become a bound on what
    // is read.
    EXPECT_EQ(*from_value, *from_text);
}

}  // namespace
