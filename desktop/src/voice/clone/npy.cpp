#include "desktop/src/voice/clone/npy.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

constexpr std::string_view kNpyMagic = "\x93NUMPY";
constexpr const char* kNotFloatArray = "voice file is not a float array";

uint32_t npy_le_word(std::string_view bytes, std::size_t at, std::size_t width) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// A decimal with an optional leading "+", below 2^64.
std::optional<uint64_t> npy_dimension(std::string_view item) {
  if (!item.empty() && item.front() == '+') item.remove_prefix(1);
  if (item.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : item) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::vector<float> decode_f32_le(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint32_t word = npy_le_word(bytes, i * 4, 4);
    out[i] = std::bit_cast<float>(word);
  }
  return out;
}

Result<NpyFloats> read_npy_f32(std::string_view bytes) {
  if (bytes.size() < 10 || !bytes.starts_with(kNpyMagic)) return fail(kNotFloatArray);
  auto major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_at = 0;
  std::size_t header_len = 0;
  if (major == 1) {
    header_len = npy_le_word(bytes, 8, 2);
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return fail(kNotFloatArray);
    header_len = npy_le_word(bytes, 8, 4);
    header_at = 12;
  } else {
    return fail(kNotFloatArray);
  }
  if (header_len > bytes.size() - header_at) return fail(kNotFloatArray);
  std::string_view raw_header = bytes.substr(header_at, header_len);
  if (!text::is_valid_utf8(raw_header)) return fail(kNotFloatArray);
  std::string header;
  for (std::size_t pos = 0; pos < raw_header.size();) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(raw_header, pos);
    if (!text::is_unicode_space(c)) header.append(raw_header.substr(start, pos - start));
  }
  if (header.find("'descr':'<f4'") == std::string::npos || header.find("'fortran_order':False") == std::string::npos)
    return fail(kNotFloatArray);
  constexpr std::string_view kShapeKey = "'shape':(";
  auto shape_at = header.find(kShapeKey);
  if (shape_at == std::string::npos) return fail(kNotFloatArray);
  shape_at += kShapeKey.size();
  auto shape_end = header.find(')', shape_at);
  if (shape_end == std::string::npos) return fail(kNotFloatArray);
  std::string_view dims_text = std::string_view(header).substr(shape_at, shape_end - shape_at);

  NpyFloats out;
  uint64_t count = 1;
  while (true) {
    auto comma = dims_text.find(',');
    std::string_view item = dims_text.substr(0, comma);
    if (!item.empty()) {
      auto dim = npy_dimension(item);
      if (!dim) return fail(kNotFloatArray);
      if (*dim != 0 && count > std::numeric_limits<uint64_t>::max() / *dim) return fail(kNotFloatArray);
      count *= *dim;
      out.shape.push_back(*dim);
    }
    if (comma == std::string_view::npos) break;
    dims_text.remove_prefix(comma + 1);
  }
  if (count > std::numeric_limits<uint64_t>::max() / 4) return fail(kNotFloatArray);
  std::string_view data = bytes.substr(header_at + header_len);
  if (data.size() != count * 4) return fail(kNotFloatArray);
  out.data = decode_f32_le(data);
  return out;
}

}  // namespace pellakin::desktop::voice::clone
