#include "engine/src/core/event_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <thread>

#include "engine/src/rt/race.hpp"

namespace pellakin::core {
namespace {

Json small(int i) { return Json{{"i", i}}; }

// A payload whose compact JSON is exactly `bytes` long: a string of bytes - 2 characters.
Json sized(std::size_t bytes) { return Json(std::string(bytes - 2, 'x')); }

// With a reader subscribed, an event's text is written once at publication, keys sorted, and
// charged as the counted one is; with none it is only counted.
TEST(EventHub, AnEventWithReadersIsWrittenOnceAndChargedAsCounted) {
  EventHub hub;
  Json payload = Json::object({{"zeta", 1}, {"alpha", Json::object({{"b", "caf\xC3\xA9"}, {"a", nullptr}})}});
  hub.publish("agent://task", payload);
  EXPECT_FALSE(hub.find(1)->text);
  auto reader = hub.subscribe();
  hub.publish("agent://task", payload);
  ASSERT_TRUE(hub.find(2)->text);
  EXPECT_EQ(*hub.find(2)->text, json::write_sorted(payload));
  EXPECT_EQ(hub.buffered_bytes(), 2 * charged_event_size("agent://task", payload));
}

TEST(EventHub, KeepsTheNewest2000SmallEventsNumberedFromOne) {
  EventHub hub;
  EXPECT_EQ(hub.last_sequence(), 0u);
  for (int i = 1; i <= 2001; ++i) hub.publish("agent://task", small(i));
  auto records = hub.records_after(0);
  ASSERT_EQ(records.size(), 2000u);
  EXPECT_EQ(records.front()->sequence, 2u);
  EXPECT_EQ(records.front()->payload, small(2));
  EXPECT_EQ(records.back()->sequence, 2001u);
  EXPECT_EQ(hub.last_sequence(), 2001u);
  EXPECT_EQ(hub.find(1), nullptr);
  ASSERT_NE(hub.find(1500), nullptr);
  EXPECT_EQ(hub.find(1500)->payload, small(1500));
  EXPECT_EQ(hub.records_after(1999).size(), 2u);
  std::size_t expect_bytes = 0;
  for (int i = 2; i <= 2001; ++i) expect_bytes += charged_event_size("agent://task", small(i));
  EXPECT_EQ(hub.buffered_bytes(), expect_bytes);
}

TEST(EventHub, ChargesNamePayloadAndSixtyFour) {
  EXPECT_EQ(charged_event_size("agent://x", Json{{"a", 1}}), 9u + 7u + 64u);
}

TEST(EventHub, OversizedEventEmptiesTheBufferAndLivesOnlyInTheSlotWhileSubscribed) {
  EventHub hub;
  for (int i = 0; i < 5; ++i) hub.publish("agent://task", small(i));
  auto sub = hub.subscribe();
  hub.publish("agent://delta", sized(EventHub::max_bytes + 1));  // 20 MiB-class event
  EXPECT_EQ(hub.buffered_count(), 0u);
  EXPECT_EQ(hub.buffered_bytes(), 0u);
  ASSERT_NE(hub.oversized(), nullptr);
  EXPECT_EQ(hub.oversized()->sequence, 6u);
  EXPECT_EQ(hub.find(6), hub.oversized());
  EXPECT_TRUE(hub.records_after(0).empty());

  // The next eviction-free event keeps the slot; an eviction empties it.
  hub.publish("agent://task", small(7));
  ASSERT_NE(hub.oversized(), nullptr);
  EXPECT_EQ(hub.records_after(0).size(), 1u);

  // Without a subscriber an oversized event is simply gone, and numbering goes on.
  sub.reset();
  hub.publish("agent://delta", sized(20 * 1024 * 1024));
  EXPECT_EQ(hub.oversized(), nullptr);
  EXPECT_EQ(hub.buffered_count(), 0u);
  hub.publish("agent://task", small(9));
  EXPECT_EQ(hub.last_sequence(), 9u);
  EXPECT_EQ(hub.records_after(0).front()->sequence, 9u);
}

TEST(EventHub, LargeEventIsEvictedByTheNextOneOverBudgetAndTheNewestAlwaysStays) {
  EventHub hub;
  auto sub = hub.subscribe();
  hub.publish("agent://delta", sized(EventHub::max_bytes + 1));
  ASSERT_NE(hub.oversized(), nullptr);
  hub.publish("agent://a", sized(15 * 1024 * 1024));
  hub.publish("agent://b", sized(2 * 1024 * 1024));
  auto records = hub.records_after(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->name, "agent://b");
  // An eviction also clears the oversized slot.
  EXPECT_EQ(hub.oversized(), nullptr);
}

TEST(EventHub, AnEventExactlyAtTheBudgetIsBufferedAlone) {
  EventHub hub;
  hub.publish("agent://t", small(1));
  std::size_t payload = EventHub::max_bytes - 64 - std::string_view("agent://big").size();
  hub.publish("agent://big", sized(payload));
  auto records = hub.records_after(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->name, "agent://big");
  EXPECT_EQ(hub.buffered_bytes(), EventHub::max_bytes);
}

TEST(EventHub, SequenceNumbersNeverRepeatAcrossPublishingThreads) {
  EventHub hub;
  auto sub = hub.subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&hub, t] {
      for (int i = 0; i < 250; ++i) hub.publish("agent://task", small(t * 1000 + i));
    });
  }
  for (auto& th : threads) th.join();
  auto records = hub.records_after(0);
  ASSERT_EQ(records.size(), 1000u);
  std::set<uint64_t> seen;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->sequence, i + 1);
    seen.insert(records[i]->sequence);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The broadcast delivered the numbers in the same order (the last 1,024 are kept).
  for (uint64_t expect = 1; expect <= 1000; ++expect) {
    auto item = sub->try_recv();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(std::get<uint64_t>(*item), expect);
  }
  EXPECT_FALSE(sub->try_recv().has_value());
}

TEST(EventHub, SubscriberThatFallsBehindIsToldHowManyItLost) {
  EventHub hub;
  hub.publish("agent://task", small(0));
  uint64_t last = 99;
  auto sub = hub.subscribe(&last);
  EXPECT_EQ(last, 1u);
  for (int i = 0; i < 1030; ++i) hub.publish("agent://task", small(i));
  auto first = sub->try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<EventSubscription::Lagged>(*first));
  EXPECT_EQ(std::get<EventSubscription::Lagged>(*first).skipped, 6u);
  EXPECT_EQ(std::get<uint64_t>(*sub->try_recv()), 8u);
}

TEST(EventHub, InstanceIdIsAFreshUuidWithAHyphenFreeForm) {
  EventHub a, b;
  EXPECT_NE(a.instance_id(), b.instance_id());
  EXPECT_EQ(a.instance_id().size(), 36u);
  EXPECT_EQ(a.instance_id()[14], '4');
  auto simple = a.instance_id_simple();
  EXPECT_EQ(simple.size(), 32u);
  EXPECT_EQ(simple.find('-'), std::string::npos);
}

TEST(EventHub, AsyncReaderWakesForEachPublishedEvent) {
  EventHub hub;
  auto sub = hub.subscribe();
  std::vector<uint64_t> got;
  auto reader = [&]() -> rt::Task<void> {
    while (got.size() < 3) got.push_back(std::get<uint64_t>(co_await sub->recv()));
  };
  auto done = rt::spawn_future(reader());
  for (int i = 0; i < 3; ++i) hub.publish("agent://task", small(i));
  done.get();
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(EventHub, AReadyWaitThatLosesItsRaceLeavesTheEventToTake) {
  // The reader races its wait against a short timer, as the live stream does, while events come
  // from another thread: an event that arrives as the timer wins is still there to take.
  EventHub hub;
  auto sub = hub.subscribe();
  constexpr uint64_t events = 2000;
  std::vector<uint64_t> got;
  std::atomic<uint64_t> taken{0};
  auto reader = [&]() -> rt::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int round = 0; got.size() < events; ++round) {
      boost::asio::steady_timer timer(executor, std::chrono::microseconds(round % 5 * 40));
      auto ready = sub->wait_ready();
      auto ticked = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await rt::race(std::move(ready), std::move(ticked));
      while (auto item = sub->try_recv()) got.push_back(std::get<uint64_t>(*item));
      taken = got.size();
    }
  };
  auto done = rt::spawn_future(reader());
  for (uint64_t i = 0; i < events; ++i) {
    // Never so far ahead that the reader lags behind the broadcast's ring.
    while (i - taken.load() > EventBroadcast::slots / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hub.publish("agent://task", small(static_cast<int>(i)));
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  done.get();
  std::vector<uint64_t> all(events);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(got, all);
}

}  // namespace
}  // namespace pellakin::core
