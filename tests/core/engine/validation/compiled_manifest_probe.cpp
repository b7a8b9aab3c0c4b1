// A command-line probe of the compiled-lane manifest reader and validation
// for tests/python/test_compiled_execution_manifest.py: it reads one
// manifest file and prints one JSON line,
//   {"ok": true, "manifest": <the manifest written back in declaration order>}
//   {"ok": false, "stage": "read", "message": "...", "line": L, "column": C}
//   {"ok": false, "stage": "validate", "kind": "...", "message": "..."}
//
//   compiled_manifest_probe read PATH       the reader only
//   compiled_manifest_probe validate PATH   the reader, then the validation
//   compiled_manifest_probe arena PATH      the reader, the validation, then
//                                           the plane-arena contract; adds
//                                           "arena": true|false on success
//   compiled_manifest_probe contract PATH   the reader, then the plane-arena
//                                           contract alone (for records the
//                                           validation would refuse first)
//   compiled_manifest_probe batch CASES     those runs, one a line of CASES
//                                           (tests/support/probe_batch.hpp)
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/engine/evaluation/plane_arena_contract.hpp"
#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/engine/validation/generic_dag_validation.hpp"
#include "core/json/json.hpp"
#include "tests/support/probe_batch.hpp"

using namespace corvesta;

namespace {

int run(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: compiled_manifest_probe read|validate|arena|contract PATH\n";
        return 2;
    }
    const std::string command = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    json::Object out;
    auto manifest = manifest_records::read_execution_manifest_document(std::string_view(text));
    if (!manifest) {
        out.push_back("ok", json::Value(false));
        out.push_back("stage", json::Value(std::string("read")));
        out.push_back("message", json::Value(manifest.error().message));
        out.push_back("line", json::Value(manifest.error().line));
        out.push_back("column", json::Value(manifest.error().column));
    } else if (command == "contract") {
        if (auto arena = evaluation::load_compiled_plane_arena(*manifest); !arena) {
            out.push_back("ok", json::Value(false));
            out.push_back("stage", json::Value(std::string("arena")));
            out.push_back("kind", json::Value(std::string(kind_name(arena.error().kind))));
            out.push_back("message", json::Value(arena.error().message));
        } else {
            out.push_back("arena", json::Value(*arena));
        }
    } else if (command == "validate" || command == "arena") {
        const auto refuse = [&](std::string stage, const CorvestaError& e) {
            out.push_back("ok", json::Value(false));
            out.push_back("stage", json::Value(std::move(stage)));
            out.push_back("kind", json::Value(std::string(kind_name(e.kind))));
            out.push_back("message", json::Value(e.message));
        };
        if (Status st = validation::validate_generic_dag_execution(*manifest); !st) {
            refuse("validate", st.error());
        } else if (command == "arena") {
            if (auto arena = evaluation::load_compiled_plane_arena(*manifest); !arena) refuse("arena", arena.error());
            else out.push_back("arena", json::Value(*arena));
        }
    }
    if (out.members().empty() || (out.members().size() == 1 && (command == "arena" || command == "contract"))) {
        out.push_back("ok", json::Value(true));
        out.push_back("manifest", manifest_records::execution_manifest_value(*manifest));
    }
    std::string line;
    json::write_json(json::Value(std::move(out)), line);
    std::cout << line << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (test_probe::is_batch(argc, argv)) return test_probe::run_batch("compiled_manifest_probe", argv[2], run);
    return run(argc, argv);
}
