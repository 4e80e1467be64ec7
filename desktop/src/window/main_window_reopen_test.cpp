// Rebuilding the main window: the wait for the old window and where the new one opens.
#include "desktop/src/window/main_window_reopen.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "desktop/src/app/app_state.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

// Jobs queue up until the test thread (the main thread here) runs them; window lookups are
// counted and checked to happen on that thread only.
class ReopenShell final : public testing::StubShell {
 public:
  std::thread::id main_thread = std::this_thread::get_id();
  std::set<std::string> open;
  bool keep_main_on_destroy = false;  // a window that never goes away
  std::vector<std::string> created, navigated;
  int lookups = 0;
  int posted = 0;
  int ran = 0;  // jobs run by run_jobs_until
  bool lookup_off_main = false;

  // Before the members go: a task's job (the load watchdog's) may come at any moment.
  ~ReopenShell() override { main_thread_link()->detach(); }

  void post_main(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ++posted;
    wake_.notify_all();
  }
  bool has_window(const std::string& label) override {
    if (std::this_thread::get_id() != main_thread) lookup_off_main = true;
    if (label == kMainLabel) ++lookups;
    return open.contains(label);
  }
  Status create_window(const WindowSpec& spec) override {
    open.insert(spec.label);
    created.push_back(spec.url);
    return {};
  }
  Status navigate(const std::string&, const std::string& url) override {
    navigated.push_back(url);
    return {};
  }
  void destroy_window(const std::string& label) override {
    if (!(label == kMainLabel && keep_main_on_destroy)) open.erase(label);
  }

  // Runs queued jobs until `done` holds; the guard only keeps a fault from hanging the test.
  bool run_jobs_until(const std::function<bool()>& done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, guard, [&] { return !jobs_.empty(); })) return done();
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      ++ran;
      job();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

struct MainReopen : ::testing::Test {
  ReopenShell shell;
  // A closed port: the watchdog that each opening arms probes nothing outside.
  const std::string base = "http://127.0.0.1:9";

  MainReopen() {
    auto state = std::make_shared<AppState>();
    state->base_url = base;
    shell.managed().manage(state, "AppState");
    set_last_main_url(std::nullopt);
  }
  ~MainReopen() override { set_last_main_url(std::nullopt); }
};

TEST_F(MainReopen, TheOldWindowGoesAndANewOneOpensAtTheLastPageAfterOneLookup) {
  shell.open.insert(kMainLabel);
  set_last_main_url(base + "/dashboard/projects?tab=2");
  rebuild_main_window(shell);
  EXPECT_FALSE(shell.open.contains(kMainLabel));
  EXPECT_TRUE(shell.created.empty()) << "the window is opened by the wait task, not at once";
  const int lookups_before = shell.lookups;
  ASSERT_TRUE(shell.run_jobs_until([&] { return !shell.created.empty(); }));
  EXPECT_EQ(shell.created, std::vector<std::string>{base + "/dashboard/projects?tab=2"});
  EXPECT_EQ(shell.lookups - lookups_before, 2) << "the first poll's lookup, then the opening's own";
  EXPECT_FALSE(shell.lookup_off_main);
}

TEST_F(MainReopen, WithoutAMainWindowItOpensAtOnceAtTheDashboard) {
  rebuild_main_window(shell);
  EXPECT_EQ(shell.created, std::vector<std::string>{base + "/dashboard"});
  // The one job that follows is the load watchdog's (the closed port sends no page), which comes
  // whenever its probe ends: no wait for a window goes with an opening at once.
  ASSERT_TRUE(shell.run_jobs_until([&] { return !shell.navigated.empty(); }));
  EXPECT_EQ(shell.ran, 1);
  EXPECT_EQ(shell.created.size(), 1u);
}

TEST_F(MainReopen, AWindowThatNeverGoesIsSentToTheAddressAfterTheLastPoll) {
  shell.open.insert(kMainLabel);
  shell.keep_main_on_destroy = true;
  rebuild_main_window(shell);
  ASSERT_TRUE(shell.run_jobs_until([&] { return !shell.navigated.empty(); }));
  EXPECT_EQ(shell.navigated, std::vector<std::string>{base + "/dashboard"});
  EXPECT_TRUE(shell.created.empty());
  // The polls' jobs, each run in turn: the watchdog that the last one arms posts its own at any
  // moment after, so the count of posts is no measure.
  EXPECT_EQ(shell.ran, kMainWaitPolls);
  EXPECT_FALSE(shell.lookup_off_main);
}

}  // namespace
}  // namespace pellakin::desktop
