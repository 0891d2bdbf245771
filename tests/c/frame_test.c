/* The frame functions from a C caller: a lossless round trip with its
 * window, every refusal of the call itself with its exact text, damage
 * reported by row and segment, and no write past a caller's capacity. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "quillaret.h"

/* Runs four groups of checks over one generated 3 x 1000 array of shorts, which main owns and the
   tests only read. The tests that need a valid frame get it from a shared lossless encoder or
   encode their own, and free it with the library's own function. Segments of 300 samples split
   each row into 300, 300, 300 and 100, which fixes the segment numbers and window positions used
   throughout. Output buffers are filled with a known byte before many of the decodes, so that a
   missing write or one too many shows up. Failures are counted, and the count sets the exit
   status. */
enum { ROWS = 3, LENGTH = 1000, SEGMENT = 300, CANARY = 0x5a };

/* Three int16 channels (C order, time last) of different ranges. */
static quillaret_layout make_layout(void) {
    quillaret_layout layout;
    /* Zeroes the fields and axes that are not set below, so no indeterminate value reaches the
       library. */
    memset(&layout, 0, sizeof layout);
    layout.element_type = QUILLARET_INT16;
    layout.time_axis = -1;
    layout.axis_count = 2;
    layout.shape[0] = ROWS;
    layout.shape[1] = LENGTH;
    return layout;
}

/* Returns a frame the caller must release with quillaret_free, and stores its length in size. A
   failed encode is only counted here, so the caller still gets whatever frame holds. */
static unsigned char* encode_lossless(const short* data, size_t* size) {
    quillaret_layout layout = make_layout();
    quillaret_frame_options options = quillaret_frame_options_default();
    quillaret_error e;
    unsigned char* frame = NULL;
    options.mode = QUILLARET_MODE_LOSSLESS;
    /* The defaults are checked before the next lines replace the segment length. Scale 0 lies
       outside 6..12 and stands for no fixed scale. */
    CHECK(options.segment_length == 65536 && options.scale == 0 && options.coder == QUILLARET_CHOOSE);
    options.segment_length = SEGMENT;
    options.threads = 2;
    CHECK(quillaret_frame_encode(data, sizeof(short) * ROWS * LENGTH, &layout, &options, &frame, size, &e) ==
          QUILLARET_OK);
    return frame;
}

/* Checks the frame's description first, then a full decode, then a window, all against the array
   that was encoded. */
static void test_round_trip(const short* data) {
    size_t size = 0, i;
    unsigned char* frame = encode_lossless(data, &size);
    quillaret_frame_info info;
    quillaret_error e;
    /* One more element than needed, to see that nothing is written past it. */
    short* out = malloc(sizeof(short) * (ROWS * LENGTH + 1));
    short window[ROWS * 50 + 1];
    /* The caller must state the record's size before the call; a different value is refused, as
       test_refusals shows. */
    info.size = sizeof info;
    CHECK(quillaret_frame_read_info(frame, size, &info, &e) == QUILLARET_OK);
    CHECK(info.size == sizeof info);
    CHECK(info.layout.element_type == QUILLARET_INT16 && info.layout.axis_count == 2 && info.layout.time_axis == 1);
    CHECK(info.layout.shape[0] == ROWS && info.layout.shape[1] == LENGTH && info.mode == QUILLARET_MODE_LOSSLESS);
    CHECK(info.row_count == ROWS && info.row_length == LENGTH && info.segment_length == SEGMENT);
    /* 1000 samples in segments of 300 need 4 segments, the last with 100 samples, so three rows
       give 12. */
    CHECK(info.segment_count == ROWS * 4 && info.raw_bytes == sizeof(short) * ROWS * LENGTH);
    CHECK(info.coded_bytes == size && info.bound_reached == 0.0);

    memset(out, CANARY, sizeof(short) * (ROWS * LENGTH + 1));
    /* The capacity passed is 6002 bytes for 6000 bytes of data: a larger buffer is accepted, and
       the spare element must stay untouched. */
    CHECK(quillaret_frame_decode(frame, size, out, sizeof(short) * (ROWS * LENGTH + 1), 1, &e) == QUILLARET_OK);
    CHECK(memcmp(out, data, sizeof(short) * ROWS * LENGTH) == 0);
    /* Byte 6000 is the first one past the decoded data. */
    CHECK(((unsigned char*)out)[sizeof(short) * ROWS * LENGTH] == CANARY);

    /* A window across a segment boundary, laid out as a 3 x 50 array. */
    memset(window, CANARY, sizeof window);
    CHECK(quillaret_frame_decode_window(frame, size, 280, 50, window, sizeof window, 0, &e) == QUILLARET_OK);
    /* Turns a window index into an array index. For i = 60 the row is 1 and the offset 10, so the
       sample must equal data[1000 + 280 + 10] = data[1290]. */
    for (i = 0; i < ROWS * 50; ++i) CHECK(window[i] == data[(i / 50) * LENGTH + 280 + i % 50]);
    CHECK(((unsigned char*)window)[sizeof(short) * ROWS * 50] == CANARY);
    quillaret_free(frame);
    free(out);
}

/* The settings' bounds and names, as bindings offer them to their users. */
static void test_settings(void) {
    quillaret_error e;
    quillaret_setting_bounds scale = quillaret_frame_setting_bounds(QUILLARET_SETTING_SCALE);
    quillaret_setting_bounds method = quillaret_frame_setting_bounds(QUILLARET_SETTING_METHOD);
    quillaret_setting_bounds none = quillaret_frame_setting_bounds(99);
    CHECK(scale.lowest == 6 && scale.highest == 12 && method.lowest == 0 && method.highest == QUILLARET_METHOD_SYM4);
    CHECK(quillaret_frame_setting_bounds(QUILLARET_SETTING_SEGMENT_LENGTH).highest == 2147483647);
    /* An unknown setting yields an empty range, highest below lowest, which a caller can test for
       without an error record. */
    CHECK(none.highest < none.lowest);
    CHECK(strcmp(quillaret_frame_setting_name(QUILLARET_SETTING_MODE, QUILLARET_MODE_MAX_ERROR), "max_error") == 0);
    CHECK(strcmp(quillaret_frame_setting_name(QUILLARET_SETTING_METHOD, QUILLARET_METHOD_CDF97), "cdf97") == 0);
    CHECK(strcmp(quillaret_frame_setting_name(QUILLARET_SETTING_CODER, QUILLARET_CODER_ARANS), "arans") == 0);
    /* Settings that take plain numbers have no names for their values, so NULL is the answer even
       for a scale within its range. */
    CHECK(quillaret_frame_setting_name(QUILLARET_SETTING_CUTOFF, 3) == NULL);
    CHECK(quillaret_frame_setting_name(QUILLARET_SETTING_SCALE, 9) == NULL);
    CHECK(quillaret_frame_setting_name(-1, 0) == NULL);
    CHECK(quillaret_frame_setting_check(QUILLARET_SETTING_SCALE, 12, NULL) == QUILLARET_OK);
    /* The call is itself an argument of check_error, so it has filled the record before the
       function body compares it. */
    CHECK_ERROR(&e, quillaret_frame_setting_check(QUILLARET_SETTING_SEGMENT_LENGTH, -3, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "segment length must be 1..2147483647, but it was -3");
}

/* Each case spoils one thing and keeps the rest valid, so that the expected text can come from
   that fault alone. This is why layout and options are rebuilt between cases. */
static void test_refusals(const short* data) {
    const size_t bytes = sizeof(short) * ROWS * LENGTH;
    quillaret_layout layout = make_layout();
    quillaret_frame_options options = quillaret_frame_options_default();
    quillaret_frame_info info;
    quillaret_error e;
    /* Neither NULL nor 0 to begin with, so that the check after the first refusals can tell
       cleared outputs from untouched ones. The address is never read through. */
    unsigned char* frame = (unsigned char*)1;
    size_t size = 99, frame_size = 0;
    unsigned char* good = encode_lossless(data, &frame_size);
    short* out = malloc(bytes);
    unsigned char small[16];

    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, &layout, NULL, NULL, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "frame and frame_size must not be NULL");
    CHECK_ERROR(&e, quillaret_frame_encode(NULL, bytes, &layout, NULL, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "data is NULL but data_size is not 0");
    CHECK(frame == NULL && size == 0); /* cleared on every failure */
    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, NULL, NULL, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "layout must not be NULL");
    layout.element_type = 10;
    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, &layout, NULL, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "layout.element_type is not a quillaret_element_type value");
    layout = make_layout();
    layout.axis_count = QUILLARET_MAX_AXES + 1;
    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, &layout, NULL, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "layout.axis_count is not from 1 to QUILLARET_MAX_AXES");
    layout = make_layout();
    options.mode = 4;
    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, &layout, &options, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "error mode is unknown");
    options = quillaret_frame_options_default();
    options.method = -2;
    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, &layout, &options, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "method is unknown");
    options = quillaret_frame_options_default();
    options.scale = 13;
    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, &layout, &options, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "scale must be 6..12, but it was 13");
    /* A negative scale is refused like one that is too large; it is not taken as a request to
       choose. */
    options.scale = -5;
    CHECK_ERROR(&e, quillaret_frame_options_check(&options, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "scale must be 6..12, but it was -5");
    options = quillaret_frame_options_default();
    options.size = 0; /* a record built without quillaret_frame_options_default() */
    CHECK_ERROR(&e, quillaret_frame_options_check(&options, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "options.size must be sizeof(quillaret_frame_options): start from quillaret_frame_options_default()");
    options = quillaret_frame_options_default();
    options.coder = 3;
    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, &layout, &options, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "coder is unknown");
    /* The core's own refusal of a size that is not the layout's; the
     * settings' rules, the same whether checked alone or on encoding. */
    CHECK(quillaret_frame_encode(data, bytes - 2, &layout, NULL, &frame, &size, &e) ==
          QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION);
    options = quillaret_frame_options_default();
    options.mode = QUILLARET_MODE_MAX_ERROR;
    options.bound = -1.0;
    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, &layout, &options, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "the error bound must be finite and at least 0");
    CHECK_ERROR(&e, quillaret_frame_options_check(&options, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "the error bound must be finite and at least 0");
    /* Still empty after the whole run of refusals: no refused call has left a frame to be freed. */
    CHECK(frame == NULL && size == 0);
    options.bound = 0.25;
    options.scale = 9; /* a bound and a fixed scale together */
    CHECK(quillaret_frame_options_check(&options, &e) == QUILLARET_OK);
    /* NULL options stand for the defaults and pass the check. */
    CHECK(quillaret_frame_options_check(NULL, &e) == QUILLARET_OK);
    info.size = sizeof info - 1;
    CHECK_ERROR(&e, quillaret_frame_read_info(good, frame_size, &info, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "info->size must be sizeof(quillaret_frame_info)");
    /* Restored so that the next refusals are not caused by the size. */
    info.size = sizeof info;

    CHECK_ERROR(&e, quillaret_frame_read_info(good, frame_size, NULL, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "info must not be NULL");
    CHECK_ERROR(&e, quillaret_frame_read_info(NULL, 5, &info, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "frame is NULL but frame_size is not 0");
    /* An empty frame is a decoding failure, not a bad argument, even though its pointer is NULL.
       The error record may be NULL too. */
    CHECK(quillaret_frame_read_info(NULL, 0, &info, NULL) == QUILLARET_ERROR_DECOMPRESS_FAILED);
    /* Only the first 20 bytes of a good frame are offered, so a cut frame must be refused. */
    CHECK(quillaret_frame_read_info(good, 20, &info, NULL) == QUILLARET_ERROR_DECOMPRESS_FAILED);
    CHECK_ERROR(&e, quillaret_frame_decode(good, frame_size, NULL, bytes, 1, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "out is NULL but capacity is not 0");

    /* Too small: refused before anything is written. */
    memset(small, CANARY, sizeof small);
    CHECK_ERROR(&e, quillaret_frame_decode(good, frame_size, small, sizeof small, 1, &e),
                QUILLARET_ERROR_BUFFER_TOO_SMALL, "The frame decodes to 6000 bytes but the buffer has room for 16");
    /* Three samples from each of 3 rows at 2 bytes make 18 bytes, just over the 16 available. */
    CHECK_ERROR(&e, quillaret_frame_decode_window(good, frame_size, 0, 3, small, sizeof small, 1, &e),
                QUILLARET_ERROR_BUFFER_TOO_SMALL, "The frame decodes to 18 bytes but the buffer has room for 16");
    CHECK(small[0] == CANARY && small[sizeof small - 1] == CANARY);
    /* 990 + 11 = 1001, one sample past the row's end. */
    CHECK_ERROR(&e, quillaret_frame_decode_window(good, frame_size, 990, 11, out, bytes, 1, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT,
                "the window of 11 samples from sample 990 reaches past the rows' 1000 samples");
    /* The start is the largest 64-bit value: adding 2 would wrap to 1 and seem to lie inside the
       row, so the range check has to hold without that sum. */
    CHECK_ERROR(&e, quillaret_frame_decode_window(good, frame_size, (uint64_t)-1, 2, out, bytes, 1, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT,
                "the window of 2 samples from sample 18446744073709551615 reaches past the rows' 1000 samples");

    /* The last byte belongs to the last segment: damage there is found by
     * its checksum and named; a window that does not read it decodes. */
    good[frame_size - 1] ^= 0x10;
    CHECK(quillaret_frame_decode(good, frame_size, out, bytes, 1, &e) == QUILLARET_ERROR_DECOMPRESS_FAILED);
    CHECK(strstr(e.message, "row 2") != NULL && strstr(e.message, "segment 3") != NULL);
    /* Samples 0..899 need segments 0 to 2 of each row, so the damaged segment 3 is not touched.
       The result takes 5400 of the 6000 bytes. */
    CHECK(quillaret_frame_decode_window(good, frame_size, 0, 900, out, bytes, 1, &e) == QUILLARET_OK);
    quillaret_free(good);
    free(out);
}

/* Effort through the C record: refused in the library's words, bit for bit
 * when lossless, and ignored in a record of the first version's size, whose
 * caller never knew of it. */
static void test_effort(const short* data) {
    const size_t bytes = sizeof(short) * ROWS * LENGTH;
    quillaret_layout layout = make_layout();
    quillaret_frame_options options = quillaret_frame_options_default();
    quillaret_setting_bounds effort = quillaret_frame_setting_bounds(QUILLARET_SETTING_EFFORT);
    quillaret_error e;
    unsigned char* frame = NULL;
    size_t size = 0;
    short* out = malloc(bytes);

    /* Effort 0 in the record means that none was asked for; the values that can be asked for start
       at 1. */
    CHECK(options.effort == 0 && effort.lowest == 1 && effort.highest == 9);
    CHECK(quillaret_frame_setting_name(QUILLARET_SETTING_EFFORT, 5) == NULL);
    /* Checked as a setting's value, 0 is out of range, although the record accepts it as unset. */
    CHECK_ERROR(&e, quillaret_frame_setting_check(QUILLARET_SETTING_EFFORT, 0, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "effort must be 1..9, but it was 0");
    options.mode = QUILLARET_MODE_LOSSLESS;
    options.effort = 10;
    CHECK_ERROR(&e, quillaret_frame_encode(data, bytes, &layout, &options, &frame, &size, &e),
                QUILLARET_ERROR_INVALID_ARGUMENT, "effort must be 1..9, but it was 10");
    /* The low 32 bits of this value are all 0, so cutting it to 32 bits would turn it into "no
       effort" and let it pass. */
    options.effort = (uint64_t)1 << 40; /* past what the core's field holds */
    CHECK_ERROR(&e, quillaret_frame_options_check(&options, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "effort must be 1..9, but it was 1099511627776");
    /* The message shows the largest signed 64-bit value: a number too big for a signed field is
       reported at that limit, not as -1. */
    options.effort = (uint64_t)-1;
    CHECK_ERROR(&e, quillaret_frame_options_check(&options, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "effort must be 1..9, but it was 9223372036854775807");
    options.effort = 5;
    /* Both values are within their own ranges; it is the combination that is refused. */
    options.scale = 9;
    CHECK_ERROR(&e, quillaret_frame_options_check(&options, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "method, scale, cutoff and coder are the stream's: they do not apply with effort");
    /* Scale goes back to 0 so that only the mode is left to object to. */
    options.scale = 0;
    options.mode = QUILLARET_MODE_NONE;
    CHECK_ERROR(&e, quillaret_frame_options_check(&options, &e), QUILLARET_ERROR_INVALID_ARGUMENT,
                "effort needs a bound or lossless");

    /* The first record ends where effort starts: its callers' padding, or
     * whatever lies past it, is never read as an effort. */
    options.size = offsetof(quillaret_frame_options, effort);
    /* Out of range, and with a mode that effort does not allow: if the field were read, the check
       could not pass. */
    options.effort = 10;
    CHECK(quillaret_frame_options_check(&options, &e) == QUILLARET_OK);

    /* Starts afresh, which also restores the full record size; with the short one, effort would be
       ignored in the loop below. */
    options = quillaret_frame_options_default();
    options.mode = QUILLARET_MODE_LOSSLESS;
    options.segment_length = SEGMENT;
    /* The record's own field is the counter: it takes 1 and 9, the two ends of the range, and
       stops at 17. */
    for (options.effort = 1; options.effort <= 9; options.effort += 8) {
        CHECK(quillaret_frame_encode(data, bytes, &layout, &options, &frame, &size, &e) == QUILLARET_OK);
        /* Wipes the result of the round before, which would otherwise match data even if this
           decode wrote nothing. */
        memset(out, CANARY, bytes);
        CHECK(quillaret_frame_decode(frame, size, out, bytes, 1, &e) == QUILLARET_OK);
        CHECK(memcmp(out, data, bytes) == 0);
        quillaret_free(frame);
        frame = NULL;
    }
    free(out);
}

int main(void) {
    short* data = malloc(sizeof(short) * ROWS * LENGTH);
    size_t i;
    for (i = 0; i < ROWS * LENGTH; ++i) {
        const size_t row = i / LENGTH, t = i % LENGTH;
        /* Repeatable values with a different height per row: at most 29508, 11 and 688, and none
           below -4. For row 1, t = 1 the remainder is 7920 % 61 = 51, so 12 * 51 / 61 = 10, less
           1, gives 9. */
        data[i] = (short)((row == 0 ? 30000 : row == 1 ? 12 : 700) * ((t * 7919 + row) % 61) / 61 - (short)(t % 5));
    }
    test_round_trip(data);
    test_settings();
    test_refusals(data);
    test_effort(data);
    free(data);
    if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
    /* Reduces the count to 0 or 1, since a large count may not survive as an exit status. */
    return failures == 0 ? 0 : 1;
}
