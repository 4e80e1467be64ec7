#include "desktop/src/platform/program_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

#include "base/process/self.hpp"

namespace pellakin::desktop {
namespace {

namespace stdfs = std::filesystem;

IconPixmap render(const stdfs::path& svg, int size) {
  IconPixmap out;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(svg.c_str(), size, size, &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return out;
  }
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && channels >= 3) {
    out.width = w;
    out.height = h;
    out.argb.reserve(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        out.argb.insert(out.argb.end(), {alpha ? p[3] : guchar(255), p[0], p[1], p[2]});
      }
    }
  }
  g_object_unref(pixbuf);
  return out;
}

}  // namespace

ProgramIcon find_program_icon(const std::string& name) {
  ProgramIcon icon;
  icon.name = name;
  auto exe = process::current_exe();
  if (!exe) return icon;
  const stdfs::path dir = stdfs::path(*exe).parent_path();
  const stdfs::path file = stdfs::path("hicolor/scalable/apps") / (name + ".svg");
  for (const auto& root : {dir / "icons", dir / "../../share/icons"}) {
    std::error_code ec;
    if (!stdfs::is_regular_file(root / file, ec)) continue;
    icon.theme_path = stdfs::weakly_canonical(root, ec).string();
    for (int size : {22, 32, 48, 64}) {
      if (auto pixmap = render(root / file, size); pixmap.width > 0) icon.pixmaps.push_back(std::move(pixmap));
    }
    break;
  }
  return icon;
}

}  // namespace pellakin::desktop
