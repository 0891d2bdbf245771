// parallel: the frame layer's work spread over threads.
//
// Work is spread by segment (and by row for the scans), every piece writing
// only its own slot or its own output elements; results are gathered in
// index order by the callers, so neither a frame's bytes nor the error
// reported depend on the thread count or on scheduling.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillaret {

// More threads than this only cost their creation.
inline constexpr unsigned kMaxThreads = 256;

inline unsigned resolve_threads(unsigned threads) {
    if (threads == 0) threads = std::thread::hardware_concurrency();
    return std::clamp(threads, 1u, kMaxThreads);
}

// Runs body(0) .. body(count - 1) on up to `threads` threads (the caller's
// among them). An exception stops the remaining work and is rethrown here.
template <class Body>
void parallel_for(std::uint64_t count, unsigned threads, Body&& body) {
    const std::uint64_t workers = std::min<std::uint64_t>(threads, count);
    if (workers <= 1) {
        for (std::uint64_t i = 0; i < count; ++i) body(i);
        return;
    }
    std::atomic<std::uint64_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto run = [&] {
        try {
            for (std::uint64_t i; (i = next.fetch_add(1)) < count;) body(i);
        } catch (...) {
            const std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
            next.store(count);
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(workers - 1);
        try {
            for (std::uint64_t w = 1; w < workers; ++w) pool.emplace_back(run);
        } catch (const std::system_error&) {
            // Fewer threads than asked for only makes the call slower.
        }
        run();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quillaret
