#include "desktop/src/platform/atspi_objects.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::desktop::platform {

// Every failed call reads as "nothing"; the error itself is of no use to the watcher.
bool atspi_failed(GError*& error) {
  if (!error) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

std::string atspi_take_text(gchar* text) {
  if (!text) return {};
  std::string out = text::lossy_utf8(text);
  g_free(text);
  return out;
}

std::string atspi_name(AtspiAccessible* acc) {
  GError* error = nullptr;
  std::string name = atspi_take_text(atspi_accessible_get_name(acc, &error));
  return atspi_failed(error) ? std::string() : name;
}

std::string atspi_description(AtspiAccessible* acc) {
  GError* error = nullptr;
  std::string text = atspi_take_text(atspi_accessible_get_description(acc, &error));
  return atspi_failed(error) ? std::string() : text;
}

bool atspi_has_state(AtspiAccessible* acc, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(acc);
  if (!set) return false;
  const bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

std::vector<AtspiRef> atspi_children(AtspiAccessible* acc) {
  std::vector<AtspiRef> out;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(acc, &error);
  if (atspi_failed(error)) return out;
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, &error);
    if (atspi_failed(error) || !child) continue;
    out.emplace_back(child);
  }
  return out;
}

}  // namespace pellakin::desktop::platform
