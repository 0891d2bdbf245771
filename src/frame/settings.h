// settings: the one set of rules for a frame's settings.
//
// Which settings a frame encoder takes, the values each may hold, their
// names, and the check of a whole FrameOptions live here alone. The encoder
// asks this check, and so does every door: the C interface exports it with
// the bounds and names, and Python, Zarr, numcodecs, HDF5 and the command
// line build their settings from what it exports, so a setting that comes or
// goes, or a range that moves, changes here and nowhere else.
//
// What the settings mean: `mode` and `bound` say what is promised of every
// finite element; `method`, `cutoff` and `coder` are the stream's, left to
// the encoder when unset; `scale` fixes the stream's quantisation scale for
// every segment (unset, a bounded mode searches it and MODE_NONE takes the
// stream default), with or without a bound, which the correction keeps
// either way; `segment_length` 0 is the default length. `effort` (1..9)
// codes segments as integers on the bound's grid instead of as streams: it
// needs a bound or lossless, and the stream's settings do not apply to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/frame.h"

namespace quillaret {

// The settings by number; the values are the C interface's.
enum class FrameSetting : std::uint8_t {
    Mode = 0,
    Method = 1,
    Scale = 2,
    Cutoff = 3,
    Coder = 4,
    SegmentLength = 5,
    Effort = 6,
};
inline constexpr unsigned kFrameSettingCount = 7;

struct SettingBounds {
    std::int64_t lowest;
    std::int64_t highest;
};

// The values a setting holds when it is given; {0, -1} for a number past
// the settings.
SettingBounds setting_bounds(unsigned setting);

// The name of an enumerated setting's value ("max_error", "cdf97", "low",
// "arans"), as every door spells it; empty past its bounds and for the
// numeric settings.
std::string_view setting_value_name(unsigned setting, std::int64_t value);

// The refusal of one numeric setting's value (scale, segment length) when
// given, in the text every door shows; none within its bounds. For callers
// whose numbers do not fit FrameOptions' fields, negative ones included.
std::optional<std::string> setting_refusal(unsigned setting, std::int64_t value);

// The first rule `options` break, as the text every door shows; none when
// they are valid. Threads are not a setting: any count is valid.
std::optional<std::string> settings_refusal(const FrameOptions& options);

}  // namespace quillaret
