#pragma once
// The remote web server: the web app and paired devices call the engine's commands over
// HTTP/1.1, follow its events and download attachments. The transport is base/http; this is what
// the server does with each parsed request.
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/http/listener.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/kept_read.hpp"
#include "engine/src/remote/audit.hpp"
#include "engine/src/remote/device_streams.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/pair_throttle.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "base/rt/batches.hpp"
#include "base/rt/inline_slot.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::core {
class EventHub;
}

namespace pellakin::automation {
struct AutomationServerState;
}

namespace pellakin::remote {

struct ServerLimits {
  uint64_t body_bytes_per_second = 65'536;
  uint64_t max_rpc_body = 37'748'736;
  uint64_t max_other_body = 4'096;
  uint64_t upload_budget = 134'217'728;
  // Of the upload budget, what the bodies of one device may hold at once: the others keep theirs.
  uint64_t upload_share = 37'748'736;
  std::size_t max_connections = 256;
  // One address's share, or one device's once a connection has shown its token: the others still get in.
  std::size_t max_connections_per_peer = 64;
  // A head, body or reply on its way falls behind after `rate_grace` below this rate, and an idle
  // connection may give way after it (http::Limits).
  uint64_t min_bytes_per_second = 1'024;
  std::chrono::milliseconds rate_grace{5'000};
  // Event streams one device holds at once (a person's tabs and devices); a new one closes its oldest.
  std::size_t max_streams_per_device = 16;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  // Of a kept-alive connection that has shown no device token: past its answer, it keeps its place
  // only this long.
  std::chrono::milliseconds unshown_idle_timeout{2'000};
  std::chrono::milliseconds io_timeout{30'000};
  std::chrono::milliseconds heartbeat_every{15'000};
  std::chrono::milliseconds device_check_every{1'000};
};

// A brief call of a crowded listener waiting for its round (rpc_calls.cpp runs the rounds).
class BatchedCall {
 public:
  // Its checks and command, inside the round's transaction.
  virtual void run() = 0;
  // The audit row it left for the round's commit, if any; reset once the commit holds it.
  virtual std::optional<AuditRow>* row() = 0;
  // Answered busy: another program kept the writer for the round's whole wait.
  virtual void busy() = 0;
  // Whether it is the call trying the writer again (WriterGate::Pass::probes).
  virtual bool probes() const = 0;
  // The strand the call goes on on once its round is over, and its going on, there.
  virtual const boost::asio::any_io_executor& executor() const = 0;
  virtual void resume() = 0;

 protected:
  ~BatchedCall() = default;
};

struct RemoteServer {
  std::optional<std::filesystem::path> web_root;  // canonical web-app folder, or none
  ServerLimits limits;
  core::CorePtr core;
  std::shared_ptr<core::EventHub> events;
  http::PermitPool uploads{limits.upload_budget};
  PairThrottle throttle;
  boost::asio::ip::address listen;
  bool serve = true;  // always set by the serve host
  // Whether forwarding headers name the client: only while the engine's own tunnel or
  // Tailscale serve runs (the serve host sets it; never elsewhere).
  std::function<bool()> trust_forwarded = [] { return false; };
  std::shared_ptr<http::ShutdownSignal> shutdown = std::make_shared<http::ShutdownSignal>();
  // The open event streams of each device.
  DeviceStreams streams;
  // The serve host's listener state, handed to every command it runs (none outside serve).
  std::shared_ptr<automation::AutomationServerState> listeners;
  // Calls of the commands that only read the database briefly, with their checks and audit
  // row: on the connection's executor when no other runs and the database is free.
  rt::InlineSlot brief_calls;
  // Brief calls of a crowded listener, run in rounds: each round under one hold of the database
  // lock, its calls' reads in one snapshot and their rows in one commit.
  rt::Batches<BatchedCall*> brief_rounds;
  // The audit rows of finished calls, committed together when they finish together.
  AuditCommits audits;
  // Whether another program holds the writer, as the calls found it.
  WriterGate writer;
  // Brief calls running now.
  std::atomic<int> brief_running{0};
  // What every call reads, and the replies of the settings and the agent list, kept between the
  // commits that may change them (used under the database lock).
  db::KeptRead<Result<RemoteOptions>> options;
  // The last device token found paired and its device: while nothing has committed since and
  // its last-seen time needs no refresh, the same token finds the same device.
  struct CheckedToken {
    std::string token;
    AuthedDevice device;
  };
  db::KeptRead<Result<CheckedToken>> checked_token;
  // The kept replies, one for each command whose row says it may be kept (`kept`). The set of
  // commands is fixed when the server is made.
  using KeptReply = db::KeptRead<Result<std::shared_ptr<const http::Reply>>>;
  std::map<std::string_view, KeptReply, std::less<>> kept_replies = kept_reply_slots();
  static std::map<std::string_view, KeptReply, std::less<>> kept_reply_slots();
};

std::shared_ptr<RemoteServer> make_remote_server(core::CorePtr core, std::shared_ptr<core::EventHub> events,
                                                 boost::asio::ip::address listen,
                                                 std::optional<std::filesystem::path> web_root,
                                                 ServerLimits limits = {});

// Runs until the server's shutdown signal fires.
rt::Task<void> remote_accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<RemoteServer> server);

// One request: checks, body, route; writes exactly one reply (or a stream); true to keep the
// connection open.
rt::Task<bool> handle_remote_request(http::Connection& conn, http::RequestHead& head,
                                     std::shared_ptr<RemoteServer> server);

// What the connections and uploads of a paired device count against.
std::string device_holder(std::string_view device_id);

// Replies of the server.
http::Headers json_headers();  // of every JSON reply
http::Reply error_reply(int status, std::string_view text);
http::Reply json_reply(int status, const Json& value);
http::Reply rpc_ok_reply(std::string_view result_json);

}  // namespace pellakin::remote
