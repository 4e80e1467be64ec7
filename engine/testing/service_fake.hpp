#pragma once
// Tests only: the scripted service of engine/tests/fakes/fake_service on 127.0.0.1 over plain
// HTTP (started like the HTTPS fakes, without using their certificate), with its scenario and its
// log of requests in a folder of its own. It ends with this object.
#include <fstream>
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
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(fake_.dir().path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto value = json::parse(line)) out.push_back(std::move(*value));
    }
    return out;
  }

 private:
  HttpsFake fake_{std::string(PELLAKIN_FAKES_DIR) + "/fake_service"};
};

}  // namespace pellakin::testing
