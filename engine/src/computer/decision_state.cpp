#include "engine/src/computer/decision_state.hpp"

#include <map>

#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::computer {
namespace {

// One decision assist per engine data folder, like the engine's other service states.
std::mutex assists_mutex;
std::map<std::filesystem::path, std::shared_ptr<DecisionAssist>> assists;

std::optional<std::string> stored_key(core::Core& core) {
  auto store = core.vault.with([](auto& s) { return s; });
  if (!store || !store->status().available) return std::nullopt;
  auto value = store->get(std::string(decision_key_item));
  if (!value || !*value) return std::nullopt;
  auto key = check_decision_key(**value);
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace

std::shared_ptr<DecisionAssist> decision_assist(core::Core& core) {
  std::lock_guard lock(assists_mutex);
  auto& slot = assists[core.data_dir];
  if (!slot) {
    slot = std::make_shared<DecisionAssist>();
    slot->client = std::make_shared<CurlDecisionClient>(core.computer.decision_endpoint, core.child_path.snapshot());
  }
  return slot;
}

// test seam
void set_decision_client(core::Core& core, std::shared_ptr<DecisionClient> client) {
  auto assist = decision_assist(core);
  std::lock_guard lock(assist->client_mutex);
  assist->client = std::move(client);
}

std::shared_ptr<DecisionClient> decision_client(core::Core& core) {
  auto assist = decision_assist(core);
  std::lock_guard lock(assist->client_mutex);
  return assist->client;
}

Result<std::string> check_decision_key(std::string_view text) {
  std::string_view key = text::trim(text);
  if (key.empty()) return fail("The key is empty");
  bool printable = key.size() <= 512;
  for (char c : key) printable = printable && c >= 0x21 && c <= 0x7E;
  if (!printable) return fail("The key must be one line of printable ASCII without spaces");
  return std::string(key);
}

Result<std::string> check_decision_model(std::string_view text) {
  std::string_view model = text::trim(text);
  bool ok = !model.empty() && model.size() <= 100;
  for (char c : model) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-' || c == ':' || c == '/');
  }
  if (!ok) return fail("The model name must be 1 to 100 letters, digits or . _ - : /");
  return std::string(model);
}

std::optional<std::string> read_decision_key(core::Core& core) {
  auto assist = decision_assist(core);
  auto now = assist->now();
  struct Cached {
    std::optional<std::string> key;
    bool settled = false;
    uint64_t generation = 0;
  };
  Cached cached = assist->with_state([&](DecisionState& s) {
    Cached c;
    c.generation = s.key_generation;
    if (auto* present = std::get_if<KeyPresent>(&s.key_cache)) {
      c.key = present->key;
      c.settled = true;
    } else if (auto* absent = std::get_if<KeyAbsent>(&s.key_cache)) {
      c.settled = std::chrono::duration_cast<std::chrono::seconds>(now - absent->since).count() < 10;
    }
    return c;
  });
  if (cached.settled) return cached.key;
  auto key = stored_key(core);
  if (key) rt::register_secrets(*key);
  auto after = assist->now();
  assist->with_state([&](DecisionState& s) {
    if (s.key_generation != cached.generation) return;
    if (key) s.key_cache = KeyPresent{*key};
    else s.key_cache = KeyAbsent{after};
  });
  return key;
}

std::string read_decision_model(core::Core& core) {
  auto stored = core.with_db([](sqlite::Database& db) { return db::read_setting(db, "decisions.model"); });
  if (stored && *stored) {
    if (auto model = check_decision_model(**stored)) return *model;
  }
  return std::string(kDefaultDecisionModel);
}

DecisionStatus decision_status(core::Core& core) {
  DecisionStatus status;
  status.configured = read_decision_key(core).has_value();
  status.model = read_decision_model(core);
  auto shots = core.with_db([](sqlite::Database& db) { return db::read_setting(db, "decisions.sendScreenshots"); });
  status.send_screenshots = shots && *shots && **shots == "true";
  decision_assist(core)->with_state([&](const DecisionState& s) {
    status.last_latency_ms = s.last_latency_ms;
    status.calls = s.calls;
    status.failures = s.failures;
    status.cost_usd = s.cost_usd;
  });
  return status;
}

Json decision_status_json(const DecisionStatus& s) {
  static constexpr record::Field<DecisionStatus> fields[] = {
      {"configured", &DecisionStatus::configured}, {"model", &DecisionStatus::model},
      {"sendScreenshots", &DecisionStatus::send_screenshots},
      {"lastLatencyMs",
       [](const DecisionStatus& d) { return d.last_latency_ms ? Json(*d.last_latency_ms) : Json(nullptr); }},
      {"calls", &DecisionStatus::calls}, {"failures", &DecisionStatus::failures},
      {"costUsd", &DecisionStatus::cost_usd},
  };
  return record::to_json<DecisionStatus>(s, fields);
}

}  // namespace pellakin::computer
