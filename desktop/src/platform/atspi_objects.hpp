#pragma once
// Small pieces over libatspi's objects, for the accessibility reader process only (see
// atspi_connection.hpp): an owned reference, and reads where a failed call is "nothing".
#include <atspi/atspi.h>

#include <string>
#include <utility>
#include <vector>

namespace pellakin::desktop::platform {

// An owned reference to an accessible (or none).
struct AtspiRef {
  AtspiAccessible* p = nullptr;
  AtspiRef() = default;
  explicit AtspiRef(AtspiAccessible* owned) : p(owned) {}
  AtspiRef(AtspiRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  AtspiRef& operator=(AtspiRef&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~AtspiRef() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

// True (and the error cleared) when the call failed.
bool atspi_failed(GError*& error);
// The text, valid UTF-8, and freed; empty for none.
std::string atspi_take_text(gchar* text);
std::string atspi_name(AtspiAccessible* acc);
std::string atspi_description(AtspiAccessible* acc);
bool atspi_has_state(AtspiAccessible* acc, AtspiStateType state);
std::vector<AtspiRef> atspi_children(AtspiAccessible* acc);

}  // namespace pellakin::desktop::platform
