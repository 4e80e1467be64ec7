#pragma once
// What dictation needs to put text where the keyboard focus is: one synthetic key event, tidy
// white space, and the clipboard. They block; call them from the blocking pool, never from the
// main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Virtual key codes of the keys dictation presses (the Mac keyboard's numbering).
namespace vkey {
inline constexpr uint16_t kA = 0x00, kZ = 0x06, kX = 0x07, kC = 0x08, kV = 0x09, kReturn = 0x24, kTab = 0x30,
                          kSpace = 0x31, kDelete = 0x33, kEscape = 0x35, kCommand = 0x37, kShift = 0x38,
                          kOption = 0x3A, kControl = 0x3B, kLeft = 0x7B, kRight = 0x7C, kDown = 0x7D, kUp = 0x7E;
}
// Modifier flags of a key event.
namespace keyflag {
inline constexpr uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;
}

// A connection to the display that key events go to; the caller owns it.
class KeyEventSource {
 public:
  // None without a display.
  static std::unique_ptr<KeyEventSource> open();
  ~KeyEventSource();
  void* display() const { return display_; }

 private:
  explicit KeyEventSource(void* display) : display_(display) {}
  void* display_ = nullptr;
};

// Whether this program may post keyboard input: a display opens and it has XTest (false under
// Wayland or with no display). Stands in for the Accessibility trust pasting needs elsewhere.
bool keyboard_input_trusted();

// Posts one key press or release with exactly `flags` held (Command acts as Control here). With
// `text`, the press types that text instead of the key's own character. Without a source the
// default display is opened for the call. Fails with "Could not create a keyboard event".
Status post_key_event(KeyEventSource* source, uint16_t key_code, bool key_down,
                      const std::optional<std::u16string>& text, uint64_t flags);

// Runs of Unicode white space become one space; none is left at either end.
std::string collapse_white_space(std::string_view text);

// The shell's clipboard, used on its main thread while the caller waits. `shell` is touched only
// there, so a caller on another thread may outlive it: once the link is detached these do nothing.
std::optional<std::string> clipboard_read_text(MainThreadLink& main, Shell* shell);
void clipboard_write_text(MainThreadLink& main, Shell* shell, const std::string& text);
void clipboard_clear(MainThreadLink& main, Shell* shell);

}  // namespace pellakin::desktop
