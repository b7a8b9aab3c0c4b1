/*
 * Gives Python one function that lowers recurrence inputs to a direct plan file on disk and
 * returns a dictionary describing it. The entry point converts its Python arguments into Arguments
 * while it holds the interpreter lock, then lower() works on that C++ data with the lock released,
 * taking it back briefly for signal checks and progress calls. lower() publishes the plan and
 * keeps in Outcome what build_result() needs, since the plan's tables are spent by then. An
 * exception raised by a signal handler travels in Arguments::interrupted, because a Status cannot
 * carry a Python object. The plan is on disk before the dictionary exists, so the entry point
 * removes it again when an interrupt or a failed result build follows.
 */
#include "python/recurrence_lowering.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/direct_lowering/exact_sections.hpp"
#include "core/recurrence/direct_lowering/lowering_driver.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/recurrence_process.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/template/process_authentication.hpp"
#include "python/errors.hpp"
#include "python/fixed_key_dict.hpp"
#include "python/path_argument.hpp"
#include "python/py_convert.hpp"
#include "python/py_ref.hpp"
#include "python/recurrence_exact_sections.hpp"
#include "python/recurrence_numerical_evidence.hpp"
#include "python/recurrence_relation_report.hpp"
#include "core/recurrence/relation/evidence_baseline.hpp"
#include "python/recurrence_tables.hpp"
#include "python/recurrence_template.hpp"

namespace corvesta::python {
namespace {

using recurrence::RecurrenceProgressEvent;
using Clock = std::chrono::steady_clock;

// Whole seconds and the remainder are converted apart, so a long run loses no precision in one
// large nanosecond count: 2500000000 ns gives 2 + 500000000 / 1e9 = 2.5.
double seconds_since(Clock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
}

// A SHA-256 digest is 32 bytes, so its text has exactly 64 hex digits. Uppercase digits are
// refused too, which leaves one spelling for each digest. The entry point uses this for its
// ValueError; lower() still parses the accepted text into bytes.
bool lowercase_digest_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string hex(const Sha256Digest& digest) { return to_hex(std::span<const std::uint8_t>(digest)); }

// The exception as Python displays it: "TypeName: text".
std::string fetch_exception_text() {
    // Fetching clears the interpreter's error and hands over three owned references. Normalizing
    // may replace those pointers, for instance when the value was stored as a plain string, so the
    // PyRefs take them only afterwards.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_traceback = PyRef::steal(traceback);
    // The type name may carry a module path; only the part after the last dot is shown, so
    // "pkg.mod.SomeError" becomes "SomeError" and "ValueError" stays as it is.
    std::string name = type != nullptr ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    // This text stays when str() itself raises, or when its result has no UTF-8 form, as with a
    // lone surrogate.
    std::string text = "<exception str() failed>";
    if (value != nullptr) {
        PyRef shown = PyRef::steal(PyObject_Str(value));
        if (shown) {
            Py_ssize_t size = 0;
            if (const char* data = PyUnicode_AsUTF8AndSize(shown.get(), &size)) text.assign(data, size);
        }
        // The str() call and the UTF-8 conversion can each set a new error. It is dropped here, so
        // the caller can give the lock back with no exception pending.
        PyErr_Clear();
    }
    return name + ": " + text;
}

// Hands the heap's free pages back to the system. A big lowering frees
// millions of small blocks (current keys, pending contributions, closure-proof
// vectors) between phases whose large tables are mapped anew and whose
// Python objects live in their own arenas: neither reuses those pages, so
// without this the resident size keeps every phase's garbage (at g g -> 6 g
// some gigabytes).
void release_free_heap_pages() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

// The peaks the construction reports, for the result.
struct ProgressPeaks {
    // Each number is the highest value seen in a single report, not a sum over reports.
    std::uint64_t current_count = 0, contribution_count = 0, dynamic_color_state_count = 0,
                  color_target_prune_count = 0;
    // Keeps one maximum for each stage, and build_result() adds these maxima. Stage 2 reporting 10
    // and then 40, and stage 3 reporting 25, end as 40 + 25 = 65.
    std::map<std::uint64_t, std::uint64_t> candidate_parent_pairs;  // per stage

    // Only the reports made at fixed points of the construction count: a
    // periodic one would make the published summary depend on timing.
    void record(const RecurrenceProgressEvent& e) {
        if (e.periodic) return;
        current_count = std::max(current_count, e.current_count);
        contribution_count = std::max(contribution_count, e.contribution_count);
        dynamic_color_state_count = std::max(dynamic_color_state_count, e.dynamic_color_state_count);
        color_target_prune_count = std::max(color_target_prune_count, e.color_target_prune_count);
        if (e.stage_index) {
            // emplace leaves an entry that is already there untouched, so only a repeated stage
            // needs the comparison. An event without a stage index does not reach the map.
            auto [it, fresh] = candidate_parent_pairs.emplace(*e.stage_index, e.candidate_parent_pair_count);
            if (!fresh) it->second = std::max(it->second, e.candidate_parent_pair_count);
        }
    }
};

// Returns false at the first entry that fails, with the Python error still set; the caller turns
// that error into text and drops the half-filled dictionary.
bool build_progress_dict(PyObject* dict, const RecurrenceProgressEvent& e) {
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"phase_index", e.phase_index},
        {"phase_total", e.phase_total},
        {"stage_total", e.stage_total},
        {"candidate_parent_pair_count", e.candidate_parent_pair_count},
        {"current_count", e.current_count},
        {"contribution_count", e.contribution_count},
        {"dynamic_color_state_count", e.dynamic_color_state_count},
        {"color_target_prune_count", e.color_target_prune_count}};
    if (!set_item(dict, "step", to_python(e.step))) return false;
    for (const auto& [key, value] : counts)
        if (!set_item(dict, key, to_python(value))) return false;
    // An entry of this group is left out, not set to None, when the event has no value for it. A
    // callback has to test for the key before reading it.
    const std::pair<const char*, const std::optional<std::uint64_t>*> optional[] = {
        {"stage_index", &e.stage_index},
        {"subset_size", &e.subset_size},
        {"candidate_parent_pair_total", &e.candidate_parent_pair_total}};
    for (const auto& [key, value] : optional)
        if (value->has_value() && !set_item(dict, key, to_python(**value))) return false;
    return true;
}

// A Python error raised by a signal handler while the lock was released:
// kept (owned references) until the lock is back for good and the error can
// be raised as it is.
struct PendingPythonError {
    // The type alone tells whether an error is held, since a fetched error may have a null value
    // or traceback. There is no destructor: the entry point hands the references back through
    // PyErr_Restore, so a new path out of it must do the same.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    explicit operator bool() const { return type != nullptr; }
};

// Without a callback no Python code runs during a long lowering, so a Ctrl-C
// would only be seen after the plan was published. Called on the lowering
// thread with the lock released; takes it back for the check only.
Status check_pending_signals(PendingPythonError& pending) {
    // Python runs signal handlers on the main thread only. When the lowering was called from
    // another thread, PyErr_CheckSignals returns 0 here and the lowering goes on.
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() < 0;
    // The first error is kept. Fetching a second one over it would lose the references already
    // owned, so a later error is cleared by the next line instead.
    if (raised && !pending) PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
    PyErr_Clear();
    PyGILState_Release(state);
    // This status only stops the lowering. The caller of the Python function gets the kept
    // exception, because the entry point looks at the pending error before it looks at the
    // outcome.
    if (raised) return fail_invalid_argument("recurrence direct lowering was interrupted");
    return {};
}

// Called on the lowering thread with the interpreter lock released; takes it
// for the dictionary and the call only.
Status call_progress_callback(PyObject* callback, const RecurrenceProgressEvent& event, PendingPythonError& pending) {
    // With a callback there is no separate signal check: the interpreter runs pending handlers
    // while it executes the callback's Python code.
    if (callback == nullptr) return check_pending_signals(pending);
    const PyGILState_STATE state = PyGILState_Ensure();
    // Holds C++ text only, so it can outlive the lock; the Python exception itself does not leave
    // the locked part.
    std::optional<std::string> failure;
    {
        // The dictionary and the returned object must be released while the lock is held, so this
        // inner scope has to close before PyGILState_Release.
        PyRef dict = PyRef::steal(PyDict_New());
        bool ok = dict && build_progress_dict(dict.get(), event);
        if (ok) {
            // The returned value is ignored; only an exception counts as a failure. That exception
            // is reported as text inside an invalid-argument error and is not raised again as its
            // own type.
            PyRef returned = PyRef::steal(PyObject_CallOneArg(callback, dict.get()));
            ok = static_cast<bool>(returned);
        }
        if (!ok) failure = fetch_exception_text();
    }
    PyGILState_Release(state);
    if (failure) return fail_invalid_argument("recurrence progress callback failed: " + *failure);
    return {};
}

// The converted inputs of one call. lower() takes it by mutable reference and spends parts of it:
// the templates are moved away, the evidence bytes are freed and the policy is replaced by the
// checked one. It can therefore serve one lowering only.
struct Arguments {
    recurrence::RecurrenceBuilderInput builder;
    recurrence::RecurrenceTemplateInput templates;
    std::string catalog_json;
    // The entry point checks that both texts look like digests before the lock is released;
    // lower() turns them into bytes.
    std::string pack_digest_text, schedule_digest_text;
    std::filesystem::path destination;
    // Empty when the caller asked for no helicity dispatch; lower() chooses between its two
    // lowering paths by this.
    std::optional<std::filesystem::path> dispatch_destination;
    recurrence::RelationDiscoveryPolicy policy;
    // Tells an empty bytes object, which counts as given evidence, from None, and stays true after
    // lower() has freed the bytes.
    bool evidence_given = false;
    std::vector<std::uint8_t> evidence;  // copied: the lock is released while it is read
    // Zero passes the argument conversion; lower() is what refuses it.
    std::uint32_t point_tile_size = 0, workspace_mib = 0;
    PyObject* callback = nullptr;  // borrowed from the caller's frame
    // Filled while lower() runs and read by the entry point once the lock is back.
    PendingPythonError interrupted;
};

// Seconds for each phase. The entry point fills python_extraction and lower() the others.
// native_total spans the whole of lower(), so it also covers the steps between the timed phases
// and is not their sum; python_extraction lies outside it.
struct Timings {
    double python_extraction = 0, catalog_authentication = 0, semantic_construction = 0, direct_lowering = 0,
           serialization = 0, native_total = 0;
};

struct HelicityDispatchOutcome {
    PublishedHelicityDispatch published;
    std::uint64_t resolved_helicity_count = 0;
};

// What is left of a successful lowering. It owns copies of the counts and digests because the
// plan's tables have been moved into the sections by the time the dictionary is built.
// build_result() moves the sections out, so an Outcome can be turned into a dictionary once.
struct Outcome {
    std::string builder_sha256, template_sha256, pack_digest, catalog_digest, process_id;
    std::optional<recurrence::RecurrenceExactSections> sections;
    std::vector<std::vector<std::int32_t>> resolved_helicities;
    DirectRecurrencePlanParts counts;  // the tables are dropped, the scalars kept
    // Table sizes taken while the plan is still whole. Use these and not the tables inside counts,
    // most of which were not filled.
    std::uint64_t current_count = 0, source_rows = 0, contributions = 0, finalizations = 0, closures = 0,
                  row_groups = 0, momentum_forms = 0, selector_domains = 0, replay_targets = 0, exact_factors = 0,
                  semantic_components = 0, prepared_kernel_count = 0;
    std::string semantic_digest, runtime_layout_digest;
    PublishedDirectPlanContainer published;
    std::optional<recurrence::ClosureTargetDomainCertificate> structural_zero;
    std::optional<recurrence::RelationDiscoveryOutcome> relations;
    // Per representative sector, ascending: its selector work and the number
    // of public flows replayed from it.
    std::vector<std::pair<DirectSelectorCensus, std::uint64_t>> representatives;
    std::optional<std::string> structural_zero_digest;
    recurrence::RecurrenceConstructionTelemetry telemetry;
    ProgressPeaks peaks;
    Timings timings;
    std::uint32_t strategy = 0;
    std::optional<HelicityDispatchOutcome> dispatch;
};

bool path_exists(const std::filesystem::path& path) {
    // lstat does not follow a symbolic link, so a link whose target is missing still counts as an
    // occupied path. A failed call reads as absent, for example when the parent directory does not
    // exist.
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

// Runs with the interpreter lock released, so it may touch no Python object except through the two
// functions that take the lock themselves. The order is: check the inputs, construct the program,
// lower it, publish, then move the tables into the sections. The timings come by value with
// python_extraction already filled.
Result<Outcome> lower(Arguments& args, Timings timings) {
    const Clock::time_point native_start = Clock::now();
    // An occupied destination is refused first, before the long construction is paid for.
    if (path_exists(args.destination))
        return fail_invalid_argument(
            fmt::format("recurrence direct-plan destination already exists: {}", args.destination.string()));
    if (args.dispatch_destination) {
        if (path_exists(*args.dispatch_destination))
            return fail_invalid_argument(fmt::format("recurrence helicity-dispatch destination already exists: {}",
                                                     args.dispatch_destination->string()));
        // Evidence is refused even when the mode is off, since the dispatch path below lowers
        // without looking at the policy.
        if (args.policy.mode != recurrence::RelationDiscoveryMode::Off || args.evidence_given)
            return fail_invalid_argument("recurrence helicity-dispatch lowering requires relation discovery off");
    }
    const Sha256Digest pack =
        CORVESTA_TRY(recurrence::parse_semantic_digest_hex(args.pack_digest_text, "prepared kernel pack digest"));
    Outcome out;
    // Both input digests are taken before the inputs are used up: the templates are moved into the
    // catalogue check a few lines below.
    out.builder_sha256 = CORVESTA_TRY(recurrence::verify_builder_input(args.builder));
    out.template_sha256 = CORVESTA_TRY(recurrence::compute_template_input_digest(args.templates));
    // The caller names the kernel pack and so does the template input. The two must agree, or the
    // plan would be bound to a pack other than the one its templates were prepared for.
    if (args.templates.prepared_kernel_pack_digest != pack)
        return fail_integrity("recurrence prepared-kernel pack digest does not match the authenticated template");
    auto tables = CORVESTA_TRY(recurrence::read_builder_tables(args.builder));
    auto process = CORVESTA_TRY(recurrence::build_recurrence_process(std::move(tables)));
    auto catalog = CORVESTA_TRY(recurrence::check_recurrence_template_input(std::move(args.templates)));
    auto authenticated =
        CORVESTA_TRY(recurrence::authenticate_recurrence_process(std::move(process), std::move(catalog)));
    // A reference into the authenticated catalogue, which stays in place to the end of this
    // function.
    const recurrence::RecurrenceTemplateInput& input = authenticated.catalog.input;
    if (args.evidence_given) {
        // The schema comes from this lowering's own inputs, so it is built
        // (and can fail) before the outside bytes are read at all.
        const auto schema =
            CORVESTA_TRY(build_runtime_parameter_schema_v2(authenticated.process, authenticated.catalog));
        auto evidence = CORVESTA_TRY(recurrence::decode_compressed_relation_evidence(args.evidence, schema));
        // The policy goes in by value and comes back checked, now carrying the decoded evidence;
        // the baseline comparison below depends on that member.
        args.policy =
            CORVESTA_TRY(recurrence::check_relation_evidence_options(std::move(args.policy), std::move(evidence)));
        // Swapping with an empty vector gives the storage back at once, where clear() would keep
        // the capacity through the whole construction.
        std::vector<std::uint8_t>().swap(args.evidence);
    }

    // The same clock variable is restarted for each phase, so a step placed between one phase's
    // end and the next one's start is counted in native_total only.
    Clock::time_point phase = Clock::now();
    // The JSON catalogue is read against the pack digest and the two digests of the authenticated
    // template, which ties all three inputs together before any of its content is used.
    auto direct = CORVESTA_TRY(recurrence::read_direct_template_catalog(args.catalog_json, pack, input.catalog_digest,
                                                                        input.compiled_model_digest));
    timings.catalog_authentication = seconds_since(phase);
    out.process_id = authenticated.process.summary.process_id;
    const Sha256Digest schedule =
        CORVESTA_TRY(recurrence::parse_semantic_digest_hex(args.schedule_digest_text, "recurrence schedule digest"));

    phase = Clock::now();
    // The sink copies the callback pointer but refers to the peaks and the pending error. Those
    // live in out and args, both of which outlast the construction call.
    PyObject* callback = args.callback;
    ProgressPeaks& peaks = out.peaks;
    PendingPythonError& interrupted = args.interrupted;
    const recurrence::RecurrenceProgressSink sink = [callback, &peaks,
                                                     &interrupted](const RecurrenceProgressEvent& event) -> Status {
        // Recording comes first and ignores periodic events; the callback, or the signal check
        // when there is no callback, still runs for those.
        peaks.record(event);
        return call_progress_callback(callback, event, interrupted);
    };
    // Only the program is lowered: the builder's tables go as the program
    // takes them, before the lowering's own rows are made, and nothing here
    // reads the construction digest.
    recurrence::RecurrenceConstructionOptions construction_options;
    construction_options.program_only = true;
    construction_options.construction_digest = false;
    auto construction = CORVESTA_TRY(recurrence::construct_recurrence_program(
        authenticated.process, authenticated.catalog, sink, true, construction_options));
    // From here on the program is used through a reference, so a construction that succeeded
    // without one has to stop here.
    if (!construction.program) return fail_internal("recurrence builder returned no program");
    // Refers into construction.program. It must not be read once the program has been moved into a
    // lowering, and it dangles after the reset that follows.
    recurrence::RecurrenceProgram& program = *construction.program;
    out.telemetry = construction.telemetry;
    // Strategy, telemetry and closure domain are taken now, because the lowering spends the
    // program and build_result() needs them afterwards.
    out.strategy = program.strategy;
    if (program.closure_target_domain) {
        // Copied and not moved, since the program has still to be lowered with its own certificate
        // in place.
        out.structural_zero = *program.closure_target_domain;
    }
    timings.semantic_construction = seconds_since(phase);
    // No lowering reads the program's dynamic colour states (the program's
    // validation did, inside the construction): they go before the heap's
    // free pages are given back, and with them the pages they alone kept.
    std::vector<LcColorForest>().swap(program.color_states);
    release_free_heap_pages();

    // This phase includes the extra baseline lowering when evidence was given, so direct_lowering
    // then covers two lowerings of the program.
    phase = Clock::now();
    // Both sizes are tested ahead of the options that carry them, so neither lowering path sees a
    // zero.
    if (args.point_tile_size == 0) return fail(recurrence::direct_lowering_error("point tile size must be positive"));
    if (args.workspace_mib == 0) return fail(recurrence::direct_lowering_error("workspace MiB must be positive"));
    const recurrence::DirectLoweringOptions options{schedule, pack, direct.catalog_digest, args.point_tile_size,
                                                    args.workspace_mib};
    // The baseline is lowered from the program without moving it, so the program can be lowered
    // again below. The baseline plan lives in this block only and is freed before the final
    // lowering needs memory.
    if (args.policy.evidence) {
        // The evidence names the plan lowered without relation discovery; it
        // must be this lowering's own.
        const DirectRecurrencePlan baseline = CORVESTA_TRY(recurrence::lower_direct_plan_with_default_policy(
            program, authenticated.catalog, direct.prepared, options));
        CORVESTA_TRY(recurrence::check_relation_evidence_baseline(*args.policy.evidence, baseline, out.process_id));
    }
    // The projection certificate is published with the plan; the lowering
    // below spends the rest of the program.
    const std::optional<std::vector<std::uint8_t>> certificate = std::move(program.color_projection_certificate);
    // Filled by whichever branch runs. It is optional so that the plan can be made inside a branch
    // and moved out as a whole at the end.
    std::optional<DirectRecurrencePlan> lowered_plan;
    std::optional<DirectHelicityDispatch> dispatch;
    // Relation discovery is known to be off on this path, from the check at the start, so the
    // policy is not passed on and out.relations stays empty.
    if (args.dispatch_destination) {
        // The projection comes first: a program that is not an all-flow
        // union is refused by it before anything is lowered. The lowering
        // spends the program.
        auto with_dispatch = CORVESTA_TRY(
            recurrence::lower_helicity_dispatch(std::move(program), authenticated.catalog, direct.prepared, options));
        lowered_plan.emplace(std::move(with_dispatch.first));
        dispatch.emplace(std::move(with_dispatch.second));
    } else {
        // The last lowering of the program spends it (its tables go as they
        // are lowered, its closure proofs move into the plan).
        auto lowered = CORVESTA_TRY(recurrence::lower_direct_plan_with_policy(std::move(program), authenticated.catalog,
                                                                              direct.prepared, options, args.policy));
        lowered_plan.emplace(std::move(lowered.first));
        // Only this branch sets the relations, which decides whether the summary gets a
        // "relation_discovery" entry.
        out.relations = std::move(lowered.second);
    }
    // Valid until the plan is moved into the sections near the end; whatever the result needs from
    // the plan has to be copied before that.
    const DirectRecurrencePlan& plan = *lowered_plan;
    timings.direct_lowering = seconds_since(phase);
    // The plan is all that is published besides the projection certificate:
    // the program goes before the plan is written (at g g -> 6 g it is
    // gigabytes beside the plan and its container bytes).
    construction.program.reset();
    release_free_heap_pages();

    // Collected from the whole plan, while its tables are still there.
    out.resolved_helicities = CORVESTA_TRY(recurrence::collect_direct_resolved_helicity_ranges(plan));
    const DirectRecurrencePlanParts& p = plan.parts();
    for (const DirectCurrent& current : p.currents) {
        // Each current may have several components, so this total is larger than the current count
        // in general. Two currents with 4 and 2 components add 6. The sum is checked, because a
        // wrapped total would give a wrong reuse count in the summary.
        const auto sum = checked_add<std::uint64_t>(out.semantic_components, current.component_count);
        if (!sum) return fail_invalid_argument("recurrence semantic component count exceeds u64");
        out.semantic_components = *sum;
    }
    out.current_count = p.currents.size();
    out.source_rows = p.sources.size();
    out.contributions = p.contributions.size();
    out.finalizations = p.finalizations.size();
    out.closures = p.closures.size();
    out.row_groups = p.row_groups.size();
    out.momentum_forms = p.momentum_forms.size();
    out.selector_domains = p.selector_domains.size();
    out.replay_targets = p.replay_targets.size();
    out.exact_factors = p.exact_factors.size();
    out.prepared_kernel_count = direct.prepared_kernel_count;
    out.semantic_digest = hex(p.semantic_digest);
    out.runtime_layout_digest = hex(plan.runtime_layout_digest());
    out.pack_digest = hex(pack);
    out.catalog_digest = hex(direct.catalog_digest);
    // Only the members assigned here are filled; the other tables in counts stay empty. The
    // amplitude destinations and resolved helicities are copied whole, since build_result() reads
    // them after the plan has been spent.
    out.counts.strategy = p.strategy;
    out.counts.current_arena_components = p.current_arena_components;
    out.counts.parameter_values = p.parameter_values;
    out.counts.physical_lc_sectors = p.physical_lc_sectors;
    out.counts.direct_executors = p.direct_executors;
    out.counts.retained_helicities = p.retained_helicities;
    out.counts.amplitude_destinations = p.amplitude_destinations;
    out.counts.resolved_helicities = p.resolved_helicities;
    // Counts how many replay targets name each representative sector. Targets with representatives
    // 0, 0 and 3 give 2 flows for sector 0 and 1 for sector 3. For an all-flow union the list
    // stays empty.
    if (p.strategy != RecurrenceStrategy::AllFlowUnion) {
        std::map<std::uint32_t, std::uint64_t> flows;
        for (const ReplayTarget& target : p.replay_targets) {
            std::uint64_t& count = flows[target.representative];
            // Tested before the increment: the largest 64-bit value would otherwise wrap to 0.
            if (count == ~std::uint64_t{0}) return fail_invalid_argument("recurrence public-flow count exceeds u64");
            ++count;
        }
        // The map iterates by ascending sector, which gives the list its order. The census is
        // asked of the plan now, as the plan cannot answer once its tables are moved.
        for (const auto& [sector, count] : flows)
            out.representatives.emplace_back(CORVESTA_TRY(plan.selector_census(sector)), count);
    }

    // The direct lowering reports no progress: a Ctrl-C during it is seen
    // here, before anything is written.
    CORVESTA_TRY(check_pending_signals(args.interrupted));
    phase = Clock::now();
    // A view into the certificate's own bytes, not a copy, so the certificate must stay alive
    // until the container is written. Without a certificate the body stays empty and the container
    // is published without one.
    std::optional<std::span<const std::uint8_t>> body;
    if (certificate) body = std::span<const std::uint8_t>(certificate->data(), certificate->size());
    // The returned record is more than a report: it identifies the file this call created, and
    // each later removal is given it along with the path.
    out.published = CORVESTA_TRY(publish_direct_plan_container(args.destination, plan, body));
    if (dispatch) {
        // The dispatch is published after its plan; a dispatch that cannot be
        // written takes the just-published plan container with it, but only
        // the file this call created, never one put at the path since.
        auto published = publish_helicity_dispatch(*args.dispatch_destination, *dispatch);
        // The outcome of the removal is ignored on purpose, so that the caller sees the error that
        // caused it.
        if (!published) {
            (void)remove_published_direct_plan_container(args.destination, out.published);
            return fail(std::move(published.error()));
        }
        out.dispatch = HelicityDispatchOutcome{*published, dispatch->resolved_helicity_count()};
    }
    // Covers both files when a dispatch was written.
    timings.serialization = seconds_since(phase);
    // The sections take the plan's tables and the catalogue's executors:
    // nothing reads either after them.
    out.sections = recurrence::build_recurrence_exact_sections(std::move(*lowered_plan), out.process_id,
                                                               std::move(direct.executors));
    // Taken after the sections are built, so their cost shows here and in no single phase.
    timings.native_total = seconds_since(native_start);
    out.timings = timings;
    return out;
}

// The program's strategy number is cast straight to the plan's enum, so the two numberings must
// stay the same.
std::string_view layout_name(std::uint32_t strategy) {
    return recurrence_strategy_name(static_cast<RecurrenceStrategy>(strategy));
}

// Rows of the plan as a whole and of each representative's selection: what a
// replayed flow costs against the persisted union of all rows.
PyRef build_selector_work_certificate(const Outcome& o) {
    // Returns null with the Python error set as soon as one step fails. The PyRefs release what
    // has been built up to then, so no return needs its own cleanup.
    PyRef certificate = PyRef::steal(PyDict_New());
    PyRef persisted = PyRef::steal(PyDict_New());
    if (!certificate || !persisted) return {};
    // Currents and components are sizes, not rows. row_count adds the four row tables only: 4
    // sources, 10 contributions, 6 finalizations and 2 closures make 22.
    const std::pair<const char*, std::uint64_t> union_counts[] = {
        {"current_count", o.current_count},
        {"semantic_component_count", o.semantic_components},
        {"source_row_count", o.source_rows},
        {"contribution_count", o.contributions},
        {"finalization_count", o.finalizations},
        {"closure_count", o.closures},
        {"row_count", o.source_rows + o.contributions + o.finalizations + o.closures}};
    for (const auto& [key, value] : union_counts)
        if (!set_item(persisted.get(), key, to_python(value))) return {};
    // Repeats the same counts for one representative's selection, with row_count made of the same
    // four terms, so the two can be compared directly. The list is empty for an all-flow union.
    PyRef representatives = list_from(o.representatives, [](const auto& entry) -> PyRef {
        const auto& [c, flows] = entry;
        PyRef d = PyRef::steal(PyDict_New());
        if (!d || !set_item(d.get(), "representative_sector_id", to_python(c.sector_id))) return {};
        const std::pair<const char*, std::uint64_t> counts[] = {
            {"public_flow_count", flows},
            {"current_count", c.current_count},
            {"semantic_component_count", c.semantic_component_count},
            {"source_row_count", c.source_row_count},
            {"contribution_count", c.contribution_count},
            {"finalization_count", c.finalization_count},
            {"closure_count", c.closure_count},
            {"amplitude_destination_count", c.amplitude_destination_count},
            {"row_count", c.source_row_count + c.contribution_count + c.finalization_count + c.closure_count}};
        for (const auto& [key, value] : counts)
            if (!set_item(d.get(), key, to_python(value))) return {};
        return d;
    });
    // The binding is the name of the summary entry that holds the digest, not a digest itself. The
    // two parts are moved in last, when both are complete.
    if (!representatives || !set_item(certificate.get(), "schema_version", to_python(std::uint64_t{1})) ||
        !set_item(certificate.get(), "binding", to_python(std::string_view("runtime_layout_digest"))) ||
        !set_item(certificate.get(), "persisted_union", std::move(persisted)) ||
        !set_item(certificate.get(), "representatives", std::move(representatives)))
        return {};
    return certificate;
}

// Called with the interpreter lock held. Builds the nested dictionaries from the inside out and
// moves each into its parent; a null return leaves the Python error set and the PyRefs drop what
// was built. The outcome is not const because its sections are moved out.
PyRef build_result(Outcome& o) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return {};
    // Chooses the colour capability the result asks of a runtime: contracted for this one
    // strategy, leading-colour for the others.
    const bool contracted = o.strategy == recurrence::kContractedColorUnion;
    // A borrowed pointer, used only while d still owns the dictionary.
    PyObject* r = d.get();
    PyRef capabilities = to_python(std::vector<std::string>{
        contracted ? "corvesta.recurrence-color.contracted.v1" : "corvesta.recurrence-color.lc.v1",
        "corvesta.recurrence-direct-arena.complex-f64.v1"});
    PyRef container = PyRef::steal(PyDict_New());
    if (!container ||
        !set_item(container.get(), "kind", to_python(std::string_view("pyvorantel-recurrence-runtime-container"))) ||
        !set_item(container.get(), "schema_version", to_python(std::uint64_t{1})) ||
        !set_item(container.get(), "storage_abi", to_python(std::string_view("qelbin-v1"))) ||
        !set_item(container.get(), "member_count", to_python(o.published.member_count)) ||
        !set_item(container.get(), "unpacked_size_bytes", to_python(o.published.unpacked_size_bytes)) ||
        !set_item(container.get(), "index_sha256", to_python(hex(o.published.index_sha256))))
        return {};

    // The inspection summary.
    PyRef summary = PyRef::steal(PyDict_New());
    if (!summary) return {};
    PyObject* s = summary.get();
    const std::pair<const char*, std::string_view> texts[] = {
        {"execution_mode", "recurrence"},
        {"recurrence_plan_abi", "pyvorantel-recurrence-plan-v2"},
        {"runtime_layout_abi", "pyvorantel-recurrence-runtime-layout-v2"},
        {"direct_template_abi", "pyvorantel-recurrence-direct-template-v1"},
        {"process_id", o.process_id},
        {"lc_flow_layout", layout_name(o.strategy)}};
    for (const auto& [key, value] : texts)
        if (!set_item(s, key, to_python(value))) return {};
    if (!set_item(s, "prepared_kernel_count", to_python(o.prepared_kernel_count)) ||
        !set_item(s, "parameter_count", to_python(o.counts.parameter_values)) ||
        !set_item(s, "sector_count", to_python(o.counts.physical_lc_sectors)) ||
        !set_item(s, "direct_executor_count", to_python(o.counts.direct_executors)) ||
        !set_item(s, "semantic_digest", to_python(o.semantic_digest)) ||
        !set_item(s, "runtime_layout_digest", to_python(o.runtime_layout_digest)))
        return {};
    PyRef schedule = PyRef::steal(PyDict_New());
    if (!schedule) return {};
    // The keys do not follow the field names in each case: closures appear here as
    // "closure_term_count" but as "closure_count" in the selector work certificate.
    const std::pair<const char*, std::uint64_t> schedule_counts[] = {
        {"current_count", o.current_count},
        {"source_row_count", o.source_rows},
        {"contribution_count", o.contributions},
        {"finalization_count", o.finalizations},
        {"closure_term_count", o.closures},
        {"amplitude_destination_count", o.counts.amplitude_destinations.size()},
        {"replay_target_count", o.replay_targets},
        {"resolved_helicity_count", o.counts.resolved_helicities.size()},
        {"retained_helicity_count", o.counts.retained_helicities},
        {"exact_factor_count", o.exact_factors}};
    for (const auto& [key, value] : schedule_counts)
        if (!set_item(schedule.get(), key, to_python(value))) return {};
    if (!set_item(s, "schedule", std::move(schedule))) return {};
    PyRef work = build_selector_work_certificate(o);
    if (!work || !set_item(s, "selector_work_certificate", std::move(work))) return {};
    PyRef construction = PyRef::steal(PyDict_New());
    if (!construction) return {};
    // Adds the largest count of each stage, not all reports, so a stage that reported more than
    // once is not counted twice.
    std::uint64_t candidate_pairs = 0;
    for (const auto& [stage, count] : o.peaks.candidate_parent_pairs) candidate_pairs += count;
    // How far the construction grew beyond the finished plan: a peak of 300 currents for 200 kept
    // ones gives 1.5. A final count of 0 is replaced by 1 to avoid dividing by zero, so a peak of
    // 7 then gives 7.0.
    const double current_ratio =
        static_cast<double>(o.peaks.current_count) / static_cast<double>(o.current_count == 0 ? 1 : o.current_count);
    const double contribution_ratio = static_cast<double>(o.peaks.contribution_count) /
                                      static_cast<double>(o.contributions == 0 ? 1 : o.contributions);
    if (!set_item(construction.get(), "peak_current_count", to_python(o.peaks.current_count)) ||
        !set_item(construction.get(), "peak_contribution_count", to_python(o.peaks.contribution_count)) ||
        !set_item(construction.get(), "peak_contribution_count_semantics",
                  to_python(std::string_view("resident-pending-contributions-v1"))) ||
        !set_item(construction.get(), "peak_dynamic_color_state_count", to_python(o.peaks.dynamic_color_state_count)) ||
        !set_item(construction.get(), "color_target_prune_count", to_python(o.peaks.color_target_prune_count)) ||
        !set_item(construction.get(), "candidate_parent_pair_count", to_python(candidate_pairs)) ||
        !set_item(construction.get(), "peak_to_final_current_ratio", to_python(current_ratio)) ||
        !set_item(construction.get(), "peak_to_final_contribution_ratio", to_python(contribution_ratio)) ||
        !set_item(s, "construction", std::move(construction)))
        return {};
    PyRef arena = PyRef::steal(PyDict_New());
    if (!arena) return {};
    // Components that share arena space with others: 120 semantic components in an arena of 80
    // give 40. The comparison comes first because the unsigned subtraction would wrap to a huge
    // number if the arena were the larger one.
    const std::uint64_t reuse = o.semantic_components > o.counts.current_arena_components
                                    ? o.semantic_components - o.counts.current_arena_components
                                    : 0;
    // The packed input, packed output and scatter byte counts are written as constant zeros and
    // are not measured from the plan. The footprint policy depends on the strategy alone.
    if (!set_item(arena.get(), "semantic_component_count", to_python(o.semantic_components)) ||
        !set_item(arena.get(), "current_arena_components", to_python(o.counts.current_arena_components)) ||
        !set_item(arena.get(), "arena_component_reuse_count", to_python(reuse)) ||
        !set_item(arena.get(), "momentum_form_count", to_python(o.momentum_forms)) ||
        !set_item(arena.get(), "selector_domain_count", to_python(o.selector_domains)) ||
        !set_item(arena.get(), "cache_footprint_policy",
                  to_python(std::string_view(o.strategy == recurrence::kTopologyReplay ? "selector-active-max-v1"
                                                                                       : "persisted-arena-v1"))) ||
        !set_item(arena.get(), "row_group_count", to_python(o.row_groups)) ||
        !set_item(arena.get(), "packed_input_bytes", to_python(std::uint64_t{0})) ||
        !set_item(arena.get(), "packed_output_bytes", to_python(std::uint64_t{0})) ||
        !set_item(arena.get(), "scatter_bytes", to_python(std::uint64_t{0})) ||
        !set_item(s, "direct_arena", std::move(arena)))
        return {};
    // The entry is missing, not None, when the plan was lowered together with a dispatch.
    if (o.relations) {
        PyRef report = build_relation_discovery_report(*o.relations);
        if (!report || !set_item(s, "relation_discovery", std::move(report))) return {};
    }
    PyRef member = PyRef::steal(PyDict_New());
    if (!member || !set_item(member.get(), "path", to_python(kDirectPlanMemberPath)) ||
        !set_item(member.get(), "size_bytes", to_python(o.published.plan.size_bytes)) ||
        !set_item(member.get(), "sha256", to_python(hex(o.published.plan.sha256))) ||
        !set_item(member.get(), "container_size_bytes", to_python(o.published.container_size_bytes)) ||
        !set_item(s, "runtime_container_member", std::move(member)))
        return {};
    // Present only when the container was published with a certificate; a reader must treat the
    // key as optional.
    if (o.published.color_projection_certificate) {
        PyRef cert = PyRef::steal(PyDict_New());
        if (!cert || !set_item(cert.get(), "path", to_python(kColorProjectionMemberPath)) ||
            !set_item(cert.get(), "schema_version", to_python(std::uint64_t{1})) ||
            !set_item(cert.get(), "proof_kind", to_python(std::string_view("exact-rectangular-sum-projection"))) ||
            !set_item(cert.get(), "publishable", to_python(true)) ||
            !set_item(cert.get(), "size_bytes", to_python(o.published.color_projection_certificate->size_bytes)) ||
            !set_item(cert.get(), "sha256", to_python(hex(o.published.color_projection_certificate->sha256))) ||
            !set_item(s, "color_projection_certificate", std::move(cert)))
            return {};
    }
    // The summary gives only the number of certified sectors. Their ids go into the entry of the
    // same name at the top level of the result.
    if (o.structural_zero) {
        const recurrence::ClosureTargetDomainCertificate& z = *o.structural_zero;
        PyRef cert = PyRef::steal(PyDict_New());
        if (!cert ||
            !set_item(cert.get(), "proof_kind",
                      to_python(std::string_view("complete-recurrence-closure-target-domain-v1"))) ||
            !set_item(cert.get(), "semantic_digest", to_python(hex(z.semantic_digest))) ||
            !set_item(cert.get(), "sector_count", to_python(z.physical_sector_count)) ||
            !set_item(cert.get(), "resolved_helicity_count", to_python(z.resolved_helicity_count)) ||
            !set_item(cert.get(), "certified_structural_zero_sector_count",
                      to_python(static_cast<std::uint64_t>(z.structural_zero_sectors.size()))) ||
            !set_item(s, "structural_zero_physical_sector_certificate", std::move(cert)))
            return {};
    }
    // The same six numbers appear again in the profile under hyphenated names, so a new phase has
    // to be added to both tables.
    const std::pair<const char*, double> entry_timings[] = {
        {"python_extraction", o.timings.python_extraction},
        {"catalog_authentication", o.timings.catalog_authentication},
        {"semantic_construction", o.timings.semantic_construction},
        {"direct_lowering", o.timings.direct_lowering},
        {"serialization", o.timings.serialization},
        {"native_total", o.timings.native_total}};
    PyRef timings = PyRef::steal(PyDict_New());
    if (!timings) return {};
    for (const auto& [key, value] : entry_timings)
        if (!set_item(timings.get(), key, to_python(value))) return {};
    if (!set_item(s, "generation_timings_seconds", std::move(timings))) return {};

    // The generation profile.
    PyRef profile = PyRef::steal(PyDict_New());
    // Times, counters and sizes are gathered in separate dictionaries first and joined under the
    // profile at the end.
    PyRef profile_timings = PyRef::steal(PyDict_New());
    PyRef counters = PyRef::steal(PyDict_New());
    PyRef serialized = PyRef::steal(PyDict_New());
    if (!profile || !profile_timings || !counters || !serialized) return {};
    // These names label telemetry words 0 to 7 by position, so their order has to follow the order
    // of the words.
    constexpr const char* kPhaseNames[] = {"transition-catalog", "structural-feasibility", "color-target-index",
                                           "structural-demand",  "support-indexing",       "candidate-processing",
                                           "closure-processing", "canonical-emission"};
    // The first eight words are converted as nanoseconds: 1500000000 becomes 1.5 seconds.
    for (std::size_t k = 0; k < 8; ++k)
        if (!set_item(profile_timings.get(), kPhaseNames[k],
                      to_python(static_cast<double>(o.telemetry.words[k]) / 1e9)))
            return {};
    const std::pair<const char*, double> profile_entry[] = {
        {"python-extraction", o.timings.python_extraction},
        {"catalog-authentication", o.timings.catalog_authentication},
        {"semantic-construction-total", o.timings.semantic_construction},
        {"direct-lowering", o.timings.direct_lowering},
        {"serialization", o.timings.serialization},
        {"native-total", o.timings.native_total}};
    for (const auto& [key, value] : profile_entry)
        if (!set_item(profile_timings.get(), key, to_python(value))) return {};
    // The words from 8 on are counters and stay integers. They take their names from the telemetry
    // type, so a word added at the end shows up here without a change. The name is copied into a
    // string because a string_view need not end in a null byte, which c_str() guarantees.
    for (std::size_t k = 8; k < o.telemetry.words.size(); ++k) {
        const std::string name(recurrence::RecurrenceConstructionTelemetry::word_name(k));
        if (!set_item(counters.get(), name.c_str(), to_python(o.telemetry.words[k]))) return {};
    }
    if (!set_item(serialized.get(), "plan_payload", to_python(o.published.plan.size_bytes)) ||
        !set_item(serialized.get(), "container", to_python(o.published.container_size_bytes)) ||
        !set_item(serialized.get(), "unpacked_container", to_python(o.published.unpacked_size_bytes)) ||
        !set_item(profile.get(), "schema_version", to_python(std::uint64_t{1})) ||
        !set_item(profile.get(), "scope", to_python(std::string_view("generation-only"))) ||
        !set_item(profile.get(), "timings_seconds", std::move(profile_timings)) ||
        !set_item(profile.get(), "operation_counters", std::move(counters)) ||
        !set_item(profile.get(), "serialized_bytes", std::move(serialized)))
        return {};

    PyRef helicities = to_python(o.resolved_helicities);
    PyRef destinations = PyRef::steal(PyList_New(0));
    if (!helicities || !destinations) return {};
    // Keeps the plan's order. Each entry becomes a (sector, helicity) tuple, with None for a
    // destination that has no helicity of its own.
    for (const AmplitudeDestination& a : o.counts.amplitude_destinations) {
        PyRef helicity = a.helicity == kDirectAbsent ? PyRef::borrow(Py_None) : to_python(a.helicity);
        PyRef sector = to_python(a.sector);
        if (!helicity || !sector) return {};
        // PyTuple_Pack and PyList_Append both take references of their own, so the PyRefs here
        // still release theirs at the end of each pass.
        PyRef pair = PyRef::steal(PyTuple_Pack(2, sector.get(), helicity.get()));
        if (!pair || PyList_Append(destinations.get(), pair.get()) < 0) return {};
    }
    // At the top level the key is present in any case, with None when the program had no closure
    // domain certificate; in the summary it is left out instead.
    PyRef structural = PyRef::borrow(Py_None);
    if (o.structural_zero) {
        const recurrence::ClosureTargetDomainCertificate& z = *o.structural_zero;
        structural = PyRef::steal(PyDict_New());
        if (!structural ||
            !set_item(structural.get(), "proof_kind",
                      to_python(std::string_view("complete-recurrence-closure-target-domain-v1"))) ||
            !set_item(structural.get(), "sector_ids", to_python(z.structural_zero_sectors)) ||
            !set_item(structural.get(), "semantic_digest", to_python(hex(z.semantic_digest))) ||
            !set_item(structural.get(), "sector_count", to_python(z.physical_sector_count)) ||
            !set_item(structural.get(), "resolved_helicity_count", to_python(z.resolved_helicity_count)))
            return {};
    }
    // The dereference relies on lower() having set the sections before its only successful return.
    // The tables are moved, so the outcome has none left after this.
    PyRef sections = build_recurrence_exact_sections_dict(std::move(*o.sections));
    if (!sections) return {};
    // The dispatch reference the manifest records (its path is the
    // artifact's to choose), or None.
    PyRef dispatch_record = PyRef::borrow(Py_None);
    if (o.dispatch) {
        // The layout digest of the plan published with it is recorded here, so that a dispatch can
        // be matched to its base plan.
        dispatch_record = PyRef::steal(PyDict_New());
        if (!dispatch_record ||
            !set_item(dispatch_record.get(), "abi",
                      to_python(std::string_view("pyvorantel-recurrence-helicity-dispatch-v1"))) ||
            !set_item(dispatch_record.get(), "size_bytes", to_python(o.dispatch->published.size_bytes)) ||
            !set_item(dispatch_record.get(), "sha256", to_python(hex(o.dispatch->published.sha256))) ||
            !set_item(dispatch_record.get(), "base_runtime_layout_digest", to_python(o.runtime_layout_digest)) ||
            !set_item(dispatch_record.get(), "resolved_helicity_count", to_python(o.dispatch->resolved_helicity_count)))
            return {};
    }

    const std::pair<const char*, std::string_view> head[] = {{"kind", "pyvorantel-recurrence-direct-lowering-result"}};
    // The chain stops at the first failure, and the parts not yet moved are released by their own
    // PyRefs.
    if (!set_item(r, head[0].first, to_python(head[0].second)) ||
        !set_item(r, "schema_version", to_python(std::uint64_t{4})) ||
        !set_item(r, "builder_input_abi", to_python(std::string_view("pyvorantel-recurrence-builder-input-v2"))) ||
        !set_item(r, "builder_input_sha256", to_python(o.builder_sha256)) ||
        !set_item(r, "template_input_abi", to_python(std::string_view("pyvorantel-recurrence-template-input-v1"))) ||
        !set_item(r, "template_input_sha256", to_python(o.template_sha256)) ||
        !set_item(r, "prepared_kernel_pack_digest", to_python(o.pack_digest)) ||
        !set_item(r, "direct_template_abi", to_python(std::string_view("pyvorantel-recurrence-direct-template-v1"))) ||
        !set_item(r, "direct_template_catalog_digest", to_python(o.catalog_digest)) ||
        !set_item(r, "recurrence_plan_abi", to_python(std::string_view("pyvorantel-recurrence-plan-v2"))) ||
        !set_item(r, "runtime_layout_abi", to_python(std::string_view("pyvorantel-recurrence-runtime-layout-v2"))) ||
        !set_item(r, "required_runtime_capabilities", std::move(capabilities)) ||
        !set_item(r, "runtime_container", std::move(container)) ||
        !set_item(r, "inspection_summary", std::move(summary)) ||
        !set_item(r, "resolved_helicities", std::move(helicities)) ||
        !set_item(r, "amplitude_destinations", std::move(destinations)) ||
        !set_item(r, "structural_zero_physical_sector_certificate", std::move(structural)) ||
        !set_item(r, "helicity_dispatch", std::move(dispatch_record)) ||
        !set_item(r, "exact_sections", std::move(sections)) || !set_item(r, "generation_profile", std::move(profile)))
        return {};
    return d;
}

// Argument conversions; false with a Python exception set.
bool to_u32(PyObject* value, const char* name, std::uint32_t& out) {
    // Only an int or a subclass of it passes, so True is taken as 1 while 3.0 is refused with a
    // TypeError.
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int", name);
        return false;
    }
    // A negative value or one beyond 64 bits raises inside this call, while 4294967296 converts
    // and is then refused by fits_u32. Both end in the same OverflowError, which names the
    // argument; the original error is cleared first.
    const unsigned long long v = PyLong_AsUnsignedLongLong(value);
    if (PyErr_Occurred() || !fits_u32(v)) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s does not fit an unsigned 32-bit integer", name);
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

// More lenient than to_u32: PyNumber_Index accepts any object with __index__, such as a NumPy
// integer, and raises TypeError for a float. Negative values and values of 2^64 or more give the
// OverflowError.
bool to_u64_index(PyObject* value, const char* name, std::uint64_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s does not fit an unsigned 64-bit integer", name);
        return false;
    }
    out = v;
    return true;
}

bool to_text(PyObject* value, const char* name, std::string& out) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str", name);
        return false;
    }
    // The buffer belongs to the str object, so the text is copied. Using the size and not a
    // terminator keeps embedded null characters.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    // A str holding a lone surrogate has no UTF-8 form; Python has set the error by then.
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

// The Python entry point. All reading of Python objects comes before the lock is released and all
// building of them after it is back. Once lower() has succeeded a plan file exists, so each return
// of null from there on removes it first and keeps the exception that is to be raised.
PyObject* lower_recurrence_direct_v2(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The position of a name here is its index in o below and in each message that uses
        // keywords[k]. Inserting or moving a name shifts those indices and the letters of the
        // format string.
        static const char* keywords[] = {"builder_input",
                                         "prepared_template_input",
                                         "direct_template_catalog_json",
                                         "prepared_kernel_pack_digest",
                                         "schedule_semantic_digest",
                                         "destination",
                                         "point_tile_size",
                                         "workspace_mib",
                                         "relation_discovery_mode",
                                         "relation_discovery_precision_digits",
                                         "relation_discovery_probe_count",
                                         "relation_discovery_verification_probe_count",
                                         "relation_discovery_relative_tolerance",
                                         "relation_discovery_absolute_tolerance",
                                         "relation_discovery_seed",
                                         "color_accuracy",
                                         "relation_discovery_evidence_json",
                                         "helicity_dispatch_destination",
                                         "progress_callback",
                                         nullptr};
        // Borrowed references that args and kwargs keep alive for the length of the call. An
        // argument left out stays null, which is how the checks below tell it from None.
        PyObject* o[19] = {};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|$OOOOOOOOOOOOO:_lower_recurrence_direct_v2",
                                         const_cast<char**>(keywords), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6],
                                         &o[7], &o[8], &o[9], &o[10], &o[11], &o[12], &o[13], &o[14], &o[15], &o[16],
                                         &o[17], &o[18]))
            return nullptr;
        // The format can only mark all names after the bar as optional. Those at 6 to 15 are in
        // fact required, so they are checked by hand; 16 to 18 may be missing.
        for (int k = 6; k < 16; ++k)
            if (o[k] == nullptr) {
                PyErr_Format(PyExc_TypeError,
                             "_lower_recurrence_direct_v2() missing required keyword-only argument: '%s'", keywords[k]);
                return nullptr;
            }
        // Started after the arguments are parsed, so python_extraction measures the reading and
        // conversion of the inputs.
        const Clock::time_point start = Clock::now();
        Arguments a;
        {
            // Both readers walk Python objects and leave plain C++ data behind. A failed read
            // returns at once with the exception it has set.
            auto builder = read_builder_input_v2(o[0]);
            if (!builder) return nullptr;
            a.builder = std::move(*builder);
            auto templates = read_template_input_object(o[1]);
            if (!templates) return nullptr;
            a.templates = std::move(*templates);
        }
        if (!PyBytes_Check(o[2])) {
            PyErr_SetString(PyExc_TypeError, "direct_template_catalog_json must be bytes");
            return nullptr;
        }
        // Copied with its explicit size, because the bytes are read later with the lock released.
        a.catalog_json.assign(PyBytes_AS_STRING(o[2]), static_cast<std::size_t>(PyBytes_GET_SIZE(o[2])));
        if (!to_text(o[3], "prepared_kernel_pack_digest", a.pack_digest_text) ||
            !to_text(o[4], "schedule_semantic_digest", a.schedule_digest_text))
            return nullptr;
        auto destination = path_argument(o[5], "destination", BytesPath::Refused);
        if (!destination) return nullptr;
        a.destination = std::move(*destination);
        std::uint32_t precision = 0, probes = 0, verification = 0;
        std::uint64_t seed = 0;
        std::string mode, accuracy;
        if (!to_u32(o[6], "point_tile_size", a.point_tile_size) || !to_u32(o[7], "workspace_mib", a.workspace_mib) ||
            !to_text(o[8], "relation_discovery_mode", mode) ||
            !to_u32(o[9], "relation_discovery_precision_digits", precision) ||
            !to_u32(o[10], "relation_discovery_probe_count", probes) ||
            !to_u32(o[11], "relation_discovery_verification_probe_count", verification))
            return nullptr;
        // -1.0 is a legal result as well as the error value, so the exception state decides. An
        // argument of -1.0 goes on to the policy check.
        const double relative = PyFloat_AsDouble(o[12]);
        if (relative == -1.0 && PyErr_Occurred()) return nullptr;
        const double absolute = PyFloat_AsDouble(o[13]);
        if (absolute == -1.0 && PyErr_Occurred()) return nullptr;
        if (!to_u64_index(o[14], "relation_discovery_seed", seed) || !to_text(o[15], "color_accuracy", accuracy))
            return nullptr;
        // Left out and None both mean no evidence; an empty bytes object means evidence was given.
        if (o[16] != nullptr && o[16] != Py_None) {
            if (!PyBytes_Check(o[16])) {
                PyErr_SetString(PyExc_TypeError, "relation_discovery_evidence_json must be bytes or None");
                return nullptr;
            }
            a.evidence_given = true;
            const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o[16]));
            // The pointer leads into the bytes object, so its content is copied before the lock
            // can be released.
            a.evidence.assign(data, data + PyBytes_GET_SIZE(o[16]));
        }
        if (o[17] != nullptr && o[17] != Py_None) {
            auto dispatch = path_argument(o[17], "helicity_dispatch_destination", BytesPath::Refused);
            if (!dispatch) return nullptr;
            a.dispatch_destination = std::move(*dispatch);
        }
        if (o[18] != nullptr && o[18] != Py_None) a.callback = o[18];

        // Done here to give a plain ValueError before the long run starts, and after the type
        // checks, so a wrong type is reported first.
        if (!lowercase_digest_text(a.pack_digest_text)) {
            PyErr_SetString(PyExc_ValueError, "prepared kernel pack digest must be a lowercase SHA-256 digest");
            return nullptr;
        }
        if (!lowercase_digest_text(a.schedule_digest_text)) {
            PyErr_SetString(PyExc_ValueError, "recurrence schedule digest must be a lowercase SHA-256 digest");
            return nullptr;
        }
        // Filled by position, so the order must match the fields of the struct: three integers
        // follow the mode, then the two tolerances, the seed and the accuracy.
        const recurrence::RelationDiscoveryArguments relation{mode,     precision, probes, verification,
                                                              relative, absolute,  seed,   accuracy};
        // The relation options are judged as a whole while the lock is still held, so a bad
        // combination is raised before any lowering starts.
        auto policy = recurrence::build_relation_discovery_policy(relation);
        if (!policy) return raise_corvesta_error(policy.error());
        a.policy = std::move(*policy);
        Timings timings;
        timings.python_extraction = seconds_since(start);

        // Keeps the callback alive on its own account while other Python threads can run. It is
        // declared outside the released scope, so it is also given up with the lock held.
        PyRef callback_reference = a.callback != nullptr ? PyRef::borrow(a.callback) : PyRef{};
        // Only a starting value, since the result has to be declared outside the scope that
        // releases the lock; lower() replaces it.
        Result<Outcome> outcome = fail_internal("recurrence direct lowering did not run");
        {
            // The lock comes back when this scope closes, before any of the Python calls below.
            ReleasedInterpreterLock released;
            outcome = lower(a, timings);
        }
        // Looked at before the outcome: an interrupt also makes lower() fail, and its status would
        // otherwise hide the real exception, such as KeyboardInterrupt, behind a general error.
        if (a.interrupted) {
            if (outcome) (void)remove_published_direct_plan_container(a.destination, outcome->published);
            // Gives the three owned references back to the interpreter, which then raises the
            // handler's exception unchanged.
            PyErr_Restore(a.interrupted.type, a.interrupted.value, a.interrupted.traceback);
            return nullptr;
        }
        if (!outcome) return raise_corvesta_error(outcome.error());
        // A signal that came while the plan was being published would reach
        // the caller as soon as this returns and take the result with it:
        // raise it here instead, without the plan.
        if (PyErr_CheckSignals() < 0) {
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            // The exception is set aside while the file is removed and put back afterwards, so
            // that the cleanup runs with no error pending.
            PyErr_Fetch(&type, &value, &traceback);
            (void)remove_published_direct_plan_container(a.destination, outcome->published);
            PyErr_Restore(type, value, traceback);
            return nullptr;
        }
        release_free_heap_pages();  // the plan is gone; the result's objects come next
        PyRef result = build_result(*outcome);
        if (!result) {
            // The caller sees no result, so no plan may stay behind; only the
            // file this call created is removed.
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            // The error from building the result is kept apart in the same way, and the caller
            // gets it after the file is gone.
            PyErr_Fetch(&type, &value, &traceback);
            (void)remove_published_direct_plan_container(a.destination, outcome->published);
            PyErr_Restore(type, value, traceback);
            return nullptr;
        }
        // Hands the only owned reference to the interpreter.
        return result.release();
    });
}

// The function takes keywords and so has three parameters, unlike a PyCFunction; the cast goes
// through a plain function pointer, and METH_KEYWORDS tells Python to call it with all three. The
// first docstring line, up to the "--", is what Python reads as the signature, so it has to follow
// the keyword list and its defaults.
PyMethodDef kRecurrenceLoweringFunctions[] = {
    {"_lower_recurrence_direct_v2",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lower_recurrence_direct_v2)),
     METH_VARARGS | METH_KEYWORDS,
     "_lower_recurrence_direct_v2(builder_input, prepared_template_input, direct_template_catalog_json, "
     "prepared_kernel_pack_digest, schedule_semantic_digest, destination, *, point_tile_size, workspace_mib, "
     "relation_discovery_mode, relation_discovery_precision_digits, relation_discovery_probe_count, "
     "relation_discovery_verification_probe_count, relation_discovery_relative_tolerance, "
     "relation_discovery_absolute_tolerance, relation_discovery_seed, color_accuracy, "
     "relation_discovery_evidence_json=None, helicity_dispatch_destination=None, progress_callback=None)\n--\n\n"},
};

}  // namespace

// The table has static storage, so the span stays valid. It ends without a null entry; its length
// is carried by the span alone.
std::span<PyMethodDef> recurrence_lowering_functions() noexcept { return kRecurrenceLoweringFunctions; }

}  // namespace corvesta::python
