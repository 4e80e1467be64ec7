#include "desktop/testing/scripted_app.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/sanitizer_report.hpp"

namespace pellakin::desktop::testing {

namespace {
// Bounds that only keep a stuck program from hanging a test run: every step of a test answers
// within a second or two, a loaded machine's slowest well inside these.
constexpr auto kAnswerLimit = std::chrono::seconds(120);
constexpr auto kEndLimit = std::chrono::seconds(60);
}  // namespace

std::string sqlite3_query(const std::filesystem::path& db, const std::string& sql) {
  process::Command cmd("sqlite3");
  cmd.args({"-batch", "-cmd", ".timeout 5000", db.string(), sql});
  auto out = process::run(std::move(cmd));
  if (!out) return "run failed: " + out.error();
  std::string text = out->out + out->err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string desktop_bin_dir() {
  const char* dir = std::getenv("CORVESSA_TEST_BIN_DIR");
  return dir ? dir : "desktop";
}

std::filesystem::path source_path(const char* file) {
  std::error_code ec;
  const auto build_root = std::filesystem::absolute(std::filesystem::path(desktop_bin_dir()) / "..", ec);
  return (build_root / file).lexically_normal();
}

RunOutput run_desktop(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  process::Command cmd(desktop_bin_dir() + "/corvessa-desktop");
  cmd.args(args).std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  for (const auto& [k, v] : env) cmd.env(k, v);
  RunOutput result;
  auto child = cmd.spawn();
  if (!child) return result;
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t n = ::write(child->stdin_pipe().get(), rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  child->stdin_pipe().reset();
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe().get(), chunk, sizeof(chunk))) > 0) result.out.append(chunk, static_cast<std::size_t>(n));
  if (auto status = child->wait()) result.status = *status;
  return result;
}

ScriptedApp::ScriptedApp(const std::filesystem::path& home, const std::vector<std::string>& extra,
                         const std::vector<std::pair<std::string, std::string>>& env)
    : home_(home) {
  auto socket_dir = home / "script";
  std::filesystem::create_directories(socket_dir);
  ::chmod(socket_dir.c_str(), 0700);
  auto socket_path = (socket_dir / "s.sock").string();
  process::Command cmd(desktop_bin_dir() + "/corvessa-desktop-scripted");
  cmd.arg("--script-socket").arg(socket_path).args(extra);
  cmd.env("HOME", home.string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME").env_remove("XDG_CONFIG_HOME");
  cmd.env_remove("CORVESSA_LOG").env_remove("CORVESSA_SERVICE_URL");
  for (const auto& [k, v] : env) cmd.env(k, v);
  // The log file has the program's own lines, and its engine's; a sanitizer writes to standard
  // error, which is read with the log for a report once the program ends.
  output_ = home / "scripted-program.out";
  { std::ofstream(output_, std::ios::trunc); }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir(), ec))
    if (entry.is_regular_file(ec)) log_starts_.emplace_back(entry.path(), entry.file_size(ec));
  cmd.std_in(process::Stdio::null).output_to_file(output_.string());
  cmd.die_with_parent();  // a crashed test leaves no program (and so none of its children) behind
  auto child = cmd.spawn();
  if (!child) {
    error_ = child.error();
    return;
  }
  child_ = std::move(*child);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
  // The bound on the wait only keeps a broken start from hanging the test.
  for (int i = 0; i < 1000 && fd_ < 0; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      fd_ = fd;
      break;
    }
    ::close(fd);
    auto polled = child_.try_wait();
    if (!polled) break;  // no longer our child: nothing more to wait for
    if ((ended_ = *polled)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ScriptedApp::~ScriptedApp() {
  if (fd_ >= 0) ::close(fd_);
  read_fault_reports();  // what a program still running wrote so far
}

void ScriptedApp::read_fault_reports() {
  if (faults_read_ || output_.empty()) return;
  faults_read_ = true;
  std::string written = pellakin::testing::read_file(output_);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir(), ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::uintmax_t start = 0;
    for (const auto& [path, size] : log_starts_)
      if (path == entry.path()) start = size;
    const std::string text = pellakin::testing::read_file(entry.path());
    if (start < text.size()) written.append(text, static_cast<std::size_t>(start));
  }
  if (auto report = pellakin::testing::sanitizer_report(written)) pellakin::testing::report_fault("corvessa-desktop-scripted", *report);
}

Json tray_call(const std::string& command, Json args) {
  return {{"op", "invoke"},
          {"window", "tray"},
          {"url", "corvessa-app://localhost/index.html"},
          {"command", command},
          {"args", std::move(args)}};
}

Json ScriptedApp::request(const Json& op) {
  if (!send(op)) return nullptr;
  return next_answer();
}

bool ScriptedApp::send(const Json& op) {
  if (fd_ < 0) return false;
  std::string line = json::write(op) + "\n";
  return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

Json ScriptedApp::next_answer() {
  if (fd_ < 0) return nullptr;
  while (true) {
    auto eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      auto answer = json::parse(buffer_.substr(0, eol));
      buffer_.erase(0, eol + 1);
      return answer ? *answer : Json(nullptr);
    }
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kAnswerLimit).count()));
    if (polled == 0) {
      std::fprintf(stderr, "corvessa-desktop-scripted gave no answer within %lld s\n",
                   static_cast<long long>(kAnswerLimit.count()));
      return nullptr;
    }
    if (polled < 0 && errno == EINTR) continue;
    char chunk[4096];
    ssize_t n = polled > 0 ? ::read(fd_, chunk, sizeof(chunk)) : -1;
    if (n <= 0) return nullptr;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

process::ExitStatus ScriptedApp::wait() {
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  while (!ended() && child_.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended_ || !child_.running()) read_fault_reports();
  if (ended_) return *ended_;
  if (!child_.running()) return process::ExitStatus{};
  // Killed, so the test sees a status that is not success.
  std::fprintf(stderr, "corvessa-desktop-scripted did not end within %lld s; killed\n",
               static_cast<long long>(kEndLimit.count()));
  child_.kill();
  auto status = child_.wait();
  return status ? *status : process::ExitStatus{};
}

process::ExitStatus ScriptedApp::quit() {
  (void)request({{"op", "quit"}});
  return wait();
}

bool ScriptedApp::ended() {
  if (ended_) return true;
  auto polled = child_.try_wait();
  if (polled && *polled) ended_ = **polled;
  return ended_.has_value();
}

std::string error_of(const Json& answer) { return answer.value("error", "(no error) " + answer.dump()); }

}  // namespace pellakin::desktop::testing
