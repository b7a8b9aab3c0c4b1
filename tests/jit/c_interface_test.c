/* The JIT's C interface from C, as a host links it: all 33 exports, on
 * sound handles and on null, freed and foreign ones, with buffers of the
 * right size and too short, and in a process that runs out of memory.
 * Expected values are computed here from the model's formulas. Prints
 * "N passed, N failed". */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jit/c_api/tarnex.h"

static int passed = 0, failed_checks = 0;
#if defined(__x86_64__) || defined(__aarch64__) || (defined(__riscv) && __riscv_xlen == 64)
static const bool native_host = true; /* a code generator of this processor runs here */
#else
static const bool native_host = false;
#endif

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (cond) {                                                                  \
            ++passed;                                                                \
        } else {                                                                     \
            ++failed_checks;                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

static int starts_with(const char* s, const char* prefix) { return s && strncmp(s, prefix, strlen(prefix)) == 0; }
static int ends_with(const char* s, const char* suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

/* Whether the file at `path` holds exactly the `n` bytes at `code`. */
static bool file_holds(const char* path, const void* code, size_t n) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return false;
    unsigned char* buf = malloc(n + 1);
    const size_t got = buf ? fread(buf, 1, n + 1, f) : 0;
    fclose(f);
    const bool same = buf != NULL && got == n && memcmp(buf, code, n) == 0;
    free(buf);
    return same;
}

/* States x, parameter k: y = (x + k)(x - 2) / 3, z = -(x k), dx/dt = -k x. */
static const char* kModel =
    "{\"iv\": {\"name\": \"t\"}, \"params\": [{\"name\": \"k\"}], \"states\": [{\"name\": \"x\"}], \"algs\": [], "
    "\"odes\": [{\"lhs\": {\"type\": \"Tree\", \"op\": \"Differential\", \"args\": [{\"type\": \"Var\", \"name\": \"x\"}]}, "
    "\"rhs\": {\"type\": \"Tree\", \"op\": \"neg\", \"args\": [{\"type\": \"Tree\", \"op\": \"times\", \"args\": "
    "[{\"type\": \"Var\", \"name\": \"k\"}, {\"type\": \"Var\", \"name\": \"x\"}]}]}}], "
    "\"obs\": [{\"lhs\": {\"type\": \"Var\", \"name\": \"y\"}, \"rhs\": {\"type\": \"Tree\", \"op\": \"divide\", \"args\": "
    "[{\"type\": \"Tree\", \"op\": \"times\", \"args\": [{\"type\": \"Tree\", \"op\": \"plus\", \"args\": "
    "[{\"type\": \"Var\", \"name\": \"x\"}, {\"type\": \"Var\", \"name\": \"k\"}]}, {\"type\": \"Tree\", \"op\": \"minus\", "
    "\"args\": [{\"type\": \"Var\", \"name\": \"x\"}, {\"type\": \"Const\", \"val\": 2}]}]}, {\"type\": \"Const\", \"val\": 3}]}}, "
    "{\"lhs\": {\"type\": \"Var\", \"name\": \"z\"}, \"rhs\": {\"type\": \"Tree\", \"op\": \"neg\", \"args\": "
    "[{\"type\": \"Tree\", \"op\": \"times\", \"args\": [{\"type\": \"Var\", \"name\": \"x\"}, {\"type\": \"Var\", \"name\": \"k\"}]}]}}]}";

static double y_of(double x, double k) { return (x + k) * (x - 2) / 3; }
static double z_of(double x, double k) { return -(x * k); }

/* A user function: f(a) = 2a + 1. */
static double twice_plus_one(double a) { return 2 * a + 1; }
static double fast_sum(uint64_t n, const double* args, double a, double b) {
    (void)n;
    (void)args;
    return a + b;
}

/* Every handle export on a handle without application. */
static void check_no_application(TarnexResult* h) {
    double r = 42;
    double buf[4] = {0};
    CHECK(count_states(h) == 0 && count_params(h) == 0 && count_obs(h) == 0 && count_diffs(h) == 0);
    CHECK(!ptr_states(h) && !ptr_params(h) && !ptr_obs(h) && !ptr_diffs(h));
    CHECK(get_config(h) == 0);
    CHECK(!execute(h));
    CHECK(!evaluate(h, buf, NULL, buf));
    CHECK(!execute_vectorized(h, buf, 2));
    CHECK(!evaluate_matrix(h, buf, 4, buf, 4));
    CHECK(fast_func(h) == NULL);
    CHECK(isnan(callable_quad(1, buf, h)));
    CHECK(callable_filter(buf, 1, &r, h) == 0 && r == 42);
    CHECK(!dump(h, "/dev/null", "bytecode"));
    CHECK(!save(h, "/dev/null"));
    TarnexMatrix* a = create_matrix();
    TarnexMatrix* b = create_matrix();
    CHECK(!execute_matrix(h, a, b));
    finalize_matrix(a);
    finalize_matrix(b);
}

/* Running out of memory. Each case runs in a child process whose address
 * space may grow by only kHeadroom bytes past what it holds (RLIMIT_AS), far
 * less than the case needs, so an allocation inside the export fails at
 * once. The child writes what the exports returned into a pipe and must end
 * normally: an exception escaping an export would abort it. Address-space
 * limits and the sanitizers' shadow memory exclude each other, so sanitizer
 * builds skip these cases, as do builds for a place that does not apply the
 * limit (TARNEX_TEST_NO_ADDRESS_LIMIT). */
#if defined(__SANITIZE_ADDRESS__) || defined(TARNEX_TEST_NO_ADDRESS_LIMIT)
static const bool exhaustion_testable = false;
#else
static const bool exhaustion_testable = true;
#endif
static const size_t kHeadroom = (size_t)16 << 20;
/* Outputs of the wide listing: translating it needs about 100 MiB. */
static const long kWideOutputs = 50000;

static char* wide_listing(void) {
    char* text = malloc((size_t)kWideOutputs * 64 + 64);
    char* p = text;
    p += sprintf(p, "([");
    for (long i = 0; i < kWideOutputs; ++i)
        p += sprintf(p, "%s('add', ('out', %ld), [('param', 0), ('param', 1)], 0)", i ? ", " : "", i);
    sprintf(p, "], 0, [])");
    return text;
}

static bool limit_growth(size_t headroom) {
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!f) return false;
    const int got = fscanf(f, "%lu", &pages);
    fclose(f);
    if (got != 1) return false;
    struct rlimit r;
    if (getrlimit(RLIMIT_AS, &r) != 0) return false;
    r.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + headroom;
    return setrlimit(RLIMIT_AS, &r) == 0;
}

/* Runs probe(out, arg) in a child, limited to `headroom` more bytes when it
 * is not zero; true when the child ended normally with status 0. What the
 * probe wrote is in report. */
static bool in_child(void (*probe)(FILE* out, const void* arg), const void* arg, size_t headroom, char* report,
                     size_t cap) {
    int fds[2];
    report[0] = 0;
    if (pipe(fds) != 0) return false;
    fflush(NULL);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        if (!out || (headroom != 0 && !limit_growth(headroom))) _exit(3);
        probe(out, arg);
        fclose(out);
        _exit(0);
    }
    close(fds[1]);
    size_t n = 0;
    ssize_t got;
    while (n + 1 < cap && (got = read(fds[0], report + n, cap - 1 - n)) > 0) n += (size_t)got;
    report[n] = 0;
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* After a failure the library goes on working in the same process. */
static void report_small_compile(FILE* out) {
    TarnexResult* h = compile(kModel, "bytecode", 0xA0924D, NULL);
    fprintf(out, "|%s", check_status(h));
    finalize(h);
}

static void translate_wide(FILE* out, const void* listing) {
    TarnexResult* h = translate((const char*)listing, "bytecode", 0xA0924D | 0x4000, NULL, 2);
    fprintf(out, "%s|%llu|%d", check_status(h), (unsigned long long)count_obs(h), (int)execute(h));
    finalize(h);
    report_small_compile(out);
}

static void save_wide(FILE* out, const void* args) {
    const char* const* a = (const char* const*)args;
    TarnexResult* h = translate(a[0], "bytecode", 0xA0924D | 0x4000, NULL, 2);
    fprintf(out, "%s|%d", check_status(h), (int)save(h, a[1]));
    finalize(h);
}

static void load_wide(FILE* out, const void* path) {
    TarnexResult* h = load((const char*)path, NULL);
    fprintf(out, "%s|%llu|%d", check_status(h), (unsigned long long)count_obs(h), (int)execute(h));
    finalize(h);
    report_small_compile(out);
}

/* Rows whose list outgrows the headroom: the row that does not fit is left
 * out, and the matrix is still one of the library's. The list holds 16 bytes
 * a row and doubles when full; it stops growing by kHeadroom / 32 rows (half
 * the headroom) at the latest, since the doubled list beside it would take
 * one and a half headrooms (here it stops at half that). Each row past that
 * point is refused, a failed allocation in the kernel of some microseconds,
 * so the count is only 50,000 rows past the latest point. */
static const long kRowsPastTheHeadroom = 50000;

static void add_many_rows(FILE* out, const void* unused) {
    (void)unused;
    static double row[4];
    TarnexMatrix* m = create_matrix();
    const long rows = (long)(kHeadroom / 32) + kRowsPastTheHeadroom;
    for (long i = 0; i < rows; ++i) add_row(m, row, 4);
    fprintf(out, "rows added");
    finalize_matrix(m);
}

static void check_exhaustion(const char* dir) {
    if (!exhaustion_testable) return;
    char report[512], wide_path[300];
    char* listing = wide_listing();
    snprintf(wide_path, sizeof wide_path, "%s/wide.tnb", dir);

    /* Unlimited, the wide listing translates and saves. */
    const char* save_args[2] = {listing, wide_path};
    CHECK(in_child(save_wide, save_args, 0, report, sizeof report));
    CHECK(strcmp(report, "Success|1") == 0);

    struct {
        const char* name;
        void (*probe)(FILE*, const void*);
        const void* arg;
        const char* want;
    } cases[] = {
        {"translate", translate_wide, listing, "Out of memory: std::bad_alloc during translate|0|0|Success"},
        {"load", load_wide, wide_path, "Out of memory: std::bad_alloc during load|0|0|Success"},
        {"add_row", add_many_rows, NULL, "rows added"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const bool normal_exit = in_child(cases[i].probe, cases[i].arg, kHeadroom, report, sizeof report);
        CHECK(normal_exit && strcmp(report, cases[i].want) == 0);
        if (!normal_exit || strcmp(report, cases[i].want) != 0)
            fprintf(stderr, "exhaustion case %s: exited normally %d, reported \"%s\"\n", cases[i].name, normal_exit,
                    report);
    }
    unlink(wide_path);
    free(listing);
}

int main(void) {
    char dir[] = "/tmp/tarnex_c_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    char path[256];
    snprintf(path, sizeof path, "%s/app.tnb", dir);

    /* info: the version, owned by the library (the same text every call). */
    CHECK(strcmp(info(), "2.26.4") == 0);
    CHECK(info() == info());
    CHECK(run() == 0);
    finalize_defuns();

    /* compile, on the interpreter and for this processor. */
    const char* types[] = {"bytecode", "native"};
    for (int t = 0; t < 2; ++t) {
        TarnexResult* h = compile(kModel, types[t], 0xA0924D, NULL);
        CHECK(strcmp(check_status(h), "Success") == 0);
        CHECK(count_states(h) == 1 && count_params(h) == 1 && count_obs(h) == 2 && count_diffs(h) == 1);
        CHECK((get_config(h) & 0xFFFFFFFFu) == 0xA0924D);
        CHECK(ptr_obs(h) == ptr_states(h) + 1 && ptr_diffs(h) == ptr_states(h) + 3);
        ptr_states(h)[0] = 1.5;
        ptr_params(h)[0] = 0.25;
        CHECK(execute(h));
        CHECK(ptr_obs(h)[0] == y_of(1.5, 0.25) && ptr_obs(h)[1] == z_of(1.5, 0.25));
        CHECK(ptr_diffs(h)[0] == -(0.25 * 1.5));

        /* evaluate on the caller's memory and parameters. */
        double params[2] = {2.0, 0}, mem[5] = {-3.0, 0, 0, 0, 0};
        CHECK(evaluate(h, params, NULL, mem));
        CHECK(mem[1] == y_of(-3, 2) && mem[2] == z_of(-3, 2) && mem[3] == 6.0);
        CHECK(!evaluate(h, NULL, NULL, mem));

        /* callable_quad and callable_filter: states in, first observable out. */
        double x = 4.0, r = 0;
        CHECK(callable_quad(1, &x, h) == y_of(4, 0.25));
        ptr_params(h)[0] = 0.5;
        CHECK(callable_quad(1, &x, h) == y_of(4, 0.5));
        CHECK(isnan(callable_quad(2, &x, h)));  /* not count_states arguments */
        CHECK(callable_filter(&x, 1, &r, h) == 1 && r == y_of(4, 0.5));
        r = 7;
        CHECK(callable_filter(&x, 3, &r, h) == 0 && r == 7);

        /* execute_vectorized: rows x and (y, z) over the same buffer. */
        double buffer[2 * 5] = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0};
        CHECK(execute_vectorized(h, buffer, 5));
        /* Observable k is word count_states + k of the table, whose rows
         * wrap around the buffer's two: y lands in row 1, z in row 0. */
        for (int i = 0; i < 5; ++i) CHECK(buffer[5 + i] == y_of(i + 1, 0.5) && buffer[i] == z_of(i + 1, 0.5));
        CHECK(!execute_vectorized(h, buffer, 0));

        /* execute_matrix: one state row, two observable rows; shorter rows
         * set the common length. */
        double xs[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, ys[9] = {0}, zs[12] = {0};
        TarnexMatrix* s = create_matrix();
        TarnexMatrix* o = create_matrix();
        add_row(s, xs, 9);
        add_row(o, ys, 9);
        add_row(o, zs, 12);
        CHECK(execute_matrix(h, s, o));
        for (int i = 0; i < 9; ++i) CHECK(ys[i] == y_of(i + 1, 0.5) && zs[i] == z_of(i + 1, 0.5));
        CHECK(zs[9] == 0 && zs[10] == 0);
        /* Emptied by the run: a second call has no rows for the program. */
        CHECK(!execute_matrix(h, s, o));
        /* A state matrix of the wrong row count is refused. */
        TarnexMatrix* two = create_matrix();
        TarnexMatrix* one = create_matrix();
        add_row(two, xs, 3);
        add_row(two, ys, 3);
        add_row(one, zs, 3);
        CHECK(!execute_matrix(h, two, one));
        CHECK(!execute_matrix(h, s, s));
        finalize_matrix(s);
        finalize_matrix(o);
        finalize_matrix(two);
        finalize_matrix(one);
        finalize_matrix(NULL);

        /* A model with states gives its rows no room in evaluate_matrix's
         * output rows: refused, not overrun. */
        double in[3] = {1, 2, 3}, out[6] = {0};
        CHECK(!evaluate_matrix(h, in, 3, out, 6));

        /* dump and fast_func. */
        char listing[300];
        snprintf(listing, sizeof listing, "%s/listing.txt", dir);
        CHECK(dump(h, listing, "bytecode"));
        struct stat st;
        CHECK(stat(listing, &st) == 0 && st.st_size > 0);
        CHECK(!dump(h, listing, "anything else"));
        CHECK(!dump(h, "\xff", "bytecode"));
        /* Machine code: the scalar kernel where there is native code, the
         * SIMD kernel where the processor has a SIMD form; no fast function
         * for two observables. */
        char code[300];
        snprintf(code, sizeof code, "%s/code.bin", dir);
        unlink(code);
        const bool scalar = dump(h, code, "scalar");
        CHECK(scalar == (t == 1 && native_host));
        CHECK(scalar ? stat(code, &st) == 0 && st.st_size > 0 : stat(code, &st) != 0);
        if (dump(h, code, "simd")) CHECK(t == 1 && stat(code, &st) == 0 && st.st_size > 0);
        CHECK(!dump(h, code, "fast"));
        CHECK(fast_func(h) == NULL);

        /* save, then load: the same values. */
        CHECK(save(h, path));
        CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0644);
        TarnexResult* back = load(path, NULL);
        CHECK(strcmp(check_status(back), "Success") == 0);
        CHECK(get_config(back) == get_config(h));
        ptr_states(back)[0] = 1.5;
        ptr_params(back)[0] = 0.25;
        CHECK(execute(back));
        CHECK(ptr_obs(back)[0] == y_of(1.5, 0.25));
        finalize(back);
        finalize(h);
        /* The freed handle is no longer one. */
        check_no_application(h);
        CHECK(starts_with(check_status(h), "Invalid handle"));
        finalize(h);
    }

    /* translate: a Symbolica listing, rows of parameters into rows of
     * outputs; the output length is checked. */
    {
        TarnexResult* h = translate("([('add', ('out', 0), [('param', 0), ('param', 1)], 0)], 0, [])", "native",
                                    0xA0924D | 0x4000, NULL, 2);
        CHECK(strcmp(check_status(h), "Success") == 0);
        CHECK(count_params(h) >= 2 && count_obs(h) >= 1);
        const uint64_t p = count_params(h), o = count_obs(h);
        double in[64], out[32], want[32];
        const uint64_t rows = 10;
        for (uint64_t i = 0; i < rows * p; ++i) in[i] = (double)i * 0.5 - 3;
        for (uint64_t r = 0; r < rows; ++r) want[r * o] = in[r * p] + in[r * p + 1];
        CHECK(evaluate_matrix(h, in, rows * p, out, rows * o));
        for (uint64_t r = 0; r < rows; ++r) CHECK(out[r * o] == want[r * o]);
        CHECK(!evaluate_matrix(h, in, rows * p, out, rows * o - 1));
        /* 10 parameter values over rows of p: only whole rows count. */
        CHECK(evaluate_matrix(h, in, rows * p + 1, out, rows * o));
        finalize(h);

        TarnexResult* bad = translate("([('sub', 1)], 0, [])", "bytecode", 0xA0924D, NULL, 0);
        CHECK(starts_with(check_status(bad), "Compilation error: "));
        check_no_application(bad);
        finalize(bad);
    }

    /* User functions reach the compiled program. */
    {
        TarnexDefuns* d = create_defuns();
        add_func(d, "twice_plus_one", (const void*)&twice_plus_one, 1);
        add_func(d, "\xff", (const void*)&twice_plus_one, 1); /* ignored */
        add_func((TarnexDefuns*)&passed, "x", (const void*)&twice_plus_one, 1); /* a foreign pointer: ignored */
        const char* model =
            "{\"iv\": {\"name\": \"t\"}, \"params\": [], \"states\": [{\"name\": \"x\"}], \"algs\": [], \"odes\": [], "
            "\"obs\": [{\"lhs\": {\"type\": \"Var\", \"name\": \"y\"}, \"rhs\": {\"type\": \"Tree\", \"op\": "
            "\"twice_plus_one\", \"args\": [{\"type\": \"Var\", \"name\": \"x\"}]}}]}";
        TarnexResult* h = compile(model, "bytecode", 0xA0924D, d);
        CHECK(strcmp(check_status(h), "Success") == 0);
        double x = 3.0;
        CHECK(callable_quad(1, &x, h) == 7.0);
        CHECK(fast_func(h) == NULL); /* the interpreter has no fast function */
        finalize(h);

        /* Compiled natively, the same program as a fast function (where
         * this processor runs a form of it): the same value, one entry. */
        TarnexResult* n = compile(model, "native", 0xA0924D, d);
        CHECK(strcmp(check_status(n), "Success") == 0);
        TarnexFastFunc f = fast_func(n);
        {
            char code[300];
            snprintf(code, sizeof code, "%s/fast.bin", dir);
            struct stat st;
            CHECK(dump(n, code, "fast") == (f != NULL));
            if (f) CHECK(stat(code, &st) == 0 && st.st_size > 0);
            /* The dump is the code this processor runs: the fast function's
             * entry opens the mapped kernel, so its bytes are the file's
             * (the dump once wrote another back end's code than the
             * host's). */
            if (f && stat(code, &st) == 0 && st.st_size > 0)
                CHECK(file_holds(code, (const void*)f, (size_t)st.st_size));
        }
        if (f != NULL) {
            CHECK(fast_func(n) == f);
            CHECK(callable_quad_fast(1, &x, f) == 7.0);
            double y = -0.5;
            CHECK(callable_quad_fast(1, &y, f) == callable_quad(1, &y, n));
        }
        finalize(n);
    }

    /* callable_quad_fast calls the entry with the arguments as its
     * floating-point arguments; more than seven are refused. */
    {
        double args[8] = {1.25, 2.5, 0, 0, 0, 0, 0, 0};
        CHECK(callable_quad_fast(2, args, (TarnexFastFunc)&fast_sum) == 3.75);
        CHECK(isnan(callable_quad_fast(8, args, (TarnexFastFunc)&fast_sum)));
        CHECK(isnan(callable_quad_fast(1, args, NULL)));
    }

    /* Failure statuses. */
    {
        TarnexResult* h = compile("not json", "native", 0xA0924D, NULL);
        CHECK(starts_with(check_status(h), "Cannot parse JSON: "));
        check_no_application(h);
        finalize(h);
        h = compile(kModel, "no such type", 5, NULL);
        CHECK(strcmp(check_status(h), "Config error: 5") == 0);
        finalize(h);
        h = compile("{\"i\xff", "native", 0, NULL);
        CHECK(strcmp(check_status(h), "Invalid encoding: invalid utf-8 sequence of 1 bytes from index 3") == 0);
        finalize(h);
        h = compile(kModel, "nat\xc3", 0, NULL);
        CHECK(starts_with(check_status(h), "Invalid compiler type: "));
        finalize(h);
        /* An encoded surrogate: its lead byte alone is the bad sequence. */
        h = load("ab\xed\xa0\x80", NULL);
        CHECK(strcmp(check_status(h), "Invalid encoding: invalid utf-8 sequence of 1 bytes from index 2") == 0);
        finalize(h);
        char missing[300];
        snprintf(missing, sizeof missing, "%s/missing.tnb", dir);
        h = load(missing, NULL);
        CHECK(starts_with(check_status(h), "File I/O error: ") && ends_with(check_status(h), "(os error 2)"));
        finalize(h);
        /* A directory opens, and its read fails. */
        h = load(dir, NULL);
        CHECK(starts_with(check_status(h), "File parse error: ") && ends_with(check_status(h), "(os error 21)"));
        check_no_application(h);
        finalize(h);
        /* A named pipe with no writer is refused at once: opening it to read
         * must not wait for a writer (the alarm ends a wait as a failure). */
        char fifo[300];
        snprintf(fifo, sizeof fifo, "%s/pipe.tnb", dir);
        if (mkfifo(fifo, 0600) == 0) {
            alarm(10);
            h = load(fifo, NULL);
            alarm(0);
            CHECK(starts_with(check_status(h), "File parse error: ") &&
                  ends_with(check_status(h), "is not a regular file"));
            check_no_application(h);
            finalize(h);
            unlink(fifo);
        }
        FILE* f = fopen(path, "wb");
        const unsigned char zeros[16] = {0};
        fwrite(zeros, 1, sizeof zeros, f);
        fclose(f);
        h = load(path, NULL);
        CHECK(strcmp(check_status(h), "File parse error: invalid magic number (Application)") == 0);
        check_no_application(h);
        finalize(h);
    }

    check_exhaustion(dir);

    /* Null and foreign handles. */
    check_no_application(NULL);
    check_no_application((TarnexResult*)&passed);
    CHECK(starts_with(check_status(NULL), "Invalid handle"));
    finalize(NULL);
    finalize((TarnexResult*)&passed);
    add_row(NULL, NULL, 3);
    add_row((TarnexMatrix*)&passed, (double*)&passed, 3);
    finalize_matrix((TarnexMatrix*)&passed);

    unlink(path);
    char listing[300];
    snprintf(listing, sizeof listing, "%s/listing.txt", dir);
    unlink(listing);
    rmdir(dir);
    printf("%d passed, %d failed\n", passed, failed_checks);
    return failed_checks == 0 ? 0 : 1;
}
