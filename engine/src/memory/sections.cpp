#include "engine/src/memory/sections.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::memory {
namespace {

constexpr std::size_t max_section_name_chars = 60;

// In SECTION_COLUMNS' order.
constexpr record::Field<Section> section_fields[] = {
    {"id", &Section::id, 0},
    {"name", &Section::name, 1},
    {"position", &Section::position, 2},
    {"collapsed", &Section::collapsed, 3},
    {"parentId", &Section::parent_id, 4},
};

}  // namespace

sqlite::Result<Section> section_from_row(const sqlite::Statement& st) {
  Section s;
  if (auto read = record::read_row<Section>(st, s, section_fields); !read) return std::unexpected(read.error());
  return s;
}

sqlite::Result<std::vector<Section>> load_sections(sqlite::Database& db) {
  auto st = db.prepare(fmt::format("SELECT {} FROM sections ORDER BY position, id", SECTION_COLUMNS));
  if (!st) return std::unexpected(st.error());
  std::vector<Section> out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    auto section = section_from_row(*st);
    if (!section) return std::unexpected(section.error());
    out.push_back(std::move(*section));
  }
}

Json section_json(const Section& section) { return record::to_json<Section>(section, section_fields); }

Result<std::string> section_reply(Result<Section> section) {
  if (!section) return std::unexpected(std::move(section.error()));
  return json::write(section_json(*section));
}

Result<std::string> sections_reply(Result<std::vector<Section>> sections) {
  if (!sections) return std::unexpected(std::move(sections.error()));
  Json list = Json::array();
  for (const auto& s : *sections) list.push_back(section_json(s));
  return json::write(list);
}

Result<std::string> agents_reply(Result<std::vector<agent::Agent>> agents) {
  if (!agents) return std::unexpected(std::move(agents.error()));
  return agent::write_agent_list_json(*agents);
}

Result<std::string> check_section_name(std::string_view name) {
  auto trimmed = text::trim(name);
  if (trimmed.empty()) return fail("Section name is required");
  if (text::char_count(trimmed) > max_section_name_chars) return fail("Section name is too long");
  return rt::redact_secrets(trimmed);
}

}  // namespace pellakin::memory
