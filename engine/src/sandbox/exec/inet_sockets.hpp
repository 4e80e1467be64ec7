#pragma once
// The IPv4 and IPv6 sockets the kernel lists in /proc/net/tcp, tcp6, udp and udp6: each one's
// local port and inode (what fstat gives for the socket), read from the text of one such file.
#include <cstdint>
#include <string_view>
#include <vector>

namespace pellakin::sandbox_exec {

struct InetSocket {
  uint16_t port = 0;
  unsigned long long inode = 0;
  // A TCP socket in the LISTEN state: what takes a server's connections (a UDP socket never is).
  bool listening = false;
  bool operator==(const InetSocket&) const = default;
};

inline constexpr const char* kInetSocketLists[] = {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"};

// Each line after the heading: "  sl: ADDRESS:PORT REMOTE:PORT st tx:rx tr:when retrnsmt uid timeout inode ...",
// the port in hexadecimal. A line of another shape is skipped.
inline std::vector<InetSocket> inet_sockets(std::string_view text) {
  std::vector<InetSocket> out;
  bool heading = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (heading) {
      heading = false;
      continue;
    }
    std::string_view fields[10];
    std::size_t n = 0;
    while (n < 10) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line = line.substr(start);
      const auto stop = line.find(' ');
      fields[n++] = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    if (n < 10) continue;
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos || fields[1].size() - colon - 1 != 4) continue;
    InetSocket s;
    bool ok = true;
    for (const char c : fields[1].substr(colon + 1)) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) ok = false;
      s.port = static_cast<uint16_t>(s.port * 16 + (d < 0 ? 0 : d));
    }
    if (fields[9].empty()) ok = false;
    for (const char c : fields[9]) {
      if (c < '0' || c > '9') ok = false;
      s.inode = s.inode * 10 + static_cast<unsigned>(c - '0');
    }
    s.listening = fields[3] == "0A";
    if (ok && s.inode != 0) out.push_back(s);
  }
  return out;
}

}  // namespace pellakin::sandbox_exec
