#pragma once
// What the tracker asks of the system: the idle time, the app in front and its window's texts,
// browser addresses through the automation bridge, whether this process may read other apps'
// windows, and the process activity held while tracking is on. The rules over the raw answers
// (grants, specifiers, the text checks) are the tracker's own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellakin::desktop {

// What the system's watchers report to the tracker: the front app changed, sleep, wake, the screen
// locked or unlocked, the access grants changed.
struct SystemEvent {
  enum class Kind { app_activated, will_sleep, will_power_off, did_wake, locked, unlocked, access_changed };
  Kind kind = Kind::app_activated;
  std::string reason;         // locked: "lock" or "screensaver"
  bool write_unlock = false;  // unlocked: whether an "unlock" event is recorded
};
// Called on the watchers' own threads; it only sends.
using SystemEventSink = std::function<void(const SystemEvent&)>;

struct FrontApp {
  std::string bundle_id;  // empty: the app has none
  std::optional<std::string> name;
  std::optional<std::string> bundle_path;
  int pid = 0;
};

// An app (window 0) or one of its windows, as the accessibility reads name them.
struct AxElement {
  int pid = 0;
  uint64_t window = 0;
  bool operator==(const AxElement&) const = default;
};
// An attribute's value: a text, another element or a number.
using AxValue = std::variant<std::string, AxElement, int64_t>;

// A browser's automation permission for this app.
enum class AutomationGrant : uint8_t { granted, not_asked, denied, not_running, unknown };

using FourCharCode = uint32_t;

// Four ASCII characters, the first in the high byte; none for anything else.
inline std::optional<FourCharCode> four_char_code(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  FourCharCode code = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return std::nullopt;
    code = (code << 8) | byte;
  }
  return code;
}
// test seam: the scripted platform and the tests spell codes by their text.
inline std::string four_char_text(FourCharCode code) {
  std::string out(4, ' ');
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return out;
}

// One step of an object specifier, from window 1 inward: an element by index ("cwin" 1) or a
// property by its code ("prop" "cTab").
struct SpecifierStep {
  FourCharCode want = 0;
  FourCharCode form = 0;  // "indx" or "prop"
  int32_t index = 0;
  FourCharCode property = 0;
  bool operator==(const SpecifierStep&) const = default;
};
struct ObjectSpecifier {
  std::vector<SpecifierStep> steps;
  bool operator==(const ObjectSpecifier&) const = default;
};

// The raw answer to a get-data event.
struct GetDataReply {
  int32_t send_status = 0;               // non-zero: no reply came
  std::optional<int32_t> error_number;   // the reply's "errn"
  std::optional<std::string> direct_text;  // the direct object as UTF-8 bytes, unchecked
};

class TrackerPlatform {
 public:
  virtual ~TrackerPlatform() = default;
  // Whether the system offers an idle time at all (looked up at tracking start).
  virtual bool has_idle_source() = 0;
  // Seconds since the last input; none when it cannot be read.
  virtual std::optional<double> idle_seconds() = 0;
  virtual bool accessibility_trusted() = 0;
  // The app in front; none when nothing is.
  virtual std::optional<FrontApp> front_app() = 0;
  // One named attribute of an element ("AXFocusedWindow" of an app, "AXTitle" and "AXDocument"
  // of a window); none when the element has no such value.
  virtual std::optional<AxValue> ax_copy_attribute(const AxElement& element, std::string_view name) = 0;
  // The system's status of the permission check (0, -1744, -1743, -600, ...); with `ask` the
  // user may be prompted and the call waits for the answer. None: the target cannot be named.
  virtual std::optional<int32_t> automation_permission_status(const std::string& bundle_id, bool ask) = 0;
  // Sends a get-data event for `specifier` and waits up to 1 s; never prompts.
  virtual GetDataReply send_get_data(const std::string& bundle_id, const ObjectSpecifier& specifier) = 0;
  // Whether the system knows an application with this id.
  virtual bool app_installed(const std::string& bundle_id) = 0;
  virtual bool app_running(const std::string& bundle_id) = 0;
  // Starts the app in the background, hidden, and waits for the launcher to exit; failures are
  // not reported.
  virtual void launch_app_hidden(const std::string& bundle_id) = 0;
  // The app's category as the system describes it ("public.app-category.*"), empty when unknown.
  virtual std::string app_category(const FrontApp& app) = 0;
  // What the user can do so that the browser's address can be read, when the last ask about it
  // could not see to it; none otherwise.
  virtual std::optional<std::string> browser_remedy(const std::string&) { return std::nullopt; }
  // Starts the observers of app switches, the screen saver, sleep, power-off and the session
  // lock; they live as long as the process.
  virtual void watch_system_events(SystemEventSink) {}
  // Held from tracking start to tracking stop.
  virtual void begin_activity() = 0;
  virtual void end_activity() = 0;
};

// This system's back end.
std::shared_ptr<TrackerPlatform> system_tracker_platform();

}  // namespace pellakin::desktop
