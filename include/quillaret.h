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

/* ---- Frames: whole N-D numeric arrays --------------------------------------
 *
 * A frame holds one array of any of the element types below, in either byte
 * order and either memory order, coded row by row along its time axis, with
 * the error bound the caller chose kept for every finite sample, non-finite
 * values kept bit for bit, and a checksum on every segment. Frames are
 * self-describing: decoding needs nothing but the frame. Every size and
 * capacity is in bytes; only the time window is counted in samples. */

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

/* What a frame promises about the error; the values are stored in frames. */
typedef enum quillaret_error_mode {
    /* No bound: the stream settings as given (or the stream defaults); the
     * frame reports the largest error it reached. */
    QUILLARET_MODE_NONE = 0,
    /* |decoded - original| <= bound for every finite sample, in data units. */
    QUILLARET_MODE_MAX_ERROR = 1,
    /* The same with bound * (max - min of the array's finite values). */
    QUILLARET_MODE_MAX_RELATIVE_ERROR = 2,
    /* Every element restored bit for bit. */
    QUILLARET_MODE_LOSSLESS = 3
} quillaret_error_mode;

/* The most axes a frame holds. The shape is a fixed array of this many
 * entries rather than a pointer, so that quillaret_frame_read_info() fills a
 * plain record with nothing to allocate or free, and one record describes
 * the array both ways. */
#define QUILLARET_MAX_AXES 32

/* How the caller's bytes hold an array. */
typedef struct quillaret_layout {
    int element_type;  /* quillaret_element_type */
    int big_endian;    /* 0: little-endian elements; 1: big-endian */
    int fortran_order; /* 0: C order (last axis contiguous); 1: Fortran order */
    int time_axis;     /* the axis rows run along; negative counts from the end */
    size_t axis_count; /* 1..QUILLARET_MAX_AXES */
    uint64_t shape[QUILLARET_MAX_AXES]; /* the first axis_count are used; any may be 0 */
} quillaret_layout;

/* For method, cutoff and coder in quillaret_frame_options: the encoder picks
 * (the bounded modes try what codes smallest; MODE_NONE uses the stream
 * defaults). For scale, 0 means the same. */
#define QUILLARET_CHOOSE (-1)

/* The options and the info may gain fields in later versions, at their end.
 * Each starts with its own size, which the caller sets to sizeof the record
 * it was compiled with (quillaret_frame_options_default() does so): the
 * library reads or writes only that many bytes, and fields past them take
 * their defaults. A size below the first version's record is refused. A
 * field added later starts at or past the end of every earlier record,
 * padding included, so the padding an older caller left unset is never read
 * as a setting. */
typedef struct quillaret_frame_options {
    size_t size;             /* sizeof(quillaret_frame_options) */
    int mode;                /* quillaret_error_mode, default NONE */
    double bound;            /* MAX_ERROR and MAX_RELATIVE_ERROR: finite, >= 0 */
    int method;              /* quillaret_method or QUILLARET_CHOOSE (default) */
    int scale;               /* 6..12, or 0 (default): with a bound too, it fixes the
                                stream scale the encoder would otherwise search */
    int cutoff;              /* quillaret_cutoff or QUILLARET_CHOOSE (default) */
    int coder;               /* quillaret_coder or QUILLARET_CHOOSE (default) */
    uint64_t segment_length; /* samples per segment; 0 = the library's default length */
    unsigned threads;        /* 0 (default) = every core of the machine */
    /* Added after the first version. 1 (fastest) .. 9 (smallest), or 0
     * (default): set, segments are coded as integers on the bound's grid
     * with this much search, which needs a bound or LOSSLESS and leaves
     * method, scale, cutoff and coder unset; 0, they are coded as streams.
     * Only the encoder's choices depend on it: the frame does not record
     * it. 64 bits wide so that it starts past the first record's padding
     * (see above). */
    uint64_t effort;
} quillaret_frame_options;

/* What a frame's header and tables state. */
typedef struct quillaret_frame_info {
    size_t size;             /* set by the caller: sizeof(quillaret_frame_info) */
    quillaret_layout layout; /* time_axis non-negative */
    int mode;                /* quillaret_error_mode */
    double requested_bound;  /* as given (a fraction for MAX_RELATIVE_ERROR) */
    double absolute_bound;   /* in data units; 0 for NONE and LOSSLESS */
    double bound_reached;    /* largest |decoded - original| over finite samples */
    int method;              /* the settings every segment used */
    int scale;
    int cutoff;
    int coder;
    uint64_t segment_length;
    uint64_t row_count;
    uint64_t row_length;     /* samples per row: the time axis' extent */
    uint64_t segment_count;
    uint64_t raw_bytes;      /* the decoded array's size */
    uint64_t coded_bytes;    /* the whole frame */
} quillaret_frame_info;

/* Mode NONE, every choice left to the encoder, effort 0, every core, and the
 * default segment length spelled out (so a caller can record what it codes with);
 * size set. */
QUILLARET_API quillaret_frame_options quillaret_frame_options_default(void);

/* The settings of quillaret_frame_options by number, for the two functions
 * below: what a caller offers its users is asked of the library, never
 * restated. */
typedef enum quillaret_frame_setting {
    QUILLARET_SETTING_MODE = 0,
    QUILLARET_SETTING_METHOD = 1,
    QUILLARET_SETTING_SCALE = 2,
    QUILLARET_SETTING_CUTOFF = 3,
    QUILLARET_SETTING_CODER = 4,
    QUILLARET_SETTING_SEGMENT_LENGTH = 5,
    QUILLARET_SETTING_EFFORT = 6
} quillaret_frame_setting;

typedef struct quillaret_setting_bounds {
    int64_t lowest;
    int64_t highest; /* below lowest for a number that names no setting */
} quillaret_setting_bounds;

/* The values a setting holds when given (QUILLARET_CHOOSE, and 0 for scale,
 * segment_length and effort, are outside them and mean "the default"). */
QUILLARET_API quillaret_setting_bounds quillaret_frame_setting_bounds(int setting);

/* The name of a value of an enumerated setting (mode, method, cutoff,
 * coder), as every binding spells it: "max_error", "cdf97", "low", "arans";
 * NULL past its bounds and for the numeric settings. */
QUILLARET_API const char* quillaret_frame_setting_name(int setting, int64_t value);

/* Checks one value of a numeric or enumerated setting as the options check
 * does: QUILLARET_OK within its bounds, else INVALID_ARGUMENT with the text
 * every binding shows (for numbers a binding cannot fit the options' fields,
 * negative ones included). */
QUILLARET_API quillaret_status quillaret_frame_setting_check(int setting, int64_t value, quillaret_error* error);

/* Checks options as quillaret_frame_encode() does, without coding:
 * QUILLARET_OK, or INVALID_ARGUMENT with the first rule they break in the
 * same text every binding shows. NULL means the defaults. */
QUILLARET_API quillaret_status quillaret_frame_options_check(const quillaret_frame_options* options,
                                                             quillaret_error* error);

/* Codes the array that `data` holds as `layout` says into a new frame of
 * *frame_size bytes at *frame, to be released with quillaret_free().
 * `data_size` must be exactly the array's size in bytes. `options` NULL
 * means the defaults. The frame's bytes do not depend on the thread count. */
QUILLARET_API quillaret_status quillaret_frame_encode(const void* data, size_t data_size,
                                                      const quillaret_layout* layout,
                                                      const quillaret_frame_options* options, unsigned char** frame,
                                                      size_t* frame_size, quillaret_error* error);

/* Reads and checks a frame's header and tables, not its segments, into
 * `info`, whose size the caller has set. */
QUILLARET_API quillaret_status quillaret_frame_read_info(const unsigned char* frame, size_t frame_size,
                                                         quillaret_frame_info* info, quillaret_error* error);

/* Decodes the whole array into `out`, which has room for `capacity` bytes,
 * in the frame's element type, byte order and memory order; exactly the
 * info's raw_bytes are written. Fails with BUFFER_TOO_SMALL before decoding
 * when capacity is below that. threads 0 = every core. On a failure after
 * that check (a damaged segment), `out` holds unspecified values. */
QUILLARET_API quillaret_status quillaret_frame_decode(const unsigned char* frame, size_t frame_size, void* out,
                                                      size_t capacity, unsigned threads, quillaret_error* error);

/* Decodes time indices [time_start, time_start + time_count) of every row
 * into `out`, laid out like the array with the time axis cut to time_count
 * (row_count * time_count elements). Only the segments the window overlaps
 * are read and checked. A window reaching past the rows is INVALID_ARGUMENT. */
QUILLARET_API quillaret_status quillaret_frame_decode_window(const unsigned char* frame, size_t frame_size,
                                                             uint64_t time_start, uint64_t time_count, void* out,
                                                             size_t capacity, unsigned threads,
                                                             quillaret_error* error);

#ifdef __cplusplus
}
#endif

#endif /* QUILLARET_H */
