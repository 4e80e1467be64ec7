#pragma once
// NumPy `.npy` files of little-endian 32-bit floats in C order, and raw float data.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::voice::clone {

struct NpyFloats {
  std::vector<uint64_t> shape;
  std::vector<float> data;
};

// The whole file's bytes; every refusal is "voice file is not a float array".
Result<NpyFloats> read_npy_f32(std::string_view bytes);

// Consecutive little-endian floats; a trailing remainder of 1 to 3 bytes is ignored.
std::vector<float> decode_f32_le(std::string_view bytes);

}  // namespace pellakin::desktop::voice::clone
