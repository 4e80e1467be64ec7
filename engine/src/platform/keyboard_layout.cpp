#include "engine/src/platform/keyboard_layout.hpp"

#include <array>
#include <cstdlib>

#include "engine/src/platform/xkb_library.hpp"

namespace pellakin::platform {
namespace {

// Mac virtual key code -> Linux input key code of the key at the same place (0: none).
constexpr std::array<uint8_t, 128> mac_to_evdev = [] {
  std::array<uint8_t, 128> t{};
  const std::pair<int, int> keys[] = {
      {0x00, 30},  {0x01, 31},  {0x02, 32},  {0x03, 33},  {0x04, 35},  {0x05, 34},  {0x06, 44},  {0x07, 45},
      {0x08, 46},  {0x09, 47},  {0x0A, 86},  {0x0B, 48},  {0x0C, 16},  {0x0D, 17},  {0x0E, 18},  {0x0F, 19},
      {0x10, 21},  {0x11, 20},  {0x12, 2},   {0x13, 3},   {0x14, 4},   {0x15, 5},   {0x16, 7},   {0x17, 6},
      {0x18, 13},  {0x19, 10},  {0x1A, 8},   {0x1B, 12},  {0x1C, 9},   {0x1D, 11},  {0x1E, 27},  {0x1F, 24},
      {0x20, 22},  {0x21, 26},  {0x22, 23},  {0x23, 25},  {0x24, 28},  {0x25, 38},  {0x26, 36},  {0x27, 40},
      {0x28, 37},  {0x29, 39},  {0x2A, 43},  {0x2B, 51},  {0x2C, 53},  {0x2D, 49},  {0x2E, 50},  {0x2F, 52},
      {0x30, 15},  {0x31, 57},  {0x32, 41},  {0x33, 14},  {0x35, 1},   {0x41, 83},  {0x43, 55},  {0x45, 78},
      {0x47, 69},  {0x4B, 98},  {0x4C, 96},  {0x4E, 74},  {0x51, 117}, {0x52, 82},  {0x53, 79},  {0x54, 80},
      {0x55, 81},  {0x56, 75},  {0x57, 76},  {0x58, 77},  {0x59, 71},  {0x5B, 72},  {0x5C, 73},  {0x5D, 124},
      {0x5E, 89},  {0x5F, 95},
      // Keys that type no character: arrows, the editing block and the function keys.
      {0x7B, 105}, {0x7C, 106}, {0x7D, 108}, {0x7E, 103}, {0x73, 102}, {0x77, 107}, {0x74, 104}, {0x79, 109},
      {0x75, 111}, {0x7A, 59},  {0x78, 60},  {0x63, 61},  {0x76, 62},  {0x60, 63},  {0x61, 64},  {0x62, 65},
      {0x64, 66},  {0x65, 67},  {0x6D, 68},  {0x67, 87},  {0x6F, 88},
  };
  for (auto [mac, evdev] : keys) t[mac] = static_cast<uint8_t>(evdev);
  return t;
}();

constexpr xkb_keycode_t evdev_offset = 8;

// Only called once the libraries are loaded: every object below was made through them.
const XkbLibrary& xkb() { return **xkb_library(); }

struct ContextFree {
  void operator()(xkb_context* c) const { xkb().context_unref(c); }
};
struct KeymapFree {
  void operator()(xkb_keymap* k) const { xkb().keymap_unref(k); }
};
struct StateFree {
  void operator()(xkb_state* s) const { xkb().state_unref(s); }
};
struct XcbFree {
  void operator()(xcb_connection_t* c) const { xkb().xcb_disconnect(c); }
};

using Context = std::unique_ptr<xkb_context, ContextFree>;
using Keymap = std::unique_ptr<xkb_keymap, KeymapFree>;
using State = std::unique_ptr<xkb_state, StateFree>;

Result<Context> new_context() {
  auto lib = xkb_library();
  if (!lib) return std::unexpected(lib.error());
  Context ctx((*lib)->context_new(XKB_CONTEXT_NO_FLAGS));
  if (!ctx) return fail("the keyboard layout cannot be read");
  (*lib)->context_set_log_level(ctx.get(), XKB_LOG_LEVEL_CRITICAL);
  return ctx;
}

bool is_dead_keysym(xkb_keysym_t sym) { return sym >= XKB_KEY_dead_grave && sym <= 0xfe93; }

}  // namespace

struct KeyboardLayout::Impl {
  Keymap keymap;
  State state;  // no modifier held, the keypad's number lock on, the layout group in use
};

KeyboardLayout::KeyboardLayout(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeyboardLayout::KeyboardLayout(KeyboardLayout&&) noexcept = default;
KeyboardLayout& KeyboardLayout::operator=(KeyboardLayout&&) noexcept = default;
KeyboardLayout::~KeyboardLayout() = default;

std::optional<uint8_t> mac_key_to_x_keycode(int mac_key_code) {
  if (mac_key_code < 0 || mac_key_code >= static_cast<int>(mac_to_evdev.size())) return std::nullopt;
  uint8_t evdev = mac_to_evdev[static_cast<std::size_t>(mac_key_code)];
  if (evdev == 0) return std::nullopt;
  return static_cast<uint8_t>(evdev + evdev_offset);
}

std::optional<KeyTyped> KeyboardLayout::translate(int mac_key_code) const {
  if (mac_key_code < 0 || mac_key_code >= static_cast<int>(mac_to_evdev.size())) return std::nullopt;
  uint8_t evdev = mac_to_evdev[static_cast<std::size_t>(mac_key_code)];
  if (evdev == 0) return std::nullopt;
  xkb_keycode_t code = evdev + evdev_offset;
  KeyTyped typed;
  typed.dead = is_dead_keysym(xkb().state_key_get_one_sym(impl_->state.get(), code));
  uint32_t cp = typed.dead ? 0 : xkb().state_key_get_utf32(impl_->state.get(), code);
  if (cp == 0 && !typed.dead) return std::nullopt;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    typed.units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    typed.units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else if (cp != 0) {
    typed.units.push_back(static_cast<char16_t>(cp));
  }
  return typed;
}

namespace {
Result<KeyboardLayout> layout_of(Keymap keymap, xkb_layout_index_t group) {
  const XkbLibrary& lib = xkb();
  State state(lib.state_new(keymap.get()));
  if (!state) return fail("the keyboard layout cannot be read");
  xkb_mod_mask_t locked = 0;
  xkb_mod_index_t num = lib.keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_NUM);
  if (num != XKB_MOD_INVALID) locked |= xkb_mod_mask_t{1} << num;
  lib.state_update_mask(state.get(), 0, 0, locked, 0, 0, group);
  auto impl = std::make_unique<KeyboardLayout::Impl>();
  impl->keymap = std::move(keymap);
  impl->state = std::move(state);
  return KeyboardLayout(std::move(impl));
}
}  // namespace

Result<KeyboardLayout> current_keyboard_layout() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("there is no display to read the keyboard layout from");
  auto loaded = xkb_library();
  if (!loaded) return std::unexpected(loaded.error());
  const XkbLibrary& lib = **loaded;
  std::unique_ptr<xcb_connection_t, XcbFree> conn(lib.xcb_connect(display, nullptr));
  if (!conn || lib.xcb_connection_has_error(conn.get())) return fail("the display cannot be reached");
  if (!lib.x11_setup_xkb_extension(conn.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    return fail("the display has no keyboard extension");
  }
  int32_t device = lib.x11_get_core_keyboard_device_id(conn.get());
  if (device == -1) return fail("the display has no keyboard");
  auto ctx = new_context();
  if (!ctx) return std::unexpected(ctx.error());
  Keymap keymap(lib.x11_keymap_new_from_device(ctx->get(), conn.get(), device, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return fail("the keyboard layout cannot be read");
  State live(lib.x11_state_new_from_device(keymap.get(), conn.get(), device));
  xkb_layout_index_t group = live ? lib.state_serialize_layout(live.get(), XKB_STATE_LAYOUT_EFFECTIVE) : 0;
  return layout_of(std::move(keymap), group);
}

Result<KeyboardLayout> named_keyboard_layout(const std::string& layout, const std::string& variant) {
  auto ctx = new_context();
  if (!ctx) return std::unexpected(ctx.error());
  xkb_rule_names names{};
  names.rules = "evdev";
  names.model = "pc105";
  names.layout = layout.c_str();
  names.variant = variant.c_str();
  Keymap keymap(xkb().keymap_new_from_names(ctx->get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return failf("the keyboard layout {} cannot be read", layout);
  return layout_of(std::move(keymap), 0);
}

}  // namespace pellakin::platform
