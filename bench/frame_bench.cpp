// frame_bench: the frame encoder's and decoder's CPU time against one default
// stream compress of the same float32 samples, and (with --hashes) a digest
// of the frames and decoded arrays of a table of signals and bounds, so a
// change meant to make the frame coder faster can be checked to leave every
// byte as it was: run it before and after and compare the output.
//
//   frame_bench [path/to/ecg_like.npy] [--hashes] [--only ecg|walk|speech] [--effort 1..9]
//
// The timed signals are those of bench/frame_bench.py's speed rows: an
// ECG-like trace, a random walk, and the alsa-utils speech (when installed).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "compressor.h"
#include "frame/frame.h"
#include "timing.h"

namespace {

// --effort: frames on the grid coder at this effort, lossless in place of
// the row without an error option (which the grid coder does not take).
std::optional<unsigned> effort;

using quillaret::ElementType;
using quillaret::ErrorMode;

// A little-endian float32 .npy of one axis; empty if it is anything else.
std::vector<float> load_npy(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 10 || std::memcmp(bytes.data(), "\x93NUMPY", 6) != 0) return {};
    const std::size_t header = 10 + static_cast<unsigned char>(bytes[8]) + 256u * static_cast<unsigned char>(bytes[9]);
    if (std::string(bytes.data(), header).find("'<f4'") == std::string::npos) return {};
    std::vector<float> out((bytes.size() - header) / 4);
    std::memcpy(out.data(), bytes.data() + header, out.size() * 4);
    return out;
}

// The first channel of a 16-bit PCM WAV file as float32; empty if it is
// anything else.
std::vector<float> load_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto u32 = [&](std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24; };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return {};
    unsigned channels = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::size_t size = std::min<std::size_t>(u32(at + 4), b.size() - at - 8);
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
            channels = b[at + 10] | b[at + 11] << 8;
            bits = b[at + 22] | b[at + 23] << 8;
        } else if (std::memcmp(b.data() + at, "data", 4) == 0 && channels != 0 && bits == 16) {
            std::vector<float> out;
            for (std::size_t i = at + 8; i + 2 * channels <= at + 8 + size; i += 2 * channels) {
                out.push_back(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
            }
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// The alsa-utils spoken channel names joined, as the Python benchmark reads
// them (Noise.wav left out); empty where they are not installed.
std::vector<float> speech() {
    const std::filesystem::path dir = "/usr/share/sounds/alsa";
    std::vector<std::filesystem::path> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".wav" && entry.path().filename() != "Noise.wav") names.push_back(entry.path());
    }
    std::sort(names.begin(), names.end());
    std::vector<float> out;
    for (const auto& name : names) {
        const auto part = load_wav(name);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<float> tiled(const std::vector<float>& base, std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = base[i % base.size()];
    return out;
}

std::vector<float> random_walk(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    std::vector<float> out(n);
    double v = 0;
    for (auto& x : out) x = static_cast<float>(v += step(rng));
    return out;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<float> out(n);
    for (auto& x : out) x = static_cast<float>(d(rng));
    return out;
}

template <class T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& v) {
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

std::uint64_t fnv(std::span<const std::uint8_t> b) {
    std::uint64_t h = 1469598103934665603ull;
    for (const std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

struct Signal {
    std::string name;
    std::vector<std::uint8_t> data;
    quillaret::ArrayLayout layout;
};

template <class T>
Signal signal(std::string name, const std::vector<T>& v, ElementType type, std::vector<std::uint64_t> shape = {}) {
    Signal s{std::move(name), {}, {}};
    const auto b = bytes_of(v);
    s.data.assign(b.begin(), b.end());
    s.layout.type = type;
    s.layout.shape = shape.empty() ? std::vector<std::uint64_t>{v.size()} : shape;
    return s;
}

int hashes(const std::vector<float>& ecg) {
    constexpr std::size_t n = 150'000;  // two whole segments and a partial one
    std::vector<Signal> signals;
    signals.push_back(signal("ecg", tiled(ecg, n), ElementType::Float32));
    signals.push_back(signal("walk", random_walk(n, 1), ElementType::Float32));
    signals.push_back(signal("noise", noise(n, 2), ElementType::Float32));
    {
        std::vector<std::int16_t> audio(n);
        const auto w = random_walk(n, 3);
        for (std::size_t i = 0; i < n; ++i) {
            audio[i] = static_cast<std::int16_t>(std::lround(12000 * std::sin(i * 0.031) + 40 * std::fmod(w[i], 50.0)));
        }
        signals.push_back(signal("int16", audio, ElementType::Int16));
    }
    {
        auto v = random_walk(n, 4);
        for (std::size_t i = 0; i < n; i += 997) v[i] = std::nanf("");
        for (std::size_t i = 5; i < n; i += 4999) v[i] = INFINITY;
        for (std::size_t i = 0; i < 3000; ++i) v[n - 1 - i] = 0.0f;  // padding
        signals.push_back(signal("nanmix", v, ElementType::Float32));
    }
    {
        const auto w = random_walk(n, 5);
        std::vector<double> d(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = 1e-6 * w[i] + 1e-9 * std::sin(i * 0.1);
        signals.push_back(signal("f64", d, ElementType::Float64));
    }
    {
        const auto w = random_walk(3 * 40'000, 6);
        signals.push_back(signal("rows3", w, ElementType::Float32, {3, 40'000}));
    }
    struct Mode {
        const char* name;
        ErrorMode mode;
        double bound;
    };
    const Mode modes[] = {{"none", ErrorMode::None, 0},          {"lossless", ErrorMode::Lossless, 0},
                          {"rel1e-1", ErrorMode::MaxRelativeError, 1e-1}, {"rel1e-2", ErrorMode::MaxRelativeError, 1e-2},
                          {"rel1e-3", ErrorMode::MaxRelativeError, 1e-3}, {"rel1e-4", ErrorMode::MaxRelativeError, 1e-4},
                          {"rel1e-5", ErrorMode::MaxRelativeError, 1e-5}, {"rel1e-6", ErrorMode::MaxRelativeError, 1e-6}};
    for (const Signal& s : signals) {
        for (const Mode& m : modes) {
            quillaret::FrameOptions o;
            o.mode = m.mode;
            o.bound = m.bound;
            o.threads = 1;
            if (effort && m.mode == ErrorMode::None) continue;
            o.effort = effort;
            const auto frame = quillaret::encode_frame(s.data, s.layout, o);
            if (!frame) {
                std::printf("%-7s %-9s refused\n", s.name.c_str(), m.name);
                continue;
            }
            std::vector<std::uint8_t> out(s.data.size());
            const auto ok = quillaret::decode_frame(*frame, out, 1);
            std::printf("%-7s %-9s %9zu %016llx %016llx\n", s.name.c_str(), m.name, frame->size(),
                        static_cast<unsigned long long>(fnv(*frame)),
                        ok ? static_cast<unsigned long long>(fnv(out)) : 0ull);
        }
    }
    return 0;
}

// The "x compress" of every timed row, for their geometric mean.
std::vector<double> all_x;

// One line per error option, as the Python benchmark's speed rows: no option,
// then max_error at 1e-3 and 1e-5 of the range; "x" is the encode's CPU time
// over one default compress of the same samples. Each time is the fastest of
// five runs: on a shared machine the others are the neighbours' doing.
void timing(const char* name, const std::vector<float>& v) {
    const double mb = static_cast<double>(v.size() * 4) / 1e6;
    const double stream = bench::best_seconds(5, [&] { (void)quillaret::compress(v, {}); });
    quillaret::ArrayLayout layout;
    layout.type = ElementType::Float32;
    layout.shape = {v.size()};
    float lo = v[0], hi = v[0];
    for (const float x : v) lo = std::min(lo, x), hi = std::max(hi, x);
    for (const double relative : {0.0, 1e-3, 1e-5}) {
        quillaret::FrameOptions o;
        o.mode = relative != 0 ? ErrorMode::MaxError : effort ? ErrorMode::Lossless : ErrorMode::None;
        o.effort = effort;
        o.bound = relative * (static_cast<double>(hi) - static_cast<double>(lo));
        o.threads = 1;
        std::vector<std::uint8_t> frame;
        const double enc = bench::best_seconds(5, [&] { frame = *quillaret::encode_frame(bytes_of(v), layout, o); });
        std::vector<float> out(v.size());
        const std::span<std::uint8_t> out_bytes(reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 4);
        const double dec = bench::best_seconds(5, [&] { (void)quillaret::decode_frame(frame, out_bytes, 1); });
        all_x.push_back(enc / stream);
        std::printf("%-6s %-4s compress %6.1f MB/s | frame encode %6.1f MB/s (%.2fx) decode %6.1f MB/s (%.2fx) | %zu bytes\n",
                    name, relative == 0 ? (effort ? "exact" : "none") : relative == 1e-3 ? "1e-3" : "1e-5", mb / stream, mb / enc,
                    enc / stream, mb / dec, dec / stream, frame.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = "examples/ecg_like.npy";
    bool want_hashes = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hashes") == 0) {
            want_hashes = true;
        } else if (std::strcmp(argv[i], "--effort") == 0 && i + 1 < argc) {
            effort = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            path = argv[i];
        }
    }
    const std::vector<float> ecg = load_npy(path);
    if (ecg.empty()) {
        std::fprintf(stderr, "cannot read %s as float32 .npy\n", path);
        return 1;
    }
    if (want_hashes) return hashes(ecg);
    constexpr std::size_t n = std::size_t{1} << 20;
    if (only.empty() || only == "ecg") timing("ecg", tiled(ecg, n));
    if (only.empty() || only == "walk") timing("walk", random_walk(n, 7));
    if (only.empty() || only == "speech") {
        if (const auto s = speech(); !s.empty()) timing("speech", s);
    }
    double log_sum = 0;
    for (const double x : all_x) log_sum += std::log(x);
    std::printf("encode over compress, geometric mean: %.2fx\n", std::exp(log_sum / static_cast<double>(all_x.size())));
    return 0;
}
