#include "engine/testing/fake_log.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace pellakin::testing {

std::vector<Json> fake_log_values(const std::filesystem::path& log, const std::string& key) {
  std::vector<Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto rec = json::parse(line);
    if (rec && rec->is_object() && rec->contains(key)) out.push_back((*rec)[key]);
  }
  return out;
}

}  // namespace pellakin::testing
