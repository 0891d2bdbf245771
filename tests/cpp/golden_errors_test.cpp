// Damaged streams in fuzz/golden-errors (written by `bash fuzz/make-corpus
// --golden`), each named after the refusal it must produce. Every file must
// be refused by decompress with exactly the message listed here, and every
// listed name must have its file, so a stream cannot be added or lost
// unnoticed. The streams that claim huge sizes over a small payload must be
// refused by the checks, not by running out of memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decompressor.h"
#include "golden_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Built from the path the compiler was given for this source, climbing two directories from
// tests/cpp to the root. If that path is relative, the test finds the folder only when run from
// the directory the path is relative to.
const fs::path kFolder = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / "golden-errors";

// The prefix that decompress_failed puts before its reason. Entries without it below expect a
// different kind of error, such as a bad magic or a wavelet size mismatch.
const std::string kReason = "Can't decompress data, reason: ";
const std::string kLength = kReason + "Inconsistent or oversized length in stream";
const std::string kTruncated = kReason + "Stream truncated";

// Keys are file names without .bin; a repeated key would be dropped silently by the map. Messages
// holding a zero byte need the s suffix, since a plain literal converted to a string would end at
// that byte and lose the closing quote. Question marks are escaped because two of them before a
// quote form a trigraph. In payload-cut-short, 194 is the 52-byte header plus a claimed payload of
// 142.
const std::map<std::string, std::string> kExpected = {
    {"header-51-bytes", "Header is invalid"},
    {"invalid-magic", "Magic should be 'QLRT' but it was 'ABCD'"},
    {"invalid-magic-not-utf8", "Magic should be 'QLRT' but it was '\?\?\?\?'"},
    {"version-2", "Invalid header version '\x02\0'"s},
    {"version-not-utf8", "Invalid header version '\?\?'"},
    {"version-before-method", "Invalid header version '\x02\0'"s},
    {"sample-format-f4", "Invalid compression method 'f4'"},
    {"method-uppercase", "Invalid compression method 'CF53'"},
    {"coder-2", "Unknown entropy coder 2"},
    {"min-nan", "Header is invalid"},
    {"max-infinite", "Header is invalid"},
    {"mean-negative-infinite", "Header is invalid"},
    {"sample-count-2147483648",
     kReason + "Can't decompress data bigger than 2147483647, but data was 2147483648"},
    {"levels-11", kReason + "Max supported level is 10 but it was 11"},
    {"levels-0", kReason + "Min supported level is 1 but it was 0"},
    {"payload-cut-short", kReason + "Minimum data size is 194, but it was 193"},
    {"corrupt-deflate", kReason + "corrupt deflate stream"},
    {"arans-truncated", kTruncated},
    {"arans-context-bits-9", kLength},
    {"arans-plane-length-over-limit", kLength},
    {"arans-length-tenth-byte-continues", kLength},
    {"arans-plane-length-at-limit-truncated", kTruncated},
    {"scale-13", kReason + "Supported scales only [6, 12] but it was 13"},
    {"scale-5", kReason + "Supported scales only [6, 12] but it was 5"},
    {"scale-after-payload", kTruncated},
    {"payload-too-short", kReason + "Payload holds 86 coefficients, but the header needs 627"},
    {"payload-empty-for-huge-sample-count",
     kReason + "Payload holds 0 coefficients, but the header needs 2147483647"},
    {"deflate-payload-empty-for-huge-sample-count",
     kReason + "Payload holds 0 coefficients, but the header needs 2147483654"},
    {"arans-payload-short-for-huge-sample-count",
     kReason + "Payload holds 86 coefficients, but the header needs 2147483698"},
    {"deflate-payload-short-for-huge-sample-count",
     kReason + "Payload holds 86 coefficients, but the header needs 2147483647"},
    {"levels-beyond-the-signal", "Approximate size 4 does not match required size 3"},
};

// Comparing whole sets catches both directions: a file without an entry and an entry without a
// file.
TEST(GoldenErrors, FolderHoldsExactlyTheListedStreams) {
    std::set<std::string> listed;
    for (const auto& [name, message] : kExpected) listed.insert(name);
    EXPECT_EQ(golden::stems(kFolder), listed);
}

// The parameter is the map's own element type, const key included, so ValuesIn can take kExpected
// directly.
class GoldenError : public testing::TestWithParam<std::pair<const std::string, std::string>> {};

TEST_P(GoldenError, IsRefusedWithItsMessage) {
    const auto& [name, expected] = GetParam();
    const auto stream = golden::read_file(kFolder / (name + ".bin"));
    // read_file gives an empty vector when the file can't be opened, and this stops the test there
    // instead of passing an empty stream to decompress.
    ASSERT_FALSE(stream.empty()) << name;
    const auto result = quillaret::decompress(stream);
    // Has to be an ASSERT, because the next line reads the error, which exists only after a
    // refusal. The size in the message is evaluated only when decoding succeeded.
    ASSERT_FALSE(result.has_value()) << name << " decoded to " << result->size() << " samples";
    EXPECT_EQ(result.error().message(), expected);
}

// Test names can't contain dashes, so test_name swaps them for underscores; two stems differing
// only in that character would clash.
INSTANTIATE_TEST_SUITE_P(Streams, GoldenError, testing::ValuesIn(kExpected),
                         golden::test_name<testing::TestParamInfo<GoldenError::ParamType>>);

}  // namespace
