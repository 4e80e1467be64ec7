#include "base/http/listener.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/eventually.hpp"
#include "base/testing/http_client.hpp"
#include "base/async/strand.hpp"

namespace pellakin::http {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 with an echoing handler, run on two threads.
class TestServer {
 public:
  explicit TestServer(Limits limits) {
    auto opts = std::make_shared<ListenerOptions>();
    opts->limits = limits;
    opts->shutdown = shutdown_;
    opts->refusal = [](int status, std::string_view text) {
      return Reply{.status = static_cast<uint16_t>(status),
                   .headers = {{"Content-Type", "text/plain"}},
                   .body = std::string(text)};
    };
    opts->handler = [release = release_](Connection& conn, RequestHead& head) -> asio::awaitable<bool> {
      // "/hold" says it is being answered with a Continue, and is answered once the test lets it go.
      asio::steady_timer tick(co_await asio::this_coro::executor);
      if (head.path == "/hold" && !co_await conn.write_all(continue_line)) co_return false;
      while (head.path == "/hold" && !release->load()) {
        tick.expires_after(5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      std::string body;
      if (auto* len = head.header("content-length")) {
        uint64_t n = parse_content_length(*len).value_or(0);
        auto expect = head.header("expect");
        bool cont = expect && *expect == "100-continue";
        auto status = co_await conn.read_body(n, Clock::now() + conn.limits().io_timeout, body, cont);
        if (status != ReadStatus::ok) co_return false;
      }
      auto* c = head.header("connection");
      bool close = c && *c == "close";
      Reply reply{.status = 200, .body = head.method + " " + head.path + " body=" + body};
      ReplyFacts facts{.close = close, .head_request = head.method == "HEAD"};
      bool written = co_await conn.write_reply(reply, facts);
      co_return written && !close;
    };
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    async::spawn(io_.get_executor(), accept_loop(std::move(acceptor), opts, io_.get_executor()));
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    shutdown_->fire();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }
  void shut_down() { shutdown_->fire(); }
  void release_held() { release_->store(true); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  uint16_t port_ = 0;
  std::thread threads_[2];
};

// Every read gives up after five seconds so that a fault fails the test instead of hanging it.
using Client = pellakin::testing::HttpClient;

Limits quick_limits() {
  Limits l;
  l.head_timeout = 300ms;
  l.idle_timeout = 300ms;
  l.io_timeout = 2s;
  return l;
}

TEST(Listener, AnswersPipelinedRequestsInOrderOnOneConnection) {
  TestServer server(quick_limits());
  Client c(server.port());
  c.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcHEAD /three HTTP/1.1\r\n\r\n");
  std::string first = c.read_reply();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with("GET /one body=")) << first;
  EXPECT_TRUE(c.read_reply().ends_with("POST /two body=abc"));
  // HEAD: the length of the body it would have had, and no body.
  std::string third = c.read_reply();
  EXPECT_TRUE(third.ends_with("Content-Length: 17\r\n\r\n")) << third;
}

// A reply larger than both socket buffers: the part the socket takes at once, then the rest
// as the client reads; every byte once and in order, and the connection goes on afterwards.
TEST(Listener, RepliesLargerThanTheSocketBuffersArriveWholeAndInOrder) {
  Limits limits = quick_limits();
  limits.io_timeout = 60s;
  std::string big(16u << 20, ' ');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  TestServer server(limits);
  Client c(server.port(), 60);  // after the text is made: the head's time limit runs from here
  c.send("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big +
         "GET /after HTTP/1.1\r\n\r\n");
  std::string first = c.read_reply();
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first.substr(0, 200);
  std::string body = pellakin::testing::body_of(first);
  ASSERT_EQ(body.size(), big.size() + 15);
  EXPECT_TRUE(body.starts_with("POST /big body="));
  EXPECT_TRUE(body.substr(15) == big);  // not EXPECT_EQ: a mismatch would print 16 MiB
  EXPECT_TRUE(c.read_reply().ends_with("GET /after body="));
}

TEST(Listener, HeadOfExactlyTheLimitPassesWhateverTheReadBoundaries) {
  TestServer server(quick_limits());
  auto head_of = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
    head.append(size - head.size(), 'a');
    return head;
  };
  {
    Client c(server.port());
    std::string head = head_of(max_head_bytes);
    // The terminator arrives split, after more than the limit is already buffered.
    c.send(head + "\r\n\r");
    std::this_thread::sleep_for(50ms);
    c.send("\n");
    EXPECT_TRUE(c.read_reply().starts_with("HTTP/1.1 200 OK")) << "exactly the limit";
  }
  {
    Client c(server.port());
    c.send(head_of(max_head_bytes + 1) + "\r\n\r\n");
    std::string reply = c.read_to_end();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << reply.substr(0, 80);
    EXPECT_TRUE(reply.ends_with("Request headers are too large"));
  }
  {
    // No terminator at all: refused as soon as no head within the limit can end any more.
    Client c(server.port());
    c.send(std::string(max_head_bytes + 4, 'a'));
    EXPECT_TRUE(c.read_to_end().starts_with("HTTP/1.1 431"));
  }
}

TEST(Listener, TimeLimitsOfNewIdleAndSlowConnections) {
  TestServer server(quick_limits());
  {
    Client silent(server.port());
    std::string reply = silent.read_to_end();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("Request timeout"));
  }
  {
    Client slow(server.port());
    slow.send("GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_TRUE(slow.read_to_end().starts_with("HTTP/1.1 408"));
  }
  {
    // After one answered request, silence ends the connection without a reply.
    Client idle(server.port());
    idle.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(idle.read_reply().starts_with("HTTP/1.1 200"));
    EXPECT_EQ(idle.read_to_end(), "");
    EXPECT_TRUE(idle.closed_by_peer());
  }
}

// A body that stops coming ends its connection at the stall limit, long before the body's own
// deadline (here a minute) and the client's five-second read limit.
TEST(Listener, ABodyThatStopsComingEndsAtTheStallLimit) {
  Limits limits = quick_limits();
  limits.io_timeout = 60s;
  limits.stall_timeout = 300ms;
  TestServer server(limits);
  Client stalled(server.port());
  stalled.send("POST /p HTTP/1.1\r\nContent-Length: 4000\r\n\r\n{");
  EXPECT_EQ(stalled.read_to_end(), "");
  EXPECT_TRUE(stalled.closed_by_peer());
  // One that keeps coming, if slowly, is read whole.
  Client trickle(server.port());
  trickle.send("POST /q HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
  for (const char* piece : {"a", "b", "c"}) {
    std::this_thread::sleep_for(100ms);
    trickle.send(piece);
  }
  EXPECT_TRUE(trickle.read_reply().ends_with("POST /q body=abc"));
}

// A peer at its share, or a full listener, makes room for a newcomer by closing the connection
// furthest from a complete request: the longest idle, then the slowest, each told busy; one being
// answered stays, and only when every one is being answered is the newcomer answered busy.
TEST(Listener, AFullShareOrListenerClosesTheConnectionFurthestInArrears) {
  Limits limits = quick_limits();
  limits.max_connections = 4;
  limits.max_connections_per_peer = 2;
  limits.idle_timeout = 5s;
  limits.head_timeout = 5s;
  limits.min_bytes_per_second = 0;  // in arrears only by time: a wait beyond the grace
  limits.rate_grace = 200ms;
  TestServer server(limits);
  auto served = [](Client& c) {
    c.send("GET / HTTP/1.1\r\n\r\n");
    return c.read_reply().starts_with("HTTP/1.1 200");
  };
  // Held being answered until released; the Continue says it is.
  std::vector<std::unique_ptr<Client>> held;
  auto hold = [&](const char* from) {
    held.push_back(std::make_unique<Client>(server.port(), 5, from));
    held.back()->send("GET /hold HTTP/1.1\r\n\r\n");
    return held.back()->read_reply(true) == continue_line;
  };
  Client idle(server.port(), 5, "127.0.0.2");
  ASSERT_TRUE(served(idle));
  ASSERT_TRUE(hold("127.0.0.2"));
  // Its share used up, the address's connection idle beyond the grace gives way, not the one
  // being answered.
  std::this_thread::sleep_for(limits.rate_grace);
  Client third(server.port(), 5, "127.0.0.2");
  ASSERT_TRUE(served(third));
  // Told busy before the close: a request may have been on its way.
  EXPECT_TRUE(idle.read_to_end().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(idle.closed_by_peer());

  // The listener full with one idle, one halfway through its head and two being answered: the
  // idle one gives way first, then the one that sent part of a head, which is answered busy.
  Client partial(server.port(), 5, "127.0.0.3");
  partial.send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(hold("127.0.0.4"));
  std::this_thread::sleep_for(limits.rate_grace);
  ASSERT_TRUE(hold("127.0.0.5"));
  EXPECT_TRUE(third.read_to_end().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(third.closed_by_peer());
  ASSERT_TRUE(hold("127.0.0.5"));
  std::string gave_way = partial.read_to_end();
  EXPECT_TRUE(gave_way.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << gave_way;
  EXPECT_TRUE(partial.closed_by_peer());
  // Nothing in arrears: the newcomer is answered busy.
  Client busy(server.port(), 5, "127.0.0.6");
  std::string reply = busy.read_to_end();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("The server is busy"));
  server.release_held();
  for (auto& c : held) EXPECT_TRUE(c->read_reply().starts_with("HTTP/1.1 200"));
  // Kept alive, they are idle now: one gives way once its grace is over.
  std::this_thread::sleep_for(limits.rate_grace);
  Client after(server.port(), 5, "127.0.0.6");
  EXPECT_TRUE(served(after));
}

// A head that comes below the minimum rate is answered 408 once the grace has passed, and a body
// is ended then (what a timed-out body gets is the handler's business; this one closes), long
// before the head's and the body's own limits (here a minute); one above the rate is read whole.
TEST(Listener, ARequestBelowTheMinimumRateEndsWithRequestTimeout) {
  Limits limits = quick_limits();
  limits.head_timeout = 60s;
  limits.io_timeout = 60s;
  limits.stall_timeout = 60s;
  limits.min_bytes_per_second = 100;
  limits.rate_grace = 300ms;
  TestServer server(limits);
  enum class End { request_timeout, closed, answered };
  struct Case {
    std::string opening;
    std::size_t piece;  // bytes sent every 50 ms after the opening
    std::size_t pieces;
    End end;
  };
  const std::string slow_head = "GET / HTTP/1.1\r\n";
  const std::string body_head = "POST /b HTTP/1.1\r\nContent-Length: 600\r\n\r\n";
  for (const Case& c : {Case{slow_head, 1, 200, End::request_timeout}, Case{body_head, 1, 600, End::closed},
                        Case{body_head, 60, 10, End::answered}}) {
    Client client(server.port());
    client.send(c.opening);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (std::size_t i = 0; i < c.pieces && !stop.load(); ++i) {
        std::this_thread::sleep_for(50ms);
        client.send(std::string(c.piece, 'x'));
      }
    });
    std::string reply = c.end == End::answered ? client.read_reply() : client.read_to_end();
    stop.store(true);
    sender.join();
    if (c.end == End::answered) {
      EXPECT_TRUE(reply.ends_with("POST /b body=" + std::string(600, 'x'))) << reply.substr(0, 80);
    } else if (c.end == End::closed) {
      EXPECT_EQ(reply, "");
      EXPECT_TRUE(client.closed_by_peer());
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
      EXPECT_TRUE(reply.ends_with("Request timeout"));
    }
  }
}

TEST(Listener, RefusedHeadsCloseAndTlsGetsNothing) {
  TestServer server(quick_limits());
  {
    Client c(server.port());
    c.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    std::string reply = c.read_to_end();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("Chunked request bodies are not supported"));
  }
  {
    Client c(server.port());
    c.send("GET / HTTP/2.0\r\n\r\n");
    EXPECT_TRUE(c.read_to_end().ends_with("HTTP version not supported"));
  }
  {
    Client c(server.port());
    c.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(Listener, BodyComesFromTheBufferAndAfterContinue) {
  TestServer server(quick_limits());
  Client c(server.port());
  c.send("POST /b HTTP/1.1\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\n");
  std::string cont = c.read_reply();
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abcdef");
  EXPECT_TRUE(c.read_reply().ends_with("POST /b body=abcdef"));
  // Part of the body in the head's packet, the rest later; no Continue when all came already.
  c.send("POST /c HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(30ms);
  c.send("cd");
  EXPECT_TRUE(c.read_reply().ends_with("POST /c body=abcd"));
  c.send("POST /d HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nxy");
  std::string last = c.read_to_end();
  EXPECT_TRUE(last.starts_with("HTTP/1.1 200")) << last;
  EXPECT_TRUE(last.ends_with("POST /d body=xy"));
}

TEST(Listener, ShutdownClosesWaitingConnectionsAndStopsAccepting) {
  Limits limits = quick_limits();
  limits.head_timeout = 5s;
  limits.idle_timeout = 5s;
  TestServer server(limits);
  Client waiting(server.port());
  waiting.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(waiting.read_reply().starts_with("HTTP/1.1 200"));
  server.shut_down();
  EXPECT_EQ(waiting.read_to_end(), "");
  EXPECT_TRUE(waiting.closed_by_peer());  // closed without a reply, not by the 5 s limits
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    Client late(server.port());
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace pellakin::http
