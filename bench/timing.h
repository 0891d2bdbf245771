// timing: what the C++ benchmarks share: CPU-time clocks over repeated runs,
// and zlib's raw DEFLATE at level 6 as the reference coder.
//
// CPU time of this process rather than wall time: the machines these run on
// are shared, and a busy neighbour should stretch neither side of a
// comparison. Header-only: each benchmark is one source file.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

namespace bench {

inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The fastest of `repeats` runs of f.
template <class F>
double best_seconds(int repeats, F&& f) {
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        const double t0 = cpu_seconds();
        f();
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

// The median of `repeats` runs of f after one warm-up run.
template <class F>
double median_seconds(int repeats, F&& f) {
    f();
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const double t0 = cpu_seconds();
        f();
        times.push_back(cpu_seconds() - t0);
    }
    std::sort(times.begin(), times.end());
    const std::size_t m = times.size() / 2;
    return times.size() % 2 ? times[m] : 0.5 * (times[m - 1] + times[m]);
}

// zlib raw DEFLATE (no wrapper) at level 6, in one call.
inline std::vector<std::uint8_t> deflate_raw(std::span<const std::uint8_t> in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&z, in.size()));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace bench
