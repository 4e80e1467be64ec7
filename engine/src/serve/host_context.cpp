#include "engine/src/serve/host_context.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/data_folder.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/rt/usage_reason.hpp"
#include "engine/src/vault/choose_keychain.hpp"

namespace pellakin::serve {
Result<std::string> read_all_stdin(std::size_t max) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    std::size_t want = std::min(sizeof buf, max - out.size());
    ssize_t got = ::read(STDIN_FILENO, buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fs::errno_text(errno));
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

namespace {

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

namespace {

// "--NAME" (any number of leading dashes, as the host commands read options) naming one of the
// options that take the next argument as their value.
bool takes_next_value(const std::string& a, std::span<const std::string_view> value_options) {
  if (!a.starts_with("--") || a.find('=') != std::string::npos) return false;
  const std::string_view name = std::string_view(a).substr(std::min(a.find_first_not_of('-'), a.size()));
  return std::find(value_options.begin(), value_options.end(), name) != value_options.end();
}

}  // namespace

std::optional<Result<std::string>> data_dir_option(const std::vector<std::string>& args, std::size_t& i) {
  const std::string& a = args[i];
  if (a.starts_with("--data-dir=")) return Result<std::string>(a.substr(11));
  if (a != "--data-dir") return std::nullopt;
  if (i + 1 >= args.size()) return Result<std::string>(fail("--data-dir needs a value"));
  return Result<std::string>(args[++i]);
}

std::variant<OpenedData, int> open_data_for_cli(const std::vector<std::string>& args,
                                                std::span<const std::string_view> value_options) {
  std::optional<std::filesystem::path> folder;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (takes_next_value(a, value_options) && i + 1 < args.size()) {
      rest.push_back(a);
      rest.push_back(args[++i]);
    } else if (auto dir = data_dir_option(args, i)) {
      if (!*dir) {
        std::fprintf(stderr, "%s\n", dir->error().c_str());
        return 2;
      }
      folder = std::move(**dir);
    } else {
      rest.push_back(a);
    }
  }
  if (!folder) folder = core::default_data_dir();
  if (!folder) {
    std::fputs("error: no data folder: pass --data-dir or set HOME\n", stderr);
    return 1;
  }
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto at = *folder; !at.empty() && !std::filesystem::exists(std::filesystem::symlink_status(at, ec));
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  // Like serve: the folder 0700 and the database never wider than 0600.
  if (Status ready = core::prepare_data_folder(*folder); !ready) {
    std::fprintf(stderr, "error: %s\n%s\n", ready.error().c_str(), core::data_folder_hint.data());
    return 1;
  }
  auto db = db::open_database(*folder / std::string(db::DATABASE_FILE));
  if (!db) {
    std::fprintf(stderr, "error: %s\n", db.error().message.c_str());
    return 1;
  }
  int persist = 1;
  sqlite3_file_control(db->raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return OpenedData{std::move(*db), std::move(*folder), std::move(rest), std::move(missing)};
}

void undo_unused_data_folder(const OpenedData& data) {
  if (data.made_folders.empty()) return;
  const std::string file(db::DATABASE_FILE);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)::unlink((data.data_dir / (file + suffix)).c_str());
  for (const auto& folder : data.made_folders)
    if (::rmdir(folder.c_str()) != 0) return;
}

HostContext process_host_context(const OpenedData& data, std::string_view word) {
  HostContext ctx;
  ctx.data_dir = data.data_dir.string();
  bool real_store = (word == "vault" || word == "mcp") && !data.args.empty() &&
                    (data.args[0] == "set" || data.args[0] == "add" || data.args[0] == "remove");
  if (real_store) {
    open_context_store(ctx, data);
  } else {
    ctx.secrets = std::make_shared<NoSecretStore>();
  }
  ctx.read_stdin = read_all_stdin;
  ctx.env = process_env;
  ctx.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  return ctx;
}

void open_context_store(HostContext& ctx, const OpenedData& data) {
  auto chosen = vault::open_management_store(data.data_dir);
  ctx.secrets = chosen.store;
  ctx.store_refusal = [chosen = std::move(chosen)] { return chosen.refusal(); };
}

Result<std::string> with_store_reason(Result<std::string> outcome, const HostContext& ctx) {
  if (!outcome && ctx.store_refusal && outcome.error() == "No keychain available")
    if (auto refusal = ctx.store_refusal()) return fail(*refusal);
  return outcome;
}

namespace {

// The usage text, followed by nothing or by one line.
bool is_usage_refusal(std::string_view error, std::string_view usage) {
  if (error == usage) return true;
  auto why = rt::usage_reason(error, usage);
  return why && why->find('\n') == std::string_view::npos;
}

}  // namespace

int print_host_outcome(const Result<std::string>& outcome, std::string_view usage) {
  if (outcome) {
    std::fwrite(outcome->data(), 1, outcome->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }
  if (is_usage_refusal(outcome.error(), usage)) {
    std::fwrite(outcome.error().data(), 1, outcome.error().size(), stderr);
    std::fputc('\n', stderr);
    return 2;
  }
  std::fprintf(stderr, "error: %s\n", outcome.error().c_str());
  return 1;
}

}  // namespace pellakin::serve
