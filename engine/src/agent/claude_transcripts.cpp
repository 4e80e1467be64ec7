#include "engine/src/agent/claude_transcripts.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/core/stable_sort.hpp"
#include "base/core/uuid_text.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/iso_timestamp.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::agent {
namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kClaudeSkipPrefixes = {
    "<command-name>", "<command-message>", "<local-command-", "<command-args>", "Caveat: The messages below"};
constexpr std::size_t kLabelChars = 160;

bool is_true(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A signed decimal field at fixed byte positions; nothing when it is not one.
std::optional<int64_t> time_field(std::string_view ts, std::size_t from, std::size_t to) {
  auto boundary = [&](std::size_t i) { return i >= ts.size() || (static_cast<unsigned char>(ts[i]) & 0xC0) != 0x80; };
  if (!boundary(from) || !boundary(to + 1)) return std::nullopt;
  return text::parse_integer<int64_t>(ts.substr(from, to - from + 1));
}

struct FoundFile {
  stdfs::path path;
  int64_t sec = 0;
  int64_t nsec = 0;
};

}  // namespace

constexpr record::Field<ClaudeSessionSummary> claude_session_fields[] = {
    {"sessionId", &ClaudeSessionSummary::session_id}, {"title", &ClaudeSessionSummary::title},
    {"cwd", &ClaudeSessionSummary::cwd}, {"messages", &ClaudeSessionSummary::messages},
    {"createdAt", &ClaudeSessionSummary::created_at}, {"updatedAt", &ClaudeSessionSummary::updated_at},
    {"model", &ClaudeSessionSummary::model},
};

Json claude_session_json(const ClaudeSessionSummary& s) { return record::to_json<ClaudeSessionSummary>(s, claude_session_fields); }

bool is_uuid_text(std::string_view s) {
  // Session file names may carry the "urn:uuid:" prefix in either case.
  if (s.size() == 45 && text::ascii_lower(s.substr(0, 9)) == "urn:uuid:") return is_hyphenated_uuid(s.substr(9));
  return pellakin::is_uuid_text(s);
}

std::vector<stdfs::path> find_claude_session_files(const stdfs::path& sessions_dir) {
  std::vector<FoundFile> found;
  std::error_code ec;
  for (stdfs::directory_iterator it(sessions_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code inner_ec;
    for (stdfs::directory_iterator f(it->path(), inner_ec); !inner_ec && f != end; f.increment(inner_ec)) {
      const stdfs::path& path = f->path();
      if (path.extension() != ".jsonl") continue;
      std::error_code file_ec;
      if (f->symlink_status(file_ec).type() != stdfs::file_type::regular) continue;
      FoundFile file{path};
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        file.sec = st.st_mtim.tv_sec;
        file.nsec = st.st_mtim.tv_nsec;
      }
      found.push_back(std::move(file));
    }
  }
  stable_sort_by(found, [](const FoundFile& a, const FoundFile& b) {
    return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
  });
  std::vector<stdfs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

ClaudeTranscript::ClaudeTranscript(const stdfs::path& path) {
  do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd_ < 0 && errno == EINTR);
}

ClaudeTranscript::~ClaudeTranscript() {
  if (fd_ >= 0) ::close(fd_);
}

bool ClaudeTranscript::next_line(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  if (fd_ < 0) return false;
  bool any = false;
  for (;;) {
    if (pos_ >= buffer_.size()) {
      if (ended_) return any;
      buffer_.resize(kTranscriptBuffer);
      ssize_t n;
      do n = ::read(fd_, buffer_.data(), buffer_.size());
      while (n < 0 && errno == EINTR);
      pos_ = 0;
      if (n <= 0) {
        ended_ = true;
        buffer_.clear();
        // A read error drops the line it broke off; the end of the file ends the last one.
        return n == 0 && any;
      }
      buffer_.resize(static_cast<std::size_t>(n));
    }
    any = true;
    std::size_t nl = buffer_.find('\n', pos_);
    std::size_t stop = nl == std::string::npos ? buffer_.size() : nl;
    std::size_t take = stop - pos_;
    if (!too_long) {
      if (line.size() + take > kTranscriptLineLimit) {
        too_long = true;
        std::string().swap(line);
      } else {
        line.append(buffer_, pos_, take);
      }
    }
    pos_ = stop + (nl == std::string::npos ? 0 : 1);
    if (nl != std::string::npos) return true;
  }
}

std::optional<Json> ClaudeTranscript::next() {
  std::string line;
  bool too_long = false;
  while (next_line(line, too_long)) {
    if (too_long || line.empty()) continue;
    if (auto value = json::parse(line)) return std::move(*value);
  }
  return std::nullopt;
}

bool is_claude_chat_record(const Json& record) {
  const std::string* type = string_member(record, "type");
  if (!type || (*type != "user" && *type != "assistant")) return false;
  return !is_true(record, "isSidechain") && !is_true(record, "isMeta");
}

std::optional<int64_t> claude_record_time_ms(const Json& record) {
  const std::string* text = string_member(record, "timestamp");
  if (!text || text->size() < 19) return std::nullopt;
  std::string_view ts = *text;
  auto year = time_field(ts, 0, 3), month = time_field(ts, 5, 6), day = time_field(ts, 8, 9);
  auto hour = time_field(ts, 11, 12), minute = time_field(ts, 14, 15), second = time_field(ts, 17, 18);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  int64_t millis = 0;
  if (auto dot = ts.find('.'); dot != std::string_view::npos) {
    std::string_view frac = ts.substr(dot + 1);
    frac = frac.substr(0, frac.find('.'));
    std::string digits;
    for (char c : frac) {
      if (c < '0' || c > '9' || digits.size() == 3) break;
      digits += c;
    }
    if (!digits.empty()) {
      digits.resize(3, '0');
      millis = std::stoll(digits);
    }
  }
  int64_t days = text::days_from_civil(*year, *month, *day);
  return (days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000 + millis;
}

std::optional<std::string> claude_content_text(const Json& content) {
  std::string joined;
  if (content.is_string()) {
    joined = content.get<std::string>();
  } else if (content.is_array()) {
    bool first = true;
    for (const auto& block : content) {
      const std::string* type = string_member(block, "type");
      const std::string* text = string_member(block, "text");
      if (!type || *type != "text" || !text) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
  } else {
    return std::nullopt;
  }
  std::string_view trimmed = text::trim(joined);
  if (trimmed.empty()) return std::nullopt;
  for (auto prefix : kClaudeSkipPrefixes) {
    if (trimmed.starts_with(prefix)) return std::nullopt;
  }
  if (trimmed.size() <= kTranscriptTextLimit) return std::string(trimmed);
  std::string out(text::truncate_bytes(trimmed, kTranscriptTextLimit));
  out += kTruncatedNote;
  return out;
}

const Json& claude_message_content(const Json& record) {
  static const Json none;
  auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return none;
  auto content = message->find("content");
  return content == message->end() ? none : *content;
}

std::string short_label(const Json& value) {
  if (!value.is_string()) return {};
  const auto& s = value.get_ref<const std::string&>();
  std::string out;
  bool gap = false;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < s.size() && chars < kLabelChars;) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(s, pos);
    if (text::is_unicode_space(cp)) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      gap = false;
      if (++chars == kLabelChars) break;
    }
    out.append(s, start, pos - start);
    ++chars;
  }
  return out;
}

std::optional<ClaudeSessionSummary> read_claude_session_summary(const stdfs::path& path) {
  std::string stem = path.stem().string();
  if (!text::is_valid_utf8(stem) || !is_uuid_text(stem)) return std::nullopt;
  ClaudeSessionSummary s;
  s.session_id = stem;
  std::string title;
  std::optional<std::string> first_prompt;
  ClaudeTranscript transcript(path);
  while (auto record = transcript.next()) {
    const std::string* type = string_member(*record, "type");
    if (type && *type == "custom-title") {
      title = short_label(record->value("customTitle", Json()));
    } else if (type && *type == "ai-title") {
      title = short_label(record->value("aiTitle", Json()));
    }
    if (!is_claude_chat_record(*record)) continue;
    auto text = claude_content_text(claude_message_content(*record));
    if (!text) continue;
    ++s.messages;
    if (s.cwd.empty()) {
      if (const std::string* cwd = string_member(*record, "cwd")) s.cwd = *cwd;
    }
    if (auto t = claude_record_time_ms(*record)) {
      if (s.created_at == 0) s.created_at = *t;
      s.updated_at = std::max(s.updated_at, *t);
    }
    if (*type == "user" && !first_prompt) {
      std::string_view line = *text;
      line = line.substr(0, line.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      first_prompt = text::copy_n_chars(line, kLabelChars);
    }
    auto message = record->find("message");
    if (const std::string* model = string_member(*message, "model"); model && model->starts_with("claude")) {
      s.model = *model;
    }
  }
  if (s.messages == 0) return std::nullopt;
  if (!title.empty()) {
    s.title = std::move(title);
  } else if (first_prompt && !text::trim(*first_prompt).empty()) {
    s.title = std::move(*first_prompt);
  } else {
    s.title = "Untitled conversation";
  }
  s.title = rt::redact_secrets(s.title);
  return s;
}

std::vector<ClaudeSessionSummary> collect_claude_sessions(const stdfs::path& sessions_dir) {
  auto files = find_claude_session_files(sessions_dir);
  if (files.size() > kSessionListFiles) files.resize(kSessionListFiles);
  std::vector<ClaudeSessionSummary> out;
  for (const auto& file : files) {
    if (auto s = read_claude_session_summary(file)) out.push_back(std::move(*s));
  }
  stable_sort_by(out, [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  return out;
}

}  // namespace pellakin::agent
