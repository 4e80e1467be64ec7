#include "engine/src/sandbox/exec/policy.hpp"

#include <fmt/format.h>

#include <charconv>

#include <set>
#include <span>

namespace pellakin::sandbox_exec {

namespace {

struct Expr {
  enum class Kind { List, Symbol, String, Regex };
  Kind kind = Kind::List;
  std::string text;
  std::vector<Expr> items;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<std::vector<Expr>> forms() {
    std::vector<Expr> out;
    while (true) {
      skip_space();
      if (pos_ >= s_.size()) return out;
      auto e = expr(0);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
  }

 private:
  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ';') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        return;
      }
    }
  }

  Result<std::string> quoted(bool raw) {
    // At the opening quote.
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\' && pos_ < s_.size()) {
        char next = s_[pos_++];
        if (raw) out.push_back('\\');
        out.push_back(next);
        continue;
      }
      out.push_back(c);
    }
    return fail("unterminated string");
  }

  Result<Expr> expr(int depth) {
    if (depth > 16) return fail("nesting too deep");
    skip_space();
    if (pos_ >= s_.size()) return fail("unexpected end of profile");
    char c = s_[pos_];
    Expr e;
    if (c == '(') {
      ++pos_;
      e.kind = Expr::Kind::List;
      while (true) {
        skip_space();
        if (pos_ >= s_.size()) return fail("unbalanced parentheses");
        if (s_[pos_] == ')') {
          ++pos_;
          return e;
        }
        auto item = expr(depth + 1);
        if (!item) return item;
        e.items.push_back(std::move(*item));
      }
    }
    if (c == ')') return fail("unbalanced parentheses");
    if (c == '"') {
      auto t = quoted(false);
      if (!t) return std::unexpected(t.error());
      e.kind = Expr::Kind::String;
      e.text = std::move(*t);
      return e;
    }
    if (c == '#' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
      ++pos_;
      auto t = quoted(true);
      if (!t) return std::unexpected(t.error());
      e.kind = Expr::Kind::Regex;
      e.text = std::move(*t);
      return e;
    }
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char d = s_[pos_];
      if (d == ' ' || d == '\n' || d == '\t' || d == '\r' || d == '(' || d == ')' || d == '"' || d == ';') break;
      ++pos_;
    }
    e.kind = Expr::Kind::Symbol;
    e.text = std::string(s_.substr(start, pos_ - start));
    return e;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_symbol(const Expr& e, std::string_view name) { return e.kind == Expr::Kind::Symbol && e.text == name; }

std::string describe(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Symbol:
      return e.text;
    case Expr::Kind::String:
      return "\"" + e.text + "\"";
    case Expr::Kind::Regex:
      return "#\"" + e.text + "\"";
    case Expr::Kind::List:
      return e.items.empty() ? "()" : "(" + describe(e.items.front()) + " ...)";
  }
  return "?";
}

class Interpreter {
 public:
  Interpreter(const std::map<std::string, std::string>& params, bool compiled_patterns)
      : params_(params), compiled_patterns_(compiled_patterns) {}

  Result<Policy> run(const std::vector<Expr>& forms) {
    if (forms.empty() || forms[0].kind != Expr::Kind::List || forms[0].items.size() != 2 ||
        !is_symbol(forms[0].items[0], "version") || !is_symbol(forms[0].items[1], "1"))
      return fail("the profile must start with (version 1)");
    bool have_default = false;
    for (std::size_t i = 1; i < forms.size(); ++i) {
      const Expr& f = forms[i];
      if (f.kind != Expr::Kind::List || f.items.empty()) return failf("unsupported form {}", describe(f));
      const Expr& head = f.items[0];
      bool allow = is_symbol(head, "allow");
      if (!allow && !is_symbol(head, "deny")) return failf("unsupported form {}", describe(f));
      if (f.items.size() == 2 && is_symbol(f.items[1], "default")) {
        if (!allow) return fail("unsupported rule (deny default)");
        if (have_default || i != 1) return fail("(allow default) must come right after (version 1)");
        have_default = true;
        continue;
      }
      if (!have_default) return fail("the profile must allow by default: (allow default)");
      if (auto r = rule(allow, f); !r) return std::unexpected(r.error());
    }
    if (!have_default) return fail("the profile must allow by default: (allow default)");
    return std::move(policy_);
  }

 private:
  Result<std::string> path_argument(const Expr& list) {
    if (list.items.size() != 2) return failf("{} takes one path", describe(list));
    const Expr& arg = list.items[1];
    std::string value;
    if (arg.kind == Expr::Kind::String) {
      value = arg.text;
    } else if (arg.kind == Expr::Kind::List && arg.items.size() == 2 && is_symbol(arg.items[0], "param") &&
               arg.items[1].kind == Expr::Kind::String) {
      auto it = params_.find(arg.items[1].text);
      if (it == params_.end()) return failf("unknown parameter \"{}\"", arg.items[1].text);
      value = it->second;
    } else {
      return failf("unsupported path {}", describe(arg));
    }
    if (value.empty() || value.front() != '/') return failf("path is not absolute: {}", value);
    return value;
  }

  Result<std::shared_ptr<const Regex>> regex_argument(const Expr& list) {
    if (list.items.size() != 2 || list.items[1].kind != Expr::Kind::Regex)
      return failf("{} takes one regular expression", describe(list));
    RegexOptions options;
    options.jit = compiled_patterns_;
    auto re = Regex::compile(list.items[1].text, options);
    if (!re) return failf("bad regular expression #\"{}\": {}", list.items[1].text, re.error());
    return std::make_shared<const Regex>(std::move(*re));
  }

  // A file filter; `nested` inside require-all, where regex and require-not may stand.
  Result<Filter> file_filter(const Expr& e, bool nested) {
    if (e.kind != Expr::Kind::List || e.items.empty() || e.items[0].kind != Expr::Kind::Symbol)
      return failf("unsupported filter {}", describe(e));
    const std::string& kind = e.items[0].text;
    Filter f;
    if (kind == "subpath" || kind == "prefix" || kind == "literal") {
      auto p = path_argument(e);
      if (!p) return std::unexpected(p.error());
      f.kind = kind == "subpath"  ? Filter::Kind::Subpath
               : kind == "prefix" ? Filter::Kind::Prefix
                                  : Filter::Kind::Literal;
      // A prefix is a text ("/home/u/." names every hidden entry), so it stays as written.
      f.path = f.kind == Filter::Kind::Prefix ? *p : normalize_path(*p);
      return f;
    }
    if (kind == "regex" && nested) {
      auto re = regex_argument(e);
      if (!re) return std::unexpected(re.error());
      f.kind = Filter::Kind::Regex;
      f.regex = *re;
      return f;
    }
    if (kind == "require-not" && nested) {
      if (e.items.size() != 2) return fail("require-not takes one filter");
      auto sub = file_filter(e.items[1], true);
      if (!sub) return sub;
      f.kind = Filter::Kind::RequireNot;
      f.subs.push_back(std::move(*sub));
      return f;
    }
    if (kind == "require-all" && !nested) {
      f.kind = Filter::Kind::RequireAll;
      bool anchored = false;
      for (std::size_t i = 1; i < e.items.size(); ++i) {
        auto sub = file_filter(e.items[i], true);
        if (!sub) return sub;
        anchored = anchored || sub->kind == Filter::Kind::Subpath || sub->kind == Filter::Kind::Literal ||
                   sub->kind == Filter::Kind::Prefix;
        f.subs.push_back(std::move(*sub));
      }
      if (!anchored) return fail("require-all needs a subpath, prefix or literal");
      return f;
    }
    return failf("unsupported filter {}", describe(e));
  }

  // Filters of a rule with no meaning here: their form is checked, then they are dropped.
  Status ignored_filters(const std::string& op, std::span<const Expr> filters) {
    for (const auto& e : filters) {
      if (e.kind != Expr::Kind::List || e.items.empty() || e.items[0].kind != Expr::Kind::Symbol)
        return failf("unsupported filter {}", describe(e));
      const std::string& kind = e.items[0].text;
      bool ok = false;
      if (op == "mach-lookup") {
        ok = (kind == "global-name" && e.items.size() == 2 && e.items[1].kind == Expr::Kind::String) ||
             (kind == "global-name-regex" && e.items.size() == 2 && e.items[1].kind == Expr::Kind::Regex);
      } else if (op == "network-outbound") {
        if (kind == "remote") {
          ok = e.items.size() == 2 && is_symbol(e.items[1], "unix-socket");
        } else if (kind == "literal" || kind == "subpath") {
          auto p = path_argument(e);
          if (!p) return std::unexpected(p.error());
          ok = true;
        } else if (kind == "regex") {
          auto re = regex_argument(e);
          if (!re) return std::unexpected(re.error());
          ok = true;
        }
      }
      if (!ok) return failf("unsupported filter {} for {}", describe(e), op);
    }
    return {};
  }

  // A connection rule that names sockets by path (checked by ignored_filters before). One that
  // also names every Unix socket ("remote unix-socket") is not carried out: only sockets a rule
  // names can be covered, so it could not mean here what it says.
  void connect_rule(bool allow, std::span<const Expr> filters) {
    FileRule r;
    r.allow = allow;
    for (const auto& e : filters) {
      const std::string& kind = e.items[0].text;
      if (kind == "remote") return;
      Filter f;
      if (kind == "regex") {
        f.kind = Filter::Kind::Regex;
        f.regex = *regex_argument(e);
      } else {
        f.kind = kind == "subpath" ? Filter::Kind::Subpath : Filter::Kind::Literal;
        f.path = normalize_path(*path_argument(e));
      }
      r.filters.push_back(std::move(f));
    }
    if (!r.filters.empty()) policy_.connect_rules.push_back(std::move(r));
  }

  // Ports no process may listen on, on any address: only "(deny network-bind (local ip "*:N") ...)".
  Status bind_rule(bool allow, std::span<const Expr> filters) {
    if (allow || filters.empty()) return fail("unsupported rule: only (deny network-bind (local ip \"*:PORT\") ...)");
    for (const auto& e : filters) {
      const bool shaped = e.kind == Expr::Kind::List && e.items.size() == 3 && is_symbol(e.items[0], "local") &&
                          is_symbol(e.items[1], "ip") && e.items[2].kind == Expr::Kind::String &&
                          e.items[2].text.starts_with("*:");
      uint16_t port = 0;
      const std::string_view digits = shaped ? std::string_view(e.items[2].text).substr(2) : std::string_view();
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (!shaped || ec != std::errc() || end != digits.data() + digits.size() || port == 0)
        return failf("unsupported filter {} for network-bind", describe(e));
      policy_.refused_ports.push_back(port);
    }
    return {};
  }

  Status rule(bool allow, const Expr& f) {
    std::vector<std::string> ops;
    std::size_t i = 1;
    for (; i < f.items.size() && f.items[i].kind == Expr::Kind::Symbol; ++i) ops.push_back(f.items[i].text);
    const std::span<const Expr> filters = std::span<const Expr>(f.items).subspan(i);
    if (ops.empty()) return failf("a rule without an operation: {}", describe(f));

    static const std::set<std::string> kIgnoredBare = {"lsopen", "job-creation", "appleevent-send",
                                                       "user-preference-write"};
    if (ops.size() == 1 && ops[0] == "network-bind") return bind_rule(allow, filters);
    if (ops.size() == 1 && (kIgnoredBare.contains(ops[0]) || ops[0] == "mach-lookup" || ops[0] == "network-outbound")) {
      if (kIgnoredBare.contains(ops[0]) && !filters.empty()) return failf("unsupported filters for {}", ops[0]);
      if (auto checked = ignored_filters(ops[0], filters); !checked) return checked;
      if (ops[0] == "network-outbound") connect_rule(allow, filters);
      return {};
    }
    if (ops.size() == 1 && ops[0] == "process-exec") {
      if (allow) return fail("unsupported rule (allow process-exec ...)");
      if (filters.empty()) return fail("unsupported rule (deny process-exec) without filters");
      for (const auto& e : filters) {
        if (e.kind != Expr::Kind::List || e.items.empty() || !is_symbol(e.items[0], "literal"))
          return failf("unsupported filter {} for process-exec", describe(e));
        auto p = path_argument(e);
        if (!p) return std::unexpected(p.error());
        policy_.exec_denied.push_back(normalize_path(*p));
      }
      return {};
    }

    FileRule r;
    r.allow = allow;
    for (const auto& op : ops) {
      if (op == "file-write*") {
        r.ops |= kWrite;
      } else if (op == "file-read-data") {
        r.ops |= kReadData;
      } else if (op == "file-read*") {
        r.ops |= kReadAll;
      } else if (op == "file-write-unlink" || op == "file-write-create") {
        if (allow) return failf("unsupported rule (allow {} ...)", op);
        r.ops |= op == "file-write-unlink" ? kUnlink : kCreate;
      } else {
        return failf("unsupported operation {}", op);
      }
    }
    for (const auto& e : filters) {
      auto filter = file_filter(e, false);
      if (!filter) return std::unexpected(filter.error());
      r.filters.push_back(std::move(*filter));
    }
    policy_.rules.push_back(std::move(r));
    return {};
  }

  const std::map<std::string, std::string>& params_;
  bool compiled_patterns_;
  Policy policy_;
};

bool under(std::string_view p, std::string_view folder) {
  if (folder == "/") return !p.empty() && p.front() == '/';
  return p == folder || (p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/');
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(i, next - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = next + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool Filter::matches(std::string_view p) const {
  switch (kind) {
    case Kind::Subpath:
      return under(p, path);
    case Kind::Prefix:
      return p.starts_with(path);
    case Kind::Literal:
      return p == path;
    case Kind::Regex:
      return regex->is_match(p);
    case Kind::RequireAll:
      for (const auto& s : subs) {
        if (!s.matches(p)) return false;
      }
      return true;
    case Kind::RequireNot:
      return !subs[0].matches(p);
  }
  return false;
}

bool FileRule::matches(std::string_view p) const {
  if (filters.empty()) return true;
  if (!index) {
    for (const auto& f : filters) {
      if (f.matches(p)) return true;
    }
    return false;
  }
  if (index->literals.contains(p)) return true;
  if (index->root_subpath && !p.empty() && p.front() == '/') return true;
  if (!index->subpaths.empty()) {
    // The path itself and each folder above it, as `under` would take them.
    if (index->subpaths.contains(p)) return true;
    const auto& sizes = index->subpath_sizes;
    for (auto slash = p.find('/'); slash != std::string_view::npos && slash < sizes.size(); slash = p.find('/', slash + 1))
      if (sizes[slash] && index->subpaths.contains(p.substr(0, slash))) return true;
  }
  for (std::size_t i : index->others) {
    if (filters[i].matches(p)) return true;
  }
  return false;
}

void Policy::index_paths() {
  // Below this many filters comparing each is as quick as the lookups.
  constexpr std::size_t kIndexedFrom = 8;
  for (auto* list : {&rules, &connect_rules}) {
    for (auto& r : *list) {
      r.index.reset();
      if (r.filters.size() < kIndexedFrom) continue;
      auto index = std::make_shared<PathFilterIndex>();
      for (std::size_t i = 0; i < r.filters.size(); ++i) {
        const Filter& f = r.filters[i];
        if (f.kind == Filter::Kind::Literal) {
          index->literals.insert(f.path);
        } else if (f.kind == Filter::Kind::Subpath && f.path == "/") {
          index->root_subpath = true;
        } else if (f.kind == Filter::Kind::Subpath && !f.path.empty()) {
          index->subpaths.insert(f.path);
          if (index->subpath_sizes.size() <= f.path.size()) index->subpath_sizes.resize(f.path.size() + 1);
          index->subpath_sizes[f.path.size()] = true;
        } else {
          index->others.push_back(i);
        }
      }
      r.index = std::move(index);
    }
  }
}

Decision Policy::decide(std::string_view path) const {
  Decision d;
  for (const auto& r : rules) {
    if (!r.matches(path)) continue;
    if (r.ops & kWrite) {
      d.write = r.allow;
      d.pinned = false;
    }
    if (r.ops & (kReadData | kReadAll)) d.read = r.allow;
    if (r.ops & kReadAll) d.named = r.allow;
    if (r.ops & kPins) d.pinned = true;
  }
  return d;
}

std::optional<bool> Policy::connect_rule_for(std::string_view path) const {
  std::optional<bool> verdict;
  for (const auto& r : connect_rules) {
    if (!r.filters.empty() && r.matches(path)) verdict = r.allow;
  }
  return verdict;
}

Result<Policy> read_profile(std::string_view text, const std::map<std::string, std::string>& params,
                            bool compiled_patterns) {
  auto forms = Reader(text).forms();
  if (!forms) return std::unexpected(forms.error());
  auto policy = Interpreter(params, compiled_patterns).run(*forms);
  if (policy) policy->index_paths();
  return policy;
}

}  // namespace pellakin::sandbox_exec
