/* The checks the C tests share: CHECK counts a failed condition in
 * `failures` and goes on; CHECK_ERROR compares a call's status and error
 * record with a code and an exact text (a string literal, which may hold NUL
 * bytes). Each test program includes this once. */
#ifndef QUILLARET_TESTS_CHECK_H
#define QUILLARET_TESTS_CHECK_H

#include <stdio.h>
#include <string.h>

#include "quillaret.h"

static int failures = 0;

#define CHECK(condition)                                                     \
    do {                                                                     \
        if (!(condition)) {                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

/* The error record holds `code` and exactly `text` (length given, since some
 * texts hold NUL bytes). */
static void check_error(const char* where, const quillaret_error* e, quillaret_status got, quillaret_status code,
                        const char* text, size_t length) {
    if (got != code || e->code != code || e->message_length != length || memcmp(e->message, text, length) != 0 ||
        e->message[length] != '\0') {
        fprintf(stderr, "%s: expected %d '%s', got %d/%d '%s'\n", where, (int)code, text, (int)got, (int)e->code,
                e->message);
        ++failures;
    }
}
#define CHECK_ERROR(e, got, code, text) check_error(#got, (e), (got), (code), (text), sizeof(text) - 1)

#endif
