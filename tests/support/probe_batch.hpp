// The batch mode of the command-line probes behind the Python tests:
// `PROBE batch CASES` runs each line of CASES (the arguments of one run,
// tab-separated) as a run of the probe with those arguments would, one
// after another in this process, and ends each case's output on both
// streams with a line "@@case-end <exit status>", flushed, so that a crash
// loses no earlier case's output (tests/support/probe_io.py). CASES may be
// a pipe (/dev/stdin): a case is read only once the previous one has
// ended, so a test can hand the probe its cases one at a time and pay for
// one process start a worker, not one a run.
//
// A run must keep nothing that changes the next one: each reads its inputs
// again and returns its exit status instead of calling exit().
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace corvesta::test_probe {

// Whether argv asks for the batch mode ("batch CASES").
inline bool is_batch(int argc, char** argv) { return argc == 3 && std::strcmp(argv[1], "batch") == 0; }

// Runs the cases of the file at `cases_path` through `run(argc, argv)`,
// argv[0] being `program`; exit status 2 when the file cannot be opened.
template <class Run>
int run_batch(const char* program, const char* cases_path, Run&& run) {
    std::ifstream cases(cases_path);
    if (!cases) return 2;
    for (std::string line; std::getline(cases, line);) {
        std::vector<std::string> words{program};
        std::istringstream fields(line);
        for (std::string word; std::getline(fields, word, '\t');) words.push_back(word);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const int status = run(static_cast<int>(words.size()), argv.data());
        // Both the iostreams and stdio may hold the case's output.
        std::cout.flush();
        std::printf("@@case-end %d\n", status);
        std::fflush(stdout);
        std::cerr.flush();
        std::fprintf(stderr, "@@case-end %d\n", status);
        std::fflush(stderr);
    }
    return 0;
}

}  // namespace corvesta::test_probe
