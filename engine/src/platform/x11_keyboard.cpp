#include "engine/src/platform/x11_keyboard.hpp"

#include "engine/src/platform/x11_display.hpp"

#include <thread>

#include "base/text/utf8.hpp"
#include "engine/src/platform/keyboard_layout.hpp"

namespace pellakin::platform {

std::vector<TypingItem> typing_items(std::string_view text) {
  std::vector<TypingItem> items;
  TypingItem pending;
  auto close = [&] {
    if (pending.units > 0) items.push_back(std::move(pending));
    pending = TypingItem{};
  };
  bool after_cr = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = text::next_code_point(text, pos);
    const bool lf_after_cr = after_cr && c == U'\n';
    after_cr = c == U'\r';
    if (lf_after_cr) continue;
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      close();
      items.push_back(TypingItem{c == U'\t' ? TypingItem::Kind::tab_key : TypingItem::Kind::return_key, {}, 0});
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    const std::size_t units = c > 0xFFFF ? 2 : 1;
    if (pending.units + units > 16) close();
    pending.text.push_back(c);
    pending.units += units;
  }
  close();
  return items;
}

X11Keyboard::X11Keyboard(std::shared_ptr<X11Connection> connection) : x_(std::move(connection)) {}

namespace {

constexpr std::string_view kNoKeyEvent = "could not create a key event";

void tap_key(Display* d, KeyCode code) {
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
}

// A key code that has no symbol, to type characters the layout lacks; 0 when all are used.
KeyCode spare_keycode(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!map) return 0;
  KeyCode found = 0;
  for (int code = max; code >= min && !found; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
    if (empty) found = static_cast<KeyCode>(code);
  }
  XFree(map);
  return found;
}

KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 | c);
}

}  // namespace

Status X11Keyboard::type_text(std::string_view text, const std::function<bool()>& stop) {
  auto items = typing_items(text);
  if (items.empty()) return {};
  for (const auto& item : items) {
    if (stop && stop()) return fail("stopped by the user before the action finished");
    {
      std::lock_guard guard(x_->lock);
      Display* d = x_->get();
      if (!d || !has_xtest(d)) return fail(std::string(kNoKeyEvent));
      if (item.kind != TypingItem::Kind::chunk) {
        KeyCode code = XKeysymToKeycode(d, item.kind == TypingItem::Kind::tab_key ? XK_Tab : XK_Return);
        if (!code) return fail(std::string(kNoKeyEvent));
        tap_key(d, code);
      } else {
        KeyCode spare = spare_keycode(d);
        if (!spare) return fail(std::string(kNoKeyEvent));
        for (char32_t c : item.text) {
          // The spare key is mapped to the character, pressed, and given back afterwards; the
          // round trip lets the app see the new mapping before the key.
          KeySym sym = keysym_of(c);
          KeySym pair[2] = {sym, sym};
          XChangeKeyboardMapping(d, spare, 2, pair, 1);
          XSync(d, False);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          tap_key(d, spare);
          XSync(d, False);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, spare, 2, none, 1);
      }
      XSync(d, False);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  return {};
}

Status X11Keyboard::press_key(uint16_t key_code, uint64_t flags) {
  std::unique_lock guard(x_->lock);
  Display* d = x_->get();
  auto code = mac_key_to_x_keycode(key_code);
  if (!d || !has_xtest(d) || !code) return fail(std::string(kNoKeyEvent));
  auto modifiers = modifier_codes(d, flags);
  hold_modifiers(d, modifiers, true);
  XTestFakeKeyEvent(d, *code, True, CurrentTime);
  XSync(d, False);
  guard.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(4));
  guard.lock();
  // The key-up is always posted, so no key stays down.
  XTestFakeKeyEvent(d, *code, False, CurrentTime);
  hold_modifiers(d, modifiers, false);
  XSync(d, False);
  guard.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(4));
  return {};
}

}  // namespace pellakin::platform
