#include "engine/src/platform/x11_key_grab.hpp"

#include "engine/src/platform/x11_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/text/utf8.hpp"

namespace pellakin::platform {
namespace {

// Caps Lock and Num Lock must not change whether the key fires.
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kCountedModifiers = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

// A refused grab arrives as an X error; the handler is the process's, so it notes only the grab
// connection's refusals and hands everything else to the handler that was there before.
std::atomic<Display*> grabbing{nullptr};
std::atomic<bool> grab_refused{false};
int (*earlier_handler)(Display*, XErrorEvent*) = nullptr;

int note_grab_error(Display* d, XErrorEvent* e) {
  if (d == grabbing.load()) {
    if (e->error_code == BadAccess) grab_refused = true;
    return 0;
  }
  return earlier_handler ? earlier_handler(d, e) : 0;
}

// The stored hotkey form ("Ctrl+Alt+Escape", "F5", "Command+Shift+K"): modifiers, then the key by
// its X name in any case, or by one of the short names people write.
struct KeyChoice {
  unsigned modifiers = 0;
  KeySym sym = NoSymbol;
};

std::optional<KeyChoice> parse_key_choice(std::string_view hotkey) {
  KeyChoice out;
  std::string_view rest = text::trim(hotkey);
  for (;;) {
    auto plus = rest.find('+');
    std::string_view part = text::trim(rest.substr(0, plus));
    if (plus == std::string_view::npos) {
      if (part.empty()) return std::nullopt;
      const std::string lower = text::ascii_lower(part);
      static const std::pair<std::string_view, std::string_view> names[] = {
          {"esc", "Escape"}, {"escape", "Escape"}, {"enter", "Return"}, {"return", "Return"}, {"del", "Delete"},
          {"delete", "Delete"}, {"backspace", "BackSpace"}, {"pageup", "Prior"}, {"pagedown", "Next"},
          {"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"}, {"tab", "Tab"}, {"home", "Home"},
          {"end", "End"}, {"insert", "Insert"}};
      std::string name(part);
      for (const auto& [word, x_name] : names) {
        if (lower == word) name = x_name;
      }
      if (name.size() > 1 && (lower[0] == 'f') && name.find_first_not_of("0123456789", 1) == std::string::npos)
        name[0] = 'F';  // f5: F5
      out.sym = XStringToKeysym(name.c_str());
      if (out.sym == NoSymbol) out.sym = XStringToKeysym(lower.c_str());
      if (out.sym == NoSymbol) return std::nullopt;
      return out;
    }
    const std::string word = text::ascii_lower(part);
    if (word == "ctrl" || word == "control") out.modifiers |= ControlMask;
    else if (word == "alt" || word == "option" || word == "opt") out.modifiers |= Mod1Mask;
    else if (word == "shift") out.modifiers |= ShiftMask;
    else if (word == "super" || word == "cmd" || word == "command" || word == "meta" || word == "win") out.modifiers |= Mod4Mask;
    else return std::nullopt;
    rest.remove_prefix(plus + 1);
  }
}

}  // namespace

struct X11KeyGrab::State {
  Display* display = nullptr;
  int keycode = 0;
  unsigned modifiers = 0;
  int wake[2] = {-1, -1};
  std::function<void(bool)> on_press;
  std::thread waiter;

  void wait_for_presses() {
    const int x_fd = XConnectionNumber(display);
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress && static_cast<int>(event.xkey.keycode) == keycode &&
            (event.xkey.state & kCountedModifiers) == modifiers && on_press) {
          on_press(false);
        }
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }
};

Result<std::unique_ptr<X11KeyGrab>> X11KeyGrab::grab(std::string_view hotkey, std::function<void(bool)> on_press) {
  if (!xl().loaded) return fail("Hotkeys are not available on this system");
  auto choice = parse_key_choice(hotkey);
  if (!choice) return failf("Not a hotkey: {}", hotkey);
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(nullptr);
  if (!state->display) return fail("Hotkeys are not available on this system");
  state->keycode = XKeysymToKeycode(state->display, choice->sym);
  state->modifiers = choice->modifiers;
  std::unique_ptr<X11KeyGrab> grab(new X11KeyGrab(std::move(state)));
  State& st = *grab->state_;
  if (st.keycode == 0) return failf("No such key on this keyboard: {}", hotkey);
  const Window root = DefaultRootWindow(st.display);
  {
    static std::mutex grabbing_one;  // one grab at a time owns the error note
    std::lock_guard one(grabbing_one);
    grabbing = st.display;
    grab_refused = false;
    auto* before = XSetErrorHandler(note_grab_error);
    if (before != note_grab_error) earlier_handler = before;
    for (unsigned lock : kLockVariants)
      XGrabKey(st.display, st.keycode, st.modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
    XSync(st.display, False);
    const bool refused = grab_refused.exchange(false);
    if (refused) {
      for (unsigned lock : kLockVariants) XUngrabKey(st.display, st.keycode, st.modifiers | lock, root);
      XSync(st.display, False);
    }
    grabbing = nullptr;
    if (refused) {
      st.keycode = 0;  // nothing to ungrab at the end
      return failf("Another program holds the hotkey {}", hotkey);
    }
  }
  if (::pipe2(st.wake, O_CLOEXEC) != 0) return fail("Hotkeys are not available on this system");
  st.on_press = std::move(on_press);
  st.waiter = std::thread([&st] { st.wait_for_presses(); });
  return grab;
}

X11KeyGrab::X11KeyGrab(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11KeyGrab::~X11KeyGrab() {
  State& st = *state_;
  if (st.waiter.joinable()) {
    char one = 1;
    (void)!::write(st.wake[1], &one, 1);
    st.waiter.join();
  }
  for (int fd : st.wake) {
    if (fd >= 0) ::close(fd);
  }
  if (!st.display) return;
  if (st.keycode != 0) {
    const Window root = DefaultRootWindow(st.display);
    for (unsigned lock : kLockVariants) XUngrabKey(st.display, st.keycode, st.modifiers | lock, root);
    XSync(st.display, False);
  }
  XCloseDisplay(st.display);
}

}  // namespace pellakin::platform
