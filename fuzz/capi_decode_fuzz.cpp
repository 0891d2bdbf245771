// The C interface's decode path on arbitrary bytes: quillaret_read_header,
// then quillaret_decompress into a caller buffer with guard zones on both
// sides, once with room for exactly the header's sample count and once with
// one sample less. Properties: no write outside the buffer and none at all on
// failure; success writes exactly sample_count samples; a refused header is
// refused by both calls with the same code and text; every text is valid
// UTF-8 of the stated length; a too-small buffer is refused as such.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "quillaret.h"

namespace {

constexpr std::size_t kGuard = 64;
constexpr float kFill = -1234.5f;
// Bounds the buffer (and so the fuzzer's memory) for headers that claim
// huge counts; such a stream must be refused as too big for the buffer.
constexpr std::size_t kMaxCapacity = std::size_t{1} << 16;

void check_text(const quillaret_error& e) {
    FUZZ_CHECK(e.message_length > 0 && e.message_length < QUILLARET_ERROR_MESSAGE_CAPACITY);
    FUZZ_CHECK(e.message[e.message_length] == '\0');
    FUZZ_CHECK(fuzz::valid_utf8(std::string_view(e.message, e.message_length)));
}

bool untouched(const std::vector<float>& buffer, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (std::memcmp(&buffer[i], &kFill, sizeof kFill) != 0) return false;
    }
    return true;
}

// Decodes into `capacity` floats between two guard zones.
quillaret_status decode(const unsigned char* data, std::size_t size, std::size_t capacity, std::size_t& count,
                        quillaret_error& e) {
    std::vector<float> buffer(capacity + 2 * kGuard, kFill);
    count = 7;
    const quillaret_status status = quillaret_decompress(data, size, buffer.data() + kGuard, capacity, &count, &e);
    FUZZ_CHECK(e.code == status);
    FUZZ_CHECK(untouched(buffer, 0, kGuard) && untouched(buffer, kGuard + capacity, buffer.size()));
    if (status != QUILLARET_OK) {
        check_text(e);
        FUZZ_CHECK(count == 0);
        FUZZ_CHECK(untouched(buffer, kGuard, kGuard + capacity));
    }
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillaret_header header;
    quillaret_error header_error;
    quillaret_error e;
    std::size_t count = 0;

    const quillaret_status read = quillaret_read_header(data, size, &header, &header_error);
    FUZZ_CHECK(header_error.code == read);
    if (read != QUILLARET_OK) {
        check_text(header_error);
        FUZZ_CHECK(decode(data, size, 16, count, e) == read);
        FUZZ_CHECK(e.message_length == header_error.message_length &&
                   std::memcmp(e.message, header_error.message, e.message_length) == 0);
        return 0;
    }
    FUZZ_CHECK(header.method >= QUILLARET_METHOD_CDF53 && header.method <= QUILLARET_METHOD_SYM4);
    FUZZ_CHECK(header.coder == QUILLARET_CODER_DEFLATE || header.coder == QUILLARET_CODER_ARANS);

    if (header.sample_count > kMaxCapacity) {
        FUZZ_CHECK(decode(data, size, kMaxCapacity, count, e) == QUILLARET_ERROR_BUFFER_TOO_SMALL);
        return 0;
    }
    const quillaret_status status = decode(data, size, header.sample_count, count, e);
    FUZZ_CHECK(status != QUILLARET_ERROR_BUFFER_TOO_SMALL && status != QUILLARET_ERROR_INVALID_ARGUMENT);
    if (status == QUILLARET_OK) FUZZ_CHECK(count == header.sample_count);
    if (header.sample_count > 0) {
        FUZZ_CHECK(decode(data, size, header.sample_count - 1, count, e) == QUILLARET_ERROR_BUFFER_TOO_SMALL);
    }
    return 0;
}
