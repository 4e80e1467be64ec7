#include "engine/src/approvals/heavy_build_lock.hpp"
#include "engine/src/sandbox/lock_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::approvals {
namespace {

using namespace std::chrono_literals;

// Short waits so a test never sleeps long; a limit of 0 refuses at the first look.
constexpr HeavyBuildWait quick{.poll = 10ms, .limit = 5s};
constexpr HeavyBuildWait no_wait{.poll = 10ms, .limit = 0ms};

class HeavyBuild : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir / "heavy.lock"; }
  HeavyBuildLock lock(HeavyBuildWait wait = quick) const { return HeavyBuildLock(file(), wait); }
  void hold(const Json& content) const { dir.write("heavy.lock", json::write_sorted(content), 0600); }
  Json held() const { return *lock().read(); }
  // The file's modification time, `ago` before now.
  void age(std::chrono::seconds ago) const {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {now, now};
    times[1].tv_sec -= ago.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  }
  static int dead_pid() {
    auto child = process::Command("/bin/true").spawn();
    int pid = child->pid();
    child->wait();
    return pid;
  }
  testing::TempDir dir;
};

TEST_F(HeavyBuild, TakesAFreeLockWithItsRecord) {
  set_test_clock_ms(1'700'000'000'123);
  EXPECT_EQ(lock().acquire("tool-1", "sess-1"), std::nullopt);
  set_test_clock_ms(0);
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = testing::read_file(file());
  // Keys in byte order, compact, no line end; the owner depends on who runs the tests.
  EXPECT_TRUE(text.starts_with(R"({"at_ms":1700000000123,"owner_pid":)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"session_id":"sess-1","tool_use_id":"tool-1"})")) << text;
  EXPECT_TRUE(lock().present());
}

TEST_F(HeavyBuild, SameToolCallGoesAheadAtOnce) {
  ASSERT_EQ(lock().acquire("tool-1", "sess-1"), std::nullopt);
  EXPECT_EQ(lock(no_wait).acquire("tool-1", "sess-2"), std::nullopt);
  EXPECT_EQ(held()["tool_use_id"], "tool-1");
}

TEST_F(HeavyBuild, OtherSessionWaitsThenIsRefused) {
  ASSERT_EQ(lock().acquire("tool-1", "sess-1"), std::nullopt);
  EXPECT_EQ(lock(no_wait).acquire("tool-2", "sess-2"), std::string(heavy_build_refusal));
  EXPECT_EQ(heavy_build_refusal,
            "Another assistant's heavy build is still running on this computer. Builds run one at a time so the "
            "computer stays usable. Do other work first and run this build again in a few minutes.");
  EXPECT_EQ(held()["tool_use_id"], "tool-1");
  // An empty session never matches another call's empty session.
  hold({{"at_ms", now_unix_ms()}, {"owner_pid", nullptr}, {"session_id", ""}, {"tool_use_id", "a"}});
  EXPECT_EQ(lock(no_wait).acquire("b", ""), std::string(heavy_build_refusal));
}

TEST_F(HeavyBuild, LeftoverOfTheSameSessionIsTakenOver) {
  ASSERT_EQ(lock().acquire("tool-1", "sess-1"), std::nullopt);
  EXPECT_EQ(lock().acquire("tool-2", "sess-1"), std::nullopt);
  EXPECT_EQ(held()["tool_use_id"], "tool-2");
}

TEST_F(HeavyBuild, ReleaseOnlyByTheHoldingCall) {
  ASSERT_EQ(lock().acquire("tool-1", "sess-1"), std::nullopt);
  lock().release("tool-2");
  EXPECT_TRUE(lock().present());
  lock().release("tool-1");
  EXPECT_FALSE(lock().present());
  lock().release("tool-1");  // nothing there: no harm
  EXPECT_EQ(lock(no_wait).acquire("tool-3", "sess-3"), std::nullopt);
}

TEST_F(HeavyBuild, StaleLocksAreBrokenLiveOnesRespected) {
  int64_t now = now_unix_ms();
  int alive = static_cast<int>(::getpid());
  const std::string here = std::filesystem::read_symlink("/proc/self/ns/pid").string();
  struct Case {
    const char* name;
    Json content;
    bool broken;
  } cases[] = {
      {"holder alive, fresh", {{"at_ms", now}, {"owner_pid", alive}}, false},
      {"holder gone", {{"at_ms", now}, {"owner_pid", dead_pid()}}, true},
      {"46 minutes old, holder alive", {{"at_ms", now - 46 * 60'000}, {"owner_pid", alive}}, true},
      {"44 minutes old", {{"at_ms", now - 44 * 60'000}, {"owner_pid", nullptr}}, false},
      {"two minutes ahead", {{"at_ms", now + 2 * 60'000}, {"owner_pid", nullptr}}, true},
      {"half a minute ahead", {{"at_ms", now + 30'000}}, false},
      {"pid beyond 31 bits is not probed", {{"at_ms", now}, {"owner_pid", int64_t{1} << 31}}, false},
      // A holder inside a sandbox: its own pid means nothing here (there it is alive), the
      // sandbox's pid as seen from here decides.
      {"sandboxed holder's sandbox gone",
       {{"at_ms", now}, {"owner_pid", alive}, {"owner_pid_ns", "pid:[1]"}, {"sandbox_pid", dead_pid()},
        {"sandbox_pid_ns", here}},
       true},
      {"sandboxed holder's sandbox alive",
       {{"at_ms", now}, {"owner_pid", dead_pid()}, {"owner_pid_ns", "pid:[1]"}, {"sandbox_pid", alive},
        {"sandbox_pid_ns", here}},
       false},
      {"sandbox of another namespace is not probed",
       {{"at_ms", now}, {"owner_pid", 2}, {"owner_pid_ns", "pid:[1]"}, {"sandbox_pid", dead_pid()},
        {"sandbox_pid_ns", "pid:[2]"}},
       false},
  };
  for (auto& c : cases) {
    hold(c.content);
    auto value = lock().read();
    EXPECT_EQ(lock().is_stale(&*value), c.broken) << c.name;
    // A broken lock is taken after one pause; a live one refuses a caller who may not wait.
    auto got = lock(c.broken ? quick : no_wait).acquire("me", "my-session");
    EXPECT_EQ(got == std::nullopt, c.broken) << c.name;
    EXPECT_EQ(held().contains("tool_use_id") && held()["tool_use_id"] == "me", c.broken) << c.name;
    std::filesystem::remove(file());
  }
}

TEST_F(HeavyBuild, StaleRemovalLeavesLiveLocks) {
  int64_t now = now_unix_ms();
  hold({{"at_ms", now}, {"owner_pid", static_cast<int>(::getpid())}});
  EXPECT_FALSE(lock().remove_if_stale());
  EXPECT_TRUE(std::filesystem::exists(file()));
  hold({{"at_ms", now}, {"owner_pid", dead_pid()}});
  EXPECT_TRUE(lock().remove_if_stale());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(lock().remove_if_stale());  // nothing there
}

TEST_F(HeavyBuild, LockWithoutTimeStampAgesByItsFileTime) {
  for (auto [content, ago, broken] : {std::tuple{"", 10s, false}, std::tuple{"", 31s, true},
                                      std::tuple{"{\"at_ms\":", 10s, false}, std::tuple{"[1]", 31s, true},
                                      std::tuple{"{\"at_ms\":\"soon\"}", 31s, true}}) {
    dir.write("heavy.lock", content, 0600);
    age(ago);
    EXPECT_EQ(lock(broken ? quick : no_wait).acquire("me", "s") == std::nullopt, broken) << content << " " << ago.count();
    EXPECT_EQ(testing::read_file(file()).ends_with("\"tool_use_id\":\"me\"}"), broken) << content;
    std::filesystem::remove(file());
  }
  EXPECT_TRUE(lock().is_stale(nullptr));  // no file at all: no time to go by
}

TEST_F(HeavyBuild, ForeignFilesAtThePathAreLeftAlone) {
  auto target = dir.write("elsewhere", R"({"tool_use_id":"x","at_ms":0})", 0600);
  std::filesystem::create_symlink(target, file());
  EXPECT_FALSE(lock().present());
  EXPECT_EQ(lock().read(), std::nullopt);
  EXPECT_EQ(lock(no_wait).acquire("me", "s"), std::nullopt);  // goes ahead, nothing taken
  lock().release("x");
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(testing::read_file(target), R"({"tool_use_id":"x","at_ms":0})");
  std::filesystem::remove(file());

  // Another user's lock (as root we can make one).
  if (::getuid() == 0) {
    hold({{"at_ms", 0}, {"tool_use_id", "x"}});
    ASSERT_EQ(::chown(file().c_str(), 12345, 12345), 0);
    EXPECT_FALSE(lock().present());
    EXPECT_EQ(lock(no_wait).acquire("me", "s"), std::nullopt);
    lock().release("x");
    EXPECT_TRUE(std::filesystem::exists(file()));
    std::filesystem::remove(file());
  }

  std::filesystem::create_directory(file());
  EXPECT_EQ(lock(no_wait).acquire("me", "s"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(HeavyBuild, UnwritableFolderLetsTheCallGoAhead) {
  HeavyBuildLock nowhere(dir / "missing" / "heavy.lock", no_wait);
  EXPECT_EQ(nowhere.acquire("me", "s"), std::nullopt);
  EXPECT_FALSE(nowhere.present());
}

TEST(HeavyBuildFolder, LockFolderMustBeOursAndPrivate) {
  testing::TempDir dir;
  auto xdg = dir / "xdg";
  std::filesystem::create_directory(xdg);
  ::chmod(xdg.c_str(), 0700);
  auto tmp = dir / "tmp";
  std::filesystem::create_directory(tmp);
  auto own = tmp / ("pellakin-" + std::to_string(::getuid()));

  // A folder of its own in the runtime folder: the runtime folder itself is not shown to runs.
  EXPECT_EQ(sandbox::user_lock_folder(xdg.c_str(), tmp), (xdg / "pellakin").string());
  EXPECT_FALSE(std::filesystem::exists(own));
  // Unset, relative or writable by others: our own folder under the temporary root.
  ::chmod(xdg.c_str(), 0777);
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/run", xdg.c_str()}) {
    EXPECT_EQ(sandbox::user_lock_folder(value, tmp), own.string()) << (value ? value : "(unset)");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A planted folder others may write in, or a link, is refused.
  ::chmod(own.c_str(), 0777);
  EXPECT_EQ(sandbox::user_lock_folder(nullptr, tmp), std::nullopt);
  std::filesystem::remove(own);
  std::filesystem::create_directory_symlink(xdg, own);
  ::chmod(xdg.c_str(), 0700);
  EXPECT_EQ(sandbox::user_lock_folder(nullptr, tmp), std::nullopt);
}

// Real processes, each taking or giving back the lock on its own, as hook processes do.
class HeavyBuildProcesses : public ::testing::Test {
 protected:
  process::Command client(std::vector<std::string> args) const {
    process::Command c(PK_HEAVY_BUILD_CLIENT);
    c.args(args).env("XDG_RUNTIME_DIR", dir.path().string());
    return c;
  }
  std::string run(std::vector<std::string> args) const {
    auto out = process::run(client(args), {.timeout = 60s});
    EXPECT_TRUE(out && out->status.success());
    return out ? out->out : "";
  }
  Json lock_content() const {
    auto path = dir / "pellakin" / ("pellakin-heavy-build-" + std::to_string(::getuid()) + ".lock");
    return *json::parse(testing::read_file(path));
  }
  testing::TempDir dir;
};

TEST_F(HeavyBuildProcesses, SecondCallerWaitsForTheFirstToEnd) {
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(run({"acquire", "tool-a", "sess-a", "50"}), "ok\nholder: tool-a\n");
  auto second = client({"acquire", "tool-b", "sess-b", "50"}).std_out(process::Stdio::pipe).spawn();
  ASSERT_TRUE(second);
  // While tool-a holds the lock the second caller cannot have it; had it gone ahead without
  // waiting, it would report tool-a as the holder.
  EXPECT_EQ(second->try_wait(), std::nullopt);
  EXPECT_EQ(run({"release", "tool-a"}), "");
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(second->stdout_pipe().get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  EXPECT_TRUE(second->wait()->success());
  EXPECT_EQ(out, "ok\nholder: tool-b\n");
}

TEST_F(HeavyBuildProcesses, OwnerIsTheAgentProgramAndItsEndFreesTheLock) {
  ::chmod(dir.path().c_str(), 0700);
  // The wrapper plays the agent program: its command line holds "Claude".
  auto agent = client({"wrap", "acquire", "tool-a", "sess-a", "50"}).arg0("My-Claude-Agent").std_out(
      process::Stdio::pipe).spawn();
  ASSERT_TRUE(agent);
  int agent_pid = agent->pid();
  EXPECT_TRUE(agent->wait()->success());
  EXPECT_EQ(lock_content()["owner_pid"], agent_pid);
  // The agent program has ended: the next caller breaks its lock.
  EXPECT_EQ(run({"acquire", "tool-b", "sess-b", "50"}), "ok\nholder: tool-b\n");
}

}  // namespace
}  // namespace pellakin::approvals
