#pragma once
// Tests only: one open GET /events stream of a served engine, its frames read as they come.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/http_client.hpp"

namespace pellakin::testing {

// One open GET /events stream: its frames, read as they come.
class EventStream {
 public:
  EventStream(int port, const std::string& token) : client_(static_cast<uint16_t>(port), 90) {
    client_.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  }
  bool ok() const { return client_.connected(); }
  // Connected is not subscribed: a test that reads the first events waits for this first.
  // Waits for the stream's first comment: every event published from then on reaches it.
  bool wait_open() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (buffer_.find("\n: connected\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !client_.fill()) return false;
    }
    return true;
  }

  struct Event {
    std::string name;
    Json data;
  };
  // Reads frames until `done` holds for one (it is kept too); false when the stream ended or the
  // generous guard ran out.
  template <class Pred>
  bool read_until(Pred done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
        std::string frame = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        Event e;
        std::size_t pos = 0;
        while (pos < frame.size()) {
          std::size_t nl = frame.find('\n', pos);
          if (nl == std::string::npos) nl = frame.size();
          std::string line = frame.substr(pos, nl - pos);
          pos = nl + 1;
          if (line.starts_with("event: ")) e.name = line.substr(7);
          if (line.starts_with("data: ")) {
            auto parsed = json::parse(line.substr(6));
            if (parsed) e.data = std::move(*parsed);
          }
        }
        if (e.name.empty()) continue;
        events.push_back(e);
        if (done(events.back())) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!client_.fill()) return false;
      // The head of the answer (and chunk sizes, if any) are not frames: drop up to the first "id:".
      if (!head_done_) {
        auto start = buffer_.find("\r\n\r\n");
        if (start == std::string::npos) continue;
        buffer_.erase(0, start + 4);
        head_done_ = true;
      }
    }
  }
  std::vector<Event> events;

 private:
  HttpClient client_;
  bool head_done_ = false;
  std::string& buffer_ = client_.pending();
};

}  // namespace pellakin::testing
