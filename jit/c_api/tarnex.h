/* The expression JIT's C interface (library libtarnex).
 *
 * A host compiles an expression model (compile), translates a Symbolica
 * instruction program (translate) or loads an application file (load); each
 * returns a result handle holding an application or the status text of the
 * failure (check_status). Every export that takes a handle, a user-function
 * set or a matrix accepts only objects this library made and has not freed:
 * anything else (null, freed, foreign) gets the result given for a handle
 * without an application (false, 0, null or NaN) instead of being touched.
 *
 * The runners report what happened: true means the rows or columns were
 * evaluated, false that nothing (or not everything) ran. Buffers come with
 * their lengths where the application's counts do not fix them, and a buffer
 * shorter than the work asked for is refused.
 *
 * Only these 33 names leave the library; the engine inside it is hidden, so
 * nothing clashes with other code loaded into the same process. */
#ifndef TARNEX_H
#define TARNEX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnexResult TarnexResult;
typedef struct TarnexDefuns TarnexDefuns;
typedef struct TarnexMatrix TarnexMatrix;
typedef double (*TarnexFastFunc)(uint64_t n, const double* args, ...);

TarnexResult* compile(const char* model, const char* ty, uint32_t options, const TarnexDefuns* defuns);
TarnexResult* translate(const char* source, const char* ty, uint32_t options, const TarnexDefuns* defuns,
                        uint64_t num_params);
TarnexResult* load(const char* path, const TarnexDefuns* defuns);
bool save(const TarnexResult* handle, const char* path);
const char* check_status(const TarnexResult* handle);
/* The version text; owned by the library (do not free it). */
const char* info(void);

uint64_t count_states(const TarnexResult* handle);
uint64_t count_params(const TarnexResult* handle);
uint64_t count_obs(const TarnexResult* handle);
uint64_t count_diffs(const TarnexResult* handle);
double* ptr_states(TarnexResult* handle);
double* ptr_params(TarnexResult* handle);
double* ptr_obs(TarnexResult* handle);
double* ptr_diffs(TarnexResult* handle);
uint64_t get_config(const TarnexResult* handle);

/* One run on the application's own memory and parameters. */
bool execute(TarnexResult* handle);
/* One run on the caller's parameters (count_params + 1 values) and memory
 * (count_states + count_obs + count_diffs + 1 values). */
bool evaluate(TarnexResult* handle, const double* params, const void* unused, double* mem);
/* Every column of a variable-major buffer of max(count_states, count_obs)
 * rows of n values; the results overwrite the inputs. */
bool execute_vectorized(TarnexResult* handle, double* buffer, uint64_t n);
/* Every column of the state rows and observable rows (count_states and
 * count_obs rows of one length); both matrices are left without rows. */
bool execute_matrix(TarnexResult* handle, TarnexMatrix* states, TarnexMatrix* obs);
/* Rows of count_params parameters into rows of count_obs outputs; false
 * when the outputs cannot hold every row. */
bool evaluate_matrix(TarnexResult* handle, const double* params, uint64_t params_len, double* outputs,
                     uint64_t outputs_len);

TarnexFastFunc fast_func(TarnexResult* handle);
double callable_quad(uint64_t n, const double* args, TarnexResult* handle);
double callable_quad_fast(uint64_t n, const double* args, TarnexFastFunc entry);
int32_t callable_filter(const double* args, uint64_t n, double* result, TarnexResult* handle);
bool dump(TarnexResult* handle, const char* path, const char* what);

TarnexDefuns* create_defuns(void);
void add_func(TarnexDefuns* defuns, const char* name, const void* address, uint64_t num_args);
void finalize_defuns(void);

TarnexMatrix* create_matrix(void);
void add_row(TarnexMatrix* matrix, double* row, uint64_t length);
void finalize_matrix(TarnexMatrix* matrix);

int64_t run(void);
void finalize(TarnexResult* handle);

#ifdef __cplusplus
}
#endif

#endif
