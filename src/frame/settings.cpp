// settings: see settings.h.
#include "frame/settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>

#include "error.h"
#include "wavelet.h"

namespace quillaret {
namespace {

// Decides whether frame settings are acceptable and gives names or refusal texts for them. One
// table of inclusive ranges serves both the name lookup and the check of a single value, and the
// check of a whole set of options runs each value it holds through that single check before adding
// the rules that tie options together. A refusal is a text, and an empty optional means the value
// is accepted. The name tables are indexed by enum value, so their order must follow the enums.
constexpr std::array<std::string_view, 4> kModeNames = {"none", "max_error", "max_relative_error", "lossless"};
constexpr std::array<std::string_view, 3> kCutoffNames = {"low", "medium", "high"};
constexpr std::array<std::string_view, 3> kCoderNames = {"deflate", "arans", "auto"};
// These catch a table whose length no longer matches its enum's last value, but not two names in
// the wrong order.
static_assert(kModeNames.size() == static_cast<std::size_t>(ErrorMode::Lossless) + 1);
static_assert(kCutoffNames.size() == static_cast<std::size_t>(CutoffLevel::High) + 1);
static_assert(kCoderNames.size() == static_cast<std::size_t>(EntropyCoder::Auto) + 1);

}  // namespace

SettingBounds setting_bounds(unsigned setting) {
    switch (static_cast<FrameSetting>(setting)) {
        case FrameSetting::Mode: return {0, kModeNames.size() - 1};
        case FrameSetting::Method: return {0, kMethodCount - 1};
        case FrameSetting::Scale: return {kMinScale, kMaxScale};
        case FrameSetting::Cutoff: return {0, kCutoffNames.size() - 1};
        case FrameSetting::Coder: return {0, kCoderNames.size() - 1};
        // The range starts at 1: the 0 that stands for the default is let through by
        // settings_refusal before it gets here.
        case FrameSetting::SegmentLength: return {1, static_cast<std::int64_t>(kMaxSegmentLength)};
        case FrameSetting::Effort: return {kLowestEffort, kHighestEffort};
    }
    // An empty range for an unknown setting: no value is both at least 0 and at most -1, so
    // callers refuse every value without a separate test.
    return {0, -1};
}

std::string_view setting_value_name(unsigned setting, std::int64_t value) {
    const SettingBounds bounds = setting_bounds(setting);
    // This check guards the array lookups below. The named settings all start at 0, so a negative
    // value never reaches the cast to an index.
    if (value < bounds.lowest || value > bounds.highest) return {};
    const auto i = static_cast<std::size_t>(value);
    switch (static_cast<FrameSetting>(setting)) {
        case FrameSetting::Mode: return kModeNames[i];
        case FrameSetting::Method: return kMethods[i].name;
        case FrameSetting::Cutoff: return kCutoffNames[i];
        case FrameSetting::Coder: return kCoderNames[i];
        // Settings that are plain numbers have no names, and yield an empty view even when in
        // range.
        default: return {};
    }
}

std::optional<std::string> setting_refusal(unsigned setting, std::int64_t value) {
    const SettingBounds b = setting_bounds(setting);
    if (value >= b.lowest && value <= b.highest) return std::nullopt;
    const std::string range = std::to_string(b.lowest) + ".." + std::to_string(b.highest);
    switch (static_cast<FrameSetting>(setting)) {
        case FrameSetting::Scale: return format_text("scale must be {}, but it was {}", {range, std::to_string(value)});
        case FrameSetting::SegmentLength:
            return format_text("segment length must be {}, but it was {}", {range, std::to_string(value)});
        case FrameSetting::Effort: return format_text("effort must be {}, but it was {}", {range, std::to_string(value)});
        case FrameSetting::Mode: return "error mode is unknown";
        case FrameSetting::Method: return "method is unknown";
        case FrameSetting::Cutoff: return "cutoff is unknown";
        case FrameSetting::Coder: return "coder is unknown";
    }
    // Reached when no case matches the setting, since its empty range has already failed the
    // value.
    return "the setting is unknown";
}

// Reports the first problem found. The mode is checked first because the bound and effort rules
// below depend on it.
std::optional<std::string> settings_refusal(const FrameOptions& o) {
    const auto refusal = [](FrameSetting setting, std::int64_t value) {
        return setting_refusal(static_cast<unsigned>(setting), value);
    };
    if (auto why = refusal(FrameSetting::Mode, static_cast<std::int64_t>(o.mode))) return why;
    const bool bounded = o.mode == ErrorMode::MaxError || o.mode == ErrorMode::MaxRelativeError;
    // Infinity would pass the comparison alone, hence the finiteness test; NaN fails both. Zero is
    // accepted, and in the other modes the bound is not looked at.
    if (bounded && !(std::isfinite(o.bound) && o.bound >= 0)) return "the error bound must be finite and at least 0";
    if (o.method) {
        if (auto why = refusal(FrameSetting::Method, static_cast<std::int64_t>(*o.method))) return why;
    }
    if (o.scale) {
        if (auto why = refusal(FrameSetting::Scale, *o.scale)) return why;
    }
    if (o.cutoff) {
        if (auto why = refusal(FrameSetting::Cutoff, static_cast<std::int64_t>(*o.cutoff))) return why;
    }
    if (o.coder) {
        if (auto why = refusal(FrameSetting::Coder, static_cast<std::int64_t>(*o.coder))) return why;
    }
    // 0 is the default length; past int64 a length is beyond any bound.
    if (o.segment_length != 0) {
        // Without the clamp a huge length would turn negative in the cast: 2^64 - 1 would be
        // reported as -1 rather than as 9223372036854775807.
        const auto length = static_cast<std::int64_t>(std::min<std::uint64_t>(o.segment_length, INT64_MAX));
        if (auto why = refusal(FrameSetting::SegmentLength, length)) return why;
    }
    if (o.effort) {
        if (auto why = refusal(FrameSetting::Effort, *o.effort)) return why;
        if (o.mode == ErrorMode::None) return "effort needs a bound or lossless";
        // Merely setting one of these is a conflict, whatever its value. A segment length may
        // still be given with effort.
        if (o.method || o.scale || o.cutoff || o.coder) return "method, scale, cutoff and coder are the stream's: they do not apply with effort";
    }
    return std::nullopt;
}

}  // namespace quillaret
