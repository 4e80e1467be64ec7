#pragma once
// The records of the application's state files: state.json, settings.json, seen.json and
// sync_state.json. Each is read by the rules of load_or_default and written whole, pretty, keys
// in order.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop {

struct StateFile {
  std::string install_id;
  std::string subject;  // "business:user" of the last confirmed account; empty when none
};

struct Groups {
  bool leads = true;
  bool payments = true;
  bool tasks = true;
  bool uptime = true;
  bool inbox = true;
  bool other = false;
};

struct DesktopSettings {
  Groups groups;
  std::optional<std::string> default_project_id;
};

struct Seen {
  std::vector<std::string> ids;
  std::optional<std::string> last_seen;
};

struct SyncState {
  std::map<std::string, std::string> pushed;
  std::optional<std::string> rejected;
  std::optional<uint64_t> last_ok_ms;
  std::optional<uint64_t> last_try_ms;
  std::optional<std::string> last_error;
  uint32_t attempts = 0;
};

Status read_state_file(const Json& value, StateFile& out);
Status read_desktop_settings(const Json& value, DesktopSettings& out);
Status read_seen(const Json& value, Seen& out);
Status read_sync_state(const Json& value, SyncState& out);

Json desktop_settings_json(const DesktopSettings& settings);
Json seen_json(const Seen& seen);
Json sync_state_json(const SyncState& state);

// The answer of get_settings and set_settings: compact, keys in order.
std::string settings_reply(const DesktopSettings& settings);

// Writes state.json in the common form; the error is the caller's to report.
Status save_state_file(const std::filesystem::path& path, const std::string& install_id, const std::string& subject);

// The installation id that the bytes of a state.json that could not be read still hold: the
// first "install_id" member whose value is UUID text, however broken the rest.
std::optional<std::string> install_id_in(std::string_view bytes);

// state.json as the start needs it: an installation id always. An unreadable file is moved
// aside and its id kept when its bytes still hold one; else a new id is made. The file is
// written whenever it does not hold what is returned; an error of that write fails the load.
Result<StateFile> load_installation_state(const std::filesystem::path& path);

}  // namespace pellakin::desktop
