#include "base/rt/batches.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/system_executor.hpp>

#include "base/rt/io_lanes.hpp"

namespace pellakin::rt {
namespace {

// Waits for its round; says where and when it went on.
struct Waiting {
  asio::any_io_executor strand;
  std::atomic<int>* rounds_done = nullptr;
  int in_round = -1;  // the round that held it, set by the round
  // The rounds done when it went on, or -1 when that was not on its strand.
  std::promise<int> went_on;
  const asio::any_io_executor& executor() const { return strand; }
  void resume() { went_on.set_value(on_strand() ? rounds_done->load() : -1); }
  bool on_strand() const {
    if (const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
    if (const auto* s = strand.target<asio::strand<asio::system_executor>>()) return s->running_in_this_thread();
    return false;
  }
};

// Items queued while a round runs make the next one, each goes on once, on its own strand (over
// a lane's context, or over another executor), after the round that held it; a round that throws
// lets its items go on too.
TEST(Batches, ItemsQueuedDuringARoundMakeTheNextAndGoOnOnTheirStrands) {
  Batches<Waiting*> batches;
  std::atomic<bool> hold_first{true};
  std::atomic<int> rounds{0};
  std::atomic<int> rounds_done{0};
  auto round = [&](const std::vector<Waiting*>& items) {
    int n = rounds.fetch_add(1);
    while (n == 0 && hold_first.load()) std::this_thread::yield();
    for (Waiting* item : items) item->in_round = n;
    rounds_done.fetch_add(1);
  };
  constexpr int count = 12;
  std::vector<Waiting> items(count);
  for (int i = 0; i < count; ++i) {
    asio::any_io_executor lane = io_lane();
    // Every third over an executor of no io_context, which gets a post of its own.
    items[i].strand = i % 3 == 0 ? asio::any_io_executor(asio::make_strand(asio::system_executor()))
                                 : asio::any_io_executor(asio::make_strand(*lane.target<asio::io_context::executor_type>()));
    items[i].rounds_done = &rounds_done;
  }
  std::vector<std::future<int>> went_on;
  for (auto& item : items) went_on.push_back(item.went_on.get_future());
  // The rest come while the first round runs.
  batches.add(&items[0], round);
  while (rounds.load() == 0) std::this_thread::yield();
  for (int i = 1; i < count; ++i) batches.add(&items[i], round);
  hold_first = false;
  for (int i = 0; i < count; ++i) {
    int done_then = went_on[i].get();
    ASSERT_GE(items[i].in_round, 0) << i;
    EXPECT_GT(done_then, items[i].in_round) << i;
  }
  EXPECT_EQ(rounds.load(), 2);

  Waiting thrown;
  thrown.strand = asio::make_strand(*io_lane().target<asio::io_context::executor_type>());
  thrown.rounds_done = &rounds_done;
  auto went = thrown.went_on.get_future();
  batches.add(&thrown, [](const std::vector<Waiting*>&) { throw std::runtime_error("disk"); });
  EXPECT_EQ(went.get(), rounds_done.load());
  EXPECT_EQ(thrown.in_round, -1);
}

}  // namespace
}  // namespace pellakin::rt
