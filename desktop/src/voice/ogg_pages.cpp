#include "desktop/src/voice/ogg_pages.hpp"

#include <array>

namespace pellakin::desktop::voice {
namespace {

constexpr std::array<uint32_t, 256> ogg_crc_table = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}();

}  // namespace

void append_le(std::vector<unsigned char>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

uint32_t ogg_crc32(std::span<const unsigned char> bytes) {
  uint32_t crc = 0;
  for (unsigned char b : bytes) crc = (crc << 8) ^ ogg_crc_table[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

Status OggPageWriter::add_packet(std::span<const unsigned char> packet, int64_t granule) {
  std::size_t offset = 0;
  const std::size_t lacing_count = packet.size() / 255 + 1;
  for (std::size_t n = 0; n < lacing_count; ++n) {
    if (segments_.size() == 255) {
      // Full table: mid-packet the next page starts with the packet's continuation.
      if (auto sent = flush_page(false); !sent) return sent;
      continued_ = n > 0;
    }
    const std::size_t len = std::min<std::size_t>(255, packet.size() - offset);
    segments_.push_back(static_cast<unsigned char>(len));
    data_.insert(data_.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset),
                 packet.begin() + static_cast<std::ptrdiff_t>(offset + len));
    offset += len;
  }
  granule_ = granule;
  return {};
}

Status OggPageWriter::close_page(bool last) {
  if (segments_.empty()) return {};
  auto sent = flush_page(last);
  continued_ = false;
  return sent;
}

Status OggPageWriter::flush_page(bool last) {
  // The page's whole size up front (27 header bytes, the segment table, the data): the page is
  // built without growing.
  page_.clear();
  page_.reserve(27 + segments_.size() + data_.size());
  page_.insert(page_.end(), {'O', 'g', 'g', 'S', 0});
  unsigned char flags = 0;
  if (continued_) flags |= 0x01;
  if (sequence_ == 0) flags |= 0x02;
  if (last) flags |= 0x04;
  page_.push_back(flags);
  append_le(page_, static_cast<uint64_t>(granule_), 8);
  append_le(page_, serial_, 4);
  append_le(page_, sequence_, 4);
  append_le(page_, 0, 4);
  page_.push_back(static_cast<unsigned char>(segments_.size()));
  page_.insert(page_.end(), segments_.begin(), segments_.end());
  page_.insert(page_.end(), data_.begin(), data_.end());
  const uint32_t crc = ogg_crc32(page_);
  for (int i = 0; i < 4; ++i) page_[22 + i] = static_cast<unsigned char>(crc >> (8 * i));
  ++sequence_;
  segments_.clear();
  data_.clear();
  granule_ = -1;
  return sink_(page_);
}

}  // namespace pellakin::desktop::voice
