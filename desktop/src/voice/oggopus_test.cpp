#include <ogg/ogg.h>
#include <opus.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/voice/ogg_pages.hpp"
#include "desktop/src/voice/oggopus.hpp"

namespace pellakin::desktop::voice {
namespace {

using pellakin::testing::TempDir;

// The encoder's error, or "" when it wrote the file.
std::string encode_error(const Status& encoded) { return encoded ? std::string() : encoded.error(); }

// A 440 Hz tone at half scale as 16-bit little-endian samples.
std::string tone_pcm(uint64_t samples, uint32_t rate) {
  std::string bytes;
  bytes.reserve(samples * 2);
  for (uint64_t i = 0; i < samples; ++i) {
    auto v = static_cast<int16_t>(16384 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate));
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return bytes;
}

// What libogg reads back: a page with a bad checksum never comes out of ogg_sync_pageout.
struct OggPageFacts {
  bool bos = false, eos = false, continued = false;
  int64_t granule = 0;
  uint32_t serial = 0;
  long sequence = 0;
  int packets_ended = 0;
  int segments = 0;
};
struct OggRead {
  std::vector<OggPageFacts> pages;
  std::vector<std::string> packets;
  long skipped_bytes = 0;
};

OggRead read_ogg(const std::string& bytes) {
  OggRead read;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  ogg_stream_state stream;
  bool stream_open = false;
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_page page;
  for (;;) {
    const int got = ogg_sync_pageout(&sync, &page);
    if (got == 0) break;
    if (got < 0) {
      ++read.skipped_bytes;
      continue;
    }
    OggPageFacts facts;
    facts.bos = ogg_page_bos(&page);
    facts.eos = ogg_page_eos(&page);
    facts.continued = ogg_page_continued(&page);
    facts.granule = ogg_page_granulepos(&page);
    facts.serial = static_cast<uint32_t>(ogg_page_serialno(&page));
    facts.sequence = ogg_page_pageno(&page);
    facts.packets_ended = ogg_page_packets(&page);
    facts.segments = page.header[26];
    read.pages.push_back(facts);
    if (!stream_open) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      stream_open = true;
    }
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) == 1)
      read.packets.emplace_back(reinterpret_cast<const char*>(packet.packet), static_cast<std::size_t>(packet.bytes));
  }
  if (stream_open) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return read;
}

uint16_t libopus_lookahead() {
  int err = 0;
  OpusEncoder* st = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  opus_int32 lookahead = -1;
  opus_encoder_ctl(st, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(st);
  return static_cast<uint16_t>(lookahead);
}

process::Output run_tool(const std::string& program, std::vector<std::string> args) {
  process::Command command(program);
  command.args(std::move(args));
  auto ran = process::run(std::move(command));
  EXPECT_TRUE(ran) << (ran ? "" : ran.error());
  return ran ? *ran : process::Output{};
}

TEST(OggOpusEncoding, OneSecondAt16kHzDecodesToOneSecondWithTheEncodersPreSkip) {
  TempDir dir;
  auto pcm = dir.write("audio.pcm", tone_pcm(16000, 16000));
  auto ogg = dir / "audio.ogg";
  ASSERT_EQ(encode_error(encode_ogg_opus(pcm, ogg, 16000)), "");
  const auto pre_skip = libopus_lookahead();
  EXPECT_EQ(pre_skip, 312);  // Debian's libopus; the file must carry whatever the library says

  auto info = run_tool("/usr/bin/opusinfo", {ogg.string()});
  EXPECT_TRUE(info.status.success()) << info.out << info.err;
  EXPECT_NE(info.out.find("Pre-skip: " + std::to_string(pre_skip)), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Original sample rate: 16000 Hz"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Playback length: 0m:01.000s"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;

  auto valid = run_tool("/usr/bin/oggz-validate", {ogg.string()});
  EXPECT_TRUE(valid.status.success()) << valid.out << valid.err;

  // ffmpeg drops the pre-skip and trims the end by the last granule: exactly 48,000 samples.
  auto decoded = run_tool("/usr/bin/ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", ogg.string(),
                                              "-f", "s16le", "-ac", "1", "-ar", "48000", "-"});
  EXPECT_TRUE(decoded.status.success()) << decoded.err;
  EXPECT_EQ(decoded.out.size(), 48000u * 2);

  auto read = read_ogg(pellakin::testing::read_file(ogg));
  EXPECT_EQ(read.skipped_bytes, 0);
  ASSERT_GE(read.packets.size(), 2u);
  const std::string& head = read.packets[0];
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(head.substr(0, 8), "OpusHead");
  EXPECT_EQ(static_cast<uint8_t>(head[10]) | static_cast<uint8_t>(head[11]) << 8, pre_skip);
  EXPECT_EQ(read.packets[1], std::string("OpusTags\x10\0\0\0Corvessa Desktop\0\0\0\0", 32));
  struct stat st {};
  ASSERT_EQ(::stat(ogg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "audio.ogg.tmp"));
}

TEST(OggOpusEncoding, PagesHoldOneSecondEachAndTheLastGranuleEndsTheAudio) {
  const uint64_t pre_skip = libopus_lookahead();
  struct Case {
    const char* name;
    uint32_t rate;
    uint64_t samples;
    std::vector<int64_t> audio_page_granules;  // the last one carries the end flag
  };
  const std::vector<Case> cases = {
      {"total 48,960 at 48 kHz", 48000, 48960 - pre_skip, {48000, 48960}},
      {"total a multiple of 960", 48000, 48000 - pre_skip, {48000}},
      {"shorter than one packet", 48000, 100, {static_cast<int64_t>(100 + pre_skip)}},
      {"two and a half seconds at 44.1 kHz", 44100, 110250,
       {48000, 96000, static_cast<int64_t>(120000 + pre_skip)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto pcm = dir.write("audio.pcm", tone_pcm(c.samples, c.rate));
    ASSERT_EQ(encode_error(encode_ogg_opus(pcm, dir / "audio.ogg", c.rate)), "");
    auto read = read_ogg(pellakin::testing::read_file(dir / "audio.ogg"));
    EXPECT_EQ(read.skipped_bytes, 0);
    ASSERT_EQ(read.pages.size(), 2 + c.audio_page_granules.size());
    EXPECT_TRUE(read.pages[0].bos);
    EXPECT_EQ(read.pages[0].segments, 1);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(read.pages[p].granule, 0);
      EXPECT_EQ(read.pages[p].packets_ended, 1);
    }
    const auto output_samples = c.samples * 48000 / c.rate;
    const auto packet_count = (output_samples + pre_skip + 959) / 960;
    EXPECT_EQ(read.packets.size(), 2 + packet_count);
    for (std::size_t p = 0; p < c.audio_page_granules.size(); ++p) {
      const auto& page = read.pages[2 + p];
      const bool last = p + 1 == c.audio_page_granules.size();
      EXPECT_EQ(page.granule, c.audio_page_granules[p]) << "page " << 2 + p;
      EXPECT_EQ(page.eos, last);
      EXPECT_FALSE(page.bos);
      EXPECT_FALSE(page.continued);
      EXPECT_EQ(page.sequence, static_cast<long>(2 + p));
      EXPECT_EQ(page.serial, read.pages[0].serial);
      if (!last) { EXPECT_EQ(page.packets_ended, 50); }
    }
  }
}

TEST(OggOpusEncoding, EmptyInputAndFailuresLeaveTheEarlierFileAlone) {
  TempDir dir;
  for (const std::string& bytes : {std::string(), std::string(1, '\x7f')}) {
    auto pcm = dir.write("audio.pcm", bytes);
    EXPECT_EQ(encode_error(encode_ogg_opus(pcm, dir / "audio.ogg", 16000)), "The recording is empty");
    EXPECT_FALSE(std::filesystem::exists(dir / "audio.ogg.tmp"));
  }
  auto pcm = dir.write("audio.pcm", tone_pcm(1600, 16000));
  EXPECT_EQ(encode_error(encode_ogg_opus(pcm, dir / "audio.ogg", 0)), "The recording is empty");
  EXPECT_EQ(encode_error(encode_ogg_opus(pcm, dir / "audio.ogg", UINT32_MAX)),
            "Could not prepare the audio: unsupported sample rate 4294967295 Hz (8000 to 384000 Hz are taken)");
  EXPECT_EQ(encode_error(encode_ogg_opus(dir / "missing.pcm", dir / "audio.ogg", 16000)),
            "Could not prepare the audio: No such file or directory");

  dir.write("audio.ogg", "earlier");
  std::filesystem::create_directories(dir / "audio.ogg.tmp" / "in-the-way");
  EXPECT_EQ(encode_error(encode_ogg_opus(pcm, dir / "audio.ogg", 16000)),
            "Could not prepare the audio: Is a directory");
  EXPECT_EQ(pellakin::testing::read_file(dir / "audio.ogg"), "earlier");
  EXPECT_EQ(pellakin::testing::read_file(pcm), tone_pcm(1600, 16000));
}

TEST(OggOpusEncoding, ReEncodingReplacesTheFileWithANewSerialNumber) {
  TempDir dir;
  auto pcm = dir.write("audio.pcm", tone_pcm(8000, 16000));
  ASSERT_EQ(encode_error(encode_ogg_opus(pcm, dir / "audio.ogg", 16000)), "");
  const auto first = read_ogg(pellakin::testing::read_file(dir / "audio.ogg"));
  ASSERT_EQ(encode_error(encode_ogg_opus(pcm, dir / "audio.ogg", 16000)), "");
  const auto second = read_ogg(pellakin::testing::read_file(dir / "audio.ogg"));
  ASSERT_FALSE(first.pages.empty());
  ASSERT_FALSE(second.pages.empty());
  EXPECT_NE(first.pages[0].serial, second.pages[0].serial);
  EXPECT_EQ(first.packets.size(), second.packets.size());
}

TEST(OggPageWriter, LongPacketsContinueOnTheNextPageAndReassemble) {
  std::string file;
  OggPageWriter writer(0x01020304, [&file](std::span<const unsigned char> page) -> Status {
    file.append(reinterpret_cast<const char*>(page.data()), page.size());
    return {};
  });
  // 1000 bytes take four lacing values, 510 bytes three ending on a zero value.
  std::vector<std::string> packets;
  for (int i = 0; i < 200; ++i) {
    std::string p(i % 3 == 0 ? 510 : 1000, static_cast<char>('a' + i % 26));
    p[0] = static_cast<char>(i);
    packets.push_back(p);
    auto added = writer.add_packet(std::span(reinterpret_cast<const unsigned char*>(p.data()), p.size()), i + 1);
    ASSERT_TRUE(added);
  }
  ASSERT_TRUE(writer.close_page(true));
  auto read = read_ogg(file);
  EXPECT_EQ(read.skipped_bytes, 0);
  EXPECT_EQ(read.packets, packets);
  ASSERT_GT(read.pages.size(), 2u);
  bool saw_continued = false;
  for (std::size_t p = 0; p < read.pages.size(); ++p) {
    const auto& page = read.pages[p];
    EXPECT_EQ(page.bos, p == 0);
    EXPECT_EQ(page.eos, p + 1 == read.pages.size());
    EXPECT_EQ(page.serial, 0x01020304u);
    if (p + 1 < read.pages.size()) { EXPECT_EQ(page.segments, 255); }
    if (page.packets_ended == 0) { EXPECT_EQ(page.granule, -1); }
    saw_continued |= page.continued;
  }
  EXPECT_TRUE(saw_continued);
  EXPECT_EQ(read.pages.back().granule, 200);
}

TEST(OggPageWriter, ChecksumOfAKnownPage) {
  // The CRC of "OggS" as libogg computes it over those four bytes.
  const unsigned char capture[] = {'O', 'g', 'g', 'S'};
  ogg_page page{};
  std::vector<unsigned char> header(27, 0);
  std::memcpy(header.data(), capture, 4);
  page.header = header.data();
  page.header_len = 27;
  page.body = nullptr;
  page.body_len = 0;
  ogg_page_checksum_set(&page);
  const uint32_t libogg_crc = header[22] | header[23] << 8 | header[24] << 16 | static_cast<uint32_t>(header[25]) << 24;
  std::fill(header.begin() + 22, header.begin() + 26, 0);
  EXPECT_EQ(ogg_crc32(header), libogg_crc);
  EXPECT_NE(libogg_crc, 0u);
}

}  // namespace
}  // namespace pellakin::desktop::voice
