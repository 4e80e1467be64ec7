#include "base/http/connection_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellakin::http {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::now();

// A place whose eviction is counted.
struct Held {
  ConnectionTable::Place place;
  int closes = 0;
};

std::unique_ptr<Held> admit(const ConnectionTable& table, const std::string& peer, Clock::time_point now) {
  auto got = table.admit(peer, now);
  if (!got) return nullptr;
  auto held = std::make_unique<Held>();
  held->place = std::move(*got);
  held->place.progress()->on_evicted([h = held.get()] { ++h->closes; });
  return held;
}

// Full, the table closes the connection furthest in arrears: one that only drains after its
// answer, then the longest idle beyond the grace, then the one furthest behind the rate; never one
// just accepted, one being answered or one that keeps up.
TEST(ConnectionTable, AFullTableClosesTheConnectionFurthestInArrears) {
  ConnectionTable table(6, 6, 100, 1s);
  auto answering = admit(table, "a", t0);
  answering->place.progress()->set(Phase::answering);
  auto fresh = admit(table, "a", t0);
  auto slow = admit(table, "a", t0);
  slow->place.progress()->begin_receiving(t0, 500);  // what came at once buys nothing
  slow->place.progress()->received(150, t0 + 1s);  // 1.5 s bought: 1.5 in arrears at t0 + 3 s
  auto idle = admit(table, "a", t0);
  idle->place.progress()->begin_waiting(t0);  // beyond its grace by two at t0 + 3 s
  auto keeping = admit(table, "a", t0);
  keeping->place.progress()->begin_receiving(t0, 0);
  keeping->place.progress()->received(1000, t0 + 1s);  // ten seconds bought
  auto done = admit(table, "a", t0 + 2s);
  done->place.progress()->set(Phase::closing);

  const auto now = t0 + 3s;
  std::vector<std::unique_ptr<Held>> newcomers;
  for (Held* expected : {done.get(), idle.get(), slow.get()}) {
    newcomers.push_back(admit(table, "b", now));
    ASSERT_TRUE(newcomers.back());
    EXPECT_EQ(expected->closes, 1);
    EXPECT_EQ(expected->place.progress()->phase(), Phase::evicted);
  }
  EXPECT_EQ(slow->place.progress()->evicted_from(), Phase::receiving);
  // Fresh, answering or keeping up: nothing can give way.
  EXPECT_FALSE(table.has_room(now));
  EXPECT_FALSE(admit(table, "b", now));
  EXPECT_EQ(answering->closes + fresh->closes + keeping->closes, 0);
  // An evicted place gave its room at once: its end frees nothing more.
  slow.reset();
  EXPECT_FALSE(admit(table, "b", now));
  answering.reset();
  EXPECT_TRUE(admit(table, "b", now));
}

// A reply the client takes slower than the rate puts its connection in arrears, as an idle
// connection is once it has waited beyond the grace; one that drains in time is not.
TEST(ConnectionTable, SlowRepliesAndLongIdleConnectionsGiveWay) {
  ConnectionTable table(3, 3, 100, 1s);
  auto reader = admit(table, "a", t0);
  reader->place.progress()->set(Phase::answering);
  ASSERT_TRUE(reader->place.progress()->begin_sending(t0));
  reader->place.progress()->sent(100);  // one second bought
  auto fast = admit(table, "a", t0);
  fast->place.progress()->set(Phase::answering);
  ASSERT_TRUE(fast->place.progress()->begin_sending(t0));
  fast->place.progress()->sent(1000);
  auto idle = admit(table, "a", t0 + 2500ms);
  idle->place.progress()->begin_waiting(t0 + 2500ms);

  auto first = admit(table, "b", t0 + 3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(reader->closes, 1);
  EXPECT_EQ(reader->place.progress()->evicted_from(), Phase::sending);
  EXPECT_FALSE(admit(table, "b", t0 + 3s));  // the idle one is still within its grace
  EXPECT_TRUE(admit(table, "b", t0 + 4s));
  EXPECT_EQ(idle->closes, 1);
  EXPECT_EQ(fast->closes, 0);
  // Its reply out, it is answering again: never evicted.
  fast->place.progress()->end_sending();
  EXPECT_EQ(fast->place.progress()->phase(), Phase::answering);
  // A reply that has just stopped fitting the socket keeps its place within the grace, although
  // nothing of the wait is bought yet: cut, its client would lose it mid-way.
  auto backlogged = admit(table, "b", t0 + 4s);
  ASSERT_TRUE(backlogged);
  backlogged->place.progress()->set(Phase::answering);
  ASSERT_TRUE(backlogged->place.progress()->begin_sending(t0 + 4s));
  EXPECT_FALSE(admit(table, "c", t0 + 4500ms));
  EXPECT_TRUE(admit(table, "c", t0 + 5500ms));
  EXPECT_EQ(backlogged->closes, 1);
}

// A connection that shows a device counts against the device's share from then on, no longer
// against its address's; a device at its share makes room only from its own connections in
// arrears, and otherwise the move is refused and nothing changes.
TEST(ConnectionTable, ADeviceHasAShareOfItsOwn) {
  ConnectionTable table(8, 2, 100, 0ms);
  auto one = admit(table, "a", t0);
  auto two = admit(table, "a", t0);
  for (auto* h : {one.get(), two.get()}) h->place.progress()->set(Phase::answering);
  EXPECT_FALSE(admit(table, "a", t0));
  ASSERT_TRUE(one->place.progress()->count_against("device 1", t0));
  ASSERT_TRUE(two->place.progress()->count_against("device 1", t0));
  auto three = admit(table, "a", t0);  // the address has its share free again
  ASSERT_TRUE(three);
  three->place.progress()->set(Phase::answering);
  EXPECT_FALSE(three->place.progress()->count_against("device 1", t0));
  auto four = admit(table, "a", t0);
  ASSERT_TRUE(four);
  EXPECT_FALSE(admit(table, "a", t0));  // the refused one still counts against the address
  // Once one of the device's connections is idle, it gives way to the device's newcomer.
  two->place.progress()->begin_waiting(t0);
  EXPECT_TRUE(three->place.progress()->count_against("device 1", t0 + 1s));
  EXPECT_EQ(two->closes, 1);
  EXPECT_EQ(one->closes, 0);
  EXPECT_TRUE(admit(table, "a", t0 + 1s));
}

// A connection refused by its device's full share stays counted against its address, but it has
// shown a token: where heads that show nobody give way at once, its own next head does not; once
// idle beyond the grace it gives way as any idle connection does.
TEST(ConnectionTable, AConnectionRefusedByItsDevicesShareIsNoStranger) {
  ConnectionTable table(4, 1, 100, 1s, true);
  auto device = admit(table, "a", t0);
  device->place.progress()->set(Phase::answering);
  ASSERT_TRUE(device->place.progress()->count_against("device 1", t0));
  auto refused = admit(table, "a", t0);
  refused->place.progress()->set(Phase::answering);
  EXPECT_FALSE(refused->place.progress()->count_against("device 1", t0));
  refused->place.progress()->begin_waiting(t0);
  EXPECT_FALSE(admit(table, "a", t0 + 500ms));
  EXPECT_EQ(refused->closes, 0);
  EXPECT_TRUE(admit(table, "a", t0 + 2s));
  EXPECT_EQ(refused->closes, 1);
  EXPECT_EQ(device->closes, 0);
}

// Where free places are lent, a holder alone takes places beyond its share while the table has
// room, and so does a device it shows. Once the table is full, a newcomer of a holder beyond its
// share makes room only from its own in arrears, while a newcomer within its share takes a
// borrowed place back: the longest idle first, never one being answered or a reply on its way.
TEST(ConnectionTable, FreePlacesAreLentUntilTheTableIsFull) {
  ConnectionTable table(5, 2, 100, 1s, false, true);
  auto answering = admit(table, "a", t0);
  answering->place.progress()->set(Phase::answering);
  auto sending = admit(table, "a", t0);
  sending->place.progress()->set(Phase::answering);
  ASSERT_TRUE(sending->place.progress()->begin_sending(t0));
  sending->place.progress()->sent(10'000);  // a hundred seconds bought
  auto idle_long = admit(table, "a", t0);
  ASSERT_TRUE(idle_long);
  idle_long->place.progress()->begin_waiting(t0);
  auto idle_short = admit(table, "a", t0 + 200ms);
  ASSERT_TRUE(idle_short);
  idle_short->place.progress()->begin_waiting(t0 + 200ms);
  auto shown = admit(table, "a", t0);
  ASSERT_TRUE(shown);
  shown->place.progress()->set(Phase::answering);
  ASSERT_TRUE(shown->place.progress()->count_against("device 1", t0));

  const auto now = t0 + 500ms;  // every idle one within its grace: none in arrears
  EXPECT_FALSE(admit(table, "a", now));
  auto b = admit(table, "b", now);
  ASSERT_TRUE(b);
  EXPECT_EQ(idle_long->closes, 1);
  EXPECT_EQ(idle_long->place.progress()->evicted_from(), Phase::waiting);
  auto c = admit(table, "c", now);
  ASSERT_TRUE(c);
  EXPECT_EQ(idle_short->closes, 1);
  // The address back at its share: nothing is borrowed any more.
  EXPECT_FALSE(admit(table, "d", now));
  EXPECT_EQ(answering->closes + sending->closes + shown->closes, 0);
}

// Where free places are lent, a connection refused by its device's full share counts against the
// device beyond its share, never against its address: the address's share stays free, so a
// newcomer there (another device behind the same tunnel) takes one of the device's borrowed places
// back, until the device is down to its share.
TEST(ConnectionTable, ADevicesPlacesBeyondItsShareLeaveItsAddressFree) {
  ConnectionTable table(4, 2, 100, 1s, true, true);
  std::vector<std::unique_ptr<Held>> device;
  for (int i = 0; i < 4; ++i) {
    device.push_back(admit(table, "127.0.0.1", t0));
    device.back()->place.progress()->set(Phase::answering);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(device[i]->place.progress()->count_against("device 1", t0), i < 2) << i;
  for (auto& h : device) h->place.progress()->begin_waiting(t0);

  const auto now = t0 + 500ms;  // every idle one within its grace: none in arrears
  auto closes = [&] {
    int n = 0;
    for (auto& h : device) n += h->closes;
    return n;
  };
  auto other = admit(table, "127.0.0.1", now);
  ASSERT_TRUE(other);
  EXPECT_EQ(closes(), 1);
  other->place.progress()->set(Phase::answering);
  EXPECT_TRUE(other->place.progress()->count_against("device 2", now));
  auto third = admit(table, "127.0.0.1", now);
  ASSERT_TRUE(third);
  EXPECT_EQ(closes(), 2);
  third->place.progress()->set(Phase::answering);
  // The device at its share keeps the rest.
  EXPECT_FALSE(admit(table, "127.0.0.1", now));
  EXPECT_EQ(closes(), 2);
}

// A full table shared by more holders than their shares allow: a newcomer holding less than its
// fair part takes a place from the holder holding the most, even where none is in arrears or
// borrowed: its idle connection first, then its reply drained slowest. A reply taken at the
// minimum rate, an answer and a connection just accepted keep their places.
TEST(ConnectionTable, ANewcomerBelowItsFairPartTakesAPlaceFromTheLargestHolder) {
  ConnectionTable table(6, 3, 100, 1s, false, true);
  auto sending = [&](const std::string& peer, uint64_t taken) {
    auto h = admit(table, peer, t0);
    h->place.progress()->set(Phase::answering);
    EXPECT_TRUE(h->place.progress()->begin_sending(t0));
    h->place.progress()->sent(taken);
    return h;
  };
  std::vector<std::unique_ptr<Held>> a;
  a.push_back(sending("a", 20));
  a.push_back(sending("a", 10));  // the slowest
  a.push_back(sending("a", 30));
  auto b_idle = admit(table, "b", t0);
  b_idle->place.progress()->begin_waiting(t0);
  auto b_slow = sending("b", 10);
  auto b_keeping_up = sending("b", 10'000);

  const auto now = t0 + 500ms;  // within the grace: nobody in arrears
  auto c1 = admit(table, "c", now);
  ASSERT_TRUE(c1);
  EXPECT_EQ(a[1]->closes, 1);
  EXPECT_EQ(a[1]->place.progress()->evicted_from(), Phase::sending);
  auto c2 = admit(table, "c", now);
  ASSERT_TRUE(c2);
  EXPECT_EQ(b_idle->closes, 1);
  // At its fair part (six places, three holders): refused.
  EXPECT_FALSE(admit(table, "c", now));
  auto d = admit(table, "d", now);  // a fair part of one: from "a", holding two
  ASSERT_TRUE(d);
  EXPECT_EQ(a[0]->closes, 1);
  auto e = admit(table, "e", now);
  ASSERT_TRUE(e);
  EXPECT_EQ(b_slow->closes, 1);
  // Everyone at one place but "c", whose two are just accepted: nothing can go.
  EXPECT_FALSE(admit(table, "f", now));
  EXPECT_EQ(a[2]->closes + b_keeping_up->closes + c1->closes + c2->closes, 0);
}

// When none of the largest holder's connections can go (its replies keep the rate), the next
// largest beyond the fair part gives its idle one; a holder at the fair part keeps its own.
TEST(ConnectionTable, ALargestHolderThatCannotGiveWayPassesTheTurn) {
  ConnectionTable table(6, 3, 100, 1s, false, true);
  std::vector<std::unique_ptr<Held>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(admit(table, "a", t0));
    readers.back()->place.progress()->set(Phase::answering);
    ASSERT_TRUE(readers.back()->place.progress()->begin_sending(t0));
    readers.back()->place.progress()->sent(10'000);  // a hundred seconds bought
  }
  auto idle = admit(table, "b", t0);
  idle->place.progress()->begin_waiting(t0);
  auto answering = admit(table, "b", t0);
  answering->place.progress()->set(Phase::answering);
  auto single = admit(table, "c", t0);
  single->place.progress()->begin_waiting(t0);

  const auto now = t0 + 500ms;  // within the grace: nobody in arrears
  auto d = admit(table, "d", now);
  ASSERT_TRUE(d);
  EXPECT_EQ(idle->closes, 1);
  // "b" at one place now, as "c": nobody else but "a" holds beyond the fair part.
  EXPECT_FALSE(admit(table, "e", now));
  int others = answering->closes + single->closes;
  for (auto& r : readers) others += r->closes;
  EXPECT_EQ(others, 0);
}

// Every place tells how many the table holds, its own included, as they come, go and give way.
TEST(ConnectionTable, EachPlaceKnowsHowManyTheListenerHolds) {
  ConnectionTable table(2, 2, 100, 0ms);
  auto first = admit(table, "a", t0);
  EXPECT_EQ(first->place.progress()->listener_connections(), 1u);
  auto second = admit(table, "a", t0);
  EXPECT_EQ(first->place.progress()->listener_connections(), 2u);
  EXPECT_EQ(second->place.progress()->listener_connections(), 2u);
  second.reset();
  EXPECT_EQ(first->place.progress()->listener_connections(), 1u);
  // A newcomer in a full table takes an idle one's place: still two.
  second = admit(table, "a", t0);
  first->place.progress()->begin_waiting(t0);
  second->place.progress()->begin_waiting(t0 + 1s);
  auto third = admit(table, "b", t0 + 2s);
  ASSERT_TRUE(third);
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(third->place.progress()->listener_connections(), 2u);
  EXPECT_EQ(RequestProgress(t0).listener_connections(), 1u);
}

// A peer at its share gives way among its own connections, even where another peer's
// connection is further behind and the table has room.
TEST(ConnectionTable, APeerAtItsShareGivesWayAmongItsOwn) {
  ConnectionTable table(8, 2, 100, 0ms);
  auto other = admit(table, "b", t0);
  other->place.progress()->begin_waiting(t0);
  auto first = admit(table, "a", t0 + 1s);
  first->place.progress()->begin_waiting(t0 + 1s);
  auto second = admit(table, "a", t0 + 1s);
  second->place.progress()->set(Phase::answering);
  auto third = admit(table, "a", t0 + 2s);
  ASSERT_TRUE(third);
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(other->closes, 0);
  // Its share holds one answering and one fresh connection: the next is refused, another peer is not.
  EXPECT_FALSE(admit(table, "a", t0 + 2s));
  EXPECT_TRUE(admit(table, "c", t0 + 2s));
  // An eviction that comes before the connection says how to close runs that close at once.
  third->place.progress()->begin_waiting(t0 + 2s);
  auto late = table.admit("a", t0 + 3s);
  ASSERT_TRUE(late);
  EXPECT_EQ(third->closes, 1);
  late->progress()->begin_waiting(t0 + 3s);
  ASSERT_TRUE(table.admit("a", t0 + 4s));
  int closes = 0;
  late->progress()->on_evicted([&] { ++closes; });
  EXPECT_EQ(closes, 1);
}

// Where clients show who they are in their heads, an address at its share makes room from the head
// that has waited longest, however fast its bytes come: the first head since the connection came,
// a kept-alive one since its last answer, or a later one since its first byte. Spared: a head being
// read from what came with the connect, a body, an answer, and a connection that has shown who it
// is. Without the option, heads that keep the rate, and an idle connection within its grace, keep
// their places.
TEST(ConnectionTable, HeadsThatShowNobodyGiveWayOldestFirst) {
  for (bool option : {false, true}) {
    SCOPED_TRACE(option);
    ConnectionTable table(16, 7, 100, 1s, option);
    auto keeping = [](Held& h, Clock::time_point at) {
      h.place.progress()->begin_receiving(at, 0);
      h.place.progress()->received(10'000, at);  // a hundred seconds bought
    };
    auto first_head = admit(table, "a", t0);  // its first head keeps the rate
    keeping(*first_head, t0 + 1s);
    auto silent = admit(table, "a", t0 + 1s);  // nothing yet of its first request
    silent->place.progress()->begin_waiting(t0 + 2s);  // within its grace: not idle long
    auto later_head = admit(table, "a", t0);  // a request answered, its next head from t0 + 2500ms
    later_head->place.progress()->set(Phase::answering);
    keeping(*later_head, t0 + 2500ms);
    auto opening = admit(table, "a", t0);  // its head came with the connect and is being read
    opening->place.progress()->begin_opening(t0 + 2500ms, 200);
    auto body = admit(table, "a", t0);
    body->place.progress()->set(Phase::answering);
    ASSERT_TRUE(body->place.progress()->begin_body());
    body->place.progress()->received(10'000, t0);
    auto idle = admit(table, "a", t0 + 2s);  // answered, within its grace
    idle->place.progress()->set(Phase::answering);
    idle->place.progress()->begin_waiting(t0 + 2s);
    auto device = admit(table, "a", t0);
    keeping(*device, t0);
    ASSERT_TRUE(device->place.progress()->count_against("device 1", t0));
    auto answering = admit(table, "a", t0);
    answering->place.progress()->set(Phase::answering);

    const auto now = t0 + 2500ms;
    std::vector<std::unique_ptr<Held>> newcomers;
    for (Held* expected : {first_head.get(), silent.get(), idle.get(), later_head.get()}) {
      newcomers.push_back(admit(table, "a", now));
      ASSERT_EQ(newcomers.back() != nullptr, option);
      if (!option) break;
      EXPECT_EQ(expected->closes, 1);
    }
    EXPECT_FALSE(admit(table, "a", now));
    EXPECT_EQ(opening->closes + body->closes + device->closes + answering->closes, 0);
    EXPECT_EQ(first_head->closes + silent->closes + idle->closes + later_head->closes, option ? 4 : 0);
    // Read, the head that came with the connect waits like any other.
    opening->place.progress()->end_opening();
    EXPECT_EQ(admit(table, "a", now) != nullptr, option);
  }
}

// A burst of connections the accept loop has just taken, not read from yet, does not count as
// its address's fair part: behind a tunnel it may be one device's new connections while another
// device's comes, and that one still takes a place from the largest holder. Once read, they count.
TEST(ConnectionTable, AnUnreadBurstIsNoFairPart) {
  ConnectionTable table(7, 7, 100, 1s, true, true);
  std::vector<std::unique_ptr<Held>> reader;
  for (int i = 0; i < 5; ++i) {
    reader.push_back(admit(table, "127.0.0.2", t0));
    reader.back()->place.progress()->set(Phase::answering);
    ASSERT_TRUE(reader.back()->place.progress()->begin_sending(t0));  // nothing taken since: behind the rate
  }
  auto answering = admit(table, "127.0.0.1", t0);
  answering->place.progress()->set(Phase::answering);
  auto burst = admit(table, "127.0.0.1", t0);
  auto at = t0 + 200ms;
  std::vector<std::unique_ptr<Held>> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(admit(table, "127.0.0.1", at));
    ASSERT_TRUE(more.back()) << i;  // the address holds 2 and then 3 of a fair part of 3, one and two unread
  }
  int readers_closed = 0;
  for (auto& r : reader) readers_closed += r->closes;
  EXPECT_EQ(readers_closed, 2);
  // Read, the address's four are beyond its fair part (7 / 2 holders): it takes no more.
  for (auto* h : {burst.get(), more[0].get(), more[1].get()}) h->place.progress()->set(Phase::answering);
  EXPECT_FALSE(admit(table, "127.0.0.1", at));
}

TEST(ConnectionTable, TheRateDeadlineGrowsWithEachByte) {
  RequestProgress p(t0);
  p.begin_receiving(t0, 0);
  EXPECT_EQ(p.rate_deadline(5s, 100), t0 + 5s);
  p.received(50, t0 + 1s);
  EXPECT_EQ(p.rate_deadline(5s, 100), t0 + 5500ms);
  // A new request starts its own count.
  p.begin_waiting(t0 + 2s);
  p.received(10, t0 + 4s);
  EXPECT_EQ(p.rate_deadline(5s, 100), t0 + 9100ms);
}

}  // namespace
}  // namespace pellakin::http
