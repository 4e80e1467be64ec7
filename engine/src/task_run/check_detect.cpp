#include "engine/src/task_run/check_detect.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/regular_file.hpp"
#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/approvals/shell_policy.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::task_run {

namespace {

constexpr std::array<std::string_view, 21> kFingerprintNames = {
    "package.json", "package-lock.json", "pnpm-lock.yaml", "yarn.lock",   "bun.lockb",       "bun.lock",
    "node_modules", "Cargo.toml",        "pyproject.toml", "pytest.ini",  "setup.cfg",       "tox.ini",
    "requirements.txt", "requirements-dev.txt", "tests",   "test",        ".venv",           "go.mod",
    "Makefile",     "makefile",          "GNUmakefile"};

constexpr std::size_t kMaxProjectFile = 1 << 20;

struct FileTime {
  bool present = false;
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};
using Fingerprint = std::vector<FileTime>;

Fingerprint folder_fingerprint(const std::string& folder) {
  Fingerprint out;
  out.reserve(kFingerprintNames.size());
  for (auto name : kFingerprintNames) {
    struct stat st {};
    std::string path = sandbox::join_path(folder, name);
    if (::stat(path.c_str(), &st) == 0) {
      out.push_back({true, static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)});
    } else {
      out.push_back({});
    }
  }
  return out;
}

struct DetectionCache {
  std::mutex lock;
  std::map<std::string, std::pair<Fingerprint, std::vector<std::string>>> entries;
};
DetectionCache& detection_cache() {
  static auto* cache = new DetectionCache();
  return *cache;
}

struct FailureMemory {
  std::mutex lock;
  std::map<CheckFailureKey, CheckFailures> entries;
};
FailureMemory& failure_memory() {
  static auto* memory = new FailureMemory();
  return *memory;
}

bool is_file(const std::string& folder, std::string_view name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(sandbox::join_path(folder, name), ec);
}
bool is_folder(const std::string& folder, std::string_view name) {
  std::error_code ec;
  return std::filesystem::is_directory(sandbox::join_path(folder, name), ec);
}

// A regular project file of at most 1 MiB; nothing otherwise. Taken as what was opened, without
// waiting: a FIFO put in its place after a look would hold the read for as long as no one writes.
std::optional<std::string> read_project_file(const std::string& folder, std::string_view name) {
  auto text = fs::read_regular_file_within(sandbox::join_path(folder, name), kMaxProjectFile);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

bool on_path(std::string_view program, std::string_view search_path) {
  return process::find_executable(program, search_path).has_value();
}

void node_candidates(const std::string& folder, std::string_view search_path, std::vector<std::string>& out) {
  if (!is_folder(folder, "node_modules")) return;
  auto text = read_project_file(folder, "package.json");
  if (!text) return;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return;
  auto scripts = parsed->find("scripts");
  if (scripts == parsed->end() || !scripts->is_object()) return;
  std::string manager = is_file(folder, "pnpm-lock.yaml")                              ? "pnpm"
                        : is_file(folder, "yarn.lock")                                 ? "yarn"
                        : is_file(folder, "bun.lockb") || is_file(folder, "bun.lock") ? "bun"
                                                                                       : "npm";
  if (!on_path(manager, search_path)) return;
  auto usable = [&](std::string_view name) {
    auto it = scripts->find(std::string(name));
    return it != scripts->end() && it->is_string() && npm_script_usable(it->get<std::string>());
  };
  std::vector<std::string> names;
  for (std::string_view name : {"typecheck", "type-check", "check", "lint"}) {
    if (usable(name)) names.emplace_back(name);
  }
  if (names.empty() && usable("test")) names.emplace_back("test");
  for (const auto& name : names) {
    if (manager == "npm") {
      out.push_back(name == "test" ? std::string("npm test") : fmt::format("npm run {}", name));
    } else {
      out.push_back(fmt::format("{} run {}", manager, name));
    }
  }
}

bool has_pytest_tests(const std::string& folder) {
  if (is_folder(folder, "tests") || is_folder(folder, "test")) return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py"))) return true;
  }
  return false;
}

void pytest_candidates(const std::string& folder, std::string_view search_path, std::vector<std::string>& out) {
  bool configured = is_file(folder, "pytest.ini");
  for (std::string_view name : {"pyproject.toml", "setup.cfg", "tox.ini", "requirements.txt", "requirements-dev.txt"}) {
    if (configured) break;
    auto text = read_project_file(folder, name);
    configured = text && text->find("pytest") != std::string::npos;
  }
  if (!configured || !has_pytest_tests(folder)) return;
  if (is_file(folder, ".venv/bin/python")) {
    out.emplace_back(".venv/bin/python -m pytest -x -q");
    return;
  }
  for (std::string_view python : {"python", "python3"}) {
    if (on_path(python, search_path)) out.push_back(fmt::format("{} -m pytest -x -q", python));
  }
}

void make_candidates(const std::string& folder, std::string_view search_path, std::vector<std::string>& out) {
  for (std::string_view name : {"GNUmakefile", "makefile", "Makefile"}) {
    auto text = read_project_file(folder, name);
    if (!text) continue;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + start, end - start);
      if (line.starts_with("test:") && !line.starts_with("test:=")) {
        if (on_path("make", search_path)) out.emplace_back("make test");
        return;
      }
      start = end + 1;
    }
  }
}

}  // namespace

std::optional<CheckChoice> resolve_check_script(const agent::AgentCoding& coding) {
  if (!coding.enabled || !coding.verify_script) return std::nullopt;
  std::string wanted(text::trim(*coding.verify_script));
  if (wanted.empty()) return std::nullopt;
  for (const auto& s : coding.scripts) {
    if (s.id == wanted) return CheckChoice{s.name, s.command, true};
  }
  for (const auto& s : coding.scripts) {
    if (s.name == wanted) return CheckChoice{s.name, s.command, true};
  }
  return CheckChoice{wanted, wanted, false};
}

bool npm_script_usable(std::string_view script) {
  if (text::trim(script).empty()) return false;
  std::string lower = text::ascii_lower(script);
  if (lower.find("no test specified") != std::string::npos || lower.find("--watch") != std::string::npos) return false;
  if (lower.find(" serve") != std::string::npos || lower.starts_with("serve")) return false;
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && text::is_ascii_space(lower[i])) ++i;
    std::size_t j = i;
    while (j < lower.size() && !text::is_ascii_space(lower[j])) ++j;
    std::string_view word(lower.data() + i, j - i);
    if (word == "watch" || word == "-w") return false;
    i = j;
  }
  return true;
}

std::vector<std::string> check_candidates(const std::string& folder, std::string_view search_path) {
  std::vector<std::string> out;
  node_candidates(folder, search_path, out);
  if (is_file(folder, "Cargo.toml") && on_path("cargo", search_path)) out.emplace_back("cargo check");
  pytest_candidates(folder, search_path, out);
  if (is_file(folder, "go.mod") && on_path("go", search_path)) out.emplace_back("go vet ./...");
  make_candidates(folder, search_path, out);
  return out;
}

std::optional<CheckChoice> detect_check_command(const agent::AgentCoding& coding, const std::string& folder,
                                                std::string_view access, std::string_view search_path) {
  if (auto configured = resolve_check_script(coding)) return configured;
  if (!coding.enabled || !coding.verify_auto || coding.shell_access != "auto") return std::nullopt;
  if (access != "edit" && access != "full") return std::nullopt;
  auto allowed = approvals::normalize_allowed_commands(coding.allow_commands);

  Fingerprint fingerprint = folder_fingerprint(folder);
  std::optional<std::vector<std::string>> candidates;
  auto& cache = detection_cache();
  {
    std::lock_guard hold(cache.lock);
    auto it = cache.entries.find(folder);
    if (it != cache.entries.end() && it->second.first == fingerprint) candidates = it->second.second;
  }
  if (!candidates) {
    candidates = check_candidates(folder, search_path);
    std::lock_guard hold(cache.lock);
    if (cache.entries.size() >= 64) cache.entries.clear();
    cache.entries[folder] = {fingerprint, *candidates};
  }
  for (const auto& command : *candidates) {
    if (approvals::shell_policy_check(folder, command, allowed).kind == approvals::ShellVerdict::Kind::allow) {
      return CheckChoice{fmt::format("auto: {}", command), command, false};
    }
  }
  return std::nullopt;
}

std::string cut_check_output(std::string_view output) {
  constexpr std::size_t kWhole = 8192, kPart = 4096;
  if (output.size() <= kWhole) return std::string(output);
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(output[i]) & 0xC0) == 0x80; };
  std::size_t head = kPart;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail = output.size() - kPart;
  while (tail > head && continuation(tail)) --tail;
  return fmt::format("{}\n… [{} bytes cut] …\n{}", output.substr(0, head), tail - head, output.substr(tail));
}

CheckFailureKey check_failure_key(const std::string& data_dir, const std::string& folder, std::string_view command) {
  return {data_dir, sandbox::canonicalize_lenient(folder), std::string(command)};
}

void record_check_result(const CheckFailureKey& key, bool passed, uint64_t signature) {
  auto& memory = failure_memory();
  std::lock_guard hold(memory.lock);
  if (passed) {
    memory.entries.erase(key);
    return;
  }
  auto it = memory.entries.find(key);
  if (it == memory.entries.end()) {
    if (memory.entries.size() > 255) memory.entries.clear();
    memory.entries.emplace(key, CheckFailures{signature, signature, 1});
    return;
  }
  it->second.latest = signature;
  if (it->second.count < UINT32_MAX) ++it->second.count;
}

std::optional<CheckFailures> check_failures_of(const CheckFailureKey& key) {
  auto& memory = failure_memory();
  std::lock_guard hold(memory.lock);
  auto it = memory.entries.find(key);
  if (it == memory.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace pellakin::task_run
