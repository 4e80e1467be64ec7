#pragma once
// What a command's body sees of its call: the shell, the calling window and the arguments the
// hub has read against the command's row; and the two forms a body takes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

enum class ArgType {
  text,
  optional_text,
  boolean,
  whole,     // a non-negative integer that fits in 32 bits
  texts,     // array of strings
  object,
  progress,  // a channel handle the page made
  owned,     // form read by the command's own body
};

// The type's word in messages ("text", "optional_text", "boolean", ...).
std::string_view arg_type_word(ArgType type);
// The reader's words for a value that is not of the type; nothing when it is.
std::optional<std::string> arg_type_error(const Json& v, ArgType type);

// One argument a command's row declares.
struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// "__CHANNEL__:7": a channel handle the page made, for a command's progress messages.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
bool is_channel_handle(const Json& v);

// Progress messages of a running command to the channel its page passed (from any thread).
class ProgressChannel {
 public:
  ProgressChannel(Shell& shell, std::string window, uint64_t id) : shell_(&shell), window_(std::move(window)), id_(id) {}
  void send(Json message) const;

 private:
  Shell* shell_;
  std::string window_;
  uint64_t id_;
};

// A call whose states and arguments have been read: the typed getters only see what the hub
// has checked against the command's row. Reading a key the row does not declare is a fault of
// the body and throws std::logic_error (the hub answers it as a failed command), and so is
// reading it as another type than the row declares.
class CommandInputs {
 public:
  // `declared` is the row's, alive as long as the row.
  CommandInputs(Shell& shell, std::string window, Json args, std::string_view command,
                std::span<const ArgSpec> declared)
      : shell_(&shell), window_(std::move(window)), args_(std::move(args)), command_(command), declared_(declared) {}

  Shell& shell() const { return *shell_; }
  const std::string& window() const { return window_; }
  const Json& args() const { return args_; }

  std::string text(const char* key) const;
  std::optional<std::string> optional_text(const char* key) const;
  bool flag(const char* key) const;
  uint32_t whole(const char* key) const;
  std::vector<std::string> texts(const char* key) const;
  ProgressChannel progress(const char* key) const;
  // The raw value (an object, or a form the body reads itself); null when absent.
  const Json& value(const char* key) const;

  template <class T>
  std::shared_ptr<T> state() const {
    return shell_->managed().get<T>();
  }

 private:
  // The argument's value; a getter of another type than the declared one (`read`, nothing for
  // the raw value) is the body's fault and throws std::logic_error, and an owned argument's value
  // of another type than the getter's is the caller's, std::invalid_argument.
  const Json& member(const char* key, std::optional<ArgType> read) const;

  Shell* shell_;
  std::string window_;
  Json args_;
  std::string_view command_;
  std::span<const ArgSpec> declared_;
};

// A body that answers at once, or a task that answers when it ends.
using SyncBody = std::function<Result<Json>(const CommandInputs&)>;
using AsyncBody = std::function<rt::Task<Result<Json>>(CommandInputs)>;

}  // namespace pellakin::desktop
