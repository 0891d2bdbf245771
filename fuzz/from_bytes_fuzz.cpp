// from_bytes on arbitrary bytes. Properties: it reads only the first 52
// bytes; an accepted header holds the fixed fields, finite floats and a coder
// byte of 0 or 1, and writing it back reproduces those 52 bytes exactly; any
// refusal of a short input is "Header is invalid"; every message is UTF-8.
#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "fuzz_check.h"
#include "header.h"

using namespace quillaret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto header = from_bytes(input);

    if (size > kHeaderSize) {
        const auto prefix = from_bytes(input.first(kHeaderSize));
        FUZZ_CHECK(prefix.has_value() == header.has_value());
        if (!header) FUZZ_CHECK(prefix.error() == header.error());
    }

    if (!header) {
        const std::string text = header.error().message();
        FUZZ_CHECK(!text.empty());
        FUZZ_CHECK(fuzz::valid_utf8(text));
        if (size < kHeaderSize) FUZZ_CHECK(header.error() == QuillaretError::invalid_header());
        return 0;
    }

    FUZZ_CHECK(size >= kHeaderSize);
    FUZZ_CHECK(std::memcmp(data, "QLRT\x01\x00" "f3", 8) == 0);
    FUZZ_CHECK(method_from_tag(header->method).has_value());
    FUZZ_CHECK(header->coder <= kCoderArans);
    FUZZ_CHECK(std::isfinite(header->min) && std::isfinite(header->max) && std::isfinite(header->mean));

    std::array<std::uint8_t, kHeaderSize> written{};
    write_header(*header, written);
    FUZZ_CHECK(std::memcmp(written.data(), data, kHeaderSize) == 0);
    return 0;
}
