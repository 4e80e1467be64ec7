#include "desktop/testing/media_fixtures.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/process/process.hpp"

namespace pellakin::desktop::testing {

bool make_media(const std::filesystem::path& out, const std::vector<std::string>& args) {
  process::Command make("/usr/bin/ffmpeg");
  make.args({"-nostdin", "-hide_banner", "-loglevel", "error", "-y"}).args(args).arg(out.string());
  auto ran = process::run(std::move(make));
  return ran && ran->status.success();
}

void make_logging_tools(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto log = (folder / "runs.log").string();
  // Each run gets a number so its end line can be matched with its start.
  std::ofstream(folder / "ffmpeg") << "#!/bin/sh\n"
                                      "id=$$\n"
                                      "echo \"start $id $(date +%s%N) $*\" >> '" << log << "'\n"
                                      "/usr/bin/ffmpeg \"$@\"\n"
                                      "rc=$?\n"
                                      "echo \"end $id $(date +%s%N)\" >> '" << log << "'\n"
                                      "exit $rc\n";
  ::chmod((folder / "ffmpeg").c_str(), 0755);
  std::filesystem::create_symlink("/usr/bin/ffprobe", folder / "ffprobe");
}

std::vector<LoggedRun> logged_runs(const std::filesystem::path& folder) {
  std::vector<LoggedRun> runs;
  std::map<std::string, std::size_t> by_id;
  std::ifstream in(folder / "runs.log");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, id;
    long long at = 0;
    words >> kind >> id >> at;
    if (kind == "start") {
      std::string rest;
      std::getline(words, rest);
      by_id[id] = runs.size();
      runs.push_back({at, 0, rest.empty() ? rest : rest.substr(1)});
    } else if (kind == "end" && by_id.contains(id)) {
      runs[by_id[id]].ended_ns = at;
    }
  }
  return runs;
}

namespace {

uint32_t read_u32(const std::string& d, std::size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) | (uint32_t(uint8_t(d[at + 2])) << 8) |
         uint32_t(uint8_t(d[at + 3]));
}

void write_u32(std::string& d, std::size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) d[at + k] = char(uint8_t(v >> (24 - 8 * k)));
}

// The box `kind` directly inside [begin, end): its start and size.
std::optional<std::pair<std::size_t, uint32_t>> child_box(const std::string& d, std::size_t begin, std::size_t end,
                                                          std::string_view kind) {
  for (std::size_t at = begin; at + 8 <= end;) {
    const uint32_t size = read_u32(d, at);
    if (size < 8 || at + size > end) return std::nullopt;
    if (std::string_view(d).substr(at + 4, 4) == kind) return std::pair{at, size};
    at += size;
  }
  return std::nullopt;
}

}  // namespace

std::string mp4_claiming_length(const std::string& mp4, double claimed_seconds) {
  std::string d = mp4;
  // moov > trak > mdia > (mdhd, minf > stbl > stts), and mvhd, tkhd, edts > elst.
  std::vector<std::pair<std::size_t, uint32_t>> chain;
  std::size_t begin = 0, end = d.size();
  for (std::string_view kind : {"moov", "trak", "mdia", "minf", "stbl", "stts"}) {
    auto box = child_box(d, begin, end, kind);
    if (!box) return {};
    chain.push_back(*box);
    begin = box->first + 8;
    end = box->first + box->second;
  }
  const auto moov = chain[0], trak = chain[1], mdia = chain[2];
  auto mvhd = child_box(d, moov.first + 8, moov.first + moov.second, "mvhd");
  auto tkhd = child_box(d, trak.first + 8, trak.first + trak.second, "tkhd");
  auto mdhd = child_box(d, mdia.first + 8, mdia.first + mdia.second, "mdhd");
  auto edts = child_box(d, trak.first + 8, trak.first + trak.second, "edts");
  auto elst = edts ? child_box(d, edts->first + 8, edts->first + edts->second, "elst") : std::nullopt;
  // Version 0 boxes only, one run of equal picture times, the index after the pictures (growing
  // it moves no picture).
  const auto [stts, stts_size] = chain.back();
  if (!mvhd || !tkhd || !mdhd || d[mvhd->first + 8] || d[tkhd->first + 8] || d[mdhd->first + 8] || d[stts + 8] ||
      read_u32(d, stts + 12) != 1 || !child_box(d, 0, moov.first, "mdat"))
    return {};
  const uint32_t movie_scale = read_u32(d, mvhd->first + 20), track_scale = read_u32(d, mdhd->first + 20);
  const uint32_t pictures = read_u32(d, stts + 16), step = read_u32(d, stts + 20);
  if (pictures < 2 || claimed_seconds * track_scale <= double(pictures - 1) * step) return {};
  const auto claimed_movie = uint32_t(claimed_seconds * movie_scale);
  const auto claimed_track = uint32_t(claimed_seconds * track_scale);
  write_u32(d, mvhd->first + 24, claimed_movie);
  write_u32(d, tkhd->first + 28, claimed_movie);
  write_u32(d, mdhd->first + 24, claimed_track);
  if (elst && !d[elst->first + 8])
    for (uint32_t k = 0, n = read_u32(d, elst->first + 12); k < n; ++k) write_u32(d, elst->first + 16 + k * 12, claimed_movie);
  // The last picture lasts the rest: the run (n, step) becomes (n - 1, step), (1, rest).
  std::string entries(24, '\0');
  write_u32(entries, 0, 2);
  write_u32(entries, 4, pictures - 1);
  write_u32(entries, 8, step);
  write_u32(entries, 12, 1);
  write_u32(entries, 16, claimed_track - (pictures - 1) * step);
  d.replace(stts + 12, stts_size - 12, entries.substr(0, 20));
  const uint32_t grown = 32 - stts_size;
  write_u32(d, stts, 32);
  for (std::size_t k = 0; k + 1 < chain.size(); ++k) write_u32(d, chain[k].first, chain[k].second + grown);
  return d;
}

}  // namespace pellakin::desktop::testing
