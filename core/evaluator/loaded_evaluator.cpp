/*
 * Flattens a serialized evaluator tree into a list of leaves and evaluates batches of rows through
 * them. The layout step walks the tree in order, composes chunk input maps down to root inputs and
 * gives each leaf the next output range; loading then makes a native or TarnEx leaf from each
 * entry. An evaluation gathers a leaf's inputs or reads them in place, calls the backend and puts
 * the results in the leaf's output columns. The amplitude road does this for chosen leaves and
 * leaves the other columns zero. Scratch lives in the evaluator, so calls on one evaluator must
 * not overlap.
 */
#include "core/evaluator/loaded_evaluator.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "core/evaluator/aosoa.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/foundations/checked.hpp"
#include "jit/compiler/application_file.hpp"

namespace corvesta::evaluator {

namespace {

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) { return checked_mul<std::uint64_t>(a, b); }

// The buffers of a batch of `n` points hold `n` rows of `input_len` and
// `output_len` values; the two texts name the overflowing length.
Status check_batch_buffers(std::uint64_t n, std::uint64_t input_len, std::uint64_t output_len, std::size_t input_size,
                           std::size_t output_size, const char* input_overflow, const char* output_overflow) {
    // Lengths must match exactly, so a longer buffer is refused too: 3 points with 2 inputs and 4
    // outputs need 6 and 12 values.
    const auto in_total = mul(n, input_len);
    if (!in_total) return fail_invalid_argument(input_overflow);
    const auto out_total = mul(n, output_len);
    if (!out_total) return fail_invalid_argument(output_overflow);
    if (input_size != *in_total)
        return fail_invalid_argument(fmt::format("parameter buffer has length {}, expected {}", input_size, *in_total));
    if (output_size != *out_total)
        return fail_invalid_argument(fmt::format("output buffer has length {}, expected {}", output_size, *out_total));
    return {};
}

// `parent` lists, for each input of this node, the root input it stands for. The recursion narrows
// that list at each chunked node and stores it at the leaves, so evaluation needs no knowledge of
// the tree. `cursor` is shared by the whole walk and marks the next free root output.
Status collect_leaf_maps(const EvaluatorManifest& node, const std::vector<std::uint64_t>& parent, std::uint64_t& cursor,
                         std::vector<EvaluatorLeafLayout>& layouts) {
    // Needed for a chunked node as well, although the value is used at leaves: the call checks the
    // node, including that there is one position list per chunk.
    const EvaluatorShape shape = CORVESTA_TRY(serialized_evaluator_shape(node));
    if (const auto* chunked = std::get_if<Chunked>(&node)) {
        if (chunked->input_len && parent.size() != *chunked->input_len)
            return fail_artifact("chunked evaluator parent input mapping has an inconsistent length");
        for (std::size_t k = 0; k < chunked->chunks.size(); ++k) {
            // Without position lists each chunk sees the full input of its parent, so the parent's
            // list is passed down unchanged.
            if (!chunked->chunk_input_indices) {
                CORVESTA_TRY(collect_leaf_maps(chunked->chunks[k], parent, cursor, layouts));
                continue;
            }
            std::vector<std::uint64_t> child;
            const auto& positions = (*chunked->chunk_input_indices)[k];  // one list per child: the shape checked it
            child.reserve(positions.size());
            for (std::uint64_t position : positions) {
                // Positions count within the parent's inputs, not the root's. With parent {4, 7,
                // 9}, positions {2, 0} give the child {9, 4}; position 3 is refused.
                if (position >= parent.size())
                    return fail_artifact("chunked evaluator input map references an absent parent input");
                child.push_back(parent[position]);
            }
            CORVESTA_TRY(collect_leaf_maps(chunked->chunks[k], child, cursor, layouts));
        }
        return {};
    }
    if (parent.size() != shape.input_len)
        return fail_artifact("evaluator leaf input mapping has an inconsistent length");
    // A leaf without outputs would get a range that starts and ends at the cursor; refusing it
    // means each layout entry moves the cursor forward.
    if (shape.output_len == 0) return fail_artifact("evaluator leaf has an empty output range");
    const auto end = checked_add<std::uint64_t>(cursor, shape.output_len);
    if (!end) return fail_artifact("evaluator leaf output range overflows usize");
    // The layout points at the node inside the caller's tree and does not own it, so the tree must
    // outlive the layouts.
    layouts.push_back({parent, &node, cursor, *end});
    cursor = *end;
    return {};
}

// Rows of `width` values read through `map` (or the identity) from rows of
// `stride` values; every map entry was checked below `stride` when the map
// was built, and each read is checked again.
Status gather_rows(std::span<const Complex> input, std::uint64_t n, std::uint64_t stride,
                   std::span<const std::uint64_t> map, std::span<const IndexRun> runs, std::vector<Complex>& out) {
    const auto total = mul(n, map.size());
    if (!total) return fail_invalid_argument("selected stage input length overflows usize");
    // The resize may move `out`, so `input` must not be a view of it.
    CORVESTA_TRY(resize_buffer(out, *total, "gathered evaluator parameters"));
    const std::uint64_t width = map.size();
    for (std::uint64_t p = 0; p < n; ++p) {
        const std::uint64_t row = p * stride;  // p < n and n × stride ≤ |input| were checked by the caller
        if (!runs.empty()) {
            for (const IndexRun& r : runs) {
                // Starts are compared before they are subtracted, so nothing wraps. With stride 8,
                // a run from column 6 of length 3 is refused, since 3 exceeds the two columns
                // left.
                if (r.outer_start > stride || r.length > stride - r.outer_start || r.inner_start > width ||
                    r.length > width - r.inner_start || row + stride > input.size()) {
                    return std::unexpected(buffer_index_error("gathered evaluator run"));
                }
                std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(row + r.outer_start), r.length,
                            out.begin() + static_cast<std::ptrdiff_t>(p * width + r.inner_start));
            }
        } else {
            for (std::uint64_t k = 0; k < width; ++k) {
                if (map[k] >= stride || row + map[k] >= input.size())
                    return std::unexpected(buffer_index_error("gathered evaluator input"));
                // With stride 5 and map {3, 1}, point 2 reads input[13] and input[11] into out[4]
                // and out[5].
                out[p * width + k] = input[row + map[k]];
            }
        }
    }
    return {};
}

}  // namespace

// Strict increase also rules out duplicates, so a chunk runs at most once per call. Of 6 chunks,
// {0, 2, 5} passes while {0, 2, 2} and {2, 0} fail. An empty list passes.
Status check_active_chunks(std::span<const std::uint64_t> active, std::uint64_t chunks) {
    for (std::size_t k = 0; k < active.size(); ++k) {
        if (active[k] >= chunks)
            return fail_invalid_argument(
                fmt::format("active evaluator chunk index {} is outside chunk count {}", active[k], chunks));
        if (k > 0 && active[k] <= active[k - 1])
            return fail_invalid_argument("active evaluator chunk indices must be strictly increasing");
    }
    return {};
}

// An Internal error, because the maps were checked when they were built: reaching this means a
// broken map and not a bad argument.
CorvestaError buffer_index_error(std::string_view what) {
    return CorvestaError::internal(fmt::format("{} index lies outside its buffer", what));
}

// Splits the map into the longest stretches of consecutive values, each of which can be copied as
// one block. The map {4, 5, 6, 9} gives a run of 3 from column 4 to position 0 and a run of 1 from
// column 9 to position 3.
std::vector<IndexRun> coalesce_index_runs(std::span<const std::uint64_t> map) {
    std::vector<IndexRun> runs;
    for (std::size_t p = 0; p < map.size();) {
        // A value of kU64Max ends its run, because adding one would wrap to 0 and could join it to
        // a following 0.
        std::size_t q = p;
        while (q + 1 < map.size() && map[q] != kU64Max && map[q + 1] == map[q] + 1) ++q;
        runs.push_back({p, map[p], q - p + 1});
        p = q + 1;
    }
    // As many runs as entries means that no two entries were joined, so block copies would gain
    // nothing. An empty result tells the gather loops to use the map itself; a map of one entry
    // ends up here too.
    if (runs.size() >= map.size()) runs.clear();
    return runs;
}

// As for index runs, but both members must step by one together. The pairs (0, 3), (1, 4), (2, 7)
// give a run of 2 from (0, 3) and a run of 1 from (2, 7), because the second member jumps.
std::vector<PairRun> coalesce_pair_runs(std::span<const IndexPair> pairs) {
    std::vector<PairRun> runs;
    for (std::size_t p = 0; p < pairs.size();) {
        std::size_t q = p;
        while (q + 1 < pairs.size() && pairs[q].first != kU64Max && pairs[q].second != kU64Max &&
               pairs[q + 1].first == pairs[q].first + 1 && pairs[q + 1].second == pairs[q].second + 1) {
            ++q;
        }
        runs.push_back({pairs[p].first, pairs[p].second, q - p + 1});
        p = q + 1;
    }
    if (runs.size() >= pairs.size()) runs.clear();
    return runs;
}

// Starts the walk with a map in which each root input stands for itself, so the lists that reach
// the leaves name root inputs. Entries come out in output order.
Result<std::vector<EvaluatorLeafLayout>> build_evaluator_leaf_layout(const EvaluatorManifest& tree) {
    const EvaluatorShape shape = CORVESTA_TRY(serialized_evaluator_shape(tree));
    std::vector<std::uint64_t> identity;
    // The root input count comes from the document: bound it by what a map
    // below it can hold before allocating the identity map.
    if (shape.input_len > (std::uint64_t{1} << 32))
        return fail_artifact("evaluator leaf input mapping has an inconsistent length");
    identity.reserve(shape.input_len);
    for (std::uint64_t k = 0; k < shape.input_len; ++k) identity.push_back(k);
    std::vector<EvaluatorLeafLayout> layouts;
    std::uint64_t cursor = 0;
    CORVESTA_TRY(collect_leaf_maps(tree, identity, cursor, layouts));
    // Each range starts where the one before it ended, so comparing the final cursor is enough to
    // show that the leaves tile the root output.
    if (cursor != shape.output_len) return fail_artifact("evaluator leaf output ranges do not cover the root output");
    return layouts;
}

// Looks up two exports derived from one name: for "f" these are "f_complexf64", the row function,
// and "f_complexf64_get_buffer_len", which reports its scratch length.
Result<NativeCompiledLeaf> load_compiled_evaluator_symbol(std::shared_ptr<NativeEvaluatorLibrary> library,
                                                          std::string_view function_name, std::uint64_t input_len,
                                                          std::uint64_t output_len, std::uint64_t temporary_count) {
    if (function_name.empty() || input_len == 0 || output_len == 0)
        return fail_invalid_argument("compiled evaluator function_name, input_len, and output_len must be non-empty");
    const std::string entry_name = fmt::format("{}_complexf64", function_name);
    const std::string length_name = fmt::format("{}_get_buffer_len", entry_name);
    auto resolve = [&](const std::string& name) -> Result<void*> {
        NativeSymbolLookup found = lookup_native_symbol(library->handle(), name);
        if (!found.failure.empty() || found.address == nullptr) {
            return fail_evaluation(fmt::format("could not load compiled evaluator symbol {} from {}: {}", name,
                                               library->description(),
                                               found.failure.empty() ? std::string("symbol is null") : found.failure));
        }
        return found.address;
    };
    // Both symbols are resolved before either is called, so a library that lacks one of them is
    // refused without running its functions here.
    void* entry = CORVESTA_TRY(resolve(entry_name));
    void* length = CORVESTA_TRY(resolve(length_name));
    NativeCompiledLeaf leaf;
    leaf.entry = reinterpret_cast<NativeRowEntry>(entry);
    const std::uint64_t scratch = reinterpret_cast<NativeBufferLength>(length)();
    // The library reports the length; the descriptor declares what the
    // scratch may hold (inputs, outputs and the declared temporaries), so a
    // report beyond that is refused before anything is allocated.
    const std::uint64_t bound = checked_add(input_len, output_len)
                                    .and_then([&](std::uint64_t sum) { return checked_add(sum, temporary_count); })
                                    .value_or(kU64Max);
    // With 4 inputs, 2 outputs and 3 temporaries, a report of 9 passes and 10 is refused. If the
    // declared sum overflows, the bound is the largest 64-bit value and the resize below decides.
    if (scratch > bound)
        return fail_evaluation(fmt::format(
            "compiled evaluator {} reports a scratch buffer of length {}, more than the {} its descriptor declares",
            entry_name, scratch, bound));
    // The buffer belongs to the leaf and serves all rows of all its calls, so it is allocated once
    // here.
    if (Status st = resize_buffer(leaf.scratch, scratch, "compiled evaluator scratch"); !st) {
        return fail_evaluation(fmt::format("could not allocate compiled evaluator scratch buffer of length {}: {}",
                                           scratch, st.error().message));
    }
    // The leaf shares ownership of the library, since `entry` points into it and would dangle once
    // the library was unloaded.
    leaf.library = std::move(library);
    leaf.input_len = input_len;
    leaf.output_len = output_len;
    return leaf;
}

// Leaves, input maps and input runs grow together, one element per layout entry, and are later
// read by the same index. The order of the layouts is kept, because output columns are counted by
// walking the leaves in turn.
Result<LoadedEvaluator> load_serialized_evaluator(const EvaluatorManifest& tree, const NativeLibraryLoader& libraries,
                                                  const ApplicationPayloadLoader& applications) {
    // Comes first, so a tree this runtime cannot execute is refused before a payload is asked for.
    CORVESTA_TRY(check_evaluator_runtime_capability(tree));
    const EvaluatorShape shape = CORVESTA_TRY(serialized_evaluator_shape(tree));
    std::vector<EvaluatorLeafLayout> layouts = CORVESTA_TRY(build_evaluator_leaf_layout(tree));
    LoadedEvaluator e;
    e.input_len = shape.input_len;
    for (EvaluatorLeafLayout& layout : layouts) {
        if (const auto* app = std::get_if<TarnexApplication>(layout.node)) {
            // The application loader may be left empty as long as the tree has no TarnEx leaf.
            if (!applications)
                return fail_invalid_argument(
                    fmt::format("TarnEx application {} has no payload source", app->application_path));
            ApplicationPayload payload = CORVESTA_TRY(applications(app->application_path));
            e.leaves.emplace_back(
                CORVESTA_TRY(load_tarnex_application(payload.bytes, std::move(payload.description), *app)));
        } else if (const auto* native = std::get_if<CompiledComplex>(layout.node)) {
            if (native->number_type != "complex")
                return fail_invalid_argument(fmt::format(
                    "corvesta currently supports compiled complex evaluators, got {}", native->number_type));
            auto library = CORVESTA_TRY(libraries(native->library_path));
            // Without a direct-application block no temporaries are declared, and the reported
            // scratch may not exceed inputs plus outputs.
            const std::uint64_t temporaries =
                native->native_direct_application ? native->native_direct_application->temporary_count : 0;
            e.leaves.emplace_back(CORVESTA_TRY(load_compiled_evaluator_symbol(
                std::move(library), native->function_name, native->input_len, native->output_len, temporaries)));
        } else {
            // Legacy JIT containers never pass the capability check above.
            return std::unexpected(
                CorvestaError(CorvestaErrorKind::UnsupportedRuntimeCapability,
                              "unsupported runtime capability \"symbolica.legacy-jit-container.complex-f64.v1\""));
        }
        // Both the length and the order must agree with the root row. For 3 root inputs {0, 1, 2}
        // is the identity, but {0, 1} is not: read in place, its second row would start at the
        // wrong value.
        bool identity = layout.input_map.size() == shape.input_len;
        for (std::size_t k = 0; identity && k < layout.input_map.size(); ++k) identity = layout.input_map[k] == k;
        if (identity) {
            // An empty optional marks the identity and lets the leaf read the input rows without a
            // copy.
            e.leaf_input_maps.emplace_back();
            e.leaf_input_runs.emplace_back();
        } else {
            // Derived before the next line moves the map out of the layout.
            e.leaf_input_runs.push_back(coalesce_index_runs(layout.input_map));
            e.leaf_input_maps.emplace_back(std::move(layout.input_map));
        }
        // Overwritten by each leaf in turn. The last one ends at the root output length, which the
        // layout step has verified.
        e.output_len = layout.output_end;
    }
    return e;
}

Result<LoadedEvaluator> load_serialized_evaluator(const EvaluatorManifest& tree,
                                                  const EvaluatorPayloadContext& context) {
    // Both callbacks hold the context by reference. They are called during loading and are not
    // kept in the evaluator, so the context need not outlive this call on their account.
    return load_serialized_evaluator(
        tree, [&context](std::string_view path) { return load_native_evaluator_library(context, path); },
        [&context](std::string_view path) -> Result<ApplicationPayload> {
            // Declared payloads are verified against their digest as they are read.
            const EvaluatorPayloadLocation location = CORVESTA_TRY(resolve_evaluator_payload_location(context, path));
            ApplicationPayload payload;
            payload.bytes = CORVESTA_TRY(read_evaluator_payload_bytes(context, location));
            payload.description = describe_evaluator_payload_location(location);
            return payload;
        });
}

std::uint64_t leaf_input_len(const EvaluatorLeaf& leaf) noexcept {
    return std::visit([](const auto& l) { return l.input_len; }, leaf);
}
std::uint64_t leaf_output_len(const EvaluatorLeaf& leaf) noexcept {
    return std::visit([](const auto& l) { return l.output_len; }, leaf);
}

// The two kinds differ on an empty batch: a TarnEx leaf returns success without doing anything,
// while a native leaf refuses n = 0. Both demand buffers of exactly n rows.
Status call_evaluator_leaf(EvaluatorLeaf& leaf, std::uint64_t n, std::span<const Complex> input,
                           std::span<Complex> output) {
    if (auto* native = std::get_if<NativeCompiledLeaf>(&leaf))
        return call_compiled_evaluator(*native, n, input, output);
    auto& app = std::get<TarnexApplicationLeaf>(leaf);
    CORVESTA_TRY(check_batch_buffers(n, app.input_len, app.output_len, input.size(), output.size(),
                                     "TarnEx parameter buffer length overflows usize",
                                     "TarnEx output buffer length overflows usize"));
    if (n == 0) return {};
    // A complex value is two binary64 values, real part first.
    const std::span<const double> params(reinterpret_cast<const double*>(input.data()), input.size() * 2);
    // The results are written straight into the caller's buffer. Three complex outputs appear here
    // as six doubles, which is why the loader insists on twice the declared lengths.
    const std::span<double> obs(reinterpret_cast<double*>(output.data()), output.size() * 2);
    auto rows = app.applet.evaluate_rows(params, obs, n);
    if (!rows) {
        return fail_evaluation(fmt::format("TarnEx application {} failed on a batch of {} rows: {}", app.description, n,
                                           rows.error().message));
    }
    return {};
}

// Judges the descriptor alone, so an unsupported application is refused before its image is
// parsed. The error kinds differ: a capability the runtime lacks, a format it is not compatible
// with, or a length that makes no sense.
Status check_tarnex_application_abi(const TarnexApplication& d) {
    auto unsupported = [](std::string m) {
        return std::unexpected(CorvestaError(CorvestaErrorKind::UnsupportedRuntimeCapability, std::move(m)));
    };
    if (d.runtime_capability != "tarnex.application.complex-f64.v1")
        return unsupported(
            fmt::format("unsupported runtime capability \"{}\"; a direct TarnEx evaluator requires \"{}\"",
                        d.runtime_capability, "tarnex.application.complex-f64.v1"));
    if (d.application_abi != "tarnex-application-storage-v3")
        return fail_compatibility(
            fmt::format("TarnEx application ABI \"{}\" is unsupported; this runtime requires \"{}\"", d.application_abi,
                        "tarnex-application-storage-v3"));
    if (d.input_len == 0 || d.output_len == 0)
        return fail_invalid_argument("TarnEx application input_len and output_len must both be positive");
    if (d.element_layout != "complex-f64" || d.batch_layout != "row-major")
        return fail_compatibility(fmt::format("unsupported TarnEx application layout element=\"{}\", batch=\"{}\"",
                                              d.element_layout, d.batch_layout));
    if (d.compiler_type != "native")
        return fail_compatibility(
            fmt::format("unsupported TarnEx compiler type \"{}\"; expected \"native\"", d.compiler_type));
    if (d.translation_mode != "indirect")
        return fail_compatibility(
            fmt::format("unsupported TarnEx translation \"{}\"; direct translation is not a stable artifact ABI",
                        d.translation_mode));
    if (d.word_bits != 64)
        return fail_compatibility(
            fmt::format("TarnEx application requires a {}-bit runtime, but this host uses {} bits", d.word_bits, 64));
    if (d.endianness != "little")
        return fail_compatibility(fmt::format(
            "TarnEx application endianness \"{}\" is incompatible with host endianness \"little\"", d.endianness));
    // One required name is enough to refuse the application, since the loader gives the image
    // reader a default-constructed Defuns and no outside functions. All the names are joined for
    // the message, as in "f, g".
    if (!d.required_defuns.empty()) {
        std::string names;
        for (const auto& n : d.required_defuns) names += (names.empty() ? "" : ", ") + n;
        return unsupported(
            fmt::format("unsupported runtime capability \"tarnex.application.complex-f64.v1\"; external functions "
                        "are not self-contained: {}",
                        names));
    }
    return {};
}

// The checks run from the descriptor to the image's layout, its counts, its options and its level,
// and sealing comes last. An image that disagrees with its descriptor is therefore refused before
// it can be called.
Result<TarnexApplicationLeaf> load_tarnex_application(std::span<const std::uint8_t> bytes, std::string description,
                                                      const TarnexApplication& d) {
    CORVESTA_TRY(check_tarnex_application_abi(d));
    // The image carries its own configuration; nothing of the environment
    // or the working directory takes part in reading it.
    auto app = jit::read_application_image(bytes, std::make_shared<const jit::Defuns>());
    if (!app)
        return fail_compatibility(fmt::format("could not load TarnEx application {} with ABI {}: {}", description,
                                              "tarnex-application-storage-v3", app.error().message));
    // An image compiled for the plane arena reads and writes plane tables
    // (its inputs are states), not rows: run as a row evaluator it would
    // compute garbage or fault.  Said before the counts, which differ for it.
    if ((app->config().options & jit::kOptDirectArena) != 0)
        return fail_compatibility(fmt::format(
            "TarnEx application {} is compiled for the plane arena and cannot run as a row evaluator", description));
    // The image counts real values and the descriptor complex ones, so 5 inputs must appear as 10
    // parameters.
    const auto params = mul(d.input_len, 2);
    if (!params) return fail_invalid_argument("TarnEx complex input count overflows usize");
    const auto outputs = mul(d.output_len, 2);
    if (!outputs) return fail_invalid_argument("TarnEx complex output count overflows usize");
    const jit::ProgramCounts& c = app->counts();
    // call_evaluator_leaf sizes its rows from the descriptor while the image steps by its own
    // counts. If the two differed, rows after the first would be read and written out of step.
    // States and diffs must be zero because a row call passes parameters and outputs alone.
    if (c.states != 0 || c.params != *params || c.obs != *outputs || c.diffs != 0) {
        return fail_integrity(fmt::format(
            "TarnEx application {} has counts states={}, params={}, outputs={}, diffs={}; expected 0, {}, {}, 0",
            description, c.states, c.params, c.obs, c.diffs, *params, *outputs));
    }
    const jit::Config& config = app->config();
    if ((config.options & jit::kOptComplex) == 0 || (config.options & jit::kOptSymbolica) == 0)
        return fail_compatibility(
            fmt::format("TarnEx application {} is not a complex Symbolica evaluator", description));
    if ((config.options & jit::kOptDirect) != 0)
        return fail_compatibility(fmt::format(
            "TarnEx application {} uses direct translation; regenerate it with indirect translation", description));
    const bool x86 = config.ty == jit::CompilerType::Native || config.ty == jit::CompilerType::Amd ||
                     config.ty == jit::CompilerType::AmdAvx || config.ty == jit::CompilerType::AmdSse;
    // Levels 1 and 2 pass with whatever compiler type the image stores. Another level must come
    // from one of the types accepted above: level 3 passes with AmdAvx and fails with a type
    // outside that list.
    if (d.optimization_level != 1 && d.optimization_level != 2 && !x86)
        return fail_compatibility(
            fmt::format("TarnEx application {} uses compiler type {}, which is not native for this host; only "
                        "optimization level 1 or 2 applications are cross-architecture portable",
                        description, jit::compiler_type_name(config.ty)));
    // The portability test above used the declared level, so that level must be the one the image
    // really stores.
    if (d.optimization_level != config.opt_level())
        return fail_integrity(
            fmt::format("TarnEx application {} declares optimization level {} but stores optimization level {}",
                        description, d.optimization_level, config.opt_level()));
    // The image is moved into the sealed applet, so the reads of its counts and configuration have
    // to stay above this line.
    auto applet = jit::seal(std::move(*app));
    if (!applet)
        return fail_evaluation(
            fmt::format("could not seal TarnEx application {}: {}", description, applet.error().message));
    // The description is kept to name the application in errors from later batch calls.
    return TarnexApplicationLeaf{std::move(description), std::move(*applet), d.input_len, d.output_len};
}

// Calls the library once per point, with one scratch buffer reused from row to row; a leaf must
// therefore not run on two threads at once.
Status call_compiled_evaluator(NativeCompiledLeaf& leaf, std::uint64_t n, std::span<const Complex> input,
                               std::span<Complex> output) {
    if (n == 0) return fail_invalid_argument("compiled evaluator batch_size must be positive");
    CORVESTA_TRY(check_batch_buffers(n, leaf.input_len, leaf.output_len, input.size(), output.size(),
                                     "compiled evaluator input length overflows usize",
                                     "compiled evaluator output length overflows usize"));
    // The offsets cannot wrap, as n × length was checked for both buffers. With 3 inputs and 2
    // outputs, point 4 reads from value 12 and writes from value 8.
    for (std::uint64_t p = 0; p < n; ++p)
        leaf.entry(input.data() + p * leaf.input_len, leaf.scratch.data(), output.data() + p * leaf.output_len);
    return {};
}

namespace {

// The leaf's parameters: the input itself for an identity map, else gathered.
Result<std::span<const Complex>> leaf_parameters(LoadedEvaluator& e, std::size_t j, std::uint64_t n,
                                                 std::span<const Complex> input, std::uint64_t stride) {
    // The gathered span views gather_buffer, which the next mapped leaf overwrites, so it must be
    // used before another leaf is prepared.
    const auto& map = e.leaf_input_maps[j];
    if (!map) return input;
    CORVESTA_TRY(gather_rows(input, n, stride, *map, e.leaf_input_runs[j], e.gather_buffer));
    return std::span<const Complex>(e.gather_buffer);
}

// A leaf without a map receives the rows as they are, and this is where a row width other than its
// own is found.
Status check_gathered(std::span<const Complex> p, std::uint64_t n, const EvaluatorLeaf& leaf) {
    const auto expected = mul(n, leaf_input_len(leaf));
    if (!expected || p.size() != *expected) {
        return fail_artifact(fmt::format("mapped evaluator parameter buffer has length {}, expected {}", p.size(),
                                         expected ? *expected : 0));
    }
    return {};
}

// Copies every point's leaf outputs to columns [column, + leaf output) of rows of `width`.
Status place_leaf_outputs(std::span<const Complex> leaf_out, std::uint64_t n, std::uint64_t leaf_width,
                          std::vector<Complex>& output, std::uint64_t width, std::uint64_t column) {
    // The sizes must match exactly, and the column range must lie within the row. The subtraction
    // follows the comparison so that it cannot wrap.
    if (column > width || leaf_width > width - column || leaf_out.size() != n * leaf_width ||
        output.size() != n * width)
        return std::unexpected(buffer_index_error("evaluator output column"));
    // Rows of 5 with a leaf of 2 outputs at column 3: the leaf's values for point 1 land at 8 and
    // 9.
    for (std::uint64_t p = 0; p < n; ++p)
        std::copy_n(leaf_out.begin() + static_cast<std::ptrdiff_t>(p * leaf_width), leaf_width,
                    output.begin() + static_cast<std::ptrdiff_t>(p * width + column));
    return {};
}

}  // namespace

namespace {

// The capacities of the scratch a call may grow, read at its start, so the
// timed twin counts the buffers that were reallocated.
struct ScratchCapacities {
    std::size_t output, gather, leaf_output, aosoa_parameters, aosoa_outputs;
    ScratchCapacities(const LoadedEvaluator& e, const std::vector<Complex>& out)
        : output(out.capacity()),
          gather(e.gather_buffer.capacity()),
          leaf_output(e.leaf_output_buffer.capacity()),
          aosoa_parameters(e.aosoa_parameters.capacity()),
          aosoa_outputs(e.aosoa_outputs.capacity()) {}
    [[nodiscard]] std::uint64_t changed(const LoadedEvaluator& e, const std::vector<Complex>& out,
                                        bool count_output) const {
        // `count_output` decides whether the caller's output buffer takes part. The batch road
        // counts it, the amplitude road leaves it out. A buffer that grew several times adds one.
        return (count_output && out.capacity() != output ? 1u : 0u) + (e.gather_buffer.capacity() != gather ? 1u : 0u) +
               (e.leaf_output_buffer.capacity() != leaf_output ? 1u : 0u) +
               (e.aosoa_parameters.capacity() != aosoa_parameters ? 1u : 0u) +
               (e.aosoa_outputs.capacity() != aosoa_outputs ? 1u : 0u);
    }
};

// One leaf over the n rows: its parameters gathered (or read in place), the
// call into `target`; each phase charged to `t` when the run is timed.
Status run_timed_leaf(LoadedEvaluator& e, std::size_t j, std::uint64_t n, std::span<const Complex> rows,
                      std::span<Complex> target, PhaseClock* clock, EvaluatorBatchTiming* t, bool count_gather) {
    // `target` must hold exactly n rows of this leaf's width. It is the final output when there is
    // a single leaf and leaf_output_buffer when there are several.
    EvaluatorLeaf& leaf = e.leaves[j];
    // A wide JIT leaf runs in lane groups when the batch fills one; when its
    // SIMD run does not succeed, the plain road below evaluates every point.
    if (aosoa_eligible(leaf, n, true)) {
        std::optional<std::span<const std::uint64_t>> map;
        if (e.leaf_input_maps[j]) map = *e.leaf_input_maps[j];
        if (CORVESTA_TRY(run_aosoa_route(e, j, n, rows, e.input_len, map, clock, t))) {
            const std::uint64_t width = leaf_output_len(leaf);
            phase_start(clock);
            // The leaf width is passed as the row width too, with column 0, because `target` holds
            // this leaf's rows alone. Placing them among the columns of other leaves is a separate
            // step.
            CORVESTA_TRY(unpack_aosoa_outputs(e.aosoa_outputs, n, width, aosoa_lanes(leaf), width, 0, target));
            if (t != nullptr) {
                CORVESTA_TRY(phase_end(clock, t->evaluator_output_gather));
                t->evaluator_output_gather_component_count += n * width;  // the unpacked rows exist: no overflow
            }
            return {};
        }
    }
    phase_start(clock);
    const std::span<const Complex> p = CORVESTA_TRY(leaf_parameters(e, j, n, rows, e.input_len));
    if (t != nullptr) {
        CORVESTA_TRY(phase_end(clock, t->leaf_input_pack));
        // The caller decides what counts as a copy. The batch road counts leaves that have their
        // own map; the amplitude road counts each active leaf once the state rows were selected
        // through an input map, even if the leaf then reads them in place.
        if (count_gather) t->leaf_input_copy_component_count += p.size();
    }
    CORVESTA_TRY(check_gathered(p, n, leaf));
    phase_start(clock);
    CORVESTA_TRY(call_evaluator_leaf(leaf, n, p, target));
    if (t != nullptr) {
        CORVESTA_TRY(phase_end(clock, t->backend_call));
        ++t->backend_call_count;
    }
    return {};
}

// A leaf's outputs into its columns of the output rows, timed as output gather.
Status place_timed_leaf_outputs(LoadedEvaluator& e, std::size_t j, std::uint64_t n, std::vector<Complex>& output,
                                std::uint64_t column, PhaseClock* clock, EvaluatorBatchTiming* t) {
    // Reads whatever leaf_output_buffer holds, so it must directly follow the run of the same leaf
    // `j`.
    const std::uint64_t width = leaf_output_len(e.leaves[j]);
    phase_start(clock);
    CORVESTA_TRY(place_leaf_outputs(e.leaf_output_buffer, n, width, output, e.output_len, column));
    if (t != nullptr) {
        CORVESTA_TRY(phase_end(clock, t->evaluator_output_gather));
        t->evaluator_output_gather_component_count += n * width;  // the copied rows exist: no overflow
    }
    return {};
}

// Must come before the leaf runs: the call wants exactly this size, and a resize may move the
// storage and invalidate a span taken earlier.
Status leaf_output_scratch(LoadedEvaluator& e, std::size_t j, std::uint64_t n) {
    const auto leaf_total = mul(n, leaf_output_len(e.leaves[j]));
    if (!leaf_total) return fail_invalid_argument("amplitude chunk output length overflows usize");
    return resize_buffer(e.leaf_output_buffer, *leaf_total, "leaf output");
}

// Evaluates all leaves over the batch. With null `clock` and `t` the same steps run untimed, so
// both entries share checks and messages.
Status compiled_evaluator_batch(LoadedEvaluator& e, std::uint64_t n, std::span<const Complex> input,
                                std::vector<Complex>& output, PhaseClock* clock, EvaluatorBatchTiming* t) {
    // Read before the first resize; taken later, it would miss the growth of the output buffer.
    const ScratchCapacities before(e, output);
    const auto out_total = mul(n, e.output_len);
    if (!out_total) return fail_invalid_argument("amplitude output length overflows");
    CORVESTA_TRY(resize_buffer(output, *out_total, "evaluator output"));
    const auto in_total = mul(n, e.input_len);
    if (!in_total || input.size() != *in_total)
        return fail_invalid_argument(
            fmt::format("parameter buffer has length {}, expected {}", input.size(), in_total ? *in_total : 0));
    // A single leaf has the same rows as the output, so it writes there directly and saves the
    // scratch buffer and a copy. With several leaves the columns of a row come from different
    // leaves, and each result takes the detour through leaf_output_buffer.
    if (e.leaves.size() == 1) {
        CORVESTA_TRY(run_timed_leaf(e, 0, n, input, output, clock, t, e.leaf_input_maps[0].has_value()));
    } else {
        std::uint64_t column = 0;
        for (std::size_t j = 0; j < e.leaves.size(); ++j) {
            CORVESTA_TRY(leaf_output_scratch(e, j, n));
            CORVESTA_TRY(
                run_timed_leaf(e, j, n, input, e.leaf_output_buffer, clock, t, e.leaf_input_maps[j].has_value()));
            CORVESTA_TRY(place_timed_leaf_outputs(e, j, n, output, column, clock, t));
            // Leaves of 2, 3 and 1 outputs get columns 0, 2 and 5 in rows of 6.
            column += leaf_output_len(e.leaves[j]);  // the layout tiles the output: no overflow
        }
    }
    if (t != nullptr) {
        // Here the evaluator call is input pack plus backend call plus output gather. The
        // amplitude road leaves the pack out of the sum.
        t->evaluator_call = t->leaf_input_pack;
        CORVESTA_TRY(t->evaluator_call.add(t->backend_call));
        CORVESTA_TRY(t->evaluator_call.add(t->evaluator_output_gather));
        t->scratch_reallocation_count += before.changed(e, output, true);
    }
    return {};
}

// Evaluates the listed leaves and returns full-width output rows, with zeros in the columns of
// leaves that did not run. All active leaves read the same input rows, since results go to a
// separate output.
Status amplitude_evaluator_chunks(LoadedEvaluator& e, std::uint64_t n, std::span<const Complex> input,
                                  const std::optional<std::vector<std::uint64_t>>& input_map,
                                  std::span<const IndexRun> input_runs, std::vector<Complex>& output,
                                  std::span<const std::uint64_t> active, PhaseClock* clock, EvaluatorBatchTiming* t) {
    const ScratchCapacities before(e, output);
    const std::uint64_t chunks = e.leaves.size();
    CORVESTA_TRY(check_active_chunks(active, chunks));
    // The row width is not passed in but worked out from the buffer: 12 values for 3 points give
    // rows of 4. Testing n for zero first keeps the remainder and the division defined.
    if (n == 0 || input.size() % n != 0)
        return fail_invalid_argument("amplitude evaluator parameter buffer has an inconsistent batch size");
    const std::uint64_t w = input.size() / n;
    // Either way the leaves must end up with rows of input_len values, because run_timed_leaf
    // steps through them with that stride.
    if (!input_map) {
        if (w != e.input_len)
            return fail_invalid_argument(fmt::format(
                "evaluator input length {} does not match amplitude state parameter count {}", e.input_len, w));
    } else {
        const bool consistent = input_map->size() == e.input_len && std::all_of(input_map->begin(), input_map->end(),
                                                                                [w](std::uint64_t i) { return i < w; });
        if (!consistent)
            return fail_invalid_argument("amplitude input-component map is inconsistent with runtime state");
    }
    const auto out_total = mul(n, e.output_len);
    if (!out_total) return fail_invalid_argument("amplitude output length overflows");
    phase_start(clock);
    CORVESTA_TRY(resize_buffer(output, *out_total, "amplitude output"));
    // A reused buffer keeps its old values through a resize, so it is cleared; otherwise the
    // columns of inactive leaves would show results of an earlier call. The timed run charges this
    // to output gather.
    std::fill(output.begin(), output.end(), Complex{});
    if (t != nullptr) CORVESTA_TRY(phase_end(clock, t->evaluator_output_gather));
    // Every leaf's column, and the check that they tile the output, before
    // a timed run evaluates anything; the plain run checks after the chunks.
    std::vector<std::uint64_t> columns;
    columns.reserve(chunks);
    std::uint64_t column = 0;
    // Inactive leaves are counted too, so a leaf's column does not depend on which others run.
    // Widths 2, 3 and 4 give columns 0, 2 and 5, and with only leaf 2 active its values still
    // start at 5.
    for (std::uint64_t j = 0; j < chunks; ++j) {
        columns.push_back(column);
        const auto next = checked_add<std::uint64_t>(column, leaf_output_len(e.leaves[j]));
        if (!next) return fail_invalid_argument("amplitude chunk output range overflows");
        column = *next;
    }
    const auto uncovered = [] {
        return std::unexpected(
            CorvestaError::integrity("amplitude evaluator chunk outputs do not cover the declared output length"));
    };
    if (t != nullptr && column != e.output_len) return uncovered();
    // The evaluator inputs of every point, selected from the state rows once.
    std::vector<Complex> selected;
    // The selected rows live in a local buffer and not in gather_buffer, because a leaf with its
    // own map gathers from these rows into gather_buffer.
    std::span<const Complex> rows = input;
    // With no active leaf nothing would read the selection, so it is skipped and the zeroed output
    // is the result.
    if (input_map && !active.empty()) {
        phase_start(clock);
        CORVESTA_TRY(gather_rows(input, n, w, *input_map, input_runs, selected));
        if (t != nullptr) CORVESTA_TRY(phase_end(clock, t->leaf_input_pack));
        rows = selected;
    }
    for (std::uint64_t j : active) {
        CORVESTA_TRY(leaf_output_scratch(e, j, n));
        CORVESTA_TRY(run_timed_leaf(e, j, n, rows, e.leaf_output_buffer, clock, t, input_map.has_value()));
        CORVESTA_TRY(place_timed_leaf_outputs(e, j, n, output, columns[j], clock, t));
    }
    if (column != e.output_len) return uncovered();
    if (t != nullptr) {
        t->evaluator_call = t->backend_call;
        CORVESTA_TRY(t->evaluator_call.add(t->evaluator_output_gather));
        // The count leaves out both the caller's output and the local selection buffer, which is
        // allocated anew in each call that selects rows.
        t->scratch_reallocation_count += before.changed(e, output, false);
    }
    return {};
}

}  // namespace

// Stops at the first duration that cannot be added. Durations before it have then already been
// increased and the counters have not, so the sum should not be used after an error.
Status EvaluatorBatchTiming::add(const EvaluatorBatchTiming& o) {
    CORVESTA_TRY(leaf_input_pack.add(o.leaf_input_pack));
    CORVESTA_TRY(evaluator_call.add(o.evaluator_call));
    CORVESTA_TRY(backend_call.add(o.backend_call));
    CORVESTA_TRY(evaluator_output_gather.add(o.evaluator_output_gather));
    leaf_input_copy_component_count += o.leaf_input_copy_component_count;
    evaluator_output_gather_component_count += o.evaluator_output_gather_component_count;
    backend_call_count += o.backend_call_count;
    scratch_reallocation_count += o.scratch_reallocation_count;
    return {};
}

Status evaluate_compiled_evaluator_batch(LoadedEvaluator& e, std::uint64_t n, std::span<const Complex> input,
                                         std::vector<Complex>& output) {
    return compiled_evaluator_batch(e, n, input, output, nullptr, nullptr);
}

Result<EvaluatorBatchTiming> evaluate_compiled_evaluator_batch_timed(LoadedEvaluator& e, std::uint64_t n,
                                                                     std::span<const Complex> input,
                                                                     std::vector<Complex>& output) {
    // The clock and the timing are fresh for each call, so the result covers this batch alone; on
    // an error the partial timing is dropped.
    PhaseClock clock;
    EvaluatorBatchTiming t;
    CORVESTA_TRY(compiled_evaluator_batch(e, n, input, output, &clock, &t));
    return t;
}

Status evaluate_amplitude_evaluator_chunks(LoadedEvaluator& e, std::uint64_t n, std::span<const Complex> input,
                                           const std::optional<std::vector<std::uint64_t>>& input_map,
                                           std::span<const IndexRun> input_runs, std::vector<Complex>& output,
                                           std::span<const std::uint64_t> active) {
    return amplitude_evaluator_chunks(e, n, input, input_map, input_runs, output, active, nullptr, nullptr);
}

Result<EvaluatorBatchTiming> evaluate_amplitude_evaluator_chunks_timed(
    LoadedEvaluator& e, std::uint64_t n, std::span<const Complex> input,
    const std::optional<std::vector<std::uint64_t>>& input_map, std::span<const IndexRun> input_runs,
    std::vector<Complex>& output, std::span<const std::uint64_t> active) {
    PhaseClock clock;
    EvaluatorBatchTiming t;
    CORVESTA_TRY(amplitude_evaluator_chunks(e, n, input, input_map, input_runs, output, active, &clock, &t));
    return t;
}

}  // namespace corvesta::evaluator
