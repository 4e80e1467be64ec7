#include "engine/src/remote/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/http/head.hpp"
#include "base/json/json.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/core/event_hub.hpp"
#include "engine/src/remote/checks.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/server.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::remote {
namespace asio = boost::asio;
using http::Clock;

namespace {

constexpr std::string_view resync_frame = "event: resync\ndata: {}\n\n";

// What a (re)start of the replay found, taken so that nothing published later is missed.
struct Replay {
  std::unique_ptr<core::EventSubscription> subscription;
  bool resync = false;
  uint64_t position = 0;  // the last published number when resynchronising
  std::vector<core::EventRecordPtr> records;
};

Replay collect_replay(core::EventHub& hub, uint64_t after) {
  Replay r;
  uint64_t last = 0;
  r.subscription = hub.subscribe(&last);
  r.position = last;
  if (after > last) {
    r.resync = true;
    return r;
  }
  r.records = hub.records_after(after);
  // The events right after `after` must still be buffered, or some are lost to this client.
  if (after < last && (r.records.empty() || r.records.front()->sequence != after + 1)) {
    r.resync = true;
    r.records.clear();
  }
  return r;
}

// Appends the replay to `out` and moves `last_sent` along.
void append_replay(std::string& out, const Replay& r, std::string_view instance, uint64_t& last_sent) {
  if (r.resync) {
    out += resync_frame;
    last_sent = r.position;
    return;
  }
  for (const auto& rec : r.records) {
    last_sent = rec->sequence;
    out += event_frame(instance, *rec);
  }
}

// Frames taken together into one write stop being added past this size.
constexpr std::size_t kBatchBytes = 65536;

// Stops the stream from the shutdown signal's thread by way of the connection's strand.
struct StopState {
  asio::steady_timer timer;
  bool stopped = false;
  explicit StopState(asio::any_io_executor ex) : timer(std::move(ex)) {}
};

}  // namespace

bool is_streamable_event(std::string_view name) {
  if (name.find_first_of("\r\n") != std::string_view::npos) return false;
  if (name.starts_with("agent://")) return name.size() > 8 && name != "agent://quit_check";
  static constexpr std::string_view others[] = {
      "assistant://state", "assistant://thinking", "coding://status",  "computer://active",
      "ports://changed",   "script://exit",        "script://output",  "terminal://exit",
      "terminal://output", "thread://workspace",   "voice://download",
  };
  return std::ranges::find(others, name) != std::end(others);
}

std::optional<uint64_t> parse_last_event_id(std::string_view value, std::string_view instance_id) {
  auto dash = value.find('-');
  if (dash == std::string_view::npos || value.substr(0, dash) != instance_id) return std::nullopt;
  return text::parse_integer<uint64_t>(value.substr(dash + 1));
}

std::string event_frame(std::string_view instance_id, const core::EventRecord& record) {
  if (!is_streamable_event(record.name)) return {};
  const std::string written = record.text ? std::string() : core::event_payload_text(record.payload);
  const std::string& data = record.text ? *record.text : written;
  const std::string sequence = std::to_string(record.sequence);
  std::string out;
  out.reserve(instance_id.size() + sequence.size() + record.name.size() + data.size() + 24);
  out += "id: ";
  out += instance_id;
  out += '-';
  out += sequence;
  out += "\nevent: ";
  out += record.name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

rt::Task<bool> remote_event_stream(http::Connection& conn, const http::RequestHead& head, const std::string& origin,
                                   std::shared_ptr<RemoteServer> server) {
  core::CorePtr core = server->core;
  core::EventHub& hub = *server->events;
  const ServerLimits& limits = server->limits;

  // 1. A paired device.
  std::optional<std::string_view> token = bearer_token(head);
  std::optional<AuthedDevice> device;
  if (token) {
    auto check = rt::run_blocking([core, token = std::string(*token)] {
      return core->with_db([&](sqlite::Database& db) { return check_device_token(db, token); });
    });
    auto got = co_await std::move(check);
    if (got) device = std::move(*got);
  }
  // Unpaired, or its device at its share of the connections with none to give way.
  std::optional<http::Reply> refusal;
  if (!device) refusal = error_reply(401, "This device is not paired");
  else if (!conn.count_against(device_holder(device->id))) refusal = error_reply(503, "The server is busy");
  if (refusal) {
    http::ReplyFacts facts{.close = true, .origin = origin};
    if (co_await conn.write_reply(*refusal, facts)) co_await conn.close_gracefully();
    co_return false;
  }

  // 2. Where to start.
  const std::string instance = hub.instance_id_simple();
  uint64_t after = hub.last_sequence();
  bool resync_first = false;
  if (const std::string* last_id = head.header("last-event-id")) {
    if (auto n = parse_last_event_id(*last_id, instance)) after = *n;
    else resync_first = true;
  }

  // 3. to 6. The head, the first comment, the starting id and the replay, in one write.
  http::Headers headers{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  std::string out = http::reply_head(200, headers, origin, true);
  out += "\r\n: connected\n\n";
  if (resync_first) out += resync_frame;
  out += "id: " + instance + "-" + std::to_string(after) + "\n\n";
  Replay replay = collect_replay(hub, after);
  uint64_t last_sent = after;
  append_replay(out, replay, instance, last_sent);
  auto subscription = std::move(replay.subscription);
  if (!co_await conn.write_all(out)) co_return false;

  // 7. The timers: first heartbeat after 15 s, first device check after 1 s.
  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<StopState>(executor);
  // From the thread of whoever ends the stream: the stop itself runs on the strand.
  auto stop_from_anywhere = [weak = std::weak_ptr<StopState>(stop), executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) {
        s->stopped = true;
        s->timer.cancel();
      }
    });
  };
  http::ShutdownSignal::Subscription on_shutdown;
  if (server->shutdown) on_shutdown = server->shutdown->subscribe(stop_from_anywhere);
  // One device holds a few streams at most: this one ends its oldest beyond them.
  auto held = server->streams.open(device->id, limits.max_streams_per_device, stop_from_anywhere);
  auto next_heartbeat = Clock::now() + limits.heartbeat_every;
  auto next_check = Clock::now() + limits.device_check_every;
  std::string device_id = device->id;

  // The live stream.
  while (!stop->stopped) {
    stop->timer.expires_at(std::min(next_heartbeat, next_check));
    // The race only waits for an item; it is taken afterwards, so one that comes in the same
    // pass as the timer is sent now rather than lost with the losing branch.
    auto ready = subscription->wait_ready();
    auto ticked = stop->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = rt::race(std::move(ready), std::move(ticked));
    co_await std::move(first);
    if (stop->stopped) break;
    // The broadcast's items: numbers, or how far this reader lagged. Whatever waits already goes
    // out in one write, up to a bound.
    std::string batch;
    bool taken = false;
    bool lagged = false;
    while (batch.size() < kBatchBytes) {
      auto item = subscription->try_recv();
      if (!item) break;
      taken = true;
      auto* seq = std::get_if<uint64_t>(&*item);
      auto record = seq ? hub.find(*seq) : nullptr;
      if (!record) {
        lagged = true;
        break;
      }
      if (*seq > last_sent) {
        last_sent = *seq;
        batch += event_frame(instance, *record);
      }
    }
    if (lagged) {
      // Lagged behind the broadcast, or the record already left the buffer: replay afresh.
      replay = collect_replay(hub, last_sent);
      subscription = std::move(replay.subscription);
      append_replay(batch, replay, instance, last_sent);
    }
    if (taken) {
      if (!batch.empty() && !co_await conn.write_all(batch)) break;
      continue;
    }
    auto now = Clock::now();
    if (now >= next_check) {
      next_check = now + limits.device_check_every;
      auto check = rt::run_blocking([core, device_id] {
        return core->with_db([&](sqlite::Database& db) { return device_is_active(db, device_id); });
      });
      auto active = co_await std::move(check);
      if (!active || !*active) break;
    }
    if (now >= next_heartbeat) {
      next_heartbeat = now + limits.heartbeat_every;
      if (!co_await conn.write_all(": ping\n\n")) break;
    }
  }
  co_return false;
}

}  // namespace pellakin::remote
