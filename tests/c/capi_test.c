/* The C interface from a C caller: round trips with every method and coder,
 * every refusal with its code and exact text, and no write outside a
 * caller's buffer. argv[1] is the folder of damaged streams named after their
 * refusal (fuzz/golden-errors). */
#define _XOPEN_SOURCE 700 /* fork, setrlimit */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "quillaret.h"

static float* make_signal(size_t n) {
    float* x = malloc(n * sizeof *x);
    size_t i;
    for (i = 0; i < n; ++i) x[i] = (float)(sin(0.01 * (double)i) + 0.25 * sin(0.37 * (double)i));
    return x;
}

static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data;
    long length;
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    length = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = malloc(length > 0 ? (size_t)length : 1);
    *size = fread(data, 1, (size_t)length, f);
    fclose(f);
    return data;
}

static void test_version(void) {
    char expected[32];
    sprintf(expected, "%d.%d.%d", QUILLARET_VERSION_MAJOR, QUILLARET_VERSION_MINOR, QUILLARET_VERSION_PATCH);
    CHECK(strcmp(quillaret_version(), expected) == 0);
}

/* Every method and coder: the stream's header states what was asked, the
 * float64 path gives the float32 path's bytes, and decoding restores the
 * signal within the quantisation error, writing nothing past it. */
static void test_round_trips(void) {
    const size_t n = 3000;
    float* x = make_signal(n);
    double* x64 = malloc(n * sizeof *x64);
    float* y = malloc((n + 4) * sizeof *y);
    size_t i;
    int method, coder;
    for (i = 0; i < n; ++i) x64[i] = x[i];
    for (method = QUILLARET_METHOD_CDF53; method <= QUILLARET_METHOD_SYM4; ++method) {
        for (coder = QUILLARET_CODER_DEFLATE; coder <= QUILLARET_CODER_AUTO; ++coder) {
            quillaret_options o = quillaret_options_default();
            quillaret_error e;
            quillaret_header h;
            unsigned char *s = NULL, *s64 = NULL;
            size_t size = 0, size64 = 0, count = 0;
            double worst = 0.0;
            o.method = method;
            o.coder = coder;
            o.scale = 10;
            CHECK(quillaret_compress_f32(x, n, &o, &s, &size, &e) == QUILLARET_OK);
            CHECK(e.code == QUILLARET_OK && e.message_length == 0 && e.message[0] == '\0');
            CHECK(quillaret_compress_f64(x64, n, &o, &s64, &size64, NULL) == QUILLARET_OK);
            CHECK(size == size64 && memcmp(s, s64, size) == 0);

            CHECK(quillaret_read_header(s, QUILLARET_HEADER_SIZE, &h, &e) == QUILLARET_OK);
            CHECK(h.sample_count == n && h.method == method && h.scale == 10 && h.levels >= 1);
            CHECK(h.coder == (coder == QUILLARET_CODER_DEFLATE ? QUILLARET_CODER_DEFLATE : QUILLARET_CODER_ARANS));
            CHECK(h.payload_length == size - QUILLARET_HEADER_SIZE);
            CHECK(h.min <= h.mean && h.mean <= h.max && h.min > -1.3f && h.max < 1.3f);

            for (i = 0; i < n + 4; ++i) y[i] = -7.0f;
            CHECK(quillaret_decompress(s, size, y, n + 4, &count, &e) == QUILLARET_OK);
            CHECK(count == n);
            for (i = 0; i < n; ++i) worst = fmax(worst, fabs((double)y[i] - x[i]));
            CHECK(worst < 0.02);
            for (i = n; i < n + 4; ++i) CHECK(y[i] == -7.0f);
            quillaret_free(s);
            quillaret_free(s64);
        }
    }
    quillaret_free(NULL);
    free(x);
    free(x64);
    free(y);
}

/* NULL options are the defaults, which are the Python module's. */
static void test_defaults(void) {
    const quillaret_options d = quillaret_options_default();
    float* x = make_signal(500);
    unsigned char *a, *b;
    size_t size_a, size_b;
    CHECK(d.method == QUILLARET_METHOD_CDF97 && d.scale == 11 && d.cutoff == QUILLARET_CUTOFF_LOW &&
          d.coder == QUILLARET_CODER_AUTO);
    CHECK(quillaret_compress_f32(x, 500, NULL, &a, &size_a, NULL) == QUILLARET_OK);
    CHECK(quillaret_compress_f32(x, 500, &d, &b, &size_b, NULL) == QUILLARET_OK);
    CHECK(size_a == size_b && memcmp(a, b, size_a) == 0);
    quillaret_free(a);
    quillaret_free(b);
    free(x);
}

static void test_compress_refusals(void) {
    const float one = 1.0f;
    const double one64 = 1.0;
    quillaret_error e;
    unsigned char* s = (unsigned char*)&e; /* must be cleared on failure */
    size_t size = 99;
    quillaret_options o;
    struct {
        int method, scale, cutoff, coder;
        quillaret_status code;
        const char* text;
    } bad_options[] = {
        {4, 11, 0, 2, QUILLARET_ERROR_INVALID_ARGUMENT, "options.method is not a quillaret_method value"},
        {-1, 11, 0, 2, QUILLARET_ERROR_INVALID_ARGUMENT, "options.method is not a quillaret_method value"},
        {1, 11, 3, 2, QUILLARET_ERROR_INVALID_ARGUMENT, "options.cutoff is not a quillaret_cutoff value"},
        {1, 5, 0, 2, QUILLARET_ERROR_INVALID_SCALE, "Only scaled 6..12 is supported, but it was 5"},
        {1, 13, 0, 2, QUILLARET_ERROR_INVALID_SCALE, "Only scaled 6..12 is supported, but it was 13"},
        {1, 256, 0, 2, QUILLARET_ERROR_INVALID_ARGUMENT, "options.scale is not from 6 to 12"},
        {1, -1, 0, 2, QUILLARET_ERROR_INVALID_ARGUMENT, "options.scale is not from 6 to 12"},
        {1, 11, 0, 3, QUILLARET_ERROR_INVALID_ARGUMENT, "options.coder is not a quillaret_coder value"},
        /* Checked in the Python class's order: method, cutoff, scale, coder. */
        {9, 99, 9, 9, QUILLARET_ERROR_INVALID_ARGUMENT, "options.method is not a quillaret_method value"},
        {1, 99, 9, 9, QUILLARET_ERROR_INVALID_ARGUMENT, "options.cutoff is not a quillaret_cutoff value"},
        {1, 99, 0, 9, QUILLARET_ERROR_INVALID_SCALE, "Only scaled 6..12 is supported, but it was 99"},
    };
    size_t k;
    for (k = 0; k < sizeof bad_options / sizeof bad_options[0]; ++k) {
        quillaret_status got;
        o.method = bad_options[k].method;
        o.scale = bad_options[k].scale;
        o.cutoff = bad_options[k].cutoff;
        o.coder = bad_options[k].coder;
        got = quillaret_compress_f32(&one, 1, &o, &s, &size, &e);
        check_error("options", &e, got, bad_options[k].code, bad_options[k].text, strlen(bad_options[k].text));
        CHECK(s == NULL && size == 0);
        got = quillaret_compress_f64(&one64, 1, &o, &s, &size, &e);
        check_error("options f64", &e, got, bad_options[k].code, bad_options[k].text, strlen(bad_options[k].text));
    }

    CHECK_ERROR(&e, quillaret_compress_f32(NULL, 0, NULL, &s, &size, &e), QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION,
                "Unsupported compression configuration 'Can't compress empty data'");
    CHECK_ERROR(&e, quillaret_compress_f64(NULL, 0, NULL, &s, &size, &e), QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION,
                "Unsupported compression configuration 'Can't compress empty data'");
    CHECK_ERROR(&e, quillaret_compress_f32(NULL, 5, NULL, &s, &size, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "samples is NULL but count is not 0");
    CHECK_ERROR(&e, quillaret_compress_f64(NULL, 5, NULL, &s, &size, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "samples is NULL but count is not 0");
    CHECK_ERROR(&e, quillaret_compress_f32(&one, 1, NULL, NULL, &size, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "stream and stream_size must not be NULL");
    CHECK_ERROR(&e, quillaret_compress_f64(&one64, 1, NULL, &s, NULL, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "stream and stream_size must not be NULL");
    /* Refused by its count before a sample is read or a float32 copy made:
     * the one-sample buffer stands for 2^31 of them. */
    CHECK_ERROR(&e, quillaret_compress_f32(&one, 2147483648u, NULL, &s, &size, &e),
                QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION,
                "Unsupported compression configuration 'Can't compress data bigger than 2147483647, but data was "
                "2147483648'");
    CHECK_ERROR(&e, quillaret_compress_f64(&one64, 2147483648u, NULL, &s, &size, &e),
                QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION,
                "Unsupported compression configuration 'Can't compress data bigger than 2147483647, but data was "
                "2147483648'");
    /* Without an error record the code still comes back. */
    CHECK(quillaret_compress_f32(NULL, 0, NULL, &s, &size, NULL) == QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION);
}

/* A valid stream, then damaged copies of it, through both readers. */
static void test_stream_refusals(void) {
    float* x = make_signal(1000);
    float y[1001];
    unsigned char* s;
    unsigned char damaged[64];
    size_t size, count = 5, k;
    quillaret_error e;
    quillaret_header h;
    struct {
        size_t offset;
        unsigned char byte;
        quillaret_status code;
        const char* text;
        size_t length;
    } headers[] = {
#define CASE(offset, byte, code, text) {offset, byte, code, text, sizeof(text) - 1}
        CASE(0, 'A', QUILLARET_ERROR_INVALID_MAGIC, "Magic should be 'QLRT' but it was 'ALRT'"),
        CASE(0, 0xFF, QUILLARET_ERROR_INVALID_MAGIC, "Magic should be 'QLRT' but it was '\?\?\?\?'"),
        /* The version field as text: the bytes 2 and 0, NUL included. */
        CASE(4, 2, QUILLARET_ERROR_INVALID_VERSION, "Invalid header version '\x02\0'"),
        CASE(7, '4', QUILLARET_ERROR_INVALID_SAMPLE_FORMAT, "Invalid compression method 'f4'"),
        CASE(8, 'C', QUILLARET_ERROR_INVALID_METHOD, "Invalid compression method 'Cf97'"),
        CASE(14, 7, QUILLARET_ERROR_UNKNOWN_CODER, "Unknown entropy coder 7"),
        CASE(12, 0, QUILLARET_ERROR_DECOMPRESS_FAILED, "Can't decompress data, reason: Min supported level is 1 but it was 0"),
        CASE(12, 11, QUILLARET_ERROR_DECOMPRESS_FAILED, "Can't decompress data, reason: Max supported level is 10 but it was 11"),
        CASE(19, 0x80, QUILLARET_ERROR_DECOMPRESS_FAILED,
             "Can't decompress data, reason: Can't decompress data bigger than 2147483647, but data was 2147484648"),
        CASE(23, 0x7F, QUILLARET_ERROR_INVALID_HEADER, "Header is invalid"), /* min becomes NaN */
#undef CASE
    };
    CHECK(quillaret_compress_f32(x, 1000, NULL, &s, &size, NULL) == QUILLARET_OK);
    CHECK(size > sizeof damaged);
    for (k = 0; k < sizeof headers / sizeof headers[0]; ++k) {
        quillaret_status got;
        memcpy(damaged, s, sizeof damaged);
        damaged[headers[k].offset] = headers[k].byte;
        if (headers[k].offset == 23) damaged[22] = 0xC0; /* exponent all ones, fraction non-zero */
        got = quillaret_read_header(damaged, sizeof damaged, &h, &e);
        check_error("read_header", &e, got, headers[k].code, headers[k].text, headers[k].length);
        got = quillaret_decompress(damaged, sizeof damaged, y, 1001, &count, &e);
        check_error("decompress", &e, got, headers[k].code, headers[k].text, headers[k].length);
        CHECK(count == 0);
    }

    CHECK_ERROR(&e, quillaret_read_header(s, QUILLARET_HEADER_SIZE - 1, &h, &e), QUILLARET_ERROR_INVALID_HEADER,
                "Header is invalid");
    CHECK_ERROR(&e, quillaret_read_header(NULL, 0, &h, &e), QUILLARET_ERROR_INVALID_HEADER, "Header is invalid");
    CHECK_ERROR(&e, quillaret_decompress(NULL, 0, y, 1001, &count, &e), QUILLARET_ERROR_INVALID_HEADER,
                "Header is invalid");
    CHECK_ERROR(&e, quillaret_read_header(NULL, 60, &h, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "stream is NULL but stream_size is not 0");
    CHECK_ERROR(&e, quillaret_read_header(s, size, NULL, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "header must not be NULL");
    CHECK_ERROR(&e, quillaret_decompress(NULL, 60, y, 1001, &count, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "stream is NULL but stream_size is not 0");
    CHECK_ERROR(&e, quillaret_decompress(s, size, NULL, 1001, &count, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "samples is NULL but capacity is not 0");
    CHECK_ERROR(&e, quillaret_decompress(s, size, y, 1001, NULL, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "count must not be NULL");
    /* The header alone is enough to read it, not to decode. */
    CHECK(quillaret_read_header(s, QUILLARET_HEADER_SIZE, &h, &e) == QUILLARET_OK);
    {
        char text[128];
        sprintf(text, "Can't decompress data, reason: Minimum data size is %lu, but it was %lu", (unsigned long)size,
                (unsigned long)size - 1);
        check_error("cut", &e, quillaret_decompress(s, size - 1, y, 1001, &count, &e),
                    QUILLARET_ERROR_DECOMPRESS_FAILED, text, strlen(text));
    }

    /* A buffer one sample short is refused whole: nothing written. */
    for (k = 0; k < 1001; ++k) y[k] = -7.0f;
    CHECK_ERROR(&e, quillaret_decompress(s, size, y, 999, &count, &e), QUILLARET_ERROR_BUFFER_TOO_SMALL,
                "The stream holds 1000 samples but the buffer has room for 999");
    CHECK_ERROR(&e, quillaret_decompress(s, size, NULL, 0, &count, &e), QUILLARET_ERROR_BUFFER_TOO_SMALL,
                "The stream holds 1000 samples but the buffer has room for 0");
    for (k = 0; k < 1001; ++k) CHECK(y[k] == -7.0f);
    CHECK(count == 0);

    /* A damaged scale is reported after the payload is decoded. */
    memcpy(y, x, sizeof(float));
    s[13] = 13;
    CHECK(quillaret_read_header(s, size, &h, &e) == QUILLARET_OK && h.scale == 13);
    CHECK_ERROR(&e, quillaret_decompress(s, size, y, 1000, &count, &e), QUILLARET_ERROR_DECOMPRESS_FAILED,
                "Can't decompress data, reason: Supported scales only [6, 12] but it was 13");
    quillaret_free(s);
    free(x);
}

/* Every damaged stream of the corpus is refused with a codec code or, when
 * it claims more samples than the buffer holds, BUFFER_TOO_SMALL; the bytes
 * around the buffer stay as they were. */
static void test_damaged_corpus(const char* folder) {
    static const char* names[] = {
        "arans-context-bits-9",          "arans-length-tenth-byte-continues", "arans-payload-short-for-huge-sample-count",
        "arans-plane-length-at-limit-truncated", "arans-plane-length-over-limit", "arans-truncated",
        "coder-2",                       "corrupt-deflate",                  "deflate-payload-empty-for-huge-sample-count",
        "deflate-payload-short-for-huge-sample-count", "header-51-bytes", "invalid-magic-not-utf8",
        "invalid-magic",                 "levels-0",                         "levels-11",
        "levels-beyond-the-signal",      "max-infinite",                     "mean-negative-infinite",
        "method-uppercase",              "min-nan",                          "payload-cut-short",
        "payload-empty-for-huge-sample-count", "payload-too-short",        "sample-count-2147483648",
        "sample-format-f4",              "scale-13",                         "scale-5",
        "scale-after-payload",           "version-2",                        "version-before-method",
        "version-not-utf8",
    };
    enum { guard = 64, capacity = 1 << 16 };
    float* buffer = malloc((capacity + 2 * guard) * sizeof *buffer);
    size_t k, i;
    for (k = 0; k < sizeof names / sizeof names[0]; ++k) {
        char path[1024];
        unsigned char* stream;
        size_t size = 0, count = 1;
        quillaret_error e;
        quillaret_status got;
        sprintf(path, "%s/%s.bin", folder, names[k]);
        stream = read_file(path, &size);
        if (stream == NULL) {
            fprintf(stderr, "missing %s\n", path);
            ++failures;
            continue;
        }
        for (i = 0; i < capacity + 2 * guard; ++i) buffer[i] = -7.0f;
        got = quillaret_decompress(stream, size, buffer + guard, capacity, &count, &e);
        if (!(got >= QUILLARET_ERROR_INVALID_METHOD && got <= QUILLARET_ERROR_BUFFER_TOO_SMALL) ||
            got == QUILLARET_ERROR_INVALID_ARGUMENT || e.code != got || e.message_length == 0 || count != 0) {
            fprintf(stderr, "%s: status %d '%s'\n", names[k], (int)got, e.message);
            ++failures;
        }
        for (i = 0; i < guard; ++i) CHECK(buffer[i] == -7.0f && buffer[capacity + guard + i] == -7.0f);
        free(stream);
    }
    free(buffer);
}

/* Present only when AddressSanitizer's runtime is linked in; it makes a
 * failed allocation fatal, so the allocation failure test cannot run there. */
extern void __asan_init(void) __attribute__((weak));

/* The bytes of address space this process has mapped now. */
static size_t mapped_bytes(void) {
    unsigned long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == NULL || fscanf(f, "%lu", &pages) != 1) pages = 0;
    if (f != NULL) fclose(f);
    return (size_t)pages * (size_t)sysconf(_SC_PAGESIZE);
}

/* Running out of memory is a status with its text, not a crash: in a child
 * whose address space is capped a little above what it holds, compressing
 * 2^24 samples (a 64 MiB float32 copy for float64 input, more inside the
 * codec for either) must fail cleanly. */
static void test_out_of_memory(void) {
    pid_t child;
    int status = 0;
    if (&__asan_init != NULL) {
        fprintf(stderr, "allocation failure test skipped under AddressSanitizer\n");
        return;
    }
    child = fork();
    if (child == 0) {
        const size_t n = (size_t)1 << 24;
        double* x64 = malloc(n * sizeof *x64);
        float* x32 = malloc(n * sizeof *x32);
        struct rlimit cap;
        quillaret_error e32, e64;
        unsigned char* s;
        size_t size, i;
        int ok;
        if (x64 == NULL || x32 == NULL) _exit(3);
        for (i = 0; i < n; ++i) x32[i] = (float)(x64[i] = (double)(i % 1000));
        cap.rlim_cur = cap.rlim_max = mapped_bytes() + ((size_t)32 << 20);
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(4);
        ok = quillaret_compress_f64(x64, n, NULL, &s, &size, &e64) == QUILLARET_ERROR_OUT_OF_MEMORY &&
             quillaret_compress_f32(x32, n, NULL, &s, &size, &e32) == QUILLARET_ERROR_OUT_OF_MEMORY &&
             strcmp(e64.message, "Out of memory") == 0 && strncmp(e32.message, "Out of memory", 13) == 0 &&
             s == NULL && size == 0;
        if (!ok) fprintf(stderr, "out of memory: '%s' / '%s'\n", e64.message, e32.message);
        _exit(ok ? 0 : 1);
    }
    CHECK(child > 0 && waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s GOLDEN_ERRORS_FOLDER\n", argv[0]);
        return 2;
    }
    test_version();
    test_round_trips();
    test_defaults();
    test_compress_refusals();
    test_stream_refusals();
    test_damaged_corpus(argv[1]);
    test_out_of_memory();
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    return 0;
}
