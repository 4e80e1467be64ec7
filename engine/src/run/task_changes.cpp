#include "engine/src/run/task_changes.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::run {
namespace {

namespace fields = json::fields;
using record::Field, record::reads;

constexpr Field<ChangedFile> file_fields[] = {Field<ChangedFile>{"path", &ChangedFile::path}.must(),
                                              Field<ChangedFile>{"status", &ChangedFile::status}.must()};
constexpr Field<ExternalCommit> commit_fields[] = {Field<ExternalCommit>{"sha", &ExternalCommit::sha}.must(),
                                                   Field<ExternalCommit>{"subject", &ExternalCommit::subject}.must()};
constexpr Field<ExternalPr> pr_fields[] = {Field<ExternalPr>{"url", &ExternalPr::url}.must(),
                                           Field<ExternalPr>{"number", &ExternalPr::number}.must(),
                                           Field<ExternalPr>{"action", &ExternalPr::action}.must()};

template <class R, std::size_t N>
Json list_value(const std::vector<R>& list, const Field<R> (&fields)[N]) {
  return record::list_to_json<R>(list, fields);
}
// Stored lists are left out when empty.
template <class R, std::size_t N>
Json list_or_null(const std::vector<R>& list, const Field<R> (&fields)[N]) {
  return list.empty() ? Json(nullptr) : list_value(list, fields);
}
Json texts_or_null(const std::vector<std::string>& texts) {
  return texts.empty() ? Json(nullptr) : fields::text_array(texts);
}
Result<std::vector<std::string>> read_texts(const Json& v) {
  std::vector<std::string> out;
  if (auto r = fields::read_text_list(v, out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<ChangedFile>> read_files(const Json& v) {
  return record::read_records<ChangedFile>("ChangedFile", v, file_fields);
}
Result<std::vector<ExternalCommit>> read_commits(const Json& v) {
  return record::read_records<ExternalCommit>("ExternalCommit", v, commit_fields);
}
Result<std::vector<ExternalPr>> read_prs(const Json& v) {
  return record::read_records<ExternalPr>("ExternalPr", v, pr_fields);
}

constexpr Field<RunCheck> check_fields[] = {
    Field<RunCheck>{"command", &RunCheck::command}.must(),
    {"passed", &RunCheck::passed},
    Field<RunCheck>{"output", &RunCheck::output}.or_left_out(),
};
Result<RunCheck> read_check(const Json& v) { return record::read_record<RunCheck>("RunCheck", v, check_fields); }

constexpr Field<RunLanding> landing_fields[] = {
    Field<RunLanding>{"branch", &RunLanding::branch}.must(),
    Field<RunLanding>{"work_branch", &RunLanding::work_branch}.or_left_out(),
    Field<RunLanding>{"sha", &RunLanding::sha}.or_left_out(),
    Field<RunLanding>{"subject", &RunLanding::subject}.must(),
    Field<RunLanding>{"repo", &RunLanding::repo}.or_left_out(),
    Field<RunLanding>{"pushed", &RunLanding::pushed}.must(),
    Field<RunLanding>{"note", &RunLanding::note}.or_left_out(),
};
Result<RunLanding> read_landing(const Json& v) {
  return record::read_record<RunLanding>("RunLanding", v, landing_fields);
}

constexpr Field<ExternalRepo> repo_fields[] = {
    Field<ExternalRepo>{"path", &ExternalRepo::path}.must(),
    Field<ExternalRepo>{"name", &ExternalRepo::name}.must(),
    {"remote", &ExternalRepo::remote},
    {"branch", &ExternalRepo::branch},
    Field<ExternalRepo>{"commits", [](const ExternalRepo& r) { return list_value(r.commits, commit_fields); }}.read_with(
        reads<&ExternalRepo::commits, read_commits>),
    {"commitsTruncated", &ExternalRepo::commits_truncated},
    {"dirty", &ExternalRepo::dirty},
    {"pushed", &ExternalRepo::pushed},
    Field<ExternalRepo>{"prs", [](const ExternalRepo& r) { return list_value(r.prs, pr_fields); }}.read_with(
        reads<&ExternalRepo::prs, read_prs>),
};
Result<std::vector<ExternalRepo>> read_repos(const Json& v) {
  return record::read_records<ExternalRepo>("ExternalRepo", v, repo_fields);
}

// Empty lists and absent records are left out of the stored form.
constexpr Field<TaskChanges> changes_fields[] = {
    Field<TaskChanges>{"files", [](const TaskChanges& c) { return list_value(c.files, file_fields); }}.read_with(
        reads<&TaskChanges::files, read_files>),
    {"truncated", &TaskChanges::truncated},
    Field<TaskChanges>{"repos", [](const TaskChanges& c) { return list_or_null(c.repos, repo_fields); }}
        .or_left_out()
        .read_with(reads<&TaskChanges::repos, read_repos>),
    Field<TaskChanges>{"check",
                       [](const TaskChanges& c) {
                         return c.check ? record::to_json<RunCheck>(*c.check, check_fields) : Json(nullptr);
                       }}
        .or_left_out()
        .read_with(reads<&TaskChanges::check, read_check>),
    Field<TaskChanges>{"blockers", [](const TaskChanges& c) { return texts_or_null(c.blockers); }}
        .or_left_out()
        .read_with(reads<&TaskChanges::blockers, read_texts>),
    Field<TaskChanges>{"landing",
                       [](const TaskChanges& c) {
                         return c.landing ? record::to_json<RunLanding>(*c.landing, landing_fields) : Json(nullptr);
                       }}
        .or_left_out()
        .read_with(reads<&TaskChanges::landing, read_landing>),
    Field<TaskChanges>{"kind", &TaskChanges::kind}.or_left_out(),
    Field<TaskChanges>{"commands", [](const TaskChanges& c) { return texts_or_null(c.commands); }}
        .or_left_out()
        .read_with(reads<&TaskChanges::commands, read_texts>),
};

}  // namespace

Result<TaskChanges> read_task_changes_value(const Json& value) {
  return record::read_record<TaskChanges>("TaskChanges", value, changes_fields);
}

std::optional<TaskChanges> read_task_changes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = fields::parse_text(*text);
  if (!value) return std::nullopt;
  auto changes = read_task_changes_value(*value);
  if (!changes) return std::nullopt;
  return std::move(*changes);
}

Json task_changes_value(const TaskChanges& c) { return record::to_json<TaskChanges>(c, changes_fields); }

std::string serialize_coding_report(const TaskChanges& changes) { return json::write(task_changes_value(changes)); }

PELLAKIN_DEFAULT_MEMBERS(TaskChanges)

}  // namespace pellakin::run
