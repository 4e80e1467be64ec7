#include "engine/testing/fake_state_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "base/fs/write_all.hpp"
#include "base/json/json.hpp"
#include "base/testing/free_port.hpp"

namespace pellakin::testing {

namespace {

// A record larger than this ends its connection (the fake's largest are prompts of a few MB).
constexpr std::size_t kLongestLine = 64 << 20;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The folder a state file lies in, opened once: a run may swap a name in a folder it can write
// (a workspace) for a link between two requests, and this server writes as the test's user.
int open_folder(const std::filesystem::path& file) {
  return ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string failed(const std::string& what, const std::filesystem::path& path) {
  return "error " + what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

FakeStateServer::FakeStateServer(std::filesystem::path log, std::filesystem::path scenario)
    : log_(std::move(log)), used_(scenario.string() + ".used") {
  log_folder_ = open_folder(log_);
  used_folder_ = open_folder(used_);
  const auto listener = listen_on_loopback(0, 64);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (listener.fd < 0 || stop_ < 0) {
    if (listener.fd >= 0) ::close(listener.fd);
    return;
  }
  listener_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

FakeStateServer::~FakeStateServer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
  if (stop_ >= 0) ::close(stop_);
  if (log_folder_ >= 0) ::close(log_folder_);
  if (used_folder_ >= 0) ::close(used_folder_);
}

// A state file by its last name in its folder as opened at the start, by its path where that
// folder did not exist then.
int FakeStateServer::open_state(int folder, const std::filesystem::path& file, int flags, mode_t mode) const {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (folder >= 0) return ::openat(folder, file.filename().c_str(), flags, mode);
  return ::open(file.c_str(), flags, mode);
}

// One thread for every fake of the test: each request is answered before the fake goes on, so
// what the test reads after the engine's answer is in the files, in the fakes' order.
void FakeStateServer::serve() {
  std::map<int, std::string> pending;  // a connection's unanswered bytes
  for (;;) {
    std::vector<pollfd> watched = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, _] : pending) watched.push_back({fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents) break;
    if (watched[1].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) pending[client];
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      const int fd = watched[i].fd;
      std::string& buffer = pending[fd];
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      bool open = n > 0 || (n < 0 && errno == EINTR);
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; open && (end = buffer.find('\n')) != std::string::npos;) {
        open = send_all(fd, answer(std::string_view(buffer).substr(0, end)) + "\n");
        buffer.erase(0, end + 1);
      }
      if (!open || buffer.size() > kLongestLine) {
        ::close(fd);
        pending.erase(fd);
      }
    }
  }
  for (const auto& [fd, _] : pending) ::close(fd);
}

// "log <record>" appends the record as a line of the log; "pick <indices>" chooses among the
// scenario's fitting runs. The answer is "ok", the run's index, or "error <why>".
std::string FakeStateServer::answer(std::string_view request) const {
  if (request.starts_with("log ")) return append_log(request.substr(4));
  if (request.starts_with("pick ")) return pick_run(request.substr(5));
  return "error unknown request";
}

std::string FakeStateServer::append_log(std::string_view record) const {
  const int fd = open_state(log_folder_, log_, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return failed("cannot open", log_);
  // Readable to a run of another user that reads the log, as the file the fake makes as that user
  // is to it.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0644);
  std::string line(record);
  line += '\n';
  const bool wrote = fs::write_all(fd, line);
  const std::string why = wrote ? "ok" : failed("cannot write", log_);
  ::close(fd);
  return why;
}

// As the fake chooses without a port: the first fitting run not used yet, else the last fitting
// one, remembered in "<scenario>.used" (which a test removes to start the runs over).
std::string FakeStateServer::pick_run(std::string_view fitting_text) const {
  const auto fitting = json::parse(fitting_text);
  if (!fitting || !fitting->is_array() || fitting->empty()) return "error pick needs the fitting runs' indices";
  const int fd = open_state(used_folder_, used_, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return failed("cannot open", used_);
  ::flock(fd, LOCK_EX);
  std::string raw;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) raw.append(chunk, static_cast<std::size_t>(n));
  Json used = Json::array();
  if (raw.find_first_not_of(" \n\t") != std::string::npos) {
    auto parsed = json::parse(raw);
    if (!parsed || !parsed->is_array()) {
      ::close(fd);
      return "error " + used_.string() + " holds no list of runs";
    }
    used = std::move(*parsed);
  }
  const auto is_used = [&](const Json& index) { return std::find(used.begin(), used.end(), index) != used.end(); };
  const auto fresh = std::find_if_not(fitting->begin(), fitting->end(), is_used);
  const Json chosen = fresh != fitting->end() ? *fresh : fitting->back();
  if (!is_used(chosen)) used.push_back(chosen);
  const bool kept = ::lseek(fd, 0, SEEK_SET) == 0 && ::ftruncate(fd, 0) == 0 && fs::write_all(fd, json::write(used));
  const std::string why = kept ? json::write(chosen) : failed("cannot write", used_);
  ::close(fd);
  return why;
}

}  // namespace pellakin::testing
