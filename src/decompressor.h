// decompressor: one stream -> exactly the header's number of float32 samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace quillaret {

Result<std::vector<float>> decompress(std::span<const std::uint8_t> stream);

}  // namespace quillaret
