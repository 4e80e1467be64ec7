#include "engine/src/ipc/mcp_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/fs/files.hpp"
#include "engine/src/ipc/bridge_client.hpp"
#include "engine/src/ipc/page_reader.hpp"
#include "engine/src/mcp/tool_args.hpp"
#include "engine/src/mcp/tool_defs.hpp"

namespace pellakin::ipc {
namespace {

Json engine_query(const BridgeOptions& options, const char* op, RequestCancel* cancel) {
  Json request = Json::object();
  request["op"] = op;
  request["agent"] = options.agent;
  auto answer = bridge_engine_request(options.socket, mcp::request_with_task(request, options.task), cancel);
  return answer ? std::move(*answer) : Json(nullptr);
}

// One MCP request of the outside server, made by the engine.
Result<Json> outside_request(const BridgeOptions& options, std::string_view method, const Json* params,
                             RequestCancel* cancel) {
  Json request = Json::object();
  request["op"] = "outside_mcp";
  request["agent"] = options.agent;
  request["server"] = *options.outside_server;
  request["method"] = std::string(method);
  if (params) request["params"] = *params;
  return bridge_engine_request(options.socket, mcp::request_with_task(request, options.task), cancel);
}

Json tool_list(const BridgeOptions& options, RequestCancel* cancel) {
  if (options.outside_server) {
    // A server the engine cannot reach lists no tool; its calls say why.
    auto listed = outside_request(options, "tools/list", nullptr, cancel);
    if (listed && listed->is_object() && listed->contains("tools")) return std::move(*listed);
    return Json{{"tools", Json::array()}};
  }
  Json list = mcp::core_tool_defs(options.tools);
  auto append = [&](const Json& more) {
    if (!list.is_array() || !more.is_array()) return;
    for (const auto& def : more) list.push_back(def);
  };
  if (engine_query(options, "swarm_enabled", cancel) == Json(true)) append(mcp::swarm_tool_defs());
  if (engine_query(options, "telegram_enabled", cancel) == Json(true)) append(Json::array({telegram_post_def()}));
  Json goal = engine_query(options, "goal_enabled", cancel);
  if (goal == "single" || goal == "batch") append(mcp::goal_tool_defs(goal.get_ref<const std::string&>()));
  if (page_reader_path()) append(Json::array({read_page_def()}));
  Json result = Json::object();
  result["tools"] = std::move(list);
  return result;
}

// `approve` under --ask answers the agent program's permission prompt: always a decision.
Json permission_decision(const Result<Json>& outcome, const Json& params) {
  Json decision = Json::object();
  if (outcome && outcome->is_object()) {
    auto behavior = outcome->find("behavior");
    if (behavior != outcome->end() && *behavior == "allow") {
      decision["behavior"] = "allow";
      Json input = Json::object();
      auto args = params.find("arguments");
      if (args != params.end() && args->is_object()) {
        auto in = args->find("input");
        if (in != args->end() && in->is_object()) input = *in;
      }
      decision["updatedInput"] = std::move(input);
      return decision;
    }
    if (behavior != outcome->end()) return *outcome;
  }
  decision["behavior"] = "deny";
  decision["message"] = outcome ? std::string("Pellakin sent no decision") : outcome.error();
  return decision;
}

// The tool a call names, empty when it names none.
std::string_view called_tool(const Json& params) {
  if (!params.is_object()) return {};
  auto it = params.find("name");
  if (it == params.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool malformed_arguments(const Json& params) {
  auto it = params.find("arguments");
  return it != params.end() && !it->is_object();
}

Json tool_call(const BridgeOptions& options, const Json& params, RequestCancel* cancel) {
  if (options.outside_server) {
    auto outcome = outside_request(options, "tools/call", &params, cancel);
    if (outcome && outcome->is_object() && outcome->contains("content")) return std::move(*outcome);
    return mcp::tool_result_content(outcome ? fail("The server sent no result") : outcome);
  }
  const std::string_view name = called_tool(params);
  if (name == "read_page") {
    const auto& program = page_reader_path();
    if (!program) return mcp::tool_result_content(fail("read_page is not available here"));
    Result<std::string> page = run_page_reader(params, *program, options.page_hosts);
    return mcp::tool_result_content(page ? Result<Json>(Json(std::move(*page))) : fail(page.error()));
  }
  Result<Json> outcome = mcp::tool_call_request(options.agent, options.tools, params);
  if (outcome) outcome = bridge_engine_request(options.socket, mcp::request_with_task(*outcome, options.task), cancel);
  if (options.tools.ask && name == "approve") {
    return mcp::tool_result_content(Result<Json>(permission_decision(outcome, params)));
  }
  return mcp::tool_result_content(outcome);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fs::errno_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Json telegram_post_def() {
  return mcp::tool_definition(
      "telegram_post",
      "Post a message on your own to the user's paired Telegram chat, for example a routine summary or a finished "
      "long task. Not needed to answer a message that came from Telegram: that answer goes back by itself. "
      "Optionally attach one file of your workspace. At most 4000 characters and 10 posts per 10 minutes; secrets "
      "are hidden.",
      {{"content", "string", "The message text"},
       {"path", "string", "Optional file to attach, relative to your workspace (20MB at most)"}},
      {"content"});
}

Json read_page_def() {
  return mcp::tool_definition(
      "read_page",
      "Read a web page as a browser shows it, after its JavaScript ran, as Markdown. It answers with the first 6,000 "
      "characters and says how to read on: pass `offset` for the next part, or a larger `max_chars` (up to 60,000) "
      "only when the whole page is needed. Use it only when the page must be rendered: WebFetch, a Composio scraper "
      "or the site's own API came back empty or with a page built by JavaScript. Public pages only: private and "
      "local addresses are refused.",
      {{"url", "string", "http or https address"},
       {"max_chars", "integer", "Characters to return, 500 to 60000. Default 6000."},
       {"offset", "integer", "Characters to skip from the start of the page, to read on. Default 0."}},
      {"url"});
}

std::optional<std::string> bridge_work_answer(const BridgeWork& work, const BridgeOptions& options,
                                              RequestCancel* cancel) {
  // A tool's arguments are checked before it runs; the permission prompt still gets a decision.
  // A value the tool cannot take is the tool's answer, which the model reads and corrects; an
  // `arguments` that is no object is a malformed request.
  // An outside server's tools take what that server takes.
  if (work.method == "tools/call" && !options.outside_server &&
      !(options.tools.ask && called_tool(work.params) == "approve")) {
    if (auto checked = mcp::check_tool_arguments(work.params); !checked) {
      if (malformed_arguments(work.params)) return bridge_error_line(work.id, invalid_params_code, checked.error());
      return bridge_result_line(work.id, mcp::tool_result_content(fail(checked.error())));
    }
  }
  Json result = work.method == "tools/list" ? tool_list(options, cancel) : tool_call(options, work.params, cancel);
  if (cancel && cancel->cancelled()) return std::nullopt;  // a withdrawn request is not answered
  return bridge_result_line(work.id, std::move(result));
}

namespace {

// The tool listings and calls in progress, each on a worker thread; answers are written whole,
// one at a time. A cancellation withdraws a call waiting for a worker or shuts the engine
// connection of one that runs.
class BridgeWorkers {
 public:
  BridgeWorkers(int out_fd, const BridgeOptions& options) : out_fd_(out_fd), options_(options) {}
  ~BridgeWorkers() { finish(); }

  Status write(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(out_mutex_);
    if (!written_) return written_;
    written_ = write_all(out_fd_, line);
    return written_;
  }

  void start(BridgeWork work) {
    auto job = std::make_shared<Job>();
    job->key = json::write(work.id);
    job->work = std::move(work);
    std::lock_guard lock(mutex_);
    by_id_.emplace(job->key, job);
    queue_.push_back(std::move(job));
    ++in_flight_;
    if (queue_.size() > idle_ && threads_.size() < max_workers) threads_.emplace_back([this] { serve(); });
    ready_.notify_one();
  }

  void cancel(const Json& request_id) {
    std::lock_guard lock(mutex_);
    auto [from, to] = by_id_.equal_range(json::write(request_id));
    for (auto it = from; it != to; ++it) it->second->cancel.cancel();
  }

  // Every call started is answered (or withdrawn) before this returns; `withdraw` cancels them.
  void finish(bool withdraw = false) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      if (withdraw)
        for (auto& [key, job] : by_id_) job->cancel.cancel();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // After the end of the input: the calls still going are answered while the client reads its
  // output, and withdrawn (a question to the owner taken back) once nobody reads it any more.
  void finish_while_read(int out_fd) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return finish();
    UniqueFd wake_read(wake[0]), wake_write(wake[1]);
    bool drained;
    {
      std::lock_guard lock(mutex_);
      drained = in_flight_ == 0;
      if (!drained) drained_fd_ = wake_write.get();
    }
    if (drained) return finish();
    pollfd watch[2] = {{out_fd, 0, 0}, {wake_read.get(), POLLIN, 0}};
    while (::poll(watch, 2, -1) < 0 && errno == EINTR) {
    }
    bool unread = (watch[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    {
      std::lock_guard lock(mutex_);
      drained_fd_ = -1;
    }
    finish(unread);
  }

  Status written() {
    std::lock_guard lock(out_mutex_);
    return written_;
  }

 private:
  // Questions to the owner may wait an hour each: a few at once, the rest wait their turn.
  static constexpr std::size_t max_workers = 16;
  struct Job {
    std::string key;  // the id as written
    BridgeWork work;
    RequestCancel cancel;
  };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::optional<std::string> answer;
      if (!job->cancel.cancelled()) answer = bridge_work_answer(job->work, options_, &job->cancel);
      lock.lock();
      for (auto [it, end] = by_id_.equal_range(job->key); it != end; ++it) {
        if (it->second == job) {
          by_id_.erase(it);
          break;
        }
      }
      if (answer) {
        lock.unlock();
        (void)write(std::move(*answer));
        lock.lock();
      }
      if (--in_flight_ == 0 && drained_fd_ >= 0) (void)!::write(drained_fd_, "x", 1);
    }
  }

  int out_fd_;
  const BridgeOptions& options_;
  std::mutex out_mutex_;  // guards the output and written_
  Status written_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::multimap<std::string, std::shared_ptr<Job>> by_id_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t in_flight_ = 0;  // started and not yet answered or withdrawn
  int drained_fd_ = -1;        // told when in_flight_ comes to 0, while finish_while_read waits
  bool closing_ = false;
};

}  // namespace

Result<void> mcp_bridge(int in_fd, int out_fd, const BridgeOptions& options) {
  BridgeWorkers workers(out_fd, options);
  std::string line;  // the line being collected, at most max_bridge_line bytes
  bool discarding = false;
  bool cut = false;
  std::vector<char> chunk(64 * 1024);
  auto serve = [&](std::string_view text) -> Status {
    // An over-long line is answered as unreadable, whatever its first bytes would read as.
    if (cut) return workers.write(bridge_line_too_long(max_bridge_line));
    auto message = read_bridge_message(text);
    if (auto* reply = std::get_if<BridgeReply>(&message)) return workers.write(std::move(reply->line));
    if (auto* work = std::get_if<BridgeWork>(&message)) workers.start(std::move(*work));
    if (auto* cancel = std::get_if<BridgeCancel>(&message)) workers.cancel(cancel->request_id);
    return workers.written();
  };
  auto failed = [&](Status status) -> Result<void> {
    workers.finish(true);
    return status;
  };
  while (true) {
    ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(fail(fs::errno_text(errno)));
    if (n == 0) break;
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      std::size_t nl = got.find('\n');
      std::string_view piece = got.substr(0, nl);
      if (!discarding) {
        std::size_t room = max_bridge_line - line.size();
        line.append(piece.substr(0, std::min(room, piece.size())));
        if (piece.size() > room) discarding = cut = true;
      }
      if (nl == std::string_view::npos) break;
      got.remove_prefix(nl + 1);
      if (auto r = serve(line); !r) return failed(r);
      line.clear();
      discarding = cut = false;
    }
  }
  if (!line.empty()) {
    if (auto r = serve(line); !r) return failed(r);
  }
  workers.finish_while_read(out_fd);
  return workers.written();
}

}  // namespace pellakin::ipc
