#include "engine/src/run/coding_report.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::run {
namespace {

constexpr std::size_t kReportFiles = 50;
constexpr std::size_t kReportCommits = 20;
constexpr std::size_t kReportPrs = 5;
constexpr std::size_t kReportCommands = 20;
constexpr std::size_t kReportBlockers = 10;

Json first_strings(const std::vector<std::string>& list, std::size_t most) {
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size() && i < most; ++i) out.push_back(list[i]);
  return out;
}

std::string trimmed_cut(std::string_view text, std::size_t chars) {
  return std::string(text::first_chars(text::trim(text), chars));
}

bool landing_sha_ok(std::string_view sha) {
  return sha.size() >= 7 && sha.size() <= 40 &&
         std::all_of(sha.begin(), sha.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

Json landing_json(const RunLanding& l) {
  Json out = Json::object();
  out["branch"] = trimmed_cut(l.branch, 200);
  out["subject"] = trimmed_cut(l.subject, 200);
  out["pushed"] = l.pushed;
  if (l.work_branch && !text::trim(*l.work_branch).empty()) out["work_branch"] = trimmed_cut(*l.work_branch, 200);
  if (l.sha) {
    auto sha = text::trim(*l.sha);
    if (landing_sha_ok(sha)) out["sha"] = std::string(sha);
  }
  if (l.repo && !text::trim(*l.repo).empty()) out["repo"] = trimmed_cut(*l.repo, 200);
  if (!l.pushed && l.note && !text::trim(*l.note).empty()) out["note"] = trimmed_cut(*l.note, 300);
  return out;
}

}  // namespace

std::optional<Json> coding_report(const TaskChanges& changes, const std::optional<std::string>& answer) {
  const std::string kind = changes.kind.value_or("git");
  const bool files_run = kind == "files";
  Json out = Json::object();
  out["kind"] = kind;

  if (!changes.files.empty()) {
    Json files = Json::array();
    for (std::size_t i = 0; i < changes.files.size() && i < kReportFiles; ++i)
      files.push_back(Json{{"path", changes.files[i].path}, {"status", changes.files[i].status}});
    out["files"] = std::move(files);
    out["files_truncated"] = changes.truncated || changes.files.size() > kReportFiles;
  }

  Json commits = Json::array();
  Json prs = Json::array();
  std::vector<std::string> pr_urls;
  bool commits_cut = false, not_pushed = false, push_unknown = false;
  for (const auto& repo : changes.repos) {
    const std::string& label = repo.remote ? *repo.remote : repo.name;
    if (repo.commits_truncated) commits_cut = true;
    if (!repo.commits.empty()) {
      if (repo.pushed && !*repo.pushed) not_pushed = true;
      if (!repo.pushed) push_unknown = true;
      for (const auto& commit : repo.commits) {
        if (commits.size() >= kReportCommits) {
          commits_cut = true;
          break;
        }
        Json c{{"sha", commit.sha}, {"subject", commit.subject}, {"repo", label}};
        if (repo.branch) c["branch"] = *repo.branch;
        commits.push_back(std::move(c));
      }
    }
    for (const auto& pr : repo.prs) {
      if (std::ranges::find(pr_urls, pr.url) != pr_urls.end() || prs.size() >= kReportPrs) continue;
      pr_urls.push_back(pr.url);
      prs.push_back(Json{{"url", pr.url}, {"number", pr.number}, {"state", pr.action}});
    }
  }
  if (!commits.empty()) {
    out["commits_truncated"] = commits_cut;
    if (not_pushed) out["pushed"] = false;
    else if (!push_unknown) out["pushed"] = true;
  }
  const bool has_commits = !commits.empty(), has_prs = !prs.empty();
  if (has_commits) out["commits"] = std::move(commits);
  if (has_prs) out["pull_requests"] = std::move(prs);

  if (files_run && !changes.commands.empty()) out["commands"] = first_strings(changes.commands, kReportCommands);
  if (files_run && answer && !text::trim(*answer).empty())
    out["summary"] = pipeline::truncate_with_ellipsis(*answer, 1'000);
  if (changes.check) {
    Json check{{"command", changes.check->command}};
    check["passed"] = changes.check->passed ? Json(*changes.check->passed) : Json(nullptr);
    if (changes.check->output) check["output"] = *changes.check->output;
    out["check"] = std::move(check);
  }
  if (!changes.blockers.empty()) out["blockers"] = first_strings(changes.blockers, kReportBlockers);
  if (changes.landing) out["landing"] = landing_json(*changes.landing);

  bool anything = files_run || !changes.files.empty() || has_commits || has_prs || changes.check ||
                  !changes.blockers.empty() || changes.landing;
  if (!anything) return std::nullopt;
  return out;
}

void redact_json_strings(Json& value) {
  if (value.is_string()) {
    value = rt::redact_secrets(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) redact_json_strings(item);
  }
}

std::optional<Json> outcome_coding_report(const pipeline::TaskOutcome& outcome) {
  if (!pipeline::is_finished_status(outcome.status) || !outcome.changes_json) return std::nullopt;
  auto changes = read_task_changes(outcome.changes_json);
  if (!changes) return std::nullopt;
  std::optional<std::string> answer = outcome.status == "done" ? outcome.answer : std::nullopt;
  auto report = coding_report(*changes, answer);
  if (report) redact_json_strings(*report);
  return report;
}

}  // namespace pellakin::run
