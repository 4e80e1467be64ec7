#pragma once
// A unix socket bound at a path for as long as the value lives (nobody listens: only its being
// there counts), for tests of what is decided on a socket's path.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace pellakin::testing {

class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    if (bound_) std::filesystem::remove(path_, ignored);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool bound() const { return bound_; }

 private:
  std::filesystem::path path_;
  int fd_;
  bool bound_ = false;
};

}  // namespace pellakin::testing
