#pragma once
// Tests only: the host's end of a scripted fake agent program's log and of the runs of its
// scenario it has used. A walled run writes on the host only in its roots, and the folder the
// fake is installed in is read-only to it: a fake given PK_FAKE_STATE_PORT sends each record and
// each choice of a run here over 127.0.0.1, and this writes the same files the fake writes
// without it (the log, "<scenario>.used"), which the tests read as before.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace pellakin::testing {

class FakeStateServer {
 public:
  FakeStateServer(std::filesystem::path log, std::filesystem::path scenario);
  ~FakeStateServer();
  FakeStateServer(const FakeStateServer&) = delete;
  FakeStateServer& operator=(const FakeStateServer&) = delete;

  // 0 when it could not listen.
  uint16_t port() const { return port_; }

 private:
  void serve();
  // The answer line to one request line.
  std::string answer(std::string_view request) const;
  std::string append_log(std::string_view record) const;
  std::string pick_run(std::string_view fitting) const;
  int open_state(int folder, const std::filesystem::path& file, int flags, mode_t mode) const;

  std::filesystem::path log_, used_;
  int log_folder_ = -1, used_folder_ = -1;
  int listener_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace pellakin::testing
