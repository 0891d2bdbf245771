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

/* ------------------------------------------------------------------------
 * Frames: a whole N-D numeric array in one self-checking container of
 * streams, every finite element within a chosen bound of the original (see
 * docs/format.md). Frames are allocated by the library (quillaret_free);
 * decoded arrays go into caller memory of exactly the size the frame states.
 */

/* Element types; the values are stored in frames. */
typedef enum quillaret_element_type {
    QUILLARET_INT8 = 0,
    QUILLARET_INT16 = 1,
    QUILLARET_INT32 = 2,
    QUILLARET_INT64 = 3,
    QUILLARET_UINT8 = 4,
    QUILLARET_UINT16 = 5,
    QUILLARET_UINT32 = 6,
    QUILLARET_UINT64 = 7,
    QUILLARET_FLOAT32 = 8,
    QUILLARET_FLOAT64 = 9
} quillaret_element_type;

typedef enum quillaret_error_mode {
    QUILLARET_MODE_NONE = 0,               /* stream settings only; info reports the error reached */
    QUILLARET_MODE_MAX_ERROR = 1,          /* |decoded - original| <= bound, in data units */
    QUILLARET_MODE_MAX_RELATIVE_ERROR = 2, /* the same with bound * (max - min) of the finite values */
    QUILLARET_MODE_LOSSLESS = 3            /* bit for bit */
} quillaret_error_mode;

#define QUILLARET_MAX_AXES 32

/* How the caller's bytes hold the array. */
typedef struct quillaret_array_layout {
    int type;             /* quillaret_element_type */
    int big_endian;       /* 0 or 1 */
    int fortran_order;    /* 0: C order (last axis contiguous), 1: Fortran order */
    int time_axis;        /* the axis rows run along; negative counts from the end (-1: the last) */
    size_t axis_count;    /* 1..QUILLARET_MAX_AXES */
    const uint64_t* shape;
} quillaret_array_layout;

typedef struct quillaret_frame_options {
    int mode;                /* quillaret_error_mode, default NONE */
    double bound;            /* MAX_ERROR / MAX_RELATIVE_ERROR: finite, >= 0 */
    int method;              /* quillaret_method, or -1: default / the encoder's choice */
    int scale;               /* 6..12, or -1 */
    int cutoff;              /* quillaret_cutoff, or -1 */
    int coder;               /* quillaret_coder, or -1 */
    uint64_t segment_length; /* samples per segment; 0: the default (65536) */
    unsigned threads;        /* 0: every core */
} quillaret_frame_options;

/* What a frame's header and tables state. */
typedef struct quillaret_frame_summary {
    int type;
    int big_endian;
    int fortran_order;
    int time_axis; /* non-negative */
    size_t axis_count;
    uint64_t shape[QUILLARET_MAX_AXES];
    int mode;
    double requested_bound; /* as given (a fraction for MAX_RELATIVE_ERROR) */
    double absolute_bound;  /* in data units; 0 for NONE and LOSSLESS */
    double bound_reached;   /* largest |decoded - original| over finite elements */
    int method;             /* settings the segments used; scale: the first coded segment's */
    int scale;
    int cutoff;
    int coder;
    uint64_t segment_length;
    uint64_t row_count;
    uint64_t row_length;
    uint64_t segment_count;
    uint64_t raw_bytes;   /* size of the decoded array */
    uint64_t coded_bytes; /* size of the frame */
} quillaret_frame_summary;

/* Mode NONE, bound 0, every setting left to the encoder, default segment
 * length, every core. */
QUILLARET_API quillaret_frame_options quillaret_frame_options_default(void);

/* Codes the array `data` holds (exactly data_size bytes) into a new frame of
 * *frame_size bytes at *frame, to be released with quillaret_free().
 * `options` NULL means the defaults. */
QUILLARET_API quillaret_status quillaret_frame_encode(const void* data, size_t data_size,
                                                      const quillaret_array_layout* layout,
                                                      const quillaret_frame_options* options, unsigned char** frame,
                                                      size_t* frame_size, quillaret_error* error);

/* Reads and checks a frame's header and tables, without decoding segments. */
QUILLARET_API quillaret_status quillaret_frame_info(const unsigned char* frame, size_t frame_size,
                                                    quillaret_frame_summary* summary, quillaret_error* error);

/* Decodes the whole array into `out` (exactly raw_bytes bytes), in the
 * stored type, byte order and memory order. threads 0: every core. On
 * failure `out` holds unspecified values. */
QUILLARET_API quillaret_status quillaret_frame_decode(const unsigned char* frame, size_t frame_size, void* out,
                                                      size_t out_size, unsigned threads, quillaret_error* error);

/* Decodes time indices [time_start, time_start + time_count) of every row
 * into `out`, laid out like the array with the time axis cut to time_count;
 * only the segments the window overlaps are read. */
QUILLARET_API quillaret_status quillaret_frame_decode_window(const unsigned char* frame, size_t frame_size,
                                                             uint64_t time_start, uint64_t time_count, void* out,
                                                             size_t out_size, unsigned threads,
                                                             quillaret_error* error);

#ifdef __cplusplus
}
#endif

#endif /* QUILLARET_H */
