// A command-line front end of the helicity-dispatch reader and publisher, so
// that the Python tests can compare them with an independent coding
// (tests/support/recurrence/helicity_dispatch.py).
//
//   helicity_dispatch_probe decode FILE    decode a payload: its per-helicity group lists
//   helicity_dispatch_probe publish DEST   publish the three-helicity reference dispatch
//   helicity_dispatch_probe recode FILE DEST   decode a payload and publish it again
//   helicity_dispatch_probe batch CASES    those runs, one a line of CASES
//                                          (tests/support/probe_batch.hpp)
//
// Each prints one JSON object; failures as {"ok": false, "kind", "message"}.
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "tests/support/probe_batch.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
constexpr auto& report = test_probe::report_error;

// The same reference as helicity_dispatch_test.cpp and the Python coding:
// three helicities; contributions [0, 2) for {0, 2} and [2, 3) for {1}, one
// finalization for all, closures [0, 2) for {0, 2}.
Result<DirectHelicityDispatch> reference() {
    DirectHelicityDispatchParts d;
    d.support_domains = {{0, 1}, {1, 1}, {2, 1}};
    d.support_words = {0b101, 0b010, 0b111};
    d.split_row_groups = {{1, DirectExecutorRole::Contribution, 1, 0, 2, 0},
                          {1, DirectExecutorRole::Contribution, 1, 2, 1, 1},
                          {1, DirectExecutorRole::Finalization, 2, 0, 1, 2},
                          {1, DirectExecutorRole::Closure, 3, 0, 2, 0}};
    d.dispatches = {{0, 0, 3}, {1, 3, 2}, {2, 5, 3}};
    d.dispatch_group_ids = {0, 2, 3, 1, 2, 0, 2, 3};
    d.runtime_layout_digest = sha256(std::string_view("layout"));
    d.source_row_count = 2;
    d.contribution_row_count = 3;
    d.finalization_row_count = 1;
    d.closure_row_count = 2;
    d.amplitude_destination_count = 1;
    d.direct_executor_count = 4;
    d.resolved_helicity_count = 3;
    return validate_helicity_dispatch(std::move(d));
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "decode") {
        const auto dispatch = decode_helicity_dispatch(test_probe::read_file(args[1]));
        if (!dispatch) return report(dispatch.error());
        std::vector<std::string> lists;
        for (std::uint32_t h = 0; h < dispatch->resolved_helicity_count(); ++h) {
            const auto ids = dispatch->group_ids_for_helicity(h);
            if (!ids) return report(ids.error());
            lists.push_back(fmt::format("[{}]", fmt::join(*ids, ", ")));
        }
        std::cout << fmt::format("{{\"ok\": true, \"groups\": [{}]}}\n", fmt::join(lists, ", "));
        return 0;
    }
    if (args.size() == 2 && args[0] == "publish") {
        const auto dispatch = reference();
        if (!dispatch) return report(dispatch.error());
        const auto published = publish_helicity_dispatch(args[1], *dispatch);
        if (!published) return report(published.error());
        std::cout << fmt::format("{{\"ok\": true, \"size_bytes\": {}, \"sha256\": \"{}\"}}\n", published->size_bytes,
                                 to_hex(published->sha256));
        return 0;
    }
    if (args.size() == 3 && args[0] == "recode") {
        const auto dispatch = decode_helicity_dispatch(test_probe::read_file(args[1]));
        if (!dispatch) return report(dispatch.error());
        const auto published = publish_helicity_dispatch(args[2], *dispatch);
        if (!published) return report(published.error());
        std::cout << fmt::format("{{\"ok\": true, \"size_bytes\": {}, \"sha256\": \"{}\"}}\n", published->size_bytes,
                                 to_hex(published->sha256));
        return 0;
    }
    return test_probe::usage("helicity_dispatch_probe decode FILE | publish DEST | recode FILE DEST");
}

}  // namespace

int main(int argc, char** argv) {
    if (corvesta::test_probe::is_batch(argc, argv))
        return corvesta::test_probe::run_batch("helicity_dispatch_probe", argv[2], run);
    return run(argc, argv);
}
