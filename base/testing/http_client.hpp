#pragma once
// Test helper: a blocking HTTP client on 127.0.0.1, and small readers of the replies it gets.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellakin::testing {

// Reads give up after `timeout_s` so that a fault fails the test instead of hanging it.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port, int timeout_s = 5);
  // Connects from another loopback address (say 127.0.0.2), as a second machine would.
  HttpClient(uint16_t port, int timeout_s, const char* from_address);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes);
  // Ends the sending side (the server reads the end of the request stream).
  void close_sending();
  // Everything until the server closes; closed_by_peer() tells a close from the read limit.
  // Gives up after `limit` of a server that keeps sending.
  std::string read_to_end(std::chrono::seconds limit = std::chrono::seconds(10));
  bool closed_by_peer() const { return closed_by_peer_; }
  // One reply framed by its Content-Length (a HEAD reply: pass `head_only`).
  std::string read_reply(bool head_only = false);
  // Reads until `marker` has arrived (or the limit); returns everything read so far.
  std::string read_until(std::string_view marker);
  // What has been read and not yet taken.
  std::string& pending() { return pending_; }
  // Reads what the server sends next into pending(); false at the end or the read limit.
  bool fill();

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_peer_ = false;
  std::string pending_;
};

// One request over a fresh connection, its sending side closed after it; the whole answer as
// received (an engine that works on it for a while is waited for).
std::string http_exchange(uint16_t port, std::string_view request);

// The status of a reply head ("HTTP/1.1 200 OK..." gives 200), and its body.
int status_of(std::string_view reply);
std::string body_of(std::string_view reply);
// Whether the reply's head has that header line, exactly.
bool has_header(std::string_view reply, std::string_view line);

// A request with a Host header and optional extra header lines and body.
std::string request(std::string_view method, std::string_view path, std::string_view extra = {},
                    std::string_view body = {}, bool with_length = true);

}  // namespace pellakin::testing
