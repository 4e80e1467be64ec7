// pk-sips: converts a picture the way computer use asks the image tool to:
//   -s format jpeg|png  -s formatOptions QUALITY  [-Z MAX_SIDE]  INPUT  --out OUTPUT
// QUALITY is a percentage or one of low, normal, high, best; -Z resamples so that neither side
// passes MAX_SIDE, keeping the proportions.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/src/platform/helpers/image_io.hpp"

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "pk-sips: %s\n", why.c_str());
  return 2;
}

std::optional<long> whole_number(const std::string& text, long lo, long hi) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<int> quality_of(const std::string& text) {
  if (text == "low") return 25;
  if (text == "normal") return 50;
  if (text == "high") return 75;
  if (text == "best") return 100;
  auto v = whole_number(text, 1, 100);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

int main(int argc, char** argv) {
  std::string format = "jpeg", input, output;
  int quality = 75;
  std::optional<long> max_side;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (++i >= argc) return std::nullopt;
      return std::string(argv[i]);
    };
    if (a == "-s") {
      auto key = value();
      auto v = value();
      if (!key || !v) return usage("-s needs a key and a value");
      if (*key == "format") {
        format = *v;
      } else if (*key == "formatOptions") {
        auto q = quality_of(*v);
        if (!q) return usage("invalid formatOptions " + *v);
        quality = *q;
      } else {
        return usage("unknown property " + *key);
      }
    } else if (a == "-Z" || a == "--resampleHeightWidthMax") {
      auto v = value();
      max_side = v ? whole_number(*v, 1, 65535) : std::nullopt;
      if (!max_side) return usage("-Z needs a size from 1 to 65535");
    } else if (a == "--out" || a == "-o") {
      auto v = value();
      if (!v) return usage("--out needs a file");
      output = *v;
    } else if (a.starts_with("-") && a.size() > 1) {
      return usage("unknown option " + a);
    } else if (input.empty()) {
      input = a;
    } else {
      return usage("only one input may be given");
    }
  }
  if (input.empty() || output.empty()) return usage("an input and --out are needed");
  if (format == "jpg") format = "jpeg";
  if (format != "jpeg" && format != "png") return usage("unsupported format " + format);

  std::string error;
  pellakin::platform::helpers::Image image;
  if (!pellakin::platform::helpers::read_image(input, image, error)) {
    std::fprintf(stderr, "pk-sips: %s\n", error.c_str());
    return 1;
  }
  if (max_side) image = pellakin::platform::helpers::fit_long_side(image, static_cast<uint32_t>(*max_side));
  bool written = format == "jpeg" ? pellakin::platform::helpers::write_jpeg(output, image, quality, error)
                                  : pellakin::platform::helpers::write_png(output, image, error);
  if (!written) {
    std::fprintf(stderr, "pk-sips: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
