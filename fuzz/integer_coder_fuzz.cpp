// The integer coder, both ways. Even first byte: the rest, read as
// little-endian u64 values shifted right by the second byte's low six bits
// and, when its top bit is set, summed into a walk (so smooth sequences,
// which the polynomial predictors code, come up as often as noise), must
// come back exactly at the effort the third byte names, read whole and in
// pieces, and encode the same way twice. With the second byte's bit 6 set
// they are coded to within a quantum (up to 1000) instead: what decodes is
// what the encoder said it coded, each within quantum / 2 of its own while
// the integers stay below 2^56. With the first byte's bit 1 set they are
// looped to 3000 integers, so that repeats are found and coded.
// Odd first byte: the rest is a
// hostile sequence of 16 times the second byte integers, which must decode
// or be refused without reading outside it.
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "integer_coder.h"
#include "little_endian.h"

using namespace quillaret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::span<const std::uint8_t> rest(data + 3, size - 3);
    if (data[0] & 1) {
        std::vector<std::uint64_t> out(16 * std::size_t{data[1]});
        const auto decoded = decode_integers(rest, out);
        if (!decoded) FUZZ_CHECK(fuzz::valid_utf8(decoded.error()));
        return 0;
    }
    std::vector<std::uint64_t> k;
    std::uint64_t walk = 0;
    for (std::size_t i = 0; i + 8 <= rest.size(); i += 8) {
        const std::uint64_t v = get_le(rest.data() + i, 8) >> (data[1] % 64);
        k.push_back(data[1] & 0x80 ? walk += v : v);
    }
    if (data[0] & 2 && !k.empty()) {
        const std::size_t period = k.size();
        while (k.size() < 3000) k.push_back(k[k.size() - period]);
    }
    const unsigned effort = 1 + data[2] % 9;
    const std::uint64_t quantum = data[1] & 0x40 ? 1 + (data[2] * 37u + data[0]) % 1000 : 1;
    std::vector<std::uint8_t> coded, again;
    const std::vector<std::uint64_t> wanted = k;
    encode_integers_near(k, quantum, effort, coded);
    std::vector<std::uint64_t> near = wanted;
    encode_integers_near(near, quantum, effort, again);
    FUZZ_CHECK(coded == again && near == k);
    bool small = true;
    for (const std::uint64_t v : wanted) small = small && v < (std::uint64_t{1} << 56);
    for (std::size_t i = 0; i < k.size() && small; ++i) {
        const auto d = static_cast<std::int64_t>(k[i] - wanted[i]);
        FUZZ_CHECK(static_cast<std::uint64_t>(d < 0 ? -d : d) <= quantum / 2);
    }
    if (quantum == 1) FUZZ_CHECK(k == wanted);
    std::vector<std::uint64_t> back(k.size());
    FUZZ_CHECK(decode_integers(coded, back).has_value());
    FUZZ_CHECK(back == k);
    auto reader = IntegerReader::open(coded, k.size());
    FUZZ_CHECK(reader.has_value());
    std::vector<std::uint64_t> pieces(k.size());
    for (std::size_t at = 0, piece = 1 + data[2] / 9; at < k.size(); at += piece) {
        const std::size_t n = std::min(piece, k.size() - at);
        FUZZ_CHECK(reader->read(std::span(pieces).subspan(at, n)).has_value());
    }
    FUZZ_CHECK(reader->finish().has_value());
    FUZZ_CHECK(pieces == k);
    return 0;
}
