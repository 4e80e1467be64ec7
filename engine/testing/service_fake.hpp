#pragma once
// Tests only: the scripted service of engine/tests/fakes/fake_service on 127.0.0.1 over plain
// HTTP, with its scenario and its log of requests in a folder of its own. It ends when its
// standard input closes, that is with this object.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::testing {

class ServiceFake {
 public:
  ServiceFake() {
    process::Command command("/usr/bin/python3");
    command.args({std::string(PELLAKIN_FAKES_DIR) + "/fake_service", dir_.path().string()})
        .std_in(process::Stdio::pipe)
        .std_out(process::Stdio::pipe)
        .std_err(process::Stdio::inherit);
    auto child = command.spawn();
    if (!child) return;
    child_ = std::move(*child);
    char c;
    while (::read(child_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') port_.push_back(c);
  }
  bool started() const { return !port_.empty(); }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  // {"runtime/sync": [answer, ...]}: see the fake for the answer's members.
  void scenario(const std::string& json) const { dir_.write("scenario.json", json); }
  // Each request as {"path", "headers", "body"}, in arrival order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir_.path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto value = json::parse(line)) out.push_back(std::move(*value));
    }
    return out;
  }

 private:
  TempDir dir_;
  process::Child child_;
  std::string port_;
};

}  // namespace pellakin::testing
