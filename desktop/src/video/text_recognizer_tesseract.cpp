// The text recogniser over Tesseract and its English model. Tesseract's and Leptonica's headers
// stay in this file.
#include <fmt/format.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>

#include "base/text/utf8.hpp"
#include "desktop/src/video/text_scan.hpp"

namespace pellakin::desktop::video {
namespace {

uint64_t utf16_length(std::string_view s) {
  uint64_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) n += text::next_code_point(s, pos) > 0xFFFF ? 2 : 1;
  return n;
}

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};

class TesseractRecognizer final : public TextRecognizer {
 public:
  static Result<std::unique_ptr<TextRecognizer>> open() {
    auto self = std::unique_ptr<TesseractRecognizer>(new TesseractRecognizer());
    if (self->api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
      return fail("the English text model is not installed");
    // Its notes on resolution and the like are not for the user.
    self->api_.SetVariable("debug_file", "/dev/null");
    // Screens hold short labels anywhere on them, not pages of prose.
    self->api_.SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    return std::unique_ptr<TextRecognizer>(std::move(self));
  }

  Result<std::vector<TextObservation>> recognize(const std::filesystem::path& picture) override {
    std::unique_ptr<Pix, PixDeleter> pix(pixRead(picture.c_str()));
    if (!pix) return fail("the picture could not be read");
    const double width = pixGetWidth(pix.get()), height = pixGetHeight(pix.get());
    api_.SetImage(pix.get());
    api_.SetSourceResolution(96);
    if (api_.Recognize(nullptr) != 0) return fail("the picture could not be recognised");
    std::vector<TextObservation> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    auto rect = [&](int left, int top, int right, int bottom) {
      return NormalRect{left / width, 1.0 - bottom / height, (right - left) / width, (bottom - top) / height};
    };
    if (it && !it->Empty(tesseract::RIL_WORD)) {
      do {
        int l = 0, t = 0, r = 0, b = 0;
        if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
          TextObservation line;
          line.confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0;
          if (it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) line.box = rect(l, t, r, b);
          lines.push_back(std::move(line));
        }
        std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
        if (!word || !*word.get()) continue;
        auto& line = lines.back();
        if (!line.text.empty()) line.text += ' ';
        const uint64_t start = utf16_length(line.text);
        line.text += word.get();
        TextRange range{start, utf16_length(line.text), {}};
        if (it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) {
          range.box = rect(l, t, r, b);
          line.ranges.push_back(range);
        }
      } while (it->Next(tesseract::RIL_WORD));
    }
    api_.Clear();
    return lines;
  }

 private:
  TesseractRecognizer() = default;
  tesseract::TessBaseAPI api_;
};

}  // namespace

Result<std::unique_ptr<TextRecognizer>> tesseract_text_recognizer() { return TesseractRecognizer::open(); }

}  // namespace pellakin::desktop::video
