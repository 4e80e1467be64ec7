#pragma once
// A 32-bit float array kept outside the model runtime: signed 64-bit dims and row-major data
// whose length is the product of the dims.
#include <cstdint>
#include <vector>

namespace pellakin::desktop::voice::clone {

struct FloatArray {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

}  // namespace pellakin::desktop::voice::clone
