#include "desktop/src/platform/page_calls.hpp"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pellakin::desktop {
namespace {

constexpr std::string_view kShellCommandPrefix = "plugin:";
constexpr const char* kListen = "plugin:event|listen";

std::atomic<uint64_t> page_listener_ids{1};

std::string text_member(const Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The shell's own event commands; other built-in areas answer that they have not landed.
Result<Json> shell_command(Shell& shell, const std::string& command, const Json& args) {
  if (command == kListen) {
    if (text_member(args, "event").empty()) return std::unexpected("plugin:event|listen needs an event name");
    return Json(page_listener_ids.fetch_add(1));
  }
  if (command == "plugin:event|unlisten") return Json(nullptr);
  if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
    auto event = text_member(args, "event");
    if (event.empty()) return std::unexpected(command + " needs an event name");
    Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json(nullptr);
    auto target = text_member(args, "target");
    for (const auto& w : shell.windows())
      if (command == "plugin:event|emit" || w.label == target) shell.emit_to_window(w.label, event, payload);
    return Json(nullptr);
  }
  return std::unexpected(not_available_yet(command));
}

}  // namespace

std::string not_available_yet(const std::string& name) { return fmt::format("{} is not available yet.", name); }

bool page_hears_events(const ShellIdentity& config, const std::string& window, const std::string& page_url) {
  return config.access && admits(*config.access, kListen, window, page_url);
}

void route_page_call(Shell& shell, const ShellIdentity& config, const ShellHandlers& handlers,
                     const std::string& window, const std::string& page_url, const std::string& command, Json args,
                     ReplyChannel reply) {
  if (!config.access || !admits(*config.access, command, window, page_url)) {
    reply.send(std::unexpected(acl_refusal(command)));
    return;
  }
  if (std::string_view(command).starts_with(kShellCommandPrefix)) {
    reply.send(shell_command(shell, command, args));
    return;
  }
  bool known = handlers.invoke && handlers.invoke(shell, InvokeCall{window, command, std::move(args), reply});
  if (!known) reply.send(std::unexpected(fmt::format("command {} not found", command)));
}

}  // namespace pellakin::desktop
