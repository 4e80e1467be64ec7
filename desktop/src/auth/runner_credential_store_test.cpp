#include "desktop/src/auth/runner_credential_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/small_file_system.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::eventually;

// A keyring that may prompt: while held, a delete waits on a prompt until it is answered.
class PromptingKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>> find(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status add_or_replace(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = secret;
    return {};
  }
  Status remove(const std::string& service, const std::string& account) override {
    std::unique_lock lock(mutex_);
    ++removes_waiting_;
    answered_.wait(lock, [&] { return !holding_; });
    --removes_waiting_;
    items_.erase({service, account});
    return {};
  }
  bool may_prompt() const override { return true; }

  void hold_removes() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void answer() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    answered_.notify_all();
  }
  int removes_waiting() {
    std::lock_guard lock(mutex_);
    return removes_waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  bool holding_ = false;
  int removes_waiting_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Threads that end once the prompt is answered, however the test ends.
struct PromptThreads {
  std::shared_ptr<PromptingKeychain> keychain;
  std::vector<std::thread> threads;
  ~PromptThreads() {
    keychain->answer();
    for (auto& t : threads) t.join();
  }
};

TEST(RunnerCredentialStore, ASwitchOffWaitingOnAPromptHoldsUpNoOtherSwitchNorTheStopAndTheKeychainKeepsTheirOrder) {
  pellakin::testing::TempDir temp;
  auto keychain = std::make_shared<PromptingKeychain>();
  auto store = std::make_shared<RunnerCredentialStore>(KeychainStores{keychain, nullptr});
  ASSERT_TRUE(store->save("rt-old"));
  ASSERT_TRUE(store->save_subject("business:alice"));

  std::mutex log_mutex;
  std::vector<std::string> lines;
  runner::SupervisorSettings settings;
  settings.engine_data_dir = temp.path() / "engine";
  settings.settings_file = temp.path() / "runner.json";
  settings.program = temp.path() / "no-engine";
  settings.stop_deadline = std::chrono::milliseconds(300);
  runner::SupervisorHooks hooks;
  hooks.credentials = store;
  hooks.log = [&](runner::SupervisorLogLevel, const std::string& text) {
    std::lock_guard lock(log_mutex);
    lines.push_back(text);
  };
  runner::EngineSupervisor supervisor(settings, runner::Prefs{true, false}, hooks);

  keychain->hold_removes();
  PromptThreads running{keychain, {}};
  std::atomic<bool> off_done{false}, on_done{false};
  Status on_result;
  running.threads.emplace_back([&] {
    supervisor.disable_agents();
    off_done = true;
  });
  ASSERT_TRUE(eventually([&] { return keychain->removes_waiting() > 0; }));
  // The switch-off is answered and the credential forgotten while its delete waits on the prompt.
  ASSERT_TRUE(eventually([&] { return off_done.load(); }));
  EXPECT_FALSE(store->cached_present());
  EXPECT_FALSE(store->read());

  // A switch back on waits for its own save (behind the delete), holding no lock meanwhile.
  running.threads.emplace_back([&] {
    on_result = supervisor.install_runner_credential("rt-new");
    on_done = true;
  });
  supervisor.drop_stale_credential();
  supervisor.shutdown_engine();
  {
    std::lock_guard lock(log_mutex);
    for (const auto& line : lines) EXPECT_EQ(line.find("still under way"), std::string::npos) << line;
  }
  EXPECT_FALSE(on_done.load());

  keychain->answer();
  ASSERT_TRUE(eventually([&] { return on_done.load(); }));
  EXPECT_TRUE(on_result) << on_result.error();
  EXPECT_FALSE(supervisor.prefs().paused);
  EXPECT_EQ(store->read(), "rt-new");
  // In the keychain the delete came first, then the new credential's save.
  RunnerCredentialStore fresh(KeychainStores{keychain, nullptr});
  EXPECT_EQ(fresh.read(), "rt-new");
  EXPECT_EQ(fresh.read_subject(), std::nullopt);
}

// A keyring that keeps its items while it is locked: their removal is refused until it opens.
class LockableKeychain final : public Keychain {
 public:
  bool locked = false;
  bool holds(const std::string& account) { return items_.contains(account); }
  Result<std::optional<std::string>> find(const std::string&, const std::string& account) override {
    auto it = items_.find(account);
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status add_or_replace(const std::string&, const std::string& account, const std::string& secret) override {
    items_[account] = secret;
    return {};
  }
  Status remove(const std::string&, const std::string& account) override {
    if (locked) return std::unexpected(std::string(kKeyringLocked));
    items_.erase(account);
    return {};
  }

 private:
  std::map<std::string, std::string> items_;
};

// A switch-off the locked keyring refuses: said once, no credential read meanwhile, the removal
// asked again until the keyring opens; the mark holds at a later start until a switch-on.
TEST(RunnerCredentialStore, ASwitchOffHoldsBehindALockedKeyringUntilASwitchOn) {
  pellakin::testing::TempDir dir;
  auto keychain = std::make_shared<LockableKeychain>();
  const auto mark = dir / "agents_off";
  std::vector<std::string> told;
  {
    RunnerCredentialStore store({keychain, nullptr}, mark,
                                [&](const std::string& why, const std::optional<std::string>& unmarked) {
                                  EXPECT_EQ(unmarked, std::nullopt);
                                  told.push_back(why);
                                });
    ASSERT_TRUE(store.save("rt-1"));
    keychain->locked = true;
    store.remove();
    EXPECT_TRUE(std::filesystem::exists(mark));
    EXPECT_TRUE(store.switched_off());
    EXPECT_EQ(store.read(), std::nullopt);
    store.remove();
    EXPECT_EQ(told, std::vector<std::string>{std::string(kKeyringLocked)});
    EXPECT_TRUE(keychain->holds("runner-token"));
    keychain->locked = false;  // opened by another program, say
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_FALSE(keychain->holds("runner-token"));
  }
  RunnerCredentialStore later({keychain, nullptr}, mark);
  EXPECT_TRUE(later.switched_off());
  EXPECT_EQ(later.read(), std::nullopt);
  ASSERT_TRUE(later.save("rt-2"));
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_FALSE(later.switched_off());
  EXPECT_EQ(later.read(), "rt-2");
}

// On a full disk with the keyring locked nothing keeps a switch-off past quit unless a mark from
// an earlier one is still there: the refusal says which, so the user is not told agents stay off.
TEST(RunnerCredentialStore, ASwitchOffTheDiskCannotMarkIsToldAsNotKept) {
  const struct {
    const char* name;
    bool earlier_mark;
    std::optional<std::string> unmarked;
  } cases[] = {{"no mark", false, fs::errno_text(ENOSPC)}, {"an earlier mark", true, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellakin::testing::TempDir dir;
    testing::SmallFileSystem disk(dir / "data", 1u << 20);
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const auto mark = dir / "data/agents_off";
    auto keychain = std::make_shared<LockableKeychain>();
    std::vector<std::optional<std::string>> told;
    {
      RunnerCredentialStore store({keychain, nullptr}, mark,
                                  [&](const std::string&, const std::optional<std::string>& unmarked) {
                                    told.push_back(unmarked);
                                  });
      ASSERT_TRUE(store.save("rt-1"));
      if (c.earlier_mark) {
        ASSERT_TRUE(fs::write_file_atomic(mark, ""));
      }
      keychain->locked = true;
      disk.fill();
      store.remove();
      store.remove();
      EXPECT_TRUE(store.switched_off());  // this run holds it either way
      EXPECT_EQ(store.read(), std::nullopt);
    }
    EXPECT_EQ(told, std::vector<std::optional<std::string>>{c.unmarked});
    EXPECT_EQ(std::filesystem::exists(mark), c.earlier_mark);
    EXPECT_EQ(RunnerCredentialStore({keychain, nullptr}, mark).read(), c.earlier_mark ? std::nullopt
                                                                                      : std::optional<std::string>("rt-1"));
  }
}

}  // namespace
}  // namespace pellakin::desktop
