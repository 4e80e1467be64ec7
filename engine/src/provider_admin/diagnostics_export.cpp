#include "engine/src/provider_admin/diagnostics_export.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "base/rt/runtime.hpp"
#include "base/sqlite/row_values.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/provider_admin/tool_status.hpp"
#include "engine/src/rt/redact.hpp"
#include "versions.hpp"

namespace pellakin::provider_admin {

namespace {

constexpr std::size_t diag_log_window = 8192;
constexpr std::size_t diag_log_lines = 40;

// What the support document says the engine runs on: the platform it was built for.
#if defined(__APPLE__)
constexpr std::string_view diag_os = "macos";
#else
constexpr std::string_view diag_os = "linux";
#endif
#if defined(__aarch64__)
constexpr std::string_view diag_arch = "aarch64";
#else
constexpr std::string_view diag_arch = "x86_64";
#endif

bool diag_is_wrapper(char c) {
  return std::string_view("'\"()[]{}<>,;").find(c) != std::string_view::npos;
}

std::string diag_process_line(std::string_view line) {
  const std::string redacted = rt::redact_secrets(line);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto space = redacted.find(' ', start);
    const auto word = std::string_view(redacted).substr(start, space == std::string::npos ? std::string::npos : space - start);
    out += shorten_path_word(word);
    if (space == std::string::npos) break;
    out.push_back(' ');
    start = space + 1;
  }
  return out;
}

}  // namespace

std::string shorten_path_word(std::string_view word) {
  std::size_t begin = 0, end = word.size();
  while (begin < end && diag_is_wrapper(word[begin])) ++begin;
  while (end > begin && diag_is_wrapper(word[end - 1])) --end;
  const std::string_view core = word.substr(begin, end - begin);
  if (core.empty()) return std::string(word);
  const bool is_path = core.starts_with('/') || core.starts_with("~/") || core.find(":\\") != std::string_view::npos;
  if (!is_path) return std::string(word);
  const auto cut = core.find_last_of("/\\");
  const std::string_view last = core.substr(cut + 1);
  std::string out(word.substr(0, begin));
  out += "\xE2\x80\xA6/";
  out += last;
  out += word.substr(end);
  return out;
}

std::vector<std::string> read_error_log_tail(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "error.log", std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  const bool cut = bytes.size() > diag_log_window;
  if (cut) bytes.erase(0, bytes.size() - diag_log_window);
  const std::string text = text::lossy_utf8(bytes);

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The window may begin inside a line.
  if (cut && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > diag_log_lines) lines.erase(lines.begin(), lines.end() - diag_log_lines);
  for (auto& line : lines) line = diag_process_line(line);
  return lines;
}

Result<std::string> export_diagnostics_body(core::Core& core) {
  auto tools = probe_agent_tools(core);
  if (!tools) return std::unexpected(tools.error());
  Json tool_rows = Json::array();
  for (const auto& t : *tools) {
    Json row = Json::object();
    row["found"] = t.found;
    row["name"] = t.name;
    // A version text naming a path could reveal the user's folders.
    const bool pathlike = t.version && t.version->find_first_of("/\\") != std::string::npos;
    row["version"] = t.version && !pathlike ? Json(*t.version) : Json(nullptr);
    tool_rows.push_back(std::move(row));
  }

  static constexpr std::string_view counted[] = {"agents",   "messages", "tasks",   "routines",    "sections",
                                                 "memories", "settings", "threads", "attachments", "custom_providers"};
  auto read = core.with_db([&](sqlite::Database& db) -> Result<std::pair<Json, Json>> {
    std::map<std::string, int64_t> counts;  // written in key order
    for (auto name : counted) {
      auto st = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", name));
      if (!st) return fail(st.error().message);
      auto row = st->step();
      if (!row) return fail(row.error().message);
      if (!*row) return fail("Query returned no rows");
      auto n = sqlite::row::integer(*st, 0);
      if (!n) return fail(n.error().message);
      counts[std::string(name)] = *n;
    }
    Json tables = Json::object();
    for (const auto& [name, n] : counts) tables[name] = n;
    auto st = db.query("SELECT DISTINCT provider FROM agents ORDER BY provider");
    if (!st) return fail(st.error().message);
    Json providers = Json::array();
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error().message);
      if (!*row) break;
      auto text = sqlite::row::text(*st, 0);
      if (!text) return fail(text.error().message);
      providers.push_back(std::move(*text));
    }
    return std::pair{std::move(tables), std::move(providers)};
  });
  if (!read) return std::unexpected(read.error());

  std::error_code ec;
  const auto size = std::filesystem::file_size(core.data_dir / "pellakin.sqlite3", ec);

  Json doc = Json::object();
  doc["appVersion"] = engine_version;
  doc["arch"] = std::string(diag_arch);
  doc["dbFileBytes"] = ec ? uint64_t{0} : static_cast<uint64_t>(size);
  doc["errorLogTail"] = read_error_log_tail(core.data_dir);
  doc["lastExitUnclean"] = false;
  doc["os"] = std::string(diag_os);
  doc["providers"] = std::move(read->second);
  doc["tables"] = std::move(read->first);
  doc["tools"] = std::move(tool_rows);
  return json::write_pretty(doc);  // members added in byte order, nested ones too
}

rt::Task<dispatch::CommandReply> export_diagnostics_command(dispatch::CommandContext ctx, dispatch::Args) {
  core::CorePtr core = ctx.core;
  auto body = [core] { return export_diagnostics_body(*core); };
  auto job = rt::run_blocking(std::move(body));
  auto text = co_await std::move(job);
  co_return dispatch::take_text_reply(text);
}

}  // namespace pellakin::provider_admin
