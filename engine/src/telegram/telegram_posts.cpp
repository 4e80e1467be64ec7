#include "engine/src/telegram/telegram_posts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/core/clock.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/write_all.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/telegram/bot_api.hpp"
#include "engine/src/telegram/telegram_settings.hpp"
#include "engine/src/vault/vault_rows.hpp"

namespace pellakin::telegram {
namespace {

constexpr std::string_view not_set_up = "Telegram is not set up for this agent";
constexpr std::string_view outside_path = "path must be relative to your workspace, without ..";
constexpr int64_t post_window_ms = 600'000;
constexpr std::size_t posts_per_window = 10;
constexpr off_t largest_file = 20 * 1024 * 1024;

// The checked bytes of the file, read once through one descriptor opened beneath the workspace.
struct CheckedFile {
  std::string name;   // the file's own name, which Telegram shows
  std::string bytes;
};

bool plain_relative(std::string_view path) {
  if (path.starts_with('/')) return false;
  for (std::size_t i = 0; i < path.size();) {
    char32_t cp = text::next_code_point(path, i);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
  }
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

Result<CheckedFile> check_post_file(core::Core& core, const agent::Agent& agent, const std::string& path) {
  if (!plain_relative(path)) return fail(std::string(outside_path));
  std::error_code ec;
  auto root = std::filesystem::canonical(agent.workspace, ec);
  if (ec) return fail(ec.message());
  auto resolved = std::filesystem::canonical(root / path, ec);
  if (ec) return fail(fmt::format("file not found: {}", path));
  auto relative = resolved.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return fail("path must stay inside your workspace");
  // The engine reads with the user's view: what the agent's own walls hide stays there.
  if (core.hidden_from_runs) {
    auto hidden = core.hidden_from_runs(core, resolved.string(), agent.id);
    if (!hidden) return std::unexpected(hidden.error());
    if (!hidden->empty()) return fail(fmt::format("{} is hidden from your runs, so it was not sent", path));
  }
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail(std::strerror(errno));
  // Walked again without following links, so a component swapped after the check fails here.
  auto fd = fs::open_beneath(root_fd.get(), relative.string(), fs::BeneathOptions{.flags = O_RDONLY | O_NONBLOCK});
  if (!fd) return fail(std::strerror(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("path must be a regular file");
  if (st.st_size > largest_file) return fail("file is larger than 20MB");
  CheckedFile file{resolved.filename().string(), {}};
  if (!fs::read_up_to(fd->get(), static_cast<std::uint64_t>(largest_file), file.bytes)) return fail(std::strerror(errno));
  if (file.bytes.size() > static_cast<std::size_t>(largest_file)) return fail("file is larger than 20MB");
  if (text::is_valid_utf8(file.bytes) && rt::redact_secrets(file.bytes) != file.bytes) {
    return fail("the file holds a secret, so it was not sent");
  }
  return file;
}

// curl uploads by path, so it gets a private copy of the checked bytes under the file's own
// name, in a folder of its own that goes when the post is done.
class UploadCopy {
 public:
  static Result<UploadCopy> make(const std::filesystem::path& data_dir, const CheckedFile& file) {
    std::string pattern = (data_dir / "telegram-upload-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(std::strerror(errno));
    UploadCopy copy(pattern);
    copy.file_ = (std::filesystem::path(pattern) / file.name).string();
    UniqueFd out(::open(copy.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return fail(std::strerror(errno));
    if (!fs::write_all(out.get(), file.bytes)) return fail(std::strerror(errno));
    return copy;
  }
  UploadCopy(UploadCopy&& other) noexcept : folder_(std::exchange(other.folder_, {})), file_(std::move(other.file_)) {}
  UploadCopy& operator=(UploadCopy&&) = delete;
  ~UploadCopy() {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  const std::string& path() const { return file_; }

 private:
  explicit UploadCopy(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
  std::string file_;
};

Status count_post(core::Core& core, const std::string& agent_id, int64_t now) {
  return core.telegram.post_history.with([&](std::map<std::string, std::vector<int64_t>>& history) -> Status {
    for (auto it = history.begin(); it != history.end();) {
      std::erase_if(it->second, [&](int64_t t) { return t < now - (post_window_ms - 1); });
      it = it->second.empty() ? history.erase(it) : std::next(it);
    }
    auto& times = history[agent_id];
    if (times.size() >= posts_per_window) {
      return fail("rate limit reached: at most 10 Telegram posts per 10 minutes");
    }
    times.push_back(now);
    return {};
  });
}

}  // namespace

Result<std::vector<int64_t>> telegram_post_targets(core::Core& core, std::string_view agent_id) {
  if (!telegram_enabled_setting(core) || setting_read(core, "telegram_agent") != agent_id) {
    return fail(std::string(not_set_up));
  }
  std::vector<int64_t> targets;
  for (const auto& chat : telegram_chats_read(core)) {
    if (chat.id > 0) targets.push_back(chat.id);
  }
  if (targets.empty()) return fail("No Telegram chat is paired");
  return targets;
}

bool telegram_post_allowed(core::Core& core, std::string_view agent_id) {
  return telegram_post_targets(core, agent_id).has_value();
}

Result<Json> run_telegram_post(core::Core& core, const memory::TelegramPost& post) {
  auto agent = core::get_agent(core, post.agent);
  if (!agent) return fail("unknown calling agent");
  auto targets = telegram_post_targets(core, agent->id);
  if (!targets) return std::unexpected(targets.error());
  std::string content(text::trim(post.content));
  if (content.empty()) return fail("content must not be blank");
  if (text::char_count(content) > 4000) return fail("content is over 4000 characters");
  std::optional<CheckedFile> file;
  if (post.path && !text::trim(*post.path).empty()) {
    auto checked = check_post_file(core, *agent, *post.path);
    if (!checked) return std::unexpected(checked.error());
    file = std::move(*checked);
  }
  if (auto counted = count_post(core, agent->id, now_unix_ms()); !counted) return std::unexpected(counted.error());
  auto token = vault::vault_store(core)->get(std::string(kTokenName));
  if (!token || !*token) return fail(std::string(not_set_up));
  rt::register_secrets(**token);
  content = rt::redact_secrets(content);
  auto stop = telegram_stop_flag(core);
  auto path = shared_child_path(core);
  std::optional<UploadCopy> upload;
  if (file) {
    auto made = UploadCopy::make(core.data_dir, *file);
    if (!made) return std::unexpected(made.error());
    upload.emplace(std::move(*made));
  }
  for (int64_t chat : *targets) {
    if (auto sent = telegram_send_text(*path, **token, chat, content, stop); !sent) return std::unexpected(sent.error());
    if (upload) {
      if (auto sent = telegram_send(*path, **token, chat, upload->path(), stop); !sent) {
        return std::unexpected(sent.error());
      }
    }
  }
  const std::size_t n = targets->size();
  return Json(fmt::format("{} posted to {} Telegram chat{}", file ? "Message and file" : "Message", n, n == 1 ? "" : "s"));
}

}  // namespace pellakin::telegram
