#pragma once
// Test helper: the product's service for recording backups and restores, with the Drive behind
// it, on 127.0.0.1. It lets every recording be backed up, takes each piece in resumable chunks at
// its upload address, keeps the finish with each piece's digest, and hands a restore the pieces
// it holds (through `tamper`, which may change them) with the digests the finish gave.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/testing/fake_service.hpp"

namespace pellakin::desktop::testing {

class FakeBackupService {
 public:
  FakeBackupService();

  std::string url() const { return service_.url(); }
  // What the program needs to send its pieces here: the test upload prefix.
  std::pair<std::string, std::string> drive_prefix_env() const {
    return {"CORVESSA_TEST_DRIVE_PREFIX", url() + "/upload/"};
  }
  std::vector<FakeRequest> requests() { return service_.requests(); }

  // The finish requests, the Content-Range of every PUT, the bytes held for an upload path.
  std::vector<Json> finishes();
  std::vector<std::string> ranges();
  std::string uploaded(const std::string& path);
  // What a restore hands over of piece `index` (from 1); null gives the bytes as uploaded.
  void set_tamper(std::function<std::string(std::size_t index, std::string bytes)> tamper);

 private:
  std::optional<std::string> route(const FakeRequest& r);

  std::mutex mutex_;
  std::map<std::string, std::string> drive_;  // upload path, bytes
  std::vector<std::string> ranges_;
  std::vector<Json> finishes_;
  std::function<std::string(std::size_t, std::string)> tamper_;
  FakeService service_;
};

}  // namespace pellakin::desktop::testing
