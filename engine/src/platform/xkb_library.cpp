#include "engine/src/platform/xkb_library.hpp"

#include <dlfcn.h>

#include <string>

namespace pellakin::platform {
namespace {

Result<void*> open_library(const char* name) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return failf("the keyboard layout cannot be read: {} cannot be loaded ({})", name, why ? why : "unknown error");
  }
  return handle;
}

template <typename F>
Status bind(void* handle, const char* library, const char* symbol, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, symbol));
  if (!slot) return failf("the keyboard layout cannot be read: {} has no {}", library, symbol);
  return {};
}

Result<XkbLibrary> load() {
  constexpr const char* common_name = "libxkbcommon.so.0";
  constexpr const char* x11_name = "libxkbcommon-x11.so.0";
  constexpr const char* xcb_name = "libxcb.so.1";
  auto common = open_library(common_name);
  if (!common) return std::unexpected(common.error());
  auto x11 = open_library(x11_name);
  if (!x11) return std::unexpected(x11.error());
  auto xcb = open_library(xcb_name);
  if (!xcb) return std::unexpected(xcb.error());

  XkbLibrary lib{};
  for (Status s : {
           bind(*common, common_name, "xkb_context_new", lib.context_new),
           bind(*common, common_name, "xkb_context_unref", lib.context_unref),
           bind(*common, common_name, "xkb_context_set_log_level", lib.context_set_log_level),
           bind(*common, common_name, "xkb_keymap_new_from_names", lib.keymap_new_from_names),
           bind(*common, common_name, "xkb_keymap_unref", lib.keymap_unref),
           bind(*common, common_name, "xkb_keymap_mod_get_index", lib.keymap_mod_get_index),
           bind(*common, common_name, "xkb_state_new", lib.state_new),
           bind(*common, common_name, "xkb_state_unref", lib.state_unref),
           bind(*common, common_name, "xkb_state_update_mask", lib.state_update_mask),
           bind(*common, common_name, "xkb_state_key_get_one_sym", lib.state_key_get_one_sym),
           bind(*common, common_name, "xkb_state_key_get_utf32", lib.state_key_get_utf32),
           bind(*common, common_name, "xkb_state_serialize_layout", lib.state_serialize_layout),
           bind(*x11, x11_name, "xkb_x11_setup_xkb_extension", lib.x11_setup_xkb_extension),
           bind(*x11, x11_name, "xkb_x11_get_core_keyboard_device_id", lib.x11_get_core_keyboard_device_id),
           bind(*x11, x11_name, "xkb_x11_keymap_new_from_device", lib.x11_keymap_new_from_device),
           bind(*x11, x11_name, "xkb_x11_state_new_from_device", lib.x11_state_new_from_device),
           bind(*xcb, xcb_name, "xcb_connect", lib.xcb_connect),
           bind(*xcb, xcb_name, "xcb_connection_has_error", lib.xcb_connection_has_error),
           bind(*xcb, xcb_name, "xcb_disconnect", lib.xcb_disconnect),
       }) {
    if (!s) return std::unexpected(s.error());
  }
  return lib;
}

}  // namespace

Result<const XkbLibrary*> xkb_library() {
  // Loaded once; the handles stay open for the process, as the keymaps made through them may.
  static const Result<XkbLibrary> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace pellakin::platform
