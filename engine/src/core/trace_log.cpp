#include "engine/src/core/trace_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/regex/regex.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::core {
namespace {

const Regex& path_pattern() {
  static const Regex r = Regex::fixed(R"((?:~|[A-Za-z]:)?(?:[/\\][^\s/\\"':]+){2,}[/\\]?)", {.ucp = true});
  return r;
}

// Reads one trace line straight from the parser's events: a top-level object with the four
// keys (others ignored, whatever their value), or the four values as an array.
class TraceLineSax {
 public:
  TraceLine line;
  bool ok() const {
    if (mode_ == Mode::object) return seen_ == 0b1011 || seen_ == 0b1111;  // at, kind, detail (+agentId)
    return mode_ == Mode::array && index_ == 4;
  }

  bool null() {
    return scalar([&](int f) {
      if (f != agent_field) return false;
      line.agent_id.reset();
      return true;
    });
  }
  bool boolean(bool) {
    return scalar([](int) { return false; });
  }
  bool number_integer(int64_t v) {
    return scalar([&](int f) {
      if (f != at_field) return false;
      line.at = v;
      return true;
    });
  }
  bool number_unsigned(uint64_t v) {
    return scalar([&](int f) {
      if (f != at_field || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      line.at = static_cast<int64_t>(v);
      return true;
    });
  }
  bool number_float(double, const std::string&) {
    return scalar([](int) { return false; });
  }
  bool string(std::string& s) {
    return scalar([&](int f) {
      switch (f) {
        case kind_field: line.kind = std::move(s); return true;
        case agent_field: line.agent_id = std::move(s); return true;
        case detail_field: line.detail = std::move(s); return true;
        default: return false;
      }
    });
  }
  bool binary(nlohmann::ordered_json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Mode::object); }
  bool start_array(std::size_t) { return open(Mode::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    if (k == "at") field_ = at_field;
    else if (k == "kind") field_ = kind_field;
    else if (k == "agentId") field_ = agent_field;
    else if (k == "detail") field_ = detail_field;
    else {
      field_ = other_field;
      return true;
    }
    int bit = 1 << field_;
    if (seen_ & bit) return false;  // one of the four keys twice fails the line
    seen_ |= bit;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Mode { none, object, array };
  static constexpr int at_field = 0, kind_field = 1, agent_field = 2, detail_field = 3, other_field = 4;

  // The field a value at depth 1 fills, or `other_field` for an ignored member.
  int current_field() {
    if (mode_ == Mode::object) return field_;
    return index_ < 4 ? index_ : -1;
  }
  template <class F>
  bool scalar(F&& assign) {
    if (depth_ == 0) return false;  // a bare scalar is no trace line
    if (depth_ > 1) return true;    // inside an ignored member
    int f = current_field();
    if (mode_ == Mode::array) ++index_;
    if (f == other_field) return true;
    if (f < 0) return false;
    return assign(f);
  }
  bool open(Mode m) {
    if (depth_ == 0) {
      mode_ = m;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      // A nested value can only stand in an ignored member.
      if (mode_ == Mode::array || field_ != other_field) return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Mode mode_ = Mode::none;
  int depth_ = 0;
  int field_ = other_field;
  int seen_ = 0;
  int index_ = 0;
};

bool exists_nofollow(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path trace_log_path(const std::filesystem::path& data_dir, int n) {
  if (n == 0) return data_dir / "trace.log";
  return data_dir / ("trace.log." + std::to_string(n));
}

std::string prepare_trace_detail(std::string_view detail) {
  std::string redacted = rt::redact_secrets(detail);
  // White space runs (line breaks included) become one space; none at either end.
  std::string joined;
  joined.reserve(redacted.size());
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < redacted.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(redacted, pos);
    if (text::is_unicode_space(cp)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.append(redacted, start, pos - start);
  }
  std::string replaced = path_pattern().replace_all(joined, "<path>");
  return std::string(text::truncate_bytes(replaced, trace_detail_max_bytes));
}

std::string trace_line_json(const TraceLine& line) {
  Json j = Json::object();
  j["at"] = line.at;
  j["kind"] = line.kind;
  j["agentId"] = line.agent_id ? Json(*line.agent_id) : Json(nullptr);
  j["detail"] = line.detail;
  return json::write(j);
}

std::optional<TraceLine> parse_trace_line(std::string_view line) {
  // Only an object or an array can be a trace line; anything else is refused before the parser.
  std::size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (line[first] != '{' && line[first] != '[')) return std::nullopt;
  TraceLineSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || !sax.ok()) return std::nullopt;
  return std::move(sax.line);
}

void write_trace_line(Core& core, std::string_view kind, std::optional<std::string_view> agent_id,
                      std::string_view detail) {
  if (!core.trace_enabled.load(std::memory_order_relaxed)) return;
  TraceLine line{now_unix_ms(), std::string(kind),
                 agent_id ? std::optional<std::string>(std::string(*agent_id)) : std::nullopt,
                 prepare_trace_detail(detail)};
  std::string text = trace_line_json(line);
  text.push_back('\n');

  std::lock_guard lock(core.trace_log_lock);
  auto current = trace_log_path(core.data_dir, 0);
  struct stat st{};
  if (::stat(current.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= trace_rotate_bytes) {
    for (int n = 3; n >= 1; --n) {
      auto from = trace_log_path(core.data_dir, n - 1);
      if (!exists_nofollow(from)) continue;
      // A failed rotation drops this line; the next one tries again.
      if (::rename(from.c_str(), trace_log_path(core.data_dir, n).c_str()) != 0) return;
    }
  }
  UniqueFd fd(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<std::vector<TraceLine>> read_trace_lines(Core& core, std::optional<int64_t> limit) {
  std::lock_guard lock(core.trace_log_lock);
  std::size_t effective = 200;
  if (limit) effective = static_cast<std::size_t>(std::clamp<int64_t>(*limit, 1, 1000));
  std::vector<TraceLine> out;
  out.reserve(std::min<std::size_t>(effective, 256));
  for (int n = 0; n <= 3; ++n) {
    auto text = fs::read_file_if_exists(trace_log_path(core.data_dir, n));
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    const std::string& s = **text;
    if (!text::is_valid_utf8(s)) return fail("stream did not contain valid UTF-8");
    // Lines from the last to the first; the empty piece after a final line feed is no line.
    std::size_t end = s.size();
    if (end > 0 && s[end - 1] == '\n') --end;
    bool more = !s.empty();
    while (more) {
      std::size_t nl = end == 0 ? std::string::npos : s.rfind('\n', end - 1);
      std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
      std::string_view piece(s.data() + begin, end - begin);
      if (!piece.empty() && piece.back() == '\r' && begin + piece.size() < s.size()) piece.remove_suffix(1);
      if (auto parsed = parse_trace_line(piece)) {
        out.push_back(std::move(*parsed));
        if (out.size() >= effective) return out;
      }
      if (nl == std::string::npos) {
        more = false;
      } else {
        end = nl;
      }
    }
  }
  return out;
}

std::string trace_lines_reply(const std::vector<TraceLine>& lines) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back(',');
    out += trace_line_json(lines[i]);
  }
  out.push_back(']');
  return out;
}

Status clear_trace_files(Core& core) {
  std::lock_guard lock(core.trace_log_lock);
  for (int n = 0; n <= 3; ++n) {
    auto p = trace_log_path(core.data_dir, n);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(fs::errno_text(errno));
  }
  return {};
}

}  // namespace pellakin::core
