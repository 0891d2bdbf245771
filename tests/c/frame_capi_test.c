/* The frame functions of the C interface: a round trip of a 2-D int16 array
 * (exact when lossless, within the bound otherwise), a window, the summary,
 * and every refusal of bad arguments, bad buffers and a damaged frame. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillaret.h"

/* Encodes one 3 x 5000 array, decodes it and compares, first lossless and then with a bound of 4
   counts. main runs straight through and reuses the same frame, size, options and layout, so a
   block starts from what the one before left there. The damage is done in place and so comes after
   the good decodes; the refusals come last, when both encoded frames have been freed. Failed
   checks add to one count, which decides the exit status. */
static int failures = 0;

/* Evaluates the condition once, which matters because many conditions are the library calls
   themselves. The do/while form makes it a single statement, so it can be the body of the
   comparison loop below. */
#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

enum { ROWS = 3, LENGTH = 5000 };

static int contains(const quillaret_error* e, const char* text) { return strstr(e->message, text) != NULL; }

int main(void) {
    static int16_t data[ROWS * LENGTH];
    static int16_t back[ROWS * LENGTH];
    static int16_t window[ROWS * 100];
    const uint64_t shape[2] = {ROWS, LENGTH};
    /* The layout holds the address of shape, not its values, so shape must outlive it. The -1
       counts from the end: with two axes the summary must give time axis 1. */
    quillaret_array_layout layout = {QUILLARET_INT16, 0, 0, -1, 2, shape};
    quillaret_frame_options options = quillaret_frame_options_default();
    quillaret_frame_summary summary;
    quillaret_error error;
    unsigned char* frame = NULL;
    size_t frame_size = 0;
    size_t i;

    /* Values stay within -3000..3006 and so fit an int16. The index runs on across rows, so each
       row holds a different stretch of the wave. */
    for (i = 0; i < ROWS * LENGTH; ++i) data[i] = (int16_t)(3000.0 * sin(0.01 * (double)i) + (double)(i % 7));

    /* Lossless: exact, and the summary states the layout. */
    options.mode = QUILLARET_MODE_LOSSLESS;
    options.segment_length = 1000;
    CHECK(quillaret_frame_encode(data, sizeof data, &layout, &options, &frame, &frame_size, &error) == QUILLARET_OK);
    CHECK(quillaret_frame_info(frame, frame_size, &summary, &error) == QUILLARET_OK);
    CHECK(summary.type == QUILLARET_INT16 && summary.axis_count == 2 && summary.shape[1] == LENGTH);
    CHECK(summary.time_axis == 1 && summary.row_count == ROWS && summary.raw_bytes == sizeof data);
    CHECK(summary.mode == QUILLARET_MODE_LOSSLESS && summary.coded_bytes == frame_size);
    CHECK(quillaret_frame_decode(frame, frame_size, back, sizeof back, 2, &error) == QUILLARET_OK);
    CHECK(memcmp(back, data, sizeof data) == 0);
    /* Samples 2950..3049 lie on both sides of the segment boundary at 3000. */
    CHECK(quillaret_frame_decode_window(frame, frame_size, 2950, 100, window, sizeof window, 1, &error) ==
          QUILLARET_OK);
    /* Window rows are packed 100 samples apart, so row 1 starts at window + 100 and must equal
       data from index 5000 + 2950 = 7950. */
    CHECK(memcmp(window + 100, data + LENGTH + 2950, 100 * sizeof(int16_t)) == 0);

    /* Buffers of the wrong size, a window past the end, a damaged frame. */
    CHECK(quillaret_frame_decode(frame, frame_size, back, sizeof back - 2, 0, &error) ==
          QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION);
    CHECK(contains(&error, "output holds"));
    CHECK(quillaret_frame_decode_window(frame, frame_size, LENGTH - 50, 100, window, sizeof window, 0, &error) ==
          QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION);
    /* One flipped bit near the end falls in the last segment: 5000 samples in segments of 1000
       give segments 0..4 for each of rows 0..2, hence "row 2, segment 4" below. */
    frame[frame_size - 9] ^= 0x20;
    CHECK(quillaret_frame_decode(frame, frame_size, back, sizeof back, 0, &error) ==
          QUILLARET_ERROR_DECOMPRESS_FAILED);
    CHECK(contains(&error, "row 2, segment 4: checksum mismatch"));
    frame[0] = 'X';
    CHECK(quillaret_frame_info(frame, frame_size, &summary, &error) == QUILLARET_ERROR_DECOMPRESS_FAILED);
    quillaret_free(frame);

    /* A bound in counts. */
    options.mode = QUILLARET_MODE_MAX_ERROR;
    options.bound = 4.0;
    CHECK(quillaret_frame_encode(data, sizeof data, &layout, &options, &frame, &frame_size, NULL) == QUILLARET_OK);
    CHECK(quillaret_frame_decode(frame, frame_size, back, sizeof back, 0, NULL) == QUILLARET_OK);
    /* Both operands are promoted to int, so the difference cannot overflow before abs. */
    for (i = 0; i < ROWS * LENGTH; ++i) CHECK(abs(back[i] - data[i]) <= 4);
    quillaret_free(frame);

    /* Refusals of the arguments themselves: nothing is allocated. */
    CHECK(quillaret_frame_encode(data, sizeof data, &layout, &options, NULL, &frame_size, &error) ==
          QUILLARET_ERROR_INVALID_ARGUMENT);
    /* frame still held the address freed above, so NULL here shows that the refused call reset it. */
    CHECK(quillaret_frame_encode(data, sizeof data, NULL, &options, &frame, &frame_size, &error) ==
          QUILLARET_ERROR_INVALID_ARGUMENT && frame == NULL && frame_size == 0);
    options.mode = 7;
    CHECK(quillaret_frame_encode(data, sizeof data, &layout, &options, &frame, &frame_size, &error) ==
          QUILLARET_ERROR_INVALID_ARGUMENT);
    options = quillaret_frame_options_default();
    options.method = 4;
    CHECK(quillaret_frame_encode(data, sizeof data, &layout, &options, &frame, &frame_size, &error) ==
          QUILLARET_ERROR_INVALID_ARGUMENT);
    options = quillaret_frame_options_default();
    options.scale = 13;
    CHECK(quillaret_frame_encode(data, sizeof data, &layout, &options, &frame, &frame_size, &error) ==
          QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION && contains(&error, "scale must be 6..12"));
    options = quillaret_frame_options_default();
    options.mode = QUILLARET_MODE_MAX_ERROR;
    options.bound = -1.0;
    CHECK(quillaret_frame_encode(data, sizeof data, &layout, &options, &frame, &frame_size, &error) ==
          QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION);
    layout.type = 10;
    CHECK(quillaret_frame_encode(data, sizeof data, &layout, NULL, &frame, &frame_size, &error) ==
          QUILLARET_ERROR_INVALID_ARGUMENT);
    layout.type = QUILLARET_INT16;
    /* NULL options are accepted, so what is refused is the size: 29998 bytes for a layout of
       30000. */
    CHECK(quillaret_frame_encode(data, sizeof data - 2, &layout, NULL, &frame, &frame_size, &error) ==
          QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION && contains(&error, "array needs"));
    CHECK(quillaret_frame_info(NULL, 4, &summary, &error) == QUILLARET_ERROR_INVALID_ARGUMENT);
    /* NULL with size 0 counts as an empty frame and fails as a damaged one; NULL with any other
       size is a bad argument. */
    CHECK(quillaret_frame_info(NULL, 0, &summary, &error) == QUILLARET_ERROR_DECOMPRESS_FAILED);
    CHECK(quillaret_frame_decode(NULL, 0, NULL, 8, 0, &error) == QUILLARET_ERROR_INVALID_ARGUMENT);

    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    /* Gives 0 or 1. The count itself could be cut to its low bits as an exit status, making 256
       failures look like success. */
    return failures != 0;
}
