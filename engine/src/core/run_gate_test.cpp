#include "engine/src/core/run_gate.hpp"

#include <gtest/gtest.h>

namespace pellakin::core {
namespace {

// The value a waiter got, without blocking: true when a slot was handed to it.
bool got_slot(GateWait& w) { return w.slot.ready() && w.slot.recv_blocking().value_or(false); }

TEST(RunGate, APersonsPromptGoesFirstThenTheLowerTaskId) {
  auto gate = std::make_shared<RunGate>(1);
  GateWait holder, routine, prompt, later;
  gate->acquire(holder, 1, false);
  ASSERT_EQ(holder.state, GateWait::State::granted);
  RunSlot held = gate->claim_grant(holder);
  gate->acquire(later, 30, false);
  gate->acquire(routine, 5, false);
  gate->acquire(prompt, 9, true);
  ASSERT_EQ(prompt.state, GateWait::State::waiting);
  EXPECT_EQ(gate->waiters_ahead(prompt.seq), 0u);
  EXPECT_EQ(gate->waiters_ahead(routine.seq), 1u);
  EXPECT_EQ(gate->waiters_ahead(later.seq), 2u);

  held.release();  // handed over: in use stays 1
  EXPECT_TRUE(got_slot(prompt));
  EXPECT_EQ(gate->in_use(), 1u);
  RunSlot second = gate->claim_grant(prompt);
  // A refreshed candidate changes the order: the later waiter now asks for task 2.
  gate->acquire(later, 2, false);
  second.release();
  EXPECT_TRUE(got_slot(later));
  EXPECT_FALSE(routine.slot.ready());
  gate->claim_grant(later).release();
  EXPECT_TRUE(got_slot(routine));
  gate->claim_grant(routine).release();
  EXPECT_EQ(gate->in_use(), 0u);
  EXPECT_EQ(gate->waiter_count(), 0u);
}

TEST(RunGate, SlotsAreNeverLostWhenWaitersLeave) {
  auto gate = std::make_shared<RunGate>(1);
  GateWait holder, gone, leaving, stays;
  gate->acquire(holder, 1, false);
  RunSlot held = gate->claim_grant(holder);
  gate->acquire(gone, 2, false);
  gate->acquire(leaving, 3, false);
  gate->acquire(stays, 4, false);
  gone.slot = {};          // its loop went away: skipped at hand-over
  gate->drop_wait(leaving);  // withdrawn before a slot came
  EXPECT_EQ(gate->waiter_count(), 2u);
  held.release();
  EXPECT_TRUE(stays.slot.ready());  // its slot arrived (left in the receiver)
  EXPECT_EQ(gate->in_use(), 1u);

  // A slot that reached a waiter which then stops waiting goes on to the next one.
  GateWait next;
  gate->acquire(next, 5, false);
  GateWait self = std::move(stays);
  self.state = GateWait::State::waiting;
  // `stays` got its slot but leaves without claiming: drop_wait hands it on.
  GateWait fresh;
  gate->acquire(fresh, 6, false);
  gate->drop_wait(self);
  EXPECT_TRUE(got_slot(next));
  gate->claim_grant(next).release();
  EXPECT_TRUE(got_slot(fresh));
  gate->claim_grant(fresh).release();
  EXPECT_EQ(gate->in_use(), 0u);

  // A grant that is not used is given back.
  GateWait unused;
  gate->acquire(unused, 7, false);
  ASSERT_EQ(unused.state, GateWait::State::granted);
  gate->drop_wait(unused);
  EXPECT_EQ(gate->in_use(), 0u);
}

TEST(RunGate, NoCapGrantsEveryoneAndCountsInUse) {
  auto gate = std::make_shared<RunGate>(0);
  std::vector<RunSlot> slots;
  for (int i = 0; i < 5; ++i) slots.push_back(gate->take());
  EXPECT_EQ(gate->in_use(), 5u);
  GateWait w;
  gate->acquire(w, 1, false);
  EXPECT_EQ(w.state, GateWait::State::granted);
  gate->drop_wait(w);
  slots.clear();
  EXPECT_EQ(gate->in_use(), 0u);
}

}  // namespace
}  // namespace pellakin::core
