// error: the codec's one error type.
//
// QuillaretError is the single failure type of every codec operation. It is a
// value (returned inside a Result), never thrown, and its message() is the only
// text of a failure that a Python caller ever sees, so the texts here are part
// of the external behaviour and must not be reworded.
//
// This file deliberately knows nothing of the options, the stream layout or
// of Python.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>
#include <variant>

namespace quillaret {

class QuillaretError {
public:
    // Declared in this order; the order is part of the vocabulary.
    enum class Kind : std::uint8_t {
        InvalidMethod,
        InvalidMagic,
        InvalidSampleFormat,
        InvalidVersion,
        Wavelet,
        Io,
        OutOfMemory,
        InvalidHeader,
        UnsupportedConfiguration,
        DecompressFailed,
        InvalidScale,
        UnknownCoder,
    };
    using Tag4 = std::array<std::uint8_t, 4>;
    using Tag2 = std::array<std::uint8_t, 2>;
    using Payload = std::variant<std::monostate, Tag4, Tag2, std::string, std::uint64_t, std::uint8_t>;

    static QuillaretError invalid_method(Tag4 tag) { return {Kind::InvalidMethod, tag}; }
    static QuillaretError invalid_magic(Tag4 tag) { return {Kind::InvalidMagic, tag}; }
    static QuillaretError invalid_sample_format(Tag2 tag) { return {Kind::InvalidSampleFormat, tag}; }
    static QuillaretError invalid_version(Tag2 tag) { return {Kind::InvalidVersion, tag}; }
    static QuillaretError wavelet(std::string text) { return {Kind::Wavelet, std::move(text)}; }
    static QuillaretError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static QuillaretError out_of_memory(std::uint64_t count) { return {Kind::OutOfMemory, count}; }
    static QuillaretError invalid_header() { return {Kind::InvalidHeader, std::monostate{}}; }
    static QuillaretError unsupported_configuration(std::string text) {
        return {Kind::UnsupportedConfiguration, std::move(text)};
    }
    static QuillaretError decompress_failed(std::string reason) {
        return {Kind::DecompressFailed, std::move(reason)};
    }
    static QuillaretError invalid_scale(std::uint8_t scale) { return {Kind::InvalidScale, scale}; }
    static QuillaretError unknown_coder(std::uint8_t coder) { return {Kind::UnknownCoder, coder}; }

    Kind kind() const { return kind_; }
    const Payload& payload() const { return payload_; }
    std::string message() const;

    friend bool operator==(const QuillaretError&, const QuillaretError&) = default;

private:
    QuillaretError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

template <class T>
using Result = std::expected<T, QuillaretError>;

// The failed outcome of any Result.
inline std::unexpected<QuillaretError> fail(QuillaretError error) { return std::unexpected(std::move(error)); }

// Numbers inside error texts are plain decimal: no sign, grouping or padding.
std::string decimal(std::uint64_t value);

// Fills the "{}" placeholders of a fixed text, left to right.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace quillaret
