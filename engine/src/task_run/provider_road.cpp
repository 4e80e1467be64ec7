#include "engine/src/task_run/provider_road.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/acp/acp_turn.hpp"
#include "engine/src/task_run/run_engine_setup.hpp"
#include "engine/src/turn/provider_turn.hpp"

namespace pellakin::task_run {

run::RunEngine provider_run_engine() {
  turn::set_acp_turn_runner(&acp::acp_turn);
  TurnServices turn;
  turn.run_turn = [](const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                     const turn::TurnInput& input, turn::CancelSignal& stop) {
    return turn::run_provider_turn(core, agent, task, input, stop);
  };
  turn.note_session_expired = [](core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id) {
    turn::note_session_expired(core, agent_id, thread_id);
  };
  return make_run_engine(std::move(turn));
}

}  // namespace pellakin::task_run
