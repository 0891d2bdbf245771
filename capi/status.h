// How every C entry point reports: the status codes, the caller's error
// record, and the exception firewall. Shared by the stream and frame
// functions so that both keep one pattern.
#pragma once

#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "error.h"
#include "quillaret.h"

namespace quillaret {

using Kind = QuillaretError::Kind;

inline constexpr quillaret_status status_of(Kind kind) { return static_cast<quillaret_status>(static_cast<int>(kind) + 1); }

// Records `code` and `text` in the caller's error, if one was given. A text
// too long for the record is cut at a UTF-8 character boundary.
inline quillaret_status report(quillaret_error* error, quillaret_status code, std::string_view text) {
    if (error == nullptr) return code;
    std::size_t length = text.size();
    if (length >= QUILLARET_ERROR_MESSAGE_CAPACITY) {
        length = QUILLARET_ERROR_MESSAGE_CAPACITY - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    error->code = code;
    error->message_length = length;
    if (length != 0) std::memcpy(error->message, text.data(), length);  // success passes no text at all
    error->message[length] = '\0';
    return code;
}

inline quillaret_status report(quillaret_error* error, const QuillaretError& failure) {
    return report(error, status_of(failure.kind()), failure.message());
}

inline quillaret_status invalid_argument(quillaret_error* error, std::string_view text) {
    return report(error, QUILLARET_ERROR_INVALID_ARGUMENT, text);
}

// Runs `body` (which returns a status); an exception escaping it becomes a
// status instead of crossing into the C caller.
template <class Body>
quillaret_status guarded(quillaret_error* error, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return report(error, QUILLARET_ERROR_OUT_OF_MEMORY, "Out of memory");
    } catch (const std::exception& failure) {
        return report(error, QUILLARET_ERROR_INTERNAL, failure.what());
    } catch (...) {
        return report(error, QUILLARET_ERROR_INTERNAL, "quillaret hit an internal error that carried no description");
    }
}

}  // namespace quillaret
