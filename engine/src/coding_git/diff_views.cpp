#include "engine/src/coding_git/diff_views.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/process/command_output.hpp"
#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/relative_path.hpp"
#include "engine/src/coding_git/git_diff_runner.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_reads.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/status_parse.hpp"
#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::string_view run_diff_outside_text = "A run's diff is only available for the chat's own folder";

std::vector<std::string_view> nonempty_nul_pieces(std::string_view text) {
  auto pieces = text::split(text, '\0');
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
  return pieces;
}

struct NameStatus {
  std::string status;
  std::string path;
  std::optional<std::string> old_path;
};

std::vector<NameStatus> parse_name_status(std::string_view text) {
  auto pieces = nonempty_nul_pieces(text);
  std::vector<NameStatus> out;
  for (std::size_t i = 0; i < pieces.size();) {
    char letter = pieces[i][0];
    ++i;
    NameStatus entry;
    if (letter == 'R' || letter == 'C') {
      entry.old_path = i < pieces.size() ? std::string(pieces[i]) : std::string();
      ++i;
      entry.path = i < pieces.size() ? std::string(pieces[i]) : std::string();
      ++i;
    } else {
      entry.path = i < pieces.size() ? std::string(pieces[i]) : std::string();
      ++i;
    }
    std::string_view kept = "ADMTURC";
    entry.status = std::string(1, kept.find(letter) != std::string_view::npos ? letter : 'M');
    out.push_back(std::move(entry));
  }
  return out;
}

bool is_regular_file_here(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool looks_binary(std::string_view out) {
  return (out.size() >= 13 && out.starts_with("Binary files ")) || out.find("\nBinary files ") != std::string_view::npos ||
         out.find("\nGIT binary patch") != std::string_view::npos;
}

// Where the diff runs and what it compares: the folder, its filter options and the range.
struct DiffTarget {
  std::string folder;
  std::vector<std::string> leading;
  DiffRange range;
  std::size_t limit = 262144;
};

// `path`: the one file of a file view, which must lie within the repository.
rt::Task<Result<DiffTarget>> diff_target(core::CorePtr core, const DiffViewRequest& a, const std::string* path) {
  auto context = co_await chat_context(core, a);
  if (!context) co_return std::unexpected(context.error());
  DiffTarget target;
  target.limit = static_cast<std::size_t>(context->agent.coding.diff_max_bytes);
  target.folder = context->folder;
  std::optional<std::string> default_base = context->agent.coding.base_ref;
  const auto* run = std::get_if<RunSource>(&a.source);
  if (a.repo_path) {
    auto repo = co_await resolve_agent_repo(core, context->agent.id, *a.repo_path);
    if (!repo) co_return std::unexpected(repo.error());
    if (run) co_return fail(std::string(run_diff_outside_text));
    target.folder = std::move(*repo);
    default_base.reset();
  }
  if (run) {
    uint64_t task_id = run->task_id;
    auto read_range = [&] { return run_diff_range(*core, a.agent_id, task_id); };
    auto ranging = rt::run_blocking(read_range);
    auto range = co_await std::move(ranging);
    if (!range) co_return std::unexpected(range.error());
    auto leading = co_await check_git_folder(target.folder);
    if (!leading) co_return std::unexpected(leading.error());
    target.leading = std::move(*leading);
    target.range = std::move(*range);
    co_return target;
  }
  auto leading = co_await check_git_folder(target.folder);
  if (!leading) co_return std::unexpected(leading.error());
  target.leading = std::move(*leading);
  if (path) {
    auto top = co_await git_rev_parse(target.folder, target.leading);
    if (!top) co_return std::unexpected(top.error());
    if (auto ok = chat::check_relative_path(*top, *path); !ok) co_return std::unexpected(ok.error());
  }
  auto range = co_await resolve_diff_range(target.folder, target.leading, a.source, default_base);
  if (!range) co_return std::unexpected(range.error());
  target.range = std::move(*range);
  co_return target;
}

constexpr record::Field<DiffMetaFile> meta_file_fields[] = {
    {"path", &DiffMetaFile::path}, {"oldPath", &DiffMetaFile::old_path}, {"status", &DiffMetaFile::status},
    {"add", &DiffMetaFile::add},   {"del", &DiffMetaFile::del},          {"binary", &DiffMetaFile::binary},
};

Json meta_files_json(const DiffMeta& meta) {
  Json files = Json::array();
  for (const auto& f : meta.files) files.push_back(record::to_json<DiffMetaFile>(f, meta_file_fields));
  return files;
}

constexpr record::Field<DiffMeta> meta_fields[] = {
    {"files", meta_files_json},
    {"totalAdd", &DiffMeta::total_add},
    {"totalDel", &DiffMeta::total_del},
    {"truncated", &DiffMeta::truncated},
};

constexpr record::Field<FileDiff> file_diff_fields[] = {
    {"path", &FileDiff::path},     {"patch", &FileDiff::patch}, {"truncated", &FileDiff::truncated},
    {"binary", &FileDiff::binary}, {"large", &FileDiff::large},
};

}  // namespace

Json diff_meta_json(const DiffMeta& meta) { return record::to_json<DiffMeta>(meta, meta_fields); }

Json file_diff_json(const FileDiff& diff) { return record::to_json<FileDiff>(diff, file_diff_fields); }

bool is_generated_file(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view lock : {"package-lock.json", "pnpm-lock.yaml", "yarn.lock", "Cargo.lock", "poetry.lock",
                                "Gemfile.lock", "composer.lock", "go.sum", "bun.lockb"}) {
    if (name == lock) return true;
  }
  return name.ends_with(".min.js") || name.ends_with(".min.css") || name.ends_with(".map") ||
         name.find(".generated.") != std::string_view::npos || name.ends_with(".pb.go");
}

rt::Task<Result<DiffMeta>> list_changed_files(std::string folder, std::vector<std::string> leading, DiffRange range,
                                              bool ignore_whitespace) {
  std::vector<std::string> name_extra = {"--name-status", "-z"};
  std::vector<std::string> num_extra = {"--numstat", "-z"};
  auto naming = process::command_output(diff_command(folder, leading, range.revisions, ignore_whitespace, name_extra),
                                        git_query_limit);
  auto counting = process::command_output(diff_command(folder, leading, range.revisions, ignore_whitespace, num_extra),
                                          git_query_limit);
  auto both = rt::all(std::move(naming), std::move(counting));
  auto [names, counts] = co_await std::move(both);
  if (!names) co_return std::unexpected(names.error());
  if (!counts) co_return std::unexpected(counts.error());
  if (!names->success()) co_return fail(git_output_lines(*names));

  std::map<std::string, NumstatEntry> numstat;
  for (auto& entry : changed_files_from_numstat(counts->out)) numstat[entry.path] = entry;
  std::vector<DiffMetaFile> files;
  for (auto& entry : parse_name_status(names->out)) {
    DiffMetaFile file{std::move(entry.path), std::move(entry.old_path), std::move(entry.status)};
    auto counted = numstat.find(file.path);
    if (counted != numstat.end()) {
      file.add = counted->second.added;
      file.del = counted->second.removed;
      file.binary = counted->second.binary;
    } else if (ignore_whitespace && file.status == "M") {
      continue;  // only white space changed
    }
    files.push_back(std::move(file));
  }

  if (range.worktree) {
    auto top = co_await git_rev_parse(folder, leading);
    std::string root = top ? *top : folder;
    std::vector<std::string> others = {"ls-files", "--others", "--exclude-standard", "--full-name", "-z"};
    auto listed = co_await git_output_text(folder, leading, std::move(others));
    if (listed) {
      std::size_t counted = 0;
      for (auto path : nonempty_nul_pieces(*listed)) {
        if (counted++ == max_diff_files) break;
        auto [lines, binary] = count_text_lines((std::filesystem::path(root) / std::string(path)).string());
        files.push_back(DiffMetaFile{std::string(path), std::nullopt, "A", lines, 0, binary});
      }
    }
  }

  DiffMeta meta;
  meta.truncated = files.size() > max_diff_files;
  if (meta.truncated) files.resize(max_diff_files);
  for (const auto& f : files) {
    meta.total_add += f.add;
    meta.total_del += f.del;
  }
  meta.files = std::move(files);
  co_return meta;
}

rt::Task<Result<FileDiff>> single_file_diff(std::string folder, std::vector<std::string> leading, DiffRange range,
                                            std::string path, FileDiffOptions options) {
  auto top = co_await git_rev_parse(folder, leading);
  if (!top) co_return std::unexpected(top.error());
  if (auto ok = chat::check_relative_path(*top, path); !ok) co_return std::unexpected(ok.error());
  std::string pathspec = ":(top,literal)" + path;

  bool untracked = false;
  if (range.worktree) {
    std::vector<std::string> others = {"ls-files", "--others", "--exclude-standard", "--", pathspec};
    auto listed = co_await git_output_text(folder, leading, std::move(others));
    untracked = listed && !text::trim(*listed).empty() && is_regular_file_here(std::filesystem::path(*top) / path);
  }
  std::optional<process::Command> command;
  if (untracked) {
    command.emplace(git_command(*top, leading, false));
    command->args({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all"});
    if (options.ignore_whitespace) command->arg("-w");
    command->args({"--no-index", "--", "/dev/null", path});
  } else {
    command.emplace(diff_command(folder, without_index_refresh(leading), range.revisions, options.ignore_whitespace, {}));
    command->args({"--", pathspec});
  }
  // A huge or hung diff never holds the command: 5 s and the byte limit at most.
  auto diff_run = run_git_diff(GitDiffCommand{std::move(*command), options.limit},
                               std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto output = co_await std::move(diff_run);
  if (!output) co_return std::unexpected(output.error());

  FileDiff diff;
  diff.path = path;
  if (looks_binary(output->text)) {
    diff.binary = true;
  } else if (!options.include_large && is_generated_file(path) && output->text.size() > large_generated_diff) {
    diff.large = true;
  } else {
    diff.patch = rt::redact_secrets(output->text);
    diff.truncated = output->truncated;
  }
  co_return diff;
}

rt::Task<dispatch::CommandReply> git_diff_meta_command(dispatch::CommandContext ctx, DiffViewRequest r) {
  auto target = co_await diff_target(ctx.core, r, nullptr);
  if (!target) co_return std::unexpected(target.error());
  auto meta = co_await list_changed_files(target->folder, target->leading, target->range, r.ignore_whitespace);
  if (!meta) co_return std::unexpected(meta.error());
  co_return json::write(diff_meta_json(*meta));
}

rt::Task<dispatch::CommandReply> git_diff_file_command(dispatch::CommandContext ctx, DiffFileRequest r) {
  auto target = co_await diff_target(ctx.core, r, &r.path);
  if (!target) co_return std::unexpected(target.error());
  FileDiffOptions options{r.ignore_whitespace, r.include_large, target->limit};
  auto diff = co_await single_file_diff(target->folder, target->leading, target->range, r.path, options);
  if (!diff) co_return std::unexpected(diff.error());
  co_return json::write(file_diff_json(*diff));
}

}  // namespace pellakin::coding_git
