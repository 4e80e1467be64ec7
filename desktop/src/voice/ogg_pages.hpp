#pragma once
// Packets laid out as pages of one logical Ogg stream: lacing, continuation, granule positions
// and the page checksum. Where the pages go is the caller's sink.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::voice {

// `width` bytes of `value`, least significant first, as Ogg and Opus headers store integers.
void append_le(std::vector<unsigned char>& out, uint64_t value, int width);

// CRC-32 of Ogg pages: polynomial 0x04C11DB7, initial 0, unreflected, no final inversion.
uint32_t ogg_crc32(std::span<const unsigned char> bytes);

class OggPageWriter {
 public:
  using Sink = std::function<Status(std::span<const unsigned char>)>;
  OggPageWriter(uint32_t serial, Sink sink) : serial_(serial), sink_(std::move(sink)) {}

  // Appends a whole packet; a page whose segment table is full goes out first, and the rest of
  // the packet continues on the next page.
  Status add_packet(std::span<const unsigned char> packet, int64_t granule);
  // Sends the open page (nothing when it is empty); `last` marks the end of the stream.
  Status close_page(bool last = false);

 private:
  Status flush_page(bool last);

  uint32_t serial_;
  Sink sink_;
  uint32_t sequence_ = 0;
  std::vector<unsigned char> segments_;
  std::vector<unsigned char> data_;
  int64_t granule_ = -1;
  bool continued_ = false;
  std::vector<unsigned char> page_;
};

}  // namespace pellakin::desktop::voice
