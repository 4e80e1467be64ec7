#include "engine/testing/cron_oracle.hpp"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"

namespace pellakin::testing {
namespace {

std::filesystem::path oracle_dir() { return std::filesystem::path(PELLAKIN_FAKES_DIR).parent_path() / "cron_oracle"; }

std::optional<std::string> node_path() {
  auto node = process::find_executable("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!node) return std::nullopt;
  return std::string(*node);
}

}  // namespace

bool cron_oracle_available() {
  return node_path() && std::filesystem::exists(oracle_dir() / "node_modules" / "cron-parser");
}

std::vector<std::optional<int64_t>> cron_oracle_next(const std::vector<CronQuery>& queries) {
  Json list = Json::array();
  for (const auto& q : queries) list.push_back(Json{{"expr", q.expr}, {"tz", q.tz}, {"after", q.after_ms}});
  auto node = node_path();
  if (!node) throw std::runtime_error("node is not on PATH");
  process::Command cmd(*node);
  cmd.arg((oracle_dir() / "next.mjs").string()).arg(json::write(list)).cwd(oracle_dir().string());
  auto out = process::run(std::move(cmd));
  if (!out || !out->status.success()) throw std::runtime_error("the cron oracle failed: " + (out ? out->err : out.error()));
  auto answers = json::parse(out->out);
  if (!answers || !answers->is_array() || answers->size() != queries.size())
    throw std::runtime_error("the cron oracle answered " + out->out);
  std::vector<std::optional<int64_t>> result;
  for (const auto& a : *answers) result.push_back(a.is_null() ? std::nullopt : std::optional<int64_t>(a.get<int64_t>()));
  return result;
}

}  // namespace pellakin::testing
