#pragma once
// Reading window properties the window manager and the apps set, shared by the X11 layers of the
// engine, its helper worker and the desktop. Include it after <X11/Xlib.h> (a layer that opens
// the library at run time also after pointing the Xlib names at it). The functions are each
// includer's own (static): their bodies call whatever the includer's Xlib names point at, so one
// copy kept for the whole program would call another layer's table.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

namespace pellakin::x11 {

// A list of 32-bit values (window ids, atoms, cardinals); empty when absent.
static inline std::vector<unsigned long> cardinal_property(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 65536, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

// A text property, at most 64 KiB of it; empty when absent.
static inline std::string text_property(Display* d, Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 16384, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 8) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

struct WindowClass {
  std::string instance, name;
};

static inline WindowClass window_class(Display* d, Window w) {
  WindowClass out;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_name) out.instance = hint.res_name;
    if (hint.res_class) out.name = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return out;
}

// _NET_WM_NAME, else WM_NAME.
static inline std::string window_title(Display* d, Window w) {
  std::string title = text_property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
  if (title.empty()) title = text_property(d, w, "WM_NAME", XA_STRING);
  return title;
}

struct RootGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's place on the root window and its size, with its attributes; false when the
// window is gone.
static inline bool root_geometry(Display* d, Window w, XWindowAttributes* attrs, RootGeometry* out) {
  if (!XGetWindowAttributes(d, w, attrs)) return false;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &out->x, &out->y, &child);
  out->width = attrs->width;
  out->height = attrs->height;
  return true;
}

}  // namespace pellakin::x11
