// integer_bench: the integer coder alone on sequences of int64 (raw
// little-endian files, such as a signal's counts or its values quantised to a
// bound's grid): coded bytes per integer and MB of int64 per CPU second, for
// each effort, against the lossless int64 frame of the stream coder (what the
// frames of version 4 spend on the same integers). With a quantum, each
// integer is coded to within quantum / 2 of its own, as under a bound.
//
//   integer_bench FILE.i64... [--efforts 1,5,9] [--quantum Q]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "integer_coder.h"
#include "timing.h"

namespace {

std::vector<std::uint64_t> load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint64_t> k(bytes.size() / 8);
    std::memcpy(k.data(), bytes.data(), k.size() * 8);
    return k;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> efforts = {1, 5, 9};
    std::vector<const char*> files;
    std::uint64_t quantum = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quantum") == 0 && i + 1 < argc) {
            quantum = std::strtoull(argv[++i], nullptr, 10);
            continue;
        }
        if (std::strcmp(argv[i], "--efforts") == 0 && i + 1 < argc) {
            efforts.clear();
            for (char* p = argv[++i]; *p;) {
                efforts.push_back(static_cast<unsigned>(std::strtoul(p, &p, 10)));
                if (*p == ',') ++p;
            }
        } else {
            files.push_back(argv[i]);
        }
    }
    std::vector<double> log_ratio(efforts.size()), in_bytes(efforts.size()), enc_s(efforts.size()), dec_s(efforts.size());
    std::printf("%-44s %10s", "sequence", "stream");
    for (const unsigned e : efforts) std::printf("   effort %u (bits, enc, dec MB/s)", e);
    std::printf("\n");
    for (const char* path : files) {
        const auto k = load(path);
        if (k.empty()) continue;
        quillaret::ArrayLayout layout;
        layout.type = quillaret::ElementType::Int64;
        layout.shape = {k.size()};
        quillaret::FrameOptions o;
        o.mode = quillaret::ErrorMode::Lossless;
        o.threads = 1;
        const auto stream = quillaret::encode_frame(
            std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size() * 8), layout, o);
        const double stream_bits = stream ? 8.0 * static_cast<double>(stream->size()) / static_cast<double>(k.size()) : 0;
        const char* name = std::strrchr(path, '/');
        std::printf("%-44s %10.3f", name ? name + 1 : path, stream_bits);
        for (std::size_t e = 0; e < efforts.size(); ++e) {
            std::vector<std::uint8_t> coded;
            std::vector<std::uint64_t> near;
            const double enc = bench::best_seconds(3, [&] {
                coded.clear();
                near = k;
                quillaret::encode_integers_near(near, quantum, efforts[e], coded);
            });
            std::vector<std::uint64_t> back(k.size());
            const double dec = bench::best_seconds(3, [&] { (void)quillaret::decode_integers(coded, back); });
            bool within = true;
            for (std::size_t i = 0; i < k.size(); ++i) {
                const auto d = static_cast<std::int64_t>(near[i] - k[i]);
                within = within && static_cast<std::uint64_t>(d < 0 ? -d : d) <= quantum / 2;
            }
            if (back != near || !within) {
                std::printf("  MISMATCH\n");
                return 1;
            }
            const double bits = 8.0 * static_cast<double>(coded.size()) / static_cast<double>(k.size());
            const double mb = static_cast<double>(k.size()) * 8 / 1e6;
            std::printf("   %8.3f %7.0f %7.0f          ", bits, mb / enc, mb / dec);
            log_ratio[e] += std::log(bits / stream_bits);
            in_bytes[e] += mb;
            enc_s[e] += enc;
            dec_s[e] += dec;
        }
        std::printf("\n");
    }
    for (std::size_t e = 0; e < efforts.size(); ++e) {
        std::printf("effort %u: size over the stream coder's %.3fx (geometric mean), encode %.0f, decode %.0f MB/s\n",
                    efforts[e], std::exp(log_ratio[e] / static_cast<double>(files.size())), in_bytes[e] / enc_s[e],
                    in_bytes[e] / dec_s[e]);
    }
    return 0;
}
