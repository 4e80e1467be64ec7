#pragma once
// A port of 127.0.0.1 held as a live walled run of an agent holds one: a listening socket, and
// the walls' record of it under the data folder, locked as the run's keeper locks it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs/fd.hpp"
#include "base/testing/free_port.hpp"

namespace pellakin::testing {

struct WalledPortHolder {
  // `before` lines of other sockets come first in the record, as a run's that holds many.
  WalledPortHolder(const std::filesystem::path& data_folder, const std::string& agent_id, std::size_t before = 1) {
    socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = loopback_address(0);
    socklen_t size = sizeof at;
    struct stat st {};
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(socket.get(), 1) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0 || ::fstat(socket.get(), &st) != 0)
      return;
    port = ntohs(at.sin_port);
    const auto folder = data_folder / "cache-layers" / agent_id;
    std::filesystem::create_directories(folder);
    record = folder / ("binds-" + std::to_string(4241 + before));
    std::string lines;
    for (std::size_t i = 0; i < before; ++i) lines += "1 1\n";
    std::ofstream(record) << lines << port << " " << st.st_ino << "\n";
  }
  // The run's keeper holds the record: the run is live.
  bool keep() {
    keeper = UniqueFd(::open(record.c_str(), O_RDONLY | O_CLOEXEC));
    return keeper && ::flock(keeper.get(), LOCK_EX) == 0;
  }

  UniqueFd socket, keeper;
  std::filesystem::path record;
  uint16_t port = 0;
};

}  // namespace pellakin::testing
