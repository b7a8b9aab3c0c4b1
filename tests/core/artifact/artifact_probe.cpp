// A command-line probe of the artifact model for the Python tests: it runs one
// operation on an artifact directory and prints the outcome as one JSON line,
// {"ok": true, ...} or {"ok": false, "kind": "Security", "message": "..."}.
//
//   artifact_probe open PATH [--process REQ] [--read P]... [--open P]...
//                            [--swap STAGE TARGET REPLACEMENT] [--append STAGE TARGET]
//   artifact_probe bootstrap PATH [--process REQ]
//   artifact_probe stage ROOT CONTEXT.json
//   artifact_probe identity PAYLOADS.json
//
// --swap renames REPLACEMENT over TARGET, and --append adds one byte to
// TARGET, when the confined opener reaches STAGE (inspected, opened,
// before-read) for TARGET: the moments between its checks.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/artifact/bootstrap_staging.hpp"
#include "core/engine/recurrence_bootstrap/bootstrap_artifact.hpp"
#include "core/artifact/detail/test_seams.hpp"
#include "core/artifact/loaded_artifact.hpp"
#include "core/artifact/manifest.hpp"
#include "core/artifact/payload_files.hpp"
#include "core/artifact/payload_identity.hpp"
#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "core/json/record.hpp"

namespace fs = std::filesystem;
using namespace corvesta;
using namespace corvesta::artifact;
using corvesta::recurrence_bootstrap::BootstrapArtifact;
using corvesta::recurrence_bootstrap::open_recurrence_bootstrap_artifact;

namespace {

// One pending change to the file system, filled in by main and reached by the hook through its
// context pointer. It is a local of main, so it outlives whichever command runs.
struct FileAction {
    detail::FileOpenStage stage{};
    fs::path target;
    fs::path replacement;  // empty: append one byte instead
    bool done = false;
};

// The hook answers every stage and path the opener reports and acts only on the requested pair.
// Path equality compares the spelling without consulting the disk, so "a/./b" does not match "a/b"
// and TARGET must be written as the opener passes it.
void run_action(detail::FileOpenStage stage, const fs::path& path, void* context) {
    auto* action = static_cast<FileAction*>(context);
    if (action->done || stage != action->stage || path != action->target) return;
    // Marked before the change is made, so the action fires at most once even if the opener
    // reaches the same stage for the target again.
    action->done = true;
    if (action->replacement.empty()) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // it. The extra byte is therefore in the file before the opener continues.
        std::ofstream(action->target, std::ios::app | std::ios::binary) << 'x';
    } else {
        // On POSIX a rename replaces the directory entry and leaves the old file alone. A
        // descriptor opened earlier still refers to the old file, while a new lookup of the path
        // finds the replacement.
        fs::rename(action->replacement, action->target);
    }
}

// An unknown stage name gives nullopt, which main turns into the usage message instead of a probe
// that would silently change nothing.
std::optional<detail::FileOpenStage> parse_stage(std::string_view s) {
    if (s == "inspected") return detail::FileOpenStage::Inspected;
    if (s == "opened") return detail::FileOpenStage::Opened;
    if (s == "before-read") return detail::FileOpenStage::BeforeRead;
    return std::nullopt;
}

// Turns a failed Result into the JSON line. The error travels on stdout like a success, so the
// tests read both outcomes from the same place.
json::Value error_value(const CorvestaError& e) {
    json::Object o;
    o.push_back("ok", json::Value(false));
    o.push_back("kind", json::Value(std::string(kind_name(e.kind))));
    o.push_back("message", json::Value(e.message));
    return json::Value(std::move(o));
}

// Widens each item to 64 bits before it becomes JSON, so one helper serves lists of different
// integer types.
template <class T>
json::Value numbers_value(const std::vector<T>& items) {
    json::Array a;
    for (const auto& n : items) {
        // Signedness is kept: a signed -11 stays -11, where a cast to an unsigned type would print
        // a huge number.
        if constexpr (std::is_signed_v<T>) a.emplace_back(static_cast<std::int64_t>(n));
        else a.emplace_back(static_cast<std::uint64_t>(n));
    }
    return json::Value(std::move(a));
}

// Lists only the keys of the map, in its iteration order; the entries' sizes and digests are left
// out.
json::Value inventory_value(const PayloadMap& inventory) {
    json::Array a;
    for (const auto& [path, entry] : inventory) a.emplace_back(path);
    return json::Value(std::move(a));
}

// The "alias" key is written in either case. With no alias it holds a default-constructed value,
// so a reader can look the key up without testing for it first.
json::Value selection_value(const ProcessSelection& s) {
    json::Object o;
    o.push_back("process_id", json::Value(s.process.id));
    o.push_back("selected_id", json::Value(s.selected_id));
    o.push_back("expression", json::Value(s.expression));
    o.push_back("external_pdgs", numbers_value(s.external_pdgs));
    o.push_back("external_permutation", numbers_value(s.external_permutation));
    o.push_back("alias", s.alias ? json::Value(s.alias->id) : json::Value());
    o.push_back("concrete", json::Value(s.concrete));
    return json::Value(std::move(o));
}

// Returns nullopt only if the file cannot be opened. For an empty file the copy sets failbit on
// the string stream, but str() still gives an empty string, so empty and unreadable stay distinct.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opens the artifact once and serves all requested payloads from it. The first failure returns at
// once through CORVESTA_TRY, so results already gathered are dropped and only the error is
// printed.
Result<json::Value> open_command(const fs::path& path, const std::optional<std::string>& request,
                                 const std::vector<std::string>& reads, const std::vector<std::string>& opens) {
    OpenedProcessArtifact opened = CORVESTA_TRY(open_process_artifact(path, request));
    const LoadedArtifact& artifact = opened.artifact;
    json::Array read_results;
    // Results of --read come first and those of --open follow, whatever their order on the command
    // line. Both kinds share the "reads" array.
    for (const std::string& p : reads) {
        const std::vector<std::uint8_t> bytes = CORVESTA_TRY(read_declared_payload(artifact, p));
        json::Object r;
        r.push_back("path", json::Value(p));
        r.push_back("size", json::Value(static_cast<std::uint64_t>(bytes.size())));
        // The digest is computed here from the bytes that were returned, so a test can compare it
        // with its own file contents.
        r.push_back("sha256", json::Value(sha256_hex(bytes)));
        read_results.emplace_back(std::move(r));
    }
    for (const std::string& p : opens) {
        // This path reports the size held by the opened file and reads no bytes here, which is why
        // its entry has no "sha256".
        OpenPayloadFile file = CORVESTA_TRY(open_declared_payload(artifact, p));
        json::Object r;
        r.push_back("path", json::Value(p));
        r.push_back("size", json::Value(file.size));
        read_results.emplace_back(std::move(r));
    }
    json::Object o;
    o.push_back("ok", json::Value(true));
    o.push_back("root", json::Value(artifact.root.string()));
    o.push_back("artifact_id", json::Value(artifact.manifest.artifact_id));
    o.push_back("selection", selection_value(opened.selection));
    o.push_back("payloads", inventory_value(*artifact.payloads));
    o.push_back("container_members", artifact.evaluator_payload_container
                                         ? json::Value(artifact.evaluator_payload_container->member_count())
                                         : json::Value());
    o.push_back("reads", json::Value(std::move(read_results)));
    return json::Value(std::move(o));
}

// An absent bootstrap is a normal outcome, not an error: the line then has "ok" true, "found"
// false and none of the other keys.
Result<json::Value> bootstrap_command(const fs::path& path, const std::optional<std::string>& request) {
    std::optional<BootstrapArtifact> found = CORVESTA_TRY(open_recurrence_bootstrap_artifact(path, request));
    json::Object o;
    o.push_back("ok", json::Value(true));
    o.push_back("found", json::Value(found.has_value()));
    if (found) {
        o.push_back("process_id", json::Value(found->records.process.id));
        o.push_back("artifact_id", json::Value(found->artifact.manifest.artifact_id));
        o.push_back("payloads", inventory_value(*found->artifact.payloads));
        o.push_back("recipe_offset", json::Value(static_cast<std::uint64_t>(found->records.recipe_offset)));
        o.push_back("image_size", json::Value(static_cast<std::uint64_t>(found->image.size())));
    }
    return json::Value(std::move(o));
}

// The members of a bootstrap build context that staging takes.
struct StagingContext {
    Producer producer;
    ArtifactRuntime runtime;
    ArtifactProcess process;
    std::vector<Payload> payloads;
    EvaluatorPayloadContainerExtension evaluator_payload_container;
};

// Describes how the context file maps onto the struct; all five members are required. The static
// local is built on the first call, and the returned reference stays valid afterwards.
const json::Record<StagingContext>& json_record(json::Tag<StagingContext>) {
    static const json::Record<StagingContext> r(
        "StagingContext",
        {
            json::required("producer", &StagingContext::producer),
            json::required("runtime", &StagingContext::runtime),
            json::required("process", &StagingContext::process),
            json::required("payloads", &StagingContext::payloads),
            json::required("evaluator_payload_container", &StagingContext::evaluator_payload_container),
        });
    return r;
}

// Parses the whole context before staging starts, so an unreadable or malformed file leaves the
// root untouched. The parsed members are moved out, so context must not be read after the staging
// call.
Result<json::Value> stage_command(const fs::path& root, const fs::path& context_path) {
    const std::optional<std::string> text = read_text(context_path);
    if (!text) return fail_invalid_argument("cannot read the context file");
    StagingContext context = CORVESTA_TRY(json::read_record<StagingContext>(*text));
    LoadedArtifact staged = CORVESTA_TRY(stage_recurrence_bootstrap_artifact(
        root, std::move(context.producer), std::move(context.runtime), std::move(context.process),
        std::move(context.payloads), context.evaluator_payload_container));
    json::Object o;
    o.push_back("ok", json::Value(true));
    o.push_back("root", json::Value(staged.root.string()));
    o.push_back("artifact_id", json::Value(staged.manifest.artifact_id));
    o.push_back("payloads", inventory_value(*staged.payloads));
    // Asks the disk rather than the returned object, so the test learns whether a manifest file is
    // really there.
    o.push_back("manifest_exists", json::Value(fs::exists(staged.manifest_path)));
    return json::Value(std::move(o));
}

// Derives both results from the same parsed payload list, so a test can compare them; if either
// fails, only its error is printed.
Result<json::Value> identity_command(const fs::path& payloads_path) {
    const std::optional<std::string> text = read_text(payloads_path);
    if (!text) return fail_invalid_argument("cannot read the payload list");
    const std::vector<Payload> payloads = CORVESTA_TRY(json::read_record<std::vector<Payload>>(*text));
    json::Object o;
    o.push_back("ok", json::Value(true));
    o.push_back("identity", json::Value(CORVESTA_TRY(write_runtime_payload_identity_json(payloads))));
    o.push_back("document", json::Value(CORVESTA_TRY(runtime_payload_identity_document(payloads))));
    return json::Value(std::move(o));
}

// Writes to stderr and leaves stdout empty, so a malformed command line cannot be mistaken for a
// JSON outcome.
int usage() {
    std::cerr << "usage: artifact_probe open|bootstrap|stage|identity ...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    std::vector<std::string> positional;
    std::optional<std::string> request;
    std::vector<std::string> reads, opens;
    FileAction action;
    bool has_action = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // The bound checks make an option without its value fall through to the positional list.
        // For "open DIR --read" that list has two entries, so the count check below ends in usage.
        if (arg == "--process" && i + 1 < argc) {
            request = argv[++i];
        } else if (arg == "--read" && i + 1 < argc) {
            reads.emplace_back(argv[++i]);
        } else if (arg == "--open" && i + 1 < argc) {
            opens.emplace_back(argv[++i]);
        } else if ((arg == "--swap" && i + 3 < argc) || (arg == "--append" && i + 2 < argc)) {
            // Each ++i consumes one operand, which the bounds above have already guaranteed: three
            // for --swap and two for --append.
            const auto stage = parse_stage(argv[++i]);
            if (!stage) return usage();
            action.stage = *stage;
            action.target = argv[++i];
            // Only --swap sets a replacement; run_action takes an empty one as the request to
            // append.
            if (arg == "--swap") action.replacement = argv[++i];
            has_action = true;
        } else {
            positional.push_back(arg);
        }
    }
    // Installed after all arguments are parsed and before any command runs, so the hook sees a
    // complete action from the first file opened.
    if (has_action) detail::set_file_open_hook(&run_action, &action);

    Result<json::Value> result = fail_invalid_argument("unknown command");
    if (command == "open" && positional.size() == 1) {
        result = open_command(positional[0], request, reads, opens);
    } else if (command == "bootstrap" && positional.size() == 1) {
        result = bootstrap_command(positional[0], request);
    } else if (command == "stage" && positional.size() == 2) {
        result = stage_command(positional[0], positional[1]);
    } else if (command == "identity" && positional.size() == 1) {
        result = identity_command(positional[0]);
    } else {
        return usage();
    }
    // A failed operation also exits with 0. Callers must look at "ok"; status 2 is kept for wrong
    // usage.
    std::cout << json::to_json(result ? *result : error_value(result.error())) << "\n";
    return 0;
}
