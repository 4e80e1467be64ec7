#include "desktop/src/video/text_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/json/json_fields.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/video/replaceable_maker.hpp"
#include "desktop/src/video/ffmpeg_run.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;

ReplaceableMaker<TextRecognizer>& text_recognizer_maker() {
  static ReplaceableMaker<TextRecognizer> maker(tesseract_text_recognizer);
  return maker;
}

// Scans of one media share a work folder: they take turns, so one never removes the other's.
std::shared_ptr<std::mutex> scan_turn(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> turns;
  std::lock_guard lock(guard);
  auto& slot = turns[key];
  auto turn = slot.lock();
  if (!turn) slot = turn = std::make_shared<std::mutex>();
  for (auto it = turns.begin(); it != turns.end();) it = it->second.expired() ? turns.erase(it) : std::next(it);
  return turn;
}

double unit(double v) { return std::isfinite(v) ? std::min(1.0, std::max(0.0, v)) : 0.0; }

struct FolderRemover {
  stdfs::path folder;
  ~FolderRemover() {
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
  }
};

// The box of a part of the text: the union of the recogniser's ranges that overlap it.
std::optional<NormalRect> box_for_range(const TextObservation& line, uint64_t start, uint64_t end) {
  std::optional<NormalRect> out;
  for (const auto& r : line.ranges) {
    if (r.end <= start || r.start >= end) continue;
    if (!out) {
      out = r.box;
      continue;
    }
    const double x0 = std::min(out->x, r.box.x), y0 = std::min(out->y, r.box.y);
    const double x1 = std::max(out->x + out->w, r.box.x + r.box.w), y1 = std::max(out->y + out->h, r.box.y + r.box.h);
    out = NormalRect{x0, y0, x1 - x0, y1 - y0};
  }
  return out;
}

std::string six_digits(uint64_t n) { return fmt::format("{:06d}", n); }

}  // namespace

// test seam
void set_text_recognizer_maker(TextRecognizerMaker maker) { text_recognizer_maker().set(std::move(maker)); }

Result<std::unique_ptr<TextRecognizer>> make_text_recognizer() { return text_recognizer_maker().make(); }

Result<SkipSpans> read_skip_spans(const Json& value) {
  SkipSpans spans;
  if (value.is_null()) return spans;
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  for (const auto& item : value) {
    if (!item.is_array()) return fail(json::invalid_type(item, "a tuple of size 2"));
    if (item.size() != 2) return failf("invalid length {}, expected a tuple of size 2", item.size());
    uint64_t start = 0, end = 0;
    if (auto ok = json::fields::read_u64(item[0], start); !ok) return std::unexpected(ok.error());
    if (auto ok = json::fields::read_u64(item[1], end); !ok) return std::unexpected(ok.error());
    spans.emplace_back(start, end);
  }
  return spans;
}

Status check_skip_spans(const SkipSpans& spans) {
  if (spans.size() > 5000) return fail("invalid skip spans");
  for (const auto& [start, end] : spans)
    if (start >= end) return fail("invalid skip spans");
  return {};
}

std::optional<uint64_t> parse_frame_name(std::string_view name) {
  if (name.size() < 6 || !name.starts_with("f-") || !name.ends_with(".png")) return std::nullopt;
  auto digits = name.substr(2, name.size() - 6);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::vector<std::pair<uint64_t, stdfs::path>> list_ocr_frames(const stdfs::path& folder) {
  std::vector<std::pair<uint64_t, stdfs::path>> frames;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (auto n = parse_frame_name(it->path().filename().string())) frames.emplace_back(*n, it->path());
  std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return frames;
}

uint64_t ocr_interval(uint64_t every_ms, double duration_seconds) {
  const uint64_t wish = std::min<uint64_t>(std::max<uint64_t>(every_ms, 500), 10000);
  uint64_t d = 0;
  if (std::isfinite(duration_seconds) && duration_seconds > 0) {
    const double ms = duration_seconds * 1000.0;
    d = ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(ms);
  }
  return std::max(wish, d / 1200 + (d % 1200 != 0));
}

std::pair<uint32_t, uint32_t> ocr_thumb_size(std::optional<uint32_t> width, std::optional<uint32_t> height) {
  double w = width.value_or(0), h = height.value_or(0);
  if (w == 0 || h == 0) w = 1920, h = 1080;
  const double fh = std::min(h, 1080.0);
  const double fw = w * fh / h;
  auto side = [](double v) -> uint32_t {
    const double s = 2 * std::floor(v / 8);
    if (s < 1) return 2;
    return s > 4096 ? 4096 : static_cast<uint32_t>(s);
  };
  return {side(fw), side(fh)};
}

bool thumb_changed(const std::string* baseline, const std::string& thumb, uint32_t tw, uint32_t th) {
  if (!baseline || tw == 0 || th == 0) return true;
  const std::size_t size = static_cast<std::size_t>(tw) * th;
  if (baseline->size() != size || thumb.size() != size) return true;
  if (*baseline == thumb) return false;
  auto diff = [&](std::size_t i) {
    return std::abs(static_cast<int>(static_cast<unsigned char>((*baseline)[i])) -
                    static_cast<int>(static_cast<unsigned char>(thumb[i])));
  };
  for (std::size_t i = 0; i < size; ++i)
    if (diff(i) > 32) return true;
  for (uint32_t by = 0; by < th; by += 8)
    for (uint32_t bx = 0; bx < tw; bx += 8) {
      const uint32_t bw = std::min<uint32_t>(8, tw - bx), bh = std::min<uint32_t>(8, th - by);
      double sum = 0;
      for (uint32_t y = by; y < by + bh; ++y)
        for (uint32_t x = bx; x < bx + bw; ++x) sum += diff(static_cast<std::size_t>(y) * tw + x);
      if (sum / (bw * bh) > 3.0) return true;
    }
  return false;
}

Json text_box_json(const NormalRect& r) {
  Json box = Json::object();
  const double h = unit(r.h);
  box["x"] = unit(r.x);
  box["y"] = unit(1 - (unit(r.y) + h));
  box["w"] = unit(r.w);
  box["h"] = h;
  return box;
}

std::optional<Json> text_line_json(const TextObservation& line) {
  if (line.confidence < 0.3 || text::trim(line.text).empty()) return std::nullopt;
  Json words = Json::array();
  const std::string_view s = line.text;
  std::size_t pos = 0;
  uint64_t offset = 0;  // in UTF-16 units
  std::optional<uint64_t> word_start;
  std::size_t count = 0;
  auto close_word = [&](uint64_t end) {
    if (!word_start) return;
    if (count++ < 200)
      if (auto box = box_for_range(line, *word_start, end))
        words.push_back(Json{{"start", *word_start}, {"end", end}, {"box", text_box_json(*box)}});
    word_start.reset();
  };
  while (pos < s.size()) {
    const char32_t cp = text::next_code_point(s, pos);
    if (text::is_unicode_space(cp)) close_word(offset);
    else if (!word_start) word_start = offset;
    offset += cp > 0xFFFF ? 2 : 1;
  }
  close_word(offset);
  Json entry = Json::object();
  entry["text"] = line.text;
  entry["box"] = text_box_json(line.box);
  entry["words"] = std::move(words);
  return entry;
}

Result<Json> ocr_frames(const std::shared_ptr<VideoStore>& store, const std::string& project_id,
                        const std::string& media_id, uint64_t every_ms, const SkipSpans& spans,
                        const stdfs::path& ffmpeg, const stdfs::path& ffprobe) {
  auto source = media_source_path(*store, project_id, media_id);
  if (!source) return fail(video_path_error_text(source.error()));
  auto report = ffprobe_json(ffprobe, *source);
  if (!report) return std::unexpected(report.error());
  const auto facts = parse_probe(*report);
  const uint64_t interval = ocr_interval(every_ms, facts.duration_seconds);
  const auto [tw, th] = ocr_thumb_size(facts.width, facts.height);
  auto project = project_dir(*store, project_id);
  if (!project) return fail(video_path_error_text({VideoPathErrorKind::invalid_id, {}}));

  auto turn = scan_turn(project_id + "/" + media_id);
  std::lock_guard one_scan(*turn);
  const auto work = *project / ("ocr-" + media_id);
  std::error_code ec;
  stdfs::remove_all(work, ec);
  stdfs::create_directories(work, ec);
  if (ec) return fail(ec.message());
  FolderRemover remover{work};

  process::Command command(ffmpeg.string());
  command.args({"-hide_banner", "-loglevel", "error", "-y", "-i", source->string(), "-filter_complex",
                fmt::format("[0:v]fps=1000/{},split[a][b];[a]scale=-2:'min(1080,ih)'[o];[b]scale={}:{}:flags=area,format=gray[t]",
                            interval, tw, th),
                "-map", "[o]", "-frames:v", "1200", "-an", (work / "f-%06d.png").string(), "-map", "[t]", "-frames:v",
                "1200", "-an", "-c:v", "rawvideo", "-f", "image2", (work / "t-%06d.gray").string()});
  command.std_in(process::Stdio::null);
  auto ran = process::run(std::move(command));
  if (!ran) return failf("Reading frames failed: {}", start_failure_reason(ffmpeg, ran.error()));
  if (!ran->status.success()) return fail("Reading frames failed.");

  std::unique_ptr<TextRecognizer> recognizer;
  std::optional<std::string> baseline_thumb;
  bool have_baseline = false;
  Json baseline_lines = Json::array();
  Json frames = Json::array();
  uint64_t reused = 0;
  for (const auto& [n, picture] : list_ocr_frames(work)) {
    const uint64_t t = n == 0 ? 0 : interval * (n - 1);
    const bool skipped = std::any_of(spans.begin(), spans.end(), [t](const auto& s) { return s.first <= t && t < s.second; });
    if (skipped) {
      stdfs::remove(picture, ec);
      continue;
    }
    auto thumb = fs::read_file(work / ("t-" + six_digits(n) + ".gray"));
    Json lines;
    if (thumb && have_baseline && baseline_thumb && !thumb_changed(&*baseline_thumb, *thumb, tw, th)) {
      lines = baseline_lines;
      ++reused;
    } else {
      if (!recognizer) {
        auto made = make_text_recognizer();
        if (!made) return failf("Text reading failed: {}", made.error());
        recognizer = std::move(*made);
      }
      auto observations = recognizer->recognize(picture);
      if (!observations) return failf("Text reading failed: {}", observations.error());
      lines = Json::array();
      for (const auto& o : *observations)
        if (auto line = text_line_json(o)) lines.push_back(std::move(*line));
      if (thumb) {
        baseline_thumb = std::move(*thumb);
        baseline_lines = lines;
        have_baseline = true;
      } else {
        baseline_thumb.reset();
        have_baseline = false;
      }
    }
    stdfs::remove(picture, ec);
    if (!lines.empty()) frames.push_back(Json{{"t", t}, {"lines", std::move(lines)}});
  }
  Json reply = Json::object();
  reply["everyMs"] = interval;
  reply["frames"] = std::move(frames);
  reply["reused"] = reused;
  return reply;
}

}  // namespace pellakin::desktop::video
