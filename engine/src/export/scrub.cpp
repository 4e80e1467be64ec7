#include "engine/src/export/scrub.hpp"

#include <sqlite3.h>

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::xfer {
namespace {

// An object keeps its keys with empty values; anything that is not a JSON object becomes "{}"
// (a broken row must not stop the scrub and leave the copy half done).
std::string blank_values(std::string_view column, std::string_view table) {
  return fmt::format(
      "{0} = CASE WHEN json_valid({0}) AND json_type({0}) = 'object' "
      "THEN (SELECT json_group_object(key, '') FROM json_each({1}.{0})) ELSE '{{}}' END",
      column, table);
}

const std::string& scrub_batch() {
  static const std::string sql = fmt::format(
      "DELETE FROM settings WHERE key IN ('automationToken', 'automationFeedToken', 'telegram_pairing', "
      "'telegram_offset', 'remote.pair');"
      "UPDATE settings SET value = 'false' WHERE key IN ('automationEnabled', 'telegram_enabled');"
      "UPDATE webhooks SET secret = NULL, route_token = lower(hex(randomblob(24)));"
      "DELETE FROM remote_devices;"
      "UPDATE mcp_servers SET {}, {};"
      "UPDATE custom_providers SET {};",
      blank_values("env_json", "mcp_servers"), blank_values("headers_json", "mcp_servers"),
      blank_values("env_json", "custom_providers"));
  return sql;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(text, pos);
    if (text::is_unicode_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Status scrub_coding(sqlite::Database& db) {
  auto st = db.prepare("SELECT id, coding_json FROM agents");
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::string, std::string>> rewrites;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto coding = agent::read_agent_coding(st->text(1));
    if (!coding) continue;
    agent::AgentCoding scrubbed = *coding;
    if (scrubbed.setup_script) scrubbed.setup_script = redact_command_line(*scrubbed.setup_script);
    for (auto& script : scrubbed.scripts) script.command = redact_command_line(script.command);
    if (scrubbed != *coding) rewrites.emplace_back(st->text(0), agent::write_agent_coding(scrubbed));
  }
  for (const auto& [id, text] : rewrites) {
    if (auto r = db.execute("UPDATE agents SET coding_json = ?2 WHERE id = ?1", id, text); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

}  // namespace

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "token", "secret", "password", "passwd", "passphrase", "pwd", "apikey", "auth", "authorization",
      "bearer", "credential", "credentials"};
  static constexpr std::array<std::string_view, 5> kBeforeKey = {"api", "access", "private", "secret", "auth"};
  std::string lower = text::ascii_lower(name);
  std::vector<std::string_view> words;
  std::string_view rest = lower;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && !is_alnum(rest[i])) ++i;
    rest.remove_prefix(i);
    std::size_t n = 0;
    while (n < rest.size() && is_alnum(rest[n])) ++n;
    if (n > 0) words.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (std::find(kWords.begin(), kWords.end(), words[i]) != kWords.end()) return true;
    if (words[i] == "key") {
      if (words.size() == 1) return true;
      if (i > 0 && std::find(kBeforeKey.begin(), kBeforeKey.end(), words[i - 1]) != kBeforeKey.end()) return true;
    }
  }
  return false;
}

std::string redact_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  std::string_view scheme = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return fmt::format("{}://{}{}", scheme, authority, path);
}

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool after_secret_option = false;
  for (const auto& a : args) {
    bool flag = after_secret_option;
    after_secret_option = false;
    std::string lower = text::ascii_lower(a);
    auto eq = a.find('=');
    std::string_view key = eq == std::string::npos ? std::string_view() : std::string_view(a).substr(0, eq);
    bool plain_key = eq != std::string::npos && key.find("://") == std::string_view::npos;
    if (flag && !a.starts_with('-')) {
      out.emplace_back();
    } else if (plain_key && is_secret_name(key)) {
      out.push_back(std::string(key) + "=");
    } else if (lower.find("bearer ") != std::string::npos || lower.find("authorization:") != std::string::npos ||
               lower.find("api-key:") != std::string::npos) {
      out.emplace_back();
    } else if (rt::redact_secrets(a) != a) {
      out.emplace_back();
    } else if (plain_key) {
      out.push_back(fmt::format("{}={}", key, redact_url(std::string_view(a).substr(eq + 1))));
    } else if (a.starts_with('-')) {
      out.push_back(a);
      after_secret_option = is_secret_name(a);
    } else {
      out.push_back(redact_url(a));
    }
  }
  return out;
}

std::string redact_command_line(std::string_view text) {
  auto words = split_words(text);
  auto redacted = redact_args(words);
  if (redacted == words) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < redacted.size(); ++i) {
    if (i) out += ' ';
    out += redacted[i].empty() ? std::string("''") : redacted[i];
  }
  return out;
}

Status redact_url_columns(sqlite::Database& db, std::string_view table, std::string_view column) {
  auto st = db.prepare(fmt::format("SELECT id, {}, args_json FROM {}", column, table));
  if (!st) return std::unexpected(st.error());
  struct Row {
    std::string id;
    std::optional<std::string> url;
    std::string args;
  };
  std::vector<Row> rows;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::vector<std::string> args;
    if (auto parsed = json::parse(st->text(2)); parsed && parsed->is_array()) {
      bool texts = true;
      for (const auto& v : *parsed) texts = texts && v.is_string();
      if (texts) {
        for (const auto& v : *parsed) args.push_back(v.get<std::string>());
      }
    }
    Json list = Json::array();
    for (auto& a : redact_args(args)) list.push_back(std::move(a));
    auto url = st->opt_text(1);
    if (url) url = redact_url(*url);
    rows.push_back({st->text(0), std::move(url), json::write(list)});
  }
  auto update = db.prepare(fmt::format("UPDATE {} SET {} = ?2, args_json = ?3 WHERE id = ?1", table, column));
  if (!update) return std::unexpected(update.error());
  for (const auto& row : rows) {
    update->reset();
    if (auto b = update->bind_all(row.id, row.url, row.args); !b) return std::unexpected(b.error());
    if (auto r = update->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

Status scrub_database_copy(const std::filesystem::path& file) {
  auto opened = sqlite::Database::open(file, sqlite::OpenMode::read_write);
  if (!opened) return std::unexpected(opened.error());
  sqlite::Database& db = *opened;
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (auto r = db.exec(scrub_batch()); !r) return std::unexpected(r.error());
  if (auto r = scrub_coding(db); !r) return r;
  if (auto r = redact_url_columns(db, "mcp_servers", "url"); !r) return r;
  if (auto r = redact_url_columns(db, "custom_providers", "base_url"); !r) return r;
  if (auto r = db.exec("VACUUM;"); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace pellakin::xfer
