// The main of every GoogleTest executable of the default and sanitizer
// builds. An executable may hold the tests of several ctest tests (the small
// test binaries of a folder linked as one: each link of the core and each
// translation unit of a source costs more than its tests), each ctest test
// running the sources it was declared with:
//
//   CORVESTA_TEST_PARTS="name:path,path name:path"  every part of the
//       executable and its sources (paths from the checkout's root)
//   CORVESTA_TEST_PART=name                          the part this run runs
//
// The run takes the tests of the part's sources within whatever filter it
// was given (--gtest_filter, GTEST_FILTER). A test declared in no listed
// source (a TEST in a shared header) would run in no part, and a part that
// finds no test names sources that are not the executable's: both fail the
// run instead of passing with tests left out. Without the variables an
// executable runs all its tests, as run by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Whether the path GoogleTest recorded for a test (the compiler's spelling
// of the source, absolute or from the root) is the source `path`.
bool same_source(std::string_view recorded, std::string_view path) {
    if (recorded == path) return true;
    return recorded.size() > path.size() && recorded.ends_with(path) &&
           recorded[recorded.size() - path.size() - 1] == '/';
}

// The parts of CORVESTA_TEST_PARTS: part name -> sources; empty when it is
// malformed (a part without a name or a source).
std::map<std::string, std::vector<std::string>> parse_parts(const std::string& text) {
    std::map<std::string, std::vector<std::string>> parts;
    std::istringstream in(text);
    std::string entry;
    while (in >> entry) {
        const auto colon = entry.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == entry.size()) return {};
        auto& sources = parts[entry.substr(0, colon)];
        std::string_view rest = std::string_view(entry).substr(colon + 1);
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto source = rest.substr(0, comma);
            if (source.empty()) return {};
            sources.emplace_back(source);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return parts;
}

// Narrows the run to the tests of CORVESTA_TEST_PART; false (after saying
// why) when the part or the executable's tests do not match the list.
bool select_part() {
    const char* parts_text = std::getenv("CORVESTA_TEST_PARTS");
    const char* part_name = std::getenv("CORVESTA_TEST_PART");
    if (parts_text == nullptr && part_name == nullptr) return true;
    if (parts_text == nullptr || part_name == nullptr) {
        std::cerr << "CORVESTA_TEST_PARTS and CORVESTA_TEST_PART go together\n";
        return false;
    }
    const auto parts = parse_parts(parts_text);
    const auto part = parts.find(part_name);
    if (part == parts.end()) {
        std::cerr << "no part " << part_name << " in CORVESTA_TEST_PARTS\n";
        return false;
    }
    const auto in_sources = [](const char* file, const std::vector<std::string>& sources) {
        for (const auto& source : sources) {
            if (same_source(file, source)) return true;
        }
        return false;
    };
    std::string excluded;
    bool selected = false;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& test = *suite.GetTestInfo(j);
            bool anywhere = false;
            for (const auto& [name, sources] : parts) anywhere = anywhere || in_sources(test.file(), sources);
            if (!anywhere) {
                std::cerr << test.test_suite_name() << "." << test.name() << " (" << test.file()
                          << ") is in no part of CORVESTA_TEST_PARTS\n";
                return false;
            }
            if (in_sources(test.file(), part->second)) {
                selected = true;
            } else {
                excluded += excluded.empty() ? "" : ":";
                excluded += std::string(test.test_suite_name()) + "." + test.name();
            }
        }
    }
    if (!selected) {
        std::cerr << "part " << part_name << " holds no test of this executable\n";
        return false;
    }
    if (!excluded.empty()) {
        // The exact names of the other parts' tests as negative patterns,
        // after the given filter's own (a filter has one '-').
        const std::string given = GTEST_FLAG_GET(filter);
        GTEST_FLAG_SET(filter, given + (given.find('-') == std::string::npos ? "-" : ":") + excluded);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!select_part()) return 1;
    return RUN_ALL_TESTS();
}
