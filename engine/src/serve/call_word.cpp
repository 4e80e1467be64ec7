#include "engine/src/serve/call_word.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fd.hpp"
#include "base/fs/file_info.hpp"
#include "base/fs/write_all.hpp"
#include "base/json/json.hpp"
#include "base/json/parse_limits.hpp"
#include "base/text/near_names.hpp"
#include "engine/src/core/data_folder.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "engine/src/dispatch/table.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/remote/permissions.hpp"
#include "engine/src/serve/call_watch.hpp"
#include "engine/src/serve/host_context.hpp"
#include "engine/src/serve/owner_channel.hpp"

namespace pellakin::serve {

const std::string_view call_usage =
    "usage: pellakin call NAME [ARGS_JSON | -] [--data-dir PATH]   (-: the arguments from stdin)\n"
    "       pellakin call --list";

namespace {

// A reply may carry a whole archive listing or trace; anything beyond this is not an answer.
constexpr std::size_t max_owner_reply_bytes = 268'435'456;
constexpr std::string_view owner_ok_prefix = R"({"ok":true,"result":)";

struct CallWords {
  bool help = false;
  bool list = false;
  std::vector<std::string> positional;
  std::optional<std::string> data_dir;
};

// The words, or what is wrong with them: a sentence, or nothing when the usage alone says it.
Result<CallWords> read_call_words(const std::vector<std::string>& args) {
  CallWords out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (auto dir = data_dir_option(args, i)) {
      if (!*dir) return std::unexpected(dir->error());
      out.data_dir = std::move(**dir);
    } else if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    } else if (a == "--list") {
      out.list = true;
    } else if (a.starts_with("--")) {
      return failf("Unknown option: {}", a.substr(0, a.find('=')));
    } else {
      out.positional.push_back(a);
    }
  }
  bool fits = out.list ? out.positional.empty() : out.positional.size() == 1 || out.positional.size() == 2;
  if (!fits) return fail("");
  return out;
}

int print_call_usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
  std::fprintf(stderr, "%.*s\n", static_cast<int>(call_usage.size()), call_usage.data());
  return 2;
}

int call_failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::string no_engine_text(const std::filesystem::path& dir) {
  return fmt::format("No pellakin is running on {}: start `{}` first.", dir.string(), core::serve_command_for(dir));
}

bool set_send_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// The connected socket, or the sentence to print.
Result<UniqueFd> connect_owner_socket(const std::filesystem::path& dir) {
  const std::string path = owner_socket_path(dir).string();
  if (auto unusable = owner_socket_unusable(dir)) return fail(std::move(*unusable));
  sockaddr_un addr{};
  if (path.find('\0') != std::string::npos) return fail(no_engine_text(dir));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failf("Could not open a socket: {}", std::strerror(errno));
  // A local connect waits for room in the listener's queue as long as the send timeout allows.
  const bool bounded = set_send_timeout(fd.get(), unanswered_limit());
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc == 0 && bounded && !set_send_timeout(fd.get(), std::chrono::milliseconds(0)))
    return failf("Could not set up the connection to the engine on {}: {}", dir.string(), std::strerror(errno));
  if (rc != 0) {
    int err = errno;
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return fail(no_engine_text(dir));
    if (err == EAGAIN) return fail(full_queue_text(dir));
    // The folder and its socket are the engine's user's alone.
    if (err == EACCES)
      return failf("Could not reach the engine on {}: {}. Only the user it runs as may call it: run this as that "
                   "user, or start an engine of your own with --data-dir PATH.",
                   dir.string(), std::strerror(err));
    return failf("Could not reach the engine on {}: {}", dir.string(), std::strerror(err));
  }
  return fd;
}

// Up to the first line feed (not kept); nothing when the engine closed before a whole line.
std::optional<std::string> read_reply_line(int fd, StoppedEngineWatch& watch) {
  std::string out;
  char buf[65536];
  while (out.size() <= max_owner_reply_bytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    watch.answering();
    out.append(buf, static_cast<std::size_t>(n));
    if (auto end = out.find('\n'); end != std::string::npos) {
      out.resize(end);
      return out;
    }
  }
  return std::nullopt;
}


// An engine closes another user's connection unread (only root gets past the folder's mode), so
// the call's write or its answer fails: say whose engine it is. `otherwise`: for any other cause.
std::string unanswered_text(const std::filesystem::path& dir, std::string otherwise) {
  if (auto owner = fs::other_users_owner(owner_socket_path(dir)))
    return fmt::format("The engine on {} runs as {} and answers only that user: run this as {}, or start an engine "
                       "of your own with --data-dir PATH.",
                       dir.string(), *owner, *owner);
  return otherwise;
}

}  // namespace

bool engine_answers(const std::filesystem::path& data_dir) { return connect_owner_socket(data_dir).has_value(); }

std::string call_list_text() {
  std::vector<const dispatch::CommandEntry*> rows;
  for (const auto& row : dispatch::command_table()) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  std::string out;
  for (const auto* row : rows) {
    out += row->name;
    if (!row->declared().empty()) out += " ";
    for (const auto& arg : row->declared()) {
      out += ' ';
      out += dispatch::arg_key_name(arg.name);
      if (arg.need == dispatch::ArgNeed::optional) out += '?';
    }
    if (row->kind() == dispatch::Handler::Form::refused) {
      out += "  (not in this build)";
    } else if (auto limit = remote::device_limit(row->name); !limit.empty()) {
      out += fmt::format("  ({})", limit);
    }
    out += '\n';
  }
  return out;
}

int call_command_word(const std::vector<std::string>& args) {
  auto line = read_call_words(args);
  if (!line) return print_call_usage(line.error());
  if (line->help) {
    std::printf("%.*s\n", static_cast<int>(call_usage.size()), call_usage.data());
    return 0;
  }
  if (line->list) {
    std::string text = call_list_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  const std::string& name = line->positional[0];
  Json call_args = Json::object();
  if (line->positional.size() == 2) {
    std::string text = line->positional[1];
    if (text == "-") {
      // One byte past the engine's limit tells arguments too large from arguments cut there.
      auto input = read_all_stdin(max_owner_line_bytes + 1);
      if (!input) return call_failure("Could not read the arguments from stdin: " + input.error());
      if (input->size() > max_owner_line_bytes) {
        std::fputs("arguments are too large: more than 36 MiB\n", stderr);
        return 2;
      }
      text = std::move(*input);
    }
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
      auto why = parsed ? std::nullopt : json::what_to_change(parsed.error());
      std::string refusal = why ? "arguments are not valid JSON: " + *why
                                : "arguments must be a JSON object\nGive one as a single argument in single quotes "
                                  "('{\"limit\":50}'), or - to read it from standard input.";
      std::fputs((refusal + "\n").c_str(), stderr);
      return 2;
    }
    call_args = std::move(*parsed);
  }
  auto dir = line->data_dir ? std::optional<std::filesystem::path>(*line->data_dir) : core::default_data_dir();
  if (!dir) return call_failure("error: no data folder: pass --data-dir or set HOME");

  auto fd = connect_owner_socket(*dir);
  if (!fd) return call_failure(fd.error());
  Json request = Json::object();
  request["cmd"] = name;
  request["args"] = std::move(call_args);
  std::string out = json::write(request);
  out.push_back('\n');
  std::optional<std::string> reply;
  {
    StoppedEngineWatch watch(fd->get(), unanswered_limit(), *dir, name, dispatch::runs_briefly(name));
    const bool sent = fs::write_all(fd->get(), out);
    if (sent) {
      watch.sent();
      ::shutdown(fd->get(), SHUT_WR);
      reply = read_reply_line(fd->get(), watch);
    }
    if (auto pid = watch.gave_up_on(); pid && !reply) return call_failure(stopped_engine_text(*dir, *pid));
    if (!sent)
      return call_failure(unanswered_text(*dir, fmt::format("Could not send the call to the engine on {}", dir->string())));
  }
  if (!reply) {
    return call_failure(
        unanswered_text(*dir, fmt::format("The engine on {} closed the connection without an answer", dir->string())));
  }
  auto value = json::parse(*reply);
  if (!value || !value->is_object()) return call_failure("The engine's answer could not be read");
  auto ok = value->find("ok");
  if (ok != value->end() && ok->is_boolean() && ok->get<bool>() && reply->starts_with(owner_ok_prefix) && reply->ends_with('}')) {
    // The result's own bytes, as the command wrote them.
    std::string_view result = std::string_view(*reply).substr(owner_ok_prefix.size());
    result.remove_suffix(1);
    std::fwrite(result.data(), 1, result.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  auto error = value->find("error");
  if (error != value->end() && error->is_string()) {
    std::string text = error->get<std::string>();
    if (text == "Unknown command " + name && !dispatch::find_command(name)) {
      std::vector<std::string_view> names;
      for (const auto& row : dispatch::command_table()) names.push_back(row.name);
      const std::string near = text::near_names(name, names);
      text += "\n" + (near.empty() ? "" : "Did you mean " + near + "? ") + "`pellakin call --list` names every command.";
    }
    // Every command that takes an agent's id answers these words alone (callers match them).
    if (text == "agent not found") text += "\n`pellakin call list_agents` lists the agents with their ids.";
    return call_failure(text);
  }
  return call_failure("The engine's answer could not be read");
}

}  // namespace pellakin::serve
