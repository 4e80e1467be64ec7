#include "engine/src/sandbox/exec/bound_ports.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "base/fs/regular_file.hpp"
#include "engine/src/sandbox/exec/inet_sockets.hpp"

namespace pellakin::sandbox_exec {

namespace {

int g_folder = -1, g_record = -1;
std::string g_name;
// The refused ports' lines, which lead the record whatever is trimmed.
std::string g_refused;
std::vector<InetSocket> g_noted;
// A run that binds and closes sockets by the thousand keeps the record to about twice what it holds.
std::size_t g_most = 1024;

std::string line_of(const InetSocket& s) { return std::to_string(s.port) + " " + std::to_string(s.inode) + "\n"; }

// The record kept to the sockets that still exist.
void keep_live_only() {
  std::set<unsigned long long> live;
  for (const char* list : kInetSocketLists) {
    const int fd = ::open(list, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    if (fs::read_up_to(fd, 64ull << 20, text))
      for (const auto& s : inet_sockets(text)) live.insert(s.inode);
    ::close(fd);
  }
  std::erase_if(g_noted, [&](const InetSocket& s) { return !live.contains(s.inode); });
  std::string all = g_refused;
  for (const auto& s : g_noted) all += line_of(s);
  // Appends go to the end: the record starts again from nothing.
  if (::ftruncate(g_record, 0) == 0) (void)!::write(g_record, all.data(), all.size());
  g_most = std::max<std::size_t>(1024, 2 * g_noted.size());
}

}  // namespace

void open_bound_ports(const std::string& journal, const std::vector<uint16_t>& refused) {
  const auto slash = journal.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : journal.substr(0, slash);
  g_folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_folder < 0) return;
  g_name = "binds-" + std::to_string(::getpid());
  // An older keeper's of the same number, which ended without removing it.
  (void)::unlinkat(g_folder, g_name.c_str(), 0);
  g_record = ::openat(g_folder, g_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Held until the keeper and the first process have ended: the engine reads only a locked record.
  if (g_record >= 0 && ::flock(g_record, LOCK_EX | LOCK_NB) != 0) {
    ::close(g_record);
    g_record = -1;
    return;
  }
  for (const uint16_t port : refused) g_refused += line_of({port, 0});
  if (g_record >= 0 && !g_refused.empty()) (void)!::write(g_record, g_refused.data(), g_refused.size());
}

bool records_bound_ports() { return g_record >= 0; }

void note_binds_unseen() {
  if (g_record < 0) return;
  const std::string line = line_of({0, 0});
  g_refused += line;
  (void)!::write(g_record, line.data(), line.size());
}

void note_bound_port(int socket) {
  if (g_record < 0) return;
  sockaddr_storage own{};
  socklen_t size = sizeof own;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &size) != 0) return;
  InetSocket s;
  if (own.ss_family == AF_INET && size >= sizeof(sockaddr_in))
    s.port = ntohs(reinterpret_cast<const sockaddr_in&>(own).sin_port);
  else if (own.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6))
    s.port = ntohs(reinterpret_cast<const sockaddr_in6&>(own).sin6_port);
  struct stat st {};
  if (s.port == 0 || ::fstat(socket, &st) != 0) return;
  s.inode = st.st_ino;
  if (std::find(g_noted.begin(), g_noted.end(), s) != g_noted.end()) return;
  if (g_noted.size() >= g_most) keep_live_only();
  g_noted.push_back(s);
  const std::string line = line_of(s);
  (void)!::write(g_record, line.data(), line.size());
}

void remove_bound_ports() {
  if (g_record >= 0) (void)::unlinkat(g_folder, g_name.c_str(), 0);
}

}  // namespace pellakin::sandbox_exec
