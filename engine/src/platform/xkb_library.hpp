#pragma once
// The X keyboard libraries (xkbcommon, xkbcommon-x11, xcb), opened when the keyboard layout is
// first read rather than linked: only `pellakin keymap` reads it, and every other run of the
// engine (one per agent tool call) would pay for loading them.
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "base/core/result.hpp"

namespace pellakin::platform {

struct XkbLibrary {
  decltype(&::xkb_context_new) context_new;
  decltype(&::xkb_context_unref) context_unref;
  decltype(&::xkb_context_set_log_level) context_set_log_level;
  decltype(&::xkb_keymap_new_from_names) keymap_new_from_names;
  decltype(&::xkb_keymap_unref) keymap_unref;
  decltype(&::xkb_keymap_mod_get_index) keymap_mod_get_index;
  decltype(&::xkb_state_new) state_new;
  decltype(&::xkb_state_unref) state_unref;
  decltype(&::xkb_state_update_mask) state_update_mask;
  decltype(&::xkb_state_key_get_one_sym) state_key_get_one_sym;
  decltype(&::xkb_state_key_get_utf32) state_key_get_utf32;
  decltype(&::xkb_state_serialize_layout) state_serialize_layout;
  decltype(&::xkb_x11_setup_xkb_extension) x11_setup_xkb_extension;
  decltype(&::xkb_x11_get_core_keyboard_device_id) x11_get_core_keyboard_device_id;
  decltype(&::xkb_x11_keymap_new_from_device) x11_keymap_new_from_device;
  decltype(&::xkb_x11_state_new_from_device) x11_state_new_from_device;
  decltype(&::xcb_connect) xcb_connect;
  decltype(&::xcb_connection_has_error) xcb_connection_has_error;
  decltype(&::xcb_disconnect) xcb_disconnect;
};

// The libraries' functions, opened once for the whole process and kept open; an error naming
// the library or function that is missing.
Result<const XkbLibrary*> xkb_library();

}  // namespace pellakin::platform
