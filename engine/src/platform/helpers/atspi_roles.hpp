#pragma once
// The roles computer use names, from AT-SPI's: the walks over live elements and over an app's
// cache name them alike.
#include <atspi/atspi.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace pk_worker {

inline constexpr std::array<std::string_view, 16> kWorkerInteractiveRoles = {
    "button",   "togglebutton", "checkbox", "radiobutton", "textfield", "textarea", "securetextfield", "link",
    "menuitem", "menu",         "combobox", "slider",      "tab",       "listbox",  "switch",          "searchfield"};

// A text AT-SPI handed over, freed.
inline std::string take_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The role as computer use names it; `state` answers the element's states.
template <typename HasState, typename RoleName>
std::string role_from(AtspiRole role, const HasState& state, const RoleName& role_name) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON: return "button";
    case ATSPI_ROLE_TOGGLE_BUTTON: return "togglebutton";
    case ATSPI_ROLE_CHECK_BOX: return "checkbox";
    case ATSPI_ROLE_RADIO_BUTTON: return "radiobutton";
    case ATSPI_ROLE_PASSWORD_TEXT: return "securetextfield";
    case ATSPI_ROLE_ENTRY: return "textfield";
    case ATSPI_ROLE_TEXT:
      if (state(ATSPI_STATE_MULTI_LINE)) return "textarea";
      return state(ATSPI_STATE_EDITABLE) ? "textfield" : "statictext";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return "statictext";
    case ATSPI_ROLE_LINK: return "link";
    case ATSPI_ROLE_MENU_ITEM: return "menuitem";
    case ATSPI_ROLE_MENU: return "menu";
    case ATSPI_ROLE_COMBO_BOX: return "combobox";
    case ATSPI_ROLE_SLIDER: return "slider";
    case ATSPI_ROLE_PAGE_TAB: return "tab";
    case ATSPI_ROLE_LIST_BOX: return "listbox";
    case ATSPI_ROLE_FRAME: return "window";
    default: {
      std::string name = role_name();
      name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
      return name;
    }
  }
}

inline bool is_worker_interactive(std::string_view role) {
  return std::find(kWorkerInteractiveRoles.begin(), kWorkerInteractiveRoles.end(), role) != kWorkerInteractiveRoles.end();
}

}  // namespace pk_worker
