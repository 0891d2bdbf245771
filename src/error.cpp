// error: message texts of QuillaretError.
#include "error.h"

#include <span>
#include <string_view>

namespace quillaret {
namespace {

// A header tag is shown as text only when its bytes are valid UTF-8 (control
// characters and NUL included); anything else becomes one '?' per byte so a
// damaged stream never puts invalid text into a Python string.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra;
        std::uint32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // Leads C0 and C1 are left to the rejection below because they could only start
            // overlong forms, so the two-byte case needs no minimum check later.
            extra = 1, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, code = lead & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the last continuation byte: in a 4-byte tag, a lead E2 at
        // index 2 needs index 4 and is refused before the loop could read past the end.
        if (i + extra >= bytes.size()) return false;  // sequence cut short
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t cont = bytes[i + k];
            if ((cont & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (cont & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string tag_text(std::span<const std::uint8_t> bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes.begin(), bytes.end());
    return std::string(bytes.size(), '?');
}

// Visitor for Payload: std::visit needs every alternative accepted here, all with the same return
// type.
struct PayloadText {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const QuillaretError::Tag4& t) const { return tag_text(t); }
    std::string operator()(const QuillaretError::Tag2& t) const { return tag_text(t); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::uint64_t v) const { return decimal(v); }
    // Widened to 64 bits by the call, so 65 reads "65" and not "A".
    std::string operator()(std::uint8_t v) const { return decimal(v); }
};

std::string_view pattern_of(QuillaretError::Kind kind) {
    using K = QuillaretError::Kind;
    switch (kind) {
        case K::InvalidMethod: return "Invalid compression method '{}'";
        case K::InvalidMagic: return "Magic should be 'QLRT' but it was '{}'";
        case K::InvalidSampleFormat: return "Invalid compression method '{}'";
        case K::InvalidVersion: return "Invalid header version '{}'";
        case K::Wavelet: return "{}";
        case K::Io: return "{}";
        case K::OutOfMemory: return "Out of memory, can't allocate additional {}";
        // Without a placeholder, the empty text of the monostate payload is simply not used.
        case K::InvalidHeader: return "Header is invalid";
        case K::UnsupportedConfiguration: return "Unsupported compression configuration '{}'";
        case K::DecompressFailed: return "Can't decompress data, reason: {}";
        case K::InvalidScale: return "Only scaled 6..12 is supported, but it was {}";
        case K::UnknownCoder: return "Unknown entropy coder {}";
    }
    return "{}";
}

}  // namespace

std::string decimal(std::uint64_t value) { return std::to_string(value); }

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto next = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Surplus values are ignored, and a "{}" left without a value is copied as it stands.
        // Inserted text is not scanned again, so braces inside a reason survive.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string QuillaretError::message() const {
    // The temporary string outlives the call, so the view of it in the list stays valid. A scale
    // of 13 becomes "13" and ends the InvalidScale text.
    return format_text(pattern_of(kind_), {std::visit(PayloadText{}, payload_)});
}

}  // namespace quillaret
