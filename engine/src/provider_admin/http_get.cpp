#include "engine/src/provider_admin/http_get.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/process/async.hpp"
#include "base/process/curl_input.hpp"
#include "base/process/lookup.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/turn/endpoint/endpoint_decode.hpp"
#include "engine/src/turn/endpoint/endpoint_exchange.hpp"
#include "engine/src/turn/endpoint/endpoint_request.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::provider_admin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto get_tuple = asio::as_tuple(asio::use_awaitable);
// Large pieces: a 4 MiB answer is read in 64 steps, not 512, each a resumption of the coroutine.
constexpr std::size_t read_piece = 64 * 1024;

// Feeds pieces to the response reader and keeps the body, up to the limit.
struct AnswerCollector {
  turn::HttpResponseDecoder decoder;
  HttpAnswer answer;
  std::size_t limit = 0;

  Status feed(std::string_view bytes) {
    std::string body = turn::endpoint_response_read(decoder, bytes);
    if (decoder.malformed) return fail("no answer");
    answer.body.append(body);
    if (answer.body.size() > limit) return fail(http_too_large_text);
    return {};
  }
  HttpAnswer finish() {
    answer.answered = decoder.head_done;
    answer.status = decoder.status;
    return std::move(answer);
  }
};

rt::Task<Result<HttpAnswer>> tcp_get(const HttpGet& req) {
  std::string host = req.url.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const std::string port = std::to_string(req.url.port);
  auto [rec, results] = co_await resolver.async_resolve(host, port, get_tuple);
  if (rec) co_return fail(rec.message());
  tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, get_tuple);
  (void)endpoint;
  if (cec) co_return fail(cec.message());
  std::string path = req.path.empty() ? std::string("/") : req.path;
  std::string bytes = turn::endpoint_request_write(req.url, path, req.key, std::nullopt);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(bytes), get_tuple);
  (void)written;
  if (wec) co_return fail(wec.message());
  AnswerCollector collector;
  collector.limit = req.body_limit;
  std::array<char, read_piece> buf{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), get_tuple);
    if (n > 0) {
      if (auto fed = collector.feed(std::string_view(buf.data(), n)); !fed) co_return std::unexpected(fed.error());
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return fail(ec.message());
  }
  co_return collector.finish();
}

rt::Task<Result<HttpAnswer>> curl_get(const HttpGet& req) {
  auto curl = core::find_user_program("curl", req.child_path);
  if (!curl) co_return fail(std::string(turn::no_tls_client_message));
  std::string config = "header = \"Accept: application/json\"\n";
  if (req.key) config += "header = " + process::escape_curl_config_value("Authorization: Bearer " + *req.key) + "\n";
  process::Command cmd(*curl);
  cmd.args({"-q", "-sS", "-i", "--proto", "=https", "-K", "-",
            fmt::format("https://{}{}", turn::endpoint_host_header(req.url), req.path)});
  rt::scrub_child_env(cmd);
  cmd.env("PATH", req.child_path);
  cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null).die_with_parent();
  process::RunOptions options;
  options.input = std::move(config);
  options.timeout = req.limit;
  // The head comes before the body: room for it on top of the body's limit.
  options.max_output = req.body_limit + 65536 + 1;
  auto running = process::run_async(std::move(cmd), std::move(options));
  auto out = co_await std::move(running);
  if (!out) co_return std::unexpected(out.error());
  if (out->timed_out) co_return fail(http_deadline_text);
  co_return read_http_answer(out->out, true, req.body_limit);
}

rt::Task<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(get_tuple);
  (void)ec;
}

}  // namespace

Result<HttpAnswer> read_http_answer(std::string_view bytes, bool dechunked, std::size_t body_limit) {
  AnswerCollector collector;
  collector.decoder.no_dechunk = dechunked;
  collector.limit = body_limit;
  if (auto fed = collector.feed(bytes); !fed) {
    if (fed.error() == http_too_large_text) return std::unexpected(fed.error());
    return HttpAnswer{};
  }
  return collector.finish();
}

rt::Task<Result<HttpAnswer>> http_get(const HttpGet& request) {
  if (request.url.secure) co_return co_await curl_get(request);  // curl's own time limit applies
  auto getting = tcp_get(request);
  auto waiting = pause_for(request.limit);
  auto raced = rt::race(std::move(getting), std::move(waiting));
  auto r = co_await std::move(raced);
  if (r.index() == 1) co_return fail(http_deadline_text);
  co_return std::get<0>(std::move(r));
}

}  // namespace pellakin::provider_admin
