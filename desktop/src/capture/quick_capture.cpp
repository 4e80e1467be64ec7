#include "desktop/src/capture/quick_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <tuple>

#include "base/core/hex.hpp"
#include "base/text/unicode/unicode.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::capture {
namespace {

using namespace std::chrono;

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool valid_tag(std::string_view tag) {
  if (text::char_count(tag) > 40) return false;
  for (std::size_t pos = 0; pos < tag.size();) {
    const char32_t c = text::next_code_point(tag, pos);
    if (c != U'-' && c != U'_' && !text::is_alphabetic(c) && !text::is_numeric(c)) return false;
  }
  return true;
}

std::optional<year_month_day> iso_date(std::string_view w) {
  if (w.size() != 10 || w[4] != '-' || w[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (w[i] < '0' || w[i] > '9') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (w[i] - '0');
    return v;
  };
  const year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                            day(static_cast<unsigned>(num(8, 2)))};
  if (!date.ok()) return std::nullopt;
  return date;
}

// Monday 0 ... Sunday 6, as the due words count them.
std::optional<unsigned> due_weekday(std::string_view w) {
  static const std::array<std::tuple<std::string_view, unsigned>, 17> names = {{
      {"mon", 0}, {"monday", 0}, {"tue", 1}, {"tues", 1}, {"tuesday", 1}, {"wed", 2}, {"wednesday", 2},
      {"thu", 3}, {"thur", 3}, {"thurs", 3}, {"thursday", 3}, {"fri", 4}, {"friday", 4}, {"sat", 5},
      {"saturday", 5}, {"sun", 6}, {"sunday", 6},
  }};
  for (const auto& [name, index] : names)
    if (name == w) return index;
  return std::nullopt;
}

std::optional<year_month_day> due_date(std::string_view word, year_month_day today) {
  const std::string w = text::ascii_lower(word);
  const sys_days base{today};
  if (w == "today") return today;
  if (w == "tomorrow" || w == "tmrw") return year_month_day{base + days(1)};
  if (auto target = due_weekday(w)) {
    const unsigned wd = (weekday(base).c_encoding() + 6) % 7;
    unsigned ahead = (*target + 7 - wd) % 7;
    if (ahead == 0) ahead = 7;
    return year_month_day{base + days(ahead)};
  }
  return iso_date(w);
}

std::string ymd_text(year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

const ProjectPair* best_project(std::string_view folded, const std::vector<ProjectPair>& projects) {
  std::optional<MentionMatch> best;
  for (const auto& p : projects) {
    auto m = match_project_mention(folded, p);
    if (!m) continue;
    if (!best || m->kind < best->kind || (m->kind == best->kind && m->length < best->length)) best = m;
  }
  return best ? best->project : nullptr;
}

bool is_web_host(std::string_view candidate) {
  auto url = boost::urls::parse_absolute_uri(candidate);
  if (!url) return false;
  const std::string scheme = text::ascii_lower(url->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!url->has_authority()) return false;
  const std::string host = url->host();
  return host.find('.') != std::string::npos || host == "localhost";
}

std::string_view strip_chars(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

Json tags_json(const std::vector<std::string>& tags) {
  Json out = Json::array();
  for (const auto& t : tags) out.push_back(t);
  return out;
}

Json capture_payload(std::string path, Json body) {
  Json out = Json::object();
  out["method"] = "POST";
  out["path"] = std::move(path);
  out["body"] = std::move(body);
  return out;
}

Result<Json> contact_request(const ParsedCapture& parsed, std::string_view title) {
  std::optional<std::string> email, name;
  const auto lt = title.rfind('<');
  const auto gt = title.rfind('>');
  bool bracketed = false;
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) {
    const std::string_view inner = text::trim(title.substr(lt + 1, gt - lt - 1));
    if (looks_like_email(inner)) {
      bracketed = true;
      email = text::ascii_lower(inner);
      const std::string_view before = text::trim(strip_quotes(text::trim(title.substr(0, lt))));
      if (!before.empty()) name = std::string(before);
    }
  }
  if (!bracketed) {
    std::vector<std::string> rest;
    for (const auto& w : white_space_words(title)) {
      const std::string_view stripped = strip_chars(w, ",;<>");
      if (!email && looks_like_email(stripped)) {
        email = text::ascii_lower(stripped);
      } else {
        rest.push_back(w);
      }
    }
    if (!rest.empty()) name = join_words(rest);
  }
  if (!email && !name) return std::unexpected("Type a name, an email, or \"Name <email>\"");
  Json body = Json::object();
  if (email) body["email"] = *email;
  if (name) body["name"] = *name;
  if (!parsed.tags.empty()) body["tags"] = tags_json(parsed.tags);
  if (parsed.project) body["project_id"] = parsed.project->id;
  return capture_payload("/contacts", std::move(body));
}

Result<Json> link_request(const ParsedCapture& parsed, std::string_view title) {
  std::optional<std::string> destination;
  std::vector<std::string> rest;
  for (const auto& w : white_space_words(title)) {
    if (destination) {
      rest.push_back(w);
      continue;
    }
    std::optional<std::string> candidate;
    if (w.starts_with("http://") || w.starts_with("https://")) {
      candidate = w;
    } else if (w.find("://") == std::string::npos && w.find('@') == std::string::npos &&
               w.find('.') != std::string::npos) {
      candidate = "https://" + w;
    }
    if (candidate && is_web_host(*candidate)) {
      destination = std::move(candidate);
    } else {
      rest.push_back(w);
    }
  }
  if (!destination) return std::unexpected("Paste a web address to shorten");
  Json body = Json::object();
  body["destination_url"] = *destination;
  if (!rest.empty()) body["title"] = join_words(rest);
  if (!parsed.tags.empty()) body["tags"] = tags_json(parsed.tags);
  if (parsed.project) body["project_id"] = parsed.project->id;
  return capture_payload("/links", std::move(body));
}

Json project_json(const std::optional<ProjectPair>& p) {
  if (!p) return Json(nullptr);
  Json out = Json::object();
  out["id"] = p->id;
  out["name"] = p->name;
  return out;
}

}  // namespace

std::string_view item_kind_word(ItemKind kind) {
  switch (kind) {
    case ItemKind::task: return "task";
    case ItemKind::note: return "note";
    case ItemKind::contact: return "contact";
    case ItemKind::link: return "link";
    case ItemKind::voice: return "voice";
    case ItemKind::recording: return "recording";
  }
  return "task";
}

std::optional<ItemKind> read_item_kind(std::string_view word) {
  const std::string w = text::ascii_lower(text::trim(word));
  if (w == "task") return ItemKind::task;
  if (w == "note") return ItemKind::note;
  if (w == "contact") return ItemKind::contact;
  if (w == "link") return ItemKind::link;
  return std::nullopt;
}

ParsedCapture parse_quick_capture(std::string_view input, ItemKind hint, const std::vector<ProjectPair>& projects,
                                  year_month_day today) {
  ParsedCapture out;
  out.kind = hint;
  std::string_view rest = text::trim_start(input);
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    if (auto kind = read_item_kind(rest.substr(0, colon))) {
      out.kind = *kind;
      rest = text::trim_start(rest.substr(colon + 1));
    }
  }
  std::vector<std::string> title;
  std::optional<std::string> unmatched;
  for (auto& word : white_space_words(rest)) {
    if (word.size() > 1 && word[0] == '@' && !out.project) {
      const std::string query = word.substr(1);
      const std::string folded = fold_text(query);
      const ProjectPair* chosen = folded.empty() ? nullptr : best_project(folded, projects);
      if (chosen) {
        out.project = *chosen;
        continue;
      }
      if (!unmatched) unmatched = query;
      title.push_back(std::move(word));
      continue;
    }
    if (word.size() > 1 && word[0] == '#' && (out.kind == ItemKind::contact || out.kind == ItemKind::link)) {
      const std::string_view tag = std::string_view(word).substr(1);
      if (valid_tag(tag)) {
        std::string lowered = text::to_lower(tag);
        if (std::find(out.tags.begin(), out.tags.end(), lowered) == out.tags.end()) out.tags.push_back(lowered);
        continue;
      }
    }
    if (!word.empty() && word[0] == '!' && out.kind == ItemKind::task && !out.due) {
      if (auto date = due_date(std::string_view(word).substr(1), today)) {
        out.due = ymd_text(*date);
        continue;
      }
    }
    title.push_back(std::move(word));
  }
  if (!out.project && unmatched) out.warnings.push_back(fmt::format("No project matches @{}", *unmatched));
  out.title = join_words(title);
  return out;
}

bool looks_like_email(std::string_view s) {
  const auto at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = s.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.find('.') == std::string_view::npos ||
      domain.find('@') != std::string_view::npos)
    return false;
  if (s.back() == '.') return false;
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_unicode_space(text::next_code_point(s, pos))) return false;
  return true;
}

Result<Json> build_capture_request(const ParsedCapture& parsed, const std::optional<std::string>& default_project_id) {
  const std::string_view title = text::trim(parsed.title);
  switch (parsed.kind) {
    case ItemKind::task: {
      if (title.empty()) return std::unexpected("Type a task title");
      if (text::char_count(title) > 500) return std::unexpected("Task titles are 500 characters at most");
      Json body = Json::object();
      body["title"] = std::string(title);
      if (parsed.project) body["project_id"] = parsed.project->id;
      if (parsed.due) body["due_date"] = *parsed.due;
      return capture_payload("/tasks", std::move(body));
    }
    case ItemKind::note: {
      if (title.empty()) return std::unexpected("Type the note");
      const std::optional<std::string> project = parsed.project ? parsed.project->id : default_project_id;
      if (!project)
        return std::unexpected("Notes need a project: add @project, or pick a default project in the tray");
      Json body = Json::object();
      body["content"] = std::string(title);
      // One path segment whatever the id holds: a "/" or "?" must not move the request.
      return capture_payload(fmt::format("/projects/{}/notes", percent_encode_component(*project)), std::move(body));
    }
    case ItemKind::contact: return contact_request(parsed, title);
    case ItemKind::link: return link_request(parsed, title);
    case ItemKind::voice:
    case ItemKind::recording: break;
  }
  return std::unexpected("Voice notes are recorded from the Voice tab");
}

Json capture_preview_json(std::string_view text_arg, const std::optional<std::string>& kind_argument,
                          const std::vector<ProjectPair>& projects, const std::optional<std::string>& default_project_id,
                          year_month_day today) {
  const ItemKind hint = kind_argument ? read_item_kind(*kind_argument).value_or(ItemKind::task) : ItemKind::task;
  const ParsedCapture parsed = parse_quick_capture(text_arg, hint, projects, today);
  std::optional<ProjectPair> effective = parsed.project;
  if (!effective && parsed.kind == ItemKind::note && default_project_id) {
    for (const auto& p : projects)
      if (p.id == *default_project_id) {
        effective = p;
        break;
      }
  }
  const std::optional<std::string> check_id = effective ? std::optional<std::string>(effective->id) : default_project_id;
  Json error = nullptr;
  if (!text::trim(parsed.title).empty() || !text::trim(text_arg).empty()) {
    if (auto request = build_capture_request(parsed, check_id); !request) error = request.error();
  }
  Json out = Json::object();
  out["kind"] = item_kind_word(parsed.kind);
  out["text"] = parsed.title;
  out["project"] = project_json(parsed.project);
  out["tags"] = tags_json(parsed.tags);
  out["due"] = parsed.due ? Json(*parsed.due) : Json(nullptr);
  Json warnings = Json::array();
  for (const auto& w : parsed.warnings) warnings.push_back(w);
  out["warnings"] = std::move(warnings);
  out["effective_project"] = project_json(effective);
  out["error"] = std::move(error);
  return out;
}

}  // namespace pellakin::desktop::capture
