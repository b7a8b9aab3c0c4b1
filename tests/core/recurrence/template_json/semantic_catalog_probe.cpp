// Probe for the Python tests: reads length-prefixed catalogue documents
// (u32 little-endian length, then the bytes) and prints one line for each:
//   "ok <catalog digest>"      authenticated and read
//   "err <message>"            refused by the parser, the authentication or
//                              the reading (line feeds in the message as blanks)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/json/json.hpp"
#include "core/recurrence/template_json/semantic_catalog.hpp"
#include "tests/support/whole_file.hpp"

namespace json = corvesta::json;
namespace rec = corvesta::recurrence;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: semantic_catalog_probe FILE\n";
        return 2;
    }
    const std::string data = corvesta::test_support::read_whole_text(argv[1]);
    std::string out;
    std::size_t pos = 0;
    auto refuse = [&out](const std::string& message) {
        out += "err ";
        for (char c : message) out += c == '\n' ? ' ' : c;
    };
    while (data.size() - pos >= 4) {
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k)
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + k])) << (8 * k);
        pos += 4;
        if (n > data.size() - pos) return 3;
        const std::string_view doc(data.data() + pos, n);
        pos += n;
        auto v = json::parse_value(doc);
        if (!v) {
            refuse(v.error().message);
        } else if (auto auth = rec::authenticate_semantic_catalog_json(*v); !auth) {
            refuse(auth.error().message);
        } else {
            const std::string digest = rec::semantic_catalog_digest(*v->as_object());
            auto read = rec::read_semantic_catalog_json(std::move(*v));
            if (read) out += "ok " + digest;
            else refuse(read.error().message);
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
