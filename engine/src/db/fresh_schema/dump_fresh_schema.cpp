// Build step: runs the whole chain of schema scripts on an empty in-memory database and writes
// the schema (and any rows) it leaves as one script, so that a new database file is made in one
// pass instead of replaying every ALTER TABLE, each of which parses the whole schema again.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/db/migrations.hpp"

using namespace pellakin;

namespace {

std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

int failed(const std::string& what, const sqlite::Error& e) {
  std::fprintf(stderr, "dump_fresh_schema: %s: %s\n", what.c_str(), e.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dump_fresh_schema OUT.cpp\n");
    return 2;
  }
  auto db = sqlite::Database::open_memory();
  if (!db) return failed("open", db.error());
  if (auto r = db->exec("PRAGMA foreign_keys = 1"); !r) return failed("foreign keys", r.error());
  if (auto r = db::run_migrations(*db, 0); !r) return failed("migrations", r.error());

  std::string script;
  std::vector<std::string> tables;
  {
    auto st = db->prepare("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    if (!st) return failed("schema", st.error());
    while (true) {
      auto row = st->step();
      if (!row) return failed("schema", row.error());
      if (!*row) break;
      std::string name = st->text(1);
      if (st->text(0) == "table") tables.push_back(name);
      // SQLite makes its own tables (sqlite_sequence) as the scripts need them.
      if (name.starts_with("sqlite_")) continue;
      script += st->text(2) + ";\n";
    }
  }
  // Rows the scripts leave behind (the counters of sqlite_sequence, seeded values) go in after
  // every table exists.
  for (const auto& table : tables) {
    auto columns = db->prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    if (!columns || !columns->bind(1, table)) return failed("columns of " + table, db->last_error());
    std::string values;
    while (columns->step().value_or(false)) {
      values += values.empty() ? "" : " || ',' || ";
      values += "quote(" + quoted_name(columns->text(0)) + ")";
    }
    auto rows = db->prepare("SELECT " + values + " FROM " + quoted_name(table) + "");
    if (!rows) return failed("rows of " + table, rows.error());
    while (rows->step().value_or(false)) {
      script += "INSERT INTO " + quoted_name(table) + " VALUES (" + rows->text(0) + ");\n";
    }
  }
  if (script.find(")schema\"") != std::string::npos) {
    std::fprintf(stderr, "dump_fresh_schema: the schema holds the literal's end marker\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << "// Made by dump_fresh_schema from the schema scripts; not edited by hand.\n"
         "#include \"engine/src/db/fresh_schema.hpp\"\n\n"
         "namespace pellakin::db {\n\n"
         "const std::string_view FRESH_SCHEMA = R\"schema(\n"
      << script << ")schema\";\n\n}  // namespace pellakin::db\n";
  out.close();
  return out ? 0 : 1;
}
