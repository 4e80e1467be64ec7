#include "engine/src/chat/search_command.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/record/record_fields.hpp"
#include "base/rt/runtime.hpp"
#include "base/sqlite/row_values.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/task_changes.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::chat {

namespace {

constexpr std::size_t snippet_chars = 160;
constexpr std::size_t snippet_lead = 40;

struct SearchSource {
  std::string_view scope;
  std::vector<std::string_view> sources;
  int64_t default_limit;
};

const std::vector<SearchSource>& search_scopes() {
  static const std::vector<SearchSource> scopes = {
      {"all", {"agents", "messages", "routines", "files"}, 20},
      {"agents", {"agents"}, 50},
      {"messages", {"messages"}, 50},
      {"routines", {"routines"}, 50},
      {"files", {"files"}, 50},
  };
  return scopes;
}

struct SearchRun {
  sqlite::Database& db;
  std::string needle;
  std::size_t limit;
  std::unordered_map<std::string, std::string> names;
  std::vector<SearchHit> out;

  std::string name_of(const std::string& agent_id) const {
    auto it = names.find(agent_id);
    return it == names.end() ? std::string() : it->second;
  }
};

using SearchStatus = sqlite::Result<void>;

template <class Row>
SearchStatus search_each_row(sqlite::Statement& st, Row&& row) {
  for (;;) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};
    auto go_on = row();
    if (!go_on) return std::unexpected(go_on.error());
    if (!*go_on) return {};
  }
}

SearchStatus search_agent_names(SearchRun& run) {
  auto st = run.db.prepare("SELECT id, name FROM agents");
  if (!st) return std::unexpected(st.error());
  return search_each_row(*st, [&]() -> sqlite::Result<bool> {
    auto id = sqlite::row::text(*st, 0);
    if (!id) return std::unexpected(id.error());
    auto name = sqlite::row::text(*st, 1);
    if (!name) return std::unexpected(name.error());
    run.names[std::move(*id)] = std::move(*name);
    return true;
  });
}

SearchStatus search_agents(SearchRun& run, std::vector<SearchHit>& hits) {
  auto st = run.db.prepare("SELECT id, name, title, description FROM agents ORDER BY position, created_at, rowid");
  if (!st) return std::unexpected(st.error());
  return search_each_row(*st, [&]() -> sqlite::Result<bool> {
    std::string id, name;
    std::optional<std::string> title, description;
    sqlite::row::Reader r{*st};
    r(id, sqlite::row::text, 0);
    r(name, sqlite::row::text, 1);
    r(title, sqlite::row::opt_text, 2);
    r(description, sqlite::row::opt_text, 3);
    if (r.error) return std::unexpected(*r.error);
    const std::optional<std::string>* fields[] = {&title, &description, nullptr};
    std::optional<std::string> name_field = name;
    fields[2] = &name_field;
    for (const auto* field : fields) {
      if (!*field || !text_matches(**field, run.needle)) continue;
      SearchHit hit;
      hit.kind = "agent";
      hit.agent_id = id;
      hit.id = id;
      hit.title = name;
      hit.snippet = make_snippet(**field, run.needle);
      hits.push_back(std::move(hit));
      break;
    }
    return hits.size() < run.limit;
  });
}

SearchStatus search_messages(SearchRun& run, std::vector<SearchHit>& hits) {
  auto st = run.db.prepare(
      "SELECT id, agent_id, content, thread_id FROM messages WHERE role != 'tool'\n"
      "AND (thread_id IS NULL OR thread_id NOT IN (SELECT id FROM threads WHERE channel_id IS NOT NULL OR hidden = 1))\n"
      "ORDER BY id DESC");
  if (!st) return std::unexpected(st.error());
  return search_each_row(*st, [&]() -> sqlite::Result<bool> {
    int64_t id = 0;
    std::string agent_id, content;
    std::optional<int64_t> thread_id;
    sqlite::row::Reader r{*st};
    r(id, sqlite::row::integer, 0);
    r(agent_id, sqlite::row::text, 1);
    r(content, sqlite::row::text, 2);
    r(thread_id, sqlite::row::opt_integer, 3);
    if (r.error) return std::unexpected(*r.error);
    if (!text_matches(content, run.needle)) return true;
    SearchHit hit;
    hit.kind = "message";
    hit.id = std::to_string(id);
    hit.message_id = id;
    hit.title = run.name_of(agent_id);
    hit.agent_id = std::move(agent_id);
    hit.snippet = make_snippet(content, run.needle);
    hit.has_thread = true;
    hit.thread_id = thread_id;
    hits.push_back(std::move(hit));
    return hits.size() < run.limit;
  });
}

SearchStatus search_routines(SearchRun& run, std::vector<SearchHit>& hits) {
  auto st = run.db.prepare("SELECT id, agent_id, prompt FROM routines ORDER BY id");
  if (!st) return std::unexpected(st.error());
  return search_each_row(*st, [&]() -> sqlite::Result<bool> {
    int64_t id = 0;
    std::string agent_id, prompt;
    sqlite::row::Reader r{*st};
    r(id, sqlite::row::integer, 0);
    r(agent_id, sqlite::row::text, 1);
    r(prompt, sqlite::row::text, 2);
    if (r.error) return std::unexpected(*r.error);
    if (!text_matches(prompt, run.needle)) return true;
    SearchHit hit;
    hit.kind = "routine";
    hit.id = std::to_string(id);
    hit.title = run.name_of(agent_id);
    hit.agent_id = std::move(agent_id);
    hit.snippet = make_snippet(prompt, run.needle);
    hits.push_back(std::move(hit));
    return hits.size() < run.limit;
  });
}

SearchStatus search_files(SearchRun& run, std::vector<SearchHit>& hits) {
  auto st = run.db.prepare("SELECT agent_id, changes_json FROM tasks WHERE changes_json IS NOT NULL ORDER BY id DESC");
  if (!st) return std::unexpected(st.error());
  std::set<std::string> seen;
  return search_each_row(*st, [&]() -> sqlite::Result<bool> {
    std::string agent_id, changes_text;
    sqlite::row::Reader r{*st};
    r(agent_id, sqlite::row::text, 0);
    r(changes_text, sqlite::row::text, 1);
    if (r.error) return std::unexpected(*r.error);
    auto changes = run::read_task_changes(changes_text);
    if (!changes) return true;  // a record that does not read is skipped
    for (const auto& file : changes->files) {
      if (hits.size() >= run.limit) return false;
      std::string key = agent_id + ":" + file.path;
      if (!text_matches(file.path, run.needle) || !seen.insert(key).second) continue;
      SearchHit hit;
      hit.kind = "file";
      hit.agent_id = agent_id;
      hit.id = std::move(key);
      hit.title = file.path;
      hit.path = file.path;
      hit.snippet = make_snippet(file.path, run.needle);
      hits.push_back(std::move(hit));
    }
    return hits.size() < run.limit;
  });
}

// The collapsed text's characters with each one's byte offset (one past the end at the back).
struct SnippetChars {
  std::string text;
  std::vector<std::size_t> offsets;
};

SnippetChars collapse_space(std::string_view text) {
  SnippetChars out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(text, pos);
    if (text::is_unicode_space(cp)) {
      pending_space = !out.text.empty();
      continue;
    }
    if (pending_space) {
      out.offsets.push_back(out.text.size());
      out.text.push_back(' ');
      pending_space = false;
    }
    out.offsets.push_back(out.text.size());
    out.text.append(text.substr(start, pos - start));
  }
  out.offsets.push_back(out.text.size());
  return out;
}

// Whether the characters from `at` on, each lower-cased, begin with the needle.
bool lowered_starts_with(const SnippetChars& chars, std::size_t at, std::string_view needle) {
  std::size_t matched = 0;
  for (std::size_t i = at; i + 1 < chars.offsets.size() && matched < needle.size(); ++i) {
    const std::string lower = text::to_lower(
        std::string_view(chars.text).substr(chars.offsets[i], chars.offsets[i + 1] - chars.offsets[i]));
    const std::size_t n = std::min(lower.size(), needle.size() - matched);
    if (needle.compare(matched, n, lower, 0, n) != 0) return false;
    matched += n;
  }
  return matched == needle.size();
}

}  // namespace

bool text_matches(std::string_view text, std::string_view needle) {
  return text::to_lower(text).find(needle) != std::string::npos;
}

std::string make_snippet(std::string_view text, std::string_view needle) {
  const SnippetChars chars = collapse_space(text);
  const std::size_t length = chars.offsets.size() - 1;
  if (length <= snippet_chars) return chars.text;
  std::size_t at = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (lowered_starts_with(chars, i, needle)) {
      at = i;
      break;
    }
  }
  const std::size_t start = std::min(at < snippet_lead ? 0 : at - snippet_lead, length - snippet_chars);
  const std::size_t from = chars.offsets[start], to = chars.offsets[start + snippet_chars];
  return chars.text.substr(from, to - from);
}

Result<std::vector<SearchHit>> run_search(core::Core& core, std::string_view query, std::optional<std::string> scope,
                                          std::optional<int64_t> limit) {
  return core.with_db([&](sqlite::Database& db) -> Result<std::vector<SearchHit>> {
    const std::string wanted = scope.value_or("all");
    const auto& scopes = search_scopes();
    auto found = std::find_if(scopes.begin(), scopes.end(), [&](const SearchSource& s) { return s.scope == wanted; });
    if (found == scopes.end()) return fail("Unknown search scope: " + text::quoted_value(wanted));
    std::string needle = text::to_lower(text::trim(query));
    if (needle.empty()) return std::vector<SearchHit>{};
    const int64_t per_source = limit ? std::clamp<int64_t>(*limit, 1, 100) : found->default_limit;

    SearchRun run{db, std::move(needle), static_cast<std::size_t>(per_source), {}, {}};
    if (auto r = search_agent_names(run); !r) return fail(r.error().message);
    for (auto source : found->sources) {
      std::vector<SearchHit> hits;
      SearchStatus r;
      if (source == "agents") r = search_agents(run, hits);
      else if (source == "messages") r = search_messages(run, hits);
      else if (source == "routines") r = search_routines(run, hits);
      else r = search_files(run, hits);
      if (!r) return fail(r.error().message);
      std::move(hits.begin(), hits.end(), std::back_inserter(run.out));
    }
    return std::move(run.out);
  });
}

namespace {

// Every hit's members; a message hit adds its thread after them.
constexpr record::Field<SearchHit> search_hit_fields[] = {
    {"kind", &SearchHit::kind},       {"agentId", &SearchHit::agent_id},      {"id", &SearchHit::id},
    {"title", &SearchHit::title},     {"snippet", &SearchHit::snippet},       {"messageId", &SearchHit::message_id},
    {"path", &SearchHit::path},
};

}  // namespace

std::string search_hits_json(const std::vector<SearchHit>& hits) {
  Json out = Json::array();
  for (const auto& h : hits) {
    Json row = record::to_json<SearchHit>(h, search_hit_fields);
    if (h.has_thread) row["threadId"] = h.thread_id ? Json(*h.thread_id) : Json(nullptr);
    out.push_back(std::move(row));
  }
  return json::write(out);
}

rt::Task<dispatch::CommandReply> search_command(dispatch::CommandContext ctx, SearchRequest r) {
  core::CorePtr core = ctx.core;
  auto body = [core, r = std::move(r)] { return run_search(*core, r.query, r.scope, r.limit); };
  auto job = rt::run_blocking(std::move(body));
  auto hits = co_await std::move(job);
  if (!hits) co_return std::unexpected(hits.error());
  co_return search_hits_json(*hits);
}

}  // namespace pellakin::chat
