// A second X client for the stop-key tests: whether a key combination is free to grab on the
// root window, and a press of it through XTest, as a person's would arrive.
//   pk_key_grab_probe held|press DISPLAY KEYSYM [ctrl] [alt] [shift]
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool refused = false;

int note_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) refused = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  Display* d = XOpenDisplay(argv[2]);
  if (!d) return 3;
  const KeyCode key = XKeysymToKeycode(d, XStringToKeysym(argv[3]));
  if (key == 0) return 4;
  unsigned mask = 0;
  std::vector<KeyCode> held;
  for (int i = 4; i < argc; ++i) {
    const char* sym = std::strcmp(argv[i], "ctrl") == 0 ? "Control_L" : std::strcmp(argv[i], "alt") == 0 ? "Alt_L" : "Shift_L";
    mask |= std::strcmp(argv[i], "ctrl") == 0 ? ControlMask : std::strcmp(argv[i], "alt") == 0 ? Mod1Mask : ShiftMask;
    held.push_back(XKeysymToKeycode(d, XStringToKeysym(sym)));
  }
  const Window root = DefaultRootWindow(d);
  if (mode == "held") {
    XSetErrorHandler(note_error);
    XGrabKey(d, key, mask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (!refused) XUngrabKey(d, key, mask, root);
    XSync(d, False);
    std::puts(refused ? "held" : "free");
  } else if (mode == "press") {
    for (KeyCode k : held) XTestFakeKeyEvent(d, k, True, CurrentTime);
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    XSync(d, False);
  } else {
    return 2;
  }
  XCloseDisplay(d);
  return 0;
}
