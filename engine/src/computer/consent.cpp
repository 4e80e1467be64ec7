#include "engine/src/computer/consent.hpp"

#include "engine/src/db/settings.hpp"

namespace pellakin::computer {

bool computer_consent_given(core::Core& core) {
  auto value = core.with_db([](sqlite::Database& db) { return db::read_setting(db, "corvessa_computer_use"); });
  return value && *value && **value == "1";
}

std::vector<std::string> computer_missing_permissions(core::Core& core) {
  if (!computer_consent_given(core)) return {"consent"};
  return {};
}

}  // namespace pellakin::computer
