#include "engine/src/acp/acp_client.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/acp/acp_line.hpp"
#include "engine/src/acp/acp_messages.hpp"
#include "engine/src/turn/stream/line_stash.hpp"
#include "engine/src/turn/stream/memory_relief.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::acp {
namespace {

namespace asio = boost::asio;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Stands for a source that is off this round: the round is simply started again.
constexpr auto idle_wait = std::chrono::hours(1);

struct LoopEvent {
  enum class Kind { nothing, line, exited, timer, stop };
  Kind kind = Kind::nothing;
  turn::LineResult line;
};

// The line itself goes to `stash`, so that it outlives a race won by another branch.
rt::Task<LoopEvent> line_event(AcpClient& c, std::optional<turn::LineResult>& stash) {
  LoopEvent e;
  if (co_await turn::read_line_into(c.reader, stash)) e.kind = LoopEvent::Kind::line;
  co_return e;
}

rt::Task<LoopEvent> exit_event(AcpClient& c) {
  LoopEvent e;
  if (c.exit_status || !c.child.running()) {
    if (!c.exit_status) {
      e.kind = LoopEvent::Kind::exited;  // reaped elsewhere: nothing more will come of it
      co_return e;
    }
    co_await acp_sleep(idle_wait);
    co_return e;
  }
  if (c.exit_watch) {
    auto [ec] = co_await c.exit_watch->async_wait(asio::posix::stream_descriptor::wait_read, tuple_awaitable);
    if (ec) co_return e;
  } else {
    co_await acp_sleep(std::chrono::milliseconds(100));
  }
  auto status = c.child.try_wait();
  if (!status || *status) {
    // A failed poll: no longer ours to wait for, its status unknown.
    c.note_exit(status ? **status : process::ExitStatus{-1, 0});
    e.kind = LoopEvent::Kind::exited;
  }
  co_return e;
}

rt::Task<LoopEvent> timer_event(std::optional<Clock::time_point> wake) {
  LoopEvent e;
  if (!wake) {
    co_await acp_sleep(idle_wait);
    co_return e;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(*wake);
  auto [ec] = co_await timer.async_wait(tuple_awaitable);
  if (!ec) e.kind = LoopEvent::Kind::timer;
  co_return e;
}

rt::Task<LoopEvent> stop_event(CancelSignal* stop) {
  LoopEvent e;
  if (!stop) {
    co_await acp_sleep(idle_wait);
    co_return e;
  }
  co_await stop->wait_ready();
  e.kind = LoopEvent::Kind::stop;
  co_return e;
}

rt::Task<std::pair<boost::system::error_code, std::size_t>> write_bytes(asio::posix::stream_descriptor& pipe,
                                                                        const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(bytes), tuple_awaitable);
  co_return std::pair{ec, n};
}

std::optional<int64_t> json_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

bool id_matches(const Json& id, uint64_t awaited) {
  if (id.is_number_unsigned()) return id.get<uint64_t>() == awaited;
  if (id.is_number_integer()) {
    auto i = id.get<int64_t>();
    return i >= 0 && static_cast<uint64_t>(i) == awaited;
  }
  return false;
}

}  // namespace

AcpClient::AcpClient(core::CorePtr core_, const agent::Agent& agent_, const run::Task& task_,
                     const providers::AcpProvider& provider_, process::Child& child_, turn::TurnReply& reply_)
    : core(std::move(core_)),
      agent(agent_),
      task(task_),
      provider(provider_),
      child(child_),
      reply(reply_),
      reader(asio::posix::stream_descriptor(rt::executor(), child_.stdout_pipe().release()), turn::max_output_line),
      last_activity(Clock::now()) {
  if (child_.stdin_pipe()) stdin_pipe.emplace(rt::executor(), child_.stdin_pipe().release());
  if (child_.pid() > 0) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0));
    if (fd >= 0) exit_watch.emplace(rt::executor(), fd);
  }
  if (child_.pgid() > 0) child_group = child_.pgid();
}

void AcpClient::note_exit(process::ExitStatus status) {
  exit_status = status;
  exit_watch.reset();
}

void AcpClient::close_stdin() {
  if (!stdin_pipe) return;
  boost::system::error_code ec;
  stdin_pipe->close(ec);
  stdin_pipe.reset();
}

rt::Task<void> acp_sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(tuple_awaitable);
  (void)ec;
}

rt::Task<AcpResult<void>> acp_send_line(AcpClient& client, const Json& message) {
  if (!client.stdin_pipe) co_return std::unexpected(AcpError::closed());
  std::string line = json::write_sorted(message);
  line.push_back('\n');
  auto writing = write_bytes(*client.stdin_pipe, line);
  auto waiting = acp_sleep(write_limit);
  auto raced = rt::race(std::move(writing), std::move(waiting));
  auto r = co_await std::move(raced);
  if (r.index() == 1 || std::get<0>(r).first) {
    // A line cut short leaves the stream unusable; the agent sees its input end.
    client.close_stdin();
    co_return std::unexpected(AcpError::closed());
  }
  co_return AcpResult<void>{};
}

AcpError agent_error_from(const Json& error) {
  if (!error.is_object()) return AcpError::agent(-32603, "request failed");
  int64_t code = -32603;
  if (auto it = error.find("code"); it != error.end()) {
    if (auto c = json_int64(*it)) code = *c;
  }
  std::string message = "request failed";
  if (auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get<std::string>();
  std::string detail;
  if (auto it = error.find("data"); it != error.end()) {
    if (it->is_object()) {
      for (const char* key : {"message", "details", "error"}) {
        auto f = it->find(key);
        if (f != it->end() && f->is_string()) {
          detail = f->get<std::string>();
          break;
        }
      }
    } else if (it->is_string()) {
      detail = it->get<std::string>();
    }
  }
  std::string text = message;
  if (!detail.empty()) {
    if (detail.find(message) != std::string::npos) {
      text = detail;
    } else if (message.find(detail) == std::string::npos) {
      text = fmt::format("{}: {}", message, detail);
    }
  }
  if (auto brace = text.find('{'); brace != std::string::npos) {
    if (auto inner = json::parse(std::string_view(text).substr(brace)); inner && inner->is_object()) {
      const Json& v = *inner;
      if (auto e = v.find("error"); e != v.end() && e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) return AcpError::agent(code, m->get<std::string>());
      }
      if (auto m = v.find("message"); m != v.end() && m->is_string()) return AcpError::agent(code, m->get<std::string>());
    }
  }
  return AcpError::agent(code, std::move(text));
}

rt::Task<AcpResult<Json>> acp_request(AcpClient& client, std::string method, Json params,
                                      std::optional<Clock::duration> limit, std::string label, CancelSignal* stop) {
  uint64_t id = client.next_request_id++;
  Json line = Json::object();
  line["id"] = id;
  line["jsonrpc"] = "2.0";
  line["method"] = method;
  line["params"] = std::move(params);
  auto sent = co_await acp_send_line(client, line);
  if (!sent) co_return std::unexpected(sent.error());
  co_return co_await acp_message_loop(client, id, limit, std::move(label), stop);
}

rt::Task<AcpResult<Json>> acp_message_loop(AcpClient& client, uint64_t awaited_id,
                                           std::optional<Clock::duration> limit, std::string label,
                                           CancelSignal* stop) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  std::optional<Clock::time_point> grace_from;
  if (client.exit_status) grace_from = Clock::now();
  for (;;) {
    if (stop && stop->ready()) co_return std::unexpected(AcpError::cancelled());
    auto now = Clock::now();
    std::optional<Clock::time_point> silence_at;
    if (client.prompt_in_flight && !client.silence_noted && client.tools_in_flight.empty()) {
      silence_at = client.last_activity + silence_limit;
    }
    std::optional<Clock::time_point> grace_at;
    if (client.exit_status) {
      if (!grace_from) grace_from = now;
      grace_at = *grace_from + exit_grace;
    }
    std::optional<Clock::time_point> wake;
    for (const auto& t : {deadline, grace_at, silence_at}) {
      if (t && (!wake || *t < *wake)) wake = t;
    }

    std::optional<turn::LineResult> stash;
    auto reading = line_event(client, stash);
    auto exiting = exit_event(client);
    auto timing = timer_event(wake);
    auto stopping = stop_event(stop);
    auto raced = rt::race(std::move(reading), std::move(exiting), std::move(timing), std::move(stopping));
    auto outcome = co_await std::move(raced);
    LoopEvent event = std::visit([](auto& e) { return std::move(e); }, outcome);
    if (stash) {
      // A line read in this pass comes first; another winner's cause is still there next pass
      // (the stop stays set, the exit is noted, the timer is already due).
      event.kind = LoopEvent::Kind::line;
      event.line = std::move(*stash);
    }

    switch (event.kind) {
      case LoopEvent::Kind::nothing:
        continue;
      case LoopEvent::Kind::stop:
        co_return std::unexpected(AcpError::cancelled());
      case LoopEvent::Kind::exited:
        if (!client.exit_status) client.note_exit(process::ExitStatus{-1, 0});
        grace_from = Clock::now();
        continue;
      case LoopEvent::Kind::timer: {
        auto at = Clock::now();
        if (deadline && at >= *deadline) co_return std::unexpected(AcpError::timed_out(label));
        if (grace_at && at >= *grace_at) co_return std::unexpected(AcpError::closed());
        if (silence_at && at >= *silence_at) {
          turn::post_turn_note(client.reply, silence_note);
          client.silence_noted = true;
        }
        continue;
      }
      case LoopEvent::Kind::line:
        break;
    }

    client.last_activity = Clock::now();
    if (client.exit_status) grace_from = client.last_activity;
    if (std::holds_alternative<turn::LineEnd>(event.line) || std::holds_alternative<turn::LineFailed>(event.line)) {
      co_return std::unexpected(AcpError::closed());
    }
    if (auto* long_line = std::get_if<turn::LineTooLong>(&event.line)) {
      turn::request_memory_relief(long_line->length);
      if (!client.skipped_line_noted) {
        client.skipped_line_noted = true;
        double mib = static_cast<double>(long_line->length) / (1024.0 * 1024.0);
        turn::post_turn_note(client.reply,
                             fmt::format("Skipped one output line of {:.1f} MB: lines over {} MB are not read", mib,
                                         turn::max_output_line / (1024 * 1024)));
      }
      continue;
    }
    const std::string& raw = std::get<std::string>(event.line);
    turn::request_memory_relief(raw.size());
    AcpLine read = read_acp_line(raw);
    if (read.too_deep && !client.deep_line_noted) {
      // Well-formed but refused: said once, as a skipped long line is.
      client.deep_line_noted = true;
      turn::post_turn_note(client.reply,
                           fmt::format("Skipped one output line nested more than {} levels deep", json::max_depth));
    }
    if (!read.message) continue;
    Json message = std::move(*read.message);
    if (auto m = message.find("method"); m != message.end() && m->is_string()) {
      co_await acp_handle_agent_message(client, message);
      if (client.exit_status) grace_from = Clock::now();
      continue;
    }
    auto id = message.find("id");
    if (id == message.end() || !id_matches(*id, awaited_id)) continue;
    if (auto error = message.find("error"); error != message.end()) {
      co_return std::unexpected(agent_error_from(*error));
    }
    if (auto result = message.find("result"); result != message.end()) co_return std::move(*result);
    co_return Json(nullptr);
  }
}

rt::Task<void> acp_exit_watch(AcpClient& client) {
  while (!client.exit_status) {
    auto e = co_await exit_event(client);
    if (e.kind == LoopEvent::Kind::exited && !client.exit_status) client.note_exit(process::ExitStatus{-1, 0});
  }
}

rt::Task<bool> acp_wait_exit(AcpClient& client, Clock::duration limit) {
  auto until = Clock::now() + limit;
  while (!client.exit_status) {
    if (!client.child.running()) co_return true;
    auto status = client.child.try_wait();
    if (!status || *status) {
      client.note_exit(status ? **status : process::ExitStatus{-1, 0});
      break;
    }
    if (Clock::now() >= until) co_return false;
    co_await acp_sleep(std::chrono::milliseconds(20));
  }
  co_return true;
}

}  // namespace pellakin::acp
