// Its batch compiles it after files that include Xlib, whose Status macro would rename ours.
#undef Status
#include "desktop/src/platform/x11_hotkeys.hpp"

// Xlib's headers use its Status macro, which a file before this one in the batch may have
// undefined; the first of them to be read here needs it.
#define Status int
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
// Xlib's macro would hide our own Status type below.
#undef Status

#include <array>
#include <map>

#include "base/text/utf8.hpp"
#include "desktop/src/platform/accelerator.hpp"

namespace pellakin::desktop {
namespace {

// Caps Lock and Num Lock must not change whether a shortcut fires.
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kCountedModifiers = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

}  // namespace

struct X11Hotkeys::Impl {
  struct Grab {
    ShortcutEvent shape;
    int keycode = 0;
    unsigned modifiers = 0;
    bool held = false;  // its press was delivered, its release not yet
  };
  std::function<void(const ShortcutEvent&)> handler;
  Display* display = nullptr;
  GdkWindow* root = nullptr;
  std::map<std::string, Grab> grabs;  // by lower-case accelerator

  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* event = static_cast<XEvent*>(raw);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const unsigned state = event->xkey.state & kCountedModifiers;
    const bool press = event->type == KeyPress;
    for (auto& [text, grab] : self->grabs) {
      if (static_cast<int>(event->xkey.keycode) != grab.keycode) continue;
      // The key's release ends the shortcut whatever is still held: people let go of the
      // modifiers first as often as of the key.
      if (press ? state != grab.modifiers : !grab.held) continue;
      grab.held = press;
      ShortcutEvent out = grab.shape;
      out.pressed = press;
      if (self->handler) self->handler(out);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
};

X11Hotkeys::X11Hotkeys(std::function<void(const ShortcutEvent&)> handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  impl_->display = gdk_x11_display_get_xdisplay(display);
  impl_->root = gdk_get_default_root_window();
  // A held key sends one press and one release, not a train of both.
  XkbSetDetectableAutoRepeat(impl_->display, True, nullptr);
  gdk_window_add_filter(impl_->root, &Impl::filter, impl_.get());
}

X11Hotkeys::~X11Hotkeys() {
  if (!impl_->display) return;
  while (!impl_->grabs.empty()) ungrab(impl_->grabs.begin()->first);
  gdk_window_remove_filter(impl_->root, &Impl::filter, impl_.get());
}

Status X11Hotkeys::grab(const std::string& accelerator) {
  if (!impl_->display) return std::unexpected("global shortcuts are not available on Wayland");
  const std::string text = text::ascii_lower(accelerator);
  auto shape = parse_accelerator(text);
  if (!shape) return std::unexpected("not a shortcut: " + accelerator);
  if (impl_->grabs.contains(text)) return {};
  const KeySym sym = XStringToKeysym(shape->key.c_str());
  const int keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(impl_->display, sym);
  if (keycode == 0) return std::unexpected("no key " + shape->key + " on this keyboard");
  unsigned modifiers = (shape->ctrl ? ControlMask : 0) | (shape->alt ? Mod1Mask : 0) |
                       (shape->shift ? ShiftMask : 0) | (shape->super ? Mod4Mask : 0);
  const Window root = DefaultRootWindow(impl_->display);
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned lock : kLockVariants) XGrabKey(impl_->display, keycode, modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(impl_->display, False);
  if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
    for (unsigned lock : kLockVariants) XUngrabKey(impl_->display, keycode, modifiers | lock, root);
    XSync(impl_->display, False);
    return std::unexpected("another program holds " + text);
  }
  impl_->grabs[text] = Impl::Grab{*shape, keycode, modifiers};
  return {};
}

void X11Hotkeys::ungrab(const std::string& accelerator) {
  auto it = impl_->grabs.find(text::ascii_lower(accelerator));
  if (it == impl_->grabs.end() || !impl_->display) return;
  const Window root = DefaultRootWindow(impl_->display);
  for (unsigned lock : kLockVariants) XUngrabKey(impl_->display, it->second.keycode, it->second.modifiers | lock, root);
  XFlush(impl_->display);
  impl_->grabs.erase(it);
}

}  // namespace pellakin::desktop

// Xlib's own definition again for the files compiled after this one in its batch.
#define Status int
