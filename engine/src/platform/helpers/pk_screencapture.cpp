// pk-screencapture: takes a picture of the X screen with the command line computer use gives
// the screenshot tool: [-x] [-t png|jpg] [-R x,y,w,h | -Rx,y,w,h] FILE. Without a region it
// captures the whole root window; a region may reach past the screen, where it stays black.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "engine/src/platform/helpers/image_io.hpp"

namespace {

using pellakin::platform::helpers::Image;

struct CaptureArea {
  long x = 0, y = 0, width = 0, height = 0;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "pk-screencapture: %s\n", why.c_str());
  return 2;
}

std::optional<CaptureArea> parse_region(const std::string& text) {
  CaptureArea r;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%ld,%ld,%ld,%ld%c", &r.x, &r.y, &r.width, &r.height, &tail) != 4) return std::nullopt;
  if (r.width <= 0 || r.height <= 0 || r.width > 65535 || r.height > 65535) return std::nullopt;
  return r;
}

int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Copies the X image into `out` at (dx, dy).
void copy_pixels(XImage* img, Image& out, long dx, long dy) {
  const unsigned long rm = img->red_mask, gm = img->green_mask, bm = img->blue_mask;
  const int rs = mask_shift(rm), gs = mask_shift(gm), bs = mask_shift(bm);
  const bool fast = img->bits_per_pixel == 32 && rm == 0xff0000 && gm == 0xff00 && bm == 0xff &&
                    img->byte_order == LSBFirst;
  for (int y = 0; y < img->height; ++y) {
    uint8_t* dst = out.rgb.data() + ((dy + y) * static_cast<size_t>(out.width) + dx) * 3;
    if (fast) {
      const auto* src = reinterpret_cast<const uint8_t*>(img->data + static_cast<size_t>(y) * img->bytes_per_line);
      for (int x = 0; x < img->width; ++x) {
        dst[x * 3] = src[x * 4 + 2];
        dst[x * 3 + 1] = src[x * 4 + 1];
        dst[x * 3 + 2] = src[x * 4];
      }
      continue;
    }
    for (int x = 0; x < img->width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      auto channel = [&](unsigned long mask, int shift) {
        unsigned long max = mask >> shift;
        return static_cast<uint8_t>(max ? ((p & mask) >> shift) * 255 / max : 0);
      };
      dst[x * 3] = channel(rm, rs);
      dst[x * 3 + 1] = channel(gm, gs);
      dst[x * 3 + 2] = channel(bm, bs);
    }
  }
}

// The area (x, y, w, h) of the root window, through shared memory when the server offers it.
bool grab(Display* dpy, Window root, int x, int y, unsigned w, unsigned h, Image& out, long dx, long dy) {
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  if (XShmQueryExtension(dpy)) {
    XShmSegmentInfo shm{};
    XImage* img = XShmCreateImage(dpy, attrs.visual, attrs.depth, ZPixmap, nullptr, &shm, w, h);
    if (img) {
      shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
      if (shm.shmid >= 0) {
        shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shmctl(shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
        shm.readOnly = False;
        bool ok = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &shm) &&
                  XShmGetImage(dpy, root, img, x, y, AllPlanes);
        if (ok) copy_pixels(img, out, dx, dy);
        if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
          XShmDetach(dpy, &shm);
          XSync(dpy, False);
          shmdt(shm.shmaddr);
        }
        img->data = nullptr;
        XDestroyImage(img);
        if (ok) return true;
      } else {
        XDestroyImage(img);
      }
    }
  }
  XImage* img = XGetImage(dpy, root, x, y, w, h, AllPlanes, ZPixmap);
  if (!img) return false;
  copy_pixels(img, out, dx, dy);
  XDestroyImage(img);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string type = "png";
  std::optional<CaptureArea> region;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-x") continue;
    if (a == "-t") {
      if (++i >= argc) return usage("-t needs a type");
      type = argv[i];
    } else if (a.starts_with("-R")) {
      std::string value = a.size() > 2 ? a.substr(2) : (++i < argc ? argv[i] : "");
      region = parse_region(value);
      if (!region) return usage("invalid region: " + value);
    } else if (a.starts_with("-") && a.size() > 1) {
      return usage("unknown option " + a);
    } else if (path.empty()) {
      path = a;
    } else {
      return usage("only one file may be given");
    }
  }
  if (path.empty()) return usage("no file given");
  if (type == "jpeg") type = "jpg";
  if (type != "png" && type != "jpg") return usage("unsupported type " + type);

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("pk-screencapture: cannot open the display\n", stderr);
    return 1;
  }
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  CaptureArea area = region.value_or(CaptureArea{0, 0, attrs.width, attrs.height});

  Image image;
  image.width = static_cast<uint32_t>(area.width);
  image.height = static_cast<uint32_t>(area.height);
  image.rgb.assign(static_cast<size_t>(image.width) * image.height * 3, 0);
  // Only the part that lies on the screen is read.
  long left = std::max<long>(area.x, 0), top = std::max<long>(area.y, 0);
  long right = std::min<long>(area.x + area.width, attrs.width);
  long bottom = std::min<long>(area.y + area.height, attrs.height);
  if (right > left && bottom > top &&
      !grab(dpy, root, static_cast<int>(left), static_cast<int>(top), static_cast<unsigned>(right - left),
            static_cast<unsigned>(bottom - top), image, left - area.x, top - area.y)) {
    XCloseDisplay(dpy);
    std::fputs("pk-screencapture: could not read the screen\n", stderr);
    return 1;
  }
  XCloseDisplay(dpy);

  std::string error;
  bool written = type == "png" ? pellakin::platform::helpers::write_png(path, image, error)
                               : pellakin::platform::helpers::write_jpeg(path, image, 90, error);
  if (!written) {
    std::fprintf(stderr, "pk-screencapture: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
