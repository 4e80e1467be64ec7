// Swarm jobs in disposable cloud boxes end to end: `pellakin serve` with the scripted veskel (boxes
// are folders), the scripted ssh running the remote line in the box's folder and the scripted claude
// as the agent in the box, on real git repositories; and the owner's cloud commands.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/core/random.hpp"
#include "base/json/json.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/tests/support/swarm_road.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

const std::string cloud_fakes = std::string(PELLAKIN_FAKES_DIR) + "/fake_cloud";

// The engine never runs a veskel kept in a temporary folder (a run could have put it there), so a
// build inside one (a clone under /tmp) hands the tool out from the home folder.
class VeskelFolder {
 public:
  VeskelFolder() {
    const std::string fakes = stdfs::weakly_canonical(cloud_fakes).string();
    for (std::string temp : sandbox::writable_temp_folders()) {
      if (fakes == temp || fakes.starts_with(temp + "/")) {
        const char* home = std::getenv("HOME");
        copy_ = stdfs::path(home && *home ? home : "/root") / ".pellakin-e2e" / ("veskel-" + uuid_v4_simple());
        stdfs::create_directories(*copy_);
        stdfs::copy_file(cloud_fakes + "/veskel", *copy_ / "veskel");
        return;
      }
    }
  }
  ~VeskelFolder() {
    std::error_code ec;
    if (copy_) stdfs::remove_all(*copy_, ec);
  }
  std::string path() const { return copy_ ? copy_->string() : cloud_fakes; }

 private:
  std::optional<stdfs::path> copy_;
};

std::map<std::string, std::optional<std::string>> cloud_env(const std::string& tools, const stdfs::path& root,
                                                            const std::string& minute_ms = "60000") {
  const char* path = std::getenv("PATH");
  return {{"PATH", tools + ":" + (path ? path : "/usr/bin:/bin")},
          {"PK_FAKE_VESKEL_ROOT", root.string()},
          {"PK_FAKE_VESKEL_LOG", (root / "veskel.log").string()},
          {"PK_FAKE_VESKEL_SCRIPT", (root / "script.json").string()},
          {"PELLAKIN_TEST_CLOUD_SSH", cloud_fakes + "/ssh"},
          {"PELLAKIN_TEST_CLOUD_MINUTE_MS", minute_ms},
          // Another program's write lock is waited for this long, not the everyday 5 s.
          {"PELLAKIN_TEST_BUSY_WAIT_MS", "400"}};
}

std::vector<Json> veskel_records(const stdfs::path& root) {
  std::vector<Json> records;
  std::ifstream in(root / "veskel.log");
  for (std::string line; std::getline(in, line);) {
    if (auto parsed = json::parse(line)) records.push_back(std::move(*parsed));
  }
  return records;
}

std::vector<Json> veskel_calls(const stdfs::path& root) {
  std::vector<Json> calls;
  for (auto& r : veskel_records(root)) {
    if (r.contains("args")) calls.push_back(r["args"]);
  }
  return calls;
}

std::string created_box_id(const stdfs::path& root, const std::string& name) {
  for (auto& r : veskel_records(root)) {
    if (r.contains("created") && r["name"] == name) return r["created"].get<std::string>();
  }
  return "(none)";
}

std::vector<std::string> subcommands(const std::vector<Json>& calls, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < calls.size(); ++i) {
    std::string sub = calls[i][0].get<std::string>();
    if (sub == "exec") {
      const std::string script = calls[i].back().get<std::string>();
      sub += script.find("git init") != std::string::npos   ? ":seed"
             : script.find("git commit") != std::string::npos ? ":commit"
             : script.find("bundle create") != std::string::npos ? ":bundle"
                                                                 : ":other";
    }
    out.push_back(sub);
  }
  return out;
}

bool hex_text(std::string_view text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string head_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

constexpr std::string_view box_match = R"("match": ["bypassPermissions"])";

// The parent's spawn of two jobs, one box run per later start in order, then the parent's
// announcement turn. Local turns carry an MCP configuration, box runs never do.
std::string cloud_scenario(const std::vector<std::string>& box_runs) {
  Json jobs = Json::parse(R"([{"title": "Alpha", "prompt": "Write the alpha part"},
                              {"title": "Beta", "prompt": "Write the beta part"}])");
  Json spawn = mcp_client_step(Json::array({Json{{"name", "spawn_threads"}, {"arguments", {{"jobs", jobs}}}}}));
  Json parent = {{"match", {"--mcp-config"}},
                 {"steps", Json::array({spawn, Json::parse(R"({"done": {"result": "jobs started"}})")})}};
  std::string runs = json::write(parent);
  for (const auto& r : box_runs) runs += ", " + r;
  runs += R"(, {"match": ["--mcp-config"], "steps": [{"done": {"result": "seen"}}]})";
  return R"({"session_id": "11111111-2222-4333-8444-555555555555", "runs": [)" + runs + "]}";
}

std::string box_run(const std::string& steps, int exit = 0) {
  return fmt::format(R"({{{}, "exit": {}, "steps": [{}]}})", box_match, exit, steps);
}

// Where the scripted tool is found and keeps its boxes; made before the engine starts.
struct CloudPlaces {
  VeskelFolder tools;
  TempDir boxes;
};

struct CloudRoad : CloudPlaces, SwarmRoad {
  CloudRoad(const std::string& scenario, const std::string& minute_ms)
      : SwarmRoad(scenario, cloud_env(tools.path(), boxes.path(), minute_ms)) {}

  void set_cloud(const std::string& cloud_json) {
    road.sql_exec(fmt::format("UPDATE agents SET cloud_json = '{}' WHERE id = '{}'", cloud_json, agent));
  }

  std::vector<std::string> system_notes(int64_t thread, int64_t after = 0) {
    std::vector<std::string> out;
    auto db = road.db();
    auto st = db.query("SELECT content FROM messages WHERE thread_id = ?1 AND role = 'system' AND id > ?2 ORDER BY id",
                       thread, after)
                  .value();
    while (st.step().value()) out.push_back(st.text(0));
    return out;
  }

  int64_t last_message(int64_t thread) {
    return road.sql_value(fmt::format("SELECT COALESCE(MAX(id), 0) FROM messages WHERE thread_id = {}", thread));
  }

  // The failure note of the job's task that `send` started, after it ended as failed.
  std::string failed_note(int64_t thread, const std::string& text) {
    const int64_t mark = last_message(thread);
    const int64_t task = send(thread, text);
    if (task < 0) return "(not sent)";
    const std::string status = road.wait_task_end(task);
    std::string notes;
    for (const auto& n : system_notes(thread, mark)) {
      if (n.starts_with("The cloud job failed: ")) notes = n.substr(22);
    }
    return status + ": " + notes;
  }

  // How often claude started in a box, from the scripted claude's log.
  std::size_t box_starts() {
    std::size_t n = 0;
    for (const auto& record : road.fake_log()) {
      if (record.contains("args") && json::write(record["args"]).find("bypassPermissions") != std::string::npos) ++n;
    }
    return n;
  }
  bool wait_box_starts(std::size_t want) {
    for (int i = 0; i < 3000; ++i) {
      if (box_starts() >= want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool no_boxes_left() {
    std::error_code ec;
    return !stdfs::exists(boxes.path() / "boxes", ec) || stdfs::is_empty(boxes.path() / "boxes", ec);
  }
};

TEST(CloudBoxes, JobsRunInBoxesComeBackAsCommitsAndMergeLikeLocalJobs) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  // Each job writes a file named after its branch (every box's folder has the same name).
  const std::string work = box_run(R"({"tool": "Bash", "run": true, "input": {"command":
                                        "echo from the box > cloud-$(git rev-parse --abbrev-ref HEAD | tr / -).txt"}},
                                      {"text": "Box work done"}, {"done": {"result": "ok"}})");
  const std::string fails = box_run(R"({"text": "half"}, {"done": {"result": "ok"}}, {"stderr": "boom in the box"})", 1);
  const std::string hangs = box_run(R"({"hang": true})");
  // Its answer and usage come while another program holds the database's write lock.
  TempDir side;
  const auto go = side / "go";
  const std::string locked = box_run(fmt::format(R"({{"text": "part one. "}}, {{"wait_file": "{}"}},
                                                   {{"text": "under the lock"}},
                                                   {{"done": {{"result": "ok", "input_tokens": 30, "output_tokens": 7}}}})",
                                                 go.string()));
  // A minute of 4 s: the road's 30 minutes leave room under load, 5 minutes end in 20 s.
  CloudRoad s(cloud_scenario({work, work, fails, hangs, hangs, work, work, locked}), "4000");
  ASSERT_TRUE(s.set_up()) << s.road.why();

  // The owner's settings (set_agent_cloud is no device command: the cloud unit tests drive it).
  s.set_cloud(R"({"enabled":true,"maxBoxes":2,"maxMinutes":30,"secrets":["ANTHROPIC_API_KEY"],"keyConsent":true})");

  const std::string base = head_line(git(s.worktree, {"rev-parse", "HEAD"}));
  ASSERT_EQ(s.run_split(), "done");
  auto ids = s.job_ids();
  ASSERT_EQ(ids.size(), 2u) << s.road.fake_log_text();
  EXPECT_EQ(s.road.sql_value("SELECT COUNT(*) FROM swarm_cloud"), 2);
  for (int64_t id : ids) {
    ASSERT_EQ(s.wait_value(fmt::format("SELECT COUNT(*) FROM tasks WHERE thread_id = {} AND status = 'done'", id), 1), 1)
        << s.road.fake_log_text() << json::write(Json(s.system_notes(id)));
  }

  const int64_t alpha = ids[0];
  auto notes = s.system_notes(alpha);
  ASSERT_GE(notes.size(), 2u);
  const std::string running = fmt::format("Running in a cloud box (veskel): pk-job-{}-", alpha);
  EXPECT_TRUE(notes.front().starts_with(running) && hex_text(notes.front().substr(running.size()), 8)) << notes.front();
  const std::string back = "The cloud job's commits are in this worktree (HEAD ";
  EXPECT_TRUE(notes.back().starts_with(back) && notes.back().ends_with(").") &&
              hex_text(notes.back().substr(back.size(), notes.back().size() - back.size() - 2), 12))
      << notes.back();
  EXPECT_EQ(s.road.sql_value(fmt::format(
                "SELECT COUNT(*) FROM messages WHERE thread_id = {} AND role = 'assistant' AND content = 'Box work done'", alpha)),
            1);

  // What the engine asked of the tool for one job, in order.
  const auto calls = veskel_calls(s.boxes.path());
  std::optional<std::size_t> first;
  const std::string job_name = notes.front().substr(notes.front().find("pk-job-"));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i][0] == "create" && calls[i][2] == job_name) first = i;
  }
  ASSERT_TRUE(first) << json::write(Json(calls));
  // The nonce and the folder digest are fresh or ours: only their form is known.
  Json create = calls[*first];
  ASSERT_EQ(create.size(), 21u) << json::write(create);
  const std::string nonce = create[12].get<std::string>();
  EXPECT_TRUE(nonce.starts_with("pknonce=") && hex_text(nonce.substr(8), 32)) << nonce;
  EXPECT_EQ(create[14], "pk-" + nonce.substr(8));
  const std::string pkdir = create[20].get<std::string>();
  EXPECT_TRUE(pkdir.starts_with("pkdir=") && hex_text(pkdir.substr(6), 12)) << pkdir;
  create[12] = "pknonce=N";
  create[14] = "pk-N";
  create[20] = "pkdir=D";
  EXPECT_EQ(create, Json::array({"create", "--name", job_name, "--json", "--no-vault", "--secrets", "ANTHROPIC_API_KEY",
                                 "--delete-after", "40m", "--meta", "pellakin=1", "--meta", "pknonce=N",
                                 "--idempotency-key", "pk-N", "--meta", "agent=" + s.agent, "--meta",
                                 "thread=" + std::to_string(alpha), "--meta", "pkdir=D"}));
  const std::string box_id = created_box_id(s.boxes.path(), job_name);
  std::vector<std::string> mine;
  for (std::size_t i = *first; i < calls.size(); ++i) {
    const bool its = i == *first || (calls[i].size() > 1 && calls[i][1] == box_id);
    if (its) mine.push_back(subcommands(calls, i)[0]);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"create", "push", "exec:seed", "ssh-cert", "ssh-config", "exec:commit",
                                            "exec:bundle", "pull", "rm"}));
  EXPECT_TRUE(s.no_boxes_left());
  struct stat st {};
  ASSERT_EQ(::stat((s.road.data() / "cloud").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The job's worktree holds the box's commit on top of the parent's.
  auto db = s.road.db();
  const std::string alpha_tree =
      db.query_value<std::string>("SELECT worktree_path FROM threads WHERE id = ?1", alpha).value().value_or("");
  EXPECT_EQ(head_line(git(alpha_tree, {"log", "-1", "--format=%s"})), "Alpha (cloud job)");
  EXPECT_EQ(head_line(git(alpha_tree, {"rev-parse", "HEAD~1"})), base);

  // Failures end the task failed with their reason in the thread.
  EXPECT_EQ(s.failed_note(alpha, "Once more"), "failed: claude in the box: boom in the box");
  EXPECT_TRUE(s.no_boxes_left());

  // One box at most: while a job runs in its box, a second one is refused; the first then runs out
  // of time and its box is still deleted.
  s.set_cloud(R"({"enabled":true,"maxBoxes":1,"maxMinutes":5,"secrets":["ANTHROPIC_API_KEY"],"keyConsent":true})");
  const int64_t mark = s.last_message(alpha);
  const int64_t hanging = s.send(alpha, "Take your time");
  ASSERT_GT(hanging, 0);
  ASSERT_EQ(s.wait_value(fmt::format("SELECT COUNT(*) FROM messages WHERE thread_id = {} AND id > {} AND content LIKE "
                                     "'Running in a cloud box%'",
                                     alpha, mark),
                         1),
            1);
  EXPECT_EQ(s.failed_note(ids[1], "And you"), "failed: this bot already has 1 cloud boxes (at most 1, Agent > Cloud)");
  // Queued behind it, a task that finds computer use switched on meanwhile makes no box.
  auto creates = [&] {
    std::size_t n = 0;
    for (const auto& call : veskel_calls(s.boxes.path())) n += call[0] == "create";
    return n;
  };
  const std::size_t made = creates();
  const int64_t screen = s.send(alpha, "No screen");
  ASSERT_GT(screen, 0);
  s.road.sql_exec(fmt::format("UPDATE agents SET computer_json = '{{\"enabled\":true}}' WHERE id = '{}'", s.agent));
  EXPECT_EQ(s.road.wait_task_end(hanging), "failed");
  EXPECT_EQ(s.road.wait_task_end(screen), "failed");
  auto late = s.system_notes(alpha, mark);
  for (std::string_view note : {"The cloud job failed: it ran past its 5 min (Agent > Cloud) and was stopped",
                                "The cloud job failed: Turn off computer use for this agent first: a cloud box has no "
                                "screen to use"}) {
    EXPECT_NE(std::find(late.begin(), late.end(), note), late.end()) << note << json::write(Json(late));
  }
  EXPECT_EQ(creates(), made);
  EXPECT_TRUE(s.no_boxes_left());
  s.road.sql_exec(fmt::format("UPDATE agents SET computer_json = '{{}}' WHERE id = '{}'", s.agent));

  s.set_cloud(R"({"enabled":true,"maxBoxes":2,"maxMinutes":30,"secrets":["ANTHROPIC_API_KEY"],"keyConsent":false})");
  EXPECT_EQ(s.failed_note(ids[1], "No key"), "failed: Cloud needs an Anthropic API key secret and your consent (Agent > Cloud)");
  EXPECT_EQ(creates(), made);

  // The owner deletes every box while a job runs in one: that is the job's failure.
  s.set_cloud(R"({"enabled":true,"maxBoxes":2,"maxMinutes":30,"secrets":["ANTHROPIC_API_KEY"],"keyConsent":true})");
  const int64_t mark2 = s.last_message(ids[1]);
  const std::size_t box_starts = s.box_starts();
  const int64_t doomed = s.send(ids[1], "Take your time too");
  ASSERT_GT(doomed, 0);
  ASSERT_EQ(s.wait_value(fmt::format("SELECT COUNT(*) FROM messages WHERE thread_id = {} AND id > {} AND content LIKE "
                                     "'Running in a cloud box%'",
                                     ids[1], mark2),
                         1),
            1);
  ASSERT_TRUE(s.wait_box_starts(box_starts + 1)) << s.road.fake_log_text();
  auto killed = s.road.rpc("cloud_kill_all", Json::object());
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(*killed, 1) << json::write(Json(veskel_calls(s.boxes.path()))) << s.road.fake_log_text();
  EXPECT_EQ(s.road.wait_task_end(doomed), "failed");
  EXPECT_EQ(s.system_notes(ids[1], mark2).back(), "The cloud job failed: The cloud box was deleted by Delete all cloud boxes");

  // Both jobs run once more and change nothing; a box that cannot be deleted deletes itself later.
  s.set_cloud(R"({"enabled":true,"maxBoxes":2,"maxMinutes":30,"secrets":["ANTHROPIC_API_KEY"],"keyConsent":true})");
  std::ofstream(s.boxes.path() / "script.json") << R"({"rm": {"exit": 1, "error": {"code": "busy", "message": "busy"}}})";
  for (int64_t id : ids) {
    const int64_t again = s.send(id, "Check once more");
    ASSERT_GT(again, 0);
    EXPECT_EQ(s.road.wait_task_end(again), "done") << json::write(Json(s.system_notes(id)));
    auto last = s.system_notes(id);
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last[last.size() - 2], "The cloud job made no commits.");
    EXPECT_TRUE(last.back().starts_with(fmt::format("The cloud box pk-job-{}-", id)) &&
                last.back().ends_with(" could not be deleted (veskel rm failed: busy); it deletes itself within 40 min"))
        << last.back();
  }
  std::filesystem::remove(s.boxes.path() / "script.json");

  // Another program takes the database's write lock, for longer than the engine waits for it,
  // while the box's agent answers: the job is not over before its answer and usage are stored.
  const std::size_t started = s.box_starts();
  const int64_t under_lock = s.send(alpha, "Under the lock");
  ASSERT_GT(under_lock, 0);
  ASSERT_TRUE(s.wait_box_starts(started + 1)) << s.road.fake_log_text();
  ASSERT_EQ(s.wait_value("SELECT COUNT(*) FROM messages WHERE content = 'part one. '", 1), 1);
  {
    auto holder = s.road.db();
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    std::ofstream(go).flush();
    ASSERT_TRUE(s.road.wait_for_err("could not be saved (database is locked)", std::chrono::seconds(300)));
    ASSERT_TRUE(holder.exec("ROLLBACK"));
  }
  EXPECT_EQ(s.road.wait_task_end(under_lock), "done");
  EXPECT_EQ(s.road.sql_value(fmt::format("SELECT COUNT(*) FROM messages WHERE thread_id = {} AND role = 'assistant' AND "
                                         "content = 'under the lock'",
                                         alpha)),
            1);
  EXPECT_EQ(s.road.sql_value(fmt::format("SELECT input_tokens * 100 + output_tokens FROM tasks WHERE id = {}", under_lock)),
            3007);

  // The swarm merges the cloud jobs' commits like a local job's.
  Json reply = s.road.rpc_reply("swarm_integrate", Json{{"agentId", s.agent}, {"threadId", s.parent}});
  ASSERT_TRUE(reply.value("ok", false)) << json::write(reply);
  EXPECT_EQ(reply["result"]["merged"], Json::array({ids[0], ids[1]})) << json::write(reply);
  std::string log = git(s.worktree, {"log", "--format=%s", s.branch});
  EXPECT_NE(log.find("Alpha (cloud job)"), std::string::npos) << log;
  EXPECT_NE(log.find("Beta (cloud job)"), std::string::npos) << log;
}

// A box as the scripted tool keeps it.
void put_box(const stdfs::path& root, const std::string& id, const std::string& name, const Json& metadata,
             const std::optional<std::string>& created_at) {
  stdfs::create_directories(root / "boxes" / id / "fs");
  Json box = {{"id", id}, {"name", name}, {"metadata", metadata}};
  if (created_at) box["createdAt"] = *created_at;
  std::ofstream(root / "boxes" / id / "box.json") << json::write(box);
}

std::string minutes_ago(int minutes) {
  const std::time_t at = std::time(nullptr) - minutes * 60 - 30;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

TEST(CloudBoxes, StatusListsTheEnginesBoxesOldestFirstAndKillAllDeletesWhatItCan) {
  VeskelFolder tools;
  TempDir boxes;
  ClaudeServe road("{}", cloud_env(tools.path(), boxes.path()));
  ASSERT_TRUE(road.ready()) << road.why();
  road.sql_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('trace', 'true')");
  ASSERT_TRUE(road.restart()) << road.why();
  put_box(boxes.path(), "b1", "pk-job-7-aaaa0000", Json{{"pellakin", "1"}, {"agent", "mia"}, {"thread", "7"}}, minutes_ago(10));
  put_box(boxes.path(), "b2", "pk-job-x", Json{{"pellakin", "1"}, {"thread", "x"}}, minutes_ago(50));
  put_box(boxes.path(), "b3", "loose", Json{{"pellakin", "1"}}, std::nullopt);
  put_box(boxes.path(), "b4", "not-ours", Json::object(), minutes_ago(5));

  auto status = road.rpc("cloud_status", Json::object());
  ASSERT_TRUE(status) << road.rpc_error("cloud_status", Json::object());
  EXPECT_EQ(json::write(*status),
            R"({"provider":"veskel","installed":true,"signedIn":true,"login":"owner@example.com","maxMachines":5,)"
            R"("error":null,"boxes":[)"
            R"({"id":"b2","name":"pk-job-x","ageMin":50,"agentId":null,"jobId":null,"live":false},)"
            R"({"id":"b1","name":"pk-job-7-aaaa0000","ageMin":10,"agentId":"mia","jobId":7,"live":false},)"
            R"({"id":"b3","name":"loose","ageMin":null,"agentId":null,"jobId":null,"live":false}]})");

  // One box refuses to go: the others are still deleted, and the failure names it.
  std::ofstream(boxes.path() / "script.json")
      << R"({"rm": {"match": "b1", "exit": 1, "error": {"code": "busy", "message": "the box is busy"}}})";
  EXPECT_EQ(road.rpc_error("cloud_kill_all", Json::object()),
            "Deleted 2 cloud boxes; could not delete pk-job-7-aaaa0000: veskel rm failed: the box is busy");
  EXPECT_TRUE(stdfs::exists(boxes.path() / "boxes" / "b1"));
  EXPECT_FALSE(stdfs::exists(boxes.path() / "boxes" / "b2"));
  EXPECT_FALSE(stdfs::exists(boxes.path() / "boxes" / "b3"));
  EXPECT_TRUE(stdfs::exists(boxes.path() / "boxes" / "b4"));
  std::ifstream trace(road.data() / "trace.log");
  std::string traced((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  EXPECT_NE(traced.find("2 boxes deleted"), std::string::npos) << traced;

  // Signed out: said in the reply, no boxes listed.
  std::ofstream(boxes.path() / "script.json") << R"({"whoami": {"exit": 3, "stderr": "who?"}})";
  auto signed_out = road.rpc("cloud_status", Json::object());
  ASSERT_TRUE(signed_out);
  EXPECT_EQ((*signed_out)["signedIn"], false);
  EXPECT_EQ((*signed_out)["error"], "veskel is not signed in: run veskel login");
  EXPECT_EQ((*signed_out)["boxes"], Json::array());
}

TEST(CloudBoxes, WithoutTheToolStatusSaysSoAndKillAllDeletesNothing) {
  TempDir boxes;
  TempDir empty;
  ClaudeServe road("{}", cloud_env(empty.path().string(), boxes.path()));
  ASSERT_TRUE(road.ready()) << road.why();
  auto status = road.rpc("cloud_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ(json::write(*status),
            R"({"provider":"veskel","installed":false,"signedIn":false,"login":null,"maxMachines":null,)"
            R"("error":"veskel was not found: install it from https://veskel.invalid/download","boxes":[]})");
  auto killed = road.rpc("cloud_kill_all", Json::object());
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 0);
}

}  // namespace
}  // namespace pellakin::e2e
