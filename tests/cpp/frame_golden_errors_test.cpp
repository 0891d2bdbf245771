// Damaged and hostile frames in fuzz/golden-frame-errors (written by `bash
// fuzz/make-corpus --golden`), each named after the refusal it must produce.
// Every file must be refused by read_frame_info or decode_frame with exactly
// the message listed here, and every listed name must have its file. The
// frames that claim huge sizes must be refused by the checks, not by running
// out of memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "golden_files.h"

namespace {

namespace fs = std::filesystem;

// The path starts from where the compiler found this source, not from the working directory, and
// climbs twice, out of cpp and then tests, to reach fuzz beside them. If the build passes a
// relative source path, the folder resolves only from the directory the compiler ran in.
const fs::path kFolder = fs::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / "golden-frame-errors";

// These strings are built at start-up in the order they are defined, and each later one, like the
// map below, copies from those above it. Keep the order: moving kReason down would make the others
// read a string that is not yet constructed.
const std::string kReason = "Can't decompress data, reason: ";
const std::string kSettings = kReason + "frame settings are invalid";
// Covers only faults in the very first segment. Entries about another place spell it out from
// kReason, as repeat-period-0 does with segment 1, because a row's first segment may not be a
// repeat at all.
const std::string kSegment = kReason + "row 0, segment 0: ";

// Keys are file names without their .bin ending. Messages need not be unique: mode-4, scale-13 and
// bound-negative share one, so a match there does not tell which of the settings was refused.
const std::map<std::string, std::string> kExpected = {
    {"shorter-than-header", kReason + "frame is shorter than its header"},
    {"magic-not-qlfr", kReason + "not a frame (magic is not 'QLFR')"},
    {"version-6", kReason + "frame version 6 is newer than this reader's newest, 5: upgrade quillaret to read it"},
    {"element-type-10", kReason + "frame element type 10 is unknown"},
    {"flags-unknown", kReason + "frame flags are unknown"},
    {"time-axis-past-the-axes", kReason + "frame axes are invalid"},
    {"mode-4", kSettings},
    {"scale-13", kSettings},
    {"bound-negative", kSettings},
    {"segment-length-0", kReason + "frame segment length is invalid"},
    {"shape-of-2-62-bytes", kReason + "frame shape holds 2^62 bytes or more"},
    {"row-table-past-the-end", kReason + "frame row table runs past its end"},
    {"segment-table-past-the-end", kReason + "frame segment table runs past its end"},
    {"trailing-run-longer-than-the-row", kReason + "row 1: trailing run is longer than the row"},
    {"header-checksum-mismatch", kReason + "frame header checksum mismatch"},
    {"segment-offset-out-of-bounds", kSegment + "offset is out of bounds"},
    {"bytes-after-the-last-segment", kReason + "frame has bytes after its last segment"},
    {"segment-checksum-mismatch", kSegment + "checksum mismatch"},
    {"segments-swapped", kSegment + "checksum mismatch"},
    {"segment-kind-unknown", kSegment + "unknown segment kind"},
    {"repeat-as-a-first-segment", kSegment + "a row's first segment cannot be a repeat"},
    {"repeat-period-0", kReason + "row 0, segment 1: repeat is invalid"},
    {"grid-unknown", kSegment + "grid is unknown"},
    {"grid-step-0", kSegment + "grid step is invalid"},
    {"decimal-exponent-23", kSegment + "decimal exponent is invalid"},
    {"grid-shift-64", kSegment + "grid shift is invalid"},
    {"integer-quantum-0", kSegment + "integers: quantum is invalid"},
    {"integer-block-predictor-8", kSegment + "integers: block predictor is unknown"},
    {"integer-repeat-distance-0", kSegment + "integers: repeat distance is invalid"},
    {"integers-with-bytes-after-their-end", kSegment + "integers: sequence has bytes after its end"},
    {"factored-segment-with-a-stream", kSegment + "factored segment is malformed"},
    {"factor-1", kSegment + "factor is invalid"},
    {"factored-counts-checksum-mismatch", kSegment + "factored: checksum mismatch"},
    {"correction-not-for-the-mode", kSegment + "correction does not fit the frame's error mode"},
    {"residual-form-4", kSegment + "residual form is invalid"},
    {"residual-block-ends-early", kSegment + "residuals: residual block ends early"},
    {"residual-block-malformed", kSegment + "residuals: residual block is malformed"},
    {"predictor-4", kSegment + "residual predictor is invalid"},
    {"min-above-max", kSegment + "min and max are invalid"},
    {"linear-order-0", kSegment + "linear predictor is invalid"},
    {"lattice-spacing-0", kSegment + "lattice is invalid"},
    {"no-stream-for-the-predictor", kSegment + "segment has neither stream nor a predictor without one"},
    {"stream-past-the-segment", kSegment + "stream runs past the segment"},
    {"exact-list-not-ending-the-segment", kSegment + "exact list does not end the segment"},
    {"stream-sample-count-mismatch", kSegment + "stream holds 98 samples, the segment 99"},
    {"stream-magic", kSegment + "stream: Magic should be 'QLRT' but it was 'XLRT'"},
    {"decoded-checksum-mismatch", kReason + "row 1, segment 0: decoded values do not match their checksum"},
    {"exact-list-malformed", kSegment + "exact list is malformed"},
};

// Comparing sets catches both directions. A file without an entry would otherwise go unnoticed,
// since the parameterised test below opens only the names in kExpected.
TEST(FrameGoldenErrors, FolderHoldsExactlyTheListedFrames) {
    std::set<std::string> listed;
    for (const auto& [name, message] : kExpected) listed.insert(name);
    EXPECT_EQ(golden::stems(kFolder), listed);
}

// The parameter is the map's own value type, const key included, so that ValuesIn can take the
// entries of kExpected directly.
class FrameGoldenError : public testing::TestWithParam<std::pair<const std::string, std::string>> {};

TEST_P(FrameGoldenError, IsRefusedWithItsMessage) {
    const auto& [name, expected] = GetParam();
    const auto frame = golden::read_file(kFolder / (name + ".bin"));
    // Empty bytes would say nothing about the damage the name stands for, and shorter-than-header
    // could match without its real frame.
    ASSERT_FALSE(frame.empty()) << name;
    const auto info = quillaret::read_frame_info(frame);
    // Refusals of the header or tables end here, since info then holds no raw_bytes to size the
    // output with. This also keeps a frame such as shape-of-2-62-bytes from reaching the
    // allocation below.
    if (!info) {
        EXPECT_EQ(info.error().message(), expected);
        return;
    }
    // The tables are sound: the refusal comes from a segment.
    std::vector<std::uint8_t> out(info->raw_bytes);
    // One thread keeps scheduling from deciding which refusal is reported when more than one
    // segment is bad.
    const auto decoded = quillaret::decode_frame(frame, out, 1);
    // Must stop the test rather than merely record a failure, because the next check reads an
    // error that exists only if decoding failed.
    ASSERT_FALSE(decoded.has_value()) << name;
    EXPECT_EQ(decoded.error().message(), expected);
}

// Makes one test per entry. The names go through a helper because GoogleTest accepts only letters,
// digits and underscores there, while the keys contain hyphens.
INSTANTIATE_TEST_SUITE_P(Frames, FrameGoldenError, testing::ValuesIn(kExpected),
                         golden::test_name<testing::TestParamInfo<FrameGoldenError::ParamType>>);

}  // namespace
