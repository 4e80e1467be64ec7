#include "engine/src/sandbox/run_output.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace pellakin::sandbox {
namespace {

// The shape of the process-wide list of started runs: the list behind one lock, each entry with
// a lock over its state and another over its kept output.
struct StartedRun {
  std::mutex state_lock;
  std::string run_id;
  std::mutex output_lock;
  std::string bytes;
  bool truncated = false;
};
struct Runs {
  std::mutex lock;
  std::vector<std::shared_ptr<StartedRun>> entries;
  template <class F>
  auto with(F&& f) {
    std::lock_guard g(lock);
    return f(entries);
  }
};

std::optional<KeptOutput> lookup(Runs& runs, std::string_view id) {
  return script_run_output(
      runs, id,
      [](const std::shared_ptr<StartedRun>& r) {
        std::lock_guard g(r->state_lock);
        return r->run_id;
      },
      [](const std::shared_ptr<StartedRun>& r) {
        std::lock_guard g(r->output_lock);
        return std::pair{r->bytes, r->truncated};
      });
}

TEST(RunOutput, FindsTheFirstRunWithTheIdAndDecodesItsBytes) {
  Runs runs;
  for (auto [id, bytes, cut] :
       {std::tuple{"r1", "one\xff", false}, std::tuple{"r2", "two", true}, std::tuple{"r2", "later", false}}) {
    auto r = std::make_shared<StartedRun>();
    r->run_id = id;
    r->bytes = bytes;
    r->truncated = cut;
    runs.entries.push_back(r);
  }
  auto one = lookup(runs, "r1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, "one\xef\xbf\xbd");
  EXPECT_FALSE(one->truncated);
  auto two = lookup(runs, "r2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->text, "two");
  EXPECT_TRUE(two->truncated);
  EXPECT_EQ(lookup(runs, "r3"), std::nullopt);
  runs.entries[0]->bytes.clear();
  ASSERT_TRUE(lookup(runs, "r1"));
  EXPECT_EQ(lookup(runs, "r1")->text, "");
}

TEST(RunOutput, FingerprintsIgnoreNumbersButNothingElse) {
  EXPECT_EQ(output_fingerprint("ok in 12 ms, 3 failed"), output_fingerprint("ok in 987 ms, 4 failed"));
  EXPECT_NE(output_fingerprint("ok in 12 ms"), output_fingerprint("ok in 12 s"));
  EXPECT_EQ(output_fingerprint("2024"), output_fingerprint("#"));
  EXPECT_NE(output_fingerprint(""), output_fingerprint("#"));
  EXPECT_NE(output_fingerprint("\xd9\xa1\xd9\xa2"), output_fingerprint("#"));  // Arabic-Indic digits stay
  EXPECT_NE(output_fingerprint("1 2"), output_fingerprint("12"));
}

}  // namespace
}  // namespace pellakin::sandbox
