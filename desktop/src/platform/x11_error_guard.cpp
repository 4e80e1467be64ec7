#include "desktop/src/platform/x11_error_guard.hpp"

namespace pellakin::desktop::platform {
namespace {

int ignore_x_error(Display*, XErrorEvent*) { return 0; }
std::mutex x_error_handler_mutex;

}  // namespace

IgnoredXErrors::IgnoredXErrors(Display* display, SetHandler set, Sync sync)
    : lock_(x_error_handler_mutex), display_(display), set_(set), sync_(sync), previous_(set(ignore_x_error)) {}

IgnoredXErrors::~IgnoredXErrors() {
  // The errors of the guarded requests arrive by this sync, still under the ignoring handler.
  sync_(display_, False);
  set_(previous_);
}

}  // namespace pellakin::desktop::platform
