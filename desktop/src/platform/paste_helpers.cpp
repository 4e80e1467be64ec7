#include "desktop/src/platform/paste_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/text/utf8.hpp"

// Last: Xlib's macros (Status, None, Bool) would clash with the project's names.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's macro would hide our own Status type below.
#undef Status

namespace pellakin::desktop {
namespace {

constexpr const char* kNoKeyEvent = "Could not create a keyboard event";

struct VirtualKeySym {
  uint16_t code;
  KeySym sym;
};

// The keys dictation sends, by their virtual key code; Command is this desktop's Control.
constexpr VirtualKeySym kVirtualKeySyms[] = {
    {vkey::kA, XK_a},          {vkey::kZ, XK_z},           {vkey::kX, XK_x},         {vkey::kC, XK_c},
    {vkey::kV, XK_v},          {vkey::kReturn, XK_Return}, {vkey::kTab, XK_Tab},     {vkey::kSpace, XK_space},
    {vkey::kDelete, XK_BackSpace}, {vkey::kEscape, XK_Escape}, {vkey::kCommand, XK_Control_L},
    {vkey::kShift, XK_Shift_L}, {vkey::kOption, XK_Alt_L}, {vkey::kControl, XK_Control_L},
    {vkey::kLeft, XK_Left},    {vkey::kRight, XK_Right},   {vkey::kDown, XK_Down},   {vkey::kUp, XK_Up},
};

std::optional<KeySym> keysym_of(uint16_t code) {
  for (const auto& entry : kVirtualKeySyms)
    if (entry.code == code) return entry.sym;
  return std::nullopt;
}

std::vector<KeySym> flag_keysyms(uint64_t flags) {
  std::vector<KeySym> held;
  if (flags & (keyflag::kControl | keyflag::kCommand)) held.push_back(XK_Control_L);
  if (flags & keyflag::kShift) held.push_back(XK_Shift_L);
  if (flags & keyflag::kOption) held.push_back(XK_Alt_L);
  return held;
}

// Keycodes without symbols that this process mapped to characters. They keep their last
// character: a program reads the keyboard map only when it gets to the key press, so changing a
// key's mapping soon after pressing it would make the program read the new character. So a key
// that already holds the character is pressed again, and otherwise a free key or the one used
// longest ago is mapped anew.
struct BorrowedKey {
  KeyCode code;
  char32_t character;
  uint64_t used;
};
std::mutex g_borrowed_keys_mutex;
std::vector<BorrowedKey> g_borrowed_keys;
uint64_t g_key_clock = 0;

bool borrowed(KeyCode code) {
  return std::any_of(g_borrowed_keys.begin(), g_borrowed_keys.end(), [&](const BorrowedKey& k) { return k.code == code; });
}

// The keycodes with no symbols that are not borrowed yet, the highest last.
std::vector<KeyCode> free_keycodes(Display* d) {
  std::vector<KeyCode> out;
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d, &low, &high);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  if (!map) return out;
  for (int code = low; code <= high; ++code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - low) * per + i] == NoSymbol;
    if (empty && !borrowed(static_cast<KeyCode>(code))) out.push_back(static_cast<KeyCode>(code));
  }
  XFree(map);
  return out;
}

// Code points of UTF-16 units; a lone surrogate becomes U+FFFD.
std::vector<char32_t> code_points(const std::u16string& text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out.push_back(c);
  }
  return out;
}

void press_and_release(Display* d, KeyCode code) {
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
}

KeySym keysym_of_character(char32_t c) {
  // Latin-1 keysyms are the code points themselves; every other character has 0x01000000 added.
  return c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 | c);
}

struct CharKey {
  KeyCode code;
  bool shift;
};

// The keyboard's own key for the character, on its first or its shifted level.
std::optional<CharKey> keyboard_key(Display* d, char32_t c) {
  const KeySym sym = keysym_of_character(c);
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0 || borrowed(code)) return std::nullopt;
  if (XkbKeycodeToKeysym(d, code, 0, 0) == sym) return CharKey{code, false};
  if (XkbKeycodeToKeysym(d, code, 0, 1) == sym) return CharKey{code, true};
  return std::nullopt;
}

// A character the keyboard has is typed with its own key; any other gets a borrowed key.
bool type_text(Display* d, const std::u16string& text) {
  std::lock_guard lock(g_borrowed_keys_mutex);
  auto unused = free_keycodes(d);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  std::vector<CharKey> presses;
  auto send_presses = [&] {
    XSync(d, False);
    for (const auto& press : presses) {
      if (press.shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      press_and_release(d, press.code);
      if (press.shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    }
    XSync(d, False);
    presses.clear();
  };
  auto pending = [&](KeyCode code) {
    return std::any_of(presses.begin(), presses.end(), [&](const CharKey& p) { return p.code == code; });
  };
  auto key_for = [&](char32_t c) -> std::optional<CharKey> {
    if (auto own = keyboard_key(d, c); own && (!own->shift || shift != 0)) return own;
    for (auto& k : g_borrowed_keys)
      if (k.character == c) {
        k.used = ++g_key_clock;
        return CharKey{k.code, false};
      }
    BorrowedKey* key = nullptr;
    if (!unused.empty()) {
      g_borrowed_keys.push_back({unused.back(), 0, 0});
      unused.pop_back();
      key = &g_borrowed_keys.back();
    } else {
      auto oldest = [&] {
        BorrowedKey* found = nullptr;
        for (auto& k : g_borrowed_keys)
          if (!pending(k.code) && (!found || k.used < found->used)) found = &k;
        return found;
      };
      // More distinct characters than keys: the presses so far go first, then keys are mapped again.
      if (!(key = oldest()) && !presses.empty()) {
        send_presses();
        key = oldest();
      }
    }
    if (!key) return std::nullopt;
    const KeySym sym = keysym_of_character(c);
    KeySym pair[2] = {sym, sym};
    XChangeKeyboardMapping(d, key->code, 2, pair, 1);
    key->character = c;
    key->used = ++g_key_clock;
    return CharKey{key->code, false};
  };
  for (char32_t c : code_points(text)) {
    auto code = key_for(c);
    if (!code) return false;
    presses.push_back(*code);
  }
  send_presses();
  return true;
}

}  // namespace

std::unique_ptr<KeyEventSource> KeyEventSource::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::unique_ptr<KeyEventSource>(new KeyEventSource(d));
}

bool keyboard_input_trusted() {
  // Under Wayland an X display may still open (XWayland), but its key events reach no native app.
  if (const char* session = std::getenv("XDG_SESSION_TYPE"); session && std::string_view(session) == "wayland")
    return false;
  auto source = KeyEventSource::open();
  if (!source) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(static_cast<Display*>(source->display()), &event_base, &error_base, &major, &minor);
}

KeyEventSource::~KeyEventSource() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

Status post_key_event(KeyEventSource* source, uint16_t key_code, bool key_down,
                                const std::optional<std::u16string>& text, uint64_t flags) {
  std::unique_ptr<KeyEventSource> own;
  if (!source) {
    own = KeyEventSource::open();
    source = own.get();
  }
  if (!source) return std::unexpected(kNoKeyEvent);
  auto* d = static_cast<Display*>(source->display());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return std::unexpected(kNoKeyEvent);
  // The press types the text whole; its release has nothing left to let go of (a release of the
  // key itself would reach the focused app without its press).
  if (text) {
    if (key_down && !type_text(d, *text)) return std::unexpected(kNoKeyEvent);
    return {};
  }
  auto sym = keysym_of(key_code);
  const KeyCode code = sym ? XKeysymToKeycode(d, *sym) : 0;
  if (code == 0) return std::unexpected(kNoKeyEvent);
  // The flags replace whatever is held: they are pressed around this one event only.
  std::vector<KeyCode> held;
  for (KeySym m : flag_keysyms(flags))
    if (KeyCode mc = XKeysymToKeycode(d, m); mc != 0 && mc != code) held.push_back(mc);
  for (KeyCode mc : held) XTestFakeKeyEvent(d, mc, True, CurrentTime);
  XTestFakeKeyEvent(d, code, key_down ? True : False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);
  return {};
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    if (text::is_unicode_space(text::next_code_point(s, pos))) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

namespace {

// Runs `job` on the main thread and waits for its value; none when the shell is gone, or when the
// loop ended before the job ran (a job left in a finished loop never runs).
template <class T>
std::optional<T> on_main_and_wait(MainThreadLink& main, std::function<T()> job) {
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  if (!main.post([done, job = std::move(job)] { done->set_value(job()); })) return std::nullopt;
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace

std::optional<std::string> clipboard_read_text(MainThreadLink& main, Shell* shell) {
  auto text = on_main_and_wait<std::optional<std::string>>(main, [shell] { return shell->clipboard_text(); });
  return text ? *text : std::nullopt;
}

void clipboard_write_text(MainThreadLink& main, Shell* shell, const std::string& text) {
  (void)on_main_and_wait<bool>(main, [shell, text] {
    shell->set_clipboard_text(text);
    return true;
  });
}

void clipboard_clear(MainThreadLink& main, Shell* shell) {
  (void)on_main_and_wait<bool>(main, [shell] {
    shell->clear_clipboard();
    return true;
  });
}

}  // namespace pellakin::desktop

// Xlib's own definition again for the files compiled after this one in its batch.
#define Status int
