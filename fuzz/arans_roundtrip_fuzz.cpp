// encode_stream then decode_stream gives back every input exactly, and
// encoding is deterministic. The first byte picks the shape of the input:
// usually the bytes as given; when it is 0xA7, the rest is repeated
// to 16,384 bytes or more, so the 8-bit context model is exercised too
// without needing inputs that long from the fuzzer.
#include <algorithm>
#include <span>
#include <vector>

#include "arans.h"
#include "fuzz_check.h"

using namespace quillaret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> input(data, data + size);
    if (size >= 3 && data[0] == 0xA7) {
        const std::size_t length = 16'384 - 2 + data[1] % 5;  // both sides of the context-size switch
        const std::span<const std::uint8_t> unit(data + 2, size - 2);
        input.clear();
        input.reserve(length);
        while (input.size() < length) {
            const std::size_t take = std::min(unit.size(), length - input.size());
            input.insert(input.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(take));
        }
    }

    const auto encoded = encode_stream(input);
    if (input.size() <= 5) FUZZ_CHECK(encoded == input);
    else FUZZ_CHECK(encoded.size() >= 12);
    FUZZ_CHECK(encode_stream(input) == encoded);

    const auto decoded = decode_stream(encoded);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*decoded == input);
    return 0;
}
