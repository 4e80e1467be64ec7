#pragma once
// The keychain back-end of the secret store: each value a generic password item under the
// engine's keychain service, the entry name as the account. On a Mac the items are written
// through /usr/bin/security (values hex-encoded on its standard input, never in its
// arguments); where that tool does not exist, the desktop's Secret Service through
// secret-tool takes the same finds, adds and deletes, values on standard input.
//
// What an item holds is always printable ASCII: the value itself when it is printable ASCII,
// else "pkhex:" and its hex. A stored text over 1900 bytes is cut into items "NAME.part0",
// "NAME.part1", ... with "pkparts:N" in the item of the name itself.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/secret_store.hpp"

namespace pellakin::vault {

inline constexpr std::string_view kSecurityToolPath = "/usr/bin/security";
inline constexpr std::size_t kKeychainChunkBytes = 1900;

// One write of a script: an add (or replace) of the item's text, or a delete.
struct KeychainWrite {
  enum class Kind { add, remove };
  Kind kind;
  std::string account;
  std::string text;  // for an add
};

// The tool behind the store. Accounts reach it only in the safe form the store checks.
class KeychainTool {
 public:
  virtual ~KeychainTool() = default;
  // The tool exists.
  virtual bool present() const = 0;
  // The store's kind in its status: "macos-keychain" for the login keychain, "secret-service"
  // for the desktop's Secret Service.
  virtual std::string kind() const = 0;
  // Whatever the tool talks to answers (the Secret Service over the session bus); otherwise
  // why not.
  virtual Status answers() = 0;
  // The item's text; nothing when there is no such item (or the tool says so by failing);
  // "Could not read from the keychain" when the tool cannot run.
  virtual Result<std::optional<std::string>> find(const std::string& account) = 0;
  // All writes of one operation; "Could not write to the keychain" when the tool cannot run.
  // Whether they took is judged by reading back.
  virtual Status apply(const std::vector<KeychainWrite>& writes) = 0;
};

// `security`: finds with find-generic-password -w, every write of an operation in one
// interactive (-i) run with "add-generic-password -U -s S -a A -X HEX" and
// "delete-generic-password -s S -a A" lines.
std::shared_ptr<KeychainTool> security_tool(std::string path, std::string service, std::string search_path);
// `secret-tool`: lookup, store (the text on standard input) and clear by the attributes
// service and account. It answers once a lookup was answered by the Secret Service (a missing
// item fails silently; no bus or no service fails with a message).
std::shared_ptr<KeychainTool> secret_tool(std::string path, std::string service, std::string search_path);

// The script text of `security -i` for the writes (tests read it back).
std::string security_script(const std::string& service, const std::vector<KeychainWrite>& writes);

// The stored text of a value, and back ("Could not read from the keychain" for damaged hex).
std::string keychain_stored_text(std::string_view value);
Result<std::string> decode_stored_text(std::string_view text);
// N of "pkparts:N" (an optional "+", digits only, within 64 bits); 0 for anything else.
uint64_t stored_part_count(std::string_view text);

class KeychainStore final : public core::SecretStore {
 public:
  explicit KeychainStore(std::shared_ptr<KeychainTool> tool);

  core::SecretStoreStatus status() override;
  Status set(const std::string& name, const std::string& value) override;
  Result<std::optional<std::string>> get(const std::string& name) override;
  Status remove(const std::string& name) override;

 private:
  std::shared_ptr<KeychainTool> tool_;
};

// The login-keychain store of this process: /usr/bin/security when it exists, else
// secret-tool from the system folders, else a store that reports "The security tool was not
// found". The service name is the engine's (platform::vault_service_name).
std::shared_ptr<core::SecretStore> new_keychain_store();

}  // namespace pellakin::vault
