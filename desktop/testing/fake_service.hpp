#pragma once
// Test helper: the product's service as a scripted HTTP peer on 127.0.0.1. Each request is kept;
// the route decides the raw answer, or silence (the connection stays open, unanswered).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellakin::desktop::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string head;
  std::string body;
};

// The value of the first header line of `name` (any case) in a request head, its leading blanks
// taken off; empty when there is none.
std::string head_value(std::string_view head, std::string_view name);

class FakeService {
 public:
  using Route = std::function<std::optional<std::string>(const FakeRequest&)>;
  explicit FakeService(Route route);
  ~FakeService();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<FakeRequest> requests();

  // A whole HTTP/1.1 answer that closes the connection.
  static std::string answer(int status, const std::string& content_type, const std::string& body,
                            const std::string& extra_headers = "");
  // A route that gives every request `raw`.
  static Route always(std::string raw) {
    return [raw = std::move(raw)](const FakeRequest&) { return std::optional<std::string>(raw); };
  }
  // `raw` is sent and the connection then stays open, silent, until the client leaves.
  static std::string then_silent(const std::string& raw);
  // `raw` is sent `piece` bytes at a time with `pause_ms` between the pieces.
  static std::string trickled(const std::string& raw, std::size_t piece, int pause_ms);

 private:
  void serve_one(int fd);

  Route route_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<FakeRequest> requests_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace pellakin::desktop::testing
