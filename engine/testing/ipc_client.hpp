#pragma once
// Tests only: a plain blocking client of an engine's ipc.sock, with bounded waits.
#include <chrono>
#include <optional>
#include <string>

#include "base/fs/fd.hpp"

namespace pellakin::testing {

class IpcClient {
 public:
  explicit IpcClient(const std::string& path);
  bool connected() const { return connected_; }

  void send(const std::string& bytes);
  void close_sending();

  // The next line without its line feed; nothing at the end of the stream or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True when the server ended the stream (after any pending bytes) within `limit`; the bytes
  // that came before the end go to `rest`.
  bool reads_end(std::chrono::milliseconds limit, std::string* rest = nullptr);

 private:
  bool fill(std::chrono::milliseconds limit);
  UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

}  // namespace pellakin::testing
