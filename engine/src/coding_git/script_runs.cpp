#include "engine/src/coding_git/script_runs.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "base/core/clock.hpp"
#include "base/core/stable_sort.hpp"
#include "base/process/async.hpp"
#include "base/record/record_fields.hpp"
#include "base/json/json_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/coding_git/process_tree.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/run/child_record.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t read_chunk = 16384;
constexpr std::size_t pending_flush_limit = 65535;
constexpr std::array<std::string_view, 2> stream_names = {"stdout", "stderr"};

// 32-bit exit codes have no overload of their own.
Json optional_json(const std::optional<int32_t>& v) { return v ? Json(*v) : Json(nullptr); }
using json::fields::value_or_null;

// How many bytes a lead byte's character has, 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `tail` (1 to 3 bytes) is the start of a character that further bytes could finish.
bool unfinished_character(std::string_view tail) {
  auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need = sequence_length(lead);
  if (need == 0 || tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    auto c = static_cast<unsigned char>(tail[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (c < lo || c > hi) return false;
  }
  return true;
}

// The length of an unfinished character at the end of `bytes`, 0 when there is none.
std::size_t unfinished_tail(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return unfinished_character(bytes.substr(bytes.size() - k)) ? k : 0;
  }
  return 0;
}

void flush_script_output(core::Core& core, const std::string& run_id, PendingOutput& pending, bool final) {
  std::array<std::optional<std::string>, 2> texts;
  {
    std::lock_guard lock(pending.lock);
    for (std::size_t i = 0; i < 2; ++i) texts[i] = take_pending_text(pending.streams[i], final);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!texts[i]) continue;
    Json payload = Json::object();
    payload["chunk"] = std::move(*texts[i]);
    payload["runId"] = run_id;
    payload["stream"] = stream_names[i];
    core::emit_event_json(core, core::events::script_output, payload);
  }
}

std::string run_id_of(const ScriptRunState& state) {
  return state.info.with([](const ScriptRun& r) { return r.run_id; });
}

rt::Task<void> script_pipe_reader(core::CorePtr core, std::shared_ptr<ScriptRunState> state,
                                  std::shared_ptr<PendingOutput> pending, UniqueFd fd, std::size_t stream,
                                  core::OneShotSender<bool> ended) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::string run_id = run_id_of(*state);
  std::vector<char> buffer(read_chunk, 0);
  for (;;) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error || n == 0) break;
    std::string_view bytes(buffer.data(), n);
    state->output.with([&](KeptOutput& kept) {
      kept.bytes.append(bytes);
      if (kept.bytes.size() > kept_output_limit) {
        kept.bytes.erase(0, kept.bytes.size() - kept_output_limit);
        kept.truncated = true;
      }
    });
    state->fingerprints.with([&](auto& prints) { prints[stream].update(bytes); });
    bool full = false;
    {
      std::lock_guard lock(pending->lock);
      pending->streams[stream].append(bytes);
      full = pending->streams[stream].size() > pending_flush_limit;
    }
    if (full) flush_script_output(*core, run_id, *pending, false);
  }
  ended.send(true);
}

rt::Task<void> script_output_flusher(core::CorePtr core, std::shared_ptr<ScriptRunState> state,
                                     std::shared_ptr<PendingOutput> pending, core::OneShotSender<bool> ended) {
  std::string run_id = run_id_of(*state);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    flush_script_output(*core, run_id, *pending, false);
    if (state->finished()) break;
  }
  ended.send(true);
}

// Waits for the reader's end, at most 500 ms; a reader still going is left to itself.
rt::Task<void> await_reader(core::OneShotReceiver<bool>& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
  (void)co_await rt::race(ended.wait_ready(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// Runners still going: the engine's stop waits for them, as they touch the engine state to
// record their end and must not do so while the process is being torn down.
std::atomic<int> live_script_runners{0};

struct LiveScriptRunner {
  LiveScriptRunner() { live_script_runners.fetch_add(1); }
  ~LiveScriptRunner() { live_script_runners.fetch_sub(1); }
  LiveScriptRunner(const LiveScriptRunner&) = delete;
  LiveScriptRunner& operator=(const LiveScriptRunner&) = delete;
};

rt::Task<void> script_runner(core::CorePtr core, process::Child child, std::shared_ptr<ScriptRunState> state,
                             core::OneShotSender<ScriptRun> done, std::shared_ptr<LiveScriptRunner> live) {
  const run::RecordedChildGroup recorded(core->data_dir, child.pid());
  auto pending = std::make_shared<PendingOutput>();
  auto [flusher_end, flusher_done] = core::one_shot<bool>();
  rt::spawn(script_output_flusher(core, state, pending, std::move(flusher_end)));
  std::vector<core::OneShotReceiver<bool>> readers;
  std::array<UniqueFd*, 2> pipes = {&child.stdout_pipe(), &child.stderr_pipe()};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!*pipes[i]) continue;
    auto [end, ended] = core::one_shot<bool>();
    rt::spawn(script_pipe_reader(core, state, pending, std::move(*pipes[i]), i, std::move(end)));
    readers.push_back(std::move(ended));
  }
  auto status = co_await process::async_wait(child);
  for (auto& r : readers) co_await await_reader(r);
  auto [code, signal] = exit_status_parts(status);
  ScriptRun final_record = state->info.with([&](ScriptRun& r) {
    r.ended_at = now_unix_ms();
    r.code = code;
    r.signal = signal;
    return r;
  });
  co_await flusher_done.wait_ready();
  flush_script_output(*core, final_record.run_id, *pending, true);
  Json payload = Json::object();
  payload["code"] = optional_json(final_record.code);
  payload["runId"] = final_record.run_id;
  payload["signal"] = value_or_null(final_record.signal);
  core::emit_event_json(*core, core::events::script_exit, payload);
  done.send(std::move(final_record));
  live.reset();
}

void signal_group(std::optional<pid_t> pid, int sig) {
  if (pid && *pid > 1) ::kill(-*pid, sig);
}

std::shared_ptr<ScriptRunState> find_run(std::string_view run_id) {
  auto held = lock_global_process_list();
  for (const auto& run : script_runs(held)) {
    if (run->info.with([&](const ScriptRun& r) { return r.run_id == run_id; })) return run;
  }
  return nullptr;
}

rt::Task<void> kill_if_still_running(std::shared_ptr<ScriptRunState> run) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 3s);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!run->finished()) signal_group(run->pid, SIGKILL);
}

template <class Matches>
void kill_unfinished(Matches matches) {
  std::vector<pid_t> groups;
  {
    auto held = lock_global_process_list();
    for (const auto& run : script_runs(held)) {
      if (!run->finished() && matches(*run) && run->pid && *run->pid > 1) groups.push_back(*run->pid);
    }
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
}

}  // namespace

namespace {

constexpr record::Field<ScriptRun> script_run_fields[] = {
    {"runId", &ScriptRun::run_id},        {"agentId", &ScriptRun::agent_id}, {"threadId", &ScriptRun::thread_id},
    {"scriptId", &ScriptRun::script_id},  {"command", &ScriptRun::command},  {"startedAt", &ScriptRun::started_at},
    {"endedAt", &ScriptRun::ended_at},
    {"code", [](const ScriptRun& run) { return optional_json(run.code); }},
    {"signal", &ScriptRun::signal},
};

}  // namespace

Json script_run_json(const ScriptRun& run) { return record::to_json<ScriptRun>(run, script_run_fields); }

void OutputFingerprint::update(std::string_view bytes) {
  for (char c : bytes) {
    if (c < '0' || c > '9') {
      hash.write_u8(static_cast<uint8_t>(c));
      in_digits = false;
    } else {
      if (!in_digits) hash.write_u8('#');
      in_digits = true;
    }
  }
}

bool ScriptRunState::finished() const {
  return info.with([](const ScriptRun& r) { return r.ended_at.has_value(); });
}

std::vector<std::shared_ptr<ScriptRunState>>& script_runs(const std::unique_lock<std::mutex>&) {
  static auto* runs = new std::vector<std::shared_ptr<ScriptRunState>>();
  return *runs;
}

void trim_finished_runs(std::vector<std::shared_ptr<ScriptRunState>>& runs) {
  std::vector<std::pair<int64_t, std::string>> ended;
  for (const auto& run : runs) {
    auto key = run->info.with([](const ScriptRun& r) -> std::optional<std::pair<int64_t, std::string>> {
      if (!r.ended_at) return std::nullopt;
      return std::pair(*r.ended_at, r.run_id);
    });
    if (key) ended.push_back(std::move(*key));
  }
  if (ended.size() <= kept_finished_runs) return;
  stable_sort_by(ended, [](const auto& a, const auto& b) { return a < b; });
  std::set<std::string> dropped;
  for (std::size_t i = 0; i < ended.size() - kept_finished_runs; ++i) dropped.insert(ended[i].second);
  std::erase_if(runs, [&](const auto& run) { return dropped.contains(run_id_of(*run)); });
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    default: return fmt::format("SIG{}", signal);
  }
}

std::pair<std::optional<int32_t>, std::optional<std::string>> exit_status_parts(
    const Result<process::ExitStatus>& status) {
  if (!status) return {};
  if (status->signal != 0) return {std::nullopt, signal_name(status->signal)};
  if (status->code < 0) return {};
  return {status->code & 0xFF, std::nullopt};
}

std::optional<std::string> take_pending_text(std::string& bytes, bool final) {
  if (bytes.empty()) return std::nullopt;
  std::size_t take = bytes.size();
  if (!final) {
    std::size_t tail = unfinished_tail(bytes);
    if (tail > 0 && text::is_valid_utf8(std::string_view(bytes).substr(0, bytes.size() - tail))) take -= tail;
  }
  if (take == 0) return std::nullopt;
  std::string text = text::lossy_utf8(std::string_view(bytes).substr(0, take));
  bytes.erase(0, take);
  return text;
}

void start_script_runner(core::CorePtr core, process::Child child, std::shared_ptr<ScriptRunState> state,
                         core::OneShotSender<ScriptRun> done) {
  // Counted from here, before the task starts, so that a stop right now waits for it too.
  auto live = std::make_shared<LiveScriptRunner>();
  rt::spawn(script_runner(std::move(core), std::move(child), std::move(state), std::move(done), std::move(live)));
}

std::optional<ScriptOutput> script_run_output(std::string_view run_id) {
  auto held = lock_global_process_list();
  for (const auto& run : script_runs(held)) {
    if (!run->info.with([&](const ScriptRun& r) { return r.run_id == run_id; })) continue;
    return run->output.with([](const KeptOutput& kept) { return ScriptOutput{text::lossy_utf8(kept.bytes), kept.truncated}; });
  }
  return std::nullopt;
}

std::optional<ScriptRun> find_script_run(std::string_view run_id) {
  auto run = find_run(run_id);
  if (!run) return std::nullopt;
  return run->info.snapshot();
}

Result<ScriptRun> stop_script_run(std::string_view run_id) {
  auto run = find_run(run_id);
  if (!run) return fail("Unknown script run");
  if (!run->finished()) {
    signal_group(run->pid, SIGTERM);
    rt::spawn(kill_if_still_running(run));
  }
  return run->info.snapshot();
}

void kill_scripts_under(const std::string& folder) {
  kill_unfinished([&](const ScriptRunState& run) { return approvals::path_starts_with(run.cwd, folder); });
}

void kill_all_scripts() {
  kill_unfinished([](const ScriptRunState&) { return true; });
}

bool wait_for_script_runners(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (live_script_runners.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::size_t unfinished_runs_of(const std::vector<std::shared_ptr<ScriptRunState>>& runs, std::string_view agent_id) {
  std::size_t n = 0;
  for (const auto& run : runs) {
    if (run->info.with([&](const ScriptRun& r) { return r.agent_id == agent_id && !r.ended_at; })) ++n;
  }
  return n;
}

}  // namespace pellakin::coding_git
