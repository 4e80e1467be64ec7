#include "engine/src/connector_sync/skill_sync.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/core/random.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/memory/skill_commands.hpp"
#include "engine/src/memory/skill_library.hpp"
#include "engine/src/memory/skill_workspace.hpp"

namespace pellakin::connector {
namespace {

namespace skillsyncfs = std::filesystem;

constexpr std::string_view synced_prefix = "cv-";

const std::string* skill_item_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool skill_item_flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// 1 to 40 of a-z, 0-9 and "-", not beginning with "-".
bool service_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 40 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Status write_skill_file(const skillsyncfs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return failf("cannot write {}", path.string());
  out << text;
  out.close();
  if (!out) return failf("cannot write {}", path.string());
  return {};
}

// Stages SKILL.md under DATA/cache/skills/.seed-UUID/NAME and installs it into the library; the
// staging folder goes afterwards whatever happened.
Status install_synced_skill(core::Core& core, const std::string& local_name, const Json& item) {
  const std::string* description = skill_item_text(item, "description");
  const std::string text =
      synced_skill_text(local_name, description ? *description : std::string_view(), *skill_item_text(item, "text"));
  const skillsyncfs::path seed = memory::skill_cache_root(core.data_dir) / (".seed-" + uuid_v4());
  const skillsyncfs::path folder = seed / local_name;
  Status result;
  std::error_code ec;
  skillsyncfs::create_directories(folder, ec);
  if (ec) {
    result = fail(ec.message());
  } else if (auto written = write_skill_file(folder / "SKILL.md", text); !written) {
    result = written;
  } else if (auto installed = memory::install_skill_folder(core.data_dir, folder); !installed) {
    result = fail(installed.error());
  }
  skillsyncfs::remove_all(seed, ec);
  return result;
}

// Removes the row and, unless another agent's row still names it, the library skill.
Status drop_synced_skill(core::Core& core, const std::string& remote_id, const std::string& name) {
  auto still_named = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::optional<int64_t>> {
    if (auto gone = db.execute("DELETE FROM connector_skills WHERE remote_id = ?1", remote_id); !gone)
      return std::unexpected(gone.error());
    return db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM connector_skills WHERE name = ?1)", name);
  });
  if (!still_named) return fail(db::sql_error_text(still_named.error()));
  if (!still_named->value_or(0)) (void)memory::delete_library_skill(core, name);
  return {};
}

Status apply_skill_item(core::Core& core, const std::string& local_agent, const Json& item) {
  const std::string* id = skill_item_text(item, "id");
  if (!id) return {};
  auto earlier = core.with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT name FROM connector_skills WHERE remote_id = ?1 AND agent_id = ?2", *id,
                                       local_agent);
  });
  if (!earlier) return fail(db::sql_error_text(earlier.error()));

  std::optional<std::string> local_name;
  if (!skill_item_flag(item, "deleted")) {
    const std::string* name = skill_item_text(item, "name");
    const std::string* body = skill_item_text(item, "text");
    // An invalid skill is taken like a deletion: an earlier version of it goes.
    if (name && service_skill_name(*name) && body && !text::trim(*body).empty())
      local_name = std::string(synced_prefix) + *name;
  }
  if (*earlier && local_name != **earlier)
    if (auto dropped = drop_synced_skill(core, *id, **earlier); !dropped) return dropped;
  if (!local_name) return {};

  if (auto installed = install_synced_skill(core, *local_name, item); !installed) return installed;
  int64_t version = 0;
  if (auto v = item.find("version"); v != item.end()) version = json::as_int64(*v).value_or(0);
  auto recorded = core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "INSERT INTO connector_skills (remote_id, agent_id, name, version) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(remote_id) DO UPDATE SET agent_id = excluded.agent_id, name = excluded.name, "
        "version = excluded.version",
        *id, local_agent, *local_name, version);
  });
  if (!recorded) return fail(db::sql_error_text(recorded.error()));
  return {};
}

// The agent's own chosen skills in their order, then every synced one by name.
Status choose_synced_skills(core::Core& core, const std::string& local_agent) {
  auto agent = core::get_agent(core, local_agent);
  if (!agent) return fail("agent not found");
  std::vector<std::string> names;
  for (const auto& name : agent->skills)
    if (!name.starts_with(synced_prefix)) names.push_back(name);
  auto synced = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::vector<std::string>> {
    auto st = db.query("SELECT name FROM connector_skills WHERE agent_id = ?1 ORDER BY name", local_agent);
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) return out;
      out.push_back(st->text(0));
    }
  });
  if (!synced) return fail(db::sql_error_text(synced.error()));
  names.insert(names.end(), synced->begin(), synced->end());
  auto seeded = memory::skills_seed_workspace(core, local_agent, names);
  if (!seeded) return fail(seeded.error());
  return {};
}

Status apply_agent_skills(core::Core& core, const std::string& local_agent, const Json& element) {
  if (auto items = element.find("items"); items != element.end() && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      if (auto applied = apply_skill_item(core, local_agent, item); !applied) return applied;
    }
  }
  return choose_synced_skills(core, local_agent);
}

}  // namespace

std::string synced_skill_text(std::string_view local_name, std::string_view description, std::string_view body) {
  return "---\nname: " + std::string(local_name) + "\ndescription: " + json::write(Json(text::one_line(description))) +
         "\n---\n\n" + std::string(text::trim(body)) + "\n";
}

Result<bool> sync_skills(core::Core& core, const Json& answer) {
  bool more = false;
  if (!answer.is_object()) return more;
  auto list = answer.find("agents");
  if (list == answer.end() || !list->is_array()) return more;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const std::string* remote_id = skill_item_text(element, "id");
    if (!remote_id) continue;
    auto local = core.with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT local_id FROM connector_agents WHERE remote_id = ?1 AND revision > 0",
                                         *remote_id);
    });
    if (!local) return fail(db::sql_error_text(local.error()));
    if (!*local) continue;
    if (!apply_agent_skills(core, **local, element)) {
      // The cursor stays and the exchange counts as incomplete: the same skills come again.
      more = true;
      continue;
    }
    if (auto cursor = element.find("cursor"); cursor != element.end()) {
      if (auto value = json::as_int64(*cursor); value && *value >= 0) {
        auto moved = core.with_db([&](sqlite::Database& db) {
          return db.execute("UPDATE connector_agents SET skill_cursor = ?2 WHERE remote_id = ?1", *remote_id, *value);
        });
        if (!moved) return fail(db::sql_error_text(moved.error()));
      }
    }
    if (skill_item_flag(element, "more")) more = true;
  }
  return more;
}

}  // namespace pellakin::connector
