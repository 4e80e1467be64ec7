// Build step: runs the whole chain of schema scripts on an empty in-memory database and writes
// the schema (and any rows) it leaves as one script, so that a new database file is made in one
// pass instead of replaying every ALTER TABLE, each of which parses the whole schema again.
// It also writes the database that script makes, as an image, so a new file is a page copy:
// running a hundred CREATE statements costs a fresh start far more than the copy.
#include <sqlite3.h>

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

// A C++ literal of the bytes: printable ones as they are, the rest as three-digit octal escapes
// (so no following digit can extend one).
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      for (int shift : {6, 3, 0}) out += static_cast<char>('0' + ((c >> shift) & 7));
    }
  }
  return out + "\"";
}

// The image as its runs of non-zero bytes (short gaps of zeros kept inside a run): a fresh
// database is mostly empty pages.
std::string image_parts(std::string_view image) {
  constexpr std::size_t gap = 32;
  std::string out;
  std::size_t i = 0;
  while (i < image.size()) {
    while (i < image.size() && image[i] == 0) ++i;
    if (i == image.size()) break;
    std::size_t end = i, zeros = 0;
    for (std::size_t j = i; j < image.size() && zeros < gap; ++j) {
      zeros = image[j] == 0 ? zeros + 1 : 0;
      if (zeros == 0) end = j + 1;
    }
    out += "    {" + std::to_string(i) + ", std::string_view(" + literal(image.substr(i, end - i)) + ", " +
           std::to_string(end - i) + ")},\n";
    i = end;
  }
  return out;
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
  auto made = sqlite::Database::open_memory();
  if (!made) return failed("image", made.error());
  if (auto r = made->exec(script); !r) return failed("image schema", r.error());
  if (auto r = made->exec("PRAGMA user_version = " + std::to_string(db::SCHEMA_VERSION)); !r) {
    return failed("image version", r.error());
  }
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(made->raw(), "main", &size, 0);
  if (!bytes) return failed("image", made->last_error());
  std::string image(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  sqlite3_free(bytes);

  std::ofstream out(argv[1], std::ios::trunc);
  out << "// Made by dump_fresh_schema from the schema scripts; not edited by hand.\n"
         "#include \"engine/src/db/fresh_schema.hpp\"\n\n"
         "namespace pellakin::db {\n\n"
         "const std::string_view FRESH_SCHEMA = R\"schema(\n"
      << script << ")schema\";\n\n"
      << "const std::size_t FRESH_IMAGE_SIZE = " << image.size() << ";\n\n"
      << "namespace {\nconst ImagePart parts[] = {\n"
      << image_parts(image) << "};\n}  // namespace\n\n"
      << "const std::span<const ImagePart> FRESH_IMAGE = parts;\n\n}  // namespace pellakin::db\n";
  out.close();
  return out ? 0 : 1;
}
