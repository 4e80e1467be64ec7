#include "engine/src/serve/model_warm.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "base/sqlite/column.hpp"
#include "engine/src/provider_admin/catalogue.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::serve {
namespace {

Result<std::vector<std::string>> agent_providers(core::Core& core) {
  auto rows = core.with_db([](sqlite::Database& db) {
    return sqlite::query_column<std::string>(db, "SELECT DISTINCT provider FROM agents ORDER BY provider");
  });
  if (!rows) return std::unexpected(rows.error().message);
  return std::move(*rows);
}

// The answer is not needed: the catalogue keeps what it learnt in its cache row.
rt::Task<void> warm_one(core::CorePtr core, std::string provider) {
  try {
    auto loading = provider_admin::load_model_catalogue(*core, provider, false, std::chrono::seconds(5));
    (void)co_await std::move(loading);
  } catch (...) {
    // A warm that failed is only a cache that stays as it was.
  }
}

rt::Task<void> warm_catalogues(core::CorePtr core, rt::StopSignalPtr stop, rt::StopSignalPtr ended) {
  auto reading = rt::run_blocking([core] { return agent_providers(*core); });
  auto providers = co_await std::move(reading);
  if (providers) {
    for (auto& provider : *providers) {
      if (stop->is_set()) break;
      auto raced = rt::race(warm_one(core, std::move(provider)), stop->wait());
      if ((co_await std::move(raced)).index() == 1) break;
    }
  }
  ended->set();
}

}  // namespace

rt::StopSignalPtr start_model_warm(core::CorePtr core, rt::StopSignalPtr stop) {
  auto ended = rt::StopSignal::create();
  rt::spawn(warm_catalogues(std::move(core), std::move(stop), ended));
  return ended;
}

}  // namespace pellakin::serve
