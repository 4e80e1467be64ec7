#pragma once
// Test helper: corvessa-desktop-scripted started in a private home with its script socket, and
// one request at a time sent to it.
#include <filesystem>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::testing {

// The folder of the desktop programs in the build.
std::string desktop_bin_dir();
// The absolute path of a source file named as __FILE__ names it (the compiler's name is relative
// to the build folder, while a test runs in its own folder).
std::filesystem::path source_path(const char* file);

struct RunOutput {
  std::string out;
  process::ExitStatus status;
};
// Runs corvessa-desktop to its end with `input` on standard input (standard error dropped).
RunOutput run_desktop(const std::vector<std::string>& args, const std::string& input = "",
                      const std::vector<std::pair<std::string, std::string>>& env = {});

// One query through the sqlite3 program, its rows as text without the last newline (a busy wait
// of 5 s while the program writes the database).
std::string sqlite3_query(const std::filesystem::path& db, const std::string& sql);

// The request of a call the tray page makes to one of the app's commands.
Json tray_call(const std::string& command, Json args = Json::object());
// The app's data folder below a home.
inline constexpr const char* kDataFolder = ".local/share/app.corvessa.desktop";
// The environment of a program that tracks time in a test: the service out of reach, the day in UTC.
inline const std::vector<std::pair<std::string, std::string>> kTrackingEnv = {
    {"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/base/"}, {"TZ", "UTC"}};
// The error of a command's answer, or the whole answer marked when it holds none.
std::string error_of(const Json& answer);

class ScriptedApp {
 public:
  // `home` holds HOME, XDG_DATA_HOME, XDG_STATE_HOME below it; `extra` goes to the program.
  ScriptedApp(const std::filesystem::path& home, const std::vector<std::string>& extra = {},
              const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ScriptedApp();

  // One request, its answer; a null answer when the program went away or gave none in two minutes.
  Json request(const Json& op);
  // The two halves, for requests whose answers come later (several in flight at once).
  bool send(const Json& op);
  Json next_answer();
  // Waits for the program to end: its exit status. One still running after a minute is killed
  // (a status that is not success).
  process::ExitStatus wait();
  // Asks the program to quit, then waits as wait() does.
  process::ExitStatus quit();
  // Whether the program has ended, without waiting (wait() then gives its status at once).
  bool ended();

  std::filesystem::path data_dir() const { return home_ / kDataFolder; }
  std::filesystem::path log_dir() const { return home_ / ".local/state/app.corvessa.desktop"; }
  const std::string& started_error() const { return error_; }
  pid_t pid() const { return child_.pid(); }

 private:
  std::filesystem::path home_;
  process::Child child_;
  int fd_ = -1;
  std::string buffer_;
  std::string error_;
  std::optional<process::ExitStatus> ended_;
  // The program's own standard error and output, and how far each log file reached at the start:
  // what comes after is read for a sanitizer's report, once.
  std::filesystem::path output_;
  std::vector<std::pair<std::filesystem::path, std::uintmax_t>> log_starts_;
  bool faults_read_ = false;
  void read_fault_reports();
};

// A call the tray page makes on `app`: its answer.
inline Json tray(ScriptedApp& app, const std::string& command, Json args = Json::object()) {
  return app.request(tray_call(command, std::move(args)));
}

}  // namespace pellakin::desktop::testing
