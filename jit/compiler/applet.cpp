#include "jit/compiler/applet.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "jit/compiler/native_host.hpp"

namespace corvesta::jit {

Result<Applet> seal(Application app) { return make_applet(app); }

Result<Applet> make_applet(const Application& app) {
    const Config& config = app.config();
    switch (config.ty) {
        case CompilerType::Bytecode: return fail_invalid_argument("Bytecode Application cannot be sealed.");
        case CompilerType::Debug:
            return fail_invalid_argument(
                "an application of compiler type \"debug\" has no code to evaluate and cannot be sealed");
        default: break;
    }
    const FormChoice forms = host_forms(config);
    if (!forms.scalar)
        return fail_compatibility(
            fmt::format("this processor has no code generator for compiler type {}", compiler_type_name(config.ty)));
    const ProgramCounts& c = app.counts();
    if (!fits_u32(c.params) || !fits_u32(c.obs))
        return fail_invalid_argument("the application's rows do not fit a kernel layout");
    auto kernels = NativePoints::compile(
        app.mir(), static_cast<std::uint32_t>(c.params), static_cast<std::uint32_t>(c.obs),
        app.can_simd() ? forms : FormChoice{forms.scalar, {}}, (config.options & kOptHuge) != 0, app.complex_source());
    if (!kernels)
        return fail_invalid_argument(fmt::format(
            "the application cannot be sealed for rows of parameters and observables: {}", kernels.error().message));
    Applet applet;
    applet.config_ = config;
    applet.counts_ = c;
    applet.params_.assign(app.params().begin(), app.params().end());
    applet.use_threads_ = (config.options & kOptUseThreads) != 0;
    applet.kernels_ = std::move(*kernels);
    return applet;
}

Status Applet::check_blocks(std::span<const double> inputs, std::span<double> outputs, std::uint64_t rows) const {
    const std::uint64_t p = counts_.params, o = counts_.obs;
    if ((p != 0 && inputs.size() / p < rows) || (o != 0 && outputs.size() / o < rows))
        return fail_invalid_argument(
            fmt::format("{} rows need {} parameter values and room for {} observables; {} and {} were given", rows,
                        rows * p, rows * o, inputs.size(), outputs.size()));
    return {};
}

Result<std::uint64_t> Applet::evaluate_rows(std::span<const double> inputs, std::span<double> outputs,
                                            std::uint64_t rows) const {
    CORVESTA_TRY(check_blocks(inputs, outputs, rows));
    return kernels_.run(inputs, outputs, rows);
}

namespace {

// An exception caught in the parallel runner (in a worker, or while the
// runner sets its workers up) as the runner's error, named as the C
// interface names such faults. Building the text can itself fail; that
// happens on the calling thread, which unwinds to its caller's guard.
CorvestaError parallel_rows_fault(const std::exception_ptr& thrown) {
    constexpr const char* where = "in the parallel row runner";
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc& e) {
        return CorvestaError::internal(fmt::format("Out of memory: {} {}", e.what(), where));
    } catch (const std::length_error& e) {
        return CorvestaError::internal(fmt::format("Out of memory: {} {}", e.what(), where));
    } catch (const std::exception& e) {
        return CorvestaError::internal(fmt::format("Internal error: {} {}", e.what(), where));
    } catch (...) {
        return CorvestaError::internal(fmt::format("Internal error: an unknown exception {}", where));
    }
}

}  // namespace

Result<std::uint64_t> Applet::evaluate_rows_parallel(std::span<const double> inputs, std::span<double> outputs,
                                                     std::uint64_t rows) const {
    CORVESTA_TRY(check_blocks(inputs, outputs, rows));
    const std::uint64_t width = lanes();
    const std::uint64_t chunks = rows / width;
    const std::uint64_t workers =
        std::min<std::uint64_t>(std::max(1u, std::thread::hardware_concurrency()), std::max<std::uint64_t>(chunks, 1));
    const std::uint64_t p = counts_.params, o = counts_.obs;
    auto piece = [&](std::uint64_t first_row, std::uint64_t count) {
        return kernels_.run(inputs.subspan(static_cast<std::size_t>(first_row * p)),
                            outputs.subspan(static_cast<std::size_t>(first_row * o)), count);
    };
    if (workers <= 1 || chunks < 2) return piece(0, rows);

    // An exception must not leave a worker (that ends the process): each
    // worker keeps what it caught, and once all are joined the first one in
    // row order becomes the error, as does a fault while setting them up.
    std::exception_ptr setup_fault;
    std::vector<Result<std::uint64_t>> results;
    std::vector<std::exception_ptr> thrown;
    try {
        results.assign(workers, std::uint64_t{0});
        thrown.assign(workers, nullptr);
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::uint64_t w = 0; w < workers; ++w) {
            const std::uint64_t first = chunks * w / workers, last = chunks * (w + 1) / workers;
            auto share = [&, w, first, last]() noexcept {
                try {
                    results[w] = piece(first * width, (last - first) * width);
                } catch (...) {
                    thrown[w] = std::current_exception();
                }
            };
            // No thread to be had (a process or memory limit): this thread
            // runs the share itself rather than let the failure escape.
            try {
                threads.emplace_back(share);
            } catch (const std::system_error&) {
                share();
            } catch (const std::bad_alloc&) {
                share();
            }
        }
    } catch (...) {
        // The threads already started were joined on the way out.
        setup_fault = std::current_exception();
    }
    if (setup_fault) return fail(parallel_rows_fault(setup_fault));
    std::uint64_t redone = 0;
    for (std::uint64_t w = 0; w < workers; ++w) {
        if (thrown[w]) return fail(parallel_rows_fault(thrown[w]));
        redone += CORVESTA_TRY(std::move(results[w]));
    }
    const std::uint64_t done = chunks * width;
    if (done < rows) redone += CORVESTA_TRY(piece(done, rows - done));
    return redone;
}

Result<double> call_scalar(Application& app, std::span<const double> args) {
    const ProgramCounts& c = app.counts();
    if (args.size() != c.states)
        return fail_invalid_argument(
            fmt::format("the application takes {} state values, {} were given", c.states, args.size()));
    if (c.obs == 0) return fail_invalid_argument("the application has no observable to return");
    std::copy(args.begin(), args.end(), app.states().begin());
    CORVESTA_TRY(app.run());
    return app.observables()[0];
}

}  // namespace corvesta::jit
