// A command-line front end of the test-side row-image tool for the Python
// generator (tests/support/artifact_builder.py, JIT kernel packs):
//
//   jit_row_image_probe LISTING COMPLEX_INPUTS OUTPUT
//       compile the Symbolica listing in the file LISTING over COMPLEX_INPUTS
//       complex parameters into a row application image written to OUTPUT
//
// Exits with 0 when the image is written, 1 when the listing does not compile,
// 2 on a malformed command line.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tests/support/jit/row_image.hpp"
#include "tests/support/whole_file.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: jit_row_image_probe LISTING COMPLEX_INPUTS OUTPUT\n";
        return 2;
    }
    const std::string listing = corvesta::test_support::read_whole_text(argv[1]);
    const auto image = corvesta::test_support::jit_row_image(listing, std::strtoull(argv[2], nullptr, 10));
    if (image.empty()) return 1;
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return out ? 0 : 1;
}
