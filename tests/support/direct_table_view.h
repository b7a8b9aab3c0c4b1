/* Plain C structs that describe double planes, byte-encoded row tables with their strides, and
   scalar and factor arrays by pointer and count, plus a reader for one 32-bit word of a row. */
typedef struct {
    double* base;
    uint64_t len;
} plane_t;
typedef struct {
    const uint8_t* invocations;
    uint32_t invocation_rows;
    uint32_t invocation_stride;
    const uint8_t* attachments;
    uint32_t attachment_rows;
    uint32_t attachment_stride;
    const plane_t* planes;
    uint32_t plane_count;
    uint32_t scalar_count;
    const void* scalars;
    const double* factor_re;
    const double* factor_im;
    uint32_t factor_count;
    uint32_t first_point;
    uint32_t point_count;
} view_t;
typedef struct {
    uint32_t size, version, features, invocation_bytes, attachment_bytes, input_width, output_width, lane;
    const char* abi;
    const char* function;
    const char* triple;
    const char* digest;
} metadata_t;
/* Built byte by byte, so neither host byte order nor the row's alignment matters: bytes 01 02 00
   00 give 513. */
static uint32_t field(const uint8_t* row, uint32_t i) {
    return (uint32_t)row[4 * i] | ((uint32_t)row[4 * i + 1] << 8) | ((uint32_t)row[4 * i + 2] << 16) |
           ((uint32_t)row[4 * i + 3] << 24);
}
