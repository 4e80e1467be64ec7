#pragma once
// The keyboard layout in use, read through xkbcommon, answering what each key of a Mac keyboard
// types as the Mac's own layout translation would: keys are named by the Mac's virtual key codes
// (0 to 127) and mapped to the key at the same place of a PC keyboard.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::platform {

struct KeyTyped {
  std::u16string units;  // what the key types, as UTF-16
  bool dead = false;     // a dead key (an accent waiting for the next key)
};

class KeyboardLayout {
 public:
  struct Impl;
  explicit KeyboardLayout(std::unique_ptr<Impl> impl);
  KeyboardLayout(KeyboardLayout&&) noexcept;
  KeyboardLayout& operator=(KeyboardLayout&&) noexcept;
  ~KeyboardLayout();

  // The key pressed with no modifier key held (the keypad types digits, as on a Mac). Nothing
  // when the code names no key here or the key types nothing.
  std::optional<KeyTyped> translate(int mac_key_code) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The X key code (evdev + 8) of the key at a Mac virtual key code's place; none for codes that
// name no key here.
std::optional<uint8_t> mac_key_to_x_keycode(int mac_key_code);

// The layout and group in use on the X display named by DISPLAY; an error without a display or
// when the display's keyboard cannot be read.
Result<KeyboardLayout> current_keyboard_layout();

// A layout by its XKB names ("us", "de" with variant "nodeadkeys", ...), for machines without a
// display whose keyboard could be read: a test seam.
Result<KeyboardLayout> named_keyboard_layout(const std::string& layout, const std::string& variant = "");

}  // namespace pellakin::platform
