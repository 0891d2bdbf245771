// A frame's decoder holds what a segment's bytes decode to plus a fixed
// amount, never memory in proportion to the elements a segment claims: a
// frame of a hundred bytes may rightly claim millions of elements (one value
// repeated, or values a predictor follows exactly), and a hostile one may
// claim them falsely. Every allocation of this process is counted, and the
// most held at once while decoding into a buffer the caller already has
// must stay far below one element's worth of 8 bytes per claimed element.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "frame/frame.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> most_held{0};

void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    if (counting) {
        const std::int64_t now = held += static_cast<std::int64_t>(malloc_usable_size(p));
        for (std::int64_t most = most_held; now > most && !most_held.compare_exchange_weak(most, now);) {
        }
    }
    return p;
}

void release(void* p) {
    if (p != nullptr && counting) held -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

// Every form that pairs with free() is replaced, so that no block crosses
// between this allocator and the library's (or a sanitizer's) own.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quillaret {
namespace {

// The most memory held at once while `frame` decodes, beyond what was held
// before (the output among it).
std::int64_t decode_peak(const std::vector<std::uint8_t>& frame, std::vector<std::int8_t>& out, unsigned threads) {
    held = 0;
    most_held = 0;
    counting = true;
    const auto ok = decode_frame(frame, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, threads);
    counting = false;
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return most_held;
}

TEST(FrameMemory, SegmentsClaimingManyElementsDecodeInFixedMemory) {
    constexpr std::uint64_t n = std::uint64_t{1} << 24;
    // One value with its last element apart (a constant segment and a
    // trailing run); zeros with sparse spikes (a coded segment whose
    // residuals are nearly all 0, decoded without a stream).
    std::vector<std::int8_t> constant(n, 5);
    constant.back() = 7;
    std::vector<std::int8_t> spikes(n, 0);
    for (std::uint64_t i = 0; i < n; i += 65537) spikes[i] = static_cast<std::int8_t>(i % 3 == 0 ? 1 : -1);
    for (const auto* x : {&constant, &spikes}) {
        ArrayLayout layout;
        layout.type = ElementType::Int8;
        layout.shape = {n};
        FrameOptions o;
        o.mode = ErrorMode::Lossless;
        o.segment_length = n;
        const auto frame = encode_frame({reinterpret_cast<const std::uint8_t*>(x->data()), n}, layout, o);
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        ASSERT_LT(frame->size(), 4096u);
        std::vector<std::int8_t> out(n);
        for (const unsigned threads : {1u, 2u}) {
            EXPECT_LT(decode_peak(*frame, out, threads), std::int64_t{1} << 20) << threads;
            EXPECT_EQ(out, *x);
        }
    }
}

}  // namespace
}  // namespace quillaret
