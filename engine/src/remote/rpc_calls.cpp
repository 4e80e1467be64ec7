#include "engine/src/remote/rpc_calls.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/read_transaction.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/db/commit_watch.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "engine/src/remote/audit.hpp"
#include "engine/src/remote/checks.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/permissions.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "engine/src/remote/request_bodies.hpp"
#include "engine/src/remote/rpc_reply.hpp"

namespace pellakin::remote {
namespace asio = boost::asio;
using http::Clock;
using http::Reply;

namespace {

// A call whose audit row met another program's write on the database for longer than the
// audit's wait: it is not answered, so no reply goes out without its row.
Reply database_busy_reply() {
  Reply busy = error_reply(503, "Another program is writing the database. Try again in a moment");
  busy.headers.push_back({"Retry-After", "5"});
  return busy;
}

// The checks of a call after its body, in their order: the device again, the options again, the
// body, the authorisation. They run as one body on the blocking pool, so a call costs one hand-off
// for all of them; the first that refuses decides.
struct CallGate {
  std::optional<Reply> refusal;
  // An authorisation refusal's row, for the hand-off to commit once the call's reads end.
  std::optional<AuditRow> refusal_row;
  std::string device_id;
  std::string cmd;
  Json args;
};

// `call` is read in place and its texts taken.
CallGate check_call(RemoteServer& server, const std::optional<std::string_view>& token, Result<RpcBody>& call,
                    KnownCaller* known = nullptr) {
  core::Core& core = *server.core;
  bool serve = server.serve;
  CallGate gate;
  std::optional<AuthedDevice> device;
  Result<bool> remote_allow_computer = fail("not read");
  if (known) {
    device = std::move(known->device);
    if (device) remote_allow_computer = known->remote_allow_computer;
  } else if (token) {
    // The device and the options in one read transaction: SQLite locks once for both.
    core.with_db([&](sqlite::Database& db) {
      sqlite::ReadTransaction snapshot(db);
      device = check_token_kept(server, db, *token);
      if (!device) return;
      auto options = read_remote_options(db);
      if (options) remote_allow_computer = options->allow_computer;
    });
  }
  // Not while another program holds the writer: the time is noted at a later call, and the write
  // would wait for the writer under the database lock, holding up every other call.
  if (device && device->seen_due)
    core.with_writer([&](sqlite::Database& db) {
      if (!server.writer.held()) note_device_seen(db, device->id, now_unix_ms());
    });
  if (!device) {
    gate.refusal = not_paired();
    return gate;
  }
  if (!remote_allow_computer) {
    gate.refusal = error_reply(500, "The server failed");
    return gate;
  }
  if (!call) {
    gate.refusal = error_reply(400, body_refusal(call.error()));
    return gate;
  }
  AuthorizeRequest request{device->id, device->allow_computer, *remote_allow_computer, serve, call->cmd,
                           std::move(call->args), true};
  Authorization decision = remote_rpc_authorize(core, std::move(request));
  if (auto* refusal = std::get_if<Refusal>(&decision)) {
    gate.refusal = error_reply(403, refusal_text(*refusal));
    gate.refusal_row = AuditRow{std::move(device->id), std::move(call->cmd), std::string(refusal_outcome(*refusal))};
    return gate;
  }
  gate.device_id = std::move(device->id);
  gate.cmd = std::move(call->cmd);
  gate.args = std::move(std::get<Allowed>(decision).args);
  return gate;
}

Reply command_reply(const dispatch::CommandReply& result) {
  if (result) return rpc_ok_reply(*result);
  return Reply{.status = 200, .headers = json_headers(), .body = rpc_reply_body(result)};
}

// What a call's hand-off to the blocking pool comes back with: the reply (and whether it
// closes the connection, as a refusal before the body does), or for an in-place command the
// checked call, which runs on the connection's task.
struct CallOutcome {
  std::optional<Reply> reply;
  std::shared_ptr<const Reply> kept_reply;  // in place of `reply`: a kept command's
  bool close = false;
  std::string origin;  // the allowed origin, when the hand-off also made the checks before the body
  std::string device_id;
  std::string cmd;
  Json args;
  // The paired device the checks before the body found, when they ran in the hand-off: the
  // connection counts against it from then on.
  std::string caller;
  // The finished command's row, or a refused one's, which the hand-off commits before it returns
  // the reply.
  std::optional<AuditRow> audit;
};

// Commits `row` with those of the calls finishing beside it; returns once it is committed, or
// false once the commit gave up on another program's writer. No database lock may be held here.
AuditCommits::Commit audit_commit(core::Core* core) {
  return [core](const std::vector<AuditRow>& rows) {
    return core->with_writer([&](sqlite::Database& db) {
      // The audit log is in no kept read: its commits leave them standing.
      db::CommitWatch::Quiet quiet(db::commit_watch_of(db));
      return write_remote_audits(db, rows);
    });
  };
}

bool commit_audit(RemoteServer& server, AuditRow row, const WriterGate::Pass& pass) {
  if (server.writer.refuses(pass)) return false;
  bool written = server.audits.write(std::move(row), audit_commit(server.core.get()),
                                     [&] { return server.writer.refuses(pass); });
  if (written) server.writer.wrote();
  else server.writer.gave_up();
  return written;
}

// As commit_audit, from a connection's strand: the commit runs on the blocking pool, carrying the
// rows of the calls finishing beside it, and the call resumes on its strand once it is done. The
// connection's thread meanwhile serves its other connections.
rt::Task<bool> audit_committed(std::shared_ptr<RemoteServer> server, AuditRow row, const WriterGate::Pass& pass) {
  if (server->writer.refuses(pass)) co_return false;
  auto strand = co_await asio::this_coro::executor;
  RemoteServer* s = server.get();
  auto initiation = [s, &row, &pass, strand](auto handler) {
    auto resume = [strand, handler = std::move(handler)](bool written) mutable {
      asio::post(strand, [handler = std::move(handler), written]() mutable { std::move(handler)(written); });
    };
    s->audits.write_then(std::move(row), audit_commit(s->core.get()), [s, &pass] { return s->writer.refuses(pass); },
                         std::move(resume));
  };
  // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
  auto committed = asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(std::move(initiation), asio::use_awaitable);
  bool written = co_await std::move(committed);
  if (written) server->writer.wrote();
  else server->writer.gave_up();
  co_return written;
}

void commit_audit_of(RemoteServer& server, CallOutcome& outcome, const WriterGate::Pass& pass) {
  if (outcome.audit && !commit_audit(server, std::move(*outcome.audit), pass)) {
    outcome.reply = database_busy_reply();
    outcome.kept_reply.reset();
  }
  outcome.audit.reset();
}

// Commits a call's write transaction, with its audit row when the steps wrote nothing else (then
// the commit changes nothing a kept read shows) and no other call's row is on its way to a
// commit it could share. Else, or when the row or the commit fails, the row is left in
// `outcome` for a commit after this one.
void commit_call(RemoteServer& server, sqlite::Database& db, sqlite::Transaction& writing, CallOutcome& outcome,
                 int64_t changes_before) {
  bool wrote_nothing = sqlite3_total_changes64(db.raw()) == changes_before;
  db::CommitWatch::Quiet quiet(wrote_nothing ? db::commit_watch_of(db) : nullptr);
  if (outcome.audit && wrote_nothing && server.audits.idle()) {
    const AuditRow& row = *outcome.audit;
    if (write_remote_audit(db, row.device_id, row.cmd, row.outcome) && writing.commit()) {
      outcome.audit.reset();
      server.writer.wrote();
    }
    return;  // not committed: rolled back as `writing` ends, so the row is not written twice
  }
  if (writing.commit()) server.writer.wrote();
}

// Counts a brief call among those running now; `alone` when it was the only one.
struct BriefRunning {
  std::atomic<int>& count;
  bool alone;
  explicit BriefRunning(std::atomic<int>& n) : count(n), alone(n.fetch_add(1, std::memory_order_acq_rel) == 0) {}
  BriefRunning(const BriefRunning&) = delete;
  BriefRunning& operator=(const BriefRunning&) = delete;
  ~BriefRunning() { count.fetch_sub(1, std::memory_order_acq_rel); }
};

// A brief read's checks and command: one read snapshot, on a read-only connection when one can
// be had (so that calls on other threads read meanwhile), else under the database lock.
struct BriefReads {
  std::optional<core::ReadConnections::Lease> lease;
  std::optional<core::Core::ReadingOn> reading;
  std::optional<sqlite::ReadTransaction> snapshot;
  // Before the audit row, which only the writing connection can write.
  void end() {
    snapshot.reset();
    reading.reset();
    lease.reset();
  }
};

// A command's reply and whether it succeeded, for its audit row.
struct Answered {
  std::optional<Reply> reply;
  std::shared_ptr<const Reply> kept_reply;  // in place of `reply`: a kept command's
  bool ok = false;
};

Answered answered(const dispatch::CommandReply& result) {
  return Answered{.reply = command_reply(result), .ok = result.has_value()};
}

// The arguments a command is handed: an object, also where the request had none.
Json& command_args(Json& args) {
  if (args.is_null()) args = Json::object();
  return args;
}

// A command that runs in place; the reply of one that only reads what a kept read may keep is
// taken from it while nothing it read has changed.
std::optional<Answered> command_here(RemoteServer& server, const dispatch::CommandContext& ctx, const std::string& cmd,
                                     Json& args) {
  auto slot = server.kept_replies.find(std::string_view(cmd));
  RemoteServer::KeptReply* kept = slot == server.kept_replies.end() ? nullptr : &slot->second;
  if (!kept) {
    auto result = dispatch::call_command_here(ctx, cmd, command_args(args));
    if (!result) return std::nullopt;
    return answered(*result);
  }
  core::Core& core = *server.core;
  return core.with_db([&](sqlite::Database& db) {
    // Kept rows take no arguments and read only the database. A failed command's answer is not kept.
    std::optional<Answered> unkept;
    auto read = [&](sqlite::Database&) -> Result<std::shared_ptr<const Reply>> {
      auto result = dispatch::call_command_here(ctx, cmd, command_args(args));
      if (!result) return fail("not run in place");
      if (!*result) {
        unkept = answered(*result);
        return fail("failed");
      }
      return std::make_shared<const Reply>(command_reply(*result));
    };
    auto any = [](const Result<std::shared_ptr<const Reply>>&) { return true; };
    return kept->use(core.db, db, any, read, [&](const Result<std::shared_ptr<const Reply>>& reply) {
      if (!reply) return std::move(unkept);
      return std::optional<Answered>(Answered{.kept_reply = *reply, .ok = true});
    });
  });
}

// The call after its body, on the blocking pool: the checks in their order, then a command
// that needs no asynchronous task, in this one hand-off; its audit row is left in the outcome
// for the hand-off to commit once it holds no database lock.
// `reads`, when given, are the caller's snapshot around the checks and the command: they end
// before the audit row is written. `known`, the device and options read in that snapshot.
// `origin`: the allowed origin, when the checks before the body ran in this hand-off.
CallOutcome call_body(const std::shared_ptr<RemoteServer>& server, const std::optional<std::string_view>& token,
                      Result<RpcBody>& call, BriefReads* reads, KnownCaller* known, std::string origin,
                      const WriterGate::Pass* pass) {
  const core::CorePtr& core = server->core;
  CallGate gate = check_call(*server, token, call, known);
  if (reads && gate.refusal) reads->end();
  if (gate.refusal)
    return CallOutcome{.reply = std::move(gate.refusal), .origin = std::move(origin), .audit = std::move(gate.refusal_row)};
  // Found held while this call waited its turn: the command would wait for the writer in turn,
  // under the database lock, and its row after it.
  if (pass && server->writer.refuses(*pass)) {
    if (reads) reads->end();
    return CallOutcome{.reply = database_busy_reply(), .origin = std::move(origin)};
  }
  dispatch::CommandContext ctx{core, server->listeners};
  auto result = command_here(*server, ctx, gate.cmd, gate.args);
  if (reads) reads->end();
  if (!result)
    return CallOutcome{.origin = std::move(origin),
                       .device_id = std::move(gate.device_id),
                       .cmd = std::move(gate.cmd),
                       .args = std::move(gate.args)};
  return CallOutcome{.reply = std::move(result->reply),
                     .kept_reply = std::move(result->kept_reply),
                     .origin = std::move(origin),
                     .audit = AuditRow{std::move(gate.device_id), std::move(gate.cmd), result->ok ? "ok" : "error"}};
}

// The reply of a call's hand-off; an in-place command runs here, then its audit row is written.
rt::Task<bool> finish_call(http::Connection& conn, std::shared_ptr<RemoteServer> server, Facts facts,
                           Result<CallOutcome> outcome) {
  core::CorePtr core = server->core;
  if (!outcome) {
    auto reply_task = answer(conn, error_reply(500, "The server failed"), facts);
    co_return co_await std::move(reply_task);
  }
  if (outcome->reply) {
    auto reply_task = send_reply(conn, std::move(*outcome->reply), facts, outcome->close);
    co_return co_await std::move(reply_task);
  }
  // An in-place command's row goes in after it: told busy before it runs while another program
  // holds the writer and a call is trying it already.
  WriterGate::Pass pass = server->writer.enter();
  if (!pass) {
    auto reply_task = answer(conn, database_busy_reply(), facts);
    co_return co_await std::move(reply_task);
  }
  dispatch::CommandContext ctx{core, server->listeners};
  std::string cmd = outcome->cmd;
  auto command_task = dispatch::call_command(std::move(ctx), cmd, std::move(command_args(outcome->args)));
  dispatch::CommandReply result = co_await std::move(command_task);
  bool ok = result.has_value();
  auto audit_task = rt::run_blocking([server, device_id = std::move(outcome->device_id), cmd, ok, pass = &pass] {
    return commit_audit(*server, AuditRow{device_id, cmd, ok ? "ok" : "error"}, *pass);
  });
  auto audited = co_await std::move(audit_task);
  // A failed hand-off leaves the reply as it was: auditing never fails a call.
  auto reply_task = answer(conn, !audited || *audited ? command_reply(result) : database_busy_reply(), facts);
  co_return co_await std::move(reply_task);
}

// Up to this size a body is read on the connection's thread, which learns the command from it.
constexpr std::size_t brief_body_bytes = 16384;

// The database part of brief calls, under the database lock: their checks and commands read
// inside one write transaction, which their audit rows join, when the writer can be had; else
// one read snapshot, and the rows go in later. The kept reads share one stamp meanwhile.
class BriefTransaction {
 public:
  // `no`: refused at once while another program holds the writer, for a thread that other
  // connections wait behind; `yes`: after the connection's busy wait.
  enum class Wait { no, yes };
  BriefTransaction(sqlite::Database& db, Wait wait) : db_(db) {
    const auto asked = std::chrono::steady_clock::now();
    auto begun = wait == Wait::yes ? sqlite::Transaction::immediate(db) : sqlite::Transaction::immediate_at_once(db);
    if (begun) {
      writing_.emplace(std::move(*begun));
    } else {
      // Refused after the busy wait ran its course (not at once, as with none).
      waited_out_ = begun.error().busy() && std::chrono::steady_clock::now() - asked >= std::chrono::seconds(1);
      snapshot_.emplace(db);
    }
    changes_ = sqlite3_total_changes64(db.raw());
    stamp_.emplace(db);
  }
  sqlite::Transaction* writing() { return writing_ ? &*writing_ : nullptr; }
  // Another program held the writer for the whole busy wait.
  bool waited_out() const { return waited_out_; }
  int64_t changes() const { return changes_; }
  bool wrote_nothing() const { return sqlite3_total_changes64(db_.raw()) == changes_; }
  // Before the rows go in.
  void end_reads() {
    stamp_.reset();
    snapshot_.reset();
  }

 private:
  sqlite::Database& db_;
  std::optional<sqlite::Transaction> writing_;
  std::optional<sqlite::ReadTransaction> snapshot_;
  bool waited_out_ = false;
  int64_t changes_ = 0;
  std::optional<db::SnapshotStamp> stamp_;
};

// The steps of a call once its body is here, run where the call runs (the connection's thread or
// a hand-off to the pool), handed the head's texts where they are read: the head's, or copies.
struct CallJob {
  std::shared_ptr<RemoteServer> server;
  std::string body;
  Result<RpcBody> call = fail("not read");
  bool read = false;            // the body was read already (a short one)
  bool brief = false;           // a command that only reads the database briefly
  bool checks = false;          // the checks before the body run here too
  const WriterGate::Pass* pass = nullptr;  // the call's leave to try the writer, while it runs

  // The call, then its audit row committed: on the blocking pool.
  CallOutcome operator()(const HeadTexts& texts) {
    WriterGate::Pass entered = server->writer.enter();
    if (!entered) return CallOutcome{.reply = database_busy_reply()};
    pass = &entered;
    CallOutcome outcome = checked_call(texts, nullptr);
    commit_audit_of(*server, outcome, entered);
    pass = nullptr;
    return outcome;
  }

  // A brief call alone on its listener, on the connection's thread. `entered` and `running` are
  // the caller's, held until a row left in the outcome is committed beside others'
  // (audit_committed): the thread never waits for another call's commit.
  CallOutcome alone_here(const HeadTexts& texts, std::optional<WriterGate::Pass>& entered,
                         std::optional<BriefRunning>& running) {
    entered.emplace(server->writer.enter());
    if (!*entered) return CallOutcome{.reply = database_busy_reply()};
    running.emplace(server->brief_running);
    pass = &*entered;
    CallOutcome outcome = brief_call(texts, running->alone);
    pass = nullptr;
    return outcome;
  }

  // The checks before the body (when they run here), the body read, the checks after it and an
  // in-place command, in `reads` when given.
  CallOutcome checked_call(const HeadTexts& texts, BriefReads* reads) {
    std::optional<RequestGate> before;
    if (checks) before = open_request(*server, texts, true);
    if (before && before->refusal)
      return CallOutcome{.reply = std::move(before->refusal), .close = true, .origin = std::move(before->origin)};
    if (!read) call = read_rpc_body(body);
    std::string caller;
    if (before && before->caller.device) caller = before->caller.device->id;
    // In one snapshot with the checks before the body, those after it read the same rows.
    CallOutcome outcome = call_body(server, texts.token, call, reads, reads && before ? &before->caller : nullptr,
                                    before ? std::move(before->origin) : std::string(), pass);
    outcome.caller = std::move(caller);
    return outcome;
  }

  // A brief read's checks and command read one snapshot, so that SQLite locks the file once for
  // them. On a read-only connection they take no database lock at all, so brief reads on several
  // threads run side by side; only the audit row queues for the writer.
  CallOutcome brief_call(const HeadTexts& texts, bool alone) {
    // Alone, it reads on the writing connection: the audit commits of other connections would
    // drop a read-only connection's page cache, while the writer's own keep its cache.
    if (!alone) {
      auto lease = server->core->take_reader();
      if (lease) return on_reader(std::move(lease), texts);
    }
    return brief_call_under_lock(texts);
  }

  // On the connection's strand under `entered`, which outlives the asynchronous commit of the
  // row that these leave in the outcome: the connection's thread never waits for a commit.
  CallOutcome here_under_lock(const HeadTexts& texts, const WriterGate::Pass& entered) {
    pass = &entered;
    CallOutcome outcome = brief_call_under_lock(texts);
    pass = nullptr;
    return outcome;
  }
  // In a round (brief_round), which holds the lock and the transaction around it.
  CallOutcome in_round(const HeadTexts& texts, const WriterGate::Pass& entered) {
    pass = &entered;
    // With no reads of its own to end: those after the body take what those before it read.
    BriefReads reads;
    CallOutcome outcome = checked_call(texts, &reads);
    pass = nullptr;
    return outcome;
  }

  CallOutcome on_reader(core::ReadConnections::Lease lease, const HeadTexts& texts) {
    BriefReads reads;
    reads.lease.emplace(std::move(lease));
    reads.reading.emplace(*server->core, reads.lease->db());
    reads.snapshot.emplace(reads.lease->db());
    return checked_call(texts, &reads);  // the reads end with `reads`, before the audit row
  }

  // Else the lock is held once for all its steps, which would each take it (under many
  // connections every hand-over of the lock wakes a thread). The steps and the audit row are one
  // write transaction there: SQLite locks the log once for the call instead of once for its reads
  // and again for its row. On the connection's thread, whose other connections wait behind it,
  // the writer is not waited for: held by another program, the call reads a snapshot and its row
  // waits on the pool.
  CallOutcome brief_call_under_lock(const HeadTexts& texts) {
    BriefReads reads;
    return server->core->with_db([&](sqlite::Database& db) {
      if (pass && server->writer.refuses(*pass)) return CallOutcome{.reply = database_busy_reply()};
      BriefTransaction brief(db, BriefTransaction::Wait::no);
      auto outcome = checked_call(texts, &reads);
      brief.end_reads();
      reads.end();  // a refusal before the command leaves it open
      if (sqlite::Transaction* writing = brief.writing()) commit_call(*server, db, *writing, outcome, brief.changes());
      return outcome;
    });
  }
};

// The reply of a call's outcome, or for an in-place command the command itself (finish_call).
rt::Task<bool> reply_to_call(http::Connection& conn, std::shared_ptr<RemoteServer> server, Facts facts,
                             Result<CallOutcome> outcome) {
  if (outcome && outcome->kept_reply) return send_reply(conn, std::move(outcome->kept_reply), std::move(facts), false);
  if (outcome && outcome->reply) {
    bool refusal = outcome->close;
    return send_reply(conn, std::move(*outcome->reply), std::move(facts), refusal);
  }
  return finish_call(conn, std::move(server), std::move(facts), std::move(outcome));
}

// One round of brief calls (RemoteServer::brief_rounds): under one hold of the database lock,
// their checks and commands read one snapshot, with the kept reads, and their rows go in with one
// commit, as one call alone on the listener does (brief_call_under_lock). Rows that do not go in
// are left to the calls, for a commit after this one.
void brief_round(RemoteServer& server, const std::vector<BatchedCall*>& calls) {
  // With the writer known held, only the call trying it again waits for it: else every round of
  // calls let in before the give-up would wait out the busy time once more, each after the last.
  const bool wait = !server.writer.held() || std::ranges::any_of(calls, [](BatchedCall* c) { return c->probes(); });
  server.core->with_writer([&](sqlite::Database& db) {
    BriefTransaction brief(db, wait ? BriefTransaction::Wait::yes : BriefTransaction::Wait::no);
    for (BatchedCall* call : calls) call->run();
    brief.end_reads();
    if (sqlite::Transaction* writing = brief.writing()) {
      // The rows alone change nothing a kept read shows.
      db::CommitWatch::Quiet quiet(brief.wrote_nothing() ? db::commit_watch_of(db) : nullptr);
      bool rows_in = true;
      for (BatchedCall* call : calls)
        if (auto* row = call->row(); row && *row)
          rows_in = write_remote_audit(db, (*row)->device_id, (*row)->cmd, (*row)->outcome) && rows_in;
      // Not committed: rolled back as `writing` ends, so no row is written twice.
      if (!rows_in || !writing->commit()) return;
      server.writer.wrote();
      for (BatchedCall* call : calls)
        if (auto* row = call->row()) row->reset();
    } else if (brief.waited_out()) {
      // Another program held the writer for the whole busy wait: the rows would wait as long
      // again, so the devices are told to try again now.
      for (BatchedCall* call : calls)
        if (auto* row = call->row(); row && *row) {
          row->reset();
          call->busy();
        }
      server.writer.gave_up();
    }
  });
}

// A brief call waiting in the connection's frame for its round.
class BriefInRound final : public BatchedCall {
 public:
  BriefInRound(CallJob& job, const HeadTexts& texts, const WriterGate::Pass& entered)
      : job_(job), texts_(texts), entered_(entered) {}

  // Queues the call for a round and resumes once the round is over.
  rt::Task<Result<CallOutcome>> joined(RemoteServer& server) {
    strand_ = co_await asio::this_coro::executor;
    RemoteServer* s = &server;
    auto initiation = [this, s](auto handler) {
      resume_ = std::move(handler);
      s->brief_rounds.add(this, [s](const std::vector<BatchedCall*>& calls) { brief_round(*s, calls); });
    };
    // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
    auto round = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
    co_await std::move(round);
    co_return std::move(outcome_);
  }

  void run() override {
    try {
      outcome_ = job_.in_round(texts_, entered_);
    } catch (...) {
      outcome_ = fail("brief call failed: " + rt::describe_exception(std::current_exception()));
    }
  }
  std::optional<AuditRow>* row() override { return outcome_ ? &outcome_->audit : nullptr; }
  void busy() override {
    outcome_->reply = database_busy_reply();
    outcome_->kept_reply.reset();
  }
  bool probes() const override { return entered_.probes(); }
  const asio::any_io_executor& executor() const override { return strand_; }
  void resume() override {
    // Taken out first: the call's going on ends this object, which it lives in.
    auto going_on = std::move(resume_);
    going_on();
  }

 private:
  asio::any_io_executor strand_;
  CallJob& job_;
  const HeadTexts& texts_;
  const WriterGate::Pass& entered_;
  Result<CallOutcome> outcome_ = fail("the call was not run");
  std::move_only_function<void()> resume_;
};

// The row a brief call left in its outcome, committed beside others' from the connection's
// strand; the call is told busy when it could not go in.
rt::Task<void> commit_left_row(std::shared_ptr<RemoteServer> server, CallOutcome& outcome, const WriterGate::Pass& entered) {
  auto commit_task = audit_committed(std::move(server), std::move(*outcome.audit), entered);
  outcome.audit.reset();
  if (!co_await std::move(commit_task)) {
    outcome.reply = database_busy_reply();
    outcome.kept_reply.reset();
  }
}

// A brief call answered from the connection's strand, nothing of it handed to another thread
// but the database's part. Alone (no other brief call running, none in the slot, the database
// lock free) it runs right here under the lock, its row in its own transaction; else in a round
// with the brief calls of other connections. A row left over is committed beside others
// (audit_committed); the connection's thread never waits for another call's commit.
rt::Task<Result<CallOutcome>> brief_call_here(std::shared_ptr<RemoteServer> server, CallJob& job, const HeadTexts& texts,
                                              bool others_queued) {
  WriterGate::Pass entered = server->writer.enter();
  if (!entered) co_return CallOutcome{.reply = database_busy_reply()};
  // Counted until the audit row is committed.
  BriefRunning running(server->brief_running);
  std::optional<Result<CallOutcome>> here;
  if (running.alone) {
    if (others_queued) {
      // Behind what this thread has queued already: run straight inside the handler that read
      // the call, it held back the completions of other connections.
      auto strand = co_await asio::this_coro::executor;
      // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
      auto resumed = asio::defer(strand, asio::use_awaitable);
      co_await std::move(resumed);
    }
    auto under_lock = [&] { return job.here_under_lock(texts, entered); };
    here = server->brief_calls.run_now(under_lock, rt::looks_free(server->core->db_mutex));
  }
  Result<CallOutcome> outcome = fail("not run");
  if (here) {
    outcome = std::move(*here);
  } else {
    BriefInRound waiting(job, texts, entered);
    auto round_task = waiting.joined(*server);
    outcome = co_await std::move(round_task);
  }
  if (outcome && outcome->audit) {
    auto commit_task = commit_left_row(server, *outcome, entered);
    co_await std::move(commit_task);
  }
  co_return outcome;
}

}  // namespace

rt::Task<bool> serve_rpc(http::Connection& conn, const http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                         Facts facts, std::string body, std::optional<http::PermitPool::Permit> upload,
                         std::optional<HeadTexts> checks_before, uint64_t unread_body) {
  if (unread_body > 0) {
    auto read_task = conn.read_body(unread_body, Clock::now() + server->limits.io_timeout, body, false);
    if (co_await std::move(read_task) != http::ReadStatus::ok) co_return false;
  }
  // A short body is read here, so that a call of a brief read is known before the hand-off.
  CallJob job{.server = server, .checks = checks_before.has_value()};
  job.read = body.size() <= brief_body_bytes;
  if (job.read) job.call = read_rpc_body(body);
  job.brief = job.call && dispatch::runs_briefly(job.call->cmd);
  job.body = std::move(body);
  bool brief = job.brief;
  // The checks before the body carry the token already.
  HeadTexts after;
  if (!checks_before) after.token = bearer_token(head);
  const HeadTexts& texts = checks_before ? *checks_before : after;

  // Alone on the listener, a brief call runs right here, without a coroutine of its own; else from
  // the connection's strand all the same (brief_call_here). Any other call is handed to the pool
  // with copies of the texts.
  bool others_queued = conn.listener_connections() > 1;
  // The lone call's, held until its row is in.
  std::optional<WriterGate::Pass> entered;
  std::optional<BriefRunning> running;
  auto job_here = [&] { return job.alone_here(texts, entered, running); };
  std::optional<Result<CallOutcome>> outcome =
      brief && !others_queued ? server->brief_calls.run_now(job_here, rt::looks_free(server->core->db_mutex))
                              : std::nullopt;
  if (outcome && *outcome && (*outcome)->audit) {
    auto commit_task = commit_left_row(server, **outcome, *entered);
    co_await std::move(commit_task);
  }
  running.reset();
  if (!outcome && brief) {
    auto here_task = brief_call_here(server, job, texts, others_queued);
    outcome = co_await std::move(here_task);
  }
  if (!outcome) {
    auto handed = [copies = HeadCopies(texts), job = std::move(job)]() mutable { return job(copies.texts()); };
    auto call_task = rt::run_blocking(std::move(handed));
    outcome = co_await std::move(call_task);
  }
  // The body is spent: its upload permits return before the reply goes out, so a client that
  // has read the reply finds them free.
  upload.reset();
  if (*outcome && checks_before) facts.origin = (*outcome)->origin;
  // A call whose checks all ran in the hand-off counts against its device from now on (beyond its
  // share when the device has no room: its answer is out already).
  if (*outcome && !(*outcome)->caller.empty()) conn.count_against(device_holder((*outcome)->caller));
  auto reply_task = reply_to_call(conn, std::move(server), std::move(facts), std::move(*outcome));
  co_return co_await std::move(reply_task);
}

}  // namespace pellakin::remote
