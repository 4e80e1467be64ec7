#include "engine/src/run/task_changes.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::run {
namespace {

namespace fields = json::fields;
using fields::StructReader;

auto text(std::string& into) {
  return [&into](const Json& v) { return fields::read_text(v, into); };
}
auto opt_text(std::optional<std::string>& into) {
  return [&into](const Json& v) { return fields::read_opt_text(v, into); };
}
auto flag(bool& into) {
  return [&into](const Json& v) { return fields::read_bool(v, into); };
}
auto opt_flag(std::optional<bool>& into) {
  return [&into](const Json& v) { return fields::read_opt_bool(v, into); };
}
auto texts(std::vector<std::string>& into) {
  return [&into](const Json& v) { return fields::read_text_list(v, into); };
}

// A member that is a record or null (absent).
template <class T, class F>
auto opt_record(std::optional<T>& into, F read) {
  return [&into, read](const Json& v) -> Status {
    if (v.is_null()) {
      into.reset();
      return {};
    }
    T record{};
    if (auto r = read(v, record); !r) return r;
    into = std::move(record);
    return {};
  };
}

using record::Field;

constexpr Field<ChangedFile> file_fields[] = {Field<ChangedFile>{"path", &ChangedFile::path}.must(),
                                              Field<ChangedFile>{"status", &ChangedFile::status}.must()};
constexpr Field<ExternalCommit> commit_fields[] = {Field<ExternalCommit>{"sha", &ExternalCommit::sha}.must(),
                                                   Field<ExternalCommit>{"subject", &ExternalCommit::subject}.must()};
constexpr Field<ExternalPr> pr_fields[] = {Field<ExternalPr>{"url", &ExternalPr::url}.must(),
                                           Field<ExternalPr>{"number", &ExternalPr::number}.must(),
                                           Field<ExternalPr>{"action", &ExternalPr::action}.must()};

// A list of flat records read and written by one field list.
template <class R, std::size_t N>
auto list_reader(const Field<R> (&fields)[N], std::string_view name) {
  return [&fields, name](const Json& v, R& r) { return record::json_reader<R>(name, r, fields).read(v); };
}
template <class R, std::size_t N>
Json list_value(const std::vector<R>& list, const Field<R> (&fields)[N]) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(record::to_json<R>(r, fields));
  return out;
}

const auto read_file = list_reader(file_fields, "ChangedFile");
const auto read_commit = list_reader(commit_fields, "ExternalCommit");
const auto read_pr = list_reader(pr_fields, "ExternalPr");

Status read_check(const Json& v, RunCheck& c) {
  return StructReader("RunCheck")
      .required("command", text(c.command))
      .optional("passed", opt_flag(c.passed))
      .optional("output", opt_text(c.output))
      .read(v);
}

Status read_landing(const Json& v, RunLanding& l) {
  return StructReader("RunLanding")
      .required("branch", text(l.branch))
      .optional("work_branch", opt_text(l.work_branch))
      .optional("sha", opt_text(l.sha))
      .required("subject", text(l.subject))
      .optional("repo", opt_text(l.repo))
      .required("pushed", flag(l.pushed))
      .optional("note", opt_text(l.note))
      .read(v);
}

constexpr Field<ExternalRepo> repo_fields[] = {
    Field<ExternalRepo>{"path", &ExternalRepo::path}.must(), Field<ExternalRepo>{"name", &ExternalRepo::name}.must(),
    {"remote", &ExternalRepo::remote}, {"branch", &ExternalRepo::branch},
    {"commits", [](const ExternalRepo& r) { return list_value(r.commits, commit_fields); }},
    {"commitsTruncated", &ExternalRepo::commits_truncated}, {"dirty", &ExternalRepo::dirty},
    {"pushed", [](const ExternalRepo& r) { return fields::value_or_null(r.pushed); }},
    {"prs", [](const ExternalRepo& r) { return list_value(r.prs, pr_fields); }},
};

// The written fields read back; the lists and `pushed` (written as computed values) by hand.
Status read_repo(const Json& v, ExternalRepo& r) {
  return record::json_reader<ExternalRepo>("ExternalRepo", r, repo_fields)
      .optional("commits", [&](const Json& j) { return fields::read_list(j, r.commits, read_commit); })
      .optional("pushed", opt_flag(r.pushed))
      .optional("prs", [&](const Json& j) { return fields::read_list(j, r.prs, read_pr); })
      .read(v);
}

}  // namespace

Result<TaskChanges> read_task_changes_value(const Json& value) {
  TaskChanges c;
  auto r = StructReader("TaskChanges")
               .optional("files", [&](const Json& v) { return fields::read_list(v, c.files, read_file); })
               .optional("truncated", flag(c.truncated))
               .optional("repos", [&](const Json& v) { return fields::read_list(v, c.repos, read_repo); })
               .optional("check", opt_record(c.check, read_check))
               .optional("blockers", texts(c.blockers))
               .optional("landing", opt_record(c.landing, read_landing))
               .optional("kind", opt_text(c.kind))
               .optional("commands", texts(c.commands))
               .read(value);
  if (!r) return std::unexpected(r.error());
  return c;
}

std::optional<TaskChanges> read_task_changes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = fields::parse_text(*text);
  if (!value) return std::nullopt;
  auto changes = read_task_changes_value(*value);
  if (!changes) return std::nullopt;
  return std::move(*changes);
}

Json task_changes_value(const TaskChanges& c) {
  Json o = Json::object();
  o["files"] = list_value(c.files, file_fields);
  o["truncated"] = c.truncated;
  if (!c.repos.empty()) {
    Json repos = Json::array();
    for (const auto& r : c.repos) repos.push_back(record::to_json<ExternalRepo>(r, repo_fields));
    o["repos"] = std::move(repos);
  }
  if (c.check) {
    Json check = Json::object();
    check["command"] = c.check->command;
    check["passed"] = fields::value_or_null(c.check->passed);
    if (c.check->output) check["output"] = *c.check->output;
    o["check"] = std::move(check);
  }
  if (!c.blockers.empty()) o["blockers"] = fields::text_array(c.blockers);
  if (c.landing) {
    const auto& l = *c.landing;
    Json landing = Json::object();
    landing["branch"] = l.branch;
    if (l.work_branch) landing["work_branch"] = *l.work_branch;
    if (l.sha) landing["sha"] = *l.sha;
    landing["subject"] = l.subject;
    if (l.repo) landing["repo"] = *l.repo;
    landing["pushed"] = l.pushed;
    if (l.note) landing["note"] = *l.note;
    o["landing"] = std::move(landing);
  }
  if (c.kind) o["kind"] = *c.kind;
  if (!c.commands.empty()) o["commands"] = fields::text_array(c.commands);
  return o;
}

std::string serialize_coding_report(const TaskChanges& changes) { return json::write(task_changes_value(changes)); }

PELLAKIN_DEFAULT_MEMBERS(TaskChanges)

}  // namespace pellakin::run
