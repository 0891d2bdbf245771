// cascade: the frame's adaptive residual predictor (segment predictor 9).
//
// It predicts the next value of an integer sequence s from the values
// before it alone, learning from each value once it is known, so a decoder
// that sees the same values holds the same state as the encoder and needs
// nothing stored. The segment feeds it an integer image of its rebuilt
// values (correction.h: Image).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace quillaret {

// The prediction: the last s plus its first difference's prediction by two
// normalised LMS filters in cascade, the first predicting the difference
// from the last kTaps differences, the second predicting what the first
// misses from the last kTaps misses. All in int64 integer arithmetic, so
// every machine computes the same, and nothing overflows for any input,
// hostile included: s is clamped to +-2^32 (kMaxValue), filter inputs to
// +-2^24 (kLimit) and weights to +-2^24 in units of 2^-14, so a dot product
// is below 16 * 2^48 = 2^52; the miss a weight update scales by is clamped
// to +-2^24, and as each input's square is at most the window's energy E,
// |g * input| <= 2^48 * |input| / (E + kTaps) < 2^48 in the update.
class Cascade {
public:
    static constexpr unsigned kTaps = 16;
    static constexpr std::int64_t kLimit = std::int64_t{1} << 24;
    static constexpr std::int64_t kMaxValue = std::int64_t{1} << 32;

    // The prediction of the next s; within +-(2^32 + 2^40).
    std::int64_t predict() {
        first_.prediction = first_.predict();
        second_.prediction = second_.predict();
        return previous_ + first_.prediction + second_.prediction;
    }

    // Learns the s that predict() predicted.
    void update(std::int64_t s) {
        s = std::clamp(s, -kMaxValue, kMaxValue);
        const std::int64_t difference = s - previous_;
        const std::int64_t first_miss = difference - first_.prediction;
        first_.learn(difference, first_miss);
        second_.learn(first_miss, first_miss - second_.prediction);
        previous_ = s;
    }

private:
    static_assert(kTaps * (kLimit * kLimit) <= (std::int64_t{1} << 52));
    struct Filter {
        static constexpr int kShift = 14;      // fractional bits of a weight
        static constexpr int kStepShift = 3;   // the step size: 2^-3
        std::array<std::int64_t, kTaps> weights{};
        // The last kTaps inputs, latest first from latest, in a ring held
        // twice over so they always lie in a row.
        std::array<std::int64_t, 2 * kTaps> inputs{};
        std::size_t latest = 0;
        std::int64_t energy = 0;  // sum of the squares of the kTaps inputs
        std::int64_t sum = 0;     // sum of weights times inputs, for the next prediction
        std::int64_t prediction = 0;

        std::int64_t predict() const { return (sum + (std::int64_t{1} << (kShift - 1))) >> kShift; }

        // weights += 2^-3 * miss * inputs / 2^b, 2^b the power of two just
        // above energy + kTaps (normalising by a shift rather than a division
        // halves the filter's cost and codes as well), then the input joins
        // the window. >> rounds down. The next prediction's sum is taken in
        // the same pass: weight k meets input k - 1, which the window's shift
        // makes its k-th, and weight 0 the new input.
        void learn(std::int64_t input, std::int64_t miss) {
            const auto normaliser = std::bit_width(static_cast<std::uint64_t>(energy + kTaps));
            const std::int64_t g = (std::clamp(miss, -kLimit, kLimit) * (std::int64_t{1} << 24)) >> normaliser;
            const std::int64_t* in = inputs.data() + latest;
            const std::int64_t x = std::clamp(input, -kLimit, kLimit);
            constexpr int kUpdateShift = 24 - kShift + kStepShift;
            weights[0] = std::clamp(weights[0] + ((g * in[0]) >> kUpdateShift), -kLimit, kLimit);
            std::int64_t next = weights[0] * x;
            for (unsigned k = 1; k < kTaps; ++k) {
                weights[k] = std::clamp(weights[k] + ((g * in[k]) >> kUpdateShift), -kLimit, kLimit);
                next += weights[k] * in[k - 1];
            }
            sum = next;
            const std::int64_t oldest = in[kTaps - 1];
            energy += x * x - oldest * oldest;
            latest = latest == 0 ? kTaps - 1 : latest - 1;
            inputs[latest] = inputs[latest + kTaps] = x;
        }
    };
    Filter first_, second_;
    std::int64_t previous_ = 0;
};

}  // namespace quillaret
