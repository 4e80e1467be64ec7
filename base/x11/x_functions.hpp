#pragma once
// A table of Xlib functions opened at run time (dlopen), not linked, for the X11 layers that most
// runs never need. A layer lists its functions as F(library handle, function):
//
//   #define MY_X_FUNCTIONS(F) F(X11, XOpenDisplay) F(X11, XFree) F(Xss, XScreenSaverQueryInfo)
//   PELLAKIN_X_TABLE(MyXLibraries, MY_X_FUNCTIONS);
//   void* X11 = x11::open_library("libX11.so.6");  // the handles the list names
//   lib.loaded = X11 && Xss && PELLAKIN_X_BIND(lib, MY_X_FUNCTIONS);
//
// Include it after the X headers that declare the functions.
#include <dlfcn.h>

namespace pellakin::x11 {

inline void* open_library(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

}  // namespace pellakin::x11

// The struct `Name`: a pointer p_<function> for each function of the list, and `loaded`.
#define PELLAKIN_X_SLOT(handle, name) decltype(&::name) p_##name = nullptr;
#define PELLAKIN_X_TABLE(Name, LIST) \
  struct Name {                      \
    LIST(PELLAKIN_X_SLOT)            \
    bool loaded = false;             \
  }

// Looks up every function of the list in its library handle; true when each was found.
#define PELLAKIN_X_BIND_ONE(handle, name) \
  all = (table.p_##name = reinterpret_cast<decltype(table.p_##name)>(dlsym(handle, #name))) != nullptr && all;
#define PELLAKIN_X_BIND(target, LIST) \
  [&](auto& table) {                  \
    bool all = true;                  \
    LIST(PELLAKIN_X_BIND_ONE)         \
    return all;                       \
  }(target)
