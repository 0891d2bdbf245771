/* quillaret: lossy wavelet compression of 1-D sampled signals, C interface.
 *
 * One pattern for every function:
 *   - the return value is a quillaret_status, QUILLARET_OK (0) on success;
 *   - the last argument is an optional quillaret_error* (NULL allowed) that
 *     receives the same code and the message text, which is exactly the text
 *     the Python module `quillaret` puts into its ValueError;
 *   - outputs whose size a stream's header states (decoded samples, the
 *     header itself) go into caller memory, checked against a given capacity;
 *     outputs whose size is only known after coding (compressed streams) are
 *     allocated by the library and released with quillaret_free();
 *   - on failure no output is written except that allocated outputs are set
 *     to NULL / 0, so nothing needs freeing after an error.
 *
 * The library keeps no global or thread-local state: any number of threads
 * may call any function at once, on shared inputs. No C++ exception, abort or
 * exit leaves a function; running out of memory is QUILLARET_ERROR_OUT_OF_MEMORY.
 *
 * Streams are byte-identical to those of `quillaret.compress_signal` for the
 * same samples and options, on every machine.
 */
#ifndef QUILLARET_H
#define QUILLARET_H

#include <stddef.h>
#include <stdint.h>

#define QUILLARET_VERSION_MAJOR 0
#define QUILLARET_VERSION_MINOR 1
#define QUILLARET_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH, for compile-time comparisons. */
#define QUILLARET_VERSION_NUMBER \
    (QUILLARET_VERSION_MAJOR * 10000 + QUILLARET_VERSION_MINOR * 100 + QUILLARET_VERSION_PATCH)

#if defined(QUILLARET_BUILDING) && defined(__GNUC__)
#define QUILLARET_API __attribute__((visibility("default")))
#else
#define QUILLARET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Wavelet filter bank. */
typedef enum quillaret_method {
    QUILLARET_METHOD_CDF53 = 0,
    QUILLARET_METHOD_CDF97 = 1,
    QUILLARET_METHOD_DB4 = 2,
    QUILLARET_METHOD_SYM4 = 3
} quillaret_method;

/* Strength of the zeroing of small detail coefficients. */
typedef enum quillaret_cutoff {
    QUILLARET_CUTOFF_LOW = 0,
    QUILLARET_CUTOFF_MEDIUM = 1,
    QUILLARET_CUTOFF_HIGH = 2
} quillaret_cutoff;

/* Entropy coder of the payload. AUTO is a request only: a stream's header
 * names DEFLATE or ARANS. */
typedef enum quillaret_coder {
    QUILLARET_CODER_DEFLATE = 0,
    QUILLARET_CODER_ARANS = 1,
    QUILLARET_CODER_AUTO = 2
} quillaret_coder;

typedef enum quillaret_status {
    QUILLARET_OK = 0,
    /* The codec's own failures, in the codec's order. */
    QUILLARET_ERROR_INVALID_METHOD = 1,
    QUILLARET_ERROR_INVALID_MAGIC = 2,
    QUILLARET_ERROR_INVALID_SAMPLE_FORMAT = 3,
    QUILLARET_ERROR_INVALID_VERSION = 4,
    QUILLARET_ERROR_WAVELET = 5,
    QUILLARET_ERROR_IO = 6,
    QUILLARET_ERROR_OUT_OF_MEMORY = 7,
    QUILLARET_ERROR_INVALID_HEADER = 8,
    QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION = 9,
    QUILLARET_ERROR_DECOMPRESS_FAILED = 10,
    QUILLARET_ERROR_INVALID_SCALE = 11,
    QUILLARET_ERROR_UNKNOWN_CODER = 12,
    /* Failures of the call itself. */
    QUILLARET_ERROR_INVALID_ARGUMENT = 13, /* NULL pointer, option out of range */
    QUILLARET_ERROR_BUFFER_TOO_SMALL = 14, /* caller capacity below what the stream holds */
    QUILLARET_ERROR_INTERNAL = 15          /* a broken internal invariant; please report */
} quillaret_status;

/* Room for every message the library writes, terminator included. */
#define QUILLARET_ERROR_MESSAGE_CAPACITY 256

typedef struct quillaret_error {
    quillaret_status code;
    /* UTF-8 text of message_length bytes, followed by a NUL. The text itself
     * may hold NUL bytes (a damaged header's tags are shown as found), so
     * use message_length rather than strlen where that matters. */
    size_t message_length;
    char message[QUILLARET_ERROR_MESSAGE_CAPACITY];
} quillaret_error;

/* The enumerated fields are plain ints so that the record has one layout in
 * every language; each holds a value of the enumeration named beside it. */
typedef struct quillaret_options {
    int method; /* quillaret_method, default CDF97 */
    int scale;  /* 6..12: coefficients quantised in units of 2^-scale; default 11 */
    int cutoff; /* quillaret_cutoff, default LOW */
    int coder;  /* quillaret_coder, default AUTO */
} quillaret_options;

/* The fields of a stream's 52-byte header. */
typedef struct quillaret_header {
    uint32_t sample_count; /* samples the stream decodes to */
    int method;            /* quillaret_method */
    int scale;
    int levels;
    int coder;             /* quillaret_coder: DEFLATE or ARANS */
    float min;
    float max;
    float mean;
    uint32_t payload_length;  /* bytes after the header */
} quillaret_header;

#define QUILLARET_HEADER_SIZE 52

/* "MAJOR.MINOR.PATCH" of the library actually loaded. */
QUILLARET_API const char* quillaret_version(void);

/* Method CDF97, scale 11, cutoff LOW, coder AUTO: the Python module's defaults. */
QUILLARET_API quillaret_options quillaret_options_default(void);

/* Compresses `count` samples into a new stream of *stream_size bytes at
 * *stream, to be released with quillaret_free(). `options` NULL means the
 * defaults. `samples` may be NULL only when `count` is 0 (which the codec
 * refuses as empty input, as the Python module does). float64 samples are
 * rounded to float32 (nearest, ties to even) first. */
QUILLARET_API quillaret_status quillaret_compress_f32(const float* samples, size_t count,
                                                      const quillaret_options* options, unsigned char** stream,
                                                      size_t* stream_size, quillaret_error* error);
QUILLARET_API quillaret_status quillaret_compress_f64(const double* samples, size_t count,
                                                      const quillaret_options* options, unsigned char** stream,
                                                      size_t* stream_size, quillaret_error* error);

/* Releases a buffer the library allocated; NULL is ignored. */
QUILLARET_API void quillaret_free(void* buffer);

/* A NULL stream of size 0 is an empty stream (refused as too short for a
 * header), as a NULL sample array of count 0 is empty input. */

/* Reads and checks a stream's header without decoding the payload; needs
 * only the first QUILLARET_HEADER_SIZE bytes. A header it accepts has a
 * sample count that quillaret_decompress() will not refuse as too large. */
QUILLARET_API quillaret_status quillaret_read_header(const unsigned char* stream, size_t stream_size,
                                                     quillaret_header* header, quillaret_error* error);

/* Decodes a whole stream into `samples`, which has room for `capacity`
 * floats; *count receives the number written (the header's sample_count).
 * Fails with BUFFER_TOO_SMALL, before decoding and writing nothing, when the
 * header is valid but capacity < sample_count. Bytes after the payload are
 * ignored. */
QUILLARET_API quillaret_status quillaret_decompress(const unsigned char* stream, size_t stream_size, float* samples,
                                                    size_t capacity, size_t* count, quillaret_error* error);

#ifdef __cplusplus
}
#endif

#endif /* QUILLARET_H */
