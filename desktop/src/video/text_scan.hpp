#pragma once
// The on-screen text of a media: ffmpeg writes frames at an interval with small grey thumbnails
// into a work folder, frames that did not change reuse the last one's lines, the others go
// through the text recogniser; each line comes back with its box and its words' boxes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/normal_rect.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video {

// A part of a line's text (UTF-16 offsets, end exclusive) whose box the recogniser knows.
struct TextRange {
  uint64_t start = 0, end = 0;
  NormalRect box;
};

struct TextObservation {
  std::string text;
  double confidence = 0;  // 0 to 1
  NormalRect box;
  std::vector<TextRange> ranges;
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // The lines of one picture file, or the failure's description.
  virtual Result<std::vector<TextObservation>> recognize(const std::filesystem::path& picture) = 0;
};

using TextRecognizerMaker = std::function<Result<std::unique_ptr<TextRecognizer>>()>;
void set_text_recognizer_maker(TextRecognizerMaker maker);
Result<std::unique_ptr<TextRecognizer>> make_text_recognizer();
// The product's recogniser (Tesseract with its English model).
Result<std::unique_ptr<TextRecognizer>> tesseract_text_recognizer();

using SkipSpans = std::vector<std::pair<uint64_t, uint64_t>>;

// Absent or null: none; else an array of [start, end] pairs of whole milliseconds.
Result<SkipSpans> read_skip_spans(const Json& value);
// At most 5000 spans, each with start < end; else "invalid skip spans".
Status check_skip_spans(const SkipSpans& spans);

// The frame number of "f-<digits>.png".
std::optional<uint64_t> parse_frame_name(std::string_view name);
std::vector<std::pair<uint64_t, std::filesystem::path>> list_ocr_frames(const std::filesystem::path& folder);
uint64_t ocr_interval(uint64_t every_ms, double duration_seconds);
std::pair<uint32_t, uint32_t> ocr_thumb_size(std::optional<uint32_t> width, std::optional<uint32_t> height);
// False only when both thumbnails are tw x th and alike within the grey tolerances.
bool thumb_changed(const std::string* baseline, const std::string& thumb, uint32_t tw, uint32_t th);
// A bottom-left rectangle as a top-left {"x","y","w","h"} within 0..1.
Json text_box_json(const NormalRect& rect);
// The line entry of an observation, or nothing when it is too unsure or blank.
std::optional<Json> text_line_json(const TextObservation& observation);

Result<Json> ocr_frames(const std::shared_ptr<VideoStore>& store, const std::string& project_id,
                        const std::string& media_id, uint64_t every_ms, const SkipSpans& spans,
                        const std::filesystem::path& ffmpeg, const std::filesystem::path& ffprobe);

}  // namespace pellakin::desktop::video
