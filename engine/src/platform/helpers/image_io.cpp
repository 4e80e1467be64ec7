#include "engine/src/platform/helpers/image_io.hpp"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pellakin::platform::helpers {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::string& path, const char* mode, std::string& error) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) error = "cannot open " + path + ": " + std::strerror(errno);
  return f;
}

bool read_png(const std::string& path, Image& out, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    error = std::string("unreadable PNG: ") + image.message;
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    error = std::string("unreadable PNG: ") + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

bool read_jpeg(const std::string& path, Image& out, std::string& error) {
  File f = open_file(path, "rb", error);
  if (!f) return false;
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    error = std::string("unreadable JPEG: ") + err.message;
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f.get());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.rgb.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<size_t>(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// (source index, weight) pairs of each output index along one axis.
struct Tap {
  uint32_t from;
  uint32_t count;
};

void axis_taps(uint32_t src, uint32_t dst, std::vector<Tap>& taps, std::vector<uint32_t>& index,
               std::vector<float>& weight) {
  const double step = static_cast<double>(src) / dst;
  for (uint32_t i = 0; i < dst; ++i) {
    double lo = i * step, hi = (i + 1) * step;
    auto first = static_cast<uint32_t>(lo);
    auto last = std::min<uint32_t>(src - 1, static_cast<uint32_t>(std::ceil(hi) - 1));
    if (last < first) last = first;
    taps.push_back({static_cast<uint32_t>(index.size()), last - first + 1});
    double span = hi - lo;
    for (uint32_t s = first; s <= last; ++s) {
      double cover = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
      if (cover <= 0) cover = 0;
      index.push_back(s);
      weight.push_back(static_cast<float>(span > 0 ? cover / span : 1.0));
    }
  }
}

}  // namespace

bool read_image(const std::string& path, Image& out, std::string& error) {
  File f = open_file(path, "rb", error);
  if (!f) return false;
  unsigned char head[8] = {};
  size_t n = std::fread(head, 1, sizeof head, f.get());
  f.reset();
  if (n >= 8 && png_sig_cmp(head, 0, 8) == 0) return read_png(path, out, error);
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return read_jpeg(path, out, error);
  error = "not a PNG or JPEG picture: " + path;
  return false;
}

bool write_png(const std::string& path, const Image& image, std::string& error) {
  File f = open_file(path, "wb", error);
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    error = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = "cannot write " + path;
    return false;
  }
  png_init_io(png, f.get());
  // A working file read back at once: speed matters more than size.
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.rgb.data() + static_cast<size_t>(y) * image.width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool write_jpeg(const std::string& path, const Image& image, int quality, std::string& error) {
  File f = open_file(path, "wb", error);
  if (!f) return false;
  jpeg_compress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    error = std::string("cannot write JPEG: ") + err.message;
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f.get());
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.rgb.data() + static_cast<size_t>(info.next_scanline) * image.width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

Image fit_long_side(const Image& image, uint32_t max_side) {
  if (image.width == 0 || image.height == 0 || max_side == 0) return image;
  const uint32_t long_side = std::max(image.width, image.height);
  auto scaled = [&](uint32_t side) {
    auto v = static_cast<uint32_t>(std::lround(static_cast<double>(side) * max_side / long_side));
    return std::max<uint32_t>(1, v);
  };
  Image out;
  out.width = image.width >= image.height ? max_side : scaled(image.width);
  out.height = image.height > image.width ? max_side : scaled(image.height);
  if (out.width == image.width && out.height == image.height) return image;

  std::vector<Tap> xt, yt;
  std::vector<uint32_t> xi, yi;
  std::vector<float> xw, yw;
  axis_taps(image.width, out.width, xt, xi, xw);
  axis_taps(image.height, out.height, yt, yi, yw);

  // Rows first, then columns.
  std::vector<float> rows(static_cast<size_t>(out.width) * image.height * 3);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* src = image.rgb.data() + static_cast<size_t>(y) * image.width * 3;
    float* dst = rows.data() + static_cast<size_t>(y) * out.width * 3;
    for (uint32_t x = 0; x < out.width; ++x) {
      float r = 0, g = 0, b = 0;
      for (uint32_t k = 0; k < xt[x].count; ++k) {
        const uint8_t* p = src + static_cast<size_t>(xi[xt[x].from + k]) * 3;
        float w = xw[xt[x].from + k];
        r += p[0] * w;
        g += p[1] * w;
        b += p[2] * w;
      }
      dst[x * 3] = r;
      dst[x * 3 + 1] = g;
      dst[x * 3 + 2] = b;
    }
  }
  out.rgb.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
  const size_t stride = static_cast<size_t>(out.width) * 3;
  std::vector<float> acc(stride);
  for (uint32_t y = 0; y < out.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (uint32_t k = 0; k < yt[y].count; ++k) {
      const float* src = rows.data() + static_cast<size_t>(yi[yt[y].from + k]) * stride;
      float w = yw[yt[y].from + k];
      for (size_t i = 0; i < stride; ++i) acc[i] += src[i] * w;
    }
    uint8_t* dst = out.rgb.data() + static_cast<size_t>(y) * stride;
    for (size_t i = 0; i < stride; ++i) dst[i] = static_cast<uint8_t>(std::clamp(acc[i] + 0.5f, 0.0f, 255.0f));
  }
  return out;
}

}  // namespace pellakin::platform::helpers
