// Differential probe for the Python tests: reads length-prefixed documents
// (u32 little-endian length, then the bytes) from a file and prints one line
// per document.
//   json_probe parse FILE      "ok <compact JSON>" or "err <message>" (strict:
//                              document order, repeated keys refused)
//   json_probe canonical FILE  "ok <canonical ASCII>\t<sha256>\t<line sha256>"
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "tests/support/whole_file.hpp"

namespace json = corvesta::json;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: json_probe parse|canonical FILE\n";
        return 2;
    }
    const std::string mode = argv[1];
    const std::string data = corvesta::test_support::read_whole_text(argv[2]);
    std::string out;
    std::size_t pos = 0;
    while (data.size() - pos >= 4) {
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k)
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + k])) << (8 * k);
        pos += 4;
        if (n > data.size() - pos) return 3;
        const std::string_view doc(data.data() + pos, n);
        pos += n;
        if (mode == "parse") {
            auto v = json::parse_value_detailed(doc, json::kStrictDocumentOrder);
            if (v) {
                out += "ok ";
                json::write_json(*v, out);
            } else {
                out += "err ";
                for (char c : v.error().to_string()) out += c == '\n' ? ' ' : c;
            }
        } else {
            auto v = json::parse_value_detailed(doc);
            if (v) {
                out += "ok ";
                out += json::canonical_json(*v);
                out += '\t';
                out += json::canonical_json_sha256_hex(*v);
                out += '\t';
                out += json::canonical_json_line_sha256_hex(*v);
            } else {
                out += "err";
            }
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
