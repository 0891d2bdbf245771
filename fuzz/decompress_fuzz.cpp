// decompress on arbitrary bytes. Properties: the result is either exactly the
// header's sample_count samples or an error with a UTF-8 message; bytes after
// 52 + payload_len change nothing; no out-of-bounds access, undefined
// behaviour or leak; memory stays within the fuzzer's RSS limit.
#include <cstring>
#include <span>

#include "decompressor.h"
#include "fuzz_check.h"
#include "header.h"

using namespace quillaret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> stream(data, size);
    const auto samples = decompress(stream);
    if (!samples) {
        const std::string text = samples.error().message();
        FUZZ_CHECK(!text.empty());
        FUZZ_CHECK(fuzz::valid_utf8(text));
        return 0;
    }

    const auto header = from_bytes(stream);
    FUZZ_CHECK(header.has_value());
    FUZZ_CHECK(samples->size() == header->sample_count);

    const std::size_t used = kHeaderSize + header->payload_len;
    FUZZ_CHECK(used <= size);
    if (used < size) {
        const auto again = decompress(stream.first(used));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->size() == samples->size());
        FUZZ_CHECK(samples->empty() ||
                   std::memcmp(again->data(), samples->data(), samples->size() * sizeof(float)) == 0);
    }
    return 0;
}
