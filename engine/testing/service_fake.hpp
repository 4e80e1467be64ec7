#pragma once
// Tests only: the scripted service of engine/tests/fakes/fake_service on 127.0.0.1 over plain
// HTTP (started like the HTTPS fakes, without using their certificate), with its scenario and its
// log of requests in a folder of its own. It ends with this object.
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/testing/https_fake.hpp"

namespace pellakin::testing {

class ServiceFake {
 public:
  bool started() const { return fake_.started(); }
  std::string url() const { return "http://127.0.0.1:" + fake_.port(); }
  // {"runtime/sync": [answer, ...]}: see the fake for the answer's members.
  void scenario(const std::string& json) const { fake_.dir().write("scenario.json", json); }
  // Each request as {"path", "headers", "body", "at"}, in arrival order.
  // The log only grows and tests poll it many times a second: the lines read before stay parsed,
  // only what came since is read, and a line still being written waits for its end.
  std::vector<Json> requests() const {
    std::lock_guard hold(read_lock_);
    std::ifstream in(fake_.dir().path() / "requests.jsonl", std::ios::binary);
    in.seekg(read_);
    for (std::string line; std::getline(in, line) && !in.eof();) {
      read_ += static_cast<std::streamoff>(line.size()) + 1;
      if (auto value = json::parse(line)) read_requests_.push_back(std::move(*value));
    }
    return read_requests_;
  }

 private:
  mutable std::mutex read_lock_;
  mutable std::vector<Json> read_requests_;
  mutable std::streamoff read_ = 0;
  HttpsFake fake_{std::string(PELLAKIN_FAKES_DIR) + "/fake_service"};
};

}  // namespace pellakin::testing
