// The C interface: thin exports over the JIT. Every object handed out is
// recorded in a registry, and every export checks its object there before
// touching it, so a null, freed or foreign pointer gets the no-application
// result instead of a crash. Runners return true only when they ran.
//
// Nothing unwinds into the host: every export runs its body under
// `guard_export`, which turns an escaping C++ exception (running out of
// memory above all) into the export's failure result: a handle whose status
// says what happened, false, 0, null or NaN.
#include "jit/c_api/tarnex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/file_writer.hpp"
#include "core/foundations/os_error.hpp"
#include "core/foundations/utf8.hpp"
#include "jit/compiler/applet.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/defuns.hpp"
#include "jit/matrix.hpp"
#include "jit/compiler/native_host.hpp"
#include "jit/compiler/native_kernel.hpp"
#include "jit/compiler/symbolica.hpp"

using namespace corvesta;
using namespace corvesta::jit;

struct TarnexResult {
    std::optional<Application> app;
    std::string status = "Success";
    // Built on first use by the row and column runners.
    std::optional<Result<Applet>> applet;
    std::optional<Result<NativeRows>> columns;
    std::optional<Result<NativeFast>> fast;
};
struct TarnexDefuns {
    Defuns set;
};
struct TarnexMatrix {
    RowMatrix rows;
};

namespace {

constexpr const char* kVersion = "2.26.4";
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// Live objects by kind.
struct Registry {
    std::mutex lock;
    std::unordered_set<const void*> results, defuns, matrices;
    // User-function sets live as long as the process (hosts never free
    // them); the registry owns them.
    std::vector<std::unique_ptr<TarnexDefuns>> defuns_owned;
};
Registry& registry() {
    static Registry r;
    return r;
}
bool live(std::unordered_set<const void*>& set, const void* p) {
    if (p == nullptr) return false;
    std::lock_guard g(registry().lock);
    return set.contains(p);
}
template <class T>
T* enter(std::unordered_set<const void*>& set, T* p) {
    std::lock_guard g(registry().lock);
    set.insert(p);
    return p;
}
bool leave(std::unordered_set<const void*>& set, const void* p) {
    if (p == nullptr) return false;
    std::lock_guard g(registry().lock);
    return set.erase(p) == 1;
}

// The handle's application, or null for anything that is not a live handle
// with one.
Application* app_of(const TarnexResult* h) {
    if (!live(registry().results, h)) return nullptr;
    auto* r = const_cast<TarnexResult*>(h);
    return r->app ? &*r->app : nullptr;
}
TarnexResult* handle_of(const TarnexResult* h) { return app_of(h) ? const_cast<TarnexResult*>(h) : nullptr; }

// The UTF-8 decoding error of a C text, as the image reader words it.
std::optional<std::string> utf8_problem(const char* text) {
    std::string problem = utf8_error_description(std::string_view(text));
    if (problem.empty()) return std::nullopt;
    return problem;
}

TarnexResult* failed(TarnexResult* h, std::string_view message, std::string_view cause) {
    h->app.reset();
    h->status = fmt::format("{}: {}", message, cause);
    // A status is handed out as a C text: a zero byte inside would cut it.
    std::replace(h->status.begin(), h->status.end(), '\0', '?');
    return h;
}

// The handle given out when not even a handle can be made: never freed, never
// in the registry (so every export treats it as a handle without an
// application), and its status is the only thing read from it.
TarnexResult& exhausted_handle() noexcept {
    static TarnexResult* const handle = [] {
        auto* h = new TarnexResult();
        h->status = "Out of memory: no result handle could be made";
        return h;
    }();
    return *handle;
}
// Made while the library loads, so that it exists before memory runs out.
[[maybe_unused]] const TarnexResult& kExhaustedAtLoad = exhausted_handle();

bool is_exhausted(const TarnexResult* h) noexcept { return h == &exhausted_handle(); }

// Frees a handle of this library (a no-op for anything else).
void drop_handle(TarnexResult* h) noexcept {
    if (leave(registry().results, h)) delete h;
}

TarnexResult* new_handle() noexcept {
    try {
        auto h = std::make_unique<TarnexResult>();
        enter(registry().results, h.get());
        return h.release();
    } catch (...) {
        return &exhausted_handle();
    }
}

// An export's result for a fault caught at the boundary: the export's own
// failure value, or for a new handle the handle itself, now without an
// application and with a status naming the fault, e.g. "Out of memory:
// std::bad_alloc during translate". If even that status cannot be written,
// the handle is freed and the exhausted handle stands in for it.
template <class R>
R on_fault(R failure, const char* /*export_name*/, const char* /*message*/, const char* /*what*/) noexcept {
    return failure;
}
TarnexResult* on_fault(TarnexResult* h, const char* export_name, const char* message, const char* what) noexcept {
    h->app.reset();
    try {
        return failed(h, message, fmt::format("{} during {}", what, export_name));
    } catch (...) {
        drop_handle(h);
        return &exhausted_handle();
    }
}

// A void export's failure value.
struct Nothing {};

// Runs an export's body so that no C++ exception reaches the host. Running
// out of memory (and a size no allocation can meet) is "Out of memory", any
// other exception "Internal error"; both end in the export's failure value.
template <class R, class Body>
R guard_export(const char* export_name, R failure, Body&& body) noexcept {
    try {
        if constexpr (std::is_same_v<R, Nothing>) {
            std::forward<Body>(body)();
            return failure;
        } else {
            return std::forward<Body>(body)();
        }
    } catch (const std::bad_alloc& e) {
        return on_fault(failure, export_name, "Out of memory", e.what());
    } catch (const std::length_error& e) {
        return on_fault(failure, export_name, "Out of memory", e.what());
    } catch (const std::exception& e) {
        return on_fault(failure, export_name, "Internal error", e.what());
    } catch (...) {
        return on_fault(failure, export_name, "Internal error", "an unknown exception");
    }
}

// The guard for the exports that make a handle: the body fills the new handle
// and returns it.
template <class Body>
TarnexResult* guard_new_handle(const char* export_name, Body&& body) noexcept {
    TarnexResult* h = new_handle();
    if (is_exhausted(h)) return h;
    return guard_export(export_name, h, [&] { return std::forward<Body>(body)(h); });
}

std::shared_ptr<const Defuns> defuns_copy(const TarnexDefuns* d) {
    if (live(registry().defuns, d)) return std::make_shared<const Defuns>(d->set);
    return std::make_shared<const Defuns>();
}

Result<Config> config_for(const char* ty, std::uint32_t options, const TarnexDefuns* defuns) {
    Config config = CORVESTA_TRY(parse_compiler_type(ty, options));
    CORVESTA_TRY(config.set_defuns(defuns_copy(defuns)));
    return config;
}

// The words of one run on the interpreter: the caller's memory row and
// parameters, a fresh frame and register file.
bool interpret_on(const Application& app, std::span<double> mem, std::span<const double> params) {
    std::vector<double> stack(app.stack_words(), 0.0), regs(ByteCodeRunner::kRegisterFileSize, 0.0);
    return app.mir().interpret(mem, stack, regs, params).has_value();
}

// Runs columns 0 .. n of a row-pointer table (the state rows, then the
// observable rows) with the native kernels where they can be built for this
// table, else on the interpreter column by column.
bool run_columns(TarnexResult* h, std::vector<Column> table, std::uint64_t n) {
    Application& app = *h->app;
    const ProgramCounts& c = app.counts();
    if (table.size() != c.states + c.obs) return false;
    for (const Column& col : table)
        if (col.data == nullptr || col.len < n) return false;
    if (!h->columns) {
        const FormChoice forms = host_forms(app.config());
        const std::optional<NativeLayout> layout = column_kernel_layout(c.states, c.obs, c.params);
        if (forms.scalar && layout) {
            h->columns = NativeRows::compile(app.mir(), *layout, app.can_simd() ? forms : FormChoice{forms.scalar, {}},
                                             (app.config().options & kOptHuge) != 0, app.complex_source());
        } else {
            h->columns = Result<NativeRows>(fail_compatibility("no native code"));
        }
    }
    if (*h->columns) return (*h->columns)->run(table, n, app.params()).has_value();
    // The interpreter over the application's own memory, one column at a time.
    std::span<double> mem = app.memory();
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < table.size(); ++k) mem[k] = table[k].data[i];
        if (!app.run()) return false;
        for (std::size_t k = c.states; k < table.size(); ++k) table[k].data[i] = mem[k];
    }
    return true;
}

// The machine code `dump` writes for "scalar", "simd" and "fast": the
// kernels this library builds for the application on this processor (the
// scalar and SIMD column kernels over the states, outputs and parameters,
// and the fast function), as the code generator emits them. Null when the
// application has no such code here.
Result<std::vector<std::uint8_t>> host_code(const Mir& mir, NativeForm form, const NativeLayout& layout,
                                            EntryMode mode = EntryMode::Columns) {
    KernelCode k = CORVESTA_TRY(host_kernel_code(mir, form, layout, mode));
    return std::move(k.code);
}

std::optional<std::vector<std::uint8_t>> code_bytes(const Application& app, std::string_view what) {
    const FormChoice forms = host_forms(app.config());
    if (!forms.scalar || app.config().ty == CompilerType::Debug) return std::nullopt;
    Result<std::vector<std::uint8_t>> code = fail_compatibility("no such code");
    if (what == "fast") {
        const Result<NativeLayout> layout = fast_function_layout(app);
        if (!layout) return std::nullopt;
        // Fast functions run the lowered IR in a real scalar form.
        const NativeForm form = *forms.scalar == NativeForm::Complex ? NativeForm::Scalar : *forms.scalar;
        code = host_code(app.mir(), form, *layout, EntryMode::Fast);
    } else {
        const std::optional<NativeLayout> kernel_layout = application_kernel_layout(app);
        if (!kernel_layout) return std::nullopt;
        const NativeLayout& layout = *kernel_layout;
        if (what == "scalar") {
            // The complex form compiles the IR before lowering where there is one.
            const bool complex = *forms.scalar == NativeForm::Complex && app.complex_source() != nullptr;
            const NativeForm form =
                *forms.scalar == NativeForm::Complex && !complex ? NativeForm::Scalar : *forms.scalar;
            code = host_code(complex ? *app.complex_source() : app.mir(), form, layout);
        } else {
            if (!app.can_simd() || !forms.simd) return std::nullopt;
            code = host_code(app.mir(), *forms.simd, layout);
            // Eight lanes whose frame cannot be built fall back to four, as
            // the kernels do.
            if (!code && *forms.simd == NativeForm::Avx512 && host_runs(NativeForm::Avx4))
                code = host_code(app.mir(), NativeForm::Avx4, layout);
        }
    }
    if (!code) return std::nullopt;
    return std::move(*code);
}

// Writes raw bytes to an inspection file (created or truncated, mode 0666
// before the umask); a failing write is not reported.
void write_inspection_file(const char* path, std::span<const std::uint8_t> bytes) { (void)write_new_file(path, bytes); }

}  // namespace

extern "C" {

#define TARNEX_EXPORT __attribute__((visibility("default")))

TARNEX_EXPORT TarnexResult* compile(const char* model, const char* ty, uint32_t options, const TarnexDefuns* defuns) {
    return guard_new_handle("compile", [&](TarnexResult* h) {
        if (model == nullptr || ty == nullptr) return failed(h, "Invalid encoding", "a text is null");
        if (auto bad = utf8_problem(model)) return failed(h, "Invalid encoding", *bad);
        if (auto bad = utf8_problem(ty)) return failed(h, "Invalid compiler type", *bad);
        auto cell = read_cell_model(model);
        if (!cell) return failed(h, "Cannot parse JSON", cell.error().message);
        auto config = config_for(ty, options, defuns);
        if (!config) return failed(h, "Config error", std::to_string(options));
        auto program = Program::from_cell_model(*cell, *config);
        if (!program) return failed(h, "Compilation error (prog)", program.error().message);
        auto app = Application::from_program(*program, {});
        if (!app) return failed(h, "Compilation error (app)", app.error().message);
        h->app = std::move(*app);
        return h;
    });
}

TARNEX_EXPORT TarnexResult* translate(const char* source, const char* ty, uint32_t options, const TarnexDefuns* defuns,
                                      uint64_t num_params) {
    return guard_new_handle("translate", [&](TarnexResult* h) {
        if (source == nullptr || ty == nullptr) return failed(h, "Invalid encoding", "a text is null");
        if (auto bad = utf8_problem(source)) return failed(h, "Invalid encoding", *bad);
        if (auto bad = utf8_problem(ty)) return failed(h, "Invalid compiler type", *bad);
        auto config = config_for(ty, options, defuns);
        if (!config) return failed(h, "Config error", std::to_string(options));
        auto app = read_symbolica_model(*config, source, num_params);
        if (!app) return failed(h, "Compilation error", app.error().message);
        h->app = std::move(*app);
        return h;
    });
}

TARNEX_EXPORT TarnexResult* load(const char* path, const TarnexDefuns* defuns) {
    return guard_new_handle("load", [&](TarnexResult* h) {
        if (path == nullptr) return failed(h, "Invalid encoding", "the path is null");
        if (auto bad = utf8_problem(path)) return failed(h, "Invalid encoding", *bad);
        // Non-blocking, so that a named pipe cannot keep the open waiting.
        if (const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd < 0) {
            return failed(h, "File I/O error", os_error_text(errno));
        } else {
            ::close(fd);
        }
        auto app = load_application(path, defuns_copy(defuns));
        if (!app) return failed(h, "File parse error", app.error().message);
        h->app = std::move(*app);
        return h;
    });
}

TARNEX_EXPORT bool save(const TarnexResult* handle, const char* path) {
    return guard_export("save", false, [&] {
        const Application* app = app_of(handle);
        if (app == nullptr || path == nullptr || utf8_problem(path)) return false;
        return save_application(*app, path).has_value();
    });
}

TARNEX_EXPORT const char* check_status(const TarnexResult* handle) {
    static constexpr const char* kNotAHandle = "Invalid handle: not a live result of this library";
    return guard_export("check_status", kNotAHandle, [&] {
        if (is_exhausted(handle)) return exhausted_handle().status.c_str();
        if (!live(registry().results, handle)) return kNotAHandle;
        return handle->status.c_str();
    });
}

TARNEX_EXPORT const char* info(void) {
    return guard_export("info", kVersion, [] { return kVersion; });
}

TARNEX_EXPORT uint64_t count_states(const TarnexResult* h) {
    return guard_export("count_states", uint64_t{0}, [&] {
        const auto* a = app_of(h);
        return a ? a->counts().states : 0;
    });
}
TARNEX_EXPORT uint64_t count_params(const TarnexResult* h) {
    return guard_export("count_params", uint64_t{0}, [&] {
        const auto* a = app_of(h);
        return a ? a->counts().params : 0;
    });
}
TARNEX_EXPORT uint64_t count_obs(const TarnexResult* h) {
    return guard_export("count_obs", uint64_t{0}, [&] {
        const auto* a = app_of(h);
        return a ? a->counts().obs : 0;
    });
}
TARNEX_EXPORT uint64_t count_diffs(const TarnexResult* h) {
    return guard_export("count_diffs", uint64_t{0}, [&] {
        const auto* a = app_of(h);
        return a ? a->counts().diffs : 0;
    });
}
TARNEX_EXPORT double* ptr_states(TarnexResult* h) {
    return guard_export("ptr_states", static_cast<double*>(nullptr), [&]() -> double* {
        auto* a = app_of(h);
        return a ? a->memory().data() : nullptr;
    });
}
TARNEX_EXPORT double* ptr_params(TarnexResult* h) {
    return guard_export("ptr_params", static_cast<double*>(nullptr), [&]() -> double* {
        auto* a = app_of(h);
        return a ? a->params().data() : nullptr;
    });
}
TARNEX_EXPORT double* ptr_obs(TarnexResult* h) {
    return guard_export("ptr_obs", static_cast<double*>(nullptr), [&]() -> double* {
        auto* a = app_of(h);
        return a ? a->memory().data() + a->counts().states : nullptr;
    });
}
TARNEX_EXPORT double* ptr_diffs(TarnexResult* h) {
    return guard_export("ptr_diffs", static_cast<double*>(nullptr), [&]() -> double* {
        auto* a = app_of(h);
        return a ? a->memory().data() + a->counts().states + a->counts().obs : nullptr;
    });
}
TARNEX_EXPORT uint64_t get_config(const TarnexResult* h) {
    return guard_export("get_config", uint64_t{0}, [&] {
        const auto* a = app_of(h);
        return a ? a->config().packed() : 0;
    });
}

TARNEX_EXPORT bool execute(TarnexResult* h) {
    return guard_export("execute", false, [&] {
        auto* a = app_of(h);
        return a != nullptr && a->run().has_value();
    });
}

TARNEX_EXPORT bool evaluate(TarnexResult* h, const double* params, const void* /*unused*/, double* mem) {
    return guard_export("evaluate", false, [&] {
        auto* a = app_of(h);
        if (a == nullptr || params == nullptr || mem == nullptr) return false;
        return interpret_on(*a, {mem, a->memory().size()}, {params, a->params().size()});
    });
}

TARNEX_EXPORT bool execute_matrix(TarnexResult* h, TarnexMatrix* states, TarnexMatrix* obs) {
    return guard_export("execute_matrix", false, [&] {
        TarnexResult* r = handle_of(h);
        if (r == nullptr || !live(registry().matrices, states) || !live(registry().matrices, obs) || states == obs)
            return false;
        // The code reaches state k through row k and observable k through row
        // count_states + k: each matrix must hold exactly its rows.
        if (states->rows.rows.size() != r->app->counts().states || obs->rows.rows.size() != r->app->counts().obs)
            return false;
        auto table = concat_rows(states->rows, obs->rows);
        if (!table) return false;
        std::vector<Column> columns;
        for (const auto& [p, len] : table->rows) columns.push_back({p, len});
        return run_columns(r, std::move(columns), table->vecsize);
    });
}

TARNEX_EXPORT bool execute_vectorized(TarnexResult* h, double* buffer, uint64_t n) {
    return guard_export("execute_vectorized", false, [&] {
        TarnexResult* r = handle_of(h);
        if (r == nullptr || buffer == nullptr || n == 0) return false;
        const ProgramCounts& c = r->app->counts();
        const std::uint64_t w = std::max(c.states, c.obs);
        // Both views are the same w rows: the state rows, then the observable
        // rows, of which the code reaches the first count_states + count_obs.
        std::vector<Column> columns;
        for (std::uint64_t k = 0; k < c.states + c.obs; ++k) columns.push_back({buffer + (k % w) * n, n});
        return run_columns(r, std::move(columns), n);
    });
}

TARNEX_EXPORT bool evaluate_matrix(TarnexResult* h, const double* params, uint64_t params_len, double* outputs,
                                   uint64_t outputs_len) {
    return guard_export("evaluate_matrix", false, [&] {
        TarnexResult* r = handle_of(h);
        if (r == nullptr || params == nullptr || outputs == nullptr) return false;
        Application& app = *r->app;
        const std::uint64_t p = app.counts().params, o = app.counts().obs;
        if (p == 0) return false;
        const std::uint64_t rows = params_len / p;
        if (o != 0 && outputs_len / o < rows) return false;
        const std::span<const double> in(params, rows * p);
        const std::span<double> out(outputs, rows * o);
        if (!r->applet) {
            const bool native = host_forms(app.config()).scalar.has_value() && app.config().ty != CompilerType::Debug;
            r->applet = native ? make_applet(app) : Result<Applet>(fail_compatibility("no native code"));
        }
        if (*r->applet) {
            const Applet& applet = **r->applet;
            const auto done = rows > 1 && applet.use_threads() ? applet.evaluate_rows_parallel(in, out, rows)
                                                               : applet.evaluate_rows(in, out, rows);
            return done.has_value();
        }
        // Without native code, the interpreter row by row: the output row is
        // the memory, the parameter row the parameters.
        for (std::uint64_t i = 0; i < rows; ++i)
            if (!interpret_on(app, out.subspan(i * o, o), in.subspan(i * p, p))) return false;
        return true;
    });
}

TARNEX_EXPORT TarnexFastFunc fast_func(TarnexResult* h) {
    return guard_export("fast_func", TarnexFastFunc{nullptr}, [&]() -> TarnexFastFunc {
        // Built once, on first request, where the application can have one
        // (at most 8 states, one observable, no parameters or derivatives)
        // and this processor runs an x86-64 form of its compiler type; else
        // null, and hosts use callable_quad.
        const Application* a = app_of(h);
        if (a == nullptr || !a->can_fast()) return nullptr;
        if (!h->fast) h->fast = compile_fast_function(*a);
        if (!*h->fast) return nullptr;
        return reinterpret_cast<TarnexFastFunc>((*h->fast)->entry());
    });
}

TARNEX_EXPORT double callable_quad(uint64_t n, const double* args, TarnexResult* h) {
    return guard_export("callable_quad", kNoValue, [&] {
        auto* a = app_of(h);
        if (a == nullptr || (args == nullptr && n != 0)) return kNoValue;
        auto v = call_scalar(*a, {args, static_cast<std::size_t>(n)});
        return v ? *v : kNoValue;
    });
}

TARNEX_EXPORT double callable_quad_fast(uint64_t n, const double* args, TarnexFastFunc entry) {
    return guard_export("callable_quad_fast", kNoValue, [&] {
        if (entry == nullptr || n > 7 || (args == nullptr && n != 0)) return kNoValue;
        double a[7] = {};
        for (uint64_t i = 0; i < n; ++i) a[i] = args[i];
        using Seven = double (*)(uint64_t, const double*, double, double, double, double, double, double, double);
        return reinterpret_cast<Seven>(entry)(n, args, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    });
}

TARNEX_EXPORT int32_t callable_filter(const double* args, uint64_t n, double* result, TarnexResult* h) {
    return guard_export("callable_filter", int32_t{0}, [&]() -> int32_t {
        auto* a = app_of(h);
        if (a == nullptr || result == nullptr || (args == nullptr && n != 0)) return 0;
        auto v = call_scalar(*a, {args, static_cast<std::size_t>(n)});
        if (!v) return 0;
        *result = *v;
        return 1;
    });
}

TARNEX_EXPORT bool dump(TarnexResult* h, const char* path, const char* what) {
    return guard_export("dump", false, [&] {
        auto* a = app_of(h);
        if (a == nullptr || path == nullptr || what == nullptr || utf8_problem(path) || utf8_problem(what))
            return false;
        const std::string_view w(what);
        if (w == "scalar" || w == "simd" || w == "fast") {
            const auto code = code_bytes(*a, w);
            if (!code) return false;
            write_inspection_file(path, *code);
            return true;
        }
        return a->dump(path, what);
    });
}

TARNEX_EXPORT TarnexDefuns* create_defuns(void) {
    return guard_export("create_defuns", static_cast<TarnexDefuns*>(nullptr), [] {
        auto owned = std::make_unique<TarnexDefuns>();
        TarnexDefuns* d = owned.get();
        std::lock_guard g(registry().lock);
        // Owned first: should the registry not take it, the set is dropped
        // again and neither list keeps a dangling entry.
        registry().defuns_owned.push_back(std::move(owned));
        try {
            registry().defuns.insert(d);
        } catch (...) {
            registry().defuns_owned.pop_back();
            throw;
        }
        return d;
    });
}

TARNEX_EXPORT void add_func(TarnexDefuns* defuns, const char* name, const void* address, uint64_t num_args) {
    guard_export("add_func", Nothing{}, [&] {
        if (!live(registry().defuns, defuns) || name == nullptr || address == nullptr || utf8_problem(name) ||
            num_args > 2)
            return;
        (void)defuns->set.add_func(name, reinterpret_cast<std::uintptr_t>(address), static_cast<int>(num_args));
    });
}

TARNEX_EXPORT void finalize_defuns(void) {
    guard_export("finalize_defuns", Nothing{}, [] {});
}

TARNEX_EXPORT TarnexMatrix* create_matrix(void) {
    return guard_export("create_matrix", static_cast<TarnexMatrix*>(nullptr), [] {
        auto m = std::make_unique<TarnexMatrix>();
        enter(registry().matrices, m.get());
        return m.release();
    });
}

TARNEX_EXPORT void add_row(TarnexMatrix* matrix, double* row, uint64_t length) {
    guard_export("add_row", Nothing{}, [&] {
        if (!live(registry().matrices, matrix) || row == nullptr) return;
        RowMatrix& m = matrix->rows;
        // The row first: should it not fit, the matrix stays as it was. A
        // full list grows as the vector itself would grow it (by its size,
        // at least one), but the room is asked of malloc first, which is
        // all the allocator would do before throwing when no new-handler
        // is installed: a host adding rows past its memory calls this once
        // a row, and unwinding each refusal was half of its time (the
        // nothrow operator new throws and catches inside).
        const std::size_t count = m.rows.size();
        if (count == m.rows.capacity() && count < m.rows.max_size()) {
            std::size_t grown = count + std::max<std::size_t>(count, 1);
            if (grown < count || grown > m.rows.max_size()) grown = m.rows.max_size();
            void* room = std::malloc(grown * sizeof(m.rows[0]));
            if (room == nullptr && std::get_new_handler() == nullptr) return;
            std::free(room);
            m.rows.reserve(grown);
        }
        const std::size_t vecsize =
            m.rows.empty() && m.vecsize == 0 ? length : std::min<std::size_t>(m.vecsize, length);
        m.rows.emplace_back(row, m.rows.empty() ? length : vecsize);
        m.vecsize = vecsize;
    });
}

TARNEX_EXPORT void finalize_matrix(TarnexMatrix* matrix) {
    guard_export("finalize_matrix", Nothing{}, [&] {
        if (leave(registry().matrices, matrix)) delete matrix;
    });
}

TARNEX_EXPORT int64_t run(void) {
    return guard_export("run", int64_t{0}, [] { return int64_t{0}; });
}

TARNEX_EXPORT void finalize(TarnexResult* handle) {
    guard_export("finalize", Nothing{}, [&] { drop_handle(handle); });
}

}  // extern "C"
