// compressor: float32 samples + options -> one complete stream (header + payload).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace quillaret {

Result<std::vector<std::uint8_t>> compress(std::span<const float> samples, CompressionOptions options);

}  // namespace quillaret
