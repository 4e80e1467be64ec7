#include "engine/src/turn/endpoint/endpoint_exchange.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/process/curl_input.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/turn/launch/provider_children.hpp"
#include "engine/src/turn/turn_reply.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::turn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_piece = 16384;

// Decodes the answer piece by piece; shared by both transports.
class AnswerReader {
 public:
  AnswerReader(const std::string& label, TurnReply& reply, EndpointUsage& usage, bool no_dechunk)
      : label_(label), reply_(reply), usage_(usage) {
    decoder_.no_dechunk = no_dechunk;
  }

  // An outcome once the answer has ended early (finished, failed), else nothing.
  std::optional<ExchangeOutcome> feed(std::string_view bytes) {
    std::string body = endpoint_response_read(decoder_, bytes);
    if (decoder_.malformed) return ExchangeFailed{fmt::format("{}: the server did not answer with HTTP", label_)};
    if (!decoder_.head_done) return std::nullopt;
    if (success()) {
      body_bytes_ += body.size();
      if (body_bytes_ > answer_body_limit) {
        return ExchangeFailed{fmt::format("{}: the answer passed {} bytes", label_, answer_body_limit)};
      }
      if (auto failed = handle(sse_feed(sse_, body))) return failed;
      if (sse_.done) return ExchangeFinished{};
    } else if (error_body_.size() < error_body_limit) {
      error_body_.append(body);
    }
    return std::nullopt;
  }

  // The answer named the chunked coding and ended with the connection, without "[DONE]": a
  // transport that took the coding off must say whether its last chunk came.
  bool chunked_to_the_close() const { return decoder_.chunked && !sse_.done && !complete(); }

  // The finish reason and the usage were read: the answer is whole, whatever follows them (a
  // cut, a half event), as the OpenAI clients take it.
  bool complete() const { return usage_.finish_seen && usage_.usage_seen; }

  ExchangeOutcome end() {
    if (decoder_.head_done && success() && complete()) return ExchangeFinished{};
    if (decoder_.head_done && success()) {
      if (auto failed = handle(sse_finish(sse_))) return *failed;
      // A chunked body that stops before its last chunk was cut, not finished.
      if (cut_short()) return ExchangeFailed{fmt::format("{}: connection lost: the answer ended before its last chunk", label_)};
      // So is one that names its length and stops short of it.
      if (decoder_.content_length && body_bytes_ < *decoder_.content_length)
        return ExchangeFailed{fmt::format("{}: connection lost: the answer ended {} bytes short of its length", label_,
                                          *decoder_.content_length - body_bytes_)};
      // And an event stream that stops inside an event, or on one it could not read, whatever
      // closed it: the rest of the answer never came.
      if (sse_.ended_inside_event)
        return ExchangeFailed{fmt::format("{}: connection lost: the answer ended inside an event", label_)};
      if (sse_.seen_data && !sse_.done && sse_.last_data_unread)
        return ExchangeFailed{fmt::format("{}: connection lost: the answer's last event could not be read", label_)};
      return ExchangeFinished{};
    }
    if (decoder_.head_done) return ExchangeFailed{endpoint_http_error(label_, decoder_.status, error_body_)};
    return ExchangeFailed{fmt::format("{}: the server closed without answering", label_)};
  }

 private:
  bool success() const { return decoder_.status >= 200 && decoder_.status <= 299; }
  bool cut_short() const {
    BodyMode m = decoder_.body_mode;
    return m == BodyMode::chunk_size || m == BodyMode::chunk_data || m == BodyMode::chunk_end;
  }

  std::optional<ExchangeOutcome> handle(const std::vector<Json>& events) {
    for (const auto& event : events) {
      if (complete()) break;
      if (auto error = sse_chunk_parse(event, reply_, usage_)) {
        return ExchangeFailed{fmt::format("{}: {}", label_, *error)};
      }
    }
    return std::nullopt;
  }

  const std::string& label_;
  TurnReply& reply_;
  EndpointUsage& usage_;
  HttpResponseDecoder decoder_;
  SseReader sse_;
  std::string error_body_;
  std::size_t body_bytes_ = 0;
};

// Resolution and connection; the error text, or nothing once connected.
rt::Task<std::optional<std::string>> resolve_and_connect(tcp::socket& socket, const std::string& host, uint16_t port) {
  tcp::resolver resolver(socket.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), tuple_awaitable);
  if (rec) co_return rec.message();
  if (results.empty()) co_return std::string("could not resolve to any address");
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, tuple_awaitable);
  (void)endpoint;
  if (cec) co_return cec.message();
  co_return std::nullopt;
}

rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(tuple_awaitable);
  (void)ec;
}

rt::Task<std::optional<std::string>> connect_within(tcp::socket& socket, const std::string& host, uint16_t port,
                                                    std::chrono::milliseconds limit) {
  auto connecting = resolve_and_connect(socket, host, port);
  auto waiting = sleep_for(limit);
  auto raced = rt::race(std::move(connecting), std::move(waiting));
  auto r = co_await std::move(raced);
  if (r.index() == 1) co_return std::string("timed out");
  co_return std::get<0>(std::move(r));
}

rt::Task<std::pair<boost::system::error_code, std::size_t>> write_all(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), tuple_awaitable);
  co_return std::pair{ec, n};
}

template <class Stream>
rt::Task<std::pair<boost::system::error_code, std::size_t>> read_some(Stream& stream, std::array<char, read_piece>& buf) {
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
  co_return std::pair{ec, n};
}

// Reads the answer until it ends, fails or the turn is cancelled.
template <class Stream>
rt::Task<ExchangeOutcome> read_answer(Stream& stream, AnswerReader& reader, const std::string& label,
                                      CancelSignal& cancel) {
  std::array<char, read_piece> buf{};
  for (;;) {
    if (cancel.ready()) co_return ExchangeCancelled{};
    auto reading = read_some(stream, buf);
    auto stop = cancel.wait_ready();  // takes nothing: the value stays for whoever reads it
    auto raced = rt::race(std::move(reading), std::move(stop));
    auto r = co_await std::move(raced);
    if (r.index() == 1) co_return ExchangeCancelled{};
    auto [ec, n] = std::get<0>(r);
    if (n > 0) {
      if (auto done = reader.feed(std::string_view(buf.data(), n))) co_return std::move(*done);
    }
    if (ec == asio::error::eof || (!ec && n == 0)) co_return reader.end();
    if (ec && reader.complete()) co_return ExchangeFinished{};
    if (ec) co_return ExchangeFailed{fmt::format("{}: connection lost: {}", label, ec.message())};
  }
}

rt::Task<ExchangeOutcome> tcp_exchange(const ExchangeRequest& req, TurnReply& reply, EndpointUsage& usage,
                                       CancelSignal& cancel) {
  std::string host = req.url.host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  if (cancel.ready()) co_return ExchangeCancelled{};
  tcp::socket socket(co_await asio::this_coro::executor);
  {
    auto connecting = connect_within(socket, host, req.url.port, req.connect_timeout);
    auto stop = cancel.wait_ready();
    auto raced = rt::race(std::move(connecting), std::move(stop));
    auto r = co_await std::move(raced);
    if (r.index() == 1) co_return ExchangeCancelled{};
    if (auto error = std::get<0>(r)) {
      co_return ExchangeFailed{fmt::format("{}: cannot reach {}:{}: {}", req.label, req.url.host, req.url.port, *error)};
    }
  }
  std::string bytes = endpoint_request_write(req.url, req.path, req.key, req.body);
  {
    auto writing = write_all(socket, bytes);
    auto stop = cancel.wait_ready();
    auto raced = rt::race(std::move(writing), std::move(stop));
    auto r = co_await std::move(raced);
    if (r.index() == 1) co_return ExchangeCancelled{};
    if (auto ec = std::get<0>(r).first) {
      co_return ExchangeFailed{fmt::format("{}: connection lost: {}", req.label, ec.message())};
    }
  }
  AnswerReader reader(req.label, reply, usage, false);
  co_return co_await read_answer(socket, reader, req.label, cancel);
}

// What the side jobs of the curl transport leave behind.
struct CurlSide {
  std::mutex mutex;
  bool stderr_done = false;
  std::string stderr_text;
};

// curl's exit once it has closed its output (it is reaped); nothing while it is still running
// after two seconds.
rt::Task<std::optional<process::ExitStatus>> curl_exit_status(process::Child& child) {
  for (int waited = 0; waited < 2000; waited += 20) {
    auto ended = child.try_wait();
    if (!ended) co_return std::nullopt;
    if (*ended) co_return **ended;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  co_return std::nullopt;
}

void collect_stderr(UniqueFd fd, std::shared_ptr<CurlSide> side) {
  std::string all;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf.data(), static_cast<std::size_t>(n));
  }
  std::lock_guard lock(side->mutex);
  side->stderr_text = text::is_valid_utf8(all) ? std::move(all) : std::string();
  side->stderr_done = true;
}

rt::Task<ExchangeOutcome> curl_exchange(const ExchangeRequest& req, TurnReply& reply, EndpointUsage& usage,
                                        CancelSignal& cancel) {
  auto curl = core::find_user_program("curl", req.child_path);
  if (!curl) co_return ExchangeFailed{std::string(no_tls_client_message)};
  std::string address = fmt::format("https://{}{}", endpoint_host_header(req.url), req.path);
  process::Command cmd(*curl);
  cmd.args({"-q", "-sS", "-N", "-i", "--proto", "=https", "-K", "-", address});
  if (!req.workspace.empty()) cmd.cwd(req.workspace);
  rt::scrub_child_env(cmd);  // no service or GitHub tokens for the transfer
  cmd.env("PATH", req.child_path);
  auto input = std::make_shared<process::CurlInput>(endpoint_curl_input(req.key, req.body));
  process::give_curl_input_pipes(cmd, *input);
  cmd.std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  cmd.new_process_group(true).die_with_parent();
  auto child = cmd.spawn();
  if (!child) co_return ExchangeFailed{fmt::format("{}: failed to start curl: {}", req.label, child.error())};
  std::optional<run::ChildProcessGuard> child_entry;
  if (req.core) child_entry = register_turn_child(*req.core, req.agent_id, req.thread_id, req.task_id, child->pid());
  // The child's group is killed and reaped when `child` goes out of scope, whatever the outcome.
  if (!child->stdin_pipe() || !child->fd3_pipe() || !child->stdout_pipe() || !child->stderr_pipe()) {
    co_return ExchangeFailed{fmt::format("{}: failed to start curl", req.label)};
  }
  auto side = std::make_shared<CurlSide>();
  {
    // Written beside the reading; a curl that goes away ends the writing.
    auto in = std::make_shared<UniqueFd>(std::move(child->stdin_pipe()));
    auto body = std::make_shared<UniqueFd>(std::move(child->fd3_pipe()));
    rt::submit_blocking([in, body, input] { process::write_curl_input(std::move(*in), std::move(*body), *input); });
    auto err = std::make_shared<UniqueFd>(std::move(child->stderr_pipe()));
    rt::submit_blocking([err, side]() mutable { collect_stderr(std::move(*err), side); });
  }
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, child->stdout_pipe().release());
  AnswerReader reader(req.label, reply, usage, true);
  ExchangeOutcome outcome = co_await read_answer(out, reader, req.label, cancel);
  // curl takes the chunked coding off: only its exit tells an answer cut before its last chunk
  // from a whole one.
  bool lost = false;
  if (std::holds_alternative<ExchangeFinished>(outcome) && reader.chunked_to_the_close()) {
    auto ended = co_await curl_exit_status(*child);
    if (ended) child_entry.reset();  // reaped: its pid is no longer one to stop
    if (ended && !ended->success()) {
      lost = true;
      outcome = ExchangeFailed{fmt::format("{}: connection lost: curl ended with {}", req.label, ended->describe())};
    }
  }
  if (auto* failed = std::get_if<ExchangeFailed>(&outcome)) {
    for (int waited = 0; waited < 2000; waited += 20) {
      {
        std::lock_guard lock(side->mutex);
        if (side->stderr_done) {
          std::string_view trimmed = text::trim(side->stderr_text);
          lost = lost || failed->message.starts_with(req.label + ": connection lost: ");
          if (!trimmed.empty())
            failed->message = fmt::format("{}: {}{}", req.label, lost ? "connection lost: " : "", trimmed);
          break;
        }
      }
      co_await sleep_for(std::chrono::milliseconds(20));
    }
  }
  child->kill();
  co_return outcome;
}

}  // namespace

rt::Task<ExchangeOutcome> endpoint_exchange(const ExchangeRequest& request, TurnReply& reply, EndpointUsage& usage,
                                            CancelSignal& cancel) {
  if (request.url.secure) co_return co_await curl_exchange(request, reply, usage, cancel);
  co_return co_await tcp_exchange(request, reply, usage, cancel);
}

}  // namespace pellakin::turn
