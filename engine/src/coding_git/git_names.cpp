#include "engine/src/coding_git/git_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/core/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"

namespace pellakin::coding_git {

bool full_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
std::optional<std::string> git_file_start(int dir, std::string_view name, std::size_t most) {
  UniqueFd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return fs::plain_file_start(fd.get(), most);
}

namespace {

bool refused_in_ref(char32_t cp) {
  if (text::is_unicode_space(cp) || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  switch (cp) {
    case '~': case '^': case ':': case '?': case '*': case '[': case '\\':
      return true;
    default:
      return false;
  }
}

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<std::string> valid_git_ref(std::string_view t) {
  auto bad = [] { return fail("Invalid branch or ref name"); };
  if (t.empty() || t.size() > 200) return bad();
  if (t.front() == '-' || t.front() == '/' || t.back() == '.' || t.back() == '/') return bad();
  if (t.ends_with(".lock") || t == "@") return bad();
  for (std::string_view part : {"..", "//", "@{"}) {
    if (t.find(part) != std::string_view::npos) return bad();
  }
  for (std::size_t pos = 0; pos < t.size();) {
    if (refused_in_ref(text::next_code_point(t, pos))) return bad();
  }
  return std::string(t);
}

rt::Task<Result<std::string>> checked_branch_name(std::string folder, std::string name) {
  // A branch's full ref name is that branch, not a branch named after it.
  constexpr std::string_view heads = "refs/heads/";
  if (name.starts_with(heads)) name.erase(0, heads.size());
  auto valid = valid_git_ref(name);
  if (!valid) co_return valid;
  // valid_git_ref refuses a leading "-", so the name cannot be read as an option here.
  std::vector<std::string> args = {"check-ref-format", "--branch", name};
  std::vector<std::string> no_options;
  auto out = co_await git_output(std::move(folder), std::move(no_options), std::move(args));
  if (!out || !out->success()) co_return fail("Invalid branch or ref name");
  co_return name;
}

rt::Task<Result<std::string>> git_rev_parse(std::string folder, std::vector<std::string> leading) {
  std::vector<std::string> args = {"rev-parse", "--show-toplevel"};
  auto out = co_await run_git_capture(std::move(folder), std::move(leading), std::move(args));
  if (!out) co_return std::unexpected(out.error());
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::string(text::trim(*out)), ec);
  if (ec) co_return fail(ec.message());
  co_return canonical.string();
}

rt::Task<bool> branch_exists(std::string folder, std::vector<std::string> leading, std::string branch) {
  std::vector<std::string> args = {"show-ref", "--verify", "--quiet", "--", "refs/heads/" + branch};
  auto out = co_await git_output_text(std::move(folder), std::move(leading), std::move(args));
  co_return out.has_value();
}

std::string branch_slug(std::string_view input) {
  std::string slug;
  bool gap = false;
  auto add = [&](char32_t c) {
    if (ascii_alnum(c)) {
      if (gap && !slug.empty()) slug.push_back('-');
      if (slug.size() < 30) slug.push_back(static_cast<char>(c));
      gap = false;
    } else {
      gap = true;
    }
  };
  for (std::size_t pos = 0; pos < input.size() && slug.size() < 30;) {
    char32_t cp = text::next_code_point(input, pos);
    if (cp == 0x130) {  // the one character whose lower case is two: "i" and a combining dot
      add('i');
      add(0x307);
    } else {
      add(text::lower_code_point(cp));
    }
  }
  if (slug.size() > 30) slug.resize(30);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "work" : slug;
}

rt::Task<Result<std::string>> choose_branch_name(std::string folder, std::vector<std::string> leading,
                                                 std::string prefix, std::string text) {
  std::string slug = branch_slug(text);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix + slug + "-" + uuid_v4().substr(0, 4);
    if (!valid_git_ref(candidate)) continue;
    bool taken = co_await branch_exists(folder, leading, candidate);
    if (!taken) co_return candidate;
  }
  co_return fail("No free branch name");
}

std::string worktree_slug(std::string_view input) {
  std::string slug;
  for (std::size_t pos = 0; pos < input.size();) {
    char32_t cp = text::next_code_point(input, pos);
    bool keep = ascii_alnum(cp) || cp == '.' || cp == '_' || cp == '-';
    slug.push_back(keep ? static_cast<char>(cp) : '-');
  }
  std::size_t dots = slug.find_first_not_of('.');
  slug.erase(0, dots == std::string::npos ? slug.size() : dots);
  return slug.empty() ? "repo" : slug;
}

std::string worktree_folder_name(std::string_view branch) {
  std::string name(branch);
  std::replace(name.begin(), name.end(), '/', '-');
  if (text::char_count(name) <= 40) return name;
  std::size_t pos = 0;
  for (int i = 0; i < 23 && pos < name.size(); ++i) text::next_code_point(name, pos);
  return name.substr(0, pos) + crypto::sha256_hex(branch).substr(0, 16);
}

Result<std::string> free_worktree_path(const std::string& repository, const std::string& name) {
  // lstat: a dangling symbolic link is not a free place either.
  auto is_free = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) != 0;
  };
  std::filesystem::path base(repository);
  std::string plain = (base / name).string();
  if (is_free(plain)) return plain;
  for (int n = 2; n <= 49; ++n) {
    std::string numbered = (base / (name + "-" + std::to_string(n))).string();
    if (is_free(numbered)) return numbered;
  }
  return fail("No free folder for the worktree");
}

}  // namespace pellakin::coding_git
